#include <memory>

#include "hostsupervisor/supervisor.hpp"
#include "hostupdate/download.hpp"
#include "hostupdate/manager.hpp"

namespace vexil::hostsupervisor {

hostupdate::Notice NoticeFor(const enrolledhost::UpdateNotice& n) {
  return hostupdate::Notice{n.ReleaseID,   n.Version,         n.PackageURL,     n.SHA256,      n.Publisher,
                            n.Platform,    n.SignatureScheme, n.SignatureKeyID, n.ManifestURL, n.SignatureURL};
}

boost::asio::awaitable<Error> ApplyWithManager(Context ctx, UpdateRequest request) {
  hostupdate::Notice notice = NoticeFor(request.Notice);
  auto activator = std::make_shared<hostupdate::StagedActivator>();
  activator->Store = request.Store;
  activator->Restart = std::move(request.Restart);
  activator->Health = request.Health;
  activator->Release = hostupdate::IdentityForNotice(notice);
  hostupdate::Manager manager;
  manager.Platform = request.Platform;
  manager.CurrentVersion = request.CurrentVersion;
  manager.ExpectedPublisher = request.ExpectedPublisher;
  manager.DownloadRoot = request.DownloadRoot;
  manager.HealthTimeout = request.HealthTimeout;
  manager.Downloader = std::make_shared<hostupdate::HTTPDownloader>();
  manager.Verifier = request.Verifier;
  manager.Activator = std::move(activator);
  co_return co_await manager.Apply(std::move(ctx), std::move(notice));
}

}  // namespace vexil::hostsupervisor
