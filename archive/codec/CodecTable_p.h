#pragma once

// The one table that picks a codec by compression method. Each codec file contributes rows;
// CMake lists the rows of the codecs whose libraries the build has, so a method without its
// library is simply absent and is refused here, in one place, with one message.

#include "Codec_p.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessim::detail::codec {

/// One codec's row: the method it serves and how to make it, in either direction or both.
struct CCodecRow {
    std::uint32_t method = 0;
    /// The method's name for people, as in "deflate (8)".
    const char* name = "";
    /// The library that does the work, for people and tests ("zlib", "ISA-L"); empty where the
    /// layer does it itself.
    const char* engine = "";
    /// Null where the codec does not read this method.
    std::unique_ptr<CCodec> (*makeDecoder)() = nullptr;
    /// Null where the codec does not write this method.
    std::unique_ptr<CCodec> (*makeEncoder)(const CEncoderSettings& settings) = nullptr;
    /// The general-purpose flags that an entry written by the encoder must carry: LZMA's bit 1
    /// for the end marker that it writes.
    std::uint32_t encodedFlags = 0;
    /// Null where the encoder takes every setting; otherwise whether it takes these, so that a
    /// faster engine serves some levels and leaves the others to a later row of the method.
    bool (*encodes)(const CEncoderSettings& settings) = nullptr;
    /// The encoder writes exactly what minizip's own deflate writes with the same settings, so
    /// that an entry that is not encrypted may be left to minizip to compress.
    bool sameAsMinizip = false;
};

/// Whether the method's entries can be read.
bool canDecode(std::uint32_t method) noexcept;

/// A decoder for the method's entries; null when the method is not supported.
std::unique_ptr<CCodec> makeDecoder(std::uint32_t method);

/// Whether entries of the method can be written.
bool canEncode(std::uint32_t method) noexcept;

/// An encoder for the method; null when the method is not supported for writing.
std::unique_ptr<CCodec> makeEncoder(std::uint32_t method, const CEncoderSettings& settings);

/// The flags that an entry of the method written by this build's encoder carries (see
/// CCodecRow::encodedFlags); 0 for a method that cannot be written.
std::uint32_t encodedFlags(std::uint32_t method) noexcept;

/// Whether the encoder that makeEncoder would give writes what minizip writes itself with these
/// settings; false when the method cannot be written.
bool minizipEncodesAlike(std::uint32_t method, const CEncoderSettings& settings) noexcept;

/// The engine of the method's decoder and of its encoder for these settings, as the rows name
/// them; empty when there is none.
std::string decoderEngine(std::uint32_t method);
std::string encoderEngine(std::uint32_t method, const CEncoderSettings& settings);

/// Why an entry of `method` cannot be read, naming the method where it is a known one and what
/// can be read: "The entry's compression method 98 (PPMd) is not supported; only stored (0),
/// deflate (8) and bzip2 (12) are."
std::string unsupportedMethodText(std::uint32_t method);

} // namespace tessim::detail::codec
