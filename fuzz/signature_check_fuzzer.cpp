// Fuzz target for the publisher check's parsers: the appended signature (trailer, CMS, chain),
// the rendering of the signer's name, and the Authenticode query's output.
//
// Byte 0 % 4 selects the mode; the rest is the input.
//   0: a whole signed file, checked against the fuzz authority at a fixed time. No crash; the
//      status is one of the five words, the trailer's own status when the trailer is unsound;
//      a valid file names the one publisher the authority vouched for, and with its first
//      program byte flipped it is no longer valid.
//   1: a CMS signature (DER), placed between a fixed program and a correct trailer, so that the
//      CMS parser and the checks behind it are reached. Never "NotSigned"; a valid one names
//      the fuzz publisher.
//   2: a distinguished name (DER), rendered as Windows renders it: no crash; a name with
//      attributes renders to "<key>=..." text.
//   3: the Authenticode query's standard output: a subject comes back only from a "Valid"
//      status, never empty.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "platform/appended_signature.hpp"
#include "platform/authenticode_query.hpp"
#include "platform/signature_verifier.hpp"

namespace {

using namespace vexil;
using namespace vexil::platform;

// The fuzz authority's certificate; its key was thrown away once the seeds were signed.
constexpr std::string_view kAuthority = R"(-----BEGIN CERTIFICATE-----
MIIBdDCCARygAwIBAgIULfkKSOjFHCutw7XOkL0Bm/Q4NiIwCgYIKoZIzj0EAwIw
GDEWMBQGA1UEAwwNVmV4aWwgRnV6eiBDQTAgFw0yNjEyMTYwMzExMDJaGA8yMTI2
MTEyMjAzMTEwMlowGDEWMBQGA1UEAwwNVmV4aWwgRnV6eiBDQTBZMBMGByqGSM49
AgEGCCqGSM49AwEHA0IABCjo7tx1HnFQmiCjvOC51eBUiTzSuGCvuATICDjHxf1x
fziQHa6a+tG7/EmD3j0flTErLlF8wSmP6F1VDvF1iv6jQjBAMA8GA1UdEwEB/wQF
MAMBAf8wDgYDVR0PAQH/BAQDAgEGMB0GA1UdDgQWBBSG7s2zFTvZo9z5nIKlWstB
zSbc0TAKBggqhkjOPQQDAgNGADBDAh9B5UKDRPwMUXdgci4FqS3i1yxo/iGBbgPs
QEVQIDLSAiA4DrO7rbuxTzJ8oYgEwNwqdZ4CGN0Ord0WmV6odwm0TQ==
-----END CERTIFICATE-----
)";
constexpr std::string_view kPublisher = "CN=Vexil Fuzz Publisher, O=\"Vexil Fuzz, Seeds\", L=Corpus, S=Fuzz, C=ZZ";
// The program of mode 1, and the time every chain is checked at (2030-01-01T00:00:00Z).
constexpr std::string_view kProgram = "vexil fuzz program\n";
constexpr time_t kCheckTime = 1893456000;

void check(bool ok) {
  if (!ok) std::abort();
}

X509_STORE* authorityStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(kAuthority.data(), static_cast<int>(kAuthority.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    check(s != nullptr && ca != nullptr && X509_STORE_add_cert(s, ca) == 1);
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(s), kCheckTime);
    X509_free(ca);
    BIO_free(bio);
    return s;
  }();
  return store;
}

bool statusWord(std::string_view s) {
  return s == kSignatureValid || s == kSignatureNotSigned || s == kSignatureHashMismatch ||
         s == kSignatureNotTrusted || s == kSignatureUnknownError;
}

SignatureCheck checkFile(std::string_view file) {
  const auto bytes = AsBytes(file);
  const SignatureCheck got = CheckAppendedSignature(bytes, authorityStore());
  check(statusWord(got.status));
  const SignatureTrailer trailer = parseSignatureTrailer(bytes);
  if (!trailer.status.empty()) {
    check(got.status == trailer.status);
  } else {
    check(trailer.programSize + trailer.signatureSize + kSignatureRecordSize + kSignatureMarker.size() == file.size());
  }
  check((got.status == kSignatureValid) == !got.subject.empty());
  if (got.status == kSignatureValid) {
    check(got.subject == kPublisher);
    if (trailer.programSize > 0) {
      std::string flipped(file);
      flipped[0] = static_cast<char>(flipped[0] ^ 0x01);
      check(CheckAppendedSignature(AsBytes(flipped), authorityStore()).status == kSignatureHashMismatch);
    }
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 4;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  if (mode == 0) {
    (void)checkFile(input);
  } else if (mode == 1) {
    const std::string file =
        std::string(kProgram) + std::string(input) + signatureTrailer(static_cast<std::uint32_t>(input.size()));
    const SignatureCheck got = checkFile(file);
    check(got.status != kSignatureNotSigned);
  } else if (mode == 2) {
    const auto* der = reinterpret_cast<const unsigned char*>(input.data());
    X509_NAME* name = d2i_X509_NAME(nullptr, &der, static_cast<long>(input.size()));
    if (name != nullptr) {
      const std::string text = RenderSubject(name);
      if (X509_NAME_entry_count(name) > 0) check(text.find('=') != std::string::npos);
      X509_NAME_free(name);
    }
  } else {
    auto subject = decodeAuthenticodeResult(input);
    if (subject) check(!subject->empty());
  }
  return 0;
}
