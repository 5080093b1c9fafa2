#include "platform/command_line_split.hpp"

namespace vexil::platform {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error splitError(std::string_view reason) { return Errorf("split service command line: %s", reason); }

// Reads the escape after a backslash at line[i] and appends what it stands for; i ends on the
// escape's last character.
Error unescape(std::string_view line, std::size_t& i, std::string& word) {
  if (i + 1 >= line.size()) return splitError("trailing backslash");
  const char c = line[++i];
  switch (c) {
    case 'a': word.push_back('\a'); return {};
    case 'b': word.push_back('\b'); return {};
    case 'f': word.push_back('\f'); return {};
    case 'n': word.push_back('\n'); return {};
    case 'r': word.push_back('\r'); return {};
    case 't': word.push_back('\t'); return {};
    case 'v': word.push_back('\v'); return {};
    case 's': word.push_back(' '); return {};
    case '\\': case '"': case '\'': word.push_back(c); return {};
    case 'x': {
      if (i + 2 >= line.size()) return splitError("invalid escape");
      const int hi = hexValue(line[i + 1]);
      const int lo = hexValue(line[i + 2]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return splitError("invalid escape");
      word.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      return {};
    }
    default:
      break;
  }
  if (c >= '0' && c <= '7') {
    if (i + 2 >= line.size()) return splitError("invalid escape");
    int value = 0;
    for (std::size_t k = i; k < i + 3; ++k) {
      if (line[k] < '0' || line[k] > '7') return splitError("invalid escape");
      value = value * 8 + (line[k] - '0');
    }
    if (value == 0 || value > 255) return splitError("invalid escape");
    word.push_back(static_cast<char>(value));
    i += 2;
    return {};
  }
  return splitError("invalid escape");
}

}  // namespace

Result<std::vector<std::string>> splitUnitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string word;
    const char quote = (line[i] == '"' || line[i] == '\'') ? line[i] : '\0';
    if (quote != '\0') ++i;
    bool closed = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quote != '\0' && c == quote) {
        closed = true;
        ++i;
        if (i < line.size() && !isBlank(line[i])) return splitError("quotation mark inside a word");
        break;
      }
      if (quote == '\0' && isBlank(c)) break;
      // A unit file never holds a NUL byte (systemd refuses its escape too).
      if (c == '\0') return splitError("NUL in command line");
      if (c == '\\') {
        if (Error err = unescape(line, i, word)) return err;
        continue;
      }
      if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) ++i;
      word.push_back(c);
    }
    if (quote != '\0' && !closed) return splitError("missing closing quotation mark");
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace vexil::platform
