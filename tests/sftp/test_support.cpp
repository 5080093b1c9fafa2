#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

extern char** environ;

namespace vexil::sftp::testing {

namespace asio = boost::asio;

namespace {
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
}

DescriptorStream::DescriptorStream(asio::any_io_executor ex, int readFd, int writeFd)
    : ex_(ex), in_(ex, readFd), out_(ex, writeFd) {}

std::shared_ptr<DescriptorStream> DescriptorStream::New(asio::any_io_executor ex, int readFd, int writeFd) {
  return std::shared_ptr<DescriptorStream>(new DescriptorStream(std::move(ex), readFd, writeFd));
}

asio::awaitable<Result<std::size_t>> DescriptorStream::ReadSome(std::span<std::uint8_t> buffer) {
  auto self = shared_from_this();
  if (closed_) co_return net::ErrClosed;
  if (buffer.empty()) co_return std::size_t{0};
  auto [ec, n] = co_await in_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTok);
  if (n > 0) co_return n;
  if (closed_) co_return net::ErrClosed;
  if (ec == asio::error::eof) co_return net::ErrEOF;
  co_return Errorf("read: %s", ec.message());
}

asio::awaitable<Error> DescriptorStream::Write(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  if (closed_) co_return net::ErrClosed;
  auto [ec, n] = co_await asio::async_write(out_, asio::buffer(data.data(), data.size()), kTok);
  (void)n;
  if (!ec) co_return Error{};
  if (closed_) co_return net::ErrClosed;
  co_return Errorf("write: %s", ec.message());
}

asio::awaitable<Error> DescriptorStream::Close() {
  Abort();
  co_return Error{};
}

void DescriptorStream::Abort() {
  closed_ = true;
  boost::system::error_code ignored;
  in_.close(ignored);
  out_.close(ignored);
}

boost::asio::execution_context& HeldFileWork::Executor::query(boost::asio::execution::context_t) const noexcept {
  return s_->pool;
}

boost::asio::thread_pool& HeldFileWork::Executor::pool() const { return s_->pool; }

bool HeldFileWork::Executor::take() const {
  std::lock_guard lock(s_->mu);
  if (!s_->armed) return false;
  s_->armed = false;
  s_->holding = true;
  s_->cv.notify_all();
  return true;
}

void HeldFileWork::Executor::waitReleased(HeldFileWorkState& s) {
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.released; });
  s.holding = false;
}

void HeldFileWork::Executor::completed(HeldFileWorkState& s) {
  std::lock_guard lock(s.mu);
  ++s.completed;
  s.cv.notify_all();
}

HeldFileWork::HeldFileWork() : state_(std::make_shared<HeldFileWorkState>()) {}

HeldFileWork::~HeldFileWork() {
  Release();
  state_->pool.join();
}

void HeldFileWork::HoldNext() {
  std::lock_guard lock(state_->mu);
  state_->armed = true;
  state_->released = false;
  state_->completed = 0;
}

bool HeldFileWork::WaitHeld() {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->holding; });
}

bool HeldFileWork::WaitCompleted(std::size_t n) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->completed >= n; });
}

void HeldFileWork::Release() {
  std::lock_guard lock(state_->mu);
  state_->released = true;
  state_->armed = false;
  state_->cv.notify_all();
}

ProcessOutput RunProgram(const std::vector<std::string>& args, const std::string& input,
                         std::chrono::milliseconds timeout) {
  ProcessOutput result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = "spawn failed";
    return result;
  }
  signal(SIGPIPE, SIG_IGN);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int outFd = out[0], errFd = err[0];
  std::vector<char> buf(64 * 1024);
  bool killed = false;
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n <= 0) {
        close(fds[i].fd);
        (i == 0 ? outFd : errFd) = -1;
      } else {
        (i == 0 ? result.out : result.err).append(buf.data(), static_cast<std::size_t>(n));
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vexil-sftp-test.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, std::string_view data, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  f.close();
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string RandomBytes(std::size_t n) {
  std::mt19937_64 rng(std::random_device{}());
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

}  // namespace vexil::sftp::testing
