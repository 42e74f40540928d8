#pragma once

// What liblzma's two encoders here (LZMA and xz) make of a zlib level.

namespace tessim::detail::codec {

/// liblzma's preset for a zlib level: 6, liblzma's default, for the default; 0 to 6 as they
/// are. Levels 7 to 9 take 6 too: liblzma's presets above 6 only grow the dictionary, to 674 MiB
/// of encoder memory at 9, which a library that writes one entry at a time should not take on
/// a number that means "a little better" to zlib's callers.
inline unsigned lzmaPreset(int level) noexcept
{
    return level < 0 || level > 6 ? 6u : static_cast<unsigned>(level);
}

} // namespace tessim::detail::codec
