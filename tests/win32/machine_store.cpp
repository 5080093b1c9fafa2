#include "machine_store.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

// windows.h (above) first: wincrypt.h relies on its types.
#include <wincrypt.h>

namespace vexil::win32test {

namespace {

// Opened for writing; null when that is refused.
HCERTSTORE openMachineStore(const wchar_t* name) {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name);
}

}  // namespace

std::vector<std::uint8_t> DerOfPem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) return {};
  const int size = i2d_X509(cert.get(), nullptr);
  if (size <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  if (i2d_X509(cert.get(), &out) != size) return {};
  return der;
}

DWORD AddToMachineStore(const wchar_t* name, const std::vector<std::uint8_t>& der) {
  HCERTSTORE store = openMachineStore(name);
  if (store == nullptr) return ::GetLastError();
  const bool written =
      ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr) &&
      ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  const DWORD code = written ? 0 : ::GetLastError();
  ::CertCloseStore(store, 0);
  return code;
}

bool RemoveFromMachineStore(const wchar_t* name, const std::vector<std::uint8_t>& der) {
  HCERTSTORE store = openMachineStore(name);
  if (store == nullptr) return false;
  PCCERT_CONTEXT wanted =
      ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  bool written = false;
  if (wanted != nullptr) {
    PCCERT_CONTEXT found =
        ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
    // Deleting frees `found`.
    const bool removed = found == nullptr || ::CertDeleteCertificateFromStore(found);
    written = removed && ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    ::CertFreeCertificateContext(wanted);
  }
  ::CertCloseStore(store, 0);
  return written;
}

}  // namespace vexil::win32test
