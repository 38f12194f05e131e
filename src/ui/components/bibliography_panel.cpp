/*
 * Shows the bibliography of one project in a read-only view, with buttons to generate, copy and
 * export it and a dot that marks the list as out of date. Generation and the stale check each run
 * as a background job that hands its result back to the panel in a GUI step, where the project is
 * compared again because another may be open by then. A finished list goes to disk and to a small
 * in-memory cache, and set_project brings it back from there. Copy and export work from the stored
 * plain and HTML texts, not from the view, unless text is selected for copying or no HTML is
 * stored.
 */
#include "ui/components/bibliography_panel.h"

#include "core/bibliography_generator.h"
#include "core/citation_styles.h"
#include "core/crossref_client.h"
#include "core/error_handler.h"
#include "core/export_location.h"
#include "core/export_manager.h"
#include "core/i18n.h"
#include "core/language_support.h"
#include "database/db_manager.h"
#include "formats/common.h"
#include "ui/app_icon.h"
#include "ui/background_job.h"
#include "ui/components/clipboard_writer.h"
#include "ui/theme.h"
#include "util/errors.h"
#include "util/text.h"

#include <QBoxLayout>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QVBoxLayout>

namespace velmoran {

namespace {

constexpr int BUTTON_HEIGHT = 36;

// The generator's HTML separates entries by a blank line; each entry becomes one paragraph.
QString entry_paragraphs(const QString& html, QChar quote)
{
    // The caller chooses the attribute quote so that it fits the surrounding markup: double quotes
    // for the view and the clipboard, single quotes for the exported page. Pieces holding only
    // white space are dropped, so "A\n\n\n\nB" yields two paragraphs and no empty one.
    const QString open = QStringLiteral("<p style=%1margin: 0 0 12px 0;%1>").arg(quote);
    QString paragraphs;
    for (const QString& piece : html.split(QStringLiteral("\n\n"))) {
        if (!text::strip(piece).isEmpty())
            paragraphs += open + piece + QStringLiteral("</p>");
    }
    return paragraphs;
}
// Serves both as the layout's spacing and in the width sum of _update_footer_button_layout; the
// two must stay equal or the buttons stack at the wrong width.
constexpr int ROW_SPACING = 8;
// Used when the project has no name and when its name has no character that _safe_export_name
// keeps.
const QString FALLBACK_PROJECT_NAME = QStringLiteral("velmoran_project");

QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// The key's text, or the built-in English text when no table has the key.
QString t_or(const char* key, const QString& fallback)
{
    // A lookup without a hit gives the key itself back, so equality with the key is the test for a
    // missing text.
    const QString value = t(key);
    return value == QString::fromLatin1(key) ? fallback : value;
}

// Call this from inside a catch block only: std::current_exception() is null when no exception is
// being handled.
void report_failure()
{
    error_handler::global_exception_handler(std::current_exception());
}

} // namespace

// Builds the widgets first and calls retranslate_ui last, because that method sets texts on nearly
// all of them and measures the buttons. No project is set at this point, so the status refresh it
// triggers ends in the empty state without a database query.
BibliographyPanel::BibliographyPanel(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("bibliographyPanel"));
    setFrameShape(QFrame::NoFrame);
    // Scoped to the panel itself, so the rule does not cascade into the view and the buttons.
    setStyleSheet(QStringLiteral("QFrame#bibliographyPanel { border: none; background: transparent; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* content = new QWidget(this);
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(16, 16, 16, 16);
    content_layout->setSpacing(0);
    text_edit = new QTextEdit(content);
    text_edit->setObjectName(QStringLiteral("bibliographyTextEdit"));
    text_edit->setReadOnly(true);
    text_edit->setAcceptRichText(true);
    QPalette palette = text_edit->palette();
    // Setting the same colours for all three groups keeps a selection readable when the window
    // loses focus or the view is disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Highlight, QColor(QStringLiteral("#4338CA")));
        palette.setColor(group, QPalette::HighlightedText, QColor(QStringLiteral("#FFFFFF")));
    }
    text_edit->setPalette(palette);
    content_layout->addWidget(text_edit, 1);

    empty_state = new QWidget(content);
    auto* empty_layout = new QVBoxLayout(empty_state);
    empty_layout->setContentsMargins(16, 16, 16, 16);
    empty_layout->setSpacing(8);
    empty_layout->addStretch(1);
    empty_title = new QLabel(empty_state);
    empty_title->setObjectName(QStringLiteral("bibliographyEmptyTitle"));
    empty_title->setAlignment(Qt::AlignCenter);
    empty_subtitle = new QLabel(empty_state);
    empty_subtitle->setObjectName(QStringLiteral("bibliographyEmptySubtitle"));
    empty_subtitle->setAlignment(Qt::AlignCenter);
    empty_subtitle->setWordWrap(true);
    empty_subtitle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    empty_layout->addWidget(empty_title);
    empty_layout->addWidget(empty_subtitle);
    empty_layout->addStretch(1);
    // The view and the empty state share this place with equal stretch; _update_empty_state shows
    // one and hides the other.
    content_layout->addWidget(empty_state, 1);
    layout->addWidget(content, 1);

    footer_bar = new QFrame(this);
    footer_bar->setObjectName(QStringLiteral("bibliographyFooterBar"));
    auto* footer_layout = new QVBoxLayout(footer_bar);
    footer_layout->setContentsMargins(16, 8, 16, 8);
    _button_row = new QWidget(footer_bar);
    _button_row->setObjectName(QStringLiteral("bibliographyFooterButtons"));
    // The row's width comes from the panel, never from the buttons: a narrow panel stacks them.
    _button_row->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _button_layout = new QBoxLayout(QBoxLayout::LeftToRight, _button_row);
    _button_layout->setContentsMargins(0, 0, 0, 0);
    _button_layout->setSpacing(ROW_SPACING);
    const auto footer_button = [this](const char* name) {
        auto* button = new QPushButton(_button_row);
        button->setObjectName(QString::fromLatin1(name));
        button->setFixedHeight(BUTTON_HEIGHT);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Without this, a button inside a dialog could become its default button and react to the
        // Enter key.
        button->setAutoDefault(false);
        button->setCursor(Qt::PointingHandCursor);
        _button_layout->addWidget(button, 1);
        return button;
    };
    generate_button = footer_button("bibliographyGenerateButton");
    copy_button = footer_button("bibliographyFooterButton");
    export_button = footer_button("bibliographyFooterButton");
    footer_layout->addWidget(_button_row);
    layout->addWidget(footer_bar, 0);

    // Outside every layout, so it sits in the panel's top-left corner.
    update_indicator = new QFrame(this);
    update_indicator->setObjectName(QStringLiteral("bibliographyUpdateDot"));
    update_indicator->setFixedSize(8, 8);
    update_indicator->hide();

    connect(generate_button, &QPushButton::clicked, this, &BibliographyPanel::_generate_guarded);
    // The click handlers catch everything themselves, since an exception must not travel out of a
    // slot into Qt's event loop.
    connect(copy_button, &QPushButton::clicked, this, [this] {
        try {
            copy_to_clipboard();
        } catch (...) {
            report_failure();
        }
    });
    connect(export_button, &QPushButton::clicked, this, [this] {
        try {
            export_to_txt();
        } catch (...) {
            report_failure();
        }
    });
    connect(&I18n::instance(), &I18n::language_changed, this, &BibliographyPanel::retranslate_ui);
    retranslate_ui();
}

// Runs at construction and again on each language change, so it must work in any state of the
// panel, also in the middle of a generation.
void BibliographyPanel::retranslate_ui()
{
    // Keeps the busy label when the language changes while a generation is running.
    generate_button->setText(_generating ? t("generating_bibliography") : t("generate_bibliography"));
    copy_button->setText(t("copy"));
    QString export_text = t("export_short");
    // A blank or missing short label falls back to the longer one, so the button is not left empty
    // or showing a key.
    if (text::strip(export_text).isEmpty() || export_text == QStringLiteral("export_short"))
        export_text = t("export_html_or_txt");
    export_button->setText(export_text);
    export_button->setToolTip(t("export_bibliography_tooltip"));
    update_indicator->setToolTip(t("source_metadata_changed_update"));
    text_edit->setPlaceholderText(t("generate_bibliography_placeholder"));
    empty_title->setText(t_or("no_bibliography_entries_found", QStringLiteral("No bibliography entries yet")));
    empty_subtitle->setText(t_or("generate_bibliography_placeholder",
                                 QStringLiteral("Generate a bibliography after adding or citing project sources.")));
    _apply_button_fallback_styles();
    // New texts have new widths, so the choice between a row and a stack has to be made again.
    _update_footer_button_layout();
    try {
        refresh_status_in_background();
    } catch (...) {
        report_failure();
    }
}

// The tooltip rules are appended to each button's own sheet because Qt styles a tooltip with the
// sheet of the widget it belongs to.
void BibliographyPanel::_apply_button_fallback_styles()
{
    const QString tooltip = ThemeManager::tooltip_qss();
    footer_bar->setStyleSheet(QStringLiteral("QFrame#bibliographyFooterBar { background: #FFFFFF; "
                                             "border-top: 1px solid #E5E7EB; }"));
    const QString secondary = QStringLiteral(
        "QPushButton { background: #FFFFFF; border: 1px solid #E5E7EB; color: #6B7280; border-radius: 8px; "
        "padding: 8px 16px; font-size: 13px; font-weight: 500; }"
        "QPushButton:hover { background: #F3F4F6; color: #374151; border-color: #E5E7EB; }");
    copy_button->setStyleSheet(secondary + tooltip);
    export_button->setStyleSheet(secondary + tooltip);
    generate_button->setStyleSheet(
        QStringLiteral("QPushButton { background: #4F46E5; border: none; color: #FFFFFF; border-radius: 6px; "
                       "padding: 8px 16px; font-size: 13px; font-weight: 600; }"
                       "QPushButton:hover { background: #4338CA; }")
        + tooltip);
}

// ---- Project and stale state -------------------------------------------------------------------

void BibliographyPanel::set_project(const std::optional<ProjectRecord>& project)
{
    // Zero stands for "no project". Records with an id of zero or less are turned into nullopt
    // below, so zero cannot match the id of an open project. The record is replaced even when the
    // id is unchanged, so a new name or citation format takes effect while the text stays.
    const qint64 previous = current_project ? current_project->id : 0;
    current_project = project && project->id > 0 ? project : std::nullopt;
    if (!current_project) {
        text_edit->clear();
        _last_plain_bibliography.clear();
        _last_html_bibliography.clear();
        _shown_stamp = QVariant();
        // Must follow the clearing of the view, whose text decides whether the empty state is
        // shown.
        _update_empty_state();
        _set_dot_visible(false);
        _forced_update_needed = false;
        return;
    }
    const qint64 id = current_project->id;
    // Setting the same project again keeps its text, stamp and forced flag; only the status check
    // below is repeated.
    if (id != previous) {
        CachedResult shown;
        bool cached = false;
        for (auto it = _project_bibliography_cache.begin(); it != _project_bibliography_cache.end(); ++it) {
            if (it->project_id == id) {
                shown = *it;
                cached = true;
                // Moves the entry to the back of the list, the place of the most recently used
                // one, because _remember_result evicts from the front. The copy in shown was taken
                // before, and the loop ends right after the move.
                _project_bibliography_cache.splice(_project_bibliography_cache.end(), _project_bibliography_cache, it);
                break;
            }
        }
        // Not seen in this process: the list it last generated, kept on disk, comes back.
        if (!cached) {
            if (const std::optional<SavedBibliography> saved = load_last_bibliography(id)) {
                shown = CachedResult{id, saved->plain, saved->html, saved->stamp};
                _remember_result(shown);
            }
        }
        // With nothing in the cache or on disk, shown is still empty and the view is cleared. The
        // false suppresses the "no citations" notice, as no generation has just come back empty.
        _apply_bibliography_content(shown.plain, shown.html, false);
        _shown_stamp = shown.stamp;
        _forced_update_needed = false;
    }
    // The stale check reads the newest change over all of the project's citations: tens of
    // thousands of rows in a large project, too many to read while a project opens.
    try {
        refresh_status_in_background();
    } catch (...) {
        report_failure();
    }
}

// Gives the generation stamp the database holds for the project, or an invalid QVariant when there
// is no such row. It is used on the GUI thread by refresh_status and on job threads, which close
// their connection afterwards.
QVariant BibliographyPanel::_stored_stamp(qint64 project_id)
{
    const auto row = DatabaseManager::connect()
                         ->execute(QStringLiteral("SELECT bibliography_last_generated FROM projects WHERE id = ?"),
                                   {project_id})
                         .fetchone();
    return row ? row->value(0) : QVariant();
}

// Does the stale check at once on the calling thread. Raising the generation number first makes a
// background check still under way outdated, so its older answer cannot overwrite this one.
void BibliographyPanel::refresh_status()
{
    ++_status_generation;
    _status_checking = false;
    if (!current_project) {
        _update_empty_state();
        _set_dot_visible(false);
        return;
    }
    bool stale = _forced_update_needed || BibliographyGenerator::needs_update(current_project->id);
    // A list can be current by its sources and still not be the one on show: if it carries another
    // stamp than the database, it stems from a different generation. The test needs a shown text
    // and a valid stamp, as without them there is nothing to compare.
    if (!stale && !current_bibliography().isEmpty() && _shown_stamp.isValid())
        stale = _stored_stamp(current_project->id).toString() != _shown_stamp.toString();
    _set_dot_visible(stale);
    _update_empty_state();
}

void BibliographyPanel::refresh_status_in_background()
{
    // Without a project there is nothing to query, so the direct path is cheap enough and no job
    // is started.
    if (!current_project) {
        refresh_status();
        return;
    }
    // Each check takes a number, and only the holder of the latest may report. If two calls take 4
    // and 5, the step of check 4 finds 5 and returns, leaving _status_checking to check 5.
    const quint64 generation = ++_status_generation;
    const qint64 id = current_project->id;
    _status_checking = true;
    run_background_job(this, QStringLiteral("bibliography status"), [this, generation, id](const std::atomic<bool>&) {
        bool needs_update = false;
        QVariant stamp;
        // An exception cannot cross from the job's thread by itself, so it is carried as a pointer
        // and reported in the GUI step.
        std::exception_ptr failure;
        try {
            needs_update = BibliographyGenerator::needs_update(id);
            stamp = _stored_stamp(id);
        } catch (...) {
            failure = std::current_exception();
        }
        // Stands after the try block so that this thread's connection is closed on failure as
        // well.
        DatabaseManager::close_current_thread();
        return GuiStep([this, generation, id, needs_update, stamp, failure] {
            if (generation != _status_generation)
                return;
            _status_checking = false;
            // Setting no project does not raise the generation number, so the number alone would
            // let an answer for the closed project through.
            if (!current_project || current_project->id != id)
                return;
            if (failure) {
                error_handler::global_exception_handler(failure);
                return;
            }
            // The forced flag is read when the answer arrives, not when the job starts, so a
            // mark_update_needed call in between still counts.
            bool stale = _forced_update_needed || needs_update;
            if (!stale && !current_bibliography().isEmpty() && _shown_stamp.isValid())
                stale = stamp.toString() != _shown_stamp.toString();
            _set_dot_visible(stale);
            _update_empty_state();
        });
    });
}

// The flag outlasts later status checks, which would otherwise hide the dot again when the
// database reports no change. It falls when a list for the shown project is finished, the display
// is cleared or the project changes.
void BibliographyPanel::mark_update_needed()
{
    _forced_update_needed = true;
    _set_dot_visible(true);
}

void BibliographyPanel::_set_dot_visible(bool visible)
{
    update_indicator->setVisible(visible);
    // The dot belongs to no layout and overlaps the panel's content, so it has to be lifted above
    // its siblings to be seen.
    if (visible)
        update_indicator->raise();
}

// isHidden() reports the dot's own flag; isVisible() would also be false whenever the panel itself
// is not on screen.
bool BibliographyPanel::update_dot_visible() const
{
    return !update_indicator->isHidden();
}

// Drops the list from the view, the cache and the disk together; if one copy stayed, set_project
// could bring the cleared list back. Returns whether there was a text, which has to be found out
// before the clearing.
bool BibliographyPanel::clear_display()
{
    const bool had = !current_bibliography().isEmpty();
    text_edit->clear();
    _last_plain_bibliography.clear();
    _last_html_bibliography.clear();
    _shown_stamp = QVariant();
    if (current_project) {
        const qint64 id = current_project->id;
        _project_bibliography_cache.remove_if([id](const CachedResult& entry) { return entry.project_id == id; });
        forget_last_bibliography(id);
    }
    _forced_update_needed = false;
    _set_dot_visible(false);
    _update_empty_state();
    return had;
}

// The order is that of last use: the first id is the next to be evicted.
QList<qint64> BibliographyPanel::cached_project_ids() const
{
    QList<qint64> ids;
    for (const CachedResult& entry : _project_bibliography_cache)
        ids << entry.project_id;
    return ids;
}

// ---- Generation --------------------------------------------------------------------------------

void BibliographyPanel::_generate_guarded()
{
    try {
        generate_bibliography();
    } catch (...) {
        report_failure();
    }
}

void BibliographyPanel::generate_bibliography()
{
    _start_generation({});
}

// Asks for the scope, switches to busy, generates on a job thread and finishes in the GUI step.
// The callback runs only after a generation that succeeded; it is not called when the start is
// refused, the project has no sources or the job fails.
void BibliographyPanel::_start_generation(std::function<void()> then)
{
    if (!current_project || _generating)
        return;
    const qint64 id = current_project->id;
    const std::optional<bool> include_uncited = _resolve_generation_scope(id);
    // The question's loop may have seen another project shown: its answer was not about that one.
    if (!include_uncited || !current_project || current_project->id != id)
        return;
    _set_generating(true);
    const bool uncited = *include_uncited;
    // The APA 7 entries may wait on DOI lookups for seconds: the generation runs on a thread with a
    // connection of its own, and the panel shows its busy state meanwhile.
    run_background_job(this, QStringLiteral("bibliography"), [this, id, uncited, then](const std::atomic<bool>& stop) {
        // Hands the metadata lookups a callback that reads the job's stop flag. The object lives
        // until the job function returns, so it covers both generate calls, and its reference to
        // stop stays valid throughout.
        const MetadataLookupCancellation cancellation([&stop] { return stop.load(); });
        QString plain;
        QString html;
        QVariant stamp;
        std::exception_ptr failure;
        try {
            plain = text::strip(BibliographyGenerator::generate(id, uncited));
            html = text::strip(BibliographyGenerator::generate_html(id, uncited));
            // The stamp is read after both texts are made and is stored with them, so that a list
            // reloaded from disk can still be compared with the database.
            stamp = _stored_stamp(id);
            save_last_bibliography(id, SavedBibliography{plain, html, stamp});
        } catch (...) {
            failure = std::current_exception();
        }
        DatabaseManager::close_current_thread();
        return GuiStep([this, id, plain, html, stamp, failure, then] {
            // Comes before the failure test, so the buttons are released whatever the outcome and
            // whichever project is open now.
            _set_generating(false);
            if (failure) {
                error_handler::global_exception_handler(failure);
                return;
            }
            _finish_generation(CachedResult{id, plain, html, stamp});
            // Runs after _finish_generation, so the callback finds the new text in place if its
            // project is still shown.
            if (then)
                then();
        });
    });
}

// Keeps one entry per project, newest at the back. With a limit of 3 and projects 1, 2, 3 held,
// remembering 1 again gives 2, 3, 1; adding 4 then drops 2.
void BibliographyPanel::_remember_result(const CachedResult& entry)
{
    const qint64 id = entry.project_id;
    _project_bibliography_cache.remove_if([id](const CachedResult& cached) { return cached.project_id == id; });
    _project_bibliography_cache.push_back(entry);
    while (static_cast<int>(_project_bibliography_cache.size()) > _project_bibliography_cache_limit)
        _project_bibliography_cache.pop_front();
}

void BibliographyPanel::_finish_generation(const CachedResult& entry)
{
    const qint64 id = entry.project_id;
    _remember_result(entry);
    // Another project opened meanwhile: the result waits in the cache for its project.
    if (!current_project || current_project->id != id)
        return;

    _apply_bibliography_content(entry.plain, entry.html, true);
    // Must be set before refresh_status, which compares it with the stored stamp; the previous
    // list's stamp would light the dot over a fresh list.
    _shown_stamp = entry.stamp;
    _forced_update_needed = false;
    _set_dot_visible(false);
    // The direct check also invalidates any background check begun before this result arrived.
    refresh_status();
    // An empty result gets no success message, because _apply_bibliography_content has already
    // sent a warning for it.
    if (!entry.plain.isEmpty()) {
        Q_EMIT action_invoked(QStringLiteral("generate"));
        Q_EMIT action_feedback(t("bibliography_generated"), QStringLiteral("success"));
    }
}

// Copying stays enabled while busy, since the list already on show remains usable. The footer is
// laid out again at the end because the busy label differs in width.
void BibliographyPanel::_set_generating(bool generating)
{
    _generating = generating;
    generate_button->setEnabled(!generating);
    export_button->setEnabled(!generating);
    generate_button->setText(generating ? t("generating_bibliography") : t("generate_bibliography"));
    setProperty("busy", generating);
    if (generating)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
    _update_footer_button_layout();
}

// Returns true to include uncited sources, false for cited ones only and nullopt when the project
// has no sources, which stops the generation. With 5 of 5 cited it returns false without asking;
// with 2 of 5 cited it asks about the other 3. Answering No is no cancel: the list is then made
// from the cited sources alone. The caller must have a project set.
std::optional<bool> BibliographyPanel::_resolve_generation_scope(qint64 project_id)
{
    const BibliographyScopeCounts counts = BibliographyGenerator::get_scope_counts(project_id);
    const int total = counts.total_sources;
    const int cited = counts.cited_sources;
    // Clamped so that a cited count above the total cannot put a negative number into the
    // question.
    const int uncited = std::max(0, total - cited);
    if (total <= 0)
        return std::nullopt;
    if (cited >= total)
        return false;

    const CitationStyleSpec& spec = get_style_spec(current_project->citation_format);
    // The question is a sentence of the interface: its heading word is in the interface's
    // language, whatever language the project's entries are written in.
    const QString language = normalize_citation_language(I18n::instance().current_language(), QStringLiteral("en"),
                                                         SUPPORTED_CITATION_LANGUAGES);
    // A label that already ends in the heading ("Chicago 18 Notes-Bibliography") would name it
    // twice before the heading.
    QString style = spec.label;
    const QString heading_word = formats::common::term(QStringLiteral("en"), spec.heading_term, QString());
    for (const QChar joint : {QLatin1Char('-'), QLatin1Char(' ')}) {
        // "Chicago 18 Notes-Bibliography" with the heading word "Bibliography" loses 12 letters
        // and the hyphen, which leaves "Chicago 18 Notes". The heading word is looked up in
        // English to match the label, and an empty one is skipped, as the joint alone would then
        // match.
        if (!heading_word.isEmpty() && style.endsWith(joint + heading_word, Qt::CaseInsensitive))
            style.chop(heading_word.size() + 1);
    }
    const text::Placeholders values{
        {QStringLiteral("style"), style},
        {QStringLiteral("heading"), formats::common::term(language, spec.heading_term, t("bibliography"))},
        {QStringLiteral("total"), QString::number(total)},
        {QStringLiteral("cited"), QString::number(cited)},
        {QStringLiteral("uncited"), QString::number(uncited)},
        {QStringLiteral("untitled"), QString::number(counts.untitled_uncited_sources)}};
    const auto fill = [&values](const char* key) {
        const QString pattern = t(key);
        // A pattern that cannot be filled is shown as it stands rather than leaving the question
        // blank.
        return text::format_named(pattern, values).value_or(pattern);
    };
    // Saying Yes to sources without a title yields a list of identical untitled lines; the
    // question says so before it is answered.
    const auto with_untitled_note = [&](QString body) {
        const int untitled = counts.untitled_uncited_sources;
        if (untitled > 0)
            body += QLatin1Char(' ')
                    + fill(untitled == 1 ? "bibliography_untitled_sources_note_one" : "bibliography_untitled_sources_note");
        return body;
    };
    if (cited <= 0)
        return _ask_yes_no_question(fill("bibliography_no_citations_prompt_title"),
                                    with_untitled_note(fill(total == 1 ? "bibliography_no_citations_prompt_body_one"
                                                                       : "bibliography_no_citations_prompt_body")));
    // Title and body choose their singular form by different counts: the title by the uncited
    // sources, the body by the cited ones. With 4 sources and 1 cited, the title is plural and the
    // body singular.
    return _ask_yes_no_question(fill(uncited == 1 ? "bibliography_include_uncited_prompt_title_one"
                                                  : "bibliography_include_uncited_prompt_title"),
                                with_untitled_note(fill(cited == 1 ? "bibliography_include_uncited_prompt_body_one"
                                                                   : "bibliography_include_uncited_prompt_body")));
}

bool BibliographyPanel::_ask_yes_no_question(const QString& title, const QString& body)
{
    // A callback set in ask_question answers in place of the dialog, so no modal loop runs.
    if (ask_question)
        return ask_question(title, body);
    QMessageBox box(this);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(t("app_title"));
    box.setText(title);
    box.setInformativeText(body);
    QPushButton* yes = box.addButton(t("yes"), QMessageBox::AcceptRole);
    box.addButton(t("no"), QMessageBox::RejectRole);
    apply_popup_theme_compat(&box);
    box.exec();
    // Anything but a click on Yes counts as No, including closing the box.
    return box.clickedButton() == yes;
}

void BibliographyPanel::_apply_bibliography_content(const QString& plain, const QString& html, bool show_empty_notice)
{
    // The raw texts are stored before the view is filled, and the notice below never enters them,
    // so copy and export do not mistake it for a bibliography.
    _last_plain_bibliography = plain;
    _last_html_bibliography = html;
    // The plain text decides whether there is a list at all; HTML without it is not displayed.
    if (!plain.isEmpty() && !html.isEmpty()) {
        text_edit->setHtml(entry_paragraphs(html, QLatin1Char('"')));
    } else if (!plain.isEmpty()) {
        text_edit->setPlainText(plain);
    } else if (show_empty_notice) {
        text_edit->setPlainText(t("no_citations_found_project"));
        Q_EMIT action_feedback(t("no_bibliography_entries_found"), QStringLiteral("warning"));
    } else {
        text_edit->clear();
    }
    _update_empty_state();
}

void BibliographyPanel::_update_empty_state()
{
    const QString shown = text::strip(text_edit->toPlainText());
    // The "no citations" notice counts as empty, so the title and subtitle appear in its place.
    const bool empty = shown.isEmpty() || shown == text::strip(t("no_citations_found_project"));
    text_edit->setVisible(!empty);
    empty_state->setVisible(empty);
}

// ---- Copy and export ---------------------------------------------------------------------------

QString BibliographyPanel::_normalize_plain_bibliography(const QString& value)
{
    // A line holding only spaces or tabs separates entries just as an empty one does. "A\r\n
    // \r\nB\n" becomes "A\n \nB" after unifying and stripping, splits into A and B and comes back
    // as "A\n\nB".
    static const QRegularExpression blank_line(QStringLiteral("\\n[ \\t\\f\\v]*\\n"));
    QString unified = value;
    unified.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    unified = text::strip(unified);
    if (unified.isEmpty())
        return {};
    QStringList pieces;
    for (const QString& piece : unified.split(blank_line)) {
        const QString trimmed = text::strip(piece);
        if (!trimmed.isEmpty())
            pieces << trimmed;
    }
    return pieces.join(QStringLiteral("\n\n"));
}

QString BibliographyPanel::current_bibliography() const
{
    return _normalize_plain_bibliography(_last_plain_bibliography);
}

void BibliographyPanel::copy_to_clipboard()
{
    Q_EMIT action_invoked(QStringLiteral("copy"));
    const QString current = current_bibliography();
    if (current.isEmpty()) {
        Q_EMIT action_feedback(t("nothing_to_copy_generate_first"), QStringLiteral("warning"));
        return;
    }
    // The whole list is the default; a selection in the view replaces it further down.
    QString plain = current;
    // Blank lines mean nothing in HTML: a rich-text paste would run the entries together unless
    // each one is its own paragraph.
    QString html = _last_html_bibliography.isEmpty() ? text_edit->toHtml()
                                                     : entry_paragraphs(_last_html_bibliography, QLatin1Char('"'));
    const QTextCursor cursor = text_edit->textCursor();
    if (cursor.hasSelection()) {
        QString selected = cursor.selectedText();
        // Qt's selectedText() separates paragraphs by U+2029 instead of a newline, which other
        // programs would not take as a line break.
        selected.replace(QChar(0x2029), QLatin1Char('\n'));
        selected = _normalize_plain_bibliography(text::strip(selected));
        if (!selected.isEmpty())
            plain = selected;
        const QString selected_html = text::strip(cursor.selection().toHtml());
        if (!selected_html.isEmpty())
            html = selected_html;
    }
    if (!write_clipboard(plain, html)) {
        Q_EMIT action_feedback(t("clipboard_unavailable"), QStringLiteral("warning"));
        return;
    }
    Q_EMIT action_feedback(t("copied_to_clipboard"), QStringLiteral("success"));
}

// Turns each run of other characters into one underscore and trims underscores at both ends: "My
// Thesis (v2)" becomes "My_Thesis_v2_" and then "My_Thesis_v2". A name written wholly in another
// script shrinks to nothing and gets the fallback name.
QString BibliographyPanel::_safe_export_name(const QString& project_name)
{
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]+"));
    QString name = project_name;
    name.replace(unsafe, QStringLiteral("_"));
    while (name.startsWith(QLatin1Char('_')))
        name.remove(0, 1);
    while (name.endsWith(QLatin1Char('_')))
        name.chop(1);
    return name.isEmpty() ? FALLBACK_PROJECT_NAME : name;
}

QString BibliographyPanel::_html_page(const QString& html, const QString& plain_bibliography, const QString& title)
{
    QString body = text::strip(html);
    // Without HTML the page is built from the plain entries, escaped because they may contain < or
    // &. Joined by line breaks instead of blank lines, they end up in one single paragraph below.
    if (body.isEmpty()) {
        QStringList entries;
        for (const QString& entry : plain_bibliography.split(QStringLiteral("\n\n")))
            entries << text::html_escape(text::strip(entry));
        body = entries.join(QStringLiteral("<br><br>"));
    }
    const QString paragraphs = entry_paragraphs(body, QLatin1Char('\''));
    return QStringLiteral("<!doctype html><html><head><meta charset='utf-8'><title>") + text::html_escape(title)
           + QStringLiteral("</title></head><body style='font-family: Segoe UI, Arial, sans-serif; font-size: 14px; "
                            "line-height: 1.65;'>")
           + paragraphs + QStringLiteral("</body></html>");
}

void BibliographyPanel::export_to_txt()
{
    if (!current_project)
        return;
    // With no list yet, one is generated first and the export follows as its callback.
    if (current_bibliography().isEmpty()) {
        const qint64 id = current_project->id;
        _start_generation([this, id] {
            // The callback runs after the generation, when the user may have closed or changed the
            // project; a file dialog for another project would be wrong then.
            if (!current_project || current_project->id != id)
                return;
            if (current_bibliography().isEmpty()) {
                Q_EMIT action_feedback(t("nothing_to_export_generate_first"), QStringLiteral("warning"));
                return;
            }
            // The button's own handler has long returned when this runs, so the callback needs its
            // own catch.
            try {
                _export_current();
            } catch (...) {
                report_failure();
            }
        });
        return;
    }
    _export_current();
}

// Requires an open project, which both callers check. Standard exceptions, including the refusal
// of a source file below, end as an error message in the panel; others pass on to the caller.
void BibliographyPanel::_export_current()
{
    try {
        const QString name = current_project->name.isEmpty() ? FALLBACK_PROJECT_NAME : current_project->name;
        const QString start = ExportLocationService::initial_path(_safe_export_name(name)
                                                                  + QStringLiteral("_bibliography.html"));
        const QString filters = QStringList{t("html_files_filter"), t("text_files_filter"), t("all_files_filter")}
                                    .join(QStringLiteral(";;"));
        const QString path = choose_export_path
                                 ? choose_export_path(start, filters)
                                 : QFileDialog::getSaveFileName(this, t("export_bibliography"), start, filters);
        if (path.isEmpty()) {
            Q_EMIT action_feedback(t("export_cancelled"), QStringLiteral("warning"));
            return;
        }
        // A library source's own file is never replaced by an export, also not through a hard link.
        if (ExportManager::_is_source_file_target(path))
            throw Error(QStringLiteral("The export target is a Velmoran source file. Choose a different path."));
        // Holds the whole path in lower case, so "List.HTML" is written as HTML too. Any other
        // ending, or none, gives plain text whatever filter was chosen in the dialog.
        const QString suffix = path.toLower();
        const bool as_html = suffix.endsWith(QStringLiteral(".htm")) || suffix.endsWith(QStringLiteral(".html"));
        const QString content =
            as_html ? _html_page(_last_html_bibliography, current_bibliography(), t("bibliography")) : current_bibliography();
        ExportManager::_atomic_write_text(path, content);
        // Placed after the write, so a failed export is not recorded as a success.
        ExportLocationService::record_success(path);
        QString message = t("exported_file_name");
        message = text::format_named(message, {{QStringLiteral("name"), QFileInfo(path).fileName()}}).value_or(message);
        Q_EMIT action_feedback(message, QStringLiteral("success"));
    } catch (const std::exception& e) {
        QString message = t("export_failed_with_error");
        message = text::format_named(message, {{QStringLiteral("error"), QString::fromUtf8(e.what())}}).value_or(message);
        Q_EMIT action_feedback(message, QStringLiteral("error"));
    }
}

// ---- Layout ------------------------------------------------------------------------------------

void BibliographyPanel::_update_footer_button_layout()
{
    // Puts the buttons in a row if they fit and stacks them if not. With short labels the widths
    // are 92, 92 and 104, plus two gaps of 8, which makes 304: a row 300 wide stacks, one 310 wide
    // does not.
    const QMargins margins = _button_row->contentsMargins();
    const int available = std::max(0, _button_row->width() - margins.left() - margins.right());
    const QList<QPair<QPushButton*, int>> buttons = {{generate_button, 92}, {copy_button, 92}, {export_button, 104}};
    QList<int> required;
    int total = 2 * ROW_SPACING;
    for (const auto& [button, base] : buttons) {
        // The 32 covers the 16 pixels of padding the style sheet puts on either side of the text,
        // so a long translation widens the button instead of being cut off.
        required << std::max(base, button->fontMetrics().horizontalAdvance(button->text()) + 32);
        total += required.last();
    }
    // A width of zero means the row has no size yet; it then stays horizontal until a show or
    // resize event brings a real one.
    _footer_stacked = available > 0 && total > available;
    _button_layout->setDirection(_footer_stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    for (int i = 0; i < buttons.size(); ++i) {
        // In a row, equal stretch shares out the spare width; in a stack it would act on the
        // height, which is fixed.
        _button_layout->setStretchFactor(buttons[i].first, _footer_stacked ? 0 : 1);
        buttons[i].first->setMinimumWidth(required[i]);
    }
}

// Changes made while the panel was hidden may have outdated the list, so each showing checks the
// status again, in the background to keep the showing quick.
void BibliographyPanel::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    _update_footer_button_layout();
    try {
        refresh_status_in_background();
    } catch (...) {
        report_failure();
    }
}

void BibliographyPanel::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    _update_footer_button_layout();
}

} // namespace velmoran
