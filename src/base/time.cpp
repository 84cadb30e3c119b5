/*
 * Converts between instants, counted in microseconds since the epoch, ISO-8601 text and local
 * calendar fields. Parsing reads the text with a small cursor class, checks the fields and then
 * either applies the given offset or, without one, treats the time as local through fromLocal.
 * Calendar arithmetic is done here on day numbers, while zone offsets come from the C library's
 * localtime_r. Division rounds down wherever times before 1970 would otherwise be split wrongly.
 */
#include "base/time.h"

#include "base/error.h"

#include <algorithm>
#include <ctime>

namespace trevix {
namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kUsPerDay = kSecondsPerDay * kUsPerSecond;
// Days on either side of the epoch that microseconds in an int64 can hold, with a margin.
constexpr std::int64_t kMaxDays = 106'751'990;

// C++ division rounds toward zero, which would put the second before the epoch on day 0: -1 /
// 86400 is 0, while floorDiv gives -1.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  return a - floorDiv(a, b) * b;
}

// Proleptic Gregorian calendar <-> days since 1970-01-01 (H. Hinnant's algorithms).
constexpr std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so that the leap day is the last day of a year and shifts no
  // month after it. January and February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // The day within the March-based year; (153 * n + 2) / 5 gives the days before month n, with
  // March as 0: April gives 155 / 5 = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146,097 days, and 719,468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01, era 4 and day 135,080 within it give 584,388 + 135,080 - 719,468 = 0.
  return era * 146'097 + doe - 719'468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of daysFromCivil, by the same March-based eras.
constexpr Civil civilFromDays(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = floorDiv(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes the leap days out of the day count first, so that dividing by 365 gives the year of the
  // era, 0 to 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool isLeapYear(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr int daysInMonth(std::int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table directly.
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Expects a value that is not negative, as the zeros go in front of the digits. A value wider than
// `width` is written in full.
void appendPadded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// The zone's UTC offset at an instant; zero where the C library cannot say (far years).
int utcOffsetAt(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// A cursor over the text. Its methods move forward only when they succeed, so a failed attempt
// leaves the position for the next one.
class Reader {
 public:
  explicit Reader(std::string_view s) : m_s(s) {}

  bool atEnd() const { return m_i >= m_s.size(); }
  char peek() const { return atEnd() ? '\0' : m_s[m_i]; }
  bool peekDigit() const { return !atEnd() && m_s[m_i] >= '0' && m_s[m_i] <= '9'; }

  bool take(char c) {
    if (atEnd() || m_s[m_i] != c) return false;
    ++m_i;
    return true;
  }

  bool takeAnyOf(std::string_view set) {
    if (atEnd() || set.find(m_s[m_i]) == std::string_view::npos) return false;
    ++m_i;
    return true;
  }

  // Exactly `n` digits.
  std::optional<int> digits(int n) {
    if (m_i + static_cast<std::size_t>(n) > m_s.size()) return std::nullopt;
    int value = 0;
    for (int k = 0; k < n; ++k) {
      const char c = m_s[m_i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    m_i += static_cast<std::size_t>(n);
    return value;
  }

  // One or more digits read as a fraction in microseconds; digits past the sixth are dropped.
  std::optional<std::int64_t> fraction() {
    if (!peekDigit()) return std::nullopt;
    std::int64_t us = 0;
    int count = 0;
    while (peekDigit()) {
      // Further digits are still consumed, but adding them could overflow.
      if (count < 6) {
        us = us * 10 + (m_s[m_i] - '0');
        ++count;
      }
      ++m_i;
    }
    // Scales short fractions up: "25" is read as 25 and multiplied by 10 four times to 250,000
    // microseconds.
    for (; count < 6; ++count) us *= 10;
    return us;
  }

 private:
  std::string_view m_s;
  std::size_t m_i = 0;
};

// Reads a date, then optionally a time and a zone. Strict mode requires hyphens, a T, seconds and
// a zone; the lenient mode also takes compact forms such as 20240131T1030, a space for the T, and
// missing trailing fields.
std::optional<Instant> parse(std::string_view text, bool strict) {
  Reader r(text);

  std::int64_t year;
  // A signed year has exactly six digits, an unsigned one four.
  if (r.peek() == '+' || r.peek() == '-') {
    const bool negative = r.peek() == '-';
    r.take(r.peek());
    const auto y = r.digits(6);
    if (!y) return std::nullopt;
    year = negative ? -*y : *y;
  } else {
    const auto y = r.digits(4);
    if (!y) return std::nullopt;
    year = *y;
  }
  // The first hyphen decides for the whole date: with it the second one is required, without it a
  // second one fails as a digit.
  const bool extendedDate = r.take('-');
  if (strict && !extendedDate) return std::nullopt;
  const auto month = r.digits(2);
  if (!month || (extendedDate && !r.take('-'))) return std::nullopt;
  const auto day = r.digits(2);
  // The month is checked before daysInMonth uses it as an index.
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(year, *month)) {
    return std::nullopt;
  }
  const std::int64_t days = daysFromCivil(year, *month, *day);
  // Six-digit years go beyond the roughly 292,000 years that can be held on either side of 1970;
  // they are turned down before the day count is multiplied.
  if (days < -kMaxDays || days > kMaxDays) return std::nullopt;

  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t fractionUs = 0;  // of the last field given, scaled below
  std::int64_t lastFieldSeconds = 1;
  bool hasTime = false;
  std::optional<int> offsetSeconds;

  if (!r.atEnd()) {
    if (!r.takeAnyOf(strict ? "Tt" : "Tt ")) return std::nullopt;
    hasTime = true;
    const auto h = r.digits(2);
    if (!h) return std::nullopt;
    hour = *h;
    lastFieldSeconds = 3600;
    const bool extendedTime = r.take(':');
    if (extendedTime || (!strict && r.peekDigit())) {
      const auto m = r.digits(2);
      if (!m) return std::nullopt;
      minute = *m;
      lastFieldSeconds = 60;
      // Minutes and seconds must be separated alike: in "12:3045" no second colon follows, so "45"
      // stays unread and the end check refuses the text.
      if (extendedTime ? r.take(':') : r.peekDigit()) {
        const auto s = r.digits(2);
        if (!s) return std::nullopt;
        second = *s;
        lastFieldSeconds = 1;
      }
    }
    if (strict && lastFieldSeconds != 1) return std::nullopt;
    if (r.takeAnyOf(".,")) {
      const auto f = r.fraction();
      if (!f) return std::nullopt;
      fractionUs = *f;
    }
    if (r.takeAnyOf("Zz")) {
      offsetSeconds = 0;
    } else if (r.peek() == '+' || r.peek() == '-') {
      const int sign = r.peek() == '-' ? -1 : 1;
      r.take(r.peek());
      const auto oh = r.digits(2);
      if (!oh) return std::nullopt;
      int om = 0;
      const bool colon = r.take(':');
      if (strict && !colon) return std::nullopt;
      if (colon || r.peekDigit()) {
        const auto m = r.digits(2);
        if (!m) return std::nullopt;
        om = *m;
      }
      if (*oh > 23 || om > 59) return std::nullopt;
      offsetSeconds = sign * (*oh * 3600 + om * 60);
    }
  }
  // Leftover text makes the whole input invalid.
  if (!r.atEnd() || (strict && !offsetSeconds)) return std::nullopt;
  // Hour 24 and a leap second's 60 are refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  // The fraction belongs to the last field given: "T10.5" is half an hour, 500,000 * 3600
  // microseconds or 30 minutes.
  const Duration fraction(fractionUs * lastFieldSeconds);
  // A date alone is local midnight, and a time without a zone is local time.
  if (!hasTime || !offsetSeconds) {
    return fromLocal(static_cast<int>(year), *month, *day, hour, minute, second) + fraction;
  }
  // The offset is subtracted because local time is UTC plus offset: 12:00+02:00 is 10:00 UTC.
  const std::int64_t seconds =
      days * kSecondsPerDay + hour * 3600 + minute * 60 + second - *offsetSeconds;
  return Instant::fromMicrosecondsSinceEpoch(seconds * kUsPerSecond) + fraction;
}

}  // namespace

std::string Instant::toIso8601() const {
  const std::int64_t days = floorDiv(m_us, kUsPerDay);
  // Not m_us - days * kUsPerDay: at the ends of the range that product overflows.
  std::int64_t inDay = m_us % kUsPerDay;
  if (inDay < 0) inDay += kUsPerDay;
  const Civil date = civilFromDays(days);
  std::string out;
  out.reserve(32);
  // Other years get a sign and six digits, the form that parse reads back.
  if (date.year >= 0 && date.year <= 9999) {
    appendPadded(out, date.year, 4);
  } else {
    out.push_back(date.year < 0 ? '-' : '+');
    appendPadded(out, date.year < 0 ? -date.year : date.year, 6);
  }
  out.push_back('-');
  appendPadded(out, date.month, 2);
  out.push_back('-');
  appendPadded(out, date.day, 2);
  out.push_back('T');
  const std::int64_t seconds = inDay / kUsPerSecond;
  appendPadded(out, seconds / 3600, 2);
  out.push_back(':');
  appendPadded(out, seconds / 60 % 60, 2);
  out.push_back(':');
  appendPadded(out, seconds % 60, 2);
  out.push_back('.');
  const std::int64_t us = inDay % kUsPerSecond;
  // Whole milliseconds are written with three digits and anything finer with six, so no
  // microsecond is lost.
  if (us % 1000 == 0) {
    appendPadded(out, us / 1000, 3);
  } else {
    appendPadded(out, us, 6);
  }
  out.push_back('Z');
  return out;
}

Instant Instant::systemNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return fromMicrosecondsSinceEpoch(std::chrono::duration_cast<Duration>(now).count());
}

std::optional<Instant> parseIso8601(std::string_view text) {
  return parse(text, false);
}

Instant parseIso8601Strict(std::string_view text) {
  if (auto instant = parse(text, true)) return *instant;
  throw Error("invalid_time",
              "\"" + std::string(text) + "\" is not an ISO-8601 time with seconds and a zone.");
}

LocalDateTime toLocal(Instant instant) {
  const std::int64_t us = instant.microsecondsSinceEpoch();
  // Rounding down keeps the microsecond field in 0 to 999,999: one microsecond before the epoch is
  // second -1 and microsecond 999,999.
  const std::int64_t seconds = floorDiv(us, kUsPerSecond);
  LocalDateTime out;
  out.microsecond = static_cast<int>(us - seconds * kUsPerSecond);
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm)) {
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    // The C library counts Sunday as 0; here the week runs from Monday as 1 to Sunday as 7.
    out.weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
    out.utcOffsetSeconds = static_cast<int>(tm.tm_gmtoff);
    return out;
  }
  // Beyond what the C library handles: UTC fields.
  const std::int64_t days = floorDiv(seconds, kSecondsPerDay);
  const std::int64_t inDay = seconds - days * kSecondsPerDay;
  const Civil date = civilFromDays(days);
  out.year = static_cast<int>(date.year);
  out.month = date.month;
  out.day = date.day;
  out.hour = static_cast<int>(inDay / 3600);
  out.minute = static_cast<int>(inDay / 60 % 60);
  out.second = static_cast<int>(inDay % 60);
  out.weekday = static_cast<int>(floorMod(days + 3, 7)) + 1;  // 1970-01-01 was a Thursday
  out.utcOffsetSeconds = 0;
  return out;
}

Instant fromLocal(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  // Out-of-range fields carry over, as with mktime (month 13 is January of the next year).
  const std::int64_t y = year + floorDiv(month - 1, 12);
  const int m = static_cast<int>(floorMod(month - 1, 12)) + 1;
  // The day is added as a distance from the first of the month, so day 0 is the last day of the
  // month before, and day 32 runs on into the next.
  const std::int64_t wall = (daysFromCivil(y, m, 1) + (day - 1)) * kSecondsPerDay +
                            std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;

  // The offsets in force a day either side bound the candidates: the wall time is valid under
  // one of them, both (a repeated hour) or neither (a skipped hour).
  const int before = utcOffsetAt(wall - kSecondsPerDay);
  const int after = utcOffsetAt(wall + kSecondsPerDay);
  const std::int64_t underBefore = wall - before;
  const std::int64_t underAfter = wall - after;
  // A candidate fits when the zone really has the assumed offset at that instant. Say clocks go
  // from +1 h to +2 h at 02:00: for 02:30 the candidates are 01:30 and 00:30 UTC, where +2 h and
  // +1 h apply, so neither fits. The old offset is used, and 01:30 UTC shows as 03:30.
  const bool beforeFits = utcOffsetAt(underBefore) == before;
  const bool afterFits = utcOffsetAt(underAfter) == after;
  std::int64_t seconds;
  if (beforeFits && afterFits) {
    // In a repeated hour the first occurrence is taken. On ordinary days both candidates are the
    // same instant.
    seconds = std::min(underBefore, underAfter);
  } else if (afterFits) {
    seconds = underAfter;
  } else {
    // Either only the old offset fits, or the time was skipped: the old offset then lands as far
    // past the gap as the time was into it.
    seconds = underBefore;
  }
  return Instant::fromMicrosecondsSinceEpoch(seconds * kUsPerSecond + microsecond);
}

std::strong_ordering compareIso8601Times(std::string_view a, std::string_view b) {
  const std::optional<Instant> first = parseIso8601(a);
  const std::optional<Instant> second = parseIso8601(b);
  // Comparing instants makes different spellings of one moment equal, such as 12:00+02:00 and
  // 10:00Z on the same date. If either text does not parse, both are compared as plain text.
  if (first && second) return *first <=> *second;
  return a <=> b;
}

Instant startOfLocalDay(Instant instant) {
  // Goes through the calendar date and does not subtract the time of day, since a local day with
  // an offset change is not 24 hours long.
  const LocalDateTime local = toLocal(instant);
  return fromLocal(local.year, local.month, local.day);
}

}  // namespace trevix
