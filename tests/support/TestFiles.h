#pragma once

#include <set>
#include <string>

namespace varnock::testsupport {

// The whole file as bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// The names of the entries directly in folder; none when it cannot be read.
std::set<std::string> FilesIn(const std::string& folder);

}  // namespace varnock::testsupport
