/*
 * Builds a settings form from the settings file's values, lets the user edit them and writes them
 * back. The constructor makes one widget per key, grouped into site and download boxes, and
 * registers each in m_texts, m_numbers, m_switches or a dedicated member so Values can read it
 * back. Values turns the widgets into key/value strings, leaving out switches and numbers that
 * equal their defaults unless the file already had them. Save checks every value, stops at the
 * first problem and shows it under the form, and only when all pass writes the file and records it
 * as saved. Command-line values appear only as notes and are never written.
 */
#include "app/SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <tuple>

#include "app/logic/Files.h"

namespace varnock::app {

namespace {

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Name(std::string_view key) {
    // Keys are read as Latin-1, and every field's object name equals its key.
    return QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size()));
}

// The field's caption for a key, for the form and for messages.
const char* Caption(std::string_view key) {
    static const std::map<std::string_view, const char*> kCaptions = {
        {kKeyApiHost, "API主机"},
        {kKeyWebOrigin, "网页来源"},
        {kKeyCaFile, "CA证书文件"},
        {kKeyInsecureTls, "TLS证书"},
        {kKeyRequestGap, "请求间隔"},
        {kKeyListParallel, "列表并行数"},
        {kKeyDataDir, "数据文件夹"},
        {kKeyStallLimit, "停滞上限"},
        {kKeyAddressMaxAge, "地址有效期"},
        {kKeyDefaultQuality, "默认清晰度"},
        {kKeyDefaultThreads, "默认线程数"},
        {kKeyAllParts, "分P视频"},
        {kKeyWriteInfo, "视频信息"},
        {kKeyWriteCover, "封面"},
        {kKeyMtime, "文件时间"},
    };
    // at throws std::out_of_range for a key missing from the table, so every key passed to addRow,
    // and every key Values can produce, must be listed here.
    return kCaptions.at(key);
}

}  // namespace

SettingsDialog::SettingsDialog(Input input, QWidget* parent)
    : QDialog(parent), m_input(std::move(input)), m_saved(m_input.source.fileValues) {
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(Q("设置"));
    const SettingValues& file = m_input.source.fileValues;
    const SettingValues& commandLine = m_input.source.commandLine;
    // Numbers the file does not give, or gives wrongly, show as their defaults.
    AppSettings shown;
    // Each value is applied to a copy, and the copy is kept only if ApplySetting returns no
    // problem. So a rejected stall limit keeps its default, while a valid request gap from the
    // same file is still shown. The data folder is skipped here; its field shows the file's raw
    // text instead.
    for (const auto& [key, value] : file) {
        AppSettings one = shown;
        if (key != kKeyDataDir && ApplySetting(one, key, value).empty()) {
            shown = one;
        }
    }

    auto* layout = new QVBoxLayout(this);
    if (!m_input.notice.empty()) {
        auto* notice = new QLabel(FromUtf8(m_input.notice), this);
        notice->setObjectName(QStringLiteral("notice"));
        notice->setWordWrap(true);
        notice->setStyleSheet(QStringLiteral("QLabel { color: #a04000; font-weight: bold; }"));
        layout->addWidget(notice);
    }

    // A row per key; a key the command line gave gets a line saying so below its field.
    auto addRow = [&](QFormLayout* form, std::string_view key, QWidget* field, QWidget* extra) {
        // When an extra widget such as a picker button is given, the field and the extra share a
        // row in a margin-free horizontal layout, and the field takes the stretch.
        QWidget* row = field;
        if (extra != nullptr) {
            row = new QWidget(this);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->addWidget(field, 1);
            line->addWidget(extra);
        }
        form->addRow(Q(Caption(key)), row);
        if (const auto given = commandLine.find(key); given != commandLine.end()) {
            auto* note = new QLabel(Q("本次运行以命令行为准：") + FromUtf8(given->second), this);
            note->setObjectName(Name(key) + QStringLiteral("-overridden"));
            note->setStyleSheet(QStringLiteral("QLabel { color: gray; }"));
            form->addRow(QString(), note);
        }
    };
    auto text = [&](std::string_view key, const QString& placeholder) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(Name(key));
        // Text fields show the file's raw value, not a checked one, so an invalid value stays
        // visible for editing. The placeholder shows only when the file lacks the key.
        if (const auto value = file.find(key); value != file.end()) {
            edit->setText(FromUtf8(value->second));
        }
        edit->setPlaceholderText(placeholder);
        edit->setMinimumWidth(360);
        m_texts.emplace(std::string(key), edit);
        return edit;
    };
    auto number = [&](std::string_view key, int low, int high, int value, const char* suffix) {
        auto* box = new QSpinBox(this);
        box->setObjectName(Name(key));
        box->setRange(low, high);
        // Numbers start from the already checked value in shown; QSpinBox clamps anything outside
        // low..high into the range.
        box->setValue(value);
        if (suffix != nullptr) {
            box->setSuffix(Q(suffix));
        }
        m_numbers.emplace(std::string(key), box);
        return box;
    };
    auto picker = [&](QLineEdit* edit, bool folder) {
        auto* button = new QPushButton(Q("选择…"), this);
        button->setObjectName(edit->objectName() + QStringLiteral("-pick"));
        connect(button, &QPushButton::clicked, this, [this, edit, folder] {
            // The file dialog starts from the field's text, or from the placeholder when the field
            // is empty. Cancelling the dialog returns an empty string and leaves the field
            // unchanged.
            const QString start = edit->text().isEmpty() ? edit->placeholderText() : edit->text();
            const QString chosen =
                folder ? QFileDialog::getExistingDirectory(this, Q("选择数据文件夹"), start)
                       : QFileDialog::getOpenFileName(this, Q("选择CA证书文件"), start,
                                                      Q("PEM 证书 (*.pem *.crt);;所有文件 (*)"));
            if (!chosen.isEmpty()) {
                edit->setText(chosen);
            }
        });
        return button;
    };

    auto* siteGroup = new QGroupBox(Q("站点"), this);
    auto* site = new QFormLayout(siteGroup);
    addRow(site, kKeyApiHost, text(kKeyApiHost, Q("host 或 host:port")), nullptr);
    addRow(site, kKeyWebOrigin, text(kKeyWebOrigin, Q("默认：https://<API主机>")), nullptr);
    QLineEdit* caFile = text(kKeyCaFile, Q("只信任系统的证书"));
    addRow(site, kKeyCaFile, caFile, picker(caFile, false));
    m_insecure = new QCheckBox(Q("接受任何证书（不安全，只用于无法校验的站点）"), this);
    m_insecure->setObjectName(Name(kKeyInsecureTls));
    m_insecure->setChecked(shown.site.transport.insecureTls);
    addRow(site, kKeyInsecureTls, m_insecure, nullptr);
    addRow(site, kKeyRequestGap,
           number(kKeyRequestGap, 0, kMaxRequestGapMs, shown.site.pacing.minRequestGapMs, " 毫秒"),
           nullptr);
    addRow(site, kKeyListParallel,
           number(kKeyListParallel, 1, kMaxListParallel, shown.site.pageParallelism, nullptr),
           nullptr);
    layout->addWidget(siteGroup);

    auto* downloadGroup = new QGroupBox(Q("下载"), this);
    auto* downloads = new QFormLayout(downloadGroup);
    // The placeholder is the data folder currently in use, so an empty field visibly means that
    // default.
    QLineEdit* dataDir = text(kKeyDataDir, FromUtf8(m_input.dataDir));
    addRow(downloads, kKeyDataDir, dataDir, picker(dataDir, true));
    auto* later = new QLabel(Q("留空用默认位置；更改在下次启动时生效"), this);
    later->setStyleSheet(QStringLiteral("QLabel { color: gray; }"));
    downloads->addRow(QString(), later);
    addRow(downloads, kKeyStallLimit,
           number(kKeyStallLimit, kMinStallSeconds, kMaxStallSeconds, shown.stallSeconds, " 秒"),
           nullptr);
    addRow(downloads, kKeyAddressMaxAge,
           number(kKeyAddressMaxAge, kMinAddressAgeS, kMaxAddressAgeS, shown.addressMaxAgeS, " 秒"),
           nullptr);
    m_quality = new QComboBox(this);
    m_quality->setObjectName(Name(kKeyDefaultQuality));
    for (const auto& [label, code] : {std::pair{"1080P", 80}, std::pair{"720P", 64},
                                      std::pair{"480P", 32}, std::pair{"320P", 16}}) {
        // Each item stores its code as item data. findData returns -1 for a quality that is not
        // listed, which leaves no item selected.
        m_quality->addItem(QString::fromLatin1(label), code);
    }
    m_quality->setCurrentIndex(m_quality->findData(shown.defaultQuality));
    m_quality->setToolTip(Q("第一次启动时的清晰度；之后沿用上次的选择。"));
    addRow(downloads, kKeyDefaultQuality, m_quality, nullptr);
    QSpinBox* threads = number(kKeyDefaultThreads, 1, 20, shown.defaultThreads, nullptr);
    threads->setToolTip(Q("第一次启动时的下载线程数；之后沿用上次的选择。"));
    addRow(downloads, kKeyDefaultThreads, threads, nullptr);
    for (const auto& [key, label, on] :
         {std::tuple{kKeyAllParts, "下载每一P，各存一个文件", shown.allParts},
          std::tuple{kKeyWriteInfo, "在视频旁保存 .info.json", shown.writeInfo},
          std::tuple{kKeyWriteCover, "在视频旁保存封面 .jpg", shown.writeCover},
          std::tuple{kKeyMtime, "文件时间用发布时间", shown.publishTime}}) {
        // The check boxes are stored in m_switches under their keys; Values treats them all as
        // defaulting to false.
        auto* box = new QCheckBox(Q(label), this);
        box->setObjectName(Name(key));
        box->setChecked(on);
        addRow(downloads, key, box, nullptr);
        m_switches[std::string(key)] = box;
    }
    layout->addWidget(downloadGroup);

    auto* where = new QLabel(Q("设置文件：") + FromUtf8(m_input.source.file), this);
    where->setObjectName(QStringLiteral("file"));
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    where->setWordWrap(true);
    layout->addWidget(where);
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("error"));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("QLabel { color: #c00000; }"));
    m_error->hide();
    layout->addWidget(m_error);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setText(Q("保存"));
    buttons->button(QDialogButtonBox::Save)->setObjectName(QStringLiteral("save"));
    buttons->button(QDialogButtonBox::Cancel)->setText(Q("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // The dialog closes only when Save succeeds; otherwise it stays open with the error shown.
        if (Save()) {
            accept();
        }
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

SettingValues SettingsDialog::Values() const {
    const SettingValues& file = m_input.source.fileValues;
    const AppSettings defaults;
    SettingValues values;
    for (const auto& [key, edit] : m_texts) {
        // Text fields are trimmed and kept only when non-empty, so clearing a field removes its
        // key from the file.
        const QString text = edit->text().trimmed();
        if (!text.isEmpty()) {
            values[key] = text.toStdString();
        }
    }
    auto keep = [&](std::string_view key, const std::string& value, const std::string& standard) {
        // A value is written if the file already had the key or the value differs from its
        // default. For example, a request gap left at its default is omitted when the file lacked
        // it, but written once changed.
        if (file.contains(key) || value != standard) {
            values[std::string(key)] = value;
        }
    };
    keep(kKeyInsecureTls, m_insecure->isChecked() ? "true" : "false", "false");
    for (const auto& [key, box] : m_switches) {
        keep(key, box->isChecked() ? "true" : "false", "false");
    }
    keep(kKeyDefaultQuality, std::to_string(m_quality->currentData().toInt()),
         std::to_string(defaults.defaultQuality));
    // standard.at throws for a number key without an entry here, so each key given to number must
    // be listed.
    const std::map<std::string_view, int> standard = {
        {kKeyRequestGap, defaults.site.pacing.minRequestGapMs},
        {kKeyListParallel, defaults.site.pageParallelism},
        {kKeyStallLimit, defaults.stallSeconds},
        {kKeyAddressMaxAge, defaults.addressMaxAgeS},
        {kKeyDefaultThreads, defaults.defaultThreads},
    };
    for (const auto& [key, box] : m_numbers) {
        keep(key, std::to_string(box->value()), std::to_string(standard.at(key)));
    }
    return values;
}

bool SettingsDialog::Save() {
    const SettingValues values = Values();
    // Each value is checked on one scratch AppSettings, and the first failing key ends the check.
    AppSettings check;
    for (const auto& [key, value] : values) {
        std::string problem;
        if (key == kKeyDataDir) {
            // The data folder must start with '/' and must be writable once WithSlash is applied.
            // Every other key goes through ApplySetting, which returns the problem text, or an
            // empty string when the value is valid.
            if (!value.starts_with('/')) {
                problem = "wants an absolute path";
            } else if (!IsWritableFolder(WithSlash(value))) {
                problem = "cannot write to " + value;
            }
        } else {
            problem = ApplySetting(check, key, value);
        }
        if (!problem.empty()) {
            // The message names the key as the command line does; the field's caption is
            // what the user sees here.
            const std::string prefix = "--" + key + ": ";
            // A problem that begins with "--", the key and ": " loses that prefix, so only the
            // reason follows the caption.
            if (problem.starts_with(prefix)) {
                problem.erase(0, prefix.size());
            }
            ShowError(Q(Caption(key)) + Q("有误：") + FromUtf8(problem));
            // Focus moves only for text fields; numbers, switches and the quality box have no
            // entry in m_texts.
            if (const auto edit = m_texts.find(key); edit != m_texts.end()) {
                edit->second->setFocus();
            }
            return false;
        }
    }
    // Nothing is written until every value passes. A write failure leaves m_saved and the source
    // values unchanged.
    if (const std::string error = WriteSettingsFile(m_input.source.file, values); !error.empty()) {
        ShowError(Q("设置文件写不进去：") + FromUtf8(error));
        return false;
    }
    m_saved = values;
    // The written values become the new baseline for keep, so later saves keep these keys even
    // when they are at their defaults.
    m_input.source.fileValues = values;
    m_error->hide();
    return true;
}

void SettingsDialog::ShowError(const QString& text) {
    // The error stays visible until a later Save succeeds and hides it.
    m_error->setText(text);
    m_error->show();
}

}  // namespace varnock::app
