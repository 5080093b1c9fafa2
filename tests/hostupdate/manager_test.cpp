// The update manager's phases and the staged activator on a real release store and health
// tracker. The downloader and the publisher check are fakes (no Bridge, no signing certificate);
// so is the activator where a test needs to steer each of its answers.
#include "hostupdate/manager.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "artifacttrust/manifest.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "platform/temp_dir.hpp"

namespace vexil::hostupdate {
namespace {

namespace asio = boost::asio;
using platform::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSubject = "CN=Vexil Test Release, O=Vexil Ltd, C=GB";
constexpr std::string_view kKeyID = "release-key-test";
const std::string kRelease = "release 0.17.0 executable bytes";

std::string sha256Hex(std::string_view bytes) { return encoding::Hex(Sha256(bytes)); }

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// Runs one coroutine on a loop of its own and answers what it returned; `loopThread` is the
// thread that ran the loop.
template <class T>
T runOnLoop(std::function<asio::awaitable<T>()> body, std::thread::id* loopThread = nullptr) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await body()); }, asio::detached);
  if (loopThread) *loopThread = std::this_thread::get_id();
  io.run();
  return std::move(*out);
}

Notice winNotice() {
  return Notice{.ReleaseID = "r-17",
                .Version = "0.17.0",
                .PackageURL = "https://bridge.example/releases/r-17/vexil-host.exe",
                .SHA256 = sha256Hex(kRelease),
                .Publisher = std::string(kSubject),
                .Platform = "win-x64",
                .SignatureScheme = "authenticode"};
}

Notice linuxNotice() {
  Notice n = winNotice();
  n.Platform = "linux-x64";
  n.SignatureScheme = std::string(kSchemeManifest);
  n.SignatureKeyID = std::string(kKeyID);
  n.ManifestURL = "https://bridge.example/releases/r-17/release-manifest.json";
  n.SignatureURL = "https://bridge.example/releases/r-17/release-manifest.sig";
  return n;
}

// A signing key made for one test: the pinned key the manager is given and the manifest it signs.
class ReleaseKey {
 public:
  ReleaseKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), issuer_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
  ~ReleaseKey() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(issuer_);
  }
  ReleaseKey(const ReleaseKey&) = delete;
  ReleaseKey& operator=(const ReleaseKey&) = delete;

  // Standard base64 of the DER SubjectPublicKeyInfo.
  std::string pinned() const {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key_, &der);
    std::string out = encoding::Base64Std(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    return out;
  }
  // The manifest of a linux-x64 release of `program`.
  std::string manifest(const std::string& version, const std::string& program) const {
    unsigned char point[65];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(issuer_, "encoded-pub-key", point, sizeof point, &len);
    return "{\"schema_version\":1,\"platform\":\"linux-x64\",\"version\":\"" + version +
           "\",\"executable\":\"vexil-host\",\"size\":" + std::to_string(program.size()) + ",\"sha256\":\"" +
           sha256Hex(program) + "\",\"key_id\":\"" + std::string(kKeyID) + "\",\"capsule_issuer_public_key\":\"" +
           encoding::Base64Std(std::span<const std::uint8_t>(point, len)) + "\"}";
  }
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }

 private:
  EVP_PKEY* key_;
  EVP_PKEY* issuer_;
};

// Serves given bytes per URL; a URL it does not know fails as a server would.
class FakeDownloader final : public Downloader {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> urls;          // in the order asked
  std::vector<std::string> destinations;  // likewise
  std::vector<unsigned> directoryModes;   // permission bits of each destination's directory

  asio::awaitable<Error> Download(Context, std::string url, std::string destination) override {
    urls.push_back(url);
    destinations.push_back(destination);
    struct stat st {};
    directoryModes.push_back(::stat(std::filesystem::path(destination).parent_path().c_str(), &st) == 0
                                 ? st.st_mode & 0777
                                 : 0);
    auto found = files.find(url);
    if (found == files.end()) co_return Errorf("release server returned 503 Service Unavailable");
    writeText(destination, found->second);
    co_return Error{};
  }
};

// The publisher check: a subject (or failure) chosen per path; remembers the threads it ran on.
class FakeVerifier final : public platform::SignatureVerifier {
 public:
  std::function<Result<std::string>(const std::string& path)> answer = [](const std::string&) {
    return Result<std::string>(std::string(kSubject));
  };

  Result<std::string> Verify(const std::string& path) override {
    std::lock_guard lock(mu_);
    paths_.push_back(path);
    threads_.push_back(std::this_thread::get_id());
    return answer(path);
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::vector<std::thread::id> threads_;
};

// Records every call; each answer can be set. Stage copies the download below `stageRoot`.
class RecordingActivator final : public Activator {
 public:
  std::string stageRoot;
  std::optional<Error> refuse;  // CheckRelease's answer
  Error stageErr, activateErr, waitErr, commitErr, rollbackErr;
  std::function<void()> duringWait;  // runs inside WaitHealthy
  std::optional<std::string> stagedBytes;  // replaces the copied bytes

  std::vector<std::string> calls;
  std::optional<Clock::time_point> waitDeadline;
  bool rollbackContextDone = true;
  std::thread::id stageThread, activateThread;

  std::optional<Error> CheckRelease(const Notice& notice) override {
    calls.push_back("check " + notice.Version);
    return refuse;
  }
  asio::awaitable<Result<std::string>> Stage(Context, std::string version, std::string downloaded) override {
    calls.push_back("stage " + version);
    stageThread = std::this_thread::get_id();
    downloadedPath = downloaded;
    if (stageErr) co_return stageErr;
    const std::string staged = stageRoot + "/versions/" + version + "/vexil-host";
    writeText(staged, stagedBytes ? *stagedBytes : readText(downloaded));
    co_return staged;
  }
  asio::awaitable<Result<std::string>> Activate(Context, std::string staged) override {
    calls.push_back("activate " + staged);
    activateThread = std::this_thread::get_id();
    if (activateErr) co_return activateErr;
    co_return stageRoot + "/bin/vexil-host";
  }
  asio::awaitable<Error> WaitHealthy(Context ctx, std::string releaseID, std::string version) override {
    calls.push_back("wait " + releaseID + " " + version);
    waitDeadline = ctx.Deadline();
    if (duringWait) duringWait();
    co_return waitErr;
  }
  asio::awaitable<Error> Commit(Context, std::string staged) override {
    calls.push_back("commit " + staged);
    co_return commitErr;
  }
  asio::awaitable<Error> Rollback(Context ctx, std::string previous) override {
    calls.push_back("rollback " + previous);
    rollbackContextDone = ctx.Done();
    co_return rollbackErr;
  }

  std::string downloadedPath;
};

class ManagerTest : public ::testing::Test {
 public:  // the case tables below reach into the fixture
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    downloads = std::make_shared<FakeDownloader>();
    downloads->files[winNotice().PackageURL] = kRelease;
    verifier = std::make_shared<FakeVerifier>();
    activator = std::make_shared<RecordingActivator>();
    activator->stageRoot = tmp_.Join("host");
    manager = Manager{.Platform = "win-x64",
                      .CurrentVersion = "0.16.3",
                      .ExpectedPublisher = std::string(kSubject),
                      .DownloadRoot = tmp_.Join("host/staging"),
                      .HealthTimeout = std::chrono::hours(1),
                      .Downloader = downloads,
                      .Verifier = verifier,
                      .Activator = activator,
                      .ReleaseKey = "",
                      .ReleaseKeyID = std::string(kKeyID)};
  }

  Error apply(const Notice& notice, std::thread::id* loopThread = nullptr) {
    return runOnLoop<Error>([&]() -> asio::awaitable<Error> { co_return co_await manager.Apply(Context::Background(), notice); },
                            loopThread);
  }

  // Nothing of any download is left.
  void expectNoDownloadsLeft(const std::string& name) {
    EXPECT_TRUE(entriesOf(manager.DownloadRoot).empty()) << name;
  }

  TempDir tmp_;
  std::shared_ptr<FakeDownloader> downloads;
  std::shared_ptr<FakeVerifier> verifier;
  std::shared_ptr<RecordingActivator> activator;
  Manager manager;
};

struct Failure {
  std::string stage;
  bool retryable = false;
};

Failure failureOf(const Error& err) {
  std::optional<ApplyError> a = AsApplyError(err);
  if (!a) return {"(not an ApplyError: " + err.Message() + ")", false};
  return {a->Stage, a->Retryable};
}

TEST_F(ManagerTest, PolicyRefusalsComeBeforeAnyDownload) {
  struct Case {
    std::string name;
    std::function<void(ManagerTest&, Notice&)> setUp;
    std::string want;
    Error sentinel;  // when set, must be reachable
  };
  const Case cases[] = {
      {"another platform, checked before everything else",
       [](ManagerTest&, Notice& n) {
         n = linuxNotice();
         n.Publisher = "CN=Somebody Else";  // the notice's own policy would refuse this too
       },
       "Host release targets a different platform", {}},
      {"an empty notice platform is win-x64 for a linux-x64 Host",
       [](ManagerTest& t, Notice& n) {
         t.manager.Platform = "linux-x64";
         n.Platform = "";
       },
       "Host release targets a different platform", {}},
      {"the notice's policy", [](ManagerTest&, Notice& n) { n.Publisher = "CN=Somebody Else"; },
       "Host release notice names an unexpected publisher", ErrUnexpectedPublisher},
      {"a version that is not newer", [](ManagerTest&, Notice& n) { n.Version = "0.16.3"; },
       "Host release 0.16.3 is not newer than active version 0.16.3", {}},
      {"a release that failed before",
       [](ManagerTest& t, Notice&) { t.activator->refuse = ErrReleasePreviouslyFailed; },
       "Host release previously failed activation; publish a newer version", ErrReleasePreviouslyFailed},
      {"no downloader", [](ManagerTest& t, Notice&) { t.manager.Downloader.reset(); },
       "update dependencies are incomplete", {}},
      {"no verifier", [](ManagerTest& t, Notice&) { t.manager.Verifier.reset(); },
       "update dependencies are incomplete", {}},
      {"no activator", [](ManagerTest& t, Notice&) { t.manager.Activator.reset(); },
       "update dependencies are incomplete", {}},
  };
  for (const auto& c : cases) {
    SetUp();
    Notice n = winNotice();
    c.setUp(*this, n);
    Error err = apply(n);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(Is(err, c.sentinel)) << c.name;
    }
    const Failure f = failureOf(err);
    EXPECT_EQ(f.stage, "update_policy") << c.name;
    EXPECT_FALSE(f.retryable) << c.name;
    EXPECT_TRUE(downloads->urls.empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(manager.DownloadRoot)) << c.name;
  }
}

TEST_F(ManagerTest, DownloadAndVerifyFailures) {
  const Error notSigned = Errorf("Authenticode status is NotSigned");
  struct Case {
    std::string name;
    std::function<void(ManagerTest&, Notice&)> setUp;
    std::string stage;
    bool retryable;
    std::string want;
    Error sentinel;
  };
  const Case cases[] = {
      {"the package download fails",
       [](ManagerTest& t, Notice&) { t.downloads->files.clear(); }, "update_download", true,
       "download Host release: release server returned 503 Service Unavailable", {}},
      {"the digest differs",
       [](ManagerTest& t, Notice& n) { t.downloads->files[n.PackageURL] = "tampered bytes"; }, "update_verify", false,
       "Host release SHA-256 mismatch: expected " + sha256Hex(kRelease) + ", got " + sha256Hex("tampered bytes"), {}},
      {"the publisher check fails",
       [notSigned](ManagerTest& t, Notice&) {
         t.verifier->answer = [notSigned](const std::string&) { return Result<std::string>(notSigned); };
       },
       "update_verify", false, "verify Host release signature: Authenticode status is NotSigned", notSigned},
      {"another signer",
       [](ManagerTest& t, Notice&) {
         t.verifier->answer = [](const std::string&) { return Result<std::string>(std::string("CN=Mallory")); };
       },
       "update_verify", false,
       "Host release publisher \"CN=Mallory\" is not expected publisher \"" + std::string(kSubject) + "\"", {}},
      {"the manifest or its signature cannot be downloaded",
       [](ManagerTest& t, Notice& n) {
         t.manager.Platform = "linux-x64";
         n = linuxNotice();
         t.downloads->files[n.ManifestURL] = "{}";
       },
       "update_verify", true, "download Host release signature metadata failed", {}},
      {"the signed manifest is refused",
       [](ManagerTest& t, Notice& n) {
         t.manager.Platform = "linux-x64";
         n = linuxNotice();
         t.downloads->files[n.ManifestURL] = "{}";
         t.downloads->files[n.SignatureURL] = "signature";
       },
       "update_verify", false, "Linux release trust is not configured", artifacttrust::ErrTrustNotConfigured},
  };
  for (const auto& c : cases) {
    SetUp();
    Notice n = winNotice();
    c.setUp(*this, n);
    Error err = apply(n);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(Is(err, c.sentinel)) << c.name;
    }
    const Failure f = failureOf(err);
    EXPECT_EQ(f.stage, c.stage) << c.name;
    EXPECT_EQ(f.retryable, c.retryable) << c.name;
    EXPECT_EQ(IsRetryable(err), c.retryable) << c.name;
    EXPECT_EQ(activator->calls, std::vector<std::string>{"check 0.17.0"}) << c.name;
    expectNoDownloadsLeft(c.name);
  }
}

TEST_F(ManagerTest, DownloadDirectoryErrorsAreFinal) {
  writeText(tmp_.Join("not-a-directory"), "a file");
  manager.DownloadRoot = tmp_.Join("not-a-directory/staging");
  Error err = apply(winNotice());
  ASSERT_TRUE(err);
  EXPECT_EQ(failureOf(err).stage, "update_download");
  EXPECT_FALSE(IsRetryable(err)) << err.Message();
  EXPECT_NE(err.Message().find("not-a-directory"), std::string::npos) << err.Message();
  EXPECT_TRUE(downloads->urls.empty());
}

TEST_F(ManagerTest, MetadataIsDownloadedNextToThePackage) {
  manager.Platform = "linux-x64";
  const Notice n = linuxNotice();
  downloads->files[n.ManifestURL] = "{}";
  downloads->files[n.SignatureURL] = "signature";
  Error err = apply(n);  // refused by the manifest check (no pinned key here)
  ASSERT_EQ(downloads->destinations.size(), 3u) << err.Message();
  const std::filesystem::path package(downloads->destinations[0]);
  EXPECT_EQ(package.filename(), "vexil-host.exe");
  EXPECT_EQ(package.parent_path().parent_path(), std::filesystem::path(manager.DownloadRoot));
  EXPECT_TRUE(package.parent_path().filename().string().starts_with("vexil-host-download-"));
  std::vector<std::string> metadata{std::filesystem::path(downloads->destinations[1]).filename().string(),
                                    std::filesystem::path(downloads->destinations[2]).filename().string()};
  std::sort(metadata.begin(), metadata.end());
  EXPECT_EQ(metadata, (std::vector<std::string>{"release-manifest.json", "release-manifest.sig"}));
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(std::filesystem::path(downloads->destinations[i]).parent_path(), package.parent_path());
  }
  expectNoDownloadsLeft("manifest refused");
}

TEST_F(ManagerTest, SignedManifestReleasesAreCheckedAgainstThePinnedKey) {
  const ReleaseKey key;
  manager.Platform = "linux-x64";
  manager.ReleaseKey = key.pinned();
  const Notice n = linuxNotice();
  struct Case {
    std::string name;
    std::string manifest;  // signed as given
    std::string want;      // "" for success
  };
  const Case cases[] = {
      {"a manifest of this release", key.manifest("0.17.0", kRelease), ""},
      {"a manifest of another version", key.manifest("0.17.1", kRelease),
       "signed release version does not match requested version"},
      {"a manifest of other bytes", key.manifest("0.17.0", "other bytes"), "release executable type or size mismatch"},
  };
  for (const auto& c : cases) {
    SetUp();
    manager.Platform = "linux-x64";
    manager.ReleaseKey = key.pinned();
    downloads->files[n.ManifestURL] = c.manifest;
    downloads->files[n.SignatureURL] = key.sign(c.manifest);
    Error err = apply(n);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    if (err) {
      EXPECT_EQ(failureOf(err).stage, "update_verify") << c.name;
      EXPECT_FALSE(IsRetryable(err)) << c.name;
    } else {
      EXPECT_EQ(activator->calls.back(), "commit " + activator->stageRoot + "/versions/0.17.0/vexil-host") << c.name;
    }
    expectNoDownloadsLeft(c.name);
  }
}

TEST_F(ManagerTest, StageAndActivateFailures) {
  struct Case {
    std::string name;
    std::function<void(ManagerTest&)> setUp;
    std::string stage;
    std::string want;
  };
  const Case cases[] = {
      {"staging fails", [](ManagerTest& t) { t.activator->stageErr = Errorf("disk full"); }, "update_stage",
       "stage Host release: disk full"},
      {"the staged copy differs", [](ManagerTest& t) { t.activator->stagedBytes = "other bytes"; }, "update_stage",
       "staged Host release failed SHA-256 re-verification"},
      {"the staged copy has another signer",
       [](ManagerTest& t) {
         t.verifier->answer = [](const std::string& path) {
           return Result<std::string>(path.find("/versions/") != std::string::npos ? std::string("CN=Mallory")
                                                                                   : std::string(kSubject));
         };
       },
       "update_stage", "staged Host release failed publisher re-verification"},
      {"the staged copy's check fails",
       [](ManagerTest& t) {
         t.verifier->answer = [](const std::string& path) {
           if (path.find("/versions/") != std::string::npos) return Result<std::string>(Errorf("Authenticode status is HashMismatch"));
           return Result<std::string>(std::string(kSubject));
         };
       },
       "update_stage", "staged Host release failed publisher re-verification\nAuthenticode status is HashMismatch"},
      {"activation fails", [](ManagerTest& t) { t.activator->activateErr = Errorf("restart refused"); },
       "update_activate", "activate Host release: restart refused"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.setUp(*this);
    Error err = apply(winNotice());
    EXPECT_EQ(err.Message(), c.want) << c.name;
    const Failure f = failureOf(err);
    EXPECT_EQ(f.stage, c.stage) << c.name;
    EXPECT_FALSE(f.retryable) << c.name;
    for (const std::string& call : activator->calls) {
      EXPECT_FALSE(call.starts_with("rollback") || call.starts_with("wait")) << c.name << ": " << call;
    }
    expectNoDownloadsLeft(c.name);
  }
}

TEST_F(ManagerTest, FailuresAfterActivationRollBack) {
  struct Case {
    std::string name;
    std::function<void(ManagerTest&)> setUp;
    std::string stage;
    std::string want;
  };
  const Case cases[] = {
      {"no healthy acknowledgement", [](ManagerTest& t) { t.activator->waitErr = Errorf("candidate exited"); },
       "update_health", "new Host did not acknowledge healthy Bridge handshake: candidate exited"},
      {"no acknowledgement and the rollback fails",
       [](ManagerTest& t) {
         t.activator->waitErr = Errorf("context deadline exceeded");
         t.activator->rollbackErr = Errorf("previous worker did not start");
       },
       "update_rollback",
       "new Host did not acknowledge healthy Bridge handshake: context deadline exceeded\nprevious worker did not start"},
      {"the commit fails", [](ManagerTest& t) { t.activator->commitErr = Errorf("write active.json: no space"); },
       "update_commit", "commit Host release: write active.json: no space"},
      {"the commit and the rollback fail",
       [](ManagerTest& t) {
         t.activator->commitErr = Errorf("candidate Host exited before healthy acknowledgement");
         t.activator->rollbackErr = Errorf("previous worker did not start");
       },
       "update_rollback",
       "commit Host release: candidate Host exited before healthy acknowledgement\nprevious worker did not start"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.setUp(*this);
    Error err = apply(winNotice());
    EXPECT_EQ(err.Message(), c.want) << c.name;
    const Failure f = failureOf(err);
    EXPECT_EQ(f.stage, c.stage) << c.name;
    EXPECT_FALSE(f.retryable) << c.name;
    ASSERT_FALSE(activator->calls.empty()) << c.name;
    EXPECT_EQ(activator->calls.back(), "rollback " + activator->stageRoot + "/bin/vexil-host") << c.name;
    if (activator->rollbackErr) {
      EXPECT_TRUE(Is(err, activator->rollbackErr)) << c.name;
    }
    expectNoDownloadsLeft(c.name);
  }
}

TEST_F(ManagerTest, RollbackRunsAfterTheCallerWasCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  activator->duringWait = cancel;
  activator->waitErr = ErrCanceled;
  Error err = runOnLoop<Error>([&, c = ctx]() -> asio::awaitable<Error> { co_return co_await manager.Apply(c, winNotice()); });
  EXPECT_EQ(failureOf(err).stage, "update_health");
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_EQ(activator->calls.back(), "rollback " + activator->stageRoot + "/bin/vexil-host");
  EXPECT_FALSE(activator->rollbackContextDone);
}

TEST_F(ManagerTest, HealthWaitEndsAfterTheHealthTimeout) {
  const struct {
    Clock::duration configured;
    Clock::duration want;
  } cases[] = {
      {Clock::duration::zero(), std::chrono::seconds(120)},
      {-std::chrono::seconds(5), std::chrono::seconds(120)},
      {std::chrono::minutes(7), std::chrono::minutes(7)},
  };
  for (const auto& c : cases) {
    SetUp();
    manager.HealthTimeout = c.configured;
    const Clock::time_point before = Clock::now();
    Error err = apply(winNotice());
    const Clock::time_point after = Clock::now();
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(activator->waitDeadline.has_value());
    EXPECT_GE(*activator->waitDeadline, before + c.want);
    EXPECT_LE(*activator->waitDeadline, after + c.want);
  }
}

TEST_F(ManagerTest, SuccessStagesTheVerifiedDownloadOffTheLoop) {
  Notice n = winNotice();
  n.SHA256 = sha256Hex(kRelease);
  for (char& ch : n.SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));  // matches
  std::thread::id loop;
  Error err = apply(n, &loop);
  ASSERT_FALSE(err) << err.Message();

  const std::string staged = activator->stageRoot + "/versions/0.17.0/vexil-host";
  EXPECT_EQ(activator->calls, (std::vector<std::string>{"check 0.17.0", "stage 0.17.0", "activate " + staged,
                                                          "wait r-17 0.17.0", "commit " + staged}));
  ASSERT_EQ(downloads->urls, std::vector<std::string>{n.PackageURL});
  EXPECT_EQ(activator->downloadedPath, downloads->destinations[0]);
  EXPECT_EQ(downloads->directoryModes, std::vector<unsigned>{0700});
  struct stat st {};
  ASSERT_EQ(::stat(manager.DownloadRoot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  expectNoDownloadsLeft("success");

  // The download, then the staged copy; neither check ran on the caller's loop, nor did staging.
  EXPECT_EQ(verifier->paths(), (std::vector<std::string>{downloads->destinations[0], staged}));
  for (std::thread::id id : verifier->threads()) EXPECT_NE(id, loop);
  EXPECT_NE(activator->stageThread, loop);
  EXPECT_EQ(activator->activateThread, loop);  // back on the caller's loop for the restart
}

// ---- The staged activator on a real store and tracker.

class StagedActivatorTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root = tmp_.Join("host-" + std::to_string(++hosts_));
    store.Root = root;
    store.BinaryRoot = root;
    store.Secure = nullptr;
    restarts.clear();
    onRestart = nullptr;
    writeText(installed(), "installed program");
    ASSERT_FALSE(store.InitializeCurrent(installed()));
    activator = std::make_shared<StagedActivator>();
    activator->Store = &store;
    activator->Health = health;
    activator->Release = IdentityForNotice(winNotice());
    activator->Restart = [this](std::string executable) -> asio::awaitable<Error> {
      restarts.push_back(executable);
      if (onRestart) co_return onRestart(executable);
      co_return Error{};
    };
    downloads = std::make_shared<FakeDownloader>();
    downloads->files[winNotice().PackageURL] = kRelease;
    manager = Manager{.Platform = "win-x64",
                      .CurrentVersion = "0.16.3",
                      .ExpectedPublisher = std::string(kSubject),
                      .DownloadRoot = root + "/staging",
                      .HealthTimeout = std::chrono::hours(1),
                      .Downloader = downloads,
                      .Verifier = std::make_shared<FakeVerifier>(),
                      .Activator = activator,
                      .ReleaseKey = "",
                      .ReleaseKeyID = std::string(kKeyID)};
  }

  std::string installed() const { return root + "/bin/" + executableName(); }
  std::string staged(const std::string& version) const { return root + "/versions/" + version + "/" + executableName(); }
  ActivationState state() {
    auto s = ReadActivationState(root);
    EXPECT_TRUE(s.ok());
    return s ? *s : ActivationState{};
  }
  Error apply(const Notice& n) {
    return runOnLoop<Error>([&]() -> asio::awaitable<Error> { co_return co_await manager.Apply(Context::Background(), n); });
  }
  std::string stagedFromDownload(const std::string& version, const std::string& bytes) {
    writeText(tmp_.Join("download/vexil-host.exe"), bytes);
    auto s = store.Stage(Context::Background(), version, tmp_.Join("download/vexil-host.exe"));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s ? *s : std::string();
  }

  TempDir tmp_;
  std::string root;
  ReleaseStore store{};
  std::shared_ptr<HealthTracker> health = NewHealthTracker();
  std::shared_ptr<StagedActivator> activator;
  std::vector<std::string> restarts;
  std::function<Error(const std::string&)> onRestart;
  std::shared_ptr<FakeDownloader> downloads;
  Manager manager;
  int hosts_ = 0;
};

TEST_F(StagedActivatorTest, NeverAcknowledgedRollsBackAndRejectsTheRelease) {
  manager.HealthTimeout = std::chrono::milliseconds(50);
  Error err = apply(winNotice());
  EXPECT_EQ(failureOf(err).stage, "update_health");
  EXPECT_EQ(err.Message(), "new Host did not acknowledge healthy Bridge handshake: context deadline exceeded");
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_EQ(restarts, (std::vector<std::string>{staged("0.17.0"), installed()}));
  const ActivationState s = state();
  EXPECT_EQ(s.Current, installed());
  EXPECT_TRUE(s.Pending.empty());
  ASSERT_EQ(s.RejectedReleases.size(), 1u);
  EXPECT_EQ(s.RejectedReleases[0].Version, "0.17.0");
  EXPECT_TRUE(entriesOf(manager.DownloadRoot).empty());

  // The same notice again is refused before anything is downloaded.
  const std::size_t before = downloads->urls.size();
  Error again = apply(winNotice());
  EXPECT_EQ(failureOf(again).stage, "update_policy");
  EXPECT_TRUE(Is(again, ErrReleasePreviouslyFailed));
  EXPECT_EQ(again.Message(), "Host release previously failed activation; publish a newer version");
  EXPECT_EQ(downloads->urls.size(), before);
}

TEST_F(StagedActivatorTest, CandidateExitEndsTheWaitAtOnce) {
  // An hour's time-out: only the recorded exit can end this wait.
  onRestart = [this](const std::string& executable) {
    if (executable == staged("0.17.0")) {
      EXPECT_TRUE(health->FailPending("r-17", "0.17.0", Errorf("exit status 3")));
    }
    return Error{};
  };
  Error err = apply(winNotice());
  EXPECT_EQ(failureOf(err).stage, "update_health");
  EXPECT_EQ(err.Message(), "new Host did not acknowledge healthy Bridge handshake: exit status 3");
  EXPECT_EQ(restarts, (std::vector<std::string>{staged("0.17.0"), installed()}));
  EXPECT_EQ(state().Current, installed());
}

TEST_F(StagedActivatorTest, AcknowledgedBeforeTheWaitCommits) {
  onRestart = [this](const std::string& executable) {
    if (executable == staged("0.17.0")) health->Acknowledge("r-17", "0.17.0");
    return Error{};
  };
  Error err = apply(winNotice());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(restarts, std::vector<std::string>{staged("0.17.0")});
  const ActivationState s = state();
  EXPECT_EQ(s.Current, staged("0.17.0"));
  EXPECT_TRUE(s.Pending.empty());
  EXPECT_EQ(readText(staged("0.17.0")), kRelease);
  // Committed: a later exit of the new worker is no failed update.
  EXPECT_FALSE(health->FailPending("r-17", "0.17.0", Error{}));
  EXPECT_TRUE(entriesOf(manager.DownloadRoot).empty());
}

TEST_F(StagedActivatorTest, ActivateWithoutAReleaseNamesTheVersionByItsDirectory) {
  const std::string s = stagedFromDownload("0.18.2", "program 0.18.2");
  activator->Release = ReleaseIdentity{};
  Result<std::string> previous = runOnLoop<Result<std::string>>(
      [&]() -> asio::awaitable<Result<std::string>> { co_return co_await activator->Activate(Context::Background(), s); });
  ASSERT_TRUE(previous.ok()) << previous.error().Message();
  EXPECT_EQ(*previous, installed());
  const ActivationState st = state();
  EXPECT_EQ(st.Pending, s);
  ASSERT_TRUE(st.PendingRelease.has_value());
  EXPECT_EQ(st.PendingRelease->Version, "0.18.2");
  EXPECT_EQ(st.PendingRelease->Platform, "win-x64");
  EXPECT_TRUE(st.PendingRelease->ReleaseID.empty());
  EXPECT_TRUE(st.PendingRelease->SHA256.empty());
}

TEST_F(StagedActivatorTest, WithoutARestartControllerTheTrialStaysPending) {
  const std::string s = stagedFromDownload("0.17.0", kRelease);
  activator->Restart = nullptr;
  Result<std::string> r = runOnLoop<Result<std::string>>(
      [&]() -> asio::awaitable<Result<std::string>> { co_return co_await activator->Activate(Context::Background(), s); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Host worker restart controller is required");
  EXPECT_EQ(state().Pending, s);

  // Rolling back without one: the store is rolled back first, then the same refusal.
  Error rolledBack = runOnLoop<Error>(
      [&]() -> asio::awaitable<Error> { co_return co_await activator->Rollback(Context::Background(), installed()); });
  EXPECT_EQ(rolledBack.Message(), "Host worker restart controller is required");
  EXPECT_EQ(state().Current, installed());
  EXPECT_TRUE(state().Pending.empty());
}

TEST_F(StagedActivatorTest, AFailedRestartJoinsItsRollback) {
  struct Case {
    std::string name;
    bool storeRollbackFails;
    bool previousRestartFails;
    std::size_t lines;
  };
  const Case cases[] = {
      {"only the candidate's restart fails", false, false, 1},
      {"the previous worker does not start either", false, true, 2},
      {"the store's rollback fails too", true, true, 3},
  };
  for (const auto& c : cases) {
    SetUp();
    const std::string staged = stagedFromDownload("0.17.0", kRelease);
    onRestart = [&](const std::string& executable) -> Error {
      if (executable == staged) {
        if (c.storeRollbackFails) store.Secure = [](const std::string&) { return Errorf("secure: access denied"); };
        return Errorf("start %s: failed", executable);
      }
      return c.previousRestartFails ? Errorf("start %s: failed", executable) : Error{};
    };
    Result<std::string> r = runOnLoop<Result<std::string>>([&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await activator->Activate(Context::Background(), staged);
    });
    ASSERT_FALSE(r.ok()) << c.name;
    const std::vector<std::string> lines = [&] {
      std::vector<std::string> out;
      std::stringstream ss(r.error().Message());
      for (std::string line; std::getline(ss, line);) out.push_back(line);
      return out;
    }();
    ASSERT_EQ(lines.size(), c.lines) << c.name << ": " << r.error().Message();
    EXPECT_EQ(lines.front(), "start " + staged + ": failed") << c.name;
    if (c.previousRestartFails) {
      EXPECT_EQ(lines.back(), "start " + installed() + ": failed") << c.name;
    }
    if (c.storeRollbackFails) {
      EXPECT_NE(lines[1].find("access denied"), std::string::npos) << c.name;
    }
    EXPECT_EQ(restarts, (std::vector<std::string>{staged, installed()})) << c.name;
    store.Secure = nullptr;
    if (!c.storeRollbackFails) {
      EXPECT_EQ(state().Current, installed()) << c.name;
    }
  }
}

TEST_F(StagedActivatorTest, WithoutAHealthTrackerNothingIsCommitted) {
  const std::string s = stagedFromDownload("0.17.0", kRelease);
  activator->Health.reset();
  Error waited = runOnLoop<Error>(
      [&]() -> asio::awaitable<Error> { co_return co_await activator->WaitHealthy(Context::Background(), "r-17", "0.17.0"); });
  EXPECT_EQ(waited.Message(), "Host health tracker is required");
  Error committed =
      runOnLoop<Error>([&]() -> asio::awaitable<Error> { co_return co_await activator->Commit(Context::Background(), s); });
  EXPECT_EQ(committed.Message(), "Host health tracker is required");
}

}  // namespace
}  // namespace vexil::hostupdate
