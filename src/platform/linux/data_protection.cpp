#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/file_io.hpp"
#include "platform/linux/system_error.hpp"
#include "platform/linux/unique_fd.hpp"

namespace vexil::platform {

namespace {

using linux_impl::errnoError;
using linux_impl::pathError;

constexpr std::uint8_t kSealVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSealOverhead = 1 + kNonceSize + kTagSize;

using Fd = linux_impl::UniqueFd;

class CipherCtx {
 public:
  CipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads exactly out.size() bytes.
Error readFull(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    if (n == 0) return Error::New("unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error writeFull(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Opens and checks the key file: a regular file (never a link) owned by this user, with no
// access for group or others, holding exactly one key.
Result<SecretBytes> readKey(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    Error sys = errnoError(err);
    std::string text = "open " + path + ": " + sys.Message();
    std::vector<Error> causes{sys};
    if (err == ENOENT) causes.push_back(ErrNotExist);
    return Errorf("read machine protection key: %w", Error::Wrap(std::move(text), std::move(causes)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Errorf("read machine protection key: %w", pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Errorf("machine protection key %s is not a regular file", path);
  if (st.st_uid != ::geteuid()) return Errorf("machine protection key %s is owned by uid %d", path, st.st_uid);
  if ((st.st_mode & 077) != 0) return Errorf("machine protection key %s grants access to group or others", path);
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return Errorf("machine protection key %s has %d bytes, want %d", path, static_cast<std::int64_t>(st.st_size),
                  kKeySize);
  }
  SecretBytes key(kKeySize);
  if (Error err = readFull(fd.get(), key.Span())) {
    return Errorf("read machine protection key: %w", Errorf("read %s: %w", path, err));
  }
  return key;
}

// Creates the key file unless another process got there first. The key is written to a private
// temporary sibling and linked into place, so that a reader never sees a partial key and a
// concurrent creator's key is never replaced.
Error createKey(const std::string& path) {
  const std::string dir = parentDir(path);
  if (Error err = MakeDirs(dir, 0700)) return Errorf("create machine protection key directory: %w", err);
  const std::string tmp = path + ".new-" + encoding::Hex(RandomBytes(8));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Errorf("create machine protection key: %w", pathError("open", tmp, errno));
  struct Unlinker {
    const std::string& p;
    ~Unlinker() { ::unlink(p.c_str()); }
  } unlinker{tmp};
  SecretBytes key(kKeySize);
  if (Error err = FillRandom(key.Span())) return Errorf("create machine protection key: %w", err);
  if (::fchmod(fd.get(), 0600) != 0) return Errorf("create machine protection key: %w", pathError("chmod", tmp, errno));
  if (Error err = writeFull(fd.get(), key.View())) {
    return Errorf("create machine protection key: %w", Errorf("write %s: %w", tmp, err));
  }
  if (::fsync(fd.get()) != 0) return Errorf("create machine protection key: %w", pathError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return Errorf("create machine protection key: %w", pathError("close", tmp, errno));
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return Errorf("create machine protection key: %w", pathError("link", path, errno));
  }
  if (Error err = SyncDir(dir)) return Errorf("create machine protection key: %w", err);
  return {};
}

Result<SecretBytes> loadKey(bool create) {
  const std::string path = MachineKeyPath();
  auto key = readKey(path);
  if (key || !create || !Is(key.error(), ErrNotExist)) return key;
  if (Error err = createKey(path)) return err;
  return readKey(path);
}

class LinuxMachineProtector final : public Protector {
 public:
  Result<Bytes> Protect(std::span<const std::uint8_t> data) override {
    if (data.empty()) return Error::New("data protection input is empty");
    if (data.size() > static_cast<std::size_t>(INT32_MAX) - kSealOverhead) {
      return Error::New("data protection input is too large");
    }
    auto key = loadKey(true);
    if (!key) return key.error();

    Bytes out(kSealOverhead + data.size());
    out[0] = kSealVersion;
    std::span<std::uint8_t> nonce(out.data() + 1, kNonceSize);
    if (Error err = FillRandom(nonce)) return Errorf("data protection nonce: %w", err);
    std::uint8_t* body = out.data() + 1 + kNonceSize;
    std::uint8_t* tag = body + data.size();

    CipherCtx ctx;
    int len = 0;
    const bool ok =
        ctx.get() != nullptr &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 1) == 1 &&
        EVP_EncryptUpdate(ctx.get(), body, &len, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
    if (!ok) return Error::New("data protection failed: AES-GCM sealing error");
    return out;
  }

  Result<SecretBytes> Unprotect(std::span<const std::uint8_t> data) override {
    if (data.empty()) return Error::New("data protection input is empty");
    if (data[0] != kSealVersion) return Errorf("unsupported protected data version %d", data[0]);
    if (data.size() < kSealOverhead) return Error::New("protected data is truncated");
    if (data.size() > static_cast<std::size_t>(INT32_MAX)) return Error::New("protected data is too large");
    auto key = loadKey(false);
    if (!key) return key.error();

    const std::uint8_t* nonce = data.data() + 1;
    const std::uint8_t* body = nonce + kNonceSize;
    const std::size_t bodySize = data.size() - kSealOverhead;
    std::uint8_t tag[kTagSize];
    std::copy_n(body + bodySize, kTagSize, tag);

    SecretBytes plain(bodySize);
    CipherCtx ctx;
    int len = 0;
    bool ok = ctx.get() != nullptr &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, data.data(), 1) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(bodySize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
    int finalLen = 0;
    // The tag decides: a damaged byte, a foreign machine key or a cut tail all end here.
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &finalLen) == 1;
    if (!ok) {
      plain.Clear();
      return Error::New("protected data failed authentication");
    }
    return plain;
  }
};

}  // namespace

std::shared_ptr<Protector> MachineProtector() {
  static const std::shared_ptr<Protector> protector = std::make_shared<LinuxMachineProtector>();
  return protector;
}

std::string MachineKeyPath() {
  std::string base = "/var/lib";
  if (auto programData = LookupEnv("ProgramData"); programData && !programData->empty()) base = *programData;
  return JoinPath({base, "Vexil", "machine-protection.key"});
}

}  // namespace vexil::platform
