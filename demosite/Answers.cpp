/*
 * Builds the JSON answer strings of a demo video site: an uploader's video list, a video's parts
 * and a play address. Each answer function looks its video or uploader up in the Catalog and
 * checks its text parameters with ParseNumber. It returns ErrorAnswer on the first failure;
 * otherwise it wraps the data in Envelope and dumps it. Keys come out in the order written,
 * because ordered_json keeps insertion order.
 */
#include "demosite/Answers.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

namespace varnock::demosite {

namespace {

using Json = nlohmann::ordered_json;

// Plain decimal digits only, as the site's own parameter check wants; nothing else is a number.
bool ParseNumber(const std::string& text, int64_t& value) {
    // Eighteen digits stay below the int64_t maximum, so from_chars cannot overflow. An empty text
    // is refused here, before parsing.
    if (text.empty() || text.size() > 18) {
        return false;
    }
    // from_chars accepts a leading minus but no plus or space. The end check rejects trailing
    // characters such as "12a", and the sign check rejects "-5".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// Success wrapper with code 0. ErrorAnswer has the same first three keys but no "data".
Json Envelope(Json data) {
    return Json{{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", std::move(data)}};
}

// Every type id not listed here, including 0, gets the default name.
const char* TypeName(int typeId) {
    switch (typeId) {
        case 17:
            return "单机游戏";
        case 21:
            return "日常";
        case 76:
            return "美食制作";
        case 95:
            return "数码";
        case 122:
            return "野生技术协会";
        default:
            return "搞笑";
    }
}

// Only 80, 64 and 32 have their own format names; any other quality, such as 16, is reported as
// "mp4". QualityDescription falls back the same way.
const char* FormatName(int quality) {
    switch (quality) {
        case 80:
            return "flv";
        case 64:
            return "flv720";
        case 32:
            return "flv480";
        default:
            return "mp4";
    }
}

const char* QualityDescription(int quality) {
    switch (quality) {
        case 80:
            return "高清 1080P";
        case 64:
            return "高清 720P";
        case 32:
            return "清晰 480P";
        default:
            return "流畅 360P";
    }
}

// A video without a play count shows "--". The comment and danmaku counts come from the aid: aid
// 1234 gives comment 234 and video_review 70 (1234 % 97). An empty coverBase keeps the video's own
// pic.
Json ListEntry(const Video& video, const std::string& coverBase) {
    Json play = video.play ? Json(*video.play) : Json("--");
    return Json{{"comment", video.aid % 500},
                {"typeid", video.typeId},
                {"play", std::move(play)},
                {"pic", coverBase.empty() ? video.pic : coverBase + CoverPath(video)},
                {"subtitle", ""},
                {"description", video.description},
                {"copyright", "1"},
                {"title", video.title},
                {"review", 0},
                {"author", video.author},
                {"mid", video.mid},
                {"created", video.created},
                {"length", video.length},
                {"video_review", video.aid % 97},
                {"aid", video.aid},
                {"bvid", video.bvid},
                {"hide_click", false},
                {"is_pay", 0},
                {"is_union_video", 0},
                {"is_steins_gate", 0},
                {"is_live_playback", 0}};
}

// A 64-bit xor-then-multiply hash over the bytes, printed as 16 zero-padded lowercase hex digits;
// the same text always gives the same token. hex holds those digits plus the terminator.
std::string Token(const std::string& text) {
    uint64_t hash = 0xCBF29CE484222325ULL;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001B3ULL;
    }
    char hex[20];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

}  // namespace

std::string ErrorAnswer(int code, const std::string& message) {
    return Json{{"code", code}, {"message", message}, {"ttl", 1}}.dump();
}

// For example, bvid "BV1x", cid 5 and quality 64 give "/v/BV1x/5-64.mp4".
std::string VideoPath(const std::string& bvid, int64_t cid, int quality) {
    return "/v/" + bvid + "/" + std::to_string(cid) + "-" + std::to_string(quality) + ".mp4";
}

std::string UploadListAnswer(const Catalog& catalog, const std::string& mid, const std::string& pn,
                             const std::string& ps, const std::string& coverBase) {
    // mid is required and must be all digits; pn and ps are optional and default to 1 and 30.
    int64_t uid = 0;
    if (!ParseNumber(mid, uid)) {
        return ErrorAnswer(-400, "请求错误");
    }
    const Uploader* uploader = catalog.FindUploader(uid);
    if (uploader == nullptr) {
        return ErrorAnswer(-404, "啥都木有");
    }
    int64_t page = 1;
    if (!pn.empty() && !ParseNumber(pn, page)) {
        return ErrorAnswer(-400, "请求错误");
    }
    // Page 0 becomes 1. The upper bound keeps page * pageSize at most 1e11, so the slice bounds
    // cannot overflow.
    page = std::clamp<int64_t>(page, 1, 1000000000);
    int64_t pageSize = 30;
    if (!ps.empty() && (!ParseNumber(ps, pageSize) || pageSize < 1 || pageSize > 100)) {
        return ErrorAnswer(-400, "请求错误");
    }

    Json vlist = Json::array();
    const auto count = static_cast<int64_t>(uploader->videos.size());
    // Page 2 with size 30 covers indexes 30 to 59, cut off at count. A page past the end gives an
    // empty vlist but still reports the full count.
    for (int64_t i = (page - 1) * pageSize; i < std::min(count, page * pageSize); ++i) {
        vlist.push_back(ListEntry(uploader->videos[static_cast<size_t>(i)], coverBase));
    }
    // Type counts cover all the uploader's videos, not only this page; std::map lists them by
    // ascending type id.
    std::map<int, int> types;
    for (const Video& video : uploader->videos) {
        ++types[video.typeId];
    }
    Json tlist = Json::object();
    for (const auto& [typeId, typeCount] : types) {
        tlist[std::to_string(typeId)] =
            Json{{"tid", typeId}, {"count", typeCount}, {"name", TypeName(typeId)}};
    }
    // The uri embeds mid exactly as given, which ParseNumber has already limited to digits.
    Json data{{"list", Json{{"tlist", std::move(tlist)}, {"vlist", std::move(vlist)}}},
              {"page", Json{{"pn", page}, {"ps", pageSize}, {"count", count}}},
              {"episodic_button",
               Json{{"text", "播放全部"}, {"uri", "/medialist/play/" + mid + "?from=space"}}}};
    return Envelope(std::move(data)).dump();
}

std::string PageListAnswer(const Catalog& catalog, const std::string& bvid) {
    const Video* video = catalog.FindVideo(bvid);
    if (video == nullptr) {
        return ErrorAnswer(-404, "啥都木有");
    }
    Json parts = Json::array();
    for (size_t i = 0; i < video->cids.size(); ++i) {
        // The first part takes the video's duration; each later part gets 30 + its index, so the
        // second part lasts 31 seconds.
        const int duration = i == 0 ? video->durationSeconds : 30 + static_cast<int>(i);
        parts.push_back(
            Json{{"cid", video->cids[i]},
                 {"page", i + 1},
                 {"from", "vupload"},
                 {"part", PartTitle(*video, i + 1)},
                 {"duration", duration},
                 {"vid", ""},
                 {"weblink", ""},
                 {"dimension", Json{{"width", 1920}, {"height", 1080}, {"rotate", 0}}}});
    }
    return Envelope(std::move(parts)).dump();
}

std::string PlayUrlAnswer(const Catalog& catalog, const std::string& bvid, const std::string& cid,
                          const std::string& qn, const std::string& videoBase,
                          const std::string& otherUrl, int64_t deadlineMs) {
    const Video* video = catalog.FindVideo(bvid);
    int64_t cidNumber = 0;
    int64_t asked = 0;
    // An unknown video, a non-numeric cid or qn, or a cid that is not among the video's cids all
    // give the same -400 answer.
    if (video == nullptr || !ParseNumber(cid, cidNumber) || !ParseNumber(qn, asked) ||
        std::find(video->cids.begin(), video->cids.end(), cidNumber) == video->cids.end()) {
        return ErrorAnswer(-400, "请求错误");
    }
    // The asked quality is capped at 1000 before it is narrowed to int, so the cast cannot
    // overflow.
    const int quality = video->GrantedQuality(static_cast<int>(std::min<int64_t>(asked, 1000)));
    const uint64_t size = video->SizeOf(quality);
    // A 125-second video with aid 4321 gets timelength 125000 + 321 = 125321.
    const int64_t timelength = int64_t{video->durationSeconds} * 1000 + video->aid % 1000;

    const std::string path = VideoPath(bvid, cidNumber, quality);
    // The deadline in seconds is rounded up, so 1500 ms gives 2. Without a positive deadline, a
    // fixed value is used.
    const std::string deadline =
        deadlineMs > 0 ? std::to_string((deadlineMs + 999) / 1000) : std::string("1893456000");
    std::string query = "?e=" + Token(path) + "&deadline=" + deadline +
                        "&gen=playurlv2&os=demo&oi=2130706433&trid=" + Token(bvid) +
                        "&platform=pc&upsig=" + Token(path + "sig") + "&uparams=e,deadline";
    if (deadlineMs > 0) {
        query += "&deadline_ms=" + std::to_string(deadlineMs);
    }
    std::string url = videoBase + path + query;
    std::string backup1 = videoBase + "/b1" + path + query + "&bakid=1";
    std::string backup2 = videoBase + "/b2" + path + query + "&bakid=2";
    // A given otherUrl replaces the main address and both backups.
    if (!otherUrl.empty()) {
        url = backup1 = backup2 = otherUrl;
    }

    std::string acceptFormat;
    Json descriptions = Json::array();
    Json qualities = Json::array();
    // The accept lists follow the order of video->qualities. Offering 80 and then 32 gives
    // accept_format "flv,flv480".
    for (int offered : video->qualities) {
        acceptFormat += (acceptFormat.empty() ? "" : ",") + std::string(FormatName(offered));
        descriptions.push_back(QualityDescription(offered));
        qualities.push_back(offered);
    }
    Json durl = Json::array({Json{{"order", 1},
                                  {"length", timelength},
                                  {"size", size},
                                  {"ahead", ""},
                                  {"vhead", ""},
                                  {"url", url},
                                  {"backup_url", Json::array({backup1, backup2})}}});
    Json data{{"from", "local"},
              {"result", "suc"},
              {"message", ""},
              {"quality", quality},
              {"format", FormatName(quality)},
              {"timelength", timelength},
              {"accept_format", acceptFormat},
              {"accept_description", std::move(descriptions)},
              {"accept_quality", std::move(qualities)},
              {"video_codecid", 7},
              {"seek_param", "start"},
              {"seek_type", "offset"},
              {"durl", std::move(durl)}};
    return Envelope(std::move(data)).dump();
}

}  // namespace varnock::demosite
