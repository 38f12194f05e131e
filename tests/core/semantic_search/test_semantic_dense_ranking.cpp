/*
 * Tests the dense ranking of a semantic search index: the scores, the order of the rows, the
 * evidence gathered with them and the relevance decision made from that evidence. Helpers write an
 * index of half-precision vectors into a temporary directory and return the manifest that the
 * ranking call needs, so the files must be written before the ranking runs. Expected values come
 * from two references: a double-precision one compared within a tolerance, and one that makes the
 * same float kernel calls and is compared exactly. The source order, the group scores and the
 * kernels are also checked directly on data in memory.
 */
#include "core/half_float_scan.h"
#include "core/semantic_search/semantic_dense_ranking.h"
#include "core/semantic_search/semantic_index_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <functional>
#include <set>
#include <tuple>
#include <cmath>
#include <optional>
#include <random>

using namespace velmoran;
using namespace velmoran::semantic_search;

namespace {

using Matrix = std::vector<std::vector<float>>;

// Scales to length 1. The sum of squares is finished in double before the first value is
// overwritten, and a vector of zeros would come out as NaN.
std::vector<float> unit(std::vector<float> v)
{
    double sum = 0.0;
    for (const float x : v)
        sum += double(x) * x;
    for (float& x : v)
        x = static_cast<float>(x / std::sqrt(sum));
    return v;
}

// Unit rows of `dimensions` values drawn around a shared direction, so the corpus has a mean.
Matrix random_rows(int count, int dimensions, unsigned seed)
{
    // A fixed seed makes each run repeatable, but the standard leaves the algorithm of
    // normal_distribution to the library, so tests must not hard-code scores taken from these
    // rows.
    std::mt19937 generator(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    Matrix rows;
    for (int r = 0; r < count; ++r) {
        std::vector<float> v(static_cast<std::size_t>(dimensions));
        for (int d = 0; d < dimensions; ++d)
            v[static_cast<std::size_t>(d)] = noise(generator) + (d == 0 ? 3.0f : 0.0f);
        rows.push_back(unit(v));
    }
    return rows;
}

// Writes the rows one after another as little-endian 16-bit floats, replacing any earlier file in
// the directory. The manifest always states the full row count, so a non-zero truncate_bytes
// yields a file shorter than its manifest promises.
Json write_vectors(const QString& dir, const Matrix& rows, int dimensions, qint64 truncate_bytes = 0)
{
    QByteArray bytes;
    for (const auto& v : rows) {
        for (const float x : v) {
            char half[2];
            qToLittleEndian(float_to_half(x), half);
            bytes.append(half, 2);
        }
    }
    bytes.chop(truncate_bytes);
    QFile file(QDir(dir).filePath(QString::fromLatin1(VECTORS_FILE)));
    // QVERIFY returns without a value when it fails, so it cannot be used in a function that
    // returns Json.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write vectors");
    file.write(bytes);
    return Json{{"chunk_count", rows.size()}, {"dimensions", dimensions}};
}

// Stores the mean as plain 32-bit floats with no header, so the file size alone tells how many
// dimensions it has.
void write_mean(const QString& dir, const std::vector<float>& mean)
{
    QFile file(QDir(dir).filePath(QString::fromLatin1(VECTOR_MEAN_FILE)));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(reinterpret_cast<const char*>(mean.data()), qint64(mean.size() * sizeof(float)));
}

// `sources` groups of consecutive rows.
SourceGroups groups_of(int count, int sources)
{
    SourceGroups groups(static_cast<std::size_t>(sources));
    // Rows are dealt out in turn: with 5 sources, group 0 gets rows 0, 5, 10 and so on. Each group
    // is in ascending order and sizes differ by one at most.
    for (int r = 0; r < count; ++r)
        groups[static_cast<std::size_t>(r % sources)].push_back(r);
    return groups;
}

// The round trip through half precision gives the value the index really stores, so a reference
// built on it carries the same rounding as the ranking under test.
double half_value(float x)
{
    return half_to_float(float_to_half(x));
}

// Double-precision scores of the half-precision rows, raw and centred on the exact mean.
std::pair<std::vector<double>, std::vector<double>> reference_scores(const Matrix& rows, const std::vector<float>& query)
{
    const std::size_t width = query.size();
    // The mean is taken over the rounded rows, not the original floats, because those are the rows
    // being scored.
    std::vector<double> mean(width, 0.0);
    for (const auto& v : rows) {
        for (std::size_t i = 0; i < width; ++i)
            mean[i] += half_value(v[i]) / double(rows.size());
    }
    std::vector<double> q_hat(width);
    double length = 0.0;
    for (std::size_t i = 0; i < width; ++i) {
        // The query is moved by the same mean as the rows and then scaled to length 1; `length`
        // holds the squared length until the square root below.
        q_hat[i] = query[i] - mean[i];
        length += q_hat[i] * q_hat[i];
    }
    for (double& x : q_hat)
        x /= std::sqrt(length);
    std::vector<double> raw;
    std::vector<double> centred;
    for (const auto& v : rows) {
        double dot = 0.0;
        double centred_dot = 0.0;
        double centred_norm = 0.0;
        for (std::size_t i = 0; i < width; ++i) {
            const double h = half_value(v[i]);
            dot += h * query[i];
            centred_dot += (h - mean[i]) * q_hat[i];
            centred_norm += (h - mean[i]) * (h - mean[i]);
        }
        raw.push_back(dot);
        // Only the row's length is divided out here, since q_hat already has length 1; the result
        // is the cosine between the centred row and the centred query. The raw score stays a plain
        // dot product.
        centred.push_back(centred_dot / std::sqrt(centred_norm));
    }
    return {raw, centred};
}

// The list must not be empty, as the iterator is dereferenced without a check.
double maximum(const std::vector<double>& values)
{
    return *std::max_element(values.begin(), values.end());
}

// The ranking written the plain way: every score kept, the mean summed row by row, the order a
// full sort, the evidence from gathered copies. The scoring calls the same kernels the same way, so
// the ranking under test must match it exactly.
DenseRanking straightforward_ranking(const Matrix& matrix, const std::vector<float>& query,
                                     const std::optional<std::vector<float>>& stored_mean, const SourceGroups& groups,
                                     const std::optional<std::vector<qint64>>& eligible, int candidates)
{
    const std::size_t width = query.size();
    const std::size_t count = matrix.size();
    std::vector<std::vector<std::uint16_t>> halves;
    for (const auto& v : matrix) {
        std::vector<std::uint16_t> row;
        for (const float x : v)
            row.push_back(float_to_half(x));
        halves.push_back(row);
    }
    std::vector<double> raw(count), centred(count);
    std::vector<float> widened(width);
    // Below 32 rows a stored mean is ignored, and none is computed further down either, so small
    // indexes are ranked by raw score.
    std::optional<std::vector<float>> mean = count >= 32 ? stored_mean : std::nullopt;
    // Without a usable stored mean the raw scores need a pass of their own, because the centring
    // pass below then multiplies the rows by the mean only.
    if (!mean) {
        for (std::size_t r = 0; r < count; ++r) {
            float product = 0, norm = 0;
            // The two branches use different kernels on purpose. Float sums depend on the order of
            // addition, so an exact comparison holds only if the reference takes the same kernel
            // for the same case.
            if (count >= 32) {
                half_scan::to_float(halves[r].data(), widened.data(), width);
                half_scan::row_products(widened.data(), width, query.data(), 1, &product, &norm);
            } else {
                half_scan::half_row_products(halves[r].data(), width, query.data(), 1, &product, &norm);
            }
            raw[r] = product;
        }
        if (count >= 32) {
            // The mean is summed in double, in row order, and narrowed to float once at the end;
            // rounding at another point could change the last bits of each centred score.
            std::vector<double> sums(width, 0.0);
            for (std::size_t r = 0; r < count; ++r) {
                half_scan::to_float(halves[r].data(), widened.data(), width);
                for (std::size_t i = 0; i < width; ++i)
                    sums[i] += widened[i];
            }
            mean = std::vector<float>(width);
            for (std::size_t i = 0; i < width; ++i)
                (*mean)[i] = static_cast<float>(sums[i] / double(count));
        }
    }
    bool centred_used = false;
    if (mean) {
        // Three values that do not depend on the row: mq is mean·query, mm is mean·mean, and
        // difference is the squared distance between query and mean.
        double mq = 0, mm = 0, difference = 0;
        for (std::size_t i = 0; i < width; ++i) {
            mq += double((*mean)[i]) * double(query[i]);
            mm += double((*mean)[i]) * double((*mean)[i]);
            const double d = double(query[i]) - double((*mean)[i]);
            difference += d * d;
        }
        const double distance = std::sqrt(difference);
        // Query and mean lie end to end because the kernel takes several vectors as one block; one
        // pass over a row then yields products[0] with the query and products[1] with the mean.
        std::vector<float> both(query);
        both.insert(both.end(), mean->begin(), mean->end());
        for (std::size_t r = 0; r < count; ++r) {
            float products[2] = {0, 0};
            float norm = 0;
            if (stored_mean && count >= 32) {
                half_scan::half_row_products(halves[r].data(), width, both.data(), 2, products, &norm);
                raw[r] = products[0];
            } else {
                // The raw scores were already filled in above, so only the product with the mean
                // and the norm are needed here.
                half_scan::half_row_products(halves[r].data(), width, mean->data(), 1, &products[1], &norm);
            }
            // Expands |h − m|² as |h|² − 2h·m + |m|², so the row is never centred explicitly. With
            // norm 1, h·m 0.6 and mm 0.4 this is 0.2, a length of about 0.447. Rounding can push a
            // row close to the mean slightly below zero, hence the clamp before the square root.
            const double length = std::sqrt(std::max(0.0, double(norm) - 2.0 * double(products[1]) + mm));
            // The numerator is (h − m)·(q − m) multiplied out. Continuing the example with raw 0.9
            // and mq 0.5: 0.9 − 0.6 − 0.5 + 0.4 = 0.2, and with a query distance of about 0.632
            // the score is near 0.707. The floor of 1e-12 avoids division by zero for a row equal
            // to the mean.
            centred[r] = (raw[r] - double(products[1]) - mq + mm) / (std::max(length, 1e-12) * distance);
        }
        centred_used = true;
    }
    const std::vector<double>& scores = centred_used ? centred : raw;

    DenseRanking ranking;
    std::vector<qint64> rows;
    if (eligible) {
        rows = *eligible;
    } else {
        for (std::size_t r = 0; r < count; ++r)
            rows.push_back(qint64(r));
    }
    // More candidates than rows is allowed; the limit drops to the number of rows available, which
    // also keeps the resize below from adding entries.
    const int limit = std::min<int>(candidates, int(rows.size()));
    // A restricted search is ordered by score alone, ties going to the lower row number, and
    // ignores the groups. The unrestricted order comes from the function the ranking itself relies
    // on, so its correctness is tested separately against reference_order.
    if (eligible) {
        std::sort(rows.begin(), rows.end(), [&](qint64 a, qint64 b) {
            return scores[std::size_t(a)] != scores[std::size_t(b)] ? scores[std::size_t(a)] > scores[std::size_t(b)]
                                                                    : a < b;
        });
        rows.resize(std::size_t(limit));
        ranking.rows = rows;
    } else {
        ranking.rows = _source_first_score_order(scores, groups, limit);
    }
    std::vector<double> values, raw_values;
    // The evidence covers the whole searched set and not just the returned candidates. In the
    // unrestricted case `rows` still lists each row, since only the restricted branch sorts and
    // shortens it.
    for (const qint64 r : eligible ? *eligible : rows) {
        values.push_back(scores[std::size_t(r)]);
        raw_values.push_back(raw[std::size_t(r)]);
    }
    std::vector<double> sorted_values(values), sorted_raw(raw_values);
    // Sorting through reverse iterators puts the largest value first.
    std::sort(sorted_values.rbegin(), sorted_values.rend());
    std::sort(sorted_raw.rbegin(), sorted_raw.rend());
    ranking.evidence.centered = centred_used;
    ranking.evidence.top_score = sorted_values[0];
    // A single score stands for both the best and the second best, so the gap between them is 0.
    ranking.evidence.second_score = sorted_values.size() > 1 ? sorted_values[1] : sorted_values[0];
    ranking.evidence.raw_top_score = sorted_raw[0];
    // Group scores use the groups as passed in, even in a restricted search, so they can draw on
    // rows that are not eligible.
    for (std::size_t g = 0; g < groups.size(); ++g) {
        _SemanticSourceEvidence source;
        source.group_index = int(g);
        source.score = _source_gate_score(scores, groups[g]);
        source.raw_score = _source_gate_score(raw, groups[g]);
        ranking.evidence.sources.push_back(source);
    }
    return ranking;
}

} // namespace

// Qt Test runs the private slots, feeding a slot named x from the rows built in x_data. Slots that
// need an index write it into their own temporary directory, so they do not depend on each other's
// files.
class TestSemanticDenseRanking : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void centring_and_calibration_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("sources");
        QTest::addColumn<bool>("restricted");
        QTest::addColumn<bool>("centred");
        QTest::addColumn<bool>("calibrated");
        // The cases sit on both sides of two limits: 31 and 32 rows for centring, 19 and 20
        // sources for calibration. The restricted case has enough rows and sources for both, so
        // only the restriction can turn calibration off.
        QTest::newRow("31 rows never centred") << 31 << 31 << false << false << false;
        QTest::newRow("32 rows centred, few sources") << 32 << 5 << false << true << false;
        QTest::newRow("19 sources uncalibrated") << 64 << 19 << false << true << false;
        QTest::newRow("20 sources calibrated") << 64 << 20 << false << true << true;
        QTest::newRow("restricted never calibrated") << 64 << 30 << true << true << false;
    }
    void centring_and_calibration()
    {
        QFETCH(int, rows);
        QFETCH(int, sources);
        QFETCH(bool, restricted);
        QFETCH(bool, centred);
        QFETCH(bool, calibrated);
        QTemporaryDir root;
        const Matrix matrix = random_rows(rows, 16, 7);
        const Json manifest = write_vectors(root.path(), matrix, 16);
        std::optional<std::vector<qint64>> eligible;
        SourceGroups groups = groups_of(rows, sources);
        // With 64 rows and 30 sources, group 0 holds rows 0, 30 and 60. Centring is still expected
        // with three eligible rows, so it has to follow the size of the index and not that of the
        // restricted set.
        if (restricted) {
            eligible = std::vector<qint64>(groups[0].begin(), groups[0].end());
            groups = {groups[0]};
        }
        // The query is row 3 before rounding, so row 3 scores about 1 and must come first. The
        // restricted case skips that check because its only group does not contain row 3.
        const DenseRanking ranking = _dense_ranking(root.path(), manifest, matrix[3], {}, groups, eligible);
        QCOMPARE(ranking.evidence.centered, centred);
        QCOMPARE(ranking.evidence.distribution_calibrated, calibrated);
        QCOMPARE(ranking.evidence.sources.size(), groups.size());
        if (!restricted)
            QCOMPARE(ranking.rows.front(), qint64(3));
    }

    // Raw and centred scores, with the mean read from its file, computed when the file is missing
    // or has the wrong size; both kernels agree and match a double-precision reference.
    void scores_match_reference_data()
    {
        QTest::addColumn<QString>("mean_file");
        QTest::newRow("stored mean") << "exact";
        QTest::newRow("missing mean") << "missing";
        QTest::newRow("wrongly sized mean") << "short";
    }
    void scores_match_reference()
    {
        QFETCH(QString, mean_file);
        constexpr int width = 64;
        QTemporaryDir root;
        const Matrix matrix = random_rows(200, width, 11);
        const Json manifest = write_vectors(root.path(), matrix, width);
        const std::vector<float> query = unit(random_rows(1, width, 5).front());
        const auto [raw, centred] = reference_scores(matrix, query);
        // This mean is accumulated in float, so it can differ from the reference mean in the last
        // digits; the score tolerances below absorb that.
        std::vector<float> mean(width, 0.0f);
        for (const auto& v : matrix) {
            for (int i = 0; i < width; ++i)
                mean[static_cast<std::size_t>(i)] += static_cast<float>(half_value(v[static_cast<std::size_t>(i)]) / 200.0);
        }
        // In the "missing" case nothing is written. The "short" file holds 63 floats instead of 64
        // and must lead to a computed mean, as the same score checks apply to all three cases.
        if (mean_file == QLatin1String("exact"))
            write_mean(root.path(), mean);
        else if (mean_file == QLatin1String("short"))
            write_mean(root.path(), std::vector<float>(mean.begin(), mean.end() - 1));

        // Asking for 500 candidates out of 200 rows must return 200. With a single source the
        // source-first order starts at the best row overall, so the front can be compared with the
        // best reference score.
        const DenseRanking ranking = _dense_ranking(root.path(), manifest, query, {}, groups_of(200, 1), {}, 500);
        QVERIFY(ranking.evidence.centered);
        QVERIFY(std::abs(ranking.evidence.raw_top_score - maximum(raw)) < 1e-5);
        QVERIFY(std::abs(ranking.evidence.top_score - maximum(centred)) < 1e-5);
        QCOMPARE(ranking.rows.size(), std::size_t(200));
        const auto best = std::max_element(centred.begin(), centred.end()) - centred.begin();
        QCOMPARE(ranking.rows.front(), qint64(best));

        // The vectorised and plain kernels agree on the same row.
        std::vector<std::uint16_t> halves;
        for (const float x : matrix[0])
            halves.push_back(float_to_half(x));
        std::vector<float> fast(width);
        std::vector<float> plain(width);
        half_scan::to_float(halves.data(), fast.data(), width);
        half_scan::to_float_plain(halves.data(), plain.data(), width);
        // Equality is exact here because each half-precision value has an exact float form, so
        // widening never rounds.
        QCOMPARE(fast, plain);
        float fast_out = 0, plain_out = 0, fast_norm = 0, plain_norm = 0;
        half_scan::row_products(fast.data(), width, query.data(), 1, &fast_out, &fast_norm);
        half_scan::row_products_plain(plain.data(), width, query.data(), 1, &plain_out, &plain_norm);
        // Products get a tolerance, unlike the widening above, since the two kernels may add their
        // terms in a different order.
        QVERIFY(std::abs(fast_out - plain_out) < 1e-6);
        QVERIFY(std::abs(double(fast_out) - raw[0]) < 1e-6);

        // Summing while widening gives the row-by-row double sums on both paths.
        std::vector<double> fast_sums(width, 0.0), plain_sums(width, 0.0), row_sums(width, 0.0);
        // Each column receives the same values in the same row order on the three paths, so the
        // double sums must match exactly. The calls also overwrite `fast` and `plain`, which are
        // only scratch space from here on.
        for (const auto& v : matrix) {
            std::vector<std::uint16_t> row;
            for (const float x : v)
                row.push_back(float_to_half(x));
            half_scan::to_float_adding(row.data(), fast.data(), fast_sums.data(), width);
            half_scan::to_float_adding_plain(row.data(), plain.data(), plain_sums.data(), width);
            for (int i = 0; i < width; ++i)
                row_sums[std::size_t(i)] += double(half_scan::half_to_float_plain(row[std::size_t(i)]));
        }
        QVERIFY(fast_sums == row_sums);
        QVERIFY(plain_sums == row_sums);

        // The fused half-row kernel, against one and two vectors, on both paths.
        std::vector<float> two(query);
        two.insert(two.end(), mean.begin(), mean.end());
        // With a count of 1 the kernel reads just the query, the mean lying beyond the first 64
        // values. A count of 3 appends the query again, so its third product repeats the first.
        for (const std::size_t count : {std::size_t(1), std::size_t(2), std::size_t(3)}) {
            std::vector<float> vectors(two);
            if (count == 3)
                vectors.insert(vectors.end(), query.begin(), query.end());
            std::vector<float> fused(count), reference(count);
            float fused_norm = 0, reference_norm = 0;
            half_scan::half_row_products(halves.data(), width, vectors.data(), count, fused.data(), &fused_norm);
            half_scan::half_row_products_plain(halves.data(), width, vectors.data(), count, reference.data(),
                                               &reference_norm);
            for (std::size_t k = 0; k < count; ++k)
                QVERIFY(std::abs(fused[k] - reference[k]) < 1e-6);
            QVERIFY(std::abs(fused_norm - reference_norm) < 1e-6);
            QVERIFY(std::abs(double(fused[0]) - raw[0]) < 1e-6);
        }
    }

    // A few thousand random rows of the model width: the order and every score in the evidence are
    // exactly those of the straightforward ranking, with the mean stored, computed, not used and
    // for a restricted search.
    void ranking_equals_the_straightforward_one_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("restricted");
        QTest::newRow("stored mean") << 3000 << true << false;
        QTest::newRow("computed mean") << 3000 << false << false;
        QTest::newRow("restricted, computed mean") << 3000 << false << true;
        // A mean file is present in this case as well, and must have no effect because 31 rows are
        // below the limit.
        QTest::newRow("too few rows to centre") << 31 << true << false;
    }
    void ranking_equals_the_straightforward_one()
    {
        QFETCH(int, rows);
        QFETCH(bool, stored);
        QFETCH(bool, restricted);
        constexpr int width = 1024;
        QTemporaryDir root;
        const Matrix matrix = random_rows(rows, width, 23);
        const Json manifest = write_vectors(root.path(), matrix, width);
        const std::vector<float> query = unit(random_rows(1, width, 29).front());
        std::optional<std::vector<float>> mean;
        if (stored) {
            mean = std::vector<float>(width);
            // A made-up mean, far from the true one: at this width the first coordinate of the
            // rows averages about 3/√1033 ≈ 0.09, not 0.9. Recomputing the mean instead of reading
            // the file would therefore change the scores and fail the test.
            for (int i = 0; i < width; ++i)
                (*mean)[std::size_t(i)] = float(0.01 * std::sin(i)) + (i == 0 ? 0.9f : 0.0f);
            write_mean(root.path(), *mean);
        }
        const SourceGroups groups = groups_of(rows, 23);
        std::optional<std::vector<qint64>> eligible;
        if (restricted) {
            eligible = std::vector<qint64>();
            // Lists every third row in descending order, 2999, 2996 down to 2, which makes 1000
            // rows. The ranking thus cannot lean on ascending input, and the groups still contain
            // rows outside this list.
            for (int r = rows - 1; r >= 0; r -= 3)
                eligible->push_back(r);
        }
        // The candidate limit equals the row count, so nothing is cut off and the complete order
        // is compared.
        const DenseRanking expected = straightforward_ranking(matrix, query, mean, groups, eligible, rows);
        const DenseRanking ranking = _dense_ranking(root.path(), manifest, query, {}, groups, eligible, rows);

        QVERIFY(ranking.rows == expected.rows);
        const _SemanticRelevanceEvidence& e = ranking.evidence;
        QCOMPARE(e.centered, expected.evidence.centered);
        // Written as == inside QVERIFY because QCOMPARE treats doubles as equal when they are
        // merely close.
        QVERIFY(e.top_score == expected.evidence.top_score);
        QVERIFY(e.second_score == expected.evidence.second_score);
        QVERIFY(e.raw_top_score == expected.evidence.raw_top_score);
        QCOMPARE(e.sources.size(), expected.evidence.sources.size());
        for (std::size_t g = 0; g < e.sources.size(); ++g) {
            QVERIFY(e.sources[g].score == expected.evidence.sources[g].score);
            QVERIFY(e.sources[g].raw_score == expected.evidence.sources[g].raw_score);
        }
    }

    void source_first_order()
    {
        // Seven sources: the five strongest hold four rows or more, two weaker ones two rows.
        SourceGroups groups;
        std::vector<double> scores;
        qint64 row = 0;
        const std::vector<std::pair<int, double>> shape{{5, 0.9}, {4, 0.8}, {4, 0.7}, {4, 0.6}, {4, 0.5}, {2, 0.2}, {2, 0.1}};
        for (const auto& [rows, top] : shape) {
            std::vector<qint64> group;
            for (int i = 0; i < rows; ++i) {
                group.push_back(row++);
                scores.push_back(top - 0.01 * i);
            }
            groups.push_back(group);
        }
        const std::vector<qint64> order = _source_first_score_order(scores, groups, 100);
        // The rows are numbered 0–4, 5–8, 9–12, 13–16, 17–20, 21–22 and 23–24 by source. Four
        // rounds take one row from each of the five strongest sources, then 21 and 23 are the best
        // rows of the two weaker ones, and 4, 22 and 24 are what remains.
        const std::vector<qint64> expected{0, 5, 9, 13, 17,  1, 6, 10, 14, 18,  2, 7, 11, 15, 19,
                                           3, 8, 12, 16, 20, 21, 23,  4, 22, 24};
        QCOMPARE(order, expected);
        // A smaller limit must give a prefix of the full order, here cut in the middle of the
        // second round.
        QCOMPARE(_source_first_score_order(scores, groups, 7), std::vector<qint64>(expected.begin(), expected.begin() + 7));
        // Sources are ordered by their two best rows even when the limit takes one row.
        QCOMPARE(_source_first_score_order({0.9, 0.1, 0.8, 0.8}, {{0, 1}, {2, 3}}, 1), std::vector<qint64>{2});
        // The summary uses the mean of a source's three best rows: (0.9 + 0.89 + 0.88) / 3 = 0.89
        // and (0.8 + 0.79 + 0.78) / 3 = 0.79. Two rows would give 0.895 instead.
        const auto [best, second] = _source_score_summary(scores, groups);
        QVERIFY(std::abs(best - 0.89) < 1e-12);
        QVERIFY(std::abs(second - 0.79) < 1e-12);
        // A source with fewer rows than the mean asks for is averaged over those it has, and an
        // empty one scores 0.
        QCOMPARE(_source_relevance_score(scores, {0}), 0.9);
        QCOMPARE(_source_gate_score(scores, {}), 0.0);
        // The percentile interpolates between neighbours: 0.9 of the way along five values is
        // index 3.6, so 4 + 0.6 × (5 − 4) = 4.6.
        QCOMPARE(_percentile({1.0, 2.0, 3.0, 4.0, 5.0}, 0.9), 4.6);
    }

    // The source-first order and the group scores, against a plain reference that sorts every
    // group whole and averages gathered copies, over random groups with tied scores, rows shared
    // by two groups, repeated rows, rows out of range and empty groups, at limits from 0 past
    // the row count.
    void group_order_and_scores_match_a_plain_reference()
    {
        // Returns the expected order together with its averaging function, so the caller can check
        // the group scores with the same arithmetic.
        const auto reference_order = [](const std::vector<double>& scores, const SourceGroups& groups, int limit) {
            struct Ranked {
                std::vector<qint64> rows;
                double aggregate;
            };
            // Averages the n best scores, or as many as there are, and gives 0 for no rows. It
            // does not check the row numbers, so callers filter them first, and it refers to the
            // caller's scores, which must outlive the returned function.
            const auto mean_of_best = [&scores](std::vector<qint64> rows, std::size_t n) {
                std::vector<double> values;
                for (const qint64 row : rows)
                    values.push_back(scores[std::size_t(row)]);
                std::sort(values.begin(), values.end(), std::greater<>());
                values.resize(std::min(n, values.size()));
                double sum = 0.0;
                for (const double v : values)
                    sum += v;
                return values.empty() ? 0.0 : sum / double(values.size());
            };
            std::vector<Ranked> ranked;
            for (const auto& group : groups) {
                std::vector<qint64> rows;
                for (const qint64 row : group) {
                    if (row >= 0 && row < qint64(scores.size()))
                        rows.push_back(row);
                }
                // Groups without a valid row are dropped here, which makes the later calls to
                // rows.front() valid.
                if (rows.empty() || limit <= 0)
                    continue;
                std::sort(rows.begin(), rows.end(), [&scores](qint64 a, qint64 b) {
                    return scores[std::size_t(a)] != scores[std::size_t(b)]
                               ? scores[std::size_t(a)] > scores[std::size_t(b)]
                               : a < b;
                });
                // Sources compete on the mean of their two best rows, so scores 0.9 and 0.1 (mean
                // 0.5) lose to 0.8 and 0.8. A row listed twice in a group counts twice in that
                // mean.
                ranked.push_back({rows, mean_of_best(rows, 2)});
            }
            // Equal means are settled by the lower best row. Two groups can tie on that too when
            // they share the row, and the stable sort then keeps their input order.
            std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
                return a.aggregate != b.aggregate ? a.aggregate > b.aggregate : a.rows.front() < b.rows.front();
            });
            std::vector<qint64> order;
            std::set<qint64> taken;
            // Refuses rows once the limit is reached and rows already taken, so a row shared by
            // two groups appears once, at its earliest position.
            const auto take = [&](qint64 row) {
                if (int(order.size()) < limit && taken.insert(row).second)
                    order.push_back(row);
            };
            const std::size_t focused = std::min<std::size_t>(5, ranked.size());
            // The rank is the outer loop, so the five strongest sources take turns instead of one
            // filling the list. A repeated row uses up its group's turn for that round without
            // adding anything.
            for (std::size_t rank = 0; rank < 4; ++rank) {
                for (std::size_t g = 0; g < focused; ++g) {
                    if (rank < ranked[g].rows.size())
                        take(ranked[g].rows[rank]);
                }
            }
            // Each weaker source places its best row before any source gets its remaining rows in
            // the last loop.
            for (std::size_t g = focused; g < ranked.size(); ++g)
                take(ranked[g].rows.front());
            for (const Ranked& group : ranked) {
                for (const qint64 row : group.rows)
                    take(row);
            }
            return std::make_tuple(order, std::function<double(const std::vector<qint64>&, std::size_t)>(mean_of_best));
        };

        std::mt19937 generator(7);
        for (int trial = 0; trial < 300; ++trial) {
            const int rows = 1 + int(generator() % 400);
            // Scores fall on nine steps of 1/8 from −0.25 to 0.75. The cast to int comes before
            // the subtraction, as an unsigned value would wrap instead of going negative.
            std::vector<double> scores;
            // Few distinct values, so that ties are common.
            for (int r = 0; r < rows; ++r)
                scores.push_back(double(int(generator() % 9) - 2) / 8.0);
            SourceGroups groups(1 + generator() % 30);
            // Each row joins one random group, and about one in ten is added a second time, either
            // to another group or again to the same one. Groups that are never picked stay empty.
            for (int r = 0; r < rows; ++r) {
                groups[generator() % groups.size()].push_back(r);
                if (generator() % 10 == 0)
                    groups[generator() % groups.size()].push_back(r);
            }
            // Two invalid row numbers, one past the end and one negative, which the functions
            // under test must skip.
            groups[generator() % groups.size()].push_back(rows + 3);
            groups[generator() % groups.size()].push_back(-1);
            for (const int limit : {0, 1, 3, 7, 20, 120, rows + 50}) {
                const auto [expected, mean_of_best] = reference_order(scores, groups, limit);
                const std::vector<qint64> order = _source_first_score_order(scores, groups, limit);
                QCOMPARE(order.size(), expected.size());
                for (std::size_t i = 0; i < order.size(); ++i)
                    QVERIFY2(order[i] == expected[i], qPrintable(QStringLiteral("trial %1, limit %2, position %3: %4, not %5")
                                                                     .arg(trial).arg(limit).arg(i).arg(order[i]).arg(expected[i])));
            }
            // The limit of 1 is arbitrary, since only the averaging function is wanted here and it
            // does not use the limit.
            const auto mean_of_best = std::get<1>(reference_order(scores, groups, 1));
            for (const auto& group : groups) {
                std::vector<qint64> in_range;
                for (const qint64 row : group) {
                    if (row >= 0 && row < rows)
                        in_range.push_back(row);
                }
                // The functions under test get the unfiltered group while the reference gets the
                // valid rows only. Sums of a few eighths are exact in double, so the order of
                // addition cannot alter a mean. The gate score averages three rows, the relevance
                // score two.
                QCOMPARE(_source_gate_score(scores, group), mean_of_best(in_range, 3));
                QCOMPARE(_source_relevance_score(scores, group), mean_of_best(in_range, 2));
            }
        }
    }

    // Every path of the half-row kernel gives the bits of the eight-lane one: sixteen lanes, and
    // several rows at a time, at widths with and without a tail, for one, two and three vectors.
    void kernel_paths_give_the_same_bits()
    {
        if (!half_scan::accelerated())
            QSKIP("no vectorised path on this processor");
        std::mt19937 generator(11);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        // The widths cover different remainders: 1024 and 16 fill whole blocks of sixteen, 1000
        // and 24 leave eight values over, and 7 does not fill even one block of eight.
        for (const std::size_t width : {std::size_t(1024), std::size_t(1000), std::size_t(24), std::size_t(16),
                                        std::size_t(7)}) {
            for (const std::size_t count : {std::size_t(1), std::size_t(2), std::size_t(3)}) {
                // An odd number of rows leaves a remainder for any kernel that takes them two,
                // four or eight at a time.
                const std::size_t rows = 11;
                std::vector<std::uint16_t> halves(rows * width);
                for (auto& h : halves)
                    h = float_to_half(noise(generator) * 0.05f);
                std::vector<float> vectors(count * width);
                for (float& v : vectors)
                    v = noise(generator) * 0.05f;
                std::vector<float> together(rows * count), together_norms(rows);
                // The products come back row by row, so the one for row r and vector k is at r *
                // count + k; there is one norm per row.
                half_scan::half_rows_products(halves.data(), rows, width, vectors.data(), count, together.data(),
                                              together_norms.data());
                for (std::size_t r = 0; r < rows; ++r) {
                    const std::uint16_t* row = halves.data() + r * width;
                    std::vector<float> one(count), eight(count), sixteen(count);
                    float one_norm = 0, eight_norm = 0, sixteen_norm = 0;
                    half_scan::half_row_products(row, width, vectors.data(), count, one.data(), &one_norm);
                    // Comparing the bits as integers avoids the fuzzy comparison QCOMPARE applies
                    // to floats, and also tells −0 from +0.
                    const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
                    QCOMPARE(bits(together_norms[r]), bits(one_norm));
                    for (std::size_t k = 0; k < count; ++k)
                        QCOMPARE(bits(together[r * count + k]), bits(one[k]));
                    // A false return means this path gave no result to compare, so the remaining
                    // checks for the row are skipped. When it does run, it ties the one-row
                    // kernel, and through that the several-row one, to the eight-lane bits.
                    if (!half_scan::half_row_products_eight_lanes(row, width, vectors.data(), count, eight.data(),
                                                                  &eight_norm))
                        continue;
                    QCOMPARE(bits(one_norm), bits(eight_norm));
                    for (std::size_t k = 0; k < count; ++k)
                        QCOMPARE(bits(one[k]), bits(eight[k]));
                    if (half_scan::half_row_products_sixteen_lanes(row, width, vectors.data(), count, sixteen.data(),
                                                                   &sixteen_norm)) {
                        QCOMPARE(bits(sixteen_norm), bits(eight_norm));
                        for (std::size_t k = 0; k < count; ++k)
                            QCOMPARE(bits(sixteen[k]), bits(eight[k]));
                    }
                }
            }
        }
    }

    void failures()
    {
        QTemporaryDir root;
        const Matrix matrix = random_rows(9000, 4, 3);
        const Json manifest = write_vectors(root.path(), matrix, 4);
        const SourceGroups groups = groups_of(9000, 3);
        QVERIFY_THROWS_EXCEPTION(SemanticSearchError, _dense_ranking(root.path(), manifest, {1, 0, 0}, {}, groups));
        // The macro above checks only the type of the exception, so the call is repeated to read
        // its message.
        try {
            _dense_ranking(root.path(), manifest, {1, 0, 0}, {}, groups);
        } catch (const SemanticSearchError& error) {
            QCOMPARE(error.message(), QStringLiteral("Query embedding has the wrong dimensions."));
        }
        // The callback asks to stop at its second call. A count of exactly 2 shows that the
        // ranking polls more than once over 9000 rows and does not ask again after being told to
        // stop.
        int asked = 0;
        QVERIFY_THROWS_EXCEPTION(SemanticSearchCancelled,
                                 _dense_ranking(root.path(), manifest, matrix[0], [&asked] { return ++asked == 2; }, groups));
        QCOMPARE(asked, 2);

        // Shorter than rows × dimensions × 2: refused before anything is mapped.
        const Json truncated = write_vectors(root.path(), matrix, 4, 3);
        try {
            _dense_ranking(root.path(), truncated, matrix[0], {}, groups);
            QFAIL("a truncated vector file was read");
        } catch (const SemanticSearchError& error) {
            QCOMPARE(error.message(), QStringLiteral("The semantic index is missing or damaged."));
        }
        // Rows −1 and 9000 lie just outside 0 to 8999, so nothing is eligible. The file on disk is
        // still the truncated one, so the empty result has to be returned before the size check
        // that raised the error above.
        const DenseRanking none = _dense_ranking(root.path(), manifest, matrix[0], {}, groups, std::vector<qint64>{-1, 9000});
        QVERIFY(none.rows.empty());
        QVERIFY(!none.evidence.centered);
    }

    // Most cases come in pairs just at and just below a limit. Fields that should not matter are 0
    // in passing cases, and often high in failing ones to show that they cannot rescue the result.
    void relevance_table_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("calibrated");
        QTest::addColumn<bool>("centred");
        QTest::addColumn<double>("top");
        QTest::addColumn<double>("raw_top");
        QTest::addColumn<double>("source_top");
        QTest::addColumn<double>("raw_source_top");
        QTest::addColumn<double>("margin");
        QTest::addColumn<double>("raw_margin");
        QTest::addColumn<double>("p90_gap");
        QTest::addColumn<bool>("agreement");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("relevant");
        const QString B = QStringLiteral("BGEM3_FP32");
        const QString E = QStringLiteral("E5L_QINT8");
        const QString q = QStringLiteral("energy policy");
        QTest::newRow("bge calibrated pass") << B << true << true << 0.34 << 0.33 << 0. << 0. << 0. << 0. << 0. << false << q << true;
        // Calibrated limits take precedence over centred ones: 0.339 fails here, although 0.288 is
        // enough in the centred cases below.
        QTest::newRow("bge calibrated low top") << B << true << true << 0.339 << 0.9 << 0. << 0. << 0. << 0. << 0. << false << q << false;
        QTest::newRow("bge calibrated low raw") << B << true << true << 0.9 << 0.329 << 0. << 0. << 0. << 0. << 0. << false << q << false;
        // There are two ways to pass: a p90 gap of 0.28 with agreement, where even 0.9 fails
        // without it, or a top score of 0.38 with a margin above 0.04.
        QTest::newRow("e5 calibrated gap") << E << true << true << 0. << 0. << 0. << 0. << 0. << 0. << 0.28 << true << q << true;
        QTest::newRow("e5 calibrated gap, no agreement") << E << true << true << 0. << 0. << 0. << 0. << 0. << 0. << 0.9 << false << q << false;
        QTest::newRow("e5 calibrated gap low") << E << true << true << 0. << 0. << 0. << 0. << 0. << 0. << 0.279 << true << q << false;
        QTest::newRow("e5 calibrated top and margin") << E << true << true << 0.38 << 0. << 0. << 0. << 0.041 << 0. << 0. << false << q << true;
        QTest::newRow("e5 calibrated margin low") << E << true << true << 0.38 << 0. << 0. << 0. << 0.04 << 0. << 0. << false << q << false;
        QTest::newRow("bge raw pass") << B << false << false << 0. << 0.52 << 0. << 0. << 0. << 0. << 0. << false << q << true;
        QTest::newRow("bge raw low") << B << false << false << 0.9 << 0.519 << 0. << 0. << 0. << 0. << 0. << false << q << false;
        // Centred evidence must clear two floors, top 0.12 and raw top 0.33, and also reach either
        // top 0.288 or raw source top 0.498.
        QTest::newRow("bge centred top") << B << false << true << 0.288 << 0.33 << 0. << 0. << 0. << 0. << 0. << false << q << true;
        QTest::newRow("bge centred raw source") << B << false << true << 0.12 << 0.33 << 0. << 0.498 << 0. << 0. << 0. << false << q << true;
        QTest::newRow("bge centred neither") << B << false << true << 0.287 << 0.33 << 0. << 0.497 << 0. << 0. << 0. << false << q << false;
        QTest::newRow("bge centred top floor") << B << false << true << 0.119 << 0.9 << 0. << 0.9 << 0. << 0. << 0. << false << q << false;
        QTest::newRow("bge centred raw floor") << B << false << true << 0.9 << 0.329 << 0. << 0. << 0. << 0. << 0. << false << q << false;
        // The floors here are top 0.15 and raw top 0.7; beyond them one signal is enough, such as
        // top 0.352, source top 0.335 or raw margin 0.035. The "nothing" case clears both floors
        // but leaves these signals just short.
        QTest::newRow("e5 centred top") << E << false << true << 0.352 << 0.7 << 0. << 0. << 0. << 0. << 0. << false << q << true;
        QTest::newRow("e5 centred source top") << E << false << true << 0.15 << 0.7 << 0.335 << 0. << 0. << 0. << 0. << false << q << true;
        QTest::newRow("e5 centred raw margin") << E << false << true << 0.15 << 0.7 << 0. << 0. << 0. << 0.035 << 0. << false << q << true;
        QTest::newRow("e5 centred nothing") << E << false << true << 0.351 << 0.825 << 0.334 << 0.82 << 0.096 << 0.034 << 0. << false << q << false;
        QTest::newRow("e5 centred raw floor") << E << false << true << 0.9 << 0.699 << 0. << 0. << 0. << 0. << 0. << false << q << false;
        QTest::newRow("e5 centred top floor") << E << false << true << 0.149 << 0.9 << 0. << 0. << 0. << 0. << 0. << false << q << false;
        // For a short CJK query top_score alone decides, at 0.83. The failing case has raw values
        // of 0.9 that would pass for an ordinary query.
        QTest::newRow("e5 short cjk needs 0.83") << E << false << false << 0.83 << 0. << 0. << 0. << 0. << 0. << 0. << false << QStringLiteral("气候") << true;
        QTest::newRow("e5 short cjk below") << E << false << false << 0.829 << 0.9 << 0. << 0.9 << 0. << 0.9 << 0. << false << QStringLiteral("气候") << false;
        // Without centring any one of three raw signals is enough: 0.826, 0.819 or 0.034. The last
        // case falls just short on each, and its top score of 0.9 does not help.
        QTest::newRow("e5 raw top") << E << false << false << 0. << 0.826 << 0. << 0. << 0. << 0. << 0. << false << q << true;
        QTest::newRow("e5 raw source top") << E << false << false << 0. << 0. << 0. << 0.819 << 0. << 0. << 0. << false << q << true;
        QTest::newRow("e5 raw margin") << E << false << false << 0. << 0. << 0. << 0. << 0. << 0.034 << 0. << false << q << true;
        QTest::newRow("e5 raw nothing") << E << false << false << 0.9 << 0.825 << 0. << 0.818 << 0. << 0.033 << 0. << false << q << false;
    }
    void relevance_table()
    {
        QFETCH(QString, model);
        QFETCH(bool, calibrated);
        QFETCH(bool, centred);
        QFETCH(double, top);
        QFETCH(double, raw_top);
        QFETCH(double, source_top);
        QFETCH(double, raw_source_top);
        QFETCH(double, margin);
        QFETCH(double, raw_margin);
        QFETCH(double, p90_gap);
        QFETCH(bool, agreement);
        QFETCH(QString, query);
        QFETCH(bool, relevant);
        // Only the fields with a column in the table are set; the others keep the state the
        // evidence was constructed with.
        _SemanticRelevanceEvidence evidence;
        evidence.distribution_calibrated = calibrated;
        evidence.centered = centred;
        evidence.top_score = top;
        evidence.raw_top_score = raw_top;
        evidence.source_top_score = source_top;
        evidence.raw_source_top_score = raw_source_top;
        evidence.source_margin = margin;
        evidence.raw_source_margin = raw_margin;
        evidence.source_p90_gap = p90_gap;
        evidence.source_top_agreement = agreement;
        QCOMPARE(_is_sufficiently_relevant(model, evidence, query), relevant);
    }

    void short_cjk_queries()
    {
        // One Latin letter is accepted beside three CJK characters but not beside two. A single
        // character is too few, eleven are too many, and a whole Latin word rules the query out.
        QVERIFY(_is_short_cjk_query(QStringLiteral("气候")));
        QVERIFY(_is_short_cjk_query(QStringLiteral("气候变 a")));
        QVERIFY(!_is_short_cjk_query(QStringLiteral("气候 a")));
        QVERIFY(!_is_short_cjk_query(QStringLiteral("气")));
        QVERIFY(!_is_short_cjk_query(QStringLiteral("气候 policy")));
        QVERIFY(!_is_short_cjk_query(QStringLiteral("一二三四五六七八九十百")));
    }
};

// Provides main() with a core application and no GUI, so no display is needed. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSemanticDenseRanking)
#include "test_semantic_dense_ranking.moc"
