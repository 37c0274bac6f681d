// Pairing-token resolution from the settings, the task catalogue and the wiring of the
// state runner.
#include "internal/agent/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/agent/app/catalogue.h"
#include "internal/agent/selfupdate/selfupdate.h"
#include "internal/agent/state/sources.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::app {
namespace {

// Every row gets a fresh Config and real files in a temporary directory. A missing, empty, blank,
// oversized or unreadable file ends in the empty text, so a caller cannot tell these cases apart
// from the result.
TEST(ResolvePairingTokenTest, DirectTokenThenTrimmedFileThenEmpty) {
  testing::TempDir dir;
  const std::string plain = dir.Write("plain", "tok-123\n");
  const std::string padded = dir.Write("padded", " \t tok 456 \r\n\n");
  const std::string empty = dir.Write("empty", "");
  const std::string blank = dir.Write("blank", " \n");
  // 1 << 20 is 1048576 bytes. The two files differ by one byte, so the pair catches an off-by-one
  // in the size bound; past the bound the whole content is dropped, not cut to size.
  const std::string at_bound = dir.Write("at_bound", std::string(1 << 20, 'x'));
  const std::string big = dir.Write("big", std::string((1 << 20) + 1, 'x'));
  const std::string subdir = dir.MakeDirs("subdir");
  struct Case {
    const char* name;
    std::string token;
    std::string file;
    std::string want;
  };
  // Trimming applies to file content alone: " tok-abc\n" set directly comes back with its blank
  // and newline. In a file, " \t tok 456 \r\n\n" gives "tok 456", since the blank inside the token
  // is kept.
  const Case cases[] = {
      {"nothing configured", "", "", ""},
      {"direct token only", "tok-abc", "", "tok-abc"},
      {"direct token kept untrimmed", " tok-abc\n", "", " tok-abc\n"},
      {"direct token wins over the file", "tok-direct", plain, "tok-direct"},
      {"file trimmed of its newline", "", plain, "tok-123"},
      {"file trimmed at both ends", "", padded, "tok 456"},
      {"empty file", "", empty, ""},
      {"blank file", "", blank, ""},
      {"missing file", "", dir.Join("missing"), ""},
      {"directory instead of a file", "", subdir, ""},
      {"file of exactly 1 MiB", "", at_bound, std::string(1 << 20, 'x')},
      {"oversized file", "", big, ""},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.PairingToken = c.token;
    cfg.PairingTokenFile = c.file;
    EXPECT_EQ(ResolvePairingToken(cfg), c.want) << c.name;
  }
}

// Every type of the catalogue is either planned or says why it cannot be, never both.
TEST(CatalogueTest, EveryTypeIsPlannedOrSaysWhyNot) {
  // task-plan is passed over because it stands in neither list. For the rest, EXPECT_NE on two
  // booleans is an exclusive or: a type in both lists fails as surely as one in none.
  for (const auto& h : Handlers()) {
    const std::string type = h->Type();
    if (type == "task-plan") continue;
    const bool planned = PlannableTypes().contains(type);
    const bool reason = CannotPlanReasons().contains(type);
    EXPECT_NE(planned, reason) << type;
  }
  // The loop goes from handlers to lists and would miss a listed name without a handler. With each
  // of the 32 types in exactly one list, a sum of 32 leaves no room for such a name. A type added
  // to the catalogue raises this number.
  EXPECT_EQ(PlannableTypes().size() + CannotPlanReasons().size(), 32u);
}

TEST(CatalogueTest, HandlersInOrderAndTheSelfUpdateGetsTheFetcher) {
  // The identity is blank and nothing is fetched; the test needs just a pointer it can recognise
  // later.
  auto fetcher = selfupdate::NewGRPCFetcher(enroll::Identity{}, "127.0.0.1:1", "localhost");
  std::vector<std::string> types;
  std::shared_ptr<const selfupdate::Task> self_update;
  for (const auto& h : Handlers(fetcher)) {
    types.push_back(h->Type());
    // Found by class, not by type name, and left null when no handler matches, which is why it is
    // asserted before use.
    if (auto t = std::dynamic_pointer_cast<const selfupdate::Task>(h)) self_update = t;
  }
  // Compared element by element, so a handler in the wrong position fails too.
  const std::vector<std::string> want = {"collect-node-facts",
                                         "agent-self-update",
                                         "apt-upgrade",
                                         "apt-list",
                                         "system-settings",
                                         "wireguard-hub",
                                         "wireguard-spoke",
                                         "wireguard-add-peer",
                                         "wireguard-teardown",
                                         "wireguard-remove-peer",
                                         "wireguard-verify",
                                         "wireguard-repair",
                                         "k3s-server-install",
                                         "k3s-agent-join",
                                         "k3s-agent-uninstall",
                                         "k3s-upgrade",
                                         "k3s-etcd-snapshot",
                                         "k3s-verify",
                                         "k3s-repair",
                                         "reboot",
                                         "shutdown",
                                         "storage-discover",
                                         "storage-prepare-pool",
                                         "storage-teardown-pool",
                                         "storage-erase-disk",
                                         "storage-create",
                                         "storage-delete",
                                         "storage-enable-export",
                                         "storage-disable-export",
                                         "storage-migrate-os",
                                         "storage-bootorder",
                                         "firmware-update",
                                         "task-plan"};
  EXPECT_EQ(types, want);
  ASSERT_NE(self_update, nullptr);
  EXPECT_EQ(self_update->Fetcher, fetcher);
  EXPECT_TRUE(self_update->BinPath.empty());
}

TEST(NewStateRunnerTest, ProducersSourcesAndDefaultPeriods) {
  auto r = newStateRunner(nullptr);
  ASSERT_NE(r->Manager, nullptr);
  EXPECT_EQ(r->Manager->Domains(),
            (std::vector<std::string>{"storage", "overlay", "k3s", "apt", "facts"}));
  EXPECT_EQ(r->debounce(), std::chrono::milliseconds(500));
  EXPECT_EQ(r->safetyTick(), std::chrono::seconds(60));
  EXPECT_EQ(r->Manager->CollectTimeout(), std::chrono::minutes(2));
  // The first runner was given no timeout, which is a zero duration, and shows the default of two
  // minutes; this one shows that a positive value is passed through.
  EXPECT_EQ(newStateRunner(nullptr, std::chrono::seconds(7))->Manager->CollectTimeout(),
            std::chrono::seconds(7));

  // Asserted, not expected: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(r->Sources.size(), 3u);
  EXPECT_NE(dynamic_cast<const state::udevSource*>(r->Sources[0].get()), nullptr);
  struct {
    std::string domain, dir, name;
  } const watches[] = {{"facts", "/var/run", "reboot-required"},
                       {"apt", "/var/lib/dpkg", "status"}};
  // Sources[0] is the device-event source, so watch i sits at i + 1: "facts" at 1, "apt" at 2.
  for (size_t i = 0; i < 2; ++i) {
    auto* w = dynamic_cast<const state::fileWatchSource*>(r->Sources[i + 1].get());
    ASSERT_NE(w, nullptr) << i;
    EXPECT_EQ(w->Domain(), watches[i].domain);
    EXPECT_EQ(w->dir(), watches[i].dir);
    EXPECT_EQ(w->name(), watches[i].name);
  }
}

}  // namespace
}  // namespace kelpo::app
