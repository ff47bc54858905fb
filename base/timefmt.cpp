/*
 * Converts between Time and RFC 3339 text. Both formatters split the time into whole seconds and
 * nanoseconds and print the calendar fields of the seconds, one with the local offset and no
 * fraction, the other in UTC with the fraction. The parser cuts pieces off the front of the text
 * until nothing is left, then checks that the result fits in 64-bit nanoseconds.
 */
#include "base/timefmt.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/civil.h"
#include "base/gofmt.h"

namespace base {

namespace {

using std::chrono::nanoseconds;

// Only quoted in error messages; the parser follows its own table of fields.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Whole seconds since the epoch (rounded down, also before 1970) and the
// nanoseconds past them.
std::int64_t SplitSeconds(Time t, long* nanos = nullptr) {
  std::int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates towards zero: -1 ns gives 0 s and -1 ns, which becomes -1 s and 999,999,999
  // ns here.
  if (rem < 0) {
    --secs;
    rem += 1'000'000'000;
  }
  if (nanos != nullptr) *nanos = static_cast<long>(rem);
  return secs;
}

std::string FormatFields(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "Z" for UTC, else "+hh:mm" / "-hh:mm"; seconds of an offset are dropped.
std::string FormatOffset(long offset) {
  if (offset == 0) return "Z";
  long zone = offset / 60;
  char sign = '+';
  // The sign comes off before the split into hours and minutes, so neither part prints its own:
  // -19800 s is -330 minutes, printed as -05:30.
  if (zone < 0) {
    sign = '-';
    zone = -zone;
  }
  return fmt::format("{}{:02d}:{:02d}", sign, zone / 60, zone % 60);
}

bool IsLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits from the front of rest.
bool TakeDigits(std::string_view& rest, std::size_t n, int& out) {
  if (rest.size() < n) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDigit(rest[i])) return false;
    v = v * 10 + (rest[i] - '0');
  }
  // Both out and rest change only on success, so an error can still quote the text from where the
  // digits should start.
  out = v;
  rest.remove_prefix(n);
  return true;
}

}  // namespace

std::string FormatRFC3339(Time t) {
  const std::int64_t secs = SplitSeconds(t);
  const long offset = LocalOffset(secs);
  // Adding the offset first makes UtcTm yield the local clock's fields.
  return FormatFields(UtcTm(secs + offset)) + FormatOffset(offset);
}

std::string FormatRFC3339Nano(Time t) {
  long nanos;
  const std::int64_t secs = SplitSeconds(t, &nanos);
  std::string out = FormatFields(UtcTm(secs));
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    // Padding to nine digits keeps leading zeros: 5,000,000 ns is "005000000", cut to "005". As
    // nanos is not zero, a digit remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  std::string_view rest = s;
  auto cannot = [&](std::string_view elem) {
    return Errorf("parsing time {} as {}: cannot parse {} as {}", Quote(s), Quote(kLayout),
                  Quote(rest), Quote(elem));
  };
  auto out_of_range = [&](std::string_view what) {
    return Errorf("parsing time {}: {} out of range", Quote(s), what);
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  struct Field {
    // The length of elem is also the number of digits to read.
    std::string_view sep;
    std::string_view elem;
    int* value;
    int min, max;
    std::string_view name;
  };
  const Field fields[] = {
      {"", "2006", &year, 0, 9999, "year"},     {"-", "01", &month, 1, 12, "month"},
      {"-", "02", &day, 1, 31, "day"},          {"T", "15", &hour, 0, 23, "hour"},
      {":", "04", &minute, 0, 59, "minute"},    {":", "05", &second, 0, 59, "second"},
  };
  for (const Field& f : fields) {
    if (!rest.starts_with(f.sep)) return cannot(f.sep);
    rest.remove_prefix(f.sep.size());
    if (!TakeDigits(rest, f.elem.size(), *f.value)) return cannot(f.elem);
    if (*f.value < f.min || *f.value > f.max) return out_of_range(f.name);
  }
  // The table lets through any day up to 31; the month's length needs the year as well, so
  // 2023-02-29 fails here. The month is known to be 1 to 12, as DaysIn requires.
  if (day > DaysIn(month, year)) return out_of_range("day");

  // Digits past the ninth are below a nanosecond and are dropped.
  long nanos = 0;
  // A point without a digit after it stays in rest and is refused as a bad zone.
  if (rest.size() >= 2 && rest[0] == '.' && IsDigit(rest[1])) {
    std::size_t n = 1;
    long scale = 100'000'000;
    for (; n < rest.size() && IsDigit(rest[n]); ++n) {
      nanos += (rest[n] - '0') * scale;
      // Reaches 0 after the ninth digit, so later ones are consumed but add nothing.
      scale /= 10;
    }
    rest.remove_prefix(n);
  }

  long offset = 0;
  if (rest.starts_with('Z')) {
    rest.remove_prefix(1);
  } else {
    // Parsed on a copy, so that errors quote the whole zone; rest moves on only once it is valid.
    std::string_view zone = rest;
    int zone_hour = 0, zone_minute = 0;
    if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return cannot("Z07:00");
    char sign = zone[0];
    zone.remove_prefix(1);
    if (!TakeDigits(zone, 2, zone_hour) || !zone.starts_with(':')) return cannot("Z07:00");
    zone.remove_prefix(1);
    if (!TakeDigits(zone, 2, zone_minute)) return cannot("Z07:00");
    if (zone_hour > 23) return out_of_range("time zone offset hour");
    if (zone_minute > 59) return out_of_range("time zone offset minute");
    offset = (zone_hour * 60L + zone_minute) * 60L;
    if (sign == '-') offset = -offset;
    rest = zone;
  }
  if (!rest.empty()) return Errorf("parsing time {}: extra text: {}", Quote(s), Quote(rest));

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The fields are clock time at the offset, so 12:00:00+02:00 is 10:00:00 UTC.
  std::int64_t secs = UtcSeconds(tm) - offset;
  // Borrowing a second before 1970 keeps the earliest representable times in range.
  if (secs < 0 && nanos > 0) {
    // The sum stays the same: -1 s and 999,999,999 ns become 0 s and -1 ns. For the earliest time,
    // -9,223,372,037 s would overflow the multiplication below, while -9,223,372,036 s fits.
    ++secs;
    nanos -= 1'000'000'000;
  }
  std::int64_t total;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, std::int64_t{nanos}, &total)) {
    return Errorf("parsing time {}: outside the range of representable times", Quote(s));
  }
  return Time(std::chrono::duration_cast<Time::duration>(nanoseconds(total)));
}

std::tm LocalTm(Time t) {
  const std::int64_t secs = SplitSeconds(t);
  const long offset = LocalOffset(secs);
  std::tm tm = UtcTm(secs + offset);
#ifndef _WIN32
  // UtcTm saw only shifted seconds, so the real offset is filled in here; Windows' tm lacks the
  // field.
  tm.tm_gmtoff = offset;
#endif
  return tm;
}

}  // namespace base
