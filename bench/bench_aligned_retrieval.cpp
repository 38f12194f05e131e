// Aligned retrieval over a vector file written here: 100000 rows of width 1024 in half precision
// (about 200 MB), rows spread over the eight languages and 500 sources, 11 query views (primary,
// language anchor, intent, four components, four contrasts). Reports the median of warm calls and,
// beside it, a bare pass that only converts the same rows to single precision: once over a map
// made before timing, and once mapping the file the same way the retrieval does on each call.
#include "core/half_float_scan.h"
#include "core/semantic_aligned_retrieval.h"

#include "bench_timing.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace velmoran;
using namespace velmoran::bench;

namespace {

// Builds its inputs from one seeded generator, in a fixed order: the rows written to a temporary
// file, then the language centers, then the query views. The chunk records are derived from the
// row number alone, so record r describes row r of the file. The retrieval runs once untimed and
// is then timed, and two conversion loops over the same file follow as yardsticks for the printed
// ratios.
constexpr int ROWS = 100000;
constexpr int WIDTH = 1024;

// Draws each component evenly from -0.5 up to 0.5, then divides by the vector's length. Each call
// takes WIDTH numbers from the shared generator, so adding or moving a call changes all vectors
// drawn after it.
std::vector<double> random_unit(QRandomGenerator& rng)
{
    std::vector<double> v(WIDTH);
    double norm = 0.0;
    for (double& x : v) {
        x = rng.generateDouble() - 0.5;
        norm += x * x;
    }
    for (double& x : v)
        x /= std::sqrt(norm);
    return v;
}

} // namespace

int main()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vectors.f16"));
    QRandomGenerator rng(11);
    {
        // The inner scope closes the file, which flushes Qt's write buffer before the retrieval
        // opens the same path.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        std::vector<std::uint16_t> row(WIDTH);
        for (int r = 0; r < ROWS; ++r) {
            const std::vector<double> v = random_unit(rng);
            for (int i = 0; i < WIDTH; ++i) {
                const _Float16 h = static_cast<_Float16>(float(v[size_t(i)]));
                // Copies the two bytes of the half as they are; assigning h to the integer would
                // convert its value instead.
                std::memcpy(&row[size_t(i)], &h, 2);
            }
            file.write(reinterpret_cast<const char*>(row.data()), WIDTH * 2);
        }
    }
    std::vector<AlignedChunkRecord> chunks(ROWS);
    for (int r = 0; r < ROWS; ++r) {
        // Languages rotate row by row, while a source holds 200 consecutive rows and a page four.
        // Row 1234 gets language 2, source "6" and page 34 / 4 = 8.
        chunks[size_t(r)].source_language = SUPPORTED_ALIGNMENT_LANGUAGES[r % 8];
        chunks[size_t(r)].project_source_id = QString::number(r / 200);
        chunks[size_t(r)].page_number = (r % 200) / 4;
        chunks[size_t(r)].content_type = QStringLiteral("text");
    }
    SemanticLanguageCenters centers;
    centers.languages = SUPPORTED_ALIGNMENT_LANGUAGES;
    centers.dimensions = WIDTH;
    for (int l = 0; l < 8; ++l) {
        std::vector<double> c = random_unit(rng);
        // Shrinks the unit vector to length 0.3; the same center then serves the language's
        // queries and passages.
        for (double& x : c)
            x *= 0.3;
        centers.query_centers.push_back(c);
        centers.passage_centers.push_back(c);
    }
    std::vector<AlignedQueryView> views;
    const char* kinds[] = {"primary", "language_anchor", "intent", "component", "component", "component",
                           "component", "contrast", "contrast", "contrast", "contrast"};
    // Matched to kinds by position, so both arrays need one entry for each of the 11 views.
    const double weights[] = {1.0, 0.9, 1.0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The index keeps repeated kinds apart: view 3 is named "component:3".
    for (int v = 0; v < 11; ++v)
        views.push_back({QStringLiteral("%1:%2").arg(QLatin1String(kinds[v])).arg(v), random_unit(rng),
                         QStringLiteral("en"), QString::fromLatin1(kinds[v]), weights[v]});

    AlignedRetrievalOptions options;
    options.top_k = 200;
    retrieve_aligned(path, ROWS, WIDTH, chunks, centers, views, options); // warm the page cache
    const Timing aligned = median_ms(7, [&] { retrieve_aligned(path, ROWS, WIDTH, chunks, centers, views, options); });

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    const uchar* data = file.map(0, file.size());
    // Allocated once, outside the timed passes: 8192 x 1024 floats, or 32 MiB.
    std::vector<float> block(size_t(8192) * WIDTH);
    // Volatile, so the compiler must keep the reads of the converted block.
    volatile float sink = 0.0f;
    const Timing bare = median_ms(7, [&] {
        const auto* halves = reinterpret_cast<const std::uint16_t*>(data);
        for (int start = 0; start < ROWS; start += 8192) {
            // The last block is short: twelve full ones cover 98304 rows, leaving 1696.
            const int rows = std::min(8192, ROWS - start);
            half_scan::to_float(halves + qint64(start) * WIDTH, block.data(), size_t(rows) * WIDTH);
            sink = sink + block[0];
        }
    });
    const Timing remapped = median_ms(7, [&] {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        const size_t bytes = size_t(ROWS) * WIDTH * 2;
        // MAP_POPULATE fills the page tables within this call, so that cost is part of each timed
        // round. The mapping outlives the descriptor closed next and lasts until munmap.
        void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        ::close(fd);
        const auto* halves = static_cast<const std::uint16_t*>(mapped);
        for (int start = 0; start < ROWS; start += 8192) {
            const int rows = std::min(8192, ROWS - start);
            half_scan::to_float(halves + qint64(start) * WIDTH, block.data(), size_t(rows) * WIDTH);
            sink = sink + block[0];
        }
        ::munmap(mapped, bytes);
    });
    std::printf("bare pass, mapped each time:  median wall %.1f ms, thread CPU %.1f ms\n", remapped.wall, remapped.cpu);
    std::printf("rows %d, width %d, views %zu, vectorised kernel: %s\n", ROWS, WIDTH, views.size(),
                half_scan::accelerated() ? "yes" : "no");
    std::printf("retrieve_aligned (warm):      median wall %.1f ms, thread CPU %.1f ms\n", aligned.wall, aligned.cpu);
    std::printf("bare half-to-float pass:      median wall %.1f ms, thread CPU %.1f ms\n", bare.wall, bare.cpu);
    std::printf("ratio to the bare pass (CPU): %.2f; to the bare pass with its own map: %.2f\n",
                aligned.cpu / bare.cpu, aligned.cpu / remapped.cpu);
    return 0;
}
