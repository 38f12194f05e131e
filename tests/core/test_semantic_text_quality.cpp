/*
 * Checks the rules that clean page and passage text against short examples: which mastheads,
 * licence notices, bibliographies, tables and stray labels are cut, and which similar-looking
 * prose must survive. A slot whose name ends in _data fills a table, and Qt Test then runs the
 * slot of the same name once per row, fetching the columns by name. Many rows come in pairs, a
 * text that is cut beside a near twin that stays, so loosening a rule tends to break its
 * neighbour. Tests without a table build documents or chunk lists, where the outcome for one page
 * depends on others. Towards the end the functions run on random strings and in eight threads, and
 * the answers must equal those of a single thread.
 */
#include "core/semantic_text_quality.h"

#include "util/text.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>
#include <vector>

using namespace velmoran;

namespace {

// Two complete entries with author, bracketed year and title, which supply the reference-shaped
// text a heading needs before a bibliography is cut. The closing newline matters, because tests
// append to this string directly: in ENTRIES + "Extended summary\n..." the new heading then begins
// a line of its own.
const QString ENTRIES = QStringLiteral("Smith, J. (2019). Learning in groups. Journal of Tests, 4, 1-9.\n"
                                       "Jones, K. (2020). Sleep and memory. Example Press.\n");

// Licence markers far apart in prose that discusses licences.
const char* const LICENCE_PROSE
    = "Open-access publishers now offer authors a choice of Creative Commons licences, and the CC BY licence has "
      "become the default that most research funders require. In our survey of 214 journals, the licence shown on "
      "the article page matched the licence in the PDF in only 61 per cent of cases, and in a further 18 per cent "
      "the PDF named no licence at all. Editors attributed the gaps to old templates and to production systems "
      "that were never updated. Many articles still print copyright 2021 statements that contradict the open "
      "licence under which they were released, which leaves readers unsure what reuse is allowed.";

// Running prose about licences whose markers stand close together.
const char* const LICENCE_PARAGRAPH
    = "Many journals now adopt Creative Commons licences, and the CC BY licence in particular allows reuse with "
      "attribution. Authors keep their copyright 2021 statements on the first page, which readers often overlook "
      "when they cite the work.";

// Literature-review prose: sentence openers before a name and a bracketed year.
const char* const REVIEW_PROSE
    = "Smith (2019) found that sleep improves recall in adults. However, Jones (2020) reported no effect in older "
      "adults. Moreover, Brown (2021) showed a dose response. Similarly, Lee (2018) replicated the first result "
      "with children.";

// Builds pages with neither a heading nor an entry, so a test can overwrite the few pages it
// studies and expect the rest back unchanged. The stored index counts from 0 and the sentence from
// 1: index 7 reads "Body of page 8 with its findings."
std::vector<SemanticPagePayload> document(int page_count)
{
    std::vector<SemanticPagePayload> pages;
    for (int i = 0; i < page_count; ++i)
        pages.push_back({i, QStringLiteral("text"), QStringLiteral("Body of page %1 with its findings.").arg(i + 1)});
    return pages;
}

// Joins index and text so that one comparison shows both which pages survived and what they hold:
// a page with index 0 and text "Only page." becomes "0:Only page.". The content type is left out,
// so a test that cares about it has to compare it separately.
QStringList page_texts(const std::vector<SemanticPagePayload>& pages)
{
    QStringList out;
    for (const auto& p : pages)
        out << QStringLiteral("%1:%2").arg(p.page_index).arg(p.page_text);
    return out;
}

} // namespace

// Holds no fields and no set-up slots: a test builds its own input, so tests can run singly or in
// another order. A new table must carry the name of its test plus _data, and the names in QFETCH
// must match those given to addColumn.
class TestSemanticTextQuality : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Guards the word lists behind the rules against an entry lost or added by accident, which the
    // example rows might not notice. The numbers are matched by position, so a ninth licence
    // marker means changing the first 8 to 9, and a new table needs its size at the same place in
    // both lists. Sizes say nothing about the spelling of the entries.
    void tables_keep_their_stated_sizes()
    {
        // licence, metadata, strong citation, front matter, abstract headings, article types,
        // journal words, volume words, correspondence, affiliation headings, affiliation terms,
        // resumption headings, bibliography headings, item labels, declaration headings
        const std::vector<int> expected{8, 23, 6, 8, 9, 15, 11, 19, 23, 18, 36, 26, 33, 26, 34};
        QCOMPARE(_table_sizes(), expected);
    }

    // Examples for whole pages, where line breaks still carry meaning: a line may be a masthead, a
    // label or an affiliation just because it stands alone. Rows that expect their own input back
    // are as important as the cuts, since they mark where a rule has to stop.
    void page_cleaning_data()
    {
        // Both columns hold QString. Qt Test stores a plain char literal streamed into a row as a
        // QString too, which is why the rows can mix literals and QStringLiteral; a row that needs
        // + converts its first operand by hand.
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("expected");
        // The six lines above the abstract and the heading itself go, leaving the first sentence
        // of the body. The title and byline carry no marker of their own; it is their place
        // between the masthead lines and the abstract heading that gives them away.
        QTest::newRow("masthead and byline above the abstract")
            << QStringLiteral("Journal of Example Studies, Volume 12, Issue 3\n"
                              "eISSN: 1234-5678\n"
                              "DOI: 10.1000/jes.2021.7\n"
                              "Learning in Small Groups\n"
                              "Jane Roe¹, John Doe²\n"
                              "¹ Department of Physics, Example University, jane@example.org\n"
                              "Abstract\n"
                              "This study examines how students learn in groups. We found gains.")
            << "This study examines how students learn in groups. We found gains.";
        // Counterpart of the row above: with nothing in front of the heading there is no front
        // matter to remove, so the heading is kept as part of the text.
        QTest::newRow("abstract heading on the first line stays")
            << "Abstract\nThis study examines how students learn." << "Abstract\nThis study examines how students learn.";
        // Dated lines at the top are dropped one after the other, then the blank line, and the
        // indent of the first body line goes as well. The line break inside the body stays, unlike
        // in the passage cleaning further down, which joins lines.
        QTest::newRow("leading dated lines and the blank line go")
            << "Received date: 2 May 2021\nAccepted date: 9 June 2021\n\n  The trial ran for three weeks.\nIt ended."
            << "The trial ran for three weeks.\nIt ended.";
        // Away from the top, one dated label is weak evidence, since a sentence may mention a
        // date. It takes the second label in the next row to cut.
        QTest::newRow("one dated label in the text stays")
            << "The trial ran.\nReceived date: 2 May 2021 was noted.\nIt ended."
            << "The trial ran.\nReceived date: 2 May 2021 was noted.\nIt ended.";
        // With two labels the cut starts at the first of them and runs to the end, so "More text."
        // is lost as well. Whatever follows a publication tail is taken to belong to it.
        QTest::newRow("two dated labels cut before the first")
            << "The trial ran.\nReceived date: 2 May 2021\nAccepted date: 9 June 2021\nMore text." << "The trial ran.";
        // A citation label such as "How to cite" is strong enough by itself, where the dated
        // labels needed a companion.
        QTest::newRow("a strong citation label alone cuts")
            << "The trial ran.\nHow to cite: Roe, J. (2021)." << "The trial ran.";
        // A data statement may name a licence. A single marker must not cut, or ordinary sentences
        // about data sharing would lose their page's remainder.
        QTest::newRow("creative commons once stays")
            << "The data are shared under a creative commons licence." << "The data are shared under a creative commons licence.";
        QTest::newRow("licence cut at the copyright marker")
            << "The trial ran.\nCreative Commons Attribution applies. The results hold.\nCopyright 2021 The Authors."
            << "The trial ran.\nCreative Commons Attribution applies. The results hold.";
        QTest::newRow("prose about licences stays")
            << QString(LICENCE_PROSE) << QString(LICENCE_PROSE);
        QTest::newRow("licence notice ending prose about licences goes")
            << QString(LICENCE_PROSE) + "\nCopyright 2021 The Authors. Published under the CC BY 4.0 licence."
            << QString(LICENCE_PROSE);
        // After the notice is cut, "12:" would be left over. A remainder of a page number and a
        // colon is no content, so the result is empty.
        QTest::newRow("licence block leaving a page number and a colon")
            << "12: Copyright 2021 Example Press. Creative Commons Attribution 4.0." << "";
        // A label goes when it fills its line, in English or Turkish ("Şekil" is a figure) and
        // with a period or a colon. "Table 3 shows the means." opens with the same two words but
        // goes on as a sentence, so it stays.
        QTest::newRow("standalone labels go, a sentence stays")
            << "The means rose.\nTable 3.\nŞekil 2:\nTable 3 shows the means.\nThe end."
            << "The means rose.\nTable 3 shows the means.\nThe end.";
        // An index number followed by affiliation words marks the line, even in the middle of a
        // page. The next row has the same department inside a sentence, without an index, and
        // keeps it.
        QTest::newRow("affiliation line with an index goes")
            << "We recruited students.\n1 Department of Physics, Example University\nThey took part."
            << "We recruited students.\nThey took part.";
        QTest::newRow("affiliation words inside prose stay")
            << "We recruited students at the Department of Physics of the university.\nThey took part."
            << "We recruited students at the Department of Physics of the university.\nThey took part.";
        // Neither line needs to stand at the top or bottom of the page: both are removed from
        // between two body lines, which then follow each other directly.
        QTest::newRow("correspondence and ORCID lines go")
            << "We recruited students.\n* Corresponding author: jane@example.org\nORCID: 0000-0002-1825-0097\nThey took part."
            << "We recruited students.\nThey took part.";
        // "Doing" begins with the letters of "doi". A test on the bare prefix would drop this
        // opening line as a DOI line; the row after it shows the bare identifier and the link form
        // that do go.
        QTest::newRow("a first line beginning with Doi is prose")
            << "Doing so, we found that the effect held.\nIt held across sites."
            << "Doing so, we found that the effect held.\nIt held across sites.";
        QTest::newRow("a DOI line still goes")
            << "doi 10.1000/x\nhttps://doi.org/10.1000/y\nThe effect held." << "The effect held.";
        // A number and the word "university" also open an indexed affiliation line, as in the "1
        // Department of Physics" row. Here they begin a sentence, and removing the line would lose
        // the sample size.
        QTest::newRow("a body line opening with a count stays")
            << "12 university students took part in the study.\nThey were paid."
            << "12 university students took part in the study.\nThey were paid.";
        // The Chinese line opens with a year directly followed by text, with no space between. The
        // leading digits must not be read as an affiliation index or a page number.
        QTest::newRow("a body line opening with a year stays")
            << QStringLiteral("2019年以来，两国关系持续发展。\n双方合作不断加深。")
            << QStringLiteral("2019年以来，两国关系持续发展。\n双方合作不断加深。");
        QTest::newRow("empty") << "" << "";
        // White space of several kinds, including a carriage return, comes out as the empty string
        // and not as a shorter run of blanks, so callers can test the result with isEmpty().
        QTest::newRow("blank") << " \n\t \r\n " << "";
    }
    // One exact comparison per row: a stray blank or line break left behind by a cut fails the row
    // just as lost text does.
    void page_cleaning()
    {
        QFETCH(QString, page);
        QFETCH(QString, expected);
        QCOMPARE(clean_semantic_page_text(page), expected);
    }

    // Prose about licences stays, alone, inside a page and before a notice, and is no boilerplate;
    // notices at a page's foot go, whether a link, the copyright sign, an open-access formula or a
    // copyright line marks them, or they are fragments rather than prose.
    void licence_prose_and_notices_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("cleaned");
        QTest::addColumn<bool>("boilerplate");
        // The passage holds three licence markers within two sentences. Distance between markers
        // therefore cannot separate prose from a notice, which is what sets it apart from the
        // longer licence prose used above.
        const QString prose = QString::fromUtf8(LICENCE_PARAGRAPH);
        // Ordinary sentences put before and after the passage, to check that neither its place in
        // the page nor its neighbours change the verdict.
        const QString before = QStringLiteral("We surveyed 214 journals in 2022 and read the licence of every article.");
        const QString after = QStringLiteral("The survey then turned to the data policies of the same journals.");
        QTest::newRow("passage alone") << prose << prose << false;
        QTest::newRow("passage inside a page")
            << before + u'\n' + prose + u'\n' + after << before + u'\n' + prose + u'\n' + after << false;
        QTest::newRow("passage ending a page") << before + u'\n' + prose << before + u'\n' + prose << false;
        const QStringList notices{
            QStringLiteral("Copyright 2021 The Authors. Published under the CC BY 4.0 licence."),
            QStringLiteral("Copyright the authors. This is an open access article distributed under the terms of the "
                           "Creative Commons Attribution License, which permits unrestricted use, distribution and "
                           "reproduction in any medium, provided the original work is properly cited."),
            QStringLiteral("Copyright © 2021 Example Press. Creative Commons Attribution 4.0 International."),
            QStringLiteral("Creative Commons licence: see https://creativecommons.org/licenses/by/4.0/ for the terms "
                           "that apply to the reuse of this article and its figures."),
            QStringLiteral("Creative Commons Attribution 4.0 International. CC BY."),
            // The two commonest open-access notices: after their opening formula come sentences
            // that read as prose, and they are the notice's all the same.
            QStringLiteral(
                "Open Access This article is licensed under a Creative Commons Attribution 4.0 International License, "
                "which permits use, sharing, adaptation, distribution and reproduction in any medium or format, as long "
                "as you give appropriate credit to the original author(s) and the source, provide a link to the "
                "Creative Commons licence, and indicate if changes were made. The images or other third party material "
                "in this article are included in the article's Creative Commons licence, unless indicated otherwise in "
                "a credit line to the material. If material is not included in the article's Creative Commons licence "
                "and your intended use is not permitted by statutory regulation or exceeds the permitted use, you will "
                "need to obtain permission directly from the copyright holder. To view a copy of this licence, visit "
                "http://creativecommons.org/licenses/by/4.0/."),
            QStringLiteral(
                "Copyright \u00a9 2020 Lee and Park. This is an open-access article distributed under the terms of the "
                "Creative Commons Attribution License (CC BY). The use, distribution or reproduction in other forums is "
                "permitted, provided the original author(s) and the copyright owner(s) are credited and that the "
                "original publication in this journal is cited, in accordance with accepted academic practice. No use, "
                "distribution or reproduction is permitted which does not comply with these terms."),
        };
        // Adds two rows per notice, fourteen in all beside the three fixed ones. Alone, a notice
        // leaves nothing. After the passage, the cut must fall exactly between the two, although
        // the passage has licence markers of its own.
        for (qsizetype k = 0; k < notices.size(); ++k) {
            QTest::addRow("notice %lld alone", qlonglong(k)) << notices.at(k) << QString() << true;
            // The whole page still counts as boilerplate here, prose included, because the verdict
            // is taken on the text before cleaning. That is why the test judges the cleaned text a
            // second time.
            QTest::addRow("notice %lld after the passage", qlonglong(k))
                << before + u'\n' + prose + u'\n' + notices.at(k) << before + u'\n' + prose << true;
        }
    }
    void licence_prose_and_notices()
    {
        QFETCH(QString, page);
        QFETCH(QString, cleaned);
        QFETCH(bool, boilerplate);
        // The raw page is both cleaned and judged, so the two functions are held to the same idea
        // of a notice: in these rows a page counts as boilerplate exactly when cleaning removes
        // something from it.
        QCOMPARE(clean_semantic_page_text(page), cleaned);
        QCOMPARE(is_high_confidence_semantic_noise(page), boilerplate);
        // What survives the cleaning must not be thrown away by the noise test afterwards. The
        // empty result is skipped because empty text counts as boilerplate, as the first row of
        // noise_tests_data states.
        if (!cleaned.isEmpty())
            QVERIFY(!is_high_confidence_semantic_noise(cleaned));
    }

    // A notice that ends a two-column first page's left column is followed by the right column's
    // prose: the notice goes, as it does at the foot of a page, and the prose after it stays, whether
    // it follows on the next line, after a blank line with a heading, or on the same line. The
    // notice's own later sentences go with it, also those that state the terms of reuse without a
    // marker.
    void licence_notice_before_prose_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("cleaned");
        // Two sentences for the left column, then five for the right. Prose of some length on both
        // sides shows that the cut has a start and an end, where the rows for a page's foot could
        // pass with a cut that runs to the end of the text.
        const QString before = QStringLiteral("Memory traces fade unless they are rehearsed within a day of learning. "
                                              "We asked whether sleep slows this fading in older adults.");
        const QString after = QStringLiteral(
            "Sleep spindles were recorded in 48 adults over two nights. Each night followed a learning session of "
            "forty word pairs. Recall was tested the next morning and again a week later. Adults with more spindles "
            "recalled more pairs at both tests. The effect held when age and baseline memory were controlled.");
        // As a page's text holds it: one line per printed line of the column.
        const QString plos = QStringLiteral(
            "Copyright: \u00a9 2020 Lee et al. This is an open access\narticle distributed under the terms of the "
            "Creative\nCommons Attribution License, which permits\nunrestricted use, distribution, and reproduction "
            "in any\nmedium, provided the original author and source are\ncredited.");
        const QString frontiers = QStringLiteral(
            "Copyright \u00a9 2020 Lee and Park. This is an open-access article\ndistributed under the terms of the "
            "Creative Commons Attribution\nLicense (CC BY). The use, distribution or reproduction in other\nforums is "
            "permitted, provided the original author(s) and the\ncopyright owner(s) are credited and that the original "
            "publication\nin this journal is cited, in accordance with accepted academic\npractice. No use, "
            "distribution or reproduction is permitted which\ndoes not comply with these terms.");
        const QString springer = QStringLiteral(
            "Open Access This article is licensed under a Creative Commons Attribution 4.0 International License, "
            "which permits use, sharing, adaptation, distribution and reproduction in any medium or format, as long "
            "as you give appropriate credit to the original author(s) and the source, provide a link to the "
            "Creative Commons licence, and indicate if changes were made. The images or other third party material "
            "in this article are included in the article's Creative Commons licence, unless indicated otherwise in "
            "a credit line to the material. To view a copy of this licence, visit "
            "http://creativecommons.org/licenses/by/4.0/.");
        // Line breaks fall inside the notice's sentences as well as after it, so a break by itself
        // cannot mark its end. The result has a single line break where the notice stood.
        QTest::newRow("next line") << before + u'\n' + plos + u'\n' + after << before + u'\n' + after;
        // The heading belongs to what follows. The blank line and "1. Introduction" are kept along
        // with the prose, so the cut has to stop right after "credited." and leave the white space
        // behind it alone.
        QTest::newRow("next column, after a heading")
            << before + u'\n' + plos + QStringLiteral("\n\n1. Introduction\n") + after
            << before + QStringLiteral("\n\n1. Introduction\n") + after;
        // simplified() folds the notice to one line, so sentence ends are the sole boundary left.
        // One blank must remain between the sentence before and the sentence after.
        QTest::newRow("same line") << before + u' ' + plos.simplified() + u' ' + after << before + u' ' + after;
        QTest::newRow("terms of reuse") << before + u'\n' + frontiers + u'\n' + after << before + u'\n' + after;
        QTest::newRow("open-access formula") << before + u'\n' + springer + u'\n' + after << before + u'\n' + after;
        const QString reserved = QStringLiteral(
            "Copyright \u00a9 2001 by the Example Society.\nAll rights reserved. Any material in this guide may be "
            "reproduced or duplicated\nfor personal or educational use.\n\nTEX is a trademark of the Example Society.");
        QTest::newRow("rights reserved, reuse and trademark") << before + u'\n' + reserved + u'\n' + after
                                                              << before + u'\n' + after;
        // With no text before the notice the result starts directly with the prose, without a
        // leading line break.
        QTest::newRow("notice opening the page") << plos + u'\n' + after << after;
        QTest::newRow("end of the page") << before + u'\n' + plos << before;
        // The page number under the notice goes with it. If "12" were taken for following text,
        // the page would end in a stray number.
        QTest::newRow("end of the page, then its number") << before + u'\n' + plos + QStringLiteral("\n\n12\n") << before;
    }
    void licence_notice_before_prose()
    {
        QFETCH(QString, page);
        QFETCH(QString, cleaned);
        QCOMPARE(clean_semantic_page_text(page), cleaned);
    }

    // Positions count from 0, so the sole page of a document is 0 of 1 and is late. The question
    // matters for bibliographies: a heading near the front of a document is more likely a contents
    // entry or a chapter's own list.
    void late_position()
    {
        // For lengths 2, 3, 10, 20 and 180 the cases stand on both sides of the cut. The first
        // late position is 1 of 2, 1 of 3, 3 of 10, 7 of 20 and 62 of 180, so a change in rounding
        // shows up even where the share of the document stays about the same.
        const QList<std::tuple<int, int, bool>> cases{{0, 1, true}, {0, 2, false}, {1, 2, true}, {2, 10, false},
                                                      {3, 10, true}, {6, 20, false}, {7, 20, true}, {61, 180, false},
                                                      {62, 180, true}, {1, 3, true}, {0, 3, false}};
        // The message names the failing pair, for instance "61 of 180", since a loop of plain
        // checks would report the same line for all of them.
        for (const auto& [position, count, late] : cases)
            QVERIFY2(_is_late_document_position(position, count) == late, qPrintable(QStringLiteral("%1 of %2").arg(position).arg(count)));
    }

    // Runs the trimming on whole documents. The outcome depends on where a heading stands, on
    // whether entries follow it, and on the page where the body resumes. The input is copied into
    // a new result, so the original pages stay available for comparison.
    void terminal_bibliography_pages()
    {
        // Late heading with entries: the pages of entries after it go and the heading page keeps
        // its body.
        auto pages = document(10);
        // Index 7 of 10 is well past the first late position. The two pages after it hold nothing
        // but entries.
        pages[7].page_text = QStringLiteral("Body of page 8.\nReferences\n") + ENTRIES;
        pages[8].page_text = ENTRIES;
        pages[9].page_text = ENTRIES;
        auto kept = trim_terminal_bibliography_pages(pages);
        // Ten pages less the two pages of entries. The heading page counts among the eight because
        // it still has body text, and index 6 is compared as a whole payload to show that pages
        // before the heading are left alone.
        QCOMPARE(kept.size(), size_t(8));
        QCOMPARE(kept[7].page_text, QStringLiteral("Body of page 8."));
        QCOMPARE(kept[6], pages[6]);

        // Entries that run on over later pages go with them; the first page without any resumes
        // the document. A chapter bibliography on page 8 of 20 thus keeps pages 9 to 20, and the
        // next chapter's bibliography is trimmed the same way.
        pages = document(20);
        // Index 7 is the first late position of 20, so this also exercises the edge of the late
        // range.
        pages[7].page_text = QStringLiteral("Body of page 8.\nReferences\n") + ENTRIES;
        // The page opens with an entry that ran over from the page before, then goes on with a
        // chapter. "Chapter 2" does not serve as a resumption heading here, so the expected list
        // leaves out the page with index 8 altogether.
        pages[8].page_text = QStringLiteral("Brown, L. (2021). The last entry. Example Press.\n\nChapter 2\nGroups met weekly.");
        // The second bibliography comes after the body has resumed. It is cut only if the search
        // starts anew after the first one and does not stop at the first heading found.
        pages[14].page_text = QStringLiteral("Body of page 15.\nBibliography\n") + ENTRIES;
        pages[15].page_text = ENTRIES + ENTRIES;
        kept = trim_terminal_bibliography_pages(pages);
        // Indices 7 and 14 keep their body line, 8 and 15 are gone, and the other sixteen pages
        // come back as they were, eighteen in all. The index in each string shows that surviving
        // pages keep their original numbers and are not renumbered.
        QStringList expected;
        for (int i = 0; i < 20; ++i) {
            if (i == 7)
                expected << "7:Body of page 8.";
            else if (i == 14)
                expected << "14:Body of page 15.";
            else if (i != 8 && i != 15)
                expected << page_texts({pages[size_t(i)]});
        }
        QCOMPARE(page_texts(kept), expected);

        // The same heading on page 2 is no terminal bibliography.
        pages = document(10);
        // Same heading and entries as before, but at position 1 of 10, before the first late
        // position of 3. Entries alone do not suffice; the whole document is returned unchanged.
        pages[1].page_text = QStringLiteral("Body of page 2.\nReferences\n") + ENTRIES;
        QCOMPARE(trim_terminal_bibliography_pages(pages), pages);

        // One page: the text above the heading stays; a heading at the top empties the document.
        pages = {{0, "text", QStringLiteral("Only page.\nReferences\n") + ENTRIES}};
        // A single page is late by definition, so the heading is accepted and the text above it is
        // what remains.
        QCOMPARE(page_texts(trim_terminal_bibliography_pages(pages)), QStringList{"0:Only page."});
        pages = {{0, "text", QStringLiteral("References\n") + ENTRIES}};
        // The page loses all its text and is dropped rather than returned empty. Callers must
        // therefore be ready for a result with no pages from a document that had one.
        QVERIFY(trim_terminal_bibliography_pages(pages).empty());

        // A heading without reference-shaped text removes nothing.
        pages = {{0, "text", "Only page.\nReferences\nWe return to the question of memory in 2019."}};
        // The heading line is genuine, but the sentence after it has a year and no entry. Cutting
        // on the heading alone would delete running text.
        QCOMPARE(trim_terminal_bibliography_pages(pages), pages);

        // Entries running onto the next page that resumes with an appendix.
        pages = {{0, "text", "First page."},
                 {1, "text", QStringLiteral("Second page.\nReferences\n") + ENTRIES},
                 {2, "text", "Brown, L. (2021). More entries.\nAppendix\nThe survey items follow."},
                 {3, "text", "Last page."}};
        // The entry at the top of the third page goes and the page restarts at "Appendix", heading
        // included. The last page is untouched, since the bibliography has ended by then.
        QCOMPARE(page_texts(trim_terminal_bibliography_pages(pages)),
                 (QStringList{"0:First page.", "1:Second page.", "2:Appendix\nThe survey items follow.", "3:Last page."}));
        // One letter more, and the line no longer equals the heading word. The page then has an
        // entry and no recognised restart, so it goes whole, while the page after it, which has no
        // entries, is kept.
        pages[2].page_text = "Brown, L. (2021). More entries.\nAppendix A\nThe survey items follow.";
        QCOMPARE(page_texts(trim_terminal_bibliography_pages(pages)),
                 (QStringList{"0:First page.", "1:Second page.", "3:Last page."}));

        // A resumption on the heading page itself joins the body and the resumed text.
        pages = {{4, "scan", QStringLiteral("Body.\nReferences\n") + ENTRIES + "Extended summary\nThe summary."}};
        // Two cuts on one page: the entries disappear from the middle, and the text before and
        // after is joined by one line break. The page carries index 4 although it is the first in
        // the list, which shows that the stored index is passed through and not recomputed.
        const auto same = trim_terminal_bibliography_pages(pages);
        QCOMPARE(page_texts(same), QStringList{"4:Body.\nExtended summary\nThe summary."});
        QCOMPARE(same[0].content_type, QStringLiteral("scan"));

        // A document with no pages must pass through without reading a first or last page.
        QVERIFY(trim_terminal_bibliography_pages({}).empty());

        // A Turkish sentence that holds the heading word is no heading.
        pages = {{0, "text", "Bu çalışmada kaynaklar 2019 ve 2020 yıllarında Smith, J. tarafından incelendi."}};
        // The page has the heading word, two years and an author with an initial, which is much of
        // what an entry offers. What is missing is a heading that stands apart from its sentence.
        QCOMPARE(trim_terminal_bibliography_pages(pages), pages);
    }

    // Examples for the heading search, with and without flattened text, where line breaks are lost
    // and a heading sits between two sentences. The third column is the text expected before the
    // heading; "-" means that no heading may be found, which keeps that case distinct from an
    // empty text before it.
    void bibliography_headings_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("allow_flattened");
        QTest::addColumn<QString>("before");
        QTest::newRow("numbered heading line") << QStringLiteral("Body.\n5. References\n") + ENTRIES << false << "Body.";
        QTest::newRow("chinese heading line") << QStringLiteral("正文。\n参考文献\n") + ENTRIES << false << QStringLiteral("正文。");
        // The line contains the heading word but goes on, so it is a sentence and not a heading,
        // even though real entries follow on the next line.
        QTest::newRow("sentence with the word") << QStringLiteral("The references cited above\n") + ENTRIES << false << "-";
        // "12" is a page number caught between the body and the heading. The span starts in front
        // of it, so the text before the heading ends cleanly at "robust."; the next row repeats
        // the text with flattening off and must find nothing.
        QTest::newRow("flattened after a page number")
            << "The results were robust. 12 References Smith, J. (2019). Title. Jones, K. (2020). Title." << true
            << "The results were robust.";
        QTest::newRow("flattened not allowed")
            << "The results were robust. 12 References Smith, J. (2019). Title. Jones, K. (2020). Title." << false << "-";
        // A count before "references" looks like a page number before a heading. The years and the
        // link that follow resemble bibliography evidence, yet the sentence runs straight on, so
        // no heading may be reported.
        QTest::newRow("flattened heading word after a count in prose")
            << "The database search yielded 312 references that met our inclusion criteria. Most were published "
               "between 2015 and 2021 and were listed in the 2022 registry at https://example.org/registry."
            << true << "-";
        QTest::newRow("turkish heading word after a count in prose")
            << QStringLiteral("Bu derlemede toplam 15 kaynaklar incelenmiştir; bunların çoğu 2015 ile 2021 arasında "
                              "yayımlanmış ve 2022 yılında https://example.org adresinde listelenmiştir.")
            << true << "-";
        // Numbered entries put the initials after the surname and have no bracketed years, so the
        // evidence has to be recognised in the form "2019;12:34-41" as well.
        QTest::newRow("flattened heading before numbered entries")
            << "The results were robust. References 1. Smith J, Jones K. Sleep and memory in older adults. J Sleep "
               "Res. 2019;12:34-41. doi:10.1000/jsr.1 2. Brown L. Recall in groups. Mem Stud. 2020;3:1-9. 3. Lee K. "
               "Naps. Sleep. 2021;4:2-8."
            << true << "The results were robust.";
        QTest::newRow("flattened without evidence") << "The results were robust. References are given online." << true << "-";
        // The single ligature character becomes three letters under compatibility normalisation,
        // so offsets measured in normalised text run two too far here. The expected text is cut
        // from the original and would show the shift.
        QTest::newRow("ligature before the heading")
            << QStringLiteral("The e\uFB03cient method worked. References Smith, J. (2019). Title. Jones, K. (2020). Title.")
            << true << QStringLiteral("The e\uFB03cient method worked.");
        // The enclosed ideograph is one character that normalises to three, a bracketed ideograph.
        // The same shift of two arises with a Chinese heading after a Japanese sentence end.
        QTest::newRow("enclosed ideograph before the heading")
            << QStringLiteral("㈱社の報告。 参考文献 Smith, J. (2019). Title. Jones, K. (2020). Title.") << true
            << QStringLiteral("㈱社の報告。");
    }
    // Turns the span into the text before it, so a row need not state offsets. The tail trimming
    // is then run on the same value, because it must cut at the place the heading search reports.
    void bibliography_headings()
    {
        QFETCH(QString, value);
        QFETCH(bool, allow_flattened);
        QFETCH(QString, before);
        const auto span = bibliography_heading_span(value, allow_flattened);
        // A row expecting no heading ends here; taking the offset of an empty optional further
        // down would be invalid.
        if (before == u"-") {
            QVERIFY(!span);
            return;
        }
        QVERIFY(span);
        QCOMPARE(text::rstrip(text::slice(value, 0, span->first)), before);
        // The tail trimming is compared only for rows that allow flattened headings, the form in
        // which a passage without line breaks presents them.
        if (allow_flattened)
            QCOMPARE(trim_terminal_bibliography_tail(value), before);
    }

    void resumption_headings()
    {
        // Line-based first; flattened after a sentence end, with offsets of the text handed in
        // even when a ligature before the heading grows under NFKC.
        const QString lines = "Body text.\nAppendix\nThe survey.";
        // "Body text." fills offsets 0 to 9 and its line break is 10, so the heading starts at 11.
        // Its eight letters end at 18 and the end offset 20 lies past the line break at 19: the
        // span takes in the whole line.
        QCOMPARE(_content_resumption_heading_span(lines, false), std::optional<TextSpan>(TextSpan{11, 20}));
        // A letter after the word makes the line something other than the bare heading, in
        // agreement with the "Appendix A" page in the document test.
        QVERIFY(!_content_resumption_heading_span("Body text.\nAppendix A\nThe survey.", false));
        const QString flattened = QStringLiteral("The e\uFB03cient part. Appendix The survey.");
        const auto span = _content_resumption_heading_span(flattened, true);
        QVERIFY(span);
        // The span covers offsets 17 to 26 of the text as given and includes the blank before the
        // heading. In normalised text, where the ligature counts as three letters, the same piece
        // would lie at 19 to 28, so slicing the original proves the offsets were mapped back.
        QCOMPARE(text::slice(flattened, span->first, span->second), QStringLiteral(" Appendix"));
        // Without permission for flattened text, the same word in mid-line is no heading.
        QVERIFY(!_content_resumption_heading_span(flattened, false));
    }

    // Puts three verdicts side by side on each text: boilerplate, reference list and table. A row
    // with one true and two false shows that a rule does not claim text that belongs to another,
    // and several rows are plain prose where all three must be false.
    void noise_tests_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("boilerplate");
        QTest::addColumn<bool>("references");
        QTest::addColumn<bool>("table");
        QTest::newRow("empty") << "" << true << false << false;
        QTest::newRow("licence notice") << "This work is licensed under Creative Commons. All rights reserved." << true << false << false;
        QTest::newRow("one licence mention") << "We used images licensed under Creative Commons in the survey." << false << false << false;
        // Two dated labels and an address together make boilerplate. The two labels alone do not,
        // as the row "dates at the start" of the prefilter table shows.
        QTest::newRow("dates and an e-mail")
            << "Received date: 1 May. Accepted date: 2 June. Contact: a.b@example.org" << true << false << false;
        QTest::newRow("plagiarism note")
            << "This article was screened for potential plagiarism and no plagiarism was detected." << true << false << false;
        QTest::newRow("reference list")
            << "Smith, J. (2019). Title. Jones, K. (2020). Title. Brown, L. (2021). Title." << false << true << false;
        QTest::newRow("a single citation") << "Groups learned faster (Smith, 2019)." << false << false << false;
        // Four names with bracketed years follow each other here, as many as in a short list of
        // entries. The sentence openers and verbs around them mark it as a review, and losing such
        // a passage would lose the discussion of earlier work.
        QTest::newRow("literature review") << REVIEW_PROSE << false << false << false;
        QTest::newRow("flattened entries with given names")
            << "Smith, John. (2019). Title. Jones, Kate. (2020). Title. Brown, Lee. (2021). Title." << false << true << false;
        // Four bracketed years and a link are present, but they belong to rainfall figures and no
        // author stands before them. Years and links must not add up to a reference list by
        // themselves.
        QTest::newRow("bracketed years and a link")
            << "Rainfall at the station was 412 mm (2001), 380 mm (2002), 455 mm (2003) and 398 mm (2004), as the "
               "records at https://example.org/rain show."
            << false << false << false;
        QTest::newRow("prose about licences") << LICENCE_PROSE << false << false << false;
        QTest::newRow("statistics stream")
            << "Mean 3.2 4.1 2.8 Standard deviation 0.5 0.6 0.7 Total 12 14" << false << false << true;
        // A table can be recognised without a column of figures: column names followed by the
        // codes P1 to P4 suffice.
        QTest::newRow("demographics rows")
            << "Age Gender Residence P1 P2 P3 P4" << false << false << true;
        // Eight numbers in a single sentence. Enough words stand between them for the text to
        // count as prose, which marks the limit of the numeric rule.
        QTest::newRow("rainfall sentence")
            << "Between 2001 and 2006, rainfall fell by 12 mm, 15 mm and 20 mm in 2003, 2004 and 2005." << false << false << false;
    }
    void noise_tests()
    {
        // The variable names repeat the column names, because QFETCH looks a value up by the name
        // of the variable it declares.
        QFETCH(QString, value);
        QFETCH(bool, boilerplate);
        QFETCH(bool, references);
        QFETCH(bool, table);
        QCOMPARE(is_high_confidence_semantic_noise(value), boilerplate);
        QCOMPARE(is_reference_section_noise(value), references);
        QCOMPARE(is_tabular_semantic_noise(value), table);
    }

    // Markers are looked for in a caseless ASCII copy first, and the early-start test looks only
    // at the first five characters: case relatives of ASCII letters (the long s, the Kelvin sign)
    // and characters beyond the BMP must not hide a marker.
    void markers_seen_through_their_prefilters_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("metadata_line");
        QTest::addColumn<QString>("tail_trimmed");
        QTest::addColumn<bool>("boilerplate");
        const QString body = QStringLiteral("The groups learned faster.");
        // The long s folds to an ordinary s, which completes the second licence marker and makes
        // the text boilerplate. The metadata trimming leaves it alone, since licence markers are
        // not its concern.
        QTest::newRow("licence with a long s") << QStringLiteral("Creative Commons licence. All rightſ reserved.") << false
                                               << QStringLiteral("Creative Commons licence. All rightſ reserved.") << true;
        // The Kelvin sign folds to k, so the Turkish citation label is still recognised and the
        // note is cut. A plain ASCII search for the label would pass it by.
        QTest::newRow("citation note with a Kelvin sign")
            << body + QStringLiteral(" Bu ma\u212Aaleye atıf: Yazar, A. (2020).") << false << body << false;
        // "Our " takes four characters, so the marker begins at offset 4, the last place that
        // counts as an early start. In the next row "Hence " pushes it to offset 6 and the line is
        // ordinary text.
        QTest::newRow("front marker at the fifth character")
            << QStringLiteral("Our journal name was kept.") << true << QStringLiteral("Our journal name was kept.") << false;
        QTest::newRow("front marker at the seventh character")
            << QStringLiteral("Hence journal name was kept.") << false << QStringLiteral("Hence journal name was kept.") << false;
        // Three letters outside the BMP and a blank are four characters but seven UTF-16 units.
        // The line is still metadata, so the limit of five counts characters; counting QChar units
        // would miss the marker.
        QTest::newRow("front marker after four characters beyond the BMP")
            << QStringLiteral("𝐀𝐁𝐂 journal name was kept.") << true << QStringLiteral("𝐀𝐁𝐂 journal name was kept.") << false;
        QTest::newRow("front marker with a long s") << QStringLiteral("ſection editor: A. Yazar") << true
                                                    << QStringLiteral("ſection editor: A. Yazar") << false;
        // The tail trimming empties the line, yet the line itself is not boilerplate: the verdict
        // is about the text as given, not about what trimming would leave.
        QTest::newRow("dates at the start") << QStringLiteral("Received date: 1 May. Accepted date: 2 June.") << true
                                            << QString() << false;
        QTest::newRow("doi line") << QStringLiteral("  doi:10.1000/xyz") << true << QStringLiteral("  doi:10.1000/xyz")
                                  << false;
        // The link is matched without regard to case, and the row before it shows that leading
        // blanks do not hide a DOI line either.
        QTest::newRow("doi link") << QStringLiteral("HTTPS://doi.org/10.1000/xyz") << true
                                  << QStringLiteral("HTTPS://doi.org/10.1000/xyz") << false;
        QTest::newRow("prose opening like doi") << QStringLiteral("Doing so helped.") << false
                                                << QStringLiteral("Doing so helped.") << false;
    }
    void markers_seen_through_their_prefilters()
    {
        QFETCH(QString, line);
        QFETCH(bool, metadata_line);
        QFETCH(QString, tail_trimmed);
        QFETCH(bool, boilerplate);
        QCOMPARE(_is_leading_publication_metadata_line(line), metadata_line);
        QCOMPARE(_trim_publication_metadata_tail(line), tail_trimmed);
        QCOMPARE(is_high_confidence_semantic_noise(line), boilerplate);
    }

    // Declaration and flattened bibliography headings are looked for as pieces of their case-folded
    // words first: other letter cases and case relatives must still be found, and text without
    // them left alone.
    void headings_seen_through_their_prefilter_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        const QString body = QStringLiteral("The groups learned faster.");
        const QString ru = QStringLiteral("Группы учились быстрее.");
        // Starts with a blank and has no heading, so it can follow a heading directly. The last
        // row appends it to the body alone to show that entries without a heading are not cut by
        // these two functions.
        const QString entries = QStringLiteral(" Smith, J. (2019). Title. Jones, K. (2020). Title.");
        QTest::newRow("declaration in capitals") << body + " ACKNOWLEDGEMENTS: We thank the funders." << body;
        QTest::newRow("Turkish declaration in capitals") << body + " TEŞEKKÜR: Fon sağlayıcılara teşekkür ederiz." << body;
        QTest::newRow("Cyrillic declaration in capitals") << ru + " БЛАГОДАРНОСТИ: Авторы благодарят фонд." << ru;
        // U+1C80 is a variant form of the Cyrillic ve and folds to the ordinary letter.
        // Lower-casing would leave it as it is, so the row separates case folding from
        // lower-casing.
        QTest::newRow("Cyrillic declaration with a rounded ve") << ru + " \u1C80клад авторов: Все авторы." << ru;
        QTest::newRow("two-character declaration") << body + " 致谢: 感谢基金。" << body;
        // The words of a declaration heading are all there but not next to each other. A prefilter
        // that finds the pieces may let this text through; the full pattern must still refuse it.
        QTest::newRow("declaration words apart") << body + " Conflict: none of interest." << body + " Conflict: none of interest.";
        QTest::newRow("bibliography in capitals") << body + " 12 REFERENCES" + entries << body;
        QTest::newRow("accented bibliography in capitals") << body + " 12 RÉFÉRENCES" + entries << body;
        // The accents are separate combining marks here, so the text has more characters than the
        // composed heading and matches it only after normalisation.
        QTest::newRow("decomposed accents") << body + " 12 Re\u0301fe\u0301rences" + entries << body;
        QTest::newRow("Cyrillic bibliography in capitals") << body + " 12 ЛИТЕРАТУРА" + entries << body;
        // A heading of two words may be split by a line break, so the gap between its words has to
        // accept any white space and not just a blank.
        QTest::newRow("bibliography heading over a line break") << body + " 12 Works\ncited" + entries << body;
        QTest::newRow("no heading") << body + entries << body + entries;
    }
    void headings_seen_through_their_prefilter()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        // Bibliography first, then declarations, each given the result of the other. A row
        // therefore passes only if the function concerned cuts and its partner leaves the rest
        // alone.
        QCOMPARE(_trim_declaration_tail(trim_terminal_bibliography_tail(value)), expected);
    }

    void tabular_prefix_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        // The cells end with a period after 0.7, and this is the point where the cut may end. The
        // next row drops that period: without a sure boundary nothing is removed, so prose is not
        // damaged by a guess.
        QTest::newRow("statistics before prose")
            << "Mean 3.2 4.1 2.8 Standard deviation 0.5 0.6 0.7. The scores rose steadily over the term."
            << "The scores rose steadily over the term.";
        QTest::newRow("no period after the last cell")
            << "Mean 3.2 4.1 2.8 Standard deviation 0.5 0.6 0.7 The scores rose steadily over the term."
            << "Mean 3.2 4.1 2.8 Standard deviation 0.5 0.6 0.7 The scores rose steadily over the term.";
        QTest::newRow("rainfall sentence")
            << "Between 2001 and 2006, rainfall fell by 12 mm, 15 mm and 20 mm in 2003, 2004 and 2005."
            << "Between 2001 and 2006, rainfall fell by 12 mm, 15 mm and 20 mm in 2003, 2004 and 2005.";
        // An item label can be the boundary instead of a period. The cells and "Item 4:" go
        // together, since the label still belongs to the table.
        QTest::newRow("item label after table cells")
            << "Mean 3.1 2.9 4.0 Total 12 15 20 18 Item 4: Students said that the group work helped them learn faster."
            << "Students said that the group work helped them learn faster.";
    }
    // Only a table at the start is concerned, so each row expects either its whole input or the
    // rest from the first sentence on.
    void tabular_prefix()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(trim_tabular_semantic_prefix(value), expected);
    }

    // The passage trims, each through the one cleaning function that runs them.
    void candidate_cleaning_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        // The label ends with a colon and prose follows at once. In the next row a heading without
        // punctuation comes after the label, and the cut has to find the sentence start at
        // "Especially,".
        QTest::newRow("theme label") << "Theme 2: The membrane failed." << "The membrane failed.";
        QTest::newRow("flattened theme heading")
            << "Theme 2: Equipment barriers Especially, students lacked access to labs."
            << "Especially, students lacked access to labs.";
        // The line break separates the heading from the prose. The next row opens with the same
        // "3.2 Results" but runs on in one sentence, so the number and the title word alone are
        // not enough.
        QTest::newRow("numbered heading line")
            << "3.2 Results\nThe groups learned faster than the students who worked alone."
            << "The groups learned faster than the students who worked alone.";
        QTest::newRow("numbered heading inside a sentence")
            << "3.2 Results show that the groups learned faster than students alone."
            << "3.2 Results show that the groups learned faster than students alone.";
        QTest::newRow("roman heading line")
            << "IV. Results\nThe groups learned faster than the students who worked alone."
            << "The groups learned faster than the students who worked alone.";
        QTest::newRow("lower roman heading line")
            << "ii) Method\nThe groups learned faster than the students who worked alone."
            << "The groups learned faster than the students who worked alone.";
        // "I" is also a Roman numeral, and so are the letters of "Did" in the next row. Without a
        // period or bracket after the numeral, the first line stays and the line break merely
        // becomes a blank.
        QTest::newRow("first line opening with I")
            << "I think the results\nshow that groups learned faster than the students alone."
            << "I think the results show that groups learned faster than the students alone.";
        QTest::newRow("first line opening with Did")
            << "Did the groups\nlearn faster than the students who worked alone? They did."
            << "Did the groups learn faster than the students who worked alone? They did.";
        // A title in capitals followed by a page number is a running header, cut through the 127
        // so that "Introduction" opens the text. The three rows after it change one thing at a
        // time, a number below ten, a colon, a lower-case word in the title, and each then keeps
        // the whole prefix.
        QTest::newRow("title and page header")
            << "Group Learning Outcomes 127 Introduction Students in small groups learned faster than those who worked alone."
            << "Introduction Students in small groups learned faster than those who worked alone.";
        QTest::newRow("page number below ten")
            << "Group Learning Outcomes 5 Introduction Students in small groups learned faster than those who worked alone."
            << "Group Learning Outcomes 5 Introduction Students in small groups learned faster than those who worked alone.";
        QTest::newRow("header prefix with a colon")
            << "Group: Learning Outcomes 127 Introduction Students in small groups learned faster than those who worked alone."
            << "Group: Learning Outcomes 127 Introduction Students in small groups learned faster than those who worked alone.";
        QTest::newRow("header prefix not title-shaped")
            << "Learning in Groups 127 Introduction Students in small groups learned faster than those who worked alone."
            << "Learning in Groups 127 Introduction Students in small groups learned faster than those who worked alone.";
        // The title has the lower-case "in" that saved the row before, yet it goes here, because
        // "Appendix" after the number confirms the header. The heading word goes as well.
        QTest::newRow("running header before an appendix")
            << "Learning in Groups 127 Appendix The survey asked the students about their groups." 
            << "The survey asked the students about their groups.";
        // A year after two words has the shape of a page number after a running title. The word
        // behind it merely begins with the letters of a resumption word, and a match inside a
        // longer word must not cut the sentence open.
        QTest::newRow("resumption word inside a word")
            << "Piyasa verileri 2019 ekonomik büyümenin yavaşladığını açıkça gösteriyor."
            << "Piyasa verileri 2019 ekonomik büyümenin yavaşladığını açıkça gösteriyor.";
        // The period after the number makes it a label. Without it, "Table 2 shows" is a reference
        // in prose, and in "Table 2.1 shows" the period is part of the number.
        QTest::newRow("leading table label") << "Table 2. Participants said the groups helped." << "Participants said the groups helped.";
        QTest::newRow("table reference in prose") << "Table 2 shows the means of each group." << "Table 2 shows the means of each group.";
        QTest::newRow("dotted table number in prose") << "Table 2.1 shows the means of each group." << "Table 2.1 shows the means of each group.";
        // A label after the last sentence is the caption of something on the next passage's side
        // and goes. The following row does the same for the section number 3.1 and must not touch
        // the year 2020 that ends the sentence before it.
        QTest::newRow("terminal table label") << "The effect held as shown above. Table 4" << "The effect held as shown above.";
        QTest::newRow("terminal section number") << "The effect was measured in 2020. 3.1" << "The effect was measured in 2020.";
        // The keyword label cuts to the end of the text. If nothing stands before it, the next row
        // leaves an empty string, and if a numbered section follows the list, the third keeps the
        // text from "1. Introduction" on.
        QTest::newRow("keyword tail")
            << "The results were robust. Keywords: learning; memory; sleep" << "The results were robust.";
        QTest::newRow("keyword list only") << "Keywords: learning; memory" << "";
        QTest::newRow("keyword lead before a section")
            << "Keywords: learning, memory 1. Introduction This study asks how groups learn."
            << "1. Introduction This study asks how groups learn.";
        // As a heading with a colon after a full sentence, the word cuts the rest. In the next row
        // the same word is lower-case and in mid-sentence, and nothing may go.
        QTest::newRow("declaration tail")
            << "The results were robust. Acknowledgements: We thank the school for its help."
            << "The results were robust.";
        QTest::newRow("declaration word in prose")
            << "We thank the reviewers for their acknowledgements of the data."
            << "We thank the reviewers for their acknowledgements of the data.";
        // Three rounds of the same three column names stand before a quotation, nine words in all,
        // and are dropped. The next row has just "Agree Agree" before the same quotation and keeps
        // it: a short repetition is not enough.
        QTest::newRow("repeated column headers")
            << "Item Agree Disagree Item Agree Disagree Item Agree Disagree “Group work helped me learn the material faster.”"
            << "“Group work helped me learn the material faster.”";
        QTest::newRow("quotation mark at offset 11")
            << "Agree Agree “Group work helped me learn the material faster.”"
            << "Agree Agree “Group work helped me learn the material faster.”";
        // A passage made up of entries is emptied as a whole, not trimmed. The next row shows that
        // a single bracketed citation in a sentence does not count as a list.
        QTest::newRow("reference list chunk")
            << "Smith, J. (2019). Title. Jones, K. (2020). Title. Brown, L. (2021). Title." << "";
        QTest::newRow("one citation stays")
            << "Groups learned faster (Smith, 2019) than students alone." << "Groups learned faster (Smith, 2019) than students alone.";
        QTest::newRow("keyword chunk") << "Keywords: memory; sleep" << "";
        // Line breaks are turned into blanks in the result, which the heading rows depend on as
        // well: the break must have been read before it is collapsed.
        QTest::newRow("line break collapsed")
            << "The model converged after ten epochs.\nIt was stable." << "The model converged after ten epochs. It was stable.";
        QTest::newRow("turkish sentence with the heading word")
            << "Bu çalışmada kaynaklar 2019 ve 2020 yıllarında Smith, J. tarafından incelendi."
            << "Bu çalışmada kaynaklar 2019 ve 2020 yıllarında Smith, J. tarafından incelendi.";
        QTest::newRow("flattened bibliography tail")
            << "The results were robust. 12 References Smith, J. (2019). Title. Jones, K. (2020). Title."
            << "The results were robust.";
        QTest::newRow("literature review") << REVIEW_PROSE << REVIEW_PROSE;
        // Also a row of the heading test. Here it proves that none of the other passage trims
        // removes the sentence either.
        QTest::newRow("count before a heading word")
            << "The database search yielded 312 references that met our inclusion criteria. Most were published "
               "between 2015 and 2021 and were listed in the 2022 registry at https://example.org/registry."
            << "The database search yielded 312 references that met our inclusion criteria. Most were published "
               "between 2015 and 2021 and were listed in the 2022 registry at https://example.org/registry.";
        QTest::newRow("prose about licences") << LICENCE_PROSE << LICENCE_PROSE;
        // A number at the start of a first line also opens a section heading. This line is a
        // complete sentence, so it is kept and joined to the next.
        QTest::newRow("numbered first line that is a sentence")
            << "25 patients were enrolled in the trial.\nThey were followed for two years and none withdrew."
            << "25 patients were enrolled in the trial. They were followed for two years and none withdrew.";
        QTest::newRow("empty") << "" << "";
    }
    void candidate_cleaning()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(clean_query_candidate_text(value), expected);
    }

    // A one-line header of journal words and a volume is already a masthead line for the page
    // cleaning, so the flattened header trim is shown on its own.
    void journal_running_header_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        // The header is cut because the text after it goes on in lower case, the sign of a
        // sentence carried over from the previous page. With a capital in the next row the
        // boundary is uncertain, and with "Vol." in the last the header does not have the required
        // form.
        QTest::newRow("journal running header")
            << "Journal of Examples / Volume 12 / 2021 / 45 continued from the previous page, the model failed."
            << "continued from the previous page, the model failed.";
        QTest::newRow("journal header before a capital")
            << "Journal of Examples / Volume 12 / 2021 / 45 The model failed on the previous page today."
            << "Journal of Examples / Volume 12 / 2021 / 45 The model failed on the previous page today.";
        QTest::newRow("journal header with Vol.")
            << "Journal of Examples / Vol. 12 / 2021 / 45 continued from the previous page, the model failed."
            << "Journal of Examples / Vol. 12 / 2021 / 45 continued from the previous page, the model failed.";
    }
    void journal_running_header()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(_trim_flattened_journal_running_header(value), expected);
    }

    // Follows a bibliography across passages. "References" at the end of the second passage has no
    // entries beside it; the passages after it supply them and are emptied until "Appendix" in the
    // fifth ends the list. Cleaned singly, a passage could not know that it lies inside a
    // bibliography.
    void candidate_sequence()
    {
        const QStringList chunks{
            "Groups learned faster than students who worked alone.",
            "The effect held in every school we visited. References",
            "Smith, J. (2019). Learning in groups. Journal of Tests, 4, 1-9.",
            "Jones, K. (2020). Sleep and memory. Example Press. Brown, L. (2021). Notes.",
            "Lee, M. (2018). Old work. Example Press. Appendix The survey asked students about their groups.",
            "The last chunk holds plain prose about the groups."};
        // Emptied passages keep their place as empty strings, so result i still belongs to passage
        // i and callers can match the two lists by index. The resumed passage keeps its heading
        // word here.
        const QStringList expected{"Groups learned faster than students who worked alone.",
                                   "The effect held in every school we visited.",
                                   "",
                                   "",
                                   "Appendix The survey asked students about their groups.",
                                   "The last chunk holds plain prose about the groups."};
        QCOMPARE(clean_query_candidate_sequence(chunks), expected);
        QVERIFY(clean_query_candidate_sequence({}).isEmpty());
    }

    // A passage cut out of a page often opens or closes in the middle of a quotation. The rows
    // drop a mark at the edge that has no partner in the passage and keep pairs that are complete.
    void boundary_quotes_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("opening mark") << QStringLiteral("“He left.") << "He left.";
        // The mark is not the last character, but nothing except a bracketed note follows it, so
        // it still counts as standing at the edge.
        QTest::newRow("closing mark before a note") << QStringLiteral("He left.” (Smith, 2019).") << "He left. (Smith, 2019).";
        // Two opening marks and one closing mark: the first is the one without a partner, while
        // the pair around "no" stays.
        QTest::newRow("nested opening") << QStringLiteral("“He said “no” twice.") << QStringLiteral("He said “no” twice.");
        QTest::newRow("balanced") << QStringLiteral("He said “no” twice.") << QStringLiteral("He said “no” twice.");
        // Straight marks look alike at both ends, so their number decides: two are a pair and
        // stay, one at either edge in the next two rows is removed.
        QTest::newRow("straight pair") << QStringLiteral("\"Go\" he said.") << QStringLiteral("\"Go\" he said.");
        QTest::newRow("straight opening") << QStringLiteral("\"Go now, he said.") << QStringLiteral("Go now, he said.");
        QTest::newRow("straight closing") << QStringLiteral("Go now, he said.\"") << QStringLiteral("Go now, he said.");
        QTest::newRow("guillemet closing") << QStringLiteral("Il est parti. »") << QStringLiteral("Il est parti.");
        // This mark lacks a partner too, but it stands in mid-sentence, where the function leaves
        // it alone.
        QTest::newRow("inner mark untouched") << QStringLiteral("He said ” twice and left.") << QStringLiteral("He said ” twice and left.");
        QTest::newRow("collapsed") << "  He\n left.  " << "He left.";
        QTest::newRow("empty") << "" << "";
    }
    void boundary_quotes()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(normalize_semantic_excerpt_boundary_quotes(value), expected);
    }

    // An excerpt is coherent when it starts like a sentence, ends like one and has its quotation
    // marks in order. The false rows mostly break one of these at a time, so a failure points to
    // the rule that moved.
    void coherence_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("coherent");
        QTest::newRow("sentence") << "The results rose." << true;
        QTest::newRow("lower-case start") << "and then it stopped." << false;
        QTest::newRow("inverted question") << QStringLiteral("¿Qué pasó?") << true;
        QTest::newRow("no terminator") << "The results (Table 2)" << false;
        QTest::newRow("note before the period") << "The results rose (Smith, 2019)." << true;
        // A short bracketed note may come after the final period. The next row has the same shape
        // with a much longer note, and then the period no longer counts as the end of the excerpt.
        QTest::newRow("note after the period") << "The results rose. (Smith, 2019)" << true;
        QTest::newRow("note too long")
            << "The result rose. (see the note on page 4 of the appendix, which lists every value that was measured in the field)"
            << false;
        // The apostrophe in "It’s" is the same character as a closing single quotation mark. That
        // makes one opening and two closing marks, so the excerpt is refused.
        QTest::newRow("single quotes unbalanced") << QStringLiteral("‘It’s fine’, she said.") << false;
        // Four numeric cells in front of the first word are read as the remains of a table row.
        // The table of numeric cells further down fixes what counts as one cell.
        QTest::newRow("cells before the first word") << "12 14 16 18 Total scores rose." << false;
        QTest::newRow("straight pair at the start") << "\"Go\" he said. It rained." << true;
        QTest::newRow("odd straight quotes") << "He said \"go. It rained." << false;
        // One mark of each kind, so counting would accept it. The order has to be checked as well,
        // because a closing mark cannot come first.
        QTest::newRow("closing before opening") << QStringLiteral("He said ” and “ left.") << false;
        QTest::newRow("comma start") << ", and it rose." << false;
        QTest::newRow("ellipsis start") << QStringLiteral("… it rose.") << false;
        QTest::newRow("two dots") << ".. It rose." << false;
        QTest::newRow("cjk") << QStringLiteral("「研究」は終わった。") << true;
        QTest::newRow("empty") << "" << false;
    }
    void coherence()
    {
        QFETCH(QString, value);
        QFETCH(bool, coherent);
        QCOMPARE(is_coherent_semantic_excerpt(value), coherent);
    }

    // Every public function on strings of mixed scripts, controls, combining marks and lone line
    // breaks: none raises, and eight threads at once get the single-thread answers.
    // The cleaning remembers the last text's marker scans and bibliography heading per thread:
    // a text of the same length that differs, or the first text again, gets its own answers.
    void remembered_scans_follow_the_text()
    {
        // The licence text has 51 characters. The prose has 50 and is padded with one "!", so the
        // two agree in length and differ in content; the size check guards this, since
        // leftJustified does not shorten a text that is too long.
        const QString licence = QStringLiteral("Copyright 2020 by the authors. All rights reserved.");
        QString prose = QStringLiteral("Groups learned faster than those who worked alone!");
        prose = prose.leftJustified(licence.size(), u'!');
        QCOMPARE(prose.size(), licence.size());
        // The same pairing for bibliographies: "Findings" is two letters shorter than
        // "References", and two blanks at the end make up for it. The entries are identical, so
        // the heading alone decides.
        const QString references = QStringLiteral("References\n") + ENTRIES;
        QString body = QStringLiteral("Findings\n") + ENTRIES;
        body = body.leftJustified(references.size(), u' ');
        // In the second round the first text comes back after others have been scanned. An answer
        // kept from the previous text, or one recognised by length alone, would give a wrong
        // result in one of the rounds.
        for (int round = 0; round < 2; ++round) {
            QVERIFY(is_high_confidence_semantic_noise(licence));
            QVERIFY(!is_high_confidence_semantic_noise(prose));
            QCOMPARE(_trim_license_tail(licence), QString());
            QCOMPARE(_trim_license_tail(prose), prose);
            QVERIFY(is_reference_section_noise(references));
            QCOMPARE(trim_terminal_bibliography_tail(references), QString());
            QCOMPARE(trim_terminal_bibliography_tail(body), body);
        }
    }

    // Patterns skip their subject check only on well-formed text: a character outside the BMP
    // leaves the rules working, a lone surrogate leaves the text to the checked path.
    void surrogates_in_cleaned_text_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("page");
        const QString tail = QStringLiteral(" This work is licensed under Creative Commons. All rights reserved.");
        // The notice opens with its formula and goes whole.
        QTest::newRow("pair before a licence tail")
            << QStringLiteral("Groups of \U0001D49C learned faster.") + tail
            << QStringLiteral("Groups of \U0001D49C learned faster.");
        QTest::newRow("pair at the start") << QStringLiteral("\U0001F600 Groups learned faster.") + tail
                                           << QStringLiteral("\U0001F600 Groups learned faster.");
        // The licence tail is the one that is cut in the rows above. Here it stays, because text
        // with an unpaired surrogate does not match the patterns and is returned as it came.
        QTest::newRow("lone high surrogate") << QStringLiteral("Groups learned faster.") + QChar(0xD800) + tail
                                             << QStringLiteral("Groups learned faster.") + QChar(0xD800) + tail;
        QTest::newRow("lone low surrogate at the start") << QChar(0xDC00) + QStringLiteral("Groups learned faster.") + tail
                                                         << QChar(0xDC00) + QStringLiteral("Groups learned faster.") + tail;
    }
    // The page result is compared, while the two calls after it have their results discarded: for
    // them it is enough that malformed text gets through without a crash.
    void surrogates_in_cleaned_text()
    {
        QFETCH(QString, value);
        QFETCH(QString, page);
        QCOMPARE(clean_semantic_page_text(value), page);
        (void)clean_query_candidate_text(value);
        (void)is_coherent_semantic_excerpt(value);
    }

    // Words are counted by a scanner over QChar::isLetter where the rules mean \p{L}; a Qt or PCRE
    // upgrade that moves one of them to another Unicode version shows here first.
    void letter_class_agrees_with_the_pattern()
    {
        // The anchors make the pattern cover the whole one-character string, so a match means that
        // this very character is a letter.
        const QRegularExpression letter(QStringLiteral("\\A\\p{L}\\z"), QRegularExpression::UseUnicodePropertiesOption);
        int disagreements = 0;
        // Walks the code points from 1 up to U+10FFFF and skips the surrogate range, whose values
        // are not characters by themselves. Beyond the BMP fromUcs4 yields two units, so both
        // sides are asked about the full code point.
        for (char32_t c = 1; c < 0x110000; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF)
                continue;
            // The order of the conditions matters: the counter rises at each disagreement, but the
            // warning is printed for the first five alone. A whole block that changed would
            // otherwise flood the log.
            if (letter.match(QString::fromUcs4(&c, 1)).hasMatch() != QChar::isLetter(c) && ++disagreements <= 5)
                qWarning("U+%04X", unsigned(c));
        }
        QCOMPARE(disagreements, 0);
    }

    // Word counts decide a heading (1 to 24 words) and a table (cells against words).
    void word_counts_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("heading");
        // The upper limit is inclusive: 24 words pass and 25 do not. At the lower end, "12 34" has
        // no word at all and is refused.
        QTest::newRow("24 words") << QStringList(24, QStringLiteral("word")).join(u' ') << true;
        QTest::newRow("25 words") << QStringList(25, QStringLiteral("word")).join(u' ') << false;
        // The first word consists of two letters that take two UTF-16 units each. A scanner that
        // looked at single units would see surrogates and no letters.
        QTest::newRow("words outside the BMP") << QStringLiteral("\U0001D49C\U0001D49D Results") << true;
        QTest::newRow("digits only") << QStringLiteral("12 34") << false;
        // A combining mark is no letter: it ends a run, so "Cafe\u0301s" counts as two words.
        QTest::newRow("a mark inside a word, 24 runs")
            << (QStringList(22, QStringLiteral("word")) << QStringLiteral("Cafe\u0301s")).join(u' ') << true;
        QTest::newRow("a mark inside a word, 25 runs")
            << (QStringList(23, QStringLiteral("word")) << QStringLiteral("Cafe\u0301s")).join(u' ') << false;
    }
    void word_counts()
    {
        QFETCH(QString, value);
        QFETCH(bool, heading);
        QCOMPARE(_looks_like_short_heading(value), heading);
    }

    // An excerpt opening with four numeric cells is a table row. What counts as one cell: a
    // decimal run with ".5"/",5" groups and a "%" or "°" ending, not glued to a word character.
    void numeric_cells_before_the_first_word_data()
    {
        QTest::addColumn<QString>("cells");
        QTest::addColumn<bool>("coherent");
        QTest::newRow("three cells") << "1 2 3" << true;
        QTest::newRow("four cells") << "1 2 3 4" << false;
        // Two groups follow the first digit, so "1.2.3" is one cell and the row has three in all.
        // Counting each run of digits would give five and refuse the excerpt.
        QTest::newRow("grouped digits are one cell") << "1.2.3 4 5" << true;
        // Four cells: "1,5 %" with a blank before its sign, "2°", "-3" and "+4".
        QTest::newRow("percent and degree endings") << "1,5 % 2° -3 +4" << false;
        // The underscore is a word character, so neither "12" nor "3" beside it is a cell. That
        // leaves 4, 5 and 6, one short of the limit.
        QTest::newRow("glued to an underscore") << "12_3 4 5 6" << true;
        // ".5" touches the underscore and cannot belong to the cell, but the "1" before it still
        // can. With 2, 3 and 4 that makes four cells, so the match has to give the group back and
        // not fail as a whole.
        QTest::newRow("a trailing group given back") << "1.5_ 2 3 4" << false;
        QTest::newRow("digits outside the BMP") << "\U0001D7CF \U0001D7D0 \U0001D7D1 \U0001D7D2" << false;
        QTest::newRow("Arabic-Indic digits") << "\u0661 \u0662 \u0663 \u0664" << false;
        QTest::newRow("superscripts are no digits") << "\u00B9 \u00B2 \u00B3 \u2074" << true;
    }
    void numeric_cells_before_the_first_word()
    {
        QFETCH(QString, cells);
        QFETCH(bool, coherent);
        // The sentence added here is coherent in itself, so the cells in front of it decide the
        // result.
        QCOMPARE(is_coherent_semantic_excerpt(cells + QStringLiteral(" Groups learned faster.")), coherent);
    }

    // Feeds the functions with strings that no example would think of, then repeats part of the
    // work in parallel. Expected texts are not known here, so the checks are that the calls
    // return, that result sizes hold, and that threads agree with the single-thread run.
    void random_strings_and_threads()
    {
        // Pieces that have special treatment somewhere: characters that change length when
        // normalised, unusual line separators, controls, unpaired surrogates and the words the
        // rules look for. Drawn next to each other, the two surrogate halves can also form a valid
        // pair.
        static const QStringList alphabet{
            "a", "Z", "ı", "İ", "ß", "é", "\u0301", "\u00AD", "ﬃ", "㈱", "ｶ", "ﾞ", "中", "文", "。", "、", "ж",
            "Ж", "ش", "1", "٣", "¹", ".", ",", ";", ":", "(", ")", "[", "“", "”", "«", "»", "\"", "'", "‘", "’",
            "@", "/", "-", "—", " ", "  ", "\t", "\n", "\r", "\r\n", "\u2028", "\u0085", "\x01", "\x1c", "\uFEFF",
            QString(QChar(0xD800)), QString(QChar(0xDC00)), "𝒜", "References", "Appendix", "Keywords:", "Table 2.",
            "Theme 1:", "doi", "Copyright", "Creative Commons", "(2019)", "Smith, J.", "Mean", "3.5", "12"};
        // A fixed seed gives the same strings on each run, so a failure can be repeated.
        QRandomGenerator random(46);
        QStringList values;
        for (int i = 0; i < 20000; ++i) {
            QString s;
            // The upper bound is exclusive, so a string has 0 to 39 pieces and empty strings occur
            // too.
            const int parts = random.bounded(0, 40);
            for (int k = 0; k < parts; ++k)
                s += alphabet[random.bounded(qsizetype(alphabet.size()))];
            values << s;
        }
        // Packs the answers for one string into a single string, so one comparison covers them.
        // The separator U+001F is not in the alphabet, which keeps the end of one answer from
        // being mistaken for the start of the next. It captures nothing, so threads can share it.
        const auto digest = [](const QString& s) {
            QString out;
            out += clean_semantic_page_text(s) + u'\x1f';
            out += clean_query_candidate_text(s) + u'\x1f';
            out += normalize_semantic_excerpt_boundary_quotes(s) + u'\x1f';
            out += QString::number(is_coherent_semantic_excerpt(s)) + QString::number(is_high_confidence_semantic_noise(s))
                   + QString::number(is_reference_section_noise(s)) + QString::number(is_tabular_semantic_noise(s));
            out += trim_tabular_semantic_prefix(s) + trim_terminal_bibliography_tail(s);
            if (const auto span = bibliography_heading_span(s))
                out += QStringLiteral("%1-%2").arg(span->first).arg(span->second);
            return out;
        };
        QStringList single;
        for (const QString& v : values)
            single << digest(v);
        std::vector<SemanticPagePayload> pages;
        for (int i = 0; i < 300; ++i)
            pages.push_back({i, "text", values[i]});
        // Trimming may drop pages but must not add any. The sequence cleaning in the next line has
        // to return exactly one result per passage.
        QCOMPARE(int(trim_terminal_bibliography_pages(pages).size()) <= 300, true);
        QVERIFY(clean_query_candidate_sequence(values.mid(0, 300)).size() == 300);

        // Eight threads over the first 2000 strings, each in its own order.
        const int shared = 2000;
        // Sized before the threads start, so the references they take to their own element stay
        // valid and no two threads write to the same list.
        std::vector<QStringList> results(8);
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 8; ++t) {
            // The thread number is copied, because the loop variable moves on while the thread
            // runs; the shared strings are captured by reference and only read.
            threads.emplace_back(QThread::create([&, t] {
                QStringList& out = results[size_t(t)];
                // Thread t steps through the strings by t + 1, modulo 2000. Thread 0 goes in
                // order, thread 2 visits 0, 3, 6 and so on, and thread 7 passes over the same 250
                // strings eight times. The threads thus work on different texts at the same
                // moment, which would expose remembered scans shared between them.
                for (int i = 0; i < shared; ++i)
                    out << digest(values[(i * (t + 1)) % shared]);
            }));
            threads.back()->start();
        }
        // Results are read after the threads have finished, so the comparison needs no lock. The
        // limit of 120 seconds per thread turns a hang into a failed test.
        for (auto& thread : threads)
            QVERIFY(thread->wait(120000));
        // Repeats the index formula of the threads to find the matching single-thread answer; the
        // two formulas have to change together.
        for (int t = 0; t < 8; ++t)
            for (int i = 0; i < shared; ++i)
                QCOMPARE(results[size_t(t)][i], single[(i * (t + 1)) % shared]);
    }
};

// Runs the class with a core application and without a GUI, so no display is needed. The moc file
// is included at the end because a class with Q_OBJECT defined in a source file needs its
// generated code in the same translation unit.
QTEST_GUILESS_MAIN(TestSemanticTextQuality)
#include "test_semantic_text_quality.moc"
