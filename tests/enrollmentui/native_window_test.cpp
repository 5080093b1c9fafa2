// The task-dialog sequence of the setup window, driven by a scripted stand-in for the dialog:
// each dialog's configuration, what its callback does on creation, ticks and clicks, the
// registry that ties a callback to its dialog's data, and the errors of a dialog that cannot be
// shown. The stand-in calls the callbacks as TaskDialogIndirect does, on the dialog's thread,
// while the operation runs on its own.
#include "enrollmentui/native_window.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enrollmentui/texts.hpp"

namespace vexil::enrollmentui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::TaskDialogNotification;

constexpr std::string_view kSecret = "code ABCD-EFGH-1234";

// The open dialog as the callbacks see it: every change is recorded in order.
class FakeWindow final : public platform::TaskDialogWindow {
 public:
  void StartMarquee(std::uint32_t intervalMs) override { events.push_back("marquee " + std::to_string(intervalMs)); }
  void SetMainInstruction(std::string_view text) override { events.push_back("instruction " + std::string(text)); }
  void SetContent(std::string_view text) override { events.push_back("content " + std::string(text)); }
  void ClickButton(int id) override { events.push_back("click " + std::to_string(id)); }
  Error CopyToClipboard(std::string_view text) override {
    events.push_back("copy " + std::string(text));
    return copyError;
  }
  bool Clicked(int id) const {
    for (const auto& e : events)
      if (e == "click " + std::to_string(id)) return true;
    return false;
  }

  std::vector<std::string> events;
  Error copyError;
};

std::int32_t notify(const platform::TaskDialogConfig& c, FakeWindow& w, TaskDialogNotification n, std::uint64_t wParam = 0) {
  return c.callback(w, n, wParam, 0, c.callbackData);
}

// Ticks (as the dialog's timer does) until the callback clicks `id`; the click then reaches the
// callback, which must let it close the dialog. False if that never happens.
bool tickUntilClicked(const platform::TaskDialogConfig& c, FakeWindow& w, int id) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint64_t elapsed = 0;
  while (!w.Clicked(id)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    notify(c, w, TaskDialogNotification::kTimer, elapsed += 200);
  }
  return notify(c, w, TaskDialogNotification::kButtonClicked, static_cast<std::uint64_t>(id)) ==
         platform::kTaskDialogContinue;
}

// One scripted dialog: gets the configuration and its window, answers as ShowTaskDialog would.
using Script = std::function<Result<platform::TaskDialogOutcome>(const platform::TaskDialogConfig&, FakeWindow&)>;

struct Dialogs {
  std::deque<Script> scripts;
  std::vector<platform::TaskDialogConfig> shown;
  std::vector<FakeWindow> windows;

  ShowDialog Show() {
    return [this](const platform::TaskDialogConfig& c) -> Result<platform::TaskDialogOutcome> {
      shown.push_back(c);
      windows.emplace_back();
      if (scripts.empty()) return Error::New("no script for this dialog");
      Script script = std::move(scripts.front());
      scripts.pop_front();
      // The registry holds the dialog's data while it is open.
      EXPECT_TRUE(c.callbackData == 0 || lookupDialog(c.callbackData).has_value());
      return script(c, windows.back());
    };
  }
};

// A progress dialog that opens, waits for the operation and closes as the user would not.
Script progressRunsToTheEnd() {
  return [](const platform::TaskDialogConfig& c, FakeWindow& w) -> Result<platform::TaskDialogOutcome> {
    notify(c, w, TaskDialogNotification::kCreated);
    EXPECT_TRUE(tickUntilClicked(c, w, platform::kIdOk));
    return platform::TaskDialogOutcome{0, platform::kIdOk};
  };
}

Script press(int button) {
  return [button](const platform::TaskDialogConfig& c, FakeWindow& w) -> Result<platform::TaskDialogOutcome> {
    EXPECT_EQ(notify(c, w, TaskDialogNotification::kButtonClicked, static_cast<std::uint64_t>(button)),
              platform::kTaskDialogContinue);
    return platform::TaskDialogOutcome{0, button};
  };
}

TEST(NativeWindowTest, ProgressRefusesClicksUntilDoneShowsTheNewestUpdateThenSuccessClosesItself) {
  std::promise<void> reported, release;
  std::shared_future<void> released = release.get_future().share();
  int runs = 0;
  Operation op = [&](Reporter& r) -> Result<std::string> {
    ++runs;
    r.Report({"verify", "Verifying Vexil installer…", "first"});
    r.Report({"inspect", "Checking this device…", "second"});
    r.Report({"register", "Registering this device…", "third"});
    reported.set_value();
    released.wait();
    return std::string("Front Desk PC");
  };

  Dialogs d;
  d.scripts.push_back([&](const platform::TaskDialogConfig& c, FakeWindow& w) -> Result<platform::TaskDialogOutcome> {
    EXPECT_EQ(notify(c, w, TaskDialogNotification::kCreated), platform::kTaskDialogContinue);
    EXPECT_THAT(w.events, ElementsAre("marquee 35"));
    reported.get_future().wait();
    // Enter or OK while the operation runs: refused, and nothing is clicked on the user's behalf.
    EXPECT_EQ(notify(c, w, TaskDialogNotification::kButtonClicked, platform::kIdOk), platform::kTaskDialogRefuse);
    EXPECT_EQ(notify(c, w, TaskDialogNotification::kTimer, 200), platform::kTaskDialogContinue);
    // Three updates between two ticks: only the last is shown.
    EXPECT_THAT(w.events, ElementsAre("marquee 35", "instruction Registering this device…", "content third"));
    EXPECT_EQ(notify(c, w, TaskDialogNotification::kButtonClicked, platform::kIdOk), platform::kTaskDialogRefuse);
    release.set_value();
    EXPECT_TRUE(tickUntilClicked(c, w, platform::kIdOk));
    return platform::TaskDialogOutcome{0, platform::kIdOk};
  });
  d.scripts.push_back([&](const platform::TaskDialogConfig& c, FakeWindow& w) -> Result<platform::TaskDialogOutcome> {
    notify(c, w, TaskDialogNotification::kCreated);
    notify(c, w, TaskDialogNotification::kTimer, 200);
    notify(c, w, TaskDialogNotification::kTimer, 9999);
    EXPECT_FALSE(w.Clicked(platform::kIdClose)) << "closed before ten seconds";
    notify(c, w, TaskDialogNotification::kTimer, 10000);
    EXPECT_THAT(w.events, ElementsAre("click 8"));
    return platform::TaskDialogOutcome{0, platform::kIdClose};
  });

  EXPECT_FALSE(runNativeWindow(op, d.Show()));
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(d.shown.size(), 2u);

  const platform::TaskDialogConfig& progress = d.shown[0];
  EXPECT_EQ(progress.title, "Vexil Setup");
  EXPECT_EQ(progress.mainInstruction, "Preparing secure access…");
  EXPECT_EQ(progress.content, "Vexil is checking the signed installer before making any changes.");
  EXPECT_EQ(progress.commonButtons, platform::kCommonButtonOk);
  EXPECT_TRUE(progress.buttons.empty());
  EXPECT_TRUE(progress.marqueeProgressBar);
  EXPECT_TRUE(progress.callbackTimer);
  EXPECT_FALSE(progress.commandLinks);
  EXPECT_EQ(progress.width, 300u);
  EXPECT_EQ(progress.callback, &progressCallback);

  const platform::TaskDialogConfig& success = d.shown[1];
  EXPECT_EQ(success.title, "Vexil Setup");
  EXPECT_EQ(success.mainInstruction, "Vexil Daemon is ready");
  EXPECT_EQ(success.content, "Front Desk PC is securely enrolled and online. This window will close automatically.");
  EXPECT_EQ(success.commonButtons, platform::kCommonButtonClose);
  EXPECT_TRUE(success.callbackTimer);
  EXPECT_FALSE(success.marqueeProgressBar);
  EXPECT_EQ(success.width, 300u);
  EXPECT_EQ(success.callback, &successCallback);

  // The progress dialog's registry entry went when the dialog returned.
  EXPECT_NE(progress.callbackData, 0);
  EXPECT_FALSE(lookupDialog(progress.callbackData).has_value());
}

TEST(NativeWindowTest, SuccessWithoutANameSaysThisDevice) {
  EXPECT_EQ(successDialogConfig("").content,
            "This device is securely enrolled and online. This window will close automatically.");
}

TEST(NativeWindowTest, FailureCopiesTwiceStaysOpenTriesAgainThenCloses) {
  int runs = 0;
  const Error opErr = Errorf("dial bridge: connect: connection refused (%s)", kSecret);
  Operation op = [&](Reporter&) -> Result<std::string> {
    ++runs;
    return opErr;
  };

  Dialogs d;
  d.scripts.push_back(progressRunsToTheEnd());
  d.scripts.push_back([&](const platform::TaskDialogConfig& c, FakeWindow& w) -> Result<platform::TaskDialogOutcome> {
    notify(c, w, TaskDialogNotification::kCreated);
    EXPECT_EQ(notify(c, w, TaskDialogNotification::kButtonClicked, 1002), platform::kTaskDialogRefuse);
    EXPECT_EQ(notify(c, w, TaskDialogNotification::kButtonClicked, 1002), platform::kTaskDialogRefuse);
    w.copyError = Error::New("access denied");
    EXPECT_EQ(notify(c, w, TaskDialogNotification::kButtonClicked, 1002), platform::kTaskDialogRefuse);
    const std::string details = "copy " + std::string(kDetailsUnclassified);
    EXPECT_THAT(w.events, ElementsAre(details, "content " + std::string(kDetailsCopied), details,
                                      "content " + std::string(kDetailsCopied), details,
                                      "content " + std::string(kClipboardBusy)));
    EXPECT_EQ(notify(c, w, TaskDialogNotification::kButtonClicked, 1001), platform::kTaskDialogContinue);
    return platform::TaskDialogOutcome{0, 1001};
  });
  d.scripts.push_back(progressRunsToTheEnd());
  d.scripts.push_back(press(1003));

  Error err = runNativeWindow(op, d.Show());
  EXPECT_TRUE(SameError(err, opErr)) << err.Message();
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(d.shown.size(), 4u);

  const platform::TaskDialogConfig& failure = d.shown[1];
  EXPECT_EQ(failure.title, "Vexil Setup");
  EXPECT_EQ(failure.mainInstruction, "Vexil needs attention");
  EXPECT_EQ(failure.content, "Vexil could not reach Bridge. Check the internet connection and try again.");
  EXPECT_EQ(failure.commonButtons, 0u);
  ASSERT_EQ(failure.buttons.size(), 3u);
  EXPECT_EQ(failure.buttons[0].id, 1001);
  EXPECT_EQ(failure.buttons[0].text, "Try again\nRepair the existing installation and check Bridge again.");
  EXPECT_EQ(failure.buttons[1].id, 1002);
  EXPECT_EQ(failure.buttons[1].text,
            "Copy technical details\nCopy the redacted attempt, health and startup report for your technician.");
  EXPECT_EQ(failure.buttons[2].id, 1003);
  EXPECT_EQ(failure.buttons[2].text, "Close\nKeep this installer so it can be tried again later.");
  EXPECT_EQ(failure.defaultButton, 1001);
  EXPECT_TRUE(failure.commandLinks);
  EXPECT_FALSE(failure.marqueeProgressBar);
  EXPECT_FALSE(failure.callbackTimer);
  EXPECT_EQ(failure.width, 320u);
  EXPECT_EQ(failure.callback, &failureCallback);
  EXPECT_FALSE(lookupDialog(failure.callbackData).has_value());

  // Nothing the dialogs showed or copied holds the error's own text.
  for (const auto& c : d.shown) EXPECT_THAT(c.content, Not(HasSubstr(kSecret)));
  for (const auto& w : d.windows)
    for (const auto& e : w.events) EXPECT_THAT(e, Not(HasSubstr(kSecret)));
}

TEST(NativeWindowTest, OtherButtonsOrAClosedFailureDialogClose) {
  for (int button : {1003, platform::kIdClose, 2 /* IDCANCEL */}) {
    SCOPED_TRACE(button);
    int runs = 0;
    Operation op = [&](Reporter&) -> Result<std::string> {
      ++runs;
      return Error::New("x");
    };
    Dialogs d;
    d.scripts.push_back(progressRunsToTheEnd());
    d.scripts.push_back([button](const platform::TaskDialogConfig&, FakeWindow&) -> Result<platform::TaskDialogOutcome> {
      return platform::TaskDialogOutcome{0, button};
    });
    EXPECT_EQ(runNativeWindow(op, d.Show()).Message(), "x");
    EXPECT_EQ(runs, 1);
  }
}

TEST(NativeWindowTest, DialogsThatCannotBeShown) {
  struct Case {
    std::string name;
    std::vector<Script> scripts;
    int wantRuns;
    std::vector<std::string> wantLines;  // the error's text, one joined member a line
  };
  auto fail = [](Error err) {
    return [err](const platform::TaskDialogConfig&, FakeWindow&) -> Result<platform::TaskDialogOutcome> { return err; };
  };
  auto hresult = [](std::uint32_t hr, bool create) {
    return [hr, create](const platform::TaskDialogConfig& c, FakeWindow& w) -> Result<platform::TaskDialogOutcome> {
      if (create) {
        notify(c, w, TaskDialogNotification::kCreated);
        EXPECT_TRUE(tickUntilClicked(c, w, platform::kIdOk));
      }
      return platform::TaskDialogOutcome{static_cast<std::int32_t>(hr), 0};
    };
  };
  const Error missing = Error::New("TaskDialogIndirect: The specified procedure could not be found.");
  const std::vector<Case> cases = {
      {"no task dialog function: the operation never starts",
       {fail(missing), fail(missing)},
       0,
       {"setup window could not start",
        "load native setup window: TaskDialogIndirect: The specified procedure could not be found.",
        "load native setup window: TaskDialogIndirect: The specified procedure could not be found."}},
      {"progress call fails before creation",
       {hresult(0x80070057, false), hresult(0x80070057, false)},
       0,
       {"setup window could not start", "show native Vexil setup window: HRESULT 0x80070057",
        "show native Vexil setup window: HRESULT 0x80070057"}},
      {"progress call fails after the operation ran: its error joined",
       {hresult(0x80004005, true), press(1003)},
       1,
       {"operation failed", "show native Vexil setup window: HRESULT 0x80004005"}},
      {"failure dialog fails: both errors",
       {progressRunsToTheEnd(), hresult(0x8000FFFF, false)},
       1,
       {"operation failed", "show native Vexil setup window: HRESULT 0x8000FFFF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    const Error opErr = Error::New("operation failed");
    Operation op = [&](Reporter&) -> Result<std::string> {
      ++runs;
      return opErr;
    };
    Dialogs d;
    for (const auto& s : c.scripts) d.scripts.push_back(s);
    Error err = runNativeWindow(op, d.Show());
    std::string want;
    for (const auto& line : c.wantLines) want += (want.empty() ? "" : "\n") + line;
    EXPECT_EQ(err.Message(), want);
    EXPECT_EQ(runs, c.wantRuns);
    EXPECT_TRUE(d.scripts.empty());
    if (c.wantRuns > 0) {
      EXPECT_TRUE(Is(err, opErr));
    }
  }
}

TEST(NativeWindowTest, WithoutTaskDialogsRunFailsWithTheLoadMessage) {
  // This system's own ShowTaskDialog (none outside Windows).
  int runs = 0;
  Operation op = [&](Reporter&) -> Result<std::string> {
    ++runs;
    return std::string("x");
  };
  Error err = runNativeWindow(op, platform::ShowTaskDialog);
  EXPECT_TRUE(Is(err, platform::ErrTaskDialogUnavailable));
  EXPECT_THAT(err.Message(), HasSubstr("load native setup window: task dialogs are not available on this system"));
  EXPECT_EQ(runs, 0);
}

TEST(NativeWindowTest, RegistryCountsFromOneInAProcess) {
  // A fresh process (the "threadsafe" style runs this test again in a new one): its first
  // dialog gets number 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(registerDialog(std::make_shared<const std::string>("x")) == 1 ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST(NativeWindowTest, RegistryNumbersAndStaleCallbacks) {
  auto details = std::make_shared<const std::string>("report");
  const std::intptr_t first = registerDialog(details);
  const std::intptr_t second = registerDialog(std::make_shared<progressState>(Operation()));
  EXPECT_GE(first, 1);
  EXPECT_EQ(second, first + 1);
  ASSERT_TRUE(lookupDialog(first).has_value());
  EXPECT_EQ(std::get<std::shared_ptr<const std::string>>(*lookupDialog(first)), details);
  unregisterDialog(first);
  unregisterDialog(second);
  EXPECT_FALSE(lookupDialog(first).has_value());
  EXPECT_FALSE(lookupDialog(second).has_value());

  // A callback whose dialog data is gone lets the dialog go on and changes nothing.
  FakeWindow w;
  for (auto n : {TaskDialogNotification::kCreated, TaskDialogNotification::kTimer,
                 TaskDialogNotification::kButtonClicked, TaskDialogNotification::kOther}) {
    EXPECT_EQ(progressCallback(w, n, platform::kIdOk, 0, second), platform::kTaskDialogContinue);
  }
  EXPECT_TRUE(w.events.empty());
  // A failure dialog's other buttons close it; a copy without its text reports the clipboard busy.
  EXPECT_EQ(failureCallback(w, TaskDialogNotification::kButtonClicked, 1001, 0, first), platform::kTaskDialogContinue);
  EXPECT_EQ(failureCallback(w, TaskDialogNotification::kButtonClicked, 1002, 0, first), platform::kTaskDialogRefuse);
  EXPECT_THAT(w.events, ElementsAre("content " + std::string(kClipboardBusy)));
}

}  // namespace
}  // namespace vexil::enrollmentui
