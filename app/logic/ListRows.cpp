/*
 * Builds the window's list rows for newly listed videos and checks each one against the folder's
 * archive. Also maps a row back to what a run needs, and makes a listing plan that knows what the
 * uploader's folder already holds. ListRows reads the archive once per call and then fills the
 * cells entry by entry. Its state and archived-quality cells rest on the same file-name list a run
 * would use. ArchiveAwarePlan's two callbacks share one set: onFirstPage fills it and isArchived
 * reads it, so isArchived answers false for every entry until onFirstPage has run.
 */
#include "app/logic/ListRows.h"

#include <memory>

#include "app/logic/Filters.h"
#include "app/logic/FreshAddress.h"
#include "app/logic/NumberText.h"
#include "datautil/Encoding.h"
#include "download/Archive.h"
#include "download/TargetPath.h"

namespace varnock::app {

std::vector<ListCells> ListRows(const std::vector<download::ListedVideo>& earlier,
                                const std::vector<siteapi::VideoEntry>& entries,
                                const std::string& folder, const ClockStyle& clock, bool allParts) {
    // Earlier rows come first, so names are made over the earlier and new rows together.
    std::vector<download::ListedVideo> listed = earlier;
    listed.reserve(earlier.size() + entries.size());
    for (const siteapi::VideoEntry& entry : entries) {
        listed.push_back({entry.title, entry.bvid});
    }
    const std::vector<std::string> names =
        download::VideoFileNames(listed, download::ArchivedFilesPresent(folder));
    // A file the archive records at another size was cut short: it is not downloaded.
    const download::LastEntries archived = download::LastArchiveEntries(folder);
    const download::PartEntries parts = download::LastPartEntries(folder);
    std::vector<ListCells> rows;
    rows.reserve(entries.size());
    // Numbering continues after the earlier rows: with 3 earlier rows, the first new row shows id
    // 4 and takes names[3].
    std::size_t row = earlier.size();
    for (const siteapi::VideoEntry& entry : entries) {
        ListCells cells;
        cells[download::kIdColumn] = std::to_string(row + 1);
        cells[download::kTitleColumn] = entry.title;
        cells[download::kLengthColumn] = entry.length;
        cells[download::kPlaysColumn] = PlayCountText(entry.play);
        cells[download::kCreatedColumn] = TimestampToText(entry.created, clock);
        cells[download::kBvidColumn] = entry.bvid;
        cells[download::kCidColumn] = entry.cid;
        cells[download::kQualityColumn] = QualityLabel(entry.playInfo.quality);
        const std::string bvid = datautil::Utf8FromText(entry.bvid);
        // Every part wanted and the part list not asked yet: only the run can tell.
        const bool partsKnown = !allParts || !entry.parts.empty();
        const bool whole = download::IsWholeOnDisk(archived, bvid, folder, names[row]);
        // With allParts, every part after the first must also be whole according to the archive's
        // part entries.
        if (partsKnown && whole &&
            (!allParts || download::PartsWholeOnDisk(parts, bvid, LaterPartCids(entry), folder))) {
            cells[download::kStateColumn] = datautil::TextFromUtf8("已下载");
        }
        // Not asked of the site: the archive says what it was downloaded at.
        if (const auto found = archived.find(bvid);
            cells[download::kQualityColumn].empty() && found != archived.end() && whole) {
            cells[download::kQualityColumn] = datautil::TextFromUtf8(found->second.quality);
        }
        cells[download::kAddressColumn] = entry.playInfo.url;
        rows.push_back(std::move(cells));
        ++row;
    }
    return rows;
}

// Copies six cells; every other RunRow field stays at its default for the caller to set.
download::RunRow RunRowOf(const ListCells& cells) {
    download::RunRow row;
    row.title = cells[download::kTitleColumn];
    row.bvid = cells[download::kBvidColumn];
    row.cid = cells[download::kCidColumn];
    row.quality = cells[download::kQualityColumn];
    row.address = cells[download::kAddressColumn];
    row.created = cells[download::kCreatedColumn];
    return row;
}

siteapi::ListingPlan ArchiveAwarePlan(const std::string& dataDir, const std::string& uid) {
    // Shared by the two calls, which the plan's copies keep alive.
    auto archived = std::make_shared<download::ArchivedNames>();
    siteapi::ListingPlan plan;
    plan.uid = uid;
    // The folder is the one VideoTargetPath gives for this author and uid with an empty name. Each
    // call replaces the set rather than merging into it.
    plan.onFirstPage = [archived, dataDir, uid](const std::string& author) {
        *archived = download::ArchivedFilesPresent(
            download::VideoTargetPath(dataDir, author, uid, "").folder);
    };
    plan.isArchived = [archived](const siteapi::VideoEntry& entry) {
        return archived->contains(datautil::Utf8FromText(entry.bvid));
    };
    return plan;
}

}  // namespace varnock::app
