// The setup window's terminal front end, as a person at a terminal meets it: the window program
// (window_program.cpp: enrollmentui::Run around a stand-in operation) runs on a new
// pseudo-terminal; the test reads the progress lines on its standard error and the choice on
// the terminal, and types the keys.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/pty_process.hpp"

namespace vexil {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::PtyOptions;
using testing::PtyProcess;

constexpr std::string_view kPrompt = "Choice (Enter: Try again): ";
const std::vector<std::string> kSecrets = {"ABCD-EFGH-1234", "/var/lib/secret-dir", "connection reset"};
constexpr std::string_view kRegisterMessage =
    "Vexil needs attention\n"
    "Vexil could not register this device. Copy technical details and ask the installer issuer to check "
    "connectivity and enrollment validity.\n";
constexpr std::string_view kFirstLines =
    "Preparing secure access…\nVexil is checking the signed installer before making any changes.\n";
constexpr std::string_view kClosedResult = "result=Vexil enrollment failed at register (";

std::unique_ptr<PtyProcess> start(const std::string& mode, PtyOptions options = {}) {
  auto child = PtyProcess::Start(VEXIL_WINDOW_PROGRAM, {mode}, options);
  EXPECT_TRUE(child) << child.error().Message();
  return child ? std::move(*child) : nullptr;
}

void expectNoSecret(const PtyProcess& p) {
  for (const auto& s : kSecrets) {
    EXPECT_THAT(p.Err(), Not(HasSubstr(s)));
    EXPECT_THAT(p.TerminalText(), Not(HasSubstr(s)));
  }
}

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(TerminalWindowTest, TryAgainRunsTheOperationAgain) {
  for (std::string key : {"t", "T", "\r"}) {
    SCOPED_TRACE(::testing::PrintToString(key));
    auto p = start("fails-once");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForTerminal(kPrompt)) << p->TerminalText() << p->Err();
    // The failure is on standard error by the time the choice is asked.
    EXPECT_EQ(p->Err(), std::string(kFirstLines) +
                            "Verifying Vexil installer…\nChecking the signature.\n"
                            "Registering this device…\nVexil is contacting Bridge.\n" +
                            std::string(kRegisterMessage));
    ASSERT_FALSE(p->Type(key));
    EXPECT_EQ(p->Wait(), 0) << p->Err();
    EXPECT_EQ(p->Out(), "runs=2\nresult=ok\n");
    EXPECT_THAT(p->TerminalText(), HasSubstr(std::string(kPrompt) + "try again\n"));
    EXPECT_THAT(p->Err(), HasSubstr(std::string(kRegisterMessage) + std::string(kFirstLines) +
                                    "Installing Vexil Daemon…\nRun 2 repairs the installation.\n"
                                    "Vexil Daemon is ready\nFront Desk PC is securely enrolled and online.\n"));
    EXPECT_EQ(count(p->TerminalText(), kPrompt), 1u);
    expectNoSecret(*p);
  }
}

TEST(TerminalWindowTest, CopyTechnicalDetailsPrintsTheReportAndAsksAgain) {
  auto p = start("always-fails");
  ASSERT_TRUE(p);
  auto first = p->WaitForTerminal(kPrompt);
  ASSERT_TRUE(first) << p->TerminalText() << p->Err();
  ASSERT_FALSE(p->Type("c"));
  auto second = p->WaitForTerminal(kPrompt, *first);
  ASSERT_TRUE(second) << p->TerminalText();
  const std::string between = p->TerminalText().substr(*first, *second - *first);
  EXPECT_THAT(between, StartsWith("copy technical details\n\n{\n  \"schema_version\": 1,\n"));
  EXPECT_THAT(between, HasSubstr("\n  \"stage\": \"register\",\n"));
  EXPECT_THAT(between, HasSubstr("\"evidence_limits\": "));
  // Twice: the report each time.
  ASSERT_FALSE(p->Type("c"));
  auto third = p->WaitForTerminal(kPrompt, *second);
  ASSERT_TRUE(third) << p->TerminalText();
  EXPECT_THAT(p->TerminalText().substr(*second), HasSubstr("\"schema_version\": 1"));
  ASSERT_FALSE(p->Type("x"));
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_THAT(p->Out(), StartsWith(std::string("runs=1\n") + std::string(kClosedResult)));
  // The report went to the terminal only; standard error has the message.
  EXPECT_THAT(p->Err(), Not(HasSubstr("schema_version")));
  EXPECT_THAT(p->Err(), HasSubstr(std::string(kRegisterMessage)));
  expectNoSecret(*p);
}

TEST(TerminalWindowTest, CloseFailsRunWithTheOperationsError) {
  struct Case {
    std::string name;
    std::string keys;
    std::string echo;
  };
  const std::vector<Case> cases = {
      {"x", "x", "close\n"},
      {"Escape", "\x1b", "close\n"},
      {"end of input (Ctrl+D)", "\x04", "close\n"},
      {"keys that are no choice are ignored", "q7 X", "close\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start("always-fails");
    ASSERT_TRUE(p);
    auto at = p->WaitForTerminal(kPrompt);
    ASSERT_TRUE(at) << p->TerminalText() << p->Err();
    ASSERT_FALSE(p->Type(c.keys));
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_EQ(p->TerminalText().substr(*at), c.echo);
    // The operation's own error: the attempt's Failure, which names its stage.
    EXPECT_THAT(p->Out(), StartsWith(std::string("runs=1\n") + std::string(kClosedResult)));
    EXPECT_EQ(count(p->Out(), "\n"), 2u) << "Run's error is the operation's alone: " << p->Out();
    expectNoSecret(*p);
  }
}

TEST(TerminalWindowTest, WithoutATerminalTheMessageAndReportGoToStandardError) {
  PtyOptions options;
  options.terminal = false;
  auto p = start("always-fails", options);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_THAT(p->Out(), StartsWith(std::string("runs=1\n") + std::string(kClosedResult)));
  EXPECT_THAT(p->Err(), StartsWith(std::string(kFirstLines) + "Registering this device…\nRun 1 contacts Bridge.\n" +
                                   std::string(kRegisterMessage) + "{\n  \"schema_version\": 1,\n"));
  EXPECT_THAT(p->Err(), HasSubstr("\"stage\": \"register\""));
  EXPECT_TRUE(p->TerminalText().empty());
  expectNoSecret(*p);
}

TEST(TerminalWindowTest, EachUpdateOnceInOrderThenSuccess) {
  auto p = start("updates");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(), 0) << p->Err();
  EXPECT_EQ(p->Out(), "runs=1\nresult=ok\n");
  // The first update repeats the opening lines and the third the second: neither is shown
  // again; an update without a heading is not shown.
  EXPECT_EQ(p->Err(), std::string(kFirstLines) +
                          "Verifying Vexil installer…\nChecking the signature.\n"
                          "Checking this device…\nLooking for an existing enrollment.\n"
                          "Installing Vexil Daemon…\nInstalling the service.\n"
                          "Installing Vexil Daemon…\nStarting the service.\n"
                          "Connecting securely…\nWaiting for Vexil Daemon.\n"
                          "Vexil Daemon is ready\nThis device is securely enrolled and online.\n");
  EXPECT_TRUE(p->TerminalText().empty());
}

}  // namespace
}  // namespace vexil
