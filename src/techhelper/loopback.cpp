#include "techhelper/loopback.hpp"

#include <boost/asio/ip/address.hpp>

#include "base/text.hpp"

namespace vexil::techhelper {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  const auto missingPort = [&] { return Errorf("address %s: missing port in address", address); };
  const auto tooMany = [&] { return Errorf("address %s: too many colons in address", address); };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  std::string_view host, port = address.substr(colon + 1);
  if (!address.empty() && address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return Errorf("address %s: missing ']' in address", address);
    if (end + 1 == address.size()) return missingPort();
    if (end + 1 != colon) {
      if (address[end + 1] == ':') return tooMany();
      return missingPort();
    }
    host = address.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return Errorf("address %s: unexpected '[' in address", address);
    }
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return tooMany();
    if (host.find('[') != std::string_view::npos) return Errorf("address %s: unexpected '[' in address", address);
    if (host.find(']') != std::string_view::npos) return Errorf("address %s: unexpected ']' in address", address);
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

Error requireLoopback(std::string_view address) {
  Result<std::pair<std::string, std::string>> parts = splitHostPort(address);
  if (!parts) return ErrAddressNeedsPort;
  const std::string& host = parts->first;
  if (EqualFoldASCII(host, "localhost")) return {};
  // Zones ("::1%lo") are not IP addresses here.
  if (host.empty() || host.find('%') != std::string::npos) return ErrAddressNotLoopback;
  boost::system::error_code ec;
  boost::asio::ip::address ip = boost::asio::ip::make_address(host, ec);
  if (ec) return ErrAddressNotLoopback;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  if (ip.is_loopback()) return {};
  return ErrAddressNotLoopback;
}

}  // namespace vexil::techhelper
