#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::demosite {

// The uploaders the demo site knows. Any other UID is unknown to it.
inline constexpr int64_t kUidNoVideos = 20000;
inline constexpr int64_t kUid45 = 20045;
inline constexpr int64_t kUid60 = 20060;
inline constexpr int64_t kUidMany = 20347;
inline constexpr int kManyVideoCount = 347;
// Hostile texts: titles with NUL, escape sequences and other control characters, a name with a
// NUL, and a name that climbs out of a folder.
inline constexpr int64_t kUidHostileTitles = 20666;
inline constexpr int64_t kUidNulName = 20667;
inline constexpr int64_t kUidClimbingName = 20668;
// Multi-part videos with titles of every kind (one of three parts, one of two, one of one).
inline constexpr int64_t kUidParts = 20003;
// A large channel: a hundred pages, for what a listing costs.
inline constexpr int64_t kUidThousands = 23000;
inline constexpr int kThousandsVideoCount = 3000;

// Quality codes the site knows, best first.
inline constexpr int kQualities[] = {80, 64, 32, 16};

struct Video {
    std::string bvid;  // "BV1" and nine letters and digits
    int64_t aid = 0;
    std::vector<int64_t> cids;  // one per part, the first part first
    // The part titles the part list gives from the second part on; empty: "第<k>P".
    std::vector<std::string> partTitles;
    std::string title;  // UTF-8
    std::string description;
    std::string pic;
    std::string length;  // as the site writes it: "12:34", "1:02:03"
    int durationSeconds = 0;
    std::optional<int64_t> play;  // empty: the site hides it and answers "--"
    int64_t created = 0;          // Unix seconds
    int typeId = 0;
    std::vector<int> qualities;   // offered, best first
    std::vector<uint64_t> sizes;  // body size per offered quality, same order
    int64_t mid = 0;
    std::string author;

    bool Offers(int quality) const;
    // The best offered quality at or below asked; the lowest offered when none is.
    int GrantedQuality(int asked) const;
    // 0 when the quality is not offered.
    uint64_t SizeOf(int quality) const;
};

struct Uploader {
    int64_t uid = 0;
    std::string name;           // UTF-8
    std::vector<Video> videos;  // in the order the upload list gives them
};

// Everything the site serves, made from a seed alone: the same seed gives the same bytes.
struct Catalog {
    uint64_t seed = 0;
    std::vector<Uploader> uploaders;

    const Uploader* FindUploader(int64_t uid) const;
    const Video* FindVideo(std::string_view bvid) const;
};

Catalog MakeCatalog(uint64_t seed);

// The body of video at quality from offset on, at most length bytes and never past the end.
// Generated, so that a test can check every byte it downloaded without storing a copy. Each
// part (cid; 0: the first) has bytes of its own, of the same size.
std::string VideoBytes(const Video& video, int quality, uint64_t offset, size_t length,
                       int64_t cid = 0);

// The title of part number (from 1) as the part list gives it.
std::string PartTitle(const Video& video, size_t number);

// The cover picture's path on the site ("/cover/<hex>.jpg", from video.pic) and its bytes: a
// small JPEG made from the video's id.
std::string CoverPath(const Video& video);
std::string CoverBytes(const Video& video);

// Where the site serves a video file: "/v/<bvid>/<cid>-<quality>.mp4".
std::string VideoPath(const std::string& bvid, int64_t cid, int quality);

}  // namespace varnock::demosite
