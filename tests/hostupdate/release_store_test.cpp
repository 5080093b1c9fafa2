// The release store: active.json's transitions, staging, the containment checks and what a
// writer killed at each durable step leaves behind.
#include "hostupdate/release_store.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"
#include "platform/temp_dir.hpp"
#include "support/crash_points.hpp"

namespace vexil::hostupdate {
namespace {

using platform::testing::TempDir;
using vexil::testing::FilesIn;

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

std::string encoded(const ActivationState& state) {
  auto text = json::Encode(state);
  return text ? *text : text.error().Message();
}

// One Host root with its store; paths below it.
struct Host {
  explicit Host(std::string dir) : root(std::move(dir)) {}

  std::string root;
  ReleaseStore store{.Root = root, .BinaryRoot = root};

  std::string installed() const { return root + "/bin/" + executableName(); }
  std::string staged(const std::string& version) const { return root + "/versions/" + version + "/" + executableName(); }
  std::string active() const { return root + "/active.json"; }
  std::string versions() const { return root + "/versions"; }

  void put(const ActivationState& state) const {
    auto text = json::EncodeIndent(state, "", "  ");
    ASSERT_TRUE(text.ok());
    writeText(active(), *text);
  }
  ActivationState load() const {
    auto state = ReadActivationState(root);
    EXPECT_TRUE(state.ok()) << state.error().Message();
    return state ? *state : ActivationState{};
  }
};

class ReleaseStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  // A fresh Host root for each case.
  std::string nextRoot() { return tmp_.Join("host-" + std::to_string(++roots_)); }
  std::string source(const std::string& name, const std::string& bytes) {
    const std::string path = tmp_.Join("downloads/" + name);
    writeText(path, bytes);
    return path;
  }

  TempDir tmp_;
  int roots_ = 0;
};

TEST_F(ReleaseStoreTest, InitializeCurrentWritesVersionAndCurrentOnly) {
  Host h(nextRoot());
  ASSERT_FALSE(h.store.InitializeCurrent(h.installed()));
  EXPECT_EQ(readText(h.active()), "{\n  \"version\": 1,\n  \"current\": \"" + h.installed() + "\"\n}");
  EXPECT_EQ(FilesIn(h.root), std::vector<std::string>{"active.json"});
  struct stat st {};
  ASSERT_EQ(::stat(h.active().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A state that names a current executable is kept, whatever the path.
  const std::string before = readText(h.active());
  ASSERT_FALSE(h.store.InitializeCurrent(h.root + "/bin/other"));
  EXPECT_EQ(readText(h.active()), before);

  // So is a trial without a current executable.
  Host t(nextRoot());
  t.put({.Pending = t.staged("0.17.0")});
  ASSERT_FALSE(t.store.InitializeCurrent(t.installed()));
  EXPECT_EQ(t.load().Current, "");
}

TEST_F(ReleaseStoreTest, InitializeCurrentOutsideTheRootWritesNothing) {
  Host h(nextRoot());
  for (const std::string& outside : {h.root, h.root + "/..", tmp_.Join("elsewhere/vexil-host"), h.root + "2/bin/x"}) {
    Error err = h.store.InitializeCurrent(outside);
    EXPECT_EQ(err.Message(), "initial Host executable is outside the Host root") << outside;
  }
  EXPECT_FALSE(std::filesystem::exists(h.root));
}

TEST_F(ReleaseStoreTest, Transitions) {
  const auto identity = [](std::string version, std::string id = "rel-1") {
    return ReleaseIdentity{id, version, "linux-x64", std::string(64, 'a')};
  };
  struct Case {
    std::string name;
    std::function<ActivationState(const Host&)> before;  // nullptr: no file
    std::function<Result<std::string>(Host&)> op;       // the returned path, or "" for none
    std::string wantError;
    std::string wantReturn;  // "A", "S", "" (paths of the case's Host)
    std::function<ActivationState(const Host&)> after;  // nullptr: unchanged
  };
  const auto A = [](const Host& h) { return h.installed(); };
  const auto S = [](const Host& h) { return h.staged("0.17.0"); };
  const auto committed = [&](const Host& h) { return ActivationState{.Current = A(h)}; };
  const auto trial = [&](const Host& h) {
    return ActivationState{.Current = A(h), .Previous = A(h), .Pending = S(h), .PendingRelease = identity("0.17.0")};
  };
  const auto none = [](Error err) -> Result<std::string> {
    if (err) return err;
    return std::string();
  };
  const Case cases[] = {
      {"begin from committed", committed,
       [&](Host& h) { return h.store.BeginRelease(S(h), "rel-1", "0.17.0", "linux-x64", std::string(64, 'a')); }, "",
       "A", trial},
      {"begin replaces a pending trial without rejecting it", trial,
       [&](Host& h) { return h.store.BeginRelease(h.staged("0.18.0"), "rel-2", "0.18.0", "linux-x64", ""); }, "", "A",
       [&](const Host& h) {
         return ActivationState{.Current = A(h), .Previous = A(h), .Pending = h.staged("0.18.0"),
                                .PendingRelease = ReleaseIdentity{"rel-2", "0.18.0", "linux-x64", ""}};
       }},
      {"begin outside versions", committed,
       [&](Host& h) { return h.store.BeginRelease(h.root + "/bin/vexil-host", "", "0.17.0", "linux-x64", ""); },
       "staged executable is outside Host versions", "", nullptr},
      {"begin with the versions directory itself", committed,
       [&](Host& h) { return h.store.BeginRelease(h.versions(), "", "0.17.0", "linux-x64", ""); },
       "staged executable is outside Host versions", "", nullptr},
      {"commit the trial", trial, [&](Host& h) { return none(h.store.Commit(S(h))); }, "", "",
       [&](const Host& h) { return ActivationState{.Current = S(h)}; }},
      {"commit in another letter case", trial,
       [&](Host& h) { return none(h.store.Commit(h.root + "/VERSIONS/0.17.0/" + executableName())); },
       "staged executable is not the pending release", "", nullptr},
      {"commit without a trial", committed, [&](Host& h) { return none(h.store.Commit(S(h))); },
       "staged executable is not the pending release", "", nullptr},
      {"roll back the trial", trial, [&](Host& h) { return none(h.store.Rollback(A(h))); }, "", "",
       [&](const Host& h) { return ActivationState{.Current = A(h), .RejectedReleases = {identity("0.17.0")}}; }},
      {"roll back without a trial rejects nothing", committed,
       [&](Host& h) { return none(h.store.Rollback(h.staged("0.15.0"))); }, "", "",
       [&](const Host& h) { return ActivationState{.Current = h.staged("0.15.0")}; }},
      {"roll back to nothing clears current", trial, [&](Host& h) { return none(h.store.Rollback("")); }, "", "",
       [&](const Host&) { return ActivationState{.RejectedReleases = {identity("0.17.0")}}; }},
      {"roll back outside the root", trial, [&](Host& h) { return none(h.store.Rollback(h.root + "/../x")); },
       "rollback executable is outside Host versions", "", nullptr},
      {"recover an interrupted trial", trial, [&](Host& h) { return h.store.RecoverCurrent(); }, "", "A",
       [&](const Host& h) { return ActivationState{.Current = A(h), .RejectedReleases = {identity("0.17.0")}}; }},
      {"recover a trial without pending_release", [&](const Host& h) {
         return ActivationState{.Current = A(h), .Previous = A(h), .Pending = S(h)};
       },
       [&](Host& h) { return h.store.RecoverCurrent(); }, "", "A",
       [&](const Host& h) {
         return ActivationState{.Current = A(h),
                                .RejectedReleases = {ReleaseIdentity{"", "0.17.0", std::string(build::kPlatform), ""}}};
       }},
      {"recover a release rejected before adds nothing", [&](const Host& h) {
         ActivationState s = trial(h);
         s.RejectedReleases = {identity("0.17.0", "rel-0")};
         return s;
       },
       [&](Host& h) { return h.store.RecoverCurrent(); }, "", "A",
       [&](const Host& h) {
         return ActivationState{.Current = A(h), .RejectedReleases = {identity("0.17.0", "rel-0")}};
       }},
      {"recover when committed", committed, [&](Host& h) { return h.store.RecoverCurrent(); }, "", "A", nullptr},
      {"recover with no file", nullptr, [&](Host& h) { return h.store.RecoverCurrent(); }, "", "", nullptr},
  };
  for (const Case& c : cases) {
    Host h(nextRoot());
    if (c.before) h.put(c.before(h));
    const std::string before = readText(h.active());
    Result<std::string> got = c.op(h);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.wantError) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.wantReturn == "A" ? A(h) : c.wantReturn == "S" ? S(h) : "") << c.name;
    }
    if (c.after) {
      EXPECT_EQ(encoded(h.load()), encoded(c.after(h))) << c.name;
    } else {
      EXPECT_EQ(readText(h.active()), before) << c.name << ": the file was rewritten";
    }
    EXPECT_EQ(std::filesystem::exists(h.active() + ".new"), false) << c.name;
  }
}

TEST_F(ReleaseStoreTest, RollbackTwiceRejectsOnce) {
  Host h(nextRoot());
  ASSERT_FALSE(h.store.InitializeCurrent(h.installed()));
  ASSERT_TRUE(h.store.BeginRelease(h.staged("0.17.0"), "rel-1", "0.17.0", "linux-x64", "").ok());
  ASSERT_FALSE(h.store.Rollback(h.installed()));
  ASSERT_FALSE(h.store.Rollback(h.installed()));
  // The same release offered again with a new id is a new trial; its failure adds nothing new.
  ASSERT_TRUE(h.store.BeginRelease(h.staged("0.17.0"), "rel-2", "0.17.0", "linux-x64", "").ok());
  ASSERT_FALSE(h.store.Rollback(h.installed()));
  const ActivationState state = h.load();
  ASSERT_EQ(state.RejectedReleases.size(), 1u);
  EXPECT_EQ(state.RejectedReleases[0].ReleaseID, "rel-1");
}

TEST_F(ReleaseStoreTest, CheckReleaseRefusesByPlatformAndVersionOnly) {
  Host h(nextRoot());
  ASSERT_FALSE(h.store.InitializeCurrent(h.installed()));
  ASSERT_TRUE(h.store.BeginRelease(h.staged("0.17.0"), "rel-1", "0.17.0", "linux-x64", std::string(64, 'a')).ok());
  Host restarted(h.root);  // the service restarts in the middle of the trial
  auto current = restarted.store.RecoverCurrent();
  ASSERT_TRUE(current.ok()) << current.error().Message();
  EXPECT_EQ(*current, h.installed());

  struct Case {
    ReleaseIdentity release;
    bool refused;
  };
  const Case cases[] = {
      {{"rel-1", "0.17.0", "linux-x64", std::string(64, 'a')}, true},
      {{"rel-9", "0.17.0", "linux-x64", std::string(64, 'b')}, true},  // new id and digest, same release
      {{"rel-1", "0.17.1", "linux-x64", ""}, false},
      {{"rel-1", "0.17.0", "win-x64", ""}, false},
      {{"rel-1", "0.17.0", "", ""}, false},     // an empty platform is "win-x64"
      {{"rel-1", "v0.17.0", "linux-x64", ""}, false},  // exact text comparison
  };
  for (const Case& c : cases) {
    Error err = restarted.store.CheckRelease(c.release);
    EXPECT_EQ(Is(err, ErrReleasePreviouslyFailed), c.refused) << c.release.Version << " " << c.release.Platform;
    if (c.refused) {
      EXPECT_EQ(err.Message(), "Host release previously failed activation; publish a newer version");
    }
  }

  Host windows(nextRoot());
  windows.put({.RejectedReleases = {{"", "0.17.0", "win-x64", ""}}});
  EXPECT_TRUE(Is(windows.store.CheckRelease({"rel-1", "0.17.0", "", ""}), ErrReleasePreviouslyFailed));
}

TEST_F(ReleaseStoreTest, ReadingKeepsUnknownKeysOutAndRefusesBrokenFiles) {
  Host h(nextRoot());
  writeText(h.active(), R"({"version":7,"current":"/x","future":{"a":1},"rejected_releases":[{"version":"1.0.0","platform":"win-x64","note":1}]})");
  ActivationState state = h.load();
  EXPECT_EQ(state.Version, 7);  // not checked on read
  EXPECT_EQ(state.Current, "/x");
  ASSERT_EQ(state.RejectedReleases.size(), 1u);

  // A rewrite drops the unknown keys, writes version 1 and keeps the rejected list.
  ASSERT_FALSE(h.store.Rollback(h.installed()));
  EXPECT_EQ(readText(h.active()), "{\n  \"version\": 1,\n  \"current\": \"" + h.installed() +
                                      "\",\n  \"rejected_releases\": [\n    {\n      \"version\": \"1.0.0\",\n"
                                      "      \"platform\": \"win-x64\"\n    }\n  ]\n}");

  for (const std::string broken : {"{", "[]", R"({"version":"1"})", ""}) {
    Host b(nextRoot());
    writeText(b.active(), broken);
    EXPECT_FALSE(ReadActivationState(b.root).ok()) << broken;
    EXPECT_TRUE(b.store.InitializeCurrent(b.installed())) << broken;
    EXPECT_FALSE(b.store.RecoverCurrent().ok()) << broken;
    EXPECT_EQ(readText(b.active()), broken) << "a broken file is left for inspection";
  }
}

TEST_F(ReleaseStoreTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  Host h(nextRoot());
  ASSERT_FALSE(h.store.InitializeCurrent(h.installed()));
  const std::string before = readText(h.active());
  const Error refused = Error::New("secure refused");
  h.store.Secure = [&](const std::string& path) -> Error {
    if (path.ends_with(".new")) return refused;
    return platform::SecureNode(path);
  };
  Error err = h.store.Rollback(h.staged("0.1.0"));
  EXPECT_TRUE(SameError(err, refused)) << err.Message();  // returned unchanged
  EXPECT_EQ(readText(h.active()), before);
  EXPECT_EQ(FilesIn(h.root), std::vector<std::string>{"active.json"});
}

TEST_F(ReleaseStoreTest, WithinChecksAreLexicalAndStrict) {
  Host h(nextRoot());
  const std::string& r = h.root;
  struct Case {
    std::string path;
    bool inRoot, inVersions;
  };
  const Case cases[] = {
      {r, false, false},
      {r + "/", false, false},
      {r + "/bin/..", false, false},
      {r + "/versions", true, false},
      {r + "/versions/", true, false},
      {r + "/versions/0.17.0/" + executableName(), true, true},
      {r + "/versions/.stage-1", true, true},
      {r + "/bin/" + executableName(), true, false},
      {r + "/../" + platform::BaseName(r) + "/bin/x", true, false},  // cleaned first
      {r + "/versions/../bin/x", true, false},
      {r + "/..", false, false},
      {r + "2/versions/x", false, false},  // a longer name is another directory
      {r + "/VERSIONS/x", true, false},    // this file system tells letter case apart
      {"/", false, false},
      {"relative/versions/x", false, false},  // made absolute from the working directory
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.store.withinRoot(c.path), c.inRoot) << c.path;
    EXPECT_EQ(h.store.withinVersions(c.path), c.inVersions) << c.path;
  }

  // An empty binary root means the root.
  ReleaseStore rootOnly{.Root = r};
  EXPECT_TRUE(rootOnly.withinVersions(r + "/versions/1.0.0/x"));
  ReleaseStore split{.Root = r, .BinaryRoot = tmp_.Join("bin-root")};
  EXPECT_FALSE(split.withinRoot(r + "/versions/1.0.0/x"));
  EXPECT_TRUE(split.withinVersions(tmp_.Join("bin-root/versions/1.0.0/x")));
}

TEST_F(ReleaseStoreTest, StageTwiceWithTheSameBytesReturnsTheSamePath) {
  Host h(nextRoot());
  const std::string src = source("a", "program A bytes");
  std::vector<std::pair<std::string, std::string>> copied;
  h.store.CopySignatures = [&](const std::string& from, const std::string& to) -> Error {
    copied.emplace_back(from, to);
    return {};
  };
  auto first = h.store.Stage(Context::Background(), "0.17.0", src);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, h.staged("0.17.0"));
  EXPECT_EQ(readText(*first), "program A bytes");
  auto second = h.store.Stage(Context::Background(), "0.17.0", source("a-again", "program A bytes"));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(FilesIn(h.versions()), std::vector<std::string>{"0.17.0"});
  EXPECT_EQ(FilesIn(h.root + "/versions/0.17.0"), std::vector<std::string>{executableName()});
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[0].first, src);
  EXPECT_TRUE(copied[0].second.find("/versions/.stage-") != std::string::npos) << copied[0].second;

  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // protected, and its owner may run it
  ASSERT_EQ(::stat(h.versions().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ReleaseStoreTest, StageFailuresLeaveNoStagingDirectory) {
  Host h(nextRoot());
  ASSERT_TRUE(h.store.Stage(Context::Background(), "0.17.0", source("a", "program A")).ok());

  // Different bytes under a staged version: refused, the staged copy untouched.
  auto differs = h.store.Stage(Context::Background(), "0.17.0", source("b", "program B"));
  ASSERT_FALSE(differs.ok());
  EXPECT_EQ(differs.error().Message(), "existing staged version differs; refusing to overwrite it");
  EXPECT_EQ(readText(h.staged("0.17.0")), "program A");
  EXPECT_EQ(FilesIn(h.versions()), std::vector<std::string>{"0.17.0"});

  // A missing source, a failing signature copy.
  EXPECT_FALSE(h.store.Stage(Context::Background(), "0.18.0", tmp_.Join("downloads/missing")).ok());
  const Error refused = Error::New("no signatures");
  h.store.CopySignatures = [&](const std::string&, const std::string&) { return refused; };
  auto unsigned_ = h.store.Stage(Context::Background(), "0.18.0", source("c", "program C"));
  ASSERT_FALSE(unsigned_.ok());
  EXPECT_TRUE(SameError(unsigned_.error(), refused));
  EXPECT_EQ(FilesIn(h.versions()), std::vector<std::string>{"0.17.0"});

  // A version directory without its executable cannot be hashed: it differs.
  Host lax(nextRoot());
  lax.store.Verify = [](const std::string&) { return Error{}; };
  std::filesystem::create_directories(lax.root + "/versions/0.2.0");
  auto empty = lax.store.Stage(Context::Background(), "0.2.0", source("d", "program D"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "existing staged version differs; refusing to overwrite it");
  EXPECT_EQ(FilesIn(lax.versions()), std::vector<std::string>{"0.2.0"});
}

TEST_F(ReleaseStoreTest, StageNeedsAReleaseVersion) {
  for (const std::string version : {"1.2", "1.2.3-rc1", "../1.2.3", "1.2.x", ""}) {
    Host h(nextRoot());
    auto staged = h.store.Stage(Context::Background(), version, source("a", "program A"));
    ASSERT_FALSE(staged.ok()) << version;
    EXPECT_TRUE(staged.error().Message().starts_with("Host version ")) << staged.error().Message();
    EXPECT_TRUE(FilesIn(h.versions()).empty()) << version;
  }
}

// ---- A writer killed at each durable step.

TEST_F(ReleaseStoreTest, AWriterKilledAtEachStepLeavesAFileThatLoads) {
  for (const vexil::testing::CrashPoint& at : vexil::testing::EveryStepOf("active.json")) {
    Host h(nextRoot());
    ASSERT_FALSE(h.store.InitializeCurrent(h.installed()));
    const ActivationState before = h.load();
    ASSERT_TRUE(vexil::testing::CrashWriteAt(at, [&](const platform::WriteStepHook& hook) -> Error {
      Host child(h.root);
      child.store.OnWriteStep = hook;
      return child.store.BeginRelease(child.staged("0.17.0"), "rel-1", "0.17.0", "linux-x64", "").error();
    })) << at.Name();

    auto read = ReadActivationState(h.root);
    ASSERT_TRUE(read.ok()) << at.Name() << ": " << read.error().Message();
    const bool replaced = at.step >= platform::WriteStep::kRenamed;
    EXPECT_EQ(read->Pending, replaced ? h.staged("0.17.0") : "") << at.Name();
    EXPECT_EQ(read->Current, before.Current) << at.Name();

    // The restarted service recovers, whatever the temporary file holds.
    Host next(h.root);
    auto current = next.store.RecoverCurrent();
    ASSERT_TRUE(current.ok()) << at.Name() << ": " << current.error().Message();
    EXPECT_EQ(*current, h.installed());
    ASSERT_FALSE(next.store.Rollback(h.installed())) << at.Name();
    EXPECT_EQ(FilesIn(h.root), std::vector<std::string>{"active.json"}) << at.Name();
    EXPECT_EQ(next.load().RejectedReleases.size(), replaced ? 1u : 0u) << at.Name();
  }
}

TEST_F(ReleaseStoreTest, AStagerKilledAtEachStepLeavesWholeVersionsOnly) {
  const std::string src = source("a", std::string(300000, 'x') + "end");
  for (const vexil::testing::CrashPoint& at : vexil::testing::EveryStepOf(executableName())) {
    Host h(nextRoot());
    ASSERT_TRUE(vexil::testing::CrashWriteAt(at, [&](const platform::WriteStepHook& hook) -> Error {
      Host child(h.root);
      child.store.OnWriteStep = hook;
      return child.store.Stage(Context::Background(), "0.17.0", src).error();
    })) << at.Name();

    const bool moved = at.step >= platform::WriteStep::kRenamed;
    EXPECT_EQ(std::filesystem::exists(h.staged("0.17.0")), moved) << at.Name();
    if (moved) {
      EXPECT_EQ(readText(h.staged("0.17.0")), readText(src)) << at.Name();
    }

    // Staging again completes (a staging directory of the killed writer may remain beside it).
    Host next(h.root);
    auto staged = next.store.Stage(Context::Background(), "0.17.0", src);
    ASSERT_TRUE(staged.ok()) << at.Name() << ": " << staged.error().Message();
    EXPECT_EQ(readText(*staged), readText(src)) << at.Name();
  }
}

}  // namespace
}  // namespace vexil::hostupdate
