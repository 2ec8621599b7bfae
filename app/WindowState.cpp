#include "app/WindowState.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "download/DurableFile.h"

namespace varnock::app {

namespace {

constexpr std::string_view kTag = "varnock-state 1";
// Beyond any screen; a larger number is a damaged file.
constexpr int kLargest = 100000;

bool ReadNumbers(std::istringstream& in, std::vector<int>& numbers) {
    int number = 0;
    while (in >> number) {
        numbers.push_back(number);
    }
    return in.eof();
}

}  // namespace

std::optional<WindowState> ReadWindowState(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string tag;
    std::string geometryLine;
    std::string columnsLine;
    if (!std::getline(in, tag) || tag != kTag || !std::getline(in, geometryLine) ||
        !std::getline(in, columnsLine)) {
        return std::nullopt;
    }
    std::istringstream geometry(geometryLine);
    std::istringstream columns(columnsLine);
    std::string key;
    std::vector<int> box;
    WindowState state;
    if (!(geometry >> key) || key != "geometry" || !ReadNumbers(geometry, box) || box.size() != 4 ||
        !(columns >> key) || key != "columns" || !ReadNumbers(columns, state.columns)) {
        return std::nullopt;
    }
    state.x = box[0];
    state.y = box[1];
    state.width = box[2];
    state.height = box[3];
    const auto fits = [](int n, int low) { return n >= low && n <= kLargest; };
    if (!fits(state.x, -kLargest) || !fits(state.y, -kLargest) || !fits(state.width, 1) ||
        !fits(state.height, 1)) {
        return std::nullopt;
    }
    for (const int width : state.columns) {
        if (!fits(width, 0)) {
            return std::nullopt;
        }
    }
    return state;
}

bool WriteWindowState(const std::string& path, const WindowState& state, int* error) {
    std::ostringstream out;
    out << kTag << "\ngeometry " << state.x << ' ' << state.y << ' ' << state.width << ' '
        << state.height << "\ncolumns";
    for (const int width : state.columns) {
        out << ' ' << width;
    }
    out << '\n';
    const int cause = download::WriteFileAtomically(path, out.str());
    if (cause != 0 && error != nullptr) {
        *error = cause;
    }
    return cause == 0;
}

}  // namespace varnock::app
