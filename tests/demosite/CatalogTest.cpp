/*
 * Checks the generated demo catalog. The same seed must give the same catalog, ids must be well
 * formed and unique, and the first 30 videos of the 45-video uploader must contain every awkward
 * title, length, play count, time stamp and quality case. Quality granting and the bytes served
 * for each quality are checked too. Helper functions convert titles to GBK with iconv to find
 * characters GBK cannot encode and characters whose second byte equals an ASCII separator. Another
 * strips the characters reserved in file names, to find titles that would name the same file.
 */
#include "demosite/Catalog.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace varnock::demosite {
namespace {

// text converted from UTF-8 to GBK, or nullopt when a character has no GBK form.
std::optional<std::string> ToGbk(const std::string& text) {
    // A failure to open the converter is treated the same as text that cannot be converted.
    iconv_t converter = iconv_open("GBK", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    // Copied because iconv advances non-const char pointers through its input.
    std::string input = text;
    // GBK uses one byte for ASCII and two for any other character, while UTF-8 uses at least as
    // many, so this buffer is always large enough.
    std::string output(text.size() * 2 + 4, '\0');
    char* in = input.data();
    char* out = output.data();
    size_t inLeft = input.size();
    size_t outLeft = output.size();
    const size_t done = iconv(converter, &in, &inLeft, &out, &outLeft);
    iconv_close(converter);
    // iconv returns (size_t)-1 when a character cannot be converted or the input is invalid.
    if (done == static_cast<size_t>(-1)) {
        return std::nullopt;
    }
    // outLeft is the unused tail of the buffer, so this trims the output to the bytes written.
    output.resize(output.size() - outLeft);
    return output;
}

// True when some double-byte GBK character of text has second byte.
bool HasTrailByte(const std::string& text, unsigned char second) {
    const std::optional<std::string> gbk = ToGbk(text);
    if (!gbk) {
        return false;
    }
    for (size_t i = 0; i < gbk->size(); ++i) {
        // A byte of 0x81 or above begins a double-byte character. Its second byte is compared and
        // then skipped, so it is never read as a lead byte. For example, 中 (D6 D0) is tested
        // against D0. A lead byte at the very end is ignored.
        if (static_cast<unsigned char>((*gbk)[i]) >= 0x81 && i + 1 < gbk->size()) {
            if (static_cast<unsigned char>((*gbk)[i + 1]) == second) {
                return true;
            }
            ++i;
        }
    }
    return false;
}

// Removes the nine characters that Windows does not allow in file names.
std::string WithoutReserved(std::string title) {
    std::erase_if(title, [](char c) {
        return std::string_view("<>/\\|:\"*?").find(c) != std::string_view::npos;
    });
    return title;
}

TEST(Catalog, SameSeedSameCatalogOtherSeedOtherIds) {
    const Catalog one = MakeCatalog(7);
    const Catalog again = MakeCatalog(7);
    const Catalog other = MakeCatalog(8);
    ASSERT_EQ(one.uploaders.size(), again.uploaders.size());
    for (size_t u = 0; u < one.uploaders.size(); ++u) {
        const auto& a = one.uploaders[u].videos;
        const auto& b = again.uploaders[u].videos;
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].bvid, b[i].bvid);
            EXPECT_EQ(a[i].cids, b[i].cids);
            EXPECT_EQ(a[i].title, b[i].title);
            EXPECT_EQ(a[i].sizes, b[i].sizes);
            // Compares only the first 64 bytes of each video's top quality.
            EXPECT_EQ(VideoBytes(a[i], a[i].qualities[0], 0, 64),
                      VideoBytes(b[i], b[i].qualities[0], 0, 64));
        }
    }
    // Only the first video id of one uploader is compared between the two seeds.
    EXPECT_NE(one.FindUploader(kUid45)->videos[0].bvid, other.FindUploader(kUid45)->videos[0].bvid);
}

TEST(Catalog, UploadersIdsAndParts) {
    const Catalog catalog = MakeCatalog(1);
    EXPECT_EQ(catalog.FindUploader(kUidNoVideos)->videos.size(), 0U);
    EXPECT_EQ(catalog.FindUploader(kUid45)->videos.size(), 45U);
    EXPECT_EQ(catalog.FindUploader(kUid60)->videos.size(), 60U);
    EXPECT_EQ(catalog.FindUploader(kUidMany)->videos.size(), static_cast<size_t>(kManyVideoCount));
    // An unknown uid gives nullptr.
    EXPECT_EQ(catalog.FindUploader(12345), nullptr);

    std::set<std::string> bvids;
    std::set<int64_t> cids;
    bool someHaveTwoParts = false;
    for (const Uploader& uploader : catalog.uploaders) {
        for (const Video& video : uploader.videos) {
            EXPECT_EQ(video.bvid.size(), 12U);
            EXPECT_TRUE(video.bvid.starts_with("BV1"));
            EXPECT_TRUE(std::all_of(video.bvid.begin(), video.bvid.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c));
            })) << video.bvid;
            // The sets make bvids and cids unique across all uploaders, not just within one.
            EXPECT_TRUE(bvids.insert(video.bvid).second) << video.bvid;
            ASSERT_FALSE(video.cids.empty());
            someHaveTwoParts = someHaveTwoParts || video.cids.size() > 1;
            for (int64_t cid : video.cids) {
                EXPECT_TRUE(cids.insert(cid).second) << cid;
            }
            EXPECT_EQ(video.qualities.size(), video.sizes.size());
            // Reverse iterators turn the check into descending order, so qualities[0] is the best
            // quality.
            EXPECT_TRUE(std::is_sorted(video.qualities.rbegin(), video.qualities.rend()));
            EXPECT_EQ(video.mid, uploader.uid);
            // FindVideo must return a pointer into the catalog itself.
            EXPECT_EQ(catalog.FindVideo(video.bvid), &video);
        }
    }
    EXPECT_TRUE(someHaveTwoParts);
}

// The awkward data the program must cope with, all on the first page of the 45-video uploader.
TEST(Catalog, FirstPageOfThe45HoldsEveryAwkwardCase) {
    const Catalog catalog = MakeCatalog(1);
    const std::vector<Video>& videos = catalog.FindUploader(kUid45)->videos;
    // The first 30 videos correspond to the API's first page when ps=30.
    const std::vector<Video> page(videos.begin(), videos.begin() + 30);
    const auto any = [&page](const std::function<bool(const Video&)>& test) {
        return std::any_of(page.begin(), page.end(), test);
    };
    struct Case {
        const char* what;
        std::function<bool(const Video&)> test;
    };
    const Case cases[] = {
        {"a Chinese title",
         [](const Video& v) { return v.title.find("晚会") != std::string::npos; }},
        {"every reserved character with letters between",
         [](const Video& v) { return v.title == "a<b>c/d\\e|f:g\"h*i?j"; }},
        {"only reserved characters",
         [](const Video& v) { return WithoutReserved(v.title).empty(); }},
        {"a character outside GBK", [](const Video& v) { return !ToGbk(v.title).has_value(); }},
        {"a GBK character ending in the byte of \\",
         [](const Video& v) { return HasTrailByte(v.title, 0x5C); }},
        {"a GBK character ending in the byte of |",
         [](const Video& v) { return HasTrailByte(v.title, 0x7C); }},
        {"a title longer than 255 bytes", [](const Video& v) { return v.title.size() > 255; }},
        {"length 0:07", [](const Video& v) { return v.length == "0:07"; }},
        {"length 12:34", [](const Video& v) { return v.length == "12:34"; }},
        {"length 75:00", [](const Video& v) { return v.length == "75:00"; }},
        {"length 1:02:03", [](const Video& v) { return v.length == "1:02:03"; }},
        {"plays in the billions", [](const Video& v) { return v.play && *v.play > 4294967295LL; }},
        {"hidden plays", [](const Video& v) { return !v.play.has_value(); }},
        {"a 9-digit stamp", [](const Video& v) { return v.created > 0 && v.created < 1000000000; }},
        {"a 10-digit stamp", [](const Video& v) { return v.created >= 1000000000; }},
        {"two parts", [](const Video& v) { return v.cids.size() > 1; }},
        {"no quality below 64",
         [](const Video& v) {
             return v.qualities == std::vector<int>{80, 64};
         }},
        {"no quality above 32",
         [](const Video& v) {
             return v.qualities == std::vector<int>{32, 16};
         }},
        {"a body over a megabyte", [](const Video& v) { return v.sizes[0] > (1u << 20); }},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(any(c.test)) << c.what;
    }
    // Titles that name the same file once the reserved characters are gone.
    std::set<std::string> seen;
    int clashes = 0;
    for (const Video& video : page) {
        // A clash is counted when a stripped title was already seen. Two titles made only of
        // reserved characters both strip to "" and give one clash.
        clashes += seen.insert(WithoutReserved(video.title)).second ? 0 : 1;
    }
    EXPECT_GE(clashes, 2);
}

TEST(Catalog, QualityGranting) {
    Video video;
    struct Case {
        std::vector<int> offered;
        int asked;
        int granted;
    };
    // Asking 48 from {80, 64, 32, 16} gets 32, and asking 120 gets 80. When nothing is at or below
    // the asked quality, as with 16 from {80, 64}, the lowest offered is granted, so {80} gives 80
    // for any request.
    const Case cases[] = {
        {{80, 64, 32, 16}, 80, 80},  {{80, 64, 32, 16}, 64, 64}, {{80, 64, 32, 16}, 48, 32},
        {{80, 64, 32, 16}, 120, 80}, {{80, 64}, 32, 64},         {{80, 64}, 16, 64},
        {{32, 16}, 80, 32},          {{32, 16}, 16, 16},         {{80}, 16, 80},
    };
    for (const Case& c : cases) {
        video.qualities = c.offered;
        EXPECT_EQ(video.GrantedQuality(c.asked), c.granted) << c.asked;
    }
}

TEST(Catalog, VideoBytesAreOneStreamPerQuality) {
    const Catalog catalog = MakeCatalog(1);
    const Video& video = catalog.FindUploader(kUid45)->videos[3];
    const uint64_t size = video.SizeOf(64);
    // Asking for 100 bytes past the end still returns exactly size bytes, because reads are
    // clipped at the end of the stream.
    const std::string whole = VideoBytes(video, 64, 0, static_cast<size_t>(size) + 100);
    ASSERT_EQ(whole.size(), size);
    // Any stretch is the same bytes as that stretch of the whole, whatever its alignment.
    for (uint64_t offset :
         {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{8}, uint64_t{1001}, size - 3}) {
        EXPECT_EQ(VideoBytes(video, 64, offset, 13), whole.substr(offset, 13)) << offset;
    }
    // A read starting exactly at the end gives nothing.
    EXPECT_EQ(VideoBytes(video, 64, size, 10), "");
    EXPECT_NE(VideoBytes(video, 32, 0, 64), whole.substr(0, 64));
    EXPECT_NE(VideoBytes(catalog.FindUploader(kUid45)->videos[4], 64, 0, 64), whole.substr(0, 64));
    EXPECT_EQ(VideoBytes(video, 48, 0, 64), "");  // not offered
}

}  // namespace
}  // namespace varnock::demosite
