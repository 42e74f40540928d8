// Method 14, LZMA, read through liblzma's raw LZMA1 decoder. The format puts a header before the
// raw stream: two bytes of the writer's LZMA version, a two-byte size of the properties that
// follow (5 for LZMA1), and the properties themselves (lc/lp/pb and the dictionary size).

#include "CodecTable_p.h"
#include "Liblzma_p.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tessim::detail::codec {

namespace {

/// General-purpose bit 1 for method 14: the stream ends in an end-of-stream marker.
constexpr std::uint32_t flagEndMarker = 0x0002;

constexpr std::size_t versionSize = 2;
constexpr std::size_t propertiesSizeSize = 2;
constexpr std::size_t propertiesSize = 5;
constexpr std::size_t headerSize = versionSize + propertiesSizeSize + propertiesSize;

class CDecodeLzmaLiblzma final : public CCodec {
public:
    ~CDecodeLzmaLiblzma() override { lzma_end(&stream); }

    void describe(const CDecodeFacts& entry) noexcept override { facts = entry; }

    int start() noexcept override
    {
        headerHave = 0;
        decoding = false;
        next = nullptr;
        left = 0;
        lastFailure = 0;
        stream.next_in = nullptr;
        stream.avail_in = 0;
        return 0;
    }

    void input(const unsigned char* data, std::size_t size) noexcept override
    {
        if (decoding) {
            stream.next_in = data;
            stream.avail_in = size;
        } else {
            next = data;
            left = size;
        }
    }

    void endInput() noexcept override {}

    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        produced = 0;
        if (!decoding) {
            const std::size_t take = std::min(left, headerSize - headerHave);
            std::memcpy(header + headerHave, next, take);
            headerHave += take;
            next += take;
            left -= take;
            if (headerHave < headerSize) return Status::NeedInput;
            const lzma_ret begun = beginStream();
            if (begun != LZMA_OK) return fail(liblzmaFailure(begun));
            decoding = true;
            stream.next_in = next;
            stream.avail_in = left;
            left = 0;
        }
        return liblzmaStep(stream, LZMA_RUN, out, room, produced, lastFailure);
    }

    std::size_t unusedInput() const noexcept override { return decoding ? stream.avail_in : left; }

    int failure() const noexcept override { return lastFailure; }

private:
    lzma_ret beginStream() noexcept
    {
        const unsigned declared = header[versionSize] | (header[versionSize + 1] << 8);
        if (declared != propertiesSize) return LZMA_OPTIONS_ERROR;
        lzma_filter read{LZMA_FILTER_LZMA1, nullptr};
        const lzma_ret parsed = lzma_properties_decode(&read, nullptr, header + versionSize + propertiesSizeSize,
                                                       propertiesSize);
        if (parsed != LZMA_OK) return parsed;
        options = *static_cast<const lzma_options_lzma*>(read.options);
        std::free(read.options);

        if ((facts.flags & flagEndMarker) != 0) {
            // The writer says that the stream ends in a marker: liblzma then requires one, and the
            // size check behind this stage compares the sizes.
            options.ext_flags = 0;
            options.ext_size_low = UINT32_MAX;
            options.ext_size_high = UINT32_MAX;
        } else {
            // Without the marker only the stated size says where the stream ends, and a marker
            // there contradicts the flag: it is refused as broken data.
            options.ext_flags = 0;
            options.ext_size_low = static_cast<std::uint32_t>(facts.uncompressedSize);
            options.ext_size_high = static_cast<std::uint32_t>(facts.uncompressedSize >> 32);
        }
        // liblzma allocates the dictionary whole at the start, at the size that the header asks
        // for, up to 4 GiB. No match reaches further back than the data decoded so far, so the
        // dictionary is cut to the stated size and to the layer's bound; a stream that does reach
        // further back fails as broken data instead of taking the memory.
        const std::uint64_t dictionary =
            std::min({std::uint64_t{options.dict_size}, decoderMemoryLimit, facts.uncompressedSize});
        options.dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(dictionary, LZMA_DICT_SIZE_MIN));

        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        return lzma_raw_decoder(&stream, filters);
    }

    Status fail(int result) noexcept
    {
        lastFailure = result;
        return Status::Error;
    }

    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options{};
    CDecodeFacts facts;
    unsigned char header[headerSize] = {};
    std::size_t headerHave = 0;
    bool decoding = false;
    /// Input while the header is being gathered.
    const unsigned char* next = nullptr;
    std::size_t left = 0;
    int lastFailure = 0;
};

} // namespace

CCodecRow decodeLzmaLiblzmaRow()
{
    CCodecRow row;
    row.method = 14;
    row.name = "LZMA";
    row.makeDecoder = [] { return std::unique_ptr<CCodec>(new CDecodeLzmaLiblzma); };
    return row;
}

} // namespace tessim::detail::codec
