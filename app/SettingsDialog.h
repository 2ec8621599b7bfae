#pragma once

#include <QDialog>

#include <map>
#include <string>

#include "app/logic/Settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace varnock::app {

// "设置": the settings file's keys as fields. It shows what the file says (a key the command
// line gave is marked: it wins for this run), checks every field on 保存 and writes the file,
// keeping the lines it has no field for; it stays open with the reason when either fails.
// Each field is named after its key.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    struct Input {
        SettingsSource source;
        // The data folder in use (the field's hint while the file names none).
        std::string dataDir;
        // Shown above the fields when not empty (UTF-8): what is missing or wrong.
        std::string notice;
    };

    explicit SettingsDialog(Input input, QWidget* parent = nullptr);

    // The file's values as last saved.
    const SettingValues& Saved() const { return m_saved; }

    // Checks the fields and writes the file; false (and the reason shown) when it could not.
    bool Save();

private:
    // The fields as values of the file: a number or switch only when the file had it or it is
    // not the default, so that a later default still reaches a user who never set one.
    SettingValues Values() const;
    void ShowError(const QString& text);

    Input m_input;
    SettingValues m_saved;
    std::map<std::string, QLineEdit*, std::less<>> m_texts;
    std::map<std::string, QSpinBox*, std::less<>> m_numbers;
    QCheckBox* m_insecure = nullptr;
    // The download switches (all parts, info, cover, file time), by key.
    std::map<std::string, QCheckBox*, std::less<>> m_switches;
    QComboBox* m_quality = nullptr;
    QLabel* m_error = nullptr;
};

}  // namespace varnock::app
