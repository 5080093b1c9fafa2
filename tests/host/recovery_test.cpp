// The recovery chooser: the rules around the prompter, the Windows dialog run through a stand-in
// PowerShell, and what a clean-up choice leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client_util.hpp"
#include "host/recovery.hpp"
#include "platform/protected_node.hpp"
#include "test_util.hpp"

namespace vexil::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ssh::testing::RunCo;
using ssh::testing::TempDir;

class FakePrompter final : public RecoveryPrompter {
 public:
  explicit FakePrompter(Result<RecoveryChoice> answer) : answer_(std::move(answer)) {}
  asio::awaitable<Result<RecoveryChoice>> Choose(Context, RecoveryDialog dialog) override {
    asked = dialog;
    co_return answer_;
  }
  std::optional<RecoveryDialog> asked;

 private:
  Result<RecoveryChoice> answer_;
};

Result<RecoveryChoice> choose(RecoveryPrompter* prompter, lifecycle::Decision decision) {
  Result<RecoveryChoice> out = Error::New("did not run");
  EXPECT_TRUE(RunCo([&]() -> asio::awaitable<void> { out = co_await ChooseRecovery(Context(), prompter, decision); }));
  return out;
}

TEST(ChooseRecoveryTest, TheDecisionSetsTheDialogAndLimitsTheAnswers) {
  using lifecycle::Decision;
  struct Case {
    Decision decision;
    std::string answer;
    bool allowResume;
    std::string want;  // the choice, or "error: <text>"
  };
  const Case cases[] = {
      {Decision::kResume, "resume", true, "resume"},
      {Decision::kResume, "cleanup", true, "cleanup"},
      {Decision::kResume, "cancel", true, "cancel"},
      {Decision::kCleanup, "resume", false, "error: expired or closing session cannot be resumed"},
      {Decision::kCleanup, "cleanup", false, "cleanup"},
      {Decision::kFresh, "cancel", false, "cancel"},
      {Decision::kFresh, "later", false, "error: recovery prompt returned an invalid choice"},
  };
  for (const auto& c : cases) {
    FakePrompter prompter{RecoveryChoice(c.answer)};
    auto got = choose(&prompter, c.decision);
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want) << c.answer;
    ASSERT_TRUE(prompter.asked.has_value());
    EXPECT_EQ(prompter.asked->AllowResume, c.allowResume);
    EXPECT_EQ(prompter.asked->Default, c.allowResume ? "resume" : "cleanup");
  }
  EXPECT_EQ(choose(nullptr, Decision::kResume).error().Message(), "recovery prompt is unavailable");
  FakePrompter failing{Error::New("no desktop")};
  EXPECT_EQ(choose(&failing, Decision::kResume).error().Message(), "no desktop");
}

TEST(ChooseRecoveryTest, EncodedScripts) {
  EXPECT_EQ(encodePowerShell("A"), "QQA=");
  const std::string with = WindowsRecoveryPrompter::Script(true);
  const std::string without = WindowsRecoveryPrompter::Script(false);
  EXPECT_NE(with.find("$allowResume = $true"), std::string::npos);
  EXPECT_NE(without.find("$allowResume = $false"), std::string::npos);
  for (const std::string& text : {std::string("'Vexil Rescue recovery'"), std::string("'Resume session'"),
                                  std::string("'Clean up and remove access'"), std::string("'Cancel'"),
                                  std::string("'Confirm Vexil Rescue cleanup'"),
                                  std::string("MessageBoxDefaultButton]::Button2")}) {
    EXPECT_NE(with.find(text), std::string::npos) << text;
  }
}

// A stand-in powershell.exe on PATH that checks its arguments and prints what the test says.
class WindowsPrompterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", (dir_.Path() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  void Fake(const std::string& body) {
    ssh::testing::WriteFile(dir_.File("powershell.exe"),
                            "#!/bin/sh\n"
                            "[ \"$1 $2 $3 $4 $5\" = \"-NoLogo -NoProfile -NonInteractive -STA -EncodedCommand\" ] || "
                            "{ echo \"bad arguments: $*\" >&2; exit 9; }\n" +
                                body,
                            0700);
  }
  Result<RecoveryChoice> Ask() {
    WindowsRecoveryPrompter prompter;
    Result<RecoveryChoice> out = Error::New("did not run");
    // (Named first: g++ 12 double-frees an aggregate temporary built inside co_await.)
    RecoveryDialog dialog{true, "resume"};
    EXPECT_TRUE(RunCo([&]() -> asio::awaitable<void> { out = co_await prompter.Choose(Context(), dialog); }));
    return out;
  }

  TempDir dir_;
  std::string savedPath_;
};

TEST_F(WindowsPrompterTest, AnswersAreReadFromStandardOutput) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"printf 'resume\\r\\n'\n", "resume"},
      {"echo cleanup\n", "cleanup"},
      {"true\n", "cancel"},  // the window closed without an answer
      {"echo warming up; echo resume\n", "error: recovery chooser returned an unknown result"},
      {"echo '  policy forbids it ' >&2; exit 1\n", "error: show recovery chooser: exit status 1: policy forbids it"},
  };
  for (const auto& c : cases) {
    Fake(c.body);
    auto got = Ask();
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want) << c.body;
  }
  fs::remove(dir_.File("powershell.exe"));
  ::setenv("PATH", dir_.Path().c_str(), 1);
  auto missing = Ask();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("show recovery chooser: start powershell.exe: ", 0), 0u)
      << missing.error().Message();
}

TEST(RecoveryCleanupTest, PersistedChoiceAndCleanExisting) {
  TempDir dir;
  const std::string sessionDir = dir.File("abc234");
  auto store = lifecycle::NewStoreWithGuards(sessionDir, platform::SecureNode, platform::VerifyNode);
  ASSERT_TRUE(store.ok());
  lifecycle::State stored;
  stored.SessionCode = "ABC234";
  stored.CloseStage = "active";
  stored.Generation = 1;
  ASSERT_FALSE((*store)->Save(stored));

  ASSERT_FALSE(persistRecoveryChoice("cancel", sessionDir, stored));
  EXPECT_EQ(lifecycle::ReadState(sessionDir)->CloseStage, "active");
  ASSERT_FALSE(persistRecoveryChoice("cleanup", sessionDir, stored));
  EXPECT_EQ(lifecycle::ReadState(sessionDir)->CloseStage, "cleanup_requested");

  std::vector<std::string> lines;
  progress::Reporter reporter([&](std::string_view line) { lines.emplace_back(line); });
  bootstrap::Config config;  // no self-delete
  auto result = cleanExisting(reporter, sessionDir, "customer confirmed recovery cleanup", config);
  EXPECT_EQ(result.code, 0);
  EXPECT_FALSE(fs::exists(sessionDir));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cleanup  customer confirmed recovery cleanup"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vexil::host
