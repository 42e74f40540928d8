#pragma once

// Reading an entry under WinZip AES: the salt and password verifier that open the entry's
// data, the decryption of what follows, and the authentication code at its end.

#include "WinZipAes_p.h"

#include <archive/stages/Stage_p.h>

#include <cstddef>
#include <cstdint>

namespace tessim::detail::crypto {

/// The text of a failure of the crypto library itself.
inline constexpr const char* cryptoFailedText = "The crypto library failed.";
/// The text of data whose authentication code does not match.
inline constexpr const char* aesCodeMismatchText =
    "The entry's AES authentication code does not match: its data is corrupt or was altered.";

/// Decrypts what `source` gives, the entry's `storedSize` stored bytes, salt first. Gives only
/// the decrypted data: the authentication code after it is kept back for authenticate().
class CAesDecryptStage final : public IReadStage {
public:
    /// `strength` must be valid (aesKeySize not 0) and `storedSize` at least aesOverhead of it.
    CAesDecryptStage(IReadStage& source, unsigned strength, std::uint64_t storedSize) noexcept
        : source(source), strength(strength),
          dataLeft(storedSize - aesOverhead(strength))
    {
    }

    /// Reads the salt and verifier, derives the keys from `password` and compares the verifier: a mismatch means
    /// the password is wrong (or, one time in 65 536, that it is wrong and passes, which the
    /// authentication code then catches).
    [[nodiscard]] CStageResult begin(const CSecretBytes& password);

    std::int64_t read(unsigned char* buffer, std::size_t size) override;

    /// After the data: runs what the reader did not take through the code, reads the stored code
    /// and compares. resultCrcError when they differ, as corrupt data is reported.
    [[nodiscard]] CStageResult authenticate();

private:
    IReadStage& source;
    unsigned strength;
    std::uint64_t dataLeft;
    CAesCounterMode counterMode;
    CHmacSha1 code;
};

} // namespace tessim::detail::crypto
