#include "base/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexil {
namespace {

// Each text against the three rules: whether it passes kBridgeOrigin, kCredentialFree and
// kSchemeAndHost.
TEST(ParseHTTPSURL, EachRuleAcceptsWhatItsAddressMayCarry) {
  struct Case {
    std::string text;
    bool origin, credentialFree, schemeAndHost;
  };
  const Case cases[] = {
      // Plain origins pass every rule; the scheme compares in any letter case.
      {"https://bridge.example.test", true, true, true},
      {"https://bridge.example.test/", true, true, true},
      {"HTTPS://bridge.example.test/", true, true, true},
      {"hTtPs://bridge.example.test:8443/", true, true, true},
      {"https://bridge.example.test:/", true, true, true},
      {"https://127.0.0.1/", true, true, true},
      {"https://[::1]:8443/", true, true, true},
      // A path prefix: only an origin refuses it.
      {"https://bridge.example.test/prefix", false, true, true},
      {"https://bridge.example.test/prefix/", false, true, true},
      {"https://bridge.example.test//", false, true, true},
      {"https://bridge.example.test/.", false, true, true},
      // A bare "?" or "#" is no query or fragment, except for an origin.
      {"https://bridge.example.test/?", false, true, true},
      {"https://bridge.example.test?", false, true, true},
      {"https://bridge.example.test/#", false, true, true},
      // Query, fragment and user information (even an empty one).
      {"https://bridge.example.test/?a=b", false, false, true},
      {"https://bridge.example.test/#top", false, false, true},
      {"https://user@bridge.example.test/", false, false, true},
      {"https://user:pw@bridge.example.test/", false, false, true},
      {"https://@bridge.example.test/", false, false, true},
      // An escaped host name: an origin never needs one.
      {"https://bridge%2Eexample.test/", false, true, true},
      // No host, not HTTPS, not absolute: no rule passes.
      {"https://:443", false, false, false},
      {"https://:443/", false, false, false},
      {"https:///", false, false, false},
      {"https://", false, false, false},
      {"https:bridge.example.test", false, false, false},
      {"//bridge.example.test/", false, false, false},
      {"bridge.example.test", false, false, false},
      {"", false, false, false},
      {"http://bridge.example.test/", false, false, false},
      {"wss://bridge.example.test/", false, false, false},
      {"httpss://bridge.example.test/", false, false, false},
      {"http s://bridge.example.test/", false, false, false},
      // Line breaks, backslashes and surrounding white space (callers trim where their rule
      // says so).
      {"https://bridge.example.test/\n", false, false, false},
      {"https://bridge.example.test\r/", false, false, false},
      {"https://bridge.example.test\\prefix", false, false, false},
      {"https:\\\\bridge.example.test", false, false, false},
      {" https://bridge.example.test/", false, false, false},
      {"https://bridge.example.test/ ", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHTTPSURL(c.text, HTTPSURLRule::kBridgeOrigin).has_value(), c.origin) << "origin: " << c.text;
    EXPECT_EQ(ParseHTTPSURL(c.text, HTTPSURLRule::kCredentialFree).has_value(), c.credentialFree)
        << "credential-free: " << c.text;
    EXPECT_EQ(ParseHTTPSURL(c.text, HTTPSURLRule::kSchemeAndHost).has_value(), c.schemeAndHost)
        << "scheme and host: " << c.text;
  }
}

TEST(ParseHTTPSURL, GivesTheParsedURLToBuildOn) {
  const std::string text = "HTTPS://user@bridge.example.test:8443/base/?region=eu#frag";
  auto u = ParseHTTPSURL(text, HTTPSURLRule::kSchemeAndHost);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme(), "HTTPS");
  EXPECT_EQ(u->encoded_host(), "bridge.example.test");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->encoded_path(), "/base/");
  EXPECT_EQ(u->encoded_query(), "region=eu");
  EXPECT_EQ(u->encoded_fragment(), "frag");
  EXPECT_EQ(u->buffer().data(), text.data());  // a view of the caller's text
}

}  // namespace
}  // namespace vexil
