/*
 * Keeps password and key bytes in a buffer that is zeroed before it is released or reused.
 * Construction fills the buffer in one step, and assignment and destruction both go through
 * wipe(). The conversion from text also zeroes its temporary string, whether or not the copy
 * succeeds.
 */
#include "SecretBytes_p.h"

#include <string>

namespace tessim::detail::crypto {

void wipeMemory(void* memory, std::size_t size) noexcept
{
    // Stores through a volatile pointer are observable behaviour: they survive optimisation even
    // when the memory is freed right afterwards.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(memory);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

CSecretBytes::CSecretBytes(const vesk::String& text)
{
    std::string utf8 = text.toUTF8();
    try {
        bytes.assign(utf8.begin(), utf8.end());
    } catch (...) {
        wipeMemory(utf8.data(), utf8.size());
        throw;
    }
    wipeMemory(utf8.data(), utf8.size());
}

CSecretBytes::CSecretBytes(const unsigned char* data, std::size_t size) : bytes(data, data + size) {}

CSecretBytes CSecretBytes::ofSize(std::size_t size)
{
    CSecretBytes secret;
    secret.bytes.resize(size);
    return secret;
}

CSecretBytes::CSecretBytes(const CSecretBytes& other) : bytes(other.bytes) {}

CSecretBytes& CSecretBytes::operator=(const CSecretBytes& other)
{
    // Without this test, wiping would erase the very bytes about to be copied.
    if (this == &other) return *this;
    // Wiped first because the vector's assignment may free the old buffer, or overwrite just part
    // of it.
    wipe();
    bytes = other.bytes;
    return *this;
}

CSecretBytes::~CSecretBytes()
{
    wipe();
}

void CSecretBytes::wipe() noexcept
{
    // Zeroed before clear(), which sets the size to 0 but leaves the bytes in memory.
    wipeMemory(bytes.data(), bytes.size());
    bytes.clear();
}

} // namespace tessim::detail::crypto
