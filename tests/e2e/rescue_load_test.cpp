// Load on one Rescue session: 32 technician connections open at once through the real
// vexil-transport-helper (started by the development controller) and the development Bridge relay
// into the real vexil-host, each an OpenSSH master that stock sftp and ssh share: 8 MiB of random
// data up and the same back down, every byte compared, and a few commands with their output.
// Once every connection has closed, the host holds as many descriptors and threads as it held
// idle before the load; its peak resident memory goes to the test log and stays under a bound.
// Connections killed in the middle of their work (a command running, a download reading its
// file) leave nothing behind either.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "rescue_process.hpp"
#include "ssh/test_util.hpp"
#include "support/devbridge.hpp"
#include "support/process_resources.hpp"
#include "support/run_process.hpp"
#include "techhelper/helper_process.hpp"

namespace vexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHost = VEXIL_HOST_PATH;
const std::string kHelper = VEXIL_HELPER_PATH;
const std::string kDevBridge = VEXIL_DEVBRIDGE_PATH;

constexpr int kConnections = 32;
// Connections killed in the middle of their work.
constexpr int kKilledConnections = 8;
constexpr std::size_t kTransferBytes = std::size_t{8} << 20;
constexpr std::string_view kUser = "vexil-rescue";

// The bound on the host's peak resident memory (VmHWM) over the 32 connections, in KiB: 384 MiB.
// Measured on a two-core machine (RelWithDebInfo, also with the whole test held to one core):
// 170 to 193 MiB, of which 14 MiB before the first connection. The rest is mostly the data in
// flight of busy transfers, which the SSH channel windows and the SFTP in-flight caps bound per
// connection (ssh/channel.hpp, sftp/server.hpp: at most about 23 MiB for a download, 37 MiB for an
// upload), so the figure follows how many transfers the scheduler keeps busy at the same moment.
// Twice the highest measured figure leaves room for that, and still fails long before every
// connection sits at its caps (about 1 GiB), let alone a buffer that is not bounded at all.
constexpr std::uint64_t kPeakResidentBoundKiB = 384 * 1024;

// Connections being opened at the same time. The helper closes a new local connection while 16
// earlier ones still wait for their relay ("relay connection limit reached"), and the host drops a
// relay offer while 16 of its relay dials are in flight: opening is bounded by 16 at each end, the
// number of open connections is not.
constexpr std::size_t kOpeningAtOnce = 16;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// One technician connection: an OpenSSH master through the helper; sftp and ssh run over it as
// channels of that one SSH connection.
struct Technician {
  int index = 0;
  std::string name;     // names its files
  std::string control;  // the master's control socket
  std::string source;   // the local file uploaded
  std::string remote;   // where the host stores it
  std::string back;     // the download of `remote`
  std::unique_ptr<testing::BackgroundProcess> master;
  // Filled in by the connection's thread.
  vexil::testing::ProcessResult sftp;
  std::vector<vexil::testing::ProcessResult> commands;
};

class RescueLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    Error err = bridge_.Start();
    ASSERT_FALSE(err) << err.Message();
    fs::create_directories(fs::path(dir_.Path()) / "ProgramData");
    fs::create_directories(fs::path(dir_.Path()) / "remote");
    ::setenv("ProgramData", dir_.File("ProgramData").c_str(), 1);
    key_.emplace(ssh::testing::MakeKey(dir_, "technician"));
  }

  // The Rescue host for a fresh code, the controller with its helper, and a first connection;
  // then the host's idle counts. The first connection learns the session's host key and starts
  // what the host keeps for the rest of its life once a technician has used it (the pool of
  // threads for file work), so the idle counts are taken after it has closed.
  void startSession() {
    Result<testing::DevBridgeCode> code = bridge_.CreateCode(key_->key.Public().AuthorizedKey() + " technician");
    ASSERT_TRUE(code) << code.error().Message();
    const std::string exe = dir_.File("vexil-rescue-" + code->code + ".exe");
    fs::copy_file(kHost, exe);
    host_ = std::make_unique<testing::BackgroundProcess>(exe, std::vector<std::string>{}, dir_.File("host.out"),
                                                         dir_.File("host.err"));
    ASSERT_TRUE(host_->WaitOut("rescue session is ready")) << host_->Out() << host_->Err();

    controller_.emplace(kDevBridge, std::vector<std::string>{"controller", "--session", code->session_id, "--helper",
                                                             kHelper, "--admin-port",
                                                             std::to_string(bridge_.AdminPort())});
    while (std::optional<std::string> line = controller_->ReadLine(30s)) {
      json::Value v;
      if (json::Decode(*line, v)) continue;
      events_.push_back(v);
      if (const json::Value* p = v.Find("port")) {
        port_ = static_cast<std::uint16_t>(p->Int().value_or(0));
        break;
      }
    }
    ASSERT_NE(port_, 0) << controller_->Stderr();

    Technician first = technician("first", -1);
    ssh::testing::WriteFile(first.source, "first connection\n");
    first.master = startMaster(first, /*learnHostKey=*/true);
    ASSERT_TRUE(waitMasters({&first})) << endedMasters({&first}) << controller_->Stderr();
    work(first);
    EXPECT_EQ(first.sftp.exitCode, 0) << first.sftp.err;
    EXPECT_EQ(ssh::testing::ReadFile(first.back), "first connection\n");
    closeMaster(first);
    idle_ = testing::WaitSettled(host_->Pid());
    ASSERT_TRUE(idle_) << "the host did not settle after the first connection";
    std::cout << "vexil-host idle: " << *idle_ << ", resident memory "
              << testing::StatusKiB(host_->Pid(), "VmRSS").value_or(0) << " KiB" << std::endl;
  }

  // The helper stops at the controller's disconnect; the host closes its session at an interrupt.
  void endSession() {
    ASSERT_TRUE(controller_->WriteLine("disconnect"));
    EXPECT_EQ(controller_->Wait(60s), 0) << controller_->Stderr();
    host_->Signal(SIGINT);
    EXPECT_EQ(host_->Wait(), 0) << host_->Out() << host_->Err();
    EXPECT_TRUE(contains(host_->Out(), "session closed and local state removed")) << host_->Out();
    EXPECT_EQ(host_->Err(), "");
  }

  // Waits (bounded) until the host holds what it held idle; the check's message lists its
  // descriptors.
  void expectIdleAgain() {
    const std::optional<testing::ProcessResources> after = testing::WaitForResources(host_->Pid(), *idle_, 60s);
    ASSERT_TRUE(after) << "the host has gone: " << host_->Out() << host_->Err();
    std::cout << "vexil-host after the connections closed: " << *after << std::endl;
    EXPECT_EQ(*after, *idle_) << testing::DescribeDescriptors(host_->Pid());
  }

  // A connection's files, named after it.
  Technician technician(const std::string& name, int index) {
    Technician t;
    t.index = index;
    t.name = name;
    t.control = dir_.File("ctl-" + name);
    t.source = dir_.File("up-" + name + ".bin");
    t.remote = dir_.File("remote/up-" + name + ".bin");
    t.back = dir_.File("back-" + name + ".bin");
    return t;
  }

  // The options of the master: the technician's key, the session's host key as the first
  // connection learnt it, multiplexing on `control`.
  std::vector<std::string> masterArgs(const std::string& control, bool learnHostKey) {
    return {"-F", "/dev/null", "-p", std::to_string(port_), "-i", key_->path, "-o", "IdentitiesOnly=yes",
            "-o", "IdentityAgent=none", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
            "-o", "UserKnownHostsFile=" + dir_.File("known_hosts"), "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", std::string("StrictHostKeyChecking=") + (learnHostKey ? "accept-new" : "yes"),
            "-o", "ControlMaster=yes", "-o", "ControlPath=" + control, "-o", "ControlPersist=no",
            "-N", std::string(kUser) + "@127.0.0.1"};
  }

  // The options of a client that runs over a master. Port 1 on loopback is closed: a client that
  // found no master fails instead of making a connection of its own.
  static std::vector<std::string> muxArgs(const std::string& control) {
    return {"-F", "/dev/null", "-o", "ControlMaster=no", "-o", "ControlPath=" + control, "-o", "BatchMode=yes",
            "-o", "LogLevel=ERROR", "-o", "Port=1"};
  }

  std::unique_ptr<testing::BackgroundProcess> startMaster(const Technician& t, bool learnHostKey = false) {
    return background("master-" + t.name, "/usr/bin/ssh", masterArgs(t.control, learnHostKey));
  }

  // A program in the background, its output in files named after `name`.
  std::unique_ptr<testing::BackgroundProcess> background(const std::string& name, const std::string& program,
                                                         const std::vector<std::string>& args) {
    return std::make_unique<testing::BackgroundProcess>(program, args, dir_.File(name + ".out"),
                                                        dir_.File(name + ".err"));
  }

  // Opens the connections in waves of kOpeningAtOnce; each wave has logged in before the next
  // starts.
  bool openConnections(std::vector<Technician>& technicians, std::string& failure) {
    for (std::size_t first = 0; first < technicians.size(); first += kOpeningAtOnce) {
      std::vector<Technician*> wave;
      for (std::size_t i = first; i < std::min(technicians.size(), first + kOpeningAtOnce); ++i) {
        technicians[i].master = startMaster(technicians[i]);
        wave.push_back(&technicians[i]);
      }
      if (!waitMasters(wave)) {
        failure = endedMasters(wave) + controller_->Stderr();
        return false;
      }
    }
    return true;
  }

  // Waits (bounded) until every master has its control socket, which OpenSSH opens once it has
  // logged in. False when one ends or the time is up.
  static bool waitMasters(std::vector<Technician*> technicians, std::chrono::seconds bound = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      for (Technician* t : technicians) {
        struct stat st {};
        if (::stat(t->control.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) all = false;
        if (t->master->Wait(0s) != -1) return false;  // the master has ended
      }
      if (all) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // What the masters that have ended wrote, for the message of a failed wait.
  static std::string endedMasters(const std::vector<Technician*>& technicians) {
    std::string text;
    for (Technician* t : technicians) {
      if (t->master->Wait(0s) != -1) text += "connection " + t->name + ": " + t->master->Err();
    }
    return text;
  }

  static vexil::testing::ProcessResult closeMaster(Technician& t) {
    std::vector<std::string> args = muxArgs(t.control);
    args.insert(args.end(), {"-O", "exit", std::string(kUser) + "@127.0.0.1"});
    vexil::testing::ProcessResult r = vexil::testing::RunProcess("/usr/bin/ssh", args, "", 60s);
    t.master->Wait(60s);
    return r;
  }

  // The connection's work over its master: the upload and the download in one sftp batch, then
  // the commands.
  static void work(Technician& t) {
    const std::string batch = t.control + ".batch";
    std::ofstream(batch) << "put " << t.source << " " << t.remote << "\nget " << t.remote << " " << t.back << "\n";
    std::vector<std::string> args = muxArgs(t.control);
    args.insert(args.end(), {"-b", batch, std::string(kUser) + "@127.0.0.1"});
    t.sftp = vexil::testing::RunProcess("/usr/bin/sftp", args, "", 300s);
    for (const std::string& command : commandsOf(t)) {
      std::vector<std::string> a = muxArgs(t.control);
      a.insert(a.end(), {std::string(kUser) + "@127.0.0.1", command});
      t.commands.push_back(vexil::testing::RunProcess("/usr/bin/ssh", a, "", 120s));
    }
  }

  struct Expected {
    int exitCode;
    std::string out;
    std::string err;
  };
  static std::vector<std::string> commandsOf(const Technician& t) {
    return {"echo connection-" + std::to_string(t.index) + " $((" + std::to_string(t.index) + " * 7))",
            "wc -c < " + t.remote, "echo to-stderr >&2; exit 3"};
  }
  static std::vector<Expected> expectedOf(const Technician& t) {
    return {{0, "connection-" + std::to_string(t.index) + " " + std::to_string(t.index * 7) + "\n", ""},
            {0, std::to_string(kTransferBytes) + "\n", ""},
            {3, "", "to-stderr\n"}};
  }

  // How many controller events of a kind have arrived (each further line waited for at most
  // `bound`).
  std::size_t countEvents(std::string_view kind, std::chrono::milliseconds bound = 200ms) {
    while (std::optional<std::string> line = controller_->ReadLine(bound)) {
      json::Value v;
      if (!json::Decode(*line, v)) events_.push_back(std::move(v));
    }
    std::size_t n = 0;
    for (const json::Value& v : events_) {
      const json::Value* e = v.Find("event");
      if (e && e->String() && *e->String() == kind) ++n;
    }
    return n;
  }

  testing::DevBridge bridge_;
  ssh::testing::TempDir dir_;
  std::optional<ssh::testing::KeyFile> key_;
  std::unique_ptr<testing::BackgroundProcess> host_;
  std::uint16_t port_ = 0;
  std::optional<testing::ProcessResources> idle_;
  std::optional<techhelper::test::ChildProcess> controller_;
  std::vector<json::Value> events_;
};

TEST_F(RescueLoadTest, ThirtyTwoTechnicianConnectionsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startSession());
  std::vector<Technician> technicians(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    Technician& t = technicians[static_cast<std::size_t>(i)];
    t = technician(std::to_string(i), i);
    // Each connection its own data, so that bytes of one landing in another's file are caught.
    const Bytes data = RandomBytes(kTransferBytes);
    ssh::testing::WriteFile(t.source, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }

  std::string failure;
  ASSERT_TRUE(openConnections(technicians, failure)) << failure;
  // They are open at the same time on the host: each relayed connection holds a socket there.
  const std::optional<testing::ProcessResources> loaded = testing::ReadResources(host_->Pid());
  ASSERT_TRUE(loaded);
  std::cout << "vexil-host with " << kConnections << " connections open: " << *loaded << std::endl;
  EXPECT_GE(loaded->descriptors, idle_->descriptors + kConnections) << testing::DescribeDescriptors(host_->Pid());

  // The work of every connection at once.
  std::vector<std::thread> threads;
  for (Technician& t : technicians) threads.emplace_back([&t] { work(t); });
  for (std::thread& th : threads) th.join();

  for (Technician& t : technicians) {
    SCOPED_TRACE("connection " + t.name);
    EXPECT_EQ(t.sftp.exitCode, 0) << t.sftp.out << t.sftp.err;
    const std::string source = ssh::testing::ReadFile(t.source);
    ASSERT_EQ(source.size(), kTransferBytes);
    // Compared without printing 8 MiB when they differ.
    EXPECT_TRUE(ssh::testing::ReadFile(t.remote) == source) << "the upload differs: " << t.remote;
    EXPECT_TRUE(ssh::testing::ReadFile(t.back) == source) << "the download differs: " << t.back;
    const std::vector<Expected> expected = expectedOf(t);
    ASSERT_EQ(t.commands.size(), expected.size());
    for (std::size_t c = 0; c < expected.size(); ++c) {
      EXPECT_EQ(t.commands[c].exitCode, expected[c].exitCode) << commandsOf(t)[c] << "\n" << t.commands[c].err;
      EXPECT_EQ(t.commands[c].out, expected[c].out) << commandsOf(t)[c];
      EXPECT_EQ(t.commands[c].err, expected[c].err) << commandsOf(t)[c];
    }
  }

  // All closed, then the host is back to what it held idle. Half of them end as a technician ends
  // a connection ("ssh -O exit"); the other half have their client killed, so that their
  // connection ends without the SSH goodbye.
  for (Technician& t : technicians) {
    if (t.index % 2 == 0) {
      vexil::testing::ProcessResult r = closeMaster(t);
      EXPECT_EQ(r.exitCode, 0) << "close connection " << t.name << ": " << r.err;
    } else {
      t.master->Signal(SIGKILL);
      EXPECT_NE(t.master->Wait(60s), -1) << "connection " << t.name;
    }
  }
  expectIdleAgain();

  const std::optional<std::uint64_t> peak = testing::PeakResidentKiB(host_->Pid());
  ASSERT_TRUE(peak);
  std::cout << "vexil-host peak resident memory (VmHWM): " << *peak << " KiB (" << *peak / 1024 << " MiB) for "
            << kConnections << " connections; bound " << kPeakResidentBoundKiB << " KiB" << std::endl;
  RecordProperty("host_peak_resident_kib", std::to_string(*peak));
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the figure is mostly its shadow memory and the quarantine of freed
  // blocks, not the host's: logged, not bounded.
#else
  EXPECT_LT(*peak, kPeakResidentBoundKiB);
#endif

  // One relay per connection, each with its own ticket, none refused.
  EXPECT_EQ(countEvents("ticket"), static_cast<std::size_t>(kConnections + 1)) << controller_->Stderr();
  EXPECT_EQ(countEvents("ticket_failed"), 0u);
  endSession();
}

// Connections whose client is killed in the middle of their work: each has a command running on
// the host and a download reading its file at that moment. The host ends the commands (their
// processes are gone) and closes the files and sockets: it is back to what it held idle.
TEST_F(RescueLoadTest, ConnectionsKilledMidWorkLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(startSession());
  std::vector<Technician> technicians(kKilledConnections);
  for (int i = 0; i < kKilledConnections; ++i) {
    Technician& t = technicians[static_cast<std::size_t>(i)];
    t = technician("busy-" + std::to_string(i), i);
    const Bytes data = RandomBytes(kTransferBytes);
    ssh::testing::WriteFile(t.remote, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  std::string failure;
  ASSERT_TRUE(openConnections(technicians, failure)) << failure;

  // Per connection: a command that records its process id and keeps running, and a download
  // slowed to 256 kbit/s by the client, so that both are still going when the client is killed.
  std::vector<std::unique_ptr<testing::BackgroundProcess>> clients;
  std::vector<std::string> pidFiles;
  for (Technician& t : technicians) {
    pidFiles.push_back(dir_.File("pid-" + t.name));
    std::vector<std::string> command = muxArgs(t.control);
    command.insert(command.end(), {std::string(kUser) + "@127.0.0.1", "echo $$ > " + pidFiles.back() + "; exec sleep 600"});
    clients.push_back(background("command-" + t.name, "/usr/bin/ssh", command));
    const std::string batch = t.control + ".batch";
    std::ofstream(batch) << "get " << t.remote << " " << t.back << "\n";
    std::vector<std::string> sftp = muxArgs(t.control);
    sftp.insert(sftp.end(), {"-l", "256", "-b", batch, std::string(kUser) + "@127.0.0.1"});
    clients.push_back(background("sftp-" + t.name, "/usr/bin/sftp", sftp));
  }
  // Started: every command has written its process id and the host holds every file open.
  std::vector<pid_t> commands;
  auto started = [&] {
    commands.clear();
    const std::string open = testing::DescribeDescriptors(host_->Pid());
    for (std::size_t i = 0; i < technicians.size(); ++i) {
      const std::string pid = ssh::testing::ReadFile(pidFiles[i]);
      if (!pid.ends_with("\n") || !contains(open, " -> " + technicians[i].remote + "\n")) return false;
      commands.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(commands.size(), technicians.size()) << "not every command and download started";

  // The masters first, so that each connection ends with its channels open; then the clients
  // that used them.
  for (Technician& t : technicians) t.master->Signal(SIGKILL);
  for (Technician& t : technicians) EXPECT_NE(t.master->Wait(60s), -1) << "connection " << t.name;
  for (auto& client : clients) client->Signal(SIGKILL);
  for (auto& client : clients) EXPECT_NE(client->Wait(60s), -1);
  // sftp creates its local file only after the host has opened the remote one: a client killed
  // in between leaves no file, which is a download cut short too.
  for (Technician& t : technicians) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(t.back, ec);
    EXPECT_TRUE(ec || size < kTransferBytes) << "the download of " << t.name << " was not cut short";
  }

  expectIdleAgain();
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (pid_t pid : commands) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    while (fs::exists(proc) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(proc)) << "the command's process " << pid << " is still there";
    if (fs::exists(proc)) ::kill(pid, SIGKILL);  // this test's own "sleep 600"
  }
  endSession();
}

}  // namespace
}  // namespace vexil
