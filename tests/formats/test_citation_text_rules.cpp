// Text rules that every engine shares and that once damaged or invented text: capitals that carry
// meaning, titles already in sentence case, titles in other languages, empty containers, CJK names
// in IEEE, editions, page ranges, proceedings names, titles ending in "?" or "!", access dates in
// Chicago notes, MLA dates known only to the month, works without authors, organisations as
// authors, acronyms as authors and in titles, subtitles and lone capitals in sentence case, and
// codes such as "W3C" or "HTTP/1.1". Each table holds records of its own and the whole entry every
// style prints for them, so that a change of punctuation around a rule shows.

#include "formats/apa7.h"
#include "formats/chicago18.h"
#include "formats/common.h"
#include "formats/engine_library.h"
#include "formats/ieee.h"
#include "formats/mla9.h"

#include <QTest>

using namespace velmoran;
using namespace velmoran::formats;
using velmoran::json::Json;

namespace {

Json person(const char* last, const char* first)
{
    return Json{{"last", last}, {"first", first}};
}

Json with(Json base, const Json& changes)
{
    for (const auto& [key, value] : changes.items())
        base[key] = value;
    return base;
}

// An English article by one author; `changes` replace or add fields.
Json article(const Json& changes = Json::object())
{
    return with(Json{{"source_type", "journal"},
                     {"authors", Json::array({person("Lee", "Ann")})},
                     {"title", "Field notes"},
                     {"journal", "Journal of Field Studies"},
                     {"volume", "4"},
                     {"issue", "2"},
                     {"pages", "10-19"},
                     {"year", 2021},
                     {"source_language", "en"},
                     {"citation_language", "en"}},
                changes);
}

Json book(const Json& changes = Json::object())
{
    return with(Json{{"source_type", "book"},
                     {"authors", Json::array({person("Lee", "Ann")})},
                     {"title", "Field Guide"},
                     {"publisher", "Acme"},
                     {"year", 2019},
                     {"source_language", "en"},
                     {"citation_language", "en"}},
                changes);
}

// The entry of a record in one style: APA, MLA, AD (Chicago author-date), NB (Chicago
// notes-bibliography), NOTE (a full Chicago note) or IEEE (reference number 1).
QString entry(const QString& style, const Json& record)
{
    if (style == u"APA")
        return APA7Engine::format_bibliography(record);
    if (style == u"MLA")
        return MLA9Engine::format_bibliography(record);
    if (style == u"AD")
        return Chicago18AuthorDateEngine::format_bibliography(record);
    if (style == u"NB")
        return Chicago18NotesBibliographyEngine::format_bibliography(record);
    if (style == u"NOTE")
        return Chicago18NotesBibliographyEngine::format_note(record);
    if (style == u"IEEE")
        return IEEEEngine::format_bibliography(record, 1);
    qFatal("unknown style");
}

void add_row(const char* style, const Json& record, const QString& expected)
{
    static int row = 0;
    QTest::addRow("%d %s %s", ++row, style, record.value("title", std::string()).c_str())
        << QString::fromLatin1(style) << QByteArray::fromStdString(record.dump()) << expected;
}

void columns()
{
    QTest::addColumn<QString>("style");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("expected");
}

void compare_row()
{
    QFETCH(QString, style);
    QFETCH(QByteArray, record);
    QFETCH(QString, expected);
    QCOMPARE(entry(style, Json::parse(record.toStdString())), expected);
}

// A stored title and the title an entry prints for it.
struct CasedTitle {
    const char* stored;
    const char* cased;
};

// A row per title and style for an article of that title: APA, and IEEE (the shared sentence
// case) when `ieee`.
void add_cased_titles(std::initializer_list<CasedTitle> titles, bool ieee)
{
    for (const auto& [stored, cased] : titles) {
        const Json record = article({{"title", stored}});
        add_row("APA", record,
                QStringLiteral("Lee, A. (2021). %1. *Journal of Field Studies*, *4*(2), 10–19.").arg(QString::fromUtf8(cased)));
        if (ieee)
            add_row("IEEE", record,
                    QStringLiteral("[1] A. Lee, “%1,” *Journal of Field Studies*, vol. 4, no. 2, pp. 10–19, 2021.")
                        .arg(QString::fromUtf8(cased)));
    }
}

} // namespace

// Runs against the shipped term and rule tables, as the program does.
class TestCitationTextRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(engine_library_available(), qPrintable(engine_library_error())); }

    // Acronyms outside the fixed lists, and mixed-case names, keep their capitals in title case and
    // in sentence case; a title stored in capitals is still cased by the word lists alone.
    void meaningful_capitals_survive_casing_data()
    {
        columns();
        const Json nasa = article({{"title", "Why NASA Tracks DNA-binding Proteins in XML"}});
        add_row("APA", nasa,
                "Lee, A. (2021). Why NASA tracks DNA-binding proteins in XML. *Journal of Field Studies*, *4*(2), 10–19.");
        add_row("MLA", nasa,
                "Lee, Ann. \"Why NASA Tracks DNA-binding Proteins in XML.\" *Journal of Field Studies*, vol. 4, no. 2, "
                "2021, pp. 10–19.");
        add_row("AD", nasa,
                "Lee, Ann. 2021. “Why NASA Tracks DNA-binding Proteins in XML.” *Journal of Field Studies* 4 (2): 10–19.");
        add_row("IEEE", nasa,
                "[1] A. Lee, “Why NASA tracks DNA-binding proteins in XML,” *Journal of Field Studies*, vol. 4, no. 2, "
                "pp. 10–19, 2021.");

        const Json iphone = article({{"title", "iPhone Apps for McCarthy Scholars"}});
        add_row("APA", iphone,
                "Lee, A. (2021). iPhone apps for McCarthy scholars. *Journal of Field Studies*, *4*(2), 10–19.");
        add_row("IEEE", iphone,
                "[1] A. Lee, “iPhone apps for McCarthy scholars,” *Journal of Field Studies*, vol. 4, no. 2, "
                "pp. 10–19, 2021.");
        add_row("NB", iphone,
                "Lee, Ann. “iPhone Apps for McCarthy Scholars.” *Journal of Field Studies* 4, no. 2 (2021): 10–19.");

        const Json capitals = article({{"title", "NASA AND THE MOON"}});
        add_row("APA", capitals, "Lee, A. (2021). Nasa and the moon. *Journal of Field Studies*, *4*(2), 10–19.");
        add_row("AD", capitals, "Lee, Ann. 2021. “Nasa and the Moon.” *Journal of Field Studies* 4 (2): 10–19.");
        add_row("IEEE", capitals,
                "[1] A. Lee, “Nasa and the moon,” *Journal of Field Studies*, vol. 4, no. 2, pp. 10–19, 2021.");
    }
    void meaningful_capitals_survive_casing() { compare_row(); }

    // Sentence case lowers only a title stored in title case; one already in sentence case keeps
    // the proper nouns that no word list knows.
    void sentence_case_only_lowers_title_case_data()
    {
        columns();
        const Json numpy = article({{"title", "Scientific computing with Python and NumPy"}});
        add_row("IEEE", numpy,
                "[1] A. Lee, “Scientific computing with Python and NumPy,” *Journal of Field Studies*, vol. 4, no. 2, "
                "pp. 10–19, 2021.");
        add_row("APA", numpy,
                "Lee, A. (2021). Scientific computing with Python and NumPy. *Journal of Field Studies*, *4*(2), 10–19.");
        const Json oslo = article({{"title", "Tracking ferries between Oslo and Bergen: a harbour study"}});
        add_row("IEEE", oslo,
                "[1] A. Lee, “Tracking ferries between Oslo and Bergen: A harbour study,” *Journal of Field Studies*, "
                "vol. 4, no. 2, pp. 10–19, 2021.");
        const Json shannon = article({{"title", "A Mathematical Theory Of Communication"}});
        add_row("IEEE", shannon,
                "[1] A. Lee, “A mathematical theory of communication,” *Journal of Field Studies*, vol. 4, no. 2, "
                "pp. 10–19, 2021.");
        add_row("APA", shannon,
                "Lee, A. (2021). A mathematical theory of communication. *Journal of Field Studies*, *4*(2), 10–19.");
    }
    void sentence_case_only_lowers_title_case() { compare_row(); }

    // A title in another language keeps that language's capitals in every style.
    void foreign_titles_are_not_recased_data()
    {
        columns();
        const Json german = article({{"title", "Arbeit und Gesellschaft in Europa"}, {"source_language", "de"}});
        add_row("MLA", german,
                "Lee, Ann. \"Arbeit und Gesellschaft in Europa.\" *Journal of Field Studies*, vol. 4, no. 2, 2021, "
                "pp. 10–19.");
        add_row("APA", german,
                "Lee, A. (2021). Arbeit und Gesellschaft in Europa. *Journal of Field Studies*, *4*(2), 10–19.");
        add_row("AD", german,
                "Lee, Ann. 2021. “Arbeit und Gesellschaft in Europa.” *Journal of Field Studies* 4 (2): 10–19.");
        add_row("IEEE", german,
                "[1] A. Lee, “Arbeit und Gesellschaft in Europa,” *Journal of Field Studies*, vol. 4, no. 2, "
                "pp. 10–19, 2021.");

        const Json french = article({{"title", "La Politique Sociale en France"}, {"source_language", "fr"},
                                     {"journal", "Revue D'Histoire Sociale"}});
        add_row("APA", french,
                "Lee, A. (2021). La Politique Sociale en France. *Revue D'Histoire Sociale*, *4*(2), 10–19.");
        add_row("MLA", french,
                "Lee, Ann. \"La Politique Sociale en France.\" *Revue D'Histoire Sociale*, vol. 4, no. 2, 2021, "
                "pp. 10–19.");

        const Json turkish = article({{"title", "Türkiye'de Kentsel Dönüşüm Politikaları"}, {"source_language", "tr"}});
        add_row("APA", turkish,
                "Lee, A. (2021). Türkiye'de Kentsel Dönüşüm Politikaları. *Journal of Field Studies*, *4*(2), 10–19.");

        // Where the title would have been re-cased, its first letter is still raised.
        const Json lower_start = article({{"title", "la Politique Sociale en France"}, {"source_language", "fr"}});
        add_row("APA", lower_start,
                "Lee, A. (2021). La Politique Sociale en France. *Journal of Field Studies*, *4*(2), 10–19.");
    }
    void foreign_titles_are_not_recased() { compare_row(); }

    // An empty container prints nothing in its place, and the punctuation around it closes up; a
    // report prints no journal element even when one is stored.
    void empty_containers_are_not_invented_data()
    {
        columns();
        const Json no_journal = article({{"journal", ""}});
        add_row("APA", no_journal, "Lee, A. (2021). Field notes. *4*(2), 10–19.");
        add_row("MLA", no_journal, "Lee, Ann. \"Field notes.\" vol. 4, no. 2, 2021, pp. 10–19.");
        add_row("AD", no_journal, "Lee, Ann. 2021. “Field Notes.” 4 (2): 10–19.");
        add_row("NB", no_journal, "Lee, Ann. “Field Notes.” 4, no. 2 (2021): 10–19.");
        add_row("IEEE", no_journal, "[1] A. Lee, “Field notes,” vol. 4, no. 2, pp. 10–19, 2021.");

        const Json bare = article({{"journal", ""}, {"volume", ""}, {"issue", ""}, {"pages", ""}});
        add_row("APA", bare, "Lee, A. (2021). Field notes.");
        add_row("MLA", bare, "Lee, Ann. \"Field notes.\" 2021.");

        const Json report = article({{"source_type", "report"}, {"title", "Annual Water Survey"},
                                     {"journal", "Ministry Series"}, {"volume", ""}, {"issue", ""}, {"pages", ""}});
        add_row("APA", report, "Lee, A. (2021). Annual water survey.");
        add_row("MLA", report, "Lee, Ann. \"Annual Water Survey.\" 2021.");

        const Json chapter = article({{"source_type", "chapter"}, {"journal", ""}, {"editor", "Ed Stone"},
                                      {"publisher", "Acme"}, {"pages", ""}});
        add_row("APA", chapter, "Lee, A. (2021). Field notes. In Ed Stone (Ed.). Acme.");
        add_row("MLA", chapter, "Lee, Ann. \"Field notes.\" edited by Ed Stone, Acme, 2021.");

        const Json site = article({{"source_type", "website"}, {"journal", ""}, {"url", "https://example.org/notes"}});
        add_row("APA", site, "Lee, A. (2021). Field notes. https://example.org/notes");
        add_row("MLA", site, "Lee, Ann. \"Field notes.\" example.org/notes.");

        const Json paper = article({{"source_type", "conference"}, {"journal", ""}, {"pages", ""}});
        add_row("APA", paper, "Lee, A. (2021). Field notes.");
        add_row("MLA", paper, "Lee, Ann. \"Field notes.\" 2021.");

        const Json entry_only = article({{"source_type", "encyclopedia"}, {"journal", ""}, {"publisher", "Acme"},
                                         {"pages", ""}});
        add_row("APA", entry_only, "Lee, A. (2021). Field notes. Acme.");
        add_row("MLA", entry_only, "Lee, Ann. \"Field notes.\" Acme, 2021.");

        const Json news = article({{"source_type", "newspaper"}, {"journal", ""}, {"pages", ""}});
        add_row("APA", news, "Lee, A. (2021). Field notes.");
        add_row("MLA", news, "Lee, Ann. \"Field notes.\" 2021.");
    }
    void empty_containers_are_not_invented() { compare_row(); }

    // IEEE writes Chinese, Japanese and Korean names whole, family name first.
    void ieee_writes_cjk_names_whole_data()
    {
        columns();
        const auto named = [](const char* last, const char* first) {
            return article({{"authors", Json::array({person(last, first)})}});
        };
        const QString rest = QStringLiteral(", “Field notes,” *Journal of Field Studies*, vol. 4, no. 2, pp. 10–19, 2021.");
        add_row("IEEE", named("王", "小明"), "[1] 王小明" + rest);
        add_row("IEEE", named("山田", "太郎"), "[1] 山田太郎" + rest);
        add_row("IEEE", named("김", "민수"), "[1] 김민수" + rest);
        add_row("IEEE", named("Lee", "Ann Marie"), "[1] A. M. Lee" + rest);
        Json editors = book({{"authors", Json::array({person("Lee", "Ann")})},
                             {"source_type", "chapter"},
                             {"title", "Rivers"},
                             {"journal", "Water"},
                             {"citation_details", Json{{"editors", Json::array({person("陈", "静")})}}}});
        add_row("IEEE", editors, "[1] A. Lee, “Rivers,” in *Water*, edited by 陈静, Acme, 2019.");
    }
    void ieee_writes_cjk_names_whole() { compare_row(); }

    // "ed." follows only an edition that is a number or an ordinal.
    void edition_label_only_for_numbers_data()
    {
        columns();
        const struct {
            const char* stored;
            const char* printed;
        } editions[] = {
            {"2", "2nd ed."},         {"second", "2nd ed."},    {"2nd", "2nd ed."},     {"3rd ed.", "3rd ed."},
            {"11", "11th ed."},       {"21", "21st ed."},       {"Winter 2024", "Winter 2024"},
            {"Revised", "Revised"},
        };
        for (const auto& [stored, printed] : editions) {
            const Json record = book({{"edition", stored}});
            add_row("NB", record, QStringLiteral("Lee, Ann. *Field Guide*. %1 Acme, 2019.")
                                      .arg(QString::fromUtf8(printed).endsWith(u'.') ? QString::fromUtf8(printed)
                                                                                     : QString::fromUtf8(printed) + u'.'));
            add_row("IEEE", record, QStringLiteral("[1] A. Lee, *Field Guide*, %1 Acme, 2019.")
                                        .arg(QString::fromUtf8(printed).endsWith(u'.') ? QString::fromUtf8(printed)
                                                                                       : QString::fromUtf8(printed) + u'.'));
        }
    }
    void edition_label_only_for_numbers() { compare_row(); }

    void edition_labels_in_other_languages()
    {
        QCOMPARE(common::edition_label(QStringLiteral("2"), QStringLiteral("de")), QStringLiteral("2 Aufl."));
        QCOMPARE(common::edition_label(QStringLiteral("2."), QStringLiteral("de")), QStringLiteral("2. Aufl."));
        QCOMPARE(common::edition_label(QStringLiteral("Sonderausgabe"), QStringLiteral("de")),
                 QStringLiteral("Sonderausgabe"));
        QCOMPARE(common::edition_label(QStringLiteral("2e"), QStringLiteral("fr")), QStringLiteral("2e éd."));
    }

    // Only the two sides of a real range take the en dash (and MLA's "pp."); other hyphens stay.
    void page_ranges_data()
    {
        columns();
        const struct {
            const char* stored;
            const char* apa;
            const char* mla;
            const char* chicago;
            const char* ieee;
        } pages[] = {
            {"e0123-4", "e0123-4", "p. e0123-4", "e0123-4", "p. e0123-4"},
            {"S12-S15", "S12–S15", "pp. S12–S15", "S12–S15", "pp. S12–S15"},
            {"A3-B9", "A3-B9", "p. A3-B9", "A3-B9", "p. A3-B9"},
            {"xii-xv", "xii–xv", "pp. xii–xv", "xii–xv", "pp. xii–xv"},
            {"45 - 67", "45–67", "pp. 45–67", "45–67", "pp. 45–67"},
            {"12-12", "12", "p. 12", "12", "p. 12"},
        };
        for (const auto& row : pages) {
            const Json record = article({{"pages", row.stored}});
            add_row("APA", record, QStringLiteral("Lee, A. (2021). Field notes. *Journal of Field Studies*, *4*(2), %1.")
                                       .arg(QString::fromUtf8(row.apa)));
            add_row("MLA", record,
                    QStringLiteral("Lee, Ann. \"Field notes.\" *Journal of Field Studies*, vol. 4, no. 2, 2021, %1.")
                        .arg(QString::fromUtf8(row.mla)));
            add_row("AD", record, QStringLiteral("Lee, Ann. 2021. “Field Notes.” *Journal of Field Studies* 4 (2): %1.")
                                      .arg(QString::fromUtf8(row.chicago)));
            add_row("IEEE", record,
                    QStringLiteral("[1] A. Lee, “Field notes,” *Journal of Field Studies*, vol. 4, no. 2, %1, 2021.")
                        .arg(QString::fromUtf8(row.ieee)));
        }
    }
    void page_ranges() { compare_row(); }

    void page_locators()
    {
        QCOMPARE(common::page_range(QStringLiteral("e0123-4")), QStringLiteral("e0123-4"));
        QCOMPARE(common::page_range(QStringLiteral("12-15, 18-20")), QStringLiteral("12–15, 18–20"));
        QCOMPARE(common::locator_text(QStringLiteral("A3-A9"), QStringLiteral("en")), QStringLiteral("pp. A3–A9"));
        QCOMPARE(common::locator_text(QStringLiteral("fig-3"), QStringLiteral("en")), QStringLiteral("p. fig-3"));
        QCOMPARE(Chicago18AuthorDateEngine::format_inline(article(), QStringLiteral("e0123-4")),
                 QStringLiteral("(Lee 2021, e0123-4)"));
    }

    // APA names a conference's proceedings only when its name does not already say so.
    void proceedings_are_named_once_data()
    {
        columns();
        for (const auto& [name, printed] :
             {std::pair{"Proceedings of the 9th Workshop on Maps", "Proceedings of the 9th Workshop on Maps"},
              std::pair{"Proc. Maps Symposium", "Proc. Maps Symposium"},
              std::pair{"proceedings of mapping", "proceedings of mapping"},
              std::pair{"Workshop on Maps", "Workshop on Maps Proceedings"},
              std::pair{"Proceedingsfest", "Proceedingsfest Proceedings"}}) {
            add_row("APA", article({{"source_type", "conference"}, {"journal", name}, {"pages", "3-9"}}),
                    QStringLiteral("Lee, A. (2021). Field notes. %1, 3-9.").arg(QString::fromUtf8(printed)));
        }
    }
    void proceedings_are_named_once() { compare_row(); }

    // A title or container that ends in "?" or "!" takes no full stop or comma after it.
    void question_marks_end_titles_data()
    {
        columns();
        const Json asked = article({{"title", "Is Peer Review Broken?"}, {"journal", "Who Reads Journals?"}});
        add_row("APA", asked, "Lee, A. (2021). Is peer review broken? *Who Reads Journals?* *4*(2), 10–19.");
        add_row("MLA", asked,
                "Lee, Ann. \"Is Peer Review Broken?\" *Who Reads Journals?* vol. 4, no. 2, 2021, pp. 10–19.");
        add_row("AD", asked, "Lee, Ann. 2021. “Is Peer Review Broken?” *Who Reads Journals?* 4 (2): 10–19.");
        add_row("NB", asked, "Lee, Ann. “Is Peer Review Broken?” *Who Reads Journals?* 4, no. 2 (2021): 10–19.");
        add_row("NOTE", asked, "Ann Lee, “Is Peer Review Broken?” *Who Reads Journals?* 4, no. 2 (2021): 10–19.");
        add_row("IEEE", asked,
                "[1] A. Lee, “Is peer review broken?” *Who Reads Journals?* vol. 4, no. 2, pp. 10–19, 2021.");

        const Json life = book({{"title", "What Is Life!"}});
        add_row("APA", life, "Lee, A. (2019). What is life! Acme.");
        add_row("MLA", life, "Lee, Ann. *What Is Life!* Acme, 2019.");
        add_row("AD", life, "Lee, Ann. 2019. *What Is Life!* Acme.");
        add_row("NB", life, "Lee, Ann. *What Is Life!* Acme, 2019.");
        add_row("IEEE", life, "[1] A. Lee, *What Is Life!* Acme, 2019.");

        // A question mark inside a title, or in a link, is left alone.
        const Json inner = article({{"title", "Why? Because Reply"}, {"journal", ""}, {"volume", ""}, {"issue", ""},
                                    {"pages", ""}, {"source_type", "website"}, {"url", "https://example.org/?q=1"}});
        add_row("MLA", inner, "Lee, Ann. \"Why? Because Reply.\" example.org/?q=1.");
    }
    void question_marks_end_titles() { compare_row(); }

    void rich_output_closes_up_after_marks()
    {
        const Json asked = article({{"title", "Is Peer Review Broken?"}, {"journal", "Who Reads Journals?"}});
        QCOMPARE(APA7Engine::format_bibliography_html(asked),
                 QStringLiteral("Lee, A. (2021). Is peer review broken? <i>Who Reads Journals?</i> <i>4</i>(2), 10–19."));
        QCOMPARE(MLA9Engine::format_bibliography_html(asked),
                 QStringLiteral("Lee, Ann. \"Is Peer Review Broken?\" <i>Who Reads Journals?</i> vol. 4, no. 2, 2021, "
                                "pp. 10–19."));
    }

    // Inside a Chicago note the access date follows a comma, so its label is in lower case; the
    // bibliography entry keeps it as the start of a sentence.
    void chicago_note_access_in_lower_case_data()
    {
        columns();
        const Json page = article({{"source_type", "website"}, {"title", "Tide Tables"}, {"journal", "Harbour Office"},
                                   {"year", nullptr}, {"url", "https://example.org/tides"},
                                   {"accessed_date", "2021-03-05"}, {"volume", ""}, {"issue", ""}, {"pages", ""}});
        add_row("NOTE", page, "Ann Lee, “Tide Tables,” Harbour Office, accessed 5 March 2021, https://example.org/tides.");
        add_row("NB", page,
                "Lee, Ann. “Tide Tables.” Harbour Office. Accessed 5 March 2021. https://example.org/tides.");
        add_row("NOTE", with(page, {{"citation_language", "es"}}),
                "Ann Lee, «Tide Tables», Harbour Office, consultado el 5 de marzo de 2021, https://example.org/tides.");
        add_row("NOTE", with(page, {{"citation_language", "de"}}),
                "Ann Lee, „Tide Tables“, Harbour Office, Zugriff am 5. März 2021, https://example.org/tides.");
    }
    void chicago_note_access_in_lower_case() { compare_row(); }

    // MLA prints as much of a date as is known: no day (or month) is invented.
    void mla_dates_print_what_is_known_data()
    {
        columns();
        const struct {
            const char* stored;
            const char* language;
            const char* printed;
        } dates[] = {
            {"1989-03", "en", "Mar. 1989"},   {"1989/3", "en", "Mar. 1989"},   {"1989-03-05", "en", "5 Mar. 1989"},
            {"1989", "en", "1989"},           {"1989-03", "de", "März 1989"},  {"Spring 1989", "en", "Spring 1989"},
            {"1989-13", "en", "1989-13"},
        };
        for (const auto& [stored, language, printed] : dates) {
            const Json page = article({{"source_type", "website"}, {"title", "Tide Tables"}, {"journal", "Harbour Office"},
                                       {"publication_date", stored}, {"citation_language", language}});
            add_row("MLA", page, QStringLiteral("Lee, Ann. \"Tide Tables.\" *Harbour Office*, %1.").arg(QString::fromUtf8(printed)));
        }
        add_row("MLA", article({{"source_type", "newspaper"}, {"title", "Tide Tables"}, {"journal", "Harbour News"},
                                {"publication_date", "1989-03"}, {"pages", "A3"}}),
                "Lee, Ann. \"Tide Tables.\" *Harbour News*, Mar. 1989, p. A3.");
    }
    void mla_dates_print_what_is_known() { compare_row(); }

    void mla_encyclopedia_entries_name_their_authors_data()
    {
        columns();
        const Json tides = article({{"source_type", "encyclopedia"}, {"title", "Tides"},
                                    {"journal", "Encyclopedia of the Sea"}, {"publisher", "Acme"}, {"pages", ""}});
        add_row("MLA", tides, "Lee, Ann. \"Tides.\" *Encyclopedia of the Sea*, Acme, 2021.");
        add_row("MLA",
                with(tides, {{"authors", Json::array({person("Lee", "Ann"), person("Roe", "Rick")})}, {"pages", "4-9"}}),
                "Lee, Ann, and Rick Roe. \"Tides.\" *Encyclopedia of the Sea*, Acme, 2021, pp. 4–9.");
        add_row("MLA", with(tides, {{"authors", Json::array()}}), "\"Tides.\" *Encyclopedia of the Sea*, Acme, 2021.");
    }
    void mla_encyclopedia_entries_name_their_authors() { compare_row(); }

    // A work without authors opens with its whole title, in the form its entry gives titles, and
    // the date follows where the style places it; the title is not printed twice. In-text
    // citations keep the short title.
    void works_without_authors_open_with_their_title_data()
    {
        columns();
        const Json no_one = article({{"authors", Json::array()}});
        add_row("APA", no_one, "Field notes. (2021). *Journal of Field Studies*, *4*(2), 10–19.");
        add_row("MLA", no_one, "\"Field notes.\" *Journal of Field Studies*, vol. 4, no. 2, 2021, pp. 10–19.");
        const Json guide = book({{"authors", Json::array()}, {"title", "Guide to Field Notes"}});
        add_row("APA", guide, "Guide to field notes. (2019). Acme.");
        add_row("MLA", guide, "*Guide to Field Notes*. Acme, 2019.");
        const Json asked = book({{"authors", Json::array()}, {"title", "What Is Life?"}});
        add_row("APA", asked, "What is life? (2019). Acme.");
        const Json thesis = book({{"authors", Json::array()}, {"source_type", "thesis"}, {"publisher", "Acme University"}});
        add_row("APA", thesis, "Field Guide [Master's thesis]. (2019). Acme University.");
        add_row("MLA", thesis, "*Field Guide*. 2019. Acme University, Master's thesis.");
        const Json guidelines = article({{"authors", Json::array()}, {"source_type", "website"},
                                         {"title", "Web Content Accessibility Guidelines (WCAG) 2.1"},
                                         {"journal", "W3C"}, {"publication_date", "2018-06-05"},
                                         {"url", "https://example.org/TR/WCAG21/"}, {"volume", ""}, {"issue", ""},
                                         {"pages", ""}});
        add_row("APA", guidelines,
                "Web Content Accessibility Guidelines (WCAG) 2.1. (2018, June 5). W3C. https://example.org/TR/WCAG21/");
        add_row("MLA", guidelines,
                "\"Web Content Accessibility Guidelines (WCAG) 2.1.\" *W3C*, 5 June 2018. example.org/TR/WCAG21/.");
    }
    void works_without_authors_open_with_their_title() { compare_row(); }

    void works_without_authors_are_cited_by_short_title()
    {
        const Json no_one = article({{"authors", Json::array()}, {"title", "Field Notes on the Northern Rivers"}});
        QCOMPARE(APA7Engine::format_inline(no_one, QStringLiteral("5")),
                 QStringLiteral("(\"Field Notes on the\", 2021, p. 5)"));
        QCOMPARE(MLA9Engine::format_inline(no_one, QStringLiteral("5")), QStringLiteral("(\"Field Notes on the\" 5)"));
    }

    // An organisation entered as one name, in either name field, prints whole: no initials, no
    // inversion.
    void organisations_print_as_entered_data()
    {
        columns();
        for (const Json& who : {Json{{"last", "World Health Organization"}, {"first", ""}},
                                Json{{"last", ""}, {"first", "World Health Organization"}}}) {
            const Json record = article({{"authors", Json::array({who})}});
            add_row("APA", record,
                    "World Health Organization. (2021). Field notes. *Journal of Field Studies*, *4*(2), 10–19.");
            add_row("MLA", record,
                    "World Health Organization. \"Field notes.\" *Journal of Field Studies*, vol. 4, no. 2, 2021, "
                    "pp. 10–19.");
            add_row("AD", record, "World Health Organization. 2021. “Field Notes.” *Journal of Field Studies* 4 (2): 10–19.");
            add_row("NOTE", record, "World Health Organization, “Field Notes,” *Journal of Field Studies* 4, no. 2 (2021): 10–19.");
            add_row("IEEE", record,
                    "[1] World Health Organization, “Field notes,” *Journal of Field Studies*, vol. 4, no. 2, pp. 10–19, "
                    "2021.");
        }
    }
    void organisations_print_as_entered() { compare_row(); }

    // An organisation known by its initials keeps its capitals as author, in the entry and in the
    // text, and so does an acronym inside a title that is re-cased; only a name or title of several
    // words all in capitals is shouted metadata and re-cased.
    void acronyms_keep_their_capitals_data()
    {
        columns();
        const Json unesco = article({{"authors", Json::array({Json{{"last", "UNESCO"}, {"first", ""}}})}});
        add_row("APA", unesco, "UNESCO. (2021). Field notes. *Journal of Field Studies*, *4*(2), 10–19.");
        add_row("MLA", unesco,
                "UNESCO. \"Field notes.\" *Journal of Field Studies*, vol. 4, no. 2, 2021, pp. 10–19.");
        add_row("AD", unesco, "UNESCO. 2021. “Field Notes.” *Journal of Field Studies* 4 (2): 10–19.");
        add_row("NB", unesco, "UNESCO. “Field Notes.” *Journal of Field Studies* 4, no. 2 (2021): 10–19.");
        add_row("IEEE", unesco,
                "[1] UNESCO, “Field notes,” *Journal of Field Studies*, vol. 4, no. 2, pp. 10–19, 2021.");
        const Json given = article({{"authors", Json::array({Json{{"last", ""}, {"first", "OECD"}}})}});
        add_row("APA", given, "OECD. (2021). Field notes. *Journal of Field Studies*, *4*(2), 10–19.");

        // Several words in capitals are shouted: re-cased as before.
        const Json shouted =
            article({{"authors", Json::array({Json{{"last", "WORLD HEALTH ORGANIZATION"}, {"first", ""}}})}});
        add_row("APA", shouted,
                "World Health Organization. (2021). Field notes. *Journal of Field Studies*, *4*(2), 10–19.");
        const Json person_in_capitals = article({{"authors", Json::array({person("LEE", "ANN")})}});
        add_row("APA", person_in_capitals, "Lee, A. (2021). Field notes. *Journal of Field Studies*, *4*(2), 10–19.");

        // In titles: title case stored, sentence case stored.
        const Json headline = article({{"title", "Why UNESCO Protects Heritage Sites"}});
        add_row("APA", headline,
                "Lee, A. (2021). Why UNESCO protects heritage sites. *Journal of Field Studies*, *4*(2), 10–19.");
        add_row("MLA", headline,
                "Lee, Ann. \"Why UNESCO Protects Heritage Sites.\" *Journal of Field Studies*, vol. 4, no. 2, 2021, "
                "pp. 10–19.");
        add_row("AD", headline,
                "Lee, Ann. 2021. “Why UNESCO Protects Heritage Sites.” *Journal of Field Studies* 4 (2): 10–19.");
        add_row("IEEE", headline,
                "[1] A. Lee, “Why UNESCO protects heritage sites,” *Journal of Field Studies*, vol. 4, no. 2, "
                "pp. 10–19, 2021.");
        const Json sentence = article({{"title", "The role of UNESCO in heritage protection"}});
        add_row("APA", sentence,
                "Lee, A. (2021). The role of UNESCO in heritage protection. *Journal of Field Studies*, *4*(2), 10–19.");
        add_row("MLA", sentence,
                "Lee, Ann. \"The role of UNESCO in heritage protection.\" *Journal of Field Studies*, vol. 4, no. 2, "
                "2021, pp. 10–19.");
        add_row("NB", sentence,
                "Lee, Ann. “The Role of UNESCO in Heritage Protection.” *Journal of Field Studies* 4, no. 2 (2021): "
                "10–19.");
        add_row("IEEE", sentence,
                "[1] A. Lee, “The role of UNESCO in heritage protection,” *Journal of Field Studies*, vol. 4, no. 2, "
                "pp. 10–19, 2021.");
    }
    void acronyms_keep_their_capitals() { compare_row(); }

    void acronym_authors_are_cited_in_capitals()
    {
        const Json record = article({{"authors", Json::array({Json{{"last", "UNESCO"}, {"first", ""}}})}});
        QCOMPARE(APA7Engine::format_inline(record), QStringLiteral("(UNESCO, 2021)"));
        QCOMPARE(MLA9Engine::format_inline(record, QStringLiteral("4")), QStringLiteral("(UNESCO 4)"));
        QCOMPARE(Chicago18AuthorDateEngine::format_inline(record), QStringLiteral("(UNESCO 2021)"));
    }

    void organisations_are_cited_whole()
    {
        const Json record = article({{"authors", Json::array({Json{{"first", "World Health Organization"}}})}});
        QCOMPARE(APA7Engine::format_inline(record), QStringLiteral("(World Health Organization, 2021)"));
        QCOMPARE(MLA9Engine::format_inline(record, QStringLiteral("4")), QStringLiteral("(World Health Organization 4)"));
        QCOMPARE(Chicago18AuthorDateEngine::format_inline(record), QStringLiteral("(World Health Organization 2021)"));
    }

    // Sentence case raises the first word of every subtitle and sentence, and keeps lone capitals
    // (numerals, the pronoun "I", one-letter names) while the article "a" is lowered.
    void sentence_case_raises_subtitles_and_keeps_lone_capitals_data()
    {
        columns();
        const QString rest_apa = QStringLiteral(" *Journal of Field Studies*, *4*(2), 10–19.");
        const QString rest_ieee = QStringLiteral(" *Journal of Field Studies*, vol. 4, no. 2, pp. 10–19, 2021.");
        const struct {
            const char* stored;
            const char* cased;
        } titles[] = {
            {"Scikit-learn: machine learning in Python", "Scikit-learn: Machine learning in Python"},
            {"Climate Change 2014: Synthesis Report. Contribution of Working Groups I, II and III to the Fifth "
             "Assessment Report",
             "Climate change 2014: Synthesis report. Contribution of working groups I, II and III to the fifth "
             "assessment report"},
            {"Climate change 2014: synthesis report. contribution of working groups", "Climate change 2014: Synthesis "
                                                                                      "report. Contribution of working "
                                                                                      "groups"},
            {"What I Learned From Part B", "What I learned from part B"},
            {"Living With A Star", "Living with a star"},
            {"Rivers, vol. two: a reply to Lee et al. on floods", "Rivers, vol. two: A reply to Lee et al. on floods"},
            {"Rivers: iPhone maps and lme4 models", "Rivers: iPhone maps and lme4 models"},
        };
        for (const auto& [stored, cased] : titles) {
            const Json record = article({{"title", stored}});
            add_row("APA", record, QStringLiteral("Lee, A. (2021). %1.").arg(QString::fromUtf8(cased)) + rest_apa);
            add_row("IEEE", record, QStringLiteral("[1] A. Lee, “%1,”").arg(QString::fromUtf8(cased)) + rest_ieee);
        }
    }
    void sentence_case_raises_subtitles_and_keeps_lone_capitals() { compare_row(); }

    // Words that hold a digit or a slash with capitals keep their case wherever casing applies:
    // titles, containers and site names, in titles stored in capitals too.
    void codes_keep_their_case_data()
    {
        columns();
        const Json shouted = article({{"title", "ISO/IEC STANDARDS FOR H2O AND COVID-19"}});
        add_row("APA", shouted,
                "Lee, A. (2021). ISO/IEC standards for H2O and COVID-19. *Journal of Field Studies*, *4*(2), 10–19.");
        add_row("MLA", shouted,
                "Lee, Ann. \"ISO/IEC Standards for H2O and COVID-19.\" *Journal of Field Studies*, vol. 4, no. 2, 2021, "
                "pp. 10–19.");
        add_row("AD", shouted,
                "Lee, Ann. 2021. “ISO/IEC Standards for H2O and COVID-19.” *Journal of Field Studies* 4 (2): 10–19.");
        add_row("IEEE", shouted,
                "[1] A. Lee, “ISO/IEC standards for H2O and COVID-19,” *Journal of Field Studies*, vol. 4, no. 2, "
                "pp. 10–19, 2021.");

        const Json protocol = article({{"title", "Hypertext Transfer Protocol -- HTTP/1.1"}});
        add_row("MLA", protocol,
                "Lee, Ann. \"Hypertext Transfer Protocol -- HTTP/1.1.\" *Journal of Field Studies*, vol. 4, no. 2, 2021, "
                "pp. 10–19.");
        add_row("APA", protocol,
                "Lee, A. (2021). Hypertext transfer protocol -- HTTP/1.1. *Journal of Field Studies*, *4*(2), 10–19.");

        const Json site = article({{"source_type", "website"}, {"title", "Tide Tables"}, {"journal", "W3C"},
                                   {"url", "https://example.org/tides"}, {"volume", ""}, {"issue", ""}, {"pages", ""}});
        add_row("MLA", site, "Lee, Ann. \"Tide Tables.\" *W3C*. example.org/tides.");
        add_row("AD", site, "Lee, Ann. 2021. “Tide Tables.” W3C. https://example.org/tides.");
        add_row("NB", site, "Lee, Ann. “Tide Tables.” W3C. 2021. https://example.org/tides.");
        add_row("IEEE", site, "[1] A. Lee, “Tide tables.” W3C. [Online]. Available: https://example.org/tides");
        add_row("APA", article({{"journal", "JOURNAL OF W3C STUDIES"}}),
                "Lee, A. (2021). Field notes. *Journal Of W3C Studies*, *4*(2), 10–19.");
    }
    void codes_keep_their_case() { compare_row(); }

    // APA sentence case: one-letter names and names with a plus sign keep their capitals, words
    // with a digit their stored case, and a hyphenated word is lowered whole.
    void apa_keeps_names_and_stored_case_data()
    {
        columns();
        const struct {
            const char* stored;
            const char* cased;
        } titles[] = {
            {"Regression Models for Count Data in R", "Regression models for count data in R"},
            {"Rcpp: Seamless R and C++ Integration", "Rcpp: Seamless R and C++ integration"},
            {"Fitting Linear Mixed-Effects Models Using lme4", "Fitting linear mixed-effects models using lme4"},
            {"The 2nd World War In Europe", "The 2nd world war in Europe"},
            {"Covid-19 And The Economy", "COVID-19 and the economy"},
        };
        for (const auto& [stored, cased] : titles) {
            add_row("APA", article({{"title", stored}}),
                    QStringLiteral("Lee, A. (2021). %1. *Journal of Field Studies*, *4*(2), 10–19.")
                        .arg(QString::fromUtf8(cased)));
        }
    }
    void apa_keeps_names_and_stored_case() { compare_row(); }

    // A full stop after a listed taxonomic or measuring abbreviation opens no sentence; titles
    // stored in sentence case and in title case alike, in APA and in the shared sentence case
    // (IEEE). A real sentence end still does, also after a short word no dictionary knows.
    void abbreviations_open_no_sentence_data()
    {
        columns();
        add_cased_titles({
            {"Streptomyces albus sp. nov., isolated from soil", "Streptomyces albus sp. nov., isolated from soil"},
            {"Streptomyces Albus Sp. Nov., Isolated From Soil", "Streptomyces albus sp. nov., isolated from soil"},
            {"Salmonella spp. in poultry: a review", "Salmonella spp. in poultry: A review"},
            {"Brassica napus var. oleifera in cold climates", "Brassica napus var. oleifera in cold climates"},
            {"Brassica napus subsp. napus and ssp. rapifera", "Brassica napus subsp. napus and ssp. rapifera"},
            {"Effects of 5 min. of exercise", "Effects of 5 min. of exercise"},
            {"Rosa cv. peace grown at ca. 20 degrees", "Rosa cv. peace grown at ca. 20 degrees"},
            {"Bacillus gen. nov. and comb. nov. in soil", "Bacillus gen. nov. and comb. nov. in soil"},
            {"Fungi, e.g. yeasts, i.e. single cells, cf. moulds", "Fungi, e.g. yeasts, i.e. single cells, cf. moulds"},
            {"Rain in spain. snow in the north", "Rain in spain. Snow in the north"},
            {"Gene Expression In Vivo. A New Assay", "Gene expression in vivo. A new assay"},
            {"Cells fixed in situ. a second look", "Cells fixed in situ. A second look"},
            {"Sensors Tested In Situ. The Field Results", "Sensors tested in situ. The field results"},
        }, true);
    }
    void abbreviations_open_no_sentence() { compare_row(); }

    // Slashes keep the written case only between acronyms and codes; ordinary words joined by a
    // slash are cased like any other word.
    void slashes_keep_only_codes_data()
    {
        columns();
        add_cased_titles({
            {"Efficient Input/Output Scheduling", "Efficient input/output scheduling"},
            {"Sex Differences in Pass/Fail Grading Outcomes", "Sex differences in pass/fail grading outcomes"},
            {"Hardware/Software Co-design", "Hardware/software co-design"},
            {"Securing TCP/IP Stacks With ISO/IEC Rules", "Securing TCP/IP stacks with ISO/IEC rules"},
            {"Caching For HTTP/1.1 And I/O Devices", "Caching for HTTP/1.1 and I/O devices"},
        }, true);
    }
    void slashes_keep_only_codes() { compare_row(); }

    // APA: a hyphenated word keeps the capitals it was stored with where it joins names (eponyms,
    // a name after a prefix), while a compound of common words in title case is lowered.
    void apa_keeps_hyphenated_names_data()
    {
        columns();
        add_cased_titles({
            {"The Kaplan-Meier Estimator Revisited", "The Kaplan-Meier estimator revisited"},
            {"Variant Creutzfeldt-Jakob Disease In Europe", "Variant Creutzfeldt-Jakob disease in Europe"},
            {"A Note On The Mann-Whitney Test", "A note on the Mann-Whitney test"},
            {"Fitting Michaelis-Menten Kinetics", "Fitting Michaelis-Menten kinetics"},
            {"Outcomes Of non-Hodgkin Lymphoma Therapy", "Outcomes of non-Hodgkin lymphoma therapy"},
            {"The Kaplan-Meier estimator revisited", "The Kaplan-Meier estimator revisited"},
            {"Self-Organizing Maps For Real-Time Control", "Self-organizing maps for real-time control"},
            {"Pre-Training And Co-Design Of Networks", "Pre-training and co-design of networks"},
        }, false);
    }
    void apa_keeps_hyphenated_names() { compare_row(); }

    // APA: each side of a hyphen or a slash is decided on its own once the word joins a name: the
    // name keeps its capital (also a surname that is a common word too), the common word is
    // lowered; sides that a slash joins are judged as the sides of a hyphen are.
    void apa_decides_each_side_data()
    {
        columns();
        add_cased_titles({
            {"Alzheimer-Type Dementia In Older Adults", "Alzheimer-type dementia in older adults"},
            {"Bayes-Optimal Decisions Under Uncertainty", "Bayes-optimal decisions under uncertainty"},
            {"Peace Talks In Israel/Palestine", "Peace talks in Israel/Palestine"},
            {"The Smith/Jones Model Revisited", "The Smith/Jones model revisited"},
            {"China/Japan Trade Relations", "China/Japan trade relations"},
            {"Efficient Input/Output Scheduling", "Efficient input/output scheduling"},
            {"Securing TCP/IP Stacks With ISO/IEC Rules", "Securing TCP/IP stacks with ISO/IEC rules"},
            {"Long-Term Effects Of Mixed-Effects Models", "Long-term effects of mixed-effects models"},
            {"The Kaplan-Meier Estimator Revisited", "The Kaplan-Meier estimator revisited"},
        }, false);
    }
    void apa_decides_each_side() { compare_row(); }

    // A title and a subtitle open with a capital also where their first word is a name after a
    // prefix; a common word before a name, or after one that it does not qualify, is a name of the
    // pair; a place the dictionary knows only as a name keeps its capital (APA, and the shared
    // sentence case of IEEE, which keeps a hyphenated word with inner capitals whole). Each title
    // alone, opening a subtitle, and followed by one.
    void titles_open_with_a_capital_and_keep_names_data()
    {
        columns();
        const struct {
            const char* stored;
            const char* apa;
            const char* ieee;
        } titles[] = {
            {"Non-Hodgkin Lymphoma In Children", "Non-Hodgkin lymphoma in children", "Non-Hodgkin lymphoma in children"},
            {"Anti-American Sentiment In Europe", "Anti-American sentiment in Europe",
             "Anti-American sentiment in Europe"},
            {"Pre-Columbian Art", "Pre-Columbian art", "Pre-Columbian art"},
            {"A Black-Scholes Pricing Study", "A Black-Scholes pricing study", "A Black-Scholes pricing study"},
            {"The Diels-Alder Reaction", "The Diels-Alder reaction", "The Diels-Alder reaction"},
            {"Medieval England Revisited", "Medieval England revisited", "Medieval England revisited"},
            {"Post-War Britain", "Post-war Britain", "Post-War Britain"},
            {"Outcomes Of Non-Hodgkin Lymphoma Therapy", "Outcomes of non-Hodgkin lymphoma therapy",
             "Outcomes of Non-Hodgkin lymphoma therapy"},
        };
        const auto add = [](const QString& stored, const QString& apa, const QString& ieee) {
            const Json record = article({{"title", stored.toStdString()}});
            add_row("APA", record, QStringLiteral("Lee, A. (2021). %1. *Journal of Field Studies*, *4*(2), 10–19.").arg(apa));
            add_row("IEEE", record,
                    QStringLiteral("[1] A. Lee, “%1,” *Journal of Field Studies*, vol. 4, no. 2, pp. 10–19, 2021.").arg(ieee));
        };
        for (const auto& title : titles) {
            const QString stored = QString::fromUtf8(title.stored);
            const QString apa = QString::fromUtf8(title.apa);
            const QString ieee = QString::fromUtf8(title.ieee);
            add(stored, apa, ieee);
            add(QStringLiteral("Field Notes: ") + stored, QStringLiteral("Field notes: ") + apa,
                QStringLiteral("Field notes: ") + ieee);
            add(stored + QStringLiteral(": Field Notes"), apa + QStringLiteral(": Field notes"),
                ieee + QStringLiteral(": Field notes"));
        }
    }
    void titles_open_with_a_capital_and_keep_names() { compare_row(); }
};

QTEST_GUILESS_MAIN(TestCitationTextRules)
#include "test_citation_text_rules.moc"
