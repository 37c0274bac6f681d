// The pool manifest on temporary pools: the shape check, the atomic byte-for-byte
// write, what reads back, and readers racing writers.
#include "pkg/poolmanifest/manifest.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/core/fs.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::poolmanifest {
namespace {

using kelpo::testing::TempDir;
using ::testing::ElementsAre;

// Holds every key of the record with a value of the right type, so parsing it takes each reader
// through its success path.
constexpr std::string_view kV1 =
    R"({"version":1,"pool_id":"p1","nfs_exported":true,"storages":[{"id":"s1","name":"db","size_bytes":1048576,"tier":"ssd","access_mode":"rwo","project_id":7}]})";

// Every entry of the manifest directory, so a stray temporary shows.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A missing directory gives an empty list, which does not match the single entry the tests
  // expect.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Copied at once, since the next readdir may overwrite the entry.
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the list comparable.
  std::sort(out.begin(), out.end());
  return out;
}

struct ParseCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  std::string text;
  std::string want_error;  // empty: parses
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ChecksTheTypesOfTheRecordsKeysOnly) {
  const ParseCase& c = GetParam();
  auto got = Parse(c.text);
  if (c.want_error.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(got.has_value()) << got.error().Message();
  } else {
    // Ends the test here if the text parsed, before error() is asked of a result that has none.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want_error);
  }
}

// VersionTooLarge is 2 to the power 63, the first value that int64_t cannot hold. Nulls puts a
// null at a top-level key, in place of a storage and inside one. StorageNumber has a good element
// first, so the error must carry index 1. Truncated is 12 characters long and fails at column 13,
// just past its end; its expected text is the JSON library's own wording without the bracketed
// prefix, so a library that words it differently breaks this case.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    ::testing::Values(
        ParseCase{"Full", std::string(kV1), ""}, ParseCase{"NoKeys", "{}", ""},
        ParseCase{"OtherVersion", R"({"version":2})", ""},
        ParseCase{"ExtraKeys",
                  R"({"version":1,"owner":{"team":"x"},"storages":[{"id":"a","x":[]}]})", ""},
        ParseCase{"Nulls", R"({"version":null,"pool_id":null,"storages":[null,{"tier":null}]})",
                  ""},
        ParseCase{"VersionString", R"({"version":"1"})", "version: want an integer, got string"},
        ParseCase{"VersionFraction", R"({"version":1.5})", "version: want an integer, got number"},
        ParseCase{"VersionTooLarge", R"({"version":9223372036854775808})",
                  "version: 9223372036854775808 overflows a 64-bit integer"},
        ParseCase{"PoolIDNumber", R"({"pool_id":3})", "pool_id: want a string, got number"},
        ParseCase{"ExportedString", R"({"nfs_exported":"true"})",
                  "nfs_exported: want a boolean, got string"},
        ParseCase{"StoragesObject", R"({"storages":{}})", "storages: want an array, got object"},
        ParseCase{"StorageNumber", R"({"storages":[{},4]})",
                  "storages[1]: want an object, got number"},
        ParseCase{"StorageSizeString", R"({"storages":[{"size_bytes":"10"}]})",
                  "storages[0].size_bytes: want an integer, got string"},
        ParseCase{"TopLevelArray", "[]", "manifest: want an object, got array"},
        ParseCase{"Truncated", R"({"version":1)",
                  "parse error at line 1, column 13: syntax error while parsing object - "
                  "unexpected end of input; expected '}'"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(WriteManifest, StoresTheTextByteForByte) {
  TempDir pool;
  // Keys outside the record and the sender's spacing survive: nothing is re-encoded.
  const std::string text = R"({ "version": 1, "pool_id": "p1", "labels": {"zone": "b"} })"
                           "\n";
  ASSERT_TRUE(WriteManifest(pool.Path(), text).has_value());
  EXPECT_EQ(pool.Read(".kelpo/storages.json"), text);
  EXPECT_EQ(ReadManifest(pool.Path()), text);
  // The temporary has become the manifest, so nothing else may remain.
  EXPECT_THAT(entries(Dir(pool.Path())), ElementsAre("storages.json"));
}

TEST(WriteManifest, ModeIs0644WhateverTheUmask) {
  TempDir pool;
  // The umask belongs to the whole process. It is restored before the first assertion, because a
  // failing ASSERT leaves the test early and would pass 0077 on to later tests.
  const mode_t old = ::umask(0077);
  auto st = WriteManifest(pool.Path(), kV1);
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  struct stat info {};
  ASSERT_EQ(::stat(FilePath(pool.Path()).c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and special bits. The temporary starts
  // at 0600, so 0644 can only come from the chmod.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_THAT(entries(Dir(pool.Path())), ElementsAre("storages.json"));
}

TEST(WriteManifest, EmptyTextLeavesTheManifestAlone) {
  TempDir pool;
  pool.Write(".kelpo/storages.json", kV1);
  ASSERT_TRUE(WriteManifest(pool.Path(), "").has_value());
  EXPECT_EQ(pool.Read(".kelpo/storages.json"), kV1);

  // In a pool without a manifest, the early return must also come before the directory is made.
  TempDir bare;
  ASSERT_TRUE(WriteManifest(bare.Path(), "").has_value());
  EXPECT_FALSE(bare.Exists(".kelpo"));
}

TEST(WriteManifest, RefusedTextWritesNothing) {
  TempDir pool;
  // Well-formed JSON with a wrong type: the shape check reports it under the same "not valid JSON"
  // prefix as a syntax error.
  auto st = WriteManifest(pool.Path(), R"({"version":"1","storages":[]})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "manifest: not valid JSON: version: want an integer, got string");
  EXPECT_FALSE(pool.Exists(".kelpo"));

  // The same refusal with a manifest in place, this time by a syntax error: the old text must
  // survive.
  pool.Write(".kelpo/storages.json", kV1);
  ASSERT_FALSE(WriteManifest(pool.Path(), "{").has_value());
  EXPECT_EQ(pool.Read(".kelpo/storages.json"), kV1);
}

// The writer checks only the shape, the reader also the version, so the file exists while
// ReadManifest returns the empty text.
TEST(WriteManifest, OtherVersionIsWrittenButNotReadBack) {
  TempDir pool;
  const std::string v2 = R"({"version":2,"pool_id":"p1"})";
  ASSERT_TRUE(WriteManifest(pool.Path(), v2).has_value());
  EXPECT_EQ(pool.Read(".kelpo/storages.json"), v2);
  EXPECT_EQ(ReadManifest(pool.Path()), "");
}

TEST(WriteManifest, FailingStepsLeaveTheOldManifestAndNoTemporary) {
  {
    TempDir pool;
    // A regular file under the directory's name stops the write at its first step, before there is
    // a temporary.
    pool.Write(".kelpo", "a file where the directory belongs");
    auto st = WriteManifest(pool.Path(), kV1);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(),
              fmt::format("manifest: mkdir: mkdir {}: not a directory", pool.Join(".kelpo")));
  }
  {
    // A directory in the manifest's place makes the final rename fail.
    TempDir pool;
    // Here each step up to the rename succeeds, so a complete temporary exists and its removal is
    // really put to the test.
    pool.MakeDirs(".kelpo/storages.json/inside");
    auto st = WriteManifest(pool.Path(), kV1);
    ASSERT_FALSE(st.has_value());
    // The temporary's six random characters stand in the middle of the message, so only its start
    // and end can be compared.
    EXPECT_THAT(st.error().Message(),
                ::testing::StartsWith(fmt::format("manifest: rename: rename {}",
                                                  pool.Join(".kelpo/storages.json."))));
    EXPECT_THAT(
        st.error().Message(),
        ::testing::EndsWith(fmt::format(" {}: is a directory", pool.Join(".kelpo/storages.json"))));
    // The one entry is the directory made above; a leftover temporary would be a second.
    EXPECT_THAT(entries(Dir(pool.Path())), ElementsAre("storages.json"));
  }
}

TEST(ReadManifest, AnythingButAValidVersionOneReadsAsNone) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    // Whether the content must come back unchanged; otherwise the empty text is expected.
    bool want_text;
  };
  const Case cases[] = {
      {"missing", nullptr, false},
      {"version 1", R"({"version":1,"storages":[]})", true},
      {"version 1 with extra keys", R"({"version":1,"x":true})", true},
      {"no version", R"({"pool_id":"p1"})", false},
      {"version 0", R"({"version":0})", false},
      {"version string", R"({"version":"1"})", false},
      {"malformed", R"({"version":1)", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    TempDir pool;
    if (c.content != nullptr) pool.Write(".kelpo/storages.json", c.content);
    // The missing file's null content is never compared, because its want_text is false.
    EXPECT_EQ(ReadManifest(pool.Path()), c.want_text ? c.content : "") << c.name;
  }

  // A directory in the file's place cannot be read even by root, whom permission bits would not
  // stop.
  TempDir unreadable;
  unreadable.MakeDirs(".kelpo/storages.json");
  EXPECT_EQ(ReadManifest(unreadable.Path()), "");

  // A valid manifest at the bound is read; one byte more is not read at all.
  for (size_t size : {kMaxManifestBytes, kMaxManifestBytes + 1}) {
    const std::string head = R"({"version":1,"pad":")";
    // The head is 20 bytes and the closing quote and brace are 2, so at the bound of 4194304 the
    // padding is 4194282 bytes and the sum is exactly size.
    const std::string text = head + std::string(size - head.size() - 2, 'x') + "\"}";
    TempDir pool;
    pool.Write(".kelpo/storages.json", text);
    EXPECT_EQ(ReadManifest(pool.Path()), size == kMaxManifestBytes ? text : "") << size;
  }
}

TEST(WriteManifest, ConcurrentWritersNeverShowAPartialFile) {
  TempDir pool;
  // Large texts, so that a torn write would be visible; each one is distinct.
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    // The doubled braces come out as single ones. Each text is padded with 262144 copies of its
    // own letter, so a mixture of two texts equals none of them.
    texts.push_back(fmt::format(R"({{"version":1,"pool_id":"p{}","pad":"{}"}})", i,
                                std::string(256 * 1024, static_cast<char>('a' + i))));
  }
  const std::set<std::string> valid(texts.begin(), texts.end());
  // Written before the readers start, so that a missing file counts as an error from their first
  // read on.
  ASSERT_TRUE(WriteManifest(pool.Path(), texts[0]).has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    // The threads share the test's locals by reference, which holds because they are joined before
    // the test ends. They count failures, and the main thread asserts on the counts afterwards.
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Reads the file without Parse, so the check rests on the bytes alone.
        auto got = core::ReadFile(FilePath(pool.Path()));
        // A failed read counts as well, since replacing by rename leaves no moment without a
        // manifest.
        if (!got || !valid.contains(*got)) bad_reads.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  std::atomic<int> failed_writes{0};
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        // Writer 1 stores texts 1, 2, 3, 0, 1 and so on, so in any given round the four writers
        // hold four different texts.
        if (!WriteManifest(pool.Path(), texts[(w + i) % texts.size()])) failed_writes.fetch_add(1);
      }
    });
  }
  // The writers are joined before stop is set, so the readers keep reading for as long as anything
  // is written.
  for (auto& t : writers) t.join();
  stop.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load() << " reads";
  // Which rename came last is not determined, so any of the four texts is right.
  EXPECT_TRUE(valid.contains(ReadManifest(pool.Path())));
  // After 101 writes, 100 of them concurrent, no temporary may be left.
  EXPECT_THAT(entries(Dir(pool.Path())), ElementsAre("storages.json"));
}

}  // namespace
}  // namespace kelpo::poolmanifest
