/*
 * Pins the exact text that the shared citation helpers return for terms, names, dates, titles,
 * links and labels. initTestCase sets the process-wide engine data directory first, and the later
 * slots read their terms through it without passing it along. Qt Test runs the private slots in
 * the order of their declaration and calls a slot once per row when a slot of the same name with
 * _data appended exists. Most checks build a small Json source or Person in place and compare
 * whole strings, so a changed blank, dash or quotation mark is enough to fail them.
 */
#include "formats/common.h"
#include "formats/engine_library.h"

#include <QTest>

using namespace velmoran;
using namespace velmoran::formats::common;
using velmoran::json::Json;

namespace {

// One record with the first and last keys. The family and given spelling of the same two parts is
// covered in record_access_tolerates_bad_data.
Json person(const char* first, const char* last)
{
    return Json{{"first", first}, {"last", last}};
}

// A source with `count` authors named First<i> Last<i>.
Json source_with_authors(int count, Json extra = Json::object())
{
    Json list = Json::array();
    // Counting from 1 gives each author a distinct number in both parts, so an expected string
    // shows which authors were kept and in what order.
    for (int i = 1; i <= count; ++i)
        list.push_back(Json{{"first", "Ann" + std::to_string(i)}, {"last", "Lee" + std::to_string(i)}});
    // The authors go in as JSON text, not as an array, so the tests that use this helper also
    // cover the parsing of that text. inline_author_forms passes a real array as well.
    Json source = {{"authors", list.dump()}, {"title", "A Study"}, {"year", 2020}};
    // The update comes after the defaults so that extra can replace the title or the year as well
    // as add keys such as language.
    source.update(extra);
    return source;
}

} // namespace

// Runs against a small term table of its own (tests/data/formats/terms) so that the fall-back
// rules are visible; the shipped table is checked by test_engine_library.
class TestCommon : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the first test and skips the tests if it fails, so a broken
    // table gives one clear message instead of many wrong strings.
    void initTestCase()
    {
        // The macro has to expand to a string literal, because it is joined to the path behind it
        // at compile time.
        formats::set_engine_data_directory(QStringLiteral(VELMORAN_TEST_DATA_DIR "/formats/terms"));
        QVERIFY2(formats::engine_library_available(), qPrintable(formats::engine_library_error()));
    }

    void term_lookup()
    {
        const QString english = term(QStringLiteral("en"), QStringLiteral("and"));
        QCOMPARE(english, QStringLiteral("and"));
        // The code "other" and an unknown code both end at the English term. The " TR " check
        // below shows that blanks and capitals in a code are ignored here, which is not so for
        // month names in dates_data.
        QCOMPARE(term(QStringLiteral("other"), QStringLiteral("and")), english);
        QCOMPARE(term(QStringLiteral("xx"), QStringLiteral("and")), english);
        QCOMPARE(term(QStringLiteral(" TR "), QStringLiteral("and")), QStringLiteral("ve"));
        for (const char* code : {"tr", "zh", "es", "de", "fr", "ru", "ja", "other"})
            QCOMPARE(term(QString::fromLatin1(code), QStringLiteral("only_in_english")), QStringLiteral("English only"));
        // The third argument is the last resort, returned when neither the language nor English
        // has the key.
        QCOMPARE(term(QStringLiteral("tr"), QStringLiteral("no_such_key"), QStringLiteral("fb")), QStringLiteral("fb"));
        // A term that is found but empty counts as an answer, so "fb" is not used. QCOMPARE holds
        // a null and an empty QString to be equal, so this does not tell the two apart.
        QCOMPARE(term(QStringLiteral("tr"), QStringLiteral("empty_term"), QStringLiteral("fb")), QString());
        QCOMPARE(term(QStringLiteral("tr"), QStringLiteral("in_press")), QStringLiteral("in press"));   // null falls back
        // "source" and values that are no object are not languages.
        QVERIFY(!formats::engine_data().terms.languages.contains(QStringLiteral("source")));
        QVERIFY(!formats::engine_data().terms.languages.contains(QStringLiteral("comment")));
    }

    void punctuation_in_quote_falls_back_to_english()
    {
        QVERIFY(punctuation_in_quote(QStringLiteral("en")));
        // The false for Turkish gives the German check below its meaning: a function that returned
        // true for any code would pass without it.
        QVERIFY(!punctuation_in_quote(QStringLiteral("tr")));
        // A table without the key reads the English one, so every shipped language must set it.
        QVERIFY(punctuation_in_quote(QStringLiteral("de")));
    }

    // Fixes the order in which a language is chosen: the second argument first, then
    // citation_language, then language, and English at the end. An empty value is passed over like
    // a missing one, so "" with "de" behind it gives "de".
    void languages()
    {
        QCOMPARE(citation_language(Json{{"citation_language", "TR"}, {"language", "de"}}), QStringLiteral("tr"));
        QCOMPARE(citation_language(Json{{"citation_language", ""}, {"language", "de"}}), QStringLiteral("de"));
        QCOMPARE(citation_language(Json{{"citation_language", "de"}}, QStringLiteral("fr")), QStringLiteral("fr"));
        QCOMPARE(citation_language(Json{{"language", "other"}}), QStringLiteral("en"));
        QCOMPARE(citation_language(Json{{"language", "klingon"}}), QStringLiteral("en"));
        // source_language keeps "other", where citation_language turned the same record into "en"
        // above. Callers can thus still tell a source in an unlisted language from an English one.
        QCOMPARE(source_language(Json{{"language", "other"}}), QStringLiteral("other"));
        QCOMPARE(source_language(Json{{"source_language", "ja"}, {"language", "en"}}), QStringLiteral("ja"));
        QCOMPARE(source_language(Json::object()), QStringLiteral("en"));
    }

    void record_access_tolerates_bad_data()
    {
        // Both bad forms give an empty object and no exception: text that does not parse, and text
        // that parses to something other than an object. Callers can look up keys in the result
        // without a check of their own.
        QVERIFY(details(Json{{"citation_details", "{not json"}}) == Json::object());
        QVERIFY(details(Json{{"citation_details", "[1]"}}) == Json::object());
        QVERIFY(details(Json{{"citation_details", R"({"title_short": "X"})"}})["title_short"] == Json("X"));
        QVERIFY(parse_people(Json("not json")).empty());
        QVERIFY(parse_people(Json{{"last", "x"}}).empty());
        // Of the four entries two survive, in their order. The bare text and the record with an
        // empty last name are dropped, the blanks around "Doe" are cut, and a literal alone is
        // enough to keep a record.
        const auto people = parse_people(
            Json::array({Json{{"family", " Doe "}, {"given", "Jane"}}, "text item", Json{{"last", ""}}, Json{{"literal", "WHO"}}}));
        QCOMPARE(people.size(), std::size_t(2));
        QCOMPARE(people[0], (Person{QStringLiteral("Doe"), QStringLiteral("Jane"), {}}));
        QCOMPARE(people[1].literal, QStringLiteral("WHO"));
    }

    void editors_from_free_text()
    {
        // One string covers the separators: semicolon, ampersand, "and" and the Turkish "ve".
        // Within a part a comma puts the family name first, as in "Doe, Jane"; without one the
        // last word is the family name, as in "Richard Roe"; a single word such as "UNESCO"
        // becomes a literal.
        const auto people = editors(Json{{"editor", "Doe, Jane; Richard Roe & UNESCO and Ann  Lee ve Ali Veli"}});
        QCOMPARE(people.size(), std::size_t(5));
        QCOMPARE(people[0], (Person{QStringLiteral("Doe"), QStringLiteral("Jane"), {}}));
        QCOMPARE(people[1], (Person{QStringLiteral("Roe"), QStringLiteral("Richard"), {}}));
        QCOMPARE(people[2], (Person{{}, {}, QStringLiteral("UNESCO")}));
        QCOMPARE(people[3], (Person{QStringLiteral("Lee"), QStringLiteral("Ann"), {}}));
        QCOMPARE(people[4], (Person{QStringLiteral("Veli"), QStringLiteral("Ali"), {}}));
        // "And" is not a separator; a word that merely contains "and" neither.
        QCOMPARE(editors(Json{{"editor", "Sandra And Band"}}).size(), std::size_t(1));
        // Listed editors in the details win over the free text.
        const Json listed = {{"editor", "Someone Else"},
                             {"citation_details", Json{{"editors", Json::array({person("Jane", "Doe")})}}}};
        // The details are an object here and JSON text in record_access_tolerates_bad_data, so
        // both forms have to be accepted.
        QCOMPARE(editors(listed).front().last, QStringLiteral("Doe"));
    }

    // Each row holds one input and the results of both clean and page_range, so it shows what the
    // second does beyond the first. The values must follow the order of the addColumn calls.
    void clean_and_ranges_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("cleaned");
        QTest::addColumn<QString>("range");
        // Blanks around a hyphen go and the double blank shrinks to one. page_range adds nothing,
        // because the hyphens stand between words and not between page numbers.
        QTest::newRow("hyphen spaces") << "Pre - and  post-war" << "Pre-and post-war" << QStringLiteral("Pre-and post-war");
        // clean closes the gap to "12-15", and page_range then puts an en dash in place of the
        // hyphen.
        QTest::newRow("spaced range") << "12 - 15" << "12-15" << QStringLiteral("12\u201315");
        QTest::newRow("equal bounds") << "7-7" << "7-7" << "7";
        // 07 counts as equal to 7, so a single page is left. clean removes blanks around a hyphen
        // but not around an en dash, hence the unchanged middle column.
        QTest::newRow("equal bounds en dash") << QStringLiteral("7 \u2013 07") << QStringLiteral("7 \u2013 07") << "7";
        // A letter in front of the number does not stop a range from being recognised, and it is
        // kept on both bounds.
        QTest::newRow("prefixed pages") << "e12-e18" << "e12-e18" << QStringLiteral("e12\u2013e18");
        QTest::newRow("list") << "3-5,  9" << "3-5, 9" << QStringLiteral("3\u20135, 9");
        QTest::newRow("blank") << " \t " << "" << "";
        // A name with a hyphen and a digit further on must not be taken for a range.
        QTest::newRow("clean as it is") << "Van Dyke-Smith 2" << "Van Dyke-Smith 2" << "Van Dyke-Smith 2";
        QTest::newRow("ends") << " Lund " << "Lund" << "Lund";
        // A tab and a no-break space both come out as an ordinary blank, so texts that differ only
        // in these compare equal after cleaning.
        QTest::newRow("tab and no-break space") << QStringLiteral("a\tb\u00a0c") << "a b c" << "a b c";
        QTest::newRow("one blank after a hyphen") << "post- war" << "post-war" << "post-war";
    }

    void clean_and_ranges()
    {
        // QFETCH finds a column by the name of the variable it declares, so these names must match
        // the strings given to addColumn.
        QFETCH(QString, input);
        QFETCH(QString, cleaned);
        QFETCH(QString, range);
        QCOMPARE(clean(input), cleaned);
        QCOMPARE(page_range(input), range);
    }

    void clean_of_json_values()
    {
        // Zero and false are treated like null and give no text, so a numeric field set to 0
        // prints as if it were missing. Other numbers, such as 2021, are printed.
        QCOMPARE(clean(Json(0)), QString());
        QCOMPARE(clean(Json(false)), QString());
        QCOMPARE(clean(Json()), QString());
        QCOMPARE(clean(Json(2021)), QStringLiteral("2021"));
        QCOMPARE(clean(Json(" a  b ")), QStringLiteral("a b"));
    }

    // The different spellings all reduce to the bare 10.1000/xyz and get the one https prefix. The
    // old dx host, a "DOI:" label, capitals in the prefix and a closing stop or blank make no
    // difference.
    void doi_and_link()
    {
        const QString expected = QStringLiteral("https://doi.org/10.1000/xyz");
        QCOMPARE(canonical_doi(QStringLiteral("10.1000/xyz")), expected);
        QCOMPARE(canonical_doi(QStringLiteral("DOI:  10.1000/xyz .")), expected);
        QCOMPARE(canonical_doi(QStringLiteral("HTTPS://DX.DOI.ORG/10.1000/xyz")), expected);
        QCOMPARE(canonical_doi(QStringLiteral("http://doi.org/10.1000/xyz.")), expected);
        // A prefix with nothing behind it gives an empty result and not a link to the bare host.
        QCOMPARE(canonical_doi(QStringLiteral("https://doi.org/")), QString());
        // An empty doi lets the url through, which loses its closing stop and blank. In the next
        // check a filled doi wins over the url.
        QCOMPARE(link(Json{{"doi", ""}, {"url", "https://example.org/a. "}}), QStringLiteral("https://example.org/a"));
        QCOMPARE(link(Json{{"doi", "10.1/x"}, {"url", "https://example.org"}}), QStringLiteral("https://doi.org/10.1/x"));
    }

    void finish_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("url_safe");
        QTest::addColumn<QString>("expected");
        QTest::newRow("adds stop") << "Smith, Jane. Title" << false << "Smith, Jane. Title.";
        // With url_safe the closing stop is taken off a text that ends in a link, since it would
        // read as part of the address. The row after it shows the same text gaining a stop when
        // the flag is off.
        QTest::newRow("url kept bare") << "Title. https://example.org/x." << true << "Title. https://example.org/x";
        QTest::newRow("url without url_safe") << "Title. https://example.org/x" << false << "Title. https://example.org/x.";
        // The question mark is found behind the closing quotation mark and counts as the end of
        // the sentence, so no stop is added. The next row shows the same for a closing corner
        // bracket.
        QTest::newRow("question in quote") << QStringLiteral("\u201cWhy?\u201d") << false << QStringLiteral("\u201cWhy?\u201d");
        QTest::newRow("white corner bracket") << QStringLiteral("\u300eTitle!\u300f") << false << QStringLiteral("\u300eTitle!\u300f");
        // The ideographic full stop is no final mark here.
        QTest::newRow("ideographic stop") << QStringLiteral("\u984c\u3002") << false << QStringLiteral("\u984c\u3002.");
        // Traced: blanks before marks go, ", ," becomes one comma and ".." one stop. The semicolon
        // at the end is kept but does not close a sentence, so a stop follows it and gives "D;.".
        QTest::newRow("spaces and doubles") << "A , , B .. C : D ;" << false << "A, B. C: D;.";
        // Blank input stays empty; a lone stop would otherwise show up where a reference has no
        // text.
        QTest::newRow("empty") << "  " << false << "";
    }

    void finish()
    {
        QFETCH(QString, input);
        QFETCH(bool, url_safe);
        QFETCH(QString, expected);
        // The full name is needed because inside this class plain finish means the slot itself.
        // The same holds for join_names and author_display below.
        QCOMPARE(velmoran::formats::common::finish(input, url_safe), expected);
    }

    void markup()
    {
        // Each digit and the minus sign is mapped on its own, so 12 gives two raised characters
        // and -3 a raised minus followed by a raised 3.
        QCOMPARE(superscript(12), QStringLiteral("\u00b9\u00b2"));
        QCOMPARE(superscript(-3), QStringLiteral("\u207b\u00b3"));
        QCOMPARE(superscript(0), QStringLiteral("\u2070"));
        // The text is trimmed before it is wrapped, and in rich mode the ampersand and the
        // apostrophe are escaped. Without rich mode the wrapping is a pair of asterisks.
        QCOMPARE(emph(QStringLiteral(" Tom & Jerry's "), true), QStringLiteral("<i>Tom &amp; Jerry&#x27;s</i>"));
        QCOMPARE(emph(QStringLiteral("Title"), false), QStringLiteral("*Title*"));
        // Blank text gives nothing at all, not an empty pair of marks.
        QCOMPARE(emph(QStringLiteral(" "), false), QString());
        QCOMPARE(escape(QStringLiteral("<b>"), false), QStringLiteral("<b>"));
        // The sort key drops accents and case, writes the sharp s as ss and trims blanks, so
        // differently typed forms of a name sort together. The next check shows that an apostrophe
        // and a hyphen stay in the key.
        QCOMPARE(sort_text(QStringLiteral(" \u00c9cole  STRASSE ")), sort_text(QStringLiteral("ecole stra\u00dfe")));
        QCOMPARE(sort_text(QStringLiteral(" O'Brien-SMITH  Zoe ")), QStringLiteral("o'brien-smith zoe"));
        QCOMPARE(sort_text(QStringLiteral("Zoe")), sort_text(QStringLiteral("Zo\u00eb")));
    }

    void years()
    {
        // The suffix that tells works of one year apart is attached directly to a year, "2020a",
        // but with a hyphen to the term for a missing date, "n.d.-b" below.
        QCOMPARE(normalized_year(Json{{"year", " 2020 "}}, QStringLiteral("en"), QStringLiteral("a")), QStringLiteral("2020a"));
        QCOMPARE(normalized_year(Json{{"year", 2019}}, QStringLiteral("en")), QStringLiteral("2019"));
        // Text that is no number is kept as it stands and is not replaced by the term for a
        // missing date.
        QCOMPARE(normalized_year(Json{{"year", "forthcoming"}}, QStringLiteral("en")), QStringLiteral("forthcoming"));
        QCOMPARE(normalized_year(Json{{"year", ""}}, QStringLiteral("en"), QStringLiteral("b")), QStringLiteral("n.d.-b"));
        QCOMPARE(normalized_year(Json::object(), QStringLiteral("tr")), QStringLiteral("t.y."));
    }

    // The rows go from a full date down to less precise values. A value is read as the most
    // precise form that is valid, and what cannot be used is left out instead of giving an error.
    void dates_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("omit_year");
        QTest::addColumn<QString>("expected");
        QTest::newRow("full date") << "2021-03-05" << "en" << false << "5 March 2021";
        // The time behind the T is ignored, so the result equals that of the plain date above.
        QTest::newRow("timestamp") << "2021-03-05T10:00:00" << "en" << false << "5 March 2021";
        QTest::newRow("omit year") << "2021-03-05" << "en" << true << "5 March";
        QTest::newRow("short full date") << "2024-3-5" << "en" << false << "5 March 2024";
        QTest::newRow("year and month") << "2024-03" << "en" << false << "March 2024";
        QTest::newRow("year") << "2024" << "en" << false << "2024";
        // A value that starts with a year is cut down to that year, while "Spring 2024" in the
        // next row matches no dated form and is returned whole.
        QTest::newRow("year then season") << "2024 Spring" << "en" << false << "2024";
        QTest::newRow("season then year") << "Spring 2024" << "en" << false << "Spring 2024";
        // February has no day 30, so the full date fails and the year with the month is used. In
        // the next row 13 is no month either, which leaves only the year.
        QTest::newRow("impossible day reads as month") << "2021-02-30" << "en" << false << "February 2021";
        QTest::newRow("impossible month reads as year") << "2021-13" << "en" << false << "2021";
        QTest::newRow("turkish") << "2021-03-05" << "tr" << false << "5 Mart 2021";
        // The Japanese result has the month as the number 3 and not as a name, and neither month
        // nor day has a leading zero.
        QTest::newRow("month number") << "2021-03-05" << "ja" << false << QStringLiteral("2021年3月5日");
        QTest::newRow("months of an unknown code") << "2021-03" << "xx" << false << "March 2021";
        // The month names follow the code exactly as passed.
        QTest::newRow("months of an upper-case code") << "2021-03-05" << "TR" << false << "5 March 2021";
    }

    void dates()
    {
        QFETCH(QString, value);
        QFETCH(QString, locale);
        QFETCH(bool, omit_year);
        QFETCH(QString, expected);
        QCOMPARE(format_date(value, locale, {.omit_year = omit_year}), expected);
    }

    void empty_date_gives_the_year_fallback()
    {
        // The fallback year is used because the date is empty. Without one, a blank date gives an
        // empty text, as the next check shows.
        QCOMPARE(format_date(QString(), QStringLiteral("en"), {.year_fallback = Json(2020)}), QStringLiteral("2020"));
        QCOMPARE(format_date(QStringLiteral(" "), QStringLiteral("en")), QString());
    }

    void names()
    {
        // A hyphen separates given names just as a blank does, and stops already present are not
        // doubled in "J. R. R.".
        QCOMPARE(initials(QStringLiteral("Jean-Paul")), QStringLiteral("J. P."));
        QCOMPARE(initials(QStringLiteral("J.R.R.")), QStringLiteral("J. R. R."));
        QCOMPARE(initials(QStringLiteral("maria elena")), QStringLiteral("M. E."));
        QCOMPARE(normalize_name_part(QStringLiteral("\u015eAH\u0130N")), QStringLiteral("\u015eahin"));
        QCOMPARE(normalize_name_part(QStringLiteral("O'NEIL")), QStringLiteral("O'Neil"));
        QCOMPARE(normalize_name_part(QStringLiteral("JEAN-PAUL")), QStringLiteral("Jean-Paul"));
        // Only names wholly in capitals are recased. The small c marks this one as typed with
        // care, so it stays, while "O'NEIL" and "JEAN-PAUL" above are lowered with a capital kept
        // after the apostrophe and the hyphen.
        QCOMPARE(normalize_name_part(QStringLiteral("McDONALD")), QStringLiteral("McDONALD"));
        QCOMPARE(normalize_name_part(QStringLiteral("\u738b")), QStringLiteral("\u738b"));

        // The family name is in capitals so that the checks below also show person_normal and
        // person_inverted passing it through the same recasing.
        const Person jane{QStringLiteral("SMITH"), QStringLiteral("Jane Anne"), {}};
        QCOMPARE(person_normal(jane), QStringLiteral("Jane Anne Smith"));
        QCOMPARE(person_normal(jane, {.ieee = true}), QStringLiteral("J. A. Smith"));
        QCOMPARE(person_inverted(jane), QStringLiteral("Smith, Jane Anne"));
        QCOMPARE(person_inverted(jane, {.initials_only = true}), QStringLiteral("Smith, J. A."));
        // With eastern set the family name leads. Names in Chinese characters are joined without a
        // blank; the Latin "Kim Minji" below keeps a blank, and even the inverted form has no
        // comma.
        QCOMPARE(person_normal(Person{QStringLiteral("\u5c71\u7530"), QStringLiteral("\u592a\u90ce"), {}}, {.eastern = true}),
                 QStringLiteral("\u5c71\u7530\u592a\u90ce"));
        QCOMPARE(person_inverted(Person{QStringLiteral("Kim"), QStringLiteral("Minji"), {}}, {.eastern = true}),
                 QStringLiteral("Kim Minji"));
        // Without a given name no comma may be left hanging behind the family name.
        QCOMPARE(person_inverted(Person{QStringLiteral("Plato"), {}, {}}), QStringLiteral("Plato"));
        // A literal wins over the other two parts, so an organisation is never split or turned
        // round.
        QCOMPARE(person_normal(Person{QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("UNESCO")}),
                 QStringLiteral("UNESCO"));
    }

    void join_names_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("serial");
        QTest::addColumn<bool>("before_two");
        QTest::addColumn<QString>("expected");
        const QStringList abc{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")};
        const QStringList ab{QStringLiteral("A"), QStringLiteral("B")};
        QTest::newRow("three serial") << abc << "en" << true << false << "A, B, and C";
        QTest::newRow("three plain") << abc << "en" << false << false << "A, B and C";
        // The serial comma does not touch a pair of names; that is the work of comma_before_two,
        // tested in the next row.
        QTest::newRow("two") << ab << "en" << true << false << "A and B";
        QTest::newRow("two comma") << ab << "en" << true << true << "A, and B";
        QTest::newRow("turkish") << ab << "tr" << true << false << "A ve B";
        // Blank names are dropped before the names are counted, so one name is left and no joining
        // word appears.
        QTest::newRow("one and blanks") << QStringList{QStringLiteral(" "), QStringLiteral("A"), QString()} << "en" << true << false << "A";
        QTest::newRow("none") << QStringList{} << "en" << true << false << "";
        QTest::newRow("japanese two")
            << QStringList{QStringLiteral("\u5c71\u7530"), QStringLiteral("\u9234\u6728")} << "ja" << true << false
            << QStringLiteral("\u5c71\u7530\u3068\u9234\u6728");
        // The ideographic comma separates the first names and the word for "and" stands before the
        // last one. No serial comma is added, although the flag is on.
        QTest::newRow("chinese three")
            << QStringList{QStringLiteral("\u674e"), QStringLiteral("\u738b"), QStringLiteral("\u5f20")} << "zh" << true << false
            << QStringLiteral("\u674e\u3001\u738b\u548c\u5f20");
        // The blanks around the joining word depend on the script of the names and not on the
        // locale alone: the same Chinese word stands between blanks here because the names are
        // Latin.
        QTest::newRow("chinese locale, western names")
            << QStringList{QStringLiteral("J. Doe"), QStringLiteral("A. Lee")} << "zh" << true << false
            << QStringLiteral("J. Doe \u548c A. Lee");
    }

    void join_names()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, locale);
        QFETCH(bool, serial);
        QFETCH(bool, before_two);
        QFETCH(QString, expected);
        // Designated initializers have to follow the order in which the options struct declares
        // its fields.
        QCOMPARE(velmoran::formats::common::join_names(names, locale, {.serial_comma = serial, .comma_before_two = before_two}),
                 expected);
    }

    void author_display_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("invert");
        QTest::addColumn<bool>("ieee");
        QTest::addColumn<bool>("bibliography");
        QTest::addColumn<bool>("note");
        QTest::addColumn<QString>("expected");
        // Seven authors in a bibliography are cut to the first three plus the et al. term, while
        // the row with six lists them all. Only the first name is inverted.
        QTest::newRow("seven, bibliography")
            << 7 << true << false << true << false << "Lee1, Ann1, Ann2 Lee2, Ann3 Lee3, et al.";
        // The same seven authors in IEEE form keep only the first, with the given name as an
        // initial.
        QTest::newRow("seven, ieee") << 7 << false << true << true << false << "A. Lee1 et al.";
        QTest::newRow("three, note") << 3 << false << false << false << true << "Ann1 Lee1 et al.";
        QTest::newRow("six, bibliography")
            << 6 << true << false << true << false
            << "Lee1, Ann1, Ann2 Lee2, Ann3 Lee3, Ann4 Lee4, Ann5 Lee5, and Ann6 Lee6";
        // Here the pair has a comma before "and", since the inverted first name already contains
        // one. The IEEE pair and the note pair in the next rows have none.
        QTest::newRow("two, bibliography inverted") << 2 << true << false << true << false << "Lee1, Ann1, and Ann2 Lee2";
        QTest::newRow("two, ieee bibliography") << 2 << false << true << true << false << "A. Lee1 and A. Lee2";
        QTest::newRow("two, note") << 2 << false << false << false << true << "Ann1 Lee1 and Ann2 Lee2";
    }

    void author_display()
    {
        QFETCH(int, count);
        QFETCH(bool, invert);
        QFETCH(bool, ieee);
        QFETCH(bool, bibliography);
        QFETCH(bool, note);
        QFETCH(QString, expected);
        QCOMPARE(velmoran::formats::common::author_display(
                     source_with_authors(count), QStringLiteral("en"),
                     {.invert_first = invert, .ieee = ieee, .bibliography = bibliography, .note = note}),
                 expected);
    }

    void author_display_without_authors()
    {
        const Json corporate = {{"citation_details", Json{{"corporate_author", "World Health Organization"}}},
                                {"editor", "Jane Doe"}};
        // The organisation in the details comes before the editor, who is used when there are
        // neither authors nor an organisation, as in the next check.
        QCOMPARE(velmoran::formats::common::author_display(corporate, QStringLiteral("en")),
                 QStringLiteral("World Health Organization"));
        QCOMPARE(velmoran::formats::common::author_display(Json{{"editor", "Jane Doe; Richard Roe"}}, QStringLiteral("en"),
                                                           {.invert_first = true, .bibliography = true}),
                 QStringLiteral("Doe, Jane, and Richard Roe"));
        // A title does not stand in for a missing author here, unlike in inline_author, so the
        // caller gets an empty text.
        QCOMPARE(velmoran::formats::common::author_display(Json{{"title", "T"}}, QStringLiteral("en")), QString());
        // Japanese sources print family names first; the Japanese locale truncates with 、.
        Json japanese = source_with_authors(7, Json{{"language", "ja"}});
        // No option asks for inversion, yet the family name leads because of the source's
        // language. Seven authors are again cut to three.
        QCOMPARE(velmoran::formats::common::author_display(japanese, QStringLiteral("ja"), {.bibliography = true}),
                 QStringLiteral("Lee1 Ann1\u3001Lee2 Ann2\u3001Lee3 Ann3\u3001\u4ed6"));
    }

    void inline_author_forms()
    {
        const QString en = QStringLiteral("en");
        QCOMPARE(inline_author(source_with_authors(1), en), QStringLiteral("Lee1"));
        QCOMPARE(inline_author(source_with_authors(2), en), QStringLiteral("Lee1 and Lee2"));
        // Three authors are shortened by default. The third argument moves that limit: with 4 the
        // same three are written out in the next check.
        QCOMPARE(inline_author(source_with_authors(3), en), QStringLiteral("Lee1 et al."));
        QCOMPARE(inline_author(source_with_authors(3), en, 4), QStringLiteral("Lee1, Lee2 and Lee3"));
        QCOMPARE(inline_author(Json{{"citation_details", R"({"corporate_author": "UNESCO"})"}}, en), QStringLiteral("UNESCO"));
        // With no author the title stands in: the part before the colon is "climate risk in the
        // arctic", and its first four words are kept.
        QCOMPARE(inline_author(Json{{"title", "climate risk in the arctic: a review"}}, en),
                 QStringLiteral("Climate Risk in The"));   // a small word ending the title is capitalised
        // The override replaces the computed text entirely, so the authors Lee1 and Lee2 are not
        // formatted at all.
        QCOMPARE(inline_author(source_with_authors(2, Json{{"_citation_author_override", "J. Lee1 and Lee2"}}), en),
                 QStringLiteral("J. Lee1 and Lee2"));
        // A record with only a first name must still be printable, so "Madonna" stands where a
        // family name would.
        const Json literal_and_first = {{"authors", Json::array({Json{{"literal", "NASA"}}, Json{{"first", "Madonna"}}})}};
        QCOMPARE(inline_author(literal_and_first, en), QStringLiteral("NASA and Madonna"));
    }

    // Each row gives one input with the result of title_case and of sentence_case, so the points
    // where the two differ can be read side by side.
    void title_casing_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("kept words")
            << "COVID-19 and DNA in the iPhone era" << "COVID-19 and DNA in the iPhone Era" << "COVID-19 and DNA in the iPhone era";
        // The word after a colon gets a capital in both forms, although "a" is a small word. "AI"
        // is kept as typed.
        QTest::newRow("small words")
            << "the role of AI: a review of the field" << "The Role of AI: A Review of the Field"
            << "The role of AI: A review of the field";
        QTest::newRow("last word small") << "what we are made of" << "What We Are Made Of" << "What we are made of";
        // Without blanks the dash does not start a new phrase, so "and" stays small. In the next
        // row the dash stands between blanks, and title_case raises "the" while sentence_case does
        // not.
        QTest::newRow("em dash")
            << QStringLiteral("war\u2014and the peace") << QStringLiteral("War\u2014and the Peace")
            << QStringLiteral("War\u2014and the peace");
        QTest::newRow("em dash word") << QStringLiteral("war \u2014 the peace") << QStringLiteral("War \u2014 The Peace")
                                      << QStringLiteral("War \u2014 the peace");
        // title_case recases the parts of a hyphenated word one by one, with "of" and "the" small.
        // sentence_case keeps the word as one in capitals, as it does with DNA.
        QTest::newRow("hyphenated") << "STATE-OF-THE-ART methods" << "State-of-the-Art Methods" << "STATE-OF-THE-ART methods";
        // title_case looks past the opening quotation mark, so "the" counts as the first word and
        // gets its capital.
        QTest::newRow("leading quote") << QStringLiteral("\u201cthe\u201d word") << QStringLiteral("\u201cThe\u201d Word")
                                       << QStringLiteral("\u201cthe\u201d word");
        QTest::newRow("mcdonald") << "McDonald and the UK" << "McDonald and the UK" << "McDonald and the UK";
    }

    void title_casing()
    {
        QFETCH(QString, input);
        QFETCH(QString, title);
        QFETCH(QString, sentence);
        QCOMPARE(title_case(input, QStringLiteral("en")), title);
        QCOMPARE(sentence_case(input, QStringLiteral("en")), sentence);
    }

    // Names by the system's English dictionary: a word listed only with its capital; a word that is
    // also a common word ("March", "Bath", "Turkey", "Polish") is not, nor is an abbreviation, a word
    // in capitals, or any word of a language without a dictionary.
    void dictionary_names()
    {
        const QString en = QStringLiteral("en");
        // The possessive is recognised along with the bare name. The word is passed as the failure
        // message because a loop would otherwise not tell which entry failed.
        for (const char* name : {"England", "Britain", "Europe's", "Wikipedia"})
            QVERIFY2(is_dictionary_name(QString::fromUtf8(name), en), name);
        for (const char* word : {"March", "May", "Bath", "Turkey", "Polish", "Medieval", "The", "Nov", "ENGLAND", "england"})
            QVERIFY2(!is_dictionary_name(QString::fromUtf8(word), en), word);
        QVERIFY(!is_dictionary_name(QStringLiteral("England"), QStringLiteral("other")));
    }

    void casing_only_for_its_languages()
    {
        const QString german = QStringLiteral("die  Rolle der KI");
        // The German words keep their case, as lowering nouns would be wrong there, but the double
        // blank is still cleaned.
        QCOMPARE(title_case(german, QStringLiteral("de")), QStringLiteral("die Rolle der KI"));
        QCOMPARE(sentence_case(german, QStringLiteral("de")), QStringLiteral("die Rolle der KI"));
        // The two functions differ for "other": title_case changes nothing, while sentence_case in
        // the next check does lower "Big" and "Book".
        QCOMPARE(title_case(QStringLiteral("a b"), QStringLiteral("other")), QStringLiteral("a b"));
        QCOMPARE(sentence_case(QStringLiteral("The Big Book"), QStringLiteral("other")), QStringLiteral("The big book"));
    }

    void short_titles()
    {
        const QString en = QStringLiteral("en");
        // The part before the colon is cut to four words, then cased and quoted. The last
        // argument, true by default, decides on the quotation marks.
        QCOMPARE(short_title(Json{{"title", "the lives of early modern printers: a study"}}, en),
                 QStringLiteral("\u201cThe Lives of Early\u201d"));
        QCOMPARE(short_title(Json{{"title", "the lives of early modern printers"}}, en, false),
                 QStringLiteral("The Lives of Early"));
        // Fourteen characters without a blank cannot be cut by words, so the first twelve are
        // kept.
        const QString cjk = QStringLiteral("\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d\u5341\u4e00\u4e8c\u4e09\u56db");
        QCOMPARE(short_title(Json{{"title", json::to_utf8(cjk)}, {"language", "zh"}}, QStringLiteral("zh"), false),
                 cjk.left(12));
        // A short title from the details takes the place of the shortened full title but is still
        // cased like one.
        QCOMPARE(short_title(Json{{"title", "Long title here and more"},
                                  {"citation_details", Json{{"title_short", "short one"}}}},
                             en, false),
                 QStringLiteral("Short One"));
    }

    void quoting()
    {
        // The third argument is the mark that follows the title. As the title already ends in a
        // stop, the mark is not set twice.
        QCOMPARE(quote(QStringLiteral("A Title."), QStringLiteral("en"), QStringLiteral(".")),
                 QStringLiteral("\u201cA Title.\u201d"));
        // In French the comma stands outside the closing mark, and no-break spaces keep the
        // quotation marks on the same line as the title.
        QCOMPARE(quote(QStringLiteral("A Title"), QStringLiteral("fr"), QStringLiteral(",")),
                 QStringLiteral("\u00ab\u00a0A Title\u00a0\u00bb,"));
        // The question mark already ends the title, so the stop is dropped instead of giving two
        // marks in a row.
        QCOMPARE(quote(QStringLiteral("Why?"), QStringLiteral("en"), QStringLiteral(".")), QStringLiteral("\u201cWhy?\u201d"));
        // Marks such as ";:" at the end of the title are removed even when no following mark is
        // asked for.
        QCOMPARE(quote(QStringLiteral("Title;:"), QStringLiteral("de")), QStringLiteral("\u201eTitle\u201c"));
        // A blank title gives nothing, not even the stop that was passed in.
        QCOMPARE(quote(QStringLiteral(" "), QStringLiteral("en"), QStringLiteral(".")), QString());
    }

    void titles_with_translation()
    {
        const Json source = {{"title", "the art of war & peace"},
                             {"language", "en"},
                             {"title_translation", "savaş ve barış sanatı"},
                             {"title_translation_language", "tr"}};
        // The translation is cased by its own language, so the Turkish text stays as typed beside
        // the English title in capitals.
        QCOMPARE(title_with_translation(source, QStringLiteral("en")),
                 QStringLiteral("The Art of War & Peace [savaş ve barış sanatı]"));
        // The quotation marks enclose the title together with the bracketed translation, and rich
        // mode escapes the ampersand.
        QCOMPARE(title_with_translation(source, QStringLiteral("en"), {.sentence = true, .quote_title = true, .rich = true}),
                 QStringLiteral("\u201cThe art of war &amp; peace [savaş ve barış sanatı]\u201d"));
        // No translation language is given, and the translation is cased as English while the
        // German title keeps its form.
        const Json english_translation = {{"title", "Die Kunst"}, {"language", "de"}, {"title_translation", "the art"}};
        QCOMPARE(title_with_translation(english_translation, QStringLiteral("en")), QStringLiteral("Die Kunst [The Art]"));
    }

    void labels()
    {
        // The edition term is added only where the text has none yet. "2nd Ed" is recognised in
        // spite of its capital, and so is the Japanese word for edition.
        QCOMPARE(edition_label(QStringLiteral("2nd"), QStringLiteral("en")), QStringLiteral("2nd ed."));
        QCOMPARE(edition_label(QStringLiteral("2nd Ed"), QStringLiteral("en")), QStringLiteral("2nd Ed"));
        QCOMPARE(edition_label(QStringLiteral("\u7b2c2\u7248"), QStringLiteral("ja")), QStringLiteral("\u7b2c2\u7248"));
        QCOMPARE(edition_label(QString(), QStringLiteral("en")), QString());

        // One page takes the singular pattern; a range or a list takes the plural. The hyphen in
        // "45-67" becomes an en dash, as in page_range.
        QCOMPARE(locator_text(QStringLiteral("46"), QStringLiteral("en")), QStringLiteral("p. 46"));
        QCOMPARE(locator_text(QStringLiteral("45-67"), QStringLiteral("en")), QStringLiteral("pp. 45\u201367"));
        QCOMPARE(locator_text(QStringLiteral("4, 9"), QStringLiteral("en")), QStringLiteral("pp. 4, 9"));
        QCOMPARE(locator_text(QStringLiteral(""), QStringLiteral("en")), QString());

        const auto status = [](const char* value) {
            return publication_status_label(Json{{"citation_details", Json{{"publication_status", value}}}},
                                            QStringLiteral("en"));
        };
        // Blanks and capitals in the stored status do not matter. A status such as "published"
        // gives an empty label, so nothing is printed for it.
        QCOMPARE(status(" In_Press "), QStringLiteral("in press"));
        QCOMPARE(status("online_first"), QStringLiteral("online first"));
        QCOMPARE(status("published"), QString());
        QCOMPARE(status(""), QString());
    }

    void presentation_clause()
    {
        const auto clause = [](const char* kind, const char* event, const char* locale) {
            return conference_presentation_clause(Json{{"citation_details", Json{{"conference_kind", kind}}}},
                                                  QString::fromUtf8(event), QString::fromUtf8(locale));
        };
        // The kind is lowered for print. "poster" runs straight into the event, while the other
        // kinds below are set off by a comma.
        QCOMPARE(clause("Poster", "ICML 2024", "en"), QStringLiteral("poster presented at ICML 2024"));
        // An empty kind is replaced by the general word for a presentation; an unlisted one such
        // as "keynote" is printed itself.
        QCOMPARE(clause("", "ICML 2024", "en"), QStringLiteral("presentation, presented at ICML 2024"));
        QCOMPARE(clause("keynote", "ICML", "tr"), QStringLiteral("keynote, sunulduğu etkinlik: ICML"));
        // Without an event only the kind is left, with no dangling "presented at".
        QCOMPARE(clause("poster", "", "en"), QStringLiteral("poster"));
    }

    void pattern_with_a_foreign_placeholder_fails()
    {
        // The error appears when the pattern is used and not when the table is loaded, since
        // initTestCase has already accepted the same table.
        QVERIFY_THROWS_EXCEPTION(TermPatternError, locator_text(QStringLiteral("4"), QStringLiteral("fr")));
    }
};

// A core application is enough, as no test opens a window. The moc output must be included below
// because the class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCommon)
#include "test_common.moc"
