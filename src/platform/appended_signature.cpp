#include "platform/appended_signature.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "base/big_endian.hpp"
#include "base/encoding.hpp"
#include "platform/file_io.hpp"
#include "platform/signature_verifier.hpp"

namespace vexil::platform {
namespace {

struct Free {
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(ASN1_TYPE* p) const { ASN1_TYPE_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// OpenSSL leaves its reasons on a per-thread queue; a check leaves nothing there for the next
// caller on this thread.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

constexpr std::size_t kTrailerSize = kSignatureRecordSize + kSignatureMarker.size();

// The record's layout (struct module_signature of the kernel).
constexpr std::size_t kAlgoAt = 0;
constexpr std::size_t kHashAt = 1;
constexpr std::size_t kIdTypeAt = 2;
constexpr std::size_t kSignerLenAt = 3;
constexpr std::size_t kKeyIdLenAt = 4;
constexpr std::size_t kPadAt = 5;  // 3 bytes
constexpr std::size_t kSigLenAt = 8;

SignatureCheck status(std::string_view word) { return SignatureCheck{word, {}}; }

bool strongDigest(const X509_ALGOR* digest) {
  if (digest == nullptr) return false;
  const int nid = OBJ_obj2nid(digest->algorithm);
  return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512;
}

bool forCodeSigning(X509* cert) {
  // Both read UINT32_MAX when the extension is absent (no restriction), 0 when it is malformed.
  return (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0 &&
         (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

std::string_view attributeKey(int nid) {
  switch (nid) {
    case NID_commonName: return "CN";
    case NID_localityName: return "L";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_pkcs9_emailAddress: return "E";
    case NID_countryName: return "C";
    case NID_stateOrProvinceName: return "S";
    case NID_streetAddress: return "STREET";
    case NID_title: return "T";
    case NID_givenName: return "G";
    case NID_initials: return "I";
    case NID_surname: return "SN";
    case NID_domainComponent: return "DC";
    case NID_serialNumber: return "SERIALNUMBER";
    case NID_description: return "Description";
    case NID_postalCode: return "PostalCode";
    case NID_postOfficeBox: return "POBox";
    case NID_telephoneNumber: return "Phone";
    case NID_x121Address: return "X21Address";
    case NID_dnQualifier: return "dnQualifier";
    case NID_pkcs9_unstructuredName: return "UnstructuredName";
    case NID_pkcs9_unstructuredAddress: return "UnstructuredAddress";
    default: return {};
  }
}

std::string renderKey(const ASN1_OBJECT* object) {
  if (std::string_view key = attributeKey(OBJ_obj2nid(object)); !key.empty()) return std::string(key);
  char dotted[256];
  const int n = OBJ_obj2txt(dotted, sizeof dotted, object, 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof dotted) return "OID.";
  return "OID." + std::string(dotted, static_cast<std::size_t>(n));
}

bool characterString(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

std::string derHex(const ASN1_STRING* value) {
  Owned<ASN1_TYPE> any(ASN1_TYPE_new());
  if (!any) return "#";
  ASN1_STRING* copy = ASN1_STRING_dup(value);
  if (copy == nullptr) return "#";
  ASN1_TYPE_set(any.get(), ASN1_STRING_type(value), copy);
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_TYPE(any.get(), &der);
  if (n <= 0) return "#";
  std::string out = "#" + encoding::Hex(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

std::string renderValue(const ASN1_STRING* value) {
  if (value == nullptr) return {};
  if (!characterString(ASN1_STRING_type(value))) return derHex(value);
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return derHex(value);
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  const bool quote = (!text.empty() && (text.front() == ' ' || text.back() == ' ')) ||
                     text.find_first_of(",+=\"<>#;\n") != std::string::npos;
  if (!quote) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string signatureTrailer(std::uint32_t signatureSize) {
  std::string out(kSignatureRecordSize, '\0');
  out[kIdTypeAt] = static_cast<char>(kSignatureIdPKCS7);
  bigendian::PutUint32(out.data() + kSigLenAt, signatureSize);
  out.append(kSignatureMarker);
  return out;
}

SignatureTrailer parseSignatureTrailer(std::span<const std::uint8_t> file) {
  const std::size_t size = file.size();
  if (size < kSignatureMarker.size() ||
      !std::equal(kSignatureMarker.begin(), kSignatureMarker.end(), file.end() - kSignatureMarker.size(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return {kSignatureNotSigned};
  }
  if (size < kTrailerSize) return {kSignatureUnknownError};
  const std::uint8_t* record = file.data() + size - kTrailerSize;
  if (record[kAlgoAt] != 0 || record[kHashAt] != 0 || record[kIdTypeAt] != kSignatureIdPKCS7 ||
      record[kSignerLenAt] != 0 || record[kKeyIdLenAt] != 0 || record[kPadAt] != 0 || record[kPadAt + 1] != 0 ||
      record[kPadAt + 2] != 0) {
    return {kSignatureUnknownError};
  }
  const std::uint32_t sigLen = bigendian::Uint32(record + kSigLenAt);
  const std::size_t before = size - kTrailerSize;  // program and signature
  if (sigLen == 0 || sigLen > before) return {kSignatureUnknownError};
  return {{}, before - sigLen, sigLen};
}

SignatureCheck CheckAppendedSignature(std::span<const std::uint8_t> file, x509_store_st* trusted) {
  ClearErrorsOnExit clearErrors;
  const SignatureTrailer trailer = parseSignatureTrailer(file);
  if (!trailer.status.empty()) return status(trailer.status);
  // The mem BIO and the DER reader count in int and long.
  if (trailer.programSize > INT_MAX || trailer.signatureSize > LONG_MAX) return status(kSignatureUnknownError);

  const unsigned char* der = file.data() + trailer.programSize;
  const unsigned char* cursor = der;
  Owned<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(trailer.signatureSize)));
  if (!cms || cursor != der + trailer.signatureSize) return status(kSignatureUnknownError);
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
    return status(kSignatureUnknownError);
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return status(kSignatureUnknownError);
  CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(signers, 0);
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(signerInfo, nullptr, nullptr, &digest, nullptr);
  if (!strongDigest(digest)) return status(kSignatureUnknownError);
  // The signer's certificate must travel with the signature; nothing else supplies one.
  if (CMS_set1_signers_certs(cms.get(), nullptr, 0) != 1) return status(kSignatureUnknownError);
  X509* signer = nullptr;
  CMS_SignerInfo_get0_algs(signerInfo, nullptr, &signer, nullptr, nullptr);
  if (signer == nullptr) return status(kSignatureUnknownError);

  // The signature over the program bytes first, as Windows checks the hash before the chain.
  // The program bytes reach CMS_verify through a buffering BIO, not as a memory BIO: OpenSSL 3.0
  // copies a memory BIO it is given and leaks the copy when the signature names a digest it
  // cannot set up (CMS_dataInit fails).
  Owned<BIO> content(BIO_new(BIO_f_buffer()));
  BIO* program = BIO_new_mem_buf(file.data(), static_cast<int>(trailer.programSize));
  if (!content || program == nullptr) {
    BIO_free(program);
    return status(kSignatureUnknownError);
  }
  BIO_push(content.get(), program);
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return status(kSignatureHashMismatch);
  }

  if (trusted == nullptr) return status(kSignatureNotTrusted);
  Owned<STACK_OF(X509)> carried(CMS_get1_certs(cms.get()));
  Owned<X509_STORE_CTX> chain(X509_STORE_CTX_new());
  if (!chain || X509_STORE_CTX_init(chain.get(), trusted, signer, carried.get()) != 1) {
    return status(kSignatureUnknownError);
  }
  if (X509_verify_cert(chain.get()) != 1 || !forCodeSigning(signer)) return status(kSignatureNotTrusted);
  return SignatureCheck{kSignatureValid, RenderSubject(X509_get_subject_name(signer))};
}

Result<std::string> VerifyAppendedSignature(const std::string& path) {
  auto bytes = ReadWholeFile(path, kMaxSignedFileSize);
  if (!bytes) return bytes.error();
  Owned<X509_STORE> store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    ERR_clear_error();
    return Error::New("load the system trust store");
  }
  SignatureCheck check = CheckAppendedSignature(AsBytes(*bytes), store.get());
  return signerFromStatus(check.status, std::move(check.subject));
}

std::string RenderSubject(const X509_name_st* name) {
  if (name == nullptr) return {};
  // The relative names in encoded order, each with its attributes.
  std::vector<std::vector<const X509_NAME_ENTRY*>> rdns;
  int lastSet = -1;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (entry == nullptr) continue;
    const int set = X509_NAME_ENTRY_set(entry);
    if (rdns.empty() || set != lastSet) rdns.emplace_back();
    lastSet = set;
    rdns.back().push_back(entry);
  }
  std::string out;
  for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn) {
    if (!out.empty()) out += ", ";
    bool first = true;
    for (const X509_NAME_ENTRY* entry : *rdn) {
      if (!first) out += " + ";
      first = false;
      out += renderKey(X509_NAME_ENTRY_get_object(entry));
      out += '=';
      out += renderValue(X509_NAME_ENTRY_get_data(entry));
    }
  }
  return out;
}

}  // namespace vexil::platform
