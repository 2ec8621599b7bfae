#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnock::download {

// One row of the list as it stood when a run began. Program texts, as the list shows them.
struct RunRow {
    std::string title;
    std::string bvid;
    std::string cid;
    std::string quality;  // the quality cell, passed back when a fresh address is asked for
    std::string address;  // the play address as listed
    std::string created;  // the publication time cell, kept in the uploader's record
    // When the listed address was asked for; none: of unknown age, asked again before use.
    std::optional<std::chrono::steady_clock::time_point> addressObtained;
    // The size the play address announced; 0 or below: not announced.
    std::int64_t announcedSize = -1;
    // Downloaded by this run; the other rows are there for the file names alone.
    bool wanted = false;
};

// What a run works from, taken on the window thread at the start, so that no worker ever reads
// the window back and a list changed meanwhile does not change the run.
struct RunInput {
    std::string author;  // the uploader's name as the window shows it
    // Every listed row, at its place in the list: names are made from the whole list.
    std::vector<RunRow> rows;
};

}  // namespace varnock::download
