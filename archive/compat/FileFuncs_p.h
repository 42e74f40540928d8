#pragma once

// minizip's table of file callbacks, filled in one place for every table the library makes.

#include <ioapi.h>

namespace tessim::detail {

/// A table of the seven callbacks that the library provides, calling back with `opaque`. The
/// table's remaining members stay null.
inline zlib_filefunc64_def makeFileFuncs(voidpf opaque, open64_file_func open, read_file_func read,
                                         write_file_func write, tell64_file_func tell,
                                         seek64_file_func seek, close_file_func close,
                                         testerror_file_func testError) noexcept
{
    zlib_filefunc64_def funcs{};
    funcs.zopen64_file = open;
    funcs.zread_file = read;
    funcs.zwrite_file = write;
    funcs.ztell64_file = tell;
    funcs.zseek64_file = seek;
    funcs.zclose_file = close;
    funcs.zerror_file = testError;
    funcs.opaque = opaque;
    return funcs;
}

} // namespace tessim::detail
