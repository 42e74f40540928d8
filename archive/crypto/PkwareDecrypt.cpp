/*
 * Opens an entry under traditional PKWARE encryption and decrypts it in place. The expected check
 * byte goes to begin(), which must succeed before read() is used. Header and data pass through one
 * cipher in stored order, since its state depends on every byte before.
 */
#include "PkwareDecrypt_p.h"

#include <archive/format/Records_p.h>

namespace tessim::detail::crypto {

unsigned char pkwareCheckByte(std::uint32_t flags, std::uint32_t crc, std::uint32_t dosDateTime) noexcept
{
    const bool timeChecked = (flags & format::flagDataDescriptor) != 0;
    // The cast keeps the low byte: CRC 0xA1B2C3D4 gives 0xA1, and date and time 0x5A218C40 gives
    // 0x8C.
    return static_cast<unsigned char>(timeChecked ? dosDateTime >> 8 : crc >> 24);
}

CStageResult CPkwareDecryptStage::begin(unsigned char checkByte)
{
    unsigned char header[CPkwareCipher::headerSize];
    const std::int64_t got = source.read(header, sizeof header);
    if (got < 0) return {static_cast<int>(got)};
    if (static_cast<std::size_t>(got) < sizeof header)
        return {resultBadArchive, "The entry is shorter than its encryption header."};
    // Also moves the cipher's state past the header, where the data's key stream starts.
    cipher.decrypt(header, sizeof header);
    if (header[sizeof header - 1] != checkByte)
        return {resultWrongPassword, "The password is wrong for this entry."};
    return {};
}

std::int64_t CPkwareDecryptStage::read(unsigned char* buffer, std::size_t size)
{
    const std::int64_t got = source.read(buffer, size);
    // End of data (0) and errors (negative) pass through without touching the cipher.
    if (got > 0) cipher.decrypt(buffer, static_cast<std::size_t>(got));
    return got;
}

} // namespace tessim::detail::crypto
