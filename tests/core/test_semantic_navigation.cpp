/*
 * Checks how a search result record becomes a SemanticOpenTarget, the value that says which
 * source, page and passage to open. Records go in as ordered JSON or as a QVariantMap through
 * from_result, together with a project id and an optional model code, and the tests compare the
 * resulting fields. Anchor details are read leniently, with unusable values left unset, while an
 * unreadable source id, page or row number raises an exception. One table-driven slot covers the
 * fallback rules; the others cover merged cards, directly built targets and refusals.
 */
#include "core/semantic_navigation.h"

#include <QTest>

#include <stdexcept>

using namespace velmoran;
using Json = nlohmann::ordered_json;

// QFETCH and addColumn pass values through the Qt meta-type system, so both types must be declared
// before the test class uses them as columns.
Q_DECLARE_METATYPE(Json)
Q_DECLARE_METATYPE(PassageAnchor)

namespace {

// Malformed text throws the JSON library's own parse error, which is neither of the exception
// types expected further down, so a typo in a record cannot pass as a refusal.
Json parse(const char* text)
{
    return Json::parse(text);
}

} // namespace

class TestSemanticNavigation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs this with the slot of the same name without the _data suffix and runs that
    // slot once per row. Values must be streamed in the order the columns are added.
    void target_fields_from_result_data()
    {
        QTest::addColumn<Json>("record");
        QTest::addColumn<QString>("model_argument");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("model");
        QTest::addColumn<PassageAnchor>("anchor");

        // Expected result of the first row. The empty passage_anchor gives way to anchor, the text
        // "7" becomes 7, and next_context, absent from the anchor, comes from the record. The
        // unreadable "two" and the null offset leave their fields unset, which is why they are not
        // assigned here.
        PassageAnchor from_anchor;
        from_anchor.normalized_text = QStringLiteral("the passage");
        from_anchor.previous_context = QStringLiteral("before");
        from_anchor.next_context = QStringLiteral("after from record");
        from_anchor.block_id = 7;
        QTest::newRow("no page, empty passage_anchor falls back to anchor, block id as text, empty model code")
            << parse(R"({"source_id": 3, "chunk_text": "  the passage\n", "passage_anchor": {}, "model_code": "",
                         "anchor": {"normalized_text": "the passage", "previous_context": "before",
                                    "block_id": "7", "sentence_index": "two", "character_offset": null},
                         "next_context": "after from record"})")
            << QStringLiteral("BGEM3_FP32") << 0 << QStringLiteral("BGEM3_FP32") << from_anchor;

        // Expected result of the second row. The blank normalized_text is filled from
        // normalized_passage, 10.0 and "30" are read as 10 and 30, and "x" leaves block_id unset.
        // The anchor entry is ignored because passage_anchor has content.
        PassageAnchor own;
        own.normalized_text = QStringLiteral("normalised");
        own.sentence_index = 2;
        own.character_offset = 10;
        own.character_end = 30;
        QTest::newRow("passage_anchor wins, record texts fill its gaps, record model wins")
            << parse(R"({"source_id": "3", "page_number": 4, "model_code": "E5L_QINT8",
                         "normalized_passage": "normalised",
                         "passage_anchor": {"normalized_text": "", "block_id": "x", "sentence_index": 2,
                                            "character_offset": 10.0, "character_end": "30"},
                         "anchor": {"normalized_text": "ignored"}})")
            << QStringLiteral("BGEM3_FP32") << 4 << QStringLiteral("E5L_QINT8") << own;

        // Unlike the empty mapping in the first row, a text in passage_anchor does not fall back:
        // block_id 1 from anchor must not appear in the result.
        QTest::newRow("non-mapping anchor counts as none; neither model gives empty")
            << parse(R"({"source_id": 3, "page_number": null, "passage_anchor": "text", "anchor": {"block_id": 1}})")
            << QString() << 0 << QString() << PassageAnchor();
    }

    void target_fields_from_result()
    {
        QFETCH(Json, record);
        QFETCH(QString, model_argument);
        // The project id comes from the argument, not from the record; the rows give the source id
        // as a number or as text, and both must read as 3.
        const SemanticOpenTarget target = SemanticOpenTarget::from_result(record, 12, model_argument);
        QCOMPARE(target.project_id, qint64(12));
        QCOMPARE(target.source_id, qint64(3));
        QTEST(target.page_number, "page");
        QTEST(target.model_code, "model");
        QTEST(target.anchor, "anchor");
        // No row has highlight_anchors, so the cover anchor has to be the target's own anchor.
        QCOMPARE(target.cover_anchor(), target.anchor);
    }

    void merged_card_keeps_member_order()
    {
        const Json card = parse(R"({
            "source_id": 5, "page_number": 2, "end_page_number": "3", "row_id": 40,
            "chunk_text": "First passage.",
            "highlight_anchors": [{"normalized_text": "first", "block_id": 1},
                                  "not a mapping",
                                  {"normalized_text": "second"},
                                  {"normalized_text": "third", "character_end": 9}],
            "highlight_passages": [" First passage. ", "", null, "Third passage."]})");
        const SemanticOpenTarget target = SemanticOpenTarget::from_result(card, 1);
        QCOMPARE(target.end_page_number, std::optional<int>(3));
        QCOMPARE(target.row_id, std::optional<qint64>(40));
        QCOMPARE(target.passage, QStringLiteral("First passage."));
        // Four entries go in and three come out: the text entry is dropped and later ones move up,
        // so index 1 is now "second" and index 2 is "third".
        QCOMPARE(target.highlight_anchors.size(), 3);
        QCOMPARE(target.highlight_anchors[0].block_id, std::optional<int>(1));
        QCOMPARE(target.highlight_anchors[1].normalized_text, QStringLiteral("second"));
        QCOMPARE(target.highlight_anchors[2].character_end, std::optional<int>(9));
        // Members' anchors take nothing from the card's own texts.
        QVERIFY(target.highlight_anchors[1].previous_context.isEmpty());
        // Passages keep their places instead: the blank and the null stay as empty strings, giving
        // four entries beside three anchors. The two lists therefore cannot be paired by index
        // here.
        QCOMPARE(target.highlight_passages,
                 (QStringList{QStringLiteral("First passage."), QString(), QString(), QStringLiteral("Third passage.")}));
    }

    void copied_citation_and_variant_records()
    {
        // What the clipboard assistant builds: an anchor at its defaults and no highlights.
        SemanticOpenTarget copied{4, 9, 3, QStringLiteral("Quoted text")};
        // The quoted text is not copied into the anchor, which stays equal to a default one.
        QCOMPARE(copied.cover_anchor(), PassageAnchor());
        QVERIFY(copied.highlight_anchors.isEmpty());

        // The workspace's note results travel as variant maps.
        const QVariantMap note{{QStringLiteral("source_id"), qint64(9)},
                               {QStringLiteral("page_number"), 3},
                               {QStringLiteral("chunk_text"), QStringLiteral(" Quoted text ")},
                               {QStringLiteral("passage_anchor"),
                                QVariantMap{{QStringLiteral("normalized_text"), QStringLiteral("Quoted text")},
                                            {QStringLiteral("block_id"), QStringLiteral("2")}}},
                               {QStringLiteral("highlight_passages"), QStringList{QStringLiteral("a")}}};
        // The map has no model_code, so the argument supplies it. Trimming of the passage and the
        // reading of "2" as a number match the JSON route.
        const SemanticOpenTarget target = SemanticOpenTarget::from_result(note, 4, QStringLiteral("E5L_QINT8"));
        QCOMPARE(target.source_id, qint64(9));
        QCOMPARE(target.page_number, 3);
        QCOMPARE(target.passage, QStringLiteral("Quoted text"));
        QCOMPARE(target.anchor.block_id, std::optional<int>(2));
        QCOMPARE(target.highlight_passages, QStringList{QStringLiteral("a")});
        QCOMPARE(target.model_code, QStringLiteral("E5L_QINT8"));
    }

    void unusable_required_fields_are_refused()
    {
        // An absent source_id is told apart from an unusable one: the first raises out_of_range,
        // the second invalid_argument. Neither type derives from the other, so the two checks
        // cannot stand in for each other.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, SemanticOpenTarget::from_result(parse(R"({"page_number": 1})"), 1));
        // A null source_id is refused although a null page_number counts as 0 in the rows above; a
        // page that is present but not numeric is still an error.
        for (const char* record : {R"({"source_id": null})", R"({"source_id": "three"})",
                                   R"({"source_id": 1, "page_number": "one"})",
                                   R"({"source_id": 1, "end_page_number": [1]})", R"({"source_id": 1, "row_id": "x"})"}) {
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, SemanticOpenTarget::from_result(parse(record), 1));
        }
    }
};

QTEST_GUILESS_MAIN(TestSemanticNavigation)
#include "test_semantic_navigation.moc"
