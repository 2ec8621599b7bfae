#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::app {

// Where the window was, how wide the list's columns were and the user's last choices, kept
// across runs in a file of the program's own in the data folder, apart from the settings file,
// which only the user and the settings dialog write.
struct WindowState {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<int> columns;  // widths of the video list's columns, in order
    // The last quality code, thread count and UID; 0 or empty when the file has none (a file
    // of an older version), so that the first-start choices apply.
    int quality = 0;
    int threads = 0;
    std::string uid;
};

inline constexpr std::string_view kWindowStateFileName = "varnock.state";

// Nothing when the file is missing or broken in any way; a broken file is simply not used.
std::optional<WindowState> ReadWindowState(const std::string& path);

// Through a temporary file renamed over the old one, so that a crash leaves the old state or the
// new one, never half of one. False when it could not be written; error, when given, then
// holds the errno.
bool WriteWindowState(const std::string& path, const WindowState& state, int* error = nullptr);

}  // namespace varnock::app
