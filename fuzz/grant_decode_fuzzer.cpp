// Fuzz target for the technician grant decoder and the manager's Apply.
//
// Byte 0 % 2 selects the mode; the rest is the input.
//   0: an "access.authorize" message, checked with the issuer key of the shared grant vector
//      at the vector's time. No crash; an applied grant meets the policy.
//   1: a grant payload, signed by the fuzzer's own issuer (so decoding and validation are
//      reached). An applied grant meets the policy, is the active one, and its own key is
//      admitted while it is valid; the payload bytes re-indented never apply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access/grant.hpp"
#include "ssh/private_key.hpp"

namespace {

using namespace vexil;
using namespace std::chrono_literals;

const Time kNow = Time::Date(2030, 1, 1, 0, 5, 0);

void check(bool ok) {
  if (!ok) std::abort();
}

void checkPolicy(const access::Grant& g) {
  check(g.Version == 1 && !g.GrantID.empty() && !g.LeaseID.empty() && !g.TenantID.empty());
  check(g.DeviceID == "d-1");
  check(g.ExpiresAt.After(g.NotBefore));
  check(g.ExpiresAt.Sub(g.IssuedAt) <= access::kMaxGrantLifetime);
  check(!g.IssuedAt.After(kNow.Add(access::kMaxIssuedAtSkew)));
  check(kNow.Before(g.ExpiresAt));
}

std::shared_ptr<access::Manager> vectorManager() {
  auto issuer = encoding::DecodeBase64Std("H8rBj3iS6lSUjTe71CbSZJNOfTkAt114ZXiLKI1HpXI=");
  auto m = access::Manager::New("d-1", *issuer, {}, [] { return kNow; });
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 2;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  if (mode == 0) {
    auto m = vectorManager();
    auto sg = access::DecodeSignedGrant(input);
    if (!sg) {
      check(Is(sg.error(), access::ErrInvalidGrant));
      return 0;
    }
    auto g = m->Apply(sg->Payload.Text(), sg->Signature, kNow);
    if (g) {
      checkPolicy(*g);
      check(m->Current() == *g);
    }
    return 0;
  }

  static const ssh::PrivateKey issuer = *ssh::PrivateKey::Generate();
  auto m = access::Manager::New("d-1", issuer.Public().Raw(), {}, [] { return kNow; });
  check(m.ok());
  Bytes blob = issuer.Sign(AsBytes(input));
  const std::string sig = encoding::Base64URL(std::span<const std::uint8_t>(blob.data() + blob.size() - 64, 64));
  auto g = (*m)->Apply(input, sig, kNow);
  if (!g) {
    const Error& err = g.error();
    check(Is(err, access::ErrInvalidGrant) || SameError(err, access::ErrGrantWrongDevice) ||
          SameError(err, access::ErrGrantExpired));
    check(!(*m)->Current());
    return 0;
  }
  checkPolicy(*g);
  check((*m)->Current() == *g);
  auto key = ssh::PublicKey::ParseAuthorizedKey(g->SSHPublicKey);
  check(key.ok());
  const Time at = kNow.Before(g->NotBefore) ? g->NotBefore : kNow;
  check(!(*m)->Authorize("vexil", *key, at));
  check(Is((*m)->Authorize("vexil-rescue", *key, at), access::ErrUserNotAllowed));
  // A second, re-spaced copy under the first signature is refused.
  std::string spaced = " " + std::string(input);
  check(!(*m)->Apply(spaced, sig, kNow));
  return 0;
}
