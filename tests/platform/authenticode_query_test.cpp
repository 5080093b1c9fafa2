// The Windows publisher check: the Authenticode query through a stand-in powershell.exe on PATH
// that parses the query the way PowerShell does and answers what the test says.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "platform/authenticode_query.hpp"
#include "support/path_stand_in.hpp"
#include "temp_dir.hpp"

namespace vexil::platform {
namespace {

using namespace std::chrono_literals;
using vexil::testing::StandInOnPath;

// Checks the arguments, decodes the script, reads the path out of its single-quoted literal as
// PowerShell's tokenizer does (any of the five single-quote characters ends it; two in a row are
// the second one), requires the rest of the script to be exactly the query, and records the
// path in "seen-path". Then, by the "mode" file: "echo" answers Valid (NotSigned for a missing
// file) with "CN=" + the path; "hang" never answers; "reply" writes the "reply" file's bytes and
// exits with the status in "exit".
constexpr std::string_view kStandIn = R"PY(#!/usr/bin/python3
import base64, json, os, sys, time
here = os.path.dirname(os.path.abspath(sys.argv[0]))
def fail(text):
    sys.stderr.write(text + "\n")
    sys.exit(9)
args = sys.argv[1:]
if len(args) != 7 or args[:6] != ["-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand"]:
    fail("bad arguments: %r" % args)
script = base64.b64decode(args[6], validate=True).decode("utf-16-le")
prefix = "$s=Get-AuthenticodeSignature -LiteralPath '"
suffix = "'; [pscustomobject]@{Status=[string]$s.Status;Subject=[string]$s.SignerCertificate.Subject}|ConvertTo-Json -Compress"
if not script.startswith(prefix):
    fail("bad script: %r" % script)
quotes = "'\u2018\u2019\u201a\u201b"
i = len(prefix)
path = []
while True:
    if i >= len(script):
        fail("unterminated literal: %r" % script)
    c = script[i]
    if c in quotes:
        if i + 1 < len(script) and script[i + 1] in quotes:
            path.append(script[i + 1])
            i += 2
            continue
        break
    path.append(c)
    i += 1
if script[i:] != suffix:
    fail("the script goes on after the literal: %r" % script[i:])
path = "".join(path)
with open(os.path.join(here, "seen-path"), "w", encoding="utf-8") as f:
    f.write(path)
mode = open(os.path.join(here, "mode")).read()
if mode == "hang":
    time.sleep(3600)
if mode == "echo":
    status = "Valid" if os.path.exists(path) else "NotSigned"
    sys.stdout.write(json.dumps({"Status": status, "Subject": "CN=" + path}) + "\r\n")
    sys.exit(0)
sys.stdout.buffer.write(open(os.path.join(here, "reply"), "rb").read())
sys.stdout.flush()
sys.exit(int(open(os.path.join(here, "exit")).read()))
)PY";

class AuthenticodeQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bin_.ok() && files_.ok()); }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(bin_.Join(name), std::ios::binary | std::ios::trunc) << text;
  }
  std::string seenPath() {
    std::ifstream in(bin_.Join("seen-path"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void reply(const std::string& output, int status = 0) {
    write("mode", "reply");
    write("reply", output);
    write("exit", std::to_string(status));
  }
  static std::string describe(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

  testing::TempDir bin_;
  testing::TempDir files_;
  StandInOnPath powershell_{bin_.path(), "powershell.exe", std::string(kStandIn)};
};

TEST(AuthenticodeScriptTest, QuotesAreDoubledInsideTheLiteral) {
  struct Case {
    std::string path;
    std::string literal;  // what stands between -LiteralPath '...' and the rest
  };
  const Case cases[] = {
      {R"(C:\Program Files\Vexil\vexil-host.exe)", R"(C:\Program Files\Vexil\vexil-host.exe)"},
      {R"(C:\Users\O'Brien\it's.exe)", R"(C:\Users\O''Brien\it''s.exe)"},
      {"''", "''''"},
      // The typographic quotes end a PowerShell literal too; each is doubled with itself.
      {"C:\\Bob\xE2\x80\x99s\\x\xE2\x80\x98y\xE2\x80\x9A\xE2\x80\x9B.exe",
       "C:\\Bob\xE2\x80\x99\xE2\x80\x99s\\x\xE2\x80\x98\xE2\x80\x98y\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B.exe"},
      // Only those: the double quotes U+201C/U+201D and other E2 80 xx characters stay single.
      {"a\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x94$`\"b", "a\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x94$`\"b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authenticodeScript(c.path),
              "$s=Get-AuthenticodeSignature -LiteralPath '" + c.literal +
                  "'; [pscustomobject]@{Status=[string]$s.Status;Subject=[string]$s.SignerCertificate.Subject}|"
                  "ConvertTo-Json -Compress")
        << c.path;
  }
  const auto args = authenticodeArguments("C:\\a.exe");
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-EncodedCommand"}));
  // The script as UTF-16LE in standard base64.
  const std::string script = authenticodeScript("C:\\a.exe");
  std::string units;
  for (char c : script) units += std::string{c, '\0'};
  auto decoded = encoding::DecodeBase64Std(args[6]);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(AsText(*decoded), units);
}

TEST_F(AuthenticodeQueryTest, PathsReachPowerShellIntact) {
  write("mode", "echo");
  const std::string names[] = {
      "vexil-host.exe",
      "it's a file.exe",
      "O''Brien'.exe",
      "Bob\xE2\x80\x99s \xE2\x80\x98quoted\xE2\x80\x99 \xC3\xBCn\xC3\xAF" "code.exe",
      "'; Write-Output pwned; '.exe",
      "$(Get-Date) `n.exe",
  };
  for (const auto& name : names) {
    const std::string path = files_.Join(name);
    std::ofstream(path) << "x";
    auto got = QueryAuthenticode(path);
    EXPECT_EQ(describe(got), "CN=" + path);
    EXPECT_EQ(seenPath(), path);
  }
  auto missing = QueryAuthenticode(files_.Join("gone's.exe"));
  EXPECT_EQ(describe(missing), "error: Authenticode status is NotSigned");
}

TEST_F(AuthenticodeQueryTest, OnlyOneJsonObjectWithAValidStatusCounts) {
  struct Case {
    std::string name;
    std::string output;
    int status;
    std::string want;  // the subject, "error: <text>", or "decode: " for a decoding failure
  };
  const Case cases[] = {
      {"valid", R"({"Status":"Valid","Subject":"CN=Vexil Ltd, O=Vexil Ltd, C=GB"})", 0,
       "CN=Vexil Ltd, O=Vexil Ltd, C=GB"},
      {"white space, letter case, other members", " \r\n{\"status\":\"Valid\",\"SUBJECT\":\"CN=A\",\"Extra\":[1]}\r\n\r\n", 0,
       "CN=A"},
      {"escaped text", R"({"Status":"Valid","Subject":"CN=M\u00fcller \u0026 S\u00f6hne"})", 0,
       "CN=M\xC3\xBCller & S\xC3\xB6hne"},
      {"unsigned", R"({"Status":"NotSigned","Subject":""})", 0, "error: Authenticode status is NotSigned"},
      {"tampered", R"({"Status":"HashMismatch","Subject":"CN=A"})", 0, "error: Authenticode status is HashMismatch"},
      {"untrusted", R"({"Status":"NotTrusted","Subject":"CN=A"})", 0, "error: Authenticode status is NotTrusted"},
      {"valid without a subject", R"({"Status":"Valid","Subject":""})", 0, "error: Authenticode status is Valid"},
      {"valid in other case", R"({"Status":"valid","Subject":"CN=A"})", 0, "error: Authenticode status is valid"},
      {"no status", R"({"Subject":"CN=A"})", 0, "error: Authenticode status is "},
      {"text before", "WARNING: profile skipped\r\n{\"Status\":\"Valid\",\"Subject\":\"CN=A\"}", 0, "decode: "},
      {"text after", "{\"Status\":\"Valid\",\"Subject\":\"CN=A\"}\r\nSigned by A", 0, "decode: "},
      {"two objects", "{\"Status\":\"Valid\",\"Subject\":\"CN=A\"}{\"Status\":\"Valid\",\"Subject\":\"CN=B\"}", 0,
       "decode: "},
      {"nothing", "", 0, "decode: "},
      {"white space only", " \r\n", 0, "decode: "},
      {"a list", R"([{"Status":"Valid","Subject":"CN=A"}])", 0, "decode: "},
      {"a number as status", R"({"Status":0,"Subject":"CN=A"})", 0, "decode: "},
      {"cut short", R"({"Status":"Valid","Subject":"CN=A")", 0, "decode: "},
      {"over the limit", "{\"Status\":\"Valid\",\"Subject\":\"CN=A\"}" + std::string(70 * 1024, ' '), 0,
       "error: decode Authenticode result: output is larger than 65536 bytes"},
      {"failed", R"({"Status":"Valid","Subject":"CN=A"})", 1, "error: exit status 1"},
      {"failed differently", "", 3, "error: exit status 3"},
  };
  const std::string path = files_.Join("a.exe");
  for (const auto& c : cases) {
    reply(c.output, c.status);
    auto got = QueryAuthenticode(path);
    if (c.want == "decode: ") {
      ASSERT_FALSE(got.ok()) << c.name << ": " << *got;
      EXPECT_EQ(got.error().Message().rfind("decode Authenticode result: ", 0), 0u)
          << c.name << ": " << got.error().Message();
    } else {
      EXPECT_EQ(describe(got), c.want) << c.name;
    }
    // The decoder alone agrees with the query on the same output.
    if (c.status == 0 && c.output.size() < kAuthenticodeOutputLimit) {
      EXPECT_EQ(describe(decodeAuthenticodeResult(c.output)), describe(got)) << c.name;
    }
  }
}

TEST_F(AuthenticodeQueryTest, AHangingQueryIsKilledAtItsTimeOut) {
  write("mode", "hang");
  auto got = QueryAuthenticode(files_.Join("a.exe"), 1s);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded));
  EXPECT_EQ(got.error().Message(), "powershell.exe did not finish within 1s: context deadline exceeded");
  EXPECT_EQ(kSignatureCheckTimeout, 45s);
}

TEST_F(AuthenticodeQueryTest, WithoutPowerShellTheStartFails) {
  vexil::testing::ScopedEnv onlyEmpty("PATH", files_.path());
  auto got = QueryAuthenticode(files_.Join("a.exe"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("start powershell.exe: ", 0), 0u) << got.error().Message();
}

}  // namespace
}  // namespace vexil::platform
