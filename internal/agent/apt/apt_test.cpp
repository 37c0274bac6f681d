// Tests of the package tasks with a scripted command runner: the exact apt-get and
// inventory commands, their results and their failures. Nothing here runs apt.
#include "internal/agent/apt/apt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/testing/fake_commander.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::apt {
namespace {

using internal::mergeInventory;
using internal::parseUpgradable;
using internal::resolveMode;

using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A file that cannot be opened records a failure and gives an empty list; the caller carries on.
// getline strips the newline, so the lines look like those a command runner delivers.
std::vector<std::string> fixtureLines(const std::string& name) {
  std::ifstream in(std::string(KELPO_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Collects log lines in order, so that a test can compare the whole task log.
struct Logged {
  std::vector<std::string> lines;
  core::LogFunc Func() {
    // The callback holds a pointer to this object, which must therefore stay in place and outlive
    // the run. Each line is copied, because the view may not stay valid after the call.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// One successful run: the parameters, then the exact commands, log and document they must lead to.
struct UpgradeCase {
  std::string name;
  task::Params params;
  // One entry per expected call, in order; the program is always apt-get and so is not listed.
  std::vector<std::vector<std::string>> want_apt_get_args;
  std::vector<std::string> want_log;
  std::string want_json;
};

class UpgradeTest : public ::testing::TestWithParam<UpgradeCase> {};

// No reply is scripted here, and the fake then lets a command succeed without output. The log
// therefore holds only the task's own lines.
TEST_P(UpgradeTest, RunsUpdateThenTheStepAndReportsIt) {
  const UpgradeCase& c = GetParam();
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  Task t;
  t.Cmd = fake;
  // This path names a file that is not created, so the result does not depend on whether the test
  // machine itself awaits a reboot.
  t.RebootRequiredPath = dir.Join("reboot-required");
  Logged log;

  auto got = t.Run(core::Context::Background(), c.params, log.Func());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want_json);
  EXPECT_EQ(log.lines, c.want_log);
  auto calls = fake->Calls();
  // Must stop the test on a mismatch, since the loop below indexes both lists by the same counter.
  ASSERT_EQ(calls.size(), c.want_apt_get_args.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].program, "apt-get");
    EXPECT_EQ(calls[i].args, c.want_apt_get_args[i]);
  }
}

// The first two cases show that missing, empty and blank parameters all mean a plain upgrade: " \t
// " splits into no names. The last shows that version pins and release suffixes reach apt-get
// unchanged and are reported as given, although they contain dashes.
INSTANTIATE_TEST_SUITE_P(
    Params, UpgradeTest,
    ::testing::Values(
        UpgradeCase{"NoParams",
                    {},
                    {{"update"}, {"-y", "upgrade"}},
                    {"apt-get update", "apt-get upgrade", "no reboot required", "done"},
                    R"({"mode":"upgrade","reboot_required":false})"},
        UpgradeCase{"EmptyMode",
                    {{"mode", ""}, {"packages", " \t "}},
                    {{"update"}, {"-y", "upgrade"}},
                    {"apt-get update", "apt-get upgrade", "no reboot required", "done"},
                    R"({"mode":"upgrade","reboot_required":false})"},
        UpgradeCase{"DistUpgrade",
                    {{"mode", "dist-upgrade"}},
                    {{"update"}, {"-y", "dist-upgrade"}},
                    {"apt-get update", "apt-get dist-upgrade", "no reboot required", "done"},
                    R"({"mode":"dist-upgrade","reboot_required":false})"},
        UpgradeCase{"Autoremove",
                    {{"mode", "autoremove"}},
                    {{"update"}, {"-y", "autoremove"}},
                    {"apt-get update", "apt-get autoremove", "no reboot required", "done"},
                    R"({"mode":"autoremove","reboot_required":false})"},
        // Names win over the mode, which is then not even checked.
        UpgradeCase{"PackagesIgnoreMode",
                    {{"packages", "  curl    jq\n"}, {"mode", "bogus"}},
                    {{"update"}, {"install", "-y", "curl", "jq"}},
                    {"apt-get update", "apt-get install curl jq", "no reboot required", "done"},
                    R"({"mode":"","packages":["curl","jq"],"reboot_required":false})"},
        UpgradeCase{
            "PinnedVersionAndRelease",
            {{"packages", "nginx=1.22.1-9 wireguard-tools/bookworm-backports"}},
            {{"update"}, {"install", "-y", "nginx=1.22.1-9", "wireguard-tools/bookworm-backports"}},
            {"apt-get update", "apt-get install nginx=1.22.1-9 wireguard-tools/bookworm-backports",
             "no reboot required", "done"},
            R"({"mode":"","packages":["nginx=1.22.1-9","wireguard-tools/bookworm-backports"],"reboot_required":false})"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(Upgrade, ReportsThePendingReboot) {
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  Task t;
  t.Cmd = fake;
  // The marker exists before the run starts. Its text is never read; the file being there is
  // enough.
  t.RebootRequiredPath = dir.Write("run/reboot-required", "*** System restart required ***\n");
  EXPECT_TRUE(t.rebootRequired());
  Logged log;

  auto got = t.Run(core::Context::Background(), {}, log.Func());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, R"({"mode":"upgrade","reboot_required":true})");
  EXPECT_THAT(log.lines, ElementsAre("apt-get update", "apt-get upgrade",
                                     "reboot required to complete the upgrade", "done"));
}

// Parameters that must be rejected, with the full error text.
struct RefusedCase {
  std::string name;
  task::Params params;
  std::string want_error;
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Covers the order of steps in Run: names and mode are checked first, so a refused task leaves no
// command run and no log line, not even "apt-get update".
TEST_P(RefusedTest, FailsBeforeAnyCommand) {
  const RefusedCase& c = GetParam();
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  Task t;
  t.Cmd = fake;
  t.RebootRequiredPath = dir.Join("reboot-required");
  Logged log;

  auto got = t.Run(core::Context::Background(), c.params, log.Func());

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), c.want_error);
  EXPECT_THAT(fake->Calls(), IsEmpty());
  EXPECT_THAT(log.lines, IsEmpty());
}

// The mode is neither trimmed nor folded to lower case, unlike the package list, whose white space
// is split away. The error quotes the text with escapes, so the newline of "full-upgrade\n" shows
// as a backslash and an n. One bad name refuses the whole list: "curl" is valid in both package
// cases, yet nothing is installed.
INSTANTIATE_TEST_SUITE_P(
    Params, RefusedTest,
    ::testing::Values(
        RefusedCase{
            "CapitalMode",
            {{"mode", "Upgrade"}},
            R"(apt: unsupported mode "Upgrade" (want "upgrade", "dist-upgrade" or "autoremove"))"},
        RefusedCase{
            "PaddedMode",
            {{"mode", " upgrade"}},
            R"(apt: unsupported mode " upgrade" (want "upgrade", "dist-upgrade" or "autoremove"))"},
        RefusedCase{
            "OtherMode",
            {{"mode", "full-upgrade\n"}},
            R"(apt: unsupported mode "full-upgrade\n" (want "upgrade", "dist-upgrade" or "autoremove"))"},
        // An option smuggled in as a name could make apt-get run a command of its own.
        RefusedCase{
            "ConfigOption",
            {{"packages", "curl -oAPT::Update::Pre-Invoke::=/tmp/x"}},
            R"(apt: invalid package name "-oAPT::Update::Pre-Invoke::=/tmp/x": a name must not start with "-")"},
        RefusedCase{
            "LongOption",
            {{"packages", "--allow-unauthenticated curl"}},
            R"(apt: invalid package name "--allow-unauthenticated": a name must not start with "-")"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(ResolveMode, ExactNamesOnly) {
  EXPECT_EQ(resolveMode("").value(), "upgrade");
  EXPECT_EQ(resolveMode("upgrade").value(), "upgrade");
  EXPECT_EQ(resolveMode("dist-upgrade").value(), "dist-upgrade");
  EXPECT_EQ(resolveMode("autoremove").value(), "autoremove");
  // The value is compared byte for byte, so another letter case is an unknown mode.
  EXPECT_FALSE(resolveMode("UPGRADE").has_value());
}

// A run in which one of the two apt-get steps fails.
struct FailureCase {
  std::string name;
  // Start of the command line that is to fail, with program and arguments joined by spaces; other
  // commands still succeed.
  std::string failing_prefix;
  std::vector<std::string> want_calls;
  std::vector<std::string> want_log;
};

class UpgradeFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Uses the same parameters for each step, so the cases differ only in how far the run gets before
// it ends.
TEST_P(UpgradeFailureTest, StopsAtTheFailingCommand) {
  const FailureCase& c = GetParam();
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  // The reply both prints a line and exits with a status other than zero, as apt-get does when
  // another process holds the lock.
  fake->On(c.failing_prefix,
           FakeReply{.lines = {"E: Could not get lock /var/lib/dpkg/lock-frontend"},
                     .exit_status = 100});
  Task t;
  t.Cmd = fake;
  t.RebootRequiredPath = dir.Join("reboot-required");
  Logged log;

  auto got = t.Run(core::Context::Background(), {{"packages", "curl"}}, log.Func());

  ASSERT_FALSE(got.has_value());
  // The message names the program, its status and the line it printed, so the error explains
  // itself without the log.
  EXPECT_EQ(got.error().Message(),
            "apt-get: exit status 100: E: Could not get lock /var/lib/dpkg/lock-frontend");
  // The kind must survive the way through Run, so that callers can tell a failed command from a
  // refused parameter.
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kExitStatus));
  EXPECT_EQ(fake->Lines(), c.want_calls);
  // Upgrade commands log their output as it comes, so the error line follows the task's own line
  // for that step.
  EXPECT_EQ(log.lines, c.want_log);
}

// A failed update must keep the install from being tried at all. In the second case update
// succeeds silently and the install, logged without its -y, is the last call.
INSTANTIATE_TEST_SUITE_P(
    Steps, UpgradeFailureTest,
    ::testing::Values(FailureCase{"Update",
                                  "apt-get update",
                                  {"apt-get update"},
                                  {"apt-get update",
                                   "E: Could not get lock /var/lib/dpkg/lock-frontend"}},
                      FailureCase{"Install",
                                  "apt-get install",
                                  {"apt-get update", "apt-get install -y curl"},
                                  {"apt-get update", "apt-get install curl",
                                   "E: Could not get lock /var/lib/dpkg/lock-frontend"}}),
    [](const auto& case_info) { return case_info.param.name; });

// Checks the fallbacks used when neither a commander nor a marker path is set.
TEST(Defaults, CommandersAndPaths) {
  Task t;
  EXPECT_EQ(t.Type(), "apt-upgrade");
  EXPECT_EQ(t.rebootRequiredPath(), "/var/run/reboot-required");
  // The cast proves that a task without a commander gets the real Exec, and gives access to its
  // environment. Nothing is run.
  auto exec = std::dynamic_pointer_cast<const system::Exec>(t.cmd());
  ASSERT_NE(exec, nullptr);
  EXPECT_THAT(exec->Env, ElementsAre("DEBIAN_FRONTEND=noninteractive"));

  ListTask l;
  EXPECT_EQ(l.Type(), "apt-list");
  auto list_exec = std::dynamic_pointer_cast<const system::Exec>(l.cmd());
  ASSERT_NE(list_exec, nullptr);
  // The list task's commands only query, so they need no setting against prompts.
  EXPECT_THAT(list_exec->Env, IsEmpty());
}

// Lines as "apt list --upgradable" prints them, with the map expected from name to candidate
// version.
struct UpgradableCase {
  std::string name;
  std::vector<std::string> lines;
  std::map<std::string, std::string> want;
};

class ParseUpgradableTest : public ::testing::TestWithParam<UpgradableCase> {};

TEST_P(ParseUpgradableTest, KeepsOnlyPackageLines) {
  EXPECT_EQ(parseUpgradable(GetParam().lines), GetParam().want);
}

// The warning has many fields but no slash in its first one, so it is skipped like the headers.
// "orphan/stable" has the slash but no second field. For libssl3 the security line comes last and
// replaces 3.0.15-1 with 3.0.16-1.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseUpgradableTest,
    ::testing::Values(
        UpgradableCase{"RealListing",
                       fixtureLines("upgradable.txt"),
                       {{"base-files", "12.4+deb12u9"},
                        {"libc6", "2.36-9+deb12u10"},
                        {"raspi-firmware", "1:1.20250305-1"},
                        {"tzdata", "2025b-0+deb12u1"}}},
        UpgradableCase{"HeaderWarningAndBlanksOnly",
                       {"Listing...", "",
                        "WARNING: apt does not have a stable CLI interface. Use with caution in "
                        "scripts.",
                        "Listing... Done"},
                       {}},
        UpgradableCase{"NameWithoutVersion", {"orphan/stable"}, {}},
        UpgradableCase{"LaterLineWins",
                       {"libssl3/stable 3.0.15-1 amd64 [upgradable from: 3.0.14-1]",
                        "libssl3/stable-security 3.0.16-1 amd64 [upgradable from: 3.0.14-1]"},
                       {{"libssl3", "3.0.16-1"}}}),
    [](const auto& case_info) { return case_info.param.name; });

// Two of the five installed lines are dropped: one has no tab, the other starts with one and so
// has no name. The rest come in unsorted as zlib1g, bash, curl.
TEST(MergeInventory, SkipsBadLinesAndSorts) {
  auto got = mergeInventory({"zlib1g\t1:1.2.13", "no tab here", "\t1.0", "bash\t5.2.15-2+b7",
                             "curl\t7.88.1 with spaces\t kept"},
                            {"curl/stable 7.88.1-10+deb12u8 amd64 [upgradable from: 7.88.1]"});
  // The curl version keeps its spaces and second tab, since only the first tab splits the line.
  // Being listed as upgradable fills in both the candidate and the flag; the other two keep an
  // empty candidate and false.
  EXPECT_THAT(got,
              ElementsAre(Package{"bash", "5.2.15-2+b7", "", false},
                          Package{"curl", "7.88.1 with spaces\t kept", "7.88.1-10+deb12u8", true},
                          Package{"zlib1g", "1:1.2.13", "", false}));
}

// Gives each list test a fresh fake, log and task; replies are scripted on fake_ before the task
// runs.
class ListTaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCommander> fake_ = std::make_shared<FakeCommander>();
  Logged log_;
  // Must be declared after fake_: members are initialized in declaration order, and this
  // initializer copies that pointer.
  ListTask task_ = [this] {
    ListTask t;
    t.Cmd = fake_;
    return t;
  }();
};

TEST_F(ListTaskTest, BuildsTheInventory) {
  // Scripts all three queries from saved tool output, so the parsing is tested on whole listings.
  fake_->On("dpkg-query", FakeReply{.lines = fixtureLines("installed.txt")});
  fake_->On("apt list", FakeReply{.lines = fixtureLines("upgradable.txt")});
  fake_->On("apt-get -s autoremove", FakeReply{.lines = fixtureLines("autoremove.txt")});

  auto got = task_.Run(core::Context::Background(), {}, log_.Func());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // libc6 appears twice because the installed listing has it twice; both entries take the one
  // candidate. They are identical, so their undefined order cannot upset this exact comparison.
  // raspi-firmware is in the upgradable listing but not installed, and so is absent. curl has no
  // candidate and lacks that key.
  EXPECT_EQ(
      *got,
      R"({"packages":[)"
      R"({"name":"adduser","installed_version":"3.134","upgradable":false},)"
      R"({"name":"base-files","installed_version":"12.4+deb12u8","candidate_version":"12.4+deb12u9","upgradable":true},)"
      R"({"name":"curl","installed_version":"7.88.1-10+deb12u8","upgradable":false},)"
      R"({"name":"libc6","installed_version":"2.36-9+deb12u9","candidate_version":"2.36-9+deb12u10","upgradable":true},)"
      R"({"name":"libc6","installed_version":"2.36-9+deb12u9","candidate_version":"2.36-9+deb12u10","upgradable":true},)"
      R"({"name":"tzdata","installed_version":"2024b-0+deb12u1","candidate_version":"2025b-0+deb12u1","upgradable":true}],)"
      R"("autoremovable_count":2})");
  // The tools' own lines are data here, not task log.
  EXPECT_THAT(log_.lines, ElementsAre("dpkg-query -W", "apt list --upgradable",
                                      "apt-get -s autoremove", "done"));
  // The order is part of the check: installed, upgradable, then the simulated removal.
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].program, "dpkg-query");
  // The format must arrive as a single argument with a real tab and newline in it, and with the
  // ${...} fields still unexpanded.
  EXPECT_THAT(calls[0].args, ElementsAre("-W", "-f", "${Package}\t${Version}\n"));
  EXPECT_EQ(calls[1].program, "apt");
  EXPECT_THAT(calls[1].args, ElementsAre("list", "--upgradable"));
  EXPECT_EQ(calls[2].program, "apt-get");
  EXPECT_THAT(calls[2].args, ElementsAre("-s", "autoremove"));
}

// The two unscripted queries succeed with no output, which stands for a machine with no packages.
// The list must still be written as [], not left out.
TEST_F(ListTaskTest, EmptyInventoryIsAnEmptyList) {
  // The summary line mentions removal but does not start with "Remv ", so it counts as nothing.
  fake_->On("apt-get -s autoremove",
            FakeReply{.lines = {"0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded."}});

  auto got = task_.Run(core::Context::Background(), {}, log_.Func());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, R"({"packages":[],"autoremovable_count":0})");
}

// Fails the middle query, to show that the first one's output is discarded and the third is never
// started.
TEST_F(ListTaskTest, StopsAtTheFirstFailingCommand) {
  fake_->On("apt list", FakeReply{.lines = {"E: broken cache"}, .exit_status = 100});

  auto got = task_.Run(core::Context::Background(), {}, log_.Func());

  ASSERT_FALSE(got.has_value());
  // Captured output is not logged, so the error is the only place where the tool's own message
  // appears.
  EXPECT_EQ(got.error().Message(), "apt: exit status 100: E: broken cache");
  EXPECT_THAT(fake_->Lines(),
              ElementsAreArray({std::string("dpkg-query -W -f ${Package}\t${Version}\n"),
                                std::string("apt list --upgradable")}));
  // The line for the failing query is logged before it runs, so the log shows where the task
  // ended; "done" is missing.
  EXPECT_THAT(log_.lines, ElementsAre("dpkg-query -W", "apt list --upgradable"));
}

}  // namespace
}  // namespace kelpo::apt
