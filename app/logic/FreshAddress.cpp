#include "app/logic/FreshAddress.h"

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

}  // namespace varnock::app
