#include <boost/url/url.hpp>

#include "base/crypto.hpp"
#include "base/url.hpp"
#include "relay/relay.hpp"

namespace vexil::relay {

namespace urls = boost::urls;

Result<std::string> EndpointURL(std::string_view bridge_url, std::string_view role) {
  std::optional<urls::url_view> parsed = ParseHTTPSURL(bridge_url, HTTPSURLRule::kCredentialFree);
  if (!parsed) return ErrInvalidOrigin;
  const urls::url_view& u = *parsed;
  if (role != kRoleHost && role != kRoleTechnician) return ErrInvalidRole;

  std::string path = u.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  path.append(kEndpointPath).append(role);

  urls::url out(u);
  out.set_scheme("wss");
  out.set_path(path);
  out.remove_query();
  out.remove_fragment();
  return std::string(out.buffer());
}

net::Headers RequestHeaders(std::string_view role, std::string_view credential, std::string_view connection_id,
                            std::string_view ticket) {
  net::Headers headers;
  if (role == kRoleHost) {
    std::string bearer = "Bearer ";
    bearer.append(credential);
    headers.Set(kHeaderAuthorization, bearer);
    SecureWipe(bearer);
  }
  headers.Set(kHeaderConnection, connection_id);
  headers.Set(kHeaderTicket, ticket);
  return headers;
}

}  // namespace vexil::relay
