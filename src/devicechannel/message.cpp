#include "devicechannel/message.hpp"

#include <algorithm>

namespace vexil::devicechannel {

bool IsKnownType(std::string_view type) {
  return std::find(kKnownTypes.begin(), kKnownTypes.end(), type) != kKnownTypes.end();
}

Error Message::Validate() const {
  if (version != kVersion) return Errorf("unsupported device-channel version %d", version);
  if (type.empty() || message_id.empty() || sent_at.IsZero()) {
    return Error::New("device-channel message is missing envelope fields");
  }
  if (!IsKnownType(type)) return Errorf("unknown device-channel message type %q", type);
  return {};
}

namespace detail {

Result<Message> NewEnvelope(std::string_view type, std::string_view message_id, json::RawValue payload,
                            Time sent_at) {
  if (type.empty() || message_id.empty()) return Error::New("message type and id are required");
  Message m;
  m.version = kVersion;
  m.type = std::string(type);
  m.message_id = std::string(message_id);
  m.sent_at = sent_at;
  m.payload = std::move(payload);
  return m;
}

Error PayloadError(std::string_view type, const Error& cause) {
  return Errorf("decode %s payload: %w", type, cause);
}

}  // namespace detail
}  // namespace vexil::devicechannel
