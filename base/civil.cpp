/*
 * Turns second counts into UTC calendar fields and back, and finds how far local time is from UTC.
 * Both directions split the time into whole days, which the std::chrono calendar types convert,
 * and seconds within the day, which plain arithmetic handles. On Windows LocalOffset passes the
 * system's local fields back through UtcSeconds; elsewhere it takes the offset that localtime_r
 * reports.
 */
#include "base/civil.h"

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#endif

namespace base {

namespace {

using namespace std::chrono;

constexpr std::int64_t kDay = 86400;

// Rounds down where / rounds toward zero: -1 / 86400 is 0, but here it gives day -1, which leaves
// 86399 seconds, 23:59:59 of the day before.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

std::tm UtcTm(std::int64_t secs) {
  const std::int64_t days = FloorDiv(secs, kDay);
  const std::int64_t rest = secs - days * kDay;
  const sys_days day{std::chrono::days{days}};
  const year_month_day ymd{day};
  const sys_days jan1{ymd.year() / January / 1};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(rest / 3600);
  tm.tm_min = static_cast<int>(rest / 60 % 60);
  tm.tm_sec = static_cast<int>(rest % 60);
  tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  tm.tm_yday = static_cast<int>((day - jan1).count());
  return tm;
}

std::int64_t UtcSeconds(const std::tm& tm) {
  // Months outside 0..11 carry into the year, as timegm's do; days and clock
  // fields carry through the plain arithmetic below.
  std::int64_t year = tm.tm_year + 1900LL + FloorDiv(tm.tm_mon, 12);
  // Always 0..11: a tm_mon of -1 takes one year off above and gives -1 + 12 = 11, December.
  const int mon = static_cast<int>(tm.tm_mon - FloorDiv(tm.tm_mon, 12) * 12);
  // Day 1 exists in every month, so the date is valid whatever tm_mday holds; 32 in January then
  // counts on to 1 February.
  const sys_days first{std::chrono::year{static_cast<int>(year)} / month{static_cast<unsigned>(mon + 1)} / 1};
  const std::int64_t days = first.time_since_epoch().count() + tm.tm_mday - 1;
  return days * kDay + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

long LocalOffset(std::int64_t secs) {
#ifdef _WIN32
  // FILETIME counts 100 ns steps from 1601; the system's rules know nothing
  // before it, so earlier times take 1601's offset.
  constexpr std::int64_t kFrom1601 = 11644473600;
  const std::int64_t at = secs < -kFrom1601 ? -kFrom1601 : secs;
  // The clamp above keeps the sum from being negative, so the unsigned cast keeps its value.
  const std::uint64_t ticks = static_cast<std::uint64_t>(at + kFrom1601) * 10'000'000ULL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  std::tm tm{};
  tm.tm_year = local.wYear - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  // The local clock read as if it were UTC differs from at by just the offset. Subtracting secs
  // instead would be wrong for a clamped time.
  return static_cast<long>(UtcSeconds(tm) - at);
#else
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
#endif
}

}  // namespace base
