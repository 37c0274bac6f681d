// The manual pages and the completion: rendered by the system's own groff and man
// without a warning, complete against the flag and parameter tables, the completion run
// by bash, and the build's files are these texts.
#include "internal/agent/app/manual.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/agent/app/app.h"
#include "internal/agent/config/config.h"
#include "internal/agent/task/params.h"
#include "internal/core/flags.h"
#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::app {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// `\fB\-data\-dir\fR`: a word as the page writes it in bold.
std::string roffBold(std::string word) {
  std::string out = "\\fB";
  for (char c : word) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out + "\\fR";
}

std::vector<core::FlagSet::FlagInfo> agentFlags() {
  config::Config cfg = config::FromEnv([](std::string_view) { return std::string(); });
  bool version = false;
  std::ostringstream discard;
  core::FlagSet flags("kelpo-agent", discard);
  BindAgentFlags(flags, cfg, version);
  return flags.Flags();
}

TEST(ManualTest, PagesRenderWithoutWarnings) {
  for (const char* tool : {"/usr/bin/groff", "/usr/bin/man"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (groff-base, man-db)";
  }
  TempDir dir;
  const std::pair<std::string, std::string> pages[] = {
      {"kelpo-agent.8", AgentManual()},
      {"kelpo-task.8", TaskManual(CatalogueTypes())},
  };
  for (const auto& [name, text] : pages) {
    SCOPED_TRACE(name);
    const std::string path = dir.Write(name, text);
    ChildProcess::Output groff =
        ChildProcess::Run("/usr/bin/groff", {"-ww", "-z", "-man", "-Tutf8", path});
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");
    ChildProcess::Output man = ChildProcess::Run("/usr/bin/man", {"--warnings=w", "-l", path},
                                                 {"MANPAGER=cat", "MANWIDTH=80", "LANG=C.UTF-8"});
    EXPECT_EQ(man.status, 0);
    EXPECT_EQ(man.err, "");
    const std::string title = name == "kelpo-agent.8" ? "KELPO-AGENT(8)" : "KELPO-TASK(8)";
    EXPECT_EQ(man.out.rfind(title, 0), 0u) << man.out.substr(0, 200);
  }
}

TEST(ManualTest, AgentPageListsEveryFlagWithItsVariableAndDefault) {
  const std::string page = AgentManual();
  const std::vector<core::FlagSet::FlagInfo> flags = agentFlags();
  ASSERT_FALSE(flags.empty());
  for (const core::FlagSet::FlagInfo& f : flags) {
    SCOPED_TRACE(f.Name);
    const size_t at = page.find(".TP\n" + roffBold("-" + f.Name));
    ASSERT_NE(at, std::string::npos);
    const std::string entry = page.substr(at, page.find(".TP", at + 1) - at);
    EXPECT_NE(entry.find(f.Usage), std::string::npos) << entry;
    const std::string variable = AgentVariable(f.Name);
    if (!variable.empty()) {
      EXPECT_NE(entry.find(roffBold(variable)), std::string::npos) << entry;
    }
    if (f.Kind != "bool" && !f.Default.empty()) {
      EXPECT_NE(entry.find("Default: \\fI" + f.Default + "\\fR."), std::string::npos) << entry;
    }
  }
  EXPECT_NE(page.find("/etc/default/kelpo-agent"), std::string::npos);
  EXPECT_EQ(AgentVariable("heartbeat-interval"), "");
  EXPECT_EQ(AgentVariable("data-dir"), "KELPO_AGENT_DATA_DIR");
}

TEST(ManualTest, EveryVariableTheAgentReadsIsNamedOnTheAgentPage) {
  std::vector<std::string> read;
  (void)config::FromEnv([&read](std::string_view name) {
    read.emplace_back(name);
    return std::string();
  });
  ASSERT_FALSE(read.empty());
  std::set<std::string> documented;
  for (const core::FlagSet::FlagInfo& f : agentFlags()) documented.insert(AgentVariable(f.Name));
  for (const std::string& name : read) EXPECT_TRUE(documented.contains(name)) << name;
}

TEST(ManualTest, TaskPageListsEveryTypeAndParameter) {
  const std::vector<std::string> types = CatalogueTypes();
  const std::string page = TaskManual(types);
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    const size_t at = page.find(".SS " + type + "\n");
    ASSERT_NE(at, std::string::npos);
    const std::string section = page.substr(at, page.find(".SS", at + 1) - at);
    const task::ParamTable* table = task::FindParamTable(type);
    ASSERT_NE(table, nullptr);
    EXPECT_NE(section.find(std::string(table->Purpose())), std::string::npos);
    for (const task::ParamEntry& p : table->All()) {
      EXPECT_NE(section.find(".TP\n" + roffBold(std::string(p.Name)) + "="), std::string::npos)
          << p.Name;
    }
  }
}

TEST(ManualTest, BuildWroteThePagesAndCompletionFromTheseTables) {
  const std::string docs = std::string(KELPO_BINARY_DIR) + "/cmd/kelpo-docgen/docs/";
  const std::vector<std::string> types = CatalogueTypes();
  const std::pair<std::string, std::string> files[] = {
      {"kelpo-agent.8", AgentManual()},
      {"kelpo-task.8", TaskManual(types)},
      {"kelpo-task.bash", TaskCompletion(types)},
  };
  for (const auto& [name, text] : files) {
    std::ifstream in(docs + name);
    ASSERT_TRUE(in.good()) << docs + name;
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), text) << name;
  }
}

// What bash's completion offers for the words, the last one being completed.
std::vector<std::string> complete(const std::string& script, std::vector<std::string> words) {
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  const std::string cmd = "source " + script + " && COMP_WORDS=(" + array +
                          ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
                          " && _kelpo_task 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\"";
  ChildProcess::Output run = ChildProcess::Run("/bin/bash", {"--norc", "--noprofile", "-c", cmd});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> out;
  std::string line;
  std::istringstream lines(run.out);
  while (std::getline(lines, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST(ManualTest, CompletionOffersTypesThenTheTypesParameters) {
  TempDir dir;
  const std::vector<std::string> types = CatalogueTypes();
  const std::string script = dir.Write("kelpo-task", TaskCompletion(types));
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    Words want;
  };
  const Case cases[] = {
      {{"kelpo-task", "storage-p"}, {"storage-prepare-pool"}},
      {{"kelpo-task", "--h"}, {"--help"}},
      {{"kelpo-task", "storage-prepare-pool", ""}, {"device=", "pool_id=", "fs_type=", "--help"}},
      {{"kelpo-task", "storage-prepare-pool", "device", "=", "/dev/sdb", "po"}, {"pool_id="}},
      // The passed-on parameters are the type's too.
      {{"kelpo-task", "k3s-repair", "node_"}, {"node_token=", "node_ip="}},
      {{"kelpo-task", "reboot", ""}, {"--help"}},
      // A value is not a parameter name; an unknown type has none.
      {{"kelpo-task", "storage-erase-disk", "device", "=", ""}, {}},
      {{"kelpo-task", "storage-erase-disk", "device", "="}, {}},
      {{"kelpo-task", "no-such-type", ""}, {}},
  };
  for (const Case& c : cases) {
    Words got = complete(script, c.words);
    std::sort(got.begin(), got.end());
    Words want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << core::Join(c.words, " ");
  }
  Words all = complete(script, {"kelpo-task", ""});
  EXPECT_EQ(all.size(), types.size() + 1);
}

}  // namespace
}  // namespace kelpo::app
