#pragma once

// The local time zone, in which ZIP's DOS times are given. Implemented for each operating
// system (tools/posix/TimeZone.cpp).

#include <ctime>

namespace tessim::tool {

/// Lets the C library read the local time zone once rather than look at it again for every
/// conversion. Changes the environment, so it must come before any thread starts.
void readTimeZoneOnce();

/// `time` in the local time zone, as std::localtime gives it but safe on any thread, and that
/// zone's offset from UTC then, in seconds east of Greenwich; false when it cannot be converted.
bool toLocalCalendar(std::time_t time, std::tm& local, long& utcOffsetSeconds);

} // namespace tessim::tool
