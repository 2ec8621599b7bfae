/*
 * Builds a fixed catalog of uploaders and videos from one seed, and makes video and cover bytes on
 * demand from hashes, so nothing large is stored. MakeCatalog drives a single Random through every
 * uploader in a fixed order, and one set of used bvids is shared by all of them. Every draw moves
 * that one generator forward, so adding a draw or reordering a call changes every later id, size
 * and byte. MakeUploader builds generated videos with MakeVideo and lays Special entries over the
 * first ones; the titled and parts uploaders then overwrite titles and cids. The Video lookups
 * rely on qualities and sizes being parallel, best first.
 */
#include "demosite/Catalog.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace varnock::demosite {

namespace {

// A splitmix64-style finalizer: shifts and multiplies so that neighbouring inputs give unrelated
// outputs. Random, VideoBytes and CoverBytes all go through it, so changing a constant changes
// every generated id and byte.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The 64-bit FNV-1a hash of the bytes; it turns a bvid into the key for that video's body and
// cover bytes.
uint64_t HashText(std::string_view text) {
    uint64_t hash = 0xCBF29CE484222325ULL;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001B3ULL;
    }
    return hash;
}

// A small generator of our own, so that the catalog does not change with the standard library.
class Random {
public:
    // The seed is mixed once, so that seeds such as 1 and 2 start from unrelated states.
    explicit Random(uint64_t seed) : m_state(Mix(seed)) {}
    uint64_t Next() {
        m_state += 0x9E3779B97F4A7C15ULL;
        return Mix(m_state);
    }
    // In [low, high].
    int64_t Between(int64_t low, int64_t high) {
        // Takes Next() modulo the width of the range, and needs high >= low. For example,
        // Between(2, 4) takes Next() % 3 and adds 2.
        return low + static_cast<int64_t>(Next() % static_cast<uint64_t>(high - low + 1));
    }

private:
    uint64_t m_state;
};

// 3723 gives "1:02:03", 754 gives "12:34" and 7 gives "00:07". Under an hour the minutes are not
// wrapped, so 4500 would give "75:00".
std::string LengthText(int seconds) {
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    } else {
        std::snprintf(text, sizeof text, "%02d:%02d", seconds / 60, seconds % 60);
    }
    return text;
}

const char* const kWords[] = {"旅行", "美食", "日常", "教程", "开箱", "测评", "钢琴", "吉他",
                              "猫咪", "编程", "游戏", "实况", "纪录", "风景", "城市", "夜景",
                              "手工", "绘画", "舞蹈", "翻唱", "科普", "历史", "汽车", "摄影"};
const char* const kLinks[] = {"的", "与", "和", "之", "·", "——"};

// Draws a word count of 2 to 4, then one draw per word and one per link. The period number is
// index + 1, so the first video ends in "第1期".
std::string GeneratedTitle(Random& random, int number) {
    std::string title;
    const int words = static_cast<int>(random.Between(2, 4));
    for (int i = 0; i < words; ++i) {
        if (i > 0) {
            title += kLinks[random.Next() % std::size(kLinks)];
        }
        title += kWords[random.Next() % std::size(kWords)];
    }
    return title + " 第" + std::to_string(number) + "期";
}

// Builds "BV1" and nine characters from a 58-character alphabet (sizeof minus the terminator) and
// draws again on a repeat. Because the set is shared across uploaders, FindVideo's first match is
// the only one.
std::string BvidFrom(Random& random, std::set<std::string>& used) {
    static const char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    for (;;) {
        std::string bvid = "BV1";
        for (int i = 0; i < 9; ++i) {
            bvid += kAlphabet[random.Next() % (sizeof kAlphabet - 1)];
        }
        if (used.insert(bvid).second) {
            return bvid;
        }
    }
}

// What makes a video special; the rest is generated.
struct Special {
    std::string title;
    int durationSeconds = 0;
    std::string length;  // empty: from durationSeconds
    // Used only when hidePlay is false; ApplySpecial copies it as it stands, including an empty
    // value.
    std::optional<int64_t> play;
    // When true, ApplySpecial clears play whatever it holds.
    bool hidePlay = false;
    int64_t created = 0;  // 0: generated
    // Empty gives all four qualities, best first.
    std::vector<int> qualities;
    // The number of cids the video ends with: the generated first cid and one more draw for each
    // further part.
    int parts = 1;
    uint64_t bestSize = 0;  // 0: generated
};

// Entry i is laid over video i of the uploader made withSpecials, so the order of entries is the
// order in the upload list. The long title grows in steps until it passes 300 bytes of UTF-8. The
// fields go in declaration order: title, durationSeconds, length, play, hidePlay, created,
// qualities, parts, bestSize. In the last entry, bestSize 3u << 20 makes the quality-80 body
// exactly 3145728 bytes, because 80 + 16 is 96.
std::vector<Special> SpecialVideos() {
    std::string longTitle = "超长标题";
    while (longTitle.size() <= 300) {
        longTitle += "这是一个非常非常长的视频标题用来检查文件名的长度";
    }
    return {
        {"春节联欢晚会精彩片段合集", 7, "0:07", 0, false, 0, {}, 2, 0},
        {"a<b>c/d\\e|f:g\"h*i?j", 754, "12:34", 3456789012LL, false, 987654321, {}, 1, 0},
        {"<>/\\|:\"*?", 4500, "75:00", {}, true, 0, {}, 1, 0},
        {"同名视频?第1集", 3723, "1:02:03", 12, false, 0, {}, 1, 0},
        {"同名视频第1集*", 95, "", 345, false, 123456789, {}, 1, 0},
        {"同名/视频:第1集", 96, "", {}, true, 0, {}, 1, 0},
        {"猫咪日常😀🐱打卡", 61, "", 98765, false, 0, {}, 1, 0},
        // 淺 and 嘰 end in the byte of "\" in GBK, 東 and 億 in the byte of "|".
        {"淺水灣嘰嘰喳喳", 200, "", 4321, false, 0, {}, 1, 0},
        {"東京億萬富翁瑋墊", 201, "", 1234, false, 0, {}, 1, 0},
        {longTitle, 300, "", 77, false, 0, {}, 1, 0},
        {"播放量破百亿", 600, "", 9876543210LL, false, 0, {}, 1, 0},
        {"只有高清", 120, "", 5, false, 0, {80, 64}, 1, 0},
        {"只有标清", 121, "", 6, false, 0, {32, 16}, 1, 0},
        {"只有一种清晰度", 122, "", 7, false, 0, {80}, 3, 0},
        {"大文件", 900, "", 88888, false, 0, {}, 1, 3u << 20},
    };
}

// The draws come in a fixed order: bvid, aid, title, duration, play, type, cids, best size, cover.
// The play draw is skipped for hidden videos. The index picks the shape: index % 4 == 3 leaves out
// quality 80, index % 7 == 6 gives two parts, and index % 5 == 4 gives an empty description.
Video MakeVideo(Random& random, std::set<std::string>& used, const Uploader& uploader, int index,
                int64_t created) {
    Video video;
    video.bvid = BvidFrom(random, used);
    video.aid = random.Between(100000000, 999999999);
    video.title = GeneratedTitle(random, index + 1);
    video.durationSeconds = static_cast<int>(random.Between(5, 1200));
    video.length = LengthText(video.durationSeconds);
    // Mostly modest counts, now and then a very large one, and a hidden one every 13th.
    if (index % 13 == 12) {
        video.play.reset();
    } else if (index % 11 == 10) {
        video.play = random.Between(1000000000LL, 5000000000LL);
    } else {
        video.play = random.Between(0, 5000000);
    }
    video.created = created;
    static const int kTypes[] = {17, 21, 76, 95, 122, 138};
    video.typeId = kTypes[random.Next() % std::size(kTypes)];
    video.qualities =
        index % 4 == 3 ? std::vector<int>{64, 32, 16} : std::vector<int>{80, 64, 32, 16};
    const int parts = index % 7 == 6 ? 2 : 1;
    for (int i = 0; i < parts; ++i) {
        video.cids.push_back(random.Between(100000000, 999999999));
    }
    // A size scales as best * (quality + 16) / 96. With best 96000, the four qualities give 96000,
    // 80000, 48000 and 32000. A video without 80 never gets the full best size.
    const uint64_t best = static_cast<uint64_t>(random.Between(20000, 300000));
    for (int quality : video.qualities) {
        video.sizes.push_back(best * static_cast<uint64_t>(quality + 16) / 96);
    }
    video.description = index % 5 == 4 ? "" : "简介：" + video.title;
    char pic[96];
    // The hex name sits under "/cover/", which is the part CoverPath cuts out and CoverOf matches.
    std::snprintf(pic, sizeof pic, "http://img.demo.invalid/cover/%016llx.jpg",
                  static_cast<unsigned long long>(random.Next()));
    video.pic = pic;
    video.mid = uploader.uid;
    video.author = uploader.name;
    return video;
}

// Runs after MakeVideo has already used its draws, and it draws again for extra cids and, when
// bestSize is 0, for a new best size. The description is always rebuilt from the title, even where
// MakeVideo left it empty.
void ApplySpecial(Video& video, const Special& special, Random& random) {
    video.title = special.title;
    video.description = "简介：" + special.title;
    video.durationSeconds = special.durationSeconds;
    video.length = special.length.empty() ? LengthText(special.durationSeconds) : special.length;
    video.play = special.hidePlay ? std::nullopt : special.play;
    if (special.created != 0) {
        video.created = special.created;
    }
    if (!special.qualities.empty()) {
        video.qualities = special.qualities;
    } else {
        video.qualities = {80, 64, 32, 16};
    }
    // Keeps the generated first cid and drops any second one, so the part count comes only from
    // special.parts.
    video.cids.resize(1);
    while (static_cast<int>(video.cids.size()) < special.parts) {
        video.cids.push_back(random.Between(100000000, 999999999));
    }
    const uint64_t best = special.bestSize != 0
                              ? special.bestSize
                              : static_cast<uint64_t>(random.Between(20000, 300000));
    video.sizes.clear();
    for (int quality : video.qualities) {
        video.sizes.push_back(best * static_cast<uint64_t>(quality + 16) / 96);
    }
}

// created starts up to 1000000 seconds before 1700000000. Each video is then 3600 seconds to 20
// days older than the one before, so the list runs newest first unless a Special sets its own
// time. The empty uploader still draws once.
Uploader MakeUploader(Random& random, std::set<std::string>& used, int64_t uid, std::string name,
                      int count, bool withSpecials, int largeEvery) {
    Uploader uploader;
    uploader.uid = uid;
    uploader.name = std::move(name);
    int64_t created = 1700000000 - random.Between(0, 1000000);
    const std::vector<Special> specials = withSpecials ? SpecialVideos() : std::vector<Special>{};
    for (int i = 0; i < count; ++i) {
        created -= random.Between(3600, 20 * 86400);
        Video video = MakeVideo(random, used, uploader, i, created);
        if (i < static_cast<int>(specials.size())) {
            ApplySpecial(video, specials[static_cast<size_t>(i)], random);
        }
        // Every largeEvery-th video gets bodies 20 times larger. With 20 and 60 videos, these are
        // indices 19, 39 and 59.
        if (largeEvery > 0 && i % largeEvery == largeEvery - 1) {
            for (uint64_t& size : video.sizes) {
                size *= 20;
            }
        }
        uploader.videos.push_back(std::move(video));
    }
    return uploader;
}

// An uploader whose videos carry the given titles, the rest generated.
Uploader MakeTitledUploader(Random& random, std::set<std::string>& used, int64_t uid,
                            std::string name, const std::vector<std::string>& titles) {
    // Generates one video per title and then overwrites only the title and description. The bvids,
    // sizes and cids stay as generated, and embedded NULs survive because the titles are
    // std::string.
    Uploader uploader =
        MakeUploader(random, used, uid, std::move(name), static_cast<int>(titles.size()), false, 0);
    for (size_t i = 0; i < titles.size(); ++i) {
        uploader.videos[i].title = titles[i];
        uploader.videos[i].description = "简介：" + titles[i];
    }
    return uploader;
}

std::vector<std::string> HostileTitles() {
    using namespace std::string_literals;
    // The order matters: the entries become videos 0 to 5, so "victim" is video 0.
    return {
        "victim",
        // Cut at the NUL, this names the first video's file, or the uploader's archive.
        "victim.mp4\0evil"s,
        "varnock-archive.txt\0"s,
        // Retitles a terminal, clears it and turns its text red.
        "\x1b]0;pwned\x07\x1b[2J\x1b[31m红字标题\x1b[0m",
        // CSI as a single C1 character (U+009B).
        // Two literals on purpose: the second ends the hex escape.
        "C1\xC2\x9B"  // NOLINT(bugprone-suspicious-missing-comma)
        "31m标题",
        "换行\r\n标题\t制表\x7f",
    };
}

// Titles of every kind, and part titles that are no names as they stand.
Uploader MakePartsUploader(Random& random, std::set<std::string>& used) {
    // Four titled videos. Their cids are trimmed and rebuilt below.
    Uploader uploader = MakeTitledUploader(
        random, used, kUidParts, "分P合集",
        {"线性代数讲座（全三讲）", "淺水灣東京億萬富翁", "猫咪😀🐱合集", "单集视频"});
    // One list per video, giving the titles from the second part on: two, one, one and none. The
    // videos therefore have three, two, two and one parts.
    const std::vector<std::vector<std::string>> partTitles = {
        {"第二讲：矩阵/乘法", "第三讲 行列式?"}, {"下集 嘰嘰喳喳"}, {"🐱 第二部分"}, {}};
    for (size_t i = 0; i < partTitles.size(); ++i) {
        Video& video = uploader.videos[i];
        // Keeps only the generated first cid, so that cids.size() is always one more than
        // partTitles.size(), which PartTitle relies on.
        video.cids.resize(1);
        video.partTitles = partTitles[i];
        for (size_t k = 0; k < partTitles[i].size(); ++k) {
            video.cids.push_back(random.Between(100000000, 999999999));
        }
    }
    return uploader;
}

}  // namespace

bool Video::Offers(int quality) const {
    return std::find(qualities.begin(), qualities.end(), quality) != qualities.end();
}

// Relies on qualities being best first. With {64, 32, 16}, asking for 80 gives 64, asking for 10
// finds nothing and gives 16, and an empty list gives 0.
int Video::GrantedQuality(int asked) const {
    for (int quality : qualities) {
        if (quality <= asked) {
            return quality;
        }
    }
    return qualities.empty() ? 0 : qualities.back();
}

// Walks both vectors by the same index and stops at the shorter one, so a quality without a size
// reads as 0.
uint64_t Video::SizeOf(int quality) const {
    for (size_t i = 0; i < qualities.size() && i < sizes.size(); ++i) {
        if (qualities[i] == quality) {
            return sizes[i];
        }
    }
    return 0;
}

const Uploader* Catalog::FindUploader(int64_t uid) const {
    for (const Uploader& uploader : uploaders) {
        if (uploader.uid == uid) {
            return &uploader;
        }
    }
    return nullptr;
}

// A linear scan over every uploader's videos, which is several thousand in all.
const Video* Catalog::FindVideo(std::string_view bvid) const {
    for (const Uploader& uploader : uploaders) {
        for (const Video& video : uploader.videos) {
            if (video.bvid == bvid) {
                return &video;
            }
        }
    }
    return nullptr;
}

Catalog MakeCatalog(uint64_t seed) {
    Catalog catalog;
    catalog.seed = seed;
    Random random(seed);
    std::set<std::string> used;
    // The empty uploader is made first; even it moves the generator forward through its created
    // draw.
    catalog.uploaders.push_back(
        MakeUploader(random, used, kUidNoVideos, "空空如也的频道", 0, false, 0));
    catalog.uploaders.push_back(MakeUploader(random, used, kUid45, "演示君", 45, true, 0));
    catalog.uploaders.push_back(MakeUploader(random, used, kUid60, "六十集放映室", 60, false, 20));
    catalog.uploaders.push_back(
        MakeUploader(random, used, kUidMany, "老电影修复计划", kManyVideoCount, false, 0));
    // Made after the others, so that their ids and bytes stay as they were.
    catalog.uploaders.push_back(
        MakeTitledUploader(random, used, kUidHostileTitles, "危险标题", HostileTitles()));
    using namespace std::string_literals;
    // The s suffix keeps the NUL and the bytes after it in the name.
    catalog.uploaders.push_back(MakeUploader(random, used, kUidNulName, "夜猫\0子"s, 2, false, 0));
    catalog.uploaders.push_back(
        MakeUploader(random, used, kUidClimbingName, "../../evil", 2, false, 0));
    catalog.uploaders.push_back(MakePartsUploader(random, used));
    catalog.uploaders.push_back(
        MakeUploader(random, used, kUidThousands, "三千集档案馆", kThousandsVideoCount, false, 0));
    return catalog;
}

// Each 8-byte block comes from Mix(key + block number), with bytes taken from the low end, so any
// offset can be produced without the bytes before it. With size 1000, offset 990 and length 64,
// end is 1000 and 10 bytes come back; offset 13 starts at block 1, byte 5.
std::string VideoBytes(const Video& video, int quality, uint64_t offset, size_t length,
                       int64_t cid) {
    const uint64_t size = video.SizeOf(quality);
    if (offset >= size) {
        return {};
    }
    const uint64_t end = offset + std::min<uint64_t>(length, size - offset);
    uint64_t key = HashText(video.bvid) ^ Mix(static_cast<uint64_t>(quality));
    // The first part keeps the bytes it always had.
    if (cid != 0 && !video.cids.empty() && cid != video.cids.front()) {
        key ^= Mix(static_cast<uint64_t>(cid) + 1);
    }
    std::string bytes;
    bytes.reserve(static_cast<size_t>(end - offset));
    uint64_t word = 0;
    for (uint64_t position = offset; position < end; ++position) {
        // The word is loaded at the first position too, because an unaligned offset starts in the
        // middle of a block.
        if (position == offset || position % 8 == 0) {
            word = Mix(key + position / 8);
        }
        bytes.push_back(static_cast<char>(word >> (8 * (position % 8))));
    }
    return bytes;
}

}  // namespace varnock::demosite

namespace varnock::demosite {

// Numbers 0 and 1 give the video title. Number 2 gives partTitles[0], and numbers past the list
// give "第<n>P", for example "第3P".
std::string PartTitle(const Video& video, size_t number) {
    if (number <= 1) {
        return video.title;
    }
    if (number - 2 < video.partTitles.size()) {
        return video.partTitles[number - 2];
    }
    return "第" + std::to_string(number) + "P";
}

// Generated pics always hold "/cover/", so the path comes from pic. The bvid form is used only for
// a pic without that segment.
std::string CoverPath(const Video& video) {
    const size_t at = video.pic.find("/cover/");
    return at == std::string::npos ? "/cover/" + video.bvid + ".jpg" : video.pic.substr(at);
}

// 4 + 7 + 1500 + 2 = 1513 bytes. The 7-byte piece is built with an explicit length because it
// holds NULs that a plain literal would stop at.
std::string CoverBytes(const Video& video) {
    // Start and end markers of a JPEG around bytes of the video's own.
    std::string bytes = "\xFF\xD8\xFF\xE0";
    bytes += std::string("\0\x10JFIF\0", 7);
    uint64_t word = HashText(video.bvid);
    for (int i = 0; i < 1500; ++i) {
        word = Mix(word);
        bytes.push_back(static_cast<char>(word));
    }
    return bytes + "\xFF\xD9";
}

}  // namespace varnock::demosite
