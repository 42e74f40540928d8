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

} // namespace

CStageResult checkReadable(const CEntryFacts& facts)
{
    if (facts.method == format::methodAES)
        return {resultUnsupported,
                "The entry is encrypted with AES (WinZip method 99), which is not supported; "
                "only traditional PKWARE encryption is."};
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
    if (facts.method == format::methodStored) {
        const std::uint64_t header = isEncrypted(facts) ? crypto::CPkwareCipher::headerSize : 0;
        if (facts.compressedSize < header || facts.compressedSize - header != facts.uncompressedSize)
            return {resultBadArchive, "The entry is stored, but its compressed size ("
                                          + std::to_string(facts.compressedSize) + ") does not match its size ("
                                          + std::to_string(facts.uncompressedSize) + "): it is corrupt."};
    }
    if (isEncrypted(facts) && !havePassword)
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
        if (password != nullptr) {
            decrypt.emplace(source, *password);
            CStageResult begun = decrypt->begin(
                crypto::pkwareCheckByte(facts.flags, facts.crc, facts.dosDateTime));
            if (!begun.ok()) {
                close();
                return begun;
            }
        }
        codec::CCodec* decoder = decoderFor(facts.method);
        if (decoder == nullptr) {
            close();
            return {resultUnsupported, codec::unsupportedMethodText(facts.method)};
        }
        decoder->describe({facts.flags, facts.uncompressedSize});
        if (decoder->start() != 0) {
            close();
            return {resultInternalError};
        }
        if (input.empty()) input.resize(inputBufferSize);
        IReadStage& stored = decrypt ? static_cast<IReadStage&>(*decrypt) : source;
        decode.emplace(stored, *decoder, input);
        check.emplace(*decode, facts.uncompressedSize, facts.crc);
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
    if (!checked.ok() || !check->isComplete()) return checked;
    // The stated size is reached; the stream must end there too. The check stops reading at the
    // stated size, so what lies beyond is asked of the decoder directly.
    unsigned char beyond = 0;
    const std::int64_t more = decode->read(&beyond, 1);
    if (more < 0) return {static_cast<int>(more)};
    if (more > 0) return {resultBadArchive, codec::runsPastText};
    const int exact = decode->endsExactly();
    if (exact < 0) return {exact};
    if (exact == 0) return {resultBadArchive, codec::notEndingText};
    return {};
}

void CReadChain::close() noexcept
{
    check.reset();
    decode.reset();
    decrypt.reset();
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
                      const crypto::CSecretBytes* secret, IWriteStage& sink)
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
        if (secret != nullptr && !secret->empty()) {
            password.emplace(*secret);
            encrypt.emplace(*password, sink);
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

int CWriteChain::write(const unsigned char* data, std::size_t count)
{
    if (!encode) return resultParamError;
    const int result = encode->write(data, count);
    if (result != 0) return result;
    crc = codec::updateCrc(crc, data, count);
    size += count;
    return 0;
}

int CWriteChain::finish()
{
    if (!encode) return resultParamError;
    // The check byte by which readers test the password: the CRC's high byte.
    if (encrypt) encrypt->setCheckByte(static_cast<unsigned char>(crc >> 24));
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
    password.reset();
    crc = 0;
    size = 0;
}

} // namespace tessim::detail
