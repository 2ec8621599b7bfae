#include "app/logic/FreshAddress.h"

#include <cstdlib>
#include <memory>

#include "app/logic/Filters.h"

namespace varnock::app {

decltype(download::RunSettings::fetchAddress) FreshAddressSource(const siteapi::VideoApi& api,
                                                                 int fallbackQuality) {
    return [site = api.Site(), pacer = api.Pacer(), fallbackQuality](
               const std::string& bvid, const std::string& cid, const std::string& quality) {
        const int code = QualityCode(quality);
        return siteapi::FetchPlayAddress(site, bvid, cid, code > 0 ? code : fallbackQuality,
                                         nullptr, pacer.get());
    };
}

decltype(download::RunSettings::resolveRow) ResolveRowSource(const siteapi::VideoApi& api,
                                                             int quality) {
    return [site = api.Site(), pacer = api.Pacer(), quality](const std::string& bvid,
                                                             download::ResolvedRow& resolved) {
        const std::string cid = siteapi::FetchPartCid(site, bvid, pacer.get());
        siteapi::PlayInfo info;
        if (siteapi::FetchPlayAddress(site, bvid, cid, quality, &info, pacer.get()).empty()) {
            return false;
        }
        resolved.cid = cid;
        resolved.quality = QualityLabel(info.quality);
        resolved.address = info.url;
        resolved.announcedSize = std::atoll(info.size.c_str());
        return true;
    };
}

}  // namespace varnock::app
