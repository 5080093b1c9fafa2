#pragma once
// What the development Bridge knows: Rescue sessions (created through bootstrap codes), relay
// tickets, injected faults and a record of redemption requests. Plain data and rules, no I/O:
// the server and the admin interface both work through this class on the one event-loop thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "capsule/mint.hpp"
#include "ssh/public_key.hpp"

namespace vexil::devbridge {

inline constexpr std::string_view kRoleHost = "host";
inline constexpr std::string_view kRoleTechnician = "technician";
// A relay ticket admits one connection for at most this long.
inline constexpr std::int64_t kMaxTicketSeconds = 65;
inline constexpr std::size_t kBootstrapCodeLength = 22;
// The redemption client reads at most this many bytes of an answer.
inline constexpr std::size_t kRedeemBodyLimit = 16384;

struct Session {
  std::string id;              // lower-case UUID
  std::string bootstrap_code;  // 22 characters, base64url alphabet
  std::string session_code;    // 6 characters from the session-code alphabet
  std::string host_credential; // 32 random bytes, unpadded base64url
  std::optional<ssh::PublicKey> technician_key;
  Time expires_at;
  std::string capsule;  // minted once, returned by every redemption
  bool ended = false;

  ~Session();
};

struct Ticket {
  std::string connection_id;
  std::string role;
  std::string ticket;
  Time expires_at;
  std::string session_id;
  bool used = false;
};

// One injected answer. Which members apply depends on the endpoint:
// "redeem": status (with location for a redirect), delay, oversized, blank or tampered capsule;
// "relay": status (with location); "tls": the next handshake presents a certificate for a name
// clients do not expect.
struct Fault {
  int status = 0;  // 0: the normal status
  std::string location;
  std::int64_t delay_ms = 0;
  bool oversized = false;         // 200 whose JSON ends only after kRedeemBodyLimit bytes
  bool blank_capsule = false;     // 200 with a capsule of white space
  bool tampered_capsule = false;  // 200 with a capsule whose signed bytes were changed
};

inline constexpr std::string_view kFaultRedeem = "redeem";
inline constexpr std::string_view kFaultRelay = "relay";
inline constexpr std::string_view kFaultTls = "tls";

struct RedemptionRecord {
  std::string code;
  std::string platform;
  std::string user_agent;
  std::string content_type;
  int status = 0;
};

struct NewBootstrap {
  std::string technician_key;  // authorized_keys text, or base64 of the 32 raw key bytes
  std::optional<Time> expires_at;
  std::optional<std::int64_t> expires_in_seconds;  // may be negative: an expiry in the past
  std::string code;            // empty: a random code
};

struct TicketOptions {
  bool expired = false;                   // expires_at already in the past
  std::optional<std::int64_t> ttl_seconds; // default kMaxTicketSeconds; longer for tests
};

struct TicketPair {
  std::string connection_id;
  Ticket host;
  Ticket technician;
};

// The answer to a request at the Bridge: a status and, for a refusal, a short reason.
struct Refusal {
  int status = 0;
  std::string reason;
};

struct RelayAdmission {
  std::string session_id;
  std::string connection_id;
  std::string role;
};

class BridgeState {
 public:
  BridgeState(capsule::IssuerSigner signer, std::string bridge_url);

  const std::string& BridgeURL() const { return bridge_url_; }
  // The origin written into new capsules (set once the listening port is known).
  void SetBridgeURL(std::string url) { bridge_url_ = std::move(url); }
  const capsule::IssuerSigner& Signer() const { return signer_; }

  // Creates a session with its bootstrap code and mints its capsule.
  Result<const Session*> CreateBootstrap(const NewBootstrap& request, Time now);

  // The capsule for a redeemable code: known, and its session not ended. A code stays
  // redeemable (always the same capsule) while its session lives.
  const Session* Redeemable(std::string_view code) const;

  const Session* FindSession(std::string_view id) const;
  std::vector<const Session*> Sessions() const;

  // Ends a session: its code is no longer redeemable and its tickets no longer admit.
  // Observers (the relay hub, later the session channels) close what belongs to it.
  Error EndSession(std::string_view id);
  using SessionObserver = std::function<void(const std::string& session_id)>;
  void OnSessionEnded(SessionObserver observer) { ended_observers_.push_back(std::move(observer)); }

  // A host ticket and a technician ticket for one new connection id of a live session (or of a
  // relay device: see SetRelayDevice).
  // Observers are told of every new pair (the session channel sends the host its offer).
  Result<TicketPair> CreateTickets(std::string_view session_id, const TicketOptions& options, Time now);
  using TicketObserver = std::function<void(const TicketPair& pair)>;
  void OnTicketsCreated(TicketObserver observer) { ticket_observers_.push_back(std::move(observer)); }

  // Admission of one relay WebSocket: the headers, the ticket (its connection id, role, expiry
  // and session) and for the host role the session's bearer credential. A matching ticket is
  // spent at once, whatever follows.
  struct Admission {
    std::optional<RelayAdmission> admitted;
    Refusal refusal;  // when not admitted
  };
  Admission AdmitRelay(std::string_view role, std::string_view connection_id, std::string_view ticket,
                       std::string_view authorization, Time now);

  // Every admitted relay side (the Rescue channel offers the Host a waiting technician side).
  using AdmissionObserver = std::function<void(const RelayAdmission& admission)>;
  void OnRelayAdmitted(AdmissionObserver observer) { admission_observers_.push_back(std::move(observer)); }

  // The ticket of a role for a connection id while it is unspent (expired or not), or nullptr.
  const Ticket* UnusedTicket(std::string_view connection_id, std::string_view role) const;
  // The session whose host credential this is (compared in constant time), or nullptr.
  const Session* FindSessionByCredential(std::string_view credential) const;

  // Enrolled devices as relay parties: tickets created for a device id admit its host role with
  // "Bearer <device credential>". An empty credential removes the device (its tickets then
  // admit nothing). The device channel registers devices as it offers them connections.
  void SetRelayDevice(std::string_view device_id, std::string_view credential);
  bool IsRelayDevice(std::string_view device_id) const { return relay_devices_.contains(device_id); }

  // Sessions whose Host keeps a Rescue channel: the development host target leaves them alone.
  void SetHostChannel(std::string_view session_id, bool open);
  bool HasHostChannel(std::string_view session_id) const { return host_channels_.contains(session_id); }

  // Faults: queued per endpoint, taken one per request.
  void PushFault(std::string_view endpoint, const Fault& fault, int count);
  std::optional<Fault> TakeFault(std::string_view endpoint);
  void ClearFaults();

  void Record(RedemptionRecord record);
  const std::deque<RedemptionRecord>& Redemptions() const { return redemptions_; }

 private:
  std::string newSessionCode();
  std::string newBootstrapCode();

  capsule::IssuerSigner signer_;
  std::string bridge_url_;
  std::map<std::string, Session, std::less<>> sessions_;  // by id
  std::map<std::string, std::string, std::less<>> codes_;  // bootstrap code -> session id
  std::map<std::string, Ticket, std::less<>> tickets_;     // by ticket text
  std::map<std::string, std::deque<Fault>, std::less<>> faults_;
  std::deque<RedemptionRecord> redemptions_;
  std::vector<SessionObserver> ended_observers_;
  std::vector<TicketObserver> ticket_observers_;
  std::vector<AdmissionObserver> admission_observers_;
  std::set<std::string, std::less<>> host_channels_;
  std::map<std::string, std::string, std::less<>> relay_devices_;  // device id -> credential
};

// A lower-case random UUID (version 4).
std::string NewUUID();
// A tampered copy of a capsule token: one signed byte changed, still valid base64url.
std::string TamperCapsule(std::string_view token);
// True for 22 characters of the base64url alphabet.
bool ValidBootstrapCode(std::string_view code);
// Reads a technician key: an authorized_keys line, or base64 (standard or URL-safe) of the 32
// raw bytes.
Result<ssh::PublicKey> ParseTechnicianKey(std::string_view text);

}  // namespace vexil::devbridge
