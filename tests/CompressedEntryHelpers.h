#pragma once

// Writing entries whose data the test compresses itself with CEntryCompressor, whole or in
// pieces joined into one deflate stream, as a caller with threads of its own does.

#include <archive/EntryCompressor.h>
#include <archive/ZipWriter.h>

#include "ZipWriterTestHelpers.h"

#include <algorithm>

namespace tessim::test {

/// Compresses `data` with `compressor`: whole when it fits in one `pieceSize`, else in pieces
/// of `pieceSize` that each take the data before them as dictionary. Returns the compressed
/// pieces in order, with the entry's CRC (joined with combineCrc) in `crc`.
inline std::vector<CCompressedPiece> compressInPieces(CEntryCompressor& compressor, const Bytes& data,
                                                      std::size_t pieceSize, std::uint32_t& crc)
{
    std::vector<CCompressedPiece> pieces;
    crc = 0;
    if (data.size() <= pieceSize) {
        pieces.emplace_back();
        compressor.compress(data.data(), data.size(), pieces.back());
        crc = pieces.back().crc;
        return pieces;
    }
    for (std::size_t at = 0; at < data.size(); at += pieceSize) {
        const std::size_t size = std::min(pieceSize, data.size() - at);
        const std::size_t dictionary = std::min(at, CEntryCompressor::dictionarySize);
        pieces.emplace_back();
        compressor.compressPiece(data.data() + at - dictionary, dictionary, data.data() + at, size,
                                 at + size == data.size(), pieces.back());
        crc = CEntryCompressor::combineCrc(crc, pieces.back().crc, pieces.back().size);
    }
    return pieces;
}

/// Adds `entry` to `writer` as an entry of compressed data made by compressInPieces.
inline void writeCompressedEntry(CZipWriter& writer, const EntrySpec& entry, int level, std::size_t pieceSize,
                                 CompressionMethod method = CompressionMethod::Deflate)
{
    CEntryCompressor compressor(method, level);
    std::uint32_t crc = 0;
    const std::vector<CCompressedPiece> pieces = compressInPieces(compressor, entry.data, pieceSize, crc);
    CZipEntryOptions options;
    options.method = method;
    options.level = level;
    vesk::P<ICompressedEntryStream> stream =
        writer.beginAddCompressedFile(vesk::CURI(vesk::String(entry.name)), entry.time, options);
    for (const CCompressedPiece& piece : pieces)
        stream->write(piece.bytes.data(), static_cast<std::int32_t>(piece.bytes.size()), 0);
    stream->finish(crc, static_cast<std::int64_t>(entry.data.size()));
}

} // namespace tessim::test
