#include "windowport/WindowPort.h"

#include <atomic>

namespace varnock::windowport {

namespace {
std::atomic<WindowPort*> g_window{nullptr};
}

void InstallWindow(WindowPort* window) {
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

}  // namespace varnock::windowport
