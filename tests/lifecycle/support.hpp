#pragma once
// Helpers shared by the lifecycle tests.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace vexil::lifecycle::testing {

// The test binary runs as a child process in these modes (see child_mode.cpp):
//   "mutex:<code>"      claims the session mutex; exit code 0 owner, 1 not owner, 2 failure
//   "bootstrap:<path>"  schedules the self-delete of <path> and exits (1 on failure)
// and, whenever its first argument is "cleanup", as the native cleanup helper, writing "ok" or
// the error text to the file named by kResultVariable.
inline constexpr const char* kChildVariable = "VEXIL_LIFECYCLE_TEST_CHILD";
inline constexpr const char* kResultVariable = "VEXIL_LIFECYCLE_TEST_RESULT";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Polls for a file to appear, for at most a minute.
inline bool waitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes a directory refuse new and removed entries for the life of the object: mode 0500 for an
// ordinary user; root, whom modes do not stop, needs the file system's immutable attribute.
// ok() is false when neither works here (the test then skips).
class FrozenDir {
 public:
  explicit FrozenDir(std::string path) : path_(std::move(path)) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(path_.c_str(), 0500) == 0;
      return;
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
    int frozen = flags_ | FS_IMMUTABLE_FL;
    ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &frozen) == 0;
  }
  ~FrozenDir() {
    if (::geteuid() != 0) {
      ::chmod(path_.c_str(), 0700);
    } else if (fd_ >= 0) {
      if (ok_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
      ::close(fd_);
    }
  }
  FrozenDir(const FrozenDir&) = delete;
  FrozenDir& operator=(const FrozenDir&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  int flags_ = 0;
  bool ok_ = false;
};

}  // namespace vexil::lifecycle::testing
