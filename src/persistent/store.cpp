#include "persistent/store.hpp"

#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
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

}  // namespace vexil::persistent
