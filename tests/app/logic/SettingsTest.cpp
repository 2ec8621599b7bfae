/*
 * Checks how settings are read, checked, written and chosen. ApplySetting checks one key and value
 * and returns an empty string, or a one-line message when it refuses. ReadSettingsFile turns "key
 * = value" lines into values and collects the lines it cannot use. WriteSettingsFile rewrites a
 * file in place and keeps lines that are not its settings. LoadSettings chooses the data folder
 * and settings file from the command line, the environment and the program's folder, then applies
 * the file's values under the command line's. The Environment helper sets variables for one case
 * and restores them when the case ends.
 */
#include "app/logic/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "TestFiles.h"

namespace varnock::app {
namespace {

using testsupport::ReadFile;

TEST(SettingsTest, EachSwitchTurnsOnItsOwnChoiceOnly) {
    // The five switch fields are listed in kSwitchKeys order, so index i of the key lines up with
    // index i of this vector; the loop checks exactly that pairing.
    const auto choices = [](const AppSettings& settings) {
        return std::vector<bool>{settings.site.transport.insecureTls, settings.allParts,
                                 settings.writeInfo, settings.writeCover, settings.publishTime};
    };
    // The vectors below are built with a fixed size of five, so a new switch must fail here first.
    ASSERT_EQ(kSwitchKeys.size(), 5u);
    for (std::size_t i = 0; i < kSwitchKeys.size(); ++i) {
        SCOPED_TRACE(std::string(kSwitchKeys[i]));
        AppSettings settings;
        EXPECT_EQ(choices(settings), std::vector<bool>(5, false));
        // An empty result means accepted. "yes" and "off" are accepted boolean words, while "2" is
        // refused.
        ASSERT_EQ(ApplySetting(settings, kSwitchKeys[i], "yes"), "");
        std::vector<bool> expected(5, false);
        expected[i] = true;
        EXPECT_EQ(choices(settings), expected);
        EXPECT_TRUE(IsSettingKey(kSwitchKeys[i]));
        EXPECT_NE(ApplySetting(settings, kSwitchKeys[i], "2"), "");
        ASSERT_EQ(ApplySetting(settings, kSwitchKeys[i], "off"), "");
        EXPECT_EQ(choices(settings), std::vector<bool>(5, false));
    }
}

TEST(SettingsTest, ValuesAreCheckedOneByOne) {
    testsupport::TempFolder folder;
    // ca-file is accepted only when the named file exists, so one is made first.
    ASSERT_TRUE(folder.WriteFile("ca.pem", "pem"));
    struct Case {
        const char* key;
        std::string value;
        bool accepted;
    };
    // The bounds as the cases show them: api-host is host:port with no scheme, and web-origin
    // needs https and no path. list-parallel takes 1 to 64, request-gap-ms 0 to 60000,
    // min-speed-window-s 1 to 3600, stall-timeout-s 5 to 3600 and address-max-age-s at least 60.
    // default-quality takes listed values such as 80 and 16 but not 48. default-threads takes 1 to
    // 20. A number too large for any integer is refused rather than wrapped, and an unknown key is
    // refused.
    const Case cases[] = {
        {"api-host", "127.0.0.1:8443", true},
        {"api-host", "https://127.0.0.1", false},
        {"api-host", "", false},
        {"web-origin", "https://127.0.0.1:8443", true},
        {"web-origin", "127.0.0.1", false},
        {"web-origin", "https://host/path", false},
        {"ca-file", folder.File("ca.pem"), true},
        {"ca-file", folder.File("missing.pem"), false},
        {"insecure-tls", "true", true},
        {"insecure-tls", "maybe", false},
        {"list-parallel", "8", true},
        {"list-parallel", "0", false},
        {"list-parallel", "65", false},
        {"list-parallel", "4x", false},
        {"list-parallel", "99999999999999999999", false},
        {"request-gap-ms", "0", true},
        {"request-gap-ms", "60000", true},
        {"request-gap-ms", "60001", false},
        {"request-gap-ms", "-1", false},
        {"min-speed-bps", "0", true},
        {"min-speed-bps", "250000", true},
        {"min-speed-bps", "-5", false},
        {"min-speed-bps", "1k", false},
        {"min-speed-window-s", "1", true},
        {"min-speed-window-s", "0", false},
        {"min-speed-window-s", "3601", false},
        {"data-dir", "/tmp/x", true},
        {"stall-timeout-s", "5", true},
        {"stall-timeout-s", "4", false},
        {"stall-timeout-s", "3601", false},
        {"address-max-age-s", "1200", true},
        {"address-max-age-s", "59", false},
        {"default-quality", "80", true},
        {"default-quality", "16", true},
        {"default-quality", "48", false},
        {"default-quality", "720P", false},
        {"default-threads", "20", true},
        {"default-threads", "21", false},
        {"default-threads", "0", false},
        {"colour", "red", false},
    };
    for (const auto& c : cases) {
        AppSettings settings;
        const std::string error = ApplySetting(settings, c.key, c.value);
        EXPECT_EQ(error.empty(), c.accepted) << c.key << "=" << c.value << ": " << error;
        // Every message must fit on one line.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    AppSettings settings;
    // Blanks around a value are trimmed.
    ASSERT_EQ(ApplySetting(settings, "list-parallel", " 12 "), "");
    EXPECT_EQ(settings.site.pageParallelism, 12);
    ASSERT_EQ(ApplySetting(settings, "request-gap-ms", "250"), "");
    EXPECT_EQ(settings.site.pacing.minRequestGapMs, 250);
    // 1000 and 60 are the defaults, untouched by the keys set above; 0 bytes per second is then
    // accepted.
    EXPECT_EQ(settings.minSpeedBps, 1000);
    EXPECT_EQ(settings.minSpeedWindowSeconds, 60);
    ASSERT_EQ(ApplySetting(settings, "min-speed-bps", "0"), "");
    ASSERT_EQ(ApplySetting(settings, "min-speed-window-s", "5"), "");
    EXPECT_EQ(settings.minSpeedBps, 0);
    EXPECT_EQ(settings.minSpeedWindowSeconds, 5);
}

TEST(SettingsTest, SettingsFileLines) {
    testsupport::TempFolder folder;
    std::vector<std::string> problems;
    // A missing file gives no values and is not a problem.
    EXPECT_TRUE(ReadSettingsFile(folder.File("none.conf"), problems).empty());
    EXPECT_TRUE(problems.empty());

    // Comment and blank lines are skipped, a trailing "\r" is dropped, and blanks around keys and
    // values are trimmed. A later line for the same key wins, so list-parallel ends at 3, not 2.
    ASSERT_TRUE(folder.WriteFile("good.conf",
                                 "# the demo site\n\napi-host = 127.0.0.1:9000\r\n"
                                 "  list-parallel=2  \ndata-dir = /srv/v\nlist-parallel = 3\n"));
    const SettingValues values = ReadSettingsFile(folder.File("good.conf"), problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(values,
              (SettingValues{
                  {"api-host", "127.0.0.1:9000"}, {"data-dir", "/srv/v"}, {"list-parallel", "3"}}));

    // Lines that cannot be used are named and passed over; the rest still counts.
    ASSERT_TRUE(folder.WriteFile(
        "bad.conf", "api-host = x\nno equals sign\ncolour = red\nlist-parallel = 2\n"));
    // Only a line with no "=" and a line with an unknown key are reported. They come in file
    // order, and line numbers count from 1.
    EXPECT_EQ(ReadSettingsFile(folder.File("bad.conf"), problems),
              (SettingValues{{"api-host", "x"}, {"list-parallel", "2"}}));
    ASSERT_EQ(problems.size(), 2U);
    EXPECT_NE(problems[0].find("line 2"), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("colour"), std::string::npos) << problems[1];
}

TEST(SettingsTest, WritingKeepsWhatItDoesNotOwn) {
    testsupport::TempFolder folder;
    const std::string path = folder.File("varnock.conf");
    ASSERT_TRUE(folder.WriteFile("varnock.conf",
                                 "# my site\r\n"
                                 "api-host = old.example:1\r\n"
                                 "\n"
                                 "colour = red\n"
                                 "list-parallel = 2\n"
                                 "not a setting line\n"
                                 "api-host = older.example:2\n"
                                 "  # indented comment\n"
                                 "request-gap-ms = 100"));
    // The values passed are the whole wanted set. The first line of each key takes its new value
    // and later lines of that key go. A key left out loses its line, and a new key is added at the
    // end. Comments, unknown keys, lines without "=" and each kept line's own ending stay as they
    // were, and the last line gains a "\n".
    ASSERT_EQ(WriteSettingsFile(path, {{"api-host", "new.example:443"},
                                       {"request-gap-ms", "250"},
                                       {"stall-timeout-s", "30"}}),
              "");
    // list-parallel lost its value, so its line goes; the second api-host line was shadowed.
    EXPECT_EQ(ReadFile(path),
              "# my site\r\n"
              "api-host = new.example:443\r\n"
              "\n"
              "colour = red\n"
              "not a setting line\n"
              "  # indented comment\n"
              "request-gap-ms = 250\n"
              "stall-timeout-s = 30\n");
    std::vector<std::string> problems;
    EXPECT_EQ(ReadSettingsFile(path, problems), (SettingValues{{"api-host", "new.example:443"},
                                                               {"request-gap-ms", "250"},
                                                               {"stall-timeout-s", "30"}}));

    // Refused whole: nothing changes.
    const std::string before = ReadFile(path);
    // A value holding a newline is refused: written out, it would read back as a second ca-file
    // line. An unknown key refuses the write too.
    EXPECT_NE(WriteSettingsFile(path, {{"api-host", "a\nca-file = /etc/passwd"}}), "");
    EXPECT_NE(WriteSettingsFile(path, {{"colour", "blue"}}), "");
    EXPECT_EQ(ReadFile(path), before);
    // A refused write leaves the folder holding only the settings file.
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        EXPECT_EQ(entry.path().filename(), "varnock.conf") << "left behind: " << entry.path();
    }
}

TEST(SettingsTest, WritingANewFileAndThroughALink) {
    testsupport::TempFolder folder;
    // A new file in a folder that does not exist yet, keys in the table's order.
    const std::string fresh = folder.File("config/varnock/varnock.conf");
    // Missing parent folders are made, and a new file opens with a "#" comment line. Keys are
    // written in the key table's order, so api-host comes before default-threads although it was
    // passed second.
    ASSERT_EQ(WriteSettingsFile(fresh, {{"default-threads", "4"}, {"api-host", "h:1"}}), "");
    const std::string text = ReadFile(fresh);
    EXPECT_TRUE(text.starts_with("#")) << text;
    EXPECT_LT(text.find("api-host = h:1\n"), text.find("default-threads = 4\n")) << text;

    // A settings file kept elsewhere and linked in stays a link.
    ASSERT_TRUE(folder.WriteFile("real.conf", "# mine\n"));
    const std::string link = folder.File("link.conf");
    // The write goes through the link: the link stays a link and its target gets the new line.
    std::filesystem::create_symlink(folder.File("real.conf"), link);
    ASSERT_EQ(WriteSettingsFile(link, {{"api-host", "h:2"}}), "");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFile(folder.File("real.conf")), "# mine\napi-host = h:2\n");

    // A folder that cannot be made (a file stands in its way): a message, no file.
    ASSERT_TRUE(folder.WriteFile("plain", "x"));
    // "plain" is a file, so the folder cannot be made, and a message comes back.
    EXPECT_NE(WriteSettingsFile(folder.File("plain/varnock.conf"), {{"api-host", "h:3"}}), "");
}

// Sets environment variables for one test and puts them back after it.
class Environment {
public:
    // Only the first Set of a name records its starting value or its absence, so later Sets in the
    // same scope cannot overwrite what is restored. A null value unsets the variable.
    void Set(const char* name, const std::string* value) {
        if (!m_saved.contains(name)) {
            const char* old = std::getenv(name);
            m_saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        value != nullptr ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
    // Each saved name gets its starting state back, set or unset.
    ~Environment() {
        for (const auto& [name, value] : m_saved) {
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        }
    }

private:
    // nullopt marks a variable that was unset before its first Set.
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Where the data and the settings file go, for a start with and without options.
TEST(SettingsTest, DataFolderAndSettingsFileChoice) {
    testsupport::TempFolder root;
    const std::string home = root.File("home");
    const std::string xdgData = root.File("xdg-data");
    const std::string xdgConfig = root.File("xdg-config");
    const std::string program = root.File("bin");
    const std::string portable = root.File("portable");
    const std::string given = root.File("given");
    const std::string elsewhere = root.File("elsewhere");
    // Only home, bin and portable/data exist at the start. A data folder beside the program's
    // folder is what makes a start portable, and bin has none.
    for (const std::string& folder : {home, program, portable + "/data"}) {
        ASSERT_TRUE(std::filesystem::create_directories(folder));
    }
    struct Case {
        const char* name;
        bool xdg;            // XDG_DATA_HOME and XDG_CONFIG_HOME set
        std::string runDir;  // the program's folder
        SettingValues commandLine;
        std::string fileText;  // written to the settings file the case expects
        std::string dataDir;   // expected, without the trailing "/"
        std::string file;      // expected settings file
    };
    // With the XDG variables set, both paths use them plus "varnock"; without them,
    // HOME/.local/share and HOME/.config are used. A command-line data-dir puts the data and the
    // settings file there. A data-dir in the file moves only the data, and the file itself stays
    // in the config place. A relative data-dir in the file is reported and the default is kept.
    // The command line's data-dir wins over the file's.
    const Case cases[] = {
        {"xdg", true, program, {}, "", xdgData + "/varnock", xdgConfig + "/varnock/varnock.conf"},
        {"home",
         false,
         program,
         {},
         "",
         home + "/.local/share/varnock",
         home + "/.config/varnock/varnock.conf"},
        {"portable", true, portable, {}, "", portable + "/data", portable + "/data/varnock.conf"},
        {"given", true, portable, {{"data-dir", given}}, "", given, given + "/varnock.conf"},
        {"moved by the file",
         true,
         program,
         {},
         "data-dir = " + elsewhere + "\n",
         elsewhere,
         xdgConfig + "/varnock/varnock.conf"},
        {"relative in the file",
         true,
         program,
         {},
         "data-dir = rel\n",
         xdgData + "/varnock",
         xdgConfig + "/varnock/varnock.conf"},
        {"command line over the file",
         true,
         portable,
         {{"data-dir", given}},
         "data-dir = " + elsewhere + "\n",
         given,
         given + "/varnock.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Environment environment;
        environment.Set("HOME", &home);
        environment.Set("XDG_DATA_HOME", c.xdg ? &xdgData : nullptr);
        environment.Set("XDG_CONFIG_HOME", c.xdg ? &xdgConfig : nullptr);
        // The file is written where the case expects it to be read, parent folder included.
        if (!c.fileText.empty()) {
            std::filesystem::create_directories(std::filesystem::path(c.file).parent_path());
            std::ofstream(c.file) << c.fileText;
        }
        AppSettings settings;
        SettingsSource source;
        ASSERT_EQ(LoadSettings(c.commandLine, c.runDir, settings, source), "");
        // The data folder is stored with a trailing "/".
        EXPECT_EQ(settings.dataDir, c.dataDir + "/");
        EXPECT_EQ(source.file, c.file);
        // LoadSettings makes the data folder; xdg-data and the home share folder did not exist
        // before.
        EXPECT_TRUE(std::filesystem::is_directory(c.dataDir));
        // Only the relative data-dir yields a problem.
        EXPECT_EQ(source.problems.size(), std::string(c.name) == "relative in the file" ? 1U : 0U);
        EXPECT_TRUE(source.ignored.empty());
        // Nothing is made beside the program that was not there.
        EXPECT_FALSE(std::filesystem::exists(program + "/data"));
        // Removing the file keeps one case's file from being read by the next.
        std::filesystem::remove(c.file);
    }
}

TEST(SettingsTest, CommandLineWinsAndTheFileCannotStopAStart) {
    testsupport::TempFolder data;
    // The file holds one good value the command line overrides, two it does not touch, a bad
    // list-parallel and an unknown key.
    ASSERT_TRUE(data.WriteFile("varnock.conf",
                               "api-host = file.example:1\n"
                               "request-gap-ms = 300\n"
                               "list-parallel = lots\n"
                               "default-quality = 80\n"
                               "colour = red\n"));
    AppSettings settings;
    SettingsSource source;
    // An empty run folder is passed, and data-dir names the folder that holds the file.
    ASSERT_EQ(LoadSettings({{"data-dir", data.Path()}, {"api-host", "cli.example:2"}}, "", settings,
                           source),
              "");
    EXPECT_EQ(settings.site.apiHost, "cli.example:2");
    EXPECT_EQ(settings.site.webOrigin, "https://cli.example:2");
    // File values still count where the command line is silent. The refused list-parallel falls
    // back to 4 and lands in problems, while the unknown key lands in ignored.
    EXPECT_EQ(settings.site.pacing.minRequestGapMs, 300);
    EXPECT_EQ(settings.site.pageParallelism, 4);
    EXPECT_EQ(settings.defaultQuality, 80);
    // The raw values from both sources are kept apart in source.
    EXPECT_EQ(source.fileValues.at("api-host"), "file.example:1");
    EXPECT_EQ(source.commandLine.at("api-host"), "cli.example:2");
    ASSERT_EQ(source.problems.size(), 1U);
    EXPECT_NE(source.problems[0].find("list-parallel"), std::string::npos);
    ASSERT_EQ(source.ignored.size(), 1U);
    EXPECT_NE(source.ignored[0].find("colour"), std::string::npos);

    // A wrong value on the command line is the caller's to report.
    AppSettings again;
    SettingsSource second;
    // Here LoadSettings itself returns a message, not a problem entry.
    EXPECT_NE(LoadSettings({{"data-dir", data.Path()}, {"list-parallel", "0"}}, "", again, second),
              "");
}

}  // namespace
}  // namespace varnock::app
