/*
 * Compresses entry data in memory, either a whole entry at once or as successive pieces of one
 * deflate stream, and returns the bytes with the CRC-32 and length of the data they came from. The
 * method and level are checked at construction and held in a State, beside two engines that are
 * created on first use and kept for later calls. Each piece gets a CRC of its own, which
 * combineCrc folds into the entry's, in stream order.
 */
#include <archive/EntryCompressor.h>

#include "Errors_p.h"
#include "codec/CodecTable_p.h"
#include "codec/DataCheck_p.h"
#include "codec/DeflatePieces_p.h"

#include <framework/Errors.h>

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

namespace tessim {

namespace {

[[noreturn]] void throwInvalid(const char* where, const char* message)
{
    throw vesk::CInvalidArgError(where, message);
}

[[noreturn]] void throwFailure(const char* message, int result)
{
    vesk::CProps props;
    props.add("result", vesk::intToString(result));
    throw detail::makeError(message, props);
}

/// The settings with which the writer itself compresses an entry of this level (raw deflate,
/// zlib's defaults), so that an entry compressed here is the one the writer would make.
detail::codec::CEncoderSettings settingsFor(int level)
{
    detail::codec::CEncoderSettings settings;
    settings.level = level;
    return settings;
}

} // namespace

// `whole` serves compress() and `pieces` serves compressPiece(). Each stays null until its first
// use, so a compressor used in one way does not pay for the other engine.
struct CEntryCompressor::State {
    CompressionMethod method = CompressionMethod::Deflate;
    int level = -1;
    std::unique_ptr<detail::codec::CCodec> whole;
    std::unique_ptr<detail::codec::CPieceDeflater> pieces;
};

CEntryCompressor::CEntryCompressor(CompressionMethod method, int level) : state(std::make_unique<State>())
{
    // Both checks come before the values are stored, so a constructed compressor holds a level
    // from -1 to 9 and a method that can be encoded.
    if (level < -1 || level > 9) throwInvalid("CEntryCompressor", "the level is outside -1 to 9");
    if (!detail::codec::canEncode(static_cast<std::uint32_t>(method)))
        throwInvalid("CEntryCompressor", "this build does not write the method");
    state->method = method;
    state->level = level;
}

// Defaulted here because destroying the unique_ptr needs the complete State. A move leaves the
// source's `state` null, and method(), level() and both compressing calls dereference it.
CEntryCompressor::CEntryCompressor(CEntryCompressor&& other) noexcept = default;
CEntryCompressor& CEntryCompressor::operator=(CEntryCompressor&& other) noexcept = default;
CEntryCompressor::~CEntryCompressor() = default;

CompressionMethod CEntryCompressor::method() const noexcept
{
    return state->method;
}

int CEntryCompressor::level() const noexcept
{
    return state->level;
}

bool CEntryCompressor::compressesInPieces(CompressionMethod method) noexcept
{
    return method == CompressionMethod::Deflate;
}

void CEntryCompressor::compress(const void* data, std::size_t size, CCompressedPiece& piece)
{
    namespace codec = detail::codec;
    const auto* bytes = static_cast<const unsigned char*>(data);
    try {
        // The codec is made once and restarted for each entry, as the writer's chain keeps its own.
        if (!state->whole) {
            state->whole = codec::makeEncoder(static_cast<std::uint32_t>(state->method), settingsFor(state->level));
            if (!state->whole) throwInvalid("CEntryCompressor::compress", "this build does not write the method");
        }
        const int started = state->whole->start();
        if (started != 0) throwFailure("The compressor could not be started", started);
        // Clearing keeps the capacity of a reused piece, yet spares copying its stale bytes if the
        // vector has to grow.
        piece.bytes.clear();
        // The first guess is half the input plus 1 KiB, but at least 4096: 100000 bytes of data
        // get 51024, 6000 get 4096. Data that compresses worse makes the loop double it, here to
        // 102048.
        piece.bytes.resize(std::max<std::size_t>(4096, size / 2 + 1024));
        state->whole->input(bytes, size);
        state->whole->endInput();
        std::size_t produced = 0;
        for (;;) {
            // Growing before the call means process() is never handed an empty output range.
            if (produced == piece.bytes.size()) piece.bytes.resize(piece.bytes.size() * 2);
            std::size_t made = 0;
            const codec::CCodec::Status status =
                state->whole->process(piece.bytes.data() + produced, piece.bytes.size() - produced, made);
            produced += made;
            if (status == codec::CCodec::Status::End) break;
            if (status == codec::CCodec::Status::Error)
                throwFailure("Compressing the entry's data failed", state->whole->failure());
        }
        piece.bytes.resize(produced);
    } catch (const std::bad_alloc&) {
        throwFailure("Compressing the entry's data failed: out of memory", codec::failureNoMemory);
    }
    // Set only after compression has succeeded: when an exception leaves this method, `bytes` may
    // already be changed while `crc` and `size` are still the old ones, so the piece must not be
    // used.
    piece.crc = codec::updateCrc(0, bytes, size);
    piece.size = static_cast<std::int64_t>(size);
}

void CEntryCompressor::compressPiece(const void* dictionary, std::size_t dictionaryLength, const void* data,
                                     std::size_t size, bool last, CCompressedPiece& piece)
{
    namespace codec = detail::codec;
    if (!compressesInPieces(state->method))
        throwInvalid("CEntryCompressor::compressPiece", "only deflate is compressed in pieces");
    // This is the limit that combineCrc puts on lengthB, so the size of any piece made here can be
    // passed to it.
    if (size > static_cast<std::size_t>(INT32_MAX))
        throwInvalid("CEntryCompressor::compressPiece", "a piece is 2 GiB or longer");
    try {
        if (!state->pieces) state->pieces = codec::makePieceDeflater(settingsFor(state->level));
    } catch (const std::bad_alloc&) {
        throwFailure("Compressing the entry's data failed: out of memory", codec::failureNoMemory);
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    // A null dictionary counts as empty, whatever length comes with it.
    const int result = state->pieces->deflatePiece(static_cast<const unsigned char*>(dictionary),
                                                   dictionary == nullptr ? 0 : dictionaryLength, bytes, size, last,
                                                   piece.bytes);
    if (result != 0) throwFailure("Compressing a piece of the entry's data failed", result);
    // The CRC starts from 0 for each piece instead of continuing the previous one, so pieces can
    // be compressed in any order. For pieces A, B and C the entry's CRC is
    // combineCrc(combineCrc(a, b, sizeB), c, sizeC).
    piece.crc = codec::updateCrc(0, bytes, size);
    piece.size = static_cast<std::int64_t>(size);
}

std::uint32_t CEntryCompressor::combineCrc(std::uint32_t crcA, std::uint32_t crcB, std::int64_t lengthB)
{
    // z_off_t is 32 bits on some platforms (Windows): pieces are kept below 2 GiB everywhere.
    if (lengthB < 0 || lengthB > INT32_MAX)
        throwInvalid("CEntryCompressor::combineCrc", "the length is negative or 2 GiB or more");
    return static_cast<std::uint32_t>(crc32_combine(crcA, crcB, static_cast<z_off_t>(lengthB)));
}

} // namespace tessim
