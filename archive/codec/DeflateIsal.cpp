// Method 8, deflate, written through ISA-L's deflate at levels 1 and 2, where it is several
// times faster than zlib and its output no larger (bench/RESULTS.md) for all but short entries,
// which zlib deflates; the other levels are left to the next row, zlib's.

#include "CodecTable_p.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tessim::detail::codec {

// zlib's deflate, for the entries too short for ISA-L (DeflateZlib.cpp).
CCodecRow deflateZlibRow();

namespace {

/// ISA-L's working memory for one of its levels; 0 for a level that is not served here. Level 3
/// is left to zlib, whose level 3 makes smaller archives of every corpus of bench/.
std::size_t levelBufferSize(int level) noexcept
{
    switch (level) {
    case 1: return ISAL_DEF_LVL1_DEFAULT;
    case 2: return ISAL_DEF_LVL2_DEFAULT;
    default: return 0;
    }
}

/// Entries shorter than this are deflated by zlib: below it ISA-L's output is larger than
/// zlib's at the same level (bench/RESULTS.md, sizes by entry size: ISA-L's block headers and
/// its plain matching cost more than they save on a few KiB).
std::size_t smallestForIsal(int level) noexcept
{
    return level == 1 ? 2 * 1024 : 32 * 1024;
}

bool servesSettings(const CEncoderSettings& settings) noexcept
{
    // Raw deflate with the full window and zlib's default strategy: what zlib would make with
    // these settings is a deflate stream of the same kind. zlib's level 0 writes stored blocks,
    // which ISA-L's level 0 does not.
    return settings.windowBits == -MAX_WBITS && settings.strategy == Z_DEFAULT_STRATEGY
        && levelBufferSize(settings.level) != 0;
}

/// Holds the first bytes of an entry until it is clear whether the entry is long enough for
/// ISA-L; a shorter one goes to zlib whole. What is held is bounded by smallestForIsal.
class CDeflateIsal final : public CCodec {
public:
    explicit CDeflateIsal(const CEncoderSettings& settings) noexcept
        : settings(settings), threshold(smallestForIsal(settings.level))
    {
    }

    int start() noexcept override
    {
        try {
            if (!stream) stream = std::make_unique<isal_zstream>();
            levelBuffer.resize(levelBufferSize(settings.level));
            held.reserve(threshold);
            if (!small) small = deflateZlibRow().makeEncoder(settings);
        } catch (const std::bad_alloc&) {
            return Z_MEM_ERROR;
        }
        if (levelBuffer.empty() || !small) return Z_STREAM_ERROR;
        mode = Mode::Holding;
        held.clear();
        heldGiven = false;
        next = nullptr;
        beyond = 0;
        finishing = false;
        lastFailure = Z_OK;
        return Z_OK;
    }

    void input(const unsigned char* data, std::size_t size) noexcept override
    {
        if (mode == Mode::Zlib) {
            small->input(data, size);
            return;
        }
        next = data;
        beyond = size;
        if (mode == Mode::Isal) {
            stream->avail_in = 0;
            refill();
        }
    }

    void endInput() noexcept override
    {
        finishing = true;
        if (mode == Mode::Zlib) small->endInput();
    }

    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        produced = 0;
        if (mode == Mode::Holding) {
            const std::size_t take = std::min(beyond, threshold - held.size());
            held.insert(held.end(), next, next + take);
            next += take;
            beyond -= take;
            if (held.size() == threshold) {
                if (!beginIsal()) return fail(Z_STREAM_ERROR);
            } else if (finishing) {
                const int started = small->start();
                if (started != Z_OK) return fail(started);
                mode = Mode::Zlib;
                small->input(held.data(), held.size());
                small->endInput();
            } else {
                return Status::NeedInput;
            }
        }
        if (mode == Mode::Zlib) {
            const Status status = small->process(out, room, produced);
            if (status == Status::Error) lastFailure = small->failure();
            return status;
        }
        const auto given = static_cast<std::uint32_t>(std::min<std::size_t>(room, UINT32_MAX));
        stream->next_out = out;
        stream->avail_out = given;
        refill();
        // The stream is ended only with its last piece of input in hand.
        stream->end_of_stream = finishing && inputLeft() == 0 ? 1 : 0;
        const int result = isal_deflate(stream.get());
        produced = given - stream->avail_out;
        if (result != COMP_OK) return fail(Z_STREAM_ERROR);
        if (stream->internal_state.state == ZSTATE_END) return Status::End;
        if (stream->avail_out == 0 || finishing) return Status::Progress;
        return refill() ? Status::Progress : Status::NeedInput;
    }

    std::size_t unusedInput() const noexcept override
    {
        switch (mode) {
        case Mode::Holding: return beyond;
        case Mode::Zlib: return small->unusedInput();
        case Mode::Isal: return stream->avail_in + inputLeft();
        }
        return 0;
    }

    int failure() const noexcept override { return lastFailure; }

private:
    enum class Mode { Holding, Isal, Zlib };

    bool beginIsal() noexcept
    {
        isal_deflate_init(stream.get());
        stream->level = static_cast<std::uint32_t>(settings.level);
        stream->level_buf = levelBuffer.data();
        stream->level_buf_size = static_cast<std::uint32_t>(levelBuffer.size());
        stream->gzip_flag = IGZIP_DEFLATE; // raw deflate data, as the ZIP format stores it
        stream->hist_bits = 0;             // the full 32 KiB window
        stream->flush = NO_FLUSH;
        stream->next_in = nullptr;
        stream->avail_in = 0;
        mode = Mode::Isal;
        return true;
    }

    /// Input not yet in the stream: what was held, then the caller's.
    std::size_t inputLeft() const noexcept { return (heldGiven ? 0 : held.size()) + beyond; }

    /// Moves the next piece into the stream once it has taken the last: the held bytes first,
    /// then the caller's in pieces that ISA-L's 32-bit count holds; true while input is left.
    bool refill() noexcept
    {
        if (stream->avail_in == 0) {
            if (!heldGiven) {
                heldGiven = true;
                stream->next_in = held.data();
                stream->avail_in = static_cast<std::uint32_t>(held.size());
            } else if (beyond != 0) {
                const std::size_t piece = std::min<std::size_t>(beyond, UINT32_MAX);
                stream->next_in = const_cast<std::uint8_t*>(next);
                stream->avail_in = static_cast<std::uint32_t>(piece);
                next += piece;
                beyond -= piece;
            }
        }
        return stream->avail_in != 0;
    }

    Status fail(int result) noexcept
    {
        lastFailure = result;
        return Status::Error;
    }

    CEncoderSettings settings;
    std::size_t threshold;
    Mode mode = Mode::Holding;
    /// The stream holds ISA-L's window and hash (about 80 KiB) and the level's buffer its tokens
    /// (about 300 KiB): both are on the heap and made once, for every entry that follows, as
    /// are zlib's encoder and the bytes held.
    std::unique_ptr<isal_zstream> stream;
    std::vector<std::uint8_t> levelBuffer;
    std::unique_ptr<CCodec> small;
    std::vector<unsigned char> held;
    bool heldGiven = false;
    /// The caller's input not yet taken.
    const unsigned char* next = nullptr;
    std::size_t beyond = 0;
    bool finishing = false;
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
