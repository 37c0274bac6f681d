// wireguard-repair with a scripted command runner and a temporary configuration
// directory holding a known key: each mode's exact commands, file, log and result;
// the parameter refusals before anything runs; each failing step's error.
#include "internal/agent/wireguard/repair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/agent/wireguard/wireguard.h"
#include "internal/core/fs.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::wireguard {
namespace {

using kelpo::testing::FakeCall;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::LogLines;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two hub keys belong together, as do the two spoke keys. A run is given only the private one
// on disk, and the expected result holds the public one the task derives from it. Replacing one
// key of a pair makes the expected `public_key` wrong.
constexpr char kHubPriv[] = "gC9/JuJPNuKIxYGLap8IRVhMDDTd5HQjJGthj57T4lg=";
constexpr char kHubPub[] = "7Ey9weV7h39Xn789ffB6r9zxNvE8L+iHgRyC9lMPphc=";
constexpr char kSpokePriv[] = "gL9Vl9+0gxpnhVz9eEBSqrNj7GM4xrLhMxQb0eV2PE0=";
constexpr char kSpokePub[] = "l831JHIakZIGgNGh85CNvL1E1x2/ubE5qyVvnae0uWY=";
// A second peer's public key for the hub. No private half is kept because no test runs as this
// node; the key only has to pass the check on peer keys and differ from kSpokePub.
constexpr char kOtherPub[] = "TJf0DoKVzF6bVDcNxook8uHRZkVUpbcrPEOu5WHJ+2E=";

// The hub's desired peers: the spoke with keepalive, one without allowed IPs, one not
// yet known by its key (counted, never written).
const std::string kHubPeers =
    fmt::format(R"([{{"public_key":"{}","overlay_ip":"10.10.0.5","allowed_ips":"10.10.0.5/32",)"
                R"("keepalive":true,"endpoint":"198.18.0.2:51821","extra":1}},)"
                R"({{"public_key":"{}","overlay_ip":"10.10.0.9/24"}},)"
                R"({{"public_key":"","overlay_ip":"10.10.0.12"}}])",
                kSpokePub, kOtherPub);

const std::string kHubFile = fmt::format(
    "[Interface]\n"
    "# Managed by Kelpo Cluster (wireguard-repair task).\n"
    "Address = 10.10.0.1/24\n"
    "ListenPort = 51820\n"
    "PrivateKey = {}\n"
    "\n"
    "[Peer]\n"
    "PublicKey = {}\n"
    "AllowedIPs = 10.10.0.5/32\n"
    "PersistentKeepalive = 25\n"
    "\n"
    "[Peer]\n"
    "PublicKey = {}\n"
    "AllowedIPs = 10.10.0.9/32\n",
    kHubPriv, kSpokePub, kOtherPub);

// The worker's hub peer asks for allowed IPs and no keepalive; the spoke file ignores
// both.
const std::string kWorkerPeers =
    fmt::format(R"([{{"public_key":"{}","overlay_ip":"10.10.0.1","endpoint":"198.18.0.1:51820",)"
                R"("allowed_ips":"10.10.0.1/32","keepalive":false}}])",
                kHubPub);

const std::string kWorkerFile = fmt::format(
    "[Interface]\n"
    "# Managed by Kelpo Cluster (wireguard-spoke task).\n"
    "Address = 10.10.0.5/24\n"
    "PrivateKey = {}\n"
    "\n"
    "[Peer]\n"
    "PublicKey = {}\n"
    "Endpoint = 198.18.0.1:51820\n"
    "AllowedIPs = 10.10.0.0/24\n"
    "PersistentKeepalive = 25\n",
    kSpokePriv, kHubPub);

// What `wg-quick strip wg0` prints for the hub file.
const std::vector<std::string> kStripped = {"[Interface]",
                                            "ListenPort = 51820",
                                            "PrivateKey = KEY",
                                            "",
                                            "[Peer]",
                                            fmt::format("PublicKey = {}", kSpokePub),
                                            "AllowedIPs = 10.10.0.5/32"};

// The strip, its standard output alone written to the sync file.
constexpr char kStripCall[] =
    "sh -c umask 077 && exec wg-quick strip \"$1\" >\"$2\" sh wg0 DIR/wg0.sync.conf";

// The install step runs only where wg-quick is missing.
std::vector<std::string> withTools(std::vector<std::string> calls) {
  // LookPath looks at the machine running the tests, not at the fake, so the expected calls differ
  // between hosts. Where wg-quick is missing, the install goes in front of the list because the
  // task sees to its tools before any other command.
  if (!system::LookPath("wg-quick")) {
    calls.insert(calls.begin(), "apt-get install -y wireguard-tools");
  }
  return calls;
}

// A repair on a node whose key file holds `private_key`, with a fake runner that
// records the sync file's content and mode at the moment wg syncconf reads it.
struct Repair {
  // Declared before the task and the fake, so it is destroyed after them and the directory
  // outlives whatever points into it.
  TempDir dir;
  // Held both here and in task.Cmd: the task runs commands through it while the test scripts
  // replies and reads the recorded calls on the same object.
  std::shared_ptr<FakeCommander> fake = std::make_shared<FakeCommander>();
  RepairTask task;
  LogLines log;
  // Stays empty when `wg syncconf` was not reached, or when a test's own rule answered that call
  // in place of the handler below.
  std::string synced;
  // Zero means no file was seen at the path given to `wg syncconf`, so a check for 0600 also
  // proves that the file was there at that moment.
  mode_t synced_mode = 0;

  // An empty key writes no key file, which is how a test gets a new node. The handler installed
  // here captures `this`, so a Repair has to stay where it was constructed; copying or moving it
  // would leave the fake writing into the old object.
  explicit Repair(const std::string& private_key) {
    if (!private_key.empty()) dir.Write("wg/wg0.privkey", private_key, 0600);
    task.Cmd = fake;
    // The configuration directory is the "wg" subdirectory, which is why the tests reach its files
    // through dir as "wg/wg0.conf" and the like.
    task.ConfigDir = dir.Join("wg");
    // Through OnAny, so that a test's own On rule for these calls wins.
    fake->OnAny([this](const FakeCall& call) {
      // Recognises the strip by its shape. After the program come "-c", the script, "sh" as $0,
      // "wg0" as $1 and the target path as $2, so args[3] is the interface and args[4] the file.
      // If the task changes how it passes these, the call falls through to the empty reply and no
      // sync file appears.
      if (call.program == "sh" && call.args.size() == 5 && call.args[3] == "wg0") {
        // The shell's redirection: a new file under umask 077, or the shell's complaint.
        if (!core::WriteFileAtomic(call.args[4], core::Join(kStripped, "\n") + "\n", 0600,
                                   {.NoReplace = true})) {
          // Reached when something already sits at the target path. Exit status 2 and this line
          // then turn up in the task's error as "wg-quick strip: sh: exit status 2: sh: 1: cannot
          // create".
          return FakeReply{.lines = {"sh: 1: cannot create"}, .exit_status = 2};
        }
        // The stripped text went to the file, and only this warning comes back as command output.
        // That keeps the two streams apart: the warning belongs in the log and must not end up in
        // what `wg syncconf` reads.
        return FakeReply{{"Warning: `/etc/wireguard/wg0.conf' is world accessible"}};
      }
      // The sync file is deleted before Run returns, so its content and mode can only be taken
      // here, during the call that uses it. The path is the last argument, after "syncconf" and
      // "wg0".
      if (call.program == "wg" && !call.args.empty() && call.args[0] == "syncconf") {
        struct stat st {};
        // st_mode also carries the file type; masking with 07777 leaves the permission bits, so a
        // regular file's 0100600 is recorded as 0600.
        if (::stat(call.args.back().c_str(), &st) == 0) synced_mode = st.st_mode & 07777;
        synced = dir.Read("wg/wg0.sync.conf");
      }
      // Other commands succeed with no output. For `ip -o link show` this means that no wg0 is
      // listed, so a failed restart finds no stray interface to take down unless a test scripts
      // one.
      return FakeReply{};
    });
  }

  // The lines with "DIR" standing for the configuration directory.
  std::vector<std::string> inDir(std::vector<std::string> lines) const {
    // Replaces the first "DIR" of each line and no more, 3 being its length. That suffices because
    // the expected lines hold it at most once; a second one in the same line would stay as it is.
    for (auto& line : lines) {
      if (auto at = line.find("DIR"); at != std::string::npos) line.replace(at, 3, task.ConfigDir);
    }
    return lines;
  }

  // Hands over the collecting log, so r.log holds what the task reported once this returns. The
  // parameters go in untouched, which lets a test leave out a key instead of passing it empty.
  core::Result<std::string> Run(const task::Params& params) {
    return task.Run(core::Context::Background(), params, log.Func());
  }
};

struct ModeCase {
  std::string name;
  // What the key file holds before the run. Left empty it means no key file, which the restart
  // case uses to show that this mode needs no key.
  std::string private_key;
  task::Params params;
  std::vector<std::string> want_calls;  // "DIR" stands for the configuration directory
  std::string want_file;                // "" when wg0.conf must not be written
  std::vector<std::string> want_log;
  // Compared as a whole string, so the order of the members and the absence of empty ones are part
  // of the expectation.
  std::string want_json;
};

// Carries only the parameter. Each case builds its own Repair, so no files, calls or log lines
// pass from one case to the next.
class RepairModeTest : public ::testing::TestWithParam<ModeCase> {};

// Runs one case and checks everything it leaves behind: result, commands in order, file and log.
// Call and log lists are compared exactly, so an added, dropped or reordered step shows up here
// even when the result stays the same.
TEST_P(RepairModeTest, CommandsFileLogAndResult) {
  const ModeCase& c = GetParam();
  Repair r(c.private_key);

  auto got = r.Run(c.params);

  // Has to stop the test on failure: the next check dereferences `got`, which holds no value when
  // the run failed.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want_json);
  // inDir puts the real directory into the lines first, then withTools adds the install in front
  // where this host needs it.
  EXPECT_EQ(r.fake->Lines(), withTools(r.inDir(c.want_calls)));
  if (c.want_file.empty()) {
    EXPECT_FALSE(r.dir.Exists("wg/wg0.conf"));
  } else {
    EXPECT_EQ(r.dir.Read("wg/wg0.conf"), c.want_file);
  }
  // Checked in every mode: a bounce has no use for the sync file, and resync-peers must have
  // deleted its copy by the time it returns.
  EXPECT_FALSE(r.dir.Exists("wg/wg0.sync.conf"));
  EXPECT_EQ(r.log.Lines(), r.inDir(c.want_log));
}

// For the hub `peers` is 3 although the file has two [Peer] blocks, because the entry with an
// empty key is counted but not written. The restart case reports 0 and leaves out address and
// public key, since it does not read those parameters even though they would be refused in another
// mode. `role` is echoed as given, so the worker that passed none gets "". The closing lambda
// turns each name into part of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, RepairModeTest,
    ::testing::Values(
        ModeCase{
            "EmptyModeReappliesTheHub",
            kHubPriv,
            {{"role", "master"}, {"peers", kHubPeers}},
            {"systemctl restart wg-quick@wg0", "wg-quick save wg0"},
            kHubFile,
            {"reusing existing wireguard key", "rewriting DIR/wg0.conf from desired state",
             "repair mode: reapply-config — bouncing wg0", "saving wg0.conf with wg-quick save",
             "overlay repaired (reapply-config)", "done"},
            fmt::format(R"({{"interface":"wg0","mode":"reapply-config","role":"master",)"
                        R"("address":"10.10.0.1/24","public_key":"{}","peers":3,)"
                        R"("bounced":true,"saved":true}})",
                        kHubPub)},
        // Nothing is read or written, whatever the parameters say.
        ModeCase{"RestartBouncesFromTheFileOnDisk",
                 "",
                 {{"mode", "restart"},
                  {"role", "master"},
                  {"address", "10.10.0.1/24\nPostUp = x"},
                  {"peers", "not json"}},
                 {"systemctl restart wg-quick@wg0", "wg-quick save wg0"},
                 "",
                 {"repair mode: restart — bouncing wg0 from on-disk config",
                  "saving wg0.conf with wg-quick save", "overlay repaired (restart)", "done"},
                 R"({"interface":"wg0","mode":"restart","role":"master","peers":0,)"
                 R"("bounced":true,"saved":true})"},
        ModeCase{"ResyncPeersInPlace",
                 kHubPriv,
                 {{"mode", "resync-peers"},
                  {"role", "master"},
                  {"address", "10.10.0.1/24"},
                  {"peers", kHubPeers}},
                 {"ip address replace 10.10.0.1/24 dev wg0", kStripCall,
                  "wg syncconf wg0 DIR/wg0.sync.conf", "wg-quick save wg0"},
                 kHubFile,
                 {"reusing existing wireguard key", "rewriting DIR/wg0.conf from desired state",
                  "repair mode: resync-peers — applying desired state in place",
                  "Warning: `/etc/wireguard/wg0.conf' is world accessible",
                  "syncing peers with wg syncconf", "saving wg0.conf with wg-quick save",
                  "overlay repaired (resync-peers)", "done"},
                 fmt::format(R"({{"interface":"wg0","mode":"resync-peers","role":"master",)"
                             R"("address":"10.10.0.1/24","public_key":"{}","peers":3,)"
                             R"("bounced":false,"saved":true}})",
                             kHubPub)},
        // An unknown mode acts as reapply-config under its own name. The worker has no
        // listen_port, so its file has no ListenPort line.
        ModeCase{"UnknownModeRepairsTheWorker",
                 kSpokePriv,
                 {{"mode", "rebuild"}, {"overlay_ip", "10.10.0.5/24"}, {"peers", kWorkerPeers}},
                 {"systemctl restart wg-quick@wg0", "wg-quick save wg0"},
                 kWorkerFile,
                 {"reusing existing wireguard key", "rewriting DIR/wg0.conf from desired state",
                  "repair mode: rebuild — bouncing wg0", "saving wg0.conf with wg-quick save",
                  "overlay repaired (rebuild)", "done"},
                 fmt::format(R"({{"interface":"wg0","mode":"rebuild","role":"",)"
                             R"("address":"10.10.0.5/24","public_key":"{}","peers":1,)"
                             R"("bounced":true,"saved":true}})",
                             kSpokePub)}),
    [](const auto& case_info) { return case_info.param.name; });

// Follows the sync file through its short life. The handler in Repair records it while `wg
// syncconf` runs; afterwards the path must be free again, since the file is made from one that
// holds the private key.
TEST(RepairRun, SyncFileHoldsTheStrippedConfigOnlyWhileSyncing) {
  Repair r(kHubPriv);

  auto got = r.Run({{"mode", "resync-peers"}, {"role", "master"}, {"peers", kHubPeers}});

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Equality also shows that the warning the fake prints next to the strip stayed out of the file.
  EXPECT_EQ(r.synced, core::Join(kStripped, "\n") + "\n");
  EXPECT_EQ(r.synced_mode, 0600u);
  EXPECT_FALSE(r.dir.Exists("wg/wg0.sync.conf"));
}

// Without a key file the task has to make a key, so the test cannot know it beforehand and works
// back from the file the run leaves. The port is passed as "+51821" and expected as 51821, which
// shows that the number is written and not the parameter's text.
TEST(RepairRun, NewNodeGetsAKeyAndAWorkerPortWhenGiven) {
  Repair r("");

  auto got = r.Run({{"overlay_ip", "10.10.0.5/24"},
                    {"listen_port", "+51821"},
                    {"peers", kWorkerPeers},
                    {"role", "worker"}});

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto key = core::ReadFile(r.dir.Join("wg/wg0.privkey"));
  ASSERT_TRUE(key.has_value());
  // Derives the public key from the generated private one with the package's own function, to
  // compare it with the key the result reports.
  auto pub = publicKey(*key);
  ASSERT_TRUE(pub.has_value());
  // Only the member is searched for, because the key differs from run to run and the whole
  // document cannot be spelled out.
  EXPECT_NE(got->find(fmt::format(R"("public_key":"{}")", *pub)), std::string::npos) << *got;
  const std::string file = r.dir.Read("wg/wg0.conf");
  // One search covers three adjacent lines: the worker's ListenPort stands between address and
  // key, and the private key in wg0.conf is the one saved in the key file.
  EXPECT_NE(file.find("Address = 10.10.0.5/24\nListenPort = 51821\nPrivateKey = " + *key + "\n"),
            std::string::npos)
      << file;
  // The key comes before all else in the log, as the file cannot be rendered without it.
  EXPECT_EQ(r.log.Lines().front(), "generating wireguard keypair");
}

struct RefusedCase {
  std::string name;
  task::Params params;
  // The complete message, compared exactly. For text that is not JSON it includes the parser's own
  // wording with its position, so a JSON library that words its errors differently would fail that
  // case.
  std::string want_error;
};

class RepairRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Expects bad parameters to be refused as a whole before the first side effect. A valid key is on
// disk in each case, so a missing key cannot be what makes the run fail.
TEST_P(RepairRefusedTest, FailsBeforeAnythingRunsOrIsWritten) {
  const RefusedCase& c = GetParam();
  Repair r(kHubPriv);

  auto got = r.Run(c.params);

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), c.want_error);
  // Compared with nothing, without withTools: even the installation of missing tools must not have
  // started when parameters are refused.
  EXPECT_THAT(r.fake->Calls(), IsEmpty());
  EXPECT_THAT(r.log.Lines(), IsEmpty());
  EXPECT_FALSE(r.dir.Exists("wg/wg0.conf"));
}

// One bare JSON object, so that the duplicate cases can join several inside their own brackets.
// The arguments are inserted without escaping, so a quote or backslash in them would break the
// JSON. The doubled braces are fmt's way of writing a single one.
std::string peerObject(const char* key, const char* overlay_ip) {
  return fmt::format(R"({{"public_key":"{}","overlay_ip":"{}"}})", key, overlay_ip);
}
// The same object as a one-element array, the form the "peers" parameter needs; its entry is
// therefore peers[0] in the messages.
std::string peer(const char* key, const char* overlay_ip) {
  return fmt::format("[{}]", peerObject(key, overlay_ip));
}

// A hub peer that meets a worker's needs. Cases that use it fail because of their overlay_ip or
// listen_port and not because of the peer.
const std::string kOnePeer =
    fmt::format(R"([{{"public_key":"{}","endpoint":"198.18.0.1:51820"}}])", kHubPub);

INSTANTIATE_TEST_SUITE_P(
    Params, RepairRefusedTest,
    ::testing::Values(
        RefusedCase{"WorkerNoPeers",
                    {{"overlay_ip", "10.10.0.5/24"}},
                    "wireguard-repair: a worker needs exactly one (hub) peer, got 0"},
        RefusedCase{"WorkerEmptyArray",
                    {{"overlay_ip", "10.10.0.5/24"}, {"peers", "[]"}},
                    "wireguard-repair: a worker needs exactly one (hub) peer, got 0"},
        RefusedCase{"WorkerTwoPeers",
                    {{"overlay_ip", "10.10.0.5/24"}, {"peers", R"([{},{}])"}},
                    "wireguard-repair: a worker needs exactly one (hub) peer, got 2"},
        RefusedCase{"WorkerHubPeerWithoutEndpoint",
                    {{"overlay_ip", "10.10.0.5/24"},
                     {"peers", fmt::format(R"([{{"public_key":"{}"}}])", kHubPub)}},
                    "wireguard-repair: hub peer needs a public key and endpoint"},
        RefusedCase{"WorkerHubPeerWithoutKey",
                    {{"overlay_ip", "10.10.0.5/24"}, {"peers", R"([{"endpoint":"h:1"}])"}},
                    "wireguard-repair: hub peer needs a public key and endpoint"},
        RefusedCase{"WorkerWithoutOverlayIP",
                    {{"role", "worker"}, {"peers", kOnePeer}},
                    "wireguard-repair: overlay_ip is required for a worker"},
        RefusedCase{"WorkerBadPort",
                    {{"overlay_ip", "10.10.0.5/24"}, {"peers", kOnePeer}, {"listen_port", "0"}},
                    R"(wireguard: invalid listen_port "0")"},
        RefusedCase{"HubBadPort",
                    {{"role", "master"}, {"listen_port", " 443"}},
                    R"(wireguard: invalid listen_port " 443")"},
        RefusedCase{"NotJSON",
                    {{"role", "master"}, {"peers", "[{"}},
                    "wireguard-repair: parse peers: [json.exception.parse_error.101] parse error "
                    "at line 1, column 3: syntax error while parsing object key - unexpected "
                    "end of input; expected string literal"},
        RefusedCase{"NotAnArray",
                    {{"role", "master"}, {"peers", R"({"public_key":"k"})"}},
                    "wireguard-repair: parse peers: expected a JSON array, got object"},
        RefusedCase{"NotAnObject",
                    {{"role", "master"}, {"peers", R"(["k"])"}},
                    "wireguard-repair: parse peers: expected a peer object, got string"},
        RefusedCase{
            "KeyNotAString",
            {{"role", "master"}, {"peers", R"([{"public_key":5}])"}},
            "wireguard-repair: parse peers: member public_key must be a string, got number"},
        RefusedCase{
            "KeepaliveNotABoolean",
            {{"role", "master"}, {"peers", R"([{"keepalive":"yes"}])"}},
            "wireguard-repair: parse peers: member keepalive must be a boolean, got string"},
        RefusedCase{"URLSafeKey",
                    {{"role", "master"}, {"peers", R"([{"public_key":"ab-_cd=="}])"}},
                    "wireguard-repair: invalid peer public key"},
        RefusedCase{
            "KeyWithALine",
            {{"role", "master"}, {"peers", R"([{"public_key":"abc=\nPostUp = touch /tmp/x"}])"}},
            "wireguard-repair: invalid peer public key"},
        RefusedCase{"OverlayIPWithABlank",
                    {{"role", "master"}, {"peers", R"([{"overlay_ip":"10.10.0.9 x"}])"}},
                    "wireguard-repair: invalid peer overlay ip"},
        RefusedCase{"HubAddressWithoutPrefix",
                    {{"role", "master"}, {"address", "10.10.0.1"}},
                    R"(wireguard-repair: invalid address "10.10.0.1")"},
        RefusedCase{"HubAddressNotAnAddress",
                    {{"role", "master"}, {"address", "10.10.0.256/24"}},
                    R"(wireguard-repair: invalid address "10.10.0.256/24")"},
        RefusedCase{"WorkerOverlayIPNotAnAddress",
                    {{"overlay_ip", "node-a/24"}, {"peers", kOnePeer}},
                    R"(wireguard-repair: invalid overlay_ip "node-a/24")"},
        RefusedCase{"PeerOverlayIPNotAnAddress",
                    {{"role", "master"}, {"peers", R"([{"overlay_ip":"10.10.0.9/24/1"}])"}},
                    "wireguard-repair: invalid peer overlay ip"},
        RefusedCase{
            "HubPeerWithNoAddressAtAll",
            {{"role", "master"}, {"peers", fmt::format(R"([{{"public_key":"{}"}}])", kHubPub)}},
            "wireguard-repair: invalid peer overlay ip"},
        RefusedCase{
            "AllowedIPsOutOfRange",
            {{"role", "master"}, {"peers", R"([{"allowed_ips":"10.10.0.9/32, 10.10.1.0/33"}])"}},
            R"(wireguard-repair: invalid peers[0].allowed_ips "10.10.0.9/32, 10.10.1.0/33")"},
        RefusedCase{"AddressWithALine",
                    {{"role", "master"}, {"address", "10.10.0.1/24\nPostUp = touch /tmp/x"}},
                    "wireguard-repair: address must be a single line"},
        RefusedCase{"OverlayIPWithACarriageReturn",
                    {{"overlay_ip", "10.10.0.5/24\r"}, {"peers", kOnePeer}},
                    "wireguard-repair: overlay_ip must be a single line"},
        RefusedCase{"EndpointWithALine",
                    {{"overlay_ip", "10.10.0.5/24"},
                     {"peers", fmt::format(R"([{{"public_key":"{}","endpoint":"h:1\nDNS = 1"}}])",
                                           kHubPub)}},
                    "wireguard-repair: peers[0].endpoint must be a single line"},
        // Values that pass the old character pattern but would take the overlay down,
        // route a host outside it through wg0, or cut a spoke off.
        RefusedCase{
            "KeyThatIsNoKey",
            {{"role", "master"}, {"peers", R"([{"public_key":"abc","overlay_ip":"10.10.0.2"}])"}},
            "wireguard-repair: invalid peer public key"},
        RefusedCase{"PeerOutsideTheOverlay",
                    {{"role", "master"}, {"peers", peer(kSpokePub, "198.18.0.2")}},
                    "wireguard-repair: invalid peer overlay ip: peers[0] \"198.18.0.2\": not an "
                    "address of the overlay 10.10.0.0/24"},
        RefusedCase{"PeerIsTheHub",
                    {{"role", "master"}, {"peers", peer(kSpokePub, "10.10.0.1/24")}},
                    "wireguard-repair: invalid peer overlay ip: peers[0] \"10.10.0.1/24\": the "
                    "hub's own address"},
        RefusedCase{"PeerIsTheBroadcastAddress",
                    {{"role", "master"}, {"peers", peer(kSpokePub, "10.10.0.255")}},
                    "wireguard-repair: invalid peer overlay ip: peers[0] \"10.10.0.255\": the "
                    "overlay's network or broadcast address"},
        RefusedCase{"DuplicateOverlayIP",
                    {{"role", "master"},
                     {"peers", fmt::format("[{},{}]", peerObject(kSpokePub, "10.10.0.2"),
                                           peerObject(kOtherPub, "10.10.0.2/24"))}},
                    "wireguard-repair: duplicate peer overlay ip \"10.10.0.2\": peers[0] and "
                    "peers[1]"},
        RefusedCase{"DuplicateKey",
                    {{"role", "master"},
                     {"peers", fmt::format("[{},{}]", peerObject(kSpokePub, "10.10.0.2"),
                                           peerObject(kSpokePub, "10.10.0.3"))}},
                    fmt::format("wireguard-repair: duplicate peer public key \"{}\": peers[0] and "
                                "peers[1]",
                                kSpokePub)},
        RefusedCase{
            "DuplicateAllowedIPs",
            {{"role", "master"},
             {"peers",
              fmt::format(
                  R"([{},{{"public_key":"{}","overlay_ip":"10.10.0.3","allowed_ips":"10.10.0.3/32, 10.10.0.2/32"}}])",
                  peerObject(kSpokePub, "10.10.0.2"), kOtherPub)}},
            "wireguard-repair: duplicate peer allowed ips \"10.10.0.2/32\": peers[0] and peers[1]"},
        RefusedCase{"AllowedIPsEverything",
                    {{"role", "master"},
                     {"peers", fmt::format(R"([{{"public_key":"{}","allowed_ips":"0.0.0.0/0"}}])",
                                           kSpokePub)}},
                    "wireguard-repair: invalid peers[0].allowed_ips \"0.0.0.0/0\": 0.0.0.0/0 "
                    "reaches beyond the overlay 10.10.0.0/24"},
        RefusedCase{
            "AllowedIPsTheWholeOverlay",
            {{"role", "master"},
             {"peers",
              fmt::format(R"([{{"public_key":"{}","allowed_ips":"10.10.0.0/24"}}])", kSpokePub)}},
            "wireguard-repair: invalid peers[0].allowed_ips \"10.10.0.0/24\": "
            "10.10.0.0/24 holds the hub's own address"},
        RefusedCase{"HubAddressOutsideTheOverlay",
                    {{"role", "master"}, {"address", "192.168.7.1/24"}},
                    "wireguard-repair: invalid address \"192.168.7.1/24\": not an address of the "
                    "overlay 10.10.0.0/24"},
        RefusedCase{"WorkerOutsideTheOverlay",
                    {{"overlay_ip", "198.18.0.2/24"}, {"peers", kOnePeer}},
                    "wireguard-repair: invalid overlay_ip \"198.18.0.2/24\": not an address of "
                    "the overlay 10.10.0.0/24"},
        RefusedCase{"WorkerIsTheHub",
                    {{"overlay_ip", "10.10.0.1/24"}, {"peers", kOnePeer}},
                    "wireguard-repair: invalid overlay_ip \"10.10.0.1/24\": the hub's own "
                    "address"},
        RefusedCase{"WorkerHubEndpointPortCannotExist",
                    {{"overlay_ip", "10.10.0.5/24"},
                     {"peers", fmt::format(R"([{{"public_key":"{}","endpoint":"1.2.3.4:99999"}}])",
                                           kHubPub)}},
                    "wireguard-repair: invalid hub peer endpoint \"1.2.3.4:99999\": the port "
                    "must be 1 to 65535"},
        RefusedCase{
            "AllowedIPsWithALine",
            {{"role", "master"}, {"peers", R"([{},{"allowed_ips":"10.10.0.9/32\nPostDown = x"}])"}},
            "wireguard-repair: peers[1].allowed_ips must be a single line"}),
    [](const auto& case_info) { return case_info.param.name; });

struct StepCase {
  std::string name;
  // Empty selects reapply-config, whose bounce the Restart and Save cases need; the others go
  // through resync-peers.
  std::string mode;
  std::string failing_rule;  // a FakeCommander rule that fails with exit status 1
  std::string want_error;
  // Ends with the failing command, plus whatever the task still runs because of the failure.
  std::vector<std::string> want_calls;
};

class RepairStepTest : public ::testing::TestWithParam<StepCase> {};

// Fails one step at a time and expects the run to end there. No wg0.conf exists beforehand, so
// there is nothing to go back to: the new file stays and no restoring restart is among the calls.
TEST_P(RepairStepTest, StopsWithTheStepsError) {
  const StepCase& c = GetParam();
  Repair r(kHubPriv);
  // The rule takes precedence over the handler in Repair. When it answers the strip, no sync file
  // is written at all, and the later check for its absence holds for that reason.
  r.fake->On(c.failing_rule, FakeReply{.lines = {"boom"}, .exit_status = 1});

  auto got = r.Run({{"mode", c.mode}, {"role", "master"}, {"peers", kHubPeers}});

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), c.want_error);
  // The error kind has to survive the prefixes each step adds, so that callers can still tell a
  // failed command from other errors.
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kExitStatus));
  EXPECT_EQ(r.fake->Lines(), withTools(r.inDir(c.want_calls)));
  EXPECT_EQ(r.dir.Read("wg/wg0.conf"), kHubFile) << "a written file stays";
  EXPECT_FALSE(r.dir.Exists("wg/wg0.sync.conf"));
  // At least the key and rewrite lines are logged before a step can fail here, so the list is not
  // empty when back() is called.
  EXPECT_NE(r.log.Lines().back(), "done");
}

// The call lists grow with the step that fails, which shows the order: address, strip, sync. A
// failed restart is followed by a look at the interfaces; the fake lists none, so the restart is
// not tried again. A failed save comes after a bounce that worked and leads to no further command.
// The strip's error names both the step and `sh`, the program that ran it.
INSTANTIATE_TEST_SUITE_P(
    Steps, RepairStepTest,
    ::testing::Values(StepCase{"Restart",
                               "",
                               "systemctl restart",
                               "restart wg-quick@wg0: systemctl: exit status 1: boom",
                               {"systemctl restart wg-quick@wg0", "ip -o link show"}},
                      StepCase{"Save",
                               "",
                               "wg-quick save",
                               "wg-quick save: wg-quick: exit status 1: boom",
                               {"systemctl restart wg-quick@wg0", "wg-quick save wg0"}},
                      StepCase{"AddressReplace",
                               "resync-peers",
                               "ip address replace",
                               "ip address replace: ip: exit status 1: boom",
                               {"ip address replace 10.10.0.1/24 dev wg0"}},
                      StepCase{"Strip",
                               "resync-peers",
                               "sh",
                               "wg-quick strip: sh: exit status 1: boom",
                               {"ip address replace 10.10.0.1/24 dev wg0", kStripCall}},
                      StepCase{"SyncConf",
                               "resync-peers",
                               "wg syncconf",
                               "wg syncconf: wg: exit status 1: boom",
                               {"ip address replace 10.10.0.1/24 dev wg0", kStripCall,
                                "wg syncconf wg0 DIR/wg0.sync.conf"}}),
    [](const auto& case_info) { return case_info.param.name; });

// A new file that will not come up gives way to the one it replaced, and wg0 is
// brought back with that; the error names the cause, not wg-quick's clean-up line.
TEST(RepairRun, AFileThatWillNotComeUpGivesWayToThePreviousOne) {
  // Differs from what the run would write, so reading wg0.conf afterwards tells which of the two
  // files is in place.
  const std::string previous = "[Interface]\nAddress = 10.10.0.1/24\n# the file that worked\n";
  // The telling line is in the middle, with a "[#]" line on either side. The restart's error is
  // expected to carry that middle line, while the error of `wg syncconf` carries the last line of
  // the output, so the same reply gives two different messages below.
  const FakeReply cannot = {
      .lines = {"[#] wg setconf wg0 /dev/fd/63",
                "Unable to modify interface: Address already in use", "[#] ip link delete dev wg0"},
      .exit_status = 1};
  // Both modes recover in the same way: the old file goes back and the unit is restarted, even
  // when the failure was in the in-place sync. No `wg-quick save` follows, since the run ends in
  // an error.
  const struct {
    std::string mode;
    std::string failing_rule;
    std::string want_error;
    std::vector<std::string> want_calls;
  } cases[] = {
      {"",
       "systemctl restart",
       "restart wg-quick@wg0: systemctl: exit status 1: Unable to modify interface: Address "
       "already in use; restored the previous wg0.conf",
       {"systemctl restart wg-quick@wg0", "ip -o link show", "systemctl restart wg-quick@wg0"}},
      {"resync-peers",
       "wg syncconf",
       "wg syncconf: wg: exit status 1: [#] ip link delete dev wg0; restored the previous wg0.conf",
       {"ip address replace 10.10.0.1/24 dev wg0", kStripCall, "wg syncconf wg0 DIR/wg0.sync.conf",
        "systemctl restart wg-quick@wg0"}},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, because calls and log lines of the first would otherwise mix
    // with those of the second.
    Repair r(kHubPriv);
    r.dir.Write("wg/wg0.conf", previous, 0600);
    // The first matching call fails and the next succeeds. With "systemctl restart" the second
    // reply answers the restart on the restored file; with "wg syncconf" it goes unused, as the
    // recovery uses systemctl, which the fake lets succeed by default.
    r.fake->OnSequence(c.failing_rule, {cannot, FakeReply{}});

    auto got = r.Run({{"mode", c.mode}, {"role", "master"}, {"peers", kHubPeers}});

    ASSERT_FALSE(got.has_value()) << c.mode;
    EXPECT_EQ(got.error().Message(), c.want_error) << c.mode;
    EXPECT_TRUE(got.error().Is(core::ErrorKind::kExitStatus));
    EXPECT_EQ(r.dir.Read("wg/wg0.conf"), previous) << c.mode;
    EXPECT_EQ(r.fake->Lines(), withTools(r.inDir(c.want_calls))) << c.mode;
    EXPECT_THAT(
        r.log.Lines(),
        ::testing::Contains("the new wg0.conf did not come up — restoring the previous one"));
  }

  // When the previous file does not come up either, the error says so too.
  Repair r(kHubPriv);
  r.dir.Write("wg/wg0.conf", previous, 0600);
  // On, unlike OnSequence, gives the same reply to each call, so both the restart on the new file
  // and the one on the restored file fail. The message then joins the two errors, with the
  // original cause first.
  r.fake->On("systemctl restart", cannot);
  auto got = r.Run({{"role", "master"}, {"peers", kHubPeers}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "restart wg-quick@wg0: systemctl: exit status 1: Unable to modify interface: Address "
            "already in use; restored the previous wg0.conf; bringing wg0 back failed: systemctl: "
            "exit status 1: Unable to modify interface: Address already in use");
  // The old file must be back on disk even though wg0 could not be brought up from it.
  EXPECT_EQ(r.dir.Read("wg/wg0.conf"), previous);
}

// A wg0 brought up outside the unit (by hand, or by an older agent's repair) makes the
// unit's start fail; it is taken down and the restart tried again.
TEST(RepairRun, StrayInterfaceIsTakenDownAndTheUnitRestarted) {
  Repair r(kHubPriv);
  // The first restart fails as it would with wg0 already present, and the second, after the
  // take-down, succeeds.
  r.fake->OnSequence(
      "systemctl restart",
      {FakeReply{.lines = {"Job for wg-quick@wg0.service failed."}, .exit_status = 1},
       FakeReply{}});
  // Lists another interface before wg0, so the task has to find the name among several lines and
  // not just notice that there is output.
  r.fake->On("ip -o link show",
             FakeReply{.lines = {"1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536",
                                 "7: wg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420"}});

  auto got = r.Run({{"mode", "restart"}});

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The look at the interfaces comes between the failure and the take-down: `wg-quick down` runs
  // only once wg0 is known to exist. These lines hold no "DIR", so inDir is not needed.
  EXPECT_EQ(r.fake->Lines(),
            withTools({"systemctl restart wg-quick@wg0", "ip -o link show", "wg-quick down wg0",
                       "systemctl restart wg-quick@wg0", "wg-quick save wg0"}));
  // The failed restart's output stays in the log although the run succeeds in the end, so an
  // operator can see why wg0 was taken down.
  EXPECT_THAT(
      r.log.Lines(),
      ElementsAre("repair mode: restart — bouncing wg0 from on-disk config",
                  "Job for wg-quick@wg0.service failed.",
                  "wg0 exists outside wg-quick@wg0 — taking it down with wg-quick",
                  "saving wg0.conf with wg-quick save", "overlay repaired (restart)", "done"));
}

// The files that hold the key are the owner's alone whatever they were, and what a
// crashed run left holding the key is gone at the next run.
TEST(RepairRun, KeyFilesAre0600AndStaleCopiesGo) {
  Repair r(kHubPriv);
  r.dir.Write("wg/wg0.conf", kHubFile, 0644);
  // The constructor wrote the key with mode 0600, so it is loosened here; otherwise the check
  // below would pass without the task doing anything.
  ASSERT_EQ(::chmod(r.dir.Join("wg/wg0.privkey").c_str(), 0640), 0);
  // The dotted names end in a varying suffix, so the task has to find them by pattern and not from
  // a fixed list. keep.conf, written below, marks the limit: a file that fits none of these
  // patterns must survive.
  const std::vector<std::string> stale = {"wg0.sync.conf", "wg0.conf.tmp", ".wg0.conf.tmp-Ab12Cd",
                                          ".wg0.privkey.tmp-Ef34Gh"};
  for (const auto& name : stale) r.dir.Write("wg/" + name, "PrivateKey = x\n", 0644);
  r.dir.Write("wg/keep.conf", "", 0644);

  // Restart mode writes no configuration of its own, so the tightened modes and the removed
  // leftovers cannot be side effects of a rewrite.
  auto got = r.Run({{"mode", "restart"}});

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  for (const char* name : {"wg0.conf", "wg0.privkey"}) {
    struct stat st {};
    ASSERT_EQ(::stat(r.dir.Join(fmt::format("wg/{}", name)).c_str(), &st), 0);
    // wg0.conf started as 0644 and the key as 0640; both must end as 0600, with no special bits
    // either, since the mask keeps those as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  for (const auto& name : stale) EXPECT_FALSE(r.dir.Exists("wg/" + name)) << name;
  EXPECT_TRUE(r.dir.Exists("wg/keep.conf"));
}

// Each block puts an obstacle in the way of one file and has its own Repair. Together they show
// how far a run gets: past the tools only, up to the strip, or not even to writing wg0.conf.
TEST(RepairRun, FileWriteFailures) {
  {
    Repair r(kHubPriv);
    // A directory with the file's name cannot be replaced by a file, so writing the configuration
    // fails whatever user runs the tests.
    r.dir.MakeDirs("wg/wg0.conf");
    auto got = r.Run({{"role", "master"}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              fmt::format("write wg0.conf: open {}: is a directory", r.dir.Join("wg/wg0.conf")));
    // Nothing beyond the possible install: wg0 must not be restarted when its new file could not
    // be written.
    EXPECT_EQ(r.fake->Lines(), withTools({}));
  }
  {
    // Something in the sync file's place is not ours to remove.
    Repair r(kHubPriv);
    r.dir.MakeDirs("wg/wg0.sync.conf");
    auto got = r.Run({{"mode", "resync-peers"}, {"role", "master"}});
    ASSERT_FALSE(got.has_value());
    // The directory blocks the strip's target, so the handler in Repair answers with exit status
    // 2. `wg syncconf` must not follow, as there is no stripped file to give it.
    EXPECT_EQ(got.error().Message(), "wg-quick strip: sh: exit status 2: sh: 1: cannot create");
    EXPECT_EQ(r.fake->Lines(),
              withTools(r.inDir({"ip address replace 10.10.0.1/24 dev wg0", kStripCall})));
    EXPECT_TRUE(r.dir.Exists("wg/wg0.sync.conf"));
  }
  {
    // A key file whose content the key check refuses. The run has to fail instead of generating a
    // new key over it, and it does so before wg0.conf is written.
    Repair r("c2hvcnQ=");
    auto got = r.Run({{"role", "master"}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "wireguard: invalid private key");
    EXPECT_FALSE(r.dir.Exists("wg/wg0.conf"));
  }
}

// Looks at a task with neither Cmd nor ConfigDir set. Run is not called, because with these
// defaults it would act on the real system.
TEST(RepairDefaults, CommanderAndPath) {
  RepairTask t;
  EXPECT_EQ(t.Type(), "wireguard-repair");
  EXPECT_EQ(t.configDir(), "/etc/wireguard");
  // The cast gives null when cmd() returns another kind of commander, so the assertion has to come
  // before Env is read.
  auto exec = std::dynamic_pointer_cast<const system::Exec>(t.cmd());
  ASSERT_NE(exec, nullptr);
  EXPECT_THAT(exec->Env, ElementsAre("DEBIAN_FRONTEND=noninteractive"));
}

}  // namespace
}  // namespace kelpo::wireguard
