#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/crypto.hpp"
#include "relay/relay.hpp"

namespace vexil::relay {

namespace urls = boost::urls;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> EndpointURL(std::string_view bridge_url, std::string_view role) {
  auto parsed = urls::parse_uri(bridge_url);
  if (!parsed) return ErrInvalidOrigin;
  const urls::url_view& u = *parsed;
  if (!EqualFold(u.scheme(), "https")) return ErrInvalidOrigin;
  if (!u.has_authority() || u.encoded_host().empty()) return ErrInvalidOrigin;
  if (u.has_userinfo()) return ErrInvalidOrigin;
  // As in Go's net/url, a "?" or "#" with nothing after it is no query or fragment.
  if (u.has_query() && !u.encoded_query().empty()) return ErrInvalidOrigin;
  if (u.has_fragment() && !u.encoded_fragment().empty()) return ErrInvalidOrigin;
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
