#include "platform/trust_store.hpp"

// windows.h first: wincrypt.h relies on its types.
#include "platform/win32/windows.hpp"

#include <wincrypt.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "platform/win32/text.hpp"

namespace vexil::platform {

namespace {

struct StoreCloser {
  void operator()(void* store) const { ::CertCloseStore(store, 0); }
};
using OwnedStore = std::unique_ptr<void, StoreCloser>;

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Adds every certificate of the system store `name` to `store`.
Error addStore(const wchar_t* name, const char* label, X509_STORE* store) {
  OwnedStore system(::CertOpenSystemStoreW(0, name));
  if (!system) return Errorf("open the system certificate store %q: %w", label, win32::LastError());
  PCCERT_CONTEXT cert = nullptr;
  // Each call releases the previous certificate; past the last one it returns null.
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    cert = ::CertEnumCertificatesInStore(system.get(), cert);
    if (cert == nullptr) break;
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    const unsigned char* der = cert->pbCertEncoded;
    std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded)));
    if (!x509) continue;
    if (X509_STORE_add_cert(store, x509.get()) != 1) {
      ::CertFreeCertificateContext(cert);
      return Errorf("add a certificate of the system store %q to the TLS trust store", label);
    }
  }
  const DWORD end = ::GetLastError();
  if (end != ERROR_SUCCESS && end != static_cast<DWORD>(CRYPT_E_NOT_FOUND) && end != ERROR_NO_MORE_FILES) {
    return Errorf("read the system certificate store %q: %w", label, win32::WindowsError(end));
  }
  return {};
}

}  // namespace

Error AddSystemTrustRoots(x509_store_st* store) {
  if (store == nullptr) return Errorf("add system trust roots: no certificate store");
  if (Error err = addStore(L"ROOT", "ROOT", store)) return err;
  return addStore(L"CA", "CA", store);
}

}  // namespace vexil::platform
