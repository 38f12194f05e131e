#include "core/semantic_search/semantic_dense_ranking.h"

#include "core/half_float_scan.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_search_records.h"
#include "core/semantic_search/semantic_tokens.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>
#include <cmath>
#include <limits>
#include <memory>

namespace velmoran::semantic_search {

namespace {

constexpr qint64 BLOCK_ROWS = 8192;
constexpr qint64 CENTRING_MINIMUM_ROWS = 32;
constexpr double NORM_FLOOR = 1e-12;

const QString DAMAGED = QStringLiteral("The semantic index is missing or damaged.");

// The vector file read in runs of rows into one small buffer that stays in the processor's cache.
// Its size is checked when it is opened and every read must return all it asked for, so nothing
// past the end of a truncated file is ever used. Reading beats a fresh map of the file here: the
// first pass over a new map pays for building its page tables, which costs several times the
// scan itself, and every search would map the file anew.
class VectorFile {
public:
    static constexpr qint64 RUN_ROWS = 256;

    // The buffer holds one run of rows (fewer for a smaller file) and is not cleared: every read
    // fills what it returns.
    VectorFile(const QString& path, qint64 required_bytes, qint64 row_values, qint64 rows)
        : _row_values(row_values),
          _buffer(new std::uint16_t[static_cast<std::size_t>(std::min(RUN_ROWS, std::max<qint64>(rows, 1)) * row_values)])
    {
        const QByteArray native = QFile::encodeName(path);
        _fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        if (_fd < 0)
            throw SemanticSearchError(DAMAGED);
        struct stat info {};
        if (::fstat(_fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < required_bytes) {
            ::close(_fd);
            throw SemanticSearchError(DAMAGED);
        }
        ::posix_fadvise(_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~VectorFile() { ::close(_fd); }
    VectorFile(const VectorFile&) = delete;
    VectorFile& operator=(const VectorFile&) = delete;

    // Rows [first, first + rows) with rows <= RUN_ROWS; valid until the next call.
    const std::uint16_t* read(qint64 first, qint64 rows)
    {
        auto* out = reinterpret_cast<char*>(_buffer.get());
        const qint64 wanted = rows * _row_values * 2;
        qint64 done = 0;
        while (done < wanted) {
            const ssize_t got = ::pread(_fd, out + done, static_cast<size_t>(wanted - done),
                                        static_cast<off_t>(first * _row_values * 2 + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                throw SemanticSearchError(DAMAGED);
            done += got;
        }
        return _buffer.get();
    }

private:
    int _fd = -1;
    qint64 _row_values = 0;
    std::unique_ptr<std::uint16_t[]> _buffer;
};

std::optional<std::vector<float>> stored_mean(const QString& directory, int dimensions)
{
    QFile file(QDir(directory).filePath(QString::fromLatin1(VECTOR_MEAN_FILE)));
    if (!file.open(QIODevice::ReadOnly) || file.size() != qint64(dimensions) * 4)
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.size() != qsizetype(dimensions) * 4)
        return std::nullopt;
    std::vector<float> mean(static_cast<std::size_t>(dimensions));
    std::memcpy(mean.data(), bytes.constData(), static_cast<size_t>(bytes.size()));
    return mean;
}

// The `N` best of the values added, kept in descending order, and their mean summed best first
// from 0.0: the values and the order of a descending partial sort, without gathering them.
template <std::size_t N>
class BestOf {
public:
    void add(double value)
    {
        std::size_t at = 0;
        if (_kept == N) {
            if (!(value > _best[N - 1]))
                return;
            at = N - 1;
        } else {
            at = _kept++;
        }
        while (at > 0 && value > _best[at - 1]) {
            _best[at] = _best[at - 1];
            --at;
        }
        _best[at] = value;
    }

    double mean() const
    {
        if (_kept == 0)
            return 0.0;
        double sum = 0.0;
        for (std::size_t i = 0; i < _kept; ++i)
            sum += _best[i];
        return sum / double(_kept);
    }

private:
    double _best[N] = {};
    std::size_t _kept = 0;
};

// The mean of the `N` best scores of a group's rows in range (of all of them when it has fewer).
template <std::size_t N>
double mean_of_best(const std::vector<double>& scores, const std::vector<qint64>& group)
{
    BestOf<N> best;
    for (const qint64 row : group) {
        if (row >= 0 && row < static_cast<qint64>(scores.size()))
            best.add(scores[static_cast<std::size_t>(row)]);
    }
    return best.mean();
}

double lead_score(const std::vector<double>& scores, const std::vector<qint64>& group)
{
    if (group.empty() || group.front() < 0 || group.front() >= static_cast<qint64>(scores.size()))
        return 0.0;
    return scores[static_cast<std::size_t>(group.front())];
}

// Index of the first maximum.
std::size_t first_best(const std::vector<_SemanticSourceEvidence>& sources, double _SemanticSourceEvidence::*field)
{
    std::size_t best = 0;
    for (std::size_t i = 1; i < sources.size(); ++i) {
        if (sources[i].*field > sources[best].*field)
            best = i;
    }
    return best;
}

std::pair<double, double> best_two(const std::vector<double>& values)
{
    if (values.empty())
        return {0.0, 0.0};
    double best = -std::numeric_limits<double>::infinity();
    double second = -std::numeric_limits<double>::infinity();
    for (const double v : values) {
        if (v > best) {
            second = best;
            best = v;
        } else if (v > second) {
            second = v;
        }
    }
    return {best, values.size() == 1 ? best : second};
}

// best_two of the scores of `rows`, without gathering them.
std::pair<double, double> best_two_of(const std::vector<double>& scores, const std::vector<qint64>& rows)
{
    if (rows.empty())
        return {0.0, 0.0};
    double best = -std::numeric_limits<double>::infinity();
    double second = -std::numeric_limits<double>::infinity();
    for (const qint64 row : rows) {
        const double v = scores[static_cast<std::size_t>(row)];
        if (v > best) {
            second = best;
            best = v;
        } else if (v > second) {
            second = v;
        }
    }
    return {best, rows.size() == 1 ? best : second};
}

// The centred cosine follows from r·q, r·m and r·r without a widened copy of the row:
// (r·q − r·m − m·q + m·m) / (|r − m| |q − m|), with |r − m|² = r·r − 2 r·m + m·m.
struct Centring {
    std::vector<float> mean;
    double mean_dot_query = 0.0;
    double mean_squared = 0.0;
    double query_distance = 0.0;
};

double centred_score(const Centring& c, double row_dot_query, double row_dot_mean, double squared_norm)
{
    const double length = std::sqrt(std::max(0.0, squared_norm - 2.0 * row_dot_mean + c.mean_squared));
    return (row_dot_query - row_dot_mean - c.mean_dot_query + c.mean_squared)
           / (std::max(length, NORM_FLOOR) * c.query_distance);
}

#if defined(__x86_64__)
// centred_score four rows at a time: the same double operations in the same order (no fused
// multiply-add), so every score has the bits of the scalar one.
__attribute__((target("avx"))) std::size_t centred_scores_avx(const Centring& c, const float* row_dot_query,
                                                              const float* row_dot_mean, const float* squared_norms,
                                                              std::size_t n, double* out)
{
    const __m256d zero = _mm256_setzero_pd();
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d floor = _mm256_set1_pd(NORM_FLOOR);
    const __m256d mean_squared = _mm256_set1_pd(c.mean_squared);
    const __m256d mean_dot_query = _mm256_set1_pd(c.mean_dot_query);
    const __m256d query_distance = _mm256_set1_pd(c.query_distance);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d rq = _mm256_cvtps_pd(_mm_loadu_ps(row_dot_query + i));
        const __m256d rm = _mm256_cvtps_pd(_mm_loadu_ps(row_dot_mean + i));
        const __m256d rr = _mm256_cvtps_pd(_mm_loadu_ps(squared_norms + i));
        // max(x, 0) keeps x only when x > 0, as std::max(0.0, x) does; max(floor, length) keeps the
        // length unless the floor is greater, as std::max(length, floor) does.
        const __m256d squared = _mm256_add_pd(_mm256_sub_pd(rr, _mm256_mul_pd(two, rm)), mean_squared);
        const __m256d length = _mm256_sqrt_pd(_mm256_max_pd(squared, zero));
        const __m256d numerator = _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(rq, rm), mean_dot_query), mean_squared);
        const __m256d denominator = _mm256_mul_pd(_mm256_max_pd(floor, length), query_distance);
        _mm256_storeu_pd(out + i, _mm256_div_pd(numerator, denominator));
    }
    return i;
}
#endif

void centred_scores(const Centring& c, const float* row_dot_query, const float* row_dot_mean,
                    const float* squared_norms, std::size_t n, double* out)
{
    std::size_t i = 0;
#if defined(__x86_64__)
    if (half_scan::accelerated())
        i = centred_scores_avx(c, row_dot_query, row_dot_mean, squared_norms, n, out);
#endif
    for (; i < n; ++i)
        out[i] = centred_score(c, row_dot_query[i], row_dot_mean[i], squared_norms[i]);
}

} // namespace

double _percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const double position = fraction * double(values.size() - 1);
    const std::size_t lower = static_cast<std::size_t>(std::floor(position));
    const std::size_t upper = std::min(lower + 1, values.size() - 1);
    return values[lower] + (values[upper] - values[lower]) * (position - double(lower));
}

double _source_gate_score(const std::vector<double>& scores, const std::vector<qint64>& group)
{
    return mean_of_best<3>(scores, group);
}

double _source_relevance_score(const std::vector<double>& scores, const std::vector<qint64>& group)
{
    return mean_of_best<2>(scores, group);
}

std::pair<double, double> _source_score_summary(const std::vector<double>& scores, const SourceGroups& source_groups)
{
    std::vector<double> gates;
    for (const auto& group : source_groups) {
        if (!group.empty())
            gates.push_back(_source_gate_score(scores, group));
    }
    return best_two(gates);
}

std::vector<qint64> _source_first_score_order(const std::vector<double>& scores, const SourceGroups& source_groups,
                                              int limit)
{
    if (limit <= 0)
        return {};
    // Every group's in-range rows with their scores, gathered once into one array (each group a
    // slice of it). A slice is put in order only as far as the walk below reaches into it: its
    // best four up front, the rest only for the few groups that fill the candidates up at the end.
    // (A group is walked to its end when it must be, even past `limit` rows: a row it lists twice
    // or shares with a group before it is taken once.)
    using Scored = std::pair<double, qint64>;
    const auto better = [](const Scored& a, const Scored& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    };
    struct Ranked {
        std::size_t begin = 0;
        std::size_t size = 0;
        std::size_t ordered = 0;
        double aggregate = 0.0;
    };
    const qint64 count = static_cast<qint64>(scores.size());
    std::vector<Scored> scored;
    std::vector<Ranked> groups;
    for (const auto& group : source_groups) {
        Ranked ranked;
        ranked.begin = scored.size();
        BestOf<2> best;
        for (const qint64 row : group) {
            if (row >= 0 && row < count) {
                const double score = scores[static_cast<std::size_t>(row)];
                scored.emplace_back(score, row);
                best.add(score);
            }
        }
        ranked.size = scored.size() - ranked.begin;
        if (ranked.size == 0)
            continue;
        ranked.aggregate = best.mean();
        groups.push_back(ranked);
    }
    const auto order_up_to = [&](Ranked& group, std::size_t wanted) {
        wanted = std::min(wanted, group.size);
        if (wanted <= group.ordered)
            return;
        const auto first = scored.begin() + static_cast<std::ptrdiff_t>(group.begin);
        std::partial_sort(first, first + static_cast<std::ptrdiff_t>(wanted),
                          first + static_cast<std::ptrdiff_t>(group.size), better);
        group.ordered = wanted;
    };
    const auto row_at = [&](const Ranked& group, std::size_t rank) { return scored[group.begin + rank].second; };
    for (Ranked& group : groups)
        order_up_to(group, 4);
    std::stable_sort(groups.begin(), groups.end(), [&](const Ranked& a, const Ranked& b) {
        return a.aggregate != b.aggregate ? a.aggregate > b.aggregate : row_at(a, 0) < row_at(b, 0);
    });

    std::vector<qint64> order;
    std::vector<char> taken(static_cast<std::size_t>(count), 0);
    const auto take = [&](qint64 row) {
        if (static_cast<int>(order.size()) >= limit || taken[static_cast<std::size_t>(row)])
            return;
        taken[static_cast<std::size_t>(row)] = 1;
        order.push_back(row);
    };
    const std::size_t focused = std::min<std::size_t>(5, groups.size());
    for (std::size_t rank = 0; rank < 4; ++rank) {
        for (std::size_t g = 0; g < focused; ++g) {
            if (rank < groups[g].ordered)
                take(row_at(groups[g], rank));
        }
    }
    for (std::size_t g = focused; g < groups.size(); ++g)
        take(row_at(groups[g], 0));
    // The group's order is extended as the walk reaches its end: `limit` rows usually suffice,
    // more only when some of them were taken already.
    for (Ranked& group : groups) {
        for (std::size_t rank = 0; rank < group.size && static_cast<int>(order.size()) < limit; ++rank) {
            if (rank == group.ordered)
                order_up_to(group, std::max<std::size_t>(2 * rank, static_cast<std::size_t>(limit)));
            take(row_at(group, rank));
        }
    }
    return order;
}

DenseRanking _dense_ranking(const QString& index_directory, const nlohmann::ordered_json& manifest,
                            const std::vector<float>& query_vector, const CancelCallback& cancel,
                            const SourceGroups& source_groups, const std::optional<std::vector<qint64>>& eligible_rows,
                            std::optional<int> maximum_candidates)
{
    const qint64 count = manifest.value("chunk_count", qint64(0));
    const qint64 dimensions = manifest.value("dimensions", qint64(0));
    DenseRanking ranking;
    std::vector<qint64> eligible;
    if (eligible_rows) {
        std::vector<char> seen(static_cast<std::size_t>(std::max<qint64>(count, 0)), 0);
        for (const qint64 row : *eligible_rows) {
            if (row >= 0 && row < count && !seen[static_cast<std::size_t>(row)]) {
                seen[static_cast<std::size_t>(row)] = 1;
                eligible.push_back(row);
            }
        }
    }
    if (count <= 0 || (eligible_rows && eligible.empty()))
        return ranking;
    if (dimensions <= 0 || static_cast<qint64>(query_vector.size()) != dimensions)
        throw SemanticSearchError(QStringLiteral("Query embedding has the wrong dimensions."));
    const std::size_t width = static_cast<std::size_t>(dimensions);

    VectorFile file(QDir(index_directory).filePath(QString::fromLatin1(VECTORS_FILE)), count * dimensions * 2,
                    dimensions, count);

    std::vector<float> row_buffer(width);
    std::vector<double> raw(static_cast<std::size_t>(count));
    std::vector<double> centred;
    // A row that is not a direction (a value that is not finite, or nothing but zeros) is damage
    // of the file, not a passage far from the query: it takes no part in the ranking, its
    // evidence or a computed mean. Such a row shows in its own products.
    std::vector<char> damaged(static_cast<std::size_t>(count), 0);
    qint64 damaged_rows = 0;
    const auto note_row = [&](qint64 row, float product, float squared_norm) {
        if (std::isfinite(product) && std::isfinite(squared_norm) && squared_norm > 0.0f)
            return true;
        damaged[static_cast<std::size_t>(row)] = 1;
        ++damaged_rows;
        return false;
    };

    // Every pass asks the cancel callable before each block of rows.
    const auto scan_runs = [&](auto&& per_run) {
        for (qint64 start = 0; start < count; start += BLOCK_ROWS) {
            raise_if_cancelled(cancel);
            const qint64 end = std::min(count, start + BLOCK_ROWS);
            for (qint64 first = start; first < end; first += VectorFile::RUN_ROWS) {
                const qint64 rows = std::min(VectorFile::RUN_ROWS, end - first);
                per_run(first, rows, file.read(first, rows));
            }
        }
    };
    const auto scan = [&](auto&& per_row) {
        scan_runs([&](qint64 first, qint64 rows, const std::uint16_t* values) {
            for (qint64 r = 0; r < rows; ++r)
                per_row(first + r, values + r * dimensions);
        });
    };

    // The centred cosine follows from r·q, r·m and r·r without a widened copy of the row:
    // (r·q − r·m − m·q + m·m) / (|r − m| |q − m|), with |r − m|² = r·r − 2 r·m + m·m.
    const auto centring_for = [&](std::vector<float> mean) -> std::optional<Centring> {
        Centring c;
        if (!std::all_of(mean.begin(), mean.end(), [](float v) { return std::isfinite(v); }))
            return std::nullopt;
        double difference = 0.0;
        for (std::size_t i = 0; i < width; ++i) {
            c.mean_dot_query += double(mean[i]) * double(query_vector[i]);
            c.mean_squared += double(mean[i]) * double(mean[i]);
            const double d = double(query_vector[i]) - double(mean[i]);
            difference += d * d;
        }
        c.query_distance = std::sqrt(difference);
        if (std::sqrt(c.mean_squared) <= NORM_FLOOR || c.query_distance <= NORM_FLOOR)
            return std::nullopt;
        c.mean = std::move(mean);
        return c;
    };

    std::optional<Centring> centring;
    if (count >= CENTRING_MINIMUM_ROWS) {
        if (auto mean = stored_mean(index_directory, static_cast<int>(dimensions)))
            centring = centring_for(std::move(*mean));
    }
    bool centred_used = false;
    if (centring) {
        // One pass gives raw and centred scores.
        std::vector<float> vectors(query_vector);
        vectors.insert(vectors.end(), centring->mean.begin(), centring->mean.end());
        centred.resize(static_cast<std::size_t>(count));
        std::vector<float> products(VectorFile::RUN_ROWS * 2), dot_query(VectorFile::RUN_ROWS),
            dot_mean(VectorFile::RUN_ROWS), squared_norms(VectorFile::RUN_ROWS);
        scan_runs([&](qint64 first, qint64 rows, const std::uint16_t* values) {
            half_scan::half_rows_products(values, static_cast<std::size_t>(rows), width, vectors.data(), 2,
                                          products.data(), squared_norms.data());
            for (qint64 r = 0; r < rows; ++r) {
                note_row(first + r, products[static_cast<std::size_t>(2 * r)], squared_norms[static_cast<std::size_t>(r)]);
                dot_query[static_cast<std::size_t>(r)] = products[static_cast<std::size_t>(2 * r)];
                dot_mean[static_cast<std::size_t>(r)] = products[static_cast<std::size_t>(2 * r + 1)];
                raw[static_cast<std::size_t>(first + r)] = products[static_cast<std::size_t>(2 * r)];
            }
            centred_scores(*centring, dot_query.data(), dot_mean.data(), squared_norms.data(),
                           static_cast<std::size_t>(rows), centred.data() + first);
        });
        centred_used = true;
    } else {
        const bool compute_mean = count >= CENTRING_MINIMUM_ROWS;
        std::vector<double> sums(compute_mean ? width : 0, 0.0);
        scan([&](qint64 row, const std::uint16_t* values) {
            float product = 0.0f;
            float squared_norm = 0.0f;
            if (compute_mean) {
                half_scan::to_float(values, row_buffer.data(), width);
                half_scan::row_products(row_buffer.data(), width, query_vector.data(), 1, &product, &squared_norm);
                if (note_row(row, product, squared_norm)) {
                    for (std::size_t i = 0; i < width; ++i)
                        sums[i] += double(row_buffer[i]);
                }
            } else {
                half_scan::half_row_products(values, width, query_vector.data(), 1, &product, &squared_norm);
                note_row(row, product, squared_norm);
            }
            raw[static_cast<std::size_t>(row)] = product;
        });
        if (compute_mean && count > damaged_rows) {
            std::vector<float> computed(width);
            for (std::size_t i = 0; i < width; ++i)
                computed[i] = static_cast<float>(sums[i] / double(count - damaged_rows));
            centring = centring_for(std::move(computed));
        }
        if (centring) {
            centred.resize(static_cast<std::size_t>(count));
            std::vector<float> dot_query(VectorFile::RUN_ROWS), dot_mean(VectorFile::RUN_ROWS),
                squared_norms(VectorFile::RUN_ROWS);
            scan_runs([&](qint64 first, qint64 rows, const std::uint16_t* values) {
                half_scan::half_rows_products(values, static_cast<std::size_t>(rows), width, centring->mean.data(), 1,
                                              dot_mean.data(), squared_norms.data());
                // The raw scores were single precision products: narrowing them back is exact.
                for (qint64 r = 0; r < rows; ++r)
                    dot_query[static_cast<std::size_t>(r)] = static_cast<float>(raw[static_cast<std::size_t>(first + r)]);
                centred_scores(*centring, dot_query.data(), dot_mean.data(), squared_norms.data(),
                               static_cast<std::size_t>(rows), centred.data() + first);
            });
            centred_used = true;
        }
    }
    const std::vector<double>& final_scores = centred_used ? centred : raw;

    const bool restricted = eligible_rows.has_value();
    // Without damaged rows the groups are those given; with some, the groups without them, and
    // an unrestricted ranking compares its healthy rows only.
    SourceGroups healthy_groups;
    std::vector<qint64> healthy_rows;
    const SourceGroups* groups = &source_groups;
    if (damaged_rows > 0) {
        const auto is_damaged = [&damaged, count](qint64 row) {
            return row >= 0 && row < count && damaged[static_cast<std::size_t>(row)];
        };
        std::erase_if(eligible, is_damaged);
        for (std::vector<qint64> group : source_groups) {
            std::erase_if(group, is_damaged);
            healthy_groups.push_back(std::move(group));
        }
        groups = &healthy_groups;
        if (!restricted) {
            for (qint64 row = 0; row < count; ++row) {
                if (!damaged[static_cast<std::size_t>(row)])
                    healthy_rows.push_back(row);
            }
        }
        if (restricted ? eligible.empty() : healthy_rows.empty())
            return ranking;
    }
    const std::size_t available = restricted ? eligible.size()
                                  : damaged_rows > 0 ? healthy_rows.size()
                                                     : static_cast<std::size_t>(count);
    const int candidate_count = static_cast<int>(std::min<std::size_t>(
        maximum_candidates ? static_cast<std::size_t>(std::max(1, *maximum_candidates)) : DENSE_CANDIDATES, available));

    if (restricted) {
        std::vector<qint64> rows = eligible;
        const auto by_score = [&final_scores](qint64 a, qint64 b) {
            const double sa = final_scores[static_cast<std::size_t>(a)];
            const double sb = final_scores[static_cast<std::size_t>(b)];
            return sa != sb ? sa > sb : a < b;
        };
        std::partial_sort(rows.begin(), rows.begin() + candidate_count, rows.end(), by_score);
        rows.resize(static_cast<std::size_t>(candidate_count));
        ranking.rows = std::move(rows);
    } else {
        ranking.rows = _source_first_score_order(final_scores, *groups, candidate_count);
    }

    _SemanticRelevanceEvidence& evidence = ranking.evidence;
    evidence.centered = centred_used;
    if (restricted) {
        std::tie(evidence.top_score, evidence.second_score) = best_two_of(final_scores, eligible);
        evidence.raw_top_score = best_two_of(raw, eligible).first;
    } else if (damaged_rows > 0) {
        std::tie(evidence.top_score, evidence.second_score) = best_two_of(final_scores, healthy_rows);
        evidence.raw_top_score = best_two_of(raw, healthy_rows).first;
    } else {
        std::tie(evidence.top_score, evidence.second_score) = best_two(final_scores);
        evidence.raw_top_score = best_two(raw).first;
    }

    std::vector<double> gates;
    std::vector<double> raw_gates;
    for (std::size_t g = 0; g < groups->size(); ++g) {
        const auto& group = (*groups)[g];
        _SemanticSourceEvidence source;
        source.group_index = static_cast<int>(g);
        source.score = _source_gate_score(final_scores, group);
        source.raw_score = _source_gate_score(raw, group);
        source.lead_score = lead_score(final_scores, group);
        source.raw_lead_score = lead_score(raw, group);
        evidence.sources.push_back(source);
        if (!group.empty()) {
            gates.push_back(source.score);
            raw_gates.push_back(source.raw_score);
        }
    }
    std::tie(evidence.source_top_score, evidence.source_second_score) = best_two(gates);
    const auto [raw_source_top, raw_source_second] = best_two(raw_gates);
    evidence.raw_source_top_score = raw_source_top;
    evidence.source_margin = std::max(0.0, evidence.source_top_score - evidence.source_second_score);
    evidence.raw_source_margin = std::max(0.0, raw_source_top - raw_source_second);
    if (!gates.empty())
        evidence.source_p90_gap = std::max(0.0, evidence.source_top_score - _percentile(gates, 0.9));
    if (!evidence.sources.empty()) {
        evidence.source_top_agreement = first_best(evidence.sources, &_SemanticSourceEvidence::score)
                                        == first_best(evidence.sources, &_SemanticSourceEvidence::lead_score);
    }
    evidence.distribution_calibrated = centred_used && !restricted && groups->size() >= 20;
    return ranking;
}

bool _is_short_cjk_query(const QString& query)
{
    int cjk = 0;
    int letters_and_digits = 0;
    for (const char32_t c : query.toUcs4()) {
        if (_is_cjk(c))
            ++cjk;
        if (QChar::isLetterOrNumber(c))
            ++letters_and_digits;
    }
    return cjk >= 2 && cjk <= 10 && letters_and_digits > 0 && double(cjk) >= 0.75 * double(letters_and_digits);
}

bool _is_sufficiently_relevant(const QString& model_code, const _SemanticRelevanceEvidence& e, const QString& query)
{
    const bool bge = model_code == QLatin1String("BGEM3_FP32");
    const bool e5 = model_code == QLatin1String("E5L_QINT8");
    if (!bge && !e5)
        return false;
    if (e.distribution_calibrated) {
        if (bge)
            return e.top_score >= 0.34 && e.raw_top_score >= 0.33;
        return (e.source_top_agreement && e.source_p90_gap >= 0.28) || (e.top_score >= 0.38 && e.source_margin >= 0.041);
    }
    if (bge) {
        if (!e.centered)
            return e.raw_top_score >= 0.52;
        return e.top_score >= 0.12 && e.raw_top_score >= 0.33
               && (e.top_score >= 0.288 || e.raw_source_top_score >= 0.498);
    }
    if (e.centered) {
        return e.top_score >= 0.15 && e.raw_top_score >= 0.7
               && (e.top_score >= 0.352 || e.raw_top_score >= 0.826 || e.source_top_score >= 0.335
                   || e.raw_source_top_score >= 0.821 || e.source_margin >= 0.097 || e.raw_source_margin >= 0.035);
    }
    if (_is_short_cjk_query(query))
        return e.top_score >= 0.83;
    return e.raw_top_score >= 0.826 || e.raw_source_top_score >= 0.819 || e.raw_source_margin >= 0.034;
}

} // namespace velmoran::semantic_search
