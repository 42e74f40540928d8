// The crypto primitives over OpenSSL's libcrypto 3 (EVP_MAC for HMAC, since HMAC_CTX is
// deprecated there).

#include "CryptoBackend_p.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <new>

namespace tessim::detail::crypto {

namespace {

/// OpenSSL's lengths are ints: larger requests go in pieces of this many bytes, a multiple of
/// the AES block.
constexpr std::size_t maxPiece = std::size_t(1) << 30;

// The null for other key sizes is what makes setKey refuse them before it allocates anything.
const EVP_CIPHER* aesEcbFor(std::size_t keySize) noexcept
{
    switch (keySize) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: return nullptr;
    }
}

} // namespace

// Constant for this backend: it tells that the library was built in, not that a given call will
// succeed, so callers still check each result.
bool haveCryptoLibrary() noexcept
{
    return true;
}

bool pbkdf2HmacSha1(const CSecretBytes& password, const unsigned char* salt, std::size_t saltSize,
                    unsigned iterations, CSecretBytes& out) noexcept
{
    // Checked before the casts below, since a size above INT_MAX could turn negative as an int.
    if (password.size() > INT_MAX || saltSize > INT_MAX || out.size() > INT_MAX || iterations > INT_MAX)
        return false;
    // The size of `out` decides how much is derived. SHA-1 gives 20 bytes per block and each block
    // runs all the iterations, so 66 bytes cost four runs.
    return PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                                  salt, static_cast<int>(saltSize), static_cast<int>(iterations),
                                  static_cast<int>(out.size()), out.data())
        == 1;
}

bool randomBytes(unsigned char* out, std::size_t count) noexcept
{
    // A count of 3 GiB takes three calls of 1 GiB; zero succeeds without asking the generator. A
    // failure part-way leaves the earlier pieces filled, hence the result must be checked before
    // the bytes are used.
    while (count != 0) {
        const std::size_t piece = std::min(count, maxPiece);
        if (RAND_bytes(out, static_cast<int>(piece)) != 1) return false;
        out += piece;
        count -= piece;
    }
    return true;
}

struct CAesBlockCipher::CState {
    EVP_CIPHER_CTX* context = nullptr;
};

CAesBlockCipher::~CAesBlockCipher()
{
    // Still null when no key of a valid size was ever given.
    if (state == nullptr) return;
    EVP_CIPHER_CTX_free(state->context); // clears the key schedule
    delete state;
}

bool CAesBlockCipher::setKey(const unsigned char* key, std::size_t size) noexcept
{
    const EVP_CIPHER* cipher = aesEcbFor(size);
    if (cipher == nullptr) return false;
    // State and context are made at the first key and kept, so a later setKey only keys the same
    // context anew. On failure they stay with the object for the destructor to free.
    if (state == nullptr) {
        state = new (std::nothrow) CState;
        if (state == nullptr) return false;
    }
    if (state->context == nullptr) state->context = EVP_CIPHER_CTX_new();
    if (state->context == nullptr) return false;
    if (EVP_EncryptInit_ex(state->context, cipher, nullptr, key, nullptr) != 1) return false;
    // Whole blocks only: the counter mode above never asks for padding.
    return EVP_CIPHER_CTX_set_padding(state->context, 0) == 1;
}

bool CAesBlockCipher::encryptBlocks(const unsigned char* in, unsigned char* out, std::size_t blocks) noexcept
{
    if (state == nullptr || state->context == nullptr) return false;
    std::size_t left = blocks * blockSize;
    while (left != 0) {
        const std::size_t piece = std::min(left, maxPiece);
        int made = 0;
        // With padding off and whole blocks given, the output is as long as the input and nothing
        // is held back, so no final call is needed. One block more than 1 GiB goes as 1073741824
        // bytes and then 16.
        if (EVP_EncryptUpdate(state->context, out, &made, in, static_cast<int>(piece)) != 1
            || made != static_cast<int>(piece))
            return false;
        in += piece;
        out += piece;
        left -= piece;
    }
    return true;
}

struct CHmacSha1::CState {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* context = nullptr;
};

CHmacSha1::~CHmacSha1()
{
    if (state == nullptr) return;
    // Either pointer may be null if start() failed half-way; both free functions accept that.
    EVP_MAC_CTX_free(state->context); // clears the keyed state
    EVP_MAC_free(state->mac);
    delete state;
}

bool CHmacSha1::start(const unsigned char* key, std::size_t size) noexcept
{
    if (state == nullptr) {
        state = new (std::nothrow) CState;
        if (state == nullptr) return false;
    }
    // The algorithm is fetched once and reused, so starting another code costs only the init
    // below.
    if (state->mac == nullptr) state->mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (state->mac == nullptr) return false;
    if (state->context == nullptr) state->context = EVP_MAC_CTX_new(state->mac);
    if (state->context == nullptr) return false;
    // A writable array because the parameter takes a non-const pointer; it is referred to, not
    // copied, so it must live until the init call. Length 0 lets OpenSSL measure the string.
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    return EVP_MAC_init(state->context, key, size, params) == 1;
}

bool CHmacSha1::update(const unsigned char* data, std::size_t size) noexcept
{
    if (state == nullptr || state->context == nullptr) return false;
    // An empty piece leaves the code unchanged and never reaches the library, so `data` may then
    // be null.
    return size == 0 || EVP_MAC_update(state->context, data, size) == 1;
}

bool CHmacSha1::finish(unsigned char (&code)[codeSize]) noexcept
{
    if (state == nullptr || state->context == nullptr) return false;
    std::size_t made = 0;
    return EVP_MAC_final(state->context, code, &made, codeSize) == 1 && made == codeSize;
}

} // namespace tessim::detail::crypto
