#pragma once

#include <string>

namespace varnock::testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool IsValid() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }
    // Path() + "/" + name.
    std::string File(const std::string& name) const;
    bool WriteFile(const std::string& name, const std::string& content) const;

private:
    std::string m_path;
};

}  // namespace varnock::testsupport
