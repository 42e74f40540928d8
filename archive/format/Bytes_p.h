#pragma once

// Reading and writing the format's little-endian fields, with every length checked before the
// bytes are touched. Archives come from anywhere: a field that runs past the end of what was
// read must never be read, so each reader remembers that it ran short instead of trusting the
// caller to count.

#include <cstddef>
#include <cstdint>

namespace tessim::detail::format {

/// The little-endian value of `width` bytes at `bytes` (at most 8); no bounds of its own.
constexpr std::uint64_t littleEndian(const unsigned char* bytes, std::size_t width) noexcept
{
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

/// A position in a range of bytes that fails for good once a field does not fit.
class CByteCursor {
public:
    /// No field so far ran past the end.
    bool ok() const noexcept { return !failed; }
    std::size_t left() const noexcept { return size - offset; }
    std::size_t position() const noexcept { return offset; }

protected:
    explicit CByteCursor(std::size_t size) noexcept : size(size) {}

    /// Whether `count` more bytes fit; if not, the cursor has failed.
    bool fits(std::size_t count) noexcept
    {
        if (!failed && count <= size - offset) return true;
        failed = true;
        return false;
    }

    std::size_t size;
    std::size_t offset = 0;

private:
    bool failed = false;
};

/// Takes fields one after another from a range of bytes. A field that does not fit in what is
/// left reads as zero, takes nothing and leaves the reader failed for good, so a parser can
/// read a whole record and check ok() once at the end.
class CByteReader : public CByteCursor {
public:
    CByteReader(const unsigned char* data, std::size_t size) noexcept : CByteCursor(size), data(data) {}

    [[nodiscard]] std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(take(1)); }
    [[nodiscard]] std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(take(2)); }
    [[nodiscard]] std::uint32_t u32() noexcept { return static_cast<std::uint32_t>(take(4)); }
    [[nodiscard]] std::uint64_t u64() noexcept { return take(8); }

    /// The next `count` bytes, or null (and failed) when fewer are left.
    [[nodiscard]] const unsigned char* bytes(std::size_t count) noexcept
    {
        if (!fits(count)) return nullptr;
        const unsigned char* at = data + offset;
        offset += count;
        return at;
    }

    void skip(std::size_t count) noexcept { (void)bytes(count); }

private:
    std::uint64_t take(std::size_t width) noexcept
    {
        const unsigned char* at = bytes(width);
        return at == nullptr ? 0 : littleEndian(at, width);
    }

    const unsigned char* data;
};

/// Puts fields one after another into a range of bytes; a field that does not fit writes
/// nothing and leaves the writer failed for good.
class CByteWriter : public CByteCursor {
public:
    CByteWriter(unsigned char* data, std::size_t size) noexcept : CByteCursor(size), data(data) {}

    void u8(std::uint64_t value) noexcept { put(value, 1); }
    void u16(std::uint64_t value) noexcept { put(value, 2); }
    void u32(std::uint64_t value) noexcept { put(value, 4); }
    void u64(std::uint64_t value) noexcept { put(value, 8); }

    void bytes(const unsigned char* source, std::size_t count) noexcept
    {
        if (!fits(count)) return;
        for (std::size_t i = 0; i < count; ++i) data[offset + i] = source[i];
        offset += count;
    }

    std::size_t written() const noexcept { return offset; }

private:
    void put(std::uint64_t value, std::size_t width) noexcept
    {
        if (!fits(width)) return;
        for (std::size_t i = 0; i < width; ++i)
            data[offset + i] = static_cast<unsigned char>(value >> (8 * i));
        offset += width;
    }

    unsigned char* data;
};

} // namespace tessim::detail::format
