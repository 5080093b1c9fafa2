#pragma once
// Test support: a stand-in for a system program (powershell.exe, systemctl) that the code under
// test finds first on PATH while the object lives, and scoped environment variables.
//
//   StandInOnPath ps(dir, "powershell.exe", "#!/usr/bin/python3\n...");   // PATH = dir:PATH
//   ScopedEnv trust("SSL_CERT_FILE", caFile);                            // restored afterwards
//
// The script is written with mode 0700; Replace writes another one in its place. PATH and the
// variables are process-wide: tests that use these run one at a time in their binary.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace vexil::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

class StandInOnPath {
 public:
  StandInOnPath(const std::string& dir, const std::string& name, const std::string& script)
      : path_(dir + "/" + name), env_("PATH", dir + ":" + currentPath()) {
    Replace(script);
  }
  StandInOnPath(const StandInOnPath&) = delete;
  StandInOnPath& operator=(const StandInOnPath&) = delete;

  void Replace(const std::string& script) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << script;
    ::chmod(path_.c_str(), 0700);
  }
  const std::string& Path() const { return path_; }

 private:
  static std::string currentPath() {
    const char* path = std::getenv("PATH");
    return path ? path : "";
  }
  std::string path_;
  ScopedEnv env_;
};

}  // namespace vexil::testing
