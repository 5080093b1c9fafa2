// The session owner's building blocks: host key derivation, the runtime record, directories.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/owner.hpp"
#include "platform/file_io.hpp"

namespace vexil::host {
namespace {

TEST(SessionOwnerTest, HostKeyRuntimeStateAndDirectories) {
  auto a = NewSessionHostKey("ABC234", "credential-one");
  auto again = NewSessionHostKey("ABC234", "credential-one");
  auto other = NewSessionHostKey("ABC234", "credential-two");
  ASSERT_TRUE(a.ok() && again.ok() && other.ok());
  EXPECT_EQ(a->Public().AuthorizedKey(), again->Public().AuthorizedKey());
  EXPECT_NE(a->Public().AuthorizedKey(), other->Public().AuthorizedKey());

  capsule::Capsule c;
  c.SessionCode = "ABC234";
  c.ExpiresAt = Time::Date(2026, 12, 15, 12, 0, 0);
  const Time now = Time::Date(2026, 12, 15, 10, 0, 0);
  auto [fresh, resumedFresh] = nextRuntimeState(std::nullopt, now, 42, c);
  EXPECT_FALSE(resumedFresh);
  EXPECT_EQ(fresh.Generation, 1);
  EXPECT_EQ(fresh.Hostname, "vexil-rescue-abc234");
  EXPECT_EQ(fresh.CloseStage, "active");
  EXPECT_EQ(fresh.StartedAt, now);
  EXPECT_TRUE(fresh.ResumedAt.IsZero());

  lifecycle::State previous = fresh;
  previous.CloseStage = "cleanup_requested";
  previous.Addresses = {"10.0.0.1"};
  const Time later = now.Add(std::chrono::minutes(5));
  c.ExpiresAt = c.ExpiresAt.Add(std::chrono::hours(1));
  auto [resumed, isResume] = nextRuntimeState(previous, later, 43, c);
  EXPECT_TRUE(isResume);
  EXPECT_EQ(resumed.Generation, 2);
  EXPECT_EQ(resumed.ProcessID, 43);
  EXPECT_EQ(resumed.StartedAt, now);
  EXPECT_EQ(resumed.ResumedAt, later);
  EXPECT_EQ(resumed.ExpiresAt, c.ExpiresAt);
  EXPECT_EQ(resumed.CloseStage, "active");
  EXPECT_EQ(resumed.Addresses, previous.Addresses);

  bootstrap::Config config;
  config.RootDir = "/srv/rescue";
  EXPECT_EQ(SessionDir(config, "ABC234"), "/srv/rescue/abc234");
  ::setenv("ProgramData", "/data", 1);
  EXPECT_EQ(DefaultRootDir(), "/data/VexilRescue/sessions");
  ::unsetenv("ProgramData");
  EXPECT_EQ(DefaultRootDir(), platform::JoinPath({platform::TempDir(), "VexilRescue", "sessions"}));
}

}  // namespace
}  // namespace vexil::host
