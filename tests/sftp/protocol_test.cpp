// The engine driven by a raw client over a socket pair: what OpenSSH's client never sends.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/big_endian.hpp"
#include "sftp/protocol.hpp"
#include "sftp/server.hpp"
#include "sftp/wire.hpp"
#include "test_support.hpp"

namespace vexil::sftp::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Reply {
  PacketType type{};
  std::uint32_t id = 0;
  Bytes body;  // after the id
  std::uint32_t Status() const {
    return bigendian::Uint32(body.data());
  }
  std::string String(std::size_t at = 0) const {
    Reader r(std::span<const std::uint8_t>(body.data() + at, body.size() - at));
    std::string_view s;
    return r.String(s) ? std::string(s) : std::string();
  }
};

// A request packet, built field by field.
struct Req {
  Bytes b{0, 0, 0, 0};
  Req(PacketType t, std::uint32_t id) {
    b.push_back(static_cast<std::uint8_t>(t));
    U32(id);
  }
  Req& U32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Req& U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v >> 32));
    return U32(static_cast<std::uint32_t>(v));
  }
  Req& Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes Done() {
    const std::uint32_t n = static_cast<std::uint32_t>(b.size() - 4);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
    return b;
  }
};

// The engine on one end of a socket pair, run on its own thread; the test holds the other end.
class Harness {
 public:
  explicit Harness(Options options = {}) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    client_ = fds[1];
    auto stream = DescriptorStream::New(io_.get_executor(), fds[0], dup(fds[0]));
    boost::asio::co_spawn(io_, ServeSFTP(stream, std::move(options)), [this](std::exception_ptr e, Error err) {
      result_ = e ? Error::New("exception") : err;
      finished_ = true;
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Harness() {
    if (client_ >= 0) close(client_);
    thread_.join();
  }

  void Send(const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(client_, data.data() + done, data.size() - done);
      if (n <= 0) throw std::runtime_error("write to engine failed");
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads exactly n bytes; false at the end of the stream or after 30 s.
  bool ReadExact(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{client_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t r = read(client_, out + done, n - done);
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }

  std::optional<Reply> Receive() {
    std::uint8_t len[4];
    if (!ReadExact(len, 4)) return std::nullopt;
    const std::uint32_t n = bigendian::Uint32(len);
    Bytes body(n);
    if (n < 5 || !ReadExact(body.data(), n)) return std::nullopt;
    Reply r;
    r.type = static_cast<PacketType>(body[0]);
    r.id = bigendian::Uint32(body.data() + 1);
    r.body.assign(body.begin() + 5, body.end());
    return r;
  }

  Reply Call(Bytes request) {
    Send(request);
    std::optional<Reply> r = Receive();
    if (!r) throw std::runtime_error("no reply");
    return *r;
  }

  Reply Init() {
    Bytes init{0, 0, 0, 5, static_cast<std::uint8_t>(PacketType::kInit), 0, 0, 0, 3};
    return Call(init);
  }

  // Ends the client side and waits (bounded) for the engine's result.
  Error Finish() {
    shutdown(client_, SHUT_WR);
    std::uint8_t sink[4096];
    while (ReadExact(sink, 1)) {
    }
    for (int i = 0; i < 3000 && !finished_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(finished_.load()) << "engine did not end";
    return finished_ ? result_ : Error::New("still running");
  }

  std::string OpenHandle(const std::string& path, std::uint32_t pflags, std::uint32_t id = 1) {
    Reply r = Call(Req(PacketType::kOpen, id).Str(path).U32(pflags).U32(0).Done());
    if (r.type != PacketType::kHandle) throw std::runtime_error("open failed: " + r.String(4));
    return r.String();
  }

 private:
  boost::asio::io_context io_;
  std::thread thread_;
  int client_ = -1;
  std::atomic<bool> finished_{false};
  Error result_;
};

TEST(Protocol, VersionAnnouncesExtensionsAndLimits) {
  Harness h;
  Reply v = h.Init();
  ASSERT_EQ(v.type, PacketType::kVersion);
  EXPECT_EQ(v.id, 3u);
  std::map<std::string, std::string> ext;
  Reader r(v.body);
  std::string_view name, value;
  while (r.String(name) && r.String(value)) ext[std::string(name)] = std::string(value);
  for (const char* want : {"limits@openssh.com", "posix-rename@openssh.com", "statvfs@openssh.com",
                           "fstatvfs@openssh.com", "fsync@openssh.com", "expand-path@openssh.com",
                           "hardlink@openssh.com", "copy-data", "users-groups-by-id@openssh.com",
                           "lsetstat@openssh.com"}) {
    EXPECT_EQ(ext.count(want), 1u) << want;
  }
  Reply lim = h.Call(Req(PacketType::kExtended, 9).Str("limits@openssh.com").Done());
  ASSERT_EQ(lim.type, PacketType::kExtendedReply);
  Reader lr(lim.body);
  std::uint64_t packet = 0, readLen = 0, writeLen = 0, handles = 0;
  ASSERT_TRUE(lr.U64(packet) && lr.U64(readLen) && lr.U64(writeLen) && lr.U64(handles));
  EXPECT_EQ(readLen, 256u * 1024);
  EXPECT_EQ(writeLen, 256u * 1024);
  EXPECT_GT(packet, writeLen);
  EXPECT_EQ(handles, 256u);
  EXPECT_FALSE(h.Finish()) << "the end of the stream is a normal end";
}

TEST(Protocol, MalformedRequestsGetBadMessageAndTheSessionGoesOn) {
  TempDir dir;
  Harness h;
  h.Init();
  // A path length beyond the packet.
  Reply r = h.Call(Req(PacketType::kOpen, 11).U32(1000).Done());
  EXPECT_EQ(r.type, PacketType::kStatus);
  EXPECT_EQ(r.id, 11u);
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kBadMessage));
  // Attributes cut short.
  r = h.Call(Req(PacketType::kSetstat, 12).Str(dir.Path()).U32(kAttrSize | kAttrUidGid).U64(1).Done());
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kBadMessage));
  // Unknown request types and extensions.
  r = h.Call(Req(static_cast<PacketType>(77), 13).Done());
  EXPECT_EQ(r.id, 13u);
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kOpUnsupported));
  r = h.Call(Req(PacketType::kExtended, 14).Str("nothing@example.com").Done());
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kOpUnsupported));
  // A NUL inside a path.
  r = h.Call(Req(PacketType::kStat, 15).Str(std::string(dir.Path() + std::string("\0x", 2))).Done());
  EXPECT_EQ(r.type, PacketType::kStatus);
  EXPECT_NE(r.Status(), static_cast<std::uint32_t>(StatusCode::kOk));
  // Still serving.
  r = h.Call(Req(PacketType::kStat, 16).Str(dir.Path()).Done());
  EXPECT_EQ(r.type, PacketType::kAttrs);
  EXPECT_FALSE(h.Finish());
}

TEST(Protocol, FramingFaultsEndTheSessionWithAnError) {
  struct Case {
    const char* name;
    Bytes data;
    bool init;
    const char* want;
  } cases[] = {
      {"over the cap", Bytes{0x00, 0x04, 0x04, 0x01, 3, 0, 0, 0, 1}, true, "exceeds the limit"},
      {"huge", Bytes{0xff, 0xff, 0xff, 0xff}, true, "exceeds the limit"},
      {"empty", Bytes{0, 0, 0, 0}, true, "empty packet"},
      {"no INIT", Req(PacketType::kStat, 1).Str("/").Done(), false, "not INIT"},
      {"INIT twice", Bytes{0, 0, 0, 5, 1, 0, 0, 0, 3}, true, "INIT received twice"},
      {"too short for an id", Bytes{0, 0, 0, 2, 17, 0}, true, "too short"},
      {"cut off", Bytes{0, 0, 0, 50, 17, 0, 0}, true, "ended inside a packet"},
  };
  for (const Case& c : cases) {
    Harness h;
    if (c.init) h.Init();
    h.Send(c.data);
    Error err = h.Finish();
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
  }
}

TEST(Protocol, HandleCapAndInvalidHandles) {
  TempDir dir;
  WriteFile(dir.File("f"), "content");
  Options o;
  o.maxHandles = 3;
  Harness h(o);
  h.Init();
  std::vector<std::string> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(h.OpenHandle(dir.File("f"), kOpenRead, 100 + i));
  Reply r = h.Call(Req(PacketType::kOpen, 200).Str(dir.File("f")).U32(kOpenRead).U32(0).Done());
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kFailure));
  EXPECT_EQ(r.String(4), "too many open handles");
  r = h.Call(Req(PacketType::kOpendir, 201).Str(dir.Path()).Done());
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kFailure));
  r = h.Call(Req(PacketType::kClose, 202).Str(handles[0]).Done());
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kOk));
  h.OpenHandle(dir.File("f"), kOpenRead, 203);
  // Closed, unknown, and malformed handles.
  for (const std::string& bad : {handles[0], std::string("\xff\xff\xff\xff", 4), std::string("x"), std::string()}) {
    r = h.Call(Req(PacketType::kRead, 300).Str(bad).U64(0).U32(10).Done());
    EXPECT_EQ(r.type, PacketType::kStatus);
    EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kFailure));
  }
  // A directory handle is not a file handle.
  r = h.Call(Req(PacketType::kClose, 301).Str(handles[1]).Done());
  std::string dh = h.Call(Req(PacketType::kOpendir, 302).Str(dir.Path()).Done()).String();
  r = h.Call(Req(PacketType::kRead, 303).Str(dh).U64(0).U32(10).Done());
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kFailure));
  EXPECT_FALSE(h.Finish());
}

// Many READs and WRITEs in flight; with a small cap the engine holds the client back and still
// answers every request. Large reads go through recycled reply buffers: a short read at the end
// must carry exactly its bytes and nothing left over from an earlier reply.
TEST(Protocol, PipelinedRequestsAllGetTheirReplies) {
  struct Case {
    std::size_t cap, chunk, count;
  };
  for (const Case c : {Case{64, 32 * 1024, 64}, Case{3, 32 * 1024, 64}, Case{64, 256 * 1024, 24}}) {
    const std::size_t cap = c.cap, chunk = c.chunk, count = c.count;
    TempDir dir;
    const std::size_t tail = 1000;  // the file ends 1000 bytes into one more chunk
    const std::string data = RandomBytes(chunk * count + tail);
    WriteFile(dir.File("src"), data);
    Options o;
    o.maxRequestsInFlight = cap;
    Harness h(o);
    h.Init();
    std::string src = h.OpenHandle(dir.File("src"), kOpenRead, 1);
    std::string dst = h.OpenHandle(dir.File("dst"), kOpenWrite | kOpenCreate | kOpenTruncate, 2);
    // Requests go out from a second thread while this one collects replies: with a small cap
    // the engine stops reading until replies are taken.
    std::thread sender([&] {
      for (std::size_t i = 0; i < count; ++i) h.Send(Req(PacketType::kRead, 1000 + i).Str(src).U64(i * chunk).U32(chunk).Done());
      h.Send(Req(PacketType::kRead, 999).Str(src).U64(count * chunk).U32(chunk).Done());
      // Writes in reverse order of offset.
      for (std::size_t i = count; i-- > 0;) {
        h.Send(Req(PacketType::kWrite, 2000 + i).Str(dst).U64(i * chunk).Str(std::string_view(data).substr(i * chunk, chunk)).Done());
      }
    });
    std::map<std::uint32_t, Reply> replies;
    for (std::size_t i = 0; i < 2 * count + 1; ++i) {
      std::optional<Reply> r = h.Receive();
      if (!r) break;
      replies[r->id] = *r;
    }
    sender.join();
    ASSERT_EQ(replies.size(), 2 * count + 1) << "cap " << cap << " chunk " << chunk;
    ASSERT_EQ(replies[999].type, PacketType::kData);
    EXPECT_TRUE(replies[999].String() == data.substr(count * chunk)) << "short read at the end";
    for (std::size_t i = 0; i < count; ++i) {
      const Reply& r = replies[1000 + i];
      ASSERT_EQ(r.type, PacketType::kData);
      EXPECT_TRUE(r.String() == data.substr(i * chunk, chunk)) << "read " << i;
      EXPECT_EQ(replies[2000 + i].Status(), 0u) << "write " << i;
    }
    h.Call(Req(PacketType::kClose, 3).Str(dst).Done());
    EXPECT_TRUE(ReadFile(dir.File("dst")) == data.substr(0, chunk * count));
    EXPECT_FALSE(h.Finish());
  }
}

// Releases held file work before the engine is waited for.
struct ReleaseAtEnd {
  HeldFileWork& files;
  ~ReleaseAtEnd() { files.Release(); }
};

// Replies leave in the order their requests came, however the file work finishes: paramiko's
// pipelined upload drops a reply that overtakes an earlier one and then waits for it forever.
TEST(Protocol, RepliesLeaveInRequestOrder) {
  TempDir dir;
  WriteFile(dir.File("f"), "content");
  HeldFileWork files;
  Options o;
  o.fileExecutor = files.GetExecutor();
  Harness h(o);
  ReleaseAtEnd release{files};  // a failed check must not leave the engine waiting for the job
  h.Init();
  const std::string f = h.OpenHandle(dir.File("f"), kOpenRead, 1);
  files.HoldNext();
  h.Send(Req(PacketType::kRead, 10).Str(f).U64(0).U32(7).Done());
  ASSERT_TRUE(files.WaitHeld());
  h.Send(Req(PacketType::kStat, 11).Str(dir.File("f")).Done());
  h.Send(Req(PacketType::kLstat, 12).Str(dir.Path()).Done());
  ASSERT_TRUE(files.WaitCompleted(2)) << "the later requests' work waits for the held one";
  files.Release();
  std::vector<std::uint32_t> order;
  for (int i = 0; i < 3; ++i) {
    std::optional<Reply> r = h.Receive();
    ASSERT_TRUE(r.has_value());
    order.push_back(r->id);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_FALSE(h.Finish());
}

// A request whose byte range overlaps an earlier write on the same handle (or a write
// overlapping an earlier request) takes effect after it; disjoint ones run meanwhile.
TEST(Protocol, OverlappingRequestsOnAHandleWaitForEarlierOnes) {
  TempDir dir;
  WriteFile(dir.File("f"), "........");
  HeldFileWork files;
  Options o;
  o.fileExecutor = files.GetExecutor();
  Harness h(o);
  ReleaseAtEnd release{files};  // a failed check must not leave the engine waiting for the job
  h.Init();
  const std::string f = h.OpenHandle(dir.File("f"), kOpenRead | kOpenWrite, 1);
  files.HoldNext();
  h.Send(Req(PacketType::kWrite, 20).Str(f).U64(0).Str("AAAAAA").Done());
  ASSERT_TRUE(files.WaitHeld());
  h.Send(Req(PacketType::kWrite, 21).Str(f).U64(4).Str("BBBB").Done());   // overlaps 20
  h.Send(Req(PacketType::kRead, 22).Str(f).U64(0).U32(8).Done());         // after 20 and 21
  h.Send(Req(PacketType::kWrite, 23).Str(f).U64(16).Str("C").Done());      // disjoint: runs now
  h.Send(Req(PacketType::kRead, 24).Str(f).U64(8).U32(4).Done());         // disjoint: runs now
  ASSERT_TRUE(files.WaitCompleted(2)) << "disjoint requests run while an earlier one is held";
  files.Release();
  std::map<std::uint32_t, Reply> replies;
  for (int i = 0; i < 5; ++i) {
    std::optional<Reply> r = h.Receive();
    ASSERT_TRUE(r.has_value());
    replies[r->id] = *r;
  }
  for (std::uint32_t id : {20u, 21u, 23u}) EXPECT_EQ(replies[id].Status(), 0u) << id;
  ASSERT_EQ(replies[22].type, PacketType::kData);
  EXPECT_EQ(replies[22].String(), "AAAABBBB");
  h.Call(Req(PacketType::kClose, 2).Str(f).Done());
  EXPECT_EQ(ReadFile(dir.File("f")), std::string("AAAABBBB") + std::string(8, '\0') + "C");
  EXPECT_FALSE(h.Finish());
}

// Many pipelined, overlapping writes and reads on one handle, sent at once: every read sees, and
// the file ends with, what running the requests one at a time in their order gives.
TEST(Protocol, PipelinedOverlappingRequestsTakeEffectInRequestOrder) {
  constexpr std::size_t kFile = 4096;
  constexpr int kIterations = 150;
  constexpr int kRequests = 48;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  TempDir dir;
  Harness h;
  h.Init();
  for (int it = 0; it < kIterations; ++it) {
    std::string model = RandomBytes(kFile);
    const std::string path = dir.File("f" + std::to_string(it));
    WriteFile(path, model);
    const std::string f = h.OpenHandle(path, kOpenRead | kOpenWrite, 1);
    Bytes batch;
    std::map<std::uint32_t, std::string> wantRead;
    for (int i = 0; i < kRequests; ++i) {
      // Small ranges in a small file: most requests overlap several others.
      const std::size_t offset = rng() % (kFile - 1);
      const std::size_t length = 1 + rng() % std::min<std::size_t>(768, kFile - offset);
      const std::uint32_t id = 100 + static_cast<std::uint32_t>(i);
      Bytes req;
      if (rng() % 3 == 0) {
        req = Req(PacketType::kRead, id).Str(f).U64(offset).U32(static_cast<std::uint32_t>(length)).Done();
        wantRead[id] = model.substr(offset, length);
      } else {
        const std::string data = RandomBytes(length);
        req = Req(PacketType::kWrite, id).Str(f).U64(offset).Str(data).Done();
        model.replace(offset, length, data);
      }
      batch.insert(batch.end(), req.begin(), req.end());
    }
    h.Send(batch);
    for (int i = 0; i < kRequests; ++i) {
      std::optional<Reply> r = h.Receive();
      ASSERT_TRUE(r.has_value());
      auto want = wantRead.find(r->id);
      if (want == wantRead.end()) {
        ASSERT_EQ(r->Status(), 0u) << "write " << r->id;
        continue;
      }
      ASSERT_EQ(r->type, PacketType::kData) << "read " << r->id;
      ASSERT_TRUE(r->String() == want->second) << "iteration " << it << ": read " << r->id << " saw other bytes";
    }
    ASSERT_EQ(h.Call(Req(PacketType::kClose, 2).Str(f).Done()).Status(), 0u);
    ASSERT_TRUE(ReadFile(path) == model) << "iteration " << it << ": the file differs from request order";
  }
  EXPECT_FALSE(h.Finish());
}

TEST(Protocol, ReadsWritesAndExtensions) {
  TempDir dir;
  WriteFile(dir.File("f"), "0123456789");
  Harness h;
  h.Init();
  std::string f = h.OpenHandle(dir.File("f"), kOpenRead | kOpenWrite, 1);
  // A short read at the end, then EOF; a length over the limit is shortened.
  Reply r = h.Call(Req(PacketType::kRead, 2).Str(f).U64(8).U32(100).Done());
  ASSERT_EQ(r.type, PacketType::kData);
  EXPECT_EQ(r.String(), "89");
  r = h.Call(Req(PacketType::kRead, 3).Str(f).U64(10).U32(100).Done());
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kEOF));
  // copy-data within the file (ranges apart), then FSTAT sees the new size.
  r = h.Call(Req(PacketType::kExtended, 4).Str("copy-data").Str(f).U64(0).U64(4).Str(f).U64(10).Done());
  EXPECT_EQ(r.Status(), 0u) << r.String(4);
  r = h.Call(Req(PacketType::kExtended, 5).Str("copy-data").Str(f).U64(0).U64(4).Str(f).U64(2).Done());
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kFailure)) << "overlapping copy";
  r = h.Call(Req(PacketType::kFstat, 6).Str(f).Done());
  ASSERT_EQ(r.type, PacketType::kAttrs);
  Reader ar(r.body);
  Attrs attrs;
  ASSERT_TRUE(ar.ReadAttrs(attrs));
  EXPECT_EQ(attrs.size, 14u);
  r = h.Call(Req(PacketType::kExtended, 7).Str("fsync@openssh.com").Str(f).Done());
  EXPECT_EQ(r.Status(), 0u);
  h.Call(Req(PacketType::kClose, 8).Str(f).Done());
  EXPECT_EQ(ReadFile(dir.File("f")), "01234567890123");
  // SYMLINK takes the target first, as OpenSSH sends it.
  r = h.Call(Req(PacketType::kSymlink, 9).Str("f").Str(dir.File("link")).Done());
  EXPECT_EQ(r.Status(), 0u);
  EXPECT_EQ(std::filesystem::read_symlink(dir.File("link")).string(), "f");
  r = h.Call(Req(PacketType::kReadlink, 10).Str(dir.File("link")).Done());
  ASSERT_EQ(r.type, PacketType::kName);
  EXPECT_EQ(r.String(4), "f");
  // Plain RENAME never replaces; posix-rename does.
  WriteFile(dir.File("g"), "g");
  r = h.Call(Req(PacketType::kRename, 11).Str(dir.File("g")).Str(dir.File("f")).Done());
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kFailure));
  r = h.Call(Req(PacketType::kExtended, 12).Str("posix-rename@openssh.com").Str(dir.File("g")).Str(dir.File("f")).Done());
  EXPECT_EQ(r.Status(), 0u);
  EXPECT_EQ(ReadFile(dir.File("f")), "g");
  // Names of ids.
  r = h.Call(Req(PacketType::kExtended, 13).Str("users-groups-by-id@openssh.com").Str(std::string("\0\0\0\0", 4)).Str(std::string("\0\0\0\0", 4)).Done());
  ASSERT_EQ(r.type, PacketType::kExtendedReply);
  Reader nr(r.body);
  std::string_view users, groups;
  ASSERT_TRUE(nr.String(users) && nr.String(groups));
  EXPECT_EQ(users, std::string_view("\0\0\0\4root", 8));
  // REALPATH of the working directory and of a missing last element.
  r = h.Call(Req(PacketType::kRealpath, 14).Str(dir.Path() + "/./missing").Done());
  ASSERT_EQ(r.type, PacketType::kName);
  EXPECT_EQ(r.String(4), std::filesystem::canonical(dir.Path()).string() + "/missing");
  r = h.Call(Req(PacketType::kRealpath, 15).Str(dir.Path() + "/missing/deeper").Done());
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kNoSuchFile));
  EXPECT_FALSE(h.Finish());
}

TEST(Protocol, RootIsTheWorkingDirectory) {
  TempDir dir;
  WriteFile(dir.File("here"), "x");
  Options o;
  o.root = dir.Path();
  Harness h(o);
  h.Init();
  Reply r = h.Call(Req(PacketType::kRealpath, 1).Str(".").Done());
  ASSERT_EQ(r.type, PacketType::kName);
  EXPECT_EQ(r.String(4), std::filesystem::canonical(dir.Path()).string());
  r = h.Call(Req(PacketType::kStat, 2).Str("here").Done());
  EXPECT_EQ(r.type, PacketType::kAttrs);
  // READDIR names carry an `ls -l` style long name, then EOF.
  chmod(dir.File("here").c_str(), 0640);
  std::string dh = h.Call(Req(PacketType::kOpendir, 3).Str(".").Done()).String();
  r = h.Call(Req(PacketType::kReaddir, 4).Str(dh).Done());
  ASSERT_EQ(r.type, PacketType::kName);
  Reader nr(r.body);
  std::uint32_t count = 0;
  ASSERT_TRUE(nr.U32(count));
  std::string longName;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view name, lname;
    Attrs attrs;
    ASSERT_TRUE(nr.String(name) && nr.String(lname) && nr.ReadAttrs(attrs));
    if (name == "here") longName = std::string(lname);
  }
  EXPECT_EQ(longName.substr(0, 11), "-rw-r----- ") << longName;
  EXPECT_NE(longName.find(" root     root            1 "), std::string::npos) << longName;
  EXPECT_EQ(longName.substr(longName.size() - 5), " here") << longName;
  r = h.Call(Req(PacketType::kReaddir, 5).Str(dh).Done());
  EXPECT_EQ(r.Status(), static_cast<std::uint32_t>(StatusCode::kEOF));
  EXPECT_FALSE(h.Finish());
}

}  // namespace
}  // namespace vexil::sftp::testing
