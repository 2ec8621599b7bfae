/*
 * The main window. It has two tabs: a video list and a users list. The video list sits behind a
 * sorting and searching proxy; beside it are a log, filter and download controls, and a status
 * line that a timer refreshes. Each page is listed on its own worker thread, which posts the page
 * back to the window thread. Rows still lacking a cid are then resolved on further threads. Each
 * of their results carries the list generation, so a result from a list that has since been
 * cleared is dropped. A download run is built on each start from the model's cells and the
 * session's choices, and reports its end back with a serial number. 全部更新 chains parsing, the
 * page's arrival and the run's end for each known uploader. The destructor and the close both stop
 * the listing and the run before the pool and the port go.
 */
#include "app/MainWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabBar>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/FocusLineEdit.h"
#include "app/ProgressDelegate.h"
#include "app/QtWindowPort.h"
#include "app/VideoListModel.h"
#include "app/VideoListProxy.h"
#include "app/WindowState.h"
#include "app/logic/Files.h"
#include "app/logic/Filters.h"
#include "app/logic/FreshAddress.h"
#include "app/logic/ListRows.h"
#include "app/logic/NumberText.h"
#include "concurrency/TaskQueue.h"
#include "concurrency/ThreadPool.h"
#include "datautil/Encoding.h"
#include "download/Archive.h"
#include "download/DownloadRun.h"
#include "download/DurableFile.h"
#include "download/RunProgress.h"
#include "download/TargetNames.h"
#include "download/TargetPath.h"
#include "download/UserRecord.h"
#include "windowport/WindowPort.h"

namespace varnock::app {

namespace {

// The log keeps this many lines; older ones scroll away so that a long run stays small.
constexpr int kLogLines = 10000;

// The window's outer size that the layout's positions are made for.
constexpr int kLayoutWidth = 807;
constexpr int kLayoutHeight = 572;
// How far below the layout's size the window may go: the list and the log give it up, down to
// a list still 260 wide and a log of a few lines; no control is ever cut.
constexpr int kListShrink = 300;
// With the 807×572 layout, the smallest outer size is 507×508: the list loses up to 300 pixels of
// width, and the log loses up to 64 of height.
constexpr int kLogShrink = 64;

using datautil::TextFromUtf8;
using download::kBvidColumn;
using download::kCidColumn;
using download::kCreatedColumn;
using download::kLengthColumn;
using download::kPlaysColumn;
using download::kQualityColumn;
using download::kStateColumn;
using download::kTitleColumn;

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Takes the date and time fields exactly as the QDateTime shows them, with no conversion between
// time zones.
CivilTime CivilFrom(const QDateTime& value) {
    const QDate d = value.date();
    const QTime t = value.time();
    return CivilTime{d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()};
}

}  // namespace

// A locale counts as 12-hour when its long time format contains an a or A. For "h:mm:ss AP" the
// marker comes after the hour, so markerFirst is false; for "AP h:mm" it is true. Any h or H
// counts as the hour.
ClockStyle ClockStyleFromLocale(const QLocale& locale) {
    ClockStyle clock;
    const QString format = locale.timeFormat(QLocale::LongFormat);
    clock.twelveHour = format.contains(QLatin1Char('a'), Qt::CaseInsensitive);
    if (clock.twelveHour) {
        clock.am = ProgramText(locale.amText());
        clock.pm = ProgramText(locale.pmText());
        const qsizetype marker = format.indexOf(QLatin1Char('a'), 0, Qt::CaseInsensitive);
        const qsizetype hour = format.indexOf(QLatin1Char('h'), 0, Qt::CaseInsensitive);
        clock.markerFirst = marker >= 0 && hour >= 0 && marker < hour;
    }
    return clock;
}

MainWindow::MainWindow(WindowConfig config, QWidget* parent)
    : QWidget(parent),
      m_config(std::move(config)),
      m_model(new VideoListModel(this)),
      m_progress(std::make_unique<download::RunProgress>()) {
    // The proxy needs the model and the clock style, and the view set up in BuildLayout needs the
    // proxy, so it is made before BuildLayout.
    m_proxy = new VideoListProxy(m_model, m_config.clock, this);
    BuildLayout();
    m_statusTimer = new QTimer(this);
    // A tick every 100 ms while something moves. RefreshStatus stops the timer when all is idle,
    // and every listing, resolve or run starts it again.
    m_statusTimer->setInterval(100);
    connect(m_statusTimer, &QTimer::timeout, this, &MainWindow::RefreshStatus);
    m_statusTimer->start();
    // Queued: the next step of 全部更新 starts after the page's own handling has ended.
    connect(this, &MainWindow::pageListed, this, &MainWindow::ContinueUpdateAll,
            Qt::QueuedConnection);
    // The port is attached before WindowCreated, which writes the start-up log and sets the first
    // choices.
    m_config.port->Attach(this);
    WindowCreated();
    // Runs after WindowCreated, so the quality and thread count saved last time win over the ones
    // WindowCreated sets.
    RestoreWindowState();
    UpdateMenuItems();
}

MainWindow::~MainWindow() {
    // Not closed first: a listing still ends before the window goes.
    m_closing = true;
    // m_closing is set first, so 全部更新 starts no further user. CancelListing asks a listing to end,
    // and the join below waits for it.
    CancelListing();
    if (m_run) {
        // Not closed first: the run still must end before the window and its port go.
        m_run->Stop();
        m_run.reset();
    }
    if (m_listing.joinable()) {
        m_listing.join();
    }
    StopResolving();
    // The port goes last, after the run, the listing and the resolvers have ended, since all of
    // them can still report to the window through it.
    m_config.port->Detach();
}

bool MainWindow::WaitListingEnded(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(m_listingMutex);
        // Waits for the running flag that the listing thread clears after posting its page. On
        // timeout it returns false and joins nothing, so the caller never blocks past the timeout.
        if (!m_listingEnded.wait_for(lock, timeout, [this] { return !m_listingRunning; })) {
            return false;
        }
    }
    if (m_listing.joinable()) {
        m_listing.join();
    }
    return true;
}

void MainWindow::BuildLayout() {
    setWindowTitle(QStringLiteral("Varnock"));
    QFont font = this->font();
    // A fixed 12-pixel font keeps text inside the layout's fixed pixel positions, whatever the
    // desktop's font size.
    if (QFontDatabase::families().contains(QStringLiteral("WenQuanYi Micro Hei"))) {
        font.setFamily(QStringLiteral("WenQuanYi Micro Hei"));
    }
    font.setPixelSize(12);
    setFont(font);
    move(50, 50);
    resize(kLayoutWidth, kLayoutHeight);
    // This minimum is for the outer size; showEvent takes off the frame once the window manager
    // has added it.
    setMinimumSize(kLayoutWidth - kListShrink, kLayoutHeight - kLogShrink);

    auto place = [](QWidget* widget, const char* name, int x, int y, int w, int h) {
        if (name != nullptr) {
            widget->setObjectName(Q(name));
        }
        widget->setGeometry(x, y, w, h);
    };
    auto label = [&](QWidget* parent, const char* name, int x, int y, int w, int h,
                     const char* text) {
        auto* widget = new QLabel(Q(text), parent);
        widget->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        place(widget, name, x, y, w, h);
        return widget;
    };
    auto button = [&](QWidget* parent, const char* name, int x, int y, int w, int h,
                      const char* text) {
        auto* widget = new QPushButton(Q(text), parent);
        place(widget, name, x, y, w, h);
        return widget;
    };
    auto edit = [&](QWidget* parent, const char* name, int x, int y, int w, int h,
                    FocusLineEdit::Kind kind, const char* text, Qt::Alignment alignment) {
        auto* widget = new FocusLineEdit(kind, parent);
        widget->setText(Q(text));
        widget->setAlignment(alignment | Qt::AlignVCenter);
        place(widget, name, x, y, w, h);
        // The boxes only 16 pixels high are the ones this rule catches.
        if (h < 20) {
            // The small number boxes of the layout: no inner margins, so the digits fit.
            widget->setTextMargins(0, 0, 0, 0);
            widget->setStyleSheet(QStringLiteral("QLineEdit { padding: 0px; }"));
        }
        // The port keeps a copy of each edit's text, stored under its object name in program text.
        // Every change updates the copy, so ControlText always matches what is on screen.
        const std::string programName = TextFromUtf8(name);
        m_config.port->NoteControlText(programName, ProgramText(widget->text()));
        connect(widget, &QLineEdit::textChanged, this, [this, programName](const QString& t) {
            m_config.port->NoteControlText(programName, ProgramText(t));
        });
        return widget;
    };
    auto checkBox = [&](QWidget* parent, const char* name, int x, int y, int w, int h,
                        const char* text, bool checked) {
        auto* widget = new QCheckBox(Q(text), parent);
        widget->setChecked(checked);
        place(widget, name, x, y, w, h);
        return widget;
    };
    auto group = [&](QWidget* parent, const char* name, int x, int y, int w, int h,
                     const char* title) {
        auto* widget = new QGroupBox(Q(title), parent);
        place(widget, name, x, y, w, h);
        return widget;
    };

    // The tab control: a bar and two pages laid over the same area, so that the pages' controls
    // stand at the layout's positions relative to the tab control itself.
    m_tabs = new QWidget(this);
    place(m_tabs, "选择夹1", 0, 0, 824, 536);
    auto* pane = new QFrame(m_tabs);
    m_pane = pane;
    pane->setFrameShape(QFrame::StyledPanel);
    m_tabBar = new QTabBar(m_tabs);
    m_tabBar->addTab(Q("下载"));
    m_tabBar->addTab(Q("用户"));
    m_tabBar->setDrawBase(false);
    m_tabBar->setExpanding(false);
    m_tabBar->setStyleSheet(QStringLiteral("QTabBar::tab { height: 19px; padding: 0 8px; }"));
    m_tabBar->move(2, 0);
    m_tabBar->resize(m_tabBar->sizeHint());
    // The pane starts one pixel above the bar's lower edge, so the two borders overlap and the
    // selected tab joins the frame.
    pane->setGeometry(0, m_tabBar->height() - 1, 824, 536 - m_tabBar->height() + 1);
    m_pages = new QStackedWidget(m_tabs);
    // The pages cover the whole area, including the part under the bar; the bar is raised
    // afterwards so it stays on top and clickable.
    m_pages->setGeometry(0, 0, 824, 536);
    auto* downloadPage = new QWidget;
    auto* usersPage = new QWidget;
    m_pages->addWidget(downloadPage);
    m_pages->addWidget(usersPage);
    m_tabBar->raise();
    connect(m_tabBar, &QTabBar::currentChanged, m_pages, &QStackedWidget::setCurrentIndex);
    // The users list is reloaded at every switch to its tab, so it shows records and last runs
    // written since it was last shown.
    connect(m_tabBar, &QTabBar::currentChanged, this, [this](int index) {
        if (index == 1) {
            ReloadUsers();
        }
    });

    // The log is a child of the window rather than of a page, so it shows on both tabs; raise puts
    // it above the tab container.
    m_log = new QPlainTextEdit(this);
    place(m_log, "编辑框_log", 568, 400, 230, 112);
    m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Once there are kLogLines lines, each new line drops the oldest one.
    m_log->setMaximumBlockCount(kLogLines);
    m_log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_log->raise();

    // Page "下载".
    m_videoList = new QTableView(downloadPage);
    place(m_videoList, "超级列表框1", 2, 25, 560, 494);
    m_videoList->setModel(m_proxy);
    m_videoList->verticalHeader()->hide();
    m_videoList->verticalHeader()->setDefaultSectionSize(18);
    m_videoList->setShowGrid(false);
    m_videoList->setWordWrap(false);
    m_videoList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_videoList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_videoList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_videoList->horizontalHeader()->setStretchLastSection(false);
    m_videoList->horizontalHeader()->setHighlightSections(false);
    m_videoList->horizontalHeader()->setMinimumSectionSize(0);
    SizeColumns();
    // Unsorted until the user clicks a header; a third click gives the list's order back.
    m_videoList->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    // With the indicator at -1 no column is sorted at first. Because it is clearable, clicks on a
    // header cycle through ascending, descending and unsorted.
    m_videoList->horizontalHeader()->setSortIndicatorClearable(true);
    m_videoList->setSortingEnabled(true);
    // The filter on the viewport catches mouse releases, for the right-click menu; the filter on
    // the view itself catches the space key.
    m_videoList->viewport()->installEventFilter(this);
    m_videoList->installEventFilter(this);
    connect(m_videoList, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        // View rows are proxy rows; sorting and the search make them differ from model rows. An
        // index that maps to no model row gives -1 and is ignored.
        const int row = m_proxy->SourceRow(index.row());
        if (index.isValid() && row >= 0) {
            m_model->SetChecked(row, !m_model->IsChecked(row));
        }
    });

    auto* step1 = group(downloadPage, "分组框1", 568, 18, 224, 126, "步骤1");
    m_step1 = step1;
    label(step1, "透明标签1", 8, 8, 56, 32, "用户UID");
    m_uid = edit(step1, "编辑框_UID", 63, 11, 119, 24, FocusLineEdit::Kind::Uid, "", Qt::AlignLeft);
    m_parse = button(step1, "按钮_解析用户", 135, 40, 80, 32, "解析用户");
    m_newOnly = checkBox(step1, "选择框_只看新视频", 8, 106, 150, 16, "只看新视频", false);
    m_newOnly->setToolTip(Q("只列出下载记录里没有的视频，列到已下载的视频为止"));
    m_author = label(step1, "透明标签_作者", 8, 46, 120, 24, "");
    // The empty author label is recorded in the port, so ControlText has a value even before the
    // first parse.
    m_config.port->NoteControlText(TextFromUtf8("透明标签_作者"), "");
    m_previous = button(step1, "按钮_上一页", 7, 80, 56, 24, "上一页");
    m_page = edit(step1, "编辑框_页码", 71, 80, 32, 24, FocusLineEdit::Kind::AnyText, "1",
                  Qt::AlignHCenter);
    m_next = button(step1, "按钮_下一页", 107, 80, 56, 24, "下一页");
    m_jump = button(step1, "按钮_跳转", 169, 80, 40, 24, "跳转");

    auto* filters = group(downloadPage, "分组框3", 568, 152, 224, 144, "过滤2");
    m_filters = filters;
    const auto integer = FocusLineEdit::Kind::IntegerText;
    m_byDuration = checkBox(filters, "选择框_时长", 8, 16, 72, 16, "时长过滤", false);
    m_duration1 = edit(filters, "编辑框_时长1", 88, 16, 32, 16, integer, "0", Qt::AlignHCenter);
    label(filters, "透明标签3", 127, 21, 16, 8, "-");
    m_duration2 = edit(filters, "编辑框_时长2", 144, 16, 32, 16, integer, "0", Qt::AlignHCenter);
    label(filters, "透明标签6", 187, 17, 24, 16, "秒");
    m_byPlays = checkBox(filters, "选择框_播放过滤", 8, 40, 72, 16, "播放过滤", false);
    m_plays1 = edit(filters, "编辑框_播放1", 88, 40, 32, 16, integer, "0", Qt::AlignHCenter);
    label(filters, "透明标签4", 128, 43, 16, 8, "-");
    m_plays2 = edit(filters, "编辑框_播放2", 144, 40, 32, 16, integer, "0", Qt::AlignHCenter);
    m_byDate = checkBox(filters, "选择框_时间过滤", 8, 62, 72, 16, "时间过滤", false);
    m_skipMarked = checkBox(filters, "选择框_下载过滤", 88, 63, 88, 16, "过滤已下载", true);
    const QDate today = QDate::currentDate();
    // Both date boxes start on today, so the date filter keeps today's videos until the range is
    // changed.
    m_date1 = new QDateTimeEdit(QDateTime(today, QTime(0, 0, 0)), filters);
    place(m_date1, "日期框1", 11, 86, 88, 24);
    label(filters, "透明标签5", 101, 95, 16, 8, "-");
    // The last day counts to its last second.
    m_date2 = new QDateTimeEdit(QDateTime(today, QTime(23, 59, 59)), filters);
    place(m_date2, "日期框2", 115, 86, 88, 24);
    for (QDateTimeEdit* date : {m_date1, m_date2}) {
        date->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        date->setCalendarPopup(true);
    }
    m_filter = button(filters, "按钮_过滤", 48, 112, 112, 24, "过滤选择");

    auto* downloads = group(downloadPage, "分组框2", 568, 296, 224, 96, "下载3");
    m_downloads = downloads;
    label(downloads, "标签1", 16, 14, 80, 16, "下载线程数");
    // The thread-count box is Int16, so whatever is typed is turned back into a plain number when
    // the box loses the focus.
    m_threads = edit(downloads, "编辑框_线程数", 112, 14, 32, 16, FocusLineEdit::Kind::Int16, "8",
                     Qt::AlignHCenter);
    label(downloads, "透明标签2", 16, 34, 48, 16, "清晰度：");
    m_quality = new QComboBox(downloads);
    place(m_quality, "组合框_清晰度", 72, 32, 96, 20);
    // Each item carries its quality code as data; QualityChosen reads it, and SetChoices finds an
    // item by it.
    m_quality->addItem(QStringLiteral("1080P"), 80);
    m_quality->addItem(QStringLiteral("720P"), 64);
    m_quality->addItem(QStringLiteral("480P"), 32);
    m_quality->addItem(QStringLiteral("320P"), 16);
    m_download = button(downloads, "按钮_下载", 25, 55, 144, 32, "开始下载");

    // Page "用户".
    m_userList = new QTreeWidget(usersPage);
    place(m_userList, "超级列表框2", 0, 24, 512, 480);
    m_userList->setRootIsDecorated(false);
    m_userList->setColumnCount(8);
    m_userList->setHeaderLabels({Q("ID"), Q("昵称"), Q("UID"), Q("下载的最近时间"),
                                 Q("下载的最后CID"), Q("已存档"), Q("上次更新"), Q("新视频")});
    m_userList->header()->setMinimumSectionSize(0);
    m_userList->header()->setStretchLastSection(false);
    // A width of 0 hides the last-CID column while keeping it in the list.
    const int userWidths[] = {32, 96, 64, 118, 0, 44, 110, 44};
    for (int c = 0; c < 8; ++c) {
        m_userList->header()->resizeSection(c, userWidths[c]);
    }

    connect(m_userList, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
        PickUser(m_userList->indexOfTopLevelItem(item));
    });

    m_selectMenu = new QMenu(Q("选择"), this);
    m_selectMenu->setObjectName(Q("选择"));
    // Over a row, what can be done with that row comes first.
    auto rowAction = [this](const char* text, auto handler) {
        // Row actions act on m_menuRow, the row under the pointer when the menu opened. They check
        // it against the row count again, because the list may have been cleared while the menu
        // was open.
        QAction* action = m_selectMenu->addAction(Q(text), this, [this, handler] {
            if (m_menuRow >= 0 && m_menuRow < m_model->RowCount()) {
                handler(m_menuRow);
            }
        });
        m_rowActions.push_back(action);
        return action;
    };
    m_downloadRowAction = rowAction("只下载此行", [this](int row) { DownloadOnlyRow(row); });
    // A retry is the same single-row run; PopUpMenu enables it only for rows whose state is
    // "fail".
    m_retryRowAction = rowAction("重试此行", [this](int row) { DownloadOnlyRow(row); });
    m_openFileAction = rowAction("打开文件", [this](int row) { OpenRowFile(row); });
    rowAction("复制标题", [this](int row) {
        QGuiApplication::clipboard()->setText(QtText(m_model->CellText(row, kTitleColumn)));
    });
    rowAction("复制视频ID", [this](int row) {
        QGuiApplication::clipboard()->setText(QtText(m_model->CellText(row, kBvidColumn)));
    });
    // The separator joins the row actions, so it hides together with them when there is no row
    // under the pointer.
    m_rowActions.push_back(m_selectMenu->addSeparator());
    m_selectMenu->addAction(Q("全选"), this, &MainWindow::SelectAll);
    m_selectMenu->addAction(Q("反选"), this, &MainWindow::InvertSelection);
    m_rescanAction =
        m_selectMenu->addAction(Q("重新扫描文件夹"), this, &MainWindow::RescanUploaderFolder);
    m_openFolderAction =
        m_selectMenu->addAction(Q("打开文件夹"), this, [this] { OpenFolder(UploaderFolder()); });
    m_selectMenu->addSeparator();
    m_pauseAction = m_selectMenu->addAction(Q("暂停/继续下载"), this, &MainWindow::PauseOrResume);
    m_cancelAction = m_selectMenu->addAction(Q("取消下载"), this, &MainWindow::CancelDownload);
    for (QAction* action : m_rowActions) {
        action->setVisible(false);
    }
    m_selectMenu->addSeparator();
    m_selectMenu->addAction(Q("设置…"), this, &MainWindow::settingsRequested);
    m_selectMenu->addAction(Q("关于 Varnock"), this, &MainWindow::aboutRequested);

    // Right of the tabs, above the step group: the one control the layout has no place for.
    m_settings = new QPushButton(Q("设置"), this);
    m_settings->setObjectName(Q("设置"));
    m_settings->setGeometry(742, 1, 56, 17);
    connect(m_settings, &QPushButton::clicked, this, &MainWindow::settingsRequested);

    // Below the tabs, out of the layout's way: the run's totals and its pause and cancel.
    auto* progressDelegate = new ProgressDelegate(m_progress.get(), kStateColumn, this);
    // The delegate asks at paint time, so progress bars show the paused look only while a run
    // exists and is paused.
    progressDelegate->SetPausedQuery([this] { return Downloading() && m_run->IsPaused(); });
    m_videoList->setItemDelegateForColumn(kStateColumn, progressDelegate);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setGeometry(4, 542, 560, 24);
    m_pause = new QPushButton(Q("暂停"), this);
    m_pause->setObjectName(QStringLiteral("pause"));
    m_pause->setGeometry(568, 541, 112, 26);
    m_pause->setEnabled(false);
    connect(m_pause, &QPushButton::clicked, this, &MainWindow::PauseOrResume);
    m_cancel = new QPushButton(Q("取消下载"), this);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_cancel->setGeometry(686, 541, 112, 26);
    m_cancel->setEnabled(false);
    connect(m_cancel, &QPushButton::clicked, this, &MainWindow::CancelDownload);
    m_userList->setContextMenuPolicy(Qt::CustomContextMenu);
    // Last, so that the tab order of the layout's controls stays as it was.
    m_search = new QLineEdit(downloadPage);
    m_search->setObjectName(QStringLiteral("search"));
    m_search->setPlaceholderText(Q("搜索标题（隐藏的勾选行也会下载）"));
    m_search->setClearButtonEnabled(true);
    // The search matches its text as a literal substring, not as a pattern. It hides rows but does
    // not uncheck them.
    connect(m_search, &QLineEdit::textChanged, m_proxy,
            [this](const QString& text) { m_proxy->setFilterFixedString(text); });
    // Beside the users list, in the room the layout leaves there.
    m_updateAllButton = new QPushButton(Q("全部更新"), usersPage);
    place(m_updateAllButton, "按钮_全部更新", 520, 24, 96, 28);
    connect(m_updateAllButton, &QPushButton::clicked, this, &MainWindow::UpdateAllUsers);
    // Right-clicking a row of the users list offers its folder, built from the same nickname and
    // UID that a run of that user writes into.
    connect(m_userList, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QTreeWidgetItem* item = m_userList->itemAt(at);
        if (item == nullptr) {
            return;
        }
        const std::string nickname = ProgramText(item->text(1));
        const std::string uid = ProgramText(item->text(2));
        QMenu menu;
        menu.addAction(Q("打开文件夹"), this, [this, nickname, uid] {
            // An empty file name makes VideoTargetPath give just the folder.
            OpenFolder(
                download::VideoTargetPath(m_config.state->dataDir, nickname, uid, "").folder);
        });
        menu.exec(m_userList->viewport()->mapToGlobal(at));
    });

    // While a page is listed the parse button is its cancel button.
    connect(m_parse, &QPushButton::clicked, this, [this] {
        if (m_busy) {
            CancelListing();
        } else {
            ParseUser();
        }
    });
    connect(m_previous, &QPushButton::clicked, this, &MainWindow::PreviousPage);
    connect(m_next, &QPushButton::clicked, this, &MainWindow::NextPage);
    connect(m_jump, &QPushButton::clicked, this, &MainWindow::JumpToPage);
    connect(m_filter, &QPushButton::clicked, this, &MainWindow::ApplyFilters);
    connect(m_download, &QPushButton::clicked, this, &MainWindow::StartDownload);
    connect(m_uid, &FocusLineEdit::doubleClicked, m_uid, &QLineEdit::clear);
    connect(m_uid, &QLineEdit::returnPressed, this, [this] {
        // Enter parses only while no listing is running, so it never cancels one the way the
        // button would.
        if (m_parse->isEnabled() && !m_busy) {
            ParseUser();
        }
    });
    connect(m_page, &QLineEdit::returnPressed, this, [this] {
        if (m_jump->isEnabled()) {
            JumpToPage();
        }
    });
    connect(m_duration1, &FocusLineEdit::focusLost, this,
            [this] { CheckLowerBound(m_duration1, "最小时间设置错误"); });
    connect(m_plays1, &FocusLineEdit::focusLost, this,
            [this] { CheckLowerBound(m_plays1, "最小播放量设置错误"); });
    connect(m_duration2, &FocusLineEdit::focusLost, this, [this] {
        CheckUpperBound(m_duration1, m_duration2, "最大时间设置错误", "最大时间须大于最小时间");
    });
    connect(m_plays2, &FocusLineEdit::focusLost, this, [this] {
        CheckUpperBound(m_plays1, m_plays2, "最大播放量设置错误", "最大播放量须大于最小播放量");
    });
    connect(m_quality, &QComboBox::currentIndexChanged, this, &MainWindow::QualityChosen);
    connect(m_threads, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Each edit is stored clamped: an empty box or "0" gives 1, and "50" gives 20. A running
        // run reads the value through the pointer it holds.
        const auto n = ReadInteger<std::int32_t>(text.toStdString());
        m_config.state->threadCount.store(std::clamp<std::int32_t>(n, 1, 20));
    });
}

void MainWindow::WindowCreated() {
    AppState& state = *m_config.state;
    // The thread count and quality start at 8 and 64. Index 1 is 720P, code 64, so the box and the
    // stored quality agree.
    state.threadCount.store(8);
    m_quality->setCurrentIndex(1);
    state.quality.store(64);
    EnsureDirectory(state.dataDir);
    for (const std::string& line : m_config.startupLog) {
        Log(line);
    }
    // The last step: nothing after it depends on the outcome.
    if (m_config.pool != nullptr) {
        // A pool that fails to start is only logged; the window stays usable without one.
        const bool started = m_config.pool->Start(20, 20, 10000, true);
        Log(TextFromUtf8(started ? "线程池初始化成功" : "线程池初始化失败"));
    }
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The layout gives the outer size; whatever frame the window manager adds comes off.
    const QSize frame = frameGeometry().size() - geometry().size();
    // The frame is the outer size less the client size; before the window manager decorates the
    // window, it is zero. With a 4×32 frame, the minimum client size becomes 503×476.
    setMinimumSize(kLayoutWidth - kListShrink - frame.width(),
                   kLayoutHeight - kLogShrink - frame.height());
    // Only the first show resizes. RestoreWindowState sets m_sized when there is a saved size, so
    // that size is kept.
    if (!m_sized) {
        m_sized = true;
        resize(QSize(kLayoutWidth, kLayoutHeight) - frame);
    }
    Relayout();
    // From now on a change of the list's width is the user's, and the title column follows it.
    m_titleFollows = true;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (m_closing) {
        // A close delivered while the first one pumps.
        event->accept();
        return;
    }
    // Set before anything else, so that StartRun, the row menu and 全部更新 refuse new work from here
    // on.
    m_closing = true;
    // Saved before any of the stopping below, while the geometry, the choices and the UID are
    // still those the user left.
    SaveWindowState();
    // A listing waiting out a cool-down ends now, so that the window can go.
    CancelListing();
    // The run's tasks run on the pool, so the run ends first; it waits pumping, and its
    // transfers notice the stop within about a second.
    if (m_run) {
        m_run->Stop();
    }
    // Workers never wait for this thread, so stopping without pumping cannot hang on them.
    if (m_config.pool != nullptr) {
        m_config.pool->Stop();
    }
    event->accept();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // A right-button release over the list opens the menu, with the model row under the pointer or
    // -1 over empty space. The event is consumed so the view does not also act on it.
    if (watched == m_videoList->viewport() && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton) {
            const QModelIndex at = m_videoList->indexAt(mouse->position().toPoint());
            PopUpMenu(mouse->globalPosition().toPoint(),
                      at.isValid() ? m_proxy->SourceRow(at.row()) : -1);
            return true;
        }
    }
    if (watched == m_videoList && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // A plain space toggles the checks of the selected rows instead of the view's own
        // handling; with modifiers it passes through.
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
            ToggleSelectedChecks();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Relayout();
}

void MainWindow::Relayout() {
    // A resize that arrives while the controls are still being made.
    if (m_search == nullptr) {
        return;
    }
    // The client size of a window at the layout's outer size; at it, dx and dy are 0 and every
    // control stands at its place. Never below the minimum size, so nothing here is cut.
    const QSize frame = isVisible() ? frameGeometry().size() - size() : QSize();
    // The offsets from the layout size. A client of 1000×600 with no frame gives dx 193 and dy 28.
    // A width of 400 is taken as 507, giving dx -300, so the offsets never go below the shrink
    // limits.
    const int dx = std::max(width() + frame.width(), kLayoutWidth - kListShrink) - kLayoutWidth;
    const int dy = std::max(height() + frame.height(), kLayoutHeight - kLogShrink) - kLayoutHeight;
    // The status line and its buttons sit on the bottom edge; where a tall frame leaves less
    // room than the layout wants, the list and the tabs end above them.
    const int statusTop = std::max(height(), kLayoutHeight - kLogShrink - frame.height()) - 26;
    const int listWidth = 560 + dx;
    const int oldListWidth = m_videoList->width();
    // The tabs end two pixels above the status line. With a client 572 high, statusTop is 546 and
    // the tabs take min(536+dy, 544).
    const int tabsHeight = std::min(536 + dy, statusTop - 2);
    m_tabs->setGeometry(0, 0, 824 + dx, tabsHeight);
    m_pages->setGeometry(0, 0, 824 + dx, tabsHeight);
    m_pane->setGeometry(0, m_tabBar->height() - 1, 824 + dx, tabsHeight - m_tabBar->height() + 1);
    m_videoList->setGeometry(2, 25, listWidth, std::min(494 + dy, tabsHeight - 25));
    m_userList->setGeometry(0, 24, 512 + dx, std::min(480 + dy, tabsHeight - 24));
    m_updateAllButton->move(520 + dx, 24);
    m_step1->move(568 + dx, 18);
    m_filters->move(568 + dx, 152);
    m_downloads->move(568 + dx, 296);
    // The log keeps its top at 400 and its width of 230; only its height follows the window, and
    // it ends above the status line.
    m_log->setGeometry(568 + dx, 400, 230, std::min(112 + dy, statusTop - 2 - 400));
    m_status->setGeometry(4, statusTop, 560 + dx, 24);
    m_pause->move(568 + dx, statusTop - 1);
    m_cancel->move(686 + dx, statusTop - 1);
    m_settings->move(742 + dx, 1);
    // Above the list's right end, clear of the tabs.
    const int searchRight = 2 + listWidth;
    // The search box takes up to 240 pixels ending at the list's right edge, but never starts
    // within 8 pixels of the tabs.
    const int searchLeft = std::max(m_tabBar->geometry().right() + 8, searchRight - 240);
    m_search->setGeometry(searchLeft, 1, searchRight - searchLeft, 22);
    // The title column takes what the list gains or gives.
    if (m_titleFollows && oldListWidth != listWidth) {
        QHeaderView* header = m_videoList->horizontalHeader();
        // The title column takes what the list gains or loses; shrinking the list by 100 takes 100
        // from the title, down to a minimum of 60.
        header->resizeSection(kTitleColumn, std::max(60, header->sectionSize(kTitleColumn) +
                                                             listWidth - oldListWidth));
    }
}

void MainWindow::SizeColumns() {
    QHeaderView* header = m_videoList->horizontalHeader();
    const QFontMetrics metrics(m_videoList->font());
    // Room for a text: the cell's margins on both sides and a little air.
    auto fit = [&](const QString& sample) { return metrics.horizontalAdvance(sample) + 14; };
    // The check box column needs room for the indicator, plus 8 pixels for spacing.
    const int check =
        m_videoList->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, m_videoList) + 8;
    int widths[VideoListModel::kColumns];
    for (int c = 0; c < VideoListModel::kColumns; ++c) {
        widths[c] = kVideoColumns[c].width;
    }
    // Four-digit ordinals beside the check box, ten-digit play counts, a whole publish time.
    widths[0] = std::max(widths[0], check + fit(QStringLiteral("0000")));
    // Columns are only ever widened from their defaults in kVideoColumns, never narrowed, so a
    // large font makes them wider.
    widths[3] = std::max(widths[3], fit(QStringLiteral("0000000000")));
    widths[4] = std::max(widths[4], fit(QStringLiteral("0000-00-00 00:00:00")));
    widths[2] = std::max(widths[2], fit(QStringLiteral("00:00:00")));
    // The title gives up what the others needed, so that the columns still fit beside the
    // list's frame and scroll bar.
    int others = 0;
    for (int c = 0; c < VideoListModel::kColumns; ++c) {
        others += c == kTitleColumn ? 0 : widths[c];
    }
    // The room left for the title. With a 1-pixel frame, a 16-pixel scroll bar and the other
    // columns at 380 pixels, it is 560-2-16-380 = 162. The title takes the smaller of its default
    // and that room, but never less than 100.
    const int room = 560 - 2 * m_videoList->frameWidth() -
                     m_videoList->style()->pixelMetric(QStyle::PM_ScrollBarExtent) - others;
    widths[kTitleColumn] = std::max(100, std::min(widths[kTitleColumn], room));
    for (int c = 0; c < VideoListModel::kColumns; ++c) {
        header->resizeSection(c, widths[c]);
    }
}

void MainWindow::ToggleSelectedChecks() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) {
        return;
    }
    // When every selected row is checked, they are all unchecked; otherwise they are all checked.
    const bool allChecked =
        std::all_of(rows.begin(), rows.end(), [this](int row) { return m_model->IsChecked(row); });
    // One change for the whole selection, however many rows it holds.
    std::vector<bool> checked(static_cast<std::size_t>(m_model->RowCount()));
    for (std::size_t r = 0; r < checked.size(); ++r) {
        checked[r] = m_model->IsChecked(static_cast<int>(r));
    }
    for (const int row : rows) {
        checked[static_cast<std::size_t>(row)] = !allChecked;
    }
    // The whole check vector is built first, so the model receives one change however many rows
    // are selected.
    m_model->SetAllChecked(checked);
}

std::vector<int> MainWindow::SelectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : m_videoList->selectionModel()->selectedRows()) {
        // Selected view rows are mapped to model rows; a row that maps to no model row is skipped.
        const int row = m_proxy->SourceRow(index.row());
        if (row >= 0) {
            rows.push_back(row);
        }
    }
    // Sorted, because a sorted view can select rows in an order different from the model's.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void MainWindow::PopUpMenu(const QPoint& globalPosition, int row) {
    // The row is remembered for the row actions, which fire after the menu has closed.
    m_menuRow = row;
    for (QAction* action : m_rowActions) {
        action->setVisible(row >= 0);
    }
    if (row >= 0) {
        // A single-row run needs no listing, no run and no close going, and a pool to run on.
        const bool idle = !Downloading() && !m_busy && !m_closing && m_config.pool != nullptr;
        m_downloadRowAction->setEnabled(idle);
        m_retryRowAction->setEnabled(idle && m_model->CellText(row, kStateColumn) == "fail");
        std::error_code ignored;
        // Open file is offered only when the row's computed file exists on disk. Errors from the
        // file system are ignored and simply count as not existing.
        m_openFileAction->setEnabled(std::filesystem::is_regular_file(RowFilePath(row), ignored));
    }
    UpdateMenuItems();
    m_selectMenu->popup(globalPosition);
}

void MainWindow::UpdateMenuItems() {
    const bool running = Downloading();
    // A UID has been parsed at least once, so there is an uploader folder to open or rescan.
    const bool listed = !m_config.state->currentUid.empty();
    m_pauseAction->setEnabled(running);
    m_cancelAction->setEnabled(running);
    m_rescanAction->setEnabled(listed && !running);
    m_openFolderAction->setEnabled(listed);
}

void MainWindow::QualityChosen() {
    const int quality = m_quality->currentData().toInt();
    m_config.state->quality.store(quality);
    // Listed rows carry their play address at the quality they were listed with.
    if (m_model->RowCount() > 0 && quality != m_listedQuality) {
        // Listed rows keep the quality they were listed with. The log explains this only when rows
        // exist and the new choice differs from that quality.
        Log(TextFromUtf8("清晰度改为") + ProgramText(m_quality->currentText()) +
            TextFromUtf8("：对之后列出的页生效，已列出的行保持原清晰度（重新解析可全部更新）"));
    }
}

void MainWindow::Log(std::string_view programText) {
    windowport::AppendLog(programText);
}

void MainWindow::AppendLogLine(std::string_view line) {
    std::string_view body = line;
    // One trailing CRLF is cut, because appendPlainText starts a new line by itself; CRLFs inside
    // the text become plain newlines.
    if (body.ends_with("\r\n")) {
        body.remove_suffix(2);
    }
    QString text = QtText(body);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    m_log->appendPlainText(text);
    // The log scrolls to its end after every line, so the newest line is always in view.
    m_log->verticalScrollBar()->setValue(m_log->verticalScrollBar()->maximum());
}

QWidget* MainWindow::Control(std::string_view control) const {
    // Controls are looked up by their layout object names; the first match among the window's
    // descendants is used.
    return findChild<QWidget*>(QtText(control));
}

void MainWindow::SetControlEnabled(std::string_view control, bool enabled) {
    QWidget* widget = Control(control);
    // For previous and next, the state asked for is remembered, so SetListingBusy can restore it
    // when a listing ends.
    if (widget == m_previous) {
        m_previousWanted = enabled;
    } else if (widget == m_next) {
        m_nextWanted = enabled;
    } else if (enabled && m_busy && (widget == m_parse || widget == m_download)) {
        // The run has ended while a page is listed; the listing's end turns them on.
        return;
    }
    // A name that matches no control is ignored, apart from the remembered navigation states
    // above.
    if (widget != nullptr) {
        widget->setEnabled(enabled);
    }
}

void MainWindow::SetControlText(std::string_view control, std::string_view text) {
    QWidget* widget = Control(control);
    // Texts are set according to the widget's type. Labels go through SetLabelText, so the port's
    // copy of them stays current.
    if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        line->setText(QtText(text));
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        SetLabelText(label, text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(QtText(text));
    } else if (auto* log = qobject_cast<QPlainTextEdit*>(widget)) {
        log->setPlainText(QtText(text));
    }
}

void MainWindow::SetLabelText(QLabel* label, std::string_view text) {
    label->setText(QtText(text));
    m_config.port->NoteControlText(ProgramText(label->objectName()), text);
}

std::string MainWindow::Text(const QWidget* control) const {
    // Only edits and labels have a text here; any other control gives an empty string.
    if (auto* line = qobject_cast<const QLineEdit*>(control)) {
        return ProgramText(line->text());
    }
    if (auto* label = qobject_cast<const QLabel*>(control)) {
        return ProgramText(label->text());
    }
    return {};
}

void MainWindow::Apply(const BrowseEffects& effects) {
    for (const std::string& line : effects.logLines) {
        Log(line);
    }
    if (effects.pageBox) {
        m_page->setText(QtText(*effects.pageBox));
    }
    if (effects.previousEnabled) {
        m_previousWanted = *effects.previousEnabled;
        // The wanted state is always stored, but a button is enabled only when no listing is
        // running.
        m_previous->setEnabled(*effects.previousEnabled && !m_busy);
    }
    if (effects.nextEnabled) {
        m_nextWanted = *effects.nextEnabled;
        m_next->setEnabled(*effects.nextEnabled && !m_busy);
    }
    // The fetch comes last, because StartListing sets the window busy and the button states above
    // must be set first.
    if (effects.fetchPage) {
        StartListing(*effects.fetchPage);
    }
}

void MainWindow::SetListingBusy(bool busy) {
    UpdateRunButtons();
    // Jump and filter are off while a page is listed, since both would act on a list that is still
    // growing.
    m_jump->setEnabled(!busy);
    m_filter->setEnabled(!busy);
    m_previous->setEnabled(!busy && m_previousWanted);
    m_next->setEnabled(!busy && m_nextWanted);
}

void MainWindow::UpdateRunButtons() {
    const bool idle = !m_busy && !Downloading();
    // Parse stays enabled while a listing is running, because the button then cancels it; during a
    // run it is off.
    m_parse->setEnabled(idle || m_busy);
    m_parse->setText(Q(m_busy ? "取消" : "解析用户"));
    m_download->setEnabled(idle);
    // 全部更新 stays clickable during its own work, so that a second click can stop it.
    m_updateAllButton->setEnabled(idle || m_updateAll);
}

void MainWindow::CancelListing() {
    // The flag is set only while a listing runs; otherwise UpdateAllUsers handles stopping.
    if (m_updateAll && m_busy) {
        m_updateAll->stopping = true;
    }
    // Stops the client that the running listing was started with, which may differ from
    // m_config.api after UseSite.
    if (m_busy && m_listingApi != nullptr) {
        m_listingApi->StopListing();
    }
}

bool MainWindow::Downloading() const {
    return m_run && !m_run->IsFinished();
}

void MainWindow::ParseUser() {
    if (m_busy || Downloading()) {
        return;
    }
    // Without a client, nothing can be listed; the settings are asked for instead.
    if (m_config.api == nullptr) {
        Log(TextFromUtf8("未配置API主机（--api-host），解析不会发出请求"));
        emit settingsRequested();
        return;
    }
    const std::string typed(TrimBlanks(Text(m_uid)));
    // ParseUid removes blanks and rejects anything that is not a valid UID; the rejected text is
    // logged exactly as typed.
    const std::optional<std::string> uid = ParseUid(typed);
    if (!uid) {
        Log(TextFromUtf8("UID须为数字，且不超过64位，未解析：") + typed);
        return;
    }
    // Resolvers are stopped before the model is cleared, since their results name row positions in
    // the old list.
    StopResolving();
    // Raising the generation makes RowResolved drop any result already queued for the old list.
    ++m_listGeneration;
    m_model->Clear();
    // Queued failures are row positions of the list just cleared.
    if (m_config.queue != nullptr) {
        m_config.queue->Clear();
    }
    // Nothing of the last uploader stays on screen while the next one is fetched.
    SetLabelText(m_author, "");
    // Downloading() was false above, so this run has finished; resetting it only lets it go and
    // waits for nothing.
    m_run.reset();
    m_progress->Reset(0, 0);
    m_cancelled = false;
    Log(TextFromUtf8("开始解析！！！！"));
    // The browser is started before the shared UID is updated, because it reports whether the UID
    // differs from the last parse.
    const BrowseEffects effects = m_browser.StartParse(*uid);
    m_parseListing = true;
    if (m_browser.UidChangedAtLastParse()) {
        m_config.state->currentUid = *uid;
        // A new UID clears the flag, so the next run saves the user record again.
        m_config.state->userRecordSaved.store(false);
    }
    Apply(effects);
}

void MainWindow::PreviousPage() {
    if (!m_busy) {
        Apply(m_browser.Previous());
    }
}

void MainWindow::NextPage() {
    if (!m_busy) {
        Apply(m_browser.Next());
    }
}

void MainWindow::JumpToPage() {
    if (!m_busy) {
        Apply(m_browser.Jump(Text(m_page)));
    }
}

void MainWindow::StartListing(std::int32_t page) {
    // A previous listing thread has already posted its page; joining it before starting another
    // keeps only one listing at a time.
    if (m_listing.joinable()) {
        m_listing.join();
    }
    // Only the first listing after a parse counts as a parse: it updates the author label and the
    // history, and it may list new videos only.
    const bool parse = m_parseListing;
    m_parseListing = false;
    m_listingPage = page;
    // The flag is set under the mutex, so WaitListingEnded sees this listing as running.
    m_statusTimer->start();
    m_busy = true;
    {
        std::lock_guard lock(m_listingMutex);
        m_listingRunning = true;
    }
    SetListingBusy(true);
    RefreshStatus();
    siteapi::VideoApi* api = m_config.api;
    // Remembered so that a cancel, and the status line, reach the client this listing uses.
    m_listingApi = api;
    // A cancel of an earlier listing has been seen by it: the thread was joined above.
    api->AllowListing();
    const std::string uid = m_browser.CurrentUid();
    const int quality = m_config.state->quality.load();
    m_listedQuality = quality;
    // 全部更新 asks only for what its archive does not hold yet.
    const bool newOnly = parse && (m_newOnly->isChecked() || m_updateAll.has_value());
    // Everything the thread needs is copied here, so the thread never touches a widget or shared
    // state.
    const std::string dataDir = m_config.state->dataDir;
    // One thread per listing. It posts its page back to the window thread, then clears the running
    // flag.
    m_listing = std::thread([this, api, uid, page, quality, parse, newOnly, dataDir] {
        std::vector<siteapi::VideoEntry> entries;
        std::string author;
        siteapi::ListOutcome outcome;
        std::int64_t total = 0;
        if (newOnly) {
            // From the newest on, up to where the uploader's archive begins.
            siteapi::ListingPlan plan = ArchiveAwarePlan(dataDir, uid);
            // The quality chosen now applies to the play addresses of the rows listed.
            plan.quality = quality;
            plan.newOnly = true;
            siteapi::Listing listing = api->ListUploader(plan);
            // A listing that was stopped reports a total of 0, so nothing of it counts as listed.
            total = listing.stopped ? 0 : listing.total;
            outcome = listing.first;
            if (listing.stopped) {
                outcome.cause = siteapi::ListCause::Stopped;
            }
            author = std::move(listing.author);
            entries = std::move(listing.entries);
        } else {
            // The rows come at once; their addresses follow in the background.
            total = api->ListVideoPage(uid, page, entries, author, &outcome);
        }
        // The window joins this thread before it goes, so it is there to receive the result.
        QMetaObject::invokeMethod(
            this,
            [this, total, entries = std::move(entries), author = std::move(author), parse,
             outcome = std::move(outcome)]() {
                // Runs on the window thread, after everything already queued there.
                PageArrived(total, entries, author, parse, outcome);
            },
            Qt::QueuedConnection);
        {
            std::lock_guard lock(m_listingMutex);
            // The flag is cleared after posting, so when WaitListingEnded returns true the page is
            // already queued for the window.
            m_listingRunning = false;
        }
        // notify_all, so every waiter sees the change.
        m_listingEnded.notify_all();
    });
}

void MainWindow::PageArrived(std::int64_t total, std::vector<siteapi::VideoEntry> entries,
                             std::string author, bool parse, const siteapi::ListOutcome& outcome) {
    if (parse) {
        // The site's name for an uploader with no uploads, or after a failure, is none.
        SetLabelText(m_author, total > 0 ? std::move(author) : std::string());
    }
    // New rows are appended after the existing ones: 30 rows listed plus 30 new gives rows 30 to
    // 59, and firstRow is 30.
    const int firstRow = m_model->RowCount();
    FillVideoList(entries);
    // Rows are resolved at the quality of the listing itself, not at the box's current choice.
    ResolveInBackground(std::move(entries), firstRow, m_listedQuality);
    // The listing is over, so the status line no longer reads its page counters.
    m_listingApi = nullptr;
    m_lastListCause = outcome.cause;
    // The browser updates its pages from the total and the outcome; its effects are applied after
    // the busy state is cleared.
    const BrowseEffects effects = m_browser.PageDone(total, outcome);
    if (parse) {
        int error = 0;
        // History is written only on a parse, with the label already set. A failure is logged once
        // per file and cause.
        if (!WriteHistoryFile(m_config.state->dataDir,
                              HistoryLine(m_browser.CurrentUid(), Text(m_author), LocalNow()),
                              &error)) {
            LogWriteFailure(m_config.state->dataDir + "history.txt", error);
        }
    }
    // Busy is cleared before Apply, so that a page fetch in the effects can start a new listing.
    m_busy = false;
    SetListingBusy(false);
    Apply(effects);
    RefreshStatus();
    // The connection is queued, so ContinueUpdateAll runs only after this handler has returned.
    emit pageListed();
}

void MainWindow::FillVideoList(const std::vector<siteapi::VideoEntry>& entries) {
    // ListRows receives the titles and IDs of the rows already listed together with the new
    // entries.
    const int existing = m_model->RowCount();
    std::vector<download::ListedVideo> earlier;
    earlier.reserve(static_cast<std::size_t>(existing));
    for (int r = 0; r < existing; ++r) {
        earlier.push_back({m_model->CellText(r, kTitleColumn), m_model->CellText(r, kBvidColumn)});
    }
    const std::vector<ListCells> rows =
        ListRows(earlier, entries, UploaderFolder(), m_config.clock, m_config.archive.allParts);
    std::vector<int> parts;
    for (const siteapi::VideoEntry& entry : entries) {
        // Per-video data is keyed by video ID. atoll gives 0 for a size that is not a number.
        m_announcedSizes[entry.bvid] = std::atoll(entry.playInfo.size.c_str());
        m_videoMeta[entry.bvid] = MetaOf(entry);
        parts.push_back(static_cast<int>(entry.parts.size()));
        if (!entry.playInfo.url.empty()) {
            m_addressObtained[entry.bvid] = entry.playInfo.obtained;
        } else {
            // A new entry without an address removes any older time for that ID, so an old time
            // does not attach to a new address.
            m_addressObtained.erase(entry.bvid);
        }
    }
    // Each row's part count is passed with the row itself.
    m_model->AppendRows(rows, parts);
    m_videoList->viewport()->update();
}

void MainWindow::ResolveInBackground(std::vector<siteapi::VideoEntry> entries, int firstRow,
                                     int quality) {
    // Only entries without a cid whose row exists and has an empty state are resolved; rows that
    // are already done or failed are left alone.
    std::vector<std::size_t> wanted;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int row = firstRow + static_cast<int>(i);
        if (entries[i].cid.empty() && row < m_model->RowCount() &&
            m_model->CellText(row, kStateColumn).empty()) {
            wanted.push_back(i);
        }
    }
    // Nothing to resolve, or no client: no thread is started.
    if (wanted.empty() || m_config.api == nullptr) {
        return;
    }
    // The counters restart only when nothing is pending; a batch added while another is still
    // resolving adds to the same totals.
    if (m_rowsResolving == 0) {
        m_rowsToResolve = 0;
    }
    m_rowsResolving += static_cast<int>(wanted.size());
    m_rowsToResolve += static_cast<int>(wanted.size());
    m_statusTimer->start();
    siteapi::VideoApi* api = m_config.api;
    // The generation at start tags every result, so results for a list cleared since are dropped.
    const std::uint64_t generation = m_listGeneration;
    // One thread per batch. All of them are kept in m_resolvers until StopResolving joins them.
    m_resolvers.emplace_back(
        [this, api, entries = std::move(entries), wanted, firstRow, quality, generation]() mutable {
            // The callback copies the entry at the given index and posts it to the window thread.
            // m_resolveStop lets StopResolving end the batch early.
            api->ResolveEntries(
                entries, wanted, quality,
                [this, &entries, firstRow, generation](std::size_t at) {
                    // The window joins this thread before it goes, so it is there to receive it.
                    QMetaObject::invokeMethod(
                        this,
                        [this, generation, row = firstRow + static_cast<int>(at),
                         entry = entries[at]] { RowResolved(generation, row, entry); },
                        Qt::QueuedConnection);
                },
                &m_resolveStop);
        });
}

void MainWindow::RowResolved(std::uint64_t generation, int row, const siteapi::VideoEntry& entry) {
    // Stale results are dropped before the counters are touched, since ParseUser already set those
    // counters for the new list.
    if (generation != m_listGeneration) {
        return;
    }
    // Never below zero, even if more results arrive than were counted.
    m_rowsResolving = std::max(0, m_rowsResolving - 1);
    if (m_rowsResolving == 0) {
        // The status line stops naming the page now, not at the next tick.
        RefreshStatus();
    }
    // The row is checked by video ID, because the list may have changed since the batch was
    // started.
    if (row >= m_model->RowCount() || m_model->CellText(row, kBvidColumn) != entry.bvid) {
        return;
    }
    m_model->SetCellText(row, kCidColumn, entry.cid);
    m_model->SetCellText(row, kQualityColumn, QualityLabel(entry.playInfo.quality));
    m_model->SetCellText(row, download::kAddressColumn, entry.playInfo.url);
    // The part count and parts come from the resolve, since they may differ from the listing's
    // guess.
    m_model->SetPartCount(row, static_cast<int>(entry.parts.size()));
    m_videoMeta[entry.bvid].parts = entry.parts;
    m_announcedSizes[entry.bvid] = std::atoll(entry.playInfo.size.c_str());
    if (!entry.playInfo.url.empty()) {
        m_addressObtained[entry.bvid] = entry.playInfo.obtained;
    }
}

void MainWindow::StopResolving() {
    if (m_resolvers.empty()) {
        return;
    }
    // The stop flag is set first. Waking the pacer then lets a thread waiting out a request gap
    // see the flag at once.
    m_resolveStop.store(true);
    if (m_config.api != nullptr) {
        m_config.api->Pacer()->Wake();
    }
    for (std::thread& resolver : m_resolvers) {
        resolver.join();
    }
    m_resolvers.clear();
    // The flag is cleared only after every thread has joined, so the next batch starts unstopped.
    m_resolveStop.store(false);
    // Pending results of the stopped threads no longer count toward the status line.
    m_rowsResolving = 0;
}

std::string MainWindow::UploaderFolder() const {
    // The texts the download run is given: the label as the port holds it, the current UID.
    return download::VideoTargetPath(m_config.state->dataDir,
                                     m_config.port->ControlText(TextFromUtf8("透明标签_作者")),
                                     m_config.state->currentUid, "")
        .folder;
}

std::vector<std::string> MainWindow::FileNames(const std::vector<download::ListedVideo>& rows,
                                               const std::string& folder) {
    // File names are made for the whole list at once, using the names already present in the
    // folder's archive.
    return download::VideoFileNames(rows, download::ArchivedFilesPresent(folder));
}

void MainWindow::RescanUploaderFolder() {
    // Without a parsed UID there is no uploader folder to rescan.
    if (m_config.state->currentUid.empty()) {
        Log(TextFromUtf8("请先解析用户"));
        return;
    }
    // A run appends to the archive as its files complete; a rebuild now would lose entries.
    if (Downloading()) {
        Log(TextFromUtf8("下载进行中，不能重新扫描"));
        return;
    }
    // Candidates follow model order, so names[r] belongs to row r.
    const int rows = m_model->RowCount();
    std::vector<download::ListedVideo> listed;
    for (int r = 0; r < rows; ++r) {
        listed.push_back({m_model->CellText(r, kTitleColumn), m_model->CellText(r, kBvidColumn)});
    }
    const std::string folder = UploaderFolder();
    const std::vector<std::string> names = FileNames(listed, folder);
    std::vector<download::RescanCandidate> candidates;
    for (int r = 0; r < rows; ++r) {
        candidates.push_back({datautil::Utf8FromText(m_model->CellText(r, kBvidColumn)),
                              datautil::Utf8FromText(m_model->CellText(r, kCidColumn)),
                              datautil::Utf8FromText(m_model->CellText(r, kQualityColumn)),
                              names[static_cast<std::size_t>(r)], -1});
    }
    // A failed write of the rescan result is logged with the folder, and the counts are not
    // logged.
    const download::RescanResult result = download::RescanFolder(folder, candidates);
    if (!result.written) {
        Log(TextFromUtf8("重新扫描失败：") + TextFromUtf8(folder));
        return;
    }
    Log(TextFromUtf8("重新扫描完成：保留") + std::to_string(result.kept) + TextFromUtf8("，找到") +
        std::to_string(result.found) + TextFromUtf8("，移除") + std::to_string(result.dropped));
}

void MainWindow::StartDownload() {
    // An empty row list means the checked rows.
    StartRun({});
}

void MainWindow::DownloadOnlyRow(int row) {
    // A row that is out of range starts nothing.
    if (row < 0 || row >= m_model->RowCount()) {
        return;
    }
    // The retry pass takes every queued row: earlier failures would come along uninvited.
    if (!m_busy && !Downloading() && m_config.queue != nullptr) {
        // Only while idle: when StartRun would refuse, the queue is left intact.
        m_config.queue->Clear();
    }
    StartRun({row});
}

void MainWindow::StartRun(const std::vector<int>& onlyRows) {
    // A refusal here is silent. The buttons and the menu already show why nothing can start.
    if (m_busy || m_closing || Downloading() || m_config.pool == nullptr ||
        m_config.queue == nullptr) {
        return;
    }
    int checked = 0;
    for (int row = 0; row < m_model->RowCount(); ++row) {
        checked += m_model->IsChecked(row) ? 1 : 0;
    }
    if (!onlyRows.empty()) {
        // A single-row run counts only its given rows, whatever is checked.
        checked = static_cast<int>(onlyRows.size());
    } else if (checked == 0) {
        Log(TextFromUtf8("没有勾选任何视频，未开始下载"));
        return;
    }
    // A previous run has ended; letting it go waits for nothing.
    m_run.reset();
    AppState& state = *m_config.state;
    download::RunSettings settings;
    settings.window = m_config.port;
    settings.pool = m_config.pool;
    settings.queue = m_config.queue;
    // The run reads the thread count through a pointer, so changes in the box reach a run that is
    // already going.
    settings.threadCount = &state.threadCount;
    settings.userRecordSaved = &state.userRecordSaved;
    settings.dataDir = state.dataDir;
    settings.uid = state.currentUid;
    settings.webOrigin = m_config.webOrigin;
    settings.transport = m_config.transport;
    // Pacing and archive choices come from the session, which updates them after each saved
    // setting.
    ApplyRunChoices(settings, m_config.pacing, m_config.archive);
    // A copy of the per-video metadata: the run keeps its own, unaffected by later listings.
    settings.videoMeta = m_videoMeta;
    if (m_config.api != nullptr) {
        // Without a client, the run gets no site sources.
        ApplySiteSources(settings, *m_config.api, state.quality.load());
    }
    settings.input = RunInputOf(onlyRows);
    m_cancelled = false;
    // Progress starts from the full row count and the number selected.
    m_progress->Reset(m_model->RowCount(), checked);
    settings.progress = m_progress.get();
    // The run turns the buttons on itself when it ends; its end, told to this thread, also
    // catches one that came while a page was listed, when they had to stay off.
    const int serial = ++m_runSerial;
    // The end callback may come on another thread; it is posted to the window thread with the
    // serial of this run.
    settings.onFinished = [this, serial] {
        QMetaObject::invokeMethod(
            this, [this, serial] { RunEnded(serial); }, Qt::QueuedConnection);
    };
    // Any previous run was released above, so only one run exists at a time.
    m_run = std::make_unique<download::DownloadRun>(std::move(settings));
    m_statusTimer->start();
    // The run turns both buttons off before its dispatcher starts, and on again when it cannot.
    m_run->Start();
    // Pause and cancel are on from the click, not from the first refresh.
    RefreshStatus();
    // Menu items follow the new run at once.
    UpdateMenuItems();
}

download::RunInput MainWindow::RunInputOf(const std::vector<int>& onlyRows) const {
    download::RunInput input;
    // The author is read through the port, as the label shows it, for the file names the run will
    // make.
    input.author = m_config.port->ControlText(TextFromUtf8("透明标签_作者"));
    const int rows = m_model->RowCount();
    input.rows.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        ListCells cells;
        for (int c = 0; c < download::kListColumns; ++c) {
            cells[static_cast<std::size_t>(c)] = m_model->CellText(r, c);
        }
        download::RunRow& listed = input.rows.emplace_back(RunRowOf(cells));
        // Sizes and address times are looked up by video ID; rows without them keep the defaults.
        if (const auto size = m_announcedSizes.find(listed.bvid); size != m_announcedSizes.end()) {
            listed.announcedSize = size->second;
        }
        if (const auto when = m_addressObtained.find(listed.bvid);
            when != m_addressObtained.end()) {
            listed.addressObtained = when->second;
        }
        // For a single-row run, only the given rows are wanted, regardless of their checks.
        listed.wanted = onlyRows.empty()
                            ? m_model->IsChecked(r)
                            : std::find(onlyRows.begin(), onlyRows.end(), r) != onlyRows.end();
    }
    return input;
}

void MainWindow::RunEnded(int serial) {
    // A run replaced since has its own end to come.
    if (serial != m_runSerial) {
        // A run that was replaced since has its own end to come, so this one's is ignored.
        return;
    }
    // The buttons are recomputed, since the run may have ended while a page was listed and they
    // had to stay off.
    UpdateRunButtons();
    RefreshStatus();
    UpdateMenuItems();
    // During 全部更新 the next user follows, and no desktop notice is shown.
    if (m_updateAll && m_updateAll->downloading) {
        UpdateAllRunEnded();
        return;
    }
    // A desktop notice where a notification service runs; nothing otherwise.
    const QString notify = QStandardPaths::findExecutable(QStringLiteral("notify-send"));
    // No notice while closing, or on the offscreen platform, which has no desktop to show it on.
    if (!notify.isEmpty() && !m_closing &&
        QGuiApplication::platformName() != QLatin1String("offscreen")) {
        QProcess::startDetached(notify, {QStringLiteral("Varnock"), StatusText()});
    }
}

// An out-of-range row gives an empty path, which OpenRowFile and the file check both treat as no
// file.
std::string MainWindow::RowFilePath(int row) const {
    const int rows = m_model->RowCount();
    if (row < 0 || row >= rows) {
        return {};
    }
    std::vector<download::ListedVideo> listed;
    for (int r = 0; r < rows; ++r) {
        listed.push_back({m_model->CellText(r, kTitleColumn), m_model->CellText(r, kBvidColumn)});
    }
    const std::string folder = UploaderFolder();
    // Names are made for all rows, just as the run makes them, and this row's name is taken.
    return folder + FileNames(listed, folder)[static_cast<std::size_t>(row)];
}

void MainWindow::OpenRowFile(int row) {
    const std::string path = RowFilePath(row);
    std::error_code ignored;
    // Only an existing regular file is opened.
    if (path.empty() || !std::filesystem::is_regular_file(path, ignored)) {
        return;
    }
    OpenPath(path);
}

void MainWindow::ReloadUsers() {
    // The list is rebuilt each time from the user records on disk.
    m_userList->clear();
    const std::string& dataDir = m_config.state->dataDir;
    // Each user's archive count is read from its folder, and its last run from the data folder.
    const std::vector<download::UserRecord> records = download::LoadUserRecords(dataDir);
    QList<QTreeWidgetItem*> items;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const download::UserRecord& record = records[i];
        // The folder a run of this user writes into, and its archive's videos.
        const std::size_t archived =
            download::LastArchiveEntries(
                download::VideoTargetPath(dataDir, record.nickname, record.uid, "").folder)
                .size();
        const std::optional<download::LastRun> last = download::ReadLastRun(dataDir, record.uid);
        // The first column is a running number from 1. The last-update and new-video columns stay
        // empty when a user has no recorded run.
        items.push_back(new QTreeWidgetItem(
            QStringList{QString::number(i + 1), QtText(record.nickname), QtText(record.uid),
                        QtText(record.l_created), QtText(record.l_cid), QString::number(archived),
                        last ? QDateTime::fromSecsSinceEpoch(last->time)
                                   .toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                             : QString(),
                        last ? QString::number(last->newVideos) : QString()}));
    }
    m_userList->addTopLevelItems(items);
}

void MainWindow::UpdateAllUsers() {
    if (m_updateAll) {
        // A second click stops it: the listing or run at hand ends, no further user starts.
        m_updateAll->stopping = true;
        // A listing is cancelled, a run is cancelled, or, with neither going, the update finishes
        // at once.
        if (m_busy) {
            CancelListing();
        } else if (Downloading()) {
            CancelDownload();
        } else {
            FinishUpdateAll(true);
        }
        return;
    }
    // A first click needs idle and a pool; otherwise it does nothing.
    if (m_busy || Downloading() || m_closing || m_config.pool == nullptr) {
        return;
    }
    // Without a client, the settings are asked for instead, and nothing starts.
    if (m_config.api == nullptr) {
        Log(TextFromUtf8("未配置API主机（--api-host），解析不会发出请求"));
        emit settingsRequested();
        return;
    }
    UpdateAllState state;
    for (const download::UserRecord& record : download::LoadUserRecords(m_config.state->dataDir)) {
        // A section name may have been edited into anything.
        if (const std::optional<std::string> uid = ParseUid(record.uid)) {
            // Users whose UID is not valid are skipped, so a single bad section does not stop the
            // others.
            state.uids.push_back(*uid);
            state.names.push_back(record.nickname);
        }
    }
    // With no valid user, nothing starts and the button keeps its text.
    if (state.uids.empty()) {
        Log(TextFromUtf8("没有已知的UP主，全部更新未开始"));
        return;
    }
    Log(TextFromUtf8("全部更新开始：") + std::to_string(state.uids.size()) +
        TextFromUtf8(" 个UP主"));
    // From here, m_updateAll drives the chain: ContinueUpdateAll, then UpdateAllRunEnded, then
    // UpdateNextUser.
    m_updateAll = std::move(state);
    m_updateAllButton->setText(Q("停止全部更新"));
    // The first user starts at once.
    UpdateNextUser();
}

void MainWindow::UpdateNextUser() {
    UpdateAllState& update = *m_updateAll;
    // A stop, a close, or the end of the list all finish the update; only the first two count as
    // stopped.
    if (update.stopping || m_closing || update.index >= update.uids.size()) {
        FinishUpdateAll(update.stopping || m_closing);
        return;
    }
    // Per-user counters are reset before this user's listing.
    update.downloading = false;
    update.fresh = 0;
    // The UID goes into the box, so ParseUser reads it as if it had been typed.
    m_uid->setText(QtText(update.uids[update.index]));
    // The window's own listing and run, as the parse and start buttons would start them.
    ParseUser();
    // ParseUser started no listing, for example because the UID was refused, so this user is
    // skipped.
    if (!m_busy) {
        ++update.index;
        // The next user starts on a later turn of the event loop, so a run of skipped users does
        // not pile up nested calls.
        QTimer::singleShot(0, this, [this] {
            if (m_updateAll) {
                UpdateNextUser();
            }
        });
    }
}

void MainWindow::ContinueUpdateAll() {
    // Only a listing that has ended and no run of 全部更新 lead on; otherwise this page was not its
    // step.
    if (!m_updateAll || m_busy || m_updateAll->downloading) {
        return;
    }
    UpdateAllState& update = *m_updateAll;
    // A stop requested during the listing finishes the update here.
    if (update.stopping || m_closing) {
        FinishUpdateAll(true);
        return;
    }
    // The new-only listing has gone through the pages up to where the archive begins.
    if (m_browser.FetchedPages().empty()) {
        // Nothing new, or no uploads at all: the user is up to date, and the last run is recorded
        // with 0 new.
        if (m_lastListCause == siteapi::ListCause::NoUploads ||
            m_lastListCause == siteapi::ListCause::Listed) {
            // Up to date with nothing to fetch.
            UpdateAllRunEnded();
            return;
        }
        // Nothing of this user was listed; the log says why.
        ++update.index;
        // Nothing could be listed; the user is skipped without recording a run.
        UpdateNextUser();
        return;
    }
    // New only: the rows not on disk yet.
    const int rows = m_model->RowCount();
    std::vector<bool> checked(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        // Every row not already downloaded is checked; the number checked is this user's count of
        // new videos.
        checked[static_cast<std::size_t>(r)] =
            m_model->CellText(r, kStateColumn) != TextFromUtf8("已下载");
        update.fresh += checked[static_cast<std::size_t>(r)] ? 1 : 0;
    }
    m_model->SetAllChecked(checked);
    // No new rows: nothing is downloaded, and the run is recorded as up to date.
    if (update.fresh == 0) {
        UpdateAllRunEnded();
        return;
    }
    // Set before StartRun, so that RunEnded hands the end to UpdateAllRunEnded.
    update.downloading = true;
    StartRun({});
    // StartRun refused the run, so its end is handled here at once.
    if (!Downloading()) {
        UpdateAllRunEnded();
    }
}

void MainWindow::UpdateAllRunEnded() {
    UpdateAllState& update = *m_updateAll;
    // index still points at the current user; it is advanced only below.
    const std::string& uid = update.uids[update.index];
    update.downloading = false;
    update.freshTotal += update.fresh;
    // A cancelled or closing run stops the whole update, and no last run is written for a user who
    // was only half done.
    if (m_cancelled || m_closing) {
        // Stopped half-way: not a run that brought the user up to date.
        update.stopping = true;
    } else {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        // The last run is stored as seconds since the epoch together with the new-video count, and
        // the users tab shows it.
        download::WriteLastRun(
            m_config.state->dataDir, uid,
            {std::chrono::duration_cast<std::chrono::seconds>(now).count(), update.fresh});
    }
    ++update.index;
    // The users tab is reloaded only while it is shown; switching to it reloads it anyway.
    if (m_pages->currentIndex() == 1) {
        ReloadUsers();
    }
    UpdateNextUser();
}

void MainWindow::FinishUpdateAll(bool stopped) {
    // Copied first, because the reset below destroys the state the log line reads.
    const UpdateAllState update = *m_updateAll;
    m_updateAll.reset();
    m_updateAllButton->setText(Q("全部更新"));
    // The count is of users passed. For example, stopping during the third of five users logs 2/5.
    Log(TextFromUtf8(stopped ? "全部更新已停止：" : "全部更新完成：") +
        std::to_string(update.index) + "/" + std::to_string(update.uids.size()) +
        TextFromUtf8(" 个UP主，新视频 ") + std::to_string(update.freshTotal));
    if (m_pages->currentIndex() == 1) {
        ReloadUsers();
    }
    RefreshStatus();
}

void MainWindow::PickUser(int row) {
    // A row out of range gives no item, and nothing happens.
    const QTreeWidgetItem* item = m_userList->topLevelItem(row);
    if (item == nullptr) {
        return;
    }
    // The UID is taken from the row's third column.
    const std::string uid = ProgramText(item->text(2));
    if (uid.empty()) {
        return;
    }
    // A section name of config.ini may have been edited into anything.
    const std::optional<std::string> checked = ParseUid(uid);
    // A bad UID from the records is logged and not put into the box.
    if (!checked) {
        Log(TextFromUtf8("UID须为数字，且不超过64位，未选择：") + uid);
        return;
    }
    // The box is filled but nothing is parsed; the log tells the user to go back and parse.
    m_uid->setText(QtText(*checked));
    Log(TextFromUtf8("UID已选择：") + *checked + TextFromUtf8("  请返回解析"));
}

void MainWindow::ApplyFilters() {
    // With no rule chosen, the checks are left as they are.
    if (!m_byDuration->isChecked() && !m_byDate->isChecked() && !m_byPlays->isChecked()) {
        Log(TextFromUtf8("请勾选正确的过滤条件"));
        return;
    }
    FilterRules rules;
    // Unchecked rules stay off, and their bounds stay at FilterRules' defaults.
    rules.skipMarked = m_skipMarked->isChecked();
    rules.byDuration = m_byDuration->isChecked();
    if (rules.byDuration) {
        // The bounds are read as numbers, so text that is not a number reads as ReadInteger makes
        // it.
        rules.minDuration = ReadInteger<std::int32_t>(Text(m_duration1));
        rules.maxDuration = ReadInteger<std::int32_t>(Text(m_duration2));
    }
    rules.byPlays = m_byPlays->isChecked();
    if (rules.byPlays) {
        rules.minPlays = ReadInteger<std::int32_t>(Text(m_plays1));
        rules.maxPlays = ReadInteger<std::int32_t>(Text(m_plays2));
    }
    rules.byDate = m_byDate->isChecked();
    if (rules.byDate) {
        CivilTime from = CivilFrom(m_date1->dateTime());
        // The range starts at the first second of its first day, whatever time the box holds.
        from.hour = from.minute = from.second = 0;
        rules.from = from;
        // The end keeps the box's time, 23:59:59 by default, so the last day counts in full.
        rules.to = CivilFrom(m_date2->dateTime());
    }
    const int rows = m_model->RowCount();
    std::vector<bool> checked(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        const std::string duration = m_model->CellText(r, kLengthColumn);
        const std::string plays = m_model->CellText(r, kPlaysColumn);
        const std::string published = m_model->CellText(r, kCreatedColumn);
        const std::string state = m_model->CellText(r, kStateColumn);
        // Each row is judged only on its own cells; rows hidden by the search are judged as well.
        checked[r] = RowPasses(rules, {duration, plays, published, state}, m_config.clock);
    }
    // The result replaces every row's check at once, so rows that fail a rule become unchecked.
    m_model->SetAllChecked(checked);
}

void MainWindow::SelectAll() {
    // -1 stands for every row.
    m_model->SetChecked(-1, true);
    Log(TextFromUtf8("已全选"));
}

void MainWindow::InvertSelection() {
    const int rows = m_model->RowCount();
    std::vector<bool> checked(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        // Rows hidden by the search are inverted too.
        checked[r] = !m_model->IsChecked(r);
    }
    m_model->SetAllChecked(checked);
    Log(TextFromUtf8("反选完成"));
}

void MainWindow::CheckLowerBound(FocusLineEdit* box, const char* message) {
    // A faulty lower bound is reset to 0, and the message is logged.
    if (app::CheckLowerBound(Text(box)) != BoundFault::None) {
        Log(TextFromUtf8(message));
        box->setText(QStringLiteral("0"));
    }
}

void MainWindow::CheckUpperBound(FocusLineEdit* lower, FocusLineEdit* upper, const char* negative,
                                 const char* notAbove) {
    // The upper bound is checked against the lower. A negative upper bound and one not above the
    // lower give different messages, and either way it is reset to 0.
    const BoundFault fault = app::CheckUpperBound(Text(lower), Text(upper));
    if (fault == BoundFault::None) {
        return;
    }
    Log(TextFromUtf8(fault == BoundFault::Negative ? negative : notAbove));
    upper->setText(QStringLiteral("0"));
}

void MainWindow::PauseOrResume() {
    // Without a running run there is nothing to pause or resume.
    if (!Downloading()) {
        return;
    }
    if (m_run->IsPaused()) {
        m_run->Resume();
    } else {
        m_run->Pause();
    }
    // The button's text switches between pause and resume at once, without waiting for the next
    // tick.
    RefreshStatus();
}

void MainWindow::CancelDownload() {
    if (Downloading()) {
        // Set before the cancel, so the status line and 全部更新 see that the run was cancelled.
        m_cancelled = true;
        m_run->Cancel();
        RefreshStatus();
    }
}

QString MainWindow::StatusText() const {
    // The notice after a run repeats the status line as it stands.
    return m_status->text();
}

void MainWindow::RefreshStatus() {
    const bool running = Downloading();
    const bool paused = running && m_run->IsPaused();
    m_pause->setEnabled(running);
    m_cancel->setEnabled(running);
    // 全部更新 stays clickable while it runs, so that it can be stopped.
    m_updateAllButton->setEnabled(m_updateAll || (!running && !m_busy));
    UpdateMenuItems();
    m_pause->setText(Q(paused ? "继续" : "暂停"));
    QString text;
    // While a page is listed, the status line shows its page, the progress on the client, and any
    // cool-down that is left.
    if (m_busy) {
        const siteapi::VideoApi* api = m_listingApi;
        // A null listing client gives zeros instead of reading it.
        text = QtText(ListingStatus(m_listingPage, api != nullptr ? api->PageDone() : 0,
                                    api != nullptr ? api->PageSize() : 0,
                                    api != nullptr ? api->Pacer()->CoolDownLeftMs() : 0));
    } else if (m_rowsResolving > 0 && m_config.api != nullptr) {
        // The rows are there; their qualities are still coming.
        text = QtText(ListingStatus(m_listingPage, m_rowsToResolve - m_rowsResolving,
                                    m_rowsToResolve, m_config.api->Pacer()->CoolDownLeftMs()));
    }
    // Totals are shown as long as any run exists, including one that has ended.
    if (m_run) {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        // Progress is sampled with a steady clock in milliseconds, so the speed does not jump when
        // the wall clock changes.
        const download::RunTotals totals = m_progress->Sample(now);
        if (!text.isEmpty()) {
            text += QStringLiteral("    ");
        }
        // Done, selected and failed counts, with the bytes so far.
        text += Q(m_cancelled ? "已取消 %1/%2  失败 %3  %4" : "完成 %1/%2  失败 %3  %4")
                    .arg(totals.done)
                    .arg(totals.selected)
                    .arg(totals.failed)
                    .arg(SizeText(totals.bytes));
        // Speed and time left only while bytes can move.
        if (paused) {
            // While paused, neither speed nor time left is shown.
            text += Q("  已暂停");
        } else if (running && !m_cancelled) {
            text += Q("  %1/s  剩余 %2")
                        .arg(SizeText(totals.bytesPerSecond), DurationText(totals.secondsLeft));
            if (totals.stalled > 0) {
                text += Q("  停滞 %1").arg(totals.stalled);
            }
        }
        // During a run the title shows done/selected; after it, the plain name is restored.
        const QString title = running ? Q("Varnock – %1/%2").arg(totals.done).arg(totals.selected)
                                      : QStringLiteral("Varnock");
        // Set only on change, so the title is not rewritten on every tick.
        if (title != windowTitle()) {
            setWindowTitle(title);
        }
        // Only the state column changes between two refreshes.
        const int x = m_videoList->columnViewportPosition(8);
        // Only one column's strip of the viewport is repainted, instead of the whole list.
        m_videoList->viewport()->update(
            QRect(x, 0, m_videoList->columnWidth(8), m_videoList->viewport()->height()));
    }
    if (m_updateAll && m_updateAll->index < m_updateAll->uids.size()) {
        const std::size_t at = m_updateAll->index;
        const std::string& name = m_updateAll->names[at];
        // During 全部更新 the status starts with its position, counted from 1, and the user's name, or
        // the UID when the name is empty.
        text = Q("全部更新 %1/%2：%3    ")
                   .arg(at + 1)
                   .arg(m_updateAll->uids.size())
                   .arg(QtText(name.empty() ? m_updateAll->uids[at] : name)) +
               text;
    }
    // Set only on change, so the label does not relayout every tick.
    if (text != m_status->text()) {
        m_status->setText(text);
    }
    // The timer stops only when nothing moves; each new listing, resolve or run starts it again.
    if (!running && !m_busy && m_rowsResolving == 0) {
        m_statusTimer->stop();
    }
}

void MainWindow::OpenFolder(const std::string& utf8Folder) {
    OpenPath(utf8Folder);
}

void MainWindow::OpenPath(const std::string& utf8Path) {
    // Paths are UTF-8, for Qt and for the log alike.
    const QString path = QString::fromStdString(utf8Path);
    const std::string shown = TextFromUtf8(utf8Path);
    // A missing path is logged and not opened.
    if (!QFileInfo::exists(path)) {
        Log(TextFromUtf8("找不到：") + shown);
        return;
    }
    const std::string noOpener = TextFromUtf8("没有可用的文件管理器或打开程序，无法打开：") + shown;
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        // Without xdg-open, the path goes to QDesktopServices; it is logged only when that reports
        // failure.
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
            Log(noOpener);
        }
        return;
    }
    // xdg-open reports a desktop with nothing to open the path only by its exit code. The
    // process is not the window's: closing the window must not end what it opened.
    auto* process = new QProcess;
    // The process has no parent. It deletes itself when it finishes or fails to start, and the
    // window only logs its outcome.
    connect(process, &QProcess::finished, this,
            [this, noOpener](int code, QProcess::ExitStatus status) {
                if (status != QProcess::NormalExit || code != 0) {
                    Log(noOpener);
                }
            });
    connect(process, &QProcess::errorOccurred, this, [this, noOpener](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            Log(noOpener);
        }
    });
    // Deleted after it finishes, so a process that started does not leak.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    // A process that never starts emits no finished signal, so it is deleted here instead.
    connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            process->deleteLater();
        }
    });
    // Output is discarded, so the opener's messages do not reach the program's own output.
    process->setStandardOutputFile(QProcess::nullDevice());
    // The path is passed as one argument, so spaces in it need no quoting.
    process->start(opener, {path});
}

std::string MainWindow::WindowStatePath() const {
    // The data folder may come without a trailing slash; one is added once, before the file name
    // is appended.
    std::string folder = m_config.state->dataDir;
    if (!folder.empty() && folder.back() != '/') {
        folder.push_back('/');
    }
    return folder + std::string(kWindowStateFileName);
}

void MainWindow::UseSite(siteapi::VideoApi* api, std::string webOrigin,
                         http::TransportSettings transport) {
    // The background requests use the client that goes; rows left without a quality ask for it
    // when they are downloaded.
    StopResolving();
    // The window only stores the pointer. The session owns the client and destroys the old one
    // after this call.
    m_config.api = api;
    m_config.webOrigin = std::move(webOrigin);
    m_config.transport = std::move(transport);
}

void MainWindow::SetStallSeconds(int seconds) {
    // Read at the next StartRun; a run already going keeps its own value.
    m_config.pacing.stallSeconds = seconds;
}

void MainWindow::SetAddressMaxAgeS(int seconds) {
    // Read at the next StartRun, the same as the stall limit.
    m_config.pacing.addressMaxAgeS = seconds;
}

void MainWindow::SetArchiveChoices(ArchiveChoices choices) {
    // Stored as a whole; the next listing and run read it.
    m_config.archive = choices;
}

void MainWindow::SetChoices(int quality, int threads) {
    // A quality of 0 or one not among the box items leaves the box as it is. Changing the index
    // runs QualityChosen, which stores the new code.
    if (const int index = m_quality->findData(quality); quality > 0 && index >= 0) {
        m_quality->setCurrentIndex(index);
    }
    // The number is set as text; textChanged stores it, clamped to 1 to 20.
    if (threads > 0) {
        m_threads->setText(QString::number(threads));
    }
}

void MainWindow::RestoreWindowState() {
    // With no saved state, or an unreadable one, only the first-start choices below apply.
    const std::optional<WindowState> state = ReadWindowState(WindowStatePath());
    // What the user chose last time wins over the configured first-start choices.
    SetChoices(state && state->quality > 0 ? state->quality : m_config.defaultQuality,
               state && state->threads > 0 ? state->threads : m_config.defaultThreads);
    // Nothing else is restored without a saved state.
    if (!state) {
        return;
    }
    // The saved UID goes into the box, but nothing is parsed.
    m_uid->setText(QtText(state->uid));
    move(state->x, state->y);
    resize(state->width, state->height);
    // The size is the user's now, not the layout's less the frame.
    m_sized = true;
    // Column widths are used only when their count matches the columns, so a state saved with a
    // different layout leaves the widths alone.
    if (state->columns.size() == kVideoColumns.size()) {
        for (std::size_t c = 0; c < kVideoColumns.size(); ++c) {
            // Columns that only carry data stay hidden.
            if (kVideoColumns[c].width > 0) {
                // Only columns with a default width are set, so columns that only carry data stay
                // hidden.
                m_videoList->horizontalHeader()->resizeSection(static_cast<int>(c),
                                                               state->columns[c]);
            }
        }
    }
}

void MainWindow::SaveWindowState() {
    WindowState state;
    state.x = pos().x();
    state.y = pos().y();
    state.width = width();
    state.height = height();
    for (std::size_t c = 0; c < kVideoColumns.size(); ++c) {
        // Every column's width is saved, hidden ones included, in model order.
        state.columns.push_back(m_videoList->columnWidth(static_cast<int>(c)));
    }
    state.quality = m_config.state->quality.load();
    state.threads = m_config.state->threadCount.load();
    // A box that holds no valid UID saves an empty one.
    state.uid = ParseUid(Text(m_uid)).value_or(std::string());
    int error = 0;
    // A failed write is logged once, through LogWriteFailure.
    if (!WriteWindowState(WindowStatePath(), state, &error)) {
        LogWriteFailure(WindowStatePath(), error);
    }
}

void MainWindow::LogWriteFailure(const std::string& path, int error) {
    // Once per file and cause: the history is written at every look-up.
    const std::string line = TextFromUtf8("写入失败：") + TextFromUtf8(path) + TextFromUtf8("：") +
                             TextFromUtf8(download::ErrorText(error));
    // insert reports whether the line is new; a line logged before is not logged again.
    if (m_writeFailuresLogged.insert(line).second) {
        Log(line);
    }
}

}  // namespace varnock::app
