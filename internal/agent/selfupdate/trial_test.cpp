// Tests of the self-update's trial: the record on disk, what a starting process makes
// of it, the commit on Registered, and the rollback check's decisions and actions.
#include "internal/agent/selfupdate/trial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "internal/core/fs.h"
#include "internal/crypto/sha256.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/file_faults.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::selfupdate {
namespace {

using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Each digest is taken over the very text that the fixture writes as an executable, so a process
// can be given an identity by digest alone, with no real binary. kElse matches neither file and
// stands for an executable that is on neither side of the update.
const std::string kOld = crypto::SHA256Hex("old executable");
const std::string kNew = crypto::SHA256Hex("new executable");
const std::string kElse = crypto::SHA256Hex("a third executable");

// A data directory, an install directory with the new executable installed and the
// old one kept beside it, and a log to read back.
struct Fixture {
  // The two files must keep exactly the texts hashed into kNew and kOld, or the record's digests
  // would no longer describe what lies on disk. This is the state right after an install, before
  // anything has been decided.
  Fixture() {
    dir.Write("bin/kelpo-agent", "new executable", 0755);
    dir.Write("bin/kelpo-agent.previous", "old executable", 0755);
    // Initialised by position, so the values follow the field order of TrialRecord; the digests
    // are two neighbouring strings that could be swapped without a compile error. The 20s limit
    // comes out as "limit_ms":20000 in JSON, the text that the malformed-record cases search for.
    record = TrialRecord{
        kStateOnTrial, "t-7", "0.0.22", "0.0.23", kOld, kNew, dir.Join("bin/kelpo-agent"),
        1767225600000, 20s};
  }

  std::string Path() const { return TrialPath(data); }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
  // calling test carries on with the failure recorded.
  void Save(const TrialRecord& r) const { ASSERT_TRUE(WriteTrial(Path(), r)); }
  // A read error fails the test and is then flattened to no record. A missing file gives the same
  // empty optional without a failure, which is how tests check that a record was removed.
  std::optional<TrialRecord> Load() const {
    auto got = ReadTrial(Path());
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(std::nullopt);
  }

  // The watch shares the fixture's commander and logger, so a test can read back the commands and
  // log lines after Start and Finish have run.
  std::shared_ptr<TrialWatch> Start(const std::string& own) {
    return TrialWatch::Start({.DataDir = data, .OwnSHA256 = own, .Logger = logger, .Cmd = fake});
  }

  // Members are initialised in declaration order, and the initialisers of locks and data both use
  // dir, so it has to stay first.
  TempDir dir;
  testing::ScopedEnv locks{"KELPO_AGENT_LOCK_DIR", dir.Join("locks")};
  std::string data = dir.MakeDirs("data");
  TrialRecord record;
  // Must stay ahead of logger, which is built on this stream; being declared earlier, it is also
  // destroyed later.
  std::ostringstream out;
  std::shared_ptr<core::Logger> logger = core::Logger::ForStream(core::Level::kDebug, out);
  std::shared_ptr<FakeCommander> fake = std::make_shared<FakeCommander>();
};

TEST(TrialRecordTest, RoundTripsAndIsWrittenCrashSafelyOwnerOnly) {
  Fixture f;
  f.Save(f.record);
  // Compares through the defaulted operator==, so a field left out of the JSON, or read back
  // wrongly, shows up here whenever its value differs from the default.
  EXPECT_EQ(f.Load(), f.record);
  struct stat st {};
  ASSERT_EQ(::stat(f.Path().c_str(), &st), 0);
  // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits along with the permissions,
  // so exactly 0600 is required and not merely no access for others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Every failure on the way, from the trial to its commit: the old record or the new.
  TrialRecord committed = f.record;
  // The on-trial record saved above is the old content and this one the new, so the two differ in
  // State alone.
  committed.State = kStateCommitted;
  testing::CheckCrashSafety(f.data, {f.Path()},
                            [&] { return WriteTrial(f.Path(), committed).has_value(); });
}

TEST(TrialRecordTest, MissingIsNoRecordAndAnythingNotWholeIsAnError) {
  Fixture f;
  // No file is a success that holds nothing, which is why two checks are needed: one on the
  // result, one on the optional inside it.
  auto none = ReadTrial(f.Path());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // The broken texts are derived from what WriteJSON really produces, so each edited case has a
  // single defect and the error can be put down to it.
  core::JsonWriter w;
  f.record.WriteJSON(w);
  const std::string whole = w.Take();
  // Replaces the first occurrence of from, which must be present: otherwise find returns npos and
  // replace throws std::out_of_range. For example, with(kNew, "abc") shortens the to_sha256 value
  // to three characters and leaves from_sha256 whole.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = whole;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string why;
  };
  // The first cases are not JSON objects at all; the later ones parse but break a rule on a value,
  // a type or a key. Renaming "to_sha256" to "other" keeps the JSON valid while the required key
  // goes missing. The two bracketed messages are the JSON library's own text, passed on unchanged.
  const Case cases[] = {
      {"empty", "", "not a JSON object"},
      {"cut short", whole.substr(0, whole.size() / 2), "not a JSON object"},
      {"a list", "[1,2]", "not a JSON object"},
      {"unknown state", with("\"trial\"", "\"maybe\""), "unknown state \"maybe\""},
      {"short digest", with(kNew, "abc"), "digests are not 64 lower-case hexadecimal characters"},
      {"relative install path", with(f.record.BinPath, "bin/kelpo-agent"),
       "install path \"bin/kelpo-agent\" is not absolute"},
      {"no limit", with("\"limit_ms\":20000", "\"limit_ms\":0"), "no trial limit"},
      {"limit of the wrong type", with("\"limit_ms\":20000", "\"limit_ms\":\"20s\""),
       "[json.exception.type_error.302] type must be number, but is string"},
      {"no digest", with("\"to_sha256\"", "\"other\""),
       "[json.exception.out_of_range.403] key 'to_sha256' not found"},
  };
  for (const Case& c : cases) {
    // Written directly, since a TrialRecord cannot express these texts. The name has to be the one
    // TrialPath gives: under another name ReadTrial would find no file and succeed with no record.
    f.dir.Write("data/self-update-trial.json", c.text, 0600);
    auto got = ReadTrial(f.Path());
    // Has to be an ASSERT, because the next check reads error(), which a successful result does
    // not have.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), "selfupdate: trial record " + f.Path() + ": " + c.why)
        << c.name;
  }
}

TEST(TrialRecordTest, PendingUnlessNoneOrCommitted) {
  Fixture f;
  EXPECT_FALSE(TrialPending(f.data)) << "no record";
  // Both states still have an outcome to deal with at start-up: a commit or a report of the
  // failure. Each Save replaces the record of the pass before.
  for (const char* state : {kStateOnTrial, kStateRolledBack}) {
    f.record.State = state;
    f.Save(f.record);
    EXPECT_TRUE(TrialPending(f.data)) << state;
  }
  f.record.State = kStateCommitted;
  f.Save(f.record);
  EXPECT_FALSE(TrialPending(f.data)) << "committed";
  f.dir.Write("data/self-update-trial.json", "{", 0600);
  EXPECT_TRUE(TrialPending(f.data)) << "unreadable: start-up removes it";
}

TEST(TrialRecordTest, RolledBackErrorNamesTheVersionAndTheLimit) {
  Fixture f;
  // A limit of whole minutes shows the duration format, which keeps the zero seconds: 3min becomes
  // "3m0s". The version named is FromVersion, the one running again, not the target.
  f.record.Limit = 3min;
  EXPECT_EQ(RolledBackError(f.record).Message(),
            "selfupdate: rolled back to 0.0.22: the new executable did not register within 3m0s");
}

TEST(TrialRecordTest, Classify) {
  Fixture f;
  // Copies the fixture's record and changes the state alone, so within the table only the state
  // and the process's own digest vary.
  auto in = [&](const std::string& state) {
    TrialRecord r = f.record;
    r.State = state;
    return std::optional<TrialRecord>(r);
  };
  struct Case {
    std::string name;
    std::optional<TrialRecord> record;
    std::string own;
    Finding want;
  };
  // State and digest decide together: the same on-trial record means kOnTrial to the new
  // executable, kRolledBack to the old one and kStale to a third. A committed record gives kNone
  // whichever executable runs, and an empty digest gives kNone even on trial, so that an
  // unreadable executable does not get a live record removed as stale.
  const Case cases[] = {
      {"no record", std::nullopt, kNew, Finding::kNone},
      {"the new executable on trial", in(kStateOnTrial), kNew, Finding::kOnTrial},
      {"the old one back after the check", in(kStateRolledBack), kOld, Finding::kRolledBack},
      // The check renamed the old one back and died before it could record that.
      {"the old one back, record not yet updated", in(kStateOnTrial), kOld, Finding::kRolledBack},
      {"committed", in(kStateCommitted), kNew, Finding::kNone},
      {"committed, another executable since", in(kStateCommitted), kElse, Finding::kNone},
      {"neither side", in(kStateOnTrial), kElse, Finding::kStale},
      {"rolled back, yet the new one runs", in(kStateRolledBack), kNew, Finding::kStale},
      {"own digest unknown", in(kStateOnTrial), "", Finding::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.record, c.own), c.want) << c.name;
}

TEST(TrialWatchTest, StaleOrUnreadableRecordsAreRemovedAtStart) {
  struct Case {
    std::string name;
    std::string text;  // empty: the fixture's record
    std::string own;
    std::string log;
  };
  const Case cases[] = {
      {"neither side", "", kElse, "msg=\"stale self-update trial record removed\""},
      {"corrupt", "{\"state\":", kNew, "msg=\"self-update trial record unreadable; removed\""},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.text.empty()) {
      f.Save(f.record);
    } else {
      f.dir.Write("data/self-update-trial.json", c.text, 0600);
    }
    auto w = f.Start(c.own);
    // The two removals are told apart by the finding: a readable record of other executables is
    // kStale, while a corrupt one leaves nothing to classify and gives kNone.
    EXPECT_EQ(w->Found(), c.text.empty() ? Finding::kStale : Finding::kNone) << c.name;
    // Load would itself fail the test if the corrupt file were still there, so this covers removal
    // in both cases.
    EXPECT_FALSE(f.Load().has_value()) << c.name;
    EXPECT_THAT(f.out.str(), HasSubstr(c.log)) << c.name;
    EXPECT_THAT(f.out.str(), ::testing::Not(HasSubstr("level=ERROR"))) << c.name;
  }
}

TEST(TrialWatchTest, TheNewExecutableCommitsOnItsFirstRegisteredOnly) {
  Fixture f;
  f.Save(f.record);
  auto w = f.Start(kNew);
  ASSERT_EQ(w->Found(), Finding::kOnTrial);
  // Start only reads an on-trial record. Were it to commit here, an executable that starts but
  // cannot reach the server would escape the rollback.
  EXPECT_EQ(f.Load()->State, kStateOnTrial) << "nothing changes before Registered";
  std::vector<Outcome> handed;
  auto hand_over = [&](const Outcome& o) {
    // Handed over while the record still says that the outcome is pending.
    EXPECT_EQ(f.Load()->State, kStateOnTrial);
    handed.push_back(o);
  };

  w->Finish(core::Context::Background(), hand_over);
  // The repeated call stands for a later Registered, after a reconnection for instance; the checks
  // below expect one outcome and one systemctl call from both calls together.
  w->Finish(core::Context::Background(), hand_over);

  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].TaskID, "t-7");
  ASSERT_TRUE(handed[0].Result);
  // Success carries an empty string, not a version or a message.
  EXPECT_EQ(*handed[0].Result, "");
  EXPECT_EQ(f.Load()->State, kStateCommitted);
  // Stopping the timer also shows that the commit cleans up the pending check. If the check fired
  // all the same, it would find a committed record and do nothing.
  EXPECT_THAT(f.fake->Lines(), ElementsAre("systemctl stop kelpo-agent-trial.timer"));
  EXPECT_THAT(f.out.str(), HasSubstr("level=INFO msg=\"self-update committed\" version=0.0.23 "
                                     "task_id=t-7"));
}

// An update run by an operator tool belongs to no task of the server: committed, but
// nothing is sent.
TEST(TrialWatchTest, AnUpdateOfNoTaskCommitsWithoutAResult) {
  Fixture f;
  // An empty TaskID is what marks an update without a task. The commit itself must still happen,
  // or the check would roll back a working executable.
  f.record.TaskID = "";
  f.Save(f.record);
  auto w = f.Start(kNew);
  int handed = 0;

  w->Finish(core::Context::Background(), [&](const Outcome&) { ++handed; });

  EXPECT_EQ(handed, 0);
  EXPECT_EQ(f.Load()->State, kStateCommitted);
}

// The check can come between start-up and the first Registered: it wins, and the
// process it is about to replace reports no success.
TEST(TrialWatchTest, NoCommitOnceTheCheckHasRolledBack) {
  Fixture f;
  f.Save(f.record);
  // Start must come before the rolled-back record is saved, so that the watch holds kOnTrial in
  // memory while the file says otherwise. Finish therefore has to read the file again instead of
  // relying on what it found at start.
  auto w = f.Start(kNew);
  TrialRecord rolled = f.record;
  rolled.State = kStateRolledBack;
  f.Save(rolled);
  int handed = 0;

  w->Finish(core::Context::Background(), [&](const Outcome&) { ++handed; });

  EXPECT_EQ(handed, 0);
  // The rolled-back record has to survive untouched, because the restored executable reads it at
  // its next start to report the failure.
  EXPECT_EQ(f.Load(), rolled);
  EXPECT_THAT(f.fake->Calls(), IsEmpty());
  EXPECT_THAT(f.out.str(), HasSubstr("msg=\"self-update trial ended before the commit\""));
}

// Runs both ways the old executable can find itself back: with the rollback recorded, and with the
// record still on trial because the check ended between the rename and the write. The outcome must
// be the same, since the process's own digest shows that the rename took place.
TEST(TrialWatchTest, TheRestoredExecutableReportsTheRollbackOnce) {
  for (const char* state : {kStateRolledBack, kStateOnTrial}) {
    SCOPED_TRACE(state);
    Fixture f;
    f.record.State = state;
    f.Save(f.record);
    auto w = f.Start(kOld);
    ASSERT_EQ(w->Found(), Finding::kRolledBack);
    // Checked before Finish is called, so this line has to come from Start.
    EXPECT_THAT(f.out.str(),
                HasSubstr("level=WARN msg=\"self-update rolled back\" version=0.0.22 "
                          "target_version=0.0.23 err=\"selfupdate: rolled back to 0.0.22: the new "
                          "executable did not register within 20s\""));
    std::vector<Outcome> handed;

    w->Finish(core::Context::Background(), [&](const Outcome& o) { handed.push_back(o); });
    w->Finish(core::Context::Background(), [&](const Outcome& o) { handed.push_back(o); });

    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].TaskID, "t-7");
    ASSERT_FALSE(handed[0].Result);
    EXPECT_EQ(handed[0].Result.error().Message(),
              "selfupdate: rolled back to 0.0.22: the new executable did not register within 20s");
    // A reported rollback leaves no record, unlike a commit, which keeps one marked committed.
    // With it gone, the next start finds nothing to report again.
    EXPECT_FALSE(f.Load().has_value());
    EXPECT_THAT(f.out.str(), ::testing::Not(HasSubstr("level=ERROR")));
  }
}

TEST(TrialCheckTest, Decisions) {
  Fixture f;
  // Wraps the record as a successful read; the table also needs a read that found nothing and one
  // that failed.
  auto with = [&](const std::string& state) {
    TrialRecord r = f.record;
    r.State = state;
    return core::Result<std::optional<TrialRecord>>(r);
  };
  struct Case {
    std::string name;
    core::Result<std::optional<TrialRecord>> record;
    std::string candidate;
    bool previous;
    CheckAction want;
  };
  // The candidate is the digest the check was scheduled for. With kElse the record belongs to
  // another update, so a late check from an earlier one must not touch it, even though the record
  // is on trial. A missing previous executable matters only once a rollback is due.
  const Case cases[] = {
      {"still on trial", with(kStateOnTrial), kNew, true, CheckAction::kRollBack},
      {"still on trial, previous executable missing", with(kStateOnTrial), kNew, false,
       CheckAction::kCannotRollBack},
      {"committed", with(kStateCommitted), kNew, true, CheckAction::kFinished},
      {"already rolled back", with(kStateRolledBack), kNew, true, CheckAction::kFinished},
      {"trial record missing", std::optional<TrialRecord>(), kNew, true, CheckAction::kNoRecord},
      {"another update's record", with(kStateOnTrial), kElse, true, CheckAction::kNotOurs},
      {"unreadable record", core::Fail(core::Error("bad")), kNew, true, CheckAction::kUnreadable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decideCheck(c.record, c.candidate, c.previous), c.want) << c.name;
  }
}

// Follows a whole rollback: the files, the record, the commands and the log.
TEST(TrialCheckTest, StillOnTrialPutsThePreviousBackAndRestarts) {
  Fixture f;
  f.Save(f.record);
  auto log = core::Logger::ForStream(core::Level::kInfo, f.out);

  EXPECT_EQ(RunTrialCheck(core::Context::Background(), f.Path(), kNew, *f.fake, *log), 0);

  EXPECT_EQ(f.dir.Read("bin/kelpo-agent"), "old executable");
  // The previous file is gone because it was renamed over the install path, not copied. A second
  // rollback would therefore have nothing to put back.
  EXPECT_FALSE(std::filesystem::exists(f.dir.Join("bin/kelpo-agent.previous")));
  TrialRecord rolled = f.record;
  rolled.State = kStateRolledBack;
  EXPECT_EQ(f.Load(), rolled);
  // The order matters: reset-failed clears the unit's failed state and its start-rate counter, so
  // that systemd does not refuse the restart after a new executable that kept crashing.
  EXPECT_THAT(f.fake->Lines(),
              ElementsAre("systemctl reset-failed kelpo-agent", "systemctl restart kelpo-agent"));
  EXPECT_THAT(f.out.str(), HasSubstr("level=WARN msg=\"self-update rolled back\" version=0.0.22 "
                                     "target_version=0.0.23 limit=20s"));
}

TEST(TrialCheckTest, WhatEndsWithoutARollback) {
  struct Case {
    std::string name;
    std::string state;  // empty: no record
    bool previous;
    int status;
    std::string log;
  };
  const Case cases[] = {
      {"committed", kStateCommitted, true, 0, "the trial has ended; nothing to do"},
      {"trial record missing", "", true, 0, "no trial record; nothing to do"},
      {"previous executable missing", kStateOnTrial, false, 1,
       "level=ERROR msg=\"self-update rollback check failed\" err=\"selfupdate: cannot roll "
       "back: the previous executable "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Removed before the check runs, so the trial is still open but there is nothing to restore:
    // the one case here with exit status 1.
    if (!c.previous) std::filesystem::remove(f.dir.Join("bin/kelpo-agent.previous"));
    TrialRecord r = f.record;
    r.State = c.state;
    // An empty state means that no file is written, so r is then not a record to compare with.
    if (!c.state.empty()) f.Save(r);
    auto log = core::Logger::ForStream(core::Level::kInfo, f.out);

    EXPECT_EQ(RunTrialCheck(core::Context::Background(), f.Path(), kNew, *f.fake, *log), c.status);

    // Holds for the failing case too: when the rollback is impossible, the new executable stays
    // installed and the agent is not restarted.
    EXPECT_EQ(f.dir.Read("bin/kelpo-agent"), "new executable");
    EXPECT_THAT(f.fake->Calls(), IsEmpty());
    EXPECT_THAT(f.out.str(), HasSubstr(c.log));
    if (!c.state.empty()) {
      // The check must not mark the record rolled back when no rollback took place, or a starting
      // process would draw the wrong conclusion from it.
      EXPECT_EQ(f.Load(), r);
    }
  }
}

TEST(TrialCheckTest, CommandLine) {
  Fixture f;
  std::ostringstream err;
  // Status 2 is kept for a wrong command line, apart from the 0 and 1 of the check itself. Here
  // -sha256 is missing, so the usage text is printed.
  EXPECT_EQ(TrialCheckMain({"-record", f.Path()}, err), 2);
  EXPECT_THAT(err.str(),
              HasSubstr("usage: kelpo-agent update-trial-check -record PATH -sha256 HEX"));
  std::ostringstream err2;
  // No record: nothing to do, and nothing is run.
  EXPECT_EQ(TrialCheckMain({"-record", f.Path(), "-sha256", kNew}, err2), 0);
  EXPECT_THAT(err2.str(), HasSubstr("no trial record; nothing to do"));
}

// Before each start of the unit: a trial whose check is no longer scheduled (a reboot
// drops transient timers) gets it again; anything else is left alone.
TEST(TrialCheckTest, RearmedWhereTheTimerIsMissing) {
  Fixture f;
  // One string with the arguments joined by spaces, as Lines gives them; the description's spaces
  // are therefore not visible as part of a single argument. The command after "--" is the previous
  // executable, since the new one is what is on trial.
  const std::string schedule =
      "systemd-run --on-active=20s --unit=kelpo-agent-trial --collect --quiet "
      "--timer-property=AccuracySec=1s --description=kelpo-agent self-update rollback check -- " +
      f.dir.Join("bin/kelpo-agent.previous") + " update-trial-check -record " + f.Path() +
      " -sha256 " + kNew;
  // With --quiet the answer is in the exit status alone: 0 for an active timer, non-zero
  // otherwise; the cases use 3, systemctl's status for a unit that is not running.
  const std::string is_active = "systemctl is-active --quiet kelpo-agent-trial.timer";
  struct Case {
    std::string name;
    std::string state;  // empty: no record
    int timer_status;   // of systemctl is-active
    int run_status;     // of systemd-run
    int want;
    std::vector<std::string> calls;
  };
  // Without an on-trial record the expected calls are empty, so the state is looked at before
  // systemctl is asked. A non-zero is-active status is an answer and not a failure: status 3 leads
  // to scheduling and a result of 0, whereas a failing systemd-run gives 1.
  const Case cases[] = {
      {"no record", "", 3, 0, 0, {}},
      {"committed", kStateCommitted, 3, 0, 0, {}},
      {"rolled back", kStateRolledBack, 3, 0, 0, {}},
      {"on trial, timer active", kStateOnTrial, 0, 0, 0, {is_active}},
      {"on trial, timer gone", kStateOnTrial, 3, 0, 0, {is_active, schedule}},
      {"on trial, scheduling fails", kStateOnTrial, 3, 1, 1, {is_active, schedule}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrialRecord r = f.record;
    r.State = c.state;
    if (!c.state.empty()) {
      ASSERT_TRUE(WriteTrial(f.Path(), r));
    }
    // A new commander for each case keeps earlier calls out of the comparison below. Replies are
    // set by program name, so the timer query and the scheduling can end differently.
    auto fake = std::make_shared<FakeCommander>();
    fake->On("systemctl", FakeReply{.exit_status = c.timer_status});
    fake->On("systemd-run", FakeReply{.exit_status = c.run_status});
    std::ostringstream out;
    auto log = core::Logger::ForStream(core::Level::kInfo, out);

    EXPECT_EQ(RearmTrialCheck(core::Context::Background(), f.Path(), *fake, *log), c.want);

    EXPECT_EQ(fake->Lines(), c.calls);
    // Selects the case where the check was really scheduled again; two calls alone would also
    // match the case where systemd-run fails.
    if (c.calls.size() == 2 && c.want == 0) {
      EXPECT_THAT(out.str(), HasSubstr("level=WARN msg=\"self-update rollback check scheduled "
                                       "again\" version=0.0.23 limit=20s"));
    }
    (void)std::filesystem::remove(f.Path());
  }
}

TEST(TrialCheckTest, ScheduledWithSystemdRunIndependentlyOfTheAgentsUnit) {
  // Compares argument by argument, which shows that the description is a single argument despite
  // its spaces. The "--" ends systemd-run's own options, so that -record and -sha256 reach the
  // previous executable instead of being parsed by systemd-run.
  EXPECT_THAT(trialCheckArgs(20s, "/usr/local/bin/kelpo-agent.previous",
                             "/var/lib/kelpo-agent/self-update-trial.json", kNew),
              ElementsAre("--on-active=20s", "--unit=kelpo-agent-trial", "--collect", "--quiet",
                          "--timer-property=AccuracySec=1s",
                          "--description=kelpo-agent self-update rollback check", "--",
                          "/usr/local/bin/kelpo-agent.previous", "update-trial-check", "-record",
                          "/var/lib/kelpo-agent/self-update-trial.json", "-sha256", kNew));
  // Rounded up to whole seconds.
  EXPECT_EQ(trialCheckArgs(1500ms, "p", "r", kNew).front(), "--on-active=2s");
}

}  // namespace
}  // namespace kelpo::selfupdate
