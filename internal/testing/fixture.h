// ReadFixture: the bytes of a file under a test's testdata directory.
#pragma once

#include <string>

namespace kelpo::testing {

// ReadFixture gives the whole content of dir/name, byte for byte; a file that cannot
// be read is a test failure and gives "". Tests pass their KELPO_TESTDATA_DIR.
std::string ReadFixture(const std::string& dir, const std::string& name);

}  // namespace kelpo::testing
