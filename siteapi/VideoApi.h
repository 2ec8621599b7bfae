#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/TransportFailure.h"
#include "siteapi/SiteSettings.h"

namespace varnock::siteapi {

// Videos on one page of an uploader's list, as the list request asks for them.
inline constexpr int kListPageSize = 30;

// The play address answer of one video. Texts are program text.
struct PlayInfo {
    std::string quality;     // quality code granted, e.g. "64"
    std::string url;         // the download address
    std::string backupUrl;   // the second backup address
    std::string timelength;  // milliseconds
    std::string size;        // bytes
    // When it was asked for; the site's addresses stop working some time after. Not part of
    // the answer: two answers alike are equal whenever they came.
    std::chrono::steady_clock::time_point obtained{};

    bool operator==(const PlayInfo& other) const {
        return quality == other.quality && url == other.url && backupUrl == other.backupUrl &&
               timelength == other.timelength && size == other.size;
    }
};

// One part of a video as the part list names it. Program text.
struct VideoPart {
    std::string cid;    // verbatim from the answer
    std::string title;  // as the site wrote it, not yet fit for a file name

    bool operator==(const VideoPart&) const = default;
};

// One listed video, in the order the fields are kept. Texts are program text.
struct VideoEntry {
    std::string typeId;  // "typeid" is a C++ keyword
    std::string pic;
    std::string play;
    std::string description;
    std::string title;  // already passed through SanitizeFileName
    std::string length;
    std::string bvid;
    std::string cid;
    std::string created;
    PlayInfo playInfo;
    // Every part, the first first; empty when the part list did not read.
    std::vector<VideoPart> parts;
    // The video's member of the list answer as the site sent it (UTF-8, compact, its member
    // order kept); empty when the answer was no valid UTF-8 JSON.
    std::string listJson;

    bool operator==(const VideoEntry&) const = default;
};

// How a page request ended, for the operator to act on.
enum class ListCause {
    Listed,           // the answer was read and lists videos
    CannotConnect,    // no answer came; `transport` says why
    Refused,          // the site refused (412, 429, a verification page) until the pacer gave up
    UnknownUploader,  // the site answered that it knows no such uploader
    NoUploads,        // the uploader is known and has nothing uploaded
    Unreadable,       // an answer came that is not the JSON expected
    Stopped,          // StopListing was called before the answer came
};

struct ListOutcome {
    ListCause cause = ListCause::Listed;
    http::TransportFailure transport = http::TransportFailure::None;
    int status = 0;            // the answer's HTTP status; 0 when none came
    std::string pageTitle{};   // an HTML answer's title, program text
    std::string firstBytes{};  // an unreadable answer's first bytes (at most 80), raw
};

// The title with every "<", ">", "/", "\", "|", ":", '"', "*" and "?" removed; the second byte
// of a double-byte character is never taken for one of them. Nothing else changes.
std::string SanitizeFileName(std::string_view title);

// The cid of the video's first part, taken verbatim from the part-list answer; "" when there is
// none. With a pacer the request waits its turn, and a refusal is sat out and asked again. A set
// stop ends the waits and sends nothing.
std::string FetchPartCid(const SiteSettings& site, std::string_view bvid,
                         RequestPacer* pacer = nullptr, const std::atomic<bool>* stop = nullptr);

// Every part of the video, the first first, from the same request; empty when the answer lists
// none or does not read.
std::vector<VideoPart> FetchParts(const SiteSettings& site, std::string_view bvid,
                                  RequestPacer* pacer = nullptr,
                                  const std::atomic<bool>* stop = nullptr);

// Asks for the video's play address at quality (below 16: 80). Fills playInfo and returns the
// address when the answer is JSON; otherwise returns "" and leaves playInfo as it was.
std::string FetchPlayAddress(const SiteSettings& site, std::string_view bvid, std::string_view cid,
                             int quality = 0, PlayInfo* playInfo = nullptr,
                             RequestPacer* pacer = nullptr,
                             const std::atomic<bool>* stop = nullptr);

// Which listed videos a listing asks about (part list and play address) as it lists them.
enum class Resolve {
    None,         // none: the rows carry what the list page gives
    NotArchived,  // those the plan's isArchived does not hold for
    All,
};

// What ListUploader lists.
struct ListingPlan {
    std::string uid;
    int firstPage = 1;  // 0 counts as 1
    int lastPage = 0;   // 0: every page
    int quality = 80;
    // True for a listed video the caller already has; empty: none is. Called on the calling
    // thread only.
    std::function<bool(const VideoEntry&)> isArchived;
    // Called on the calling thread with the uploader's name once the first page has listed,
    // before isArchived is; it may ready what isArchived reads (the uploader's folder).
    std::function<void(const std::string& author)> onFirstPage;
    // Only the videos that are not archived, newest first: the listing stops at the first page
    // whose oldest video is archived (where earlier runs left off), and the next page is asked
    // only once the one before ended in a new video.
    bool newOnly = false;
    Resolve resolve = Resolve::None;
};

struct PageFailure {
    int page = 0;
    ListOutcome outcome;
};

struct Listing {
    int total = 0;  // the uploader's uploads as the first page gives them; 0: not listed
    std::string author;
    ListOutcome first;                  // why the first page was or was not listed
    std::vector<VideoEntry> entries;    // every listed page's, in list order
    std::vector<PageFailure> failures;  // later pages that could not be listed
    int lastListed = 0;                 // the last page asked for
    bool stopped = false;               // StopListing came before the end
};

// Lists pages of one uploader's videos. Part-list and play-address requests, and the list
// requests of later pages, run on up to pageParallelism workers that live as long as the
// client, each on its own reused connection; the records come back in list order either way.
//
// Threading: one listing at a time; FetchVideoPage and ListUploader block their caller (pumping
// the window while they wait for the workers). ResolveEntries may run beside a listing.
class VideoApi {
public:
    explicit VideoApi(SiteSettings site);
    ~VideoApi();
    VideoApi(const VideoApi&) = delete;
    VideoApi& operator=(const VideoApi&) = delete;

    const SiteSettings& Site() const { return m_site; }
    // Paces every request of this client; a download run shares it so that a refusal anywhere
    // holds the whole run back.
    const std::shared_ptr<RequestPacer>& Pacer() const { return m_pacer; }

    // Lists page (from 1; 0 counts as 1) of uid's uploads at quality. Returns the uploader's total
    // number of uploads, or 0 when the answer is not JSON: then a log line says so and entries
    // and author stay as they were. author is set only when the total is above 0.
    // outcome, when given, receives why the page was or was not listed.
    int FetchVideoPage(std::string_view uid, int page, int quality,
                       std::vector<VideoEntry>& entries, std::string& author,
                       ListOutcome* outcome = nullptr);

    // One list request: the page's rows with what the list gives (title, length, plays, time,
    // video id), cid and playInfo left empty. Result and outcome as FetchVideoPage's.
    int ListVideoPage(std::string_view uid, int page, std::vector<VideoEntry>& entries,
                      std::string& author, ListOutcome* outcome = nullptr);

    // Lists the pages of the plan. The first page is asked alone (it tells how many there
    // are); the rest are asked several at once, or, with newOnly, each while the rows of the
    // one before are being resolved.
    Listing ListUploader(const ListingPlan& plan);

    // Asks the part list and then the play address at quality of each entry at the given
    // positions, several at once; onResolved(position) follows each, on a worker thread. A set
    // stop (null: the client's) ends it early, leaving the rest as they were. Any thread.
    void ResolveEntries(std::vector<VideoEntry>& entries, const std::vector<std::size_t>& which,
                        int quality, const std::function<void(std::size_t)>& onResolved = {},
                        const std::atomic<bool>* stop = nullptr);

    // Ends the listing's waits (cool-down, request gap) and its remaining requests at once;
    // the page then comes back as Stopped. Lasts until AllowListing. Any thread.
    void StopListing();
    void AllowListing();
    // How many videos of the page being listed are complete, of how many; 0 of 0 between pages.
    int PageDone() const { return m_pageDone.load(); }
    int PageSize() const { return m_pageSize.load(); }

private:
    class Workers;
    class Batch;

    // Runs task on a worker, or here when there are none; urgent tasks go before the others.
    void Run(Batch& batch, std::function<void()> task, bool urgent = false);

    SiteSettings m_site;
    std::shared_ptr<RequestPacer> m_pacer;
    std::unique_ptr<Workers> m_workers;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_pageDone{0};
    std::atomic<int> m_pageSize{0};
};

}  // namespace varnock::siteapi
