// Tests of the producers over their real probe tasks, fed by fixture roots and a
// scripted command runner: what each document holds, and when the apt producer skips
// its costly probe.
#include "internal/agent/state/producers.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/testing/fake_clock.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/log_record.h"
#include "internal/testing/stub_state.h"
#include "internal/testing/temp_dir.h"
#include "pkg/nodestate/apt.h"
#include "pkg/nodestate/facts.h"
#include "pkg/nodestate/k3s.h"
#include "pkg/nodestate/overlay.h"
#include "pkg/nodestate/storage.h"

namespace kelpo::state {
namespace {

using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

template <class Doc>
const Doc& as(const std::shared_ptr<const nodestate::State>& s) {
  auto* doc = dynamic_cast<const Doc*>(s.get());
  EXPECT_NE(doc, nullptr) << "the producer gave another document type";
  // A wrong type fails the test but does not end it, so the caller still needs something to read.
  // The static gives a reference that stays valid after the return.
  static const Doc empty;
  return doc != nullptr ? *doc : empty;
}

// Replaces what would otherwise come from the machine running the test: files are read below root,
// and the host name, core count and disk size are fixed. Hostname has to be set, since without it
// the producer falls back to the default sources. BootOrder stays unset, and a test that wants
// firmware facts adds it.
facts::Sources fixtureSources(const TempDir& root) {
  facts::Sources s;
  s.Root = root.Path();
  s.Hostname = [] { return core::Result<std::string>("pi-3"); };
  s.NumCPU = [] { return 4; };
  s.OSName = "linux";
  s.ArchName = "arm64";
  // Mount points other than / have size 0.
  s.DiskSize = [](const std::string& mountpoint) -> int64_t {
    return mountpoint == "/" ? 31000000000 : 0;
  };
  return s;
}

TEST(FactsProducerTest, CopiesTheFactsOfTheProbe) {
  TempDir root;
  root.Write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  root.Write("proc/cpuinfo", "model name\t: Cortex-A72\n");
  root.Write("proc/meminfo", "MemTotal:        3884096 kB\n");
  root.Write("proc/mounts", "/dev/mmcblk0p2 / ext4 rw 0 0\n");
  // The file is empty, so its presence alone has to make RebootPending true.
  root.Write("var/run/reboot-required", "");
  FactsProducer p;
  p.Sources = fixtureSources(root);
  p.Sources.BootOrder = [] { return std::string("BOOT_ORDER=0xf41\n"); };
  EXPECT_EQ(p.Domain(), "facts");

  auto doc = p.Collect(core::Context::Background(), false);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  nodestate::FactsState want;
  want.Hostname = "pi-3";
  want.OS = "Debian GNU/Linux 12 (bookworm)";
  want.Arch = "arm64";
  want.CPUCores = 4;
  want.CPUModel = "Cortex-A72";
  // meminfo counts in kB of 1024 bytes, so 3884096 kB becomes 3977314304 bytes.
  want.MemTotalBytes = 3884096LL * 1024;
  want.Disks = {{"/dev/mmcblk0p2", "/", 31000000000}};
  want.RebootPending = true;
  // The source gives "BOOT_ORDER=0xf41" and a line end; the document keeps just the value after
  // the equals sign.
  want.Firmware.emplace().BootOrder = "0xf41";
  // Comparing the serialized payloads covers every field that is written out, including those that
  // want leaves at their defaults.
  EXPECT_EQ(*as<nodestate::FactsState>(*doc).Payload(), *want.Payload());
}

// The root is empty, which shows what each fact falls back to: the OS is the plain OSName "linux"
// for want of an os-release file, the memory is 0, and the CPU model, disks and firmware are left
// out of the JSON altogether.
TEST(FactsProducerTest, ANodeWithoutDisksHasNoDiskList) {
  TempDir root;
  FactsProducer p;
  p.Sources = fixtureSources(root);
  auto doc = p.Collect(core::Context::Background(), false);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  // The probe writes the empty list as null; the document leaves it out.
  EXPECT_THAT(as<nodestate::FactsState>(*doc).Disks, IsEmpty());
  EXPECT_EQ(*(*doc)->Payload(), R"({"hostname":"pi-3","os":"linux","arch":"arm64","cpu_cores":4,)"
                                R"("mem_total_bytes":0,"reboot_pending":false})");
}

TEST(StorageProducerTest, CopiesTheDisksOfTheProbe) {
  auto fake = std::make_shared<FakeCommander>();
  // The reply mixes what the probe has to sort out. Sizes come as strings and as a number, the
  // model has a trailing space, a loop device stands among the disks, sda2 is listed ahead of
  // sda1, and zram0 has no serial.
  fake->On("lsblk",
           {.lines = {R"({"blockdevices": [)",
                      R"( {"name":"loop0","kname":"loop0","type":"loop","size":"1048576"},)",
                      R"( {"name":"sda","kname":"sda","type":"disk","size":"500107862016",)",
                      R"(  "model":"Samsung SSD 870 ","serial":"S3Z9NB0K","rm":false,)",
                      R"(  "tran":"sata","children":[)",
                      R"(   {"name":"sda2","kname":"sda2","type":"part","size":"4096",)",
                      R"(    "fstype":"ext4","mountpoint":"/","partuuid":"0f1e-02"},)",
                      R"(   {"name":"sda1","kname":"sda1","type":"part","size":"512",)",
                      R"(    "fstype":"vfat","partuuid":"0f1e-01","label":"system-boot"}]},)",
                      R"( {"name":"zram0","kname":"zram0","type":"disk","size":0}]})"}});
  StorageProducer p;
  p.Cmd = fake;
  EXPECT_EQ(p.Domain(), "storage");
  auto doc = p.Collect(core::Context::Background(), false);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  // loop0 is gone and the model is trimmed. zram0, lacking a serial, is identified by its kernel
  // name and marked virtual. sda carries the root mount and is the boot disk, with both its
  // partitions protected, also sda1, which is not mounted. Devices and partitions stand in another
  // order than lsblk gave them, so the expected text depends on the sorting.
  EXPECT_EQ(*(*doc)->Payload(),
            R"({"devices":[{"path":"kname:zram0","kernel_name":"zram0","size_bytes":0,)"
            R"("removable":false,"empty":true,"virtual":true},)"
            R"({"path":"serial:S3Z9NB0K","kernel_name":"sda","model":"Samsung SSD 870",)"
            R"("serial":"S3Z9NB0K","size_bytes":500107862016,"removable":false,"empty":false,)"
            R"("bus":"sata","boot_disk":true,"partitions":[{"kernel_name":"sda1","size_bytes":512,)"
            R"("fstype":"vfat","partuuid":"0f1e-01","label":"system-boot","protected":true},)"
            R"({"kernel_name":"sda2","size_bytes":4096,"fstype":"ext4","partuuid":"0f1e-02",)"
            R"("mountpoint":"/","protected":true}]}]})");
}

TEST(StorageProducerTest, NoDisksIsAnEmptyListAndAFailedProbeAnError) {
  auto fake = std::make_shared<FakeCommander>();
  // The first call gets no output and exit status 0, the second a failure, so the order of the two
  // collections below matters. A silent success has to stay distinct from an error: it is a
  // document with an empty device list.
  fake->OnSequence("lsblk", {{}, {.lines = {"lsblk: failed"}, .exit_status = 1}});
  StorageProducer p;
  p.Cmd = fake;
  auto empty = p.Collect(core::Context::Background(), false);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(*(*empty)->Payload(), R"({"devices":[]})");
  auto failed = p.Collect(core::Context::Background(), false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "lsblk: lsblk: exit status 1: lsblk: failed");
}

// A spoke whose wg0 is up with 10.10.0.5/24 and one peer, the hub, whose last
// handshake was 25 seconds before the fake clock's time.
std::shared_ptr<FakeCommander> spokeOverlay(const kelpo::testing::FakeClock& clock) {
  // wg reports a handshake as seconds since the epoch, not as an age. Taking 25 from the fake
  // clock gives an age of exactly 25 as long as the producer's Now is that same clock.
  const int64_t handshake =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count() - 25;
  auto fake = std::make_shared<FakeCommander>();
  fake->On("ip -o -4 addr show",
           {.lines = {"1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever",
                      "3: wg0    inet 10.10.0.5/24 scope global wg0\\       valid_lft forever"}});
  fake->On("ip -o link show wg0",
           {.lines = {"3: wg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc noqueue state "
                      "UNKNOWN mode DEFAULT group default qlen 1000\\    link/none "}});
  // In a dump the first line is the interface itself and each further line a peer, with tabs
  // between the fields. The handshake time is the peer's fifth field, followed by the bytes
  // received, the bytes sent and the keepalive interval.
  fake->On("wg show wg0 dump",
           {.lines = {"cHJpdmF0ZQ==\tl831JHIakZIGgNGh85CNvL1E1x2/ubE5qyVvnae0uWY=\t0\toff",
                      "7Ey9weV7h39Xn789ffB6r9zxNvE8L+iHgRyC9lMPphc=\t(none)\t203.0.113.1:51820\t"
                      "10.10.0.0/24\t" +
                          std::to_string(handshake) + "\t1000\t2000\t25"}});
  return fake;
}

// The address in the saved file equals the one on wg0, so address_ok is true and there is no
// drift. The verdict is healthy although hub_reachable is false, because hub_reachability_checked
// is false too: the hub was not asked.
TEST(OverlayProducerTest, PassesTheSavedAddressAndCopiesTheVerdict) {
  kelpo::testing::FakeClock clock;
  TempDir conf;
  conf.Write("wg0.conf", "[Interface]\nAddress = 10.10.0.5/24\nListenPort = 51820\n");
  auto fake = spokeOverlay(clock);
  OverlayProducer p;
  p.Cmd = fake;
  p.ConfigDir = conf.Path();
  p.Now = clock.NowFunc();
  EXPECT_EQ(p.Domain(), "overlay");

  auto doc = p.Collect(core::Context::Background(), false);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(*(*doc)->Payload(),
            R"({"interface":"wg0","interface_up":true,"address":"10.10.0.5/24",)"
            R"("expected_address":"10.10.0.5/24","address_ok":true,"peers":[{"public_key":)"
            R"("7Ey9weV7h39Xn789ffB6r9zxNvE8L+iHgRyC9lMPphc=","endpoint":"203.0.113.1:51820",)"
            R"("allowed_ips":"10.10.0.0/24","last_handshake_age_seconds":25,"stale":false}],)"
            R"("hub_reachable":false,"hub_reachability_checked":false,"config_drift":false,)"
            R"("probe_unavailable":false,"verdict":"healthy"})");
  // The document alone would not show a ping whose result was dropped, so the commands themselves
  // are searched.
  for (const auto& call : fake->Lines()) {
    EXPECT_FALSE(call.starts_with("ping")) << "the producer pinged the hub";
  }
}

// Differs from the test above in one thing, the Address line missing from the saved file. The
// interface and the peer are as healthy as before, so the degraded verdict comes from the
// configuration.
TEST(OverlayProducerTest, WithoutASavedAddressNoExpectedAddressIsPassed) {
  kelpo::testing::FakeClock clock;
  TempDir conf;
  conf.Write("wg0.conf", "[Interface]\nListenPort = 51820\n");
  OverlayProducer p;
  p.Cmd = spokeOverlay(clock);
  p.ConfigDir = conf.Path();
  p.Now = clock.NowFunc();
  auto doc = p.Collect(core::Context::Background(), false);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  const auto& o = as<nodestate::OverlayState>(*doc);
  EXPECT_EQ(o.ExpectedAddress, "");
  EXPECT_TRUE(o.AddressOK) << "an interface that is up with an address needs no comparison";
  EXPECT_TRUE(o.ConfigDrift) << "a saved file without an address is drift";
  EXPECT_EQ(o.Verdict, "degraded");
}

// A node whose k3s service (the agent on a worker, the server on the master) runs
// well, as its probe's commands answer; a worker has no server running.
std::shared_ptr<FakeCommander> healthyK3s(const std::string& service) {
  auto fake = std::make_shared<FakeCommander>();
  fake->On("systemctl is-active " + service, {.lines = {"active"}});
  fake->On("systemctl is-enabled " + service, {.lines = {"enabled"}});
  fake->On("k3s --version", {.lines = {"k3s version v1.30.2+k3s1 (aa4794b9)"}});
  // When service is k3s, this and the next line script the same commands as the first two a second
  // time. The master case expects an active service, so it relies on the earlier reply winning.
  // The exit statuses are those systemctl gives for an inactive and for a disabled unit.
  fake->On("systemctl is-active k3s", {.lines = {"inactive"}, .exit_status = 3});
  fake->On("systemctl is-enabled k3s", {.lines = {"disabled"}, .exit_status = 1});
  fake->On("journalctl", {.lines = {"-- No entries --"}});
  return fake;
}

// The worker has both unit files, so the files alone do not settle its role and systemctl is asked
// first. The master has just k3s.service, which settles it without a command.
TEST(K3sProducerTest, VerifiesTheRoleThatTheUnitFilesGive) {
  struct {
    std::vector<std::string> units;
    std::string role, service;
    // Both unit files: whether the server is enabled or running decides the role.
    std::vector<std::string> role_probe;
  } cases[] = {
      {{"k3s-agent.service", "k3s.service"},
       "worker",
       "k3s-agent",
       {"systemctl is-enabled k3s", "systemctl is-active k3s"}},
      {{"k3s.service"}, "master", "k3s", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    TempDir units;
    for (const auto& u : c.units) units.Write(u, "[Unit]\n");
    auto fake = healthyK3s(c.service);
    K3sProducer p;
    p.Cmd = fake;
    p.UnitDir = units.Path();
    EXPECT_EQ(p.Domain(), "k3s");

    auto doc = p.Collect(core::Context::Background(), false);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    const auto& k = as<nodestate::K3sState>(*doc);
    EXPECT_EQ(k.Role, c.role);
    EXPECT_EQ(k.ServiceName, c.service);
    EXPECT_TRUE(k.ServiceActive);
    EXPECT_TRUE(k.BinaryPresent);
    EXPECT_EQ(k.BinaryVersion, "k3s version v1.30.2+k3s1 (aa4794b9)");
    // The search for a stray server makes sense on a worker alone; on the master the server is the
    // service being verified.
    EXPECT_EQ(k.RogueServerChecked, c.role == "worker");
    EXPECT_FALSE(k.HubReachChecked) << "the producer gives no hub address";
    const std::vector<std::string> calls = fake->Lines();
    // Keeps the slice and the index below within range, and demands at least one command beyond
    // those that find the role.
    ASSERT_GT(calls.size(), c.role_probe.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + c.role_probe.size()),
              c.role_probe);
    // The probe's own first command comes right after the role commands: calls[2] for the worker,
    // which needed two, and calls[0] for the master, which needed none.
    EXPECT_EQ(calls[c.role_probe.size()], "systemctl is-active " + c.service);
  }
}

// Goes through a Manager instead of calling Collect, to show what becomes of the error: one log
// line naming the domain, and no report. The commander is scripted as a healthy worker, so an
// empty call list means that nothing was asked, not that nothing could answer.
TEST(K3sProducerTest, ANodeWithoutK3sUnitsIsNotProvisionedAndNothingRuns) {
  TempDir units;
  auto fake = healthyK3s("k3s-agent");
  auto p = std::make_shared<K3sProducer>();
  p->Cmd = fake;
  p->UnitDir = units.Path();
  // The log function captures this by reference, so it is declared ahead of the logger and the
  // manager that write to it.
  std::vector<std::string> logged;
  auto logger = std::make_shared<core::Logger>(core::Level::kDebug, [&](std::string_view line) {
    logged.emplace_back(line.substr(0, line.size() - 1));
  });
  auto m = Manager::NewManager(logger, {p});
  kelpo::testing::ReportLog reports;
  // The checks follow without any wait, so the test relies on the collection being over when
  // RequestReport returns.
  m->RequestReport(core::Context::Background(), {"k3s"}, reports.Func());

  EXPECT_THAT(reports.Got(), IsEmpty());
  EXPECT_THAT(fake->Calls(), IsEmpty());
  ASSERT_EQ(logged.size(), 1u);
  auto rec = kelpo::testing::ParseLogLine(logged[0]);
  ASSERT_TRUE(rec.has_value()) << logged[0];
  EXPECT_EQ(rec->Msg(), "state: collect failed");
  EXPECT_EQ(rec->Get("domain"), "k3s");
  EXPECT_EQ(rec->Get("err"), "k3s-verify: node not yet provisioned (no k3s/k3s-agent unit)");
}

// An apt producer on a scripted inventory whose inputs live in a temporary directory.
struct AptFixture {
  TempDir dir;
  std::shared_ptr<FakeCommander> fake = std::make_shared<FakeCommander>();
  AptProducer producer;

  AptFixture() {
    dir.Write("dpkg/status", "Package: bash\n");
    dir.Write("apt/lists/deb.debian.org_dists_bookworm_InRelease", "x");
    dir.MakeDirs("apt/lists/partial");
    dir.Write("etc/apt/sources.list.d/debian.sources", "Types: deb\n");
    // curl is listed ahead of bash so that the document's order by name can be told from the order
    // of the output.
    fake->On("dpkg-query", {.lines = {"curl\t7.88.1-10+deb12u5", "bash\t5.2.15-2+b7"}});
    fake->On("apt list", {.lines = {"Listing...",
                                    "curl/stable-security 7.88.1-10+deb12u8 amd64 [upgradable "
                                    "from: 7.88.1-10+deb12u5]"}});
    fake->On("apt-get -s autoremove", {.lines = {"Remv libfoo1 [1.0]", "Remv libbar2 [2.0]"}});
    producer.Cmd = fake;
    // Setting Inputs keeps the producer off the package files of the machine that runs the test.
    producer.Inputs = {dir.Join("dpkg/status"), dir.Join("apt/lists"), dir.Join("etc/apt"),
                       dir.Join("apt/extended_states")};
  }

  // A full probe runs three commands, so calls divided by three count the probes. The division
  // rounds down: a probe that stopped after its first command would count as none.
  size_t probes() const { return fake->Calls().size() / 3; }

  // Gives null after a failed collection, which has then already been recorded as a test failure.
  std::shared_ptr<const nodestate::State> collect(bool force) {
    auto doc = producer.Collect(core::Context::Background(), force);
    EXPECT_TRUE(doc.has_value()) << doc.error().Message();
    return doc ? *doc : nullptr;
  }
};

TEST(AptProducerTest, CopiesTheInventoryOfTheProbe) {
  AptFixture f;
  EXPECT_EQ(f.producer.Domain(), "apt");
  auto doc = f.collect(false);
  ASSERT_NE(doc, nullptr);
  // curl takes its candidate version from the upgradable list; bash is not in that list and so has
  // no candidate field at all. The two Remv lines of the simulated autoremove become a count,
  // without their names.
  EXPECT_EQ(*doc->Payload(),
            R"({"packages":[{"name":"bash","installed_version":"5.2.15-2+b7","upgradable":false},)"
            R"({"name":"curl","installed_version":"7.88.1-10+deb12u5",)"
            R"("candidate_version":"7.88.1-10+deb12u8","upgradable":true}],)"
            R"("autoremovable_count":2})");
  // The exact list also fixes the order of the commands and shows that a probe runs no others, on
  // which probes() depends.
  EXPECT_THAT(f.fake->Lines(), ElementsAre("dpkg-query -W -f ${Package}\t${Version}\n",
                                           "apt list --upgradable", "apt-get -s autoremove"));
}

TEST(AptProducerTest, UnchangedInputsGiveTheLastDocumentWithoutProbing) {
  AptFixture f;
  auto first = f.collect(false);
  auto again = f.collect(false);
  // Compares the pointers, not the contents: a second probe would give an equal document in
  // another object.
  EXPECT_EQ(again, first) << "the same document was expected back";
  EXPECT_EQ(f.probes(), 1u);

  // The inputs are still unchanged here, so force alone explains the second probe.
  f.collect(true);
  EXPECT_EQ(f.probes(), 2u) << "a forced collection must probe";
}

// Each case changes one thing about the inputs, and together they cover the ways in which a stamp
// list can differ: another size, inode or time, an entry more, an entry less, and a missing path
// that appears.
TEST(AptProducerTest, AnyChangeToAnInputProbesAgain) {
  struct Case {
    std::string what;
    std::function<void(const TempDir&)> change;
  };
  const Case cases[] = {
      {"status rewritten in place, longer",
       [](const TempDir& d) { d.Write("dpkg/status", "Package: bash\nPackage: curl\n"); }},
      {"status replaced by rename, same size",
       [](const TempDir& d) {
         // "bxsh" is as long as "bash", so both files have 14 bytes and the size cannot give the
         // change away. The new inode does, even if the times were equal.
         d.Write("dpkg/status-new", "Package: bxsh\n");
         // A failed ASSERT in a lambda leaves the lambda and not the test, so the collections
         // after it still run.
         ASSERT_EQ(::rename(d.Join("dpkg/status-new").c_str(), d.Join("dpkg/status").c_str()), 0);
       }},
      {"a list file's time changed only",
       [](const TempDir& d) {
         const std::string path = d.Join("apt/lists/deb.debian.org_dists_bookworm_InRelease");
         // The first entry is the access time, left alone; the second sets the modification time
         // to 12345 seconds after the epoch. Contents, size and inode stay as they were.
         const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"a new list file", [](const TempDir& d) { d.Write("apt/lists/other_Packages", "y"); }},
      {"a download left in partial",
       [](const TempDir& d) { d.Write("apt/lists/partial/other_Packages", "y"); }},
      {"a configuration file in a subdirectory removed",
       [](const TempDir& d) {
         ASSERT_EQ(::unlink(d.Join("etc/apt/sources.list.d/debian.sources").c_str()), 0);
       }},
      {"automatic-install marks created",
       [](const TempDir& d) { d.Write("apt/extended_states", "Auto-Installed: 1\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case starts the probe count at zero and undoes the change of the case
    // before.
    AptFixture f;
    f.collect(false);
    c.change(f.dir);
    f.collect(false);
    EXPECT_EQ(f.probes(), 2u);
    // The count goes 1, 2, 2: the change costs one probe, after which the new stamps are the ones
    // to match.
    f.collect(false);
    EXPECT_EQ(f.probes(), 2u) << "the new inputs were not remembered";
  }
}

// The inputs do not change between the two collections. Had the failure stored its stamps, the
// second would have found them equal and not probed; a document with one package shows that it
// did.
TEST(AptProducerTest, AFailedProbeIsNotRemembered) {
  AptFixture f;
  auto fake = std::make_shared<FakeCommander>();
  fake->OnSequence("dpkg-query", {{.lines = {"dpkg: error"}, .exit_status = 2},
                                  {.lines = {"bash\t5.2.15-2+b7"}}});
  // Takes the place of the fixture's commander, so probes(), which counts the calls of the old
  // one, says nothing here.
  f.producer.Cmd = fake;
  auto failed = f.producer.Collect(core::Context::Background(), false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "dpkg-query: exit status 2: dpkg: error");

  auto doc = f.producer.Collect(core::Context::Background(), false);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(as<nodestate::AptState>(*doc).Packages.size(), 1u);
}

TEST(StampInputsTest, WalksDirectoriesInOrderWithoutFollowingDirectoryLinks) {
  TempDir d;
  d.Write("tree/b", "2");
  d.Write("tree/a/x", "1");
  d.Write("elsewhere/file", "3");
  // The link stands for the directory elsewhere, whose file must not turn up among the stamps.
  ASSERT_EQ(::symlink(d.Join("elsewhere").c_str(), d.Join("tree/link").c_str()), 0);
  auto stamps = stampInputs({d.Join("tree"), d.Join("missing")});
  std::vector<std::string> paths;
  // Cuts off the temporary root, whose name differs from run to run, and leaves paths that begin
  // with a slash.
  for (const auto& s : stamps) paths.push_back(s.path.substr(d.Path().size()));
  // The names are sorted within each directory, so a/x comes before b. tree and tree/a have no
  // stamps of their own, the link has a single one, and missing is last because the order of the
  // arguments is kept.
  EXPECT_THAT(paths, ElementsAre("/tree/a/x", "/tree/b", "/tree/link", "/missing"));
  EXPECT_TRUE(stamps[0].present);
  EXPECT_FALSE(stamps.back().present);

  // A temporary file made and removed changes the directory's time only.
  d.Write("tree/a/tmp", "");
  ASSERT_EQ(::unlink(d.Join("tree/a/tmp").c_str()), 0);
  // Equality covers size, inode and time of each entry, so this also shows that an untouched tree
  // stamps the same twice.
  EXPECT_EQ(stampInputs({d.Join("tree"), d.Join("missing")}), stamps);
}

}  // namespace
}  // namespace kelpo::state
