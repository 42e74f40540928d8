// The entries' CRC-32 through zlib, for builds without ISA-L.

#include "DataCheck_p.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tessim::detail::codec {

std::uint32_t updateCrc(std::uint32_t crc, const unsigned char* data, std::size_t size) noexcept
{
    // zlib's count is 32 bits wide.
    while (size != 0) {
        const std::size_t piece = std::min<std::size_t>(size, UINT_MAX);
        crc = static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(piece)));
        data += piece;
        size -= piece;
    }
    return crc;
}

} // namespace tessim::detail::codec
