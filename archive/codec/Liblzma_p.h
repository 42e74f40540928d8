#pragma once

// What liblzma's four codecs here (LZMA and xz, each way) share: one step of lzma_code as the
// codec interface sees it, and what the encoders make of a zlib level.

#include "Codec_p.h"

#include <lzma.h>

#include <cstddef>

namespace tessim::detail::codec {

/// liblzma's preset for a zlib level: 6, liblzma's default, for the default; 0 to 6 as they
/// are. Levels 7 to 9 take 6 too: liblzma's presets above 6 only grow the dictionary, to 674 MiB
/// of encoder memory at 9, which a library that writes one entry at a time should not take on
/// a number that means "a little better" to zlib's callers.
inline unsigned lzmaPreset(int level) noexcept
{
    return level < 0 || level > 6 ? 6u : static_cast<unsigned>(level);
}

/// The codec failure for a liblzma result: a stream whose dictionary needs more than the bound
/// is refused as memory, not allocated; everything else is broken data.
inline int liblzmaFailure(lzma_ret result) noexcept
{
    return result == LZMA_MEM_ERROR || result == LZMA_MEMLIMIT_ERROR ? failureNoMemory : failureBrokenData;
}

/// One call of lzma_code with `action` into the `room` bytes at `out`, the input being what
/// `stream` holds: what it produced, and the codec status. `failure` is set on an error.
inline CCodec::Status liblzmaStep(lzma_stream& stream, lzma_action action, unsigned char* out, std::size_t room,
                                  std::size_t& produced, int& failure) noexcept
{
    stream.next_out = out;
    stream.avail_out = room;
    const lzma_ret result = lzma_code(&stream, action);
    produced = room - stream.avail_out;
    if (result == LZMA_STREAM_END) return CCodec::Status::End;
    // No progress without input is liblzma's way of asking for more.
    if (result == LZMA_BUF_ERROR && action == LZMA_RUN && stream.avail_in == 0) return CCodec::Status::NeedInput;
    if (result != LZMA_OK) {
        failure = liblzmaFailure(result);
        return CCodec::Status::Error;
    }
    if (stream.avail_out == 0 || action == LZMA_FINISH) return CCodec::Status::Progress;
    return stream.avail_in != 0 ? CCodec::Status::Progress : CCodec::Status::NeedInput;
}

} // namespace tessim::detail::codec
