// Dense ranking and the keyword channels over generated indexes of 1,000, 10,000 and 100,000 rows
// of 1024 half-precision values (written with the index writer, 50 sources). For each size:
// a plain read of the vector file's bytes through a map made before timing (the bandwidth the
// ranking is compared with), the dense ranking with centring (mean file present: one pass; mean
// file missing: the extra pass that computes it), the shared kernel alone over rows already in
// memory, the plain float loop over the same rows, and the content, fuzzy and structured
// channels. Medians of the thread CPU time of warm runs; the page cache is warm.
// Usage: bench_dense_scan [--dense-only | --profile]
#include "core/half_float_scan.h"
#include "core/semantic_search/semantic_dense_ranking.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_lexical_ranking.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace velmoran;
using namespace velmoran::semantic_search;

namespace {

// Every row holds WIDTH values of two bytes, so a row takes 2048 bytes. unit_row and the map sizes
// all depend on this figure.
constexpr int WIDTH = 1024;
constexpr int SOURCES = 50;
// Rows per checkpoint key. It caps what build holds in floats at once: 5000 * 1024 * 4 bytes,
// about 20 MB.
constexpr int BATCH = 5000;

// The clock counts only the calling thread, so work that a timed call handed to another thread
// would not show up in the result.
double thread_cpu_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Median of the thread's CPU time (user and system, page-table work included): everything here
// runs on one thread, and on a shared machine CPU time is what the other processes leave alone.
template <typename F>
double median_ms(int runs, F&& f)
{
    // No warm-up run is thrown away. A slow first run is sorted to the end of the list, where the
    // median passes over it.
    std::vector<double> times;
    for (int k = 0; k < runs; ++k) {
        const double start = thread_cpu_ms();
        f();
        times.push_back(thread_cpu_ms() - start);
    }
    std::sort(times.begin(), times.end());
    // Seven runs give index 3, the true middle; fifty give index 25, the upper of the two middle
    // values. At least one run is needed, or this would index an empty vector.
    return times[times.size() / 2];
}

// The content and structured queries in main use words from this list, so editing it changes what
// they match. The fuzzy query uses "glaciers reforms", two forms that are absent here.
const char* WORDS[] = {"energy", "policy", "climate", "glacier", "history", "market", "reform", "water",
                       "carbon", "urban", "transport", "museum", "archive", "language", "migration", "labour",
                       "the", "of", "and", "in", "2050", "1990", "analysis", "review"};

// Draws WIDTH values and scales them to length 1. The generator is taken by reference and moves on
// with each call, so the order of calls decides the data.
std::vector<float> unit_row(std::mt19937& generator)
{
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> v(WIDTH);
    double sum = 0.0;
    for (int d = 0; d < WIDTH; ++d) {
        // The offset of 2 on the first eight values gives all rows a common direction, so their
        // mean is clearly not zero and centring has something to remove.
        v[static_cast<std::size_t>(d)] = noise(generator) + (d < 8 ? 2.0f : 0.0f);
        sum += double(v[static_cast<std::size_t>(d)]) * v[static_cast<std::size_t>(d)];
    }
    for (float& x : v)
        x = static_cast<float>(x / std::sqrt(sum));
    return v;
}

struct Index {
    QString directory;
    Json manifest;
    ChunkRecords records;
};

// Writes the index through the checkpoint calls in their required order: create once, append once
// per key, then finalize. Each step takes the manifest that the step before it returned.
Index build(const QString& directory, int rows)
{
    // Seeding with the row count makes a given size produce the same texts and vectors on each run
    // with the same standard library.
    std::mt19937 generator(static_cast<unsigned>(rows));
    std::uniform_int_distribution<int> word(0, int(std::size(WORDS)) - 1);
    CheckpointPlan plan;
    plan.project_id = 1;
    plan.model_code = QStringLiteral("E5L_QINT8");
    // Rounds up, so a partly filled last batch still gets a key: 1000 rows give (1000 + 4999) /
    // 5000 = 1, and 100,000 give 20.
    const int batches = (rows + BATCH - 1) / BATCH;
    for (int b = 0; b < batches; ++b) {
        // Keys count from 1 while b counts from 0, and the same number must go into both
        // containers: 10,000 rows use keys "1" and "2".
        plan.source_hashes[std::to_string(b + 1)] = std::string(64, 'a');
        plan.ordered_keys.push_back(QString::number(b + 1));
    }
    plan.build_plan_hash = QString(64, QLatin1Char('b'));
    Json manifest = create_checkpoint(directory, plan);
    for (int b = 0; b < batches; ++b) {
        std::vector<Json> records;
        std::vector<std::vector<float>> vectors;
        // The upper bound is clipped to rows, so with 1000 rows the single batch stops at row 999.
        for (int r = b * BATCH; r < std::min(rows, (b + 1) * BATCH); ++r) {
            std::string text;
            // A full stop follows words 8, 17, 26 and 35, which splits the 40 words into
            // sentences. The row number added afterwards makes every text different.
            for (int w = 0; w < 40; ++w)
                text += std::string(WORDS[word(generator)]) + (w % 9 == 8 ? ". " : " ");
            text += "row" + std::to_string(r);
            // Rows go round the sources in turn, so 1000 rows give each source 20. Row 137 lands
            // in source 37 on page 13.
            const int source = r % SOURCES;
            records.push_back(Json{{"source_id", source}, {"project_source_id", source},
                                   {"source_title", "Source " + std::to_string(source)},
                                   {"source_title_translation", ""}, {"source_language", "en"},
                                   {"page_number", r / 10}, {"content_type", "pdf_text"}, {"chunk_text", text}});
            // Pushed in the same pass as the record, so that records[i] and vectors[i] describe
            // the same row.
            vectors.push_back(unit_row(generator));
        }
        manifest = append_checkpoint_key(directory, manifest, plan.ordered_keys[b], records, vectors);
    }
    FinalizedCheckpoint done = finalize_checkpoint(directory, manifest, plan.ordered_keys);
    return {directory, done.manifest, std::move(done.records)};
}

// XORs the file together as 64-bit words. Bytes past the last multiple of eight would be skipped,
// but a row of 2048 bytes is exactly 256 words.
double plain_read_ms(const QString& path, qint64 bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    // A mapping stays valid after its descriptor is closed, so the file can be closed at once.
    void* data = ::mmap(nullptr, size_t(bytes), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    const auto* words = static_cast<const std::uint64_t*>(data);
    // The volatile store makes the result observable; without it the compiler could drop the whole
    // read loop.
    volatile std::uint64_t sink = 0;
    // The map is not populated in advance, so the first run also pays for the page faults, and the
    // median of seven sets that run aside.
    const double ms = median_ms(7, [&] {
        std::uint64_t acc = 0;
        for (qint64 i = 0; i < bytes / 8; ++i)
            acc ^= words[i];
        sink = acc;
    });
    (void)sink;
    ::munmap(data, size_t(bytes));
    return ms;
}

// The scalar loop the kernel replaces: widen each value, multiply, accumulate in float.
double plain_float_loop_ms(const QString& path, qint64 rows, const std::vector<float>& query)
{
    const qint64 bytes = rows * WIDTH * 2;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    void* data = ::mmap(nullptr, size_t(bytes), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    const auto* halves = static_cast<const std::uint16_t*>(data);
    // Allocated before timing starts, so the runs measure only the arithmetic and the stores.
    std::vector<float> scores(static_cast<std::size_t>(rows));
    const double ms = median_ms(5, [&] {
        for (qint64 r = 0; r < rows; ++r) {
            float sum = 0.0f;
            for (int d = 0; d < WIDTH; ++d)
                sum += half_scan::half_to_float_plain(halves[r * WIDTH + d]) * query[static_cast<std::size_t>(d)];
            scores[static_cast<std::size_t>(r)] = sum;
        }
    });
    ::munmap(data, size_t(bytes));
    return ms;
}

// The shared kernel alone, against two vectors over rows mapped and touched before timing: the
// floor the dense ranking's single pass is compared with.
double kernel_alone_ms(const QString& path, qint64 rows, const std::vector<float>& query)
{
    const qint64 bytes = rows * WIDTH * 2;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    // MAP_POPULATE sets up the page tables here, so unlike in plain_read_ms even the first run is
    // free of that cost.
    void* data = ::mmap(nullptr, size_t(bytes), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    ::close(fd);
    const auto* halves = static_cast<const std::uint16_t*>(data);
    std::vector<float> vectors(query);
    // Lays two vectors of WIDTH floats end to end, the form in which the kernel is handed its 2
    // vectors. The second is the query reversed, which has the same length but other values.
    vectors.insert(vectors.end(), query.rbegin(), query.rend());
    std::vector<float> scores(static_cast<std::size_t>(rows));
    const double ms = median_ms(7, [&] {
        for (qint64 r = 0; r < rows; ++r) {
            float products[2];
            float norm = 0.0f;
            half_scan::half_row_products(halves + r * WIDTH, WIDTH, vectors.data(), 2, products, &norm);
            scores[static_cast<std::size_t>(r)] = products[0] + products[1] + norm;
        }
    });
    ::munmap(data, size_t(bytes));
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    // --dense-only leaves out the keyword channels (for profiling the dense ranking alone).
    const bool dense_only = argc > 1 && std::string(argv[1]) == "--dense-only";
    // --profile [rows] runs only the dense ranking over 100,000 rows (or `rows`), BENCH_PROFILE_RUNS
    // times (default 50), for a profiler.
    const bool profile = argc > 1 && std::string(argv[1]) == "--profile";
    if (profile) {
        QTemporaryDir root;
        const QString directory = root.filePath(QStringLiteral("index"));
        // atoi returns 0 for text that is not a number, and max raises that to 1, so "--profile
        // abc" builds a single row.
        const int rows = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
        Index index = build(directory, rows);
        const SourceGroups groups = _semantic_source_groups(index.records);
        std::mt19937 generator(99);
        const std::vector<float> query = unit_row(generator);
        // The Qt call returns 0 when the variable is unset or not a number, so one test sends
        // those cases, zero and negatives to the default.
        const int runs = qEnvironmentVariableIntValue("BENCH_PROFILE_RUNS") > 0
                             ? qEnvironmentVariableIntValue("BENCH_PROFILE_RUNS")
                             : 50;
        std::printf("dense ranking over %d rows: median %.3f ms\n", rows,
                    median_ms(runs, [&] { _dense_ranking(directory, index.manifest, query, {}, groups); }));
        return 0;
    }
    QTemporaryDir root;
    double load[3] = {0, 0, 0};
    // The byte array is static because printf reads the returned pointer after the lambda has
    // ended. The file's text brings its own newline, so the format has none.
    std::printf("load average at start: %s", [] {
        QFile f(QStringLiteral("/proc/loadavg"));
        f.open(QIODevice::ReadOnly);
        static QByteArray text;
        text = f.readAll();
        return text.constData();
    }());
    (void)load;
    std::printf("kernel: %s\n", half_scan::wide_accelerated() ? "F16C/AVX-512 (sixteen lanes, the eight-lane bits)"
                                 : half_scan::accelerated()    ? "F16C/AVX2"
                                                               : "plain");
    for (const int rows : {1000, 10000, 100000}) {
        const QString directory = root.filePath(QStringLiteral("index%1").arg(rows));
        Index index = build(directory, rows);
        const SourceGroups groups = _semantic_source_groups(index.records);
        // The fixed seed gives every size the same query, so the timings differ by row count and
        // not by query.
        std::mt19937 generator(99);
        const std::vector<float> query = unit_row(generator);
        const QString vectors = QDir(directory).filePath(QString::fromLatin1(VECTORS_FILE));
        // Widened before multiplying: 100,000 rows are 204,800,000 bytes, but 2,000,000 rows would
        // overflow an int.
        const qint64 bytes = qint64(rows) * WIDTH * 2;

        const double read_ms = plain_read_ms(vectors, bytes);
        const double dense_ms = median_ms(7, [&] { _dense_ranking(directory, index.manifest, query, {}, groups); });
        const QString mean = QDir(directory).filePath(QString::fromLatin1(VECTOR_MEAN_FILE));
        // Moved aside only for the next measurement. It is renamed back afterwards, and
        // QFile::rename does not overwrite, so the old name must still be free then.
        QFile::rename(mean, mean + QStringLiteral(".off"));
        const double dense_no_mean_ms
            = median_ms(7, [&] { _dense_ranking(directory, index.manifest, query, {}, groups); });
        QFile::rename(mean + QStringLiteral(".off"), mean);
        const double loop_ms = plain_float_loop_ms(vectors, rows, query);
        const double kernel_ms = kernel_alone_ms(vectors, rows, query);

        // Lists every row number, so the fuzzy and structured channels get the whole index as
        // candidates.
        std::vector<qint64> all(static_cast<std::size_t>(rows));
        for (int r = 0; r < rows; ++r)
            all[static_cast<std::size_t>(r)] = r;
        // These stay at zero with --dense-only and are still printed, which keeps the output line
        // in one format.
        double content_ms = 0.0, fuzzy_ms = 0.0, structured_ms = 0.0;
        if (!dense_only) {
            content_ms
                = median_ms(5, [&] { _lexical_ranks(directory, QStringLiteral("glacier reform migration archive")); });
            fuzzy_ms = median_ms(
                3, [&] { _fuzzy_lexical_ranks(QStringLiteral("glaciers reforms"), index.records, all, 120); });
            structured_ms = median_ms(3, [&] {
                _structured_lexical_ranks(QStringLiteral("carbon 2050"), index.records, all, QStringLiteral("en"), 120);
            });
        }

        // A million bytes per millisecond is one GB/s: 204.8 million bytes in 20 ms give 10.24.
        const double gbps = double(bytes) / 1e6 / read_ms;
        // The share is read time over ranking time: 20 ms against 40 ms prints 50 %. Without the
        // mean file the data is read twice, hence the factor of 2.
        std::printf("%6d rows: plain read %.2f ms (%.2f GB/s); dense ranking with mean file %.2f ms (%.0f %% of read "
                    "bandwidth), without mean file %.2f ms (%.0f %%, two passes); kernel alone %.2f ms; plain float loop %.2f ms; "
                    "content %.2f ms, fuzzy %.1f ms, structured %.1f ms\n",
                    rows, read_ms, gbps, dense_ms, 100.0 * read_ms / dense_ms, dense_no_mean_ms,
                    100.0 * 2.0 * read_ms / dense_no_mean_ms, kernel_ms, loop_ms, content_ms, fuzzy_ms, structured_ms);
        // Shows each size's line at once even when output goes to a pipe, before the next and
        // larger build begins.
        std::fflush(stdout);
    }
    QFile f(QStringLiteral("/proc/loadavg"));
    f.open(QIODevice::ReadOnly);
    std::printf("load average at end: %s", f.readAll().constData());
    return 0;
}
