/*
 * Drives the search service against indexes written directly with the checkpoint functions, using
 * workers whose answers are computed here instead of by a model. publish turns a list of rows into
 * an index, vector_for gives each text a repeatable vector, and ProgressLog and LogCapture record
 * what a run reports. A bare worker leads the run down the fallback road, while a
 * ScriptedWorkerClient also opens the language-aligned stage. initTestCase publishes one shared
 * project; tests that change an index or a source make their own.
 */
#include "core/log.h"
#include "core/manager_test_support.h"
#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_state.h"
#include "core/semantic_language_alignment.h"
#include "database/db_manager.h"
#include "support/scripted_semantic_worker.h"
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

const QString E5 = QStringLiteral("E5L_QINT8");
// Doubles as the text that must not turn up in a log record.
const QString QUERY_SECRET = QStringLiteral("coastal erosion");

// A unit vector that depends only on the text, so one text always meets itself.
EmbeddingVector vector_for(const QString& text)
{
    const size_t seed = qHash(text);
    EmbeddingVector values(1024);
    double squares = 0.0;
    for (int d = 0; d < 1024; ++d) {
        // The hash only shifts the phase of a sine wave; texts whose hashes agree modulo 1000 get
        // the same vector. Adding 2 to the first value keeps it between 1 and 3, so the sum of
        // squares cannot be zero and the division below is defined.
        values[std::size_t(d)] = float(std::sin(double(seed % 1000) * 0.13 + d * 0.37) + (d == 0 ? 2.0 : 0.0));
        squares += double(values[std::size_t(d)]) * values[std::size_t(d)];
    }
    // Scaling to length 1 makes the dot product of two vectors their cosine, which is 1 for a text
    // with itself.
    for (float& v : values)
        v = float(v / std::sqrt(squares));
    return values;
}

// Gives one vector per text in the same order, which lets callers match them by position.
std::vector<EmbeddingVector> vectors_for(const QStringList& texts)
{
    std::vector<EmbeddingVector> out;
    for (const QString& text : texts)
        out.push_back(vector_for(text));
    return out;
}

struct ChunkRow {
    // The id of the link between project and source; source_id below is the source's own id. Keys
    // in the index use the first, the source filter of a search the second.
    qint64 project_source_id = 0;
    qint64 source_id = 0;
    int page = 1;
    QString text;
    QString language = QStringLiteral("en");
};

// Title, content type and paragraph id are the same for every row, so rows differ only in ids,
// page, text and language.
Json record_of(const ChunkRow& row)
{
    Json record = Json::object();
    record["source_id"] = row.source_id;
    record["project_source_id"] = row.project_source_id;
    record["source_title"] = "Title";
    record["page_number"] = row.page;
    record["content_type"] = "pdf_text";
    record["chunk_text"] = json::to_utf8(row.text);
    record["paragraph_id"] = "p1";
    record["source_language"] = json::to_utf8(row.language);
    return record;
}

// Every report a run made, in order.
struct ProgressLog {
    std::vector<std::tuple<QString, int, int, QString>> reports;

    // The callback keeps a pointer to this log, so the log must stay in place and outlive the run.
    ProgressCallback callback()
    {
        return [this](const QString& stage, int current, int total, const QString& detail) {
            reports.emplace_back(stage, current, total, detail);
        };
    }
    // Keeps the order of the reports and drops other stages, so a test can compare the whole path,
    // such as 0, 5, 20, 100.
    std::vector<int> search_percents() const
    {
        std::vector<int> percents;
        for (const auto& [stage, current, total, detail] : reports)
            if (stage == u"search")
                percents.push_back(current);
        return percents;
    }
    int completions() const
    {
        // All four fields must match, so a report of 100 with another detail text is not counted
        // as a completion.
        return int(std::count(reports.begin(), reports.end(),
                              std::make_tuple(QStringLiteral("search"), 100, 100, QStringLiteral("semantic_searching"))));
    }
};

// Every log record of a test, to look for warnings and for leaked query text.
struct LogCapture {
    struct Record {
        LogLevel level;
        QString message;
        QString details;
    };
    std::vector<Record> records;

    LogCapture()
    {
        // Debug lets the low-level records through as well; a leak in one of them would otherwise
        // go unseen.
        logging::set_level(LogLevel::Debug);
        // The sink holds a pointer to this object, so one capture must be gone before it could
        // dangle. The second argument is not stored.
        logging::set_sink([this](LogLevel level, const QString&, const QString& message, const QString& details) {
            records.push_back({level, message, details});
        });
    }
    // Runs before the record list is destroyed, so no later message can reach a dead vector.
    ~LogCapture() { logging::detach_sink(); }

    bool has(LogLevel level, const QString& message) const
    {
        // Only the beginning of a message is compared, so text added behind it does not matter.
        return std::any_of(records.begin(), records.end(),
                           [&](const Record& r) { return r.level == level && r.message.startsWith(message); });
    }
    bool mentions(const QString& text) const
    {
        return std::any_of(records.begin(), records.end(), [&](const Record& r) {
            // Looks in message and details without regard to case, so "Erosion" counts as a
            // mention of "erosion".
            return r.message.contains(text, Qt::CaseInsensitive) || r.details.contains(text, Qt::CaseInsensitive);
        });
    }
};

// A real worker client as far as the pipeline can tell (so the language-aligned stage runs), whose
// answers are scripted and which never starts a process.
class ScriptedWorkerClient : public SemanticWorkerClient {
public:
    ScriptedWorkerClient() : SemanticWorkerClient(E5) {}

    std::vector<EmbeddingVector> embed(const QStringList& texts, bool query = false) override
    {
        // Stored before the failure check, so a cancelled request is the last entry of calls.
        calls.push_back({texts, query});
        if (fail_when && fail_when(texts, query))
            throw SemanticWorkerCancelled();
        return vectors_for(texts);
    }
    // Goes through embed, so array requests are recorded and can be cancelled in the same way.
    // Rows lie one after the other: with two texts, values holds 2048 floats and the second row
    // starts at 1024.
    EmbeddingMatrix embed_array(const QStringList& texts, bool query = false) override
    {
        const auto rows = embed(texts, query);
        EmbeddingMatrix m;
        m.rows = qint64(rows.size());
        m.columns = 1024;
        for (const auto& r : rows)
            m.values.insert(m.values.end(), r.begin(), r.end());
        return m;
    }
    WorkerQueryTokenStats query_token_stats(const QString& text) override
    {
        if (cancel_token_stats)
            throw SemanticWorkerCancelled();
        // Plain counts stand in for a tokenizer: "coastal erosion" gives 15 for its characters and
        // 2 for its words.
        return {qint64(text.size()), qint64(text.split(u' ').size())};
    }
    // Only counts, so a test can see whether the run tried to close a worker it was given.
    void close() override { ++closes; }

    // Gets the texts and the query flag of each request; returning true cancels it. Left empty, no
    // request is cancelled.
    std::function<bool(const QStringList&, bool)> fail_when;
    bool cancel_token_stats = false;
    int closes = 0;
    std::vector<ScriptedSemanticWorker::Call> calls;
};

// Turns the end of a run into text that QCOMPARE can show. Handlers are tried in order, so a
// cancel is caught first and becomes "<cancelled>" instead of its message. The scripted worker
// throws SemanticWorkerCancelled, which must arrive here as something the first handler catches.
// Exceptions outside both types pass through.
QString error_of(const std::function<void()>& run)
{
    try {
        run();
    } catch (const SemanticSearchCancelled&) {
        return QStringLiteral("<cancelled>");
    } catch (const Error& error) {
        return error.message();
    }
    return QStringLiteral("<none>");
}

} // namespace

class TestSemanticSearchService : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    QTemporaryDir _files;
    // Shared by all tests of the class, so file names stay unique across projects.
    int _counter = 0;
    qint64 _project = 0;
    qint64 _coast = 0;   // project source of the erosion passages
    qint64 _forest = 0;  // project source of unrelated passages

    // Returns the id of the project_sources row, not of the source; source_of leads from one to
    // the other.
    qint64 add_source(qint64 project)
    {
        const QString path = _files.filePath(QStringLiteral("s%1.pdf").arg(++_counter));
        QFile file(path);
        // QVERIFY cannot be used here because it returns without a value, so a failed open ends
        // the program instead.
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write source");
        // Not a readable PDF, only a header and a number that makes the content of each file
        // different. The index rows come from publish, not from these files.
        file.write(QByteArray("%PDF-1.4 ") + QByteArray::number(_counter));
        file.close();
        const qint64 source = execute_insert(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', 'T')"), {path});
        return execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                              {project, source});
    }

    qint64 source_of(qint64 project_source) const
    {
        return scalar(QStringLiteral("SELECT source_id FROM project_sources WHERE id = ?"), {project_source}).toLongLong();
    }

    // A published index whose source hashes are the project's current signatures.
    void publish(qint64 project, const QList<ChunkRow>& rows)
    {
        const QString published = SemanticStateService::index_path(project, E5);
        // The index is built in the checkpoint directory and moved to its final path only when it
        // is complete.
        const QString directory = SemanticIndexManager::_checkpoint_path(published);
        CheckpointPlan plan;
        plan.project_id = project;
        plan.model_code = E5;
        // Each source gets a key, its project source id as text, and the signature it has now. A
        // source changed after this point no longer matches the index.
        for (const ProjectSourceRow& source : SemanticIndexManager::_project_sources(project)) {
            const QString key = QString::number(source.project_source_id);
            plan.source_hashes[key.toStdString()] = SemanticIndexManager::_source_signature(source).toStdString();
            plan.ordered_keys << key;
        }
        // The note is a key of its own after the sources. No row carries it, so it is appended
        // below with empty lists.
        plan.source_hashes["project_note"] =
            SemanticIndexManager::_project_note_hash(SemanticIndexManager::_project_note(project)).toStdString();
        plan.ordered_keys << QStringLiteral("project_note");
        plan.build_plan_hash = QStringLiteral("plan");
        // Leftovers from an earlier build must go first, so that the new checkpoint starts empty.
        QDir(directory).removeRecursively();
        Json manifest = create_checkpoint(directory, plan);
        // Keys are appended in plan order, each step handing its manifest to the next. Rows are
        // thereby grouped by source, and a row's place in the list equals its row id only if the
        // list already follows that order.
        for (const QString& key : plan.ordered_keys) {
            std::vector<Json> records;
            std::vector<std::vector<float>> vectors;
            for (const ChunkRow& row : rows) {
                if (QString::number(row.project_source_id) != key)
                    continue;
                // Record and vector are added together, so the same position in both lists belongs
                // to one row.
                records.push_back(record_of(row));
                vectors.push_back(vector_for(row.text));
            }
            manifest = append_checkpoint_key(directory, manifest, key, records, vectors);
        }
        finalize_checkpoint(directory, manifest, plan.ordered_keys);
        // A directory cannot be renamed onto an existing one, so the old index is removed first.
        QDir(published).removeRecursively();
        // On failure QVERIFY leaves only this helper: the test is marked as failed, but its caller
        // goes on.
        QVERIFY(QDir().rename(directory, published));
    }

    // Gives a test its own project, so changing its index or sources leaves the shared one alone.
    qint64 enabled_project()
    {
        const qint64 project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('P')"));
        SemanticStateService::enable_project(project, E5);
        return project;
    }

    // Answers passages and queries alike, since the query flag is ignored. Callers still have to
    // set the model and the token ends they need.
    ScriptedSemanticWorker bare_worker()
    {
        return ScriptedSemanticWorker([](const QStringList& texts, bool) { return vectors_for(texts); });
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        // Reports every model as present, so a project can be enabled without model files. It is
        // set before the first enable_project.
        SemanticStateService::set_model_probe([](const QString&) { return true; });
        _project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('P')"));
        SemanticStateService::enable_project(_project, E5);
        _coast = add_source(_project);
        _forest = add_source(_project);
        // "Coastal erosion" stands in two coast rows and one forest row, which gives the two
        // keyword sources and at least three keyword passages expected in early_returns.
        publish(_project,
                {{_coast, source_of(_coast), 1, QStringLiteral("Coastal erosion removes beaches every winter.")},
                 {_coast, source_of(_coast), 2, QStringLiteral("Sea walls slow coastal erosion near harbours.")},
                 // Printed beside the English sentence of page 1: a companion candidate.
                 {_coast, source_of(_coast), 1, QStringLiteral("Die Küste verliert jeden Winter ihre Strände."),
                  QStringLiteral("de")},
                 {_forest, source_of(_forest), 1, QStringLiteral("Forest soils store carbon for centuries.")},
                 {_forest, source_of(_forest), 2, QStringLiteral("Coastal erosion is mentioned once in the forest report.")}});
    }

    // Qt Test calls this before each test and each table row, so a verdict remembered for an
    // earlier index is not used again.
    void init() { clear_index_usability_memo(); }

    // Invalid queries raise before anything is loaded; content-free ones return nothing quietly.
    void query_checks_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("error");
        // Outer spaces and the invisible soft hyphen do not count, which leaves one character and
        // misses the minimum of 2.
        QTest::newRow("one character") << QStringLiteral("  a \u00ad ") << QStringLiteral("Semantic queries must contain 2 to 512 characters.");
        QTest::newRow("513 after collapsing") << (QStringLiteral("ab  ").repeated(171) + QStringLiteral("x"))
                                              << QStringLiteral("Semantic queries must contain 2 to 512 characters.");
        // The raw text has 170 × 4 + 2 = 682 characters. With each double space collapsed it has
        // 170 × 3 + 2 = 512, just within the limit, so length is measured after collapsing.
        QTest::newRow("512 after collapsing") << (QStringLiteral("ab  ").repeated(170) + QStringLiteral("xy"))
                                              << QStringLiteral("<none>");
        // Long enough to pass the length check but without a letter or digit to search for, so it
        // ends without an error.
        QTest::newRow("punctuation only") << QStringLiteral("?! -- ...") << QStringLiteral("<none>");
    }
    void query_checks()
    {
        QFETCH(QString, query);
        QFETCH(QString, error);
        auto worker = bare_worker();
        worker.model_spec = &model_spec(SemanticModelCode::E5L_QINT8);
        worker.token_ends = {0};
        ProgressLog progress;
        SemanticSearchCounters counters;
        SemanticSearchRunOptions options;
        options.worker = &worker;
        options.progress = progress.callback();
        options.diagnostics = &counters;
        const bool punctuation = QString(QTest::currentDataTag()) == u"punctuation only";
        QCOMPARE(error_of([&] { SemanticSearchService::_search_results(_project, query, options); }), error);
        // A query that raises must not report completion, while an accepted one reports it once
        // even if it finds nothing.
        QCOMPARE(progress.completions(), error == u"<none>" ? 1 : 0);
        if (punctuation || error != u"<none>") {
            // Shows that the run ended before any embedding and before the keyword channels set
            // their counter.
            QCOMPARE(worker.embed_calls.load(), 0);
            QVERIFY(!counters.lexical_passages.has_value());
        } else {
            // Only the presence of the counter is checked; it is set even where no passage
            // matches.
            QVERIFY(counters.lexical_passages.has_value());
        }
    }

    // Each early return leaves exactly the counters reached so far and ends with one completion.
    void early_returns()
    {
        LogCapture log;
        // One worker serves all three blocks, so each block sets up the token state it needs.
        auto worker = bare_worker();
        worker.model_spec = &model_spec(SemanticModelCode::E5L_QINT8);

        // Zero tokens: rejected after the keyword channels.
        {
            worker.token_ends = {};
            ProgressLog progress;
            SemanticSearchCounters counters;
            // Designated initializers must follow the order in which the options are declared.
            SemanticSearchRunOptions options{.worker = &worker, .progress = progress.callback(), .diagnostics = &counters};
            QVERIFY(SemanticSearchService::_search_results(_project, QUERY_SECRET, options).empty());
            QVERIFY(log.has(LogLevel::Warning,
                            QStringLiteral("Semantic worker returned empty query token statistics; rejecting the query safely.")));
            QCOMPARE(counters.lexical_sources, std::optional<int>(2));
            QVERIFY(counters.lexical_passages.value_or(0) >= 3);
            QVERIFY(!counters.resolved_query_language.has_value());
            // 20 is reported once the keyword channels have run, and the early return then goes
            // straight to 100.
            QCOMPARE(progress.search_percents(), (std::vector<int>{0, 5, 20, 100}));
            QCOMPARE(progress.completions(), 1);
            QCOMPARE(worker.embed_calls.load(), 0);
        }
        // Token statistics that fail: the same safe rejection, with its own warning.
        {
            // Makes the token statistics fail instead of coming back empty; it is switched back on
            // at the end of the block for the next one.
            worker.has_tokenizer = false;
            SemanticSearchCounters counters;
            SemanticSearchRunOptions options{.worker = &worker, .diagnostics = &counters};
            QVERIFY(SemanticSearchService::_search_results(_project, QUERY_SECRET, options).empty());
            QVERIFY(log.has(LogLevel::Warning,
                            QStringLiteral("Could not inspect semantic query tokenization; rejecting the query safely.")));
            QVERIFY(!counters.resolved_query_language.has_value());
            worker.has_tokenizer = true;
        }
        // A source without rows: nothing is counted.
        {
            worker.token_ends = {5, 15};
            ProgressLog progress;
            SemanticSearchCounters counters;
            // No source has this id, so the filter leaves no row and the run ends before the
            // keyword channels.
            SemanticSearchRunOptions options{.source_id = 987654, .worker = &worker, .progress = progress.callback(),
                                             .diagnostics = &counters};
            QVERIFY(SemanticSearchService::_search_results(_project, QUERY_SECRET, options).empty());
            QVERIFY(!counters.lexical_passages.has_value());
            // The 20 seen in the first block is missing, because this return comes earlier.
            QCOMPARE(progress.search_percents(), (std::vector<int>{0, 5, 100}));
        }
        // The capture was opened before the first run, so this covers the log of all three early
        // returns.
        QVERIFY(!log.mentions(QStringLiteral("erosion")));
    }

    // A bare embedding worker takes the fallback road: no aligned stage, no candidate counters.
    void bare_worker_runs_the_fallback_road()
    {
        auto worker = bare_worker();
        worker.model_spec = &model_spec(SemanticModelCode::E5L_QINT8);
        // The two words of "coastal erosion" end at 7 and 15.
        worker.token_ends = {7, 15};
        // Runs once over the whole project and once limited to one source. The filter takes the
        // source's own id, hence source_of.
        for (const std::optional<qint64> source : {std::optional<qint64>(), std::optional<qint64>(source_of(_coast))}) {
            ProgressLog progress;
            SemanticSearchCounters counters;
            SemanticSearchRunOptions options{.source_id = source, .query_language = QStringLiteral("en-GB"),
                                             .worker = &worker, .progress = progress.callback(),
                                             .diagnostics = &counters};
            SemanticSearchService::_search_results(_project, QUERY_SECRET, options);
            // The region is dropped, so "en-GB" resolves to "en". The outer optional tells whether
            // the run got as far as the language, the inner one whether it has a value.
            QCOMPARE(counters.resolved_query_language, std::optional<std::optional<QString>>(QStringLiteral("en")));
            QVERIFY(!counters.candidate_sources.has_value());
            QCOMPARE(counters.lexical_sources, std::optional<int>(source ? 1 : 2));
            QCOMPARE(progress.completions(), 1);
            // The query is embedded by itself and as the last request of the run.
            QVERIFY(worker.calls.back().query);
            QCOMPARE(worker.calls.back().texts, QStringList{QUERY_SECRET});
        }
    }

    void worker_of_another_model_is_refused()
    {
        auto worker = bare_worker();
        // The shared project is indexed with E5L_QINT8, so vectors of this model could not be
        // compared with its rows.
        worker.model_spec = &model_spec(SemanticModelCode::BGEM3_FP32);
        worker.token_ends = {7, 15};
        ProgressLog progress;
        SemanticSearchRunOptions options{.worker = &worker, .progress = progress.callback()};
        QCOMPARE(error_of([&] { SemanticSearchService::_search_results(_project, QUERY_SECRET, options); }),
                 QStringLiteral("The semantic worker model does not match the active project index."));
        // A refusal is an error and must not look like a finished run.
        QCOMPARE(progress.completions(), 0);
    }

    // A cancel from the callable or from the worker's own wait ends the run, never as an empty result.
    void cancellation_propagates_data()
    {
        // Names the point at which a row cancels; each point is recognized below by the texts and
        // the flag of its request.
        QTest::addColumn<QString>("where");
        QTest::newRow("callable before the index") << QStringLiteral("callable");
        QTest::newRow("token statistics") << QStringLiteral("token_stats");
        QTest::newRow("query embedding") << QStringLiteral("query_embedding");
        QTest::newRow("open-set calibration") << QStringLiteral("calibration");
        QTest::newRow("sentence batches") << QStringLiteral("sentences");
        QTest::newRow("companion embedding") << QStringLiteral("companions");
    }
    void cancellation_propagates()
    {
        QFETCH(QString, where);
        // Language centers kept from an earlier row could spare the run embed requests that this
        // row waits for.
        clear_language_center_cache();
        ScriptedWorkerClient worker;
        worker.cancel_token_stats = where == u"token_stats";
        if (where == u"query_embedding")
            worker.fail_when = [](const QStringList& texts, bool query) { return query && texts == QStringList{"erosion"}; };
        // The calibration embeds the query text as a passage. QStringList::contains compares whole
        // entries, so a passage that merely has the word in it does not trigger this.
        if (where == u"calibration")
            worker.fail_when = [](const QStringList& texts, bool query) { return !query && texts.contains("erosion"); };
        // Here the joined text is searched, so any batch with the page 1 sentence about beaches is
        // enough.
        if (where == u"sentences")
            worker.fail_when = [](const QStringList& texts, bool query) {
                return !query && texts.join(u' ').contains(QStringLiteral("beaches"));
            };
        // The German sentence beside the English anchor of page 1 is embedded by the sentence
        // focus first, then once more with the passages of the anchor pages for the companions.
        int german_passages = 0;
        if (where == u"companions")
            worker.fail_when = [&german_passages](const QStringList& texts, bool query) {
                // The counter goes up only for passage batches with the German sentence, because
                // && stops at the first false condition. The first such batch succeeds and the
                // second is cancelled.
                return !query && texts.join(u' ').contains(QStringLiteral("Strände")) && ++german_passages == 2;
            };
        ProgressLog progress;
        SemanticSearchRunOptions options{.worker = &worker, .progress = progress.callback()};
        // True from the first time it is asked, so the run stops at its first check.
        if (where == u"callable")
            options.cancel = [] { return true; };
        // Companions open only for a query of two terms.
        const QString query = where == u"companions" ? QUERY_SECRET : QStringLiteral("erosion");
        QCOMPARE(error_of([&] { SemanticSearchService::_search_results(_project, query, options); }),
                 QStringLiteral("<cancelled>"));
        QCOMPARE(progress.completions(), 0);
        QCOMPARE(worker.closes, 0);  // a given worker is never closed
        // The cancelled request is the last one recorded; its flag shows that the passage form of
        // the query was hit, not the query embedding.
        if (where == u"calibration")
            QVERIFY(!worker.calls.back().query);
        // Exactly 2 shows that the sentence focus got through and that nothing asked for the
        // German text after the cancel.
        if (where == u"companions")
            QCOMPARE(german_passages, 2);
    }

    // With a worker client the aligned stage decides the candidate sources and rows.
    void worker_client_runs_the_aligned_stage()
    {
        clear_language_center_cache();
        ScriptedWorkerClient worker;
        ProgressLog progress;
        SemanticSearchCounters counters;
        SemanticSearchRunOptions options{.worker = &worker, .progress = progress.callback(), .diagnostics = &counters};
        SemanticSearchService::_search_results(_project, QUERY_SECRET, options);
        // No language is passed in the options, so "en" is the run's own finding.
        QCOMPARE(counters.resolved_query_language, std::optional<std::optional<QString>>(QStringLiteral("en")));
        // value_or(0) makes a counter that was never set fail as well, which would mean that the
        // aligned stage did not run.
        QVERIFY(counters.candidate_sources.value_or(0) >= 1);
        QVERIFY(counters.candidate_passages.value_or(0) >= 1);
        QCOMPARE(progress.completions(), 1);
        QCOMPARE(progress.search_percents().front(), 0);
        QCOMPARE(worker.closes, 0);
    }

    // A source whose content changed since the build contributes no row, even its best match.
    void changed_source_contributes_no_row()
    {
        const qint64 project = enabled_project();
        const qint64 stale = add_source(project);
        const qint64 kept = add_source(project);
        publish(project, {{stale, source_of(stale), 1, QStringLiteral("Coastal erosion coastal erosion coastal erosion.")},
                          {kept, source_of(kept), 1, QStringLiteral("Dunes and coastal erosion.")},
                          {kept, source_of(kept), 2, QStringLiteral("Forest soils.")}});
        // The title is part of the source signature, so changing it is enough to make the
        // published hash stale; the file stays as it was.
        execute_commit(QStringLiteral("UPDATE sources SET title = 'Changed' WHERE id = ?"), {source_of(stale)});
        // init ran before this project existed, so the memo is cleared again after the change.
        clear_index_usability_memo();
        auto worker = bare_worker();
        worker.model_spec = &model_spec(SemanticModelCode::E5L_QINT8);
        worker.token_ends = {7, 15};
        SemanticSearchCounters counters;
        SemanticSearchRunOptions options{.worker = &worker, .diagnostics = &counters};
        SemanticSearchService::_search_results(project, QUERY_SECRET, options);
        QCOMPARE(counters.lexical_sources, std::optional<int>(1));
        // Only "Dunes and coastal erosion." counts: the stale source is out and "Forest soils."
        // has neither word. Counting the stale row would give 2 passages from 2 sources.
        QCOMPARE(counters.lexical_passages, std::optional<int>(1));
    }

    // A stored vector that is no direction (a value that is not finite, or only zeros) is damage:
    // the model stage leaves that row's vector out (its text may still match by keywords) and the
    // search answers.
    void damaged_vector_rows_are_left_out_data()
    {
        QTest::addColumn<QByteArray>("row");
        // The length must be given because the first byte is zero and would end the string there.
        // Repeated 1024 times, the pair fills one stored vector of two-byte values.
        QTest::newRow("not a number") << QByteArray("\x00\x7e", 2).repeated(1024);
        QTest::newRow("all zeros") << QByteArray(1024 * 2, '\0');
    }
    void damaged_vector_rows_are_left_out()
    {
        QFETCH(QByteArray, row);
        const qint64 project = enabled_project();
        const qint64 coast = add_source(project);
        const qint64 forest = add_source(project);
        publish(project, {{coast, source_of(coast), 1, QStringLiteral("Coastal erosion removes beaches every winter.")},
                          {coast, source_of(coast), 2, QStringLiteral("Sea walls slow coastal erosion near harbours.")},
                          {forest, source_of(forest), 1, QStringLiteral("Forest soils store carbon for centuries.")}});
        {
            // The block closes the file before the search starts, so the changed bytes are written
            // out by then.
            QFile vectors(QDir(SemanticStateService::index_path(project, E5)).filePath(QStringLiteral("vectors.f16")));
            // ReadWrite keeps the other rows; WriteOnly alone would empty the file.
            QVERIFY(vectors.open(QIODevice::ReadWrite));
            // Offset 0 is the first row of the index, so only one vector is damaged and the rest
            // stay usable.
            QVERIFY(vectors.seek(0));
            QCOMPARE(vectors.write(row), qint64(row.size()));
        }
        clear_index_usability_memo();
        ScriptedWorkerClient worker;
        SemanticSearchCounters counters;
        SemanticSearchRunOptions options{.worker = &worker, .diagnostics = &counters};
        QString failure;
        // An exception is kept as text, so a failing comparison shows what the search raised.
        try {
            SemanticSearchService::_search_results(project, QUERY_SECRET, options);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        QCOMPARE(failure, QString());
        // The undamaged rows must still become candidates; an empty answer without an error would
        // not be enough.
        QVERIFY(counters.candidate_passages.value_or(0) >= 1);
    }

    // A build that publishes a new index while a search runs: the search answers from one index
    // only, the new one, not from the old records with the new files.
    void search_across_a_swap_reads_one_index()
    {
        const qint64 project = enabled_project();
        const qint64 first = add_source(project);
        const qint64 second = add_source(project);
        publish(project, {{first, source_of(first), 1, QStringLiteral("Coastal erosion removes beaches every winter.")},
                          {second, source_of(second), 1, QStringLiteral("Forest soils store carbon for centuries.")}});
        // The sources trade their texts and each gains a row. Row 0 changes from erosion to forest
        // soils, so old records read beside new files would show the wrong text. Rows are listed
        // by source, so that list positions match row ids.
        const QList<ChunkRow> next{
            {first, source_of(first), 1, QStringLiteral("Forest soils store carbon for centuries.")},
            {first, source_of(first), 2, QStringLiteral("Rivers flood the valley every spring.")},
            {second, source_of(second), 1, QStringLiteral("Coastal erosion removes beaches every winter.")},
            {second, source_of(second), 2, QStringLiteral("Sea walls slow coastal erosion near harbours.")}};
        clear_index_usability_memo();

        // Lets the swap happen once, even if the run starts over and reports 5 again.
        bool swapped = false;
        ScriptedWorkerClient worker;
        SemanticSearchCounters counters;
        SemanticSearchRunOptions options{.worker = &worker,
                                         .progress =
                                             [&](const QString& stage, int current, int, const QString&) {
                                                 // Once the run has loaded the records of the first index.
                                                 if (stage == u"search" && current == 5 && !swapped) {
                                                     swapped = true;
                                                     // Runs inside the progress callback, so the search
                                                     // waits here and goes on with the new index already
                                                     // in place.
                                                     publish(project, next);
                                                 }
                                             },
                                         .diagnostics = &counters};
        const std::vector<SemanticSearchResult> results = SemanticSearchService::_search_results(project, QUERY_SECRET, options);
        // Without the report of 5 no swap would have happened, and the checks below would prove
        // nothing about one.
        QVERIFY(swapped);
        // The keyword channels saw the new index: both erosion passages, in the second source.
        QCOMPARE(counters.lexical_sources, std::optional<int>(1));
        // This number tells the indexes apart: the old one has one erosion passage, the new one
        // two. The source count is 1 in both.
        QCOMPARE(counters.lexical_passages, std::optional<int>(2));
        for (const SemanticSearchResult& result : results) {
            // Checked before the lookup, as an id outside the new list must fail here and not read
            // past its end.
            QVERIFY(result.row_id >= 0 && result.row_id < next.size());
            QCOMPARE(result.chunk_text, next[result.row_id].text);
        }
    }
};

QTEST_GUILESS_MAIN(TestSemanticSearchService)
#include "test_semantic_search_service.moc"
