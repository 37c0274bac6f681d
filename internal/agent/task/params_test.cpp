// The parameter table: reading through it, and the help printed from it.
#include "internal/agent/task/params.h"

#include <gtest/gtest.h>

namespace kelpo::task {
namespace {

// Constructing a table registers it, so these four stand at namespace scope and are shared by the
// tests below. This one has an entry for each outcome of the presence text: required, default and
// optional. The quotes in the last meaning show that meanings are printed as they are.
const ParamTable kFormat{"test-format",
                         "Formats a test disk.",
                         Effect::kChanges,
                         {
                             {"device", "path", "", true, "the disk"},
                             {"fs_type", "xfs|ext4", "xfs", false, "the file system"},
                             {"label", "text", "", false, "the label \"quoted\""},
                         }};

// Its label has the same name as one in test-format, so the own entry has to hide the passed-on
// one.
const ParamTable kDelegate{"test-delegate",
                           "Reformats through test-format.",
                           Effect::kChanges,
                           {{"label", "text", "", false, "overrides the passed-on one"}},
                           "test-format"};

// No entries and no type to pass to: the one case that prints "parameters: none".
const ParamTable kProbe{"test-probe", "Looks at the test disk.", Effect::kReadsOnly, {}};

// Both texts exceed one line. In the help the purpose breaks before "terminal", which would end at
// column 81. The meaning starts at column 6 and its first line ends with "within" at exactly
// column 80, which pins the limit as inclusive.
const ParamTable kVerbose{
    "test-verbose",
    "Takes a purpose long enough that a list of the types on an eighty-column terminal wraps it.",
    Effect::kReadsOnly,
    {{"mode", "text", "", false,
      "a meaning long enough to be wrapped under its parameter, at blanks, within the eighty "
      "columns of a terminal"}}};

TEST(ParamTableTest, GetReadsDeclaredParameters) {
  const Params params{{"device", " /dev/sdb "}, {"other", "x"}};
  EXPECT_EQ(kFormat.Get(params, "device"), " /dev/sdb ");  // as given, not trimmed
  EXPECT_EQ(kFormat.Get(params, "fs_type"), "");           // the handler applies the default
}

// The key "other" is present in the parameters of the first call, so it is the missing declaration
// that aborts, not a missing value. In the second call the parameters are empty, and the
// declaration is still checked first.
TEST(ParamTableDeathTest, ReadingAnUndeclaredParameterAborts) {
  EXPECT_DEATH((void)kFormat.Get({{"other", "x"}}, "other"),
               "test-format reads parameter other that its table does not declare");
  // A type reads only its own parameters; those it passes on are the other type's.
  EXPECT_DEATH((void)kDelegate.Get({}, "device"), "test-delegate reads parameter device");
}

TEST(ParamTableTest, RegistryFindsEveryTableByType) {
  EXPECT_EQ(FindParamTable("test-format"), &kFormat);
  EXPECT_EQ(FindParamTable("test-missing"), nullptr);
  std::vector<std::string_view> types;
  // The library's own tables (task-plan's) register in this program too.
  for (const ParamTable* t : ParamTables()) {
    if (t->Type().starts_with("test-")) types.push_back(t->Type());
  }
  // Sorted by type, not in the order of declaration, where test-format comes first.
  EXPECT_EQ(types, (std::vector<std::string_view>{"test-delegate", "test-format", "test-probe",
                                                  "test-verbose"}));
}

TEST(ParamTableTest, PassedOnParametersFollowTheOwnOnesOnce) {
  std::vector<std::string_view> names;
  for (const ParamEntry& p : kDelegate.All()) names.push_back(p.Name);
  // label appears once, in the own place, although both tables declare it; device and fs_type keep
  // test-format's order.
  EXPECT_EQ(names, (std::vector<std::string_view>{"label", "device", "fs_type"}));
  EXPECT_EQ(PassedOn(kDelegate).size(), 2u);
  EXPECT_EQ(kDelegate.PassesTo(), &kFormat);
  EXPECT_EQ(kFormat.PassesTo(), nullptr);
}

// Compares whole texts, so blank lines, indents and line breaks are fixed too.
TEST(ParamTableTest, TypeHelp) {
  struct Case {
    const ParamTable* table;
    std::string want;
  };
  const Case cases[] = {
      {&kFormat,
       "usage: kelpo-task test-format [key=value ...]\n"
       "\n"
       "Formats a test disk.\n"
       "Changes the node.\n"
       "\n"
       "parameters:\n"
       "  device=path (required)\n"
       "      the disk\n"
       "  fs_type=xfs|ext4 (default \"xfs\")\n"
       "      the file system\n"
       "  label=text (optional)\n"
       "      the label \"quoted\"\n"},
      {&kDelegate,
       "usage: kelpo-task test-delegate [key=value ...]\n"
       "\n"
       "Reformats through test-format.\n"
       "Changes the node.\n"
       "\n"
       "parameters:\n"
       "  label=text (optional)\n"
       "      overrides the passed-on one\n"
       "\n"
       "parameters passed on to test-format:\n"
       "  device=path (required)\n"
       "      the disk\n"
       "  fs_type=xfs|ext4 (default \"xfs\")\n"
       "      the file system\n"},
      {&kProbe,
       "usage: kelpo-task test-probe [key=value ...]\n"
       "\n"
       "Looks at the test disk.\n"
       "Reads only; changes nothing.\n"
       "\n"
       "parameters: none\n"},
      {&kVerbose,
       "usage: kelpo-task test-verbose [key=value ...]\n"
       "\n"
       "Takes a purpose long enough that a list of the types on an eighty-column\n"
       "terminal wraps it.\n"
       "Reads only; changes nothing.\n"
       "\n"
       "parameters:\n"
       "  mode=text (optional)\n"
       "      a meaning long enough to be wrapped under its parameter, at blanks, within\n"
       "      the eighty columns of a terminal\n"},
  };
  // The type is added to a failure's message, since all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(TypeHelp(*c.table), c.want) << c.table->Type();
}

// The types come out in the order given, not sorted. The longest name, test-delegate, has 13
// characters, so purposes and their wrapped lines start at column 17. There "eighty-column" would
// end at column 89, so the line breaks one word earlier than in the type's help.
TEST(ParamTableTest, TypeListAlignsPurposesAndNamesTypesWithoutATable) {
  EXPECT_EQ(TypeList({"test-probe", "other", "test-delegate", "test-verbose"}),
            "  test-probe     Looks at the test disk.\n"
            "  other\n"
            "  test-delegate  Reformats through test-format.\n"
            "  test-verbose   Takes a purpose long enough that a list of the types on an\n"
            "                 eighty-column terminal wraps it.\n");
}

}  // namespace
}  // namespace kelpo::task
