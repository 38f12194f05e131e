/*
 * Checks the language lists and the functions that turn loose language codes into supported ones,
 * for the interface and for citations. Most tests come as a pair: a _data slot fills a table, and
 * the slot of the same name runs once per row. The rows pin down the order of the fallbacks: the
 * given value first, then the caller's fallback, then English. The start-up rule is checked
 * against the language detected on the running machine, so the results do not depend on its
 * locale.
 */
#include "core/language_support.h"

#include <QtTest>

#include <optional>

using namespace velmoran;

using OptionalText = std::optional<QString>;
// Lets the optional travel through a test data column, so that a missing fallback and an empty one
// stay two different cases.
Q_DECLARE_METATYPE(OptionalText)

class TestLanguageSupport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_language_lists()
    {
        QCOMPARE(SUPPORTED_UI_LANGUAGES, (QStringList{"en", "tr", "es", "de", "fr", "zh", "ja", "ru"}));
        QCOMPARE(SUPPORTED_CITATION_LANGUAGES, (QStringList{"en", "tr", "zh", "es", "de", "fr", "ru", "ja", "other"}));
        // The project options follow the citation languages; sources add "Other".
        QStringList project_codes;
        for (const LanguageOption& option : PROJECT_LANGUAGE_OPTIONS)
            project_codes << option.code;
        // The first eight codes leave out the ninth, "other". The order has to match as well, not
        // just the set.
        QCOMPARE(project_codes, SUPPORTED_CITATION_LANGUAGES.mid(0, 8));
        QCOMPARE(PROJECT_LANGUAGE_OPTIONS[1].name, QStringLiteral("Türkçe"));
        QCOMPARE(PROJECT_LANGUAGE_OPTIONS[2].name, QStringLiteral("中文"));
        QCOMPARE(SOURCE_LANGUAGE_OPTIONS.size(), 9);
        QCOMPARE(SOURCE_LANGUAGE_OPTIONS.last().name, QStringLiteral("Other"));
        QCOMPARE(SOURCE_LANGUAGE_OPTIONS.last().code, QStringLiteral("other"));
    }

    void normalize_ui_language_code_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<OptionalText>("fallback");
        QTest::addColumn<QString>("expected");
        const OptionalText en = QStringLiteral("en");
        // The region is cut off first; "pt" is not an interface language, so the fallback "en" is
        // the answer.
        QTest::newRow("pt-BR") << "pt-BR" << en << "en";
        QTest::newRow("zh_Hant_TW") << "zh_Hant_TW" << en << "zh";
        QTest::newRow("capitals") << "DE" << en << "de";
        QTest::newRow("blanks and region") << " tr-TR\t" << en << "tr";
        // Without a fallback the result is empty, which tells the caller that nothing matched. An
        // empty fallback in the next row acts the same way, while an unsupported one further down
        // ends at "en".
        QTest::newRow("no fallback") << "pt" << OptionalText() << "";
        QTest::newRow("empty fallback") << "pt" << OptionalText(QString()) << "";
        // The fallback goes through the same reduction as the raw value: "FR_ca" becomes "fr".
        QTest::newRow("fallback normalised") << "xx" << OptionalText("FR_ca") << "fr";
        QTest::newRow("fallback not supported") << "xx" << OptionalText("pt") << "en";
        QTest::newRow("empty raw") << "" << OptionalText("ja") << "ja";
        // The part before the separator is empty, so the "de" after it does not count and the
        // fallback is used.
        QTest::newRow("separator only") << "-de" << en << "en";
    }

    void normalize_ui_language_code()
    {
        QFETCH(QString, raw);
        QFETCH(OptionalText, fallback);
        QFETCH(QString, expected);
        // Qualified, because the slot has the same name as the function and would hide it here.
        const QString result = velmoran::normalize_ui_language_code(raw, fallback);
        QCOMPARE(result, expected);
    }

    void picks_the_first_interface_language_data()
    {
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("expected");
        QTest::newRow("locale name only") << QStringList{"de_DE"} << "en" << "de";
        // "pt-BR" and "pt" are passed over; "fr-FR" is the first candidate that reduces to a
        // supported code.
        QTest::newRow("portuguese then french") << QStringList{"pt-BR", "pt", "fr-FR", "fr"} << "en" << "fr";
        QTest::newRow("order wins") << QStringList{"ja-JP", "de"} << "en" << "ja";
        QTest::newRow("none: fallback") << QStringList{"C", "pt_BR"} << "ru" << "ru";
        // With no candidates and an unsupported fallback, English is the last resort.
        QTest::newRow("none: unsupported fallback") << QStringList{} << "pt" << "en";
    }

    void picks_the_first_interface_language()
    {
        QFETCH(QStringList, candidates);
        QFETCH(QString, fallback);
        QFETCH(QString, expected);
        QCOMPARE(pick_ui_language(candidates, fallback), expected);
    }

    void resolves_the_startup_language_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("expected"); // empty: the system's language
        QTest::addColumn<bool>("store");
        // The code in use, "tr", differs from the stored "tr-TR", so it is to be written back. In
        // the next row both are the same and nothing is stored.
        QTest::newRow("stored tr-TR") << "tr-TR" << true << "tr" << true;
        QTest::newRow("stored tr") << "tr" << true << "tr" << false;
        // Same code in other letters: nothing to store by this rule; the start rewrites the spelling.
        QTest::newRow("stored DE") << "DE" << true << "de" << false;
        QTest::newRow("stored with blanks") << " de " << true << "de" << false;
        // Without an existing settings file the "en" handed in is not a choice the user made, so
        // the system's language wins over it.
        QTest::newRow("first start") << "en" << false << "" << true;
        QTest::newRow("not an interface language") << "pt" << true << "" << true;
        QTest::newRow("empty") << "" << true << "" << true;
    }

    void resolves_the_startup_language()
    {
        QFETCH(QString, stored);
        QFETCH(bool, exists);
        QFETCH(QString, expected);
        QFETCH(bool, store);
        const StartupUiLanguage result = resolve_startup_ui_language(stored, exists, QStringLiteral("en"));
        // The expected system language is asked for at run time, which keeps the test independent
        // of the machine's locale.
        QCOMPARE(result.code, expected.isEmpty() ? detect_system_ui_language() : expected);
        QCOMPARE(result.store, store);
    }

    void the_system_language_is_an_interface_language()
    {
        // The fallback given here is itself unsupported, and the result must be an interface
        // language all the same.
        QVERIFY(SUPPORTED_UI_LANGUAGES.contains(detect_system_ui_language(QStringLiteral("pt"))));
        QVERIFY(!system_ui_language_candidates().isEmpty());
    }

    void normalize_citation_language_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QStringList>("allowed"); // empty: the citation languages
        QTest::addColumn<QString>("expected");
        const QStringList project = {"en", "tr", "zh", "es", "de", "fr", "ru", "ja"};
        QTest::newRow("Other") << "Other" << "en" << QStringList() << "other";
        QTest::newRow("outside, fallback de") << "pt" << "de" << QStringList() << "de";
        // The project list has no "other", which rules out both the value and the fallback, so
        // "en" remains.
        QTest::newRow("other with project languages") << "other" << "other" << project << "en";
        QTest::newRow("blanks and capitals") << " ZH " << "en" << QStringList() << "zh";
        // Trimming leaves nothing of this fallback, so it counts as missing.
        QTest::newRow("empty fallback") << "xx" << " " << QStringList() << "en";
        QTest::newRow("fallback trimmed") << "xx" << " FR " << QStringList() << "fr";
        QTest::newRow("allowed compared lower-cased") << "ES" << "en" << QStringList{"Es"} << "es";
        // English is returned even though the allowed list holds just "tr"; callers cannot rely on
        // the result being in their list.
        QTest::newRow("en even when not allowed") << "xx" << "yy" << QStringList{"tr"} << "en";
    }

    void normalize_citation_language()
    {
        QFETCH(QString, value);
        QFETCH(QString, fallback);
        QFETCH(QStringList, allowed);
        QFETCH(QString, expected);
        // An empty list in the table stands for no list at all, so the function falls back to its
        // own default codes.
        const auto codes = allowed.isEmpty() ? std::nullopt : std::optional<QStringList>(allowed);
        QCOMPARE(velmoran::normalize_citation_language(value, fallback, codes), expected);
    }
};

QTEST_GUILESS_MAIN(TestLanguageSupport)
#include "test_language_support.moc"
