#pragma once

#include "demosite/DemoSite.h"
#include "siteapi/SiteSettings.h"

namespace varnock::demosite {

// The settings that point the program at a running demo site: its API host, its web origin and
// its CA. Everything else keeps the program's defaults.
inline siteapi::SiteSettings SiteSettingsFor(const DemoSite& site) {
    siteapi::SiteSettings settings;
    settings.apiHost = site.ApiHost();
    settings.webOrigin = site.WebOrigin();
    settings.transport.caFile = site.CaFile();
    return settings;
}

}  // namespace varnock::demosite
