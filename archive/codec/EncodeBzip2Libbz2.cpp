// Method 12, bzip2, written through libbz2.

#include "CodecTable_p.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>

namespace tessim::detail::codec {

namespace {

class CEncodeBzip2Libbz2 final : public CCodec {
public:
    /// The level is bzip2's block size in units of 100 kB: 1 to 9, 9 (bzip2's own default) for
    /// the default and for 0, which has no block size.
    explicit CEncodeBzip2Libbz2(const CEncoderSettings& settings) noexcept
        : blockSize(settings.level >= 1 && settings.level <= 9 ? settings.level : 9)
    {
    }

    ~CEncodeBzip2Libbz2() override { end(); }

    int start() noexcept override
    {
        // libbz2 cannot reset a stream: each entry gets a new one.
        end();
        stream = bz_stream{};
        const int result = BZ2_bzCompressInit(&stream, blockSize, 0, 0);
        if (result != BZ_OK) {
            stream = bz_stream{};
            return result == BZ_MEM_ERROR ? failureNoMemory : failureBrokenData;
        }
        initialised = true;
        beyond = 0;
        finishing = false;
        lastFailure = 0;
        return 0;
    }

    void input(const unsigned char* data, std::size_t size) noexcept override
    {
        stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
        stream.avail_in = 0;
        beyond = size;
        refill();
    }

    void endInput() noexcept override { finishing = true; }

    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        const auto given = static_cast<unsigned>(std::min<std::size_t>(room, UINT_MAX));
        stream.next_out = reinterpret_cast<char*>(out);
        stream.avail_out = given;
        // libbz2 wants the input to stay as it is once finishing began; the stage ends the input
        // only after everything given was taken, so no piece is left to add then.
        if (!finishing) refill();
        const int status = BZ2_bzCompress(&stream, finishing ? BZ_FINISH : BZ_RUN);
        produced = given - stream.avail_out;
        if (status == BZ_STREAM_END) return Status::End;
        if (status != BZ_RUN_OK && status != BZ_FINISH_OK) {
            lastFailure = status == BZ_MEM_ERROR ? failureNoMemory : failureBrokenData;
            return Status::Error;
        }
        if (stream.avail_out == 0 || finishing) return Status::Progress;
        return refill() ? Status::Progress : Status::NeedInput;
    }

    std::size_t unusedInput() const noexcept override { return stream.avail_in + beyond; }

    int failure() const noexcept override { return lastFailure; }

private:
    /// libbz2's counts are 32 bits wide: the next piece once the stream took the last.
    bool refill() noexcept
    {
        if (stream.avail_in == 0 && beyond != 0) {
            const std::size_t piece = std::min<std::size_t>(beyond, UINT_MAX);
            stream.avail_in = static_cast<unsigned>(piece);
            beyond -= piece;
        }
        return stream.avail_in != 0;
    }

    void end() noexcept
    {
        if (initialised) (void)BZ2_bzCompressEnd(&stream);
        initialised = false;
    }

    int blockSize;
    bz_stream stream{};
    bool initialised = false;
    bool finishing = false;
    std::size_t beyond = 0;
    int lastFailure = 0;
};

} // namespace

CCodecRow encodeBzip2Libbz2Row()
{
    CCodecRow row;
    row.method = 12;
    row.name = "bzip2";
    row.makeEncoder = [](const CEncoderSettings& settings) {
        return std::unique_ptr<CCodec>(new CEncodeBzip2Libbz2(settings));
    };
    return row;
}

} // namespace tessim::detail::codec
