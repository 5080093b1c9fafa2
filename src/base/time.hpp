#pragma once
// Wall-clock instants in UTC with nanosecond precision.
//
// A default-constructed Time is the zero time 0001-01-01T00:00:00Z (IsZero), which is how
// records mark "not set". The representation (seconds since the zero time plus nanoseconds)
// reaches far past and future dates, so values read from files or tokens never overflow it.
//
//   Time now = Time::Now();
//   std::string text = FormatRFC3339Nano(now);         // "2024-05-01T10:20:30.123Z"
//   Result<Time> t = ParseRFC3339("2024-05-01T12:20:30+02:00");
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexil {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The current wall-clock time (no monotonic reading is kept).
  static Time Now();
  // Seconds and nanoseconds since 1970-01-01T00:00:00Z; nsec outside [0, 1e9) is carried.
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);
  static Time FromUnixNano(std::int64_t nsec);
  static Time FromUnixMilli(std::int64_t msec);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // A calendar date and clock time in UTC. Values outside their usual ranges are
  // normalised (month 13 is January of the next year, second 60 the next minute, ...).
  static Time Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   std::int64_t nsec = 0);

  // Clamped to the range of system_clock (about 1678..2262).
  std::chrono::system_clock::time_point ToSys() const;

  // Unix time in seconds, milliseconds and nanoseconds. UnixNano/UnixMilli wrap outside
  // the int64 range as Go's do (UnixNano covers about 1678..2262).
  std::int64_t Unix() const;
  std::int64_t UnixMilli() const;
  std::int64_t UnixNano() const;
  // The nanosecond within the second, [0, 999999999].
  int Nanosecond() const { return nsec_; }

  // Calendar fields in UTC.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;    // 1..31
  int Hour() const;
  int Minute() const;
  int Second() const;

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  Time Add(std::chrono::nanoseconds d) const;
  // t - u, saturated to the range of std::chrono::nanoseconds.
  std::chrono::nanoseconds Sub(Time u) const;
  // Rounds down to a multiple of d since the zero time (d <= 0 returns t unchanged).
  Time Truncate(std::chrono::nanoseconds d) const;

  bool Before(Time u) const { return *this < u; }
  bool After(Time u) const { return *this > u; }
  bool Equal(Time u) const { return *this == u; }
  friend constexpr auto operator<=>(const Time&, const Time&) = default;
  friend constexpr bool operator==(const Time&, const Time&) = default;

 private:
  constexpr Time(std::int64_t sec, std::int32_t nsec) : sec_(sec), nsec_(nsec) {}

  std::int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  std::int32_t nsec_ = 0;  // [0, 1e9)
};

// RFC 3339 in UTC with "Z" and the fraction as needed: up to nine digits, trailing zeros
// removed, no dot for a whole second ("2006-01-02T15:04:05.5Z").
std::string FormatRFC3339Nano(Time t);
// RFC 3339 in UTC to the second ("2006-01-02T15:04:05Z").
std::string FormatRFC3339(Time t);

// Parses "2006-01-02T15:04:05Z07:00" with an optional fraction ("." or "," and digits, at
// most nine significant) and either "Z" or a numeric offset; the result is in UTC.
// Errors read like Go's: parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse ...
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace vexil
