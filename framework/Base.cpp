#include <framework/Base.h>

namespace vesk {

IBase::~IBase() = default;

CBase::~CBase() = default;

void CBase::addRef() const noexcept
{
    // Taking a reference needs no ordering: whoever hands the object over already synchronises.
    referenceCount.fetch_add(1, std::memory_order_relaxed);
}

void CBase::release() const noexcept
{
    // Release so that every write through this reference happens before the destruction, acquire
    // so that the destroying thread sees the writes made through all the other references.
    if (referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1) deleteThis();
}

void CBase::checkCastAllowed(const std::type_info&) const
{
}

void CBase::deleteThis() const noexcept
{
    delete this;
}

void* CBase::operator new(std::size_t size, RawNewTag)
{
    return ::operator new(size);
}

void* CBase::operator new(std::size_t size)
{
    return ::operator new(size);
}

void CBase::operator delete(void* memory, RawNewTag) noexcept
{
    ::operator delete(memory);
}

void CBase::operator delete(void* memory) noexcept
{
    ::operator delete(memory);
}

} // namespace vesk
