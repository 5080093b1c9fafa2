// libFuzzer target: the event pump's spool file events.json as Spool::Open reads it, and the
// Bridge's acknowledgment of a batch.
//
// The first input byte selects the mode, the rest is the input:
//   even: events.json, written to a private directory (a memory file system where there is one)
//         and opened through a Spool whose guards accept everything. Checks: Open fails only with
//         "operational queue invalid"; an opened state passes the load rules; a batch formed from
//         it holds at most 50 events, the first ones; after a failed delivery the state saves and
//         loads back unchanged, and decodes strictly.
//   odd:  an acknowledgment body for the batch "0f0e0d0c-0b0a-4908-8706-050403020100" of 3
//         events. Checks: it is accepted only when it decodes strictly to exactly that id and count.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "observability/delivery.hpp"
#include "observability/spool.hpp"
#include "platform/file_io.hpp"

namespace {

using namespace vexil;
using namespace vexil::observability;

constexpr std::string_view kBatchID = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Never destroyed: the exit handler that removes the directory runs after static destructors.
const std::string& dir() {
  static const std::string& d = *[] {
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    Result<std::string> tmp = platform::MakeTempDir("vexil-fuzz-spool-");
    if (!tmp) abort();
    auto* p = new std::string(*tmp);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir(), ec);
    });
    return p;
  }();
  return d;
}

Spool::Options options() {
  auto none = [](const std::string&) { return Error{}; };
  return Spool::Options{.guards = {none, none}};
}

void writeFile(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
  if (std::fclose(f) != 0) abort();
}

void spoolFile(std::string_view text) {
  const std::string path = platform::JoinPath({dir(), kStateFileName});
  writeFile(path, text);
  Result<std::unique_ptr<Spool>> spool = Spool::Open(dir(), options());
  if (!spool) {
    if (!Is(spool.error(), ErrQueueInvalid) || spool.error().Message() != "operational queue invalid") abort();
    return;
  }
  const SpoolState& s = (*spool)->State();
  if (s.events.size() > kMaxLoadedEvents || s.pending_count > kMaxBatchEvents || s.attempts > kMaxAttempts) abort();
  const Time now = Time::Date(2030, 1, 1);
  std::optional<Batch> batch = (*spool)->NextBatch(now);
  if (batch) {
    if (batch->events.empty() || batch->events.size() > static_cast<std::size_t>(kMaxBatchEvents)) abort();
    for (const Event& e : batch->events) {
      if (!Valid(e)) abort();
    }
    if (batch->events.front() != (*spool)->State().events.front()) abort();
    (*spool)->Settle(Delivery::kRetry, now);
  }
  if (Error err = (*spool)->Save()) {
    if (!Is(err, ErrQueueTooLarge)) abort();
    return;
  }
  const SpoolState saved = (*spool)->State();
  if ((*spool)->Close()) abort();
  spool->reset();
  Result<std::string> bytes = platform::ReadWholeFile(path, kMaxSpoolBytes);
  if (!bytes) abort();
  SpoolState strict;
  if (json::DecodeStrict(*bytes, strict)) abort();
  Result<std::unique_ptr<Spool>> again = Spool::Open(dir(), options());
  if (!again || !((*again)->State() == saved)) abort();
}

void acknowledgment(std::string_view body) {
  const bool accepted = Acknowledges(body, kBatchID, 3);
  Acknowledgment ack;
  const bool exact = body.size() <= kMaxAckBytes && !json::DecodeStrict(body, ack) && ack.schema_version == 1 &&
                     ack.batch_id == kBatchID && ack.accepted_count == 3;
  if (accepted != exact) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    spoolFile(rest);
  } else {
    acknowledgment(rest);
  }
  return 0;
}
