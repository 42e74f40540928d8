// Method 8, deflate, read through ISA-L's inflate: the same bytes as zlib's, about three times
// as fast on this layer's large reads.

#include "CodecTable_p.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace tessim::detail::codec {

namespace {

class CInflateIsal final : public CCodec {
public:
    int start() noexcept override
    {
        // The state (about 85 KiB with its output window) is made once and reset for every
        // further entry, as zlib's is.
        if (!state) {
            state.reset(new (std::nothrow) inflate_state);
            if (!state) return Z_MEM_ERROR;
            isal_inflate_init(state.get());
        } else {
            isal_inflate_reset(state.get());
        }
        state->crc_flag = ISAL_DEFLATE; // raw deflate data, as the ZIP format stores it
        state->hist_bits = 0;           // the full 32 KiB window
        state->next_in = nullptr;
        state->avail_in = 0;
        beyond = 0;
        lastFailure = Z_OK;
        return Z_OK;
    }

    void input(const unsigned char* data, std::size_t size) noexcept override
    {
        state->next_in = const_cast<std::uint8_t*>(data);
        state->avail_in = 0;
        beyond = size;
        refill();
    }

    void endInput() noexcept override {}

    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        const auto given = static_cast<std::uint32_t>(std::min<std::size_t>(room, UINT32_MAX));
        state->next_out = out;
        state->avail_out = given;
        refill();
        const std::uint32_t inputBefore = state->avail_in;
        const int result = isal_inflate(state.get());
        produced = given - state->avail_out;
        if (result < 0 || result == ISAL_NEED_DICT) return fail(Z_DATA_ERROR);
        if (state->block_state == ISAL_BLOCK_FINISH) return Status::End;
        if (state->avail_out == 0) return Status::Progress;
        // ISA-L returns before the end only when the output is full or the input used up; a
        // call that did neither and took nothing would be called again for ever.
        if (state->avail_in != 0) {
            if (produced == 0 && state->avail_in == inputBefore) return fail(Z_DATA_ERROR);
            return Status::Progress;
        }
        return refill() ? Status::Progress : Status::NeedInput;
    }

    std::size_t unusedInput() const noexcept override
    {
        if (!state) return 0;
        std::size_t unused = state->avail_in + beyond;
        // At the end ISA-L still holds in its bit buffer whole bytes that it read ahead past the
        // stream; the bits of a partly used last byte are the stream's padding.
        if (state->block_state == ISAL_BLOCK_FINISH && state->read_in_length > 0)
            unused += static_cast<std::size_t>(state->read_in_length) / 8;
        return unused;
    }

    int failure() const noexcept override { return lastFailure; }

private:
    /// Moves the next piece that ISA-L's 32-bit count holds into the state once it has taken the
    /// last; true while input is left.
    bool refill() noexcept
    {
        if (state->avail_in == 0 && beyond != 0) {
            const std::size_t piece = std::min<std::size_t>(beyond, UINT32_MAX);
            state->avail_in = static_cast<std::uint32_t>(piece);
            beyond -= piece;
        }
        return state->avail_in != 0;
    }

    Status fail(int result) noexcept
    {
        lastFailure = result;
        return Status::Error;
    }

    std::unique_ptr<inflate_state> state;
    /// Input beyond what the state holds now.
    std::size_t beyond = 0;
    int lastFailure = Z_OK;
};

} // namespace

CCodecRow inflateIsalRow()
{
    CCodecRow row;
    row.method = Z_DEFLATED;
    row.name = "deflate";
    row.engine = "ISA-L";
    row.makeDecoder = [] { return std::unique_ptr<CCodec>(new CInflateIsal); };
    return row;
}

} // namespace tessim::detail::codec
