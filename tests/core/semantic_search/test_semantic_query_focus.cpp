/*
 * Pins down how a query is reduced to its wanted part and how a stored text chunk is reduced to
 * the passage shown for it. The passage tests build a few records in memory and hand them, with a
 * row index, to the focus functions, which may complete a sentence cut at the row's edge from a
 * neighbouring record. Later tests follow the passage onwards: choosing it by query words, judging
 * its coherence, taking it from a memo, and falling back to a clause or a completed phrase. The
 * tests share constant texts and no changing state.
 */
#include "core/semantic_search/semantic_query_focus.h"

#include "core/semantic_search/semantic_run_text_memo.h"
#include "core/semantic_text_quality.h"

#include <QTest>

using namespace velmoran;
using namespace velmoran::semantic_search;

namespace {

using Json = nlohmann::ordered_json;

// Builds one record with the fields the tests vary. A null page or paragraph leaves its key out
// instead of storing a null, so a record can lack the field. Both are taken as Json because tests
// also pass them as text or as fractions.
Json chunk(const QString& text, qint64 source = 1, const Json& page = 3, const Json& paragraph = "p1",
           const char* content_type = "pdf_text")
{
    Json record{{"project_source_id", source},
                {"source_language", "en"},
                {"content_type", content_type},
                {"chunk_text", text.toStdString()}};
    if (!page.is_null())
        record["page_number"] = page;
    if (!paragraph.is_null())
        record["paragraph_id"] = paragraph;
    return record;
}

const QString CUT_START = QStringLiteral("were finished in 2019 after many years of delays. Residents of the old town "
                                         "welcomed the new protection.");
const QString CUT_END = QStringLiteral("Coastal cities have invested heavily in protection against storms. The new "
                                       "sea walls along the harbour");
// The last words of CUT_END and the first of CUT_START joined by one space. This literal must stay
// in step with both, as the tests search for it word for word.
const QString COMPLETED = QStringLiteral("The new sea walls along the harbour were finished in 2019 after many years "
                                         "of delays.");

// Looks in both texts of a candidate, so a negated check proves that the needle is neither in the
// core sentence nor in the text to embed.
bool any_candidate_contains(const std::vector<FocusedPassageCandidate>& candidates, const QString& needle)
{
    return std::any_of(candidates.begin(), candidates.end(), [&](const FocusedPassageCandidate& c) {
        return c.core_sentence_text.contains(needle) || c.embedding_text.contains(needle);
    });
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data is not
// a test: it fills the table for the slot named before that suffix, which then runs once per row.
class TestSemanticQueryFocus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void focuses_explicit_contrasts_data();
    void focuses_explicit_contrasts();
    void derives_no_extra_query_views();
    void completes_a_cut_sentence_from_a_fitting_neighbour_only_data();
    void completes_a_cut_sentence_from_a_fitting_neighbour_only();
    void neighbours_never_add_their_own_sentences();
    void joins_paragraph_breaks_inside_a_sentence_only_data();
    void joins_paragraph_breaks_inside_a_sentence_only();
    void lexical_focus_prefers_query_words_else_the_middle();
    void lexical_focus_falls_back_to_the_clause_before_an_unclosed_quote();
    void judged_passage_settles_only_what_normalising_keeps_data();
    void judged_passage_settles_only_what_normalising_keeps();
    void judged_passage_reads_the_memo_without_writing_it();
    void safe_clause_before_unclosed_quote_data();
    void safe_clause_before_unclosed_quote();
    void completes_atomic_excerpts_data();
    void completes_atomic_excerpts();
};

void TestSemanticQueryFocus::focuses_explicit_contrasts_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("expected");
    QTest::newRow("turkish") << u"emissions değil, sea walls"_qs << u"sea walls"_qs;
    // The capital is a plain I, not the dotted İ of Turkish spelling. The pattern has to match
    // without regard to case, and the result keeps the capitals of the query.
    QTest::newRow("turkish upper case") << u"EMISSIONS DEĞIL, SEA WALLS"_qs << u"SEA WALLS"_qs;
    QTest::newRow("not but") << u"not emissions but sea walls"_qs << u"sea walls"_qs;
    QTest::newRow("do not want") << u"I do not want emissions; search for sea walls"_qs << u"sea walls"_qs;
    QTest::newRow("comma not") << u"flood defence, not dams"_qs << u"flood defence"_qs;
    QTest::newRow("statt") << u"Deiche statt Emissionen"_qs << u"Deiche"_qs;
    QTest::newRow("russian") << u"это не выбросы, а дамбы"_qs << u"дамбы"_qs;
    QTest::newRow("russian upper case") << u"ЭТО НЕ ВЫБРОСЫ, А ДАМБЫ"_qs << u"ДАМБЫ"_qs;
    QTest::newRow("keine") << u"Keine Emissionen; Deiche"_qs << u"Deiche"_qs;
    QTest::newRow("chinese") << u"不是排放而是海堤"_qs << u"海堤"_qs;
    QTest::newRow("japanese") << u"排出ではなく防潮堤"_qs << u"防潮堤"_qs;
    QTest::newRow("spaces normalised") << u"  not emis\u00adsions   but  sea   walls "_qs << u"sea walls"_qs;
    // Kept whole: the rejected part has five words; the wanted side one character; no pattern.
    QTest::newRow("rather than five words") << u"sea walls rather than the costs of coastal dams"_qs
                                            << u"sea walls rather than the costs of coastal dams"_qs;
    // The rejected part here is "costs of coastal dams", four words, and is cut. The row above has
    // "the" in front of it and so reaches five.
    QTest::newRow("rather than four words") << u"sea walls rather than costs of coastal dams"_qs << u"sea walls"_qs;
    QTest::newRow("one character") << u"not a but b"_qs << u"not a but b"_qs;
    // The letters "not" also end "knot". Taken as the start of a contrast they would reject
    // "theory" and leave "not graphs", so the match needs a word boundary before it.
    QTest::newRow("no word boundary") << u"knot theory but not graphs"_qs << u"knot theory but not graphs"_qs;
    QTest::newRow("plain") << u" sea  walls "_qs << u"sea walls"_qs;
}

void TestSemanticQueryFocus::focuses_explicit_contrasts()
{
    QFETCH(QString, query);
    QFETCH(QString, expected);
    QCOMPARE(_focus_semantic_query(query), expected);
}

void TestSemanticQueryFocus::derives_no_extra_query_views()
{
    for (const QString& query : {u"海平面上升"_qs, u"sea level rise in coastal cities"_qs, QString()})
        QVERIFY(_semantic_query_views(query).empty());
}

// The neighbour is varied against a row on page 3 of source 1, mostly in paragraph p1. The flag
// says whether the two count as close enough for the cut sentence to be joined; text and number
// forms of the same value count as equal.
void TestSemanticQueryFocus::completes_a_cut_sentence_from_a_fitting_neighbour_only_data()
{
    QTest::addColumn<Json>("previous");
    QTest::addColumn<Json>("row");
    QTest::addColumn<bool>("completed");
    const Json row = chunk(CUT_START, 1, 3, "p1");
    QTest::newRow("same page") << chunk(CUT_END, 1, 3, "p1") << row << true;
    QTest::newRow("adjacent page") << chunk(CUT_END, 1, 2, "p1") << row << true;
    QTest::newRow("page as text") << chunk(CUT_END, 1, "2", "p1") << row << true;
    QTest::newRow("paragraph as number and text") << chunk(CUT_END, 1, 3, 7) << chunk(CUT_START, 1, 3, "7") << true;
    // The neighbour names p9 and the row names no paragraph. An absent value is not a mismatch,
    // and the next row shows the same for an absent page.
    QTest::newRow("row without paragraph") << chunk(CUT_END, 1, 3, "p9") << chunk(CUT_START, 1, 3, Json()) << true;
    QTest::newRow("neighbour without page") << chunk(CUT_END, 1, Json(), "p1") << row << true;
    QTest::newRow("two pages away") << chunk(CUT_END, 1, 1, "p1") << row << false;
    QTest::newRow("other paragraph") << chunk(CUT_END, 1, 3, "p2") << row << false;
    QTest::newRow("other content type") << chunk(CUT_END, 1, 3, "p1", "ocr_text") << row << false;
    QTest::newRow("other source") << chunk(CUT_END, 2, 3, "p1") << row << false;
    QTest::newRow("page not an integer") << chunk(CUT_END, 1, "iii", "p1") << row << false;
    // Truncated to 2 this would pass as the page before 3, so a page with a fraction has to be
    // refused, not rounded down.
    QTest::newRow("fractional page") << chunk(CUT_END, 1, 2.5, "p1") << row << false;
}

void TestSemanticQueryFocus::completes_a_cut_sentence_from_a_fitting_neighbour_only()
{
    QFETCH(Json, previous);
    QFETCH(Json, row);
    QFETCH(bool, completed);
    const ChunkRecords records{previous, row};
    const auto candidates = _passage_focus_candidates(u"sea walls harbour"_qs, records, 1);
    QVERIFY(!candidates.empty());
    QCOMPARE(any_candidate_contains(candidates, COMPLETED), completed);
    // Without the neighbour the cut sentence is never a candidate of its own.
    QVERIFY(!any_candidate_contains(candidates, u"were finished"_qs) || completed);
    // Refusing a neighbour must cost the row nothing else: its own whole sentence stays a
    // candidate whether or not the cut one was completed.
    QVERIFY(any_candidate_contains(candidates, u"Residents of the old town"_qs));
}

// A neighbour lends just the words that close the cut sentence. The query words "coastal",
// "cities" and "storms" all stand in the neighbour's own first sentence, so even a full match
// there must not bring that sentence in.
void TestSemanticQueryFocus::neighbours_never_add_their_own_sentences()
{
    const ChunkRecords records{chunk(CUT_END), chunk(CUT_START)};
    const auto candidates = _passage_focus_candidates(u"coastal cities storms"_qs, records, 1);
    QVERIFY(any_candidate_contains(candidates, COMPLETED));
    QVERIFY(!any_candidate_contains(candidates, u"Coastal cities have invested"_qs));

    // The cut end of a row is completed from the next row the same way.
    const auto forward = _passage_focus_candidates(u"sea walls"_qs, records, 0);
    QVERIFY(any_candidate_contains(forward, COMPLETED));
    QVERIFY(!any_candidate_contains(forward, u"Residents of the old town"_qs));

    QVERIFY(_passage_focus_candidates(u"sea walls"_qs, records, 2).empty());
    QVERIFY(_passage_focus_candidates(u"sea walls"_qs, records, -1).empty());
    QVERIFY(_passage_focus_candidates(u"sea walls"_qs, {chunk(u"   "_qs)}, 0).empty());
}

// A blank line becomes one space where the text before it does not end a sentence and the text
// after it does not begin one. The remaining rows expect the input back unchanged, down to its
// spaces.
void TestSemanticQueryFocus::joins_paragraph_breaks_inside_a_sentence_only_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("lower case continues") << u"the new sea\n\nwalls held"_qs << u"the new sea walls held"_qs;
    QTest::newRow("spaced break") << u"the new sea  \n \n  walls held"_qs << u"the new sea walls held"_qs;
    QTest::newRow("cyrillic") << u"новые\n\nдамбы"_qs << u"новые дамбы"_qs;
    QTest::newRow("accented") << u"las nuevas\n\népocas"_qs << u"las nuevas épocas"_qs;
    // These characters have neither upper nor lower case, so the check for a continuation cannot
    // simply demand a lower-case letter after the break.
    QTest::newRow("cjk") << u"海平面\n\n上升"_qs << u"海平面 上升"_qs;
    QTest::newRow("period before") << u"were built.\n\nwalls held"_qs << u"were built.\n\nwalls held"_qs;
    QTest::newRow("period then spaces") << u"were built.   \n\nwalls held"_qs << u"were built.   \n\nwalls held"_qs;
    QTest::newRow("ellipsis before") << u"were built…\n\nwalls held"_qs << u"were built…\n\nwalls held"_qs;
    QTest::newRow("capital after") << u"the new sea\n\nWalls held"_qs << u"the new sea\n\nWalls held"_qs;
    QTest::newRow("single line feed") << u"the new sea\nwalls held"_qs << u"the new sea\nwalls held"_qs;
}

void TestSemanticQueryFocus::joins_paragraph_breaks_inside_a_sentence_only()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(_join_sentence_paragraph_breaks(text), expected);
}

// Words of the query decide first, then the position in the text. The five sentences keep the two
// outcomes apart: "sea walls" stands in the fifth, while the third is the middle one.
void TestSemanticQueryFocus::lexical_focus_prefers_query_words_else_the_middle()
{
    const QString text = QStringLiteral(
        "The committee met on a rainy morning in early spring. Members reviewed the annual budget in detail. "
        "Several speakers asked about the timetable for the report. The chair promised an answer before summer. "
        "Engineers later proposed raising the harbour sea walls by one metre.");
    const ChunkRecords records{chunk(text, 1, 3, "p1")};

    const QString supported = _focused_result_passage(u"sea walls"_qs, records, 0);
    QVERIFY2(supported.contains(u"raising the harbour sea walls"_qs), qPrintable(supported));

    // Without any query word the central sentence is shown.
    const QString central = _focused_result_passage(u"glaciers"_qs, records, 0);
    QVERIFY2(central.contains(u"Several speakers asked"_qs), qPrintable(central));
    QVERIFY(!central.contains(u"rainy morning"_qs));
    QVERIFY(!central.contains(u"raising the harbour"_qs));

    QVERIFY(_focused_result_passage(u"sea walls"_qs, records, 1).isEmpty());

    // Between equally placed candidates without query words, the one whose words all stand in the
    // row's own text wins over a sentence completed from the neighbour, whichever comes first.
    const ChunkRecords cut{chunk(CUT_END), chunk(CUT_START)};
    // Row 0 has its whole sentence first and the cut one last; row 1 has them the other way round.
    // Testing both rules out a winner that owes its place to the order alone.
    const QString ends_cut = _focused_result_passage(u"glaciers"_qs, cut, 0);
    QVERIFY2(ends_cut.startsWith(u"Coastal cities"_qs) && !ends_cut.contains(u"finished"_qs), qPrintable(ends_cut));
    const QString starts_cut = _focused_result_passage(u"glaciers"_qs, cut, 1);
    QVERIFY2(starts_cut.startsWith(u"Residents"_qs) && !starts_cut.contains(u"sea walls"_qs), qPrintable(starts_cut));
}

void TestSemanticQueryFocus::lexical_focus_falls_back_to_the_clause_before_an_unclosed_quote()
{
    const QString text = QStringLiteral("The minister said that sea walls were necessary: “We must act before the "
                                        "storms of the coming winter arrive.");
    const ChunkRecords records{chunk(text)};
    QCOMPARE(_focused_result_passage(u"sea walls"_qs, records, 0),
             u"The minister said that sea walls were necessary."_qs);
    // Without a query word in the clause the incoherent excerpt goes back to the caller.
    QCOMPARE(_focused_result_passage(u"dams"_qs, records, 0), text);
}

void TestSemanticQueryFocus::judged_passage_settles_only_what_normalising_keeps_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("row");
    // -1: left open, else whether the excerpt is coherent.
    QTest::addColumn<int>("shown");
    QTest::newRow("coherent") << u"The harbour walls were raised after the storm of the last winter."_qs << qint64(0) << 1;
    // An opening mark without its partner still settles the question, with the answer no: the
    // passage is known to be incoherent, which differs from being left open.
    QTest::newRow("unmatched single quote") << u"The mayor called the walls ‘the best in the region at the meeting."_qs
                                            << qint64(0) << 0;
    // Quotation marks could be normalised differently a second time.
    QTest::newRow("balanced quotes") << u"The mayor said “the walls will hold” at the meeting in spring."_qs
                                     << qint64(0) << -1;
    QTest::newRow("straight quotes") << u"The mayor said \"the walls will hold\" at the meeting in spring."_qs
                                     << qint64(0) << -1;
    QTest::newRow("clause before an unclosed quote")
        << u"The minister said that sea walls were necessary: “We must act before the storms arrive."_qs << qint64(0)
        << -1;
    QTest::newRow("row outside the records") << u"The harbour walls were raised after the storm."_qs << qint64(3)
                                             << -1;
}

void TestSemanticQueryFocus::judged_passage_settles_only_what_normalising_keeps()
{
    QFETCH(QString, text);
    QFETCH(qint64, row);
    QFETCH(int, shown);
    const ChunkRecords records{chunk(text)};
    const QString query = u"sea walls"_qs;
    const JudgedResultPassage judged = _judged_result_passage(query, records, row);
    QCOMPARE(judged.text, _focused_result_passage(query, records, row));
    QVERIFY2(judged.shown.has_value() == (shown >= 0), qPrintable(judged.text));
    if (judged.shown) {
        QCOMPARE(*judged.shown, shown == 1);
        // A verdict belongs to one exact text. If normalising changed the passage afterwards, the
        // verdict would describe words that are no longer the ones shown.
        QCOMPARE(normalize_semantic_excerpt_boundary_quotes(judged.text), judged.text);
        QCOMPARE(is_coherent_semantic_excerpt(judged.text), *judged.shown);
    }
}

// The memo is an optional argument. A passage stored in it is used; otherwise the passage is
// computed and the memo stays as it was, so storing remains a separate step.
void TestSemanticQueryFocus::judged_passage_reads_the_memo_without_writing_it()
{
    const ChunkRecords records{chunk(u"The harbour walls were raised after the storm of the last winter."_qs)};
    const QString query = u"sea walls"_qs;
    SemanticRunTextMemo memo(records, query);
    const JudgedResultPassage fresh = _judged_result_passage(query, records, 0, &memo);
    QVERIFY(fresh.shown.has_value());
    QVERIFY(!memo.focused_result_passage(0));

    // What another step left is taken as it is, its checks not known.
    memo.remember_focused_result_passage(0, u"Held."_qs);
    // The stored text occurs in no record, so getting it back proves that it was read from the
    // memo and not computed again.
    const JudgedResultPassage held = _judged_result_passage(query, records, 0, &memo);
    QCOMPARE(held.text, u"Held."_qs);
    QVERIFY(!held.shown.has_value());
}

// The result is a clause or an empty string. A clause needs a quotation left open, enough words
// before it and a query word among them; the rows with an empty result each take away one of these
// conditions.
void TestSemanticQueryFocus::safe_clause_before_unclosed_quote_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("excerpt");
    QTest::addColumn<QString>("expected");
    const QString minister = u"The minister said that sea walls were necessary: “We must …"_qs;
    QTest::newRow("query in clause") << u"sea walls"_qs << minister << u"The minister said that sea walls were necessary."_qs;
    QTest::newRow("query not in clause") << u"dams"_qs << minister << QString();
    QTest::newRow("query without tokens") << u"?!"_qs << minister << QString();
    QTest::newRow("all closed") << u"sea walls"_qs << u"The minister said that sea walls were “necessary”."_qs << QString();
    QTest::newRow("short clause") << u"sea walls"_qs << u"Sea walls, he said: “We must …"_qs << QString();
    QTest::newRow("straight quote") << u"sea walls"_qs << u"The minister said that sea walls were needed - \"We must"_qs
                                    << u"The minister said that sea walls were needed."_qs;
    // The straight marks around "new" form a closed pair and are passed over, so the cut falls at
    // the open «. The clause already ends in a question mark and gets no period after it.
    QTest::newRow("closed straight pair first")
        << u"sea walls"_qs << u"The \"new\" minister asked whether sea walls help? «We must"_qs
        << u"The \"new\" minister asked whether sea walls help?"_qs;
    // Both marks are open. Cutting at the later one would leave "「one said" in the clause, so the
    // first decides, and the semicolon before it gives way to a period.
    QTest::newRow("earliest unclosed mark")
        << u"sea walls"_qs << u"Officials said the sea walls would hold; 「one said «no"_qs
        << u"Officials said the sea walls would hold."_qs;
}

void TestSemanticQueryFocus::safe_clause_before_unclosed_quote()
{
    QFETCH(QString, query);
    QFETCH(QString, excerpt);
    QFETCH(QString, expected);
    QCOMPARE(_safe_occurrence_clause_before_unclosed_quote(query, excerpt), expected);
}

// A short phrase becomes a sentence with a capital and an end mark; an empty result means that it
// was refused, as for one word or for 25.
void TestSemanticQueryFocus::completes_atomic_excerpts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QStringList many;
    for (int i = 0; i < 25; ++i)
        many << u"word"_qs;
    // Seventeen words of ten letters and 16 spaces make 186 characters. That is over the limit of
    // 180 but under the limit of 24 words, so the refusal has to come from the length.
    QStringList long_words;
    for (int i = 0; i < 17; ++i)
        long_words << u"adaptation"_qs;
    QTest::newRow("title phrase") << u"climate adaptation funding"_qs << u"Climate adaptation funding."_qs;
    QTest::newRow("question") << u"why now?"_qs << u"Why now?"_qs;
    QTest::newRow("closing quote after period") << u"“Adapt now.”"_qs << u"“Adapt now.”"_qs;
    QTest::newRow("one word") << u"adaptation"_qs << QString();
    QTest::newRow("25 words") << many.join(u' ') << QString();
    // mid(1) drops one of the 25 words. The remaining 24 take 119 characters; the result has its
    // first letter raised and a period added, 120 in all.
    QTest::newRow("24 words") << many.mid(1).join(u' ') << u"W"_qs + many.mid(1).join(u' ').mid(1) + u"."_qs;
    QTest::newRow("over 180 characters") << long_words.join(u' ') << QString();
    QTest::newRow("line break") << u"climate\nadaptation funding"_qs << QString();
    QTest::newRow("leading comma") << u", climate adaptation funding"_qs << QString();
}

void TestSemanticQueryFocus::completes_atomic_excerpts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(_complete_atomic_excerpt(text), expected);
}

// A core application without a window system is enough for these text functions. The moc output
// has to be included below because the class with Q_OBJECT is declared in this source file, not in
// a header.
QTEST_GUILESS_MAIN(TestSemanticQueryFocus)
#include "test_semantic_query_focus.moc"
