#include "access/grant.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/crypto.hpp"

namespace vexil::access {

Result<SignedGrant> DecodeSignedGrant(std::string_view message) {
  SignedGrant sg;
  if (Error err = json::Decode(message, sg)) return Errorf("%w: decode message: %v", ErrInvalidGrant, err);
  return sg;
}

Error validateGrant(std::string_view deviceID, Time now, const Grant& g) {
  if (g.Version != 1 || g.GrantID.empty() || g.LeaseID.empty() || g.TechnicianID.empty() || g.TenantID.empty()) {
    return Errorf("%w: required fields are missing", ErrInvalidGrant);
  }
  if (g.DeviceID != deviceID) return ErrGrantWrongDevice;
  if (g.IssuedAt.IsZero() || g.NotBefore.IsZero() || g.ExpiresAt.IsZero() || !g.ExpiresAt.After(g.NotBefore)) {
    return Errorf("%w: invalid grant lifetime", ErrInvalidGrant);
  }
  if (g.ExpiresAt.Sub(g.IssuedAt) > kMaxGrantLifetime || g.IssuedAt.After(now.Add(kMaxIssuedAtSkew))) {
    return Errorf("%w: grant lifetime exceeds the Host policy", ErrInvalidGrant);
  }
  if (!now.Before(g.ExpiresAt)) return ErrGrantExpired;
  return {};
}

namespace {

// The grant's key field is one authorized_keys line naming an ssh-ed25519 key, nothing else: a
// line feed may end it, but a second line, a blank or comment line, or a first line that does
// not parse is refused rather than skipped to whatever key follows.
std::optional<ssh::PublicKey> parseGrantKey(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  auto key = ssh::PublicKey::ParseAuthorizedKey(text);
  if (!key || key->Type() != ssh::kKeyAlgoEd25519) return std::nullopt;
  return *key;
}

}  // namespace

Result<std::shared_ptr<Manager>> Manager::New(std::string deviceID, std::span<const std::uint8_t> issuerKey,
                                              ChangeCallback onChange, Clock clock) {
  if (deviceID.empty()) return Error::New("device id and virtual user are required");
  if (issuerKey.size() != kIssuerKeySize) return Error::New("Bridge grant issuer key is invalid");
  auto issuer = ssh::PublicKey::FromRaw(issuerKey);
  if (!issuer) return Error::New("Bridge grant issuer key is invalid");
  if (!clock) clock = Time::Now;
  return std::shared_ptr<Manager>(new Manager(std::move(deviceID), *issuer, std::move(onChange), std::move(clock)));
}

Manager::Manager(std::string deviceID, ssh::PublicKey issuer, ChangeCallback onChange, Clock clock)
    : deviceID_(std::move(deviceID)), issuer_(issuer), onChange_(std::move(onChange)), clock_(std::move(clock)) {}

void Manager::pruneLocked(Time now) {
  // An entry stays while now is before its time.
  std::erase_if(revokedLeases_, [&](const auto& e) { return !now.Before(e.second); });
  std::erase_if(revokedGrants_, [&](const auto& e) { return !now.Before(e.second); });
}

Result<Grant> Manager::Apply(std::span<const std::uint8_t> payload, std::string_view signature, Time now) {
  auto sig = encoding::DecodeBase64URL(signature);
  if (!sig) return ErrInvalidGrant;
  // Plain Ed25519 over the bytes exactly as they arrived.
  if (issuer_.VerifyRaw(payload, *sig)) return ErrInvalidGrant;

  Grant grant;
  if (Error err = json::Decode(AsText(payload), grant)) {
    return Errorf("%w: decode payload: %v", ErrInvalidGrant, err);
  }
  if (Error err = validateGrant(deviceID_, now, grant)) return err;
  auto key = parseGrantKey(grant.SSHPublicKey);
  if (!key) return Errorf("%w: technician key must be Ed25519", ErrInvalidGrant);

  std::optional<Grant> previous;
  {
    std::unique_lock lock(mu_);
    pruneLocked(now);
    if (revokedLeases_.contains(grant.LeaseID)) return Errorf("%w: lease was revoked", ErrInvalidGrant);
    if (revokedGrants_.contains(grant.GrantID)) return Errorf("%w: grant was revoked", ErrInvalidGrant);
    if (active_ && grant.IssuedAt.Before(active_->grant.IssuedAt)) {
      return Errorf("%w: grant is older than the active grant", ErrInvalidGrant);
    }
    if (active_) previous = active_->grant;
    active_ = Active{grant, key->Wire()};
  }
  if (onChange_) onChange_(previous, grant);
  return grant;
}

Error Manager::Authorize(const std::string& user, const ssh::PublicKey& key, Time now) {
  if (user != virtualUser_) return ErrUserNotAllowed;
  Time notBefore;
  Time expiresAt;
  Bytes grantKey;
  {
    std::shared_lock lock(mu_);
    if (!active_) return ErrNoActiveGrant;
    notBefore = active_->grant.NotBefore;
    expiresAt = active_->grant.ExpiresAt;
    grantKey = active_->keyWire;
  }
  if (now.Before(notBefore)) return ErrNoActiveGrant;
  if (now.Before(expiresAt)) {
    const Bytes offered = key.Wire();
    if (ConstantTimeEqual(offered, grantKey)) return {};
    return ErrKeyNotAuthorized;
  }
  (void)ClearExpired(now);
  return ErrGrantExpired;
}

bool Manager::Revoke(std::string_view leaseID, std::string_view grantID) {
  std::optional<Grant> removed;
  {
    std::unique_lock lock(mu_);
    const Time now = clock_();
    pruneLocked(now);
    const Time until = now.Add(kRevocationMemory);
    if (!grantID.empty()) {
      revokedGrants_.insert_or_assign(std::string(grantID), until);
    } else if (!leaseID.empty()) {
      revokedLeases_.insert_or_assign(std::string(leaseID), until);
    }
    if (active_ && (leaseID.empty() || leaseID == active_->grant.LeaseID) &&
        (grantID.empty() || grantID == active_->grant.GrantID)) {
      if (leaseID.empty() && grantID.empty()) {
        revokedLeases_.insert_or_assign(active_->grant.LeaseID, until);
        revokedGrants_.insert_or_assign(active_->grant.GrantID, until);
      }
      removed = std::move(active_->grant);
      active_.reset();
    }
  }
  if (!removed) return false;
  if (onChange_) onChange_(removed, std::nullopt);
  return true;
}

bool Manager::ClearExpired(Time now) {
  std::optional<Grant> removed;
  {
    std::unique_lock lock(mu_);
    if (!active_ || now.Before(active_->grant.ExpiresAt)) return false;
    removed = std::move(active_->grant);
    active_.reset();
  }
  if (onChange_) onChange_(removed, std::nullopt);
  return true;
}

std::optional<Grant> Manager::Current() const {
  std::shared_lock lock(mu_);
  if (!active_) return std::nullopt;
  return active_->grant;
}

}  // namespace vexil::access
