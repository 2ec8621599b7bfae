#pragma once

#include <string>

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

// What a listed video's side files keep of it.
download::VideoMeta MetaOf(const siteapi::VideoEntry& entry);

}  // namespace varnock::app
