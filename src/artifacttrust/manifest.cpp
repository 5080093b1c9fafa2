#include "artifacttrust/manifest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "capsule/capsule.hpp"
#include "platform/file_io.hpp"
#include "platform/native_files.hpp"

template <>
inline constexpr auto vexil::json::kFields<vexil::artifacttrust::Manifest> = vexil::json::Fields(
    vexil::json::Field("schema_version", &vexil::artifacttrust::Manifest::SchemaVersion),
    vexil::json::Field("platform", &vexil::artifacttrust::Manifest::Platform),
    vexil::json::Field("version", &vexil::artifacttrust::Manifest::Version),
    vexil::json::Field("executable", &vexil::artifacttrust::Manifest::Executable),
    vexil::json::Field("size", &vexil::artifacttrust::Manifest::Size),
    vexil::json::Field("sha256", &vexil::artifacttrust::Manifest::SHA256),
    vexil::json::Field("key_id", &vexil::artifacttrust::Manifest::KeyID),
    vexil::json::Field("capsule_issuer_public_key", &vexil::artifacttrust::Manifest::CapsuleIssuerPublicKey));

namespace vexil::artifacttrust {

namespace {

namespace native = platform::native;

constexpr std::string_view kManifestName = "release-manifest.json";
constexpr std::string_view kSignatureName = "release-manifest.sig";
constexpr std::string_view kLinuxPlatform = "linux-x64";
constexpr std::string_view kExecutableName = "vexil-host";
constexpr std::array<std::string_view, 8> kMemberNames = {
    "schema_version", "platform", "version", "executable", "size", "sha256", "key_id", "capsule_issuer_public_key"};

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

BeforeOpenHook& beforeOpenHook() {
  static BeforeOpenHook hook;
  return hook;
}

Error nativeError(const native::Status& status) {
  if (status.code == native::Code::kNotExist) return Error::Wrap(status.text, {platform::ErrNotExist});
  return Error::New(status.text);
}

bool sameFile(const native::Info& a, const native::Info& b) {
  return a.device == b.device && a.fileID == b.fileID;
}

// Looks at `path` without following a link, then opens it and checks that the opened file is the
// one looked at. `looked` receives what the look saw; `check` judges it before the opening.
// Returns `changed` for a different file (or a failed status query of the open file).
Error lookAndOpen(const std::string& path, native::Info& looked, const std::function<Error(const native::Info&)>& check,
                  const Error& changed, native::File& out) {
  if (native::Status st = native::StatPath(path, false, looked); !st.ok()) return nativeError(st);
  if (Error err = check(looked)) return err;
  if (const BeforeOpenHook& hook = beforeOpenHook()) hook(path);
  if (native::Status st = native::File::Open(path, {.read = true}, out); !st.ok()) return nativeError(st);
  native::Info opened;
  if (native::Status st = out.Stat(opened); !st.ok() || !sameFile(looked, opened)) return changed;
  return {};
}

bool isRegular(const native::Info& info) { return (info.mode & native::kTypeMask) == native::kTypeRegular; }

// ---- the top-level tokenizer -------------------------------------------------------------------

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  bool take(char c) {
    skipSpace();
    if (atEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::size_t pos() const { return pos_; }

  // A string token at the position; its decoded text in `out` when wanted. Escapes of characters
  // outside ASCII decode to U+FFFD's bytes: no member name holds them.
  bool string(std::string* out) {
    skipSpace();
    if (atEnd() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (atEnd()) return false;
      const char e = s_[pos_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          if (s_.size() - pos_ < 4) return false;
          unsigned value = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = s_[pos_++];
            value <<= 4;
            if (h >= '0' && h <= '9') value |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') value |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') value |= static_cast<unsigned>(h - 'A' + 10);
            else return false;
          }
          if (out) {
            if (value < 0x80) out->push_back(static_cast<char>(value));
            else out->append("\xEF\xBF\xBD");
          }
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(plain);
    }
    return false;
  }

  // One whole value (nested arrays and objects included), loosely checked: the strict decoder
  // reads it properly later.
  bool value() {
    std::vector<char> open;  // the closing brackets still owed
    for (;;) {
      skipSpace();
      if (atEnd()) return false;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        open.push_back(c == '{' ? '}' : ']');
        skipSpace();
        if (!atEnd() && s_[pos_] == open.back()) {
          ++pos_;
        } else {
          if (c == '{' && !(string(nullptr) && take(':'))) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        while (pos_ < s_.size() && (std::string_view("0123456789+-.eE").find(s_[pos_]) != std::string_view::npos)) ++pos_;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      // After a value: a separator, or the ends of the containers it closes.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (atEnd()) return false;
        const char next = s_[pos_++];
        if (next == ',') {
          if (open.back() == '}' && !(string(nullptr) && take(':'))) return false;
          break;
        }
        if (next != open.back()) return false;
        open.pop_back();
      }
    }
  }

 private:
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Checks the top-level members and gives the end of the top-level object.
Error scanTopLevel(std::string_view text, std::size_t& end) {
  Scanner sc(text);
  if (!sc.take('{')) return ErrNotAnObject;
  bool seen[kMemberNames.size()] = {};
  if (sc.take('}')) {
    end = sc.pos();
    return {};
  }
  for (;;) {
    std::string name;
    if (!sc.string(&name) || !sc.take(':')) return ErrMalformedManifest;
    auto it = std::find(kMemberNames.begin(), kMemberNames.end(), name);
    if (it == kMemberNames.end()) return ErrDuplicateField;
    const std::size_t index = static_cast<std::size_t>(it - kMemberNames.begin());
    if (seen[index]) return ErrDuplicateField;
    seen[index] = true;
    if (!sc.value()) return ErrMalformedManifest;
    if (sc.take(',')) continue;
    if (sc.take('}')) break;
    return ErrMalformedManifest;
  }
  end = sc.pos();
  return {};
}

// ---- checks --------------------------------------------------------------------------------------

bool decimalNumber(std::string_view n) {
  if (n.empty() || n.size() > 9) return false;  // more digits would not fit the version's parts
  if (n.size() > 1 && n[0] == '0') return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool canonicalVersion(std::string_view v) {
  const std::size_t a = v.find('.');
  if (a == std::string_view::npos) return false;
  const std::size_t b = v.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return decimalNumber(v.substr(0, a)) && decimalNumber(v.substr(a + 1, b - a - 1)) && decimalNumber(v.substr(b + 1));
}

Result<Owned<EVP_PKEY>> pinnedPublicKey(std::string_view pinnedKey) {
  auto der = encoding::DecodeBase64Std(pinnedKey);
  if (!der || der->empty()) return ErrInvalidPinnedKey;
  const unsigned char* p = der->data();
  Owned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key || p != der->data() + der->size()) {
    ERR_clear_error();
    return ErrInvalidPinnedKey;
  }
  if (EVP_PKEY_is_a(key.get(), "EC") != 1) return ErrPinnedKeyNotP256;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 ||
      std::string_view(group, len) != SN_X9_62_prime256v1) {
    ERR_clear_error();
    return ErrPinnedKeyNotP256;
  }
  return key;
}

bool signatureValid(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Error checkIdentity(const Manifest& m, std::string_view platform, std::string_view keyID) {
  const bool ok = m.SchemaVersion == 1 && m.Platform == platform && platform == kLinuxPlatform &&
                  m.Executable == kExecutableName && m.KeyID == keyID && canonicalVersion(m.Version) &&
                  m.Size >= 1 && m.Size <= kMaxExecutableSize && m.SHA256.size() == 64;
  return ok ? Error{} : ErrIdentityInvalid;
}

Error checkIssuerKey(const std::string& text) {
  auto point = encoding::DecodeBase64Std(text);
  if (!point || point->size() != 65 || (*point)[0] != 0x04 || encoding::Base64Std(*point) != text) {
    return ErrIssuerKeyMissing;
  }
  if (!capsule::ParseIssuerPublicKey(text)) return ErrIssuerKeyNotOnCurve;
  return {};
}

// Steps on the executable: its look, its opening, and the hash of at most size + 1 bytes.
Error checkExecutable(const std::string& path, const Manifest& m) {
  native::Info looked;
  native::File file;
  const auto size = static_cast<std::uint64_t>(m.Size);
  auto check = [size](const native::Info& info) {
    return isRegular(info) && info.size == size ? Error{} : ErrExecutableMismatch;
  };
  if (Error err = lookAndOpen(path, looked, check, ErrExecutableChanged, file)) return err;
  Sha256Hasher hasher;
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t total = 0;
  while (total <= size) {
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), size + 1 - total);
    std::size_t n = 0;
    if (native::Status st = file.ReadAt(total, std::span(buffer.data(), static_cast<std::size_t>(want)), n); !st.ok()) {
      return nativeError(st);
    }
    if (n == 0) break;
    hasher.Update(std::span<const std::uint8_t>(buffer.data(), n));
    total += n;
  }
  const Sha256Digest digest = hasher.Final();
  if (total != size || !EqualFoldASCII(encoding::Hex(digest), m.SHA256)) return ErrExecutableHash;
  return {};
}

}  // namespace

void SetBeforeOpenHookForTesting(BeforeOpenHook hook) { beforeOpenHook() = std::move(hook); }

Result<Bytes> readRegular(const std::string& path, std::size_t limit) {
  native::Info looked;
  native::File file;
  auto check = [limit](const native::Info& info) {
    return isRegular(info) && info.size >= 1 && info.size <= limit ? Error{} : ErrMetadataNotBounded;
  };
  if (Error err = lookAndOpen(path, looked, check, ErrMetadataChanged, file)) return err;
  Bytes data(limit + 1);
  std::size_t n = 0;
  if (native::Status st = file.ReadAt(0, data, n); !st.ok() || n > limit) return ErrMetadataTooLarge;
  data.resize(n);
  return data;
}

Error rejectDuplicateFields(std::string_view manifest) {
  std::size_t end = 0;
  return scanTopLevel(manifest, end);
}

Result<Manifest> Verify(const std::string& executable, std::string_view platform, std::string_view requestedVersion,
                        std::string_view pinnedKey, std::string_view keyID) {
  if (pinnedKey.empty() || keyID.empty()) return ErrTrustNotConfigured;
  auto key = pinnedPublicKey(pinnedKey);
  if (!key) return key.error();

  const std::string dir = platform::CleanPath(executable + std::string(1, platform::kPathSeparator) + "..");
  auto manifestBytes = readRegular(platform::JoinPath({dir, kManifestName}), kManifestLimit);
  if (!manifestBytes) return Errorf("read release manifest: %w", manifestBytes.error());
  auto signature = readRegular(platform::JoinPath({dir, kSignatureName}), kSignatureLimit);
  if (!signature) return Errorf("read release signature: %w", signature.error());
  if (!signatureValid(key->get(), *manifestBytes, *signature)) return ErrSignatureInvalid;

  // From here on the bytes are the signer's.
  const std::string_view text = AsText(*manifestBytes);
  std::size_t end = 0;
  if (Error err = scanTopLevel(text, end)) return err;
  Manifest m;
  if (json::DecodeStrict(text.substr(0, end), m)) return ErrMalformedManifest;
  if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(end), text.end(), isSpace)) return ErrTrailingContent;

  if (Error err = checkIdentity(m, platform, keyID)) return err;
  if (!requestedVersion.empty() && requestedVersion != m.Version) return ErrVersionMismatch;
  if (Error err = checkIssuerKey(m.CapsuleIssuerPublicKey)) return err;
  if (!encoding::DecodeHex(m.SHA256)) return ErrInvalidHash;
  if (Error err = checkExecutable(executable, m)) return err;
  return m;
}

}  // namespace vexil::artifacttrust
