// Tests of what the change sources read: which kernel uevents count as block-device
// changes, and the names in a buffer of inotify event records, truncated ones included.
#include "internal/agent/state/sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>

namespace kelpo::state {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using namespace std::string_literals;

// The near misses pin the rule down: "add@" in the header does not stand in for an ACTION field,
// and a field has to match whole, so "ACTION=added" and "ACTION=add " both fail.
TEST(IsBlockDeviceEventTest, AddOrRemoveOfTheBlockSubsystemOnly) {
  // The s suffix on the messages keeps the bytes after the first NUL; a plain literal converted to
  // std::string would end there, leaving just the first field.
  struct {
    std::string what;
    std::string message;
    bool want;
  } cases[] = {
      {"disk added",
       "add@/devices/virtual/block/zram1\0ACTION=add\0DEVPATH=/devices/virtual/block/zram1\0"
       "SUBSYSTEM=block\0MAJOR=253\0MINOR=1\0DEVNAME=zram1\0DEVTYPE=disk\0SEQNUM=962\0"s,
       true},
      {"partition removed",
       "remove@/devices/virtual/block/loop0/loop0p1\0ACTION=remove\0SUBSYSTEM=block\0"
       "DEVTYPE=partition\0"s,
       true},
      {"no trailing NUL", "ACTION=add\0SUBSYSTEM=block"s, true},
      {"fields in any order", "SUBSYSTEM=block\0ACTION=remove\0"s, true},
      {"change", "change@/devices/virtual/block/loop0\0ACTION=change\0SUBSYSTEM=block\0"s, false},
      {"bind", "bind@/x\0ACTION=bind\0SUBSYSTEM=block\0"s, false},
      {"move", "move@/x\0ACTION=move\0SUBSYSTEM=block\0"s, false},
      {"network device added", "add@/devices/virtual/net/veth0\0ACTION=add\0SUBSYSTEM=net\0"s,
       false},
      {"backing device info added", "add@/devices/virtual/bdi/253:1\0ACTION=add\0SUBSYSTEM=bdi\0"s,
       false},
      {"header alone", "add@/devices/virtual/block/zram1"s, false},
      {"header without separate fields", "add@/block\0SUBSYSTEM=block\0"s, false},
      {"values not exact", "ACTION=added\0SUBSYSTEM=blocks\0"s, false},
      {"padded field", "ACTION=add \0SUBSYSTEM=block\0"s, false},
      {"subsystem missing", "ACTION=add\0DEVTYPE=disk\0"s, false},
      {"empty", ""s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBlockDeviceEvent(c.message), c.want) << c.what;
}

// One inotify event record as the kernel lays it out: the name padded with NULs to
// name_len bytes.
std::string record(std::string_view name, uint32_t name_len, uint32_t mask = IN_CREATE) {
  struct inotify_event ev {};
  // Every record carries watch descriptor 1, the overflow ones too, although the kernel uses -1
  // for those, so the overflow cases rest on the mask alone.
  ev.wd = 1;
  ev.mask = mask;
  // len counts the padded name bytes after the 16-byte header, not the letters of the name:
  // record("status", 16) is 32 bytes long.
  ev.len = name_len;
  std::string out(reinterpret_cast<const char*>(&ev), sizeof ev);
  std::string padded(name);
  // Callers pass a name_len no shorter than the name, since resize would cut it. With 6 for
  // "status" no NUL is added, which gives the unterminated case.
  padded.resize(name_len, '\0');
  return out + padded;
}

// In the case that runs past the end, the second record keeps its header with len 16 but has 8
// name bytes left, so the walk stops and "a" alone is returned.
TEST(InotifyEventNamesTest, NamesInBufferOrder) {
  struct {
    std::string what;
    std::string buffer;
    std::vector<std::string> want;
  } cases[] = {
      {"empty buffer", "", {}},
      {"one padded name", record("reboot-required", 16), {"reboot-required"}},
      {"several, one without a name",
       record("status-new", 16) + record("", 0, IN_IGNORED) + record("status", 16),
       {"status-new", "status"}},
      {"a name filling its length without a NUL", record("status", 6), {"status"}},
      {"a name cut at its first NUL", record("st\0atus"s, 16), {"st"}},
      {"header shorter than 16 bytes at the end", record("a", 16) + std::string(15, '\0'), {"a"}},
      {"a name running past the end",
       record("a", 16) + record("status", 16).substr(0, 16 + 8),
       {"a"}},
      {"a lone partial header", std::string(7, '\x01'), {}},
  };
  // The matcher compares order as well as content, and an empty want demands an empty result.
  for (const auto& c : cases) {
    EXPECT_THAT(inotifyEventNames(c.buffer), ElementsAreArray(c.want)) << c.what;
  }
}

// In the last case the first header still claims 16 name bytes but 4 of its own remain. The walk
// takes 12 bytes of the overflow record as name, and the 4 left over are too few for a header, so
// the bit is not seen.
TEST(InotifyQueueOverflowedTest, AnyRecordWithTheOverflowBit) {
  struct {
    std::string what;
    std::string buffer;
    bool want;
  } cases[] = {
      {"empty buffer", "", false},
      {"ordinary events", record("status", 16) + record("", 0, IN_IGNORED), false},
      {"overflow alone, as the kernel queues it", record("", 0, IN_Q_OVERFLOW), true},
      {"overflow after named events", record("a", 16) + record("", 0, IN_Q_OVERFLOW), true},
      {"overflow past a name that runs past the end",
       record("a", 16).substr(0, 20) + record("", 0, IN_Q_OVERFLOW), false},
  };
  for (const auto& c : cases) EXPECT_EQ(inotifyQueueOverflowed(c.buffer), c.want) << c.what;
}

// The directory comes back without its trailing slash, and the name is the bare last element, the
// form in which inotify reports files of a watched directory.
TEST(FileWatchSourceTest, SplitsThePathIntoDirectoryAndName) {
  auto s = newFileWatchSource("facts", "/var/run/reboot-required");
  EXPECT_EQ(s->Domain(), "facts");
  EXPECT_EQ(s->dir(), "/var/run");
  EXPECT_EQ(s->name(), "reboot-required");
  EXPECT_EQ(udevSource().Domain(), "storage");
}

}  // namespace
}  // namespace kelpo::state
