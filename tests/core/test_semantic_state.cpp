/*
 * Tests the stored state of semantic indexes: the project and source rows in the database, the
 * index folders on disk, and the calls that managers make when sources change. One temporary
 * storage root and one database serve the whole run, so tests create their own projects instead of
 * expecting empty tables. Rows are often written directly with SQL to set a starting state, then a
 * service call changes them, and the result is read back with SQL. A recording service notes which
 * projects had their cached results invalidated, and a switchable probe decides whether a model
 * counts as installed.
 */
#include "app_paths.h"
#include "core/annotation_manager.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "core/project_manager.h"
#include "core/semantic_manifest.h"
#include "core/semantic_state.h"
#include "database/db_manager.h"
#include "manager_test_support.h"
#include "support/temp_storage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace velmoran;
using namespace velmoran::test;

namespace {

const QString E5 = QStringLiteral("E5L_QINT8");
const QString BGE = QStringLiteral("BGEM3_FP32");
// A time long past, so a service call that writes the row is noticed by updated_at no longer
// having this value.
const QString OLD = QStringLiteral("2001-01-01 00:00:00");

// The real services, with the cache invalidations they make recorded.
class RecordingStateServices : public SemanticStateServices {
public:
    // Project ids in the order of the calls. A call without an id list is recorded as -1, which no
    // real project has.
    QList<qint64> invalidated;
    // While set, the invalidation throws before it records anything.
    bool fail_invalidate = false;
    void invalidate_cached_results(const std::optional<QList<qint64>>& ids) override
    {
        if (fail_invalidate)
            throw std::runtime_error("cache unavailable");
        invalidated << (ids ? *ids : QList<qint64>{-1});
    }
};

qint64 make_project()
{
    return execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('P')"));
}

// Counts over the whole run, so no two sources made here have the same path.
int file_counter = 0;

qint64 make_source()
{
    return execute_insert(QStringLiteral("INSERT INTO sources (file_path, source_type) VALUES (?, 'report')"),
                          {QStringLiteral("/a/%1.pdf").arg(++file_counter)});
}

// Makes a new source on each call and returns the id of the project_sources row. That id, not the
// source id, is what the source marks take and what semantic_source_state refers to.
qint64 make_link(qint64 project)
{
    return execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                          {project, make_source()});
}

// The counts 5, 4 and 120 and the error texts are deliberately not defaults, and 5 differs from
// the real number of links. A test can therefore tell whether a call kept, cleared or recounted
// them.
void put_project_row(qint64 project, int enabled, const QVariant& code, const QString& state, int version = 4,
                     const QVariant& revision = QVariant())
{
    execute_commit(QStringLiteral("INSERT INTO semantic_project_state (project_id, enabled, model_code, model_revision, "
                                  "index_schema_version, state, source_count, indexed_source_count, chunk_count, "
                                  "last_error_key, last_error_details, updated_at) "
                                  "VALUES (?, ?, ?, ?, ?, ?, 5, 4, 120, 'semantic_index_failed', 'boom', ?)"),
                   {project, enabled, code, revision, version, state, OLD});
}

// Hash, chunk count and error key are filled so that a reset to not_built is visible in each of
// them.
void put_source_row(qint64 link, const QString& code, const QString& state)
{
    execute_commit(QStringLiteral("INSERT INTO semantic_source_state (project_source_id, model_code, model_revision, "
                                  "content_hash, chunk_count, state, last_error_key, updated_at) "
                                  "VALUES (?, ?, 'rev', 'hash', 9, ?, 'k', ?)"),
                   {link, code, state, OLD});
}

// Reads the table directly, because get_project_state may itself rewrite an outdated row. The
// column name is put into the text since SQL parameters can only stand for values.
QVariant project_value(qint64 project, const QString& column)
{
    return scalar(QStringLiteral("SELECT %1 FROM semantic_project_state WHERE project_id = ?").arg(column), {project});
}

// A link can have one row per model, so the model code is part of the lookup.
QVariant source_value(qint64 link, const QString& code, const QString& column)
{
    return scalar(QStringLiteral("SELECT %1 FROM semantic_source_state WHERE project_source_id = ? AND model_code = ?")
                      .arg(column),
                  {link, code});
}

// Creates missing parent folders and replaces an existing file. It returns true only if every byte
// was accepted.
bool make_file(const QString& path, const QByteArray& bytes = "x")
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// QFile::link takes the target first and the link name second, the reverse of this helper. The
// link may point to a folder.
bool make_link_at(const QString& link, const QString& target)
{
    QDir().mkpath(QFileInfo(link).absolutePath());
    return QFile::link(target, link);
}

// Lists a folder recursively with paths relative to it, each folder before its contents. Folders
// end in a slash and links in @, so a comparison also catches an entry of the wrong kind.
QStringList tree(const QString& folder)
{
    QStringList names;
    const QDir base(folder);
    // Held in a std::function because a lambda has no name by which it could call itself.
    std::function<void(const QString&)> walk = [&](const QString& path) {
        // Hidden and System are included so that dot files and links with a missing target appear
        // in the list too.
        for (const QFileInfo& info : QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                                  | QDir::NoDotAndDotDot,
                                                              QDir::Name)) {
            // The link test comes first, since isDir() looks through a link and is also true for a
            // link to a folder.
            names << base.relativeFilePath(info.filePath()) + (info.isSymLink() ? "@" : info.isDir() ? "/" : "");
            // Links are listed but not entered, so the contents of their targets never show up as
            // part of this tree.
            if (info.isDir() && !info.isSymLink())
                walk(info.filePath());
        }
    };
    walk(folder);
    return names;
}

} // namespace

class TestSemanticState : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Lies apart from the storage root and holds the targets of links, so a removal that followed
    // a link would be seen here.
    QTemporaryDir _outside;
    std::shared_ptr<RecordingStateServices> _services = std::make_shared<RecordingStateServices>();
    // The probe reads this at each call, so a test can change the answer midway without installing
    // a new probe.
    bool _model_ready = false;
    // Entries have the form level, space, message, for example "ERROR Could not ...". Tests
    // compare whole entries.
    QStringList _log;

    QString indexes() const { return get_paths().semantic_indexes_dir; }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        // The tables must exist before a test inserts its first project.
        DatabaseManager::initialize_schema();
        install_semantic_services(_services);
        SemanticStateService::set_model_probe([this](const QString&) { return _model_ready; });
        // Failed invalidations are logged at debug level, so a higher level would hide the message
        // that marks_swallow_failures looks for.
        logging::set_level(LogLevel::Debug);
        logging::set_sink([this](LogLevel level, const QString&, const QString& message, const QString&) {
            _log << log_level_name(level) + QStringLiteral(" ") + message;
        });
    }

    // The log sink and the probe both hold a pointer to this object, so they are taken out before
    // it is destroyed.
    void cleanupTestCase()
    {
        logging::detach_sink();
        install_semantic_services(nullptr);
        SemanticStateService::set_model_probe({});
    }

    // Runs before each test function and each data row. It resets the recorder, the probe answer
    // and the log, but not the database or the index folders.
    void init()
    {
        _services->invalidated.clear();
        _services->fail_invalidate = false;
        _model_ready = false;
        _log.clear();
    }

    void project_without_row_reads_the_default_record()
    {
        const qint64 project = make_project();
        const QVariantMap record = SemanticStateService::get_project_state(project);
        QCOMPARE(record.value("project_id").toLongLong(), project);
        QCOMPARE(record.value("enabled").toLongLong(), 0);
        // value() also gives a null for a missing key, so contains() is needed to show that the
        // key is there with a null in it.
        QVERIFY(record.contains("model_code") && record.value("model_code").isNull());
        QVERIFY(record.value("model_revision").isNull());
        QCOMPARE(record.value("index_schema_version").toLongLong(), INDEX_SCHEMA_VERSION);
        QCOMPARE(record.value("state").toString(), QStringLiteral("disabled"));
        QCOMPARE(record.value("chunk_count").toLongLong(), 0);
        QCOMPARE(record.value("last_error_details").toString(), QString());
        // The default record comes from no row, so it has no time of change. The next two checks
        // show that reading neither inserts a row nor touches the cache.
        QVERIFY(!record.contains("updated_at"));
        QCOMPARE(scalar("SELECT COUNT(*) FROM semantic_project_state WHERE project_id = ?", {project}).toLongLong(), 0);
        QVERIFY(_services->invalidated.isEmpty());
    }

    // Only the enabled, ready row is lifted from version 3 to 4 and becomes stale. A disabled
    // project or one without its component keeps its old version and its old error.
    void old_schema_version_is_rewritten_only_for_live_rows_data()
    {
        QTest::addColumn<int>("enabled");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("expected_state");
        QTest::addColumn<int>("expected_version");
        QTest::newRow("enabled ready") << 1 << "ready" << "stale" << 4;
        QTest::newRow("component missing") << 1 << "component_missing" << "component_missing" << 3;
        QTest::newRow("disabled") << 0 << "disabled" << "disabled" << 3;
    }

    void old_schema_version_is_rewritten_only_for_live_rows()
    {
        QFETCH(int, enabled);
        QFETCH(QString, state);
        QFETCH(QString, expected_state);
        QFETCH(int, expected_version);
        const qint64 project = make_project();
        put_project_row(project, enabled, E5, state, 3);
        // The read itself does the upgrade, so the returned record and the stored row must agree
        // afterwards.
        const QVariantMap record = SemanticStateService::get_project_state(project);
        QCOMPARE(record.value("state").toString(), expected_state);
        QCOMPARE(record.value("index_schema_version").toInt(), expected_version);
        QCOMPARE(project_value(project, "state").toString(), expected_state);
        QCOMPARE(project_value(project, "index_schema_version").toInt(), expected_version);
        // The remaining expectations follow from this one flag: a rewrite clears the error, moves
        // updated_at and invalidates the project once. The chunk count stays at 120 in both cases.
        const bool rewritten = expected_version == 4;
        QCOMPARE(record.value("last_error_key").toString(), rewritten ? QString() : QStringLiteral("semantic_index_failed"));
        QCOMPARE(record.value("updated_at").toString() != OLD, rewritten);
        QCOMPARE(record.value("chunk_count").toInt(), 120);
        QCOMPARE(_services->invalidated, rewritten ? QList<qint64>{project} : QList<qint64>{});
    }

    // Enabling stores the model with its catalogue revision in either case; the probe only decides
    // between component_missing and not_built.
    void enable_follows_the_model_probe()
    {
        const qint64 project = make_project();
        QVariantMap record = SemanticStateService::enable_project(project, E5);
        QCOMPARE(record.value("state").toString(), QStringLiteral("component_missing"));
        QCOMPARE(record.value("enabled").toInt(), 1);
        QCOMPARE(record.value("model_code").toString(), E5);
        QCOMPARE(record.value("model_revision").toString(), model_spec(E5).revision);
        QCOMPARE(record.value("index_schema_version").toInt(), 4);

        // Gives the row counts and an error, so the second call can show that changing the model
        // keeps the counts and clears the error.
        execute_commit("UPDATE semantic_project_state SET source_count = 3, indexed_source_count = 2, chunk_count = 40, "
                       "last_error_key = 'semantic_index_failed', last_error_details = 'x' WHERE project_id = ?",
                       {project});
        _model_ready = true;
        record = SemanticStateService::enable_project(project, BGE);
        QCOMPARE(record.value("state").toString(), QStringLiteral("not_built"));
        QCOMPARE(record.value("model_code").toString(), BGE);
        QCOMPARE(record.value("model_revision").toString(), model_spec(BGE).revision);
        QCOMPARE(record.value("source_count").toInt(), 3);
        QCOMPARE(record.value("indexed_source_count").toInt(), 2);
        QCOMPARE(record.value("chunk_count").toInt(), 40);
        QCOMPARE(record.value("last_error_key").toString(), QString());
        QCOMPARE(record.value("last_error_details").toString(), QString());
        QCOMPARE(_services->invalidated, (QList<qint64>{project, project}));

        // Codes are matched by exact case. The exception must come before the row is changed, so
        // the earlier model is still stored.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, SemanticStateService::enable_project(project, "e5l_qint8"));
        QCOMPARE(project_value(project, "model_code").toString(), BGE);

        // Without a probe of its own the service asks the installer, which finds nothing installed.
        SemanticStateService::set_model_probe({});
        const QVariantMap asked = SemanticStateService::enable_project(project, E5);
        // The probe is put back before the comparison, because a failing QCOMPARE returns at once
        // and would leave later tests without it.
        SemanticStateService::set_model_probe([this](const QString&) { return _model_ready; });
        QCOMPARE(asked.value("state").toString(), QStringLiteral("component_missing"));
    }

    // Disabling is not a reset: only enabled, state and updated_at change, and even the last error
    // stays, which enabling would have cleared.
    void disable_keeps_model_and_counts()
    {
        const qint64 fresh = make_project();
        // A project without a row gets one here, unlike with mark_project_stale, which leaves such
        // a project without a row.
        SemanticStateService::disable_project(fresh);
        QCOMPARE(project_value(fresh, "enabled").toInt(), 0);
        QCOMPARE(project_value(fresh, "state").toString(), QStringLiteral("disabled"));
        // A row first created by disabling has version 1, not the current 4 that enabling writes.
        QCOMPARE(project_value(fresh, "index_schema_version").toInt(), 1);
        QVERIFY(project_value(fresh, "model_code").isNull());

        const qint64 project = make_project();
        put_project_row(project, 1, E5, "ready", 4, "rev");
        SemanticStateService::disable_project(project);
        QCOMPARE(project_value(project, "state").toString(), QStringLiteral("disabled"));
        QCOMPARE(project_value(project, "enabled").toInt(), 0);
        QCOMPARE(project_value(project, "model_code").toString(), E5);
        QCOMPARE(project_value(project, "model_revision").toString(), QStringLiteral("rev"));
        QCOMPARE(project_value(project, "chunk_count").toInt(), 120);
        QCOMPARE(project_value(project, "last_error_details").toString(), QStringLiteral("boom"));
        QVERIFY(project_value(project, "updated_at").toString() != OLD);
        QCOMPARE(_services->invalidated, (QList<qint64>{fresh, project}));
    }

    // Staleness means there was an index to rebuild, so disabled and component_missing are not
    // overwritten.
    void mark_project_stale_data()
    {
        QTest::addColumn<int>("enabled");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("expected");
        QTest::newRow("enabled ready") << 1 << "ready" << "stale";
        QTest::newRow("enabled failed") << 1 << "failed" << "stale";
        QTest::newRow("disabled") << 0 << "disabled" << "disabled";
        QTest::newRow("component missing") << 1 << "component_missing" << "component_missing";
    }

    void mark_project_stale()
    {
        QFETCH(int, enabled);
        QFETCH(QString, state);
        QFETCH(QString, expected);
        const qint64 project = make_project();
        put_project_row(project, enabled, E5, state);
        SemanticStateService::mark_project_stale(project);
        QCOMPARE(project_value(project, "state").toString(), expected);
        // The time of change moves even in the rows where the state stays as it was.
        QVERIFY(project_value(project, "updated_at").toString() != OLD);

        // Marking is an update only, so a project that never had semantic search does not gain a
        // row.
        const qint64 without_row = make_project();
        SemanticStateService::mark_project_stale(without_row);
        QCOMPARE(scalar("SELECT COUNT(*) FROM semantic_project_state WHERE project_id = ?", {without_row}).toInt(), 0);
    }

    // A change to a source makes its rows stale for both models, since they were built from the
    // same content. The other link in the project stays ready, but the project as a whole becomes
    // stale.
    void mark_project_source_stale()
    {
        const qint64 project = make_project();
        put_project_row(project, 1, E5, "ready");
        const qint64 link = make_link(project);
        const qint64 other = make_link(project);
        put_source_row(link, E5, "ready");
        put_source_row(link, BGE, "partial");
        put_source_row(other, E5, "ready");
        SemanticStateService::mark_project_source_stale(link);
        QCOMPARE(source_value(link, E5, "state").toString(), QStringLiteral("stale"));
        QCOMPARE(source_value(link, BGE, "state").toString(), QStringLiteral("stale"));
        QCOMPARE(source_value(other, E5, "state").toString(), QStringLiteral("ready"));
        QCOMPARE(project_value(project, "state").toString(), QStringLiteral("stale"));
        // Two source rows and one project row changed, yet the project is invalidated just once.
        QCOMPARE(_services->invalidated, QList<qint64>{project});

        // A link that no longer exists marks no project.
        _services->invalidated.clear();
        SemanticStateService::mark_project_source_stale(987654);
        QVERIFY(_services->invalidated.isEmpty());
        // The early way out for an unknown link must not leave a transaction open, because later
        // statements on this thread's connection would run inside it.
        QVERIFY(!DatabaseManager::connect()->in_transaction());
    }

    // An empty expected_revision means that nothing is to be recorded, as for a disabled project
    // or one without a model code.
    void mark_project_source_pending_data()
    {
        QTest::addColumn<int>("enabled");
        QTest::addColumn<QVariant>("code");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QVariant>("revision");
        QTest::addColumn<QString>("expected_state");
        QTest::addColumn<QString>("expected_revision");
        const QString catalogue = model_spec(E5).revision;
        QTest::newRow("enabled ready") << 1 << QVariant(E5) << "ready" << QVariant("stored") << "stale" << "stored";
        // A stored revision takes precedence over the catalogue; the catalogue value is used only
        // when the stored one is empty.
        QTest::newRow("empty stored revision") << 1 << QVariant(E5) << "ready" << QVariant("") << "stale" << catalogue;
        // The source is still recorded as not_built, while the project keeps the state that says
        // its component is missing.
        QTest::newRow("component missing") << 1 << QVariant(E5) << "component_missing" << QVariant("stored")
                                           << "component_missing" << "stored";
        QTest::newRow("not enabled") << 0 << QVariant(E5) << "disabled" << QVariant("stored") << "disabled" << "";
        QTest::newRow("no model code") << 1 << QVariant() << "not_built" << QVariant() << "not_built" << "";
    }

    void mark_project_source_pending()
    {
        QFETCH(int, enabled);
        QFETCH(QVariant, code);
        QFETCH(QString, state);
        QFETCH(QVariant, revision);
        QFETCH(QString, expected_state);
        QFETCH(QString, expected_revision);
        const qint64 project = make_project();
        put_project_row(project, enabled, code, state, 4, revision);
        // A second link that is never marked. It makes the recount give 2, which cannot be
        // confused with the single marked source or with the 5 in the prepared row.
        make_link(project);
        const qint64 link = make_link(project);
        SemanticStateService::mark_project_source_pending(link);

        QCOMPARE(project_value(project, "state").toString(), expected_state);
        const bool recorded = !expected_revision.isEmpty();
        // When recording, the source count is taken from the real links, so 5 becomes 2. Otherwise
        // the prepared 5 must survive.
        QCOMPARE(project_value(project, "source_count").toInt(), recorded ? 2 : 5);
        QCOMPARE(scalar("SELECT COUNT(*) FROM semantic_source_state WHERE project_source_id = ?", {link}).toInt(),
                 recorded ? 1 : 0);
        QCOMPARE(_services->invalidated, recorded ? QList<qint64>{project} : QList<qint64>{});
        if (recorded) {
            QCOMPARE(source_value(link, E5, "state").toString(), QStringLiteral("not_built"));
            QCOMPARE(source_value(link, E5, "model_revision").toString(), expected_revision);
        }
    }

    void pending_resets_an_existing_source_row()
    {
        const qint64 project = make_project();
        put_project_row(project, 1, E5, "ready", 4, "stored");
        const qint64 link = make_link(project);
        put_source_row(link, E5, "ready");
        // The row already exists for this link and model, so the call has to reset it instead of
        // adding a second one. The hash, count and error are cleared, and the revision changes
        // from rev to the project's stored.
        SemanticStateService::mark_project_source_pending(link);
        QCOMPARE(source_value(link, E5, "state").toString(), QStringLiteral("not_built"));
        QCOMPARE(source_value(link, E5, "content_hash").toString(), QString());
        QCOMPARE(source_value(link, E5, "chunk_count").toInt(), 0);
        QCOMPARE(source_value(link, E5, "last_error_key").toString(), QString());
        QCOMPARE(source_value(link, E5, "model_revision").toString(), QStringLiteral("stored"));
        // A link that does not exist changes nothing.
        _services->invalidated.clear();
        SemanticStateService::mark_project_source_pending(987654);
        QVERIFY(_services->invalidated.isEmpty());
    }

    // The marks run as a side effect of other work, so a database error is logged with the id and
    // does not reach the caller.
    void marks_swallow_failures()
    {
        const qint64 project = make_project();
        put_project_row(project, 1, E5, "ready");
        const qint64 link = make_link(project);
        put_source_row(link, E5, "ready");
        // A statement that fails on this thread's connection, as a broken database would.
        const auto db = DatabaseManager::connect();
        // Temporary triggers belong to this connection alone. Between them they block updates of
        // both tables and inserts of source rows, so each of the three marks runs into one.
        db->executescript("CREATE TEMP TRIGGER fail_project BEFORE UPDATE ON semantic_project_state "
                          "BEGIN SELECT RAISE(ABORT, 'injected'); END;"
                          "CREATE TEMP TRIGGER fail_source BEFORE UPDATE ON semantic_source_state "
                          "BEGIN SELECT RAISE(ABORT, 'injected'); END;"
                          "CREATE TEMP TRIGGER fail_insert BEFORE INSERT ON semantic_source_state "
                          "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
        SemanticStateService::mark_project_stale(project);
        SemanticStateService::mark_project_source_stale(link);
        SemanticStateService::mark_project_source_pending(link);
        // Dropped before the first check, since a failing check leaves the function and the
        // triggers would then break later tests.
        db->executescript("DROP TRIGGER temp.fail_project; DROP TRIGGER temp.fail_source; DROP TRIGGER temp.fail_insert;");

        QVERIFY(_log.contains(QStringLiteral("ERROR Could not mark semantic project stale: %1").arg(project)));
        QVERIFY(_log.contains(QStringLiteral("ERROR Could not mark semantic source stale: %1").arg(link)));
        QVERIFY(_log.contains(QStringLiteral("ERROR Could not mark semantic source pending: %1").arg(link)));
        // Both rows are unchanged, so no mark left half of its work behind: a source is not stale
        // while its project still reads ready, or the other way round.
        QCOMPARE(project_value(project, "state").toString(), QStringLiteral("ready"));
        QCOMPARE(source_value(link, E5, "state").toString(), QStringLiteral("ready"));
        QVERIFY(!db->in_transaction());

        // A failing invalidation never fails the change.
        _log.clear();
        _services->fail_invalidate = true;
        SemanticStateService::mark_project_stale(project);
        // The new state is stored although the invalidation threw, so a cache failure costs only a
        // debug message. Enabling behaves the same way below.
        QCOMPARE(project_value(project, "state").toString(), QStringLiteral("stale"));
        QVERIFY(_log.contains(QStringLiteral("DEBUG Could not invalidate semantic RAM results.")));
        QVERIFY(SemanticStateService::enable_project(project, E5).value("enabled").toBool());
    }

    void index_paths_are_validated()
    {
        // The path is built from project id, model code and schema version, in that order, below
        // the index root.
        QCOMPARE(SemanticStateService::index_path(12, E5), indexes() + "/12/E5L_QINT8/4");
        // The code becomes a folder name, so a value with dots and slashes would lead elsewhere.
        // Unknown codes and ids below 1 are refused, for removal as well as for building a path.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, SemanticStateService::index_path(12, "../x"));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, SemanticStateService::index_path(0, E5));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, SemanticStateService::remove_project_index(-3));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 SemanticStateService::remove_project_index(3, QStringLiteral("..")));
    }

    // With a model code only that model's folder goes, and the project folder follows once it is
    // empty. Without a code the whole project folder goes, including an unfinished build.
    void remove_project_index()
    {
        const QString project = indexes() + "/501";
        QVERIFY(make_file(project + "/E5L_QINT8/4/manifest.json"));
        QVERIFY(make_file(project + "/BGEM3_FP32/4/manifest.json"));
        SemanticStateService::remove_project_index(501, E5);
        QCOMPARE(tree(project), (QStringList{"BGEM3_FP32/", "BGEM3_FP32/4/", "BGEM3_FP32/4/manifest.json"}));
        SemanticStateService::remove_project_index(501, BGE);
        QVERIFY(!QFileInfo::exists(project));
        QVERIFY(make_file(project + "/E5L_QINT8/4.building/chunks.jsonl"));
        SemanticStateService::remove_project_index(501);
        QVERIFY(!QFileInfo::exists(project));
        // Each of the three calls reports the project, whether it removed one model or everything.
        QCOMPARE(_services->invalidated, (QList<qint64>{501, 501, 501}));
        // Nothing there is no failure.
        SemanticStateService::remove_project_index(502);
    }

    void removal_never_follows_links()
    {
        const QString outside = _outside.filePath("target");
        QVERIFY(make_file(outside + "/keep.txt"));
        // A project folder that is itself a link, and a link inside an index directory.
        QVERIFY(make_link_at(indexes() + "/601", outside));
        QVERIFY(make_file(indexes() + "/602/E5L_QINT8/4/manifest.json"));
        QVERIFY(make_link_at(indexes() + "/602/E5L_QINT8/4/elsewhere", outside));
        // Here the project folder is a link itself: the link must disappear while the folder it
        // points to keeps its file.
        SemanticStateService::remove_project_index(601);
        SemanticStateService::remove_project_index(602);
        // Checked with tree_exists because exists() follows links and would call a link gone once
        // its target is missing.
        QVERIFY(!tree_exists(indexes() + "/601"));
        QVERIFY(!tree_exists(indexes() + "/602"));
        QCOMPARE(tree(outside), QStringList{"keep.txt"});
    }

    // The cleanup works on two levels: it drops folders of projects that are no longer in the
    // database, and inside live projects it clears leftovers of older versions and interrupted
    // swaps.
    void orphan_cleanup()
    {
        const qint64 live = make_project();
        const qint64 other = make_project();
        const QString root = indexes();
        // Earlier tests leave index folders behind, and the count checked below is exact, so the
        // root has to start empty.
        QDir(root).removeRecursively();
        const QString m = QStringLiteral("%1/%2/E5L_QINT8/").arg(root).arg(live);
        const QString outside = _outside.filePath("failed-target");
        QVERIFY(make_file(outside + "/keep.bin"));
        // Of these names, 4, 4.building, 4.build.lock and notes must survive. 4.old is left over
        // because 4 exists next to it, and the failed folders and other versions go.
        for (const QString& file : {"4/manifest.json", "4.building/manifest.json", "4.old/manifest.json",
                                    "3/manifest.json", "3.building/x", "5.old/x", "4.failed-0123456789abcdef0123456789abcdef/x",
                                    "4.failed-ffffffffffffffffffffffffffffffff/x", "4.build.lock", "notes/x"})
            QVERIFY(make_file(m + file));
        // Placed inside a folder that will be deleted, to show that recursive deletion stops at a
        // link.
        QVERIFY(make_link_at(m + "4.failed-ffffffffffffffffffffffffffffffff/into", outside));
        // Only 4.old: the swap stopped between its renames.
        const QString b = QStringLiteral("%1/%2/BGEM3_FP32/").arg(root).arg(live);
        // There is no 4 beside it, so this copy is the only index left and has to be renamed back
        // instead of deleted.
        QVERIFY(make_file(b + "4.old/manifest.json", "old"));
        // The other live project holds a file named like a version folder: files stay.
        QVERIFY(make_file(QStringLiteral("%1/%2/E5L_QINT8/3").arg(root).arg(other)));
        // A deleted project's folder, one of its links, and names a loose integer parse would take.
        QVERIFY(make_file(root + "/99999/E5L_QINT8/4/manifest.json"));
        QVERIFY(make_link_at(root + "/99998", outside));
        // The project id must be written in plain digits only. A sign, a leading space, a digit
        // from another script or a suffix makes the name foreign, and foreign folders are left
        // alone.
        for (const QString& name : {"+99997", " 99996", "٣", "abc", "99995.old"})
            QVERIFY(make_file(root + "/" + name + "/x"));
        // A plain file with a number for a name is not a project folder, so it stays although no
        // such project exists.
        QVERIFY(make_file(root + "/99994"));

        // 4.old + 4, two failed, 3, 3.building, 5.old; the restored swap; two deleted projects.
        QCOMPARE(SemanticStateService::cleanup_orphan_indexes(), 1 + 2 + 3 + 1 + 2);

        // BGEM3_FP32/4 is the former 4.old under its proper name, and no .old folder is left
        // beside it.
        QCOMPARE(tree(QStringLiteral("%1/%2").arg(root).arg(live)),
                 (QStringList{"BGEM3_FP32/", "BGEM3_FP32/4/", "BGEM3_FP32/4/manifest.json", "E5L_QINT8/",
                              "E5L_QINT8/4/", "E5L_QINT8/4/manifest.json", "E5L_QINT8/4.build.lock",
                              "E5L_QINT8/4.building/", "E5L_QINT8/4.building/manifest.json", "E5L_QINT8/notes/",
                              "E5L_QINT8/notes/x"}));
        // Two links pointed here, one in a failed folder and one in place of a deleted project;
        // both are gone and the file is still there.
        QCOMPARE(tree(outside), QStringList{"keep.bin"});
        QVERIFY(QFileInfo(QStringLiteral("%1/%2/E5L_QINT8/3").arg(root).arg(other)).isFile());
        QStringList kept = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
        QCOMPARE(kept, (QStringList{" 99996", "+99997", QString::number(live), QString::number(other), "99994",
                                    "99995.old", "abc", "٣"}));
        // A second run finds nothing left to do.
        QCOMPARE(SemanticStateService::cleanup_orphan_indexes(), 0);
        // Clears the foreign names as well, which a cleanup run would never remove for the tests
        // that follow.
        QDir(root).removeRecursively();
    }

    void start_installs_the_state_services_only_over_the_default()
    {
        // With the installed services taken out, the start-up call has to put the state services
        // in. With the recorder in place, the same call must change nothing.
        install_semantic_services(nullptr);
        install_semantic_state_services();
        QVERIFY(dynamic_cast<SemanticStateServices*>(semantic_services().get()));
        // This also puts the recorder back for the tests that follow.
        install_semantic_services(_services);
        install_semantic_state_services();
        // Both sides must have the same pointer type for QCOMPARE, hence the cast to the base
        // class. The comparison is by identity, not by type.
        QCOMPARE(semantic_services(), std::static_pointer_cast<SemanticServices>(_services));
    }

    // Covers the path from the managers through the installed services to the rows: adding a
    // source marks it pending, a highlight marks it stale, and deleting the project removes its
    // index and its row.
    void installed_services_reach_the_state()
    {
        // The managers call through the seam; here the seam is the state service itself.
        const qint64 project = make_project();
        put_project_row(project, 1, E5, "ready", 4, "stored");
        make_link(project);
        const qint64 source = make_source();
        QVERIFY(LibraryManager::add_existing_source_to_project(project, source));
        const qint64 link = scalar("SELECT id FROM project_sources WHERE project_id = ? AND source_id = ?",
                                   {project, source})
                                .toLongLong();
        QCOMPARE(source_value(link, E5, "state").toString(), QStringLiteral("not_built"));
        QCOMPARE(project_value(project, "state").toString(), QStringLiteral("stale"));
        // One link was inserted directly and one through the manager, and the recount replaces the
        // prepared 5.
        QCOMPARE(project_value(project, "source_count").toInt(), 2);

        // Both rows are set back to ready, so the stale states below can only come from the
        // highlight.
        execute_commit("UPDATE semantic_source_state SET state = 'ready' WHERE project_source_id = ?", {link});
        execute_commit("UPDATE semantic_project_state SET state = 'ready' WHERE project_id = ?", {project});
        AnnotationManager::add_highlight(link, 0, 0.1, 0.1, 0.5, 0.2, QStringLiteral("marked"));
        QCOMPARE(source_value(link, E5, "state").toString(), QStringLiteral("stale"));
        QCOMPARE(project_value(project, "state").toString(), QStringLiteral("stale"));

        // Gives the project an index folder, so its absence after the deletion means something.
        QVERIFY(make_file(SemanticStateService::index_path(project, E5) + "/manifest.json"));
        ProjectManager::delete_project(project);
        QVERIFY(!QFileInfo::exists(QStringLiteral("%1/%2").arg(indexes()).arg(project)));
        QCOMPARE(scalar("SELECT COUNT(*) FROM semantic_project_state WHERE project_id = ?", {project}).toInt(), 0);
    }

private:
    // True also for a link whose target is missing, which exists() alone reports as absent.
    static bool tree_exists(const QString& path) { return QFileInfo(path).exists() || QFileInfo(path).isSymLink(); }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSemanticState)
#include "test_semantic_state.moc"
