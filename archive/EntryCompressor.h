#pragma once

#include <archive/Export.h>
#include <archive/ZipEntryInfo.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessim {

/// Data that a CEntryCompressor has compressed: the compressed bytes, and the CRC-32 and length
/// of the data that they hold, which the writer needs to finish the entry.
struct CCompressedPiece {
    /// The compressed bytes, to be written to the entry's stream as they are.
    std::vector<unsigned char> bytes;
    /// The CRC-32 of the data that they hold.
    std::uint32_t crc = 0;
    /// The length of the data that they hold.
    std::int64_t size = 0;
};

/// Compresses entries' data apart from the writer, so that a caller may compress on as many
/// threads as it likes and hand the results, in order, to the one CZipWriter that writes the
/// archive (CZipWriter::beginAddCompressedFile). The library starts no thread for it: each
/// thread that compresses has a compressor of its own, and the caller decides how many there
/// are and how much waits in memory.
///
/// Two shapes of work:
/// - compress() makes a whole entry at once, with the engine and settings of the writer's own
///   compression at that method and level (ISA-L's levels 1 and 2 where the build has ISA-L,
///   zlib otherwise): many small files on several threads;
/// - compressPiece() makes one piece of a deflate stream, the way pigz splits one large input:
///   each piece is deflated with the (up to) 32 KiB of data before it as its dictionary and,
///   but for the last, ends on a byte boundary, so that the pieces written one after another
///   are one deflate stream whose ratio stays within a fraction of a per cent of zlib's for the
///   whole input at the same level. The entry's CRC is the pieces' CRCs joined with
///   combineCrc.
///
/// Not thread-safe itself: one compressor is used by one thread at a time. Errors are framework
/// errors: CInvalidArgError for a method or level that cannot be written, CError (with
/// "result") when the compression library fails or memory runs out.
class TESSIM_API CEntryCompressor {
public:
    /// The data before a piece that compressPiece uses: deflate's window.
    static constexpr std::size_t dictionarySize = 32 * 1024;

    /// A compressor for `method` at `level` (-1 for the method's default, 0 to 9, on the
    /// method's own scale as CZipEntryOptions::level has it). Throws CInvalidArgError for a
    /// level outside -1 to 9 and for a method that this build does not write
    /// (CZipWriter::canWriteMethod).
    explicit CEntryCompressor(CompressionMethod method = CompressionMethod::Deflate, int level = -1);
    /// Takes over `other`'s method, level and compression state; `other` may only be assigned
    /// to or destroyed afterwards.
    CEntryCompressor(CEntryCompressor&& other) noexcept;
    /// As the move constructor, releasing this compressor's own state first.
    CEntryCompressor& operator=(CEntryCompressor&& other) noexcept;
    CEntryCompressor(const CEntryCompressor&) = delete;
    CEntryCompressor& operator=(const CEntryCompressor&) = delete;
    virtual ~CEntryCompressor();

    /// The method that the compressor writes.
    CompressionMethod method() const noexcept;
    /// Its level, as it was given (-1 for the method's default).
    int level() const noexcept;

    /// Whether the method's data can be compressed in pieces (compressPiece): deflate's.
    static bool compressesInPieces(CompressionMethod method) noexcept;

    /// Replaces `piece` with the whole of an entry's data (`size` bytes at `data`) compressed,
    /// its CRC and its size. Throws CError when compressing fails.
    void compress(const void* data, std::size_t size, CCompressedPiece& piece);

    /// Replaces `piece` with one piece of the entry's deflate stream: the `size` bytes at `data`,
    /// deflated with the data right before them in the entry (`dictionary`, the last
    /// dictionarySize bytes of it are used; none for the first piece), ending the stream when
    /// `last`. Pieces shorter than 2 GiB. Throws CInvalidArgError when the method is not
    /// deflate or the piece is too long, CError when compressing fails.
    void compressPiece(const void* dictionary, std::size_t dictionaryLength, const void* data, std::size_t size,
                       bool last, CCompressedPiece& piece);

    /// The CRC-32 of data A followed by data B, from A's CRC, B's CRC and B's length (zlib's
    /// crc32_combine), so that the pieces' CRCs give the entry's. Throws CInvalidArgError for a
    /// negative length or one of 2 GiB or more.
    static std::uint32_t combineCrc(std::uint32_t crcA, std::uint32_t crcB, std::int64_t lengthB);

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace tessim
