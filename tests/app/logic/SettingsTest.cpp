#include "app/logic/Settings.h"

#include <gtest/gtest.h>

#include "TempFolder.h"

namespace varnock::app {
namespace {

TEST(SettingsTest, ValuesAreCheckedOneByOne) {
    testsupport::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile("ca.pem", "pem"));
    struct Case {
        const char* key;
        std::string value;
        bool accepted;
    };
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
        {"colour", "red", false},
    };
    for (const auto& c : cases) {
        AppSettings settings;
        const std::string error = ApplySetting(settings, c.key, c.value);
        EXPECT_EQ(error.empty(), c.accepted) << c.key << "=" << c.value << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    AppSettings settings;
    ASSERT_EQ(ApplySetting(settings, "list-parallel", " 12 "), "");
    EXPECT_EQ(settings.site.pageParallelism, 12);
    ASSERT_EQ(ApplySetting(settings, "request-gap-ms", "250"), "");
    EXPECT_EQ(settings.site.pacing.minRequestGapMs, 250);
    EXPECT_EQ(settings.minSpeedBps, 1000);
    EXPECT_EQ(settings.minSpeedWindowSeconds, 60);
    ASSERT_EQ(ApplySetting(settings, "min-speed-bps", "0"), "");
    ASSERT_EQ(ApplySetting(settings, "min-speed-window-s", "5"), "");
    EXPECT_EQ(settings.minSpeedBps, 0);
    EXPECT_EQ(settings.minSpeedWindowSeconds, 5);
}

TEST(SettingsTest, SettingsFileLines) {
    testsupport::TempFolder folder;
    std::string error;
    EXPECT_TRUE(ReadSettingsFile(folder.File("none.conf"), error).empty());
    EXPECT_EQ(error, "");

    ASSERT_TRUE(folder.WriteFile("good.conf",
                                 "# the demo site\n\napi-host = 127.0.0.1:9000\r\n"
                                 "  list-parallel=2  \n"));
    const SettingValues values = ReadSettingsFile(folder.File("good.conf"), error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(values, (SettingValues{{"api-host", "127.0.0.1:9000"}, {"list-parallel", "2"}}));

    ASSERT_TRUE(folder.WriteFile("bad.conf", "api-host = x\nno equals sign\n"));
    EXPECT_TRUE(ReadSettingsFile(folder.File("bad.conf"), error).empty());
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;

    ASSERT_TRUE(folder.WriteFile("unknown.conf", "data-dir = /elsewhere\n"));
    error.clear();
    EXPECT_TRUE(ReadSettingsFile(folder.File("unknown.conf"), error).empty());
    EXPECT_NE(error.find("data-dir"), std::string::npos) << error;
}

}  // namespace
}  // namespace varnock::app
