#pragma once

#include <framework/Export.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <typeinfo>
#include <utility>

namespace vesk {

/// Tag that selects CBase's allocation: `new (vesk::RawNew) CThing(...)`.
struct RawNewTag {};
inline constexpr RawNewTag RawNew{};

/// A reference-counted object. Always inherited virtually, so that a class implementing several
/// interfaces still has one count. Hold it through P<T>, which calls addRef and release.
class VESK_API IBase {
public:
    virtual ~IBase();
    /// Takes one more reference. Safe from several threads at once.
    virtual void addRef() const noexcept = 0;
    /// Drops one reference; the last one destroys the object.
    virtual void release() const noexcept = 0;
    /// Throws when the object refuses to be viewed as `type`; the default allows every cast.
    virtual void checkCastAllowed(const std::type_info& type) const = 0;
};

/// The common implementation of IBase: an atomic count that starts at zero and is raised by the
/// first P<T> that takes the object. Copying an object gives the copy a count of its own.
class VESK_API CBase : public virtual IBase {
public:
    /// A new object with a count of zero.
    CBase() noexcept = default;
    /// The copy gets a count of its own, starting at zero; the original's is not copied.
    CBase(const CBase&) noexcept : IBase() {}
    /// Keeps this object's count: the count belongs to the object, not to its value.
    CBase& operator=(const CBase&) noexcept { return *this; }
    ~CBase() override;

    /// Raises the count atomically.
    void addRef() const noexcept override;
    /// Lowers the count atomically; at zero, destroys the object through deleteThis().
    void release() const noexcept override;
    /// Allows every cast; never throws.
    void checkCastAllowed(const std::type_info& type) const override;

    /// The allocation of counted objects: `new (vesk::RawNew) CThing(...)`. Throws
    /// std::bad_alloc when memory runs out.
    static void* operator new(std::size_t size, RawNewTag);
    /// Frees the memory of a RawNew allocation whose constructor threw.
    static void operator delete(void* memory, RawNewTag) noexcept;
    /// Frees a counted object's memory when it is destroyed.
    static void operator delete(void* memory) noexcept;
    /// Plain new, allowed for CBase objects that are not heap-only (TRequireNewAlloc forbids
    /// it). Throws std::bad_alloc when memory runs out.
    static void* operator new(std::size_t size);

protected:
    /// Called when the count drops to zero.
    virtual void deleteThis() const noexcept;

private:
    mutable std::atomic<long> referenceCount{0};
};

/// Mix-in for classes that live on the heap only, created with `new (vesk::RawNew)` and held
/// through P<T>. The plain and array forms of new are removed so that a slip does not compile.
template <class TBase>
class TRequireNewAlloc : public TBase {
public:
    using TBase::TBase;
    /// Constructs TBase by default.
    TRequireNewAlloc() = default;
    /// Copies as TBase does (for CBase: the copy has a count of its own).
    TRequireNewAlloc(const TRequireNewAlloc&) = default;
    /// Assigns as TBase does (for CBase: each object keeps its count).
    TRequireNewAlloc& operator=(const TRequireNewAlloc&) = default;

    using TBase::operator new;
    using TBase::operator delete;
    static void* operator new(std::size_t size) = delete;
    static void* operator new[](std::size_t size) = delete;
};

/// Holds one counted reference or null. Copying adds a reference; assignment takes the new
/// reference before it releases the old one, so self-assignment is safe.
template <class T>
class P {
public:
    /// Null.
    P() noexcept = default;
    /// Null.
    P(std::nullptr_t) noexcept {}
    /// Takes a reference to `object` (none when it is null).
    P(T* object) noexcept : pointer(object) { acquire(); }
    /// Takes another reference to what `other` holds.
    P(const P& other) noexcept : pointer(other.pointer) { acquire(); }
    /// Takes over `other`'s reference; `other` is null afterwards.
    P(P&& other) noexcept : pointer(std::exchange(other.pointer, nullptr)) {}
    /// Takes a reference to what `other` holds, as a pointer to a base class `T` of `U`.
    template <class U>
    P(const P<U>& other) noexcept : pointer(other.get()) { acquire(); }
    /// Releases the reference held, which may destroy the object.
    ~P() { if (pointer) pointer->release(); }

    /// Takes a reference to what `other` holds, then releases the old one.
    P& operator=(const P& other) noexcept { return assign(other.pointer); }
    /// Takes a reference to `object`, then releases the old one.
    P& operator=(T* object) noexcept { return assign(object); }
    /// Takes over `other`'s reference and releases the old one; `other` is null afterwards.
    P& operator=(P&& other) noexcept
    {
        if (this != &other) {
            T* old = std::exchange(pointer, std::exchange(other.pointer, nullptr));
            if (old) old->release();
        }
        return *this;
    }

    /// The object, or null; no reference is taken.
    T* get() const noexcept { return pointer; }
    /// The object's members; the pointer must not be null.
    T* operator->() const noexcept { return pointer; }
    /// The object; the pointer must not be null.
    T& operator*() const noexcept { return *pointer; }
    /// True when the pointer is not null.
    explicit operator bool() const noexcept { return pointer != nullptr; }
    /// Releases the reference held and becomes null.
    void reset() noexcept { assign(nullptr); }

    /// True when both hold the same object (or both are null).
    friend bool operator==(const P& a, const P& b) noexcept { return a.pointer == b.pointer; }
    friend bool operator!=(const P& a, const P& b) noexcept { return a.pointer != b.pointer; }
    friend bool operator==(const P& a, std::nullptr_t) noexcept { return a.pointer == nullptr; }
    friend bool operator!=(const P& a, std::nullptr_t) noexcept { return a.pointer != nullptr; }

private:
    void acquire() noexcept { if (pointer) pointer->addRef(); }
    P& assign(T* object) noexcept
    {
        if (object) object->addRef();
        T* old = std::exchange(pointer, object);
        if (old) old->release();
        return *this;
    }

    T* pointer = nullptr;
};

/// Creates a counted object with CBase's allocation and hands out the first reference.
template <class T, class... Args>
P<T> makeNew(Args&&... args)
{
    return P<T>(new (RawNew) T(std::forward<Args>(args)...));
}

} // namespace vesk
