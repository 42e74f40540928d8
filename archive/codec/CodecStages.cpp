#include "CodecStages_p.h"

namespace tessim::detail::codec {

std::int64_t CDecodeStage::read(unsigned char* buffer, std::size_t size)
{
    std::size_t produced = 0;
    while (!ended && produced < size) {
        if (wantsInput && !inputEnded) {
            const std::int64_t got = source.read(inputBuffer.data(), inputBuffer.size());
            if (got < 0) return got;
            if (got == 0) {
                // The compressed data is used up, but the codec may still hold output from what
                // it has taken: when the last read filled the caller's buffer, the rest comes out
                // only from a further call.
                inputEnded = true;
                codec.endInput();
            } else {
                codec.input(inputBuffer.data(), static_cast<std::size_t>(got));
            }
            wantsInput = false;
        }
        std::size_t made = 0;
        const CCodec::Status status = codec.process(buffer + produced, size - produced, made);
        produced += made;
        if (status == CCodec::Status::End) ended = true;
        if (status == CCodec::Status::Error) return codec.failure();
        if (status == CCodec::Status::NeedInput) {
            if (inputEnded) break; // no input and nothing held: the data stops here
            wantsInput = true;
        }
    }
    return static_cast<std::int64_t>(produced);
}

int CDecodeStage::endsExactly()
{
    if (!ended || codec.unusedInput() != 0) return 0;
    if (inputEnded) return 1;
    unsigned char beyond = 0;
    const std::int64_t got = source.read(&beyond, 1);
    if (got < 0) return static_cast<int>(got);
    return got == 0 ? 1 : 0;
}

int CEncodeStage::drain(bool finishing)
{
    for (;;) {
        std::size_t made = 0;
        const CCodec::Status status = codec.process(output.data(), output.size(), made);
        if (status == CCodec::Status::Error) return codec.failure();
        if (made != 0) {
            const int written = sink.write(output.data(), made);
            if (written != 0) return written;
        }
        if (status == CCodec::Status::End) return 0;
        if (status == CCodec::Status::NeedInput && !finishing) return 0;
    }
}

int CEncodeStage::write(const unsigned char* data, std::size_t size)
{
    codec.input(data, size);
    return drain(false);
}

int CEncodeStage::finish()
{
    codec.endInput();
    const int drained = drain(true);
    if (drained != 0) return drained;
    return sink.finish();
}

} // namespace tessim::detail::codec
