#pragma once

// Reading an entry under traditional PKWARE encryption: the 12-byte header that opens the
// entry's data, its check byte, and the decryption of what follows.

#include "PkwareCipher_p.h"
#include "SecretBytes_p.h"

#include <archive/stages/Stage_p.h>

#include <cstddef>
#include <cstdint>

namespace tessim::detail::crypto {

/// The byte that an entry's encryption header ends in: the CRC's high byte, or the DOS time's
/// high byte when the CRC follows the data (general-purpose bit 3). `dosDateTime` is the DOS
/// date in the high half and the time in the low half.
unsigned char pkwareCheckByte(std::uint32_t flags, std::uint32_t crc, std::uint32_t dosDateTime) noexcept;

/// Decrypts what `source` gives, the entry's stored bytes, header first.
class CPkwareDecryptStage final : public IReadStage {
public:
    CPkwareDecryptStage(IReadStage& source, const CSecretBytes& password) noexcept
        : source(source), cipher(password)
    {
    }

    /// Reads and decrypts the header and compares its last byte with `checkByte`; a mismatch
    /// means the password is wrong (or, one time in 256, that it is wrong and passes, which
    /// the CRC then catches).
    [[nodiscard]] CStageResult begin(unsigned char checkByte);

    std::int64_t read(unsigned char* buffer, std::size_t size) override;

private:
    IReadStage& source;
    CPkwareCipher cipher;
};

} // namespace tessim::detail::crypto
