// How the workspace names a source: titles, author lines per style and language, years, tags,
// counting, status texts and the tag colours with alpha.

#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/project_manager.h"
#include "core/search_engine.h"
#include "ui/pages/source_card_display.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

using namespace velmoran;
using namespace velmoran::card_display;

namespace {

// Expected texts go through the same language table as the code under test, so most rows hold when
// a wording changes; only rows that spell a text out pin it.
QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// Sets just the two settings the author line depends on. The record is returned by value, so a
// caller that passes its address has to keep it in a named variable until the call is over.
ProjectRecord project(const QString& style, const QString& language)
{
    ProjectRecord record;
    record.id = 1;
    record.citation_format = style;
    record.project_language = language;
    return record;
}

// Ana Maria has two given names on purpose: initials must come out as "A. M.", while styles with
// full names must keep "Ana Maria".
const QString BERG_COLE = QStringLiteral(R"([{"last": "Berg", "first": "Ana Maria"}, {"last": "Cole", "first": "Tom"}])");

} // namespace

// Each slot ending in _data fills the table for the slot of the same name, which Qt Test then runs
// once per row. Rows use an invalid QVariant for "nothing stored", because an empty string is a
// separate case with its own row.
class TestSourceCardDisplay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before every other slot, including the _data ones. They call t() while they build their
    // rows, so a language loaded later would leave wrong expected texts in the tables. The tag
    // style cases likewise compare with colours read from the theme.
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void counting_and_status_texts()
    {
        // The singular is for exactly 1. Zero and negative counts take the plural, so -1 gives "-1
        // sources".
        QCOMPARE(pluralize(1, QStringLiteral("source"), QStringLiteral("sources")), QStringLiteral("1 source"));
        QCOMPARE(pluralize(0, QStringLiteral("source"), QStringLiteral("sources")), QStringLiteral("0 sources"));
        QCOMPARE(pluralize(2, QStringLiteral("source"), QStringLiteral("sources")), QStringLiteral("2 sources"));
        QCOMPARE(pluralize(-1, QStringLiteral("source"), QStringLiteral("sources")), QStringLiteral("-1 sources"));

        // Stored statuses are trimmed and compared without regard to case. A value outside the
        // known set and a missing one both fall back to the unread label.
        QCOMPARE(_status_label(QStringLiteral("  Reading ")), t("reading"));
        QCOMPARE(_status_label(QStringLiteral("DONE")), t("done"));
        QCOMPARE(_status_label(QStringLiteral("archived")), t("unread"));
        QCOMPARE(_status_label(std::nullopt), t("unread"));
        QVERIFY(t("reading") != QLatin1String("reading")); // the key is in the table

        // Each option pairs the text shown with the value stored. The values are the lower-case
        // words that _status_label understands, and their order is the order offered to the user.
        const auto options = _reading_status_options();
        QCOMPARE(options.size(), 3);
        QCOMPARE(options[0], qMakePair(t("status_mark_unread"), QStringLiteral("unread")));
        QCOMPARE(options[1], qMakePair(t("status_mark_reading"), QStringLiteral("reading")));
        QCOMPARE(options[2], qMakePair(t("status_mark_done"), QStringLiteral("done")));
    }

    void display_title_data()
    {
        QTest::addColumn<QVariant>("title"); // an invalid variant: no stored title
        QTest::addColumn<QString>("file_path");
        QTest::addColumn<QString>("expected");
        const QString path = QStringLiteral("/lib/paper.pdf");
        // A title wholly in capitals is re-cased: each run of letters keeps its first capital and
        // the rest is lowered. Abbreviations are not recognised, so NLP becomes Nlp.
        QTest::newRow("capitals") << QVariant(QStringLiteral("A STUDY OF NLP")) << path << QStringLiteral("A Study Of Nlp");
        // A run starts after any character that is not a letter, not just after a blank. The S
        // behind the apostrophe and the N behind the 2 therefore stay capitals.
        QTest::newRow("apostrophe and digit start runs")
            << QVariant(QStringLiteral("IT'S 2ND EDITION")) << path << QStringLiteral("It'S 2Nd Edition");
        // A single lower-case letter is enough to count as deliberate casing, and then the whole
        // title stays as stored.
        QTest::newRow("mixed case kept") << QVariant(QStringLiteral("A Study of NLP")) << path << QStringLiteral("A Study of NLP");
        QTest::newRow("trimmed") << QVariant(QStringLiteral("  Notes \n")) << path << QStringLiteral("Notes");
        QTest::newRow("capitals without letters") << QVariant(QStringLiteral("1984 - 2001")) << path << QStringLiteral("1984 - 2001");
        // Characters without case do not count as lower case. The cased letters here are all
        // capitals, so NLP is still re-cased while the rest is untouched.
        QTest::newRow("uncased script kept") << QVariant(QStringLiteral("研究 NLP")) << path << QStringLiteral("研究 Nlp");
        // The fallback order is stored title, then file name, then the application's title.
        QTest::newRow("no title") << QVariant() << path << QStringLiteral("paper.pdf");
        // An empty title counts as none. The backslash has to work as a separator on every
        // platform, since a stored path may come from Windows.
        QTest::newRow("empty title") << QVariant(QString()) << QStringLiteral("C:\\lib\\scan.PDF") << QStringLiteral("scan.PDF");
        QTest::newRow("nothing at all") << QVariant() << QString() << t("app_title");
    }

    void display_title()
    {
        QFETCH(QVariant, title);
        QFETCH(QString, file_path);
        QFETCH(QString, expected);
        SourceRecord source;
        // Leaving the field unset and setting it to an empty string are different inputs, and both
        // have rows above.
        if (title.isValid())
            source.title = title.toString();
        source.file_path = file_path;
        QCOMPARE(_display_title(source), expected);
    }

    void author_line_data()
    {
        QTest::addColumn<QVariant>("authors"); // stored JSON text; invalid: none stored
        QTest::addColumn<QString>("style");    // empty: no project
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        const QString three = QStringLiteral(
            R"([{"last": "Berg", "first": "Ana Maria"}, {"last": "Cole", "first": "Tom"}, {"last": "Dahl", "first": "Ida"}])");
        // APA7 inverts every name and shortens given names to initials, with a comma before the
        // ampersand in English.
        QTest::newRow("APA7 en") << QVariant(BERG_COLE) << "APA7" << "en" << "Berg, A. M., & Cole, T.";
        // MLA9 inverts only the first author; the second reads in natural order, and given names
        // stay in full.
        QTest::newRow("MLA9 en") << QVariant(BERG_COLE) << "MLA9" << "en" << "Berg, Ana Maria, and Tom Cole";
        QTest::newRow("CHICAGO18AD en") << QVariant(BERG_COLE) << "CHICAGO18AD" << "en" << "Berg, Ana Maria and Cole, Tom";
        QTest::newRow("IEEE en") << QVariant(BERG_COLE) << "IEEE" << "en" << "A. M. Berg and T. Cole";
        // The joining word follows the project's language, and the comma before it is dropped
        // here: "ve" stands alone between the two names.
        QTest::newRow("APA7 tr") << QVariant(BERG_COLE) << "APA7" << "tr" << "Berg, A. M. ve Cole, T.";
        // Three authors are cut to the first plus the language's "and others" phrase, so Cole and
        // Dahl do not appear.
        QTest::newRow("CHICAGO18NB de three") << QVariant(three) << "CHICAGO18NB" << "de" << "Berg, Ana Maria u. a.";
        // Style and language are matched without regard to case: "mla9" and "FR" behave like MLA9
        // and fr.
        QTest::newRow("MLA9 fr not inverted second") << QVariant(BERG_COLE) << "mla9" << "FR" << "Berg, Ana Maria et Tom Cole";
        QTest::newRow("three ja") << QVariant(three) << "APA7" << "ja" << "Berg, A. M. ほか";
        // A language without its own phrases gets "et al.", while the style still decides how the
        // name itself is written.
        QTest::newRow("three unknown language") << QVariant(three) << "IEEE" << "pt" << "A. M. Berg et al.";
        // An unknown style and a missing project end in the same line, the one APA7 gives in
        // English.
        QTest::newRow("unknown style is APA7") << QVariant(BERG_COLE) << "HARVARD" << "en" << "Berg, A. M., & Cole, T.";
        QTest::newRow("no project") << QVariant(BERG_COLE) << "" << "" << "Berg, A. M., & Cole, T.";
        // Names wholly in capitals are re-cased like titles, so BERG becomes Berg before the
        // initial is added.
        QTest::newRow("capitals re-cased") << QVariant(QStringLiteral(R"([{"last": "BERG", "first": "ANA"}])")) << "APA7"
                                           << "en" << "Berg, A.";
        // The lower-case c marks the casing as intended, so McDONALD stays. Blanks around a name
        // are trimmed, but "jean" does not gain a capital.
        QTest::newRow("mixed case kept") << QVariant(QStringLiteral(R"([{"last": "McDONALD", "first": " jean-Paul "}])"))
                                         << "MLA9" << "en" << "McDONALD, jean-Paul";
        // Initials are taken per blank-separated word. A hyphenated name is one word, so it yields
        // "J." and not two initials.
        QTest::newRow("initials from hyphenated") << QVariant(QStringLiteral(R"([{"last": "Roux", "first": "jean-paul"}])"))
                                                  << "APA7" << "en" << "Roux, J.";
        // A person with only one of the two names is shown by that name alone, without a stray
        // comma or blank.
        QTest::newRow("last name only") << QVariant(QStringLiteral(R"([{"last": "Berg"}])")) << "IEEE" << "en" << "Berg";
        QTest::newRow("first name only") << QVariant(QStringLiteral(R"([{"first": "Ana"}])")) << "CHICAGO18AD" << "en" << "Ana";
        // Entries that are not objects are dropped one by one; the remaining author is formatted
        // as if alone.
        QTest::newRow("non-objects skipped") << QVariant(QStringLiteral(R"(["x", {"last": "Berg", "first": "Ana"}, 3])"))
                                             << "APA7" << "en" << "Berg, A.";
        const QString unknown = t("unknown_author");
        QTest::newRow("none stored") << QVariant() << "APA7" << "en" << unknown;
        QTest::newRow("empty text") << QVariant(QString()) << "APA7" << "en" << unknown;
        QTest::newRow("empty list") << QVariant(QStringLiteral("[]")) << "APA7" << "en" << unknown;
        QTest::newRow("object") << QVariant(QStringLiteral(R"({"last": "Berg"})")) << "APA7" << "en" << unknown;
        QTest::newRow("list of texts") << QVariant(QStringLiteral(R"(["Berg", "Cole"])")) << "APA7" << "en" << unknown;
        QTest::newRow("not JSON") << QVariant(QStringLiteral("Berg, Ana")) << "APA7" << "en" << unknown;
        // A person whose names are all blank counts as no author, so the line falls back instead
        // of showing punctuation.
        QTest::newRow("one empty person") << QVariant(QStringLiteral(R"([{"last": " ", "first": ""}])")) << "APA7" << "en"
                                          << unknown;
    }

    void author_line()
    {
        QFETCH(QVariant, authors);
        QFETCH(QString, style);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        SourceRecord source;
        if (authors.isValid())
            source.authors = authors.toString();
        // An empty style stands for "no project" and takes the call without a record, which has to
        // equal the APA7 English line.
        if (style.isEmpty()) {
            QCOMPARE(_display_author(source), expected);
        } else {
            const ProjectRecord record = project(style, language);
            QCOMPARE(_display_author(source, &record), expected);
        }
    }

    void author_line_from_a_parsed_list()
    {
        // A list handed over already parsed is used as it is, without a round trip through text.
        const json::Json list = json::parse(BERG_COLE.toUtf8());
        const ProjectRecord record = project(QStringLiteral("IEEE"), QStringLiteral("en"));
        QCOMPARE(_display_author(list, &record), QStringLiteral("A. M. Berg and T. Cole"));
        // A parsed value that is not a list gives the fallback text, just as unreadable stored
        // text does.
        QCOMPARE(_display_author(json::Json(42), &record), t("unknown_author"));
        // Blanks at the ends and doubled blanks yield no empty initials. The capital of ß is two
        // letters long, so "ßara" gives "SS.".
        QCOMPARE(_card_author_initials(QStringLiteral(" ßara  élise ")), QStringLiteral("SS. É."));
    }

    void years_data()
    {
        QTest::addColumn<QVariant>("year");
        QTest::addColumn<QString>("expected");
        QTest::newRow("number") << QVariant(2021) << QStringLiteral("2021");
        // A year can arrive as a floating-point value; it must not show as "2021.0".
        QTest::newRow("whole float") << QVariant(2021.0) << QStringLiteral("2021");
        QTest::newRow("text with blanks") << QVariant(QStringLiteral(" 2021 ")) << QStringLiteral("2021");
        // Text that reads as a whole number is shown as that number, so leading zeros go and
        // digits of other scripts become 0 to 9.
        QTest::newRow("leading zeros") << QVariant(QStringLiteral("02021")) << QStringLiteral("2021");
        QTest::newRow("Arabic-Indic digits") << QVariant(QStringLiteral("٢٠٢١")) << QStringLiteral("2021");
        // Text that is not a number is kept, only trimmed, so the letter that tells two works of
        // one year apart survives.
        QTest::newRow("suffix") << QVariant(QStringLiteral(" 2021a ")) << QStringLiteral("2021a");
        QTest::newRow("blanks") << QVariant(QStringLiteral("   ")) << t("no_date");
        QTest::newRow("empty") << QVariant(QString()) << t("no_date");
        QTest::newRow("nothing") << QVariant() << t("no_date");
    }

    void years()
    {
        QFETCH(QVariant, year);
        QFETCH(QString, expected);
        QCOMPARE(_display_year(year), expected);
    }

    void record_year()
    {
        SourceRecord source;
        QCOMPARE(_display_year(&source), t("no_date"));
        // The cast selects the overload that takes a record; a missing record reads like a record
        // without a year.
        QCOMPARE(_display_year(static_cast<const SourceRecord*>(nullptr)), t("no_date"));
        source.year = 1999;
        QCOMPARE(_display_year(&source), QStringLiteral("1999"));
        // Pins the English wording once, as the other checks only compare with whatever the table
        // holds.
        QVERIFY(t("no_date") == QLatin1String("n.d."));
    }

    void tags_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("trimmed, blanks dropped") << QVariant(QStringLiteral(R"(["a", " ", "b "])")) << QStringList{"a", "b"};
        // Tags are neither sorted nor made unique; the list shows what was stored.
        QTest::newRow("order and repeats kept") << QVariant(QStringLiteral(R"(["z", "a", "z"])")) << QStringList{"z", "a", "z"};
        // A value that is already a list gets the same trimming and dropping of blanks as JSON
        // text.
        QTest::newRow("list value") << QVariant(QStringList{" x", "", "y"}) << QStringList{"x", "y"};
        QTest::newRow("object") << QVariant(QStringLiteral(R"({"a": 1})")) << QStringList{};
        QTest::newRow("not JSON") << QVariant(QStringLiteral("a, b")) << QStringList{};
        QTest::newRow("empty") << QVariant(QString()) << QStringList{};
        QTest::newRow("nothing") << QVariant() << QStringList{};
    }

    void tags()
    {
        QFETCH(QVariant, stored);
        QFETCH(QStringList, expected);
        const QStringList parsed = _parse_tags(stored);
        QCOMPARE(parsed, expected);
        // The tooltip is the cleaned list with one tag per line, so an empty list gives an empty
        // tooltip.
        QCOMPARE(_display_tag_tooltip(parsed), expected.join(QLatin1Char('\n')));
    }

    void alpha_color_data()
    {
        QTest::addColumn<double>("alpha");
        QTest::addColumn<QString>("expected");
        // The alpha comes first, as in #AARRGGBB. 0.12 * 255 = 30.6 rounds to 31, which is 1f; 0.5
        // * 255 = 127.5 rounds up to 128, which is 80.
        QTest::newRow("0.12") << 0.12 << QStringLiteral("#1f4f46e5");
        QTest::newRow("0.5") << 0.5 << QStringLiteral("#804f46e5");
        QTest::newRow("0") << 0.0 << QStringLiteral("#004f46e5");
        QTest::newRow("1") << 1.0 << QStringLiteral("#ff4f46e5");
        // Out-of-range alphas are clamped to 0..1 first, so 1.7 gives ff instead of running over
        // two hex digits.
        QTest::newRow("above 1 clamped") << 1.7 << QStringLiteral("#ff4f46e5");
        QTest::newRow("below 0 clamped") << -0.3 << QStringLiteral("#004f46e5");
    }

    void alpha_color()
    {
        QFETCH(double, alpha);
        QFETCH(QString, expected);
        QCOMPARE(_alpha_color(QStringLiteral("#4F46E5"), alpha), expected);
    }

    // Qt gives up on rounding (square corners) once the radius passes half the height.
    void tag_pills_are_round_at_the_height_they_get()
    {
        const QString color = QStringLiteral("#4ECDC4");
        const QRegularExpression radius_rule(QStringLiteral("border-radius: (\\d+)px"));
        QLabel label(QStringLiteral("history"));
        label.setStyleSheet(_tag_label_stylesheet(color));
        QPushButton idle(QStringLiteral("history"));
        idle.setStyleSheet(_tag_filter_stylesheet(color, false));
        QPushButton selected(QStringLiteral("history"));
        selected.setStyleSheet(_tag_filter_stylesheet(color, true));
        QPushButton suggestion(QStringLiteral("history"));
        suggestion.setStyleSheet(_tag_suggestion_stylesheet(color));
        for (QWidget* pill : std::initializer_list<QWidget*>{&label, &idle, &selected, &suggestion}) {
            // The style sheet counts in the size hint only once the widget is polished. Without
            // this and adjustSize the height compared below would not be the one the pill gets.
            pill->ensurePolished();
            pill->adjustSize();
            const auto match = radius_rule.match(pill->styleSheet());
            QVERIFY(match.hasMatch());
            const int radius = match.captured(1).toInt();
            // The radius may be at most half the height and at most one pixel less. A pill 24 px
            // high passes with 11 or 12; with 13 the corners would turn square.
            QVERIFY2(2 * radius <= pill->height() && 2 * radius >= pill->height() - 2,
                     qPrintable(QStringLiteral("radius %1, height %2").arg(radius).arg(pill->height())));
        }
    }

    void tag_styles_use_the_tag_colour_and_the_theme()
    {
        const QString color = QStringLiteral("#4F46E5");
        const QString label = _tag_label_stylesheet(color);
        // Colours are looked for as the exact text _alpha_color yields, so a changed strength in
        // the style sheet fails here.
        QVERIFY(label.contains(_alpha_color(color, 0.12)));
        QVERIFY(label.contains(_alpha_color(color, 0.28)));

        const QString idle = _tag_filter_stylesheet(color, false);
        QVERIFY(idle.contains(ThemeManager::get(QStringLiteral("bg_card"))));
        QVERIFY(idle.contains(ThemeManager::get(QStringLiteral("border_strong"))));
        QVERIFY(idle.contains(QLatin1String(":hover")));
        QVERIFY(idle.contains(_alpha_color(color, 0.12)));
        const QString selected = _tag_filter_stylesheet(color, true);
        QVERIFY(selected.contains(_alpha_color(color, 0.14)));
        // A selected filter must not react to the pointer, so its sheet has no hover rule at all.
        QVERIFY(!selected.contains(QLatin1String(":hover")));

        const QString suggestion = _tag_suggestion_stylesheet(color);
        QVERIFY(suggestion.contains(_alpha_color(color, 0.10)));
        QVERIFY(suggestion.contains(_alpha_color(color, 0.16)));

        QCOMPARE(card_display::TAG_COLOR_PALETTE().size(), 8);
    }

    void ocr_requirement()
    {
        SourceRecord source;
        // No record means nothing to wait for. Otherwise the answer is yes only while OCR is
        // required and not yet processed.
        QVERIFY(!_source_requires_ocr_before_auto_index(nullptr));
        QVERIFY(!_source_requires_ocr_before_auto_index(&source));
        source.ocr_required = 1;
        QVERIFY(_source_requires_ocr_before_auto_index(&source));
        source.ocr_processed = 1;
        QVERIFY(!_source_requires_ocr_before_auto_index(&source));
        QVERIFY(!_qt_application_is_closing_down());
    }

    void indexing_error_keys()
    {
        // The code carried by the error is passed on unchanged. An empty code, or an exception of
        // another type, maps to the generic key, so a raw message such as "disk" is not used as a
        // key.
        QCOMPARE(_indexing_error_code_from_exception(SearchIndexingError(QStringLiteral("indexing_failed_pdf_open"), true)),
                 QStringLiteral("indexing_failed_pdf_open"));
        QCOMPARE(_indexing_error_code_from_exception(SearchIndexingError(QString(), false)),
                 QStringLiteral("indexing_failed_generic"));
        QCOMPARE(_indexing_error_code_from_exception(std::runtime_error("disk")), QStringLiteral("indexing_failed_generic"));
    }
};

// The macro builds the application object before any slot runs; the theme call and the widgets
// need it. The moc file is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestSourceCardDisplay)
#include "test_source_card_display.moc"
