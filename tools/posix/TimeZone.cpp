#include <tools/platform/TimeZone.h>

#include <cstdlib>

namespace tessim::tool {

void readTimeZoneOnce()
{
    // Without TZ, glibc looks at /etc/localtime again at every time conversion, one stat per
    // extracted file; naming the same file makes it read it once.
    if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
}

bool toLocalCalendar(std::time_t time, std::tm& local, long& utcOffsetSeconds)
{
    if (!localtime_r(&time, &local)) return false;
    utcOffsetSeconds = local.tm_gmtoff;
    return true;
}

} // namespace tessim::tool
