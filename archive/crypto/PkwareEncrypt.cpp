#include "PkwareEncrypt_p.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <random>
#include <stdexcept>

namespace tessim::detail::crypto {

namespace {

/// Held bytes start at this size and grow by half of what they hold, so that a large entry
/// reallocates few times.
constexpr std::size_t firstHeldSize = 64 * 1024;

/// The largest piece that a streamed write encrypts at once: the scratch copy stays this small
/// whatever the caller writes.
constexpr std::size_t streamPiece = 64 * 1024;

/// The 11 bytes of the encryption header that are not the check byte. They only need to differ
/// from entry to entry; the cipher is what hides them.
void fillRandom(unsigned char* bytes, std::size_t count)
{
    try {
        std::random_device device;
        for (std::size_t i = 0; i < count; ++i)
            bytes[i] = static_cast<unsigned char>(device() & 0xff);
        return;
    } catch (const std::exception&) {
        // No entropy source: fall through to a generator seeded from the clock.
    }
    std::mt19937 generator(static_cast<std::mt19937::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(generator() & 0xff);
}

} // namespace

int CPkwareEncryptStage::writeHeader()
{
    if (cipher) return 0;
    unsigned char header[CPkwareCipher::headerSize];
    fillRandom(header, CPkwareCipher::headerSize - 1);
    header[CPkwareCipher::headerSize - 1] = checkByte;
    cipher.emplace(password);
    cipher->encrypt(header, CPkwareCipher::headerSize);
    return sink.write(header, CPkwareCipher::headerSize);
}

int CPkwareEncryptStage::write(const unsigned char* data, std::size_t size)
{
    try {
        if (streaming) {
            if (const int written = writeHeader(); written != 0) return written;
            scratch.resize(std::min(size, streamPiece));
            for (std::size_t done = 0; done < size;) {
                const std::size_t piece = std::min(size - done, streamPiece);
                std::copy(data + done, data + done + piece, scratch.begin());
                cipher->encrypt(scratch.data(), piece);
                if (const int written = sink.write(scratch.data(), piece); written != 0) return written;
                done += piece;
            }
            return 0;
        }
        if (held.capacity() - held.size() < size)
            held.reserve(std::max({firstHeldSize, held.size() + size, held.capacity() + held.capacity() / 2}));
        held.insert(held.end(), data, data + size);
    } catch (const std::bad_alloc&) {
        return resultInternalError;
    } catch (const std::length_error&) {
        return resultInternalError;
    }
    return 0;
}

int CPkwareEncryptStage::finish()
{
    int result = writeHeader();
    cipher->encrypt(held.data(), held.size());
    if (result == 0 && !held.empty()) result = sink.write(held.data(), held.size());
    std::vector<unsigned char>().swap(held);
    std::vector<unsigned char>().swap(scratch);
    if (result != 0) return result;
    return sink.finish();
}

} // namespace tessim::detail::crypto
