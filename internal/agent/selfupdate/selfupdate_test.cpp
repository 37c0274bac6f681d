// Tests of agent-self-update's decision, refusals and failures before and around the
// download. The downloads themselves run against the development control plane in
// the end-to-end tests.
#include "internal/agent/selfupdate/selfupdate.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/buildinfo/version.h"
#include "internal/core/text.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::selfupdate {
namespace {

using kelpo::testing::FakeCommander;
using kelpo::testing::LogLines;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

const std::string kRunning = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kOther = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";

// A task that installs into a temporary directory and reports a fixed version and
// digest; its fetcher points at a port nothing listens on, for the paths that must
// fail before any download.
struct Fixture {
  Fixture() {
    t.Cmd = fake;
    t.BinPath = dir.Join("bin/kelpo-agent");
    t.Current = [] { return std::string("0.0.22"); };
    t.SelfSHA = [] { return core::Result<std::string>(kRunning); };
    t.Fetcher = NewGRPCFetcher(enroll::Identity{}, "127.0.0.1:1", "localhost");
    dir.Write("bin/kelpo-agent", "old executable", 0755);
  }

  core::Result<std::string> Run(const task::Params& params) {
    return t.Run(core::Context::Background(), params, log.Func());
  }

  TempDir dir;
  std::shared_ptr<FakeCommander> fake = std::make_shared<FakeCommander>();
  Task t;
  LogLines log;
};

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
  auto exec = std::dynamic_pointer_cast<const system::Exec>(t.cmd());
  ASSERT_NE(exec, nullptr);
  EXPECT_TRUE(exec->Env.empty());
}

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
  std::string upper = kOther;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& c : cases) {
    EXPECT_EQ(internal::decide(c.current, "0.0.23", c.running, upper), c.want) << c.name;
  }
}

TEST(SelfUpdateTest, ShortDigest) {
  EXPECT_EQ(internal::shortDigest(""), "digest unknown");
  EXPECT_EQ(internal::shortDigest("abc"), "abc");
  EXPECT_EQ(internal::shortDigest("0123456789ab"), "0123456789ab");
  EXPECT_EQ(internal::shortDigest(kRunning), "9f86d081884c");
}

TEST(SelfUpdateTest, AlreadyAtTargetReportsAndDownloadsNothing) {
  Fixture f;
  std::string upper = kRunning;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto got = f.Run({{"target_version", " 0.0.23\n"}, {"sha256", "  " + upper + " "}});

  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"target_version":"0.0.23","current_version":"0.0.22",)"
                  R"("already_at_target":true,"current_sha256":")" +
                      kRunning + R"(","target_sha256":")" + kRunning +
                      R"(","decision":"already-at-target"})");
  EXPECT_THAT(f.log.Lines(),
              ElementsAre("kelpo-agent already at target 0.0.23 (9f86d081884c); nothing to do"));
  EXPECT_THAT(f.fake->Calls(), IsEmpty());
  EXPECT_EQ(f.dir.Read("bin/kelpo-agent"), "old executable");
}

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
  for (const auto& c : cases) {
    Fixture f;
    auto got = f.Run(c.params);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_THAT(f.log.Lines(), IsEmpty()) << c.want;
    EXPECT_THAT(f.fake->Calls(), IsEmpty()) << c.want;
  }
}

TEST(SelfUpdateTest, WithoutAFetcherFailsAfterExplainingTheUnknownDigest) {
  Fixture f;
  f.t.Fetcher = nullptr;
  f.t.SelfSHA = [] {
    return core::Result<std::string>(core::Fail(core::Error("open /proc/self/exe: denied")));
  };

  auto got = f.Run({{"target_version", "0.0.23"},
                    {"sha256", kOther},
                    {"goarch", std::string(buildinfo::kBuildArch)}});

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "selfupdate: no binary fetcher configured");
  EXPECT_THAT(f.log.Lines(),
              ElementsAre("could not read this agent's own binary digest (open /proc/self/exe: "
                          "denied); updating rather than assuming it is already at the target"));
}

TEST(SelfUpdateTest, TempFileBesideAMissingDirectoryFails) {
  Fixture f;
  f.t.BinPath = f.dir.Join("missing/kelpo-agent");

  auto got = f.Run({{"target_version", "0.0.22"}, {"sha256", kOther}});

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "selfupdate: create temp file: open " + f.dir.Join("missing") +
                                       "/.kelpo-agent-*: no such file or directory");
  EXPECT_THAT(f.log.Lines(),
              ElementsAre("self-updating kelpo-agent 0.0.22 (9f86d081884c) \u2192 "
                          "0.0.22 (60303ae22b99) \u2014 same version, different build"));
}

TEST(SelfUpdateTest, FailedFetchLeavesNoTemporaryFile) {
  Fixture f;

  auto got = f.Run({{"target_version", "0.0.23"}, {"sha256", kOther}});

  ASSERT_FALSE(got);
  EXPECT_THAT(
      got.error().Message(),
      ::testing::StartsWith("selfupdate: fetch binary: rpc error: code = Unavailable desc = "));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(f.dir.Join("bin")))
    names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("kelpo-agent"));
  EXPECT_EQ(f.dir.Read("bin/kelpo-agent"), "old executable");
  EXPECT_THAT(f.fake->Calls(), IsEmpty());
}

TEST(SelfUpdateTest, EndedContextEndsTheFetchWithItsError) {
  Fixture f;
  auto ctx = core::Context::WithCancel(core::Context::Background());
  ctx.Cancel();

  auto got = f.t.Run(ctx, {{"target_version", "0.0.23"}, {"sha256", kOther}}, f.log.Func());

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "selfupdate: fetch binary: rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kCanceled));
}

}  // namespace
}  // namespace kelpo::selfupdate
