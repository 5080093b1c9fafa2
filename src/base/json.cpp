#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace vexil::json {

namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr std::int32_t kRuneError = 0xFFFD;

// One UTF-8 sequence at s[i] as Go's utf8.DecodeRune reads it: the rune and its length, or
// -1 and length 1 for anything invalid (overlong forms, surrogates, > U+10FFFF, truncation).
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[i + k]);
    return c >= lo && c <= hi;
  };
  auto bits = [&](std::size_t k) { return static_cast<std::int32_t>(s[i + k] & 0x3F); };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {-1, 1};
    return {((c0 & 0x1F) << 6) | bits(1), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {-1, 1};
    return {((c0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {-1, 1};
    return {((c0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  }
  return {-1, 1};
}

void appendRune(std::string& out, std::int32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's quoteChar: the offending byte read as a rune, in single quotes.
std::string quoteChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  appendRune(rune, c);
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error syntaxError(char c, std::string_view context) {
  return Error::New("invalid character " + quoteChar(c) + " " + std::string(context));
}

Error unexpectedEnd() { return Error::New("unexpected end of JSON input"); }

// Parses a whole document into a flat list of nodes, without recursion, so that deep
// nesting costs heap and not stack.
class Parser {
 public:
  Parser(std::string_view src, detail::Document& doc) : s_(src), doc_(doc) {}

  Error Run() {
    doc_.nodes.clear();
    doc_.strings.clear();
    skipSpace();
    for (;;) {
      if (Error err = value()) return err;
      // After a value: close containers, or move on to the next element.
      for (;;) {
        skipSpace();
        if (stack_.empty()) {
          if (pos_ < s_.size()) return syntaxError(s_[pos_], "after top-level value");
          return {};
        }
        if (pos_ >= s_.size()) return unexpectedEnd();
        const std::size_t top = stack_.back();
        const char c = s_[pos_];
        if (doc_.nodes[top].kind == Kind::kArray) {
          if (c == ',') {
            ++pos_;
            skipSpace();
            break;
          }
          if (c == ']') {
            close();
            continue;
          }
          return syntaxError(c, "after array element");
        }
        if (c == ',') {
          ++pos_;
          skipSpace();
          if (Error err = key()) return err;
          break;
        }
        if (c == '}') {
          close();
          continue;
        }
        return syntaxError(c, "after object key:value pair");
      }
    }
  }

 private:
  char peek() const { return pos_ < s_.size() ? s_[pos_] : ' '; }
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  std::size_t addNode(Kind kind, std::size_t begin) {
    if (!stack_.empty() && !inKey_) ++doc_.nodes[stack_.back()].count;
    detail::Node n;
    n.kind = kind;
    n.begin = begin;
    doc_.nodes.push_back(n);
    return doc_.nodes.size() - 1;
  }
  void finish(std::size_t idx) {
    doc_.nodes[idx].end = pos_;
    doc_.nodes[idx].next = doc_.nodes.size();
  }
  void close() {
    ++pos_;
    finish(stack_.back());
    stack_.pop_back();
  }

  // An object key (pos_ at its opening quote, white space skipped) and the colon after it.
  Error key() {
    if (pos_ >= s_.size()) return unexpectedEnd();
    if (s_[pos_] != '"') return syntaxError(s_[pos_], "looking for beginning of object key string");
    inKey_ = true;
    Error err = string();
    inKey_ = false;
    if (err) return err;
    skipSpace();
    if (pos_ >= s_.size()) return unexpectedEnd();
    if (s_[pos_] != ':') return syntaxError(s_[pos_], "after object key");
    ++pos_;
    skipSpace();
    return {};
  }

  // One value starting at pos_ (white space skipped). Containers are opened and left on
  // the stack; their elements follow through Run's loop.
  Error value() {
    for (;;) {
      if (pos_ >= s_.size()) return unexpectedEnd();
      const char c = s_[pos_];
      switch (c) {
        case '{':
        case '[': {
          if (stack_.size() >= kMaxDepth) return syntaxError(c, "exceeded max depth");
          const std::size_t idx = addNode(c == '{' ? Kind::kObject : Kind::kArray, pos_);
          stack_.push_back(idx);
          ++pos_;
          skipSpace();
          if (pos_ >= s_.size()) return unexpectedEnd();
          if (c == '{') {
            if (s_[pos_] == '}') {
              close();
              return {};
            }
            if (Error err = key()) return err;
          } else if (s_[pos_] == ']') {
            close();
            return {};
          }
          continue;  // the first element
        }
        case '"':
          return string();
        case 't':
          return literal("true", Kind::kBool, true);
        case 'f':
          return literal("false", Kind::kBool, false);
        case 'n':
          return literal("null", Kind::kNull, false);
        default:
          if (c == '-' || isDigit(c)) return number();
          return syntaxError(c, "looking for beginning of value");
      }
    }
  }

  Error literal(std::string_view word, Kind kind, bool b) {
    const std::size_t begin = pos_;
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      const char c = peek();
      if (c != word[i]) {
        return syntaxError(c, "in literal " + std::string(word) + " (expecting " +
                                  quoteChar(word[i]) + ")");
      }
    }
    const std::size_t idx = addNode(kind, begin);
    doc_.nodes[idx].boolean = b;
    finish(idx);
    return {};
  }

  Error number() {
    const std::size_t begin = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (!isDigit(peek())) return syntaxError(peek(), "in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (peek() == '.') {
      ++pos_;
      if (!isDigit(peek())) return syntaxError(peek(), "after decimal point in numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) return syntaxError(peek(), "in exponent of numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    const std::size_t idx = addNode(Kind::kNumber, begin);
    doc_.nodes[idx].text = s_.substr(begin, pos_ - begin);
    finish(idx);
    return {};
  }

  // A string (pos_ at the opening quote). Its text points into the source when nothing
  // needed decoding, else into the document's own storage.
  Error string() {
    const std::size_t begin = pos_;
    ++pos_;
    bool plain = true;
    for (;;) {
      if (pos_ >= s_.size()) return unexpectedEnd();
      const char c = s_[pos_];
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        ++pos_;
        const char e = peek();
        switch (e) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            ++pos_;
            break;
          case 'u':
            ++pos_;
            for (int k = 0; k < 4; ++k, ++pos_) {
              if (hexValue(peek()) < 0) {
                return syntaxError(peek(), "in \\u hexadecimal character escape");
              }
            }
            break;
          default:
            return syntaxError(e, "in string escape code");
        }
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return syntaxError(c, "in string literal");
      if (static_cast<unsigned char>(c) >= 0x80) {
        const auto [r, n] = decodeRune(s_, pos_);
        if (r < 0) plain = false;
        pos_ += n;
        continue;
      }
      ++pos_;
    }
    const std::string_view body = s_.substr(begin + 1, pos_ - begin - 1);
    ++pos_;  // closing quote
    const std::size_t idx = addNode(Kind::kString, begin);
    if (plain) {
      doc_.nodes[idx].text = body;
    } else {
      doc_.strings.push_back(unquote(body));
      doc_.nodes[idx].text = doc_.strings.back();
    }
    finish(idx);
    return {};
  }

  static std::int32_t hex4(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    std::int32_t r = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      const int v = hexValue(s[i + k]);
      if (v < 0) return -1;
      r = r * 16 + v;
    }
    return r;
  }

  // Decodes a validated string body as Go does: surrogate pairs combine, lone surrogates
  // and invalid UTF-8 bytes become U+FFFD.
  static std::string unquote(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '\\') {
        const char e = s[i + 1];
        switch (e) {
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::int32_t r = hex4(s, i);
            i += 6;
            if (r >= 0xD800 && r < 0xE000) {
              const std::int32_t r2 = hex4(s, i);
              if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
                i += 6;
              } else {
                r = kRuneError;
              }
            }
            appendRune(out, r);
            continue;
          }
          default: out.push_back(e); break;  // " \ /
        }
        i += 2;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
        ++i;
        continue;
      }
      const auto [r, n] = decodeRune(s, i);
      if (r < 0) {
        appendRune(out, kRuneError);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    }
    return out;
  }

  std::string_view s_;
  detail::Document& doc_;
  std::size_t pos_ = 0;
  std::vector<std::size_t> stack_;
  bool inKey_ = false;
};

Error checkDuplicates(const detail::Document& doc) {
  std::vector<std::string_view> keys;
  for (std::size_t i = 0; i < doc.nodes.size(); ++i) {
    const detail::Node& n = doc.nodes[i];
    if (n.kind != Kind::kObject || n.count < 2) continue;
    keys.clear();
    std::size_t k = i + 1;
    for (std::size_t m = 0; m < n.count; ++m) {
      keys.push_back(doc.nodes[k].text);
      k = doc.nodes[k + 1].next;
    }
    std::sort(keys.begin(), keys.end());
    const auto dup = std::adjacent_find(keys.begin(), keys.end());
    if (dup != keys.end()) return Errorf("json: duplicate key %q", *dup);
  }
  return {};
}

bool isIntegerLiteral(std::string_view lit) {
  return lit.find_first_of(".eE") == std::string_view::npos;
}

// Whether a number literal that overflowed the float range is tiny rather than huge.
bool underflows(std::string_view lit) {
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  std::int64_t magnitude = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  std::int64_t intDigits = 0;
  for (; i < lit.size() && isDigit(lit[i]); ++i) {
    if (found) ++intDigits;
    if (!found && lit[i] != '0') found = true, intDigits = 0;
  }
  if (found) {
    magnitude = intDigits;
  }
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    for (; i < lit.size() && isDigit(lit[i]); ++i) {
      if (!found) {
        if (lit[i] == '0') {
          ++zeros;
        } else {
          found = true;
          magnitude = -(zeros + 1);
        }
      }
    }
  }
  if (!found) return true;
  std::int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      exp = std::min<std::int64_t>(exp * 10 + (lit[i] - '0'), 1'000'000'000);
    }
    if (neg) exp = -exp;
  }
  return magnitude + exp < 0;
}

// Go's strconv.ParseFloat on a valid JSON number literal: false when out of range.
bool parseFloat(std::string_view lit, bool single, double& out) {
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  if (single) {
    float f = 0;
    const auto res = std::from_chars(first, last, f);
    if (res.ec == std::errc::result_out_of_range) {
      if (!underflows(lit)) return false;
      f = lit[0] == '-' ? -0.0f : 0.0f;
    } else if (res.ec != std::errc() || !std::isfinite(f)) {
      return false;
    }
    out = f;
    return true;
  }
  double d = 0;
  const auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    if (!underflows(lit)) return false;
    d = lit[0] == '-' ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || !std::isfinite(d)) {
    return false;
  }
  out = d;
  return true;
}

bool parseInt(std::string_view lit, std::int64_t& out) {
  if (!isIntegerLiteral(lit)) return false;
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return res.ec == std::errc() && res.ptr == lit.data() + lit.size();
}

bool parseUint(std::string_view lit, std::uint64_t& out) {
  if (!isIntegerLiteral(lit) || lit.empty() || lit[0] == '-') return false;
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return res.ec == std::errc() && res.ptr == lit.data() + lit.size();
}

// Go's float text: shortest form, plain between 1e-6 and 1e21, else exponent with at
// least one digit ("1e-7", "1e+21").
std::string formatFloat(double v, bool single) {
  char buf[64];
  const double abs = std::fabs(v);
  bool exp = false;
  if (abs != 0) {
    if (single) {
      const auto f = static_cast<float>(abs);
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = abs < 1e-6 || abs >= 1e21;
    }
  }
  const auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  const auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                          : std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string out(buf, res.ptr);
  if (exp) {
    const std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  }
  return out;
}

std::string nonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

}  // namespace

// ---- RawValue and Value -----------------------------------------------------------------

Result<RawValue> RawValue::Parse(std::string_view text) {
  detail::Document doc;
  if (Error err = detail::ParseDocument(text, false, doc)) return err;
  const detail::Node& n = doc.nodes[0];
  return RawValue(std::string(text.substr(n.begin, n.end - n.begin)));
}

Value::Value(double d) : kind_(Kind::kNumber) {
  text_ = std::isfinite(d) ? formatFloat(d, false) : nonFiniteText(d);
}

Result<Value> Value::Number(std::string_view literal) {
  detail::Document doc;
  if (Error err = detail::ParseDocument(literal, false, doc)) return err;
  const detail::Node& n = doc.nodes[0];
  if (n.kind != Kind::kNumber || n.begin != 0 || n.end != literal.size()) {
    return Errorf("json: invalid number literal %q", literal);
  }
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::string(literal);
  return v;
}

std::optional<bool> Value::Bool() const {
  if (kind_ != Kind::kBool) return std::nullopt;
  return bool_;
}

std::optional<std::int64_t> Value::Int() const {
  std::int64_t v = 0;
  if (kind_ != Kind::kNumber || !parseInt(text_, v)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Value::Uint() const {
  std::uint64_t v = 0;
  if (kind_ != Kind::kNumber || !parseUint(text_, v)) return std::nullopt;
  return v;
}

std::optional<double> Value::Double() const {
  double v = 0;
  if (kind_ != Kind::kNumber || !parseFloat(text_, false, v)) return std::nullopt;
  return v;
}

const std::string* Value::String() const { return kind_ == Kind::kString ? &text_ : nullptr; }
const std::string* Value::NumberText() const { return kind_ == Kind::kNumber ? &text_ : nullptr; }
const Value::Array* Value::GetArray() const { return kind_ == Kind::kArray ? &array_ : nullptr; }
Value::Array* Value::GetArray() { return kind_ == Kind::kArray ? &array_ : nullptr; }
const Value::Object* Value::GetObject() const {
  return kind_ == Kind::kObject ? &object_ : nullptr;
}
Value::Object* Value::GetObject() { return kind_ == Kind::kObject ? &object_ : nullptr; }

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  const auto it = object_.find(key);
  return it == object_.end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  if (kind_ != Kind::kObject) *this = Value(Object{});
  auto it = object_.find(key);
  if (it == object_.end()) it = object_.emplace(std::string(key), Value()).first;
  return it->second;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.bool_ == b.bool_;
    case Kind::kNumber:
    case Kind::kString: return a.text_ == b.text_;
    case Kind::kArray: return a.array_ == b.array_;
    case Kind::kObject: return a.object_ == b.object_;
  }
  return false;
}

// ---- Whole documents --------------------------------------------------------------------

Error Validate(std::string_view text) {
  detail::Document doc;
  return detail::ParseDocument(text, false, doc);
}

bool Valid(std::string_view text) { return !Validate(text); }

namespace detail {

Error ParseDocument(std::string_view text, bool strict, Document& doc) {
  Parser p(text, doc);
  if (Error err = p.Run()) return err;
  if (strict) return checkDuplicates(doc);
  return {};
}

// ---- Encoding ---------------------------------------------------------------------------

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    const auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += n;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendFloat(Encoder& e, double v, bool single) {
  if (!std::isfinite(v)) {
    if (!e.err) e.err = Error::New("json: unsupported value: " + nonFiniteText(v));
    e.out += "null";
    return;
  }
  e.out += formatFloat(v, single);
}

void AppendBytes(std::string& out, const Bytes& bytes) {
  out.push_back('"');
  out += encoding::Base64Std(bytes);
  out.push_back('"');
}

void AppendTime(Encoder& e, Time t) {
  const int year = t.Year();
  if (year < 0 || year > 9999) {
    if (!e.err) e.err = Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  }
  e.out.push_back('"');
  e.out += FormatRFC3339Nano(t);
  e.out.push_back('"');
}

void AppendRaw(std::string& out, const RawValue& raw) {
  if (raw.empty()) {
    out += "null";
  } else {
    out += raw.Text();
  }
}

// Writes without recursion, so that any value the parser accepts can be written back.
void AppendValue(Encoder& e, const Value& root) {
  struct Frame {
    const Value* container;
    std::size_t index;                    // arrays
    Value::Object::const_iterator it;     // objects
  };
  std::vector<Frame> stack;
  // Writes a scalar, or opens a container and leaves it on the stack.
  auto open = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        e.out += "null";
        return;
      case Kind::kBool:
        e.out += *v.Bool() ? "true" : "false";
        return;
      case Kind::kNumber: {
        const std::string& text = *v.NumberText();
        if (text == "NaN" || text == "+Inf" || text == "-Inf") {
          if (!e.err) e.err = Error::New("json: unsupported value: " + text);
          e.out += "null";
        } else {
          e.out += text;
        }
        return;
      }
      case Kind::kString:
        AppendString(e.out, *v.String());
        return;
      case Kind::kArray:
        e.out.push_back('[');
        stack.push_back(Frame{&v, 0, {}});
        return;
      case Kind::kObject:
        e.out.push_back('{');
        stack.push_back(Frame{&v, 0, v.GetObject()->begin()});
        return;
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value* c = f.container;
    if (const Value::Array* a = c->GetArray()) {
      if (f.index == a->size()) {
        e.out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.index++ > 0) e.out.push_back(',');
      open((*a)[f.index - 1]);  // may grow the stack: f is not used after this
      continue;
    }
    const Value::Object* o = c->GetObject();
    if (f.it == o->end()) {
      e.out.push_back('}');
      stack.pop_back();
      continue;
    }
    if (f.it != o->begin()) e.out.push_back(',');
    const auto& [key, item] = *f.it++;
    AppendString(e.out, key);
    e.out.push_back(':');
    open(item);
  }
}

std::string IndentText(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  std::size_t depth = 0;
  bool needIndent = false;
  auto newline = [&](std::size_t d) {
    out.push_back('\n');
    out += prefix;
    for (std::size_t k = 0; k < d; ++k) out += indent;
  };
  std::size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    if (isSpace(c)) {  // only raw values bring white space; it is re-laid out
      ++i;
      continue;
    }
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"': {
        const std::size_t begin = i++;
        while (i < src.size() && src[i] != '"') i += src[i] == '\\' ? 2 : 1;
        ++i;
        out.append(src.substr(begin, std::min(i, src.size()) - begin));
        continue;
      }
      case '{':
      case '[':
        needIndent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline(depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
    ++i;
  }
  return out;
}

// ---- Decoding ---------------------------------------------------------------------------

std::string Decoder::pathText() const {
  std::string out;
  for (std::string_view p : path_) {
    if (!out.empty()) out.push_back('.');
    out += p;
  }
  return out;
}

namespace {
Error cannotUnmarshal(std::string_view what, const std::string& path, std::string_view type) {
  if (path.empty()) {
    return Error::New("json: cannot unmarshal " + std::string(what) + " into value of type " +
                      std::string(type));
  }
  return Error::New("json: cannot unmarshal " + std::string(what) + " into field " + path +
                    " of type " + std::string(type));
}
}  // namespace

Error Decoder::TypeError(std::size_t i, std::string_view type) const {
  return cannotUnmarshal(kindName(nodes_[i].kind), pathText(), type);
}

Error Decoder::UnknownField(std::string_view key) const {
  return Errorf("json: unknown field %q", key);
}

Error Decoder::DuplicateField(std::string_view key) const {
  return Errorf("json: duplicate key %q", key);
}

Error Decoder::Bool(std::size_t i, bool& out) {
  if (nodes_[i].kind != Kind::kBool) return TypeError(i, "bool");
  out = nodes_[i].boolean;
  return {};
}

Error Decoder::Int(std::size_t i, std::int64_t min, std::int64_t max, std::string_view type,
                   std::int64_t& out) {
  const Node& n = nodes_[i];
  if (n.kind != Kind::kNumber) return TypeError(i, type);
  std::int64_t v = 0;
  if (!parseInt(n.text, v) || v < min || v > max) {
    return cannotUnmarshal("number " + std::string(n.text), pathText(), type);
  }
  out = v;
  return {};
}

Error Decoder::Uint(std::size_t i, std::uint64_t max, std::string_view type, std::uint64_t& out) {
  const Node& n = nodes_[i];
  if (n.kind != Kind::kNumber) return TypeError(i, type);
  std::uint64_t v = 0;
  if (!parseUint(n.text, v) || v > max) {
    return cannotUnmarshal("number " + std::string(n.text), pathText(), type);
  }
  out = v;
  return {};
}

Error Decoder::Float(std::size_t i, bool single, double& out) {
  const Node& n = nodes_[i];
  const std::string_view type = single ? "float32" : "float64";
  if (n.kind != Kind::kNumber) return TypeError(i, type);
  double v = 0;
  if (!parseFloat(n.text, single, v)) {
    return cannotUnmarshal("number " + std::string(n.text), pathText(), type);
  }
  out = v;
  return {};
}

Error Decoder::String(std::size_t i, std::string& out) {
  if (nodes_[i].kind != Kind::kString) return TypeError(i, "string");
  out.assign(nodes_[i].text);
  return {};
}

Error Decoder::BytesValue(std::size_t i, Bytes& out) {
  if (nodes_[i].kind != Kind::kString) return TypeError(i, "[]byte");
  Result<Bytes> b = encoding::DecodeBase64Std(nodes_[i].text);
  if (!b) return b.error();
  out = std::move(*b);
  return {};
}

Error Decoder::TimeValue(std::size_t i, Time& out) {
  if (nodes_[i].kind != Kind::kString) return TypeError(i, "time");
  Result<Time> t = ParseRFC3339(nodes_[i].text);
  if (!t) return t.error();
  out = *t;
  return {};
}

Error Decoder::Raw(std::size_t i, RawValue& out) {
  const Node& n = nodes_[i];
  out = RawValue(std::string(source_.substr(n.begin, n.end - n.begin)));
  return {};
}

// Builds without recursion: documents may nest up to the parser's depth limit.
Value Decoder::buildValue(const std::vector<Node>& nodes, std::size_t root) {
  struct Frame {
    Value* target;
    std::size_t next;       // node of the next child (object: its key)
    std::size_t remaining;  // children still to read
  };
  std::vector<Frame> stack;
  Value result;
  // Fills slot from node i; containers are left for the loop below.
  auto fill = [&](Value& slot, std::size_t i) {
    const Node& n = nodes[i];
    slot.kind_ = n.kind;
    switch (n.kind) {
      case Kind::kNull:
        break;
      case Kind::kBool:
        slot.bool_ = n.boolean;
        break;
      case Kind::kNumber:
      case Kind::kString:
        slot.text_.assign(n.text);
        break;
      case Kind::kArray:
        slot.array_.reserve(n.count);  // element addresses stay put while filling
        [[fallthrough]];
      case Kind::kObject:
        if (n.count > 0) stack.push_back(Frame{&slot, i + 1, n.count});
        break;
    }
  };
  fill(result, root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.remaining == 0) {
      stack.pop_back();
      continue;
    }
    --f.remaining;
    Value* target = f.target;
    const std::size_t k = f.next;
    if (target->kind_ == Kind::kArray) {
      f.next = nodes[k].next;
      target->array_.emplace_back();
      fill(target->array_.back(), k);  // may grow the stack: f is not used after this
    } else {
      f.next = nodes[k + 1].next;
      Value& slot = target->object_.insert_or_assign(std::string(nodes[k].text), Value()).first->second;
      fill(slot, k + 1);
    }
  }
  return result;
}

Error Decoder::AnyValue(std::size_t i, Value& out) {
  out = buildValue(nodes_, i);
  return {};
}

}  // namespace detail
}  // namespace vexil::json
