#pragma once

// Writing an entry under traditional PKWARE encryption: a header of random bytes that ends in
// the check byte by which readers test the password, then the encrypted data.

#include "PkwareCipher_p.h"
#include "SecretBytes_p.h"

#include <archive/stages/Stage_p.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessim::detail::crypto {

/// Encrypts what is written to it into `sink`.
///
/// The check byte is the CRC's high byte, and the header that carries it comes before the
/// data, so everything written is held here until finish(): nothing of the entry reaches the
/// sink before then.
class CPkwareEncryptStage final : public IWriteStage {
public:
    CPkwareEncryptStage(const CSecretBytes& password, IWriteStage& sink) noexcept
        : password(password), sink(sink)
    {
    }

    /// The header's check byte; needed before finish().
    void setCheckByte(unsigned char byte) noexcept { checkByte = byte; }

    /// Holds the bytes; resultInternalError when memory runs out.
    int write(const unsigned char* data, std::size_t size) override;
    /// Writes the header and the held bytes, encrypted, to the sink and finishes it.
    int finish() override;

private:
    const CSecretBytes& password;
    IWriteStage& sink;
    std::vector<unsigned char> held;
    unsigned char checkByte = 0;
};

} // namespace tessim::detail::crypto
