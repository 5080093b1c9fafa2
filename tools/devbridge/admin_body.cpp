#include "tools/devbridge/admin_body.hpp"

#include <utility>

#include "tools/devbridge/ws_channel.hpp"

namespace vexil::devbridge {

std::optional<std::string> AdminBody::Get(const std::string& flag) const {
  auto it = flags_.find(flag);
  if (it == flags_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> AdminBody::take(const std::string& flag, bool required) {
  std::optional<std::string> v = Get(flag);
  if (!v && required) Fail(Errorf("%s is required", flag));
  return v;
}

void AdminBody::Text(const std::string& flag, const std::string& key, bool required) {
  if (std::optional<std::string> v = take(flag, required)) body_[key] = *v;
}

void AdminBody::Number(const std::string& flag, const std::string& key, bool required) {
  std::optional<std::string> v = take(flag, required);
  if (!v || bad_) return;
  std::optional<std::int64_t> n = ParseFlagNumber(*v);
  if (!n) return Fail(Errorf("%s: invalid number %q", flag, *v));
  body_[key] = *n;
}

void AdminBody::OnOff(const std::string& flag, const std::string& key, bool required) {
  std::optional<std::string> v = take(flag, required);
  if (!v) return;
  if (*v != "on" && *v != "off") return Fail(Errorf("%s must be on or off", flag));
  body_[key] = *v == "on";
}

void AdminBody::Fail(Error err) {
  if (!bad_) bad_ = std::move(err);
}

Result<bool> AdminBody::Finish(AdminRequest& out) const {
  if (bad_) return bad_;
  Result<std::string> encoded = json::Encode(body_);
  if (!encoded) return encoded.error();
  out.body = std::move(*encoded);
  return true;
}

}  // namespace vexil::devbridge
