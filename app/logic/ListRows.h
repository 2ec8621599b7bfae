#pragma once

#include <array>
#include <string>
#include <vector>

#include "app/logic/TimeText.h"
#include "download/ListColumns.h"
#include "download/RunInput.h"
#include "download/TargetNames.h"
#include "siteapi/VideoApi.h"

namespace varnock::app {

// One row of the video list, a cell per column (program text).
using ListCells = std::array<std::string, download::kListColumns>;

// The rows of entries listed after the rows already there (earlier, in list order): numbered on
// from them, with "已下载" where the row's file is whole in folder. File names are made as the
// download run makes them, over the whole list and consulting the folder's archive, so that
// "已下载" here and the file a run writes are one file. With allParts, a video is downloaded only
// when each of its later parts is whole too.
std::vector<ListCells> ListRows(const std::vector<download::ListedVideo>& earlier,
                                const std::vector<siteapi::VideoEntry>& entries,
                                const std::string& folder, const ClockStyle& clock,
                                bool allParts = false);

// A plan for listing uid that knows, once the first page names the uploader, which videos the
// uploader's folder in dataDir already holds (its archive).
siteapi::ListingPlan ArchiveAwarePlan(const std::string& dataDir, const std::string& uid);

// What a run is given of a listed row: its cells. Size, address age and whether it is wanted
// are the caller's to add.
download::RunRow RunRowOf(const ListCells& cells);

}  // namespace varnock::app
