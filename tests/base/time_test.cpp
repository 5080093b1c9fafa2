#include "base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vexil {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimeTest, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  Result<Time> parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimeTest, UnixConversions) {
  const Time t = Time::FromUnix(1700000000, 123456789);
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.Nanosecond(), 123456789);
  EXPECT_EQ(t.UnixNano(), 1700000000123456789);
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  EXPECT_EQ(Time::FromUnixNano(1700000000123456789), t);
  EXPECT_EQ(Time::FromUnixMilli(1700000000123), Time::FromUnix(1700000000, 123000000));
  // Nanoseconds outside one second carry into the seconds, in both directions.
  EXPECT_EQ(Time::FromUnix(10, -1), Time::FromUnix(9, 999999999));
  EXPECT_EQ(Time::FromUnix(10, 2500000000), Time::FromUnix(12, 500000000));
  EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixNano(-1).Nanosecond(), 999999999);
  EXPECT_EQ(Time::FromUnixMilli(-1), Time::FromUnix(-1, 999000000));
  EXPECT_EQ(Time::FromSys(t.ToSys()), t);
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.123456789Z");
}

TEST(TimeTest, NowIsCurrentWallClock) {
  const auto before = std::chrono::system_clock::now();
  const Time now = Time::Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(now.ToSys(), std::chrono::time_point_cast<std::chrono::system_clock::duration>(before));
  EXPECT_LE(now.ToSys(), after);
}

TEST(TimeTest, CalendarFields) {
  const Time t = Time::Date(2024, 2, 29, 23, 59, 58, 7);
  EXPECT_EQ(t.Year(), 2024);
  EXPECT_EQ(t.Month(), 2);
  EXPECT_EQ(t.Day(), 29);
  EXPECT_EQ(t.Hour(), 23);
  EXPECT_EQ(t.Minute(), 59);
  EXPECT_EQ(t.Second(), 58);
  EXPECT_EQ(t.Nanosecond(), 7);
  // Out-of-range values normalise as Go's time.Date does.
  EXPECT_EQ(Time::Date(2023, 13, 1), Time::Date(2024, 1, 1));
  EXPECT_EQ(Time::Date(2023, 2, 29), Time::Date(2023, 3, 1));
  EXPECT_EQ(Time::Date(2023, 1, 1, 0, 0, 60), Time::Date(2023, 1, 1, 0, 1, 0));
  EXPECT_EQ(Time::Date(2023, 0, 1), Time::Date(2022, 12, 1));
  EXPECT_EQ(Time::Date(1970, 1, 1), Time::FromUnix(0));
}

TEST(TimeTest, ArithmeticAndComparison) {
  const Time a = Time::FromUnix(100, 900000000);
  const Time b = a.Add(nanoseconds(200000000));
  EXPECT_EQ(b, Time::FromUnix(101, 100000000));
  EXPECT_EQ(b.Sub(a), nanoseconds(200000000));
  EXPECT_EQ(a.Sub(b), nanoseconds(-200000000));
  EXPECT_EQ(a.Add(nanoseconds(-900000001)), Time::FromUnix(99, 999999999));
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_TRUE(a.Equal(Time::FromUnix(100, 900000000)));
  EXPECT_LT(Time(), a);
  // Differences beyond ~292 years saturate instead of wrapping.
  EXPECT_EQ(Time::Date(9999, 1, 1).Sub(Time()), nanoseconds::max());
  EXPECT_EQ(Time().Sub(Time::Date(9999, 1, 1)), nanoseconds::min());
  EXPECT_EQ(a.Truncate(seconds(1)), Time::FromUnix(100));
  EXPECT_EQ(a.Truncate(nanoseconds(0)), a);
  EXPECT_EQ(Time::FromUnix(-1, 500000000).Truncate(seconds(1)), Time::FromUnix(-1));
}

TEST(TimeTest, FormatTrimsFraction) {
  struct Case {
    std::int64_t nsec;
    std::string nano;
  };
  const Case cases[] = {
      {0, "2024-05-01T10:20:30Z"},
      {500000000, "2024-05-01T10:20:30.5Z"},
      {120000000, "2024-05-01T10:20:30.12Z"},
      {1, "2024-05-01T10:20:30.000000001Z"},
      {100, "2024-05-01T10:20:30.0000001Z"},
      {999999999, "2024-05-01T10:20:30.999999999Z"},
  };
  for (const Case& c : cases) {
    const Time t = Time::Date(2024, 5, 1, 10, 20, 30, c.nsec);
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
    EXPECT_EQ(FormatRFC3339(t), "2024-05-01T10:20:30Z");
    Result<Time> back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << c.nano << ": " << back.error().Message();
    EXPECT_EQ(*back, t) << c.nano;
  }
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(10000, 1, 1)), "10000-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(0, 12, 31)), "0000-12-31T00:00:00Z");
}

TEST(TimeTest, ParseConvertsOffsetsToUTC) {
  struct Case {
    std::string in;
    std::string utc;
  };
  const Case cases[] = {
      {"2024-05-01T12:20:30+02:00", "2024-05-01T10:20:30Z"},
      {"2024-05-01T00:20:30+02:00", "2024-04-30T22:20:30Z"},
      {"2024-12-31T23:30:00-01:30", "2025-01-01T01:00:00Z"},
      {"2024-05-01T10:20:30-00:00", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30.25+05:45", "2024-05-01T04:35:30.25Z"},
      // Go's parser also takes a one-digit hour, a comma before the fraction, more than
      // nine fraction digits (dropped) and offsets of 24 hours.
      {"2024-05-01T7:20:30Z", "2024-05-01T07:20:30Z"},
      {"2024-05-01T10:20:30,5Z", "2024-05-01T10:20:30.5Z"},
      {"2024-05-01T10:20:30.1234567899Z", "2024-05-01T10:20:30.123456789Z"},
      {"2024-05-01T10:20:30+24:00", "2024-04-30T10:20:30Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.utc) << c.in;
  }
}

TEST(TimeTest, ParseRejectsMalformedText) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-05-01", R"(parsing time "2024-05-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2024-05-01 10:20:30Z",
       R"(parsing time "2024-05-01 10:20:30Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:20:30Z" as "T")"},
      {"2024-05-01t10:20:30Z",
       R"(parsing time "2024-05-01t10:20:30Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t10:20:30Z" as "T")"},
      {"2024-05-01T10:20:30z",
       R"(parsing time "2024-05-01T10:20:30z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2024-05-01T10:20:30",
       R"(parsing time "2024-05-01T10:20:30" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-5-01T10:20:30Z",
       R"(parsing time "2024-5-01T10:20:30Z" as "2006-01-02T15:04:05Z07:00": cannot parse "5-01T10:20:30Z" as "01")"},
      {"24-05-01T10:20:30Z",
       R"(parsing time "24-05-01T10:20:30Z" as "2006-01-02T15:04:05Z07:00": cannot parse "24-05-01T10:20:30Z" as "2006")"},
      {"2024-13-01T10:20:30Z", R"(parsing time "2024-13-01T10:20:30Z": month out of range)"},
      {"2023-02-29T10:20:30Z", R"(parsing time "2023-02-29T10:20:30Z": day out of range)"},
      {"2024-04-31T10:20:30Z", R"(parsing time "2024-04-31T10:20:30Z": day out of range)"},
      {"2024-05-00T10:20:30Z", R"(parsing time "2024-05-00T10:20:30Z": day out of range)"},
      {"2024-05-01T24:00:00Z", R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
      {"2024-05-01T10:60:00Z", R"(parsing time "2024-05-01T10:60:00Z": minute out of range)"},
      {"2024-05-01T10:20:60Z", R"(parsing time "2024-05-01T10:20:60Z": second out of range)"},
      {"2024-05-01T10:20:30+25:00", R"(parsing time "2024-05-01T10:20:30+25:00": time zone offset hour out of range)"},
      {"2024-05-01T10:20:30+0200",
       R"(parsing time "2024-05-01T10:20:30+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-05-01T10:20:30Zjunk", R"(parsing time "2024-05-01T10:20:30Zjunk": extra text: "junk")"},
      {"2024-05-01T10:20:30.Z",
       R"(parsing time "2024-05-01T10:20:30.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-05-01T10:20:30Z\n", R"(parsing time "2024-05-01T10:20:30Z\x0a": extra text: "\x0a")"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().Message(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace vexil
