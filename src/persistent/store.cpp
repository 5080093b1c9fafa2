#include "persistent/store.hpp"

#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/file_io.hpp"
#include "platform/remove_tree.hpp"

namespace vexil::persistent {

namespace {

bool isKnownTransport(std::string_view t) { return t == kTransportRelay || t == kTransportTailscale; }

// The directory above a cleaned path, lexically; a file-system root is its own parent.
std::string parentOf(const std::string& cleaned) { return platform::CleanPath(cleaned + platform::kPathSeparator + ".."); }

}  // namespace

std::string State::EffectiveTransport() const {
  return ActiveTransport.empty() ? std::string(kTransportTailscale) : ActiveTransport;
}

void Secrets::Wipe() {
  SecureWipe(DeviceCredential);
  SecureWipe(TailnetAuthKey);
  SecureWipe(PendingTailnetAuthKey);
  SecureWipe(HostKeySeed);
  SecureWipe(PreviousDeviceCredential);
}

bool transportPending(const State& s) {
  const std::string& p = s.TransportMigrationPhase;
  return p == "staged" || p == "candidate" || p == "ssh-verified" || p == "restart-verified";
}

Error Enrollment::RequireRelayRuntime() const {
  const std::string transport = state.EffectiveTransport();
  if (transport == kTransportTailscale || !secrets.TailnetMigrationPhase.empty()) return ErrLegacyTransport;
  if (transport != kTransportRelay) return Error::New("unsupported Host transport");
  if (!transportPending(state)) return {};
  if (state.TransportMigrationPhase == "staged" || state.PreviousTransport == kTransportRelay) return {};
  // A migration away from the retired transport is past its staged phase.
  return ErrLegacyTransport;
}

std::string DefaultRoot() {
  if (auto programData = platform::LookupEnv("ProgramData"); programData && !programData->empty()) {
    return platform::JoinPath({*programData, "Vexil", "Host"});
  }
  if (build::kWindowsTarget) return "C:\\ProgramData\\Vexil\\Host";
  return "/var/lib/Vexil/Host";
}

Error validate(const Enrollment& e) {
  const State& s = e.state;
  for (const std::string* t : {&s.ActiveTransport, &s.CandidateTransport, &s.PreviousTransport}) {
    if (!t->empty() && !isKnownTransport(*t)) return Error::New("Host state contains unsupported transport");
  }
  if (s.Version < 0 || s.Version > kStateVersion) return Errorf("unsupported Host state version %d", s.Version);
  if (s.DeviceID.empty() || s.TenantID.empty() || s.BridgeURL.empty()) {
    return Error::New("Host state is missing registration identity");
  }
  if (s.GrantIssuerPublicKey.size() != 32) return Error::New("Host state has invalid Bridge grant issuer key");
  if (e.secrets.DeviceCredential.empty() || e.secrets.HostKeySeed.size() != 32) {
    return Error::New("Host credentials are incomplete");
  }
  return {};
}

Store::Store(std::string root, std::shared_ptr<Protector> protector, platform::NodeGuard secure,
             platform::NodeGuard verify)
    : root_(std::move(root)), protector_(std::move(protector)), secure_(std::move(secure)), verify_(std::move(verify)) {}

Result<std::shared_ptr<Store>> NewStoreWithGuards(std::string root, std::shared_ptr<Protector> protector,
                                                  platform::NodeGuard secure, platform::NodeGuard verify) {
  if (TrimSpace(root).empty() || !protector || !secure || !verify) {
    return Error::New("root, protector, and ACL guards are required");
  }
  std::string cleaned = platform::CleanPath(root);
  return std::shared_ptr<Store>(
      new Store(std::move(cleaned), std::move(protector), std::move(secure), std::move(verify)));
}

Error Store::ensureRoot() {
  if (Error err = platform::MakeDirs(root_, 0700)) return Errorf("create Host root: %w", err);
  if (Error err = secure_(root_)) return Errorf("secure Host root: %w", err);
  if (Error err = verify_(root_)) return Errorf("verify Host root ACL: %w", err);
  return {};
}

Error Store::writeAtomic(std::string_view name, std::span<const std::uint8_t> data) {
  const std::string target = platform::JoinPath({root_, name});
  const std::string tmp = target + std::string(kTempSuffix);
  // A leftover from an interrupted write is replaced, never appended to or followed.
  if (Error err = platform::RemoveFile(tmp); err && !Is(err, platform::ErrNotExist)) {
    return Errorf("write %s: %w", name, err);
  }
  platform::WriteFailure failed =
      platform::ReplaceFileDurably(root_, target, tmp, data, {.prepareTemp = secure_, .onStep = stepHook_});
  if (failed) {
    switch (failed.stage) {
      case platform::WriteStage::kPrepare:
        return Errorf("secure %s: %w", name, failed.error);
      case platform::WriteStage::kRename:
      case platform::WriteStage::kSyncDir:
        return Errorf("replace %s: %w", name, failed.error);
      default:
        return Errorf("write %s: %w", name, failed.error);
    }
  }
  if (Error err = secure_(target)) return Errorf("re-secure %s: %w", name, err);
  if (Error err = verify_(target)) return Errorf("verify %s ACL: %w", name, err);
  return {};
}

void Store::SetWriteStepHook(platform::WriteStepHook hook) {
  std::lock_guard lock(mu_);
  stepHook_ = std::move(hook);
}

Error Store::SaveEnrollment(const Enrollment& input) {
  std::lock_guard lock(mu_);
  Enrollment e = input;
  struct Wiper {
    Enrollment& e;
    ~Wiper() { e.Wipe(); }
  } wipeCopy{e};

  if (e.secrets.CredentialTenantID.empty()) e.secrets.CredentialTenantID = e.state.TenantID;
  if (Error err = validate(e)) return err;
  e.state.Version = kStateVersion;

  auto stateText = json::EncodeIndent(e.state, "", "  ");
  if (!stateText) return Errorf("encode host state: %w", stateText.error());
  auto secretsText = json::Encode(e.secrets);
  if (!secretsText) return Errorf("encode host credentials: %w", secretsText.error());
  auto sealed = protector_->Protect(AsBytes(*secretsText));
  SecureWipe(*secretsText);
  if (!sealed) return Errorf("machine-protect host credentials: %w", sealed.error());

  if (Error err = ensureRoot()) return err;
  if (Error err = writeAtomic(kCredentialsFileName, *sealed)) return err;
  return writeAtomic(kStateFileName, AsBytes(*stateText));
}

Result<Enrollment> Store::Load() {
  std::lock_guard lock(mu_);
  auto stateText = platform::ReadWholeFile(platform::JoinPath({root_, kStateFileName}), kMaxFileSize);
  if (!stateText) {
    if (Is(stateText.error(), platform::ErrNotExist)) return ErrNotEnrolled;
    return Errorf("read host state: %w", stateText.error());
  }
  auto sealed = platform::ReadWholeFile(platform::JoinPath({root_, kCredentialsFileName}), kMaxFileSize);
  if (!sealed) return Errorf("read host credentials: %w", sealed.error());
  auto plain = protector_->Unprotect(AsBytes(*sealed));
  if (!plain) return Errorf("machine-unprotect host credentials: %w", plain.error());

  Enrollment e;
  struct Wiper {
    Enrollment& e;
    bool keep = false;
    ~Wiper() {
      if (!keep) e.Wipe();
    }
  } wiper{e};
  if (Error err = json::Decode(*stateText, e.state)) return Errorf("decode host state: %w", err);
  if (Error err = json::Decode(AsText(plain->View()), e.secrets)) return Errorf("decode host credentials: %w", err);

  // The credential's tenant is the truth: a tenant transfer writes it first.
  if (!e.secrets.CredentialTenantID.empty()) {
    e.state.TenantID = e.secrets.CredentialTenantID;
  } else {
    e.secrets.CredentialTenantID = e.state.TenantID;
  }
  if (Error err = validate(e)) return err;
  wiper.keep = true;
  return e;
}

Error Store::Remove() {
  std::lock_guard lock(mu_);
  const std::string& root = root_;
  if (root == "." || parentOf(root) == root || !EqualFoldASCII(platform::BaseName(root), "Host")) {
    return Errorf("refusing unsafe Host cleanup target %q", root);
  }
  if (Error err = platform::RemoveTree(root)) return Errorf("remove Host state: %w", err);
  return {};
}

Error Store::update(const std::function<Result<bool>(Enrollment&)>& change) {
  std::lock_guard lock(updateMu_);
  Result<Enrollment> loaded = Load();
  if (!loaded) return loaded.error();
  Enrollment& e = *loaded;
  struct Wiper {
    Enrollment& e;
    ~Wiper() { e.Wipe(); }
  } wipe{e};
  Result<bool> changed = change(e);
  if (!changed) return changed.error();
  if (!*changed) return {};
  return SaveEnrollment(e);
}

namespace {

constexpr std::string_view kBridgeStaged = "staged";
constexpr std::string_view kBridgeCandidate = "candidate";

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The candidate endpoint as stored: an absolute HTTPS URL without credentials, query or fragment,
// without trailing slashes.
Result<std::string> normaliseBridgeURL(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  // A bare "?" or "#" counts too: the stored URL is used as written.
  const bool plain = trimmed.find_first_of("?#") == std::string_view::npos;
  std::optional<boost::urls::url_view> u = ParseHTTPSURL(trimmed, HTTPSURLRule::kCredentialFree);
  if (!plain || !u || u->scheme() != "https") {
    return Error::New("candidate Bridge endpoint must be an absolute HTTPS URL without credentials, query, or fragment");
  }
  return std::string(trimTrailingSlashes(trimmed));
}

void clearBridgeMigration(State& s) {
  s.PreviousBridgeURL.clear();
  s.PendingBridgeURL.clear();
  s.BridgeMigrationID.clear();
  s.BridgeMigrationPhase.clear();
}

// Rolls a staged or candidate endpoint back; false when none is pending.
bool rollBackBridge(State& s, std::string_view reason) {
  if (s.BridgeMigrationPhase.empty()) return false;
  if (!s.PreviousBridgeURL.empty()) s.BridgeURL = s.PreviousBridgeURL;
  s.BridgeReportID = s.BridgeMigrationID;
  s.BridgeReportStatus = "rolled_back";
  s.BridgeReportError = std::string(reason);
  clearBridgeMigration(s);
  return true;
}

void rollBackTransport(State& s) {
  s.ActiveTransport = s.PreviousTransport;
  s.CandidateTransport.clear();
  s.TransportMigrationPhase = "rolled-back";
}

}  // namespace

Error Store::BeginBridgeMigration(std::string_view migrationID, std::string_view targetURL) {
  if (TrimSpace(migrationID).empty()) return Error::New("Bridge migration id is required");
  Result<std::string> target = normaliseBridgeURL(targetURL);
  if (!target) return target.error();
  return update([&](Enrollment& e) -> Result<bool> {
    State& s = e.state;
    if (transportPending(s)) return Error::New("a transport migration is already pending");
    if (!e.secrets.TailnetMigrationPhase.empty() || !e.secrets.PreviousTenantID.empty()) {
      return Error::New("another Host identity migration is already pending");
    }
    if (!s.BridgeMigrationPhase.empty()) {
      if (s.BridgeMigrationID == migrationID && s.PendingBridgeURL == *target) return false;
      return Error::New("a Bridge endpoint migration is already pending");
    }
    if (EqualFoldASCII(trimTrailingSlashes(s.BridgeURL), *target)) {
      return Error::New("candidate Bridge endpoint is already active");
    }
    s.PendingBridgeURL = *target;
    s.BridgeMigrationID = std::string(migrationID);
    s.BridgeMigrationPhase = std::string(kBridgeStaged);
    return true;
  });
}

Result<bool> Store::PrepareBridgeMigration() {
  bool active = false;
  Error err = update([&](Enrollment& e) -> Result<bool> {
    State& s = e.state;
    if (s.BridgeMigrationPhase.empty()) return false;
    if (s.BridgeMigrationPhase == kBridgeStaged) {
      s.PreviousBridgeURL = s.BridgeURL;
      s.BridgeURL = s.PendingBridgeURL;
      s.BridgeMigrationPhase = std::string(kBridgeCandidate);
      active = true;
      return true;
    }
    if (s.BridgeMigrationPhase == kBridgeCandidate) return rollBackBridge(s, "restart_before_health_ack");
    return Errorf("unknown Bridge migration phase %q", s.BridgeMigrationPhase);
  });
  if (err) return err;
  return active;
}

Result<Store::BridgeCommit> Store::CommitBridgeMigration() {
  BridgeCommit out;
  Error err = update([&](Enrollment& e) -> Result<bool> {
    State& s = e.state;
    if (s.BridgeMigrationPhase.empty()) return false;
    if (s.BridgeMigrationPhase != kBridgeCandidate) return Error::New("Bridge migration candidate is not active");
    out.migrationID = s.BridgeMigrationID;
    out.committed = true;
    s.BridgeReportID = s.BridgeMigrationID;
    s.BridgeReportStatus = "direct";
    s.BridgeReportError.clear();
    clearBridgeMigration(s);
    return true;
  });
  if (err) return err;
  return out;
}

Result<bool> Store::RollbackBridgeMigration(std::string_view reason) {
  bool rolledBack = false;
  Error err = update([&](Enrollment& e) -> Result<bool> {
    rolledBack = rollBackBridge(e.state, reason);
    return rolledBack;
  });
  if (err) return err;
  return rolledBack;
}

Result<std::optional<Store::BridgeReport>> Store::BridgeMigrationReport() {
  Result<Enrollment> loaded = Load();
  if (!loaded) return loaded.error();
  loaded->Wipe();
  const State& s = loaded->state;
  if (s.BridgeReportID.empty()) return std::optional<BridgeReport>{};
  return std::optional<BridgeReport>(BridgeReport{s.BridgeReportID, s.BridgeReportStatus, s.BridgeURL, s.BridgeReportError});
}

Error Store::ClearBridgeMigrationReport(std::string_view reportID) {
  return update([&](Enrollment& e) -> Result<bool> {
    State& s = e.state;
    if (s.BridgeReportID.empty() || s.BridgeReportID != reportID) return false;
    s.BridgeReportID.clear();
    s.BridgeReportStatus.clear();
    s.BridgeReportError.clear();
    return true;
  });
}

Error Store::BeginTenantTransfer(std::string_view destinationTenant, std::span<const std::uint8_t> credential) {
  if (TrimSpace(destinationTenant).empty() || credential.empty()) {
    return Error::New("destination tenant and candidate credential are required");
  }
  return update([&](Enrollment& e) -> Result<bool> {
    if (transportPending(e.state)) return Error::New("a transport migration is already pending");
    if (!e.state.BridgeMigrationPhase.empty()) return Error::New("a Bridge endpoint migration is already pending");
    if (!e.secrets.PreviousDeviceCredential.empty()) return Error::New("a tenant transfer is already pending");
    Secrets& k = e.secrets;
    k.PreviousTenantID = k.CredentialTenantID;
    k.PreviousDeviceCredential = k.DeviceCredential;
    SecureWipe(k.DeviceCredential);
    k.DeviceCredential.assign(credential.begin(), credential.end());
    e.state.TenantID = std::string(destinationTenant);
    k.CredentialTenantID = e.state.TenantID;
    return true;
  });
}

Error Store::CommitTenantTransfer() {
  return update([&](Enrollment& e) -> Result<bool> {
    Secrets& k = e.secrets;
    // A transfer is pending while the previous credential is kept.
    if (k.PreviousDeviceCredential.empty()) return false;
    e.state.TenantID = k.CredentialTenantID;
    k.PreviousTenantID.clear();
    SecureWipe(k.PreviousDeviceCredential);
    return true;
  });
}

Result<bool> Store::RollbackTenantTransfer() {
  bool rolledBack = false;
  Error err = update([&](Enrollment& e) -> Result<bool> {
    Secrets& k = e.secrets;
    if (k.PreviousTenantID.empty() || k.PreviousDeviceCredential.empty()) return false;
    e.state.TenantID = k.PreviousTenantID;
    k.CredentialTenantID = k.PreviousTenantID;
    k.PreviousTenantID.clear();
    SecureWipe(k.DeviceCredential);
    k.DeviceCredential = k.PreviousDeviceCredential;
    SecureWipe(k.PreviousDeviceCredential);
    rolledBack = true;
    return true;
  });
  if (err) return err;
  return rolledBack;
}

Error Store::BeginTransportMigration(std::string_view migrationID) {
  if (migrationID.empty()) return Error::New("transport migration id is required");
  return update([&](Enrollment& e) -> Result<bool> {
    State& s = e.state;
    if (!s.TransportMigrationPhase.empty() && s.TransportMigrationPhase != "rolled-back") {
      return Error::New("transport migration already pending");
    }
    if (!s.BridgeMigrationPhase.empty() || !e.secrets.TailnetMigrationPhase.empty() ||
        !e.secrets.PreviousTenantID.empty()) {
      return Error::New("identity migration already pending");
    }
    s.CandidateTransport = std::string(kTransportRelay);
    s.TransportMigrationID = std::string(migrationID);
    s.TransportMigrationPhase = "staged";
    return true;
  });
}

Error Store::PrepareTransportMigration() {
  return update([&](Enrollment& e) -> Result<bool> {
    State& s = e.state;
    const std::string& phase = s.TransportMigrationPhase;
    if (phase == "staged") {
      s.PreviousTransport = s.EffectiveTransport();
      s.ActiveTransport = std::string(kTransportRelay);
      s.TransportMigrationPhase = "candidate";
      return true;
    }
    if (phase == "ssh-verified") {
      s.TransportMigrationPhase = "restart-verified";
      return true;
    }
    if (phase == "candidate" || phase == "restart-verified") {
      rollBackTransport(s);
      return true;
    }
    return false;
  });
}

Error Store::ConfirmTransportSSH(std::string_view migrationID) {
  return update([&](Enrollment& e) -> Result<bool> {
    State& s = e.state;
    if (s.TransportMigrationID != migrationID || s.TransportMigrationPhase != "candidate") {
      return Error::New("no matching relay candidate");
    }
    s.TransportMigrationPhase = "ssh-verified";
    return true;
  });
}

Error Store::CommitTransportMigration(std::string_view migrationID) {
  return update([&](Enrollment& e) -> Result<bool> {
    State& s = e.state;
    if (s.TransportMigrationID == migrationID && s.TransportMigrationPhase == "relay-verified") return false;
    if (s.TransportMigrationID != migrationID || s.TransportMigrationPhase != "restart-verified") {
      return Error::New("relay restart has not been verified");
    }
    s.CandidateTransport.clear();
    s.TransportMigrationPhase = "relay-verified";
    return true;
  });
}

Error Store::RollbackTransportMigration() {
  return update([&](Enrollment& e) -> Result<bool> {
    State& s = e.state;
    const std::string& phase = s.TransportMigrationPhase;
    if (phase != "candidate" && phase != "ssh-verified" && phase != "restart-verified") return false;
    rollBackTransport(s);
    return true;
  });
}

}  // namespace vexil::persistent
