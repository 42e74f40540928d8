// Method 95, xz, read through liblzma's .xz stream decoder, which checks the stream's own
// integrity check (CRC-32, CRC-64 or SHA-256) as well.

#include "CodecTable_p.h"

#include <lzma.h>

namespace tessim::detail::codec {

namespace {

class CDecodeXzLiblzma final : public CCodec {
public:
    ~CDecodeXzLiblzma() override { lzma_end(&stream); }

    int start() noexcept override
    {
        lastFailure = 0;
        // liblzma keeps what it allocated on the same stream and reuses it for the next entry.
        // One stream per entry, as the format has it: bytes after its end are not read as
        // another stream but left over, which the stage reports.
        const lzma_ret result = lzma_stream_decoder(&stream, decoderMemoryLimit, 0);
        stream.next_in = nullptr;
        stream.avail_in = 0;
        if (result == LZMA_OK) return 0;
        return result == LZMA_MEM_ERROR ? failureNoMemory : failureBrokenData;
    }

    void input(const unsigned char* data, std::size_t size) noexcept override
    {
        stream.next_in = data;
        stream.avail_in = size;
    }

    void endInput() noexcept override {}

    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        stream.next_out = out;
        stream.avail_out = room;
        const lzma_ret result = lzma_code(&stream, LZMA_RUN);
        produced = room - stream.avail_out;
        if (result == LZMA_STREAM_END) return Status::End;
        // No progress without input is liblzma's way of asking for more.
        if (result == LZMA_BUF_ERROR && stream.avail_in == 0) return Status::NeedInput;
        if (result != LZMA_OK) {
            // A stream whose dictionary needs more than the bound is refused, not allocated.
            lastFailure = result == LZMA_MEM_ERROR || result == LZMA_MEMLIMIT_ERROR ? failureNoMemory
                                                                                   : failureBrokenData;
            return Status::Error;
        }
        if (stream.avail_out == 0) return Status::Progress;
        return stream.avail_in != 0 ? Status::Progress : Status::NeedInput;
    }

    std::size_t unusedInput() const noexcept override { return stream.avail_in; }

    int failure() const noexcept override { return lastFailure; }

private:
    lzma_stream stream = LZMA_STREAM_INIT;
    int lastFailure = 0;
};

} // namespace

CCodecRow decodeXzLiblzmaRow()
{
    CCodecRow row;
    row.method = 95;
    row.name = "xz";
    row.makeDecoder = [] { return std::unique_ptr<CCodec>(new CDecodeXzLiblzma); };
    return row;
}

} // namespace tessim::detail::codec
