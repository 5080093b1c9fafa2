#include "promotion/service.hpp"

#include <boost/asio/thread_pool.hpp>

#include "base/pool_task.hpp"
#include "base/scope_exit.hpp"
#include "base/text.hpp"

namespace vexil::promotion {

namespace asio = boost::asio;

namespace {

bool blank(const std::string& text) { return TrimSpace(text).empty(); }

// The preflight on `pool`; also the first step of a commit.
asio::awaitable<vexil::Result<Result>> preflightOn(const Service& s, asio::thread_pool& pool) {
  if (!s.Store || blank(s.Executable) || blank(s.ExpectedPublisher) || blank(s.HostVersion) ||
      blank(s.SessionFingerprint)) {
    co_return Errorf("promotion service is not configured");
  }
  if (!s.VerifyPublisher || !s.PreflightInstall || !s.Install || !s.Repair || !s.Consume) {
    co_return Errorf("promotion service dependencies are not configured");
  }
  auto verify = [&s] { return s.VerifyPublisher(s.Executable); };
  vexil::Result<std::string> signer = co_await RunOnPool(pool, std::move(verify));
  if (!signer) co_return Errorf("verify signed Vexil Daemon: %w", signer.error());
  if (*signer != s.ExpectedPublisher) {
    co_return Errorf("Vexil Daemon publisher %q is not expected publisher %q", *signer, s.ExpectedPublisher);
  }

  auto load = [&s] { return s.Store->Load(); };
  vexil::Result<persistent::Enrollment> existing = co_await RunOnPool(pool, std::move(load));
  if (existing) {
    Result found{.DeviceID = existing->state.DeviceID,
                 .TenantID = existing->state.TenantID,
                 .AlreadyEnrolled = true,
                 .ServiceReady = false};
    existing->Wipe();
    co_return found;
  }
  if (!Is(existing.error(), persistent::ErrNotEnrolled)) {
    co_return Errorf("inspect existing Host enrollment: %w", existing.error());
  }
  auto preflightInstall = [&s] { return s.PreflightInstall(); };
  if (Error err = co_await RunOnPool(pool, std::move(preflightInstall))) co_return err;
  co_return Result{};
}

}  // namespace

asio::awaitable<vexil::Result<Result>> Service::Preflight(Context) {
  asio::thread_pool pool{1};
  co_return co_await preflightOn(*this, pool);
}

asio::awaitable<vexil::Result<Result>> Service::Commit(Context ctx, std::string bridgeURL, SecretString code) {
  std::function<void()> release;
  if (AcquireLifecycleLock) {
    vexil::Result<std::function<void()>> lock = AcquireLifecycleLock();
    if (!lock) {
      code.Clear();
      co_return lock.error();
    }
    release = std::move(*lock);
  }
  // Declared after the pool: the lock is released once the pool's thread has finished.
  asio::thread_pool pool{1};
  ScopeExit unlock([&] {
    pool.join();
    if (release) release();
  });

  vexil::Result<Result> preflight = co_await preflightOn(*this, pool);
  if (!preflight) {
    code.Clear();
    co_return preflight.error();
  }
  const std::string root = Store->Root();

  if (preflight->AlreadyEnrolled) {
    // The enrollment exists already: its service is repaired and the code is not spent.
    code.Clear();
    auto repair = [this, &root] { return Repair(Executable, root); };
    if (Error err = co_await RunOnPool(pool, std::move(repair))) {
      co_return Errorf("repair enrolled Vexil Daemon: %w", err);
    }
    preflight->ServiceReady = true;
    co_return std::move(*preflight);
  }

  // Consume takes its own copy, which it wipes; this one goes at once.
  std::string codeCopy(code.View());
  code.Clear();
  vexil::Result<persistent::Enrollment> enrolled =
      co_await Consume(ctx, std::move(bridgeURL), std::move(codeCopy), HostVersion, SessionFingerprint);
  SecureWipe(codeCopy);
  if (!enrolled) co_return enrolled.error();
  Result done{.DeviceID = enrolled->state.DeviceID,
              .TenantID = enrolled->state.TenantID,
              .AlreadyEnrolled = false,
              .ServiceReady = false};
  auto save = [this, &enrolled] { return Store->SaveEnrollment(*enrolled); };
  Error saved = co_await RunOnPool(pool, std::move(save));
  enrolled->Wipe();
  if (saved) co_return saved;

  auto install = [this, &root] { return Install(Executable, root); };
  if (Error err = co_await RunOnPool(pool, std::move(install))) {
    co_return Errorf("install enrolled Vexil Daemon (enrollment preserved for repair): %w", err);
  }
  done.ServiceReady = true;
  co_return done;
}

}  // namespace vexil::promotion
