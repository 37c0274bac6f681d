// storage-discover against this machine's real lsblk: it parses and lists the disks,
// and a zram disk added through /sys/class/zram-control appears as virtual and goes
// again once removed. Read-only apart from the zram device the test adds and removes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/agent/storage/discover.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"

namespace kelpo::storage {
namespace {

constexpr const char* kZramControl = "/sys/class/zram-control";

nlohmann::json discover() {
  DiscoverTask t;
  auto got = t.Run(core::Context::Background(), {}, system::discard);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return nlohmann::json::parse(got.value_or("{}"));
}

const nlohmann::json* findDevice(const nlohmann::json& doc, const std::string& kname) {
  if (!doc.at("devices").is_array()) return nullptr;
  for (const auto& d : doc.at("devices")) {
    if (d.at("kernel_name") == kname) return &d;
  }
  return nullptr;
}

TEST(DiscoverSystem, ListsThisMachinesDisks) {
  if (!system::LookPath("lsblk")) GTEST_SKIP() << "lsblk is not installed on this machine";
  std::vector<std::string> disks;
  system::Exec exec;
  auto listed = exec.Run(core::Context::Background(),
                         [&](std::string_view line) {
                           auto f = core::Fields(line);
                           if (f.size() == 2 && f[1] == "disk") disks.push_back(f[0]);
                         },
                         "lsblk", {"-d", "-n", "-r", "-o", "KNAME,TYPE"});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();

  const nlohmann::json doc = discover();
  if (disks.empty()) {
    EXPECT_TRUE(doc.at("devices").is_null());
    return;
  }
  ASSERT_TRUE(doc.at("devices").is_array());
  EXPECT_EQ(doc.at("devices").size(), disks.size());
  for (const auto& kname : disks) {
    const nlohmann::json* d = findDevice(doc, kname);
    ASSERT_NE(d, nullptr) << kname;
    EXPECT_FALSE(d->at("path").get<std::string>().empty()) << kname;
    EXPECT_EQ(d->contains("virtual"), kname.starts_with("zram")) << kname;
  }
}

TEST(DiscoverSystem, HotAddedZramIsVirtualAndGoesAway) {
  if (!system::LookPath("lsblk")) GTEST_SKIP() << "lsblk is not installed on this machine";
  if (::geteuid() != 0) GTEST_SKIP() << "adding a zram device needs root";
  const std::string hot_add = std::string(kZramControl) + "/hot_add";
  // Only the existence is tested here: every read of hot_add makes a device.
  if (::access(hot_add.c_str(), F_OK) != 0) {
    if (auto path = system::LookPath("modprobe"); path) {
      system::Exec exec;
      // No devices of its own: the test removes only the one it adds.
      (void)exec.Run(core::Context::Background(), system::discard, *path,
                     {"zram", "num_devices=0"});
    }
  }
  // Reading hot_add makes a new device and gives its number.
  auto added = core::ReadFile(hot_add, 64);
  if (!added) GTEST_SKIP() << "zram hot_add refused: " << added.error().Message();
  const std::string num(core::TrimSpace(*added));
  const std::string kname = "zram" + num;
  auto remove = [&] {
    // hot_remove takes the number written into it; a plain write, not a rename.
    FILE* f = std::fopen((std::string(kZramControl) + "/hot_remove").c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(num.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
  };

  const nlohmann::json with = discover();
  const nlohmann::json* d = findDevice(with, kname);
  const bool found = d != nullptr;
  const bool is_virtual = found && d->value("virtual", false);
  ASSERT_TRUE(remove()) << "could not remove " << kname;

  EXPECT_TRUE(found) << kname << " not listed: " << with.dump();
  EXPECT_TRUE(is_virtual) << with.dump();
  const nlohmann::json without = discover();
  EXPECT_EQ(findDevice(without, kname), nullptr) << without.dump();
}

}  // namespace
}  // namespace kelpo::storage
