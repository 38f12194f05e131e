/*
 * Checks title translation from end to end by pointing the service at a local HTTPS server that
 * plays the three providers. A test asks endpoints() for addresses under a fresh numbered prefix,
 * passes them to suggest_title_translation, and then reads back which requests arrived under that
 * prefix. A log sink, shared by the tests and guarded by a mutex, collects the records, so a test
 * that judges the log empties it before the call. The tests further down call the text, script and
 * ranking helpers directly and need no provider.
 */
#include "core/log.h"
#include "core/title_translation_service.h"
#include "support/https_test_server.h"

#include <QFile>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

using namespace velmoran;
using namespace std::chrono_literals;
using velmoran::test::HttpsTestServer;
using velmoran::test::TestRequest;
using velmoran::test::TestResponse;

namespace {

const QString TITLE = QStringLiteral("Reading the Rivers");

// Ends the whole run when the file can't be opened. An empty body instead could pass for a
// provider failure, which several rows expect.
QByteArray fixture(const QString& name)
{
    QFile file(QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/title_translation/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("missing fixture %s", qPrintable(name));
    }
    return file.readAll();
}

// A field of an application/x-www-form-urlencoded text ("+" is a blank).
std::optional<QString> form_field(const QByteArray& encoded, const QByteArray& name)
{
    // The text is split before anything is decoded, so an encoded "&" or "=" stays inside its
    // value: "q=a%26b&x=1" splits into "q=a%26b" and "x=1", and q reads "a&b". The first pair with
    // the name wins, and a pair without "=" is passed over.
    for (const QByteArray& pair : encoded.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals >= 0 && pair.left(equals) == name) {
            QByteArray value = pair.mid(equals + 1);
            // Must come before the percent decoding. "a+b%2Bc" gives "a b+c" this way; in the
            // other order the real plus would turn into a blank as well.
            value.replace('+', ' ');
            return QString::fromUtf8(QByteArray::fromPercentEncoding(value));
        }
    }
    return std::nullopt;
}

// Without a "?" indexOf gives -1, so mid starts at 0 and the whole target is searched as if it
// were the query.
std::optional<QString> query_field(const TestRequest& request, const QByteArray& name)
{
    return form_field(request.target.mid(request.target.indexOf('?') + 1), name);
}

// How a provider route answers: a fixture file name, or one of "302", "500", "not json".
velmoran::test::TestHandler answering(const QString& how)
{
    // The redirect target carries no scenario prefix, so a request that follows it does not show
    // up in requests_of(). provider_outcomes() counts that path separately.
    if (how == QLatin1String("302")) {
        return [](const TestRequest&) { return TestResponse::redirect("/followed"); };
    }
    if (how == QLatin1String("500")) {
        return [](const TestRequest&) { return TestResponse::text("down", 500); };
    }
    if (how == QLatin1String("not json")) {
        return [](const TestRequest&) { return TestResponse::text("<html>busy</html>"); };
    }
    // Read while the route is being set up, not when a request comes in. A missing fixture
    // therefore stops the test before the service is called, and the handler only copies bytes it
    // already holds.
    const QByteArray body = fixture(how);
    return [body](const TestRequest&) {
        TestResponse response = TestResponse::text(body);
        response.headers = {{"Content-Type", "application/json"}};
        return response;
    };
}

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data fills the table for
// the slot named before that ending. The helpers stay in the plain private section so that they
// are not run as tests.
class TestTitleTranslationService : public QObject {
    Q_OBJECT

private:
    // One server lives from initTestCase() to cleanupTestCase(). Its request list covers more than
    // one test, which is why the paths carry a scenario number.
    std::unique_ptr<HttpsTestServer> _server;
    // Guards _log, which the sink appends to and take_log() empties, so a record may come from a
    // thread other than the test's.
    std::mutex _log_mutex;
    QStringList _log;
    // Number of the latest scenario. endpoints() raises it and requests_of() reads it, so it ties
    // a test's routes to its requests.
    int _scenario = 0;

    // Endpoints under a fresh prefix, with the providers answering as given (empty: not routed).
    TitleTranslationEndpoints endpoints(const QString& mymemory = {}, const QString& google = {},
                                        const QString& libre = {})
    {
        // The number is raised first, so the first prefix is "/s1". After a second call the
        // requests of the earlier scenario can no longer be reached through requests_of() or
        // asked(), so a test checks one scenario before it opens the next.
        const QByteArray prefix = "/s" + QByteArray::number(++_scenario);
        if (!mymemory.isEmpty()) {
            _server->route(prefix + "/mm/get", answering(mymemory));
        }
        if (!google.isEmpty()) {
            _server->route(prefix + "/gg/translate_a/single", answering(google));
        }
        if (!libre.isEmpty()) {
            _server->route(prefix + "/lt/translate", answering(libre));
        }
        // The returned struct names all three providers even if some were given no route. A test
        // can thus add its own handler under the same prefix afterwards.
        const QString base = QString::fromLatin1(prefix);
        return {_server->url(base + QStringLiteral("/mm")), _server->url(base + QStringLiteral("/gg/")),
                _server->url(base + QStringLiteral("/lt")), _server->ca_file()};
    }

    // The requests of the latest scenario, by provider.
    std::vector<TestRequest> requests_of(const QByteArray& provider) const
    {
        // The slash after the number keeps scenario 1 apart from scenario 10: "/s1/mm/" is no
        // prefix of "/s10/mm/get".
        const QByteArray prefix = "/s" + QByteArray::number(_scenario) + '/' + provider + '/';
        std::vector<TestRequest> found;
        for (const TestRequest& request : _server->requests()) {
            if (request.path.startsWith(prefix)) {
                found.push_back(request);
            }
        }
        return found;
    }

    // Names come out in the fixed order mm, gg, lt, whatever order the requests arrived in. A
    // comparison with this list shows which providers were asked, not their sequence.
    QStringList asked() const
    {
        QStringList names;
        for (const char* provider : {"mm", "gg", "lt"}) {
            if (!requests_of(provider).empty()) {
                names << QString::fromLatin1(provider);
            }
        }
        return names;
    }

    // Hands over the records and leaves an empty list, so the next call returns just what was
    // logged in between.
    QStringList take_log()
    {
        std::lock_guard lock(_log_mutex);
        return std::exchange(_log, {});
    }

private Q_SLOTS:
    void initTestCase()
    {
        _server = std::make_unique<HttpsTestServer>(500);
        // The tables expect INFO records, so the level has to let them through to the sink.
        logging::set_level(LogLevel::Debug);
        logging::set_sink([this](LogLevel level, const QString&, const QString& message, const QString& details) {
            std::lock_guard lock(_log_mutex);
            // Details are appended to the message, so the search for title words in
            // provider_outcomes() covers both parts of a record.
            _log << log_level_name(level) + u' ' + message + details;
        });
    }

    void cleanupTestCase()
    {
        // The sink captures this, so it has to be detached before the test object goes away.
        logging::detach_sink();
        _server.reset();
    }

    void same_or_missing_languages_send_nothing_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("expected");  // empty: none
        // " DE " has to be trimmed and lower-cased before it equals "de". The title then comes
        // back as its own translation.
        QTest::newRow("same language") << "de" << " DE " << TITLE;
        QTest::newRow("two unsupported codes read as English") << "pt" << "it" << TITLE;
        // The language "other" on either side gives no result, unlike an unsupported code, which
        // is read as English.
        QTest::newRow("target other") << "en" << "other" << QString();
        QTest::newRow("source other") << "other" << "de" << QString();
    }

    void same_or_missing_languages_send_nothing()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(QString, expected);
        // The title goes in with blanks around it and is expected without them, so it is trimmed
        // even when no provider is asked. All three routes would answer, which means an empty
        // asked() list comes from the service's own decision.
        const auto result = TitleTranslationService::suggest_title_translation(
            QStringLiteral("  ") + TITLE + u' ', source, target, {},
            endpoints(QStringLiteral("mymemory_translated.json"), QStringLiteral("google_segments.json"),
                      QStringLiteral("libretranslate_translated.json")));
        QCOMPARE(result.value_or(QString()), expected);
        QVERIFY(asked().isEmpty());
    }

    // Rows follow the chain MyMemory, Google, LibreTranslate. The asked column ends at the
    // provider whose answer was used, or names all three if none was usable.
    void provider_outcomes_data()
    {
        QTest::addColumn<QString>("mymemory");
        QTest::addColumn<QString>("google");
        QTest::addColumn<QString>("libre");
        QTest::addColumn<QString>("expected");  // empty: none
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<QStringList>("log");   // level and start of each provider record
        const QString translated = QString::fromUtf8("Die Flüsse lesen");
        // Two kinds of failure are told apart: a redirect, an HTTP error or a body that is not
        // JSON is logged as INFO, while JSON of an unexpected shape is logged as WARNING.
        const QString unavailable = QStringLiteral("INFO Title translation provider unavailable (%1): ");
        const QString failed = QStringLiteral("WARNING Title translation provider failed (%1): ");

        QTest::newRow("first provider answers")
            << "mymemory_translated.json" << "google_segments.json" << "" << translated << QStringList{"mm"}
            << QStringList{};
        // An answer that only repeats the title is passed over without a log record, and the next
        // provider is asked. The same goes for the answer that is too short in the row below.
        QTest::newRow("title echoed in other letter case")
            << "mymemory_echo.json" << "google_segments.json" << "" << translated << QStringList{"mm", "gg"}
            << QStringList{};
        QTest::newRow("two characters")
            << "mymemory_too_short.json" << "google_segments.json" << "" << translated << QStringList{"mm", "gg"}
            << QStringList{};
        // JSON that lacks the expected part counts as no answer rather than as a failure, so the
        // log column stays empty although two providers gave nothing usable.
        QTest::newRow("no answer object, no answer list")
            << "mymemory_no_response_data.json" << "google_not_list.json" << "libretranslate_translated.json"
            << translated << QStringList{"mm", "gg", "lt"} << QStringList{};
        QTest::newRow("redirect refused")
            << "302" << "google_segments.json" << "" << translated << QStringList{"mm", "gg"}
            << QStringList{unavailable.arg(QStringLiteral("mymemory")) +
                           QStringLiteral("Title translation providers may not redirect user text.")};
        QTest::newRow("unexpected shape")
            << "mymemory_not_object.json" << "google_segments.json" << "" << translated << QStringList{"mm", "gg"}
            << QStringList{failed.arg(QStringLiteral("mymemory"))};
        // The Google entry stops after the prefix because records are compared by their start,
        // which leaves the wording of the parse error open.
        QTest::newRow("every provider fails")
            << "500" << "not json" << "libretranslate_missing_text.json" << QString() << QStringList{"mm", "gg", "lt"}
            << QStringList{unavailable.arg(QStringLiteral("mymemory")) + QStringLiteral("HTTP status 500"),
                           unavailable.arg(QStringLiteral("google_translate")),
                           failed.arg(QStringLiteral("libretranslate"))};
    }

    void provider_outcomes()
    {
        QFETCH(QString, mymemory);
        QFETCH(QString, google);
        QFETCH(QString, libre);
        QFETCH(QString, expected);
        QFETCH(QStringList, asked);
        QFETCH(QStringList, log);

        // Drops records left by earlier tests, since the number of records is compared below.
        take_log();
        // Counts over the server's whole request list, so only the difference before and after the
        // call says something about this row.
        const auto followed = [this] {
            const auto requests = _server->requests();
            return int(std::count_if(requests.begin(), requests.end(), [](const TestRequest& r) { return r.path == "/followed"; }));
        };
        const int followed_before = followed();
        const auto result = TitleTranslationService::suggest_title_translation(
            TITLE, QStringLiteral("en"), QStringLiteral("de"), {}, endpoints(mymemory, google, libre));
        QCOMPARE(result.value_or(QString()), expected);
        // The local variable from QFETCH hides the member function of the same name, hence this->.
        QCOMPARE(this->asked(), asked);

        // Keeps the provider records only, so other messages logged during the call don't disturb
        // the count. The sizes are compared before the loop, which makes records[i] valid for each
        // expected entry.
        const QStringList records = take_log().filter(QStringLiteral("Title translation provider"));
        QCOMPARE(records.size(), log.size());
        for (qsizetype i = 0; i < log.size(); ++i) {
            QVERIFY2(records[i].startsWith(log[i]), qPrintable(records[i]));
        }
        // Titles are user text and must stay out of the log. The two words come from TITLE, the
        // title sent in each row.
        for (const QString& record : records) {
            QVERIFY2(!record.contains(QStringLiteral("Reading")) && !record.contains(QStringLiteral("Rivers")),
                     qPrintable(record));
        }
        QCOMPARE(followed(), followed_before);
    }

    void request_forms()
    {
        // Characters that mean something in a query must stay inside their own field.
        const QString title = QStringLiteral("Rivers & Seas = Water? 100%");
        // The first two fixtures hold no usable answer, so the service goes through the whole
        // chain and one call yields a request of each form.
        const auto result = TitleTranslationService::suggest_title_translation(
            title, QStringLiteral("EN"), QStringLiteral("zh"), {},
            endpoints(QStringLiteral("mymemory_no_response_data.json"), QStringLiteral("google_not_list.json"),
                      QStringLiteral("libretranslate_translated.json")));
        QVERIFY(result);

        const TestRequest mymemory = requests_of("mm").at(0);
        QCOMPARE(mymemory.method, QByteArray("GET"));
        QCOMPARE(query_field(mymemory, "q").value_or(QString()), title);
        // "EN" is lower-cased and "zh" is sent as "zh-CN". The same codes are expected from the
        // other two providers below.
        QCOMPARE(query_field(mymemory, "langpair").value_or(QString()), QStringLiteral("en|zh-CN"));

        const TestRequest google = requests_of("gg").at(0);
        // The Google endpoint is given with a trailing slash and the other two without. A doubled
        // slash on joining would make this comparison fail.
        QCOMPARE(google.path.endsWith("/gg/translate_a/single"), true);
        for (const auto& [name, value] : std::vector<std::pair<QByteArray, QString>>{
                 {"client", QStringLiteral("gtx")}, {"sl", QStringLiteral("en")}, {"tl", QStringLiteral("zh-CN")},
                 {"dt", QStringLiteral("t")}, {"q", title}}) {
            QCOMPARE(query_field(google, name).value_or(QString()), value);
        }

        // This provider gets its fields in the body as a form, so they are read from there and not
        // from the address.
        const TestRequest libre = requests_of("lt").at(0);
        QCOMPARE(libre.method, QByteArray("POST"));
        QCOMPARE(libre.header("Content-Type").value_or(""), QByteArray("application/x-www-form-urlencoded"));
        for (const auto& [name, value] : std::vector<std::pair<QByteArray, QString>>{
                 {"q", title}, {"source", QStringLiteral("en")}, {"target", QStringLiteral("zh-CN")},
                 {"format", QStringLiteral("text")}}) {
            QCOMPARE(form_field(libre.body, name).value_or(QString()), value);
        }

        // The requests must not name the program or carry credentials.
        for (const TestRequest& request : {mymemory, google, libre}) {
            QVERIFY(!request.header("User-Agent"));
            QVERIFY(!request.header("Authorization"));
        }
    }

    void long_title_is_cut_to_whole_characters()
    {
        // 1 + 300 * 2 = 601 bytes; the 500th byte is the first half of a Cyrillic letter.
        const QString title = u'a' + QString(300, QChar(0x0436));
        // The result is ignored: the test looks only at the text sent to the first provider.
        TitleTranslationService::suggest_title_translation(
            title, QStringLiteral("ru"), QStringLiteral("en"), {},
            endpoints(QStringLiteral("mymemory_translated.json")));
        const QString sent = query_field(requests_of("mm").at(0), "q").value_or(QString());
        // One byte for "a" and 249 letters of two bytes make 499. A 250th letter would end at byte
        // 501, past the limit of 500, so it is left out whole.
        QCOMPARE(sent, u'a' + QString(249, QChar(0x0436)));
        QCOMPARE(sent.toUtf8().size(), 499);
    }

    // The limit counts UTF-8 bytes, not characters, and 500 itself is allowed: 250 Cyrillic
    // letters pass unchanged. In the last row 498 + 4 = 502 bytes, so 498 remain.
    void bounded_text_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expected");
        QTest::newRow("short, trimmed") << "  Rivers  " << "Rivers";
        QTest::newRow("exactly 500 bytes") << QString(250, QChar(0x0436)) << QString(250, QChar(0x0436));
        QTest::newRow("501 bytes of ASCII") << QString(501, u'x') << QString(500, u'x');
        // 499 letters and the blank fill the 500 bytes exactly. The cut leaves the blank at the
        // end, so the text has to be trimmed again after cutting.
        QTest::newRow("blank before the cut")
            << QString(QString(499, u'x') + u' ' + QString(10, QChar(0x0436))) << QString(499, u'x');
        // A four-byte character across the cut is dropped whole.
        QTest::newRow("astral character")
            << QString(QString(498, u'x') + QString::fromUcs4(U"\U0001F30A")) << QString(498, u'x');
    }

    void bounded_text()
    {
        QFETCH(QString, title);
        QFETCH(QString, expected);
        QCOMPARE(TitleTranslationService::_bounded_text(title), expected);
    }

    void trickling_provider_is_cut_at_the_time_out()
    {
        // MyMemory gets no route here, because the test adds its own slow handler under the same
        // prefix.
        auto where = endpoints(QString(), QStringLiteral("google_segments.json"));
        _server->route("/s" + QByteArray::number(_scenario) + "/mm/get", [](const TestRequest&) {
            // 100 single bytes at 300 ms each take about 30 seconds. Data keeps arriving, so a
            // limit on silence alone would not fire; the time of the whole request has to be
            // limited.
            TestResponse response = TestResponse::text(QByteArray(100, ' '));
            response.piece_size = 1;
            response.piece_interval = 300ms;
            return response;
        });
        take_log();
        const auto started = std::chrono::steady_clock::now();
        const auto result = TitleTranslationService::suggest_title_translation(TITLE, QStringLiteral("en"),
                                                                               QStringLiteral("de"), {}, where);
        // Covers the time-out and the Google answer that follows, and still lies far below the 30
        // seconds of the full reply.
        QVERIFY(std::chrono::steady_clock::now() - started < 6s);
        QCOMPARE(result.value_or(QString()), QString::fromUtf8("Die Flüsse lesen"));
        QCOMPARE(take_log().filter(QStringLiteral("INFO Title translation provider unavailable (mymemory): timed out")).size(), 1);
    }

    void cancel_while_the_first_request_runs()
    {
        // Written by the handler and read by the cancel callback while the service call is still
        // running, hence atomic.
        std::atomic<bool> stop{false};
        auto where = endpoints(QString(), QStringLiteral("google_segments.json"));
        const QByteArray body = fixture(QStringLiteral("mymemory_no_response_data.json"));
        _server->route("/s" + QByteArray::number(_scenario) + "/mm/get", [&stop, body](const TestRequest&) {
            // The flag goes up once the request has arrived, and the answer is held back for
            // another 100 ms, so the cancel falls into a running request. Google would have a
            // usable translation, so a missing result shows that the chain was stopped.
            stop = true;
            std::this_thread::sleep_for(100ms);
            return TestResponse::text(body);
        });
        const auto result = TitleTranslationService::suggest_title_translation(
            TITLE, QStringLiteral("en"), QStringLiteral("fr"), [&stop] { return stop.load(); }, where);
        QVERIFY(!result);
        QCOMPARE(asked(), QStringList{QStringLiteral("mm")});
    }

    void script_matches_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("matches");
        QTest::newRow("Cyrillic for Russian") << QString::fromUtf8("Реки") << "ru" << true;
        QTest::newRow("Latin for Russian") << "Reki" << "ru" << false;
        QTest::newRow("Han for Chinese") << QString::fromUtf8("河流") << "zh" << true;
        QTest::newRow("kana for Japanese") << QString::fromUtf8("かわ") << "ja" << true;
        // Japanese accepts Han characters as well as kana, so this single character matches
        // although it would also do for Chinese.
        QTest::newRow("Han for Japanese") << QString::fromUtf8("川") << "ja" << true;
        QTest::newRow("Cyrillic for German") << QString::fromUtf8("Реки") << "de" << false;
        QTest::newRow("accented Latin") << QString::fromUtf8("Ñ") << "es" << true;
        // U+017F is outside the basic Latin letters but folds to "s", so it counts as Latin.
        QTest::newRow("long s folds into Latin") << QString::fromUtf8("ſ") << "en" << true;
        // Digits belong to no script, so a text without letters matches no language here.
        QTest::newRow("digits only") << "1234" << "en" << false;
    }

    void script_matches()
    {
        QFETCH(QString, text);
        QFETCH(QString, language);
        QFETCH(bool, matches);
        QCOMPARE(TitleTranslationService::_script_matches(text, language), matches);
    }

    void ranking()
    {
        const QString title = QStringLiteral("Memory and forgetting");
        const QString cyrillic = QString::fromUtf8("Память и забвение");
        const QString latin = QStringLiteral("Pamyat i zabvenie");
        // The last argument lists the other candidates. Both texts have 17 characters, so neither
        // gains from its length.
        const double cyrillic_score =
            TitleTranslationService::_candidate_score(title, cyrillic, QStringLiteral("ru"), {latin});
        const double latin_score = TitleTranslationService::_candidate_score(title, latin, QStringLiteral("ru"), {cyrillic});
        // Same length, same punctuation, both far from the title: only the script test differs.
        QCOMPARE(cyrillic_score - latin_score, 4.0);
        // The Latin text comes first in the list, so the Cyrillic one can win only by its score
        // and not by its position.
        QCOMPARE(TitleTranslationService::_best_candidate(title, {latin, cyrillic}, QStringLiteral("ru")).value_or(QString()),
                 cyrillic);

        // A copy of the title loses to a real translation; duplicates keep the first spelling.
        QCOMPARE(TitleTranslationService::_best_candidate(
                     QStringLiteral("Rivers: a history"),
                     {QStringLiteral("rivers: A History"), QStringLiteral("Flüsse: eine Geschichte")}, QStringLiteral("de"))
                     .value_or(QString()),
                 QString::fromUtf8("Flüsse: eine Geschichte"));
        // The two differ only in letter case and blanks and count as one. The winner is returned
        // as it was given, with its leading and doubled blanks.
        QCOMPARE(TitleTranslationService::_best_candidate(
                     title, {QStringLiteral(" Flüsse  lesen"), QStringLiteral("flüsse lesen")}, QStringLiteral("de"))
                     .value_or(QString()),
                 QStringLiteral(" Flüsse  lesen"));
        QVERIFY(!TitleTranslationService::_best_candidate(title, {}, QStringLiteral("de")));
    }
};

// Runs without a GUI application, which these tests don't need. The .moc include below is required
// because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestTitleTranslationService)
#include "test_title_translation_service.moc"
