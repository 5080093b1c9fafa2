// The identity-migration operations of the enrolled state store, on real files with the real
// machine protector and protected-node guards. Each table row starts from a stored record, runs
// one operation through a fresh Store and reads the files back with another: a refused operation,
// or one with nothing to do, must leave both files byte for byte as they were (the protector seals
// with a fresh nonce, so even a rewrite of the same record would show).
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>

#include <gtest/gtest.h>

#include "persistent/store.hpp"
#include "platform/file_io.hpp"
#include "support/crash_points.hpp"
#include "support/enrolled_identity.hpp"

namespace vexil::persistent {

// Readable failure messages: the record as its two files hold it (test data only).
static void PrintTo(const Enrollment& e, std::ostream* os) {
  auto state = json::EncodeIndent(e.state, "", "  ");
  auto secrets = json::Encode(e.secrets);
  *os << "\nstate " << (state ? *state : "?") << "\nsecrets " << (secrets ? *secrets : "?");
}

namespace {

namespace fs = std::filesystem;

using Edit = std::function<void(Enrollment&)>;

// What an operation gave back: an error text, or its result written out ("" for operations that
// return nothing but an error).
struct Outcome {
  std::string error;
  std::string value;
};

Outcome Done(const Error& err) { return {err ? err.Message() : "", ""}; }

Outcome Done(const Result<bool>& r) {
  if (!r) return {r.error().Message(), ""};
  return {"", *r ? "true" : "false"};
}

Outcome Done(const Result<Store::BridgeCommit>& r) {
  if (!r) return {r.error().Message(), ""};
  return {"", "(" + r->migrationID + ", " + (r->committed ? "true" : "false") + ")"};
}

Outcome Done(const Result<std::optional<Store::BridgeReport>>& r) {
  if (!r) return {r.error().Message(), ""};
  if (!*r) return {"", "absent"};
  const Store::BridgeReport& b = **r;
  return {"", "(" + b.id + ", " + b.status + ", " + b.bridgeURL + ", " + b.errorCode + ")"};
}

using Op = std::function<Outcome(Store&)>;

struct Row {
  std::string name;
  Edit start;             // the stored record: an edit of the sample enrollment
  Op op;
  std::string wantError;  // exact text; empty: the operation succeeds
  std::string wantValue;  // the operation's result when it succeeds
  Edit after;             // the stored record afterwards, as an edit of the start; empty: files untouched
};

const Edit kNothing = [](Enrollment&) {};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const Bytes kOldCredential = testing::SampleEnrollment().secrets.DeviceCredential;
const Bytes kNewCredential = {0x00, 0xff, 'n', 'e', 'w', 0x00};

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = programData_.Dir();
    ASSERT_FALSE(dir_.empty());
  }

  static std::shared_ptr<Store> open(const std::string& root) {
    auto s = NewStoreWithGuards(root, platform::MachineProtector(), platform::SecureNode, platform::VerifyNode);
    return s ? *s : nullptr;
  }

  // A new root holding the sample enrollment edited by `start`, as Load gives it back.
  std::string seed(const std::string& table, const Edit& start, Enrollment* stored) {
    const std::string root = dir_ + "/" + table + "/" + std::to_string(++roots_) + "/Host";
    Enrollment e = testing::SampleEnrollment();
    start(e);
    Error err = open(root)->SaveEnrollment(e);
    EXPECT_FALSE(err) << err.Message();
    auto loaded = open(root)->Load();
    EXPECT_TRUE(loaded) << loaded.error().Message();
    if (loaded) *stored = *loaded;
    return root;
  }

  static std::pair<std::string, std::string> filesOf(const std::string& root) {
    return {readFile(root + "/credentials.bin"), readFile(root + "/host.json")};
  }

  void runTable(const std::string& table, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(table + ": " + row.name);
      if (!row.wantError.empty() && row.after) {
        ADD_FAILURE() << "a refused operation changes nothing: the row must not name a stored record";
        continue;
      }
      Enrollment stored;
      const std::string root = seed(table, row.start, &stored);
      if (::testing::Test::HasFatalFailure()) return;
      const auto before = filesOf(root);

      const Outcome got = row.op(*open(root));
      EXPECT_EQ(got.error, row.wantError);
      EXPECT_EQ(got.value, row.wantValue);

      if (!row.after) {
        EXPECT_TRUE(filesOf(root) == before) << "the files were rewritten";
      } else {
        Enrollment want = stored;
        row.after(want);
        auto loaded = open(root)->Load();
        ASSERT_TRUE(loaded) << loaded.error().Message();
        EXPECT_EQ(*loaded, want);
      }
      EXPECT_EQ(testing::FilesIn(root), (std::vector<std::string>{"credentials.bin", "host.json"}));
    }
  }

  testing::TempProgramData programData_;
  std::string dir_;
  int roots_ = 0;
};

// ---- Bridge endpoint ----------------------------------------------------------------------------

const std::string kURLRefused =
    "candidate Bridge endpoint must be an absolute HTTPS URL without credentials, query, or fragment";
const std::string kCurrentURL = testing::SampleEnrollment().state.BridgeURL;  // https://bridge.example/prefix

Op begin(std::string id, std::string url) {
  return [id, url](Store& s) { return Done(s.BeginBridgeMigration(id, url)); };
}

Edit bridge(std::string phase, std::string id, std::string pending, std::string previous = "") {
  return [=](Enrollment& e) {
    e.state.BridgeMigrationPhase = phase;
    e.state.BridgeMigrationID = id;
    e.state.PendingBridgeURL = pending;
    e.state.PreviousBridgeURL = previous;
  };
}

// A candidate as a run leaves it: connected to the new URL, the old one kept.
const Edit kBridgeCandidate = [](Enrollment& e) {
  bridge("candidate", "m-1", "https://new.example", kCurrentURL)(e);
  e.state.BridgeURL = "https://new.example";
};

Edit staged(std::string id, std::string pending) { return bridge("staged", id, pending); }

Edit both(Edit a, Edit b) {
  return [=](Enrollment& e) {
    a(e);
    b(e);
  };
}

Edit transportPhase(std::string phase) {
  return [=](Enrollment& e) {
    e.state.TransportMigrationPhase = phase;
    e.state.TransportMigrationID = "t-mig";
  };
}

Edit report(std::string id, std::string status, std::string error) {
  return [=](Enrollment& e) {
    e.state.BridgeReportID = id;
    e.state.BridgeReportStatus = status;
    e.state.BridgeReportError = error;
  };
}

TEST_F(MigrationTest, BeginBridgeMigration) {
  std::vector<Row> rows = {
      {"empty id", kNothing, begin("", "https://new.example"), "Bridge migration id is required", "", nullptr},
      {"blank id", kNothing, begin(" \t\n", "https://new.example"), "Bridge migration id is required", "", nullptr},
      {"id checked before the URL", kNothing, begin("", "http://x"), "Bridge migration id is required", "", nullptr},
  };
  // Refused URLs.
  for (std::string url : {"", "   ", "http://new.example", "HTTPS://new.example", "Https://new.example",
                          "wss://new.example", "new.example", "//new.example/x", "/relative",
                          "https://user@new.example", "https://user:pw@new.example", "https://@new.example",
                          "https://new.example/?a=1", "https://new.example?", "https://new.example/x?",
                          "https://new.example/#frag", "https://new.example#", "https:///path", "https://:443",
                          "https://", "https://new.example/a\\b", "https://new.example/\nx"}) {
    rows.push_back({"refused " + url, kNothing, begin("m-1", url), kURLRefused, "", nullptr});
  }
  // Accepted URLs, stored trimmed and without trailing slashes, otherwise as written.
  struct Normalised {
    std::string given, stored;
  };
  for (const Normalised& n : std::vector<Normalised>{
           {"https://new.example", "https://new.example"},
           {"  https://new.example/base///\t", "https://new.example/base"},
           {"https://new.example/", "https://new.example"},
           {"https://New.Example:8443/Path/", "https://New.Example:8443/Path"},
           {"https://bridge.example/prefix2", "https://bridge.example/prefix2"},
           {"https://bridge.example", "https://bridge.example"},
       }) {
    rows.push_back({"stages " + n.given, kNothing, begin("m-1", n.given), "", "", staged("m-1", n.stored)});
  }
  const std::string kAlreadyActive = "candidate Bridge endpoint is already active";
  const std::string kBridgePending = "a Bridge endpoint migration is already pending";
  const std::string kTransportPending = "a transport migration is already pending";
  const std::string kOtherPending = "another Host identity migration is already pending";
  std::vector<Row> more = {
      // The active endpoint, in any letter case and with trailing slashes on either side.
      {"same URL", kNothing, begin("m-1", kCurrentURL), kAlreadyActive, "", nullptr},
      {"same URL other case", kNothing, begin("m-1", "https://BRIDGE.example/PREFIX"), kAlreadyActive, "", nullptr},
      {"same URL trailing slash", kNothing, begin("m-1", "https://bridge.example/prefix//"), kAlreadyActive, "",
       nullptr},
      {"stored URL with trailing slash", [](Enrollment& e) { e.state.BridgeURL = "https://bridge.example/prefix/"; },
       begin("m-1", "https://bridge.example/prefix"), kAlreadyActive, "", nullptr},
      // The id is kept as given.
      {"id kept untrimmed", kNothing, begin(" m-1 ", "https://new.example"), "", "",
       staged(" m-1 ", "https://new.example")},
      // The same request again while staged (or already the candidate) changes nothing.
      {"repeat while staged", staged("m-1", "https://new.example"), begin("m-1", "https://new.example"), "", "",
       nullptr},
      {"repeat normalising alike", staged("m-1", "https://new.example"), begin("m-1", " https://new.example/ "), "",
       "", nullptr},
      {"repeat while candidate", kBridgeCandidate, begin("m-1", "https://new.example"), "", "", nullptr},
      {"other id while staged", staged("m-1", "https://new.example"), begin("m-2", "https://new.example"),
       kBridgePending, "", nullptr},
      {"id compared untrimmed", staged("m-1", "https://new.example"), begin(" m-1", "https://new.example"),
       kBridgePending, "", nullptr},
      {"other URL while staged", staged("m-1", "https://new.example"), begin("m-1", "https://other.example"),
       kBridgePending, "", nullptr},
      {"URL compared with its case while staged", staged("m-1", "https://new.example"),
       begin("m-1", "https://NEW.example"), kBridgePending, "", nullptr},
      {"pending before already active", staged("m-1", "https://new.example"), begin("m-2", kCurrentURL),
       kBridgePending, "", nullptr},
      // Other migrations block, each with its text, in this order.
      {"transport staged", transportPhase("staged"), begin("m-1", "https://new.example"), kTransportPending, "",
       nullptr},
      {"transport candidate", transportPhase("candidate"), begin("m-1", "https://new.example"), kTransportPending,
       "", nullptr},
      {"transport ssh-verified", transportPhase("ssh-verified"), begin("m-1", "https://new.example"),
       kTransportPending, "", nullptr},
      {"transport restart-verified", transportPhase("restart-verified"), begin("m-1", "https://new.example"),
       kTransportPending, "", nullptr},
      {"transport relay-verified does not block", transportPhase("relay-verified"),
       begin("m-1", "https://new.example"), "", "",
       both(transportPhase("relay-verified"), staged("m-1", "https://new.example"))},
      {"transport rolled-back does not block", transportPhase("rolled-back"), begin("m-1", "https://new.example"),
       "", "", both(transportPhase("rolled-back"), staged("m-1", "https://new.example"))},
      {"retired tailnet migration", [](Enrollment& e) { e.secrets.TailnetMigrationPhase = "staged"; },
       begin("m-1", "https://new.example"), kOtherPending, "", nullptr},
      {"tenant transfer",
       [](Enrollment& e) {
         e.secrets.PreviousTenantID = "t-0";
         e.secrets.PreviousDeviceCredential = Bytes{'o', 'l', 'd'};
       },
       begin("m-1", "https://new.example"), kOtherPending, "", nullptr},
      {"transport before the others",
       both(transportPhase("candidate"), [](Enrollment& e) { e.secrets.PreviousTenantID = "t-0"; }),
       begin("m-1", "https://new.example"), kTransportPending, "", nullptr},
      {"tailnet before a Bridge phase",
       both(staged("m-1", "https://new.example"), [](Enrollment& e) { e.secrets.TailnetMigrationPhase = "x"; }),
       begin("m-1", "https://new.example"), kOtherPending, "", nullptr},
      // A report of an earlier migration stays until it is delivered.
      {"earlier report kept", report("m-0", "rolled_back", "health_timeout"), begin("m-1", "https://new.example"),
       "", "", both(report("m-0", "rolled_back", "health_timeout"), staged("m-1", "https://new.example"))},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  runTable("begin-bridge", rows);
}

TEST_F(MigrationTest, BridgeMigrationAfterStaging) {
  const Op prepare = [](Store& s) { return Done(s.PrepareBridgeMigration()); };
  const Op commit = [](Store& s) { return Done(s.CommitBridgeMigration()); };
  const auto rollback = [](std::string reason) -> Op {
    return [reason](Store& s) { return Done(s.RollbackBridgeMigration(reason)); };
  };
  const Op readReport = [](Store& s) { return Done(s.BridgeMigrationReport()); };
  const auto clear = [](std::string id) -> Op {
    return [id](Store& s) { return Done(s.ClearBridgeMigrationReport(id)); };
  };
  // Where a migration ends: no migration fields, the URL given, a report.
  const auto ended = [](std::string url, std::string id, std::string status, std::string error) -> Edit {
    return [=](Enrollment& e) {
      bridge("", "", "", "")(e);
      e.state.BridgeURL = url;
      report(id, status, error)(e);
    };
  };

  runTable("bridge-after-staging", {
      // Prepare, at the start of every run.
      {"prepare, nothing pending", kNothing, prepare, "", "false", nullptr},
      {"prepare staged", staged("m-1", "https://new.example"), prepare, "", "true", kBridgeCandidate},
      {"prepare candidate rolls back", kBridgeCandidate, prepare, "", "false",
       ended(kCurrentURL, "m-1", "rolled_back", "restart_before_health_ack")},
      {"prepare unknown phase", bridge("proven", "m-1", "https://new.example"), prepare,
       "unknown Bridge migration phase \"proven\"", "", nullptr},
      {"prepare unknown phase quoted", bridge("a\"b\n", "m-1", "https://new.example"), prepare,
       "unknown Bridge migration phase \"a\\\"b\\n\"", "", nullptr},

      // Commit, on a valid proof.
      {"commit, nothing pending", kNothing, commit, "", "(, false)", nullptr},
      {"commit staged", staged("m-1", "https://new.example"), commit, "Bridge migration candidate is not active", "",
       nullptr},
      {"commit unknown phase", bridge("proven", "m-1", "https://new.example"), commit,
       "Bridge migration candidate is not active", "", nullptr},
      {"commit candidate", kBridgeCandidate, commit, "", "(m-1, true)",
       ended("https://new.example", "m-1", "direct", "")},
      {"commit replaces an older report", both(kBridgeCandidate, report("m-0", "rolled_back", "health_timeout")),
       commit, "", "(m-1, true)", ended("https://new.example", "m-1", "direct", "")},

      // Rollback, with its reason.
      {"rollback, nothing pending", kNothing, rollback("health_timeout"), "", "false", nullptr},
      {"rollback, nothing pending keeps the report", report("m-0", "direct", ""), rollback("health_timeout"), "",
       "false", nullptr},
      {"rollback staged keeps the URL", staged("m-1", "https://new.example"), rollback("credential_rejected"), "",
       "true", ended(kCurrentURL, "m-1", "rolled_back", "credential_rejected")},
      {"rollback candidate restores the URL", kBridgeCandidate, rollback("issuer_proof_invalid"), "", "true",
       ended(kCurrentURL, "m-1", "rolled_back", "issuer_proof_invalid")},
      {"rollback an unknown phase", bridge("proven", "m-1", "https://new.example"), rollback("health_timeout"), "",
       "true", ended(kCurrentURL, "m-1", "rolled_back", "health_timeout")},
      {"rollback candidate, empty reason", kBridgeCandidate, rollback(""), "", "true",
       ended(kCurrentURL, "m-1", "rolled_back", "")},

      // The report: the current URL, whatever the migration's was.
      {"report absent", kNothing, readReport, "", "absent", nullptr},
      {"report absent while pending", kBridgeCandidate, readReport, "", "absent", nullptr},
      {"report direct", report("m-1", "direct", ""), readReport, "", "(m-1, direct, " + kCurrentURL + ", )",
       nullptr},
      {"report rolled back", report("m-1", "rolled_back", "health_timeout"), readReport, "",
       "(m-1, rolled_back, " + kCurrentURL + ", health_timeout)", nullptr},
      {"report beside a new candidate", both(kBridgeCandidate, report("m-0", "rolled_back", "x")), readReport, "",
       "(m-0, rolled_back, https://new.example, x)", nullptr},

      // Clearing: only the report with the given id.
      {"clear matching", report("m-1", "rolled_back", "health_timeout"), clear("m-1"), "", "",
       report("", "", "")},
      {"clear other id", report("m-1", "rolled_back", "health_timeout"), clear("m-2"), "", "", nullptr},
      {"clear id compared exactly", report("m-1", "direct", ""), clear("M-1"), "", "", nullptr},
      {"clear empty id", report("m-1", "direct", ""), clear(""), "", "", nullptr},
      {"clear without a report", kNothing, clear(""), "", "", nullptr},
      {"clear keeps a pending migration", both(kBridgeCandidate, report("m-0", "direct", "")), clear("m-0"), "", "",
       report("", "", "")},
  });
}

// ---- Tenant transfer ----------------------------------------------------------------------------

// A transfer to t-2 in progress: the new credential active, the old one kept.
const Edit kTransferPending = [](Enrollment& e) {
  e.state.TenantID = "t-2";
  e.secrets.CredentialTenantID = "t-2";
  e.secrets.DeviceCredential = kNewCredential;
  e.secrets.PreviousTenantID = "t-1";
  e.secrets.PreviousDeviceCredential = kOldCredential;
};

Edit tenant(std::string tenantID, Bytes credential) {
  return [=](Enrollment& e) {
    e.state.TenantID = tenantID;
    e.secrets.CredentialTenantID = tenantID;
    e.secrets.DeviceCredential = credential;
    e.secrets.PreviousTenantID.clear();
    e.secrets.PreviousDeviceCredential.clear();
  };
}

TEST_F(MigrationTest, TenantTransfer) {
  const auto begin = [](std::string destination, Bytes credential) -> Op {
    return [=](Store& s) { return Done(s.BeginTenantTransfer(destination, credential)); };
  };
  const Op commit = [](Store& s) { return Done(s.CommitTenantTransfer()); };
  const Op rollback = [](Store& s) { return Done(s.RollbackTenantTransfer()); };
  const std::string kRequired = "destination tenant and candidate credential are required";

  runTable("tenant", {
      {"empty destination", kNothing, begin("", kNewCredential), kRequired, "", nullptr},
      {"blank destination", kNothing, begin(" \t", kNewCredential), kRequired, "", nullptr},
      {"empty credential", kNothing, begin("t-2", {}), kRequired, "", nullptr},
      {"begin", kNothing, begin("t-2", kNewCredential), "", "", kTransferPending},
      {"begin keeps a one-byte credential", kNothing, begin("t-2", Bytes{0}), "", "",
       both(kTransferPending, [](Enrollment& e) { e.secrets.DeviceCredential = Bytes{0}; })},
      {"begin to the same tenant", kNothing, begin("t-1", kNewCredential), "", "",
       both(kTransferPending, [](Enrollment& e) {
         e.state.TenantID = "t-1";
         e.secrets.CredentialTenantID = "t-1";
       })},
      {"begin beside a retired tailnet migration", [](Enrollment& e) { e.secrets.TailnetMigrationPhase = "staged"; },
       begin("t-2", kNewCredential), "", "",
       both(kTransferPending, [](Enrollment& e) { e.secrets.TailnetMigrationPhase = "staged"; })},
      {"begin after a finished transport migration", transportPhase("relay-verified"), begin("t-2", kNewCredential),
       "", "", both(transportPhase("relay-verified"), kTransferPending)},
      {"begin while a transport migration is ssh-verified", transportPhase("ssh-verified"),
       begin("t-2", kNewCredential), "a transport migration is already pending", "", nullptr},
      {"begin while a transport migration is staged", transportPhase("staged"), begin("t-2", kNewCredential),
       "a transport migration is already pending", "", nullptr},
      {"begin while a Bridge migration is staged", staged("m-1", "https://new.example"), begin("t-2", kNewCredential),
       "a Bridge endpoint migration is already pending", "", nullptr},
      {"begin while a Bridge candidate is active", kBridgeCandidate, begin("t-2", kNewCredential),
       "a Bridge endpoint migration is already pending", "", nullptr},
      {"begin while a transfer is pending", kTransferPending, begin("t-3", Bytes{'x'}),
       "a tenant transfer is already pending", "", nullptr},
      {"transport checked before Bridge", both(transportPhase("candidate"), staged("m-1", "https://new.example")),
       begin("t-2", kNewCredential), "a transport migration is already pending", "", nullptr},

      {"commit, nothing pending", kNothing, commit, "", "", nullptr},
      {"commit", kTransferPending, commit, "", "", tenant("t-2", kNewCredential)},
      {"commit clears a previous credential kept alone",
       [](Enrollment& e) { e.secrets.PreviousDeviceCredential = kOldCredential; }, commit, "", "",
       tenant("t-1", kOldCredential)},
      {"commit, only a previous tenant id is nothing pending",
       [](Enrollment& e) { e.secrets.PreviousTenantID = "t-0"; }, commit, "", "", nullptr},

      {"rollback, nothing pending", kNothing, rollback, "", "false", nullptr},
      {"rollback without a previous credential", [](Enrollment& e) { e.secrets.PreviousTenantID = "t-0"; }, rollback,
       "", "false", nullptr},
      {"rollback without a previous tenant",
       [](Enrollment& e) { e.secrets.PreviousDeviceCredential = Bytes{'o', 'l', 'd'}; }, rollback, "", "false",
       nullptr},
      {"rollback", kTransferPending, rollback, "", "true", tenant("t-1", kOldCredential)},
  });
}

// ---- Transport ----------------------------------------------------------------------------------

Edit transport(std::string active, std::string candidate, std::string previous, std::string id,
               std::string phase) {
  return [=](Enrollment& e) {
    e.state.ActiveTransport = active;
    e.state.CandidateTransport = candidate;
    e.state.PreviousTransport = previous;
    e.state.TransportMigrationID = id;
    e.state.TransportMigrationPhase = phase;
  };
}

TEST_F(MigrationTest, TransportMigration) {
  const auto begin = [](std::string id) -> Op {
    return [id](Store& s) { return Done(s.BeginTransportMigration(id)); };
  };
  const Op prepare = [](Store& s) { return Done(s.PrepareTransportMigration()); };
  const auto confirm = [](std::string id) -> Op {
    return [id](Store& s) { return Done(s.ConfirmTransportSSH(id)); };
  };
  const auto commit = [](std::string id) -> Op {
    return [id](Store& s) { return Done(s.CommitTransportMigration(id)); };
  };
  const Op rollback = [](Store& s) { return Done(s.RollbackTransportMigration()); };
  const std::string kPending = "transport migration already pending";
  const std::string kIdentity = "identity migration already pending";
  const std::string kNoCandidate = "no matching relay candidate";
  const std::string kNotVerified = "relay restart has not been verified";
  // The sample record runs the retired transport (active empty) unless a row says otherwise.
  const auto from = [](std::string active, std::string candidate, std::string previous, std::string id,
                       std::string phase) { return transport(active, candidate, previous, id, phase); };

  std::vector<Row> rows = {
      {"begin, empty id", from("", "", "", "", ""), begin(""), "transport migration id is required", "", nullptr},
      {"begin", from("", "", "", "", ""), begin("x-1"), "", "", from("", "relay-v1", "", "x-1", "staged")},
      {"begin on relay", from("relay-v1", "", "", "", ""), begin("x-1"), "", "",
       from("relay-v1", "relay-v1", "", "x-1", "staged")},
      {"begin after a rollback", from("tailscale-v1", "", "tailscale-v1", "x-0", "rolled-back"), begin("x-1"), "", "",
       from("tailscale-v1", "relay-v1", "tailscale-v1", "x-1", "staged")},
      {"begin while a Bridge migration is staged",
       both(from("", "", "", "", ""), staged("m-1", "https://new.example")), begin("x-1"), kIdentity, "", nullptr},
      {"begin while a retired tailnet migration is pending",
       both(from("", "", "", "", ""), [](Enrollment& e) { e.secrets.TailnetMigrationPhase = "candidate"; }),
       begin("x-1"), kIdentity, "", nullptr},
      {"begin while a tenant transfer is pending", both(from("", "", "", "", ""), kTransferPending), begin("x-1"),
       kIdentity, "", nullptr},
      {"begin beside a kept previous tenant id",
       both(from("", "", "", "", ""), [](Enrollment& e) { e.secrets.PreviousTenantID = "t-0"; }), begin("x-1"),
       kIdentity, "", nullptr},
      {"own phase checked first", both(from("relay-v1", "relay-v1", "", "x-0", "staged"), kTransferPending),
       begin("x-1"), kPending, "", nullptr},
      {"begin, an empty id checked first", from("relay-v1", "relay-v1", "", "x-0", "staged"), begin(""),
       "transport migration id is required", "", nullptr},

      {"prepare staged from the retired transport", from("", "relay-v1", "", "x-1", "staged"), prepare, "", "",
       from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "candidate")},
      {"prepare staged from tailscale-v1", from("tailscale-v1", "relay-v1", "", "x-1", "staged"), prepare, "", "",
       from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "candidate")},
      {"prepare staged on relay", from("relay-v1", "relay-v1", "", "x-1", "staged"), prepare, "", "",
       from("relay-v1", "relay-v1", "relay-v1", "x-1", "candidate")},
      {"prepare ssh-verified", from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "ssh-verified"), prepare, "", "",
       from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "restart-verified")},
      {"prepare candidate rolls back", from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "candidate"), prepare, "",
       "", from("tailscale-v1", "", "tailscale-v1", "x-1", "rolled-back")},
      {"prepare restart-verified rolls back", from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "restart-verified"),
       prepare, "", "", from("tailscale-v1", "", "tailscale-v1", "x-1", "rolled-back")},
      {"prepare relay-verified", from("relay-v1", "", "tailscale-v1", "x-1", "relay-verified"), prepare, "", "",
       nullptr},
      {"prepare rolled-back", from("tailscale-v1", "", "tailscale-v1", "x-1", "rolled-back"), prepare, "", "", nullptr},
      {"prepare, nothing pending", from("relay-v1", "", "", "", ""), prepare, "", "", nullptr},
      {"prepare, unknown phase", from("relay-v1", "", "", "x-1", "proven"), prepare, "", "", nullptr},

      {"confirm candidate", from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "candidate"), confirm("x-1"), "", "",
       from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "ssh-verified")},
      {"confirm other id", from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "candidate"), confirm("x-2"),
       kNoCandidate, "", nullptr},
      {"confirm empty id", from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "candidate"), confirm(""),
       kNoCandidate, "", nullptr},
      {"confirm staged", from("", "relay-v1", "", "x-1", "staged"), confirm("x-1"), kNoCandidate, "", nullptr},
      {"confirm twice", from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "ssh-verified"), confirm("x-1"),
       kNoCandidate, "", nullptr},
      {"confirm, nothing pending", from("relay-v1", "", "", "", ""), confirm(""), kNoCandidate, "", nullptr},

      {"commit restart-verified", from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "restart-verified"),
       commit("x-1"), "", "", from("relay-v1", "", "tailscale-v1", "x-1", "relay-verified")},
      {"commit again", from("relay-v1", "", "tailscale-v1", "x-1", "relay-verified"), commit("x-1"), "", "", nullptr},
      {"commit again, other id", from("relay-v1", "", "tailscale-v1", "x-1", "relay-verified"), commit("x-2"),
       kNotVerified, "", nullptr},
      {"commit restart-verified, other id", from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "restart-verified"),
       commit("x-2"), kNotVerified, "", nullptr},
      {"commit ssh-verified", from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "ssh-verified"), commit("x-1"),
       kNotVerified, "", nullptr},
      {"commit candidate", from("relay-v1", "relay-v1", "tailscale-v1", "x-1", "candidate"), commit("x-1"),
       kNotVerified, "", nullptr},
      {"commit rolled-back", from("tailscale-v1", "", "tailscale-v1", "x-1", "rolled-back"), commit("x-1"),
       kNotVerified, "", nullptr},
      {"commit, nothing pending", from("relay-v1", "", "", "", ""), commit(""), kNotVerified, "", nullptr},

      {"rollback staged", from("", "relay-v1", "", "x-1", "staged"), rollback, "", "", nullptr},
      {"rollback relay-verified", from("relay-v1", "", "tailscale-v1", "x-1", "relay-verified"), rollback, "", "",
       nullptr},
      {"rollback rolled-back", from("tailscale-v1", "", "tailscale-v1", "x-1", "rolled-back"), rollback, "", "",
       nullptr},
      {"rollback, nothing pending", from("relay-v1", "", "", "", ""), rollback, "", "", nullptr},
      {"rollback from relay", from("relay-v1", "relay-v1", "relay-v1", "x-1", "candidate"), rollback, "", "",
       from("relay-v1", "", "relay-v1", "x-1", "rolled-back")},
  };
  for (std::string phase : {"candidate", "ssh-verified", "restart-verified"}) {
    rows.push_back({"rollback " + phase, from("relay-v1", "relay-v1", "tailscale-v1", "x-1", phase), rollback, "", "",
                    from("tailscale-v1", "", "tailscale-v1", "x-1", "rolled-back")});
    rows.push_back({"begin while " + phase, from("relay-v1", "relay-v1", "tailscale-v1", "x-1", phase), begin("x-2"),
                    kPending, "", nullptr});
  }
  for (std::string phase : {"staged", "relay-verified"}) {
    rows.push_back({"begin while " + phase, from("relay-v1", "", "tailscale-v1", "x-1", phase), begin("x-1"),
                    kPending, "", nullptr});
  }
  runTable("transport", rows);
}

// Each kind from its request to its end, one Store per run as the worker opens it, with the
// repeated requests the Bridge may send on the way.
TEST_F(MigrationTest, WholeMigrationsAcrossRuns) {
  Enrollment stored;
  const std::string root = seed("walk", transport("", "", "", "", ""), &stored);
  const auto run = [&] { return open(root); };
  const auto load = [&] {
    auto e = run()->Load();
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : Enrollment{};
  };

  // Transport: staged → candidate → ssh-verified → restart-verified → relay-verified.
  ASSERT_FALSE(run()->BeginTransportMigration("x-1"));
  ASSERT_FALSE(run()->PrepareTransportMigration());
  EXPECT_TRUE(SameError(load().RequireRelayRuntime(), ErrLegacyTransport));
  ASSERT_FALSE(run()->ConfirmTransportSSH("x-1"));
  ASSERT_FALSE(run()->PrepareTransportMigration());
  EXPECT_EQ(load().state.TransportMigrationPhase, "restart-verified");
  EXPECT_EQ(run()->CommitTransportMigration("x-1").Message(), "");
  const auto committed = filesOf(root);
  EXPECT_EQ(run()->CommitTransportMigration("x-1").Message(), "");
  EXPECT_TRUE(filesOf(root) == committed) << "the repeated confirmation rewrote the files";
  ASSERT_FALSE(run()->PrepareTransportMigration());
  EXPECT_TRUE(filesOf(root) == committed) << "a run after the commit rewrote the files";
  Enrollment e = load();
  EXPECT_EQ(e.state.ActiveTransport, "relay-v1");
  EXPECT_EQ(e.state.PreviousTransport, "tailscale-v1");
  EXPECT_EQ(e.state.CandidateTransport, "");
  EXPECT_EQ(e.state.TransportMigrationID, "x-1");
  EXPECT_EQ(e.state.TransportMigrationPhase, "relay-verified");
  EXPECT_FALSE(e.RequireRelayRuntime());

  // Bridge endpoint: staged (asked twice) → candidate → committed, the report delivered.
  ASSERT_FALSE(run()->BeginBridgeMigration("m-1", "https://new.example/"));
  ASSERT_FALSE(run()->BeginBridgeMigration("m-1", "https://new.example"));
  auto active = run()->PrepareBridgeMigration();
  ASSERT_TRUE(active && *active);
  EXPECT_EQ(run()->BeginBridgeMigration("m-2", "https://third.example").Message(),
            "a Bridge endpoint migration is already pending");
  EXPECT_EQ(run()->BeginTenantTransfer("t-2", kNewCredential).Message(),
            "a Bridge endpoint migration is already pending");
  EXPECT_EQ(run()->BeginTransportMigration("x-2").Message(), "transport migration already pending");
  auto commit = run()->CommitBridgeMigration();
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->migrationID, "m-1");
  EXPECT_TRUE(commit->committed);
  auto rep = run()->BridgeMigrationReport();
  ASSERT_TRUE(rep && *rep);
  EXPECT_EQ((*rep)->bridgeURL, "https://new.example");
  ASSERT_FALSE(run()->ClearBridgeMigrationReport("m-1"));
  rep = run()->BridgeMigrationReport();
  ASSERT_TRUE(rep);
  EXPECT_FALSE(*rep);
  EXPECT_EQ(run()->BeginBridgeMigration("m-2", "https://NEW.example/").Message(),
            "candidate Bridge endpoint is already active");

  // A second Bridge migration whose candidate does not survive a restart.
  ASSERT_FALSE(run()->BeginBridgeMigration("m-2", "https://third.example"));
  active = run()->PrepareBridgeMigration();
  ASSERT_TRUE(active && *active);
  EXPECT_EQ(load().state.BridgeURL, "https://third.example");
  active = run()->PrepareBridgeMigration();
  ASSERT_TRUE(active);
  EXPECT_FALSE(*active);
  e = load();
  EXPECT_EQ(e.state.BridgeURL, "https://new.example");
  EXPECT_EQ(e.state.BridgeReportID, "m-2");
  EXPECT_EQ(e.state.BridgeReportError, "restart_before_health_ack");

  // Tenant transfer, rolled back, then again and committed; the old credential is gone.
  ASSERT_FALSE(run()->BeginTenantTransfer("t-2", kNewCredential));
  EXPECT_EQ(run()->BeginBridgeMigration("m-3", "https://fourth.example").Message(),
            "another Host identity migration is already pending");
  EXPECT_EQ(run()->BeginTransportMigration("x-2").Message(), "transport migration already pending");
  auto back = run()->RollbackTenantTransfer();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(load().secrets.DeviceCredential, kOldCredential);
  ASSERT_FALSE(run()->BeginTenantTransfer("t-2", kNewCredential));
  ASSERT_FALSE(run()->CommitTenantTransfer());
  e = load();
  EXPECT_EQ(e.state.TenantID, "t-2");
  EXPECT_EQ(e.secrets.CredentialTenantID, "t-2");
  EXPECT_EQ(e.secrets.DeviceCredential, kNewCredential);
  EXPECT_TRUE(e.secrets.PreviousDeviceCredential.empty());
  EXPECT_EQ(e.secrets.PreviousTenantID, "");
  back = run()->RollbackTenantTransfer();
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
  // Neither the plaintext of the secrets nor host.json holds the old credential any more.
  auto plain = platform::MachineProtector()->Unprotect(AsBytes(filesOf(root).first));
  ASSERT_TRUE(plain);
  EXPECT_EQ(AsText(plain->View()).find("ZGV2aWNlLXNlY3JldC1jcmVk"), std::string::npos);
  EXPECT_EQ(filesOf(root).second.find("ZGV2aWNlLXNlY3JldC1jcmVk"), std::string::npos);
}

// ---- Crash safety -------------------------------------------------------------------------------

// Every write step of both files of the save an operation makes, the writer killed there. The
// files left load, holding exactly what the two renames that happened give: the new secrets only
// once credentials.bin was renamed, the new state only once host.json was. That is always the old
// record or the new one (the credential's tenant wins when only the secrets are new), and the next
// run's step carries the record on or back as it would have without the crash.
TEST_F(MigrationTest, KilledAtEveryWriteStep) {
  struct Case {
    std::string name;
    Edit start;
    Op op;
    Edit after;                  // the operation's record, as an edit of the start
    Op next;                     // what the next run does
    std::string nextFromOld, nextFromNew;  // its result
    Edit afterOld, afterNew;     // and the record it leaves, as edits of the start
  };
  const Op prepareRun = [](Store& s) {
    // A run prepares the transport first, then the Bridge endpoint.
    if (Error err = s.PrepareTransportMigration()) return Done(err);
    return Done(s.PrepareBridgeMigration());
  };
  const Op prepareTransport = [](Store& s) { return Done(s.PrepareTransportMigration()); };
  const Op rollbackTenant = [](Store& s) { return Done(s.RollbackTenantTransfer()); };
  const Op commitTenant = [](Store& s) { return Done(s.CommitTenantTransfer()); };
  const Edit bridgeStaged = staged("m-1", "https://new.example");
  const Edit bridgeRolledBack = [](Enrollment& e) {
    bridge("", "", "", "")(e);
    report("m-1", "rolled_back", "restart_before_health_ack")(e);
  };
  const Edit transportStaged = transport("", "relay-v1", "", "x-1", "staged");
  const Edit transportCandidate = transport("relay-v1", "relay-v1", "tailscale-v1", "x-1", "candidate");
  const Edit transportRolledBack = transport("tailscale-v1", "", "tailscale-v1", "x-1", "rolled-back");
  const Edit sshVerified = transport("relay-v1", "relay-v1", "tailscale-v1", "x-1", "ssh-verified");
  const Edit restartVerified = transport("relay-v1", "relay-v1", "tailscale-v1", "x-1", "restart-verified");

  const std::vector<Case> cases = {
      {"BeginBridgeMigration", kNothing, begin("m-1", "https://new.example"), bridgeStaged, prepareRun, "false",
       "true", kNothing, kBridgeCandidate},
      {"PrepareBridgeMigration", bridgeStaged, [](Store& s) { return Done(s.PrepareBridgeMigration()); },
       kBridgeCandidate, prepareRun, "true", "false", kBridgeCandidate, bridgeRolledBack},
      {"BeginTenantTransfer", kNothing, [](Store& s) { return Done(s.BeginTenantTransfer("t-2", kNewCredential)); },
       kTransferPending, rollbackTenant, "false", "true", kNothing, kNothing},
      {"CommitTenantTransfer", kTransferPending, commitTenant, tenant("t-2", kNewCredential), rollbackTenant, "true",
       "false", tenant("t-1", kOldCredential), tenant("t-2", kNewCredential)},
      {"RollbackTenantTransfer", kTransferPending, rollbackTenant, tenant("t-1", kOldCredential), commitTenant, "", "",
       tenant("t-2", kNewCredential), tenant("t-1", kOldCredential)},
      {"PrepareTransportMigration staged", transportStaged, prepareTransport, transportCandidate, prepareRun, "false", "false", transportCandidate, transportRolledBack},
      {"PrepareTransportMigration ssh-verified", sshVerified, prepareTransport, restartVerified, prepareRun, "false",
       "false", restartVerified, transportRolledBack},
  };

  // The pairs of credential and tenant the records may hold.
  const auto agrees = [](const Enrollment& e) {
    const std::string& t = e.secrets.CredentialTenantID;
    return e.state.TenantID == t && ((t == "t-1" && e.secrets.DeviceCredential == kOldCredential) ||
                                     (t == "t-2" && e.secrets.DeviceCredential == kNewCredential));
  };

  for (const Case& c : cases) {
    for (std::string_view file : {kCredentialsFileName, kStateFileName}) {
      for (platform::WriteStep step : platform::kWriteSteps) {
        const testing::CrashPoint at{std::string(file), step};
        SCOPED_TRACE(c.name + " killed at " + at.Name());
        Enrollment oldRecord;
        const std::string root = seed("crash", c.start, &oldRecord);
        ASSERT_FALSE(HasFatalFailure());
        Enrollment newRecord = oldRecord;
        c.after(newRecord);

        ASSERT_TRUE(testing::CrashWriteAt(at, [&](const platform::WriteStepHook& hook) -> Error {
          auto store = open(root);
          store->SetWriteStepHook(hook);
          Outcome got = c.op(*store);
          return got.error.empty() ? Error() : Error::New(got.error);
        }));

        const bool renamed = step >= platform::WriteStep::kRenamed;
        const bool newSecrets = file == kStateFileName || renamed;
        const bool newState = file == kStateFileName && renamed;
        Enrollment want;
        want.state = (newState ? newRecord : oldRecord).state;
        want.secrets = (newSecrets ? newRecord : oldRecord).secrets;
        want.state.TenantID = want.secrets.CredentialTenantID;

        auto loaded = open(root)->Load();
        ASSERT_TRUE(loaded) << loaded.error().Message();
        EXPECT_EQ(*loaded, want);
        const bool isNew = *loaded == newRecord;
        EXPECT_TRUE(isNew || *loaded == oldRecord) << "neither the old record nor the new one";
        EXPECT_TRUE(agrees(*loaded));

        std::vector<std::string> files = {"credentials.bin", "host.json"};
        if (!renamed) files.push_back(std::string(file) + std::string(kTempSuffix));
        std::sort(files.begin(), files.end());
        EXPECT_EQ(testing::FilesIn(root), files);

        // The next run takes it from there.
        const Outcome next = c.next(*open(root));
        EXPECT_EQ(next.error, "");
        EXPECT_EQ(next.value, isNew ? c.nextFromNew : c.nextFromOld);
        Enrollment wantNext = oldRecord;
        (isNew ? c.afterNew : c.afterOld)(wantNext);
        auto then = open(root)->Load();
        ASSERT_TRUE(then) << then.error().Message();
        EXPECT_EQ(*then, wantNext);
        EXPECT_TRUE(agrees(*then));
      }
    }
  }
}

}  // namespace
}  // namespace vexil::persistent
