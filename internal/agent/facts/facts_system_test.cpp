// Fact collection with the default sources on this machine, compared with what the
// operating system reports through other means. Read-only.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/agent/buildinfo/version.h"
#include "internal/agent/facts/collect_task.h"
#include "internal/agent/facts/facts.h"

namespace kelpo::facts {
namespace {

std::string hostName() {
  char buf[256] = {};
  EXPECT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  return buf;
}

// Asks for the mask once with a fixed-size set, as a check on the growing loop in the collector.
int affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

// Reads word by word until the label and then takes the number after it, sharing no parsing code
// with the collector.
int64_t memTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kb = 0;
  while (in >> key) {
    if (key == "MemTotal:" && in >> kb) return kb * 1024;
  }
  ADD_FAILURE() << "no MemTotal in /proc/meminfo";
  return 0;
}

// Runs the real probe commands too, but asserts nothing on their results, which depend on the
// machine.
TEST(FactsSystem, DefaultSourcesMatchTheSystem) {
  Facts f = Collect(DefaultSources());
  EXPECT_EQ(f.Hostname, hostName());
  EXPECT_EQ(f.CPUCores, affinityCount());
  EXPECT_EQ(f.MemTotalBytes, memTotalBytes());
  EXPECT_EQ(f.Arch, buildinfo::kBuildArch);
  EXPECT_FALSE(f.OS.empty());
  for (const auto& d : f.Disks) EXPECT_TRUE(d.Device.starts_with("/dev/")) << d.Device;
}

TEST(FactsSystem, TaskWithoutHostnameSourceUsesTheDefaults) {
  CollectTask t;
  // Root points nowhere useful: the whole record must be replaced, root included.
  t.Sources.Root = "/nonexistent-kelpo-root";
  // An impossible-looking count: if any of the given record survived, cpu_cores would show 999
  // instead of the affinity count.
  t.Sources.NumCPU = [] { return 999; };

  std::vector<std::string> log;
  auto got = t.Run(core::Context::Background(), {},
                   [&](std::string_view line) { log.emplace_back(line); });

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  nlohmann::json doc = nlohmann::json::parse(*got);
  // Hostname was left unset above, so a real name here shows that the defaults took over.
  EXPECT_EQ(doc.at("hostname").get<std::string>(), hostName());
  EXPECT_EQ(doc.at("cpu_cores").get<int>(), affinityCount());
  EXPECT_EQ(doc.at("mem_total_bytes").get<int64_t>(), memTotalBytes());
  // The last progress line marks a completed run.
  EXPECT_EQ(log.back(), "done");
}

}  // namespace
}  // namespace kelpo::facts
