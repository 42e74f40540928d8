#pragma once

// The one input of the directory reader: an archive's bytes by position. The reader asks for few,
// large pieces (the tail, then the directory piece by piece), so one virtual call per read is no
// cost; everything finer happens on bytes already in memory.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessim::detail::format {

/// An archive's bytes, read by position.
class IArchiveBytes {
public:
    virtual ~IArchiveBytes() = default;
    /// The archive's length in bytes.
    virtual std::uint64_t size() const = 0;
    /// Exactly `size` bytes from `offset` into `buffer`; the callers ask only within size(). False
    /// when the I/O failed: the implementation keeps the error for its own caller.
    [[nodiscard]] virtual bool readAt(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

/// An archive that is already in memory (the caller keeps the bytes alive).
class CMemoryArchiveBytes final : public IArchiveBytes {
public:
    CMemoryArchiveBytes(const unsigned char* data, std::size_t length) noexcept : data(data), length(length) {}

    std::uint64_t size() const override { return length; }

    bool readAt(std::uint64_t offset, void* buffer, std::size_t count) override
    {
        if (offset > length || count > length - offset) return false;
        if (count != 0) std::memcpy(buffer, data + offset, count);
        return true;
    }

private:
    const unsigned char* data;
    std::size_t length;
};

} // namespace tessim::detail::format
