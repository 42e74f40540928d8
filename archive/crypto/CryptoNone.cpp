// The crypto primitives of a build without a crypto library: every one fails, and the readers
// and writers refuse AES as not supported before they ask for any of them.

#include "CryptoBackend_p.h"

namespace tessim::detail::crypto {

bool haveCryptoLibrary() noexcept
{
    return false;
}

bool pbkdf2HmacSha1(const CSecretBytes&, const unsigned char*, std::size_t, unsigned, CSecretBytes&) noexcept
{
    return false;
}

bool randomBytes(unsigned char*, std::size_t) noexcept
{
    return false;
}

struct CAesBlockCipher::CState {};

CAesBlockCipher::~CAesBlockCipher() = default;

bool CAesBlockCipher::setKey(const unsigned char*, std::size_t) noexcept
{
    return false;
}

bool CAesBlockCipher::encryptBlocks(const unsigned char*, unsigned char*, std::size_t) noexcept
{
    return false;
}

struct CHmacSha1::CState {};

CHmacSha1::~CHmacSha1() = default;

bool CHmacSha1::start(const unsigned char*, std::size_t) noexcept
{
    return false;
}

bool CHmacSha1::update(const unsigned char*, std::size_t) noexcept
{
    return false;
}

bool CHmacSha1::finish(unsigned char (&)[codeSize]) noexcept
{
    return false;
}

} // namespace tessim::detail::crypto
