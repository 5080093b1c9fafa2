#pragma once
// Host releases served by the development Bridge over its HTTPS origin (the same listener and CA as
// the device channel and enrollment), update notices built from them, and download faults for tests.
//
//   vexil-devbridge admin publish-release --dir out/       # out/release.json, out/vexil-host, ...
//   curl --cacert DIR/ca.pem https://localhost:27443/releases/<release_id>/vexil-host
//   vexil-devbridge admin device-update --device <id> --release <release_id>
//   vexil-devbridge admin release-fault --release <id> --file vexil-host --mode status --status 503 --count 2
//
// A release directory holds "release.json" ({"release_id","version","platform","sha256","publisher",
// "signature_scheme","signature_key_id"}), the executable "vexil-host" (its SHA-256 must be the one
// release.json names) and, for the "ecdsa-p256-sha256" scheme, "release-manifest.json" and
// "release-manifest.sig". Publishing copies them into DIR/releases/<release_id>/ of the state
// directory; a published release never changes (the same files again are accepted, other files
// under the same id are refused with 409) and is served again after a restart.
//
// Bridge:
//   GET /releases/<release_id>/<file>   200 with the exact bytes (application/octet-stream), or 404;
//        every request is recorded (path, status, corrupted) in the event log (GET /admin/v1/events)
// Admin:
//   POST /admin/v1/releases             {"dir"}  publish -> 201 (200 when already published alike)
//        the release (release.json's fields, "files", "package_url", "manifest_url", "signature_url")
//   GET  /admin/v1/releases             {"releases":[...]}
//   POST /admin/v1/release-faults       {"release_id","file","mode":"corrupt"|"status","status","count"}
//        the next `count` requests of the file (default 1; 0: every one until cleared) are served
//        with one byte flipped (same length) or answered with `status`; faults queue in order
//   DELETE /admin/v1/release-faults
//   POST /admin/v1/device-channel/update-notices  {"device_id","release_id","package_url",
//        "manifest_url","signature_url"}  "host.update_notice" from the release: release.json's fields
//        and the URLs where the Bridge serves its files (manifest and signature URLs for
//        "ecdsa-p256-sha256" only); a URL given replaces the Bridge's ("" leaves it out). Answers
//        {"payload": the notice sent}.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "devicechannel/payloads.hpp"
#include "tools/devbridge/bridge_state.hpp"
#include "tools/devbridge/device_channel.hpp"
#include "tools/devbridge/events.hpp"
#include "tools/devbridge/rescue_channel.hpp"
#include "tools/devbridge/routes.hpp"

namespace vexil::devbridge {

inline constexpr std::string_view kReleasesPrefix = "/releases/";
inline constexpr std::string_view kReleasesAdminPath = "/admin/v1/releases";
inline constexpr std::string_view kReleaseFaultsPath = "/admin/v1/release-faults";

inline constexpr std::string_view kReleaseDescriptionFile = "release.json";
inline constexpr std::string_view kReleasePackageFile = "vexil-host";
inline constexpr std::string_view kReleaseManifestFile = "release-manifest.json";
inline constexpr std::string_view kReleaseSignatureFile = "release-manifest.sig";
inline constexpr std::string_view kManifestScheme = "ecdsa-p256-sha256";

inline constexpr std::string_view kReleaseFaultCorrupt = "corrupt";
inline constexpr std::string_view kReleaseFaultStatus = "status";

// release.json: the notice's fields without its URLs.
struct ReleaseDescription {
  std::string release_id;
  std::string version;
  std::string platform;
  std::string sha256;
  std::string publisher;
  std::string signature_scheme;
  std::string signature_key_id;
};

struct ReleaseFault {
  bool corrupt = false;  // one byte flipped; otherwise answered with status
  int status = 0;
  int remaining = 1;  // requests left; 0: every request until cleared
};

// URLs that replace the Bridge's in a notice (an empty one leaves the field out).
struct NoticeURLs {
  std::optional<std::string> package_url;
  std::optional<std::string> manifest_url;
  std::optional<std::string> signature_url;
};

class Releases {
 public:
  // Releases published before in state_dir/releases are served again.
  static Result<std::unique_ptr<Releases>> Open(const std::string& state_dir, const BridgeState& state,
                                                OperationalEvents& events);

  // Copies the release directory in; true when it is new, false when published alike before.
  Result<bool> Publish(const std::string& dir, ReleaseDescription& out);
  HttpAnswer Serve(const HttpRequest& request);
  Error AddFault(const std::string& release_id, const std::string& file, ReleaseFault fault);
  void ClearFaults() { faults_.clear(); }
  // The notice for a published release, with the URLs where this Bridge serves it.
  Result<devicechannel::UpdateNotice> Notice(const std::string& release_id, const NoticeURLs& urls) const;

  const std::map<std::string, ReleaseDescription>& Published() const { return published_; }
  // The files a release serves, by name.
  static std::vector<std::string> Files(const ReleaseDescription& release);
  std::string URL(const std::string& release_id, std::string_view file) const;

 private:
  Releases(std::string root, const BridgeState& state, OperationalEvents& events)
      : root_(std::move(root)), state_(state), events_(events) {}

  std::string root_;
  const BridgeState& state_;
  OperationalEvents& events_;
  std::map<std::string, ReleaseDescription> published_;
  std::map<std::pair<std::string, std::string>, std::deque<ReleaseFault>> faults_;
};

void AddReleaseRoutes(Routes& routes, Routes& admin_routes, Releases& releases, DeviceChannels& channels);

// The admin command line for releases ("publish-release", "releases", "release-fault",
// "clear-release-faults"): flag values by name to method, path and JSON body (the --dir made
// absolute here). False for another command.
Result<bool> ReleaseAdminRequest(std::string_view command, const std::map<std::string, std::string>& flags,
                                 AdminRequest& out);

}  // namespace vexil::devbridge
