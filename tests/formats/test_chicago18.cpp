/*
 * Checks the two Chicago citation engines, author-date and notes-bibliography, by comparing their
 * output character for character with worked examples. Small builders make source records as JSON,
 * and the data tables store them as serialised bytes next to the expected text. The test methods
 * parse those bytes back, hand the record to a static format function and compare. The engines
 * read their terms from a folder set for the whole process, so the set-up method has to run before
 * any table row is formatted. The closing test expects malformed records and bad date patterns to
 * come out as exceptions.
 */
#include "formats/chicago18.h"
#include "formats/engine_library.h"

#include <QTest>

using namespace velmoran;
using namespace velmoran::formats;
using velmoran::json::Json;

namespace {

// The order is given name, then family name. Bibliographies turn the first person round ("Smith,
// Jane") while notes keep the natural order ("Jane Smith"), so swapped arguments would change both
// kinds of expected text.
Json person(const char* first, const char* last)
{
    return Json{{"first", first}, {"last", last}};
}

// The record with `changes` laid over it; a null value empties a field.
Json with(Json base, const Json& changes)
{
    // The update is shallow: a key present in both records takes the new value whole, so a new
    // citation_details object replaces the old one instead of being merged into it. A key set to
    // null stays in the record with null as its value. As base is a copy, the caller's record
    // keeps its contents.
    base.update(changes);
    return base;
}

// Turns a record into a QByteArray, a type Qt's meta-type system knows, so that a test table
// column can carry it. record_of is the inverse and has to be applied before the engine is called.
QByteArray text_of(const Json& record)
{
    return QByteArray::fromStdString(record.dump());
}

// Accepts any JSON value, not just objects: the marker tests use it for bare numbers, quoted text,
// null and a list.
Json record_of(const QByteArray& text)
{
    return Json::parse(text.toStdString());
}

// The sources of the worked examples.
Json journal()
{
    // Volume, issue and pages are stored as text but the year as a number. The journal name is in
    // lower case on purpose: with English as the source language the engines must print it as
    // "Journal of Health".
    return Json{{"source_type", "journal"},
                {"authors", Json::array({person("Jane", "Smith"), person("John", "Doe")})},
                {"title", "The Role of AI in Health Care"},
                {"journal", "journal of health"},
                {"volume", "12"},
                {"issue", "3"},
                {"pages", "45-67"},
                {"year", 2020},
                {"source_language", "en"}};
}

// A book with editors but no authors, so that the editors have to take the authors' place at the
// head of the entry.
Json edited_book()
{
    // Here authors is a text holding an empty JSON list, not a list itself, and it has to count as
    // no authors. The editor field packs both people into one text, parted by a semicolon.
    return Json{{"source_type", "book"},         {"authors", "[]"},       {"editor", "Jane Doe; Richard Roe"},
                {"title", "A Children's History of Everything"}, {"edition", "2nd"}, {"publisher", "Acme Press"},
                {"year", 2019},                  {"source_language", "en"}};
}

// A chapter whose containing book sits in the journal field. The editor is written family name
// first, yet the expected texts read "edited by Jane Doe", so the parser has to turn the name
// round.
Json chapter()
{
    return Json{{"source_type", "chapter"},   {"authors", Json::array({person("Ann", "Lee")})},
                {"title", "On Method"},       {"journal", "handbook of methods"},
                {"editor", "Doe, Jane"},      {"publisher", "Acme Press"},
                {"year", 2018},               {"source_language", "en"}};
}

// A thesis whose department is kept in the details and not in a field of its own.
Json thesis()
{
    // The details are dumped to text here, while other records pass them as an object. Both forms
    // have to yield the department, so this record also covers the decoding of stored JSON text.
    return Json{{"source_type", "thesis"},
                {"authors", Json::array({person("Mehmet", "Kaya")})},
                {"title", "Essays on Trade"},
                {"thesis_type", "PhD diss."},
                {"citation_details", Json{{"department", "Department of Economics"}}.dump()},
                {"publisher", "Central University"},
                {"year", 2021},
                {"source_language", "en"}};
}

// Builds an article with the first count people of a fixed list, to test where author lists are
// shortened. The caller must keep count between 0 and 7, the length of the list, because the index
// isn't checked.
Json big_team(int count)
{
    static const char* const names[][2] = {{"Ann", "Able"}, {"Ben", "Baker"}, {"Cy", "Cole"}, {"Di", "Dunn"},
                                           {"Ed", "Ely"},   {"Flo", "Fox"},   {"Gus", "Gray"}};
    // Starting from an explicit array keeps authors a list even when count is 0; a default Json
    // would stay null.
    Json people = Json::array();
    for (int i = 0; i < count; ++i)
        people.push_back(person(names[i][0], names[i][1]));
    return Json{{"source_type", "journal"}, {"authors", people}, {"title", "Big Team Science"},
                {"journal", "science"},      {"year", 2022}};
}

// Leaves out the year, so author-date output shows "n.d." unless the caller adds one through
// with(). The type may be empty, which the untyped note row uses.
Json single_author(const char* type, const char* title)
{
    return Json{{"source_type", type}, {"authors", Json::array({person("Jane", "Smith")})}, {"title", title}};
}

// The site name goes in the journal field. There is no year and no date of any kind, so each row
// adds just the dates whose precedence it tests.
Json website()
{
    return with(single_author("website", "Parking Rules"), {{"journal", "city portal"}});
}

// The event name goes in the journal field. The details decide the layout: with a conference_kind
// of poster the text says "presented at", and without that key the entry is laid out as a paper in
// proceedings.
Json conference(const Json& details)
{
    return Json{{"source_type", "conference"},
                {"authors", Json::array({person("Ann", "Lee")})},
                {"title", "Mapping Rivers"},
                {"journal", "annual hydrology meeting"},
                {"citation_details", details},
                {"year", 2019}};
}

} // namespace

// Runs against a term table that leaves English to the built-in fall-backs, as the worked
// examples assume (the shipped English table writes dates month first).
class TestChicago18 : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this method once before the other tests, and if it fails they don't run.
    void initTestCase()
    {
        // The folder is set before the availability check, so that the check speaks for the test
        // tables and the formatting calls that follow use the same ones.
        formats::set_engine_data_directory(QStringLiteral(VELMORAN_TEST_DATA_DIR "/formats/engine_terms"));
        QVERIFY2(formats::engine_library_available(), qPrintable(formats::engine_library_error()));
    }

    // ---- Author-date ----

    void author_date_inline_data()
    {
        // Each row must stream its values in this column order and with these types. Plain string
        // literals are stored as QString, which is why the source column needs an explicit
        // QByteArray from text_of.
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("expected");

        // Two authors are both named. The page follows the year after a comma.
        QTest::newRow("two authors with page") << text_of(journal()) << "46" << "" << "(Smith and Doe 2020, 46)";
        QTest::newRow("year suffix") << text_of(journal()) << "" << "a" << "(Smith and Doe 2020a)";
        // The hyphen typed in the page range has to come out as an en dash (U+2013).
        QTest::newRow("page range") << text_of(journal()) << "46-48" << "" << QStringLiteral("(Smith and Doe 2020, 46\u201348)");
        // A suffix joins a year directly, as in 2020a, but needs a hyphen after "n.d.", giving
        // "n.d.-b".
        QTest::newRow("no date with suffix") << text_of(single_author("book", "Notes")) << "" << "b" << "(Smith n.d.-b)";
        QTest::newRow("seven authors") << text_of(big_team(7)) << "" << "" << "(Able et al. 2022)";
        // Three is the smallest number of authors that is cut to the first name and "et al." in
        // the text, while two are still given in full. Together with the two-author row this fixes
        // the limit from both sides.
        QTest::newRow("three authors") << text_of(big_team(3)) << "" << "" << "(Able et al. 2022)";
        QTest::newRow("editors of a book") << text_of(edited_book()) << "12" << "" << "(Doe and Roe 2019, 12)";
        // The override replaces the whole name part unchanged, initial included, while the year
        // and page are still added by the engine.
        QTest::newRow("override verbatim")
            << text_of(with(journal(), {{"_citation_author_override", "J. Smith and Doe"}})) << "46" << ""
            << "(J. Smith and Doe 2020, 46)";
        // With authors set to null the organisation from the details takes the name's place and is
        // printed whole, not split into given and family name.
        QTest::newRow("corporate author")
            << text_of(with(journal(), {{"authors", nullptr},
                                        {"citation_details", Json{{"corporate_author", "World Health Organization"}}}}))
            << "" << "" << "(World Health Organization 2020)";
        // Without a creator the title stands in. It is cut at the colon, so "climate risk: a
        // review" becomes "Climate Risk", and an article title goes in quotation marks.
        QTest::newRow("untitled article quoted short title")
            << text_of(Json{{"source_type", "journal"}, {"title", "climate risk: a review"}}) << "" << ""
            << QStringLiteral("(\u201cClimate Risk\u201d n.d.)");
        // The editors of a chapter belong to the book around it, so they don't stand in for a
        // missing author as the editors of a whole book do.
        QTest::newRow("chapter with editors only is cited by title")
            << text_of(with(chapter(), {{"authors", nullptr}})) << "" << "" << QStringLiteral("(\u201cOn Method\u201d 2018)");
        // A title without a colon is cut to its first four words: "Field Notes from the North"
        // gives "Field Notes from The". The capital on the last word shows that title case is
        // applied after the cut. Asterisks mark italics in plain output.
        QTest::newRow("book italic short title")
            << text_of(Json{{"source_type", "book"}, {"title", "Field Notes from the North"}, {"year", 2001}}) << "" << ""
            << "(*Field Notes from The* 2001)";
        QTest::newRow("report italic short title")
            << text_of(Json{{"source_type", "report"}, {"title", "Water Survey: Final Report"}, {"year", 2015}}) << "4" << ""
            << "(*Water Survey* 2015, 4)";
    }

    // Qt Test calls this once for each row of the method with the same name plus _data. QFETCH
    // finds a value by column name, so names and types here must match the table.
    void author_date_inline()
    {
        QFETCH(QByteArray, source);
        QFETCH(QString, page);
        QFETCH(QString, suffix);
        QFETCH(QString, expected);
        QCOMPARE(Chicago18AuthorDateEngine::format_inline(record_of(source), page, suffix), expected);
    }

    void author_date_bibliography_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");

        // The period sits inside the closing quotation mark, as English terms require. The German
        // rows spell the title out because their punctuation goes outside.
        const QString role = QStringLiteral("\u201cThe Role of AI in Health Care.\u201d");
        // Just the first author is turned round; the second keeps the natural order. Volume 12,
        // issue 3 and the pages join as "12 (3): 45–67".
        QTest::newRow("journal") << text_of(journal()) << "" << ""
                                 << "Smith, Jane, and John Doe. 2020. " + role + QStringLiteral(" *Journal of Health* 12 (3): 45\u201367.");
        QTest::newRow("journal with suffix") << text_of(journal()) << "b" << "en"
                                             << "Smith, Jane, and John Doe. 2020b. " + role + QStringLiteral(" *Journal of Health* 12 (3): 45\u201367.");
        QTest::newRow("editors only book")
            << text_of(edited_book()) << "" << ""
            << "Doe, Jane, and Richard Roe, eds. 2019. *A Children's History of Everything*. 2nd ed. Acme Press.";
        // A single editor gets "ed." where two get "eds.", and a null edition has to vanish
        // together with its punctuation.
        QTest::newRow("one editor")
            << text_of(with(edited_book(), {{"editor", "Jane Doe"}, {"edition", nullptr}})) << "" << ""
            << "Doe, Jane, ed. 2019. *A Children's History of Everything*. Acme Press.";
        QTest::newRow("chapter") << text_of(chapter()) << "" << ""
                                 << QStringLiteral("Lee, Ann. 2018. \u201cOn Method.\u201d In *Handbook of Methods*, edited by Jane Doe. Acme Press.");
        QTest::newRow("thesis")
            << text_of(thesis()) << "" << ""
            << QStringLiteral("Kaya, Mehmet. 2021. \u201cEssays on Trade.\u201d PhD diss., Department of Economics, Central University.");
        // When a book has authors as well, its editors move behind the title as a sentence of
        // their own, "Edited by", with a capital letter.
        QTest::newRow("book with authors and editors")
            << text_of(with(single_author("book", "Letters"), {{"editor", "Jane Doe"}, {"publisher", "Acme Press"}, {"year", 2012}}))
            << "" << "" << "Smith, Jane. 2012. *Letters*. Edited by Jane Doe. Acme Press.";
        // An organisation as author suppresses the editors altogether, unlike the named author in
        // the row above.
        QTest::newRow("corporate author prints no editors")
            << text_of(Json{{"source_type", "book"}, {"title", "Letters"}, {"editor", "Jane Doe"}, {"publisher", "Acme Press"},
                            {"year", 2012}, {"citation_details", Json{{"corporate_author", "World Health Organization"}}}})
            << "" << "" << "World Health Organization. 2012. *Letters*. Acme Press.";
        // Seven authors are cut to the first three and "et al.", while the next row lists all six.
        // The limit for a bibliography is therefore higher than the one for citations in the text,
        // where three are already shortened.
        QTest::newRow("seven authors")
            << text_of(big_team(7)) << "" << ""
            << QStringLiteral("Able, Ann, Ben Baker, Cy Cole, et al. 2022. \u201cBig Team Science.\u201d *Science*.");
        QTest::newRow("six authors")
            << text_of(big_team(6)) << "" << ""
            << QStringLiteral("Able, Ann, Ben Baker, Cy Cole, Di Dunn, Ed Ely, and Flo Fox. 2022. \u201cBig Team Science.\u201d *Science*.");
        // The override applies to the citation in the text alone. The bibliography must still
        // build its names from the record.
        QTest::newRow("override ignored")
            << text_of(with(journal(), {{"_citation_author_override", "J. Smith and Doe"}})) << "" << ""
            << "Smith, Jane, and John Doe. 2020. " + role + QStringLiteral(" *Journal of Health* 12 (3): 45\u201367.");
        QTest::newRow("no date with suffix") << text_of(single_author("book", "Notes")) << "b" << ""
                                             << "Smith, Jane. n.d.-b. *Notes*.";
        // Without a creator the full title leads, subtitle included, and the date follows it. The
        // volume is a JSON number here, so numeric fields have to print like textual ones.
        QTest::newRow("no creator: title first")
            << text_of(Json{{"source_type", "journal"}, {"title", "climate risk: a review"}, {"journal", "risk letters"}, {"volume", 4}})
            << "" << "" << QStringLiteral("\u201cClimate Risk: A Review.\u201d n.d. *Risk Letters* 4.");
        // The separators depend on what is present: a volume alone gives "12: 45–67", and an issue
        // alone needs a comma and "no.", as the next row shows.
        QTest::newRow("volume without issue")
            << text_of(with(journal(), {{"issue", nullptr}})) << "" << ""
            << "Smith, Jane, and John Doe. 2020. " + role + QStringLiteral(" *Journal of Health* 12: 45\u201367.");
        QTest::newRow("issue without volume")
            << text_of(with(journal(), {{"volume", nullptr}})) << "" << ""
            << "Smith, Jane, and John Doe. 2020. " + role + QStringLiteral(" *Journal of Health*, no. 3: 45\u201367.");
        // An article number takes the place of missing pages. When both are stored, the pages are
        // printed and the number is dropped, which the following row checks.
        QTest::newRow("article number without pages")
            << text_of(with(journal(), {{"pages", nullptr}, {"citation_details", Json{{"article_number", "e1001"}}}})) << "" << ""
            << "Smith, Jane, and John Doe. 2020. " + role + " *Journal of Health* 12 (3): e1001.";
        QTest::newRow("pages win over article number")
            << text_of(with(journal(), {{"citation_details", Json{{"article_number", "e1001"}}}})) << "" << ""
            << "Smith, Jane, and John Doe. 2020. " + role + QStringLiteral(" *Journal of Health* 12 (3): 45\u201367.");
        // With nothing after the title, the period inside the quotation mark already closes the
        // entry, so a second one must not be added.
        QTest::newRow("bare journal ends with the title")
            << text_of(with(journal(), {{"journal", nullptr}, {"volume", nullptr}, {"issue", nullptr}, {"pages", nullptr}}))
            << "" << "" << "Smith, Jane, and John Doe. 2020. " + role;
        // The stored code "in_press" has to be turned into readable words; it then stands after
        // the journal name as its own element.
        QTest::newRow("publication status")
            << text_of(with(journal(), {{"volume", nullptr}, {"issue", nullptr}, {"pages", nullptr},
                                        {"citation_details", Json{{"publication_status", "in_press"}}}}))
            << "" << "" << "Smith, Jane, and John Doe. 2020. " + role + " *Journal of Health*. in press.";
        QTest::newRow("chapter without container and editors")
            << text_of(with(chapter(), {{"journal", nullptr}, {"editor", nullptr}})) << "" << ""
            << QStringLiteral("Lee, Ann. 2018. \u201cOn Method.\u201d Acme Press.");
        // Without a book title there is no "In" to open the phrase, and "edited by" keeps its
        // small letter although it follows a full stop.
        QTest::newRow("chapter with editors only")
            << text_of(with(chapter(), {{"journal", nullptr}})) << "" << ""
            << QStringLiteral("Lee, Ann. 2018. \u201cOn Method.\u201d edited by Jane Doe. Acme Press.");
        // The stored date 2019-06-12 prints as "12 June 2019", the day-first form of the built-in
        // English fall-back. The shipped table would change this text.
        QTest::newRow("poster")
            << text_of(conference({{"conference_kind", "Poster"}, {"event_location", "Oslo"}, {"event_date", "2019-06-12"}}))
            << "" << ""
            << QStringLiteral("Lee, Ann. 2019. \u201cMapping Rivers.\u201d Poster, presented at *Annual Hydrology Meeting*, Oslo, 12 June 2019.");
        // The locale changes the whole phrase, not just single words, and also the quotation
        // marks: the low opening mark, with the period after the closing one.
        QTest::newRow("poster, localised clause")
            << text_of(conference({{"conference_kind", "poster"}})) << "" << "de"
            << QStringLiteral("Lee, Ann. 2019. \u201eMapping Rivers\u201c. Poster auf der Tagung *Annual Hydrology Meeting*.");
        // A date without a day, 2019-06, prints as "June 2019". The paper number comes last, after
        // the publisher.
        QTest::newRow("proceedings")
            << text_of(with(conference({{"event_location", "Oslo"}, {"event_date", "2019-06"}, {"paper_number", "17"}}),
                            {{"editor", "Jane Doe"}, {"publisher", "Acme Press"}}))
            << "" << ""
            << QStringLiteral("Lee, Ann. 2019. \u201cMapping Rivers.\u201d In *Annual Hydrology Meeting*, edited by Jane Doe. Oslo, June 2019. Acme Press. Paper 17.");
        // Department and publisher hold the same name here, and it must be printed once.
        QTest::newRow("report")
            << text_of(Json{{"source_type", "report"}, {"authors", Json::array({person("Jane", "Smith")})},
                            {"title", "water survey"}, {"publisher", "Labour Office"}, {"year", 2015},
                            {"citation_details", Json{{"report_number", "R-12"}, {"department", "Labour Office"}}}})
            << "" << "" << "Smith, Jane. 2015. *Water Survey*. Report R-12. Labour Office.";
        // A website without a year shows "n.d." in front and its last-modified date at the end.
        // The next two rows show the access date filling that place, and then dropping out once a
        // year is known.
        QTest::newRow("website last modified")
            << text_of(with(website(), {{"citation_details", Json{{"last_modified_date", "2021-03-05"}}}})) << "" << ""
            << QStringLiteral("Smith, Jane. n.d. \u201cParking Rules.\u201d City Portal. Last modified 5 March 2021.");
        QTest::newRow("website accessed")
            << text_of(with(website(), {{"accessed_date", "2024-01-02"}})) << "" << ""
            << QStringLiteral("Smith, Jane. n.d. \u201cParking Rules.\u201d City Portal. Accessed 2 January 2024.");
        QTest::newRow("website with a year")
            << text_of(with(website(), {{"accessed_date", "2024-01-02"}, {"year", 2020}})) << "" << ""
            << QStringLiteral("Smith, Jane. 2020. \u201cParking Rules.\u201d City Portal.");
        // The year already stands after the author, so the newspaper date is reduced to day and
        // month, "9 April". Notes have no such earlier year and print the full date.
        QTest::newRow("newspaper")
            << text_of(with(single_author("newspaper", "Rain Returns"),
                            {{"journal", "the daily star"}, {"publication_date", "2023-04-09"}, {"year", 2023}}))
            << "" << "" << QStringLiteral("Smith, Jane. 2023. \u201cRain Returns.\u201d *The Daily Star*, 9 April.");
        QTest::newRow("encyclopedia")
            << text_of(with(single_author("encyclopedia", "River"),
                            {{"journal", "world book"}, {"editor", "Jane Doe"}, {"edition", "5th"}, {"publisher", "Acme"},
                             {"year", 2001}}))
            << "" << ""
            << QStringLiteral("Smith, Jane. 2001. \u201cRiver.\u201d In *World Book*, edited by Jane Doe. 5th ed. Acme.");
        // The DOI wins over the URL and is rebuilt on the current resolver address. The letter
        // case of the identifier is kept, and its trailing period must not be doubled by the one
        // that closes the entry.
        QTest::newRow("doi link")
            << text_of(with(journal(), {{"doi", "https://dx.doi.org/10.1000/XYZ.123."}, {"url", "https://example.org/a"}}))
            << "" << ""
            << "Smith, Jane, and John Doe. 2020. " + role
                + QStringLiteral(" *Journal of Health* 12 (3): 45\u201367. https://doi.org/10.1000/XYZ.123.");
        QTest::newRow("database")
            << text_of(with(single_author("book", "Notes"), {{"citation_details", Json{{"database_name", "JSTOR"}}}}))
            << "" << "" << "Smith, Jane. n.d. *Notes*. JSTOR.";
        // The locale sets the connecting word and the punctuation, but title case follows the
        // source language, so the journal name is still capitalised the English way.
        QTest::newRow("punctuation outside quotation marks")
            << text_of(journal()) << "" << "de"
            << QStringLiteral("Smith, Jane, und John Doe. 2020. \u201eThe Role of AI in Health Care\u201c. *Journal of Health* 12 (3): 45\u201367.");
        // A German source keeps the stored capitals in its title and in the journal name. The
        // English translation, set in square brackets, is title-cased because it has its own
        // language field.
        QTest::newRow("translated title")
            << text_of(with(journal(), {{"source_language", "de"}, {"title", "die rolle der KI"},
                                        {"title_translation", "the role of AI"}, {"title_translation_language", "en"}}))
            << "" << ""
            << QStringLiteral("Smith, Jane, and John Doe. 2020. \u201cdie rolle der KI [The Role of AI].\u201d *journal of health* 12 (3): 45\u201367.");
    }

    void author_date_bibliography()
    {
        QFETCH(QByteArray, source);
        QFETCH(QString, suffix);
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        // The third argument is given just to reach the locale behind it. With false, the expected
        // texts mark italics with asterisks, not with tags.
        QCOMPARE(Chicago18AuthorDateEngine::format_bibliography(record_of(source), suffix, false, locale), expected);
    }

    // Covers HTML output, where record texts must be escaped but the tags added by the engine must
    // not.
    void author_date_rich_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QString>("expected");

        QTest::newRow("apostrophe in an italic title")
            << text_of(edited_book())
            << "Doe, Jane, and Richard Roe, eds. 2019. <i>A Children&#x27;s History of Everything</i>. 2nd ed. Acme Press.";
        // The escaped apostrophe ends in a semicolon. The engine must not take that for closing
        // punctuation of the title, so the period is still added after it, inside the quotation
        // mark.
        QTest::newRow("apostrophe ending a quoted title")
            << text_of(with(journal(), {{"title", "Voices of the Workers'"}, {"journal", "labour & society"}}))
            << QStringLiteral("Smith, Jane, and John Doe. 2020. \u201cVoices of the Workers&#x27;.\u201d <i>Labour &amp; Society</i> 12 (3): 45\u201367.");
        // Editor and publisher pass through several joining steps. Escaping in more than one of
        // them would turn the ampersand of an entity into another entity, and this row would fail.
        QTest::newRow("record texts escaped once")
            << text_of(with(chapter(), {{"editor", "Tom <T> Doe"}, {"publisher", "Smith & Sons"}}))
            << QStringLiteral("Lee, Ann. 2018. \u201cOn Method.\u201d In <i>Handbook of Methods</i>, edited by Tom &lt;T&gt; Doe. Smith &amp; Sons.");
        QTest::newRow("poster event in italics")
            << text_of(with(conference({{"conference_kind", "poster"}}), {{"journal", "research & design day"}}))
            << QStringLiteral("Lee, Ann. 2019. \u201cMapping Rivers.\u201d Poster, presented at <i>Research &amp; Design Day</i>.");
    }

    void author_date_rich()
    {
        QFETCH(QByteArray, source);
        QFETCH(QString, expected);
        QCOMPARE(Chicago18AuthorDateEngine::format_bibliography_html(record_of(source)), expected);
    }

    // ---- Notes-bibliography ----

    void markers_data()
    {
        // The number is kept as JSON text so that one column can hold both integers and a quoted
        // string.
        QTest::addColumn<QByteArray>("number");
        QTest::addColumn<bool>("rich");
        QTest::addColumn<QString>("expected");

        // Plain markers map digit by digit to superscript characters, so 12 gives two of them.
        QTest::newRow("12") << QByteArray("12") << false << QStringLiteral("\u00b9\u00b2");
        // Values below 1 are raised to 1 and not rejected, in plain and in rich output alike.
        QTest::newRow("0 counts as 1") << QByteArray("0") << false << QStringLiteral("\u00b9");
        QTest::newRow("negative counts as 1") << QByteArray("-5") << false << QStringLiteral("\u00b9");
        QTest::newRow("rich 3") << QByteArray("3") << true << "<sup>3</sup>";
        QTest::newRow("rich 0") << QByteArray("0") << true << "<sup>1</sup>";
        // Text is accepted when it holds an integer, with blanks around it ignored: " 40 " gives a
        // superscript four and zero.
        QTest::newRow("text of digits") << QByteArray("\" 40 \"") << false << QStringLiteral("\u2074\u2070");
    }

    void markers()
    {
        QFETCH(QByteArray, number);
        QFETCH(bool, rich);
        QFETCH(QString, expected);
        QCOMPARE(Chicago18NotesBibliographyEngine::format_marker(record_of(number), rich), expected);
    }

    // Unlike numbers that are too small, values that aren't integers have no fall-back and must
    // raise an error. The text "3.5" is in the list to show that a decimal isn't cut down to 3.
    void marker_of_a_non_integer_fails_data()
    {
        QTest::addColumn<QByteArray>("number");
        QTest::newRow("word") << QByteArray("\"three\"");
        QTest::newRow("decimal text") << QByteArray("\"3.5\"");
        QTest::newRow("none") << QByteArray("null");
        QTest::newRow("list") << QByteArray("[1]");
    }

    void marker_of_a_non_integer_fails()
    {
        QFETCH(QByteArray, number);
        QVERIFY_THROWS_EXCEPTION(CitationFormatError,
                                 Chicago18NotesBibliographyEngine::format_marker(record_of(number)));
    }

    // Rows set the page, the form and the locale separately. An empty page means that no exact
    // place is cited, and an empty locale leads to the English texts.
    void notes_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");

        // Notes join their parts with commas, so the title closes with a comma inside the
        // quotation mark where the bibliography has a period.
        const QString role = QStringLiteral("\u201cThe Role of AI in Health Care,\u201d");
        // The cited page 46 replaces the stored range 45-67. The following row passes no page, and
        // the stored range is printed in its place.
        QTest::newRow("full journal note") << text_of(journal()) << "46" << "full" << ""
                                           << "Jane Smith and John Doe, " + role + " *Journal of Health* 12, no. 3 (2020): 46.";
        QTest::newRow("full journal note uses stored pages")
            << text_of(journal()) << "" << "full" << ""
            << "Jane Smith and John Doe, " + role + QStringLiteral(" *Journal of Health* 12, no. 3 (2020): 45\u201367.");
        // In a note the article number is added after the page, whereas the author-date
        // bibliography drops it when pages exist.
        QTest::newRow("article number after the page")
            << text_of(with(journal(), {{"citation_details", Json{{"article_number", "e1001"}}}})) << "46" << "full" << ""
            << "Jane Smith and John Doe, " + role + " *Journal of Health* 12, no. 3 (2020): 46, e1001.";
        // With journal, volume and issue gone, the year and page still follow the title, and no
        // stray comma or "no." may remain.
        QTest::newRow("journal note without container, volume and issue")
            << text_of(with(journal(), {{"journal", nullptr}, {"volume", nullptr}, {"issue", nullptr}})) << "46" << "full" << ""
            << "Jane Smith and John Doe, " + role + " (2020): 46.";
        // The form is compared with its case, so "Short" isn't "short", and an unrecognised form
        // gives the full note without an error.
        QTest::newRow("unknown form gives the full note")
            << text_of(journal()) << "46" << "Short" << ""
            << "Jane Smith and John Doe, " + role + " *Journal of Health* 12, no. 3 (2020): 46.";
        // A note shortens from three authors on, as citations in the text do, not from seven as
        // the bibliography does.
        QTest::newRow("three authors") << text_of(big_team(3)) << "" << "full" << ""
                                       << QStringLiteral("Ann Able et al., \u201cBig Team Science,\u201d *Science* (2022).");
        QTest::newRow("full book note of editors")
            << text_of(edited_book()) << "12" << "full" << ""
            << "Jane Doe and Richard Roe, eds., *A Children's History of Everything*, 2nd ed. (Acme Press, 2019), 12.";
        QTest::newRow("full chapter note with stored pages")
            << text_of(with(chapter(), {{"pages", "10-20"}})) << "" << "full" << ""
            << QStringLiteral("Ann Lee, \u201cOn Method,\u201d in *Handbook of Methods*, edited by Jane Doe (Acme Press, 2018), 10\u201320.");
        QTest::newRow("full chapter note without pages")
            << text_of(chapter()) << "" << "full" << ""
            << QStringLiteral("Ann Lee, \u201cOn Method,\u201d in *Handbook of Methods*, edited by Jane Doe (Acme Press, 2018).");
        QTest::newRow("chapter without container and editors")
            << text_of(with(chapter(), {{"journal", nullptr}, {"editor", nullptr}})) << "3" << "full" << ""
            << QStringLiteral("Ann Lee, \u201cOn Method,\u201d (Acme Press, 2018), 3.");
        // The bracket follows a thesis title directly, so the full note has no comma inside the
        // quotation mark. The short note has no bracket and gets its comma back.
        QTest::newRow("full thesis note")
            << text_of(thesis()) << "5" << "full" << ""
            << QStringLiteral("Mehmet Kaya, \u201cEssays on Trade\u201d (PhD diss., Department of Economics, Central University, 2021), 5.");
        QTest::newRow("short thesis note") << text_of(thesis()) << "5" << "short" << ""
                                           << QStringLiteral("Kaya, \u201cEssays on Trade,\u201d 5.");
        QTest::newRow("short article note") << text_of(journal()) << "46" << "short" << ""
                                            << QStringLiteral("Smith and Doe, \u201cThe Role of AI,\u201d 46.");
        // Without a page the title ends the note, so the mark inside the quotation turns from a
        // comma into a period.
        QTest::newRow("short article note without locator")
            << text_of(journal()) << "" << "short" << "" << QStringLiteral("Smith and Doe, \u201cThe Role of AI.\u201d");
        QTest::newRow("short note, punctuation outside")
            << text_of(journal()) << "" << "short" << "de" << QStringLiteral("Smith und Doe, \u201eThe Role of AI\u201c.");
        // German puts both marks outside: the comma before the page here, and the closing period
        // in the row above.
        QTest::newRow("short note with locator, punctuation outside")
            << text_of(journal()) << "46" << "short" << "de" << QStringLiteral("Smith und Doe, \u201eThe Role of AI\u201c, 46.");
        // The first four words of the title are kept, and the last of them gets a capital, so "of"
        // turns into "Of".
        QTest::newRow("short book note") << text_of(edited_book()) << "12" << "short" << ""
                                         << "Doe and Roe, *A Children's History Of*, 12.";
        QTest::newRow("short book note without locator")
            << text_of(edited_book()) << "" << "short" << "" << "Doe and Roe, *A Children's History Of*.";
        QTest::newRow("short note ignores the override")
            << text_of(with(journal(), {{"_citation_author_override", "J. Smith and Doe"}})) << "46" << "short" << ""
            << QStringLiteral("Smith and Doe, \u201cThe Role of AI,\u201d 46.");
        QTest::newRow("short note without creator")
            << text_of(Json{{"source_type", "journal"}, {"title", "climate risk: a review"}}) << "2" << "short" << ""
            << QStringLiteral("\u201cClimate Risk,\u201d 2.");
        // Three dates can compete on a website note. The last-modified date beats the publication
        // date here, and the next two rows show publication beating access, with access used when
        // it is the only one.
        QTest::newRow("website note last modified")
            << text_of(with(website(), {{"publication_date", "2020-01-01"},
                                        {"citation_details", Json{{"last_modified_date", "2021-03-05"}}}}))
            << "" << "full" << ""
            << QStringLiteral("Jane Smith, \u201cParking Rules,\u201d City Portal, Last modified 5 March 2021.");
        QTest::newRow("website note publication date")
            << text_of(with(website(), {{"publication_date", "2020-01"}, {"accessed_date", "2024-01-02"}})) << "" << "full" << ""
            << QStringLiteral("Jane Smith, \u201cParking Rules,\u201d City Portal, January 2020.");
        QTest::newRow("website note accessed")
            << text_of(with(website(), {{"accessed_date", "2024-01-02"}, {"url", "https://example.org/p"}})) << "" << "full" << ""
            << QStringLiteral("Jane Smith, \u201cParking Rules,\u201d City Portal, accessed 2 January 2024, https://example.org/p.");
        QTest::newRow("newspaper note")
            << text_of(with(single_author("newspaper", "Rain Returns"), {{"journal", "the daily star"}, {"publication_date", "2023-04-09"}}))
            << "" << "full" << "" << QStringLiteral("Jane Smith, \u201cRain Returns,\u201d *The Daily Star*, 9 April 2023.");
        QTest::newRow("report note")
            << text_of(Json{{"source_type", "report"}, {"authors", Json::array({person("Jane", "Smith")})},
                            {"title", "water survey"}, {"publisher", "Labour Office"}, {"year", 2015},
                            {"citation_details", Json{{"report_number", "R-12"}}}})
            << "4" << "full" << "" << "Jane Smith, *Water Survey* (Report R-12, Labour Office, 2015), 4.";
        // The place of the event follows the bracket, then the cited page, and the paper number
        // closes the note.
        QTest::newRow("proceedings note")
            << text_of(with(conference({{"event_location", "Oslo"}, {"paper_number", "17"}}),
                            {{"editor", "Jane Doe"}, {"publisher", "Acme Press"}}))
            << "3" << "full" << ""
            << QStringLiteral("Ann Lee, \u201cMapping Rivers,\u201d in *Annual Hydrology Meeting*, edited by Jane Doe (Acme Press, 2019), Oslo, 3, Paper 17.");
        // The year stands outside any bracket because a poster has no publisher. The word "poster"
        // stays in small letters in the middle of a note, while the bibliography capitalises it.
        QTest::newRow("poster note")
            << text_of(conference({{"conference_kind", "poster"}, {"event_location", "Oslo"}})) << "3" << "full" << ""
            << QStringLiteral("Ann Lee, \u201cMapping Rivers,\u201d poster, presented at *Annual Hydrology Meeting*, Oslo, 2019, 3.");
        // An empty type must not fail: the title is set in italics like a book's, and year and
        // page follow with commas and no bracket.
        QTest::newRow("untyped source")
            << text_of(with(single_author("", "Notes"), {{"year", 2000}})) << "7" << "full" << ""
            << "Jane Smith, *Notes*, 2000, 7.";
    }

    void notes()
    {
        QFETCH(QByteArray, source);
        QFETCH(QString, page);
        QFETCH(QString, form);
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        QCOMPARE(Chicago18NotesBibliographyEngine::format_note(record_of(source), page, form, locale), expected);
    }

    // Checks escaping and tags in both note forms; the last argument switches to HTML output.
    void rich_notes()
    {
        const Json book = with(single_author("book", "Salt & Pepper"), {{"publisher", "Acme"}, {"year", 2001}});
        QCOMPARE(Chicago18NotesBibliographyEngine::format_note(book, QStringLiteral("3"), QStringLiteral("full"), {}, true),
                 QStringLiteral("Jane Smith, <i>Salt &amp; Pepper</i> (Acme, 2001), 3."));
        QCOMPARE(Chicago18NotesBibliographyEngine::format_note(book, QStringLiteral("3"), QStringLiteral("short"), {}, true),
                 QStringLiteral("Smith, <i>Salt &amp; Pepper</i>, 3."));
        // The short title is cut at the colon, and its ampersand must be escaped exactly once. As
        // no page is passed, the period goes inside the quotation mark.
        const Json article = with(journal(), {{"title", "Salt & Pepper Studies: A Review"}});
        QCOMPARE(Chicago18NotesBibliographyEngine::format_note(article, {}, QStringLiteral("short"), {}, true),
                 QStringLiteral("Smith and Doe, \u201cSalt &amp; Pepper Studies.\u201d"));
    }

    // The same records as in the author-date tables, but here the year belongs near the end of the
    // entry and not after the names.
    void notes_bibliography_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QString>("expected");

        const QString role = QStringLiteral("\u201cThe Role of AI in Health Care.\u201d");
        // For a journal the year goes in brackets after the issue, which is written "12, no. 3"
        // and not "12 (3)".
        QTest::newRow("journal") << text_of(journal())
                                 << "Smith, Jane, and John Doe. " + role + QStringLiteral(" *Journal of Health* 12, no. 3 (2020): 45\u201367.");
        QTest::newRow("editors only book")
            << text_of(edited_book())
            << "Doe, Jane, and Richard Roe, eds. *A Children's History of Everything*. 2nd ed. Acme Press, 2019.";
        // The year normally follows the publisher after a comma. With no publisher it becomes a
        // sentence of its own, "2000.", and the report rows below show the same pair of cases.
        QTest::newRow("book without publisher ends with the year")
            << text_of(with(single_author("book", "Notes"), {{"year", 2000}})) << "Smith, Jane. *Notes*. 2000.";
        QTest::newRow("report without institution ends with the year")
            << text_of(Json{{"source_type", "report"}, {"authors", Json::array({person("Jane", "Smith")})},
                            {"title", "water survey"}, {"year", 2015}, {"citation_details", Json{{"report_number", "R-12"}}}})
            << "Smith, Jane. *Water Survey*. Report R-12. 2015.";
        QTest::newRow("report with institution")
            << text_of(Json{{"source_type", "report"}, {"authors", Json::array({person("Jane", "Smith")})},
                            {"title", "water survey"}, {"year", 2015}, {"publisher", "Labour Office"}})
            << "Smith, Jane. *Water Survey*. Labour Office, 2015.";
        QTest::newRow("seven authors")
            << text_of(big_team(7))
            << QStringLiteral("Able, Ann, Ben Baker, Cy Cole, et al. \u201cBig Team Science.\u201d *Science* (2022).");
        QTest::newRow("chapter")
            << text_of(chapter())
            << QStringLiteral("Lee, Ann. \u201cOn Method.\u201d In *Handbook of Methods*, edited by Jane Doe. Acme Press, 2018.");
        QTest::newRow("thesis")
            << text_of(thesis())
            << QStringLiteral("Kaya, Mehmet. \u201cEssays on Trade.\u201d PhD diss., Department of Economics, Central University, 2021.");
        // The event date already contains the year, so the record's own year 2019 must not be
        // printed a second time.
        QTest::newRow("poster")
            << text_of(conference({{"conference_kind", "poster"}, {"event_location", "Oslo"}, {"event_date", "2019-06-12"}}))
            << QStringLiteral("Lee, Ann. \u201cMapping Rivers.\u201d Poster, presented at *Annual Hydrology Meeting*, Oslo, 12 June 2019.");
        QTest::newRow("website publication date")
            << text_of(with(website(), {{"year", 2020}}))
            << QStringLiteral("Smith, Jane. \u201cParking Rules.\u201d City Portal. 2020.");
        QTest::newRow("newspaper")
            << text_of(with(single_author("newspaper", "Rain Returns"), {{"journal", "the daily star"}, {"publication_date", "2023-04-09"}}))
            << QStringLiteral("Smith, Jane. \u201cRain Returns.\u201d *The Daily Star*, 9 April 2023.");
        // The stored DOI carries a textual prefix, "doi: ", which has to be removed before the
        // link is built.
        QTest::newRow("doi")
            << text_of(with(journal(), {{"doi", "doi: 10.1000/xyz"}}))
            << "Smith, Jane, and John Doe. " + role + QStringLiteral(" *Journal of Health* 12, no. 3 (2020): 45\u201367. https://doi.org/10.1000/xyz.");
    }

    void notes_bibliography()
    {
        QFETCH(QByteArray, source);
        QFETCH(QString, expected);
        QCOMPARE(Chicago18NotesBibliographyEngine::format_bibliography(record_of(source)), expected);
    }

    void notes_bibliography_html()
    {
        QCOMPARE(Chicago18NotesBibliographyEngine::format_bibliography_html(edited_book()),
                 QStringLiteral("Doe, Jane, and Richard Roe, eds. <i>A Children&#x27;s History of Everything</i>. 2nd ed. Acme Press, 2019."));
    }

    // ---- Failures reach the caller ----

    void failures_propagate()
    {
        // An array is valid JSON but not a record, so each entry point must reject it instead of
        // returning an empty or partial text.
        const Json not_a_record = Json::array({"journal"});
        QVERIFY_THROWS_EXCEPTION(CitationFormatError, Chicago18AuthorDateEngine::format_inline(not_a_record));
        QVERIFY_THROWS_EXCEPTION(CitationFormatError, Chicago18AuthorDateEngine::format_bibliography(not_a_record));
        QVERIFY_THROWS_EXCEPTION(CitationFormatError, Chicago18NotesBibliographyEngine::format_note(not_a_record));
        // The short form is tested separately from the full one, so that neither way of building a
        // note can swallow the error.
        QVERIFY_THROWS_EXCEPTION(CitationFormatError,
                                 Chicago18NotesBibliographyEngine::format_note(not_a_record, {}, QStringLiteral("short")));
        QVERIFY_THROWS_EXCEPTION(CitationFormatError, Chicago18NotesBibliographyEngine::format_bibliography(not_a_record));

        // A date pattern naming a placeholder it may not use is an error of the term table.
        const Json modified = with(website(), {{"citation_details", Json{{"last_modified_date", "2021-03-05"}}}});
        // The last-modified date is what makes the engine use a date pattern at all; a record
        // without dates would not reach the one in the "ru" terms. The error has to arrive as a
        // term pattern error, so a broken table can be told from a bad record.
        QVERIFY_THROWS_EXCEPTION(common::TermPatternError,
                                 Chicago18AuthorDateEngine::format_bibliography(modified, {}, false, QStringLiteral("ru")));
        QVERIFY_THROWS_EXCEPTION(common::TermPatternError,
                                 Chicago18NotesBibliographyEngine::format_note(modified, {}, QStringLiteral("full"), QStringLiteral("ru")));
    }
};

// Supplies a main function with a core application and no GUI, which is enough for tests that
// handle text alone.
QTEST_GUILESS_MAIN(TestChicago18)
#include "test_chicago18.moc"
