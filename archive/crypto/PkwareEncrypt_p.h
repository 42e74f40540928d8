#pragma once

// Writing an entry under traditional PKWARE encryption: a header of random bytes that ends in
// the check byte by which readers test the password, then the encrypted data.

#include "PkwareCipher_p.h"
#include "SecretBytes_p.h"

#include <archive/stages/Stage_p.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessim::detail::crypto {

/// Encrypts what is written to it into `sink`.
///
/// The header's check byte is either known before the data or only after it. An entry with a
/// data descriptor takes it from its DOS time (streamWithCheckByte): the header goes out before
/// the first byte of data and the data is encrypted as it comes, nothing held. Otherwise it is
/// the CRC's high byte (setCheckByte, before finish()); the header that carries it comes before
/// the data, so everything written is held here until finish() and nothing of the entry reaches
/// the sink before then.
class CPkwareEncryptStage final : public IWriteStage {
public:
    CPkwareEncryptStage(const CSecretBytes& password, IWriteStage& sink) noexcept
        : password(password), sink(sink)
    {
    }

    /// The header's check byte, taken after the data; needed before finish().
    void setCheckByte(unsigned char byte) noexcept { checkByte = byte; }
    /// The header's check byte, known before the data: from now on nothing is held. Before the
    /// first write.
    void streamWithCheckByte(unsigned char byte) noexcept
    {
        checkByte = byte;
        streaming = true;
    }

    /// Holds the bytes, or encrypts them into the sink when streaming; resultInternalError when
    /// memory runs out, or what the sink answers.
    int write(const unsigned char* data, std::size_t size) override;
    /// Writes the header (unless written already) and the held bytes, encrypted, to the sink and
    /// finishes it.
    int finish() override;

private:
    /// Starts the cipher and writes the encrypted header; once.
    int writeHeader();

    const CSecretBytes& password;
    IWriteStage& sink;
    std::vector<unsigned char> held;
    unsigned char checkByte = 0;
    bool streaming = false;
    /// Started with the header: the data's key stream follows the header's.
    std::optional<CPkwareCipher> cipher;
    /// The encrypted copy of a streamed write, which the caller's bytes cannot become.
    std::vector<unsigned char> scratch;
};

} // namespace tessim::detail::crypto
