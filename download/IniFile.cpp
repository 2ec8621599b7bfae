#include "download/IniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "download/DurableFile.h"
#include "download/OwnFiles.h"

namespace varnock::download {

namespace {

struct Line {
    std::size_t begin = 0;     // offset of the line in the text
    std::size_t end = 0;       // offset past its line end
    std::string_view content;  // without the line end
};

std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t newline = text.find('\n', begin);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::size_t contentEnd = newline == std::string_view::npos ? text.size() : newline;
        if (contentEnd > begin && text[contentEnd - 1] == '\r') {
            --contentEnd;
        }
        lines.push_back({begin, end, text.substr(begin, contentEnd - begin)});
        begin = end;
    }
    return lines;
}

std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The name of a "[name]" line, or false.
bool SectionOf(std::string_view line, std::string_view& name) {
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() != '[') {
        return false;
    }
    const std::size_t close = trimmed.find(']');
    name = Trim(
        trimmed.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return true;
}

// The key and raw value of a "key=value" line, or false for comments and other lines.
bool KeyOf(std::string_view line, std::string_view& key, std::string_view& value) {
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';') {
        return false;
    }
    const std::size_t equals = trimmed.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    key = Trim(trimmed.substr(0, equals));
    value = Trim(trimmed.substr(equals + 1));
    return true;
}

char FoldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length of the GB18030 character at text[i]: a trail byte in the ASCII range belongs to its
// lead byte and is never folded.
std::size_t CharLength(std::string_view text, std::size_t i) {
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    if (byte(i) < 0x81 || byte(i) == 0xFF || i + 1 >= text.size()) {
        return 1;
    }
    if (byte(i + 1) >= 0x30 && byte(i + 1) <= 0x39 && i + 3 < text.size()) {
        return 4;
    }
    return 2;
}

std::string_view LineEndOf(std::string_view text) {
    if (text.find("\r\n") != std::string_view::npos) {
        return "\r\n";
    }
    return text.find('\n') != std::string_view::npos ? "\n" : "\r\n";
}

bool OneLine(std::string_view text) {
    return text.find_first_of("\r\n") == std::string_view::npos;
}

// A missing file reads as empty; a folder or a link in its place does not read (and is
// reported), so it is neither shown as empty nor replaced by a write.
bool ReadWholeFile(const std::string& path, std::string& text) {
    return ReadOwnFile(path, text) != OwnFileRead::Unusable;
}

class FileLock {
public:
    explicit FileLock(const std::string& path) : m_fd(OpenOwnLockFile(path)) {
        if (m_fd >= 0) {
            while (::flock(m_fd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    ::close(m_fd);
                    m_fd = -1;
                    break;
                }
            }
        }
    }
    ~FileLock() {
        if (m_fd >= 0) {
            ::close(m_fd);  // releases the lock
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool IsHeld() const { return m_fd >= 0; }

private:
    int m_fd;
};

}  // namespace

namespace ini {

bool NamesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size();) {
        const std::size_t length = CharLength(a, i);
        if (length == 1) {
            if (FoldAscii(a[i]) != FoldAscii(b[i])) {
                return false;
            }
        } else if (a.substr(i, length) != b.substr(i, length)) {
            return false;
        }
        i += length;
    }
    return true;
}

bool FindValue(std::string_view text, std::string_view section, std::string_view key,
               std::string& value) {
    bool inSection = false;
    bool seenSection = false;
    for (const Line& line : SplitLines(text)) {
        std::string_view name;
        if (SectionOf(line.content, name)) {
            // Only the first section of a name counts, as with the platform's functions.
            if (inSection) {
                return false;
            }
            inSection = !seenSection && NamesEqual(name, section);
            seenSection = seenSection || inSection;
            continue;
        }
        std::string_view lineKey;
        std::string_view lineValue;
        if (inSection && KeyOf(line.content, lineKey, lineValue) && NamesEqual(lineKey, key)) {
            if (lineValue.size() >= 2 && (lineValue.front() == '"' || lineValue.front() == '\'') &&
                lineValue.back() == lineValue.front()) {
                lineValue = lineValue.substr(1, lineValue.size() - 2);
            }
            value.assign(lineValue);
            return true;
        }
    }
    return false;
}

std::vector<std::string> SectionNames(std::string_view text) {
    std::vector<std::string> names;
    for (const Line& line : SplitLines(text)) {
        std::string_view name;
        if (!SectionOf(line.content, name)) {
            continue;
        }
        bool known = false;
        for (const std::string& seen : names) {
            known = known || NamesEqual(seen, name);
        }
        if (!known) {
            names.emplace_back(name);
        }
    }
    return names;
}

std::string WithValue(std::string_view text, std::string_view section, std::string_view key,
                      std::string_view value) {
    const std::string_view eol = LineEndOf(text);
    std::string newLine(key);
    newLine.append("=").append(value);

    const std::vector<Line> lines = SplitLines(text);
    std::size_t i = 0;
    std::string_view name;
    while (i < lines.size() && !(SectionOf(lines[i].content, name) && NamesEqual(name, section))) {
        ++i;
    }
    std::string result;
    if (i == lines.size()) {
        result.assign(text);
        if (!result.empty() && result.back() != '\n') {
            result.append(eol);
        }
        result.append("[").append(section).append("]").append(eol);
        return result.append(newLine).append(eol);
    }
    // New keys go after the section's last non-blank line, before the blank lines that part it
    // from the next section.
    std::size_t insertAt = lines[i].end;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
        if (SectionOf(lines[j].content, name)) {
            break;
        }
        std::string_view lineKey;
        std::string_view lineValue;
        if (KeyOf(lines[j].content, lineKey, lineValue) && NamesEqual(lineKey, key)) {
            result.assign(text.substr(0, lines[j].begin));
            result.append(newLine);
            // The line keeps its own line end, or gets none when it was the file's last line.
            result.append(text.substr(lines[j].begin + lines[j].content.size()));
            return result;
        }
        if (!Trim(lines[j].content).empty()) {
            insertAt = lines[j].end;
        }
    }
    result.assign(text.substr(0, insertAt));
    if (!result.empty() && result.back() != '\n') {
        result.append(eol);
    }
    result.append(newLine).append(eol);
    return result.append(text.substr(insertAt));
}

}  // namespace ini

IniFile::IniFile(std::string path) : m_path(std::move(path)) {}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view fallback) const {
    std::string text;
    std::string value;
    if (!ReadWholeFile(m_path, text) || !ini::FindValue(text, section, key, value)) {
        value.assign(fallback);
    }
    if (value.size() > kReadBuffer - 1) {
        value.resize(kReadBuffer - 1);
    }
    return value;
}

std::vector<std::string> IniFile::SectionNames() const {
    std::string text;
    if (!ReadWholeFile(m_path, text)) {
        return {};
    }
    return ini::SectionNames(text);
}

bool IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value,
                          int* error) {
    const auto fail = [error](int cause) {
        if (error != nullptr) {
            *error = cause;
        }
        return false;
    };
    if (section.empty() || key.empty() || !OneLine(section) || !OneLine(key) || !OneLine(value) ||
        section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos ||
        Trim(section) != section || Trim(key) != key || key.front() == ';') {
        return fail(0);
    }
    const FileLock lock(m_path + ".lock");
    if (!lock.IsHeld()) {
        return fail(errno);
    }
    // Read under the lock: another copy of the program may have written since we last looked.
    std::string text;
    if (!ReadWholeFile(m_path, text)) {
        return fail(errno);
    }
    // One temporary name is enough while the lock is held; a leftover from a crash is emptied.
    if (const int cause = WriteFileAtomically(m_path, ini::WithValue(text, section, key, value));
        cause != 0) {
        return fail(cause);
    }
    return true;
}

}  // namespace varnock::download
