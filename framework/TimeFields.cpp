/*
 * Builds a time from its fields exactly as given and compares two such times field by field.
 */
#include <framework/TimeFields.h>

namespace vesk {

CTimeFields::CTimeFields(int year, int month, int day, int hour, int minute, int second,
                         double fraction, int utcOffsetMinutes, bool daylightSaving)
    : empty(false),
      year(year),
      month(month),
      day(day),
      hour(hour),
      minute(minute),
      second(second),
      fraction(fraction),
      utcOffsetMinutes(utcOffsetMinutes),
      daylightSaving(daylightSaving)
{
}

// No zone conversion takes place: 12:00 at offset 0 and 13:00 at offset 60 are the same instant,
// yet compare unequal.
bool operator==(const CTimeFields& a, const CTimeFields& b) noexcept
{
    return a.empty == b.empty && a.year == b.year && a.month == b.month && a.day == b.day
        && a.hour == b.hour && a.minute == b.minute && a.second == b.second
        && a.fraction == b.fraction && a.utcOffsetMinutes == b.utcOffsetMinutes
        && a.daylightSaving == b.daylightSaving;
}

} // namespace vesk
