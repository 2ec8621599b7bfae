/*
 * Starts the program as main() would, through the Start helper over a temporary data folder, and
 * checks the settings dialog and what is kept across starts. Start reads the command line and
 * settings file into StartupOptions, builds WindowWiring, MainWindow and DesktopSession from them,
 * shows the window, and lets the session open the settings dialog if the options are incomplete.
 * Cases then drive the dialog and window by object name, read the file back, and start again over
 * the same folder to see what was saved. A local demo site, started once for the class, answers
 * parses.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "TempFolder.h"
#include "TestFiles.h"
#include "app/AboutDialog.h"
#include "app/AppOptions.h"
#include "app/DesktopSession.h"
#include "app/MainWindow.h"
#include "app/QtWindowPort.h"
#include "app/SettingsDialog.h"
#include "app/VideoListModel.h"
#include "app/WindowWiring.h"
#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "http/TransportSettings.h"
#include "siteapi/VideoApi.h"
#include "windowport/WindowPort.h"

using namespace varnock;

namespace {

using testsupport::ReadFile;

// Shorthand for the UTF-8 literals the checks compare against.
QString U(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// One start of the program as main() wires it: the command line and the settings file read,
// the window, and the session with its dialogs. Nothing of it outlives the object.
class Start {
public:
    // The program name is put first so the arguments are read as a full command line. runDir goes
    // through to ReadStartupOptions unchanged.
    explicit Start(const QStringList& arguments, const std::string& runDir = {}) {
        QStringList all{QStringLiteral("varnock")};
        all << arguments;
        // A value in status ends the start here: no wiring, window or session is built, and the
        // destructor has nothing to close.
        status = app::ReadStartupOptions(all, runDir, options);
        if (status) {
            return;
        }
        // The wiring is built from the settings read, and gives both the window's config and the
        // API that the session uses.
        wiring = std::make_unique<app::WindowWiring>(options.settings);
        window = std::make_unique<app::MainWindow>(wiring->Config(options.log));
        session = new app::DesktopSession(*window, options.settings, options.source, wiring->Api());
        window->show();
        // The dialog opens here only when the options are incomplete or wrong; the _data rows
        // below fix which cases those are.
        session->OpenIfIncomplete();
    }
    ~Start() {
        // Only when the start went through and built a window.
        if (window) {
            window->close();
            // A parse may still be listing. Waiting up to 30 seconds lets it end before the window
            // is destroyed.
            window->WaitListingEnded(std::chrono::seconds(30));
            // The window is destroyed here, before the wiring it was configured from.
            window.reset();
        }
    }
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;

    // Returns nullptr when no dialog is open. A save that passes closes the dialog, so cases wait
    // for this to turn null.
    app::SettingsDialog* Dialog() const { return window->findChild<app::SettingsDialog*>(); }
    template <typename T>
    T* Field(const char* name) const {
        // Looks a control up by object name inside the open dialog, so a dialog must be open.
        return Dialog()->findChild<T*>(QString::fromUtf8(name));
    }
    template <typename T>
    T* Control(const char* name) const {
        // Searches the whole window, dialog included.
        return window->findChild<T*>(QString::fromUtf8(name));
    }
    app::AppState& State() const { return wiring->State(); }
    siteapi::VideoApi* Api() const { return wiring->Api().get(); }
    // The window's log box, where startup writes the data folder, the settings file and any
    // unknown key.
    QString Log() const { return Control<QPlainTextEdit>("编辑框_log")->toPlainText(); }

    // Stays empty when startup went on to build the window.
    std::optional<int> status;
    app::StartupOptions options;
    std::unique_ptr<app::WindowWiring> wiring;
    std::unique_ptr<app::MainWindow> window;
    app::DesktopSession* session = nullptr;
};

// The arguments that point a start at the temporary folder. Cases append more arguments after
// these.
QStringList DataDir(const testsupport::TempFolder& folder) {
    return {QStringLiteral("--data-dir"), QString::fromStdString(folder.Path())};
}

}  // namespace

class SettingsWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<demosite::DemoSite> m_site;
    // Host, origin and CA file of the local demo site, for cases that point a start at it.
    siteapi::SiteSettings m_demo;

private slots:
    void initTestCase() {
        m_site = std::make_unique<demosite::DemoSite>();
        QVERIFY(m_site->Start());
        m_demo = demosite::SiteSettingsFor(*m_site);
    }

    void cleanupTestCase() { m_site->Stop(); }

    // A user with no site fills it in, saves, and can parse at once; the file keeps what the
    // user wrote by hand, and the next start reads what was saved.
    void savedSettingsAreWrittenUsedAndReadAgain() {
        testsupport::TempFolder data;
        const std::string file = data.File("varnock.conf");
        // Comments, a blank line and an unknown key, all of which must survive a save as the start
        // of the file.
        const std::string handWritten =
            "# written by hand\n"
            "list-parallel = 2\n"
            "\n"
            "# a key of a later version\n"
            "colour = red\n";
        QVERIFY(data.WriteFile("varnock.conf", handWritten));
        {
            Start start(DataDir(data));
            QVERIFY(!start.status);
            // The settings file is varnock.conf inside the data folder.
            QCOMPARE(start.options.source.file, file);
            // The log's first lines say where things are; the unknown key is named, not fatal.
            QVERIFY(start.Log().contains(U("数据文件夹：") + QString::fromStdString(data.Path())));
            QVERIFY(start.Log().contains(U("设置文件：") + QString::fromStdString(file)));
            QVERIFY(start.Log().contains(QStringLiteral("colour")));
            app::SettingsDialog* dialog = start.Dialog();
            // The file has no api-host, so the dialog opens by itself.
            QVERIFY(dialog != nullptr && dialog->isVisible());
            QCOMPARE(start.Field<QSpinBox>("list-parallel")->value(), 2);

            // A wrong host is refused in the dialog and nothing is written.
            start.Field<QLineEdit>("api-host")->setText(QStringLiteral("https://nowhere/"));
            start.Field<QPushButton>("save")->click();
            QVERIFY(dialog->isVisible());
            QVERIFY(start.Field<QLabel>("error")->isVisibleTo(dialog));
            QVERIFY(start.Field<QLabel>("error")->text().contains(U("API主机")));
            QCOMPARE(ReadFile(file), handWritten);

            start.Field<QLineEdit>("api-host")->setText(QString::fromStdString(m_demo.apiHost));
            start.Field<QLineEdit>("web-origin")->setText(QString::fromStdString(m_demo.webOrigin));
            start.Field<QLineEdit>("ca-file")->setText(
                QString::fromStdString(m_demo.transport.caFile));
            start.Field<QSpinBox>("stall-timeout-s")->setValue(30);
            // Index 0 is written as default-quality = 80.
            start.Field<QComboBox>("default-quality")->setCurrentIndex(0);  // 1080P
            start.Field<QCheckBox>("all-parts")->setChecked(true);
            start.Field<QCheckBox>("mtime")->setChecked(true);
            start.Field<QPushButton>("save")->click();
            // A save that passes closes the dialog.
            QTRY_VERIFY(start.Dialog() == nullptr);

            const std::string written = ReadFile(file);
            // The hand-written text is kept as the file's start, and the saved keys come after it.
            QVERIFY2(written.starts_with(handWritten), written.c_str());
            QVERIFY2(written.find("api-host = " + m_demo.apiHost + "\n") != std::string::npos,
                     written.c_str());
            QVERIFY2(written.find("stall-timeout-s = 30\n") != std::string::npos, written.c_str());
            QVERIFY2(written.find("default-quality = 80\n") != std::string::npos, written.c_str());
            QVERIFY2(written.find("all-parts = true\n") != std::string::npos, written.c_str());
            QVERIFY2(written.find("mtime = true\n") != std::string::npos, written.c_str());
            // write-info was never changed, so, like request-gap-ms below, it is not written.
            QVERIFY2(written.find("write-info") == std::string::npos, written.c_str());
            // Values the user left at their defaults stay out of the file.
            QVERIFY2(written.find("request-gap-ms") == std::string::npos, written.c_str());

            // The new first-start quality is the box's now, and the site answers a parse.
            QCOMPARE(start.State().quality.load(), 80);
            start.Control<QLineEdit>("编辑框_UID")->setText(QStringLiteral("20045"));
            QSignalSpy listed(start.window.get(), &app::MainWindow::pageListed);
            start.Control<QPushButton>("按钮_解析用户")->click();
            QVERIFY(listed.wait(20000));
            // 30 rows is the first page the demo uploader lists.
            QCOMPARE(start.window->Model().RowCount(), 30);
        }
        // A new start over the same folder reads what the first one wrote.
        Start next(DataDir(data));
        QVERIFY(!next.status);
        QCOMPARE(next.options.settings.site.apiHost, m_demo.apiHost);
        QCOMPARE(next.options.settings.stallSeconds, 30);
        // The 2 comes from the hand-written list-parallel line, not from the dialog.
        QCOMPARE(next.options.settings.site.pageParallelism, 2);
        QVERIFY(next.options.settings.allParts && next.options.settings.publishTime);
        QVERIFY(!next.options.settings.writeInfo && !next.options.settings.writeCover);
        QVERIFY(next.Api() != nullptr);
        // The site is configured now, so startup logs no missing-host notice.
        QVERIFY(!next.Log().contains(U("未配置API主机")));
    }

    // The dialog opens by itself only when something is missing or wrong, and says what.
    void opensByItselfWhenTheSiteIsMissing_data() {
        QTest::addColumn<QString>("fileText");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("notice");  // empty: the dialog stays closed
        QTest::newRow("nothing configured") << QString() << QStringList() << U("API主机");
        QTest::newRow("site in the file")
            << U("api-host = 127.0.0.1:9\n") << QStringList() << QString();
        QTest::newRow("site on the command line")
            << QString() << QStringList{QStringLiteral("--api-host"), QStringLiteral("127.0.0.1:9")}
            << QString();
        // A value that does not parse opens the dialog, and its notice names the key.
        QTest::newRow("a wrong value in the file")
            << U("api-host = 127.0.0.1:9\nlist-parallel = many\n") << QStringList()
            << QStringLiteral("list-parallel");
        // Kept by the dialog, so it would open at every start.
        QTest::newRow("a key of a later version")
            << U("api-host = 127.0.0.1:9\ncolour = red\n") << QStringList() << QString();
    }

    void opensByItselfWhenTheSiteIsMissing() {
        QFETCH(QString, fileText);
        QFETCH(QStringList, arguments);
        QFETCH(QString, notice);
        testsupport::TempFolder data;
        // An empty fileText means there is no settings file at all.
        if (!fileText.isEmpty()) {
            QVERIFY(data.WriteFile("varnock.conf", fileText.toStdString()));
        }
        // The extra arguments follow the data folder's.
        Start start(DataDir(data) + arguments);
        QVERIFY(!start.status);
        if (notice.isEmpty()) {
            QVERIFY(start.Dialog() == nullptr);
            // A closed dialog is all that the rows with no notice check.
            return;
        }
        QVERIFY(start.Dialog() != nullptr);
        QVERIFY(start.Dialog()->isVisible());
        auto* label = start.Field<QLabel>("notice");
        QVERIFY(label != nullptr);
        QVERIFY2(label->text().contains(notice), qPrintable(label->text()));
    }

    // The command line wins for the run it starts: the dialog says so, and saving the file's
    // own value does not take the run off the command line's site.
    void theCommandLineWinsForItsRun() {
        testsupport::TempFolder data;
        // The host and CA file on the command line point this run at the demo site while the
        // folder has no settings file.
        Start start(DataDir(data) + QStringList{QStringLiteral("--api-host"),
                                                QString::fromStdString(m_demo.apiHost),
                                                QStringLiteral("--ca-file"),
                                                QString::fromStdString(m_demo.transport.caFile)});
        // The command line supplies the host, so nothing is missing and the dialog opens only on
        // request.
        QVERIFY(start.Dialog() == nullptr);
        emit start.window->settingsRequested();
        QVERIFY(start.Dialog() != nullptr);
        // The dialog names the command line's host as the one in use.
        auto* note = start.Field<QLabel>("api-host-overridden");
        QVERIFY(note != nullptr);
        QVERIFY(note->text().contains(QString::fromStdString(m_demo.apiHost)));
        start.Field<QLineEdit>("api-host")->setText(QStringLiteral("127.0.0.1:9"));
        start.Field<QPushButton>("save")->click();
        QTRY_VERIFY(start.Dialog() == nullptr);
        // The file takes the dialog's host.
        QVERIFY(ReadFile(data.File("varnock.conf")).find("api-host = 127.0.0.1:9") !=
                std::string::npos);
        // The session keeps the command line's host, which is why the parse below still reaches
        // the demo site.
        QCOMPARE(start.session->Settings().site.apiHost, m_demo.apiHost);
        start.Control<QLineEdit>("编辑框_UID")->setText(QStringLiteral("20045"));
        QSignalSpy listed(start.window.get(), &app::MainWindow::pageListed);
        start.Control<QPushButton>("按钮_解析用户")->click();
        QVERIFY(listed.wait(20000));
        QCOMPARE(start.window->Model().RowCount(), 30);
    }

    // A listing holds the client it started with: a site saved meanwhile waits for the window to
    // be idle, and the listing ends normally.
    void aSavedSiteWaitsWhileAPageIsListed() {
        testsupport::TempFolder data;
        QVERIFY(data.WriteFile(
            "varnock.conf", "api-host = " + m_demo.apiHost + "\nweb-origin = " + m_demo.webOrigin +
                                "\nca-file = " + m_demo.transport.caFile + "\n"));
        Start start(DataDir(data));
        QVERIFY(start.Dialog() == nullptr);
        // Kept to show that the listing holds this same API while a save arrives.
        const siteapi::VideoApi* listing = start.Api();
        // One slowed list response keeps the parse busy while the dialog is used.
        m_site->SetFault(
            demosite::RequestKind::List,
            {.kind = demosite::FaultKind::SlowRate, .times = 1, .bytesPerSecond = 4000});
        start.Control<QLineEdit>("编辑框_UID")->setText(QStringLiteral("20045"));
        QSignalSpy listed(start.window.get(), &app::MainWindow::pageListed);
        start.Control<QPushButton>("按钮_解析用户")->click();
        QVERIFY(start.window->Busy());

        emit start.window->settingsRequested();
        // A gap of 5 goes into the file, but is not applied while the window is busy.
        start.Field<QSpinBox>("request-gap-ms")->setValue(5);
        start.Field<QPushButton>("save")->click();
        QTRY_VERIFY(start.Dialog() == nullptr);
        QVERIFY(start.window->Busy());
        // The log says the change waits because a parse or download is in progress.
        QVERIFY(start.Log().contains(U("解析或下载进行中")));
        QCOMPARE(start.Api(), listing);
        // The session still has the gap it started with, which is 0.
        QCOMPARE(start.session->Settings().site.pacing.minRequestGapMs, 0);
        // The listing ends normally on the client it started with.
        QVERIFY(listed.wait(20000));
        QCOMPARE(start.window->Model().RowCount(), 30);

        // Idle now: the next save brings it in.
        emit start.window->settingsRequested();
        // Saved again without changes. The window is idle now, so the saved gap of 5 takes effect
        // and the log names the site.
        start.Field<QPushButton>("save")->click();
        QTRY_VERIFY(start.Dialog() == nullptr);
        QCOMPARE(start.session->Settings().site.pacing.minRequestGapMs, 5);
        QVERIFY(
            start.Log().contains(U("站点设置已生效：") + QString::fromStdString(m_demo.apiHost)));
    }

    // Quality, thread count and the last UID come back; a first start has the layout's
    // defaults, or the first-start choices of the settings.
    void choicesComeBackAfterARestart() {
        testsupport::TempFolder data;
        QVERIFY(data.WriteFile("varnock.conf", "api-host = 127.0.0.1:9\n"));
        {
            Start first(DataDir(data));
            // A first start shows the layout's defaults: 720P, 8 threads and no UID.
            QCOMPARE(first.Control<QComboBox>("组合框_清晰度")->currentText(),
                     QStringLiteral("720P"));
            QCOMPARE(first.Control<QLineEdit>("编辑框_线程数")->text(), QStringLiteral("8"));
            QCOMPARE(first.Control<QLineEdit>("编辑框_UID")->text(), QString());
            // Index 2 is 480P, kept as quality 32.
            first.Control<QComboBox>("组合框_清晰度")->setCurrentIndex(2);  // 480P
            first.Control<QLineEdit>("编辑框_线程数")->setText(QStringLiteral("3"));
            // Nothing is saved explicitly. The Start going out of scope closes the window.
            first.Control<QLineEdit>("编辑框_UID")->setText(QStringLiteral("20045"));
        }
        {
            Start second(DataDir(data));
            QCOMPARE(second.Control<QComboBox>("组合框_清晰度")->currentText(),
                     QStringLiteral("480P"));
            // The box text and the state's quality agree: 480P is 32.
            QCOMPARE(second.State().quality.load(), 32);
            QCOMPARE(second.Control<QLineEdit>("编辑框_线程数")->text(), QStringLiteral("3"));
            QCOMPARE(second.State().threadCount.load(), 3);
            QCOMPARE(second.Control<QLineEdit>("编辑框_UID")->text(), QStringLiteral("20045"));
        }
        // The settings file was not touched by any of it.
        QCOMPARE(ReadFile(data.File("varnock.conf")), std::string("api-host = 127.0.0.1:9\n"));

        testsupport::TempFolder fresh;
        // default-quality and default-threads only set a first start: 16 shows as 320P, and the
        // thread box shows 5.
        QVERIFY(fresh.WriteFile("varnock.conf",
                                "api-host = 127.0.0.1:9\ndefault-quality = 16\n"
                                "default-threads = 5\n"));
        Start configured(DataDir(fresh));
        QCOMPARE(configured.Control<QComboBox>("组合框_清晰度")->currentText(),
                 QStringLiteral("320P"));
        QCOMPARE(configured.State().quality.load(), 16);
        QCOMPARE(configured.Control<QLineEdit>("编辑框_线程数")->text(), QStringLiteral("5"));
    }

    // The about box names the version and the two paths this run uses; the application carries
    // the icon and the desktop entry's name.
    void aboutAndDesktopIdentity() {
        testsupport::TempFolder data;
        QVERIFY(data.WriteFile("varnock.conf", "api-host = 127.0.0.1:9\n"));
        // Called before the start, so the application icon and desktop name are set by the time
        // the window shows.
        app::SetUpDesktopIdentity();
        Start start(DataDir(data));
        // The about box is opened by emitting the window's signal directly.
        emit start.window->aboutRequested();
        auto* about = start.window->findChild<app::AboutDialog*>();
        QVERIFY(about != nullptr && about->isVisible());
        const auto text = [&](const char* name) {
            return about->findChild<QLabel*>(QString::fromLatin1(name))->text();
        };
        // VARNOCK_VERSION is a string literal joined to the text at compile time.
        QCOMPARE(text("version"), QStringLiteral("Varnock " VARNOCK_VERSION));
        // The data folder is shown with a trailing slash.
        QVERIFY(text("data-dir").endsWith(QString::fromStdString(data.Path() + "/")));
        QVERIFY(text("settings-file").endsWith(QString::fromStdString(data.File("varnock.conf"))));

        QVERIFY(!QGuiApplication::windowIcon().isNull());
        QVERIFY(!start.window->windowIcon().isNull());
        // The desktop entry named by desktopFileName must exist in the source tree's app folder.
        QVERIFY(std::filesystem::exists(std::string(VARNOCK_SOURCE_DIR "/app/") +
                                        QGuiApplication::desktopFileName().toStdString() +
                                        ".desktop"));
    }
};

QTEST_MAIN(SettingsWindowTest)
#include "SettingsWindowTest.moc"
