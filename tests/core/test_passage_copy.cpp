#include "core/passage_copy.h"

#include "core/text_selection.h"
#include "fixtures/core/page_number_pdfs.h"
#include "fixtures/core/passage_pdfs.h"
#include "util/text.h"
#include "pdf/pdf_document.h"

#include <QTemporaryDir>
#include <QtTest>

#include <map>

using namespace velmoran;
using namespace velmoran::passage_copy;

namespace {

// Pages whose numbers are their own text, and a listing whose numbers stand in its margin: "table",
// a table of towns with a counting column and their people in thousands; "contents", entries
// numbered and paged; "figures", a list of figures paged on the right; "listing", lines 41 to 48
// of code numbered on the left, some holding only "#1" or "#2".
test::FixturePage generated_page(const QString& kind)
{
    test::FixturePage page;
    const auto row = [](int i) { return 120.0 + 14.0 * i; };
    const QString leaders = QStringLiteral(". . . . . . . . . . . . . . . . . . . . . . . . . . . . . . . .");
    if (kind == QStringLiteral("table")) {
        const char* const towns[][2] = {{"Ashford", "Kent"},   {"Barnet", "London"},     {"Bexley", "London"},
                                        {"Bolton", "Lancashire"}, {"Bury", "Lancashire"}, {"Crewe", "Cheshire"},
                                        {"Derby", "Derbyshire"}, {"Dover", "Kent"},      {"Ealing", "London"},
                                        {"Exeter", "Devon"},   {"Hythe", "Kent"},        {"Luton", "Bedfordshire"}};
        const int people[] = {74, 392, 248, 276, 185, 71, 255, 31, 367, 130, 14, 225};
        for (int i = 0; i < 12; ++i) {
            page.texts.push_back({72, row(i), QString::number(i + 1), 10});
            page.texts.push_back({100, row(i), QString::fromLatin1(towns[i][0]), 10});
            page.texts.push_back({200, row(i), QString::fromLatin1(towns[i][1]), 10});
            page.texts.push_back({320 - 5.6 * QString::number(people[i]).size(), row(i), QString::number(people[i]), 10});
        }
    } else if (kind == QStringLiteral("contents")) {
        const char* const titles[] = {"Introduction",         "Sources and methods",       "The archive and its ledgers",
                                      "Letters between partners", "Prices of grain and cloth", "Voyages and their risks",
                                      "Trust without meeting",   "The ports of the north"};
        const int pages[] = {3, 7, 12, 18, 25, 31, 40, 47};
        for (int i = 0; i < 8; ++i) {
            page.texts.push_back({72, row(i), QString::number(i + 1), 10});
            page.texts.push_back({90, row(i), QString::fromLatin1(titles[i]), 10});
            page.texts.push_back({260, row(i), leaders, 10});
            page.texts.push_back({500 - 5.6 * QString::number(pages[i]).size(), row(i), QString::number(pages[i]), 10});
        }
    } else if (kind == QStringLiteral("figures")) {
        const char* const captions[] = {"The harbour at low tide", "A merchant's ledger", "Prices of grain", "The northern coast"};
        for (int i = 0; i < 4; ++i) {
            page.texts.push_back({72, row(i), QStringLiteral("1.%1").arg(i + 1), 10});
            page.texts.push_back({100, row(i), QString::fromLatin1(captions[i]), 10});
            page.texts.push_back({260, row(i), leaders, 10});
            page.texts.push_back({500 - 5.6 * QString::number(8 + i).size(), row(i), QString::number(8 + i), 10});
        }
    } else if (kind == QStringLiteral("padded listing")) {
        // Numbered 001 to 040 in its margin; line 005 is empty.
        const char* const code[] = {"read the settings;", "open the file;", "write the header;", "close the file;"};
        for (int i = 0; i < 40; ++i) {
            page.texts.push_back({76, 100.0 + 14.0 * i, QStringLiteral("%1").arg(i + 1, 3, 10, QLatin1Char('0')), 7});
            if (i != 4)
                page.texts.push_back({100, 100.0 + 14.0 * i, QString::fromLatin1(code[i % 4]), 10});
        }
    } else {
        const char* const code[][2] = {{"0", "\\cs_new:Nn \\set_option:nn"}, {"1", "{ #1 }"}, {"1", "#2"},
                                       {"0", "\\tl_set_eq:NN"},              {"1", "#1"},     {"1", "#2"},
                                       {"1", "\\l_tmpa_tl"},                 {"0", "}"}};
        for (int i = 0; i < 8; ++i) {
            const QString number = QString::number(41 + i);
            page.texts.push_back({88.0 - 3.9 * number.size(), row(i), number, 7});
            page.texts.push_back({code[i][0][0] == '1' ? 112.0 : 100.0, row(i), QString::fromLatin1(code[i][1]), 10});
        }
    }
    return page;
}

} // namespace

class TestPassageCopy : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    QString _book;

private Q_SLOTS:
    void initTestCase()
    {
        // Page 1 ends mid-sentence; page 2 has a running head and its number in the top margin, a
        // side note beyond 86 % of the width, then the sentence's end.
        test::FixturePage first;
        first.texts = {{72, 40, QStringLiteral("Journal of Tests 12(3), 45-67"), 9},
                       {72, 120, QStringLiteral("The court read the treaty in the"), 11}};
        test::FixturePage second;
        second.texts = {{72, 40, QStringLiteral("Journal of Tests 12(3), 45-67"), 9},
                        {290, 55, QStringLiteral("13"), 9},
                        {520, 100, QStringLiteral("Sidenote"), 7},
                        {72, 120, QStringLiteral("following way, as the next section explains."), 11},
                        {72, 136, QStringLiteral("A second sentence follows here."), 11},
                        {290, 800, QStringLiteral("13"), 9}};
        _book = test::make_pdf(_dir.path(), QStringLiteral("book.pdf"), {first, second});
        QVERIFY2(!_book.isEmpty(), "mutool create failed");
    }

    // Recognised numbers that stand apart beyond the edge of the page's text, three or more on one
    // side, are margin line numbers; a number at the start of a flush line, inside a line, or one
    // of two beside the text is not.
    void margin_line_numbers_data()
    {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QList<bool>>("numbers_flagged");
        // Each row: words as "x0-x1:token" in hundredths of the width (a character about one), one
        // text line each; lines 0.03 apart, words 0.015 high.
        QTest::newRow("left column") << QStringList{"4-6:11 12-16:file 17-21:from", "4-6:12 12-15:the 16-23:amsmath",
                                                    "3-6:113 12-14:It 15-18:was"}
                                     << QList<bool>{true, true, true};
        QTest::newRow("right column") << QStringList{"10-14:file 15-19:from 90-91:5", "10-13:the 14-21:amsmath 90-92:10",
                                                     "10-12:It 13-16:was 90-92:15"}
                                      << QList<bool>{true, true, true};
        QTest::newRow("flush numbers in the text")
            << QStringList{"10-12:12 13-23:university 24-32:students", "10-12:14 13-21:teachers 22-28:joined",
                           "10-12:16 13-20:parents 21-25:left"}
            << QList<bool>{false, false, false};
        QTest::newRow("two beside the text") << QStringList{"4-6:11 12-16:file 17-21:from", "4-6:12 12-15:the 16-23:amsmath",
                                                            "12-14:It 15-18:was"}
                                             << QList<bool>{false, false};
        QTest::newRow("numbers inside lines") << QStringList{"10-12:In 13-17:2019 18-20:it", "10-12:In 13-17:2020 18-20:it",
                                                             "10-12:In 13-17:2021 18-20:it"}
                                              << QList<bool>{false, false, false};
    }
    void margin_line_numbers()
    {
        QFETCH(QStringList, rows);
        QFETCH(QList<bool>, numbers_flagged);
        std::vector<OCRWordBox> words;
        for (qsizetype row = 0; row < rows.size(); ++row) {
            const double top = 0.2 + 0.03 * double(row);
            for (const QString& word : rows.at(row).split(u' ')) {
                const QStringList place = word.section(u':', 0, 0).split(u'-');
                words.push_back(OCRWordBox{place.at(0).toDouble() / 100.0, top, place.at(1).toDouble() / 100.0,
                                           top + 0.015, word.section(u':', 1), 1, row, 0, 90});
            }
        }
        const std::vector<bool> flags = passage_copy::margin_line_numbers(words);
        QList<bool> flagged;
        for (std::size_t k = 0; k < words.size(); ++k) {
            const bool digits = std::all_of(words[k].token.begin(), words[k].token.end(), [](QChar c) { return c.isDigit(); });
            if (digits)
                flagged.append(flags[k]);
            else
                QVERIFY2(!flags[k], qPrintable(words[k].token));
        }
        QCOMPARE(flagged, numbers_flagged);
    }

    void non_body_lines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("non_body");
        for (const char* furniture : {"12", "p. 12", "S.7", "[3]", "(4)", "5.", "6)", "*", "\u20202", "\u00B2", "\u2463", "  12  ", ""})
            QTest::newRow(furniture) << QString::fromUtf8(furniture) << true;
        QTest::newRow("1234.") << QStringLiteral("1234.") << false;
        // Bibliographic furniture on short lines.
        for (const char* marker : {"Vol. 3, No. 4 (2020)", "Volume 12 Issue 2", "DOI: 10.1234/abc.def", "https://doi.org/10.1234/xyz",
                                   "ISSN 1234-5678", "e-ISSN: 2148-0000", "ORCID: 0000-0002-1825-0097", "Cilt 3, Say\u0131 4",
                                   "Hakemli Dergi", "Peer-reviewed international journal", "International E-Journal of Tests"})
            QTest::newRow(marker) << QString::fromUtf8(marker) << true;
        // Body text that merely contains the letters of a marker, or the word "no".
        for (const char* body : {"there is no evidence for this", "What they were doing mattered.", "Several issues remain open.",
                                 "the volume of trade grew", "Nothing was known.", "No one came."})
            QTest::newRow(body) << QString::fromUtf8(body) << false;
        // A marker in a long line is body text quoting a reference.
        QTest::newRow("long line with a volume")
            << QStringLiteral("As the editors wrote in Vol. 3 of the series, the evidence for a common origin of these letters is thin.")
            << false;
    }

    void non_body_lines()
    {
        QFETCH(QString, line);
        QFETCH(bool, non_body);
        QCOMPARE(is_non_body_line(line), non_body);
    }

    void normalisation()
    {
        QCOMPARE(normalize_copied_text(QStringLiteral("  First\tline \r\nsecond\rthird\vfourth\ffifth\u001Csixth\u0085seventh\u2028eighth\u2029ninth  ")),
                 QStringLiteral("First line second third fourth fifth sixth seventh eighth ninth"));
        QCOMPARE(normalize_copied_text(QStringLiteral("Body text\n12\n[3]\nVol. 3, No. 4\nmore body")), QStringLiteral("Body text more body"));
        // Where no dictionary serves (here the language cannot be told), a hyphen at a line's end
        // stays, followed by the blank of the join.
        QCOMPARE(normalize_copied_text(QStringLiteral("inter-\nnational")), QStringLiteral("inter- national"));
        // Otherwise a word that a line end cut is joined, and a hyphen between two words stays.
        QCOMPARE(normalize_copied_text(QStringLiteral("The model is a set of con-\ntributed parts of the zero-\n"
                                                      "inflated kind, with pre- and post-test data.")),
                 QStringLiteral("The model is a set of contributed parts of the zero-inflated kind, with pre- and "
                                "post-test data."));
        QCOMPARE(normalize_copied_text(QStringLiteral("\n \n12\n")), QString());
        // Fragments of several pages are tested as one text: the joint is a blank, not a break.
        QCOMPARE(join_page_fragments({QStringLiteral("end of one page"), QStringLiteral("start of the next.")}),
                 QStringLiteral("end of one page start of the next."));
    }

    void sentence_ends_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ends");
        QTest::newRow("full stop") << QStringLiteral("It ended.") << true;
        QTest::newRow("trailing blank") << QStringLiteral("It ended.  ") << true;
        QTest::newRow("question") << QStringLiteral("Did it?") << true;
        QTest::newRow("ellipsis") << QStringLiteral("And so\u2026") << true;
        QTest::newRow("closing quote") << QStringLiteral("He said \u201Cno.\u201D") << true;
        QTest::newRow("straight quote") << QStringLiteral("He said \"no.\"") << true;
        QTest::newRow("parenthesis") << QStringLiteral("(as shown.)") << true;
        QTest::newRow("quote and parenthesis") << QStringLiteral("(he said \"no.\")") << false;
        QTest::newRow("mid sentence") << QStringLiteral("in the") << false;
        QTest::newRow("hyphen") << QStringLiteral("inter-") << false;
    }

    void sentence_ends()
    {
        QFETCH(QString, text);
        QFETCH(bool, ends);
        QCOMPARE(ends_sentence(text), ends);
    }

    void continuation_from_candidate_lines()
    {
        // The start is the first of ten candidates with 8+ characters, a letter and no page number.
        QCOMPARE(continuation_from_candidates({QStringLiteral("12"), QStringLiteral("IV"), QStringLiteral("following way, as the next section explains."),
                                               QStringLiteral("Not taken.")}),
                 QStringLiteral("following way, as the next section explains."));
        // Too short to end a continuation: lines are joined until 36 characters end a sentence.
        QCOMPARE(continuation_from_candidates({QStringLiteral("following way."), QStringLiteral("The next line goes on"),
                                               QStringLiteral("and ends here."), QStringLiteral("Never reached.")}),
                 QStringLiteral("following way. The next line goes on and ends here."));
        // No sentence end: stops once 320 characters are reached.
        QStringList long_lines(20, QStringLiteral("a line of body text without an end"));
        const QString capped = continuation_from_candidates(long_lines);
        QVERIFY(text::length(capped) >= 320 && text::length(capped) < 320 + 36);
        // Nothing qualifies as a start: the first candidate is.
        QCOMPARE(continuation_from_candidates({QStringLiteral("ab"), QStringLiteral("12345678")}), QStringLiteral("ab 12345678"));
        QCOMPARE(continuation_from_candidates({}), QString());
        QCOMPARE(candidates_from_plain_text_lines(QStringLiteral("ISSN 1234\n\n p. 4 \nVol. 3")),
                 (QStringList{QStringLiteral("ISSN 1234"), QStringLiteral("Vol. 3")}));
    }

    void extension_over_following_pages()
    {
        std::map<int, QString> pages{{1, QStringLiteral("national law as the court defined it.")},
                                     {2, QStringLiteral("no end here")},
                                     {3, QStringLiteral("nor here")},
                                     {4, QStringLiteral("nor on the third page")},
                                     {5, QStringLiteral("fourth page never read.")}};
        std::vector<int> asked;
        const ContinuationSource source = [&](int page) -> std::optional<QString> {
            asked.push_back(page);
            const auto found = pages.find(page);
            return found == pages.end() ? std::nullopt : std::optional<QString>(found->second);
        };
        QCOMPARE(extend_selection_with_next_pages(QStringLiteral("the meaning of inter-"), 0, 10, source),
                 QStringLiteral("the meaning of international law as the court defined it."));
        QCOMPARE(asked, std::vector<int>{1});

        // Three pages without a sentence end are all appended, and no more.
        asked.clear();
        QCOMPARE(extend_selection_with_next_pages(QStringLiteral("It began"), 1, 10, source),
                 QStringLiteral("It began no end here nor here nor on the third page"));
        QCOMPARE(asked, (std::vector<int>{2, 3, 4}));

        // A sentence end, the last page, or furniture only: nothing is read.
        asked.clear();
        QCOMPARE(extend_selection_with_next_pages(QStringLiteral("Done.\u201D"), 0, 10, source), QStringLiteral("Done.\u201D"));
        QCOMPARE(extend_selection_with_next_pages(QStringLiteral("last page text"), 9, 10, source), QStringLiteral("last page text"));
        QCOMPARE(extend_selection_with_next_pages(QStringLiteral("12\n[3]"), 0, 10, source), QString());
        QVERIFY(asked.empty());
        // A quote and parenthesis after the stop do not end a sentence: the next page is read.
        QCOMPARE(extend_selection_with_next_pages(QStringLiteral("(he said \"no.\")"), 0, 10, source),
                 QStringLiteral("(he said \"no.\") national law as the court defined it."));

        // A continuation cut at its length limit holds only its page's start: the page after it
        // is not read.
        asked.clear();
        pages[2] = QStringLiteral("many words ").repeated(30) + QStringLiteral("go on");
        QCOMPARE(extend_selection_with_next_pages(QStringLiteral("It began"), 1, 10, source), QStringLiteral("It began ") + pages[2]);
        QCOMPARE(asked, std::vector<int>{2});
        pages[2] = QStringLiteral("no end here");

        // A page without a canvas or without a continuation ends the loop.
        pages.erase(3);
        QCOMPARE(extend_selection_with_next_pages(QStringLiteral("It began"), 1, 10, source), QStringLiteral("It began no end here"));
        pages[3] = QString();
        QCOMPARE(extend_selection_with_next_pages(QStringLiteral("It began"), 1, 10, source), QStringLiteral("It began no end here"));
    }

    void only_a_selection_reaching_the_page_end_continues()
    {
        // Characters 6 px wide and 10 px high on a canvas 1000 px high.
        const auto line = [](const QString& text, int y, int block) {
            TextUnits units;
            for (int i = 0; i < text.size(); ++i)
                units.append(TextUnit{QRect(10 + 6 * i, y, 6, 10), text.mid(i, 1), block, 0, i});
            return units;
        };
        const TextUnits head = line(QStringLiteral("Journal of Tests 12"), 30, 0);
        const TextUnits first = line(QStringLiteral("First line of text."), 200, 1);
        const TextUnits last = line(QStringLiteral("ends here in the "), 220, 2); // a trailing blank unit
        const TextUnits foot = line(QStringLiteral("7"), 960, 3);
        const TextUnits page = text_selection::ordered_units(head + first + last + foot);
        const int height = 1000;

        QVERIFY(selection_reaches_page_end(page, last, height));
        QVERIFY(selection_reaches_page_end(page, first + last + foot, height));
        // The blank the PDF places after the last word need not be selected.
        QVERIFY(selection_reaches_page_end(page, last.mid(0, last.size() - 1), height));
        // Stopping before the last body line, or inside it, is no page end.
        QVERIFY(!selection_reaches_page_end(page, first, height));
        QVERIFY(!selection_reaches_page_end(page, last.mid(0, last.size() - 2), height));
        // Page furniture in the margins is no body line.
        QVERIFY(!selection_reaches_page_end(page, foot, height));
        QVERIFY(!selection_reaches_page_end(page, {}, height));
        // A page of furniture alone has no body text to reach.
        QVERIFY(!selection_reaches_page_end(text_selection::ordered_units(head + foot), head + foot, height));
    }

    // What a page's foot is continued with: the next page's first body text in its reading order,
    // never its running head; where the page ends in a list of labelled entries, only the rest of
    // an entry the page break cut, up to the next label; and the copy knows the last page it took.
    // What the viewer knows of a page of the foot fixture: the numbers its heads print are the
    // pages' own, one past their index, as the page-number vote finds them.
    static text_selection::RunningHeadEvidence numbered_in_print(int page)
    {
        text_selection::RunningHeadEvidence evidence;
        evidence.page = page;
        evidence.printed_numbers = {page + 1};
        return evidence;
    }

    void a_page_foot_is_continued_with_body_text_only_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("entry");
        QTest::addColumn<QString>("expected");
        QTest::newRow("a new entry opens the page") << 1 << true << QString();
        QTest::newRow("the rest of a cut entry") << 2 << true << QStringLiteral("follows on this page (2005)");
        QTest::newRow("a sentence under a running head")
            << 4 << false << QStringLiteral("following way, as the next section explains.");
        QTest::newRow("two columns, the left one first")
            << 5 << false << QStringLiteral("the sentence goes on in the left column and ends in its second line.");
        QTest::newRow("the rest of an entry naming its volume")
            << 7 << true << QStringLiteral("Mathematical Sciences], Vol. 275. Springer-Verlag. pages 1-352.");
        QTest::newRow("text from the page's top 8 %") << 8 << false << QStringLiteral("following way, as the next section explains.");
    }

    void a_page_foot_is_continued_with_body_text_only()
    {
        QFETCH(int, page);
        QFETCH(bool, entry);
        QFETCH(QString, expected);
        const QString path = test::make_pdf(_dir.path(), QStringLiteral("foot.pdf"), test::page_foot_pages());
        QVERIFY(!path.isEmpty());
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        // From the document's words, and from the canvas's units when there is no document.
        QCOMPARE(extract_next_page_continuation(&document, page, {}, 0, entry, numbered_in_print(page)), expected);
        const double scale = 97.0 / 72.0;
        const TextUnits units = text_selection::ordered_units(test::units_of_page(document.page(page), scale));
        QCOMPARE(extract_next_page_continuation(nullptr, page, units, int(842 * scale), entry, numbered_in_print(page)),
                 expected);
    }

    void a_page_ending_in_labelled_entries_is_told_apart()
    {
        const QString path = test::make_pdf(_dir.path(), QStringLiteral("foot.pdf"), test::page_foot_pages());
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        const double scale = 97.0 / 72.0;
        const auto ends_in_entry = [&](int page) {
            return ends_in_labelled_entry(text_selection::ordered_units(test::units_of_page(document.page(page), scale)),
                                          int(842 * scale));
        };
        QVERIFY(ends_in_entry(0));
        QVERIFY(ends_in_entry(1));
        // A single entry under the head is no list; prose and columns are none.
        QVERIFY(!ends_in_entry(2));
        QVERIFY(!ends_in_entry(3));
        QVERIFY(!ends_in_entry(5));
        QVERIFY(opens_with_entry_label(QStringLiteral("[Wil07e] Peter Wilson.")));
        QVERIFY(opens_with_entry_label(QStringLiteral("12. A numbered item")));
        QVERIFY(opens_with_entry_label(QStringLiteral("(3) A third point")));
        QVERIFY(!opens_with_entry_label(QStringLiteral("3.1 Methods")));
        QVERIFY(!opens_with_entry_label(QStringLiteral("[12]")));
        QVERIFY(!opens_with_entry_label(QStringLiteral("[a b] c")));
        QVERIFY(!opens_with_entry_label(QStringLiteral("1998). The court")));

        // The whole road of a paragraph cut at page 3's foot: continued from page 4 without its
        // head, and cited up to page 4.
        int last_page = -1;
        const QString copied = extend_selection_with_next_pages(
            QStringLiteral("The court read the treaty in the"), 3, document.page_count(),
            [&](int page) -> std::optional<QString> {
                return extract_next_page_continuation(&document, page, {}, 0, false, numbered_in_print(page));
            },
            &last_page);
        QCOMPARE(copied, QStringLiteral("The court read the treaty in the following way, as the next section explains."));
        QCOMPARE(last_page, 4);
        QCOMPARE(extend_selection_with_next_pages(QStringLiteral("Done."), 3, document.page_count(), {}, &last_page),
                 QStringLiteral("Done."));
        QCOMPARE(last_page, 3);
    }

    // A copy cut at a page's foot goes on with the next page's text as if the line numbers in
    // its margin were not there: generated pages numbered on the left and on the right, every
    // line and every fifth, and lineno's own documentation.
    void a_continuation_leaves_line_numbers_out_data()
    {
        QTest::addColumn<QString>("file");  // a path, or "left"/"right" and the numbers' step
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("ends");
        const QString sentence = QStringLiteral(
            "following way, as the next section explains in some detail of its own. The court then turned to the question of "
            "the treaty and its force in the ports along the northern coast, where merchants kept ledgers of every promise "
            "they had made to their partners abroad, as the letters show us.");
        for (const char* side : {"left", "right"})
            for (const int every : {1, 5})
                QTest::addRow("%s, every %s", side, every == 1 ? "line" : "fifth")
                    << QStringLiteral("%1 %2").arg(QLatin1String(side)).arg(every) << 1 << sentence << sentence;
        const QString lineno = QStringLiteral("/usr/share/texlive/texmf-dist/doc/latex/lineno/lineno.pdf");
        QTest::newRow("lineno p. 5") << lineno << 4
                                     << QStringLiteral("now still in edtable.sty) developed from macros which Stephan and Chris-")
                                     << QStringLiteral("to use and modify longtable.sty.)");
        QTest::newRow("lineno p. 6") << lineno << 5 << QStringLiteral("modified. Much of my (UL") << QString();
    }

    void a_continuation_leaves_line_numbers_out()
    {
        QFETCH(QString, file);
        QFETCH(int, page);
        QFETCH(QString, starts);
        QFETCH(QString, ends);
        QString path = file;
        if (file.startsWith(QStringLiteral("left")) || file.startsWith(QStringLiteral("right"))) {
            const bool left = file.startsWith(QStringLiteral("left"));
            const int every = file.section(QLatin1Char(' '), 1).toInt();
            const QStringList lines{QStringLiteral("following way, as the next section explains in"),
                                    QStringLiteral("some detail of its own. The court then turned to"),
                                    QStringLiteral("the question of the treaty and its force in the"),
                                    QStringLiteral("ports along the northern coast, where merchants"),
                                    QStringLiteral("kept ledgers of every promise they had made to"),
                                    QStringLiteral("their partners abroad, as the letters show us.")};
            test::FixturePage numbered;
            // Counting on from the page before: the page's second line is the fiftieth.
            for (int i = 0; i < 12; ++i) {
                const double baseline = 120.0 + 14.0 * i;
                numbered.texts.push_back({100, baseline, lines[i % lines.size()], 11});
                const int number = 49 + i;
                if (number % every == 0)
                    numbered.texts.push_back({left ? 88.0 - 3.9 * QString::number(number).size() : 460.0, baseline,
                                              QString::number(number), 7});
            }
            test::FixturePage before;
            before.texts = test::body_text();
            path = test::make_pdf(_dir.path(), file + QStringLiteral(".pdf"), {before, numbered});
            QVERIFY(!path.isEmpty());
        } else if (!QFile::exists(path)) {
            QSKIP("TeX Live's documentation of lineno is not installed");
        }
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        const double scale = 97.0 / 72.0;
        const TextUnits units = text_selection::ordered_units(test::units_of_page(document.page(page), scale));
        const int height = int(document.page(page).rect().height() * scale);
        // The page's running head is told by its printed number, as the viewer tells it.
        const text_selection::RunningHeadEvidence evidence{page, {page + 1}, {}, {}};
        // From the document's words, and from the canvas's units when there is no document.
        for (const QString& continuation : {extract_next_page_continuation(&document, page, {}, 0, false, evidence),
                                            extract_next_page_continuation(nullptr, page, units, height, false, evidence)}) {
            QVERIFY2(continuation.startsWith(starts), qPrintable(continuation));
            QVERIFY2(continuation.endsWith(ends), qPrintable(continuation));
            // No number of a line, at a line's start or end, is left in.
            static const QRegularExpression number(QStringLiteral("(^| )[0-9]{1,2}( |$)"));
            QVERIFY2(!number.match(continuation).hasMatch(), qPrintable(continuation));
        }
    }

    // Numbers that are the page's own text stay in its copies: a table's counting column and a
    // code in it, a contents entry's number and page, a list of figures' pages, a symbol table's
    // slots, as a selection of the whole page is copied. A listing's line left with "#2" once its
    // margin number is gone is the body's text, also as the next page's continuation reads it
    // (from the canvas's units and from the document's words).
    void numbers_of_the_text_stay_in_a_copy_data()
    {
        QTest::addColumn<QString>("file");  // a path, or the name of a generated page
        QTest::addColumn<int>("page");
        QTest::addColumn<QStringList>("holds");
        QTest::addColumn<QStringList>("absent");
        const QString doc = QStringLiteral("/usr/share/texlive/texmf-dist/doc/");
        const QString phones = doc + QStringLiteral("latex/phonenumbers/phonenumbers-en.pdf");
        QTest::newRow("phonenumbers-en p. 108, area codes")
            << phones << 107 << QStringList{QStringLiteral("01432 Hereford 01433 Hathersage"), QStringLiteral("01485 Hunstanton")}
            << QStringList();
        QTest::newRow("phonenumbers-en p. 113")
            << phones << 112 << QStringList{QStringLiteral("07024 Personal number"), QStringLiteral("07077 Personal number")} << QStringList();
        QTest::newRow("phonenumbers-en p. 118")
            << phones << 117 << QStringList{QStringLiteral("07845 Mobile phone"), QStringLiteral("07894 Mobile phone")} << QStringList();
        QTest::newRow("phonenumbers-de p. 109")
            << doc + QStringLiteral("latex/phonenumbers/phonenumbers-de.pdf") << 108 << QStringList{QStringLiteral("01432 Hereford"), QStringLiteral("01434 Bellingham/Haltwhistle/Hexham")}
            << QStringList();
        QTest::newRow("paracol p. 3, contents")
            << doc + QStringLiteral("latex/paracol/paracol.pdf") << 2
            << QStringList{QStringLiteral("12 Starting Environment"), QStringLiteral("23 Closing Environment")} << QStringList();
        QTest::newRow("thesis-sample p. 9, a list of figures")
            << doc + QStringLiteral("latex/thesis-gwu/thesis-sample.pdf") << 8
            << QStringList{QStringLiteral("1.1 Damage report!"), QStringLiteral(" 8 1.2 Externalized"), QStringLiteral(" 9 1.3 XKCD")} << QStringList();
        QTest::newRow("fntguide p. 35, a symbol table")
            << doc + QStringLiteral("latex-dev/base/fntguide.pdf") << 34
            << QStringList{QStringLiteral("\\textflorin \u0192 140"), QStringLiteral("\\texteuro \u20AC 191")} << QStringList();
        QTest::newRow("markdown p. 12, a listing with #2 alone")
            << doc + QStringLiteral("generic/markdown/markdown.pdf") << 11
            << QStringList{QStringLiteral("\\tl_set_eq:NN #2 \\l_tmpa_tl }")}
            << QStringList{QStringLiteral(" 196 "), QStringLiteral(" 197 "), QStringLiteral(" 198 ")};
        // The line-numbered documentation the margin rule was made for keeps losing its numbers.
        QTest::newRow("lineno p. 5, line-numbered")
            << doc + QStringLiteral("latex/lineno/lineno.pdf") << 4
            << QStringList{QStringLiteral("modify longtable.sty.) There are some issues concerning use of")}
            << QStringList{QStringLiteral("1 now still"), QStringLiteral("longtable.sty.) 5 There"), QStringLiteral("agree 6 with")};
        // A manuscript page whose matrix display's brackets have no character: its numbers 320
        // to 362 are still counted with its lines.
        QTest::newRow("sample631 p. 13, line-numbered around a matrix display")
            << QStringLiteral("/usr/share/doc/texlive-doc/latex/aastex/sample631.pdf") << 12
            << QStringList{QStringLiteral("ampersands (&). There should be two ampersands per line."),
                           QStringLiteral("off the \\edit1{<text>}")}
            << QStringList{QStringLiteral("320"), QStringLiteral("334"), QStringLiteral("336"), QStringLiteral("362"),
                           QChar(QChar::ReplacementCharacter)};
        QTest::newRow("a listing numbered 001 to 040")
            << QStringLiteral("padded listing") << 0
            << QStringList{QStringLiteral("write the header; close the file; open the file; write the header;")}
            << QStringList{QStringLiteral("001"), QStringLiteral("005"), QStringLiteral("040")};
        QTest::newRow("a table with a counting column")
            << QStringLiteral("table") << 0 << QStringList{QStringLiteral("1 Ashford Kent 74 2 Barnet London 392"),
                                                           QStringLiteral("12 Luton Bedfordshire 225")}
            << QStringList();
        QTest::newRow("contents with numbers at both ends")
            << QStringLiteral("contents") << 0
            << QStringList{QStringLiteral("1 Introduction"), QStringLiteral(" 3 2 Sources and methods"),
                           QStringLiteral("8 The ports of the north")}
            << QStringList();
        QTest::newRow("a list of figures")
            << QStringLiteral("figures") << 0
            << QStringList{QStringLiteral("1.1 The harbour at low tide"), QStringLiteral(" 8 1.2"), QStringLiteral(" 11")}
            << QStringList();
        QTest::newRow("a listing numbered in its margin with lines of #1")
            << QStringLiteral("listing") << 0
            << QStringList{QStringLiteral("\\cs_new:Nn \\set_option:nn { #1 } #2 \\tl_set_eq:NN #1 #2 \\l_tmpa_tl")}
            << QStringList{QStringLiteral(" 41 "), QStringLiteral(" 42 "), QStringLiteral(" 48 ")};
    }

    void numbers_of_the_text_stay_in_a_copy()
    {
        QFETCH(QString, file);
        QFETCH(int, page);
        QFETCH(QStringList, holds);
        QFETCH(QStringList, absent);
        QString path = file;
        if (!file.startsWith(QLatin1Char('/'))) {
            path = test::make_pdf(_dir.path(), file + QStringLiteral(".pdf"), {generated_page(file)});
            QVERIFY(!path.isEmpty());
        } else if (!QFile::exists(path)) {
            QSKIP(qPrintable(path + QStringLiteral(" is not installed")));
        }
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        const pdf::PdfPage p = document.page(page);
        const double scale = 2.0;
        const TextUnits ordered = text_selection::ordered_units(test::units_of_page(p, scale));
        const int height = int(p.rect().height() * scale);
        const std::vector<int> positions =
            text_selection::margin_line_number_positions(ordered, text_selection::visual_lines(ordered), height);
        // The whole page selected and copied as the canvas copies it: the margin's numbers left out.
        TextUnits kept;
        TextUnits numbers;
        for (int k = 0; k < ordered.size(); ++k)
            (std::binary_search(positions.begin(), positions.end(), k) ? numbers : kept).append(ordered[k]);
        const QString copied = normalize_copied_text(text_selection::selected_text(kept, numbers));
        QStringList reads{copied};
        // A listing's: its lines are read as they stand (a page's table is read by the
        // continuation for its first lines only, and cell by cell from the document's words).
        if (QTest::currentDataTag() == QByteArray("markdown p. 12, a listing with #2 alone")
            || file.endsWith(QStringLiteral("listing")))
            reads << candidates_from_units(ordered, height).join(QLatin1Char(' '))
                  << candidates_from_words(p.words(), p.rect().size()).join(QLatin1Char(' '));
        for (const QString& read : std::as_const(reads)) {
            QVERIFY(!read.contains(QChar(text_selection::NUMBERED_LINE_MARK)));
            for (const QString& words : holds)
                QVERIFY2(read.contains(words), qPrintable(words + QStringLiteral(" not in: ") + read));
            for (const QString& number : absent)
                QVERIFY2(!read.contains(number), qPrintable(number + QStringLiteral(" in: ") + read));
        }
    }

    void continuation_of_a_real_page()
    {
        const pdf::PdfDocument document = pdf::PdfDocument::open(_book);
        // From the document's words: running head, page number and side note are passed over.
        QCOMPARE(extract_next_page_continuation(&document, 1, {}, 0), QStringLiteral("following way, as the next section explains."));
        // From the canvas's units (no document): the side note is not in a margin band there.
        const double scale = 97.0 / 72.0;
        const TextUnits units = text_selection::ordered_units(test::units_of_page(document.page(1), scale));
        const int height = static_cast<int>(842 * scale);
        QCOMPARE(extract_next_page_continuation(nullptr, 1, units, height),
                 QStringLiteral("Sidenote following way, as the next section explains."));
        // A page the document does not have falls back to the units, then yields nothing.
        QCOMPARE(extract_next_page_continuation(&document, 7, units, height),
                 QStringLiteral("Sidenote following way, as the next section explains."));
        QCOMPARE(extract_next_page_continuation(&document, 7, {}, 0), QString());

        // The whole road of a selection that stops mid-page on page 1.
        const QString copied = extend_selection_with_next_pages(
            QStringLiteral("The court read the treaty in the"), 0, document.page_count(),
            [&](int page) -> std::optional<QString> { return extract_next_page_continuation(&document, page, {}, 0); });
        QCOMPARE(copied, QStringLiteral("The court read the treaty in the following way, as the next section explains."));
    }
};

QTEST_GUILESS_MAIN(TestPassageCopy)
#include "test_passage_copy.moc"
