#pragma once

// File times and the local calendar times that ZIP entries carry.

#include <framework/TimeFields.h>

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

namespace tessim::tool {

/// The local calendar time of `time` (ZIP's DOS times have no zone: they are local time).
vesk::CTimeFields toTimeFields(std::time_t time);

/// The moment that local time `fields` names; empty when `fields` is empty or not a valid
/// date and time of day.
std::optional<std::time_t> toTime(const vesk::CTimeFields& fields);

/// "YYYY-MM-DD<separator>HH:MM:SS"; empty when `fields` is empty.
std::string formatTimeFields(const vesk::CTimeFields& fields, char separator);

/// Room for any text that writeTimeFields writes: seven numbers of up to 11 characters each.
inline constexpr std::size_t timeTextRoom = 96;

/// Writes what formatTimeFields gives into `text`, without allocating; returns its length.
std::size_t writeTimeFields(const vesk::CTimeFields& fields, char separator, char (&text)[timeTextRoom]);

} // namespace tessim::tool
