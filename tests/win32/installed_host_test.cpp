// The checks an installed Host executable must pass before the self-delete helper runs it with
// the Rescue's administrator rights: a file planted under a ProgramData-like root is not taken,
// and the service control manager's image of a registered service is read and compared.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "lifecycle/native_cleanup.hpp"
#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"
#include "platform/service_image.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"
#include "support.hpp"

namespace vexil::win32test {
namespace {

using platform::win32::Utf8ToWide;

using platform::win32::ServiceHandle;

// A file any user could create: ProgramData\Vexil\Host\bin\vexil-host.exe under a test root.
std::string plantInstalledHost(const TempDir& tmp) {
  const std::string programData = tmp.Join("ProgramData");
  const std::string bin = platform::JoinPath({programData, "Vexil", "Host", "bin"});
  if (platform::MakeDirs(bin, 0700)) return {};
  if (!WriteFileText(platform::JoinPath({bin, "vexil-host.exe"}), "MZ planted")) return {};
  return programData;
}

TEST(InstalledHost, PlantedExecutableIsNotTaken) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string programData = plantInstalledHost(tmp);
  ASSERT_FALSE(programData.empty());
  const std::string exe = platform::JoinPath({programData, "Vexil", "Host", "bin", "vexil-host.exe"});
  ASSERT_EQ(lifecycle::installedHostPath(programData), exe);

  // It carries an inherited access list, not the protected one, and no service runs it.
  EXPECT_TRUE(platform::VerifyNode(exe));
  Error image = platform::VerifyServiceImage(std::string(lifecycle::kHostServiceName), exe);
  EXPECT_TRUE(image);
  EXPECT_EQ(lifecycle::trustedInstalledHost(programData, lifecycle::defaultInstalledHostChecks()), std::nullopt);

  // Each check alone keeps it out: protected nodes but no service, a service but no protection.
  lifecycle::InstalledHostChecks checks;
  checks.verifyNode = [](const std::string&) { return Error(); };
  checks.verifyServiceImage = [](const std::string& program) {
    return platform::VerifyServiceImage(std::string(lifecycle::kHostServiceName), program);
  };
  EXPECT_EQ(lifecycle::trustedInstalledHost(programData, checks), std::nullopt) << image.Message();
  checks.verifyNode = platform::VerifyNode;
  checks.verifyServiceImage = [](const std::string&) { return Error(); };
  EXPECT_EQ(lifecycle::trustedInstalledHost(programData, checks), std::nullopt);
}

TEST(InstalledHost, ServiceImageIsReadFromTheServiceControlManager) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string programData = plantInstalledHost(tmp);
  ASSERT_FALSE(programData.empty());
  const std::string exe = platform::JoinPath({programData, "Vexil", "Host", "bin", "vexil-host.exe"});

  const std::string name = UniqueName("VexilHostTest");
  EXPECT_EQ(platform::VerifyServiceImage(name, exe).Message(), "service " + name + " is not registered");

  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (manager.get() == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "registering a service needs administrator rights";
  }
  ASSERT_NE(manager.get(), nullptr) << ::GetLastError();
  auto wideName = Utf8ToWide(name);
  auto wideExe = Utf8ToWide(exe);
  ASSERT_TRUE(wideName && wideExe);
  const std::wstring quoted = L"\"" + *wideExe + L"\" service";
  ServiceHandle service(::CreateServiceW(manager.get(), wideName->c_str(), wideName->c_str(),
                                         SERVICE_CHANGE_CONFIG | DELETE, SERVICE_WIN32_OWN_PROCESS,
                                         SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, quoted.c_str(), nullptr,
                                         nullptr, nullptr, nullptr, nullptr));
  ASSERT_NE(service.get(), nullptr) << ::GetLastError();
  struct Deleter {
    SC_HANDLE service;
    ~Deleter() { ::DeleteService(service); }
  } deleter{service.get()};

  std::string upper = exe;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string slashed = exe;
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  const std::string other = platform::JoinPath({tmp.path(), "other", "vexil-host.exe"});
  struct Case {
    std::wstring binaryPath;
    std::string program;
    bool image;
  };
  const Case cases[] = {
      {quoted, exe, true},
      {quoted, upper, true},
      {quoted, slashed, true},
      {quoted, other, false},
      {*wideExe + L" service", exe, true},
      {L"\"" + *wideExe + L".bak\" service", exe, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                       c.binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        << ::GetLastError();
    const std::string label = platform::win32::WideToUtf8(c.binaryPath) + " / " + c.program;
    Error err = platform::VerifyServiceImage(name, c.program);
    if (c.image) {
      EXPECT_FALSE(err) << label << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.program + " is not the image of service " + name) << label;
    }
  }
}

}  // namespace
}  // namespace vexil::win32test
