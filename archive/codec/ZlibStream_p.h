#pragma once

// What zlib's inflater and deflater share here: input of any size handed to zlib in pieces
// that its 32-bit counts can hold.

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstddef>

namespace tessim::detail::codec {

/// A z_stream's input beyond the 32-bit count that zlib takes at once.
class CZlibInput {
public:
    void set(z_stream& stream, const unsigned char* data, std::size_t size) noexcept
    {
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = 0;
        beyond = size;
        refill(stream);
    }

    /// Moves the next piece into the stream once it has taken the last; true while input is left.
    bool refill(z_stream& stream) noexcept
    {
        if (stream.avail_in == 0 && beyond != 0) {
            const std::size_t piece = std::min<std::size_t>(beyond, UINT_MAX);
            stream.avail_in = static_cast<uInt>(piece);
            beyond -= piece;
        }
        return stream.avail_in != 0;
    }

    /// Input beyond what the stream holds now.
    std::size_t left() const noexcept { return beyond; }

    void clear(z_stream& stream) noexcept
    {
        stream.avail_in = 0;
        beyond = 0;
    }

private:
    std::size_t beyond = 0;
};

/// zlib's 32-bit output room for `room` bytes.
inline uInt zlibRoom(std::size_t room) noexcept
{
    return static_cast<uInt>(std::min<std::size_t>(room, UINT_MAX));
}

} // namespace tessim::detail::codec
