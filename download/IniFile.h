#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnock::download {

// A private-profile (INI) file: "[section]" lines and "key=value" lines, CR LF or LF line ends,
// names matched without regard to letter case (ASCII letters outside double-byte characters),
// the first of two equal names wins, lines starting with ";" are comments. Texts are program
// text (GB18030 bytes); the path is UTF-8.
//
// Writing never edits the file in place: the whole new text goes to a temporary file beside it,
// which is then renamed over the old one, so a crash or a full disk leaves the old file whole.
// Writers hold an exclusive lock on "<path>.lock" from reading the file to the rename, so two
// processes (or threads) writing different sections both keep their change.
class IniFile {
public:
    // Values are read through a buffer of this many bytes, the last one for the terminator.
    static constexpr std::size_t kReadBuffer = 10240;

    explicit IniFile(std::string path);

    const std::string& Path() const { return m_path; }

    // The value of key in section, cut to kReadBuffer - 1 bytes; fallback when the file, the
    // section or the key is missing.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view fallback = {}) const;
    // Section names in file order, each once.
    std::vector<std::string> SectionNames() const;
    // Replaces the key's value or adds the key (at the end of its section) or the section (at the
    // end of the file), creating the file. False when a name or the value cannot be written as
    // one line, or the file cannot be written; then error, when given, is the errno of the
    // write that failed (0 for a name or value refused).
    bool WriteString(std::string_view section, std::string_view key, std::string_view value,
                     int* error = nullptr);

private:
    std::string m_path;
};

// The pure text rules behind IniFile, for tests and for the file's own use.
namespace ini {
bool NamesEqual(std::string_view a, std::string_view b);
// The raw value, or false when the section or key is not there.
bool FindValue(std::string_view text, std::string_view section, std::string_view key,
               std::string& value);
std::vector<std::string> SectionNames(std::string_view text);
// The text with the value set, lines kept as they were; new lines use the text's line end
// (CR LF for an empty text).
std::string WithValue(std::string_view text, std::string_view section, std::string_view key,
                      std::string_view value);
}  // namespace ini

}  // namespace varnock::download
