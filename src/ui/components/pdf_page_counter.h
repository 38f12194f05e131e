#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>

class QLineEdit;

namespace velmoran {

class I18n;

// The page total of the counter. Writing the text it already shows does nothing, so a refresh
// of the same total neither re-measures nor moves the toolbar.
class _PageCounterLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    // Hides QLabel::setText: callers hold this type, not a QLabel.
    void setText(const QString& text);

Q_SIGNALS:
    void valueChanged();
};

// "current / total" with both numbers in slots of one width, so that paging between numbers of
// equal width never moves the toolbar, and the counter grows only when the total needs it.
class PdfPageCounter : public QFrame {
    Q_OBJECT
public:
    explicit PdfPageCounter(I18n& translator, QWidget* parent = nullptr);

    QSize sizeHint() const override;

    QLineEdit* current_input = nullptr;
    QLabel* separator_label = nullptr;
    _PageCounterLabel* total_label = nullptr;

    // Both slots take the wider of the two texts' advances plus 16, within 32..64 pixels.
    void _sync_slot_widths();

    static constexpr int SLOT_PADDING = 16;
    static constexpr int MIN_SLOT_WIDTH = 32;
    static constexpr int MAX_SLOT_WIDTH = 64;
    static constexpr int SEPARATOR_WIDTH = 10;
    static constexpr int HEIGHT = 36;

protected:
    void changeEvent(QEvent* event) override;
};

} // namespace velmoran
