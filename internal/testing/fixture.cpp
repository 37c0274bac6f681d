/*
 * Reads a file in binary mode through a string stream; the text is empty if the file cannot be
 * opened.
 */
#include "internal/testing/fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelpo::testing {

std::string ReadFixture(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/" + name, std::ios::binary);
  // EXPECT rather than ASSERT, since ASSERT macros return without a value.
  EXPECT_TRUE(in.good()) << "cannot read fixture " << dir << "/" << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kelpo::testing
