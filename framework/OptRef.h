#pragma once

#include <cstddef>

namespace vesk {

/// An optional reference to a constant value: either absent, or bound to an object that outlives
/// the call it is passed to.
template <class T>
class TConstOptRef {
public:
    /// Absent.
    TConstOptRef() noexcept = default;
    /// Absent: pass `nullptr` for "no value".
    TConstOptRef(std::nullptr_t) noexcept {}
    /// Bound to `value`, which must outlive the reference.
    TConstOptRef(const T& value) noexcept : pointer(&value) {}

    /// True when bound to a value.
    bool hasValue() const noexcept { return pointer != nullptr; }
    /// True when bound to a value.
    explicit operator bool() const noexcept { return hasValue(); }
    /// The value; only when hasValue().
    const T& operator*() const noexcept { return *pointer; }
    /// The value's members; only when hasValue().
    const T* operator->() const noexcept { return pointer; }

private:
    const T* pointer = nullptr;
};

} // namespace vesk
