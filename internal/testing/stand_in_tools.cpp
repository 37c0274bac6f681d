/*
 * Installs shell scripts in a bin directory and runs them as real child processes through a
 * FakeCommander. The scripts and the C++ side meet in the state directory: files placed there
 * steer the scripts, and the calls file they append to is what Calls reads back.
 */
#include "internal/testing/stand_in_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/agent/system/capture.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"

namespace kelpo::testing {

// If cp fails, the echo is skipped and `exit $?` passes on the status of cp. The `[ -n "$line" ]`
// test keeps a last line that has no newline.
const std::string_view kEepromConfigStandIn = R"(#!/bin/sh
if [ "$1" = "--apply" ]; then
  echo "rpi-eeprom-config $*" >> "STATE/calls"
  cp "$2" "STATE/applied" && echo "Updating bootloader EEPROM from $2"
  exit $?
fi
if [ -f "STATE/record-queries" ]; then echo "rpi-eeprom-config $*" >> "STATE/calls"; fi
[ -f "STATE/config" ] || { echo "rpi-eeprom-config: not a Raspberry Pi" >&2; exit 1; }
while IFS= read -r line || [ -n "$line" ]; do printf '%s\n' "$line"; done < "STATE/config"
)";

// The new configuration is moved, not copied, so it takes effect once and a second update leaves
// STATE/config alone.
const std::string_view kEepromUpdateStandIn = R"(#!/bin/sh
echo "rpi-eeprom-update $*" >> "STATE/calls"
cat "STATE/update-output"
if [ -f "STATE/config-after-update" ]; then mv "STATE/config-after-update" "STATE/config"; fi
)";

const std::string_view kExportfsStandIn = R"(#!/bin/sh
echo "exportfs $*" >> "STATE/calls"
)";

StandInTools::StandInTools(std::string dir) : dir_(std::move(dir)) {
  (void)core::MkdirAll(dir_ + "/bin", 0755);
  (void)core::MkdirAll(dir_ + "/state", 0755);
}

void StandInTools::Add(const std::string& name, std::string_view body) const {
  std::string script(body);
  const std::string state = dir_ + "/state";
  // Stepping past the inserted path matters when the directory's own name contains "STATE":
  // searching it again would replace without end.
  for (size_t at = 0; (at = script.find("STATE", at)) != std::string::npos; at += state.size()) {
    script.replace(at, 5, state);
  }
  const std::string path = dir_ + "/bin/" + name;
  if (auto st = core::WriteFileAtomic(path, script, 0755); !st) {
    ADD_FAILURE() << st.error().Message();
  }
}

std::string StandInTools::State(std::string_view relpath) const {
  return dir_ + "/state/" + std::string(relpath);
}

void StandInTools::RecordQueries() const {
  if (auto st = core::WriteFileAtomic(State("record-queries"), "", 0644); !st) {
    ADD_FAILURE() << st.error().Message();
  }
}

std::vector<std::string> StandInTools::Calls() const {
  return core::SplitLines(core::ReadFile(State("calls")).value_or(""));
}

std::string StandInTools::SearchPath() const {
  const char* path = std::getenv("PATH");
  return dir_ + "/bin:" + (path == nullptr ? "/usr/bin:/bin" : path);
}

std::shared_ptr<FakeCommander> StandInTools::Commander() const {
  auto fake = std::make_shared<FakeCommander>();
  // The rule holds its own copy of the bin path, so it does not depend on this object's lifetime.
  // The file is looked up on each call, so tools added after the commander was made are found too.
  fake->OnAny([bin = dir_ + "/bin/"](const FakeCall& call) -> FakeReply {
    const std::string path = bin + call.program;
    struct stat st {};
    // A name with a slash is refused even if such a file exists, which keeps "../x" from reaching
    // outside bin.
    if (call.program.find('/') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
      return {.error = call.program + ": not in a test"};
    }
    system::Captured out =
        system::capture(core::Context::Background(), system::Exec(), path, call.args);
    // Output is kept even when the script fails; the error is added to it.
    FakeReply reply{.lines = system::Lines(out.Text)};
    if (!out.ok()) reply.error = out.Err.error().Message();
    return reply;
  });
  return fake;
}

}  // namespace kelpo::testing
