// Method 95, xz, read through liblzma's .xz stream decoder, which checks the stream's own
// integrity check (CRC-32, CRC-64 or SHA-256) as well.

#include "CodecTable_p.h"
#include "Liblzma_p.h"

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
        return liblzmaStep(stream, LZMA_RUN, out, room, produced, lastFailure);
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
