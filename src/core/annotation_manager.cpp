/*
 * Stores and reads the highlights and notes of a project source, and tells the semantic services
 * when that content changes. A write runs in a guarded_transaction whose lambda ends with the
 * commit; every write but a color change then calls mark_stale(), so the mark never precedes the
 * stored change. Single-highlight adds and deletes go through the batch methods, and simple
 * updates and deletes through single_write(). Rows hang on project_source_id, the id of the
 * project_sources row that joins a project to a source.
 */
#include "core/annotation_manager.h"

#include "core/log.h"
#include "core/manager_support.h"
#include "core/semantic_services.h"
#include "database/db_manager.h"
#include "util/text.h"

#include <QSet>

#include <cmath>

namespace velmoran {

namespace {

const Logger annotation_manager_log(QStringLiteral("core.annotation_manager"));

// Runs after the annotation is committed, so a failure here is logged and swallowed: throwing
// would report a write as failed although it is stored.
void mark_stale(qint64 project_source_id)
{
    try {
        semantic_services()->mark_project_source_stale(project_source_id);
    } catch (const std::exception& failure) {
        annotation_manager_log.exception(LogLevel::Warning,
                         QStringLiteral("Could not mark project source %1 stale").arg(project_source_id), failure);
    }
}

// A value that cannot be read as an integer throws instead of falling back to some page. Inside a
// batch this stops the whole batch before its commit.
qint64 page_index_of(const QVariant& value)
{
    const std::optional<qint64> page = manager_support::to_integer(value);
    if (!page)
        throw Error(QStringLiteral("Invalid highlight page number: %1").arg(value.toString()));
    return *page;
}

// A number as Python's float() reads it: numbers, truth values and numeric texts.
double edge_of(const QVariant& value)
{
    if (value.isValid() && !value.isNull()) {
        bool ok = false;
        double number = 0.0;
        // Text is stripped before conversion, other types convert directly: "12.5" gives 12.5,
        // true gives 1.0. Null, empty text and "abc" leave ok false or skip the conversion, and
        // end in the throw below.
        if (value.typeId() == QMetaType::QString)
            number = text::strip(value.toString()).toDouble(&ok);
        else
            number = value.toDouble(&ok);
        if (ok)
            return number;
    }
    throw Error(QStringLiteral("Invalid highlight edge: %1").arg(value.toString()));
}

// Keeps a database NULL apart from an empty text, which toString() alone would merge.
std::optional<QString> text_or_none(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString();
}

std::optional<double> real_or_none(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toDouble();
}

// Finds which project source a note belongs to, for callers that hold only the note id. An unknown
// note gives nullopt, and the caller then has nothing to mark stale.
std::optional<qint64> link_of_note(LoggingConnection& db, qint64 note_id)
{
    const std::optional<Row> row =
        db.execute(QStringLiteral("SELECT project_source_id FROM notes WHERE id = ?"), {note_id}).fetchone();
    if (!row)
        return std::nullopt;
    return row->value(0).toLongLong();
}

// Opens its own connection, so it takes no part in a transaction the caller may have open
// elsewhere. It does not report how many rows matched; an unknown id is no error by itself.
void single_write(const QString& sql, const QVariantList& values)
{
    const auto db = DatabaseManager::connect();
    manager_support::guarded_transaction(*db, [&] {
        db->execute(sql, values);
        db->commit();
    });
}

} // namespace

std::optional<qint64> AnnotationManager::get_project_source_id(qint64 project_id, qint64 source_id)
{
    const auto db = DatabaseManager::connect();
    const std::optional<Row> row =
        db->execute(QStringLiteral("SELECT id FROM project_sources WHERE project_id = ? AND source_id = ?"),
                    {project_id, source_id})
            .fetchone();
    if (!row)
        return std::nullopt;
    return row->value(0).toLongLong();
}

// The batch returns one id per input, so with exactly one input first() always has an element.
qint64 AnnotationManager::add_highlight(qint64 project_source_id, const QVariant& page_number, const QVariant& rect_x0,
                                        const QVariant& rect_y0, const QVariant& rect_x1, const QVariant& rect_y1,
                                        const QString& text, const std::optional<QString>& color)
{
    return add_highlights_batch(project_source_id, {{page_number, rect_x0, rect_y0, rect_x1, rect_y1, text, color}})
        .first();
}

QList<qint64> AnnotationManager::add_highlights_batch(qint64 project_source_id,
                                                      const std::vector<HighlightInput>& highlights)
{
    // Returns before a connection is opened, and marks nothing stale because nothing changed.
    if (highlights.empty())
        return {};
    const auto db = DatabaseManager::connect();
    QList<qint64> ids;
    manager_support::guarded_transaction(*db, [&] {
        // Values are converted inside the loop, so a bad edge in the third highlight throws after
        // two inserts have run but before the commit. The ids come back in input order, which lets
        // the caller pair them with its highlights.
        for (const HighlightInput& input : highlights) {
            const QVariantList values{project_source_id,
                                      page_index_of(input.page_number),
                                      edge_of(input.rect_x0),
                                      edge_of(input.rect_y0),
                                      edge_of(input.rect_x1),
                                      edge_of(input.rect_y1),
                                      input.highlighted_text.value_or(QStringLiteral("")),
                                      input.color ? QVariant(*input.color) : QVariant()};
            ids << db->execute(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, "
                                              "rect_x1, rect_y1, highlighted_text, color) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                               values)
                       .lastrowid();
        }
        db->commit();
    });
    // One mark covers the whole batch, as all its rows share the same project source.
    mark_stale(project_source_id);
    return ids;
}

std::vector<HighlightRecord> AnnotationManager::get_highlights(qint64 project_source_id)
{
    const auto db = DatabaseManager::connect();
    std::vector<HighlightRecord> records;
    // Columns are read by position below, so a change to the SELECT list must be matched in the
    // row.value() indexes. Ordering by id within a page gives a stable order for highlights on the
    // same page.
    for (const Row& row : db->execute(QStringLiteral("SELECT id, project_source_id, page_number, rect_x0, rect_y0, "
                                                     "rect_x1, rect_y1, highlighted_text, color, created_at "
                                                     "FROM highlights WHERE project_source_id = ? "
                                                     "ORDER BY page_number, id"),
                                      {project_source_id})
                              .fetchall()) {
        HighlightRecord record;
        record.id = row.value(0).toLongLong();
        record.project_source_id = row.value(1).toLongLong();
        record.page_number = row.value(2).toLongLong();
        record.rect_x0 = row.value(3).toDouble();
        record.rect_y0 = row.value(4).toDouble();
        record.rect_x1 = row.value(5).toDouble();
        record.rect_y1 = row.value(6).toDouble();
        record.highlighted_text = row.value(7).toString();
        record.color = text_or_none(row.value(8));
        record.created_at = row.value(9).toString();
        records.push_back(std::move(record));
    }
    return records;
}

void AnnotationManager::delete_highlight(qint64 highlight_id)
{
    delete_highlights_batch({highlight_id});
}

// Returns the number of rows removed, which can be lower than the number of ids given: repeated
// ids count once and unknown ids match nothing.
int AnnotationManager::delete_highlights_batch(const QList<qint64>& highlight_ids)
{
    QList<qint64> ids;
    QSet<qint64> seen;
    // Drops repeats but keeps first-seen order: 5, 3, 5 becomes 5, 3, and the IN list becomes "?,
    // ?" with two bound values. Placeholders and parameters must stay equal in number.
    for (qint64 id : highlight_ids) {
        if (!seen.contains(id)) {
            seen.insert(id);
            ids << id;
        }
    }
    if (ids.isEmpty())
        return 0;
    const auto db = DatabaseManager::connect();
    QVariantList parameters;
    QStringList placeholders;
    for (qint64 id : ids) {
        parameters << id;
        placeholders << QStringLiteral("?");
    }
    const QString in_list = placeholders.join(QStringLiteral(", "));
    // The owners must be read before the DELETE, since afterwards no row tells which project
    // sources were affected. DISTINCT yields one entry per project source, however many of its
    // highlights go, and the ids may span several.
    QList<qint64> links;
    for (const Row& row : db->execute(QStringLiteral("SELECT DISTINCT project_source_id FROM highlights WHERE id IN (%1) "
                                                     "ORDER BY project_source_id")
                                          .arg(in_list),
                                      parameters)
                              .fetchall())
        links << row.value(0).toLongLong();
    qint64 deleted = 0;
    manager_support::guarded_transaction(*db, [&] {
        deleted = db->execute(QStringLiteral("DELETE FROM highlights WHERE id IN (%1)").arg(in_list), parameters).rowcount();
        db->commit();
    });
    for (qint64 link : links)
        mark_stale(link);
    // A negative row count is reported as 0.
    return static_cast<int>(std::max<qint64>(deleted, 0));
}

// The only write here that leaves the project source unmarked: the highlight's text, page and
// position stay the same.
void AnnotationManager::update_highlight_color(qint64 highlight_id, const QString& color)
{
    single_write(QStringLiteral("UPDATE highlights SET color = ? WHERE id = ?"), {color, highlight_id});
}

// Marks the source stale even when it had no highlights to delete, as the row count is not looked
// at.
void AnnotationManager::clear_highlights(qint64 project_source_id)
{
    single_write(QStringLiteral("DELETE FROM highlights WHERE project_source_id = ?"), {project_source_id});
    mark_stale(project_source_id);
}

// The page and position arrive already typed, so the checks that highlight input passes through
// are not needed. A missing color is stored as a null value, which get_notes() returns as nullopt.
qint64 AnnotationManager::add_note(qint64 project_source_id, qint64 page_number, const QString& text, double pos_x,
                                   double pos_y, const std::optional<QString>& color)
{
    const auto db = DatabaseManager::connect();
    qint64 id = 0;
    manager_support::guarded_transaction(*db, [&] {
        id = db->execute(QStringLiteral("INSERT INTO notes (project_source_id, page_number, note_text, color, pos_x, pos_y) "
                                        "VALUES (?, ?, ?, ?, ?, ?)"),
                         {project_source_id, page_number, text, color ? QVariant(*color) : QVariant(), pos_x, pos_y})
                 .lastrowid();
        db->commit();
    });
    mark_stale(project_source_id);
    return id;
}

std::vector<NoteRecord> AnnotationManager::get_notes(qint64 project_source_id)
{
    const auto db = DatabaseManager::connect();
    std::vector<NoteRecord> records;
    // The same positional rule as in get_highlights() applies. The position columns go through
    // real_or_none(), so a note without a position stays distinct from one at 0, 0.
    for (const Row& row : db->execute(QStringLiteral("SELECT id, project_source_id, page_number, note_text, color, pos_x, "
                                                     "pos_y, created_at, updated_at FROM notes "
                                                     "WHERE project_source_id = ? ORDER BY page_number, id"),
                                      {project_source_id})
                              .fetchall()) {
        NoteRecord record;
        record.id = row.value(0).toLongLong();
        record.project_source_id = row.value(1).toLongLong();
        record.page_number = row.value(2).toLongLong();
        record.note_text = row.value(3).toString();
        record.color = text_or_none(row.value(4));
        record.pos_x = real_or_none(row.value(5));
        record.pos_y = real_or_none(row.value(6));
        record.created_at = row.value(7).toString();
        record.updated_at = row.value(8).toString();
        records.push_back(std::move(record));
    }
    return records;
}

// The creation time stays as it was; updated_at is set by the database in the same statement as
// the text, so the two cannot drift apart. With an unknown id the UPDATE matches no row and
// nothing is marked.
void AnnotationManager::update_note(qint64 note_id, const QString& text)
{
    const auto db = DatabaseManager::connect();
    const std::optional<qint64> link = link_of_note(*db, note_id);
    single_write(QStringLiteral("UPDATE notes SET note_text = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?"),
                 {text, note_id});
    if (link)
        mark_stale(*link);
}

void AnnotationManager::delete_note(qint64 note_id)
{
    const auto db = DatabaseManager::connect();
    // Must come before the DELETE: once the row is gone, the link to its project source can no
    // longer be looked up.
    const std::optional<qint64> link = link_of_note(*db, note_id);
    single_write(QStringLiteral("DELETE FROM notes WHERE id = ?"), {note_id});
    if (link)
        mark_stale(*link);
}

// The caller supplies the project source directly, so no lookup is needed before the delete; the
// mark follows even if there were no notes.
void AnnotationManager::clear_notes(qint64 project_source_id)
{
    single_write(QStringLiteral("DELETE FROM notes WHERE project_source_id = ?"), {project_source_id});
    mark_stale(project_source_id);
}

} // namespace velmoran
