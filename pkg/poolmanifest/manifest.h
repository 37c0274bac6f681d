// The pool manifest: the list of a pool's storages, composed by the control plane and
// kept on the pool's own file system at POOL/.kelpo/storages.json. The agent checks
// the shape of a new text, stores it atomically and byte for byte, and reads it back
// when the pool is prepared again; it interprets nothing but the version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace kelpo::poolmanifest {

// Storage is one storage of the pool, as the control plane describes it.
struct Storage {
  std::string ID;
  std::string Name;
  int64_t SizeBytes = 0;
  std::string Tier;
  std::string AccessMode;
  int64_t ProjectID = 0;
};

// Manifest is the manifest record; it serves to check a text's shape and version.
struct Manifest {
  int64_t Version = 0;  // 1 is the only version read back
  std::string PoolID;
  bool NFSExported = false;
  std::vector<Storage> Storages;
};

// The version that ReadManifest accepts.
inline constexpr int64_t kVersion = 1;

// The manifest directory POOL/.kelpo and the manifest file in it.
std::string Dir(const std::string& pool_path);
std::string FilePath(const std::string& pool_path);

// Parse decodes text into the record. Keys outside the record are ignored, none is
// required and a null value leaves its field empty; a key of the record holding
// another JSON type fails, naming the key ("storages[0].size_bytes: want an integer,
// got string"), as does text that is not JSON.
[[nodiscard]] core::Result<Manifest> Parse(std::string_view text);

// Check refuses a text that Parse refuses, with "manifest: not valid JSON: ...": the
// first check of WriteManifest, for a caller that must refuse before it changes
// anything of its own.
[[nodiscard]] core::Status Check(std::string_view text);

// WriteManifest stores text, unchanged, as the pool's manifest: a temporary
// "storages.json.XXXXXX" beside it, written, synced, closed, made 0644 whatever the
// umask and renamed over the manifest, so that a reader sees the old manifest or the
// new one, never a part. An empty text does nothing. The temporary is removed on
// every way out; a failure leaves the previous manifest in place. Errors:
// "manifest: not valid JSON: ...", then "manifest: mkdir: ...", "manifest: temp
// file: ...", "manifest: write: ...", "manifest: sync: ...", "manifest: close: ...",
// "manifest: chmod: ...", "manifest: rename: ...". Concurrent writers of one pool are
// safe: the last rename wins.
[[nodiscard]] core::Status WriteManifest(const std::string& pool_path, std::string_view text);

// The largest manifest ReadManifest reads: the text travels back in a task result,
// whose message cannot be larger, and a pool's file must not exhaust the agent's memory.
inline constexpr size_t kMaxManifestBytes = 4 << 20;

// ReadManifest returns the manifest file's text when it parses and its version is
// exactly 1, and the empty text in every other case (missing, unreadable, larger than
// kMaxManifestBytes, malformed, another version). It never fails.
std::string ReadManifest(const std::string& pool_path);

}  // namespace kelpo::poolmanifest
