/*
 * Wraps a temporary file that a run writes to through File(); Text() reads back everything written
 * so far as one string, and the destructor closes the file.
 */
#pragma once

#include <cstdio>
#include <string>

namespace varnock::testsupport {

// A stream a run writes to, read back after.
class Capture {
public:
    Capture() : m_file(std::tmpfile()) {}
    ~Capture() { std::fclose(m_file); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::FILE* File() const { return m_file; }
    std::string Text() const {
        // Flushes buffered writes before rewinding, or the read would miss them.
        std::fflush(m_file);
        std::rewind(m_file);
        std::string text;
        char block[4096];
        for (std::size_t got; (got = std::fread(block, 1, sizeof block, m_file)) > 0;) {
            text.append(block, got);
        }
        return text;
    }

private:
    std::FILE* m_file;
};

}  // namespace varnock::testsupport
