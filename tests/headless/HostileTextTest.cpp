#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "TestFiles.h"
#include "app/headless/HeadlessRun.h"
#include "demosite/DemoSite.h"
#include "download/Archive.h"

extern char** environ;

namespace varnock::app::headless {
namespace {

using testsupport::ReadFile;

// name -> content of every regular file in folder.
std::map<std::string, std::string> FilesIn(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (entry.is_regular_file()) {
            files[entry.path().filename().string()] = ReadFile(entry.path().string());
        }
    }
    return files;
}

// Line breaks, and the tabs given, are the output's own.
bool HasControlCharacter(std::string_view text, bool tabsAllowed = false) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        const bool own = byte == '\n' || (tabsAllowed && byte == '\t');
        if ((byte < 0x20 && !own) || byte == 0x7F || c1) {
            return true;
        }
    }
    return false;
}

// The program run as a user runs it, in its own process, so that an abort shows as one.
struct ProgramRun {
    int status = -1;  // as waitpid gives it
    std::string out;
    std::string err;
};

class HostileTextTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_site.Start());
        ASSERT_TRUE(m_folder.IsValid());
        m_data = m_folder.Path() + "/data/";
    }

    std::vector<std::string> Arguments(std::int64_t uid) const {
        return {"--api-host", m_site.ApiHost(),   "--web-origin", m_site.WebOrigin(),
                "--ca-file",  m_site.CaFile(),    "--data-dir",   m_data,
                "--uid",      std::to_string(uid)};
    }
    int Run(std::vector<std::string> arguments) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        HeadlessIo io;
        io.out = out;
        io.err = err;
        const int status = RunHeadless(arguments, m_folder.Path(), io);
        m_out = Drain(out);
        m_err = Drain(err);
        return status;
    }
    static std::string Drain(std::FILE* file) {
        std::rewind(file);
        std::string text;
        char block[4096];
        for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) {
            text.append(block, got);
        }
        std::fclose(file);
        return text;
    }
    // The program beside this test's build; builds without the window have none.
    static std::filesystem::path Program() {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path() /
               "app" / "varnock";
    }
    ProgramRun Spawn(const std::vector<std::string>& arguments) const {
        ProgramRun run;
        const std::filesystem::path program = Program();
        if (!std::filesystem::exists(program)) {
            ADD_FAILURE() << "the program is not built: " << program;
            return run;
        }
        std::vector<std::string> all = {program.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const std::string outPath = m_folder.File("stdout");
        const std::string errPath = m_folder.File("stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0 || ::waitpid(child, &run.status, 0) != child) {
            ADD_FAILURE() << "the program did not start";
            return run;
        }
        run.out = ReadFile(outPath);
        run.err = ReadFile(errPath);
        return run;
    }
    int VideoRequests() const {
        int count = 0;
        for (const auto& request : m_site.Requests()) {
            count += request.kind == demosite::RequestKind::Video ? 1 : 0;
        }
        return count;
    }
    std::string ExpectedBytes(const demosite::Video& video) const {
        const int quality = video.GrantedQuality(80);
        return demosite::VideoBytes(video, quality, 0, video.SizeOf(quality));
    }

    demosite::DemoSite m_site;
    testsupport::TempFolder m_folder;
    std::string m_data;
    std::string m_out;
    std::string m_err;
};

// Titles that, cut at their NUL, name another video's file or the uploader's archive: every video
// keeps its own file, and a second run finds them all and leaves the archive as it was.
TEST_F(HostileTextTest, ANulInATitleNeverReachesAnotherFile) {
    const demosite::Uploader& uploader =
        *m_site.catalog().FindUploader(demosite::kUidHostileTitles);
    ASSERT_EQ(Run(Arguments(uploader.uid)), kExitAllOnDisk) << m_err;
    const std::string folder = m_data + uploader.name + "/";
    const std::map<std::string, std::string> files = FilesIn(folder);
    ASSERT_TRUE(files.contains("victim.mp4")) << m_err;
    EXPECT_TRUE(files.at("victim.mp4") == ExpectedBytes(uploader.videos[0]));
    EXPECT_TRUE(files.contains("victim.mp4evil.mp4"));
    EXPECT_TRUE(files.contains("varnock-archive.txt.mp4"));
    for (const auto& [name, content] : files) {
        EXPECT_FALSE(HasControlCharacter(name)) << name;
    }
    const std::vector<download::ArchiveEntry> archived = download::LoadArchive(folder);
    ASSERT_EQ(archived.size(), uploader.videos.size());
    for (const download::ArchiveEntry& entry : archived) {
        const demosite::Video& video = *m_site.catalog().FindVideo(entry.bvid);
        EXPECT_TRUE(files.contains(entry.file) && files.at(entry.file) == ExpectedBytes(video))
            << entry.file;
    }
    // The videos, the archive and the run's lock, nothing else.
    EXPECT_EQ(files.size(), uploader.videos.size() + 2);
    EXPECT_TRUE(files.contains("varnock.lock"));

    const std::string archive = ReadFile(download::ArchivePath(folder));
    m_site.ClearRequests();
    ASSERT_EQ(Run(Arguments(uploader.uid)), kExitAllOnDisk) << m_err;
    EXPECT_EQ(VideoRequests(), 0);
    EXPECT_EQ(ReadFile(download::ArchivePath(folder)), archive);
    EXPECT_TRUE(FilesIn(folder) == files);
}

// Titles with escape sequences and other control characters reach the terminal escaped, in the
// progress lines as in the dry run's rows.
TEST_F(HostileTextTest, ControlCharactersOfSiteTextAreEscapedOnTheTerminal) {
    const std::int64_t uid = demosite::kUidHostileTitles;
    ASSERT_EQ(Run(Arguments(uid)), kExitAllOnDisk) << m_err;
    EXPECT_FALSE(HasControlCharacter(m_err)) << m_err;
    EXPECT_NE(m_err.find("\\x1b]0;pwned\\x07\\x1b[2J"), std::string::npos) << m_err;

    std::vector<std::string> dryRun = Arguments(uid);
    dryRun.push_back("--dry-run");
    ASSERT_EQ(Run(dryRun), kExitAllOnDisk) << m_err;
    EXPECT_FALSE(HasControlCharacter(m_out, true)) << m_out;
    // The heading and a row per video, each of ten tab-separated cells.
    std::istringstream lines(m_out);
    int rows = 0;
    for (std::string line; std::getline(lines, line); ++rows) {
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 9) << line;
    }
    EXPECT_EQ(rows, 7);
    EXPECT_NE(m_out.find("C1\\u009b31m"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("\\x7f"), std::string::npos) << m_out;
}

// An uploader's name with a NUL, or one that climbs out of the data folder: a visible folder of
// its own inside the data folder, and no abort. Nor does an archive that is a folder abort.
TEST_F(HostileTextTest, HostileUploaderNamesAndAnArchiveFolderDoNotAbort) {
    if (!std::filesystem::exists(Program())) {
        GTEST_SKIP() << "the program is not built: " << Program();
    }
    const ProgramRun nul = Spawn(Arguments(demosite::kUidNulName));
    ASSERT_TRUE(WIFEXITED(nul.status)) << "ended by signal " << WTERMSIG(nul.status) << "\n"
                                       << nul.err;
    EXPECT_EQ(WEXITSTATUS(nul.status), kExitAllOnDisk) << nul.err;
    // Two videos, the archive and the run's lock.
    EXPECT_EQ(FilesIn(m_data + "夜猫子/").size(), 4u) << nul.err;

    const ProgramRun climbing = Spawn(Arguments(demosite::kUidClimbingName));
    ASSERT_TRUE(WIFEXITED(climbing.status)) << climbing.err;
    EXPECT_EQ(WEXITSTATUS(climbing.status), kExitAllOnDisk) << climbing.err;
    EXPECT_EQ(FilesIn(m_data + "evil/").size(), 4u) << climbing.err;
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.Path())) {
        entries.push_back(entry.path().filename().string());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"data", "stderr", "stdout"}));

    // The archive is a folder: the run goes on without it and says so.
    const std::string folder = m_data + "夜猫子";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(download::ArchivePath(folder));
    const ProgramRun archiveFolder = Spawn(Arguments(demosite::kUidNulName));
    ASSERT_TRUE(WIFEXITED(archiveFolder.status)) << archiveFolder.err;
    EXPECT_NE(archiveFolder.err.find(download::ArchivePath(folder)), std::string::npos)
        << archiveFolder.err;
    // The two videos and the run's lock; the archive folder is not a file.
    EXPECT_EQ(FilesIn(folder).size(), 3u) << archiveFolder.err;
}

}  // namespace
}  // namespace varnock::app::headless
