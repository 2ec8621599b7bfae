/*
 * An edit box whose kind decides two things: a character validator, set at construction, and a
 * rewrite of the text when the box loses the focus. After that rewrite it emits focusLost, so
 * handlers read the rewritten text. A double click keeps the normal word selection and then emits
 * doubleClicked.
 */
#include "app/FocusLineEdit.h"

#include <QFocusEvent>
#include <QRegularExpressionValidator>

#include <cstdint>

#include "app/logic/NumberText.h"

namespace varnock::app {

FocusLineEdit::FocusLineEdit(Kind kind, QWidget* parent) : QLineEdit(parent), m_kind(kind) {
    switch (kind) {
        case Kind::IntegerText:
        case Kind::Int16:
            // The validator only limits the characters: "5-3" passes, and the number is read
            // later, when the text is used.
            setValidator(new QRegularExpressionValidator(
                QRegularExpression(QStringLiteral("[-0-9]*")), this));
            break;
        case Kind::Uid:
            // Blanks are allowed so that a pasted UID with spaces is accepted; ParseUid removes
            // them on focus loss.
            setValidator(new QRegularExpressionValidator(
                QRegularExpression(QStringLiteral("[ 0-9]*")), this));
            break;
        case Kind::AnyText:
            break;
    }
}

void FocusLineEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // The base handler runs first, so the focus has already left the box when the text is
    // rewritten.
    if (m_kind == Kind::Int16) {
        // Saturates to the int16 range: "40000" becomes "32767", and "007" becomes "7". A value
        // that reads as 0 leaves the box empty.
        const auto value = ReadInteger<std::int16_t>(text().toStdString());
        setText(value == 0 ? QString() : QString::number(value));
    } else if (m_kind == Kind::Uid) {
        // A UID too long to be one stays as typed, so that the parse can say what is wrong.
        if (const auto uid = ParseUid(text().toStdString())) {
            // A UID of "0" empties the box, just as a zero does in an Int16 box.
            setText(*uid == "0" ? QString() : QString::fromStdString(*uid));
        }
    }
    // Emitted after the rewrite, so that bound checks see the normalised text.
    emit focusLost();
}

void FocusLineEdit::mouseDoubleClickEvent(QMouseEvent* event) {
    QLineEdit::mouseDoubleClickEvent(event);
    emit doubleClicked();
}

}  // namespace varnock::app
