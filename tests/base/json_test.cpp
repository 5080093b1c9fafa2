#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace jsontest {

struct Relay {
  std::string url;
  std::uint16_t port = 0;
};

struct State {
  int version = 0;
  std::string session_code;
  vexil::Time started_at;
  std::vector<std::string> addresses;
  std::optional<Relay> relay;
  std::map<std::string, std::int64_t> counters;
  vexil::Bytes key;
  bool active = false;
  double ratio = 0;
};

// Every member omitempty, to show what counts as empty.
struct Sparse {
  bool flag = false;
  int number = 0;
  double real = 0;
  std::string text;
  std::optional<int> maybe;
  std::vector<int> list;
  std::map<std::string, int> dict;
  vexil::Bytes bytes;
  vexil::json::RawValue raw;
  vexil::json::Value any;
  vexil::Time when;
  Relay nested;
};

struct Envelope {
  std::string type;
  vexil::json::RawValue payload;
  std::string signature;
};

struct Numbers {
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
};

struct Holder {
  std::optional<std::string> name;
  std::vector<int> items;
  std::string label = "keep";
  int count = 7;
  vexil::Time at = vexil::Time::FromUnix(1);
  std::optional<Relay> relay;
  vexil::json::RawValue raw;
  vexil::json::Value any = vexil::json::Value("x");
};

}  // namespace jsontest

using vexil::json::Field;
using vexil::json::Fields;
using vexil::json::kOmitEmpty;

template <>
inline constexpr auto vexil::json::kFields<jsontest::Relay> =
    Fields(Field("url", &jsontest::Relay::url), Field("port", &jsontest::Relay::port));

template <>
inline constexpr auto vexil::json::kFields<jsontest::State> =
    Fields(Field("version", &jsontest::State::version),
           Field("session_code", &jsontest::State::session_code),
           Field("started_at", &jsontest::State::started_at),
           Field("addresses", &jsontest::State::addresses, kOmitEmpty),
           Field("relay", &jsontest::State::relay),
           Field("counters", &jsontest::State::counters, kOmitEmpty),
           Field("key", &jsontest::State::key),
           Field("active", &jsontest::State::active),
           Field("ratio", &jsontest::State::ratio, kOmitEmpty));

template <>
inline constexpr auto vexil::json::kFields<jsontest::Sparse> =
    Fields(Field("flag", &jsontest::Sparse::flag, kOmitEmpty),
           Field("number", &jsontest::Sparse::number, kOmitEmpty),
           Field("real", &jsontest::Sparse::real, kOmitEmpty),
           Field("text", &jsontest::Sparse::text, kOmitEmpty),
           Field("maybe", &jsontest::Sparse::maybe, kOmitEmpty),
           Field("list", &jsontest::Sparse::list, kOmitEmpty),
           Field("dict", &jsontest::Sparse::dict, kOmitEmpty),
           Field("bytes", &jsontest::Sparse::bytes, kOmitEmpty),
           Field("raw", &jsontest::Sparse::raw, kOmitEmpty),
           Field("any", &jsontest::Sparse::any, kOmitEmpty),
           Field("when", &jsontest::Sparse::when, kOmitEmpty),
           Field("nested", &jsontest::Sparse::nested, kOmitEmpty));

template <>
inline constexpr auto vexil::json::kFields<jsontest::Envelope> =
    Fields(Field("type", &jsontest::Envelope::type),
           Field("payload", &jsontest::Envelope::payload, kOmitEmpty),
           Field("signature", &jsontest::Envelope::signature));

template <>
inline constexpr auto vexil::json::kFields<jsontest::Numbers> =
    Fields(Field("i8", &jsontest::Numbers::i8), Field("u8", &jsontest::Numbers::u8),
           Field("i32", &jsontest::Numbers::i32), Field("u32", &jsontest::Numbers::u32),
           Field("i64", &jsontest::Numbers::i64), Field("u64", &jsontest::Numbers::u64),
           Field("f32", &jsontest::Numbers::f32), Field("f64", &jsontest::Numbers::f64));

template <>
inline constexpr auto vexil::json::kFields<jsontest::Holder> =
    Fields(Field("name", &jsontest::Holder::name), Field("items", &jsontest::Holder::items),
           Field("label", &jsontest::Holder::label), Field("count", &jsontest::Holder::count),
           Field("at", &jsontest::Holder::at), Field("relay", &jsontest::Holder::relay),
           Field("raw", &jsontest::Holder::raw), Field("any", &jsontest::Holder::any));

namespace vexil::json {
namespace {

using jsontest::Envelope;
using jsontest::Holder;
using jsontest::Numbers;
using jsontest::Relay;
using jsontest::Sparse;
using jsontest::State;

template <class T>
std::string MustEncode(const T& v) {
  Result<std::string> r = Encode(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

TEST(JsonEncodeTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      // Invalid UTF-8: each bad byte becomes \ufffd, valid neighbours stay.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82" "x", R"("\ufffd\ufffdx")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustEncode(c.in), c.out) << c.out;
  }
}

TEST(JsonEncodeTest, RecordKeysInDeclarationOrderAndMapsSorted) {
  State s;
  s.version = 2;
  s.session_code = "ABC123";
  s.started_at = Time::FromUnix(1700000000, 500000000);
  s.addresses = {"10.0.0.1", "fd00::1"};
  s.relay = Relay{"wss://relay.example/x?a=1&b=2", 443};
  s.counters = {{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}, {"\u00e9", 4}, {"a<b", 5}};
  s.key = {0xfb, 0xff, 0x00};
  s.active = true;
  s.ratio = 0.25;
  EXPECT_EQ(MustEncode(s),
            R"({"version":2,"session_code":"ABC123","started_at":"2023-11-14T22:13:20.5Z",)"
            R"("addresses":["10.0.0.1","fd00::1"],)"
            R"("relay":{"url":"wss://relay.example/x?a=1\u0026b=2","port":443},)"
            R"("counters":{"Alpha":2,"a\u003cb":5,"alpha":3,"zeta":1,")" "\u00e9" R"(":4},)"
            R"("key":"+/8A","active":true,"ratio":0.25})");
  // Defaults: a zero time is written out, an empty optional is null, empty bytes "".
  EXPECT_EQ(MustEncode(State{}),
            R"({"version":0,"session_code":"","started_at":"0001-01-01T00:00:00Z",)"
            R"("relay":null,"key":"","active":false})");
}

TEST(JsonEncodeTest, OmitEmptyNeverDropsTimeOrRecord) {
  EXPECT_EQ(MustEncode(Sparse{}),
            R"({"when":"0001-01-01T00:00:00Z","nested":{"url":"","port":0}})");
  Sparse full;
  full.flag = true;
  full.number = -1;
  full.real = 0.5;
  full.text = " ";
  full.maybe = 0;  // present even though its value is zero
  full.list = {0};
  full.dict = {{"", 0}};
  full.bytes = {0};
  full.raw = *RawValue::Parse("[]");
  full.any = Value(false);
  EXPECT_EQ(MustEncode(full),
            R"({"flag":true,"number":-1,"real":0.5,"text":" ","maybe":0,"list":[0],)"
            R"("dict":{"":0},"bytes":"AA==","raw":[],"any":false,)"
            R"("when":"0001-01-01T00:00:00Z","nested":{"url":"","port":0}})");
}

TEST(JsonEncodeTest, NumbersAsGoWritesThem) {
  struct Case {
    double v;
    std::string out;
  };
  const Case cases[] = {
      {0, "0"},          {-0.0, "-0"},           {1, "1"},
      {1.5, "1.5"},      {-2.25, "-2.25"},       {0.1, "0.1"},
      {1e20, "100000000000000000000"},           {1e21, "1e+21"},
      {0.000001, "0.000001"},                    {0.0000001, "1e-7"},
      {1.234e-10, "1.234e-10"},                  {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustEncode(c.v), c.out);
  }
  EXPECT_EQ(MustEncode(0.1f), "0.1");
  EXPECT_EQ(MustEncode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(MustEncode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(MustEncode(std::int8_t{-5}), "-5");
  EXPECT_EQ(MustEncode(std::uint8_t{200}), "200");
}

TEST(JsonEncodeTest, UnsupportedValuesFail) {
  struct Case {
    Result<std::string> result;
    std::string error;
  };
  Sparse future;
  future.when = Time::Date(10000, 1, 1);
  Sparse past;
  past.when = Time::Date(-1, 12, 31);
  Case cases[] = {
      {Encode(std::nan("")), "json: unsupported value: NaN"},
      {Encode(std::vector<double>{1, HUGE_VAL}), "json: unsupported value: +Inf"},
      {Encode(Value(-HUGE_VAL)), "json: unsupported value: -Inf"},
      {Encode(future), "Time.MarshalJSON: year outside of range [0,9999]"},
      {Encode(past), "Time.MarshalJSON: year outside of range [0,9999]"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.error;
    EXPECT_EQ(c.result.error().Message(), c.error);
  }
  // The edges of the accepted years.
  EXPECT_TRUE(Encode(Time::Date(0, 1, 1)).ok());
  EXPECT_EQ(MustEncode(Time::Date(9999, 12, 31, 23, 59, 59, 999999999)),
            R"("9999-12-31T23:59:59.999999999Z")");
}

TEST(JsonEncodeTest, IndentLikeMarshalIndent) {
  State s;
  s.version = 1;
  s.addresses = {"a"};
  s.relay = Relay{"u", 1};
  Result<std::string> out = EncodeIndent(s, "", "  ");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "{\n"
            "  \"version\": 1,\n"
            "  \"session_code\": \"\",\n"
            "  \"started_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"addresses\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"relay\": {\n"
            "    \"url\": \"u\",\n"
            "    \"port\": 1\n"
            "  },\n"
            "  \"key\": \"\",\n"
            "  \"active\": false\n"
            "}");
  // Empty containers stay on one line; the prefix starts every line but the first; white
  // space inside a raw value is laid out again; string contents are untouched.
  Envelope env{"t:{,}", *RawValue::Parse("{ \"a\" : [ ] , \"b\" : { } }"), "[x]"};
  out = EncodeIndent(env, ">", "\t");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "{\n"
            ">\t\"type\": \"t:{,}\",\n"
            ">\t\"payload\": {\n"
            ">\t\t\"a\": [],\n"
            ">\t\t\"b\": {}\n"
            ">\t},\n"
            ">\t\"signature\": \"[x]\"\n"
            ">}");
  EXPECT_EQ(*EncodeIndent(std::vector<int>{}, "", "  "), "[]");
  EXPECT_EQ(*EncodeIndent(std::string("a\\\"b"), "", "  "), R"("a\\\"b")");
}

TEST(JsonEncodeTest, RawValueWrittenVerbatim) {
  const std::string payload = "{\"z\": 1,  \"a\":[1.50, \"\\u0041\"]}";
  Envelope env{"grant", *RawValue::Parse("  " + payload + "\n"), "sig"};
  EXPECT_EQ(MustEncode(env), R"({"type":"grant","payload":)" + payload + R"(,"signature":"sig"})");
  Envelope empty{"x", RawValue(), ""};
  EXPECT_EQ(MustEncode(empty), R"({"type":"x","signature":""})");
  EXPECT_EQ(MustEncode(RawValue()), "null");
  EXPECT_FALSE(RawValue::Parse("{} {}").ok());
  EXPECT_FALSE(RawValue::Parse("").ok());
}

TEST(JsonDecodeTest, RoundTrip) {
  State s;
  s.version = 3;
  s.session_code = "q\"<\u2028>";
  s.started_at = Time::FromUnix(-5, 1);
  s.addresses = {"x", ""};
  s.relay = Relay{"u", 65535};
  s.counters = {{"a", std::numeric_limits<std::int64_t>::min()}};
  s.key = {1, 2, 3, 4, 5};
  s.active = true;
  s.ratio = 1e-300;
  const std::string text = MustEncode(s);
  for (bool strict : {false, true}) {
    State back;
    Error err = strict ? DecodeStrict(text, back) : Decode(text, back);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(back.version, s.version);
    EXPECT_EQ(back.session_code, s.session_code);
    EXPECT_EQ(back.started_at, s.started_at);
    EXPECT_EQ(back.addresses, s.addresses);
    ASSERT_TRUE(back.relay.has_value());
    EXPECT_EQ(back.relay->url, "u");
    EXPECT_EQ(back.relay->port, 65535);
    EXPECT_EQ(back.counters, s.counters);
    EXPECT_EQ(back.key, s.key);
    EXPECT_TRUE(back.active);
    EXPECT_EQ(back.ratio, s.ratio);
    EXPECT_EQ(MustEncode(back), text);
  }
}

TEST(JsonDecodeTest, LenientKeyMatching) {
  Relay r;
  // Case-insensitive match, unknown keys ignored, the last duplicate wins.
  ASSERT_FALSE(Decode(R"({"URL":"first","Port":1,"extra":{"deep":[1,2]},"url":"last"})", r));
  EXPECT_EQ(r.url, "last");
  EXPECT_EQ(r.port, 1);
  // Keys are matched as decoded text.
  ASSERT_FALSE(Decode(R"({"\u0075rl":"esc"})", r));
  EXPECT_EQ(r.url, "esc");
  // Only ASCII letters fold: "ſ" (U+017F) is not "s".
  State s;
  ASSERT_FALSE(Decode("{\"\u017fession_code\":\"no\"}", s));
  EXPECT_EQ(s.session_code, "");
  // White space around the document is fine.
  ASSERT_FALSE(Decode(" \t\r\n{\"port\" : 2 }\n ", r));
  EXPECT_EQ(r.port, 2);
}

TEST(JsonDecodeTest, NullSemantics) {
  Holder h;
  h.name = "before";
  h.items = {1, 2};
  h.relay = Relay{"r", 1};
  ASSERT_FALSE(Decode(
      R"({"name":null,"items":null,"label":null,"count":null,"at":null,"relay":null,"raw":null,"any":null})",
      h));
  EXPECT_FALSE(h.name.has_value());                 // optional: reset
  EXPECT_FALSE(h.relay.has_value());
  EXPECT_EQ(h.items, (std::vector<int>{1, 2}));     // everything else: unchanged
  EXPECT_EQ(h.label, "keep");
  EXPECT_EQ(h.count, 7);
  EXPECT_EQ(h.at, Time::FromUnix(1));
  EXPECT_EQ(h.raw.Text(), "null");                  // the raw text as it arrived
  EXPECT_TRUE(h.any.IsNull());
  // A document that is just null leaves a record alone.
  ASSERT_FALSE(Decode(" null ", h));
  EXPECT_EQ(h.label, "keep");
  // Decoding into an existing optional record merges into it, as Go does with pointers.
  h.relay = Relay{"keep-url", 1};
  ASSERT_FALSE(Decode(R"({"relay":{"port":9}})", h));
  ASSERT_TRUE(h.relay.has_value());
  EXPECT_EQ(h.relay->url, "keep-url");
  EXPECT_EQ(h.relay->port, 9);
  // Lists are replaced, maps merged.
  std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  ASSERT_FALSE(Decode(R"({"b":3,"c":4})", m));
  EXPECT_EQ(m, (std::map<std::string, int>{{"a", 1}, {"b", 3}, {"c", 4}}));
  ASSERT_FALSE(Decode("[9]", h.items));
  EXPECT_EQ(h.items, std::vector<int>{9});
}

TEST(JsonDecodeTest, NumbersMustBeIntegralAndInRange) {
  struct Case {
    std::string doc;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"i8":-128,"u8":255,"i32":-2147483648,"u32":4294967295})", ""},
      {R"({"i64":-9223372036854775808,"u64":18446744073709551615})", ""},
      {R"({"i8":-0,"f32":3.4e38,"f64":1e-400})", ""},
      {R"({"i8":128})", "json: cannot unmarshal number 128 into field i8 of type int8"},
      {R"({"i8":-129})", "json: cannot unmarshal number -129 into field i8 of type int8"},
      {R"({"u8":256})", "json: cannot unmarshal number 256 into field u8 of type uint8"},
      {R"({"u8":-1})", "json: cannot unmarshal number -1 into field u8 of type uint8"},
      {R"({"u32":-0})", "json: cannot unmarshal number -0 into field u32 of type uint32"},
      {R"({"i32":1.0})", "json: cannot unmarshal number 1.0 into field i32 of type int32"},
      {R"({"i32":1e2})", "json: cannot unmarshal number 1e2 into field i32 of type int32"},
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field i64 of type int64"},
      {R"({"u64":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field u64 of type uint64"},
      {R"({"f32":3.5e38})", "json: cannot unmarshal number 3.5e38 into field f32 of type float32"},
      {R"({"f64":1e309})", "json: cannot unmarshal number 1e309 into field f64 of type float64"},
      {R"({"i32":"1"})", "json: cannot unmarshal string into field i32 of type int32"},
      {R"({"f64":true})", "json: cannot unmarshal bool into field f64 of type float64"},
  };
  for (const Case& c : cases) {
    Numbers n;
    Error err = Decode(c.doc, n);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.doc << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.doc;
      EXPECT_EQ(err.Message(), c.error) << c.doc;
    }
  }
  Numbers n;
  ASSERT_FALSE(Decode(R"({"i64":-9223372036854775808,"u64":18446744073709551615,"f64":-2.5e-3})", n));
  EXPECT_EQ(n.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(n.u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(n.f64, -0.0025);
}

TEST(JsonDecodeTest, TypeErrorsNameTheMember) {
  struct Case {
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {R"({"relay":{"port":"x"}})", "json: cannot unmarshal string into field relay.port of type uint16"},
      {R"({"addresses":"x"})", "json: cannot unmarshal string into field addresses of type array"},
      {R"({"addresses":[1]})", "json: cannot unmarshal number into field addresses of type string"},
      {R"({"counters":{"k":true}})", "json: cannot unmarshal bool into field counters.k of type int64"},
      {R"({"counters":[]})", "json: cannot unmarshal array into field counters of type map"},
      {R"({"relay":[]})", "json: cannot unmarshal array into field relay of type object"},
      {R"({"active":1})", "json: cannot unmarshal number into field active of type bool"},
      {R"({"started_at":12})", "json: cannot unmarshal number into field started_at of type time"},
      {R"({"started_at":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"("text")", "json: cannot unmarshal string into value of type object"},
  };
  for (const Case& c : cases) {
    State s;
    Error err = Decode(c.doc, s);
    ASSERT_TRUE(err) << c.doc;
    EXPECT_EQ(err.Message(), c.error) << c.doc;
  }
  State s;
  Error err = Decode(R"({"key":"AAA"})", s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("illegal base64 data at input byte ")) << err.Message();
}

TEST(JsonDecodeTest, StringsDecodeAsGoDoes) {
  struct Case {
    std::string doc;
    std::string text;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},               // surrogate pair
      {R"("\ud83dx")", "\ufffdx"},                         // lone high surrogate
      {R"("\ude00\ud83d")", "\ufffd\ufffd"},               // reversed pair
      {R"("\ud83d\u0041")", "\ufffdA"},                    // high then non-surrogate
      {"\"a\xff" "b\"", "a\ufffd" "b"},                    // invalid UTF-8 byte
      {"\"\xe2\x82\"", "\ufffd\ufffd"},
      {"\"caf\u00e9\"", "caf\u00e9"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    std::string s;
    Error err = Decode(c.doc, s);
    ASSERT_FALSE(err) << c.doc << ": " << err.Message();
    EXPECT_EQ(s, c.text) << c.doc;
  }
}

TEST(JsonDecodeTest, StrictRefusals) {
  struct Case {
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {R"({"url":"a","url":"b"})", R"(json: duplicate key "url")"},
      {R"({"url":"a","URL":"b"})", R"(json: duplicate key "URL")"},
      {R"({"url":"a","port":1,"extra":2})", R"(json: unknown field "extra")"},
      {R"({"url":"a"} {"url":"b"})", "invalid character '{' after top-level value"},
      {R"({"url":"a"}x)", "invalid character 'x' after top-level value"},
  };
  for (const Case& c : cases) {
    Relay r;
    Error err = DecodeStrict(c.doc, r);
    ASSERT_TRUE(err) << c.doc;
    EXPECT_EQ(err.Message(), c.error) << c.doc;
  }
  // Duplicates are refused at every depth: inside maps, raw values and ad-hoc values.
  const std::string nested[] = {
      R"({"type":"t","payload":{"a":1,"b":{"x":1,"x":2}},"signature":""})",
      R"({"type":"t","payload":[{"k":1,"k":1}],"signature":""})",
  };
  for (const std::string& doc : nested) {
    Envelope env;
    Error err = DecodeStrict(doc, env);
    ASSERT_TRUE(err) << doc;
    EXPECT_TRUE(err.Message().starts_with("json: duplicate key ")) << err.Message();
    EXPECT_FALSE(Decode(doc, env)) << doc;  // lenient reading takes them
  }
  std::map<std::string, int> m;
  EXPECT_TRUE(DecodeStrict(R"({"a":1,"a":2})", m));
  Value v;
  EXPECT_TRUE(DecodeStrict(R"([{"a":1,"b":2,"a":3}])", v));
  // Lenient reading refuses trailing data too.
  Relay r;
  EXPECT_EQ(Decode(R"({} {})", r).Message(), "invalid character '{' after top-level value");
  EXPECT_FALSE(DecodeStrict(R"( {"url":"ok","port":5} )", r));
  EXPECT_EQ(r.port, 5);
}

TEST(JsonDecodeTest, RawValueKeepsExactBytes) {
  const std::string payload = "{ \"z\" : [1, 2.50,\n\"\\u0041\\ud83d\"], \"a\": \"\xff\" }";
  const std::string doc = "{\"type\":\"grant\",\"payload\":  " + payload + " ,\"signature\":\"s\"}";
  Envelope env;
  ASSERT_FALSE(Decode(doc, env));
  EXPECT_EQ(env.payload.Text(), payload);
  EXPECT_EQ(env.signature, "s");
  // Scalars too, exactly as written.
  ASSERT_FALSE(Decode(R"({"payload":-1.50E+3})", env));
  EXPECT_EQ(env.payload.Text(), "-1.50E+3");
  ASSERT_FALSE(Decode(R"({"payload":"a\/b"})", env));
  EXPECT_EQ(env.payload.Text(), R"("a\/b")");
  // And it decodes later into a typed value.
  Result<RawValue> raw = RawValue::Parse(R"({"url":"u","port":8})");
  ASSERT_TRUE(raw.ok());
  Relay r;
  ASSERT_FALSE(DecodeStrict(raw->Text(), r));
  EXPECT_EQ(r.port, 8);
}

TEST(JsonDecodeTest, SyntaxErrorsAsGoReportsThem) {
  struct Case {
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"\x01\""), "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character '\u00ef' looking for beginning of value"},
      {"{}}", "invalid character '}' after top-level value"},
      {"[]]", "invalid character ']' after top-level value"},
  };
  for (const Case& c : cases) {
    Value v;
    Error err = Decode(c.doc, v);
    ASSERT_TRUE(err) << c.doc;
    EXPECT_EQ(err.Message(), c.error) << c.doc;
    EXPECT_FALSE(Valid(c.doc)) << c.doc;
  }
}

TEST(JsonDecodeTest, NestingDepthIsBounded) {
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  Value v;
  ASSERT_FALSE(Decode(ok, v));
  Result<std::string> back = Encode(v);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ok);
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(Decode(deep, v).Message(), "invalid character '[' exceeded max depth");
  const std::string objects = std::string(5000, '{') + std::string(5000, '}');
  EXPECT_TRUE(Decode(objects, v));  // '{' must be followed by a key: a syntax error, no crash
  std::string keyed;
  for (int i = 0; i < 10001; ++i) keyed += "{\"a\":";
  keyed += "1" + std::string(10001, '}');
  EXPECT_EQ(Decode(keyed, v).Message(), "invalid character '{' exceeded max depth");
}

TEST(JsonDecodeTest, GarbageNeverCrashes) {
  const std::string seeds[] = {
      R"({"version":1,"session_code":"x","started_at":"2024-01-01T00:00:00Z","relay":{"url":"u","port":1},"counters":{"a":1},"key":"AQ==","ratio":1.5})",
      R"([1,-2.5e10,true,false,null,"\ud83d\ude00",{"a":[{}]}])",
      "\"\\u00e9\xff\"",
  };
  std::mt19937 rng(12345);
  const std::string alphabet = "{}[]:,\"\\/ \t\n0123456789-+.eEtrufalsn\x80\xff\xc3\xa9u";
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string doc = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < edits && !doc.empty(); ++k) {
        const std::size_t at = rng() % doc.size();
        switch (rng() % 3) {
          case 0: doc[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: doc.erase(at, 1 + rng() % 3); break;
          default: doc.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        }
      }
      State s;
      Value v;
      Envelope env;
      (void)Decode(doc, s);
      (void)DecodeStrict(doc, s);
      const Error verr = Decode(doc, v);
      (void)Decode(doc, env);
      // Whatever parses as a value re-encodes into something that parses again.
      if (!verr) {
        Result<std::string> again = Encode(v);
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(Valid(*again)) << *again;
      }
      EXPECT_EQ(!verr, Valid(doc));
    }
  }
  // Truncations of a valid document at every byte.
  const std::string doc = seeds[0];
  for (std::size_t n = 0; n < doc.size(); ++n) {
    State s;
    EXPECT_TRUE(Decode(doc.substr(0, n), s)) << n;
  }
}

TEST(JsonValueTest, AdHocDocuments) {
  Value v;
  ASSERT_FALSE(Decode(
      R"({"id":18446744073709551615,"neg":-7,"pi":3.25,"s":"x","t":true,"n":null,"a":[1,"two"],"o":{"k":"v"},"dup":1,"dup":2})",
      v));
  ASSERT_NE(v.GetObject(), nullptr);
  EXPECT_EQ(*v.Find("id")->Uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(v.Find("id")->Int().has_value());
  EXPECT_EQ(*v.Find("id")->NumberText(), "18446744073709551615");
  EXPECT_EQ(*v.Find("neg")->Int(), -7);
  EXPECT_FALSE(v.Find("neg")->Uint().has_value());
  EXPECT_EQ(*v.Find("pi")->Double(), 3.25);
  EXPECT_FALSE(v.Find("pi")->Int().has_value());
  EXPECT_EQ(*v.Find("s")->String(), "x");
  EXPECT_EQ(v.Find("s")->NumberText(), nullptr);
  EXPECT_TRUE(*v.Find("t")->Bool());
  EXPECT_TRUE(v.Find("n")->IsNull());
  EXPECT_EQ(v.Find("a")->GetArray()->size(), 2u);
  EXPECT_EQ(*v.Find("o")->Find("k")->String(), "v");
  EXPECT_EQ(*v.Find("dup")->Int(), 2);
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_EQ(v.Find("a")->Find("x"), nullptr);

  // Built in code: keys come out sorted, escaping applies.
  Value built;
  built["zeta"] = Value(1);
  built["alpha"] = Value("<b>");
  built["list"] = Value(Value::Array{Value(), Value(true), Value(2.5), Value(std::int64_t{-3})});
  built["nested"]["deep"] = Value(Value::Object{});
  EXPECT_EQ(MustEncode(built),
            R"({"alpha":"\u003cb\u003e","list":[null,true,2.5,-3],"nested":{"deep":{}},"zeta":1})");
  Value reread;
  ASSERT_FALSE(Decode(MustEncode(built), reread));
  EXPECT_EQ(reread, built);
  EXPECT_FALSE(reread == v);

  EXPECT_TRUE(Value::Number("1.5e3").ok());
  EXPECT_FALSE(Value::Number("1.5e").ok());
  EXPECT_FALSE(Value::Number(" 1").ok());
  EXPECT_FALSE(Value::Number("\"1\"").ok());
}

}  // namespace
}  // namespace vexil::json
