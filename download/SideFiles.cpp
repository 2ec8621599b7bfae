/*
 * Derives a video's two side-file names from its file name, writes the info file's JSON text,
 * downloads the cover and sets file times. Both names come from Stem, so the info and cover files
 * always share the video's base name. InfoJsonText only builds text and FetchCover only moves
 * bytes to disk. FetchCover reports failure as a message rather than a code, and an empty string
 * means success.
 */
#include "download/SideFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "datautil/Encoding.h"
#include "download/Archive.h"
#include "download/FileTransfer.h"

namespace varnock::download {

namespace {

using Json = nlohmann::ordered_json;

// Only a trailing ".mp4" is cut, by its four bytes: "a.mp4" gives "a", while "a.MP4" stays whole
// and yields "a.MP4.jpg".
std::string Stem(const std::string& videoName) {
    constexpr std::string_view kExtension = ".mp4";
    return videoName.ends_with(kExtension) ? videoName.substr(0, videoName.size() - 4) : videoName;
}

}  // namespace

std::string InfoFileName(const std::string& videoName) {
    return Stem(videoName) + ".info.json";
}

std::string CoverFileName(const std::string& videoName) {
    return Stem(videoName) + ".jpg";
}

std::vector<std::string> SideFileNames(const std::string& videoName) {
    return {InfoFileName(videoName), CoverFileName(videoName)};
}

std::string InfoJsonText(const VideoMeta& meta, std::string_view quality, std::string_view address,
                         std::int64_t downloadedAt) {
    Json info = Json::object();
    // Parsing without exceptions turns broken JSON into a discarded value. It is replaced by null
    // so that the dump below stays valid JSON.
    info["list"] =
        meta.listJson.empty() ? Json(nullptr) : Json::parse(meta.listJson, nullptr, false);
    if (info["list"].is_discarded()) {
        info["list"] = nullptr;
    }
    Json parts = Json::array();
    for (std::size_t i = 0; i < meta.parts.size(); ++i) {
        // Pages are numbered from 1 in list order, so the first part gets page 1.
        parts.push_back(Json{{"page", i + 1},
                             {"cid", datautil::Utf8FromText(meta.parts[i].cid)},
                             {"part", datautil::Utf8FromText(meta.parts[i].title)}});
    }
    info["parts"] = std::move(parts);
    info["quality"] = datautil::Utf8FromText(quality);
    // find gives npos when there is no '?', and substr then keeps everything; "a/b?x=1" becomes
    // "a/b".
    const std::string plain(address.substr(0, address.find('?')));
    info["address"] = datautil::Utf8FromText(plain);
    info["downloaded"] = UtcText(downloadedAt);
    // A text the site sent broken is kept as far as it reads.
    return info.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string FetchCover(const std::string& url, const std::string& webOrigin,
                       const http::TransportSettings& transport, const std::string& path,
                       const std::atomic<bool>* stop, const siteapi::PacerClock& clock) {
    if (url.empty()) {
        return "no cover address";
    }
    // The final path only ever appears through the rename below, after a complete transfer, so a
    // cut-off download never passes for a cover.
    const std::string temporary = path + ".part";
    TransferRequest request;
    request.url = url;
    request.path = temporary;
    request.headers = "Accept: image/*,*/*\r\nReferer: " + webOrigin +
                      "/\r\nAccept-Encoding: identity\r\nUser-Agent: Mozilla/5.0";
    request.refuseHtml = true;
    request.limits.stallSeconds = 30;
    request.limits.stop = stop;
    request.limits.clock = clock;
    request.transport = transport;
    const TransferResult result = TransferToFile(request);
    // The partial file is removed, and the message carries the status only when one was received:
    // "code 3" or "code 3, status 404".
    if (result.code != kTransferDone) {
        ::unlink(temporary.c_str());
        return "code " + std::to_string(result.code) +
               (result.status != 0 ? ", status " + std::to_string(result.status) : "");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // errno is saved before unlink, which could overwrite it.
        const int error = errno;
        ::unlink(temporary.c_str());
        return "rename: errno " + std::to_string(error);
    }
    return {};
}

int SetFileTime(const std::string& path, std::int64_t unixSeconds) {
    const timespec times[2] = {{static_cast<time_t>(unixSeconds), 0},
                               {static_cast<time_t>(unixSeconds), 0}};
    // Access and modification times both become unixSeconds, with nanoseconds 0. On a symlink the
    // link itself is changed, not its target.
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace varnock::download
