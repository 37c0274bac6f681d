// Tests of the role detection, k3s-verify's verdicts and k3s-repair with a scripted
// command runner.
#include "internal/agent/k3s/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/system/capture.h"
#include "internal/core/text.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::k3s {
namespace {

using internal::deriveVerdict;
using internal::parseAgentJoinResult;

using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Covers the overload without a runner, where the answer rests on the files alone. The table holds
// all four combinations of the two unit files. The row with both fixes the precedence: a version
// that looked for k3s.service first would answer "master" there.
TEST(LocalRole, TheAgentsUnitWins) {
  struct Case {
    bool agent, server;
    const char* want;
  } const cases[] = {
      {true, true, "worker"},
      {true, false, "worker"},
      {false, true, "master"},
      {false, false, ""},
  };
  for (const auto& c : cases) {
    // Each row gets its own directory, so that no row finds the files of an earlier one. With a
    // shared directory the last row, which expects an empty role, would still see both units.
    TempDir dir;
    if (c.agent) dir.Write("k3s-agent.service", "[Unit]\n");
    if (c.server) dir.Write("k3s.service", "[Unit]\n");
    // The two flags are streamed into the failure message, where the row with the agent alone
    // reads "truefalse".
    EXPECT_EQ(LocalRole(dir.Path()), c.want) << c.agent << c.server;
  }
}

// What runs decides where both unit files exist: a master whose old join left an
// agent unit behind is still the master, so that its repair never rejoins it as an
// agent. Elsewhere no command runs.
TEST(LocalRole, WithBothUnitsARunningOrEnabledServerIsTheMaster) {
  const FakeReply enabled{.lines = {"enabled"}};
  // These replies follow systemctl's habits: is-enabled exits with 1 for a disabled unit and
  // is-active with 3 for an inactive one. A non-zero exit together with a word is therefore an
  // answer and not a failed query.
  const FakeReply disabled{.lines = {"disabled"}, .exit_status = 1};
  const FakeReply active{.lines = {"active"}};
  const FakeReply inactive{.lines = {"inactive"}, .exit_status = 3};
  // A non-zero exit without a word, so systemctl has told nothing about the unit. The row that
  // uses it for both queries expects "worker": silence is not taken as proof of a server.
  const FakeReply silent_failure{.exit_status = 1};
  struct Case {
    bool agent, server;
    FakeReply is_enabled, is_active;
    const char* want;
    // The exact commands in their order. They also fix the short cut: once is-enabled says
    // "enabled" there is no is-active call, while "disabled" or silence leads to the second
    // question. An empty list means that the files alone gave the answer.
    std::vector<std::string> want_calls;
  } const cases[] = {
      {true, true, enabled, inactive, "master", {"systemctl is-enabled k3s"}},
      {true,
       true,
       disabled,
       active,
       "master",
       {"systemctl is-enabled k3s", "systemctl is-active k3s"}},
      {true,
       true,
       disabled,
       inactive,
       "worker",
       {"systemctl is-enabled k3s", "systemctl is-active k3s"}},
      {true,
       true,
       silent_failure,
       silent_failure,
       "worker",
       {"systemctl is-enabled k3s", "systemctl is-active k3s"}},
      {true, false, enabled, active, "worker", {}},
      {false, true, disabled, inactive, "master", {}},
      {false, false, enabled, active, "", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.agent) dir.Write("k3s-agent.service", "[Unit]\n");
    if (c.server) dir.Write("k3s.service", "[Unit]\n");
    FakeCommander fake;
    // Both replies are registered for every row, also for the rows that must run nothing. The row
    // with the agent's unit alone has a server that would answer enabled and active, yet it
    // expects "worker" and no calls, so a needless query would show up in two ways.
    fake.On("systemctl is-enabled k3s", c.is_enabled);
    fake.On("systemctl is-active k3s", c.is_active);
    EXPECT_EQ(LocalRole(core::Context::Background(), fake, dir.Path()), c.want)
        << c.agent << c.server << " " << ::testing::PrintToString(fake.Lines());
    EXPECT_EQ(fake.Lines(), c.want_calls);
  }
}

// A node whose probes all answer well, as one set of rules; a case overrides some.
using Rules = std::vector<std::pair<std::string, FakeReply>>;

const FakeReply kActive{.lines = {"active"}};
// Exit status 3 has to come out of isActive as a plain false. If it were taken as an error,
// VerifyTask would leave through its early degraded return and the "enabled but inactive" cases
// could not pass.
const FakeReply kInactive{.lines = {"inactive"}, .exit_status = 3};
const FakeReply kEnabled{.lines = {"enabled"}};
const FakeReply kDisabled{.lines = {"disabled"}, .exit_status = 1};
// This reply carries an error in place of output and exit status, as for a program that could not
// be started. binaryVersion then has no first line to return, hands back the error, and
// BinaryPresent stays false.
const FakeReply kNotFound{.error = "k3s: exec: \"k3s\": executable file not found in $PATH"};

// The current run of the service; only its journal lines count.
constexpr char kInvocation[] = "0123456789abcdef0123456789abcdef";

Rules healthyWorker() {
  // The agent's rules stand before those of "k3s", whose text is also the beginning of the agent's
  // commands; as the earlier rule wins, the server's replies cannot answer for the agent. The
  // version reply has a space at each end and a second line. The expected JSON shows neither,
  // which checks that binaryVersion takes the first line and trims it.
  return {
      {"systemctl is-active k3s-agent", kActive},
      {"systemctl is-enabled k3s-agent", kEnabled},
      {"k3s --version", {.lines = {" k3s version v1.30.2+k3s1 (aa4794b9) ", "go version go1.22"}}},
      {"systemctl is-active k3s", kInactive},
      {"systemctl is-enabled k3s", kDisabled},
      {"systemctl show --property=InvocationID --value", {.lines = {kInvocation}}},
      {"journalctl", {.lines = {"-- No entries --"}}},
      {"curl", {.lines = {"401"}}},
  };
}

Rules healthyMaster() {
  // There is no rule for the agent's unit or for curl, because a master run asks about neither.
  // The call lists of the master cases confirm this, even where a hub address is given.
  return {
      {"systemctl is-active k3s", kActive},
      {"systemctl is-enabled k3s", kEnabled},
      {"k3s --version", {.lines = {"k3s version v1.30.2+k3s1 (aa4794b9)"}}},
      {"systemctl show --property=InvocationID --value", {.lines = {kInvocation}}},
      {"journalctl", {.lines = {"-- No entries --"}}},
  };
}

// An override may be shorter than the rules it replaces: "systemctl is-enabled" without a unit
// answers for the agent and the server at once. The base rules stay in the list behind it, so
// commands that no override matches still get their healthy replies.
Rules with(Rules base, const Rules& overrides) {
  // Earlier rules win in the fake, so the overrides go first.
  Rules out = overrides;
  out.insert(out.end(), base.begin(), base.end());
  return out;
}

// The commands of a worker run without a hub address, in the order in which VerifyTask::Run issues
// them. A missing binary or a failed is-enabled does not shorten the list. A failed first query
// does, and so does a missing invocation ID, which leaves out the journalctl line. A probe added
// to Run needs its line here.
const std::vector<std::string> kWorkerCalls{
    "systemctl is-active k3s-agent",
    "systemctl is-enabled k3s-agent",
    "k3s --version",
    "systemctl is-active k3s",
    "systemctl is-enabled k3s",
    "systemctl show --property=InvocationID --value k3s-agent",
    "journalctl _SYSTEMD_INVOCATION_ID=0123456789abcdef0123456789abcdef -n 200 --no-pager",
};

// The first list is taken by value, so the shared constant is copied before it grows. Appending is
// enough for the hub probe, since Run makes it after all the others.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The complete command line, so a changed flag or time limit fails the hub cases. The braces are
// single because this text does not pass through fmt::format.
const char* const kHubProbe =
    "curl -g -k -s -o /dev/null -m 3 -w %{http_code} https://10.10.0.1:6443/";
// Run logs this before curl starts, so the hub cases expect it whether the hub answers, times out
// or stays silent.
const char* const kHubLog =
    "checking hub:6443 reachability (routing signal only, never a health pass)";

// One run of VerifyTask: its parameters and scripted replies, then three views of what it did.
// Commands, log lines and JSON are each compared in full, so an extra probe fails a case even when
// the verdict is right.
struct VerifyCase {
  // The generator at the end of the suite makes this the test's name. GoogleTest accepts only
  // letters, digits and underscores there, and two cases must not share a name.
  std::string name;
  task::Params params;
  // The order matters, because the first rule that matches a command gives the reply.
  Rules rules;
  std::vector<std::string> want_calls;
  // A run that reaches the verdict logs it and then "done". The run whose service query fails ends
  // with the reason for that and has no "done" line.
  std::vector<std::string> want_log;
  // Compared as text and not as parsed JSON, so the order of the keys counts, and so does the
  // absence of those left out when empty, such as "role", "binary_version" and "reason".
  std::string want_json;
};

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, ReportsTheProbesAndTheVerdict) {
  const VerifyCase& c = GetParam();
  auto fake = std::make_shared<FakeCommander>();
  // Registering in list order keeps the precedence that with() has set up.
  for (const auto& [rule, reply] : c.rules) fake->On(rule, reply);
  VerifyTask t;
  t.Cmd = fake;
  std::vector<std::string> lines;
  // The lambda copies each line into a string, because a string_view may not outlive the logger's
  // text.
  auto got = t.Run(core::Context::Background(), c.params,
                   [&](std::string_view l) { lines.emplace_back(l); });
  // All cases expect a result, also the down and degraded ones, since a broken node is a finding
  // and not an error of the run. The assertion stops the test here, before a failed result would
  // be dereferenced.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want_json);
  EXPECT_THAT(fake->Lines(), ElementsAreArray(c.want_calls));
  EXPECT_THAT(lines, ElementsAreArray(c.want_log));
}

// Each case starts from a healthy node and overrides the replies it is about. Some are best read
// in pairs. The hub's "401" and "000" both end healthy and differ in hub_reachable. "certificate"
// is a stale CA, "Certificate" is not. A rogue server that is merely enabled leaves the node
// healthy, a running one takes it down. BinaryMissingAlone also has an inactive service, yet it
// lists a single reason.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, VerifyTest,
    ::
        testing::
            Values(
                // The hub's refusal of an anonymous request still proves the route.
                VerifyCase{
                    "HealthyWorkerHubAnswers401",
                    {{"role", "worker"}, {"hub_overlay_ip", "10.10.0.1"}},
                    healthyWorker(),
                    plus(kWorkerCalls, {kHubProbe}),
                    {"checking k3s-agent service state", kHubLog, "k3s verdict: healthy", "done"},
                    R"j({"role":"worker","service_name":"k3s-agent","service_active":true,"service_enabled":true,"binary_present":true,"binary_version":"k3s version v1.30.2+k3s1 (aa4794b9)","rogue_server_checked":true,"rogue_server_active":false,"rogue_server_enabled":false,"stale_ca":false,"node_password_rejected":false,"hub_overlay_ip":"10.10.0.1","hub_reachable":true,"hub_reachability_checked":true,"probe_unavailable":false,"verdict":"healthy"})j"},
                VerifyCase{
                    "HubUnreachableDoesNotChangeTheVerdict",
                    {{"hub_overlay_ip", "10.10.0.1"}},
                    with(healthyWorker(), {{"curl", {.lines = {"000"}, .exit_status = 28}}}),
                    plus(kWorkerCalls, {kHubProbe}),
                    {"checking k3s-agent service state", kHubLog, "k3s verdict: healthy", "done"},
                    R"j({"service_name":"k3s-agent","service_active":true,"service_enabled":true,"binary_present":true,"binary_version":"k3s version v1.30.2+k3s1 (aa4794b9)","rogue_server_checked":true,"rogue_server_active":false,"rogue_server_enabled":false,"stale_ca":false,"node_password_rejected":false,"hub_overlay_ip":"10.10.0.1","hub_reachable":false,"hub_reachability_checked":true,"probe_unavailable":false,"verdict":"healthy"})j"},
                VerifyCase{
                    "HubSilentIsUnreachableAndADownVerdictStays",
                    {{"hub_overlay_ip", "10.10.0.1"}},
                    with(healthyWorker(), {{"curl", {.exit_status = 7}},
                                           {"systemctl is-active k3s-agent", kInactive}}),
                    plus(kWorkerCalls, {kHubProbe}),
                    {"checking k3s-agent service state", kHubLog,
                     "k3s verdict: down (k3s-agent is enabled but inactive)", "done"},
                    R"j({"service_name":"k3s-agent","service_active":false,"service_enabled":true,"binary_present":true,"binary_version":"k3s version v1.30.2+k3s1 (aa4794b9)","rogue_server_checked":true,"rogue_server_active":false,"rogue_server_enabled":false,"stale_ca":false,"node_password_rejected":false,"hub_overlay_ip":"10.10.0.1","hub_reachable":false,"hub_reachability_checked":true,"probe_unavailable":false,"verdict":"down","reason":"k3s-agent is enabled but inactive"})j"},
                VerifyCase{
                    "StaleCANamesTheAgentJournal",
                    {{"role", "worker"}},
                    with(healthyWorker(),
                         {{"journalctl",
                           {.lines = {"Jun 10 k3s[812]: level=error msg=\"failed to get CA certs: "
                                      "x509: certificate signed by unknown authority\""}}}}),
                    kWorkerCalls,
                    {"checking k3s-agent service state",
                     "k3s verdict: down (stale cluster CA (x509: certificate signed by unknown "
                     "authority "
                     "in the k3s-agent journal))",
                     "done"},
                    R"j({"role":"worker","service_name":"k3s-agent","service_active":true,"service_enabled":true,"binary_present":true,"binary_version":"k3s version v1.30.2+k3s1 (aa4794b9)","rogue_server_checked":true,"rogue_server_active":false,"rogue_server_enabled":false,"stale_ca":true,"node_password_rejected":false,"hub_reachable":false,"hub_reachability_checked":false,"probe_unavailable":false,"verdict":"down","reason":"stale cluster CA (x509: certificate signed by unknown authority in the k3s-agent journal)"})j"},
                VerifyCase{
                    "PasswordRejectedInAnyCase",
                    {{"role", "worker"}},
                    with(healthyWorker(),
                         {{"journalctl",
                           {.lines =
                                {"Jun 10 k3s[812]: Node password Rejected, duplicate hostname"}}}}),
                    kWorkerCalls,
                    {"checking k3s-agent service state",
                     "k3s verdict: down (node password rejected (duplicate hostname or a stale "
                     "node-passwd entry on the master))",
                     "done"},
                    R"j({"role":"worker","service_name":"k3s-agent","service_active":true,"service_enabled":true,"binary_present":true,"binary_version":"k3s version v1.30.2+k3s1 (aa4794b9)","rogue_server_checked":true,"rogue_server_active":false,"rogue_server_enabled":false,"stale_ca":false,"node_password_rejected":true,"hub_reachable":false,"hub_reachability_checked":false,"probe_unavailable":false,"verdict":"down","reason":"node password rejected (duplicate hostname or a stale node-passwd entry on the master)"})j"},
                // The journal's case matters for the CA pattern.
                VerifyCase{
                    "StaleCAIsMatchedWithItsCase",
                    {{"role", "worker"}},
                    with(healthyWorker(),
                         {{"journalctl",
                           {.lines = {"x509: Certificate signed by unknown authority"}}}}),
                    kWorkerCalls,
                    {"checking k3s-agent service state", "k3s verdict: healthy", "done"},
                    R"j({"role":"worker","service_name":"k3s-agent","service_active":true,"service_enabled":true,"binary_present":true,"binary_version":"k3s version v1.30.2+k3s1 (aa4794b9)","rogue_server_checked":true,"rogue_server_active":false,"rogue_server_enabled":false,"stale_ca":false,"node_password_rejected":false,"hub_reachable":false,"hub_reachability_checked":false,"probe_unavailable":false,"verdict":"healthy"})j"},
                // A master is never checked for a rogue server nor probes the hub.
                VerifyCase{
                    "MasterEnabledButInactive",
                    {{"role", "master"}, {"hub_overlay_ip", "10.10.0.1"}},
                    with(healthyMaster(), {{"systemctl is-active k3s", kInactive}}),
                    {"systemctl is-active k3s", "systemctl is-enabled k3s", "k3s --version",
                     "systemctl show --property=InvocationID --value k3s",
                     "journalctl _SYSTEMD_INVOCATION_ID=0123456789abcdef0123456789abcdef -n 200 "
                     "--no-pager"},
                    {"checking k3s service state",
                     "k3s verdict: down (k3s is enabled but inactive)", "done"},
                    R"j({"role":"master","service_name":"k3s","service_active":false,"service_enabled":true,"binary_present":true,"binary_version":"k3s version v1.30.2+k3s1 (aa4794b9)","rogue_server_checked":false,"rogue_server_active":false,"rogue_server_enabled":false,"stale_ca":false,"node_password_rejected":false,"hub_overlay_ip":"10.10.0.1","hub_reachable":false,"hub_reachability_checked":false,"probe_unavailable":false,"verdict":"down","reason":"k3s is enabled but inactive"})j"},
                VerifyCase{
                    "MasterDisabledAndInactive",
                    {{"role", "master"}},
                    with(healthyMaster(), {{"systemctl is-active k3s", kInactive},
                                           {"systemctl is-enabled k3s", kDisabled}}),
                    {"systemctl is-active k3s", "systemctl is-enabled k3s", "k3s --version",
                     "systemctl show --property=InvocationID --value k3s",
                     "journalctl _SYSTEMD_INVOCATION_ID=0123456789abcdef0123456789abcdef -n 200 "
                     "--no-pager"},
                    {"checking k3s service state", "k3s verdict: down (k3s is not active)", "done"},
                    R"j({"role":"master","service_name":"k3s","service_active":false,"service_enabled":false,"binary_present":true,"binary_version":"k3s version v1.30.2+k3s1 (aa4794b9)","rogue_server_checked":false,"rogue_server_active":false,"rogue_server_enabled":false,"stale_ca":false,"node_password_rejected":false,"hub_reachable":false,"hub_reachability_checked":false,"probe_unavailable":false,"verdict":"down","reason":"k3s is not active"})j"},
                VerifyCase{
                    "BinaryMissingAlone",
                    {{"role", "worker"}},
                    with(healthyWorker(), {{"k3s --version", kNotFound},
                                           {"systemctl is-active k3s-agent", kInactive}}),
                    kWorkerCalls,
                    {"checking k3s-agent service state", "k3s verdict: down (k3s binary not found)",
                     "done"},
                    R"j({"role":"worker","service_name":"k3s-agent","service_active":false,"service_enabled":true,"binary_present":false,"rogue_server_checked":true,"rogue_server_active":false,"rogue_server_enabled":false,"stale_ca":false,"node_password_rejected":false,"hub_reachable":false,"hub_reachability_checked":false,"probe_unavailable":false,"verdict":"down","reason":"k3s binary not found"})j"},
                VerifyCase{
                    "StaleCAThenRogueServer",
                    {{"role", "worker"}},
                    with(healthyWorker(),
                         {{"systemctl is-active k3s", kActive},
                          {"systemctl is-enabled k3s", kEnabled},
                          {"journalctl",
                           {.lines = {"x509: certificate signed by unknown authority"}}}}),
                    kWorkerCalls,
                    {"checking k3s-agent service state", "rogue standalone k3s server detected",
                     "k3s verdict: down (stale cluster CA (x509: certificate signed by unknown "
                     "authority "
                     "in the k3s-agent journal); rogue standalone k3s server (k3s.service) is "
                     "running — "
                     "holds 6444 and carries its own CA)",
                     "done"},
                    R"j({"role":"worker","service_name":"k3s-agent","service_active":true,"service_enabled":true,"binary_present":true,"binary_version":"k3s version v1.30.2+k3s1 (aa4794b9)","rogue_server_checked":true,"rogue_server_active":true,"rogue_server_enabled":true,"stale_ca":true,"node_password_rejected":false,"hub_reachable":false,"hub_reachability_checked":false,"probe_unavailable":false,"verdict":"down","reason":"stale cluster CA (x509: certificate signed by unknown authority in the k3s-agent journal); rogue standalone k3s server (k3s.service) is running — holds 6444 and carries its own CA"})j"},
                // An enabled rogue server that is not running is reported but not down.
                VerifyCase{
                    "RogueServerEnabledOnly",
                    {},
                    with(healthyWorker(), {{"systemctl is-enabled k3s", kEnabled}}),
                    kWorkerCalls,
                    {"checking k3s-agent service state", "k3s verdict: healthy", "done"},
                    R"j({"service_name":"k3s-agent","service_active":true,"service_enabled":true,"binary_present":true,"binary_version":"k3s version v1.30.2+k3s1 (aa4794b9)","rogue_server_checked":true,"rogue_server_active":false,"rogue_server_enabled":true,"stale_ca":false,"node_password_rejected":false,"hub_reachable":false,"hub_reachability_checked":false,"probe_unavailable":false,"verdict":"healthy"})j"},
                // Secondary queries that cannot answer degrade quietly.
                VerifyCase{
                    "SecondaryProbesFailQuietly",
                    {},
                    with(healthyWorker(),
                         {{"systemctl is-enabled", {.error = "systemctl: signal: killed"}},
                          {"journalctl", {.lines = {" "}, .exit_status = 1}}}),
                    kWorkerCalls,
                    {"checking k3s-agent service state",
                     "journal scan unavailable: journalctl: exit status 1", "k3s verdict: healthy",
                     "done"},
                    R"j({"service_name":"k3s-agent","service_active":true,"service_enabled":false,"binary_present":true,"binary_version":"k3s version v1.30.2+k3s1 (aa4794b9)","rogue_server_checked":true,"rogue_server_active":false,"rogue_server_enabled":false,"stale_ca":false,"node_password_rejected":false,"hub_reachable":false,"hub_reachability_checked":false,"probe_unavailable":false,"verdict":"healthy"})j"},
                VerifyCase{
                    "ServiceQueryUnavailable",
                    {{"role", "worker"}, {"hub_overlay_ip", "10.10.0.1"}},
                    with(healthyWorker(),
                         {{"systemctl is-active k3s-agent",
                           {.error = "systemctl: exec: \"systemctl\": executable file not found in "
                                     "$PATH"}}}),
                    {"systemctl is-active k3s-agent"},
                    {"checking k3s-agent service state",
                     "k3s probe unavailable: systemctl: exec: \"systemctl\": executable file not "
                     "found "
                     "in $PATH"},
                    R"j({"role":"worker","service_name":"k3s-agent","service_active":false,"service_enabled":false,"binary_present":false,"rogue_server_checked":false,"rogue_server_active":false,"rogue_server_enabled":false,"stale_ca":false,"node_password_rejected":false,"hub_overlay_ip":"10.10.0.1","hub_reachable":false,"hub_reachability_checked":false,"probe_unavailable":true,"verdict":"degraded","reason":"k3s probe unavailable: systemctl: exec: \"systemctl\": executable file not found in $PATH"})j"},
                // A failing journal query that printed something is still read.
                VerifyCase{
                    "FailedJournalWithOutputIsRead",
                    {{"role", "worker"}},
                    with(healthyWorker(),
                         {{"journalctl", {.lines = {"password rejected"}, .exit_status = 1}}}),
                    kWorkerCalls,
                    {"checking k3s-agent service state",
                     "k3s verdict: down (node password rejected (duplicate hostname or a stale "
                     "node-passwd entry on the master))",
                     "done"},
                    R"j({"role":"worker","service_name":"k3s-agent","service_active":true,"service_enabled":true,"binary_present":true,"binary_version":"k3s version v1.30.2+k3s1 (aa4794b9)","rogue_server_checked":true,"rogue_server_active":false,"rogue_server_enabled":false,"stale_ca":false,"node_password_rejected":true,"hub_reachable":false,"hub_reachability_checked":false,"probe_unavailable":false,"verdict":"down","reason":"node password rejected (duplicate hostname or a stale node-passwd entry on the master)"})j"}),
    [](const auto& case_info) { return case_info.param.name; });

// The hub address reaches curl's URL: only an IP literal, IPv6 in brackets, with
// globbing off; anything else fails the run before any probe.
TEST(VerifyHubAddress, OnlyIPLiteralsReachTheURL) {
  // The braces and the bracketed range are curl's globbing forms, in which one text stands for
  // several hosts. Other refused rows bring their own port, path, zone or brackets. Brackets are
  // refused even around a valid IPv6 address, because URLHost adds them itself, as the second row
  // shows.
  struct Case {
    const char* hub;
    const char* want_url;  // nullptr: refused
  } const cases[] = {
      {"10.10.0.1", "https://10.10.0.1:6443/"},
      {"fd00::1", "https://[fd00::1]:6443/"},
      {"127.0.0.{1,2}", nullptr},
      {"10.9.9.[2-5]", nullptr},
      {"evil.example:443/x?", nullptr},
      {"[fd00::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"10.10.0.1:6443", nullptr},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeCommander>();
    // The healthy rules are registered for the refused rows too. Their empty call list therefore
    // comes from the early return and not from a lack of replies.
    for (const auto& [rule, reply] : healthyWorker()) fake->On(rule, reply);
    VerifyTask t;
    t.Cmd = fake;
    // No role is given, which counts as a worker. With "master" the address would still be parsed,
    // but curl would not run and the check of the last command would fail.
    auto got = t.Run(core::Context::Background(), {{"hub_overlay_ip", c.hub}}, system::discard);
    if (c.want_url == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.hub;
      // The refused text appears quoted in the message, so the reader can see exactly which
      // characters were passed in.
      EXPECT_EQ(got.error().Message(),
                fmt::format("k3s-verify: invalid hub_overlay_ip {}", core::Quote(c.hub)));
      EXPECT_THAT(fake->Calls(), IsEmpty()) << c.hub;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.hub;
    // The hub probe is the last command of a worker run, so back() is the curl line. The doubled
    // braces are fmt's escape and come out as single ones.
    EXPECT_EQ(fake->Lines().back(),
              fmt::format("curl -g -k -s -o /dev/null -m 3 -w %{{http_code}} {}", c.want_url));
  }
}

// Journal lines of an earlier run do not count: the scan reads the current run's
// invocation only, and without one there is nothing to read.
TEST(VerifyJournal, OnlyTheCurrentRunCounts) {
  auto fake = std::make_shared<FakeCommander>();
  // Registered ahead of the healthy rules, so it wins over their invocation ID. The empty line
  // stands for a unit without a run: its length is 0 where currentRun asks for 32.
  fake->On("systemctl show --property=InvocationID --value", {.lines = {""}});
  for (const auto& [rule, reply] : healthyWorker()) fake->On(rule, reply);
  VerifyTask t;
  t.Cmd = fake;
  std::vector<std::string> lines;
  auto got = t.Run(core::Context::Background(), {{"role", "worker"}},
                   [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(got.has_value());
  // An empty ID would leave journalctl with a match that names no run, so the command must not be
  // issued at all.
  EXPECT_THAT(fake->Lines(),
              ::testing::Not(::testing::Contains(::testing::StartsWith("journalctl"))));
  EXPECT_THAT(lines, ::testing::Contains("journal scan unavailable: k3s-agent has no run to read"));
  // The skipped scan leaves both journal flags false and does not raise ProbeUnavailable. The
  // verdict then follows from the service and the binary, which are fine here.
  EXPECT_THAT(*got, ::testing::HasSubstr(R"("verdict":"healthy")"));
}

TEST(DeriveVerdict, UnavailableProbesWithoutADownReasonDegrade) {
  // The flags are set by hand because Run does not lead to this branch: where it raises
  // ProbeUnavailable, it writes the verdict itself and returns.
  VerifyResult r;
  r.ServiceName = "k3s-agent";
  // An active service and a present binary are needed here. Both flags are false by default, and
  // either one left so would add a down reason that hides the degraded branch.
  r.ServiceActive = true;
  r.BinaryPresent = true;
  r.ProbeUnavailable = true;
  deriveVerdict(r);
  EXPECT_EQ(r.Verdict, "degraded");
  EXPECT_EQ(r.Reason, "k3s probe partially unavailable");
  EXPECT_EQ(internal::reasonSuffix(r), " (k3s probe partially unavailable)");

  // ProbeUnavailable is still set, so this shows the ranking: one down reason outweighs an
  // unavailable probe. The same result is judged a second time, and the new verdict replaces the
  // old one.
  r.NodePasswordRejected = true;
  deriveVerdict(r);
  EXPECT_EQ(r.Verdict, "down");

  // A new result drops both flags set above. With NodePasswordRejected left over, the verdict
  // would stay "down" and the healthy branch would not be reached.
  r = VerifyResult();
  r.ServiceName = "k3s";
  r.ServiceActive = true;
  r.BinaryPresent = true;
  // A reason left from before, which the healthy branch has to clear. Otherwise it would follow
  // the verdict in the log line and appear in the JSON.
  r.Reason = "stale";
  deriveVerdict(r);
  EXPECT_EQ(r.Verdict, "healthy");
  EXPECT_EQ(r.Reason, "");
  EXPECT_EQ(internal::reasonSuffix(r), "");
}

// ---- k3s-repair

TEST(Repair, MasterIsEnabledAndRestartedOnly) {
  // No rules are registered, so both systemctl calls get the fake's reply for unscripted commands.
  // The test relies on that reply being a success.
  auto fake = std::make_shared<FakeCommander>();
  RepairTask t;
  t.Cmd = fake;
  std::vector<std::string> lines;
  // "server_url" belongs to the join. Its presence does not turn the repair into a rejoin, since
  // the role alone chooses the path.
  auto got = t.Run(core::Context::Background(), {{"role", "master"}, {"server_url", "x"}},
                   [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // There is no "agent_join" key, because the optional member is empty on this path, whereas a
  // worker's document lacks "restarted" instead.
  EXPECT_EQ(*got, R"j({"role":"master","mode":"master-restart","restarted":true})j");
  // The match is exact, so any further command, such as an installer or a stop, would fail the
  // test. The order counts as well: enable, then restart.
  EXPECT_THAT(fake->Lines(), ElementsAre("systemctl enable k3s", "systemctl restart k3s"));
  EXPECT_THAT(lines, ElementsAre("repairing k3s (master): non-destructive ensure/restart — never "
                                 "reinstalling the control plane",
                                 "done"));
}

TEST(Repair, MasterFailuresNameTheStep) {
  struct Case {
    const char* rule;
    const char* error;
    // The calls show where the repair stopped. After a failed enable there must be no restart, so
    // the server that may still be running is left alone.
    std::vector<std::string> calls;
  } const cases[] = {
      {"systemctl enable",
       "k3s-repair: enable k3s: systemctl: exit status 1: boom",
       {"systemctl enable k3s"}},
      {"systemctl restart",
       "k3s-repair: restart k3s: systemctl: exit status 1: boom",
       {"systemctl enable k3s", "systemctl restart k3s"}},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeCommander>();
    // The rule names just the subcommand, so the other systemctl call still succeeds and each row
    // fails at one known step.
    fake->On(c.rule, {.lines = {"boom"}, .exit_status = 1});
    RepairTask t;
    t.Cmd = fake;
    auto got = t.Run(core::Context::Background(), {{"role", "master"}}, system::discard);
    ASSERT_FALSE(got.has_value());
    // The message grows from the outside in: the task, the step, the program with its exit status,
    // and last the command's output, here "boom".
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(fake->Lines(), c.calls);
  }
}

TEST(Repair, WorkerRejoinsThroughTheJoinAndLogsDoneTwice) {
  auto fake = std::make_shared<FakeCommander>();
  // No server runs on this node according to this reply. The join's document expected below
  // accordingly has no "rogue_server_torn_down" key.
  fake->On("systemctl is-active k3s", {.lines = {"inactive"}, .exit_status = 3});
  RepairTask t;
  t.Cmd = fake;
  // A recognisable location for the installer. Finding it again in the shell command further down
  // proves that the repair hands its own setting to the join.
  t.InstallURL = "https://mirror.example/install.sh";
  std::vector<std::string> lines;
  // One parameter set serves both tasks: the repair reads "role" from it and gives the whole set
  // to the join, which takes the server, the token and the node's address.
  const task::Params params{{"role", "worker"},
                            {"server_url", "https://10.10.0.1:6443"},
                            {"node_token", "K10::t"},
                            {"node_ip", "10.10.0.3"}};
  auto got = t.Run(core::Context::Background(), params,
                   [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // "agent_join" is the join's own document, decoded by parseAgentJoinResult and written again.
  // "flannel_iface" is not among the parameters, so it shows that a value found by the join
  // survives the round trip. "restarted" is left out because it is false.
  EXPECT_EQ(
      *got,
      R"j({"role":"worker","mode":"worker-rejoin","agent_join":{"node_ip":"10.10.0.3","flannel_iface":"wg0","already_present":false}})j");
  // Guards the iterator arithmetic below, which needs two lines at the end, and leaves room for
  // the repair's opening line before them.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "repairing k3s membership (worker): clean rejoin from server truth");
  // The first "done" closes the join and the second the repair, because the join runs as a
  // complete task with the same log function.
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()), ElementsAre("done", "done"));
  auto calls = fake->Calls();
  // The checks below index into the calls, so the test has to stop here if there are fewer.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].program, "sh");
  EXPECT_NE(calls[3].args[1].find("https://mirror.example/install.sh"), std::string::npos);
  // The installer gets the server, the token and the agent's options through its environment. The
  // node's address is passed on from the parameters and the interface is the one reported in the
  // result.
  EXPECT_THAT(calls[3].env, ElementsAre("K3S_URL=https://10.10.0.1:6443", "K3S_TOKEN=K10::t",
                                        "INSTALL_K3S_EXEC=agent --node-ip=10.10.0.3 "
                                        "--flannel-iface=wg0"));
  // The unit has to exist before systemd can enable it, so this call comes after the installer's.
  EXPECT_EQ(calls[4].Line(), "systemctl enable --now k3s-agent");
}

// Only "master" exactly is the master: any other role needs the join's credentials,
// and their absence stops the repair before any command.
TEST(Repair, OtherRolesAreWorkersThatNeedCredentials) {
  auto fake = std::make_shared<FakeCommander>();
  RepairTask t;
  t.Cmd = fake;
  // The role differs from "master" by one capital letter. A comparison that ignored case would
  // restart the server here and report success.
  auto got = t.Run(core::Context::Background(), {{"role", "Master"}}, system::discard);
  ASSERT_FALSE(got.has_value());
  // The message has two layers: the join states what is missing and repairWorker puts its own step
  // in front.
  EXPECT_EQ(got.error().Message(),
            "k3s-repair: worker rejoin: k3s-agent-join: server_url and node_token are required");
  EXPECT_THAT(fake->Lines(), IsEmpty());
}

TEST(Repair, WorkerJoinFailureIsWrapped) {
  auto fake = std::make_shared<FakeCommander>();
  // The rule also answers "systemctl enable --now k3s-agent", so the join fails at its last step,
  // after the installer has gone through.
  fake->On("systemctl enable", {.lines = {"Job failed"}, .exit_status = 1});
  RepairTask t;
  t.Cmd = fake;
  // The role is left out altogether, which also selects the worker path.
  auto got =
      t.Run(core::Context::Background(),
            {{"server_url", "https://10.10.0.1:6443"}, {"node_token", "t"}}, system::discard);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "k3s-repair: worker rejoin: k3s-agent-join: start k3s-agent: systemctl: exit status "
            "1: Job failed");
  // Wrapping puts text in front but must keep the kind of the error, so that a caller can still
  // tell a failed command from other errors without reading the message.
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kExitStatus));
}

TEST(ParseAgentJoinResult, ReadsTheJoinsDocumentStrictly) {
  // No field has its default value: both strings are filled and both flags are true. A key that
  // the decoder missed would leave a default behind and break the comparison.
  AgentJoinResult want{"10.10.0.3", "wg0", true, true};
  core::JsonWriter w;
  want.WriteJSON(w);
  // The text comes from the join's own writer and not from a literal, so a key renamed on one side
  // alone is caught here.
  auto got = parseAgentJoinResult(w.Take());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, want);

  // The fourth key is absent, as in the document of a join that tore nothing down. An absent key
  // is no error and leaves the flag false.
  auto bare =
      parseAgentJoinResult(R"j({"node_ip":"","flannel_iface":"wg0","already_present":false})j");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->RogueServerTornDown);

  // The inputs fail at different points. The empty text and the cut-off object do not parse, the
  // array parses but is no object, and the text "yes" cannot be read into a flag. Each has to come
  // back as a failed result, since an exception that left the function would end the test.
  for (const char* bad : {"", "[]", R"j({"already_present":"yes"})j", "{\"node_ip\":"}) {
    EXPECT_FALSE(parseAgentJoinResult(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kelpo::k3s
