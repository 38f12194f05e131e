/*
 * Drives SemanticIndexManager::build_project over small generated PDFs and checks what a build
 * leaves behind: manifest, index files, state rows, progress reports and the calls made to the
 * worker. initTestCase installs an environment whose worker factory hands out scripted
 * CountingWorkers, so most of the tests need no model; the last one runs a real worker process.
 * For interrupted builds kill_build_in_child starts this same program again, and initTestCase in
 * that child builds the parent's project until a hook halts it for the kill. The tests share one
 * database, one storage root and the counters of the test class, so each makes its own project and
 * resets the counters it reads.
 */
#include "app_paths.h"
#include "config/config_manager.h"
#include "core/manager_test_support.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_state.h"
#include "database/db_manager.h"
#include "support/scripted_semantic_worker.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "support/pdf_fixtures.h"
#include "support/worker_interrupts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstdio>

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

using namespace velmoran;
using namespace velmoran::semantic_search;
using namespace velmoran::test;

namespace {

const QString E5 = QStringLiteral("E5L_QINT8");

// A unit vector of the model's width that depends on the text only.
EmbeddingVector vector_for(const QString& value)
{
    // SHA-256 gives 32 bytes, which are reused for each run of 32 dimensions; adding d % 7 keeps
    // the runs from being identical. If the first byte is 200, dimension 0 gets 200 - 128 + 0 = 72
    // and dimension 32 gets 200 - 128 + 4 = 76. Because those two differ, they cannot both be
    // zero, so the length divided by below is above zero.
    const QByteArray digest = QCryptographicHash::hash(value.toUtf8(), QCryptographicHash::Sha256);
    EmbeddingVector out(1024, 0.0f);
    double squares = 0.0;
    for (int d = 0; d < 1024; ++d) {
        out[std::size_t(d)] = float(int(quint8(digest[d % 32])) - 128 + (d % 7));
        squares += double(out[std::size_t(d)]) * out[std::size_t(d)];
    }
    // The sum of squares is complete before this loop changes the first value, so all components
    // are divided by the same length. Equal texts give equal bytes on disk, which the byte
    // comparisons between separate builds rely on.
    for (float& v : out)
        v = float(v / std::sqrt(squares));
    return out;
}

// Gives one vector per text in the order of the request, so rows can be matched back to their
// texts by position. The flag is left unnamed because the result does not depend on it.
std::vector<EmbeddingVector> embed_texts(const QStringList& texts, bool)
{
    std::vector<EmbeddingVector> out;
    for (const QString& value : texts)
        out.push_back(vector_for(value));
    return out;
}

// The scripted worker of these tests: it records what it is asked to chunk, fails on request and
// can write its calls to a shared journal. Tests either pass one to build_project, to read its
// record afterwards, or let the environment's factory make one for the build.
class CountingWorker : public ScriptedSemanticWorker {
public:
    CountingWorker() : ScriptedSemanticWorker(embed_texts, QStringLiteral("CountingWorker"))
    {
        // The qualified name is needed because inside the class the plain name means the member
        // being assigned, which hides the function.
        model_spec = &velmoran::model_spec(SemanticModelCode::E5L_QINT8);
        for (int i = 1; i <= 400; ++i)
            token_ends << i;
    }
    // Texts of the requests that were not made to fail, in order of arrival. Its size tells how
    // many texts were extracted anew, since copied sources do not pass through chunk_many.
    QStringList chunked;
    // While this is not empty, each chunk_many call throws a SemanticWorkerError with this
    // message.
    QString fail_with;
    // "prepare", "chunk_many" and "close" as they came, when set.
    QStringList* journal = nullptr;
    std::vector<QStringList> chunk_many(const QStringList& texts) override
    {
        // The call is journaled before the failure is raised, while the texts are recorded only
        // after it. A refused request therefore shows up in the journal but not in the chunked
        // list.
        note(QStringLiteral("chunk_many"));
        if (!fail_with.isEmpty())
            throw SemanticWorkerError(fail_with);
        chunked += texts;
        return ScriptedSemanticWorker::chunk_many(texts);
    }
    // Neither prepare nor close calls the base class: there is no process to start or stop, and
    // the tests only care when the build makes these calls.
    void prepare() override { note(QStringLiteral("prepare")); }
    void close() override { note(QStringLiteral("close")); }

private:
    // Without a journal this does nothing. The pointer is not owned, so the list has to outlive
    // the worker; the factory passes a member of the test class for that reason.
    void note(const QString& call)
    {
        if (journal)
            *journal << call;
    }
};

// A real worker process that remembers what it was asked to chunk.
class RecordingClient : public SemanticWorkerClient {
public:
    RecordingClient() : SemanticWorkerClient(SemanticModelCode::E5L_QINT8) {}
    QStringList chunked;
    std::vector<QStringList> chunk_many(const QStringList& texts) override
    {
        // The texts are added after the real request has returned. If the process dies during a
        // request, the exception leaves this method first and those texts are not counted, which
        // the killed-worker test needs for its exact count of two.
        std::vector<QStringList> out = SemanticWorkerClient::chunk_many(texts);
        chunked += texts;
        return out;
    }
};

// The child side of the interrupted-build tests: the test program started again with these
// variables builds one project and stops for good at its kill point, by default inside its
// second checkpoint append.
const char* const KILLED_BUILD_PROJECT = "VELMORAN_TEST_KILLED_BUILD_PROJECT";
// Carries the parent's storage root, so that the child works on the same database and index
// directories.
const char* const KILLED_BUILD_HOME = "VELMORAN_TEST_KILLED_BUILD_HOME";
// Chooses where the child stops: unset means the second checkpoint append, "swap" the moment
// between the two renames, and another value, such as "commit", the moment before the state rows
// are committed.
const char* const KILLED_BUILD_POINT = "VELMORAN_TEST_KILLED_BUILD_POINT";
// The child prints this line and kill_build_in_child looks for it in the child's output, so both
// sides have to use the same constant.
const char KILL_POINT_REACHED[] = "kill point reached";

[[noreturn]] void stop_for_good()
{
    // Output to a pipe is buffered in blocks, so without the flush the marker would stay in the
    // child's memory and the parent would wait until its deadline.
    std::printf("\n%s\n", KILL_POINT_REACHED);
    std::fflush(stdout);
    // pause returns after a handled signal, hence the loop. The process stays alive without
    // unwinding, so no destructor tidies up and the files stay as they are at this point until the
    // parent kills it.
    for (;;)
        ::pause();
}

void wait_at_second_append()
{
    // Counts over the life of the child, which runs one build. The first append returns and can be
    // recorded in the checkpoint's manifest; the second one halts here, so the kill meets a
    // checkpoint that already holds finished work.
    static int appends = 0;
    if (++appends < 2)
        return;
    stop_for_good();
}

// initTestCase sets this before it installs the hook, so the initial value does not decide where a
// child stops.
ActivationPoint kill_point = ActivationPoint::BETWEEN_RENAMES;

// The hook is told of more than one activation point and lets the build pass those that were not
// chosen. A child meant for the state commit thus gets through the renames first.
void wait_at_kill_point(ActivationPoint point)
{
    if (point == kill_point)
        stop_for_good();
}

// A file that cannot be opened reads as empty bytes, the same as an empty file.
QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One progress report, with its fields in the order of the callback's arguments, so that a report
// can be stored by plain brace initialization.
struct Progress {
    QString stage;
    int current, total;
    QString detail;
};

} // namespace

class TestSemanticIndexManager : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Holds the generated PDFs of all tests in this class and is removed with the test object.
    QTemporaryDir _files;
    // Stands in for the system's power supply directory. Only battery_pause points the power check
    // at its top level; otherwise the check is given a subdirectory that does not exist.
    QTemporaryDir _power;
    // Runs on through all tests, so PDF names and source titles do not repeat. Expected titles are
    // therefore computed from it: straight after two sources were added, the first one is "Source"
    // followed by _counter - 1.
    int _counter = 0;
    // Raised by the environment's worker factory. A test sets it to zero before the build it
    // measures; zero afterwards means that the build asked for no worker.
    int _workers_started = 0;
    // Receives the calls of the workers the factory makes, one after the other. Being a member, it
    // outlives the workers that point to it.
    QStringList _worker_journal;

    qint64 make_project()
    {
        return execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('P')"));
    }

    // Returns the id of the link row in project_sources, not that of the source. Highlights,
    // notes, state rows and the checkpoint's completed keys are all looked up by this link id.
    // With missing set, the rows are written but the PDF is not, so the source names a file that
    // is not there.
    qint64 add_source(qint64 project, const QString& body, bool missing = false)
    {
        const QString path = _files.filePath(QStringLiteral("s%1.pdf").arg(++_counter));
        if (!missing)
            make_pdf(path, body);
        const qint64 source = execute_insert(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', ?)"),
            {path, QStringLiteral("Source %1").arg(_counter)});
        return execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                              {project, source});
    }

    // Directory of the published E5 index. The tests find the backup and the build lock beside it,
    // under the same name with .old and .build.lock added.
    QString target(qint64 project) const { return SemanticStateService::index_path(project, E5); }

    QVariantMap state(qint64 project) const { return SemanticStateService::get_project_state(project); }

    // Recreates the layout Linux uses for power supplies: a directory per supply with a type file
    // and, for mains, an online file holding 0 or 1. The old tree is removed first, so exactly one
    // supply exists after the call.
    void set_mains(const QString& online)
    {
        QDir(_power.path()).removeRecursively();
        QDir().mkpath(_power.filePath(QStringLiteral("AC")));
        QFile type(_power.filePath(QStringLiteral("AC/type")));
        QVERIFY(type.open(QIODevice::WriteOnly));
        type.write("Mains\n");
        QFile value(_power.filePath(QStringLiteral("AC/online")));
        QVERIFY(value.open(QIODevice::WriteOnly));
        value.write(online.toLatin1() + "\n");
    }

    // Builds with the build's own (scripted) worker.
    Json build(qint64 project, const ProgressCallback& progress = {}, const CancelCallback& cancel = {})
    {
        // Passing no worker makes build_project use the environment's factory, so these builds
        // count in _workers_started and write to _worker_journal. Tests that need the chunked
        // texts pass a CountingWorker of their own instead.
        return SemanticIndexManager::build_project(project, E5, nullptr, progress, cancel);
    }

    // Changes the state row alone and leaves the index files as they are, so the next build has to
    // decide from the files and the manifest what can be kept.
    void mark_stale(qint64 project)
    {
        execute_commit(QStringLiteral("UPDATE semantic_project_state SET state = 'stale' WHERE project_id = ?"), {project});
    }

    // The index a build that was never interrupted gives: the published one is dropped and the
    // project built again from its sources.
    void build_from_scratch(qint64 project)
    {
        // With the published directory gone there is nothing to copy from, so every source is
        // extracted again. Callers must read the files they want to compare before this call,
        // since it replaces them.
        QVERIFY(QDir(target(project)).removeRecursively());
        mark_stale(project);
        build(project);
    }

    template<typename F>
    QString failure_of(F&& run)
    {
        // Only Error and what derives from it becomes a message; another exception passes through
        // and fails the test. The marker for success is returned instead of an empty string, so a
        // build that should have failed gives a readable mismatch.
        try {
            run();
        } catch (const Error& error) {
            return error.message();
        }
        return QStringLiteral("<no failure>");
    }


private Q_SLOTS:
    void initTestCase()
    {
        const bool killed_build_child = qEnvironmentVariableIsSet(KILLED_BUILD_PROJECT);
        // Done before the schema is initialized, so that the child opens the parent's database and
        // finds the project whose id it was given, not an empty one of its own.
        if (killed_build_child)
            qputenv("VELMORAN_HOME", qgetenv(KILLED_BUILD_HOME));
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        // Reports each model as present, here and in the environment below, so builds go ahead
        // without model files on disk.
        SemanticStateService::set_model_probe([](const QString&) { return true; });
        power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        SemanticIndexBuildEnvironment environment;
        environment.model_ready = [](const QString&) { return true; };
        // Called when a build needs a worker of its own. Each call makes a fresh CountingWorker
        // owned by the build, while the count and the journal stay with the test object and can be
        // read after the worker is gone.
        environment.make_worker = [this](const QString&, const CancelCallback&) -> std::unique_ptr<SemanticWorker> {
            ++_workers_started;
            auto worker = std::make_unique<CountingWorker>();
            worker->journal = &_worker_journal;
            return worker;
        };
        // Reporting OCR as unavailable keeps the results independent of what is installed on the
        // machine. The extractor is still set, to one that returns an empty result.
        environment.ocr.available = [] { return false; };
        environment.ocr.extract = [](const pdf::PdfPage&, const QString&, int, const QString&, const OcrCancel&) {
            return PageOCRResult();
        };
        SemanticIndexManager::set_environment(environment);
        if (killed_build_child) {
            const QByteArray point = qgetenv(KILLED_BUILD_POINT);
            if (point.isEmpty()) {
                // The hooks are installed just before the build and only in the child, so the
                // parent's own builds run through without stopping.
                set_checkpoint_append_hook(wait_at_second_append);
            } else {
                // "swap" halts after the published index was moved aside, anything else after the
                // new index took its place. Both leave a different set of directories for the next
                // start to sort out.
                kill_point = point == "swap" ? ActivationPoint::BETWEEN_RENAMES : ActivationPoint::BEFORE_STATE_COMMIT;
                SemanticIndexManager::set_activation_hook(wait_at_kill_point);
            }
            build(qEnvironmentVariableIntValue(KILLED_BUILD_PROJECT));
            // Reached only if the build returns, that is if the chosen hook never halted it. The
            // child then ends without the marker and the parent reports the missing kill point
            // with the child's output.
            QFAIL("the build ended before its kill point");
        }
    }

    void cleanupTestCase() { power_status::set_power_supply_root({}); }

    void build_then_unchanged_project_takes_the_up_to_date_path()
    {
        const qint64 project = make_project();
        const qint64 first = add_source(project, QStringLiteral("The weekly sessions changed how people planned."));
        add_source(project, QStringLiteral("Attendance stayed high for the whole term."));
        execute_commit(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, rect_x1, "
                                      "rect_y1, highlighted_text) VALUES (?, 0, 0, 0, 1, 1, 'People planned.')"),
                       {first});
        execute_commit(QStringLiteral("INSERT INTO project_notes (project_id, content) VALUES (?, 'Compare the two terms.')"),
                       {project});

        std::vector<Progress> seen;
        const ProgressCallback progress = [&seen](const QString& s, int c, int t, const QString& d) {
            seen.push_back({s, c, t, d});
        };
        _workers_started = 0;
        const Json manifest = build(project, progress);
        QCOMPARE(_workers_started, 1);
        const qint64 rows = manifest["chunk_count"].get<qint64>();
        // Each PDF holds one short sentence and gives one row; the highlight and the note add a
        // row each, so 2 + 1 + 1 = 4.
        QCOMPARE(rows, qint64(4)); // two paragraphs, one highlight, one project note
        QVERIFY(manifest["build_complete"].get<bool>());
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("ready"));
        QCOMPARE(state(project)[QStringLiteral("chunk_count")].toLongLong(), rows);
        QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM semantic_source_state WHERE state = 'ready' AND "
                                       "project_source_id IN (SELECT id FROM project_sources WHERE project_id = ?)"),
                        {project})
                     .toInt(),
                 2);
        QStringList stages;
        for (const auto& p : seen)
            stages << QStringLiteral("%1 %2/%3").arg(p.stage).arg(p.current).arg(p.total);
        // Each source is reported twice, before and after its work, so the first gives 0/2 and 1/2
        // and the second 1/2 and 2/2. From "writing" on, the total counts rows instead of sources,
        // hence 4.
        QCOMPARE(stages, (QStringList{"extracting 0/2", "extracting 1/2", "extracting 1/2", "extracting 2/2",
                                      "writing 0/4", "ready 4/4"}));
        QCOMPARE(seen.front().detail, QStringLiteral("Source %1").arg(_counter - 1));
        QCOMPARE(seen.back().detail, model_spec(SemanticModelCode::E5L_QINT8).display_name);
        // A finished build leaves neither its checkpoint nor the backup of the previous index
        // behind.
        QVERIFY(!QFileInfo::exists(SemanticIndexManager::_checkpoint_path(target(project))));
        QVERIFY(!QFileInfo::exists(target(project) + QStringLiteral(".old")));

        const QByteArray chunks = file_bytes(QDir(target(project)).filePath(QStringLiteral("chunks.jsonl")));
        // Stale by its row but with nothing changed: the build has to notice that the index is
        // current, report once, start no worker and leave the chunk file byte for byte as it was.
        mark_stale(project);
        _workers_started = 0;
        seen.clear();
        const Json again = build(project, progress);
        QCOMPARE(_workers_started, 0);
        QVERIFY(again["build_plan_hash"] == manifest["build_plan_hash"]);
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("ready"));
        QCOMPARE(seen.size(), std::size_t(1));
        QCOMPARE(file_bytes(QDir(target(project)).filePath(QStringLiteral("chunks.jsonl"))), chunks);

        // A truncated vector file is not trusted: the project is rebuilt whole.
        QFile vectors(QDir(target(project)).filePath(QStringLiteral("vectors.f16")));
        // Takes off the two bytes of one 16-bit value. The manifest still matches the project, so
        // only a look at the file's size can reveal the damage.
        QVERIFY(vectors.resize(vectors.size() - 2));
        _workers_started = 0;
        build(project);
        QCOMPARE(_workers_started, 1);
        // Back to full size: 4 rows of 1024 values with 2 bytes each, 8192 bytes.
        QCOMPARE(QFileInfo(vectors.fileName()).size(), qint64(4 * 1024 * 2));
    }

    // The build starts its own worker ahead of the first request when a source or the note will
    // be sent to it, and a rebuild that only copies starts none; it is closed however the build
    // ends.
    // The build reads the highlights and notes of all sources at once; each source's signature must
    // still be the one it has alone, which is what index usability compares the manifest with.
    void build_signatures_match_each_source_alone()
    {
        const qint64 project = make_project();
        // A second project with a highlight and a note of its own, to show that a query over all
        // sources of one project does not pick up rows of another.
        const qint64 other = make_project();
        const qint64 first = add_source(project, QStringLiteral("The weekly sessions changed how people planned."));
        add_source(project, QStringLiteral("Attendance stayed high for the whole term."));
        const qint64 third = add_source(project, QStringLiteral("Families kept the new routines."));
        const qint64 elsewhere = add_source(other, QStringLiteral("A source of another project."));
        const auto highlight = [](qint64 project_source, const QString& text) {
            execute_commit(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, "
                                          "rect_x1, rect_y1, highlighted_text) VALUES (?, 0, 0, 0, 1, 1, ?)"),
                           {project_source, text});
        };
        const auto note = [](qint64 project_source, const QString& text) {
            execute_commit(QStringLiteral("INSERT INTO notes (project_source_id, page_number, note_text) VALUES (?, 0, ?)"),
                           {project_source, text});
        };
        // The rows go in out of source order and mixed with those of the other project, and one
        // source gets two highlights. A build that assigned rows by their position instead of
        // their link id would give some source the wrong signature.
        highlight(third, QStringLiteral("new routines"));
        highlight(first, QStringLiteral("weekly sessions"));
        highlight(elsewhere, QStringLiteral("another project"));
        highlight(third, QStringLiteral("Families"));
        note(elsewhere, QStringLiteral("Not this project's."));
        note(first, QStringLiteral("Check the dates."));

        const Json manifest = build(project);
        const std::vector<ProjectSourceRow> sources = SemanticIndexManager::_project_sources(project);
        QCOMPARE(sources.size(), std::size_t(3));
        QStringList distinct;
        for (const ProjectSourceRow& source : sources) {
            // Computed for this source by itself, independently of the manifest, and then compared
            // with the entry the build stored under the link id written as a decimal string.
            const QString alone = SemanticIndexManager::_source_signature(source);
            QCOMPARE(json::string_or(manifest["source_hashes"][std::to_string(source.project_source_id)]), alone);
            if (!distinct.contains(alone))
                distinct << alone;
        }
        // Three different signatures show that the comparisons above mean something; a signature
        // that ignored its source would match itself every time.
        QCOMPARE(distinct.size(), 3);
        // The plan hash computed from the current project must equal the stored one, or a freshly
        // built index would already look out of date.
        QCOMPARE(SemanticIndexManager::_current_build_plan_hash(project),
                 std::optional<QString>(json::string_or(manifest["build_plan_hash"])));
    }

    void own_worker_starts_ahead_only_when_something_is_sent()
    {
        const qint64 project = make_project();
        const qint64 first = add_source(project, QStringLiteral("Sessions were held every week."));
        const qint64 second = add_source(project, QStringLiteral("Attendance stayed high."));
        add_source(project, QStringLiteral("Notes were kept by hand."));
        // One build in a sequence on the same project: the change made before it, whether it is
        // cancelled, and the worker calls it must cause. The steps build on each other, each
        // starting from the index and rows the one before left, so their order matters.
        struct Step {
            const char* name;
            std::function<void()> change;
            bool cancel;
            QStringList journal;
        };
        const QStringList extracted{QStringLiteral("prepare"), QStringLiteral("chunk_many"), QStringLiteral("close")};
        const std::vector<Step> steps{
            {"first build", [] {}, false,
             {"prepare", "chunk_many", "chunk_many", "chunk_many", "close"}},
            {"a source renamed", [&] {
                 // The PDF stays the same, but the title counts as part of the source. One source
                 // is extracted again and the other two are copied, which gives a single
                 // chunk_many.
                 execute_commit(QStringLiteral("UPDATE sources SET title = 'Renamed' WHERE id = (SELECT source_id "
                                               "FROM project_sources WHERE id = ?)"),
                                {second});
             },
             false, extracted},
            {"a source removed", [&] {
                 // Only the link row goes. What remains can be copied from the published index, so
                 // the worker is closed without having been prepared.
                 execute_commit(QStringLiteral("DELETE FROM project_sources WHERE id = ?"), {first});
             },
             false, {"close"}},
            {"a note written", [&] {
                 // The worker is prepared for the note, but the note does not go through
                 // chunk_many, so the journal shows no request between prepare and close.
                 execute_commit(QStringLiteral("INSERT INTO project_notes (project_id, content) VALUES (?, 'Ask why.')"),
                                {project});
             },
             false, {"prepare", "close"}},
            // The manifest is current, the rows are not: found only once the rows are loaded.
            {"vectors truncated", [&] {
                 // Two sources are left after the removal above, and both have to be extracted
                 // again because no stored row can be reused, hence two chunk_many calls.
                 QFile vectors(QDir(target(project)).filePath(QStringLiteral("vectors.f16")));
                 QVERIFY(vectors.resize(vectors.size() - 2));
             },
             false, {"prepare", "chunk_many", "chunk_many", "close"}},
            {"cancelled after the start", [&] {
                 execute_commit(QStringLiteral("UPDATE sources SET title = 'Again' WHERE id = (SELECT source_id "
                                               "FROM project_sources WHERE id = ?)"),
                                {second});
             },
             true, {"prepare", "close"}},
        };
        for (const Step& step : steps) {
            step.change();
            // Cleared after the change and right before the build, so the journal holds the calls
            // of this step alone.
            _worker_journal.clear();
            bool started = false;
            const QString failure = failure_of([&] {
                // The cancel callback turns true with the first "extracting" report. By then the
                // worker has been prepared but has received no request, so this step shows that
                // cancelling still closes it.
                build(project, [&](const QString& s, int, int, const QString&) {
                    started = started || s == QLatin1String("extracting");
                },
                      [&] { return step.cancel && started; });
            });
            QCOMPARE(failure, step.cancel ? QStringLiteral("Semantic indexing was cancelled.")
                                          : QStringLiteral("<no failure>"));
            // The step's name and the calls that really came go into the message, because the loop
            // would otherwise not tell which step failed.
            QVERIFY2(_worker_journal == step.journal, qPrintable(QLatin1String(step.name) + QLatin1String(": ")
                                                                  + _worker_journal.join(QLatin1Char(' '))));
        }
    }

    // Cancelled after three of ten sources: an unchanged plan resumes with the seven missing
    // ones, a changed source discards the checkpoint.
    void cancelled_build_resumes_unless_the_plan_changed_data()
    {
        QTest::addColumn<bool>("change");
        QTest::addColumn<int>("extracted");
        QTest::newRow("unchanged") << false << 7;
        QTest::newRow("changed") << true << 10;
    }
    void cancelled_build_resumes_unless_the_plan_changed()
    {
        QFETCH(bool, change);
        QFETCH(int, extracted);
        const qint64 project = make_project();
        QList<qint64> links;
        for (int i = 0; i < 10; ++i)
            links << add_source(project, QStringLiteral("Resumable paragraph %1 here.").arg(i));
        // The progress callback notes how many sources are finished, and the cancel callback stops
        // the build once that is three. Cancelling by count instead of by time keeps the number of
        // finished sources exact.
        int done = 0;
        const QString failure = failure_of([&] {
            build(project, [&done](const QString& s, int c, int, const QString&) {
                if (s == QLatin1String("extracting"))
                    done = c;
            },
                  [&done] { return done >= 3; });
        });
        QCOMPARE(failure, QStringLiteral("Semantic indexing was cancelled."));
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("cancelled"));
        QCOMPARE(state(project)[QStringLiteral("indexed_source_count")].toInt(), 3);
        // No build of this project has been completed, so there is a checkpoint but no published
        // index.
        QVERIFY(!QFileInfo::exists(target(project)));
        // The changed source is the ninth, which the cancelled build had not reached. Its three
        // finished sources are themselves still current, and yet the new plan makes all ten be
        // extracted again.
        if (change)
            execute_commit(QStringLiteral("UPDATE sources SET title = 'Renamed' WHERE id = (SELECT source_id FROM "
                                          "project_sources WHERE id = ?)"),
                           {links[8]});

        CountingWorker worker;
        const Json manifest = SemanticIndexManager::build_project(project, E5, &worker);
        QCOMPARE(worker.chunked.size(), extracted);
        // Paragraphs are numbered from 0. With 7 extracted the first is 10 - 7 = 3, right after
        // the kept ones 0 to 2; with 10 extracted it is paragraph 0.
        QVERIFY(worker.chunked.first().contains(QStringLiteral("Resumable paragraph %1").arg(10 - extracted)));
        QCOMPARE(manifest["chunk_count"].get<qint64>(), qint64(10));
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("ready"));
    }

    void highlight_added_during_a_build_leaves_the_index_stale()
    {
        const qint64 project = make_project();
        const qint64 link = add_source(project, QStringLiteral("Text that is indexed first."));
        build(project);
        const QByteArray before = file_bytes(QDir(target(project)).filePath(QStringLiteral("chunks.jsonl")));
        // Without a new source the second build would find the index current and end before it
        // reports any extraction, and the callback below would have no moment to act.
        add_source(project, QStringLiteral("A second source arrives."));
        bool added = false;
        const QString failure = failure_of([&] {
            build(project, [&](const QString& s, int c, int, const QString&) {
                // A count of 1 is reported twice, after the first source and before the second, so
                // the flag keeps the highlight from being inserted twice. It belongs to the first
                // source, which the build has already passed, so only a comparison at the end of
                // the build can notice it.
                if (s == QLatin1String("extracting") && c == 1 && !added) {
                    added = true;
                    execute_commit(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, "
                                                  "rect_y0, rect_x1, rect_y1, highlighted_text) VALUES (?, 0, 0, 0, 1, "
                                                  "1, 'Late.')"),
                                   {link});
                }
            });
        });
        QVERIFY(failure.startsWith(QStringLiteral("Project content changed while semantic indexing was running.")));
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("stale"));
        // The outdated result is not published; the index of the first build is still there, byte
        // for byte.
        QCOMPARE(file_bytes(QDir(target(project)).filePath(QStringLiteral("chunks.jsonl"))), before);
    }

    void projects_without_text()
    {
        // A project without sources and one whose only source has no file both end without an
        // exception, but with different states: nothing to build gives not_built with an error
        // key, an unreadable source gives partial with a message.
        const qint64 empty = make_project();
        build(empty);
        QCOMPARE(state(empty)[QStringLiteral("state")].toString(), QStringLiteral("not_built"));
        QCOMPARE(state(empty)[QStringLiteral("last_error_key")].toString(), QStringLiteral("semantic_no_searchable_text"));

        const qint64 missing = make_project();
        add_source(missing, {}, true);
        build(missing);
        QCOMPARE(state(missing)[QStringLiteral("state")].toString(), QStringLiteral("partial"));
        QCOMPARE(state(missing)[QStringLiteral("last_error_details")].toString(),
                 QStringLiteral("No searchable text was found in this project."));
    }

    void battery_pause()
    {
        const qint64 project = make_project();
        add_source(project, QStringLiteral("Battery test paragraph."));
        // Puts a stale row there by hand, so that the check after the refused build can show that
        // the build left it alone.
        execute_commit(QStringLiteral("INSERT INTO semantic_project_state (project_id, enabled, model_code, state) "
                                      "VALUES (?, 1, 'E5L_QINT8', 'stale')"),
                       {project});
        power_status::set_power_supply_root(_power.path());
        // The directory must say "on battery" before the build starts, because this part is about
        // refusing to start, not about stopping midway.
        set_mains(QStringLiteral("0"));
        QCOMPARE(failure_of([&] { build(project); }),
                 QStringLiteral("Semantic indexing is paused while the device is using battery power."));
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("stale"));

        // The setting is read at every check.
        update_settings([](SettingsRecord& s) { s["semantic_pause_on_battery"] = false; });
        // Still on battery, but with the setting off the same project now builds. The setting is
        // turned on again afterwards, since the next part needs it.
        build(project);
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("ready"));
        update_settings([](SettingsRecord& s) { s["semantic_pause_on_battery"] = true; });

        set_mains(QStringLiteral("1"));
        add_source(project, QStringLiteral("Another battery paragraph."));
        const QString failure = failure_of([&] {
            build(project, [this](const QString& s, int, int, const QString&) {
                // Mains power goes away with the first extraction report, so the build starts
                // normally and meets the change at a later check. Unlike the refusal above, this
                // ends in cancelled and with another message, since work had begun.
                if (s == QLatin1String("extracting"))
                    set_mains(QStringLiteral("0"));
            });
        });
        QCOMPARE(failure, QStringLiteral("Semantic indexing was paused because the device switched to battery power."));
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("cancelled"));
        // Later tests run in the same process, so the power check is pointed at a directory that
        // does not exist again; otherwise their builds would be refused too.
        power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
    }

    void locks()
    {
        const qint64 project = make_project();
        add_source(project, QStringLiteral("Lock test paragraph."));
        const QString lock = target(project) + QStringLiteral(".build.lock");
        // No build has run for this project yet, so the directory that holds the lock may not
        // exist and the lock file could not be created.
        QDir().mkpath(QFileInfo(lock).absolutePath());

        const auto write_lock = [&lock](const QByteArray& bytes) {
            QFile file(lock);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(bytes);
        };
        // A dead owner, and a live pid whose start time is not the recorded one.
        write_lock("{\"pid\":999999999,\"created_epoch\":1}");
        // The process named in the lock does not exist, so the build takes the lock over, and
        // removes it when it ends.
        build(project);
        QVERIFY(!QFileInfo::exists(lock));
        // This test's own pid is certainly alive, so the pid alone would make the lock look held.
        // The recorded start time of 1 does not fit the process, which marks the pid as reused.
        write_lock(QStringLiteral("{\"pid\":%1,\"created_epoch\":1,\"process_start_time\":1}")
                       .arg(QCoreApplication::applicationPid())
                       .toUtf8());
        mark_stale(project);
        build(project);
        QVERIFY(!QFileInfo::exists(lock));

        // A record still being written is respected, and the refused build leaves the project row
        // as it was.
        mark_stale(project);
        // The record breaks off before the pid, so there is no owner to check. It counts as held,
        // because another process may be about to finish writing it.
        write_lock("{\"pid\":");
        QCOMPARE(failure_of([&] { build(project); }),
                 QStringLiteral("This project/model semantic index is already being built."));
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("stale"));
        // The refused build leaves a lock it does not own in place, so the test has to remove it
        // before the next part.
        QFile::remove(lock);

        // A held lifecycle lock fails at once and writes nothing.
        mark_stale(project);
        // Taken in this process for the same model the build uses. The build must give up with the
        // busy message instead of waiting, as the one thread that could release the lock is the
        // one running the build.
        SemanticComponentLock held = semantic_component_lifecycle_lock(std::nullopt, SemanticModelCode::E5L_QINT8);
        held.acquire();
        QCOMPARE(failure_of([&] { build(project); }), SEMANTIC_COMPONENT_BUSY_MESSAGE);
        held.release();
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("stale"));
    }

    void worker_failures_and_model_switches()
    {
        const qint64 project = make_project();
        add_source(project, QStringLiteral("Failure test paragraph."));
        CountingWorker broken;
        broken.fail_with = QStringLiteral("The semantic worker stopped unexpectedly.");
        // The worker's message has to arrive unchanged in two places: in the exception the caller
        // sees and in the state row's error details.
        QCOMPARE(failure_of([&] { build_with(project, broken); }), broken.fail_with);
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("failed"));
        QCOMPARE(state(project)[QStringLiteral("last_error_key")].toString(), QStringLiteral("semantic_index_failed"));
        QCOMPARE(state(project)[QStringLiteral("last_error_details")].toString(), broken.fail_with);

        // A failed switch to the other model leaves the row at the old model and state.
        build(project);
        // The same failing worker is used for the other model. The project already has a working
        // E5 index, so the row must go on naming that model as ready instead of turning to failed.
        QCOMPARE(failure_of([&] {
                     SemanticIndexManager::build_project(project, QStringLiteral("BGEM3_FP32"), &broken);
                 }),
                 broken.fail_with);
        QCOMPARE(state(project)[QStringLiteral("model_code")].toString(), E5);
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("ready"));
    }

    // Small BGE-M3 sources are embedded in one run; cleaning drops the first source's only
    // passage, and still every source gets exactly its own rows.
    void bge_batches_keep_rows_with_their_sources()
    {
        const qint64 project = make_project();
        const qint64 noise = add_source(project, QStringLiteral("Keywords: memory; sleep; learning"));
        const qint64 second = add_source(project, QStringLiteral("Sleep helped the second group recall words."));
        const qint64 third = add_source(project, QStringLiteral("The third group slept less and recalled fewer."));
        CountingWorker worker;
        // The worker is passed in so that its embedding calls can be counted; with a worker from
        // the factory that count would be gone after the build.
        const Json manifest = SemanticIndexManager::build_project(project, QStringLiteral("BGEM3_FP32"), &worker);
        QCOMPARE(manifest["chunk_count"].get<qint64>(), qint64(2));
        // One run for the titles and one for all passages of the three sources.
        QCOMPARE(worker.embed_calls.load(), 2);
        // Rows are stored in source order. With the first source empty, row 0 has to belong to the
        // second source and row 1 to the third; an assignment by position in the batch would shift
        // both by one.
        const auto [loaded, records] = _load_index(SemanticStateService::index_path(project, QStringLiteral("BGEM3_FP32")));
        QCOMPARE(records.size(), std::size_t(2));
        QCOMPARE(records[0]["project_source_id"].get<qint64>(), second);
        QVERIFY(QString::fromStdString(records[0]["chunk_text"].get<std::string>()).contains(QStringLiteral("second")));
        QCOMPARE(records[1]["project_source_id"].get<qint64>(), third);
        // The emptied source still gets its own state row, with 0 chunks and partial, while the
        // project as a whole counts as ready.
        QCOMPARE(scalar(QStringLiteral("SELECT chunk_count FROM semantic_source_state WHERE project_source_id = ?"),
                        {noise})
                     .toInt(),
                 0);
        QCOMPARE(scalar(QStringLiteral("SELECT state FROM semantic_source_state WHERE project_source_id = ?"), {noise})
                     .toString(),
                 QStringLiteral("partial"));
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("ready"));
    }

    void switching_back_to_a_current_index_is_immediate()
    {
        const qint64 project = make_project();
        add_source(project, QStringLiteral("A paragraph indexed with both models."));
        build(project);
        CountingWorker other;
        // Each model has its own index directory, so this build leaves the E5 files untouched and
        // only makes the state row name the other model.
        SemanticIndexManager::build_project(project, QStringLiteral("BGEM3_FP32"), &other);
        QCOMPARE(state(project)[QStringLiteral("model_code")].toString(), QStringLiteral("BGEM3_FP32"));

        _workers_started = 0;
        std::vector<QString> states;
        build(project, [&](const QString& s, int, int, const QString&) {
            // Reads the row from inside the callback. The single entry shows two things: no
            // extraction was reported, and the row already named E5 when "ready" was announced.
            states.push_back(state(project)[QStringLiteral("model_code")].toString() + QLatin1Char(':') + s);
        });
        QCOMPARE(_workers_started, 0);
        QCOMPARE(states, std::vector<QString>{QStringLiteral("E5L_QINT8:ready")});
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("ready"));
    }

    void failed_state_commit_restores_the_published_index()
    {
        const qint64 project = make_project();
        add_source(project, QStringLiteral("The published paragraph stays."));
        build(project);
        const QString published = target(project);
        const QByteArray before = file_bytes(QDir(published).filePath(QStringLiteral("chunks.jsonl")));
        add_source(project, QStringLiteral("A new paragraph that never gets published."));
        // Refuses an update that touches model_revision and sets the state to ready, which is the
        // commit that publishes a build. The trigger does not fire for a row set to failed, so the
        // build can still record its error.
        execute_commit(QStringLiteral("CREATE TRIGGER refuse_ready BEFORE UPDATE OF model_revision ON "
                                      "semantic_project_state WHEN NEW.state = 'ready' "
                                      "BEGIN SELECT RAISE(ABORT, 'state commit refused'); END"));
        const QString failure = failure_of([&] { build(project); });
        // Dropped before the checks, because a failed check returns from the test at once and
        // would leave the trigger in place for later builds.
        execute_commit(QStringLiteral("DROP TRIGGER refuse_ready"));
        QCOMPARE(failure, QStringLiteral("state commit refused"));
        QCOMPARE(file_bytes(QDir(published).filePath(QStringLiteral("chunks.jsonl"))), before);
        const QStringList leftovers = QDir(QFileInfo(published).absolutePath())
                                          .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        // Hidden entries are listed too, so this shows that backup, checkpoint and lock are gone
        // and the restored index directory alone is left.
        QCOMPARE(leftovers, QStringList{QStringLiteral("4")});
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("failed"));
        QCOMPARE(state(project)[QStringLiteral("last_error_details")].toString(), QStringLiteral("state commit refused"));
    }

    // A published index whose files disagree with its manifest is not reused, not even for the
    // sources it seems to hold: every source is extracted again.
    void damaged_published_index_is_rebuilt_whole_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("cut");
        // A positive cut is a number of bytes taken off the end: 1 splits a 16-bit value, 1024 * 2
        // = 2048 removes a whole row and leaves a file that is well formed in itself. The value -1
        // selects the other branch of the test, which drops a line.
        QTest::newRow("vectors cut mid-value") << QStringLiteral("vectors.f16") << 1;
        QTest::newRow("vectors short by one row") << QStringLiteral("vectors.f16") << 1024 * 2;
        QTest::newRow("last chunk line lost") << QStringLiteral("chunks.jsonl") << -1;
    }
    void damaged_published_index_is_rebuilt_whole()
    {
        QFETCH(QString, file);
        QFETCH(int, cut);
        const qint64 project = make_project();
        for (int i = 0; i < 3; ++i)
            add_source(project, QStringLiteral("Damaged index paragraph %1.").arg(i));
        CountingWorker first;
        build_with(project, first);
        const QString chunks_path = QDir(target(project)).filePath(QStringLiteral("chunks.jsonl"));
        const QString vectors_path = QDir(target(project)).filePath(QStringLiteral("vectors.f16"));
        const QByteArray chunks = file_bytes(chunks_path);
        const QByteArray vectors = file_bytes(vectors_path);
        QCOMPARE(vectors.size(), 3 * 1024 * 2);

        QFile damaged(QDir(target(project)).filePath(file));
        if (cut > 0) {
            QVERIFY(damaged.resize(damaged.size() - cut));
        } else {
            // The search starts one character before the final newline and so finds the end of the
            // line before the last. For "a\nb\nc\n", 6 characters long, it starts at 4, finds 3
            // and keeps 4 characters, "a\nb\n".
            const QByteArray kept = chunks.left(chunks.lastIndexOf('\n', chunks.size() - 2) + 1);
            QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
            damaged.write(kept);
            damaged.close();
        }
        mark_stale(project);

        CountingWorker again;
        build_with(project, again);
        // The same texts in the same order as in the first build: not even the sources whose rows
        // survived were taken from the damaged index.
        QCOMPARE(again.chunked, first.chunked);
        QCOMPARE(file_bytes(chunks_path), chunks);
        QCOMPARE(file_bytes(vectors_path), vectors);
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("ready"));
    }

    // A stored vector that is no direction is damage: the next build embeds that source again
    // instead of reporting the index up to date, and copies the others.
    void damaged_vector_rows_are_embedded_again_data()
    {
        QTest::addColumn<QByteArray>("row");
        // The stored values are 16-bit floats with the low byte first. The length 2 is given
        // explicitly because the first byte is zero and would end a C string before it began. Each
        // entry fills one row of 2048 bytes; the second is made of 2 bytes and 1023 * 2 = 2046
        // others.
        QTest::newRow("not a number") << QByteArray("\x00\x7e", 2).repeated(1024);
        QTest::newRow("one infinite value") << QByteArray("\x00\x7c", 2) + QByteArray(1023 * 2, '\x11');
        QTest::newRow("all zeros") << QByteArray(1024 * 2, '\0');
        QTest::newRow("negative zeros") << QByteArray("\x00\x80", 2).repeated(1024);
    }
    void damaged_vector_rows_are_embedded_again()
    {
        QFETCH(QByteArray, row);
        const qint64 project = make_project();
        for (int i = 0; i < 3; ++i)
            add_source(project, QStringLiteral("Damaged vector paragraph %1.").arg(i));
        CountingWorker first;
        build_with(project, first);
        const QString vectors_path = QDir(target(project)).filePath(QStringLiteral("vectors.f16"));
        const QByteArray vectors = file_bytes(vectors_path);
        QCOMPARE(vectors.size(), 3 * 1024 * 2);
        {
            // Opened without truncation, so the rows around the damaged one keep their bytes. The
            // inner block closes the file, and with that writes it out, before the next build
            // reads it.
            QFile file(vectors_path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Byte 2048 is the start of the second row. The file keeps its size and the state row
            // still says ready, so only the values themselves show the damage.
            QVERIFY(file.seek(1024 * 2));
            QCOMPARE(file.write(row), qint64(row.size()));
        }

        CountingWorker again;
        build_with(project, again);
        // Only the source of the damaged row (the second) is sent to the worker again.
        QVERIFY(!again.chunked.isEmpty());
        // The sources are numbered from 0, so the second one contains "paragraph 1".
        for (const QString& text : again.chunked)
            QVERIFY2(text.contains(QStringLiteral("paragraph 1")), qPrintable(text));
        // The second row is back to its old bytes, since the scripted vector depends on the text
        // alone, and the copied rows were not changed.
        QCOMPARE(file_bytes(vectors_path), vectors);
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("ready"));
    }

    // A rebuild extracts only what changed; the unchanged sources around it are copied in one
    // append per run of them, and the index, its table and the state rows are those of a build
    // from scratch.
    void rebuild_copies_runs_of_unchanged_sources_in_one_append()
    {
        const qint64 project = make_project();
        QList<qint64> links;
        for (int i = 0; i < 5; ++i)
            links << add_source(project, QStringLiteral("Copied paragraph %1 on rivers and rain.").arg(i));
        execute_commit(QStringLiteral("INSERT INTO project_notes (project_id, content) VALUES (?, 'Rivers.')"), {project});
        build(project);
        // The middle source of five, so that there are unchanged sources on both sides and two
        // separate runs to copy.
        execute_commit(QStringLiteral("UPDATE sources SET title = 'Renamed' WHERE id = (SELECT source_id FROM "
                                      "project_sources WHERE id = ?)"),
                       {links[2]});

        // A static variable can be used in the hook's lambda without a capture. It keeps its value
        // between calls of the test, hence the assignment that follows.
        static int appends = 0;
        appends = 0;
        set_checkpoint_append_hook([] { ++appends; });
        std::vector<int> reported;
        CountingWorker worker;
        const Json manifest = SemanticIndexManager::build_project(
            project, E5, &worker, [&](const QString& s, int c, int, const QString&) {
                if (s == QLatin1String("extracting"))
                    reported.push_back(c);
            });
        // Removed before the first check, since a failed check returns at once and would leave the
        // hook counting the builds of later tests.
        set_checkpoint_append_hook(nullptr);
        QCOMPARE(worker.chunked.size(), 1);
        QVERIFY(worker.chunked.first().contains(QStringLiteral("paragraph 2")));
        // Sources 1 and 2; source 3; sources 4 and 5 with the note.
        QCOMPARE(appends, 3);
        // Copied sources are reported like extracted ones, before and after, so five sources give
        // ten numbers. Copying them in one append must not swallow the reports in between.
        QCOMPARE(reported, (std::vector<int>{0, 1, 1, 2, 2, 3, 3, 4, 4, 5}));
        // Five sources with one row each and one row for the project note.
        QCOMPARE(manifest["chunk_count"].get<qint64>(), qint64(6));
        for (const qint64 link : links)
            QCOMPARE(scalar(QStringLiteral("SELECT state || ':' || chunk_count FROM semantic_source_state "
                                           "WHERE project_source_id = ? AND model_code = ?"),
                            {link, E5})
                         .toString(),
                     QStringLiteral("ready:1"));
        QCOMPARE(state(project)[QStringLiteral("indexed_source_count")].toInt(), 5);

        const QString published = target(project);
        QStringList files;
        for (const char* name : {"chunks.jsonl", "vectors.f16", "vector_mean.f32"})
            files << QDir(published).filePath(QString::fromLatin1(name));
        QList<QByteArray> rebuilt;
        for (const QString& file : files)
            rebuilt << file_bytes(file);
        // The lexical database is compared by its rows in rowid order, not by its bytes, because
        // two SQLite files with the same rows need not be identical. The rowids are included, so
        // each row also has to sit at the same position.
        const auto table = [&] {
            QStringList rows;
            const auto db = PlainConnection::open(QDir(published).filePath(QStringLiteral("lexical.sqlite")),
                                                  PlainConnection::Mode::ReadOnly, 5000);
            for (const Row& row : db->execute(QStringLiteral("SELECT rowid, tokens, title_tokens FROM passages "
                                                             "ORDER BY rowid"))
                                      .fetchall())
                rows << row.value(0).toString() + QLatin1Char('|') + row.value(1).toString() + QLatin1Char('|')
                            + row.value(2).toString();
            return rows;
        };
        // Read before the build from scratch, which deletes this database and writes a new one.
        const QStringList rebuilt_table = table();

        build_from_scratch(project);
        for (qsizetype i = 0; i < files.size(); ++i)
            QCOMPARE(file_bytes(files[i]), rebuilt[i]);
        QCOMPARE(table(), rebuilt_table);
    }

    // A rebuild cancelled while it copies keeps every source it reported done: the checkpoint
    // and the state rows hold them, and the next build goes on from there.
    void rebuild_cancelled_among_copies_keeps_them()
    {
        const qint64 project = make_project();
        QList<qint64> links;
        for (int i = 0; i < 6; ++i)
            links << add_source(project, QStringLiteral("Kept paragraph %1 about lanterns.").arg(i));
        build(project);
        // The last source changes, so the first five form one run of copies and the cancellation
        // after three falls in the middle of it.
        execute_commit(QStringLiteral("UPDATE sources SET title = 'Renamed' WHERE id = (SELECT source_id FROM "
                                      "project_sources WHERE id = ?)"),
                       {links[5]});

        int done = 0;
        const QString failure = failure_of([&] {
            build(project, [&done](const QString& s, int c, int, const QString&) {
                if (s == QLatin1String("extracting"))
                    done = c;
            },
                  [&done] { return done >= 3; });
        });
        QCOMPARE(failure, QStringLiteral("Semantic indexing was cancelled."));
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("cancelled"));
        QCOMPARE(state(project)[QStringLiteral("indexed_source_count")].toInt(), 3);
        // The checkpoint is laid out like a published index, so the same loader reads it. Its
        // completed keys are the link ids as strings, in source order.
        const Json checkpoint = _load_index(SemanticIndexManager::_checkpoint_path(target(project))).first;
        QVERIFY(checkpoint["completed_keys"]
                == (Json{QString::number(links[0]).toStdString(), QString::number(links[1]).toStdString(),
                         QString::number(links[2]).toStdString()}));
        QCOMPARE(checkpoint["chunk_count"].get<qint64>(), qint64(3));
        // Looks at all three kept sources but asks for the signature of the first, so a count of 1
        // means that this source's row holds its own signature and the other two hold different
        // ones.
        QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM semantic_source_state WHERE project_source_id IN "
                                       "(?, ?, ?) AND model_code = ? AND content_hash = ?"),
                        {links[0], links[1], links[2], E5,
                         QString::fromStdString(checkpoint["source_hashes"][QString::number(links[0]).toStdString()]
                                                    .get<std::string>())})
                     .toInt(),
                 1);

        std::vector<int> reported;
        CountingWorker worker;
        const Json manifest = SemanticIndexManager::build_project(
            project, E5, &worker, [&](const QString& s, int c, int, const QString&) {
                if (s == QLatin1String("extracting"))
                    reported.push_back(c);
            });
        QCOMPARE(worker.chunked.size(), 1);
        QVERIFY(worker.chunked.first().contains(QStringLiteral("paragraph 5")));
        // The resumed build counts from 0 again and reports the kept sources as well, so six
        // sources give twelve numbers although only one of them is sent to the worker.
        QCOMPARE(reported, (std::vector<int>{0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6}));
        QCOMPARE(manifest["chunk_count"].get<qint64>(), qint64(6));
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("ready"));
    }

    // A rebuild killed inside the one append that copies the unchanged sources resumes, after
    // the start-up clean-up, to the index of a build that was never interrupted.
    void rebuild_killed_inside_the_copies_append_resumes_to_the_uninterrupted_index()
    {
        const qint64 project = make_project();
        QList<qint64> links;
        for (int i = 0; i < 4; ++i)
            links << add_source(project, QStringLiteral("Rebuilt paragraph %1 on glaciers.").arg(i));
        build(project);
        // The first source changes and the three after it stay, so extraction fills the first
        // append and the copies the second, which is the one the child is stopped in.
        execute_commit(QStringLiteral("UPDATE sources SET title = 'Renamed' WHERE id = (SELECT source_id FROM "
                                      "project_sources WHERE id = ?)"),
                       {links[0]});
        // The first append holds the changed source, the second the three copies and the note.
        kill_build_in_child(project, {});
        // A failed check inside a helper returns from the helper only. Without this test the code
        // below would go on to read a checkpoint that may not be there.
        if (QTest::currentTestFailed())
            return;
        const QString checkpoint = SemanticIndexManager::_checkpoint_path(target(project));
        const Json torn = _load_index(checkpoint).first;
        // The manifest still describes the first append alone, while the vector file below already
        // holds 1 + 3 = 4 rows. That gap is the half-written state the next build has to deal
        // with.
        QCOMPARE(torn["chunk_count"].get<qint64>(), qint64(1));
        // The vectors of all three copies were written before the kill.
        QCOMPARE(QFileInfo(QDir(checkpoint).filePath(QStringLiteral("vectors.f16"))).size(), qint64(4 * 1024 * 2));

        // Called here by hand because the test process does not restart; an application start
        // would run it before the next build.
        SemanticStateService::cleanup_orphan_indexes();
        CountingWorker worker;
        const Json resumed = SemanticIndexManager::build_project(project, E5, &worker);
        // Nothing needs extracting: the changed source comes from the checkpoint and the other
        // three can be copied from the published index.
        QCOMPARE(worker.chunked, QStringList());
        _validate_index_contract(target(project), resumed, project, E5,
                                 state(project)[QStringLiteral("model_revision")].toString());
        QCOMPARE(resumed["chunk_count"].get<qint64>(), qint64(4));
        const QString chunks_path = QDir(target(project)).filePath(QStringLiteral("chunks.jsonl"));
        const QString vectors_path = QDir(target(project)).filePath(QStringLiteral("vectors.f16"));
        // Both files are kept in memory because build_from_scratch deletes them before it builds
        // the index they are compared with.
        const QByteArray chunks = file_bytes(chunks_path);
        const QByteArray vectors = file_bytes(vectors_path);

        build_from_scratch(project);
        QCOMPARE(file_bytes(chunks_path), chunks);
        QCOMPARE(file_bytes(vectors_path), vectors);
    }

    // A build killed between the vectors and the chunk lines of an append leaves, after the
    // start-up clean-up and one more build, the same index as a build that was never interrupted.
    void build_killed_inside_an_append_resumes_to_the_uninterrupted_index()
    {
        const qint64 project = make_project();
        for (int i = 0; i < 3; ++i)
            add_source(project, QStringLiteral("Interrupted build paragraph %1 on sleep and recall.").arg(i));
        // There is no earlier index for this project, so unlike in the test above the resumed
        // build has the checkpoint alone to go on from.
        const QString checkpoint = SemanticIndexManager::_checkpoint_path(target(project));
        kill_build_in_child(project, {});
        if (QTest::currentTestFailed())
            return;

        // The kill left a checkpoint whose vector file runs one append ahead of its manifest.
        const auto [torn_manifest, torn_records] = _load_index(checkpoint);
        QCOMPARE(torn_manifest["chunk_count"].get<qint64>(), qint64(1));
        // More than the 2048 bytes of the one row the manifest knows, so the vectors of the second
        // append were written before the kill.
        QVERIFY(QFileInfo(QDir(checkpoint).filePath(QStringLiteral("vectors.f16"))).size() > 1024 * 2);
        QVERIFY(!QFileInfo::exists(target(project)));

        SemanticStateService::cleanup_orphan_indexes();
        const Json resumed = build(project);
        _validate_index_contract(target(project), resumed, project, E5,
                                 state(project)[QStringLiteral("model_revision")].toString());
        QCOMPARE(resumed["chunk_count"].get<qint64>(), qint64(3));
        const QString chunks_path = QDir(target(project)).filePath(QStringLiteral("chunks.jsonl"));
        const QString vectors_path = QDir(target(project)).filePath(QStringLiteral("vectors.f16"));
        const QByteArray chunks = file_bytes(chunks_path);
        const QByteArray vectors = file_bytes(vectors_path);

        build_from_scratch(project);
        QCOMPARE(file_bytes(chunks_path), chunks);
        QCOMPARE(file_bytes(vectors_path), vectors);
    }

    // A build killed while it publishes (after the published index was moved aside, or after the
    // new one took its place but before the state rows name it) leaves, after the start-up
    // clean-up and one more build that extracts nothing again, the uninterrupted index and the
    // state rows that describe it.
    void build_killed_during_publication_resumes_to_the_uninterrupted_index_data()
    {
        QTest::addColumn<QByteArray>("point");
        QTest::newRow("between the swap's renames") << QByteArray("swap");
        QTest::newRow("before the state commit") << QByteArray("commit");
    }
    void build_killed_during_publication_resumes_to_the_uninterrupted_index()
    {
        QFETCH(QByteArray, point);
        const qint64 project = make_project();
        QList<qint64> links;
        for (int i = 0; i < 2; ++i)
            links << add_source(project, QStringLiteral("Published paragraph %1 on tides and moons.").arg(i));
        build(project);
        const QString published = target(project);
        const QString backup = published + QStringLiteral(".old");
        const QString checkpoint = SemanticIndexManager::_checkpoint_path(published);
        const QString chunks_path = QDir(published).filePath(QStringLiteral("chunks.jsonl"));
        const QString vectors_path = QDir(published).filePath(QStringLiteral("vectors.f16"));
        // The index of the first build, to recognize it later if the clean-up puts the backup
        // back.
        const QByteArray previous = file_bytes(chunks_path);
        // Gives the child something new to publish. Without it the build would take the up-to-date
        // path and not reach the renames.
        links << add_source(project, QStringLiteral("A third paragraph arrives after the first build."));

        kill_build_in_child(project, point);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QFileInfo::exists(backup));
        // Stopped between the renames, nothing is published and the new index is still the
        // checkpoint. Stopped before the commit, the checkpoint has become the published index
        // with its three rows, but the state rows still describe the old one. The backup exists in
        // both cases.
        if (point == "swap") {
            QVERIFY(!QFileInfo::exists(published));
            QVERIFY(QFileInfo::exists(checkpoint));
        } else {
            QVERIFY(!QFileInfo::exists(checkpoint));
            QCOMPARE(_load_index(published).first["chunk_count"].get<qint64>(), qint64(3));
        }

        SemanticStateService::cleanup_orphan_indexes();
        QVERIFY(!QFileInfo::exists(backup));
        // With nothing published, the clean-up moves the backup to its old place. In the other
        // case the new index stays and the backup is dropped.
        if (point == "swap")
            QCOMPARE(file_bytes(chunks_path), previous);

        CountingWorker worker;
        const Json resumed = SemanticIndexManager::build_project(project, E5, &worker);
        // Both ways the third source was already finished before the kill, in the checkpoint or in
        // the published index, so no text is chunked again.
        QCOMPARE(worker.chunked, QStringList());
        // The kill came before the state commit, so these values were written by the resumed
        // build: they must describe three sources and not the two of the first build.
        const QVariantMap row = state(project);
        _validate_index_contract(published, resumed, project, E5, row[QStringLiteral("model_revision")].toString());
        QCOMPARE(resumed["chunk_count"].get<qint64>(), qint64(3));
        QCOMPARE(row[QStringLiteral("state")].toString(), QStringLiteral("ready"));
        QCOMPARE(row[QStringLiteral("model_code")].toString(), E5);
        QCOMPARE(row[QStringLiteral("chunk_count")].toLongLong(), qint64(3));
        QCOMPARE(row[QStringLiteral("source_count")].toInt(), 3);
        QCOMPARE(row[QStringLiteral("indexed_source_count")].toInt(), 3);
        for (const qint64 link : links)
            QCOMPARE(scalar(QStringLiteral("SELECT state || ':' || chunk_count FROM semantic_source_state "
                                           "WHERE project_source_id = ? AND model_code = ?"),
                            {link, E5})
                         .toString(),
                     QStringLiteral("ready:1"));
        QCOMPARE(QDir(QFileInfo(published).absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QStringLiteral("4")});

        const QByteArray chunks = file_bytes(chunks_path);
        const QByteArray vectors = file_bytes(vectors_path);
        build_from_scratch(project);
        QCOMPARE(file_bytes(chunks_path), chunks);
        QCOMPARE(file_bytes(vectors_path), vectors);
    }

    // Runs last: it switches the model catalogue to the tiny models for the rest of the process.
    void killed_worker_process_fails_the_build_and_the_next_build_resumes()
    {
        install_tiny_semantic_models(get_paths(), {SemanticModelCode::E5L_QINT8});
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
        const qint64 project = make_project();
        for (int i = 0; i < 4; ++i)
            add_source(project, QStringLiteral("Paragraph %1 about how the sessions were planned.").arg(i));

        QString failure;
        {
            // The inner block ends this client before the second one starts its own process, so
            // the resumed build cannot be served by what is left of the killed one.
            RecordingClient worker;
            qint64 killed = 0;
            std::thread killer;
            failure = failure_of([&] {
                SemanticIndexManager::build_project(
                    project, E5, &worker, [&](const QString& s, int c, int, const QString&) {
                        // A count of 2 comes after the second source and again before the third.
                        // The pid check makes the first of them act and the second pass; by then
                        // two requests were answered, so the process is running and has a pid.
                        if (s == QLatin1String("extracting") && c == 2 && killed == 0) {
                            killed = worker.worker_pid();
                            if (killed > 0)
                                killer = kill_during_next_request(killed);
                        }
                    });
            });
            // A std::thread that is destroyed while joinable ends the whole program, so it is
            // joined before the first check that could return from the test.
            if (killer.joinable())
                killer.join();
            QVERIFY(killed > 0);
            QCOMPARE(worker.chunked.size(), 2);
        }
        QVERIFY2(failure.startsWith(QStringLiteral("Semantic worker stopped unexpectedly.")), qPrintable(failure));
        const QVariantMap failed = state(project);
        QCOMPARE(failed[QStringLiteral("state")].toString(), QStringLiteral("failed"));
        QCOMPARE(failed[QStringLiteral("last_error_key")].toString(), QStringLiteral("semantic_index_failed"));
        QCOMPARE(failed[QStringLiteral("last_error_details")].toString(), failure);
        QCOMPARE(failed[QStringLiteral("indexed_source_count")].toInt(), 2);
        // The first two sources survive in the checkpoint, not in a published index, because no
        // build of this project has finished.
        QVERIFY(!QFileInfo::exists(target(project)));
        QVERIFY(QFileInfo::exists(SemanticIndexManager::_checkpoint_path(target(project))));

        RecordingClient worker;
        const Json manifest = SemanticIndexManager::build_project(project, E5, &worker);
        QCOMPARE(worker.chunked.size(), 2);
        // Numbering starts at 0, so "Paragraph 2" is the third source, the one whose request was
        // lost with the process.
        QVERIFY(worker.chunked.first().contains(QStringLiteral("Paragraph 2")));
        QCOMPARE(manifest["chunk_count"].get<qint64>(), qint64(4));
        QCOMPARE(state(project)[QStringLiteral("state")].toString(), QStringLiteral("ready"));
        QVERIFY(!QFileInfo::exists(SemanticIndexManager::_checkpoint_path(target(project))));
        const auto [loaded, records] = _load_index(target(project));
        QCOMPARE(records.size(), std::size_t(4));
        worker.close();
    }

private:
    // Runs the build of `project` in a child process that stops at `point` (empty: inside its
    // second checkpoint append) and kills it there with SIGKILL.
    void kill_build_in_child(qint64 project, const QByteArray& point)
    {
        QProcess child;
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        // The child inherits the whole environment and gets these entries on top; initTestCase
        // recognizes it by the project variable. An empty point leaves the last one unset, which
        // means the second append.
        variables.insert(QString::fromLatin1(KILLED_BUILD_PROJECT), QString::number(project));
        variables.insert(QString::fromLatin1(KILLED_BUILD_HOME), _root.path());
        if (!point.isEmpty())
            variables.insert(QString::fromLatin1(KILLED_BUILD_POINT), QString::fromLatin1(point));
        child.setProcessEnvironment(variables);
        // Naming one test function keeps the child from running the whole suite. Qt Test runs
        // initTestCase before it in any case, and that is where the child builds and halts, so the
        // named test itself is not reached.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("projects_without_text")});
        QVERIFY(child.waitForStarted());
        QByteArray output;
        const QDeadlineTimer deadline(120000);
        // Ends when the marker is seen, when the child has exited or after two minutes, so a child
        // that hangs elsewhere cannot block the suite. The output is collected over all reads
        // because the marker may arrive in pieces.
        while (!output.contains(KILL_POINT_REACHED) && child.state() == QProcess::Running && !deadline.hasExpired()) {
            child.waitForReadyRead(100);
            output += child.readAllStandardOutput();
        }
        const bool reached = output.contains(KILL_POINT_REACHED);
        // SIGKILL cannot be handled, so the child gets no chance to tidy up its files, its lock or
        // its database connection.
        if (child.state() == QProcess::Running)
            ::kill(pid_t(child.processId()), SIGKILL);
        // The parent goes on only when the child is gone, so its builds do not meet a lock whose
        // owner is still alive.
        child.waitForFinished();
        QVERIFY2(reached, output.constData());
        // A child ended by a signal counts as crashed. A normal exit would mean that it left the
        // kill point by itself.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    }

    // For tests that inspect the worker afterwards: the caller keeps ownership, so the recorded
    // texts are still there when the build has returned or thrown.
    void build_with(qint64 project, CountingWorker& worker)
    {
        SemanticIndexManager::build_project(project, E5, &worker);
    }
};

// Qt Test runs the slots in the order they are declared, which is what keeps the test with the
// tiny models last.
QTEST_MAIN(TestSemanticIndexManager)
#include "test_semantic_index_manager.moc"
