// Method 93, zstd, read through libzstd's streaming decoder.

#include "CodecTable_p.h"

#include <zstd.h>
#include <zstd_errors.h>

namespace tessim::detail::codec {

namespace {

/// The largest window that a frame may ask for: 2^28 bytes, the layer's bound.
constexpr int windowLogLimit = 28;
static_assert((std::uint64_t{1} << windowLogLimit) == decoderMemoryLimit);

class CDecodeZstdLibzstd final : public CCodec {
public:
    ~CDecodeZstdLibzstd() override { ZSTD_freeDCtx(context); }

    int start() noexcept override
    {
        next = nullptr;
        left = 0;
        inputEnded = false;
        atFrameEnd = false;
        lastFailure = 0;
        // The context is made once and reset for every further entry, keeping its buffers.
        if (context == nullptr) {
            context = ZSTD_createDCtx();
            if (context == nullptr) return failureNoMemory;
            // A frame that asks for a larger window is refused rather than allocated.
            if (ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, windowLogLimit))) {
                ZSTD_freeDCtx(context);
                context = nullptr;
                return failureBrokenData;
            }
        }
        return ZSTD_isError(ZSTD_DCtx_reset(context, ZSTD_reset_session_only)) ? failureBrokenData : 0;
    }

    void input(const unsigned char* data, std::size_t size) noexcept override
    {
        next = data;
        left = size;
    }

    void endInput() noexcept override { inputEnded = true; }

    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        produced = 0;
        // A zstd stream may be several frames one after another; it ends where the data does,
        // and only between two frames.
        // Between frames libzstd is not asked without input: it would start on the next frame.
        if (left == 0 && atFrameEnd) return inputEnded ? Status::End : Status::NeedInput;
        ZSTD_inBuffer in{next, left, 0};
        ZSTD_outBuffer outBuffer{out, room, 0};
        const std::size_t result = ZSTD_decompressStream(context, &outBuffer, &in);
        next += in.pos;
        left -= in.pos;
        produced = outBuffer.pos;
        if (ZSTD_isError(result)) {
            const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
            lastFailure = code == ZSTD_error_memory_allocation || code == ZSTD_error_frameParameter_windowTooLarge
                ? failureNoMemory
                : failureBrokenData;
            return Status::Error;
        }
        // 0: a frame is complete and all of its data handed out.
        atFrameEnd = result == 0;
        if (outBuffer.pos == outBuffer.size) return Status::Progress;
        if (left != 0) return Status::Progress;
        return atFrameEnd && inputEnded ? Status::End : Status::NeedInput;
    }

    std::size_t unusedInput() const noexcept override { return left; }

    int failure() const noexcept override { return lastFailure; }

private:
    ZSTD_DCtx* context = nullptr;
    const unsigned char* next = nullptr;
    std::size_t left = 0;
    bool inputEnded = false;
    bool atFrameEnd = false;
    int lastFailure = 0;
};

} // namespace

CCodecRow decodeZstdLibzstdRow()
{
    CCodecRow row;
    row.method = 93;
    row.name = "zstd";
    row.makeDecoder = [] { return std::unique_ptr<CCodec>(new CDecodeZstdLibzstd); };
    return row;
}

} // namespace tessim::detail::codec
