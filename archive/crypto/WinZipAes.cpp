/*
 * Supplies the key derivation, key stream and comparison that both AES stages use. A stage derives
 * its keys, starts the counter mode with the encryption key, then calls apply() on successive
 * pieces. The position in the key stream carries over between calls, so how the data is cut into
 * pieces does not change the result.
 */
#include "WinZipAes_p.h"

#include <algorithm>

namespace tessim::detail::crypto {

std::size_t aesKeySize(unsigned strength) noexcept
{
    switch (strength) {
    case 1: return 16;
    case 2: return 24;
    case 3: return 32;
    default: return 0;
    }
}

bool CAesKeys::derive(const CSecretBytes& password, unsigned strength, const unsigned char* salt) noexcept
{
    keySize = aesKeySize(strength);
    if (keySize == 0) return false;
    try {
        // Strength 3 takes 2 * 32 + 2 = 66 bytes: encryption key at 0, authentication key at 32,
        // verifier at 64.
        material = CSecretBytes::ofSize(2 * keySize + aesVerifierSize);
    } catch (...) {
        return false;
    }
    return pbkdf2HmacSha1(password, salt, aesSaltSize(strength), aesIterations, material);
}

CAesCounterMode::~CAesCounterMode()
{
    wipeMemory(stream, sizeof stream);
    wipeMemory(counter, sizeof counter);
}

bool CAesCounterMode::start(const unsigned char* key, std::size_t size) noexcept
{
    std::fill(std::begin(counter), std::end(counter), 0);
    // Marks the stream as used up, so the first apply() refills it under the new key.
    used = sizeof stream;
    return cipher.setKey(key, size);
}

bool CAesCounterMode::refill() noexcept
{
    // The carry runs from the lowest byte up: after counter 255 (ff 00 ...), the next block gets
    // 00 01 ..., which is 256.
    for (std::size_t block = 0; block < streamBlocks; ++block) {
        // The counter is incremented before each block, so the first block's is 1.
        for (unsigned char& byte : counter)
            if (++byte != 0) break;
        std::copy(std::begin(counter), std::end(counter), stream + block * CAesBlockCipher::blockSize);
    }
    used = 0;
    return cipher.encryptBlocks(stream, stream, streamBlocks);
}

bool CAesCounterMode::apply(unsigned char* bytes, std::size_t size) noexcept
{
    while (size != 0) {
        if (used == sizeof stream && !refill()) return false;
        const std::size_t take = std::min(size, sizeof stream - used);
        // Bytes left in the stream serve the next call: after 10 bytes, it continues at
        // stream[10].
        for (std::size_t i = 0; i < take; ++i) bytes[i] ^= stream[used + i];
        used += take;
        bytes += take;
        size -= take;
    }
    return true;
}

bool equalInConstantTime(const unsigned char* a, const unsigned char* b, std::size_t size) noexcept
{
    // Differing bits collect here and the loop has no early exit; the result is 0 when every byte
    // pair matches.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < size; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace tessim::detail::crypto
