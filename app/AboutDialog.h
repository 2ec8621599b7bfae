#pragma once

#include <QDialog>
#include <QIcon>

#include <string>

namespace varnock::app {

// The program's icon, drawn here so that the window has it without an image plugin and before
// anything is installed; the same picture as the installed varnock.svg.
QIcon ProgramIcon();

// What the desktop knows the application by: its icon and the name of its desktop entry
// (varnock.desktop), so that a shell matches the window to the menu entry, and its version.
void SetUpDesktopIdentity();

// "关于 Varnock": the version, the data folder and the settings file, as this run uses them.
class AboutDialog : public QDialog {
    Q_OBJECT

public:
    // Paths are UTF-8.
    AboutDialog(const std::string& dataDir, const std::string& settingsFile,
                QWidget* parent = nullptr);
};

}  // namespace varnock::app
