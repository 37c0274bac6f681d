// Cost of a state document's payload and digest (sorted copies, the canonical JSON of
// the document and of its digest view, SHA-256) for an apt inventory of 5,000 packages
// and a storage document of 64 disks, against the sha256sum program digesting the same
// canonical bytes, and against SHA-256 alone in this process. Goal: at most 4 times the
// sha256sum run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "bench/compare.h"
#include "internal/crypto/sha256.h"
#include "internal/testing/temp_dir.h"
#include "pkg/nodestate/apt.h"
#include "pkg/nodestate/storage.h"

// Builds two fixed documents, an apt inventory and a storage inventory, and times three ways of
// processing each. One builds the payload and digest from the document, one spawns sha256sum over
// files holding the same canonical bytes, and one hashes those bytes in memory. The benchmark
// functions reach their inputs through globals, so main must build the documents, write the files
// and set the pointers before it starts the run. Afterwards main looks up the timings by benchmark
// name and prints the medians and their ratios.
extern char** environ;

namespace {

namespace ns = kelpo::nodestate;

constexpr double kGoalRatio = 4.0;
constexpr int kIterations = 50;
constexpr int kRepetitions = 10;

ns::AptState aptDoc() {
  ns::AptState s;
  for (int i = 0; i < 5000; ++i) {
    ns::AptPackage p;
    // 7919 shares no factor with 5000, so the names are a permutation of 0 to 4999: no duplicates,
    // but out of order (i = 1 gives package-2919, i = 2 gives package-838). The sort therefore has
    // real work to do.
    p.Name = "package-" + std::to_string(i * 7919 % 5000);
    p.InstalledVersion = "1:2." + std::to_string(i) + ".3-1+deb12u" + std::to_string(i % 9);
    // One package in ten, 500 in all, also carries a candidate version; i = 10 gets
    // 1:2.10.3-1+deb12u1~bpo12+1.
    if (i % 10 == 0) {
      p.Upgradable = true;
      p.CandidateVersion = p.InstalledVersion + "~bpo12+1";
    }
    s.Packages.push_back(std::move(p));
  }
  s.AutoremovableCount = 12;
  return s;
}

ns::StorageState storageDoc() {
  ns::StorageState s;
  for (int d = 0; d < 64; ++d) {
    ns::StorageDevice dev;
    dev.KernelName = "sd" + std::to_string(d);
    // 37 is odd, so multiplying modulo 64 visits each value once: paths stay unique but unsorted
    // (d = 1 gives 37, d = 2 gives 10).
    dev.Path = "serial:WD-WCC7K" + std::to_string((d * 37) % 64);
    dev.Model = "WDC WD40EFRX-68N32N0";
    dev.Serial = "WD-WCC7K" + std::to_string(d);
    dev.SizeBytes = 4000787030016 + d;
    dev.Bus = "sata";
    // Counts down so that the partitions are not already in name order.
    for (int p = 4; p > 0; --p) {
      ns::StoragePartition part;
      part.KernelName = dev.KernelName + std::to_string(p);
      part.SizeBytes = 1000000000000 + p;
      part.FSType = "xfs";
      part.PartUUID = "0f1e" + std::to_string(d) + "-0" + std::to_string(p);
      part.Label = "data";
      dev.Partitions.push_back(std::move(part));
    }
    s.Devices.push_back(std::move(dev));
  }
  return s;
}

// The canonical bytes of a document, written to files for the sha256sum program.
struct Bytes {
  std::string payload;
  std::string view;
  std::string payload_file;
  std::string view_file;
};

template <class Doc>
Bytes bytesOf(const Doc& doc, const kelpo::testing::TempDir& dir, const std::string& name) {
  Bytes b{*doc.Payload(), ns::internal::digestView(doc), {}, {}};
  b.payload_file = dir.Write(name + ".payload.json", b.payload);
  b.view_file = dir.Write(name + ".view.json", b.view);
  return b;
}

kelpo::testing::TempDir* g_dir;
// Registered benchmark functions receive only the benchmark state, so their inputs come from here.
// The pointers refer to locals of main, which stay alive until the run has ended.
const ns::AptState* g_apt;
const ns::StorageState* g_storage;
const Bytes* g_apt_bytes;
const Bytes* g_storage_bytes;

void payloadAndDigest(benchmark::State& state, const ns::State& doc) {
  for (auto _ : state) {
    auto payload = doc.Payload();
    std::string digest = doc.Digest();
    benchmark::DoNotOptimize(payload);
    benchmark::DoNotOptimize(digest);
  }
}

void sha256sumProgram(benchmark::State& state, const Bytes& b) {
  const char* argv[] = {"sha256sum", b.payload_file.c_str(), b.view_file.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's digests to /dev/null, keeping them out of the report. The actions are set up
  // once, outside the timed loop.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      state.SkipWithError("cannot run sha256sum");
      // Without a child, pid is unset, so waitpid must not be reached.
      break;
    }
    int status = 0;
    // Waiting inside the loop puts the child's whole life into the measured time, process start
    // included, and reaps it before the next spawn.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sha256sum failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}

void sha256Only(benchmark::State& state, const Bytes& b) {
  for (auto _ : state) {
    std::string a = kelpo::crypto::SHA256Hex(b.payload);
    std::string v = kelpo::crypto::SHA256Hex(b.view);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(v);
  }
}

void BM_AptPayloadAndDigest(benchmark::State& s) { payloadAndDigest(s, *g_apt); }
void BM_AptSha256sum(benchmark::State& s) { sha256sumProgram(s, *g_apt_bytes); }
void BM_AptSHA256Only(benchmark::State& s) { sha256Only(s, *g_apt_bytes); }
void BM_StoragePayloadAndDigest(benchmark::State& s) { payloadAndDigest(s, *g_storage); }
void BM_StorageSha256sum(benchmark::State& s) { sha256sumProgram(s, *g_storage_bytes); }
void BM_StorageSHA256Only(benchmark::State& s) { sha256Only(s, *g_storage_bytes); }

// Real time is needed because the hashing of sha256sum happens in a child, whose CPU time this
// process's own clock would not count.
#define KELPO_REPEATED(fn) \
  BENCHMARK(fn)->Iterations(kIterations)->Repetitions(kRepetitions)->UseRealTime()
KELPO_REPEATED(BM_AptPayloadAndDigest);
KELPO_REPEATED(BM_AptSha256sum);
KELPO_REPEATED(BM_AptSHA256Only);
KELPO_REPEATED(BM_StoragePayloadAndDigest);
KELPO_REPEATED(BM_StorageSha256sum);
KELPO_REPEATED(BM_StorageSHA256Only);

}  // namespace

int main(int argc, char** argv) {
  kelpo::testing::TempDir dir;
  const ns::AptState apt = aptDoc();
  const ns::StorageState storage = storageDoc();
  const Bytes apt_bytes = bytesOf(apt, dir, "apt");
  const Bytes storage_bytes = bytesOf(storage, dir, "storage");
  g_dir = &dir;
  g_apt = &apt;
  g_storage = &storage;
  g_apt_bytes = &apt_bytes;
  g_storage_bytes = &storage_bytes;
  std::printf(
      "apt: %zu payload bytes, %zu view bytes; storage: %zu payload bytes, %zu view bytes\n",
      apt_bytes.payload.size(), apt_bytes.view.size(), storage_bytes.payload.size(),
      storage_bytes.view.size());

  auto nanos = kelpo::bench::RunInterleaved(argc, argv);
  int status = 0;
  // These strings must spell the BM_ function names exactly, so renaming a benchmark means
  // changing them too.
  for (const char* doc : {"Apt", "Storage"}) {
    const std::string ours = std::string("BM_") + doc + "PayloadAndDigest";
    const std::string program = std::string("BM_") + doc + "Sha256sum";
    const std::string hash = std::string("BM_") + doc + "SHA256Only";
    // Checked before indexing, since operator[] on a missing name would not report it.
    if (!nanos.contains(ours) || !nanos.contains(program) || !nanos.contains(hash)) {
      std::printf("%s: a benchmark did not run\n", doc);
      status = 1;
      continue;
    }
    const double o = kelpo::bench::median(nanos[ours]);
    const double p = kelpo::bench::median(nanos[program]);
    const double h = kelpo::bench::median(nanos[hash]);
    // Dividing by 1e3 turns nanoseconds into microseconds. With medians of 400 us and 100 us the
    // ratio is 4.00, which still counts as met.
    std::printf(
        "%-8s payload+digest %8.1f us   sha256sum program %8.1f us   ratio %.2f (goal <= %.1f: "
        "%s)   SHA-256 alone %8.1f us (x%.1f)\n",
        doc, o / 1e3, p / 1e3, o / p, kGoalRatio, o / p <= kGoalRatio ? "met" : "MISSED", h / 1e3,
        o / h);
  }
  // Nonzero only when a benchmark is missing; a missed goal is printed but leaves the exit status
  // at 0.
  return status;
}
