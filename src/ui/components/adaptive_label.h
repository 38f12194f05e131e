#pragma once

#include <QLabel>
#include <QString>

namespace velmoran {

// A label that shows its text shortened to fit: elided to one line, or cut to a character budget
// for several lines, with the full text as tooltip. The text is always plain text.
class AdaptiveLabel : public QLabel {
    Q_OBJECT
public:
    explicit AdaptiveLabel(const QString& text = {}, int max_lines = 1, QWidget* parent = nullptr);

    QString full_text() const { return _full_text; }
    void setText(const QString& text);
    int max_lines() const { return _max_lines; }
    void set_max_lines(int max_lines);

protected:
    void resizeEvent(QResizeEvent* event) override;
    // The font's average character width in px; its own function so that the budget can be
    // checked independently of the installed fonts.
    virtual double average_character_width() const;

private:
    void _schedule();
    void _apply_text();

    QString _full_text;
    int _max_lines;
    bool _applying = false;
    bool _pending = false;
};

} // namespace velmoran
