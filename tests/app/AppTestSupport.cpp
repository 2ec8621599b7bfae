/*
 * Builds a test window the way the program wires it and drives it by control names. WindowRig owns
 * a temporary folder, the wiring made from settings that point into that folder, and the window
 * made from the wiring's config with the test's clock and pacing. Its helpers set text, click and
 * then wait first for the page listing and then for background row resolving, and read the log
 * without time prefixes while remembering how much has been taken. The free functions start the
 * demo site and work out, from the model's title and video id columns, where a run writes each row
 * and which bytes it should find there.
 */
#include "AppTestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/VideoListModel.h"
#include "datautil/Encoding.h"
#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "download/TargetNames.h"
#include "download/TargetPath.h"

namespace varnock::apptest {

namespace {

// A null site keeps the default site settings; only the data folder is always set.
app::AppSettings RigSettings(const siteapi::SiteSettings* site, std::string dataDir) {
    app::AppSettings settings;
    if (site != nullptr) {
        settings.site = *site;
    }
    settings.dataDir = std::move(dataDir);
    return settings;
}

}  // namespace

// The data folder is the temporary folder plus "/", and also dataSub plus "/" when one is given:
// dataSub "a" gives "<temp>/a/". m_data is read here, so it must be built before m_wiring, which
// the member order provides.
WindowRig::WindowRig(const siteapi::SiteSettings* site, app::ClockStyle clock,
                     const std::string& dataSub, const app::RunPacing& pacing)
    : m_wiring(RigSettings(site, m_data.Path() + "/" + (dataSub.empty() ? "" : dataSub + "/"))) {
    // Starts from the wiring's own config, so only the clock and pacing differ from how the
    // program runs.
    app::WindowConfig config = m_wiring.Config();
    config.clock = std::move(clock);
    config.pacing = pacing;
    m_window = std::make_unique<app::MainWindow>(std::move(config));
    m_window->show();
}

WindowRig::~WindowRig() {
    CloseWindow();
}

// Waits up to 30 seconds for a listing to end before the window is destroyed. The reset makes a
// second call, such as the destructor's after a test's own call, do nothing.
void WindowRig::CloseWindow() {
    if (m_window) {
        m_window->close();
        m_window->WaitListingEnded(std::chrono::seconds(30));
        m_window.reset();
    }
}

// Gives an empty text when no line edit has that name.
QString WindowRig::Text(const char* name) const {
    if (auto* edit = Get<QLineEdit>(name)) {
        return edit->text();
    }
    return {};
}

void WindowRig::SetText(const char* name, const QString& text) {
    Get<QLineEdit>(name)->setText(text);
}

void WindowRig::LeaveBox(const char* name) {
    // Sent directly to the box, so whatever the window does on leaving it has happened when this
    // returns.
    QFocusEvent event(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(Get<QLineEdit>(name), &event);
}

bool WindowRig::ClickAndWait(const char* button, int timeoutMs) {
    // The spy exists before the click, so a pageListed emitted during the click itself is still
    // counted.
    QSignalSpy listed(m_window.get(), &app::MainWindow::pageListed);
    Get<QPushButton>(button)->click();
    // The wait happens only when the click left the window busy; a click that starts no request
    // goes straight on. Gives false when the listing outlasts the timeout.
    if (m_window->Busy() && !listed.wait(timeoutMs)) {
        return false;
    }
    // The rows are there at once; what the window asks about them in the background follows.
    QElapsedTimer clock;
    clock.start();
    // Polls every 5 ms with the same timeout, counted again from here.
    while (m_window->RowsBeingResolved() > 0 && clock.elapsed() < timeoutMs) {
        QTest::qWait(5);
    }
    return m_window->RowsBeingResolved() == 0;
}

bool WindowRig::Parse(const QString& uid) {
    SetText("编辑框_UID", uid);
    return ClickAndWait("按钮_解析用户");
}

std::vector<std::string> WindowRig::LogLines() const {
    // Runs pending events first, so log lines the window has queued are in the box before it is
    // read.
    QApplication::processEvents();
    std::vector<std::string> lines;
    const QStringList all =
        Get<QPlainTextEdit>("编辑框_log")->toPlainText().split(QLatin1Char('\n'));
    for (const QString& line : all) {
        if (line.isEmpty()) {
            continue;
        }
        // "HH：mm：ss：" is nine characters.
        lines.push_back(line.mid(9).toStdString());
    }
    return lines;
}

// Returns only the lines after those taken before. The min keeps the start inside the list when
// the log now holds fewer lines than were taken; the count taken then becomes the current size.
std::vector<std::string> WindowRig::TakeLogLines() {
    std::vector<std::string> lines = LogLines();
    std::vector<std::string> fresh(
        lines.begin() + static_cast<std::ptrdiff_t>(std::min(m_logTaken, lines.size())),
        lines.end());
    m_logTaken = lines.size();
    return fresh;
}

std::string WindowRig::Cell(int row, int column) const {
    return datautil::Utf8FromText(m_window->Model().CellText(row, column));
}

// The site pointer is replaced even when Start fails; settings change only on success.
bool StartDemoSite(std::unique_ptr<demosite::DemoSite>& site, siteapi::SiteSettings& settings) {
    site = std::make_unique<demosite::DemoSite>();
    if (!site->Start()) {
        return false;
    }
    settings = demosite::SiteSettingsFor(*site);
    return true;
}

// Each row gives its title (column 1) and video id (column 5). All names come from the whole list
// in one call, so one row's name may depend on the others.
std::vector<std::string> TargetPaths(WindowRig& rig) {
    const app::VideoListModel& model = rig.Window().Model();
    std::vector<download::ListedVideo> listed;
    for (int r = 0; r < model.RowCount(); ++r) {
        listed.push_back({model.CellText(r, 1), model.CellText(r, 5)});
    }
    const std::string author = app::ProgramText(rig.Get<QLabel>("透明标签_作者")->text());
    const std::string folder =
        download::VideoTargetPath(rig.State().dataDir, author, rig.State().currentUid, "").folder;
    std::vector<std::string> paths;
    for (const std::string& name : download::VideoFileNames(listed)) {
        paths.push_back(folder + name);
    }
    return paths;
}

// Column 5 must name a video of the catalog. The bytes are the whole video, offset 0 to its size,
// at the quality the site grants for 64.
std::string ExpectedBytes(const demosite::DemoSite& site, WindowRig& rig, int row) {
    const demosite::Video& video = *site.catalog().FindVideo(rig.Window().Model().CellText(row, 5));
    const int quality = video.GrantedQuality(64);
    return demosite::VideoBytes(video, quality, 0, video.SizeOf(quality));
}

}  // namespace varnock::apptest
