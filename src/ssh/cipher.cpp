#include "ssh/cipher.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>

#include "ssh/wire.hpp"

namespace vexil::ssh {

namespace {

constexpr CipherSpec kCiphers[] = {
    {kCipherChaCha20Poly1305, 64, 0, true},
    {kCipherAes256Gcm, 32, 12, true},
    {kCipherAes128Gcm, 16, 12, true},
    {kCipherAes256Ctr, 32, 16, false},
    {kCipherAes128Ctr, 16, 16, false},
};

constexpr MacSpec kMacs[] = {
    {kMacHmacSha256Etm, 32, 32, true},
    {kMacHmacSha512Etm, 64, 64, true},
    {kMacHmacSha256, 32, 32, false},
    {kMacHmacSha512, 64, 64, false},
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

Error opensslError(std::string_view what) {
  ERR_clear_error();
  return Errorf("ssh: %s failed", what);
}

const EVP_MAC* fetchedMac(const char* name) {
  if (std::string_view(name) == "HMAC") {
    static std::unique_ptr<EVP_MAC, MacFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return hmac.get();
  }
  static std::unique_ptr<EVP_MAC, MacFree> poly(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
  return poly.get();
}

const EVP_CIPHER* chacha20() {
  static std::unique_ptr<EVP_CIPHER, CipherFree> c(EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr));
  return c.get();
}

// Runs a stream cipher (or GCM body) over data in place.
bool cryptInPlace(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t> data) {
  if (data.empty()) return true;
  int outl = 0;
  return EVP_CipherUpdate(ctx, data.data(), &outl, data.data(), static_cast<int>(data.size())) == 1 &&
         static_cast<std::size_t>(outl) == data.size();
}

class NoneCipher final : public PacketCipher {
 public:
  std::size_t BlockSize() const override { return 8; }
  bool LengthAligned() const override { return true; }
  std::size_t MacSize() const override { return 0; }
  Error Seal(std::uint32_t, std::span<std::uint8_t>, std::span<std::uint8_t>) override { return {}; }
  Result<std::uint32_t> Length(std::uint32_t, std::span<std::uint8_t> header) override {
    return bigendian::Uint32(header.data());
  }
  Error Open(std::uint32_t, std::span<std::uint8_t>, std::span<const std::uint8_t>) override { return {}; }
};

// HMAC keyed once; re-initialised per packet.
class Hmac {
 public:
  Error Init(const MacSpec& spec, std::span<const std::uint8_t> key) {
    size_ = spec.size;
    ctx_.reset(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(fetchedMac("HMAC"))));
    if (!ctx_) return opensslError("HMAC setup");
    const char* digest = spec.size == 64 ? "SHA512" : "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx_.get(), key.data(), key.size(), params) != 1) return opensslError("HMAC setup");
    return {};
  }
  // MAC over uint32 seq || data1 || data2.
  bool Compute(std::uint32_t seq, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    std::uint8_t seqBytes[4];
    bigendian::PutUint32(seqBytes, seq);
    std::array<std::uint8_t, 64> full{};
    std::size_t len = 0;
    bool ok = EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx_.get(), seqBytes, 4) == 1 &&
              EVP_MAC_update(ctx_.get(), data.data(), data.size()) == 1 &&
              EVP_MAC_final(ctx_.get(), full.data(), &len, full.size()) == 1 && len == size_ && out.size() == size_;
    if (ok) std::memcpy(out.data(), full.data(), size_);
    OPENSSL_cleanse(full.data(), full.size());
    if (!ok) ERR_clear_error();
    return ok;
  }
  bool Verify(std::uint32_t seq, std::span<const std::uint8_t> data, std::span<const std::uint8_t> mac) {
    std::array<std::uint8_t, 64> want{};
    bool ok = mac.size() == size_ && Compute(seq, data, std::span(want).first(size_)) &&
              CRYPTO_memcmp(want.data(), mac.data(), size_) == 0;
    return ok;
  }
  std::size_t Size() const { return size_; }

 private:
  MacCtxPtr ctx_;
  std::size_t size_ = 0;
};

class CtrCipher final : public PacketCipher {
 public:
  Error Init(const CipherSpec& spec, const MacSpec& mac, const DirectionKeys& keys, bool encrypt) {
    etm_ = mac.etm;
    ctx_.reset(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* c = spec.keySize == 32 ? EVP_aes_256_ctr() : EVP_aes_128_ctr();
    if (!ctx_ || keys.key.size() != spec.keySize || keys.iv.size() != 16 ||
        EVP_CipherInit_ex(ctx_.get(), c, nullptr, keys.key.data(), keys.iv.data(), encrypt ? 1 : 0) != 1) {
      return opensslError("AES-CTR setup");
    }
    return hmac_.Init(mac, keys.macKey.View());
  }
  std::size_t BlockSize() const override { return 16; }
  bool LengthAligned() const override { return !etm_; }
  std::size_t MacSize() const override { return hmac_.Size(); }
  std::size_t HeaderSize() const override { return etm_ ? 4 : 16; }

  Error Seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<std::uint8_t> mac) override {
    if (etm_) {
      if (!cryptInPlace(ctx_.get(), packet.subspan(4)) || !hmac_.Compute(seq, packet, mac)) {
        return opensslError("seal");
      }
      return {};
    }
    if (!hmac_.Compute(seq, packet, mac) || !cryptInPlace(ctx_.get(), packet)) return opensslError("seal");
    return {};
  }

  Result<std::uint32_t> Length(std::uint32_t, std::span<std::uint8_t> header) override {
    if (!etm_ && !cryptInPlace(ctx_.get(), header.first(16))) return opensslError("decrypt");
    return bigendian::Uint32(header.data());
  }

  Error Open(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<const std::uint8_t> mac) override {
    if (etm_) {
      if (!hmac_.Verify(seq, packet, mac)) return ErrMacMismatch;
      if (!cryptInPlace(ctx_.get(), packet.subspan(4))) return opensslError("decrypt");
      return {};
    }
    if (!cryptInPlace(ctx_.get(), packet.subspan(16))) return opensslError("decrypt");
    if (!hmac_.Verify(seq, packet, mac)) return ErrMacMismatch;
    return {};
  }

 private:
  CipherCtxPtr ctx_;
  Hmac hmac_;
  bool etm_ = false;
};

class GcmCipher final : public PacketCipher {
 public:
  Error Init(const CipherSpec& spec, const DirectionKeys& keys, bool encrypt) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* c = spec.keySize == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    if (!ctx_ || keys.key.size() != spec.keySize || keys.iv.size() != 12 ||
        EVP_CipherInit_ex(ctx_.get(), c, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, keys.key.data(), nullptr, encrypt ? 1 : 0) != 1) {
      return opensslError("AES-GCM setup");
    }
    std::memcpy(iv_.data(), keys.iv.data(), 12);
    return {};
  }
  ~GcmCipher() override { OPENSSL_cleanse(iv_.data(), iv_.size()); }
  std::size_t BlockSize() const override { return 16; }
  bool LengthAligned() const override { return false; }
  std::size_t MacSize() const override { return 16; }

  Error Seal(std::uint32_t, std::span<std::uint8_t> packet, std::span<std::uint8_t> mac) override {
    int outl = 0;
    bool ok = EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_.data(), 1) == 1 &&
              EVP_CipherUpdate(ctx_.get(), nullptr, &outl, packet.data(), 4) == 1 &&
              cryptInPlace(ctx_.get(), packet.subspan(4)) &&
              EVP_CipherFinal_ex(ctx_.get(), mac.data(), &outl) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, 16, mac.data()) == 1;
    next();
    if (!ok) return opensslError("seal");
    return {};
  }

  Result<std::uint32_t> Length(std::uint32_t, std::span<std::uint8_t> header) override {
    return bigendian::Uint32(header.data());
  }

  Error Open(std::uint32_t, std::span<std::uint8_t> packet, std::span<const std::uint8_t> mac) override {
    int outl = 0;
    std::array<std::uint8_t, 16> tag{};
    std::memcpy(tag.data(), mac.data(), 16);
    bool ok = EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_.data(), 0) == 1 &&
              EVP_CipherUpdate(ctx_.get(), nullptr, &outl, packet.data(), 4) == 1 &&
              cryptInPlace(ctx_.get(), packet.subspan(4)) &&
              EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
    if (!ok) {
      next();
      return opensslError("decrypt");
    }
    std::uint8_t fin[16];
    ok = EVP_CipherFinal_ex(ctx_.get(), fin, &outl) == 1;
    next();
    if (!ok) {
      ERR_clear_error();
      return ErrMacMismatch;
    }
    return {};
  }

 private:
  // The invocation counter: the last 8 bytes of the nonce, big-endian (RFC 5647 section 7.1).
  void next() {
    for (int i = 11; i >= 4; --i) {
      if (++iv_[static_cast<std::size_t>(i)] != 0) break;
    }
  }
  CipherCtxPtr ctx_;
  std::array<std::uint8_t, 12> iv_{};
};

// chacha20-poly1305@openssh.com: the 64-byte key is K_2 (payload, first half) || K_1 (length,
// second half); the nonce is the sequence number, the block counter starts at 0 for the
// Poly1305 key and the length, and at 1 for the payload.
class ChaChaPolyCipher final : public PacketCipher {
 public:
  Error Init(const DirectionKeys& keys) {
    main_.reset(EVP_CIPHER_CTX_new());
    header_.reset(EVP_CIPHER_CTX_new());
    poly_.reset(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(fetchedMac("POLY1305"))));
    std::uint8_t iv[16] = {};
    if (chacha20() == nullptr || !main_ || !header_ || !poly_ || keys.key.size() != 64 ||
        EVP_CipherInit_ex(main_.get(), chacha20(), nullptr, keys.key.data(), iv, 1) != 1 ||
        EVP_CipherInit_ex(header_.get(), chacha20(), nullptr, keys.key.data() + 32, iv, 1) != 1) {
      return opensslError("ChaCha20-Poly1305 setup");
    }
    return {};
  }
  std::size_t BlockSize() const override { return 8; }
  bool LengthAligned() const override { return false; }
  std::size_t MacSize() const override { return 16; }

  Error Seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<std::uint8_t> mac) override {
    std::array<std::uint8_t, 32> polyKey{};
    bool ok = setNonce(header_.get(), seq, 0) && cryptInPlace(header_.get(), packet.first(4)) &&
              makePolyKey(seq, polyKey) && setNonce(main_.get(), seq, 1) &&
              cryptInPlace(main_.get(), packet.subspan(4)) && poly1305(polyKey, packet, mac);
    OPENSSL_cleanse(polyKey.data(), polyKey.size());
    if (!ok) return opensslError("seal");
    return {};
  }

  Result<std::uint32_t> Length(std::uint32_t seq, std::span<std::uint8_t> header) override {
    std::uint8_t len[4];
    std::memcpy(len, header.data(), 4);  // the MAC covers the encrypted length: keep it
    if (!setNonce(header_.get(), seq, 0) || !cryptInPlace(header_.get(), std::span(len))) {
      return opensslError("decrypt");
    }
    return bigendian::Uint32(len);
  }

  Error Open(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<const std::uint8_t> mac) override {
    std::array<std::uint8_t, 32> polyKey{};
    std::array<std::uint8_t, 16> want{};
    bool ok = makePolyKey(seq, polyKey) && poly1305(polyKey, packet, want);
    OPENSSL_cleanse(polyKey.data(), polyKey.size());
    if (!ok) return opensslError("decrypt");
    if (mac.size() != 16 || CRYPTO_memcmp(want.data(), mac.data(), 16) != 0) return ErrMacMismatch;
    if (!setNonce(header_.get(), seq, 0) || !cryptInPlace(header_.get(), packet.first(4)) ||
        !setNonce(main_.get(), seq, 1) || !cryptInPlace(main_.get(), packet.subspan(4))) {
      return opensslError("decrypt");
    }
    return {};
  }

 private:
  // OpenSSL's 16-byte ChaCha20 IV is the initial state words 12..15, little-endian: a 64-bit
  // block counter followed by the 64-bit nonce (the sequence number, big-endian).
  static bool setNonce(EVP_CIPHER_CTX* ctx, std::uint32_t seq, std::uint64_t counter) {
    std::uint8_t iv[16] = {};
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    bigendian::PutUint32(iv + 12, seq);
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1;
  }
  bool makePolyKey(std::uint32_t seq, std::array<std::uint8_t, 32>& key) {
    key.fill(0);
    return setNonce(main_.get(), seq, 0) && cryptInPlace(main_.get(), key);
  }
  bool poly1305(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    std::size_t len = 0;
    bool ok = EVP_MAC_init(poly_.get(), key.data(), key.size(), nullptr) == 1 &&
              EVP_MAC_update(poly_.get(), data.data(), data.size()) == 1 &&
              EVP_MAC_final(poly_.get(), out.data(), &len, out.size()) == 1 && len == 16;
    if (!ok) ERR_clear_error();
    return ok;
  }
  CipherCtxPtr main_;
  CipherCtxPtr header_;
  MacCtxPtr poly_;
};

}  // namespace

const std::vector<std::string>& SupportedCiphers() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& c : kCiphers) v.emplace_back(c.name);
    return v;
  }();
  return names;
}

const std::vector<std::string>& SupportedMacs() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& m : kMacs) v.emplace_back(m.name);
    return v;
  }();
  return names;
}

const CipherSpec* FindCipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const MacSpec* FindMac(std::string_view name) {
  for (const auto& m : kMacs) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::unique_ptr<PacketCipher> NewNoneCipher() { return std::make_unique<NoneCipher>(); }

Result<std::unique_ptr<PacketCipher>> NewPacketCipher(const CipherSpec& cipher, const MacSpec* mac,
                                                      DirectionKeys keys, bool encrypt) {
  if (cipher.name == kCipherChaCha20Poly1305) {
    auto c = std::make_unique<ChaChaPolyCipher>();
    if (Error e = c->Init(keys)) return e;
    return std::unique_ptr<PacketCipher>(std::move(c));
  }
  if (cipher.name == kCipherAes256Gcm || cipher.name == kCipherAes128Gcm) {
    auto c = std::make_unique<GcmCipher>();
    if (Error e = c->Init(cipher, keys, encrypt)) return e;
    return std::unique_ptr<PacketCipher>(std::move(c));
  }
  if (mac == nullptr) return Errorf("ssh: cipher %s needs a MAC", cipher.name);
  if (keys.macKey.size() != mac->keySize) return Error::New("ssh: wrong MAC key size");
  auto c = std::make_unique<CtrCipher>();
  if (Error e = c->Init(cipher, *mac, keys, encrypt)) return e;
  return std::unique_ptr<PacketCipher>(std::move(c));
}

PacketEncoder::PacketEncoder() : cipher_(NewNoneCipher()) {}

Error PacketEncoder::Encode(std::span<const std::uint8_t> payload, Bytes& out) {
  if (payload.size() + 1 + 255 > kMaxPacketLength) return ErrPacketTooLarge;
  const std::size_t block = cipher_->BlockSize();
  const std::size_t aligned = (cipher_->LengthAligned() ? 4 : 0) + 1 + payload.size();
  std::size_t padding = block - aligned % block;
  if (padding < 4) padding += block;
  const std::size_t length = 1 + payload.size() + padding;
  const std::size_t offset = out.size();
  const std::size_t mac = cipher_->MacSize();
  // Appended rather than resized and copied: a batch of bulk data is not zero-filled first.
  std::uint8_t header[5];
  bigendian::PutUint32(header, static_cast<std::uint32_t>(length));
  header[4] = static_cast<std::uint8_t>(padding);
  out.insert(out.end(), header, header + 5);
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(offset + 4 + length + mac);
  std::uint8_t* p = out.data() + offset;
  if (Error e = FillRandom(std::span(p + 5 + payload.size(), padding))) {
    out.resize(offset);
    return e;
  }
  Error e = cipher_->Seal(seq_, std::span(p, 4 + length), std::span(p + 4 + length, mac));
  ++seq_;
  if (e) {
    out.resize(offset);
    return e;
  }
  return {};
}

PacketDecoder::PacketDecoder(std::size_t maxPacketLength)
    : cipher_(NewNoneCipher()), maxPacketLength_(maxPacketLength) {}

void PacketDecoder::compact() {
  if (start_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

void PacketDecoder::Append(std::span<const std::uint8_t> data) {
  auto tail = WritableTail(data.size());
  if (!data.empty()) std::memcpy(tail.data(), data.data(), data.size());
  Commit(data.size());
}

std::span<std::uint8_t> PacketDecoder::WritableTail(std::size_t want) {
  if (buf_.size() - end_ < want) {
    compact();
    if (buf_.size() - end_ < want) buf_.resize(end_ + want);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

Result<std::optional<Packet>> PacketDecoder::Next() {
  const std::size_t avail = end_ - start_;
  if (!pendingLength_) {
    const std::size_t header = cipher_->HeaderSize();
    if (avail < header) return std::optional<Packet>();
    auto len = cipher_->Length(seq_, std::span(buf_.data() + start_, header));
    if (!len) return len.error();
    const std::size_t n = *len;
    if (n > maxPacketLength_) return Errorf("%w: packet length %d exceeds %d", ErrPacketTooLarge, n, maxPacketLength_);
    const std::size_t block = cipher_->BlockSize();
    const std::size_t aligned = cipher_->LengthAligned() ? n + 4 : n;
    if (n < 5 || aligned % block != 0 || n + 4 < header) {
      return Errorf("%w: invalid packet length %d", ErrProtocol, n);
    }
    pendingLength_ = static_cast<std::uint32_t>(n);
  }
  const std::size_t length = *pendingLength_;
  const std::size_t total = 4 + length + cipher_->MacSize();
  if (avail < total) return std::optional<Packet>();
  std::span<std::uint8_t> packet(buf_.data() + start_, 4 + length);
  std::span<const std::uint8_t> mac(buf_.data() + start_ + 4 + length, cipher_->MacSize());
  if (Error e = cipher_->Open(seq_, packet, mac)) return e;
  const std::size_t padding = packet[4];
  if (padding < 4 || padding > length - 1) return Errorf("%w: invalid padding length %d", ErrProtocol, padding);
  Packet out;
  out.payload.assign(packet.begin() + 5, packet.begin() + 5 + static_cast<std::ptrdiff_t>(length - 1 - padding));
  out.seq = seq_;
  out.wireSize = total;
  ++seq_;
  start_ += total;
  pendingLength_.reset();
  if (start_ == end_) start_ = end_ = 0;
  return std::optional<Packet>(std::move(out));
}

}  // namespace vexil::ssh
