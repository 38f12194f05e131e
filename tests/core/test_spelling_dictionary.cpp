// The word-list reader over Hunspell rule and word files, and the mending of words that a line
// break cut with a hyphen. Small dictionaries written here pin the affix rules; the system's own
// dictionaries of the shipped languages show that the reader serves the real files.

#include "core/line_break_hyphens.h"
#include "core/spelling_dictionary.h"
#include "util/errors.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;
using spelling::SpellingDictionary;

namespace {

std::unique_ptr<SpellingDictionary> dictionary_of(const QTemporaryDir& folder, const QString& name, const QByteArray& aff,
                                                  const QByteArray& dic)
{
    const QString aff_path = folder.filePath(name + QStringLiteral(".aff"));
    const QString dic_path = folder.filePath(name + QStringLiteral(".dic"));
    for (const auto& [path, bytes] : {std::pair{aff_path, aff}, std::pair{dic_path, dic}}) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the test dictionary");
    }
    return SpellingDictionary::read(aff_path, dic_path);
}

// Enough English for the line-break cases: single-letter flags, a suffix that strips a letter
// under a condition, a prefix, and a cross product of both.
const QByteArray ENGLISH_AFF = R"(SET UTF-8
TRY esianrtolcdugmphbyfvkwzESIANRTOLCDUGMPHBYFVKWZ'
NEEDAFFIX X
FORBIDDENWORD !
PFX U Y 1
PFX U 0 un .
SFX D Y 3
SFX D 0 d e
SFX D 0 ed [^ey]
SFX D y ied [^aeiou]y
SFX S Y 1
SFX S 0 s .
)";

const QByteArray ENGLISH_DIC = "9\n"
                               "contribute/D\n"
                               "contribut/X\n"
                               "zero/S\n"
                               "inflate/DU\n"
                               "set/S\n"
                               "part/S\n"
                               "study/D\n"
                               "function/S\n"
                               "\tan indented comment line\n"
                               "irregardless/!\n";

// Compounding by flags as German declares it: stems that begin, continue or end a compound, a
// linking form that lives only inside one ("Lebens"), an empty suffix that may stand inside a
// compound and lends the flag to begin one, a part too short to count, and a word doubled, which
// the rules refuse.
const QByteArray COMPOUND_AFF = R"(SET UTF-8
FLAG UTF-8
COMPOUNDBEGIN x
COMPOUNDMIDDLE y
COMPOUNDEND z
COMPOUNDPERMITFLAG c
ONLYINCOMPOUND o
NEEDAFFIX h
COMPOUNDMIN 3
CHECKCOMPOUNDDUP
SFX j Y 1
SFX j 0 0/xoc .
SFX S Y 1
SFX S 0 es .
SFX P Y 1
SFX P 0 en .
)";

const QByteArray COMPOUND_DIC = "12\n"
                                "Haus/Sjx\n"
                                "Lebens/hj\n"
                                "Tür/P\n"
                                "tür/Pozy\n"
                                "garten/oz\n"
                                "Garten/j\n"
                                "mittel/ozy\n"
                                "Mittel/j\n"
                                "haus/oz\n"
                                "Ei/x\n"
                                "zeug/oz\n"
                                "bau/xz\n";

// Joints refused by patterns, some bound to the flags of the parts' stems, as Dutch writes them
// for its vowel clashes ("o /C4": a part ending in "o" before a part flagged C4), with comments
// after the patterns.
const QByteArray PATTERN_AFF = R"(SET UTF-8
FLAG long
COMPOUNDBEGIN Ca
COMPOUNDEND Cc
COMPOUNDMIN 2
CHECKCOMPOUNDPATTERN 3
CHECKCOMPOUNDPATTERN o /C4   # vowel clash
CHECKCOMPOUNDPATTERN /Xf /Xf # mother-daughter
CHECKCOMPOUNDPATTERN ee e
SFX Sa Y 1
SFX Sa 0 ken .
)";

const QByteArray PATTERN_DIC = "7\n"
                               "auto/CaC1\n"
                               "ongeluk/CcC4Sa\n"
                               "weg/Cc\n"
                               "moeder/CaXf\n"
                               "dochter/CcXf\n"
                               "huis/Ca\n"
                               "zee/Ca\n";

} // namespace

class TestSpellingDictionary : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Inside a no-wait scope a dictionary still being read answers null at once and is noted,
    // also for an outer scope; once read, the same call gives what waiting would have given.
    // Runs first: nothing has asked for the Turkish dictionary yet.
    void a_no_wait_scope_never_waits_for_a_dictionary_being_read()
    {
        if (!QFile::exists(spelling::dictionary_folder() + QStringLiteral("/tr_TR.dic")))
            QSKIP("The Turkish dictionary is not installed.");
        const QString turkish = QStringLiteral("tr");
        QVERIFY(!spelling::is_read(turkish));
        {
            spelling::NoWaitScope outer;
            {
                spelling::NoWaitScope scope;
                QVERIFY(!spelling::dictionary_for(turkish));
                QVERIFY(!spelling::dictionary_for(turkish));
                QCOMPARE(scope.unread(), QStringList{turkish});
                // A language without a dictionary has nothing to wait for.
                QVERIFY(!spelling::dictionary_for(QStringLiteral("ja")));
                QVERIFY(spelling::is_read(QStringLiteral("ja")));
                QCOMPARE(scope.unread(), QStringList{turkish});
            }
            QCOMPARE(outer.unread(), QStringList{turkish});
        }
        QVERIFY(QTest::qWaitFor([&turkish] { return spelling::is_read(turkish); }, 60000));
        spelling::NoWaitScope scope;
        const auto read = spelling::dictionary_for(turkish);
        QVERIFY(read);
        QVERIFY(scope.unread().isEmpty());
        QCOMPARE(read, spelling::dictionary_for(turkish, true));
    }

    // Stems, stems with one affix under its condition, prefix and suffix together where both
    // combine, a stem that only lives with an affix, a forbidden word, and the letter cases a
    // word is written in.
    void reads_affix_rules()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const auto dictionary = dictionary_of(folder, QStringLiteral("en_TEST"), ENGLISH_AFF, ENGLISH_DIC);
        const struct {
            const char* word;
            bool known;
        } cases[] = {
            {"contribute", true}, {"contributed", true}, {"studied", true},    {"studyed", false},
            {"uninflated", true}, {"uninflate", true},   {"zeros", true},      {"unzeros", false},
            {"contribut", false}, {"irregardless", false}, {"Contributed", true}, {"SETS", true},
            {"tributed", false},  {"", false},
        };
        for (const auto& [word, known] : cases)
            QVERIFY2(dictionary->knows(QString::fromUtf8(word)) == known, word);
    }

    // Long and numbered flags, and a suffix that another suffix's rule allows after it (Turkish
    // stacks them: "ev" + "ler" + "i").
    void reads_long_and_numbered_flags()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const auto long_flags = dictionary_of(folder, QStringLiteral("fr_TEST"),
                                              "SET UTF-8\nFLAG long\nSFX S. Y 1\nSFX S. 0 s .\n",
                                              "1\nmaison/S.\n");
        QVERIFY(long_flags->knows(QStringLiteral("maisons")));
        QVERIFY(!long_flags->knows(QStringLiteral("maisonx")));

        const auto numbered = dictionary_of(folder, QStringLiteral("tr_TEST"),
                                            "SET UTF-8\nFLAG num\nSFX 210 N 1\nSFX 210 0 ler/300 .\n"
                                            "SFX 300 N 1\nSFX 300 0 i .\n",
                                            "1\nev/1,210\n");
        QVERIFY(numbered->knows(QStringLiteral("evler")));
        QVERIFY(numbered->knows(QStringLiteral("evleri")));
        QVERIFY(!numbered->knows(QStringLiteral("evi")));
    }

    // A compound is known where its first part may begin one, its last may end one and the parts
    // between may stand inside; affixes stay at the ends unless permitted; forms that live only
    // in compounds are no words alone.
    void reads_compound_rules()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const auto dictionary = dictionary_of(folder, QStringLiteral("de_TEST"), COMPOUND_AFF, COMPOUND_DIC);
        QVERIFY(dictionary->compounds());
        const struct {
            const char* word;
            bool known;
        } cases[] = {
            {"Haustür", true},          {"Haustüren", true},      {"Lebensmittel", true},
            {"Lebensmittelgarten", true}, {"Gartentür", true},     {"Lebenstürgarten", true},
            {"Lebens", false},          {"zeug", false},          {"Häuser", false},
            {"Hausgarten", true},       {"Haustürgarten", true},  {"Mittellebens", false},
            {"Eigarten", false},        {"Hauszeug", true},       {"baubau", false},
            {"bauhaus", true},          {"Gartenqzx", false},     {"Hauses", true},
            {"Haustüre", false},
        };
        for (const auto& [word, known] : cases)
            QVERIFY2(dictionary->knows(QString::fromUtf8(word)) == known, word);

        // A list without compound rules knows no compounds.
        const auto plain = dictionary_of(folder, QStringLiteral("en_TEST"), ENGLISH_AFF, ENGLISH_DIC);
        QVERIFY(!plain->compounds());
        QVERIFY(!plain->knows(QStringLiteral("setpart")));
    }

    // German words cut at a line end, with the system's dictionary: compounds whose second half is
    // lower case are joined; a shared first half before "und", a name and a letter before a
    // capitalised word keep their hyphen.
    void mends_german_compounds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const struct {
            const char* cut;
            const char* mended;
        } rows[] = {
            {"Kinder- garten", "Kindergarten"},
            {"Grund- schule", "Grundschule"},
            {"Zeit- schrift", "Zeitschrift"},
            {"Lebens- mittel", "Lebensmittel"},
            {"Wasser- flasche", "Wasserflasche"},
            {"Haus- tür", "Haustür"},
            {"Auto- bahn", "Autobahn"},
            {"Fuß- ball", "Fußball"},
            {"Wort- spiel", "Wortspiel"},
            {"Regierungs- erklärung", "Regierungserklärung"},
            {"Forschungs- ergebnisse", "Forschungsergebnisse"},
            {"Arbeits- markt", "Arbeitsmarkt"},
            {"Er- gebnisse", "Ergebnisse"},
            {"Arbeits- markt- politik", "Arbeitsmarktpolitik"},
            {"Bundes- verfassungs- gericht", "Bundesverfassungsgericht"},
            {"Ein- und Ausgang", "Ein- und Ausgang"},
            {"Baden- Württemberg", "Baden-Württemberg"},
            {"E- Mail", "E-Mail"},
            {"Kinder- qzxwv", "Kinder- qzxwv"},
        };
        for (const auto& [cut, mended] : rows)
            QTest::newRow(cut) << QString::fromUtf8(cut) << QString::fromUtf8(mended);
    }
    void mends_german_compounds()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        if (!QFile::exists(spelling::dictionary_folder() + QStringLiteral("/de_DE.dic")))
            QSKIP("The German dictionary is not installed.");
        QCOMPARE(line_break_hyphens::mend(QStringLiteral("Die %1 ist neu.").arg(text), QStringLiteral("de")),
                 QStringLiteral("Die %1 ist neu.").arg(expected));
    }

    // Dutch and Swedish compound by flags as well; each runs where its dictionary is installed.
    void mends_dutch_and_swedish_compounds_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nl compound") << "nl" << "nl_NL" << "de ziekenhuis- bedden" << "de ziekenhuisbedden";
        QTest::newRow("nl shared half") << "nl" << "nl_NL" << "in- en uitvoer" << "in- en uitvoer";
        QTest::newRow("nl list spelling") << "nl" << "nl_NL" << "zoals bij- voorbeeld hier" << "zoals bijvoorbeeld hier";
        QTest::newRow("sv compound") << "sv" << "sv_SE" << "en fotbolls- match" << "en fotbollsmatch";
        QTest::newRow("sv non-word") << "sv" << "sv_SE" << "en fotbolls- qzxwv" << "en fotbolls- qzxwv";
    }
    void mends_dutch_and_swedish_compounds()
    {
        QFETCH(QString, language);
        QFETCH(QString, file);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        if (!QFile::exists(spelling::dictionary_folder() + QLatin1Char('/') + file + QStringLiteral(".dic")))
            QSKIP("The dictionary is not installed.");
        QCOMPARE(line_break_hyphens::mend(text, language), expected);
    }

    // Compound patterns bound to flags are honoured like plain ones: a joint is refused where the
    // part before ends as the pattern says and the part after begins so, each stem carrying the
    // pattern's flag when it names one; the same parts elsewhere still compound.
    void honours_flagged_compound_patterns()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const auto dictionary = dictionary_of(folder, QStringLiteral("nl_TEST"), PATTERN_AFF, PATTERN_DIC);
        const struct {
            const char* word;
            bool known;
        } rows[] = {
            {"autoweg", true},        {"autoongeluk", false},   {"autoongelukken", false}, {"huisongeluk", true},
            {"huisongelukken", true}, {"moederdochter", false}, {"huisdochter", true},     {"moederweg", true},
            {"zeeweg", true},         {"zeeegel", false},
        };
        for (const auto& [word, known] : rows)
            QVERIFY2(dictionary->knows(QString::fromUtf8(word)) == known, word);
    }

    // Words cut at a line end in German, Swedish, Dutch and English, with the system's dictionaries:
    // a capital after the hyphen begins a word of its own (the hyphen stays, the break goes), a
    // join is accepted only in the case its halves are written, a conjunction after a hyphen
    // leaves a shared first half as it is, and Dutch vowel clashes are no words.
    void mends_capitals_conjunctions_and_clashes_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const struct {
            const char* language;
            const char* file;
            const char* text;
            const char* expected;
        } rows[] = {
            {"de", "de_DE", "Die E-Mail-\nAdresse fehlt.", "Die E-Mail-Adresse fehlt."},
            {"de", "de_DE", "Eine Online-\nUmfrage lief.", "Eine Online-Umfrage lief."},
            {"de", "de_DE", "Der Test- Fall lief.", "Der Test-Fall lief."},
            {"de", "de_DE", "Die Kosten- Nutzen- Analyse lief.", "Die Kosten-Nutzen-Analyse lief."},
            {"de", "de_DE", "Die Hals- Nasen- Ohren- Klinik", "Die Hals-Nasen-Ohren-Klinik"},
            {"de", "de_DE", "Die NATO- Staaten", "Die NATO-Staaten"},
            {"de", "de_DE", "Der Kinder- garten", "Der Kindergarten"},
            {"de", "de_DE", "DER KINDER- GARTEN", "DER KINDERGARTEN"},
            {"de", "de_DE", "Die Bundes- verfassungs- gericht", "Die Bundesverfassungsgericht"},
            {"de", "de_DE", "Lese- sowie Schreibrechte", "Lese- sowie Schreibrechte"},
            {"de", "de_DE", "Hin- als auch Rückweg", "Hin- als auch Rückweg"},
            {"de", "de_DE", "Lese- bzw. Schreibrechte", "Lese- bzw. Schreibrechte"},
            {"de", "de_DE", "Lese- oder Schreibrechte", "Lese- oder Schreibrechte"},
            {"de", "de_DE", "weder Lese- noch Schreibrechte", "weder Lese- noch Schreibrechte"},
            {"de", "de_DE", "Lese- und Schreibrechte", "Lese- und Schreibrechte"},
            {"sv", "sv_SE", "i Göteborgs- Posten i dag", "i Göteborgs-Posten i dag"},
            {"sv", "sv_SE", "både läs- och skrivrätt", "både läs- och skrivrätt"},
            {"sv", "sv_SE", "läs- eller skrivrätt", "läs- eller skrivrätt"},
            {"sv", "sv_SE", "läs- samt skrivrätt", "läs- samt skrivrätt"},
            {"sv", "sv_SE", "såväl läs- som skrivrätt", "såväl läs- som skrivrätt"},
            {"sv", "sv_SE", "en fotbolls- match", "en fotbollsmatch"},
            {"nl", "nl_NL", "een auto- ongeluk", "een auto-ongeluk"},
            {"nl", "nl_NL", "een zee- egel", "een zee-egel"},
            {"nl", "nl_NL", "een mini- inbraak", "een mini-inbraak"},
            {"nl", "nl_NL", "de ziekenhuis- bedden", "de ziekenhuisbedden"},
            {"nl", "nl_NL", "lees- of schrijfrechten", "lees- of schrijfrechten"},
            {"nl", "nl_NL", "zowel lees- als schrijfrechten", "zowel lees- als schrijfrechten"},
            {"nl", "nl_NL", "kinder- en jeugdboeken", "kinder- en jeugdboeken"},
            {"en", "en_US", "the Anglo- Saxon world", "the Anglo-Saxon world"},
            {"en", "en_US", "raw materi- als", "raw materials"},
            {"en", "en_US", "a pho- to of it", "a photo of it"},
            {"en", "en_US", "from pre- to post-test", "from pre- to post-test"},
            {"en", "en_US", "A SET OF CON- TRIBUTED PARTS", "A SET OF CONTRIBUTED PARTS"},
        };
        for (const auto& [language, file, text, expected] : rows) {
            QTest::addRow("%s: %s", language, text) << QString::fromLatin1(language) << QString::fromLatin1(file)
                                                    << QString::fromUtf8(text) << QString::fromUtf8(expected);
        }
    }
    void mends_capitals_conjunctions_and_clashes()
    {
        QFETCH(QString, language);
        QFETCH(QString, file);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        if (!QFile::exists(spelling::dictionary_folder() + QLatin1Char('/') + file + QStringLiteral(".dic")))
            QSKIP("The dictionary is not installed.");
        QCOMPARE(line_break_hyphens::mend(text, language), expected);
    }

    void unreadable_files_throw()
    {
        QVERIFY_THROWS_EXCEPTION(Error, SpellingDictionary::read(QStringLiteral("/nonexistent/x.aff"),
                                                                 QStringLiteral("/nonexistent/x.dic")));
    }

    // Where the halves joined are a word they are joined; where both halves are words the hyphen
    // stays and the space goes; anything else, and the first half of a shared compound, stays.
    void mends_line_break_hyphens_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("joined word") << "a set of con- tributed parts" << "a set of contributed parts";
        QTest::newRow("line feed") << "a set of con-\ntributed parts" << "a set of contributed parts";
        QTest::newRow("two words") << "a zero- inflated model" << "a zero-inflated model";
        QTest::newRow("capital") << "Con- tributed parts" << "Contributed parts";
        QTest::newRow("punctuation after") << "func- tions, and" << "functions, and";
        QTest::newRow("compound") << "the zero-set- function" << "the zero-set-function";
        QTest::newRow("unknown halves") << "con- tribxyz and" << "con- tribxyz and";
        QTest::newRow("shared compound") << "pre- and post-test" << "pre- and post-test";
        QTest::newRow("digit") << "COVID- 19" << "COVID- 19";
        QTest::newRow("dash") << "zero \u2013 inflated" << "zero \u2013 inflated";
        QTest::newRow("two in a row") << "con- tributed func- tion" << "contributed function";
        QTest::newRow("one word cut twice") << "a zero- set- function here" << "a zero-set-function here";
        QTest::newRow("none") << "a set of parts" << "a set of parts";
    }
    void mends_line_break_hyphens()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const auto dictionary = dictionary_of(folder, QStringLiteral("en_TEST"), ENGLISH_AFF, ENGLISH_DIC);
        QCOMPARE(line_break_hyphens::mend(text, *dictionary), expected);
    }

    // The system's dictionaries of the shipped languages, as the program reads them: each knows
    // inflected words of its language and refuses a non-word; Japanese and Chinese have none.
    void reads_the_installed_dictionaries()
    {
        const struct {
            const char* language;
            const char* word;
        } words[] = {
            {"en", "contributed"}, {"en", "functions"},   {"de", "Häuser"},     {"de", "gearbeitet"},
            {"es", "contribuciones"}, {"fr", "contributions"}, {"ru", "функции"}, {"tr", "evler"},
        };
        for (const auto& [language, word] : words) {
            const auto dictionary = spelling::dictionary_for(QString::fromLatin1(language));
            QVERIFY2(dictionary, language);
            QVERIFY2(dictionary->knows(QString::fromUtf8(word)), word);
            QVERIFY2(!dictionary->knows(QStringLiteral("qzxwvtrb")), language);
        }
        QVERIFY(!spelling::dictionary_for(QStringLiteral("ja")));
        QVERIFY(!spelling::dictionary_for(QStringLiteral("zh")));
        QVERIFY(!spelling::dictionary_for(QStringLiteral("other")));
    }

    // The language comes from the text's own words when none is given; a text in a language
    // without a dictionary, or whose language cannot be told, stays as it is.
    void mends_in_the_language_of_the_text()
    {
        QCOMPARE(line_break_hyphens::mend(QStringLiteral("This is a set of con- tributed parts and the zero- inflated "
                                                         "model of the study.")),
                 QStringLiteral("This is a set of contributed parts and the zero-inflated model of the study."));
        QCOMPARE(line_break_hyphens::mend(QStringLiteral("Die Er- gebnisse der Studie sind nicht neu und das ist gut.")),
                 QStringLiteral("Die Ergebnisse der Studie sind nicht neu und das ist gut."));
        QCOMPARE(line_break_hyphens::mend(QStringLiteral("con- tributed")), QStringLiteral("con- tributed"));
        QCOMPARE(line_break_hyphens::mend(QStringLiteral("con- tributed"), QStringLiteral("en")),
                 QStringLiteral("contributed"));
        QCOMPARE(line_break_hyphens::mend(QStringLiteral("東京- 大学"), QStringLiteral("ja")), QStringLiteral("東京- 大学"));
    }
};

QTEST_GUILESS_MAIN(TestSpellingDictionary)
#include "test_spelling_dictionary.moc"
