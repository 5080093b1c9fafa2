// The protected copy of an executable: exact bytes, startable, protected, and no ".new" file left
// behind whatever step fails.
#include "hostservice/copy_executable.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"
#include "platform/temp_dir.hpp"
#include "support/run_process.hpp"

namespace vexil::hostservice {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CopyExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    target_ = tmp_.Join("vexil-host");
  }
  platform::testing::TempDir tmp_;
  std::string target_;
};

TEST_F(CopyExecutableTest, CopyIsIdenticalProtectedAndStartable) {
  // An existing file is replaced, and a leftover ".new" from a failed earlier copy does not stop it.
  std::ofstream(target_) << "old";
  std::ofstream(target_ + ".new") << "leftover";
  ASSERT_FALSE(CopyExecutable("/bin/echo", target_));
  EXPECT_EQ(readFile(target_), readFile("/bin/echo"));
  EXPECT_FALSE(fs::exists(target_ + ".new"));
  EXPECT_FALSE(platform::VerifyNode(target_));
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto ran = vexil::testing::RunProcess(target_, {"copied"});
  EXPECT_EQ(ran.exitCode, 0);
  EXPECT_EQ(ran.out, "copied\n");
}

TEST_F(CopyExecutableTest, EveryFailureLeavesNoTemporaryFile) {
  std::ofstream(target_) << "old";
  const Error refused = Error::New("refused");
  struct Case {
    const char* name;
    std::string source;
    int secureFailsAt;  // 0: never; 1: the temporary file; 2: the target
    bool verifyFails;
    std::string error;
    std::string targetAfter;
  };
  const std::string echo = readFile("/bin/echo");
  const Case cases[] = {
      {"missing source", tmp_.Join("missing"), 0, false, "", "old"},
      {"temporary file cannot be secured", "/bin/echo", 1, false, "refused", "old"},
      {"target cannot be secured", "/bin/echo", 2, false, "refused", echo},
      {"target does not verify", "/bin/echo", 0, true, "refused", echo},
  };
  for (const Case& c : cases) {
    std::ofstream(target_, std::ios::trunc) << "old";
    int secures = 0;
    NodeGuards guards;
    guards.secure = [&](const std::string& path) -> Error {
      ++secures;
      if (secures == c.secureFailsAt) return refused;
      return platform::SecureNode(path);
    };
    guards.verify = [&](const std::string& path) -> Error {
      if (c.verifyFails) return refused;
      return platform::VerifyNode(path);
    };
    Error err = CopyExecutable(c.source, target_, guards);
    ASSERT_TRUE(err) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(err.Message(), c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(target_ + ".new")) << c.name;
    EXPECT_EQ(readFile(target_), c.targetAfter) << c.name;
  }
}

TEST_F(CopyExecutableTest, UnwritableTargetDirectory) {
  Error err = CopyExecutable("/bin/echo", tmp_.Join("missing/vexil-host"));
  EXPECT_TRUE(err);
  EXPECT_TRUE(Is(err, platform::ErrNotExist)) << err.Message();
}

}  // namespace
}  // namespace vexil::hostservice
