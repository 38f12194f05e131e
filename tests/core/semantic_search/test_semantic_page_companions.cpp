/*
 * Checks how a search finds a passage that says the same thing as a hit, on the same page but in
 * another language. Candidate rows are first picked from the stored records by query, anchor rows
 * and language, with no worker involved; validation then embeds passages and compares their
 * vectors. A scripted worker replaces the model and looks vectors up by exact text, so the
 * similarities are chosen inputs. Its call counters also show when no model call was made.
 */
#include "core/semantic_search/semantic_page_companions.h"

#include "support/scripted_semantic_worker.h"

#include <QTest>

#include <cmath>
#include <map>

using namespace velmoran;
using namespace velmoran::semantic_search;
using velmoran::test::ScriptedSemanticWorker;

namespace {

using Json = nlohmann::ordered_json;

// The axes have separate roles: the low ones carry chosen similarities, axis 6 takes the remainder
// that brings a vector to length one, and axis 7 belongs to texts without a vector of their own.
constexpr int WIDTH = 8;
constexpr int REST_AXIS = 6;

// Zero centres leave nothing to subtract from a vector, and the same calibration of 1.0 stands for
// all 8 x 8 language pairs, so no language is favoured in the scores.
SemanticLanguageCenters centers()
{
    SemanticLanguageCenters c;
    c.languages = SUPPORTED_ALIGNMENT_LANGUAGES;
    c.dimensions = WIDTH;
    c.query_centers.assign(8, AlignmentVector(WIDTH, 0.0));
    c.passage_centers.assign(8, AlignmentVector(WIDTH, 0.0));
    c.pair_calibrations.assign(8, std::vector<double>(8, 1.0));
    return c;
}

// Puts the given values on the first axes and fills axis 6 until the length is one. For {0.70,
// 0.66} the squares sum to 0.9256, so axis 6 gets sqrt(0.0744), about 0.273. The dot product with
// a vector that lies wholly on axis 0 is then 0.70. At most WIDTH values may be passed, and one
// given for axis 6 is overwritten.
EmbeddingVector unit(std::vector<double> leading)
{
    EmbeddingVector v(WIDTH, 0.0f);
    double norm = 0.0;
    for (size_t i = 0; i < leading.size(); ++i) {
        v[i] = float(leading[i]);
        norm += leading[i] * leading[i];
    }
    // The clamp matters when rounding takes the sum of squares slightly above one: the root of a
    // negative number would be NaN and spoil each later comparison.
    v[REST_AXIS] = float(std::sqrt(std::max(0.0, 1.0 - norm)));
    return v;
}

// The returned function owns a copy of the map, so it stays valid after the caller's map is gone.
// A text missing from the map gets the axis 7 vector, which is orthogonal to vectors built from
// axes 0, 1 and 6.
ScriptedSemanticWorker::EmbedFunction table(std::map<QString, EmbeddingVector> vectors)
{
    return [vectors](const QStringList& texts, bool) {
        std::vector<EmbeddingVector> out;
        for (const QString& t : texts) {
            const auto it = vectors.find(t);
            out.push_back(it != vectors.end() ? it->second : unit({0, 0, 0, 0, 0, 0, 0, 1}));
        }
        return out;
    };
}

// A missing source is stored as JSON null under both id keys, which carry the same number
// otherwise.
Json row(const QString& text, const char* language, std::optional<qint64> source, std::optional<qint64> page)
{
    Json record{{"project_source_id", source ? Json(*source) : Json()},
                {"source_id", source ? Json(*source) : Json()},
                {"source_language", language},
                {"content_type", "pdf_text"},
                {"chunk_text", text.toStdString()}};
    // A row without a page lacks the key altogether instead of holding null.
    if (page)
        record["page_number"] = *page;
    return record;
}

// The English sentence holds both words of the query "sea walls", the German one says the same
// without sharing them, and the third is about something else.
const QString ENGLISH = QStringLiteral("New sea walls protect the old harbour town against the winter storm floods.");
const QString GERMAN = QStringLiteral("Neue Deiche schützen die alte Hafenstadt vor den winterlichen Sturmfluten.");
const QString ORDINARY = QStringLiteral("The museum of the town opened a new exhibition about local fishing boats.");

// Sets the text and score alone; a test that needs a rank adds it afterwards.
FocusedPassageEvidence raw(const QString& text, double score)
{
    FocusedPassageEvidence evidence;
    evidence.passage_text = text;
    evidence.full_query_score = score;
    return evidence;
}

} // namespace

class TestSemanticPageCompanions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void candidate_rows_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QList<qint64>>("expected");
        QTest::newRow("same page of the same source") << "sea walls" << "en" << QList<qint64>{1};
        // "the" is a stop word, which leaves the single term "walls", and one term is too little
        // to look for companions.
        QTest::newRow("one term after stop words") << "the walls" << "en" << QList<qint64>{};
        QTest::newRow("unsupported language") << "sea walls" << "xx" << QList<qint64>{};
        // The anchor is English; for a German query it anchors nothing.
        QTest::newRow("anchor in another language") << "sea walls" << "de" << QList<qint64>{};
    }
    void candidate_rows()
    {
        QFETCH(QString, query);
        QFETCH(QString, language);
        QFETCH(QList<qint64>, expected);
        // Against row 1, rows 2 to 5 each differ in one condition: source, missing page, language
        // or page number. A row that slips into the result therefore points to the condition that
        // failed.
        const ChunkRecords records{
            row(ENGLISH, "en", 1, 3),
            row(GERMAN, "de", 1, 3),            // the companion
            row(GERMAN, "de", 2, 3),            // same page number, another source
            row(GERMAN, "de", 1, std::nullopt), // no page
            row(ORDINARY, "en", 1, 3),          // the query's language
            row(GERMAN, "de", 1, 4),            // another page
        };
        // Anchor 99 lies beyond the six records and has to be passed over without disturbing
        // anchor 0.
        const auto rows = _parallel_page_candidate_rows(query, records, {0, 99}, language);
        QCOMPARE(QList<qint64>(rows.begin(), rows.end()), expected);
    }

    void candidate_rows_are_bounded_in_row_order()
    {
        ChunkRecords records{row(ENGLISH, "en", 1, 3)};
        // All 30 rows qualify, so the limit alone decides: rows 1 to 24 are kept and 25 to 30 are
        // dropped.
        for (int i = 0; i < 30; ++i)
            records.push_back(row(GERMAN, "de", 1, 3));
        const auto rows = _parallel_page_candidate_rows("sea walls", records, {0}, "en");
        QCOMPARE(rows.size(), size_t(24));
        QCOMPARE(*rows.begin(), qint64(1));
        QCOMPARE(*rows.rbegin(), qint64(24));
    }

    // The candidate's vector lies at `anchor` to the anchor's and at `ordinary` to an ordinary
    // English passage of the page.
    void validation_data()
    {
        QTest::addColumn<double>("anchor");
        QTest::addColumn<double>("ordinary"); // negative: no ordinary passage
        QTest::addColumn<double>("raw_score"); // negative: no raw evidence
        QTest::addColumn<bool>("accepted");
        // These two rows enclose the required lead over ordinary passages: 0.70 - 0.67 = 0.03 is
        // too little, 0.70 - 0.66 = 0.04 is enough.
        QTest::newRow("0.70 against 0.67") << 0.70 << 0.67 << 0.5 << false;
        QTest::newRow("0.70 against 0.66") << 0.70 << 0.66 << 0.5 << true;
        // With no ordinary passage to beat, a floor on the similarity itself decides, and it lies
        // between 0.65 and 0.665.
        QTest::newRow("0.65 alone") << 0.65 << -1.0 << 0.5 << false;
        QTest::newRow("0.665 alone") << 0.665 << -1.0 << 0.5 << true;
        // A similarity of 0.95 does not make up for a weak or missing score of the candidate's own
        // against the query.
        QTest::newRow("raw score 0.19") << 0.95 << -1.0 << 0.19 << false;
        QTest::newRow("never scored by the focus") << 0.95 << -1.0 << -1.0 << false;
    }
    void validation()
    {
        QFETCH(double, anchor);
        QFETCH(double, ordinary);
        QFETCH(double, raw_score);
        QFETCH(bool, accepted);
        ChunkRecords records{row(ENGLISH, "en", 1, 3), row(GERMAN, "de", 1, 3)};
        FocusedPassageEvidenceSink evidence{{0, raw(ENGLISH, 0.8)}};
        if (raw_score >= 0.0) {
            FocusedPassageEvidence own = raw(GERMAN, raw_score);
            // A rank other than the default shows below that the companion inherits it from the
            // candidate's raw evidence.
            own.candidate_rank = 3;
            evidence[1] = own;
        }
        // The anchor lies on axis 0 and the ordinary passage on axis 1, so the candidate's first
        // two values are its similarities to them. A negative `ordinary` becomes 0 here, and the
        // passage itself is left out below.
        std::map<QString, EmbeddingVector> vectors{{ENGLISH, unit({1.0})},
                                                   {GERMAN, unit({anchor, std::max(0.0, ordinary)})}};
        if (ordinary >= 0.0) {
            records.push_back(row(ORDINARY, "en", 1, 3));
            evidence[2] = raw(ORDINARY, 0.1);
            vectors[ORDINARY] = unit({0.0, 1.0});
        }
        ScriptedSemanticWorker worker(table(vectors));
        const auto companions = _validated_parallel_page_companions("sea walls", records, {0}, {1}, evidence, worker,
                                                                    centers(), "en", "E5L_QINT8", {});
        QCOMPARE(companions.contains(1), accepted);
        // Accepted or rejected, each case costs one batch, and it is embedded in passage mode, not
        // query mode.
        QCOMPARE(worker.calls.size(), size_t(1));
        QVERIFY(!worker.calls.front().query);
        if (accepted) {
            const FocusedPassageEvidence& companion = companions.at(1);
            QCOMPARE(companion.evidence_tier, 1);
            QCOMPARE(companion.candidate_rank, 3);
            QCOMPARE(companion.passage_text, GERMAN);
            QVERIFY(companion.independent_semantic);
            QVERIFY(!companion.atomic_anchor);
        }
    }

    void nothing_to_validate_makes_no_model_call_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QList<qint64>>("anchors");
        QTest::addColumn<QList<qint64>>("candidates");
        QTest::newRow("unsupported language") << "xx" << QList<qint64>{0} << QList<qint64>{1};
        // Anchor 7 and candidate 42 point outside the two records, so one side of the comparison
        // is empty and there is nothing to embed.
        QTest::newRow("no anchor page") << "en" << QList<qint64>{7} << QList<qint64>{1};
        QTest::newRow("no candidate inside the index") << "en" << QList<qint64>{0} << QList<qint64>{42};
    }
    void nothing_to_validate_makes_no_model_call()
    {
        QFETCH(QString, language);
        QFETCH(QList<qint64>, anchors);
        QFETCH(QList<qint64>, candidates);
        const ChunkRecords records{row(ENGLISH, "en", 1, 3), row(GERMAN, "de", 1, 3)};
        const FocusedPassageEvidenceSink evidence{{0, raw(ENGLISH, 0.8)}, {1, raw(GERMAN, 0.6)}};
        // An empty table still answers every text with the fallback vector, so an unwanted call
        // would not fail by itself; the counter at the end reveals it.
        ScriptedSemanticWorker worker(table({}));
        const auto companions = _validated_parallel_page_companions(
            "sea walls", records, std::vector<qint64>(anchors.begin(), anchors.end()),
            std::set<qint64>(candidates.begin(), candidates.end()), evidence, worker, centers(), language,
            std::nullopt, {});
        QVERIFY(companions.empty());
        QCOMPARE(worker.embed_calls.load(), 0);
    }

    // A cancel stops the search; any other worker failure is not softened into "no companion".
    void failures_propagate_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("cancel asked") << "cancel";
        QTest::newRow("worker cancelled") << "worker_cancelled";
        QTest::newRow("worker failed") << "worker_failed";
        QTest::newRow("wrong number of vectors") << "count";
    }
    void failures_propagate()
    {
        QFETCH(QString, failure);
        const ChunkRecords records{row(ENGLISH, "en", 1, 3), row(GERMAN, "de", 1, 3)};
        const FocusedPassageEvidenceSink evidence{{0, raw(ENGLISH, 0.8)}, {1, raw(GERMAN, 0.6)}};
        // The last return gives one vector fewer than there are texts, which would pair vectors
        // with the wrong passages if it were accepted.
        ScriptedSemanticWorker worker([&](const QStringList& texts, bool) -> std::vector<EmbeddingVector> {
            if (failure == u"worker_cancelled")
                throw SemanticWorkerCancelled();
            if (failure == u"worker_failed")
                throw SemanticWorkerError(QStringLiteral("The semantic worker stopped."));
            return std::vector<EmbeddingVector>(size_t(texts.size()) - 1, unit({1.0}));
        });
        const CancelCallback cancel = [&] { return failure == u"cancel"; };
        const auto run = [&] {
            return _validated_parallel_page_companions("sea walls", records, {0}, {1}, evidence, worker, centers(),
                                                       "en", std::nullopt, cancel);
        };
        // Both kinds of cancel reach the caller as the same exception, so the worker's own cancel
        // type is translated on the way, while a worker error keeps its type.
        if (failure == u"cancel" || failure == u"worker_cancelled")
            QVERIFY_THROWS_EXCEPTION(SemanticSearchCancelled, run());
        else if (failure == u"worker_failed")
            QVERIFY_THROWS_EXCEPTION(SemanticWorkerError, run());
        else
            QVERIFY_THROWS_EXCEPTION(SemanticSearchError, run());
        // A cancel that is already asked for is noticed before the model is called; the other
        // three failures arise inside the one call.
        QCOMPARE(worker.embed_calls.load(), failure == u"cancel" ? 0 : 1);
    }
};

// Nothing here paints or needs fonts, so a plain core application is enough.
QTEST_GUILESS_MAIN(TestSemanticPageCompanions)
#include "test_semantic_page_companions.moc"
