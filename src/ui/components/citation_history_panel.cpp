/*
 * Shows a project's stored citations as a scrollable list of cards, narrowed by a source choice
 * and a search text, and lets the user delete or copy them. Rows are read on a worker or, on
 * demand, at once; _adopt_citations stores them, _populate_source_filter draws the sources from
 * them, and _apply_filters picks row indexes whose cards are reused, built or left for later turns
 * of the event loop. _citations and _search_texts share their indexes and have to change together.
 * _load_generation marks the newest read so that overtaken answers are dropped, and deletions run
 * on a worker and lead back into a reload.
 */
#include "ui/components/citation_history_panel.h"

#include "core/citation_resolver.h"
#include "core/citation_styles.h"
#include "core/clipboard_citation.h"
#include "core/error_handler.h"
#include "core/i18n.h"
#include "database/db_manager.h"
#include "ui/app_icon.h"
#include "ui/background_job.h"
#include "ui/components/citation_card.h"
#include "ui/components/panel_text.h"
#include "ui/components/search_field.h"
#include "util/text.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

namespace velmoran {

namespace {

// Qt's own upper bound for widget sizes: as a maximum width it lifts the limit of 228 that the
// wide layout sets on the source button.
constexpr int QT_MAX_WIDTH = 16777215;
// Per turn of the event loop, shared with the workspace's own card slices, a batch of search
// results and the paint of what changed.
constexpr int CARD_SLICE_MS = 12;

QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

QString text_of(const QVariantMap& row, const char* column)
{
    const QVariant value = row.value(QString::fromLatin1(column));
    return value.isValid() && !value.isNull() ? value.toString() : QString();
}

// Works inside a catch block alone, since elsewhere there is no current exception to hand on.
// Slots and timer callbacks use it because an exception must not travel through Qt's event loop.
void report_failure()
{
    error_handler::global_exception_handler(std::current_exception());
}

// The aliases are the keys by which the cards, the search texts and copy_all_cites read a row.
// Newest come first, with the id deciding between equal times so that the order stays the same
// from one read to the next. The two placeholders take the project id and the row limit, in this
// order.
const QString HISTORY_QUERY = QStringLiteral(
    "SELECT c.id AS id, c.project_source_id AS project_source_id, c.copied_text AS copied_text, "
    "c.page_number AS page_number, c.page_locator AS page_locator, c.is_paraphrase AS is_paraphrase, "
    "c.apa7_inline AS apa7_inline, c.apa7_bibliography AS apa7_bibliography, c.mla9_inline AS mla9_inline, "
    "c.mla9_bibliography AS mla9_bibliography, c.chicago18ad_inline AS chicago18ad_inline, "
    "c.chicago18ad_bibliography AS chicago18ad_bibliography, c.chicago18nb_note_number AS chicago18nb_note_number, "
    "c.chicago18nb_note_form AS chicago18nb_note_form, c.chicago18nb_note AS chicago18nb_note, "
    "c.chicago18nb_bibliography AS chicago18nb_bibliography, c.ieee_inline AS ieee_inline, "
    "c.ieee_bibliography AS ieee_bibliography, c.created_at AS created_at, c.updated_at AS updated_at, "
    "s.id AS source_id, s.title AS source_title, s.file_path AS file_path, s.language AS source_language "
    "FROM citations c JOIN project_sources ps ON c.project_source_id = ps.id "
    "JOIN sources s ON ps.source_id = s.id WHERE ps.project_id = ? "
    "ORDER BY c.created_at DESC, c.id DESC LIMIT ?");

struct HistoryRows {
    QList<QVariantMap> rows;
    std::vector<QString> search_texts;  // the normalised passage and title of each row
};

// The connection comes from the caller, because the worker reads through one of its own while the
// GUI thread uses the panel's.
HistoryRows read_history(LoggingConnection& db, qint64 project_id)
{
    const std::vector<Row> rows = db.execute(HISTORY_QUERY, {project_id, MAX_CITATION_HISTORY_ROWS}).fetchall();
    HistoryRows read;
    read.rows.reserve(static_cast<qsizetype>(rows.size()));
    read.search_texts.reserve(rows.size());
    for (const Row& row : rows) {
        QVariantMap record = row.to_map();
        // Normalised once per read, so a keystroke costs one substring search per row. The line
        // break keeps the last word of the passage apart from the first word of the title, and the
        // text is taken before the record is moved away.
        read.search_texts.push_back(_normalized_search_text(text_of(record, "copied_text") + QLatin1Char('\n')
                                                            + text_of(record, "source_title")));
        read.rows << std::move(record);
    }
    return read;
}

// Deletes one citation with the project's re-rendering in one savepoint on `db`, and commits;
// on a failure everything since the savepoint is rolled back and the failure raised.
void delete_citation_now(LoggingConnection& db, const std::shared_ptr<LoggingConnection>& connection,
                         qint64 citation_id, qint64 project_id)
{
    const SavepointName savepoint = SavepointName::make(QStringLiteral("delete_citation"), citation_id);
    db.savepoint(savepoint);
    try {
        // The bibliography's stamp is cleared inside the savepoint, so a failed removal also
        // brings the old stamp back. Without a project there is nothing to render again, and the
        // row alone is deleted.
        if (project_id > 0) {
            db.execute(QStringLiteral("UPDATE projects SET bibliography_last_generated = NULL WHERE id = ?"),
                       {project_id});
            // Only what the removal changes is rendered again: a full pass grows with the project.
            ProjectCitationResolver::remove_citation(project_id, citation_id, connection, false);
        } else {
            db.execute(QStringLiteral("DELETE FROM citations WHERE id = ?"), {citation_id});
        }
    } catch (...) {
        // A failure while undoing is swallowed so that the rethrow below raises the error that
        // started it. The plain rollback in between ends the whole transaction, whatever became of
        // the savepoint.
        try {
            db.rollback_to_savepoint(savepoint);
            db.release_savepoint(savepoint);
        } catch (...) {
        }
        db.rollback();
        throw;
    }
    // A second block, because a released savepoint can no longer be rolled back to: from here the
    // whole transaction is undone.
    try {
        db.release_savepoint(savepoint);
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

} // namespace

QString _normalized_search_text(const QString& value)
{
    // Stored texts and the search term both pass through here, or they would not meet.
    // Compatibility decomposition splits a letter from its accent, the accents are dropped, and
    // case and runs of white space are levelled: "Café  NOIR" becomes "cafe noir", so either
    // spelling finds the other.
    const QString decomposed = text::normalize(value, text::NormalForm::NFKD);
    std::u32string kept;
    for (const char32_t c : text::to_code_points(decomposed)) {
        if (QChar::category(c) != QChar::Mark_NonSpacing)
            kept.push_back(c);
    }
    const QString stripped = text::from_code_points(kept);
    return text::collapse_whitespace(text::casefold(stripped));
}

// ---- Source filter button ----------------------------------------------------------------------

HistorySourceFilterButton::HistorySourceFilterButton(QWidget* parent) : QPushButton(parent)
{
    arrow = new QLabel(QStringLiteral("▼"), this);
    arrow->setObjectName(QStringLiteral("historySourceFilterArrow"));
    arrow->setFixedWidth(14);
    arrow->setAlignment(Qt::AlignCenter);
    arrow->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    _place_arrow();
}

int HistorySourceFilterButton::text_available_width() const
{
    // What is left after the 14 of the arrow, 8 of gap and 10 of right inset: contents 198 wide
    // leave 166 for the text. The floor of 40 covers a button not yet laid out.
    return std::max(40, contentsRect().width() - arrow->width() - 8 - 10);
}

void HistorySourceFilterButton::_place_arrow()
{
    const QRect contents = contentsRect();
    // QRect::right() is the last pixel inside, so 1 is added to reach the edge: with contents from
    // 0 and 198 wide the arrow starts at 197 + 1 - 10 - 14 = 174.
    arrow->setGeometry(contents.right() + 1 - 10 - arrow->width(), contents.top(), arrow->width(), contents.height());
}

void HistorySourceFilterButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    _place_arrow();
    Q_EMIT resized();
}

// ---- Panel -------------------------------------------------------------------------------------

CitationHistoryPanel::CitationHistoryPanel(QWidget* parent) : QFrame(parent)
{
    connection = DatabaseManager::connect();
    setObjectName(QStringLiteral("citationHistoryPanel"));
    setFrameShape(QFrame::NoFrame);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    _filter_grid = new QGridLayout;
    _filter_grid->setContentsMargins(0, 0, 0, 0);
    _filter_grid->setHorizontalSpacing(8);
    _filter_grid->setVerticalSpacing(8);
    source_filter_button = new HistorySourceFilterButton(this);
    source_filter_button->setObjectName(QStringLiteral("historySourceFilterButton"));
    source_filter_button->setFixedHeight(36);
    source_filter_button->setMinimumWidth(148);
    source_filter_button->setCursor(Qt::PointingHandCursor);
    source_filter_button->setAutoDefault(false);
    search_field = new ClearableSearchField(this, QStringLiteral("historySearchField"),
                                            QStringLiteral("historySearchInput"), true, 36);
    search_field->setMinimumWidth(120);
    search_field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addLayout(_filter_grid);

    bulk_actions = new QWidget(this);
    bulk_actions->setObjectName(QStringLiteral("historyBulkActions"));
    auto* bulk_layout = new QHBoxLayout(bulk_actions);
    bulk_layout->setContentsMargins(0, 0, 0, 0);
    bulk_layout->setSpacing(8);
    bulk_layout->addStretch(1);
    delete_all_button = new QPushButton(bulk_actions);
    delete_all_button->setObjectName(QStringLiteral("historyDeleteAllButton"));
    delete_all_button->setFixedHeight(32);
    delete_all_button->setMinimumWidth(132);
    delete_all_button->setCursor(Qt::PointingHandCursor);
    delete_all_button->setAutoDefault(false);
    copy_all_button = new QPushButton(bulk_actions);
    copy_all_button->setObjectName(QStringLiteral("historyCopyAllButton"));
    copy_all_button->setFixedHeight(32);
    copy_all_button->setMinimumWidth(112);
    copy_all_button->setCursor(Qt::PointingHandCursor);
    copy_all_button->setAutoDefault(false);
    bulk_layout->addWidget(delete_all_button);
    bulk_layout->addWidget(copy_all_button);
    layout->addWidget(bulk_actions);

    scroll_area = new QScrollArea(this);
    scroll_area->setObjectName(QStringLiteral("citationHistoryScrollArea"));
    scroll_area->setWidgetResizable(true);
    scroll_area->setFrameShape(QFrame::NoFrame);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    cards_container = new QWidget;
    cards_container->setObjectName(QStringLiteral("citationHistoryCardsContainer"));
    _cards_layout = new QVBoxLayout(cards_container);
    _cards_layout->setContentsMargins(0, 0, 0, 0);
    _cards_layout->setSpacing(12);
    // The stretch holds a short list at the top. Cards are inserted by index in front of it.
    _cards_layout->addStretch(1);
    scroll_area->setWidget(cards_container);
    layout->addWidget(scroll_area, 1);

    empty_state = new QWidget(this);
    empty_state->setObjectName(QStringLiteral("historyEmptyState"));
    empty_state->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* empty_layout = new QVBoxLayout(empty_state);
    empty_layout->setContentsMargins(16, 16, 16, 16);
    empty_layout->setSpacing(8);
    empty_layout->setAlignment(Qt::AlignCenter);
    empty_label = new QLabel(empty_state);
    empty_label->setObjectName(QStringLiteral("historyEmptyLabel"));
    empty_label->setAlignment(Qt::AlignCenter);
    empty_label->setWordWrap(true);
    clear_filters_button = new QPushButton(empty_state);
    clear_filters_button->setProperty("secondary", true);
    clear_filters_button->setAutoDefault(false);
    clear_filters_button->setDefault(false);
    clear_filters_button->setMinimumHeight(36);
    clear_filters_button->hide();
    empty_layout->addWidget(empty_label, 0, Qt::AlignCenter);
    empty_layout->addWidget(clear_filters_button, 0, Qt::AlignCenter);
    layout->addWidget(empty_state, 1);

    scroll_area->hide();
    bulk_actions->hide();

    connect(source_filter_button, &QPushButton::clicked, this, &CitationHistoryPanel::_show_source_filter_menu);
    connect(source_filter_button, &HistorySourceFilterButton::resized, this,
            &CitationHistoryPanel::_refresh_source_filter_button);
    connect(search_field, &ClearableSearchField::textChanged, this, [this] {
        // Set while the code itself clears the text, which would otherwise start an extra pass or
        // filter rows that are about to go.
        if (!_suspend_filtering)
            _apply_filters();
    });
    connect(copy_all_button, &QPushButton::clicked, this, [this] {
        try {
            copy_all_cites();
        } catch (...) {
            report_failure();
        }
    });
    connect(delete_all_button, &QPushButton::clicked, this, [this] { delete_all_citations_with_confirm(); });
    connect(clear_filters_button, &QPushButton::clicked, this, &CitationHistoryPanel::_clear_filters);
    connect(&I18n::instance(), &I18n::language_changed, this, &CitationHistoryPanel::retranslate_ui);

    _reload_timer = new QTimer(this);
    _reload_timer->setSingleShot(true);
    // An interval of 0 fires on the next turn of the event loop, so several requests made in one
    // turn end in one reload.
    _reload_timer->setInterval(0);
    connect(_reload_timer, &QTimer::timeout, this, &CitationHistoryPanel::_reload_guarded);
    _card_build_timer = new QTimer(this);
    _card_build_timer->setSingleShot(true);
    _card_build_timer->setInterval(0);
    connect(_card_build_timer, &QTimer::timeout, this, &CitationHistoryPanel::_build_next_card_slice);
    // Scrolling or a taller panel asks for the cards further down.
    connect(scroll_area->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &CitationHistoryPanel::_continue_card_slices);
    connect(scroll_area->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &CitationHistoryPanel::_continue_card_slices);
    _retire_timer = new QTimer(this);
    _retire_timer->setSingleShot(true);
    _retire_timer->setInterval(0);
    connect(_retire_timer, &QTimer::timeout, this, &CitationHistoryPanel::_delete_retired_cards);

    // The order matters: retranslate_ui also asks for a reload, which reads the search field,
    // stops timers and edits the card list, so widgets and timers have to exist by now.
    _update_empty_state(0);
    retranslate_ui();
    _update_filter_layout_mode();
}

QList<CitationCard*> CitationHistoryPanel::cards() const
{
    QList<CitationCard*> out;
    // Read from the layout, so the result is what is listed, in order; cards kept for reuse but
    // not listed are missing. The stretch has no widget and fails the cast.
    for (int i = 0; i < _cards_layout->count(); ++i) {
        if (auto* card = qobject_cast<CitationCard*>(_cards_layout->itemAt(i)->widget()))
            out << card;
    }
    return out;
}

void CitationHistoryPanel::retranslate_ui()
{
    search_field->setPlaceholderText(t("search_copied_text"));
    search_field->setAccessibleName(t("search_copied_text"));
    search_field->set_clear_accessibility(t("clear_search"));
    copy_all_button->setText(t("copy_all_cite"));
    delete_all_button->setText(t("delete_all_citations"));
    clear_filters_button->setText(t("clear"));
    // Cards and the entry for all sources carry translated text as well. The reload replaces cards
    // drawn in another interface language and fills the source list again.
    request_reload(true);
}

void CitationHistoryPanel::set_project(const std::optional<ProjectRecord>& project)
{
    // 0 stands for no project: real ids start at 1.
    const qint64 previous = current_project ? current_project->id : 0;
    current_project = project && project->id > 0 ? project : std::nullopt;
    const qint64 next = current_project ? current_project->id : 0;
    // The same project may come again with another style or language: then the filters stay and
    // the reload below rebuilds what no longer fits.
    if (previous != next) {
        _current_source_id.reset();
        if (!search_field->text().isEmpty()) {
            _suspend_filtering = true;
            search_field->setText(QString());
            _suspend_filtering = false;
        }
        // Nothing of the previous project stays, even when the new one cannot be read: its
        // citations must not be shown or copied under another project, nor its rows still
        // being read arrive.
        ++_load_generation;
        _loading = false;
        // The cards go before the rows, because the indexes waiting to be built point into
        // _citations.
        _discard_cards();
        _citations.clear();
        _search_texts.clear();
        _populate_source_filter();
        _update_empty_state(0);
    }
    if (_is_hidden_page()) {
        _reload_timer->stop();
        _reload_pending = true;
        return;
    }
    _reload_guarded();
}

bool CitationHistoryPanel::_is_hidden_page() const
{
    // isHidden() is also true for a widget never shown, so the attribute tells a deliberate hide
    // apart. A new panel can thus load ahead of its first show, while its window is not on screen
    // either.
    if (isHidden() && testAttribute(Qt::WA_WState_ExplicitShowHide))
        return true;
    // In a window on screen but under another page (the viewer in front of the workspace): no one
    // sees the list until it comes back, and a list built while hidden has no view to stop at.
    const QWidget* top = window();
    return top != this && top->isVisible() && !isVisible();
}

void CitationHistoryPanel::request_reload(bool immediately)
{
    if (_is_hidden_page()) {
        _reload_timer->stop();
        _reload_pending = true;
        return;
    }
    // Immediately means that the read starts now, not that the rows are there on return: with a
    // project it still runs on a worker. The timer instead merges the requests of one turn.
    if (immediately)
        _reload_guarded();
    else
        _reload_timer->start();
}

void CitationHistoryPanel::ensure_loaded()
{
    // Something is outstanding when a reload was put off, waits for its timer or is running on a
    // worker. The read below replaces all three: it raises the generation, so the worker's answer
    // is dropped when it arrives. Unlike request_reload, this reads for a hidden page too, and the
    // rows are there on return unless the read fails.
    if (!_reload_pending && !_reload_timer->isActive() && !_loading)
        return;
    _reload_timer->stop();
    _reload_pending = false;
    try {
        refresh_history();
    } catch (...) {
        report_failure();
    }
}

void CitationHistoryPanel::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    if (_reload_pending)
        _reload_guarded();
}

void CitationHistoryPanel::_reload_guarded()
{
    _reload_timer->stop();
    _reload_pending = false;
    // Without a project no query is made and the list is merely emptied, so that happens at once.
    if (current_project) {
        _start_background_reload();
        return;
    }
    try {
        refresh_history();
    } catch (...) {
        report_failure();
    }
}

void CitationHistoryPanel::_start_background_reload()
{
    // Taken by value into the job: an answer whose number is no longer the latest belongs to a
    // read that was overtaken.
    const quint64 generation = ++_load_generation;
    const qint64 project_id = current_project->id;
    _loading = true;
    // Until the first answer, an empty list is not yet known to be empty.
    if (_citations.isEmpty())
        empty_state->hide();
    run_background_job(this, QStringLiteral("citation history"),
                       [this, generation, project_id](const std::atomic<bool>&) -> GuiStep {
                           // The worker part touches no member of the panel. Its failure is
                           // carried as a pointer into the returned step, which runs on the GUI
                           // thread and may change widgets there.
                           std::exception_ptr failure;
                           auto read = std::make_shared<HistoryRows>();
                           try {
                               *read = read_history(*DatabaseManager::connect(), project_id);
                           } catch (...) {
                               failure = std::current_exception();
                           }
                           return [this, generation, project_id, read, failure] {
                               // A newer reload, a synchronous one or a project switch came first.
                               if (generation != _load_generation)
                                   return;
                               // Reset after the generation check, since an overtaken answer must
                               // not end the waiting for the newer one.
                               _loading = false;
                               if (!current_project || current_project->id != project_id)
                                   return;
                               // Put out of sight meanwhile: read again when it is shown.
                               if (!failure && _is_hidden_page()) {
                                   _reload_pending = true;
                                   return;
                               }
                               // The rows and cards of the last good read stay. An empty list gets
                               // its notice back, which was hidden when the read began.
                               if (failure) {
                                   if (_citations.isEmpty())
                                       _update_empty_state(0);
                                   error_handler::global_exception_handler(failure);
                                   return;
                               }
                               try {
                                   // Rows first, then the sources drawn from them, then the
                                   // filters: a chosen source that has vanished is dropped in the
                                   // second step, so the third does not filter by it.
                                   // refresh_history keeps the same order.
                                   _adopt_citations(std::move(read->rows), std::move(read->search_texts));
                                   _populate_source_filter();
                                   _apply_filters();
                               } catch (...) {
                                   report_failure();
                               }
                           };
                       });
}

// The same steps on the calling thread. The higher generation makes a running background answer
// void, and a failing query throws to the caller with the old list still in place.
void CitationHistoryPanel::refresh_history()
{
    ++_load_generation;
    _loading = false;
    _load_citations();
    _populate_source_filter();
    _apply_filters();
}

void CitationHistoryPanel::handle_citation_added(qint64 project_id, qint64, qint64)
{
    if (!current_project || current_project->id != project_id)
        return;
    // One reload per copy, and none while the history is a hidden tab.
    request_reload(true);
    Q_EMIT citations_changed();
}

void CitationHistoryPanel::_discard_cards()
{
    _card_build_timer->stop();
    _rows_to_build.clear();
    // Out of the layout first, so hiding a card does not lay out the others again.
    while (QLayoutItem* item = _cards_layout->takeAt(0))
        delete item;
    // takeAt removed the stretch with the cards, so it is put back. Deleting a layout item leaves
    // its widget alive, which is why the cards are retired separately, listed or not.
    _cards_layout->addStretch(1);
    for (CitationCard* card : std::as_const(_cards_by_id))
        _retire_card(card);
    _cards_by_id.clear();
    _shown_cards.clear();
}

void CitationHistoryPanel::_retire_card(CitationCard* card)
{
    card->hide();
    // Late signals of a retired card, such as a click still in delivery, no longer reach the
    // panel.
    card->disconnect(this);
    _retired_cards << card;
    _retire_timer->start();
}

void CitationHistoryPanel::_delete_retired_cards()
{
    // A card whose own handler or menu is still running goes once it has returned.
    QList<QPointer<CitationCard>> waiting;
    for (const QPointer<CitationCard>& card : std::as_const(_retired_cards)) {
        if (!card)
            continue;
        if (card->busy())
            waiting << card;
        else
            delete card.data();
    }
    _retired_cards = waiting;
    if (!_retired_cards.isEmpty())
        _retire_timer->start();
}

void CitationHistoryPanel::_load_citations()
{
    // Into locals: a failing query leaves the rows and cards as they were.
    HistoryRows read;
    if (current_project)
        read = read_history(*connection, current_project->id);
    _adopt_citations(std::move(read.rows), std::move(read.search_texts));
}

void CitationHistoryPanel::_adopt_citations(QList<QVariantMap> loaded, std::vector<QString> search_texts)
{
    ++reload_count;

    // A card stays while its row, the style and the language it was drawn in are unchanged.
    const QString format = current_project && !current_project->citation_format.isEmpty()
                               ? current_project->citation_format
                               : QStringLiteral("APA7");
    const QString language = current_project && !current_project->project_language.isEmpty()
                                 ? current_project->project_language
                                 : QStringLiteral("en");
    const QString interface_language = I18n::instance().current_language();
    // The pointers lead into loaded and are used up before it is moved into _citations below.
    QHash<qint64, const QVariantMap*> by_id;
    for (const QVariantMap& row : std::as_const(loaded))
        by_id.insert(row.value(QStringLiteral("id")).toLongLong(), &row);
    for (auto it = _cards_by_id.begin(); it != _cards_by_id.end();) {
        CitationCard* card = it.value();
        // Null for a citation that is no longer among the rows. The whole row is compared, so a
        // note renumbered by the deletion of another one gets a new card.
        const QVariantMap* row = by_id.value(it.key());
        const bool keep = row && *row == card->citation && card->active_format == format
                          && card->project_language == language
                          && card->property("interfaceLanguage").toString() == interface_language;
        if (keep) {
            ++it;
            continue;
        }
        if (_shown_cards.removeAll(card) > 0)
            _cards_layout->removeWidget(card);
        _retire_card(card);
        it = _cards_by_id.erase(it);
    }
    // The waiting indexes refer to the old rows; _apply_filters fills them anew for the rows
    // stored here.
    _card_build_timer->stop();
    _rows_to_build.clear();
    _citations = std::move(loaded);
    _search_texts = std::move(search_texts);
}

void CitationHistoryPanel::_populate_source_filter()
{
    _source_filter_options.clear();
    // No id stands for all sources. The rest follow the rows, newest citation first, one entry per
    // source id, so two sources with the same title both appear.
    _source_filter_options.append({t("all_sources"), std::nullopt});
    QSet<qint64> seen;
    for (const QVariantMap& row : std::as_const(_citations)) {
        const qint64 source_id = row.value(QStringLiteral("source_id")).toLongLong();
        if (seen.contains(source_id))
            continue;
        seen.insert(source_id);
        _source_filter_options.append(
            {_source_display_name(text_of(row, "source_title"), text_of(row, "file_path")), source_id});
    }
    // The chosen source may have lost its last citation; the choice then falls back to all
    // sources.
    if (_current_source_id && !seen.contains(*_current_source_id))
        _current_source_id.reset();
    _refresh_source_filter_button();
}

void CitationHistoryPanel::_apply_filters()
{
    const QString term = _normalized_search_text(search_field->text());
    // Row indexes, not copies: with sources 5, 7 and 5 in the rows and source 5 chosen, kept holds
    // 0 and 2. A row has to pass both the source and the text.
    std::vector<int> kept;
    kept.reserve(static_cast<std::size_t>(_citations.size()));
    for (int i = 0; i < _citations.size(); ++i) {
        if (_current_source_id && _citations[i].value(QStringLiteral("source_id")).toLongLong() != *_current_source_id)
            continue;
        if (!term.isEmpty() && !_search_texts[static_cast<std::size_t>(i)].contains(term))
            continue;
        kept.push_back(i);
    }
    _rebuild_cards(kept);
    _update_empty_state(static_cast<int>(kept.size()));
}

// Callers look in _cards_by_id first. A second card for the same id would push the first out of
// the table, and nothing would reuse or retire that one any more.
CitationCard* CitationHistoryPanel::_make_card(const QVariantMap& row)
{
    const QString format = current_project && !current_project->citation_format.isEmpty()
                               ? current_project->citation_format
                               : QStringLiteral("APA7");
    const QString language = current_project && !current_project->project_language.isEmpty()
                                 ? current_project->project_language
                                 : QStringLiteral("en");
    auto* card = new CitationCard(row, format, language, cards_container);
    ++cards_built;
    card->setProperty("interfaceLanguage", I18n::instance().current_language());
    card->hide();
    // Styled here, inside the slice's time, not when it is shown after the slice stopped counting.
    card->ensurePolished();
    connect(card, &CitationCard::delete_requested, this, [this](qint64 id) {
        try {
            _delete_citation(id);
        } catch (...) {
            report_failure();
        }
    });
    connect(card, &CitationCard::action_invoked, this, &CitationHistoryPanel::action_invoked);
    _cards_by_id.insert(card->citation_id, card);
    return card;
}

int CitationHistoryPanel::_card_rows_in_view() const
{
    // Counts 100 pixels to a card: a view 600 high gives 600 / 100 + 2 = 8. The floor of 4 covers
    // a view without height yet.
    return std::max(4, scroll_area->viewport()->height() / 100 + 2);
}

int CitationHistoryPanel::_card_rows_wanted() const
{
    // The part of the list in view, with another view's height below it ready for scrolling.
    const int reach = scroll_area->verticalScrollBar()->value() + 2 * scroll_area->viewport()->height();
    // Scrolled to 1000 in a view 600 high, reach is 1000 + 1200 = 2200 and 24 rows are wanted.
    return std::max(_card_rows_in_view(), reach / 100 + 2);
}

void CitationHistoryPanel::_continue_card_slices()
{
    // Called from scrolling, resizing and each slice, so it has to be cheap and harmless to
    // repeat: the timer starts when rows wait, the view wants more than is listed and no slice is
    // due yet.
    if (!_rows_to_build.empty() && _shown_cards.size() < _card_rows_wanted() && !_card_build_timer->isActive())
        _card_build_timer->start();
}

bool CitationHistoryPanel::card_slices_pending() const
{
    return _loading || _card_build_timer->isActive();
}

void CitationHistoryPanel::_rebuild_cards(const std::vector<int>& kept)
{
    _card_build_timer->stop();
    _rows_to_build.clear();
    // A shown panel lists the cards from the top down to a view's height below the visible
    // part, never more: the visible part's cards are ready now, the rest come in later turns of
    // the event loop and, further down, as the list is scrolled. Hundreds of cards, built or
    // shown at once, would hold the window.
    const bool sliced = isVisible();
    // Out of sight both limits are the full count and the list is built in one go.
    const qsizetype now_rows = sliced ? _card_rows_in_view() : static_cast<qsizetype>(kept.size());
    const qsizetype wanted_rows = sliced ? _card_rows_wanted() : static_cast<qsizetype>(kept.size());
    const QSet<CitationCard*> listed(_shown_cards.cbegin(), _shown_cards.cend());
    QList<CitationCard*> shown;
    for (int index : kept) {
        // Once one row has to wait, the ones after it wait too, or the list would lose its order.
        if (!_rows_to_build.empty()) {
            _rows_to_build.push_back(index);
            continue;
        }
        const QVariantMap& row = _citations[index];
        CitationCard* card = _cards_by_id.value(row.value(QStringLiteral("id")).toLongLong());
        // Example at the top of a view 600 high: 8 rows are due now and 14 wanted. If the first 10
        // have listed cards, they are kept; the eleventh has none and waits, and the slices then
        // add cards up to 14.
        if (card && (shown.size() < now_rows || (shown.size() < wanted_rows && listed.contains(card)))) {
            card->reset_feedback();
            shown << card;
            continue;
        }
        if (card || shown.size() >= now_rows) {
            _rows_to_build.push_back(index);
            continue;
        }
        shown << _make_card(row);
    }
    _place_cards(shown);
    _continue_card_slices();
}

void CitationHistoryPanel::_build_next_card_slice()
{
    QElapsedTimer budget;
    budget.start();
    QList<CitationCard*> shown = _shown_cards;
    const qsizetype wanted_rows = _card_rows_wanted();
    // At least one row is taken per slice, however slow it is, so the list keeps growing; after
    // that building stops at 6 ms.
    std::size_t taken = 0;
    // Half the slice builds; the other half is the showing, in _place_cards.
    while (taken < _rows_to_build.size() && shown.size() < wanted_rows
           && (taken == 0 || budget.elapsed() < CARD_SLICE_MS / 2)) {
        const QVariantMap& row = _citations[_rows_to_build[taken++]];
        CitationCard* card = _cards_by_id.value(row.value(QStringLiteral("id")).toLongLong());
        if (card)
            card->reset_feedback();
        shown << (card ? card : _make_card(row));
    }
    // Dropped before the cards are placed: the list grows there, and a changed scroll range calls
    // _continue_card_slices, which must not see these rows as waiting.
    _rows_to_build.erase(_rows_to_build.begin(), _rows_to_build.begin() + static_cast<std::ptrdiff_t>(taken));
    _place_cards(shown);
    _continue_card_slices();
}

void CitationHistoryPanel::_place_cards(const QList<CitationCard*>& shown)
{
    // The layout is edited in place: only cards that come, go or move are touched. Taking every
    // card out and in again, or hiding the container meanwhile, lays out and shows the whole list
    // once more, which made each slice of a 500-card history cost as much as the full build.
    const QSet<CitationCard*> keep(shown.cbegin(), shown.cend());
    for (CitationCard* card : std::as_const(_shown_cards)) {
        if (!keep.contains(card)) {
            // It stays in _cards_by_id, so a wider filter can list it again without building.
            _cards_layout->removeWidget(card);
            card->hide();
        }
    }
    for (qsizetype i = 0; i < shown.size(); ++i) {
        CitationCard* card = shown[i];
        // After step i the places up to i hold the wanted cards. When the middle one of three
        // cards goes, the loop above takes it out, the third has thereby moved up to place 1, and
        // nothing else is touched.
        QLayoutItem* item = _cards_layout->itemAt(static_cast<int>(i));
        if (!item || item->widget() != card) {
            // Not at its place yet: a card that is in the list elsewhere moves, a new one joins.
            if (_cards_layout->indexOf(card) >= 0)
                _cards_layout->removeWidget(card);
            _cards_layout->insertWidget(static_cast<int>(i), card);
        }
    }
    _shown_cards = shown;
    for (CitationCard* card : shown) {
        if (card->isHidden())
            card->show();
    }
    _fit_container_to_cards();
}

void CitationHistoryPanel::_fit_container_to_cards()
{
    // The scroll area sizes the list a turn later; until then the layout would squeeze every
    // card into the old height (and draw them so, if painted meanwhile).
    const int width = cards_container->width();
    const int needed = _cards_layout->hasHeightForWidth() ? _cards_layout->totalHeightForWidth(width)
                                                          : _cards_layout->totalSizeHint().height();
    if (needed > cards_container->height())
        cards_container->resize(width, needed);
}

void CitationHistoryPanel::_update_empty_state(int kept_count)
{
    const bool filter_active = _current_source_id.has_value() || !text::strip(search_field->text()).isEmpty();
    if (!_citations.isEmpty() && filter_active && kept_count == 0) {
        empty_label->setText(t("no_matches_found"));
        clear_filters_button->setText(t("clear"));
        clear_filters_button->show();
    } else {
        empty_label->setText(t("no_citations_yet_project"));
        clear_filters_button->hide();
    }
    empty_state->setVisible(kept_count == 0);
    scroll_area->setVisible(kept_count > 0);
    _update_bulk_actions_visibility();
}

void CitationHistoryPanel::_update_bulk_actions_visibility()
{
    // Depends on the loaded rows, not on the filtered ones, since both buttons act regardless of
    // the filters.
    const bool loaded = !_citations.isEmpty();
    bulk_actions->setVisible(loaded);
    delete_all_button->setVisible(loaded);
    copy_all_button->setVisible(loaded);
}

void CitationHistoryPanel::_clear_filters()
{
    _current_source_id.reset();
    _suspend_filtering = true;
    search_field->setText(QString());
    _suspend_filtering = false;
    _refresh_source_filter_button();
    _apply_filters();
}

void CitationHistoryPanel::_set_selected_source_id(std::optional<qint64> source_id)
{
    _current_source_id = source_id;
    _refresh_source_filter_button();
    _apply_filters();
}

void CitationHistoryPanel::_delete_citation(qint64 citation_id)
{
    // Kept from the moment of the click: by the time the answer comes another project may be open.
    const qint64 project_id = current_project ? current_project->id : 0;
    ++_deletions_pending;
    // The renumbering may reach every citation of a large project: it runs on the citation store's
    // worker, behind the copies and deletions handed over before, and the history follows the
    // commit.
    citation_store::submit(this, [this, citation_id, project_id](const std::shared_ptr<LoggingConnection>& db) {
        // The worker part uses nothing but the captured values and the connection it is given; the
        // Answer brings the outcome to the panel.
        std::exception_ptr failure;
        try {
            delete_citation_now(*db, db, citation_id, project_id);
        } catch (...) {
            failure = std::current_exception();
        }
        return citation_store::Answer([this, failure, project_id] {
            if (!_take_deletion_answer(failure, project_id))
                return;
            Q_EMIT citations_changed();
            Q_EMIT action_invoked(QStringLiteral("delete_citation"));
        });
    });
}

bool CitationHistoryPanel::_take_deletion_answer(const std::exception_ptr& failure, qint64 project_id)
{
    // Counted down before the failure is looked at, so a failed deletion does not leave the count
    // raised.
    _deletions_pending = std::max(0, _deletions_pending - 1);
    if (failure) {
        error_handler::global_exception_handler(failure);
        return false;
    }
    if (current_project && current_project->id == project_id)
        request_reload(true);
    return true;
}

// Ignores the filters and returns the number counted beforehand, while the deletion itself is
// still to come; 0 stands for no project, nothing to delete or a failed count. A later failure
// shows up through _take_deletion_answer.
int CitationHistoryPanel::clear_all_citations()
{
    if (!current_project)
        return 0;
    const qint64 project_id = current_project->id;
    qint64 count = 0;
    try {
        count = connection
                    ->execute(QStringLiteral("SELECT COUNT(*) FROM citations WHERE project_source_id IN "
                                             "(SELECT id FROM project_sources WHERE project_id = ?)"),
                              {project_id})
                    .fetchone()
                    ->value(0)
                    .toLongLong();
        if (count <= 0) {
            // Nothing to delete: the stamp is all that changes, one row, written here. A copy
            // still being stored was not seen by the user and stays.
            try {
                connection->execute(QStringLiteral("UPDATE projects SET bibliography_last_generated = NULL WHERE id = ?"),
                                    {project_id});
                connection->commit();
            } catch (...) {
                connection->rollback();
                throw;
            }
        }
    } catch (...) {
        report_failure();
        return 0;
    }
    if (count <= 0) {
        request_reload(true);
        return 0;
    }
    ++_deletions_pending;
    // Counting reads the index alone, but deleting rewrites every page that holds the project's
    // citations, hundreds of milliseconds at real size: the store's worker deletes them, after the
    // copies handed over before, and the history is read again when it has committed.
    citation_store::submit(this, [this, project_id](const std::shared_ptr<LoggingConnection>& db) {
        std::exception_ptr failure;
        qint64 deleted = 0;
        // The inner block undoes the transaction and raises again; the outer one keeps the error
        // for the GUI thread, also one thrown by the rollback itself. Rows and stamp are committed
        // together.
        try {
            try {
                deleted = db->execute(QStringLiteral("DELETE FROM citations WHERE project_source_id IN "
                                                     "(SELECT id FROM project_sources WHERE project_id = ?)"),
                                      {project_id})
                              .rowcount();
                db->execute(QStringLiteral("UPDATE projects SET bibliography_last_generated = NULL WHERE id = ?"),
                            {project_id});
                db->commit();
            } catch (...) {
                db->rollback();
                throw;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        return citation_store::Answer([this, failure, deleted, project_id] {
            // The answer is taken first, because the count of pending deletions has to fall even
            // when no row was deleted.
            if (_take_deletion_answer(failure, project_id) && deleted > 0)
                Q_EMIT citations_changed();
        });
    });
    return static_cast<int>(std::max<qint64>(0, count));
}

int CitationHistoryPanel::delete_all_citations_with_confirm()
{
    if (_citations.isEmpty())
        return 0;
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(t("delete_all_citations_title"));
    box.setText(t("delete_all_citations_message"));
    box.setTextFormat(Qt::PlainText);
    QPushButton* confirm = box.addButton(t("delete_all_citations"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(t("cancel"), QMessageBox::RejectRole);
    // Cancel is the default, so the Enter key alone deletes nothing. Closing the box counts as not
    // confirmed too.
    box.setDefaultButton(cancel);
    apply_popup_theme_compat(&box);
    box.exec();
    if (box.clickedButton() != confirm)
        return 0;
    const int count = clear_all_citations();
    if (count > 0)
        Q_EMIT action_invoked(QStringLiteral("delete_all_citations"));
    return count;
}

int CitationHistoryPanel::copy_all_cites()
{
    if (!current_project) {
        _show_copy_all_feedback(t("nothing_to_copy"));
        return 0;
    }
    const QString format =
        current_project->citation_format.isEmpty() ? QStringLiteral("APA7") : current_project->citation_format;
    const QString field = get_style_spec(format).citation_field;
    QStringList values;
    for (const QVariantMap& row : std::as_const(_citations)) {
        const QVariant value = row.value(field);
        // Citations left empty are skipped, equal ones are all kept. The order is that of the
        // rows, newest first, and the filters play no part.
        const QString trimmed = value.isValid() && !value.isNull() ? text::strip(value.toString()) : QString();
        if (!trimmed.isEmpty())
            values << trimmed;
    }
    if (values.isEmpty()) {
        _show_copy_all_feedback(t("nothing_to_copy"));
        return 0;
    }
    if (!_copy_to_clipboard(values.join(QLatin1Char('\n')))) {
        _show_copy_all_feedback(t("clipboard_unavailable"));
        return 0;
    }
    _show_copy_all_feedback(t("copied"));
    Q_EMIT action_invoked(QStringLiteral("copy_all_cite"));
    return static_cast<int>(values.size());
}

void CitationHistoryPanel::_show_copy_all_feedback(const QString& text)
{
    // Taken from the translation, not from the button, whose text may still be the previous
    // feedback.
    const QString caption = t("copy_all_cite");
    copy_all_button->setText(text);
    QPointer<QPushButton> button = copy_all_button;
    QTimer::singleShot(1100, copy_all_button, [button, caption] {
        if (button && button->parentWidget())
            button->setText(caption);
    });
}

// ---- Filter layout and source menu -------------------------------------------------------------

void CitationHistoryPanel::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    _update_filter_layout_mode();
    _refresh_source_filter_button();
    _continue_card_slices();
}

void CitationHistoryPanel::_update_filter_layout_mode()
{
    // The thresholds differ by direction so that the layout does not flip back and forth at one
    // width: a wide panel turns compact at 424, a compact one turns wide above 456, and at 440
    // each stays as it is. The first call has no earlier state and decides at 440.
    const int w = contentsRect().width();
    bool compact = false;
    if (!_filter_layout_compact)
        compact = w <= 440;
    else if (*_filter_layout_compact)
        compact = w <= 456;
    else
        compact = w <= 424;
    if (_filter_layout_compact && *_filter_layout_compact == compact)
        return;
    _filter_layout_compact = compact;

    _filter_grid->removeWidget(source_filter_button);
    _filter_grid->removeWidget(search_field);
    if (compact) {
        _filter_grid->addWidget(source_filter_button, 0, 0, 1, 2);
        _filter_grid->addWidget(search_field, 1, 0, 1, 2);
        source_filter_button->setMinimumWidth(0);
        source_filter_button->setMaximumWidth(QT_MAX_WIDTH);
        _filter_grid->setColumnStretch(0, 1);
        copy_all_button->setMinimumWidth(96);
    } else {
        _filter_grid->addWidget(source_filter_button, 0, 0);
        _filter_grid->addWidget(search_field, 0, 1);
        source_filter_button->setMinimumWidth(198);
        source_filter_button->setMaximumWidth(228);
        // Column 0 may still have the stretch of the compact mode, which would widen the source
        // column.
        _filter_grid->setColumnStretch(0, 0);
        copy_all_button->setMinimumWidth(112);
    }
    _filter_grid->setColumnStretch(1, 1);
    search_field->setMinimumWidth(120);
    search_field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _refresh_source_filter_button();
}

void CitationHistoryPanel::_refresh_source_filter_button()
{
    QString label = t("all_sources");
    for (const auto& [option_label, id] : std::as_const(_source_filter_options)) {
        // No choice equals the first option, which has no id. If no option fits, the text for all
        // sources stands.
        if (id == _current_source_id) {
            label = option_label;
            break;
        }
    }
    _source_filter_full_label = label;
    const QString elided = normalize_elide_output(source_filter_button->fontMetrics().elidedText(
        label, Qt::ElideRight, source_filter_button->text_available_width()));
    // An ampersand in a title would otherwise be read as a shortcut mark. The tooltip is decided
    // by the text before this step, so a treated ampersand does not count as shortening.
    source_filter_button->setText(mnemonic_safe(elided));
    source_filter_button->setToolTip(elided != label ? plain_tooltip(label) : QString());
}

int CitationHistoryPanel::_source_filter_menu_width() const
{
    const int panel_bound = std::max(180, width() - 8);
    const QPoint anchor = source_filter_button->mapToGlobal(source_filter_button->rect().bottomLeft());
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const int screen_bound = screen ? std::max(180, screen->availableGeometry().width() - 8) : panel_bound;
    const int preferred = std::max(source_filter_button->width(), 240);
    // At least 240 if there is room, less in a narrow panel or screen, but not below 180: a button
    // 148 wide in a panel 220 wide gives min(240, 212) = 212.
    return std::max(180, std::min({preferred, panel_bound, screen_bound}));
}

QPoint CitationHistoryPanel::_source_filter_menu_position(const QPoint& anchor, int width) const
{
    const int panel_left = mapToGlobal(QPoint(0, 0)).x();
    const int panel_right = panel_left + this->width();
    int x = anchor.x();
    x = std::min(x, panel_right - 4 - width);
    // The right bound comes first, so the left one wins when both cannot hold. With a panel from
    // 100 to 400 and a menu 240 wide, an anchor at 200 moves to 156. The screen is applied last
    // and overrides the panel.
    x = std::max(x, panel_left + 4);
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect available = screen->availableGeometry();
        x = std::min(x, available.x() + available.width() - width - 4);
        x = std::max(x, available.x() + 4);
    }
    return {x, anchor.y()};
}

QMenu* CitationHistoryPanel::_build_source_filter_menu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("historySourceFilterMenu"));
    apply_popup_theme_compat(menu);
    const int width = _source_filter_menu_width();
    menu->setFixedWidth(width);
    const int label_width = std::max(72, width - 40);
    for (const auto& [label, id] : std::as_const(_source_filter_options)) {
        const QString elided =
            normalize_elide_output(menu->fontMetrics().elidedText(label, Qt::ElideRight, label_width));
        QAction* action = menu->addAction(mnemonic_safe(elided));
        action->setToolTip(plain_tooltip(label));
        action->setStatusTip(label);
        action->setCheckable(true);
        action->setChecked(id == _current_source_id);
        // A copy, because the menu entry outlives this pass of the loop and the options may be
        // filled anew while the menu is open.
        const std::optional<qint64> choice = id;
        connect(action, &QAction::triggered, this, [this, choice] { _set_selected_source_id(choice); });
    }
    return menu;
}

void CitationHistoryPanel::_show_source_filter_menu()
{
    std::unique_ptr<QMenu> menu(_build_source_filter_menu());
    const QPoint anchor = source_filter_button->mapToGlobal(source_filter_button->rect().bottomLeft());
    menu->exec(_source_filter_menu_position(anchor, menu->width()));
}

} // namespace velmoran
