// Method 95, xz, written through liblzma's .xz stream encoder with a CRC-64 check, as xz itself
// writes by default.

#include "CodecTable_p.h"
#include "Liblzma_p.h"

#include <lzma.h>

namespace tessim::detail::codec {

namespace {

class CEncodeXzLiblzma final : public CCodec {
public:
    explicit CEncodeXzLiblzma(const CEncoderSettings& settings) noexcept : preset(lzmaPreset(settings.level)) {}

    ~CEncodeXzLiblzma() override { lzma_end(&stream); }

    int start() noexcept override
    {
        lastFailure = 0;
        finishing = false;
        // liblzma reuses what it allocated on the same stream for the next entry.
        const lzma_ret result = lzma_easy_encoder(&stream, preset, LZMA_CHECK_CRC64);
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

    void endInput() noexcept override { finishing = true; }

    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        return liblzmaStep(stream, finishing ? LZMA_FINISH : LZMA_RUN, out, room, produced, lastFailure);
    }

    std::size_t unusedInput() const noexcept override { return stream.avail_in; }

    int failure() const noexcept override { return lastFailure; }

private:
    unsigned preset;
    lzma_stream stream = LZMA_STREAM_INIT;
    bool finishing = false;
    int lastFailure = 0;
};

} // namespace

CCodecRow encodeXzLiblzmaRow()
{
    CCodecRow row;
    row.method = 95;
    row.name = "xz";
    row.makeEncoder = [](const CEncoderSettings& settings) {
        return std::unique_ptr<CCodec>(new CEncodeXzLiblzma(settings));
    };
    return row;
}

} // namespace tessim::detail::codec
