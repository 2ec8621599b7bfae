/*
 * Reads and writes the window-state file: a tag line, a geometry line of four numbers, a columns
 * line of widths, then optional key-value lines. Reading rejects the whole file on the first
 * deviation, such as a wrong tag, a non-number, an out-of-range value or a malformed choice line.
 * Unknown keys on choice lines are skipped. Writing produces the same layout and leaves out
 * choices that are 0 or empty, so reading them back yields those defaults again.
 */
#include "app/WindowState.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/logic/NumberText.h"
#include "download/DurableFile.h"
#include "download/OwnFiles.h"

namespace varnock::app {

namespace {

// The first line must match exactly; a file with any other tag is not used.
constexpr std::string_view kTag = "varnock-state 1";
// Beyond any screen; a larger number is a damaged file.
constexpr int kLargest = 100000;

// True only when the stream stopped at its end, meaning every token was an int: "1 2 x" and an
// out-of-range number both stop earlier and fail.
bool ReadNumbers(std::istringstream& in, std::vector<int>& numbers) {
    int number = 0;
    while (in >> number) {
        numbers.push_back(number);
    }
    return in.eof();
}

}  // namespace

std::optional<WindowState> ReadWindowState(const std::string& path) {
    // A folder or a link in the file's place is reported and not used.
    std::string text;
    // Anything other than a successful read, a missing file included, yields nothing.
    if (download::ReadOwnFile(path, text) != download::OwnFileRead::Read) {
        return std::nullopt;
    }
    std::istringstream in(text);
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
    // For example "geometry 10 20 800 600" and "columns 44 200 45". The columns line may hold no
    // widths at all.
    if (!(geometry >> key) || key != "geometry" || !ReadNumbers(geometry, box) || box.size() != 4 ||
        !(columns >> key) || key != "columns" || !ReadNumbers(columns, state.columns)) {
        return std::nullopt;
    }
    state.x = box[0];
    state.y = box[1];
    state.width = box[2];
    state.height = box[3];
    // Inclusive bounds: x and y may run from -100000 to 100000, width and height from 1, and
    // column widths from 0, all up to 100000.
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
    // The choices, each on a line of its own; a key a later version adds is passed over.
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream choice(line);
        std::string value;
        // A blank line has no key, so it rejects the whole file.
        if (!(choice >> key)) {
            return std::nullopt;
        }
        if (key != "quality" && key != "threads" && key != "uid") {
            continue;
        }
        // Exactly one value must follow the key; anything after it rejects the file.
        if (!(choice >> value) || !(choice >> std::ws).eof()) {
            return std::nullopt;
        }
        if (key == "quality") {
            // Only these four codes are kept; any other value becomes -1 and is rejected below.
            state.quality = value == "16" || value == "32" || value == "64" || value == "80"
                                ? std::stoi(value)
                                : -1;
        } else if (key == "threads") {
            // At most two digits, so "05" reads as 5, while "0" gives 0, which is the same as
            // having no thread choice.
            const bool digits =
                value.size() <= 2 && value.find_first_not_of("0123456789") == std::string::npos;
            state.threads = digits ? std::stoi(value) : -1;
        } else if (key == "uid") {
            const std::optional<std::string> uid = ParseUid(value);
            // A UID that ParseUid rejects or rewrites in any way rejects the file.
            if (!uid || *uid != value) {
                return std::nullopt;
            }
            state.uid = *uid;
        }
        // Checked after each line, so a bad quality or a thread count above 20 ends the read. A
        // repeated key leaves its last value.
        if (state.quality < 0 || state.threads < 0 || state.threads > 20) {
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
    // Only positive choices are written, so a 0 stays absent and reads back as 0.
    if (state.quality > 0) {
        out << "quality " << state.quality << '\n';
    }
    if (state.threads > 0) {
        out << "threads " << state.threads << '\n';
    }
    if (!state.uid.empty()) {
        out << "uid " << state.uid << '\n';
    }
    const int cause = download::WriteFileAtomically(path, out.str());
    // error is touched only on failure.
    if (cause != 0 && error != nullptr) {
        *error = cause;
    }
    return cause == 0;
}

}  // namespace varnock::app
