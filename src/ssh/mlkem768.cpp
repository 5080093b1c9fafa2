#include "ssh/mlkem768.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <type_traits>

#include "base/scope_exit.hpp"

// Layout of the keys and the ciphertext (k = 3 polynomials of n = 256 coefficients mod q = 3329):
//
//   encapsulation key  ByteEncode12(t^) (1152) || rho (32)                          1184 bytes
//   decapsulation key  ByteEncode12(s^) (1152) || encapsulation key (1184)
//                      || H(encapsulation key) (32) || z (32)                      2400 bytes
//   ciphertext         ByteEncode10(Compress10(u)) (960) || ByteEncode4(Compress4(v)) (128)
//
// Arithmetic follows the usual 16-bit layout: coefficients are int16_t, products are reduced by
// Montgomery reduction (R = 2^16), sums by Barrett reduction to the centred range
// [-(q-1)/2, (q-1)/2]. The number-theoretic transform works in place on bit-reversed order; the
// product of two transformed polynomials carries a factor R^-1, which the inverse transform's
// final scaling (or an explicit multiplication by R^2) takes back out.
//
// Constant time: secret values (s, e, y, e1, e2, m, r, K and everything derived from them) meet
// only arithmetic, shifts and masks. Compression divides by q through a multiply-shift, the
// comparison of the ciphertexts in decapsulation is CRYPTO_memcmp, and the implicit-rejection
// secret is chosen by a mask. Only public data branch: the rejection sampling of the matrix
// (from the public rho), the key checks, the sizes.

namespace vexil::ssh::mlkem768 {

namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::int16_t kQ = 3329;
constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16, as a signed 16-bit value

constexpr std::size_t kPolyBytes = 384;                     // ByteEncode12 of one polynomial
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;      // 1152
constexpr std::size_t kCompressedUBytes = kK * 320;         // ByteEncode10 of u: 960
constexpr std::size_t kCompressedVBytes = 128;              // ByteEncode4 of v
constexpr std::size_t kSeedBytes = 32;                      // rho, sigma, r, m, z, K
constexpr std::size_t kXofBlock = 168;                      // SHAKE128's rate

static_assert(kPublicKeySize == kPolyVecBytes + kSeedBytes);
static_assert(kSecretKeySize == kPolyVecBytes + kPublicKeySize + 2 * kSeedBytes);
static_assert(kCiphertextSize == kCompressedUBytes + kCompressedVBytes);

using Poly = std::array<std::int16_t, kN>;
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;
using Seed = std::array<std::uint8_t, kSeedBytes>;

// ---- Hashing: H = SHA3-256, G = SHA3-512, J and PRF = SHAKE256, the matrix XOF = SHAKE128 ----

// Fetched once: an explicitly fetched method spares OpenSSL 3.0 a look-up on every digest.
struct Digests {
  EVP_MD* sha3_256;
  EVP_MD* sha3_512;
  EVP_MD* shake128;
  EVP_MD* shake256;
};

const Digests& digests() {
  static const Digests d = [] {
    Digests out{EVP_MD_fetch(nullptr, "SHA3-256", nullptr), EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
                EVP_MD_fetch(nullptr, "SHAKE128", nullptr), EVP_MD_fetch(nullptr, "SHAKE256", nullptr)};
    if (!out.sha3_256 || !out.sha3_512 || !out.shake128 || !out.shake256) CryptoFatal("ml-kem-768: fetch SHA-3");
    return out;
  }();
  return d;
}

using Parts = std::initializer_list<std::span<const std::uint8_t>>;

// One digest context for all the hashing of an operation. Its provider state is wiped when it is
// freed (the SHA-3 provider clears its context), so secret inputs do not outlive it.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) CryptoFatal("ml-kem-768: EVP_MD_CTX_new");
  }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // A fixed-size digest; out is exactly the digest's size.
  void Digest(const EVP_MD* md, Parts parts, std::span<std::uint8_t> out) {
    absorb(md, parts);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) CryptoFatal("ml-kem-768: SHA-3 final");
  }

  // The first out.size() bytes of an extendable output. OpenSSL 3.0 squeezes only once per
  // absorption: a longer output means absorbing again (the output is prefix-consistent).
  void Xof(const EVP_MD* md, Parts parts, std::span<std::uint8_t> out) {
    absorb(md, parts);
    if (EVP_DigestFinalXOF(ctx_, out.data(), out.size()) != 1) CryptoFatal("ml-kem-768: SHAKE final");
  }

  void H(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) { Digest(digests().sha3_256, {in}, out); }
  void G(Parts parts, std::span<std::uint8_t, 64> out) { Digest(digests().sha3_512, parts, out); }
  void J(Parts parts, std::span<std::uint8_t, 32> out) { Xof(digests().shake256, parts, out); }
  // PRF_eta(s, b) for eta = 2: 64 * eta bytes.
  void Prf(const Seed& s, std::uint8_t b, std::span<std::uint8_t, 128> out) {
    Xof(digests().shake256, {s, std::span<const std::uint8_t>(&b, 1)}, out);
  }

 private:
  void absorb(const EVP_MD* md, Parts parts) {
    if (EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) CryptoFatal("ml-kem-768: SHA-3 init");
    for (auto part : parts) {
      if (!part.empty() && EVP_DigestUpdate(ctx_, part.data(), part.size()) != 1) CryptoFatal("ml-kem-768: SHA-3 update");
    }
  }

  EVP_MD_CTX* ctx_;
};

// ---- Arithmetic mod q ----

// a * R^-1 mod q for |a| < q * 2^15; the result lies in (-q, q).
constexpr std::int16_t montgomeryReduce(std::int32_t a) {
  auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// The centred representative of a mod q, in [-(q-1)/2, (q-1)/2], for any 16-bit a.
constexpr std::int16_t barrettReduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  auto t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomeryReduce(static_cast<std::int32_t>(a) * b);
}

// x in (-q, q) to [0, q), by a mask.
constexpr std::uint16_t toUnsigned(std::int16_t x) {
  return static_cast<std::uint16_t>(x + ((x >> 15) & kQ));
}

// The powers of zeta = 17 (a primitive 256th root of unity mod q) in bit-reversed order, in
// Montgomery form (times 2^16) and centred.
constexpr std::array<std::int16_t, 128> makeZetas() {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    unsigned rev = 0;
    for (unsigned b = 0; b < 7; ++b) rev |= ((i >> b) & 1u) << (6 - b);
    std::uint32_t power = 1;
    for (unsigned e = 0; e < rev; ++e) power = power * 17 % kQ;
    auto m = static_cast<std::int32_t>((power << 16) % kQ);
    if (m > kQ / 2) m -= kQ;
    z[i] = static_cast<std::int16_t>(m);
  }
  return z;
}
constexpr std::array<std::int16_t, 128> kZetas = makeZetas();
static_assert(kZetas[0] == -1044 && kZetas[1] == -758 && kZetas[127] == 1628);

void reduce(Poly& p) {
  for (auto& c : p) c = barrettReduce(c);
}

void add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r[i] = static_cast<std::int16_t>(r[i] + a[i]);
}

// Forward transform, in place: normal order in, bit-reversed order out, reduced.
void ntt(Poly& r) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  reduce(r);
}

// Inverse transform, in place, times R (which cancels the R^-1 of a product of transforms).
void inverseNtt(Poly& r) {
  constexpr std::int16_t kScale = 1441;  // R^2 / 128 mod q
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        std::int16_t t = r[j];
        r[j] = barrettReduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& c : r) c = fqmul(c, kScale);
}

// r += a * b in the transform domain (times R^-1): 128 products of degree-one polynomials
// modulo X^2 - zeta^(2 brv(i) + 1).
void multiplyAdd(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::int16_t zeta = kZetas[64 + i];
    for (int half = 0; half < 2; ++half) {
      const int o = 4 * i + 2 * half;
      const std::int16_t z = half == 0 ? zeta : static_cast<std::int16_t>(-zeta);
      std::int16_t r0 = static_cast<std::int16_t>(fqmul(fqmul(a[o + 1], b[o + 1]), z) + fqmul(a[o], b[o]));
      std::int16_t r1 = static_cast<std::int16_t>(fqmul(a[o], b[o + 1]) + fqmul(a[o + 1], b[o]));
      r[o] = static_cast<std::int16_t>(r[o] + r0);
      r[o + 1] = static_cast<std::int16_t>(r[o + 1] + r1);
    }
  }
}

// The inner product of two transformed vectors (times R^-1), reduced.
void innerProduct(Poly& r, const PolyVec& a, const PolyVec& b) {
  r.fill(0);
  for (int i = 0; i < kK; ++i) multiplyAdd(r, a[i], b[i]);
  reduce(r);
}

// ---- Sampling ----

// SampleNTT: coefficients below q taken from SHAKE128(rho || j || i), 12 bits at a time. The
// input is public; three blocks almost always suffice, and when they do not the stream is asked
// for again, longer, and read on from where it stopped.
void sampleNtt(Hasher& hasher, const Seed& rho, std::uint8_t j, std::uint8_t i, Poly& out) {
  const std::array<std::uint8_t, 2> index{j, i};
  std::array<std::uint8_t, 3 * kXofBlock> first;
  Bytes longer;
  std::span<const std::uint8_t> stream = first;
  hasher.Xof(digests().shake128, {rho, index}, first);
  std::size_t pos = 0;
  int count = 0;
  for (std::size_t blocks = first.size() / kXofBlock;;) {
    while (count < kN && pos + 3 <= stream.size()) {
      const std::uint16_t d1 = static_cast<std::uint16_t>(stream[pos] | ((stream[pos + 1] & 0x0f) << 8));
      const std::uint16_t d2 = static_cast<std::uint16_t>((stream[pos + 1] >> 4) | (stream[pos + 2] << 4));
      pos += 3;
      if (d1 < kQ) out[count++] = static_cast<std::int16_t>(d1);
      if (d2 < kQ && count < kN) out[count++] = static_cast<std::int16_t>(d2);
    }
    if (count == kN) return;
    blocks += 3;
    longer.resize(blocks * kXofBlock);
    hasher.Xof(digests().shake128, {rho, index}, longer);
    stream = longer;
  }
}

// The matrix A^ (entry [i][j] from rho || j || i), or its transpose.
void expandMatrix(Hasher& hasher, const Seed& rho, bool transposed, Matrix& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      const auto row = static_cast<std::uint8_t>(i), column = static_cast<std::uint8_t>(j);
      if (transposed) {
        sampleNtt(hasher, rho, row, column, a[i][j]);
      } else {
        sampleNtt(hasher, rho, column, row, a[i][j]);
      }
    }
  }
}

// SamplePolyCBD for eta = 2: each coefficient is (b0 + b1) - (b2 + b3) of four bits of PRF(s, n).
void sampleNoise(Hasher& hasher, const Seed& s, std::uint8_t n, Poly& out) {
  std::array<std::uint8_t, 128> buf;
  hasher.Prf(s, n, buf);
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(buf[4 * i]) | static_cast<std::uint32_t>(buf[4 * i + 1]) << 8 |
                            static_cast<std::uint32_t>(buf[4 * i + 2]) << 16 |
                            static_cast<std::uint32_t>(buf[4 * i + 3]) << 24;
    std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      out[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
    SecureWipeValue(d);
  }
  SecureWipeValue(buf);
}

// ---- Encodings and compression ----

// ByteEncode12 of a reduced polynomial (coefficients in (-q, q)).
void encode12(const Poly& p, std::uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t t0 = toUnsigned(p[2 * i]), t1 = toUnsigned(p[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(t0);
    out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

// ByteDecode12, reduced mod q (a masked subtraction: the input may be secret).
void decode12(const std::uint8_t* in, Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    const auto t0 = static_cast<std::int16_t>((in[3 * i] | (in[3 * i + 1] << 8)) & 0xfff);
    const auto t1 = static_cast<std::int16_t>(((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4)) & 0xfff);
    const auto r0 = static_cast<std::int16_t>(t0 - kQ), r1 = static_cast<std::int16_t>(t1 - kQ);
    p[2 * i] = static_cast<std::int16_t>(r0 + ((r0 >> 15) & kQ));
    p[2 * i + 1] = static_cast<std::int16_t>(r1 + ((r1 >> 15) & kQ));
  }
}

void encodeVector(const PolyVec& v, std::uint8_t* out) {
  for (int i = 0; i < kK; ++i) encode12(v[i], out + i * kPolyBytes);
}

void decodeVector(const std::uint8_t* in, PolyVec& v) {
  for (int i = 0; i < kK; ++i) decode12(in + i * kPolyBytes, v[i]);
}

// The modulus check of an encapsulation key: every 12-bit value of ByteEncode12(t^) is below q,
// that is ByteEncode12(ByteDecode12(ek)) == ek. The key is public.
bool coefficientsBelowQ(std::span<const std::uint8_t> encoded) {
  for (std::size_t i = 0; i + 3 <= encoded.size(); i += 3) {
    const unsigned t0 = (encoded[i] | (encoded[i + 1] << 8)) & 0xfff;
    const unsigned t1 = (encoded[i + 1] >> 4) | (encoded[i + 2] << 4);
    if (t0 >= static_cast<unsigned>(kQ) || t1 >= static_cast<unsigned>(kQ)) return false;
  }
  return true;
}

// Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q), as a multiplication by a fixed-point
// reciprocal of q and a shift (exact for every x below q), never a division.
constexpr std::uint16_t compress10(std::uint16_t x) {
  std::uint64_t t = (static_cast<std::uint64_t>(x) << 10) + kQ / 2 + 1;
  t = (t * 1290167) >> 32;
  return static_cast<std::uint16_t>(t & 0x3ff);
}
constexpr std::uint8_t compress4(std::uint16_t x) {
  std::uint32_t t = (static_cast<std::uint32_t>(x) << 4) + kQ / 2 + 1;
  t = (t * 80635) >> 28;
  return static_cast<std::uint8_t>(t & 0xf);
}
constexpr std::uint8_t compress1(std::uint16_t x) {
  std::uint32_t t = (static_cast<std::uint32_t>(x) << 1) + kQ / 2 + 1;
  t = (t * 80635) >> 28;
  return static_cast<std::uint8_t>(t & 1);
}
// Decompress_d(y) = round(q y / 2^d).
constexpr std::int16_t decompress(std::uint32_t y, int d) {
  return static_cast<std::int16_t>((y * kQ + (1u << (d - 1))) >> d);
}
static_assert(compress10(0) == 0 && compress10(kQ - 1) == 0 && compress10(1664) == 512 && compress4(1664) == 8);
static_assert(compress1(832) == 0 && compress1(833) == 1 && compress1(2496) == 1 && compress1(2497) == 0);
static_assert(decompress(1, 1) == 1665 && decompress(1023, 10) == 3326);

// c1 = ByteEncode10(Compress10(u)), four coefficients in five bytes.
void compressU(const PolyVec& u, std::uint8_t* out) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN / 4; ++j) {
      std::array<std::uint16_t, 4> t;
      for (int k = 0; k < 4; ++k) t[k] = compress10(toUnsigned(u[i][4 * j + k]));
      std::uint8_t* o = out + i * 320 + 5 * j;
      o[0] = static_cast<std::uint8_t>(t[0]);
      o[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
      o[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
      o[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
      o[4] = static_cast<std::uint8_t>(t[3] >> 2);
      SecureWipeValue(t);
    }
  }
}

void decompressU(const std::uint8_t* in, PolyVec& u) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN / 4; ++j) {
      const std::uint8_t* b = in + i * 320 + 5 * j;
      const std::uint32_t t[4] = {
          (b[0] | (static_cast<std::uint32_t>(b[1]) << 8)) & 0x3ff,
          ((b[1] >> 2) | (static_cast<std::uint32_t>(b[2]) << 6)) & 0x3ff,
          ((b[2] >> 4) | (static_cast<std::uint32_t>(b[3]) << 4)) & 0x3ff,
          ((b[3] >> 6) | (static_cast<std::uint32_t>(b[4]) << 2)) & 0x3ff,
      };
      for (int k = 0; k < 4; ++k) u[i][4 * j + k] = decompress(t[k], 10);
    }
  }
}

// c2 = ByteEncode4(Compress4(v)), two coefficients a byte, low nibble first.
void compressV(const Poly& v, std::uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    out[i] = static_cast<std::uint8_t>(compress4(toUnsigned(v[2 * i])) | (compress4(toUnsigned(v[2 * i + 1])) << 4));
  }
}

void decompressV(const std::uint8_t* in, Poly& v) {
  for (int i = 0; i < kN / 2; ++i) {
    v[2 * i] = decompress(in[i] & 0x0fu, 4);
    v[2 * i + 1] = decompress(in[i] >> 4u, 4);
  }
}

// Decompress1(ByteDecode1(m)): bit 1 becomes (q + 1) / 2, chosen by a mask.
void messageToPoly(std::span<const std::uint8_t, kSeedBytes> m, Poly& p) {
  for (int i = 0; i < kN / 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const auto mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((m[i] >> j) & 1));
      p[8 * i + j] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

// ByteEncode1(Compress1(p)) of a reduced polynomial.
void polyToMessage(const Poly& p, std::span<std::uint8_t, kSeedBytes> m) {
  for (int i = 0; i < kN / 8; ++i) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>(byte | (compress1(toUnsigned(p[8 * i + j])) << j));
    m[i] = byte;
    SecureWipeValue(byte);
  }
}

// ---- K-PKE ----

// K-PKE.KeyGen(d): ek = ByteEncode12(t^) || rho, dk_pke = ByteEncode12(s^).
void pkeKeyGen(Hasher& hasher, std::span<const std::uint8_t, kSeedBytes> d, std::span<std::uint8_t, kPublicKeySize> ek,
               std::span<std::uint8_t, kPolyVecBytes> dkPke) {
  struct {
    std::array<std::uint8_t, 64> rhoSigma;
    Seed rho, sigma;
    PolyVec s, e, t;
    Matrix a;
  } w;
  ScopeExit wipeWork([&] { SecureWipeValue(w); });

  const std::uint8_t k = kK;
  hasher.G({d, std::span<const std::uint8_t>(&k, 1)}, w.rhoSigma);
  std::copy_n(w.rhoSigma.begin(), kSeedBytes, w.rho.begin());
  std::copy_n(w.rhoSigma.begin() + kSeedBytes, kSeedBytes, w.sigma.begin());

  expandMatrix(hasher, w.rho, false, w.a);
  std::uint8_t n = 0;
  for (auto& p : w.s) sampleNoise(hasher, w.sigma, n++, p);
  for (auto& p : w.e) sampleNoise(hasher, w.sigma, n++, p);
  for (auto& p : w.s) ntt(p);
  for (auto& p : w.e) ntt(p);

  constexpr std::int16_t kR2 = 1353;  // R^2 mod q: takes the product's R^-1 back out
  for (int i = 0; i < kK; ++i) {
    innerProduct(w.t[i], w.a[i], w.s);
    for (auto& c : w.t[i]) c = fqmul(c, kR2);
    add(w.t[i], w.e[i]);
    reduce(w.t[i]);
  }
  encodeVector(w.t, ek.data());
  std::copy(w.rho.begin(), w.rho.end(), ek.begin() + kPolyVecBytes);
  encodeVector(w.s, dkPke.data());
}

// K-PKE.Encrypt(ek, m, r) with the key already decoded: t^ and the transposed matrix.
void pkeEncrypt(Hasher& hasher, const PolyVec& tHat, const Matrix& aTransposed,
                std::span<const std::uint8_t, kSeedBytes> m, const Seed& r,
                std::span<std::uint8_t, kCiphertextSize> c) {
  struct {
    PolyVec y, e1, u;
    Poly e2, v, mu;
  } w;
  ScopeExit wipeWork([&] { SecureWipeValue(w); });

  std::uint8_t n = 0;
  for (auto& p : w.y) sampleNoise(hasher, r, n++, p);
  for (auto& p : w.e1) sampleNoise(hasher, r, n++, p);
  sampleNoise(hasher, r, n, w.e2);
  for (auto& p : w.y) ntt(p);

  for (int i = 0; i < kK; ++i) {
    innerProduct(w.u[i], aTransposed[i], w.y);
    inverseNtt(w.u[i]);
    add(w.u[i], w.e1[i]);
    reduce(w.u[i]);
  }
  innerProduct(w.v, tHat, w.y);
  inverseNtt(w.v);
  messageToPoly(m, w.mu);
  add(w.v, w.e2);
  add(w.v, w.mu);
  reduce(w.v);

  compressU(w.u, c.data());
  compressV(w.v, c.data() + kCompressedUBytes);
}

// K-PKE.Decrypt(dk_pke, c) with s^ already decoded.
void pkeDecrypt(const PolyVec& sHat, std::span<const std::uint8_t, kCiphertextSize> c,
                std::span<std::uint8_t, kSeedBytes> m) {
  struct {
    PolyVec u;
    Poly v, w;
  } w;
  ScopeExit wipeWork([&] { SecureWipeValue(w); });

  decompressU(c.data(), w.u);
  decompressV(c.data() + kCompressedUBytes, w.v);
  for (auto& p : w.u) ntt(p);
  innerProduct(w.w, sHat, w.u);
  inverseNtt(w.w);
  for (int i = 0; i < kN; ++i) w.w[i] = static_cast<std::int16_t>(w.v[i] - w.w[i]);
  reduce(w.w);
  polyToMessage(w.w, m);
}

// The decoded form of an encapsulation key that encryption needs.
struct EncryptionKey {
  PolyVec tHat;
  Matrix aTransposed;
};

void loadEncryptionKey(Hasher& hasher, std::span<const std::uint8_t, kPublicKeySize> ek, EncryptionKey& key) {
  decodeVector(ek.data(), key.tHat);
  Seed rho;
  std::copy_n(ek.begin() + kPolyVecBytes, kSeedBytes, rho.begin());
  expandMatrix(hasher, rho, true, key.aTransposed);
}

// ---- ML-KEM ----

// ML-KEM.Encaps_internal(ek, m) for a checked key: (K, r) = G(m || H(ek)), c = Encrypt(ek, m, r).
Encapsulation encapsulate(std::span<const std::uint8_t, kPublicKeySize> ek, std::span<const std::uint8_t, kMessageSize> m) {
  Hasher hasher;
  struct {
    std::array<std::uint8_t, 32> h;
    std::array<std::uint8_t, 64> kr;
    Seed r;
  } w;
  ScopeExit wipeWork([&] { SecureWipeValue(w); });
  EncryptionKey key;
  loadEncryptionKey(hasher, ek, key);

  hasher.H(ek, w.h);
  hasher.G({m, w.h}, w.kr);
  std::copy_n(w.kr.begin() + kSharedSecretSize, kSeedBytes, w.r.begin());
  Encapsulation out{Bytes(kCiphertextSize), SecretBytes(std::span<const std::uint8_t>(w.kr.data(), kSharedSecretSize))};
  pkeEncrypt(hasher, key.tHat, key.aTransposed, m, w.r, std::span<std::uint8_t, kCiphertextSize>(out.ciphertext));
  return out;
}

}  // namespace

KeyPair GenerateFromSeed(std::span<const std::uint8_t, kSeedSize> seed) {
  // ML-KEM.KeyGen_internal(d, z): dk = dk_pke || ek || H(ek) || z.
  Hasher hasher;
  KeyPair pair{Bytes(kPublicKeySize), SecretBytes(kSecretKeySize)};
  auto ek = std::span<std::uint8_t, kPublicKeySize>(pair.publicKey);
  auto dk = std::span<std::uint8_t, kSecretKeySize>(pair.secretKey.Span());
  pkeKeyGen(hasher, seed.first<kSeedBytes>(), ek, dk.first<kPolyVecBytes>());
  std::copy(ek.begin(), ek.end(), dk.begin() + kPolyVecBytes);
  hasher.H(ek, dk.subspan<kPolyVecBytes + kPublicKeySize, 32>());
  std::copy(seed.begin() + kSeedBytes, seed.end(), dk.begin() + kPolyVecBytes + kPublicKeySize + kSeedBytes);
  return pair;
}

Result<KeyPair> Generate() {
  std::array<std::uint8_t, kSeedSize> seed;
  ScopeExit wipeSeed([&] { SecureWipeValue(seed); });
  if (Error err = FillRandom(seed)) return Errorf("ml-kem-768 key generation: %w", err);
  return GenerateFromSeed(seed);
}

Result<Encapsulation> EncapsulateWith(std::span<const std::uint8_t> publicKey,
                                      std::span<const std::uint8_t, kMessageSize> message) {
  if (publicKey.size() != kPublicKeySize) {
    return Errorf("%w: encapsulation key of %d bytes, want %d", ErrInvalidKey, publicKey.size(), kPublicKeySize);
  }
  if (!coefficientsBelowQ(publicKey.first(kPolyVecBytes))) {
    return Errorf("%w: encapsulation key has a coefficient not below %d", ErrInvalidKey, kQ);
  }
  return encapsulate(publicKey.first<kPublicKeySize>(), message);
}

Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> publicKey) {
  std::array<std::uint8_t, kMessageSize> m;
  ScopeExit wipeMessage([&] { SecureWipeValue(m); });
  if (Error err = FillRandom(m)) return Errorf("ml-kem-768 encapsulation: %w", err);
  return EncapsulateWith(publicKey, m);
}

Result<SecretBytes> Decapsulate(std::span<const std::uint8_t> secretKey, std::span<const std::uint8_t> ciphertext) {
  if (secretKey.size() != kSecretKeySize) {
    return Errorf("%w: decapsulation key of %d bytes, want %d", ErrInvalidKey, secretKey.size(), kSecretKeySize);
  }
  if (ciphertext.size() != kCiphertextSize) {
    return Errorf("%w: %d bytes, want %d", ErrInvalidCiphertext, ciphertext.size(), kCiphertextSize);
  }
  const auto dk = secretKey.first<kSecretKeySize>();
  const auto c = ciphertext.first<kCiphertextSize>();
  const auto dkPke = dk.first<kPolyVecBytes>();
  const auto ek = dk.subspan<kPolyVecBytes, kPublicKeySize>();
  const auto h = dk.subspan<kPolyVecBytes + kPublicKeySize, 32>();
  const auto z = dk.subspan<kPolyVecBytes + kPublicKeySize + 32, kSeedBytes>();

  Hasher hasher;
  struct {
    std::array<std::uint8_t, 32> hashOfEk;
    PolyVec sHat;
    std::array<std::uint8_t, kMessageSize> m;
    std::array<std::uint8_t, 64> kr;
    Seed r;
    std::array<std::uint8_t, kSharedSecretSize> rejection;
    std::array<std::uint8_t, kCiphertextSize> reencrypted;
  } w;
  ScopeExit wipeWork([&] { SecureWipeValue(w); });

  // The hash check: the key's own H(ek) must match its embedded encapsulation key.
  hasher.H(ek, w.hashOfEk);
  if (!ConstantTimeEqual(w.hashOfEk, h)) {
    return Errorf("%w: decapsulation key's hash does not match its encapsulation key", ErrInvalidKey);
  }

  // ML-KEM.Decaps_internal: m' = Decrypt(dk_pke, c), (K', r') = G(m' || h), c' = Encrypt(ek, m', r');
  // K' when c' == c, otherwise J(z || c).
  decodeVector(dkPke.data(), w.sHat);
  pkeDecrypt(w.sHat, c, w.m);
  hasher.G({w.m, h}, w.kr);
  std::copy_n(w.kr.begin() + kSharedSecretSize, kSeedBytes, w.r.begin());
  hasher.J({z, c}, w.rejection);
  EncryptionKey key;
  loadEncryptionKey(hasher, ek, key);
  pkeEncrypt(hasher, key.tHat, key.aTransposed, w.m, w.r, w.reencrypted);

  // CRYPTO_memcmp returns 0 for equal inputs; keep = all ones then, all zeros otherwise.
  const auto differs = static_cast<std::uint32_t>(CRYPTO_memcmp(w.reencrypted.data(), c.data(), kCiphertextSize));
  const auto keep = static_cast<std::uint8_t>(((differs | (0u - differs)) >> 31) - 1u);
  SecretBytes secret(kSharedSecretSize);
  for (std::size_t i = 0; i < kSharedSecretSize; ++i) {
    secret.data()[i] = static_cast<std::uint8_t>((w.kr[i] & keep) | (w.rejection[i] & static_cast<std::uint8_t>(~keep)));
  }
  return secret;
}

}  // namespace vexil::ssh::mlkem768
