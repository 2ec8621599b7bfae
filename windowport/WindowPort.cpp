/*
 * Keeps the process's window pointer in an atomic and routes the free PumpMessages and AppendLog
 * calls to it, doing nothing while none is installed.
 */
#include "windowport/WindowPort.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

namespace varnock::windowport {

namespace {
std::atomic<WindowPort*> g_window{nullptr};
}

void InstallWindow(WindowPort* window) {
    // Release pairs with the acquire in InstalledWindow, so a thread that sees the pointer also
    // sees the window's construction.
    g_window.store(window, std::memory_order_release);
}

WindowPort* InstalledWindow() {
    return g_window.load(std::memory_order_acquire);
}

void PumpMessages() {
    if (WindowPort* window = InstalledWindow()) {
        window->PumpMessages();
    }
}

void AppendLog(std::string_view text) {
    WindowPort* window = InstalledWindow();
    if (window == nullptr) {
        return;
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r keeps the conversion per call, since log lines come from several threads.
    localtime_r(&now, &local);
    // "：" is A3 BA in program text.
    char prefix[32];
    // The two-digit fields and two-byte colons fill 12 bytes plus the terminator, well within 32.
    std::snprintf(prefix, sizeof prefix, "%02d\xA3\xBA%02d\xA3\xBA%02d\xA3\xBA", local.tm_hour,
                  local.tm_min, local.tm_sec);
    std::string line(prefix);
    line.append(text);
    line.append("\r\n");
    window->AppendLog(line);
}

}  // namespace varnock::windowport
