/*
 * Runs the MLA9 engine on a rule table with `and_connector` removed and pins down which citations
 * degrade to a title-only fallback and which still come out in full. Setup builds a temporary data
 * directory and points the engine at it, which has to happen before the first format call. A log
 * sink collects error messages, and the tests drain that list after formatting, so each expected
 * fallback is matched with exactly one logged error.
 */
#include "formats/engine_library.h"
#include "formats/mla9.h"

#include "core/log.h"
#include "util/durable_file.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

using velmoran::formats::MLA9Engine;
using Json = nlohmann::ordered_json;

// Lets QTest columns and QFETCH carry JSON values; the macro has to stand at global scope, outside
// the anonymous namespace.
Q_DECLARE_METATYPE(nlohmann::ordered_json)

namespace {

Json person(const char* last, const char* first)
{
    return Json{{"last", last}, {"first", first}};
}

Json source_with(const Json& authors)
{
    return Json{{"authors", authors},
                {"title", "Reading in the Age of Screens"},
                {"journal", "Literacy"},
                {"year", 2019},
                {"citation_language", "en"},
                {"source_language", "en"}};
}

} // namespace

// The engine reads its rule table once per process, so a table that lacks a required rule gets an
// executable of its own.
class TestMla9Rules : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _data;
    std::mutex _mutex;
    QStringList _messages;

    // Empties the list as it reads it, so one data row's errors do not count against the next.
    QStringList take_messages()
    {
        std::lock_guard lock(_mutex);
        return std::exchange(_messages, {});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_data.isValid());
        const QDir shipped(velmoran::formats::engine_data_directory());
        // The other two tables are copied unchanged, leaving the MLA9 table as the only one whose
        // content differs from the shipped data.
        const QByteArray terms = velmoran::fs::read_file(shipped.filePath(QStringLiteral("citation_terms.json")));
        velmoran::fs::write_file_atomic(_data.filePath(QStringLiteral("citation_terms.json")), terms);
        velmoran::fs::write_file_atomic(_data.filePath(QStringLiteral("apa7_rules.json")),
                                        velmoran::fs::read_file(shipped.filePath(QStringLiteral("apa7_rules.json"))));
        Json rules = velmoran::json::parse(velmoran::fs::read_file(shipped.filePath(QStringLiteral("mla9_rules.json"))));
        // `erase` returns the number of keys removed, so setup fails here if the shipped table has
        // no such top-level key, instead of testing a complete table.
        QVERIFY(rules.erase("and_connector") == 1);
        velmoran::fs::write_file_atomic(_data.filePath(QStringLiteral("mla9_rules.json")),
                                        velmoran::json::dump_bytes(rules));
        velmoran::formats::set_engine_data_directory(_data.path());

        velmoran::logging::set_sink([this](velmoran::LogLevel level, const QString&, const QString& message,
                                           const QString&) {
            // Lower levels are dropped because the tests compare the whole list, and a stray
            // warning would break them.
            if (level < velmoran::LogLevel::Error)
                return;
            std::lock_guard lock(_mutex);
            _messages.append(message);
        });
    }

    // The sink captures `this`, so it is detached while the test object still exists.
    void cleanupTestCase() { velmoran::logging::detach_sink(); }

    void inline_citations_fall_back_data()
    {
        QTest::addColumn<Json>("authors");
        QTest::newRow("one person") << Json::array({person("Smith", "Jane")});
        QTest::newRow("two people") << Json::array({person("Smith", "Jane"), person("Doe", "John")});
        QTest::newRow("no people") << Json::array();
    }

    // The result is the same for one, two or no people: the names are left out, and the title's
    // first four words precede the locator "12".
    void inline_citations_fall_back()
    {
        QFETCH(Json, authors);
        QCOMPARE(MLA9Engine::format_inline(source_with(authors), "12"), QStringLiteral("(\"Reading in the Age\" 12)"));
        QCOMPARE(take_messages(), QStringList{QStringLiteral("MLA9 inline citation generation failed.")});
    }

    void entries_of_two_people_fall_back()
    {
        // Two names need a connector between them; the one-name and "et al." forms tested below do
        // not.
        const Json two = source_with(Json::array({person("Smith", "Jane"), person("Doe", "John")}));
        QCOMPARE(MLA9Engine::format_bibliography(two), QStringLiteral("Reading in the Age."));
        QCOMPARE(take_messages(), QStringList{QStringLiteral("MLA9 bibliography generation failed.")});
    }

    void other_entries_are_unaffected_data()
    {
        QTest::addColumn<Json>("authors");
        QTest::addColumn<QString>("author_element");
        QTest::newRow("one person") << Json::array({person("Smith", "Jane")}) << QStringLiteral("Smith, Jane. ");
        QTest::newRow("three people") << Json::array({person("Smith", "Jane"), person("Doe", "John"), person("Roe", "A")})
                                      << QStringLiteral("Smith, Jane, et al. ");
        // Without people the entry opens with its title.
        QTest::newRow("no people") << Json::array() << QString();
    }

    void other_entries_are_unaffected()
    {
        QFETCH(Json, authors);
        QFETCH(QString, author_element);
        QCOMPARE(MLA9Engine::format_bibliography(source_with(authors)),
                 author_element + QStringLiteral("\"Reading in the Age of Screens.\" *Literacy*, 2019."));
        // An empty list shows that the entry was built without a logged failure.
        QVERIFY(take_messages().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestMla9Rules)
#include "test_mla9_rules.moc"
