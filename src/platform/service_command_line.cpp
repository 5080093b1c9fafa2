#include "platform/service_manager.hpp"

namespace vexil::platform {

namespace {

// A command-line argument as Windows programs split them (CommandLineToArgvW): quoted when it
// holds a blank or a quotation mark, backslashes doubled only before a quotation mark or the
// closing quote.
std::string windowsArgument(const std::string& arg, bool alwaysQuote) {
  bool special = arg.empty();
  for (char c : arg) {
    if (c == ' ' || c == '\t' || c == '"') special = true;
  }
  if (!special && !alwaysQuote) return arg;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out.push_back(c);
  }
  out.append(slashes, '\\');
  out.push_back('"');
  return out;
}

bool plainSystemdByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '+' || c == ',' || c == ':' || c == '=' || c == '@' || c == '-';
}

// One ExecStart word. systemd expands "%" specifiers over the whole line, splits it into words
// (quotes and C escapes), then replaces "$NAME", "${NAME}" and "$$" in each word.
std::string systemdWord(const std::string& word) {
  bool plain = !word.empty();
  for (char c : word) {
    const auto b = static_cast<unsigned char>(c);
    if (!plainSystemdByte(b) && c != '%' && c != '$') plain = false;
  }
  std::string out;
  if (!plain) out.push_back('"');
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : word) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '%' || c == '$') {
      out.append(2, c);
    } else if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b >= 0x7f) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  if (!plain) out.push_back('"');
  return out;
}

}  // namespace

std::string windowsServiceCommandLine(const std::string& program, const std::vector<std::string>& args,
                                      ServiceQuoting quoting) {
  std::string line = windowsArgument(program, quoting == ServiceQuoting::kRepair);
  for (const auto& arg : args) line += " " + windowsArgument(arg, false);
  return line;
}

std::string systemdExecStart(const std::string& program, const std::vector<std::string>& args) {
  std::string line = systemdWord(program);
  for (const auto& arg : args) line += " " + systemdWord(arg);
  return line;
}

std::string ServiceCommandLine(const std::string& program, const std::vector<std::string>& args,
                               ServiceQuoting quoting) {
#ifdef _WIN32
  return windowsServiceCommandLine(program, args, quoting);
#else
  (void)quoting;
  return systemdExecStart(program, args);
#endif
}

}  // namespace vexil::platform
