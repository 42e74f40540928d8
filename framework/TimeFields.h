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

    /// True for the default-constructed value, which holds no time; its fields read 0.
    bool isEmpty() const noexcept { return empty; }
    /// The year as given, such as 2024.
    int getYear() const noexcept { return year; }
    /// The month as given; 1 to 12 for a valid time.
    int getMonth() const noexcept { return month; }
    /// The day of the month as given; from 1 for a valid time.
    int getDay() const noexcept { return day; }
    /// The hour as given; 0 to 23 for a valid time.
    int getHour() const noexcept { return hour; }
    /// The minute as given; 0 to 59 for a valid time.
    int getMinute() const noexcept { return minute; }
    /// The second as given; 0 to 59 (60 for a leap second) for a valid time.
    int getSecond() const noexcept { return second; }
    /// The part of a second as given, from 0.0 up to 1.0 for a valid time.
    double getFraction() const noexcept { return fraction; }
    /// The zone, as minutes ahead of UTC.
    int getUTCOffsetMinutes() const noexcept { return utcOffsetMinutes; }
    /// True when summer time applies.
    bool isDaylightSaving() const noexcept { return daylightSaving; }

    /// True when both are empty, or both hold the same fields.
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
