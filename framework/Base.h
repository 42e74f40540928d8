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
/// interfaces still has one count.
class VESK_API IBase {
public:
    virtual ~IBase();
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
    CBase() noexcept = default;
    CBase(const CBase&) noexcept : IBase() {}
    CBase& operator=(const CBase&) noexcept { return *this; }
    ~CBase() override;

    void addRef() const noexcept override;
    void release() const noexcept override;
    void checkCastAllowed(const std::type_info& type) const override;

    static void* operator new(std::size_t size, RawNewTag);
    static void operator delete(void* memory, RawNewTag) noexcept;
    static void operator delete(void* memory) noexcept;
    // Plain new is allowed for CBase objects that are not heap-only (TRequireNewAlloc forbids it).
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
    TRequireNewAlloc() = default;
    TRequireNewAlloc(const TRequireNewAlloc&) = default;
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
    P() noexcept = default;
    P(std::nullptr_t) noexcept {}
    P(T* object) noexcept : pointer(object) { acquire(); }
    P(const P& other) noexcept : pointer(other.pointer) { acquire(); }
    P(P&& other) noexcept : pointer(std::exchange(other.pointer, nullptr)) {}
    template <class U>
    P(const P<U>& other) noexcept : pointer(other.get()) { acquire(); }
    ~P() { if (pointer) pointer->release(); }

    P& operator=(const P& other) noexcept { return assign(other.pointer); }
    P& operator=(T* object) noexcept { return assign(object); }
    P& operator=(P&& other) noexcept
    {
        if (this != &other) {
            T* old = std::exchange(pointer, std::exchange(other.pointer, nullptr));
            if (old) old->release();
        }
        return *this;
    }

    T* get() const noexcept { return pointer; }
    T* operator->() const noexcept { return pointer; }
    T& operator*() const noexcept { return *pointer; }
    explicit operator bool() const noexcept { return pointer != nullptr; }
    void reset() noexcept { assign(nullptr); }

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
