/*
 * Exercises how a semantic index is judged usable, loaded, checked against live sources and
 * compared with the project, using real files and a real database under temporary storage. The
 * fixture's helpers insert projects and sources, write an index key by key as a checkpoint, and
 * either leave it there or rename it to the published path. The tests then damage files, edit rows
 * or grow the checkpoint, and ask the same questions again. Database, model probe, usability memo
 * and installed services are shared by the whole process, so each test makes its own projects and
 * puts back the global state it changes.
 */
#include "core/log.h"
#include "core/manager_test_support.h"
#include "core/semantic_index_delta.h"
#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_services.h"
#include "core/semantic_state.h"
#include "database/db_manager.h"
#include "support/temp_storage.h"
#include "util/json_text.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace velmoran;
using namespace velmoran::semantic_search;
using namespace velmoran::test;

namespace {

// The model code that make_project enables and that index paths, plans and delta calls use. They
// have to agree, or the index would be written for one model and looked up for another.
const QString E5 = QStringLiteral("E5L_QINT8");
const QString NO_USABLE = QStringLiteral("No usable semantic index is available.");

// Gives a repeatable vector of 1024 components for a seed. Component d starts as sin(seed * 13 + d
// * 0.37), so another seed shifts the phase and gives another direction, and the whole is then
// divided by its length.
std::vector<float> unit_vector(int seed)
{
    std::vector<float> values(1024);
    // Summed in double so that rounding over 1024 additions stays small. The sum cannot be zero
    // here, because sine samples 0.37 apart are not all zero, so the division below is defined.
    double squares = 0.0;
    for (int d = 0; d < 1024; ++d) {
        values[std::size_t(d)] = float(std::sin(seed * 13.0 + d * 0.37));
        squares += double(values[std::size_t(d)]) * values[std::size_t(d)];
    }
    for (float& v : values)
        v = float(v / std::sqrt(squares));
    return values;
}

// One chunk record as the builder writes it, reduced to the fields the readers look at.
struct ChunkRow {
    // Selects the checkpoint key the row is filed under, but only for types other than
    // project_note; write_index looks at the type first.
    qint64 project_source_id = 0;  // 0: the project note
    qint64 source_id = 0;
    int page = 0;
    QString type = QStringLiteral("pdf_text");
    QString paragraph;
    QString text;
};

// A project note belongs to no source and no page, so those three fields become JSON null rather
// than 0. The paragraph id is written as an empty string when the row has none.
Json record_of(const ChunkRow& row)
{
    Json record = Json::object();
    const bool note = row.type == QLatin1String("project_note");
    record["source_id"] = note ? Json() : Json(row.source_id);
    record["project_source_id"] = note ? Json() : Json(row.project_source_id);
    record["source_title"] = "Title";
    record["page_number"] = note ? Json() : Json(row.page);
    record["content_type"] = json::to_utf8(row.type);
    record["chunk_text"] = json::to_utf8(row.text);
    record["paragraph_id"] = json::to_utf8(row.paragraph);
    return record;
}

// A file that cannot be opened gives the same empty result as an empty file, so callers notice a
// missing file only through what they do with the bytes.
QByteArray read_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The default mode truncates, so the bytes replace the file; pass Append to add to it. A failing
// check marks the test as failed but returns only from this helper, and the calling test runs on.
void write_bytes(const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile file(path);
    QVERIFY(file.open(mode));
    QCOMPARE(file.write(bytes), bytes.size());
}

QString error_of(const std::function<void()>& run)
{
    try {
        run();
    } catch (const Error& error) {
        return error.message();
    }
    return QStringLiteral("<none>");
}

} // namespace

// Qt Test runs initTestCase once, then init before each test slot. The database is not reset
// between slots, so a test must work only with ids it created itself.
class TestSemanticIndexUsability : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    QTemporaryDir _files;
    // Numbers the source files across all tests, which keeps both their paths and their contents
    // distinct.
    int _counter = 0;

    // With enable false the project has only its row in projects, which lets a test tell "never
    // enabled" from "enabled, then disabled".
    qint64 make_project(bool enable = true)
    {
        const qint64 project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('P')"));
        if (enable)
            SemanticStateService::enable_project(project, E5);
        return project;
    }

    // Links a new source with a small file of its own; returns the project source id.
    qint64 add_source(qint64 project)
    {
        const QString path = _files.filePath(QStringLiteral("s%1.pdf").arg(++_counter));
        write_bytes(path, QByteArray("%PDF-1.4 ") + QByteArray::number(_counter));
        const qint64 source = execute_insert(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', 'T')"), {path});
        return execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                              {project, source});
    }

    // Reads the link row, so call it while the link still exists; rows_of depends on it too.
    qint64 source_of(qint64 project_source) const
    {
        return scalar(QStringLiteral("SELECT source_id FROM project_sources WHERE id = ?"), {project_source}).toLongLong();
    }

    // Both paths are computed, not looked up: the checkpoint path is derived from the published
    // one, and neither directory need exist.
    QString published(qint64 project) const { return SemanticStateService::index_path(project, E5); }
    QString checkpoint(qint64 project) const { return SemanticIndexManager::_checkpoint_path(published(project)); }

    // Writes a checkpoint at `directory` whose source hashes are the project's current signatures;
    // each key gets the rows given for it, in key order. `finish` completes it.
    void write_index(qint64 project, const QString& directory, const QList<ChunkRow>& rows, bool finish = true)
    {
        CheckpointPlan plan;
        plan.project_id = project;
        plan.model_code = E5;
        // The order of this loop fixes the row numbers of the index: rows come out grouped by
        // source in this order with the note last, whatever order the caller listed them in.
        for (const ProjectSourceRow& source : SemanticIndexManager::_project_sources(project)) {
            const QString key = QString::number(source.project_source_id);
            // Signatures are taken from the database at this moment. Highlights, notes and titles
            // that should count as indexed must be inserted before the index is written; later
            // edits make the stored hash stale.
            plan.source_hashes[key.toStdString()] = SemanticIndexManager::_source_signature(source).toStdString();
            plan.ordered_keys << key;
        }
        plan.source_hashes["project_note"] =
            SemanticIndexManager::_project_note_hash(SemanticIndexManager::_project_note(project)).toStdString();
        plan.ordered_keys << QStringLiteral("project_note");
        plan.build_plan_hash = QStringLiteral("plan");
        // Starts from an empty place, so that a second call for the same project cannot mix its
        // rows with those of an earlier checkpoint.
        QDir(directory).removeRecursively();
        Json manifest = create_checkpoint(directory, plan);
        // Runs on across keys, so each row of the index has its own vector: with two rows under
        // the first key and one under the second, the seeds are 1, 2 and 3.
        int seed = 0;
        for (const QString& key : plan.ordered_keys) {
            std::vector<Json> records;
            std::vector<std::vector<float>> vectors;
            for (const ChunkRow& row : rows) {
                const QString row_key = row.type == QLatin1String("project_note") ? QStringLiteral("project_note")
                                                                                 : QString::number(row.project_source_id);
                // A row whose link is not among the project's sources matches no key and is left
                // out without an error.
                if (row_key != key)
                    continue;
                records.push_back(record_of(row));
                vectors.push_back(unit_vector(++seed));
            }
            // Keys without rows are appended as well, so finalize_checkpoint finds every ordered
            // key done. Each call returns the manifest that the next one must be given.
            manifest = append_checkpoint_key(directory, manifest, key, records, vectors);
        }
        // Without this step the directory remains an unfinished checkpoint whose appended keys are
        // nevertheless committed.
        if (finish)
            finalize_checkpoint(directory, manifest, plan.ordered_keys);
    }

    // A complete index moved to the published place, as a finished build leaves it.
    void publish(qint64 project, const QList<ChunkRow>& rows)
    {
        write_index(project, checkpoint(project), rows);
        // The old index has to go first, because QDir::rename does not replace an existing
        // directory. After the rename no checkpoint is left, so only the published index can
        // answer.
        QDir(published(project)).removeRecursively();
        QVERIFY(QDir().rename(checkpoint(project), published(project)));
    }

    // Texts differ by position and link, as in "Passage 0 of link 7.", and each row takes its
    // paragraph id from the page, "p0" by default. Asking for a larger count repeats the earlier
    // rows and adds to them.
    QList<ChunkRow> rows_of(qint64 project_source, int count, int page = 0)
    {
        QList<ChunkRow> rows;
        for (int i = 0; i < count; ++i)
            rows << ChunkRow{project_source, source_of(project_source), page, QStringLiteral("pdf_text"),
                        QStringLiteral("p%1").arg(page), QStringLiteral("Passage %1 of link %2.").arg(i).arg(project_source)};
        return rows;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        // The schema must exist before the first insert of any test.
        DatabaseManager::initialize_schema();
        // The probe says yes to every model code, so results depend on the index files and
        // database rows and not on what is installed on the machine.
        SemanticStateService::set_model_probe([](const QString&) { return true; });
    }

    // Drops remembered answers before every test, so a check cannot pass on a result left by the
    // previous one.
    void init() { clear_index_usability_memo(); }

    // Which directory answers, per what lies on disk and what the project row says.
    void usable_index_follows_the_row_and_the_directories()
    {
        // No index directory at all.
        const qint64 bare = make_project();
        add_source(bare);
        // The project is enabled and has a source, so the missing directory alone accounts for
        // these negative answers. The yes/no questions return false or nothing, while resolving
        // throws.
        QVERIFY(!has_usable_index(bare));
        QVERIFY(!usable_model_code(bare));
        QVERIFY(!has_model_index(bare, E5));
        QCOMPARE(error_of([&] { _resolve_usable_index(bare); }), NO_USABLE);

        // A published index of 0 rows yields to a checkpoint with 5 committed rows.
        const qint64 growing = make_project();
        const qint64 link = add_source(growing);
        publish(growing, {});
        // The checkpoint is written after publishing because publish builds in that same directory
        // and renames it away; in the other order these five rows would be lost.
        write_index(growing, checkpoint(growing), rows_of(link, 5), false);
        QVERIFY(has_usable_index(growing));
        QCOMPARE(usable_model_code(growing), std::optional<QString>(E5));
        const UsableIndex index = _resolve_usable_index(growing);
        QCOMPARE(index.directory, checkpoint(growing));
        QCOMPARE(index.records->size(), std::size_t(5));
        // The variant that returns metadata has to choose the same directory as the full one, or
        // row numbers from one could be applied to the other's rows.
        QCOMPARE(_resolve_usable_index_metadata(growing).directory, checkpoint(growing));
        QVERIFY(!has_model_index(growing, E5));  // the published one has no rows; checkpoints never count

        // A row revision other than the catalogue's: nothing is usable, the model index still is.
        const qint64 revised = make_project();
        const qint64 revised_link = add_source(revised);
        publish(revised, rows_of(revised_link, 2));
        QVERIFY(has_usable_index(revised));
        // Only the project's row changes; the manifest and files stay as they were. This separates
        // has_usable_index, which heeds the row, from has_model_index, which still finds the
        // directory.
        execute_commit(QStringLiteral("UPDATE semantic_project_state SET model_revision = 'other' WHERE project_id = ?"),
                       {revised});
        QVERIFY(!has_usable_index(revised));
        QVERIFY(!usable_model_code(revised));
        QVERIFY(has_model_index(revised, E5));
        QVERIFY(!has_model_index(revised, QStringLiteral("BGEM3_FP32")));
        // An unknown model code must give a plain false; an exception escaping here would fail the
        // test.
        QVERIFY(!has_model_index(revised, QStringLiteral("NO_SUCH_MODEL")));

        // A disabled project with a valid index.
        const qint64 disabled = make_project();
        const qint64 disabled_link = add_source(disabled);
        publish(disabled, rows_of(disabled_link, 2));
        // Disabling leaves the index files in place, as the has_model_index check below shows, so
        // the refusal comes from the project's state.
        SemanticStateService::disable_project(disabled);
        QVERIFY(!has_usable_index(disabled));
        QVERIFY(has_model_index(disabled, E5));
        QCOMPARE(error_of([&] { _resolve_usable_index_metadata(disabled); }),
                 QStringLiteral("Semantic search is not enabled for this project."));
        const qint64 never = make_project(false);
        QCOMPARE(error_of([&] { _resolve_usable_index(never); }),
                 QStringLiteral("Semantic search is not enabled for this project."));
    }

    // Damage to a published index gives way to a passing checkpoint, else to no index at all.
    void damaged_published_index_gives_way()
    {
        // One way to spoil a published index; apply is given the index directory and changes a
        // single file in it.
        struct Damage {
            const char* name;
            std::function<void(const QString& directory)> apply;
        };
        const QList<Damage> damages{
            {"truncated vectors",
             [](const QString& directory) {
                 QFile file(QDir(directory).filePath(QString::fromLatin1(VECTORS_FILE)));
                 // ReadWrite keeps the contents, whereas WriteOnly would truncate the file on
                 // opening and test an empty file instead of one that is two bytes short.
                 QVERIFY(file.open(QIODevice::ReadWrite));
                 QVERIFY(file.resize(file.size() - 2));
             }},
            {"garbage chunk line",
             [](const QString& directory) {
                 const QString path = QDir(directory).filePath(QString::fromLatin1(CHUNKS_FILE));
                 QByteArray bytes = read_bytes(path);
                 // Replaces the first line up to but not including its newline. The file keeps its
                 // three lines, so only the parsing of line one can reveal the damage.
                 bytes.replace(0, bytes.indexOf('\n'), "{not json");
                 write_bytes(path, bytes);
             }},
            {"damaged full-text table",
             [](const QString& directory) {
                 write_bytes(QDir(directory).filePath(QString::fromLatin1(LEXICAL_FILE)),
                             QByteArray(4096, 'x'));
             }},
        };
        for (const Damage& damage : damages) {
            const qint64 project = make_project();
            const qint64 link = add_source(project);
            publish(project, rows_of(link, 3));
            // This call also fills the memo with a positive answer, without which the check after
            // the damage would not show that the memo is refreshed.
            QVERIFY2(has_usable_index(project), damage.name);
            damage.apply(published(project));
            // The memo notices the change of the files without being told. Usability is answered
            // without reading the chunk lines: a garbage line shows only where they are loaded.
            QCOMPARE(has_usable_index(project), QByteArray(damage.name) == "garbage chunk line");
            QCOMPARE(error_of([&] { _resolve_usable_index(project); }), NO_USABLE);
            QCOMPARE(error_of([&] { _resolve_usable_index_metadata(project); }), NO_USABLE);
            QCOMPARE(error_of([&] { context_for_result(project, 0); }), NO_USABLE);

            // The damaged published directory stays where it is. The unfinished checkpoint beside
            // it has two committed rows, and that is enough for it to be chosen.
            write_index(project, checkpoint(project), rows_of(link, 2), false);
            QVERIFY2(has_usable_index(project), damage.name);
            QCOMPARE(_resolve_usable_index(project).directory, checkpoint(project));
        }
    }

    // A checkpoint that grows is read up to its committed count, before and after each commit.
    void growing_checkpoint_serves_only_committed_rows()
    {
        const qint64 project = make_project();
        const qint64 first = add_source(project);
        const qint64 second = add_source(project);
        CheckpointPlan plan;
        plan.project_id = project;
        plan.model_code = E5;
        // These hashes are arbitrary letters, not signatures of the sources. The index still
        // resolves, since matching against live sources is a separate question, put by
        // _currently_valid_index_rows.
        plan.source_hashes = Json{{std::to_string(first), "a"}, {std::to_string(second), "b"}, {"project_note", "c"}};
        plan.ordered_keys = {QString::number(first), QString::number(second), QStringLiteral("project_note")};
        const QString directory = checkpoint(project);
        Json manifest = create_checkpoint(directory, plan);
        // A checkpoint that has been created but holds no committed rows does not count as usable.
        QVERIFY(!has_usable_index(project));
        // The two records are passages 0 and 1 of the first link; records and vectors are paired
        // by position, so both lists need the same length.
        manifest = append_checkpoint_key(directory, manifest, QString::number(first),
                                         {record_of(rows_of(first, 1)[0]), record_of(rows_of(first, 2)[1])},
                                         {unit_vector(1), unit_vector(2)});
        QCOMPARE(_resolve_usable_index(project).records->size(), std::size_t(2));

        // A torn tail: vectors and a chunk line beyond the commit point.
        QByteArray vector_tail(1024 * 2, '\0');
        // Appends to the files directly and leaves the manifest alone, as an append interrupted
        // before its commit would. Readers must therefore take their row count from the manifest,
        // still 2, and not from the file's length.
        write_bytes(QDir(directory).filePath(QString::fromLatin1(VECTORS_FILE)), vector_tail, QIODevice::Append);
        write_bytes(QDir(directory).filePath(QString::fromLatin1(CHUNKS_FILE)),
                    json::dump_bytes(record_of(rows_of(second, 1)[0])) + "\n", QIODevice::Append);
        const UsableIndex torn = _resolve_usable_index(project);
        QCOMPARE(torn.records->size(), std::size_t(2));
        QCOMPARE(torn.manifest.at("chunk_count").get<int>(), 2);

        // Repair is given the manifest of the last commit and runs before the next append, so the
        // count goes from 2 to 3 and the stray line is not taken for a row.
        repair_checkpoint_tail(directory, manifest);
        manifest = append_checkpoint_key(directory, manifest, QString::number(second),
                                         {record_of(rows_of(second, 1)[0])}, {unit_vector(3)});
        // Resolved again without clearing the memo, so the new commit has to be noticed from the
        // files.
        const UsableIndex grown = _resolve_usable_index(project);
        QCOMPARE(grown.records->size(), std::size_t(3));
        QCOMPARE(grown.manifest.at("chunk_count").get<int>(), 3);
    }

    // The project-wide reading gives each source the signature the one-source reading gives,
    // with highlights and notes kept to their own source and to the project.
    void source_signatures_of_a_project_match_each_source()
    {
        const qint64 project = make_project();
        const qint64 other_project = make_project();
        const qint64 marked = add_source(project);
        const qint64 bare = add_source(project);
        const qint64 noted = add_source(project);
        const qint64 elsewhere = add_source(other_project);
        const QString highlight = QStringLiteral(
            "INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, rect_x1, rect_y1, highlighted_text) "
            "VALUES (?, ?, 0, 0, 1, 1, ?)");
        const QString note = QStringLiteral("INSERT INTO notes (project_source_id, page_number, note_text) VALUES (?, ?, ?)");
        // The highlights go in out of page order and with one of another project between them, so
        // a project-wide query that grouped or ordered rows differently from the one-source query
        // would give another signature.
        execute_insert(highlight, {marked, 2, QStringLiteral("second")});
        execute_insert(highlight, {elsewhere, 1, QStringLiteral("other project")});
        execute_insert(highlight, {marked, 1, QStringLiteral("first")});
        execute_insert(note, {noted, 3, QStringLiteral("a note")});
        // This source has both a highlight and a note, noted has only a note and bare has neither,
        // which covers the combinations that matter when the rows are gathered.
        execute_insert(note, {marked, 0, QStringLiteral("front matter")});

        const std::map<qint64, QString> signatures = SemanticIndexManager::_source_signatures(project);
        std::map<qint64, QString> one_by_one;
        for (const ProjectSourceRow& source : SemanticIndexManager::_project_sources(project))
            one_by_one[source.project_source_id] = SemanticIndexManager::_source_signature(source);
        QCOMPARE(signatures, one_by_one);
        QCOMPARE(signatures.size(), std::size_t(3));
        QVERIFY(signatures.at(marked) != signatures.at(bare));
        QVERIFY(signatures.at(noted) != signatures.at(bare));
        QVERIFY(!signatures.contains(elsewhere));
    }

    // Rows stay searchable only while their source (or the project note) is unchanged.
    void currently_valid_rows_drop_changed_sources()
    {
        const qint64 project = make_project();
        const qint64 kept = add_source(project);
        const qint64 edited = add_source(project);
        // The highlight and the project note exist before publishing, so they are part of the
        // stored hashes and the updates further down count as changes.
        execute_insert(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, rect_x1, "
                                      "rect_y1, highlighted_text) VALUES (?, 0, 0, 0, 1, 1, 'first')"),
                       {edited});
        execute_insert(QStringLiteral("INSERT INTO project_notes (project_id, content) VALUES (?, 'note')"), {project});
        QList<ChunkRow> rows = rows_of(kept, 2) + rows_of(edited, 2);
        rows << ChunkRow{0, 0, 0, QStringLiteral("project_note"), {}, QStringLiteral("note")};
        publish(project, rows);
        // Loaded once and kept. The later calls use this same manifest and these same records, so
        // a smaller result can come only from the database edits.
        const UsableIndex index = _resolve_usable_index(project);
        // Rows are written key by key: kept 0-1, edited 2-3, the note 4.
        QCOMPARE(_currently_valid_index_rows(project, index.manifest, *index.records), (QSet<qint64>{0, 1, 2, 3, 4}));

        execute_commit(QStringLiteral("UPDATE highlights SET highlighted_text = 'edited' WHERE project_source_id = ?"),
                       {edited});
        // One edited highlight invalidates both rows of its source, 2 and 3, because validity is
        // decided per source and not per chunk.
        QCOMPARE(_currently_valid_index_rows(project, index.manifest, *index.records), (QSet<qint64>{0, 1, 4}));
        execute_commit(QStringLiteral("UPDATE project_notes SET content = 'changed' WHERE project_id = ?"), {project});
        QCOMPARE(_currently_valid_index_rows(project, index.manifest, *index.records), (QSet<qint64>{0, 1}));

        Json without_hashes = index.manifest;
        without_hashes.erase("source_hashes");
        // With no source_hashes at all there is nothing to compare against, and all five rows
        // count as valid, even those of the edited source and the changed note.
        QCOMPARE(_currently_valid_index_rows(project, without_hashes, *index.records).size(), qsizetype(5));
        // A source whose stored hash is not text, or that the manifest does not name, has no live rows.
        const std::string kept_key = std::to_string(kept);
        // By now kept is the only source with live rows, since the edited source and the note are
        // stale. Spoiling its one hash must therefore leave the set empty.
        Json number_hash = index.manifest;
        number_hash["source_hashes"][kept_key] = 7;
        QVERIFY(_currently_valid_index_rows(project, number_hash, *index.records).isEmpty());
        Json unnamed = index.manifest;
        unnamed["source_hashes"].erase(kept_key);
        QVERIFY(_currently_valid_index_rows(project, unnamed, *index.records).isEmpty());

        // Signatures that cannot be computed: a warning and no rows rather than stale ones.
        QStringList warnings;
        // The sink holds a reference to the local list, so it has to be detached before this
        // function ends.
        logging::set_sink([&warnings](LogLevel level, const QString&, const QString& message, const QString&) {
            if (level == LogLevel::Warning)
                warnings << message;
        });
        // Takes the table away so that reading the highlights fails. The name and the log sink are
        // put back before the checks below, because a failing check returns at once and would
        // leave later tests without the table.
        execute_commit(QStringLiteral("ALTER TABLE highlights RENAME TO highlights_away"));
        const QSet<qint64> none = _currently_valid_index_rows(project, index.manifest, *index.records);
        execute_commit(QStringLiteral("ALTER TABLE highlights_away RENAME TO highlights"));
        logging::detach_sink();
        QVERIFY(none.isEmpty());
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings[0].startsWith(
            QStringLiteral("Could not verify live semantic source signatures for project %1").arg(project)));
    }

    void context_merges_neighbours_of_the_same_place()
    {
        const qint64 project = make_project();
        const qint64 link = add_source(project);
        const qint64 other = add_source(project);
        const qint64 source = source_of(link);
        QList<ChunkRow> rows;
        // Eight chunks of one paragraph, each overlapping the next by a 24-character phrase.
        for (int i = 0; i < 8; ++i) {
            // The closing number is padded to two digits, which keeps every phrase at 24
            // characters. Chunk 3 ends with "shared overlap phrase 04", the text that chunk 4 will
            // start with.
            rows << ChunkRow{link, source, 1, QStringLiteral("pdf_text"), QStringLiteral("p1:b0:r0"),
                        QStringLiteral("Chunk %1 begins here. shared overlap phrase %2").arg(i).arg(i + 1, 2, 10, QLatin1Char('0'))};
        }
        // Each chunk after the first starts with the phrase that ended the one before it.
        for (int i = 1; i < 8; ++i)
            rows[i].text = QStringLiteral("shared overlap phrase %1 ").arg(i, 2, 10, QLatin1Char('0')) + rows[i].text;
        // From here each row differs from the one wanted in one respect or more: row 8 is another
        // paragraph on the same page, rows 9 and 10 are highlights on page 2, row 11 is on page 3
        // and row 12 belongs to another source.
        rows << ChunkRow{link, source, 1, QStringLiteral("pdf_text"), QStringLiteral("p1:b1:r0"), QStringLiteral("Another paragraph.")};
        rows << ChunkRow{link, source, 2, QStringLiteral("highlight"), {}, QStringLiteral("Highlight one.")};
        rows << ChunkRow{link, source, 2, QStringLiteral("highlight"), {}, QStringLiteral("Highlight two.")};
        rows << ChunkRow{link, source, 3, QStringLiteral("highlight"), {}, QStringLiteral("Highlight elsewhere.")};
        rows << ChunkRow{other, source_of(other), 2, QStringLiteral("highlight"), {}, QStringLiteral("Other source.")};
        publish(project, rows);

        const QString middle = context_for_result(project, 4, 5);
        // Radius 5 is three neighbours each side: chunks 1 to 7, each overlap written once.
        QVERIFY(middle.startsWith(QStringLiteral("shared overlap phrase 01 Chunk 1 begins here.")));
        QVERIFY(middle.endsWith(QStringLiteral("Chunk 7 begins here. shared overlap phrase 08")));
        // Phrase 04 is stored twice, at the end of chunk 3 and the start of chunk 4, so a count of
        // one proves that the overlap was removed on joining.
        QCOMPARE(middle.count(QStringLiteral("shared overlap phrase 04")), 1);
        QVERIFY(!middle.contains(QStringLiteral("Chunk 0 ")));
        QVERIFY(!middle.contains(QStringLiteral("Another paragraph")));

        QCOMPARE(context_for_result(project, 4, 0), rows[4].text);
        // Row 0 has no neighbour before it, so radius 1 gives chunks 0 and 1 only.
        QCOMPARE(context_for_result(project, 0, 1).count(QStringLiteral("begins here")), 2);
        // The two highlights share no overlapping text and are joined by a blank line. Row 8 is
        // also within the radius but belongs to another page and type.
        QCOMPARE(context_for_result(project, 9, 1), QStringLiteral("Highlight one.\n\nHighlight two."));
        // Radius 3 reaches rows 5 to 11, yet none of them shares this paragraph, so the passage
        // stands alone.
        QCOMPARE(context_for_result(project, 8, 3), QStringLiteral("Another paragraph."));

        QCOMPARE(context_for_result(project, 9, 1, E5), QStringLiteral("Highlight one.\n\nHighlight two."));
        // There are 13 rows, numbered 0 to 12, so 13 is the first number past the end.
        QCOMPARE(error_of([&] { context_for_result(project, rows.size(), 1); }),
                 QStringLiteral("The selected semantic result no longer exists."));
        QCOMPARE(error_of([&] { context_for_result(project, -1, 1); }),
                 QStringLiteral("The selected semantic result no longer exists."));
        const QString gone = QStringLiteral("The semantic index used by this result is no longer available.");
        // A model without an index here and a code that is no model at all get the same message,
        // which differs from the one for a bad row number.
        QCOMPARE(error_of([&] { context_for_result(project, 0, 1, QStringLiteral("BGEM3_FP32")); }), gone);
        QCOMPARE(error_of([&] { context_for_result(project, 0, 1, QStringLiteral("NOPE")); }), gone);
    }

    void delta_reports_each_kind_of_change()
    {
        const qint64 project = make_project();
        const qint64 unchanged = add_source(project);
        const qint64 changed = add_source(project);
        const qint64 removed = add_source(project);

        const SemanticIndexDelta missing = inspect_semantic_index_delta(project, E5);
        QVERIFY(missing.index_missing);
        QVERIFY(!missing.is_current());
        // With no index to compare against, every linked source is reported as added, and all
        // three are pending.
        QCOMPARE(missing.added_sources, (QList<qint64>{unchanged, changed, removed}));
        QCOMPARE(missing.pending_source_count(), qsizetype(3));

        publish(project, rows_of(unchanged, 1) + rows_of(changed, 1) + rows_of(removed, 1));
        const SemanticIndexDelta current = inspect_semantic_index_delta(project, E5);
        QVERIFY(current.is_current());
        QCOMPARE(current.unchanged_sources, (QList<qint64>{unchanged, changed, removed}));

        // The title is part of the source's signature, so renaming is enough to mark it changed
        // although its file is the same.
        execute_commit(QStringLiteral("UPDATE sources SET title = 'New' WHERE id = ?"), {source_of(changed)});
        execute_commit(QStringLiteral("DELETE FROM project_sources WHERE id = ?"), {removed});
        const qint64 added = add_source(project);
        // The index was published when the project had no note, so the first note already counts
        // as a change.
        execute_insert(QStringLiteral("INSERT INTO project_notes (project_id, content) VALUES (?, 'note')"), {project});
        const SemanticIndexDelta delta = inspect_semantic_index_delta(project, E5);
        QVERIFY(!delta.index_missing);
        QCOMPARE(delta.added_sources, QList<qint64>{added});
        QCOMPARE(delta.changed_sources, QList<qint64>{changed});
        QCOMPARE(delta.removed_sources, QList<qint64>{removed});
        QCOMPARE(delta.unchanged_sources, QList<qint64>{unchanged});
        QVERIFY(delta.project_note_changed);
        // One source was added, one changed and one removed, and the note differs too; the pending
        // count is 2, so it is not the sum of all differences.
        QCOMPARE(delta.pending_source_count(), qsizetype(2));
        QVERIFY(!delta.is_current());

        // An index of another revision is no complete index of the model's current revision.
        Json manifest = json::parse(read_bytes(QDir(published(project)).filePath(QStringLiteral("manifest.json"))));
        // Here the manifest gets the foreign revision while the project's row stays as it was, the
        // reverse of the earlier revision test.
        manifest["model_revision"] = "older";
        write_manifest_atomic(published(project), manifest);
        QVERIFY(inspect_semantic_index_delta(project, E5).index_missing);
    }

    // The managers' seam answers with the real check once the state services are installed.
    void seam_answers_through_the_real_check()
    {
        const qint64 project = make_project();
        const qint64 link = add_source(project);
        publish(project, rows_of(link, 1));
        install_semantic_services(nullptr);
        // With nullptr installed, semantic_services() still returns something that can be called,
        // and it answers false although a usable index exists.
        QVERIFY(!semantic_services()->has_usable_index(project));
        install_semantic_state_services();
        QVERIFY(semantic_services()->has_usable_index(project));
        // The few projects these tests create leave this id unused, so the real check must answer
        // false for a project that does not exist.
        QVERIFY(!semantic_services()->has_usable_index(project + 1000));
        // Removes the real services again, since the installed object is global to the process.
        install_semantic_services(nullptr);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc file is included here
// because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestSemanticIndexUsability)
#include "test_semantic_index_usability.moc"
