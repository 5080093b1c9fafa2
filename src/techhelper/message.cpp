#include "techhelper/message.hpp"

#include <string>

namespace vexil::techhelper {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDelimiter(char c) {
  return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

}  // namespace

Result<std::string> EncodeLine(const Message& m) {
  Result<std::string> text = json::Encode(m);
  if (!text) return text.error();
  text->push_back('\n');
  return text;
}

void MessageReader::Feed(std::string_view bytes) { buf_.append(bytes); }

Error MessageReader::fail(Error err) {
  failed_ = err;
  buf_.clear();
  return err;
}

Result<std::size_t> MessageReader::valueLength() {
  const char first = buf_[0];
  if (first == '{' || first == '[' || first == '"') {
    if (scanned_ == 0) {
      inString_ = first == '"';
      depth_ = inString_ ? 0 : 1;
      scanned_ = 1;
    }
    for (; scanned_ < buf_.size(); ++scanned_) {
      const char c = buf_[scanned_];
      if (inString_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          inString_ = false;
          if (depth_ == 0) return scanned_ + 1;
        }
        continue;
      }
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) return scanned_ + 1;
      }
    }
    return std::size_t{0};
  }
  const bool scalar = first == '-' || (first >= '0' && first <= '9') || first == 't' || first == 'f' || first == 'n';
  if (!scalar) {
    // The decoder's own text for a character that cannot begin a value.
    Error err = json::Validate(std::string(1, first));
    return err ? err : Errorf("invalid character looking for beginning of value");
  }
  for (; scanned_ < buf_.size(); ++scanned_) {
    if (isDelimiter(buf_[scanned_])) return scanned_;
  }
  return eof_ ? buf_.size() : std::size_t{0};
}

Result<std::optional<Message>> MessageReader::Next() {
  Result<std::optional<std::string>> text = NextValue();
  if (!text) return text.error();
  if (!*text) return std::optional<Message>{};
  Message m;
  if (Error err = json::Decode(**text, m)) return fail(err);
  return std::optional<Message>(std::move(m));
}

Result<std::optional<std::string>> MessageReader::NextValue() {
  if (failed_) return failed_;
  std::size_t lead = 0;
  while (lead < buf_.size() && isSpace(buf_[lead])) ++lead;
  if (lead > 0) {
    buf_.erase(0, lead);
    if (scanned_ != 0) scanned_ = scanned_ > lead ? scanned_ - lead : 0;
  }
  if (buf_.empty()) {
    if (eof_) return ErrEOF;
    return std::optional<std::string>{};
  }
  Result<std::size_t> length = valueLength();
  if (!length) return fail(length.error());
  if (*length == 0) {
    if (buf_.size() > maxValue_) return fail(ErrMessageTooLarge);
    if (eof_) return fail(ErrUnexpectedEOF);
    return std::optional<std::string>{};
  }
  if (*length > maxValue_) return fail(ErrMessageTooLarge);
  std::string text = buf_.substr(0, *length);
  buf_.erase(0, *length);
  scanned_ = 0;
  depth_ = 0;
  inString_ = false;
  escape_ = false;
  return std::optional<std::string>(std::move(text));
}

}  // namespace vexil::techhelper
