#include "base/error.hpp"

#include <charconv>
#include <cstdio>

namespace vexil {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;

// Decodes one UTF-8 rune at text[i]; returns the rune and its length, or -1 and 1 when invalid.
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view text, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  std::int32_t rune = 0;
  std::int32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, rune = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, rune = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > text.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (b(k) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {-1, 1};
  return {rune, len};
}

// Go's strconv.IsPrint, approximated for the ranges that matter in our texts: control
// characters, surrogates, noncharacters and the Unicode format and separator characters
// that Go treats as non-printable are escaped; other assigned-looking runes are kept.
bool isPrintable(std::int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;                       // soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;      // spaces and format marks (U+2000..U+200F)
  if (r >= 0x2028 && r <= 0x202F) return false;      // separators, bidi controls, narrow nbsp
  if (r >= 0x205F && r <= 0x206F) return false;      // math space, invisible operators
  if (r == 0x3000 || r == 0xFEFF) return false;      // ideographic space, BOM
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;      // interlinear annotations
  if ((r & 0xFFFE) == 0xFFFE) return false;          // noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;      // private use
  if (r >= 0xF0000) return false;                    // supplementary private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;    // tags
  return true;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

std::string formatValue(const detail::FormatArg& arg, char verb) {
  return std::visit(
      [verb](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return verb == 'q' ? Quote(v) : std::string(v);
        } else if constexpr (std::is_same_v<T, Error>) {
          if (verb == 'q') return Quote(v.Message());
          if (!v) return verb == 'w' ? "%!w(<nil>)" : "<nil>";
          return v.Message();
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          auto res = std::to_chars(buf, buf + sizeof buf, v);
          return std::string(buf, res.ptr);
        } else {
          return std::to_string(v);
        }
      },
      arg);
}
}  // namespace

const std::string& Error::Message() const { return impl_ ? impl_->text : kEmpty; }

const std::vector<Error>& Error::Causes() const { return impl_ ? impl_->causes : kNoCauses; }

Error Error::New(std::string text) { return Error(std::make_shared<const Impl>(Impl{std::move(text), {}})); }

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), std::move(causes)}));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (SameError(err, target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  std::string text;
  for (Error& e : errors) {
    if (!e) continue;
    if (!kept.empty()) text += '\n';
    text += e.Message();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Error::Wrap(std::move(text), std::move(kept));
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto [rune, len] = decodeRune(text, i);
    if (rune < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(rune)) {
          out.append(text.substr(i, len));
        } else if (rune < 0x20 || rune == 0x7F) {
          out += "\\x";
          appendHex(out, static_cast<std::uint32_t>(rune), 2);
        } else if (rune < 0x10000) {
          out += "\\u";
          appendHex(out, static_cast<std::uint32_t>(rune), 4);
        } else {
          out += "\\U";
          appendHex(out, static_cast<std::uint32_t>(rune), 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace detail {

namespace {
// Expands the format; collects %w causes when `causes` is given.
std::string expand(std::string_view format, const std::vector<FormatArg>& args, std::vector<Error>* causes) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    if (verb == 'w' && causes != nullptr) {
      if (const Error* e = std::get_if<Error>(&arg); e != nullptr && *e) causes->push_back(*e);
    }
    out += formatValue(arg, verb);
  }
  return out;
}
}  // namespace

Error Format(std::string_view format, const std::vector<FormatArg>& args) {
  std::vector<Error> causes;
  std::string text = expand(format, args, &causes);
  return Error::Wrap(std::move(text), std::move(causes));
}

std::string FormatText(std::string_view format, const std::vector<FormatArg>& args) {
  return expand(format, args, nullptr);
}

}  // namespace detail
}  // namespace vexil
