#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QLineEdit;
class QToolButton;

namespace velmoran {

// The search input: a framed box with a magnifier, a borderless line edit and a clear button
// that shows only while there is text. Escape clears a non-empty field.
class ClearableSearchField : public QFrame {
    Q_OBJECT
public:
    explicit ClearableSearchField(QWidget* parent = nullptr,
                                  const QString& object_name = QStringLiteral("clearableSearchField"),
                                  const QString& input_object_name = QStringLiteral("clearableSearchInput"),
                                  bool show_leading_icon = true, int height = 36);

    QLabel* leading_icon = nullptr;
    QLineEdit* line_edit = nullptr;
    QToolButton* clear_button = nullptr;

    QString text() const;
    void setText(const QString& text);
    void setPlaceholderText(const QString& text);
    void setMaxLength(int length);
    void setFocus(Qt::FocusReason reason = Qt::OtherFocusReason);
    void selectAll();
    void clear();
    void setAccessibleName(const QString& name);
    void set_clear_accessibility(const QString& label);
    void refresh_theme();

Q_SIGNALS:
    void textChanged(const QString& text);
    void returnPressed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _on_text_changed(const QString& text);
    void _set_focused(bool focused);
};

} // namespace velmoran
