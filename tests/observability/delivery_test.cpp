#include "observability/delivery.hpp"

#include <gtest/gtest.h>

namespace vexil::observability {
namespace {

TEST(EventsURL, TheEndpointUnderTheBridgePathOrNothingForAnUnfitURL) {
  struct Case {
    std::string bridge, want;
  } cases[] = {
      {"https://bridge.example", "https://bridge.example/api/v1/device-operational-events"},
      {"https://bridge.example/", "https://bridge.example/api/v1/device-operational-events"},
      {"https://bridge.example:8443/base//", "https://bridge.example:8443/base/api/v1/device-operational-events"},
      {"HTTPS://bridge.example", "https://bridge.example/api/v1/device-operational-events"},
      {"http://bridge.example", ""},
      {"https://user@bridge.example", ""},
      {"https://bridge.example/?q=1", ""},
      {"https://bridge.example/#f", ""},
      {"https://:443", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string got = EventsURL(c.bridge);
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.bridge;
    } else {
      // The scheme may keep its letter case; compare without it.
      ASSERT_GE(got.size(), 5u) << c.bridge;
      EXPECT_EQ(got.substr(5), c.want.substr(5)) << c.bridge;
    }
  }
}

TEST(Acknowledges, OnlyAStrictAcknowledgmentOfTheWholeBatch) {
  const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  auto ack = [&](const std::string& members) { return "{" + members + "}"; };
  const std::string good = R"("schema_version":1,"batch_id":")" + id + R"(","accepted_count":3)";
  struct Case {
    std::string name, body;
    bool accepted;
  } cases[] = {
      {"whole", ack(good), true},
      {"trailing newline", ack(good) + "\n", true},
      {"one short", ack(R"("schema_version":1,"batch_id":")" + id + R"(","accepted_count":2)"), false},
      {"one more", ack(R"("schema_version":1,"batch_id":")" + id + R"(","accepted_count":4)"), false},
      {"other batch", ack(R"("schema_version":1,"batch_id":"x","accepted_count":3)"), false},
      {"schema 2", ack(R"("schema_version":2,"batch_id":")" + id + R"(","accepted_count":3)"), false},
      {"no schema", ack(R"("batch_id":")" + id + R"(","accepted_count":3)"), false},
      {"unknown member", ack(good + R"(,"note":"x")"), false},
      {"duplicate member", ack(good + R"(,"accepted_count":3)"), false},
      {"trailing data", ack(good) + "{}", false},
      {"two objects", ack(good) + ack(good), false},
      {"not JSON", "ok", false},
      {"padded past 1024 bytes", ack(good) + std::string(1100, ' '), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Acknowledges(c.body, id, 3), c.accepted) << c.name;
}

}  // namespace
}  // namespace vexil::observability
