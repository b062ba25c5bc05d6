#pragma once

#include <cstdint>
#include <ctime>

namespace orvalesta {

// The window picture for a calendar date: 0 is the plain emblem, 1 to 6 a seasonal variant.
// Only month (1-12) and day (1-31) matter; the year never does.
std::int32_t pick_seasonal_theme(int month, int day);

// The picture for the date that the instant has in the user's local time zone (the TZ setting,
// daylight saving included); 0 when that date cannot be read.
std::int32_t seasonal_theme_at(std::time_t instant);

// The picture for today's date in the user's local time zone; 0 when the date cannot be read.
std::int32_t seasonal_theme_for_today();

}  // namespace orvalesta
