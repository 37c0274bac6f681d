// StandInTools: shell-script stand-ins for tools that cannot run on the test machine
// (the Raspberry Pi bootloader tools, an NFS server's exportfs), run for real as child
// processes, so that a traced plan shows which of them started and a real run leaves
// their effects in the test's directory alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fake_commander.h"

namespace kelpo::testing {

// rpi-eeprom-config: without arguments it prints STATE/config (absent: it fails as
// on a board without an EEPROM bootloader), reading it with shell builtins alone so
// that its query mode starts no other program; "--apply FILE" copies FILE to
// STATE/applied and says so.
extern const std::string_view kEepromConfigStandIn;
// rpi-eeprom-update: prints STATE/update-output, then installs
// STATE/config-after-update, when there is one, as the new configuration.
extern const std::string_view kEepromUpdateStandIn;
// exportfs: changes nothing.
extern const std::string_view kExportfsStandIn;

// StandInTools keeps its scripts in DIR/bin and their state in DIR/state. Each
// stand-in appends its calls ("NAME ARGS") to STATE/calls; the query mode of
// rpi-eeprom-config only after RecordQueries, since a plan's trace counts every
// write. Not for concurrent use while stand-ins are added.
class StandInTools {
 public:
  explicit StandInTools(std::string dir);

  // Installs the stand-in `name`: body is a /bin/sh script in which every "STATE"
  // names the state directory.
  void Add(const std::string& name, std::string_view body) const;
  // The path of relpath in the state directory.
  std::string State(std::string_view relpath) const;
  // From now on the query mode of rpi-eeprom-config records its calls too.
  void RecordQueries() const;
  // The recorded calls, in order.
  std::vector<std::string> Calls() const;
  // The search path with the stand-ins first, for a handler that looks a tool up.
  std::string SearchPath() const;

  // A commander that runs the stand-ins by their paths and refuses every other
  // program ("NAME: not in a test"), unless a rule the test adds answers first.
  std::shared_ptr<FakeCommander> Commander() const;

 private:
  std::string dir_;
};

}  // namespace kelpo::testing
