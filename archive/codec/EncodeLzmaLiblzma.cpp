// Method 14, LZMA, written through liblzma's raw LZMA1 encoder, after the header that the format
// puts before the stream: the LZMA version, the size of the properties and the properties. The
// stream ends in the end marker, which the entry's flag bit 1 announces, as 7-Zip and Python's
// zipfile write it, so that a reader need not trust the stated size to find the end.

#include "CodecTable_p.h"
#include "Liblzma_p.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

namespace tessim::detail::codec {

namespace {

constexpr std::uint32_t flagEndMarker = 0x0002;
constexpr std::size_t propertiesSize = 5;
constexpr std::size_t headerSize = 4 + propertiesSize;

class CEncodeLzmaLiblzma final : public CCodec {
public:
    explicit CEncodeLzmaLiblzma(const CEncoderSettings& settings) noexcept : preset(lzmaPreset(settings.level)) {}

    ~CEncodeLzmaLiblzma() override { lzma_end(&stream); }

    int start() noexcept override
    {
        lastFailure = 0;
        finishing = false;
        if (lzma_lzma_preset(&options, preset)) return failureBrokenData;
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        header[0] = LZMA_VERSION_MAJOR;
        header[1] = LZMA_VERSION_MINOR;
        header[2] = static_cast<unsigned char>(propertiesSize);
        header[3] = 0;
        if (lzma_properties_encode(&filters[0], header + 4) != LZMA_OK) return failureBrokenData;
        headerLeft = headerSize;
        // liblzma reuses what it allocated on the same stream for the next entry.
        const lzma_ret result = lzma_raw_encoder(&stream, filters);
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
        produced = 0;
        if (headerLeft != 0) {
            const std::size_t take = std::min(room, headerLeft);
            std::memcpy(out, header + (headerSize - headerLeft), take);
            headerLeft -= take;
            produced = take;
            return Status::Progress;
        }
        return liblzmaStep(stream, finishing ? LZMA_FINISH : LZMA_RUN, out, room, produced, lastFailure);
    }

    std::size_t unusedInput() const noexcept override { return stream.avail_in; }

    int failure() const noexcept override { return lastFailure; }

private:
    unsigned preset;
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options{};
    unsigned char header[headerSize] = {};
    std::size_t headerLeft = 0;
    bool finishing = false;
    int lastFailure = 0;
};

} // namespace

CCodecRow encodeLzmaLiblzmaRow()
{
    CCodecRow row;
    row.method = 14;
    row.name = "LZMA";
    row.makeEncoder = [](const CEncoderSettings& settings) {
        return std::unique_ptr<CCodec>(new CEncodeLzmaLiblzma(settings));
    };
    row.encodedFlags = flagEndMarker;
    return row;
}

} // namespace tessim::detail::codec
