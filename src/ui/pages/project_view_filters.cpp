// Which sources the workspace shows (status, search text and selected tags together), the summary
// line under the project title and the empty state of a project without sources.

#include "ui/pages/project_view.h"

#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "database/db_manager.h"
#include "ui/pages/project_view_workers.h"
#include "ui/components/adaptive_label.h"
#include "ui/pages/source_card_display.h"
#include "util/text.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

namespace velmoran {

namespace {

// A document with a plus badge, drawn rather than loaded so it stays sharp at any scale.
class EmptySourceStateIcon : public QWidget {
public:
    // The fixed 48 by 48 size is the coordinate system of paintEvent, whose points are absolute: a
    // different widget size would crop the drawing or leave it off centre, not scale it.
    explicit EmptySourceStateIcon(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(48, 48); }

protected:
    // Paints back to front: the page outline with its folded corner and three text lines, then the
    // filled badge, then the plus. The badge has to follow the outline, because its fill hides the
    // page's lower right corner at (36, 40).
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen outline(QColor(QStringLiteral("#CBD5E1")), 1.7);
        outline.setCapStyle(Qt::RoundCap);
        outline.setJoinStyle(Qt::RoundJoin);
        painter.setPen(outline);
        painter.setBrush(Qt::NoBrush);
        QPainterPath document;
        document.moveTo(10, 6);
        document.lineTo(28, 6);
        document.lineTo(36, 14);
        document.lineTo(36, 40);
        document.lineTo(10, 40);
        document.closeSubpath();
        painter.drawPath(document);
        painter.drawLine(QPointF(28, 6), QPointF(28, 14));
        painter.drawLine(QPointF(28, 14), QPointF(36, 14));
        painter.drawLine(QPointF(15, 19), QPointF(28, 19));
        painter.drawLine(QPointF(15, 25), QPointF(30, 25));
        painter.drawLine(QPointF(15, 31), QPointF(24, 31));

        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(QStringLiteral("#E0E7FF")));
        // The circle covers 28 to 44 on both axes, so its centre is (36, 36). The two strokes of
        // the plus cross there and reach 4 units to each side; moving the badge means moving them
        // too.
        painter.drawEllipse(QRectF(28, 28, 16, 16));

        QPen plus(QColor(QStringLiteral("#4F46E5")), 1.8);
        plus.setCapStyle(Qt::RoundCap);
        painter.setPen(plus);
        painter.drawLine(QPointF(36, 32), QPointF(36, 40));
        painter.drawLine(QPointF(32, 36), QPointF(40, 36));
    }
};

// Cuts after the last separator of either kind, so paths stored with slashes or backslashes both
// work. For "a/b\c.pdf" the separators are at 1 and 3, the cut is 3 and "c.pdf" remains. A path
// without a separator comes back whole, and one that ends in a separator gives an empty string.
QString file_name_of(const QString& path)
{
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? path : path.mid(cut + 1);
}

// Brings tags into the form in which they are compared: trimmed, case-folded, blanks dropped.
// Order and duplicates stay. The selected tags and a record's own tags must both pass through
// here, or tags differing in case alone would no longer match.
QStringList folded_tags(const QStringList& tags)
{
    QStringList result;
    for (const QString& tag : tags) {
        const QString folded = text::casefold(text::strip(tag));
        if (!folded.isEmpty())
            result << folded;
    }
    return result;
}

} // namespace

// Builds the widgets without any text; _retranslate_empty_state fills in both labels and so can
// run again for another language. The equal stretches above and below keep the group vertically
// centred.
void ProjectView::_build_empty_state()
{
    empty_state = new QWidget(library_container);
    empty_state->setObjectName(QStringLiteral("projectLibraryEmptyState"));
    empty_state->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* layout = new QVBoxLayout(empty_state);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addStretch(1);
    auto* icon = new EmptySourceStateIcon(empty_state);
    icon->setObjectName(QStringLiteral("emptyStateIcon"));
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    empty_state_title = new QLabel(empty_state);
    empty_state_title->setObjectName(QStringLiteral("emptyStateTitle"));
    empty_state_title->setAlignment(Qt::AlignCenter);
    layout->addWidget(empty_state_title, 0, Qt::AlignHCenter);
    layout->addSpacing(4);
    empty_state_subtitle = new QLabel(empty_state);
    empty_state_subtitle->setObjectName(QStringLiteral("emptyStateSubtitle"));
    empty_state_subtitle->setAlignment(Qt::AlignCenter);
    empty_state_subtitle->setWordWrap(true);
    // The fixed width decides where the subtitle wraps, and _retranslate_empty_state computes the
    // label's height from it.
    empty_state_subtitle->setFixedWidth(220);
    layout->addWidget(empty_state_subtitle, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

// Needs the labels made by _build_empty_state, which it uses without a null check.
void ProjectView::_retranslate_empty_state()
{
    empty_state_title->setText(tr_key("no_sources_yet"));
    empty_state_subtitle->setText(tr_key("drag_pdf_get_started"));
    // A centred label gets its one-line size hint from the layout: reserve the wrapped height.
    empty_state_subtitle->ensurePolished();
    // Polishing comes first because it applies the style's font, and heightForWidth measures the
    // text with that font.
    empty_state_subtitle->setMinimumHeight(empty_state_subtitle->heightForWidth(empty_state_subtitle->width()));
}

// The term must already be lowercased, as _current_filter does, since only the record's side is
// lowered here. An empty term matches every record.
bool ProjectView::_source_matches_search(const SourceCardRecord& record, const QString& search_term)
{
    const ProjectSourceRecord& row = record.source;
    const SourceRecord& source = row.source;
    const QStringList tags = card_display::_parse_tags(row.tags ? QVariant(*row.tags) : QVariant());
    const QStringList fields{source.title.value_or(QString()),
                             source.authors.value_or(QString()),
                             source.doi.value_or(QString()),
                             source.journal.value_or(QString()),
                             source.year ? QString::number(*source.year) : QString(),
                             tags.join(QLatin1Char(' ')),
                             file_name_of(source.file_path)};
    // The fields are searched as one string, so a term can run across two neighbours: title "Deep
    // Nets" and authors "Li" give "deep nets li", which contains "nets li". Missing fields add
    // just a space.
    return text::lower(fields.join(QLatin1Char(' '))).contains(search_term);
}

// Reads the widgets into plain values, so that the filter itself touches no widget and can also
// run in SourceLoadThread.
SourceFilter ProjectView::_current_filter() const
{
    SourceFilter filter;
    filter.status = status_filter->currentData().toString();
    // A combo box without a current entry, or an entry without data, yields an empty string, which
    // would otherwise match no record's status.
    if (filter.status.isEmpty())
        filter.status = QStringLiteral("all");
    filter.term = text::lower(text::strip(search_input->text()));
    QStringList wanted_tags;
    for (const QString& tag : _selected_tag_filters)
        wanted_tags << tag;
    filter.tags = folded_tags(wanted_tags);
    return filter;
}

// Returns the indices of the matching records in ascending order. The three conditions are joined
// by "and", and each is skipped when it is not set: status "all", an empty term, no tags. With
// none set, three records give 0, 1, 2.
std::vector<std::size_t> filter_source_rows(const std::vector<SourceCardRecord>& records, const SourceFilter& filter)
{
    std::vector<std::size_t> kept;
    for (std::size_t row = 0; row < records.size(); ++row) {
        const SourceCardRecord& record = records[row];
        if (filter.status != QLatin1String("all")) {
            // A record without a stored status counts as unread, so it appears under that filter.
            const QString own = record.source.reading_status.isEmpty() ? QStringLiteral("unread")
                                                                       : record.source.reading_status;
            if (own != filter.status)
                continue;
        }
        if (!filter.term.isEmpty() && !ProjectView::_source_matches_search(record, filter.term))
            continue;
        if (!filter.tags.isEmpty()) {
            const QStringList own = folded_tags(
                card_display::_parse_tags(record.source.tags ? QVariant(*record.source.tags) : QVariant()));
            // All selected tags are required, not just one of them. With "ml" and "vision"
            // selected, a record tagged ml and nlp is dropped, while one tagged ml, nlp and vision
            // stays.
            if (!std::all_of(filter.tags.begin(), filter.tags.end(),
                             [&own](const QString& tag) { return own.contains(tag); }))
                continue;
        }
        kept.push_back(row);
    }
    return kept;
}

std::vector<SourceCardRecord> ProjectView::_filtered_sources() const
{
    return _rows_of(_all_sources, filter_source_rows(_all_sources, _current_filter()));
}

// Copies the records at the given indices, in the order of the indices. They must come from the
// same, unchanged list, because they are not checked against its size.
std::vector<SourceCardRecord> ProjectView::_rows_of(const std::vector<SourceCardRecord>& records,
                                                     const std::vector<std::size_t>& rows)
{
    std::vector<SourceCardRecord> kept;
    kept.reserve(rows.size());
    for (const std::size_t row : rows)
        kept.push_back(records[row]);
    return kept;
}

void ProjectView::_apply_filters()
{
    _apply_library_filters();
}

// The empty state depends on the complete list, not on the filtered one: a filter that hides every
// source leaves an empty card list, not the invitation to add sources. While a project switch is
// still loading, an empty list does not count either.
void ProjectView::_apply_library_filters()
{
    const std::vector<SourceCardRecord> shown = _filtered_sources();
    // The card list is shown before the cards are built, so that their width comes from the
    // room the list really has.
    _update_empty_state(_all_sources.empty() && !_switch_load_pending);
    _rebuild_cards(shown);
}

// Passes no counts, so they are read from the library again.
void ProjectView::_update_summary()
{
    _update_project_summary();
}

// Callers that already hold the counts pass them in and save the query. A load in progress takes
// precedence even over passed counts.
void ProjectView::_update_project_summary(std::optional<ReadingStats> known)
{
    if (_sources_loading_project()) {
        // A project just switched to has no counts to show yet.
        project_summary_label->setText(tr_key("loading_sources"));
        return;
    }
    ReadingStats stats;
    if (known)
        stats = *known;
    else if (current_project)
        stats = LibraryManager::get_reading_stats(current_project->id);
    // Concatenated, not arg()-chained: a translation holding "%1" must not be substituted into.
    const QString blank = QStringLiteral(" ");
    // One source that is being read gives "1", the singular word, a dot, then 0 done, 1 reading
    // and 0 unread. Zero takes the plural form.
    const QString line = QString::number(stats.total) + blank
                         + (stats.total == 1 ? tr_key("source_singular") : tr_key("source_plural"))
                         + QStringLiteral(" \u00B7 ") + QString::number(stats.done) + blank + tr_key("summary_done")
                         + QStringLiteral(", ") + QString::number(stats.reading) + blank + tr_key("summary_reading")
                         + QStringLiteral(", ") + QString::number(stats.unread) + blank + tr_key("summary_unread");
    project_summary_label->setText(line);
}

} // namespace velmoran

namespace velmoran {

// ---- Loading on a worker -------------------------------------------------------------------------

SourceLoadThread::SourceLoadThread(qint64 project_id, SourceFilter filter, QObject* parent)
    : QThread(parent), _project_id(project_id), _filter(std::move(filter))
{
}

// Loads everything the page needs for a project away from the GUI thread. The index states are
// filled in before the rows are filtered, because _rows_of copies records and the shown copies
// must carry the flags too.
void SourceLoadThread::run()
{
    try {
        Result result;
        for (ProjectSourceRecord& row : LibraryManager::get_project_sources(_project_id)) {
            SourceCardRecord record;
            record.source = std::move(row);
            result.records.push_back(std::move(record));
        }
        // An interrupted load skips the costly part and leaves "loaded" unset.
        if (!isInterruptionRequested()) {
            check_search_indexes(result.records);
            result.shown = ProjectView::_rows_of(result.records, filter_source_rows(result.records, _filter));
            result.tags = ProjectView::_sorted_tags(LibraryManager::get_all_project_tags(_project_id));
            result.stats = LibraryManager::get_reading_stats(_project_id);
            // Asked once more at the end, so that a load interrupted during the queries above is
            // not reported as loaded either.
            result.loaded = !isInterruptionRequested();
        }
        // The result is handed over in one piece; an exception on the way leaves _result as it
        // was.
        _result = std::move(result);
    } catch (const std::exception& e) {
        Logger(QStringLiteral("velmoran.ui.project_view")).exception(LogLevel::Error, QStringLiteral("Loading the project's sources failed"), e);
    }
    // The connection belongs to this thread, so it is closed here, after success and failure
    // alike. Nothing may escape from run(), since an exception leaving a thread ends the program.
    try {
        DatabaseManager::close_current_thread();
    } catch (...) {
    }
}

} // namespace velmoran
