// The entries' CRC-32 through ISA-L, which folds with carry-less multiplication: about ten times
// zlib's speed on this machine, where zlib's table-driven CRC would cost as much as ISA-L's
// inflate itself.

#include "DataCheck_p.h"

#include <isa-l/crc.h>

namespace tessim::detail::codec {

std::uint32_t updateCrc(std::uint32_t crc, const unsigned char* data, std::size_t size) noexcept
{
    // The same reflected CRC-32 as zlib's crc32 and the ZIP format's, continued the same way.
    return crc32_gzip_refl(crc, data, size);
}

} // namespace tessim::detail::codec
