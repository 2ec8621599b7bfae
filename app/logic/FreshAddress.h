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

// How a download run asks about a row listed without its cid: the part list, then the play
// address at quality, through the client's site and pacer. Keeps what it needs, so it outlives
// the client.
decltype(download::RunSettings::resolveRow) ResolveRowSource(const siteapi::VideoApi& api,
                                                             int quality);

}  // namespace varnock::app
