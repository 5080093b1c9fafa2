// libFuzzer target: the enrolled Host's state files, host.json and the plaintext of
// credentials.bin, as Store::Load reads, reconciles and validates them.
//
// Bytes 0-1 (big-endian) give the length of host.json, which follows; the rest is the plaintext
// of credentials.bin. Both are written to a private temporary directory (a memory file system
// where there is one) and loaded through a Store whose protector seals nothing. Checks:
//   - Load succeeds only when both texts decode leniently; a loaded enrollment passes validate,
//     carries one tenant in the state and the credentials, and never crashes
//     RequireRelayRuntime.
//   - A loaded enrollment (registered in years 0..9999) saves into another Store and loads back
//     unchanged but for version, written as 2; the saved host.json and credentials decode
//     strictly to the saved records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "persistent/store.hpp"
#include "platform/data_protection.hpp"
#include "platform/file_io.hpp"

namespace {

using namespace vexil;
using namespace vexil::persistent;

// Seals nothing: credentials.bin holds the plaintext.
class PassThrough final : public platform::Protector {
 public:
  Result<Bytes> Protect(std::span<const std::uint8_t> data) override {
    if (data.empty()) return Error::New("nothing to protect");
    return Bytes(data.begin(), data.end());
  }
  Result<SecretBytes> Unprotect(std::span<const std::uint8_t> data) override { return SecretBytes(data); }
};

struct Roots {
  std::string input;
  std::string saved;
  std::shared_ptr<Store> in;
  std::shared_ptr<Store> out;
};

// Never destroyed: the exit handler that removes the directories runs after static destructors.
const Roots& roots() {
  static const Roots& r = *[] {
    auto* p = new Roots;
    // Saves flush to disk; on a memory file system that costs nothing.
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    Result<std::string> in = platform::MakeTempDir("vexil-fuzz-host-");
    Result<std::string> saved = platform::MakeTempDir("vexil-fuzz-host-saved-");
    if (!in || !saved) abort();
    p->input = *in;
    p->saved = *saved;
    auto none = [](const std::string&) { return Error{}; };
    auto protector = std::make_shared<PassThrough>();
    Result<std::shared_ptr<Store>> a = NewStoreWithGuards(p->input, protector, none, none);
    Result<std::shared_ptr<Store>> b = NewStoreWithGuards(p->saved, protector, none, none);
    if (!a || !b) abort();
    p->in = *a;
    p->out = *b;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(roots().input, ec);
      std::filesystem::remove_all(roots().saved, ec);
    });
    return p;
  }();
  return r;
}

void writeFile(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
  if (std::fclose(f) != 0) abort();
}

std::string readFile(const std::string& path) {
  Result<std::string> text = platform::ReadWholeFile(path, kMaxFileSize);
  if (!text) abort();
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Roots& r = roots();
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t split = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], rest.size());
  std::string_view hostJSON = rest.substr(0, split);
  std::string_view credentials = rest.substr(split);
  writeFile(platform::JoinPath({r.input, kStateFileName}), hostJSON);
  writeFile(platform::JoinPath({r.input, kCredentialsFileName}), credentials);

  Result<Enrollment> e = r.in->Load();
  State state;
  Secrets secrets;
  const bool decodes = !json::Decode(hostJSON, state) && !json::Decode(credentials, secrets);
  if (!e) {
    if (Is(e.error(), ErrNotEnrolled)) abort();
    return 0;
  }
  if (!decodes) abort();
  if (validate(*e)) abort();
  if (e->state.TenantID != e->secrets.CredentialTenantID) abort();
  (void)e->RequireRelayRuntime();
  (void)transportPending(e->state);

  const int year = e->state.RegisteredAt.Year();
  if (year >= 0 && year <= 9999) {
    if (Error err = r.out->SaveEnrollment(*e)) abort();
    Enrollment expected = *e;
    expected.state.Version = kStateVersion;
    Result<Enrollment> back = r.out->Load();
    if (!back || !(*back == expected)) abort();
    State savedState;
    Secrets savedSecrets;
    if (json::DecodeStrict(readFile(platform::JoinPath({r.saved, kStateFileName})), savedState)) abort();
    if (json::DecodeStrict(readFile(platform::JoinPath({r.saved, kCredentialsFileName})), savedSecrets)) abort();
    if (!(savedState == expected.state) || !(savedSecrets == expected.secrets)) abort();
    back->Wipe();
    expected.Wipe();
  }
  e->Wipe();
  return 0;
}
