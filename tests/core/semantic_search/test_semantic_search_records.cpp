/*
 * Checks the plain value types and text forms of the semantic search: cursors, request
 * generations, enum spellings, errors and the JSON of a result. Each table test is a pair of
 * slots: the one ending in _data fills named columns, and Qt Test runs the other once per row,
 * which fetches the columns by those same names. The slots share no fields and use no worker,
 * index or database, so their order does not matter.
 */
#include "core/semantic_search/semantic_search_records.h"

#include <QTest>

using namespace velmoran;
using namespace velmoran::semantic_search;

class TestSemanticSearchRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cursor_offsets_data()
    {
        QTest::addColumn<QString>("cursor");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<qint64>("offset");
        const QString gen = QStringLiteral("0123456789ab");
        QTest::newRow("legacy, any generation") << "v1:40" << gen << qint64(40);
        // A v1 cursor carries no generation, so its offset counts whatever generation the caller
        // expects: "v1:40" gives 40 in the row above and "v1:7" gives 7 here.
        QTest::newRow("legacy, none expected") << "v1:7" << QString() << qint64(7);
        QTest::newRow("legacy, negative") << "v1:-4" << gen << qint64(0);
        QTest::newRow("current, expected") << "v2:0123456789ab:20" << gen << qint64(20);
        // Without an expected generation the embedded one is not compared, so ffffffffffff still
        // gives 20. The next row expects another generation, and the same cursor then falls back
        // to offset 0.
        QTest::newRow("current, none expected") << "v2:ffffffffffff:20" << QString() << qint64(20);
        QTest::newRow("current, other generation") << "v2:ffffffffffff:20" << gen << qint64(0);
        QTest::newRow("negative offset") << "v2:0123456789ab:-5" << gen << qint64(0);
        // A cursor that cannot be read gives 0 instead of an error, so the caller starts again
        // from the first result. A fraction is refused whole, not cut to 2.
        QTest::newRow("offset not whole") << "v2:0123456789ab:2.5" << gen << qint64(0);
        QTest::newRow("offset not a number") << "v2:0123456789ab:abc" << gen << qint64(0);
        QTest::newRow("missing part") << "v2:0123456789ab" << gen << qint64(0);
        QTest::newRow("extra part") << "v2:0123456789ab:20:1" << gen << qint64(0);
        QTest::newRow("other version") << "v3:0123456789ab:20" << gen << qint64(0);
        QTest::newRow("empty") << "" << gen << qint64(0);
    }
    void cursor_offsets()
    {
        QFETCH(QString, cursor);
        QFETCH(QString, expected);
        QFETCH(qint64, offset);
        // The column holds a plain QString, so an empty one stands for "no generation expected".
        const std::optional<QString> generation = expected.isEmpty() ? std::nullopt : std::optional(expected);
        QCOMPARE(_semantic_cursor_offset(cursor, generation), offset);
    }

    void cursor_writing()
    {
        // A negative offset is written as 0, so the -3 never reaches the cursor text.
        QCOMPARE(_semantic_cursor(-3, QStringLiteral("0123456789ab")), QStringLiteral("v2:0123456789ab:0"));
        const QString cursor = _semantic_cursor(50, QStringLiteral("0123456789ab"));
        QCOMPARE(cursor, QStringLiteral("v2:0123456789ab:50"));
        QCOMPARE(_semantic_cursor_offset(cursor, QStringLiteral("0123456789ab")), qint64(50));
        // A missing cursor means the start, and the generation argument may be left out.
        QCOMPARE(_semantic_cursor_offset(std::nullopt), qint64(0));
    }

    // Expected digests were made with python3's hashlib and json (sort_keys, ensure_ascii,
    // separators "," and ":").
    void request_generations_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("revision");
        // The column is a plain int, so -1 stands for "no source filter"; request_generations
        // turns it into an empty optional.
        QTest::addColumn<int>("source");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("generation");
        QTest::newRow("base") << "energy policy" << "r1" << -1 << QString() << "5988c9c892d0";
        // The query is hashed as given: a second space between the words is enough to change the
        // digest, so callers that want equal generations must pass equal text.
        QTest::newRow("changed space") << "energy  policy" << "r1" << -1 << QString() << "1b1273aa85a4";
        QTest::newRow("other revision") << "energy policy" << "r2" << -1 << QString() << "04ad27357894";
        QTest::newRow("source filter") << "energy policy" << "r1" << 3 << QString() << "d803d6d4b860";
        QTest::newRow("language") << "energy policy" << "r1" << -1 << "de" << "446ff421bc4c";
        QTest::newRow("non-ASCII escaped, auto given") << "Über Ökonomie 東京" << "r1é" << -1 << "auto"
                                                       << "567b6d824173";
    }
    void request_generations()
    {
        QFETCH(QString, query);
        QFETCH(QString, revision);
        QFETCH(int, source);
        QFETCH(QString, language);
        QFETCH(QString, generation);
        const std::optional<qint64> source_id = source < 0 ? std::nullopt : std::optional<qint64>(source);
        const std::optional<QString> query_language = language.isEmpty() ? std::nullopt : std::optional(language);
        // The 7 and the model name stay fixed, so two rows can differ only through query,
        // revision, source or language.
        QCOMPARE(_semantic_request_generation(7, query, QStringLiteral("E5L_QINT8"), revision, source_id, query_language),
                 generation);
    }

    void outcome_success_and_vocabulary()
    {
        SemanticSearchOutcome outcome;
        QVERIFY(!outcome.successful());
        outcome.broader_results.push_back(SemanticSearchResult{});
        // Broader results alone do not make an outcome successful; it takes at least one entry in
        // results.
        QVERIFY(!outcome.successful());
        outcome.results.push_back(SemanticSearchResult{});
        QVERIFY(outcome.successful());
        QCOMPARE(to_string(outcome.result_mode), QStringLiteral("preview"));

        // Each spelling is parsed and written back, so the two conversion tables must agree on it.
        for (const char* text : {"language_required", "many_results", "query_too_broad", "no_direct_evidence",
                                 "no_results", "index_required", "model_mismatch", "runtime_error"}) {
            const auto code = diagnostic_code_from_string(QString::fromLatin1(text));
            // QVERIFY leaves the slot on failure, so the empty optional is not dereferenced below.
            QVERIFY(code);
            QCOMPARE(to_string(*code), QString::fromLatin1(text));
        }
        // Matching is exact in case: "no_results" is a code, "No_Results" is not.
        QVERIFY(!diagnostic_code_from_string(QStringLiteral("No_Results")));
        QCOMPARE(result_mode_from_string(QStringLiteral("all_direct")), SemanticResultMode::ALL_DIRECT);

        QueryLanguageEvidence evidence;
        evidence.language = QStringLiteral("tr");
        try {
            throw SemanticQueryLanguageAmbiguous(evidence);
        } catch (const SemanticSearchError& error) {
            QCOMPARE(error.message(), QStringLiteral("semantic_query_language_ambiguous"));
            QCOMPARE(dynamic_cast<const SemanticQueryLanguageAmbiguous&>(error).evidence->language, QStringLiteral("tr"));
        }
    }

    void result_mapping()
    {
        // Fields not set here keep their defaults, which is where "pdf_text" and "direct" below
        // come from.
        SemanticSearchResult result;
        result.source_id = 3;
        result.source_title = QStringLiteral("Über Setzung");
        result.chunk_text = QStringLiteral("Text.");
        result.match_type = QStringLiteral("hybrid");
        result.row_id = 9;
        nlohmann::ordered_json plain = result.to_dict();
        // Indexing a non-const JSON object adds a missing key as null at the end. Whether to_dict
        // wrote the key itself is therefore settled by the ordered key list further down.
        QVERIFY(plain["evidence"].is_null());
        QVERIFY(plain["project_source_id"].is_null());
        QCOMPARE(plain["content_type"].get<std::string>(), std::string("pdf_text"));
        QCOMPARE(plain["evidence_tier"].get<std::string>(), std::string("direct"));
        QCOMPARE(plain["source_title"].get<std::string>(), std::string("Über Setzung"));
        std::vector<std::string> keys;
        for (auto it = plain.begin(); it != plain.end(); ++it)
            keys.push_back(it.key());
        // An ordered_json keeps insertion order, so this list pins the order in which to_dict
        // writes its fields. A new field has to be added here at its place.
        const std::vector<std::string> order{"source_id", "project_source_id", "source_title", "page_number",
                                             "chunk_text", "content_type", "match_type", "rank_score", "row_id",
                                             "evidence", "section_title", "passage_anchor", "passage_id",
                                             "evidence_tier", "project_id", "project_name", "passage_language"};
        QCOMPARE(keys, order);

        FocusedPassageEvidence evidence;
        evidence.component_scores = {0.5, 0.25};
        evidence.component_bottleneck = 0.25;
        result.evidence = evidence;
        result.passage_anchor = nlohmann::ordered_json{{"version", 2}};
        nlohmann::ordered_json with = result.to_dict();
        QVERIFY(with["evidence"].is_object());
        QVERIFY(with["evidence"]["token_evidence"].is_null());
        QVERIFY(with["evidence"]["relation_bottleneck"].is_null());
        QCOMPARE(with["evidence"]["component_bottleneck"].get<double>(), 0.25);
        QCOMPARE(with["passage_anchor"]["version"].get<int>(), 2);

        TokenMatchEvidence tokens;
        tokens.exact = 2;
        tokens.orthographic = 1;
        evidence.token_evidence = tokens;
        // The result holds its own copy of the evidence, so the changed local must be assigned
        // again before to_dict can show the tokens.
        result.evidence = evidence;
        // Taken by value, because to_dict returns a temporary that is gone after this statement.
        const nlohmann::ordered_json nested = result.to_dict()["evidence"]["token_evidence"];
        QVERIFY(nested.is_object());
        QCOMPARE(nested["exact"].get<int>(), 2);
        QCOMPARE(nested["orthographic"].get<int>(), 1);
        QCOMPARE(nested.begin().key(), std::string("exact"));
    }
};

// The guiless main creates no GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestSemanticSearchRecords)
#include "test_semantic_search_records.moc"
