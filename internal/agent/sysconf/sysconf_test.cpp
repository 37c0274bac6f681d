// Tests of system-settings on a node laid out in a temporary directory (every path
// field points there) with a scripted command runner: nothing here changes the
// machine's own settings.
#include "internal/agent/sysconf/sysconf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/agent/sysconf/node_fixture.h"
#include "internal/agent/system/capture.h"
#include "internal/agent/task/plan.h"
#include "internal/core/fs.h"
#include "internal/core/path_lock.h"
#include "internal/testing/applying_recorder.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/file_faults.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::sysconf {
namespace {

using internal::CmdlineState;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::LogLines;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// Reads one file of the directory that the KELPO_TESTDATA_DIR macro names. A failed read is
// recorded with EXPECT, because ASSERT cannot be used in a function that returns a value. The
// caller then goes on with an empty string, so look at the first failure reported: later ones may
// only follow from it.
std::string fixture(const std::string& name) {
  auto content = core::ReadFile(std::string(KELPO_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(content) << content.error().Message();
  return content.value_or("");
}

// Every file under root with its content and modification time.
using Snapshot = std::map<std::string, std::pair<std::string, fs::file_time_type>>;
// Directories and links leave no entry, so comparing two snapshots cannot show a new empty
// directory or a changed link. Tests that care about /etc/localtime look at the link separately.
Snapshot snapshot(const std::string& root) {
  Snapshot out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so a link to a file would pass it; is_symlink is what drops
    // such entries.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    // An unreadable file still gets its entry, with "?" as content, so its presence and its time
    // are compared all the same.
    out[entry.path()] = {core::ReadFile(entry.path()).value_or("?"),
                         fs::last_write_time(entry.path())};
  }
  return out;
}

// snapshot, after setting every file's time to one long past so that any later
// write shows.
Snapshot ageAndSnapshot(const std::string& root) {
  // A test can run within one tick of the file system's clock, so a file rewritten with the same
  // bytes could keep an equal time. A year's distance makes any rewrite differ from the aged time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The same filter as in snapshot. Without the link check the time would be set through the
    // link, on its target.
    if (entry.is_regular_file() && !entry.is_symlink()) fs::last_write_time(entry.path(), old);
  }
  return snapshot(root);
}

// A default-constructed Task has none of its path fields set, so the accessors answer with the
// real system paths. Nothing is run here; the paths are only compared.
TEST(SystemSettingsTest, TypeAndDefaults) {
  Task t;
  EXPECT_EQ(t.Type(), "system-settings");
  EXPECT_EQ(t.fstabPath(), "/etc/fstab");
  EXPECT_EQ(t.modulesPath(), "/etc/modules-load.d/kelpo-k8s.conf");
  EXPECT_EQ(t.sysctlPath(), "/etc/sysctl.d/99-kelpo-k8s.conf");
  EXPECT_EQ(t.cgroupRoot(), "/sys/fs/cgroup");
  EXPECT_EQ(t.zoneinfoDir(), "/usr/share/zoneinfo");
  EXPECT_EQ(t.localtimePath(), "/etc/localtime");
  EXPECT_EQ(t.timezonePath(), "/etc/timezone");
  EXPECT_EQ(t.hostnamePath(), "/etc/hostname");
  EXPECT_EQ(t.procHostname(), "/proc/sys/kernel/hostname");
  EXPECT_EQ(t.cloudInitDropinPath(), "/etc/cloud/cloud.cfg.d/zz-kelpo-preserve-hostname.cfg");
  EXPECT_EQ(t.localeGenPath(), "/etc/locale.gen");
  EXPECT_EQ(t.keyboardPath(), "/etc/default/keyboard");
  // With no Cmd given, the task falls back to the runner that starts real programs, with no extra
  // environment. The cast result is dereferenced below, hence ASSERT for the null check.
  auto exec = std::dynamic_pointer_cast<const system::Exec>(t.cmd());
  ASSERT_NE(exec, nullptr);
  EXPECT_TRUE(exec->Env.empty());
  // No default is compared for the boot command line; what is fixed is that a path set in the
  // field comes back unchanged.
  t.CmdlinePath = "/x/cmdline.txt";
  EXPECT_EQ(t.cmdlinePath(), "/x/cmdline.txt");
}

// The order of the list decides, not the order in which files appear. With only c present the
// answer is candidates[2]; once b exists too it becomes candidates[1], although c is still there.
// With none present the first candidate is returned, so the caller still has a path to name.
TEST(SystemSettingsTest, CmdlineSearchTakesTheFirstThatExists) {
  TempDir dir;
  const std::vector<std::string> candidates = {dir.Join("a/cmdline.txt"), dir.Join("b/cmdline.txt"),
                                               dir.Join("c/cmdline.txt")};
  EXPECT_EQ(internal::firstExisting(candidates), candidates[0]) << "none exists";
  dir.Write("c/cmdline.txt", "x");
  EXPECT_EQ(internal::firstExisting(candidates), candidates[2]);
  dir.Write("b/cmdline.txt", "x");
  EXPECT_EQ(internal::firstExisting(candidates), candidates[1]);
}

// The texts are compared byte for byte because managed files are rewritten when their content
// differs: changing a byte in one of them means a rewrite on nodes that already hold the old text.
TEST(SystemSettingsTest, ManagedFiles) {
  EXPECT_EQ(internal::cloudInitDropin(),
            "#cloud-config\n"
            "# Managed by Kelpo Cluster (system-settings task).\n"
            "preserve_hostname: true\n");
  EXPECT_EQ(internal::modulesFile(),
            "# Managed by Kelpo Cluster (system-settings task).\noverlay\nbr_netfilter\n");
  // The net.bridge keys exist only while br_netfilter is loaded, so this file belongs together
  // with the modules file above, and the module has to be loaded before the settings are applied.
  EXPECT_EQ(internal::sysctlFile(),
            "# Managed by Kelpo Cluster (system-settings task).\n"
            "net.bridge.bridge-nf-call-iptables  = 1\n"
            "net.bridge.bridge-nf-call-ip6tables = 1\n"
            "net.ipv4.ip_forward                 = 1\n");
  // The complete file for a node that has none; the Keymap test below expects exactly this text in
  // its "no file" case. An existing file is edited line by line instead.
  EXPECT_EQ(internal::keyboardFile("de"),
            "# Managed by Kelpo Cluster (system-settings task).\n"
            "XKBMODEL=\"pc105\"\n"
            "XKBLAYOUT=\"de\"\n"
            "XKBVARIANT=\"\"\n"
            "XKBOPTIONS=\"\"\n"
            "BACKSPACE=\"guess\"\n");
}

TEST(SystemSettingsTest, NoParametersOnAPreparedNodeWritesNothing) {
  Node n;
  // Prepare has to leave a node where the steps that run without parameters find their files in
  // order: memory cgroup active, no live swap entry in fstab, modules and sysctl files with the
  // managed text. A change to the fixture that breaks one of these shows up as a write below.
  n.Prepare();
  const Snapshot before = ageAndSnapshot(n.dir.Path());

  auto got = n.Run({});

  ASSERT_TRUE(got) << got.error().Message();
  // Parameters that were not given have no key in the result, while the cgroup, swap and reboot
  // keys are there even for an empty parameter set.
  EXPECT_EQ(*got, R"({"cgroup_enabled":true,"swap_disabled":true,"reboot_required":false})");
  EXPECT_THAT(n.log->Lines(),
              ElementsAre("memory cgroup already enabled", "disabling swap", "done"));
  // The commands run although no file needs a change, because they assert the live state rather
  // than the files. br_netfilter comes before "sysctl --system", as the net.bridge keys appear
  // with that module.
  EXPECT_THAT(n.fake->Lines(), ElementsAre("swapoff -a", "modprobe overlay",
                                           "modprobe br_netfilter", "sysctl --system"));
  // Times are part of the comparison, so even a rewrite with identical bytes would fail here.
  EXPECT_EQ(snapshot(n.dir.Path()), before);
}

TEST(SystemSettingsTest, FreshNodeGetsEverySettingInOrderAndASecondRunOnlyReasserts) {
  Node n;
  // Only the files that the steps edit are laid out. The cloud-init, modules and sysctl files are
  // left out, so the run has to create them along with their directories.
  n.dir.Write("etc/locale.gen", fixture("locale.gen"));
  n.dir.Write("etc/default/keyboard", fixture("keyboard"));
  n.dir.Write("boot/firmware/cmdline.txt", fixture("cmdline.txt"));
  n.dir.Write("etc/fstab", fixture("fstab"));
  // The doubled slash is deliberate: the result and the first time zone log line repeat the value
  // as given, while the link, etc/timezone and the second log line carry the cleaned
  // "Europe/Paris".
  const task::Params params = {{"hostname", "node-7"},
                               {"timezone", "Europe//Paris"},
                               {"locale", "de_DE.UTF-8"},
                               {"keymap", "de"}};

  auto got = n.Run(params);

  ASSERT_TRUE(got) << got.error().Message();
  // cgroup_enabled and reboot_required are both true: the options are now on the boot command
  // line, but the kernel reads that line only when it starts.
  EXPECT_EQ(*got,
            R"({"hostname":"node-7","timezone":"Europe//Paris","locale":"de_DE.UTF-8",)"
            R"("keymap":"de","cgroup_enabled":true,"swap_disabled":true,"reboot_required":true})");
  EXPECT_THAT(n.log->Lines(),
              ElementsAre("setting hostname to node-7", "hostname set to node-7",
                          "writing " + n.t.CloudInitDropinPath, "setting timezone to Europe//Paris",
                          "timezone set to Europe/Paris", "setting system language to de_DE.UTF-8",
                          "enabling de_DE.UTF-8 in " + n.t.LocaleGenPath,
                          "setting keyboard layout to de", "setting keymap in " + n.t.KeyboardPath,
                          "enabling memory cgroup in " + n.t.CmdlinePath, "disabling swap",
                          "commenting swap entry in " + n.t.FstabPath, "writing " + n.t.ModulesPath,
                          "writing " + n.t.SysctlPath,
                          "memory cgroup enabled \u2014 reboot required", "done"));
  // locale-gen has to come before update-locale, so that the locale is built by the time it
  // becomes the default. Host name, time zone and keyboard appear in no command: those steps work
  // on files alone.
  EXPECT_THAT(n.fake->Lines(),
              ElementsAre("locale-gen", "update-locale LANG=de_DE.UTF-8", "swapoff -a",
                          "modprobe overlay", "modprobe br_netfilter", "sysctl --system"));

  // The file ends with a line feed; the live name written to the proc file below does not.
  EXPECT_EQ(n.dir.Read("etc/hostname"), "node-7\n");
  EXPECT_EQ(n.dir.Read("proc/sys/kernel/hostname"), "node-7");
  EXPECT_EQ(n.dir.Read("etc/cloud/cloud.cfg.d/zz-kelpo-preserve-hostname.cfg"),
            internal::cloudInitDropin());
  // read_symlink gives the text of the link, so this fixes an absolute target with the cleaned
  // zone name.
  EXPECT_EQ(fs::read_symlink(n.t.LocaltimePath), n.dir.Join("usr/share/zoneinfo/Europe/Paris"));
  EXPECT_EQ(n.dir.Read("etc/timezone"), "Europe/Paris\n");
  std::string locale_gen = fixture("locale.gen");
  // Expected content is the fixture with one line edited, so any other byte the step touched would
  // show. 19 is the length of the commented line: 2 for "# ", 11 for the locale, 1 for the blank
  // and 5 for the character set.
  locale_gen.replace(locale_gen.find("# de_DE.UTF-8 UTF-8"), 19, "de_DE.UTF-8 UTF-8");
  EXPECT_EQ(n.dir.Read("etc/locale.gen"), locale_gen);
  std::string keyboard = fixture("keyboard");
  keyboard.replace(keyboard.find("XKBLAYOUT=\"gb\""), 14, "XKBLAYOUT=\"de\"");
  // The variant is emptied together with the layout change, since a variant belongs to its layout:
  // "extd" was chosen for "gb" and must not be carried over to "de". The replaced lengths, 14 and
  // 17, cover the name, the equals sign and the quoted value.
  keyboard.replace(keyboard.find("XKBVARIANT=\"extd\""), 17, "XKBVARIANT=\"\"");
  EXPECT_EQ(n.dir.Read("etc/default/keyboard"), keyboard);
  // Both options go to the end of the same line, after the existing words. The boot command line
  // is a single line, so options on a second one would not do.
  EXPECT_EQ(n.dir.Read("boot/firmware/cmdline.txt"),
            "console=serial0,115200 console=tty1 root=PARTUUID=4e639091-02 rootfstype=ext4 "
            "fsck.repair=yes rootwait quiet cgroup_enable=memory cgroup_memory=1\n");
  const std::vector<std::string> fstab = core::SplitLines(n.dir.Read("etc/fstab"));
  const std::vector<std::string> old_fstab = core::SplitLines(fixture("fstab"));
  // Swap entries are commented out, not removed, so the number of lines stays the same. ASSERT
  // also guards the loop, which indexes both lists with one counter.
  ASSERT_EQ(fstab.size(), old_fstab.size());
  for (size_t i = 0; i < fstab.size(); ++i) {
    // Counted from 0: the two swap entries are the fifth and sixth lines of the fixture. A new
    // line above them in the fixture moves these indexes.
    const bool swap = i == 4 || i == 5;
    EXPECT_EQ(fstab[i], swap ? "# " + old_fstab[i] + "  # disabled by Kelpo Cluster" : old_fstab[i])
        << "line " << i;
  }
  EXPECT_EQ(n.dir.Read("etc/modules-load.d/kelpo-k8s.conf"), internal::modulesFile());
  EXPECT_EQ(n.dir.Read("etc/sysctl.d/99-kelpo-k8s.conf"), internal::sysctlFile());

  // The second run rewrites only the host name and time zone files, with the same text.
  const Snapshot first = ageAndSnapshot(n.dir.Path());
  got = n.Run(params);
  ASSERT_TRUE(got) << got.error().Message();
  // The only difference from the first result is reboot_required: the options were already on the
  // command line, so this run changed nothing that needs a boot.
  EXPECT_EQ(*got,
            R"({"hostname":"node-7","timezone":"Europe//Paris","locale":"de_DE.UTF-8",)"
            R"("keymap":"de","cgroup_enabled":true,"swap_disabled":true,"reboot_required":false})");
  // These are the lines of the second run alone, so each call of Run has to start from an empty
  // log. No "writing", "enabling" or "commenting" line remains.
  EXPECT_THAT(n.log->Lines(),
              ElementsAre("setting hostname to node-7", "hostname set to node-7",
                          "setting timezone to Europe//Paris", "timezone set to Europe/Paris",
                          "setting system language to de_DE.UTF-8", "setting keyboard layout to de",
                          "memory cgroup already enabled in cmdline", "disabling swap", "done"));
  Snapshot second = snapshot(n.dir.Path());
  // For the three files that are written again, the content is compared first and then the new
  // time is overwritten with the old one. After that the whole maps can be compared for equality,
  // which covers the files that must not have been touched.
  for (const char* rewritten : {"etc/hostname", "proc/sys/kernel/hostname", "etc/timezone"}) {
    // Checked before the lookups below because operator[] on a map would insert a missing entry,
    // and at() on the other map would throw.
    ASSERT_TRUE(second.contains(n.dir.Join(rewritten)));
    EXPECT_EQ(second[n.dir.Join(rewritten)].first, first.at(n.dir.Join(rewritten)).first);
    second[n.dir.Join(rewritten)].second = first.at(n.dir.Join(rewritten)).second;
  }
  EXPECT_EQ(second, first);
}

// A missing boot command line is no error: the run logs it, goes on with swap and the rest, and
// does not create the file. Without parameters no step logs before this one, so the message is the
// first line.
TEST(SystemSettingsTest, WithoutABootCmdlineTheCgroupIsReportedDisabled) {
  Node n;
  auto got = n.Run({});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"cgroup_enabled":false,"swap_disabled":true,"reboot_required":false})");
  EXPECT_EQ(n.log->Lines().front(),
            "boot cmdline " + n.t.CmdlinePath + " not found \u2014 skipping memory cgroup");
  EXPECT_FALSE(n.dir.Exists("boot/firmware/cmdline.txt"));
}

// One parameter set that the task must refuse, with the exact error message.
struct RefusalCase {
  // Becomes part of the generated test name, so it may hold only letters and digits and must be
  // unique in the suite.
  std::string name;
  task::Params params;
  // May contain "{dir}", since the node's temporary directory is not known when the table is
  // built.
  std::string want;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The text with every "{dir}" replaced by the node's directory.
std::string filled(std::string text, const std::string& dir) {
  // Each search starts again at the beginning, so the loop ends only if dir does not itself
  // contain "{dir}". 5 is the length of that marker.
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

TEST_P(RefusalTest, RefusedBeforeAnythingChanges) {
  const RefusalCase& c = GetParam();
  Node n;
  // The node gets a full set of files, so that a step started too early would have something to
  // change and the snapshot would show it.
  n.Prepare();
  n.dir.Write("etc/locale.gen", fixture("locale.gen"));
  n.dir.Write("etc/default/keyboard", fixture("keyboard"));
  const Snapshot before = ageAndSnapshot(n.dir.Path());

  // Several cases pair the bad value with a good host name, whose step comes first in a run. If
  // values were checked one step at a time, etc/hostname would already be rewritten when the bad
  // locale or keymap was found.
  auto got = n.Run(c.params);

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), filled(c.want, n.dir.Path()));
  // Nothing of it changes by trying again.
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kFinal));
  EXPECT_THAT(n.fake->Calls(), IsEmpty());
  EXPECT_EQ(snapshot(n.dir.Path()), before);
  // Needed besides the snapshot, which leaves links out.
  EXPECT_FALSE(fs::is_symlink(n.t.LocaltimePath));
}

// Messages quote the value with escapes, so a line feed in it shows as \n. The lengths sit one
// past the limit: "en_US.UTF-8@" is 12 bytes, plus 53 makes 65; "us," is 3, plus 62 makes 65. Time
// zones are judged by their cleaned form: "./US/../localtime" becomes "localtime", and
// "Europe/../../../etc/shadow" becomes "../../etc/shadow". The delimiter x in some raw strings is
// needed where the text itself contains a closing parenthesis followed by a quote.
INSTANTIATE_TEST_SUITE_P(
    Params, RefusalTest,
    ::testing::Values(
        RefusalCase{"HostnameWithLineFeed",
                    {{"hostname", "node-1\n10.0.0.9 evil"}, {"timezone", "UTC"}},
                    R"(system-settings: invalid hostname "node-1\n10.0.0.9 evil": only letters, )"
                    "digits, '-' and '.' allowed"},
        RefusalCase{"HostnameOf65Bytes",
                    {{"hostname", std::string(65, 'a')}, {"timezone", "UTC"}},
                    "system-settings: invalid hostname \"" + std::string(65, 'a') +
                        "\": longer than 64 bytes"},
        RefusalCase{"LocaleWithCarriageReturn",
                    {{"hostname", "node-1"}, {"locale", "en_US.UTF-8\r"}},
                    R"(system-settings: invalid locale "en_US.UTF-8\r": want )"
                    "language[_TERRITORY][.CHARSET][@modifier]"},
        RefusalCase{"LocaleRunningACommand",
                    {{"hostname", "node-1"}, {"locale", "en_US.UTF-8$(touch marker)"}},
                    R"x(system-settings: invalid locale "en_US.UTF-8$(touch marker)": want )x"
                    "language[_TERRITORY][.CHARSET][@modifier]"},
        RefusalCase{"KeymapWithLineFeed",
                    {{"hostname", "node-1"}, {"keymap", "us\"\nXKBOPTIONS=\"x"}},
                    R"(system-settings: invalid keymap "us\"\nXKBOPTIONS=\"x": only letters, )"
                    "digits, '_', '-', ',', '+' and ':' allowed"},
        RefusalCase{"KeymapRunningACommand",
                    {{"hostname", "node-1"}, {"timezone", "UTC"}, {"keymap", "us$(touch marker)"}},
                    R"x(system-settings: invalid keymap "us$(touch marker)": only letters, )x"
                    "digits, '_', '-', ',', '+' and ':' allowed"},
        RefusalCase{
            "AbsoluteTimezone", {{"timezone", "/etc/passwd"}}, R"(invalid timezone "/etc/passwd")"},
        RefusalCase{"TimezoneClimbingOut",
                    {{"timezone", "Europe/../../../etc/shadow"}},
                    R"(invalid timezone "Europe/../../../etc/shadow")"},
        RefusalCase{"TimezoneStartingWithDotDot",
                    {{"timezone", "../zoneinfo/UTC"}},
                    R"(invalid timezone "../zoneinfo/UTC")"},
        // Linked as /etc/localtime, "localtime" makes it a loop: every program on UTC.
        RefusalCase{
            "TimezoneLocaltime", {{"timezone", "localtime"}}, R"(invalid timezone "localtime")"},
        RefusalCase{"TimezoneLocaltimeCleaned",
                    {{"timezone", "./US/../localtime"}},
                    R"(invalid timezone "./US/../localtime")"},
        RefusalCase{
            "TimezonePosixrules", {{"timezone", "posixrules"}}, R"(invalid timezone "posixrules")"},
        RefusalCase{"TimezoneLinkedOutTheTree",
                    {{"timezone", "Elsewhere"}},
                    R"(unknown timezone "Elsewhere": {dir}/usr/share/zoneinfo/Elsewhere is not a )"
                    "file of {dir}/usr/share/zoneinfo"},
        RefusalCase{"LocaleOf65Bytes",
                    {{"locale", "en_US.UTF-8@" + std::string(53, 'a')}},
                    "system-settings: invalid locale \"en_US.UTF-8@" + std::string(53, 'a') +
                        "\": longer than 64 bytes"},
        RefusalCase{"LocaleNotSupported",
                    {{"hostname", "node-1"}, {"locale", "xx_YY.UTF-8"}},
                    R"(system-settings: invalid locale "xx_YY.UTF-8": not a supported locale )"
                    "(see {dir}/usr/share/i18n/SUPPORTED)"},
        // A character set of its own is not the listed entry.
        RefusalCase{"LocaleWithAnUnlistedCharset",
                    {{"locale", "en_US.utf8"}},
                    R"(system-settings: invalid locale "en_US.utf8": not a supported locale )"
                    "(see {dir}/usr/share/i18n/SUPPORTED)"},
        RefusalCase{"KeymapOf65Bytes",
                    {{"keymap", "us," + std::string(62, 'x')}},
                    "system-settings: invalid keymap \"us," + std::string(62, 'x') +
                        "\": longer than 64 bytes"}),
    [](const auto& case_info) { return case_info.param.name; });

// "Mars//Olympus" is well formed, so it is not refused up front; only the lookup in the zoneinfo
// directory finds it missing. By then the host name step is done, and it is not undone.
TEST(SystemSettingsTest, UnknownTimezoneKeepsTheHostnameAlreadySet) {
  Node n;
  auto got = n.Run({{"hostname", "node-2"}, {"timezone", "Mars//Olympus"}});
  ASSERT_FALSE(got);
  // The zone is quoted as given, with both slashes, while the path that was looked up is the
  // cleaned one.
  EXPECT_EQ(got.error().Message(), R"(unknown timezone "Mars//Olympus": stat )" +
                                       n.dir.Join("usr/share/zoneinfo") +
                                       "/Mars/Olympus: no such file or directory");
  // The system error stays reachable through the added text, so callers can test for it without
  // parsing the message.
  EXPECT_TRUE(got.error().IsErrno(ENOENT));
  EXPECT_EQ(n.dir.Read("etc/hostname"), "node-2\n");
  EXPECT_FALSE(n.dir.Exists("etc/timezone"));
  // The commands belong to the locale, swap, module and sysctl steps, which come after the time
  // zone, so none has run.
  EXPECT_THAT(n.fake->Calls(), IsEmpty());
}

TEST(SystemSettingsTest, TimezoneThatIsNoZoneFileIsUnknown) {
  // A directory or a table of the zoneinfo directory would leave the node on UTC.
  for (const std::string zone : {".", "Europe", "Europe/", "zone.tab"}) {
    Node n;
    n.dir.Write("usr/share/zoneinfo/zone.tab", "FR\t+4852+00220\tEurope/Paris\n");
    LogLines log;
    auto st =
        internal::setTimezone(core::Context::Background(), system::SystemFiles(), n.t.ZoneinfoDir,
                              n.t.LocaltimePath, n.t.TimezonePath, zone, log.Func());
    ASSERT_FALSE(st) << zone;
    const std::string file = internal::cleanPath(n.t.ZoneinfoDir + "/" + zone);
    EXPECT_EQ(st.error().Message(),
              "unknown timezone " + core::Quote(zone) + ": " + file + " is not a time zone file");
    // symlink_status looks at the link itself. A plain exists would follow it and report a
    // dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(n.t.LocaltimePath))) << zone;
    EXPECT_FALSE(n.dir.Exists("etc/timezone")) << zone;
  }
}

// One command made to fail, and the commands expected up to and including it.
struct CommandFailureCase {
  // It need not be the whole command line: "swapoff" stands for "swapoff -a". "modprobe overlay"
  // has two words to tell it from the later modprobe call.
  std::string failing;  // the FakeCommander rule that fails
  std::vector<std::string> want_calls;
};

TEST(SystemSettingsTest, AFailingCommandEndsTheTaskWithItsError) {
  // Each list is a leading part of the same full sequence, which shows both the order of the
  // commands and that none runs after a failure.
  const CommandFailureCase cases[] = {
      {"locale-gen", {"locale-gen"}},
      {"update-locale", {"locale-gen", "update-locale LANG=en_US.UTF-8"}},
      {"swapoff", {"locale-gen", "update-locale LANG=en_US.UTF-8", "swapoff -a"}},
      {"modprobe overlay",
       {"locale-gen", "update-locale LANG=en_US.UTF-8", "swapoff -a", "modprobe overlay"}},
      {"sysctl",
       {"locale-gen", "update-locale LANG=en_US.UTF-8", "swapoff -a", "modprobe overlay",
        "modprobe br_netfilter", "sysctl --system"}},
  };
  for (const auto& c : cases) {
    Node n;
    n.Prepare();
    n.fake->On(c.failing, FakeReply{.lines = {"it went wrong"}, .exit_status = 3});
    auto got = n.Run({{"locale", "en_US.UTF-8"}});
    ASSERT_FALSE(got) << c.failing;
    // The error names the program alone: "modprobe overlay" gives "modprobe". Without a blank,
    // find returns npos and substr takes the whole string, as for "sysctl".
    const std::string program = c.failing.substr(0, c.failing.find(' '));
    EXPECT_EQ(got.error().Message(), program + ": exit status 3: it went wrong") << c.failing;
    EXPECT_THAT(n.fake->Lines(), ElementsAreArray(c.want_calls)) << c.failing;
    // The last line is the command's own output; the closing "done" of a successful run must not
    // follow it.
    EXPECT_EQ(n.log->Lines().back(), "it went wrong") << c.failing;
  }
}

// setHostname writes two places, the file kept across boots and then the live name. Each is made
// to fail in turn by a path whose directory does not exist.
TEST(SystemSettingsTest, HostnameWriteErrors) {
  TempDir dir;
  LogLines log;
  const std::string missing = dir.Join("no/such/dir/hostname");
  auto st = internal::setHostname(core::Context::Background(), system::SystemFiles(), missing,
                                  dir.Join("live"), "n1", log.Func());
  ASSERT_FALSE(st);
  // The file is written through a temporary beside it, whose name ends in a varying suffix, so the
  // message can only be matched by a pattern.
  EXPECT_THAT(st.error().Message(),
              ::testing::MatchesRegex("write " + missing + ": open " + dir.Join("no/such/dir") +
                                      "/\\.hostname\\.tmp-.*: no such file or directory"));

  st = internal::setHostname(core::Context::Background(), system::SystemFiles(),
                             dir.Join("hostname"), missing, "n1", log.Func());
  ASSERT_FALSE(st);
  // The open names the live path itself, not a temporary: the live name is written in place, as a
  // file under /proc cannot be replaced by renaming.
  EXPECT_EQ(st.error().Message(),
            "set live hostname: open " + missing + ": no such file or directory");
  // "hostname set to" is logged only after both writes, so neither call may have logged it, not
  // even the second, which got as far as the live name.
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// Cleaning works on the text alone, without looking at the file system. "a/b/../../.." goes from
// a/b to a, to nothing, to "..": a relative path keeps the parents it cannot resolve, while
// "/../etc" drops them because the root has no parent. An empty input or result is written ".".
TEST(SystemSettingsTest, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"Europe//Paris", "Europe/Paris"},
      {"./Europe/./Paris/", "Europe/Paris"},
      {"Europe/../UTC", "UTC"},
      {"a/b/../../..", ".."},
      {"../x", "../x"},
      {"/../etc", "/etc"},
      {"//a//b", "/a/b"},
      {"", "."},
      {"a/..", "."},
      {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::cleanPath(in), want) << in;
}

TEST(SystemSettingsTest, TimezoneSwitchesTheLinkAtomically) {
  struct Case {
    std::string zone;
    std::string want_target;  // below the zoneinfo directory
    // The exact content of etc/timezone, with its final line feed.
    std::string want_file;
  };
  const Case cases[] = {
      {"UTC", "UTC", "UTC\n"},
      {"Europe//Paris", "Europe/Paris", "Europe/Paris\n"},
      {"./Europe/../Europe/./Paris", "Europe/Paris", "Europe/Paris\n"},
      // Linked by the zone's real file; the name stays as given.
      {"US/Eastern", "America/New_York", "US/Eastern\n"},
  };
  for (const auto& c : cases) {
    Node n;
    // An old link and a leftover temporary from an interrupted run.
    fs::create_symlink(n.dir.Join("usr/share/zoneinfo/UTC"), n.t.LocaltimePath);
    // Creating a link fails if the name is taken, so the step has to remove the leftover before it
    // can make its own temporary link. Here it is a regular file, not a link.
    n.dir.Write("etc/localtime.kelpo.tmp", "left over");
    LogLines log;
    auto st =
        internal::setTimezone(core::Context::Background(), system::SystemFiles(), n.t.ZoneinfoDir,
                              n.t.LocaltimePath, n.t.TimezonePath, c.zone, log.Func());
    ASSERT_TRUE(st) << c.zone << ": " << st.error().Message();
    // The new link is made under a temporary name and renamed over the old one, so localtime
    // exists at each moment. The target is the resolved zone file: for "US/Eastern" it is
    // America/New_York.
    EXPECT_EQ(fs::read_symlink(n.t.LocaltimePath),
              n.dir.Join("usr/share/zoneinfo/" + c.want_target))
        << c.zone;
    EXPECT_FALSE(fs::exists(fs::symlink_status(n.t.LocaltimePath + ".kelpo.tmp"))) << c.zone;
    EXPECT_EQ(n.dir.Read("etc/timezone"), c.want_file) << c.zone;
    // The log carries the cleaned name but not the resolved one: "US/Eastern" stays "US/Eastern".
    EXPECT_THAT(log.Lines(), ElementsAre("timezone set to " + internal::cleanPath(c.zone)))
        << c.zone;
  }
}

TEST(SystemSettingsTest, TimezoneRenameFailureRemovesTheTemporaryLink) {
  Node n;
  // A directory cannot be replaced by a link.
  n.dir.MakeDirs("etc/localtime/busy");
  LogLines log;
  auto st =
      internal::setTimezone(core::Context::Background(), system::SystemFiles(), n.t.ZoneinfoDir,
                            n.t.LocaltimePath, n.t.TimezonePath, "UTC", log.Func());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "rename " + n.t.LocaltimePath + ".kelpo.tmp " + n.t.LocaltimePath + ": is a directory");
  // After a failed rename the temporary link has to go too; otherwise it would lie beside
  // localtime until another run.
  EXPECT_FALSE(fs::exists(fs::symlink_status(n.t.LocaltimePath + ".kelpo.tmp")));
  // The name file is written after the link, so a failure of the link leaves both at their earlier
  // state.
  EXPECT_FALSE(n.dir.Exists("etc/timezone"));
}

// One input and outcome of a step that edits a single file, used by runEditCases for the locale,
// keyboard, command line and fstab steps.
struct EditCase {
  std::string name;
  std::optional<std::string> before;  // nothing: no file
  // The locale or the layout; empty for the steps that take no value.
  std::string param;
  std::optional<std::string> after;   // nothing: the file is left as it was
  std::vector<std::string> want_log;  // "PATH" stands for the file's path
};

// The table cannot know the temporary path, so log lines hold "PATH", and its first occurrence in
// each line is replaced here. Lines without it stay as they are.
std::vector<std::string> withPath(std::vector<std::string> lines, const std::string& path) {
  for (auto& l : lines) {
    if (size_t at = l.find("PATH"); at != std::string::npos) l.replace(at, 4, path);
  }
  return lines;
}

// Runs one edit step over each case: the file before, the step, the file after.
template <typename Step>
void runEditCases(const std::vector<EditCase>& cases, Step step) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("file");
    if (c.before) dir.Write("file", *c.before);
    LogLines log;
    // The step makes its own checks of the returned value and gets the log for that, since the log
    // tells whether the file was written.
    step(path, c.param, log);
    // Three outcomes: a new content is expected, or the old content must still be there, or, when
    // there was no file to begin with, the step must not have created one.
    if (c.after) {
      EXPECT_EQ(dir.Read("file"), *c.after);
    } else if (c.before) {
      EXPECT_EQ(dir.Read("file"), *c.before);
    } else {
      EXPECT_FALSE(dir.Exists("file"));
    }
    EXPECT_THAT(log.Lines(), ElementsAreArray(withPath(c.want_log, path)));
  }
}

TEST(SystemSettingsTest, LocaleGen) {
  const std::string enabling = "enabling de_DE.UTF-8 in PATH";
  // The wanted line is the locale, a blank and its character set, taken from after the dot. An
  // active line found first ends the search, even when it is indented and a commented copy
  // follows. If no line matches, trailing blank lines are dropped and the entry is appended. "C"
  // names no character set, so no entry can be formed and the file stays as it is. A missing file
  // is not created.
  const std::vector<EditCase> cases = {
      {"commented with a space",
       "# en_US.UTF-8 UTF-8\n# de_DE.UTF-8 UTF-8\n# fr_FR.UTF-8 UTF-8\n",
       "de_DE.UTF-8",
       "# en_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n# fr_FR.UTF-8 UTF-8\n",
       {enabling}},
      {"commented without a space",
       "#de_DE.UTF-8 UTF-8",
       "de_DE.UTF-8",
       "de_DE.UTF-8 UTF-8",
       {enabling}},
      {"first match decides",
       "  de_DE.UTF-8 UTF-8 \n# de_DE.UTF-8 UTF-8\n",
       "de_DE.UTF-8",
       std::nullopt,
       {}},
      {"absent, appended",
       "# en_US.UTF-8 UTF-8\n\n\n",
       "de_DE.UTF-8",
       "# en_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n",
       {enabling}},
      {"absent, no final line end",
       "en_US.UTF-8 UTF-8",
       "de_DE.UTF-8",
       "en_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n",
       {enabling}},
      {"other character set",
       "# de_DE.ISO-8859-15 ISO-8859-15\n",
       "de_DE.ISO-8859-15",
       "de_DE.ISO-8859-15 ISO-8859-15\n",
       {"enabling de_DE.ISO-8859-15 in PATH"}},
      {"no character set", "# C.UTF-8 UTF-8\n", "C", std::nullopt, {}},
      {"no file", std::nullopt, "de_DE.UTF-8", std::nullopt, {}},
  };
  runEditCases(cases, [](const std::string& path, const std::string& locale, LogLines& log) {
    auto changed = internal::ensureLocaleGen(core::Context::Background(), system::SystemFiles(),
                                             path, locale, log.Func());
    ASSERT_TRUE(changed) << changed.error().Message();
    // The returned flag must agree with the log: true exactly when "enabling" was logged. A caller
    // can rely on it to tell whether the file changed.
    EXPECT_EQ(*changed, !log.Lines().empty());
  });
}

TEST(SystemSettingsTest, Keymap) {
  // A file counts as done only when the layout matches and the variant is empty, so "fr" with
  // "bepo" is still rewritten. A matched line loses its indentation. A missing layout line is
  // appended after trailing blank lines are dropped, and no variant line is added. In the last
  // case the quote and the backslash each get a backslash in front: a"b\c is stored as a\"b\\c.
  const std::vector<EditCase> cases = {
      {"no file", std::nullopt, "fr", internal::keyboardFile("fr"), {"writing PATH"}},
      {"indented layout line",
       "XKBMODEL=\"pc105\"\n  XKBLAYOUT=\"us\"\nXKBVARIANT=\"intl\"\n",
       "fr",
       "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"fr\"\nXKBVARIANT=\"\"\n",
       {"setting keymap in PATH"}},
      {"already the layout", "XKBLAYOUT=\"fr\"\nXKBVARIANT=\"\"\n", "fr", std::nullopt, {}},
      {"same layout, other variant",
       "XKBLAYOUT=\"fr\"\nXKBVARIANT=\"bepo\"\n",
       "fr",
       "XKBLAYOUT=\"fr\"\nXKBVARIANT=\"\"\n",
       {"setting keymap in PATH"}},
      {"no layout line",
       "XKBMODEL=\"pc105\"\n\n",
       "fr",
       "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"fr\"\n",
       {"setting keymap in PATH"}},
      {"layout quoted with escapes",
       "XKBLAYOUT=us\n",
       "a\"b\\c",
       "XKBLAYOUT=\"a\\\"b\\\\c\"\n",
       {"setting keymap in PATH"}},
  };
  runEditCases(cases, [](const std::string& path, const std::string& layout, LogLines& log) {
    auto st = internal::setKeymap(core::Context::Background(), system::SystemFiles(), path, layout,
                                  log.Func());
    ASSERT_TRUE(st) << st.error().Message();
  });
}

// Unlike writeManaged, which makes missing parent directories, setKeymap expects the directory to
// exist and reports the failed open of its temporary.
TEST(SystemSettingsTest, KeymapWithoutADirectoryFails) {
  TempDir dir;
  LogLines log;
  const std::string path = dir.Join("default/keyboard");
  auto st = internal::setKeymap(core::Context::Background(), system::SystemFiles(), path, "fr",
                                log.Func());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              ::testing::MatchesRegex("open " + dir.Join("default") +
                                      "/\\.keyboard\\.tmp-.*: no such file or directory"));
  EXPECT_FALSE(dir.Exists("default"));
}

TEST(SystemSettingsTest, CgroupCmdline) {
  const std::string both = "cgroup_enable=memory cgroup_memory=1";
  const std::string enabling = "enabling memory cgroup in PATH";
  // The line is split at white space, carriage return included, and joined with single blanks, but
  // only when something is added: the case with both options keeps its double blank. Whole words
  // are compared, so "cgroup_memory=0" does not count as "cgroup_memory=1", which is added after
  // it while the old word stays.
  const std::vector<EditCase> cases = {
      {"neither, runs of white space collapsed",
       "console=tty1  root=/dev/sda2\trootwait\n",
       "",
       "console=tty1 root=/dev/sda2 rootwait " + both + "\n",
       {enabling}},
      {"one present keeps its place",
       "cgroup_memory=1 root=/dev/sda2\r\n",
       "",
       "cgroup_memory=1 root=/dev/sda2 cgroup_enable=memory\n",
       {enabling}},
      {"a differing value does not count",
       "root=/dev/sda2 cgroup_enable=memory cgroup_memory=0",
       "",
       "root=/dev/sda2 cgroup_enable=memory cgroup_memory=0 cgroup_memory=1\n",
       {enabling}},
      {"both present",
       "root=/dev/sda2  " + both + "\n\n",
       "",
       std::nullopt,
       {"memory cgroup already enabled in cmdline"}},
      {"no file",
       std::nullopt,
       "",
       std::nullopt,
       {"boot cmdline PATH not found \u2014 skipping memory cgroup"}},
  };
  runEditCases(cases, [](const std::string& path, const std::string&, LogLines& log) {
    auto state = internal::ensureCgroupCmdline(core::Context::Background(), system::SystemFiles(),
                                               path, log.Func());
    ASSERT_TRUE(state) << state.error().Message();
    // The expected state is read off the first log line, so the table needs no extra column and
    // the log and the state are shown to agree.
    const bool written = log.Lines().front().starts_with("enabling");
    const bool missing = log.Lines().front().starts_with("boot cmdline");
    EXPECT_EQ(*state, written   ? CmdlineState::kEnabled
                      : missing ? CmdlineState::kMissing
                                : CmdlineState::kAlreadyEnabled);
  });
}

TEST(SystemSettingsTest, SwapFstab) {
  const std::string fstab = fixture("fstab");
  // Only the third field decides: "/dev/swap /mnt/swap ext4" is no swap entry, and "swap swap" has
  // too few fields to be one. The comment sign goes in front of the whole line, so the leading tab
  // of the first case is kept behind it.
  const std::vector<EditCase> cases = {
      {"swap entries commented",
       "/dev/sda1 / ext4 defaults 0 1\n\t/dev/sda3  none swap sw 0 0\n",
       "",
       "/dev/sda1 / ext4 defaults 0 1\n# \t/dev/sda3  none swap sw 0 0  # disabled by Kelpo "
       "Cluster\n",
       {"commenting swap entry in PATH"}},
      {"comments and short lines untouched",
       "# /dev/sda3 none swap sw 0 0\nswap swap\n\n",
       "",
       std::nullopt,
       {}},
      {"swap not in the type field",
       "/dev/swap /mnt/swap ext4 defaults 0 2\n",
       "",
       std::nullopt,
       {}},
      {"no file", std::nullopt, "", std::nullopt, {}},
  };
  runEditCases(cases, [](const std::string& path, const std::string&, LogLines& log) {
    auto changed = internal::commentSwapFstab(core::Context::Background(), system::SystemFiles(),
                                              path, log.Func());
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_EQ(*changed, !log.Lines().empty());
  });
}

// A commented entry starts with "#" and is no longer taken for a swap entry. Without that, each
// run would add another "# " and another trailing note.
TEST(SystemSettingsTest, SwapFstabIsIdempotent) {
  TempDir dir;
  const std::string path = dir.Write("fstab", fixture("fstab"));
  LogLines log;
  auto first = internal::commentSwapFstab(core::Context::Background(), system::SystemFiles(), path,
                                          log.Func());
  ASSERT_TRUE(first && *first);
  const std::string once = dir.Read("fstab");
  auto second = internal::commentSwapFstab(core::Context::Background(), system::SystemFiles(), path,
                                           log.Func());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(dir.Read("fstab"), once);
  // One line in all, although the fixture has two swap entries: the step logs once for the file,
  // not once for each entry.
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(SystemSettingsTest, SwapFstabWaitsForTheFstabLock) {
  TempDir dir;
  const std::string path = dir.Write("fstab", "/dev/sda3 none swap sw 0 0\n");
  // Lock files go below the temporary directory. It must be set before the first lock is taken, so
  // that the test and the thread use the same place.
  kelpo::testing::ScopedEnv locks("KELPO_AGENT_LOCK_DIR", dir.Join("locks"));
  // Held through a pointer so that it can be released in the middle of the test, by reset, rather
  // than at the end of the scope.
  auto held = std::make_unique<core::PathLock>(*core::LockPath(core::Context::Background(), path));
  // The step has to wait for the lock, so it needs a thread of its own; called from here it would
  // wait for a lock that this same thread is holding.
  std::thread editor([&path] {
    auto changed = internal::commentSwapFstab(core::Context::Background(), system::SystemFiles(),
                                              path, [](std::string_view) {});
    EXPECT_TRUE(changed && *changed);
  });
  // While another editor holds the file, this one must not have read or written it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A thread that starts late cannot make this fail, as it has not written anything either.
  EXPECT_EQ(dir.Read("fstab"), "/dev/sda3 none swap sw 0 0\n");
  // The release has to come before the join: the thread cannot finish while the lock is held.
  held.reset();
  editor.join();
  EXPECT_EQ(dir.Read("fstab"), "# /dev/sda3 none swap sw 0 0  # disabled by Kelpo Cluster\n");
}

TEST(SystemSettingsTest, MemoryCgroup) {
  struct Case {
    std::string name;
    // The content of cgroup.controllers; nothing means no such file, as on a node without the
    // unified hierarchy.
    std::optional<std::string> controllers;
    bool memory_dir;
    bool want;
  };
  // When cgroup.controllers exists, it alone decides, by whole words. The second case has both a
  // memory directory and the word "memory_recursiveprot", and neither may count. Without the file,
  // the memory directory decides.
  const Case cases[] = {
      {"unified with memory", "cpuset cpu io memory pids\n", false, true},
      {"unified without memory", "cpuset cpu io pids memory_recursiveprot\n", true, false},
      {"separate memory hierarchy", std::nullopt, true, true},
      {"neither", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.controllers) dir.Write("cgroup.controllers", *c.controllers);
    if (c.memory_dir) dir.MakeDirs("memory");
    EXPECT_EQ(internal::memoryCgroupEnabled(dir.Path()), c.want) << c.name;
  }
}

TEST(SystemSettingsTest, WriteManagedOnlyWhenDifferent) {
  // The modes checked below depend on the umask, so it is fixed here. It belongs to the whole
  // process, which is why the old value is put back at the end.
  const mode_t old_umask = ::umask(022);
  TempDir dir;
  const std::string path = dir.Join("etc/new.d/file.conf");
  LogLines log;
  // Neither etc nor etc/new.d exists yet, so the call has to create the directories before the
  // file.
  ASSERT_TRUE(internal::writeManaged(core::Context::Background(), system::SystemFiles(), path,
                                     "a\n", log.Func()));
  EXPECT_EQ(dir.Read("etc/new.d/file.conf"), "a\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir.Join("etc/new.d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const Snapshot before = ageAndSnapshot(dir.Path());
  // Equal content means no write at all: the aged time survives and nothing is logged, which is
  // why three successful calls leave two log lines.
  ASSERT_TRUE(internal::writeManaged(core::Context::Background(), system::SystemFiles(), path,
                                     "a\n", log.Func()));
  EXPECT_EQ(snapshot(dir.Path()), before);
  ASSERT_TRUE(internal::writeManaged(core::Context::Background(), system::SystemFiles(), path,
                                     "b\n", log.Func()));
  EXPECT_EQ(dir.Read("etc/new.d/file.conf"), "b\n");
  EXPECT_THAT(log.Lines(), ElementsAre("writing " + path, "writing " + path));

  // A regular file where a directory is needed makes creating the parent fail, and the error names
  // that parent, not the file that was to be written.
  dir.Write("blocker", "");
  auto st2 = internal::writeManaged(core::Context::Background(), system::SystemFiles(),
                                    dir.Join("blocker/x.conf"), "a\n", log.Func());
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "mkdir " + dir.Join("blocker") + ": not a directory");
  ::umask(old_umask);
}

TEST(ValueRulesTest, Hostname) {
  const std::string label63(63, 'a');
  // The total length is judged before the labels: 63 bytes plus ".a" makes 65 and is too long as a
  // whole, while 64 bytes without a dot fit in total but exceed the 63 of a label. "a." plus 62 is
  // exactly 64 and passes. A dot at either end or a doubled one leaves an empty label, so a final
  // dot is refused as well.
  const std::pair<std::string, std::string> cases[] = {
      {"node-7", ""},
      {"Node7.example.org", ""},
      {"7", ""},
      {label63, ""},
      {label63 + ".a", "longer than 64 bytes"},
      {std::string(64, 'a'), "each label must be 1 to 63 bytes"},
      {"a." + std::string(62, 'b'), ""},  // 64 bytes in all
      {"a." + std::string(63, 'b'), "longer than 64 bytes"},
      {"bad host", "only letters, digits, '-' and '.' allowed"},
      {"bad/host", "only letters, digits, '-' and '.' allowed"},
      {"bad_host", "only letters, digits, '-' and '.' allowed"},
      {"n\u00f6de", "only letters, digits, '-' and '.' allowed"},
      {"node$(reboot)", "only letters, digits, '-' and '.' allowed"},
      {"-node", "a label must not begin or end with '-'"},
      {"node-.lan", "a label must not begin or end with '-'"},
      {"node..lan", "each label must be 1 to 63 bytes"},
      {"node.", "each label must be 1 to 63 bytes"},
      {".node", "each label must be 1 to 63 bytes"},
  };
  for (const auto& [name, why] : cases) {
    auto st = internal::checkHostname(name);
    // An empty reason marks a name that must be accepted.
    if (why.empty()) {
      EXPECT_TRUE(st) << name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << name;
      EXPECT_EQ(st.error().Message(),
                "system-settings: invalid hostname " + core::Quote(name) + ": " + why);
    }
  }
}

TEST(ValueRulesTest, LocaleAndKeymap) {
  const std::string locale_rule = "want language[_TERRITORY][.CHARSET][@modifier]";
  const std::string keymap_rule = "only letters, digits, '_', '-', ',', '+' and ':' allowed";
  struct Case {
    std::string param;
    std::string value;
    bool ok;
    // Left empty for accepted values and for those refused by the character rule; the loop below
    // fills in the rule of the parameter.
    std::string why = {};  // when not the character rule
  };
  const std::string too_long = "longer than 64 bytes";
  // "en_US.UTF-8@" is 12 bytes, so 52 more reach the limit of 64 and 53 pass it. The very long
  // values use allowed characters only, so length is the one reason to refuse them. Each optional
  // part of a locale needs text after its sign: "en_US." and "en_US.UTF-8@" are refused.
  const Case cases[] = {
      {"locale", "en_US.UTF-8@" + std::string(52, 'a'), true},
      {"locale", "en_US.UTF-8@" + std::string(53, 'a'), false, too_long},
      {"locale", std::string(5006, 'a'), false, too_long},
      {"keymap", std::string(64, 'k'), true},
      {"keymap", std::string(65, 'k'), false, too_long},
      {"keymap", std::string(100000, 'k'), false, too_long},
      {"locale", "C", true},
      {"locale", "C.UTF-8", true},
      {"locale", "de_DE.UTF-8", true},
      {"locale", "en_US.ISO-8859-15", true},
      {"locale", "sr_RS@latin", true},
      {"locale", "ca_ES.UTF-8@valencia", true},
      {"locale", "en_US.UTF-8$(touch marker)", false},
      {"locale", "en_US.UTF-8`id`", false},
      {"locale", "en_US.UTF-8;id", false},
      {"locale", "en US", false},
      {"locale", "en_US.", false},
      {"locale", "_US", false},
      {"locale", "en_US.UTF-8@", false},
      {"locale", "de1_DE", false},
      {"locale", "de_DE/UTF-8", false},
      {"keymap", "us", true},
      {"keymap", "gb,us", true},
      {"keymap", "de:nodeadkeys", true},
      {"keymap", "us+intl", true},
      {"keymap", "us_intl-alt", true},
      {"keymap", "us$(touch marker)", false},
      {"keymap", "us`id`", false},
      {"keymap", "us\"; id; \"", false},
      {"keymap", "us'", false},
      {"keymap", "us fr", false},
  };
  for (const auto& c : cases) {
    auto st = c.param == "locale" ? internal::checkLocale(c.value) : internal::checkKeymap(c.value);
    if (c.ok) {
      EXPECT_TRUE(st) << c.value << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << c.value;
    const std::string why =
        !c.why.empty() ? c.why : (c.param == "locale" ? locale_rule : keymap_rule);
    EXPECT_EQ(st.error().Message(),
              "system-settings: invalid " + c.param + " " + core::Quote(c.value) + ": " + why);
  }
}

TEST(ValueRulesTest, SupportedLocales) {
  TempDir dir;
  // Each line holds a locale name and its character set. Only the name is matched, and as a whole:
  // "UTF-8" occurs just as a character set, and "en" and "en_US.UTF-" are mere beginnings of
  // names, so all three are refused below.
  const std::string list = dir.Write("SUPPORTED",
                                     "aa_DJ.UTF-8 UTF-8\nen_US ISO-8859-1\n"
                                     "en_US.UTF-8 UTF-8\nsr_RS@latin UTF-8\n");
  for (const char* ok : {"en_US.UTF-8", "en_US", "sr_RS@latin", "aa_DJ.UTF-8"}) {
    EXPECT_TRUE(internal::checkSupportedLocale(list, ok)) << ok;
  }
  for (const char* bad : {"xx_YY.UTF-8", "en_US.utf8", "UTF-8", "en", "en_US.UTF-"}) {
    auto st = internal::checkSupportedLocale(list, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "system-settings: invalid locale " + core::Quote(bad) +
                                        ": not a supported locale (see " + list + ")");
    // Final, because trying again with the same value cannot give another answer.
    EXPECT_TRUE(st.error().Is(core::ErrorKind::kFinal)) << bad;
  }
  // A list that cannot be read says nothing about the locale, so the message speaks of the check
  // and carries the open error instead of calling the locale unsupported.
  auto missing = internal::checkSupportedLocale(dir.Join("none"), "en_US.UTF-8");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "system-settings: check locale \"en_US.UTF-8\": open " +
                                           dir.Join("none") + ": no such file or directory");
}

// A run killed between writing a temporary and renaming it over the file leaves the
// temporary behind; the next writer of that file removes it under the file's lock,
// and leaves everything else alone.
TEST(SystemSettingsTest, WritersRemoveTheirOwnStaleTemporaries) {
  Node n;
  // The swap entry, the commented locale and the command line without its options each need an
  // edit, so their writers really have something to write.
  n.dir.Write("etc/fstab", "/dev/sda3 none swap sw 0 0\n");
  n.dir.Write("etc/locale.gen", fixture("locale.gen"));
  n.dir.Write("boot/firmware/cmdline.txt", "root=/dev/sda2\n");
  // The name pattern is a dot, the file's own name, ".tmp-" and six characters. The live host name
  // is not in the list, as it is written in place.
  const std::vector<std::string> stale = {
      "etc/.hostname.tmp-a1B2c3",
      "etc/.timezone.tmp-x9Y8z7",
      "etc/.locale.gen.tmp-QWERTY",
      "etc/default/.keyboard.tmp-abcdef",
      "etc/.fstab.tmp-123456",
      "boot/firmware/.cmdline.txt.tmp-zzzzzz",
      "etc/sysctl.d/.99-kelpo-k8s.conf.tmp-aaaaaa",
      "etc/modules-load.d/.kelpo-k8s.conf.tmp-bbbbbb",
      "etc/cloud/cloud.cfg.d/.zz-kelpo-preserve-hostname.cfg.tmp-cccccc"};
  for (const auto& path : stale) n.dir.Write(path, "half written");
  // Same pattern and same directory, but for a file the task does not write. It shows that the
  // clean-up goes by the file's own name, not by everything that looks like a temporary.
  const std::string other = "etc/.passwd.tmp-a1B2c3";
  n.dir.Write(other, "not ours");

  auto got = n.Run(
      {{"hostname", "node-1"}, {"timezone", "UTC"}, {"locale", "de_DE.UTF-8"}, {"keymap", "de"}});
  ASSERT_TRUE(got) << got.error().Message();
  for (const auto& path : stale) EXPECT_FALSE(n.dir.Exists(path)) << path;
  EXPECT_TRUE(n.dir.Exists(other));
}

// The layout line stays inert for the shell that sources the file at boot whatever the
// value, even one that the value rules would have refused.
TEST(ValueRulesTest, SourcingTheKeyboardFileRunsNothing) {
  // The values try command substitution in both forms, closing the quotes early, a backslash
  // before the closing quote, and a variable; "de" is the plain case.
  const std::string layouts[] = {
      "us$(touch MARKER)", "us`touch MARKER`", "us\"; touch MARKER; \"", "us\\", "us'$HOME'", "de"};
  // Both ways to the layout line are covered: the complete new file and the edit of an existing
  // one.
  for (const bool existing : {false, true}) {
    for (const std::string& layout : layouts) {
      SCOPED_TRACE(layout);
      TempDir dir;
      const std::string marker = dir.Join("marker");
      std::string value = layout;
      // The marker becomes a full path in the temporary directory, so if the command did run, the
      // file would be found whatever the shell's working directory.
      if (size_t at = value.find("MARKER"); at != std::string::npos) value.replace(at, 6, marker);
      const std::string path = dir.Join("keyboard");
      if (existing) dir.Write("keyboard", fixture("keyboard"));
      LogLines log;
      ASSERT_TRUE(internal::setKeymap(core::Context::Background(), system::SystemFiles(), path,
                                      value, log.Func()));

      // After -c and the script, "sh" becomes $0 and the path $1. The script sources the file as a
      // shell would at boot and prints the layout without a line end; the captured text has one
      // added, hence the "\n" in the comparison.
      const system::Captured got =
          system::capture(core::Context::Background(), system::Exec(), "sh",
                          {"-c", ". \"$1\" && printf '%s' \"$XKBLAYOUT\"", "sh", path});
      ASSERT_TRUE(got.ok()) << got.Err.error().Message();
      // Beyond running nothing, the value has to come back unchanged, so "$HOME" is not expanded
      // and no backslash is lost.
      EXPECT_EQ(got.Text, value + "\n");
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

// Every write, sync and rename of a whole run failed in turn: each file of the task
// holds its old or its new content at every step, the failure is reported, and the
// retry leaves the same files as a clean run. Rewritten in place, a failed write left a
// file empty and the retry built on it: a boot command line without its root device.
TEST(SystemSettingsCrashTest, EveryFileCallFailedInTurn) {
  Node n;
  // Host name, time zone and link start with values other than the wanted ones, so old and new can
  // be told apart. The cloud-init, modules and sysctl files do not exist yet, so for them the old
  // state is absence.
  n.dir.Write("etc/hostname", "old-name\n");
  n.dir.Write("etc/timezone", "UTC\n");
  fs::create_symlink(n.dir.Join("usr/share/zoneinfo/UTC"), n.t.LocaltimePath);
  n.dir.Write("etc/locale.gen", fixture("locale.gen"));
  n.dir.Write("etc/default/keyboard", fixture("keyboard"));
  n.dir.Write("boot/firmware/cmdline.txt", fixture("cmdline.txt"));
  n.dir.Write("etc/fstab", fixture("fstab"));
  const task::Params params = {{"hostname", "node-7"},
                               {"timezone", "Europe/Paris"},
                               {"locale", "de_DE.UTF-8"},
                               {"keymap", "de"}};

  // The list names the files that are replaced as a whole. The live host name is left out because
  // it is written in place. The run is repeated on the same node, so each try starts from what the
  // one before left behind.
  kelpo::testing::CheckCrashSafety(
      n.dir.Path(),
      {n.t.HostnamePath, n.t.CloudInitDropinPath, n.t.LocaltimePath, n.t.TimezonePath,
       n.t.LocaleGenPath, n.t.KeyboardPath, n.t.CmdlinePath, n.t.FstabPath, n.t.ModulesPath,
       n.t.SysctlPath},
      [&] { return n.Run(params).has_value(); });
  // After all the failures and retries the root device is still there, and each cgroup option
  // stands on the line once.
  EXPECT_EQ(n.dir.Read("boot/firmware/cmdline.txt"),
            "console=serial0,115200 console=tty1 root=PARTUUID=4e639091-02 rootfstype=ext4 "
            "fsck.repair=yes rootwait quiet cgroup_enable=memory cgroup_memory=1\n");
}

// A file replaced by the task keeps its owner and mode, and a link stays a link.
TEST(SystemSettingsCrashTest, ReplacedFilesKeepOwnerModeAndLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  Node n;
  // An owner and a mode that a newly created file would not get by itself, so a replacement that
  // failed to carry them over would show.
  n.dir.Write("etc/default/keyboard-real", fixture("keyboard"), 0640);
  ASSERT_EQ(::chown(n.dir.Join("etc/default/keyboard-real").c_str(), 1234, 5678), 0);
  // The target is relative and is resolved from the link's own directory. The step is given the
  // link's path, so it has to find the real file and replace that one.
  fs::create_symlink("keyboard-real", n.t.KeyboardPath);
  LogLines log;
  ASSERT_TRUE(internal::setKeymap(core::Context::Background(), system::SystemFiles(),
                                  n.t.KeyboardPath, "de", log.Func()));
  // Renaming a temporary over the given path would have put a regular file in place of the link.
  EXPECT_TRUE(fs::is_symlink(n.t.KeyboardPath));
  struct stat st {};
  ASSERT_EQ(::stat(n.dir.Join("etc/default/keyboard-real").c_str(), &st), 0);
  // The mask is 07777, not 0777, so the set-user-ID, set-group-ID and sticky bits are compared
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_NE(n.dir.Read("etc/default/keyboard-real").find("XKBLAYOUT=\"de\""), std::string::npos);
}

// A plan touches nothing of the node and runs no command; the real run then makes
// exactly the plan's changes, in its order.
TEST(SysconfPlanTest, APlanChangesNothingAndTheRealRunMakesItsSteps) {
  Node n;
  n.dir.Write("etc/hostname", "old\n");
  n.dir.Write("proc/sys/kernel/hostname", "old");
  n.dir.Write("etc/fstab", "UUID=0b0d / ext4 defaults 0 1\n/swapfile none swap sw 0 0\n");
  n.dir.Write("boot/firmware/cmdline.txt", "root=/dev/sda2 rootwait\n");
  // The keyboard step does not create its directory, so it has to be there; the other missing
  // directories are made by the task and appear as steps of the plan.
  n.dir.MakeDirs("etc/default");
  const task::Params params = {{"hostname", "n1"}, {"timezone", "Europe/Paris"}, {"keymap", "fr"}};
  // No ageing is needed to see a change in content or a new file.
  const Snapshot before = snapshot(n.dir.Path());

  // The runner is the one way from the task to the node, for files as well as commands. Exchanging
  // it turns the same Run into a plan, without a separate code path in the test.
  auto plan = std::make_shared<task::Recorder>(n.fake);
  n.t.Cmd = plan;
  auto planned = n.Run(params);
  ASSERT_TRUE(planned.has_value()) << planned.error().Message();
  EXPECT_EQ(snapshot(n.dir.Path()), before);
  // Checked separately because a snapshot has no entry for links.
  EXPECT_FALSE(n.dir.Exists("etc/localtime"));
  EXPECT_THAT(n.fake->Lines(), IsEmpty());
  // Each missing directory is a step of its own, parent first. The last word is the mode, or "in
  // place" for the live host name; a link has no mode, so the localtime line ends in a blank. The
  // fstab edit follows swapoff, and the sysctl file is written after the modules are loaded but
  // before "sysctl --system" reads it.
  const std::vector<std::string> want = {
      "write " + n.dir.Join("etc/hostname") + " 0644",
      "write " + n.dir.Join("proc/sys/kernel/hostname") + " in place",
      "write " + n.dir.Join("etc/cloud") + " 0755",
      "write " + n.dir.Join("etc/cloud/cloud.cfg.d") + " 0755",
      "write " + n.dir.Join("etc/cloud/cloud.cfg.d/zz-kelpo-preserve-hostname.cfg") + " 0644",
      "write " + n.dir.Join("etc/localtime") + " ",
      "write " + n.dir.Join("etc/timezone") + " 0644",
      "write " + n.dir.Join("etc/default/keyboard") + " 0644",
      "write " + n.dir.Join("boot/firmware/cmdline.txt") + " 0644",
      "run swapoff -a",
      "write " + n.dir.Join("etc/fstab") + " 0644",
      "write " + n.dir.Join("etc/modules-load.d") + " 0755",
      "write " + n.dir.Join("etc/modules-load.d/kelpo-k8s.conf") + " 0644",
      "run modprobe overlay",
      "run modprobe br_netfilter",
      "write " + n.dir.Join("etc/sysctl.d") + " 0755",
      "write " + n.dir.Join("etc/sysctl.d/99-kelpo-k8s.conf") + " 0644",
      "run sysctl --system",
  };
  const std::vector<task::PlanStep> steps = plan->Steps();
  EXPECT_THAT(kelpo::testing::StepLines(steps), ElementsAreArray(want));
  for (const auto& step : steps) {
    if (step.Path == n.dir.Join("etc/fstab")) {
      // Only the swap entry may appear as removed and added; the two lines have to follow each
      // other directly in the diff.
      EXPECT_THAT(step.Diff, ::testing::HasSubstr(
                                 "-/swapfile none swap sw 0 0\n"
                                 "+# /swapfile none swap sw 0 0  # disabled by Kelpo Cluster\n"));
    }
    if (step.Path == n.dir.Join("etc/localtime")) {
      EXPECT_EQ(step.SymlinkTo, n.dir.Join("usr/share/zoneinfo/Europe/Paris"));
    }
  }

  // This recorder carries out the steps as well as noting them, so the real run can be compared
  // with the plan step by step. The plan changed nothing, so both start from the same node.
  auto real = std::make_shared<kelpo::testing::ApplyingRecorder>(n.fake);
  n.t.Cmd = real;
  auto done = n.Run(params);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(kelpo::testing::StepLines(real->Steps()), kelpo::testing::StepLines(steps));
  // The plan's result equals the real one, so a caller can show it before anything is done.
  EXPECT_EQ(*done, *planned);
  // The fake runner saw no command during the plan, so these four come from the real run alone.
  EXPECT_THAT(n.fake->Lines(), ElementsAre("swapoff -a", "modprobe overlay",
                                           "modprobe br_netfilter", "sysctl --system"));
  EXPECT_EQ(n.dir.Read("etc/hostname"), "n1\n");
}

}  // namespace
}  // namespace kelpo::sysconf
