#include "base/url.hpp"

#include <boost/url/parse.hpp>

#include "base/text.hpp"

namespace vexil {

std::optional<boost::urls::url_view> ParseHTTPSURL(std::string_view text, HTTPSURLRule rule) {
  if (text.find_first_of("\r\n\\") != std::string_view::npos) return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view u = *parsed;
  if (!EqualFoldASCII(u.scheme(), "https")) return std::nullopt;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  switch (rule) {
    case HTTPSURLRule::kSchemeAndHost:
      return u;
    case HTTPSURLRule::kCredentialFree:
      if (u.has_userinfo() || !u.encoded_query().empty() || !u.encoded_fragment().empty()) return std::nullopt;
      return u;
    case HTTPSURLRule::kBridgeOrigin: {
      if (u.has_userinfo() || u.has_query() || u.has_fragment()) return std::nullopt;
      if (u.encoded_host().find('%') != std::string_view::npos) return std::nullopt;
      const std::string_view path = u.encoded_path();
      if (!path.empty() && path != "/") return std::nullopt;
      return u;
    }
  }
  return std::nullopt;
}

}  // namespace vexil
