/*
 * Checks how the language of a search query is settled and which components are derived from the
 * query. The workers return vectors made by hand, with one axis per language where centres are
 * supplied, so each expected language follows from simple arithmetic and no model has to run. The
 * early tests cover single signals: content, noise, language counts and rows that match exactly.
 * The later ones combine such signals with a requested or fallback language and with worker
 * failures. The tests that go through OfflineClient share a cache of language centres and clear it
 * before each client.
 */
#include "core/semantic_search/semantic_errors.h"
#include "core/semantic_search/semantic_query_language.h"

#include "support/scripted_semantic_worker.h"

#include <QTest>

#include <cmath>

using namespace velmoran;
using namespace velmoran::semantic_search;
using velmoran::test::ScriptedSemanticWorker;

namespace {

using Json = nlohmann::ordered_json;

Json row(const QString& text, const char* language, const QString& title = QString())
{
    return Json{{"project_source_id", 1},
                {"source_language", language},
                {"source_title", title.toStdString()},
                {"source_title_translation", ""},
                {"chunk_text", text.toStdString()}};
}

// Language l's query centre is the unit vector e_l, so a query vector's score for l is its l-th value.
SemanticLanguageCenters axis_centers(const QStringList& languages = SUPPORTED_ALIGNMENT_LANGUAGES)
{
    SemanticLanguageCenters c;
    c.languages = languages;
    // One dimension more than there are languages. No centre uses the last axis, so a vector can
    // be padded to unit length there without changing its score for a language.
    c.dimensions = int(languages.size()) + 1;
    for (qsizetype l = 0; l < languages.size(); ++l) {
        AlignmentVector v(std::size_t(c.dimensions), 0.0);
        v[std::size_t(l)] = 1.0;
        c.query_centers.push_back(v);
        c.passage_centers.push_back(v);
    }
    return c;
}

// A unit vector scoring each named language as given against axis_centers, the rest padded.
EmbeddingVector scored(std::initializer_list<std::pair<const char*, double>> scores,
                       const QStringList& languages = SUPPORTED_ALIGNMENT_LANGUAGES)
{
    EmbeddingVector v(std::size_t(languages.size()) + 1, 0.0f);
    double rest = 1.0;
    for (const auto& [code, score] : scores) {
        v[std::size_t(languages.indexOf(QString::fromLatin1(code)))] = float(score);
        rest -= score * score;
    }
    // Puts the remaining length on the spare axis. For ja 0.50 and zh 0.49 the rest is 1 - 0.25 -
    // 0.2401 = 0.5099, so the last value is about 0.714. The lower bound of zero keeps a rounding
    // error from reaching the square root as a negative number.
    v.back() = float(std::sqrt(std::max(0.0, rest)));
    return v;
}

// Gives the same vector for each text and ignores the query flag. The function keeps its own copy
// of the vector, so a temporary may be passed in.
ScriptedSemanticWorker::EmbedFunction constant(EmbeddingVector vector)
{
    return [vector](const QStringList& texts, bool) { return std::vector<EmbeddingVector>(texts.size(), vector); };
}

// A real worker client whose requests never reach a process: the anchors of the language centres
// embed to fixed vectors, and every other request fails as `failure` says.
class OfflineClient : public SemanticWorkerClient {
public:
    enum class Failure { CANCEL_ANCHORS, CANCEL_QUERY, BREAK_ANCHORS, BREAK_QUERY };

    explicit OfflineClient(Failure failure)
        : SemanticWorkerClient(QStringLiteral("E5L_QINT8"), QStringLiteral("/nonexistent"), 1), _failure(failure)
    {
    }
    SemanticWorkerTypeIdentity type_identity() const override
    {
        // The failure mode is part of the name, so clients that fail in different ways have
        // different identities: CANCEL_ANCHORS gives OfflineClient0 and BREAK_QUERY gives
        // OfflineClient3.
        return {QStringLiteral("tests.core.semantic_search"), QStringLiteral("OfflineClient%1").arg(int(_failure))};
    }
    std::vector<EmbeddingVector> embed(const QStringList& texts, bool query = false) override
    {
        ++calls;
        // The size of the batch is the one thing that tells the two kinds of request apart: 48
        // texts are anchors, any other number is a query. A change in the number of anchors has to
        // be repeated here.
        const bool anchors = texts.size() == 48;
        if (anchors && _failure == Failure::CANCEL_ANCHORS)
            throw SemanticWorkerCancelled();
        if (anchors && _failure == Failure::BREAK_ANCHORS)
            throw SemanticWorkerError(QStringLiteral("The worker stopped."));
        if (!anchors && _failure == Failure::CANCEL_QUERY)
            throw SemanticWorkerCancelled();
        if (!anchors)
            throw SemanticWorkerError(QStringLiteral("The worker stopped."));
        std::vector<EmbeddingVector> out;
        for (qsizetype i = 0; i < texts.size(); ++i) {
            // The 48 texts fall into eight runs of six. Slot i / 6 is shared by a run and slot 8 +
            // i % 6 differs inside it, so text 13 fills slots 2 and 9. A mean over a run keeps the
            // shared value whole but spreads the 0.8 over six slots, about 0.13 each, which keeps
            // the runs distinct. Slots 14 and 15 stay zero.
            EmbeddingVector v(16, 0.0f);
            v[std::size_t(i / 6)] = query ? 0.6f : 0.5f;
            v[std::size_t(8 + i % 6)] = 0.8f;
            out.push_back(v);
        }
        return out;
    }

    int calls = 0;

private:
    Failure _failure;
};

} // namespace

class TestSemanticQueryLanguage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tells_content_from_punctuation();
    void recognises_keyboard_noise_data();
    void recognises_keyboard_noise();
    void dominant_surface_language_data();
    void dominant_surface_language();
    void exact_rows_and_hints_follow_the_ranked_passages();
    void resolution_order_of_the_query_language();
    void refinement_language_without_the_real_client();
    void refinement_language_through_the_real_client();
    void refinement_components_keep_the_typed_surface();
};

void TestSemanticQueryLanguage::tells_content_from_punctuation()
{
    for (const QString& empty : {QString(), u"?!…"_qs, u" -- ; "_qs, u"\u2014"_qs})
        QVERIFY(!_has_semantic_query_content(empty));
    for (const QString& content : {u"7"_qs, u"?a"_qs, u"海"_qs, u"д"_qs})
        QVERIFY(_has_semantic_query_content(content));
}

// The rows move one property at a time across its limit. Ten letters are noise at six tokens but
// not at five, and nine letters are too few even with a token for each.
void TestSemanticQueryLanguage::recognises_keyboard_noise_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("tokens");
    QTest::addColumn<bool>("noise");
    QTest::newRow("10 letters in 6 tokens") << u"qwrtzpsdfg"_qs << 6 << true;
    QTest::newRow("10 letters in 5 tokens") << u"qwrtzpsdfg"_qs << 5 << false;
    QTest::newRow("9 letters") << u"qwrtzpsdf"_qs << 9 << false;
    QTest::newRow("three parts") << u"qwrt zpsd-fgkl"_qs << 12 << true;
    // The same 12 letters and 12 tokens as a count, but in four parts instead of three, so the
    // number of parts alone turns the result.
    QTest::newRow("four words") << u"qwr tzp sdf gkl"_qs << 12 << false;
    QTest::newRow("empty part") << u"qwrtz--psdfg"_qs << 10 << false;
    QTest::newRow("with a digit") << u"qwrtzpsdf7"_qs << 10 << false;
    // A short run of capitals may be an abbreviation, so 12 capitals pass as a real query although
    // ten lower-case letters can already count as noise.
    QTest::newRow("12 capitals") << u"QWRTZPSDFGHK"_qs << 12 << false;
    QTest::newRow("13 capitals") << u"QWRTZPSDFGHKL"_qs << 13 << true;
    QTest::newRow("greek") << u"ψξφθλκπρστ"_qs << 10 << false;
    QTest::newRow("cyrillic") << u"йцукенгшщз"_qs << 8 << true;
    QTest::newRow("no tokens") << u"qwrtzpsdfg"_qs << 0 << false;
}

void TestSemanticQueryLanguage::recognises_keyboard_noise()
{
    QFETCH(QString, query);
    QFETCH(int, tokens);
    QFETCH(bool, noise);
    // The counts come from the worker's tokenizer statistics, as the search takes them.
    ScriptedSemanticWorker worker(constant({}));
    // Adds one end position per wanted token: 1, 2, 3 and so on. For zero tokens the list stays
    // empty. The worker's vector is empty too, since the noise check takes counts and no
    // embeddings.
    for (int i = 0; i < tokens; ++i)
        worker.token_ends << i + 1;
    const WorkerQueryTokenStats stats = worker.query_token_stats(query);
    QCOMPARE(_is_probable_gibberish_query(query, stats.characters, stats.tokens), noise);
}

// A language has to reach three quarters of the total, the limit included: 3 of 4 and 6 of 8 are
// enough, 2 of 3 is about 67 % and names no language. The empty string stands for no result.
void TestSemanticQueryLanguage::dominant_surface_language_data()
{
    QTest::addColumn<LanguageCounts>("counts");
    QTest::addColumn<QString>("expected");
    QTest::newRow("300 and 5") << LanguageCounts{{u"tr"_qs, 300}, {u"ru"_qs, 5}} << u"tr"_qs;
    QTest::newRow("exactly 75 %") << LanguageCounts{{u"en"_qs, 3}, {u"de"_qs, 1}} << u"en"_qs;
    QTest::newRow("2 and 1") << LanguageCounts{{u"en"_qs, 2}, {u"de"_qs, 1}} << QString();
    QTest::newRow("tie") << LanguageCounts{{u"en"_qs, 2}, {u"de"_qs, 2}} << QString();
    QTest::newRow("one language") << LanguageCounts{{u"fr"_qs, 1}} << u"fr"_qs;
    QTest::newRow("75 % over three") << LanguageCounts{{u"de"_qs, 1}, {u"en"_qs, 6}, {u"fr"_qs, 1}} << u"en"_qs;
    QTest::newRow("none") << LanguageCounts{} << QString();
}

void TestSemanticQueryLanguage::dominant_surface_language()
{
    QFETCH(LanguageCounts, counts);
    QFETCH(QString, expected);
    QCOMPARE(_dominant_surface_language(counts).value_or(QString()), expected);
}

void TestSemanticQueryLanguage::exact_rows_and_hints_follow_the_ranked_passages()
{
    const ChunkRecords records{
        row(u"Deniz seviyesi yükseliyor ve kıyılar için yeni duvarlar gerekiyor."_qs, "tr"),
        row(u"Sea level rise threatens the coast and its walls."_qs, "en"),
        row(u"Kıyı şehirleri deniz seviyesi için hazırlanıyor."_qs, "tr"),
        row(u"The harbour was rebuilt after the storm."_qs, "en"),
        row(u"Bu bölümde bütçe konuşuluyor."_qs, "tr", u"Deniz seviyesi ve kıyılar"_qs),
    };
    // Ids outside the records are skipped; only the ranked order counts.
    const std::vector<qint64> ranked{9, 2, -1, 3, 0, 1, 4};
    // Ids 9 and -1 have no record, which leaves the order 2, 3, 0, 1, 4. Rows 2 and 0 hold the
    // phrase in their text and come back in ranked order, not sorted by id. Row 4 has it in the
    // title alone and is no exact row.
    QCOMPARE(_exact_query_rows(u"deniz seviyesi"_qs, records, ranked), (std::vector<qint64>{2, 0}));
    QCOMPARE(_exact_query_rows(u"the of"_qs, records, ranked), std::vector<qint64>{});
    QCOMPARE(_exact_query_language_hint(u"deniz seviyesi"_qs, records, ranked).value_or(QString()), u"tr"_qs);
    // One Turkish and one English exact row: no language stands out.
    QVERIFY(!_exact_query_language_hint(u"sea"_qs, {records[1], row(u"Deniz sea kıyı."_qs, "tr")}, {0, 1}));

    // Only the first 120 ranked rows count.
    std::vector<qint64> late(120, 3);
    // Row 0 does contain the word, but it now stands at rank 121. The 120 places before it all
    // repeat row 3, so repeated ids use up places too.
    late.push_back(0);
    QVERIFY(_exact_query_rows(u"deniz"_qs, records, late).empty());

    // The title of a row counts as direct evidence for the row's language.
    QCOMPARE(_direct_query_language_hint(u"deniz"_qs, records, {0, 2, 4, 3}).value_or(QString()), u"tr"_qs);
    // Row 3 has the word neither in its text nor in its title, so no language is returned, not
    // even the row's own.
    QVERIFY(!_direct_query_language_hint(u"deniz"_qs, records, {3}));
}

void TestSemanticQueryLanguage::resolution_order_of_the_query_language()
{
    const SemanticLanguageCenters centers = axis_centers();
    const ChunkRecords records{row(u"海平面上升威胁沿海城市。"_qs, "zh"), row(u"海平面上升对沿海地区的影响。"_qs, "zh")};

    struct Case {
        const char* name;
        QString query;
        EmbeddingVector vector;
        std::optional<QString> requested;
        ChunkRecords records;
        QString expected;
    };
    const std::vector<Case> cases{
        // A requested language wins against strong evidence for another.
        {"requested", u"sea walls and coastal flooding"_qs, scored({{"en", 0.8}}), u"DE_de"_qs, {}, u"de"_qs},
        {"unsupported request", u"sea walls and coastal flooding"_qs, scored({{"en", 0.8}}), u"xx"_qs, {}, u"en"_qs},
        // Han-only: weak evidence names no language, the best centroid language is taken, never the
        // detector's "zh".
        {"han weak", u"海平面上升"_qs, scored({{"ja", 0.50}, {"zh", 0.49}}), std::nullopt, {}, u"ja"_qs},
        {"han strong", u"海平面上升"_qs, scored({{"ja", 0.70}, {"zh", 0.30}}), std::nullopt, {}, u"ja"_qs},
        // Exact Chinese passages settle what the centroids cannot.
        {"han exact rows", u"海平面上升"_qs, scored({{"ja", 0.50}, {"zh", 0.49}}), std::nullopt, records, u"zh"_qs},
        // Kana tell Japanese apart; the detector may speak.
        {"kana", u"海面の上昇"_qs, scored({{"ja", 0.40}, {"zh", 0.39}}), std::nullopt, {}, u"ja"_qs},
    };
    for (const Case& c : cases) {
        ScriptedSemanticWorker worker(constant(c.vector));
        // Ranks the records of a case in their stored order. A case without records gets an empty
        // ranking and so leaves the decision to the other signals.
        std::vector<qint64> rows;
        for (qint64 i = 0; i < qint64(c.records.size()); ++i)
            rows.push_back(i);
        // The centres are passed in, so the query is the one text left to embed, which the call
        // count below confirms. The evidence is gathered even where a requested language decides.
        const auto [language, evidence] =
            _resolve_aligned_query_language(c.query, worker, c.records, rows, c.requested, &centers);
        QVERIFY2(language == c.expected, qPrintable(QString::fromLatin1(c.name) + u" gave "_qs + language));
        QVERIFY2(!evidence.centroid_ranking.empty(), c.name);
        QCOMPARE(worker.embed_calls.load(), 1);
    }

    // The request wins against strong evidence for another language, which is still returned.
    ScriptedSemanticWorker worker(constant(scored({{"ru", 0.8}})));
    const auto [language, evidence] =
        _resolve_aligned_query_language(u"морские дамбы"_qs, worker, {}, {}, u"en"_qs, &centers);
    QCOMPARE(language, u"en"_qs);
    QCOMPARE(evidence.language, u"ru"_qs);
    QVERIFY(evidence.strong);

    // A ranking without any supported language and no hints ends in English, never "ambiguous".
    const QStringList unknown{u"xx"_qs, u"yy"_qs};
    const SemanticLanguageCenters foreign = axis_centers(unknown);
    // The vector is built against the same two-language list as the centres; with the default list
    // its length and its axes would not fit them. Here it has three values: 0.3, 0 and about
    // 0.954.
    ScriptedSemanticWorker unranked(constant(scored({{"xx", 0.3}}, unknown)));
    QCOMPARE(_resolve_aligned_query_language(u"qzv wkj"_qs, unranked, {}, {}, std::nullopt, &foreign).first,
             u"en"_qs);

    // Worker failures are not the resolver's to hide.
    ScriptedSemanticWorker broken([](const QStringList&, bool) -> std::vector<EmbeddingVector> {
        throw SemanticWorkerCancelled();
    });
    QVERIFY_THROWS_EXCEPTION(SemanticWorkerCancelled,
                             _resolve_aligned_query_language(u"sea walls"_qs, broken, {}, {}, std::nullopt, &centers));
}

// The scripted vectors favour English, yet they are not asked for: "qzv wkj" takes its language
// from the fallback, with de-AT reduced to de, and ends in English when there is none. A text that
// shows its own language wins over the fallback, as Chinese does over ja and English over tr.
void TestSemanticQueryLanguage::refinement_language_without_the_real_client()
{
    struct Case {
        QString query;
        std::optional<QString> fallback;
        QString expected;
    };
    const std::vector<Case> cases{
        {u"qzv wkj"_qs, std::nullopt, u"en"_qs},
        {u"qzv wkj"_qs, u"de-AT"_qs, u"de"_qs},
        {u"海平面上升"_qs, u"ja"_qs, u"zh"_qs},
        {u"the effects of the sea walls on the harbour"_qs, u"tr"_qs, u"en"_qs},
    };
    for (const Case& c : cases) {
        ScriptedSemanticWorker worker(constant(scored({{"en", 0.8}})));
        const RefinementQueryLanguage result = _resolve_refinement_query_language(c.query, worker, c.fallback);
        QCOMPARE(result.language, c.expected);
        QVERIFY(!result.evidence);
        QVERIFY(!result.centers);
        QCOMPARE(worker.embed_calls.load(), 0);
    }
}

void TestSemanticQueryLanguage::refinement_language_through_the_real_client()
{
    // A cancel reported by the client ends the refinement, wherever the evidence was waiting.
    for (const auto failure : {OfflineClient::Failure::CANCEL_ANCHORS, OfflineClient::Failure::CANCEL_QUERY}) {
        // Centres left in the cache by an earlier client could be used without asking for the
        // anchors, and then a failure on the anchors would not occur.
        clear_language_center_cache();
        OfflineClient client(failure);
        try {
            _resolve_refinement_query_language(u"qzv wkj"_qs, client, u"de"_qs);
            QFAIL("a cancelled refinement went on");
        } catch (const SemanticSearchCancelled& cancelled) {
            // The worker throws SemanticWorkerCancelled, but the caller must see the search's own
            // exception with this message. Falling back to de would turn a cancel into an ordinary
            // answer.
            QCOMPARE(cancelled.message(), u"Semantic refinement was cancelled."_qs);
        }
    }

    // Other failures leave absent what was not obtained and fall back.
    clear_language_center_cache();
    // Without centres there is nothing to score the query against, so the evidence is absent as
    // well and the fallback decides.
    OfflineClient no_centers(OfflineClient::Failure::BREAK_ANCHORS);
    const RefinementQueryLanguage without = _resolve_refinement_query_language(u"qzv wkj"_qs, no_centers, u"de"_qs);
    QCOMPARE(without.language, u"de"_qs);
    QVERIFY(!without.centers);
    QVERIFY(!without.evidence);

    clear_language_center_cache();
    OfflineClient no_query(OfflineClient::Failure::BREAK_QUERY);
    // The anchors succeed here and the query fails, so the centres are kept although the evidence
    // is absent. No fallback is given, which means that de has to come from the German text
    // itself.
    const RefinementQueryLanguage partial = _resolve_refinement_query_language(u"die Wirkung der Deiche und der Dämme"_qs, no_query);
    QCOMPARE(partial.language, u"de"_qs);
    QVERIFY(partial.centers);
    QVERIFY(!partial.evidence);
    // Leaves none of the centres made from fixed vectors behind in the cache.
    clear_language_center_cache();
}

// A component holds an identity, a surface and a kind. The identity is folded for comparison, as
// in "cevre" for "ÇEVRE" or "num:14" for "014", while the surface keeps the typed form without its
// outer spaces. The Roman numeral is the exception, with 14 as its surface. Blank text and a lone
// stop word give an empty list.
void TestSemanticQueryLanguage::refinement_components_keep_the_typed_surface()
{
    struct Case {
        QString query;
        std::optional<QString> language;
        std::vector<SemanticQueryComponent> expected;
    };
    const std::vector<Case> cases{
        {u"  Deiche "_qs, u"de"_qs, {{u"deiche"_qs, u"Deiche"_qs, u"term"_qs}}},
        {u"ÇEVRE"_qs, u"tr"_qs, {{u"cevre"_qs, u"ÇEVRE"_qs, u"term"_qs}}},
        // The identity keeps the breve of "й", which the search tokens drop.
        {u"Чай"_qs, u"ru"_qs, {{u"чай"_qs, u"Чай"_qs, u"term"_qs}}},
        {u"014"_qs, std::nullopt, {{u"num:14"_qs, u"014"_qs, u"number"_qs}}},
        // A numeral without a word of digits keeps its number.
        {u"XIV."_qs, std::nullopt, {{u"num:14"_qs, u"14"_qs, u"number"_qs}}},
        {u"   "_qs, u"en"_qs, {}},
        {u"the"_qs, u"en"_qs, {}},
    };
    for (const Case& c : cases)
        QCOMPARE(_semantic_refinement_components(c.query, c.language), c.expected);

    // Two or more components come from the query views unchanged.
    const auto views = query_components(u"coastal flooding"_qs, u"en"_qs);
    QVERIFY(views.size() >= 2);
    QCOMPARE(_semantic_refinement_components(u"coastal   flooding"_qs, u"en"_qs), views);
}

QTEST_GUILESS_MAIN(TestSemanticQueryLanguage)
#include "test_semantic_query_language.moc"
