// libFuzzer target: the Bridge's answers to a bootstrap redemption and to an enrollment consume,
// each given as an HTTP status and a body, as the clients read them after the request.
//
// Byte 0: bit 0 selects the answer (0: redemption, 1: consume), bit 1 marks a consume body as
// cut at its size limit. Bytes 1-2 (big-endian) are added to the success status (200 / 201), so
// that 0 is success. The rest is the body (at most the client's limit). Checks:
//   - Redemption: any other status fails with that status in the text, never as
//     ErrInvalidResponse; a token is never blank, and the same body with more bytes after its
//     first object gives the same token (only the first object counts).
//   - Consume: any other status is a ConsumeError carrying that status; a cut body always fails;
//     an accepted answer is a relay-transport enrollment with a credential, a 32-byte grant issuer
//     key and the Bridge URL without trailing "/"; with a host key seed added it passes the
//     store's validation exactly when the Bridge named the device and tenant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "bootstrap/bootstrap.hpp"
#include "enrollment/consume.hpp"
#include "persistent/store.hpp"

namespace {

using namespace vexil;

constexpr std::string_view kBridgeURL = "https://bridge.example/base//";

void redemption(int status, std::string_view body) {
  if (body.size() > bootstrap::kMaxResponseBody) return;
  Result<std::string> token = bootstrap::tokenFromResponse(status, body);
  if (status != 200) {
    if (token || Is(token.error(), bootstrap::ErrInvalidResponse)) abort();
    if (token.error().Message() != "redeem Rescue bootstrap: Bridge returned HTTP " + std::to_string(status)) abort();
    return;
  }
  if (!token) {
    if (!Is(token.error(), bootstrap::ErrInvalidResponse)) abort();
    return;
  }
  if (token->find_first_not_of(" \t\r\n") == std::string::npos) abort();
  std::string longer(body);
  longer += "} {\"capsule\":\"other\"}";
  longer.append(body);
  Result<std::string> again = bootstrap::tokenFromResponse(status, longer);
  if (!again || *again != *token) abort();
}

void consume(int status, bool truncated, std::string_view body) {
  if (body.size() > enrollment::kMaxResponseBody) return;
  static const enrollment::MachineDescription machine = *enrollment::describeMachine();
  const Time now = Time::FromUnix(1893456000);
  Result<persistent::Enrollment> e =
      enrollment::enrollmentFromAnswer(status, truncated, body, machine, kBridgeURL, "2.0.0", now);
  if (status != 201) {
    if (e || !Is(e.error(), enrollment::ErrConsumeRefused) || enrollment::ConsumeStatus(e.error()) != status) abort();
    return;
  }
  if (enrollment::ConsumeStatus(e ? Error{} : e.error())) abort();
  if (truncated && e) abort();
  if (!e) return;
  const persistent::State& s = e->state;
  if (s.ActiveTransport != persistent::kTransportRelay || s.Version != persistent::kStateVersion) abort();
  if (s.GrantIssuerPublicKey.size() != 32 || e->secrets.DeviceCredential.empty()) abort();
  if (s.BridgeURL != "https://bridge.example/base" || s.HostVersion != "2.0.0" || s.RegisteredAt != now) abort();
  if (!e->secrets.HostKeySeed.empty() || e->RequireRelayRuntime()) abort();
  e->secrets.HostKeySeed = Bytes(32, 1);
  const bool named = !s.DeviceID.empty() && !s.TenantID.empty();
  if (!persistent::validate(*e) != named) abort();
  e->Wipe();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int offset = (data[1] << 8) | data[2];
  std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (data[0] & 1) {
    consume(201 + offset, (data[0] & 2) != 0, body);
  } else {
    redemption(200 + offset, body);
  }
  return 0;
}
