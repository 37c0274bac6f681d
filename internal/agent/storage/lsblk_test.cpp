// Discovery against lsblk documents kept as fixtures (testdata/lsblk-*.json) and
// small inline ones: the device records, the value forms lsblk writes, protection,
// identities, pool mounts, the single-disk probe and the clobber check.
#include "internal/agent/storage/lsblk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/agent/storage/discover.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::storage {
namespace {

using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads one file below KELPO_TESTDATA_DIR. The parameter list further down calls this while the
// cases are being built, before a test body runs. A file that cannot be read is reported and gives
// "", which parses as a document without disks, so the comparison that uses it fails as well.
std::string fixture(const std::string& name) {
  auto text = core::ReadFile(fmt::format("{}/{}", KELPO_TESTDATA_DIR, name));
  // EXPECT, not ASSERT: the fatal macros return without a value and so do not compile in a
  // function that returns a string.
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// The JSON of a whole discovery result for the text.
std::string discovered(std::string_view text) {
  auto devices = parseLsblk(text);
  // GoogleTest evaluates the streamed message when the check fails, so error() is not called on a
  // result that holds devices.
  EXPECT_TRUE(devices.has_value()) << devices.error().Message();
  core::JsonWriter w;
  // After a decoding error this writes the result of an empty list, {"devices":null}, so a broken
  // fixture shows up as a JSON difference besides the failure reported above.
  Result{devices.value_or(std::vector<Device>{})}.WriteJSON(w);
  return w.Take();
}

// The name becomes the last part of the GoogleTest test name, so it has to be unique within the
// list and made of letters, digits and underscores.
struct DocumentCase {
  std::string name;
  std::string text;
  std::string want_json;
};

class DiscoverDocumentTest : public ::testing::TestWithParam<DocumentCase> {};

// Compares the whole text, so the order of the keys, the keys left out when empty and the ones
// that are written regardless (model, serial) are part of what is checked. A new key in Device or
// Partition changes the expected strings.
TEST_P(DiscoverDocumentTest, Devices) {
  EXPECT_EQ(discovered(GetParam().text), GetParam().want_json);
}

// In OnlyLoopAndRom the type "Disk" shows that the match on "disk" is case-sensitive. In Pools the
// mount "/var/lib/kelpo//storage/./pools/x/../p2/" cleans to "/var/lib/kelpo/storage/pools/p2" and
// so gives the pool ID p2, while the mountpoint key keeps the text as lsblk wrote it: cleaning
// serves the comparison alone.
INSTANTIATE_TEST_SUITE_P(
    Documents, DiscoverDocumentTest,
    ::testing::Values(
        DocumentCase{"Empty", "", R"({"devices":null})"},
        DocumentCase{"Blank", " \n\t\n", R"({"devices":null})"},
        DocumentCase{"NullDocument", "null", R"({"devices":null})"},
        DocumentCase{"NoBlockDevices", "{}", R"({"devices":null})"},
        DocumentCase{"OnlyLoopAndRom",
                     R"({"blockdevices":[{"name":"loop0","type":"loop","size":1},)"
                     R"({"name":"sr0","type":"rom","size":2},{"name":"x","type":"Disk"}]})",
                     R"({"devices":null})"},
        // Loop and optical devices are skipped; zram stays, marked virtual; the disk
        // mounted at /boot/firmware and / is the boot disk; WWN, serial and kernel
        // name identities; model and serial trimmed.
        DocumentCase{
            "RaspberryPi", fixture("lsblk-pi.json"),
            R"({"devices":[)"
            R"({"path":"0x5002538f4321abcd","kernel_name":"sda","model":"Samsung SSD 870","serial":"S5Y1NX0R123456","size_bytes":500107862016,"removable":false,"empty":false,)"
            R"("partitions":[{"kernel_name":"sda1","size_bytes":500106813440,"fstype":"ext4","partuuid":"3c1a-01","label":"data","mountpoint":"/mnt/data"}],"bus":"usb"},)"
            R"({"path":"serial:0x9c4e2a17","kernel_name":"mmcblk0","model":"","serial":"0x9c4e2a17","size_bytes":31914983424,"removable":false,"empty":false,)"
            R"("partitions":[{"kernel_name":"mmcblk0p1","size_bytes":536870912,"fstype":"vfat","partuuid":"5e3da3da-01","label":"bootfs","mountpoint":"/boot/firmware","protected":true},)"
            R"({"kernel_name":"mmcblk0p2","size_bytes":31376015360,"fstype":"ext4","partuuid":"5e3da3da-02","label":"rootfs","mountpoint":"/","protected":true}],"boot_disk":true},)"
            R"({"path":"kname:zram0","kernel_name":"zram0","model":"","serial":"","size_bytes":1073741824,"removable":false,"empty":false,"virtual":true,"mountpoint":"[SWAP]","fstype":"swap"}]})"},
        // Older lsblk writes sizes and flags as strings; a null size is 0; no kname
        // falls back to the name.
        DocumentCase{
            "StringValues", fixture("lsblk-old-strings.json"),
            R"({"devices":[)"
            R"({"path":"serial:WD-WCC4M1234567","kernel_name":"sdb","model":"WDC WD20EFRX-68E","serial":"WD-WCC4M1234567","size_bytes":2000398934016,"removable":false,"empty":true,"bus":"sata"},)"
            R"({"path":"kname:sdc","kernel_name":"sdc","model":"Flash Drive","serial":"","size_bytes":31457280000,"removable":true,"empty":false,"bus":"usb","fstype":"vfat"},)"
            R"({"path":"kname:sdd","kernel_name":"sdd","model":"","serial":"","size_bytes":0,"removable":false,"empty":true}]})"},
        // A pool's own mount point gives its ID, cleaned lexically; one below it or
        // the base itself gives none. A logical volume straight on a disk is no
        // partition but makes the disk non-empty. Blank identities do not count.
        DocumentCase{
            "Pools", fixture("lsblk-pools.json"),
            R"({"devices":[)"
            R"({"path":"serial:pool-one","kernel_name":"vdb","model":"","serial":"pool-one","size_bytes":10737418240,"removable":false,"empty":false,"mountpoint":"/var/lib/kelpo/storage/pools/p1","fstype":"xfs","existing_pool_id":"p1"},)"
            R"({"path":"serial:nested","kernel_name":"vdc","model":"","serial":"nested","size_bytes":10737418240,"removable":false,"empty":false,"mountpoint":"/var/lib/kelpo/storage/pools/p1/data","fstype":"xfs"},)"
            R"({"path":"serial:base","kernel_name":"vdd","model":"","serial":"base","size_bytes":10737418240,"removable":false,"empty":false,"mountpoint":"/var/lib/kelpo/storage/pools","fstype":"ext4"},)"
            R"({"path":"serial:unclean","kernel_name":"vde","model":"","serial":"unclean","size_bytes":10737418240,"removable":false,"empty":false,"mountpoint":"/var/lib/kelpo//storage/./pools/x/../p2/","fstype":"ext4","existing_pool_id":"p2"},)"
            R"({"path":"kname:vdf","kernel_name":"vdf","model":"","serial":"","size_bytes":10737418240,"removable":false,"empty":false},)"
            R"({"path":"kname:vdg","kernel_name":"vdg","model":"","serial":"","size_bytes":10737418240,"removable":false,"empty":true}]})"},
        // Labels protect unmounted partitions; the partition label wins over the
        // file-system label, both trimmed; a blank mount point is none.
        DocumentCase{
            "Labels", fixture("lsblk-labels.json"),
            R"({"devices":[{"path":"kname:sde","kernel_name":"sde","model":"","serial":"","size_bytes":64021856256,"removable":true,"empty":false,)"
            R"("partitions":[{"kernel_name":"sde1","size_bytes":268435456,"fstype":"vfat","label":"writable","protected":true},)"
            R"({"kernel_name":"sde2","size_bytes":1073741824,"fstype":"ext4","partuuid":"abcd-02","label":"kelpo-root","protected":true},)"
            R"({"kernel_name":"sde3","size_bytes":2147483648,"fstype":"ext4","label":"data"}],"bus":"usb","boot_disk":true}]})"}),
    [](const auto& case_info) { return case_info.param.name; });

// One disk whose field is the given raw JSON value.
std::string diskWith(std::string_view key, std::string_view raw) {
  // The doubled braces are fmt's escape for literal ones. The raw value goes in without quotes, so
  // a JSON string has to bring its own: the key size with "1000" in quotes gives "size":"1000",
  // and without them "size":1000.
  return fmt::format(R"({{"blockdevices":[{{"name":"sda","type":"disk","{}":{}}}]}})", key, raw);
}

// Number and string forms give the same value, and null, "" and the quoted "null" all give 0. A
// negative size passes through unchanged, so code that uses SizeBytes cannot take it to be zero or
// more. The last case is the largest value that fits.
TEST(ParseLsblk, SizeForms) {
  const std::pair<const char*, int64_t> cases[] = {
      {R"("1000")", 1000}, {"1000", 1000},  {"null", 0},    {R"("")", 0},
      {R"("null")", 0},    {R"("-5")", -5}, {R"("+7")", 7}, {"9223372036854775807", INT64_MAX},
  };
  for (const auto& [raw, want] : cases) {
    auto devices = parseLsblk(diskWith("size", raw));
    // Stops here on an error, since the lines below dereference the result; the size check after
    // it guards the index in the same way.
    ASSERT_TRUE(devices.has_value()) << raw << ": " << devices.error().Message();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].SizeBytes, want) << raw;
  }
}

// One bad size fails the whole document instead of dropping the disk. 1.5 is a valid JSON number
// but its raw text is not an integer, and 9223372036854775808 is one more than INT64_MAX, so it
// gets the range error and not the syntax error.
TEST(ParseLsblk, BadSizeFailsWithTheFlexInt64Error) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("12x")",
       R"(parse lsblk json: flexInt64 "12x": strconv.ParseInt: parsing "12x": invalid syntax)"},
      {"1.5",
       R"(parse lsblk json: flexInt64 "1.5": strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {R"("9223372036854775808")",
       R"(parse lsblk json: flexInt64 "9223372036854775808": strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"true",
       R"(parse lsblk json: flexInt64 "true": strconv.ParseInt: parsing "true": invalid syntax)"},
      // White space inside the quotes stays once they are stripped.
      {R"(" 1000 ")",
       R"(parse lsblk json: flexInt64 " 1000 ": strconv.ParseInt: parsing " 1000 ": invalid syntax)"},
  };
  for (const auto& [raw, want] : cases) {
    auto devices = parseLsblk(diskWith("size", raw));
    ASSERT_FALSE(devices.has_value()) << raw;
    EXPECT_EQ(devices.error().Message(), want);
  }
}

// Unlike a size, a flag cannot make the document fail: what is not exactly 1 or true once the
// quotes are stripped reads as false, even an array. "True" fails on its case, and " 1" on the
// blank that stays inside the quotes.
TEST(ParseLsblk, RemovableForms) {
  const std::pair<const char*, bool> cases[] = {
      {R"("1")", true},  {"1", true},         {"true", true},  {R"("true")", true},
      {R"("0")", false}, {"false", false},    {"null", false}, {R"("True")", false},
      {"0", false},      {R"("yes")", false}, {"[1]", false},  {R"(" 1")", false},
  };
  for (const auto& [raw, want] : cases) {
    auto devices = parseLsblk(diskWith("rm", raw));
    ASSERT_TRUE(devices.has_value()) << raw << ": " << devices.error().Message();
    EXPECT_EQ((*devices)[0].Removable, want) << raw;
  }
}

// A document of `levels` disks, each the only child of the one before.
std::string nestedChildren(int levels) {
  // Each level opens an array and an object, and the document itself is one more object, so the
  // nesting depth is 2 * levels + 1. One level gives
  // {"blockdevices":[{"type":"disk","children":null}]}, which is 3 deep.
  std::string text = R"({"blockdevices":)";
  for (int i = 0; i < levels; ++i) text += R"([{"type":"disk","children":)";
  text += "null";
  for (int i = 0; i < levels; ++i) text += "}]";
  return text + "}";
}

TEST(ParseLsblk, NestingWithinTheLimitIsRead) {
  // 64 / 2 - 1 is 31 levels, which nest 63 deep, just inside the limit. One more level makes 65,
  // the case that MalformedDocumentsFail expects to be refused.
  auto devices = parseLsblk(nestedChildren(kMaxLsblkDepth / 2 - 1));
  ASSERT_TRUE(devices.has_value()) << devices.error().Message();
  // The 30 disks below the first are children, and only top-level nodes become devices.
  EXPECT_EQ(devices->size(), 1u);
}

TEST(ParseLsblk, MalformedDocumentsFail) {
  // Spells out the value of kMaxLsblkDepth, while the documents below are sized from the constant;
  // a new limit has to be carried into this text too.
  const std::string kTooDeep = "parse lsblk json: lsblk document: nested deeper than 64 levels";
  // Type errors name the place by its path, down to the index within children, so the expected
  // texts also check how that path is built. The limit counts nesting anywhere in the document:
  // the last case goes deep inside a size value and not through children. The pairs hold
  // std::string because some of the documents are built at run time.
  const std::pair<std::string, std::string> cases[] = {
      {"{",
       "parse lsblk json: parse error at line 1, column 2: syntax error while parsing object "
       "key - unexpected end of input; expected string literal"},
      {"[]", "parse lsblk json: lsblk document: want an object, got array"},
      {R"({"blockdevices":{}})", "parse lsblk json: blockdevices: want an array, got object"},
      {R"({"blockdevices":[{"name":5}]})",
       "parse lsblk json: blockdevices[0].name: want a string, got number"},
      {R"({"blockdevices":[{"type":"disk","children":[{"mountpoint":["/"]}]}]})",
       "parse lsblk json: blockdevices[0].children[0].mountpoint: want a string, got array"},
      // Deep enough to exhaust the stack of the recursive readers and of the dump of a
      // size value, were they reached.
      {nestedChildren(20000), kTooDeep},
      {nestedChildren(kMaxLsblkDepth / 2), kTooDeep},
      {fmt::format(R"({{"blockdevices":[{{"size":{}{}}}]}})", std::string(200000, '['),
                   std::string(200000, ']')),
       kTooDeep},
  };
  for (const auto& [text, want] : cases) {
    auto devices = parseLsblk(text);
    ASSERT_FALSE(devices.has_value()) << text;
    EXPECT_EQ(devices.error().Message(), want);
  }
}

// A FAT label written in an old code page is not UTF-8; it must not cost the whole
// discovery, and the rest of the document reads as it is.
TEST(ParseLsblk, InvalidUTF8BecomesTheReplacementCharacter) {
  // In the third case the lone lead byte \xc3 stands right before the closing quote of the JSON
  // string. The replacement must leave that quote alone, or the string would not end there and the
  // document would not parse. In the fourth, three bytes become one replacement character and the
  // x after them stays.
  const std::pair<std::string, std::string> cases[] = {
      {"CL\xc9 USB", "CL\uFFFD USB"},  // Latin-1 É
      {"\xff\xfe\xfd", "\uFFFD"},      // one run, one replacement
      {"a\xc3", "a\uFFFD"},            // cut short
      {"\xed\xa0\x80x", "\uFFFDx"},    // a surrogate
      {"caf\xc3\xa9", "caf\u00E9"},    // valid, kept
  };
  for (const auto& [raw, want] : cases) {
    // The same bytes go into a disk's model and into a child's label, so the repair is checked at
    // both levels of the document and for two different fields.
    auto devices =
        parseLsblk(R"({"blockdevices":[{"name":"sdc","type":"disk","model":")" + raw +
                   R"(","children":[{"name":"sdc1","type":"part","label":")" + raw + R"("}]}]})");
    ASSERT_TRUE(devices.has_value()) << core::Quote(raw) << ": " << devices.error().Message();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].Model, want) << core::Quote(raw);
    ASSERT_EQ((*devices)[0].Partitions.size(), 1u);
    EXPECT_EQ((*devices)[0].Partitions[0].Label, want) << core::Quote(raw);
  }
}

TEST(ParseLsblk, UnknownKeysAndNullsAreIgnored) {
  auto devices =
      parseLsblk(R"({"extra":1,"blockdevices":[null,{"name":"sda","type":"disk","hotplug":true,)"
                 R"("model":null,"children":null,"alignment":{"x":[1,2]}}]})");
  ASSERT_TRUE(devices.has_value()) << devices.error().Message();
  // The list has two elements; the null one neither fails the decoding nor yields a device.
  ASSERT_EQ(devices->size(), 1u);
  // The document has no kname, so this is the fallback to the name.
  EXPECT_EQ((*devices)[0].KernelName, "sda");
  // A null children key counts as no children. Were it taken for a child, the disk would not be
  // reported as empty.
  EXPECT_TRUE((*devices)[0].Empty);
}

// The path is cleaned first and compared afterwards. "pools/a/../b" therefore gives b, and
// "pools/.." ends above the base and gives nothing. A leading "/.." vanishes at the root, so that
// path still matches, while the same path without its leading slash stays relative and does not.
TEST(PoolIDFromMount, OnlyOneElementBelowTheFixedBase) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/var/lib/kelpo/storage/pools/p1", "p1"},
      {"/var/lib/kelpo/storage/pools/p1/", "p1"},
      {"//var/lib/kelpo/storage/pools//p1", "p1"},
      {"/var/lib/kelpo/storage/pools/a/../b", "b"},
      {"/var/lib/kelpo/storage/pools/p1/data", ""},
      {"/var/lib/kelpo/storage/pools", ""},
      {"/var/lib/kelpo/storage/pools/", ""},
      {"/var/lib/kelpo/storage/pools/..", ""},
      {"/srv/pools/p1", ""},
      {"var/lib/kelpo/storage/pools/p1", ""},
      {"/../var/lib/kelpo/storage/pools/p1", "p1"},
  };
  for (const auto& [mount, want] : cases) EXPECT_EQ(poolIDFromMount(mount), want) << mount;
}

// In "a/b/../../c" the first ".." removes b and the second removes a, which leaves c. In "a/../.."
// the second ".." finds nothing left to remove; a relative path has to keep it, whereas at the
// root it is dropped.
TEST(CleanPath, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b/", "/a/b"},
      {"/a/./b/..", "/a"}, {"/../..", "/"},      {"a/../..", ".."},
      {"./a", "a"},        {"a/b/../../c", "c"}, {"../../a", "../../a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(FlexInt64, CleansTheRawText) {
  // The outer blanks are trimmed first, then the two quotes on each side are stripped, which
  // leaves 42. Stripping a single pair would leave quotes in the text and fail.
  EXPECT_EQ(flexInt64(" \"\"42\"\" ").value(), 42);
  EXPECT_EQ(flexInt64("null").value(), 0);
  EXPECT_EQ(flexInt64("\"null\"").value(), 0);
  EXPECT_EQ(flexInt64("  ").value(), 0);
  // The magnitude of INT64_MIN is one more than INT64_MAX, so a parser that reads the digits as a
  // positive int64_t and negates them afterwards would fail here.
  EXPECT_EQ(flexInt64("-9223372036854775808").value(), INT64_MIN);
  // A sign needs at least one digit after it. The error quotes the cleaned text, without the JSON
  // quotes of the input.
  EXPECT_EQ(flexInt64("\"+\"").error().Message(),
            R"(flexInt64 "+": strconv.ParseInt: parsing "+": invalid syntax)");
  EXPECT_EQ(flexInt64("1_000").error().Message(),
            R"(flexInt64 "1_000": strconv.ParseInt: parsing "1_000": invalid syntax)");
}

TEST(UnsafeToClobber, FirstOffendingPartitionDecides) {
  const Partition mounted{.KernelName = "sda1", .Mountpoint = "/mnt/x"};
  const Partition guarded{.KernelName = "sda2", .Label = "writable", .Protected = true};
  const Partition idle{.KernelName = "sda3", .FSType = "ext4"};

  // The order of the list decides, not the gravity of the reason: the mounted partition stands
  // first, so its reason is given although a protected one follows.
  EXPECT_EQ(unsafeToClobber({mounted, guarded}),
            std::make_pair(true, std::string("partition sda1 is mounted at /mnt/x")));
  // idle is passed over, and guarded stops the search before mounted is looked at. The part in
  // brackets says which partition is protected and through what, here its label.
  EXPECT_EQ(unsafeToClobber({idle, guarded, mounted}),
            std::make_pair(true, std::string("it carries protected OS partitions (partition sda2 "
                                             "is labelled \"writable\")")));
  // This partition is both protected and mounted. Protection is the reason given, and without a
  // protected label the text names the mount point instead.
  const Partition running{.KernelName = "sda4", .Mountpoint = "/boot", .Protected = true};
  EXPECT_EQ(unsafeToClobber({running}),
            std::make_pair(true, std::string("it carries protected OS partitions (partition sda4 "
                                             "is mounted at /boot)")));
  // A file system alone does not stop the clobber: idle holds ext4 but is neither mounted nor
  // protected. A disk without partitions is safe as well.
  EXPECT_EQ(unsafeToClobber({idle}), std::make_pair(false, std::string()));
  EXPECT_EQ(unsafeToClobber({}), std::make_pair(false, std::string()));
}

// The one command line that a run of lsblk should leave in the fake. The columns repeat lsblkArgs
// in its order, so a column added to the model has to be added here too. Being a list, it compares
// with the whole record, which also shows that no second command ran.
std::vector<std::string> lsblkLine(const std::string& device = "") {
  std::string line =
      "lsblk -J -b -o "
      "NAME,KNAME,TYPE,SIZE,MODEL,SERIAL,WWN,RM,RO,MOUNTPOINT,FSTYPE,PARTUUID,"
      "PARTLABEL,LABEL,TRAN";
  // Without a device this is the run that lists the whole machine, as DiscoverTask makes it;
  // diskPartitions appends its device path at the end.
  if (!device.empty()) line += " " + device;
  return {line};
}

TEST(DiskPartitions, ProbesOneDisk) {
  FakeCommander fake;
  fake.On("lsblk", {.lines = system::Lines(fixture("lsblk-labels.json"))});
  auto parts = diskPartitions(core::Context::Background(), fake, "/dev/sde");
  ASSERT_TRUE(parts.has_value()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].KernelName, "sde1");
  EXPECT_TRUE((*parts)[0].Protected);
  EXPECT_EQ(fake.Lines(), lsblkLine("/dev/sde"));
}

// No output, blank output and a lone partition node are three ways to have nothing to list, and
// each gives an empty result and no error. The path of a partition makes lsblk print that "part"
// node at the top level, where diskPartitions looks for a disk or a loop device.
TEST(DiskPartitions, NoDiskNodeOrBlankOutputGivesNone) {
  for (const std::vector<std::string>& out :
       {std::vector<std::string>{}, std::vector<std::string>{" "},
        std::vector<std::string>{R"({"blockdevices":[{"name":"sda1","type":"part"}]})"}}) {
    FakeCommander fake;
    fake.On("lsblk", {.lines = out});
    auto parts = diskPartitions(core::Context::Background(), fake, "/dev/sda1");
    ASSERT_TRUE(parts.has_value()) << parts.error().Message();
    EXPECT_THAT(*parts, IsEmpty());
  }
}

TEST(DiskPartitions, Failures) {
  FakeCommander failing;
  failing.On("lsblk", {.lines = {"lsblk: /dev/nope: not a block device"}, .exit_status = 32});
  // The text is built in layers: diskPartitions puts "lsblk /dev/nope" in front, and the rest
  // carries the program, its exit status and what it printed.
  EXPECT_EQ(diskPartitions(core::Context::Background(), failing, "/dev/nope").error().Message(),
            "lsblk /dev/nope: lsblk: exit status 32: lsblk: /dev/nope: not a block device");

  FakeCommander garbled;
  // A document that cannot be decoded fails with the same text as in parseLsblk, without the
  // device's name.
  garbled.On("lsblk", {.lines = {R"({"blockdevices":[{"type":"disk","size":"12x"}]})"}});
  EXPECT_EQ(
      diskPartitions(core::Context::Background(), garbled, "/dev/sda").error().Message(),
      R"(parse lsblk json: flexInt64 "12x": strconv.ParseInt: parsing "12x": invalid syntax)");
}

// Collects the log lines in order. The function from Func captures this, so the Logged object must
// outlive it and must not be moved or copied in the meantime.
struct Logged {
  std::vector<std::string> lines;
  core::LogFunc Func() {
    // Copies the text into a string, since a string_view need not stay valid after the call.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(DiscoverTask, LogsEachDiskAndReturnsTheResult) {
  // Shared with the task through Cmd, so the test can still read the recorded commands after the
  // run.
  auto fake = std::make_shared<FakeCommander>();
  fake->On("lsblk", {.lines = system::Lines(fixture("lsblk-pi.json"))});
  TempDir dir;
  DiscoverTask t;
  t.Cmd = fake;
  // The fixture's disks are not this machine's: lsblk's view stands.
  t.SysClassBlock = dir.Join("sys/class/block");
  EXPECT_EQ(t.Type(), "storage-discover");
  Logged log;

  auto got = t.Run(core::Context::Background(), {}, log.Func());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The task returns the same JSON as parsing the fixture directly, so nothing was filled in from
  // a probe.
  EXPECT_EQ(*got, discovered(fixture("lsblk-pi.json")));
  EXPECT_EQ(fake->Lines(), lsblkLine());
  // Checks the full log in its order: the first line comes before the disks are known, the count
  // covers candidate disks and leaves out the fixture's loop and optical devices, and each disk is
  // shown by kernel name, stable identity and size in plain bytes.
  EXPECT_THAT(
      log.lines,
      ElementsAre("discovering block devices (lsblk)", "found 3 candidate disk(s)",
                  "- sda (0x5002538f4321abcd, 500107862016 bytes, removable=false, "
                  "empty=false)",
                  "- mmcblk0 (serial:0x9c4e2a17, 31914983424 bytes, removable=false, "
                  "empty=false)",
                  "- zram0 (kname:zram0, 1073741824 bytes, removable=false, empty=false)", "done"));
}

// Without udev (a container, a minimal image) lsblk shows no file system or label;
// blkid's probe, the guard's own source, fills them in for the devices udev has no
// record of, and only for those.
TEST(DiscoverTask, WithoutUdevTheProbeFillsIn) {
  TempDir dir;
  // As in sysfs, the number ends with a newline, which must not get into the name of the udev
  // record: "8:16\n" has to lead to b8:16.
  dir.Write("sys/class/block/sdb/dev", "8:16\n");  // no udev record: probed
  dir.Write("sys/class/block/sdc/dev", "8:32\n");  // udev knows it: as lsblk says
  dir.Write("sys/class/block/sdc1/dev", "8:33\n");
  dir.Write("sys/class/block/sdd/dev", "8:48\n");   // blkid cannot read it
  dir.Write("sys/class/block/sdd1/dev", "8:49\n");  // carries a type already
  // An empty record is enough, because it is the file's existence that says udev knows the device.
  dir.Write("run/udev/data/b8:32", "");
  dir.Write("run/udev/data/b8:33", "");
  auto fake = std::make_shared<FakeCommander>();
  // sde has no entry in the temporary sys/class/block, so it stands for a device this machine does
  // not have.
  fake->On("lsblk", {.lines = {R"({"blockdevices":[
      {"name":"sdb","kname":"sdb","type":"disk","size":1000,"serial":"B"},
      {"name":"sdc","kname":"sdc","type":"disk","size":1000,"serial":"C","children":[
        {"name":"sdc1","kname":"sdc1","type":"part","size":900}]},
      {"name":"sdd","kname":"sdd","type":"disk","size":1000,"serial":"D","children":[
        {"name":"sdd1","kname":"sdd1","type":"part","size":900,"fstype":"ext4"}]},
      {"name":"sde","kname":"sde","type":"disk","size":1000,"serial":"E"}]})"}});
  // The reply is tied to the full command line, which lets each probed device answer differently.
  fake->On("blkid -p -o export /dev/sdb",
           {.lines = {"UUID=1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77", "LABEL=data", "TYPE=xfs"}});
  // A refused probe must not fail the run: sdd stays in the listing as lsblk gave it.
  fake->On("blkid -p -o export /dev/sdd",
           {.lines = {"blkid: error: /dev/sdd: Operation not permitted"}, .exit_status = 2});
  DiscoverTask t;
  t.Cmd = fake;
  t.SysClassBlock = dir.Join("sys/class/block");
  t.UdevData = dir.Join("run/udev/data");

  auto got = t.Run(core::Context::Background(), {}, discard);

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Exactly these commands, in document order. sdc and sdc1 are missing because udev has their
  // records, sdd1 because lsblk already gave its type, and sde because it has no device number
  // here.
  EXPECT_THAT(fake->Lines(), ElementsAre(lsblkLine()[0], "blkid -p -o export /dev/sdb",
                                         "blkid -p -o export /dev/sdd"));
  const auto doc = nlohmann::json::parse(*got);
  ASSERT_EQ(doc.at("devices").size(), 4u);
  // An unpartitioned disk with a file system is not empty.
  EXPECT_EQ(doc.at("devices")[0].at("fstype"), "xfs");
  // sdb has no children and no mount point, so only the probed xfs makes it non-empty. The probe
  // therefore has to run before the devices are derived from the nodes.
  EXPECT_EQ(doc.at("devices")[0].at("empty"), false);
  // The type stays unknown even though lsblk shows none: with a udev record present, lsblk's
  // answer counts, and the empty field is left out of the JSON.
  EXPECT_FALSE(doc.at("devices")[1].at("partitions")[0].contains("fstype"));
  EXPECT_EQ(doc.at("devices")[2].at("partitions")[0].at("fstype"), "ext4");
  EXPECT_EQ(doc.at("devices")[3].at("empty"), true);
}

TEST(DiscoverTask, NoDisks) {
  // No reply is set for lsblk. The run then sees blank output, which is a success with no disks
  // and not an error.
  auto fake = std::make_shared<FakeCommander>();
  DiscoverTask t;
  t.Cmd = fake;
  Logged log;
  auto got = t.Run(core::Context::Background(), {}, log.Func());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, R"({"devices":null})");
  EXPECT_THAT(log.lines, ElementsAre("discovering block devices (lsblk)",
                                     "found 0 candidate disk(s)", "done"));
}

TEST(DiscoverTask, Failures) {
  // The reply is either output with an exit status or, through error, a command that could not be
  // started at all.
  struct Case {
    const char* name;
    FakeReply reply;
    const char* want;
  };
  // In the first two texts the leading "lsblk: " comes from the task and the second from the
  // command's own error, so the repetition is expected. The decoding error has its own prefix and
  // gets neither.
  const Case cases[] = {
      {"lsblk fails",
       {.lines = {"lsblk: unknown column"}, .exit_status = 1},
       "lsblk: lsblk: exit status 1: lsblk: unknown column"},
      {"not found",
       {.error = R"(lsblk: exec: "lsblk": executable file not found in $PATH)"},
       R"(lsblk: lsblk: exec: "lsblk": executable file not found in $PATH)"},
      {"bad size",
       {.lines = {R"({"blockdevices":[{"type":"disk","size":"12x"}]})"}},
       R"(parse lsblk json: flexInt64 "12x": strconv.ParseInt: parsing "12x": invalid syntax)"},
  };
  // Each case has its own fake, task and log, so no reply or line carries over from the one
  // before.
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeCommander>();
    fake->On("lsblk", c.reply);
    DiscoverTask t;
    t.Cmd = fake;
    Logged log;
    auto got = t.Run(core::Context::Background(), {}, log.Func());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    // The log ends after its opening line: a failed run reports no count and no "done".
    EXPECT_THAT(log.lines, ElementsAre("discovering block devices (lsblk)")) << c.name;
  }
}

}  // namespace
}  // namespace kelpo::storage
