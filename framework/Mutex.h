#pragma once

#include <framework/Export.h>

#include <mutex>

namespace vesk {

/// A lock that CMutexLock can hold.
class VESK_API IMutex {
public:
    virtual ~IMutex();
    /// Waits until the lock is free and takes it. Taking a lock that the calling thread already
    /// holds is not allowed (CMutex is not recursive).
    virtual void lock() = 0;
    /// Frees the lock, which the calling thread must hold.
    virtual void unlock() noexcept = 0;
};

/// A non-recursive mutex. Copying or assigning one gives or keeps a lock of its own: the lock is
/// part of an object's identity, not of its value.
class VESK_API CMutex : public IMutex {
public:
    /// A free lock.
    CMutex() = default;
    /// A free lock of its own; the other mutex is not touched, whether or not it is held.
    CMutex(const CMutex&) : IMutex() {}
    /// Keeps this mutex as it is (free or held).
    CMutex& operator=(const CMutex&) { return *this; }
    /// The mutex must be free.
    ~CMutex() override;

    /// Takes the lock, waiting while another thread holds it. Throws std::system_error when the
    /// system refuses.
    void lock() override { mutex.lock(); }
    /// Frees the lock.
    void unlock() noexcept override { mutex.unlock(); }

private:
    std::mutex mutex;
};

/// Holds a mutex for its scope.
class CMutexLock {
public:
    /// Takes `mutex` (waiting for it) and holds it until the scope ends; throws what the
    /// mutex's lock throws.
    explicit CMutexLock(IMutex& mutex) : held(&mutex) { held->lock(); }
    /// Frees the mutex unless unlock() already did.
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
