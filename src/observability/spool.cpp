#include "observability/spool.hpp"

#include <algorithm>
#include <filesystem>

#include "platform/native_files.hpp"

namespace vexil::observability {

namespace {

std::string parentOf(const std::string& path) {
  std::filesystem::path p(path);
  return p.parent_path().string();
}

platform::NodeGuards guardsOr(const platform::NodeGuards& given) {
  if (given.secure && given.verify) return given;
  return platform::DefaultNodeGuards();
}

}  // namespace

Error RefuseLinks(const std::string& path) {
  std::string p = platform::CleanPath(path);
  for (;;) {
    platform::native::Info info;
    platform::native::Status st = platform::native::StatPath(p, false, info);
    if (st.ok()) {
      if ((info.mode & platform::native::kTypeMask) == platform::native::kTypeSymlink) return ErrFollowsLinks;
    } else if (st.code != platform::native::Code::kNotExist && st.code != platform::native::Code::kNotDir) {
      return Error::New(st.text);
    }
    std::string parent = parentOf(p);
    if (parent.empty() || parent == p) return {};
    p = std::move(parent);
  }
}

Result<SpoolState> DecodeSpool(std::string_view bytes) {
  SpoolState s;
  if (bytes.size() > kMaxSpoolBytes || json::DecodeStrict(bytes, s)) return ErrQueueInvalid;
  const auto count = static_cast<std::int64_t>(s.events.size());
  const bool ok = s.events.size() <= kMaxLoadedEvents && s.pending_count >= 0 &&
                  s.pending_count <= kMaxBatchEvents && s.pending_count <= count &&
                  s.pending_id.empty() == (s.pending_count == 0) && s.attempts >= 0 && s.attempts <= kMaxAttempts &&
                  s.dropped >= 0 && s.dropped <= kMaxDropped &&
                  std::all_of(s.events.begin(), s.events.end(), [](const Event& e) { return Valid(e); });
  if (!ok) return ErrQueueInvalid;
  return s;
}

Result<std::unique_ptr<Spool>> Spool::Open(const std::string& directory, Options options) {
  options.guards = guardsOr(options.guards);
  const std::string dir = platform::CleanPath(directory);
  if (Error err = RefuseLinks(dir)) return err;
  if (Error err = platform::MakeDirs(dir, 0700)) return err;
  if (Error err = options.guards.secure(dir)) return err;
  if (Error err = options.guards.verify(dir)) return err;

  const std::string lockPath = platform::JoinPath({dir, kLockFileName});
  if (Error err = RefuseLinks(lockPath)) return err;
  Result<platform::FileLock> lock = platform::FileLock::TryLock(lockPath, 0600);
  if (!lock) return lock.error();

  // From here on a failure drops `lock`, which releases it.
  const std::string statePath = platform::JoinPath({dir, kStateFileName});
  if (Error err = RefuseLinks(statePath)) return err;
  std::unique_ptr<Spool> spool(new Spool(dir, std::move(*lock), std::move(options)));
  platform::native::Info info;
  platform::native::Status st = platform::native::StatPath(statePath, false, info);
  if (st.ok()) {
    if ((info.mode & platform::native::kTypeMask) != platform::native::kTypeRegular || info.size > kMaxSpoolBytes) {
      return ErrQueueInvalid;
    }
    if (Error err = spool->options_.guards.verify(statePath)) return err;
    Result<std::string> bytes = platform::ReadWholeFile(statePath, kMaxSpoolBytes);
    if (!bytes) return bytes.error();
    Result<SpoolState> state = DecodeSpool(*bytes);
    if (!state) return state.error();
    spool->state_ = std::move(*state);
  } else if (st.code != platform::native::Code::kNotExist) {
    return Error::New(st.text);
  }
  for (const Event& e : spool->state_.events) spool->ids_.insert(e.EventID);
  Result<std::string> encoded = json::Encode(spool->state_);
  if (!encoded) return encoded.error();
  spool->saved_ = std::move(*encoded);
  return spool;
}

void Spool::dropped(std::int64_t n) {
  if (n <= 0) return;
  state_.dropped = std::min<std::int64_t>(kMaxDropped, state_.dropped + std::min<std::int64_t>(n, kMaxDropped));
}

void Spool::AddDropped(std::int64_t n) { dropped(n); }

void Spool::Append(std::vector<Event> events) {
  for (Event& e : events) {
    if (!Valid(e)) {
      dropped(1);
    } else if (ids_.contains(e.EventID)) {
      continue;
    } else if (state_.events.size() >= kMaxHeldEvents) {
      dropped(1);
    } else {
      ids_.insert(e.EventID);
      state_.events.push_back(std::move(e));
    }
  }
}

bool Spool::ReportLoss(Time now, std::string_view version) {
  if (state_.dropped < 1 || state_.events.size() >= kMaxHeldEvents || now.Before(state_.next_coverage)) return false;
  Event gap = New(version, "telemetry", "dropped", "coverage_gap", {}, "");
  gap.Count = state_.dropped;
  ids_.insert(gap.EventID);
  state_.events.push_back(std::move(gap));
  state_.dropped = 0;
  state_.next_coverage = now.Add(kCoverageInterval);
  return true;
}

std::optional<Batch> Spool::NextBatch(Time now) {
  if (now.Before(state_.retry_at) || state_.events.empty()) return std::nullopt;
  if (state_.pending_id.empty()) {
    const Time oldest = now.Add(-kMaxEventAge), newest = now.Add(kMaxEventAhead);
    std::int64_t outside = 0;
    std::erase_if(state_.events, [&](const Event& e) {
      if (!e.OccurredAt.Before(oldest) && !e.OccurredAt.After(newest)) return false;
      ids_.erase(e.EventID);
      ++outside;
      return true;
    });
    dropped(outside);
    if (state_.events.empty()) return std::nullopt;
    state_.pending_id = ID();
    state_.pending_count = std::min<std::int64_t>(static_cast<std::int64_t>(state_.events.size()), kMaxBatchEvents);
  }
  Batch batch;
  batch.batch_id = state_.pending_id;
  batch.events.assign(state_.events.begin(), state_.events.begin() + state_.pending_count);
  return batch;
}

void Spool::Settle(Delivery outcome, Time now) {
  if (state_.pending_id.empty()) return;
  if (outcome == Delivery::kRetry) {
    state_.attempts = std::min(state_.attempts + 1, kMaxAttempts);
    const auto delay = std::min<std::chrono::seconds>(std::chrono::seconds(std::int64_t{1} << state_.attempts),
                                                      kMaxRetryDelay);
    state_.retry_at = now.Add(delay);
    return;
  }
  if (outcome == Delivery::kRejected) dropped(state_.pending_count);
  for (auto it = state_.events.begin(); it != state_.events.begin() + state_.pending_count; ++it) ids_.erase(it->EventID);
  state_.events.erase(state_.events.begin(), state_.events.begin() + state_.pending_count);
  state_.pending_id.clear();
  state_.pending_count = 0;
  state_.attempts = 0;
  state_.retry_at = Time();
}

Error Spool::Save() {
  Result<std::string> bytes = json::Encode(state_);
  if (!bytes || bytes->size() > kMaxSpoolBytes) return ErrQueueTooLarge;
  if (*bytes == saved_) return {};
  const std::string target = platform::JoinPath({dir_, kStateFileName});
  const std::string temp = target + std::string(kTempSuffix);
  if (Error err = RefuseLinks(temp)) return err;
  // We hold the lock: a temporary file left behind is from a writer that died.
  if (Error err = platform::RemoveFile(temp); err && !Is(err, platform::ErrNotExist)) {
    return Errorf("save operational queue: %w", err);
  }
  platform::WriteFailure failed = platform::ReplaceFileDurably(
      dir_, target, temp, AsBytes(*bytes),
      {.mode = 0600, .prepareTemp = options_.guards.secure, .onStep = options_.onStep});
  if (failed) return Errorf("save operational queue: %w", failed.error);
  if (Error err = options_.guards.verify(target)) return Errorf("save operational queue: %w", err);
  saved_ = std::move(*bytes);
  return {};
}

}  // namespace vexil::observability
