#pragma once

#include <framework/Export.h>

#include <mutex>

namespace vesk {

/// A lock that CMutexLock can hold.
class VESK_API IMutex {
public:
    virtual ~IMutex();
    virtual void lock() = 0;
    virtual void unlock() noexcept = 0;
};

/// A non-recursive mutex. Copying or assigning one gives or keeps a lock of its own: the lock is
/// part of an object's identity, not of its value.
class VESK_API CMutex : public IMutex {
public:
    CMutex() = default;
    CMutex(const CMutex&) : IMutex() {}
    CMutex& operator=(const CMutex&) { return *this; }
    ~CMutex() override;

    void lock() override { mutex.lock(); }
    void unlock() noexcept override { mutex.unlock(); }

private:
    std::mutex mutex;
};

/// Holds a mutex for its scope.
class CMutexLock {
public:
    explicit CMutexLock(IMutex& mutex) : held(&mutex) { held->lock(); }
    ~CMutexLock() { if (held) held->unlock(); }
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

    /// Releases the mutex before the scope ends; the destructor then does nothing.
    void unlock() noexcept
    {
        if (held) held->unlock();
        held = nullptr;
    }

private:
    IMutex* held;
};

} // namespace vesk
