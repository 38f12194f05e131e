/*
 * Runs whole index builds: each test stores a project with generated PDFs, submits it to a
 * coordinator and judges the outcome by the progress snapshots it signals, the project state in
 * the database and, for the cancelled build, the checkpoint on disk. The one-time setup has to run
 * first, since it creates the schema and installs the models and the worker program that the
 * builds use. Both tests share that database and the PDF folder, so each adds a project of its
 * own.
 */
#include "app_paths.h"
#include "core/semantic_index_coordinator.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "support/pdf_fixtures.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;
using namespace velmoran::semantic_search;
using namespace velmoran::test;

namespace {

using State = SemanticIndexJobState;
const QString E5 = QStringLiteral("E5L_QINT8");

// Commits before returning, so that other connections to the database can see the row; the id is
// taken from the insert itself.
qint64 insert(const QString& sql, const QVariantList& values)
{
    auto db = DatabaseManager::connect();
    const qint64 id = db->execute(sql, values).lastrowid();
    db->commit();
    return id;
}

// Polls through QTest::qWait, which keeps the event loop running while it waits; a blocking sleep
// would hold up queued signals. The condition is evaluated once more at the end, so one that turns
// true right at the deadline still counts.
bool wait_for(const std::function<bool()>& done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QTest::qWait(10);
    return done();
}

} // namespace

// The coordinator in front of the real builder: real worker processes of the tiny model read
// generated PDFs.
class TestSemanticIndexCoordinatorBuild : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    QTemporaryDir _files;
    QTemporaryDir _power;
    // Counts across projects, so no PDF is overwritten: with the tests run in order, the first
    // project gets s1.pdf to s3.pdf and the second s4.pdf to s11.pdf.
    int _counter = 0;

    // Links every source to the project through project_sources. The titles matter: the first test
    // looks for their "Field report " prefix in the progress detail.
    qint64 make_project(int sources, int pages_each)
    {
        const qint64 project = insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Road')"), {});
        for (int s = 0; s < sources; ++s) {
            const QString path = _files.filePath(QStringLiteral("s%1.pdf").arg(++_counter));
            QStringList pages;
            for (int p = 0; p < pages_each; ++p)
                pages << QStringLiteral("Paragraph %1 of source %2 tells how the weekly sessions were planned.")
                             .arg(p)
                             .arg(_counter);
            make_pdf(path, pages);
            const qint64 source = insert(
                QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', ?)"),
                {path, QStringLiteral("Field report %1").arg(_counter)});
            insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                   {project, source});
        }
        return project;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        // A skip in initTestCase skips all tests of the class.
        if (!QFileInfo::exists(QStringLiteral(VELMORAN_TEST_ONNXRUNTIME_LIBRARY)))
            QSKIP("the ONNX runtime is not in the build folder");
        DatabaseManager::initialize_schema();
        // The path names an entry that is not created in the temporary folder; cleanupTestCase
        // resets the root for whatever runs later in the process.
        power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        install_tiny_semantic_models(get_paths(), {SemanticModelCode::E5L_QINT8});
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
    }

    void cleanupTestCase() { power_status::set_power_supply_root({}); }

    void submitted_project_is_built_and_ready()
    {
        SemanticIndexCoordinator coordinator;
        QList<SemanticIndexProgressSnapshot> seen;
        connect(&coordinator, &SemanticIndexCoordinator::progress_changed, this, [&](const auto& s) { seen << s; });
        const qint64 project = make_project(3, 1);
        QVERIFY(coordinator.submit(project, E5));
        QVERIFY(wait_for([&] { return !coordinator.is_busy(); }, 120000));

        QCOMPARE(seen.first().state, State::QUEUED);
        QVERIFY(std::any_of(seen.begin(), seen.end(), [](const auto& s) { return s.state == State::RUNNING; }));
        QVERIFY(std::any_of(seen.begin(), seen.end(), [](const auto& s) {
            return s.state == State::RUNNING && s.stage == QLatin1String("extracting") &&
                   s.detail.startsWith(QLatin1String("Field report "));
        }));
        const SemanticIndexProgressSnapshot ready = seen.last();
        // Prints the state and the error text when the build ends in anything but READY.
        QVERIFY2(ready.state == State::READY, qPrintable(to_string(ready.state) + QLatin1Char(' ') + ready.error));
        QCOMPARE(ready.current, ready.total);
        QCOMPARE(SemanticStateService::get_project_state(project)[QStringLiteral("state")].toString(),
                 QStringLiteral("ready"));
    }

    void cancelled_build_stops_soon_and_the_next_one_resumes()
    {
        SemanticIndexCoordinator coordinator;
        // Eight sources of six pages leave work to do when the cancel arrives at the second
        // source.
        const qint64 project = make_project(8, 6);
        int extracted_at_cancel = -1;
        connect(&coordinator, &SemanticIndexCoordinator::progress_changed, this, [&](const auto& s) {
            // The cancel is sent from inside the progress signal, once at least two sources are
            // extracted. The value -1 means not yet cancelled, so later snapshots do not cancel
            // again.
            if (s.state == State::RUNNING && s.stage == QLatin1String("extracting") && s.current >= 2 &&
                extracted_at_cancel < 0) {
                extracted_at_cancel = int(s.current);
                coordinator.cancel(project);
            }
        });
        QVERIFY(coordinator.submit(project, E5));
        QVERIFY(wait_for([&] { return !coordinator.is_busy(); }, 120000));
        // Shows that the handler did cancel, and that the build did not simply run to its end.
        QVERIFY(extracted_at_cancel >= 2);
        QCOMPARE(coordinator.snapshot(project)->state, State::CANCELLED);
        const QString target = SemanticStateService::index_path(project, E5);
        QVERIFY(QFileInfo::exists(SemanticIndexManager::_checkpoint_path(target)));
        // The sources committed before the cancel stay in the checkpoint for the next build.
        QVERIFY(SemanticStateService::get_project_state(project)[QStringLiteral("indexed_source_count")].toInt() >= 2);

        QList<SemanticIndexProgressSnapshot> seen;
        // Drops the cancelling handler, which writes to variables of the first run; the second
        // build is watched by the new one alone.
        coordinator.disconnect(this);
        connect(&coordinator, &SemanticIndexCoordinator::progress_changed, this, [&](const auto& s) { seen << s; });
        QVERIFY(coordinator.submit(project, E5));
        QVERIFY(wait_for([&] { return !coordinator.is_busy(); }, 120000));
        QCOMPARE(seen.last().state, State::READY);
        QCOMPARE(SemanticStateService::get_project_state(project)[QStringLiteral("state")].toString(),
                 QStringLiteral("ready"));
        // The checkpoint exists only between the builds: a finished build leaves none behind.
        QVERIFY(!QFileInfo::exists(SemanticIndexManager::_checkpoint_path(target)));
    }
};

QTEST_MAIN(TestSemanticIndexCoordinatorBuild)
#include "test_semantic_index_coordinator_build.moc"
