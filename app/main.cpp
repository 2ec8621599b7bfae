#include <cstdio>

int main() {
    std::puts(
        "Varnock: the engine libraries are built (text, JSON, regex, charset, HTTP, thread pool),\n"
        "but the window is not there yet, so there is nothing to show. Run the test command to\n"
        "exercise what exists.");
    return 0;
}
