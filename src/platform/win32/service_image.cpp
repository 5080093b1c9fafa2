#include "platform/service_image.hpp"

#include <algorithm>
#include <vector>

#include "platform/file_io.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"

namespace vexil::platform {

namespace {

using win32::ServiceHandle;

// The configured binary path of a service.
Result<std::string> serviceBinaryPath(const std::string& service) {
  auto name = win32::Utf8ToWide(service);
  if (!name) return Errorf("query service %s: %w", service, name.error());
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return Errorf("query service %s: %w", service, win32::LastError());
  ServiceHandle handle(::OpenServiceW(manager.get(), name->c_str(), SERVICE_QUERY_CONFIG));
  if (handle.get() == nullptr) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return Errorf("service %s is not registered", service);
    return Errorf("query service %s: %w", service, win32::WindowsError(code));
  }
  DWORD needed = 0;
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    buffer.resize(std::max<std::size_t>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (::QueryServiceConfigW(handle.get(), config, static_cast<DWORD>(buffer.size()), &needed)) {
      if (config->lpBinaryPathName == nullptr) return std::string();
      return win32::WideToUtf8(config->lpBinaryPathName);
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER) return Errorf("query service %s: %w", service, win32::WindowsError(code));
  }
  return Errorf("query service %s: %w", service, win32::WindowsError(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace

Error VerifyServiceImage(const std::string& service, const std::string& program) {
  auto binaryPath = serviceBinaryPath(service);
  if (!binaryPath) return binaryPath.error();
  const std::string image = ServiceCommandProgram(*binaryPath);
  if (image.empty() || !IsAbsPath(image) || !SamePathText(CleanPath(image), CleanPath(program))) {
    return Errorf("%s is not the image of service %s", program, service);
  }
  return {};
}

}  // namespace vexil::platform
