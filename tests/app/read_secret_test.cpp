#include "app/host/read_secret.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

namespace vexil::app {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File fileWith(const std::string& content) {
  File f(std::tmpfile(), &std::fclose);
  std::fwrite(content.data(), 1, content.size(), f.get());
  std::rewind(f.get());
  return f;
}

TEST(ReadSecret, LineLimits) {
  struct Case {
    std::string name, input;
    bool ok;
    std::string want;  // returned bytes when ok
  };
  const std::string oversized = "read code from stdin: empty or oversized input";
  Case cases[] = {
      {"4094 bytes and a line feed", std::string(4094, 'a') + "\n", true, std::string(4094, 'a') + "\n"},
      {"4095 bytes and a line feed", std::string(4095, 'a') + "\n", false, oversized},
      {"4096 bytes without a line feed", std::string(4096, 'a'), false, oversized},
      {"end of input after one byte", "x", true, "x"},
      {"empty input", "", false, oversized},
      {"stops at the first line feed", "code\nrest\n", true, "code\n"},
      {"a lone line feed", "\n", true, "\n"},
  };
  for (const auto& c : cases) {
    File f = fileWith(c.input);
    auto got = readSecret("enrollment code", f.get());
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(std::string(AsText(got->View())), c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

TEST(ReadSecret, LeavesTheRestOfTheInputUnread) {
  File f = fileWith("first\nsecond\n");
  ASSERT_TRUE(readSecret("code", f.get()).ok());
  auto second = readSecret("code", f.get());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(AsText(second->View()), "second\n");
}

// The secret is read byte by byte, with no stream buffer holding a copy of it (or of what
// follows): the file position stops right after the line.
TEST(ReadSecret, ReadsNothingPastTheLine) {
  File f = fileWith("secret-code\nnext line\n");
  auto got = readSecret("enrollment code", f.get());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(AsText(got->View()), "secret-code\n");
  EXPECT_EQ(::lseek(::fileno(f.get()), 0, SEEK_CUR), static_cast<off_t>(std::string("secret-code\n").size()));
}

}  // namespace
}  // namespace vexil::app
