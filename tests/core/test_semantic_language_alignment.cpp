/*
 * Checks how per-language centres are built from anchor sentences, cached per worker, and used to
 * centre embeddings and decide the language of a query. Scripted workers return hand-made vectors,
 * so call counts, cache hits and scores can be worked out on paper; one test instead runs a real
 * worker process on a generated model. The centre cache outlives a single test, so it is emptied
 * before each one. Tests that need known scores hand in their own centres and bypass the cache.
 * The numeric tests recompute results step by step and demand exact equality.
 */
#include "core/semantic_language_alignment.h"

#include "support/scripted_semantic_worker.h"
#include "util/text.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>
#include <random>
#include <cmath>
#include <thread>

using namespace velmoran;
using velmoran::test::ScriptedSemanticWorker;

namespace {

// Layout of a scripted anchor vector: slots 0 to 7 for the language, 8 to 13 for the sentence, 14
// for a mix of both; slot 15 stays zero.
constexpr int WIDTH = 16;

// Anchor k of language l: mostly the sentence's own direction, partly the language's. Query and
// passage mode lean differently on the language so the two sets of centres differ.
std::vector<EmbeddingVector> anchor_vectors(const QStringList& texts, bool query)
{
    std::vector<EmbeddingVector> out;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        EmbeddingVector v(WIDTH, 0.0f);
        // The texts arrive grouped by language, six sentences to a language, so index 20 is
        // language 3, sentence 2. More than 48 texts would run the language index into the
        // sentence slots.
        const int language = int(i / 6);
        const int sentence = int(i % 6);
        v[size_t(language)] = query ? 0.6f : 0.5f;
        v[size_t(8 + sentence)] = 0.8f;
        // Makes the sentences of one language spread unevenly, and differently from language to
        // language: sentence 5 gives 0.0375 for language 0 but 0.3 for language 7. The vectors are
        // not unit length, so the code under test has to normalize them.
        v[14] = 0.05f * float(sentence + 1) * float(language + 1) / 8.0f;
        out.push_back(v);
    }
    return out;
}

// Centres that make the ranking of a query vector easy to read: language l's query centre is the
// unit vector e_l, so a query vector's score for l is its l-th value.
SemanticLanguageCenters axis_centers()
{
    SemanticLanguageCenters c;
    c.languages = SUPPORTED_ALIGNMENT_LANGUAGES;
    // Eight language axes plus a ninth slot that no centre touches. `scored` puts the remaining
    // length there, so padding a vector to unit length changes no language's score.
    c.dimensions = 9;
    for (int l = 0; l < 8; ++l) {
        AlignmentVector v(9, 0.0);
        v[size_t(l)] = 1.0;
        c.query_centers.push_back(v);
        c.passage_centers.push_back(v);
    }
    return c;
}

// Small centres near the origin, the same for queries and passages, as trained centres are.
SemanticLanguageCenters small_random_centers(int width, std::mt19937_64& random)
{
    // The generator comes in by reference and moves on with each draw, so a caller with a fixed
    // seed gets a repeatable sequence, but adding a draw here shifts the embeddings the caller
    // draws afterwards.
    std::normal_distribution<double> normal;
    SemanticLanguageCenters c;
    c.languages = SUPPORTED_ALIGNMENT_LANGUAGES;
    c.dimensions = width;
    for (int l = 0; l < 8; ++l) {
        AlignmentVector center(std::size_t(width), 0.0);
        for (double& x : center)
            x = 0.05 * normal(random);
        c.query_centers.push_back(center);
        c.passage_centers.push_back(center);
    }
    return c;
}

// A unit vector whose score against each language's axis centre is given (the rest padded).
EmbeddingVector scored(std::initializer_list<std::pair<const char*, double>> scores)
{
    EmbeddingVector v(9, 0.0f);
    double rest = 1.0;
    for (const auto& [code, score] : scores) {
        // Each code must be in SUPPORTED_ALIGNMENT_LANGUAGES: indexOf gives -1 for an unknown one,
        // which the cast turns into a huge index.
        v[size_t(SUPPORTED_ALIGNMENT_LANGUAGES.indexOf(QString::fromLatin1(code)))] = float(score);
        rest -= score * score;
    }
    // For en 0.7 and es 0.5 the rest is 1 - 0.49 - 0.25 = 0.26, so the ninth slot is about 0.51.
    // With unit length already reached, normalizing leaves the given scores as they are apart from
    // rounding. The max keeps a rounding error below zero from turning into NaN.
    v[8] = float(std::sqrt(std::max(0.0, rest)));
    return v;
}

// Passes every call to a real client and records the batches of `embed`.
class RecordingWorker : public SemanticWorker {
public:
    // Holds only a reference, so the inner worker must outlive this one. Spec and type identity
    // are forwarded too, which gives the wrapper the same cache signature as the worker it wraps.
    explicit RecordingWorker(SemanticWorker& inner) : _inner(inner) {}
    const SemanticModelSpec* spec() const override { return _inner.spec(); }
    SemanticWorkerTypeIdentity type_identity() const override { return _inner.type_identity(); }
    std::vector<EmbeddingVector> embed(const QStringList& texts, bool query = false) override
    {
        // Recorded before the call is passed on, so a batch that throws still counts.
        // `embed_array` calls are not recorded.
        batches.push_back({texts.size(), query});
        return _inner.embed(texts, query);
    }
    EmbeddingMatrix embed_array(const QStringList& texts, bool query = false) override
    {
        return _inner.embed_array(texts, query);
    }
    QStringList chunk(const QString& text) override { return _inner.chunk(text); }
    std::vector<QStringList> chunk_many(const QStringList& texts) override { return _inner.chunk_many(texts); }
    QString truncate(const QString& text, int maximum = 64) override { return _inner.truncate(text, maximum); }
    WorkerQueryTokenStats query_token_stats(const QString& text) override { return _inner.query_token_stats(text); }
    json::Json health() override { return _inner.health(); }
    void close() override { _inner.close(); }

    std::vector<std::pair<qsizetype, bool>> batches;

private:
    SemanticWorker& _inner;
};

} // namespace

// Qt Test runs the private slots as tests; `init` is run before each of them and before each data
// row, and `language_decisions_data` supplies the rows of `language_decisions`.
class TestSemanticLanguageAlignment : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Without this, a test could get centres cached by an earlier one whose worker has the same
    // signature, and its embed counts would be too low.
    void init() { clear_language_center_cache(); }

    void builds_centres_from_anchors_in_order()
    {
        ScriptedSemanticWorker worker(anchor_vectors);
        const auto centers = get_language_centers(worker);
        QCOMPARE(worker.calls.size(), size_t(2));
        QVERIFY(worker.calls[0].query);
        QVERIFY(!worker.calls[1].query);
        // The flattened anchor table must match the batch in order as well as content, because
        // vectors are assigned to languages by position alone. The two checks on first and last
        // text pin the ends of the table: a changed anchor sentence would change the centres.
        QStringList expected;
        for (const auto& [language, sentences] : LANGUAGE_ALIGNMENT_ANCHORS())
            expected += sentences;
        QCOMPARE(expected.size(), 48);
        QCOMPARE(expected.first(), QStringLiteral("The door is open and the room is quiet."));
        QCOMPARE(expected.last(), QStringLiteral("時間がたつと小さな変化に気づくことがあります。"));
        QCOMPARE(worker.calls[0].texts, expected);
        QCOMPARE(worker.calls[1].texts, expected);
        QCOMPARE(centers->languages, SUPPORTED_ALIGNMENT_LANGUAGES);
        QCOMPARE(centers->dimensions, WIDTH);
        for (int l = 0; l < 8; ++l) {
            // A language paired with itself is calibrated to 1, and a centre has unit length.
            // QCOMPARE allows doubles a tiny relative difference, so this is not a bit-for-bit
            // check.
            QCOMPARE(centers->pair_calibrations[size_t(l)][size_t(l)], 1.0);
            QCOMPARE(exact_dot(centers->query_centers[size_t(l)], centers->query_centers[size_t(l)]), 1.0);
        }
        QVERIFY(centers->query_centers[0] != centers->passage_centers[0]);
        // A second call is a cache hit.
        QCOMPARE(get_language_centers(worker).get(), centers.get());
        QCOMPARE(worker.embed_calls.load(), 2);
        // The second argument forces a rebuild, which costs two more batches. Comparing addresses
        // is sound because `centers` still holds the old object, so the new one cannot reuse its
        // memory.
        QVERIFY(get_language_centers(worker, true).get() != centers.get());
        QCOMPARE(worker.embed_calls.load(), 4);
    }

    void median_of_six()
    {
        // Sorted, the six values are 0.1, 0.2, 0.3, 0.5, 0.7, 0.9; an even count takes the mean of
        // the middle two, (0.3 + 0.5) / 2 = 0.4. An odd count takes the middle value itself.
        QCOMPARE(_alignment_median({0.9, 0.1, 0.5, 0.3, 0.7, 0.2}), 0.4);
        QCOMPARE(_alignment_median({0.3, 0.1, 0.2}), 0.2);
    }

    void refuses_wrong_batches_and_caches_nothing()
    {
        // Captured by reference, so the same worker can first answer one vector short and later
        // answer in full, under an unchanged cache signature.
        int vectors = 47;
        ScriptedSemanticWorker worker([&](const QStringList& texts, bool query) {
            auto out = anchor_vectors(texts, query);
            out.resize(size_t(vectors));
            return out;
        });
        try {
            get_language_centers(worker);
            QFAIL("47 anchor vectors were accepted");
        } catch (const SemanticArgumentError& e) {
            QCOMPARE(e.message(), QStringLiteral("Semantic worker returned the wrong anchor batch length."));
        }
        vectors = 48;
        get_language_centers(worker);
        // One call from the refused attempt, which stops at the query batch, plus two from the
        // successful build. A count of 1 would mean that the failed attempt had left something in
        // the cache.
        QCOMPARE(worker.embed_calls.load(), 3);
    }

    void cache_keeps_four_signatures()
    {
        std::vector<std::unique_ptr<ScriptedSemanticWorker>> workers;
        // The name given to the worker becomes part of its signature, so these five workers take
        // five separate cache entries although their vectors are identical.
        for (int i = 0; i < 5; ++i)
            workers.push_back(std::make_unique<ScriptedSemanticWorker>(anchor_vectors, QStringLiteral("W%1").arg(i)));
        for (int i = 0; i < 4; ++i)
            get_language_centers(*workers[size_t(i)]);
        get_language_centers(*workers[0]); // most recent now; W1 is the least recently used
        get_language_centers(*workers[4]);
        // W1 was evicted when W4 came in, leaving W2, W3, W0, W4 from oldest to newest. W0 and W2
        // are then asked for first: fetching W1 evicts another entry, and doing that earlier could
        // push out one that is still to be checked.
        const int before = workers[1]->embed_calls.load();
        get_language_centers(*workers[0]);
        get_language_centers(*workers[2]);
        QCOMPARE(workers[0]->embed_calls.load(), 2);
        QCOMPARE(workers[2]->embed_calls.load(), 2);
        get_language_centers(*workers[1]);
        QCOMPARE(workers[1]->embed_calls.load(), before + 2);

        // The model's identity is part of the signature.
        SemanticModelSpec spec = MODEL_SPECS().front();
        workers[0]->model_spec = &spec;
        // The signature lists module, type name, model code, revision and dimensions in that
        // order. A change in any of these parts gives a different key, so centres of one model are
        // not served for another.
        QCOMPARE(language_center_signature(*workers[0]),
                 (QStringList{"tests.support.scripted_semantic_worker", "W0", to_string(spec.code), spec.revision,
                              QString::number(spec.embedding_dimensions)}));
        // Clearing with a worker drops that worker's entry, so W2 goes from 2 embed calls to 4.
        // Without the clearing, W2 would still be a hit here, since only W3 was evicted by the
        // return of W1.
        clear_language_center_cache(workers[2].get());
        get_language_centers(*workers[2]);
        QCOMPARE(workers[2]->embed_calls.load(), 4);
    }

    void slow_build_does_not_block_a_hit()
    {
        ScriptedSemanticWorker fast(anchor_vectors, QStringLiteral("Fast"));
        get_language_centers(fast);
        // The slow build is held inside its embedding until the hit has been answered; a hit that
        // waited for it would only return once the hold gives up, after the build had finished.
        std::atomic<bool> embedding{false};
        // These flags are written on one thread and read on the other, hence atomic. `embedding`
        // says that the build has reached its worker, `release` lets it go on, `built` says that
        // the hold has ended.
        std::atomic<bool> release{false};
        std::atomic<bool> built{false};
        ScriptedSemanticWorker slow(
            [&](const QStringList& texts, bool query) {
                embedding = true;
                // Holds for at most 12000 waits of 5 ms, about 60 seconds, so a blocked hit ends
                // in a failed check rather than a hang. The passage batch passes straight through,
                // because `release` is set by then.
                for (int i = 0; i < 12000 && !release.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                built = true;
                return anchor_vectors(texts, query);
            },
            QStringLiteral("Slow"));
        std::thread builder([&] { get_language_centers(slow); });
        QTRY_VERIFY_WITH_TIMEOUT(embedding.load(), 60000);
        get_language_centers(fast);
        // Read before `release` is set, otherwise the builder could finish in between and spoil
        // the answer. The check itself waits until after the join: a failing QVERIFY returns from
        // the test, and destroying a thread that is still joinable ends the program.
        const bool hit_before_build = !built.load();
        release = true;
        builder.join();
        QVERIFY(hit_before_build);
        QCOMPARE(fast.embed_calls.load(), 2);
    }

    void centring()
    {
        const SemanticLanguageCenters c = axis_centers();
        // A vector equal to its centre has nothing left once the centre is removed.
        const AlignmentVector same = center_and_l2_normalize_embedding({0, 0, 0, 0, 2, 0, 0, 0, 0}, "DE", c, true);
        // The input is first scaled to e_4, which is also the German centre, so the residual is
        // zero and cannot be normalized. The unit vector is returned in its place. The upper-case
        // code is accepted as "de".
        QCOMPARE(same, (AlignmentVector{0, 0, 0, 0, 1, 0, 0, 0, 0}));
        const AlignmentVector mixed = center_and_l2_normalize_embedding({0, 0, 0, 0, 3, 0, 0, 0, 4}, "de_AT", c, false);
        // The norm of (3, 4) is 5, giving 0.6 and 0.8. Taking the centre away leaves -0.4 and 0.8,
        // whose norm is the root of 0.16 + 0.64 = 0.8, so the results are about -0.447 and 0.894.
        // The region in "de_AT" is ignored.
        QCOMPARE(mixed[4], (0.6 - 1.0) / std::sqrt(0.16 + 0.64));
        QCOMPARE(mixed[8], 0.8 / std::sqrt(0.16 + 0.64));

        // The inputs also fix the order of the checks. The empty, NaN and zero vectors all have
        // the wrong length for nine-dimensional centres, yet the message names the earlier
        // problem; only {1, 0} gets as far as the dimension check.
        const QList<std::pair<std::function<void()>, QString>> refusals{
            {[&] { center_and_l2_normalize_embedding({}, "de", c, true); },
             "Semantic embeddings must contain finite dimensions."},
            {[&] { center_and_l2_normalize_embedding({NAN, 1}, "de", c, true); },
             "Semantic embeddings must contain finite dimensions."},
            {[&] { center_and_l2_normalize_embedding({0, 0}, "de", c, true); },
             "Semantic embeddings must not be zero vectors."},
            {[&] { center_and_l2_normalize_embedding({1, 0}, "de", c, true); },
             "Semantic embedding has the wrong dimensions."},
            {[&] { c.center("pt", true); }, "Unsupported semantic alignment language: 'pt'"},
            {[&] { c.pair_calibration("pt", "de"); }, "Unsupported semantic alignment language pair."},
            {[&] { mean_unit_vector({}); }, "At least one semantic anchor vector is required."},
            {[&] { mean_unit_vector({{1, 0}, {1, 0, 0}}); }, "Semantic anchor embeddings have inconsistent dimensions."},
        };
        for (const auto& [call, message] : refusals) {
            try {
                call();
                QFAIL(qPrintable(message));
            } catch (const SemanticArgumentError& e) {
                QCOMPARE(e.message(), message);
            }
        }
        QCOMPARE(c.pair_calibration("de", "DE"), 1.0);
        // `axis_centers` sets no calibration table, and a pair of different languages then counts
        // as 0, while a language with itself is 1. A table that is present must have the full
        // shape and finite values, which the two broken ones below do not.
        QCOMPARE(c.pair_calibration("de", "fr"), 0.0);
        SemanticLanguageCenters broken = c;
        broken.pair_calibrations = {{1.0}};
        QVERIFY_THROWS_EXCEPTION(SemanticArgumentError, broken.pair_calibration("de", "fr"));
        broken.pair_calibrations.assign(8, std::vector<double>(8, INFINITY));
        QVERIFY_THROWS_EXCEPTION(SemanticArgumentError, broken.pair_calibration("de", "fr"));
    }

    // The buffered forms round every step as the plain composition does: the unit vector, the
    // residual, both exact norms. Checked bit for bit on wide random vectors, odd widths included.
    void centring_into_buffers_matches_the_plain_steps()
    {
        std::mt19937_64 random(112);
        std::normal_distribution<double> normal;
        auto exact_norm = [](const std::vector<double>& v) {
            std::vector<double> squares;
            for (const double x : v)
                squares.push_back(x * x);
            return std::sqrt(text::fsum(squares));
        };
        // Both buffers are reused across the widths, which run from large to small, so leftover
        // elements from a wider vector would make the comparison fail.
        AlignmentVector out, widened;
        for (const int width : {1024, 1023, 17, 3}) {
            SemanticLanguageCenters c = small_random_centers(width, random);
            for (int trial = 0; trial < 20; ++trial) {
                EmbeddingVector embedding(static_cast<std::size_t>(width));
                for (float& x : embedding)
                    x = float(normal(random));
                const std::vector<double> values(embedding.begin(), embedding.end());
                // Index 5 must be the place of "fr" in the language list, since the calls below
                // look the centre up by code and this reference copy by position.
                const AlignmentVector& center = c.passage_centers[5];
                std::vector<double> unit, residual;
                const double norm = exact_norm(values);
                for (std::size_t i = 0; i < values.size(); ++i) {
                    // Divide, then subtract, as two separately rounded steps. Folding them into
                    // one expression with a different order of rounding could change the last bit,
                    // and the comparisons below accept no difference.
                    unit.push_back(values[i] / norm);
                    residual.push_back(unit.back() - center[i]);
                }
                const double residual_norm = exact_norm(residual);
                for (double& x : residual)
                    x /= residual_norm;

                QVERIFY(center_and_l2_normalize_embedding(values, "fr", c, false) == residual);
                // The float form takes an extra buffer for the values widened to double; widening
                // is exact, so it must give the same bits as the double form that follows.
                center_and_l2_normalize_into(std::span<const float>(embedding), "fr", c, false, out, widened);
                QVERIFY(out == residual);
                center_and_l2_normalize_into(std::span<const double>(values), "FR", c, false, out);
                QVERIFY(out == residual);
            }
        }
    }

    // Callers compare centred vectors through ALIGNED_NORM_BOUND instead of measuring them: every
    // kind of embedding must stay under it, one whose residual vanishes (the unit vector comes
    // back) and those of extreme magnitudes included, and products through that bound must be the
    // exact ones.
    void centred_vectors_stay_within_the_published_norm_bound()
    {
        std::mt19937_64 random(541);
        std::normal_distribution<double> normal;
        for (const int width : {1024, 17}) {
            SemanticLanguageCenters c = small_random_centers(width, random);
            // The German centre is the unit vector of `own`, so that embedding leaves no residual.
            EmbeddingVector own(static_cast<std::size_t>(width));
            for (float& x : own)
                x = float(normal(random));
            const std::vector<double> own_values(own.begin(), own.end());
            const double own_norm = std::sqrt(text::fsum_of_products(own_values, own_values));
            AlignmentVector& german = c.passage_centers[std::size_t(c.languages.indexOf(QStringLiteral("de")))];
            for (std::size_t i = 0; i < german.size(); ++i)
                german[i] = own_values[i] / own_norm;

            // The kinds cover different ways to strain the rounding. "wide range" scales by powers
            // of two from -50 to 49 within one vector; "near the centre" leaves a residual so
            // small that rounding errors weigh heavily in it before it is scaled up to unit
            // length.
            const std::vector<std::pair<const char*, std::function<float(std::size_t)>>> kinds{
                {"normal", [&](std::size_t) { return float(normal(random)); }},
                {"wide range", [&](std::size_t) { return float(std::ldexp(normal(random), int(random() % 100) - 50)); }},
                {"small", [&](std::size_t) { return float(1e-9 * normal(random)); }},
                {"one hot", [&](std::size_t i) { return i == 3 ? 1.0f : 0.0f; }},
                {"no residual", [&](std::size_t i) { return own[i]; }},
                {"near the centre", [&](std::size_t i) { return own[i] * float(1.0 + 1e-6 * normal(random)); }},
            };
            AlignmentVector out, widened;
            for (const auto& [name, value] : kinds) {
                for (int trial = 0; trial < 25; ++trial) {
                    EmbeddingVector embedding(static_cast<std::size_t>(width));
                    for (std::size_t i = 0; i < embedding.size(); ++i)
                        embedding[i] = value(i);
                    center_and_l2_normalize_into(std::span<const float>(embedding), "de", c, false, out, widened);
                    // Compares squared length with squared bound, which avoids rounding a square
                    // root. The kind's name is the failure message, as the loop would otherwise
                    // not show which one broke.
                    QVERIFY2(text::fsum_of_products(out, out) <= ALIGNED_NORM_BOUND * ALIGNED_NORM_BOUND, name);
                    // With 25 trials, the remainder by 8 takes in each language's centre at least
                    // three times.
                    const AlignmentVector& other = c.passage_centers[std::size_t(trial % 8)];
                    // States the bound in place of a measured norm. The product must still equal
                    // the plain one exactly, so a bound that was too small would show up here as a
                    // different sum.
                    const text::ProductOperand bounded{out, ALIGNED_NORM_BOUND};
                    QVERIFY2(text::fsum_of_products(bounded, text::product_operand(other))
                                 == text::fsum_of_products(out, other),
                             name);
                }
            }
        }
    }

    void language_decisions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<EmbeddingVector>("vector");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("strong");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("script");
        // English leads by 0.2, a clear win. The next two rows share this vector, so only the
        // wording decides: with an unsupported hint, a single word stays ambiguous, while a
        // sentence may follow the centroid.
        const EmbeddingVector english = scored({{"en", 0.7}, {"es", 0.5}});
        QTest::newRow("unsupported hint, one word") << "casa" << "pt_BR" << english << "ambiguous" << false
                                                   << "unsupported_lexical_hint" << "latin";
        QTest::newRow("unsupported hint, sentence") << "uma casa  grande" << "pt_BR" << english << "en" << true
                                                    << "strong_centroid" << "latin";
        QTest::newRow("kana with han") << "機械学習の応用" << "" << scored({{"ja", 0.6}, {"zh", 0.59}}) << "ja"
                                       << true << "script_and_centroid" << "ja";
        // Kana alone does not settle the matter. One row up, Japanese leads by 0.01 and is
        // accepted; here it trails by 0.2, and script and centroid contradict each other.
        QTest::newRow("kana far from its centre") << "機械学習の応用" << "" << scored({{"zh", 0.7}, {"ja", 0.5}})
                                                  << "ambiguous" << false << "script_centroid_conflict" << "ja";
        QTest::newRow("cyrillic with latin") << "COVID вирус" << "" << scored({{"ru", 0.6}, {"en", 0.61}}) << "ru"
                                             << true << "script_and_centroid" << "ru";
        QTest::newRow("han, strong zh") << "机器学习" << "" << scored({{"zh", 0.7}, {"ja", 0.6}}) << "zh" << true
                                        << "han_strong_centroid" << "han";
        QTest::newRow("han, weak") << "机器学习" << "" << scored({{"zh", 0.7}, {"ja", 0.69}}) << "ambiguous" << false
                                   << "han_centroid_ambiguous" << "han";
        // Han characters fit both Chinese and Japanese, so the scores or a hint must decide. Here
        // the hinted language trails by 0.01 and is accepted, but not as strong; in the next row
        // it ranks first and is strong despite the same narrow gap.
        QTest::newRow("han, hint within tolerance") << "机器学习" << "zh" << scored({{"ja", 0.7}, {"zh", 0.69}})
                                                    << "zh" << false << "han_hint_and_centroid" << "han";
        QTest::newRow("han, hint on top") << "机器学习" << "zh" << scored({{"zh", 0.7}, {"ja", 0.69}}) << "zh"
                                          << true << "han_hint_and_centroid" << "han";
        QTest::newRow("digits and punctuation") << "123 !?" << "en" << english << "ambiguous" << false
                                                << "no_language_script" << "";
        QTest::newRow("unsupported script") << "שלום" << "" << english << "ambiguous" << false
                                            << "unsupported_script" << "unsupported";
        // German trails by 0.02 here and by 0.1 in the next row, so the tolerance for a hint lies
        // between the two.
        QTest::newRow("hint within tolerance") << "die Politik" << "de" << scored({{"en", 0.7}, {"de", 0.68}})
                                               << "de" << false << "lexical_hint_and_centroid" << "latin";
        QTest::newRow("hint against strong centroid") << "die Politik" << "de" << scored({{"en", 0.7}, {"de", 0.6}})
                                                      << "ambiguous" << false << "lexical_centroid_conflict" << "latin";
        // The gap is 0.6 - 0.5755 = 0.0245. It is enough for one word but not for the two words of
        // the next row, which places the two margin limits on either side of it. Moving either
        // limit across this value breaks one of the rows.
        QTest::newRow("single word margin") << "climate" << "" << scored({{"en", 0.6}, {"fr", 0.5755}}) << "en"
                                            << true << "strong_centroid" << "latin";
        QTest::newRow("sentence margin") << "climate change" << "" << scored({{"en", 0.6}, {"fr", 0.5755}})
                                         << "ambiguous" << false << "weak_centroid_margin" << "latin";
        // The other languages score 0, so the margin is a wide 0.5; the result is still ambiguous
        // because the top score itself is too low.
        QTest::newRow("low top score") << "climate change" << "" << scored({{"en", 0.5}}) << "ambiguous" << false
                                       << "weak_centroid_margin" << "latin";
    }
    void language_decisions()
    {
        QFETCH(QString, text);
        QFETCH(QString, hint);
        QFETCH(EmbeddingVector, vector);
        QFETCH(QString, language);
        QFETCH(bool, strong);
        QFETCH(QString, reason);
        QFETCH(QString, script);
        // Returns one copy of the row's vector per text, so the batch length is right whatever is
        // asked.
        ScriptedSemanticWorker worker([&](const QStringList& texts, bool) {
            return std::vector<EmbeddingVector>(size_t(texts.size()), vector);
        });
        const SemanticLanguageCenters centers = axis_centers();
        // An empty hint in the table stands for no hint at all. Passing the centres in means that
        // no anchors are embedded, which is why a single worker call is expected below.
        const QueryLanguageEvidence e = query_language_evidence(
            text, worker, hint.isEmpty() ? std::nullopt : std::optional<QString>(hint), &centers);
        QCOMPARE(e.language, language);
        QCOMPARE(e.strong, strong);
        QCOMPARE(e.reason, reason);
        QCOMPARE(e.script_hint.value_or(QString()), script);
        // The query is embedded alone, in query mode, even when the script alone decides.
        QCOMPARE(worker.calls.size(), size_t(1));
        // One row has a double space, so this also checks that whitespace is collapsed before
        // embedding.
        QCOMPARE(worker.calls[0].texts, QStringList{text.simplified()});
        QVERIFY(worker.calls[0].query);
        QCOMPARE(e.centroid_ranking.size(), size_t(8));
        QVERIFY(e.margin >= 0.0);
    }

    // The real worker of the built program on the tiny test model.
    void real_worker_client_builds_centres()
    {
        QTemporaryDir models;
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(VELMORAN_TEST_FIXTURES_DIR "/make_semantic_models.py"), QStringLiteral("models"),
                      models.path(), QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/semantic_worker/tokenizer.json")});
        // The model files must be complete before the client is created, so a timeout or a failing
        // script ends the test here, with the script's error output shown in the second case.
        QVERIFY(python.waitForFinished(180000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        SemanticWorkerClientEnvironment environment;
        environment.program = QStringLiteral(VELMORAN_TEST_BINARY);
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), models.filePath(QStringLiteral("mean")), 1, 180000,
                                    {}, environment);
        RecordingWorker worker(client);
        const auto centers = get_language_centers(worker);
        // The 48 anchors go out as one batch per mode, queries first, without being split.
        QCOMPARE(worker.batches, (std::vector<std::pair<qsizetype, bool>>{{48, true}, {48, false}}));
        QCOMPARE(centers->dimensions, 1024);
        QCOMPARE(language_center_signature(worker).mid(2),
                 (QStringList{"E5L_QINT8", client.spec()->revision, "1024"}));
        QCOMPARE(language_center_signature(worker).mid(0, 2),
                 (QStringList{client.type_identity().module, client.type_identity().name}));
        for (int l = 0; l < 8; ++l)
            QCOMPARE(centers->pair_calibrations[size_t(l)][size_t(l)], 1.0);
        const QueryLanguageEvidence e = query_language_evidence(QStringLiteral("climate change"), worker);
        QCOMPARE(e.centroid_ranking.size(), size_t(8));
        // Two batches for the centres and one for the query: this time no centres are passed in,
        // so they come from the cache filled above.
        QCOMPARE(worker.batches.size(), size_t(3));
        client.close();
    }

    void query_batch_is_checked()
    {
        // An empty answer to a one-text batch must be refused with an exception, before its first
        // vector is read.
        ScriptedSemanticWorker worker([](const QStringList&, bool) { return std::vector<EmbeddingVector>{}; });
        const SemanticLanguageCenters centers = axis_centers();
        QVERIFY_THROWS_EXCEPTION(SemanticArgumentError, query_language_evidence("climate", worker, {}, &centers));
    }
};


// The guiless main sets up a QCoreApplication, so no display is needed. The .moc include below is
// required because a Q_OBJECT class defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_GUILESS_MAIN(TestSemanticLanguageAlignment)
#include "test_semantic_language_alignment.moc"
