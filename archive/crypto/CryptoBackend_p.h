#pragma once

// The cryptographic primitives that the ZIP schemes of this room are built on, behind one small
// interface with one implementation file per crypto library. CMake compiles exactly one of
// them: CryptoOpenSSL.cpp over libcrypto, or CryptoNone.cpp when the build has no crypto
// library, whose primitives all fail and which makes the readers refuse AES entries as not
// supported. Only the backend files include a crypto library.

#include "SecretBytes_p.h"

#include <cstddef>

namespace tessim::detail::crypto {

/// Whether this build has a crypto library behind the primitives below.
bool haveCryptoLibrary() noexcept;

/// PBKDF2 with HMAC-SHA1: fills all of `out` with key material derived from `password` and
/// `salt` in `iterations` rounds. False when the library fails, or there is none.
[[nodiscard]] bool pbkdf2HmacSha1(const CSecretBytes& password, const unsigned char* salt,
                                  std::size_t saltSize, unsigned iterations, CSecretBytes& out) noexcept;

/// Fills `count` bytes from the crypto library's generator, seeded by the operating system.
/// False when it cannot: nothing may then rely on the bytes.
[[nodiscard]] bool randomBytes(unsigned char* out, std::size_t count) noexcept;

/// AES encryption of single 16-byte blocks, one after the other (ECB): what a counter mode is
/// built on. Not copyable; the library's key schedule is wiped when the object goes.
class CAesBlockCipher {
public:
    static constexpr std::size_t blockSize = 16;

    CAesBlockCipher() noexcept = default;
    CAesBlockCipher(const CAesBlockCipher&) = delete;
    CAesBlockCipher& operator=(const CAesBlockCipher&) = delete;
    ~CAesBlockCipher();

    /// Takes a key of 16, 24 or 32 bytes (AES-128, -192, -256); false for any other size or
    /// when the library fails.
    [[nodiscard]] bool setKey(const unsigned char* key, std::size_t size) noexcept;
    /// Encrypts `blocks` blocks from `in` to `out`, which may be the same memory. False without
    /// a key or when the library fails.
    [[nodiscard]] bool encryptBlocks(const unsigned char* in, unsigned char* out, std::size_t blocks) noexcept;

private:
    struct CState;
    CState* state = nullptr;
};

/// HMAC-SHA1 over data given in pieces. Not copyable; the key's state is wiped when the object
/// goes.
class CHmacSha1 {
public:
    static constexpr std::size_t codeSize = 20;

    CHmacSha1() noexcept = default;
    CHmacSha1(const CHmacSha1&) = delete;
    CHmacSha1& operator=(const CHmacSha1&) = delete;
    ~CHmacSha1();

    /// Begins a code under `key`, forgetting any earlier one.
    [[nodiscard]] bool start(const unsigned char* key, std::size_t size) noexcept;
    [[nodiscard]] bool update(const unsigned char* data, std::size_t size) noexcept;
    /// The code of everything given since start().
    [[nodiscard]] bool finish(unsigned char (&code)[codeSize]) noexcept;

private:
    struct CState;
    CState* state = nullptr;
};

} // namespace tessim::detail::crypto
