// Adds a certificate to, or removes it from, the machine's trusted root store ("ROOT" of the
// local machine), as an administrator's certificate tool would. The Wine Rescue session test
// uses it to make the development CA a system root of the prefix.
//
//   trust-root add <certificate.pem>
//   trust-root remove <certificate.pem>
//
// Exit status 0 on success, 1 on failure (with a line on standard error), 2 on wrong usage.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <winsock2.h>
#include <windows.h>

#include <wincrypt.h>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "trust-root: %s failed (error %lu)\n", what, ::GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[1]) != "add" && std::string_view(argv[1]) != "remove")) {
    std::fprintf(stderr, "usage: trust-root add|remove <certificate.pem>\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem.empty()) {
    std::fprintf(stderr, "trust-root: cannot read %s\n", argv[2]);
    return 1;
  }
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    return fail("decoding the certificate");
  }
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
    return fail("decoding the certificate");
  }
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) return fail("opening the ROOT store");
  int status = 0;
  if (std::string_view(argv[1]) == "add") {
    if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                            nullptr)) {
      status = fail("adding the certificate");
    }
  } else {
    PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    PCCERT_CONTEXT found =
        wanted != nullptr
            ? ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr)
            : nullptr;
    if (wanted != nullptr) ::CertFreeCertificateContext(wanted);
    // CertDeleteCertificateFromStore frees the context it is given.
    if (found != nullptr && !::CertDeleteCertificateFromStore(found)) status = fail("removing the certificate");
  }
  ::CertCloseStore(store, 0);
  return status;
}
