#pragma once

// Secrets in memory: one type for password bytes that wipes every copy it makes.

#include <framework/String.h>

#include <cstddef>
#include <vector>

namespace tessim::detail::crypto {

/// Overwrites `size` bytes with zeros in a way the compiler may not leave out as a dead store.
void wipeMemory(void* memory, std::size_t size) noexcept;

/// A password's bytes, or key material derived from one. Wiped when destroyed or replaced; copies are secrets of their own and
/// wipe themselves too. Never grows after it is made, so no reallocation leaves a copy behind.
class CSecretBytes {
public:
    CSecretBytes() = default;
    /// The UTF-8 bytes of `text`; the conversion's own copy is wiped before this returns.
    explicit CSecretBytes(const vesk::String& text);
    CSecretBytes(const unsigned char* data, std::size_t size);
    /// `size` zero bytes, for a secret that is made in place (derived keys).
    static CSecretBytes ofSize(std::size_t size);
    CSecretBytes(const CSecretBytes& other);
    CSecretBytes& operator=(const CSecretBytes& other);
    ~CSecretBytes();

    const unsigned char* data() const noexcept { return bytes.data(); }
    unsigned char* data() noexcept { return bytes.data(); }
    std::size_t size() const noexcept { return bytes.size(); }
    bool empty() const noexcept { return bytes.empty(); }

private:
    void wipe() noexcept;

    std::vector<unsigned char> bytes;
};

} // namespace tessim::detail::crypto
