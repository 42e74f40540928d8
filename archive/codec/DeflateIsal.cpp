// Method 8, deflate, written through ISA-L's deflate at the fast levels, where it is several
// times faster than zlib and its output no larger (bench/RESULTS.md); the other levels are left
// to the next row, zlib's.

#include "CodecTable_p.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tessim::detail::codec {

namespace {

/// ISA-L's working memory for one of its levels; 0 for a level that is not served here.
std::size_t levelBufferSize(int level) noexcept
{
    switch (level) {
    case 1: return ISAL_DEF_LVL1_DEFAULT;
    case 2: return ISAL_DEF_LVL2_DEFAULT;
    case 3: return ISAL_DEF_LVL3_DEFAULT;
    default: return 0;
    }
}

bool servesSettings(const CEncoderSettings& settings) noexcept
{
    // Raw deflate with the full window and zlib's default strategy: what zlib would make with
    // these settings is a deflate stream of the same kind. zlib's level 0 writes stored blocks,
    // which ISA-L's level 0 does not.
    return settings.windowBits == -MAX_WBITS && settings.strategy == Z_DEFAULT_STRATEGY
        && levelBufferSize(settings.level) != 0;
}

class CDeflateIsal final : public CCodec {
public:
    explicit CDeflateIsal(const CEncoderSettings& settings) noexcept : level(settings.level) {}

    int start() noexcept override
    {
        try {
            if (!stream) stream = std::make_unique<isal_zstream>();
            levelBuffer.resize(levelBufferSize(level));
        } catch (const std::bad_alloc&) {
            return Z_MEM_ERROR;
        }
        if (levelBuffer.empty()) return Z_STREAM_ERROR;
        isal_deflate_init(stream.get());
        stream->level = static_cast<std::uint32_t>(level);
        stream->level_buf = levelBuffer.data();
        stream->level_buf_size = static_cast<std::uint32_t>(levelBuffer.size());
        stream->gzip_flag = IGZIP_DEFLATE; // raw deflate data, as the ZIP format stores it
        stream->hist_bits = 0;             // the full 32 KiB window
        stream->flush = NO_FLUSH;
        stream->end_of_stream = 0;
        finishing = false;
        beyond = 0;
        lastFailure = Z_OK;
        return Z_OK;
    }

    void input(const unsigned char* data, std::size_t size) noexcept override
    {
        stream->next_in = const_cast<std::uint8_t*>(data);
        stream->avail_in = 0;
        beyond = size;
        refill();
    }

    void endInput() noexcept override { finishing = true; }

    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        const auto given = static_cast<std::uint32_t>(std::min<std::size_t>(room, UINT32_MAX));
        stream->next_out = out;
        stream->avail_out = given;
        refill();
        // The stream is ended only with its last piece of input in hand.
        stream->end_of_stream = finishing && beyond == 0 ? 1 : 0;
        const int result = isal_deflate(stream.get());
        produced = given - stream->avail_out;
        if (result != COMP_OK) {
            lastFailure = Z_STREAM_ERROR;
            return Status::Error;
        }
        if (stream->internal_state.state == ZSTATE_END) return Status::End;
        if (stream->avail_out == 0 || finishing) return Status::Progress;
        return refill() ? Status::Progress : Status::NeedInput;
    }

    std::size_t unusedInput() const noexcept override { return stream ? stream->avail_in + beyond : 0; }

    int failure() const noexcept override { return lastFailure; }

private:
    /// Moves the next piece that ISA-L's 32-bit count holds into the stream once it has taken
    /// the last; true while input is left.
    bool refill() noexcept
    {
        if (stream->avail_in == 0 && beyond != 0) {
            const std::size_t piece = std::min<std::size_t>(beyond, UINT32_MAX);
            stream->avail_in = static_cast<std::uint32_t>(piece);
            beyond -= piece;
        }
        return stream->avail_in != 0;
    }

    int level;
    /// The stream holds ISA-L's window and hash (about 80 KiB) and the level's buffer its tokens
    /// (about 300 KiB): both are on the heap and made once, for every entry that follows.
    std::unique_ptr<isal_zstream> stream;
    std::vector<std::uint8_t> levelBuffer;
    bool finishing = false;
    std::size_t beyond = 0;
    int lastFailure = Z_OK;
};

} // namespace

CCodecRow deflateIsalRow()
{
    CCodecRow row;
    row.method = Z_DEFLATED;
    row.name = "deflate";
    row.engine = "ISA-L";
    row.encodes = servesSettings;
    row.makeEncoder = [](const CEncoderSettings& settings) {
        return std::unique_ptr<CCodec>(new CDeflateIsal(settings));
    };
    return row;
}

} // namespace tessim::detail::codec
