#pragma once

// Deflating one stream in pieces that are compressed independently (on as many threads as the
// caller runs) and joined in order, as pigz does: each piece takes the 32 KiB of data before it
// as its preset dictionary, so that matches reach back across the seam and the ratio stays that
// of one stream; each piece but the last ends on a byte boundary (a sync flush's empty stored
// block) without the final bit, so that the pieces' bytes put one after another are one deflate
// stream. Only the last piece ends the stream.

#include "Codec_p.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace tessim::detail::codec {

/// The most dictionary that deflate can use: its window.
inline constexpr std::size_t deflateWindowSize = 32 * 1024;

/// Deflates the pieces of a stream; one object per thread, reused from piece to piece so that
/// its state is allocated once.
class CPieceDeflater {
public:
    virtual ~CPieceDeflater() = default;
    /// Replaces `out` with the deflated `data`: with the (up to 32 KiB of) data that comes right
    /// before it in the stream as `dictionary` (none for the first piece), ended with a sync
    /// flush unless `last`, which ends the stream. 0, or zlib's number for a failure
    /// (failureNoMemory when `out` cannot grow).
    [[nodiscard]] virtual int deflatePiece(const unsigned char* dictionary, std::size_t dictionarySize,
                                           const unsigned char* data, std::size_t size, bool last,
                                           std::vector<unsigned char>& out) noexcept = 0;
};

/// A deflater of pieces for these settings (raw deflate, zlib's parameters); null when the
/// settings are not deflate's. One engine's file defines it (DeflatePiecesZlib.cpp).
std::unique_ptr<CPieceDeflater> makePieceDeflater(const CEncoderSettings& settings);

} // namespace tessim::detail::codec
