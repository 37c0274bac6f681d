// Tests of agent-self-update's decision, refusals and failures before and around the
// download. The downloads themselves run against the development control plane in
// the end-to-end tests.
#include "internal/agent/selfupdate/selfupdate.h"

#include <elf.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <filesystem>
#include <set>

#include "internal/agent/buildinfo/version.h"
#include "internal/agent/selfupdate/trial.h"
#include "internal/agent/task/plan.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/crypto/sha256.h"
#include "internal/testing/applying_recorder.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/file_faults.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::selfupdate {
namespace {

using kelpo::testing::FakeCall;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::LogLines;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The digest the fixture reports for the running agent, so a request that carries it finds the
// agent at its target whatever version it names.
const std::string kRunning = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Stands for the wanted executable wherever an update should go ahead. Both digests are 64
// lower-case hexadecimal characters, which ReadTrial demands of the record that the on-trial plan
// case writes.
const std::string kOther = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";

// A task that installs into a temporary directory and reports a fixed version and
// digest; its fetcher points at a port nothing listens on, for the paths that must
// fail before any download.
struct Fixture {
  // Replaces the task's defaults so that a run works on paths under dir and sends its commands to
  // the fake. The installed file has recognisable text as its content, so a test tells from
  // reading it whether it was replaced.
  Fixture() {
    t.Cmd = fake;
    t.BinPath = dir.Join("bin/kelpo-agent");
    t.Current = [] { return std::string("0.0.22"); };
    t.SelfSHA = [] { return core::Result<std::string>(kRunning); };
    // A refused connection on the loopback address makes a fetch fail with the code Unavailable,
    // which FailedFetchLeavesNoTemporaryFile expects in the error.
    t.Fetcher = NewGRPCFetcher(enroll::Identity{}, "127.0.0.1:1", "localhost");
    t.DataDir = dir.MakeDirs("data");
    dir.Write("bin/kelpo-agent", "old executable", 0755);
  }

  // Uses a context that never ends by itself; a test that needs an ended one calls t.Run directly.
  core::Result<std::string> Run(const task::Params& params) {
    return t.Run(core::Context::Background(), params, log.Func());
  }

  // Has to stay the first member: the lock directory and the task's paths are built from it, and
  // since members are destroyed in reverse order it outlives all that uses them.
  TempDir dir;
  testing::ScopedEnv locks{"KELPO_AGENT_LOCK_DIR", dir.Join("locks")};
  // Shared with t.Cmd, so a test can look at the calls after the run. Assigning a new commander
  // here alone leaves the task with the old one; both have to be set.
  std::shared_ptr<FakeCommander> fake = std::make_shared<FakeCommander>();
  Task t;
  // Collects the lines of each run made through Run. A test that runs twice and wants only the
  // second run's lines passes a LogLines of its own.
  LogLines log;
};

// A Task with no field set shows the fallbacks. selfSHA really hashes the executable of this test
// process, hence only the length of the digest is checked, and the literal version has to change
// together with the agent's.
TEST(SelfUpdateTest, TypePolicyAndDefaults) {
  Task t;
  EXPECT_EQ(t.Type(), "agent-self-update");
  EXPECT_EQ(t.Policy(),
            (task::RunPolicy{1, std::chrono::minutes(5), core::Duration{0}, core::Duration{0}}));
  EXPECT_EQ(t.binPath(), "/usr/local/bin/kelpo-agent");
  EXPECT_EQ(t.current(), "0.0.22");
  auto self = t.selfSHA();
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_EQ(self->size(), 64u);
  // cmd() returns the interface, so the cast is what proves that the fallback is the real Exec,
  // and it gives access to Env.
  auto exec = std::dynamic_pointer_cast<const system::Exec>(t.cmd());
  ASSERT_NE(exec, nullptr);
  EXPECT_TRUE(exec->Env.empty());
}

// The target is fixed at 0.0.23 with kOther, and each row varies the running side. The digest is
// looked at first: version 0.0.1 with the same digest is at the target, while an unreadable or
// empty digest gives "digest-unknown" even when the versions are both 0.0.23.
TEST(SelfUpdateTest, Decide) {
  struct Case {
    std::string name;
    std::string current;
    core::Result<std::string> running;
    std::string want;
  };
  const Case cases[] = {
      {"same digest, upper case", "0.0.22", core::Result<std::string>(core::ToLower(kOther)),
       internal::kAlreadyAtTarget},
      {"same digest, older version", "0.0.1", core::Result<std::string>(kOther),
       internal::kAlreadyAtTarget},
      {"same version, other build", "0.0.23", core::Result<std::string>(kRunning),
       internal::kSameVersionDifferentBuild},
      {"other version", "0.0.22", core::Result<std::string>(kRunning), internal::kVersionBehind},
      {"digest unreadable", "0.0.23", core::Fail(core::Error("open /proc/self/exe: denied")),
       internal::kDigestUnknown},
      {"digest empty", "0.0.23", core::Result<std::string>(""), internal::kDigestUnknown},
  };
  // Only the requested digest is put in upper case, so the two rows with a matching digest pass
  // only if the comparison ignores case.
  std::string upper = kOther;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& c : cases) {
    EXPECT_EQ(internal::decide(c.current, "0.0.23", c.running, upper), c.want) << c.name;
  }
}

// Covers the edges of the cut at twelve characters: nothing, fewer than twelve, exactly twelve,
// and a full digest of 64.
TEST(SelfUpdateTest, ShortDigest) {
  EXPECT_EQ(internal::shortDigest(""), "digest unknown");
  EXPECT_EQ(internal::shortDigest("abc"), "abc");
  EXPECT_EQ(internal::shortDigest("0123456789ab"), "0123456789ab");
  EXPECT_EQ(internal::shortDigest(kRunning), "9f86d081884c");
}

// The versions differ, 0.0.22 against 0.0.23, yet the equal digest settles that there is nothing
// to install.
TEST(SelfUpdateTest, AlreadyAtTargetReportsAndDownloadsNothing) {
  Fixture f;
  std::string upper = kRunning;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The blanks, the line break and the upper-case digest check the normalisation: the expected
  // result and log line contain the trimmed version and the digest in lower case.
  auto got = f.Run({{"target_version", " 0.0.23\n"}, {"sha256", "  " + upper + " "}});

  ASSERT_TRUE(got) << got.error().Message();
  // Compares the whole text, so the order of the keys is fixed as well. The three fields that are
  // left out when empty all appear here, since each has a value.
  EXPECT_EQ(*got, R"({"target_version":"0.0.23","current_version":"0.0.22",)"
                  R"("already_at_target":true,"current_sha256":")" +
                      kRunning + R"(","target_sha256":")" + kRunning +
                      R"(","decision":"already-at-target"})");
  EXPECT_THAT(f.log.Lines(),
              ElementsAre("kelpo-agent already at target 0.0.23 (9f86d081884c); nothing to do"));
  // No command also means no restart of the service.
  EXPECT_THAT(f.fake->Calls(), IsEmpty());
  EXPECT_EQ(f.dir.Read("bin/kelpo-agent"), "old executable");
}

// These refusals come from the parameters alone. A digest of blanks is empty once trimmed and
// counts as missing, and the goarch in the message has lost its blanks, which shows that it was
// trimmed before the comparison.
TEST(SelfUpdateTest, RefusedBeforeAnythingIsLogged) {
  struct Case {
    task::Params params;
    std::string want;
  };
  const Case cases[] = {
      {{{"sha256", kOther}}, "selfupdate: target_version and sha256 are required"},
      {{{"target_version", "0.0.23"}, {"sha256", " \t"}},
       "selfupdate: target_version and sha256 are required"},
      {{{"target_version", "0.0.23"}, {"sha256", kOther}, {"goarch", " riscv64 "}},
       fmt::format(R"(selfupdate: refusing self-update dispatched for goarch "riscv64": this )"
                   R"(agent is running "{}")",
                   buildinfo::kBuildArch)},
  };
  // A new fixture for each row, so that lines or calls of one row cannot hide in or spoil the
  // checks of the next.
  for (const auto& c : cases) {
    Fixture f;
    auto got = f.Run(c.params);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_THAT(f.log.Lines(), IsEmpty()) << c.want;
    EXPECT_THAT(f.fake->Calls(), IsEmpty()) << c.want;
  }
}

// A digest that cannot be read does not stop an update: the run explains itself, decides to
// install, and fails only for want of a fetcher.
TEST(SelfUpdateTest, WithoutAFetcherFailsAfterExplainingTheUnknownDigest) {
  Fixture f;
  f.t.Fetcher = nullptr;
  f.t.SelfSHA = [] {
    return core::Result<std::string>(core::Fail(core::Error("open /proc/self/exe: denied")));
  };

  // Passing the build's own architecture shows that a matching goarch is let through to the later
  // steps.
  auto got = f.Run({{"target_version", "0.0.23"},
                    {"sha256", kOther},
                    {"goarch", std::string(buildinfo::kBuildArch)}});

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "selfupdate: no binary fetcher configured");
  // The explanation is the only line, so the fetcher is checked before the line that announces the
  // update is logged.
  EXPECT_THAT(f.log.Lines(),
              ElementsAre("could not read this agent's own binary digest (open /proc/self/exe: "
                          "denied); updating rather than assuming it is already at the target"));
}

// The temporary file is created in the directory of BinPath, which lets the later rename stay
// within one filesystem. A missing directory therefore shows up there, before the fetcher is asked
// for anything.
TEST(SelfUpdateTest, TempFileBesideAMissingDirectoryFails) {
  Fixture f;
  f.t.BinPath = f.dir.Join("missing/kelpo-agent");

  // Names the version already running with another digest, which leads to the "same version,
  // different build" wording below.
  auto got = f.Run({{"target_version", "0.0.22"}, {"sha256", kOther}});

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "selfupdate: create temp file: open " + f.dir.Join("missing") +
                                       "/.kelpo-agent-*: no such file or directory");
  EXPECT_THAT(f.log.Lines(),
              ElementsAre("self-updating kelpo-agent 0.0.22 (9f86d081884c) \u2192 "
                          "0.0.22 (60303ae22b99) \u2014 same version, different build"));
}

// The temporary file exists by the time the fetch fails, so the task has to remove it on its way
// out.
TEST(SelfUpdateTest, FailedFetchLeavesNoTemporaryFile) {
  Fixture f;

  auto got = f.Run({{"target_version", "0.0.23"}, {"sha256", kOther}});

  ASSERT_FALSE(got);
  // Compares only the beginning, because the description after the code is worded by gRPC and the
  // system.
  EXPECT_THAT(
      got.error().Message(),
      ::testing::StartsWith("selfupdate: fetch binary: rpc error: code = Unavailable desc = "));
  std::vector<std::string> names;
  // The iterator skips only "." and "..", so a leftover ".kelpo-agent-*" file would be listed here
  // despite its leading dot.
  for (const auto& e : fs::directory_iterator(f.dir.Join("bin")))
    names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("kelpo-agent"));
  EXPECT_EQ(f.dir.Read("bin/kelpo-agent"), "old executable");
  EXPECT_THAT(f.fake->Calls(), IsEmpty());
}

// The context is cancelled before the run begins. The code has to be Canceled and not the
// Unavailable that the dead port would give.
TEST(SelfUpdateTest, EndedContextEndsTheFetchWithItsError) {
  Fixture f;
  auto ctx = core::Context::WithCancel(core::Context::Background());
  ctx.Cancel();

  auto got = f.t.Run(ctx, {{"target_version", "0.0.23"}, {"sha256", kOther}}, f.log.Func());

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "selfupdate: fetch binary: rpc error: code = Canceled desc = context canceled");
  // The kind has to survive the wrapping, so that a caller can recognise a cancellation without
  // reading the message.
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kCanceled));
}

// The first bytes of this test program: an ELF executable of the agent's class and
// machine, as far as its header tells.
std::string ownHeader() {
  // Reads the running test program, which is sure to match the machine it was built for. The check
  // is an EXPECT because an ASSERT cannot be used in a function that returns a value; a failed
  // read yields an empty string.
  auto exe = core::ReadFile("/proc/self/exe");
  EXPECT_TRUE(exe);
  return exe.value_or("").substr(0, 4096);
}

// ownHeader with one field of the ELF header changed.
std::string patched(size_t offset, std::string_view bytes) {
  // Overwrites as many bytes as it is given, so the other fields keep their offsets. For example,
  // a two-byte e_type at offset 16 leaves e_machine at 18 untouched. An offset beyond the header
  // would throw.
  std::string h = ownHeader();
  h.replace(offset, bytes.size(), bytes);
  return h;
}

// Gives the two bytes in the order of the host, which is the order a native executable's header
// uses.
std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

// Starts from a header that is accepted and changes one field at a time, so each refusal has a
// single cause. The magic is written as two literals because the E of "ELF" would otherwise be
// read as part of the hexadecimal escape.
TEST(SelfUpdateTest, CheckExecutable) {
  const unsigned own = buildinfo::kBuildElfMachine;
  // Picks a machine that differs from the build's own on whichever platform the tests run.
  const uint16_t foreign = own == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  const int own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  const int other_class = own_class == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
  struct Case {
    std::string name;
    std::string bytes;
    std::string why;  // empty: accepted
  };
  // e_type and e_machine sit at the same offsets in 32- and 64-bit headers.
  const Case cases[] = {
      {"this agent's kind", ownHeader(), ""},
      {"empty", "", "it is empty"},
      {"a script", "#!/bin/sh\necho kelpo-agent 0.0.23\n", "it is not an ELF executable"},
      {"the magic alone",
       "\x7f"
       "ELF",
       "it is not an ELF executable"},
      {"an object file", patched(offsetof(Elf64_Ehdr, e_type), u16(ET_REL)),
       "it is not an ELF executable"},
      {"another machine", patched(offsetof(Elf64_Ehdr, e_machine), u16(foreign)),
       fmt::format("it is built for ELF class {0}, data 1, machine {1}; this agent for class {0}, "
                   "data 1, machine {2}",
                   own_class, foreign, own)},
      {"another word size", patched(EI_CLASS, std::string(1, static_cast<char>(other_class))),
       fmt::format("it is built for ELF class {0}, data 1, machine {2}; this agent for class {1}, "
                   "data 1, machine {2}",
                   other_class, own_class, own)},
  };
  for (const auto& c : cases) {
    // Passes only the first 64 bytes as the head, the size of a 64-bit ELF header, and the full
    // length separately, as for a download of which only the beginning is at hand.
    auto st = internal::checkExecutable(c.bytes.substr(0, 64), c.bytes.size());
    if (c.why.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), "selfupdate: refusing new binary: " + c.why) << c.name;
    }
  }
}

// Real scripts run through the real commander, since exit statuses, signals and endless output are
// what is being tested.
TEST(SelfUpdateTest, CheckRunsTheCandidateForItsVersion) {
  TempDir dir;
  struct Case {
    std::string script;
    std::string want;  // empty: accepted
  };
  // The last two rows sit on either side of the bound: 4096 letters and a line break make 4097
  // bytes and are refused, while 18 characters, 4000 blanks and a line break make 4019 and pass.
  // With "exec" the long-running program takes the place of the shell, so ending the process ends
  // that program too.
  const Case cases[] = {
      {"echo kelpo-agent 0.0.23", ""},
      {"echo something else", R"(selfupdate: new binary does not run: --version printed )"
                              R"("something else\n", not "kelpo-agent VERSION")"},
      {"echo kelpo-agent 0.0.23; exit 3",
       "selfupdate: new binary does not run: PATH: exit status 3: kelpo-agent 0.0.23"},
      {"exec sleep 60", "selfupdate: new binary does not run: PATH: signal: killed"},
      // Output past the bound ends the candidate at once, in lines or in one endless one.
      {"exec yes kelpo-agent 0.0.23",
       "selfupdate: new binary does not run: --version printed more than 4096 bytes"},
      {"exec cat /dev/zero",
       "selfupdate: new binary does not run: --version printed more than 4096 bytes"},
      {"head -c 4096 /dev/zero | tr '\\0' k; echo",
       "selfupdate: new binary does not run: --version printed more than 4096 bytes"},
      {"printf 'kelpo-agent 0.0.23'; head -c 4000 /dev/zero | tr '\\0' ' '; echo", ""},
  };
  for (const auto& c : cases) {
    // Each row overwrites the same file, which has to be executable because checkRuns starts it by
    // its path.
    const std::string path = dir.Write("candidate", "#!/bin/sh\n" + c.script + "\n", 0700);
    // The last case runs into this shorter limit instead of the task's own.
    const auto ctx = core::Context::WithTimeout(core::Context::Background(), 2s);
    auto st = internal::checkRuns(ctx, system::Exec(), path);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.script << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << c.script;
    std::string want = c.want;
    // The path is known only at run time, so the expected messages have the word PATH in its
    // place. The rows that do not mention the path are compared as they stand.
    if (size_t at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
    EXPECT_EQ(st.error().Message(), want);
  }
}

// The prefix with its hyphen is what marks a temporary file, whatever the length of the rest:
// "-Zz" goes, while ".kelpo-agent.conf" stays because a dot follows the name.
TEST(SelfUpdateTest, StaleTemporariesAreRemoved) {
  TempDir dir;
  dir.Write("bin/kelpo-agent", "old executable", 0755);
  dir.Write("bin/.kelpo-agent-Ab12Cd", "half a download");
  dir.Write("bin/.kelpo-agent-Zz", "another");
  dir.Write("bin/.kelpo-agent.conf", "not ours");
  LogLines log;
  // No download is running in this process, so both matching files count as stale.
  internal::removeStaleTemporaries(dir.Join("bin"), log.Func());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Join("bin"))) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".kelpo-agent.conf", "kelpo-agent"}));
  // The order in which a directory is listed is unspecified, so the lines are compared without
  // regard to theirs.
  EXPECT_THAT(log.Lines(), ::testing::UnorderedElementsAre(
                               "removed stale download " + dir.Join("bin/.kelpo-agent-Ab12Cd"),
                               "removed stale download " + dir.Join("bin/.kelpo-agent-Zz")));
}

// bytesFetcher serves fixed bytes in one piece, whatever is asked.
struct bytesFetcher : Fetcher {
  // Only a view: the test that sets it has to keep the bytes alive until the run is over.
  std::string_view bytes;
  core::Status Fetch(const core::Context&, const std::string&, const std::string&,
                     const Sink& sink) const override {
    // Hands back the sink's own status, so a refusal by the task comes out as the error of the
    // fetch.
    return sink(bytes);
  }
};

TEST(SelfUpdateTest, ADownloadOverTheBoundFailsBeforeItIsWritten) {
  Fixture f;
  // Mapped but never touched: no memory is spent on it.
  const size_t size = internal::kMaxBinaryBytes + 1;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto fetcher = std::make_shared<bytesFetcher>();
  fetcher->bytes = std::string_view(static_cast<const char*>(map), size);
  f.t.Fetcher = fetcher;

  // The mapping has to last until Run returns, since the fetcher hands out a view of it. It is
  // released before the assertions because a failing ASSERT leaves the test at once.
  auto got = f.Run({{"target_version", "0.0.23"}, {"sha256", kOther}});

  ::munmap(map, size);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "selfupdate: fetch binary: binary larger than 268435456 bytes");
  EXPECT_EQ(f.dir.Read("bin/kelpo-agent"), "old executable");
  EXPECT_THAT(f.fake->Calls(), IsEmpty());
}

// The new file is in place once renamed: a directory that cannot be synced afterwards
// is logged, and the restart still runs.
TEST(SelfUpdateTest, DirectorySyncFailureAfterTheRenameStillRestarts) {
  // Runs the same update twice: the first run shows where in the sequence of file calls the
  // directory is synced, the second has just that call fail.
  Fixture f;
  // The served bytes have to pass checkExecutable, hence a real header. They are never executed,
  // as the commander is a fake.
  const std::string bytes = ownHeader();
  auto fetcher = std::make_shared<bytesFetcher>();
  fetcher->bytes = bytes;
  f.t.Fetcher = fetcher;
  // The candidate's --version answers as an agent would; systemctl succeeds.
  f.fake->OnAny([](const FakeCall&) { return FakeReply{.lines = {"kelpo-agent 0.0.23"}}; });
  // The digest is computed from the served bytes; any other would be refused before the install
  // step that this test is about.
  const task::Params params = {{"target_version", "0.0.23"}, {"sha256", crypto::SHA256Hex(bytes)}};
  const std::string bin_dir = f.dir.Join("bin");

  testing::FileFaults faults(f.dir.Path());
  auto first = f.Run(params);
  ASSERT_FALSE(first);
  // The deferred result has the form of an error, but here it means that the update was installed
  // and the restart requested.
  ASSERT_TRUE(first.error().Is(task::ResultDeferred())) << first.error().Message();
  const auto calls = faults.Calls();
  // The last sync of the install directory is the one after the rename into place.
  const auto sync = std::find(calls.rbegin(), calls.rend(), "fsync " + bin_dir);
  ASSERT_NE(sync, calls.rend());
  // Puts the installed file back to its old content, so that the second run starts as the first
  // did and repeats the same sequence of file calls.
  f.dir.Write("bin/kelpo-agent", "old executable", 0755);
  // The first run left its update on trial, and an open trial would have the second run refused.
  ASSERT_TRUE(RemoveTrial(TrialPath(f.t.DataDir)));
  // A new commander, so that the last line checked below comes from the second run and not from
  // the first.
  f.fake = std::make_shared<FakeCommander>();
  f.fake->OnAny([](const FakeCall&) { return FakeReply{.lines = {"kelpo-agent 0.0.23"}}; });
  f.t.Cmd = f.fake;
  // The distance from the match to rend() is its position counted from one at the front: in a list
  // of six calls with the match in fifth place it is 5.
  faults.FailAt(static_cast<int>(calls.rend() - sync));

  LogLines log;
  auto got = f.t.Run(core::Context::Background(), params, log.Func());

  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().Is(task::ResultDeferred())) << got.error().Message();
  // The new content is there although the sync failed, since the rename had already taken effect.
  EXPECT_EQ(f.dir.Read("bin/kelpo-agent"), bytes);
  // With --no-block systemctl returns without waiting for the restart, which would include waiting
  // for the agent that issued it to stop.
  EXPECT_EQ(f.fake->Lines().back(), "systemctl restart --no-block kelpo-agent");
  EXPECT_THAT(log.Lines(), ::testing::Contains("new binary in place, but its directory could "
                                               "not be synced: fsync " +
                                               bin_dir + ": input/output error"));
}

// A plan runs the checks and reads for real and changes nothing: no download (the
// fixture's fetcher would fail), no file, no command. What the plan refuses, the
// update refuses.
TEST(SelfUpdatePlanTest, PlansUpToTheDownloadAndMarksTheRestKnownAfterIt) {
  struct Case {
    std::string name;
    task::Params params;
    bool on_trial = false;
    std::string error;  // empty: the plan is made
    size_t steps = 0;
  };
  // Zero steps with no error is a plan too: it says that nothing would be done.
  const Case cases[] = {
      {"update", {{"target_version", "0.0.23"}, {"sha256", kOther}}, false, "", 10},
      {"already at target", {{"target_version", "0.0.23"}, {"sha256", kRunning}}, false, "", 0},
      {"still on trial",
       {{"target_version", "0.0.23"}, {"sha256", kOther}},
       true,
       "plan of agent-self-update: selfupdate: an update to 0.0.22 is still on trial"},
      {"other machine",
       {{"target_version", "0.0.23"}, {"sha256", kOther}, {"goarch", "mips"}},
       false,
       "plan of agent-self-update: selfupdate: refusing self-update dispatched for goarch "
       "\"mips\": this agent is running \"" +
           std::string(buildinfo::kBuildArch) + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.on_trial) {
      // Makes 0.0.22, the version the fixture runs, the update on trial, with kRunning as its
      // digest. The planned update to 0.0.23 then has to be refused.
      ASSERT_TRUE(
          WriteTrial(TrialPath(f.t.DataDir), TrialRecord{kStateOnTrial, "t-1", "0.0.21", "0.0.22",
                                                         kOther, kRunning, f.t.BinPath, 1, 1min}));
    }
    // A directory's modification time changes when an entry is created, renamed or removed, so
    // this also catches a temporary file that was made and deleted again, which a listing would
    // miss.
    const auto before = fs::last_write_time(f.dir.Join("bin"));
    // The planner gets a copy of the fixture's task with the commander replaced by the one it
    // supplies, so the fixture's own task stays unchanged.
    task::PlanTask planner(
        [&f](const std::string&, std::shared_ptr<const system::Commander> cmd) {
          auto t = std::make_shared<Task>(f.t);
          t->Cmd = std::move(cmd);
          return t;
        },
        {"agent-self-update"}, {});
    planner.Cmd = f.fake;
    task::Params params = c.params;
    // Names the task to plan; the remaining parameters are the ones that task would get. The map
    // is a copy, since the table is const.
    params["plan_type"] = "agent-self-update";
    auto plan = planner.Run(core::Context::Background(), params, f.log.Func());

    // Checked before the rows part ways, so that a refused plan is held to the same rule as one
    // that is made.
    EXPECT_THAT(f.fake->Lines(), IsEmpty());
    EXPECT_EQ(f.dir.Read("bin/kelpo-agent"), "old executable");
    EXPECT_EQ(fs::last_write_time(f.dir.Join("bin")), before);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    const auto steps = kelpo::testing::StepsOfPlan(*plan);
    ASSERT_EQ(steps.size(), c.steps) << *plan;
    if (steps.empty()) continue;
    // No file is created in a plan, so the step shows the name with its XXXXXX still in place.
    const std::string download = f.dir.Join("bin/.kelpo-agent-XXXXXX");
    EXPECT_EQ(steps[0].Path, download);
    EXPECT_EQ(steps[0].KnownAfter, "");
    // Everything after the download depends on the bytes it delivers, so each later step has to
    // name that step as the one it waits for.
    for (size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i].KnownAfter, "write " + download);
    EXPECT_FALSE(fs::exists(TrialPath(f.t.DataDir)));
    // The two names the installed executable gets, as the plan's reader sees them.
    const std::string text = task::PlanText(*plan);
    // The old executable gets its second name by a hard link, so the install path is never without
    // a file before the rename below replaces it.
    EXPECT_THAT(text,
                HasSubstr(f.t.BinPath + ".previous (hard link of " + f.t.BinPath + ") mode 0755"));
    EXPECT_THAT(text, HasSubstr(f.t.BinPath + " (renamed from " + download + ") mode 0755"));
  }
}

}  // namespace
}  // namespace kelpo::selfupdate
