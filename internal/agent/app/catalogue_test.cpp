// The catalogue's parameter tables: one per type, well formed, and each one exactly the
// parameters its handler reads.
#include "internal/agent/app/catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "internal/agent/app/manual.h"
#include "internal/agent/task/params.h"

namespace kelpo::app {
namespace {

using Names = std::set<std::string>;

std::set<std::string> ownNames(const task::ParamTable& table) {
  std::set<std::string> names;
  for (const task::ParamEntry& p : table.Own()) names.emplace(p.Name);
  return names;
}

TEST(CatalogueParamsTest, EveryTypeHasOneTableAndEveryTableAType) {
  const std::vector<std::string> types = CatalogueTypes();
  // The 32 task types and task-plan, which plans any of them.
  EXPECT_EQ(types.size(), 33u);
  std::set<std::string> with_table;
  for (const task::ParamTable* t : task::ParamTables()) with_table.emplace(t->Type());
  EXPECT_EQ(with_table, std::set<std::string>(types.begin(), types.end()));
}

TEST(CatalogueParamsTest, TablesAreWellFormed) {
  for (const task::ParamTable* t : task::ParamTables()) {
    SCOPED_TRACE(std::string(t->Type()));
    // One line each: the type list and the completion show them as they stand.
    EXPECT_FALSE(t->Purpose().empty());
    EXPECT_EQ(t->Purpose().find('\n'), std::string_view::npos);
    EXPECT_TRUE(t->Purpose().ends_with('.'));
    for (const task::ParamEntry& p : t->All()) {
      SCOPED_TRACE(std::string(p.Name));
      EXPECT_TRUE(std::regex_match(std::string(p.Name), std::regex("[a-z0-9_]+")));
      EXPECT_FALSE(p.Kind.empty());
      EXPECT_FALSE(p.Meaning.empty());
      EXPECT_EQ(p.Meaning.find('\n'), std::string_view::npos);
      EXPECT_FALSE(p.Required && !p.Default.empty()) << "a required parameter has no default";
    }
  }
}

// What the handlers' sources read: `kTable.Get(params, "name")` and
// `helper(kTable, params, "name")` read through that table; `other.Get(params, "name")`
// reads through a table a helper of the file was handed, so it counts for every table
// declared in the file.
struct SourceReads {
  std::map<std::string, std::string> source_of_type;  // type -> file
  std::map<std::string, Names> direct;                // type -> names
  std::map<std::string, Names> indirect_by_file;      // file -> names
};

SourceReads scanSources() {
  SourceReads r;
  const std::regex declaration(R"re(const task::ParamTable (k\w+)\{\s*(?:"([^"]+)"|(\w+)),)re");
  const std::regex constant(R"re(constexpr char (\w+)\[\] = "([^"]+)";)re");
  const std::regex direct(R"re(\b(k\w+)(?:\.Get\(|,)\s*[\w.]+,\s*"(\w+)"\s*\))re");
  const std::regex indirect(R"re(\b(\w+)\.Get\(\s*[\w.]+,\s*"(\w+)"\s*\))re");
  const std::filesystem::path root = std::string(KELPO_SOURCE_DIR) + "/internal/agent";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".cpp") || path.ends_with("_test.cpp")) continue;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string src = text.str();
    std::map<std::string, std::string> constants;
    for (std::sregex_iterator it(src.begin(), src.end(), constant), end; it != end; ++it) {
      constants[(*it)[1]] = (*it)[2];
    }
    std::map<std::string, std::string> idents;
    for (std::sregex_iterator it(src.begin(), src.end(), declaration), end; it != end; ++it) {
      std::string type = (*it)[2].matched ? (*it)[2].str() : constants[(*it)[3]];
      idents[(*it)[1]] = type;
      EXPECT_TRUE(r.source_of_type.emplace(type, path).second) << type << " declared twice";
    }
    for (std::sregex_iterator it(src.begin(), src.end(), direct), end; it != end; ++it) {
      auto table = idents.find((*it)[1]);
      if (table != idents.end()) r.direct[table->second].insert((*it)[2]);
    }
    for (std::sregex_iterator it(src.begin(), src.end(), indirect), end; it != end; ++it) {
      if (!idents.contains((*it)[1])) r.indirect_by_file[path].insert((*it)[2]);
    }
  }
  return r;
}

TEST(CatalogueParamsTest, EachTableListsExactlyTheParametersItsHandlerReads) {
  const SourceReads reads = scanSources();
  for (const task::ParamTable* t : task::ParamTables()) {
    const std::string type(t->Type());
    SCOPED_TRACE(type);
    auto source = reads.source_of_type.find(type);
    ASSERT_NE(source, reads.source_of_type.end()) << "no declaration found in the sources";
    const Names declared = ownNames(*t);
    Names read = reads.direct.count(type) != 0 ? reads.direct.at(type) : Names{};
    // Whatever the handler reads by name is declared: Get would abort otherwise, and
    // this shows it without running the handler.
    for (const std::string& name : read) EXPECT_TRUE(declared.contains(name)) << name;
    Names through_helpers;
    if (auto it = reads.indirect_by_file.find(source->second); it != reads.indirect_by_file.end()) {
      through_helpers = it->second;
    }
    for (const std::string& name : declared) {
      EXPECT_TRUE(read.contains(name) || through_helpers.contains(name))
          << name << " is declared but never read in " << source->second;
    }
  }
}

TEST(CatalogueParamsTest, HelperReadsAreDeclaredByATableOfTheirFile) {
  const SourceReads reads = scanSources();
  std::map<std::string, Names> declared_by_file;
  for (const task::ParamTable* t : task::ParamTables()) {
    auto source = reads.source_of_type.find(std::string(t->Type()));
    if (source == reads.source_of_type.end()) continue;
    declared_by_file[source->second].merge(ownNames(*t));
  }
  for (const auto& [file, names] : reads.indirect_by_file) {
    for (const std::string& name : names) {
      EXPECT_TRUE(declared_by_file[file].contains(name)) << file << " reads " << name;
    }
  }
}

}  // namespace
}  // namespace kelpo::app
