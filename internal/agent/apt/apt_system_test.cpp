// apt-list against this machine's own package database, through the real command
// runner. Read-only: nothing is installed, upgraded or removed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/agent/apt/apt.h"

namespace kelpo::apt {
namespace {

TEST(ListTaskSystem, InventoryMatchesThePackageDatabase) {
  for (const char* tool : {"dpkg-query", "apt", "apt-get"}) {
    // Skips rather than fails, since not every machine that builds the agent has the Debian tools.
    if (!system::LookPath(tool)) GTEST_SKIP() << tool << " is not installed on this machine";
  }
  // One deadline covers the direct query and all three queries of the task.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::minutes(5));

  std::vector<std::string> dpkg_lines;
  system::Exec exec;
  // A separate listing in dpkg-query's default format, one line per package, supplies the expected
  // count.
  auto listed = exec.Run(ctx, [&](std::string_view line) { dpkg_lines.emplace_back(line); },
                         "dpkg-query", {"-W"});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();

  std::vector<std::string> log;
  ListTask t;
  auto got = t.Run(ctx, {}, [&](std::string_view line) { log.emplace_back(line); });
  ASSERT_TRUE(got.has_value()) << got.error().Message();

  nlohmann::json doc = nlohmann::json::parse(*got);
  const auto& packages = doc.at("packages");
  ASSERT_TRUE(packages.is_array());
  // Equal counts show that mergeInventory skipped no line of the real output.
  EXPECT_EQ(packages.size(), dpkg_lines.size());
  EXPECT_GE(doc.at("autoremovable_count").get<int>(), 0);
  for (size_t i = 0; i < packages.size(); ++i) {
    const auto& p = packages[i];
    EXPECT_FALSE(p.at("name").get<std::string>().empty());
    // The candidate is written only when not empty, so this also proves that each upgradable
    // package got a version.
    EXPECT_EQ(p.contains("candidate_version"), p.at("upgradable").get<bool>()) << p.dump();
    if (i > 0) {
      // Equal names are allowed, because one package can be installed for several architectures.
      EXPECT_LE(packages[i - 1].at("name").get<std::string>(), p.at("name").get<std::string>());
    }
  }
  EXPECT_EQ(log.back(), "done");
}

}  // namespace
}  // namespace kelpo::apt
