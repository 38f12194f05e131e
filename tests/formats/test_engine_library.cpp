/*
 * Tests the citation term table from two sides: the table in the default data directory must be
 * complete, and small tables written to temporary directories must load or fail with a message
 * that names the cause. The completeness test parses the file itself, because the fall-back to
 * English at lookup would hide a missing key. The loader tests pass a path to load_engine_data and
 * use the returned data or the exception, so they neither read nor change the process-wide data
 * and can run in any order.
 */
#include "formats/engine_library.h"
#include "util/text.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;
using velmoran::json::Json;

namespace {

// The order counts: shipped_term_table_is_complete compares this list with the codes in the order
// in which the parsed file yields them.
const QStringList LANGUAGES{"en", "tr", "zh", "es", "de", "fr", "ru", "ja"};

// Every key some part of the program reads from the term table.
const QStringList TERM_KEYS{
    "and", "et_al", "no_date", "edition", "presented_at", "presentation", "poster",
    "presentation_reference_pattern", "poster_reference_pattern", "open_quote", "close_quote",
    "punctuation_in_quote", "page_pattern", "pages_pattern", "accepted", "in_press", "online_first",
    "months", "date_pattern", "month_day_pattern", "month_year_pattern", "edited_by", "translated_by",
    "editor_abbr_single", "editor_abbr_plural", "in", "issue", "volume", "article_number", "thesis",
    "paper", "report", "modified", "accessed", "online", "available", "references", "bibliography",
    "notes", "citations", "project_notes", "research_notes", "highlights", "pdf_notes",
    "untitled_project", "untitled_source", "exported", "citation_format", "page", "tags",
    "semantic_query", "semantic_matches", "model", "revision", "no_bibliography",
    "unique_original_pages", "note_results_omitted", "semantic_refinement", "semantic_refined_results",
    "semantic_exported_results", "semantic_type_pdf_text", "semantic_type_ocr_text",
    "semantic_type_highlight", "semantic_type_note", "semantic_type_project_note",
    "semantic_match_semantic", "semantic_match_keyword", "semantic_match_hybrid",
};

// The placeholders a pattern term may use; every other term uses none.
QStringList allowed_placeholders(const QString& key)
{
    // These lists are upper limits. A pattern may use fewer names, as a date pattern does that has
    // the month number but not the month name.
    if (key == u"page_pattern" || key == u"pages_pattern")
        return {"locator"};
    if (key == u"date_pattern" || key == u"month_day_pattern" || key == u"month_year_pattern")
        return {"day", "month", "year", "month_number"};
    // The suffix covers both the presentation and the poster pattern.
    if (key.endsWith(u"_reference_pattern"))
        return {"event"};
    if (key == u"unique_original_pages" || key == u"note_results_omitted")
        return {"count"};
    // An empty list means that any name in braces fails the test for this term.
    return {};
}

// Built from the directory in use, so the test reads the same file as the loader.
QString shipped_terms_path()
{
    return QDir(formats::engine_data_directory()).filePath(QString::fromLatin1(formats::CITATION_TERMS_FILE));
}

// Only the JSON array, to be spliced into the tables below. English must have twelve months, so a
// row that tests a later rule needs them to get that far.
const char* const ENGLISH_MONTHS =
    R"(["January","February","March","April","May","June","July","August","September","October","November","December"])";

} // namespace

class TestEngineLibrary : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void shipped_library_loads()
    {
        QVERIFY2(formats::engine_library_available(), qPrintable(formats::engine_library_error()));
        QVERIFY(formats::engine_library_error().isEmpty());
        // Compared as sets, because here only the presence of the languages matters and not the
        // order of the container.
        QCOMPARE(QSet<QString>(formats::engine_data().terms.languages.keyBegin(), formats::engine_data().terms.languages.keyEnd()),
                 QSet<QString>(LANGUAGES.begin(), LANGUAGES.end()));
        // Asking for a rule file that does not exist throws, even though the library as a whole is
        // available.
        QVERIFY_THROWS_EXCEPTION(formats::EngineLibraryError, formats::rule_file(QStringLiteral("no_rules.json")));
    }

    // The shipped table: the eight languages, every key in each of them, twelve months, explicit
    // quote punctuation, and only the placeholders each pattern may use.
    void shipped_term_table_is_complete()
    {
        QFile file(shipped_terms_path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Json document = json::parse(file.readAll());
        QVERIFY(document.is_object());

        QStringList codes;
        for (const auto& [code, table] : document.items()) {
            // "source" is the one top-level key that is allowed beside the languages; another
            // extra key would make the comparison below fail.
            if (code != "source")
                codes.append(json::to_qstring(code));
        }
        QCOMPARE(codes, LANGUAGES);

        // Finds a name between braces, such as locator. An unpaired brace does not match, which is
        // why format_named checks each term as well.
        const QRegularExpression placeholder(QStringLiteral("\\{([^{}]*)\\}"));
        const Json& english = document["en"];
        for (const QString& code : LANGUAGES) {
            const Json& table = document[json::to_utf8(code)];
            QVERIFY2(table.is_object(), qPrintable(code));
            // Both counters cover text terms only, since the months and the flag leave the loop
            // early. With 60 texts, 30 that differ are too few, as 60 is not greater than 60, and
            // 31 are enough. Doubling the count avoids the rounding of a division by two.
            int differs_from_english = 0;
            int texts = 0;
            for (const QString& key : TERM_KEYS) {
                const std::string name = json::to_utf8(key);
                const QString where = code + u'.' + key;
                QVERIFY2(table.contains(name), qPrintable(where + QStringLiteral(" is missing")));
                const Json& value = table[name];
                if (key == u"months") {
                    QVERIFY2(value.is_array() && value.size() == 12, qPrintable(where));
                    for (const Json& month : value)
                        QVERIFY2(month.is_string() && !month.get<std::string>().empty(), qPrintable(where));
                    continue;
                }
                // The flag must be a real boolean in each language, as a text would stop the
                // loader.
                if (key == u"punctuation_in_quote") {
                    QVERIFY2(value.is_boolean(), qPrintable(where));
                    continue;
                }
                // The type is tested first because reading a non-text value as a string would
                // throw. A term made of blanks counts as missing.
                QVERIFY2(value.is_string() && !text::strip(json::to_qstring(value.get<std::string>())).isEmpty(),
                         qPrintable(where));
                const QString term = json::to_qstring(value.get<std::string>());
                const QStringList allowed = allowed_placeholders(key);
                auto matches = placeholder.globalMatch(term);
                while (matches.hasNext()) {
                    const QString used = matches.next().captured(1);
                    QVERIFY2(allowed.contains(used), qPrintable(where + QStringLiteral(" uses {") + used + u'}'));
                }
                // Each allowed name gets a dummy value, so when format_named returns nothing the
                // braces are at fault and not a missing value.
                text::Placeholders values;
                for (const QString& name_allowed : allowed)
                    values.insert(name_allowed, QStringLiteral("x"));
                QVERIFY2(text::format_named(term, values).has_value(), qPrintable(where + QStringLiteral(" has stray braces")));
                ++texts;
                if (value != english[name])
                    ++differs_from_english;
            }
            // A translated table that mostly repeats English was not translated.
            if (code != u"en")
                QVERIFY2(differs_from_english * 2 > texts, qPrintable(code));
        }
        // Tables without the flag read this value, so a change to it would reach beyond English.
        QVERIFY(english["punctuation_in_quote"] == Json(true));
    }

    // Each row pairs the content of a term file with a piece of the error message, which keeps one
    // kind of error from passing as another.
    void data_files_that_stop_the_library_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not json") << QByteArray("{\"en\": ") << "not valid JSON";
        // The byte 0xff cannot occur in UTF-8, so the text is rejected although its JSON structure
        // is sound.
        QTest::newRow("not utf-8") << QByteArray("{\"en\": {\"and\": \"\xff\"}}") << "not valid JSON";
        QTest::newRow("array") << QByteArray("[]") << "not a JSON object";
        QTest::newRow("no english") << QByteArray(R"({"tr": {"and": "ve"}})") << "no English table";
        // The key is there, but a text is no table, so the reason is the same as for a missing
        // key.
        QTest::newRow("english not an object") << QByteArray(R"({"en": "and"})") << "no English table";
        QTest::newRow("english without months") << QByteArray(R"({"en": {"and": "and"}})") << "no months";
        QTest::newRow("eleven months") << QByteArray(R"({"en": {"months": ["a","b","c","d","e","f","g","h","i","j","k"]}})")
                                       << "twelve names";
        // A number stops the load, whereas null is merely skipped, as minimal_table_loads shows.
        // The QByteArray is needed because two plain C strings cannot be joined with a plus sign.
        QTest::newRow("term not a text")
            << (QByteArray(R"({"en": {"and": 1, "months": )") + ENGLISH_MONTHS + "}}") << "term and is not a text";
        // The English table is valid here, so the error must come from the German one: languages
        // other than English are checked too.
        QTest::newRow("punctuation flag as text")
            << (QByteArray(R"({"en": {"months": )") + ENGLISH_MONTHS + R"(}, "de": {"punctuation_in_quote": "no"}})")
            << "punctuation_in_quote";
    }

    void data_files_that_stop_the_library()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QFile file(dir.filePath(QString::fromLatin1(formats::CITATION_TERMS_FILE)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closed before loading, as the written bytes may otherwise still sit in the buffer and
        // the loader would see an empty file.
        file.close();
        // A try block is used because the message has to be inspected, not just the type of the
        // exception.
        try {
            formats::load_engine_data(dir.path());
            // Without this a load that succeeds would let the row pass.
            QFAIL("the data loaded");
        } catch (const formats::EngineLibraryError& e) {
            // The rule files are absent from this directory too, so the term table has to be
            // reported first for its name to appear here.
            QVERIFY2(e.message().contains(QString::fromLatin1(formats::CITATION_TERMS_FILE)), qPrintable(e.message()));
            QVERIFY2(e.message().contains(reason), qPrintable(e.message()));
        }
    }

    void missing_or_unreadable_file_stops_the_library()
    {
        QTemporaryDir dir;
        // The directory is still empty, so the term file cannot be found.
        QVERIFY_THROWS_EXCEPTION(formats::EngineLibraryError, formats::load_engine_data(dir.path()));
        // A folder where the file should be cannot be read as one.
        QVERIFY(QDir(dir.path()).mkdir(QString::fromLatin1(formats::CITATION_TERMS_FILE)));
        QVERIFY_THROWS_EXCEPTION(formats::EngineLibraryError, formats::load_engine_data(dir.path()));
    }

    void minimal_table_loads()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath(QString::fromLatin1(formats::CITATION_TERMS_FILE)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Holds the smallest things that are accepted: a non-language key, a code whose value is
        // no object, a null term and an empty term. Only English has months.
        file.write(QByteArray(R"({"source": "notes", "xx": 5, "en": {"months": )") + ENGLISH_MONTHS
                   + R"(, "and": null}, "tr": {"and": ""}})");
        file.close();
        // The engines' rule files must be present too; an empty table has the right shape.
        for (const char* name : {"apa7_rules.json", "mla9_rules.json"}) {
            QFile rules(dir.filePath(QString::fromLatin1(name)));
            QVERIFY(rules.open(QIODevice::WriteOnly));
            rules.write("{}");
        }
        const formats::EngineData data = formats::load_engine_data(dir.path());
        // Of the four top-level keys only "en" and "tr" become languages; "source" and the number
        // under "xx" are skipped without an error.
        QCOMPARE(data.terms.languages.size(), 2);
        // The null term is not stored at all, which is what lets a lookup fall back.
        QVERIFY(!data.terms.languages[QStringLiteral("en")].texts.contains(QStringLiteral("and")));
        // The default "-" tells the two cases apart: an empty result means that the empty text was
        // stored, while a dropped term would give "-".
        QCOMPARE(data.terms.languages[QStringLiteral("tr")].texts.value(QStringLiteral("and"), QStringLiteral("-")), QString());
        // The months can be read without a check because a load without English months fails.
        QCOMPARE(data.terms.languages[QStringLiteral("en")].months->first(), QStringLiteral("January"));
    }
};

QTEST_GUILESS_MAIN(TestEngineLibrary)
#include "test_engine_library.moc"
