/*
 * Builds the SQLite schema of the library database and brings an older database file up to the
 * current definition. initialize runs the whole path: the main script creates what is absent,
 * run_migrations alters what is there, and the semantic tables and the identity row follow.
 * Missing columns are added in place, while an outdated CHECK list or a foreign key to a renamed
 * table needs a new table, filled by a CopyPlan inside with_foreign_keys_off. The migrations
 * depend on their order, because later copies read what earlier steps have put right. needs_repair
 * asks beforehand whether a run would remove notes, add columns or replace tables, and changes
 * nothing itself.
 */
#include "database/schema.h"

#include "core/citation_styles.h"
#include "core/language_support.h"
#include "database/db_manager.h"
#include "util/text.h"

#include <QFileInfo>
#include <QList>
#include <QUuid>

#include <algorithm>
#include <initializer_list>

#include <utility>

namespace velmoran::schema {

namespace {

// ---- definitions -----------------------------------------------------------------------------

const QString CITATION_LANGUAGE_LIST = QStringLiteral("'tr', 'en', 'zh', 'es', 'de', 'fr', 'ru', 'ja', 'other'");
const QString STYLE_CODE_LIST = QStringLiteral("'APA7', 'MLA9', 'CHICAGO18AD', 'CHICAGO18NB', 'IEEE'");
// The codes of STYLE_CODE_LIST in lower case, because projects_checks_current looks for them in
// case-folded SQL. A style added to one list belongs in the other too: missing here, old tables
// would not be rebuilt for it; missing above, they would be rebuilt at every start.
const QStringList STYLE_CODES_FOLDED = {QStringLiteral("apa7"), QStringLiteral("mla9"), QStringLiteral("chicago18ad"),
                                        QStringLiteral("chicago18nb"), QStringLiteral("ieee")};
// Besides the CHECK clause, sources_copy tests old values against this list, and a value outside
// it becomes 'journal' during a rebuild. Dropping an entry therefore rewrites such rows when the
// table is next rebuilt.
const QString SOURCE_TYPE_LIST = QStringLiteral(
    "'journal', 'book', 'chapter', 'thesis', 'conference', 'report', 'website', 'newspaper', 'encyclopedia'");
const QString READING_STATUS_LIST = QStringLiteral("'unread', 'reading', 'done'");
const QString NOTE_FORM_LIST = QStringLiteral("'full', 'short'");

// Both CHECK lists are filled in by a single arg call, with %1 the styles and %2 the languages.
// rebuild_table uses the same text as the main script, so a rebuilt table and a fresh one have the
// same definition.
QString create_projects()
{
    return QStringLiteral(
               "CREATE TABLE IF NOT EXISTS projects (\n"
               "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
               "    name TEXT NOT NULL,\n"
               "    description TEXT,\n"
               "    citation_format TEXT NOT NULL DEFAULT 'APA7' CHECK (citation_format IN (%1)),\n"
               "    project_language TEXT NOT NULL DEFAULT 'en' CHECK (project_language IN (%2)),\n"
               "    bibliography_last_generated DATETIME,\n"
               "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
               "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
               ")")
        .arg(STYLE_CODE_LIST, CITATION_LANGUAGE_LIST);
}

// file_path is UNIQUE, so one file can belong to one source row at most. The language column may
// still hold NULL in spite of its CHECK, since SQLite accepts a CHECK whose result is NULL.
QString create_sources()
{
    return QStringLiteral(
               "CREATE TABLE IF NOT EXISTS sources (\n"
               "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
               "    file_path TEXT NOT NULL UNIQUE,\n"
               "    file_hash TEXT,\n"
               "    source_type TEXT NOT NULL CHECK (source_type IN (%1)),\n"
               "    title TEXT,\n"
               "    authors TEXT,\n"
               "    year INTEGER,\n"
               "    publication_date TEXT,\n"
               "    doi TEXT,\n"
               "    journal TEXT,\n"
               "    volume TEXT,\n"
               "    issue TEXT,\n"
               "    pages TEXT,\n"
               "    publisher TEXT,\n"
               "    publisher_location TEXT,\n"
               "    url TEXT,\n"
               "    accessed_date TEXT,\n"
               "    edition TEXT,\n"
               "    thesis_type TEXT,\n"
               "    editor TEXT,\n"
               "    isbn TEXT,\n"
               "    citation_details TEXT NOT NULL DEFAULT '{}',\n"
               "    language TEXT DEFAULT 'en' CHECK (language IN (%2)),\n"
               "    ocr_processed INTEGER DEFAULT 0,\n"
               "    ocr_required INTEGER DEFAULT 0,\n"
               "    unreadable INTEGER DEFAULT 0,\n"
               "    unreadable_error TEXT,\n"
               "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
               "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
               ")")
        .arg(SOURCE_TYPE_LIST, CITATION_LANGUAGE_LIST);
}

// Links a source to a project, at most once per pair through the UNIQUE clause. Deleting a project
// removes its links by cascade, but source_id has no cascade, so with enforcement on a source
// cannot be deleted while a project still links to it. Citations, highlights and notes hang on the
// id of this link, not on the source.
QString create_project_sources()
{
    return QStringLiteral(
               "CREATE TABLE IF NOT EXISTS project_sources (\n"
               "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
               "    project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,\n"
               "    source_id INTEGER NOT NULL REFERENCES sources(id),\n"
               "    reading_status TEXT DEFAULT 'unread' CHECK (reading_status IN (%1)),\n"
               "    tags TEXT DEFAULT '[]',\n"
               "    title_translation TEXT,\n"
               "    title_translation_language TEXT CHECK (title_translation_language IS NULL OR "
               "title_translation_language IN (%2)),\n"
               "    last_viewed_page INTEGER DEFAULT 0,\n"
               "    index_attempt_count INTEGER DEFAULT 0,\n"
               "    index_auto_retry_done INTEGER DEFAULT 0,\n"
               "    index_blocked_after_failure INTEGER DEFAULT 0,\n"
               "    index_last_error_key TEXT DEFAULT '',\n"
               "    added_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
               "    UNIQUE(project_id, source_id)\n"
               ")")
        .arg(READING_STATUS_LIST, CITATION_LANGUAGE_LIST);
}

// Each style has its own set of text columns, so a row can hold the citation in several styles at
// once. page_number may be NULL, and page_locator is text, which leaves room for page labels that
// are not plain integers.
QString create_citations()
{
    return QStringLiteral(
               "CREATE TABLE IF NOT EXISTS citations (\n"
               "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
               "    project_source_id INTEGER NOT NULL REFERENCES project_sources(id) ON DELETE CASCADE,\n"
               "    copied_text TEXT NOT NULL,\n"
               "    page_number INTEGER,\n"
               "    page_locator TEXT,\n"
               "    is_paraphrase INTEGER DEFAULT 0,\n"
               "    apa7_inline TEXT,\n"
               "    apa7_bibliography TEXT,\n"
               "    mla9_inline TEXT,\n"
               "    mla9_bibliography TEXT,\n"
               "    chicago18ad_inline TEXT,\n"
               "    chicago18ad_bibliography TEXT,\n"
               "    chicago18nb_note_number INTEGER,\n"
               "    chicago18nb_note_form TEXT CHECK (chicago18nb_note_form IS NULL OR chicago18nb_note_form IN (%1)),\n"
               "    chicago18nb_note TEXT,\n"
               "    chicago18nb_bibliography TEXT,\n"
               "    ieee_inline TEXT,\n"
               "    ieee_bibliography TEXT,\n"
               "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
               "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
               ")")
        .arg(NOTE_FORM_LIST);
}

// The page and the four rectangle values are NOT NULL without a default, so an insert has to
// supply them. highlights_copy passes them on unchanged, and a NULL among them would make the copy
// fail and roll the repair back.
const QString CREATE_HIGHLIGHTS = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS highlights (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    project_source_id INTEGER NOT NULL REFERENCES project_sources(id) ON DELETE CASCADE,\n"
    "    page_number INTEGER NOT NULL,\n"
    "    rect_x0 REAL NOT NULL,\n"
    "    rect_y0 REAL NOT NULL,\n"
    "    rect_x1 REAL NOT NULL,\n"
    "    rect_y1 REAL NOT NULL,\n"
    "    highlighted_text TEXT,\n"
    "    color TEXT,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")");

const QString CREATE_NOTES = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS notes (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    project_source_id INTEGER NOT NULL REFERENCES project_sources(id) ON DELETE CASCADE,\n"
    "    page_number INTEGER NOT NULL,\n"
    "    note_text TEXT NOT NULL,\n"
    "    color TEXT,\n"
    "    pos_x REAL,\n"
    "    pos_y REAL,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")");

// The definition itself allows several notes per project. The limit of one comes from the unique
// index that migrate_project_notes creates after it has removed duplicates, which is why a copy of
// an old table with duplicates still succeeds here.
const QString CREATE_PROJECT_NOTES = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS project_notes (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,\n"
    "    content TEXT DEFAULT '',\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")");

// The source id is itself the primary key, so a source has one profile at most, and the profile
// goes when the source is deleted. The non-null defaults let a row be inserted with little more
// than its source_id.
const QString CREATE_PAGE_PROFILES = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS pdf_page_number_profiles (\n"
    "    source_id INTEGER PRIMARY KEY REFERENCES sources(id) ON DELETE CASCADE,\n"
    "    file_hash TEXT NOT NULL DEFAULT '',\n"
    "    ranges_json TEXT NOT NULL DEFAULT '{}',\n"
    "    overrides_json TEXT NOT NULL DEFAULT '{}',\n"
    "    confidence REAL NOT NULL DEFAULT 0.0,\n"
    "    provenance TEXT NOT NULL DEFAULT '',\n"
    "    user_confirmed INTEGER NOT NULL DEFAULT 0,\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")");

// The library's own ledger: every file the library held for a source or found when the ledger
// began, by name and digest, and what the user answered for files no source names. The start-up
// sweep takes a library file away only when this ledger accounts for the rest of the library.
const QString CREATE_LIBRARY_FILES = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS library_files (\n"
    "    name TEXT PRIMARY KEY,\n"
    "    digest TEXT NOT NULL DEFAULT '',\n"
    "    state TEXT NOT NULL CHECK (state IN ('named', 'found', 'kept', 'released')),\n"
    "    source_id INTEGER,\n"
    "    recorded_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")");

// A plain key and value store: the primary key allows one value per key, and a NULL value is
// refused.
const QString CREATE_LIBRARY_LEDGER = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS library_ledger (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL\n"
    ")");

// One random identity per database file, made when the schema is first put in place and never
// changed. Files kept beside the database name it, so that a database that took another's place
// (a damaged one moved aside, another file copied in) never takes over what was kept for the one
// before, whose ids it reuses.
const QString CREATE_DATABASE_IDENTITY = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS database_identity (\n"
    "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    identity TEXT NOT NULL\n"
    ")");

// Kept as a constant of its own because both main_index_statements and the last step of
// run_migrations use it.
const QString CREATE_PAGE_PROFILES_INDEX =
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_pdf_page_profiles_hash ON pdf_page_number_profiles(file_hash)");

// Separate from the table statements because repair_legacy_foreign_keys has to run these a second
// time. The unique index on project_notes is left out on purpose: on an old database with
// duplicate notes it would fail before migrate_project_notes could remove them.
QStringList main_index_statements()
{
    return {QStringLiteral("CREATE INDEX IF NOT EXISTS idx_citations_ps ON citations(project_source_id)"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_highlights_ps ON highlights(project_source_id)"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notes_ps ON notes(project_source_id)"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_ps_project ON project_sources(project_id)"),
            CREATE_PAGE_PROFILES_INDEX};
}

// One row per project, since project_id is the primary key. model_code may be NULL here, unlike in
// semantic_source_state, so a project can have a row before a model is chosen. The model codes in
// both CHECK clauses have to be changed together.
const QString CREATE_SEMANTIC_PROJECT_STATE = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS semantic_project_state (\n"
    "    project_id INTEGER PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,\n"
    "    enabled INTEGER NOT NULL DEFAULT 0,\n"
    "    model_code TEXT CHECK (model_code IS NULL OR model_code IN ('E5L_QINT8', 'BGEM3_FP32')),\n"
    "    model_revision TEXT,\n"
    "    index_schema_version INTEGER NOT NULL DEFAULT 1,\n"
    "    state TEXT NOT NULL DEFAULT 'disabled' CHECK (state IN ('disabled', 'not_built', 'indexing', "
    "'ready', 'partial', 'stale', 'failed', 'cancelled', 'component_missing')),\n"
    "    source_count INTEGER NOT NULL DEFAULT 0,\n"
    "    indexed_source_count INTEGER NOT NULL DEFAULT 0,\n"
    "    chunk_count INTEGER NOT NULL DEFAULT 0,\n"
    "    last_error_key TEXT NOT NULL DEFAULT '',\n"
    "    last_error_details TEXT NOT NULL DEFAULT '',\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")");

// Keyed by link and model together, so one project source can have a separate row for each model
// code. The state list lacks 'disabled' and 'component_missing', which semantic_project_state
// alone accepts; writing either of them here violates the CHECK.
const QString CREATE_SEMANTIC_SOURCE_STATE = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS semantic_source_state (\n"
    "    project_source_id INTEGER NOT NULL REFERENCES project_sources(id) ON DELETE CASCADE,\n"
    "    model_code TEXT NOT NULL CHECK (model_code IN ('E5L_QINT8', 'BGEM3_FP32')),\n"
    "    model_revision TEXT NOT NULL,\n"
    "    content_hash TEXT NOT NULL DEFAULT '',\n"
    "    chunk_count INTEGER NOT NULL DEFAULT 0,\n"
    "    state TEXT NOT NULL DEFAULT 'not_built' CHECK (state IN ('not_built', 'indexing', 'ready', "
    "'partial', 'stale', 'failed', 'cancelled')),\n"
    "    last_error_key TEXT NOT NULL DEFAULT '',\n"
    "    last_error_details TEXT NOT NULL DEFAULT '',\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    PRIMARY KEY (project_source_id, model_code)\n"
    ")");

// Ends each statement with a semicolon, the last one included, so the statements passed in must
// not bring their own. For example, "A" and "B" become "A;\nB;\n".
QString join_script(const QStringList& statements)
{
    return statements.join(QStringLiteral(";\n")) + QStringLiteral(";\n");
}

// ---- inspection ------------------------------------------------------------------------------

QStringList table_columns(LoggingConnection& connection, const QString& table)
{
    QStringList columns;
    Cursor cursor = connection.execute(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table));
    for (const Row& row : cursor.fetchall())
        columns << row.value(QStringLiteral("name")).toString();
    return columns;
}

bool _table_has_column(LoggingConnection& connection, const QString& table, const QString& column)
{
    return table_columns(connection, table).contains(column);
}

QString _table_sql(LoggingConnection& connection, const QString& table)
{
    Cursor cursor = connection.execute(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?"),
                                       {table});
    const std::optional<Row> row = cursor.fetchone();
    return row ? row->value(0).toString() : QString();
}

// The codes must already be in lower case, as they are compared as they stand with folded SQL. The
// quotes are part of the search so that a short code cannot match inside a longer word: 'en' is
// not found in 'encyclopedia', though a bare en would be.
bool contains_all_quoted(const QString& folded_sql, const QStringList& codes)
{
    for (const QString& code : codes) {
        if (!folded_sql.contains(QLatin1Char('\'') + code + QLatin1Char('\'')))
            return false;
    }
    return true;
}

// Searches the whole table definition, not just the language CHECK. A column added with DEFAULT
// 'en' supplies that one code, but the others, such as 'tr', are still absent, so the table counts
// as outdated and is rebuilt with the full CHECK. A missing table gives false.
bool _constraint_has_all_languages(LoggingConnection& connection, const QString& table)
{
    const QString sql = text::casefold(_table_sql(connection, table));
    return !sql.isEmpty() && contains_all_quoted(sql, SUPPORTED_CITATION_LANGUAGES);
}

// Names of the parent tables this table's foreign keys point to. A database error gives an empty
// list, so needs_foreign_key_repair then finds nothing to repair instead of stopping the start-up.
QStringList foreign_key_targets(LoggingConnection& connection, const QString& table)
{
    QStringList targets;
    try {
        Cursor cursor = connection.execute(QStringLiteral("PRAGMA foreign_key_list(\"%1\")").arg(table));
        for (const Row& row : cursor.fetchall())
            targets << row.value(QStringLiteral("table")).toString();
    } catch (const DatabaseError&) {
        return {};
    }
    return targets;
}

bool table_exists(LoggingConnection& connection, const QString& table)
{
    return !_table_sql(connection, table).isEmpty();
}

using ColumnList = QList<std::pair<QString, QString>>;

// Adds each missing column, in order, with its declaration.
void add_missing_columns(LoggingConnection& connection, const QString& table, const ColumnList& columns)
{
    const QStringList existing = table_columns(connection, table);
    for (const auto& [name, declaration] : columns) {
        if (!existing.contains(name))
            connection.execute(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(table, name, declaration));
    }
}

// ---- copying rows into a table of the current definition -------------------------------------

// Column templates of a copy: %1 stands for the old column, or NULL when the old table lacks it.
const QString KEEP = QStringLiteral("%1");
// Gives 0 for NULL, for a negative number and for text that does not start with a number: -3
// becomes 0 and '7' becomes 7. For a column the old table lacks, %1 is NULL, so the first branch
// yields 0.
const QString NON_NEGATIVE =
    QStringLiteral("CASE WHEN %1 IS NULL THEN 0 WHEN CAST(%1 AS INTEGER) < 0 THEN 0 ELSE CAST(%1 AS INTEGER) END");
// Reduces a stored number to 0 or 1: NULL and 0 give 0, while 5 and -1 both give 1.
const QString FLAG = QStringLiteral("CASE WHEN %1 IS NULL THEN 0 WHEN CAST(%1 AS INTEGER) <> 0 THEN 1 ELSE 0 END");
const QString OR_NOW = QStringLiteral("COALESCE(%1, CURRENT_TIMESTAMP)");
const QString OR_ZERO = QStringLiteral("COALESCE(%1, 0)");
const QString OR_EMPTY = QStringLiteral("COALESCE(%1, '')");
// 'TR' becomes 'tr', and 'it', which is not in the list, becomes 'en'. NULL also ends at 'en',
// because LOWER(NULL) IN (...) is NULL and CASE treats that as no match.
const QString LOWERED_LANGUAGE =
    QStringLiteral("CASE WHEN LOWER(%1) IN (") + CITATION_LANGUAGE_LIST + QStringLiteral(") THEN LOWER(%1) ELSE 'en' END");

// The value when it is one of `list`, else `fallback`: CHECK lists hold only current values.
QString one_of(const QString& list, const QString& fallback)
{
    return QStringLiteral("CASE WHEN %1 IN (") + list + QStringLiteral(") THEN %1 ELSE ") + fallback + QStringLiteral(" END");
}

// The SQL functions the copies call; registered on the migrating connection. They normalise
// stored values the way the code that reads them does, so a rebuild never changes what a row means.
const QString LANGUAGE_FUNCTION = QStringLiteral("velmoran_citation_language");
const QString STYLE_FUNCTION = QStringLiteral("velmoran_style_code");

// SQLite keeps such functions per connection, so this has to run on the same connection before
// projects_copy or project_sources_copy is executed; otherwise their INSERT fails on an unknown
// function.
void register_copy_functions(LoggingConnection& connection)
{
    // (language, fall-back language): a translation's language, normalised with the project's
    // language as fall-back as the readers do; null or blank (no translation) gives null.
    connection.create_function(LANGUAGE_FUNCTION, 2, [](const QVariantList& arguments) -> QVariant {
        const QVariant& value = arguments.value(0);
        // NULL and blank text both return NULL, which the CHECK on title_translation_language
        // allows. Passing them on would give a language to a row that has no translation.
        if (!value.isValid() || value.isNull() || text::strip(value.toString()).isEmpty())
            return QVariant();
        const QVariant& fallback = arguments.value(1);
        // The result has to be a code in CITATION_LANGUAGE_LIST, since the new table's CHECK would
        // reject any other and undo the whole repair. The fallback is NULL when the project row is
        // missing, and is then passed as an empty string.
        return normalize_citation_language(value.toString(), fallback.isNull() ? QString() : fallback.toString());
    });
    // A style as the registry reads it ("mla9", "apa 7", "Chicago 18 Author-Date"); anything it
    // does not know is APA 7, as for every reader.
    connection.create_function(STYLE_FUNCTION, 1, [](const QVariantList& arguments) -> QVariant {
        const QVariant& value = arguments.value(0);
        return normalize_style_code(value.isNull() ? QString() : value.toString());
    });
}

// One INSERT ... SELECT from an old table into the new one, keeping ids.
class CopyPlan {
public:
    // source_columns must be the columns of the table the rows come from. The caller may read them
    // before that table is renamed to `source`, as rebuild_table does, because the plan touches
    // the database only in run.
    CopyPlan(QString target, QString source, QStringList source_columns)
        : _target(std::move(target)), _source(std::move(source)), _source_columns(std::move(source_columns))
    {
    }

    bool has(const QString& column) const { return _source_columns.contains(column); }
    // The old column, or NULL when the old table lacks it.
    QString old(const QString& column) const { return has(column) ? column : QStringLiteral("NULL"); }

    // Replaces each %1 of the template with the old column name, or with NULL when the column is
    // absent. With OR_ZERO, ocr_required becomes COALESCE(ocr_required, 0), or COALESCE(NULL, 0)
    // for a table that lacks it, so one plan serves tables of different ages.
    CopyPlan& add(const QString& column, const QString& column_template = KEEP)
    {
        return add_expression(column, QString(column_template).arg(old(column)));
    }
    // Takes finished SQL instead of a template, for a value drawn from another column than the one
    // it fills. The two lists grow together, so the name and the expression at the same position
    // belong to each other.
    CopyPlan& add_expression(const QString& column, const QString& expression)
    {
        _names << column;
        _expressions << expression;
        return *this;
    }

    void run(LoggingConnection& connection) const
    {
        // All four parts go into one arg call, which replaces the markers in a single pass, so
        // nothing in the inserted expressions is taken for a marker. Columns are named on both
        // sides, so their order in the old table does not matter.
        connection.execute(QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4")
                               .arg(_target, _names.join(QStringLiteral(", ")), _expressions.join(QStringLiteral(", ")),
                                    _source));
        // Has to happen before the caller drops the old table, since SQLite deletes a table's
        // sqlite_sequence row together with the table.
        carry_sequence(connection);
    }

private:
    // The copy leaves the new table's AUTOINCREMENT counter at its highest copied id; ids of rows
    // deleted before must not come back, so the old counter carries over.
    void carry_sequence(LoggingConnection& connection) const
    {
        // Raises the new counter when the old one was ahead. If rows up to id 12 once existed and
        // the highest copied id is 9, the new counter stands at 9 and is lifted to 12, so the next
        // row gets 13. When the old table has no counter, the comparison is with NULL and nothing
        // changes.
        connection.execute(QStringLiteral("UPDATE sqlite_sequence SET seq = (SELECT seq FROM sqlite_sequence "
                                          "WHERE name = ?1) WHERE name = ?2 AND seq < (SELECT seq FROM "
                                          "sqlite_sequence WHERE name = ?1)"),
                           {_source, _target});
        // Covers an old table whose rows were all deleted: no row is copied, so the new table has
        // no counter yet for the first statement to raise, and one is inserted with the old value.
        connection.execute(QStringLiteral("INSERT INTO sqlite_sequence (name, seq) SELECT ?2, seq FROM sqlite_sequence "
                                          "WHERE name = ?1 AND NOT EXISTS (SELECT 1 FROM sqlite_sequence "
                                          "WHERE name = ?2)"),
                           {_source, _target});
    }

    QString _target;
    QString _source;
    QStringList _source_columns;
    QStringList _names;
    QStringList _expressions;
};

// Adds columns that are copied unchanged. It returns the plan it was given by reference, so a
// function that ends with `return add_all(plan, ...)` hands back a copy of its local plan, not a
// reference to it.
CopyPlan& add_all(CopyPlan& plan, std::initializer_list<const char*> columns)
{
    for (const char* column : columns)
        plan.add(QString::fromLatin1(column));
    return plan;
}

// `updated_at` from the old row's own, else its `created_at`, else now.
QString updated_at_template(const CopyPlan& plan)
{
    return QStringLiteral("COALESCE(%1, ") + plan.old(QStringLiteral("created_at")) + QStringLiteral(", CURRENT_TIMESTAMP)");
}

// Values the new CHECK and NOT NULL clauses would refuse are mapped to an accepted one first,
// since a single bad row would fail the INSERT and undo the rebuild. Bibliographic fields pass
// through unchanged, and a column the old table lacks arrives as NULL.
CopyPlan sources_copy(const QString& source, const QStringList& old)
{
    CopyPlan plan(QStringLiteral("sources"), source, old);
    add_all(plan, {"id", "file_path", "file_hash"});
    plan.add(QStringLiteral("source_type"), one_of(SOURCE_TYPE_LIST, QStringLiteral("'journal'")));
    add_all(plan, {"title", "authors", "year", "publication_date", "doi", "journal", "volume", "issue", "pages",
                   "publisher", "publisher_location", "url", "accessed_date", "edition", "thesis_type", "editor", "isbn"});
    plan.add(QStringLiteral("citation_details"), QStringLiteral("COALESCE(%1, '{}')"))
        .add(QStringLiteral("language"), LOWERED_LANGUAGE)
        .add(QStringLiteral("ocr_processed"), OR_ZERO)
        .add(QStringLiteral("ocr_required"), OR_ZERO)
        .add(QStringLiteral("unreadable"), OR_ZERO);
    return add_all(plan, {"unreadable_error", "created_at", "updated_at"});
}

// The style goes through the registered function instead of a CASE list, so spellings such as "apa
// 7" are recognised and not just replaced by the default.
CopyPlan projects_copy(const QString& source, const QStringList& old)
{
    CopyPlan plan(QStringLiteral("projects"), source, old);
    add_all(plan, {"id", "name", "description"});
    plan.add(QStringLiteral("citation_format"), STYLE_FUNCTION + QStringLiteral("(%1)"))
        .add(QStringLiteral("project_language"), LOWERED_LANGUAGE);
    return add_all(plan, {"bibliography_last_generated", "created_at", "updated_at"});
}

// Needs a projects table that already has project_language, because each row looks up its
// project's language as the fallback. run_migrations ensures this by migrating projects before the
// foreign-key repair.
CopyPlan project_sources_copy(const QString& source, const QStringList& old)
{
    CopyPlan plan(QStringLiteral("project_sources"), source, old);
    add_all(plan, {"id", "project_id", "source_id"});
    plan.add(QStringLiteral("reading_status"), one_of(READING_STATUS_LIST, QStringLiteral("'unread'")))
        .add(QStringLiteral("tags"), QStringLiteral("COALESCE(%1, '[]')"))
        .add(QStringLiteral("title_translation"))
        .add(QStringLiteral("title_translation_language"),
             LANGUAGE_FUNCTION + QStringLiteral("(%1, (SELECT project_language FROM projects WHERE projects.id = ")
                 + plan.old(QStringLiteral("project_id")) + QStringLiteral("))"))
        .add(QStringLiteral("last_viewed_page"), NON_NEGATIVE)
        .add(QStringLiteral("index_attempt_count"), NON_NEGATIVE)
        .add(QStringLiteral("index_auto_retry_done"), FLAG)
        .add(QStringLiteral("index_blocked_after_failure"), FLAG)
        .add(QStringLiteral("index_last_error_key"), OR_EMPTY)
        .add(QStringLiteral("added_at"), OR_NOW);
    return plan;
}

CopyPlan project_notes_copy(const QString& source, const QStringList& old)
{
    CopyPlan plan(QStringLiteral("project_notes"), source, old);
    add_all(plan, {"id", "project_id"});
    plan.add(QStringLiteral("content"), OR_EMPTY).add(QStringLiteral("updated_at"), OR_NOW);
    return plan;
}

// A table without page_locator gets it from the page number, so page 12 becomes '12' and a NULL
// page stays NULL. When the column exists its value is kept, NULL included, and migrate_citations
// fills such gaps later.
CopyPlan citations_copy(const QString& source, const QStringList& old)
{
    CopyPlan plan(QStringLiteral("citations"), source, old);
    add_all(plan, {"id", "project_source_id", "copied_text", "page_number"});
    if (plan.has(QStringLiteral("page_locator")))
        plan.add(QStringLiteral("page_locator"));
    else
        plan.add_expression(QStringLiteral("page_locator"), QStringLiteral("CAST(page_number AS TEXT)"));
    plan.add(QStringLiteral("is_paraphrase"), OR_ZERO);
    add_all(plan, {"apa7_inline", "apa7_bibliography", "mla9_inline", "mla9_bibliography", "chicago18ad_inline",
                   "chicago18ad_bibliography", "chicago18nb_note_number"});
    // An unknown note form becomes NULL, which the CHECK allows, so no form is invented for the
    // row.
    plan.add(QStringLiteral("chicago18nb_note_form"), one_of(NOTE_FORM_LIST, QStringLiteral("NULL")));
    add_all(plan, {"chicago18nb_note", "chicago18nb_bibliography", "ieee_inline", "ieee_bibliography"});
    plan.add(QStringLiteral("created_at"), OR_NOW).add(QStringLiteral("updated_at"), updated_at_template(plan));
    return plan;
}

CopyPlan highlights_copy(const QString& source, const QStringList& old)
{
    CopyPlan plan(QStringLiteral("highlights"), source, old);
    add_all(plan, {"id", "project_source_id", "page_number", "rect_x0", "rect_y0", "rect_x1", "rect_y1",
                   "highlighted_text", "color"});
    plan.add(QStringLiteral("created_at"), OR_NOW);
    return plan;
}

CopyPlan notes_copy(const QString& source, const QStringList& old)
{
    CopyPlan plan(QStringLiteral("notes"), source, old);
    add_all(plan, {"id", "project_source_id", "page_number", "note_text", "color", "pos_x", "pos_y"});
    plan.add(QStringLiteral("created_at"), OR_NOW).add(QStringLiteral("updated_at"), updated_at_template(plan));
    return plan;
}

// ---- table rebuild and foreign-key repair ----------------------------------------------------

// Runs `work` with foreign-key enforcement off and renames that leave other tables' references
// alone, inside one transaction: a failure rolls everything back, so no row is ever stranded in
// a renamed table. Enforcement is switched on again in every case.
template <typename Work>
void with_foreign_keys_off(LoggingConnection& connection, Work&& work)
{
    connection.commit();
    // With enforcement on, DROP TABLE first deletes the table's rows, and those deletes would
    // cascade: dropping the renamed projects table could take its project_sources rows along.
    connection.execute(QStringLiteral("PRAGMA foreign_keys = OFF"));
    try {
        // Without this, newer SQLite versions rewrite references in other tables on a rename, so
        // project_sources would come to point at "sources_old", the very state
        // repair_legacy_foreign_keys exists to undo.
        connection.execute(QStringLiteral("PRAGMA legacy_alter_table = ON"));
        connection.execute(QStringLiteral("BEGIN"));
        work();
        connection.commit();
    } catch (...) {
        try {
            connection.rollback();
            connection.execute(QStringLiteral("PRAGMA legacy_alter_table = OFF"));
            connection.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
        } catch (const std::exception&) {
            // The first failure is the one the caller must see.
        }
        // Rethrows the failure from `work`; an exception caught in the inner block has been dealt
        // with by now and does not replace it.
        throw;
    }
    connection.execute(QStringLiteral("PRAGMA legacy_alter_table = OFF"));
    connection.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
}

using CopyPlanner = CopyPlan (*)(const QString& source, const QStringList& old);

// Replaces a table whose CHECK lists are outdated by one of the current definition, keeping
// every row and id.
void rebuild_table(LoggingConnection& connection, const QString& table, const QString& definition,
                   CopyPlanner planner)
{
    // For sources the old rows wait in "sources_old". The columns are read before the transaction,
    // while the table still has its usual name, and the plan already refers to the name it will
    // have.
    const QString old_table = table + QStringLiteral("_old");
    const CopyPlan plan = planner(old_table, table_columns(connection, table));
    with_foreign_keys_off(connection, [&] {
        // The rename has to come first: the definition says IF NOT EXISTS and would do nothing
        // while the old table still held the name. SQLite cannot change a CHECK clause in place,
        // hence the new table.
        connection.execute(QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(table, old_table));
        connection.execute(definition);
        plan.run(connection);
        connection.execute(QStringLiteral("DROP TABLE %1").arg(old_table));
    });
}

// The tables the repair moves aside, in renaming order, with how their rows come back.
const QList<std::pair<QString, CopyPlanner>> REPAIRED_TABLES = {
    {QStringLiteral("citations"), citations_copy},
    {QStringLiteral("highlights"), highlights_copy},
    {QStringLiteral("notes"), notes_copy},
    {QStringLiteral("project_notes"), project_notes_copy},
    {QStringLiteral("project_sources"), project_sources_copy},
};

// Differs from the "_old" of rebuild_table, so the two kinds of renamed table cannot collide. It
// also ends in "_old", so a reference to such a name is recognised by needs_foreign_key_repair as
// well.
QString backup_name(const QString& table)
{
    return table + QStringLiteral("_fk_old");
}

// A reference to a name such as "sources_old" points at a table that a rebuild drops, so new rows
// could not satisfy it. One such target in either table is enough for the full repair of all five.
bool needs_foreign_key_repair(LoggingConnection& connection)
{
    for (const QString& table : {QStringLiteral("project_sources"), QStringLiteral("project_notes")}) {
        for (const QString& target : foreign_key_targets(connection, table)) {
            if (target.endsWith(QLatin1String("_old")))
                return true;
        }
    }
    return false;
}

// Moves the dependent tables aside, creates them anew from the current definitions and copies
// their rows back, all in one transaction. projects and sources stay where they are and must
// already be migrated. The dropped tables take their indexes with them, including the unique one
// on project_notes, which migrate_project_notes creates again afterwards.
void repair_legacy_foreign_keys(LoggingConnection& connection)
{
    if (!needs_foreign_key_repair(connection))
        return;
    with_foreign_keys_off(connection, [&] {
        QStringList backups;
        for (const auto& [table, planner] : REPAIRED_TABLES) {
            // A table that is missing is not added to `backups`; it is created empty below, and
            // the copy and drop steps pass over it.
            if (table_exists(connection, table)) {
                connection.execute(QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(table, backup_name(table)));
                backups << table;
            }
        }
        // The main script once more, statement by statement so that it stays in this transaction.
        for (const QString& statement : main_statements())
            connection.execute(statement);

        // Parents first.
        for (const QString& table : {QStringLiteral("project_sources"), QStringLiteral("project_notes"),
                                     QStringLiteral("citations"), QStringLiteral("highlights"), QStringLiteral("notes")}) {
            if (!backups.contains(table))
                continue;
            const auto entry = std::find_if(REPAIRED_TABLES.begin(), REPAIRED_TABLES.end(),
                                            [&](const auto& candidate) { return candidate.first == table; });
            // The columns are read from the backup, since the table under the plain name is by now
            // the new one and would list columns the old rows may not have.
            entry->second(backup_name(table), table_columns(connection, backup_name(table))).run(connection);
        }
        for (const QString& table : backups)
            connection.execute(QStringLiteral("DROP TABLE %1").arg(backup_name(table)));
        // The renamed tables took their indexes along, so the script above skipped those names;
        // with the backups gone they can be created on the new tables.
        for (const QString& statement : main_index_statements())
            connection.execute(statement);
    });
}

// ---- the migrations in order -----------------------------------------------------------------

// Columns a migration adds when missing, in order, with their declarations.
const ColumnList SOURCES_ADDED = {
    {QStringLiteral("file_hash"), QStringLiteral("TEXT")},
    {QStringLiteral("publication_date"), QStringLiteral("TEXT")},
    {QStringLiteral("thesis_type"), QStringLiteral("TEXT")},
    {QStringLiteral("isbn"), QStringLiteral("TEXT")},
    {QStringLiteral("citation_details"), QStringLiteral("TEXT NOT NULL DEFAULT '{}'")},
    {QStringLiteral("language"), QStringLiteral("TEXT DEFAULT 'en'")},
    {QStringLiteral("ocr_required"), QStringLiteral("INTEGER DEFAULT 0")},
    {QStringLiteral("unreadable"), QStringLiteral("INTEGER DEFAULT 0")},
    {QStringLiteral("unreadable_error"), QStringLiteral("TEXT")},
};
// Added without a CHECK on project_language. migrate_projects then finds the language codes absent
// from the table's SQL and rebuilds it, which brings the CHECK in.
const ColumnList PROJECTS_ADDED = {
    {QStringLiteral("bibliography_last_generated"), QStringLiteral("DATETIME")},
    {QStringLiteral("project_language"), QStringLiteral("TEXT NOT NULL DEFAULT 'en'")},
};
// These carry no CHECK, and project_sources is replaced only by the foreign-key repair. In a table
// upgraded by this list alone, SQLite does not restrict title_translation_language, so the code
// that writes it has to keep to the supported values.
const ColumnList PROJECT_SOURCES_ADDED = {
    {QStringLiteral("title_translation"), QStringLiteral("TEXT")},
    {QStringLiteral("title_translation_language"), QStringLiteral("TEXT")},
    {QStringLiteral("last_viewed_page"), QStringLiteral("INTEGER DEFAULT 0")},
    {QStringLiteral("index_attempt_count"), QStringLiteral("INTEGER DEFAULT 0")},
    {QStringLiteral("index_auto_retry_done"), QStringLiteral("INTEGER DEFAULT 0")},
    {QStringLiteral("index_blocked_after_failure"), QStringLiteral("INTEGER DEFAULT 0")},
    {QStringLiteral("index_last_error_key"), QStringLiteral("TEXT DEFAULT ''")},
};
const ColumnList COLOR_ADDED = {{QStringLiteral("color"), QStringLiteral("TEXT")}};
// `updated_at` is not listed because it needs its values filled in after it is added;
// migrate_citations handles it separately.
const ColumnList CITATIONS_ADDED = {
    {QStringLiteral("page_locator"), QStringLiteral("TEXT")},
    {QStringLiteral("chicago18ad_inline"), QStringLiteral("TEXT")},
    {QStringLiteral("chicago18ad_bibliography"), QStringLiteral("TEXT")},
    {QStringLiteral("chicago18nb_note_number"), QStringLiteral("INTEGER")},
    {QStringLiteral("chicago18nb_note_form"), QStringLiteral("TEXT")},
    {QStringLiteral("chicago18nb_note"), QStringLiteral("TEXT")},
    {QStringLiteral("chicago18nb_bibliography"), QStringLiteral("TEXT")},
    {QStringLiteral("ieee_inline"), QStringLiteral("TEXT")},
    {QStringLiteral("ieee_bibliography"), QStringLiteral("TEXT")},
};

bool projects_checks_current(LoggingConnection& connection)
{
    const QString sql = text::casefold(_table_sql(connection, QStringLiteral("projects")));
    return contains_all_quoted(sql, SUPPORTED_CITATION_LANGUAGES) && contains_all_quoted(sql, STYLE_CODES_FOLDED);
}

// Adding columns first matters: a language column just added has no CHECK, so the test below fails
// and the rebuild supplies it. Afterwards the stored SQL names every supported language, and the
// next start skips the rebuild.
void migrate_sources(LoggingConnection& connection)
{
    add_missing_columns(connection, QStringLiteral("sources"), SOURCES_ADDED);
    if (!_constraint_has_all_languages(connection, QStringLiteral("sources")))
        rebuild_table(connection, QStringLiteral("sources"), create_sources(), sources_copy);
}

void migrate_projects(LoggingConnection& connection)
{
    add_missing_columns(connection, QStringLiteral("projects"), PROJECTS_ADDED);
    if (!projects_checks_current(connection))
        rebuild_table(connection, QStringLiteral("projects"), create_projects(), projects_copy);
}

// The UPDATE touches every row on each run, including rows already in order, and gives the same
// result when repeated. A last_viewed_page of -1 becomes 0, and a retry flag of 2 becomes 1.
void migrate_project_sources(LoggingConnection& connection)
{
    add_missing_columns(connection, QStringLiteral("project_sources"), PROJECT_SOURCES_ADDED);
    connection.execute(QStringLiteral("UPDATE project_sources SET last_viewed_page = %1, index_attempt_count = %2, "
                                      "index_auto_retry_done = %3, index_blocked_after_failure = %4, "
                                      "index_last_error_key = COALESCE(index_last_error_key, '')")
                           .arg(QString(NON_NEGATIVE).arg(QStringLiteral("last_viewed_page")),
                                QString(NON_NEGATIVE).arg(QStringLiteral("index_attempt_count")),
                                QString(FLAG).arg(QStringLiteral("index_auto_retry_done")),
                                QString(FLAG).arg(QStringLiteral("index_blocked_after_failure"))));
}

// The rows migrate_project_notes removes: notes of a project that is gone, and every note of a
// project but its newest.
const QString ORPHANED_PROJECT_NOTES = QStringLiteral(
    "NOT EXISTS (SELECT 1 FROM projects WHERE projects.id = project_notes.project_id)");
// Newest means highest id. With notes 3 and 5 for project 1 and note 4 for project 2, the kept ids
// are 5 and 4, and note 3 is removed.
const QString DUPLICATE_PROJECT_NOTES =
    QStringLiteral("id NOT IN (SELECT MAX(id) FROM project_notes GROUP BY project_id)");

// Both deletions must come before the unique index, which SQLite refuses to create while two notes
// share a project.
void migrate_project_notes(LoggingConnection& connection)
{
    connection.execute(QStringLiteral("DELETE FROM project_notes WHERE ") + ORPHANED_PROJECT_NOTES);
    connection.execute(QStringLiteral("DELETE FROM project_notes WHERE ") + DUPLICATE_PROJECT_NOTES);
    connection.execute(
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS idx_project_notes_project ON project_notes(project_id)"));
}

void migrate_citations(LoggingConnection& connection)
{
    // Read before anything is altered, because it decides below whether the timestamps have to be
    // filled in. Filling them at every start would overwrite later changes of `updated_at`.
    const bool had_updated_at = _table_has_column(connection, QStringLiteral("citations"), QStringLiteral("updated_at"));
    add_missing_columns(connection, QStringLiteral("citations"), CITATIONS_ADDED);
    // Touches only rows without a locator, so one that was entered separately from the page number
    // is kept.
    connection.execute(QStringLiteral("UPDATE citations SET page_locator = CAST(page_number AS TEXT) "
                                      "WHERE page_locator IS NULL AND page_number IS NOT NULL"));
    // A column added this way has no default, unlike in a fresh table: an insert that leaves out
    // `updated_at` stores NULL there.
    if (!had_updated_at) {
        // ADD COLUMN takes no CURRENT_TIMESTAMP default; the rows get their value right after.
        connection.execute(QStringLiteral("ALTER TABLE citations ADD COLUMN updated_at DATETIME"));
        connection.execute(QStringLiteral("UPDATE citations SET updated_at = COALESCE(created_at, CURRENT_TIMESTAMP)"));
    }
}

// A source whose OCR run kept pages unread was once left unprocessed while its row already named
// the run's searchable copy, so every start of the program converted that copy again. Such a row
// is marked processed, as a run marks it now, only on the ledger's evidence: an OCR run notes the
// digest of the copy it wrote under the copy's name, and no other writer notes a digest for a
// source's file that differs from the source's stored hash. The pages kept unread stay noted.
void mark_converted_copies(LoggingConnection& connection)
{
    // The rows are all fetched before the first UPDATE, so the query is not still reading sources
    // while they change. The digest is compared with the trimmed, lower-case stored hash, so a
    // difference in case or spacing does not count as a different file.
    const auto rows =
        connection
            .execute(QStringLiteral("SELECT s.id, s.file_path, f.name FROM sources s JOIN library_files f "
                                    "ON f.source_id = s.id WHERE s.ocr_required = 1 "
                                    "AND COALESCE(s.ocr_processed, 0) = 0 AND COALESCE(s.unreadable, 0) = 0 "
                                    "AND f.state = 'named' AND f.digest <> '' "
                                    "AND TRIM(COALESCE(s.file_hash, '')) <> '' "
                                    "AND f.digest <> LOWER(TRIM(s.file_hash))"))
            .fetchall();
    for (const Row& row : rows) {
        // A source can have several ledger rows, and only the one for the file it names now is
        // evidence. A path ending in "/paper.pdf" matches the ledger name "paper.pdf"; a row left
        // for an earlier file is passed over.
        if (QFileInfo(row.value(1).toString()).fileName() != row.value(2).toString())
            continue;
        connection.execute(QStringLiteral("UPDATE sources SET ocr_processed = 1 WHERE id = ?"), {row.value(0)});
    }
}

} // namespace

// The indexes come after the tables because CREATE INDEX needs its table to exist. Each statement
// says IF NOT EXISTS, so the list can be run again on a filled database, but for the same reason
// it does not update an old table.
QStringList main_statements()
{
    return QStringList{create_projects(),       create_sources(), create_project_sources(),
                       create_citations(),      CREATE_HIGHLIGHTS, CREATE_NOTES,
                       CREATE_PROJECT_NOTES,    CREATE_PAGE_PROFILES, CREATE_LIBRARY_FILES,
                       CREATE_LIBRARY_LEDGER,   CREATE_DATABASE_IDENTITY}
           + main_index_statements();
}

QString main_script()
{
    return join_script(main_statements());
}

// Kept apart from the main script, so initialize can run it after the migrations, and the repair,
// which repeats the main statements, does not include these tables.
QString semantic_script()
{
    return join_script({CREATE_SEMANTIC_PROJECT_STATE, CREATE_SEMANTIC_SOURCE_STATE,
                        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_semantic_project_state_model "
                                       "ON semantic_project_state(model_code, state)"),
                        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_semantic_source_state_model "
                                       "ON semantic_source_state(model_code, state)")});
}

// Must be kept in step with run_migrations: a new column list or rebuild belongs here too, or the
// change goes unannounced. A missing table is no reason for repair, since the main script simply
// creates it. The value clean-ups that run at each start, and mark_converted_copies, are not
// reported.
bool needs_repair(LoggingConnection& connection)
{
    if (table_exists(connection, QStringLiteral("project_notes"))) {
        // Without a projects table every note is an orphan (the script creates the table empty).
        const QString doomed = table_exists(connection, QStringLiteral("projects"))
                                   ? ORPHANED_PROJECT_NOTES + QStringLiteral(" OR ") + DUPLICATE_PROJECT_NOTES
                                   : QStringLiteral("1");
        if (connection.execute(QStringLiteral("SELECT 1 FROM project_notes WHERE ") + doomed + QStringLiteral(" LIMIT 1"))
                .fetchone())
            return true;
    }
    // `updated_at` is appended for citations because CITATIONS_ADDED leaves it out. Its
    // declaration is empty since only the names are compared here.
    const std::pair<QString, ColumnList> added[] = {
        {QStringLiteral("sources"), SOURCES_ADDED},
        {QStringLiteral("projects"), PROJECTS_ADDED},
        {QStringLiteral("project_sources"), PROJECT_SOURCES_ADDED},
        {QStringLiteral("citations"), CITATIONS_ADDED + ColumnList{{QStringLiteral("updated_at"), QString()}}},
        {QStringLiteral("highlights"), COLOR_ADDED},
        {QStringLiteral("notes"), COLOR_ADDED},
    };
    for (const auto& [table, columns] : added) {
        if (!table_exists(connection, table))
            continue;
        const QStringList existing = table_columns(connection, table);
        for (const auto& column : columns)
            if (!existing.contains(column.first))
                return true;
    }
    if (table_exists(connection, QStringLiteral("sources"))
        && !_constraint_has_all_languages(connection, QStringLiteral("sources")))
        return true;
    if (table_exists(connection, QStringLiteral("projects")) && !projects_checks_current(connection))
        return true;
    return needs_foreign_key_repair(connection);
}

// Expects the tables of the main script to exist. sources and projects come first because the
// foreign-key repair keeps them in place and its copy reads project_language; the remaining steps
// follow the repair so that they work on the tables that stay.
void run_migrations(LoggingConnection& connection)
{
    register_copy_functions(connection);
    migrate_sources(connection);
    migrate_projects(connection);
    repair_legacy_foreign_keys(connection);
    migrate_project_sources(connection);
    migrate_project_notes(connection);
    migrate_citations(connection);
    mark_converted_copies(connection);
    add_missing_columns(connection, QStringLiteral("highlights"), COLOR_ADDED);
    add_missing_columns(connection, QStringLiteral("notes"), COLOR_ADDED);
    // Repeats two statements of the main script; after initialize has run that script they find
    // both objects present and do nothing.
    connection.executescript(join_script({CREATE_PAGE_PROFILES, CREATE_PAGE_PROFILES_INDEX}));
}

// Meant to run at each start: on a new file it creates everything and the migrations find no rows
// to change, and on an old file the first script fills in missing tables so that the migrations
// can rely on them.
void initialize(LoggingConnection& connection)
{
    connection.executescript(main_script());
    run_migrations(connection);
    connection.executescript(semantic_script());
    // The table admits just the row with id 1, so on later starts the insert conflicts and is
    // ignored; the freshly made UUID is discarded and the stored identity stays. Id128 writes it
    // as 32 hexadecimal digits without braces or hyphens.
    connection.execute(QStringLiteral("INSERT OR IGNORE INTO database_identity (id, identity) VALUES (1, ?)"),
                       {QUuid::createUuid().toString(QUuid::Id128)});
    connection.commit();
}

// Returns an empty string when no identity row is stored, so callers should treat that as having
// no identity and not compare it as one. The table itself must exist, which initialize ensures.
QString database_identity(LoggingConnection& connection)
{
    const std::optional<Row> row =
        connection.execute(QStringLiteral("SELECT identity FROM database_identity WHERE id = 1")).fetchone();
    return row ? row->value(0).toString() : QString();
}

} // namespace velmoran::schema
