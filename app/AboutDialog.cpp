/*
 * Draws the program icon in code, registers it with the desktop name and version for the whole
 * application, and builds the about dialog. DrawIcon paints a single size on a 128-unit grid
 * scaled to the target pixels. ProgramIcon gathers eight such sizes into one QIcon. That icon
 * serves both as the application's window icon and as the 64-pixel picture at the top of the
 * dialog. The dialog is a vertical stack of selectable, word-wrapped labels, each with an object
 * name, and a Close button that rejects it.
 */
#include "app/AboutDialog.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace varnock::app {

namespace {

// Reads a source literal as UTF-8, so the Chinese texts below keep their characters when they
// become a QString.
QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// varnock.svg on a 128-unit canvas: a blue tile, a white screen with a play mark, an arrow.
QPixmap DrawIcon(int size) {
    QPixmap pixmap(size, size);
    // Transparent first, so the corners outside the rounded tile show whatever lies behind the
    // icon.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Every coordinate below is in the 128-unit canvas. At size 16 one unit is 0.125 pixels, so
    // the 112-unit tile becomes 14 pixels and the 8-unit arrow stroke becomes one pixel.
    painter.scale(size / 128.0, size / 128.0);
    const QColor blue(0x2f, 0x6f, 0x9f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(blue);
    painter.drawRoundedRect(QRectF(8, 8, 112, 112), 22, 22);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(22, 26, 84, 56), 8, 8);
    QPainterPath play;
    play.moveTo(56, 40);
    play.lineTo(76, 54);
    play.lineTo(56, 68);
    play.closeSubpath();
    // The play mark is filled in the tile's blue, so it reads as a hole in the white screen.
    painter.fillPath(play, blue);
    QPen arrow(Qt::white, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(arrow);
    // The pen now strokes the arrow; with no brush, the polyline's open shape is not filled in.
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(QPointF(64, 84), QPointF(64, 104));
    // The arrow head: two strokes from (52,94) and (76,94) meet at (64,106), two units below the
    // shaft's end, so the round caps join into one tip.
    painter.drawPolyline(QPolygonF({QPointF(52, 94), QPointF(64, 106), QPointF(76, 94)}));
    return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
    QIcon icon;
    // Each size is painted at its own resolution instead of being scaled from one bitmap, so the
    // small sizes get their own antialiasing; QIcon picks the nearest size when a pixmap is asked
    // for.
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        icon.addPixmap(DrawIcon(size));
    }
    return icon;
}

void SetUpDesktopIdentity() {
    QGuiApplication::setWindowIcon(ProgramIcon());
    // The desktop entry's file name without ".desktop".
    QGuiApplication::setDesktopFileName(QStringLiteral("varnock"));
    // The build's version string, the same one the about dialog and the version option print.
    QCoreApplication::setApplicationVersion(QStringLiteral(VARNOCK_VERSION));
}

AboutDialog::AboutDialog(const std::string& dataDir, const std::string& settingsFile,
                         QWidget* parent)
    : QDialog(parent) {
    // Object names on the dialog and its labels let them be found with findChild.
    setObjectName(QStringLiteral("about"));
    setWindowTitle(Q("关于 Varnock"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(this);
    title->setPixmap(ProgramIcon().pixmap(64, 64));
    layout->addWidget(title, 0, Qt::AlignHCenter);
    // Each information line is selectable so that a path can be copied, and word-wrapped so that a
    // long folder path breaks instead of widening the dialog.
    auto add = [&](const char* name, const QString& text) {
        auto* label = new QLabel(text, this);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setWordWrap(true);
        layout->addWidget(label);
    };
    add("version", QStringLiteral("Varnock ") + QStringLiteral(VARNOCK_VERSION));
    add("purpose", Q("列出一位作者的全部视频，勾选后批量下载。"));
    // The paths arrive as UTF-8 std::string and are converted with fromStdString, which reads
    // UTF-8, so non-ASCII folder names show as they are.
    add("data-dir", Q("数据文件夹：") + QString::fromStdString(dataDir));
    add("settings-file", Q("设置文件：") + QString::fromStdString(settingsFile));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(Q("关闭"));
    // The Close role makes the box emit rejected, so the button and the Escape key both end the
    // dialog through reject.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

}  // namespace varnock::app
