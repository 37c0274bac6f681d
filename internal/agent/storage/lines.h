// Line splitting for the files and tool outputs that the storage tasks rewrite.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelpo::storage::internal {

// splitAll splits text at every "\n" and keeps the piece after the last one, empty or
// not, so that joining the pieces with "\n" gives the text back unchanged.
std::vector<std::string> splitAll(std::string_view text);

}  // namespace kelpo::storage::internal
