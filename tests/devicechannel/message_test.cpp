// The channel envelope: what New writes, what Validate refuses and in which order, and how
// payloads decode.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devicechannel/message.hpp"
#include "relay/relay.hpp"

namespace vexil::devicechannel {
namespace {

struct Heartbeat {
  std::string status;
  int sequence = 0;
};

}  // namespace
}  // namespace vexil::devicechannel

template <>
inline constexpr auto vexil::json::kFields<vexil::devicechannel::Heartbeat> =
    vexil::json::Fields(vexil::json::Field("status", &vexil::devicechannel::Heartbeat::status),
                        vexil::json::Field("sequence", &vexil::devicechannel::Heartbeat::sequence));

namespace vexil::devicechannel {
namespace {

const Time kSent = Time::Date(2024, 5, 1, 10, 20, 30, 500000000);

TEST(MessageTest, NewWritesTheEnvelopeInOrder) {
  struct Case {
    const char* name;
    Result<Message> msg;
    std::string want;
  };
  Heartbeat hb{"ok <&>", 7};
  const std::vector<Case> cases = {
      {"record payload", New("device.heartbeat", "m-1", hb, kSent),
       R"({"version":1,"type":"device.heartbeat","message_id":"m-1","sent_at":"2024-05-01T10:20:30.5Z",)"
       R"("payload":{"status":"ok \u003c\u0026\u003e","sequence":7}})"},
      {"no payload", New("device.heartbeat", "m-2", kSent),
       R"({"version":1,"type":"device.heartbeat","message_id":"m-2","sent_at":"2024-05-01T10:20:30.5Z"})"},
      {"empty raw payload", New("device.heartbeat", "m-3", json::RawValue{}, kSent),
       R"({"version":1,"type":"device.heartbeat","message_id":"m-3","sent_at":"2024-05-01T10:20:30.5Z"})"},
      {"raw payload kept verbatim", New("host.health", "m-4", *json::RawValue::Parse(R"( {"b":1,"a":[2]} )"), kSent),
       R"({"version":1,"type":"host.health","message_id":"m-4","sent_at":"2024-05-01T10:20:30.5Z","payload":{"b":1,"a":[2]}})"},
      // Other channels build their own types with New; Validate is what refuses them.
      {"type outside the known set", New("rescue.resume", "r-1", kSent),
       R"({"version":1,"type":"rescue.resume","message_id":"r-1","sent_at":"2024-05-01T10:20:30.5Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.msg.ok()) << c.msg.error().Message();
    EXPECT_TRUE(c.msg->correlation_id.empty());
    Result<std::string> text = json::Encode(*c.msg);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want);
  }
  // A correlation id, when set, comes first.
  Result<Message> m = New("host.health_ack", "m-5", kSent);
  ASSERT_TRUE(m.ok());
  m->correlation_id = "c-9";
  EXPECT_EQ(*json::Encode(*m),
            R"({"correlation_id":"c-9","version":1,"type":"host.health_ack","message_id":"m-5","sent_at":"2024-05-01T10:20:30.5Z"})");
}

TEST(MessageTest, NewRequiresTypeAndID) {
  for (auto [type, id] : {std::pair{"", "m"}, std::pair{"device.heartbeat", ""}, std::pair{"", ""}}) {
    Result<Message> a = New(type, id, kSent);
    Result<Message> b = New(type, id, Heartbeat{}, kSent);
    ASSERT_FALSE(a.ok());
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(a.error().Message(), "message type and id are required");
    EXPECT_EQ(b.error().Message(), "message type and id are required");
  }
}

TEST(MessageTest, NewReturnsThePayloadEncodingError) {
  json::Value nan(std::numeric_limits<double>::quiet_NaN());
  Result<Message> m = New("host.health", "m", nan, kSent);
  ASSERT_FALSE(m.ok());
  Result<std::string> direct = json::Encode(nan);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(m.error().Message(), direct.error().Message());
}

TEST(MessageTest, ValidateDecodedEnvelopes) {
  struct Case {
    const char* name;
    std::string wire;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", R"({"version":1,"type":"device.resumed","message_id":"x","sent_at":"2024-05-01T10:20:30Z"})", ""},
      {"names matched without regard to case, unknown keys ignored",
       R"({"VERSION":1,"Type":"host.relay_open","Message_ID":"x","SENT_AT":"2024-05-01T12:20:30+02:00","extra":[1]})", ""},
      {"version 2", R"({"version":2,"type":"device.resumed","message_id":"x","sent_at":"2024-05-01T10:20:30Z"})",
       "unsupported device-channel version 2"},
      {"version missing", R"({"type":"device.resumed","message_id":"x","sent_at":"2024-05-01T10:20:30Z"})",
       "unsupported device-channel version 0"},
      {"version checked first", R"({"version":3})", "unsupported device-channel version 3"},
      {"sent_at missing, before the type is looked at", R"({"version":1,"type":"no.such","message_id":"x"})",
       "device-channel message is missing envelope fields"},
      {"zero sent_at", R"({"version":1,"type":"device.resumed","message_id":"x","sent_at":"0001-01-01T00:00:00Z"})",
       "device-channel message is missing envelope fields"},
      {"type missing", R"({"version":1,"message_id":"x","sent_at":"2024-05-01T10:20:30Z"})",
       "device-channel message is missing envelope fields"},
      {"message_id empty", R"({"version":1,"type":"device.resumed","message_id":"","sent_at":"2024-05-01T10:20:30Z"})",
       "device-channel message is missing envelope fields"},
      {"rescue type", R"({"version":1,"type":"rescue.resume","message_id":"x","sent_at":"2024-05-01T10:20:30Z"})",
       R"(unknown device-channel message type "rescue.resume")"},
      {"type quoted with escapes",
       R"({"version":1,"type":"bad\"type\n","message_id":"x","sent_at":"2024-05-01T10:20:30Z"})",
       R"(unknown device-channel message type "bad\"type\n")"},
      {"type compared exactly", R"({"version":1,"type":"Device.Resumed","message_id":"x","sent_at":"2024-05-01T10:20:30Z"})",
       R"(unknown device-channel message type "Device.Resumed")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    ASSERT_FALSE(json::Decode(c.wire, m)) << "decode";
    Error err = m.Validate();
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(MessageTest, EveryKnownTypeValidates) {
  for (std::string_view type : kKnownTypes) {
    Result<Message> m = New(type, "id", kSent);
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->Validate()) << type;
  }
}

TEST(MessageTest, EnvelopeSurvivesARoundTrip) {
  Result<Message> m = New("access.authorize", "m-7", Heartbeat{"x", 3}, kSent);
  ASSERT_TRUE(m.ok());
  Message back;
  ASSERT_FALSE(json::Decode(*json::Encode(*m), back));
  EXPECT_EQ(back.version, 1);
  EXPECT_EQ(back.type, "access.authorize");
  EXPECT_EQ(back.message_id, "m-7");
  EXPECT_EQ(back.sent_at, kSent);
  EXPECT_EQ(back.payload.Text(), R"({"status":"x","sequence":3})");
}

TEST(MessageTest, DecodePayload) {
  const std::string head = R"({"version":1,"type":"host.relay_open","message_id":"m","sent_at":"2024-05-01T10:20:30Z")";
  struct Case {
    const char* name;
    std::string wire;
    std::string want_error;  // empty: success
  };
  // What the time parser says about a bad timestamp, so that the test does not restate it.
  relay::Offer probe;
  Error time_error = json::Decode(R"({"expires_at":"tomorrow"})", probe);
  ASSERT_TRUE(time_error);
  Error empty_error = json::Decode("", probe);
  ASSERT_TRUE(empty_error);
  const std::vector<Case> cases = {
      {"offer", head + R"(,"payload":{"Connection_ID":"c1","ticket":"t1","expires_at":"2024-05-01T10:21:00Z","x":1}})",
       ""},
      {"bad timestamp", head + R"(,"payload":{"connection_id":"c1","ticket":"t1","expires_at":"tomorrow"}})",
       "decode host.relay_open payload: " + time_error.Message()},
      {"no payload", head + "}", "decode host.relay_open payload: " + empty_error.Message()},
      {"envelope error returned unchanged",
       R"({"version":2,"type":"host.relay_open","message_id":"m","sent_at":"2024-05-01T10:20:30Z","payload":{}})",
       "unsupported device-channel version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    ASSERT_FALSE(json::Decode(c.wire, m));
    Result<relay::Offer> offer = DecodePayload<relay::Offer>(m);
    if (c.want_error.empty()) {
      ASSERT_TRUE(offer.ok()) << offer.error().Message();
      EXPECT_EQ(offer->connection_id, "c1");
      EXPECT_EQ(offer->ticket, "t1");
      EXPECT_EQ(offer->expires_at, Time::Date(2024, 5, 1, 10, 21, 0));
    } else {
      ASSERT_FALSE(offer.ok());
      EXPECT_EQ(offer.error().Message(), c.want_error);
    }
  }
  // The decoder's error stays reachable through the wrapping.
  Message m;
  ASSERT_FALSE(json::Decode(head + R"(,"payload":{"expires_at":"tomorrow"}})", m));
  Result<relay::Offer> offer = DecodePayload<relay::Offer>(m);
  ASSERT_FALSE(offer.ok());
  ASSERT_EQ(offer.error().Causes().size(), 1u);
  EXPECT_EQ(offer.error().Causes()[0].Message(), time_error.Message());
}

}  // namespace
}  // namespace vexil::devicechannel
