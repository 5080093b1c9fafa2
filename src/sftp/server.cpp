#include "sftp/server.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/big_endian.hpp"
#include "base/timer.hpp"
#include "platform/native_files.hpp"
#include "platform/volumes.hpp"
#include "sftp/path_map.hpp"
#include "sftp/protocol.hpp"
#include "sftp/wire.hpp"

namespace vexil::sftp {

namespace asio = boost::asio;
namespace native = platform::native;
using Packet = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr std::size_t kCoalesceLimit = 64 * 1024;
// Reply buffers of data READs are recycled while requests are in flight, at most this many;
// the spares go when the session falls idle.
constexpr std::size_t kMaxSpareBuffers = 4;
// Only buffers that big are worth keeping (a data reply of a large READ).
constexpr std::size_t kSpareBufferMin = 64 * 1024;

// The process-wide pool for file work. Never destroyed: sessions may still post to it while the
// process exits.
asio::any_io_executor sharedFilePool() {
  static asio::thread_pool* pool = new asio::thread_pool(4);
  return pool->get_executor();
}

// Keeps the order of requests on one handle where it matters. A request joins the gate of its
// handle when it arrives, so the gate sees requests in the order the client sent them, with what
// it touches: a byte range it reads or writes, or the whole handle (exclusive: FSTAT, FSETSTAT,
// fsync, READDIR, CLOSE, copy-data, writes to a handle opened for appending). It runs once no
// request that came before it and has not finished conflicts with it: an exclusive request
// conflicts with every other, a write with every request whose range overlaps its own. Reads and
// writes of disjoint ranges (a pipelined transfer) run side by side; overlapping ones take effect
// in request order, so the file ends up as if the requests had run one at a time.
//
//   Gate::Ticket t = gate.Join(Gate::Claim::Range(offset, length, /*write=*/true));  // on arrival
//   co_await gate.Wait(t);   // earlier conflicting requests have finished
//   ...                      // the file work
//   gate.Leave(t);           // later requests that waited for this one may run
class Gate {
 public:
  struct Claim {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;  // one past the last byte; begin == end touches no byte
    bool write = false;
    bool exclusive = false;

    static Claim Exclusive() { return Claim{0, 0, true, true}; }
    static Claim Range(std::uint64_t offset, std::uint64_t length, bool write) {
      const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
      return Claim{offset, end, write, false};
    }
  };

  struct Entry {
    explicit Entry(const Claim& c) : claim(c) {}
    Claim claim;
    bool granted = false;
    std::optional<Notifier> wake;  // made only when the request has to wait
  };
  using Ticket = std::shared_ptr<Entry>;

  Ticket Join(const Claim& claim) {
    auto entry = std::make_shared<Entry>(claim);
    entry->granted = std::none_of(entries_.begin(), entries_.end(),
                                  [&](const Ticket& earlier) { return conflict(earlier->claim, claim); });
    entries_.push_back(entry);
    return entry;
  }

  asio::awaitable<void> Wait(Ticket entry) {
    if (entry->granted) co_return;
    entry->wake.emplace(co_await asio::this_coro::executor);
    while (!entry->granted) co_await entry->wake->Wait();
  }

  void Leave(const Ticket& entry) {
    auto it = std::find(entries_.begin(), entries_.end(), entry);
    if (it == entries_.end()) return;
    entries_.erase(it);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      Entry& later = *entries_[i];
      if (later.granted) continue;
      bool blocked = false;
      for (std::size_t j = 0; j < i && !blocked; ++j) blocked = conflict(entries_[j]->claim, later.claim);
      if (blocked) continue;
      later.granted = true;
      if (later.wake) later.wake->Notify();
    }
  }

 private:
  static bool conflict(const Claim& a, const Claim& b) {
    if (a.exclusive || b.exclusive) return true;
    if (!a.write && !b.write) return false;  // reads of the same bytes may run side by side
    return a.begin < b.end && b.begin < a.end;
  }
  // Requests that joined and have not left, in the order they joined.
  std::vector<Ticket> entries_;
};

struct FileHandle {
  native::File file;
  std::string nativePath;
  // Opened for appending: every write lands at the end of the file, whatever its offset, so
  // writes must run one at a time in request order or the data comes out shuffled.
  bool append = false;
};

struct DirHandle {
  native::Dir dir;
  std::string nativePath;
  bool volumeList = false;
  bool done = false;
};

struct HandleEntry {
  std::uint32_t id = 0;
  Gate gate;
  std::variant<FileHandle, DirHandle> object;
  FileHandle* File() { return std::get_if<FileHandle>(&object); }
  DirHandle* Dir() { return std::get_if<DirHandle>(&object); }
};

// A request's place in the gate of the handle it works on: joined when the request arrives,
// left once its file work is done (at the latest when the request's frame ends).
class Admission {
 public:
  Admission() = default;
  Admission(std::shared_ptr<HandleEntry> entry, const Gate::Claim& claim)
      : entry_(std::move(entry)), ticket_(entry_->gate.Join(claim)) {}
  Admission(Admission&& other) noexcept = default;
  Admission& operator=(Admission&& other) noexcept {
    if (this != &other) {
      Leave();
      entry_ = std::move(other.entry_);
      ticket_ = std::move(other.ticket_);
    }
    return *this;
  }
  ~Admission() { Leave(); }

  // The handle; null when the request named none that was open.
  HandleEntry* Entry() const { return entry_.get(); }
  asio::awaitable<void> Wait() { co_await entry_->gate.Wait(ticket_); }
  void Leave() {
    if (ticket_) entry_->gate.Leave(ticket_);
    ticket_.reset();
  }

 private:
  std::shared_ptr<HandleEntry> entry_;
  Gate::Ticket ticket_;
};

StatusCode statusOf(native::Code code) {
  switch (code) {
    case native::Code::kOk: return StatusCode::kOk;
    case native::Code::kNotExist:
    case native::Code::kNotDir:
    case native::Code::kLoop: return StatusCode::kNoSuchFile;
    case native::Code::kPermission: return StatusCode::kPermissionDenied;
    case native::Code::kUnsupported: return StatusCode::kOpUnsupported;
    default: return StatusCode::kFailure;
  }
}

Packet statusReply(std::uint32_t id, const native::Status& st) {
  if (st.ok()) return StatusPacket(id, StatusCode::kOk, "Success");
  return StatusPacket(id, statusOf(st.code), st.text);
}

Packet okReply(std::uint32_t id) { return StatusPacket(id, StatusCode::kOk, "Success"); }

Attrs attrsOf(const native::Info& info) {
  Attrs a;
  a.flags = kAttrSize | kAttrPermissions | kAttrAcModTime;
  a.size = info.size;
  a.permissions = info.mode;
  a.atime = static_cast<std::uint32_t>(std::max<std::int64_t>(info.atime, 0));
  a.mtime = static_cast<std::uint32_t>(std::max<std::int64_t>(info.mtime, 0));
  if (info.hasOwner) {
    a.flags |= kAttrUidGid;
    a.uid = info.uid;
    a.gid = info.gid;
  }
  return a;
}

native::SetAttrs setAttrsOf(const Attrs& a) {
  native::SetAttrs s;
  if (a.flags & kAttrSize) s.size = a.size;
  if (a.flags & kAttrPermissions) s.permissions = a.permissions;
  if (a.flags & kAttrUidGid) s.owner = std::make_pair(a.uid, a.gid);
  if (a.flags & kAttrAcModTime) s.times = std::make_pair(std::int64_t{a.atime}, std::int64_t{a.mtime});
  return s;
}

native::Info volumeListInfo() {
  native::Info i;
  i.mode = native::kTypeDir | 0555;
  i.links = 1;
  return i;
}

// "drwxr-xr-x" for a mode.
std::string modeString(std::uint32_t mode) {
  std::string s(10, '-');
  switch (mode & native::kTypeMask) {
    case native::kTypeDir: s[0] = 'd'; break;
    case native::kTypeSymlink: s[0] = 'l'; break;
    case native::kTypeChar: s[0] = 'c'; break;
    case native::kTypeBlock: s[0] = 'b'; break;
    case native::kTypeFifo: s[0] = 'p'; break;
    case native::kTypeSocket: s[0] = 's'; break;
    default: break;
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) s[1 + i] = rwx[i];
  }
  if (mode & 04000) s[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) s[6] = (mode & 0010) ? 's' : 'S';
  if (mode & 01000) s[9] = (mode & 0001) ? 't' : 'T';
  return s;
}

// Civil date (UTC) of a day count since 1970-01-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// "Jan  2 15:04" for times within the last six months, else "Jan  2  2006" (UTC).
std::string lsTime(std::int64_t t, std::int64_t now) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 1, d = 1;
  civilFromDays(days, y, m, d);
  const bool recent = t <= now && now - t < 182LL * 86400;
  if (recent) {
    return Sprintf("%s %s %s:%s", kMonths[m - 1], (d < 10 ? " " : "") + std::to_string(d),
                   (secs / 3600 < 10 ? "0" : "") + std::to_string(secs / 3600),
                   ((secs / 60) % 60 < 10 ? "0" : "") + std::to_string((secs / 60) % 60));
  }
  return Sprintf("%s %s  %d", kMonths[m - 1], (d < 10 ? " " : "") + std::to_string(d), y);
}

std::string padRight(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string padLeft(std::string s, std::size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

std::string handleText(std::uint32_t id) {
  std::string h(4, '\0');
  bigendian::PutUint32(h.data(), id);
  return h;
}

bool isKnownRequestType(std::uint8_t t) {
  return (t >= static_cast<std::uint8_t>(PacketType::kOpen) && t <= static_cast<std::uint8_t>(PacketType::kSymlink)) ||
         t == static_cast<std::uint8_t>(PacketType::kExtended);
}

// Account names by id, looked up once per session.
class NameCache {
 public:
  std::string User(std::uint32_t uid) { return lookup(users_, uid, true); }
  std::string Group(std::uint32_t gid) { return lookup(groups_, gid, false); }

 private:
  std::string lookup(std::unordered_map<std::uint32_t, std::string>& map, std::uint32_t id, bool user) {
    {
      std::lock_guard lock(mu_);
      auto it = map.find(id);
      if (it != map.end()) return it->second;
    }
    std::string name = user ? native::UserName(id) : native::GroupName(id);
    std::lock_guard lock(mu_);
    if (map.size() < 4096) map.emplace(id, name);
    return name;
  }
  std::mutex mu_;
  std::unordered_map<std::uint32_t, std::string> users_;
  std::unordered_map<std::uint32_t, std::string> groups_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<net::Stream> stream, Options options)
      : stream_(std::move(stream)),
        opts_(std::move(options)),
        ex_(stream_->GetExecutor()),
        pool_(opts_.fileExecutor ? *opts_.fileExecutor : sharedFilePool()),
        flavor_(platform::PathsHaveDrives() ? PathFlavor::kWindows : PathFlavor::kPosix),
        readerWake_(ex_),
        writerWake_(ex_) {
    readBuf_.resize(kReadBufferSize);
  }

  asio::awaitable<Error> Run();

 private:
  // --- setup and framing
  Error setWorkingDirectory();
  asio::awaitable<Result<Packet>> readPacket();
  asio::awaitable<Error> readMore();
  asio::awaitable<void> writerLoop(std::shared_ptr<Session> self);
  // Queues the reply to the request read as number `seq` (see nextSeq_).
  void send(std::uint64_t seq, Packet reply, std::size_t cost);
  void dispatch(Packet packet);
  Packet versionReply() const;

  // One request on its way: its packet (which `req` points into) and its places in the gates of
  // the handles it works on.
  struct Work {
    Packet packet;
    Request req;
    std::uint64_t seq = 0;
    std::size_t cost = 0;
    Admission first;   // the handle (copy-data: the source)
    Admission second;  // copy-data: the destination, when it is another handle
  };
  void admit(Work& work);

  // --- requests
  asio::awaitable<void> serve(std::shared_ptr<Session> self, std::unique_ptr<Work> work);
  asio::awaitable<Packet> handle(Work& w);
  asio::awaitable<Packet> handleOpen(const Request& req);
  asio::awaitable<Packet> handleClose(Work& w);
  asio::awaitable<Packet> handleRead(Work& w);
  asio::awaitable<Packet> handleWrite(Work& w);
  asio::awaitable<Packet> handleFstat(Work& w);
  asio::awaitable<Packet> handleFsetstat(Work& w);
  asio::awaitable<Packet> handleOpendir(const Request& req);
  asio::awaitable<Packet> handleReaddir(Work& w);
  asio::awaitable<Packet> handlePathOp(const Request& req);
  asio::awaitable<Packet> handleExtended(Work& w);
  asio::awaitable<Packet> handleCopyData(Work& w);
  asio::awaitable<Packet> handleFileOp(Work& w, std::function<Packet(native::File&)> op);

  // A buffer for a data reply (recycled when one is spare) and the way back for sent replies.
  Packet takeBuffer();
  void recycle(Packet&& p);

  std::shared_ptr<HandleEntry> findHandle(std::string_view handle) const;
  std::uint32_t addHandle(std::variant<FileHandle, DirHandle> object);

  // Runs f on the file pool and resumes on the session's executor with its result.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> offload(F f);

  // Resolves a request path; a bad path gives a reply in `fail`.
  Result<NativePath> mapPath(std::string_view path) const { return MapPath(flavor_, cwd_, path); }
  Result<std::string> realPath(const NativePath& p) const;
  std::string longName(const std::string& name, const native::Info& info, std::int64_t now);
  std::vector<NameEntry> namesOf(const std::vector<native::DirEntry>& entries);

  std::shared_ptr<net::Stream> stream_;
  Options opts_;
  asio::any_io_executor ex_;
  asio::any_io_executor pool_;
  PathFlavor flavor_;
  std::string cwd_;  // SFTP form
  NameCache names_;

  // reading
  std::vector<std::uint8_t> readBuf_;
  std::size_t readPos_ = 0;
  std::size_t readEnd_ = 0;

  // handles
  std::unordered_map<std::uint32_t, std::shared_ptr<HandleEntry>> handles_;
  std::uint32_t nextHandle_ = 1;
  std::size_t pendingOpens_ = 0;

  // flow control
  std::size_t requestsInFlight_ = 0;
  std::size_t bytesInFlight_ = 0;
  Notifier readerWake_;

  // writing. Replies leave in the order their requests came: the reply to request number n
  // waits in `held_` (slot n - nextOut_) until the replies before it are queued. The protocol
  // would allow any order, but clients depend on this one (paramiko's pipelined upload drops a
  // reply that overtakes an earlier one and then waits for it forever), and it is the order of
  // OpenSSH's server. The file work itself still runs side by side.
  struct Outgoing {
    Packet packet;
    std::size_t cost;
  };
  std::uint64_t nextSeq_ = 0;  // the number of the next request read
  std::uint64_t nextOut_ = 0;  // the number of the next reply to queue
  std::deque<std::optional<Outgoing>> held_;
  std::deque<Outgoing> outq_;
  std::vector<Packet> spare_;
  Notifier writerWake_;
  bool writerStop_ = false;
  bool writerDone_ = false;
  bool readEnded_ = false;
  Error writeErr_;
};

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Session::offload(F f) {
  using R = std::invoke_result_t<F&>;
  auto pool = pool_;
  auto init = [pool, &f](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [handler = std::move(handler), work = std::move(work), &f]() mutable {
      R result = f();
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      work.reset();
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(init, asio::use_awaitable);
}

Error Session::setWorkingDirectory() {
  std::string root = opts_.root;
  if (root.empty()) {
    native::Status st = native::WorkingDirectory(root);
    if (!st.ok()) return Errorf("sftp: working directory: %s", st.text);
  } else if (flavor_ == PathFlavor::kPosix && root[0] != '/') {
    std::string cwd;
    native::Status st = native::WorkingDirectory(cwd);
    if (!st.ok()) return Errorf("sftp: working directory: %s", st.text);
    root = cwd + "/" + root;
  }
  Result<std::string> sftpRoot = FromNativePath(flavor_, root);
  if (!sftpRoot.ok()) return Errorf("sftp: root directory: %w", sftpRoot.error());
  cwd_ = *sftpRoot;
  return {};
}

asio::awaitable<Error> Session::Run() {
  if (Error err = setWorkingDirectory()) co_return err;
  asio::co_spawn(ex_, writerLoop(shared_from_this()), asio::detached);

  Error result;
  bool initialised = false;
  for (;;) {
    while (!writeErr_ && (requestsInFlight_ >= opts_.maxRequestsInFlight || bytesInFlight_ >= opts_.maxBytesInFlight)) {
      co_await readerWake_.Wait();
    }
    if (writeErr_) break;
    Result<Packet> packet = co_await readPacket();
    if (!packet.ok()) {
      if (!Is(packet.error(), net::ErrEOF)) result = packet.error();
      break;
    }
    const auto type = static_cast<PacketType>((*packet)[0]);
    if (!initialised) {
      if (type != PacketType::kInit) {
        result = Errorf("sftp: the first packet has type %d, not INIT", static_cast<int>(type));
        break;
      }
      Result<Request> init = DecodeRequest(*packet);
      if (!init.ok()) {
        result = Errorf("sftp: %w", init.error());
        break;
      }
      initialised = true;
      ++requestsInFlight_;
      send(nextSeq_++, versionReply(), 0);
      continue;
    }
    if (type == PacketType::kInit) {
      result = Errorf("sftp: INIT received twice");
      break;
    }
    if (!isKnownRequestType(static_cast<std::uint8_t>(type)) || packet->size() < 5) {
      std::optional<std::uint32_t> id = PeekId(*packet);
      if (!id) {
        result = Errorf("sftp: packet of type %d is too short", static_cast<int>(type));
        break;
      }
      ++requestsInFlight_;
      send(nextSeq_++,
           StatusPacket(*id, StatusCode::kOpUnsupported, Sprintf("unsupported request type %d", static_cast<int>(type))),
           0);
      continue;
    }
    dispatch(std::move(*packet));
  }
  readEnded_ = true;

  // Let the requests in flight finish and their replies go out.
  while (requestsInFlight_ > 0) co_await readerWake_.Wait();
  writerStop_ = true;
  writerWake_.Notify();
  while (!writerDone_) co_await readerWake_.Wait();
  handles_.clear();
  if (result) co_return result;
  if (writeErr_ && !Is(writeErr_, net::ErrEOF)) co_return Errorf("sftp: write reply: %w", writeErr_);
  co_return Error{};
}

asio::awaitable<Error> Session::readMore() {
  if (readPos_ > 0) {
    std::memmove(readBuf_.data(), readBuf_.data() + readPos_, readEnd_ - readPos_);
    readEnd_ -= readPos_;
    readPos_ = 0;
  }
  Result<std::size_t> n = co_await stream_->ReadSome(std::span(readBuf_.data() + readEnd_, readBuf_.size() - readEnd_));
  if (!n.ok()) co_return n.error();
  readEnd_ += *n;
  co_return Error{};
}

asio::awaitable<Result<Packet>> Session::readPacket() {
  while (readEnd_ - readPos_ < 4) {
    Error err = co_await readMore();
    if (err) {
      if (Is(err, net::ErrEOF) && readEnd_ != readPos_) co_return Errorf("sftp: the stream ended inside a packet");
      if (Is(err, net::ErrEOF)) co_return err;
      if (writeErr_) co_return net::ErrEOF;  // the writer gave the stream up; it reports why
      co_return Errorf("sftp: read request: %w", err);
    }
  }
  const std::uint8_t* p = readBuf_.data() + readPos_;
  const std::uint32_t len = bigendian::Uint32(p);
  if (len == 0) co_return Errorf("sftp: empty packet");
  if (len > kMaxPacketLength) co_return Errorf("sftp: packet of %d bytes exceeds the limit of %d", len, kMaxPacketLength);
  readPos_ += 4;
  Packet packet(len);
  std::size_t have = std::min<std::size_t>(len, readEnd_ - readPos_);
  std::memcpy(packet.data(), readBuf_.data() + readPos_, have);
  readPos_ += have;
  if (readPos_ == readEnd_) readPos_ = readEnd_ = 0;
  // The rest of a large packet goes straight into it.
  while (have < len) {
    Result<std::size_t> n = co_await stream_->ReadSome(std::span(packet.data() + have, len - have));
    if (!n.ok()) {
      if (Is(n.error(), net::ErrEOF)) co_return Errorf("sftp: the stream ended inside a packet");
      if (writeErr_) co_return net::ErrEOF;
      co_return Errorf("sftp: read request: %w", n.error());
    }
    have += *n;
  }
  co_return packet;
}

asio::awaitable<void> Session::writerLoop(std::shared_ptr<Session> self) {
  std::vector<std::uint8_t> batch;
  for (;;) {
    if (outq_.empty()) {
      if (writerStop_) break;
      co_await writerWake_.Wait();
      continue;
    }
    std::vector<Outgoing> sent;
    std::span<const std::uint8_t> data;
    if (outq_.size() > 1 && outq_.front().packet.size() < kCoalesceLimit) {
      // Small replies go out together.
      batch.clear();
      while (!outq_.empty() && batch.size() + outq_.front().packet.size() <= kCoalesceLimit) {
        batch.insert(batch.end(), outq_.front().packet.begin(), outq_.front().packet.end());
        sent.push_back(std::move(outq_.front()));
        outq_.pop_front();
      }
      data = batch;
    } else {
      sent.push_back(std::move(outq_.front()));
      outq_.pop_front();
      data = sent.back().packet;
    }
    Error err;
    if (!writeErr_) err = co_await stream_->Write(data);
    for (Outgoing& o : sent) {
      --requestsInFlight_;
      bytesInFlight_ -= o.cost;
      recycle(std::move(o.packet));
    }
    if (requestsInFlight_ == 0) spare_ = std::vector<Packet>();
    if (err && !writeErr_) {
      writeErr_ = err;
      // Replies can no longer be delivered: give the stream up so that the reader stops too.
      if (!readEnded_) stream_->Abort();
    }
    readerWake_.Notify();
  }
  writerDone_ = true;
  readerWake_.Notify();
  (void)self;
}

Packet Session::takeBuffer() {
  if (spare_.empty()) return Packet();
  Packet p = std::move(spare_.back());
  spare_.pop_back();
  return p;
}

void Session::recycle(Packet&& p) {
  if (p.capacity() >= kSpareBufferMin && spare_.size() < kMaxSpareBuffers && requestsInFlight_ > 0) {
    spare_.push_back(std::move(p));
  }
}

void Session::send(std::uint64_t seq, Packet reply, std::size_t cost) {
  const std::size_t slot = static_cast<std::size_t>(seq - nextOut_);
  if (held_.size() <= slot) held_.resize(slot + 1);
  held_[slot] = Outgoing{std::move(reply), cost};
  if (slot != 0) return;
  while (!held_.empty() && held_.front()) {
    outq_.push_back(std::move(*held_.front()));
    held_.pop_front();
    ++nextOut_;
  }
  writerWake_.Notify();
}

Packet Session::versionReply() const {
  Writer w(PacketType::kVersion, 512);
  w.U32(kVersion);
  const std::pair<const char*, const char*> extensions[] = {
      {"posix-rename@openssh.com", "1"}, {"statvfs@openssh.com", "2"},
      {"fstatvfs@openssh.com", "2"},     {"hardlink@openssh.com", "1"},
      {"fsync@openssh.com", "1"},        {"lsetstat@openssh.com", "1"},
      {"limits@openssh.com", "1"},       {"expand-path@openssh.com", "1"},
      {"copy-data", "1"},                {"home-directory", "1"},
      {"users-groups-by-id@openssh.com", "1"},
  };
  for (const auto& [name, version] : extensions) {
    w.String(name);
    w.String(version);
  }
  return w.Finish();
}

void Session::dispatch(Packet packet) {
  Result<Request> req = DecodeRequest(packet);
  ++requestsInFlight_;
  const std::uint64_t seq = nextSeq_++;
  if (!req.ok()) {
    send(seq, StatusPacket(PeekId(packet).value_or(0), StatusCode::kBadMessage, "malformed request"), 0);
    return;
  }
  auto work = std::make_unique<Work>();
  work->cost = packet.size();
  if (req->type == PacketType::kRead) work->cost += std::min<std::uint64_t>(req->length, kMaxDataLength);
  bytesInFlight_ += work->cost;
  work->seq = seq;
  work->packet = std::move(packet);  // the buffer `req` points into moves along
  work->req = std::move(*req);
  admit(*work);
  asio::co_spawn(ex_, serve(shared_from_this(), std::move(work)), asio::detached);
}

// Joins the gates of the handles a request works on, now, while requests are taken in the order
// they came.
void Session::admit(Work& w) {
  const Request& req = w.req;
  std::shared_ptr<HandleEntry> entry = findHandle(req.handle);
  switch (req.type) {
    case PacketType::kRead:
      if (entry) {
        w.first = Admission(entry, Gate::Claim::Range(req.offset, std::min<std::uint64_t>(req.length, kMaxDataLength), false));
      }
      return;
    case PacketType::kWrite:
      if (entry) {
        // Every write to a handle opened for appending lands at the end, whatever its offset.
        const bool append = entry->File() != nullptr && entry->File()->append;
        w.first = Admission(entry, append ? Gate::Claim::Exclusive() : Gate::Claim::Range(req.offset, req.data.size(), true));
      }
      return;
    case PacketType::kClose:
      if (entry) {
        // Later requests no longer find the handle; earlier ones finish first.
        handles_.erase(entry->id);
        w.first = Admission(entry, Gate::Claim::Exclusive());
      }
      return;
    case PacketType::kFstat:
    case PacketType::kFsetstat:
    case PacketType::kReaddir:
      if (entry) w.first = Admission(entry, Gate::Claim::Exclusive());
      return;
    case PacketType::kExtended:
      switch (req.extension) {
        case Extension::kFsync:
          if (entry) w.first = Admission(entry, Gate::Claim::Exclusive());
          return;
        case Extension::kFstatvfs:
          if (entry) w.first = Admission(entry, Gate::Claim::Range(0, 0, false));
          return;
        case Extension::kCopyData: {
          std::shared_ptr<HandleEntry> to = findHandle(req.handle2);
          if (!entry || !to) return;
          w.first = Admission(entry, Gate::Claim::Exclusive());
          if (to != entry) w.second = Admission(to, Gate::Claim::Exclusive());
          return;
        }
        default: return;
      }
    default: return;
  }
}

asio::awaitable<void> Session::serve(std::shared_ptr<Session> self, std::unique_ptr<Work> work) {
  Packet reply = co_await handle(*work);
  const std::uint64_t seq = work->seq;
  const std::size_t cost = work->cost;
  work.reset();  // leaves the gates before the reply is queued
  self->send(seq, std::move(reply), cost);
}

std::shared_ptr<HandleEntry> Session::findHandle(std::string_view handle) const {
  if (handle.size() != 4) return nullptr;
  const std::uint32_t id = bigendian::Uint32(handle.data());
  auto it = handles_.find(id);
  return it == handles_.end() ? nullptr : it->second;
}

std::uint32_t Session::addHandle(std::variant<FileHandle, DirHandle> object) {
  while (nextHandle_ == 0 || handles_.count(nextHandle_) != 0) ++nextHandle_;
  const std::uint32_t id = nextHandle_++;
  auto entry = std::make_shared<HandleEntry>();
  entry->id = id;
  entry->object = std::move(object);
  handles_.emplace(id, std::move(entry));
  return id;
}

Packet invalidHandle(std::uint32_t id) { return StatusPacket(id, StatusCode::kFailure, "invalid handle"); }

Packet badPath(std::uint32_t id, const Error& err) { return StatusPacket(id, StatusCode::kNoSuchFile, err.Message()); }

Result<std::string> Session::realPath(const NativePath& p) const {
  if (p.volumeList) return std::string("/");
  std::string resolved;
  native::Status st = native::RealPath(p.path, resolved);
  if (!st.ok()) return Error::New(st.text);
  return FromNativePath(flavor_, resolved);
}

std::string Session::longName(const std::string& name, const native::Info& info, std::int64_t now) {
  std::string user = info.hasOwner ? names_.User(info.uid) : std::string();
  std::string group = info.hasOwner ? names_.Group(info.gid) : std::string();
  if (user.empty()) user = std::to_string(info.hasOwner ? info.uid : 0);
  if (group.empty()) group = std::to_string(info.hasOwner ? info.gid : 0);
  std::string out = modeString(info.mode);
  out += " " + padLeft(std::to_string(info.links), 3);
  out += " " + padRight(user, 8);
  out += " " + padRight(group, 8);
  out += " " + padLeft(std::to_string(info.size), 8);
  out += " " + lsTime(info.mtime, now);
  out += " " + name;
  return out;
}

std::vector<NameEntry> Session::namesOf(const std::vector<native::DirEntry>& entries) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<NameEntry> out;
  out.reserve(entries.size());
  for (const native::DirEntry& e : entries) {
    out.push_back(NameEntry{e.name, longName(e.name, e.info, now), attrsOf(e.info)});
  }
  return out;
}

asio::awaitable<Packet> Session::handle(Work& w) {
  switch (w.req.type) {
    case PacketType::kOpen: return handleOpen(w.req);
    case PacketType::kClose: return handleClose(w);
    case PacketType::kRead: return handleRead(w);
    case PacketType::kWrite: return handleWrite(w);
    case PacketType::kFstat: return handleFstat(w);
    case PacketType::kFsetstat: return handleFsetstat(w);
    case PacketType::kOpendir: return handleOpendir(w.req);
    case PacketType::kReaddir: return handleReaddir(w);
    case PacketType::kExtended: return handleExtended(w);
    default: return handlePathOp(w.req);
  }
}

asio::awaitable<Packet> Session::handleOpen(const Request& req) {
  Result<NativePath> path = mapPath(req.path);
  if (!path.ok()) co_return badPath(req.id, path.error());
  if (path->volumeList) co_return StatusPacket(req.id, StatusCode::kFailure, "the list of drives is not a file");
  if (handles_.size() + pendingOpens_ >= opts_.maxHandles) {
    co_return StatusPacket(req.id, StatusCode::kFailure, "too many open handles");
  }
  native::OpenFlags flags;
  flags.read = (req.pflags & kOpenRead) != 0;
  flags.write = (req.pflags & kOpenWrite) != 0;
  flags.append = (req.pflags & kOpenAppend) != 0;
  flags.create = (req.pflags & kOpenCreate) != 0;
  flags.truncate = (req.pflags & kOpenTruncate) != 0;
  flags.exclusive = (req.pflags & kOpenExclusive) != 0;
  if (req.attrs.flags & kAttrPermissions) flags.mode = req.attrs.permissions & 07777;
  ++pendingOpens_;
  struct Opened {
    native::Status status;
    native::File file;
  };
  const std::string nativePath = path->path;
  Opened opened = co_await offload([&] {
    Opened o;
    o.status = native::File::Open(nativePath, flags, o.file);
    return o;
  });
  --pendingOpens_;
  if (!opened.status.ok()) co_return statusReply(req.id, opened.status);
  const std::uint32_t h = addHandle(FileHandle{std::move(opened.file), nativePath, flags.append});
  co_return HandlePacket(req.id, handleText(h));
}

asio::awaitable<Packet> Session::handleClose(Work& w) {
  const Request& req = w.req;
  HandleEntry* entry = w.first.Entry();
  if (!entry) co_return invalidHandle(req.id);
  // Earlier requests on the handle finish first.
  co_await w.first.Wait();
  native::Status st;
  if (FileHandle* f = entry->File()) {
    st = co_await offload([&] { return f->file.Close(); });
  } else {
    DirHandle* d = entry->Dir();
    co_await offload([&] {
      d->dir = native::Dir();
      return 0;
    });
  }
  w.first.Leave();
  co_return statusReply(req.id, st);
}

asio::awaitable<Packet> Session::handleFileOp(Work& w, std::function<Packet(native::File&)> op) {
  HandleEntry* entry = w.first.Entry();
  if (!entry) co_return invalidHandle(w.req.id);
  FileHandle* f = entry->File();
  if (f == nullptr) co_return StatusPacket(w.req.id, StatusCode::kFailure, "not a file handle");
  co_await w.first.Wait();
  Packet reply = co_await offload([&] { return op(f->file); });
  w.first.Leave();
  co_return reply;
}

asio::awaitable<Packet> Session::handleRead(Work& w) {
  const Request& req = w.req;
  const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(req.length, kMaxDataLength));
  const std::uint32_t id = req.id;
  const std::uint64_t offset = req.offset;
  // Named before the co_await: g++ 12 destroys a temporary with an owning capture twice.
  std::function<Packet(native::File&)> op = [id, offset, len, buf = takeBuffer()](native::File& file) mutable {
    // length, type, id, data length, data; written in place over a recycled buffer, whose old
    // bytes need no clearing (growing it only fills the part beyond its old size).
    constexpr std::size_t kHeader = 13;
    buf.resize(kHeader + len);
    std::size_t n = 0;
    native::Status st = file.ReadAt(offset, std::span(buf.data() + kHeader, len), n);
    if (!st.ok()) return statusReply(id, st);
    if (n == 0 && len > 0) return StatusPacket(id, StatusCode::kEOF, "End of file");
    buf.resize(kHeader + n);
    bigendian::PutUint32(buf.data(), static_cast<std::uint32_t>(kHeader - 4 + n));
    buf[4] = static_cast<std::uint8_t>(PacketType::kData);
    bigendian::PutUint32(buf.data() + 5, id);
    bigendian::PutUint32(buf.data() + 9, static_cast<std::uint32_t>(n));
    return std::move(buf);
  };
  co_return co_await handleFileOp(w, std::move(op));
}

asio::awaitable<Packet> Session::handleWrite(Work& w) {
  const std::uint32_t id = w.req.id;
  const std::uint64_t offset = w.req.offset;
  const std::span<const std::uint8_t> data = w.req.data;
  co_return co_await handleFileOp(w, [id, offset, data](native::File& file) {
    return statusReply(id, file.WriteAt(offset, data));
  });
}

asio::awaitable<Packet> Session::handleFstat(Work& w) {
  const Request& req = w.req;
  HandleEntry* entry = w.first.Entry();
  if (!entry) co_return invalidHandle(req.id);
  co_await w.first.Wait();
  Packet reply = co_await offload([&] {
    native::Info info;
    native::Status st;
    if (FileHandle* f = entry->File()) {
      st = f->file.Stat(info);
    } else if (entry->Dir()->volumeList) {
      info = volumeListInfo();
    } else {
      st = native::StatPath(entry->Dir()->nativePath, true, info);
    }
    return st.ok() ? AttrsPacket(req.id, attrsOf(info)) : statusReply(req.id, st);
  });
  w.first.Leave();
  co_return reply;
}

asio::awaitable<Packet> Session::handleFsetstat(Work& w) {
  const Request& req = w.req;
  HandleEntry* entry = w.first.Entry();
  if (!entry) co_return invalidHandle(req.id);
  const native::SetAttrs attrs = setAttrsOf(req.attrs);
  co_await w.first.Wait();
  Packet reply = co_await offload([&] {
    if (FileHandle* f = entry->File()) return statusReply(req.id, f->file.SetAttributes(attrs));
    if (entry->Dir()->volumeList) return StatusPacket(req.id, StatusCode::kPermissionDenied, "the list of drives cannot change");
    return statusReply(req.id, native::SetPathAttributes(entry->Dir()->nativePath, attrs, true));
  });
  w.first.Leave();
  co_return reply;
}

asio::awaitable<Packet> Session::handleOpendir(const Request& req) {
  Result<NativePath> path = mapPath(req.path);
  if (!path.ok()) co_return badPath(req.id, path.error());
  if (handles_.size() + pendingOpens_ >= opts_.maxHandles) {
    co_return StatusPacket(req.id, StatusCode::kFailure, "too many open handles");
  }
  DirHandle d;
  d.nativePath = path->path;
  d.volumeList = path->volumeList;
  if (!d.volumeList) {
    ++pendingOpens_;
    native::Status st = co_await offload([&] { return native::Dir::Open(d.nativePath, d.dir); });
    --pendingOpens_;
    if (!st.ok()) co_return statusReply(req.id, st);
  }
  const std::uint32_t h = addHandle(std::move(d));
  co_return HandlePacket(req.id, handleText(h));
}

asio::awaitable<Packet> Session::handleReaddir(Work& w) {
  const Request& req = w.req;
  HandleEntry* entry = w.first.Entry();
  if (!entry) co_return invalidHandle(req.id);
  DirHandle* d = entry->Dir();
  if (d == nullptr) co_return StatusPacket(req.id, StatusCode::kFailure, "not a directory handle");
  co_await w.first.Wait();
  Packet reply = co_await offload([&] {
    std::vector<native::DirEntry> entries;
    if (d->done) return StatusPacket(req.id, StatusCode::kEOF, "End of file");
    if (d->volumeList) {
      for (const std::string& v : platform::ListVolumes()) entries.push_back(native::DirEntry{v, volumeListInfo()});
      d->done = true;
    } else {
      native::Status st = d->dir.Next(kReaddirBatch, entries);
      if (!st.ok()) return statusReply(req.id, st);
    }
    if (entries.empty()) {
      d->done = true;
      return StatusPacket(req.id, StatusCode::kEOF, "End of file");
    }
    return NamePacket(req.id, namesOf(entries));
  });
  w.first.Leave();
  co_return reply;
}

asio::awaitable<Packet> Session::handlePathOp(const Request& req) {
  Result<NativePath> path = mapPath(req.path);
  if (!path.ok()) co_return badPath(req.id, path.error());
  Result<NativePath> path2 = NativePath{};
  if (req.type == PacketType::kRename) {
    path2 = mapPath(req.path2);
    if (!path2.ok()) co_return badPath(req.id, path2.error());
  }
  if (req.type == PacketType::kSymlink) {
    // OpenSSH's order: the first string is the target, the second the link to create.
    path2 = mapPath(req.path2);
    if (!path2.ok()) co_return badPath(req.id, path2.error());
  }
  if (path->volumeList || path2->volumeList) {
    switch (req.type) {
      case PacketType::kStat:
      case PacketType::kLstat: co_return AttrsPacket(req.id, attrsOf(volumeListInfo()));
      case PacketType::kRealpath: co_return NamePacket(req.id, {NameEntry{"/", "/", Attrs{}}});
      default: co_return StatusPacket(req.id, StatusCode::kPermissionDenied, "the list of drives cannot change");
    }
  }
  // A symbolic link's target is stored as given (relative targets stay relative); an absolute
  // one is stored in native form.
  std::string target(req.path);
  if (req.type == PacketType::kSymlink && flavor_ == PathFlavor::kWindows) {
    if (!target.empty() && target[0] == '/') {
      target = path->path;
    } else {
      std::replace(target.begin(), target.end(), '/', '\\');
    }
  }
  const std::string p1 = path->path;
  const std::string p2 = path2->path;
  co_return co_await offload([&]() -> Packet {
    const std::uint32_t id = req.id;
    switch (req.type) {
      case PacketType::kStat:
      case PacketType::kLstat: {
        native::Info info;
        native::Status st = native::StatPath(p1, req.type == PacketType::kStat, info);
        return st.ok() ? AttrsPacket(id, attrsOf(info)) : statusReply(id, st);
      }
      case PacketType::kSetstat: return statusReply(id, native::SetPathAttributes(p1, setAttrsOf(req.attrs), true));
      case PacketType::kRemove: return statusReply(id, native::RemoveFile(p1));
      case PacketType::kMkdir: {
        const std::uint32_t mode = (req.attrs.flags & kAttrPermissions) ? (req.attrs.permissions & 07777) : 0777;
        return statusReply(id, native::MakeDir(p1, mode));
      }
      case PacketType::kRmdir: return statusReply(id, native::RemoveDir(p1));
      case PacketType::kRename: return statusReply(id, native::Rename(p1, p2, false));
      case PacketType::kSymlink: return statusReply(id, native::MakeSymlink(target, p2));
      case PacketType::kReadlink: {
        std::string link;
        native::Status st = native::ReadLink(p1, link);
        if (!st.ok()) return statusReply(id, st);
        if (flavor_ == PathFlavor::kWindows) {
          Result<std::string> s = FromNativePath(flavor_, link);
          if (s.ok()) {
            link = *s;
          } else {
            std::replace(link.begin(), link.end(), '\\', '/');
          }
        }
        return NamePacket(id, {NameEntry{link, link, Attrs{}}});
      }
      case PacketType::kRealpath: {
        Result<std::string> real = realPath(*path);
        if (!real.ok()) {
          native::Info ignored;
          native::Status st = native::StatPath(p1, true, ignored);
          if (!st.ok()) return statusReply(id, st);
          return StatusPacket(id, StatusCode::kFailure, real.error().Message());
        }
        return NamePacket(id, {NameEntry{*real, *real, Attrs{}}});
      }
      default: return StatusPacket(id, StatusCode::kOpUnsupported, "unsupported request");
    }
  });
}

Packet volumeReply(std::uint32_t id, const native::VolumeInfo& v) {
  Writer w(PacketType::kExtendedReply, 96);
  w.U32(id);
  for (std::uint64_t x : {v.blockSize, v.fragmentSize, v.blocks, v.blocksFree, v.blocksAvailable, v.files,
                          v.filesFree, v.filesAvailable, v.id, v.flags, v.nameMax}) {
    w.U64(x);
  }
  return w.Finish();
}

asio::awaitable<Packet> Session::handleExtended(Work& w) {
  const Request& req = w.req;
  const std::uint32_t id = req.id;
  switch (req.extension) {
    case Extension::kLimits: {
      Writer w(PacketType::kExtendedReply, 40);
      w.U32(id);
      w.U64(kMaxPacketLength);
      w.U64(kMaxDataLength);
      w.U64(kMaxDataLength);
      w.U64(opts_.maxHandles);
      co_return w.Finish();
    }
    case Extension::kFsync:
      co_return co_await handleFileOp(w, [id](native::File& f) { return statusReply(id, f.Sync()); });
    case Extension::kFstatvfs:
      co_return co_await handleFileOp(w, [id](native::File& f) {
        native::VolumeInfo v;
        native::Status st = f.Volume(v);
        return st.ok() ? volumeReply(id, v) : statusReply(id, st);
      });
    case Extension::kCopyData: co_return co_await handleCopyData(w);
    case Extension::kUsersGroupsById: {
      co_return co_await offload([&] {
        Writer users(PacketType::kExtendedReply), groups(PacketType::kExtendedReply);
        std::string u, g;
        for (std::uint32_t uid : req.ids) {
          std::string n = names_.User(uid);
          bigendian::AppendUint32(u, static_cast<std::uint32_t>(n.size()));
          u += n;
        }
        for (std::uint32_t gid : req.ids2) {
          std::string n = names_.Group(gid);
          bigendian::AppendUint32(g, static_cast<std::uint32_t>(n.size()));
          g += n;
        }
        Writer w(PacketType::kExtendedReply, u.size() + g.size() + 16);
        w.U32(id);
        w.String(u);
        w.String(g);
        return w.Finish();
      });
    }
    case Extension::kHomeDirectory:
    case Extension::kExpandPath: {
      std::string path(req.path);
      std::string home;
      bool tilde = false;
      std::string rest;
      if (req.extension == Extension::kHomeDirectory) {
        tilde = true;
        home = path;  // the user name
      } else if (!path.empty() && path[0] == '~') {
        tilde = true;
        const std::size_t slash = path.find('/');
        home = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
      }
      co_return co_await offload([&]() -> Packet {
        std::string resolvedPath = path;
        if (tilde) {
          std::string dir;
          native::Status st = native::HomeDirectory(home, dir);
          if (!st.ok()) return statusReply(id, st);
          Result<std::string> s = FromNativePath(flavor_, dir);
          if (!s.ok()) return StatusPacket(id, StatusCode::kFailure, s.error().Message());
          resolvedPath = rest.empty() ? *s : *s + "/" + rest;
        }
        Result<NativePath> np = mapPath(resolvedPath);
        if (!np.ok()) return badPath(id, np.error());
        Result<std::string> real = realPath(*np);
        if (!real.ok()) return StatusPacket(id, StatusCode::kNoSuchFile, real.error().Message());
        return NamePacket(id, {NameEntry{*real, *real, Attrs{}}});
      });
    }
    case Extension::kPosixRename:
    case Extension::kHardlink:
    case Extension::kStatvfs:
    case Extension::kLsetstat: {
      Result<NativePath> path = mapPath(req.path);
      if (!path.ok()) co_return badPath(id, path.error());
      Result<NativePath> path2 = NativePath{};
      if (req.extension == Extension::kPosixRename || req.extension == Extension::kHardlink) {
        path2 = mapPath(req.path2);
        if (!path2.ok()) co_return badPath(id, path2.error());
      }
      if (path->volumeList || path2->volumeList) {
        co_return StatusPacket(id, StatusCode::kOpUnsupported, "not supported on the list of drives");
      }
      const std::string p1 = path->path, p2 = path2->path;
      co_return co_await offload([&]() -> Packet {
        switch (req.extension) {
          case Extension::kPosixRename: return statusReply(id, native::Rename(p1, p2, true));
          case Extension::kHardlink: return statusReply(id, native::MakeHardLink(p1, p2));
          case Extension::kLsetstat: return statusReply(id, native::SetPathAttributes(p1, setAttrsOf(req.attrs), false));
          default: {
            native::VolumeInfo v;
            native::Status st = native::VolumeOf(p1, v);
            return st.ok() ? volumeReply(id, v) : statusReply(id, st);
          }
        }
      });
    }
    default:
      co_return StatusPacket(id, StatusCode::kOpUnsupported, Sprintf("unsupported extension %q", req.extensionName));
  }
}

asio::awaitable<Packet> Session::handleCopyData(Work& w) {
  const Request& req = w.req;
  HandleEntry* from = w.first.Entry();
  HandleEntry* to = w.second.Entry() != nullptr ? w.second.Entry() : from;
  if (!from || !to) co_return invalidHandle(req.id);
  if (from->File() == nullptr || to->File() == nullptr) {
    co_return StatusPacket(req.id, StatusCode::kFailure, "not a file handle");
  }
  if (from == to) {
    const std::uint64_t readEnd = req.length == 0 ? UINT64_MAX : req.offset + req.length;
    const std::uint64_t writeEnd = req.length == 0 ? UINT64_MAX : req.offset2 + req.length;
    if (req.offset < writeEnd && req.offset2 < readEnd) {
      co_return StatusPacket(req.id, StatusCode::kFailure, "source and destination ranges overlap");
    }
  }
  // Both gates were joined when the request came, so two copies in opposite directions wait for
  // each other only in request order.
  co_await w.first.Wait();
  if (w.second.Entry() != nullptr) co_await w.second.Wait();
  Packet reply = co_await offload([&]() -> Packet {
    std::vector<std::uint8_t> buf(kMaxDataLength);
    std::uint64_t left = req.length;
    std::uint64_t readAt = req.offset, writeAt = req.offset2;
    while (req.length == 0 || left > 0) {
      std::size_t want = buf.size();
      if (req.length != 0 && left < want) want = static_cast<std::size_t>(left);
      std::size_t n = 0;
      native::Status st = from->File()->file.ReadAt(readAt, std::span(buf.data(), want), n);
      if (!st.ok()) return statusReply(req.id, st);
      if (n == 0) break;
      st = to->File()->file.WriteAt(writeAt, std::span(buf.data(), n));
      if (!st.ok()) return statusReply(req.id, st);
      readAt += n;
      writeAt += n;
      if (req.length != 0) left -= n;
    }
    return okReply(req.id);
  });
  w.second.Leave();
  w.first.Leave();
  co_return reply;
}

}  // namespace

asio::awaitable<Error> ServeSFTP(std::shared_ptr<net::Stream> stream, std::string root) {
  Options options;
  options.root = std::move(root);
  co_return co_await ServeSFTP(std::move(stream), std::move(options));
}

asio::awaitable<Error> ServeSFTP(std::shared_ptr<net::Stream> stream, Options options) {
  if (!stream) co_return Errorf("sftp: no stream");
  if (options.maxHandles == 0) options.maxHandles = 1;
  if (options.maxRequestsInFlight == 0) options.maxRequestsInFlight = 1;
  if (options.maxBytesInFlight < kMaxPacketLength + kMaxDataLength) options.maxBytesInFlight = kMaxPacketLength + kMaxDataLength;
  auto session = std::make_shared<Session>(std::move(stream), std::move(options));
  co_return co_await session->Run();
}

}  // namespace vexil::sftp
