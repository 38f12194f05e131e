// The time from query to first results of an exhaustive search (the run a discover search makes),
// split by the pipeline's progress reports into index loading (to 5 %), the keyword channels (to
// 20 %), the model stage with dense and aligned scoring and the sentence focus (to 75 %) and
// admission (to the end), with the worker's own time (token statistics and embeddings, measured
// around each request of a real worker process of a tiny model) reported apart.
//
// Projects of `passages` passages (default 1000, 10000 and 100000) in English, German, Russian and
// Turkish are written directly with the index-file writer, 20 passages per source. Each figure is
// the median of BENCH_SEARCH_ROUNDS (default 3) runs of different queries after one warm-up run.
// The worker must answer before a size is timed, and a run that ends before the model stage (the
// pipeline rejects the query when the worker cannot give its token statistics) is left out of the
// figures and reported; either makes the exit status 1.
//
// Then a refinement of a stored set of 1,000 passages (first and second run) and a scope search
// over BENCH_SCOPE_PROJECTS (default 10) projects of BENCH_SCOPE_PASSAGES (default 10000)
// passages against the sum of the ten one-project searches; BENCH_SKIP_REFINEMENT=1 and
// BENCH_SKIP_SCOPE=1 leave them out.
//
// Over the same projects it then measures the entry points: a discover search through
// search_with_diagnostics, with the share of its time spent outside the pipeline, and the same
// search again answered by preflight_cached_search from the query cache (index files unchanged).
//
// BENCH_PREFLIGHT_ONLY=1 measures only the cache hit: one discover search of the exact-wording query
// per size, then the median of BENCH_SEARCH_ROUNDS repeated preflight_cached_search hits; nothing
// else runs.
//
// BENCH_USABILITY_ONLY=1 measures only has_usable_index and usable_model_code per size (default
// 100000): the first call after the memo is cleared, the median of BENCH_SEARCH_ROUNDS repeated
// calls, and the growth of the resident set they leave behind. No model or worker is needed.
//
// Usage: bench_semantic_search [passages ...]
#include "bench_search_corpus.h"
#include "bench_timing.h"
#include "core/semantic_manifest.h"
#include "core/semantic_scope.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

using namespace velmoran;
using namespace velmoran::semantic_search;

namespace {

const QString E5 = QStringLiteral("E5L_QINT8");
constexpr int PASSAGES_PER_SOURCE = 20;

using bench::Sentence;
const std::vector<Sentence>& SENTENCES = bench::search_sentences();

// Measures the time the pipeline waits on the worker process. The client's `embed` answers
// through `embed_array`, so only the outermost call of a request is timed.
class TimedClient : public SemanticWorkerClient {
public:
    TimedClient(const QString& model_dir, const SemanticWorkerClientEnvironment& environment)
        : SemanticWorkerClient(E5, model_dir, 1, 180000, {}, environment)
    {
    }
    std::vector<EmbeddingVector> embed(const QStringList& texts, bool query = false) override
    {
        const Timed timed(*this);
        return SemanticWorkerClient::embed(texts, query);
    }
    EmbeddingMatrix embed_array(const QStringList& texts, bool query = false) override
    {
        const Timed timed(*this);
        return SemanticWorkerClient::embed_array(texts, query);
    }
    WorkerQueryTokenStats query_token_stats(const QString& text) override
    {
        const Timed timed(*this);
        return SemanticWorkerClient::query_token_stats(text);
    }
    double worker_ms = 0.0;

private:
    class Timed {
    public:
        explicit Timed(TimedClient& client) : _client(client), _outermost(client._depth++ == 0) { _timer.start(); }
        ~Timed()
        {
            --_client._depth;
            if (_outermost)
                _client.worker_ms += double(_timer.nsecsElapsed()) / 1e6;
        }

    private:
        TimedClient& _client;
        const bool _outermost;
        QElapsedTimer _timer;
    };
    int _depth = 0;
};

std::vector<float> digest_vector(const QString& text)
{
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    std::vector<float> row(1024);
    double squares = 0.0;
    for (int d = 0; d < 1024; ++d) {
        row[std::size_t(d)] = float(int(quint8(digest[d % 32])) - 127 + d % 5);
        squares += double(row[std::size_t(d)]) * row[std::size_t(d)];
    }
    for (float& v : row)
        v = float(v / std::sqrt(squares));
    return row;
}


qint64 execute_insert(const QString& sql, const QVariantList& values = {})
{
    const auto connection = DatabaseManager::connect();
    const qint64 id = connection->execute(sql, values).lastrowid();
    connection->commit();
    return id;
}

qint64 write_project(int passages)
{
    const qint64 project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Bench')"));
    const int sources = std::max(1, passages / PASSAGES_PER_SOURCE);
    QList<qint64> links;
    for (int s = 0; s < sources; ++s) {
        const qint64 source = execute_insert(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', ?)"),
            {QStringLiteral("/nonexistent/bench-%1-%2.pdf").arg(project).arg(s), QStringLiteral("Bench %1").arg(s)});
        links << execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                                {project, source});
    }
    SemanticStateService::enable_project(project, E5);
    CheckpointPlan plan;
    plan.project_id = project;
    plan.model_code = E5;
    for (const ProjectSourceRow& source : SemanticIndexManager::_project_sources(project)) {
        const QString key = QString::number(source.project_source_id);
        plan.source_hashes[key.toStdString()] = SemanticIndexManager::_source_signature(source).toStdString();
        plan.ordered_keys << key;
    }
    plan.source_hashes["project_note"] =
        SemanticIndexManager::_project_note_hash(SemanticIndexManager::_project_note(project)).toStdString();
    plan.ordered_keys << QStringLiteral("project_note");
    plan.build_plan_hash = QStringLiteral("bench");

    const QString published = SemanticStateService::index_path(project, E5);
    const QString checkpoint = SemanticIndexManager::_checkpoint_path(published);
    Json manifest = create_checkpoint(checkpoint, plan);
    for (int s = 0; s < sources; ++s) {
        std::vector<Json> records;
        std::vector<std::vector<float>> vectors;
        for (int p = 0; p < PASSAGES_PER_SOURCE; ++p) {
            const Sentence& sentence = SENTENCES[std::size_t((s + p) % int(SENTENCES.size()))];
            const QString text = sentence.text + QStringLiteral(" Passage %1 of source %2.").arg(p).arg(s);
            records.push_back(Json{{"source_id", s + 1},
                                   {"project_source_id", links[s]},
                                   {"source_title", "Bench source"},
                                   {"source_language", sentence.language},
                                   {"page_number", p / 5 + 1},
                                   {"content_type", "pdf_text"},
                                   {"chunk_text", text.toStdString()},
                                   {"paragraph_id", "p" + std::to_string(p / 5) + ":b" + std::to_string(p % 5)}});
            vectors.push_back(digest_vector(text));
        }
        manifest = append_checkpoint_key(checkpoint, manifest, QString::number(links[s]), records, vectors);
    }
    manifest = append_checkpoint_key(checkpoint, manifest, QStringLiteral("project_note"), {}, {});
    finalize_checkpoint(checkpoint, manifest, plan.ordered_keys);
    QDir(published).removeRecursively();
    QDir().rename(checkpoint, published);
    // As a finished build leaves it: only an up-to-date project is answered from the query cache.
    execute_insert(QStringLiteral("UPDATE semantic_project_state SET state = 'ready', chunk_count = ? WHERE project_id = ?"),
                   {passages, project});
    return project;
}

struct StageTimes {
    double loading = 0.0, lexical = 0.0, model = 0.0, admission = 0.0, total = 0.0, worker = 0.0;
    int admitted = 0;
    // Whether the run got through the model stage; a run that ended before it measured nothing
    // of the model stage and admission.
    bool complete = false;
};

StageTimes run_once(qint64 project, TimedClient& client, const QString& query)
{
    std::map<int, double> reached;
    QElapsedTimer timer;
    SemanticSearchCounters counters;
    SemanticSearchRunOptions options;
    options.diagnostics = &counters;
    options.limit = std::numeric_limits<int>::max();
    options.source_result_limit = std::nullopt;
    options.exhaustive_direct = true;
    options.preserve_anchored_rows = true;
    options.worker = &client;
    options.progress = [&](const QString& stage, int current, int, const QString&) {
        if (stage == u"search")
            reached[current] = double(timer.nsecsElapsed()) / 1e6;
    };
    client.worker_ms = 0.0;
    clear_index_usability_memo();
    timer.start();
    SemanticSearchService::_search_results(project, query, options);
    const double end = double(timer.nsecsElapsed()) / 1e6;
    auto at = [&](int percent, double fallback) { return reached.count(percent) ? reached[percent] : fallback; };
    StageTimes t;
    t.loading = at(5, end) - at(0, 0.0);
    t.lexical = at(20, end) - at(5, end);
    t.model = at(75, end) - at(20, end);
    t.admission = end - at(75, end);
    t.total = end;
    t.worker = client.worker_ms;
    t.admitted = counters.accepted_passages.value_or(0);
    t.complete = reached.count(75) > 0;
    return t;
}

// Refinement of a stored set of `passages` passages: the first run embeds every passage, the
// second (another query, same set) only its query surfaces. Each round uses a new set and starts
// from an empty client embedding cache.
void bench_refinement(TimedClient& client, int passages, int rounds)
{
    std::vector<SemanticSearchResult> results;
    for (int i = 0; i < passages; ++i) {
        const Sentence& sentence = SENTENCES[std::size_t(i % int(SENTENCES.size()))];
        SemanticSearchResult result;
        result.chunk_text = sentence.text + QStringLiteral(" Passage %1 of the stored set.").arg(i);
        result.passage_id = QStringLiteral("%1").arg(i, 24, 16, QLatin1Char('0'));
        result.passage_language = QString::fromLatin1(sentence.language);
        result.row_id = i;
        result.rank_score = 1.0 / (60.0 + i);
        results.push_back(result);
    }
    const QStringList first_queries{QStringLiteral("storm surges in winter"), QStringLiteral("winter flood defences"),
                                    QStringLiteral("harbour storm protection")};
    const QStringList second_queries{QStringLiteral("emission limits for ships"), QStringLiteral("port review"),
                                     QStringLiteral("tightened ship limits")};
    std::vector<double> first_wall, first_worker, second_wall, second_worker;
    for (int r = 0; r < rounds; ++r) {
        const QString token = SemanticSearchService::_remember_result_set(
            results, E5, QString(), QStringLiteral("en"), {}, std::nullopt, QStringLiteral("sea walls protect the harbour"));
        client.close();
        client.health();
        for (int run = 0; run < 2; ++run) {
            const QString& query = (run == 0 ? first_queries : second_queries)[r % first_queries.size()];
            client.worker_ms = 0.0;
            QElapsedTimer timer;
            timer.start();
            SemanticSearchService::refine_within_results(token, query, 50, std::nullopt, &client);
            const double wall = double(timer.nsecsElapsed()) / 1e6;
            (run == 0 ? first_wall : second_wall).push_back(wall);
            (run == 0 ? first_worker : second_worker).push_back(client.worker_ms);
        }
        SemanticSearchService::release_result_set(token);
    }
    std::printf("refinement of a stored set of %d passages, median of %d (ms wall / worker): first %.1f / %.1f, "
                "second %.1f / %.1f; second run's worker time %.1f %% of the first's\n",
                passages, rounds, bench::median(first_wall), bench::median(first_worker), bench::median(second_wall),
                bench::median(second_worker), 100.0 * bench::median(second_worker) / std::max(1e-9, bench::median(first_worker)));
    std::fflush(stdout);
}

// A scope search over `projects` projects of `passages` passages each against the sum of the same
// discover search run on each project alone, both with one client whose embedding cache starts
// empty and with nothing in the query cache.
void bench_scope(TimedClient& client, int projects, int passages, int rounds, const QStringList& queries)
{
    std::vector<qint64> ids;
    for (int p = 0; p < projects; ++p)
        ids.push_back(write_project(passages));
    const auto fresh_client = [&] {
        SemanticSearchService::invalidate_cached_results();
        clear_index_usability_memo();
        client.close();
        client.health();
    };
    // Warm-up: language centres, page cache.
    fresh_client();
    SemanticScopeSearchService::search(
        velmoran::SemanticSearchRequest::make(queries[0], E5, ids.front(), QStringLiteral("selected_projects"), ids, std::nullopt,
                                    std::nullopt, 20, QStringLiteral("discover")),
        {}, &client);

    std::vector<double> scope_wall, single_sum;
    for (int r = 0; r < rounds; ++r) {
        const QString& query = queries[1 + r % (queries.size() - 1)];
        fresh_client();
        double sum = 0.0;
        for (qint64 id : ids) {
            semantic_search::SemanticSearchRequest one;
            one.worker = &client;
            one.result_mode = SemanticResultMode::DISCOVER;
            one.page_size = SEMANTIC_MANY_RESULTS_THRESHOLD;
            QElapsedTimer timer;
            timer.start();
            SemanticSearchService::search_with_diagnostics(id, query, one);
            sum += double(timer.nsecsElapsed()) / 1e6;
        }
        single_sum.push_back(sum);

        fresh_client();
        QElapsedTimer timer;
        timer.start();
        SemanticScopeSearchService::search(
            velmoran::SemanticSearchRequest::make(query, E5, ids.front(), QStringLiteral("selected_projects"), ids, std::nullopt,
                                        std::nullopt, 20, QStringLiteral("discover")),
            {}, &client);
        scope_wall.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("scope search over %d projects of %d passages, discover, median of %d (ms wall): scope %.1f, "
                "sum of the one-project searches %.1f, ratio %.2f\n",
                projects, passages, rounds, bench::median(scope_wall), bench::median(single_sum),
                bench::median(scope_wall) / std::max(1e-9, bench::median(single_sum)));
    std::fflush(stdout);
}

struct EntryTimes {
    double entry = 0.0, pipeline = 0.0, admitted = 0.0, preflight = 0.0;
};

// A fresh discover search (nothing cached, index checks cold as in run_once), then the same search
// from the cache.
EntryTimes run_entry_points(qint64 project, TimedClient& client, const QString& query)
{
    SemanticSearchService::invalidate_cached_results();
    clear_index_usability_memo();
    double started = -1.0, finished = -1.0;
    QElapsedTimer timer;
    semantic_search::SemanticSearchRequest request;
    request.worker = &client;
    request.result_mode = SemanticResultMode::DISCOVER;
    request.progress = [&](const QString& stage, int current, int, const QString&) {
        if (stage == u"search" && current == 0 && started < 0)
            started = double(timer.nsecsElapsed()) / 1e6;
        if (stage == u"search" && current == 100)
            finished = double(timer.nsecsElapsed()) / 1e6;
    };
    timer.start();
    const SemanticSearchOutcome outcome = SemanticSearchService::search_with_diagnostics(project, query, request);
    EntryTimes t;
    t.entry = double(timer.nsecsElapsed()) / 1e6;
    t.pipeline = finished >= started && started >= 0 ? finished - started : t.entry;
    t.admitted = outcome.total_direct_count;

    semantic_search::SemanticSearchRequest again;
    again.result_mode = SemanticResultMode::DISCOVER;
    timer.restart();
    const auto hit = SemanticSearchService::preflight_cached_search(project, query, again);
    t.preflight = double(timer.nsecsElapsed()) / 1e6;
    if (!hit) {
        std::fprintf(stderr, "The repeated search missed the cache\n");
        t.preflight = std::numeric_limits<double>::quiet_NaN();
    }
    return t;
}

} // namespace

// The resident set in kilobytes, from /proc/self/status.
qint64 resident_kb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int bench_usability(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::max(PASSAGES_PER_SOURCE, QString::fromLocal8Bit(argv[i]).toInt()));
    if (sizes.empty())
        sizes = {100000};
    const int rounds = std::max(1, qEnvironmentVariableIntValue("BENCH_SEARCH_ROUNDS") ?: 3);
    int status = 0;
    for (const int passages : sizes) {
        const qint64 project = write_project(passages);
        clear_index_usability_memo();
        const qint64 before = resident_kb();
        QElapsedTimer timer;
        timer.start();
        const bool usable = has_usable_index(project);
        const double first = double(timer.nsecsElapsed()) / 1e6;
        const qint64 after_first = resident_kb();
        std::vector<double> repeats;
        for (int r = 0; r < rounds; ++r) {
            timer.restart();
            const bool again = has_usable_index(project) && usable_model_code(project).has_value();
            repeats.push_back(double(timer.nsecsElapsed()) / 1e6);
            status |= again ? 0 : 1;
        }
        const qint64 after_all = resident_kb();
        status |= usable ? 0 : 1;
        // What the answer cost when it loaded the passages (the search's own resolution still does).
        clear_index_usability_memo();
        timer.restart();
        const std::size_t rows = _resolve_usable_index(project).records->size();
        const double loading = double(timer.nsecsElapsed()) / 1e6;
        std::printf("%d passages, loading the %zu chunk records as the search does (ms wall): %.2f; resident set kept: "
                    "%+lld kB\n",
                    passages, rows, loading, static_cast<long long>(resident_kb() - after_all));
        std::printf("%d passages, has_usable_index (ms wall): first %.2f, median of %d repeats (with "
                    "usable_model_code) %.2f; resident set kept: %+lld kB after the first, %+lld kB after all; "
                    "usable %s\n",
                    passages, first, rounds, bench::median(repeats), static_cast<long long>(after_first - before),
                    static_cast<long long>(after_all - before), usable ? "yes" : "no");
        std::fflush(stdout);
    }
    return status;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("VELMORAN_HOME", home.path().toUtf8());
    DatabaseManager::initialize_schema();
    SemanticStateService::set_model_probe([](const QString&) { return true; });

    if (qEnvironmentVariableIntValue("BENCH_USABILITY_ONLY") != 0)
        return bench_usability(argc, argv);

    QTemporaryDir fixtures;
    QProcess python;
    python.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(VELMORAN_BUILD_SOURCE_ROOT "/tests/fixtures/make_semantic_models.py"),
                  QStringLiteral("bench"), fixtures.path()});
    if (!python.waitForFinished(600000) || python.exitCode() != 0) {
        std::fprintf(stderr, "Could not make the tiny model\n");
        return 1;
    }
    SemanticWorkerClientEnvironment environment;
    environment.program = QFileInfo(QCoreApplication::applicationDirPath() + "/../bin/velmoran").canonicalFilePath();
    if (environment.program.isEmpty()) {
        std::fprintf(stderr, "The velmoran executable is missing: build the velmoran target\n");
        return 1;
    }

    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::max(PASSAGES_PER_SOURCE, QString::fromLocal8Bit(argv[i]).toInt()));
    if (sizes.empty())
        sizes = {1000, 10000, 100000};
    const int rounds = std::max(1, qEnvironmentVariableIntValue("BENCH_SEARCH_ROUNDS") ?: 3);
    // A new query each run: the client's embedding cache would otherwise hide the worker.
    const QStringList queries{QStringLiteral("sea walls protect the harbour from storm surges"),
                              QStringLiteral("how do dikes shield ports against winter floods"),
                              QStringLiteral("stricter emission limits for ships in the port"),
                              QStringLiteral("storm surge defences of harbours in winter months"),
                              QStringLiteral("review of the port after the last winter storms")};

    TimedClient client(fixtures.filePath(QStringLiteral("model")), environment);
    if (qEnvironmentVariableIntValue("BENCH_PREFLIGHT_ONLY") != 0) {
        for (const int passages : sizes) {
            const qint64 project = write_project(passages);
            const EntryTimes first = run_entry_points(project, client, queries[0]);
            std::vector<double> hits;
            for (int r = 0; r < rounds; ++r) {
                semantic_search::SemanticSearchRequest again;
                again.result_mode = SemanticResultMode::DISCOVER;
                QElapsedTimer timer;
                timer.start();
                const auto hit = SemanticSearchService::preflight_cached_search(project, queries[0], again);
                hits.push_back(hit ? double(timer.nsecsElapsed()) / 1e6 : std::numeric_limits<double>::quiet_NaN());
            }
            std::printf("%d passages, preflight_cached_search cache hit (ms wall): first after the search %.2f, "
                        "median of %d repeats %.2f, admitted %.0f\n",
                        passages, first.preflight, rounds, bench::median(hits), first.admitted);
            std::fflush(stdout);
        }
        client.close();
        return 0;
    }
    int status = 0;
    for (const int passages : sizes) {
        const qint64 project = write_project(passages);
        // A worker that cannot answer (it refuses to start below its model's free-memory minimum,
        // which a large project held by this process can bring about) makes the pipeline reject
        // the query after the keyword channels: that would time a different, much shorter run.
        try {
            client.health();
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "%d passages: the semantic worker does not answer: %s\n", passages, failure.what());
            status = 1;
            continue;
        }
        run_once(project, client, queries[0]);  // warm-up: worker start, language centres, page cache
        std::vector<double> loading, lexical, model, admission, total, worker, beside_worker, accepted;
        int incomplete = 0;
        for (int r = 0; r < rounds; ++r) {
            const StageTimes t = run_once(project, client, queries[1 + r % (queries.size() - 1)]);
            if (!t.complete) {
                ++incomplete;
                continue;
            }
            accepted.push_back(t.admitted);
            loading.push_back(t.loading);
            lexical.push_back(t.lexical);
            model.push_back(t.model);
            admission.push_back(t.admission);
            total.push_back(t.total);
            worker.push_back(t.worker);
            beside_worker.push_back(t.total - t.worker);
        }
        if (incomplete > 0) {
            std::fprintf(stderr, "%d passages: %d of %d runs ended before the model stage; see the log above\n", passages,
                         incomplete, rounds);
            status = 1;
        }
        if (total.empty())
            continue;
        std::printf("%d passages, exhaustive run, median of %d (ms wall): first results %.1f, apart from the worker %.1f; "
                    "index loading %.1f, keyword channels %.1f, model stage (dense, aligned, focus) %.1f, "
                    "admission %.1f; worker %.1f; admitted %.0f\n",
                    passages, int(total.size()), bench::median(total), bench::median(beside_worker),
                    bench::median(loading), bench::median(lexical), bench::median(model), bench::median(admission),
                    bench::median(worker), bench::median(accepted));
        std::fflush(stdout);

        std::vector<double> entry, pipeline, overhead, share, preflight, admitted;
        for (int r = 0; r < rounds; ++r) {
            const EntryTimes t = run_entry_points(project, client, queries[1 + r % (queries.size() - 1)]);
            entry.push_back(t.entry);
            pipeline.push_back(t.pipeline);
            overhead.push_back(t.entry - t.pipeline);
            share.push_back(100.0 * (t.entry - t.pipeline) / std::max(1e-9, t.pipeline));
            preflight.push_back(t.preflight);
            admitted.push_back(t.admitted);
        }
        std::printf("%d passages, discover entry point, median of %d (ms wall): search_with_diagnostics %.1f, "
                    "of which pipeline %.1f, outside the pipeline %.1f (%.1f %% of the pipeline), admitted %.0f; "
                    "repeated through preflight_cached_search (cache hit) %.2f\n",
                    passages, rounds, bench::median(entry), bench::median(pipeline), bench::median(overhead),
                    bench::median(share), bench::median(admitted), bench::median(preflight));
        // The query the passages state word for word, so that the cache holds admitted passages.
        const EntryTimes exact = run_entry_points(project, client, queries[0]);
        std::printf("%d passages, discover entry point, exact-wording query, one run (ms wall): "
                    "search_with_diagnostics %.1f, of which pipeline %.1f, outside the pipeline %.1f (%.1f %%), "
                    "admitted %.0f; cache hit %.2f\n",
                    passages, exact.entry, exact.pipeline, exact.entry - exact.pipeline,
                    100.0 * (exact.entry - exact.pipeline) / std::max(1e-9, exact.pipeline), exact.admitted,
                    exact.preflight);
        std::fflush(stdout);
    }
    if (qEnvironmentVariableIntValue("BENCH_SKIP_REFINEMENT") == 0)
        bench_refinement(client, 1000, rounds);
    if (qEnvironmentVariableIntValue("BENCH_SKIP_SCOPE") == 0)
        bench_scope(client, qEnvironmentVariableIntValue("BENCH_SCOPE_PROJECTS") ?: 10,
                    qEnvironmentVariableIntValue("BENCH_SCOPE_PASSAGES") ?: 10000, rounds, queries);
    client.close();
    return status;
}
