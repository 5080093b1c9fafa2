// libFuzzer target: the strict and lenient JSON decoders, on a record with every member kind
// the codebase uses (strings, integers of each width, bools, times, byte strings, a nested
// record, lists, string maps, optionals, a raw value) and on the ad-hoc Value.
//
// The whole input is one document. Checks:
//   - Valid and Validate agree; whatever a decoder or RawValue::Parse accepts is Valid.
//   - A document DecodeStrict accepts, Decode accepts too, with the same value.
//   - A decoded record encodes (unless a time ended up outside years 0..9999), and its encoding
//     decodes to the same record (strictly too when the input was strictly valid) and encodes to
//     the same text again; the indented encoding decodes to the same record too.
//   - A decoded Value encodes, and its encoding decodes to an equal Value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace {

using namespace vexil;

struct Inner {
  std::string name;
  std::int64_t count = 0;
  std::optional<bool> flag;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Doc {
  std::string text;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::uint16_t u16 = 0;
  std::uint8_t u8 = 0;
  bool flag = false;
  Time when;
  Bytes data;
  Inner inner;
  std::vector<Inner> items;
  std::vector<std::string> names;
  std::map<std::string, std::int64_t> counts;
  std::map<std::string, Inner> byName;
  std::optional<std::string> note;
  std::optional<Inner> extra;
  std::optional<Time> until;
  std::string omitted;
  Bytes omittedData;
  json::RawValue raw;
  friend bool operator==(const Doc&, const Doc&) = default;
};

}  // namespace

template <>
inline constexpr auto vexil::json::kFields<Inner> = vexil::json::Fields(
    vexil::json::Field("name", &Inner::name), vexil::json::Field("count", &Inner::count, vexil::json::kOmitEmpty),
    vexil::json::Field("flag", &Inner::flag));

template <>
inline constexpr auto vexil::json::kFields<Doc> = [] {
  using vexil::json::Field;
  using vexil::json::kOmitEmpty;
  return vexil::json::Fields(
      Field("text", &Doc::text), Field("i64", &Doc::i64), Field("u64", &Doc::u64), Field("i32", &Doc::i32),
      Field("u16", &Doc::u16), Field("u8", &Doc::u8), Field("flag", &Doc::flag), Field("when", &Doc::when),
      Field("data", &Doc::data), Field("inner", &Doc::inner), Field("items", &Doc::items),
      Field("names", &Doc::names, kOmitEmpty), Field("counts", &Doc::counts), Field("by_name", &Doc::byName),
      Field("note", &Doc::note), Field("extra", &Doc::extra, kOmitEmpty), Field("until", &Doc::until),
      Field("omitted", &Doc::omitted, kOmitEmpty), Field("omitted_data", &Doc::omittedData, kOmitEmpty),
      Field("raw", &Doc::raw, kOmitEmpty));
}();

namespace {

bool timesInRange(const Doc& d) {
  auto ok = [](Time t) { return t.Year() >= 0 && t.Year() <= 9999; };
  return ok(d.when) && (!d.until || ok(*d.until));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool valid = json::Valid(text);
  if (valid != !json::Validate(text)) abort();
  if (auto raw = json::RawValue::Parse(text); raw && !valid) abort();

  Doc lenient;
  const bool lenientOK = !json::Decode(text, lenient);
  Doc strict;
  const bool strictOK = !json::DecodeStrict(text, strict);
  if ((lenientOK || strictOK) && !valid) abort();
  if (strictOK && (!lenientOK || !(strict == lenient))) abort();

  if (lenientOK && timesInRange(lenient)) {
    Result<std::string> wire = json::Encode(lenient);
    if (!wire) abort();
    Doc again;
    if (json::Decode(*wire, again) || !(again == lenient)) abort();
    // The raw member is written verbatim (duplicate keys and all), so only a strictly valid
    // document must come back strictly valid.
    if (strictOK && (json::DecodeStrict(*wire, again) || !(again == lenient))) abort();
    Result<std::string> wire2 = json::Encode(again);
    if (!wire2 || *wire2 != *wire) abort();
    Result<std::string> pretty = json::EncodeIndent(lenient, "", "  ");
    Doc fromPretty;
    if (!pretty || json::Decode(*pretty, fromPretty)) abort();
    // Indenting may re-indent the raw value's text; it stays one JSON value.
    if (!fromPretty.raw.empty() && !json::Valid(fromPretty.raw.Text())) abort();
    fromPretty.raw = lenient.raw;
    if (!(fromPretty == lenient)) abort();
  }

  json::Value value;
  if (!json::Decode(text, value)) {
    if (!valid) abort();
    Result<std::string> wire = json::Encode(value);
    if (!wire) abort();
    json::Value again;
    if (json::Decode(*wire, again) || !(again == value)) abort();
  }
  return 0;
}
