#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk {

/// Copies `count` bytes; the ranges must not overlap.
inline void copyMemory(void* destination, const void* source, std::size_t count) noexcept
{
    if (count != 0) std::memcpy(destination, source, count);
}

/// Sets `count` bytes to `byte`.
inline void initMemory(void* destination, unsigned char byte, std::size_t count) noexcept
{
    if (count != 0) std::memset(destination, byte, count);
}

} // namespace vesk
