// Whole-file reads with and without a bound, path helpers, and atomic writes.
#include "internal/core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "internal/core/fd.h"
#include "internal/testing/file_faults.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::core {
namespace {

using kelpo::testing::TempDir;

// Returns a sorted set, so a directory's whole content can be compared with a literal whatever
// order readdir yields. Names starting with a dot are kept, because a staged temporary is such a
// name and a leftover must show up.
std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened looks the same as an empty one. Comparing with a non-empty
  // set still catches that, but a check that a name is absent would pass.
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(d);
  return names;
}

// The descriptors this process holds, to prove that no path leaks one.
size_t OpenFds() { return ListDir("/proc/self/fd").size(); }

// Follows links, so for a link it describes the target; the tests use lstat to look at the link
// itself. A failed stat is a non-fatal failure and yields a zeroed struct, as ASSERT_* cannot be
// used in a function that returns a value.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Runs both forms of ReadFile over sizes around the bound and the 16384-byte chunk. The 40000
// bytes arrive as 16384 + 16384 + 7232. With bound 40000 the third read asks for 7233 bytes, gets
// 7232, and a last one-byte request finds the end. With bound 39999 the third read asks for 7232
// and gets them all, which makes 40000 and exceeds the bound.
TEST(ReadFile, ContentsAndBounds) {
  TempDir tmp;
  const std::string big(40'000, 'x');  // several read chunks, the last one partial
  struct Case {
    const char* name;
    std::string content;
    std::optional<size_t> bound;  // nullopt: the unbounded form
    bool too_large;
  } cases[] = {
      {"empty", "", std::nullopt, false},
      {"several chunks", big, std::nullopt, false},
      {"empty, bound 0", "", 0, false},
      {"one byte, bound 0", "a", 0, true},
      {"exactly the bound", "abc", 3, false},
      {"one byte over", "abcd", 3, true},
      {"several chunks, exactly the bound", big, big.size(), false},
      {"several chunks, one byte over", big, big.size() - 1, true},
  };
  // The count includes the descriptor that the listing itself holds open. It is there in both
  // counts, so it cancels out in the comparison at the end.
  const size_t fds = OpenFds();
  for (const auto& c : cases) {
    const std::string path = tmp.Write("f", c.content);
    // The condition asks whether a bound is present, not whether it is non-zero, so the cases with
    // bound 0 do reach the bounded form.
    auto got = c.bound ? ReadFile(path, *c.bound) : ReadFile(path);
    if (c.too_large) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), "read " + path + ": file too large") << c.name;
      EXPECT_TRUE(got.error().IsErrno(EFBIG)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.content) << c.name;
    }
  }
  EXPECT_EQ(OpenFds(), fds);
}

TEST(ReadFile, BoundStopsAnEndlessFile) {
  // The device never reports an end of file, so the bound alone ends the loop: 64 full chunks make
  // 1048576 bytes, exactly the bound, and the one extra byte then requested brings the error.
  auto got = ReadFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read /dev/zero: file too large");
}

TEST(ReadFile, Failures) {
  TempDir tmp;
  const std::string missing = tmp.Join("missing");
  const size_t fds = OpenFds();
  for (bool bounded : {false, true}) {
    auto absent = bounded ? ReadFile(missing, 10) : ReadFile(missing);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().Message(), "open " + missing + ": no such file or directory");
    EXPECT_TRUE(absent.error().IsErrno(ENOENT));

    // Opening a directory read-only succeeds and the first read fails with EISDIR, which is why
    // the message starts with "read" and not "open". The descriptor is open by then, so this case
    // also exercises the count below.
    auto dir = bounded ? ReadFile(tmp.Path(), 10) : ReadFile(tmp.Path());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message(), "read " + tmp.Path() + ": is a directory");
  }
  EXPECT_EQ(OpenFds(), fds);
}

// The two special results of DirName are covered: no slash gives ".", and a slash at position 0
// gives "/" where a plain cut would give an empty string.
TEST(Paths, DirNameAndBaseName) {
  struct Case {
    std::string path, dir, base;
  } cases[] = {
      {"/var/lib/agent/key.pem", "/var/lib/agent", "key.pem"},
      {"key.pem", ".", "key.pem"},
      {"/key.pem", "/", "key.pem"},
      {"a/b", "a", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

TEST(SyncDir, SyncsAndNamesFailures) {
  TempDir tmp;
  EXPECT_TRUE(SyncDir(tmp.Path()));
  auto missing = SyncDir(tmp.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + tmp.Join("missing") + ": no such file or directory");
  const std::string file = tmp.Write("file", "x");
  // O_DIRECTORY makes the open itself refuse a plain file, so the error names "open" and fsync is
  // not reached.
  auto not_dir = SyncDir(file);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().Message(), "open " + file + ": not a directory");
}

TEST(WriteFileAtomic, CreatesAndReplacesWithTheRightMode) {
  TempDir tmp;
  const std::string path = tmp.Join("pool.json");
  // 0606 would come out 0604 if the umask (022 or 002) applied.
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0606));
  EXPECT_EQ(tmp.Read("pool.json"), "first");
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0606u);

  // A reader that opened the old file keeps reading it whole: the new content
  // arrives under a new inode, never written into the old one.
  Fd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  // Moves the mode away from the one passed next, so that the 0600 found afterwards can come only
  // from the argument and not from the replaced file.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(tmp.Read("pool.json"), "second");
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0600u);
  // Again a mode unlike the argument: with KeepMode the file must come out 0640 although 0600 is
  // passed.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "third", 0600, {.KeepMode = true}));
  EXPECT_EQ(tmp.Read("pool.json"), "third");
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0640u);

  char buf[16] = {};
  // The length alone would not prove much, since "third" also has five bytes; the comparison that
  // follows tells the old inode's content from the new.
  ASSERT_EQ(::pread(reader.Get(), buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "first");
  // KeepMode on a new file takes the given mode.
  ASSERT_TRUE(WriteFileAtomic(tmp.Join("new"), "n", 0604, {.KeepMode = true}));
  EXPECT_EQ(StatOf(tmp.Join("new")).st_mode & 07777, 0604u);
  // Also shows that no temporary outlived the four writes.
  EXPECT_EQ(ListDir(tmp.Path()), (std::set<std::string>{"pool.json", "new"}));
}

TEST(RemoveStaleTemporaries, RemovesOnlyTheFilesOwnTemporaries) {
  TempDir tmp;
  tmp.Write("hostname", "node-1\n");
  for (const char* name : {".hostname.tmp-a1B2c3", ".hostname.tmp-ZZZZZZ"}) tmp.Write(name, "x");
  // Not ours: another file's temporary, a name of another length, a directory and a
  // link of the same shape, and the file itself.
  tmp.Write(".hosts.tmp-a1B2c3", "x");
  // The prefix ".hostname.tmp-" has 14 characters, so a temporary's name has exactly 20. This one
  // has 21 and is skipped on length although its prefix matches.
  tmp.Write(".hostname.tmp-a1B2c3d", "x");
  tmp.Write("hostname.tmp-a1B2c3", "x");
  // Six characters follow the prefix here and in the link below, so both pass the name test and
  // are spared only by the check for a regular file.
  tmp.MakeDirs(".hostname.tmp-dirdir");
  // The link leads to a regular file, so it survives only because the entry is examined without
  // following links.
  ASSERT_EQ(::symlink("hostname", tmp.Join(".hostname.tmp-linkln").c_str()), 0);
  ASSERT_TRUE(RemoveStaleTemporaries(tmp.Join("hostname")));
  EXPECT_EQ(ListDir(tmp.Path()),
            (std::set<std::string>{"hostname", ".hosts.tmp-a1B2c3", ".hostname.tmp-a1B2c3d",
                                   "hostname.tmp-a1B2c3", ".hostname.tmp-dirdir",
                                   ".hostname.tmp-linkln"}));
  // A missing directory can hold no temporaries, so ENOENT on opening it counts as success.
  EXPECT_TRUE(RemoveStaleTemporaries(tmp.Join("missing/dir/file")));
}

TEST(WriteFileAtomic, NoReplaceCreatesButNeverOverwrites) {
  TempDir tmp;
  const std::string path = tmp.Join("ca-key.pem");
  ASSERT_TRUE(WriteFileAtomic(path, "secret", 0600, {.NoReplace = true}));
  EXPECT_EQ(tmp.Read("ca-key.pem"), "secret");
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0600u);
  // Under NoReplace the commit links the temporary to the final name and then unlinks it. A
  // temporary left behind would show as a link count of 2.
  EXPECT_EQ(StatOf(path).st_nlink, 1u);

  // Staging succeeds even though the target exists; the refusal comes from link(2) in Commit. The
  // destructor of the staged file then removes the temporary, which the listing at the end
  // confirms.
  auto again = WriteFileAtomic(path, "other", 0600, {.NoReplace = true});
  ASSERT_FALSE(again);
  const std::string& msg = again.error().Message();
  // The last six characters of the temporary's name are random, so the message is checked from
  // both ends around them.
  EXPECT_TRUE(msg.starts_with("link " + tmp.Join(".ca-key.pem.tmp-"))) << msg;
  EXPECT_TRUE(msg.ends_with(" " + path + ": file exists")) << msg;
  EXPECT_TRUE(again.error().IsErrno(EEXIST));
  EXPECT_EQ(tmp.Read("ca-key.pem"), "secret");
  EXPECT_EQ(ListDir(tmp.Path()), std::set<std::string>{"ca-key.pem"});
}

TEST(WriteFileAtomic, FailuresLeaveNothingBehind) {
  TempDir tmp;
  tmp.MakeDirs("state/wg0.conf");
  const std::string dir_target = tmp.Join("state/wg0.conf");
  // Stage refuses a directory before it creates a temporary, so the error names the target itself.
  auto is_dir = WriteFileAtomic(dir_target, "x", 0600);
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().Message(), "open " + dir_target + ": is a directory");
  EXPECT_EQ(ListDir(tmp.Join("state")), std::set<std::string>{"wg0.conf"});

  const std::string orphan = tmp.Join("missing/settings.conf");
  // For stat, a missing parent looks like a missing target (ENOENT), so Stage carries on and fails
  // when creating the temporary. The error therefore names the temporary and not the target.
  auto no_parent = WriteFileAtomic(orphan, "x", 0600);
  ASSERT_FALSE(no_parent);
  const std::string& msg = no_parent.error().Message();
  EXPECT_TRUE(msg.starts_with("open " + tmp.Join("missing/.settings.conf.tmp-"))) << msg;
  EXPECT_TRUE(msg.ends_with(": no such file or directory")) << msg;

  // The parent is a file: stat itself fails.
  const std::string file = tmp.Write("plain", "x");
  // ENOTDIR is not the ENOENT that means "no target yet", so Stage stops at stat.
  auto under_file = WriteFileAtomic(file + "/x", "x", 0600);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Message(), "stat " + file + "/x: not a directory");
}

TEST(StagedFile, CommitsInOrderAndRemovesWhatIsNotCommitted) {
  TempDir tmp;
  const std::string a = tmp.Write("a", "old a");
  const std::string b = tmp.Write("b", "old b");
  {
    // The vector's lifetime is part of the test: leaving the block destroys the staged files,
    // which removes the temporary of the uncommitted one.
    std::vector<StagedFile> staged;
    for (const auto& [path, bytes] : {std::pair{a, "new a"}, std::pair{b, "new b"}}) {
      auto s = StagedFile::Stage(path, bytes, 0600);
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->Path(), path);
      EXPECT_TRUE(s->TempPath().starts_with(tmp.Join(fmt::format(".{}.tmp-", BaseName(path)))));
      staged.push_back(std::move(*s));  // the moved-from value removes nothing
    }
    EXPECT_EQ(tmp.Read(BaseName(staged[0].TempPath())), "new a");
    EXPECT_EQ(StatOf(staged[1].TempPath()).st_mode & 07777, 0600u);
    // Two targets and two temporaries: staging has not yet touched either target.
    EXPECT_EQ(ListDir(tmp.Path()).size(), 4u);
    EXPECT_EQ(tmp.Read("a"), "old a");

    ASSERT_TRUE(staged[0].Commit());
    // The empty path is what keeps the destructor from unlinking anything after a commit.
    EXPECT_TRUE(staged[0].TempPath().empty());
    EXPECT_EQ(tmp.Read("a"), "new a");
    EXPECT_EQ(tmp.Read("b"), "old b");
    // b is dropped without a commit: its temporary goes, its target stays.
  }
  EXPECT_EQ(ListDir(tmp.Path()), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(tmp.Read("b"), "old b");

  // Assigning over a staged file removes the temporary it held.
  auto first = StagedFile::Stage(a, "1", 0600);
  auto second = StagedFile::Stage(b, "2", 0600);
  ASSERT_TRUE(first && second);
  // Must be a copy: TempPath returns a reference to a member that the assignment below overwrites.
  const std::string dropped = first->TempPath();
  *first = std::move(*second);
  EXPECT_FALSE(tmp.Exists(BaseName(dropped)));
  // The assignment brought the target path along with the temporary, so this commit replaces b and
  // leaves a alone.
  ASSERT_TRUE(first->Commit());
  EXPECT_EQ(tmp.Read("b"), "2");
  EXPECT_EQ(ListDir(tmp.Path()), (std::set<std::string>{"a", "b"}));
}

TEST(StagedFile, FailedRenameKeepsTargetAndRemovesTemporary) {
  TempDir tmp;
  const std::string path = tmp.Write("dir/cert.pem", "old");
  {
    // Staged while the target is still a plain file, because Stage would itself refuse a directory
    // and the rename would not be reached.
    auto staged = StagedFile::Stage(path, "new", 0600);
    ASSERT_TRUE(staged);
    const std::string temp = staged->TempPath();
    // The target becomes a non-empty directory after staging: rename must fail.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    tmp.Write("dir/cert.pem/inner", "x");
    auto st = staged->Commit();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "rename " + temp + " " + path + ": is a directory");
    EXPECT_TRUE(st.error().IsErrno(EISDIR));
  }
  // A failed Commit keeps the temporary's path, so the cleanup happens in the destructor at the
  // end of the block; the listing has to come after it.
  EXPECT_EQ(ListDir(tmp.Join("dir")), std::set<std::string>{"cert.pem"});
}

TEST(WriteFileAtomic, KeepsOwnerAndWritesThroughALinkWhenAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  TempDir tmp;
  const std::string real = tmp.Write("real", "old", 0640);
  ASSERT_EQ(::chown(real.c_str(), 1234, 5678), 0);
  const std::string link = tmp.Join("link");
  // The link text is relative and counts from the link's own directory. The write resolves it with
  // realpath, so the temporary is made beside the real file.
  ASSERT_EQ(::symlink("real", link.c_str()), 0);

  // The mode passed differs from the target's 0640, so the check below shows that KeepMode won.
  ASSERT_TRUE(WriteFileAtomic(link, "new", 0644,
                              {.KeepMode = true, .KeepOwner = true, .FollowLink = true}));
  struct stat lst {};
  ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  const struct stat st = StatOf(real);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(tmp.Read("real"), "new");

  // Without the options the link itself is replaced and the file is ours.
  ASSERT_TRUE(WriteFileAtomic(link, "other", 0600));
  ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISREG(lst.st_mode));
  EXPECT_EQ(lst.st_uid, 0u);
  EXPECT_EQ(tmp.Read("real"), "new");
}

TEST(WriteFileAtomic, EveryFileCallFailedInTurnLeavesOldOrNew) {
  TempDir tmp;
  const std::string path = tmp.Write("dir/file", "old content");
  {
    testing::FileFaults faults(tmp.Path());
    ASSERT_TRUE(WriteFileAtomic(path, "new content", 0644));
    std::vector<std::string> ops;
    // Keeps the part before the first space, the operation's name; the paths are left out because
    // a temporary's name changes with each run.
    for (const auto& call : faults.Calls()) ops.push_back(call.substr(0, call.find(' ')));
    // No "chown" appears because KeepOwner is off. The last "open" and "fsync" come from SyncDir,
    // which must follow the rename to make it durable.
    EXPECT_EQ(ops, (std::vector<std::string>{"open", "chmod", "write", "fsync", "close", "rename",
                                             "open", "fsync"}));
  }
  // Puts the old content back, so that old and new can be told apart in the check that follows.
  ASSERT_TRUE(WriteFileAtomic(path, "old content", 0644));
  testing::CheckCrashSafety(tmp.Path(), {path},
                            [&] { return WriteFileAtomic(path, "new content", 0644).has_value(); });
}

TEST(ReplaceWithSymlink, SwitchesTheLinkAndCleansUp) {
  TempDir tmp;
  const std::string path = tmp.Join("localtime");
  const std::string temp = path + ".tmp";
  ASSERT_EQ(::symlink("/zone/UTC", path.c_str()), 0);
  // symlink(2) fails with EEXIST on an existing name, so this passes only because the leftover is
  // unlinked first.
  tmp.Write("localtime.tmp", "left over by a crash");

  ASSERT_TRUE(ReplaceWithSymlink("/zone/Europe/Paris", path, temp));
  char target[64] = {};
  // readlink adds no terminating null, so one byte of the zeroed buffer is held back to end the
  // string.
  ASSERT_GT(::readlink(path.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/zone/Europe/Paris");
  EXPECT_EQ(ListDir(tmp.Path()), std::set<std::string>{"localtime"});

  testing::CheckCrashSafety(tmp.Path(), {path}, [&] {
    return ReplaceWithSymlink("/zone/Asia/Tokyo", path, temp).has_value();
  });

  // A directory in the way: the rename fails and the temporary link goes.
  tmp.MakeDirs("busy/x");
  // rename(2) cannot put a link over a directory. No StagedFile is involved here, so
  // ReplaceWithSymlink unlinks its temporary itself, after building the error so that errno is not
  // lost.
  auto st = ReplaceWithSymlink("/zone/UTC", tmp.Join("busy"), tmp.Join("busy.tmp"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "rename " + tmp.Join("busy.tmp") + " " + tmp.Join("busy") + ": is a directory");
  EXPECT_FALSE(ListDir(tmp.Path()).contains("busy.tmp"));
}

}  // namespace
}  // namespace kelpo::core
