// The fstab and exports routines on temporary files: what matches, what is kept
// byte for byte, when the file is written at all, the mode of new and existing files,
// and concurrent edits of one file losing nothing.
#include "internal/agent/storage/fstab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "internal/testing/temp_dir.h"

namespace kelpo::storage {
namespace {

const auto bg = core::Context::Background;

using kelpo::testing::TempDir;

// kLine carries kMount as its second field, because ensureFstabEntry takes the two separately and
// searches for the mount alone. The tables below spell both out literally, so a change here has to
// be made there too.
constexpr const char* kMount = "/var/lib/kelpo/storage/pools/p1";
constexpr const char* kLine = "UUID=1b2c /var/lib/kelpo/storage/pools/p1 xfs defaults,prjquota 0 2";

// Uses lstat, so a symbolic link is reported as itself and not as its target; the link test needs
// that.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// An edit case: the file before (nullptr: none), and after (nullptr: still none).
struct EditCase {
  // Becomes part of the generated test's name, so it takes letters and digits only and is unique
  // within its table.
  std::string name;
  const char* before;
  const char* after;
};

class EnsureFstabEntryTest : public ::testing::TestWithParam<EditCase> {};

// Checks only that the call succeeded; whether a line was added shows in the text. A null after
// needs no branch, as each case of this table ends with a file.
TEST_P(EnsureFstabEntryTest, AppendsUnlessTheMountHasAnEntry) {
  const EditCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.Join("fstab");
  if (c.before != nullptr) dir.Write("fstab", c.before);
  ASSERT_TRUE(ensureFstabEntry(bg(), system::SystemFiles(), path, kMount, kLine).has_value());
  EXPECT_EQ(dir.Read("fstab"), c.after);
}

// Matching is by whole second field: in OtherFieldsDoNotCount the mount stands first on a
// one-field line, and p10 merely begins with p1, so the entry is still added. NoFinalNewline would
// glue two entries together without a newline put first. ExistingEntryWins comes back without a
// final newline because nothing is written.
INSTANTIATE_TEST_SUITE_P(
    Files, EnsureFstabEntryTest,
    ::testing::Values(
        EditCase{"Missing", nullptr,
                 "UUID=1b2c /var/lib/kelpo/storage/pools/p1 xfs defaults,prjquota 0 2\n"},
        EditCase{"Empty", "",
                 "UUID=1b2c /var/lib/kelpo/storage/pools/p1 xfs defaults,prjquota 0 2\n"},
        EditCase{"NoFinalNewline", "UUID=aa / ext4 defaults 0 1",
                 "UUID=aa / ext4 defaults 0 1\n"
                 "UUID=1b2c /var/lib/kelpo/storage/pools/p1 xfs defaults,prjquota 0 2\n"},
        EditCase{"CommentsMentioningTheMountDoNotCount",
                 "# UUID=old /var/lib/kelpo/storage/pools/p1 xfs defaults 0 2\n"
                 "  #/dev/sdb /var/lib/kelpo/storage/pools/p1 xfs\n",
                 "# UUID=old /var/lib/kelpo/storage/pools/p1 xfs defaults 0 2\n"
                 "  #/dev/sdb /var/lib/kelpo/storage/pools/p1 xfs\n"
                 "UUID=1b2c /var/lib/kelpo/storage/pools/p1 xfs defaults,prjquota 0 2\n"},
        EditCase{"OtherFieldsDoNotCount",
                 "/var/lib/kelpo/storage/pools/p1\n"
                 "UUID=x /var/lib/kelpo/storage/pools/p10 xfs defaults 0 2\n",
                 "/var/lib/kelpo/storage/pools/p1\n"
                 "UUID=x /var/lib/kelpo/storage/pools/p10 xfs defaults 0 2\n"
                 "UUID=1b2c /var/lib/kelpo/storage/pools/p1 xfs defaults,prjquota 0 2\n"},
        // An existing entry is kept as it is, even with another UUID and type.
        EditCase{"ExistingEntryWins",
                 "UUID=aa / ext4 defaults 0 1\n"
                 "\tUUID=old\t/var/lib/kelpo/storage/pools/p1   ext4 defaults 0 2",
                 "UUID=aa / ext4 defaults 0 1\n"
                 "\tUUID=old\t/var/lib/kelpo/storage/pools/p1   ext4 defaults 0 2"}),
    [](const auto& case_info) { return case_info.param.name; });

class RemoveFstabMountTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(RemoveFstabMountTest, DropsOnlyTheMountsEntries) {
  const EditCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.Join("fstab");
  if (c.before != nullptr) dir.Write("fstab", c.before);
  ASSERT_TRUE(removeFstabMount(bg(), system::SystemFiles(), path, kMount).has_value());
  // A null after means the file must still be absent: removing from a missing file succeeds and
  // creates nothing.
  if (c.after == nullptr) {
    EXPECT_FALSE(dir.Exists("fstab"));
  } else {
    EXPECT_EQ(dir.Read("fstab"), c.after);
  }
}

// In DropsEveryEntryKeepsTheRest both live entries go, whatever their device or type, while the
// commented copy and the mount one level below, p1/x, stay. LastLineWithoutNewline splits into two
// pieces; once the second is dropped, the one left has nothing to be joined to, so the result has
// no final newline either.
INSTANTIATE_TEST_SUITE_P(
    Files, RemoveFstabMountTest,
    ::testing::Values(
        EditCase{"Missing", nullptr, nullptr}, EditCase{"Empty", "", ""},
        EditCase{"DropsEveryEntryKeepsTheRest",
                 "# /etc/fstab\n"
                 "UUID=aa / ext4 defaults 0 1\n"
                 "\n"
                 "UUID=1b2c /var/lib/kelpo/storage/pools/p1 xfs defaults,prjquota 0 2\n"
                 "# UUID=1b2c /var/lib/kelpo/storage/pools/p1 xfs defaults,prjquota 0 2\n"
                 "  /dev/sdb\t/var/lib/kelpo/storage/pools/p1 ext4 defaults 0 2\n"
                 "UUID=cc /var/lib/kelpo/storage/pools/p1/x xfs defaults 0 2\n",
                 "# /etc/fstab\n"
                 "UUID=aa / ext4 defaults 0 1\n"
                 "\n"
                 "# UUID=1b2c /var/lib/kelpo/storage/pools/p1 xfs defaults,prjquota 0 2\n"
                 "UUID=cc /var/lib/kelpo/storage/pools/p1/x xfs defaults 0 2\n"},
        EditCase{"LastLineWithoutNewline",
                 "UUID=aa / ext4 defaults 0 1\n"
                 "UUID=1b2c /var/lib/kelpo/storage/pools/p1 xfs defaults,prjquota 0 2",
                 "UUID=aa / ext4 defaults 0 1"},
        EditCase{"NoEntry", "UUID=aa / ext4 defaults 0 1\n\n", "UUID=aa / ext4 defaults 0 1\n\n"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(RemoveExport, DropsLiveLinesOfThePathOnly) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    bool want_removed;
    const char* after;
  };
  // The first field has to equal the path, so p10 and the line starting with # stay. Two lines for
  // p1 with different clients go in a single call, and leading spaces or a tab do not hide the
  // second.
  const Case cases[] = {
      {"missing", nullptr, false, nullptr},
      {"empty", "", false, ""},
      {"other paths", "/srv 10.0.0.0/8(ro)\n/var/lib/kelpo/storage/pools/p10 *(rw)\n", false,
       "/srv 10.0.0.0/8(ro)\n/var/lib/kelpo/storage/pools/p10 *(rw)\n"},
      {"comment kept", "#/var/lib/kelpo/storage/pools/p1 10.10.0.0/24(rw)\n", false,
       "#/var/lib/kelpo/storage/pools/p1 10.10.0.0/24(rw)\n"},
      {"every client and option",
       "/srv *(ro)\n"
       "/var/lib/kelpo/storage/pools/p1 10.10.0.0/24(rw,sync,no_subtree_check,root_squash)\n"
       "# keep me\n"
       "  /var/lib/kelpo/storage/pools/p1\t192.168.1.0/24(ro)\n"
       "\n",
       true, "/srv *(ro)\n# keep me\n\n"},
      {"no final newline", "/srv *(ro)\n/var/lib/kelpo/storage/pools/p1 *(rw)", true, "/srv *(ro)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Join("exports");
    if (c.before != nullptr) dir.Write("exports", c.before);
    // The inode number is the witness for a rewrite: new text arrives by rename, which puts
    // another inode at the path even when the text is the same. The zero for a missing file is
    // never compared.
    const ino_t before = c.before != nullptr ? statOf(path).st_ino : 0;

    auto got = removeExport(bg(), system::SystemFiles(), path, kMount);

    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want_removed) << c.name;
    if (c.after == nullptr) {
      EXPECT_FALSE(dir.Exists("exports")) << c.name;
      continue;
    }
    EXPECT_EQ(dir.Read("exports"), c.after) << c.name;
    // Nothing dropped: the file is not even rewritten.
    if (!c.want_removed) {
      EXPECT_EQ(statOf(path).st_ino, before) << c.name;
    }
  }
}

TEST(FileEdits, NewFilesGet0644AndExistingOnesKeepTheirMode) {
  TempDir dir;
  // Under this umask a plain create with 0644 would give 0644 & ~0077 = 0600, so finding 0644
  // shows that the umask does not decide the mode. The umask belongs to the whole process and is
  // put back before the assertion, which may leave the test early.
  const mode_t old = ::umask(0077);
  auto created = ensureFstabEntry(bg(), system::SystemFiles(), dir.Join("fstab"), kMount, kLine);
  ::umask(old);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(statOf(dir.Join("fstab")).st_mode & 07777, 0644u);

  for (mode_t mode : {0600, 0640}) {
    TempDir d;
    d.Write("fstab", std::string(kLine) + "\n", mode);
    d.Write("exports", std::string(kMount) + " *(rw)\n", mode);
    ASSERT_TRUE(removeFstabMount(bg(), system::SystemFiles(), d.Join("fstab"), kMount).has_value());
    ASSERT_TRUE(removeExport(bg(), system::SystemFiles(), d.Join("exports"), kMount).value());
    // The text splits into the entry and the empty piece after its newline; dropping the entry
    // leaves an empty file, not a missing one.
    EXPECT_EQ(d.Read("fstab"), "");
    EXPECT_EQ(statOf(d.Join("fstab")).st_mode & 07777, mode);
    EXPECT_EQ(statOf(d.Join("exports")).st_mode & 07777, mode);
  }
}

TEST(FileEdits, SymbolicLinkIsWrittenThrough) {
  TempDir dir;
  dir.Write("real/fstab", "UUID=aa / ext4 defaults 0 1\n");
  // Left by an editor killed before its rename, beside the file written.
  dir.Write("real/.fstab.tmp-Ab12Cd", "half");
  ASSERT_EQ(::symlink("real/fstab", dir.Join("fstab").c_str()), 0);
  ASSERT_TRUE(
      ensureFstabEntry(bg(), system::SystemFiles(), dir.Join("fstab"), kMount, kLine).has_value());
  // A rename onto the link's own path would have replaced the link with a regular file.
  EXPECT_TRUE(S_ISLNK(statOf(dir.Join("fstab")).st_mode));
  EXPECT_EQ(dir.Read("real/fstab"), fmt::format("UUID=aa / ext4 defaults 0 1\n{}\n", kLine));
  EXPECT_FALSE(dir.Exists("real/.fstab.tmp-Ab12Cd"));
}

TEST(FileEdits, StaleTemporariesGoBeforeTheWrite) {
  TempDir dir;
  // The file needs a matching line: removeExport writes only after dropping one, and the leftovers
  // are cleared as part of a write.
  dir.Write("exports", std::string(kMount) + " *(rw)\n");
  dir.Write(".exports.tmp-x1y2z3", "half");
  dir.Write(".exports.tmp-keepme.d", "not one of its temporaries");
  ASSERT_TRUE(removeExport(bg(), system::SystemFiles(), dir.Join("exports"), kMount).value());
  EXPECT_FALSE(dir.Exists(".exports.tmp-x1y2z3"));
  EXPECT_TRUE(dir.Exists(".exports.tmp-keepme.d"));
}

TEST(FileEdits, ReadErrorsAreReturnedAndNothingWritten) {
  TempDir dir;
  // A directory in place of the file fails to read for root too, where a permission bit would not
  // stop it.
  const std::string path = dir.MakeDirs("fstab");
  const std::string want = fmt::format("read {}: is a directory", path);
  auto ensured = ensureFstabEntry(bg(), system::SystemFiles(), path, kMount, kLine);
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().Message(), want);
  EXPECT_EQ(removeFstabMount(bg(), system::SystemFiles(), path, kMount).error().Message(), want);
  EXPECT_EQ(removeExport(bg(), system::SystemFiles(), path, kMount).error().Message(), want);
  EXPECT_EQ(readFileOrEmpty(dir.Join("absent")).value(), "");
}

TEST(FileEdits, ConcurrentEditsOfOneFileLoseNothing) {
  TempDir dir;
  const std::string path = dir.Join("fstab");
  dir.Write("fstab", "UUID=aa / ext4 defaults 0 1\n");
  // Eight threads make 160 additions and 80 removals of distinct mounts, so 80 pool entries and
  // the root one must remain. An edit that read the text before another's write and saved after it
  // would undo that write: an even entry would vanish or an odd one come back.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; path can be shared by
    // reference since the joins come before it goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string mount = fmt::format("/pools/t{}-{}", t, i);
        EXPECT_TRUE(ensureFstabEntry(bg(), system::SystemFiles(), path, mount,
                                     fmt::format("UUID=x {} xfs defaults 0 2", mount)));
        // Every other entry goes again, so removals race the additions too.
        if (i % 2 == 1) {
          EXPECT_TRUE(removeFstabMount(bg(), system::SystemFiles(), path, mount));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::string text = dir.Read("fstab");
  EXPECT_TRUE(fstabHasMount(text, "/"));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(fstabHasMount(text, fmt::format("/pools/t{}-{}", t, i)), i % 2 == 0)
          << t << "-" << i;
    }
  }
}

}  // namespace
}  // namespace kelpo::storage
