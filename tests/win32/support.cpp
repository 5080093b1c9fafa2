#include "support.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/crypto.hpp"
#include "platform/executable.hpp"
#include "platform/file_io.hpp"
#include "platform/win32/windows.hpp"

namespace vexil::win32test {

using namespace std::chrono_literals;

std::string SelfPath() {
  auto exe = platform::ExecutablePath();
  return exe ? *exe : std::string();
}

platform::SpawnOptions ChildOptions(const std::string& mode, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.program = SelfPath();
  options.args = {kChildFlag, mode};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.stdinMode = platform::StdioMode::kNull;
  return options;
}

std::optional<int> RunChild(const std::string& mode, const std::vector<std::string>& args) {
  auto child = platform::Child::Spawn(ChildOptions(mode, args));
  if (!child) return std::nullopt;
  auto code = child->Wait(60s);
  if (!code) return std::nullopt;
  return *code;
}

bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool Elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  ::CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

bool WaitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::PathExists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string ReadFileText(const std::string& path) {
  auto text = platform::ReadWholeFile(path, 1 << 20);
  return text ? *text : std::string();
}

bool WriteFileText(const std::string& path, const std::string& text) {
  // Written beside the target and renamed, so that a poller never sees half of it.
  const std::string tmp = path + ".tmp";
  {
    auto file = platform::File::CreateExclusive(tmp, 0600);
    if (!file) return false;
    if (file->WriteAll(AsBytes(text)) || file->Close()) return false;
  }
  return !platform::RenameOver(tmp, path);
}

std::string UniqueName(const std::string& prefix) {
  std::uint8_t bytes[6];
  std::uint64_t value = 0;
  if (!FillRandom(bytes)) {
    for (std::uint8_t b : bytes) value = (value << 8) | b;
  }
  return prefix + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(value);
}

TempDir::TempDir() {
  auto dir = platform::MakeTempDir("vexil-win32-test-");
  if (dir) path_ = *dir;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(std::filesystem::path(std::u8string(path_.begin(), path_.end())), ec);
}

std::string TempDir::Join(const std::string& name) const { return platform::JoinPath({path_, name}); }

}  // namespace vexil::win32test
