// The promotion service over a real enrolled state store (real files under a temporary
// ProgramData, the machine protector and the protected-node guards), with the publisher check,
// the service manager, the lifecycle lock and the Bridge's consume replaced by recorders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "promotion/service.hpp"
#include "support/enrolled_identity.hpp"

namespace vexil::promotion {
namespace {

namespace asio = boost::asio;

const std::string kPublisher = "CN=Vexil Test Signing, O=Vexil, C=DE";
const std::string kFingerprint = "SHA256:Qm9vdHN0cmFwLXRlY2huaWNpYW4ta2V5LWZpbmdlcnA";
const std::string kCode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kBridge = "https://bridge.example/prefix/";

asio::awaitable<vexil::Result<persistent::Enrollment>> ready(vexil::Result<persistent::Enrollment> answer) {
  co_return answer;
}

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(op)); }, asio::detached);
  io.run();
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

// The recorders' settings are public: the tables of cases set them.
class PromotionServiceTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = programData_.HostRoot();
    auto store = testing::NewStoreUnder(programData_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    service_ = std::make_shared<Service>();
    Service& s = *service_;
    s.Executable = programData_.Dir() + "/vexil-rescue-AAAAAAAAAAAAAAAAAAAAAA.exe";
    s.ExpectedPublisher = kPublisher;
    s.HostVersion = "0.16.3";
    s.SessionFingerprint = kFingerprint;
    s.Store = store_;
    s.VerifyPublisher = [this](const std::string& path) -> vexil::Result<std::string> {
      steps_.push_back("verify " + path);
      if (verifyError_) return verifyError_;
      return signer_;
    };
    s.PreflightInstall = [this]() -> Error {
      steps_.push_back("preflight-install");
      if (serviceExists_) return Errorf("Vexil Host service is already installed; use vexil-host repair");
      return {};
    };
    s.Install = [this](const std::string& exe, const std::string& root) -> Error {
      steps_.push_back("install " + exe + " " + root + (locked_ ? " locked" : ""));
      if (installError_) return installError_;
      serviceExists_ = true;
      return {};
    };
    s.Repair = [this](const std::string& exe, const std::string& root) -> Error {
      steps_.push_back("repair " + exe + " " + root + (locked_ ? " locked" : ""));
      return repairError_;
    };
    s.Consume = [this](Context, std::string url, std::string code, std::string version, std::string fingerprint) {
      steps_.push_back("consume " + url + " " + code + " " + version + " " + fingerprint);
      return ready(consumeAnswer_);
    };
    s.AcquireLifecycleLock = [this]() -> vexil::Result<std::function<void()>> {
      steps_.push_back("lock");
      if (lockBusy_) return Errorf("another Vexil lifecycle operation is already running");
      locked_ = true;
      return std::function<void()>([this] {
        steps_.push_back("unlock");
        locked_ = false;
      });
    };
    persistent::Enrollment fresh = testing::SampleEnrollment();
    fresh.state.DeviceID = "dev-new";
    fresh.state.TenantID = "t-new";
    consumeAnswer_ = fresh;
  }

  vexil::Result<Result> preflight() { return run(service_->Preflight(Context::Background())); }
  vexil::Result<Result> commit(std::string code = kCode) {
    return run(service_->Commit(Context::Background(), kBridge, SecretString(code)));
  }
  std::string install() const { return "install " + service_->Executable + " " + root_; }
  std::string repair() const { return "repair " + service_->Executable + " " + root_; }
  std::string verify() const { return "verify " + service_->Executable; }
  std::string consume() const { return "consume " + kBridge + " " + kCode + " 0.16.3 " + kFingerprint; }

  testing::TempProgramData programData_;
  std::string root_;
  std::shared_ptr<persistent::Store> store_;
  std::shared_ptr<Service> service_;
  std::vector<std::string> steps_;
  std::string signer_ = kPublisher;
  Error verifyError_;
  bool serviceExists_ = false;
  Error installError_;
  Error repairError_;
  bool lockBusy_ = false;
  bool locked_ = false;
  vexil::Result<persistent::Enrollment> consumeAnswer_ = Errorf("unset");
};

TEST_F(PromotionServiceTest, PreflightOnAMachineThatIsNotEnrolled) {
  vexil::Result<Result> r = preflight();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->DeviceID, "");
  EXPECT_EQ(r->TenantID, "");
  EXPECT_FALSE(r->AlreadyEnrolled);
  EXPECT_FALSE(r->ServiceReady);
  EXPECT_EQ(steps_, (std::vector<std::string>{verify(), "preflight-install"}));

  serviceExists_ = true;
  r = preflight();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Vexil Host service is already installed; use vexil-host repair");
}

TEST_F(PromotionServiceTest, PreflightOnAnEnrolledMachineReportsItsIdentity) {
  ASSERT_FALSE(store_->SaveEnrollment(testing::SampleEnrollment()));
  vexil::Result<Result> r = preflight();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->DeviceID, "d-1");
  EXPECT_EQ(r->TenantID, "t-1");
  EXPECT_TRUE(r->AlreadyEnrolled);
  EXPECT_FALSE(r->ServiceReady);
  // Neither the service manager nor the lock is asked.
  EXPECT_EQ(steps_, (std::vector<std::string>{verify()}));
}

TEST_F(PromotionServiceTest, CommitConsumesSavesAndInstallsUnderTheLock) {
  vexil::Result<Result> r = commit();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->DeviceID, "dev-new");
  EXPECT_EQ(r->TenantID, "t-new");
  EXPECT_FALSE(r->AlreadyEnrolled);
  EXPECT_TRUE(r->ServiceReady);
  EXPECT_EQ(steps_, (std::vector<std::string>{"lock", verify(), "preflight-install", consume(),
                                              install() + " locked", "unlock"}));
  vexil::Result<persistent::Enrollment> saved = store_->Load();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->state.DeviceID, "dev-new");
  EXPECT_EQ(saved->state.TenantID, "t-new");
}

TEST_F(PromotionServiceTest, AFailedInstallKeepsTheEnrollmentAndTheNextCommitRepairs) {
  installError_ = Errorf("start Vexil Host service (enrollment preserved; run vexil-host repair): exit status 1");
  vexil::Result<Result> first = commit();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(),
            "install enrolled Vexil Daemon (enrollment preserved for repair): start Vexil Host service (enrollment "
            "preserved; run vexil-host repair): exit status 1");
  EXPECT_TRUE(Is(first.error(), installError_));
  EXPECT_TRUE(store_->Load());
  EXPECT_EQ(steps_.back(), "unlock");

  steps_.clear();
  vexil::Result<Result> second = commit("a code that is not spent");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->DeviceID, "dev-new");
  EXPECT_EQ(second->TenantID, "t-new");
  EXPECT_TRUE(second->AlreadyEnrolled);
  EXPECT_TRUE(second->ServiceReady);
  EXPECT_EQ(steps_, (std::vector<std::string>{"lock", verify(), repair() + " locked", "unlock"}));

  repairError_ = Errorf("Vexil Host service did not stop within 30 seconds");
  vexil::Result<Result> third = commit();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "repair enrolled Vexil Daemon: Vexil Host service did not stop within 30 seconds");
}

TEST_F(PromotionServiceTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(PromotionServiceTest&)> arrange;
    std::string error;
    std::vector<std::string> steps;  // after "lock" (a busy lock: none)
  };
  const Case cases[] = {
      {"another publisher", [](PromotionServiceTest& t) { t.signer_ = "CN=Someone Else, O=Other"; },
       R"(Vexil Daemon publisher "CN=Someone Else, O=Other" is not expected publisher "CN=Vexil Test Signing, O=Vexil, C=DE")",
       {"verify"}},
      {"an unsigned executable", [](PromotionServiceTest& t) { t.verifyError_ = Errorf("Authenticode status is NotSigned"); },
       "verify signed Vexil Daemon: Authenticode status is NotSigned", {"verify"}},
      {"a busy lifecycle lock", [](PromotionServiceTest& t) { t.lockBusy_ = true; },
       "another Vexil lifecycle operation is already running", {}},
      {"an installed service without enrollment", [](PromotionServiceTest& t) { t.serviceExists_ = true; },
       "Vexil Host service is already installed; use vexil-host repair", {"verify", "preflight-install"}},
      {"a refused consume", [](PromotionServiceTest& t) { t.consumeAnswer_ = Errorf("consume enrollment: Bridge returned HTTP 410"); },
       "consume enrollment: Bridge returned HTTP 410", {"verify", "preflight-install", "consume"}},
      {"an enrollment the store refuses",
       [](PromotionServiceTest& t) {
         persistent::Enrollment e = testing::SampleEnrollment();
         e.state.DeviceID.clear();
         t.consumeAnswer_ = e;
       },
       "Host state is missing registration identity", {"verify", "preflight-install", "consume"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    steps_.clear();
    signer_ = kPublisher;
    verifyError_ = {};
    lockBusy_ = false;
    serviceExists_ = false;
    c.arrange(*this);
    vexil::Result<Result> r = commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    std::vector<std::string> kinds;
    for (const std::string& step : steps_) kinds.push_back(step.substr(0, step.find(' ')));
    std::vector<std::string> want{"lock"};
    want.insert(want.end(), c.steps.begin(), c.steps.end());
    if (!lockBusy_) want.push_back("unlock");
    EXPECT_EQ(kinds, want);
    EXPECT_FALSE(locked_);
    EXPECT_TRUE(Is(store_->Load().error(), persistent::ErrNotEnrolled));
  }
}

TEST_F(PromotionServiceTest, AnUnusableStoreIsReported) {
  // host.json without its credentials.
  std::filesystem::create_directories(root_);
  std::ofstream(root_ + "/host.json") << "{}";
  for (bool isCommit : {false, true}) {
    steps_.clear();
    vexil::Result<Result> r = isCommit ? commit() : preflight();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("inspect existing Host enrollment: read host credentials: "))
        << r.error().Message();
    for (const std::string& step : steps_) {
      EXPECT_FALSE(step.starts_with("consume") || step.starts_with("install") || step.starts_with("repair")) << step;
    }
  }
}

TEST_F(PromotionServiceTest, AnIncompleteServiceIsNotConfigured) {
  struct Case {
    std::string name;
    std::function<void(Service&)> remove;
    std::string error;
  };
  const Case cases[] = {
      {"no store", [](Service& s) { s.Store = nullptr; }, "promotion service is not configured"},
      {"a blank executable", [](Service& s) { s.Executable = " "; }, "promotion service is not configured"},
      {"no publisher", [](Service& s) { s.ExpectedPublisher.clear(); }, "promotion service is not configured"},
      {"no Host version", [](Service& s) { s.HostVersion.clear(); }, "promotion service is not configured"},
      {"no fingerprint", [](Service& s) { s.SessionFingerprint.clear(); }, "promotion service is not configured"},
      {"no publisher check", [](Service& s) { s.VerifyPublisher = nullptr; },
       "promotion service dependencies are not configured"},
      {"no install preflight", [](Service& s) { s.PreflightInstall = nullptr; },
       "promotion service dependencies are not configured"},
      {"no install", [](Service& s) { s.Install = nullptr; }, "promotion service dependencies are not configured"},
      {"no repair", [](Service& s) { s.Repair = nullptr; }, "promotion service dependencies are not configured"},
      {"no consume", [](Service& s) { s.Consume = nullptr; }, "promotion service dependencies are not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s = *service_;
    c.remove(s);
    vexil::Result<Result> r = run(s.Preflight(Context::Background()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // The lock is optional.
  service_->AcquireLifecycleLock = nullptr;
  steps_.clear();
  vexil::Result<Result> r = commit();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(steps_, (std::vector<std::string>{verify(), "preflight-install", consume(), install()}));
}

}  // namespace
}  // namespace vexil::promotion
