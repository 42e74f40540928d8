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
    /// Null where the codec does not read this method.
    std::unique_ptr<CCodec> (*makeDecoder)() = nullptr;
    /// Null where the codec does not write this method.
    std::unique_ptr<CCodec> (*makeEncoder)(const CEncoderSettings& settings) = nullptr;
    /// The general-purpose flags that an entry written by the encoder must carry: LZMA's bit 1
    /// for the end marker that it writes.
    std::uint32_t encodedFlags = 0;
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

/// Why an entry of `method` cannot be read, naming the method where it is a known one and what
/// can be read: "The entry's compression method 98 (PPMd) is not supported; only stored (0),
/// deflate (8) and bzip2 (12) are."
std::string unsupportedMethodText(std::uint32_t method);

} // namespace tessim::detail::codec
