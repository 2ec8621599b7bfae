#pragma once

#include <string>
#include <vector>

#include "download/DownloadRun.h"
#include "siteapi/VideoApi.h"

namespace varnock::app {

// How a download run asks for a fresh play address: through the client's site and pacer, at
// the quality the row shows, or at fallbackQuality where it shows none. Keeps what it needs, so
// it outlives the client.
decltype(download::RunSettings::fetchAddress) FreshAddressSource(const siteapi::VideoApi& api,
                                                                 int fallbackQuality);

// How a download run asks the part list of a video the listing gave none of.
decltype(download::RunSettings::fetchParts) PartListSource(const siteapi::VideoApi& api);

// The cids of a listed video's parts after the first, UTF-8 (as the archive has them).
std::vector<std::string> LaterPartCids(const siteapi::VideoEntry& entry);

// What a listed video's side files keep of it.
download::VideoMeta MetaOf(const siteapi::VideoEntry& entry);

// How a download run asks about a row listed without its cid: the part list, then the play
// address at quality, through the client's site and pacer. Keeps what it needs, so it outlives
// the client.
decltype(download::RunSettings::resolveRow) ResolveRowSource(const siteapi::VideoApi& api,
                                                             int quality);

}  // namespace varnock::app
