#pragma once

#include <framework/Errors.h>
#include <framework/Memory.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>

namespace vesk {

/// A growable buffer of trivially copyable elements.
///
/// A default-constructed buffer is empty: capacity 0, length 0, alignment 1, owning, growth
/// factor 0.0. Setting the length to n keeps the capacity when n fits; otherwise the buffer is
/// reallocated to max(n, capacity × growth factor, truncated), keeping min(length, new capacity)
/// elements, and the old allocation is released when the buffer owns it. New elements are not
/// initialised.
template <class T>
class TBuffer {
    static_assert(std::is_trivially_copyable<T>::value, "TBuffer holds plain bytes");

public:
    TBuffer() noexcept = default;
    /// Wraps memory that the caller keeps: the buffer never frees it, and growing moves the
    /// content into an allocation of the buffer's own.
    TBuffer(T* external, std::int32_t externalCapacity) noexcept
        : data(external), capacity(externalCapacity), owning(false)
    {
    }
    TBuffer(const TBuffer&) = delete;
    TBuffer& operator=(const TBuffer&) = delete;
    ~TBuffer() { releaseAllocation(); }

    /// The first element; null while nothing is allocated. Growing may move the elements.
    T* getData() noexcept { return data; }
    /// The first element; null while nothing is allocated.
    const T* getData() const noexcept { return data; }
    /// The number of elements in use.
    std::int32_t getLength() const noexcept { return length; }
    /// The number of elements that fit without reallocating.
    std::int32_t getCapacity() const noexcept { return capacity; }
    /// The bytes of the buffer's own allocation; 0 for wrapped external memory.
    std::int32_t getAllocatedBytes() const noexcept { return allocatedBytes; }
    /// The alignment, in bytes, that allocations are asked for (at least the elements' own).
    std::int32_t getAlignment() const noexcept { return alignment; }
    /// True when the buffer frees its memory itself; false while it wraps external memory.
    bool isOwning() const noexcept { return owning; }
    /// The factor by which setLength grows the capacity; 0.0 grows to exactly the length.
    double getGrowthFactor() const noexcept { return growthFactor; }
    /// Sets the growth factor; setLength treats a negative factor or NaN as 0.0.
    void setGrowthFactor(double factor) noexcept { growthFactor = factor; }

    /// Sets the length, growing by the rule above when `newLength` exceeds the capacity.
    /// Throws CInvalidArgError for a negative length or one whose bytes overflow 32 bits.
    void setLength(std::int32_t newLength)
    {
        if (newLength < 0) throw CInvalidArgError("TBuffer::setLength", "negative length");
        if (newLength > capacity) {
            const double grown = static_cast<double>(capacity) * growthFactor;
            // A factor that is negative or not a number adds nothing; the cast stays in range.
            std::int32_t byGrowth = 0;
            if (grown >= static_cast<double>(maxElements()))
                byGrowth = maxElements();
            else if (grown > 0.0)
                byGrowth = static_cast<std::int32_t>(grown);
            reallocate(std::max(newLength, byGrowth));
        }
        length = newLength;
    }

    /// Reallocates to exactly `newCapacity` elements (when it differs), keeping
    /// min(length, newCapacity) elements; the length is clipped to the new capacity.
    void setCapacity(std::int32_t newCapacity)
    {
        if (newCapacity < 0) throw CInvalidArgError("TBuffer::setCapacity", "negative capacity");
        if (newCapacity != capacity) reallocate(newCapacity);
        length = std::min(length, capacity);
    }

private:
    static constexpr std::int32_t maxElements() noexcept
    {
        return static_cast<std::int32_t>(std::numeric_limits<std::int32_t>::max() / sizeof(T));
    }

    void reallocate(std::int32_t newCapacity)
    {
        if (newCapacity > maxElements()) throw CInvalidArgError("TBuffer", "capacity exceeds 2 GiB");
        const std::int32_t bytes = static_cast<std::int32_t>(newCapacity * sizeof(T));
        void* fresh = bytes == 0 ? nullptr
            : ::operator new(static_cast<std::size_t>(bytes), allocationAlignment());
        const std::int32_t kept = std::min(length, newCapacity);
        if (fresh != nullptr) copyMemory(fresh, data, static_cast<std::size_t>(kept) * sizeof(T));
        releaseAllocation();
        allocation = fresh;
        data = static_cast<T*>(fresh);
        capacity = newCapacity;
        allocatedBytes = bytes;
        owning = true;
        length = kept;
    }

    /// The elements' own alignment is the least an allocation gets, whatever `alignment` says.
    std::align_val_t allocationAlignment() const noexcept
    {
        return std::align_val_t(std::max(static_cast<std::size_t>(alignment), alignof(T)));
    }

    void releaseAllocation() noexcept
    {
        if (owning && allocation)
            ::operator delete(allocation, allocationAlignment());
        allocation = nullptr;
    }

    void* allocation = nullptr;
    T* data = nullptr;
    std::int32_t capacity = 0;
    std::int32_t allocatedBytes = 0;
    std::int32_t length = 0;
    std::int32_t alignment = 1;
    bool owning = true;
    double growthFactor = 0.0;
};

/// A read-only view of `count` elements that someone else owns.
template <class T>
class TConstBufferSlice {
public:
    /// An empty view.
    TConstBufferSlice() noexcept = default;
    /// A view of `elementCount` elements from `first`, which must stay valid while it is used.
    TConstBufferSlice(const T* first, std::int32_t elementCount) noexcept
        : data(first), count(elementCount)
    {
    }

    /// The first element; null for an empty view.
    const T* getData() const noexcept { return data; }
    /// The number of elements.
    std::int32_t getCount() const noexcept { return count; }
    /// The number of bytes, count × sizeof(T).
    std::int32_t getByteCount() const noexcept
    {
        return static_cast<std::int32_t>(count * static_cast<std::int32_t>(sizeof(T)));
    }

private:
    const T* data = nullptr;
    std::int32_t count = 0;
};

} // namespace vesk
