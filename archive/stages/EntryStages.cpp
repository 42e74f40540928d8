#include "EntryStages_p.h"

#include <archive/codec/CodecTable_p.h>
#include <archive/format/Records_p.h>

#include <new>

namespace tessim::detail {

namespace {

/// How much compressed data is read and handed to the decoder at a time. minizip's own 16 KiB
/// makes each inflate call end after about 40 KiB of output, and every call ends by copying its
/// last 32 KiB of output into zlib's window: with larger pieces that copy and the call overhead
/// shrink to a few per cent of the data.
constexpr std::size_t inputBufferSize = 256 * 1024;

bool isEncrypted(const CEntryFacts& facts) noexcept
{
    return (facts.flags & format::flagEncrypted) != 0;
}

bool isAes(const CEntryFacts& facts) noexcept
{
    return facts.method == format::methodAES;
}

/// The method that the data is compressed with: for AES the one that the AES field names.
std::uint32_t dataMethod(const CEntryFacts& facts) noexcept
{
    return isAes(facts) ? facts.aes.method : facts.method;
}

/// What the stored bytes hold beyond the compressed data.
std::uint64_t encryptionOverhead(const CEntryFacts& facts) noexcept
{
    if (isAes(facts)) return crypto::aesOverhead(facts.aes.strength);
    return isEncrypted(facts) ? crypto::CPkwareCipher::headerSize : 0;
}

CStageResult checkAesReadable(const CEntryFacts& facts)
{
    if (!crypto::haveCryptoLibrary())
        return {resultUnsupported,
                "The entry is encrypted with AES (WinZip method 99), which is not supported; "
                "only traditional PKWARE encryption is."};
    if (!facts.aes.present || facts.aes.unusable)
        return {resultBadArchive, "The entry is encrypted with AES (method 99), but its AES extra field "
                                  "(0x9901) is missing or malformed: the archive is corrupt."};
    if (facts.aes.vendorVersion != format::aesVersion1 && facts.aes.vendorVersion != format::aesVersion2)
        return {resultUnsupported, "The entry's AES vendor version " + std::to_string(facts.aes.vendorVersion)
                                       + " is not supported; only AE-1 (1) and AE-2 (2) are."};
    if (crypto::aesKeySize(facts.aes.strength) == 0)
        return {resultUnsupported, "The entry's AES key strength " + std::to_string(facts.aes.strength)
                                       + " is not supported; only 1, 2 and 3 (AES-128, -192 and -256) are."};
    if (!codec::canDecode(facts.aes.method))
        return {resultUnsupported, codec::unsupportedMethodText(facts.aes.method)};
    return {};
}

} // namespace

bool needsPassword(const CEntryFacts& facts) noexcept
{
    return isEncrypted(facts) || isAes(facts);
}

CStageResult checkReadable(const CEntryFacts& facts)
{
    if (isAes(facts)) return checkAesReadable(facts);
    if (isEncrypted(facts) && (facts.flags & format::flagStrongEncryption) != 0)
        return {resultUnsupported,
                "The entry uses PKWARE strong encryption, which is not supported; "
                "only traditional PKWARE encryption is."};
    if (!codec::canDecode(facts.method))
        return {resultUnsupported, codec::unsupportedMethodText(facts.method)};
    return {};
}

CStageResult checkReadPlan(const CEntryFacts& facts, bool havePassword)
{
    const std::uint64_t header = encryptionOverhead(facts);
    if (isAes(facts) && facts.compressedSize < header)
        return {resultBadArchive, "The entry's stored size (" + std::to_string(facts.compressedSize)
                                      + ") is less than its AES salt, password verifier and authentication "
                                        "code need: it is corrupt."};
    if (dataMethod(facts) == format::methodStored) {
        if (facts.compressedSize < header || facts.compressedSize - header != facts.uncompressedSize)
            return {resultBadArchive, "The entry is stored, but its compressed size ("
                                          + std::to_string(facts.compressedSize) + ") does not match its size ("
                                          + std::to_string(facts.uncompressedSize) + "): it is corrupt."};
    }
    if (needsPassword(facts) && !havePassword)
        return {resultPasswordRequired, "The entry is encrypted and no password was given."};
    return {};
}

codec::CCodec* CReadChain::decoderFor(std::uint32_t method)
{
    for (auto& [known, decoder] : decoders)
        if (known == method) return decoder.get();
    std::unique_ptr<codec::CCodec> made = codec::makeDecoder(method);
    if (!made) return nullptr;
    decoders.emplace_back(method, std::move(made));
    return decoders.back().second.get();
}

CStageResult CReadChain::open(const CEntryFacts& facts, IReadStage& source,
                              const crypto::CSecretBytes* password)
{
    close();
    try {
        if (password != nullptr && isAes(facts)) {
            aesDecrypt.emplace(source, facts.aes.strength, facts.compressedSize);
            CStageResult begun = aesDecrypt->begin(*password);
            if (!begun.ok()) {
                close();
                return begun;
            }
        } else if (password != nullptr) {
            decrypt.emplace(source, *password);
            CStageResult begun = decrypt->begin(
                crypto::pkwareCheckByte(facts.flags, facts.crc, facts.dosDateTime));
            if (!begun.ok()) {
                close();
                return begun;
            }
        }
        const std::uint32_t method = dataMethod(facts);
        codec::CCodec* decoder = decoderFor(method);
        if (decoder == nullptr) {
            close();
            return {resultUnsupported, codec::unsupportedMethodText(method)};
        }
        decoder->describe({facts.flags, facts.uncompressedSize});
        if (decoder->start() != 0) {
            close();
            return {resultInternalError};
        }
        if (input.empty()) input.resize(inputBufferSize);
        IReadStage& stored = decrypt      ? static_cast<IReadStage&>(*decrypt)
                             : aesDecrypt ? static_cast<IReadStage&>(*aesDecrypt)
                                          : source;
        decode.emplace(stored, *decoder, input);
        // AE-2 entries store no CRC: their authentication code alone vouches for the data.
        const bool crcStated = !isAes(facts) || facts.aes.vendorVersion != format::aesVersion2;
        check.emplace(*decode, facts.uncompressedSize, facts.crc, crcStated);
    } catch (const std::bad_alloc&) {
        close();
        return {resultInternalError};
    }
    return {};
}

std::int64_t CReadChain::read(unsigned char* buffer, std::size_t size)
{
    return check ? check->read(buffer, size) : 0;
}

CStageResult CReadChain::verdict()
{
    if (!check) return {};
    CStageResult checked = check->verdict();
    if (!check->isComplete()) return checked;
    if (checked.ok()) {
        // The stated size is reached; the stream must end there too. The check stops reading at
        // the stated size, so what lies beyond is asked of the decoder directly.
        unsigned char beyond = 0;
        const std::int64_t more = decode->read(&beyond, 1);
        if (more < 0) return {static_cast<int>(more)};
        if (more > 0) return {resultBadArchive, codec::runsPastText};
        const int exact = decode->endsExactly();
        if (exact < 0) return {exact};
        if (exact == 0) return {resultBadArchive, codec::notEndingText};
    }
    if (aesDecrypt) {
        CStageResult authentic = aesDecrypt->authenticate();
        if (!authentic.ok()) return authentic;
    }
    return checked;
}

void CReadChain::close() noexcept
{
    check.reset();
    decode.reset();
    decrypt.reset();
    aesDecrypt.reset();
}

WritePath chooseWritePath(bool encrypting, std::uint32_t method,
                          const codec::CEncoderSettings& settings) noexcept
{
    if (encrypting) return WritePath::Chain;
    // Stored, and deflate at zlib's levels: minizip writes what the codec table would. Every
    // other method and engine (bzip2, LZMA, zstd, xz; ISA-L's fast levels) goes through the chain.
    return codec::minizipEncodesAlike(method, settings) ? WritePath::Minizip : WritePath::Chain;
}

int CWriteChain::open(std::uint32_t method, const codec::CEncoderSettings& settings,
                      const crypto::CSecretBytes* secret, IWriteStage& sink, unsigned aesStrength,
                      std::optional<std::uint16_t> descriptorTime)
{
    close();
    try {
        const bool sameEncoder = encoder && encoderMethod == method
            && encoderSettings.level == settings.level && encoderSettings.windowBits == settings.windowBits
            && encoderSettings.memLevel == settings.memLevel && encoderSettings.strategy == settings.strategy;
        if (!sameEncoder) {
            encoder.reset();
            encoder = codec::makeEncoder(method, settings);
            if (!encoder) return resultParamError;
            encoderMethod = method;
            encoderSettings = settings;
        }
        const int started = encoder->start();
        if (started != 0) {
            encoder.reset();
            return started;
        }
        const bool withPassword = secret != nullptr && !secret->empty();
        if (!withPassword && aesStrength != 0) return resultParamError;
        if (withPassword && aesStrength != 0) {
            aesEncrypt.emplace(sink);
            const int begun = aesEncrypt->begin(*secret, aesStrength);
            if (begun != 0) {
                close();
                return begun;
            }
            encoded = &*aesEncrypt;
        } else if (withPassword) {
            password.emplace(*secret);
            encrypt.emplace(*password, sink);
            descriptorForm = descriptorTime.has_value();
            if (descriptorTime) encrypt->streamWithCheckByte(static_cast<unsigned char>(*descriptorTime >> 8));
            encoded = &*encrypt;
        } else {
            encoded = &sink;
        }
        encode.emplace(*encoder, *encoded);
    } catch (const std::bad_alloc&) {
        close();
        return resultInternalError;
    }
    return 0;
}

int CWriteChain::openCompressed(const crypto::CSecretBytes* secret, IWriteStage& sink, unsigned aesStrength,
                                std::optional<std::uint16_t> descriptorTime)
{
    // The stored copy passes the caller's compressed bytes on unchanged into the encryption.
    const int opened = open(format::methodStored, codec::CEncoderSettings(), secret, sink, aesStrength, descriptorTime);
    if (opened == 0) compressedByCaller = true;
    return opened;
}

void CWriteChain::setCompressedFacts(std::uint32_t dataCrc, std::uint64_t dataSize) noexcept
{
    crc = dataCrc;
    size = dataSize;
    factsGiven = true;
}

int CWriteChain::write(const unsigned char* data, std::size_t count)
{
    if (!encode) return resultParamError;
    const int result = encode->write(data, count);
    if (result != 0) return result;
    // What the caller compressed counts nothing: its CRC and size are the caller's to give.
    if (compressedByCaller) return 0;
    crc = codec::updateCrc(crc, data, count);
    size += count;
    return 0;
}

int CWriteChain::finish()
{
    if (!encode) return resultParamError;
    // An entry whose facts are not known would be finished with a wrong CRC and size.
    if (compressedByCaller && !factsGiven) return resultParamError;
    // The check byte by which readers test the password: the CRC's high byte, unless the entry
    // streamed with its time's.
    if (encrypt && !descriptorForm) encrypt->setCheckByte(static_cast<unsigned char>(crc >> 24));
    return encode->finish();
}

int CWriteChain::finishEmptyAsStored()
{
    if (!encode || size != 0) return resultParamError;
    try {
        encode.reset();
        encoder = codec::makeEncoder(format::methodStored, codec::CEncoderSettings());
        if (!encoder) return resultInternalError;
        // The next entry makes its own encoder again unless it is stored too.
        encoderMethod = format::methodStored;
        encoderSettings = codec::CEncoderSettings();
        const int started = encoder->start();
        if (started != 0) return started;
        encode.emplace(*encoder, *encoded);
    } catch (const std::bad_alloc&) {
        return resultInternalError;
    }
    return finish();
}

void CWriteChain::close() noexcept
{
    encode.reset();
    encoded = nullptr;
    encrypt.reset();
    aesEncrypt.reset();
    password.reset();
    descriptorForm = false;
    crc = 0;
    size = 0;
    compressedByCaller = false;
    factsGiven = false;
}

} // namespace tessim::detail
