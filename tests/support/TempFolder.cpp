/*
 * Makes a uniquely named folder under the system temporary directory and removes it recursively on
 * destruction.
 */
#include "TempFolder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace varnock::testsupport {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnock-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern becomes the real path. On failure m_path stays
    // empty and IsValid is false.
    if (mkdtemp(pattern.data()) != nullptr) {
        m_path = pattern;
    }
}

TempFolder::~TempFolder() {
    if (!m_path.empty()) {
        std::error_code ignored;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_path, ignored);
    }
}

std::string TempFolder::File(const std::string& name) const {
    return m_path + "/" + name;
}

bool TempFolder::WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

}  // namespace varnock::testsupport
