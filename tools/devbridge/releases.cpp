#include "tools/devbridge/releases.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "tools/devbridge/ws_channel.hpp"

namespace vexil::devbridge::release_wire {

struct PublishRequest {
  std::string dir;
};
struct ReleaseView {
  std::string release_id;
  std::string version;
  std::string platform;
  std::string sha256;
  std::string publisher;
  std::string signature_scheme;
  std::string signature_key_id;
  std::vector<std::string> files;
  std::string package_url;
  std::string manifest_url;
  std::string signature_url;
};
struct ReleaseList {
  std::vector<ReleaseView> releases;
};
struct FaultRequest {
  std::string release_id;
  std::string file;
  std::string mode;
  int status = 0;
  int count = 1;
};
struct NoticeRequest {
  std::string device_id;
  std::string release_id;
  std::optional<std::string> package_url;
  std::optional<std::string> manifest_url;
  std::optional<std::string> signature_url;
};
struct NoticeAnswer {
  devicechannel::UpdateNotice payload;
};
struct Ok {
  bool ok = true;
};

}  // namespace vexil::devbridge::release_wire

namespace vexil::json {
using namespace vexil::devbridge;
namespace rw = vexil::devbridge::release_wire;
template <>
inline constexpr auto kFields<ReleaseDescription> = [] {
  using R = ReleaseDescription;
  return Fields(Field("release_id", &R::release_id), Field("version", &R::version), Field("platform", &R::platform),
                Field("sha256", &R::sha256), Field("publisher", &R::publisher),
                Field("signature_scheme", &R::signature_scheme), Field("signature_key_id", &R::signature_key_id));
}();
template <>
inline constexpr auto kFields<rw::PublishRequest> = Fields(Field("dir", &rw::PublishRequest::dir));
template <>
inline constexpr auto kFields<rw::ReleaseView> = [] {
  using R = rw::ReleaseView;
  return Fields(Field("release_id", &R::release_id), Field("version", &R::version), Field("platform", &R::platform),
                Field("sha256", &R::sha256), Field("publisher", &R::publisher),
                Field("signature_scheme", &R::signature_scheme), Field("signature_key_id", &R::signature_key_id),
                Field("files", &R::files), Field("package_url", &R::package_url),
                Field("manifest_url", &R::manifest_url, kOmitEmpty),
                Field("signature_url", &R::signature_url, kOmitEmpty));
}();
template <>
inline constexpr auto kFields<rw::ReleaseList> = Fields(Field("releases", &rw::ReleaseList::releases));
template <>
inline constexpr auto kFields<rw::FaultRequest> = [] {
  using R = rw::FaultRequest;
  return Fields(Field("release_id", &R::release_id), Field("file", &R::file), Field("mode", &R::mode),
                Field("status", &R::status), Field("count", &R::count));
}();
template <>
inline constexpr auto kFields<rw::NoticeRequest> = [] {
  using R = rw::NoticeRequest;
  return Fields(Field("device_id", &R::device_id), Field("release_id", &R::release_id),
                Field("package_url", &R::package_url), Field("manifest_url", &R::manifest_url),
                Field("signature_url", &R::signature_url));
}();
template <>
inline constexpr auto kFields<rw::NoticeAnswer> = Fields(Field("payload", &rw::NoticeAnswer::payload));
template <>
inline constexpr auto kFields<rw::Ok> = Fields(Field("ok", &rw::Ok::ok));
}  // namespace vexil::json

namespace vexil::devbridge {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReleasesDir = "releases";

Result<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("read %q: cannot open", path.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Errorf("read %q: failed", path.string());
  return out.str();
}

Error writeWhole(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return Errorf("write %q: failed", path.string());
  return {};
}

// A release id names a directory and a URL path segment.
bool validReleaseID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

Result<ReleaseDescription> readDescription(const fs::path& dir) {
  Result<std::string> text = readWhole(dir / kReleaseDescriptionFile);
  if (!text) return text.error();
  ReleaseDescription d;
  if (Error err = json::Decode(*text, d)) return Errorf("%s: %w", std::string(kReleaseDescriptionFile), err);
  if (!validReleaseID(d.release_id)) {
    return Errorf("%s: release_id %q is not 1 to 128 of [A-Za-z0-9._-]", std::string(kReleaseDescriptionFile),
                  d.release_id);
  }
  if (d.version.empty() || d.sha256.empty()) {
    return Errorf("%s: version and sha256 are required", std::string(kReleaseDescriptionFile));
  }
  return d;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

}  // namespace

std::vector<std::string> Releases::Files(const ReleaseDescription& release) {
  std::vector<std::string> files{std::string(kReleasePackageFile)};
  if (release.signature_scheme == kManifestScheme) {
    files.emplace_back(kReleaseManifestFile);
    files.emplace_back(kReleaseSignatureFile);
  }
  return files;
}

Result<std::unique_ptr<Releases>> Releases::Open(const std::string& state_dir, const BridgeState& state,
                                                 OperationalEvents& events) {
  const fs::path root = fs::path(state_dir) / kReleasesDir;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Errorf("create %q: %s", root.string(), ec.message());
  std::unique_ptr<Releases> r(new Releases(root.string(), state, events));
  for (const fs::directory_entry& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || name.starts_with(".")) continue;
    Result<ReleaseDescription> d = readDescription(entry.path());
    if (!d) return Errorf("published release %q: %w", name, d.error());
    if (d->release_id != name) return Errorf("published release %q names release_id %q", name, d->release_id);
    r->published_[name] = std::move(*d);
  }
  if (ec) return Errorf("list %q: %s", root.string(), ec.message());
  return r;
}

Result<bool> Releases::Publish(const std::string& dir, ReleaseDescription& out) {
  const fs::path source(dir);
  Result<ReleaseDescription> d = readDescription(source);
  if (!d) return d.error();
  // The package must be the one release.json names, or every download of it fails its check.
  Result<std::string> package = readWhole(source / kReleasePackageFile);
  if (!package) return package.error();
  const std::string digest = encoding::Hex(Sha256(*package));
  if (digest != lower(d->sha256)) {
    return Errorf("%s has SHA-256 %s, %s names %s", std::string(kReleasePackageFile), digest,
                  std::string(kReleaseDescriptionFile), d->sha256);
  }
  std::vector<std::string> names = Files(*d);
  names.emplace_back(kReleaseDescriptionFile);
  std::map<std::string, std::string> files;
  files[std::string(kReleasePackageFile)] = std::move(*package);
  for (const std::string& name : names) {
    if (files.contains(name)) continue;
    Result<std::string> data = readWhole(source / name);
    if (!data) return data.error();
    files[name] = std::move(*data);
  }

  const fs::path target = fs::path(root_) / d->release_id;
  if (published_.contains(d->release_id)) {
    for (const auto& [name, data] : files) {
      Result<std::string> kept = readWhole(target / name);
      if (!kept || *kept != data) {
        return Errorf("release %q is already published with other files", d->release_id);
      }
    }
    out = published_[d->release_id];
    return false;
  }

  // Written aside, then moved in whole.
  const fs::path staging = fs::path(root_) / ("." + d->release_id + "-" + encoding::Hex(RandomBytes(8)));
  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) return Errorf("create %q: %s", staging.string(), ec.message());
  for (const auto& [name, data] : files) {
    if (Error err = writeWhole(staging / name, data)) {
      fs::remove_all(staging, ec);
      return err;
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return Errorf("publish %q: %s", target.string(), ec.message());
  }
  published_[d->release_id] = *d;
  out = *d;
  return true;
}

std::string Releases::URL(const std::string& release_id, std::string_view file) const {
  return state_.BridgeURL() + std::string(kReleasesPrefix) + release_id + "/" + std::string(file);
}

HttpAnswer Releases::Serve(const HttpRequest& request) {
  ReleaseRequest record{request.path, 0, false};
  auto finish = [&](HttpAnswer a) {
    record.status = a.status;
    events_.RecordReleaseRequest(record);
    return a;
  };
  const std::string_view rest = std::string_view(request.path).substr(kReleasesPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return finish(HttpAnswer::Failure(404, "not found"));
  const std::string id(rest.substr(0, slash)), file(rest.substr(slash + 1));
  auto release = published_.find(id);
  if (release == published_.end()) return finish(HttpAnswer::Failure(404, "unknown release"));
  const std::vector<std::string> files = Files(release->second);
  if (std::find(files.begin(), files.end(), file) == files.end()) {
    return finish(HttpAnswer::Failure(404, "unknown release file"));
  }

  std::optional<ReleaseFault> fault;
  if (auto it = faults_.find({id, file}); it != faults_.end() && !it->second.empty()) {
    ReleaseFault& next = it->second.front();
    fault = next;
    if (next.remaining > 0 && --next.remaining == 0) it->second.pop_front();
  }
  if (fault && !fault->corrupt) return finish(HttpAnswer::Failure(fault->status, "injected fault"));

  Result<std::string> data = readWhole(fs::path(root_) / id / file);
  if (!data) return finish(HttpAnswer::Failure(500, data.error().Message()));
  if (fault && !data->empty()) {
    (*data)[data->size() / 2] = static_cast<char>((*data)[data->size() / 2] ^ 0x01);
    record.corrupted = true;
  }
  HttpAnswer a;
  a.status = 200;
  a.headers.Set("Content-Type", file == kReleaseManifestFile ? "application/json" : "application/octet-stream");
  a.body = std::move(*data);
  return finish(std::move(a));
}

Error Releases::AddFault(const std::string& release_id, const std::string& file, ReleaseFault fault) {
  auto release = published_.find(release_id);
  if (release == published_.end()) return Errorf("unknown release %q", release_id);
  const std::vector<std::string> files = Files(release->second);
  if (std::find(files.begin(), files.end(), file) == files.end()) {
    return Errorf("release %q has no file %q", release_id, file);
  }
  if (fault.remaining < 0) return Errorf("count must be 0 (every request) or more");
  if (!fault.corrupt && (fault.status < 400 || fault.status > 599)) {
    return Errorf("status must be an HTTP error status (400..599)");
  }
  faults_[{release_id, file}].push_back(fault);
  return {};
}

Result<devicechannel::UpdateNotice> Releases::Notice(const std::string& release_id, const NoticeURLs& urls) const {
  auto release = published_.find(release_id);
  if (release == published_.end()) return Errorf("unknown release %q", release_id);
  const ReleaseDescription& d = release->second;
  devicechannel::UpdateNotice n;
  n.Platform = d.platform;
  n.SignatureScheme = d.signature_scheme;
  n.SignatureKeyID = d.signature_key_id;
  n.ReleaseID = d.release_id;
  n.Version = d.version;
  n.SHA256 = d.sha256;
  n.Publisher = d.publisher;
  n.PackageURL = urls.package_url.value_or(URL(release_id, kReleasePackageFile));
  if (d.signature_scheme == kManifestScheme) {
    n.ManifestURL = URL(release_id, kReleaseManifestFile);
    n.SignatureURL = URL(release_id, kReleaseSignatureFile);
  }
  if (urls.manifest_url) n.ManifestURL = *urls.manifest_url;
  if (urls.signature_url) n.SignatureURL = *urls.signature_url;
  return n;
}

void AddReleaseRoutes(Routes& routes, Routes& admin_routes, Releases& releases, DeviceChannels& channels) {
  routes.HttpPrefix("GET", std::string(kReleasesPrefix), [&releases](const HttpRequest& r) { return releases.Serve(r); });

  auto view = [&releases](const ReleaseDescription& d) {
    release_wire::ReleaseView v{d.release_id, d.version, d.platform, d.sha256, d.publisher, d.signature_scheme,
                                d.signature_key_id, Releases::Files(d), releases.URL(d.release_id, kReleasePackageFile),
                                {}, {}};
    if (d.signature_scheme == kManifestScheme) {
      v.manifest_url = releases.URL(d.release_id, kReleaseManifestFile);
      v.signature_url = releases.URL(d.release_id, kReleaseSignatureFile);
    }
    return v;
  };
  admin_routes.Http("POST", std::string(kReleasesAdminPath), [&releases, view](const HttpRequest& r) {
    release_wire::PublishRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    if (req.dir.empty()) return HttpAnswer::Failure(400, "dir is required");
    ReleaseDescription d;
    Result<bool> added = releases.Publish(req.dir, d);
    if (!added) return HttpAnswer::Failure(409, added.error().Message());
    return JsonAnswer(*added ? 201 : 200, view(d));
  });
  admin_routes.Http("GET", std::string(kReleasesAdminPath), [&releases, view](const HttpRequest&) {
    release_wire::ReleaseList list;
    for (const auto& [id, d] : releases.Published()) list.releases.push_back(view(d));
    return JsonAnswer(200, list);
  });
  admin_routes.Http("POST", std::string(kReleaseFaultsPath), [&releases](const HttpRequest& r) {
    release_wire::FaultRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    if (req.mode != kReleaseFaultCorrupt && req.mode != kReleaseFaultStatus) {
      return HttpAnswer::Failure(400, "mode must be corrupt or status");
    }
    ReleaseFault fault{req.mode == kReleaseFaultCorrupt, req.status, req.count};
    if (Error err = releases.AddFault(req.release_id, req.file, fault)) return HttpAnswer::Failure(400, err.Message());
    return JsonAnswer(200, release_wire::Ok{});
  });
  admin_routes.Http("DELETE", std::string(kReleaseFaultsPath), [&releases](const HttpRequest&) {
    releases.ClearFaults();
    return JsonAnswer(200, release_wire::Ok{});
  });
  admin_routes.Http("POST", std::string(kDeviceUpdateNoticesPath), [&releases, &channels](const HttpRequest& r) {
    release_wire::NoticeRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    Result<devicechannel::UpdateNotice> notice =
        releases.Notice(req.release_id, NoticeURLs{req.package_url, req.manifest_url, req.signature_url});
    if (!notice) return HttpAnswer::Failure(404, notice.error().Message());
    Result<std::string> text = json::Encode(*notice);
    if (!text) return HttpAnswer::Failure(500, text.error().Message());
    Result<json::RawValue> raw = json::RawValue::Parse(*text);
    if (!raw) return HttpAnswer::Failure(500, raw.error().Message());
    if (Error err = channels.Push(req.device_id, devicechannel::kHostUpdateNotice, *raw, std::nullopt, "")) {
      return HttpAnswer::Failure(409, err.Message());
    }
    return JsonAnswer(200, release_wire::NoticeAnswer{*notice});
  });
}

Result<bool> ReleaseAdminRequest(std::string_view command, const std::map<std::string, std::string>& flags,
                                 AdminRequest& out) {
  AdminBody body(flags);
  out = AdminRequest{};
  out.method = "POST";
  if (command == "publish-release") {
    out.path = std::string(kReleasesAdminPath);
    // The Bridge runs elsewhere: the directory goes to it as an absolute path.
    if (std::optional<std::string> dir = body.Get("--dir")) {
      std::error_code ec;
      fs::path absolute = fs::absolute(*dir, ec);
      if (ec) return Errorf("--dir %q: %s", *dir, ec.message());
      body.Fields()["dir"] = absolute.lexically_normal().string();
    } else {
      body.Fail(Errorf("--dir is required"));
    }
  } else if (command == "releases") {
    out.method = "GET";
    out.path = std::string(kReleasesAdminPath);
    return true;
  } else if (command == "release-fault") {
    out.path = std::string(kReleaseFaultsPath);
    body.Text("--release", "release_id", kRequired);
    body.Text("--file", "file", kRequired);
    body.Text("--mode", "mode", kRequired);
    body.Number("--status", "status");
    body.Number("--count", "count");
  } else if (command == "clear-release-faults") {
    out.method = "DELETE";
    out.path = std::string(kReleaseFaultsPath);
    return true;
  } else {
    return false;
  }
  return body.Finish(out);
}

}  // namespace vexil::devbridge
