#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "AppTestSupport.h"
#include "TestFiles.h"
#include "app/VideoListModel.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "download/Archive.h"

using namespace varnock;
using apptest::WindowRig;

namespace {

using testsupport::FilesIn;

// Checks every row, starts the run and waits for its end.
bool DownloadAll(WindowRig& rig) {
    for (int r = 0; r < rig.Window().Model().RowCount(); ++r) {
        rig.Window().Model().SetChecked(r, true);
    }
    rig.TakeLogLines();
    rig.Get<QPushButton>("按钮_下载")->click();
    QElapsedTimer clock;
    clock.start();
    std::vector<std::string> log;
    while (std::find(log.begin(), log.end(), "下载完成") == log.end() && clock.elapsed() < 60000) {
        QTest::qWait(10);
        const std::vector<std::string> fresh = rig.TakeLogLines();
        log.insert(log.end(), fresh.begin(), fresh.end());
    }
    return std::find(log.begin(), log.end(), "下载完成") != log.end();
}

}  // namespace

// The uploader named "../../evil": a visible folder of its own, and the folder an earlier
// version made for it is still the one used while it is there.
class FolderNamesWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<demosite::DemoSite> m_site;
    siteapi::SiteSettings m_settings;

    QString Uid() const { return QString::number(demosite::kUidClimbingName); }

private slots:
    void initTestCase() { QVERIFY(apptest::StartDemoSite(m_site, m_settings)); }

    void cleanupTestCase() { m_site->Stop(); }

    void aNameOfDotsAndSlashesGivesAVisibleFolder() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(Uid()));
        QVERIFY(DownloadAll(rig));
        const std::string data = rig.State().dataDir;
        // Two videos, the archive and the run's lock.
        QCOMPARE(FilesIn(data + "evil").size(), std::size_t{4});
        QVERIFY(!std::filesystem::exists(data + "....evil"));
        QVERIFY(!std::filesystem::exists(std::filesystem::path(data).parent_path().parent_path() /
                                         "evil"));
    }

    void theFolderOfAnEarlierVersionIsKept() {
        WindowRig rig(&m_settings);
        QVERIFY(rig.Parse(Uid()));
        const demosite::Uploader& uploader =
            *m_site->catalog().FindUploader(demosite::kUidClimbingName);
        const std::string older = rig.State().dataDir + "....evil";
        std::filesystem::create_directories(older);
        std::ofstream(older + "/first.mp4", std::ios::binary) << "x";
        QVERIFY(download::AppendArchiveEntry(
            older, {uploader.videos[0].bvid, "1", "64", "first.mp4", 1, 0}));

        // Listed again, the archived video is found in the old folder.
        QVERIFY(rig.Parse(Uid()));
        QCOMPARE(rig.Cell(0, 8), std::string("已下载"));
        QCOMPARE(rig.Cell(1, 8), std::string());
        QVERIFY(DownloadAll(rig));
        QCOMPARE(FilesIn(older).size(), std::size_t{4});
        QVERIFY(!std::filesystem::exists(rig.State().dataDir + "evil"));
    }
};

QTEST_MAIN(FolderNamesWindowTest)
#include "FolderNamesWindowTest.moc"
