/*
 * Checks how translated texts are found: a key is looked up in the chosen language's JSON table,
 * then in the English one, and if both lack it the key itself is returned. Tests write their
 * tables into a temporary folder and then call load, which reads them, announces the change by
 * signal and throws on malformed JSON without altering what was loaded before. The last two tests
 * use the process-wide translator and the shipped tables instead, so they depend on the real
 * wording.
 */
#include "core/i18n.h"
#include "util/errors.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmoran;

class TestI18n : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    // Overwrites an existing table of the same code, which lets a test break a table after it has
    // been loaded once.
    void write_table(const QString& code, const QByteArray& content)
    {
        QFile file(_dir.filePath(code + QStringLiteral(".json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

private Q_SLOTS:
    // The folder is shared by all tests, and init also runs before each data row. Without this, a
    // table from one row would still be there in a row that needs it missing.
    void init()
    {
        for (const QString& name : QDir(_dir.path()).entryList(QDir::Files))
            QFile::remove(_dir.filePath(name));
    }

    // Before any load the language is already English, and a key without a text comes back
    // unchanged.
    void starts_empty_in_english()
    {
        I18n translator(_dir.path());
        QCOMPARE(translator.current_language(), QStringLiteral("en"));
        QCOMPARE(translator.t(QStringLiteral("greeting")), QStringLiteral("greeting"));
    }

    void the_chosen_table_lies_over_english()
    {
        write_table(QStringLiteral("en"), R"({"greeting": "Hello", "farewell": "Bye {name}"})");
        write_table(QStringLiteral("de"), R"({"greeting": "Hallo", "count": 3})");
        I18n translator(_dir.path());
        QSignalSpy changed(&translator, &I18n::language_changed);

        // The code is trimmed, lowercased and cut at the region, so this loads de.json.
        translator.load(QStringLiteral(" DE_at "));
        QCOMPARE(translator.current_language(), QStringLiteral("de"));
        QCOMPARE(translator.t(QStringLiteral("greeting")), QStringLiteral("Hallo"));
        // Missing from the German table, so the English text shows through; the placeholder stays
        // as written because no value is passed for it.
        QCOMPARE(translator.t(QStringLiteral("farewell")), QStringLiteral("Bye {name}"));
        // The table holds the number 3, not a string; it is turned into text.
        QCOMPARE(translator.t(QStringLiteral("count")), QStringLiteral("3"));
        QCOMPARE(translator.t(QStringLiteral("absent_key")), QStringLiteral("absent_key"));
        // Every load is announced, also one that keeps the language.
        translator.load(QStringLiteral("de"));
        QCOMPARE(changed.count(), 2);
    }

    // Supplies the rows for missing_tables. The language column shows the rule: the chosen code is
    // reported only if its table was found, otherwise English, even when the English table is
    // missing too.
    void missing_tables_data()
    {
        QTest::addColumn<bool>("with_english");
        QTest::addColumn<bool>("with_japanese");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("greeting");
        QTest::newRow("unsupported code") << true << true << QStringLiteral("pt-BR") << QStringLiteral("en")
                                          << QStringLiteral("Hello");
        QTest::newRow("chosen table missing") << true << false << QStringLiteral("ja") << QStringLiteral("en")
                                              << QStringLiteral("Hello");
        QTest::newRow("english missing") << false << true << QStringLiteral("ja") << QStringLiteral("ja")
                                         << QStringLiteral("こんにちは");
        QTest::newRow("both missing") << false << false << QStringLiteral("ja") << QStringLiteral("en")
                                      << QStringLiteral("greeting");
    }

    void missing_tables()
    {
        QFETCH(bool, with_english);
        QFETCH(bool, with_japanese);
        QFETCH(QString, code);
        QFETCH(QString, language);
        QFETCH(QString, greeting);
        if (with_english)
            write_table(QStringLiteral("en"), R"({"greeting": "Hello", "only_en": "English"})");
        if (with_japanese)
            write_table(QStringLiteral("ja"), R"({"greeting": "こんにちは"})");
        I18n translator(_dir.path());
        translator.load(code);
        QCOMPARE(translator.current_language(), language);
        QCOMPARE(translator.t(QStringLiteral("greeting")), greeting);
        // This key exists only in the English table, so it shows whether English lies underneath
        // when Japanese is the current language.
        QCOMPARE(translator.t(QStringLiteral("only_en")),
                 with_english ? QStringLiteral("English") : QStringLiteral("only_en"));
    }

    // An array is valid JSON, so nothing is thrown and the language still switches to French,
    // unlike with a missing table. It holds no keys, so the greeting comes from English.
    void a_table_that_is_no_object_adds_nothing()
    {
        write_table(QStringLiteral("en"), R"({"greeting": "Hello"})");
        write_table(QStringLiteral("fr"), R"(["greeting", "Bonjour"])");
        I18n translator(_dir.path());
        translator.load(QStringLiteral("fr"));
        QCOMPARE(translator.current_language(), QStringLiteral("fr"));
        QCOMPARE(translator.t(QStringLiteral("greeting")), QStringLiteral("Hello"));
    }

    // Both rows load French and differ only in which file is broken. A malformed English table
    // must stop the load as well, although the French one is intact.
    void a_malformed_table_keeps_the_previous_one_data()
    {
        QTest::addColumn<QString>("broken");
        QTest::newRow("chosen table") << QStringLiteral("fr");
        QTest::newRow("english table") << QStringLiteral("en");
    }

    void a_malformed_table_keeps_the_previous_one()
    {
        QFETCH(QString, broken);
        write_table(QStringLiteral("en"), R"({"greeting": "Hello"})");
        write_table(QStringLiteral("de"), R"({"greeting": "Hallo"})");
        write_table(QStringLiteral("fr"), R"({"greeting": "Bonjour"})");
        I18n translator(_dir.path());
        translator.load(QStringLiteral("de"));
        // Created after the first load, so a count of zero means that the failed load sent no
        // signal.
        QSignalSpy changed(&translator, &I18n::language_changed);

        // Cut off after the comma, so the parser meets the end of the text inside the object.
        write_table(broken, R"({"greeting": "Bonjour",)");
        QVERIFY_THROWS_EXCEPTION(Error, translator.load(QStringLiteral("fr")));
        QCOMPARE(translator.current_language(), QStringLiteral("de"));
        QCOMPARE(translator.t(QStringLiteral("greeting")), QStringLiteral("Hallo"));
        QCOMPARE(changed.count(), 0);
    }

    void the_process_translator_reads_the_shipped_tables()
    {
        I18n& translator = I18n::instance();
        // Compares addresses: each call must hand out the same object, or a language loaded
        // through one reference would not reach other users.
        QCOMPARE(&translator, &I18n::instance());
        QCOMPARE(translator.locales_dir(), I18n::default_locales_dir());
        translator.load(QStringLiteral("ru"));
        QCOMPARE(translator.current_language(), QStringLiteral("ru"));
        // Only the first word is compared, so the rest of the sentence can be reworded without
        // breaking the test.
        QVERIFY(translator.t(QStringLiteral("unexpected_error_logged_restart")).startsWith(QStringLiteral("Произошла")));
    }

    // The words after a count follow the language's plural rules, as the shipped tables word them.
    void count_words_follow_the_plural_rules_data()
    {
        QTest::addColumn<QString>("language");
        // The column type must match exactly, which is why the rows wrap each count in qint64
        // instead of passing a plain int.
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("words");
        QTest::newRow("en 1") << "en" << qint64(1) << "source";
        QTest::newRow("en 0") << "en" << qint64(0) << "sources";
        QTest::newRow("en 2") << "en" << qint64(2) << "sources";
        // French uses the singular for 0, where English uses the plural.
        QTest::newRow("fr 0") << "fr" << qint64(0) << "source";
        QTest::newRow("de 1") << "de" << qint64(1) << "Quelle";
        QTest::newRow("ru 1") << "ru" << qint64(1) << "источник";
        // Russian has three forms here, chosen by the last digits: 1 and 21 take the first, 3 the
        // second, 5 the third. 12 also takes the third although it ends in 2, because 11 to 14 are
        // exceptions.
        QTest::newRow("ru 3") << "ru" << qint64(3) << "источника";
        QTest::newRow("ru 5") << "ru" << qint64(5) << "источников";
        QTest::newRow("ru 12") << "ru" << qint64(12) << "источников";
        QTest::newRow("ru 21") << "ru" << qint64(21) << "источник";
        // Japanese does not inflect for number, so a single form is enough.
        QTest::newRow("ja 1") << "ja" << qint64(1) << "件の文献";
    }

    void count_words_follow_the_plural_rules()
    {
        QFETCH(QString, language);
        QFETCH(qint64, count);
        QFETCH(QString, words);
        // tr_count_words takes no translator, so the language has to be set on the process-wide
        // one. Each row loads its own and does not depend on the row before.
        I18n::instance().load(language);
        // The result holds the words alone, without the number: 21 in Russian gives just the noun.
        QCOMPARE(tr_count_words(count, "source"), words);
        I18n::instance().load(QStringLiteral("en"));
    }
};

QTEST_GUILESS_MAIN(TestI18n)
#include "test_i18n.moc"
