// The enrolled state store on real files, with the real machine protector (its key under a
// temporary ProgramData) and the real protected-node guards, wrapped where a test makes a step
// fail.
#include "persistent/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "platform/file_io.hpp"
#include "support/crash_points.hpp"
#include "support/enrolled_identity.hpp"

namespace vexil::persistent {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}


class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = programData_.Dir();
    ASSERT_FALSE(dir_.empty());
    root_ = dir_ + "/Vexil/Host";
    store_ = open(root_);
    ASSERT_TRUE(store_);
  }
  // A store whose secure guard fails for paths that end with failSuffix_.
  std::shared_ptr<Store> open(const std::string& root) {
    auto s = NewStoreWithGuards(
        root, platform::MachineProtector(),
        [this](const std::string& path) -> Error {
          if (!failSuffix_.empty() && path.ends_with(failSuffix_)) return Error::New("injected guard failure");
          return platform::SecureNode(path);
        },
        platform::VerifyNode);
    return s ? *s : nullptr;
  }

  std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }

  testing::TempProgramData programData_;
  std::string dir_;
  std::string root_;
  std::string failSuffix_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, RoundTripAndFileForms) {
  EXPECT_EQ(store_->Root(), root_);
  Enrollment e = testing::SampleEnrollment();
  ASSERT_FALSE(store_->SaveEnrollment(e));

  auto loaded = store_->Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  Enrollment want = e;
  want.state.Version = 2;
  want.secrets.CredentialTenantID = "t-1";
  EXPECT_EQ(*loaded, want);

  // host.json: two-space indent, keys in order, empty optional keys absent, no secrets, no
  // trailing newline.
  EXPECT_EQ(readFile(path("host.json")),
            "{\n"
            "  \"active_transport\": \"relay-v1\",\n"
            "  \"version\": 2,\n"
            "  \"device_id\": \"d-1\",\n"
            "  \"tenant_id\": \"t-1\",\n"
            "  \"bridge_url\": \"https://bridge.example/prefix\",\n"
            "  \"grant_issuer_public_key\": \"ERERERERERERERERERERERERERERERERERERERERERE=\",\n"
            "  \"host_version\": \"0.16.3\",\n"
            "  \"display_name\": \"Front desk \\u003cPC\\u003e\",\n"
            "  \"registered_at\": \"2030-01-02T03:04:05.6Z\"\n"
            "}");

  // credentials.bin: sealed; neither the credential, its base64 nor the seed's is in it.
  const std::string sealed = readFile(path("credentials.bin"));
  for (std::string_view secret : {std::string_view("device-secret-cred"), std::string_view("ZGV2aWNlLXNlY3JldC1jcmVk"),
                                  std::string_view("QkJCQkJC"), std::string_view("device_credential")}) {
    EXPECT_EQ(sealed.find(secret), std::string::npos) << secret;
  }
  auto plain = platform::MachineProtector()->Unprotect(AsBytes(sealed));
  ASSERT_TRUE(plain);
  EXPECT_EQ(AsText(plain->View()),
            "{\"device_credential\":\"ZGV2aWNlLXNlY3JldC1jcmVk\",\"credential_tenant_id\":\"t-1\","
            "\"host_key_seed\":\"QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=\"}");

  // Both files and the root pass the guard; no temporary file is left.
  EXPECT_FALSE(platform::VerifyNode(root_));
  EXPECT_FALSE(platform::VerifyNode(path("host.json")));
  EXPECT_FALSE(platform::VerifyNode(path("credentials.bin")));
  EXPECT_FALSE(fs::exists(path("host.json.new")));
  EXPECT_FALSE(fs::exists(path("credentials.bin.new")));

  // A second store on the same root reads the same record.
  auto again = open(root_)->Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want);
}

TEST_F(StoreTest, ValidationRules) {
  struct Case {
    std::string name;
    std::function<void(Enrollment&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"unknown active transport", [](Enrollment& e) { e.state.ActiveTransport = "wireguard-v1"; },
       "Host state contains unsupported transport"},
      {"unknown candidate transport", [](Enrollment& e) { e.state.CandidateTransport = "relay-v2"; },
       "Host state contains unsupported transport"},
      {"unknown previous transport", [](Enrollment& e) { e.state.PreviousTransport = "x"; },
       "Host state contains unsupported transport"},
      {"transport before version", [](Enrollment& e) { e.state.ActiveTransport = "x"; e.state.Version = 9; },
       "Host state contains unsupported transport"},
      {"version 3", [](Enrollment& e) { e.state.Version = 3; }, "unsupported Host state version 3"},
      {"version -1", [](Enrollment& e) { e.state.Version = -1; }, "unsupported Host state version -1"},
      {"no device", [](Enrollment& e) { e.state.DeviceID.clear(); }, "Host state is missing registration identity"},
      {"no tenant", [](Enrollment& e) { e.state.TenantID.clear(); e.secrets.CredentialTenantID.clear(); },
       "Host state is missing registration identity"},
      {"no bridge", [](Enrollment& e) { e.state.BridgeURL.clear(); }, "Host state is missing registration identity"},
      {"issuer key 31 bytes", [](Enrollment& e) { e.state.GrantIssuerPublicKey.resize(31); },
       "Host state has invalid Bridge grant issuer key"},
      {"issuer key 33 bytes", [](Enrollment& e) { e.state.GrantIssuerPublicKey.resize(33); },
       "Host state has invalid Bridge grant issuer key"},
      {"no credential", [](Enrollment& e) { e.secrets.DeviceCredential.clear(); }, "Host credentials are incomplete"},
      {"seed 31 bytes", [](Enrollment& e) { e.secrets.HostKeySeed.resize(31); }, "Host credentials are incomplete"},
      {"seed 33 bytes", [](Enrollment& e) { e.secrets.HostKeySeed.resize(33); }, "Host credentials are incomplete"},
  };
  for (const auto& c : cases) {
    Enrollment e = testing::SampleEnrollment();
    c.edit(e);
    // Saving writes nothing.
    Error err = store_->SaveEnrollment(e);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(root_)) << c.name;

    // Loading the same record from files written by hand fails the same way.
    ASSERT_EQ(fs::create_directories(root_), true);
    writeFile(path("host.json"), *json::EncodeIndent(e.state, "", "  "));
    auto sealed = platform::MachineProtector()->Protect(AsBytes(*json::Encode(e.secrets)));
    ASSERT_TRUE(sealed);
    writeFile(path("credentials.bin"), AsText(*sealed));
    auto loaded = store_->Load();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().Message(), c.want) << c.name;
    fs::remove_all(root_);
  }
}

TEST_F(StoreTest, OlderVersionsAndEmptyTransportLoad) {
  for (std::int64_t version : {0, 1, 2}) {
    Enrollment e = testing::SampleEnrollment();
    e.state.Version = version;
    e.state.ActiveTransport.clear();
    fs::create_directories(root_);
    writeFile(path("host.json"), *json::EncodeIndent(e.state, "", "  "));
    writeFile(path("credentials.bin"), AsText(*platform::MachineProtector()->Protect(AsBytes(*json::Encode(e.secrets)))));
    auto loaded = store_->Load();
    ASSERT_TRUE(loaded) << version << ": " << loaded.error().Message();
    EXPECT_EQ(loaded->state.Version, version);
    EXPECT_EQ(loaded->state.EffectiveTransport(), "tailscale-v1");
    EXPECT_EQ(loaded->secrets.CredentialTenantID, "t-1");
    ASSERT_FALSE(store_->SaveEnrollment(*loaded));
    EXPECT_NE(readFile(path("host.json")).find("\"version\": 2,"), std::string::npos);
    EXPECT_EQ(readFile(path("host.json")).find("active_transport"), std::string::npos);
    fs::remove_all(root_);
  }
}

TEST_F(StoreTest, MissingAndDamagedFiles) {
  auto none = store_->Load();
  ASSERT_FALSE(none);
  EXPECT_TRUE(SameError(none.error(), ErrNotEnrolled));

  ASSERT_FALSE(store_->SaveEnrollment(testing::SampleEnrollment()));
  const std::string sealed = readFile(path("credentials.bin"));

  fs::remove(path("credentials.bin"));
  auto noCreds = store_->Load();
  ASSERT_FALSE(noCreds);
  EXPECT_TRUE(noCreds.error().Message().starts_with("read host credentials: ")) << noCreds.error().Message();
  EXPECT_TRUE(Is(noCreds.error(), platform::ErrNotExist));
  EXPECT_FALSE(Is(noCreds.error(), ErrNotEnrolled));

  std::string damaged = sealed;
  damaged[damaged.size() / 2] ^= 1;
  writeFile(path("credentials.bin"), damaged);
  auto bad = store_->Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "machine-unprotect host credentials: protected data failed authentication");

  writeFile(path("credentials.bin"), sealed);
  writeFile(path("host.json"), "{\"version\": \"two\"}");
  auto undecodable = store_->Load();
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().Message().starts_with("decode host state: ")) << undecodable.error().Message();

  auto notJson = platform::MachineProtector()->Protect(AsBytes("not json"));
  writeFile(path("credentials.bin"), AsText(*notJson));
  writeFile(path("host.json"), *json::EncodeIndent(testing::SampleEnrollment().state, "", "  "));
  auto badSecrets = store_->Load();
  ASSERT_FALSE(badSecrets);
  EXPECT_TRUE(badSecrets.error().Message().starts_with("decode host credentials: ")) << badSecrets.error().Message();
}

TEST_F(StoreTest, FirstEnrollmentWhoseStateWriteFailsIsNotEnrolled) {
  failSuffix_ = "host.json.new";
  Error err = store_->SaveEnrollment(testing::SampleEnrollment());
  EXPECT_EQ(err.Message(), "secure host.json: injected guard failure");
  EXPECT_TRUE(fs::exists(path("credentials.bin")));
  EXPECT_FALSE(fs::exists(path("host.json")));
  EXPECT_FALSE(fs::exists(path("host.json.new")));
  auto loaded = store_->Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(SameError(loaded.error(), ErrNotEnrolled));
}

TEST_F(StoreTest, ResaveWhoseStateWriteFailsKeepsNewSecretsAndCredentialTenant) {
  ASSERT_FALSE(store_->SaveEnrollment(testing::SampleEnrollment()));

  Enrollment moved = testing::SampleEnrollment();
  moved.state.TenantID = "t-2";
  moved.state.DisplayName = "renamed";
  moved.secrets.DeviceCredential = Bytes{'n', 'e', 'w'};
  moved.secrets.PreviousDeviceCredential = testing::SampleEnrollment().secrets.DeviceCredential;
  moved.secrets.PreviousTenantID = "t-1";
  failSuffix_ = "host.json.new";
  EXPECT_EQ(store_->SaveEnrollment(moved).Message(), "secure host.json: injected guard failure");
  failSuffix_.clear();

  auto loaded = store_->Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->secrets.DeviceCredential, (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(loaded->secrets.CredentialTenantID, "t-2");
  EXPECT_EQ(loaded->state.TenantID, "t-2");            // reconciled from the credential
  EXPECT_EQ(loaded->state.DisplayName, "Front desk <PC>");  // the old state otherwise
}

TEST_F(StoreTest, WriteStepFailuresNameTheFile) {
  struct Case {
    std::string suffix;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"/Host", "secure Host root: injected guard failure"},
                                         {"credentials.bin.new", "secure credentials.bin: injected guard failure"},
                                         {"credentials.bin", "re-secure credentials.bin: injected guard failure"},
                                         {"host.json", "re-secure host.json: injected guard failure"}}) {
    failSuffix_ = c.suffix;
    EXPECT_EQ(store_->SaveEnrollment(testing::SampleEnrollment()).Message(), c.want) << c.suffix;
    EXPECT_FALSE(fs::exists(path("credentials.bin.new"))) << c.suffix;
    EXPECT_FALSE(fs::exists(path("host.json.new"))) << c.suffix;
  }
  failSuffix_.clear();
  // A stale temporary file from an interrupted write is replaced.
  writeFile(path("host.json.new"), "stale");
  ASSERT_FALSE(store_->SaveEnrollment(testing::SampleEnrollment()));
  EXPECT_FALSE(fs::exists(path("host.json.new")));
  // A root the verify guard refuses.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  auto strict = NewStoreWithGuards(root_, platform::MachineProtector(), [](const std::string&) { return Error(); },
                                   platform::VerifyNode);
  ASSERT_TRUE(strict);
  Error err = (*strict)->SaveEnrollment(testing::SampleEnrollment());
  EXPECT_TRUE(err.Message().starts_with("verify Host root ACL: ")) << err.Message();
}

TEST_F(StoreTest, Remove) {
  ASSERT_FALSE(store_->SaveEnrollment(testing::SampleEnrollment()));
  fs::create_directories(root_ + "/versions/1.0.0");
  // Links in the tree are deleted as entries: what they lead to stays.
  const std::string outside = dir_ + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/keep") << "keep";
  fs::create_directory_symlink(outside, root_ + "/versions/1.0.0/link");
  fs::create_symlink(outside + "/keep", root_ + "/keep-link");
  ASSERT_FALSE(store_->Remove());
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_FALSE(store_->Remove()) << "a missing tree is success";

  for (std::string name : {"host", "HOST"}) {
    const std::string r = dir_ + "/Vexil/" + name;
    fs::create_directories(r + "/sub");
    auto s = open(r + "/");
    EXPECT_FALSE(s->Remove()) << name;
    EXPECT_FALSE(fs::exists(r)) << name;
  }

  struct Case {
    std::string root;
    std::string want;
  };
  const std::string hostile = dir_ + "/Vexil/Hostile";
  fs::create_directories(hostile);
  for (const Case& c : std::vector<Case>{{".", "refusing unsafe Host cleanup target \".\""},
                                         {"Host/..", "refusing unsafe Host cleanup target \".\""},
                                         {"/", "refusing unsafe Host cleanup target \"/\""},
                                         {"/Host/..", "refusing unsafe Host cleanup target \"/\""},
                                         {hostile, "refusing unsafe Host cleanup target \"" + hostile + "\""},
                                         {dir_ + "/Vexil", "refusing unsafe Host cleanup target \"" + dir_ + "/Vexil\""}}) {
    auto s = open(c.root);
    ASSERT_TRUE(s) << c.root;
    EXPECT_EQ(s->Remove().Message(), c.want) << c.root;
  }
  EXPECT_TRUE(fs::exists(hostile));
}

TEST(StoreConstruction, RequiresEverything) {
  auto guard = [](const std::string&) { return Error(); };
  auto p = platform::MachineProtector();
  const std::string want = "root, protector, and ACL guards are required";
  EXPECT_EQ(NewStoreWithGuards("", p, guard, guard).error().Message(), want);
  EXPECT_EQ(NewStoreWithGuards(" \t ", p, guard, guard).error().Message(), want);
  EXPECT_EQ(NewStoreWithGuards("/x/Host", nullptr, guard, guard).error().Message(), want);
  EXPECT_EQ(NewStoreWithGuards("/x/Host", p, nullptr, guard).error().Message(), want);
  EXPECT_EQ(NewStoreWithGuards("/x/Host", p, guard, nullptr).error().Message(), want);
  auto s = NewStoreWithGuards("/x//y/./../Host/", p, guard, guard);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Root(), "/x/Host");
}

TEST(StoreDefaultRoot, FollowsProgramData) {
  std::optional<std::string> old;
  if (const char* v = std::getenv("ProgramData")) old = v;
  ::setenv("ProgramData", "/srv/data", 1);
  EXPECT_EQ(DefaultRoot(), "/srv/data/Vexil/Host");
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(DefaultRoot(), "/var/lib/Vexil/Host");
  ::unsetenv("ProgramData");
  EXPECT_EQ(DefaultRoot(), "/var/lib/Vexil/Host");
  if (old) ::setenv("ProgramData", old->c_str(), 1);
}

TEST(RelayRuntimeGate, Table) {
  struct Case {
    std::string name;
    std::string active, phase, previous, tailnetPhase;
    Error want;  // empty: allowed
    std::string text;
  };
  const Error unsupported;  // checked by text
  std::vector<Case> cases = {
      {"relay, no migration", "relay-v1", "", "", "", {}, ""},
      {"empty transport", "", "", "", "", ErrLegacyTransport, ""},
      {"tailscale", "tailscale-v1", "", "", "", ErrLegacyTransport, ""},
      {"relay with tailnet migration", "relay-v1", "", "", "candidate", ErrLegacyTransport, ""},
      {"candidate from tailscale", "relay-v1", "candidate", "tailscale-v1", "", ErrLegacyTransport, ""},
      {"candidate from relay", "relay-v1", "candidate", "relay-v1", "", {}, ""},
      {"staged", "relay-v1", "staged", "tailscale-v1", "", {}, ""},
      {"ssh-verified from tailscale", "relay-v1", "ssh-verified", "", "", ErrLegacyTransport, ""},
      {"rolled back is not pending", "relay-v1", "rolled-back", "tailscale-v1", "", {}, ""},
      {"unknown transport", "other", "", "", "", {}, "unsupported Host transport"},
  };
  for (const auto& c : cases) {
    Enrollment e = testing::SampleEnrollment();
    e.state.ActiveTransport = c.active;
    e.state.TransportMigrationPhase = c.phase;
    e.state.PreviousTransport = c.previous;
    e.secrets.TailnetMigrationPhase = c.tailnetPhase;
    Error err = e.RequireRelayRuntime();
    if (!c.text.empty()) {
      EXPECT_EQ(err.Message(), c.text) << c.name;
    } else if (c.want) {
      EXPECT_TRUE(SameError(err, c.want)) << c.name << ": " << err.Message();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
  }
}

TEST_F(StoreTest, ConcurrentSaveAndLoadSeeWholePairs) {
  ASSERT_FALSE(store_->SaveEnrollment(testing::SampleEnrollment()));
  std::atomic<int> bad{0};
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      Enrollment e = testing::SampleEnrollment();
      e.state.TenantID = "t-" + std::to_string(i);
      e.secrets.DeviceCredential = Bytes(8, static_cast<std::uint8_t>(i + 1));
      if (store_->SaveEnrollment(e)) ++bad;
    }
  });
  for (int i = 0; i < 40; ++i) {
    auto e = store_->Load();
    if (!e) {
      ++bad;
      continue;
    }
    // Each credential belongs to exactly one tenant.
    const std::string want = e->secrets.DeviceCredential.size() == 8
                                 ? "t-" + std::to_string(e->secrets.DeviceCredential[0] - 1)
                                 : "t-1";
    if (e->state.TenantID != want) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

// A process killed at any durable step of a save. Each file is replaced whole, credentials.bin
// before host.json, so a load sees the old pair, the new pair, or, between the two renames, the
// old host.json beside the new credentials.bin: the record keeps its old state, takes the new
// secrets and the credential's tenant, and still validates. A first save killed before host.json
// is in place is no enrollment at all. A dead writer's temporary file is replaced by the next save.
TEST_F(StoreTest, KilledAtEveryWriteStepLeavesAWholePair) {
  const Enrollment before = testing::SampleEnrollment();
  // A tenant transfer: a new credential for a new tenant, the old one kept for rollback.
  Enrollment next = testing::SampleEnrollment();
  next.state.TenantID = "t-2";
  next.state.DisplayName = "moved";
  next.secrets.DeviceCredential = Bytes{'n', 'e', 'w'};
  next.secrets.PreviousDeviceCredential = before.secrets.DeviceCredential;
  next.secrets.PreviousTenantID = "t-1";
  Enrollment after = testing::SampleEnrollment();
  after.state.DisplayName = "after";
  const auto stored = [](Enrollment e) {
    if (e.secrets.CredentialTenantID.empty()) e.secrets.CredentialTenantID = e.state.TenantID;
    e.state.Version = kStateVersion;
    return e;
  };
  Enrollment mixed = stored(before);
  mixed.secrets = stored(next).secrets;
  mixed.state.TenantID = "t-2";

  enum class Pair { kOld, kMixed, kNew };
  int n = 0;
  for (bool previous : {false, true}) {
    for (std::string_view file : {kCredentialsFileName, kStateFileName}) {
      for (platform::WriteStep step : platform::kWriteSteps) {
        const vexil::testing::CrashPoint at{std::string(file), step};
        const std::string name = at.Name() + (previous ? " over an enrollment" : " first save");
        const std::string root = dir_ + "/crash/" + std::to_string(++n) + "/Host";
        if (previous) {
          Error saved = open(root)->SaveEnrollment(before);
          ASSERT_FALSE(saved) << name << ": " << saved.Message();
        }

        ASSERT_TRUE(vexil::testing::CrashWriteAt(at, [&](const platform::WriteStepHook& hook) -> Error {
          auto store = NewStoreWithGuards(root, platform::MachineProtector(), platform::SecureNode,
                                          platform::VerifyNode);
          if (!store) return store.error();
          (*store)->SetWriteStepHook(hook);
          return (*store)->SaveEnrollment(next);
        })) << name;

        const bool renamed = step >= platform::WriteStep::kRenamed;
        const Pair pair = file == kCredentialsFileName ? (renamed ? Pair::kMixed : Pair::kOld)
                                                        : (renamed ? Pair::kNew : Pair::kMixed);
        auto loaded = open(root)->Load();
        if (pair == Pair::kNew || previous) {
          ASSERT_TRUE(loaded) << name << ": " << loaded.error().Message();
          EXPECT_EQ(*loaded, pair == Pair::kNew ? stored(next) : pair == Pair::kMixed ? mixed : stored(before))
              << name;
        } else {
          ASSERT_FALSE(loaded) << name;
          EXPECT_TRUE(SameError(loaded.error(), ErrNotEnrolled)) << name << ": " << loaded.error().Message();
        }
        // Both files, each whole, and no more than the temporary file of the write that died.
        std::vector<std::string> want;
        if (previous || pair != Pair::kOld) want.push_back(std::string(kCredentialsFileName));
        if (!renamed) want.push_back(std::string(file) + std::string(kTempSuffix));
        if (previous || pair == Pair::kNew) want.push_back(std::string(kStateFileName));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(vexil::testing::FilesIn(root), want) << name;

        // The next save replaces everything.
        Error saved = open(root)->SaveEnrollment(after);
        ASSERT_FALSE(saved) << name << ": " << saved.Message();
        loaded = open(root)->Load();
        ASSERT_TRUE(loaded) << name << ": " << loaded.error().Message();
        EXPECT_EQ(*loaded, stored(after)) << name;
        EXPECT_EQ(vexil::testing::FilesIn(root), (std::vector<std::string>{"credentials.bin", "host.json"})) << name;
      }
    }
  }
}

}  // namespace
}  // namespace vexil::persistent
