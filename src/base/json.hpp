#pragma once
// JSON codec with the encoding/json conventions our files and peers rely on.
//
// A record lists its members once, in declaration order; that order is the key order when
// it is written:
//
//   struct Relay { std::string url; std::uint16_t port = 0; };
//   template <> inline constexpr auto vexil::json::kFields<Relay> = vexil::json::Fields(
//       vexil::json::Field("url", &Relay::url),
//       vexil::json::Field("port", &Relay::port, vexil::json::kOmitEmpty));
//
//   Result<std::string> text = json::Encode(relay);            // compact: {"url":"…","port":1}
//   Result<std::string> pretty = json::EncodeIndent(relay, "", "  ");
//   Error err = json::Decode(text, relay);                     // lenient
//   Error err = json::DecodeStrict(text, relay);               // refuses unknown/duplicate keys
//
// Member types: bool, integers, float/double, std::string, Bytes (standard base64 with
// padding), Time (RFC 3339 with fraction as needed), RawValue (exact source text),
// Value (any JSON), std::optional<T> (null when empty), std::vector<T>,
// std::map<std::string, T> (keys written in byte order), and other records.
//
// Writing: "<", ">", "&" become \u003c \u003e \u0026 and U+2028/U+2029 \u2028 \u2029;
// control characters \n \r \t or \u00XX; invalid UTF-8 becomes \ufffd. kOmitEmpty leaves out
// false, 0, "", empty optionals, lists, maps, byte strings and raw values, and a null Value —
// never a Time or a record. Encoding fails only for a NaN or infinite number and for a Time
// whose year is outside 0..9999.
//
// Reading, lenient (Decode): unknown keys are ignored; a key matches a member exactly, else
// without regard to ASCII letter case; of duplicate keys the last one wins; integers must be
// written without fraction or exponent and fit their type; null leaves a member unchanged
// except that it empties an optional. Invalid UTF-8 in strings reads as U+FFFD. Anything but
// white space after the value is an error; nesting is limited to 10000 levels.
// Strict (DecodeStrict) additionally refuses unknown keys and duplicate keys at every level
// (including a member named twice in different letter case).
#include <array>
#include <concepts>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace vexil::json {

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

namespace detail {
class Decoder;
}  // namespace detail

// The exact text of one JSON value as it arrived (signatures are checked over these bytes).
// Written back verbatim. An empty RawValue writes null.
class RawValue {
 public:
  RawValue() = default;
  // Accepts exactly one JSON value, optionally surrounded by white space (which is dropped).
  static Result<RawValue> Parse(std::string_view text);

  const std::string& Text() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const RawValue&, const RawValue&) = default;

 private:
  friend class detail::Decoder;
  explicit RawValue(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Any JSON value, for code that handles ad-hoc documents. Numbers keep their literal text
// (so 64-bit identifiers survive); objects keep one value per key (the last one read) and
// are written in key byte order.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : kind_(Kind::kBool), bool_(b) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : kind_(Kind::kNumber), text_(std::to_string(i)) {}  // NOLINT
  Value(double d);  // NOLINT; NaN and infinities make Encode fail
  Value(const char* s) : kind_(Kind::kString), text_(s) {}  // NOLINT
  Value(std::string_view s) : kind_(Kind::kString), text_(s) {}  // NOLINT
  Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}  // NOLINT
  Value(Array a) : kind_(Kind::kArray), array_(std::move(a)) {}  // NOLINT
  Value(Object o) : kind_(Kind::kObject), object_(std::move(o)) {}  // NOLINT
  // A number from its JSON literal text.
  static Result<Value> Number(std::string_view literal);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }

  // Typed views; empty / nullptr when the kind does not match (or the number does not fit).
  std::optional<bool> Bool() const;
  std::optional<std::int64_t> Int() const;    // integral literal in range
  std::optional<std::uint64_t> Uint() const;  // integral literal in range
  std::optional<double> Double() const;
  const std::string* String() const;
  const std::string* NumberText() const;
  const Array* GetArray() const;
  Array* GetArray();
  const Object* GetObject() const;
  Object* GetObject();

  // An object's member, or nullptr.
  const Value* Find(std::string_view key) const;
  // An object's member, created as null when missing; a null value becomes an empty object
  // first. Any other kind is replaced by an empty object.
  Value& operator[](std::string_view key);

  // Structural equality; numbers compare by literal text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class detail::Decoder;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;  // string contents or number literal
  Array array_;
  Object object_;
};

// ---- Record descriptions -------------------------------------------------------------

inline constexpr unsigned kOmitEmpty = 1;

template <class Owner, class Member>
struct FieldSpec {
  std::string_view name;
  Member Owner::*member;
  unsigned flags;
};

template <class Owner, class Member>
constexpr FieldSpec<Owner, Member> Field(std::string_view name, Member Owner::*member,
                                         unsigned flags = 0) {
  return {name, member, flags};
}

template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return std::tuple<F...>{fields...};
}

namespace detail {
struct NotARecord {};
}  // namespace detail

// Specialise for each record type (see the top of this file).
template <class T>
inline constexpr auto kFields = detail::NotARecord{};

template <class T>
concept Record =
    !std::is_same_v<std::remove_cvref_t<decltype(kFields<std::remove_cvref_t<T>>)>,
                    detail::NotARecord>;

// ---- Whole documents ------------------------------------------------------------------

// True when text is exactly one JSON value with optional white space around it.
bool Valid(std::string_view text);
// The syntax error of text, or success; texts as Go's ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", ...).
Error Validate(std::string_view text);

template <class T>
Result<std::string> Encode(const T& value);
template <class T>
Result<std::string> EncodeIndent(const T& value, std::string_view prefix, std::string_view indent);
template <class T>
Error Decode(std::string_view text, T& out);
template <class T>
Error DecodeStrict(std::string_view text, T& out);

// ---- Implementation ------------------------------------------------------------------

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kDependentFalse = false;

// Go-style names for error texts.
template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view kSigned[] = {"int8", "int16", "int32", "int64"};
    constexpr std::string_view kUnsigned[] = {"uint8", "uint16", "uint32", "uint64"};
    constexpr int i = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return std::is_signed_v<T> ? kSigned[i] : kUnsigned[i];
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "[]byte";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time";
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else if constexpr (IsStringMap<T>::value) {
    return "map";
  } else {
    return "object";
  }
}

// -- encoding --

struct Encoder {
  std::string out;
  Error err;
};

void AppendString(std::string& out, std::string_view text);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
void AppendFloat(Encoder& e, double v, bool single);
void AppendBytes(std::string& out, const Bytes& bytes);
void AppendTime(Encoder& e, Time t);
void AppendRaw(std::string& out, const RawValue& raw);
void AppendValue(Encoder& e, const Value& v);
std::string IndentText(std::string_view compact, std::string_view prefix, std::string_view indent);

template <class T>
void EncodeValue(Encoder& e, const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawValue> ||
                       IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else {
    return false;  // Time and records are never empty
  }
}

template <class T>
void EncodeRecord(Encoder& e, const T& v) {
  e.out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& member = v.*(field.member);
              if ((field.flags & kOmitEmpty) && IsEmpty(member)) return;
              if (!first) e.out.push_back(',');
              first = false;
              AppendString(e.out, field.name);
              e.out.push_back(':');
              EncodeValue(e, member);
            }(),
            ...);
      },
      kFields<T>);
  e.out.push_back('}');
}

template <class T>
void EncodeValue(Encoder& e, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    e.out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendInt(e.out, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    AppendUint(e.out, static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(e, static_cast<double>(v), std::is_same_v<T, float>);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(e.out, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    AppendBytes(e.out, v);
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendTime(e, v);
  } else if constexpr (std::is_same_v<T, RawValue>) {
    AppendRaw(e.out, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    AppendValue(e, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      EncodeValue(e, *v);
    } else {
      e.out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    e.out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) e.out.push_back(',');
      first = false;
      EncodeValue(e, item);
    }
    e.out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    e.out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : v) {  // std::map<std::string> iterates in byte order
      if (!first) e.out.push_back(',');
      first = false;
      AppendString(e.out, key);
      e.out.push_back(':');
      EncodeValue(e, item);
    }
    e.out.push_back('}');
  } else if constexpr (Record<T>) {
    EncodeRecord(e, v);
  } else {
    static_assert(kDependentFalse<T>, "type has no JSON form: specialise json::kFields for it");
  }
}

// -- decoding --

// A parsed document: the values in document order, each with its source span.
struct Node {
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::size_t begin = 0;  // source span of the whole value
  std::size_t end = 0;
  std::size_t next = 0;   // index of the node after this value (children included)
  std::size_t count = 0;  // array elements or object members
  std::string_view text;  // string contents (decoded) or number literal
};

struct Document {
  std::vector<Node> nodes;          // nodes[0] is the top-level value
  std::deque<std::string> strings;  // decoded strings that differ from their source
};
// Checks the whole text and fills doc. Strict parsing also refuses duplicate object keys.
Error ParseDocument(std::string_view text, bool strict, Document& doc);

// Walks a parsed document; used by the templates below. The typed readers expect a
// non-null node of any kind and report a type error when the kind does not fit.
class Decoder {
 public:
  Decoder(std::string_view source, const Document& doc, bool strict)
      : source_(source), nodes_(doc.nodes), strict_(strict) {}

  const Node& node(std::size_t i) const { return nodes_[i]; }
  bool strict() const { return strict_; }

  Error Bool(std::size_t i, bool& out);
  Error Int(std::size_t i, std::int64_t min, std::int64_t max, std::string_view type,
            std::int64_t& out);
  Error Uint(std::size_t i, std::uint64_t max, std::string_view type, std::uint64_t& out);
  Error Float(std::size_t i, bool single, double& out);
  Error String(std::size_t i, std::string& out);
  Error BytesValue(std::size_t i, Bytes& out);
  Error TimeValue(std::size_t i, Time& out);
  Error Raw(std::size_t i, RawValue& out);  // null included
  Error AnyValue(std::size_t i, Value& out);  // null included

  Error TypeError(std::size_t i, std::string_view type) const;
  Error UnknownField(std::string_view key) const;
  Error DuplicateField(std::string_view key) const;

  void PushPath(std::string_view name) { path_.push_back(name); }
  void PopPath() { path_.pop_back(); }

 private:
  std::string pathText() const;
  static Value buildValue(const std::vector<Node>& nodes, std::size_t root);

  std::string_view source_;
  const std::vector<Node>& nodes_;
  bool strict_;
  std::vector<std::string_view> path_;
};

template <class T>
Error DecodeValue(Decoder& d, std::size_t i, T& out);

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> FieldNames(std::index_sequence<I...>) {
  return {std::get<I>(kFields<T>).name...};
}

template <class T, std::size_t... I>
Error DecodeField(Decoder& d, std::size_t field, std::size_t node, T& out,
                  std::index_sequence<I...>) {
  Error err;
  (void)((field == I ? (err = [&] {
    const auto& spec = std::get<I>(kFields<T>);
    d.PushPath(spec.name);
    Error e = DecodeValue(d, node, out.*(spec.member));
    d.PopPath();
    return e;
  }(), true) : false) || ...);
  return err;
}

template <class T>
Error DecodeRecord(Decoder& d, std::size_t i, T& out) {
  const Node& n = d.node(i);
  if (n.kind != Kind::kObject) return d.TypeError(i, TypeName<T>());
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields<T>)>>;
  constexpr auto kSeq = std::make_index_sequence<kCount>{};
  static constexpr auto kNames = FieldNames<T>(kSeq);
  std::array<bool, kCount> seen{};
  std::size_t k = i + 1;
  for (std::size_t m = 0; m < n.count; ++m) {
    std::string_view key = d.node(k).text;
    std::size_t v = k + 1;
    k = d.node(v).next;
    std::size_t field = kCount;
    for (std::size_t f = 0; f < kCount; ++f) {
      if (kNames[f] == key) {
        field = f;
        break;
      }
    }
    if (field == kCount) {
      for (std::size_t f = 0; f < kCount; ++f) {
        if (EqualFoldASCII(kNames[f], key)) {
          field = f;
          break;
        }
      }
    }
    if (field == kCount) {
      if (d.strict()) return d.UnknownField(key);
      continue;
    }
    if (d.strict() && seen[field]) return d.DuplicateField(key);
    seen[field] = true;
    if (Error err = DecodeField(d, field, v, out, kSeq)) return err;
  }
  return {};
}

template <class T>
Error DecodeValue(Decoder& d, std::size_t i, T& out) {
  if constexpr (!IsOptional<T>::value && !std::is_same_v<T, RawValue> &&
                !std::is_same_v<T, Value>) {
    if (d.node(i).kind == Kind::kNull) return {};  // null leaves the member as it was
  }
  if constexpr (std::is_same_v<T, bool>) {
    return d.Bool(i, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t v = 0;
    if (Error err = d.Int(i, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                          TypeName<T>(), v)) {
      return err;
    }
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t v = 0;
    if (Error err = d.Uint(i, std::numeric_limits<T>::max(), TypeName<T>(), v)) return err;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (Error err = d.Float(i, std::is_same_v<T, float>, v)) return err;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return d.String(i, out);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return d.BytesValue(i, out);
  } else if constexpr (std::is_same_v<T, Time>) {
    return d.TimeValue(i, out);
  } else if constexpr (std::is_same_v<T, RawValue>) {
    return d.Raw(i, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return d.AnyValue(i, out);
  } else if constexpr (IsOptional<T>::value) {
    if (d.node(i).kind == Kind::kNull) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeValue(d, i, *out);
  } else if constexpr (IsVector<T>::value) {
    const Node& n = d.node(i);
    if (n.kind != Kind::kArray) return d.TypeError(i, TypeName<T>());
    out.clear();
    out.reserve(n.count);
    std::size_t k = i + 1;
    for (std::size_t m = 0; m < n.count; ++m) {
      typename T::value_type item{};
      if (Error err = DecodeValue(d, k, item)) return err;
      out.push_back(std::move(item));
      k = d.node(k).next;
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    const Node& n = d.node(i);
    if (n.kind != Kind::kObject) return d.TypeError(i, TypeName<T>());
    std::size_t k = i + 1;
    for (std::size_t m = 0; m < n.count; ++m) {
      std::string_view key = d.node(k).text;
      typename T::mapped_type item{};
      d.PushPath(key);
      Error err = DecodeValue(d, k + 1, item);
      d.PopPath();
      if (err) return err;
      out.insert_or_assign(std::string(key), std::move(item));
      k = d.node(k + 1).next;
    }
    return {};
  } else if constexpr (Record<T>) {
    return DecodeRecord(d, i, out);
  } else {
    static_assert(kDependentFalse<T>, "type has no JSON form: specialise json::kFields for it");
  }
}

template <class T>
Error DecodeDocument(std::string_view text, bool strict, T& out) {
  Document doc;
  if (Error err = ParseDocument(text, strict, doc)) return err;
  Decoder d(text, doc, strict);
  return DecodeValue(d, 0, out);
}

}  // namespace detail

template <class T>
Result<std::string> Encode(const T& value) {
  detail::Encoder e;
  detail::EncodeValue(e, value);
  if (e.err) return e.err;
  return std::move(e.out);
}

template <class T>
Result<std::string> EncodeIndent(const T& value, std::string_view prefix,
                                 std::string_view indent) {
  detail::Encoder e;
  detail::EncodeValue(e, value);
  if (e.err) return e.err;
  return detail::IndentText(e.out, prefix, indent);
}

template <class T>
Error Decode(std::string_view text, T& out) {
  return detail::DecodeDocument(text, false, out);
}

template <class T>
Error DecodeStrict(std::string_view text, T& out) {
  return detail::DecodeDocument(text, true, out);
}

}  // namespace vexil::json
