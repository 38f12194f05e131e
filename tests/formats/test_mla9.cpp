/*
 * Checks the exact text of MLA in-text citations, works-cited entries and footnotes, along with
 * the helpers that recase titles and names. Table rows hold a JSON record or a string, and the
 * test bodies read the expected text through expected_of. A log sink installed around each test
 * collects messages in a list guarded by a mutex. A failing formatter returns a short substitute
 * text and logs an error, so tests of normal output also check that the list is empty. The last
 * test formats one record from several threads at once.
 */
#include "formats/mla9.h"

#include "core/log.h"

#include <QtTest>

#include <mutex>

using velmoran::formats::MLA9Engine;
using Json = nlohmann::ordered_json;

// Lets addColumn and QFETCH carry Json values. The macro has to stand at global scope, outside the
// unnamed namespace, and before the first use of the type in a column.
Q_DECLARE_METATYPE(nlohmann::ordered_json)

namespace {

// Takes the family name first and the given name second, in the order of an inverted entry such as
// "Smith, Jane".
Json person(const char* last, const char* first)
{
    return Json{{"last", last}, {"first", first}};
}

// The first example record: two people, a capitalised title, a DOI.
Json health_article()
{
    // The field types are mixed on purpose for the output: volume and year are numbers, issue and
    // pages are strings, and both kinds must print alike. The capitals in the title and first
    // author and the blanks in "45 - 67" must disappear.
    return Json{
        {"authors", Json::array({person("SMITH", "JANE"), person("Doe", "John")})},
        {"title", "THE ROLE OF AI IN HEALTH CARE"},
        {"journal", "Journal of Health"},
        {"volume", 12},
        {"issue", "3"},
        {"year", 2020},
        {"pages", "45 - 67"},
        {"doi", "10.1000/xyz123"},
        {"source_type", "journal"},
        {"citation_language", "en"},
        {"source_language", "en"},
    };
}

// A record with one author and the given changes.
Json with(Json base, const Json& changes)
{
    // Each change replaces the whole value under its key, or adds the key at the end. A null is
    // stored as null, which lets a row test a field that is present but empty.
    for (const auto& [key, value] : changes.items())
        base[key] = value;
    return base;
}

// Base record of most rows. It has no source_type, so a row that sets none gets the journal form,
// and without a journal or pages the entry is just author, title and year.
Json single_author(const Json& changes = Json::object())
{
    // Both languages are English, and a row usually overrides one of them. citation_language
    // steers connectors, page labels and month names, while source_language matters for how titles
    // and names are written.
    return with(Json{{"authors", Json::array({person("Smith", "Jane")})},
                     {"title", "A Study of Reading"},
                     {"year", "2020"},
                     {"citation_language", "en"},
                     {"source_language", "en"}},
                changes);
}

// One captured log call, with the four sink arguments in their original order. The sink builds it
// with a braced list, so the order of the fields matters.
struct Record {
    velmoran::LogLevel level;
    QString name;
    QString message;
    QString details;
};

} // namespace

// QTest runs the private slots as tests and pairs each name with the slot of the same name ending
// in _data. Helpers such as take_records and expected_of stay outside the slot sections so that
// they are not run as tests.
class TestMla9 : public QObject {
    Q_OBJECT

private:
    // Guards _records, because the sink may be called on a formatting thread while
    // concurrent_formatting runs.
    std::mutex _mutex;
    QList<Record> _records;

    // Returns the collected records and leaves the list empty in one step under the lock. A later
    // check therefore sees just the messages logged since the previous call.
    QList<Record> take_records()
    {
        std::lock_guard lock(_mutex);
        return std::exchange(_records, {});
    }

private Q_SLOTS:
    // Runs before each test function and, for tables, before each row, so no row sees messages
    // left by another.
    void init()
    {
        take_records();
        // The sink captures this and writes to its members, so it must not outlive the test
        // object; cleanup detaches it after each run.
        velmoran::logging::set_sink([this](velmoran::LogLevel level, const QString& name, const QString& message,
                                           const QString& details) {
            // Held while appending, since two threads may log at the same moment and QList does
            // not synchronise its writers.
            std::lock_guard lock(_mutex);
            _records.append({level, name, message, details});
        });
    }

    void cleanup() { velmoran::logging::detach_sink(); }

    // ---- Worked examples --------------------------------------------------------------------

    void worked_examples()
    {
        // The first author is inverted and the second is not: "Smith, Jane, and John Doe". The
        // range 45 - 67 becomes "pp. 45–67", and the entry ends with the DOI link without a
        // closing full stop.
        const Json article = health_article();
        QCOMPARE(MLA9Engine::format_bibliography(article),
                 QStringLiteral("Smith, Jane, and John Doe. \"The Role of AI in Health Care.\" *Journal of Health*, "
                                "vol. 12, no. 3, 2020, pp. 45\u201367. doi.org/10.1000/xyz123"));
        // The in-text form adds the page number alone, without a "p." label.
        QCOMPARE(MLA9Engine::format_inline(article, QStringLiteral("46")), QStringLiteral("(Smith and Doe 46)"));

        // Every field here is an edge case: no authors, a placeholder inside the title, "0" as
        // volume and issue, which are left out, a range with equal ends and no year, which gives
        // "n.d.".
        const Json report{{"title", "Untitled [n/a] Report On Things To Come"},
                          {"pages", "7-7"},
                          {"volume", "0"},
                          {"issue", "0"},
                          {"source_type", "report"},
                          {"citation_language", "en"},
                          {"source_language", "en"}};
        QCOMPARE(MLA9Engine::format_bibliography(report),
                 QStringLiteral("\"Untitled Report on Things to Come.\" n.d., p. 7."));
        // The short title is the first four words after the placeholder is removed, and its casing
        // is kept. That is why "On" stays capitalised here while the entry above has "on".
        QCOMPARE(MLA9Engine::format_inline(report, "xii"), QStringLiteral("(\"Untitled Report On Things\" xii)"));
        // A formatter that fails still returns text, so an empty log is the proof that the results
        // above came from the normal path.
        QVERIFY(take_records().isEmpty());
    }

    // ---- In-text citations ------------------------------------------------------------------

    void inline_citation_data()
    {
        // Works because ordered_json was declared as a meta type at the top; QFETCH must name the
        // same type.
        QTest::addColumn<Json>("source");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("expected");

        const Json three = Json::array({person("Smith", "Jane"), person("Doe", "John"), person("Roe", "Ann")});
        QTest::newRow("one person") << single_author() << QString() << QStringLiteral("(Smith)");
        // Three authors are reduced to the first plus "et al."; two are joined by a connector, as
        // the rows further down show.
        QTest::newRow("three people") << single_author({{"authors", three}}) << "12"
                                      << QStringLiteral("(Smith et al. 12)");
        QTest::newRow("roman page verbatim") << single_author({{"authors", three}}) << "xii"
                                             << QStringLiteral("(Smith et al. xii)");
        // An author object without name parts still counts as a person and prints as "Unknown". It
        // does not make the citation switch to the title.
        QTest::newRow("person without name parts")
            << single_author({{"authors", Json::array({Json::object()})}}) << "12" << QStringLiteral("(Unknown 12)");
        // With an empty family name the given name takes its place, which covers people known by a
        // single name.
        QTest::newRow("first name only") << single_author({{"authors", Json::array({person("", "Plato")})}})
                                         << QString() << QStringLiteral("(Plato)");
        QTest::newRow("capitals normalised") << single_author({{"authors", Json::array({person("O'NEIL", "JO")})}})
                                             << "3" << QStringLiteral("(O'Neil 3)");
        // Authors may arrive as a JSON array in text form. The text is parsed, the entry 7 is
        // skipped because it is not an object, and the two people left are joined by "and".
        QTest::newRow("authors as JSON text")
            << single_author({{"authors", "[{\"last\": \"Doe\", \"first\": \"J\"}, 7, {\"last\": \"Roe\"}]"}})
            << QString() << QStringLiteral("(Doe and Roe)");
        // Text that does not parse as JSON counts as no authors at all, so the citation uses the
        // title. It is not treated as a name, even though it looks like one.
        QTest::newRow("authors text not JSON")
            << single_author({{"authors", "Smith, Jane"}}) << "5" << QStringLiteral("(\"A Study of Reading\" 5)");
        // Six words are cut to four. The record also lacks both language keys, which must not stop
        // the formatting.
        QTest::newRow("no people, long title")
            << Json{{"title", "One two three four five six"}} << QString() << QStringLiteral("(\"One two three four\")");
        // With neither authors nor title the fixed text "Untitled source" is quoted in the same
        // way as a real title.
        QTest::newRow("no people, no title") << Json{{"year", 2020}} << "4" << QStringLiteral("(\"Untitled source\" 4)");
        // The connector follows citation_language: the source language is still English here, yet
        // "ve" is printed.
        QTest::newRow("Turkish connector")
            << single_author({{"authors", Json::array({person("Kaya", "Ali"), person("Demir", "Ayşe")})},
                              {"citation_language", "tr"}})
            << "8" << QStringLiteral("(Kaya ve Demir 8)");
        // An empty citation_language is treated like a missing one, and the language key is read
        // next, giving "und".
        QTest::newRow("language key when citation language empty")
            << single_author({{"authors", Json::array({person("Kaya", "Ali"), person("Demir", "Ayşe")})},
                              {"citation_language", ""},
                              {"language", "de"}})
            << QString() << QStringLiteral("(Kaya und Demir)");
        // An unlisted language code is no error; the connector becomes the English "and".
        QTest::newRow("unknown language is English")
            << single_author({{"authors", Json::array({person("Kaya", "Ali"), person("Demir", "Ayşe")})},
                              {"citation_language", "klingon"}})
            << QString() << QStringLiteral("(Kaya and Demir)");
    }

    void inline_citation()
    {
        QFETCH(Json, source);
        QFETCH(QString, page);
        QCOMPARE(MLA9Engine::format_inline(source, page), expected_of());
    }

    // Covers the ways a page can be handed over: an integer, no value, and a locator parsed from
    // user text.
    void inline_citation_page_forms()
    {
        QCOMPARE(MLA9Engine::format_inline(single_author(), 46), QStringLiteral("(Smith 46)"));
        QCOMPARE(MLA9Engine::format_inline(single_author(), std::nullopt), QStringLiteral("(Smith)"));
        // Parsing turns "007" into the number 7, so the leading zeros are lost. In the next check
        // "p 1" is not accepted as a page and the citation carries none.
        QCOMPARE(MLA9Engine::format_inline(single_author(), velmoran::parse_page_locator(QStringLiteral("007"))),
                 QStringLiteral("(Smith 7)"));
        QCOMPARE(MLA9Engine::format_inline(single_author(), velmoran::parse_page_locator(QStringLiteral("p 1"))),
                 QStringLiteral("(Smith)"));
        // The dereference relies on "xii" being accepted by the parser. The record has neither
        // publisher nor journal, so the footnote names "Unknown source".
        QCOMPARE(MLA9Engine::format_footnote(single_author(), *velmoran::parse_page_locator(QStringLiteral("xii"))),
                 QStringLiteral("Jane Smith, A Study of Reading (Unknown source, 2020), xii."));
    }

    // ---- Works-cited entries ----------------------------------------------------------------

    void bibliography_data()
    {
        QTest::addColumn<Json>("source");
        QTest::addColumn<QString>("expected");

        // Shared author lists for the rows on the connector and on "et al.".
        const Json two = Json::array({person("Smith", "Jane"), person("Doe", "John")});
        const Json three = Json::array({person("Smith", "Jane"), person("Doe", "John"), person("Roe", "Ann")});

        // Authors.
        QTest::newRow("three people") << single_author({{"authors", three}, {"journal", "Reading"}})
                                      << QStringLiteral("Smith, Jane, et al. \"A Study of Reading.\" *Reading*, 2020.");
        // A null family name is handled like a missing one, so the person becomes "Unknown".
        QTest::newRow("unknown person") << single_author({{"authors", Json::array({Json{{"last", nullptr}}})}})
                                        << QStringLiteral("Unknown. \"A Study of Reading.\" 2020.");
        // The comma before the connector belongs to the English form. With "ve" the names read
        // "Smith, Jane ve John Doe".
        QTest::newRow("connector other than and")
            << single_author({{"authors", two}, {"citation_language", "tr"}})
            << QStringLiteral("Smith, Jane ve John Doe. \"A Study of Reading.\" 2020.");
        // A Chinese name is written family name first with no comma or space between the parts, so
        // "王" and "小明" give "王小明".
        QTest::newRow("Chinese name") << single_author({{"authors", Json::array({person("王", "小明")})},
                                                        {"source_language", "zh"}})
                                      << QStringLiteral("王小明. \"A Study of Reading.\" 2020.");
        // The full stop of the initial also closes the author part; a second one must not be
        // added.
        QTest::newRow("initial with period") << single_author({{"authors", Json::array({person("Smith", "J.")})}})
                                             << QStringLiteral("Smith, J. \"A Study of Reading.\" 2020.");
        QTest::newRow("no people, no title") << Json{{"year", 2020}}
                                             << QStringLiteral("\"Untitled source.\" 2020.");

        // Journal elements.
        QTest::newRow("journal with URL, issue without volume")
            << single_author({{"issue", 4}, {"url", "https://example.org/paper."}, {"journal", "[n/a]"}})
            << QStringLiteral("Smith, Jane. \"A Study of Reading.\" no. 4, 2020. example.org/paper");
        // A question mark already ends the title, so no full stop follows it. The empty year gives
        // "n.d.", and the container in capitals is put into title case.
        QTest::newRow("title ending with a question mark")
            << single_author({{"title", "Who Reads?"}, {"journal", "JOURNAL OF APPLIED PSYCHOLOGY"}, {"year", ""}})
            << QStringLiteral("Smith, Jane. \"Who Reads?\" *Journal of Applied Psychology*, n.d.");
        // A type outside the known ones is formatted like a journal article and is not reported as
        // a failure. Blanks and capitals in it make no difference.
        QTest::newRow("unknown type takes the journal form")
            << single_author({{"source_type", "  Dataset "}, {"volume", "2"}})
            << QStringLiteral("Smith, Jane. \"A Study of Reading.\" vol. 2, 2020.");

        // Books.
        QTest::newRow("book") << single_author({{"source_type", "book"}, {"publisher", "Penguin"}})
                              << QStringLiteral("Smith, Jane. *A Study of Reading*. Penguin, 2020.");
        // The type is matched without regard to case. A missing publisher is filled with the
        // literal word "Publisher".
        QTest::newRow("book without publisher") << single_author({{"source_type", "Book"}})
                                                << QStringLiteral("Smith, Jane. *A Study of Reading*. Publisher, 2020.");
        // A Chinese book title is set in 《》 and not in asterisks, and the choice follows
        // source_language. The Latin author name keeps its normal inverted form.
        QTest::newRow("Chinese book") << single_author({{"source_type", "book"},
                                                        {"title", "红楼梦"},
                                                        {"source_language", "zh"},
                                                        {"publisher", "人民文学出版社"}})
                                      << QStringLiteral("Smith, Jane. 《红楼梦》. 人民文学出版社, 2020.");
        // Japanese titles take 『』 instead, so the two languages cannot share one pair of marks.
        QTest::newRow("Japanese book") << single_author({{"source_type", "book"},
                                                         {"title", "こころ"},
                                                         {"source_language", "ja"}})
                                       << QStringLiteral("Smith, Jane. 『こころ』. Publisher, 2020.");

        // Chapters, theses, conferences.
        QTest::newRow("chapter") << single_author({{"source_type", "chapter"},
                                                   {"journal", "Collected Essays"},
                                                   {"editor", " A. Editor "},
                                                   {"publisher", "Norton"},
                                                   {"pages", "1-20"}})
                                 << QStringLiteral("Smith, Jane. \"A Study of Reading.\" *Collected Essays*, edited by "
                                                   "A. Editor, Norton, 2020, pp. 1\u201320.");
        // Container, editor and pages vanish together with their commas, while the publisher is
        // still filled in.
        QTest::newRow("chapter without editor or pages")
            << single_author({{"source_type", "chapter"}})
            << QStringLiteral("Smith, Jane. \"A Study of Reading.\" Publisher, 2020.");
        // The year stands before the institution and is closed by a full stop. Missing institution
        // and type are filled with "University Name" and "Master's thesis"; the next row supplies
        // both.
        QTest::newRow("thesis") << single_author({{"source_type", "thesis"}})
                                << QStringLiteral("Smith, Jane. *A Study of Reading*. 2020. University Name, "
                                                  "Master's thesis.");
        QTest::newRow("thesis with institution and type")
            << single_author({{"source_type", "thesis"}, {"publisher", "MIT"}, {"thesis_type", "PhD dissertation"}})
            << QStringLiteral("Smith, Jane. *A Study of Reading*. 2020. MIT, PhD dissertation.");
        // No conference name is stored, so the year follows the title directly, and a single page
        // takes "p.".
        QTest::newRow("conference") << single_author({{"source_type", "conference"}, {"pages", "10"}})
                                    << QStringLiteral("Smith, Jane. \"A Study of Reading.\" 2020, "
                                                      "p. 10.");

        // Web pages: the year is never printed.
        QTest::newRow("website in full") << single_author({{"source_type", "website"},
                                                           {"journal", "Reading Hub"},
                                                           {"publication_date", "2021-03-05"},
                                                           {"url", "HTTPS://readinghub.org/a"},
                                                           {"accessed_date", "2024-12-01"}})
                                         << QStringLiteral("Smith, Jane. \"A Study of Reading.\" *Reading Hub*, 5 Mar. "
                                                           "2021. readinghub.org/a. Accessed 1 Dec. 2024.");
        // The base record has the year 2020, but the entry stops after the title because a web
        // page prints its publication date and not its year.
        QTest::newRow("website bare") << single_author({{"source_type", "website"}})
                                      << QStringLiteral("Smith, Jane. \"A Study of Reading.\"");

        // Newspapers.
        QTest::newRow("newspaper with date") << single_author({{"source_type", "newspaper"},
                                                               {"journal", "The Times"},
                                                               {"publication_date", "2021"},
                                                               {"pages", "A1-A3"}})
                                             << QStringLiteral("Smith, Jane. \"A Study of Reading.\" *The Times*, 2021, "
                                                               "pp. A1\u2013A3.");
        // Without a publication_date the newspaper entry uses the year. In the row above the date
        // 2021 wins over the stored year 2020.
        QTest::newRow("newspaper takes the year") << single_author({{"source_type", "newspaper"}})
                                                  << QStringLiteral("Smith, Jane. \"A Study of Reading.\" 2020.");
        // A null year with no date leaves nothing to print, so "n.d." takes the place.
        QTest::newRow("newspaper without any date") << single_author({{"source_type", "newspaper"}, {"year", nullptr}})
                                                    << QStringLiteral("Smith, Jane. \"A Study of Reading.\" n.d.");

        // Encyclopedia entries name their stored authors; without them the entry begins with its title.
        QTest::newRow("encyclopedia with authors")
            << single_author({{"source_type", "encyclopedia"}, {"journal", "Britannica"}, {"pages", "e123"}})
            << QStringLiteral("Smith, Jane. \"A Study of Reading.\" *Britannica*, Publisher, 2020, p. e123.");
        // The text "[]" parses to an empty author list, so the entry starts with its title instead
        // of "Unknown".
        QTest::newRow("encyclopedia without authors")
            << single_author({{"source_type", "encyclopedia"}, {"journal", "Britannica"}, {"authors", "[]"}})
            << QStringLiteral("\"A Study of Reading.\" *Britannica*, Publisher, 2020.");
    }

    void bibliography()
    {
        QFETCH(Json, source);
        QCOMPARE(MLA9Engine::format_bibliography(source), expected_of());
        // Without this check a row whose expected text happened to match the substitute text would
        // pass although the formatter had failed.
        QVERIFY(take_records().isEmpty());
    }

    // In the text an encyclopedia entry is cited by its author's family name, just like the other
    // source types.
    void encyclopedia_inline_keeps_surname()
    {
        QCOMPARE(MLA9Engine::format_inline(single_author({{"source_type", "encyclopedia"}}), "3"),
                 QStringLiteral("(Smith 3)"));
    }

    // Rows list the tail of the entry from the comma after the year to the closing full stop.
    void page_element_data()
    {
        QTest::addColumn<QString>("pages");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");

        // A range whose ends are equal is one page, so it takes the singular label and a single
        // number.
        QTest::newRow("equal range") << "7-7" << "en" << QStringLiteral(", p. 7.");
        // Blanks around the hyphen are dropped and an en dash is written. The next row does the
        // same for an em dash and for blanks at both ends of the field.
        QTest::newRow("spaced hyphen") << "45 - 67" << "en" << QStringLiteral(", pp. 45\u201367.");
        QTest::newRow("em dash") << " 45\u201467 " << "en" << QStringLiteral(", pp. 45\u201367.");
        // A letter before each number does not stop the text from being read as a range, so the
        // plural label is used.
        QTest::newRow("one letter prefix") << "A1-A3" << "en" << QStringLiteral(", pp. A1\u2013A3.");
        // Looks like a range but is one identifier: the hyphen is kept and the label stays
        // singular. Treating it as a range would change the identifier.
        QTest::newRow("article identifier") << "e0123-4" << "en" << QStringLiteral(", p. e0123-4.");
        QTest::newRow("electronic page") << "e123" << "en" << QStringLiteral(", p. e123.");
        QTest::newRow("single number") << "12" << "en" << QStringLiteral(", p. 12.");
        // German has its own label, "S."; the Turkish range below shows a plural label, "ss.".
        QTest::newRow("number") << "12" << "de" << QStringLiteral(", S. 12.");
        QTest::newRow("range in Turkish") << "3-9" << "tr" << QStringLiteral(", ss. 3\u20139.");
        // A field of blanks counts as no pages, so the full stop follows the year and no comma is
        // left behind.
        QTest::newRow("no pages") << "  " << "en" << QStringLiteral(".");
    }

    void page_element()
    {
        QFETCH(QString, pages);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        // The columns hold QString, so both values are converted to UTF-8 before they go into the
        // JSON record.
        const Json source = single_author({{"pages", velmoran::json::to_utf8(pages)},
                                           {"citation_language", velmoran::json::to_utf8(language)}});
        const QString entry = MLA9Engine::format_bibliography(source);
        // Compares just the end of the entry, anchored on the year, so that changes to author or
        // title rules do not break these rows. On failure the whole entry is printed.
        QVERIFY2(entry.endsWith(QStringLiteral(" 2020") + expected), qPrintable(entry));
    }

    // The expected text starts with the blank that separates the link from the entry, so a row
    // without a link can expect an empty string.
    void doi_link_data()
    {
        QTest::addColumn<QString>("doi");
        QTest::addColumn<QString>("expected");

        QTest::newRow("bare") << "10.1000/xyz123" << QStringLiteral(" doi.org/10.1000/xyz123");
        // Scheme and dx host are removed and the plain doi.org form is written, so one identifier
        // gives one link however it was stored.
        QTest::newRow("https dx host") << "https://dx.doi.org/10.1000/xyz123"
                                       << QStringLiteral(" doi.org/10.1000/xyz123");
        // Scheme and host are matched without regard to case and trailing full stops and blanks
        // go, but the identifier itself keeps its capitals, "AB".
        QTest::newRow("upper-case scheme and host, trailing periods") << " HTTP://DX.DOI.ORG/10.1/AB.. "
                                                                      << QStringLiteral(" doi.org/10.1/AB");
        QTest::newRow("host without scheme") << "Doi.org/10.1/x" << QStringLiteral(" doi.org/10.1/x");
        // Just the scheme is removed here. An unknown host is taken as part of the identifier and
        // ends up behind doi.org.
        QTest::newRow("other host gets the resolver") << "https://example.org/10.1/x"
                                                      << QStringLiteral(" doi.org/example.org/10.1/x");
        // Nothing remains once the scheme is removed, so no link is printed, not even a bare
        // doi.org.
        QTest::newRow("only a scheme") << "https://" << QString();
    }

    void doi_link()
    {
        QFETCH(QString, doi);
        const Json source = single_author({{"doi", velmoran::json::to_utf8(doi)}});
        QCOMPARE(MLA9Engine::format_bibliography(source),
                 QStringLiteral("Smith, Jane. \"A Study of Reading.\" 2020.") + expected_of());
    }

    // Expected texts are the date alone; the test body adds the container before it and the full
    // stop after it.
    void dates_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");

        // A date without a day prints month and year, and a year alone stays as it is.
        QTest::newRow("year and month") << "2021-03" << "en" << QStringLiteral("Mar. 2021");
        QTest::newRow("year alone") << "2021" << "en" << QStringLiteral("2021");
        // Slashes and numbers without leading zeros are accepted too: 2021/9/7 gives day 7 and the
        // four-letter "Sept.".
        QTest::newRow("slashes, no zeros") << "2021/9/7" << "en" << QStringLiteral("7 Sept. 2021");
        // June is written out without a full stop. The language "other" gets English month names.
        QTest::newRow("year/month") << "2021/06" << "other" << QStringLiteral("June 2021");
        // Text that is not a date passes through unchanged, so a season or a free note is not
        // lost.
        QTest::newRow("not a date") << "Spring 2021" << "en" << QStringLiteral("Spring 2021");
        // 30 February has the right shape but does not exist, so the stored text is printed
        // instead of a shifted date.
        QTest::newRow("no such day") << "2021-02-30" << "en" << QStringLiteral("2021-02-30");
        // Both separators must be the same; with one hyphen and one slash the text is not read as
        // a date.
        QTest::newRow("mixed separators") << "2021-02/03" << "en" << QStringLiteral("2021-02/03");
        QTest::newRow("Turkish") << "2021-08-15" << "tr" << QStringLiteral("15 Ağu. 2021");
        QTest::newRow("Spanish") << "2021-12-15" << "es" << QStringLiteral("15 dic. 2021");
        // "März" has no full stop, while the French and Russian abbreviations below keep theirs.
        // The mark belongs to each month name and cannot be added by a general rule.
        QTest::newRow("German") << "2021-03-01" << "de" << QStringLiteral("1 März 2021");
        QTest::newRow("French") << "2021-02-01" << "fr" << QStringLiteral("1 févr. 2021");
        QTest::newRow("Russian") << "2021-11-01" << "ru" << QStringLiteral("1 нояб. 2021");
        // The order day, month, year is the same in each language, so Japanese and Chinese give "1
        // 10月 2021" and "1 5月 2021".
        QTest::newRow("Japanese") << "2021-10-01" << "ja" << QStringLiteral("1 10月 2021");
        QTest::newRow("Chinese") << "2021-05-01" << "zh" << QStringLiteral("1 5月 2021");
    }

    void dates()
    {
        QFETCH(QString, date);
        QFETCH(QString, language);
        // A newspaper entry is used because it prints publication_date right after the container
        // and, without pages, ends there.
        const Json source = single_author({{"source_type", "newspaper"},
                                           {"journal", "Daily"},
                                           {"publication_date", velmoran::json::to_utf8(date)},
                                           {"citation_language", velmoran::json::to_utf8(language)}});
        const QString entry = MLA9Engine::format_bibliography(source);
        QVERIFY2(entry.endsWith(QStringLiteral("*Daily*, ") + expected_of() + QLatin1Char('.')), qPrintable(entry));
    }

    // ---- Rich output ------------------------------------------------------------------------

    void rich_output()
    {
        // Places characters that need escaping in name, title, container and address, to show that
        // each of them is escaped on its own path.
        const Json article = single_author({{"title", "Salt & Pepper"},
                                            {"journal", "Food & Drink"},
                                            {"authors", Json::array({person("O'NEIL", "JO")})},
                                            {"url", "example.org/?a=1&b=2"}});
        // The quotation marks around the title remain plain characters, while ampersands and
        // apostrophes from the record become entities and the asterisks of the plain form become i
        // tags.
        QCOMPARE(MLA9Engine::format_bibliography_html(article),
                 QStringLiteral("O&#x27;Neil, Jo. \"Salt &amp; Pepper.\" <i>Food &amp; Drink</i>, 2020. "
                                "example.org/?a=1&amp;b=2"));
        // The flag and the separate function must give the same text, so callers may use either.
        QCOMPARE(MLA9Engine::format_bibliography(article, true), MLA9Engine::format_bibliography_html(article));

        // Book title marks replace italics, so no i tag appears, but the title inside them and the
        // publisher are still escaped.
        const Json chinese = single_author({{"source_type", "book"},
                                            {"title", "红楼梦 & 其他"},
                                            {"source_language", "zh"},
                                            {"publisher", "A&B"}});
        QCOMPARE(MLA9Engine::format_bibliography_html(chinese),
                 QStringLiteral("Smith, Jane. 《红楼梦 &amp; 其他》. A&amp;B, 2020."));
        // The apostrophe here comes from the built-in "Master's thesis", which shows that fixed
        // texts are escaped in the same way as record fields.
        const Json thesis = single_author({{"source_type", "thesis"}});
        QCOMPARE(MLA9Engine::format_bibliography_html(thesis),
                 QStringLiteral("Smith, Jane. <i>A Study of Reading</i>. 2020. University Name, Master&#x27;s thesis."));
        // The in-text citation has no rich form; the plain entry keeps raw characters.
        QCOMPARE(MLA9Engine::format_bibliography(article),
                 QStringLiteral("O'Neil, Jo. \"Salt & Pepper.\" *Food & Drink*, 2020. example.org/?a=1&b=2"));
    }

    // ---- Footnotes --------------------------------------------------------------------------

    void footnote()
    {
        // A footnote writes the name in natural order and prints the title as stored: "a STORY" is
        // not recased.
        QCOMPARE(MLA9Engine::format_footnote(single_author({{"publisher", "Penguin"}, {"title", "a STORY"}}), "iv"),
                 QStringLiteral("Jane Smith, a STORY (Penguin, 2020), iv."));
        // Without authors the four-word short title takes their place, so the title appears twice.
        // The journal is named when there is no publisher.
        QCOMPARE(MLA9Engine::format_footnote(Json{{"title", "Only a title here please"}, {"journal", "J"}}),
                 QStringLiteral("Only a title here, Only a title here please (J, n.d.)."));
        // An empty object is valid input: each part has its own substitute, and this is not one of
        // the failure cases below.
        QCOMPARE(MLA9Engine::format_footnote(Json::object()),
                 QStringLiteral("Untitled source, Untitled source (Unknown source, n.d.)."));
    }

    // ---- Failures ---------------------------------------------------------------------------

    void failures_fall_back_and_log()
    {
        // A number as source_type is what makes the formatter fail. The substitute is the short
        // title plus a full stop, so "Five words in this title" is cut to four words.
        const Json broken = single_author({{"source_type", 5}, {"title", "Five words in this title"}});
        QCOMPARE(MLA9Engine::format_bibliography(broken), QStringLiteral("Five words in this."));
        // The HTML function has to escape its substitute text as well; otherwise a raw ampersand
        // would end up in the markup.
        QCOMPARE(MLA9Engine::format_bibliography_html(
                     single_author({{"source_type", Json::array({"x"})}, {"title", "Fish & Chips"}})),
                 QStringLiteral("Fish &amp; Chips."));
        QList<Record> records = take_records();
        // Two failing calls must log exactly two records. QCOMPARE leaves the function on a
        // mismatch.
        QCOMPARE(records.size(), 2);
        for (const Record& record : records) {
            QCOMPARE(record.level, velmoran::LogLevel::Error);
            QCOMPARE(record.name, QStringLiteral("formats.mla9"));
            // Both the plain and the HTML call report the same message, so the log does not tell
            // the two forms apart.
            QCOMPARE(record.message, QStringLiteral("MLA9 bibliography generation failed."));
            // The wording of the details is left open; it just has to say something.
            QVERIFY(!record.details.isEmpty());
        }

        // A record that is not an object at all.
        QCOMPARE(MLA9Engine::format_inline(Json::array({1, 2}), "4"), QStringLiteral("(\"Untitled source\" 4)"));
        // A string in place of a record gives the title substitute alone, without the source and
        // date that an empty object gets.
        QCOMPARE(MLA9Engine::format_footnote(Json("text")), QStringLiteral("Untitled source."));
        records = take_records();
        // Has to pass before the two indexed reads below, which rely on there being two records in
        // call order.
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[0].message, QStringLiteral("MLA9 inline citation generation failed."));
        QCOMPARE(records[1].message, QStringLiteral("MLA9 footnote generation failed."));

        // False-like values are empty rather than failures.
        QCOMPARE(MLA9Engine::format_bibliography(single_author({{"source_type", nullptr}, {"year", 0}})),
                 QStringLiteral("Smith, Jane. \"A Study of Reading.\" n.d."));
        // A null type and a year of 0 are treated as empty, so the entry takes the journal form
        // with "n.d." and nothing may be logged.
        QVERIFY(take_records().isEmpty());
    }

    // ---- Title and name normalisation -------------------------------------------------------

    void entry_titles_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");

        // A title in capitals is recased word by word: "OF" and "IN" are lowered, "AI" is
        // recognised as an acronym and kept.
        QTest::newRow("capitals") << "THE ROLE OF AI IN HEALTH CARE" << "en"
                                  << QStringLiteral("The Role of AI in Health Care");
        // A title with each word capitalised is treated like one in capitals, which here just
        // lowers "Of" and "In".
        QTest::newRow("every word capitalised") << "The Role Of Social Media In Modern Politics" << "en"
                                                << QStringLiteral("The Role of Social Media in Modern Politics");
        // A title already in sentence case is left alone. Raising it to title case would change
        // what the source says.
        QTest::newRow("sentence case kept") << "a study of well-being in the twenty-first century" << "en"
                                            << QStringLiteral("a study of well-being in the twenty-first century");
        // The digits and hyphen do not hide the acronym, so "COVID-19" is not turned into
        // "Covid-19".
        QTest::newRow("acronym with digits") << "COVID-19 AND THE ECONOMY" << "en"
                                             << QStringLiteral("COVID-19 and the Economy");
        QTest::newRow("placeholder removed") << "Schools [n/a] and Teachers" << "en"
                                             << QStringLiteral("Schools and Teachers");
        // Turkish titles in capitals go to sentence case, not title case. "Türkiye" keeps its
        // capital as a proper name, and İ is lowered to a plain i.
        QTest::newRow("Turkish capitals") << "TÜRKİYE'DE EĞİTİM VE TOPLUM" << "tr"
                                          << QStringLiteral("Türkiye'de eğitim ve toplum");
        // The tag says English, yet "Ve" is lowered as a Turkish conjunction while the other words
        // keep their capitals.
        QTest::newRow("Turkish tagged English") << "Türkiye'de Sanat Ve Toplum Üzerine" << "en"
                                                << QStringLiteral("Türkiye'de Sanat ve Toplum Üzerine");
        // German uses sentence case too, so the noun "rolle" loses its capital, while the acronym
        // "EU" survives.
        QTest::newRow("German capitals") << "DIE ROLLE DER EU IN DER WELT" << "de"
                                         << QStringLiteral("Die rolle der EU in der welt");
        // Mixed case in a language other than English is kept as stored. The leading "AI" must not
        // make the title count as one in capitals.
        QTest::newRow("acronym first") << "AI In Der Medizin" << "de" << QStringLiteral("AI In Der Medizin");
        QTest::newRow("acronym only in capitals") << "Covid-19 And The Economy" << "fr"
                                                  << QStringLiteral("Covid-19 And The Economy");
        QTest::newRow("umlaut in English tag") << "Über Die Natur Der Dinge" << "en"
                                               << QStringLiteral("Über Die Natur Der Dinge");
        QTest::newRow("Spanish sentence case kept") << "La casa de los espíritus" << "es"
                                                    << QStringLiteral("La casa de los espíritus");
        QTest::newRow("Spanish capitals") << "LA CASA DE LOS ESPÍRITUS" << "es"
                                          << QStringLiteral("La casa de los espíritus");
        // Small words are lowered even after a colon and at the end: "a Review" and "with". Just
        // the first word of the whole title is exempt.
        QTest::newRow("after a colon and at the end") << "DEEP LEARNING: A REVIEW OF THE FIELD TO WORK WITH" << "en"
                                                      << QStringLiteral("Deep Learning: a Review of the Field to Work with");
        // The last word follows the same rule, so "For" becomes "for".
        QTest::newRow("question at the end") << "What Are You Looking For" << "en"
                                             << QStringLiteral("What Are You Looking for");
        // The parts of a compound are judged one by one: "Being" and "Art" are raised, "of" and
        // "the" are lowered.
        QTest::newRow("compound words") << "WELL-BEING AND THE STATE-OF-THE-ART" << "en"
                                        << QStringLiteral("Well-Being and the State-of-the-Art");
        // A small word at the start of a compound is lowered as well, as in "an-Era", unless it
        // opens the title, as "The" does here.
        QTest::newRow("small word first in compound") << "THE-END OF AN-ERA" << "en"
                                                      << QStringLiteral("The-End of an-Era");
        // Quotation marks and brackets are looked through: the first letter behind the mark is
        // raised, and "(AND" is still recognised as a small word.
        QTest::newRow("quotes and brackets") << "\u201CTHE WAR\u201D (AND PEACE)" << "en"
                                             << QStringLiteral("\u201CThe War\u201D (and Peace)");
        // "WHO" is kept as an acronym although the question word is meant; the list of acronyms is
        // applied without regard to context.
        QTest::newRow("known acronym stays") << "WHO ARE WE" << "en" << QStringLiteral("WHO Are We");
        QTest::newRow("Turkish word tagged English") << "Sanat Ve Hayat" << "en" << QStringLiteral("Sanat ve Hayat");
        QTest::newRow("Turkish dotless and dotted i") << "ISTANBUL VE İZMİR" << "tr"
                                                      << QStringLiteral("Istanbul ve izmir");
        // A suffix may follow the country name directly or after an apostrophe, straight or
        // curved, and the capital stays.
        QTest::newRow("Türkiye with a suffix") << "GÖÇ VE TÜRKİYEDEKİ" << "tr" << QStringLiteral("Göç ve Türkiyedeki");
        QTest::newRow("Türkiye with an apostrophe suffix") << "GÖÇ VE TÜRKİYE’DE" << "tr"
                                                           << QStringLiteral("Göç ve Türkiye’de");
        // Not each word that begins like the country name is a form of it: "TÜRKİYELİ" is lowered
        // in full.
        QTest::newRow("other words of Türkiye kept") << "GÖÇ VE TÜRKİYELİ" << "tr" << QStringLiteral("Göç ve türkiyeli");
        QTest::newRow("Türkiye after first word") << "EĞİTİM VE TÜRKİYE'NİN GELECEĞİ" << "tr"
                                                  << QStringLiteral("Eğitim ve Türkiye'nin geleceği");
        QTest::newRow("Turkish acronym") << "AI VE EĞİTİM" << "tr" << QStringLiteral("AI ve eğitim");
        // The rest of the title is already in sentence case and stays, but a capitalised "Ve" is
        // still lowered.
        QTest::newRow("Turkish lower case, escaped conjunction") << "Sanat Ve hayat üzerine" << "tr"
                                                                 << QStringLiteral("Sanat ve hayat üzerine");
        // After a colon the conjunction keeps its capital, unlike the English small words above.
        QTest::newRow("conjunction after a colon kept") << "sanat: Ve hayat" << "tr"
                                                        << QStringLiteral("sanat: Ve hayat");
        // A single Chinese or Japanese character makes the title exempt from recasing, so even its
        // Latin words stay in capitals.
        QTest::newRow("Chinese untouched") << "THE 中国 STORY" << "en" << QStringLiteral("THE 中国 STORY");
        QTest::newRow("katakana untouched") << "ABOUT データ" << "de" << QStringLiteral("ABOUT データ");
        // Korean text does not have that effect, so the Latin words beside it are recased as
        // usual.
        QTest::newRow("Hangul is not CJK") << "한국 HISTORY OF KOREA" << "en"
                                           << QStringLiteral("한국 History of Korea");
        QTest::newRow("Russian capitals") << "ИСТОРИЯ РОССИИ" << "ru" << QStringLiteral("История россии");
        // Languages without rules of their own get plain sentence case.
        QTest::newRow("other language") << "THE MAP OF THE WORLD" << "other"
                                        << QStringLiteral("The map of the world");
        // Nothing is left after the placeholder is removed. The expected null QString compares
        // equal to an empty one.
        QTest::newRow("only a placeholder") << "[N/A]" << "en" << QString();
    }

    void entry_titles()
    {
        QFETCH(QString, title);
        QFETCH(QString, language);
        // Calls the helper directly, so a wrong casing shows up here without the rest of an entry
        // around it.
        QCOMPARE(MLA9Engine::_source_title_for_bibliography(title, language), expected_of());
    }

    void containers_data()
    {
        QTest::addColumn<QString>("container");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");

        // An acronym that is not in the known list is treated as a word in capitals and becomes
        // "Noaa".
        QTest::newRow("not an acronym") << "NOAA" << "en" << QStringLiteral("Noaa");
        QTest::newRow("Turkish conjunction") << "Türkiye Ve Avrupa Birliği" << "tr"
                                             << QStringLiteral("Türkiye ve Avrupa Birliği");
        // Lower-case words show that the name was written with care for its casing, so it is kept.
        QTest::newRow("sentence case kept") << "Journal of applied psychology" << "en"
                                            << QStringLiteral("Journal of applied psychology");
        QTest::newRow("capitals") << "JOURNAL OF APPLIED PSYCHOLOGY" << "en"
                                  << QStringLiteral("Journal of Applied Psychology");
        // Containers take title case in German as well, where entry titles take sentence case.
        // "DIE" is lowered as a small word, "FÜR" is not.
        QTest::newRow("German title case") << "ZEITSCHRIFT FÜR DIE GESCHICHTE" << "de"
                                           << QStringLiteral("Zeitschrift Für die Geschichte");
        // The initial İ is kept as a capital, and the later ones become a plain i without a stray
        // combining dot. "için" is lowered as a small word.
        QTest::newRow("Turkish capital I") << "İLETİŞİM ÇALIŞMALARI İÇİN" << "tr"
                                           << QStringLiteral("İletişim Çalışmaları için");
        // Text without letters has no case to judge and must come back unchanged.
        QTest::newRow("no letters") << "2020 - 21" << "en" << QStringLiteral("2020 - 21");
    }

    void containers()
    {
        QFETCH(QString, container);
        QFETCH(QString, language);
        QCOMPARE(MLA9Engine::_title_case_if_all_caps(container, language), expected_of());
    }

    void person_parts_data()
    {
        QTest::addColumn<QString>("part");
        QTest::addColumn<QString>("expected");

        QTest::newRow("capitals") << "SMITH" << QStringLiteral("Smith");
        // The letter after an apostrophe or a hyphen starts a new part and keeps its capital.
        QTest::newRow("apostrophe") << "O'NEIL" << QStringLiteral("O'Neil");
        QTest::newRow("hyphen") << "JEAN-PAUL" << QStringLiteral("Jean-Paul");
        // There is no special rule for such prefixes, so the inner capital is lost. A name stored
        // in mixed case, as further below, is not touched.
        QTest::newRow("not Mc-aware") << "MCDONALD" << QStringLiteral("Mcdonald");
        QTest::newRow("dotted capital inside") << "ŞİMŞEK" << QStringLiteral("Şimşek");
        QTest::newRow("not Turkish-aware") << "KILIÇ" << QStringLiteral("Kiliç");
        QTest::newRow("dotted capital first") << "İNAN" << QStringLiteral("İnan");
        QTest::newRow("mixed case kept") << "McDonald" << QStringLiteral("McDonald");
        // Outer blanks are trimmed. The initials stay capitals because each one begins its own
        // part.
        QTest::newRow("initials") << " J. R. " << QStringLiteral("J. R.");
        QTest::newRow("Chinese") << "王" << QStringLiteral("王");
        QTest::newRow("no letters") << "123" << QStringLiteral("123");
    }

    void person_parts()
    {
        QFETCH(QString, part);
        QCOMPARE(MLA9Engine::_normalize_person_part(part), expected_of());
    }

    void short_titles_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expected");

        // Runs of blanks and tabs count as one separator before the first four words are taken.
        QTest::newRow("four words") << "  One   two\tthree four five " << QStringLiteral("One two three four");
        // Several spellings of the placeholder are removed in either case, and they do not count
        // towards the four words.
        QTest::newRow("placeholders") << "[None] A [null] B [AS] C [na]" << QStringLiteral("A B C");
        QTest::newRow("empty") << "" << QStringLiteral("Untitled source");
        QTest::newRow("only placeholders") << "[n/a] [none]" << QStringLiteral("Untitled source");
        // The placeholder is replaced by a blank and not just deleted, so the letters around it
        // become two words.
        QTest::newRow("placeholder inside a word kept") << "x[na]y" << QStringLiteral("x y");
    }

    void short_titles()
    {
        QFETCH(QString, title);
        QCOMPARE(MLA9Engine::_short_title(title), expected_of());
    }

    void cjk_test()
    {
        QVERIFY(MLA9Engine::_contains_cjk(QStringLiteral("a中")));
        // U+3400 is the start of the first extension block of Chinese characters, so this pins the
        // lower edge of that range.
        QVERIFY(MLA9Engine::_contains_cjk(QStringLiteral("\u3400")));
        QVERIFY(MLA9Engine::_contains_cjk(QStringLiteral("ひらがな")));
        QVERIFY(MLA9Engine::_contains_cjk(QStringLiteral("カタカナ")));
        // Hangul is left out on purpose of the rule, and so is the ideographic full stop on the
        // next line: punctuation alone does not make a text Chinese or Japanese.
        QVERIFY(!MLA9Engine::_contains_cjk(QStringLiteral("한국어")));
        QVERIFY(!MLA9Engine::_contains_cjk(QStringLiteral("\u3002")));
    }

    // ---- Threads ----------------------------------------------------------------------------

    void concurrent_formatting()
    {
        const Json article = health_article();
        // Computed on the main thread before the others start, so they compare against a result
        // made without competition.
        const QString expected = MLA9Engine::format_bibliography(article);
        QList<QThread*> threads;
        // Worker threads count differences here, since the QTest macros are left to the main
        // thread. The counter has to be atomic because four threads may raise it.
        std::atomic<int> mismatches{0};
        for (int i = 0; i < 4; ++i) {
            // The lambda captures by reference, so article, expected and mismatches must live
            // until the threads have finished. The threads just read the first two.
            threads.append(QThread::create([&] {
                for (int n = 0; n < 200; ++n) {
                    if (MLA9Engine::format_bibliography(article) != expected)
                        ++mismatches;
                }
            }));
            threads.last()->start();
        }
        for (QThread* thread : threads) {
            // A thread object may be deleted only once its thread has ended, so the wait comes
            // first. The limit of 60000 ms turns a deadlock into a failed check.
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        // Read after the waits, when no thread can still change the count.
        QCOMPARE(mismatches.load(), 0);
    }

private:
    // Fetches the expected column of the current row without a QFETCH line in each test. It works
    // just inside a test whose _data function declares that column as QString.
    static QString expected_of()
    {
        // qData returns an untyped pointer to the cell, so the requested type must match the one
        // given to addColumn for the cast to be valid.
        return *static_cast<QString*>(QTest::qData("expected", qMetaTypeId<QString>()));
    }
};

// Runs the tests under a QCoreApplication, without a window system. The generated moc code is
// included below because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestMla9)
#include "test_mla9.moc"
