#pragma once

#include <framework/Export.h>

namespace vesk {

/// A calendar date and time of day in its fields. A default-constructed value is empty and
/// compares unequal to every value built from fields.
class VESK_API CTimeFields {
public:
    CTimeFields() = default;
    /// `month` counts from 1; `fraction` is the part of a second, `utcOffsetMinutes` the zone and
    /// `daylightSaving` whether summer time applies. Nothing is range-checked.
    CTimeFields(int year, int month, int day, int hour, int minute, int second, double fraction,
                int utcOffsetMinutes, bool daylightSaving);

    bool isEmpty() const noexcept { return empty; }
    int getYear() const noexcept { return year; }
    int getMonth() const noexcept { return month; }
    int getDay() const noexcept { return day; }
    int getHour() const noexcept { return hour; }
    int getMinute() const noexcept { return minute; }
    int getSecond() const noexcept { return second; }
    double getFraction() const noexcept { return fraction; }
    int getUTCOffsetMinutes() const noexcept { return utcOffsetMinutes; }
    bool isDaylightSaving() const noexcept { return daylightSaving; }

    friend VESK_API bool operator==(const CTimeFields& a, const CTimeFields& b) noexcept;
    friend bool operator!=(const CTimeFields& a, const CTimeFields& b) noexcept { return !(a == b); }

private:
    bool empty = true;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    double fraction = 0.0;
    int utcOffsetMinutes = 0;
    bool daylightSaving = false;
};

} // namespace vesk
