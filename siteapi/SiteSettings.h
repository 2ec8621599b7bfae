#pragma once

#include <string>

#include "http/TransportSettings.h"
#include "siteapi/RequestPacer.h"

namespace varnock::siteapi {

// Where the site lives and how to reach it. The hosts are configuration, never built in: the
// demo site's values in tests and in the run command, the operator's for a real site.
struct SiteSettings {
    // "host" or "host:port"; every API request goes there, its scheme fixed per request.
    std::string apiHost;
    // "scheme://host[:port]", no path and no trailing slash: the Origin and Referer of downloads.
    std::string webOrigin;
    http::TransportSettings transport;
    // How many videos of a page have their part-list and play-address requests in flight at
    // once; 1 makes them one after another on the calling thread.
    int pageParallelism = 4;
    PacingSettings pacing;
};

}  // namespace varnock::siteapi
