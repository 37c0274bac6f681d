// Tests of the k3s install, join and uninstall with a scripted command runner: the
// exact commands, their environment, the log and the result of each case, and every
// refusal before the first command. The installer script itself runs for real in
// installer_system_test.cpp.
#include "internal/agent/k3s/k3s.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/k3s/upgrade.h"
#include "internal/agent/k3s/verify.h"
#include "internal/agent/system/capture.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/private_lock_dir.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::k3s {
namespace {

// The handlers of this binary take their task locks in a directory of its own.
const auto* const kLocks = ::testing::AddGlobalTestEnvironment(new kelpo::testing::PrivateLockDir);

using internal::ensureCurl;
using internal::installerScript;
using internal::isActive;
using internal::isEnabled;
using internal::orDefault;
using internal::resolveArg;

using kelpo::testing::FakeCall;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// The expected text is spelled out by hand, so installerScript is checked against something it did
// not build. Each setting is passed as NAME="$NAME": the shell takes the value from its
// environment and the script text carries names alone. The leading rm clears files that an
// earlier, interrupted run left in the temporary directory. The status is saved in rc before the
// last rm, because otherwise the script would exit with the status of rm and a failed download
// would look like success.
const char* const kJoinScript =
    "rm -f \"${TMPDIR:-/tmp}\"/kelpo-k3s-install.*; "
    "tmp=$(mktemp \"${TMPDIR:-/tmp}/kelpo-k3s-install.XXXXXX\") && { curl -fsSL "
    "--connect-timeout 15 --max-time 120 https://get.k3s.io -o \"$tmp\" && K3S_URL=\"$K3S_URL\" "
    "K3S_TOKEN=\"$K3S_TOKEN\" INSTALL_K3S_EXEC=\"$INSTALL_K3S_EXEC\" sh \"$tmp\"; }; rc=$?; "
    "rm -f \"$tmp\"; exit $rc";

// Every "$DIR" in `s` replaced by dir.
std::string inDir(std::string s, const std::string& dir) {
  // Four is the length of "$DIR". Each round searches from the start again, so dir must not itself
  // contain "$DIR", or the loop would never end. A string without the marker comes back unchanged,
  // which lets callers pass every expected text through here.
  for (size_t at; (at = s.find("$DIR")) != std::string::npos;) s.replace(at, 4, dir);
  return s;
}

// Applies the single-string form to each element and keeps the order, which the callers compare
// exactly. The vector is taken by value, so the shared test parameter it is copied from keeps its
// markers.
std::vector<std::string> inDir(std::vector<std::string> lines, const std::string& dir) {
  for (auto& l : lines) l = inDir(l, dir);
  return lines;
}

// One value together with the answer expected from each of the three matchers. A single row
// therefore shows where they differ: "a/b" passes as a server URL but neither as an argument nor
// as a version.
struct PatternCase {
  const char* value;
  bool arg, server_url, version;
};

TEST(Patterns, MatchTheWholeValueAgainstTheirCharacters) {
  const PatternCase cases[] = {
      {"10.10.0.2", true, true, true},
      {"wg0", true, true, true},
      {"fe80::1", true, true, true},
      {"node_a-1", true, true, true},
      {"https://10.10.0.1:6443", false, true, false},
      {"v1.30.2+k3s1", false, false, true},
      {"", false, false, false},
      {"10.0.0.1 ", false, false, false},
      {"a b", false, false, false},
      {"a;reboot", false, false, false},
      {"it's", false, false, false},
      {"a\"b", false, false, false},
      {"a/b", false, true, false},
      {"$(id)", false, false, false},
      {"`id`", false, false, false},
      {"a\nb", false, false, false},
      {"wg0\n", false, false, false},
      {"é", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::matchArg(c.value), c.arg) << core::Quote(c.value);
    EXPECT_EQ(internal::matchServerURL(c.value), c.server_url) << core::Quote(c.value);
    EXPECT_EQ(internal::matchVersion(c.value), c.version) << core::Quote(c.value);
  }
}

// Empty means "not given" here, and nothing else does: a single blank is refused instead of being
// replaced by the default. That differs from orDefault, which treats blanks as absent. The error
// quotes the value with escapes, so a tab appears as \t and stays readable in one line of log.
TEST(ResolveArg, EmptyGivesTheDefaultAndAnythingElseMustMatch) {
  struct Case {
    const char* value;
    const char* def;
    const char* want;   // nullptr: refused
    const char* error;  // for a refusal
  } const cases[] = {
      {"", "wg0", "wg0", nullptr},
      {"", "", "", nullptr},
      // The default is not checked: it is ours.
      {"", "a b", "a b", nullptr},
      {"wg1", "wg0", "wg1", nullptr},
      {" ", "wg0", nullptr, "k3s: invalid argument \" \""},
      {"wg0;reboot", "wg0", nullptr, "k3s: invalid argument \"wg0;reboot\""},
      {"it's", "", nullptr, "k3s: invalid argument \"it's\""},
      {"a/b", "", nullptr, "k3s: invalid argument \"a/b\""},
      {"x\ty", "", nullptr, "k3s: invalid argument \"x\\ty\""},
  };
  for (const auto& c : cases) {
    auto got = resolveArg(c.value, c.def);
    // A null want selects the refusal branch. The accepted rows leave error null, so it must not
    // be compared for them.
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.value;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Blankness decides only whether the default is used; the value itself is not trimmed. " /x "
// comes back with both of its spaces, so a padded path stays padded for whoever opens it.
TEST(OrDefault, BlankGivesTheDefault) {
  EXPECT_EQ(orDefault("", "/d"), "/d");
  EXPECT_EQ(orDefault(" \t\n", "/d"), "/d");
  EXPECT_EQ(orDefault(" /x ", "/d"), " /x ");
}

// Tasks built without any field set must already point at the standard k3s locations. An
// InstallURL of two blanks counts as unset, while the uninstall script's path gets no such
// treatment, as the last check shows.
TEST(Accessors, FallBackToTheDefaults) {
  Task install;
  EXPECT_EQ(install.binaryPath(), "/usr/local/bin/k3s");
  EXPECT_EQ(install.kubeconfigPath(), "/etc/rancher/k3s/k3s.yaml");
  EXPECT_EQ(install.installURL(), "https://get.k3s.io");
  AgentJoinTask join;
  join.InstallURL = "  ";
  EXPECT_EQ(join.installURL(), "https://get.k3s.io");
  EXPECT_EQ(join.unitPath(), "/etc/systemd/system/k3s-agent.service");
  EXPECT_EQ(join.killallPath(), "/usr/local/bin/k3s-killall.sh");
  EXPECT_EQ(UpgradeTask().installURL(), "https://get.k3s.io");
  AgentUninstallTask uninstall;
  EXPECT_EQ(uninstall.scriptPath(), "/usr/local/bin/k3s-agent-uninstall.sh");
  // The uninstall script's path is taken as given.
  uninstall.ScriptPath = " ";
  EXPECT_EQ(uninstall.scriptPath(), " ");
}

// "systemctl is-active" exits with a nonzero status for a unit that is merely not running, so the
// status alone cannot mean failure. Printed text is taken as the answer whatever the status:
// "inactive" with status 3 gives false, not an error. With no text, status 0 still gives false and
// status 1 gives the error. The padded row shows that blanks and an empty second line around the
// state do not matter.
TEST(UnitState, AnswerIsThePrintedStateAndOnlyASilentFailureIsAnError) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool want_active;
    const char* error;  // nullptr: an answer
  } const cases[] = {
      {"Active", {.lines = {"active"}}, true, nullptr},
      {"Padded", {.lines = {"  active  ", ""}}, true, nullptr},
      {"InactiveWithFailingExit", {.lines = {"inactive"}, .exit_status = 3}, false, nullptr},
      {"Activating", {.lines = {"activating"}, .exit_status = 3}, false, nullptr},
      {"SilentSuccess", {}, false, nullptr},
      {"SilentFailure", {.exit_status = 1}, false, "systemctl: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommander fake;
    fake.On("systemctl", c.reply);
    auto got = isActive(core::Context::Background(), fake, "k3s-agent");
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want_active);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
    // Checked for every row, the failing one included: one question is asked, with no retry and no
    // second command.
    EXPECT_THAT(fake.Lines(), ElementsAre("systemctl is-active k3s-agent"));
  }
}

// Only the word "enabled" counts. "enabled-runtime" contains it but gives false, so a prefix or
// substring comparison would break this test.
TEST(UnitState, EnabledMeansExactlyEnabled) {
  FakeCommander fake;
  // The replies are handed out one per call, in this order, so the three checks below must keep
  // the same order. The third reply has a failing status but prints a state, and so gives false
  // like any other answer.
  fake.OnSequence("systemctl is-enabled", {{.lines = {"enabled"}},
                                           {.lines = {"enabled-runtime"}},
                                           {.lines = {"disabled"}, .exit_status = 1}});
  auto ctx = core::Context::Background();
  EXPECT_EQ(isEnabled(ctx, fake, "k3s"), true);
  EXPECT_EQ(isEnabled(ctx, fake, "k3s"), false);
  EXPECT_EQ(isEnabled(ctx, fake, "k3s"), false);
  EXPECT_THAT(fake.Lines(), ElementsAre("systemctl is-enabled k3s", "systemctl is-enabled k3s",
                                        "systemctl is-enabled k3s"));
}

// The lookup of the executable is passed in as a function, so the outcome does not depend on
// whether the machine running the tests has curl. Three runs cover curl being present, being
// installed, and failing to install.
TEST(EnsureCurl, InstallsCurlOnlyWhenItIsMissing) {
  auto found = [](std::string_view) -> core::Result<std::string> { return "/usr/bin/curl"; };
  // Answers for any name with the not-found error, which is what sends ensureCurl on to apt-get.
  auto missing = [](std::string_view name) -> core::Result<std::string> {
    return core::Fail(system::ExecNotFoundError(name));
  };
  auto ctx = core::Context::Background();
  // Shared by all three runs and not cleared between them. The exact check after the second run
  // holds because the first one logs nothing; the lines of the third run are appended and not
  // checked.
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };

  FakeCommander present;
  ASSERT_TRUE(ensureCurl(ctx, present, log, found).has_value());
  EXPECT_THAT(present.Lines(), IsEmpty());
  EXPECT_THAT(lines, IsEmpty());

  FakeCommander installs;
  installs.On("apt-get", {.lines = {"Setting up curl"}});
  ASSERT_TRUE(ensureCurl(ctx, installs, log, missing).has_value());
  EXPECT_THAT(installs.Lines(), ElementsAre("apt-get install -y curl"));
  // The log holds the announcement first and then the command's own output, passed through line by
  // line.
  EXPECT_THAT(lines, ElementsAre("installing curl", "Setting up curl"));

  FakeCommander fails;
  fails.On("apt-get", {.lines = {"E: Unable to locate package curl"}, .exit_status = 100});
  auto st = ensureCurl(ctx, fails, log, missing);
  ASSERT_FALSE(st.has_value());
  // The message is built from the outside in: the step, the program with its exit status, then
  // what the program printed. Whoever reads only the error still learns which package could not be
  // found.
  EXPECT_EQ(st.error().Message(),
            "install curl: apt-get: exit status 100: E: Unable to locate package curl");
}

// The values are given to the function, "secret" among them, yet the result must equal
// kJoinScript, which contains none. The names appear in the order of the list.
TEST(InstallerScript, NamesTheSettingsButHoldsNoValue) {
  EXPECT_EQ(installerScript("https://get.k3s.io", {{"K3S_URL", "https://10.10.0.1:6443"},
                                                   {"K3S_TOKEN", "secret"},
                                                   {"INSTALL_K3S_EXEC", "agent"}}),
            kJoinScript);
  // With a single setting the script assigns that one alone, so the URL and token names disappear.
  // The installer's address, unlike the settings, goes into the text literally, and a file URL is
  // taken as it is.
  EXPECT_EQ(installerScript("file:///srv/install.sh", {{"INSTALL_K3S_EXEC", "server"}}),
            "rm -f \"${TMPDIR:-/tmp}\"/kelpo-k3s-install.*; "
            "tmp=$(mktemp \"${TMPDIR:-/tmp}/kelpo-k3s-install.XXXXXX\") && { curl -fsSL "
            "--connect-timeout 15 --max-time 120 file:///srv/install.sh -o \"$tmp\" && "
            "INSTALL_K3S_EXEC=\"$INSTALL_K3S_EXEC\" sh \"$tmp\"; }; rc=$?; rm -f \"$tmp\"; "
            "exit $rc");
}

// ---- refusals of every task, before any command

struct RefusalCase {
  // Becomes the suffix of the generated test's name, so it must be unique within the suite and use
  // only characters that GoogleTest accepts there.
  std::string name;
  // A plain function pointer, filled with an instance of the make template below. Returning the
  // base type lets one test body run every kind of task.
  std::shared_ptr<task::Task> (*make)(std::shared_ptr<const system::Commander> cmd);
  // Passed to Run as is. A case keeps all but one parameter valid or absent, so the expected error
  // can come from that one alone.
  task::Params params;
  std::string error;
};

// Sets the commander and nothing else, so the task keeps its default paths. That suits refusals,
// which are expected before the first command.
template <typename T>
std::shared_ptr<task::Task> make(std::shared_ptr<const system::Commander> cmd) {
  auto t = std::make_shared<T>();
  t->Cmd = std::move(cmd);
  return t;
}

// Parameters that a join accepts. Cases start from these and spoil or add one entry, so the
// refusal cannot be blamed on a missing server_url or node_token.
const task::Params kJoin{{"server_url", "https://10.10.0.1:6443"}, {"node_token", "K10::tok"}};

// Entries of more win over those of base: with(kJoin, {{"server_url", x}}) replaces the address
// and keeps the token, while a node_ip is added as a third entry. The base is a copy, so kJoin
// stays as it was for the next case.
task::Params with(task::Params base, const task::Params& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Three things must hold together: the run fails, the error names the cause, and neither a command
// nor a log line was produced. A check moved behind the first log line or the first command of a
// task would fail here even with the right message.
TEST_P(RefusalTest, FailsBeforeAnyCommand) {
  const RefusalCase& c = GetParam();
  auto fake = std::make_shared<FakeCommander>();
  std::vector<std::string> lines;
  // The task is created, run and dropped in one expression. The fake is held separately by the
  // shared pointer above, so its record can still be read afterwards.
  auto got = c.make(fake)->Run(core::Context::Background(), c.params,
                               [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), c.error);
  EXPECT_THAT(fake->Lines(), IsEmpty());
  EXPECT_THAT(lines, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    AllTasks, RefusalTest,
    ::testing::Values(
        RefusalCase{"InstallNodeIPBlank",
                    make<Task>,
                    {{"node_ip", "10.10.0.1 "}},
                    "k3s: invalid argument \"10.10.0.1 \""},
        RefusalCase{"InstallNodeIPSemicolon",
                    make<Task>,
                    {{"node_ip", "1.2.3.4;reboot"}},
                    "k3s: invalid argument \"1.2.3.4;reboot\""},
        RefusalCase{"InstallNodeIPQuote",
                    make<Task>,
                    {{"node_ip", "1.2.3.4'"}},
                    "k3s: invalid argument \"1.2.3.4'\""},
        RefusalCase{"InstallIfaceSlash",
                    make<Task>,
                    {{"flannel_iface", "../wg0"}},
                    "k3s: invalid argument \"../wg0\""},
        RefusalCase{"JoinNoServerURL",
                    make<AgentJoinTask>,
                    {{"node_token", "t"}},
                    "k3s-agent-join: server_url and node_token are required"},
        RefusalCase{"JoinNoToken",
                    make<AgentJoinTask>,
                    {{"server_url", "https://h:6443"}},
                    "k3s-agent-join: server_url and node_token are required"},
        RefusalCase{"JoinNodeIP", make<AgentJoinTask>, with(kJoin, {{"node_ip", "a b"}}),
                    "k3s: invalid argument \"a b\""},
        RefusalCase{"JoinIface", make<AgentJoinTask>, with(kJoin, {{"flannel_iface", "wg0\""}}),
                    "k3s: invalid argument \"wg0\\\"\""},
        RefusalCase{"JoinServerURL", make<AgentJoinTask>,
                    with(kJoin, {{"server_url", "https://h:6443/$(id)"}}),
                    "k3s-agent-join: invalid server_url \"https://h:6443/$(id)\""},
        RefusalCase{"UpgradeNoTarget",
                    make<UpgradeTask>,
                    {{"role", "server"}},
                    "k3s-upgrade: target version is required"},
        RefusalCase{"UpgradeTargetBlank",
                    make<UpgradeTask>,
                    {{"target", "v1.30.2 +k3s1"}, {"role", "server"}},
                    "k3s-upgrade: invalid target version \"v1.30.2 +k3s1\""},
        RefusalCase{"UpgradeTargetQuote",
                    make<UpgradeTask>,
                    {{"target", "v1.30'"}, {"role", "server"}},
                    "k3s-upgrade: invalid target version \"v1.30'\""},
        RefusalCase{"UpgradeRoleMaster",
                    make<UpgradeTask>,
                    {{"target", "v1.30.2+k3s1"}, {"role", "master"}},
                    "k3s-upgrade: role must be \"server\" or \"agent\", got \"master\""},
        RefusalCase{"UpgradeNoRole",
                    make<UpgradeTask>,
                    {{"target", "v1.30.2+k3s1"}},
                    "k3s-upgrade: role must be \"server\" or \"agent\", got \"\""},
        RefusalCase{"UpgradeIface",
                    make<UpgradeTask>,
                    {{"target", "v1"}, {"role", "agent"}, {"flannel_iface", "wg 0"}},
                    "k3s: invalid argument \"wg 0\""},
        RefusalCase{"UpgradeServerNodeIP",
                    make<UpgradeTask>,
                    {{"target", "v1"}, {"role", "server"}, {"node_ip", "1.2.3.4;x"}},
                    "k3s: invalid argument \"1.2.3.4;x\""},
        RefusalCase{"UpgradeAgentServerURL",
                    make<UpgradeTask>,
                    {{"target", "v1"}, {"role", "agent"}, {"server_url", "https://h 6443"}},
                    "k3s-upgrade: invalid server_url \"https://h 6443\""},
        RefusalCase{"SnapshotNameSlash",
                    make<SnapshotTask>,
                    {{"name", "../etc/x"}},
                    "k3s-etcd-snapshot: invalid name \"../etc/x\""}),
    [](const auto& case_info) { return case_info.param.name; });

// ---- k3s-server-install

TEST(ServerInstall, AlreadyInstalledOnlyEnsuresTheService) {
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  Task t;
  t.Cmd = fake;
  // The executable and the unit must both exist for the run to count the server as installed. The
  // files are nearly empty because the run looks for them and does not execute them; the fake
  // answers the one command that follows.
  t.BinaryPath = dir.Write("k3s", "", 0755);
  t.UnitPath = dir.Write("k3s.service", "[Unit]\n");
  std::vector<std::string> lines;
  auto got =
      t.Run(core::Context::Background(), {}, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Defaults are reported for parameters that were not given, and already_present is true because
  // nothing was installed in this run.
  EXPECT_EQ(
      *got,
      R"({"node_ip":"10.10.0.1","flannel_iface":"wg0","kubeconfig_path":"/etc/rancher/k3s/k3s.yaml","already_present":true})");
  // The exact list also proves that the installer was not started: there is no "sh" call.
  EXPECT_THAT(fake->Lines(), ElementsAre("systemctl enable --now k3s"));
  EXPECT_THAT(lines, ElementsAre("k3s already installed — ensuring the service is up", "done"));
}

// The two rows differ in their parameters alone, so they show the address and the interface
// reaching three places: the log line, the exec string and the JSON result. The installer's
// address is overridden and must show up in the script.
TEST(ServerInstall, FreshNodeRunsTheInstallerWithTheExecStringInItsEnvironment) {
  struct Case {
    const char* name;
    task::Params params;
    const char* log;
    const char* exec;
    const char* json;
  } const cases[] = {
      {"Defaults",
       {},
       "installing k3s server bound to the overlay (10.10.0.1 via wg0)",
       "INSTALL_K3S_EXEC=server --node-ip=10.10.0.1 --flannel-iface=wg0 --write-kubeconfig-mode "
       "600",
       R"({"node_ip":"10.10.0.1","flannel_iface":"wg0","kubeconfig_path":"/srv/kube.yaml","already_present":false})"},
      {"Given",
       {{"node_ip", "10.10.0.9"}, {"flannel_iface", "wg1"}},
       "installing k3s server bound to the overlay (10.10.0.9 via wg1)",
       "INSTALL_K3S_EXEC=server --node-ip=10.10.0.9 --flannel-iface=wg1 --write-kubeconfig-mode "
       "600",
       R"({"node_ip":"10.10.0.9","flannel_iface":"wg1","kubeconfig_path":"/srv/kube.yaml","already_present":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto fake = std::make_shared<FakeCommander>();
    Task t;
    t.Cmd = fake;
    // Join only names a path, it creates nothing, so the run finds no executable and installs.
    t.BinaryPath = dir.Join("k3s");
    t.KubeconfigPath = "/srv/kube.yaml";
    t.InstallURL = "https://mirror.example/install.sh";
    std::vector<std::string> lines;
    auto got = t.Run(core::Context::Background(), c.params,
                     [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.json);
    EXPECT_THAT(lines, ElementsAre(c.log, "done"));
    auto calls = fake->Calls();
    // A fresh install is a single command. The installer starts the service itself, so no
    // "systemctl enable" follows as it does for a server that is already there.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "sh");
    // The value in the settings is left empty because the script depends on the names only. The
    // real value is checked in the environment on the next line.
    EXPECT_THAT(calls[0].args,
                ElementsAre("-c", installerScript("https://mirror.example/install.sh",
                                                  {{"INSTALL_K3S_EXEC", ""}})));
    // The whole exec string is one environment entry with its blanks and needs no quoting, since
    // it does not pass through a shell's parser on the way in.
    EXPECT_THAT(calls[0].env, ElementsAre(c.exec));
  }
}

// Unlike the join, the server install adds no prefix of its own to a failed command. Both branches
// are driven with the same task: first without any files, which leads to the installer, then with
// them, which leads to systemctl.
TEST(ServerInstall, FailuresAreTheRunnersErrorsUnchanged) {
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  fake->On("sh",
           {.lines = {"curl: (22) The requested URL returned error: 404"}, .exit_status = 22});
  fake->On("systemctl", {.lines = {"Failed to enable unit"}, .exit_status = 1});
  Task t;
  t.Cmd = fake;
  t.BinaryPath = dir.Join("k3s");
  t.UnitPath = dir.Join("k3s.service");
  auto fresh = t.Run(core::Context::Background(), {}, system::discard);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().Message(),
            "sh: exit status 22: curl: (22) The requested URL returned error: 404");
  // Both files have to appear, since an executable without its unit would send the next run back
  // to the installer and its error instead.
  dir.Write("k3s", "");
  dir.Write("k3s.service", "");
  auto present = t.Run(core::Context::Background(), {}, system::discard);
  ASSERT_FALSE(present.has_value());
  EXPECT_EQ(present.error().Message(), "systemctl: exit status 1: Failed to enable unit");
}

// The installer places the executable before it writes and starts the unit: one that
// failed in between left an executable without a unit, which the next run must not
// take for an installed server.
TEST(ServerInstall, AHalfDoneInstallIsInstalledAgain) {
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  Task t;
  t.Cmd = fake;
  t.BinaryPath = dir.Join("k3s");
  t.UnitPath = dir.Join("k3s.service");
  // The stand-in installer: the first run places the executable and fails, the next
  // one finishes.
  int installs = 0;
  // The callback sees every command in turn and touches the directory as a real installer would,
  // so later runs of the same task find what earlier ones left.
  fake->OnAny([&](const FakeCall& call) {
    // An empty reply means success without output, which is all the systemctl call of the last run
    // needs.
    if (call.program != "sh") return FakeReply{};
    // Written before the failure is returned, so the first run ends with an executable and no
    // unit, the state under test.
    dir.Write("k3s", "", 0755);
    if (++installs == 1) {
      return FakeReply{.lines = {"[ERROR]  Failed to start k3s"}, .exit_status = 1};
    }
    dir.Write("k3s.service", "[Unit]\n");
    return FakeReply{};
  });

  auto failed = t.Run(core::Context::Background(), {}, system::discard);
  ASSERT_FALSE(failed.has_value());
  // Collected from the second run alone, so the exact list below starts with the notice about the
  // missing unit.
  std::vector<std::string> lines;
  auto healed =
      t.Run(core::Context::Background(), {}, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(healed.has_value()) << healed.error().Message();
  // already_present is false although an executable was found: the field tells whether a whole
  // installation was there, not whether any file was.
  EXPECT_EQ(
      *healed,
      R"({"node_ip":"10.10.0.1","flannel_iface":"wg0","kubeconfig_path":"/etc/rancher/k3s/k3s.yaml","already_present":false})");
  EXPECT_EQ(installs, 2);
  EXPECT_THAT(
      lines, ElementsAre(fmt::format("k3s found at {} without its unit {} — installing again",
                                     t.BinaryPath, t.UnitPath),
                         "installing k3s server bound to the overlay (10.10.0.1 via wg0)", "done"));

  // Installed whole: a repeat only ensures the service.
  auto again = t.Run(core::Context::Background(), {}, system::discard);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_THAT(*again, ::testing::HasSubstr(R"("already_present":true)"));
  EXPECT_EQ(fake->Lines().back(), "systemctl enable --now k3s");
  // Still two, so the third run did not start the installer again.
  EXPECT_EQ(installs, 2);
}

// ---- k3s-agent-join

struct JoinCase {
  // Used as the suffix of the test's name, with the same limits as in the refusal cases.
  std::string name{};
  // Whether the agent's unit file exists before the run. It brings in the stop and the killall,
  // and it is what already_present reports in the result.
  bool agent_unit = false;
  // Whether the killall script exists. Without it a run that has something to reap logs that it
  // was not found and goes on.
  bool killall_script = false;
  // Left out, this is a silent success, which counts as not active.
  FakeReply server_active{};  // the reply to "systemctl is-active k3s"
  task::Params params{};
  // Compared as a complete list in order, so an extra, missing or swapped command fails the case.
  std::vector<std::string> want_calls{};  // "$DIR" is the test's directory
  // The value behind "INSTALL_K3S_EXEC=". When no node_ip is given the --node-ip flag is left out
  // altogether and is not passed empty.
  std::string want_exec{};
  std::vector<std::string> want_log{};
  std::string want_json{};
};

class JoinTest : public ::testing::TestWithParam<JoinCase> {};

// The order is the point: the query for a server, then stopping what runs, then the killall, then
// removing the old state, then the installer, then the start of the agent. State removed before
// the processes are stopped could be written again by them, and a start before the installer would
// use the old unit.
TEST_P(JoinTest, CleanRejoinInOrder) {
  const JoinCase& c = GetParam();
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  // The only reply that is scripted; every other command succeeds without output.
  fake->On("systemctl is-active k3s", c.server_active);
  AgentJoinTask t;
  t.Cmd = fake;
  // The name "none" is never created, so the unit counts as absent. With agent_unit set, Write
  // creates the file and gives back its path.
  t.UnitPath = c.agent_unit ? dir.Write("k3s-agent.service", "[Unit]\n") : dir.Join("none");
  t.KillallPath = c.killall_script ? dir.Write("k3s-killall.sh", "#!/bin/sh\n", 0755)
                                   : dir.Join("k3s-killall.sh");
  // Named but not created, so the node holds no server data. That is why a running server in these
  // cases is treated as rogue and disabled; with the directory in place the same reply leads to
  // the refusal tested in RefusesToTouchTheMaster.
  t.ServerDataDir = dir.Join("server");
  std::vector<std::string> lines;
  auto got = t.Run(core::Context::Background(), c.params,
                   [&](std::string_view l) { lines.emplace_back(l); });

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want_json);
  EXPECT_THAT(fake->Lines(), ElementsAreArray(inDir(c.want_calls, dir.Path())));
  EXPECT_THAT(lines, ElementsAreArray(inDir(c.want_log, dir.Path())));
  // Read from the case, so each one can use a token of its own, among them "K10::it's" with a
  // quote that would break a shell string if it were pasted into the script.
  const std::string token = task::Param(c.params, "node_token");
  for (const FakeCall& call : fake->Calls()) {
    // A command line can be read by other users of the machine through the process list, so the
    // token must not be in one. The check needs a token that is not empty, because find locates an
    // empty string at position 0 and would report every command.
    EXPECT_EQ(call.Line().find(token), std::string::npos) << call.Line();
    if (call.program != "sh") {
      // The settings, the token included, are given to the installer alone. Neither systemctl, rm
      // nor the killall script gets them.
      EXPECT_THAT(call.env, IsEmpty()) << call.Line();
      continue;
    }
    // The entries are compared exactly and in order, with the values as they came in: no quoting
    // or escaping is added on the way.
    EXPECT_THAT(call.env, ElementsAre("K3S_URL=" + task::Param(c.params, "server_url"),
                                      "K3S_TOKEN=" + token, "INSTALL_K3S_EXEC=" + c.want_exec));
  }
}

// Replies as systemctl gives them: the state is printed even when the status is nonzero. They are
// answers, therefore, and not failed queries.
const FakeReply kInactive{.lines = {"inactive"}, .exit_status = 3};
const FakeReply kActive{.lines = {"active"}};
const FakeReply kEnabled{.lines = {"enabled"}};
const FakeReply kDisabled{.lines = {"disabled"}, .exit_status = 1};
// A recorded line is the program and its arguments joined by blanks, so the whole script appears
// in it after "sh -c ".
const std::string kInstaller = std::string("sh -c ") + kJoinScript;

// A join sent to the master, or a repair whose role only looks like "master", finds
// a server with its data that is enabled or running: that is the cluster's server,
// not a rogue one, whatever agent unit an old join left behind, and nothing is
// touched.
TEST(Join, RefusesToTouchTheMaster) {
  // Each case runs twice, as a join and as a repair, and both must refuse after the same queries.
  const struct {
    const char* name;
    bool leftover_agent_unit;
    FakeReply enabled, active;
    // "is-enabled" is asked first and a yes settles it, so enabled servers show one query. Only
    // the disabled one needs "is-active" as well, and so shows two.
    std::vector<std::string> want_probe;  // of one run
  } cases[] = {
      {"Running",
       false,
       kDisabled,
       kActive,
       {"systemctl is-enabled k3s", "systemctl is-active k3s"}},
      {"RunningWithALeftoverAgentUnit", true, kEnabled, kActive, {"systemctl is-enabled k3s"}},
      {"EnabledButDownWithALeftoverAgentUnit",
       true,
       kEnabled,
       kInactive,
       {"systemctl is-enabled k3s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // This directory makes the node one that holds server data. It sets these cases apart from the
    // rogue server in JoinTest, where the data directory does not exist and the server is
    // disabled.
    dir.MakeDirs("server/db");
    const std::string refusal = fmt::format(
        "k3s-agent-join: refusing to disable the k3s server: this node holds server data at {} "
        "and its k3s server is enabled or running, so it is the master",
        dir.Join("server"));
    auto fake = std::make_shared<FakeCommander>();
    fake->On("systemctl is-enabled k3s", c.enabled);
    fake->On("systemctl is-active k3s", c.active);
    AgentJoinTask join;
    join.Cmd = fake;
    // An agent unit would make an ordinary join stop the agent and run the killall. The refusal
    // has to come before that, so its presence must change nothing.
    join.UnitPath = c.leftover_agent_unit ? dir.Write("k3s-agent.service", "[Unit]\n")
                                          : dir.Join("k3s-agent.service");
    join.ServerDataDir = dir.Join("server");
    auto joined = join.Run(core::Context::Background(), kJoin, system::discard);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().Message(), refusal);
    // The queries are the complete record: no stop, no disable, no killall and no removal took
    // place.
    EXPECT_EQ(fake->Lines(), c.want_probe);

    // The control plane's own repair of a node it takes for a worker.
    auto repair_fake = std::make_shared<FakeCommander>();
    repair_fake->On("systemctl is-enabled k3s", c.enabled);
    repair_fake->On("systemctl is-active k3s", c.active);
    RepairTask repair;
    repair.Cmd = repair_fake;
    repair.ServerDataDir = dir.Join("server");
    // The role "worker" leads the repair into the same join, and the data directory set on the
    // repair has to reach it for the refusal to name this path. The repair puts its own prefix
    // before the join's message.
    auto repaired =
        repair.Run(core::Context::Background(), with(kJoin, {{"role", "worker"}}), system::discard);
    ASSERT_FALSE(repaired.has_value());
    EXPECT_EQ(repaired.error().Message(), "k3s-repair: worker rejoin: " + refusal);
    EXPECT_EQ(repair_fake->Lines(), c.want_probe);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinTest,
    ::testing::Values(
        JoinCase{.name = "FreshNodeWithoutNodeIP",
                 .server_active = kInactive,
                 .params = {{"server_url", "https://10.10.0.1:6443"}, {"node_token", "K10::it's"}},
                 .want_calls = {"systemctl is-active k3s", "rm -rf /var/lib/rancher/k3s/agent",
                                "rm -rf /etc/rancher/node", kInstaller,
                                "systemctl enable --now k3s-agent"},
                 .want_exec = "agent --flannel-iface=wg0",
                 .want_log = {"clearing any stale k3s agent state at /var/lib/rancher/k3s/agent",
                              "clearing any stale k3s agent state at /etc/rancher/node",
                              "joining k3s cluster at https://10.10.0.1:6443 (node-ip:  via wg0)",
                              "ensuring k3s-agent is enabled and running", "done"},
                 .want_json = R"({"node_ip":"","flannel_iface":"wg0","already_present":false})"},
        JoinCase{
            .name = "OverAnExistingAgent",
            .agent_unit = true,
            .killall_script = true,
            .server_active = kInactive,
            .params = {{"server_url", "https://10.10.0.1:6443"},
                       {"node_token", "K10abc::server:xyz"},
                       {"node_ip", "10.10.0.7"},
                       {"flannel_iface", "wg1"}},
            .want_calls = {"systemctl is-active k3s", "systemctl stop k3s-agent",
                           "$DIR/k3s-killall.sh", "rm -rf /var/lib/rancher/k3s/agent",
                           "rm -rf /etc/rancher/node", kInstaller,
                           "systemctl enable --now k3s-agent"},
            .want_exec = "agent --node-ip=10.10.0.7 --flannel-iface=wg1",
            .want_log = {"stopping existing k3s-agent for a clean rejoin",
                         "reaping orphaned k3s processes with $DIR/k3s-killall.sh",
                         "clearing any stale k3s agent state at /var/lib/rancher/k3s/agent",
                         "clearing any stale k3s agent state at /etc/rancher/node",
                         "joining k3s cluster at https://10.10.0.1:6443 (node-ip: 10.10.0.7 via "
                         "wg1)",
                         "ensuring k3s-agent is enabled and running", "done"},
            .want_json = R"({"node_ip":"10.10.0.7","flannel_iface":"wg1","already_present":true})"},
        // The killall runs for the server's processes although no agent was there.
        JoinCase{
            .name = "RogueServer",
            .server_active = kActive,
            .params = {{"server_url", "https://10.10.0.1:6443"}, {"node_token", "K10::t"}},
            .want_calls = {"systemctl is-active k3s", "systemctl disable --now k3s",
                           "rm -rf /var/lib/rancher/k3s/agent", "rm -rf /etc/rancher/node",
                           kInstaller, "systemctl enable --now k3s-agent"},
            .want_exec = "agent --flannel-iface=wg0",
            .want_log = {"rogue standalone k3s server detected — disabling it",
                         "k3s-killall.sh not found at $DIR/k3s-killall.sh — nothing to reap",
                         "clearing any stale k3s agent state at /var/lib/rancher/k3s/agent",
                         "clearing any stale k3s agent state at /etc/rancher/node",
                         "joining k3s cluster at https://10.10.0.1:6443 (node-ip:  via wg0)",
                         "ensuring k3s-agent is enabled and running", "done"},
            .want_json =
                R"({"node_ip":"","flannel_iface":"wg0","already_present":false,"rogue_server_torn_down":true})"},
        // A query that cannot answer is no rogue server.
        JoinCase{.name = "ServerQueryFails",
                 .server_active = {.exit_status = 1},
                 .params = {{"server_url", "https://10.10.0.1:6443"}, {"node_token", "K10::t"}},
                 .want_calls = {"systemctl is-active k3s", "rm -rf /var/lib/rancher/k3s/agent",
                                "rm -rf /etc/rancher/node", kInstaller,
                                "systemctl enable --now k3s-agent"},
                 .want_exec = "agent --flannel-iface=wg0",
                 .want_log = {"clearing any stale k3s agent state at /var/lib/rancher/k3s/agent",
                              "clearing any stale k3s agent state at /etc/rancher/node",
                              "joining k3s cluster at https://10.10.0.1:6443 (node-ip:  via wg0)",
                              "ensuring k3s-agent is enabled and running", "done"},
                 .want_json = R"({"node_ip":"","flannel_iface":"wg0","already_present":false})"}),
    [](const auto& case_info) { return case_info.param.name; });

struct JoinFailureCase {
  std::string name;
  // The beginning of a command line, used twice: to choose which command gets the failing reply
  // and to recognise the last command recorded. "systemctl stop" stands for "systemctl stop
  // k3s-agent".
  std::string rule;  // the failing command
  FakeReply reply;
  // The wording differs by step: disabling the server and starting the agent carry the task's
  // prefix, the killall and the reset have one of their own, and the stop and the installer return
  // the runner's error as it is.
  std::string error;  // "$DIR" is the test's directory
};

class JoinFailureTest : public ::testing::TestWithParam<JoinFailureCase> {};

// Each step's failure ends the run with its own text, and nothing after it runs.
TEST_P(JoinFailureTest, EndsTheRunAtTheFailingStep) {
  const JoinFailureCase& c = GetParam();
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  fake->On(inDir(c.rule, dir.Path()), c.reply);
  // With an active server, an agent unit and a killall script all present, the run passes through
  // every step that a case can make fail. Without one of them its step would be skipped and the
  // case would end in success.
  fake->On("systemctl is-active k3s", kActive);
  AgentJoinTask t;
  t.Cmd = fake;
  t.UnitPath = dir.Write("k3s-agent.service", "");
  t.KillallPath = dir.Write("k3s-killall.sh", "", 0755);
  auto got = t.Run(core::Context::Background(), kJoin, system::discard);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), inDir(c.error, dir.Path()));
  auto calls = fake->Lines();
  // Guards the call to back(), which is undefined on an empty vector.
  ASSERT_FALSE(calls.empty());
  // rfind with position 0 can match at the start only, so a result of 0 means "begins with". Since
  // it is the last command that begins with the rule, nothing ran after the failure.
  EXPECT_EQ(calls.back().rfind(inDir(c.rule, dir.Path()), 0), 0u) << calls.back();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, JoinFailureTest,
    ::testing::Values(
        JoinFailureCase{"DisableRogueServer",
                        "systemctl disable",
                        {.lines = {"Failed to disable unit"}, .exit_status = 1},
                        "k3s-agent-join: disable rogue k3s server: systemctl: exit status 1: "
                        "Failed to disable unit"},
        JoinFailureCase{"StopAgent",
                        "systemctl stop",
                        {.lines = {"Failed to stop k3s-agent.service"}, .exit_status = 5},
                        "systemctl: exit status 5: Failed to stop k3s-agent.service"},
        JoinFailureCase{"Killall",
                        "$DIR/k3s-killall.sh",
                        {.exit_status = 1},
                        "k3s-killall: $DIR/k3s-killall.sh: exit status 1"},
        JoinFailureCase{
            "ResetState",
            "rm -rf /etc/rancher/node",
            {.lines = {"rm: cannot remove '/etc/rancher/node': Device or resource busy"},
             .exit_status = 1},
            "reset stale k3s state /etc/rancher/node: rm: exit status 1: rm: cannot "
            "remove '/etc/rancher/node': Device or resource busy"},
        JoinFailureCase{"Installer",
                        "sh",
                        {.lines = {"[ERROR]  Failed to download"}, .exit_status = 1},
                        "sh: exit status 1: [ERROR]  Failed to download"},
        JoinFailureCase{"StartAgent",
                        "systemctl enable",
                        {.lines = {"Job for k3s-agent.service failed"}, .exit_status = 1},
                        "k3s-agent-join: start k3s-agent: systemctl: exit status 1: Job for "
                        "k3s-agent.service failed"}),
    [](const auto& case_info) { return case_info.param.name; });

// ---- k3s-agent-uninstall

TEST(AgentUninstall, RunsTheScriptOnlyWhenItExists) {
  // Three runs of one task over one directory: no script, a script that succeeds and one that
  // fails. The executable and the unit are named but not created, which is why the first run may
  // report nothing to uninstall and the second may report success.
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  AgentUninstallTask t;
  t.Cmd = fake;
  t.ScriptPath = dir.Join("k3s-agent-uninstall.sh");
  t.BinaryPath = dir.Join("k3s");
  t.UnitPath = dir.Join("k3s-agent.service");
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };

  auto absent = t.Run(core::Context::Background(), {}, log);
  ASSERT_TRUE(absent.has_value()) << absent.error().Message();
  EXPECT_EQ(*absent, R"({"uninstalled":false})");
  EXPECT_THAT(fake->Lines(), IsEmpty());
  EXPECT_THAT(lines, ElementsAre("k3s agent not installed — nothing to uninstall", "done"));

  // The next exact check covers the second run alone, so the lines of the first have to go.
  lines.clear();
  dir.Write("k3s-agent-uninstall.sh", "#!/bin/sh\n", 0755);
  auto present = t.Run(core::Context::Background(), {}, log);
  ASSERT_TRUE(present.has_value()) << present.error().Message();
  EXPECT_EQ(*present, R"({"uninstalled":true})");
  // The fake only records the command. The script file therefore stays in place, and the third run
  // below finds it again.
  EXPECT_THAT(fake->Lines(), ElementsAre("sh -c " + t.ScriptPath));
  EXPECT_THAT(lines, ElementsAre(fmt::format("uninstalling k3s agent ({})", t.ScriptPath), "done"));

  // From here on the same command fails. The task's prefix is put before the runner's message, and
  // no result is returned.
  fake->On("sh", {.lines = {"rm: cannot remove"}, .exit_status = 1});
  auto failed = t.Run(core::Context::Background(), {}, log);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "k3s-agent-uninstall: sh: exit status 1: rm: cannot remove");
}

// The uninstall script runs for real: k3s's own removes itself first and may then
// fail. Success means the executable and the agent's unit are gone, and a retry
// never calls a node that still has them one with nothing to uninstall.
TEST(AgentUninstall, SucceedsOnlyWhenTheAgentIsGone) {
  struct Case {
    const char* name;
    // It is executed for real, so it may remove files of the test's directory only. "$0" is the
    // script's own path, which is how it deletes itself as the k3s script does.
    const char* script;      // its body; "$DIR" is the test's directory
    // An exit status of 0 is not enough: the second case succeeds but leaves the unit, and its
    // first run must report what was left behind.
    const char* want_first;  // the first run's error, "" for success
    // By the second run the script has deleted itself, so the error has to come from the files
    // that remain. The first case leaves the executable, the second the unit, and each message
    // names the one that is there.
    const char* want_retry;  // a second run's error, "" for success
  } const cases[] = {
      {"RemovesItselfThenFails",
       "rm -f \"$0\"\nrm -f $DIR/k3s-agent.service\necho 'rm: cannot remove /usr/local/bin/k3s' "
       ">&2\nexit 1\n",
       "k3s-agent-uninstall: sh: exit status 1: rm: cannot remove /usr/local/bin/k3s",
       "k3s-agent-uninstall: $DIR/k3s-agent-uninstall.sh is gone but $DIR/k3s remains; the agent "
       "was not uninstalled"},
      {"SucceedsButLeavesTheUnit", "rm -f \"$0\" $DIR/k3s\n",
       "k3s-agent-uninstall: $DIR/k3s-agent-uninstall.sh left $DIR/k3s-agent.service behind",
       "k3s-agent-uninstall: $DIR/k3s-agent-uninstall.sh is gone but $DIR/k3s-agent.service "
       "remains; the agent was not uninstalled"},
      {"RemovesEverything", "rm -f \"$0\" $DIR/k3s $DIR/k3s-agent.service\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("k3s", "", 0755);
    dir.Write("k3s-agent.service", "[Unit]\n");
    // The marker is replaced before the file is written. Left in, the shell would expand $DIR
    // itself, normally to nothing, and "rm -f $DIR/k3s" would aim at /k3s in the root directory.
    dir.Write("k3s-agent-uninstall.sh", inDir(std::string("#!/bin/sh\n") + c.script, dir.Path()),
              0755);
    AgentUninstallTask t;  // the real runner
    t.ScriptPath = dir.Join("k3s-agent-uninstall.sh");
    t.BinaryPath = dir.Join("k3s");
    t.UnitPath = dir.Join("k3s-agent.service");
    std::vector<std::string> lines;
    const auto log = [&](std::string_view l) { lines.emplace_back(l); };

    // Both runs come before any check, since the second depends on the files the first one left.
    // They write to the same log, which lets the checks below speak about both at once.
    auto first = t.Run(core::Context::Background(), {}, log);
    auto retry = t.Run(core::Context::Background(), {}, log);

    // Pointers avoid copying the results. The first pair spells out its type, from which the type
    // of the second follows.
    for (const auto& [got, want] : {std::pair{&first, c.want_first}, {&retry, c.want_retry}}) {
      if (*want == '\0') {
        EXPECT_TRUE(got->has_value()) << got->error().Message();
      } else {
        ASSERT_FALSE(got->has_value());
        // The expected texts carry "$DIR" because the directory is new for each case and not known
        // when the table is built.
        EXPECT_EQ(got->error().Message(), inDir(want, dir.Path()));
      }
    }
    if (*c.want_first == '\0') {
      EXPECT_EQ(*first, R"({"uninstalled":true})");
      // Nothing of k3s remains: now, and only now, there is nothing to uninstall.
      EXPECT_EQ(*retry, R"({"uninstalled":false})");
      // The last line belongs to the retry, which ends normally although it had nothing to do.
      EXPECT_EQ(lines.back(), "done");
      EXPECT_THAT(lines, ::testing::Contains("k3s agent not installed — nothing to uninstall"));
    } else {
      // The log covers both runs, so this also holds for the retry, where the missing script alone
      // could be mistaken for an agent that was never installed.
      EXPECT_THAT(lines,
                  Not(::testing::Contains("k3s agent not installed — nothing to uninstall")));
    }
  }
}

}  // namespace
}  // namespace kelpo::k3s
