#pragma once
// What the development Bridge's WebSocket channels (the Rescue control channel, the device
// channel) have in common: the server side of one connection (an outgoing queue drained by a
// writer task, the close queued behind what is already queued, the read loop), the current
// connection and admin view per id, the handshakes the admin asks to refuse, and the
// "host.relay_open" offers a Host has had or waits for.
//
//   WsChannelTable<MyView> table(&MyView::session_id);
//   auto conn = std::make_shared<WsChannelConn>(executor, id, std::move(ws));
//   table.Attach(conn);  // an older channel of the id closes with 1001
//   co_await conn->Serve([&](std::string_view text) { ... conn->Send(reply); },
//                        [&](std::string why) { table.Get(id).view.last_error = why; });
//   table.Detach(conn);
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "tools/devbridge/bridge_state.hpp"
#include "tools/devbridge/routes.hpp"

namespace vexil::devbridge {

// One outgoing item: a text message, or (close_code != 0) the closing handshake.
struct WsChannelOut {
  std::string text;
  std::uint16_t close_code = 0;
  std::string reason;
};

// The server side of one channel connection. Runs on the executor it was made with.
class WsChannelConn {
 public:
  WsChannelConn(boost::asio::any_io_executor executor, std::string id, std::shared_ptr<WsConn> ws);

  const std::string id;  // the session or device the channel belongs to
  bool resumed = false;  // the Host has sent its resume

  // A close is queued: nothing more is sent.
  bool Closing() const { return closing_; }
  // Queues one text message; false when a close is queued or the queue is full.
  bool Send(std::string text);
  // Queues the closing handshake after what is queued. When the queue is full the connection is
  // dropped instead. Only the first close counts.
  void Close(std::uint16_t code, std::string reason);
  // Drops the connection at once.
  void Abort();

  // Writes the queue and reads until the peer goes or a close is queued: a text message (up to
  // 1 MiB) goes to on_message; a binary one closes with 1003 "text messages only", a bigger one
  // with 1009 "message too big", on_refused being told why first ("binary message", "message
  // too big"). Then gives the writer up to 10 s to send what is queued.
  boost::asio::awaitable<void> Serve(std::function<void(std::string_view)> on_message,
                                     std::function<void(std::string)> on_refused);

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<WsConn> ws_;
  Channel<WsChannelOut> out_;
  bool closing_ = false;
};

// The current connection and the admin view of each id (a View with a std::string id member and
// the bools connected, resumed and the int connections). Entries are never dropped.
template <class View>
class WsChannelTable {
 public:
  struct Entry {
    View view;
    std::weak_ptr<WsChannelConn> current;
  };

  explicit WsChannelTable(std::string View::*id_member) : id_member_(id_member) {}

  // The entry of an id, made on first use.
  Entry& Get(std::string_view id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      Entry fresh;
      fresh.view.*id_member_ = std::string(id);
      it = entries_.emplace(std::string(id), std::move(fresh)).first;
    }
    return it->second;
  }
  // The id's connection, closing or not; null when there is none.
  std::shared_ptr<WsChannelConn> Current(std::string_view id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.current.lock();
  }
  // The id's connection unless a close is queued on it.
  std::shared_ptr<WsChannelConn> Live(std::string_view id) const {
    std::shared_ptr<WsChannelConn> conn = Current(id);
    return conn && !conn->Closing() ? conn : nullptr;
  }

  // Makes conn the current connection of its id; the one before it closes with 1001.
  Entry& Attach(const std::shared_ptr<WsChannelConn>& conn) {
    Entry& entry = Get(conn->id);
    if (auto old = entry.current.lock()) old->Close(net::kCloseGoingAway, "replaced by a newer channel");
    entry.current = conn;
    entry.view.connected = true;
    entry.view.resumed = false;
    entry.view.connections++;
    return entry;
  }
  // After conn ended: true when it was still the current one (the id has no channel now).
  bool Detach(const std::shared_ptr<WsChannelConn>& conn) {
    Entry& entry = Get(conn->id);
    std::shared_ptr<WsChannelConn> current = entry.current.lock();
    if (current && current != conn) return false;
    entry.current.reset();
    entry.view.connected = false;
    entry.view.resumed = false;
    return true;
  }

  std::vector<View> Views() const {
    std::vector<View> out;
    for (const auto& [id, entry] : entries_) out.push_back(entry.view);
    return out;
  }
  void AbortAll() {
    for (auto& [id, entry] : entries_) {
      if (auto conn = entry.current.lock()) conn->Abort();
    }
  }

 private:
  std::string View::*id_member_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Channel handshakes the admin asked to refuse, in order.
class WsRefusals {
 public:
  // count (1..16) more refusals with an HTTP error status; at most 16 wait at a time.
  Error Add(int status, int count);
  // The next refusal ("injected refusal"), if one waits.
  std::optional<HttpAnswer> Next();

 private:
  std::deque<int> statuses_;
};

// The host sides of relay connections offered to a Host over its channel, and those that wait
// for the channel to resume (connection id -> session or device id). Both are bounded.
class HostOffers {
 public:
  bool Offered(std::string_view connection_id) const { return offered_.contains(connection_id); }
  void MarkOffered(const std::string& connection_id);
  // Offered when the channel of host.session_id resumes.
  void Defer(const Ticket& host);
  // The deferred host tickets of an id that are still unused and current; forgets all its
  // deferrals.
  std::vector<Ticket> TakeDue(std::string_view id, const BridgeState& state, Time now);

 private:
  std::map<std::string, std::string, std::less<>> pending_;
  std::set<std::string, std::less<>> offered_;
  std::deque<std::string> offered_order_;
};

// A whole decimal number of an admin command line flag.
std::optional<std::int64_t> ParseFlagNumber(const std::string& text);

}  // namespace vexil::devbridge
