#include <tools/platform/TimeZone.h>

#include <time.h>

namespace tessim::tool {

namespace {

/// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long daysFromCivil(long long year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

} // namespace

void readTimeZoneOnce()
{
    // The C runtime reads TZ, or else the system's zone, here once rather than at the first
    // conversion, which may come on several threads at once.
    _tzset();
}

bool toLocalCalendar(std::time_t time, std::tm& local, long& utcOffsetSeconds)
{
    if (localtime_s(&local, &time) != 0) return false;
    // Windows' tm has no tm_gmtoff: the offset is what the local fields say beyond UTC.
    const long long localSeconds =
        daysFromCivil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)) * 86400
        + local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
    utcOffsetSeconds = static_cast<long>(localSeconds - static_cast<long long>(time));
    return true;
}

} // namespace tessim::tool
