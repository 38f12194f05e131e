/*
 * Checks that search functions give the same answer with a SemanticRunTextMemo as without one.
 * Most tests compute the expected value by calling the plain function, then make the same call
 * with the memo and compare, often a second time so that a stored entry has to answer. A memo is
 * built for one record list and one query, and it is filled by the calls made on it, so each test
 * builds its own and the order of calls inside a test matters. Where callers hold on to results,
 * addresses are compared as well as values.
 */
#include "core/semantic_search/semantic_lexical_ranking.h"
#include "core/semantic_search/semantic_query_focus.h"
#include "core/semantic_search/semantic_run_text_memo.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_text_quality.h"

#include <QTest>

using namespace velmoran;
using namespace velmoran::semantic_search;

namespace {

using Json = nlohmann::ordered_json;

// Source, page and content type are fixed, so records differ only in text, declared language and
// paragraph id. Two neighbouring rows given the same paragraph id, as with "p7" below, therefore
// read as parts of one paragraph.
Json chunk(const QString& text, const char* language = "en", const char* paragraph = "p1")
{
    return Json{{"project_source_id", 1},
                {"source_id", 1},
                {"source_language", language},
                {"content_type", "pdf_text"},
                {"page_number", 2},
                {"paragraph_id", paragraph},
                {"chunk_text", text.toStdString()}};
}

// Builds count sentences that differ only in their number, then overwrites the middle one with a
// sentence close to the tests' query. The count must be at least 1, because the overwrite indexes
// the list even when the loop added nothing.
QString numbered_sentences(int count)
{
    QStringList sentences;
    for (int i = 0; i < count; ++i)
        sentences << QStringLiteral("Finding number %1 of the survey concerns the old harbour basin.").arg(i + 1);
    // With a count of 12 this is index 6, so the text runs from number 1 to 6, then the sea wall
    // sentence, then 8 to 12. The match is thus neither first nor last in the row.
    sentences[count / 2] = QStringLiteral("The sea walls protect the harbour from storm surges in winter.");
    return sentences.join(QLatin1Char(' '));
}

// Rows a run reads through the memo: several sentences, more sentences than the focus takes, a
// sentence cut at the start and completed from the row before, nothing but white space, German.
const ChunkRecords RECORDS{
    chunk(QStringLiteral("Harbours need protection. The sea walls protect the harbour from storm surges. "
                         "Costs rose sharply in the last decade.")),
    chunk(numbered_sentences(12)),
    chunk(QStringLiteral("Coastal cities invested heavily in protection against storms. The new sea walls along "
                         "the harbour"),
          "en", "p7"),
    chunk(QStringLiteral("were finished in 2019 after many years of delays. Residents welcomed the new protection."),
          "en", "p7"),
    chunk(QStringLiteral("   ")),
    chunk(QStringLiteral("Die Deiche schützen den Hafen vor Sturmfluten. Der Bericht nennt die Kosten."), "de"),
};

} // namespace

// The slots share only the constant RECORDS, which none of them changes, so they can run alone or
// in any order. Qt Test calls the slot ending in _data first and then runs the slot of the same
// name once for each row of its table.
class TestSemanticRunTextMemo : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void answers_as_the_uncached_functions_in_any_order_data();
    void answers_as_the_uncached_functions_in_any_order();
    void is_not_used_for_another_query_or_record_list();
    void keys_a_text_language_by_the_declared_language();
    void a_record_language_is_its_chunk_text_language();
    void holds_a_directness_entry_only_for_its_own_arguments();
    void structured_channel_reads_held_directness_as_its_own();
    void handed_out_entries_stay_put_while_entries_are_added();
};

void TestSemanticRunTextMemo::answers_as_the_uncached_functions_in_any_order_data()
{
    // The column names and types must match the QFETCH calls in the test, since a wrong type there
    // fails at run time and not at compile time.
    QTest::addColumn<qint64>("row");
    QTest::addColumn<QList<int>>("limits");
    // Each list is the sequence of limits asked of one memo. The last one returns to its first
    // limit, so the answer for 1 is asked both before and after the answer for 2.
    const QList<QPair<const char*, QList<int>>> orders{{"focus then admission", {8, 32}},
                                                      {"admission then focus", {32, 8}},
                                                      {"one, two, one", {1, 2, 1}}};
    // Six records times three orders give 18 runs, each named after its row and order so that a
    // failure shows which sequence broke.
    for (qint64 row = 0; row < qint64(RECORDS.size()); ++row)
        for (const auto& [name, limits] : orders)
            QTest::addRow("row %lld, %s", row, name) << row << limits;
}

// A list cut at its limit must never answer a larger limit, and a later limit must never be
// answered from a larger one: both would change which sentences a run scores or shows.
void TestSemanticRunTextMemo::answers_as_the_uncached_functions_in_any_order()
{
    QFETCH(qint64, row);
    QFETCH(QList<int>, limits);
    const QString query = QStringLiteral("sea walls protect the harbour");
    // One memo serves both rounds, as the test is about what earlier calls leave behind for later
    // ones.
    SemanticRunTextMemo memo(RECORDS, query);
    // The second round repeats limits the memo has already seen, and it also joins the end of a
    // sequence to its start: 8, 32 becomes 8, 32, 8, 32, so growing and shrinking limits are both
    // covered.
    for (int round = 0; round < 2; ++round) {
        for (const int limit : limits) {
            const auto expected = _passage_focus_candidates(query, RECORDS, row, limit, 1, 600);
            QCOMPARE(_passage_focus_candidates(query, RECORDS, row, limit, 1, 600, &memo), expected);
        }
        QCOMPARE(_focused_result_passage(query, RECORDS, row, &memo), _focused_result_passage(query, RECORDS, row));
    }
    // Row 1 has 12 sentences and must fill the limit of 8. Without this check the comparisons
    // above could pass on lists that never reached their limit, and cutting would go untested.
    if (row == 1)
        QCOMPARE(_passage_focus_candidates(query, RECORDS, row, 8, 1, 600).size(), std::size_t(8));
}

void TestSemanticRunTextMemo::is_not_used_for_another_query_or_record_list()
{
    const QString query = QStringLiteral("sea walls protect the harbour");
    const QString other = QStringLiteral("costs of the last decade");
    SemanticRunTextMemo memo(RECORDS, query);
    QVERIFY(memo.serves(RECORDS, query));
    // These two calls fill the memo for row 0 under its own query, so a wrong reuse below has
    // something to return. Their results are not needed.
    _focused_result_passage(query, RECORDS, 0, &memo);
    _passage_focus_candidates(query, RECORDS, 0, 8, 1, 600, &memo);

    QCOMPARE(_focused_result_passage(other, RECORDS, 0, &memo), _focused_result_passage(other, RECORDS, 0));
    QCOMPARE(_passage_focus_candidates(other, RECORDS, 0, 8, 1, 600, &memo),
             _passage_focus_candidates(other, RECORDS, 0, 8, 1, 600));

    // The query stays the same here and only the list differs: the copy has a new text in row 0,
    // the very row whose answers were just stored.
    ChunkRecords changed = RECORDS;
    changed[0] = chunk(QStringLiteral("Costs rose sharply in the last decade. Nothing else was reported."));
    QVERIFY(!memo.serves(changed, query));
    QCOMPARE(_focused_result_passage(query, changed, 0, &memo), _focused_result_passage(query, changed, 0));
    QCOMPARE(_passage_focus_candidates(query, changed, 0, 8, 1, 600, &memo),
             _passage_focus_candidates(query, changed, 0, 8, 1, 600));
}

// A text that shows no language of its own is read in its record's declared language, so one text
// of two records may have two languages.
void TestSemanticRunTextMemo::keys_a_text_language_by_the_declared_language()
{
    const ChunkRecords records{chunk(QStringLiteral("2019 – 2021"), "de"), chunk(QStringLiteral("2019 – 2021"), "fr")};
    SemanticRunTextMemo memo(records, QStringLiteral("2019"));
    const QString text = QStringLiteral("2019 – 2021");
    // Row 0 is asked first. If the text alone were the key, row 1 would get the "de" stored for
    // row 0 instead of "fr".
    QCOMPARE(memo.text_language(0, text), _item_passage_language(records[0], text));
    QCOMPARE(memo.text_language(1, text), _item_passage_language(records[1], text));
    // The literal values make sure the two rows really differ; comparing with the plain function
    // alone would also pass if both gave one language. Asking row 0 again shows that row 1 did not
    // replace its entry.
    QCOMPARE(memo.text_language(0, text), QStringLiteral("de"));
    QCOMPARE(memo.text_language(1, text), QStringLiteral("fr"));
    QCOMPARE(memo.record_language(1), QStringLiteral("fr"));
}

// A record's language shares its entry with its chunk text's: a record without a text, with a
// text that is no string or without a declared language must still get its own answer.
void TestSemanticRunTextMemo::a_record_language_is_its_chunk_text_language()
{
    Json numeric = chunk(QString());
    numeric["chunk_text"] = 7;
    Json undeclared = chunk(QStringLiteral("2019 – 2021"));
    undeclared.erase("source_language");
    Json textless = chunk(QString(), "fr");
    textless.erase("chunk_text");
    // The last record declares "en" over a German sentence, so its declared language and the
    // language its text shows disagree.
    const ChunkRecords records{chunk(QStringLiteral("2019 – 2021"), "de"), numeric, undeclared, textless,
                               chunk(QStringLiteral("Die Deiche schützen den Hafen vor Sturmfluten."), "en")};
    // Whichever call comes first creates the shared entry, so both orders are tried, each with a
    // new memo. With false the record's language is asked first, with true the text's.
    for (const bool text_first : {false, true}) {
        SemanticRunTextMemo memo(records, QStringLiteral("2019"));
        for (qint64 row = 0; row < qint64(records.size()); ++row) {
            const QString text = _record_text(records[std::size_t(row)], "chunk_text");
            if (text_first)
                QCOMPARE(memo.text_language(row, text), _item_passage_language(records[std::size_t(row)], text));
            QCOMPARE(memo.record_language(row), _item_passage_language(records[std::size_t(row)]));
            QCOMPARE(memo.text_language(row, text), _item_passage_language(records[std::size_t(row)], text));
        }
    }
}

// The same passage judged in another language pair is another judgement: an entry answering a
// lookup that differs in any argument would hand a row the wrong evidence.
void TestSemanticRunTextMemo::holds_a_directness_entry_only_for_its_own_arguments()
{
    const QString query = QStringLiteral("Deiche Hafen");
    const QString passage = QStringLiteral("Die Deiche schützen den Hafen vor Sturmfluten.");
    SemanticRunTextMemo memo(RECORDS, query);
    // held_directness only looks up and gives null when nothing is stored, whereas directness
    // judges the passage and keeps the result.
    QCOMPARE(memo.held_directness(passage, QStringLiteral("de"), QStringLiteral("de")), nullptr);

    const DirectnessEvidence& made = memo.directness(passage, QStringLiteral("de"), QStringLiteral("de"));
    QCOMPARE(made, assess_directness(query, passage, QStringLiteral("de"), QStringLiteral("de")));
    // Comparing addresses proves that the lookup returns the stored entry itself and not an equal
    // copy.
    QCOMPARE(memo.held_directness(passage, QStringLiteral("de"), QStringLiteral("de")), &made);

    // The first three cases each change a single argument and the fourth drops both languages, so
    // a key that ignored any one argument would be caught by name.
    const struct {
        const char* name;
        QString passage;
        QString query_language;
        QString passage_language;
    } others[]{
        {"other passage", QStringLiteral("Die Deiche schützen den Hafen."), QStringLiteral("de"), QStringLiteral("de")},
        {"other query language", passage, QStringLiteral("en"), QStringLiteral("de")},
        {"other passage language", passage, QStringLiteral("de"), QStringLiteral("en")},
        {"no languages", passage, QString(), QString()},
    };
    for (const auto& other : others)
        QVERIFY2(!memo.held_directness(other.passage, other.query_language, other.passage_language), other.name);
}

// The service judges its fuzzy rows first and keeps their evidence; the structured channel must
// rank as it does with no memo whichever rows were judged before, and must not be served by a memo
// of another query.
void TestSemanticRunTextMemo::structured_channel_reads_held_directness_as_its_own()
{
    // Row 0 holds all three query words, rows 1 and 2 misspell one as "climte", row 3 is German
    // and row 4 has a plural. Exact and near matches are thus both present when ranks are
    // compared.
    const ChunkRecords records{
        chunk(QStringLiteral("The climate target for 2050 was agreed by the council.")),
        chunk(QStringLiteral("The climte target is set for the region.")),
        chunk(QStringLiteral("climte")),
        chunk(QStringLiteral("Das Klimaziel 2050 wurde beschlossen."), "de"),
        chunk(QStringLiteral("climate targets of 2050 and 2030 compared")),
    };
    const QString query = QStringLiteral("climate target 2050");
    const std::vector<qint64> rows{0, 1, 2, 3, 4};
    const QString language = QStringLiteral("en");
    const auto expected = _structured_lexical_ranks(query, records, rows, language);
    // Two empty results would compare equal and prove nothing.
    QVERIFY(!expected.empty());
    // The sets judged beforehand are none, one misspelled row, an exact row with the German one,
    // and all five. The ranking has to come out the same from an empty, partly filled or full
    // memo.
    for (const std::vector<qint64>& judged : {std::vector<qint64>{}, {1}, {0, 3}, rows}) {
        SemanticRunTextMemo memo(records, query);
        // Called only to store the evidence. The language pair is part of the key, so it has to be
        // the query's language with the record's own.
        for (const qint64 row : judged)
            memo.directness(_record_text(records[std::size_t(row)], "chunk_text"), language, memo.record_language(row));
        QCOMPARE(_structured_lexical_ranks(query, records, rows, language, std::nullopt, {}, &memo), expected);
    }
    // This memo holds evidence for all five rows, but judged against "council", a word found only
    // in row 0. Using it would bring in judgements of the wrong query.
    SemanticRunTextMemo other(records, QStringLiteral("council"));
    for (const qint64 row : rows)
        other.directness(_record_text(records[std::size_t(row)], "chunk_text"), language, other.record_language(row));
    QCOMPARE(_structured_lexical_ranks(query, records, rows, language, std::nullopt, {}, &other), expected);
}

// Callers keep what the memo hands out across later calls: every entry must keep its address and
// value while other rows and many more texts are added, well past any table's first size.
void TestSemanticRunTextMemo::handed_out_entries_stay_put_while_entries_are_added()
{
    const QString query = QStringLiteral("sea walls protect the harbour");
    SemanticRunTextMemo memo(RECORDS, query);
    const qint64 last = qint64(RECORDS.size()) - 1;
    // Lookups on a new memo give null, which is how a caller tells that nothing is stored yet.
    QCOMPARE(memo.row_passage(0), nullptr);
    QCOMPARE(memo.candidate_pool(last, 1, 600), nullptr);
    QCOMPARE(memo.focused_result_passage(last), nullptr);

    // From here on references and pointers into the memo are kept on purpose, one for each kind of
    // entry, and are read again only after the loop.
    const QString& language = memo.record_language(last);
    const QString& text_language = memo.text_language(0, QStringLiteral("The harbour."));
    const auto& passage = memo.remember_row_passage(last, {QStringLiteral("Deiche."), QStringLiteral("de")});
    FocusCandidatePool pool;
    pool.supported.push_back({});
    pool.supported.back().display_text = QStringLiteral("The sea walls protect the harbour.");
    const FocusCandidatePool& held_pool = memo.remember_candidate_pool(0, 1, 600, pool);
    memo.remember_focused_result_passage(0, QStringLiteral("The sea walls protect the harbour."));
    const QString* focused = memo.focused_result_passage(0);
    const QString excerpt = QStringLiteral("  The sea walls protect the harbour.  ");
    const QString& cleaned = memo.cleaned_excerpt(excerpt);
    const DirectnessEvidence& judged = memo.directness(excerpt, QStringLiteral("en"), QStringLiteral("en"));

    // The 500 texts are all different, so the text tables grow with each pass, while the row index
    // cycles through the six records.
    for (int i = 0; i < 500; ++i) {
        const QString other = QStringLiteral("Finding %1 concerns the harbour walls.").arg(i);
        const qint64 row = i % qint64(RECORDS.size());
        memo.text_language(row, other);
        memo.record_language(row);
        memo.cleaned_excerpt(other);
        memo.directness(other, QStringLiteral("en"), QStringLiteral("en"));
        // The last bound runs from 100 to 599 and the one before it is 0, so no pool made here
        // shares the bounds 1 and 600 of the pool held above.
        memo.remember_candidate_pool(row, 0, 100 + i, {});
        // The held row is skipped here and in the next condition, because storing it again could
        // change the very value that the checks below expect to find untouched.
        if (row != last)
            memo.remember_row_passage(row, {other, QStringLiteral("en")});
        if (row != 0)
            memo.remember_focused_result_passage(row, other);
    }

    QCOMPARE(&memo.record_language(last), &language);
    QCOMPARE(language, QStringLiteral("de"));
    QCOMPARE(&memo.text_language(0, QStringLiteral("The harbour.")), &text_language);
    QCOMPARE(memo.row_passage(last), &passage);
    QCOMPARE(passage.cleaned, QStringLiteral("Deiche."));
    QCOMPARE(memo.candidate_pool(0, 1, 600), &held_pool);
    QCOMPARE(held_pool.supported, pool.supported);
    QCOMPARE(memo.focused_result_passage(0), focused);
    QCOMPARE(*focused, QStringLiteral("The sea walls protect the harbour."));
    QCOMPARE(&memo.cleaned_excerpt(excerpt), &cleaned);
    QCOMPARE(cleaned, _normalize_text(clean_query_candidate_text(excerpt)));
    QCOMPARE(memo.held_directness(excerpt, QStringLiteral("en"), QStringLiteral("en")), &judged);
    QCOMPARE(judged, assess_directness(query, excerpt, QStringLiteral("en"), QStringLiteral("en")));
    // A pool made later under other bounds is found under its own bounds, not the first one's.
    QCOMPARE(memo.candidate_pool(1, 0, 101), memo.candidate_pool(1, 0, 101));
    // The pass with i = 1 stored row 1 under the bound 101. The bound 100 was used only with i =
    // 0, which is row 0, so the next lookup must find nothing.
    QVERIFY(memo.candidate_pool(1, 0, 101) != nullptr);
    QCOMPARE(memo.candidate_pool(1, 0, 100), nullptr);
}

// Runs the tests with a core application, so no display is needed. The include after it brings in
// the moc output, which a Q_OBJECT class defined in a source file needs in order to link.
QTEST_GUILESS_MAIN(TestSemanticRunTextMemo)
#include "test_semantic_run_text_memo.moc"
