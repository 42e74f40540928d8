#pragma once

#include <cstddef>

namespace vesk {

/// An optional reference to a constant value: either absent, or bound to an object that outlives
/// the call it is passed to.
template <class T>
class TConstOptRef {
public:
    TConstOptRef() noexcept = default;
    TConstOptRef(std::nullptr_t) noexcept {}
    TConstOptRef(const T& value) noexcept : pointer(&value) {}

    bool hasValue() const noexcept { return pointer != nullptr; }
    explicit operator bool() const noexcept { return hasValue(); }
    const T& operator*() const noexcept { return *pointer; }
    const T* operator->() const noexcept { return pointer; }

private:
    const T* pointer = nullptr;
};

} // namespace vesk
