#include "observability/delivery.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/url.hpp>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace vexil::observability {

namespace asio = boost::asio;

bool Acknowledges(std::string_view body, std::string_view batchID, std::size_t count) {
  if (body.size() > kMaxAckBytes) return false;
  Acknowledgment ack;
  if (json::DecodeStrict(body, ack)) return false;
  return ack.schema_version == 1 && ack.batch_id == batchID && ack.accepted_count >= 0 &&
         static_cast<std::uint64_t>(ack.accepted_count) == count;
}

std::string EventsURL(std::string_view bridgeURL) {
  std::optional<boost::urls::url_view> parsed = ParseHTTPSURL(bridgeURL, HTTPSURLRule::kCredentialFree);
  if (!parsed) return {};
  boost::urls::url u(*parsed);
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_encoded_path(path + std::string(kEventsPath));
  return std::string(u.buffer());
}

asio::awaitable<Delivery> SendBatch(Context ctx, const net::HttpClient& client, std::string bridgeURL,
                                    std::string credential, const Batch& batch) {
  const std::string url = EventsURL(bridgeURL);
  if (url.empty() || credential.empty()) co_return Delivery::kRetry;
  Result<std::string> body = json::Encode(batch);
  if (!body || body->size() > kMaxBatchBytes) co_return Delivery::kRejected;

  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.Set("Authorization", "Bearer " + credential);
  request.headers.Set("Content-Type", "application/json");
  request.body = std::move(*body);
  request.max_body = kMaxAckBytes;  // one byte more sets `truncated`
  auto [bounded, cancel] = WithTimeout(ctx, co_await asio::this_coro::executor, kRequestTimeout);
  Result<net::Response> response = co_await client.Do(bounded, std::move(request));
  cancel();
  SecureWipe(credential);
  if (!response) co_return Delivery::kRetry;
  const int status = response->status_code;
  if (status == 400 || status == 413 || status == 422) co_return Delivery::kRejected;
  if (status != 200 || response->truncated) co_return Delivery::kRetry;
  co_return Acknowledges(response->body, batch.batch_id, batch.events.size()) ? Delivery::kAccepted
                                                                              : Delivery::kRetry;
}

}  // namespace vexil::observability
