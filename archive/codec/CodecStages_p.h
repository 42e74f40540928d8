#pragma once

// A codec as a stage of an entry's chain: the decoder pulls compressed bytes from the stage
// before it, the encoder pushes compressed bytes into the stage after it.

#include "Codec_p.h"

#include <archive/stages/Stage_p.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessim::detail::codec {

/// Decodes what `source` gives. The codec and the input buffer are the caller's, so that both
/// outlive one entry and are allocated once.
class CDecodeStage final : public IReadStage {
public:
    /// `input` is where compressed bytes are read to; its size sets how much is read at a time.
    CDecodeStage(IReadStage& source, CCodec& codec, std::vector<unsigned char>& input) noexcept
        : source(source), codec(codec), inputBuffer(input)
    {
    }

    /// Fills `buffer` unless the stream ends first; after the end (or data that stops short of
    /// it) the count is smaller, and 0 from then on.
    std::int64_t read(unsigned char* buffer, std::size_t size) override;

    /// After the last byte was read: 1 when the stream ended exactly where the stored data does,
    /// with no byte of it left over; 0 when it did not; a negative result when reading failed.
    [[nodiscard]] int endsExactly();

private:
    IReadStage& source;
    CCodec& codec;
    std::vector<unsigned char>& inputBuffer;
    bool wantsInput = true;
    bool inputEnded = false;
    bool ended = false;
};

/// Encodes what is written and writes the result to `sink` in pieces of a fixed size.
class CEncodeStage final : public IWriteStage {
public:
    CEncodeStage(CCodec& codec, IWriteStage& sink) : codec(codec), sink(sink), output(outputSize) {}

    int write(const unsigned char* data, std::size_t size) override;
    /// Ends the stream and finishes `sink`.
    int finish() override;

private:
    static constexpr std::size_t outputSize = 64 * 1024;

    /// Runs the codec until it needs input (or, finishing, until the end).
    int drain(bool finishing);

    CCodec& codec;
    IWriteStage& sink;
    std::vector<unsigned char> output;
};

} // namespace tessim::detail::codec
