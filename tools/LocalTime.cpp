/*
 * Converts between time_t and local calendar fields in both directions, and turns such fields into
 * text. The conversions reconcile the numbering of std::tm, with years from 1900 and months from
 * 0, with the plain numbers of CTimeFields. Text is produced in writeTimeFields alone, by a quick
 * path for ordinary values and snprintf for the rest; formatTimeFields wraps it in a string.
 */
#include <tools/LocalTime.h>

#include <tools/platform/TimeZone.h>

#include <algorithm>
#include <cstring>
#include <cstdio>

namespace tessim::tool {

vesk::CTimeFields toTimeFields(std::time_t time)
{
    std::tm local{};
    long utcOffsetSeconds = 0;
    if (!toLocalCalendar(time, local, utcOffsetSeconds)) return vesk::CTimeFields();
    // The offset goes from seconds to whole minutes: 7200 becomes 120. A negative tm_isdst means
    // unknown and counts as no daylight saving time.
    return vesk::CTimeFields(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                             local.tm_min, local.tm_sec, 0.0,
                             static_cast<int>(utcOffsetSeconds / 60), local.tm_isdst > 0);
}

std::optional<std::time_t> toTime(const vesk::CTimeFields& fields)
{
    if (fields.isEmpty()) return std::nullopt;
    // Archives may hold any numbers here; mktime would quietly carry month 13 into next year.
    if (fields.getMonth() < 1 || fields.getMonth() > 12 || fields.getDay() < 1 ||
        fields.getDay() > 31 || fields.getHour() < 0 || fields.getHour() > 23 ||
        fields.getMinute() < 0 || fields.getMinute() > 59 || fields.getSecond() < 0 ||
        fields.getSecond() > 59)
        return std::nullopt;
    std::tm local{};
    local.tm_year = fields.getYear() - 1900;
    local.tm_mon = fields.getMonth() - 1;
    local.tm_mday = fields.getDay();
    local.tm_hour = fields.getHour();
    local.tm_min = fields.getMinute();
    local.tm_sec = fields.getSecond();
    // Negative makes mktime work out from the zone's rules whether daylight saving time applies; 0
    // would shift summer times by an hour in zones that have it.
    local.tm_isdst = -1;
    const std::time_t result = std::mktime(&local);
    if (result == static_cast<std::time_t>(-1)) return std::nullopt;
    return result;
}

std::size_t writeTimeFields(const vesk::CTimeFields& fields, char separator, char (&text)[timeTextRoom])
{
    if (fields.isEmpty()) return 0;
    const int year = fields.getYear();
    const int parts[5] = {fields.getMonth(), fields.getDay(), fields.getHour(), fields.getMinute(),
                          fields.getSecond()};
    // These ranges are what fits the fixed layout of four year digits and two for each other part;
    // a year of 12345 or a negative number takes the slower path.
    if (year >= 0 && year <= 9999 && std::all_of(parts, parts + 5, [](int part) { return part >= 0 && part <= 99; })) {
        // What snprintf below writes for these, without its cost, once per entry of a listing.
        std::memcpy(text, "0000-00-00 00:00:00", 19);
        // Fills the year from its last digit backwards: 2024 puts 4 at index 3, then 2, 0 and 2 at
        // index 0.
        for (int at = 3, rest = year; at >= 0; --at, rest /= 10) text[at] = static_cast<char>('0' + rest % 10);
        // Index of the tens digit of month, day, hour, minute and second, in the order of `parts`.
        const int places[5] = {5, 8, 11, 14, 17};
        for (int i = 0; i < 5; ++i) {
            text[places[i]] = static_cast<char>('0' + parts[i] / 10);
            text[places[i] + 1] = static_cast<char>('0' + parts[i] % 10);
        }
        text[10] = separator;
        // No terminator is written on this path, so callers must go by the returned length.
        return 19;
    }
    const int length = std::snprintf(text, timeTextRoom, "%04d-%02d-%02d%c%02d:%02d:%02d", fields.getYear(),
                                     fields.getMonth(), fields.getDay(), separator, fields.getHour(),
                                     fields.getMinute(), fields.getSecond());
    // snprintf returns the length it wanted, or a negative number on failure; clamping keeps the
    // result within what the buffer holds, at most 95 characters.
    return static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(timeTextRoom) - 1));
}

std::string formatTimeFields(const vesk::CTimeFields& fields, char separator)
{
    char text[timeTextRoom];
    return std::string(text, writeTimeFields(fields, separator, text));
}

} // namespace tessim::tool
