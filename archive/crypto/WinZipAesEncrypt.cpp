/*
 * Produces an AES entry in stored order: salt and verifier, encrypted data, authentication code.
 * begin() prepares the keys and opening bytes without touching the sink, and the first write() or
 * finish() sends them. Data goes through a fixed scratch buffer, so memory use does not grow with
 * the entry. After finish(), the stage refuses further calls until begin() succeeds again.
 */
#include "WinZipAesEncrypt_p.h"

#include <algorithm>
#include <cstring>

namespace tessim::detail::crypto {

int CAesEncryptStage::begin(const CSecretBytes& password, unsigned strength)
{
    // Cleared up front, so a begin() that fails leaves write() and finish() returning
    // resultParamError.
    begun = false;
    openingSize = 0;
    const std::size_t saltSize = aesSaltSize(strength);
    if (saltSize == 0) return resultParamError;
    CAesKeys keys;
    if (!randomBytes(opening, saltSize) || !keys.derive(password, strength, opening)
        || !counterMode.start(keys.encryptionKey(), keys.getKeySize())
        || !code.start(keys.authenticationKey(), keys.getKeySize()))
        return resultInternalError;
    std::memcpy(opening + saltSize, keys.verifier(), aesVerifierSize);
    openingSize = saltSize + aesVerifierSize;
    begun = true;
    return 0;
}

int CAesEncryptStage::writeOpening()
{
    if (openingSize == 0) return 0;
    const int written = sink.write(opening, openingSize);
    openingSize = 0;
    return written;
}

int CAesEncryptStage::write(const unsigned char* data, std::size_t size)
{
    if (!begun) return resultParamError;
    if (const int opened = writeOpening(); opened != 0) return opened;
    while (size != 0) {
        const std::size_t piece = std::min(size, scratch.size());
        // The caller's bytes are const, so encryption works on a copy.
        std::memcpy(scratch.data(), data, piece);
        // Encryption comes first because the code is taken over the encrypted bytes, as the reader
        // expects.
        if (!counterMode.apply(scratch.data(), piece) || !code.update(scratch.data(), piece))
            return resultInternalError;
        const int written = sink.write(scratch.data(), piece);
        if (written != 0) return written;
        data += piece;
        size -= piece;
    }
    return 0;
}

int CAesEncryptStage::finish()
{
    if (!begun) return resultParamError;
    // An entry without data still gets its salt and verifier here.
    if (const int opened = writeOpening(); opened != 0) return opened;
    begun = false;
    wipeMemory(scratch.data(), scratch.size());
    unsigned char computed[CHmacSha1::codeSize];
    if (!code.finish(computed)) return resultInternalError;
    // Just the first 10 bytes of the 20-byte HMAC are stored.
    const int written = sink.write(computed, aesCodeSize);
    wipeMemory(computed, sizeof computed);
    if (written != 0) return written;
    return sink.finish();
}

} // namespace tessim::detail::crypto
