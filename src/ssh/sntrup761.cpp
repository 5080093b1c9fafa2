// Streamlined NTRU Prime sntrup761 (p = 761, q = 4591, w = 286).
//
// Rings: R/q = Z_q[x]/(x^p - x - 1) with coefficients kept centred in -(q-1)/2 .. (q-1)/2, and
// R/3 with coefficients -1, 0, 1. "Small" polynomials have coefficients -1, 0, 1; "short" ones
// are small with exactly w non-zero coefficients.
//
//   key generation   g small and invertible in R/3 (v = 1/g), f short, h = g/(3f) in R/q
//   encryption       c = Round(h r) for a short r: every coefficient to the nearest multiple of 3
//   decryption       e = (3 f c mod q) mod 3, r = e v in R/3, or the fixed short (1,..,1,0,..,0)
//                    when e v does not have weight w
//
// Byte layouts (Hash(b, x) = the first 32 bytes of SHA-512(b || x)):
//   public key   Rq_encode(h)                                                    1158 bytes
//   secret key   Small_encode(f) || Small_encode(v) || public key || rho || Hash(4, pk)
//                                                        191 + 191 + 1158 + 191 + 32 bytes
//   ciphertext   Rounded_encode(c) || Hash(2, Hash(3, Small_encode(r)) || Hash(4, pk))
//                                                                         1007 + 32 bytes
//   secret       Hash(1, Hash(3, Small_encode(r)) || ciphertext); decapsulation of a ciphertext
//                that does not re-encrypt to itself gives Hash(0, Hash(3, rho) || ciphertext)
//
// Everything that touches secret data is straight-line code: conditional moves by masks, a
// sorting network for the short polynomials, inversion by a fixed number of division steps, and
// reductions by multiplication. Branches and divisions act only on public values (the
// parameters, the public key, the ciphertext).
#include "ssh/sntrup761.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <vector>

#include "base/scope_exit.hpp"

namespace vexil::ssh::sntrup761 {
namespace {

constexpr int kP = 761;
constexpr int kQ = 4591;
constexpr int kW = 286;
constexpr int kQ12 = (kQ - 1) / 2;
constexpr int kRoundedRange = (kQ + 2) / 3;  // 1531 values of Round(x)/3 + (q-1)/6

constexpr std::size_t kSmallBytes = (kP + 3) / 4;  // four coefficients a byte
constexpr std::size_t kRqBytes = kPublicKeySize;
constexpr std::size_t kRoundedBytes = 1007;
constexpr std::size_t kHashBytes = 32;
static_assert(kSmallBytes == 191);
static_assert(kRoundedBytes + kHashBytes == kCiphertextSize);
static_assert(3 * kSmallBytes + kRqBytes + kHashBytes == kSecretKeySize);

// Offsets in the secret key.
constexpr std::size_t kSkF = 0;
constexpr std::size_t kSkV = kSkF + kSmallBytes;
constexpr std::size_t kSkPublic = kSkV + kSmallBytes;
constexpr std::size_t kSkRho = kSkPublic + kRqBytes;
constexpr std::size_t kSkCache = kSkRho + kSmallBytes;

using Small = std::int8_t;
using Fq = std::int16_t;
using SmallPoly = std::array<Small, kP>;
using FqPoly = std::array<Fq, kP>;
using Hash = std::array<std::uint8_t, kHashBytes>;


// ---- constant-time arithmetic

// -1 when x is not zero, else 0.
inline int nonzeroMask(std::int32_t x) {
  std::uint64_t u = static_cast<std::uint32_t>(x);
  return -static_cast<int>((0 - u) >> 63);
}

// -1 when x is negative, else 0.
inline int negativeMask(std::int32_t x) { return -static_cast<int>(static_cast<std::uint32_t>(x) >> 31); }

// x mod m, centred in -(m-1)/2 .. (m-1)/2, for |x| < 2^26 and odd m. The quotient comes from a
// multiplication by a rounded-up inverse: for y < 2^28 its error y/2^shift stays below 1/m, so
// the quotient is exact.
template <int m>
inline std::int32_t freeze(std::int32_t x) {
  constexpr int kShift = 30 + std::bit_width(static_cast<unsigned>(m));
  constexpr std::int64_t kLift = std::int64_t{m} * ((std::int64_t{1} << 26) / m + 1);
  constexpr std::uint64_t kInverse = ((std::uint64_t{1} << kShift) + m - 1) / m;
  static_assert((std::uint64_t{1} << 28) * m < (std::uint64_t{1} << kShift));
  static_assert(kInverse < (std::uint64_t{1} << 36));
  auto y = static_cast<std::uint64_t>(x + kLift);
  auto r = static_cast<std::int32_t>(y - ((y * kInverse) >> kShift) * m);
  return r - (m & (((m - 1) / 2 - r) >> 31));
}

inline Fq fqFreeze(std::int32_t x) { return static_cast<Fq>(freeze<kQ>(x)); }
inline Small f3Freeze(std::int32_t x) { return static_cast<Small>(freeze<3>(x)); }

// The same for the inner loops, in 32-bit steps the compiler can vectorise: for |x| < 2^25 a
// first quotient by 57/2^18 (just below 1/q) leaves |x| < 8q, and a rounded quotient by
// 29235/2^27 (within 2^-19 of 1/q) then lands in -(q-1)/2 .. (q-1)/2 (q is odd, so x/q is never
// half-way between two integers).
inline Fq fqFreezeFast(std::int32_t x) {
  x -= kQ * ((57 * x) >> 18);
  x -= kQ * ((29235 * x + (1 << 26)) >> 27);
  return static_cast<Fq>(x);
}

// x mod 3 in -1 .. 1 for -3 <= x <= 3: (y * 11) >> 5 is y / 3 for 0 <= y <= 6.
inline Small f3FreezeSmall(int x) {
  int y = x + 3;
  int r = y - 3 * ((y * 11) >> 5);
  return static_cast<Small>(r - 3 * (r >> 1));
}

// a^(q-2) = 1/a for a != 0; the exponent is public, so is the sequence of operations.
Fq fqRecip(Fq a) {
  std::int32_t result = 1;
  for (int bit = std::bit_width(static_cast<unsigned>(kQ - 2)) - 1; bit >= 0; --bit) {
    result = fqFreeze(result * result);
    if (((kQ - 2) >> bit) & 1) result = fqFreeze(result * a);
  }
  return static_cast<Fq>(result);
}

// ---- polynomial products (schoolbook, then x^p = x + 1)

constexpr int kPad = 768;  // p rounded up to a multiple of the vector width

// out = a b in R/q for a small b.
void rqMultSmall(FqPoly& out, const FqPoly& a, const SmallPoly& b) {
  std::array<std::int32_t, 2 * kPad> product{};
  std::array<std::int16_t, kPad> bb{};
  std::copy(b.begin(), b.end(), bb.begin());
  for (int i = 0; i < kP; ++i) {
    std::int32_t ai = a[i];
    for (int j = 0; j < kPad; ++j) product[i + j] += ai * bb[j];
  }
  for (int i = 2 * kP - 2; i >= kP; --i) {
    product[i - kP] += product[i];
    product[i - kP + 1] += product[i];
  }
  for (int i = 0; i < kP; ++i) out[i] = fqFreezeFast(product[i]);
  SecureWipeValue(product);
  SecureWipeValue(bb);
}

// out = a b in R/3.
void r3Mult(SmallPoly& out, const SmallPoly& a, const SmallPoly& b) {
  std::array<std::int16_t, 2 * kPad> product{};
  std::array<std::int16_t, kPad> bb{};
  std::copy(b.begin(), b.end(), bb.begin());
  for (int i = 0; i < kP; ++i) {
    std::int16_t ai = a[i];
    for (int j = 0; j < kPad; ++j) product[i + j] = static_cast<std::int16_t>(product[i + j] + ai * bb[j]);
  }
  for (int i = 2 * kP - 2; i >= kP; --i) {
    product[i - kP] = static_cast<std::int16_t>(product[i - kP] + product[i]);
    product[i - kP + 1] = static_cast<std::int16_t>(product[i - kP + 1] + product[i]);
  }
  for (int i = 0; i < kP; ++i) out[i] = f3Freeze(product[i]);
  SecureWipeValue(product);
  SecureWipeValue(bb);
}

// ---- inversion by division steps (a fixed 2p-1 of them), as in the reference implementation.
// The loops run over reversed polynomials: f starts as x^p - x - 1, g as the input.

// out = 1/in in R/3; answers 0 when in is invertible, -1 when not (out is then meaningless).
int r3Recip(SmallPoly& out, const SmallPoly& in) {
  std::array<Small, kPad> f{}, g{}, v{}, r{};  // zero beyond index p
  ScopeExit clean([&] { SecureWipeValue(f), SecureWipeValue(g), SecureWipeValue(v), SecureWipeValue(r); });
  r[0] = 1;
  f[0] = 1;
  f[kP - 1] = f[kP] = -1;
  for (int i = 0; i < kP; ++i) g[kP - 1 - i] = in[i];
  int delta = 1;
  for (int loop = 0; loop < 2 * kP - 1; ++loop) {
    for (int i = kP; i > 0; --i) v[i] = v[i - 1];
    v[0] = 0;
    int sign = -g[0] * f[0];
    int swap = negativeMask(-delta) & nonzeroMask(g[0]);
    delta ^= swap & (delta ^ -delta);
    delta += 1;
    for (int i = 0; i < kPad; ++i) {
      int t = swap & (f[i] ^ g[i]);
      f[i] = static_cast<Small>(f[i] ^ t);
      g[i] = static_cast<Small>(g[i] ^ t);
      t = swap & (v[i] ^ r[i]);
      v[i] = static_cast<Small>(v[i] ^ t);
      r[i] = static_cast<Small>(r[i] ^ t);
    }
    for (int i = 0; i < kPad; ++i) g[i] = f3FreezeSmall(g[i] + sign * f[i]);
    for (int i = 0; i < kPad; ++i) r[i] = f3FreezeSmall(r[i] + sign * v[i]);
    for (int i = 0; i < kP; ++i) g[i] = g[i + 1];
    g[kP] = 0;
  }
  int sign = f[0];
  for (int i = 0; i < kP; ++i) out[i] = static_cast<Small>(sign * v[kP - 1 - i]);
  return nonzeroMask(delta);
}

// out = 1/(3 in) in R/q; answers 0 when invertible (always, for a short in: q is inert).
int rqRecip3(FqPoly& out, const SmallPoly& in) {
  std::array<Fq, kPad> f{}, g{}, v{}, r{};  // zero beyond index p
  ScopeExit clean([&] { SecureWipeValue(f), SecureWipeValue(g), SecureWipeValue(v), SecureWipeValue(r); });
  r[0] = fqRecip(3);
  f[0] = 1;
  f[kP - 1] = f[kP] = -1;
  for (int i = 0; i < kP; ++i) g[kP - 1 - i] = in[i];
  int delta = 1;
  for (int loop = 0; loop < 2 * kP - 1; ++loop) {
    for (int i = kP; i > 0; --i) v[i] = v[i - 1];
    v[0] = 0;
    int swap = negativeMask(-delta) & nonzeroMask(g[0]);
    delta ^= swap & (delta ^ -delta);
    delta += 1;
    for (int i = 0; i < kPad; ++i) {
      int t = swap & (f[i] ^ g[i]);
      f[i] = static_cast<Fq>(f[i] ^ t);
      g[i] = static_cast<Fq>(g[i] ^ t);
      t = swap & (v[i] ^ r[i]);
      v[i] = static_cast<Fq>(v[i] ^ t);
      r[i] = static_cast<Fq>(r[i] ^ t);
    }
    std::int32_t f0 = f[0];
    std::int32_t g0 = g[0];
    for (int i = 0; i < kPad; ++i) g[i] = fqFreezeFast(f0 * g[i] - g0 * f[i]);
    for (int i = 0; i < kPad; ++i) r[i] = fqFreezeFast(f0 * r[i] - g0 * v[i]);
    for (int i = 0; i < kP; ++i) g[i] = g[i + 1];
    g[kP] = 0;
  }
  std::int32_t scale = fqRecip(f[0]);
  for (int i = 0; i < kP; ++i) out[i] = fqFreeze(scale * v[kP - 1 - i]);
  return nonzeroMask(delta);
}

// ---- randomness

// n 32-bit little-endian words. A given source is asked for four bytes a word, as the reference
// implementation asks its generator, so that a deterministic source reproduces its known answers;
// the system generator is asked once.
Error randomWords(const RandomSource& random, std::span<std::uint32_t> out) {
  std::array<std::uint8_t, 4 * kP> bytes{};
  ScopeExit clean([&] { SecureWipeValue(bytes); });
  auto buffer = std::span(bytes).first(4 * out.size());
  if (random) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (Error err = random(buffer.subspan(4 * i, 4))) return err;
    }
  } else if (Error err = FillRandom(buffer)) {
    return err;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint32_t>(buffer[4 * i]) | static_cast<std::uint32_t>(buffer[4 * i + 1]) << 8 |
             static_cast<std::uint32_t>(buffer[4 * i + 2]) << 16 | static_cast<std::uint32_t>(buffer[4 * i + 3]) << 24;
  }
  return {};
}

Error randomBytes(const RandomSource& random, std::span<std::uint8_t> out) {
  return random ? random(out) : FillRandom(out);
}

// Ascending sort by a bitonic network: the sequence of compare-exchanges depends only on the
// length, and each compare-exchange is arithmetic.
constexpr int kSortSize = 1024;

inline void minmax(std::uint32_t& a, std::uint32_t& b) {
  std::uint32_t swap = -static_cast<std::uint32_t>((static_cast<std::uint64_t>(b) - a) >> 63);
  std::uint32_t t = (a ^ b) & swap;
  a ^= t;
  b ^= t;
}

void sortNetwork(std::array<std::uint32_t, kSortSize>& x) {
  for (int k = 2; k <= kSortSize; k <<= 1) {
    for (int j = k >> 1; j > 0; j >>= 1) {
      for (int i = 0; i < kSortSize; ++i) {
        int l = i ^ j;
        if (l <= i) continue;
        if ((i & k) == 0) {
          minmax(x[i], x[l]);
        } else {
          minmax(x[l], x[i]);
        }
      }
    }
  }
}

// A uniformly random short polynomial: w words marked ±1 and p-w marked 0, shuffled by sorting
// on their random upper bits.
Error shortRandom(SmallPoly& out, const RandomSource& random) {
  std::array<std::uint32_t, kSortSize> list{};
  ScopeExit clean([&] { SecureWipeValue(list); });
  if (Error err = randomWords(random, std::span(list).first(kP))) return err;
  for (int i = 0; i < kW; ++i) list[i] &= ~std::uint32_t{1};
  for (int i = kW; i < kP; ++i) list[i] = (list[i] & ~std::uint32_t{2}) | 1;
  // Above every marked word: (x & ~1) and (x & ~2) | 1 never reach 0xffffffff.
  for (int i = kP; i < kSortSize; ++i) list[i] = 0xffffffff;
  sortNetwork(list);
  for (int i = 0; i < kP; ++i) out[i] = static_cast<Small>(static_cast<int>(list[i] & 3) - 1);
  return {};
}

Error smallRandom(SmallPoly& out, const RandomSource& random) {
  std::array<std::uint32_t, kP> words{};
  ScopeExit clean([&] { SecureWipeValue(words); });
  if (Error err = randomWords(random, words)) return err;
  for (int i = 0; i < kP; ++i) out[i] = static_cast<Small>((((words[i] & 0x3fffffff) * 3) >> 30) - 1);
  return {};
}

// ---- encodings

// The mixed-radix encoding of a list of integers 0 <= r[i] < m[i]: pairs are merged into one
// integer below m[i] m[i+1], whose low bytes are written while the bound is at least 2^14, and the
// list of merged values is encoded the same way until one value is left.
void encode(Bytes& out, std::vector<std::uint32_t> r, std::vector<std::uint32_t> m) {
  while (r.size() > 1) {
    std::vector<std::uint32_t> r2, m2;
    std::size_t i = 0;
    for (; i + 1 < r.size(); i += 2) {
      std::uint32_t value = r[i] + r[i + 1] * m[i];
      std::uint32_t bound = m[i + 1] * m[i];
      while (bound >= 16384) {
        out.push_back(static_cast<std::uint8_t>(value));
        value >>= 8;
        bound = (bound + 255) >> 8;
      }
      r2.push_back(value);
      m2.push_back(bound);
    }
    if (i < r.size()) {
      r2.push_back(r[i]);
      m2.push_back(m[i]);
    }
    SecureWipe(std::span(reinterpret_cast<std::uint8_t*>(r.data()), r.size() * sizeof(std::uint32_t)));
    r = std::move(r2);
    m = std::move(m2);
  }
  std::uint32_t value = r[0];
  for (std::uint32_t bound = m[0]; bound > 1; bound = (bound + 255) >> 8) {
    out.push_back(static_cast<std::uint8_t>(value));
    value >>= 8;
  }
  r[0] = 0;
}

// The inverse of encode for public data (keys, ciphertexts). Every output is reduced below its
// bound, so any byte string decodes to some list in range.
std::vector<std::uint32_t> decode(std::span<const std::uint8_t> s, const std::vector<std::uint32_t>& m) {
  if (m.size() == 1) {
    if (m[0] == 1) return {0};
    if (m[0] <= 256) return {s[0] % m[0]};
    return {(s[0] + (std::uint32_t{s[1]} << 8)) % m[0]};
  }
  std::vector<std::uint32_t> m2, bottomR, bottomT;
  std::size_t i = 0;
  for (; i + 1 < m.size(); i += 2) {
    std::uint32_t bound = m[i] * m[i + 1];
    if (bound > 256 * 16383) {
      bottomT.push_back(65536);
      bottomR.push_back(s[0] + 256u * s[1]);
      s = s.subspan(2);
      m2.push_back((((bound + 255) >> 8) + 255) >> 8);
    } else if (bound >= 16384) {
      bottomT.push_back(256);
      bottomR.push_back(s[0]);
      s = s.subspan(1);
      m2.push_back((bound + 255) >> 8);
    } else {
      bottomT.push_back(1);
      bottomR.push_back(0);
      m2.push_back(bound);
    }
  }
  if (i < m.size()) m2.push_back(m[i]);
  std::vector<std::uint32_t> r2 = decode(s, m2);
  std::vector<std::uint32_t> out;
  out.reserve(m.size());
  for (i = 0; i + 1 < m.size(); i += 2) {
    std::uint32_t value = bottomR[i / 2] + bottomT[i / 2] * r2[i / 2];
    out.push_back(value % m[i]);
    out.push_back((value / m[i]) % m[i + 1]);
  }
  if (i < m.size()) out.push_back(r2[i / 2]);
  return out;
}

Bytes rqEncode(const FqPoly& h) {
  std::vector<std::uint32_t> r(kP), m(kP, kQ);
  for (int i = 0; i < kP; ++i) r[i] = static_cast<std::uint32_t>(h[i] + kQ12);
  Bytes out;
  out.reserve(kRqBytes);
  encode(out, std::move(r), std::move(m));
  return out;
}

FqPoly rqDecode(std::span<const std::uint8_t> s) {
  auto r = decode(s, std::vector<std::uint32_t>(kP, kQ));
  FqPoly h;
  for (int i = 0; i < kP; ++i) h[i] = static_cast<Fq>(static_cast<int>(r[i]) - kQ12);
  return h;
}

// c holds multiples of 3; they are written divided by 3 after the shift into 0 .. q-1.
void roundedEncode(Bytes& out, const FqPoly& c) {
  std::vector<std::uint32_t> r(kP), m(kP, kRoundedRange);
  for (int i = 0; i < kP; ++i) r[i] = (static_cast<std::uint32_t>(c[i] + kQ12) * 10923) >> 15;
  encode(out, std::move(r), std::move(m));
}

FqPoly roundedDecode(std::span<const std::uint8_t> s) {
  auto r = decode(s, std::vector<std::uint32_t>(kP, kRoundedRange));
  FqPoly c;
  for (int i = 0; i < kP; ++i) c[i] = static_cast<Fq>(static_cast<int>(r[i]) * 3 - kQ12);
  return c;
}

// Coefficient + 1 in two bits, four to a byte, the first in the low bits.
void smallEncode(std::span<std::uint8_t> out, const SmallPoly& f) {
  for (std::size_t i = 0; i < kSmallBytes; ++i) {
    int byte = 0;
    for (int k = 0; k < 4 && 4 * i + k < kP; ++k) byte |= (f[4 * i + k] + 1) << (2 * k);
    out[i] = static_cast<std::uint8_t>(byte);
  }
}

void smallDecode(SmallPoly& f, std::span<const std::uint8_t> s) {
  for (std::size_t i = 0; i < kSmallBytes; ++i) {
    for (int k = 0; k < 4 && 4 * i + k < kP; ++k) f[4 * i + k] = static_cast<Small>(((s[i] >> (2 * k)) & 3) - 1);
  }
}

// ---- hashes

// The first 32 bytes of SHA-512(prefix || a || b).
Hash hashPrefix(std::uint8_t prefix, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), &prefix, 1) != 1 || EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    CryptoFatal("sntrup761: SHA-512");
  }
  Hash out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  SecureWipeValue(digest);
  return out;
}

// ---- the KEM

// ciphertext = Rounded_encode(Round(h r)) || Hash(2, Hash(3, r_enc) || cache), where cache is
// Hash(4, pk); also answers Hash(3, r_enc) for the session hash.
Hash hide(Bytes& ciphertext, const SmallPoly& r, const FqPoly& h, const Hash& cache) {
  std::array<std::uint8_t, kSmallBytes> rEncoded{};
  FqPoly c{};
  ScopeExit clean([&] { SecureWipeValue(rEncoded), SecureWipeValue(c); });
  smallEncode(rEncoded, r);
  rqMultSmall(c, h, r);
  for (int i = 0; i < kP; ++i) c[i] = static_cast<Fq>(c[i] - f3Freeze(c[i]));
  ciphertext.clear();
  ciphertext.reserve(kCiphertextSize);
  roundedEncode(ciphertext, c);
  Hash inputHash = hashPrefix(3, rEncoded);
  Hash confirm = hashPrefix(2, inputHash, cache);
  ciphertext.insert(ciphertext.end(), confirm.begin(), confirm.end());
  return inputHash;
}

SecretBytes sessionHash(std::uint8_t prefix, const Hash& inputHash, std::span<const std::uint8_t> ciphertext) {
  Hash k = hashPrefix(prefix, inputHash, ciphertext);
  SecretBytes out(k);
  SecureWipeValue(k);
  return out;
}

}  // namespace

Result<KeyPair> Generate(const RandomSource& random) {
  SmallPoly g{}, v{}, f{};
  FqPoly fInverse{}, h{};
  ScopeExit clean([&] { SecureWipeValue(g), SecureWipeValue(v), SecureWipeValue(f), SecureWipeValue(fInverse), SecureWipeValue(h); });
  // About two in three small polynomials are invertible in R/3; whether this one was is
  // discarded with it.
  for (;;) {
    if (Error err = smallRandom(g, random)) return Errorf("sntrup761: random source: %w", err);
    if (r3Recip(v, g) == 0) break;
  }
  if (Error err = shortRandom(f, random)) return Errorf("sntrup761: random source: %w", err);
  rqRecip3(fInverse, f);
  rqMultSmall(h, fInverse, g);

  KeyPair pair;
  pair.publicKey = rqEncode(h);
  pair.secretKey = SecretBytes(kSecretKeySize);
  auto sk = pair.secretKey.Span();
  smallEncode(sk.subspan(kSkF, kSmallBytes), f);
  smallEncode(sk.subspan(kSkV, kSmallBytes), v);
  std::copy(pair.publicKey.begin(), pair.publicKey.end(), sk.begin() + kSkPublic);
  if (Error err = randomBytes(random, sk.subspan(kSkRho, kSmallBytes))) {
    return Errorf("sntrup761: random source: %w", err);
  }
  Hash cache = hashPrefix(4, pair.publicKey);
  std::copy(cache.begin(), cache.end(), sk.begin() + kSkCache);
  return pair;
}

Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> publicKey, const RandomSource& random) {
  if (publicKey.size() != kPublicKeySize) {
    return Errorf("%w: public key of %d bytes, want %d", ErrInvalidKey, publicKey.size(), kPublicKeySize);
  }
  // Decoding reduces every value below its bound, so any string decodes to some key; only the
  // one string that encodes that key is taken, so that the key hashed into the exchange is the
  // key used. An encoder's output is always that string.
  FqPoly h = rqDecode(publicKey);
  if (Bytes again = rqEncode(h); !std::equal(again.begin(), again.end(), publicKey.begin())) {
    return Errorf("%w: public key coefficients out of range", ErrInvalidKey);
  }
  SmallPoly r{};
  ScopeExit clean([&] { SecureWipeValue(r); });
  if (Error err = shortRandom(r, random)) return Errorf("sntrup761: random source: %w", err);
  Encapsulation enc;
  Hash inputHash = hide(enc.ciphertext, r, h, hashPrefix(4, publicKey));
  enc.sharedSecret = sessionHash(1, inputHash, enc.ciphertext);
  SecureWipeValue(inputHash);
  return enc;
}

Result<SecretBytes> Decapsulate(std::span<const std::uint8_t> secretKey, std::span<const std::uint8_t> ciphertext) {
  if (secretKey.size() != kSecretKeySize) {
    return Errorf("%w: secret key of %d bytes, want %d", ErrInvalidKey, secretKey.size(), kSecretKeySize);
  }
  if (ciphertext.size() != kCiphertextSize) {
    return Errorf("%w: %d bytes, want %d", ErrInvalidCiphertext, ciphertext.size(), kCiphertextSize);
  }
  SmallPoly f{}, v{}, e{}, r{};
  FqPoly cf{};
  Hash cache{}, inputHash{}, rhoHash{};
  Bytes again;  // the re-encryption: for a forged ciphertext, derived from the secret key
  ScopeExit clean([&] {
    SecureWipeValue(f), SecureWipeValue(v), SecureWipeValue(e), SecureWipeValue(r), SecureWipeValue(cf), SecureWipeValue(cache), SecureWipeValue(inputHash), SecureWipeValue(rhoHash);
    SecureWipe(again);
  });
  smallDecode(f, secretKey.subspan(kSkF, kSmallBytes));
  smallDecode(v, secretKey.subspan(kSkV, kSmallBytes));
  auto publicKey = secretKey.subspan(kSkPublic, kRqBytes);
  auto rho = secretKey.subspan(kSkRho, kSmallBytes);
  std::copy_n(secretKey.begin() + kSkCache, kHashBytes, cache.begin());

  // e = 3 f c in R/q, taken mod 3; r = e v, or the fixed short polynomial when e v is not short.
  FqPoly c = roundedDecode(ciphertext.first(kRoundedBytes));
  rqMultSmall(cf, c, f);
  for (int i = 0; i < kP; ++i) e[i] = f3Freeze(fqFreeze(3 * cf[i]));
  r3Mult(r, e, v);
  int weight = 0;
  for (int i = 0; i < kP; ++i) weight += r[i] & 1;
  int notShort = nonzeroMask(weight - kW);
  for (int i = 0; i < kW; ++i) r[i] = static_cast<Small>(((r[i] ^ 1) & ~notShort) ^ 1);
  for (int i = kW; i < kP; ++i) r[i] = static_cast<Small>(r[i] & ~notShort);

  // Re-encryption; a ciphertext that does not match gets the secret from rho instead.
  inputHash = hide(again, r, rqDecode(publicKey), cache);
  unsigned differences = 0;
  for (std::size_t i = 0; i < kCiphertextSize; ++i) differences |= again[i] ^ ciphertext[i];
  int mismatch = nonzeroMask(static_cast<std::int32_t>(differences));  // -1 on mismatch
  rhoHash = hashPrefix(3, rho);
  for (std::size_t i = 0; i < kHashBytes; ++i) {
    inputHash[i] = static_cast<std::uint8_t>(inputHash[i] ^ (mismatch & (inputHash[i] ^ rhoHash[i])));
  }
  return sessionHash(static_cast<std::uint8_t>(1 + mismatch), inputHash, ciphertext);
}

}  // namespace vexil::ssh::sntrup761
