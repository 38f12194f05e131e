/*
 * Checks the update checker against a local HTTPS server that serves prepared manifests, from
 * valid ones to broken, oversized and wrongly declared ones. The routes are set up once, and the
 * table of outcomes refers to them by path. A test builds a checker for one address, runs
 * check_for_updates(), and compares the status, error reason, version and download address of the
 * result. A sink keeps the warnings in a list guarded by a mutex, which manifest_outcomes()
 * empties before the check and compares after it. The last tests cover the constructor and the
 * static address and version helpers without any request.
 */
#include "app_info.h"
#include "core/log.h"
#include "core/update_checker.h"
#include "support/https_test_server.h"

#include <QtTest>

#include <memory>
#include <mutex>

using namespace velmoran;
using velmoran::test::HttpsTestServer;
using velmoran::test::TestRequest;
using velmoran::test::TestResponse;

namespace {

// A manifest object of exactly `size` bytes: {"latest_version": "1.3.0", "pad": "xxx…"}.
QByteArray manifest_of_size(qsizetype size)
{
    // The fixed parts take 36 + 2 = 38 bytes, so size must be at least 38. For 524288 bytes the
    // padding is 524250 characters.
    const QByteArray start = R"({"latest_version": "1.3.0", "pad": ")";
    const QByteArray end = "\"}";
    return start + QByteArray(size - start.size() - end.size(), 'x') + end;
}

// Serves `body`, framed as the request's "framing" query asks (length by default).
velmoran::test::TestHandler serving(QByteArray body, std::vector<std::pair<QByteArray, QByteArray>> headers = {})
{
    // The handler keeps its own copies of the body and headers. The framing is read from each
    // request, so one route can serve the same manifest in all three ways.
    return [body, headers](const TestRequest& request) {
        TestResponse response = TestResponse::text(body);
        // Replaces the whole header list, also with the empty default. A route may pass a
        // Content-Length here that does not fit its body.
        response.headers = headers;
        const QByteArray framing = request.query("framing").value_or("length");
        // Any other framing name leaves the response as text() made it.
        if (framing == "chunked") {
            response.framing = TestResponse::Framing::Chunked;
        } else if (framing == "close") {
            response.framing = TestResponse::Framing::Close;
        }
        return response;
    };
}

} // namespace

// The slots share one server and one warning list. Each check gets a checker of its own, so
// settings don't carry over from one test to the next.
class TestUpdateChecker : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<HttpsTestServer> _server;
    // Guards _warnings, which the sink fills from whichever thread logs and take_warnings()
    // empties.
    std::mutex _log_mutex;
    QStringList _warnings;

    // Needs the server to exist, since the client is given the server's CA file to accept its
    // certificate. With the defaults, version 1.2.0 is what a manifest is compared with, and the
    // time-out is 2 seconds.
    UpdateChecker checker_for(const QString& url, const QString& version = QStringLiteral("1.2.0"),
                              const QString& channel = QStringLiteral("exe"), double timeout = 2.0) const
    {
        return UpdateChecker({.app_version = version, .distribution_channel = channel, .manifest_url = url,
                              .timeout_seconds = timeout},
                             net::HttpsClient({_server->ca_file()}));
    }

    // Returns the warnings so far and starts a new list, so calling it before a check separates
    // that check from earlier ones.
    QStringList take_warnings()
    {
        std::lock_guard lock(_log_mutex);
        return std::exchange(_warnings, {});
    }

private Q_SLOTS:
    void initTestCase()
    {
        _server = std::make_unique<HttpsTestServer>(500);
        // Keeps the message only, without level or details. Records below Warning are dropped
        // before the lock is taken.
        logging::set_sink([this](LogLevel level, const QString&, const QString& message, const QString&) {
            if (level >= LogLevel::Warning) {
                std::lock_guard lock(_log_mutex);
                _warnings << message;
            }
        });
        _server->route("/m/newer", serving(R"({"latest_version": "1.3.0", "notes": "ignored"})"));
        _server->route("/m/short-same", serving(R"({"latest_version": " 1.2 "})"));
        _server->route("/m/older", serving(R"({"latest_version": "1.1.9"})"));
        _server->route("/m/rc", serving(R"({"latest_version": "1.2.1rc1"})"));
        // The version is a JSON number here, not a string. It is accepted and read as "2", which
        // is above 1.2.0.
        _server->route("/m/number", serving(R"({"latest_version": 2})"));
        // The byte-order mark is a separate literal because escapes are not processed inside a raw
        // string.
        _server->route("/m/bom", serving("\xEF\xBB\xBF" R"({"latest_version": "1.3.0"})"));
        _server->route("/m/array", serving(R"([{"latest_version": "1.3.0"}])"));
        _server->route("/m/missing", serving(R"({"version": "1.3.0"})"));
        _server->route("/m/blank", serving(R"({"latest_version": "   "})"));
        _server->route("/m/null", serving(R"({"latest_version": null})"));
        _server->route("/m/letters", serving(R"({"latest_version": "abc"})"));
        _server->route("/m/broken", serving(R"({"latest_version": )"));
        // The byte FF can't occur in UTF-8. An ordinary literal is used so that the escape
        // produces that byte.
        _server->route("/m/bad-utf8", serving("{\"latest_version\": \"1.3\xFF\"}"));
        _server->route("/m/empty", serving(""));
        _server->route("/m/exact", serving(manifest_of_size(MAX_MANIFEST_BYTES)));
        // One byte above the limit, next to a route exactly on it, so the two together pin down
        // where the limit lies.
        _server->route("/m/over", serving(manifest_of_size(MAX_MANIFEST_BYTES + 1)));
        // The body is tiny and valid and only the header claims 524289 bytes, so the refusal has
        // to come from the declared length.
        _server->route("/m/declared-over",
                       serving(R"({"latest_version": "1.3.0"})", {{"Content-Length", QByteArray::number(MAX_MANIFEST_BYTES + 1)}}));
        _server->route("/m/blank-length", serving(R"({"latest_version": "1.3.0"})", {{"Content-Length", " "}}));
        _server->route("/m/word-length", serving(R"({"latest_version": "1.3.0"})", {{"Content-Length", "abc"}}));
        // Starts with digits, so a lenient number parser would read 24. The whole value has to be
        // a number.
        _server->route("/m/mixed-length", serving(R"({"latest_version": "1.3.0"})", {{"Content-Length", "24abc"}}));
    }

    void cleanupTestCase()
    {
        // The sink holds a pointer to this object, so it is detached before the object is
        // destroyed.
        logging::detach_sink();
        _server.reset();
    }

    // The error column has two readings. A reason such as "manifest_too_large" must match in full,
    // while a text ending in a blank, or one in a network row, gives only the start.
    void manifest_outcomes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");  // the reason, or the start of a network error's text
        QTest::addColumn<QString>("latest");
        const QString up = QString::fromLatin1(STATUS_UP_TO_DATE);
        const QString available = QString::fromLatin1(STATUS_UPDATE_AVAILABLE);
        const QString manifest = QString::fromLatin1(STATUS_MANIFEST_ERROR);
        const QString network = QString::fromLatin1(STATUS_NETWORK_ERROR);

        QTest::newRow("newer") << "/m/newer" << available << QString() << "1.3.0";
        // " 1.2 " is trimmed and equals 1.2.0, because missing parts count as zero. The result
        // reports "1.2", not the padded form.
        QTest::newRow("same release, shorter") << "/m/short-same" << up << QString() << "1.2";
        QTest::newRow("older") << "/m/older" << up << QString() << "1.1.9";
        // 1.2.1rc1 comes before 1.2.1 but after 1.2.0, so it is offered as an update.
        QTest::newRow("candidate of a newer release") << "/m/rc" << available << QString() << "1.2.1rc1";
        QTest::newRow("number") << "/m/number" << available << QString() << "2";
        QTest::newRow("byte-order mark") << "/m/bom" << available << QString() << "1.3.0";
        QTest::newRow("array") << "/m/array" << manifest << "invalid_payload_type" << QString();
        // A missing, blank or null version gives the same reason. Text that is present but not a
        // version gives invalid_semver instead.
        QTest::newRow("no latest_version") << "/m/missing" << manifest << "missing_latest_version" << QString();
        QTest::newRow("blank latest_version") << "/m/blank" << manifest << "missing_latest_version" << QString();
        QTest::newRow("null latest_version") << "/m/null" << manifest << "missing_latest_version" << QString();
        QTest::newRow("letters") << "/m/letters" << manifest << "invalid_semver" << QString();
        QTest::newRow("broken JSON") << "/m/broken" << manifest << "invalid_json: " << QString();
        // Bad UTF-8 and an empty body are both reported as JSON errors. The reason ends in a blank
        // here because the parser's own text follows it.
        QTest::newRow("invalid UTF-8") << "/m/bad-utf8" << manifest << "invalid_json: " << QString();
        QTest::newRow("empty body") << "/m/empty" << manifest << "invalid_json: " << QString();
        // Chunked and close framing announce no length in advance, so the limit must also hold for
        // the bytes actually read. Exactly 524288 bytes are still accepted.
        for (const char* framing : {"length", "chunked", "close"}) {
            QTest::addRow("exactly 524288 bytes, %s", framing)
                << QStringLiteral("/m/exact?framing=%1").arg(QLatin1String(framing)) << available << QString() << "1.3.0";
            QTest::addRow("524289 bytes, %s", framing)
                << QStringLiteral("/m/over?framing=%1").arg(QLatin1String(framing)) << manifest << "manifest_too_large" << QString();
        }
        QTest::newRow("declared length over the limit") << "/m/declared-over" << manifest << "manifest_too_large" << QString();
        // libcurl refuses a blank length as malformed, before the body could be read.
        QTest::newRow("blank length") << "/m/blank-length" << manifest << "invalid_content_length" << QString();
        QTest::newRow("word length") << "/m/word-length" << manifest << "invalid_content_length" << QString();
        QTest::newRow("mixed length") << "/m/mixed-length" << manifest << "invalid_content_length" << QString();
        // An HTTP error status counts as a network error, not as a bad manifest.
        QTest::newRow("not found") << "/status/404" << network << "HTTP 404" << QString();
        QTest::newRow("server error") << "/status/503" << network << "HTTP 503" << QString();
        // Five redirects are the most that are followed. A sixth gives a manifest error with its
        // own reason, although the chain would end at a valid manifest.
        QTest::newRow("five redirects") << "/redirect/5?to=%2Fm%2Fnewer" << available << QString() << "1.3.0";
        QTest::newRow("six redirects") << "/redirect/6?to=%2Fm%2Fnewer" << manifest << "too_many_redirects" << QString();
    }
    void manifest_outcomes()
    {
        QFETCH(QString, path);
        QFETCH(QString, status);
        QFETCH(QString, error);
        QFETCH(QString, latest);
        // Forgets warnings from earlier rows, so the comparisons below see only what this check
        // logs.
        take_warnings();
        const UpdateCheckResult result = checker_for(_server->url(path)).check_for_updates();
        // QVERIFY2 is used so that a wrong status is printed together with the error reason.
        QVERIFY2(result.status == status, qPrintable(result.status + QStringLiteral(": ") + result.error.value_or(QString())));
        QCOMPARE(result.current_version, QStringLiteral("1.2.0"));
        QCOMPARE(result.distribution_channel, QStringLiteral("exe"));
        QVERIFY(!result.is_skipped);
        const QStringList warnings = take_warnings();
        // An empty error cell means the check went through. The version and the download address
        // are then set even when no update is due, and nothing is logged.
        if (error.isEmpty()) {
            QVERIFY(!result.error);
            QCOMPARE(result.latest_version, latest);
            QCOMPARE(result.target_url, QString::fromUtf8(app_info::EXE_UPDATE_PRODUCT_URL));
            QVERIFY(warnings.isEmpty());
            return;
        }
        QVERIFY(result.error);
        // Picks the prefix or the full comparison: "invalid_json: " ends in a blank and is matched
        // as a start, "invalid_semver" must be equal. Network texts may continue with wording that
        // the table does not fix.
        QVERIFY2(error.endsWith(QLatin1Char(' ')) || status == QLatin1String(STATUS_NETWORK_ERROR)
                     ? result.error->startsWith(error)
                     : *result.error == error,
                 qPrintable(*result.error));
        // A failed check must not hand out a version or an address, since a caller could otherwise
        // offer an update that was not confirmed.
        QVERIFY(!result.latest_version);
        QVERIFY(!result.target_url);
        // Exactly one warning is expected per failure. Its opening depends on the kind of error,
        // and the full reason follows.
        const QString logged = status == QLatin1String(STATUS_NETWORK_ERROR)
                                   ? QStringLiteral("Update manifest request failed: ") + *result.error
                                   : QStringLiteral("Update manifest validation failed: ") + *result.error;
        QCOMPARE(warnings, QStringList{logged});
    }

    void insecure_manifest_address_makes_no_request_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("plain http") << _server->plain_url(QStringLiteral("/m/newer"));
        QTest::newRow("no host") << QStringLiteral("https:///m/newer");
        // The user name is put in right after the scheme, so host and path still lead to a route
        // that would answer. Only the user part can be the cause of the refusal.
        QTest::newRow("user name") << _server->url(QStringLiteral("/m/newer")).replace(QStringLiteral("//"), QStringLiteral("//user@"));
        QTest::newRow("user and password") << _server->url(QStringLiteral("/m/newer")).replace(QStringLiteral("//"), QStringLiteral("//u:p@"));
    }
    void insecure_manifest_address_makes_no_request()
    {
        QFETCH(QString, url);
        // The count goes over the whole run, so it is taken just before the check and compared
        // afterwards.
        const size_t before = _server->requests().size();
        const UpdateCheckResult result = checker_for(url).check_for_updates();
        QCOMPARE(result.status, QString::fromLatin1(STATUS_MANIFEST_ERROR));
        QCOMPARE(result.error, QStringLiteral("insecure_manifest_url"));
        // Gives a request that was sent regardless time to arrive before the count is compared.
        QTest::qWait(100);
        QCOMPARE(_server->requests().size(), before);
    }

    void redirect_through_plain_http_is_refused_unrequested()
    {
        // The chain would end on HTTPS, but its second hop is plain HTTP.
        const QString plain_hop = _server->plain_url(QStringLiteral("/redirect/1?to=") +
                                                     QString::fromLatin1(QUrl::toPercentEncoding(_server->url(QStringLiteral("/m/newer")))));
        // Each hop decodes one layer, so the final address is encoded twice: once inside the plain
        // address and again with that address in the start path. The route is HTTPS, plain HTTP,
        // then HTTPS again.
        const QString start = QStringLiteral("/redirect/1?to=") + QString::fromLatin1(QUrl::toPercentEncoding(plain_hop));
        const int plain_before = _server->plain_request_count();
        const UpdateCheckResult result = checker_for(_server->url(start)).check_for_updates();
        QCOMPARE(result.status, QString::fromLatin1(STATUS_MANIFEST_ERROR));
        QCOMPARE(result.error, QStringLiteral("insecure_manifest_redirect"));
        QTest::qWait(100);
        // An unchanged count shows that the plain address was refused before contact, not after
        // its answer.
        QCOMPARE(_server->plain_request_count(), plain_before);
    }

    void silent_server_gives_network_error_within_the_timeout()
    {
        // Half a second is the shortest time-out the checker accepts; constructor_normalises()
        // shows a smaller value being raised to it.
        const UpdateCheckResult result = checker_for(_server->url(QStringLiteral("/stall")), QStringLiteral("1.2.0"),
                                                     QStringLiteral("exe"), 0.5)
                                             .check_for_updates();
        QCOMPARE(result.status, QString::fromLatin1(STATUS_NETWORK_ERROR));
        QVERIFY(result.error && result.error->contains(QStringLiteral("timed out")));
    }

    void request_asks_for_json()
    {
        checker_for(_server->url(QStringLiteral("/m/newer"))).check_for_updates();
        // Takes the latest request the server saw. This route answers without a redirect, so that
        // is the manifest request itself.
        const TestRequest seen = _server->requests().back();
        QCOMPARE(seen.method, QByteArray("GET"));
        QCOMPARE(seen.header("Accept"), QByteArray("application/json"));
    }

    void skip_version()
    {
        const UpdateChecker checker = checker_for(_server->url(QStringLiteral("/m/newer")));
        // The skipped version is compared as a version, not as text: "1.3" equals the offered
        // 1.3.0, and " v1.3.0 " does once the blanks and the "v" are gone.
        QVERIFY(checker.check_for_updates(QStringLiteral("1.3")).is_skipped);
        QVERIFY(checker.check_for_updates(QStringLiteral(" v1.3.0 ")).is_skipped);
        QVERIFY(!checker.check_for_updates(QStringLiteral("1.2.9")).is_skipped);
        QVERIFY(!checker.check_for_updates(std::nullopt).is_skipped);
        // A skipped version only matters when an update is offered.
        const UpdateChecker current = checker_for(_server->url(QStringLiteral("/m/newer")), QStringLiteral("1.3.0"));
        const UpdateCheckResult result = current.check_for_updates(QStringLiteral("1.3.0"));
        QCOMPARE(result.status, QString::fromLatin1(STATUS_UP_TO_DATE));
        QVERIFY(!result.is_skipped);
    }

    void store_channel_target()
    {
        const QString store_link = QString::fromUtf8(app_info::MICROSOFT_STORE_PRODUCT_URL);
        // " Store " is trimmed and lower-cased to "store". The channel then decides the target,
        // which is the store page and not the address expected for "exe".
        const UpdateCheckResult result =
            checker_for(_server->url(QStringLiteral("/m/newer")), QStringLiteral("1.2.0"), QStringLiteral(" Store ")).check_for_updates();
        QCOMPARE(result.status, QString::fromLatin1(STATUS_UPDATE_AVAILABLE));
        QCOMPARE(result.distribution_channel, QStringLiteral("store"));
        QCOMPARE(result.target_url, store_link);
        QCOMPARE(UpdateChecker::_extract_optional_url(result.target_url, QStringLiteral("store")), store_link);
        // The same link is refused for the other channel, so a store address can't reach an
        // installation that does not come from the store.
        QCOMPARE(UpdateChecker::_extract_optional_url(result.target_url, QStringLiteral("exe")), std::nullopt);
    }

    void constructor_normalises()
    {
        // Each setting is replaced by itself: a blank version becomes 0.0.0, an unknown channel
        // "exe", a blank address the default one, and 0.1 seconds are raised to 0.5. Only the
        // settings are read back, so no request is made.
        const UpdateChecker defaults({.app_version = QStringLiteral("  "), .distribution_channel = QStringLiteral("other"),
                                      .manifest_url = QStringLiteral(" "), .timeout_seconds = 0.1});
        QCOMPARE(defaults.app_version(), QStringLiteral("0.0.0"));
        QCOMPARE(defaults.distribution_channel(), QStringLiteral("exe"));
        QCOMPARE(defaults.manifest_url(), QString::fromUtf8(app_info::DEFAULT_UPDATE_MANIFEST_URL));
        QCOMPARE(defaults.timeout_seconds(), 0.5);
        // Settings that are left out take their defaults, here the time-out of 2 seconds. Blanks
        // and the line break around the address are removed.
        const UpdateChecker given({.manifest_url = QStringLiteral("  https://example.org/m.json \n")});
        QCOMPARE(given.manifest_url(), QStringLiteral("https://example.org/m.json"));
        QCOMPARE(given.timeout_seconds(), 2.0);
    }

    // HTTPS addresses pass in both channels and store links only in "store". A user name makes
    // either kind fail, and any other scheme in the table is refused.
    void extract_optional_url_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("expected");  // empty: refused
        QTest::newRow("https") << " https://example.org/get " << "exe" << "https://example.org/get";
        QTest::newRow("https, store channel") << "https://example.org/get" << "store" << "https://example.org/get";
        QTest::newRow("http") << "http://example.org/get" << "exe" << "";
        QTest::newRow("https with user") << "https://me@example.org/get" << "store" << "";
        QTest::newRow("store link, exe") << "ms-windows-store://pdp/?ProductId=9X" << "exe" << "";
        QTest::newRow("store link, store") << "ms-windows-store://pdp/?ProductId=9X" << "store" << "ms-windows-store://pdp/?ProductId=9X";
        // The scheme is compared without regard to case, but the address is returned as it was
        // written.
        QTest::newRow("store link in capitals") << "MS-Windows-Store://pdp/?ProductId=9X" << "store" << "MS-Windows-Store://pdp/?ProductId=9X";
        QTest::newRow("store link with user") << "ms-windows-store://me:pw@pdp/" << "store" << "";
        QTest::newRow("javascript") << "javascript:alert(1)" << "store" << "";
        QTest::newRow("blank") << "   " << "exe" << "";
    }
    void extract_optional_url()
    {
        QFETCH(QString, value);
        QFETCH(QString, channel);
        QFETCH(QString, expected);
        const auto extracted = UpdateChecker::_extract_optional_url(value, channel);
        QCOMPARE(extracted.value_or(QString()), expected);
    }

    void version_matches_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("matches");
        // Versions are compared by their order, so "1.3" and "1.3.0" match although the texts
        // differ.
        QTest::newRow("equal by ordering") << "1.3" << "1.3.0" << true;
        QTest::newRow("leading v and blanks") << " v1.3.0 " << "1.3" << true;
        QTest::newRow("different") << "1.3" << "1.3.1" << false;
        // A release candidate comes before its release and does not match it, so skipping one does
        // not skip the other.
        QTest::newRow("candidate vs release") << "1.3rc1" << "1.3" << false;
        // Text that is no version is compared as trimmed text. Letter case counts then, as the
        // next row shows.
        QTest::newRow("unparsed, same text") << " nightly " << "nightly" << true;
        QTest::newRow("unparsed, other text") << "nightly" << "Nightly" << false;
        QTest::newRow("blank") << "  " << "1.3" << false;
    }
    void version_matches()
    {
        QFETCH(QString, candidate);
        QFETCH(QString, target);
        QFETCH(bool, matches);
        QCOMPARE(UpdateChecker::_version_matches(candidate, target), matches);
        // Does not depend on the candidate column. It repeats in each row that a missing candidate
        // matches no target.
        QVERIFY(!UpdateChecker::_version_matches(std::nullopt, target));
    }
};

// Qt Test runs the slots above without a GUI application.
QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "test_update_checker.moc"
