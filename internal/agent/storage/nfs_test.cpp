// Tests of the NFS export tasks on temporary exports files, with a scripted command
// runner for apt-get, systemctl and exportfs, and a search path that does or does not
// hold an exportfs.
#include "internal/agent/storage/nfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/core/text.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::storage {
namespace {

using internal::exportLine;
using internal::exportsHasPath;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The path that task() yields for pool id "p1": its mount base "/pools" joined with the id.
constexpr const char* kPool = "/pools/p1";
// Spelled out instead of built with exportLine, so that a change of the format there fails the
// tests that compare whole files.
constexpr const char* kLine = "/pools/p1 10.10.0.0/24(rw,sync,no_subtree_check,root_squash)";

// ExportsTest points the tasks at a temporary exports file and pools base, and the
// agent's PATH at a directory that holds an exportfs unless a test removes it.
class ExportsTest : public ::testing::Test {
 protected:
  // Leaves each test with an etc directory but no exports file, and with an exportfs on PATH, so
  // ensureNFSServer skips the install unless a test points PATH elsewhere.
  void SetUp() override {
    // getenv returns null when PATH is unset, and a std::string must not be assigned from null.
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    // This file is there to be found by the search for exportfs. The command itself goes to fake_,
    // which records it.
    dir_.Write("bin/exportfs", "#!/bin/sh\nexit 0\n", 0755);
    dir_.MakeDirs("etc");
    ::setenv("PATH", dir_.Join("bin").c_str(), 1);
    fake_ = std::make_shared<FakeCommander>();
  }
  // The environment belongs to the whole process, so a PATH left changed would reach the tests
  // that run after this one.
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // Builds a fresh task per call, but all of them share fake_ and the one exports file, so a
  // second run sees what the first one left behind.
  template <typename T>
  T task() const {
    T t;
    t.Cmd = fake_;
    t.MountBase = "/pools";
    t.ExportsPath = dir_.Join("etc/exports");
    return t;
  }

  // Log lines are appended to log_, which is not cleared between runs. A test that runs a task
  // twice must count on from the first run's lines or clear log_ itself.
  template <typename T>
  core::Result<std::string> run(const task::Params& params) {
    return task<T>().Run(core::Context::Background(), params,
                         [this](std::string_view l) { log_.emplace_back(l); });
  }

  mode_t exportsMode() const {
    struct stat st {};
    // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns one. If stat fails, the zeroed struct gives mode 0, which matches none
    // of the modes the tests want.
    EXPECT_EQ(::stat(dir_.Join("etc/exports").c_str(), &st), 0);
    // Drops the file type bits and keeps the permissions: 0100644 & 07777 is 0644.
    return st.st_mode & 07777;
  }

  TempDir dir_;
  std::shared_ptr<FakeCommander> fake_;
  std::vector<std::string> log_;
  std::string saved_path_;
};

TEST(ExportLine, FormatAndMatching) {
  EXPECT_EQ(exportLine("/var/lib/kelpo/storage/pools/P", "10.10.0.0/24"),
            "/var/lib/kelpo/storage/pools/P 10.10.0.0/24(rw,sync,no_subtree_check,root_squash)");
  // Leading blanks, a tab after the path and a missing final line end do not hide the entry.
  EXPECT_TRUE(exportsHasPath("/a *(ro)\n  /pools/p1\t10.0.0.0/8(rw)", "/pools/p1"));
  // Three near misses: a commented line, a longer name that begins with the path, and a directory
  // below it.
  EXPECT_FALSE(
      exportsHasPath("# /pools/p1 *(rw)\n/pools/p10 *(rw)\n/pools/p1/x *(rw)\n", "/pools/p1"));
  EXPECT_FALSE(exportsHasPath("", "/pools/p1"));
}

// One successful enable: the file before, the parameters, then the file and log line expected
// after. Being successes, they share the same two commands, which the test body checks.
struct EnableCase {
  // Becomes part of the test's name, where GoogleTest does not take blanks or punctuation.
  std::string name;
  std::optional<std::string> before;  // nothing: no exports file
  task::Params params;
  std::string want_after;
  std::string want_log;  // the line between the server lines and "done"
};

class EnableTest : public ExportsTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableTest, AddsOneLineAndReExports) {
  const EnableCase& c = GetParam();
  // An engaged but empty string still creates the file, so "GivenSubnet" starts from an empty
  // exports file and "NoExportsFile" from none.
  if (c.before) dir_.Write("etc/exports", *c.before);

  auto got = run<EnableExportTask>(c.params);

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "");
  EXPECT_EQ(dir_.Read("etc/exports"), c.want_after);
  // Holds for a file the task created as well as for one that was there before.
  EXPECT_EQ(exportsMode(), 0644u);
  // apt-get is absent because SetUp put an exportfs on PATH. exportfs runs even in the case where
  // the path was already exported.
  EXPECT_THAT(fake_->Lines(),
              ElementsAre("systemctl enable --now nfs-kernel-server", "exportfs -ra"));
  EXPECT_THAT(log_,
              ElementsAre("ensuring nfs-kernel-server is enabled and running", c.want_log, "done"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnableTest,
    ::testing::Values(EnableCase{"NoExportsFile",
                                 std::nullopt,
                                 {{"pool_id", " p1 "}},
                                 std::string(kLine) + "\n",
                                 "exporting /pools/p1 to 10.10.0.0/24"},
                      EnableCase{"NoFinalLineEnd",
                                 "/srv/media *(ro)",
                                 {{"pool_id", "p1"}},
                                 "/srv/media *(ro)\n" + std::string(kLine) + "\n",
                                 "exporting /pools/p1 to 10.10.0.0/24"},
                      // A comment is no export: a live line is added and the comment stays.
                      EnableCase{"CommentedOut",
                                 "# /pools/p1 10.10.0.0/24(rw)\n",
                                 {{"pool_id", "p1"}},
                                 "# /pools/p1 10.10.0.0/24(rw)\n" + std::string(kLine) + "\n",
                                 "exporting /pools/p1 to 10.10.0.0/24"},
                      EnableCase{"GivenSubnet",
                                 "",
                                 {{"pool_id", "p1"}, {"subnet", " 192.168.1.0/24\n"}},
                                 "/pools/p1 192.168.1.0/24(rw,sync,no_subtree_check,root_squash)\n",
                                 "exporting /pools/p1 to 192.168.1.0/24"},
                      // The existing line stays as it is, clients and options included.
                      EnableCase{"AlreadyExportedElsewhere",
                                 "/pools/p1 10.10.0.0/24(ro)\n",
                                 {{"pool_id", "p1"}, {"subnet", "192.168.1.0/24"}},
                                 "/pools/p1 10.10.0.0/24(ro)\n",
                                 "/pools/p1 is already exported"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(ExportsTest, EnablingTwiceKeepsOneLineAndReExportsBothTimes) {
  ASSERT_TRUE(run<EnableExportTask>({{"pool_id", "p1"}}).has_value());
  ASSERT_TRUE(run<EnableExportTask>({{"pool_id", "p1"}}).has_value());

  EXPECT_EQ(dir_.Read("etc/exports"), std::string(kLine) + "\n");
  EXPECT_THAT(fake_->Lines(),
              ElementsAre("systemctl enable --now nfs-kernel-server", "exportfs -ra",
                          "systemctl enable --now nfs-kernel-server", "exportfs -ra"));
  // Each run logs three lines, so the first run fills 0 to 2, and index 4 is the second line of
  // the second run.
  EXPECT_EQ(log_[4], "/pools/p1 is already exported");
}

TEST_F(ExportsTest, ExistingFileKeepsItsMode) {
  const std::string path = dir_.Write("etc/exports", "/srv *(ro)\n", 0600);
  // Sets the mode outright, so the test does not depend on how Write applies it. 0600 differs from
  // the 0644 a new file gets, so a rewrite that fell back to that mode would show.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(run<EnableExportTask>({{"pool_id", "p1"}}).has_value());
  EXPECT_EQ(exportsMode(), 0600u);
}

TEST_F(ExportsTest, InstallsTheServerWhenExportfsIsMissing) {
  ::setenv("PATH", dir_.Join("empty").c_str(), 1);

  auto got = run<EnableExportTask>({{"pool_id", "p1"}});

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The directory "empty" is never created, so the search finds no exportfs. The scripted apt-get
  // installs nothing, yet the task goes on: it trusts the exit status and does not search again.
  EXPECT_THAT(fake_->Lines(),
              ElementsAre("apt-get install -y nfs-kernel-server",
                          "systemctl enable --now nfs-kernel-server", "exportfs -ra"));
  EXPECT_THAT(log_, ElementsAre("installing nfs-kernel-server",
                                "ensuring nfs-kernel-server is enabled and running",
                                "exporting /pools/p1 to 10.10.0.0/24", "done"));
}

// One failing step of an enable: which command fails, the full error text, and whether the exports
// line was already written by then.
struct EnableFailure {
  std::string name;
  std::string failing;  // the FakeCommander rule that fails
  bool exportfs_missing = false;
  std::string want_error;
  // True just for the exportfs step, since the install and systemctl steps come before the edit of
  // the file.
  bool want_line;  // whether the exports file holds the line afterwards
};

class EnableFailureTest : public ExportsTest,
                          public ::testing::WithParamInterface<EnableFailure> {};

TEST_P(EnableFailureTest, StopsAtTheStep) {
  const EnableFailure& c = GetParam();
  if (c.exportfs_missing) ::setenv("PATH", dir_.Join("empty").c_str(), 1);
  // The reply's output and exit status both show in the error: "apt-get: exit status 100: E:
  // failed".
  fake_->On(c.failing, FakeReply{.lines = {"E: failed"}, .exit_status = 100});

  auto got = run<EnableExportTask>({{"pool_id", "p1"}});

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), c.want_error);
  // SetUp makes no exports file, so its existence alone tells whether the edit was reached.
  EXPECT_EQ(dir_.Exists("etc/exports"), c.want_line);
  if (c.want_line) {
    EXPECT_EQ(dir_.Read("etc/exports"), std::string(kLine) + "\n");
  }
}

// Each message is built from the inside out: the command's own error, then the step's prefix, then
// the one Run adds. A name appears twice where the step is named after its program, as in
// "systemctl: systemctl:".
INSTANTIATE_TEST_SUITE_P(
    Steps, EnableFailureTest,
    ::testing::Values(
        EnableFailure{"Install", "apt-get", true,
                      "enable nfs-kernel-server: install: apt-get: exit status 100: E: failed",
                      false},
        EnableFailure{"Systemctl", "systemctl", false,
                      "enable nfs-kernel-server: systemctl: systemctl: exit status 100: E: failed",
                      false},
        // The line is in; a retry finds it and runs exportfs again.
        EnableFailure{"Exportfs", "exportfs", false,
                      "exportfs: exportfs: exit status 100: E: failed", true}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(ExportsTest, UnreadableExportsFileFailsBeforeExportfs) {
  // A directory in the file's place makes reading fail even for root, which a file without read
  // permission would not.
  dir_.MakeDirs("etc/exports");
  auto got = run<EnableExportTask>({{"pool_id", "p1"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "update exports: read " + dir_.Join("etc/exports") + ": is a directory");
  // The server step has already run by then, but exportfs must not follow a failed edit.
  EXPECT_THAT(fake_->Lines(), ElementsAre("systemctl enable --now nfs-kernel-server"));
}

// Parameters that a task must turn down, with the exact error. The same message names the task,
// the parameter and the quoted value.
struct Refused {
  std::string name;
  task::Params params;
  std::string want_error;
};

class EnableRefusedTest : public ExportsTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(EnableRefusedTest, BeforeAnyChange) {
  const Refused& c = GetParam();
  auto got = run<EnableExportTask>(c.params);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), c.want_error);
  // No command at all, not even systemctl, which shows that the parameter checks come before
  // ensureNFSServer.
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_FALSE(dir_.Exists("etc/exports"));
}

// " \t" is trimmed to nothing and so reported as missing, not as a malformed id. "../etc" has a
// slash and would name a directory outside the pools base.
INSTANTIATE_TEST_SUITE_P(
    Params, EnableRefusedTest,
    ::testing::Values(
        Refused{"NoPool", {{"pool_id", " \t"}}, "storage-enable-export: pool_id is required"},
        Refused{"PoolWithSlash",
                {{"pool_id", "../etc"}},
                "storage-enable-export: pool_id \"../etc\" is not a single path element"},
        Refused{"PoolWithQuote",
                {{"pool_id", "p\"1"}},
                "storage-enable-export: pool_id \"p\\\"1\" is not a single path element"},
        // Options smuggled in through the client field would widen the export.
        Refused{"SubnetWithOptions",
                {{"pool_id", "p1"}, {"subnet", "*(rw,no_root_squash)"}},
                "storage-enable-export: invalid subnet \"*(rw,no_root_squash)\": want an IPv4 or "
                "IPv6 address with an optional prefix length, \"*\" or a host name"}),
    [](const auto& case_info) { return case_info.param.name; });

// The client field of the exports line: an address with an optional prefix, "*" or a
// host name; anything else could end the field, open options or start a quoted text.
TEST(CheckSubnet, AddressesWildcardAndHostNamesOnly) {
  // Covers the accepted kinds: empty for the default, IPv4 and IPv6 with and without a prefix,
  // prefixes at both ends of the range (/0, /32, /128), the wildcard, and host names with one or
  // more labels.
  for (const char* ok :
       {"", "10.10.0.0/24", "10.0.0.7", "0.0.0.0/0", "fd00::/64", "::1", "2001:db8::1/128", "*",
        "node-1.cluster.local", "host", "a-b.c", "10.0.0.7/32"}) {
    EXPECT_TRUE(internal::checkSubnet(ok).has_value()) << ok;
  }
  // A prefix that is too long, such as /33 for IPv4 or /129 for IPv6, fails as an address and then
  // as a host name too, since labels hold no slash or colon. "*" is accepted only by itself, so
  // "*.example.com" is refused.
  for (const char* bad : {"10.10.0.0/24 *", "10.10.0.0/24\n/ *", "\"x", "a\"b", "10.0.0.0/33",
                          "fd00::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/2a", "*.example.com",
                          "@netgroup", "a(b)", "a\x01b", "a\x7f", "h\xc3\xa9", "a,b", "a\\b",
                          // A leading "-" sets the line's default options in exports.
                          "-ro", "-insecure", "-", "-rw,no_root_squash", ".", "..", "a..b", ".host",
                          "host.", "node-.local", "a.-b"}) {
    auto st = internal::checkSubnet(bad);
    // ASSERT, because error() below may be read only when there is one.
    ASSERT_FALSE(st.has_value()) << core::Quote(bad);
    EXPECT_TRUE(st.error().Is(core::ErrorKind::kFinal)) << core::Quote(bad);
    EXPECT_EQ(st.error().Message(),
              fmt::format("storage-enable-export: invalid subnet {}: want an IPv4 or IPv6 address "
                          "with an optional prefix length, \"*\" or a host name",
                          core::Quote(bad)));
  }
}

TEST_F(ExportsTest, DisableDropsTheLineKeepingTheRest) {
  // Everything around the live entry must survive: the commented copy of it, another export, the
  // blank line, and /pools/p10, whose path merely begins with /pools/p1.
  dir_.Write("etc/exports", "# /pools/p1 10.10.0.0/24(rw)\n/srv *(ro)\n" + std::string(kLine) +
                                "\n\n/pools/p10 *\n");

  auto got = run<DisableExportTask>({{"pool_id", "p1"}});

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(dir_.Read("etc/exports"), "# /pools/p1 10.10.0.0/24(rw)\n/srv *(ro)\n\n/pools/p10 *\n");
  // Disabling does not touch the server: neither apt-get nor systemctl is called.
  EXPECT_THAT(fake_->Lines(), ElementsAre("exportfs -ra"));
  EXPECT_THAT(log_, ElementsAre("withdrawing export for /pools/p1", "done"));
}

TEST_F(ExportsTest, DisableOfAPoolNotExportedDoesNothing) {
  // The case without a file must come first, as the second one writes a file that would still be
  // there. That second text lacks a final line end and has to stay exactly so.
  for (const char* before : {"", "# /pools/p1 *(rw)\n/srv *(ro)"}) {
    // Only the log is cleared. fake_ keeps its calls, and the check for none then covers both
    // rounds.
    log_.clear();
    if (*before != '\0') dir_.Write("etc/exports", before);

    auto got = run<DisableExportTask>({{"pool_id", "p1"}});

    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_THAT(fake_->Calls(), IsEmpty());
    EXPECT_THAT(log_, ElementsAre("/pools/p1 is not exported", "done"));
    if (*before == '\0') {
      EXPECT_FALSE(dir_.Exists("etc/exports"));
    } else {
      EXPECT_EQ(dir_.Read("etc/exports"), before);
    }
  }
}

TEST_F(ExportsTest, DisableFailures) {
  dir_.Write("etc/exports", std::string(kLine) + "\n");
  // With no output lines in the reply, the message ends at the exit status.
  fake_->On("exportfs", FakeReply{.exit_status = 1});

  auto got = run<DisableExportTask>({{"pool_id", "p1"}});

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "exportfs: exportfs: exit status 1");
  // The line was removed before exportfs ran, and the failure does not put it back.
  EXPECT_EQ(dir_.Read("etc/exports"), "");

  auto refused = run<DisableExportTask>({{"pool_id", ""}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "storage-disable-export: pool_id is required");
  // A blank inside the id is not trimmed away, and it would split the path into two fields of an
  // exports line.
  auto bad = run<DisableExportTask>({{"pool_id", "a b"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "storage-disable-export: pool_id \"a b\" is not a single path element");
  // The one call is from the first run; the two refused runs added none.
  EXPECT_THAT(fake_->Lines(), ElementsAre("exportfs -ra"));
}

// Tasks with no field set fall back to the real paths and to the commander that runs real
// programs, so here they are just asked for their defaults and not run.
TEST(ExportDefaults, TypesAndPaths) {
  EnableExportTask e;
  DisableExportTask d;
  EXPECT_EQ(e.Type(), "storage-enable-export");
  EXPECT_EQ(d.Type(), "storage-disable-export");
  EXPECT_EQ(e.mountBase(), "/var/lib/kelpo/storage/pools");
  EXPECT_EQ(d.exportsPath(), "/etc/exports");
  EXPECT_NE(std::dynamic_pointer_cast<const system::Exec>(e.cmd()), nullptr);
}

}  // namespace
}  // namespace kelpo::storage
