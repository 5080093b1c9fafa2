#pragma once
// Test support: the development Bridge's device channel, driven through its admin interface. The
// records are written out here rather than taken from the Bridge, so that tests check its answers
// independently.
//
//   Result<testing::DeviceChannelView> seen = testing::GetDeviceChannel(bridge, deviceID);
//   seen->received[0].type == "device.resume"
//   Result<testing::PushedGrant> g = testing::PushDeviceGrant(bridge, deviceID, techKeyLine);
//   Error err = testing::DeviceAdmin(bridge, "/admin/v1/device-channel/revocations",
//                                    R"({"device_id":"…","lease_id":"…"})");
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "support/devbridge.hpp"

namespace vexil::testing {

struct DeviceMessageSeen {
  std::string type;
  std::string message_id;
  Time sent_at;
  json::RawValue payload;
};

struct DeviceChannelView {
  std::string device_id;
  bool connected = false;
  bool resumed = false;
  std::string migration_proof;    // "valid", "invalid" or "none"
  bool transport_auto = false;
  std::string origin;             // Bridge URL of the origin of the latest channel
  std::string credential;         // "enrolled" or "transferred"
  std::string pending_tenant_id;  // a tenant transfer not yet resumed with
  bool reject_new = false;
  int connections = 0;
  int resumes = 0;
  int heartbeats = 0;
  int offers = 0;
  std::vector<DeviceMessageSeen> received;  // oldest first
  std::vector<std::string> sent;            // message types the Bridge sent
  std::vector<DeviceMessageSeen> sent_messages;  // the same, with ids and payloads
  std::string last_error;
};

struct DeviceChannelList {
  std::vector<DeviceChannelView> channels;
};

struct PushedGrant {
  std::string grant_id;
  std::string lease_id;
  json::RawValue payload;
  std::string signature;
};

}  // namespace vexil::testing

namespace vexil::json {
template <>
inline constexpr auto kFields<testing::DeviceMessageSeen> = [] {
  using R = testing::DeviceMessageSeen;
  return Fields(Field("type", &R::type), Field("message_id", &R::message_id), Field("sent_at", &R::sent_at),
                Field("payload", &R::payload));
}();
template <>
inline constexpr auto kFields<testing::DeviceChannelView> = [] {
  using R = testing::DeviceChannelView;
  return Fields(Field("device_id", &R::device_id), Field("connected", &R::connected), Field("resumed", &R::resumed),
                Field("migration_proof", &R::migration_proof), Field("transport_auto", &R::transport_auto),
                Field("origin", &R::origin), Field("credential", &R::credential),
                Field("pending_tenant_id", &R::pending_tenant_id), Field("reject_new", &R::reject_new),
                Field("connections", &R::connections), Field("resumes", &R::resumes),
                Field("heartbeats", &R::heartbeats), Field("offers", &R::offers), Field("received", &R::received),
                Field("sent", &R::sent), Field("sent_messages", &R::sent_messages),
                Field("last_error", &R::last_error));
}();
template <>
inline constexpr auto kFields<testing::DeviceChannelList> =
    Fields(Field("channels", &testing::DeviceChannelList::channels));
template <>
inline constexpr auto kFields<testing::PushedGrant> = [] {
  using R = testing::PushedGrant;
  return Fields(Field("grant_id", &R::grant_id), Field("lease_id", &R::lease_id), Field("payload", &R::payload),
                Field("signature", &R::signature));
}();
}  // namespace vexil::json

namespace vexil::testing {

// A POST to an admin path of the device channel; an answer other than 2xx is an error.
inline Result<std::string> DeviceAdmin(DevBridge& bridge, const std::string& path, const std::string& body) {
  auto r = bridge.Admin("POST", path, body);
  if (!r) return r.error();
  if (r->status < 200 || r->status > 299) return Errorf("%s: HTTP %d: %s", path, r->status, r->body);
  return r->body;
}

// What the Bridge saw of a device's channel (an empty view before its first connection).
inline Result<DeviceChannelView> GetDeviceChannel(DevBridge& bridge, const std::string& device_id) {
  auto r = bridge.Admin("GET", "/admin/v1/device-channels");
  if (!r) return r.error();
  if (r->status != 200) return Errorf("device channels: HTTP %d: %s", r->status, r->body);
  DeviceChannelList list;
  if (Error e = json::Decode(r->body, list)) return e;
  for (DeviceChannelView& v : list.channels) {
    if (v.device_id == device_id) return std::move(v);
  }
  DeviceChannelView empty;
  empty.device_id = device_id;
  return empty;
}

// Signs a grant for the key with the Bridge's grant-issuer key and pushes it as
// "access.authorize". fault: "", "bad-signature", "wrong-device" or "too-long".
inline Result<PushedGrant> PushDeviceGrant(DevBridge& bridge, const std::string& device_id,
                                           const std::string& ssh_public_key, const std::string& fault = {},
                                           const std::string& lease_id = {}) {
  json::Value body = json::Value::Object{};
  body["device_id"] = device_id;
  body["ssh_public_key"] = ssh_public_key;
  if (!fault.empty()) body["fault"] = fault;
  if (!lease_id.empty()) body["lease_id"] = lease_id;
  Result<std::string> text = json::Encode(body);
  if (!text) return text.error();
  Result<std::string> answer = DeviceAdmin(bridge, "/admin/v1/device-channel/grants", *text);
  if (!answer) return answer.error();
  PushedGrant grant;
  if (Error e = json::Decode(*answer, grant)) return e;
  return grant;
}

// The loopback port of the helper that `vexil-devbridge controller --device ...` started, from
// the controller's "ready" event; 0 when the controller ends or says nothing for `bound`. Works
// with any child-process type whose ReadLine(bound) gives the next line of standard output.
template <class Process>
std::uint16_t ControllerReadyPort(Process& controller, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  while (std::optional<std::string> line = controller.ReadLine(bound)) {
    json::Value v;
    if (json::Decode(*line, v)) continue;
    const json::Value* e = v.Find("event");
    if (e && e->String() && *e->String() == "ready" && v.Find("port")) {
      return static_cast<std::uint16_t>(v.Find("port")->Int().value_or(0));
    }
  }
  return 0;
}

}  // namespace vexil::testing
