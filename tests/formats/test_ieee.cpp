/*
 * Checks the exact text of IEEE in-text citations and reference entries. Small builders make JSON
 * records, the _data functions put them into table rows with a number, a locale and the expected
 * string, and one test body per table formats a row and compares. Records and numbers cross the
 * table as JSON text, written by text_of and read back by record_of. The term folder is set before
 * the first test, since the expected connectors, page labels and role names depend on it. Two
 * further tests cover the HTML form and the errors that reach the caller.
 */
#include "formats/engine_library.h"
#include "formats/ieee.h"

#include <QTest>

using namespace velmoran;
using namespace velmoran::formats;
using velmoran::json::Json;

namespace {

// Takes the given name first and the family name second; swapped arguments still compile and show
// up only as wrong initials in the output.
Json person(const char* first, const char* last)
{
    return Json{{"first", first}, {"last", last}};
}

// The record with `changes` laid over it; a null value empties a field.
Json with(Json base, const Json& changes)
{
    // update replaces top-level values whole and does not merge nested objects. A row that changes
    // citation_details must therefore repeat container_title_short if it still expects "J.
    // Health". A null in changes is stored as null; the key stays in the record.
    base.update(changes);
    return base;
}

// Lets a row carry a record as QByteArray, which QTest can store without a meta type declaration
// for Json.
QByteArray text_of(const Json& record)
{
    return QByteArray::fromStdString(record.dump());
}

// Throws on text that is not valid JSON. For the number column the text also fixes the JSON type:
// 3 gives an integer, 2.9 a float and " 7 " in quotes a string.
Json record_of(const QByteArray& text)
{
    return Json::parse(text.toStdString());
}

// The sources of the worked examples.
Json journal()
{
    // The full journal name and its short form differ, so the "*J. Health*" in the expected
    // entries proves that the short form is preferred here. The hyphen in 45-67 has to come out as
    // an en dash.
    return Json{{"source_type", "journal"},
                {"authors", Json::array({person("Jane Anne", "Smith"), person("John", "Doe")})},
                {"title", "The Role of AI in Health Care"},
                {"journal", "journal of health"},
                {"citation_details", Json{{"container_title_short", "J. Health"}}},
                {"volume", "12"},
                {"issue", "3"},
                {"pages", "45-67"},
                {"year", 2020}};
}

Json costa_book()
{
    // The title is stored in lower case so that the expected "The Craft of Field Research" shows
    // the title casing applied to books. Edition and location are both set, which gives "3rd ed.
    // Denver, CO: Northgate Press".
    return Json{{"source_type", "book"},
                {"authors", Json::array({person("Maria Elena", "Costa")})},
                {"title", "the craft of field research"},
                {"edition", "3rd"},
                {"publisher_location", "Denver, CO"},
                {"publisher", "Northgate Press"},
                {"year", 2017}};
}

Json edited_book()
{
    // Has no authors, so the editors take their place at the head of the entry. The semicolon
    // separates two people, each written with the given name first.
    return Json{{"source_type", "book"}, {"editor", "Jane Doe; Richard Roe"}, {"title", "Handbook of Things"},
                {"publisher", "Acme Press"}, {"year", 2019}};
}

Json chapter()
{
    // The editor is stored family name first, "Doe, Jane", and must give the same "J. Doe" as the
    // "Jane Doe" spelling used in other rows.
    return Json{{"source_type", "chapter"}, {"authors", Json::array({person("Ann", "Lee")})}, {"title", "On Method"},
                {"journal", "handbook of methods"}, {"editor", "Doe, Jane"},  {"publisher", "Acme Press"},
                {"year", 2018}};
}

Json team(int count)
{
    // Seven people, one more than the longest author list that is printed in full. The count
    // passed to team must not exceed this table.
    static const char* const names[][2] = {{"Ann", "Able"}, {"Ben", "Baker"}, {"Cy", "Cole"}, {"Di", "Dunn"},
                                           {"Ed", "Ely"},   {"Flo", "Fox"},   {"Gus", "Gray"}};
    Json people = Json::array();
    for (int i = 0; i < count; ++i)
        people.push_back(person(names[i][0], names[i][1]));
    // Volume, issue and pages are left out, so these entries go straight from the journal name to
    // the year.
    return Json{{"source_type", "journal"}, {"authors", people}, {"title", "Big Team Science"},
                {"journal", "science"},      {"year", 2022}};
}

// The braced pairs passed by the rows turn into a JSON object, which becomes citation_details as a
// whole.
Json conference(const Json& details)
{
    return Json{{"source_type", "conference"}, {"authors", Json::array({person("Ann", "Lee")})},
                {"title", "Fast Sorting"},     {"journal", "sorting symposium"},
                {"citation_details", details}, {"year", 2019}};
}

} // namespace

// Runs against a term table that leaves English to the built-in fall-backs (both page patterns
// "p. {locator}"), as the worked examples assume.
class TestIEEE : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Must come before the first formatting call, because the library reads its folder once
        // and a later change has no effect.
        formats::set_engine_data_directory(QStringLiteral(VELMORAN_TEST_DATA_DIR "/formats/engine_terms"));
        // When this check fails QTest runs none of the test functions, so a missing data folder
        // shows as one clear message instead of many text differences.
        QVERIFY2(formats::engine_library_available(), qPrintable(formats::engine_library_error()));
    }

    void in_text_data()
    {
        // Holds JSON text rather than an int, so that rows can pass numbers, strings and floats
        // through the same column.
        QTest::addColumn<QByteArray>("number");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");

        QTest::newRow("number and page") << QByteArray("3") << "46" << "" << "[3, p. 46]";
        // Numbers below 1 are raised to 1, so both 0 here and -4 in the next row print as [1].
        QTest::newRow("0 without page") << QByteArray("0") << "" << "" << "[1]";
        QTest::newRow("negative") << QByteArray("-4") << "" << "" << "[1]";
        // A number stored as text is accepted once the blanks around it are dropped: " 7 " gives
        // [7].
        QTest::newRow("text number") << QByteArray("\" 7 \"") << "" << "" << "[7]";
        // A JSON float loses its fraction, 2.9 becoming 2. The string "3.5" is refused instead, as
        // failures_propagate shows.
        QTest::newRow("float truncated") << QByteArray("2.9") << "" << "" << "[2]";
        QTest::newRow("single page pattern") << QByteArray("3") << "46" << "de" << "[3, S. 46]";
        // Two pages select the plural pattern, "SS." where the single page above has "S.", and the
        // hyphen turns into an en dash. The list "4, 9" below is plural as well but keeps its
        // comma.
        QTest::newRow("range pattern") << QByteArray("3") << "46-48" << "de" << QStringLiteral("[3, SS. 46\u201348]");
        QTest::newRow("list pattern") << QByteArray("3") << "4, 9" << "de" << "[3, SS. 4, 9]";
        QTest::newRow("roman page") << QByteArray("5") << "xii" << "" << "[5, p. xii]";
    }

    void in_text()
    {
        QFETCH(QByteArray, number);
        QFETCH(QString, page);
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        // The record is the same for the whole table; number, page and locale are what vary.
        QCOMPARE(IEEEEngine::format_inline(journal(), record_of(number), page, locale), expected);
    }

    void references_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");

        // Shared start of the journal entries, without the reference number. It fixes the
        // initials, the sentence-cased title that keeps "AI", and the comma inside the closing
        // quotation mark.
        const QString smith = QStringLiteral("J. A. Smith and J. Doe, \u201cThe role of AI in health care,\u201d *J. Health*, vol. 12, no. 3,");
        QTest::newRow("journal") << text_of(journal()) << 3 << ""
                                 << "[3] " + smith + QStringLiteral(" p. 45\u201367, 2020.");
        QTest::newRow("number below 1") << text_of(journal()) << -2 << ""
                                        << "[1] " + smith + QStringLiteral(" p. 45\u201367, 2020.");
        QTest::newRow("book") << text_of(costa_book()) << 1 << ""
                              << "[1] M. E. Costa, *The Craft of Field Research*, 3rd ed. Denver, CO: Northgate Press, 2017.";
        // Editors standing in for authors carry a role after their names, "Eds." for two people
        // and "Ed." for one in the next row.
        QTest::newRow("editors only book") << text_of(edited_book()) << 2 << ""
                                           << "[2] J. Doe and R. Roe, Eds., *Handbook of Things*, Acme Press, 2019.";
        QTest::newRow("one editor") << text_of(with(edited_book(), {{"editor", "Jane Doe"}})) << 2 << "es"
                                    << "[2] J. Doe, Ed., *Handbook of Things*, Acme Press, 2019.";
        // The locale changes both words around the editors: "and" becomes "ve" and the role
        // becomes "edl.".
        QTest::newRow("editor role as stored") << text_of(edited_book()) << 2 << "tr"
                                               << "[2] J. Doe ve R. Roe, edl., *Handbook of Things*, Acme Press, 2019.";
        // With authors present the editor moves behind the title as "edited by J. Doe" and has no
        // role label. The two nulls remove edition and location, so the publisher follows after a
        // comma.
        QTest::newRow("book with authors and editors")
            << text_of(with(costa_book(), {{"editor", "Jane Doe"}, {"edition", nullptr}, {"publisher_location", nullptr}}))
            << 1 << "" << "[1] M. E. Costa, *The Craft of Field Research*, edited by J. Doe, Northgate Press, 2017.";
        // The two titles are cased differently: "On Method" is lowered to "On method", while the
        // container "handbook of methods" is raised to title case.
        QTest::newRow("chapter") << text_of(chapter()) << 4 << ""
                                 << QStringLiteral("[4] A. Lee, \u201cOn method,\u201d in *Handbook of Methods*, edited by J. Doe, Acme Press, 2018.");
        QTest::newRow("chapter with pages")
            << text_of(with(chapter(), {{"pages", "10-20"}})) << 4 << ""
            << QStringLiteral("[4] A. Lee, \u201cOn method,\u201d in *Handbook of Methods*, edited by J. Doe, Acme Press, 2018, p. 10\u201320.");
        // Unlike a journal article, a chapter prints the full container name even though the short
        // form "HM" is stored.
        QTest::newRow("chapter ignores the short container")
            << text_of(with(chapter(), {{"citation_details", Json{{"container_title_short", "HM"}}}})) << 4 << ""
            << QStringLiteral("[4] A. Lee, \u201cOn method,\u201d in *Handbook of Methods*, edited by J. Doe, Acme Press, 2018.");
        // Seven authors shrink to the first one plus "et al.". The six in the next row are still
        // listed in full, so the limit lies between these two rows.
        QTest::newRow("seven authors")
            << text_of(team(7)) << 1 << "" << QStringLiteral("[1] A. Able et al., \u201cBig team science,\u201d *Science*, 2022.");
        QTest::newRow("six authors")
            << text_of(team(6)) << 1 << ""
            << QStringLiteral("[1] A. Able, B. Baker, C. Cole, D. Dunn, E. Ely, and F. Fox, \u201cBig team science,\u201d *Science*, 2022.");
        // With source_language "de" neither title nor container is recased, so "KI" and the
        // lower-case "zeitschrift" appear as stored.
        QTest::newRow("title in another language unchanged")
            << text_of(with(team(1), {{"title", "Die Rolle der KI"}, {"source_language", "de"}, {"journal", "zeitschrift"}}))
            << 1 << "" << QStringLiteral("[1] A. Able, \u201cDie Rolle der KI,\u201d *zeitschrift*, 2022.");
        // The article number is printed because pages is null. The next row keeps the pages, and
        // the same article number is then dropped.
        QTest::newRow("article number without pages")
            << text_of(with(journal(), {{"pages", nullptr},
                                        {"citation_details", Json{{"container_title_short", "J. Health"}, {"article_number", "e1001"}}}}))
            << 3 << "" << "[3] " + smith + " Art. no. e1001, 2020.";
        QTest::newRow("article number left out with pages")
            << text_of(with(journal(), {{"citation_details", Json{{"container_title_short", "J. Health"}, {"article_number", "e1001"}}}}))
            << 3 << "" << "[3] " + smith + QStringLiteral(" p. 45\u201367, 2020.");
        QTest::newRow("publication status")
            << text_of(with(team(1), {{"citation_details", Json{{"publication_status", "accepted"}}}})) << 1 << ""
            << QStringLiteral("[1] A. Able, \u201cBig team science,\u201d *Science*, accepted, 2022.");
        QTest::newRow("thesis")
            << text_of(Json{{"source_type", "thesis"}, {"authors", Json::array({person("Mehmet", "Kaya")})},
                            {"title", "Essays on Trade"}, {"publisher", "Central University"},
                            {"citation_details", Json{{"department", "Department of Economics"}}}, {"year", 2021}})
            << 6 << ""
            << QStringLiteral("[6] M. Kaya, \u201cEssays on trade,\u201d thesis, Department of Economics, Central University, 2021.");
        // The event date takes the place of the record's year, so 2019 is printed once. The paper
        // number follows as a sentence of its own after the pages.
        QTest::newRow("proceedings")
            << text_of(with(conference({{"event_location", "Oslo"}, {"event_date", "2019-06-12"}, {"paper_number", "17"}}),
                            {{"pages", "5-9"}, {"editor", "Jane Doe"}}))
            << 1 << ""
            << QStringLiteral("[1] A. Lee, \u201cFast sorting,\u201d in *Sorting Symposium*, edited by J. Doe, Oslo, 12 June 2019, p. 5\u20139. Paper 17.");
        // Without a journal the event location serves as the container and must not be printed a
        // second time as the place.
        QTest::newRow("proceedings location equal to the event")
            << text_of(with(conference({{"event_location", "Sorting Symposium"}}), {{"journal", nullptr}})) << 1 << ""
            << QStringLiteral("[1] A. Lee, \u201cFast sorting,\u201d in *Sorting Symposium*, 2019.");
        QTest::newRow("proceedings short container")
            << text_of(conference({{"container_title_short", "SortSym"}})) << 1 << ""
            << QStringLiteral("[1] A. Lee, \u201cFast sorting,\u201d in *SortSym*, 2019.");
        // conference_kind "poster" switches to the "presented at" form, where the event name is
        // neither italic nor introduced by "in".
        QTest::newRow("poster")
            << text_of(conference({{"conference_kind", "poster"}, {"event_location", "Oslo"}, {"event_date", "2019-06-12"}}))
            << 1 << ""
            << QStringLiteral("[1] A. Lee, \u201cFast sorting,\u201d poster, presented at Sorting Symposium, Oslo, 12 June 2019.");
        QTest::newRow("report")
            << text_of(Json{{"source_type", "report"}, {"authors", Json::array({person("Jane", "Smith")})},
                            {"title", "Water Survey"}, {"publisher", "Labour Office"},
                            {"citation_details", Json{{"report_number", "7"}}}, {"year", 2010}})
            << 5 << "" << "[5] J. Smith, *Water survey*, Labour Office, Report 7, 2010.";
        // Web pages use full stops between their parts, and a date keeps its stored precision:
        // "2020-01" gives "January 2020" without a day.
        QTest::newRow("website")
            << text_of(Json{{"source_type", "website"}, {"authors", Json::array({person("Jane", "Smith")})},
                            {"title", "Parking Rules"}, {"journal", "city portal"}, {"publication_date", "2020-01"},
                            {"accessed_date", "2024-01-02"}, {"citation_details", Json{{"last_modified_date", "2021-03-05"}}}})
            << 1 << ""
            << QStringLiteral("[1] J. Smith, \u201cParking rules.\u201d City Portal. January 2020. Last modified 5 March 2021. Accessed 2 January 2024.");
        QTest::newRow("newspaper ignores the short container")
            << text_of(Json{{"source_type", "newspaper"}, {"authors", Json::array({person("Jane", "Smith")})},
                            {"title", "Rain Returns"}, {"journal", "the daily star"}, {"publication_date", "2023-04-09"},
                            {"citation_details", Json{{"container_title_short", "DS"}}}})
            << 1 << "" << QStringLiteral("[1] J. Smith, \u201cRain returns,\u201d *The Daily Star*, 9 April 2023.");
        QTest::newRow("encyclopedia")
            << text_of(Json{{"source_type", "encyclopedia"}, {"authors", Json::array({person("Jane", "Smith")})},
                            {"title", "River"}, {"journal", "world book"}, {"edition", "5th"}, {"publisher", "Acme"},
                            {"pages", "3-4"}, {"year", 2001}})
            << 1 << "" << QStringLiteral("[1] J. Smith, \u201cRiver,\u201d in *World Book*, 5th ed., Acme, 2001, p. 3\u20134.");
        // Without a source type, authors or a date, what remains is an italic title in sentence
        // case and "n.d.".
        QTest::newRow("untyped")
            << text_of(Json{{"title", "loose notes"}}) << 9 << "" << "[9] *Loose notes*, n.d.";
        QTest::newRow("doi wins over url")
            << text_of(with(journal(), {{"doi", "10.1000/xyz"}, {"url", "https://example.org/a"}})) << 3 << ""
            << "[3] " + smith + QStringLiteral(" p. 45\u201367, 2020. https://doi.org/10.1000/xyz.");
        // The stored trailing full stop and blank are removed, and no full stop is added after an
        // address with a scheme. The address without a scheme in the next row does get one.
        QTest::newRow("url with scheme")
            << text_of(with(journal(), {{"url", "https://example.org/a. "}})) << 3 << ""
            << "[3] " + smith + QStringLiteral(" p. 45\u201367, 2020. [Online]. Available: https://example.org/a");
        QTest::newRow("url without scheme")
            << text_of(with(journal(), {{"url", "example.org/a"}})) << 3 << ""
            << "[3] " + smith + QStringLiteral(" p. 45\u201367, 2020. [Online]. Available: example.org/a.");
        QTest::newRow("database")
            << text_of(with(journal(), {{"citation_details", Json{{"container_title_short", "J. Health"}, {"database_name", "JSTOR"}}}}))
            << 3 << "" << "[3] " + smith + QStringLiteral(" p. 45\u201367, 2020. JSTOR.");
        // German quotation marks put the comma after the closing mark, whereas the English rows
        // have it inside.
        QTest::newRow("punctuation outside quotation marks")
            << text_of(team(2)) << 1 << "de"
            << QStringLiteral("[1] A. Able und B. Baker, \u201eBig team science\u201c, *Science*, 2022.");
    }

    void references()
    {
        QFETCH(QByteArray, source);
        QFETCH(int, number);
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        // false asks for the plain form, in which italics are written with asterisks.
        QCOMPARE(IEEEEngine::format_bibliography(record_of(source), number, false, locale), expected);
    }

    void rich_references()
    {
        // There is no publisher here, so the department fills the position where the table's
        // report row prints its publisher.
        const Json report{{"source_type", "report"},
                          {"authors", Json::array({person("Jane", "Smith")})},
                          {"title", "The Workers' Survey"},
                          {"citation_details", Json{{"department", "Labour Office"}, {"report_number", "7"}}},
                          {"year", 2010}};
        QCOMPARE(IEEEEngine::format_bibliography_html(report, 5),
                 QStringLiteral("[5] J. Smith, <i>The workers&#x27; survey</i>, Labour Office, Report 7, 2010."));
        // The ampersand of the address and the apostrophe of the title must both be escaped, while
        // the formatter's own i tags stay as markup.
        const Json article = with(journal(), {{"title", "Farmers' Voices"}, {"url", "https://example.org/?a=1&b=2"}});
        QCOMPARE(IEEEEngine::format_bibliography_html(article, 3),
                 QStringLiteral("[3] J. A. Smith and J. Doe, \u201cFarmers&#x27; voices,\u201d <i>J. Health</i>, vol. 12, no. 3, "
                                "p. 45\u201367, 2020. [Online]. Available: https://example.org/?a=1&amp;b=2"));
    }

    void failures_propagate()
    {
        // Errors reach the caller here instead of turning into a substitute text. The four number
        // checks cover a word, a null, a fraction given as text and an array; the two after them
        // pass a record that is not an object.
        QVERIFY_THROWS_EXCEPTION(CitationFormatError, IEEEEngine::format_inline(journal(), Json("three")));
        QVERIFY_THROWS_EXCEPTION(CitationFormatError, IEEEEngine::format_inline(journal(), Json()));
        QVERIFY_THROWS_EXCEPTION(CitationFormatError, IEEEEngine::format_bibliography(journal(), Json("3.5")));
        QVERIFY_THROWS_EXCEPTION(CitationFormatError, IEEEEngine::format_bibliography_html(journal(), Json::array()));
        QVERIFY_THROWS_EXCEPTION(CitationFormatError, IEEEEngine::format_inline(Json("journal"), 1));
        QVERIFY_THROWS_EXCEPTION(CitationFormatError, IEEEEngine::format_bibliography(Json(), 1));
        // A page pattern naming a placeholder it may not use is an error of the term table.
        QVERIFY_THROWS_EXCEPTION(common::TermPatternError,
                                 IEEEEngine::format_inline(journal(), 1, QStringLiteral("5"), QStringLiteral("ru")));
        // The same bad pattern must also be reported when the page comes from the record's pages
        // field and not from the page argument.
        QVERIFY_THROWS_EXCEPTION(common::TermPatternError,
                                 IEEEEngine::format_bibliography(with(journal(), {{"pages", "7"}}), 1, false,
                                                                 QStringLiteral("ru")));
    }
};

// Creates a QCoreApplication, so no display is needed. The moc file is included after the class
// because a Q_OBJECT class defined in a .cpp file needs its generated code in the same unit.
QTEST_GUILESS_MAIN(TestIEEE)
#include "test_ieee.moc"
