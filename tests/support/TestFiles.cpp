/*
 * File helpers for tests that give empty results instead of throwing.
 */
#include "TestFiles.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace varnock::testsupport {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields no bytes, so the result is "".
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ignored;
    // With the error_code form, a missing folder gives an end iterator and the loop runs zero
    // times.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

}  // namespace varnock::testsupport
