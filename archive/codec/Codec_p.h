#pragma once

// One compression method in one direction: compressed bytes in and data out when reading, data
// in and compressed bytes out when writing. Every method and engine implements this one
// interface in a file of its own; CodecTable picks among them by method.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessim::detail::codec {

/// The failures that every codec reports in zlib's numbers, whatever library it runs on, so that
/// one cause gives one number: broken data (Z_DATA_ERROR) and memory refused (Z_MEM_ERROR).
inline constexpr int failureBrokenData = -3;
inline constexpr int failureNoMemory = -4;

/// The most memory that a decoder may take for one entry's window or dictionary. A few header
/// bytes must not make the reader allocate gigabytes; the largest presets of 7-Zip, xz and zstd
/// need 64 to 128 MiB.
inline constexpr std::uint64_t decoderMemoryLimit = 256u << 20;

/// What the archive states of the entry that a decoder is about to read.
struct CDecodeFacts {
    /// The general-purpose flags: LZMA's bit 1 says whether its stream ends in a marker.
    std::uint32_t flags = 0;
    std::uint64_t uncompressedSize = 0;
};

class CCodec {
public:
    enum class Status {
        /// Output was made and there may be more: call process() again.
        Progress,
        /// All input is taken and nothing more is held: give more input, or end it.
        NeedInput,
        /// The stream is complete.
        End,
        /// The data is broken or the codec failed; failure() says how.
        Error,
    };

    virtual ~CCodec() = default;

    /// Before start(), when decoding: what the archive states of the entry. Only a method whose
    /// stream need not say where it ends (LZMA without its end marker) uses it.
    virtual void describe(const CDecodeFacts& facts) noexcept { (void)facts; }
    /// Begins a new stream, forgetting the previous one: 0, or a failure (zlib's numbers).
    /// A codec is made once and started for each entry, so that its state is allocated once.
    [[nodiscard]] virtual int start() noexcept = 0;
    /// The next input, which must stay valid until process() answers NeedInput.
    virtual void input(const unsigned char* data, std::size_t size) noexcept = 0;
    /// No more input follows: process() now finishes the stream with what it has.
    virtual void endInput() noexcept = 0;
    /// Writes up to `room` bytes at `out` and sets `produced` to their count.
    [[nodiscard]] virtual Status process(unsigned char* out, std::size_t room,
                                         std::size_t& produced) noexcept = 0;
    /// Input given and not yet taken: after the End, bytes that lie beyond the stream.
    virtual std::size_t unusedInput() const noexcept = 0;
    /// The failure behind the last Error (zlib's numbers; the layer's own for a codec that has
    /// none).
    virtual int failure() const noexcept = 0;
};

/// How an encoder compresses: zlib's parameters, which minizip's callers already speak. The
/// encoders of other methods take `level` (-1 for their default, 0 to 9) on their own scale and
/// ignore the rest.
struct CEncoderSettings {
    int level = -1;
    int windowBits = -15;
    int memLevel = 8;
    int strategy = 0;
};

} // namespace tessim::detail::codec
