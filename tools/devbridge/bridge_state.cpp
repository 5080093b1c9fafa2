#include "tools/devbridge/bridge_state.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "capsule/capsule.hpp"

namespace vexil::devbridge {

namespace {

constexpr std::size_t kMaxRedemptionRecords = 1000;
constexpr int kMaxFaultCount = 1000;
constexpr std::size_t kMaxTickets = 100000;
// Spent and expired tickets are forgotten after this long.
constexpr auto kTicketMemory = std::chrono::minutes(10);

std::string randomCredential() {
  Bytes raw = RandomBytes(32);
  std::string out = encoding::Base64URL(raw);
  SecureWipe(raw);
  return out;
}

}  // namespace

Session::~Session() {
  SecureWipe(host_credential);
  SecureWipe(capsule);
  SecureWipe(bootstrap_code);
}

std::string NewUUID() {
  Bytes b = RandomBytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = encoding::Hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool ValidBootstrapCode(std::string_view code) {
  if (code.size() != kBootstrapCodeLength) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string TamperCapsule(std::string_view token) {
  Result<Bytes> raw = encoding::DecodeBase64URL(token);
  if (!raw || raw->size() < 2) return std::string(token) + "A";
  // The byte after the version byte is signed; changing it breaks the signature only.
  (*raw)[1] ^= 0x01;
  std::string out = encoding::Base64URL(*raw);
  SecureWipe(*raw);
  return out;
}

Result<ssh::PublicKey> ParseTechnicianKey(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Errorf("technician key is empty");
  if (text.find(' ') != std::string_view::npos || text.starts_with("ssh-")) {
    Result<ssh::PublicKey> key = ssh::PublicKey::ParseAuthorizedKey(text);
    if (!key) return Errorf("technician key: %w", key.error());
    return key;
  }
  for (auto decode : {encoding::DecodeBase64Std, encoding::DecodeBase64StdRaw, encoding::DecodeBase64URL}) {
    Result<Bytes> raw = decode(text);
    if (raw) {
      Result<ssh::PublicKey> key = ssh::PublicKey::FromRaw(*raw);
      if (!key) return Errorf("technician key: %w", key.error());
      return key;
    }
  }
  return Errorf("technician key is neither an authorized_keys line nor base64 of 32 bytes");
}

BridgeState::BridgeState(capsule::IssuerSigner signer, std::string bridge_url)
    : signer_(std::move(signer)), bridge_url_(std::move(bridge_url)) {}

std::string BridgeState::newSessionCode() {
  for (;;) {
    Bytes r = RandomBytes(capsule::kSessionCodeLength);
    std::string code;
    for (std::uint8_t b : r) code.push_back(capsule::kSessionCodeAlphabet[b % capsule::kSessionCodeAlphabet.size()]);
    bool used = std::any_of(sessions_.begin(), sessions_.end(),
                            [&](const auto& entry) { return entry.second.session_code == code; });
    if (!used) return code;
  }
}

std::string BridgeState::newBootstrapCode() {
  for (;;) {
    std::string code = encoding::Base64URL(RandomBytes(16));  // 22 characters
    if (!codes_.contains(code)) return code;
  }
}

Result<const Session*> BridgeState::CreateBootstrap(const NewBootstrap& request, Time now) {
  Result<ssh::PublicKey> key = ParseTechnicianKey(request.technician_key);
  if (!key) return key.error();

  Time expires = now.Add(std::chrono::hours(1));
  if (request.expires_at) {
    expires = *request.expires_at;
  } else if (request.expires_in_seconds) {
    const std::int64_t limit = std::int64_t{1} << 40;
    if (*request.expires_in_seconds > limit || *request.expires_in_seconds < -limit) {
      return Errorf("expires_in_seconds is out of range");
    }
    expires = now.Add(std::chrono::seconds(*request.expires_in_seconds));
  }
  expires = Time::FromUnix(expires.Unix());
  if (expires.Unix() < 1 || expires.Unix() > std::numeric_limits<std::uint32_t>::max()) {
    return Errorf("expiry %s cannot be carried by a capsule", FormatRFC3339(expires));
  }

  std::string code = request.code;
  if (code.empty()) {
    code = newBootstrapCode();
  } else if (!ValidBootstrapCode(code)) {
    return Errorf("bootstrap code %q is not 22 characters of the base64url alphabet", code);
  } else if (codes_.contains(code)) {
    return Errorf("bootstrap code %q is already in use", code);
  }

  std::string id;
  do {
    id = NewUUID();
  } while (sessions_.contains(id));

  Session session;
  session.id = id;
  session.bootstrap_code = code;
  session.session_code = newSessionCode();
  session.host_credential = randomCredential();
  session.technician_key = *key;
  session.expires_at = expires;

  capsule::RelayFields fields;
  fields.SessionCode = session.session_code;
  fields.BridgeURL = bridge_url_;
  fields.SessionID = session.id;
  fields.HostCredential = session.host_credential;
  fields.TechnicianKey.assign(key->Raw().begin(), key->Raw().end());
  fields.Expiry = static_cast<std::uint32_t>(expires.Unix());
  Result<std::string> token = capsule::MintRelay(signer_, fields);
  SecureWipe(fields.HostCredential);
  if (!token) return Errorf("mint capsule: %w", token.error());
  session.capsule = std::move(*token);

  codes_.emplace(code, id);
  auto [it, inserted] = sessions_.emplace(id, std::move(session));
  (void)inserted;
  return &it->second;
}

const Session* BridgeState::Redeemable(std::string_view code) const {
  auto c = codes_.find(code);
  if (c == codes_.end()) return nullptr;
  const Session* s = FindSession(c->second);
  if (!s || s->ended) return nullptr;
  return s;
}

const Session* BridgeState::FindSession(std::string_view id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::vector<const Session*> BridgeState::Sessions() const {
  std::vector<const Session*> out;
  for (const auto& [id, s] : sessions_) out.push_back(&s);
  return out;
}

Error BridgeState::EndSession(std::string_view id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Errorf("unknown session %q", id);
  if (it->second.ended) return {};
  it->second.ended = true;
  const std::string ended = it->second.id;
  for (const auto& observer : ended_observers_) observer(ended);
  return {};
}

Result<TicketPair> BridgeState::CreateTickets(std::string_view session_id, const TicketOptions& options, Time now) {
  const Session* s = FindSession(session_id);
  if (!s && !IsRelayDevice(session_id)) return Errorf("unknown session %q", session_id);
  if (s && s->ended) return Errorf("session %q has ended", session_id);

  std::erase_if(tickets_, [&](const auto& entry) {
    return now.Sub(entry.second.expires_at) > std::chrono::duration_cast<std::chrono::nanoseconds>(kTicketMemory);
  });
  if (tickets_.size() + 2 > kMaxTickets) return Errorf("too many relay tickets are outstanding");

  std::int64_t ttl = options.ttl_seconds.value_or(kMaxTicketSeconds);
  if (ttl < 1 || ttl > 86400) return Errorf("ttl_seconds must be between 1 and 86400");
  Time expires = options.expired ? now.Add(-std::chrono::seconds(1)) : now.Add(std::chrono::seconds(ttl));

  TicketPair pair;
  pair.connection_id = NewUUID();
  for (Ticket* t : {&pair.host, &pair.technician}) {
    t->connection_id = pair.connection_id;
    t->ticket = randomCredential();
    t->expires_at = expires;
    t->session_id = std::string(session_id);
  }
  pair.host.role = std::string(kRoleHost);
  pair.technician.role = std::string(kRoleTechnician);
  tickets_.emplace(pair.host.ticket, pair.host);
  tickets_.emplace(pair.technician.ticket, pair.technician);
  for (const auto& observer : ticket_observers_) observer(pair);
  return pair;
}

BridgeState::Admission BridgeState::AdmitRelay(std::string_view role, std::string_view connection_id,
                                               std::string_view ticket, std::string_view authorization, Time now) {
  Admission out;
  auto refuse = [&](int status, std::string reason) {
    out.refusal = Refusal{status, std::move(reason)};
    return out;
  };
  if (role != kRoleHost && role != kRoleTechnician) return refuse(404, "unknown relay role");
  if (connection_id.empty() || ticket.empty()) return refuse(400, "relay connection and ticket headers are required");
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return refuse(403, "relay ticket is not valid");
  Ticket& t = it->second;
  if (t.used) return refuse(403, "relay ticket was already used");
  t.used = true;
  if (t.role != role || !ConstantTimeEqual(t.connection_id, connection_id)) {
    return refuse(403, "relay ticket is not valid for this connection");
  }
  if (!now.Before(t.expires_at)) return refuse(403, "relay ticket has expired");
  const Session* s = FindSession(t.session_id);
  auto device = relay_devices_.find(t.session_id);
  if (!s && device == relay_devices_.end()) return refuse(410, "session has ended");
  if (s && s->ended) return refuse(410, "session has ended");
  if (role == kRoleHost) {
    const std::string expected = "Bearer " + (s ? s->host_credential : device->second);
    if (!ConstantTimeEqual(authorization, expected)) return refuse(401, "host credential is not valid");
  }
  out.admitted = RelayAdmission{t.session_id, t.connection_id, t.role};
  for (const auto& observer : admission_observers_) observer(*out.admitted);
  return out;
}

const Ticket* BridgeState::UnusedTicket(std::string_view connection_id, std::string_view role) const {
  for (const auto& [text, t] : tickets_) {
    if (!t.used && t.role == role && t.connection_id == connection_id) return &t;
  }
  return nullptr;
}

const Session* BridgeState::FindSessionByCredential(std::string_view credential) const {
  if (credential.empty()) return nullptr;
  const Session* found = nullptr;
  for (const auto& [id, s] : sessions_) {
    if (ConstantTimeEqual(s.host_credential, credential)) found = &s;
  }
  return found;
}

void BridgeState::SetRelayDevice(std::string_view device_id, std::string_view credential) {
  if (credential.empty()) {
    if (auto it = relay_devices_.find(device_id); it != relay_devices_.end()) {
      SecureWipe(it->second);
      relay_devices_.erase(it);
    }
    return;
  }
  relay_devices_[std::string(device_id)] = std::string(credential);
}

void BridgeState::SetHostChannel(std::string_view session_id, bool open) {
  if (open) {
    host_channels_.emplace(session_id);
  } else if (auto it = host_channels_.find(session_id); it != host_channels_.end()) {
    host_channels_.erase(it);
  }
}

void BridgeState::PushFault(std::string_view endpoint, const Fault& fault, int count) {
  count = std::clamp(count, 1, kMaxFaultCount);
  auto& queue = faults_[std::string(endpoint)];
  for (int i = 0; i < count && queue.size() < static_cast<std::size_t>(kMaxFaultCount); ++i) queue.push_back(fault);
}

std::optional<Fault> BridgeState::TakeFault(std::string_view endpoint) {
  auto it = faults_.find(endpoint);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault f = it->second.front();
  it->second.pop_front();
  return f;
}

void BridgeState::ClearFaults() { faults_.clear(); }

void BridgeState::Record(RedemptionRecord record) {
  redemptions_.push_back(std::move(record));
  while (redemptions_.size() > kMaxRedemptionRecords) redemptions_.pop_front();
}

}  // namespace vexil::devbridge
