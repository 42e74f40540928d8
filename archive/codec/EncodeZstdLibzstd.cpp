// Method 93, zstd, written through libzstd's streaming encoder as one frame.

#include "CodecTable_p.h"

#include <zstd.h>

#include <algorithm>

namespace tessim::detail::codec {

namespace {

class CEncodeZstdLibzstd final : public CCodec {
public:
    /// zstd's level for a zlib level: zstd's default (3) for the default, 1 for 0 (zstd has no
    /// level without compression), and 1 to 9 as they are: zstd's levels up to 9 keep its
    /// window at a few MiB, where those above take far more memory and time.
    explicit CEncodeZstdLibzstd(const CEncoderSettings& settings) noexcept
        : level(settings.level < 0 ? ZSTD_CLEVEL_DEFAULT : settings.level == 0 ? 1 : std::min(settings.level, 9))
    {
    }

    ~CEncodeZstdLibzstd() override { ZSTD_freeCCtx(context); }

    int start() noexcept override
    {
        next = nullptr;
        left = 0;
        finishing = false;
        lastFailure = 0;
        // The context is made once and reset for every further entry, keeping its buffers.
        if (context == nullptr) {
            context = ZSTD_createCCtx();
            if (context == nullptr) return failureNoMemory;
        }
        if (ZSTD_isError(ZSTD_CCtx_reset(context, ZSTD_reset_session_only))
            || ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level)))
            return failureBrokenData;
        return 0;
    }

    void input(const unsigned char* data, std::size_t size) noexcept override
    {
        next = data;
        left = size;
    }

    void endInput() noexcept override { finishing = true; }

    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        ZSTD_inBuffer in{next, left, 0};
        ZSTD_outBuffer outBuffer{out, room, 0};
        const std::size_t result =
            ZSTD_compressStream2(context, &outBuffer, &in, finishing ? ZSTD_e_end : ZSTD_e_continue);
        next += in.pos;
        left -= in.pos;
        produced = outBuffer.pos;
        if (ZSTD_isError(result)) {
            lastFailure = failureBrokenData;
            return Status::Error;
        }
        // Finishing, 0 means that the frame is complete and all of it handed out.
        if (finishing) return result == 0 ? Status::End : Status::Progress;
        if (outBuffer.pos == outBuffer.size) return Status::Progress;
        return left != 0 ? Status::Progress : Status::NeedInput;
    }

    std::size_t unusedInput() const noexcept override { return left; }

    int failure() const noexcept override { return lastFailure; }

private:
    int level;
    ZSTD_CCtx* context = nullptr;
    const unsigned char* next = nullptr;
    std::size_t left = 0;
    bool finishing = false;
    int lastFailure = 0;
};

} // namespace

CCodecRow encodeZstdLibzstdRow()
{
    CCodecRow row;
    row.method = 93;
    row.name = "zstd";
    row.makeEncoder = [](const CEncoderSettings& settings) {
        return std::unique_ptr<CCodec>(new CEncodeZstdLibzstd(settings));
    };
    return row;
}

} // namespace tessim::detail::codec
