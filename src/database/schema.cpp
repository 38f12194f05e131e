#include "database/schema.h"

#include "database/db_manager.h"

#include <QList>

#include <utility>

namespace velmoran::schema {

namespace {

// ---- definitions -----------------------------------------------------------------------------

const QString CITATION_LANGUAGE_LIST = QStringLiteral("'tr', 'en', 'zh', 'es', 'de', 'fr', 'ru', 'ja', 'other'");
const QStringList CITATION_LANGUAGES = {
    QStringLiteral("en"), QStringLiteral("tr"), QStringLiteral("zh"), QStringLiteral("es"), QStringLiteral("de"),
    QStringLiteral("fr"), QStringLiteral("ru"), QStringLiteral("ja"), QStringLiteral("other")};
const QString STYLE_CODE_LIST = QStringLiteral("'APA7', 'MLA9', 'CHICAGO18AD', 'CHICAGO18NB', 'IEEE'");
const QStringList STYLE_CODES_FOLDED = {QStringLiteral("apa7"), QStringLiteral("mla9"), QStringLiteral("chicago18ad"),
                                        QStringLiteral("chicago18nb"), QStringLiteral("ieee")};
const QString SOURCE_TYPE_LIST = QStringLiteral(
    "'journal', 'book', 'chapter', 'thesis', 'conference', 'report', 'website', 'newspaper', 'encyclopedia'");
const QString READING_STATUS_LIST = QStringLiteral("'unread', 'reading', 'done'");
const QString NOTE_FORM_LIST = QStringLiteral("'full', 'short'");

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

const QString CREATE_PROJECT_NOTES = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS project_notes (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,\n"
    "    content TEXT DEFAULT '',\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")");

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

const QString CREATE_PAGE_PROFILES_INDEX =
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_pdf_page_profiles_hash ON pdf_page_number_profiles(file_hash)");

QStringList main_index_statements()
{
    return {QStringLiteral("CREATE INDEX IF NOT EXISTS idx_citations_ps ON citations(project_source_id)"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_highlights_ps ON highlights(project_source_id)"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notes_ps ON notes(project_source_id)"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_ps_project ON project_sources(project_id)"),
            CREATE_PAGE_PROFILES_INDEX};
}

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

QString join_script(const QStringList& statements)
{
    return statements.join(QStringLiteral(";\n")) + QStringLiteral(";\n");
}

// ---- text helpers (to be replaced by the shared text toolkit) --------------------------------

bool is_space(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x20) || u == 0x85 || u == 0xA0 || u == 0x1680
           || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F
           || u == 0x3000;
}

QString strip(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_space(text[begin]))
        ++begin;
    while (end > begin && is_space(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

QString casefold(const QString& text)
{
    return text.toCaseFolded();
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

bool contains_all_quoted(const QString& folded_sql, const QStringList& codes)
{
    for (const QString& code : codes) {
        if (!folded_sql.contains(QLatin1Char('\'') + code + QLatin1Char('\'')))
            return false;
    }
    return true;
}

bool _constraint_has_all_languages(LoggingConnection& connection, const QString& table)
{
    const QString sql = casefold(_table_sql(connection, table));
    return !sql.isEmpty() && contains_all_quoted(sql, CITATION_LANGUAGES);
}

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

// ---- value conversions used while copying rows -----------------------------------------------

QString non_negative_integer(const QString& column)
{
    return QStringLiteral("CASE WHEN %1 IS NULL THEN 0 WHEN CAST(%1 AS INTEGER) < 0 THEN 0 "
                          "ELSE CAST(%1 AS INTEGER) END")
        .arg(column);
}

QString flag(const QString& column)
{
    return QStringLiteral("CASE WHEN %1 IS NULL THEN 0 WHEN CAST(%1 AS INTEGER) <> 0 THEN 1 ELSE 0 END").arg(column);
}

QString lowered_language(const QString& column)
{
    return QStringLiteral("CASE WHEN LOWER(%1) IN (%2) THEN LOWER(%1) ELSE 'en' END").arg(column, CITATION_LANGUAGE_LIST);
}

QString one_of_or(const QString& column, const QString& list, const QString& fallback)
{
    return QStringLiteral("CASE WHEN %1 IN (%2) THEN %1 ELSE %3 END").arg(column, list, fallback);
}

// The SQL function the copies call; registered on the migrating connection.
const QString LANGUAGE_FUNCTION = QStringLiteral("velmoran_citation_language");

void register_language_function(LoggingConnection& connection)
{
    connection.create_function(LANGUAGE_FUNCTION, 1, [](const QVariantList& arguments) -> QVariant {
        const QVariant& value = arguments.value(0);
        if (!value.isValid())
            return QVariant();
        return normalize_citation_language_code(value.toString());
    });
}

// ---- table rebuild and foreign-key repair ----------------------------------------------------

// Runs `work` with foreign-key enforcement off and renames that leave other tables' references
// alone, inside one transaction: a failure rolls everything back, so no row is ever stranded in
// a renamed table. Enforcement is switched on again in every case.
template <typename Work>
void with_foreign_keys_off(LoggingConnection& connection, Work&& work)
{
    connection.commit();
    connection.execute(QStringLiteral("PRAGMA foreign_keys = OFF"));
    try {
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
        throw;
    }
    connection.execute(QStringLiteral("PRAGMA legacy_alter_table = OFF"));
    connection.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
}

struct CopiedColumn {
    QString name;
    QString expression;
};

void copy_rows(LoggingConnection& connection, const QString& target, const QString& backup,
               const QList<CopiedColumn>& columns)
{
    QStringList names;
    QStringList expressions;
    for (const CopiedColumn& column : columns) {
        names << column.name;
        expressions << column.expression;
    }
    connection.execute(QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4")
                           .arg(target, names.join(QStringLiteral(", ")), expressions.join(QStringLiteral(", ")), backup));
}

// The copy sets the new table's AUTOINCREMENT counter only to its highest copied id; ids of rows
// deleted before the move must not come back, so the old counter carries over.
void carry_sequence(LoggingConnection& connection, const QString& table, const QString& old_table)
{
    connection.execute(QStringLiteral("UPDATE sqlite_sequence SET seq = (SELECT seq FROM sqlite_sequence WHERE name = ?1) "
                                      "WHERE name = ?2 AND seq < (SELECT seq FROM sqlite_sequence WHERE name = ?1)"),
                       {old_table, table});
    connection.execute(QStringLiteral("INSERT INTO sqlite_sequence (name, seq) SELECT ?2, seq FROM sqlite_sequence "
                                      "WHERE name = ?1 AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = ?2)"),
                       {old_table, table});
}

void rebuild_table(LoggingConnection& connection, const QString& table, const QString& definition,
                   const QList<CopiedColumn>& columns)
{
    const QString old_table = table + QStringLiteral("_old");
    with_foreign_keys_off(connection, [&] {
        connection.execute(QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(table, old_table));
        connection.execute(definition);
        copy_rows(connection, table, old_table, columns);
        carry_sequence(connection, table, old_table);
        connection.execute(QStringLiteral("DROP TABLE %1").arg(old_table));
    });
}

// The old column when the old table has it, else `missing`.
QString column_or(const QStringList& existing, const QString& column, const QString& missing)
{
    return existing.contains(column) ? column : missing;
}

void rebuild_sources(LoggingConnection& connection)
{
    const QStringList old = table_columns(connection, QStringLiteral("sources"));
    const auto same = [&](const QString& column) { return CopiedColumn{column, column_or(old, column, QStringLiteral("NULL"))}; };
    const QList<CopiedColumn> columns = {
        same(QStringLiteral("id")),
        same(QStringLiteral("file_path")),
        same(QStringLiteral("file_hash")),
        {QStringLiteral("source_type"), one_of_or(QStringLiteral("source_type"), SOURCE_TYPE_LIST, QStringLiteral("'journal'"))},
        same(QStringLiteral("title")),
        same(QStringLiteral("authors")),
        same(QStringLiteral("year")),
        same(QStringLiteral("publication_date")),
        same(QStringLiteral("doi")),
        same(QStringLiteral("journal")),
        same(QStringLiteral("volume")),
        same(QStringLiteral("issue")),
        same(QStringLiteral("pages")),
        same(QStringLiteral("publisher")),
        same(QStringLiteral("publisher_location")),
        same(QStringLiteral("url")),
        same(QStringLiteral("accessed_date")),
        same(QStringLiteral("edition")),
        same(QStringLiteral("thesis_type")),
        same(QStringLiteral("editor")),
        same(QStringLiteral("isbn")),
        {QStringLiteral("citation_details"), QStringLiteral("COALESCE(citation_details, '{}')")},
        {QStringLiteral("language"), lowered_language(QStringLiteral("language"))},
        {QStringLiteral("ocr_processed"), QStringLiteral("COALESCE(%1, 0)").arg(column_or(old, QStringLiteral("ocr_processed"), QStringLiteral("NULL")))},
        {QStringLiteral("ocr_required"), QStringLiteral("COALESCE(ocr_required, 0)")},
        {QStringLiteral("unreadable"), QStringLiteral("COALESCE(unreadable, 0)")},
        same(QStringLiteral("unreadable_error")),
        same(QStringLiteral("created_at")),
        same(QStringLiteral("updated_at")),
    };
    rebuild_table(connection, QStringLiteral("sources"), create_sources(), columns);
}

void rebuild_projects(LoggingConnection& connection)
{
    const QList<CopiedColumn> columns = {
        {QStringLiteral("id"), QStringLiteral("id")},
        {QStringLiteral("name"), QStringLiteral("name")},
        {QStringLiteral("description"), QStringLiteral("description")},
        {QStringLiteral("citation_format"), one_of_or(QStringLiteral("citation_format"), STYLE_CODE_LIST, QStringLiteral("'APA7'"))},
        {QStringLiteral("project_language"), lowered_language(QStringLiteral("project_language"))},
        {QStringLiteral("bibliography_last_generated"), QStringLiteral("bibliography_last_generated")},
        {QStringLiteral("created_at"), QStringLiteral("created_at")},
        {QStringLiteral("updated_at"), QStringLiteral("updated_at")},
    };
    rebuild_table(connection, QStringLiteral("projects"), create_projects(), columns);
}

const QStringList REPAIRED_TABLES = {QStringLiteral("citations"), QStringLiteral("highlights"), QStringLiteral("notes"),
                                     QStringLiteral("project_notes"), QStringLiteral("project_sources")};

QString backup_name(const QString& table)
{
    return table + QStringLiteral("_fk_old");
}

const QString NOW = QStringLiteral("CURRENT_TIMESTAMP");

QList<CopiedColumn> project_sources_copy(const QStringList& old)
{
    const auto or_zero = [&](const QString& column, QString (*convert)(const QString&)) {
        return CopiedColumn{column, old.contains(column) ? convert(column) : QStringLiteral("0")};
    };
    const QString language = QStringLiteral("title_translation_language");
    return {
        {QStringLiteral("id"), QStringLiteral("id")},
        {QStringLiteral("project_id"), QStringLiteral("project_id")},
        {QStringLiteral("source_id"), QStringLiteral("source_id")},
        {QStringLiteral("reading_status"),
         one_of_or(column_or(old, QStringLiteral("reading_status"), QStringLiteral("NULL")), READING_STATUS_LIST, QStringLiteral("'unread'"))},
        {QStringLiteral("tags"), QStringLiteral("COALESCE(%1, '[]')").arg(column_or(old, QStringLiteral("tags"), QStringLiteral("NULL")))},
        {QStringLiteral("title_translation"), column_or(old, QStringLiteral("title_translation"), QStringLiteral("NULL"))},
        {language, old.contains(language) ? QStringLiteral("%1(%2)").arg(LANGUAGE_FUNCTION, language) : QStringLiteral("NULL")},
        or_zero(QStringLiteral("last_viewed_page"), non_negative_integer),
        or_zero(QStringLiteral("index_attempt_count"), non_negative_integer),
        or_zero(QStringLiteral("index_auto_retry_done"), flag),
        or_zero(QStringLiteral("index_blocked_after_failure"), flag),
        {QStringLiteral("index_last_error_key"),
         QStringLiteral("COALESCE(%1, '')").arg(column_or(old, QStringLiteral("index_last_error_key"), QStringLiteral("NULL")))},
        {QStringLiteral("added_at"), QStringLiteral("COALESCE(%1, %2)").arg(column_or(old, QStringLiteral("added_at"), QStringLiteral("NULL")), NOW)},
    };
}

QList<CopiedColumn> project_notes_copy(const QStringList& old)
{
    return {
        {QStringLiteral("id"), QStringLiteral("id")},
        {QStringLiteral("project_id"), QStringLiteral("project_id")},
        {QStringLiteral("content"), QStringLiteral("COALESCE(%1, '')").arg(column_or(old, QStringLiteral("content"), QStringLiteral("NULL")))},
        {QStringLiteral("updated_at"), QStringLiteral("COALESCE(%1, %2)").arg(column_or(old, QStringLiteral("updated_at"), QStringLiteral("NULL")), NOW)},
    };
}

// `updated_at` from the backup's own, else its `created_at`, else now.
QString updated_at_copy(const QStringList& old)
{
    const QString created = column_or(old, QStringLiteral("created_at"), QStringLiteral("NULL"));
    if (old.contains(QStringLiteral("updated_at")))
        return QStringLiteral("COALESCE(updated_at, %1, %2)").arg(created, NOW);
    return QStringLiteral("COALESCE(%1, %2)").arg(created, NOW);
}

QString created_at_copy(const QStringList& old)
{
    return QStringLiteral("COALESCE(%1, %2)").arg(column_or(old, QStringLiteral("created_at"), QStringLiteral("NULL")), NOW);
}

QList<CopiedColumn> citations_copy(const QStringList& old)
{
    QList<CopiedColumn> columns = {
        {QStringLiteral("id"), QStringLiteral("id")},
        {QStringLiteral("project_source_id"), QStringLiteral("project_source_id")},
        {QStringLiteral("copied_text"), QStringLiteral("copied_text")},
        {QStringLiteral("page_number"), QStringLiteral("page_number")},
        {QStringLiteral("page_locator"),
         column_or(old, QStringLiteral("page_locator"), QStringLiteral("CAST(page_number AS TEXT)"))},
        {QStringLiteral("is_paraphrase"),
         QStringLiteral("COALESCE(%1, 0)").arg(column_or(old, QStringLiteral("is_paraphrase"), QStringLiteral("NULL")))},
    };
    for (const char* name : {"apa7_inline", "apa7_bibliography", "mla9_inline", "mla9_bibliography", "chicago18ad_inline",
                             "chicago18ad_bibliography", "chicago18nb_note_number", "chicago18nb_note_form",
                             "chicago18nb_note", "chicago18nb_bibliography", "ieee_inline", "ieee_bibliography"}) {
        const QString column = QString::fromLatin1(name);
        QString expression = column_or(old, column, QStringLiteral("NULL"));
        if (column == QLatin1String("chicago18nb_note_form") && old.contains(column))
            expression = one_of_or(column, NOTE_FORM_LIST, QStringLiteral("NULL"));
        columns.append({column, expression});
    }
    columns.append({QStringLiteral("created_at"), created_at_copy(old)});
    columns.append({QStringLiteral("updated_at"), updated_at_copy(old)});
    return columns;
}

QList<CopiedColumn> highlights_copy(const QStringList& old)
{
    QList<CopiedColumn> columns;
    for (const char* name : {"id", "project_source_id", "page_number", "rect_x0", "rect_y0", "rect_x1", "rect_y1",
                             "highlighted_text"})
        columns.append({QString::fromLatin1(name), QString::fromLatin1(name)});
    columns.append({QStringLiteral("color"), column_or(old, QStringLiteral("color"), QStringLiteral("NULL"))});
    columns.append({QStringLiteral("created_at"), created_at_copy(old)});
    return columns;
}

QList<CopiedColumn> notes_copy(const QStringList& old)
{
    QList<CopiedColumn> columns = {
        {QStringLiteral("id"), QStringLiteral("id")},
        {QStringLiteral("project_source_id"), QStringLiteral("project_source_id")},
        {QStringLiteral("page_number"), QStringLiteral("page_number")},
        {QStringLiteral("note_text"), QStringLiteral("note_text")},
        {QStringLiteral("color"), column_or(old, QStringLiteral("color"), QStringLiteral("NULL"))},
        {QStringLiteral("pos_x"), column_or(old, QStringLiteral("pos_x"), QStringLiteral("NULL"))},
        {QStringLiteral("pos_y"), column_or(old, QStringLiteral("pos_y"), QStringLiteral("NULL"))},
        {QStringLiteral("created_at"), created_at_copy(old)},
        {QStringLiteral("updated_at"), updated_at_copy(old)},
    };
    return columns;
}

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

void repair_legacy_foreign_keys(LoggingConnection& connection)
{
    if (!needs_foreign_key_repair(connection))
        return;
    with_foreign_keys_off(connection, [&] {
        QStringList backups;
        for (const QString& table : REPAIRED_TABLES) {
            if (table_exists(connection, table)) {
                connection.execute(QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(table, backup_name(table)));
                backups << table;
            }
        }
        // The main script once more, statement by statement so that it stays in this transaction.
        for (const QString& statement : main_statements())
            connection.execute(statement);

        using CopyPlan = QList<CopiedColumn> (*)(const QStringList&);
        const QList<std::pair<QString, CopyPlan>> copies = {
            {QStringLiteral("project_sources"), project_sources_copy},
            {QStringLiteral("project_notes"), project_notes_copy},
            {QStringLiteral("citations"), citations_copy},
            {QStringLiteral("highlights"), highlights_copy},
            {QStringLiteral("notes"), notes_copy},
        };
        for (const auto& [table, plan] : copies) {
            if (!backups.contains(table))
                continue;
            copy_rows(connection, table, backup_name(table), plan(table_columns(connection, backup_name(table))));
            carry_sequence(connection, table, backup_name(table));
        }
        for (const QString& table : REPAIRED_TABLES) {
            if (backups.contains(table))
                connection.execute(QStringLiteral("DROP TABLE %1").arg(backup_name(table)));
        }
        // The renamed tables took their indexes along, so the script above skipped those names;
        // with the backups gone they can be created on the new tables.
        for (const QString& statement : main_index_statements())
            connection.execute(statement);
    });
}

// ---- the migrations in order -----------------------------------------------------------------

void migrate_sources(LoggingConnection& connection)
{
    add_missing_columns(connection, QStringLiteral("sources"),
                        {{QStringLiteral("file_hash"), QStringLiteral("TEXT")},
                         {QStringLiteral("publication_date"), QStringLiteral("TEXT")},
                         {QStringLiteral("thesis_type"), QStringLiteral("TEXT")},
                         {QStringLiteral("isbn"), QStringLiteral("TEXT")},
                         {QStringLiteral("citation_details"), QStringLiteral("TEXT NOT NULL DEFAULT '{}'")},
                         {QStringLiteral("language"), QStringLiteral("TEXT DEFAULT 'en'")},
                         {QStringLiteral("ocr_required"), QStringLiteral("INTEGER DEFAULT 0")},
                         {QStringLiteral("unreadable"), QStringLiteral("INTEGER DEFAULT 0")},
                         {QStringLiteral("unreadable_error"), QStringLiteral("TEXT")}});
    if (!_constraint_has_all_languages(connection, QStringLiteral("sources")))
        rebuild_sources(connection);
}

void migrate_projects(LoggingConnection& connection)
{
    add_missing_columns(connection, QStringLiteral("projects"),
                        {{QStringLiteral("bibliography_last_generated"), QStringLiteral("DATETIME")},
                         {QStringLiteral("project_language"), QStringLiteral("TEXT NOT NULL DEFAULT 'en'")}});
    const QString sql = casefold(_table_sql(connection, QStringLiteral("projects")));
    const bool current = contains_all_quoted(sql, CITATION_LANGUAGES) && contains_all_quoted(sql, STYLE_CODES_FOLDED);
    if (!current)
        rebuild_projects(connection);
}

void migrate_project_sources(LoggingConnection& connection)
{
    add_missing_columns(connection, QStringLiteral("project_sources"),
                        {{QStringLiteral("title_translation"), QStringLiteral("TEXT")},
                         {QStringLiteral("title_translation_language"), QStringLiteral("TEXT")},
                         {QStringLiteral("last_viewed_page"), QStringLiteral("INTEGER DEFAULT 0")},
                         {QStringLiteral("index_attempt_count"), QStringLiteral("INTEGER DEFAULT 0")},
                         {QStringLiteral("index_auto_retry_done"), QStringLiteral("INTEGER DEFAULT 0")},
                         {QStringLiteral("index_blocked_after_failure"), QStringLiteral("INTEGER DEFAULT 0")},
                         {QStringLiteral("index_last_error_key"), QStringLiteral("TEXT DEFAULT ''")}});
    connection.execute(QStringLiteral("UPDATE project_sources SET last_viewed_page = %1, index_attempt_count = %2, "
                                      "index_auto_retry_done = %3, index_blocked_after_failure = %4, "
                                      "index_last_error_key = COALESCE(index_last_error_key, '')")
                           .arg(non_negative_integer(QStringLiteral("last_viewed_page")),
                                non_negative_integer(QStringLiteral("index_attempt_count")),
                                flag(QStringLiteral("index_auto_retry_done")),
                                flag(QStringLiteral("index_blocked_after_failure"))));
}

void migrate_project_notes(LoggingConnection& connection)
{
    connection.execute(QStringLiteral(
        "DELETE FROM project_notes WHERE NOT EXISTS (SELECT 1 FROM projects WHERE projects.id = project_notes.project_id)"));
    connection.execute(QStringLiteral(
        "DELETE FROM project_notes WHERE id NOT IN (SELECT MAX(id) FROM project_notes GROUP BY project_id)"));
    connection.execute(
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS idx_project_notes_project ON project_notes(project_id)"));
}

void migrate_citations(LoggingConnection& connection)
{
    const bool had_updated_at = _table_has_column(connection, QStringLiteral("citations"), QStringLiteral("updated_at"));
    add_missing_columns(connection, QStringLiteral("citations"),
                        {{QStringLiteral("page_locator"), QStringLiteral("TEXT")},
                         {QStringLiteral("chicago18ad_inline"), QStringLiteral("TEXT")},
                         {QStringLiteral("chicago18ad_bibliography"), QStringLiteral("TEXT")},
                         {QStringLiteral("chicago18nb_note_number"), QStringLiteral("INTEGER")},
                         {QStringLiteral("chicago18nb_note_form"), QStringLiteral("TEXT")},
                         {QStringLiteral("chicago18nb_note"), QStringLiteral("TEXT")},
                         {QStringLiteral("chicago18nb_bibliography"), QStringLiteral("TEXT")},
                         {QStringLiteral("ieee_inline"), QStringLiteral("TEXT")},
                         {QStringLiteral("ieee_bibliography"), QStringLiteral("TEXT")}});
    connection.execute(QStringLiteral("UPDATE citations SET page_locator = CAST(page_number AS TEXT) "
                                      "WHERE page_locator IS NULL AND page_number IS NOT NULL"));
    if (!had_updated_at) {
        // ADD COLUMN takes no CURRENT_TIMESTAMP default; the rows get their value right after.
        connection.execute(QStringLiteral("ALTER TABLE citations ADD COLUMN updated_at DATETIME"));
        connection.execute(QStringLiteral("UPDATE citations SET updated_at = COALESCE(created_at, CURRENT_TIMESTAMP)"));
    }
}

} // namespace

QStringList main_statements()
{
    return QStringList{create_projects(),       create_sources(), create_project_sources(),
                       create_citations(),      CREATE_HIGHLIGHTS, CREATE_NOTES,
                       CREATE_PROJECT_NOTES,    CREATE_PAGE_PROFILES}
           + main_index_statements();
}

QString main_script()
{
    return join_script(main_statements());
}

QString semantic_script()
{
    return join_script({CREATE_SEMANTIC_PROJECT_STATE, CREATE_SEMANTIC_SOURCE_STATE,
                        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_semantic_project_state_model "
                                       "ON semantic_project_state(model_code, state)"),
                        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_semantic_source_state_model "
                                       "ON semantic_source_state(model_code, state)")});
}

void run_migrations(LoggingConnection& connection)
{
    register_language_function(connection);
    migrate_sources(connection);
    migrate_projects(connection);
    repair_legacy_foreign_keys(connection);
    migrate_project_sources(connection);
    migrate_project_notes(connection);
    migrate_citations(connection);
    add_missing_columns(connection, QStringLiteral("highlights"), {{QStringLiteral("color"), QStringLiteral("TEXT")}});
    add_missing_columns(connection, QStringLiteral("notes"), {{QStringLiteral("color"), QStringLiteral("TEXT")}});
    connection.executescript(join_script({CREATE_PAGE_PROFILES, CREATE_PAGE_PROFILES_INDEX}));
}

void initialize(LoggingConnection& connection)
{
    connection.executescript(main_script());
    run_migrations(connection);
    connection.executescript(semantic_script());
    connection.commit();
}

QString normalize_citation_language_code(const QString& value, const QString& fallback)
{
    const QString code = strip(value).toLower();
    if (CITATION_LANGUAGES.contains(code))
        return code;
    QString folded_fallback = strip(fallback).toLower();
    if (folded_fallback.isEmpty())
        folded_fallback = QStringLiteral("en");
    return CITATION_LANGUAGES.contains(folded_fallback) ? folded_fallback : QStringLiteral("en");
}

} // namespace velmoran::schema
