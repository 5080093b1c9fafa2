// The promotion handler on an in-memory channel: what each request is answered, byte for byte,
// which operation it reaches, and how the channel is read and written.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "promotion/handler.hpp"
#include "support/scripted_stream.hpp"

namespace vexil::promotion {
namespace {

namespace asio = boost::asio;

const std::string kFingerprint = "SHA256:Qm9vdHN0cmFwLXRlY2huaWNpYW4ta2V5LWZpbmdlcnA";
const std::string kOther = "SHA256:QW5vdGhlci1zZXNzaW9ucy10ZWNobmljaWFuLWtleS0";
const std::string kLonger = kFingerprint + "A";
const std::string kCode = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

// Operations that record their calls and answer what the test set.
class recordingOperations final : public Operations {
 public:
  asio::awaitable<vexil::Result<Result>> Preflight(Context) override {
    ++preflights;
    co_return answer;
  }
  asio::awaitable<vexil::Result<Result>> Commit(Context, std::string bridgeURL, SecretString code) override {
    ++commits;
    committedURL = bridgeURL;
    committedCode = std::string(code.View());
    co_return answer;
  }

  vexil::Result<Result> answer = Result{};
  int preflights = 0;
  int commits = 0;
  std::string committedURL;
  std::string committedCode;
};

struct Served {
  Error err;
  std::string written;
  int reads = 0;
  int readsPastRequest = 0;
  std::size_t bytesRead = 0;
};

// The technician's end of a control channel: the request arrives in `chunks`; then the stream
// ends, or (held open) a further read is a fault of the handler, which must answer without it.
Served serve(Handler& handler, std::vector<std::string> chunks, bool heldOpen = false, Error writeFailure = {}) {
  asio::io_context io;
  testing::StreamScript script{.chunks = std::move(chunks),
                               .heldOpen = heldOpen,
                               .readPastEnd = Errorf("read past the request"),
                               .writeFailure = std::move(writeFailure)};
  auto stream = std::make_shared<testing::ScriptedStream>(io.get_executor(), std::move(script));
  transport::ConnectionContext cc{Context::Background(), nullptr, std::nullopt};
  std::optional<Error> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await handler.Handle(cc, stream); }, asio::detached);
  io.run();
  EXPECT_TRUE(result.has_value());
  return {result.value_or(Error{}), stream->written, stream->reads, stream->readsPastEnd, stream->bytesRead};
}

std::string preflight(const std::string& fingerprint = kFingerprint) {
  return R"({"version":1,"type":"rescue.enroll.preflight","request_id":"r1","session_fingerprint":")" + fingerprint +
         R"("})";
}
std::string commit(const std::string& bridgeURL) {
  return R"({"version":1,"type":"rescue.enroll.commit","request_id":"c7","session_fingerprint":")" + kFingerprint +
         R"(","bridge_url":")" + bridgeURL + R"(","enrollment_code":")" + kCode + R"("})";
}
std::string refused(const std::string& type, const std::string& id, const std::string& code,
                    const std::string& message) {
  return R"({"version":1,"type":")" + type + R"(.result","request_id":")" + id + R"(","ok":false,"error_code":")" +
         code + R"(","message":")" + message + "\"}\n";
}
const std::string kInvalid = refused("", "", "invalid_request", "control request is invalid");

TEST(PromotionHandler, AnswersEachRequestAsTheProtocolSays) {
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
    int preflights = 0;
    int commits = 0;
  };
  const std::string big(70000, 'a');
  // A preflight padded with white space inside the object up to exactly the limit.
  std::string atLimit = preflight();
  atLimit.insert(1, kMaxRequestBytes - atLimit.size(), ' ');
  std::string overLimit = preflight();
  overLimit.insert(1, kMaxRequestBytes + 1 - overLimit.size(), ' ');
  const std::string preflightOK =
      R"({"version":1,"type":"rescue.enroll.preflight.result","request_id":"r1","ok":true,)"
      R"("result":{"already_enrolled":false,"service_ready":false}})"
      "\n";
  const Case cases[] = {
      {"not JSON", "hello", kInvalid},
      {"a syntax error inside the object", R"({"version":1,})", kInvalid},
      {"a value that is not an object", R"(["rescue.enroll.preflight"])", kInvalid},
      {"an unknown key before the type", R"({"version":1,"extra":true,"type":"rescue.enroll.preflight","request_id":"r1"})",
       kInvalid},
      {"an unknown key after the type and id",
       R"({"version":1,"type":"rescue.enroll.preflight","request_id":"r1","extra":true,"session_fingerprint":")" +
           kFingerprint + R"("})",
       refused("rescue.enroll.preflight", "r1", "invalid_request", "control request is invalid")},
      {"a duplicate key", R"({"version":1,"version":1,"type":"rescue.enroll.preflight","request_id":"r1"})", kInvalid},
      {"a number where a string belongs", R"({"version":1,"type":7})", kInvalid},
      {"a fractional version", R"({"version":1.5,"type":"rescue.enroll.preflight"})", kInvalid},
      // One request per channel: what follows it is not read.
      {"data after the request", preflight() + "} {\"version\":2", preflightOK, 1},
      {"the end of the stream inside the request", R"({"version":1,"type":"rescue.enroll.pre)", kInvalid},
      {"an empty stream", "", kInvalid},
      {"more than 64 KiB", R"({"version":1,"type":")" + big + R"("})", kInvalid},
      {"one byte over the limit", overLimit, kInvalid},
      {"exactly at the limit", atLimit, preflightOK, 1},
      {"version 2", R"({"version":2,"type":"rescue.enroll.preflight","request_id":"r1","session_fingerprint":")" +
                        kOther + R"("})",
       refused("rescue.enroll.preflight", "r1", "unsupported_protocol", "control protocol version is not supported")},
      {"no version", R"({"type":"rescue.enroll.preflight","request_id":"r1"})",
       refused("rescue.enroll.preflight", "r1", "unsupported_protocol", "control protocol version is not supported")},
      {"an empty request id",
       R"({"version":1,"type":"rescue.enroll.commit","request_id":"","session_fingerprint":")" + kFingerprint + R"("})",
       refused("rescue.enroll.commit", "", "unsupported_protocol", "control protocol version is not supported")},
      {"another session's fingerprint", preflight(kOther),
       refused("rescue.enroll.preflight", "r1", "session_mismatch", "promotion is not bound to this Rescue session")},
      {"a longer fingerprint", preflight(kLonger),
       refused("rescue.enroll.preflight", "r1", "session_mismatch", "promotion is not bound to this Rescue session")},
      {"no fingerprint", R"({"version":1,"type":"rescue.enroll.commit","request_id":"r1","bridge_url":"https://b"})",
       refused("rescue.enroll.commit", "r1", "session_mismatch", "promotion is not bound to this Rescue session")},
      {"a commit without bridge_url",
       R"({"version":1,"type":"rescue.enroll.commit","request_id":"c7","session_fingerprint":")" + kFingerprint +
           R"(","enrollment_code":")" + kCode + R"("})",
       refused("rescue.enroll.commit", "c7", "invalid_request", "Bridge URL is required")},
      {"a blank bridge_url", commit("  "), refused("rescue.enroll.commit", "c7", "invalid_request", "Bridge URL is required")},
      {"an unknown type",
       R"({"version":1,"type":"rescue.enroll.undo","request_id":"u1","session_fingerprint":")" + kFingerprint + R"("})",
       refused("rescue.enroll.undo", "u1", "unsupported_request", "control request type is not supported")},
      {"an unknown type for another session",
       R"({"version":1,"type":"rescue.enroll.undo","request_id":"u1","session_fingerprint":")" + kOther + R"("})",
       refused("rescue.enroll.undo", "u1", "session_mismatch", "promotion is not bound to this Rescue session")},
      {"a preflight", preflight() + "\n", preflightOK, 1},
      {"keys in another order and letter case",
       R"({"Session_Fingerprint":")" + kFingerprint + R"(","REQUEST_ID":"r1","type":"rescue.enroll.preflight","version":1})",
       preflightOK, 1},
      {"a commit", commit("https://bridge.example"),
       R"({"version":1,"type":"rescue.enroll.commit.result","request_id":"c7","ok":true,)"
       R"("result":{"already_enrolled":false,"service_ready":false}})"
       "\n",
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = std::make_shared<recordingOperations>();
    Handler handler(kFingerprint, ops);
    Served s = serve(handler, {c.request});
    EXPECT_FALSE(s.err) << s.err.Message();
    EXPECT_EQ(s.written, c.answer);
    EXPECT_EQ(ops->preflights, c.preflights);
    EXPECT_EQ(ops->commits, c.commits);
    EXPECT_LE(s.bytesRead, kMaxRequestBytes);
  }
}

TEST(PromotionHandler, ACommitHandsOverTheURLAndCodeAndAnswersWithoutThem) {
  auto ops = std::make_shared<recordingOperations>();
  ops->answer = Result{.DeviceID = "dev-1", .TenantID = "t-1", .AlreadyEnrolled = false, .ServiceReady = true};
  Handler handler(kFingerprint, ops);
  Served s = serve(handler, {commit("https://bridge.example/prefix/")});
  EXPECT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(ops->committedURL, "https://bridge.example/prefix/");
  EXPECT_EQ(ops->committedCode, kCode);
  EXPECT_EQ(s.written, R"({"version":1,"type":"rescue.enroll.commit.result","request_id":"c7","ok":true,)"
                       R"("result":{"device_id":"dev-1","tenant_id":"t-1","already_enrolled":false,"service_ready":true}})"
                       "\n");
}

TEST(PromotionHandler, AFailingOperationIsAnsweredAsRecoverable) {
  struct Case {
    std::string name;
    std::string request;
    std::string type;
    std::string id;
  };
  const Case cases[] = {
      {"preflight", preflight(), "rescue.enroll.preflight", "r1"},
      {"commit", commit("https://bridge.example"), "rescue.enroll.commit", "c7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = std::make_shared<recordingOperations>();
    ops->answer = Errorf("install enrolled Vexil Daemon (enrollment preserved for repair): %w",
                         Errorf("start \"VexilHost\" <failed>"));
    Handler handler(kFingerprint, ops);
    Served s = serve(handler, {c.request});
    EXPECT_FALSE(s.err) << s.err.Message();
    EXPECT_EQ(s.written,
              R"({"version":1,"type":")" + c.type + R"(.result","request_id":")" + c.id +
                  R"(","ok":false,"error_code":"promotion_failed","message":"install enrolled Vexil Daemon )"
                  R"((enrollment preserved for repair): start \"VexilHost\" \u003cfailed\u003e","recoverable":true})"
                  "\n");
    EXPECT_FALSE(s.written.find(kCode) != std::string::npos);
  }
}

TEST(PromotionHandler, TheStoreErrorOfErrorOperationsReachesTheTechnician) {
  Handler handler(kFingerprint, std::make_shared<errorOperations>(Errorf("root, protector, and ACL guards are required")));
  for (const std::string& request : {preflight(), commit("https://bridge.example")}) {
    Served s = serve(handler, {request});
    EXPECT_NE(s.written.find(R"("ok":false,"error_code":"promotion_failed","message":"root, protector, and ACL guards )"
                             R"(are required","recoverable":true})"),
              std::string::npos)
        << s.written;
  }
}

TEST(PromotionHandler, ReadsTheRequestInPiecesAndNoFurther) {
  // One byte per read, and a channel the technician keeps open for the answer.
  std::vector<std::string> bytes;
  for (char c : preflight()) bytes.emplace_back(1, c);
  auto ops = std::make_shared<recordingOperations>();
  Handler handler(kFingerprint, ops);
  Served s = serve(handler, bytes, /*heldOpen=*/true);
  EXPECT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.readsPastRequest, 0);
  EXPECT_EQ(ops->preflights, 1);
  EXPECT_NE(s.written.find(R"("ok":true)"), std::string::npos) << s.written;

  // A request that can never become one is answered at once, even on an open channel: a value
  // that is not an object, and brackets that do not match.
  for (const std::string& request : {std::string("\"rescue\""), std::string(R"({"version":[1})")}) {
    Served bad = serve(handler, {request}, /*heldOpen=*/true);
    EXPECT_EQ(bad.written, kInvalid) << request;
    EXPECT_EQ(bad.readsPastRequest, 0) << request;
  }
  // Strings may hold brackets and escaped quotes.
  Served quoted = serve(handler, {R"({"version":1,"type":"x}\"]","request_id":"q","session_fingerprint":")" +
                                      kFingerprint + R"("})"},
                        /*heldOpen=*/true);
  EXPECT_EQ(quoted.readsPastRequest, 0);
  EXPECT_EQ(quoted.written,
            refused("x}\\\"]", "q", "unsupported_request", "control request type is not supported"));
}

TEST(PromotionHandler, AWriteFailureIsReturned) {
  auto ops = std::make_shared<recordingOperations>();
  Handler handler(kFingerprint, ops);
  Served s = serve(handler, {preflight()}, false, net::ErrClosed);
  EXPECT_EQ(s.err.Message(), "write promotion response: use of closed network connection");
  EXPECT_TRUE(Is(s.err, net::ErrClosed));
}

TEST(PromotionHandler, WithoutOperationsOrFingerprintNothingIsAnswered) {
  struct Case {
    std::string name;
    std::string fingerprint;
    std::shared_ptr<Operations> ops;
  };
  const Case cases[] = {
      {"no operations", kFingerprint, nullptr},
      {"no fingerprint", "", std::make_shared<recordingOperations>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler handler(c.fingerprint, c.ops);
    Served s = serve(handler, {preflight()});
    EXPECT_EQ(s.err.Message(), "promotion handler is not configured");
    EXPECT_EQ(s.written, "");
    EXPECT_EQ(s.reads, 0);
  }
}

}  // namespace
}  // namespace vexil::promotion
