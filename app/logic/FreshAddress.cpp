/*
 * Turns a VideoApi client into the callbacks a download run keeps in its RunSettings, and reads
 * two things a run needs from a listed VideoEntry. Each source lambda captures the client's site
 * and pacer by value, so the callback stays usable after the client is gone. Each lambda also
 * passes the pacer to every fetch, so the run's requests are spaced like the listing's.
 * ResolveRowSource chains two fetches: the part list first, because its first part's cid is what
 * the play address is asked for.
 */
#include "app/logic/FreshAddress.h"

#include <charconv>
#include <cstdlib>
#include <memory>

#include "app/logic/Filters.h"
#include "datautil/Encoding.h"

namespace varnock::app {

decltype(download::RunSettings::fetchAddress) FreshAddressSource(const siteapi::VideoApi& api,
                                                                 int fallbackQuality) {
    return [site = api.Site(), pacer = api.Pacer(), fallbackQuality](
               const std::string& bvid, const std::string& cid, const std::string& quality) {
        // A quality label for which QualityCode gives no positive code, such as an empty cell,
        // falls back to fallbackQuality.
        const int code = QualityCode(quality);
        return siteapi::FetchPlayAddress(site, bvid, cid, code > 0 ? code : fallbackQuality,
                                         nullptr, pacer.get());
    };
}

decltype(download::RunSettings::fetchParts) PartListSource(const siteapi::VideoApi& api) {
    return [site = api.Site(), pacer = api.Pacer()](const std::string& bvid) {
        return siteapi::FetchParts(site, bvid, pacer.get());
    };
}

std::vector<std::string> LaterPartCids(const siteapi::VideoEntry& entry) {
    std::vector<std::string> cids;
    for (std::size_t k = 1; k < entry.parts.size(); ++k) {
        cids.push_back(datautil::Utf8FromText(entry.parts[k].cid));
    }
    return cids;
}

download::VideoMeta MetaOf(const siteapi::VideoEntry& entry) {
    download::VideoMeta meta;
    meta.listJson = entry.listJson;
    meta.parts = entry.parts;
    meta.pic = entry.pic;
    // Only a whole decimal text counts: "1234" gives 1234, while "12ab" stops at 'a' and "" fails
    // outright, and both leave -1.
    const auto [end, error] = std::from_chars(
        entry.created.data(), entry.created.data() + entry.created.size(), meta.created);
    if (error != std::errc() || end != entry.created.data() + entry.created.size()) {
        meta.created = -1;
    }
    return meta;
}

decltype(download::RunSettings::resolveRow) ResolveRowSource(const siteapi::VideoApi& api,
                                                             int quality) {
    return [site = api.Site(), pacer = api.Pacer(), quality](const std::string& bvid,
                                                             download::ResolvedRow& resolved) {
        std::vector<siteapi::VideoPart> parts = siteapi::FetchParts(site, bvid, pacer.get());
        // A video without parts is still asked for, with an empty cid. An empty address leaves the
        // row unresolved, and nothing in resolved is touched.
        const std::string cid = parts.empty() ? std::string() : parts.front().cid;
        siteapi::PlayInfo info;
        if (siteapi::FetchPlayAddress(site, bvid, cid, quality, &info, pacer.get()).empty()) {
            return false;
        }
        resolved.cid = cid;
        resolved.parts = std::move(parts);
        resolved.quality = QualityLabel(info.quality);
        resolved.address = info.url;
        resolved.announcedSize = std::atoll(info.size.c_str());
        return true;
    };
}

}  // namespace varnock::app
