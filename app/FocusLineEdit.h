#pragma once

#include <QLineEdit>

namespace varnock::app {

// An edit box with the input kind of its layout entry: what may be typed and how the text is
// rewritten when the box loses the focus, before focusLost() reaches the window's own handler.
class FocusLineEdit : public QLineEdit {
    Q_OBJECT

public:
    enum class Kind {
        AnyText,
        IntegerText,  // digits and "-", no rewrite
        Int16,        // digits and "-"; rewritten to the number, saturated, 0 as empty
        Uid,          // digits and blanks; a valid UID is rewritten to its digits, 0 as empty
    };

    FocusLineEdit(Kind kind, QWidget* parent = nullptr);
    Kind InputKind() const { return m_kind; }

signals:
    void focusLost();
    void doubleClicked();

protected:
    void focusOutEvent(QFocusEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    Kind m_kind;
};

}  // namespace varnock::app
