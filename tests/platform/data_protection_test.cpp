// Machine data protection on Linux: AES-256-GCM under the machine key file that ProgramData
// locates (a temporary directory here).
#include "platform/data_protection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "temp_dir.hpp"

namespace vexil::platform {
namespace {

class ProgramDataScope {
 public:
  explicit ProgramDataScope(const std::string& dir) {
    if (const char* old = std::getenv("ProgramData")) old_ = old;
    ::setenv("ProgramData", dir.c_str(), 1);
  }
  ~ProgramDataScope() {
    if (old_) {
      ::setenv("ProgramData", old_->c_str(), 1);
    } else {
      ::unsetenv("ProgramData");
    }
  }

 private:
  std::optional<std::string> old_;
};

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  testing::TempDir dir_;
  ProgramDataScope scope_{dir_.path()};
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(DataProtectionTest, RoundTripCreatesPrivateKeyOnFirstUse) {
  const std::string keyPath = MachineKeyPath();
  EXPECT_EQ(keyPath, dir_.path() + "/Vexil/machine-protection.key");
  EXPECT_FALSE(PathExists(keyPath));

  auto p = MachineProtector();
  const Bytes plain = text("{\"device_credential\":\"c2VjcmV0\"}");
  auto sealed = p->Protect(plain);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  ASSERT_TRUE(PathExists(keyPath));

  struct stat st {};
  ASSERT_EQ(::lstat(keyPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_size, 32);

  // Version byte, nonce, ciphertext, tag; no plaintext inside.
  EXPECT_EQ(sealed->size(), plain.size() + 29);
  EXPECT_EQ((*sealed)[0], 1);
  EXPECT_EQ(std::string(sealed->begin(), sealed->end()).find("c2VjcmV0"), std::string::npos);

  auto opened = p->Unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(Bytes(opened->View().begin(), opened->View().end()), plain);

  // A second sealing uses a fresh nonce and the same key.
  auto again = p->Protect(plain);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  auto opened2 = p->Unprotect(*again);
  ASSERT_TRUE(opened2);
  EXPECT_EQ(Bytes(opened2->View().begin(), opened2->View().end()), plain);
}

TEST_F(DataProtectionTest, DamagedInputFailsCleanly) {
  auto p = MachineProtector();
  auto sealed = p->Protect(text("secret bytes"));
  ASSERT_TRUE(sealed);

  struct Case {
    std::string name;
    Bytes input;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "data protection input is empty"});
  cases.push_back({"truncated to the header", Bytes(sealed->begin(), sealed->begin() + 13), "protected data is truncated"});
  cases.push_back({"tag cut off", Bytes(sealed->begin(), sealed->end() - 1), "protected data failed authentication"});
  cases.push_back({"unknown version", *sealed, "unsupported protected data version 2"});
  cases.back().input[0] = 2;
  for (std::size_t i : {std::size_t{1}, std::size_t{13}, sealed->size() - 1}) {  // nonce, body, tag
    Bytes flipped = *sealed;
    flipped[i] ^= 0x40;
    cases.push_back({"flipped byte " + std::to_string(i), flipped, "protected data failed authentication"});
  }
  for (const auto& c : cases) {
    auto r = p->Unprotect(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(p->Protect({}).error().Message(), "data protection input is empty");
}

TEST_F(DataProtectionTest, ForeignOrMissingKey) {
  auto p = MachineProtector();
  auto sealed = p->Protect(text("secret bytes"));
  ASSERT_TRUE(sealed);
  const std::string keyPath = MachineKeyPath();

  // Another machine's key: authentication fails.
  ASSERT_FALSE(RemoveFile(keyPath));
  auto other = p->Protect(text("other"));  // creates a new key
  ASSERT_TRUE(other);
  auto r = p->Unprotect(*sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "protected data failed authentication");

  // No key at all: Unprotect never creates one.
  ASSERT_FALSE(RemoveFile(keyPath));
  r = p->Unprotect(*other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist)) << r.error().Message();
  EXPECT_FALSE(PathExists(keyPath));
}

TEST_F(DataProtectionTest, RefusesKeyFileOthersCanReadOrALink) {
  auto p = MachineProtector();
  ASSERT_TRUE(p->Protect(text("x")));
  const std::string keyPath = MachineKeyPath();
  auto sealed = p->Protect(text("y"));
  ASSERT_TRUE(sealed);

  ASSERT_EQ(::chmod(keyPath.c_str(), 0640), 0);
  auto r = p->Unprotect(*sealed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("grants access to group or others"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(p->Protect(text("z")));
  ASSERT_EQ(::chmod(keyPath.c_str(), 0600), 0);

  // A symbolic link in the key's place is never followed.
  const std::string real = dir_.Join("elsewhere.key");
  std::filesystem::rename(keyPath, real);
  std::filesystem::create_symlink(real, keyPath);
  r = p->Unprotect(*sealed);
  ASSERT_FALSE(r);
  EXPECT_FALSE(p->Protect(text("z")));

  // A key of the wrong size.
  std::filesystem::remove(keyPath);
  {
    std::ofstream f(keyPath, std::ios::binary);
    f << "short";
  }
  ASSERT_EQ(::chmod(keyPath.c_str(), 0600), 0);
  r = p->Unprotect(*sealed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("has 5 bytes, want 32"), std::string::npos) << r.error().Message();
}

TEST_F(DataProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
  auto p = MachineProtector();
  std::vector<Bytes> sealed(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = p->Protect(text("value " + std::to_string(i)));
      if (r) sealed[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    ASSERT_FALSE(sealed[i].empty()) << i;
    auto r = p->Unprotect(sealed[i]);
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    EXPECT_EQ(std::string(AsText(r->View())), "value " + std::to_string(i));
  }
  // No temporary key files are left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path() + "/Vexil")) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace vexil::platform
