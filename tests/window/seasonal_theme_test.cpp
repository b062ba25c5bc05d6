#include "window/seasonal_theme.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>

#include "scoped_env.h"

namespace orvalesta {
namespace {

struct DateCase {
  int month, day;
  std::int32_t theme;
};

TEST(PickSeasonalTheme, EveryBoundaryOfTheTable) {
  constexpr DateCase kCases[] = {
      {12, 20, 0}, {12, 21, 5}, {12, 31, 5}, {1, 1, 5},  {1, 19, 5}, {1, 20, 0}, {2, 7, 0},
      {2, 8, 4},   {2, 18, 4},  {2, 19, 6},  {2, 27, 6}, {2, 28, 0}, {2, 29, 0}, {3, 3, 0},
      {3, 4, 3},   {3, 11, 3},  {3, 12, 0},  {3, 25, 0}, {3, 26, 1}, {3, 31, 1}, {4, 1, 1},
      {4, 4, 1},   {4, 5, 0},   {5, 4, 0},   {5, 5, 6},  {5, 12, 6}, {5, 13, 0}, {8, 25, 0},
      {8, 26, 2},  {8, 31, 2},  {9, 1, 2},   {9, 7, 2},  {9, 8, 0},
  };
  for (const DateCase& date : kCases) {
    EXPECT_EQ(pick_seasonal_theme(date.month, date.day), date.theme)
        << "month " << date.month << ", day " << date.day;
  }
}

TEST(PickSeasonalTheme, SummerAndAutumnMonthsAreAlwaysPlain) {
  for (const int month : {6, 7, 10, 11}) {
    for (int day = 1; day <= 31; ++day)
      EXPECT_EQ(pick_seasonal_theme(month, day), 0) << "month " << month << ", day " << day;
  }
}

std::time_t local_instant(int year, int month, int day, int hour, int minute) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// Whether the system's time zone database holds the zone; without it the C library quietly uses
// UTC instead.
bool zone_is_known(const std::string& zone) {
  const char* folder = std::getenv("TZDIR");
  const std::filesystem::path database = folder != nullptr && *folder != '\0'
                                             ? std::filesystem::path(folder)
                                             : std::filesystem::path("/usr/share/zoneinfo");
  return std::filesystem::exists(database / zone);
}

int utc_day_of_month(std::time_t instant) {
  std::tm utc{};
  gmtime_r(&instant, &utc);
  return utc.tm_mday;
}

TEST(SeasonalThemeAt, TheLocalDateDecidesNotTheUtcDate) {
  struct ZoneCase {
    const char* zone;
    int local_day, hour, minute, utc_day;
    std::int32_t theme;
  };
  constexpr ZoneCase kCases[] = {
      {"America/New_York", 20, 23, 30, 21, 0},
      {"Asia/Tokyo", 21, 0, 30, 20, 5},
      {"UTC", 20, 23, 30, 20, 0},
      {"UTC", 21, 0, 30, 21, 5},
  };
  for (const ZoneCase& c : kCases)
    if (!zone_is_known(c.zone)) GTEST_SKIP() << "no time zone " << c.zone << " (tzdata is missing)";
  for (const ZoneCase& c : kCases) {
    const test::ScopedEnv zone("TZ", c.zone);
    const std::time_t instant = local_instant(2024, 12, c.local_day, c.hour, c.minute);
    ASSERT_EQ(utc_day_of_month(instant), c.utc_day) << c.zone;
    EXPECT_EQ(seasonal_theme_at(instant), c.theme) << c.zone << " on the " << c.local_day;
  }
}

TEST(SeasonalThemeAt, DaylightSavingTimeIsApplied) {
  // 23:30 UTC on 4 May is already 5 May in London only because of summer time (UTC+1).
  if (!zone_is_known("Europe/London"))
    GTEST_SKIP() << "no time zone Europe/London (tzdata is missing)";
  const test::ScopedEnv zone("TZ", "Europe/London");
  const std::time_t instant = local_instant(2024, 5, 5, 0, 30);
  ASSERT_EQ(utc_day_of_month(instant), 4);
  EXPECT_EQ(seasonal_theme_at(instant), 6);
}

TEST(SeasonalThemeAt, AnInstantWithoutALocalDateGivesThePlainPicture) {
  const test::ScopedEnv zone("TZ", "UTC");
  EXPECT_EQ(seasonal_theme_at(std::numeric_limits<std::time_t>::max()), 0);
}

}  // namespace
}  // namespace orvalesta
