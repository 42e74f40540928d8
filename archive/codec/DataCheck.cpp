/*
 * Passes an entry's data through, capping each read at the bytes still owed and folding them into
 * a running CRC that verdict() compares once reading is over.
 */
#include "DataCheck_p.h"

#include <algorithm>

namespace tessim::detail::codec {

std::int64_t CDataCheck::read(unsigned char* buffer, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, size));
    std::int64_t got = 0;
    if (wanted > 0) {
        got = source.read(buffer, wanted);
        if (got < 0) return got;
        crc = updateCrc(crc, buffer, static_cast<std::size_t>(got));
        remaining -= static_cast<std::uint64_t>(got);
    }
    // Any short read counts as the end: with 10 bytes owed and 64 asked for, 10 arrive and this is
    // set.
    if (static_cast<std::size_t>(got) < size) endSeen = true;
    return got;
}

CStageResult CDataCheck::verdict() const noexcept
{
    const bool complete = remaining == 0;
    if (complete && crcStated && crc != statedCrc) return {resultCrcError, crcMismatchText};
    if (endSeen && !complete) return {resultCrcError, endedEarlyText};
    return {};
}

} // namespace tessim::detail::codec
