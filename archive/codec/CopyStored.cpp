// Method 0, stored: the data is its own compressed form, in both directions.

#include "CodecTable_p.h"

#include <algorithm>
#include <cstring>

namespace tessim::detail::codec {

namespace {

class CStoredCopy final : public CCodec {
public:
    int start() noexcept override
    {
        next = nullptr;
        left = 0;
        ended = false;
        return 0;
    }

    void input(const unsigned char* data, std::size_t size) noexcept override
    {
        next = data;
        left = size;
    }

    void endInput() noexcept override { ended = true; }

    // Output is limited by the smaller of room and input: 10 bytes into a room of 4 come out as 4,
    // 4 and 2, with Progress after the first two calls.
    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        produced = std::min(room, left);
        // Before the first input `next` is null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (produced != 0) std::memcpy(out, next, produced);
        next += produced;
        left -= produced;
        if (left != 0) return Status::Progress;
        // Stored data carries no end mark of its own, so only endInput() can turn an empty input
        // into End.
        return ended ? Status::End : Status::NeedInput;
    }

    // 0 after the End, which process() reports only once each byte given has been copied out.
    std::size_t unusedInput() const noexcept override { return left; }

    int failure() const noexcept override { return 0; }

private:
    const unsigned char* next = nullptr;
    std::size_t left = 0;
    bool ended = false;
};

} // namespace

CCodecRow storedCopyRow()
{
    CCodecRow row;
    row.method = 0;
    row.name = "stored";
    row.sameAsMinizip = true; // minizip stores the bytes as they are, too
    row.makeDecoder = [] { return std::unique_ptr<CCodec>(new CStoredCopy); };
    row.makeEncoder = [](const CEncoderSettings&) { return std::unique_ptr<CCodec>(new CStoredCopy); };
    return row;
}

} // namespace tessim::detail::codec
