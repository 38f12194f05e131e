/*
 * Checks how APA7Engine turns JSON source records into in-text citations, reference entries and
 * pointer notes, and how it completes journal records through a DOI lookup. Table functions supply
 * records as JSON text with the exact string expected, and the matching test parses, formats and
 * compares. A recording log sink backs these checks: an error entry shows that the engine took its
 * fall-back path, so the table tests for formatted entries also require an empty log. The lookup
 * tests install a counting fake in place of the real source of metadata and watch which answers
 * reach the DOI cache. That cache keeps its entries from one test to the next, so each lookup test
 * works with DOIs of its own.
 */
#include "core/log.h"
#include "formats/apa7.h"
#include "formats/apa7_doi_lookup.h"
#include "support/golden.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace velmoran;
using namespace velmoran::formats;
using Json = nlohmann::ordered_json;

namespace {

// The engine's internal text rules, opened up for the tables below.
struct Rules : APA7Engine {
    using APA7Engine::_book_title;
    using APA7Engine::_clean_bracket_artifacts;
    using APA7Engine::_normalize_hyphen_spacing;
    using APA7Engine::_normalize_local_characters;
    using APA7Engine::_normalize_person_part;
    using APA7Engine::_repair_mojibake;
    using APA7Engine::_sentence_case_title;
    using APA7Engine::_title_case_if_all_caps;
};

// A malformed literal throws here instead of producing a null record. The ordered JSON type keeps
// keys in the order they were written.
Json record(const char* text)
{
    return Json::parse(text);
}

// Decodes explicitly as UTF-8 and gives a real QString, which QCOMPARE needs when the other side
// is a QString.
QString q(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// Answers per DOI, with a count of calls; a hook may hold a call to shape its timing.
class FakeLookup final : public DoiMetadataLookup {
public:
    // Counts the call and copies the hook under the lock, then runs the hook with the lock
    // released. Hooks may sleep, wait for another thread or take this same lock themselves;
    // std::mutex is not recursive, so holding it here would deadlock them and would also keep two
    // lookups from overlapping.
    DoiLookupAnswer fetch_metadata(const QString& doi) override
    {
        std::function<DoiLookupAnswer(const QString&, int)> hook;
        int call = 0;
        {
            const std::lock_guard guard(lock);
            // The hash creates a missing counter as zero, so the first call for a DOI passes 1 to
            // the hook. Numbering is per DOI, not overall.
            call = ++calls[doi];
            hook = on_call;
        }
        // A hook's answer is final: the answers table is not consulted after it, so a hook that
        // wants those records has to read them itself.
        if (hook)
            return hook(doi, call);
        const std::lock_guard guard(lock);
        if (answers.contains(doi))
            return {answers.value(doi), false};
        // A DOI without an entry gets a default answer. no_answer_is_kept_too relies on this being
        // stored as "no record" and not being asked for again.
        return {};
    }

    // Reading with value() returns 0 for a DOI never asked for and does not insert it, so checks
    // on the size or keys of calls still see only DOIs that were really looked up.
    int count(const QString& doi)
    {
        const std::lock_guard guard(lock);
        return calls.value(doi);
    }

    // Guards the three members below while formatting threads run. The tests fill answers and
    // on_call before the first formatting call and read the containers directly only when no such
    // thread is left.
    std::mutex lock;
    QHash<QString, int> calls;
    QHash<QString, Json> answers;
    // Receives the DOI and its call number, starting at 1. The hook may throw, which is how a
    // failing registry is imitated.
    std::function<DoiLookupAnswer(const QString&, int)> on_call;
};

// One captured log call. The sink's second argument is dropped, as no test looks at it.
struct LogRecord {
    LogLevel level;
    QString message;
    QString details;
};

// Held both by the sink when it appends and by take_log when it empties the list, since formatting
// also happens on worker threads.
std::mutex log_lock;
std::vector<LogRecord> log_records;

// A journal article that lacks only its pages. With a DOI this one gap is enough to make the
// engine ask for metadata; with a null or empty DOI there is nothing to ask with.
Json journal_missing_pages(const QString& doi)
{
    Json source = record(R"({"authors": [{"last": "Smith", "first": "Ann"}], "year": 2021,
                            "title": "Sleep and memory", "journal": "Sleep", "volume": "4", "issue": "2",
                            "pages": ""})");
    // A null QString becomes an empty string, so the key is present even in the record that stands
    // for "no DOI".
    source["doi"] = doi.toStdString();
    return source;
}

// Builds numbered authors for the long author lists. Numbers are padded to two digits, so n = 7
// gives last name Author07, and the first name Xavier is printed as the initial X.
Json authors_named(int count)
{
    Json authors = Json::array();
    for (int n = 1; n <= count; ++n)
        authors.push_back({{"last", QStringLiteral("Author%1").arg(n, 2, 10, QLatin1Char('0')).toStdString()},
                           {"first", "Xavier"}});
    return authors;
}

// The printed form of authors_named for an inclusive range: 1 to 2 gives "Author01, X., Author02,
// X.". There is no closing connector, so the caller adds the ampersand or the ellipsis.
QString listed_authors(int from, int to)
{
    QStringList names;
    for (int n = from; n <= to; ++n)
        names.append(QStringLiteral("Author%1, X.").arg(n, 2, 10, QLatin1Char('0')));
    return names.join(QStringLiteral(", "));
}

// Rows of the in-text citation table (kept outside the test class, whose file moc reads).
void add_inline_citation_rows()
{
    // Column names must match the QFETCH names in inline_citation, and each row must stream its
    // values in this order. Plain string literals can be streamed into QString columns because
    // QtTest stores a const char pointer as a QString.
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("expected");

    // These are members without the surrounding braces, so rows can append further members that
    // begin with a comma; rec then closes the object. For example smith plus a year becomes one
    // object with the keys authors and year.
    const QString smith = QStringLiteral(R"("authors": [{"last": "Smith", "first": "John"}])");
    const QString pair = QStringLiteral(R"("authors": [{"last": "Smith"}, {"last": "Jones"}])");
    const QString trio = QStringLiteral(R"("authors": [{"last": "Smith"}, {"last": "Jones"}, {"last": "Lee"}])");
    auto rec = [](const QString& body) { return QLatin1Char('{') + body + QLatin1Char('}'); };

    QTest::newRow("one author") << rec(smith + QStringLiteral(R"(, "year": 2020)")) << "" << "" << "(Smith, 2020)";
    // A year stored as text prints like a number. The suffix joins the year directly and the page
    // comes last.
    QTest::newRow("page and suffix") << rec(smith + QStringLiteral(R"(, "year": "2020")")) << "5" << "b"
                                     << "(Smith, 2020b, p. 5)";
    QTest::newRow("two authors") << rec(pair + QStringLiteral(R"(, "year": 2020)")) << "5" << "a"
                                 << "(Smith & Jones, 2020a, p. 5)";
    // citation_language selects the connecting word, here in place of the ampersand of the row
    // above.
    QTest::newRow("two authors, Turkish connector")
        << rec(pair + QStringLiteral(R"(, "year": 2020, "citation_language": "tr")")) << "" << ""
        << "(Smith ve Jones, 2020)";
    QTest::newRow("three authors") << rec(trio + QStringLiteral(R"(, "year": 2020)")) << "" << ""
                                   << "(Smith et al., 2020)";
    // A record with no year key gives n.d., and a locator that is not a number still gets the page
    // label.
    QTest::newRow("three authors, no date, roman page") << rec(trio) << "iv" << "" << "(Smith et al., n.d., p. iv)";
    // With no citation_language the record's language decides, and its case does not matter: RU
    // selects the Russian "and others".
    QTest::newRow("three authors, Russian") << rec(trio + QStringLiteral(R"(, "year": 2020, "language": "RU")"))
                                            << "" << "" << q("(Smith и др., 2020)");
    // A year made of blanks counts as missing. The suffix then needs a hyphen, n.d.-a, whereas
    // after a real year it is attached directly, as in 2020b.
    QTest::newRow("no date with suffix") << rec(smith + QStringLiteral(R"(, "year": "  ")")) << "" << "a"
                                         << "(Smith, n.d.-a)";
    QTest::newRow("German page label") << rec(smith + QStringLiteral(R"(, "year": 2020, "language": "de")"))
                                       << "12" << "" << "(Smith, 2020, S. 12)";
    // citation_language takes precedence over language. If the German language field won, the
    // label would be S. as in the row above; "other" uses the English p. instead.
    QTest::newRow("citation language other is English")
        << rec(smith + QStringLiteral(R"(, "year": 2020, "citation_language": "other", "language": "de")"))
        << "3" << "" << "(Smith, 2020, p. 3)";
    // The locator is not parsed: although S is also the German page label, S12 is printed
    // unchanged after p.
    QTest::newRow("prefixed locator as passed") << rec(smith + QStringLiteral(R"(, "year": 2020)")) << "S12" << ""
                                                << "(Smith, 2020, p. S12)";
    // Without authors the title stands in, cut to its first four words: "and More" is dropped. A
    // title of three words, as in the invalid JSON row below, appears whole.
    QTest::newRow("no authors: short title")
        << rec(QStringLiteral(R"("title": "Deep Learning for Everyone and More", "year": 2020)")) << "" << ""
        << "(\"Deep Learning for Everyone\", 2020)";
    QTest::newRow("no authors, no title") << rec(QStringLiteral(R"("year": 2020)")) << "" << ""
                                          << "(\"Untitled source\", 2020)";
    // An author field that cannot be parsed is treated as having no authors, so the title takes
    // over. This is ordinary handling, not a failure, because the test also requires an empty log.
    QTest::newRow("authors as invalid JSON text")
        << rec(QStringLiteral(R"("authors": "[{not json", "title": "A Short Title", "year": 2020)")) << "" << ""
        << "(\"A Short Title\", 2020)";
    // The backslashes survive the raw literal and are consumed by the JSON parser, so the field
    // value is itself the text of a JSON array, which the engine parses a second time.
    QTest::newRow("authors as JSON text") << rec(QStringLiteral(R"("authors": "[{\"last\": \"Doe\"}]", "year": 2020)"))
                                          << "" << "" << "(Doe, 2020)";
    // An author object with nothing in it still counts as an author and prints Unknown. Only a
    // record with no authors falls through to the title.
    QTest::newRow("author with both parts empty")
        << rec(QStringLiteral(R"("authors": [{"last": "", "first": null}], "year": 2020)")) << "" << ""
        << "(Unknown, 2020)";
    // Items are dropped before the authors are counted. The three entries leave one author, so
    // there is no "et al.".
    QTest::newRow("items that are not objects are skipped")
        << rec(QStringLiteral(R"("authors": ["Smith", 3, {"last": "Jones"}], "year": 2020)")) << "" << ""
        << "(Jones, 2020)";
    QTest::newRow("first name only") << rec(QStringLiteral(R"("authors": [{"first": "Plato"}], "year": 2020)"))
                                     << "" << "" << "(Plato, 2020)";
    QTest::newRow("last name in capitals") << rec(QStringLiteral(R"("authors": [{"last": "SMITH", "first": "JOHN"}], "year": 2020)"))
                                           << "" << "" << "(Smith, 2020)";
    // The lower-case c means the name is not entirely in capitals, so it is left alone, unlike
    // SMITH in the row above.
    QTest::newRow("mixed case kept") << rec(QStringLiteral(R"("authors": [{"last": "McDONALD"}], "year": 2020)"))
                                     << "" << "" << "(McDONALD, 2020)";
    QTest::newRow("dotted capital I") << rec(QStringLiteral(R"("authors": [{"last": "SELİM", "first": "AYŞE"}], "year": 2020)"))
                                      << "" << "" << "(Selim, 2020)";
    // The letter ü is the two UTF-8 bytes C3 BC; read one byte at a time as Latin-1 they show as Ã
    // and ¼. The repair joins them again before the name is printed.
    QTest::newRow("mojibake name") << rec(QStringLiteral(R"("authors": [{"last": "MÃ¼ller"}], "year": 2020)"))
                                   << "" << "" << q("(Müller, 2020)");
    QTest::newRow("kanji name") << rec(QStringLiteral(R"("authors": [{"last": "山田", "first": "太郎"}], "year": 2020)"))
                                << "" << "" << q("(山田, 2020)");
}

// Rows of the reference entry table, plain and HTML.
void add_reference_entry_rows()
{
    // One record is checked in two renderings, plain text with asterisks for italics and HTML. The
    // column names must match those fetched in reference_entry.
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("html");

    // Stores the record as JSON text, which the test parses again; key order survives the round
    // trip. The char pointers are copied into QStrings before row returns, so callers may pass
    // pointers into temporaries.
    auto row = [](const char* name, const Json& source, const char* suffix, const char* plain, const char* html) {
        QTest::newRow(name) << QString::fromStdString(source.dump()) << q(suffix) << q(plain) << q(html);
    };

    // The base case for the journal layout: the title goes to sentence case, Mary Ann becomes M.
    // A., journal and volume are italic but the issue is not, the page hyphen becomes an en dash,
    // and a bare DOI gains the resolver prefix.
    row("journal article",
        record(R"({"authors": [{"last": "Smith", "first": "John"}, {"last": "Jones", "first": "Mary Ann"}],
                   "year": 2020, "title": "The Effects Of Sleep On Memory", "journal": "Journal of Sleep Research",
                   "volume": "12", "issue": "3", "pages": "45-67", "doi": "10.1000/xyz"})"),
        "",
        "Smith, J., & Jones, M. A. (2020). The effects of sleep on memory. *Journal of Sleep Research*, *12*(3), "
        "45–67. https://doi.org/10.1000/xyz",
        "Smith, J., &amp; Jones, M. A. (2020). The effects of sleep on memory. <i>Journal of Sleep Research</i>, "
        "<i>12</i>(3), 45–67. https://doi.org/10.1000/xyz");
    // A blank source_type selects the journal layout. The HTML column would show a doubled escape,
    // such as an ampersand escaped twice, if the parts were escaped before and again after being
    // joined.
    row("empty type is a journal, ampersands and markup escaped once",
        record(R"({"source_type": " ", "authors": [{"last": "Smith & Wesson", "first": "J"}], "year": 2020,
                   "title": "Cats & Dogs <Review>", "journal": "A&B", "volume": "1", "issue": "2", "pages": "5"})"),
        "b",
        "Smith & Wesson, J. (2020b). Cats & dogs <review>. *A&B*, *1*(2), 5.",
        "Smith &amp; Wesson, J. (2020b). Cats &amp; dogs &lt;review&gt;. <i>A&amp;B</i>, <i>1</i>(2), 5.");
    // Equal ends collapse to one page once the blanks around the hyphen are ignored: "5 - 5"
    // prints as 5.
    row("same page twice",
        record(R"({"authors": [{"last": "Lee", "first": "K"}], "year": 2019, "title": "T", "journal": "J",
                   "volume": "1", "issue": "1", "pages": "5 - 5"})"),
        "", "Lee, K. (2019). T. *J*, *1*(1), 5.", "Lee, K. (2019). T. <i>J</i>, <i>1</i>(1), 5.");
    // Both ends carry the letter e, so this is a true range and gets an en dash. In the next row
    // only the first part has the letter, and e0123-4 stays one identifier with its hyphen.
    row("pages sharing a letter prefix form a range",
        record(R"({"authors": [{"last": "Lee", "first": "K"}], "year": 2019, "title": "T", "journal": "J",
                   "volume": "1", "issue": "1", "pages": "e12-e18"})"),
        "", "Lee, K. (2019). T. *J*, *1*(1), e12–e18.", "Lee, K. (2019). T. <i>J</i>, <i>1</i>(1), e12–e18.");
    row("an article identifier keeps its hyphen",
        record(R"({"authors": [{"last": "Lee", "first": "K"}], "year": 2019, "title": "T", "journal": "J",
                   "volume": "1", "issue": "1", "pages": "e0123-4"})"),
        "", "Lee, K. (2019). T. *J*, *1*(1), e0123-4.", "Lee, K. (2019). T. <i>J</i>, <i>1</i>(1), e0123-4.");
    // The em dash in the input is also accepted as a range mark and comes out as an en dash. With
    // no volume, the issue in parentheses follows a comma.
    row("issue without volume, English",
        record(R"({"authors": [{"last": "Lee", "first": "K"}], "year": 2019, "title": "T", "journal": "J",
                   "issue": "3", "pages": "1—9"})"),
        "", "Lee, K. (2019). T. *J*, (3), 1–9.", "Lee, K. (2019). T. <i>J</i>, (3), 1–9.");
    // The Turkish form puts the issue straight after the journal name with a space and no comma,
    // unlike the English row above.
    row("issue without volume, Turkish",
        record(R"({"authors": [{"last": "Lee", "first": "K"}], "year": 2019, "title": "T", "journal": "J",
                   "issue": "3", "citation_language": "tr", "source_language": "tr"})"),
        "", "Lee, K. (2019). T. *J* (3).", "Lee, K. (2019). T. <i>J</i> (3).");
    // Surrounding blanks are trimmed and the older dx host is recognised in any case. Only the
    // prefix is rewritten; the DOI itself keeps its capitals, ABC.
    row("DOI stored as a resolver link",
        record(R"({"authors": [{"last": "Lee", "first": "K"}], "year": 2019, "title": "T", "journal": "J",
                   "volume": "1", "issue": "1", "pages": "2", "doi": " HTTPS://DX.DOI.ORG/10.1000/ABC "})"),
        "", "Lee, K. (2019). T. *J*, *1*(1), 2. https://doi.org/10.1000/ABC",
        "Lee, K. (2019). T. <i>J</i>, <i>1</i>(1), 2. https://doi.org/10.1000/ABC");
    row("DOI with a doi: prefix",
        record(R"({"authors": [{"last": "Lee", "first": "K"}], "year": 2019, "title": "T", "journal": "J",
                   "volume": "1", "issue": "1", "pages": "2", "doi": "doi:10.1000/abc"})"),
        "", "Lee, K. (2019). T. *J*, *1*(1), 2. https://doi.org/doi:10.1000/abc",
        "Lee, K. (2019). T. <i>J</i>, <i>1</i>(1), 2. https://doi.org/doi:10.1000/abc");
    // The type is matched without regard to case, and the missing journal and pages leave no stray
    // commas or empty italics behind.
    row("report without journal",
        record(R"({"source_type": "Report", "authors": [{"last": "Who", "first": "Ann"}], "year": 2021,
                   "title": "Annual Report"})"),
        "", "Who, A. (2021). Annual report.", "Who, A. (2021). Annual report.");
    // Pages are still printed, with an en dash, although volume and issue are not. The inner
    // capitals of TUGboat survive sentence case.
    row("report: volume and issue its form does not show are left out",
        record(R"({"source_type": "report", "authors": [{"last": "Who", "first": "Ann"}], "year": 2021,
                   "title": "The TUGboat macros", "volume": "0", "issue": "0", "pages": "901-907"})"),
        "", "Who, A. (2021). The TUGboat macros. 901–907.", "Who, A. (2021). The TUGboat macros. 901–907.");
    // The in-text citation shortens a title that replaces authors to four words; the reference
    // entry does not. An unknown type still prints the journal in italics, and a journal name in
    // capitals becomes title case, with Of capitalised too.
    row("unknown type, no authors: the whole title opens the entry",
        record(R"({"source_type": "dataset", "year": 2021, "title": "A Very Long Dataset Title Here",
                   "journal": "JOURNAL OF DATA"})"),
        "",
        "A very long dataset title here. (2021). *Journal Of Data*.",
        "A very long dataset title here. (2021). <i>Journal Of Data</i>.");
    row("Turkish journal name in capitals",
        record(R"({"authors": [{"last": "Kaya", "first": "Ali"}], "year": 2018, "title": "Bir çalışma",
                   "journal": "TURKIYE ARASTIRMALARI", "volume": "3", "issue": "1", "pages": "1",
                   "language": "tr"})"),
        "", "Kaya, A. (2018). Bir çalışma. *Türkiye Arastirmalari*, *3*(1), 1.",
        "Kaya, A. (2018). Bir çalışma. <i>Türkiye Arastirmalari</i>, <i>3</i>(1), 1.");
    // The translation is printed because its language equals the citation language and differs
    // from the source language. It is sentence-cased by the rules of its own language, while the
    // Turkish title keeps its form.
    row("translated title in brackets",
        record(R"({"authors": [{"last": "Kaya", "first": "Ali"}], "year": 2018, "title": "Eğitim Üzerine",
                   "journal": "J", "volume": "3", "issue": "1", "pages": "1", "source_language": "tr",
                   "citation_language": "en", "title_translation": "ON EDUCATION",
                   "title_translation_language": "en"})"),
        "", "Kaya, A. (2018). Eğitim Üzerine [On education]. *J*, *3*(1), 1.",
        "Kaya, A. (2018). Eğitim Üzerine [On education]. <i>J</i>, <i>3</i>(1), 1.");
    // The translation is German, which is neither the source language nor the citation language,
    // so the brackets are left out altogether.
    row("translation in a third language is not printed",
        record(R"({"authors": [{"last": "Kaya", "first": "Ali"}], "year": 2018, "title": "Eğitim",
                   "source_type": "book", "publisher": "P", "source_language": "tr", "citation_language": "en",
                   "title_translation": "Bildung", "title_translation_language": "de"})"),
        "", "Kaya, A. (2018). Eğitim. P.", "Kaya, A. (2018). Eğitim. P.");
    // With only language set, the source counts as being in the citation language, so there is
    // nothing to translate for the reader.
    row("a source in the citation language never shows its translation",
        record(R"({"authors": [{"last": "Kaya", "first": "Ali"}], "year": 2018, "title": "Education",
                   "source_type": "book", "publisher": "P", "language": "en", "title_translation": "Eğitim"})"),
        "", "Kaya, A. (2018). Education. P.", "Kaya, A. (2018). Education. P.");
    // The code xx is not known, so the translation is taken to be in the citation language,
    // English, and is shown. Its brackets come before those of the thesis type.
    row("translation language falls back to the citation language",
        record(R"({"authors": [{"last": "Kaya", "first": "Ali"}], "year": 2018, "title": "Savaş ve Barış",
                   "source_type": "thesis", "thesis_type": "Doctoral dissertation", "publisher": "Ankara University",
                   "source_language": "tr", "citation_language": "en", "title_translation": "war & peace",
                   "title_translation_language": "xx"})"),
        "", "Kaya, A. (2018). Savaş ve Barış [war & peace] [Doctoral dissertation]. Ankara University.",
        "Kaya, A. (2018). Savaş ve Barış [war &amp; peace] [Doctoral dissertation]. Ankara University.");
    // A hyphenated first name gives two initials, Jean-Paul to J. P., and a book without a
    // publisher says so in words instead of leaving a gap.
    row("book, no italics",
        record(R"({"source_type": "book", "authors": [{"last": "Doe", "first": "Jean-Paul"}], "year": 2010,
                   "title": "THE ART OF WAR"})"),
        "", "Doe, J. P. (2010). The art of war. Unknown publisher.",
        "Doe, J. P. (2010). The art of war. Unknown publisher.");
    // Japanese names are written last name then first name, with no comma, space or initial, and
    // the title gets Japanese book quotation marks.
    row("Japanese book",
        record(R"({"source_type": "book", "authors": [{"last": "山田", "first": "太郎"}], "year": 2018,
                   "title": "日本の歴史", "publisher": "岩波書店", "source_language": "ja"})"),
        "", "山田太郎. (2018). 『日本の歴史』. 岩波書店.", "山田太郎. (2018). 『日本の歴史』. 岩波書店.");
    // The placeholder is removed together with its extra blank. The ampersand in the editor field
    // is what selects the plural Eds.; page ranges in a chapter keep their hyphen, unlike those of
    // the journal layout.
    row("chapter with two editors",
        record(R"({"source_type": "chapter", "authors": [{"last": "Smith", "first": "J"}], "year": 2019,
                   "title": "A Chapter [N/A] Title", "journal": "The Book", "editor": " A. Editor & B. Editor ",
                   "pages": "10-20", "publisher": "Pub"})"),
        "",
        "Smith, J. (2019). A Chapter Title. In A. Editor & B. Editor (Eds.), The Book (pp. 10-20). Pub.",
        "Smith, J. (2019). A Chapter Title. In A. Editor &amp; B. Editor (Eds.), The Book (pp. 10-20). Pub.");
    // The citation language changes the opening word and the page label, and a single editor gives
    // Ed. The page label is the same for one page as for several.
    row("chapter with one editor, Turkish labels",
        record(R"({"source_type": "chapter", "authors": [{"last": "Smith", "first": "J"}], "year": 2019,
                   "title": "Bölüm", "journal": "Kitap", "editor": "A. Editor", "pages": "3",
                   "citation_language": "tr", "source_language": "tr"})"),
        "", "Smith, J. (2019). Bölüm. İçinde A. Editor (Ed.), Kitap (ss. 3). Unknown publisher.",
        "Smith, J. (2019). Bölüm. İçinde A. Editor (Ed.), Kitap (ss. 3). Unknown publisher.");
    // Splitting the editor field at its ampersands leaves no name, and there is no book title
    // either, so the whole "In" part disappears.
    row("chapter whose editor field is ampersands",
        record(R"({"source_type": "chapter", "authors": [{"last": "Smith", "first": "J"}], "year": 2019,
                   "title": "Ch", "editor": "& &"})"),
        "", "Smith, J. (2019). Ch. Unknown publisher.", "Smith, J. (2019). Ch. Unknown publisher.");
    // The question mark ends the title, so no full stop is added before the bracket. The HTML
    // escape covers the apostrophe as well as ampersands and angle brackets.
    row("thesis without type",
        record(R"({"source_type": "thesis", "authors": [{"last": "Doe", "first": "J"}], "year": 2020,
                   "title": "My Thesis?"})"),
        "", "Doe, J. (2020). My Thesis? [Master's thesis]. Unknown university.",
        "Doe, J. (2020). My Thesis? [Master&#x27;s thesis]. Unknown university.");
    row("conference",
        record(R"({"source_type": "conference", "authors": [{"last": "Doe", "first": "J"}], "year": 2020,
                   "title": "Paper?", "journal": "Conf X", "pages": "1-10", "language": "fr"})"),
        "", "Doe, J. (2020). Paper? Conf X Proceedings, 1-10.", "Doe, J. (2020). Paper? Conf X Proceedings, 1-10.");
    // The day comes from publication_date, while the suffix stays with the year: 2020a, May 17.
    // The ampersand in the URL is escaped only in the HTML form.
    row("web page with URL and access date",
        record(R"({"source_type": "website", "authors": [{"last": "Doe", "first": "J"}], "year": 2020,
                   "publication_date": "2020-05-17", "title": "Page", "journal": "Site",
                   "url": "https://example.org/a?b=1&c=2", "accessed_date": "2024-01-02"})"),
        "a", "Doe, J. (2020a, May 17). Page. Site. https://example.org/a?b=1&c=2 Retrieved 2024-01-02",
        "Doe, J. (2020a, May 17). Page. Site. https://example.org/a?b=1&amp;c=2 Retrieved 2024-01-02");
    // There is no year field here, so the year as well as the month and day must come from
    // publication_date, and one-digit parts are accepted.
    row("newspaper",
        record(R"({"source_type": "newspaper", "authors": [{"last": "Doe", "first": "J"}],
                   "publication_date": "2020/5/7", "title": "Headline", "journal": "The Times", "pages": "A1"})"),
        "", "Doe, J. (2020, May 7). Headline. The Times, A1.", "Doe, J. (2020, May 7). Headline. The Times, A1.");
    row("encyclopedia",
        record(R"({"source_type": "encyclopedia", "authors": [{"last": "Doe", "first": "J"}], "year": 2020,
                   "title": "Entry", "journal": "Big Encyclopedia", "publisher": "Pub"})"),
        "", "Doe, J. (2020). Entry. In Big Encyclopedia. Pub.", "Doe, J. (2020). Entry. In Big Encyclopedia. Pub.");
    // Twenty is the largest count that is listed in full, with an ampersand before the last. The
    // buffers behind qPrintable live until the end of this call, which is long enough because row
    // copies them.
    row("twenty authors",
        Json{{"source_type", "book"}, {"authors", authors_named(20)}, {"year", 2020}, {"title", "T"},
             {"publisher", "P"}},
        "", qPrintable(listed_authors(1, 19) + QStringLiteral(", & Author20, X. (2020). T. P.")),
        qPrintable(listed_authors(1, 19) + QStringLiteral(", &amp; Author20, X. (2020). T. P.")));
    // From twenty-one on, the first nineteen names are followed by an ellipsis and the last one
    // with no ampersand, so Author20 does not appear. Together with the row above this pins the
    // limit from both sides.
    row("twenty-one authors",
        Json{{"source_type", "book"}, {"authors", authors_named(21)}, {"year", 2020}, {"title", "T"},
             {"publisher", "P"}},
        "", qPrintable(listed_authors(1, 19) + QStringLiteral(", ... Author21, X. (2020). T. P.")),
        qPrintable(listed_authors(1, 19) + QStringLiteral(", ... Author21, X. (2020). T. P.")));
    // The Turkish connector replaces both the comma and the ampersand before the last author.
    row("three authors joined by a word",
        record(R"({"source_type": "book", "authors": [{"last": "Ak", "first": "A"}, {"last": "Bal", "first": "B"},
                   {"last": "Can", "first": "C"}], "year": 2020, "title": "T", "publisher": "P",
                   "citation_language": "tr"})"),
        "", "Ak, A., Bal, B. ve Can, C. (2020). T. P.", "Ak, A., Bal, B. ve Can, C. (2020). T. P.");
    // With no first name there is no comma or initial, and the missing year again puts a hyphen
    // before the suffix.
    row("author with a last name only",
        record(R"({"source_type": "book", "authors": [{"last": "Plato"}], "title": "T", "publisher": "P"})"),
        "a", "Plato. (n.d.-a). T. P.", "Plato. (n.d.-a). T. P.");
    row("author with a first name only",
        record(R"({"source_type": "book", "authors": [{"first": "Aristotle"}], "year": 2001, "title": "T",
                   "publisher": "P"})"),
        "", "Aristotle. (2001). T. P.", "Aristotle. (2001). T. P.");
}

} // namespace

// Holds the slots that QtTest finds by name and runs: initTestCase and cleanupTestCase once around
// the whole run, cleanup after each test function or table row, and each _data slot before the
// test of the same name.
class TestApa7 : public QObject {
    Q_OBJECT

private:
    // Hands the fake to the engine and also returns it, so the test can set answers and read
    // counts after installation. cleanup takes it out again.
    std::shared_ptr<FakeLookup> install_fake()
    {
        auto fake = std::make_shared<FakeLookup>();
        set_doi_metadata_lookup(fake);
        return fake;
    }

    // Returns the captured records and leaves the list empty in one locked step. Calling it
    // without using the result discards whatever earlier tests logged.
    static std::vector<LogRecord> take_log()
    {
        const std::lock_guard guard(log_lock);
        return std::exchange(log_records, {});
    }

private Q_SLOTS:
    // Installs the recording sink. It is also called directly by failure_gives_logged_fall_back,
    // after that test has put a throwing sink in its place.
    void initTestCase()
    {
        logging::set_sink([](LogLevel level, const QString&, const QString& message, const QString& details) {
            const std::lock_guard guard(log_lock);
            log_records.push_back({level, message, details});
        });
    }

    // The sink writes to globals of this file, so it is detached before those are destroyed at
    // exit.
    void cleanupTestCase() { logging::detach_sink(); }

    // Runs even when a check has failed. It removes the engine's reference to a fake whose hook
    // may have captured local variables of the finished test by reference.
    void cleanup() { set_doi_metadata_lookup(nullptr); }

    void inline_citation_data()
    {
        add_inline_citation_rows();
    }

    void inline_citation()
    {
        QFETCH(QString, source);
        QFETCH(QString, page);
        QFETCH(QString, suffix);
        QFETCH(QString, expected);
        QCOMPARE(APA7Engine::format_inline(Json::parse(source.toStdString()), page, suffix), expected);
        // A failure inside the engine is logged and answered with a fall-back string, so an empty
        // log shows that the expected text came from the normal path.
        QVERIFY(take_log().empty());
    }

    void reference_entry_data()
    {
        add_reference_entry_rows();
    }

    void reference_entry()
    {
        QFETCH(QString, source);
        QFETCH(QString, suffix);
        QFETCH(QString, plain);
        QFETCH(QString, html);
        const Json parsed = Json::parse(source.toStdString());
        QCOMPARE(APA7Engine::format_bibliography(parsed, suffix), plain);
        QCOMPARE(APA7Engine::format_bibliography_html(parsed, suffix), html);
        // The HTML flag on the plain function must give exactly what the dedicated HTML function
        // gives.
        QCOMPARE(APA7Engine::format_bibliography(parsed, suffix, true), html);
        QVERIFY(take_log().empty());
    }

    void dated_entry_data()
    {
        // The last column holds only what stands between the parentheses; dated_entry builds the
        // rest of the entry around it.
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("printed");

        // The suffix belongs to the year, so it goes before the month and not at the end.
        QTest::newRow("full date") << "2020-05-17" << "en" << "a" << "2020a, May 17";
        QTest::newRow("year and month") << "2020-05" << "en" << "" << "2020, May";
        QTest::newRow("year only") << "2020" << "en" << "b" << "2020b";
        // Slashes work like hyphens and one-digit parts are accepted. Only the month name follows
        // the language; the order of year, month and day stays the same.
        QTest::newRow("slashes, one digit") << "2020/3/5" << "de" << "" << q("2020, März 5");
        QTest::newRow("leap day") << "2020-02-29" << "fr" << "" << q("2020, février 29");
        QTest::newRow("Japanese month") << "2020-12-01" << "ja" << "" << q("2020, 12月 1");
        // Text that is not a date is printed as it stands, and the suffix a is left out, since
        // there is no parsed year to attach it to.
        QTest::newRow("free text, no suffix") << "Spring 2020" << "en" << "a" << "Spring 2020";
        // Values that look like dates but do not exist are handled as free text: they are neither
        // corrected nor shortened to the year, and they lose the suffix too.
        QTest::newRow("month and day out of range") << "2020-13-45" << "en" << "a" << "2020-13-45";
        // The counterpart of the leap day row: 2020 has a 29 February, 2021 does not, so the check
        // has to know the year.
        QTest::newRow("no 29 February") << "2021-02-29" << "en" << "" << "2021-02-29";
        QTest::newRow("month out of range") << "2020-13" << "en" << "" << "2020-13";
        QTest::newRow("month zero") << "2020-00-10" << "en" << "" << "2020-00-10";
        // Both separators must be the same, otherwise the value is free text.
        QTest::newRow("mixed separators") << "2020-05/17" << "en" << "" << "2020-05/17";
        // An empty date hands over to the year field of the record, 1999, and the suffix is
        // attached again.
        QTest::newRow("empty: the year rule") << "" << "en" << "c" << "1999c";
    }

    void dated_entry()
    {
        QFETCH(QString, date);
        QFETCH(QString, language);
        QFETCH(QString, suffix);
        QFETCH(QString, printed);
        // The year field differs from every year in the date column, so an entry that prints 1999
        // although a date was given is caught.
        Json source = record(R"({"source_type": "newspaper", "authors": [{"last": "Doe", "first": "J"}],
                                 "year": 1999, "title": "Headline", "journal": "Paper"})");
        source["publication_date"] = date.toStdString();
        source["citation_language"] = language.toStdString();
        QCOMPARE(APA7Engine::format_bibliography(source, suffix),
                 QStringLiteral("Doe, J. (%1). Headline. Paper.").arg(printed));
    }

    void pointer_note()
    {
        // The name and the title are both given in capitals and must both be normalised, and the
        // suffix follows the year without a space.
        QCOMPARE(APA7Engine::format_footnote(record(R"({"authors": [{"last": "SMITH", "first": "JOHN"}], "year": 2020,
                                                        "title": "THE BIG BOOK"})"), QStringLiteral("a")),
                 QStringLiteral("See: Smith (2020a). The big book."));
        // The same title appears twice in different forms: as the label it is cut to four words
        // and keeps its capitals, as the title it is complete and in sentence case.
        QCOMPARE(APA7Engine::format_footnote(record(R"({"title": "The Big Book Of Small Things"})")),
                 QStringLiteral("See: The Big Book Of (n.d.). The big book of small things."));
        // An empty record is valid input: label, year and title each fall back to their own
        // default.
        QCOMPARE(APA7Engine::format_footnote(record("{}")), QStringLiteral("See: Untitled source (n.d.). Untitled source."));
    }

    void sentence_case_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");

        // A title in capitals gives no hint about which words are names, so COVID-19 and EU have
        // to be recognised as words that keep their capitals.
        QTest::newRow("capitals with acronyms") << "THE IMPACT OF COVID-19 ON THE EU ECONOMY" << "en"
                                                << "The impact of COVID-19 on the EU economy";
        // Most words start with a capital, so the title is taken as headline case and lowered. The
        // first word after the colon and the name China stay capitalised.
        QTest::newRow("headline case with colon") << "Trade Policy In China: A New Approach" << "en"
                                                  << "Trade policy in China: A new approach";
        // Here lower-case words show that the capitals are deliberate, so World is not lowered.
        QTest::newRow("already sentence case") << "Trade policy in China and the World" << "en"
                                               << "Trade policy in China and the World";
        QTest::newRow("digits in a word") << "The 2nd World War In Europe" << "en" << "The 2nd world war in Europe";
        QTest::newRow("inner capital kept") << "Using The iPhone In Class" << "en" << "Using the iPhone in class";
        QTest::newRow("apostrophe word kept") << "Why McDonald's Wins" << "en" << "Why McDonald's wins";
        QTest::newRow("hyphen spacing mended") << "COVID - 19 IN TURKEY" << "en" << "COVID-19 in Turkey";
        // The number takes the first position, so the word after it is lowered and does not
        // inherit the opening capital.
        QTest::newRow("starts with a digit") << "2020 ELECTION RESULTS" << "en" << "2020 election results";
        // The opening capital goes to the first letter after the quotation mark.
        QTest::newRow("opening quote") << "\"THE BEST\" OF TIMES" << "en" << "\"The best\" of times";
        // Both spellings fall under one key that ignores case, and the form seen last is used for
        // every occurrence, so the first word changes from iPhone to IPhone as well.
        QTest::newRow("later key replaces the form") << "iPhone And IPhone" << "en" << "IPhone and IPhone";
        // The proper noun is recognised although a suffix follows the apostrophe; the noun keeps
        // its capital and the suffix is lowered.
        QTest::newRow("proper noun with suffix, Turkish") << q("TÜRKİYE'DE EĞİTİM POLİTİKALARI") << "tr"
                                                          << q("Türkiye'de eğitim politikalari");
        QTest::newRow("Turkish proper noun with leading i") << q("İNGİLİZCE VE FRANSIZCA ÖĞRETİMİ") << "tr"
                                                            << q("İngilizce ve fransizca öğretimi");
        QTest::newRow("Turkish word repair") << "TURKIYE RAPORU" << "tr" << q("Türkiye raporu");
        QTest::newRow("Russian") << q("РОССИЯ И ЕВРОПА") << "ru" << q("Россия и Европа");
        QTest::newRow("Spanish") << q("LA HISTORIA DE ESPAÑA") << "es" << q("La historia de España");
        // Only the elided L gets the opening capital; histoire after the apostrophe counts as a
        // separate word and is lowered.
        QTest::newRow("French elision") << "L'HISTOIRE DE FRANCE" << "fr" << "L'histoire de France";
        // German nouns take capitals, but a title in capitals does not show which words are nouns,
        // so each word is capitalised. The mixed-case title in the next row already carries that
        // information and is kept.
        QTest::newRow("German capitals") << "DIE DEUTSCHE GESCHICHTE" << "de" << "Die Deutsche Geschichte";
        QTest::newRow("German mixed case") << "Die deutsche Geschichte" << "de" << "Die deutsche Geschichte";
        // Titles in Japanese, Chinese and "other" are returned without any change of case,
        // including their Latin words.
        QTest::newRow("Japanese unchanged") << q("日本の歴史 AND MORE") << "ja" << q("日本の歴史 AND MORE");
        QTest::newRow("Chinese unchanged") << "THE TITLE" << "zh" << "THE TITLE";
        QTest::newRow("other unchanged") << "THE TITLE" << "other" << "THE TITLE";
        // If removing the placeholder leaves nothing, the default title is used. In the next row
        // text remains, so only the gap is closed.
        QTest::newRow("placeholder alone") << "[N/A]" << "en" << "Untitled source";
        QTest::newRow("placeholder inside") << "a study  [null]  of things" << "en" << "a study of things";
        QTest::newRow("no word tokens") << "2020 - 2021" << "en" << "2020 - 2021";
        // The letter œ is lower case, so the damaged title does not count as all capitals. The
        // bytes must be rejoined to Ü before the case of the title is judged.
        QTest::newRow("mojibake repaired first") << q("MÃœNCHEN UND BERLIN") << "en" << q("München und berlin");
    }

    void sentence_case()
    {
        QFETCH(QString, title);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        QCOMPARE(Rules::_sentence_case_title(title, language), expected);
    }

    void name_and_journal_rules()
    {
        QCOMPARE(Rules::_normalize_person_part(q("SELİM")), QStringLiteral("Selim"));
        // The blanks around the name go, and a capital is set after the hyphen; the next line
        // checks the same for the apostrophe.
        QCOMPARE(Rules::_normalize_person_part(QStringLiteral(" JEAN-PAUL ")), QStringLiteral("Jean-Paul"));
        QCOMPARE(Rules::_normalize_person_part(QStringLiteral("O'NEIL")), QStringLiteral("O'Neil"));
        QCOMPARE(Rules::_normalize_person_part(QStringLiteral("McDonald")), QStringLiteral("McDonald"));
        QCOMPARE(Rules::_normalize_person_part(q("山田")), q("山田"));
        // The Turkish word repair does not reach personal names: TURKIYE changes only its case
        // here, while as a title or journal word in Turkish it becomes Türkiye.
        QCOMPARE(Rules::_normalize_person_part(QStringLiteral("TURKIYE")), QStringLiteral("Turkiye"));

        // Small words are capitalised as well. The mixed-case name on the next line is left alone,
        // so Of appears only when the input was in capitals.
        QCOMPARE(Rules::_title_case_if_all_caps(QStringLiteral("JOURNAL OF HEALTH")), QStringLiteral("Journal Of Health"));
        QCOMPARE(Rules::_title_case_if_all_caps(QStringLiteral("Journal of Health")), QStringLiteral("Journal of Health"));
        QCOMPARE(Rules::_title_case_if_all_caps(q("İSTANBUL ÜNİVERSİTESİ DERGİSİ"), QStringLiteral("tr")),
                 q("İstanbul Üniversitesi Dergisi"));
        // Of the two words only the first is in the repair list and regains its Ü.
        QCOMPARE(Rules::_title_case_if_all_caps(QStringLiteral("UNIVERSITESI DERGISI"), QStringLiteral("tr")),
                 q("Üniversitesi Dergisi"));
        // One Japanese character is enough to leave the whole name alone, even though its Latin
        // word is in capitals.
        QCOMPARE(Rules::_title_case_if_all_caps(q("日本 JOURNAL")), q("日本 JOURNAL"));

        // The default title replaces the blank one before the quotation marks are added, so they
        // never enclose nothing.
        QCOMPARE(Rules::_book_title(QStringLiteral("  "), QStringLiteral("ja")), q("『Untitled source』"));
    }

    void repair_and_clean_up_data()
    {
        // The rule column selects the function under test. The language matters only for the
        // "local" rows, as the other two functions take none.
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");

        QTest::newRow("Turkish words as Turkish") << "local" << "Turkiye Universitesi, Kibris" << "tr"
                                                  << q("Türkiye Üniversitesi, Kıbrıs");
        // A word in capitals gets its replacement in capitals, with the dotted İ. The apostrophe
        // ends the word, so the suffix does not prevent the match.
        QTest::newRow("Turkish words in capitals") << "local" << "TURKIYE'DE FAKULTESI" << "tr"
                                                   << q("TÜRKİYE'DE FAKÜLTESİ");
        // Both words begin with a listed form but run on without a break, so they are not touched.
        QTest::newRow("only whole words") << "local" << "Turkiyeli Fakultesinde" << "tr" << "Turkiyeli Fakultesinde";
        QTest::newRow("case-sensitive words") << "local" << "turkiye" << "tr" << "turkiye";
        QTest::newRow("not Turkish, not repaired") << "local" << "Turkiye" << "en" << "Turkiye";
        QTest::newRow("mojibake before the words") << "local" << "Turkiye Ã¼" << "tr" << q("Türkiye ü");
        // Blanks around a hyphen are closed only between a letter and a digit, in either order.
        // The rows for two words and for two digits show that dashes and subtractions keep their
        // spacing.
        QTest::newRow("letter then digit") << "hyphen" << "COVID - 19" << "" << "COVID-19";
        QTest::newRow("digit then letter") << "hyphen" << "19 -\tB" << "" << "19-B";
        QTest::newRow("Turkish and Cyrillic letters") << "hyphen" << q("Ç - 5 and Б -5") << "" << q("Ç-5 and Б-5");
        QTest::newRow("between words") << "hyphen" << "well - known" << "" << "well - known";
        QTest::newRow("between digits") << "hyphen" << "1 - 2" << "" << "1 - 2";
        // The letters accepted next to the hyphen form a fixed set that contains Turkish and
        // Cyrillic letters but not é, so this spacing stays.
        QTest::newRow("letter outside the set") << "hyphen" << q("é - 5") << "" << q("é - 5");
        QTest::newRow("placeholders in any case") << "brackets" << "  Title [NA] here [None]  " << ""
                                                  << "Title here";
        // The placeholder is taken out although a letter follows it directly, and the blank before
        // it is enough to keep A and B apart.
        QTest::newRow("placeholder glued") << "brackets" << "A [n/a]B [as]" << "" << "A B";
        QTest::newRow("other brackets stay") << "brackets" << "[other]  stays" << "" << "[other] stays";
        // The control characters U+001C and U+0085 count as white space here, so each run that
        // contains them shrinks to one ordinary blank.
        QTest::newRow("shared white space") << "brackets" << QStringLiteral("x\u001c[null]\u001cy\u0085z") << ""
                                            << "x y z";
        // The order of steps matters: before the placeholder is removed a bracket stands next to
        // the hyphen, so the rule for letter and digit would find no letter there.
        QTest::newRow("hyphen mended after clean-up") << "brackets" << "COVID [null] - 19" << "" << "COVID-19";
    }

    void repair_and_clean_up()
    {
        QFETCH(QString, rule);
        QFETCH(QString, input);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        // The last branch takes every other value, so a misspelt rule name in the table would run
        // the bracket rule.
        if (rule == QLatin1String("local"))
            QCOMPARE(Rules::_normalize_local_characters(input, language), expected);
        else if (rule == QLatin1String("hyphen"))
            QCOMPARE(Rules::_normalize_hyphen_spacing(input), expected);
        else
            QCOMPARE(Rules::_clean_bracket_artifacts(input), expected);
    }

    // Rows made by tests/fixtures/formats/make_apa7_mojibake_golden.py with Python's strict codecs.
    void mojibake_repair_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        const Json rows = test::read_golden_table(QStringLiteral("formats/apa7_mojibake_golden.json"));
        int index = 0;
        // Rows are named by their index, so a failing name leads directly to the position in the
        // JSON table, counted from zero.
        for (const auto& row : rows)
            QTest::addRow("%d", index++) << test::json_str(row["input"]) << test::json_str(row["expected"]);
        // A table that has been cut short would otherwise pass with only a few rows checked.
        QVERIFY(index > 50);
    }

    void mojibake_repair()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(Rules::_repair_mojibake(input), expected);
    }

    void translation_normaliser_data()
    {
        QTest::addColumn<QString>("translation");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");

        QTest::newRow("empty") << "" << "en" << "";
        // Blank input gives an empty result, meaning no translation, whereas the placeholder two
        // rows below is text and ends up as the default title. A caller therefore cannot treat the
        // two alike.
        QTest::newRow("blank") << "   " << "tr" << "";
        // The language code is trimmed and lowered before use; Turkey keeps its capital under the
        // English rules.
        QTest::newRow("capitals, language code with spaces") << "THE HISTORY OF TURKEY" << " EN " << "The history of Turkey";
        QTest::newRow("placeholder only") << "[n/a]" << "en" << "Untitled source";
        QTest::newRow("Turkish") << q("TÜRKİYE TARİHİ") << "tr" << q("Türkiye tarihi");
        QTest::newRow("unknown language as English") << "HISTORY OF SPAIN" << "klingon" << "History of Spain";
        QTest::newRow("Japanese kept") << "HISTORY" << "ja" << "HISTORY";
    }

    void translation_normaliser()
    {
        QFETCH(QString, translation);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        QCOMPARE(APA7Engine::normalize_translation_for_bibliography(translation, language), expected);
    }

    void rule_file_check()
    {
        // Two kinds of wrong shape: the root is not an object, or it is an object without the
        // required texts.
        QVERIFY_THROWS_EXCEPTION(APA7RulesError, APA7Engine::validate_rules(Json::array()));
        QVERIFY_THROWS_EXCEPTION(APA7RulesError, APA7Engine::validate_rules(Json::object()));
        QFile file(QDir(engine_data_directory()).filePath(QString::fromLatin1(APA7_RULES_FILE)));
        QVERIFY(file.open(QIODevice::ReadOnly));
        Json shipped = Json::parse(file.readAll().toStdString());
        // Validation reports problems by throwing, so returning normally is the check here.
        APA7Engine::validate_rules(shipped);
        // Checks each text in the shipped rules for all nine languages, optional texts included,
        // and names the text and the language that is absent.
        for (const char* language : {"en", "tr", "zh", "es", "de", "fr", "ru", "ja", "other"}) {
            for (const auto& [name, texts] : shipped.items())
                QVERIFY2(texts.contains(language), (name + " lacks " + language).c_str());
        }
        // Each case starts from a fresh copy of the shipped rules with a single kind of damage, so
        // a rejection can only come from that change.
        Json optional_absent = shipped;
        optional_absent.erase("in_label");
        optional_absent.erase("retrieved_label");
        APA7Engine::validate_rules(optional_absent);
        Json required_absent = shipped;
        required_absent.erase("pages_abbr");
        QVERIFY_THROWS_EXCEPTION(APA7RulesError, APA7Engine::validate_rules(required_absent));
        Json not_text = shipped;
        // The key is present but holds a number, which shows that the values are checked and not
        // only the keys.
        not_text["no_date"]["de"] = 5;
        QVERIFY_THROWS_EXCEPTION(APA7RulesError, APA7Engine::validate_rules(not_text));
    }

    void failure_gives_logged_fall_back()
    {
        // Empties the list first, because the message sequence below is compared as a whole.
        take_log();
        // A damaged record: a name part holding an object.
        const Json damaged_name = record(R"({"authors": [{"last": {"x": 1}}], "year": 2020,
                                             "title": "Some Long Title Of Work"})");
        // The fall-back still uses the title, year, suffix and page, and avoids the author field
        // that caused the failure. The title is cut to four words.
        QCOMPARE(APA7Engine::format_inline(damaged_name, QStringLiteral("5"), QStringLiteral("a")),
                 QStringLiteral("(\"Some Long Title Of\", 2020a, p. 5)"));
        QCOMPARE(APA7Engine::format_bibliography(damaged_name), QStringLiteral("Some Long Title Of. 2020."));
        QCOMPARE(APA7Engine::format_footnote(damaged_name), QStringLiteral("See: Some Long Title Of."));
        // The fall-back survives a field it cannot read either.
        const Json damaged_year = record(R"({"year": [2020], "title": "Cats & Dogs"})");
        // The year is an array that cannot be printed, so the fall-back treats it as missing and
        // does not fail a second time.
        QCOMPARE(APA7Engine::format_inline(damaged_year), QStringLiteral("(\"Cats & Dogs\", n.d.)"));
        // Fall-back text is escaped for HTML as well, and the suffix still gets its hyphen after
        // n.d.
        QCOMPARE(APA7Engine::format_bibliography_html(damaged_year, QStringLiteral("b")),
                 QStringLiteral("Cats &amp; Dogs. n.d.-b."));

        const std::vector<LogRecord> logged = take_log();
        QStringList messages;
        for (const LogRecord& entry : logged) {
            QCOMPARE(entry.level, LogLevel::Error);
            QVERIFY(!entry.details.isEmpty());
            messages.append(entry.message);
        }
        // Five failing calls give exactly five entries in call order. The HTML function reports
        // under the same message as the plain one.
        QCOMPARE(messages, QStringList({QStringLiteral("APA7 inline citation generation failed."),
                                        QStringLiteral("APA7 bibliography generation failed."),
                                        QStringLiteral("APA7 footnote generation failed."),
                                        QStringLiteral("APA7 inline citation generation failed."),
                                        QStringLiteral("APA7 bibliography generation failed.")}));

        // A log sink that fails does not turn the fall-back into a raised failure.
        logging::set_sink([](LogLevel, const QString&, const QString&, const QString&) {
            throw std::runtime_error("sink down");
        });
        QCOMPARE(APA7Engine::format_bibliography(damaged_name), QStringLiteral("Some Long Title Of. 2020."));
        // Puts the recording sink back, since later tests read log_records.
        initTestCase();
    }

    void failing_lookup_gives_fall_back_and_keeps_nothing()
    {
        auto fake = install_fake();
        // The exception starts inside the lookup, so it has to pass through the completion step
        // before the formatter turns it into the fall-back entry.
        fake->on_call = [](const QString&, int) -> DoiLookupAnswer { throw std::runtime_error("registry down"); };
        const QString doi = QStringLiteral("10.5555/throws");
        take_log();
        QCOMPARE(APA7Engine::format_bibliography(journal_missing_pages(doi), QStringLiteral("a")),
                 QStringLiteral("Sleep and memory. 2021a."));
        QCOMPARE(APA7Engine::format_bibliography(journal_missing_pages(doi)), QStringLiteral("Sleep and memory. 2021."));
        // The second call asks again, because a lookup that throws leaves nothing in the cache;
        // the next line checks the cache directly.
        QCOMPARE(fake->count(doi), 2);
        QVERIFY(!doi_answer_cache().find(doi));
        const std::vector<LogRecord> logged = take_log();
        QCOMPARE(logged.size(), std::size_t(2));
        QCOMPARE(logged[0].message, QStringLiteral("APA7 bibliography generation failed."));
        // The text of the exception must reach the log details, where the cause can be read.
        QVERIFY(logged[0].details.contains(QStringLiteral("registry down")));
    }

    void completion_by_doi()
    {
        auto fake = install_fake();
        const QString doi = QStringLiteral("10.5555/complete");
        // The answer disagrees with the record on purpose: journal and volume are already present
        // and must win, the blank issue must not be taken over, and only the pages fill a gap.
        fake->answers.insert(doi, record(R"({"journal": "Other", "volume": "9", "issue": " ", "pages": "100-110"})"));
        Json source = journal_missing_pages(QStringLiteral("https://doi.org/") + doi);
        source["issue"] = "";
        // Completion must work on a copy; the caller's record is compared with this one after
        // formatting.
        const Json before = source;
        const QString expected = QStringLiteral(
            "Smith, A. (2021). Sleep and memory. *Sleep*, *4*, 100–110. https://doi.org/10.5555/complete");
        QCOMPARE(APA7Engine::format_bibliography(source), expected);
        QVERIFY(source == before);
        // The DOI is now given bare and not as a link, yet it must meet the same cache entry. This
        // record keeps its own issue, 2, so the stored answer is applied to each record anew.
        QCOMPARE(APA7Engine::format_bibliography(journal_missing_pages(doi)),
                 QStringLiteral("Smith, A. (2021). Sleep and memory. *Sleep*, *4*(2), 100–110. "
                                "https://doi.org/10.5555/complete"));
        QVERIFY(APA7Engine::format_bibliography_html(source).contains(QStringLiteral("100–110")));
        // The lookup received the DOI without the resolver prefix, and the single call covers both
        // spellings and the HTML form.
        QCOMPARE(fake->calls.keys(), QList<QString>({doi}));
        QCOMPARE(fake->count(doi), 1);

        // Complete records and records without a DOI never ask.
        Json complete = journal_missing_pages(QStringLiteral("10.5555/never"));
        // Filling in the pages closes the last gap, so the DOI alone gives no reason to ask.
        complete["pages"] = "1";
        APA7Engine::format_bibliography(complete);
        Json no_doi = journal_missing_pages(QString());
        APA7Engine::format_bibliography(no_doi);
        // The size counts the DOIs asked for, so it is still 1 if neither of the two records led
        // to a lookup.
        QCOMPARE(fake->calls.size(), 1);

        // Only journal-layout entries complete.
        Json book = journal_missing_pages(QStringLiteral("10.5555/book"));
        book["source_type"] = "book";
        APA7Engine::format_bibliography(book);
        QCOMPARE(fake->count(QStringLiteral("10.5555/book")), 0);
    }

    void no_answer_is_kept_too()
    {
        auto fake = install_fake();
        const QString doi = QStringLiteral("10.5555/unknown");
        Json source = journal_missing_pages(doi);
        // With two gaps and no answer both stay open: the entry goes from the title straight to
        // the volume, without an empty journal.
        source["journal"] = "";
        const QString expected = QStringLiteral(
            "Smith, A. (2021). Sleep and memory. *4*(2). https://doi.org/10.5555/unknown");
        QCOMPARE(APA7Engine::format_bibliography(source), expected);
        QCOMPARE(APA7Engine::format_bibliography(source), expected);
        QCOMPARE(fake->count(doi), 1);
        const std::optional<DoiAnswer> kept = doi_answer_cache().find(doi);
        // There are two levels: the outer optional says that the cache has an entry, the inner one
        // that this entry means "no record". Mixing them up would make an unknown DOI look like
        // one never asked for.
        QVERIFY(kept && !*kept);

        // An empty record is kept and completes nothing.
        const QString empty_doi = QStringLiteral("10.5555/empty-record");
        fake->answers.insert(empty_doi, Json::object());
        APA7Engine::format_bibliography(journal_missing_pages(empty_doi));
        APA7Engine::format_bibliography(journal_missing_pages(empty_doi));
        QCOMPARE(fake->count(empty_doi), 1);
    }

    void cancelled_lookup_is_not_kept()
    {
        auto fake = install_fake();
        const QString doi = QStringLiteral("10.5555/cancelled");
        fake->on_call = [](const QString&, int call) {
            // The flag in the second place marks the first answer as cancelled. It looks like "no
            // record" otherwise, but says nothing about the DOI and so must not be stored.
            if (call == 1)
                return DoiLookupAnswer{std::nullopt, true};
            return DoiLookupAnswer{record(R"({"pages": "7-9"})"), false};
        };
        QCOMPARE(APA7Engine::format_bibliography(journal_missing_pages(doi)),
                 QStringLiteral("Smith, A. (2021). Sleep and memory. *Sleep*, *4*(2). https://doi.org/10.5555/cancelled"));
        QVERIFY(!doi_answer_cache().find(doi));
        // Asked again, the lookup now gives a real answer. The third call below is served from the
        // cache, which is why the count stops at 2.
        QCOMPARE(APA7Engine::format_bibliography(journal_missing_pages(doi)),
                 QStringLiteral("Smith, A. (2021). Sleep and memory. *Sleep*, *4*(2), 7–9. "
                                "https://doi.org/10.5555/cancelled"));
        APA7Engine::format_bibliography(journal_missing_pages(doi));
        QCOMPARE(fake->count(doi), 2);
    }

    void concurrent_formatting_keeps_the_cache_consistent()
    {
        auto fake = install_fake();
        constexpr int dois = 12;
        QStringList keys;
        QStringList expected;
        for (int n = 0; n < dois; ++n) {
            const QString doi = QStringLiteral("10.5555/threads-%1").arg(n);
            keys.append(doi);
            // Each DOI has its own pages, for example 3-13 for n = 3, so an answer that reaches
            // the wrong entry changes the printed text.
            fake->answers.insert(doi, Json{{"pages", QStringLiteral("%1-%2").arg(n).arg(n + 10).toStdString()}});
            expected.append(QStringLiteral("Smith, A. (2021). Sleep and memory. *Sleep*, *4*(2), %1–%2. "
                                           "https://doi.org/%3").arg(n).arg(n + 10).arg(doi));
        }
        // The pause makes it likely that several threads miss the cache for the same DOI at once.
        // Taking the lock here works because the fake has released it before it runs the hook.
        fake->on_call = [fake](const QString& doi, int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            const std::lock_guard guard(fake->lock);
            return DoiLookupAnswer{fake->answers.value(doi), false};
        };
        // Earlier tests have left entries behind, so only the growth of the cache can be checked.
        const qsizetype cache_before = doi_answer_cache().size();

        // Workers only count mismatches and the main thread does the checking, because a failed
        // QCOMPARE merely returns from the function it stands in.
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 30; ++round) {
                    // Since 7 and 12 have no common factor, any 12 rounds in a row visit all 12
                    // DOIs, and 30 rounds cover them more than twice. The term with t shifts the
                    // start: thread 0 visits 0, 7, 2 and thread 1 visits 5, 0, 7.
                    const int n = (t * 5 + round * 7) % dois;
                    const QString entry = APA7Engine::format_bibliography(journal_missing_pages(keys[n]));
                    if (entry != expected[n])
                        ++mismatches;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();

        QCOMPARE(mismatches.load(), 0);
        // Exactly one entry per DOI, however many threads looked it up at the same moment.
        QCOMPARE(doi_answer_cache().size(), cache_before + dois);
        QHash<QString, int> counts;
        for (const QString& doi : keys) {
            counts.insert(doi, fake->count(doi));
            // Several threads may miss the same DOI before the first answer is stored, but each
            // thread asks at most once, since its own answer is in the cache afterwards. With 8
            // threads that gives 1 to 8 calls.
            QVERIFY(counts.value(doi) >= 1 && counts.value(doi) <= 8);
            const std::optional<DoiAnswer> kept = doi_answer_cache().find(doi);
            QVERIFY(kept && *kept);
            QVERIFY(**kept == fake->answers.value(doi));
        }
        // Every answer is stored now: formatting again asks nobody.
        for (int n = 0; n < dois; ++n)
            QCOMPARE(APA7Engine::format_bibliography(journal_missing_pages(keys[n])), expected[n]);
        for (const QString& doi : keys)
            QCOMPARE(fake->count(doi), counts.value(doi));
        QVERIFY(take_log().empty());
    }

    void cache_lock_is_free_while_a_lookup_runs()
    {
        auto fake = install_fake();
        const QString doi = QStringLiteral("10.5555/same-time");
        std::mutex lock;
        std::condition_variable arrived;
        int running = 0;
        bool met = false;
        // Each lookup waits here until the other has arrived. wait_for releases the local mutex
        // while it waits, so the second thread can enter and raise running to 2.
        fake->on_call = [&](const QString&, int) {
            std::unique_lock guard(lock);
            ++running;
            // Wakes a thread already waiting. The one that arrives second finds the condition true
            // at once, because running is never lowered.
            arrived.notify_all();
            // Both threads can only be here together if neither holds the cache lock.
            if (arrived.wait_for(guard, std::chrono::seconds(5), [&] { return running >= 2; }))
                met = true;
            return DoiLookupAnswer{record(R"({"pages": "1-2"})"), false};
        };
        std::thread first([&] { APA7Engine::format_bibliography(journal_missing_pages(doi)); });
        std::thread second([&] { APA7Engine::format_bibliography(journal_missing_pages(doi)); });
        // Both threads are joined before the first check, as a failed check returns early and
        // destroying a std::thread that is still joinable ends the program. After the joins, met
        // can be read without the lock.
        first.join();
        second.join();
        QVERIFY(met);
        // Both threads missed the cache, so both asked. The call after this finds the stored
        // answer and leaves the count at 2.
        QCOMPARE(fake->count(doi), 2);
        const std::optional<DoiAnswer> kept = doi_answer_cache().find(doi);
        QVERIFY(kept && *kept);
        APA7Engine::format_bibliography(journal_missing_pages(doi));
        QCOMPARE(fake->count(doi), 2);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestApa7)
#include "test_apa7.moc"
