#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/TransportSettings.h"
#include "siteapi/RequestPacer.h"
#include "siteapi/VideoApi.h"

namespace varnock::download {

// What the listing told of a video that its side files keep.
struct VideoMeta {
    std::string listJson;  // its member of the list answer as sent (UTF-8); "" when unknown
    std::vector<siteapi::VideoPart> parts;
    std::string pic;            // cover address, program text
    std::int64_t created = -1;  // publish time, Unix seconds; -1: unknown
};

// The side files of the video file videoName ("X.mp4"): "X.info.json" and "X.jpg", UTF-8 names
// in the same folder.
std::string InfoFileName(const std::string& videoName);
std::string CoverFileName(const std::string& videoName);
std::vector<std::string> SideFileNames(const std::string& videoName);

// The info file's text, UTF-8 JSON: "list" (the list answer's member as the site sent it, its
// member order kept), "parts" (page, cid and title of each), "quality" (as the list showed the
// quality granted), "address" (without its query, whose signature is of no use later) and
// "downloaded" (UTC). quality and address are program text.
std::string InfoJsonText(const VideoMeta& meta, std::string_view quality, std::string_view address,
                         std::int64_t downloadedAt);

// Fetches the cover at url to path, through a temporary file renamed into place, with the web
// origin as Referer, under the site's TLS settings. Returns "" or what went wrong (UTF-8). Any
// thread. Its stall limit runs on clock.
std::string FetchCover(const std::string& url, const std::string& webOrigin,
                       const http::TransportSettings& transport, const std::string& path,
                       const std::atomic<bool>* stop = nullptr,
                       const siteapi::PacerClock& clock = {});

// Sets the file's modification (and access) time; 0 or the errno.
int SetFileTime(const std::string& path, std::int64_t unixSeconds);

}  // namespace varnock::download
