/*
 * Defines the destructors of the lock interface and the mutex.
 */
#include <framework/Mutex.h>

namespace vesk {

IMutex::~IMutex() = default;

CMutex::~CMutex() = default;

} // namespace vesk
