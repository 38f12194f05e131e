#pragma once

#include "core/project_manager.h"

#include <QFrame>
#include <QString>

#include <functional>
#include <list>
#include <optional>

class QBoxLayout;
class QLabel;
class QPushButton;
class QTextEdit;
class QWidget;

namespace velmoran {

// The active project's bibliography: generated in the project's style for the chosen scope,
// shown, copied as text and HTML, exported as an HTML page or text, with a dot while it may be
// stale. The last results of up to 20 projects stay in memory. GUI thread only.
class BibliographyPanel : public QFrame {
    Q_OBJECT

public:
    static constexpr int _project_bibliography_cache_limit = 20;

    explicit BibliographyPanel(QWidget* parent = nullptr);

    void set_project(const std::optional<ProjectRecord>& project);
    void refresh_status();
    // refresh_status with the database read on a worker (a project's newest change time reads
    // every citation of it); the dot follows when the answer comes. An answer overtaken by a
    // newer check or a project switch is dropped.
    void refresh_status_in_background();
    // Whether a check started by refresh_status_in_background has not answered yet.
    bool status_checking() const { return _status_checking; }
    void mark_update_needed();
    // True when a bibliography was shown.
    bool clear_display();
    // Generates on a thread of its own; the result is shown when it arrives (busy() meanwhile).
    void generate_bibliography();
    bool busy() const { return _generating; }
    void copy_to_clipboard();
    void export_to_txt();
    void retranslate_ui();

    // The bibliography Copy, Export and Clear work on: the last plain text, normalised.
    QString current_bibliography() const;
    bool update_dot_visible() const;

    // Trims, unifies line ends and keeps the entries separated by exactly one blank line.
    static QString _normalize_plain_bibliography(const QString& value);
    // The file name stem proposed for a project's export (ASCII letters, digits, . _ -).
    static QString _safe_export_name(const QString& project_name);
    // The standalone HTML page of an export.
    static QString _html_page(const QString& html, const QString& plain_bibliography, const QString& title);

    // The yes/no question of the scope choice (title, body); true only for yes. Replaceable.
    std::function<bool(const QString& title, const QString& body)> ask_question;
    // The save dialog of an export (start path, filters); empty for no choice. Replaceable.
    std::function<QString(const QString& start_path, const QString& filters)> choose_export_path;

    std::optional<ProjectRecord> current_project;
    bool _forced_update_needed = false;
    QString _last_plain_bibliography;
    QString _last_html_bibliography;

    QFrame* update_indicator = nullptr;
    QTextEdit* text_edit = nullptr;
    QWidget* empty_state = nullptr;
    QLabel* empty_title = nullptr;
    QLabel* empty_subtitle = nullptr;
    QFrame* footer_bar = nullptr;
    QPushButton* generate_button = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* export_button = nullptr;

    // The project ids of the cache, least recently used first.
    QList<qint64> cached_project_ids() const;
    bool footer_stacked() const { return _footer_stacked; }

Q_SIGNALS:
    void action_feedback(const QString& message, const QString& kind);
    void action_invoked(const QString& action);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct CachedResult {
        qint64 project_id = 0;
        QString plain;
        QString html;
        // The project's stamp read right after this result was generated: a later stamp means
        // another generation (a report export) happened since.
        QVariant stamp;
    };

    std::optional<bool> _resolve_generation_scope(qint64 project_id);
    bool _ask_yes_no_question(const QString& title, const QString& body);
    void _apply_bibliography_content(const QString& plain, const QString& html, bool show_empty_notice);
    void _update_empty_state();
    void _set_dot_visible(bool visible);
    void _update_footer_button_layout();
    void _apply_button_fallback_styles();
    void _generate_guarded();
    // Generates the current project's bibliography off the GUI thread, then runs `then` on it.
    void _start_generation(std::function<void()> then);
    // Puts a result into the cache as its most recently used entry, within the cache's limit.
    void _remember_result(const CachedResult& entry);
    void _finish_generation(const CachedResult& entry);
    void _set_generating(bool generating);
    void _export_current();
    static QVariant _stored_stamp(qint64 project_id);

    std::list<CachedResult> _project_bibliography_cache;
    QVariant _shown_stamp;
    QBoxLayout* _button_layout = nullptr;
    QWidget* _button_row = nullptr;
    bool _footer_stacked = false;
    bool _generating = false;
    // Counts the checks of the stale state; a worker's answer is taken only while it is the latest.
    quint64 _status_generation = 0;
    bool _status_checking = false;
};

} // namespace velmoran
