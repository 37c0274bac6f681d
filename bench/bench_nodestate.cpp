// Cost of a state document's payload and digest as a state report takes them (the
// canonical JSON of the document and of its digest view, SHA-256) for an apt inventory
// of 5,000 packages and a storage document of 64 disks of 4 partitions, against SHA-256
// alone over the same bytes (the payload and the view) in this process. Goal: at most 4
// times SHA-256 alone, for the lists in order as the probes deliver them. The same
// documents with their lists shuffled, which must be sorted first, are shown beside.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "internal/crypto/sha256.h"
#include "pkg/nodestate/apt.h"
#include "pkg/nodestate/storage.h"

namespace {

namespace ns = kelpo::nodestate;

constexpr double kGoalRatio = 4.0;
constexpr int kIterations = 50;
constexpr int kRepetitions = 10;

// In name order, as apt-list gives it.
ns::AptState aptDoc() {
  ns::AptState s;
  for (int i = 0; i < 5000; ++i) {
    ns::AptPackage p;
    p.Name = fmt::format("package-{:04d}", i);
    p.InstalledVersion = "1:2." + std::to_string(i) + ".3-1+deb12u" + std::to_string(i % 9);
    if (i % 10 == 0) {
      p.Upgradable = true;
      p.CandidateVersion = p.InstalledVersion + "~bpo12+1";
    }
    s.Packages.push_back(std::move(p));
  }
  s.AutoremovableCount = 12;
  return s;
}

// Devices in path order and partitions in key order.
ns::StorageState storageDoc() {
  ns::StorageState s;
  for (int d = 0; d < 64; ++d) {
    ns::StorageDevice dev;
    dev.KernelName = "sd" + std::to_string(d);
    dev.Path = fmt::format("serial:WD-WCC7K{:02d}", d);
    dev.Model = "WDC WD40EFRX-68N32N0";
    dev.Serial = "WD-WCC7K" + std::to_string(d);
    dev.SizeBytes = 4000787030016 + d;
    dev.Bus = "sata";
    for (int p = 1; p <= 4; ++p) {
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

template <class T>
void shuffle(std::vector<T>& v) {
  std::mt19937 rng(33);
  std::shuffle(v.begin(), v.end(), rng);
}

ns::AptState shuffled(ns::AptState s) {
  shuffle(s.Packages);
  return s;
}

ns::StorageState shuffled(ns::StorageState s) {
  shuffle(s.Devices);
  for (auto& d : s.Devices) shuffle(d.Partitions);
  return s;
}

// The bytes that a report of the document encodes and hashes.
struct Bytes {
  std::string payload;
  std::string view;
};

template <class Doc>
Bytes bytesOf(const Doc& doc) {
  return {*doc.Payload(), ns::internal::digestView(doc)};
}

struct Fixture {
  ns::AptState apt = aptDoc();
  ns::AptState apt_shuffled = shuffled(apt);
  ns::StorageState storage = storageDoc();
  ns::StorageState storage_shuffled = shuffled(storage);
  Bytes apt_bytes = bytesOf(apt);
  Bytes storage_bytes = bytesOf(storage);
};
const Fixture* g;

// What a state report does: the client takes both at once.
void payloadAndDigest(benchmark::State& state, const ns::State& doc) {
  for (auto _ : state) {
    auto encoded = doc.PayloadAndDigest();
    benchmark::DoNotOptimize(encoded);
  }
}

void sha256Only(benchmark::State& state, const Bytes& b) {
  for (auto _ : state) {
    std::string a = kelpo::crypto::SHA256Hex(b.payload);
    std::string v = kelpo::crypto::SHA256Hex(b.view);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(v);
  }
}

void BM_AptPayloadAndDigest(benchmark::State& s) { payloadAndDigest(s, g->apt); }
void BM_AptShuffledPayloadAndDigest(benchmark::State& s) { payloadAndDigest(s, g->apt_shuffled); }
void BM_AptSHA256Only(benchmark::State& s) { sha256Only(s, g->apt_bytes); }
void BM_StoragePayloadAndDigest(benchmark::State& s) { payloadAndDigest(s, g->storage); }
void BM_StorageShuffledPayloadAndDigest(benchmark::State& s) {
  payloadAndDigest(s, g->storage_shuffled);
}
void BM_StorageSHA256Only(benchmark::State& s) { sha256Only(s, g->storage_bytes); }

#define KELPO_REPEATED(fn) \
  BENCHMARK(fn)->Iterations(kIterations)->Repetitions(kRepetitions)->UseRealTime()
KELPO_REPEATED(BM_AptPayloadAndDigest);
KELPO_REPEATED(BM_AptShuffledPayloadAndDigest);
KELPO_REPEATED(BM_AptSHA256Only);
KELPO_REPEATED(BM_StoragePayloadAndDigest);
KELPO_REPEATED(BM_StorageShuffledPayloadAndDigest);
KELPO_REPEATED(BM_StorageSHA256Only);

}  // namespace

int main(int argc, char** argv) {
  const Fixture fixture;
  g = &fixture;
  std::printf(
      "apt: %zu payload bytes, %zu view bytes; storage: %zu payload bytes, %zu view bytes\n",
      fixture.apt_bytes.payload.size(), fixture.apt_bytes.view.size(),
      fixture.storage_bytes.payload.size(), fixture.storage_bytes.view.size());

  auto nanos = kelpo::bench::RunInterleaved(argc, argv);
  int status = 0;
  for (const char* doc : {"Apt", "Storage"}) {
    const std::string ours = std::string("BM_") + doc + "PayloadAndDigest";
    const std::string shuffled = std::string("BM_") + doc + "ShuffledPayloadAndDigest";
    const std::string hash = std::string("BM_") + doc + "SHA256Only";
    if (!nanos.contains(ours) || !nanos.contains(shuffled) || !nanos.contains(hash)) {
      std::printf("%s: a benchmark did not run\n", doc);
      status = 1;
      continue;
    }
    const double o = kelpo::bench::median(nanos[ours]);
    const double u = kelpo::bench::median(nanos[shuffled]);
    const double h = kelpo::bench::median(nanos[hash]);
    std::printf(
        "%-8s payload+digest %8.1f us   SHA-256 alone %8.1f us   ratio %.2f (goal <= %.1f: %s)   "
        "shuffled lists %8.1f us (ratio %.2f)\n",
        doc, o / 1e3, h / 1e3, o / h, kGoalRatio, o / h <= kGoalRatio ? "met" : "NOT MET", u / 1e3,
        u / h);
  }
  return status;
}
