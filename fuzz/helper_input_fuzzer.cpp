// libFuzzer target: the transport helper's input, as its controller writes it on standard input:
// the stream splitter (MessageReader) and the envelope and payload decoding (Decode).
//
// Byte 0 chooses the value limit (bit 0: 64 bytes, else kMaxMessageSize) and the size of the
// pieces the rest is fed in (1 + bits 1..5, so 1 to 32 bytes). Checks:
//   - Fed whole or in pieces, the reader yields the same messages and ends the same way (ErrEOF,
//     ErrUnexpectedEOF, ErrMessageTooLarge or the same syntax or decoding error).
//   - No value it yields is empty or longer than the limit (the splitter only finds where a value
//     ends; its syntax is Decode's to judge).
//   - Each message, written with EncodeLine and read again, is the same message.
//   - Each payload record (start, relay_ticket, renew_grant, ready, and the empty payload of
//     relay_ticket_request and disconnect) decodes only from a version 1 envelope with a
//     request id, and a decoded one (times in years 0..9999) survives EncodeLine, the reader
//     and Decode unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "techhelper/message.hpp"

namespace {

using namespace vexil;
using namespace vexil::techhelper;

struct Outcome {
  std::vector<std::string> messages;  // each as EncodeLine writes it
  std::string end;                    // the error that ended the input
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string line(const Message& m) {
  Result<std::string> text = EncodeLine(m);
  if (!text) abort();
  return *text;
}

// Drains the reader; false once it has ended with an error (recorded in out).
bool drain(MessageReader& reader, Outcome& out, std::size_t limit) {
  for (;;) {
    Result<std::optional<std::string>> value = reader.NextValue();
    if (!value) {
      out.end = value.error().Message();
      return false;
    }
    if (!*value) return true;
    if ((*value)->empty() || (*value)->size() > limit) abort();
    Message m;
    if (Error err = json::Decode(**value, m)) {
      out.end = err.Message();
      return false;
    }
    out.messages.push_back(line(m));
  }
}

Outcome read(std::string_view input, std::size_t piece, std::size_t limit) {
  MessageReader reader(limit);
  Outcome out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    reader.Feed(input.substr(at, piece));
    if (!drain(reader, out, limit)) return out;
  }
  reader.FeedEOF();
  if (drain(reader, out, limit)) abort();  // the end of the input always ends the reader
  return out;
}

// Next() must agree with NextValue() and Decode, which read() used.
void checkNext(std::string_view input, std::size_t limit, const Outcome& expected) {
  MessageReader reader(limit);
  reader.Feed(input);
  reader.FeedEOF();
  Outcome out;
  for (;;) {
    Result<std::optional<Message>> m = reader.Next();
    if (!m) {
      out.end = m.error().Message();
      break;
    }
    if (!*m) abort();  // the whole input is there: never "more needed"
    out.messages.push_back(line(**m));
  }
  if (!(out == expected)) abort();
}

bool inRange(Time t) { return t.Year() >= 0 && t.Year() <= 9999; }
bool timesInRange(const Start& s) { return inRange(s.grant_expires_at); }
bool timesInRange(const RelayTicket& t) { return inRange(t.expires_at); }
bool timesInRange(const Renew& r) { return inRange(r.grant_expires_at); }
template <class T>
bool timesInRange(const T&) {
  return true;
}

template <class T>
void checkPayload(const Message& m) {
  Result<T> payload = Decode<T>(m);
  if (!payload) return;
  if (m.version != kProtocolVersion || m.request_id.empty()) abort();
  if (!timesInRange(*payload)) return;
  Result<std::string> text = EncodeLine(m.type, m.request_id, *payload);
  if (!text) abort();
  MessageReader reader;
  reader.Feed(*text);
  Result<std::optional<Message>> back = reader.Next();
  if (!back || !*back) abort();
  Result<T> again = Decode<T>(**back);
  if (!again) abort();
  Result<std::string> before = json::Encode(*payload);
  Result<std::string> after = json::Encode(*again);
  if (!before || !after || *before != *after) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t limit = (data[0] & 1) ? 64 : kMaxMessageSize;
  const std::size_t piece = 1 + ((data[0] >> 1) & 31);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  Outcome whole = read(input, std::max<std::size_t>(input.size(), 1), limit);
  Outcome pieces = read(input, piece, limit);
  if (!(whole == pieces)) abort();
  checkNext(input, limit, whole);

  for (const std::string& text : whole.messages) {
    MessageReader reader;
    reader.Feed(text);
    Result<std::optional<Message>> m = reader.Next();
    if (!m || !*m || line(**m) != text) abort();
    checkPayload<Start>(**m);
    checkPayload<RelayTicket>(**m);
    checkPayload<Renew>(**m);
    checkPayload<Ready>(**m);
    checkPayload<Empty>(**m);
  }
  return 0;
}
