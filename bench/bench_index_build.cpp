// The semantic index builder's own costs: extraction, cleaning, chunk bookkeeping, anchors,
// appends, full-text rows and syncs, with the time spent waiting on the worker measured apart.
//
// Generates projects of PDFs with paragraphs in English, German, Russian and Turkish (20 per
// source) and builds them either through real worker processes running the tiny generated model
// of the tests ("real", the default) or with an in-process worker whose vectors come from a digest
// of the text ("in-process"). Prints one line per case:
//   build of about `passages` passages (default 1000, 10000 and 100000): seconds, the worker's
//   embedding and chunking seconds, passages per second of the build's own work (total minus the
//   worker's time), and the share of the per-source OCR availability check;
//   the up-to-date path of an unchanged project of BENCH_UP_TO_DATE_SOURCES sources (default 1000);
//   a rebuild after one of 100 sources changed, against the first build of those 100 (wall time,
//   time waiting on the worker and CPU time of the building thread; BENCH_REBUILD_RUNS fresh
//   projects, default 1, with the medians when there are several; BENCH_REBUILD_REPEAT further
//   rebuilds after each, untimed, so that a profiler sees mostly the rebuild);
//   for each build of `passages`, the usability queries the search window asks on the GUI thread:
//   has_usable_index and _resolve_usable_index on the first call (files checked and loaded) and
//   while the files are unchanged (median of 20 calls), and context_for_result of a middle row;
//   the same queries on an index of BENCH_USABILITY_PASSAGES passages (default 100000) written
//   directly with the index-file writer, since building that many through extraction takes hours.
//
// Usage: bench_index_build [--workers=real|in-process] [--skip-paths | --rebuild-only] [passages ...]
// --rebuild-only runs the rebuild case alone.
#include "app_paths.h"
#include "bench_timing.h"
#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_state.h"
#include "database/db_manager.h"
#include "support/semantic_test_models.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

using namespace velmoran;
using namespace velmoran::semantic_search;

namespace {

// Passed as text wherever a project is enabled, built or located on disk. DigestWorker reports the
// spec of the same model, so both have to change together.
const QString E5 = QStringLiteral("E5L_QINT8");
// Turns a requested number of passages into a number of sources: 1000 passages make 50 PDFs and
// 100000 make 5000. The division rounds down, and callers raise the result to at least one source.
constexpr int PARAGRAPHS_PER_SOURCE = 20;

// Paragraph p of source s takes entry (s + p) % 4, so each source holds five paragraphs in each
// language and neighbouring sources start with a different one.
const QStringList SENTENCES{
    QStringLiteral("Participants described how the weekly sessions changed their routines at home."),
    QStringLiteral("Die Teilnehmenden beschrieben, wie die wöchentlichen Treffen ihren Alltag veränderten."),
    QStringLiteral("Участники рассказали, как еженедельные встречи изменили их распорядок дня."),
    QStringLiteral("Katılımcılar haftalık oturumların günlük alışkanlıklarını nasıl değiştirdiğini anlattı."),
};

// Vectors from a digest of the text; counts the time spent making them.
class DigestWorker : public SemanticWorker {
public:
    double embed_seconds = 0.0;
    const SemanticModelSpec* spec() const override { return &model_spec(SemanticModelCode::E5L_QINT8); }
    SemanticWorkerTypeIdentity type_identity() const override { return {QStringLiteral("bench"), QStringLiteral("DigestWorker")}; }
    // Goes through embed_array, so the time is counted once and both forms give the same vectors.
    // Each row is copied into a vector of its own.
    std::vector<EmbeddingVector> embed(const QStringList& texts, bool query) override
    {
        const EmbeddingMatrix m = embed_array(texts, query);
        std::vector<EmbeddingVector> out;
        for (qint64 r = 0; r < m.rows; ++r)
            out.emplace_back(m.row(r), m.row(r) + m.columns);
        return out;
    }
    // Equal texts get equal vectors, whether they come as query or passage, because the flag is
    // ignored. The vectors carry no meaning: similar texts do not end up close to each other.
    EmbeddingMatrix embed_array(const QStringList& texts, bool) override
    {
        const auto start = std::chrono::steady_clock::now();
        EmbeddingMatrix m;
        m.rows = texts.size();
        m.columns = 1024;
        m.values.resize(std::size_t(m.rows) * 1024);
        for (qint64 r = 0; r < m.rows; ++r) {
            const QByteArray digest = QCryptographicHash::hash(texts[r].toUtf8(), QCryptographicHash::Sha256);
            float* row = m.row(r);
            double squares = 0.0;
            for (int d = 0; d < 1024; ++d) {
                // The 32 digest bytes are used over and over to fill 1024 values, and d % 5 varies
                // the repeats. A digest byte of 200 at d = 7 gives 200 - 127 + 2 = 75.
                row[d] = float(int(quint8(digest[d % 32])) - 127 + d % 5);
                // Summed in double for the scaling to unit length below. The sum can't be 0:
                // positions d and d + 32 share a digest byte but add different values of d % 5, so
                // they are not both 0.
                squares += double(row[d]) * row[d];
            }
            for (int d = 0; d < 1024; ++d)
                row[d] = float(row[d] / std::sqrt(squares));
        }
        embed_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return m;
    }
    // The text comes back whole as its only chunk, so the builder's own work is measured without
    // any cost of splitting by tokens.
    QStringList chunk(const QString& text) override { return {text}; }
    // The result has one list per input text, in the order of the input, as chunk would give them
    // one by one.
    std::vector<QStringList> chunk_many(const QStringList& texts) override
    {
        std::vector<QStringList> out;
        for (const QString& t : texts)
            out.push_back({t});
        return out;
    }
    // Counts four characters as one token, the same ratio as in query_token_stats: a maximum of 10
    // keeps the first 40 characters, and a shorter text is returned whole.
    QString truncate(const QString& text, int maximum) override { return text.left(maximum * 4); }
    WorkerQueryTokenStats query_token_stats(const QString& text) override { return {text.size(), text.size() / 4}; }
    json::Json health() override { return json::Json::object(); }
    void close() override {}
};

// Time spent waiting on the worker, by kind of request.
struct WorkerTime {
    double embed_seconds = 0.0;
    // Also takes the time of truncate and query_token_stats, so the two totals together cover each
    // request that TimedWorker times.
    double chunk_seconds = 0.0;
    // The first request of a build, which waits for whatever of the worker's start (process start
    // and model load, begun ahead of it) the build's own work has not covered.
    double first_request_seconds = -1.0;
    // Assigning a fresh value brings back the defaults, including the -1 that marks "no request
    // yet". The object stays in place, so references held by a TimedWorker remain valid.
    void reset() { *this = {}; }
};

// Passes every request to the worker it wraps and counts how long each kind took.
class TimedWorker : public SemanticWorker {
public:
    // Owns the wrapped worker but only refers to the totals, which must outlive it. They are kept
    // outside because the build creates the worker itself and main has no access to it.
    TimedWorker(std::unique_ptr<SemanticWorker> inner, WorkerTime& time) : _inner(std::move(inner)), _time(time) {}
    const SemanticModelSpec* spec() const override { return _inner->spec(); }
    SemanticWorkerTypeIdentity type_identity() const override { return _inner->type_identity(); }
    std::vector<EmbeddingVector> embed(const QStringList& texts, bool query) override
    {
        return timed(_time.embed_seconds, [&] { return _inner->embed(texts, query); });
    }
    EmbeddingMatrix embed_array(const QStringList& texts, bool query) override
    {
        return timed(_time.embed_seconds, [&] { return _inner->embed_array(texts, query); });
    }
    QStringList chunk(const QString& text) override
    {
        return timed(_time.chunk_seconds, [&] { return _inner->chunk(text); });
    }
    std::vector<QStringList> chunk_many(const QStringList& texts) override
    {
        return timed(_time.chunk_seconds, [&] { return _inner->chunk_many(texts); });
    }
    QString truncate(const QString& text, int maximum) override
    {
        return timed(_time.chunk_seconds, [&] { return _inner->truncate(text, maximum); });
    }
    WorkerQueryTokenStats query_token_stats(const QString& text) override
    {
        return timed(_time.chunk_seconds, [&] { return _inner->query_token_stats(text); });
    }
    // health, close and prepare are passed on without timing. They add nothing to the waiting time
    // and do not count as the first request.
    json::Json health() override { return _inner->health(); }
    void close() override { _inner->close(); }
    // Has to be forwarded explicitly: without this override the base class's version would run,
    // and the wrapped worker would never hear of the call.
    void prepare() override { _inner->prepare(); }

private:
    template <typename F>
    auto timed(double& total, F&& run) -> decltype(run())
    {
        const auto start = std::chrono::steady_clock::now();
        // The result is kept so that the clock can be read before returning, which means that run
        // must return a value. If run throws, neither the total nor the first request is updated.
        auto out = run();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total += seconds;
        // Only the first request after a reset is stored here, and it is part of the total as
        // well. Requests of 2.0 s and 0.1 s leave 2.0 here and 2.1 in the total.
        if (_time.first_request_seconds < 0.0)
            _time.first_request_seconds = seconds;
        return out;
    }
    std::unique_ptr<SemanticWorker> _inner;
    WorkerTime& _time;
};

void make_pdf(const QString& path, int seed)
{
    QPdfWriter writer(path);
    // At 72 dots per inch one painter unit is one point, so the coordinates below can be read
    // directly against the page of 595 by 842 points.
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(595, 842), QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    // The font has to cover Cyrillic and the Turkish letters besides Latin. drawText at a point
    // does not wrap, so the small size also helps to keep each sentence within the page width.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(7);
    painter.setFont(font);
    double y = 40;
    for (int p = 0; p < PARAGRAPHS_PER_SOURCE; ++p) {
        // The suffix makes each paragraph unique although only four sentences exist: paragraph 7
        // of source 3 ends in "(3.7)". Without it, many passages would have the same text.
        const QString text = SENTENCES[(seed + p) % SENTENCES.size()] + QStringLiteral(" (%1.%2)").arg(seed).arg(p);
        painter.drawText(QPointF(30, y), text);
        // The last of the 20 baselines lies at 40 + 19 * 36 = 724, still on the page of 842
        // points. More paragraphs per source would need a smaller step or a second page, because
        // nothing here starts one.
        y += 36;
    }
    painter.end();
}

// The counter belongs to the caller and goes on across projects. It supplies the file name, the
// title and the seed of the text, so a later project neither overwrites the PDFs of an earlier one
// nor repeats their text.
qint64 make_project(const QTemporaryDir& files, int sources, int& counter)
{
    const auto db = DatabaseManager::connect();
    const qint64 project = db->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('Bench')")).lastrowid();
    for (int s = 0; s < sources; ++s) {
        const QString path = files.filePath(QStringLiteral("s%1.pdf").arg(++counter));
        make_pdf(path, counter);
        const qint64 source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) "
                                                         "VALUES (?, 'report', ?)"),
                                          {path, QStringLiteral("Source %1").arg(counter)})
                                  .lastrowid();
        db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"), {project, source});
    }
    // A single commit covers the project, its sources and the links, so the time for setting up
    // does not grow by one commit per source.
    db->commit();
    return project;
}

double seconds_of(const std::function<void()>& run)
{
    QElapsedTimer timer;
    timer.start();
    run();
    return double(timer.nsecsElapsed()) / 1e9;
}

// Needs at least one run. For an even number it takes the upper of the two middle values: with 20
// runs that is index 10, the eleventh smallest.
double median_ms(int runs, const std::function<void()>& run)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(seconds_of(run) * 1000.0);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void report_usability(qint64 project, qint64 rows)
{
    // The memo is cleared before each of the two "first" calls. Without the second clearing,
    // _resolve_usable_index could profit from what has_usable_index left behind, and its first
    // call would look too fast.
    clear_index_usability_memo();
    bool usable = false;
    const double first_usable = seconds_of([&] { usable = has_usable_index(project); }) * 1000.0;
    const double warm_usable = median_ms(20, [&] { has_usable_index(project); });
    clear_index_usability_memo();
    const double first_resolve = seconds_of([&] { _resolve_usable_index(project); }) * 1000.0;
    const double warm_resolve = median_ms(20, [&] { _resolve_usable_index(project); });
    // Runs last, when the memo has been filled by the calls above, so the time is that of a query
    // on an index already checked.
    const double context = median_ms(20, [&] { context_for_result(project, rows / 2, 3); });
    std::printf("  usability at %lld passages (usable: %s): has_usable_index %.1f ms first, %.2f ms unchanged; "
                "_resolve_usable_index %.1f ms first, %.2f ms unchanged; context_for_result %.2f ms\n",
                static_cast<long long>(rows), usable ? "yes" : "no", first_usable, warm_usable, first_resolve,
                warm_resolve, context);
    std::fflush(stdout);
}

// A published index of `passages` rows over passages / 20 sources, with records shaped as the
// builder writes them.
qint64 write_large_index(int passages)
{
    const auto db = DatabaseManager::connect();
    const qint64 project = db->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('Large')")).lastrowid();
    // Rows are written for whole sources only: 50 passages become 2 sources with 40 rows.
    const int sources = std::max(1, passages / PARAGRAPHS_PER_SOURCE);
    CheckpointPlan plan;
    plan.project_id = project;
    plan.model_code = E5;
    // Ids of the project_sources rows, by source number. They serve again below, as the key of
    // each appended source and as project_source_id in its records.
    QList<qint64> links;
    for (int s = 0; s < sources; ++s) {
        const qint64 source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) "
                                                         "VALUES (?, 'report', ?)"),
                                          {QStringLiteral("/nonexistent/large-%1.pdf").arg(s), QStringLiteral("Large %1").arg(s)})
                                  .lastrowid();
        const qint64 link = db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                                        {project, source})
                                .lastrowid();
        links << link;
        const QString key = QString::number(link);
        // Hashes the link's id, as the listed PDF does not exist and there is no content to hash.
        // The ids differ, so each source still gets a hash of its own.
        plan.source_hashes[key.toStdString()] =
            QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().toStdString();
        // The same key is used for the hash, for this list and for the append below. The sources
        // come in the order of their insertion, and the project note follows as the last key.
        plan.ordered_keys << key;
    }
    db->commit();
    SemanticStateService::enable_project(project, E5);
    plan.source_hashes["project_note"] = SemanticIndexManager::_project_note_hash(QString()).toStdString();
    plan.ordered_keys << QStringLiteral("project_note");
    plan.build_plan_hash = QStringLiteral("bench");

    const QString published = SemanticStateService::index_path(project, E5);
    // The index is built under the checkpoint path and moved to the published one only at the end,
    // so the published path never shows a half-written index.
    const QString checkpoint = SemanticIndexManager::_checkpoint_path(published);
    Json manifest = create_checkpoint(checkpoint, plan);
    // One buffer serves all rows. The loop below sets each of its 1024 values every time, and
    // push_back stores a copy, so nothing carries over from the row before.
    std::vector<float> vector(1024);
    for (int s = 0; s < sources; ++s) {
        std::vector<Json> records;
        std::vector<std::vector<float>> vectors;
        for (int p = 0; p < PARAGRAPHS_PER_SOURCE; ++p) {
            // Six repetitions make a passage of several hundred characters. The joining space is
            // added to each repetition, and trimmed removes the one left at the end.
            const QString text = (SENTENCES[(s + p) % SENTENCES.size()] + QLatin1Char(' ')).repeated(6).trimmed();
            // The positions are computed, not measured from the text: passage 3 is given
            // characters 1800 to 2380, which leaves a gap of 20 before passage 4. The same numbers
            // go into the record's page_character fields.
            Json anchor = {{"version", 2}, {"normalized_text", text.toStdString()}, {"previous_context", "Before."},
                           {"next_context", "After."}, {"block_id", p}, {"sentence_index", p},
                           {"character_offset", p * 600}, {"character_end", p * 600 + 580}};
            // Five passages share a page, giving four pages per source. Passage 13 is on page 13 /
            // 5 = 2 as block 13 % 5 = 3, and its paragraph_id is "p2:b3:r0".
            records.push_back(Json{{"source_id", s + 1},
                                   {"project_source_id", links[s]},
                                   {"source_title", "Large source"},
                                   {"source_title_translation", ""},
                                   {"source_language", "en"},
                                   {"page_number", p / 5},
                                   {"content_type", "pdf_text"},
                                   {"chunk_text", text.toStdString()},
                                   {"page_block_index", p % 5},
                                   {"page_paragraph_index", p % 5},
                                   {"block_paragraph_index", 0},
                                   {"paragraph_id", "p" + std::to_string(p / 5) + ":b" + std::to_string(p % 5) + ":r0"},
                                   {"page_character_start", p * 600},
                                   {"page_character_end", p * 600 + 580},
                                   {"page_sentence_start", p},
                                   {"page_sentence_end", p + 6},
                                   {"chunk_index_in_paragraph", 0},
                                   {"page_bbox", Json{72.0, 90.25, 523.5, 120.0}},
                                   {"section_title", ""},
                                   {"passage_anchor", anchor}});
            // Each vector has a single 1 and is thus of unit length without any scaling. Source 2,
            // passage 3 has it at position 2 * 7 + 3 = 17. The 20 passages of a source get 20
            // different positions.
            for (int d = 0; d < 1024; ++d)
                vector[std::size_t(d)] = (d == (s * 7 + p) % 1024) ? 1.0f : 0.0f;
            vectors.push_back(vector);
        }
        // Records and vectors must match by position, one vector per record. The call returns the
        // manifest that the next append has to start from, so the result is carried through the
        // loop.
        manifest = append_checkpoint_key(checkpoint, manifest, QString::number(links[s]), records, vectors);
    }
    // The note has no rows, but it is one of the plan's keys and is therefore appended like the
    // sources before finalize_checkpoint receives the full list.
    manifest = append_checkpoint_key(checkpoint, manifest, QStringLiteral("project_note"), {}, {});
    finalize_checkpoint(checkpoint, manifest, plan.ordered_keys);
    QDir().rename(checkpoint, published);
    return project;
}

// Printed beside the timings so that a figure taken on a busy machine can be recognised. Gives "?"
// where the file can't be opened.
QByteArray load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray("?");
}

} // namespace

int main(int argc, char** argv)
{
    // Must be set before the QGuiApplication is created, which picks its platform plugin from it.
    // A gui application is needed for the fonts used in make_pdf, and offscreen lets it run
    // without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    // Set before the schema is created, so that the database, the models and the indexes go into a
    // temporary directory and each run starts with an empty library.
    qputenv("VELMORAN_HOME", home.path().toUtf8());
    QGuiApplication app(argc, argv);
    DatabaseManager::initialize_schema();
    // Answers yes for any model code, so enabling a project does not depend on which models are
    // installed.
    SemanticStateService::set_model_probe([](const QString&) { return true; });

    bool real_workers = true;
    bool paths = true;
    bool rebuild_only = false;
    QList<int> sizes;
    // If both worker options are given, the last one wins. Any argument that is not a known option
    // is read as a number of passages, and several of them are built in the order given.
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QLatin1String("--workers=in-process"))
            real_workers = false;
        else if (argument == QLatin1String("--workers=real"))
            real_workers = true;
        else if (argument == QLatin1String("--skip-paths"))
            paths = false;
        else if (argument == QLatin1String("--rebuild-only"))
            rebuild_only = true;
        else
            sizes << argument.toInt();
    }
    // With --rebuild-only the list stays empty unless sizes were given, so the loop over builds is
    // skipped and the run goes straight to the rebuild case.
    if (sizes.isEmpty() && !rebuild_only)
        sizes = {1000, 10000, 100000};

    // These three are changed through references held by the lambdas below, so they have to live
    // as long as the builds that use the environment.
    WorkerTime worker_time;
    double probe_seconds = 0.0;
    int probe_calls = 0;
    SemanticIndexBuildEnvironment environment;
    environment.model_ready = [](const QString&) { return true; };
    if (real_workers) {
        test::install_tiny_semantic_models(get_paths(), {SemanticModelCode::E5L_QINT8});
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
        // The build calls this to create its worker. Wrapping the client here is what makes the
        // waiting time visible, since the build sees only the SemanticWorker interface.
        environment.make_worker = [&worker_time](const QString& code, const CancelCallback& cancel) {
            return std::make_unique<TimedWorker>(
                std::make_unique<SemanticWorkerClient>(code, QString(), std::nullopt,
                                                       SemanticWorkerClient::DEFAULT_TIMEOUT_MS, cancel),
                worker_time);
        };
    }
    environment.ocr = PageTextOcr::system();
    // The original function is copied first, and the wrapper captures that copy. Reading
    // environment.ocr.available inside the wrapper instead would make it call itself without end.
    const auto available = environment.ocr.available;
    environment.ocr.available = [&probe_seconds, &probe_calls, available] {
        QElapsedTimer timer;
        timer.start();
        const bool answer = available();
        probe_seconds += double(timer.nsecsElapsed()) / 1e9;
        ++probe_calls;
        return answer;
    };
    // Comes after the worker factory and the OCR wrapper have been put in place, so that the
    // builds below run with both.
    SemanticIndexManager::set_environment(environment);
    const char* mode = real_workers ? "real workers" : "in-process worker";
    std::printf("workers: %s; load average at start: %s\n", mode, load_average().constData());
    std::fflush(stdout);

    // Builds with the real workers the build starts itself, or with an in-process one.
    const auto build = [&](qint64 project) {
        DigestWorker digest;
        // Reset at the start of each build, so the totals describe only the latest one. A caller
        // that needs them must read them before it builds again.
        worker_time.reset();
        // A null worker leaves the build to create its own through make_worker. The in-process
        // worker is passed directly, so it does not go through TimedWorker.
        Json manifest = SemanticIndexManager::build_project(project, E5, real_workers ? nullptr : &digest);
        // The digest worker keeps its own count, which is copied to the place the reports read.
        // Its chunking is not timed, so chunk_seconds stays 0 in this mode.
        if (!real_workers)
            worker_time.embed_seconds = digest.embed_seconds;
        return manifest;
    };

    QTemporaryDir files;
    int counter = 0;
    for (const int passages : sizes) {
        const int sources = std::max(1, passages / PARAGRAPHS_PER_SOURCE);
        // The PDFs and database rows are made before the clock starts, so the build's time does
        // not include them.
        const qint64 project = make_project(files, sources, counter);
        SemanticStateService::enable_project(project, E5);
        probe_seconds = 0.0;
        probe_calls = 0;
        Json manifest;
        const double total = seconds_of([&] { manifest = build(project); });
        // The count comes from the finished index, as the number of chunks depends on extraction
        // and chunking and need not equal the number requested. The rates below use it.
        const qint64 rows = manifest["chunk_count"].get<qint64>();
        const double worker = worker_time.embed_seconds + worker_time.chunk_seconds;
        // What remains when the waiting is taken off. With 12 s in total, 9 s of them on the
        // worker, and 1000 rows, the own work is 3 s, or 333 passages per second and 3000 us per
        // passage.
        const double own = total - worker;
        std::printf("build %lld passages (%d sources, %s): %.2f s total, worker %.2f s (embedding %.2f s, chunking "
                    "%.2f s), own work %.2f s = %.0f passages/s (%.1f us per passage), OCR check %.3f s over %d calls "
                    "(%.2f %% of own work); load %s\n",
                    static_cast<long long>(rows), sources, mode, total, worker, worker_time.embed_seconds,
                    worker_time.chunk_seconds, own, double(rows) / own, 1e6 * own / double(rows), probe_seconds,
                    probe_calls, 100.0 * probe_seconds / own, load_average().constData());
        std::fflush(stdout);
        report_usability(project, rows);
    }
    if (!paths)
        return 0;

    if (!rebuild_only) {
        // The variable reads as 0 when it is unset or not a number, and the default then applies.
        // The same holds for the number of sources further down.
        const int passages = qEnvironmentVariableIntValue("BENCH_USABILITY_PASSAGES") > 0
                                 ? qEnvironmentVariableIntValue("BENCH_USABILITY_PASSAGES")
                                 : 100000;
        QElapsedTimer timer;
        timer.start();
        const qint64 project = write_large_index(passages);
        std::printf("index of %d passages written directly in %.1f s\n", passages, double(timer.elapsed()) / 1000.0);
        report_usability(project, passages);
    }
    if (!rebuild_only) {
        const int sources = qEnvironmentVariableIntValue("BENCH_UP_TO_DATE_SOURCES") > 0
                                ? qEnvironmentVariableIntValue("BENCH_UP_TO_DATE_SOURCES")
                                : 1000;
        const qint64 project = make_project(files, sources, counter);
        // The first build creates the index and is not reported. The five timed ones that follow
        // find nothing changed and so measure only the cost of establishing that.
        build(project);
        std::vector<double> runs;
        for (int k = 0; k < 5; ++k)
            runs.push_back(seconds_of([&] { build(project); }));
        std::sort(runs.begin(), runs.end());
        // The five times are sorted, so index 2 is the median.
        std::printf("up-to-date path, %d unchanged sources: median %.3f s of 5 (goal < 1 s); load %s\n", sources,
                    runs[2], load_average().constData());
        std::fflush(stdout);
    }
    {
        // An unset variable reads as 0 and is raised to one run. Each run makes a fresh project,
        // because the first build must start without an index.
        const int runs = std::max(1, qEnvironmentVariableIntValue("BENCH_REBUILD_RUNS"));
        std::vector<double> ratios, own_ratios, cpu_ratios, agains, firsts, again_cpus, first_cpus;
        for (int run = 0; run < runs; ++run) {
            const qint64 project = make_project(files, 100, counter);
            // Holds the starting value at first and is replaced by the difference after the build.
            // It is read outside seconds_of, so both clocks cover the same call.
            double first_cpu = bench::thread_cpu_ms();
            const double first = seconds_of([&] { build(project); });
            first_cpu = bench::thread_cpu_ms() - first_cpu;
            // Read before the next build, which resets the totals.
            const double first_worker = worker_time.embed_seconds + worker_time.chunk_seconds;
            const auto db = DatabaseManager::connect();
            // Changes the title of one source, the first one linked to the project. The PDF itself
            // and the other 99 sources stay as they are, so the next build has a single changed
            // source to deal with.
            db->execute(QStringLiteral("UPDATE sources SET title = 'Changed' WHERE id = (SELECT source_id FROM "
                                       "project_sources WHERE project_id = ? ORDER BY id LIMIT 1)"),
                        {project});
            db->commit();
            double again_cpu = bench::thread_cpu_ms();
            const double again = seconds_of([&] { build(project); });
            again_cpu = bench::thread_cpu_ms() - again_cpu;
            // For profiling the rebuild alone: further rebuilds, each after another title change.
            for (int k = 0; k < qEnvironmentVariableIntValue("BENCH_REBUILD_REPEAT"); ++k) {
                // The title contains k, so it differs from the one before each time. With the same
                // title again, the build would find nothing changed and take the up-to-date path
                // instead.
                db->execute(QStringLiteral("UPDATE sources SET title = ? WHERE id = (SELECT source_id FROM "
                                           "project_sources WHERE project_id = ? ORDER BY id LIMIT 1)"),
                            {QStringLiteral("Changed %1").arg(k), project});
                db->commit();
                build(project);
            }
            const double again_worker = worker_time.embed_seconds + worker_time.chunk_seconds;
            // The marker is still -1 if no request was timed, as with the in-process worker, and
            // is then shown as 0.
            const double again_first_request = std::max(0.0, worker_time.first_request_seconds);
            // A real worker's start (loading the model) is paid by every build that embeds anything;
            // the build starts it ahead, so only what its own work does not cover is waited for.
            std::printf("rebuild after 1 of 100 sources changed (%s): %.3f s against %.3f s first build (%.1f %%, goal "
                        "< 5 %%); waiting on the worker %.3f s against %.3f s; own work %.3f s against %.3f s (%.1f %%); "
                        "CPU of the building thread %.1f ms against %.1f ms (%.1f %%); the rebuild's first worker request "
                        "(what is left of the process start and model load) %.3f s; load %s\n",
                        mode, again, first, 100.0 * again / first, again_worker, first_worker, again - again_worker,
                        first - first_worker, 100.0 * (again - again_worker) / (first - first_worker), again_cpu,
                        first_cpu, 100.0 * again_cpu / first_cpu, again_first_request, load_average().constData());
            std::fflush(stdout);
            // Stored as percentages per run: 0.3 s against 10 s gives 3.
            ratios.push_back(100.0 * again / first);
            own_ratios.push_back(100.0 * (again - again_worker) / (first - first_worker));
            cpu_ratios.push_back(100.0 * again_cpu / first_cpu);
            agains.push_back(again);
            firsts.push_back(first);
            again_cpus.push_back(again_cpu);
            first_cpus.push_back(first_cpu);
        }
        if (runs > 1) {
            // The percentages are medians of the ratios of the single runs, not ratios of the two
            // median times printed beside them, so the numbers need not divide exactly.
            std::printf("rebuild medians of %d: %.3f s against %.3f s (%.1f %%); own work %.1f %%; CPU %.1f ms against "
                        "%.1f ms (%.1f %%); load %s\n",
                        runs, bench::median(agains), bench::median(firsts), bench::median(ratios),
                        bench::median(own_ratios), bench::median(again_cpus), bench::median(first_cpus),
                        bench::median(cpu_ratios), load_average().constData());
        }
    }
    return 0;
}
