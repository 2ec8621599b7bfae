#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::app {

// Where the window was and how wide the list's columns were, kept across runs in a file of the
// program's own beside the settings file, so that the user's settings file is never rewritten.
struct WindowState {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<int> columns;  // widths of the video list's columns, in order
};

inline constexpr std::string_view kWindowStateFileName = "varnock.state";

// Nothing when the file is missing or broken in any way; a broken file is simply not used.
std::optional<WindowState> ReadWindowState(const std::string& path);

// Through a temporary file renamed over the old one, so that a crash leaves the old state or the
// new one, never half of one. False when it could not be written; error, when given, then
// holds the errno.
bool WriteWindowState(const std::string& path, const WindowState& state, int* error = nullptr);

}  // namespace varnock::app
