/*
 * Checks the interface translation tables, one JSON file per language code, against the English
 * one and against wording rules. The tests read the raw files through read_table, so a fault shows
 * up under its own key; only the end of the table comparison goes through I18n itself. Qt Test
 * runs a slot once per row built by the slot of the same name ending in _data, and QFETCH picks up
 * that row's values. The tests share no state, as each run reads its tables again.
 */
#include "core/i18n.h"
#include "core/language_support.h"
#include "util/durable_file.h"
#include "util/json_text.h"

#include <QRegularExpression>
#include <QtTest>

#include <map>

using namespace velmoran;

namespace {

// The named placeholders of a text, sorted; "{{" and "}}" are literal braces.
QStringList placeholders(QString text)
{
    // Doubled braces go first, or the pattern would take the {literal} inside {{literal}} for a
    // placeholder.
    text.replace(QStringLiteral("{{"), QString()).replace(QStringLiteral("}}"), QString());
    QStringList names;
    static const QRegularExpression field(QStringLiteral(R"(\{([^{}]*)\})"));
    for (const QRegularExpressionMatch& match : field.globalMatch(text))
        names << match.captured(1);
    // Sorting lets a translation reorder its placeholders; repeats are kept, so the number of uses
    // must match too.
    names.sort();
    return names;
}

std::map<QString, QString> read_table(const QString& code)
{
    const json::Json table = json::parse(fs::read_file(I18n::default_locales_dir() + QLatin1Char('/') + code
                                                       + QStringLiteral(".json")));
    std::map<QString, QString> texts;
    if (!table.is_object())
        return texts;
    // A value that is not a string becomes an empty text, which the blank-text check in
    // every_table_matches_english then reports with its key.
    for (auto it = table.begin(); it != table.end(); ++it)
        texts[json::to_qstring(it.key())] = it->is_string() ? json::to_qstring(it->get<std::string>()) : QString();
    return texts;
}

} // namespace

class TestLocales : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_placeholder_reader()
    {
        QCOMPARE(placeholders(QStringLiteral("{latest} after {current}, {{literal}}")),
                 (QStringList{"current", "latest"}));
    }

    void every_table_matches_english_data()
    {
        QTest::addColumn<QString>("code");
        for (const QString& code : SUPPORTED_UI_LANGUAGES)
            QTest::newRow(qPrintable(code)) << code;
    }

    void every_table_matches_english()
    {
        QFETCH(QString, code);
        const std::map<QString, QString> english = read_table(QStringLiteral("en"));
        const std::map<QString, QString> table = read_table(code);
        // Without this, two empty tables would pass, since both loops would have nothing to check.
        QVERIFY(!english.empty());
        static const QRegularExpression key_form(QStringLiteral("^[a-z0-9]+(_[a-z0-9]+)*$"));
        for (const auto& [key, text] : table) {
            QVERIFY2(key_form.match(key).hasMatch(), qPrintable(key));
            QVERIFY2(!text.trimmed().isEmpty(), qPrintable(code + QStringLiteral(": ") + key));
            // Must come before the next line: a failed QVERIFY2 leaves the slot, so at() is not
            // reached with a key English lacks and cannot throw.
            QVERIFY2(english.count(key), qPrintable(code + QStringLiteral(" has a key English lacks: ") + key));
            QCOMPARE(placeholders(text), placeholders(english.at(key)));
        }
        // The loop above finds surplus keys, this one missing keys; together they make both key
        // sets equal.
        for (const auto& [key, text] : english)
            QVERIFY2(table.count(key), qPrintable(code + QStringLiteral(" lacks ") + key));

        I18n translator(I18n::default_locales_dir());
        translator.load(code);
        QCOMPARE(translator.current_language(), code);
    }

    // Each table addresses the user one way throughout: German "Sie", Spanish "tú", French
    // "vous", Russian "вы", Turkish "siz", Chinese "您". The other form's words never appear.
    void one_form_of_address_in_each_table_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("other_form");
        QTest::newRow("de") << "de" << R"(\b(?:du|dich|dir|dein|deine|deinen|deinem|deiner|deines)\b)";
        QTest::newRow("es") << "es" << R"(\b(?:usted|ustedes|inténtelo|escríbala|muévalo|cámbiele|ábrala|ciérrelo|revíselos|rellene|incluya|libere|elija|vuelva a iniciar)\b)";
        QTest::newRow("fr") << "fr" << R"(\b(?:tu|toi|ton|tes)\b)";
        QTest::newRow("ru") << "ru" << R"(\b(?:ты|тебя|тебе|тобой|твой|твоя|твоё|твои|твоих|твоей|твоим)\b)";
        QTest::newRow("tr") << "tr" << R"(\b(?:sen|seni|sana|senin|sende)\b)";
        // No \b here: Chinese runs words together, so a boundary would miss 你 between other
        // characters.
        QTest::newRow("zh") << "zh" << "你";
    }

    void one_form_of_address_in_each_table()
    {
        QFETCH(QString, code);
        QFETCH(QString, other_form);
        // Unicode properties make \b treat Cyrillic and accented letters as word characters;
        // without them \bты\b would not match a separate "ты".
        const QRegularExpression other(other_form, QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
        // Keys are gathered first so that one failure names all offending texts of the language.
        QStringList found;
        for (const auto& [key, text] : read_table(code)) {
            if (other.match(text).hasMatch())
                found << key;
        }
        QVERIFY2(found.isEmpty(), qPrintable(code + QStringLiteral(": ") + found.join(QStringLiteral(", "))));
    }

    // A message that sends the user to an action must name one the interface has, by its label.
    void messages_name_actions_by_their_labels_data() { every_table_matches_english_data(); }

    void messages_name_actions_by_their_labels()
    {
        QFETCH(QString, code);
        const std::map<QString, QString> table = read_table(code);
        // The keys looked up here must exist in each table, because at() throws on a missing one.
        // The label must occur in the message exactly, including case.
        const QString unreadable = table.at(QStringLiteral("unreadable_pdf_open"));
        for (const char* action : {"remove_from_project", "add_pdf"})
            QVERIFY2(unreadable.contains(table.at(QString::fromLatin1(action))), qPrintable(code + u' ' + action));
    }
};

QTEST_GUILESS_MAIN(TestLocales)
#include "test_locales.moc"
