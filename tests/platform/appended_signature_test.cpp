// The Linux publisher check: executables signed by scripts/sign, checked against trust stores of
// test authorities made here with the openssl command (and the development authority that the
// configure step made), and what truncated or lying trailers give.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/big_endian.hpp"
#include "base/encoding.hpp"
#include "platform/appended_signature.hpp"
#include "platform/file_io.hpp"
#include "platform/signature_verifier.hpp"
#include "support/path_stand_in.hpp"
#include "support/run_process.hpp"
#include "temp_dir.hpp"

namespace vexil::platform {
namespace {

namespace fs = std::filesystem;
using vexil::testing::RunProcess;
using vexil::testing::ScopedEnv;

constexpr std::string_view kOpenSSL = "/usr/bin/openssl";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs the openssl command; a failure fails the test with its output.
void openssl(const std::vector<std::string>& args) {
  auto r = RunProcess(std::string(kOpenSSL), args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

constexpr std::string_view kConfig = R"(
[req]
distinguished_name = dn
[dn]
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[codesigning]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[serverauth]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
[nokeyusage]
basicConstraints = critical, CA:FALSE
keyUsage = critical, keyEncipherment
extendedKeyUsage = codeSigning
)";

struct KeyPair {
  std::string key;
  std::string cert;
};

std::string configFile(const testing::TempDir& dir) {
  const std::string path = dir.Join("openssl.cnf");
  writeFile(path, kConfig);
  return path;
}

// A self-signed authority in dir/<name>.{key,pem}.
KeyPair makeAuthority(const testing::TempDir& dir, const std::string& name) {
  KeyPair ca{dir.Join(name + ".key"), dir.Join(name + ".pem")};
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ca.key});
  openssl({"req", "-new", "-x509", "-config", configFile(dir), "-extensions", "authority", "-key", ca.key, "-subj",
           "/CN=" + name, "-sha256", "-days", "2", "-out", ca.cert});
  return ca;
}

// A certificate for `subject` (openssl's /K=V form) with the extensions of `section`, issued by `ca`.
KeyPair issue(const testing::TempDir& dir, const KeyPair& ca, const std::string& name, const std::string& subject,
              const std::string& section) {
  KeyPair kp{dir.Join(name + ".key"), dir.Join(name + ".pem")};
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", kp.key});
  const std::string config = configFile(dir);
  openssl({"req", "-new", "-config", config, "-key", kp.key, "-subj", subject, "-out", dir.Join(name + ".csr")});
  openssl({"x509", "-req", "-in", dir.Join(name + ".csr"), "-CA", ca.cert, "-CAkey", ca.key, "-set_serial", "7",
           "-sha256", "-days", "2", "-extfile", config, "-extensions", section, "-out", kp.cert});
  return kp;
}

// scripts/sign, as a release is signed.
void sign(const KeyPair& signer, const std::string& input, const std::string& output) {
  auto r = RunProcess(VEXIL_SIGN_SCRIPT, {signer.key, signer.cert, input, output});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// A program signed by hand with other `openssl cms` options, in the same layout.
void signWith(const KeyPair& signer, const std::string& input, const std::string& output,
              const std::vector<std::string>& extra) {
  std::vector<std::string> args{"cms", "-sign", "-binary", "-noattr", "-outform", "DER", "-signer", signer.cert,
                                "-inkey", signer.key, "-in", input, "-out", output + ".der"};
  args.insert(args.end(), extra.begin(), extra.end());
  openssl(args);
  const std::string der = readFile(output + ".der");
  writeFile(output, readFile(input) + der + signatureTrailer(static_cast<std::uint32_t>(der.size())));
}

std::string describe(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;
Store storeOf(const std::string& caFile) {
  Store store(X509_STORE_new());
  EXPECT_EQ(X509_STORE_load_file(store.get(), caFile.c_str()), 1);
  return store;
}

// The test authority, a publisher it vouches for, and a small program signed by that publisher.
class AppendedSignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    ca_ = makeAuthority(*dir_, "Test Signing CA");
    publisher_ = issue(*dir_, ca_, "publisher",
                       "/C=GB/ST=West Yorkshire/L=Leeds/O=Example, Ltd./CN=Example \"Tools\" Publisher", "codesigning");
    program_ = dir_->Join("program");
    writeFile(program_, std::string("\x7f" "ELF a small program\0with a NUL", 30));
    signed_ = dir_->Join("program.signed");
    sign(publisher_, program_, signed_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static constexpr std::string_view kPublisherSubject =
      R"(CN="Example ""Tools"" Publisher", O="Example, Ltd.", L=Leeds, S=West Yorkshire, C=GB)";

  static testing::TempDir* dir_;
  static KeyPair ca_;
  static KeyPair publisher_;
  static std::string program_;
  static std::string signed_;
};
testing::TempDir* AppendedSignatureTest::dir_ = nullptr;
KeyPair AppendedSignatureTest::ca_;
KeyPair AppendedSignatureTest::publisher_;
std::string AppendedSignatureTest::program_;
std::string AppendedSignatureTest::signed_;

TEST_F(AppendedSignatureTest, TheDevelopmentSignedHostIsValidAndOneFlippedByteIsNot) {
  if (std::string_view(VEXIL_DEV_SIGNING_DIR).empty()) GTEST_SKIP() << "a release build has no development signing";
  const std::string devDir = VEXIL_DEV_SIGNING_DIR;
  ScopedEnv trust("SSL_CERT_FILE", devDir + "/signing-ca.pem");
  const std::string host = dir_->Join("vexil-host");
  sign(KeyPair{devDir + "/signing.key", devDir + "/signing.pem"}, VEXIL_HOST_BINARY, host);

  AuthenticodeVerifier verifier;
  EXPECT_EQ(describe(verifier.Verify(host)), VEXIL_DEV_SIGNING_SUBJECT);
  // The signer's subject is exactly what the build expects of a development build's releases.
  EXPECT_EQ(std::string_view(VEXIL_DEV_SIGNING_SUBJECT),
            "CN=Vexil Development Publisher, O=Vexil Development, L=Build Tree, S=Development, C=ZZ");

  // The signed copy still runs: the loader ignores what follows the program.
  {
    testing::TempDir programData;
    ScopedEnv root("ProgramData", programData.path());
    auto run = RunProcess(host, {"no-such-command"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.out.find("unknown vexil-host command"), std::string::npos) << run.out;
  }

  // One byte of the program flipped.
  std::string bytes = readFile(host);
  const auto trailer = parseSignatureTrailer(AsBytes(bytes));
  ASSERT_TRUE(trailer.status.empty());
  bytes[trailer.programSize / 2] ^= 0x01;
  writeFile(dir_->Join("vexil-host.flipped"), bytes);
  EXPECT_EQ(describe(verifier.Verify(dir_->Join("vexil-host.flipped"))), "error: Authenticode status is HashMismatch");

  // The build as it came out of the compiler.
  EXPECT_EQ(describe(verifier.Verify(VEXIL_HOST_BINARY)), "error: Authenticode status is NotSigned");
}

TEST_F(AppendedSignatureTest, OnlyATrustedCodeSigningPublisherIsValid) {
  testing::TempDir dir;
  const KeyPair stranger = makeAuthority(dir, "Unknown CA");
  const KeyPair strangersPublisher = issue(dir, stranger, "stranger", "/CN=Example Publisher", "codesigning");
  const KeyPair server = issue(dir, ca_, "server", "/CN=Example Publisher", "serverauth");
  const KeyPair encipherer = issue(dir, ca_, "encipherer", "/CN=Example Publisher", "nokeyusage");

  struct Case {
    std::string name;
    std::function<void(const std::string& out)> make;
    std::string trust;  // the SSL_CERT_FILE
    std::string want;
  };
  const std::string ours = ca_.cert;
  const Case cases[] = {
      {"our publisher", [&](const std::string& out) { sign(publisher_, program_, out); }, ours,
       std::string(kPublisherSubject)},
      {"our publisher, another store", [&](const std::string& out) { sign(publisher_, program_, out); },
       stranger.cert, "NotTrusted"},
      {"an unknown authority's publisher", [&](const std::string& out) { sign(strangersPublisher, program_, out); },
       ours, "NotTrusted"},
      {"a server certificate", [&](const std::string& out) { sign(server, program_, out); }, ours, "NotTrusted"},
      {"a certificate without digital signatures", [&](const std::string& out) { sign(encipherer, program_, out); },
       ours, "NotTrusted"},
      {"the authority itself", [&](const std::string& out) { sign(ca_, program_, out); }, ours, "NotTrusted"},
      {"a SHA-1 digest", [&](const std::string& out) { signWith(publisher_, program_, out, {"-md", "sha1"}); }, ours,
       "UnknownError"},
      {"the program inside the signature",
       [&](const std::string& out) { signWith(publisher_, program_, out, {"-nodetach"}); }, ours, "UnknownError"},
      {"no certificate in the signature",
       [&](const std::string& out) { signWith(publisher_, program_, out, {"-nocerts"}); }, ours, "UnknownError"},
      {"signed attributes", [&](const std::string& out) {
         std::vector<std::string> args{"cms", "-sign", "-binary", "-outform", "DER", "-signer", publisher_.cert,
                                       "-inkey", publisher_.key, "-in", program_, "-out", out + ".der"};
         openssl(args);
         const std::string der = readFile(out + ".der");
         writeFile(out, readFile(program_) + der + signatureTrailer(static_cast<std::uint32_t>(der.size())));
       }, ours, std::string(kPublisherSubject)},
      {"unsigned", [&](const std::string& out) { fs::copy_file(program_, out); }, ours, "NotSigned"},
      {"empty", [&](const std::string& out) { writeFile(out, ""); }, ours, "NotSigned"},
  };
  AuthenticodeVerifier verifier;
  int n = 0;
  for (const auto& c : cases) {
    const std::string out = dir.Join("case-" + std::to_string(n++));
    c.make(out);
    ScopedEnv trust("SSL_CERT_FILE", c.trust);
    const std::string want = c.want.find('=') == std::string::npos ? "error: Authenticode status is " + c.want : c.want;
    EXPECT_EQ(describe(verifier.Verify(out)), want) << c.name;
  }

  auto missing = verifier.Verify(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Message();
}

TEST_F(AppendedSignatureTest, TruncatedAndLyingTrailersNeverPass) {
  const std::string good = readFile(signed_);
  const std::size_t size = good.size();
  const std::size_t programSize = readFile(program_).size();
  const std::size_t sigLen = size - programSize - 40;
  const std::size_t record = size - 40;
  Store store = storeOf(ca_.cert);
  ASSERT_EQ(CheckAppendedSignature(AsBytes(good), store.get()).status, "Valid");
  ASSERT_EQ(CheckAppendedSignature(AsBytes(good), store.get()).subject, kPublisherSubject);

  auto withLength = [&](std::uint64_t n) {
    std::string b = good;
    bigendian::PutUint32(b.data() + record + 8, static_cast<std::uint32_t>(n));
    return b;
  };
  auto withByte = [&](std::size_t at, char v) {
    std::string b = good;
    b[at] = v;
    return b;
  };
  auto cut = [&](std::size_t keep) { return good.substr(0, keep); };
  const std::string marker(kSignatureMarker);
  struct Case {
    std::string name;
    std::string file;
    std::string_view want;
  };
  const Case cases[] = {
      {"nothing", "", "NotSigned"},
      {"one byte", cut(1), "NotSigned"},
      {"the last byte cut", cut(size - 1), "NotSigned"},
      {"the marker cut", cut(size - 28), "NotSigned"},
      {"the record's last byte cut", cut(size - 29), "NotSigned"},
      {"only the signature", cut(record), "NotSigned"},
      {"only the program", cut(programSize), "NotSigned"},
      {"half the signature", cut(programSize + sigLen / 2), "NotSigned"},
      {"the marker alone", marker, "UnknownError"},
      {"one byte short of a record", std::string(11, '\0') + marker, "UnknownError"},
      {"a record without a signature", signatureTrailer(0), "UnknownError"},
      {"a record claiming one byte", signatureTrailer(1), "UnknownError"},
      {"a record claiming one byte, given one", "x" + signatureTrailer(1), "UnknownError"},
      {"a length of 0", withLength(0), "UnknownError"},
      {"a length of the whole file", withLength(size), "UnknownError"},
      {"a length one past the start", withLength(size - 40 + 1), "UnknownError"},
      {"the largest length", withLength(0xFFFFFFFF), "UnknownError"},
      {"a length of everything before the record", withLength(size - 40), "UnknownError"},
      {"a length one byte short", withLength(sigLen - 1), "UnknownError"},
      {"a length one byte long", withLength(sigLen + 1), "UnknownError"},
      {"half the signature, its length told",
       cut(programSize + sigLen / 2) + signatureTrailer(static_cast<std::uint32_t>(sigLen / 2)), "UnknownError"},
      {"algorithm set", withByte(record + 0, 1), "UnknownError"},
      {"hash set", withByte(record + 1, 1), "UnknownError"},
      {"another identifier type", withByte(record + 2, 1), "UnknownError"},
      {"a signer name length", withByte(record + 3, 4), "UnknownError"},
      {"a key id length", withByte(record + 4, 4), "UnknownError"},
      {"padding set", withByte(record + 7, 1), "UnknownError"},
      {"the signature's first byte changed", withByte(programSize, 0x31), "UnknownError"},
      {"the program's first byte gone", good.substr(1), "HashMismatch"},
      {"a byte before the program", "x" + good, "HashMismatch"},
      {"the last program byte flipped", withByte(programSize - 1, static_cast<char>(good[programSize - 1] ^ 0x80)),
       "HashMismatch"},
      {"a byte after the marker", good + "\n", "NotSigned"},
      {"the signature appended twice", good + readFile(signed_).substr(programSize), "HashMismatch"},
  };
  for (const auto& c : cases) {
    const auto check = CheckAppendedSignature(AsBytes(c.file), store.get());
    EXPECT_EQ(check.status, c.want) << c.name;
    EXPECT_TRUE(check.subject.empty()) << c.name;
  }
  // Without a trust store nothing is trusted.
  EXPECT_EQ(CheckAppendedSignature(AsBytes(good), nullptr).status, "NotTrusted");
}

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

TEST(RenderSubjectTest, AsWindowsRendersADistinguishedName) {
  struct Attr {
    std::string key;  // openssl's short name or a dotted number
    std::string value;
    int set = 0;  // -1: another attribute of the previous relative name
    int type = MBSTRING_UTF8;  // another: the value's bytes as that ASN.1 string type
  };
  struct Case {
    std::vector<Attr> attrs;  // in encoded order
    std::string want;
  };
  const Case cases[] = {
      {{{"C", "GB"}, {"ST", "West Yorkshire"}, {"L", "Leeds"}, {"O", "Vexil Ltd"}, {"CN", "Vexil Ltd"}},
       "CN=Vexil Ltd, O=Vexil Ltd, L=Leeds, S=West Yorkshire, C=GB"},
      {{{"CN", "Only"}}, "CN=Only"},
      {{}, ""},
      {{{"O", "Example, Inc."}, {"CN", "A+B"}}, "CN=\"A+B\", O=\"Example, Inc.\""},
      {{{"CN", "say \"hi\""}}, "CN=\"say \"\"hi\"\"\""},
      {{{"CN", " padded "}}, "CN=\" padded \""},
      {{{"CN", "a=b"}, {"OU", "x<y>z"}, {"O", "#1"}, {"L", "a;b"}, {"ST", "two\nlines"}},
       "S=\"two\nlines\", L=\"a;b\", O=\"#1\", OU=\"x<y>z\", CN=\"a=b\""},
      {{{"CN", "in the middle"}, {"OU", "same name", -1}}, "CN=in the middle + OU=same name"},
      {{{"DC", "com"}, {"DC", "example"}, {"emailAddress", "it@example.com"}, {"street", "1 Road"},
        {"title", "Boss"}, {"GN", "Ann"}, {"SN", "Lee"}, {"initials", "AL"}, {"serialNumber", "42"},
        {"postalCode", "LS1"}},
       "PostalCode=LS1, SERIALNUMBER=42, I=AL, SN=Lee, G=Ann, T=Boss, STREET=1 Road, E=it@example.com, DC=example, "
       "DC=com"},
      {{{"1.3.6.1.4.1.311.60.2.1.3", "GB"}, {"2.5.4.15", "Private Organization"}, {"CN", "EV"}},
       "CN=EV, OID.2.5.4.15=Private Organization, OID.1.3.6.1.4.1.311.60.2.1.3=GB"},
      {{{"O", "M\xC3\xBCller \xE2\x80\x99n S\xC3\xB6hne"}}, "O=M\xC3\xBCller \xE2\x80\x99n S\xC3\xB6hne"},
      {{{"CN", std::string("\0B\0\xE9", 4), 0, V_ASN1_BMPSTRING}}, "CN=B\xC3\xA9"},  // as older certificates carry
      {{{"1.2.3.4", std::string("\x30\x03\x02\x01\x05", 5), 0, V_ASN1_SEQUENCE}},  // no character string
       "OID.1.2.3.4=#3003020105"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
    for (const auto& a : c.attrs) {
      ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), a.key.c_str(), a.type,
                                           reinterpret_cast<const unsigned char*>(a.value.data()),
                                           static_cast<int>(a.value.size()), -1, a.set),
                1)
          << a.key;
    }
    EXPECT_EQ(RenderSubject(name.get()), c.want);
  }

}

}  // namespace
}  // namespace vexil::platform
