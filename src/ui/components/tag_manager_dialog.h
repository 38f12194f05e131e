#pragma once

#include <QDialog>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

class QBoxLayout;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmoran {

class AdaptiveLabel;
class FlowLayout;

// Adds and removes the tags of one source. The dialog changes no data itself: it asks through
// `add_requested` / `remove_requested` and the page answers with `set_tag_state`, so what it shows
// always is what the database holds.
class TagManagerDialog : public QDialog {
    Q_OBJECT
public:
    // Content widths at which the input row changes its mode (see `_update_input_row_mode`).
    static constexpr int _COMPACT_BELOW_FIRST = 600;
    static constexpr int _STAY_COMPACT_BELOW = 616;
    static constexpr int _TURN_COMPACT_BELOW = 584;

    explicit TagManagerDialog(const QString& source_title, QWidget* parent = nullptr);

    void set_tag_state(const QString& source_title, const QStringList& tags, const QStringList& suggestions,
                       const QHash<QString, QString>& colors);
    void retranslate_ui();

    // The colour a chip of `tag` is drawn in: its stored colour (the first palette colour when it
    // has none or it does not parse), darkened when it is too light to read on white.
    QString _chip_color(const QString& tag) const;
    // The input as it would be stored; empty when submitting it would do nothing.
    QString _submittable_input() const;
    void _submit_input();
    // The input row's next mode (compact: true) from its current one (none: undecided) and the
    // content width; the gap between the thresholds keeps it from flipping back and forth.
    static bool _next_input_row_compact(std::optional<bool> current, int content_width);
    // Decides the input row's mode for a content width; true when it changed.
    bool _update_input_row_mode(int content_width);
    // Undecided (none), compact (true) or wide (false).
    std::optional<bool> input_row_compact() const { return _input_row_compact; }

    const QStringList& current_tags() const { return _tags; }
    const QStringList& suggestions() const { return _suggestions; }
    // The suggestions that are not already tags of the source, as shown.
    QStringList visible_suggestions() const;

    QLabel* title_label = nullptr;
    AdaptiveLabel* source_title_label = nullptr;
    QLabel* subtitle_label = nullptr;
    QScrollArea* scroll_area = nullptr;
    QLabel* current_section_title = nullptr;
    QLabel* current_empty_label = nullptr;
    QWidget* tag_wrap = nullptr;
    FlowLayout* tag_wrap_layout = nullptr;
    QLabel* suggestion_section_title = nullptr;
    QLabel* suggestion_hint_label = nullptr;
    QLabel* suggestion_empty_label = nullptr;
    QWidget* suggestion_wrap = nullptr;
    FlowLayout* suggestion_wrap_layout = nullptr;
    QLabel* add_section_title = nullptr;
    QBoxLayout* input_row = nullptr;
    QLineEdit* tag_input = nullptr;
    QPushButton* add_button = nullptr;
    QPushButton* close_button = nullptr;

Q_SIGNALS:
    void add_requested(const QString& tag);
    void remove_requested(const QString& tag);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QFrame* _build_section(QVBoxLayout* parent_layout, QLabel** title, QVBoxLayout** body);
    void _rebuild_current_tags();
    void _rebuild_suggestions();
    void _sync_wrap_heights();
    void _update_add_button();
    static void _clear_wrap(FlowLayout* layout);
    static void _sync_wrap_height(QWidget* wrap, FlowLayout* layout);

    QStringList _tags;
    QStringList _suggestions;
    QHash<QString, QString> _colors;
    QString _source_title;
    std::optional<bool> _input_row_compact;
};

} // namespace velmoran
