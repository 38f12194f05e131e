/*
 * Tests the donate page and the thread that fetches its supporters, from the HTTPS request through
 * the parsing of names to jokes, layout and buttons. Transport cases call the fetch function
 * directly against a local server. Page cases first set the supporters source and then build a
 * page, because the page starts its fetch while it is constructed. Cases without a server use a
 * page whose source has no address, so it keeps its joke. Source, language and stored joke seed
 * are shared between cases, and cleanup resets all three after each one.
 */
#include "app_info.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "support/https_test_server.h"
#include "support/temp_storage.h"
#include "ui/external_links.h"
#include "ui/pages/donate_page.h"
#include "ui/theme.h"
#include "util/json_text.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace velmoran;
using velmoran::test::HttpsTestServer;
using velmoran::test::TestRequest;
using velmoran::test::TestResponse;

namespace {

// Looks the key up in the language loaded at the time of the call, so an expected text follows a
// language change made just before.
QString tr_key(const QString& key)
{
    return I18n::instance().t(key);
}

json::Json parse_text(const QByteArray& text)
{
    return json::parse(text);
}

// A supporters document of exactly `size` bytes, padded inside a string.
QByteArray document_of_size(qsizetype size)
{
    // Head and tail take 32 and 2 bytes, so a size of 131072 needs 131038 padding bytes. Sizes
    // below 34 cannot be met.
    const QByteArray head = R"({"supporters": ["Ada"], "pad": ")";
    const QByteArray tail = R"("})";
    return head + QByteArray(size - head.size() - tail.size(), 'p') + tail;
}

QByteArray nested_document(int depth)
{
    // Closes as many arrays as it opens, so the text is valid JSON at any depth and only the depth
    // can make it fail: 3 gives [[[]]].
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

TestResponse json_response(QByteArray body)
{
    TestResponse response = TestResponse::text(std::move(body));
    response.headers.emplace_back("Content-Type", "application/json");
    return response;
}

// Compares the whole path exactly and gives 0 for one that was not asked, so it serves both the
// "once" and the "not at all" checks.
int requests_to(const HttpsTestServer& server, const QByteArray& path)
{
    int count = 0;
    for (const TestRequest& request : server.requests())
        count += request.path == path ? 1 : 0;
    return count;
}

// The pixel size the text fit wrote into a label's own style sheet.
double fitted_px(const QLabel* label)
{
    // Takes the first font-size rule in the label's own sheet, in px. Without one the result is
    // -1, which lets callers poll for a value above 0 until the fit has run.
    static const QRegularExpression rule(QStringLiteral(R"(font-size:\s*([0-9.]+)px)"));
    const QRegularExpressionMatch match = rule.match(label->styleSheet());
    return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
}

// Pictures for looking at, written only when a folder is given.
void save_shot(QWidget* widget, const QString& name)
{
    // An unset variable and an empty one both mean no pictures, so a normal run writes nothing.
    const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    widget->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

void store_seed(const std::optional<json::Json>& seed)
{
    // Loads, changes one key and saves, so the other settings survive. An empty optional removes
    // the key altogether, which differs from storing a JSON null.
    SettingsRecord settings = load_settings();
    if (seed)
        settings["supporters_joke_seed"] = *seed;
    else
        settings.erase("supporters_joke_seed");
    save_settings(settings);
}

QString joke_text(int number)
{
    return tr_key(QStringLiteral("supporters_empty_joke_%1").arg(number));
}

} // namespace

class TestDonatePage : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TemporaryStorageRoot> _root;

    // One label serves both contents: the list of names when there are some, otherwise the joke.
    QLabel* body_of(DonatePage& page) { return page.findChild<QLabel*>(QStringLiteral("donateSupportersBody")); }

    // A page whose fetch asks no address at all and so keeps its joke.
    std::unique_ptr<DonatePage> offline_page()
    {
        // The source has to be set before the page is built. With no address in it the fetch ends
        // without names, and the wait of up to 5 seconds keeps the end of the thread from falling
        // into the steps of the calling case.
        set_supporters_source(SupportersSource{});
        auto page = std::make_unique<DonatePage>();
        (void)QTest::qWaitFor([&page] { return !page->fetch_running(); }, 5000);
        return page;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // cleanup writes settings after every case, so the temporary root has to stand before the
        // first one. As a member it lasts as long as the test object.
        _root = std::make_unique<test::TemporaryStorageRoot>();
        I18n::instance().load(QStringLiteral("en"));
    }

    void cleanup()
    {
        // Qt runs cleanup after a failed case too, so a failure does not pass its source, language
        // or seed on. The empty optional withdraws the source a case set, whereas an empty
        // SupportersSource is itself a source, one without addresses.
        set_supporters_source(std::nullopt);
        I18n::instance().load(QStringLiteral("en"));
        store_seed(std::nullopt);
    }

    // ---- Transport ------------------------------------------------------------------------------

    void transport_data()
    {
        QTest::addColumn<QStringList>("paths");  // asked in order; "plain:" marks the plain port
        QTest::addColumn<bool>("delivers");
        QTest::addColumn<QStringList>("asked");      // paths the server must have seen once each
        QTest::addColumn<QStringList>("not_asked");  // paths it must never have seen

        // The cap is 131072 bytes, 128 * 1024, and it is inclusive: this body is delivered, and
        // the row below has one byte more.
        QTest::newRow("exactly the cap") << QStringList{"/cap"} << true << QStringList{"/cap"} << QStringList{};
        // Sent in chunks, so no length is announced and the excess can only be noticed while
        // reading.
        QTest::newRow("one byte over the cap, streamed")
            << QStringList{"/over"} << false << QStringList{"/over"} << QStringList{};
        QTest::newRow("five redirects") << QStringList{"/redirect/5?to=/doc"} << true << QStringList{"/doc"}
                                        << QStringList{};
        // Five redirects are followed, but the sixth is not, so the target is not requested at
        // all.
        QTest::newRow("six redirects") << QStringList{"/redirect/6?to=/doc"} << false << QStringList{}
                                       << QStringList{"/doc"};
        // An error status fails just this address; the search goes on with the next one in order.
        QTest::newRow("404 sends the request to the fall-back")
            << QStringList{"/status/404", "/doc"} << true << QStringList{"/status/404", "/doc"} << QStringList{};
        QTest::newRow("500 then a failing fall-back")
            << QStringList{"/status/500", "/status/503"} << false << QStringList{"/status/500", "/status/503"}
            << QStringList{};
        // An address without TLS is passed over before any connection, so it is missing from the
        // asked paths and the plain port counts no request.
        QTest::newRow("a plain address is skipped unasked")
            << QStringList{"plain:/doc", "/doc"} << true << QStringList{"/doc"} << QStringList{};
        QTest::newRow("byte-order mark fails its address")
            << QStringList{"/bom", "/doc"} << true << QStringList{"/bom", "/doc"} << QStringList{};
        QTest::newRow("invalid UTF-8 fails its address")
            << QStringList{"/latin1"} << false << QStringList{"/latin1"} << QStringList{};
        QTest::newRow("invalid JSON fails its address")
            << QStringList{"/broken", "/doc"} << true << QStringList{"/broken", "/doc"} << QStringList{};
        // The document is a bare nest of arrays without a single name, yet it counts as delivered.
        // Transport asks only whether the text parses, so the second address is left alone.
        QTest::newRow("64 levels parse") << QStringList{"/deep64", "/doc"} << true << QStringList{"/deep64"}
                                         << QStringList{"/doc"};
        QTest::newRow("65 levels fail") << QStringList{"/deep65"} << false << QStringList{"/deep65"}
                                        << QStringList{};
        // Whether a document belongs to this product is decided later, when names are read, so it
        // ends the search here although it will yield no names.
        QTest::newRow("a document for another product still ends the search")
            << QStringList{"/other-app", "/doc"} << true << QStringList{"/other-app"} << QStringList{"/doc"};
        QTest::newRow("Content-Length that is not a number")
            << QStringList{"/bad-length"} << false << QStringList{"/bad-length"} << QStringList{};
    }

    void transport()
    {
        QFETCH(QStringList, paths);
        QFETCH(bool, delivers);
        QFETCH(QStringList, asked);
        QFETCH(QStringList, not_asked);

        HttpsTestServer server;
        const QByteArray doc = R"({"supporters": ["Ada"]})";
        server.route("/doc", [doc](const TestRequest&) { return json_response(doc); });
        server.route("/cap", [](const TestRequest&) { return json_response(document_of_size(131072)); });
        server.route("/over", [](const TestRequest&) {
            TestResponse response = json_response(document_of_size(131073));
            // One byte more than the 131072 that are still accepted.
            response.framing = TestResponse::Framing::Chunked;
            return response;
        });
        server.route("/bom", [doc](const TestRequest&) { return json_response("\xEF\xBB\xBF" + doc); });
        // E9 opens a three-byte sequence in UTF-8, and the quote after it is not a continuation
        // byte, so the text cannot be decoded.
        server.route("/latin1", [](const TestRequest&) { return json_response("{\"supporters\": [\"Jos\xE9\"]}"); });
        server.route("/broken", [](const TestRequest&) { return json_response("{\"supporters\": ["); });
        server.route("/deep64", [](const TestRequest&) { return json_response(nested_document(64)); });
        server.route("/deep65", [](const TestRequest&) { return json_response(nested_document(65)); });
        server.route("/other-app", [](const TestRequest&) {
            return json_response(R"({"app": "Other", "supporters": ["Ada"]})");
        });
        server.route("/bad-length", [doc](const TestRequest&) {
            TestResponse response = json_response(doc);
            // The body itself is fine; only the length in the head is unusable, and that alone
            // must fail the address.
            response.headers.emplace_back("Content-Length", "12abc");
            return response;
        });

        // The server's own certificate authority goes along with the addresses, because its
        // certificate is not one the system knows.
        SupportersSource source{{}, server.ca_file()};
        for (const QString& path : paths) {
            // "plain:" has six characters, so mid(6) turns "plain:/doc" into "/doc" on the port
            // without TLS. The order of the paths is the order in which they are tried.
            source.urls << (path.startsWith(QLatin1String("plain:")) ? server.plain_url(path.mid(6)) : server.url(path));
        }
        // The second argument is the interruption check; an empty one means that nothing
        // interrupts the fetch.
        const auto outcome = SupportersFetchThread::_fetch(source, {});
        QVERIFY(!outcome.interrupted);
        QCOMPARE(outcome.payload.value.has_value(), delivers);
        // Exactly one request for each path, so a failed address is not retried either.
        for (const QString& path : asked)
            QCOMPARE(requests_to(server, QUrl(path).path().toUtf8()), 1);
        for (const QString& path : not_asked)
            QCOMPARE(requests_to(server, path.toUtf8()), 0);
        QCOMPARE(server.plain_request_count(), 0);
        // Covers every request the server recorded, so the Accept header must also survive
        // redirects and the step to a fall-back address.
        for (const TestRequest& request : server.requests())
            QCOMPARE(request.header("Accept").value_or(QByteArray()), QByteArray("application/json"));
    }

    void a_chain_through_a_plain_hop_fails_without_asking_it()
    {
        HttpsTestServer server;
        server.route("/doc", [](const TestRequest&) { return json_response(R"({"supporters": ["Ada"]})"); });
        // https -> http -> https: the last hop would be fine, the middle one is never requested.
        const QString back_to_https = server.url(QStringLiteral("/doc"));
        // The chain is built from its end. Each target is percent-encoded before it goes into the
        // next query, so the innermost address is encoded twice and each redirect removes one
        // layer.
        const QString plain_hop =
            server.plain_url(QStringLiteral("/redirect/1?to=") + QString::fromUtf8(QUrl::toPercentEncoding(back_to_https)));
        const QString first = server.url(QStringLiteral("/redirect/1?to=")
                                         + QString::fromUtf8(QUrl::toPercentEncoding(plain_hop)));
        const auto outcome = SupportersFetchThread::_fetch({{first}, server.ca_file()}, {});
        QVERIFY(!outcome.payload.value);
        // The first hop does answer, so the plain port can only stay at 0 if the redirect target
        // is checked before it is followed.
        QCOMPARE(server.plain_request_count(), 0);
        QCOMPARE(requests_to(server, "/doc"), 0);
    }

    void a_declared_oversize_body_fails_before_it_is_read()
    {
        HttpsTestServer server;
        server.route("/declared", [](const TestRequest&) {
            // The head promises one byte too many, then the server goes quiet: reading the body
            // would wait for the read time-out.
            TestResponse response = json_response("{}");
            response.headers.emplace_back("Content-Length", "131073");
            response.stall = std::chrono::seconds(30);
            return response;
        });
        const auto outcome = SupportersFetchThread::_fetch({{server.url(QStringLiteral("/declared"))}, server.ca_file()}, {});
        QVERIFY(!outcome.payload.value);
        QVERIFY(!outcome.interrupted);
    }

    void a_trickle_is_ended_by_the_total_deadline()
    {
        HttpsTestServer server;
        QElapsedTimer timer;
        timer.start();
        // One byte a second never trips the 4-second read time-out; only the total deadline ends it.
        const auto outcome = SupportersFetchThread::_fetch(
            {{server.url(QStringLiteral("/trickle/100?interval_ms=1000"))}, server.ca_file()}, {});
        const qint64 elapsed = timer.elapsed();
        QVERIFY(!outcome.payload.value);
        QVERIFY(!outcome.interrupted);
        // The full body would take about 100 seconds. A time of at least 14 seconds shows that the
        // 4-second read time-out did not end it, and the missing payload shows that it was cut
        // off.
        QVERIFY2(elapsed >= 14000, qPrintable(QString::number(elapsed)));
    }

    void an_interruption_before_an_address_asks_nothing()
    {
        HttpsTestServer server;
        // The check says yes from the start. It is asked before the first connection, so the
        // result is marked as interrupted and the server sees no request.
        const auto outcome =
            SupportersFetchThread::_fetch({{server.url(QStringLiteral("/ok"))}, server.ca_file()}, [] { return true; });
        QVERIFY(outcome.interrupted);
        QVERIFY(!outcome.payload.value);
        QCOMPARE(server.tls_request_count(), 0);
    }

    void shutdown_during_a_stalled_read_is_prompt_and_silent()
    {
        HttpsTestServer server;
        set_supporters_source(SupportersSource{{server.url(QStringLiteral("/stall"))}, server.ca_file()});
        // Building the page starts the fetch, so its thread is already in the set of active
        // threads on the next line.
        DonatePage page;
        QCOMPARE(_ACTIVE_SUPPORTER_THREADS().size(), 1);
        QPointer<SupportersFetchThread> thread = *_ACTIVE_SUPPORTER_THREADS().begin();
        QSignalSpy delivered(thread.data(), &SupportersFetchThread::finished_with_payload);
        const QString joke = body_of(page)->text();
        // The request has to reach the server before the shutdown, otherwise the case would only
        // test an interruption before connecting.
        QTRY_COMPARE(server.tls_request_count(), 1);
        QTest::qWait(200);  // inside the read now

        // The argument is the longest wait in milliseconds. It is generous here, and success means
        // that the thread ended within it.
        QVERIFY(page.shutdown_workers(60000));

        QTRY_VERIFY(thread.isNull());  // finished, forgotten and deleted
        QVERIFY(_ACTIVE_SUPPORTER_THREADS().isEmpty());
        QVERIFY(!page.fetch_running());
        // An interrupted fetch does not even report an empty result, so the page has nothing to
        // react to and its joke stays.
        QCOMPARE(delivered.count(), 0);
        QCOMPARE(body_of(page)->text(), joke);

        // Nothing is held any more: a second call has nothing to wait for.
        QVERIFY(page.shutdown_workers(0));
    }

    void a_thread_outlives_its_page_and_is_deleted_when_done()
    {
        HttpsTestServer server;
        set_supporters_source(SupportersSource{{server.url(QStringLiteral("/stall"))}, server.ca_file()});
        auto page = std::make_unique<DonatePage>();
        // The pointer is taken while the page still exists, since afterwards only the set of
        // active threads leads to the thread.
        QPointer<SupportersFetchThread> thread = *_ACTIVE_SUPPORTER_THREADS().begin();
        QTRY_COMPARE(server.tls_request_count(), 1);
        page.reset();
        // Still held while it runs, gone once it has ended.
        QVERIFY(!thread.isNull());
        // Eight seconds leave room for the 4-second read time-out, which may be what ends the
        // stalled read.
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 8000);
        QVERIFY(_ACTIVE_SUPPORTER_THREADS().isEmpty());
    }

    // ---- Content --------------------------------------------------------------------------------

    void supporter_names_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QStringList>("names");

        const QString astral = QString::fromUtf8("\xF0\x9F\x98\x80");  // one code point, two UTF-16 units
        // Elements go in as raw JSON, so strings bring their own quotes. That also lets a row pass
        // numbers, objects or null.
        auto names_document = [](const QStringList& elements) {
            return QByteArray(R"({"supporters": [)") + elements.join(QLatin1Char(',')).toUtf8() + "]}";
        };
        QStringList many;
        QStringList first_200;
        // Builds 250 names of which the first 200 are expected, so the limit cuts off the end and
        // keeps the order.
        for (int i = 1; i <= 250; ++i) {
            many << QStringLiteral("\"N%1\"").arg(i);
            if (i <= 200)
                first_200 << QStringLiteral("N%1").arg(i);
        }
        // The limit counts elements looked at, not names accepted. Of 201 elements the fifth is
        // the number 17 and gives no name. Reading stops after element 200, so 199 names remain
        // and N201 does not move up to fill the gap.
        QStringList with_bad_fifth;
        QStringList expected_199;
        for (int i = 1; i <= 201; ++i) {
            with_bad_fifth << (i == 5 ? QStringLiteral("17") : QStringLiteral("\"N%1\"").arg(i));
            if (i != 5 && i <= 200)
                expected_199 << QStringLiteral("N%1").arg(i);
        }

        QTest::newRow("another product") << QByteArray(R"({"app": "Zotarro", "supporters": ["Ada"]})") << QStringList{};
        // A document whose top level is not an object gives no names, even if the array holds
        // usable strings.
        QTest::newRow("a JSON array") << QByteArray(R"(["Ada", "Grace"])") << QStringList{};
        // The product word is compared without regard to case, after blanks and tabs around it are
        // removed.
        QTest::newRow("product word in capitals with blanks")
            << QByteArray(R"({"app": "  VELMORAN \t", "supporters": ["Ada"]})") << QStringList{"Ada"};
        // Each of these values counts as empty and so names no product, which leaves the document
        // open to any.
        for (const char* empty : {"null", "false", "0", "\"\"", "[]", "{}"}) {
            QTest::addRow("app %s means any product", empty)
                << (QByteArray(R"({"app": )") + empty + R"(, "supporters": ["Ada"]})") << QStringList{"Ada"};
        }
        // true is not an empty value, and it is not the product word either, so the document is
        // refused.
        QTest::newRow("app true is another product") << QByteArray(R"({"app": true, "supporters": ["Ada"]})")
                                                     << QStringList{};
        QTest::newRow("no supporters key") << QByteArray(R"({"names": ["Ada"]})") << QStringList{};
        QTest::newRow("supporters not an array") << QByteArray(R"({"supporters": "Ada"})") << QStringList{};
        QTest::newRow("250 names give the first 200") << names_document(many) << first_200;
        QTest::newRow("invalid fifth element, 201st unread") << names_document(with_bad_fifth) << expected_199;
        // The JSON escape is an ideographic space, so trimming has to cover Unicode blanks and not
        // only ASCII ones. The blank between the two words stays.
        QTest::newRow("blanks around a name") << names_document({"\"  Ada Lovelace \\u3000\""})
                                              << QStringList{"Ada Lovelace"};
        // A control character inside a name drops that name as a whole, while the names after it
        // are still read.
        QTest::newRow("line feed inside") << names_document({"\"Ada\\nLovelace\"", "\"Grace\""})
                                          << QStringList{"Grace"};
        // Trimming comes before the check for control characters, so a line feed at the end is
        // simply removed.
        QTest::newRow("line feed at the end") << names_document({"\"Ada\\n\""}) << QStringList{"Ada"};
        QTest::newRow("tab inside") << names_document({"\"A\\tB\""}) << QStringList{};
        // The literal is split because "\x7FB" would be read as one longer hex escape and not as
        // DEL followed by B.
        QTest::newRow("DEL passes") << names_document({"\"A\\u007fB\""}) << QStringList{QStringLiteral("A\x7F" "B")};
        QTest::newRow("blank name") << names_document({"\"   \""}) << QStringList{};
        // The limit of 120 counts code points. This name has 240 UTF-16 units, so a check on
        // QString::size() would wrongly refuse it.
        QTest::newRow("120 code points outside the basic plane")
            << names_document({"\"" + astral.repeated(120) + "\""}) << QStringList{astral.repeated(120)};
        QTest::newRow("121 code points") << names_document({"\"" + astral.repeated(121) + "\""}) << QStringList{};
        // An empty or null name falls through to display_name, but a filled one wins, as the rows
        // below show.
        QTest::newRow("empty name gives display_name")
            << names_document({R"({"name": "", "display_name": "Grace"})"}) << QStringList{"Grace"};
        QTest::newRow("null name gives display_name")
            << names_document({R"({"name": null, "display_name": "Grace"})"}) << QStringList{"Grace"};
        QTest::newRow("name wins over display_name")
            << names_document({R"({"name": "Ada", "display_name": "Grace"})"}) << QStringList{"Ada"};
        QTest::newRow("object without either") << names_document({R"({"id": 3})"}) << QStringList{};
        // A number as the value of "name" is turned into text, whereas a bare number in the list,
        // as in the next row, is skipped.
        QTest::newRow("a name that is a number") << names_document({R"({"name": 42})"}) << QStringList{"42"};
        QTest::newRow("bare number, null, boolean, array skipped")
            << names_document({"7", "null", "true", "[\"Ada\"]", "\"Grace\""}) << QStringList{"Grace"};
        // Names are neither merged nor sorted, so two supporters with the same name both appear.
        QTest::newRow("equal names both kept, in order")
            << names_document({"\"Zed\"", "\"Ada\"", "\"Zed\""}) << QStringList{"Zed", "Ada", "Zed"};
    }

    void supporter_names()
    {
        QFETCH(QByteArray, document);
        QFETCH(QStringList, names);
        QCOMPARE(_supporter_names_from_payload(parse_text(document)), names);
    }

    void names_show_as_plain_lines_and_survive_a_language_change()
    {
        HttpsTestServer server;
        server.route("/doc", [](const TestRequest&) {
            return json_response(R"({"supporters": ["  Ada  ", "<b>Grace</b>", "Ada"]})");
        });
        set_supporters_source(SupportersSource{{server.url(QStringLiteral("/doc"))}, server.ca_file()});
        DonatePage page;
        QLabel* body = body_of(page);
        // Three rules in one text: blanks are trimmed, the tag stays visible as typed, and the
        // repeated name keeps its own line.
        QTRY_COMPARE(body->text(), QStringLiteral("• Ada\n• <b>Grace</b>\n• Ada"));
        QCOMPARE(body->textFormat(), Qt::PlainText);
        I18n::instance().load(QStringLiteral("de"));
        // Compared right after the load, without polling: the page updates during the call and
        // must not swap the names for a joke.
        QCOMPARE(body->text(), QStringLiteral("• Ada\n• <b>Grace</b>\n• Ada"));
        QCOMPARE(page.findChild<QLabel*>(QStringLiteral("donateSupportersTitle"))->text(), tr_key("supporters"));
    }

    void a_primary_document_without_names_keeps_the_joke()
    {
        HttpsTestServer server;
        server.route("/primary", [](const TestRequest&) { return json_response(R"(["Ada"])"); });
        server.route("/fallback", [](const TestRequest&) { return json_response(R"({"supporters": ["Grace"]})"); });
        set_supporters_source(SupportersSource{
            {server.url(QStringLiteral("/primary")), server.url(QStringLiteral("/fallback"))}, server.ca_file()});
        DonatePage page;
        // Read before the event loop runs, so it is the text the page started with and not a
        // reaction to the fetch.
        const QString joke = body_of(page)->text();
        QTRY_VERIFY(!page.fetch_running());
        // Delivers whatever the finished thread still had queued for the page; without this the
        // checks could pass before the result arrived.
        QCoreApplication::processEvents();
        // The primary document is valid JSON, so the search ended there although it holds no
        // names.
        QCOMPARE(requests_to(server, "/fallback"), 0);
        QVERIFY(page.supporter_names().isEmpty());
        QCOMPARE(body_of(page)->text(), joke);
        // No seed is stored at this point, because cleanup removed it, and a missing seed counts
        // as 0.
        QCOMPARE(joke, joke_text(DonatePage::_joke_number_for_seed(0)));
    }

    // ---- Jokes ----------------------------------------------------------------------------------

    void joke_seed_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<qint64>("seed");
        QTest::newRow("missing") << QByteArray("{}") << qint64(0);
        QTest::newRow("empty") << QByteArray(R"({"supporters_joke_seed": ""})") << qint64(0);
        // Text that is not a number falls back to 0, just like a missing, empty or null value.
        QTest::newRow("unreadable") << QByteArray(R"({"supporters_joke_seed": "x"})") << qint64(0);
        QTest::newRow("null") << QByteArray(R"({"supporters_joke_seed": null})") << qint64(0);
        QTest::newRow("number") << QByteArray(R"({"supporters_joke_seed": 7})") << qint64(7);
        QTest::newRow("text with blanks") << QByteArray(R"({"supporters_joke_seed": " 12 "})") << qint64(12);
        // A negative seed is kept as it is and not raised to 0.
        QTest::newRow("negative") << QByteArray(R"({"supporters_joke_seed": -3})") << qint64(-3);
    }

    void joke_seed()
    {
        QFETCH(QByteArray, settings);
        QFETCH(qint64, seed);
        QCOMPARE(DonatePage::_joke_seed(parse_text(settings)), seed);
    }

    void one_seed_shows_one_joke_key_in_every_language()
    {
        QSet<int> seen;
        for (const qint64 seed : {0, 1, 2, 3, 41, 1000}) {
            // Stored before the page is built, so that the page finds this seed when it picks its
            // joke.
            store_seed(json::Json(seed));
            const int number = DonatePage::_joke_number_for_seed(seed);
            // Numbers run from 1 to 10 and become part of the text key, so a number outside that
            // range would have no joke.
            QVERIFY(number >= 1 && number <= 10);
            QCOMPARE(DonatePage::_joke_number_for_seed(seed), number);
            seen.insert(number);
            // One page goes through all three languages: the words change with each load, while
            // the number behind the key stays.
            auto page = offline_page();
            for (const char* language : {"en", "de", "ja"}) {
                I18n::instance().load(QString::fromLatin1(language));
                QCOMPARE(body_of(*page)->text(), joke_text(number));
            }
            I18n::instance().load(QStringLiteral("en"));
        }
        // The seed really chooses: the main window's close pass moves it on by one each run.
        QVERIFY(seen.size() >= 3);
        // An unreadable stored value must lead the page to the same joke as seed 0.
        store_seed(json::Json("x"));
        auto page = offline_page();
        QCOMPARE(body_of(*page)->text(), joke_text(DonatePage::_joke_number_for_seed(0)));
    }

    // ---- Layout ---------------------------------------------------------------------------------

    void layout_mode_follows_the_width_with_hysteresis()
    {
        auto page = offline_page();
        // A resize before the first show does not decide a layout yet, so the mode is still empty
        // on the next line.
        page->resize(850, 700);
        QVERIFY(!page->compact_layout().has_value());
        page->show();
        auto* container_layout = qobject_cast<QBoxLayout*>(
            page->findChild<QWidget*>(QStringLiteral("donateContentContainer"))->layout());
        // The order of the steps is the test. Coming from the compact side, 879 is still compact
        // and 880 turns wide. Coming from the wide side, 841 stays wide and 839 turns compact.
        // Between those limits the earlier mode is kept, so 850 is compact as a start but would be
        // wide when reached from 880.
        const std::pair<int, bool> steps[] = {{850, true}, {879, true}, {880, false}, {841, false}, {839, true}};
        for (const auto& [width, compact] : steps) {
            page->resize(width, 700);
            QCoreApplication::processEvents();
            QCOMPARE(page->compact_layout(), std::optional<bool>(compact));
            QCOMPARE(container_layout->direction(), compact ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
        }
    }

    void action_buttons_stack_only_when_their_texts_need_it()
    {
        auto page = offline_page();
        page->show();
        auto* actions = page->findChild<QWidget*>(QStringLiteral("donateActions"));
        auto* row = qobject_cast<QBoxLayout*>(actions->layout());
        auto* donate = page->findChild<QPushButton*>(QStringLiteral("donatePrimaryButton"));
        auto* coffee = page->findChild<QPushButton*>(QStringLiteral("donateCoffeeButton"));
        // Measures anew at each call, so it follows the font changes below. It adds 38 to each
        // text width and 12 once: texts of 150 and 170 need 150 + 38 + 170 + 38 + 12 = 408.
        auto needed = [&] {
            return donate->fontMetrics().horizontalAdvance(donate->text()) + 38
                + coffee->fontMetrics().horizontalAdvance(coffee->text()) + 38 + 12;
        };

        page->resize(1200, 700);
        QTRY_COMPARE(page->compact_layout(), std::optional<bool>(false));
        QCoreApplication::processEvents();
        // Confirms the premise first: there is room for both, so the row direction next is a real
        // result.
        QVERIFY(needed() <= actions->width());
        QCOMPARE(row->direction(), QBoxLayout::LeftToRight);

        // Larger text in the same row: the buttons stack and keep their whole labels.
        QFont big = donate->font();
        big.setPixelSize(48);
        donate->setFont(big);
        coffee->setFont(big);
        // 1100 is still in the wide range, so if the buttons stack now, the texts are the reason
        // and not the compact layout. The new width also makes the page lay itself out again.
        page->resize(1100, 700);
        QCoreApplication::processEvents();
        QVERIFY(needed() > actions->width());
        QCOMPARE(row->direction(), QBoxLayout::TopToBottom);
        QCOMPARE(donate->text(), tr_key("donate_primary_action"));
        QCOMPARE(coffee->text(), tr_key("donate_coffee_action"));
        QCOMPARE(donate->toolTip(), donate->text());
        QCOMPARE(donate->height(), 44);

        // The compact layout always stacks, whatever the texts need.
        donate->setFont(page->font());
        coffee->setFont(page->font());
        // 700 is below the compact limit. With the smaller font the texts would fit side by side,
        // so only the layout mode can explain the stacking.
        page->resize(700, 700);
        QCoreApplication::processEvents();
        QVERIFY(needed() <= actions->width());
        QCOMPARE(row->direction(), QBoxLayout::TopToBottom);
    }

    void title_and_introduction_fit_within_their_sizes()
    {
        for (const char* language : {"en", "de", "ja"}) {
            I18n::instance().load(QString::fromLatin1(language));
            // One width in the wide range and two in the compact range, the last narrow enough to
            // put pressure on the title.
            for (const int width : {1200, 700, 420}) {
                auto page = offline_page();
                page->resize(width, 760);
                page->show();
                auto* title = page->findChild<QLabel*>(QStringLiteral("donateTitle"));
                auto* intro = page->findChild<QLabel*>(QStringLiteral("donateDescription"));
                // The sizes may be written only after the page is shown, so this waits until both
                // labels carry one.
                QTRY_VERIFY(fitted_px(title) > 0 && fitted_px(intro) > 0);
                QVERIFY2(fitted_px(title) >= 24.0 && fitted_px(title) <= 30.0, qPrintable(title->styleSheet()));
                QVERIFY2(fitted_px(intro) >= 13.5 && fitted_px(intro) <= 14.0, qPrintable(intro->styleSheet()));
                // The title may switch to its shorter wording where space is tight, so either text
                // is right.
                QVERIFY(title->text() == tr_key("donate_title") || title->text() == tr_key("donate_title_compact"));
                // The tables hold no compact introduction, so the full one is shown.
                QCOMPARE(intro->text(), tr_key("donate_intro"));
                // The label must be high enough for its wrapped text at the width it got, or the
                // last line would be cut. One pixel is allowed for rounding.
                QVERIFY(intro->minimumHeight() >= intro->heightForWidth(intro->width()) - 1);
            }
        }
    }

    void whole_labels_in_every_layout_and_language()
    {
        // Under the application's style sheet (larger, bolder button text), in both layouts, with
        // names and with a joke: every button shows its whole label.
        ThemeManager::apply_theme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
        // One server answers for all combinations; each page below still fetches for itself.
        HttpsTestServer server;
        server.route("/doc", [](const TestRequest&) {
            return json_response(R"({"supporters": ["Ada Lovelace", "Grace Hopper", "Katherine Johnson", "高橋 由紀"]})");
        });
        for (const char* language : {"en", "de", "ja"}) {
            I18n::instance().load(QString::fromLatin1(language));
            for (const bool with_names : {true, false}) {
                // One size on each side of the switch between the layouts, giving 3 * 2 * 2 = 12
                // pages in all.
                for (const QSize size : {QSize(1180, 760), QSize(720, 1000)}) {
                    set_supporters_source(with_names ? SupportersSource{{server.url(QStringLiteral("/doc"))}, server.ca_file()}
                                                     : SupportersSource{});
                    DonatePage page;
                    page.resize(size);
                    page.show();
                    QVERIFY(QTest::qWaitForWindowExposed(&page));
                    // The end of the fetch alone does not show that the names have arrived in the
                    // page, so they are waited for separately.
                    if (with_names)
                        QTRY_COMPARE(page.supporter_names().size(), 4);
                    QTRY_VERIFY(!page.fetch_running());
                    // Gives layout work that is still queued time to run before widths are
                    // measured.
                    QTest::qWait(50);
                    for (const char* name : {"donatePrimaryButton", "donateCoffeeButton"}) {
                        auto* button = page.findChild<QPushButton*>(QString::fromLatin1(name));
                        // The text has to be narrower than the button, not merely equal to it. A
                        // failure prints language, button and page width.
                        QVERIFY2(button->fontMetrics().horizontalAdvance(button->text()) < button->width(),
                                 qPrintable(QStringLiteral("%1 %2 %3").arg(language, name).arg(size.width())));
                    }
                    // The picture name carries all three choices, such as donate_en_wide_names, so
                    // the pages do not overwrite each other.
                    save_shot(&page, QStringLiteral("donate_%1_%2_%3")
                                         .arg(QString::fromLatin1(language),
                                              size.width() > 1000 ? QStringLiteral("wide") : QStringLiteral("compact"),
                                              with_names ? QStringLiteral("names") : QStringLiteral("joke")));
                }
            }
        }
    }

    void buttons_open_their_addresses()
    {
        QList<QUrl> opened;
        // The handler records the address and reports it as handled, so no browser is opened. It
        // holds a reference to the local list and must not outlive this function.
        const LinkHandler previous = set_link_handler([&opened](const QUrl& url) {
            opened << url;
            return true;
        });
        auto page = offline_page();
        page->findChild<QPushButton*>(QStringLiteral("donatePrimaryButton"))->click();
        page->findChild<QPushButton*>(QStringLiteral("donateCoffeeButton"))->click();
        // Restored before the comparison, because a failing QCOMPARE leaves the function at once
        // and would keep a handler that refers to a list no longer there.
        set_link_handler(previous);
        // Compares the whole list, so each click must open exactly one address, in click order.
        // The inner parentheses keep the macro from splitting the list at its comma.
        QCOMPARE(opened, (QList<QUrl>{QUrl(QString::fromUtf8(app_info::DONATE_URL)),
                                      QUrl(QString::fromUtf8(app_info::BUY_ME_A_COFFEE_URL))}));
    }
};

QTEST_MAIN(TestDonatePage)
#include "test_donate_page.moc"
