// wireguard-add-peer, wireguard-remove-peer and wireguard-teardown with a scripted
// command runner: the exact wg and wg-quick commands, log lines, results, refusals and
// failing steps.
#include "internal/agent/wireguard/peers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/agent/task/plan.h"
#include "internal/agent/task/task.h"
#include "internal/agent/wireguard/provision.h"
#include "internal/core/text.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::wireguard {
namespace {

using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::LogLines;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 44 base64 characters, the last one padding, which decode to the 32 bytes a WireGuard key needs.
// Log lines show its first eight characters, "xTIBA5rb".
constexpr char kPeer[] = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// One row for either peer task: the parameters, the scripted command replies, and what the run
// must then call, log and return. An empty want_error means the run must succeed with want_json;
// otherwise want_error is the whole message.
struct PeerCase {
  std::string name;
  bool remove;
  task::Params params;
  // Start of a command line and the reply it gets: "wg set" matches the full "wg set wg0 peer ..."
  // line. A command with no rule succeeds with no output, as both commands of the Add row do.
  std::vector<std::pair<std::string, FakeReply>> rules;
  // Whole command lines in order. An empty list asserts that the parameters were refused before
  // anything ran.
  std::vector<std::string> want_calls;
  // Holds the output of failing commands as well as the task's own lines, since the runner writes
  // both to the same log.
  std::vector<std::string> want_log;
  std::string want_json;        // on success
  std::string want_error = {};  // on failure
};

class PeerTest : public ::testing::TestWithParam<PeerCase> {};

// Builds both tasks over one fake and runs the one the row names. Calls and log are compared after
// a failure too, so a row also fixes how far the run got before it stopped.
TEST_P(PeerTest, Runs) {
  const PeerCase& c = GetParam();
  auto fake = std::make_shared<FakeCommander>();
  for (const auto& [rule, reply] : c.rules) fake->On(rule, reply);
  TempDir tmp;
  PeerTask add;
  add.Cmd = fake;
  // Set because configDir falls back to /etc/wireguard when the field is empty.
  add.ConfigDir = tmp.Join("wg");
  RemovePeerTask remove;
  remove.Cmd = fake;
  remove.ConfigDir = tmp.Join("wg");
  // The two handlers are sibling classes with no conversion between them, so one operand is cast
  // to the base. The other then converts as well, and the reference binds to the chosen object
  // without a copy.
  const task::Task& t = c.remove ? static_cast<const task::Task&>(remove) : add;
  LogLines log;

  auto got = t.Run(core::Context::Background(), c.params, log.Func());

  if (c.want_error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want_json);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want_error);
  }
  // For a failing row the last entry is the command that failed: after a failed "wg set" there
  // must be no "wg-quick save", which would write an unchanged interface over the file.
  EXPECT_EQ(fake->Lines(), c.want_calls);
  EXPECT_EQ(log.Lines(), c.want_log);
}

// Common start of both forms: the add continues it with "allowed-ips ...", the removal with "
// remove". It has to stay above kAddCall, because namespace-scope strings are initialized in the
// order they are written.
const std::string kSet = std::string("wg set wg0 peer ") + kPeer;
// Spelled out instead of built from the task's constants, so that a change of the /32 prefix or of
// the keepalive value fails here.
const std::string kAddCall = kSet + " allowed-ips 10.10.0.5/32 persistent-keepalive 25";
const std::string kSave = "wg-quick save wg0";
const std::string kAdding = "adding peer xTIBA5rb... allowed-ips 10.10.0.5/32";
const task::Params kAdd = {{"peer_public_key", kPeer}, {"peer_overlay_ip", "10.10.0.5"}};
// The same message whether one parameter is missing or both, hence shared by three rows.
const char kAddRequired[] = "wireguard-add-peer: peer_public_key and peer_overlay_ip are required";

// Rows stop at different depths. Refused parameters leave calls and log empty, since the checks
// come before the lock and the first log line. A failed "wg set" leaves one call; a failed save
// leaves two, with no call that undoes the set. Wrapped errors read from the outside in: "wg set
// peer: " from the task, then "wg: exit status 1" from the runner, then the command's output. The
// first field becomes the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerTest,
    ::testing::Values(
        PeerCase{
            "Add",
            false,
            kAdd,
            {},
            {kAddCall, kSave},
            {kAdding, "saving wg0.conf with wg-quick save", "peer added: 10.10.0.5", "done"},
            std::string(R"({"peer_public_key":")") + kPeer + R"(","peer_overlay_ip":"10.10.0.5"})"},
        // The overlay pattern admits "abc=", wg does not: a key is 32 bytes.
        PeerCase{"AddKeyTooShort",
                 false,
                 {{"peer_public_key", "abc="}, {"peer_overlay_ip", "10.10.0.254"}},
                 {},
                 {},
                 {},
                 "",
                 "wireguard-add-peer: invalid peer_public_key"},
        PeerCase{"AddSetFails",
                 false,
                 kAdd,
                 {{"wg set",
                   {.lines = {"Unable to modify interface: No such device"}, .exit_status = 1}}},
                 {kAddCall},
                 {kAdding, "Unable to modify interface: No such device"},
                 "",
                 "wg set peer: wg: exit status 1: Unable to modify interface: No such device"},
        PeerCase{"AddSaveFails",
                 false,
                 kAdd,
                 {{"wg-quick save", {.exit_status = 1}}},
                 {kAddCall, kSave},
                 {kAdding, "saving wg0.conf with wg-quick save"},
                 "",
                 "wg-quick save: wg-quick: exit status 1"},
        PeerCase{"AddNothing", false, {}, {}, {}, {}, "", kAddRequired},
        PeerCase{"AddNoIP", false, {{"peer_public_key", kPeer}}, {}, {}, {}, "", kAddRequired},
        PeerCase{
            "AddNoKey", false, {{"peer_overlay_ip", "10.10.0.5"}}, {}, {}, {}, "", kAddRequired},
        PeerCase{"AddUrlSafeKey",
                 false,
                 {{"peer_public_key", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg-_"},
                  {"peer_overlay_ip", "10.10.0.5"}},
                 {},
                 {},
                 {},
                 "",
                 "wireguard-add-peer: invalid peer_public_key"},
        PeerCase{"AddKeyLooksLikeAnOption",
                 false,
                 {{"peer_public_key", "-x"}, {"peer_overlay_ip", "10.10.0.5"}},
                 {},
                 {},
                 {},
                 "",
                 "wireguard-add-peer: invalid peer_public_key"},
        PeerCase{"AddIPWithSpace",
                 false,
                 {{"peer_public_key", kPeer}, {"peer_overlay_ip", "10.10.0.5 remove"}},
                 {},
                 {},
                 {},
                 "",
                 "wireguard-add-peer: invalid peer_overlay_ip"},
        PeerCase{"Remove",
                 true,
                 {{"peer_public_key", kPeer}},
                 {},
                 {kSet + " remove", kSave},
                 {"removing peer xTIBA5rb...", "saving wg0.conf with wg-quick save", "peer removed",
                  "done"},
                 std::string(R"({"peer_public_key":")") + kPeer + R"("})"},
        PeerCase{"RemoveSetFails",
                 true,
                 {{"peer_public_key", kPeer}},
                 {{"wg set", {.exit_status = 1}}},
                 {kSet + " remove"},
                 {"removing peer xTIBA5rb..."},
                 "",
                 "wg set peer remove: wg: exit status 1"},
        PeerCase{"RemoveSaveFails",
                 true,
                 {{"peer_public_key", kPeer}},
                 {{"wg-quick",
                   {.lines = {"wg-quick: `wg0' is not a WireGuard interface"}, .exit_status = 1}}},
                 {kSet + " remove", kSave},
                 {"removing peer xTIBA5rb...", "saving wg0.conf with wg-quick save",
                  "wg-quick: `wg0' is not a WireGuard interface"},
                 "",
                 "wg-quick save: wg-quick: exit status 1: wg-quick: `wg0' is not a WireGuard "
                 "interface"},
        PeerCase{"RemoveNoKey",
                 true,
                 {},
                 {},
                 {},
                 {},
                 "",
                 "wireguard-remove-peer: peer_public_key is required"},
        PeerCase{"RemoveBadKey",
                 true,
                 {{"peer_public_key", "a_b"}},
                 {},
                 {},
                 {},
                 "",
                 "wireguard-remove-peer: invalid peer_public_key"}),
    [](const auto& case_info) { return case_info.param.name; });

// A spoke's overlay address is a host of the overlay's network other than the hub:
// anything else would route that address (or a whole network) into the overlay.
TEST(PeerAddress, OnlyHostsOfTheOverlayOtherThanTheHub) {
  struct Case {
    const char* ip;
    bool ok;
  } const cases[] = {
      {"10.10.0.2", true},     {"10.10.0.254", true},      {"10.10.0.0", false},
      {"10.10.0.1", false},    {"10.10.0.255", false},     {"10.10.1.5", false},
      {"8.8.8.8", false},      {"10.10.0.5/32", false},    {"010.10.0.5", false},
      {"10.10.0", false},      {"fd00::5", false},         {"::ffff:10.10.0.5", false},
      {"host.example", false}, {"10.10.0.5:51820", false},
  };
  for (const auto& c : cases) {
    // A new fake for each address; with a shared one, the commands of an accepted address would
    // show up in the emptiness check of the next refused one.
    auto fake = std::make_shared<FakeCommander>();
    TempDir tmp;
    PeerTask add;
    add.Cmd = fake;
    add.ConfigDir = tmp.Join("wg");
    auto got = add.Run(core::Context::Background(),
                       {{"peer_public_key", kPeer}, {"peer_overlay_ip", c.ip}}, [](auto) {});
    // Nothing is scripted to fail, so the outcome depends on the address check alone.
    EXPECT_EQ(got.has_value(), c.ok) << c.ip;
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), "wireguard-add-peer: invalid peer_overlay_ip") << c.ip;
      EXPECT_THAT(fake->Calls(), IsEmpty()) << c.ip;
    }
  }
}

// Fixture for teardowns over one fake and one temporary directory. With nothing scripted, the stop
// succeeds and the link listing comes back empty, which means that wg0 is gone.
class TeardownTest : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so fake_ already points to the runner that the
  // task and the assertions share.
  TeardownTest() {
    task_.Cmd = fake_;
    task_.ConfigDir = tmp_.Join("wg");
  }
  core::Result<std::string> run() {
    return task_.Run(core::Context::Background(), {}, log_.Func());
  }

  TempDir tmp_;
  std::shared_ptr<FakeCommander> fake_ = std::make_shared<FakeCommander>();
  TeardownTask task_;
  LogLines log_;
};

// The plain path: the stop succeeds, so the unit is not queried again, and the empty listing makes
// bringDown return before any "wg-quick down". That leaves exactly two commands.
TEST_F(TeardownTest, RemovesTheUnitAndBothFiles) {
  tmp_.Write("wg/wg0.conf", "[Interface]\n", 0600);
  tmp_.Write("wg/wg0.privkey", "key", 0600);
  // Shows that the teardown deletes two files by name and leaves the rest of the directory alone.
  tmp_.Write("wg/other", "kept", 0600);

  auto got = run();

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, R"({"interface":"wg0"})");
  EXPECT_THAT(fake_->Lines(),
              ElementsAre("systemctl disable --now wg-quick@wg0", "ip -o link show"));
  EXPECT_THAT(log_.Lines(),
              ElementsAre("disabling wg-quick@wg0", "wireguard spoke torn down", "done"));
  EXPECT_FALSE(tmp_.Exists("wg/wg0.conf"));
  EXPECT_FALSE(tmp_.Exists("wg/wg0.privkey"));
  EXPECT_TRUE(tmp_.Exists("wg/other"));
}

TEST_F(TeardownTest, NothingThereStillSucceeds) {
  // The rule matches every systemctl command, so the is-active and is-enabled queries get this
  // reply too. Its text is neither "active" nor "enabled", so the failed stop becomes a note. A
  // failing reply without text would count as yes and fail the run.
  fake_->On("systemctl", {.lines = {"Failed to disable unit: Unit file wg-quick@wg0.service "
                                    "does not exist."},
                          .exit_status = 1});

  auto got = run();

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, R"({"interface":"wg0"})");
  // The message appears twice, once as output of the stop and once inside the note. The two
  // queries that follow leave no line of their own.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("disabling wg-quick@wg0",
                          "Failed to disable unit: Unit file wg-quick@wg0.service does not exist.",
                          "note: wg-quick@wg0 was not active (systemctl: exit status 1: Failed to "
                          "disable unit: Unit file wg-quick@wg0.service does not exist.)",
                          "wireguard spoke torn down", "done"));
}

// A listing with one link per line, in which wg0 is not the first and has to be found by its name.
const FakeReply kWg0Listed{.lines = {"1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536",
                                     "7: wg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420"}};

// A wg0 that the unit did not own survives "disable --now": it is taken down before
// the files go, and while it stays the run fails with the files in place.
TEST_F(TeardownTest, AnInterfaceLeftAfterTheUnitIsTakenDownOrFailsTheRun) {
  // `listings` answers successive link listings, and the last entry repeats: the third row has one
  // entry, yet wg0 is seen both before and after "wg-quick down". In the first two rows the
  // second, empty reply means that wg0 has gone.
  struct Case {
    std::vector<FakeReply> listings;
    FakeReply down;
    std::vector<std::string> want_calls;
    std::string want_error;
  } const cases[] = {
      {{kWg0Listed, {}},
       {},
       {"systemctl disable --now wg-quick@wg0", "ip -o link show", "wg-quick down wg0",
        "ip -o link show"},
       ""},
      {{kWg0Listed, {}},
       {.exit_status = 1},
       {"systemctl disable --now wg-quick@wg0", "ip -o link show", "wg-quick down wg0",
        "ip link delete dev wg0", "ip -o link show"},
       ""},
      {{kWg0Listed},
       {},
       {"systemctl disable --now wg-quick@wg0", "ip -o link show", "wg-quick down wg0",
        "ip -o link show"},
       "wireguard-teardown: wg0 still exists after taking it down"},
      {{{.exit_status = 1}},
       {},
       {"systemctl disable --now wg-quick@wg0", "ip -o link show"},
       "wireguard-teardown: list links: ip: exit status 1"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto fake = std::make_shared<FakeCommander>();
    fake->OnSequence("ip -o link show", c.listings);
    fake->On("wg-quick down", c.down);
    TeardownTask t;
    t.Cmd = fake;
    t.ConfigDir = tmp.Join("wg");
    tmp.Write("wg/wg0.conf", "[Interface]\n", 0600);
    tmp.Write("wg/wg0.privkey", "key", 0600);

    auto got = t.Run(core::Context::Background(), {}, [](auto) {});

    // No row contains "systemctl is-active": this runner really executes commands, so recordedOnly
    // is false and bringDown goes straight on to taking wg0 down.
    EXPECT_EQ(fake->Lines(), c.want_calls);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_FALSE(tmp.Exists("wg/wg0.conf"));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_error);
      // The removal loop in Run is reached only after bringDown succeeds, so both files must
      // survive either kind of failure.
      EXPECT_TRUE(tmp.Exists("wg/wg0.conf"));
      EXPECT_TRUE(tmp.Exists("wg/wg0.privkey"));
    }
  }
}

// A plan records the unit's stop without making it. A wg0 there while the unit is
// active goes with the stop as far as the plan can tell, and is known only after it;
// one beside an inactive unit stays, and the plan takes it down. The files go last.
TEST(TeardownPlanTest, AWg0GoesWithAnActiveUnitOrIsTakenDown) {
  // `is_active` is the one input that differs. unitStill compares the printed text, so "inactive"
  // means no whatever its exit status, here 3.
  struct Case {
    FakeReply is_active;
    std::vector<std::string> want_steps;
    std::string want_line;
  } const cases[] = {
      {{.lines = {"active"}},
       {"service systemctl disable --now wg-quick@wg0"},
       "whether wg0 outlives wg-quick@wg0 is known after systemctl disable --now wg-quick@wg0"},
      {{.lines = {"inactive"}, .exit_status = 3},
       {"service systemctl disable --now wg-quick@wg0", "run wg-quick down wg0"},
       "wg0 still exists after stopping wg-quick@wg0 \u2014 taking it down"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string conf = tmp.Write("wg/wg0.conf", "[Interface]\n", 0600);
    const std::string key = tmp.Write("wg/wg0.privkey", "key", 0600);
    auto fake = std::make_shared<FakeCommander>();
    fake->On("ip -o link show", kWg0Listed);
    fake->On("systemctl is-active", c.is_active);
    // The recorder passes queries on to the fake and keeps changes as steps, so the fake sees
    // reads only.
    auto plan = std::make_shared<task::Recorder>(fake);
    TeardownTask t;
    t.Cmd = plan;
    t.ConfigDir = tmp.Join("wg");
    LogLines log;

    auto got = t.Run(core::Context::Background(), {}, log.Func());

    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // One listing in both rows. With an active unit bringDown returns before the way down;
    // otherwise it returns once "wg-quick down wg0" is recorded, because a second listing would
    // still show wg0.
    EXPECT_THAT(fake->Lines(), ElementsAre("ip -o link show", "systemctl is-active wg-quick@wg0"));
    // Flattens each step to its kind and its command line, or its path when it has no command:
    // "run wg-quick down wg0", or "remove " and the path of wg0.conf.
    std::vector<std::string> steps;
    for (const task::PlanStep& step : plan->Steps()) {
      steps.push_back(step.Kind + " " +
                      (step.Argv.empty() ? step.Path : core::Join(step.Argv, " ")));
    }
    std::vector<std::string> want = c.want_steps;
    // The removals close both plans, even where the fate of wg0 is still open, since bringDown
    // reports success there.
    want.insert(want.end(), {"remove " + conf, "remove " + key});
    EXPECT_EQ(steps, want);
    EXPECT_THAT(log.Lines(), ::testing::Contains(c.want_line));
    EXPECT_TRUE(tmp.Exists("wg/wg0.conf"));
    EXPECT_TRUE(tmp.Exists("wg/wg0.privkey"));
  }
}

TEST_F(TeardownTest, AFileThatCannotGoStopsTheRun) {
  // A non-empty directory named like the file: unlink fails with "is a directory".
  tmp_.Write("wg/wg0.conf/inner", "x");
  // The key file comes second in the removal loop, so its survival shows that the loop stopped at
  // the first error.
  tmp_.Write("wg/wg0.privkey", "key", 0600);

  auto got = run();

  ASSERT_FALSE(got.has_value());
  const std::string path = tmp_.Join("wg/wg0.conf");
  // The path appears twice: first from the task's wrapper, then from the file system error inside
  // it.
  EXPECT_EQ(got.error().Message(),
            "wireguard-teardown: remove " + path + ": remove " + path + ": is a directory");
  // The errno must stay readable through the wrapping, not just in the text.
  EXPECT_TRUE(got.error().IsErrno(EISDIR));
  // The key stays when the file before it could not be removed.
  EXPECT_TRUE(tmp_.Exists("wg/wg0.privkey"));
  // The closing lines are logged only after both removals, so a failed one leaves just the first
  // line.
  EXPECT_THAT(log_.Lines(), ElementsAre("disabling wg-quick@wg0"));
}

}  // namespace
}  // namespace kelpo::wireguard

namespace kelpo::wireguard {
namespace {

// A refused value cannot change between attempts: the run policy gives up after the
// first, with no retry line and no command run.
TEST(OverlayRefusals, EndAfterOneAttempt) {
  auto fake = std::make_shared<FakeCommander>();
  TempDir tmp;
  auto add = std::make_shared<PeerTask>();
  auto remove = std::make_shared<RemovePeerTask>();
  auto spoke = std::make_shared<SpokeTask>();
  // One fake for all three handlers, so the single check after the loop covers every row.
  add->Cmd = remove->Cmd = spoke->Cmd = fake;
  add->ConfigDir = remove->ConfigDir = spoke->ConfigDir = tmp.Join("wg");
  // Attempts are counted by the runner, not by the handlers, so the tasks are run through it here
  // instead of directly.
  const task::Runner runner = task::Runner::NewRunner({add, remove, spoke});
  struct Case {
    std::string type;
    task::Params params;
    std::string want;
  };
  // The spoke row lacks only master_endpoint, but the message names all three required parameters.
  const Case cases[] = {
      {"wireguard-add-peer",
       {{"peer_public_key", "abc"}, {"peer_overlay_ip", "10.10.0.5"}},
       "wireguard-add-peer: invalid peer_public_key"},
      {"wireguard-remove-peer", {}, "wireguard-remove-peer: peer_public_key is required"},
      {"wireguard-spoke",
       {{"overlay_ip", "10.10.0.5"}, {"master_public_key", kPeer}},
       "wireguard-spoke: overlay_ip, master_public_key and master_endpoint are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    LogLines log;
    auto got = runner.Run(core::Context::Background(), c.type, c.params, log.Func());
    ASSERT_FALSE(got.has_value());
    // The runner puts its own prefix before the task's message: task "wireguard-remove-peer"
    // failed after 1 attempts: wireguard-remove-peer: peer_public_key is required.
    EXPECT_EQ(got.error().Message(), "task \"" + c.type + "\" failed after 1 attempts: " + c.want);
    EXPECT_THAT(log.Lines(), IsEmpty());
  }
  EXPECT_THAT(fake->Lines(), IsEmpty());
}

}  // namespace
}  // namespace kelpo::wireguard
