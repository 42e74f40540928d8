#pragma once

// Traditional PKWARE encryption ("ZipCrypto"), which the system minizip cannot read or write
// correctly: the key schedule and the byte cipher. No library offers this cipher; the schemes
// built on it (the 12-byte header and its check byte) are PkwareDecrypt and PkwareEncrypt.

#include "SecretBytes_p.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace tessim::detail::crypto {

/// The three-key state of the traditional cipher, initialised from a password.
class CPkwareCipher {
public:
    static constexpr std::size_t headerSize = 12;

    explicit CPkwareCipher(const CSecretBytes& password) noexcept : crcTable(get_crc_table())
    {
        for (std::size_t i = 0; i < password.size(); ++i) updateKeys(password.data()[i]);
    }

    CPkwareCipher(const CPkwareCipher&) = delete;
    CPkwareCipher& operator=(const CPkwareCipher&) = delete;
    /// The keys are as good as the password for every entry that it encrypts.
    ~CPkwareCipher() { wipeMemory(keys, sizeof keys); }

    unsigned char decryptByte(unsigned char cipher) noexcept
    {
        const unsigned char plain = static_cast<unsigned char>(cipher ^ keyStreamByte());
        updateKeys(plain);
        return plain;
    }

    unsigned char encryptByte(unsigned char plain) noexcept
    {
        const unsigned char cipher = static_cast<unsigned char>(plain ^ keyStreamByte());
        updateKeys(plain);
        return cipher;
    }

    void decrypt(unsigned char* bytes, std::size_t count) noexcept
    {
        for (std::size_t i = 0; i < count; ++i) bytes[i] = decryptByte(bytes[i]);
    }

    void encrypt(unsigned char* bytes, std::size_t count) noexcept
    {
        for (std::size_t i = 0; i < count; ++i) bytes[i] = encryptByte(bytes[i]);
    }

private:
    std::uint32_t crcByte(std::uint32_t crc, unsigned char byte) const noexcept
    {
        return static_cast<std::uint32_t>(crcTable[(crc ^ byte) & 0xff]) ^ (crc >> 8);
    }

    void updateKeys(unsigned char plain) noexcept
    {
        keys[0] = crcByte(keys[0], plain);
        keys[1] = (keys[1] + (keys[0] & 0xff)) * 134775813u + 1u;
        keys[2] = crcByte(keys[2], static_cast<unsigned char>(keys[1] >> 24));
    }

    unsigned char keyStreamByte() const noexcept
    {
        const std::uint32_t temp = (keys[2] & 0xffff) | 2u;
        return static_cast<unsigned char>(((temp * (temp ^ 1u)) >> 8) & 0xff);
    }

    const z_crc_t* crcTable;
    std::uint32_t keys[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

} // namespace tessim::detail::crypto
