/*
 * Runs the headless download of the demo site's multi-part uploader through RunHeadless and checks
 * what lands in the uploader's folder: each part's file and archive line, the info, cover and
 * modification time written beside a video, and what a failed cover or a blocked info file does to
 * the run. Each test starts the site in SetUp, calls Run one or more times with extra options, and
 * compares files with the bytes the site serves, via PartBytes. The site logs its requests and
 * RequestsOf counts them. Tests call ClearRequests before a later run, so the count covers that
 * run only, which tells a fetch apart from reuse of what is already on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Capture.h"
#include "TempFolder.h"
#include "TestFiles.h"
#include "app/headless/HeadlessRun.h"
#include "demosite/Answers.h"
#include "demosite/DemoSite.h"
#include "download/Archive.h"

namespace varnock::app::headless {
namespace {

using demosite::Fault;
using demosite::FaultKind;
using demosite::RequestKind;
using OrderedJson = nlohmann::ordered_json;

using testsupport::Capture;
using testsupport::ReadFile;

// The multi-part uploader of the demo site, downloaded without a window.
class PartsAndSideFilesTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_site.Start()); }

    // Dereferences the lookup without a check, so the catalog must hold the kUidParts uploader.
    const demosite::Uploader& Uploader() const {
        return *m_site.catalog().FindUploader(demosite::kUidParts);
    }
    // The trailing slash lets file names be appended directly.
    std::string Folder() const { return m_data + Uploader().name + "/"; }

    // The fixed options point the program at the demo site's hosts and CA file and at m_data, and
    // the caller's options go after them. Each call replaces both captures, so only the latest
    // run's output can be read afterwards.
    int Run(std::vector<std::string> more) {
        std::vector<std::string> arguments = {
            "--api-host",       m_site.ApiHost(), "--web-origin",
            m_site.WebOrigin(), "--ca-file",      m_site.CaFile(),
            "--data-dir",       m_data,           "--uid=" + std::to_string(demosite::kUidParts)};
        arguments.insert(arguments.end(), more.begin(), more.end());
        m_out = std::make_unique<Capture>();
        m_err = std::make_unique<Capture>();
        HeadlessIo io;
        io.out = m_out->File();
        io.err = m_err->File();
        // The exit status, which the tests compare with 0 or 1.
        return RunHeadless(arguments, m_folder.Path(), io);
    }
    // Counts the site's logged requests of one kind since the last ClearRequests.
    int RequestsOf(RequestKind kind) const {
        int count = 0;
        for (const auto& request : m_site.Requests()) {
            count += request.kind == kind ? 1 : 0;
        }
        return count;
    }
    // The site's bytes of one part at the quality it grants for 80.
    std::string PartBytes(const demosite::Video& video, std::size_t part) const {
        const int quality = video.GrantedQuality(80);
        // The whole file, from byte 0 to the granted quality's size, for that part's cid, so a
        // comparison catches truncation as well as wrong bytes.
        return demosite::VideoBytes(video, quality, 0, video.SizeOf(quality), video.cids[part]);
    }

    demosite::DemoSite m_site;
    testsupport::TempFolder m_folder;
    // Built from m_folder, which works only because m_folder is declared, and so constructed,
    // before m_data.
    std::string m_data = m_folder.Path() + "/data/";
    std::unique_ptr<Capture> m_out;
    std::unique_ptr<Capture> m_err;
};

// Every file of the uploader with --all-parts, by name: the parts' names made from the titles
// the site gives (characters a name cannot hold dropped), and the video whose part it is.
struct PartFile {
    std::size_t video;
    std::size_t part;
    std::string name;
};
// Built once. video and part are zero-based indices into Uploader().videos and that video's cids.
// Part 0 is named by the title alone, and a later part adds " P" with part + 1 and the part's
// title.
const std::vector<PartFile>& AllPartFiles() {
    static const std::vector<PartFile> files = {
        {0, 0, "线性代数讲座（全三讲）.mp4"},
        {0, 1, "线性代数讲座（全三讲） P2 第二讲：矩阵乘法.mp4"},
        {0, 2, "线性代数讲座（全三讲） P3 第三讲 行列式.mp4"},
        {1, 0, "淺水灣東京億萬富翁.mp4"},
        {1, 1, "淺水灣東京億萬富翁 P2 下集 嘰嘰喳喳.mp4"},
        {2, 0, "猫咪😀🐱合集.mp4"},
        {2, 1, "猫咪😀🐱合集 P2 🐱 第二部分.mp4"},
        {3, 0, "单集视频.mp4"},
    };
    return files;
}

TEST_F(PartsAndSideFilesTest, EveryPartByteExactUnderItsNameAndArchivedPerPart) {
    // As before: the first part of each video only, and nothing beside it.
    ASSERT_EQ(Run({}), 0) << m_err->Text();
    std::vector<std::string> firstParts;
    for (const PartFile& file : AllPartFiles()) {
        if (file.part == 0) {
            firstParts.push_back(file.name);
        }
    }
    std::vector<std::string> videos;
    // Drops the archive and the lock so only video files are compared. Both lists are sorted, so
    // the order FilesIn gives doesn't matter.
    for (const std::string& name : testsupport::FilesIn(Folder())) {
        if (name != download::kArchiveFileName && name != "varnock.lock") {
            videos.push_back(name);
        }
    }
    std::sort(videos.begin(), videos.end());
    std::sort(firstParts.begin(), firstParts.end());
    EXPECT_EQ(videos, firstParts);

    // Now every part: only the parts still missing are fetched.
    m_site.ClearRequests();
    ASSERT_EQ(Run({"--all-parts"}), 0) << m_err->Text() << m_out->Text();
    // Eight parts minus the four first parts already on disk leaves four fetches.
    EXPECT_EQ(RequestsOf(RequestKind::Video), 4);
    for (const PartFile& file : AllPartFiles()) {
        SCOPED_TRACE(file.name);
        const demosite::Video& video = Uploader().videos[file.video];
        EXPECT_TRUE(ReadFile(Folder() + file.name) == PartBytes(video, file.part));
    }
    // One line per part: the video id, the part's cid and its file.
    const std::vector<download::ArchiveEntry> archive = download::LoadArchive(Folder());
    for (const PartFile& file : AllPartFiles()) {
        SCOPED_TRACE(file.name);
        const demosite::Video& video = Uploader().videos[file.video];
        int lines = 0;
        for (const download::ArchiveEntry& entry : archive) {
            // Matches on bvid and on the cid as a string. Exactly one line per part, and the
            // archive numbers parts from 1.
            if (entry.bvid == video.bvid && entry.cid == std::to_string(video.cids[file.part])) {
                ++lines;
                EXPECT_EQ(entry.file, file.name);
                EXPECT_EQ(entry.part, static_cast<int>(file.part) + 1);
            }
        }
        EXPECT_EQ(lines, 1);
    }

    // A video missing one part is not whole, not even to --skip-downloaded: the next run fetches
    // that part and nothing else.
    const PartFile& lost = AllPartFiles()[2];
    // Index 2 is the first video's third part. Its file goes but its archive line stays, so this
    // shows the archive alone doesn't make a video whole.
    ASSERT_TRUE(std::filesystem::remove(Folder() + lost.name));
    m_site.ClearRequests();
    ASSERT_EQ(Run({"--all-parts", "--skip-downloaded"}), 0) << m_err->Text();
    // One request, for the removed part only.
    EXPECT_EQ(RequestsOf(RequestKind::Video), 1);
    EXPECT_TRUE(ReadFile(Folder() + lost.name) ==
                PartBytes(Uploader().videos[lost.video], lost.part));

    // A whole archive: nothing to fetch.
    m_site.ClearRequests();
    ASSERT_EQ(Run({"--all-parts"}), 0) << m_err->Text();
    EXPECT_EQ(RequestsOf(RequestKind::Video), 0);
}

TEST_F(PartsAndSideFilesTest, InfoCoverAndPublishTimeBesideEachVideo) {
    ASSERT_EQ(Run({"--write-info", "--write-cover", "--mtime"}), 0) << m_err->Text();
    // The list answer as the site sends it, members in its order.
    const OrderedJson answer = OrderedJson::parse(
        demosite::UploadListAnswer(m_site.catalog(), std::to_string(demosite::kUidParts), "1", "30",
                                   "http://" + m_site.ApiHost()));
    const std::vector<std::string> stems = {"线性代数讲座（全三讲）", "淺水灣東京億萬富翁",
                                            "猫咪😀🐱合集", "单集视频"};
    for (std::size_t i = 0; i < stems.size(); ++i) {
        SCOPED_TRACE(stems[i]);
        const demosite::Video& video = Uploader().videos[i];
        const std::string video_path = Folder() + stems[i] + ".mp4";
        ASSERT_TRUE(std::filesystem::exists(video_path));

        const OrderedJson info =
            OrderedJson::parse(ReadFile(Folder() + stems[i] + ".info.json"), nullptr, false);
        ASSERT_TRUE(info.is_object());
        // Title byte for byte, and the whole entry as sent, in the site's member order.
        EXPECT_EQ(info["list"]["title"].get<std::string>(), video.title);
        // ordered_json compares object members in sequence, so this also checks their order.
        EXPECT_EQ(info["list"], answer["data"]["list"]["vlist"][i]);
        ASSERT_EQ(info["parts"].size(), video.cids.size());
        for (std::size_t k = 0; k < video.cids.size(); ++k) {
            EXPECT_EQ(info["parts"][k]["cid"], std::to_string(video.cids[k]));
            // PartTitle takes a 1-based part number, hence k + 1.
            EXPECT_EQ(info["parts"][k]["part"], demosite::PartTitle(video, k + 1));
        }
        const std::map<int, std::string> labels = {
            {80, "1080P"}, {64, "720P"}, {32, "480P"}, {16, "320P"}};
        // at throws for a granted quality with no label here, so a quality outside these four
        // fails the test.
        EXPECT_EQ(info["quality"], labels.at(video.GrantedQuality(80)));
        const std::string address = info["address"].get<std::string>();
        // The stored address has no query string and ends with the path of the first part at the
        // granted quality.
        EXPECT_EQ(address.find('?'), std::string::npos) << address;
        EXPECT_TRUE(address.ends_with(
            demosite::VideoPath(video.bvid, video.cids[0], video.GrantedQuality(80))))
            << address;
        // Only the length of the download stamp is checked.
        EXPECT_EQ(info["downloaded"].get<std::string>().size(), 20U);

        EXPECT_TRUE(ReadFile(Folder() + stems[i] + ".jpg") == demosite::CoverBytes(video));

        struct stat status {};
        ASSERT_EQ(::stat(video_path.c_str(), &status), 0);
        // With --mtime, the video file's modification time is the video's creation time from the
        // site.
        EXPECT_EQ(status.st_mtime, video.created);
    }
}

TEST_F(PartsAndSideFilesTest, AFailingCoverIsLoggedAndTheVideoStillSucceeds) {
    // Every cover request is answered with 404.
    m_site.SetFault(RequestKind::Cover, Fault{FaultKind::Status404});
    ASSERT_EQ(Run({"--write-cover", "--write-info"}), 0) << m_err->Text();
    const std::string said = m_out->Text() + m_err->Text();
    EXPECT_NE(said.find("封面下载失败"), std::string::npos) << said;
    // One cover request per video of the four, so a 404 is not retried.
    EXPECT_EQ(RequestsOf(RequestKind::Cover), 4);
    for (const std::string stem : {"线性代数讲座（全三讲）", "单集视频"}) {
        EXPECT_TRUE(std::filesystem::exists(Folder() + stem + ".mp4")) << stem;
        EXPECT_TRUE(std::filesystem::exists(Folder() + stem + ".info.json")) << stem;
        // Neither the cover nor a .part leftover of it remains, while the video and its info do.
        EXPECT_FALSE(std::filesystem::exists(Folder() + stem + ".jpg")) << stem;
        EXPECT_FALSE(std::filesystem::exists(Folder() + stem + ".jpg.part")) << stem;
    }
}

TEST_F(PartsAndSideFilesTest, AVideoGoesIntoPlaceOnlyAfterItsInfo) {
    // Something in one info file's place: that video stays a temporary file.
    const std::string blocked = Folder() + "单集视频.info.json";
    // A non-empty folder in the info file's place, which the info can't overwrite. Exit 1 shows
    // the run reports that video as failed.
    ASSERT_TRUE(std::filesystem::create_directories(blocked + "/x"));
    EXPECT_EQ(Run({"--write-info"}), 1) << m_err->Text();
    EXPECT_FALSE(std::filesystem::exists(Folder() + "单集视频.mp4"));
    // The other videos are not held back by it.
    EXPECT_TRUE(std::filesystem::exists(Folder() + "猫咪😀🐱合集.mp4"));
    EXPECT_TRUE(std::filesystem::exists(Folder() + "猫咪😀🐱合集.info.json"));

    // Once the info can be written, the complete temporary file goes into place, unfetched.
    std::filesystem::remove_all(blocked);
    m_site.ClearRequests();
    ASSERT_EQ(Run({"--write-info"}), 0) << m_err->Text();
    // No video request: the complete temporary file from the first run is the one moved into
    // place.
    EXPECT_EQ(RequestsOf(RequestKind::Video), 0);
    const demosite::Video& video = Uploader().videos[3];
    EXPECT_TRUE(ReadFile(Folder() + "单集视频.mp4") == PartBytes(video, 0));
    const OrderedJson info = OrderedJson::parse(ReadFile(blocked), nullptr, false);
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["list"]["title"], video.title);
}

}  // namespace
}  // namespace varnock::app::headless
