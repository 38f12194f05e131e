#pragma once

#include "core/project_manager.h"

#include <QFrame>
#include <QHash>
#include <QPointer>
#include <QList>
#include <QPair>
#include <QPushButton>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

class QGridLayout;
class QLabel;
class QMenu;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace velmoran {

class CitationCard;
class ClearableSearchField;
class LoggingConnection;

inline constexpr int MAX_CITATION_HISTORY_ROWS = 500;

// The source filter's button: its caption on the left, a "▼" arrow kept at its right end.
class HistorySourceFilterButton : public QPushButton {
    Q_OBJECT

public:
    explicit HistorySourceFilterButton(QWidget* parent = nullptr);
    QLabel* arrow = nullptr;
    // The width the caption may take beside the arrow, at least 40 px.
    int text_available_width() const;

Q_SIGNALS:
    void resized();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _place_arrow();
};

// Accent-, case-, compatibility- and spacing-insensitive form of a text for the history search:
// NFKD, nonspacing marks removed, case-folded, white space collapsed.
QString _normalized_search_text(const QString& value);

// The stored citations of the active project, newest first and at most 500, as citation cards,
// with a source filter, a text search, Copy all and Delete all. Reloads the panel starts itself
// (a project, a copy, a deletion, a language, being shown) read and normalise the rows on a
// worker with its own connection and show them when they arrive; an answer overtaken by a newer
// reload or a project switch is dropped. Deleting one citation, with the renumbering of the rest,
// and Delete all are committed on the citation store's worker, after the copies stored before
// them. refresh_history() uses the GUI thread's connection. Cards are kept by citation id across
// reloads; a reload that fails changes nothing shown.
class CitationHistoryPanel : public QFrame {
    Q_OBJECT

public:
    explicit CitationHistoryPanel(QWidget* parent = nullptr);

    void set_project(const std::optional<ProjectRecord>& project);
    // Reloads now, on this thread; throws when the query fails, with the panel's state left as it
    // was. Any reload still running on the worker is dropped.
    void refresh_history();
    // Starts a reload now or at the next turn of the event loop (once however often asked); while
    // the panel is a hidden tab or under another page of a shown window, only when it is shown
    // again.
    void request_reload(bool immediately = false);
    // Runs now a reload that waits for the panel to be shown or for the worker's answer, for
    // callers that read the rows.
    void ensure_loaded();
    // Whether a reload runs on the worker.
    bool is_loading() const { return _loading; }
    // Deletions (one citation or all) handed to the citation store whose outcome has not come back yet.
    int pending_deletion_count() const { return _deletions_pending; }
    // Reloads of the rows since the panel was created.
    qint64 reload_count = 0;
    // Cards made since the panel was created.
    qint64 cards_built = 0;
    // Whether rows are still being read, or cards built for the part of the list within reach of
    // the view.
    bool card_slices_pending() const;
    void handle_citation_added(qint64 project_id, qint64 source_id, qint64 citation_id);
    // Deletes every citation of the project without a question, on the citation store's worker;
    // the number of citations the project holds now, which that deletion takes. The history and
    // citations_changed follow its commit.
    int clear_all_citations();
    int delete_all_citations_with_confirm();
    int copy_all_cites();
    void retranslate_ui();

    std::shared_ptr<LoggingConnection> connection;
    std::optional<ProjectRecord> current_project;
    QList<QVariantMap> _citations;
    std::optional<qint64> _current_source_id;
    QList<QPair<QString, std::optional<qint64>>> _source_filter_options;
    QString _source_filter_full_label;
    std::optional<bool> _filter_layout_compact;

    HistorySourceFilterButton* source_filter_button = nullptr;
    ClearableSearchField* search_field = nullptr;
    QWidget* bulk_actions = nullptr;
    QPushButton* delete_all_button = nullptr;
    QPushButton* copy_all_button = nullptr;
    QScrollArea* scroll_area = nullptr;
    QWidget* cards_container = nullptr;
    QWidget* empty_state = nullptr;
    QLabel* empty_label = nullptr;
    QPushButton* clear_filters_button = nullptr;

    // The cards shown, in order.
    QList<CitationCard*> cards() const;
    void _set_selected_source_id(std::optional<qint64> source_id);
    void _delete_citation(qint64 citation_id);
    void _clear_filters();
    void _update_filter_layout_mode();
    void _refresh_source_filter_button();
    int _source_filter_menu_width() const;
    QPoint _source_filter_menu_position(const QPoint& anchor, int width) const;
    // The menu of source choices, built as it would be shown (the caller owns it).
    QMenu* _build_source_filter_menu();

Q_SIGNALS:
    void citations_changed();
    void action_invoked(const QString& action);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void _load_citations();
    // Takes freshly read rows and their search texts: the cards of changed rows go.
    void _adopt_citations(QList<QVariantMap> loaded, std::vector<QString> search_texts);
    void _start_background_reload();
    void _discard_cards();
    void _retire_card(CitationCard* card);
    void _delete_retired_cards();
    void _build_next_card_slice();
    // Rows of cards that fill the visible list, and that the list holds at the current scroll place.
    int _card_rows_in_view() const;
    int _card_rows_wanted() const;
    // Schedules the next slice of cards when the list holds fewer than wanted.
    void _continue_card_slices();
    CitationCard* _make_card(const QVariantMap& row);
    void _place_cards(const QList<CitationCard*>& shown);
    void _fit_container_to_cards();
    // A page no one sees: a tab not shown, or a panel under another page of a shown window. Its
    // reloads wait until it is shown.
    bool _is_hidden_page() const;
    void _populate_source_filter();
    void _apply_filters();
    void _rebuild_cards(const std::vector<int>& kept);
    void _update_empty_state(int kept_count);
    void _update_bulk_actions_visibility();
    void _show_copy_all_feedback(const QString& text);
    void _show_source_filter_menu();
    void _reload_guarded();
    // A deletion's answer from the store: reports its failure, or reloads the project it changed
    // when that is still shown; true when it committed.
    bool _take_deletion_answer(const std::exception_ptr& failure, qint64 project_id);

    QGridLayout* _filter_grid = nullptr;
    QVBoxLayout* _cards_layout = nullptr;
    std::vector<QString> _search_texts;  // the normalised passage and title of each loaded row
    // The card of each loaded citation once it was first shown, by citation id. A filter change
    // shows and orders the kept ones (each back in its idle state, as if built anew) instead of
    // building hundreds of widgets per keystroke; a reload keeps the cards whose row is unchanged.
    QHash<qint64, CitationCard*> _cards_by_id;
    QList<CitationCard*> _shown_cards;
    // Rows (indexes into `_citations`) whose cards are not listed yet, in order, behind the listed
    // ones: the next slices build or show them while they are within reach of the view.
    std::vector<int> _rows_to_build;
    QList<QPointer<CitationCard>> _retired_cards;
    QTimer* _reload_timer = nullptr;
    QTimer* _card_build_timer = nullptr;
    QTimer* _retire_timer = nullptr;
    bool _reload_pending = false;
    bool _loading = false;
    // Counts reloads started; a worker's answer is taken only while it is the latest one.
    quint64 _load_generation = 0;
    bool _suspend_filtering = false;
    int _deletions_pending = 0;
};

} // namespace velmoran
