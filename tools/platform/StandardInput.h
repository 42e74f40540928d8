#pragma once

// An archive given on standard input ("-"). A ZIP archive's directory is at its end and a pipe
// cannot seek, so the bytes are first copied to a temporary file that has no name in any
// directory and goes away with the process. Implemented for each operating system
// (tools/posix/StandardInput.cpp).

#include <tools/platform/Files.h>

#include <string>

namespace tessim::tool {

/// All of standard input, held in an unnamed temporary file.
class CSpooledInput {
public:
    /// Copies standard input to its end, whether it is a pipe, a file or a socket. Throws
    /// CToolError when standard input is a terminal (an archive is not typed) or closed, or when
    /// the copy cannot be made (the temporary directory full, a read that fails).
    static CSpooledInput fromStandardInput();

    /// A path that opens the copy again, as often as needed, while this object lives: the
    /// reader and each worker of extract -j or test -j open it as any archive.
    const std::string& path() const noexcept { return openPath; }

private:
    CSpooledInput(CFileDescriptor file, std::string openPath) : file(std::move(file)), openPath(std::move(openPath)) {}

    CFileDescriptor file;
    std::string openPath;
};

} // namespace tessim::tool
