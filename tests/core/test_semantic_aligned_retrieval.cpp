/*
 * Exercises retrieve_aligned and the half-float kernels under it with small hand-made vector files
 * whose cosines can be worked out on paper. Helpers write rows as raw 16-bit floats, build
 * matching chunk records, query views and zero language centres, and the slots compare the
 * returned views, sources and consensus rows with those numbers. Row i of a file and entry i of
 * the chunk list describe the same passage, so both must be built in the same order. The slots
 * share one temporary directory and keep apart by file name. The rewriting test starts this same
 * program again as a child process and changes the vector file while the child searches it.
 */
#include "core/half_float_scan.h"
#include "core/semantic_aligned_retrieval.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

using namespace velmoran;

namespace {

// Four components suffice because the test vectors lie in the plane of e0 and e1. A stored row is
// then 4 * 2 = 8 bytes.
constexpr int WIDTH = 4;

// The compiler's _Float16 does the rounding, so the test data does not depend on the conversion
// code under test. 1.0f becomes 0x3C00; 0.6f has no exact half, which is why values read back are
// compared with a tolerance.
std::uint16_t to_half(float value)
{
    const _Float16 h = static_cast<_Float16>(value);
    std::uint16_t bits = 0;
    // Copying the bytes gives the bit pattern without breaking the aliasing rules that a pointer
    // cast would.
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
}

// Rows are laid end to end in host byte order with no header, so the file size alone tells how
// many rows it holds. extra_bytes spoils that size on purpose: two rows of four are 16 bytes, -1
// leaves 15 and 1 gives 17.
void write_vectors(const QString& path, const std::vector<std::vector<float>>& rows, qint64 extra_bytes = 0)
{
    QByteArray bytes;
    for (const auto& row : rows) {
        for (const float x : row) {
            const std::uint16_t h = to_half(x);
            bytes.append(reinterpret_cast<const char*>(&h), 2);
        }
    }
    if (extra_bytes > 0)
        bytes.append(QByteArray(extra_bytes, '\0'));
    else if (extra_bytes < 0)
        bytes.chop(-extra_bytes);
    QFile file(path);
    // QVERIFY returns from this helper only. A failed open marks the test as failed, yet the
    // calling slot goes on with its next statement.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Zero centres leave scores as plain cosines of the rows with the views.
SemanticLanguageCenters zero_centers(int width = WIDTH)
{
    SemanticLanguageCenters c;
    c.languages = SUPPORTED_ALIGNMENT_LANGUAGES;
    c.dimensions = width;
    // One centre for each supported language, at the same index as in the language list;
    // centring_by_row_language relies on that order when it replaces entry 4.
    c.query_centers.assign(8, AlignmentVector(size_t(width), 0.0));
    c.passage_centers.assign(8, AlignmentVector(size_t(width), 0.0));
    return c;
}

// The defaults give an English text chunk. Source, page and content type together decide the focus
// bucket of a row, so tests vary these to place rows in the same bucket or in different ones.
AlignedChunkRecord chunk(const QString& source, std::optional<qint64> page, const QString& language = "en",
                         const QString& type = "text")
{
    AlignedChunkRecord c;
    c.source_language = language;
    c.project_source_id = source;
    c.page_number = page;
    c.content_type = type;
    return c;
}

// The defaults make a primary English view of full weight, so a test spells out only the property
// it is about.
AlignedQueryView view(const QString& name, std::vector<double> embedding, const QString& kind = "primary",
                      double weight = 1.0, const QString& language = "en")
{
    return {name, std::move(embedding), language, kind, weight};
}

// A unit row at the given cosine with e0 (and the rest along e1).
std::vector<float> at(float cosine)
{
    // Since c² + (1 - c²) = 1 the row has length one, and its score against e0 is the cosine
    // itself: at(0.5f) is about {0.5, 0.866, 0, 0}. The cosine must lie in [-1, 1], or the root is
    // NaN.
    return {cosine, std::sqrt(1.0f - cosine * cosine), 0.0f, 0.0f};
}

// Looks for the path in the kernel's list of this process's mappings, to tell whether a search
// left the vector file mapped. Without a readable /proc the answer is false.
bool mapped(const QString& path)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    return maps.readAll().contains(path.toUtf8());
}

// The rewrite test's vector file: rows of random directions, for chunks of 64 sources.
constexpr qint64 REWRITE_ROWS = 16384;
// 16384 rows of 256 halves are 8 MiB. Half of that is exactly the start of row 8192, so a cut at
// half the file splits no row.
constexpr int REWRITE_WIDTH = 256;

// Row i goes to source i % 64 and page i / 64, so row 130 is page 2 of source 2 and no two rows
// share a source and page.
std::vector<AlignedChunkRecord> rewrite_chunks()
{
    std::vector<AlignedChunkRecord> chunks;
    for (qint64 i = 0; i < REWRITE_ROWS; ++i)
        chunks.push_back(chunk(QString::number(i % 64), i / 64));
    return chunks;
}

// The scores of every row under one fixed view, by row index.
std::vector<double> rewrite_scores(const QString& file)
{
    // The view is computed by formula and not drawn at random, so every call searches with the
    // same direction and the scores of two calls can be compared row by row.
    std::vector<double> embedding(REWRITE_WIDTH);
    for (int i = 0; i < REWRITE_WIDTH; ++i)
        embedding[size_t(i)] = std::sin(0.37 * i + 1.0);
    AlignedRetrievalOptions options;
    // Asking for as many rows as the file holds makes the result cover all of them and not just
    // the best few.
    options.top_k = int(REWRITE_ROWS);
    const AlignedRetrievalResult r = retrieve_aligned(file, REWRITE_ROWS, REWRITE_WIDTH, rewrite_chunks(),
                                                      zero_centers(REWRITE_WIDTH), {view("primary:0", embedding)}, options);
    // Rows come back ordered by score, so they are put back by index. One that was not returned
    // stays NaN, which cannot be mistaken for the damage score of -1.
    std::vector<double> scores(size_t(REWRITE_ROWS), std::nan(""));
    for (const AlignedRowScore& row : r.views[0].top_rows)
        scores[size_t(row.row_index)] = row.score;
    return scores;
}

} // namespace

class TestSemanticAlignedRetrieval : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // The directory is removed with the test object, and files written by one slot stay visible to
    // the later ones. Each slot therefore needs file names of its own.
    QString path(const QString& name) const { return _dir.filePath(name); }

private Q_SLOTS:
    // Runs the fast conversion and products beside their plain counterparts on the same input. The
    // seed is fixed so a failure can be repeated, and 1037 is odd, so a loop that takes several
    // values at a time has a remainder to deal with.
    void kernel_matches_plain_path()
    {
        QRandomGenerator rng(7);
        std::vector<std::uint16_t> halves(1037);
        // The upper bound is exclusive, so the exponent bits are never all ones and no infinity or
        // NaN is drawn. A NaN would make two equal results compare as different. The sign is drawn
        // separately.
        for (auto& h : halves)
            h = std::uint16_t(rng.bounded(0, 0x7C00)) | (rng.bounded(2) ? 0x8000 : 0);
        halves[0] = 0x0001; // smallest subnormal
        halves[1] = 0x7BFF; // largest finite
        std::vector<float> fast(halves.size()), plain(halves.size());
        half_scan::to_float(halves.data(), fast.data(), halves.size());
        half_scan::to_float_plain(halves.data(), plain.data(), halves.size());
        // Every half has an exact float value, so the two paths must agree bit for bit in value
        // and no tolerance is allowed here.
        QCOMPARE(fast, plain);
        // The smallest subnormal is 2^-24. It checks that subnormals are scaled properly and not
        // flushed to zero.
        QCOMPARE(plain[0], std::ldexp(1.0f, -24));
        QCOMPARE(plain[1], 65504.0f);
        // 0xC000 has the sign bit set, exponent 16 and no fraction: -(2^(16-15)) = -2.
        QCOMPARE(half_scan::half_to_float_plain(0xC000), -2.0f);
        QVERIFY(std::isinf(half_scan::half_to_float_plain(0x7C00)));
        QVERIFY(std::isnan(half_scan::half_to_float_plain(0x7E00)));

        // The five vectors lie one after another in a single array, each as long as the row.
        std::vector<float> row(1037), vectors(5 * 1037);
        for (auto& x : row)
            x = float(rng.generateDouble() - 0.5);
        for (auto& x : vectors)
            x = float(rng.generateDouble() - 0.5);
        float a[5], b[5], na = 0, nb = 0;
        half_scan::row_products(row.data(), row.size(), vectors.data(), 5, a, &na);
        half_scan::row_products_plain(row.data(), row.size(), vectors.data(), 5, b, &nb);
        // Sums of 1037 products round differently when they are added in another order, so
        // closeness is asked for here and not equality.
        for (int k = 0; k < 5; ++k)
            QVERIFY(std::abs(a[k] - b[k]) < 1e-3f);
        QVERIFY(std::abs(na - nb) < 1e-2f);
    }

    // Each case starts from one valid call and spoils a single argument, so the message that comes
    // back belongs to that argument. The exact wording is compared, which means that changing a
    // message in the retrieval code means changing it here as well.
    void contract_messages()
    {
        const QString file = path("contract.f16");
        write_vectors(file, {at(1.0f), at(0.5f)});
        const std::vector<AlignedChunkRecord> chunks{chunk("1", 1), chunk("1", 2)};
        const SemanticLanguageCenters centers = zero_centers();
        const std::vector<AlignedQueryView> views{view("primary:0", {1, 0, 0, 0})};
        SemanticLanguageCenters narrow = zero_centers(3);
        SemanticLanguageCenters broken_passage = centers;
        // Only a passage centre is spoiled. The query centres stay finite, so the error must come
        // from the passage side.
        broken_passage.passage_centers[0][0] = NAN;
        const QString short_file = path("short.f16");
        // Both wrong sizes are a single byte off the expected 16, which shows that the size must
        // match exactly and is not rounded to whole rows.
        write_vectors(short_file, {at(1.0f), at(0.5f)}, -1);
        const QString long_file = path("long.f16");
        write_vectors(long_file, {at(1.0f), at(0.5f)}, 1);
        const QString zero_file = path("zero.f16");
        write_vectors(zero_file, {at(1.0f), {0, 0, 0, 0}});
        const QString infinite_file = path("infinite.f16");
        write_vectors(infinite_file, {at(1.0f), {INFINITY, 0, 0, 0}});
        AlignedRetrievalOptions out_of_range;
        // With two rows, index 2 is the first one out of range. The valid 0 beside it shows that
        // one bad index is enough to refuse the list.
        out_of_range.eligible_rows = std::vector<qint64>{0, 2};
        AlignedRetrievalOptions negative_row;
        negative_row.eligible_rows = std::vector<qint64>{-1};
        AlignedRetrievalOptions infinite_minimum;
        infinite_minimum.minimum_corroboration_score = INFINITY;

        struct Case {
            const char* message;
            std::function<void()> call;
        };
        // The lambdas hold references to the locals above, so the table must not outlive this
        // function. The two names " a " and "a" clash because names are trimmed before they are
        // compared, and a name of blanks counts as empty.
        const std::vector<Case> cases{
            {"Invalid aligned vector dimensions.", [&] { retrieve_aligned(file, -1, WIDTH, chunks, centers, views); }},
            {"Invalid aligned vector dimensions.", [&] { retrieve_aligned(file, 2, 0, chunks, centers, views); }},
            {"Chunk count does not match the aligned vector index.",
             [&] { retrieve_aligned(file, 3, WIDTH, chunks, centers, views); }},
            {"Language centres have the wrong dimensions.", [&] { retrieve_aligned(file, 2, WIDTH, chunks, narrow, views); }},
            {"Aligned vector file is unavailable.",
             [&] { retrieve_aligned(path("missing.f16"), 2, WIDTH, chunks, centers, views); }},
            {"Aligned vector file has the wrong size.",
             [&] { retrieve_aligned(short_file, 2, WIDTH, chunks, centers, views); }},
            {"Aligned vector file has the wrong size.",
             [&] { retrieve_aligned(long_file, 2, WIDTH, chunks, centers, views); }},
            {"At least one aligned query view is required.",
             [&] { retrieve_aligned(file, 2, WIDTH, chunks, centers, {}); }},
            {"Aligned query view names must be unique and non-empty.",
             [&] { retrieve_aligned(file, 2, WIDTH, chunks, centers, {view(" a ", {1, 0, 0, 0}), view("a", {1, 0, 0, 0})}); }},
            {"Aligned query view names must be unique and non-empty.",
             [&] { retrieve_aligned(file, 2, WIDTH, chunks, centers, {view("  ", {1, 0, 0, 0})}); }},
            {"At least one aligned query view must have positive weight.",
             [&] { retrieve_aligned(file, 2, WIDTH, chunks, centers, {view("a", {1, 0, 0, 0}, "primary", 0.0)}); }},
            {"Aligned query language is unsupported.",
             [&] { retrieve_aligned(file, 2, WIDTH, chunks, centers, {view("a", {1, 0, 0, 0}, "primary", 1.0, "pt")}); }},
            {"Aligned query view weights must be finite and non-negative.",
             [&] {
                 // View "a" has positive weight, so the call passes the rule that some view must
                 // have one and fails on the negative weight of "b" alone.
                 retrieve_aligned(file, 2, WIDTH, chunks, centers,
                                  {view("a", {1, 0, 0, 0}), view("b", {1, 0, 0, 0}, "contrast", -1.0)});
             }},
            {"Eligible row index is out of range.",
             [&] { retrieve_aligned(file, 2, WIDTH, chunks, centers, views, out_of_range); }},
            {"Eligible row index is out of range.",
             [&] { retrieve_aligned(file, 2, WIDTH, chunks, centers, views, negative_row); }},
            {"Aligned embedding has the wrong dimensions.",
             [&] { retrieve_aligned(file, 2, WIDTH, chunks, centers, {view("a", {1, 0, 0})}); }},
            {"Aligned embeddings must contain finite values.",
             [&] { retrieve_aligned(file, 2, WIDTH, chunks, centers, {view("a", {NAN, 0, 0, 0})}); }},
            {"Aligned query embeddings must be non-zero.",
             [&] { retrieve_aligned(file, 2, WIDTH, chunks, centers, {view("a", {0, 0, 0, 0})}); }},
            {"Aligned passage centre is invalid.",
             [&] { retrieve_aligned(file, 2, WIDTH, chunks, broken_passage, views); }},
            {"Minimum corroboration score must be finite.",
             [&] { retrieve_aligned(file, 2, WIDTH, chunks, centers, views, infinite_minimum); }},
        };
        // Stored rows that are no direction are damage of the file, not a failure of the search:
        // they are scored as far from every view as a passage can be.
        for (const QString& damaged : {infinite_file, zero_file})
            retrieve_aligned(damaged, 2, WIDTH, chunks, centers, views);
        for (const Case& c : cases) {
            // A call that returns normally reaches QFAIL. Cancellation is caught first because it
            // is also an AlignedRetrievalError; a handler for the base placed before it would take
            // both.
            try {
                c.call();
                QFAIL(c.message);
            } catch (const AlignedRetrievalCancelled&) {
                QFAIL(c.message);
            } catch (const AlignedRetrievalError& e) {
                QCOMPARE(e.message(), QString::fromLatin1(c.message));
            }
        }
    }

    // With no row in a supported language the search succeeds and reports what it skipped. The
    // views are still listed, with their normalised language and kind, so a caller can read them
    // without a special case.
    void unsupported_rows_give_the_empty_result()
    {
        const QString file = path("unsupported.f16");
        write_vectors(file, {at(1.0f), at(0.5f), at(0.2f)});
        std::vector<AlignedChunkRecord> chunks{chunk("1", 1, ""), chunk("1", 2, "pt-BR"), chunk("2", 1, "other")};
        // The three rows cover a missing language, a known tag outside the supported ones, and a
        // word that is no language tag.
        chunks[0].source_language.reset();
        const AlignedRetrievalResult r = retrieve_aligned(
            file, 3, WIDTH, chunks, zero_centers(), {view("primary:0", {1, 0, 0, 0}), view("intent:1", {0, 1, 0, 0}, "intent", 1.0, "EN_us")});
        QCOMPARE(r.unsupported_rows, (std::vector<qint64>{0, 1, 2}));
        QCOMPARE(r.processed_blocks, 0);
        QCOMPARE(r.eligible_row_count, 0);
        QVERIFY(r.sources.empty());
        QVERIFY(r.consensus_top_rows.empty());
        QVERIFY(!r.top_source_key);
        QVERIFY(!r.primary_source_key);
        QVERIFY(!r.primary_intent_agreement);
        QCOMPARE(r.views.size(), size_t(2));
        // "EN_us" comes back as "en": case, separator and region are dropped.
        QCOMPARE(r.views[1].query_language, QStringLiteral("en"));
        QCOMPARE(r.views[1].kind, QStringLiteral("intent"));
        QVERIFY(r.views[1].top_rows.empty());
    }

    // Uses enough rows for several blocks and counts the calls of the cancel callback, which is
    // asked once for each block. The file must be unmapped after a normal return and after a
    // cancelled one.
    void blocks_and_cancellation()
    {
        const int rows = 20000;
        const QString file = path("blocks.f16");
        std::vector<std::vector<float>> vectors;
        std::vector<AlignedChunkRecord> chunks;
        for (int i = 0; i < rows; ++i) {
            vectors.push_back(at(float(i % 100) / 100.0f));
            // Languages alternate from row to row, so every block mixes rows of two languages.
            chunks.push_back(chunk(QString::number(i % 7), i % 13, i % 2 ? "de" : "en"));
        }
        write_vectors(file, vectors);
        const std::vector<AlignedQueryView> views{view("primary:0", {1, 0, 0, 0})};
        int calls = 0;
        AlignedRetrievalOptions counting;
        // Answers "go on" each time and only counts, so the tally must equal the number of blocks.
        counting.cancel = [&] {
            ++calls;
            return false;
        };
        const AlignedRetrievalResult r = retrieve_aligned(file, rows, WIDTH, chunks, zero_centers(), views, counting);
        QCOMPARE(r.processed_blocks, 3);
        QCOMPARE(calls, 3);
        QCOMPARE(r.eligible_row_count, rows);
        QVERIFY(!mapped(file));

        calls = 0;
        AlignedRetrievalOptions cancelling;
        // The first call gives 1 >= 2, false, and the second gives true, so the search stops at
        // its second block and the count stays at 2.
        cancelling.cancel = [&] { return ++calls >= 2; };
        QVERIFY_THROWS_EXCEPTION(AlignedRetrievalCancelled,
                                 retrieve_aligned(file, rows, WIDTH, chunks, zero_centers(), views, cancelling));
        QCOMPARE(calls, 2);
        QVERIFY(!mapped(file));
        try {
            // The counter is still 2 from the search before, so the first question already
            // cancels. Catching by the base type shows that cancellation also carries a message
            // for callers that handle errors in general.
            retrieve_aligned(file, rows, WIDTH, chunks, zero_centers(), views, cancelling);
        } catch (const AlignedRetrievalError& e) {
            QCOMPARE(e.message(), QStringLiteral("Aligned semantic retrieval was cancelled."));
        }
    }

    void centring_by_row_language()
    {
        // Rows in German are centred with the German passage centre e0; the view is e1.
        SemanticLanguageCenters centers = zero_centers();
        // Entry 4 is German's place in the language list. The other centres stay zero, so the
        // English row is scored uncentred.
        centers.passage_centers[4] = {1, 0, 0, 0};
        const QString file = path("centred.f16");
        write_vectors(file, {{1, 1, 0, 0}, {1, 1, 0, 0}, {2, 0, 0, 0}});
        const AlignedRetrievalResult r = retrieve_aligned(
            file, 3, WIDTH, {chunk("a", 1, "de"), chunk("b", 1, "en"), chunk("c", 1, "de_CH")}, centers,
            {view("primary:0", {0, 1, 0, 0})}, {});
        // Rows arrive ordered by score, so they are keyed by index before each is compared with
        // its own expected value.
        std::map<qint64, double> by_row;
        for (const auto& row : r.views[0].top_rows)
            by_row[row.row_index] = row.score;
        // Both (1,1) rows have the unit form (u, u) with u = 0.7071. The German one loses e0 and
        // becomes (-0.2929, 0.7071), of length 0.7654, so it scores 0.7071 / 0.7654 = 0.924
        // against e1. The English one keeps 0.7071.
        const double u = 1.0 / std::sqrt(2.0);
        QVERIFY(std::abs(by_row[0] - u / std::sqrt((u - 1) * (u - 1) + u * u)) < 1e-5);
        QVERIFY(std::abs(by_row[1] - u) < 1e-5);
        // A row that is its language's centre keeps its unit row.
        QVERIFY(std::abs(by_row[2] - 0.0) < 1e-6);
    }

    void corroboration_and_percentiles()
    {
        // Source 1: four focus buckets scoring 1.0, 0.8, 0.6 and 0.0 (pages 1-4), plus a second row on
        // page 1. Source 2: two rows on one page within the window. Source 3: two pages within it.
        const QString file = path("sources.f16");
        // Rows need not have unit length: {4, 3} has length 5 and scores 0.8, {3, 4} scores 0.6.
        // Such small integers and 0.96875 are exact as halves. The last row scores 0.58 / 0.996 =
        // 0.582, which is 0.018 below the 0.6 of its source's other page.
        write_vectors(file, {{1, 0, 0, 0}, {4, 3, 0, 0}, {3, 4, 0, 0}, {0, 1, 0, 0}, {0.96875f, 0.25f, 0, 0},
                             {0.6f, 0.8f, 0, 0}, {0.6f, 0.8f, 0, 0}, {0.6f, 0.8f, 0, 0}, {0.58f, 0.81f, 0, 0}});
        const std::vector<AlignedChunkRecord> chunks{chunk("1", 1), chunk("1", 2), chunk("1", 3), chunk("1", 4),
                                                     chunk("1", 1), chunk("2", 5), chunk("2", 5), chunk("3", 1),
                                                     chunk("3", 2)};
        AlignedRetrievalOptions options;
        options.top_k = 1000;
        const AlignedRetrievalResult r = retrieve_aligned(file, 9, WIDTH, chunks, zero_centers(),
                                                          {view("primary:0", {1, 0, 0, 0})}, options);
        QCOMPARE(r.sources.size(), size_t(3));
        const AlignedSourceEvidence& first = r.sources[0];
        QCOMPARE(first.source_key, QStringLiteral("project-source:1"));
        // Bucket maxima 1.0, 0.8, 0.6, 0.0: the 90th percentile lies at 2.7 of the sorted values,
        // 0.8 + 0.7 * (1.0 - 0.8) = 0.94; robust 0.7 * 1.0 + 0.3 * 0.94 = 0.982.
        QVERIFY(std::abs(first.maximum - 1.0) < 1e-6);
        QVERIFY(std::abs(first.percentile_90 - 0.94) < 1e-6);
        QVERIFY(std::abs(first.consensus_score - 0.982) < 1e-6);
        // With a single view the consensus over views equals that view's own robust score.
        QVERIFY(std::abs(first.view_scores[0].robust_score - 0.982) < 1e-6);
        // Only the page-1 row at 1.0 lies within 0.05 of the maximum; the 0.968 row shares its bucket.
        QCOMPARE(first.distinct_focus_rows, 1);
        QVERIFY(!first.corroborated);
        QCOMPARE(first.corroborating_rows.front().row_index, 0);

        // Returns a copy of the source with the given key, or a default-constructed one when no
        // source has it.
        const auto find = [&](const char* key) {
            for (const auto& s : r.sources) {
                if (s.source_key == QLatin1String(key))
                    return s;
            }
            return AlignedSourceEvidence{};
        };
        // Both rows of this source have the same page and type, so they fall into one bucket, and
        // a second row from the same place does not count as support.
        const AlignedSourceEvidence one_page = find("project-source:2");
        QCOMPARE(one_page.distinct_focus_rows, 1);
        QCOMPARE(one_page.distinct_pages, 1);
        QVERIFY(!one_page.corroborated);
        const AlignedSourceEvidence two_pages = find("project-source:3");
        QCOMPARE(two_pages.distinct_focus_rows, 2);
        QCOMPARE(two_pages.distinct_pages, 2);
        QVERIFY(two_pages.corroborated);

        // A narrower window leaves the second page out; a minimum above it too.
        options.corroboration_window = 0.01;
        // The gap of 0.018 exceeds 0.01. Source 3 stands at index 2: its 90th percentile is 0.598
        // and its robust score 0.7 * 0.6 + 0.3 * 0.598 = 0.5995, just under the 0.6 of source 2.
        QVERIFY(!retrieve_aligned(file, 9, WIDTH, chunks, zero_centers(), {view("primary:0", {1, 0, 0, 0})}, options)
                     .sources[2]
                     .corroborated);
        // The window goes back to 0.05, so only the minimum can now exclude the row at 0.582.
        options.corroboration_window = 0.05;
        options.minimum_corroboration_score = 0.59;
        for (const auto& s :
             retrieve_aligned(file, 9, WIDTH, chunks, zero_centers(), {view("primary:0", {1, 0, 0, 0})}, options).sources) {
            if (s.source_key == u"project-source:3")
                QVERIFY(!s.corroborated);
        }

        // top_k above the supported count returns every row, best first, ties by position.
        const auto& top = r.views[0].top_rows;
        QCOMPARE(top.size(), size_t(9));
        // The rows of sources 2 and 3 stored as {0.6, 0.8} score the same, so the rule for ties is
        // really exercised.
        for (size_t i = 1; i < top.size(); ++i)
            QVERIFY(top[i - 1].score > top[i].score
                    || (top[i - 1].score == top[i].score && top[i - 1].row_index < top[i].row_index));
        QCOMPARE(r.consensus_top_rows.size(), size_t(9));
        QCOMPARE(r.top_source_key, std::optional<QString>(QStringLiteral("project-source:1")));
        QCOMPARE(r.primary_source_key, std::optional<QString>(QStringLiteral("project-source:1")));
        // Without an intent view there is nothing to agree with, so the agreement is absent and
        // not false.
        QVERIFY(!r.intent_source_key);
        QVERIFY(!r.primary_intent_agreement);
    }

    void contrast_gains()
    {
        const QString file = path("contrast.f16");
        write_vectors(file, {{1, 0, 0, 0}, {0, 1, 0, 0}, {3, 4, 0, 0}});
        const std::vector<AlignedChunkRecord> chunks{chunk("a", 1), chunk("b", 1), chunk("c", 1)};
        // The component view has weight zero but is no contrast, so no gain is computed and the
        // ranking score equals the plain score.
        const AlignedRetrievalResult plain = retrieve_aligned(
            file, 3, WIDTH, chunks, zero_centers(),
            {view("primary:0", {1, 0, 0, 0}), view("intent:1", {1, 0, 0, 0}, "intent"), view("component:2", {0, 1, 0, 0}, "component", 0.0)});
        for (const auto& row : plain.consensus_top_rows) {
            QVERIFY(!row.specificity_gain);
            QCOMPARE(*row.ranking_score, row.score);
        }
        for (const auto& s : plain.sources)
            QVERIFY(!s.specificity_gain);
        // The primary and intent views hold the same vector and so pick the same source.
        QCOMPARE(plain.primary_intent_agreement, std::optional<bool>(true));

        // A contrast view works through the gain and not through its weight, which is zero here.
        // The gain is the query score less the contrast score, and the ranking score adds it to
        // the query score.
        const AlignedRetrievalResult contrasted = retrieve_aligned(
            file, 3, WIDTH, chunks, zero_centers(),
            {view("primary:0", {1, 0, 0, 0}), view("contrast:1", {0, 1, 0, 0}, "contrast", 0.0)});
        std::map<qint64, AlignedRowScore> rows;
        for (const auto& row : contrasted.consensus_top_rows)
            rows[row.row_index] = row;
        // Row 1 scores 0 under the query and 1 under the contrast: gain -1, ranking -1.
        QVERIFY(std::abs(*rows[1].specificity_gain + 1.0) < 1e-6);
        QVERIFY(*rows[1].ranking_score < rows[1].score);
        QVERIFY(std::abs(*rows[2].specificity_gain - (0.6 - 0.8)) < 1e-6);
        // Row 0 scores 1 with gain 1 and ranks at 2; row 2 scores 0.6 with gain -0.2 and ranks at
        // 0.4; row 1 ranks at -1. This gives the order 0, 2, 1 and puts source b last.
        QVERIFY(std::abs(*rows[0].ranking_score - 2.0) < 1e-6);
        QCOMPARE(contrasted.consensus_top_rows[0].row_index, 0);
        QCOMPARE(contrasted.consensus_top_rows[1].row_index, 2);
        QVERIFY(contrasted.sources.back().specificity_gain.has_value());
        QCOMPARE(contrasted.sources.back().source_key, QStringLiteral("project-source:b"));
    }

    // A backup or sync tool rewrites the vector file in place (cuts it to half its length, then
    // writes the rest back) while searches run in another process. No search ends that process:
    // the rows of the half that was never cut score as they did, rows the file no longer held when
    // they were read score as damage (-1), and the search answers. Bounded: at most 400 searches
    // or 60 s, ending early once several searches met a cut.
    void searches_survive_a_file_rewritten_in_place()
    {
        // This slot plays both parts. The variable is set only for the child started further down,
        // which then searches the named file; without it the slot runs as the parent that rewrites
        // the file.
        const QString child_file = qEnvironmentVariable("VELMORAN_REWRITTEN_VECTORS");
        if (!child_file.isEmpty()) {
            // The baseline must come from the whole file, so it is computed before "ready" is
            // printed, which the parent waits for before its first cut.
            const std::vector<double> baseline = rewrite_scores(child_file);
            std::printf("ready\n");
            // Output to a pipe is buffered. Without the flush the word would stay in the child
            // while the parent waits for it.
            std::fflush(stdout);
            QElapsedTimer clock;
            clock.start();
            int searches = 0;
            int cut = 0;
            while (searches < 400 && cut < 20 && clock.elapsed() < 60000) {
                ++searches;
                std::vector<double> scores;
                try {
                    scores = rewrite_scores(child_file);
                } catch (const AlignedRetrievalError& refused) {
                    // Found cut short before any row was read: refused as a file of the wrong size.
                    QCOMPARE(refused.message(), QStringLiteral("Aligned vector file has the wrong size."));
                    // A refused search counts towards the 400 but not as one that met a cut,
                    // because no row was read.
                    continue;
                }
                bool met_cut = false;
                for (qint64 i = 0; i < REWRITE_ROWS; ++i) {
                    // Rows below 8192 lie before the cut and must keep their scores. Later rows
                    // may hold their score or the damage score, depending on when they were read.
                    if (i < REWRITE_ROWS / 2)
                        QCOMPARE(scores[size_t(i)], baseline[size_t(i)]);
                    met_cut = met_cut || scores[size_t(i)] == -1.0;
                }
                // Counts searches and not rows: one damaged row or thousands add one.
                cut += met_cut ? 1 : 0;
            }
            std::printf("searches %d cut %d\n", searches, cut);
            std::fflush(stdout);
            return;
        }

        const QString file = path("rewritten.f16");
        QRandomGenerator rng(11);
        auto rows = std::vector<std::vector<float>>(size_t(REWRITE_ROWS), std::vector<float>(size_t(REWRITE_WIDTH)));
        for (auto& row : rows)
            for (float& x : row)
                x = float(rng.generateDouble() - 0.5);
        write_vectors(file, rows);
        QFile source(file);
        QVERIFY(source.open(QIODevice::ReadOnly));
        // The full content stays in memory, because after a cut the file itself can no longer
        // supply its second half.
        const QByteArray bytes = source.readAll();
        source.close();

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELMORAN_REWRITTEN_VECTORS"), file);
        child.setProcessEnvironment(environment);
        // Naming the slot as an argument makes the child run this test alone.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("searches_survive_a_file_rewritten_in_place")});
        QVERIFY(child.waitForStarted(10000));
        QByteArray output;
        QElapsedTimer clock;
        clock.start();
        // Ends also when the child has exited or a minute has passed, so a child that fails early
        // does not hang the parent.
        while (!output.contains("ready") && child.state() == QProcess::Running && clock.elapsed() < 60000) {
            child.waitForReadyRead(100);
            output += child.readAllStandardOutput();
        }
        // The rewriting process: cut to half, write the rest back, as long as the searches run.
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const qint64 half = bytes.size() / 2;
        while (child.state() == QProcess::Running && clock.elapsed() < 120000) {
            QCOMPARE(::ftruncate(fd, half), 0);
            // Serves as a pause of up to 2 ms that leaves the file short for the child to meet,
            // and ends at once when the child exits.
            child.waitForFinished(2);
            // Writing at the offset of the cut grows the file back to its full size, so each round
            // ends with the original content.
            QCOMPARE(::pwrite(fd, bytes.constData() + half, size_t(bytes.size() - half), half), ssize_t(bytes.size() - half));
            child.waitForFinished(2);
        }
        ::close(fd);
        // The state is looked at first because waitForFinished returns false for a process that
        // has already finished.
        const bool ended = child.state() == QProcess::NotRunning || child.waitForFinished(10000);
        if (!ended) {
            child.kill();
            child.waitForFinished(10000);
        }
        output += child.readAllStandardOutput();
        const QByteArray errors = child.readAllStandardError();
        QVERIFY2(ended, "the searches did not end");
        // A child killed by a signal, such as SIGBUS from reading a mapped page past the end of a
        // cut file, reports a crash here. A failed check in the child gives a non-zero exit code,
        // and its output is passed on in the message.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 (output + errors + "\nexit status " + QByteArray::number(int(child.exitStatus())) + ", code "
                  + QByteArray::number(child.exitCode()))
                     .constData());
        // The counts are searched for in the whole output, since the child's test framework prints
        // its own lines around them.
        const QRegularExpressionMatch counts =
            QRegularExpression(QStringLiteral("searches (\\d+) cut (\\d+)")).match(QString::fromLatin1(output));
        QVERIFY2(counts.hasMatch(), output.constData());
        qInfo("%s", qPrintable(counts.captured(0)));
        // The rewriting was met, so the reads were tried on a file cut under them.
        QVERIFY2(counts.captured(2).toInt() > 0, output.constData());
    }

    void eligible_rows_and_keys()
    {
        const QString file = path("keys.f16");
        write_vectors(file, {at(0.9f), at(0.8f), at(0.7f)});
        std::vector<AlignedChunkRecord> chunks{chunk("p", 3, "en", "  Note "), chunk("x", std::nullopt), chunk("y", 2)};
        // Walks down the fallbacks for the source key: row 0 has a project source id, row 1 only a
        // source id, and row 2 neither, so it is named by its row index.
        chunks[1].project_source_id.reset();
        chunks[1].source_id = QStringLiteral("42");
        chunks[1].row_id = 7;
        chunks[1].content_type.reset();
        chunks[2].project_source_id.reset();
        AlignedRetrievalOptions options;
        // The list is unordered and names row 1 twice, but counts as two rows. Row 0 has the best
        // cosine, 0.9, and is left out, so row 1 must come first.
        options.eligible_rows = std::vector<qint64>{2, 1, 1};
        const AlignedRetrievalResult r = retrieve_aligned(file, 3, WIDTH, chunks, zero_centers(),
                                                          {view("primary:0", {1, 0, 0, 0})}, options);
        QCOMPARE(r.eligible_row_count, 2);
        QCOMPARE(r.views[0].top_rows.size(), size_t(2));
        const AlignedRowScore& best = r.views[0].top_rows[0];
        QCOMPARE(best.row_index, 1);
        QCOMPARE(best.row_id, 7);
        QCOMPARE(best.source_key, QStringLiteral("source:42"));
        QCOMPARE(best.focus_key, QStringLiteral("source:42|page:none|type:unknown"));
        QCOMPARE(r.views[0].top_rows[1].source_key, QStringLiteral("row:2"));
        // No row id was set for this chunk, so the row index stands in for it.
        QCOMPARE(r.views[0].top_rows[1].row_id, 2);
        options.eligible_rows = std::vector<qint64>{0};
        // The content type "  Note " appears in the focus key trimmed and in lower case.
        QCOMPARE(retrieve_aligned(file, 3, WIDTH, chunks, zero_centers(), {view("primary:0", {1, 0, 0, 0})}, options)
                     .views[0]
                     .top_rows[0]
                     .focus_key,
                 QStringLiteral("project-source:p|page:3|type:note"));
    }
};

// Creates a QCoreApplication without a display; the rewriting test needs it to find the path of
// its own program.
QTEST_GUILESS_MAIN(TestSemanticAlignedRetrieval)
#include "test_semantic_aligned_retrieval.moc"
