#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QVariantMap>

class QBoxLayout;
class QLabel;
class QPushButton;
class QTimer;

namespace velmoran {

class I18n;
struct CitationStyleSpec;

// The page abbreviation in front of a page label, by project language (trimmed, lower-cased);
// a language outside the table takes the interface text of `page_abbr`.
QString _page_abbr_for_language(const QString& language, const I18n& i18n);

// The source title when it is not empty, else the file name of the path, else the text of
// `unknown`.
QString _source_display_name(const QString& source_title, const QString& file_path);

// Puts `value` (and `rich_value` as HTML when not empty) on the clipboard; false when the
// clipboard did not take it.
bool _copy_to_clipboard(const QString& value, const QString& rich_value = {});

// Escaped text with line breaks as <br> and *asterisk-marked* stretches as <i> elements.
QString _plain_markup_to_html(const QString& value);

// One stored citation of the project with its source, page, passage and citation, and the
// actions Copy (passage with citation), Cite (citation alone) and Delete. Reads no database.
class CitationCard : public QFrame {
    Q_OBJECT

public:
    static constexpr int FEEDBACK_MS = 1000;

    // `citation` is a history row; `active_format` the project's style code in any spelling.
    CitationCard(const QVariantMap& citation, const QString& active_format, const QString& project_language,
                 QWidget* parent = nullptr);

    QVariantMap citation;
    QString active_format;
    QString project_language;
    qint64 citation_id = 0;
    const CitationStyleSpec* style_spec = nullptr;
    QString inline_citation;
    QString inline_marker;

    QLabel* title_label = nullptr;
    QLabel* page_badge = nullptr;
    QLabel* paraphrase_badge = nullptr;  // paraphrases only
    QLabel* note_badge = nullptr;        // notes-bibliography only
    QLabel* excerpt_label = nullptr;
    QLabel* inline_label = nullptr;
    QFrame* actions_frame = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* cite_button = nullptr;
    QPushButton* delete_button = nullptr;

    void _copy_with_text();
    void _copy_citation_only();
    // Back to the idle captions with no timer running, as a newly built card.
    void reset_feedback();
    // Whether the action buttons are stacked (the card is too narrow for one row).
    bool actions_stacked() const { return _actions_stacked; }
    // True while one of the card's own handlers runs (its menu's nested loop included).
    bool busy() const { return _dispatch_depth > 0; }

Q_SIGNALS:
    void delete_requested(qint64 citation_id);
    void action_invoked(const QString& action);

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool _is_notes_bibliography() const;
    QString _base_caption(QPushButton* button) const;
    void _show_action_feedback(QPushButton* button, const QString& caption, bool success);
    void _restore_action(QPushButton* button);
    void _update_actions_layout();
    void _update_elided_labels();

    QString _display_name;
    QBoxLayout* _actions_layout = nullptr;
    QPointer<QTimer> _copy_timer;
    QPointer<QTimer> _cite_timer;
    bool _actions_stacked = false;
    int _dispatch_depth = 0;
};

} // namespace velmoran
