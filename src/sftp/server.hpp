#pragma once
// The SFTP version 3 server engine over a byte stream.
//
//   Error err = co_await sftp::ServeSFTP(channel->AsStream(), root);   // root "" = process cwd
//
// The stream's end is a normal end (no error). A framing fault (a packet longer than the limit,
// an empty packet, a first packet that is not INIT, the stream ending inside a packet) ends the
// session with an error; a request whose fields do not fit its packet gets BAD_MESSAGE.
//
// Concurrency: the engine runs on the stream's executor (one event-loop thread); file work runs
// on a small shared thread pool and posts its result back. Requests on one handle take effect in
// request order: READs and WRITEs of disjoint byte ranges run side by side (they are positional:
// pread/pwrite), a request whose range overlaps an earlier write (or a write overlapping an
// earlier request) waits for it, and every other request on a handle waits for all before it.
// Replies leave in the order their requests came, whatever order the work finished in: the
// protocol would allow any order, but clients rely on this one (paramiko's pipelined upload
// waits forever for a reply that another one overtook).
//
// Caps per session (Options): open handles (256), requests in flight (64) and bytes in flight
// (4 MiB: request sizes plus the data READs asked for). A request counts until its reply has
// been written (a finished reply waiting for an earlier one still counts); at a cap the engine
// stops reading, which holds the client back. Each request in flight finishes without the
// engine reading more, so a client that sends many requests before it reads any reply is held
// back by the stream, never stalled by the engine.
//
// The byte cap is what a download holds: an OpenSSH client asks for 64 READs of 255 KiB at once
// (16 MiB), far more than its own 2 MiB channel window lets through per round trip, so the rest
// would only wait in our memory. 4 MiB keeps 60 ms round trips as fast as 16 MiB did, with room
// for clients with twice OpenSSH's window (uploads are held by the channel window, not by this).
//
// Memory of a busy session, at most: maxBytesInFlight, plus the one request read while just
// under it (a packet of kMaxPacketLength and the READ it asks for: 0.5 MiB), plus the framing
// buffer (64 KiB), plus up to 4 spare data-reply buffers (1 MiB) that are recycled while READs
// are in flight and freed when none are. With the defaults: 5.6 MiB. A session with no request
// in flight holds only its framing buffer and handles.
//
// Extensions announced: posix-rename@openssh.com, statvfs@openssh.com, fstatvfs@openssh.com,
// hardlink@openssh.com, fsync@openssh.com, lsetstat@openssh.com, limits@openssh.com,
// expand-path@openssh.com, copy-data, home-directory, users-groups-by-id@openssh.com.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/stream.hpp"

namespace vexil::sftp {

struct Options {
  // The working directory relative paths resolve against (a native path); empty: the process's.
  std::string root;
  std::size_t maxHandles = 256;
  std::size_t maxRequestsInFlight = 64;
  std::size_t maxBytesInFlight = 4 * 1024 * 1024;
  // Where blocking file work runs; unset: a process-wide pool of a few threads.
  std::optional<boost::asio::any_io_executor> fileExecutor;
};

boost::asio::awaitable<Error> ServeSFTP(std::shared_ptr<net::Stream> stream, std::string root);
boost::asio::awaitable<Error> ServeSFTP(std::shared_ptr<net::Stream> stream, Options options);

}  // namespace vexil::sftp
