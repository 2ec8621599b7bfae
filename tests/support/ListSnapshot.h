#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "download/RunInput.h"
#include "windowport/WindowPort.h"

namespace varnock::testsupport {

// What the window's start button hands a run, taken from an in-memory window's cells and
// marks: the checked rows wanted, each with the size and address age known for its video.
inline download::RunInput ListSnapshot(
    windowport::WindowPort& window, const std::string& author,
    const std::map<std::string, std::int64_t, std::less<>>& announcedSizes = {},
    const std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>&
        addressObtained = {}) {
    download::RunInput input;
    input.author = author;
    for (int row = 0; row < window.RowCount(); ++row) {
        download::RunRow listed;
        listed.title = window.CellText(row, 1);
        listed.created = window.CellText(row, 4);
        listed.bvid = window.CellText(row, 5);
        listed.cid = window.CellText(row, 6);
        listed.quality = window.CellText(row, 7);
        listed.address = window.CellText(row, 9);
        if (const auto size = announcedSizes.find(listed.bvid); size != announcedSizes.end()) {
            listed.announcedSize = size->second;
        }
        if (const auto when = addressObtained.find(listed.bvid); when != addressObtained.end()) {
            listed.addressObtained = when->second;
        }
        listed.wanted = window.IsRowChecked(row);
        input.rows.push_back(std::move(listed));
    }
    return input;
}

}  // namespace varnock::testsupport
