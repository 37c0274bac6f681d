// wireguard-hub and wireguard-spoke with a scripted command runner and the files in a
// temporary directory: commands, log lines, results, files, and every refusal and
// failing step.
#include "internal/agent/wireguard/provision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/agent/task/plan.h"
#include "internal/agent/wireguard/config.h"
#include "internal/agent/wireguard/wireguard.h"
#include "internal/crypto/encoding.h"
#include "internal/testing/applying_recorder.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::wireguard {
namespace {

using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::LogLines;
using kelpo::testing::ScopedEnv;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both constants are 44 base64 characters, which decode to the 32 bytes a WireGuard key must have,
// so they pass the key checks. kKey serves as a stored private key and kHubKey as the hub's public
// key that a spoke is given.
constexpr char kKey[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr char kHubKey[] = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// These are the only commands of a successful run when the tools are present and the endpoint
// needs no name lookup. The unit is enabled before it is restarted, and comparisons with this list
// check that order too.
const std::vector<std::string> kUnitCalls = {"systemctl enable wg-quick@wg0",
                                             "systemctl restart wg-quick@wg0"};

// Masking with 07777 drops the file type bits, so a regular file compares equal to plain 0600. A
// failing stat is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value; the zeroed struct then yields mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test gets a configuration directory of its own and a search path on which
// wg-quick is present, so that no run tries to install the tools.
class ProvisionTest : public ::testing::Test {
 protected:
  // MakeDirs runs inside the initializer of path_, so tmp_ has to be constructed before it. The
  // configuration directory is only named here, not created, which lets tests tell from its
  // absence that a run touched nothing. Both tasks share one commander and one directory, as two
  // roles on the same node would.
  ProvisionTest() : path_("PATH", tmp_.MakeDirs("bin")) {
    tmp_.Write("bin/wg-quick", "#!/bin/sh\n", 0755);
    fake_ = std::make_shared<FakeCommander>();
    hub_.Cmd = fake_;
    hub_.ConfigDir = tmp_.Join("etc/wireguard");
    spoke_.Cmd = fake_;
    spoke_.ConfigDir = hub_.ConfigDir;
  }

  std::string conf() const { return tmp_.Read("etc/wireguard/wg0.conf"); }
  bool confExists() const { return tmp_.Exists("etc/wireguard/wg0.conf"); }
  // Seeding the key makes a run reuse it instead of generating a random one, so expected output
  // can be computed from kKey. It is stored with mode 0600, the mode the runs themselves give the
  // file.
  void storeKey(const std::string& text) { tmp_.Write("etc/wireguard/wg0.privkey", text, 0600); }
  std::string dir() const { return hub_.ConfigDir; }

  // Members are initialized in the order they are declared, not in the order of the constructor's
  // list, so tmp_ must stay above path_.
  TempDir tmp_;
  ScopedEnv path_;
  std::shared_ptr<FakeCommander> fake_;
  Task hub_;
  SpokeTask spoke_;
  LogLines log_;
};

TEST_F(ProvisionTest, HubFirstRunCreatesKeyAndFile) {
  auto got = hub_.Run(core::Context::Background(), {}, log_.Func());
  ASSERT_TRUE(got.has_value()) << got.error().Message();

  // The key is random, so the test reads it back from the disk and derives the expected public key
  // and file from it.
  const std::string key = tmp_.Read("etc/wireguard/wg0.privkey");
  auto pub = publicKey(key);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*got, R"({"interface":"wg0","public_key":")" + *pub +
                      R"(","address":"10.10.0.1/24","listen_port":51820})");
  EXPECT_EQ(conf(), renderConfig(key, "10.10.0.1/24", 51820));
  EXPECT_EQ(fake_->Lines(), kUnitCalls);
  // ElementsAre demands exactly these lines in this order, so a line added to the run has to be
  // added here too.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("generating wireguard keypair", "writing " + dir() + "/wg0.conf",
                          "enabling wg-quick@wg0", "(re)starting wg-quick@wg0",
                          "wireguard hub up: 10.10.0.1/24 :51820", "done"));
  // The key file and wg0.conf both contain the private key, hence owner-only modes on them and on
  // the directory.
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(dir() + "/wg0.privkey"), 0600u);
  EXPECT_EQ(modeOf(dir() + "/wg0.conf"), 0600u);

  // A repeat keeps the key and so the public key.
  LogLines again;
  // The second run must return the same JSON: a new key would change public_key, and peers that
  // know the old one could no longer reach this node.
  auto second = hub_.Run(core::Context::Background(), {}, again.Func());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *got);
  EXPECT_EQ(again.Lines().front(), "reusing existing wireguard key");
}

TEST_F(ProvisionTest, AHubPlanChangesNothingAndTheRealRunMakesItsSteps) {
  // An earlier hub: its key, and a file on another port that a lax mode left readable.
  storeKey(kKey);
  tmp_.Write("etc/wireguard/wg0.conf", renderConfig(kKey, "10.10.0.1/24", 51820), 0644);
  const task::Params params = {{"listen_port", "51900"}};

  // The recorder stands between the task and the fake commander: it notes each change as a step
  // instead of making it. The checks below therefore expect no command at the fake, the old text
  // in wg0.conf and even its lax 0644 mode.
  auto plan = std::make_shared<task::Recorder>(fake_);
  hub_.Cmd = plan;
  auto planned = hub_.Run(core::Context::Background(), params, log_.Func());
  ASSERT_TRUE(planned.has_value()) << planned.error().Message();
  EXPECT_THAT(fake_->Lines(), IsEmpty());
  EXPECT_EQ(conf(), renderConfig(kKey, "10.10.0.1/24", 51820));
  EXPECT_EQ(modeOf(dir() + "/wg0.conf"), 0644u);
  const std::vector<task::PlanStep> steps = plan->Steps();
  const std::vector<std::string> want = {
      "write " + dir() + "/wg0.conf 0600",  // the mode alone, on taking the lock
      "write " + dir() + "/wg0.conf 0600",
      "service systemctl enable wg-quick@wg0",
      "service systemctl restart wg-quick@wg0",
  };
  // The file is listed twice because the mode correction and the new content are separate steps.
  // The first has ModeOnly set, the second carries the diff.
  EXPECT_EQ(kelpo::testing::StepLines(steps), want);
  // EXPECT_EQ above lets the test go on after a mismatch, so the size is asserted before steps are
  // indexed.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_TRUE(steps[0].ModeOnly);
  // Only the port differs between the stored file and the wanted one, so the diff turns 51820 into
  // 51900. A plan is meant to be shown, so the private key that the same file holds must not
  // appear in it.
  EXPECT_THAT(steps[1].Diff, ::testing::HasSubstr("-ListenPort = 51820\n+ListenPort = 51900\n"));
  EXPECT_THAT(steps[1].Diff, ::testing::Not(::testing::HasSubstr(kKey)));

  // This recorder also carries out what it records, so the same run can be compared step by step
  // with the plan and then judged by its effects on the file and the commands.
  auto real = std::make_shared<kelpo::testing::ApplyingRecorder>(fake_);
  hub_.Cmd = real;
  auto done = hub_.Run(core::Context::Background(), params, log_.Func());
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  // Plan and real run can only agree on the public key because a key was stored beforehand; two
  // runs that each generated one would differ.
  EXPECT_EQ(*done, *planned);
  EXPECT_EQ(kelpo::testing::StepLines(real->Steps()), want);
  EXPECT_EQ(fake_->Lines(), kUnitCalls);
  EXPECT_EQ(conf(), renderConfig(kKey, "10.10.0.1/24", 51900));
}

TEST_F(ProvisionTest, HubTakesAddressAndPort) {
  storeKey(kKey);
  // An existing file is rewritten whole, and only its owner may read the key in it.
  tmp_.Write("etc/wireguard/wg0.conf", "[Interface]\nold\n[Peer]\nPublicKey = x\n", 0640);
  // A leading plus sign is accepted and dropped: "+443" ends up as the number 443 in the result,
  // the file and the log. The refused cases further down show that a leading space is not
  // accepted.
  auto got = hub_.Run(core::Context::Background(),
                      {{"address", "10.10.0.1/25"}, {"listen_port", "+443"}}, log_.Func());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, R"({"interface":"wg0","public_key":")" + *publicKey(kKey) +
                      R"(","address":"10.10.0.1/25","listen_port":443})");
  EXPECT_EQ(conf(), renderConfig(kKey, "10.10.0.1/25", 443));
  // The file existed with 0640, so this checks that a rewrite narrows the mode of an existing file
  // and does not merely set it on creation.
  EXPECT_EQ(modeOf(dir() + "/wg0.conf"), 0600u);
  EXPECT_THAT(log_.Lines(),
              ElementsAre("reusing existing wireguard key", "writing " + dir() + "/wg0.conf",
                          "enabling wg-quick@wg0", "(re)starting wg-quick@wg0",
                          "wireguard hub up: 10.10.0.1/25 :443", "done"));
}

// A key file written by hand or by a shell command often ends in a newline. Deriving the public
// key must tolerate it, while the text goes into the file unchanged.
TEST_F(ProvisionTest, StoredKeyWithLineEndIsUsedVerbatim) {
  storeKey(std::string(kKey) + "\n");
  auto got = hub_.Run(core::Context::Background(), {}, log_.Func());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(*got, ::testing::HasSubstr(*publicKey(kKey)));
  // One of the two line ends comes from the stored key, the other from the template. Trimming the
  // key would leave a single one and change the file.
  EXPECT_THAT(conf(), ::testing::EndsWith(std::string("PrivateKey = ") + kKey + "\n\n"));
}

TEST_F(ProvisionTest, SpokeWritesItsFileAndReportsTheParameters) {
  const task::Params params = {{"overlay_ip", "10.10.0.7/24"},
                               {"master_public_key", kHubKey},
                               {"master_endpoint", "198.51.100.10:51820"}};
  auto got = spoke_.Run(core::Context::Background(), params, log_.Func());
  ASSERT_TRUE(got.has_value()) << got.error().Message();

  // As in the hub test, the generated key is read back so that the expected public key and file
  // can be derived from it.
  const std::string key = tmp_.Read("etc/wireguard/wg0.privkey");
  EXPECT_EQ(*got, R"({"interface":"wg0","public_key":")" + *publicKey(key) +
                      R"(","overlay_ip":"10.10.0.7/24","master_pubkey":")" + kHubKey + R"("})");
  // No listen_port still writes one.
  EXPECT_EQ(conf(), renderSpokeConfig(key, "10.10.0.7/24", 51820, kHubKey, "198.51.100.10:51820"));
  EXPECT_EQ(fake_->Lines(), kUnitCalls);
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre("generating wireguard keypair for spoke", "writing " + dir() + "/wg0.conf",
                  "enabling wg-quick@wg0", "(re)starting wg-quick@wg0",
                  "wireguard spoke up: 10.10.0.7/24 \u2192 198.51.100.10:51820", "done"));

  // The hub's key file is the spoke's: one key per node, whatever its role.
  LogLines again;
  // Running the hub task in the same directory overwrites wg0.conf but must find the spoke's key
  // and report the same public key.
  auto as_hub = hub_.Run(core::Context::Background(), {}, again.Func());
  ASSERT_TRUE(as_hub.has_value());
  EXPECT_THAT(*as_hub, ::testing::HasSubstr(*publicKey(key)));

  LogLines third;
  // Going back to the spoke role reuses the key again, this time with the spoke's own wording in
  // the log.
  ASSERT_TRUE(spoke_.Run(core::Context::Background(), params, third.Func()).has_value());
  EXPECT_EQ(third.Lines().front(), "reusing existing wireguard spoke key");
}

// A hub or spoke file that will not come up gives way to the one it replaced, which is
// restarted, so a run never leaves the overlay down with a file that cannot work.
TEST_F(ProvisionTest, AFileThatWillNotComeUpGivesWayToThePreviousOne) {
  storeKey(kKey);
  const std::string previous = "[Interface]\n# the file that worked\n";
  // Both roles go through the same failure, since each must recover in the same way.
  for (const bool spoke : {false, true}) {
    tmp_.Write("etc/wireguard/wg0.conf", previous, 0600);
    // A new commander per round starts with an empty call list and an unused reply sequence; a
    // shared one would carry the hub's calls into the spoke's expectations.
    fake_ = std::make_shared<FakeCommander>();
    hub_.Cmd = fake_;
    spoke_.Cmd = fake_;
    // The first restart, with the new file, fails; the second, with the old file put back,
    // succeeds. The order of the replies is what tells the two apart, as the commands are
    // identical.
    fake_->OnSequence(
        "systemctl restart",
        {FakeReply{.lines = {"Configuration parsing error", "[#] ip link delete dev wg0"},
                   .exit_status = 1},
         FakeReply{}});
    // Task and SpokeTask are different classes, so one arm is cast to their common base to give
    // the conditional expression a single type. The reference avoids a copy.
    const task::Task& t = spoke ? static_cast<const task::Task&>(spoke_) : hub_;
    auto got = t.Run(core::Context::Background(),
                     spoke ? task::Params{{"overlay_ip", "10.10.0.7/24"},
                                          {"master_public_key", kHubKey},
                                          {"master_endpoint", "198.51.100.10:51820"}}
                           : task::Params{},
                     [](std::string_view) {});
    ASSERT_FALSE(got.has_value()) << spoke;
    // Of the two output lines only the first reaches the message; the second is wg-quick tidying
    // up and says nothing about the cause. The run still counts as failed although the old file
    // works again.
    EXPECT_EQ(got.error().Message(),
              "systemctl: exit status 1: Configuration parsing error; restored the previous "
              "wg0.conf");
    EXPECT_EQ(conf(), previous);
    // The unit was enabled before the failure and is not enabled again. Links are listed between
    // the failed restart and the one with the restored file.
    EXPECT_THAT(fake_->Lines(),
                ElementsAre("systemctl enable wg-quick@wg0", "systemctl restart wg-quick@wg0",
                            "ip -o link show", "systemctl restart wg-quick@wg0"));
  }
}

// A spoke's hub endpoint given by name must resolve, within a bounded wait, before
// anything is written: wg-quick would retry it for minutes with wg0 down.
TEST_F(ProvisionTest, SpokeEndpointNameMustResolve) {
  // The scripted exit status 2 makes the lookup fail, and that status has to show up in the
  // refusal.
  fake_->On("getent ahosts hub.invalid", FakeReply{.exit_status = 2});
  const task::Params params = {{"overlay_ip", "10.10.0.7/24"},
                               {"master_public_key", kHubKey},
                               {"master_endpoint", "hub.invalid:51820"}};
  auto refused = spoke_.Run(core::Context::Background(), params, log_.Func());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "wireguard-spoke: cannot resolve master_endpoint \"hub.invalid:51820\": getent: exit "
            "status 2");
  // The lookup is the only command, and the absent directory shows that neither a key nor a file
  // was made before it.
  EXPECT_THAT(fake_->Lines(), ElementsAre("getent ahosts hub.invalid"));
  EXPECT_FALSE(tmp_.Exists("etc"));

  // This commander has no rule for getent, and its default reply counts as a successful lookup, so
  // the run continues to the unit commands.
  auto fine = std::make_shared<FakeCommander>();
  spoke_.Cmd = fine;
  task::Params named = params;
  named["master_endpoint"] = "hub.example:51820";
  auto got = spoke_.Run(core::Context::Background(), named, log_.Func());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(fine->Lines(),
              ElementsAre("getent ahosts hub.example", "systemctl enable wg-quick@wg0",
                          "systemctl restart wg-quick@wg0"));
  // The file keeps the name and not an address found by the lookup, which serves only as a check.
  EXPECT_THAT(conf(), ::testing::HasSubstr("Endpoint = hub.example:51820\n"));
}

// One parameter set that must be turned down: spoke picks the task, want_error is compared with
// the whole message, and name becomes part of the test's name, so it has to be unique and
// alphanumeric.
struct RefusedCase {
  std::string name;
  bool spoke;
  task::Params params;
  std::string want_error;
};

class RefusedTest : public ProvisionTest, public ::testing::WithParamInterface<RefusedCase> {};

// Nothing is run, created or written for a parameter that is refused.
TEST_P(RefusedTest, FailsBeforeAnythingIsTouched) {
  const RefusedCase& c = GetParam();
  const task::Task& t = c.spoke ? static_cast<const task::Task&>(spoke_) : hub_;
  auto got = t.Run(core::Context::Background(), c.params, log_.Func());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), c.want_error);
  // Three separate traces are checked: no command, no log line and no configuration directory. The
  // last also rules out a key file, since the key is kept in that directory.
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_FALSE(tmp_.Exists("etc"));
}

// A complete, valid parameter set for a spoke. Its endpoint is a literal address, so no getent
// call is made, and the call counts in FailingSteps depend on that.
const task::Params kSpoke = {{"overlay_ip", "10.10.0.7/24"},
                             {"master_public_key", kHubKey},
                             {"master_endpoint", "198.51.100.10:51820"}};

// Changes one member of the valid set, or adds one such as listen_port, so that a case can fail
// only for that member. An empty value leaves the member present but blank, which must be refused
// like an absent one.
task::Params spokeWith(const std::string& key, const std::string& value) {
  task::Params p = kSpoke;
  p[key] = value;
  return p;
}

const char kRequired[] =
    "wireguard-spoke: overlay_ip, master_public_key and master_endpoint are required";

// The port cases sit on the edges: 0 and 65536 are each one step outside 1 to 65535. The two-line
// cases matter because a line break in a value would start a new setting in wg0.conf, such as
// PostUp, which wg-quick executes. They expect the single-line message even where the value is
// also malformed, so that check has to come before the checks of form.
INSTANTIATE_TEST_SUITE_P(
    Params, RefusedTest,
    ::testing::Values(
        RefusedCase{
            "HubPortZero", false, {{"listen_port", "0"}}, R"(wireguard: invalid listen_port "0")"},
        RefusedCase{"HubPortTooBig",
                    false,
                    {{"listen_port", "65536"}},
                    R"(wireguard: invalid listen_port "65536")"},
        RefusedCase{"HubPortLeadingSpace",
                    false,
                    {{"listen_port", " 443"}},
                    R"(wireguard: invalid listen_port " 443")"},
        RefusedCase{"HubAddressTwoLines",
                    false,
                    {{"address", "10.10.0.1/24\nPostUp = touch /tmp/owned"}},
                    "wireguard-hub: address must be a single line"},
        RefusedCase{"HubAddressCarriageReturn",
                    false,
                    {{"address", "10.10.0.1/24\r"}},
                    "wireguard-hub: address must be a single line"},
        RefusedCase{"HubAddressWithoutPrefix",
                    false,
                    {{"address", "10.10.0.1"}},
                    R"(wireguard-hub: invalid address "10.10.0.1")"},
        RefusedCase{"HubAddressHostName",
                    false,
                    {{"address", "hub.example/24"}},
                    R"(wireguard-hub: invalid address "hub.example/24")"},
        RefusedCase{
            "HubAddressOutsideTheOverlay",
            false,
            {{"address", "10.20.0.1/16"}},
            "wireguard-hub: invalid address \"10.20.0.1/16\": not an address of the overlay "
            "10.10.0.0/24"},
        RefusedCase{"SpokeKeyThatIsNoKey", true, spokeWith("master_public_key", "abc"),
                    "wireguard-spoke: invalid master_public_key"},
        RefusedCase{"SpokeEndpointPortCannotExist", true,
                    spokeWith("master_endpoint", "1.2.3.4:99999"),
                    "wireguard-spoke: invalid master_endpoint \"1.2.3.4:99999\": the port must be "
                    "1 to 65535"},
        RefusedCase{"SpokeEndpointWithoutPort", true, spokeWith("master_endpoint", "198.51.100.10"),
                    "wireguard-spoke: invalid master_endpoint \"198.51.100.10\": not HOST:PORT"},
        RefusedCase{"SpokeOutsideTheOverlay", true, spokeWith("overlay_ip", "198.18.0.2"),
                    "wireguard-spoke: invalid overlay_ip \"198.18.0.2\": not an address of the "
                    "overlay 10.10.0.0/24"},
        RefusedCase{"SpokeIsTheHub", true, spokeWith("overlay_ip", "10.10.0.1/24"),
                    "wireguard-spoke: invalid overlay_ip \"10.10.0.1/24\": the hub's own address"},
        RefusedCase{"HubAddressPrefixTooLong",
                    false,
                    {{"address", "fd00::1/129"}},
                    R"(wireguard-hub: invalid address "fd00::1/129")"},
        RefusedCase{"SpokeOverlayIPTwoSlashes", true, spokeWith("overlay_ip", "10.10.0.7/24/8"),
                    R"(wireguard-spoke: invalid overlay_ip "10.10.0.7/24/8")"},
        RefusedCase{"SpokeOverlayIPWithABlank", true, spokeWith("overlay_ip", "10.10.0.7 /24"),
                    R"(wireguard-spoke: invalid overlay_ip "10.10.0.7 /24")"},
        RefusedCase{"SpokeNothing", true, {}, kRequired},
        RefusedCase{"SpokeNoOverlayIP", true, spokeWith("overlay_ip", ""), kRequired},
        RefusedCase{"SpokeNoMasterKey", true, spokeWith("master_public_key", ""), kRequired},
        RefusedCase{"SpokeNoEndpoint", true, spokeWith("master_endpoint", ""), kRequired},
        RefusedCase{"SpokeOverlayIPTwoLines", true, spokeWith("overlay_ip", "10.10.0.7/24\n"),
                    "wireguard-spoke: overlay_ip must be a single line"},
        RefusedCase{"SpokeMasterKeyTwoLines", true,
                    spokeWith("master_public_key", "k\n[Peer]\nPublicKey = x"),
                    "wireguard-spoke: master_public_key must be a single line"},
        RefusedCase{"SpokeEndpointTwoLines", true, spokeWith("master_endpoint", "h:1\nPostUp = id"),
                    "wireguard-spoke: master_endpoint must be a single line"},
        RefusedCase{"SpokeBadPort", true, spokeWith("listen_port", "abc"),
                    R"(wireguard: invalid listen_port "abc")"}),
    [](const auto& case_info) { return case_info.param.name; });

// A stored key that is not 32 bytes of base64 stops the run before wg0.conf or any
// command, and stays as it was.
TEST_F(ProvisionTest, BadStoredKeyFailsBeforeTheFile) {
  // The first text is valid base64 but decodes to 31 bytes, one short of a key; the second is not
  // base64 at all.
  for (const std::string& bad :
       {crypto::Base64Encode(std::string(31, 'k')), std::string("not base64!")}) {
    for (bool spoke : {false, true}) {
      // Each of the four runs has its own directory, while they share fake_, so the single check
      // after the loops covers them all.
      TempDir tmp;
      Task hub;
      hub.Cmd = fake_;
      hub.ConfigDir = tmp.Path();
      SpokeTask sp;
      sp.Cmd = fake_;
      sp.ConfigDir = tmp.Path();
      tmp.Write("wg0.privkey", bad, 0600);
      LogLines log;
      auto got = spoke ? sp.Run(core::Context::Background(), kSpoke, log.Func())
                       : hub.Run(core::Context::Background(), {}, log.Func());
      ASSERT_FALSE(got.has_value()) << bad;
      EXPECT_EQ(got.error().Message(), "wireguard: invalid private key");
      EXPECT_FALSE(tmp.Exists("wg0.conf"));
      // The bad key is left for the operator and not replaced, since a new key would silently
      // change the node's identity.
      EXPECT_EQ(tmp.Read("wg0.privkey"), bad);
      // The reuse line is logged before the key is decoded, so it appears even though the run then
      // fails.
      EXPECT_THAT(log.Lines(), ElementsAre(spoke ? "reusing existing wireguard spoke key"
                                                 : "reusing existing wireguard key"));
    }
  }
  EXPECT_THAT(fake_->Calls(), IsEmpty());
}

// Each case breaks one step and checks the message, the number of commands and that the key
// survives. A failure to write must come before any command, and a failing enable must be the last
// command.
TEST_F(ProvisionTest, FailingSteps) {
  struct Case {
    std::string name;
    bool spoke;
    // A command prefix that gets the scripted reply; when empty, no reply is scripted and the
    // failure comes from the file system.
    std::string rule;
    FakeReply reply;
    bool conf_is_dir;
    std::string want_error;  // "DIR" stands for the configuration directory
    // The count includes the command that failed.
    size_t want_calls;
  };
  // In SpokeRestart there is no earlier wg0.conf to go back to, so the message ends at the exit
  // status, without the note about a restored file. The hub passes a write error on as it is,
  // while the spoke puts "write spoke config" in front.
  const Case cases[] = {
      {"HubEnable",
       false,
       "systemctl enable",
       {.lines = {"Failed to enable"}, .exit_status = 1},
       false,
       "systemctl: exit status 1: Failed to enable",
       1},
      {"SpokeRestart",
       true,
       "systemctl restart",
       {.exit_status = 5},
       false,
       "systemctl: exit status 5",
       3},
      {"HubWrite", false, "", {}, true, "open DIR/wg0.conf: is a directory", 0},
      {"SpokeWrite",
       true,
       "",
       {},
       true,
       "write spoke config: open DIR/wg0.conf: is a directory",
       0},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    auto fake = std::make_shared<FakeCommander>();
    if (!c.rule.empty()) fake->On(c.rule, c.reply);
    Task hub;
    SpokeTask sp;
    hub.Cmd = sp.Cmd = fake;
    hub.ConfigDir = sp.ConfigDir = tmp.Join("wg");
    // A directory in the place of wg0.conf makes opening it for writing fail even for root, whom
    // permission bits would not stop.
    if (c.conf_is_dir) tmp.MakeDirs("wg/wg0.conf");
    LogLines log;
    auto got = c.spoke ? sp.Run(core::Context::Background(), kSpoke, log.Func())
                       : hub.Run(core::Context::Background(), {}, log.Func());
    ASSERT_FALSE(got.has_value()) << c.name;
    std::string want = c.want_error;
    // The directory differs on every run, so it is filled in here; cases without the marker keep
    // their text.
    if (auto at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, hub.ConfigDir);
    EXPECT_EQ(got.error().Message(), want) << c.name;
    EXPECT_EQ(fake->Calls().size(), c.want_calls) << c.name;
    // Nothing is rolled back: the key stays.
    EXPECT_TRUE(tmp.Exists("wg/wg0.privkey")) << c.name;
  }
}

}  // namespace
}  // namespace kelpo::wireguard
