/*
 * Scores the half-precision passage vectors of one file against several query views and turns
 * those scores into ranked sources with supporting rows. The inputs are checked first, then the
 * eligible rows are grouped by source and by focus bucket, which is one page and content type
 * within a source. Views and rows are compared after the centre of their own language is
 * subtracted, so that scores of different languages can be set side by side. Everything after the
 * grouping is indexed by a row's position in the supported list, not by its row number in the
 * file. The scores feed a ranking for each view first and then a weighted consensus, from which
 * the sources, their corroborating rows and the top rows come.
 */
#include "core/semantic_aligned_retrieval.h"

#include "core/half_float_scan.h"
#include "util/mapped_reads.h"
#include "util/score_order.h"
#include "util/text.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran {

AlignedRetrievalCancelled::AlignedRetrievalCancelled()
    : AlignedRetrievalError(QStringLiteral("Aligned semantic retrieval was cancelled."))
{
}

namespace {

[[noreturn]] void fail(const char* message)
{
    throw AlignedRetrievalError(QString::fromUtf8(message));
}

// Reduces a language tag to its folded first part, so " PT_br " and "pt-PT" both give "pt".
// Queries and chunks both pass through here before they are looked up in the centres' language
// list; a code prepared in another way could miss its centre. Empty input stays empty.
QString normalize_code(const QString& value)
{
    QString s = text::casefold(text::strip(value));
    s.replace(u'_', u'-');
    return s.section(u'-', 0, 0);
}

// One supported row with its keys replaced by numbers: `index` is the row in both the vector file
// and the chunk list, `language` points into the centres' language list, and `source` and `bucket`
// point into the key lists built during grouping.
struct AlignedRow {
    qint64 index = 0;
    int language = 0;
    int source = 0;
    int bucket = 0;
};

struct Robust {
    double maximum = 0.0;
    double percentile_90 = 0.0;
    double robust = 0.0;
};

// Blends the best value with an interpolated 90th percentile, so one strong value does not decide
// alone. For 0.2, 0.6 and 0.8 the position is 1.8, the percentile is 0.6 + 0.2 * 0.8 = 0.76, and
// the result is 0.7 * 0.8 + 0.3 * 0.76 = 0.788. The values are taken by copy because they are
// sorted here.
Robust robust_of(std::vector<double> values)
{
    Robust r;
    // With no values, `n - 1` would wrap around and `back()` would be undefined; the result stays
    // all zeros.
    if (values.empty())
        return r;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    r.maximum = values.back();
    const double position = 0.9 * double(n - 1);
    const size_t low = size_t(std::floor(position));
    // A single value gives position 0, and without the limit `high` would be 1, past the end.
    const size_t high = std::min(low + 1, n - 1);
    const double fraction = position - double(low);
    r.percentile_90 = values[low] + (values[high] - values[low]) * fraction;
    r.robust = 0.7 * r.maximum + 0.3 * r.percentile_90;
    return r;
}

// A read-only private map of the vector file, released on every way out, cancellation and errors
// included. When most rows are read the page tables are filled in one go: faulting a 200 MB file
// in page by page costs more than scoring it. Another program may cut the file short while it is
// mapped (a backup or sync tool writing it in place): rows are read through guarded reads, so a
// row the file no longer holds is found unreadable instead of ending the process.
class MappedFile {
public:
    // Only remembers the path. The file is opened by map(), and until that succeeds the data
    // pointer stays null, so the destructor has nothing to release if map() throws.
    explicit MappedFile(QString path) : _path(std::move(path)) {}
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile()
    {
        if (_data)
            ::munmap(_data, size_t(_size));
    }
    // Maps `size` bytes, which the caller has already compared with the file's size. Meant to be
    // called once per object: a second call would overwrite the pointer and leak the first
    // mapping. Size 0 maps nothing, as mmap refuses an empty length.
    void map(qint64 size, bool populate)
    {
        if (size == 0)
            return;
        // The path may have changed since the caller looked at it. O_NONBLOCK keeps the open from
        // waiting on a pipe, and the fstat on the open descriptor then turns away whatever is not
        // a regular file.
        const int fd = ::open(QFile::encodeName(_path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat info {};
        const bool regular = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        void* data = MAP_FAILED;
        if (regular) {
            mapped_reads::install();
            data = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
        }
        // A mapping outlives its descriptor, so the descriptor can be closed at once, whether or
        // not the mapping succeeded.
        if (fd >= 0)
            ::close(fd);
        if (data == MAP_FAILED)
            fail("Aligned vector file is unavailable.");
        // Stored only after success: the destructor tests for null, and MAP_FAILED is not null.
        _data = data;
        _size = size;
    }
    // Converts row `index` of `width` half-precision values to single precision into `out`;
    // false when the file no longer holds the row.
    bool read_row(qint64 index, size_t width, float* out)
    {
        // After a cut no row is tried again: each would fault, and what is written back in its
        // place meanwhile need not be what the chunk records describe.
        if (_cut)
            return false;
        // The offset counts 16-bit values, not bytes: with width 4, row 3 starts at value 12,
        // which is byte 24. The index is not checked here, so it must lie within the mapped row
        // count.
        const auto* row = reinterpret_cast<const std::uint16_t*>(static_cast<const char*>(_data)) + index * qint64(width);
        _cut = !mapped_reads::guarded(static_cast<const char*>(_data), size_t(_size),
                                      [row, width, out] { half_scan::to_float(row, out, width); });
        return !_cut;
    }

private:
    QString _path;
    void* _data = nullptr;
    qint64 _size = 0;
    bool _cut = false;
};

} // namespace

// Throws AlignedRetrievalError when an input breaks the contract and AlignedRetrievalCancelled
// when the cancel callable says so; neither leaves a partial result. A chunk in an unsupported
// language is no error: its row is listed in the result and takes no part in scoring.
AlignedRetrievalResult retrieve_aligned(const QString& vectors_path, qint64 count, int dimensions,
                                        const std::vector<AlignedChunkRecord>& chunks,
                                        const SemanticLanguageCenters& centers,
                                        const std::vector<AlignedQueryView>& query_views,
                                        const AlignedRetrievalOptions& options)
{
    // ---- Contract ----
    if (count < 0 || dimensions <= 0)
        fail("Invalid aligned vector dimensions.");
    if (qint64(chunks.size()) != count)
        fail("Chunk count does not match the aligned vector index.");
    if (centers.dimensions != dimensions)
        fail("Language centres have the wrong dimensions.");
    const QFileInfo info(vectors_path);
    if (!info.exists() || !info.isFile())
        fail("Aligned vector file is unavailable.");
    // The division comes first so that the product after it cannot overflow. Each value takes two
    // bytes, so 1000 rows of 768 values must make exactly 1,536,000 bytes; a file that is longer
    // or shorter does not match the chunk list.
    if (count > std::numeric_limits<qint64>::max() / (qint64(dimensions) * 2)
        || info.size() != count * qint64(dimensions) * 2)
        fail("Aligned vector file has the wrong size.");
    if (query_views.empty())
        fail("At least one aligned query view is required.");
    {
        QSet<QString> names;
        for (const AlignedQueryView& view : query_views) {
            // Names are compared without their surrounding spaces, so "a" and " a " clash, but the
            // result carries each name as it was given.
            const QString name = text::strip(view.name);
            if (name.isEmpty() || names.contains(name))
                fail("Aligned query view names must be unique and non-empty.");
            names.insert(name);
        }
        // The weights are later divided by their sum, which would be zero without at least one
        // positive weight.
        if (std::none_of(query_views.begin(), query_views.end(), [](const auto& v) { return v.weight > 0.0; }))
            fail("At least one aligned query view must have positive weight.");
        // Views of weight zero are checked as well, because they are still centred, scored and
        // ranked on their own.
        for (const AlignedQueryView& view : query_views) {
            if (!centers.languages.contains(normalize_code(view.query_language)))
                fail("Aligned query language is unsupported.");
            if (!std::isfinite(view.weight) || view.weight < 0.0)
                fail("Aligned query view weights must be finite and non-negative.");
        }
    }
    // Kept ascending and free of duplicates: the file is then read front to back, and a row named
    // twice cannot take two places among the top rows. An absent list means every row, while an
    // empty one means none.
    std::vector<qint64> rows;
    if (options.eligible_rows) {
        for (const qint64 row : *options.eligible_rows) {
            if (row < 0 || row >= count)
                fail("Eligible row index is out of range.");
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    } else {
        rows.resize(size_t(count));
        std::iota(rows.begin(), rows.end(), 0);
    }

    // ---- Supported rows, sources and focus buckets ----
    AlignedRetrievalResult result;
    std::vector<AlignedRow> supported;
    std::vector<QString> source_keys;
    std::vector<QString> bucket_keys;
    std::vector<std::optional<qint64>> bucket_pages;
    std::vector<int> bucket_source;
    QHash<QString, int> source_index;
    QHash<QString, int> bucket_index;
    for (const qint64 index : rows) {
        const AlignedChunkRecord& chunk = chunks[size_t(index)];
        // A missing language becomes the empty code. A code that is not in the list gives -1, and
        // the row is set aside below.
        const int language = int(centers.languages.indexOf(normalize_code(chunk.source_language.value_or(QString()))));
        if (language < 0) {
            result.unsupported_rows.push_back(index);
            continue;
        }
        // The project link is preferred over the source, and a chunk with neither stands as a
        // source of its own. The prefixes keep project source 7, source 7 and row 7 apart.
        const QString source_key = chunk.project_source_id ? QStringLiteral("project-source:") + *chunk.project_source_id
                                   : chunk.source_id       ? QStringLiteral("source:") + *chunk.source_id
                                                           : QStringLiteral("row:") + QString::number(index);
        QString content_type = chunk.content_type ? text::casefold(text::strip(*chunk.content_type)) : QString();
        if (content_type.isEmpty())
            content_type = QStringLiteral("unknown");
        // Chunks with the same source, page and content type share a bucket, for example
        // "source:12|page:4|type:unknown" for a chunk that has no type. Later steps let each
        // bucket count once, however many chunks the page was cut into.
        const QString focus_key = source_key + QStringLiteral("|page:")
                                  + (chunk.page_number ? QString::number(*chunk.page_number) : QStringLiteral("none"))
                                  + QStringLiteral("|type:") + content_type;
        // Sources, and buckets below, are numbered in the order they first appear. Because the
        // rows ascend, the numbering is the same for the same input.
        auto source = source_index.find(source_key);
        if (source == source_index.end()) {
            source = source_index.insert(source_key, int(source_keys.size()));
            source_keys.push_back(source_key);
        }
        auto bucket = bucket_index.find(focus_key);
        if (bucket == bucket_index.end()) {
            bucket = bucket_index.insert(focus_key, int(bucket_keys.size()));
            bucket_keys.push_back(focus_key);
            bucket_pages.push_back(chunk.page_number);
            bucket_source.push_back(*source);
        }
        supported.push_back({index, language, *source, *bucket});
    }
    const size_t view_count = query_views.size();
    // The code below relies on at least one row: the clamp of `top_k` would have an upper limit
    // below its lower one, and the rankings read their first source. The views are still reported,
    // in their given order, with empty rankings.
    if (supported.empty()) {
        for (const AlignedQueryView& view : query_views)
            result.views.push_back({view.name, view.kind, normalize_code(view.query_language), {}, std::nullopt, 0.0, 0.0});
        return result;
    }

    // ---- Parameters ----
    const qint64 block = std::clamp(options.block_size, 1, 65536);
    const qsizetype top_k = std::clamp<qsizetype>(options.top_k, 1, qsizetype(supported.size()));
    const double window = std::max(0.0, options.corroboration_window);
    const int row_limit = std::max(1, options.maximum_corroborating_rows);
    const size_t width = size_t(dimensions);

    // ---- Views, centred in double precision, kept in single precision ----
    std::vector<float> centred_views(view_count * width);
    for (size_t v = 0; v < view_count; ++v) {
        const AlignedQueryView& view = query_views[v];
        const AlignmentVector& center = centers.center(normalize_code(view.query_language), true);
        if (view.embedding.size() != width || center.size() != width)
            fail("Aligned embedding has the wrong dimensions.");
        const auto finite = [](double x) { return std::isfinite(x); };
        if (!std::all_of(view.embedding.begin(), view.embedding.end(), finite)
            || !std::all_of(center.begin(), center.end(), finite))
            fail("Aligned embeddings must contain finite values.");
        std::vector<double> squares(width);
        for (size_t i = 0; i < width; ++i)
            squares[i] = view.embedding[i] * view.embedding[i];
        const double norm = std::sqrt(text::fsum(std::span<const double>(squares)));
        // Written as a negated comparison so that a norm that is not a number is refused too.
        if (!(norm > 1e-12))
            fail("Aligned query embeddings must be non-zero.");
        std::vector<double> unit(width);
        std::vector<double> residual(width);
        // The view is scaled to length 1 before the centre is subtracted, and the rest is scaled
        // again. With unit (0.6, 0.8) and centre (0.6, 0), the residual is (0, 0.8) and the stored
        // view (0, 1). A view that coincides with its centre has no direction left, so the
        // uncentred unit is kept.
        for (size_t i = 0; i < width; ++i) {
            unit[i] = view.embedding[i] / norm;
            residual[i] = unit[i] - center[i];
            squares[i] = residual[i] * residual[i];
        }
        const double residual_norm = std::sqrt(text::fsum(std::span<const double>(squares)));
        for (size_t i = 0; i < width; ++i)
            centred_views[v * width + i] = float(residual_norm > 1e-12 ? residual[i] / residual_norm : unit[i]);
    }

    // ---- Scoring ----
    // Each row is scored by dot products with the views and its language's passage centre taken in
    // one pass; centring then follows from |u - c|^2 = 1 - 2 u.c + c.c for the unit row u.
    struct LanguageData {
        bool ready = false;
        std::vector<float> vectors; // the views, then the centre
        std::vector<float> center_view; // c.v per view
        float center_square = 0.0f;
    };
    std::vector<LanguageData> languages(size_t(centers.languages.size()));
    // Builds a language's vectors when its first row comes up, so only centres that are used are
    // checked. `languages` never changes size, which keeps the returned reference valid, and
    // `ready` is set last, after everything is filled in.
    auto prepare = [&](int language) -> LanguageData& {
        LanguageData& data = languages[size_t(language)];
        if (data.ready)
            return data;
        // A language without a passage centre gets an empty vector, which the width check below
        // turns into an error.
        const AlignmentVector& center = centers.passage_centers.size() > size_t(language)
                                            ? centers.passage_centers[size_t(language)]
                                            : AlignmentVector{};
        if (center.size() != width || !std::all_of(center.begin(), center.end(), [](double x) { return std::isfinite(x); }))
            fail("Aligned passage centre is invalid.");
        data.vectors.assign(centred_views.begin(), centred_views.end());
        for (size_t i = 0; i < width; ++i)
            data.vectors.push_back(float(center[i]));
        const float* c = data.vectors.data() + view_count * width;
        data.center_view.resize(view_count);
        half_scan::row_products(c, width, centred_views.data(), view_count, data.center_view.data(),
                                &data.center_square);
        data.ready = true;
        return data;
    };

    const qint64 total_values = count * qint64(dimensions);
    MappedFile file(vectors_path);
    // The mapping is filled in advance once a quarter of the rows are wanted: 250 of 1000 is
    // enough, 249 is not.
    file.map(total_values * 2, qint64(supported.size()) * 4 >= count);
    // Indexed by view and then by position in `supported`; use `supported[p].index` to get back to
    // the file row or chunk.
    std::vector<std::vector<float>> scores(view_count, std::vector<float>(supported.size()));
    std::vector<float> row_buffer(width);
    std::vector<float> products(view_count + 1);
    std::vector<float> unit_row(width);
    for (size_t start = 0; start < supported.size(); start += size_t(block)) {
        // Asked once before each block. Throwing drops the scores made so far, and the mapping is
        // released as the stack unwinds.
        if (options.cancel && options.cancel())
            throw AlignedRetrievalCancelled();
        const size_t end = std::min(supported.size(), start + size_t(block));
        for (size_t p = start; p < end; ++p) {
            const AlignedRow& row = supported[p];
            LanguageData& data = prepare(row.language);
            const bool readable = file.read_row(row.index, width, row_buffer.data());
            float square = 0.0f;
            if (readable)
                half_scan::row_products(row_buffer.data(), width, data.vectors.data(), view_count + 1, products.data(),
                                        &square);
            // A stored row that is no direction (a value that is not finite, or only zeros) is
            // damage of the file, and so is one the file no longer holds: it scores as far from
            // every view as a passage can, the intact rows answer, and the next build embeds it
            // again.
            const float norm = std::sqrt(square);
            if (!readable || !std::isfinite(square) || !(norm > 1e-12f)
                || !std::all_of(products.begin(), products.end(), [](float v) { return std::isfinite(v); })) {
                for (size_t v = 0; v < view_count; ++v)
                    scores[v][p] = -1.0f;
                continue;
            }
            // The products were taken with the unscaled row, so each is divided by its norm here.
            // For unit row (1, 0) and centre (0.5, 0), `along_center` is 0.5 and the square is 1 -
            // 1 + 0.25 = 0.25, the same as subtracting first.
            const float along_center = products[view_count] / norm;
            float centred_square = 1.0f - 2.0f * along_center + data.center_square;
            if (centred_square < 1e-4f) {
                // Close to the centre the identity loses precision; subtract literally.
                const float* c = data.vectors.data() + view_count * width;
                for (size_t i = 0; i < width; ++i)
                    unit_row[i] = row_buffer[i] / norm - c[i];
                centred_square = 0.0f;
                for (size_t i = 0; i < width; ++i)
                    centred_square += unit_row[i] * unit_row[i];
            }
            const float centred_norm = std::sqrt(std::max(0.0f, centred_square));
            for (size_t v = 0; v < view_count; ++v) {
                const float along_view = products[v] / norm;
                // Since (u - c).v equals u.v - c.v, the centred row need not be built. Continuing
                // that example with view (1, 0) gives (1 - 0.5) / 0.5 = 1. A row lying on its
                // centre falls back to the uncentred product, as a view does.
                scores[v][p] = centred_norm > 1e-12f ? (along_view - data.center_view[v]) / centred_norm : along_view;
            }
        }
        ++result.processed_blocks;
    }

    if (options.minimum_corroboration_score && !std::isfinite(*options.minimum_corroboration_score))
        fail("Minimum corroboration score must be finite.");

    // ---- Result ----
    const size_t positions = supported.size();
    const size_t source_count = source_keys.size();
    const size_t bucket_count = bucket_keys.size();
    std::vector<std::vector<int>> source_buckets(source_count);
    for (size_t b = 0; b < bucket_count; ++b)
        source_buckets[size_t(bucket_source[b])].push_back(int(b));
    // Takes the best score of each bucket and then blends those per source with robust_of. Buckets
    // scoring 0.5 and 0.7 on one page and 0.4 on another give the values 0.7 and 0.4, hence 0.7 *
    // 0.7 + 0.3 * 0.67 = 0.691. Each bucket was made by a row and each source by a bucket, so no
    // minus infinity or empty list remains.
    auto focus_scores = [&](const auto& value_of) {
        std::vector<double> best(bucket_count, -std::numeric_limits<double>::infinity());
        for (size_t p = 0; p < positions; ++p)
            best[size_t(supported[p].bucket)] = std::max(best[size_t(supported[p].bucket)], double(value_of(p)));
        std::vector<Robust> out(source_count);
        for (size_t s = 0; s < source_count; ++s) {
            std::vector<double> values;
            for (const int b : source_buckets[s])
                values.push_back(best[size_t(b)]);
            out[s] = robust_of(values);
        }
        return out;
    };
    // `p` is a position in `supported`. The ranking score and specificity gain are not filled in
    // here; the consensus steps add them, the view rankings do not.
    auto row_score = [&](size_t p, double score) {
        const AlignedRow& row = supported[p];
        const AlignedChunkRecord& chunk = chunks[size_t(row.index)];
        AlignedRowScore out;
        out.row_index = row.index;
        out.row_id = chunk.row_id.value_or(row.index);
        out.source_key = source_keys[size_t(row.source)];
        out.page_number = chunk.page_number;
        out.focus_key = bucket_keys[size_t(row.bucket)];
        out.score = score;
        return out;
    };
    // Orders source numbers by falling value and breaks ties by key, so equal scores do not depend
    // on which source appeared first.
    auto by_score_then_key = [&](const std::vector<double>& value, std::vector<size_t>& order) {
        order.resize(source_count);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            if (value[a] != value[b])
                return value[a] > value[b];
            return source_keys[a] < source_keys[b];
        });
    };

    // Kept beyond this loop, because the source evidence and best_of_kind read the same blended
    // scores.
    std::vector<std::vector<Robust>> view_robust(view_count);
    for (size_t v = 0; v < view_count; ++v) {
        const AlignedQueryView& view = query_views[v];
        view_robust[v] = focus_scores([&](size_t p) { return scores[v][p]; });
        AlignedViewRanking ranking{view.name, view.kind, normalize_code(view.query_language), {}, std::nullopt, 0.0, 0.0};
        std::vector<double> robust(source_count);
        for (size_t s = 0; s < source_count; ++s)
            robust[s] = view_robust[v][s].robust;
        std::vector<size_t> order;
        by_score_then_key(robust, order);
        ranking.top_source_key = source_keys[order[0]];
        ranking.top_source_score = robust[order[0]];
        // A margin of 0 means either a tie for first place or a single source.
        ranking.source_margin = order.size() > 1 ? std::max(0.0, robust[order[0]] - robust[order[1]]) : 0.0;
        std::vector<double> values(positions);
        for (size_t p = 0; p < positions; ++p)
            values[p] = scores[v][p];
        const std::vector<qsizetype> top = top_positions(values, top_k);
        ranking.top_rows.reserve(top.size());
        for (const qsizetype p : top)
            ranking.top_rows.push_back(row_score(size_t(p), values[size_t(p)]));
        result.views.push_back(std::move(ranking));
    }

    // Scaled to sum to 1: weights 2, 1 and 1 become 0.5, 0.25 and 0.25. The consensus therefore
    // stays on the scale of the view scores.
    std::vector<double> weights;
    for (const AlignedQueryView& view : query_views)
        weights.push_back(view.weight > 0.0 ? view.weight : 0.0);
    const double weight_sum = text::fsum(std::span<const double>(weights));
    for (double& w : weights)
        w /= weight_sum;
    // The kind alone decides: a contrast view of weight zero adds nothing to the consensus but
    // still acts as a contrast below.
    const bool has_contrast
        = std::any_of(query_views.begin(), query_views.end(), [](const auto& v) { return v.kind == u"contrast"; });
    std::vector<double> consensus(positions, 0.0);
    std::vector<double> ranking_scores(positions);
    std::vector<std::optional<double>> gains(positions);
    for (size_t p = 0; p < positions; ++p) {
        double sum = 0.0;
        double contrast = -std::numeric_limits<double>::infinity();
        for (size_t v = 0; v < view_count; ++v) {
            if (weights[v] > 0.0)
                sum += weights[v] * double(scores[v][p]);
            if (query_views[v].kind == u"contrast")
                contrast = std::max(contrast, double(scores[v][p]));
        }
        consensus[p] = sum;
        if (has_contrast) {
            // The gain is how far the consensus lies above the strongest contrast view, and it is
            // added on top of the consensus. A consensus of 0.6 against a contrast of 0.5 ranks at
            // 0.7; against 0.8 it ranks at 0.4.
            gains[p] = sum - contrast;
            ranking_scores[p] = sum + *gains[p];
        } else {
            ranking_scores[p] = sum;
        }
    }

    const std::vector<Robust> consensus_robust = focus_scores([&](size_t p) { return consensus[p]; });
    std::vector<std::vector<size_t>> source_rows(source_count);
    for (size_t p = 0; p < positions; ++p)
        source_rows[size_t(supported[p].source)].push_back(p);
    std::vector<AlignedSourceEvidence> sources(source_count);
    for (size_t s = 0; s < source_count; ++s) {
        AlignedSourceEvidence& e = sources[s];
        e.source_key = source_keys[s];
        e.maximum = consensus_robust[s].maximum;
        e.percentile_90 = consensus_robust[s].percentile_90;
        e.consensus_score = consensus_robust[s].robust;
        for (size_t v = 0; v < view_count; ++v) {
            const Robust& r = view_robust[v][s];
            e.view_scores.push_back({query_views[v].name, r.maximum, r.percentile_90, r.robust});
        }
        // Sorted in place by ranking score, then consensus, then file row, so the order is fully
        // determined.
        std::vector<size_t>& order = source_rows[s];
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            if (ranking_scores[a] != ranking_scores[b])
                return ranking_scores[a] > ranking_scores[b];
            if (consensus[a] != consensus[b])
                return consensus[a] > consensus[b];
            return supported[a].index < supported[b].index;
        });
        // A source is ranked by its single best row, while its consensus score blends its buckets.
        // The list has an entry because a source exists only through a row.
        e.ranking_score = ranking_scores[order.front()];
        e.specificity_gain = gains[order.front()];
        QSet<int> taken_buckets;
        QSet<qint64> pages;
        for (const size_t p : order) {
            if (int(e.corroborating_rows.size()) >= row_limit)
                break;
            // Measured on the consensus, not on the ranking score that orders the rows. With
            // contrast views a later row can have a higher consensus, so the loop goes on instead
            // of stopping. With a maximum of 0.80 and a window of 0.05, a row at 0.76 is kept and
            // one at 0.74 passed over.
            if (e.maximum - consensus[p] > window)
                continue;
            if (options.minimum_corroboration_score && consensus[p] < *options.minimum_corroboration_score)
                continue;
            // Only the first accepted row of a bucket counts, so neighbouring chunks of one page
            // and type cannot corroborate each other.
            if (taken_buckets.contains(supported[p].bucket))
                continue;
            taken_buckets.insert(supported[p].bucket);
            AlignedRowScore row = row_score(p, consensus[p]);
            row.ranking_score = ranking_scores[p];
            row.specificity_gain = gains[p];
            if (row.page_number)
                pages.insert(*row.page_number);
            e.corroborating_rows.push_back(row);
        }
        // Can be smaller than the number of rows: two content types on one page give two rows but
        // one page, and rows without a page number add none.
        e.distinct_pages = int(pages.size());
        e.distinct_focus_rows = int(e.corroborating_rows.size());
        // The row limit caps this count, so with a limit of 1 no source is ever marked
        // corroborated.
        e.corroborated = e.distinct_focus_rows >= 2;
    }
    std::stable_sort(sources.begin(), sources.end(), [](const AlignedSourceEvidence& a, const AlignedSourceEvidence& b) {
        const double ra = a.ranking_score.value_or(a.consensus_score);
        const double rb = b.ranking_score.value_or(b.consensus_score);
        if (ra != rb)
            return ra > rb;
        if (a.consensus_score != b.consensus_score)
            return a.consensus_score > b.consensus_score;
        return a.source_key < b.source_key;
    });
    result.sources = std::move(sources);
    const auto ranking_of = [](const AlignedSourceEvidence& e) { return e.ranking_score.value_or(e.consensus_score); };
    const std::vector<AlignedSourceEvidence>& ranked = result.sources;
    result.top_source_key = ranked.front().source_key;
    result.top_source_score = ranking_of(ranked.front());
    result.source_margin = ranked.size() > 1 ? std::max(0.0, ranking_of(ranked[0]) - ranking_of(ranked[1])) : 0.0;

    // Chosen by ranking score, while each row's `score` holds its consensus; with contrast views
    // the listed scores need not fall steadily.
    const std::vector<qsizetype> consensus_top = top_positions(ranking_scores, top_k);
    result.consensus_top_rows.reserve(consensus_top.size());
    for (const qsizetype p : consensus_top) {
        AlignedRowScore row = row_score(size_t(p), consensus[size_t(p)]);
        row.ranking_score = ranking_scores[size_t(p)];
        row.specificity_gain = gains[size_t(p)];
        result.consensus_top_rows.push_back(row);
    }

    // Finds the leading source among views of one kind by the weighted mean of their blended
    // scores. Scores of 0.8 and 0.5 with weights 3 and 1 give (2.4 + 0.5) / 4 = 0.725. Views of
    // weight zero are left out, which also keeps the divisor positive; with none left there is no
    // answer.
    auto best_of_kind = [&](const char* kind) -> std::optional<QString> {
        std::vector<size_t> members;
        for (size_t v = 0; v < view_count; ++v) {
            if (query_views[v].kind == QLatin1String(kind) && query_views[v].weight > 0.0)
                members.push_back(v);
        }
        if (members.empty())
            return std::nullopt;
        double weight_total = 0.0;
        for (const size_t v : members)
            weight_total += query_views[v].weight;
        std::vector<double> mean(source_count);
        for (size_t s = 0; s < source_count; ++s) {
            double sum = 0.0;
            for (const size_t v : members)
                sum += view_robust[v][s].robust * query_views[v].weight;
            mean[s] = sum / weight_total;
        }
        std::vector<size_t> order;
        by_score_then_key(mean, order);
        return source_keys[order.front()];
    };
    result.primary_source_key = best_of_kind("primary");
    result.intent_source_key = best_of_kind("intent");
    // Set only when both kinds have a leading source; otherwise the field keeps its initial value.
    if (result.primary_source_key && result.intent_source_key)
        result.primary_intent_agreement = *result.primary_source_key == *result.intent_source_key;
    // Counts the rows that were scored, damaged ones included; rows in unsupported languages are
    // not part of it.
    result.eligible_row_count = qint64(positions);
    return result;
}

} // namespace velmoran
