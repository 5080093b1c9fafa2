#pragma once
// The rules an absolute HTTPS URL must meet before this program talks to it: one function with
// a named rule per kind of address. The function only answers yes (with the parsed URL) or no;
// each caller keeps its own error text and builds its endpoint from the parsed URL.
//
//   std::optional<boost::urls::url_view> u = ParseHTTPSURL(bridgeURL, HTTPSURLRule::kCredentialFree);
//   if (!u) return ErrInvalidOrigin;
//   boost::urls::url endpoint(*u);
//   endpoint.set_scheme("wss");
//
// Every rule: the text parses as an absolute URL, its scheme is "https" in any letter case (Go's
// net/url lowers it), and it has a non-empty host ("https://:443" has none). Text with a
// carriage return, line feed or backslash never passes. Beyond that:
//
// | rule             | user information | query                | fragment             | path         |
// |------------------|------------------|----------------------|----------------------|--------------|
// | kBridgeOrigin    | refused          | refused, a bare "?"  | refused, a bare "#"  | empty or "/" |
// |                  |                  | too                  | too                  |              |
// | kCredentialFree  | refused (even an | refused              | refused              | any (prefix) |
// |                  | empty one)       |                      |                      |              |
// | kSchemeAndHost   | not examined     | not examined         | not examined         | any          |
//
// As Go's net/url reads a URL, a "?" or "#" with nothing after it is no query or fragment; only
// kBridgeOrigin counts them. kBridgeOrigin also refuses a host with percent-escapes: a Bridge
// origin never needs them.
//
// Which rule applies where: kBridgeOrigin for the Bridge URL a session capsule carries;
// kCredentialFree for the Bridge URL of the bootstrap redemption, the Rescue control channel
// and the relay endpoint (Host and technician side); kSchemeAndHost for the enrollment consume
// URL, which keeps a query and drops a fragment.
#include <optional>
#include <string_view>

#include <boost/url/url_view.hpp>

namespace vexil {

enum class HTTPSURLRule {
  kBridgeOrigin,
  kCredentialFree,
  kSchemeAndHost,
};

// The parsed URL (a view into text) when text meets the rule, else nullopt.
std::optional<boost::urls::url_view> ParseHTTPSURL(std::string_view text, HTTPSURLRule rule);

}  // namespace vexil
