/*
 * Decrypts an AES entry and checks its integrity in three ordered steps. begin() consumes the salt
 * and verifier and starts the cipher and the authentication code, read() hands out decrypted data,
 * and authenticate() finishes the entry. The count of encrypted bytes still unread is shared by
 * the last two, and keeps read() from running into the stored code. Data from read() is not yet
 * authenticated; only authenticate() settles that.
 */
#include "WinZipAesDecrypt_p.h"

#include <algorithm>

namespace tessim::detail::crypto {

namespace {

/// Reads exactly `size` bytes; false when the source ends first, with `failure` set when it
/// failed.
bool readExactly(IReadStage& source, unsigned char* buffer, std::size_t size, std::int64_t& failure)
{
    failure = 0;
    while (size != 0) {
        const std::int64_t got = source.read(buffer, size);
        // A source that merely ends leaves `failure` at 0, which lets callers tell a truncated
        // entry from a read error.
        if (got < 0) failure = got;
        if (got <= 0) return false;
        buffer += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

CStageResult CAesDecryptStage::begin(const CSecretBytes& password)
{
    const std::size_t saltSize = aesSaltSize(strength);
    // Sized for the longest salt, the 16 bytes of strength 3; there the verifier lies at offset
    // 16.
    unsigned char opening[16 + aesVerifierSize];
    std::int64_t failure = 0;
    if (!readExactly(source, opening, saltSize + aesVerifierSize, failure)) {
        if (failure != 0) return {static_cast<int>(failure)};
        return {resultBadArchive, "The entry is shorter than its AES salt and password verifier."};
    }
    CAesKeys keys;
    if (!keys.derive(password, strength, opening)) return {resultInternalError, cryptoFailedText};
    // Tested before the cipher starts, so a wrong password is nearly always reported before any
    // data is read.
    if (!equalInConstantTime(keys.verifier(), opening + saltSize, aesVerifierSize))
        return {resultWrongPassword, "The password is wrong for this entry."};
    if (!counterMode.start(keys.encryptionKey(), keys.getKeySize())
        || !code.start(keys.authenticationKey(), keys.getKeySize()))
        return {resultInternalError, cryptoFailedText};
    return {};
}

std::int64_t CAesDecryptStage::read(unsigned char* buffer, std::size_t size)
{
    // With 100 bytes left, reads of 64 give 64, then 36, then 0, provided the source fills each
    // request.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, dataLeft));
    if (wanted == 0) return 0;
    const std::int64_t got = source.read(buffer, wanted);
    if (got <= 0) return got;
    const auto count = static_cast<std::size_t>(got);
    // The code is over the encrypted bytes, so it is taken before they are decrypted.
    if (!code.update(buffer, count) || !counterMode.apply(buffer, count)) return resultInternalError;
    dataLeft -= count;
    return got;
}

CStageResult CAesDecryptStage::authenticate()
{
    unsigned char rest[16 * 1024];
    // The code covers all encrypted data, so bytes the reader left must be hashed too; they need
    // no decryption. This also brings the source to the stored code.
    while (dataLeft != 0) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof rest, dataLeft));
        const std::int64_t got = source.read(rest, wanted);
        if (got < 0) return {static_cast<int>(got)};
        if (got == 0) return {resultBadArchive, "The entry's AES data ends before its authentication code."};
        if (!code.update(rest, static_cast<std::size_t>(got))) return {resultInternalError, cryptoFailedText};
        dataLeft -= static_cast<std::uint64_t>(got);
    }
    unsigned char stored[aesCodeSize];
    std::int64_t failure = 0;
    if (!readExactly(source, stored, sizeof stored, failure)) {
        if (failure != 0) return {static_cast<int>(failure)};
        return {resultBadArchive, "The entry's AES data ends before its authentication code."};
    }
    unsigned char computed[CHmacSha1::codeSize];
    if (!code.finish(computed)) return {resultInternalError, cryptoFailedText};
    // HMAC-SHA1 gives 20 bytes, of which the entry stores the first 10, so only those are
    // compared.
    const bool same = equalInConstantTime(computed, stored, aesCodeSize);
    wipeMemory(computed, sizeof computed);
    if (!same) return {resultCrcError, aesCodeMismatchText};
    return {};
}

} // namespace tessim::detail::crypto
