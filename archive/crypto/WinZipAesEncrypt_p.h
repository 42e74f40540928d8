#pragma once

// Writing an entry under WinZip AES: a random salt and the password verifier, the data encrypted
// as it comes, and the authentication code after it. Nothing needs holding back, since no byte
// in front of the data depends on the data.

#include "WinZipAes_p.h"

#include <archive/stages/Stage_p.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessim::detail::crypto {

/// Encrypts what is written to it into `sink`.
class CAesEncryptStage final : public IWriteStage {
public:
    explicit CAesEncryptStage(IWriteStage& sink) : sink(sink), scratch(scratchSize) {}

    /// Draws the salt and derives the keys of `strength` (1, 2, 3) from `password`; the salt and
    /// verifier go to the sink ahead of the first data (or at finish()), so that nothing reaches
    /// the sink before the entry that takes it is open. resultInternalError when the crypto
    /// library fails or has no random bytes to give: an entry is never encrypted under a salt
    /// that is not random.
    [[nodiscard]] int begin(const CSecretBytes& password, unsigned strength);
    int write(const unsigned char* data, std::size_t size) override;
    /// Writes the authentication code and finishes the sink.
    int finish() override;

private:
    static constexpr std::size_t scratchSize = 64 * 1024;

    /// Writes the salt and verifier once.
    [[nodiscard]] int writeOpening();

    IWriteStage& sink;
    std::vector<unsigned char> scratch;
    CAesCounterMode counterMode;
    CHmacSha1 code;
    unsigned char opening[16 + aesVerifierSize] = {};
    std::size_t openingSize = 0;
    bool begun = false;
};

} // namespace tessim::detail::crypto
