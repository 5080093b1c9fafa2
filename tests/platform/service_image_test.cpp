// The program of a service's binary path, read the way the system starts it. The query of the
// service control manager itself is tested under Wine (tests/win32).
#include "platform/service_image.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vexil::platform {
namespace {

TEST(ServiceImageTest, ProgramOfABinaryPath) {
  struct Case {
    std::string commandLine;
    std::string want;
  } cases[] = {
      {R"("C:\ProgramData\Vexil\Host\bin\vexil-host.exe" service)", R"(C:\ProgramData\Vexil\Host\bin\vexil-host.exe)"},
      {R"("C:\Program Files\Vexil\vexil-host.exe")", R"(C:\Program Files\Vexil\vexil-host.exe)"},
      {R"(C:\ProgramData\Vexil\Host\bin\vexil-host.exe service)", R"(C:\ProgramData\Vexil\Host\bin\vexil-host.exe)"},
      // Unquoted with a blank: the system tries "C:\Program" first; so does the comparison.
      {R"(C:\Program Files\Vexil\vexil-host.exe service)", R"(C:\Program)"},
      {"C:\\a.exe\tservice", R"(C:\a.exe)"},
      {R"("C:\unterminated.exe service)", R"(C:\unterminated.exe service)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceCommandProgram(c.commandLine), c.want) << c.commandLine;
}

}  // namespace
}  // namespace vexil::platform
