// Pieces of one deflate stream through zlib: deflateSetDictionary for the data before the
// piece, Z_SYNC_FLUSH to end it on a byte boundary, Z_FINISH for the last.

#include "DeflatePieces_p.h"
#include "ZlibStream_p.h"

#include <new>

namespace tessim::detail::codec {

namespace {

class CPieceDeflaterZlib final : public CPieceDeflater {
public:
    explicit CPieceDeflaterZlib(const CEncoderSettings& settings) noexcept : settings(settings) {}

    ~CPieceDeflaterZlib() override
    {
        if (initialised) (void)deflateEnd(&stream);
    }

    int deflatePiece(const unsigned char* dictionary, std::size_t dictionarySize, const unsigned char* data,
                     std::size_t size, bool last, std::vector<unsigned char>& out) noexcept override
    {
        const int begun = begin();
        if (begun != Z_OK) return begun;
        if (dictionarySize > deflateWindowSize) {
            dictionary += dictionarySize - deflateWindowSize;
            dictionarySize = deflateWindowSize;
        }
        if (dictionarySize != 0) {
            const int set = deflateSetDictionary(&stream, dictionary, static_cast<uInt>(dictionarySize));
            if (set != Z_OK) return set;
        }
        try {
            // deflateBound leaves room for the stream's end, not for the sync flush's 5 bytes.
            out.resize(deflateBound(&stream, static_cast<uLong>(size)) + 16);
        } catch (const std::bad_alloc&) {
            return failureNoMemory;
        }
        CZlibInput input;
        input.set(stream, data, size);
        std::size_t produced = 0;
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            if (produced == out.size()) {
                try {
                    out.resize(out.size() + out.size() / 2 + 1024);
                } catch (const std::bad_alloc&) {
                    return failureNoMemory;
                }
            }
            const uInt room = zlibRoom(out.size() - produced);
            stream.next_out = out.data() + produced;
            stream.avail_out = room;
            // Until the last of the input is in the stream, no flush: a sync flush in between
            // would end a block early and cost ratio.
            const bool allIn = input.left() == 0;
            const int status = deflate(&stream, allIn ? flush : Z_NO_FLUSH);
            produced += room - stream.avail_out;
            if (status == Z_STREAM_END) break;
            if (status != Z_OK && status != Z_BUF_ERROR) return status;
            input.refill(stream);
            // A flush is complete when deflate leaves room unused with all input taken.
            if (allIn && !last && stream.avail_in == 0 && stream.avail_out != 0) break;
        }
        out.resize(produced);
        return Z_OK;
    }

private:
    int begin() noexcept
    {
        if (initialised) return deflateReset(&stream);
        stream = z_stream{};
        const int result = deflateInit2(&stream, settings.level, Z_DEFLATED, settings.windowBits, settings.memLevel,
                                        settings.strategy);
        if (result != Z_OK) {
            stream = z_stream{};
            return result;
        }
        initialised = true;
        return Z_OK;
    }

    CEncoderSettings settings;
    z_stream stream{};
    bool initialised = false;
};

} // namespace

std::unique_ptr<CPieceDeflater> makePieceDeflater(const CEncoderSettings& settings)
{
    // Raw deflate only: a zlib or gzip wrapper around each piece would not join.
    if (settings.windowBits >= 0) return nullptr;
    return std::unique_ptr<CPieceDeflater>(new CPieceDeflaterZlib(settings));
}

} // namespace tessim::detail::codec
