/*
 * Turns a moment into a theme number through a chain of calls: the current time becomes a local
 * calendar date, and that date is looked up in a fixed table of yearly ranges. A failure on the
 * way gives 0, the same as a date in no range.
 */
#include "window/seasonal_theme.h"

#include <array>
#include <ctime>

namespace orvalesta {

namespace {

struct SeasonalRange {
  int first_month, first_day, last_month, last_day;
  std::int32_t theme;
};

constexpr int kSantaHat = 5, kValentineHeart = 4, kRedStar = 6, kMarch8 = 3, kJesterHat = 1,
              kSchoolBook = 2;

// Inclusive ranges within the year; they do not overlap.
constexpr std::array kSeasonalRanges{
    SeasonalRange{1, 1, 1, 19, kSantaHat},   SeasonalRange{2, 8, 2, 18, kValentineHeart},
    SeasonalRange{2, 19, 2, 27, kRedStar},   SeasonalRange{3, 4, 3, 11, kMarch8},
    SeasonalRange{3, 26, 4, 4, kJesterHat},  SeasonalRange{5, 5, 5, 12, kRedStar},
    SeasonalRange{8, 26, 9, 7, kSchoolBook}, SeasonalRange{12, 21, 12, 31, kSantaHat},
};

// Keys sort like dates: 31 March is 331 and 4 April is 404, so a range may cross a month end. It
// may not cross the new year, where its first key would exceed its last.
constexpr int day_of_year_key(int month, int day) {
  return month * 100 + day;
}

}  // namespace

std::int32_t pick_seasonal_theme(int month, int day) {
  const int date = day_of_year_key(month, day);
  for (const SeasonalRange& range : kSeasonalRanges) {
    if (date >= day_of_year_key(range.first_month, range.first_day) &&
        date <= day_of_year_key(range.last_month, range.last_day))
      return range.theme;
  }
  return 0;
}

std::int32_t seasonal_theme_at(std::time_t instant) {
  // localtime_r need not read the time-zone setting itself.
  tzset();
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return 0;
  // tm_mon counts from 0, so January needs the 1 added.
  return pick_seasonal_theme(local.tm_mon + 1, local.tm_mday);
}

std::int32_t seasonal_theme_for_today() {
  const std::time_t now = std::time(nullptr);
  if (now == std::time_t(-1)) return 0;
  return seasonal_theme_at(now);
}

}  // namespace orvalesta
