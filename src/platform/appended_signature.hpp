#pragma once
// A signature appended to an executable in the layout of signed Linux kernel modules, checked the
// way Windows checks an Authenticode signature: the Linux verifier.
//
//   Result<std::string> signer = VerifyAppendedSignature(path);   // the system trust store
//   SignatureCheck check = CheckAppendedSignature(bytes, store);  // the same over memory
//
// Layout (scripts/sign writes it with `openssl cms -sign -binary -noattr -outform DER`):
//
//   | program bytes | CMS SignedData, DER, detached, over the program bytes | record | marker |
//
//   record, 12 bytes:   algo u8 = 0 | hash u8 = 0 | id_type u8 = 2 (PKCS#7) | signer_len u8 = 0 |
//                       key_id_len u8 = 0 | 3 pad bytes = 0 | sig_len u32 big-endian (CMS size)
//   marker, 28 bytes:   "~Module signature appended~\n"
//
// The status of a check, in the order it is decided:
//   "NotSigned"     the file does not end with the marker;
//   "UnknownError"  the record is not as above, its length is 0 or reaches past the start of the
//                   file, or the signature is not exactly one DER SignedData without content,
//                   with one signer whose certificate it carries and a SHA-256, SHA-384 or
//                   SHA-512 digest;
//   "HashMismatch"  the signature does not verify over the program bytes;
//   "NotTrusted"    the signer's certificate does not chain to a trusted authority at the
//                   current time, or is not for code signing (an extended key usage without
//                   codeSigning, or a key usage without digitalSignature);
//   "Valid"         otherwise; the subject is the signer's, rendered as Windows renders it.
// Every length in the trailer is checked against the file's size before it is used.
//
// The trust store is OpenSSL's default locations, which SSL_CERT_FILE and SSL_CERT_DIR replace
// (the tests point SSL_CERT_FILE at a test authority). A file is read whole, up to 512 MiB.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct x509_store_st;
struct X509_name_st;

namespace vexil::platform {

inline constexpr std::string_view kSignatureMarker = "~Module signature appended~\n";
inline constexpr std::size_t kSignatureRecordSize = 12;
inline constexpr std::uint8_t kSignatureIdPKCS7 = 2;  // PKEY_ID_PKCS7
inline constexpr std::size_t kMaxSignedFileSize = std::size_t{512} * 1024 * 1024;

struct SignatureCheck {
  std::string_view status;  // one of the status words of signature_verifier.hpp
  std::string subject;      // the signer's, when the status is "Valid"
};

// The signer subject of the file at `path` against the system trust store, or the error the
// Authenticode query gives for the same status ("Authenticode status is NotSigned"). A file
// that cannot be read gives the read error.
Result<std::string> VerifyAppendedSignature(const std::string& path);

// The check over a whole file's bytes. `trusted` may be null (nothing is trusted then).
SignatureCheck CheckAppendedSignature(std::span<const std::uint8_t> file, x509_store_st* trusted);

// Where the parts of a signed file lie, as the trailer says. `status` is empty when the trailer
// is sound; otherwise it is "NotSigned" or "UnknownError" and the other members are zero.
struct SignatureTrailer {
  std::string_view status;
  std::size_t programSize = 0;
  std::size_t signatureSize = 0;  // the CMS, which starts at programSize
};
SignatureTrailer parseSignatureTrailer(std::span<const std::uint8_t> file);

// The record and the marker that follow a signature of `signatureSize` bytes.
std::string signatureTrailer(std::uint32_t signatureSize);

// A distinguished name as Windows renders it: relative names most specific (last encoded)
// first, separated by ", "; the attributes of a multi-valued one joined by " + " in encoded
// order; the keys CN, L, O, OU, E, C, S, STREET, T, G, I, SN, DC, SERIALNUMBER, Description,
// PostalCode, POBox, Phone, X21Address, dnQualifier, UnstructuredName, UnstructuredAddress, and
// "OID." + the dotted number for the others; values as UTF-8, in double quotes (doubled inside)
// when they begin or end with a space or hold one of , + = " < > # ; or a line feed; a value
// that is not a character string as "#" + the hexadecimal of its DER encoding.
std::string RenderSubject(const X509_name_st* name);

}  // namespace vexil::platform
