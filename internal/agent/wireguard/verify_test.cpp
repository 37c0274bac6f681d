// wireguard-verify with a scripted command runner, a fixed clock and fixtures of real
// `ip -o -4 addr show`, `ip -o link show wg0` and `wg show wg0 dump` output, taken
// from a hub (10.10.0.1) and a spoke (10.10.0.5, with 192.168.1.20 and 198.18.0.2 on
// eth0) right after the spoke's first handshake at kHandshake.
#include "internal/agent/wireguard/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/system/capture.h"
#include "internal/core/fs.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::wireguard {
namespace {

using internal::configAddress;
using internal::configDrift;
using internal::deriveVerdict;
using internal::parseIPAddr;
using internal::parseWgDump;

using kelpo::testing::FakeClock;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::LogLines;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The handshake time in both dumps.
constexpr int64_t kHandshake = 1'797'342'644;
// kSpokeKey and kOtherKey are the peers of the hub's dump, kHubKey the one peer of the spoke's
// dump. The expected JSON of the run scenarios spells the same keys out, so a new set of fixtures
// means changing both places.
constexpr const char* kSpokeKey = "l831JHIakZIGgNGh85CNvL1E1x2/ubE5qyVvnae0uWY=";
constexpr const char* kHubKey = "7Ey9weV7h39Xn789ffB6r9zxNvE8L+iHgRyC9lMPphc=";
constexpr const char* kOtherKey = "TJf0DoKVzF6bVDcNxook8uHRZkVUpbcrPEOu5WHJ+2E=";

// A file that cannot be read is recorded as a failure and then read as empty text, so the caller
// goes on and its own comparison usually fails too. EXPECT is needed here: ASSERT returns without
// a value and does not compile in a function that returns a string.
std::string fixture(const std::string& name) {
  auto text = core::ReadFile(std::string(KELPO_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// The fixture's lines as a scripted reply, as the command runner hands them over.
FakeReply replyWith(const std::string& name) { return FakeReply{system::Lines(fixture(name))}; }

// Counts from the Unix epoch in whole seconds, the unit of the handshake column in the dump, so
// that an age in a test is a plain difference: at(kHandshake + 5) gives 5.
core::WallTime at(int64_t unix_seconds) {
  return core::WallTime(std::chrono::seconds(unix_seconds));
}

TEST(ParseIPAddr, RealListingFirstAddressPerInterface) {
  EXPECT_EQ(parseIPAddr(fixture("ip_addr_spoke.txt")),
            (std::map<std::string, std::string>{
                {"lo", "127.0.0.1/8"}, {"eth0", "192.168.1.20/24"}, {"wg0", "10.10.0.5/24"}}));
}

TEST(ParseIPAddr, OddLines) {
  EXPECT_THAT(parseIPAddr(""), IsEmpty());
  // Rejected lines are passed over without ending the parse: only the last one gives an entry. The
  // name loses its colon, so ":" alone becomes an empty name and is dropped. The eth3 line has
  // five fields, enough for a check of the count, but nothing follows "inet". On the eth4 line
  // "inet" is the fourth field instead of the third, so the address has to be found by the word
  // before it and not by a fixed position.
  EXPECT_EQ(parseIPAddr("3: wg0 inet\n"                                   // too few fields
                        "4: : inet 10.0.0.1/8\n"                          // empty name
                        "5: eth1 inet6 fd00::1/64 scope\n"                // no "inet"
                        "6: eth2 inet\n"                                  // too few fields
                        "7: eth3 mtu 1500 inet\n"                         // "inet" is last
                        "  8:   eth4   link   inet   10.1.0.1/16   \n"),  // runs of blanks
            (std::map<std::string, std::string>{{"eth4", "10.1.0.1/16"}}));
}

// One reading of the hub's dump at a given time. The dump is the same in each case, so the
// differences between the expected lists come from the clock alone.
struct DumpCase {
  // Becomes part of the test's name, so it must be unique in the suite and hold only what
  // GoogleTest accepts there: letters, digits and, at a pinch, underscores.
  std::string name;
  // Unix seconds, passed through at().
  int64_t now;
  // In the order of the dump's lines, since vectors compare element by element. The initializers
  // are positional: key, endpoint, allowed IPs, age, stale. A field put between these in
  // PeerStatus would shift the values in the tests.
  std::vector<PeerStatus> want;
};

class ParseWgDumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(ParseWgDumpTest, AgesAgainstTheClock) {
  // Both sides of the limit are covered: 180 seconds is fresh and 181 is stale. With the clock 30
  // seconds behind the handshake the difference is -30, which is raised to 0 so that it cannot be
  // mistaken for -1, the mark of a peer without a handshake. That peer comes out the same at each
  // of the three times.
  EXPECT_EQ(parseWgDump(fixture("wg_dump_hub.txt"), at(GetParam().now)), GetParam().want);
}

// The hub's dump lists the spoke (handshake at kHandshake) and a peer that never
// connected: no endpoint, no allowed IPs, handshake 0.
INSTANTIATE_TEST_SUITE_P(
    HubDump, ParseWgDumpTest,
    ::testing::Values(DumpCase{"Fresh180",
                               kHandshake + 180,
                               {{kSpokeKey, "198.18.0.2:51821", "10.10.0.5/32", 180, false},
                                {kOtherKey, "", "(none)", -1, true}}},
                      DumpCase{"Stale181",
                               kHandshake + 181,
                               {{kSpokeKey, "198.18.0.2:51821", "10.10.0.5/32", 181, true},
                                {kOtherKey, "", "(none)", -1, true}}},
                      DumpCase{"HandshakeAheadOfTheClock",
                               kHandshake - 30,
                               {{kSpokeKey, "198.18.0.2:51821", "10.10.0.5/32", 0, false},
                                {kOtherKey, "", "(none)", -1, true}}}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(ParseWgDump, SkipsTheInterfaceLineBlanksAndShortLines) {
  // The columns of a peer line are key, preshared key, endpoint, allowed IPs and handshake time,
  // parted by tabs; what follows is not needed. So k2 with five fields is accepted and k1 with
  // four is not.
  const std::string text =
      "PRIV\tPUB\t51820\toff\n"
      "\n"
      "k1\t(none)\t(none)\t(none)\n"                // 4 fields
      "k2\t(none)\t1.2.3.4:5\t10.0.0.2/32\tsoon\n"  // not a number
      "   \n"
      "k3\tpsk\t1.2.3.4:6\t10.0.0.3/32\t-7\t0\t0\toff\n"
      "k4\tpsk\t1.2.3.4:7\t\t" +
      std::to_string(kHandshake) + "\t0\t0\toff\n\n\n";
  // A handshake that is no number ("soon") or is negative (-7) counts as none, which gives -1 and
  // stale, but the peer stays in the list. The two tabs in a row on k4's line hold an empty field
  // that must keep its place: if it were dropped, the handshake time would be read as the allowed
  // IPs.
  EXPECT_EQ(parseWgDump(text, at(kHandshake)),
            (std::vector<PeerStatus>{{"k2", "1.2.3.4:5", "10.0.0.2/32", -1, true},
                                     {"k3", "1.2.3.4:6", "10.0.0.3/32", -1, true},
                                     {"k4", "1.2.3.4:7", "", 0, false}}));
  // An interface without peers prints its own line and nothing else, which is an empty list and
  // not an error.
  EXPECT_THAT(parseWgDump("PRIV\tPUB\t51820\toff\n", at(kHandshake)), IsEmpty());
  EXPECT_THAT(parseWgDump("", at(kHandshake)), IsEmpty());
}

TEST(PeerStatus, OmitsEmptyEndpointAndAllowedIPs) {
  core::JsonWriter w;
  PeerStatus{kOtherKey, "", "", -1, true}.WriteJSON(w);
  // The age and the stale flag are written even for a peer that never connected, so a reader meets
  // -1 instead of a missing key. The doubled braces are for fmt::format, which turns each pair
  // into one.
  EXPECT_EQ(w.str(), fmt::format(R"({{"public_key":"{}","last_handshake_age_seconds":-1,)"
                                 R"("stale":true}})",
                                 kOtherKey));
}

TEST(ConfigAddress, FirstAddressLineInAnyCase) {
  // The third case has two address lines and the first one wins, with the tab and the trailing
  // blank trimmed off. In the fourth the line without "=" is skipped and the search goes on to the
  // next. In the fifth the "#" comes first, so the line does not start with "address" and a
  // commented-out address is not taken for a saved one.
  struct {
    std::string text, want;
  } cases[] = {
      {"[Interface]\nAddress = 10.10.0.5/24\nPrivateKey = k\n", "10.10.0.5/24"},
      {"  address=10.10.0.5/16  \n", "10.10.0.5/16"},
      {"ADDRESS =\t10.10.0.5 \nAddress = 10.10.0.6/24\n", "10.10.0.5"},
      {"Address 10.10.0.5/24\nAddress = 10.10.0.6/24", "10.10.0.6/24"},  // no "="
      {"# Address = 10.10.0.9/24\nListenPort = 51820\n", ""},
      {"", ""},
  };
  // The text is printed on failure because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(configAddress(c.text), c.want) << c.text;
}

TEST(ConfigDrift, ComparesHostsOnly) {
  TempDir dir;
  // The directory is still empty here. The two functions report the missing file differently:
  // configDrift counts it as drift, since there is no saved address to match the live one, while
  // LocalExpectedAddress gives an empty string.
  EXPECT_TRUE(configDrift(dir.Path(), "10.10.0.5/24")) << "no file";
  EXPECT_EQ(LocalExpectedAddress(dir.Path()), "");

  struct {
    std::string file;
    bool want;
  } cases[] = {
      {"[Interface]\naddress=10.10.0.5/16\n", false},
      {"[Interface]\nAddress = 10.10.0.5/24\n", false},
      {"[Interface]\nAddress = 10.10.0.6/24\n", true},
      {"[Interface]\nListenPort = 51820\n", true},
  };
  for (const auto& c : cases) {
    // Each pass replaces the file of the pass before, so the cases do not add up.
    dir.Write("wg0.conf", c.file, 0600);
    EXPECT_EQ(configDrift(dir.Path(), "10.10.0.5/24"), c.want) << c.file;
  }
  // The last case of the loop left a file without an address, so a complete one is written before
  // the value is read back. LocalExpectedAddress returns it with the prefix length that the drift
  // comparison ignores.
  dir.Write("wg0.conf", "[Interface]\nAddress = 10.10.0.5/24\n", 0600);
  EXPECT_EQ(LocalExpectedAddress(dir.Path()), "10.10.0.5/24");
}

TEST(DeriveVerdict, DownBeforeEverythingElseThenReasonsInOrder) {
  // The same result is carried through the first three stages and filled in step by step, so each
  // call also has to replace the verdict and reason left by the one before. The order of the
  // stages matters.
  VerifyResult r;
  r.Interface = "wg0";
  // Both of these would give a reason of their own. They are set from the start to show that a
  // verdict of "down" names its single cause and leaves them out; they appear in the third stage,
  // once nothing is down.
  r.ConfigDrift = true;
  r.ProbeUnavailable = true;
  deriveVerdict(r);
  EXPECT_EQ(r.Verdict, "down");
  EXPECT_EQ(r.Reason, "wg0 interface is down");

  r.InterfaceUp = true;
  r.ExpectedAddress = "10.10.0.5/24";
  deriveVerdict(r);
  EXPECT_EQ(r.Verdict, "down");
  EXPECT_EQ(r.Reason, "wg0 is up but missing its overlay address 10.10.0.5");

  // With the address in place the verdict can fall no lower than "degraded", and the findings are
  // gathered instead of stopping at the first. HubReachable is still false, and it counts only
  // because the check is marked as made.
  r.AddressOk = true;
  r.HubReachabilityChecked = true;
  // "a" never shook hands and "c" did so 200 seconds ago, so two of the three are stale; "b" at 5
  // seconds is not counted.
  r.Peers = {{"a", "", "", -1, true}, {"b", "", "", 5, false}, {"c", "", "", 200, true}};
  deriveVerdict(r);
  EXPECT_EQ(r.Verdict, "degraded");
  EXPECT_EQ(r.Reason,
            "overlay probe partially unavailable; saved config does not match the live address "
            "(will not survive reboot); hub is not reachable over the overlay; 2 peer(s) with a "
            "stale handshake");

  // A fresh result has AddressOk false, HubReachable false and no peers, and is still healthy once
  // the interface is up. A missing address counts only when one was expected, and an unreachable
  // hub only when it was checked.
  r = VerifyResult();
  r.Interface = "wg0";
  r.InterfaceUp = true;
  deriveVerdict(r);
  EXPECT_EQ(r.Verdict, "healthy");
  EXPECT_EQ(r.Reason, "");
}

// The node as the fake runner and the temporary directory show it.
struct Node {
  // The defaults describe a healthy spoke, so a scenario names only what differs. Its designated
  // initializers must follow the order of the members here.
  std::string addr = "ip_addr_spoke.txt";
  std::string link = "ip_link_up.txt";  // "" fails the link query
  std::string dump = "wg_dump_spoke.txt";
  std::string saved = "[Interface]\nAddress = 10.10.0.5/24\n";  // "" leaves no wg0.conf
  // Matters only in a scenario that gets as far as the ping.
  bool hub_answers = true;
};

// A scenario for a whole run: what the node looks like, the parameters and the time go in; the
// document, the commands and the log lines are expected back.
struct RunCase {
  std::string name;
  Node node;
  task::Params params;
  int64_t now;
  // Compared as text, so the order of the keys and the absence of empty ones, such as "reason" on
  // a healthy node, are checked as well.
  std::string want_json;
  // The complete list in order. A scenario that expects only kAllProbes therefore also proves that
  // no ping was sent.
  std::vector<std::string> want_calls;
  std::vector<std::string> want_log;
};

// The commands that run on a node whose address listing succeeds, in this order. A link that is
// down or cannot be queried does not cut the list short: the peers are still read. Only the ping
// depends on the scenario.
const std::vector<std::string> kAllProbes = {
    "ip -o -4 addr show",
    "ip -o link show wg0",
    "wg show wg0 dump",
};

// Takes the first list by value and extends that copy, so the shared kAllProbes stays as it is.
std::vector<std::string> with(std::vector<std::string> lines,
                              const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

class VerifyRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(VerifyRunTest, ProbesAndVerdict) {
  const RunCase& c = GetParam();
  TempDir dir;
  // Without this write the temporary directory has no wg0.conf, which is how a node with nothing
  // saved is played.
  if (!c.node.saved.empty()) dir.Write("wg0.conf", c.node.saved, 0600);
  auto fake = std::make_shared<FakeCommander>();
  fake->On("ip -o -4 addr show", replyWith(c.node.addr));
  fake->On("ip -o link show wg0",
           c.node.link.empty()
               ? FakeReply{.lines = {"Device \"wg0\" does not exist."}, .exit_status = 1}
               : replyWith(c.node.link));
  fake->On("wg show wg0 dump", replyWith(c.node.dump));
  // Scripted under the bare command name; the arguments that were really passed are checked
  // through want_calls.
  fake->On("ping", c.node.hub_answers ? FakeReply{.lines = {"64 bytes from 10.10.0.1"}}
                                      : FakeReply{.exit_status = 1});
  // The clock stands at the scenario's time, so the ages in the expected document are exact:
  // kHandshake + 5 gives 5 however long the test takes.
  FakeClock clock(at(c.now));
  VerifyTask t;
  t.Cmd = fake;
  t.ConfigDir = dir.Path();
  t.Now = clock.NowFunc();
  LogLines log;

  auto got = t.Run(core::Context::Background(), c.params, log.Func());

  // Must stop the test on failure, because the next line reads the value. A node that is down is
  // still a successful run; the trouble shows in the document.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want_json);
  EXPECT_EQ(fake->Lines(), c.want_calls);
  EXPECT_EQ(log.Lines(), c.want_log);
}

// With an expected address, address_ok does not depend on the link: InterfaceDown has it true
// beside a verdict of "down". Without one it needs the interface up, so LinkQueryFailsReadsAsDown
// has it false and no node_ip_interface, though wg0 has the same address. Some raw strings use the
// delimiter j because the text "(none)" followed by its closing quote would end a plain one.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, VerifyRunTest,
    ::testing::Values(
        RunCase{"HealthySpoke",
                {},
                {{"expected_address", "10.10.0.5/24"}, {"hub_overlay_ip", "10.10.0.1"}},
                kHandshake + 5,
                R"({"interface":"wg0","interface_up":true,"address":"10.10.0.5/24",)"
                R"("expected_address":"10.10.0.5/24","address_ok":true,"peers":[)"
                R"({"public_key":"7Ey9weV7h39Xn789ffB6r9zxNvE8L+iHgRyC9lMPphc=",)"
                R"("endpoint":"198.18.0.1:51820","allowed_ips":"10.10.0.0/24",)"
                R"("last_handshake_age_seconds":5,"stale":false}],"hub_overlay_ip":"10.10.0.1",)"
                R"("hub_reachable":true,"hub_reachability_checked":true,"config_drift":false,)"
                R"("node_ip_interface":"wg0","probe_unavailable":false,"verdict":"healthy"})",
                with(kAllProbes, {"ping -c 1 -W 1 -I wg0 10.10.0.1"}),
                {"probing overlay interface wg0", "pinging hub 10.10.0.1 over wg0",
                 "overlay verdict: healthy", "done"}},
        RunCase{"ExpectedAddressOnAnotherInterface",
                {},
                {{"expected_address", "192.168.1.20"}},
                kHandshake + 5,
                R"({"interface":"wg0","interface_up":true,"address":"10.10.0.5/24",)"
                R"("expected_address":"192.168.1.20","address_ok":false,"peers":[)"
                R"({"public_key":"7Ey9weV7h39Xn789ffB6r9zxNvE8L+iHgRyC9lMPphc=",)"
                R"("endpoint":"198.18.0.1:51820","allowed_ips":"10.10.0.0/24",)"
                R"("last_handshake_age_seconds":5,"stale":false}],"hub_reachable":false,)"
                R"("hub_reachability_checked":false,"config_drift":false,)"
                R"("node_ip_interface":"eth0","probe_unavailable":false,"verdict":"down",)"
                R"("reason":"wg0 is up but missing its overlay address 192.168.1.20"})",
                kAllProbes,
                {"probing overlay interface wg0",
                 "overlay verdict: down (wg0 is up but missing its overlay address 192.168.1.20)",
                 "done"}},
        // Without an expected address an up interface with an address is enough; the
        // hub at the expected host is the node itself and is not pinged.
        RunCase{"NoExpectedAddressHubAtExpectedHost",
                {.dump = "wg_dump_hub.txt"},
                {{"hub_overlay_ip", ""}, {"role", "worker"}},
                kHandshake + 180,
                R"({"interface":"wg0","interface_up":true,"address":"10.10.0.5/24",)"
                R"("address_ok":true,"peers":[)"
                R"({"public_key":"l831JHIakZIGgNGh85CNvL1E1x2/ubE5qyVvnae0uWY=",)"
                R"("endpoint":"198.18.0.2:51821","allowed_ips":"10.10.0.5/32",)"
                R"("last_handshake_age_seconds":180,"stale":false},)"
                R"({"public_key":"TJf0DoKVzF6bVDcNxook8uHRZkVUpbcrPEOu5WHJ+2E=",)"
                R"j("allowed_ips":"(none)","last_handshake_age_seconds":-1,"stale":true}],)j"
                R"("hub_reachable":false,"hub_reachability_checked":false,"config_drift":false,)"
                R"("node_ip_interface":"wg0","probe_unavailable":false,"verdict":"degraded",)"
                R"("reason":"1 peer(s) with a stale handshake"})",
                kAllProbes,
                {"probing overlay interface wg0",
                 "overlay verdict: degraded (1 peer(s) with a stale handshake)", "done"}},
        RunCase{"HubIsTheExpectedHost",
                {},
                {{"expected_address", "10.10.0.5/24"}, {"hub_overlay_ip", "10.10.0.5"}},
                kHandshake,
                R"({"interface":"wg0","interface_up":true,"address":"10.10.0.5/24",)"
                R"("expected_address":"10.10.0.5/24","address_ok":true,"peers":[)"
                R"({"public_key":"7Ey9weV7h39Xn789ffB6r9zxNvE8L+iHgRyC9lMPphc=",)"
                R"("endpoint":"198.18.0.1:51820","allowed_ips":"10.10.0.0/24",)"
                R"("last_handshake_age_seconds":0,"stale":false}],"hub_overlay_ip":"10.10.0.5",)"
                R"("hub_reachable":false,"hub_reachability_checked":false,"config_drift":false,)"
                R"("node_ip_interface":"wg0","probe_unavailable":false,"verdict":"healthy"})",
                kAllProbes,
                {"probing overlay interface wg0", "overlay verdict: healthy", "done"}},
        RunCase{"MasterNeverPings",
                {},
                {{"hub_overlay_ip", "10.10.0.1"}, {"role", "master"}},
                kHandshake,
                R"({"interface":"wg0","interface_up":true,"address":"10.10.0.5/24",)"
                R"("address_ok":true,"peers":[)"
                R"({"public_key":"7Ey9weV7h39Xn789ffB6r9zxNvE8L+iHgRyC9lMPphc=",)"
                R"("endpoint":"198.18.0.1:51820","allowed_ips":"10.10.0.0/24",)"
                R"("last_handshake_age_seconds":0,"stale":false}],"hub_overlay_ip":"10.10.0.1",)"
                R"("hub_reachable":false,"hub_reachability_checked":false,"config_drift":false,)"
                R"("node_ip_interface":"wg0","probe_unavailable":false,"verdict":"healthy"})",
                kAllProbes,
                {"probing overlay interface wg0", "overlay verdict: healthy", "done"}},
        RunCase{"DriftUnreachableHubTwoStalePeers",
                {.dump = "wg_dump_hub.txt",
                 .saved = "[Interface]\nAddress = 10.10.0.7/24\n",
                 .hub_answers = false},
                {{"expected_address", "10.10.0.5"}, {"hub_overlay_ip", "10.10.0.1"}},
                kHandshake + 181,
                R"({"interface":"wg0","interface_up":true,"address":"10.10.0.5/24",)"
                R"("expected_address":"10.10.0.5","address_ok":true,"peers":[)"
                R"({"public_key":"l831JHIakZIGgNGh85CNvL1E1x2/ubE5qyVvnae0uWY=",)"
                R"("endpoint":"198.18.0.2:51821","allowed_ips":"10.10.0.5/32",)"
                R"("last_handshake_age_seconds":181,"stale":true},)"
                R"({"public_key":"TJf0DoKVzF6bVDcNxook8uHRZkVUpbcrPEOu5WHJ+2E=",)"
                R"j("allowed_ips":"(none)","last_handshake_age_seconds":-1,"stale":true}],)j"
                R"("hub_overlay_ip":"10.10.0.1","hub_reachable":false,)"
                R"("hub_reachability_checked":true,"config_drift":true,)"
                R"("node_ip_interface":"wg0","probe_unavailable":false,"verdict":"degraded",)"
                R"("reason":"saved config does not match the live address (will not survive )"
                R"(reboot); hub is not reachable over the overlay; 2 peer(s) with a stale )"
                R"(handshake"})",
                with(kAllProbes, {"ping -c 1 -W 1 -I wg0 10.10.0.1"}),
                {"probing overlay interface wg0", "pinging hub 10.10.0.1 over wg0",
                 "overlay verdict: degraded (saved config does not match the live address (will "
                 "not survive reboot); hub is not reachable over the overlay; 2 peer(s) with a "
                 "stale handshake)",
                 "done"}},
        // Drift is computed only for an interface that is up: no wg0.conf, yet no drift.
        RunCase{"InterfaceDown",
                {.link = "ip_link_down.txt", .saved = ""},
                {{"expected_address", "10.10.0.5/24"}},
                kHandshake,
                R"({"interface":"wg0","interface_up":false,"address":"10.10.0.5/24",)"
                R"("expected_address":"10.10.0.5/24","address_ok":true,"peers":[)"
                R"({"public_key":"7Ey9weV7h39Xn789ffB6r9zxNvE8L+iHgRyC9lMPphc=",)"
                R"("endpoint":"198.18.0.1:51820","allowed_ips":"10.10.0.0/24",)"
                R"("last_handshake_age_seconds":0,"stale":false}],"hub_reachable":false,)"
                R"("hub_reachability_checked":false,"config_drift":false,)"
                R"("node_ip_interface":"wg0","probe_unavailable":false,"verdict":"down",)"
                R"("reason":"wg0 interface is down"})",
                kAllProbes,
                {"probing overlay interface wg0", "overlay verdict: down (wg0 interface is down)",
                 "done"}},
        RunCase{"LinkQueryFailsReadsAsDown",
                {.link = ""},
                {},
                kHandshake,
                R"({"interface":"wg0","interface_up":false,"address":"10.10.0.5/24",)"
                R"("address_ok":false,"peers":[)"
                R"({"public_key":"7Ey9weV7h39Xn789ffB6r9zxNvE8L+iHgRyC9lMPphc=",)"
                R"("endpoint":"198.18.0.1:51820","allowed_ips":"10.10.0.0/24",)"
                R"("last_handshake_age_seconds":0,"stale":false}],"hub_reachable":false,)"
                R"("hub_reachability_checked":false,"config_drift":false,)"
                R"("probe_unavailable":false,"verdict":"down","reason":"wg0 interface is down"})",
                kAllProbes,
                {"probing overlay interface wg0", "overlay verdict: down (wg0 interface is down)",
                 "done"}}),
    [](const auto& case_info) { return case_info.param.name; });

// The address listing is the first probe and the one the run cannot go on without. ConfigDir and
// Now stay unset here, since the run ends before the saved file or a handshake age comes into
// play.
TEST(VerifyRun, FailedAddressListingEndsAtOnceDegraded) {
  auto fake = std::make_shared<FakeCommander>();
  fake->On("ip -o -4 addr show",
           FakeReply{.lines = {"RTNETLINK answers: Permission denied"}, .exit_status = 2});
  VerifyTask t;
  t.Cmd = fake;
  LogLines log;

  auto got =
      t.Run(core::Context::Background(),
            {{"expected_address", "10.10.0.5/24"}, {"hub_overlay_ip", "10.10.0.1"}}, log.Func());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // interface_up is false only because it was never looked at, so the verdict is "degraded" and
  // not "down". The address, the peers and node_ip_interface are left out, and the reason carries
  // the command's exit status and output.
  EXPECT_EQ(*got,
            R"({"interface":"wg0","interface_up":false,"expected_address":"10.10.0.5/24",)"
            R"("address_ok":false,"hub_overlay_ip":"10.10.0.1","hub_reachable":false,)"
            R"("hub_reachability_checked":false,"config_drift":false,"probe_unavailable":true,)"
            R"("verdict":"degraded","reason":"overlay probe unavailable: ip: exit status 2: )"
            R"(RTNETLINK answers: Permission denied"})");
  // A hub address was given, yet neither the ping nor the other two probes follow.
  EXPECT_THAT(fake->Lines(), ElementsAre("ip -o -4 addr show"));
  // This early end logs neither an "overlay verdict" line nor "done".
  EXPECT_THAT(log.Lines(),
              ElementsAre("probing overlay interface wg0",
                          "overlay probe unavailable: ip: exit status 2: RTNETLINK answers: "
                          "Permission denied"));
}

// Unlike a failed address listing, a failed dump does not end the run. The link and the saved
// address are still judged, which is why this test needs a wg0.conf: without it drift would add a
// second reason.
TEST(VerifyRun, FailedPeerDumpMarksTheProbeUnavailable) {
  TempDir dir;
  dir.Write("wg0.conf", "[Interface]\nAddress = 10.10.0.5/24\n", 0600);
  auto fake = std::make_shared<FakeCommander>();
  fake->On("ip -o -4 addr show", replyWith("ip_addr_spoke.txt"));
  fake->On("ip -o link show wg0", replyWith("ip_link_up.txt"));
  fake->On(
      "wg show wg0 dump",
      FakeReply{.lines = {"Unable to access interface: Protocol not supported"}, .exit_status = 1});
  VerifyTask t;
  t.Cmd = fake;
  t.ConfigDir = dir.Path();
  LogLines log;

  auto got = t.Run(core::Context::Background(), {}, log.Func());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // There is no "peers" key at all, so the reader can see that the list is unknown. The reason
  // says only "partially unavailable"; the command's own error goes to the log.
  EXPECT_EQ(*got, R"({"interface":"wg0","interface_up":true,"address":"10.10.0.5/24",)"
                  R"("address_ok":true,"hub_reachable":false,"hub_reachability_checked":false,)"
                  R"("config_drift":false,"node_ip_interface":"wg0","probe_unavailable":true,)"
                  R"("verdict":"degraded","reason":"overlay probe partially unavailable"})");
  EXPECT_THAT(
      log.Lines(),
      ElementsAre("probing overlay interface wg0",
                  "wg show unavailable: wg: exit status 1: Unable to access "
                  "interface: Protocol not supported",
                  "overlay verdict: degraded (overlay probe partially unavailable)", "done"));
}

// ping reads an argument that starts with "-" as an option ("-f" floods, "-i0" sends
// without pause), so such a hub address is refused before any probe.
TEST(VerifyRun, RefusesAHubAddressThatPingWouldReadAsAnOption) {
  // The last two values begin with a good address and are refused all the same, so the whole
  // string has to be an IP address, down to a trailing blank or newline.
  for (const char* hub : {"-f", "-i0", "10.10.0.1 -f", "10.10.0.1\n"}) {
    // Made anew for each value, so the check for no calls below speaks of this value alone.
    auto fake = std::make_shared<FakeCommander>();
    VerifyTask t;
    t.Cmd = fake;
    LogLines log;

    auto got = t.Run(core::Context::Background(), {{"hub_overlay_ip", hub}}, log.Func());

    ASSERT_FALSE(got.has_value()) << hub;
    EXPECT_EQ(got.error().Message(),
              "wireguard-verify: invalid hub_overlay_ip " + core::Quote(hub));
    // No command and no log line, not even "probing overlay interface wg0": the parameter is
    // checked before the run does anything that can be seen.
    EXPECT_THAT(fake->Calls(), IsEmpty());
    EXPECT_THAT(log.Lines(), IsEmpty());
  }
}

TEST(VerifyDefaults, CommanderPathAndClock) {
  // None of the three members is set, so each getter has to fall back on its default.
  VerifyTask t;
  EXPECT_EQ(t.Type(), "wireguard-verify");
  EXPECT_EQ(t.configDir(), "/etc/wireguard");
  // The cast proves that the default is the commander that runs real commands. The null check must
  // be an ASSERT, as the next line reads through the pointer.
  auto exec = std::dynamic_pointer_cast<const system::Exec>(t.cmd());
  ASSERT_NE(exec, nullptr);
  EXPECT_THAT(exec->Env, IsEmpty());
  // The system clock cannot be predicted, so the task's time is held between two readings of it.
  // The comparison relies on the clock not being set back while the test runs.
  auto before = std::chrono::system_clock::now();
  auto now = t.now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace kelpo::wireguard
