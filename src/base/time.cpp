#include "base/time.hpp"

#include <limits>

namespace vexil {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr std::int64_t kUnixToInternal = (1969 * 365 + 1969 / 4 - 1969 / 100 + 1969 / 400) *
                                         kSecondsPerDay;

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Two's-complement arithmetic without undefined behaviour on overflow (Go wraps too).
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool isLeap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

struct Fields {
  std::int64_t year;
  int month, day, hour, minute, second;
};

Fields fieldsOf(std::int64_t internalSec) {
  const std::int64_t unix = internalSec - kUnixToInternal;
  const std::int64_t days = floorDiv(unix, kSecondsPerDay);
  const std::int64_t rem = unix - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  return {c.year,
          static_cast<int>(c.month),
          static_cast<int>(c.day),
          static_cast<int>(rem / 3600),
          static_cast<int>(rem % 3600 / 60),
          static_cast<int>(rem % 60)};
}

void appendPadded(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;  // years stay far inside the int64 range
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

std::string format(Time t, bool nanos) {
  const Fields f = fieldsOf(t.Unix() + kUnixToInternal);
  std::string out;
  out.reserve(32);
  appendPadded(out, f.year, 4);
  out.push_back('-');
  appendPadded(out, f.month, 2);
  out.push_back('-');
  appendPadded(out, f.day, 2);
  out.push_back('T');
  appendPadded(out, f.hour, 2);
  out.push_back(':');
  appendPadded(out, f.minute, 2);
  out.push_back(':');
  appendPadded(out, f.second, 2);
  if (nanos && t.Nanosecond() != 0) {
    std::string frac = std::to_string(t.Nanosecond());
    frac.insert(0, 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out.push_back('Z');
  return out;
}

// Go's time.quote: bytes outside printable ASCII become \xNN.
std::string quoteTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

Error cannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return Error::New("parsing time " + quoteTime(value) + " as " + quoteTime(kRFC3339Layout) +
                    ": cannot parse " + quoteTime(rest) + " as " + quoteTime(elem));
}

Error outOfRange(std::string_view value, std::string_view what) {
  return Error::New("parsing time " + quoteTime(value) + ": " + std::string(what) +
                    " out of range");
}

bool isDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits; fixed demands two.
bool getnum(std::string_view& s, bool fixed, int& out) {
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

}  // namespace

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    const std::int64_t carry = floorDiv(nsec, kNanosPerSecond);
    sec = wrapAdd(sec, carry);
    nsec -= carry * kNanosPerSecond;
  }
  return Time(wrapAdd(sec, kUnixToInternal), static_cast<std::int32_t>(nsec));
}

Time Time::FromUnixNano(std::int64_t nsec) { return FromUnix(0, nsec); }

Time Time::FromUnixMilli(std::int64_t msec) {
  return FromUnix(floorDiv(msec, 1000), (msec - floorDiv(msec, 1000) * 1000) * 1'000'000);
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second,
                std::int64_t nsec) {
  std::int64_t y = year;
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  y += floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  const std::int64_t days =
      daysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + (static_cast<std::int64_t>(day) - 1);
  const std::int64_t unix = days * kSecondsPerDay + static_cast<std::int64_t>(hour) * 3600 +
                            static_cast<std::int64_t>(minute) * 60 + second;
  return FromUnix(unix, nsec);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using std::chrono::system_clock;
  using Dur = system_clock::duration;
  constexpr auto kMaxSec =
      std::chrono::duration_cast<std::chrono::seconds>(Dur::max()).count() - 1;
  constexpr auto kMinSec =
      std::chrono::duration_cast<std::chrono::seconds>(Dur::min()).count() + 1;
  const std::int64_t sec = Unix();
  if (sec > kMaxSec) return system_clock::time_point(Dur::max());
  if (sec < kMinSec) return system_clock::time_point(Dur::min());
  return system_clock::time_point(std::chrono::duration_cast<Dur>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec_)));
}

std::int64_t Time::Unix() const { return wrapAdd(sec_, -kUnixToInternal); }

std::int64_t Time::UnixMilli() const { return wrapAdd(wrapMul(Unix(), 1000), nsec_ / 1'000'000); }

std::int64_t Time::UnixNano() const { return wrapAdd(wrapMul(Unix(), kNanosPerSecond), nsec_); }

int Time::Year() const { return static_cast<int>(fieldsOf(sec_).year); }
int Time::Month() const { return fieldsOf(sec_).month; }
int Time::Day() const { return fieldsOf(sec_).day; }
int Time::Hour() const { return fieldsOf(sec_).hour; }
int Time::Minute() const { return fieldsOf(sec_).minute; }
int Time::Second() const { return fieldsOf(sec_).second; }

Time Time::Add(std::chrono::nanoseconds d) const {
  const std::int64_t n = d.count();
  std::int64_t sec = wrapAdd(sec_, n / kNanosPerSecond);
  std::int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    sec = wrapAdd(sec, 1);
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    sec = wrapAdd(sec, -1);
    nsec += kNanosPerSecond;
  }
  return Time(sec, static_cast<std::int32_t>(nsec));
}

std::chrono::nanoseconds Time::Sub(Time u) const {
  const __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (d > kMax) return std::chrono::nanoseconds(kMax);
  if (d < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

Time Time::Truncate(std::chrono::nanoseconds d) const {
  const std::int64_t n = d.count();
  if (n <= 0) return *this;
  const __int128 total = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  __int128 rem = total % n;
  if (rem < 0) rem += n;
  const __int128 t = total - rem;
  __int128 sec = t / kNanosPerSecond;
  __int128 nsec = t % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    sec -= 1;
  }
  return Time(static_cast<std::int64_t>(sec), static_cast<std::int32_t>(nsec));
}

std::string FormatRFC3339Nano(Time t) { return format(t, true); }

std::string FormatRFC3339(Time t) { return format(t, false); }

Result<Time> ParseRFC3339(std::string_view text) {
  std::string_view value = text;
  auto literal = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };

  // 2006
  if (value.size() < 4 || !isDigit(value, 0) || !isDigit(value, 1) || !isDigit(value, 2) ||
      !isDigit(value, 3)) {
    return cannotParse(text, value, "2006");
  }
  const int year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 +
                   (value[3] - '0');
  value.remove_prefix(4);
  if (!literal('-')) return cannotParse(text, value, "-");
  // 01
  int month = 0;
  std::string_view hold = value;
  if (!getnum(value, true, month)) return cannotParse(text, hold, "01");
  if (month < 1 || month > 12) return outOfRange(text, "month");
  if (!literal('-')) return cannotParse(text, value, "-");
  // 02 (validated against the month at the end)
  int day = 0;
  hold = value;
  if (!getnum(value, true, day)) return cannotParse(text, hold, "02");
  if (!literal('T')) return cannotParse(text, value, "T");
  // 15: one or two digits
  int hour = 0;
  hold = value;
  if (!getnum(value, false, hour)) return cannotParse(text, hold, "15");
  if (hour >= 24) return outOfRange(text, "hour");
  if (!literal(':')) return cannotParse(text, value, ":");
  int minute = 0;
  hold = value;
  if (!getnum(value, true, minute)) return cannotParse(text, hold, "04");
  if (minute >= 60) return outOfRange(text, "minute");
  if (!literal(':')) return cannotParse(text, value, ":");
  int second = 0;
  hold = value;
  if (!getnum(value, true, second)) return cannotParse(text, hold, "05");
  if (second >= 60) return outOfRange(text, "second");
  // Optional fraction: "." or "," and digits; digits past the ninth are dropped.
  std::int64_t nsec = 0;
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value, 1)) {
    std::size_t n = 2;
    while (isDigit(value, n)) ++n;
    const std::size_t used = n > 10 ? 10 : n;
    for (std::size_t i = 1; i < used; ++i) nsec = nsec * 10 + (value[i] - '0');
    for (std::size_t i = used; i < 10; ++i) nsec *= 10;
    value.remove_prefix(n);
  }
  // Z07:00
  std::int64_t offset = 0;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
  } else {
    hold = value;
    if (value.size() < 6 || value[3] != ':') return cannotParse(text, hold, "Z07:00");
    std::string_view hh = value.substr(1, 2);
    std::string_view mm = value.substr(4, 2);
    int oh = 0;
    int om = 0;
    if (!getnum(hh, true, oh) || !getnum(mm, true, om) || (value[0] != '+' && value[0] != '-')) {
      return cannotParse(text, hold, "Z07:00");
    }
    value.remove_prefix(6);
    // Go accepts offsets of 24 hours or 60 minutes, as some writers produce them.
    if (oh > 24) return outOfRange(text, "time zone offset hour");
    if (om > 60) return outOfRange(text, "time zone offset minute");
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (hold[0] == '-') offset = -offset;
  }
  if (!value.empty()) {
    return Error::New("parsing time " + quoteTime(text) + ": extra text: " + quoteTime(value));
  }
  if (day < 1 || day > daysIn(month, year)) return outOfRange(text, "day");
  return Time::Date(year, month, day, hour, minute, second, nsec).Add(std::chrono::seconds(-offset));
}

}  // namespace vexil
