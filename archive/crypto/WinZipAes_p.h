#pragma once

// WinZip's AES encryption of entries (AE-1 and AE-2), what the decrypt and encrypt stages share:
// the sizes that a key strength sets, the keys derived from the password and salt, and the
// counter mode in which the data is encrypted. All primitives come from CryptoBackend_p.h.
//
// An entry's stored bytes are: the salt, the 2-byte password verifier, the encrypted data and a
// 10-byte authentication code (the first bytes of HMAC-SHA1 over the encrypted data).

#include "CryptoBackend_p.h"
#include "SecretBytes_p.h"

#include <cstddef>
#include <cstdint>

namespace tessim::detail::crypto {

inline constexpr std::size_t aesVerifierSize = 2;
inline constexpr std::size_t aesCodeSize = 10;
inline constexpr unsigned aesIterations = 1000;

/// The key size in bytes of a strength byte of the AES extra field: 1, 2, 3 for AES-128, -192,
/// -256; 0 for any other value. The salt is half as long.
std::size_t aesKeySize(unsigned strength) noexcept;
inline std::size_t aesSaltSize(unsigned strength) noexcept
{
    return aesKeySize(strength) / 2;
}
/// The stored bytes that an entry of `strength` has beyond its encrypted data.
inline std::size_t aesOverhead(unsigned strength) noexcept
{
    return aesSaltSize(strength) + aesVerifierSize + aesCodeSize;
}

/// What PBKDF2 derives from the password and salt, one after the other: the encryption key, the
/// authentication key and the password verifier.
class CAesKeys {
public:
    /// Derives the keys of `strength` (a valid one) for `salt` of aesSaltSize(strength) bytes.
    [[nodiscard]] bool derive(const CSecretBytes& password, unsigned strength, const unsigned char* salt) noexcept;

    const unsigned char* encryptionKey() const noexcept { return material.data(); }
    const unsigned char* authenticationKey() const noexcept { return material.data() + keySize; }
    const unsigned char* verifier() const noexcept { return material.data() + 2 * keySize; }
    std::size_t getKeySize() const noexcept { return keySize; }

private:
    CSecretBytes material;
    std::size_t keySize = 0;
};

/// AES in WinZip's counter mode: the key stream is AES of a 16-byte little-endian counter that
/// starts at 1 for the entry's first block. Encrypting and decrypting are the same operation.
class CAesCounterMode {
public:
    CAesCounterMode() noexcept = default;
    CAesCounterMode(const CAesCounterMode&) = delete;
    CAesCounterMode& operator=(const CAesCounterMode&) = delete;
    /// The key stream is as good as the key.
    ~CAesCounterMode();

    [[nodiscard]] bool start(const unsigned char* key, std::size_t size) noexcept;
    /// XORs the next `size` bytes of the key stream into `bytes`.
    [[nodiscard]] bool apply(unsigned char* bytes, std::size_t size) noexcept;

private:
    /// The key stream is made this many blocks at a time, so that the library is called once per
    /// few kilobytes rather than once per block.
    static constexpr std::size_t streamBlocks = 256;

    [[nodiscard]] bool refill() noexcept;

    CAesBlockCipher cipher;
    unsigned char counter[CAesBlockCipher::blockSize] = {};
    unsigned char stream[streamBlocks * CAesBlockCipher::blockSize] = {};
    std::size_t used = sizeof stream;
};

/// Compares `size` bytes in a time that does not depend on where they differ, so that a forged
/// authentication code cannot be found byte by byte.
bool equalInConstantTime(const unsigned char* a, const unsigned char* b, std::size_t size) noexcept;

} // namespace tessim::detail::crypto
