// libFuzzer target for capsule decoding. The first input byte picks what the rest is:
//   0: a token as received from the Bridge, decoded against a fixed issuer key;
//   1: an unsigned capsule (version byte + body), signed here so that decoding gets past the
//      integrity check; a capsule that decodes must survive re-encoding and decoding unchanged;
//   2: issuer public key text;
//   3: an authorized_keys text.
// Build and run: see fuzz/README.md.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "capsule/capsule.hpp"
#include "capsule/mint.hpp"
#include "ssh/public_key.hpp"

namespace {

using namespace vexil;

// The issuer key of the shared capsule vectors, so that the seed tokens decode.
constexpr std::string_view kVectorIssuer =
    "BBxUbIpf1lXqvWRdSPfLYRUB4IRB1RkyTB90TXEGmpHxkuDXnruC52/tT3xXenZgZA6/FSbEg/fQ/Ynhi5+ukh4=";

struct Setup {
  capsule::IssuerKey vectorIssuer;
  capsule::IssuerSigner signer;
  capsule::IssuerKey signerKey;
};

const Setup& setup() {
  static const Setup s = [] {
    auto issuer = capsule::ParseIssuerPublicKey(kVectorIssuer);
    auto signer = capsule::IssuerSigner::Generate();
    if (!issuer || !signer) std::abort();
    capsule::IssuerKey key = signer->Public();
    return Setup{*issuer, std::move(*signer), key};
  }();
  return s;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Invariants of every capsule Decode returns.
void checkDecoded(const capsule::Capsule& c) {
  check(!c.Validate());
  check(c.SSHPublicKey.has_value());
  check(!c.Fingerprint().empty());
  check(c.ExpiresAt.Nanosecond() == 0);
  if (c.Relay) {
    check(c.AuthKey.empty());
    check(c.Secrets().size() == 2);
    check(c.String().find(c.Relay->HostCredential) == std::string::npos);
  }
}

bool sameCapsule(const capsule::Capsule& a, const capsule::Capsule& b) {
  if (a.SessionCode != b.SessionCode || a.AuthKey != b.AuthKey || a.ExpiresAt != b.ExpiresAt ||
      a.SSHPublicKey != b.SSHPublicKey || a.Relay.has_value() != b.Relay.has_value()) {
    return false;
  }
  return !a.Relay || (a.Relay->BridgeURL == b.Relay->BridgeURL && a.Relay->SessionID == b.Relay->SessionID &&
                      a.Relay->HostCredential == b.Relay->HostCredential);
}

Bytes reencode(const capsule::Capsule& c, std::uint8_t version) {
  auto raw = c.SSHPublicKey->Raw();
  auto expiry = static_cast<std::uint32_t>(c.ExpiresAt.Unix());
  if (c.Relay) {
    capsule::RelayFields f;
    f.Version = version;
    f.SessionCode = c.SessionCode;
    f.BridgeURL = c.Relay->BridgeURL;
    f.SessionID = c.Relay->SessionID;
    f.HostCredential = c.Relay->HostCredential;
    f.TechnicianKey.assign(raw.begin(), raw.end());
    f.Expiry = expiry;
    return capsule::EncodeRelay(f);
  }
  capsule::LegacyFields f;
  f.Version = version;
  f.SessionCode = c.SessionCode;
  f.AuthKey = c.AuthKey;
  f.TechnicianKey.assign(raw.begin(), raw.end());
  f.Expiry = expiry;
  return capsule::EncodeLegacy(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Setup& s = setup();
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto c = capsule::Decode(AsText(rest), s.vectorIssuer);
      if (c) checkDecoded(*c);
      break;
    }
    case 1: {
      if (rest.empty() || rest.size() + capsule::kSignatureSize > 2048) return 0;
      auto token = capsule::Seal(s.signer, rest);
      check(token.ok());
      auto c = capsule::Decode(*token, s.signerKey);
      if (rest.size() + capsule::kSignatureSize >= capsule::kMinCapsuleSize) {
        check(c.ok() || !Is(c.error(), capsule::ErrCapsuleIntegrity));
      }
      if (c) {
        checkDecoded(*c);
        // Lengths may use longer varints than needed, so compare the decoded records.
        auto again = capsule::Seal(s.signer, reencode(*c, rest[0]));
        check(again.ok());
        auto d = capsule::Decode(*again, s.signerKey);
        check(d.ok() && sameCapsule(*c, *d));
      }
      break;
    }
    case 2: {
      auto key = capsule::ParseIssuerPublicKey(AsText(rest));
      if (key) check(key->IsP256());
      break;
    }
    case 3: {
      std::string comment;
      auto key = ssh::PublicKey::ParseAuthorizedKey(AsText(rest), &comment);
      if (key) {
        auto again = ssh::PublicKey::ParseAuthorizedKey(key->AuthorizedKey());
        check(again.ok() && *again == *key);
      }
      break;
    }
  }
  return 0;
}
