#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

using Duration = std::chrono::microseconds;

// A UTC instant with microsecond resolution. Obtain "now" only from a Clock.
class Instant {
 public:
  // The Unix epoch. Present so that Instant can sit in containers; records never rely on it.
  constexpr Instant() = default;

  static constexpr Instant fromMicrosecondsSinceEpoch(std::int64_t us) { return Instant(us); }
  static constexpr Instant fromMillisecondsSinceEpoch(std::int64_t ms) {
    return Instant(ms * 1000);
  }

  constexpr std::int64_t microsecondsSinceEpoch() const { return m_us; }
  // Rounds toward negative infinity, so instants before 1970 keep their order.
  constexpr std::int64_t millisecondsSinceEpoch() const {
    return m_us >= 0 ? m_us / 1000 : -((-m_us + 999) / 1000);
  }

  constexpr auto operator<=>(const Instant&) const = default;
  constexpr Instant operator+(Duration d) const { return Instant(m_us + d.count()); }
  constexpr Instant operator-(Duration d) const { return Instant(m_us - d.count()); }
  constexpr Duration operator-(Instant other) const { return Duration(m_us - other.m_us); }
  constexpr Instant& operator+=(Duration d) {
    m_us += d.count();
    return *this;
  }

  // "YYYY-MM-DDTHH:MM:SS.fffZ" in UTC; six fraction digits when there is a sub-millisecond part.
  // Years outside 0..9999 are written with a sign and six digits ("-000001", "+010000").
  std::string toIso8601() const;

  // The system's wall clock. Only the real Clock calls this.
  static Instant systemNow();

 private:
  constexpr explicit Instant(std::int64_t us) : m_us(us) {}
  std::int64_t m_us = 0;
};

// The first and last instants of years 1 to 9999, the range every reader of ISO-8601 text takes:
// instants from outside are refused where values from others are decoded, and clamped where
// they are written as text for others.
inline constexpr Instant kEarliestCivilInstant =
    Instant::fromMicrosecondsSinceEpoch(-62'135'596'800'000'000);
inline constexpr Instant kLatestCivilInstant =
    Instant::fromMicrosecondsSinceEpoch(253'402'300'799'999'999);

// Lenient ISO-8601 reading, for times held as text in records and documents: a date
// ("2026-12-16" or "20261216", optionally signed six-digit years), optionally followed by 'T', 't'
// or a space and a time ("HH", "HH:MM", "HH:MM:SS" or the basic forms without colons), a fraction
// of the last field given ('.' or ',' and digits; digits past the sixth are dropped), then 'Z', 'z'
// or an offset ("+HH", "+HH:MM", "+HHMM"). No zone means local time. Any other text, or a date
// that does not exist (February 30), is absent; this never throws.
std::optional<Instant> parseIso8601(std::string_view text);

// Strict reading for files that must fail on a bad time: the extended form with 'T' (or 't'),
// seconds, an optional fraction and a mandatory zone ('Z', 'z' or "+HH:MM"). Throws trevix::Error
// with code "invalid_time".
Instant parseIso8601Strict(std::string_view text);

// The order of two times held as text: by their instants when both read as ISO-8601, else by the
// texts. Text order alone misplaces times written with three and with six fraction digits
// ("...00.000100Z" sorts before "...00.000Z").
std::strong_ordering compareIso8601Times(std::string_view a, std::string_view b);

// Calendar fields of an instant in the local time zone (the process's TZ).
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  int weekday = 4;  // 1 = Monday .. 7 = Sunday
  int utcOffsetSeconds = 0;
};

LocalDateTime toLocal(Instant instant);

// The instant of the given local wall-clock time. A time skipped by a daylight-saving change is
// moved forward past the gap; a repeated time takes the earlier instant. Out-of-range fields carry
// over as with mktime (month 13 is January of the next year, day 0 the last of the month before).
Instant fromLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                  int microsecond = 0);

// Midnight at the start of the instant's local day.
Instant startOfLocalDay(Instant instant);

}  // namespace trevix
