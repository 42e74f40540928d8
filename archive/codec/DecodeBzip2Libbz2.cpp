// Method 12, bzip2, read through libbz2.

#include "CodecTable_p.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>

namespace tessim::detail::codec {

namespace {

class CDecodeBzip2Libbz2 final : public CCodec {
public:
    ~CDecodeBzip2Libbz2() override { end(); }

    int start() noexcept override
    {
        // libbz2 cannot reset a stream: each entry gets a new one. Its large arrays are sized by
        // the stream's own block size (at most 900 kB blocks, about 3.6 MB) when the header is read.
        end();
        stream = bz_stream{};
        const int result = BZ2_bzDecompressInit(&stream, 0, 0);
        if (result != BZ_OK) {
            stream = bz_stream{};
            return result == BZ_MEM_ERROR ? failureNoMemory : failureBrokenData;
        }
        initialised = true;
        beyond = 0;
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

    void endInput() noexcept override {}

    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        const auto given = static_cast<unsigned>(std::min<std::size_t>(room, UINT_MAX));
        stream.next_out = reinterpret_cast<char*>(out);
        stream.avail_out = given;
        refill();
        const unsigned offered = stream.avail_in;
        const int status = BZ2_bzDecompress(&stream);
        produced = given - stream.avail_out;
        if (status == BZ_STREAM_END) return Status::End;
        if (status != BZ_OK) return fail(status == BZ_MEM_ERROR ? failureNoMemory : failureBrokenData);
        // Neither input taken nor output made although both were there: nothing more will come.
        if (produced == 0 && offered != 0 && stream.avail_in == offered && given != 0)
            return fail(failureBrokenData);
        if (stream.avail_out == 0) return Status::Progress;
        return refill() ? Status::Progress : Status::NeedInput;
    }

    std::size_t unusedInput() const noexcept override { return stream.avail_in + beyond; }

    int failure() const noexcept override { return lastFailure; }

private:
    /// Moves the next piece of input into the stream once it has taken the last; libbz2's counts
    /// are 32 bits wide. True while input is left.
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
        if (initialised) (void)BZ2_bzDecompressEnd(&stream);
        initialised = false;
    }

    Status fail(int result) noexcept
    {
        lastFailure = result;
        return Status::Error;
    }

    bz_stream stream{};
    bool initialised = false;
    std::size_t beyond = 0;
    int lastFailure = 0;
};

} // namespace

CCodecRow decodeBzip2Libbz2Row()
{
    CCodecRow row;
    row.method = 12;
    row.name = "bzip2";
    row.makeDecoder = [] { return std::unique_ptr<CCodec>(new CDecodeBzip2Libbz2); };
    return row;
}

} // namespace tessim::detail::codec
