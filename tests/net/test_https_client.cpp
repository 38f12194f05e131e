#include "net/https_client.h"
#include "support/https_test_server.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace velmoran;
using namespace velmoran::net;
using velmoran::test::HttpsTestServer;
using velmoran::test::TestRequest;
using velmoran::test::TestResponse;

Q_DECLARE_METATYPE(velmoran::net::HttpsErrorKind)

namespace {

constexpr qint64 CAP = 524288;

// The failure kind of a request, or none when it succeeded.
std::optional<HttpsErrorKind> failure_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const HttpsError& e) {
        return e.kind();
    }
    return std::nullopt;
}

HttpsError expect_error(const std::function<void()>& action)
{
    try {
        action();
    } catch (const HttpsError& e) {
        return e;
    }
    return HttpsError(HttpsErrorKind::Connection, QStringLiteral("no error was raised"));
}

} // namespace

class TestHttpsClient : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<HttpsTestServer> _server;
    HttpsClient _client;

    HttpsRequest request_for(const QString& path) const
    {
        HttpsRequest request;
        request.url = _server->url(path);
        request.connect_timeout = std::chrono::seconds(5);
        request.read_timeout = std::chrono::seconds(5);
        request.deadline = std::chrono::seconds(20);
        return request;
    }

private Q_SLOTS:
    void initTestCase()
    {
        _server = std::make_unique<HttpsTestServer>(500);
        _client = HttpsClient({_server->ca_file()});

        // A file of 3000 bytes that honours, misplaces or ignores a range request.
        _server->route("/file", [](const TestRequest& request) {
            QByteArray content;
            for (int i = 0; i < 3000; ++i) {
                content.append(static_cast<char>('a' + i % 26));
            }
            const QByteArray mode = request.query("mode").value_or("honour");
            const auto range = request.header("Range");
            if (!range || mode == "ignore") {
                return TestResponse::text(content);
            }
            const qint64 from = range->mid(6, range->indexOf('-') - 6).toLongLong();
            const qint64 claimed = mode == "misplace" ? from / 2 : from;
            TestResponse response = TestResponse::text(content.mid(from), 206);
            response.headers.emplace_back("Content-Range", "bytes " + QByteArray::number(claimed) + "-2999/3000");
            return response;
        });
        _server->route("/declared-too-large", [](const TestRequest&) {
            TestResponse response = TestResponse::text("small body");
            response.headers.emplace_back("Content-Length", QByteArray::number(CAP + 1));
            response.body = QByteArray(CAP + 1, 'y');
            return response;
        });
        _server->route("/echo", [](const TestRequest& request) { return TestResponse::text(request.method); });
        for (int status : {301, 302, 303, 307, 308}) {
            _server->route("/moved/" + QByteArray::number(status),
                           [status](const TestRequest&) { return TestResponse::redirect("../echo", status); });
        }
    }

    void cleanupTestCase() { _server.reset(); }

    void safe_addresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("safe");
        QTest::newRow("https") << "https://example.org/path?q=1" << true;
        QTest::newRow("scheme in capitals") << "HTTPS://Example.org/" << true;
        QTest::newRow("with port") << "https://127.0.0.1:8443/x" << true;
        QTest::newRow("plain http") << "http://example.org/" << false;
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("one slash") << "https:/example.org/path" << false;
        QTest::newRow("empty user information") << "https://@example.org/" << false;
        QTest::newRow("user name") << "https://user@example.org/" << false;
        QTest::newRow("password only") << "https://:secret@example.org/" << false;
        QTest::newRow("user and password") << "https://user:secret@example.org/" << false;
        QTest::newRow("store scheme") << "ms-windows-store://pdp/?ProductId=1" << false;
        QTest::newRow("no scheme") << "example.org/path" << false;
        QTest::newRow("empty") << "" << false;
    }
    void safe_addresses()
    {
        QFETCH(QString, url);
        QFETCH(bool, safe);
        QCOMPARE(is_safe_https_url(url), safe);
    }

    void insecure_address_makes_no_request_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("plain http") << _server->plain_url(QStringLiteral("/ok"));
        QTest::newRow("plain http in capitals") << _server->plain_url(QStringLiteral("/ok")).replace(0, 4, QStringLiteral("HTTP"));
        QTest::newRow("user name") << _server->url(QStringLiteral("/ok")).replace(QStringLiteral("//"), QStringLiteral("//user@"));
        QTest::newRow("no host") << QStringLiteral("https:///ok");
    }
    void insecure_address_makes_no_request()
    {
        QFETCH(QString, url);
        const size_t before = _server->requests().size();
        HttpsRequest request = request_for(QStringLiteral("/ok"));
        request.url = url;
        QCOMPARE(failure_of([&] { _client.fetch(request); }), HttpsErrorKind::InsecureUrl);
        QTest::qWait(100);
        QCOMPARE(_server->requests().size(), before);
    }

    void redirect_limits_data()
    {
        QTest::addColumn<int>("redirects");
        QTest::addColumn<int>("allowed");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("none") << 0 << 5 << true;
        QTest::newRow("five of five") << 5 << 5 << true;
        QTest::newRow("six of five") << 6 << 5 << false;
        QTest::newRow("one with redirects refused") << 1 << 0 << false;
    }
    void redirect_limits()
    {
        QFETCH(int, redirects);
        QFETCH(int, allowed);
        QFETCH(bool, succeeds);
        const QString path = redirects == 0 ? QStringLiteral("/ok") : QStringLiteral("/redirect/%1").arg(redirects);
        HttpsRequest request = request_for(path);
        request.max_redirects = allowed;
        const int before = _server->tls_request_count();
        if (succeeds) {
            const HttpsResponse response = _client.fetch(request);
            QCOMPARE(response.status, 200);
            QCOMPARE(response.body, QByteArray("ok"));
            QCOMPARE(response.url, _server->url(QStringLiteral("/ok")));
            QCOMPARE(static_cast<int>(response.history.size()), redirects);
            if (redirects > 0) {
                QCOMPARE(response.history.front().url, _server->url(path));
                QCOMPARE(response.history.back().url, _server->url(QStringLiteral("/redirect/1?to=%2Fok")));
            }
            for (const RedirectHop& hop : response.history) {
                QCOMPARE(hop.status, 302);
            }
        } else {
            const HttpsError error = expect_error([&] { _client.fetch(request); });
            QCOMPARE(error.kind(), HttpsErrorKind::TooManyRedirects);
            QCOMPARE(static_cast<int>(error.history().size()), allowed + 1);
            // The redirect over the limit is not followed.
            QCOMPARE(_server->tls_request_count() - before, allowed + 1);
        }
    }

    void redirect_off_https_is_refused_before_the_hop_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("plain http") << _server->plain_url(QStringLiteral("/ok"));
        QTest::newRow("credentials") << _server->url(QStringLiteral("/ok")).replace(QStringLiteral("//"), QStringLiteral("//user:pw@"));
    }
    void redirect_off_https_is_refused_before_the_hop()
    {
        QFETCH(QString, target);
        const int plain_before = _server->plain_request_count();
        const int tls_before = _server->tls_request_count();
        const QString start = QStringLiteral("/redirect/2?to=%1").arg(QString::fromLatin1(QUrl::toPercentEncoding(target)));
        const HttpsError error = expect_error([&] { _client.fetch(request_for(start)); });
        QCOMPARE(error.kind(), HttpsErrorKind::InsecureRedirect);
        QCOMPARE(error.url(), target);
        QCOMPARE(error.history().size(), size_t(2));
        QCOMPARE(error.history().front().url, _server->url(start));
        QTest::qWait(100);
        QCOMPARE(_server->plain_request_count(), plain_before);
        QCOMPARE(_server->tls_request_count() - tls_before, 2);
    }

    void redirect_methods_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("method_after");
        QTest::newRow("301") << 301 << QByteArray("GET");
        QTest::newRow("302") << 302 << QByteArray("GET");
        QTest::newRow("303") << 303 << QByteArray("GET");
        QTest::newRow("307") << 307 << QByteArray("POST");
        QTest::newRow("308") << 308 << QByteArray("POST");
    }
    void redirect_methods()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, method_after);
        HttpsRequest request = request_for(QStringLiteral("/moved/%1").arg(status));
        request.method = HttpMethod::Post;
        request.body = "q=1";
        request.headers.add("Content-Type", "application/x-www-form-urlencoded");
        const HttpsResponse response = _client.fetch(request);
        // The relative Location "../echo" resolves against the redirecting address.
        QCOMPARE(response.url, _server->url(QStringLiteral("/echo")));
        QCOMPARE(response.body, method_after);
        QCOMPARE(response.history.size(), size_t(1));
        QCOMPARE(response.history.front().status, status);
    }

    void head_keeps_each_answer_head()
    {
        _server->route("/declaring", [](const TestRequest&) {
            TestResponse response = TestResponse::redirect("../file", 302);
            response.headers.emplace_back("X-Declared", "on the redirect");
            return response;
        });
        const int before = _server->tls_request_count();
        HttpsRequest request = request_for(QStringLiteral("/declaring"));
        request.method = HttpMethod::Head;
        // The declared length is only declared: a HEAD reads no body.
        int pieces = 0;
        const HttpsResponseHead head = _client.send(request, {}, [&](QByteArrayView) { ++pieces; });
        QCOMPARE(head.status, 200);
        QCOMPARE(head.content_length(), std::optional<qint64>(3000));
        QCOMPARE(pieces, 0);
        QCOMPARE(head.history.size(), size_t(1));
        QCOMPARE(head.history.front().headers.value("x-declared"), std::optional<QByteArray>("on the redirect"));
        QVERIFY(!head.headers.contains("X-Declared"));
        const std::vector<TestRequest> requests = _server->requests();
        QCOMPARE(_server->tls_request_count() - before, 2);
        QCOMPARE(requests[requests.size() - 1].method, QByteArray("HEAD"));
        QCOMPARE(requests[requests.size() - 2].method, QByteArray("HEAD"));
    }

    void body_cap_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("succeeds");
        for (const char* framing : {"length", "chunked", "close"}) {
            QTest::addRow("%s, exactly the cap", framing) << QStringLiteral("/bytes/%1?framing=%2").arg(CAP).arg(QLatin1String(framing)) << true;
            QTest::addRow("%s, one byte over", framing) << QStringLiteral("/bytes/%1?framing=%2").arg(CAP + 1).arg(QLatin1String(framing)) << false;
        }
    }
    void body_cap()
    {
        QFETCH(QString, path);
        QFETCH(bool, succeeds);
        HttpsRequest request = request_for(path);
        request.max_body_bytes = CAP;
        qint64 received = 0;
        const auto outcome = failure_of([&] { _client.send(request, {}, [&](QByteArrayView piece) { received += piece.size(); }); });
        if (succeeds) {
            QVERIFY(!outcome);
            QCOMPARE(received, CAP);
        } else {
            QCOMPARE(outcome, HttpsErrorKind::BodyTooLarge);
            QVERIFY(received <= CAP);
        }
    }

    void declared_length_over_cap_fails_before_the_body()
    {
        HttpsRequest request = request_for(QStringLiteral("/declared-too-large"));
        request.max_body_bytes = CAP;
        bool head_seen = false;
        qint64 received = 0;
        QCOMPARE(failure_of([&] {
                     _client.send(request, [&](const HttpsResponseHead&) { head_seen = true; },
                                  [&](QByteArrayView piece) { received += piece.size(); });
                 }),
                 HttpsErrorKind::BodyTooLarge);
        QVERIFY(!head_seen);
        QCOMPARE(received, 0);
    }

    void error_status()
    {
        HttpsRequest request = request_for(QStringLiteral("/status/404"));
        qint64 received = 0;
        const HttpsError error = expect_error([&] { _client.send(request, {}, [&](QByteArrayView p) { received += p.size(); }); });
        QCOMPARE(error.kind(), HttpsErrorKind::HttpStatus);
        QCOMPARE(error.status(), 404);
        QVERIFY2(error.message().contains(QStringLiteral("404")), qPrintable(error.message()));
        QCOMPARE(received, 0);

        request.fail_on_error_status = false;
        const HttpsResponse response = _client.fetch(request);
        QCOMPARE(response.status, 404);
        QCOMPARE(response.reason, QByteArray("Not Found"));
        QCOMPARE(response.body, QByteArray("status 404"));
    }

    void time_limits_and_cancel_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("read_ms");
        QTest::addColumn<int>("deadline_ms");
        QTest::addColumn<int>("cancel_after_ms");
        QTest::addColumn<HttpsErrorKind>("kind");
        QTest::addColumn<bool>("read_time_out");
        // A silent server hits the read time-out.
        QTest::newRow("stalled body") << "/stall" << 400 << 20000 << 0 << HttpsErrorKind::Timeout << true;
        // One byte every 100 ms never trips the read time-out; the later deadline ends it.
        QTest::newRow("trickle") << "/trickle/200?interval_ms=100" << 1000 << 2500 << 0 << HttpsErrorKind::Timeout << false;
        // Both limits are far away, so only the cancel can end these.
        QTest::newRow("cancel while waiting") << "/stall" << 600000 << 600000 << 300 << HttpsErrorKind::Cancelled << false;
        QTest::newRow("cancel while trickling") << "/trickle/200?interval_ms=50" << 600000 << 600000 << 300
                                                << HttpsErrorKind::Cancelled << false;
    }
    void time_limits_and_cancel()
    {
        QFETCH(QString, path);
        QFETCH(int, read_ms);
        QFETCH(int, deadline_ms);
        QFETCH(int, cancel_after_ms);
        QFETCH(HttpsErrorKind, kind);
        QFETCH(bool, read_time_out);
        HttpsRequest request = request_for(path);
        request.read_timeout = std::chrono::milliseconds(read_ms);
        request.deadline = std::chrono::milliseconds(deadline_ms);
        QElapsedTimer timer;
        timer.start();
        if (cancel_after_ms > 0) {
            request.cancelled = [&] { return timer.elapsed() >= cancel_after_ms; };
        }
        const HttpsError error = expect_error([&] { _client.fetch(request); });
        QCOMPARE(error.kind(), kind);
        QVERIFY2(error.message().startsWith(QLatin1String("Read timed out")) == read_time_out, qPrintable(error.message()));
    }

    void certificate_and_host_checks()
    {
        // Without the test CA the server's certificate is not trusted.
        QCOMPARE(failure_of([&] { HttpsClient().fetch(request_for(QStringLiteral("/ok"))); }), HttpsErrorKind::Tls);
        // The certificate names 127.0.0.1 only.
        HttpsRequest by_name = request_for(QStringLiteral("/ok"));
        by_name.url = QStringLiteral("https://localhost:%1/ok").arg(_server->port());
        QCOMPARE(failure_of([&] { _client.fetch(by_name); }), HttpsErrorKind::Tls);
        // The trusted path works.
        QCOMPARE(_client.fetch(request_for(QStringLiteral("/ok"))).body, QByteArray("ok"));
    }

    void request_headers_and_form_post()
    {
        HttpsRequest get = request_for(QStringLiteral("/echo?x=1"));
        get.headers.add("Accept", "application/json");
        QCOMPARE(_client.fetch(get).body, QByteArray("GET"));
        QCOMPARE(_server->requests().back().header("Accept"), QByteArray("application/json"));
        QVERIFY(!_server->requests().back().header("Range"));

        HttpsRequest post = request_for(QStringLiteral("/echo"));
        post.method = HttpMethod::Post;
        post.headers.add("Content-Type", "application/x-www-form-urlencoded");
        post.body = form_urlencode({{QStringLiteral("q"), QStringLiteral("Über a&b=c+d")}, {QStringLiteral("source"), QStringLiteral("en")}});
        QCOMPARE(post.body, QByteArray("q=%C3%9Cber+a%26b%3Dc%2Bd&source=en"));
        QCOMPARE(_client.fetch(post).body, QByteArray("POST"));
        const TestRequest seen = _server->requests().back();
        QCOMPARE(seen.body, post.body);
        QCOMPARE(seen.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QVERIFY(!seen.header("Expect"));
    }

    void resumed_downloads_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("resume");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<qint64>("resumed_from");
        QTest::newRow("206 at the offset appends") << "honour" << true << true << qint64(1000);
        QTest::newRow("206 elsewhere fails") << "misplace" << true << false << qint64(0);
        QTest::newRow("200 rewrites") << "ignore" << true << true << qint64(0);
        QTest::newRow("no resume asked") << "honour" << false << true << qint64(0);
    }
    void resumed_downloads()
    {
        QFETCH(QString, mode);
        QFETCH(bool, resume);
        QFETCH(bool, succeeds);
        QFETCH(qint64, resumed_from);
        QByteArray full;
        for (int i = 0; i < 3000; ++i) {
            full.append(static_cast<char>('a' + i % 26));
        }
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("file.part"));
        {
            QFile partial(path);
            QVERIFY(partial.open(QIODevice::WriteOnly));
            partial.write(full.left(1000));
        }
        qint64 last_progress = 0;
        FileDownloadOptions options;
        options.resume = resume;
        options.progress = [&](qint64 size) { last_progress = size; };
        const HttpsRequest request = request_for(QStringLiteral("/file?mode=%1").arg(mode));
        if (succeeds) {
            const FileDownloadResult result = _client.download_to_file(request, path, options);
            QCOMPARE(result.resumed_from, resumed_from);
            QCOMPARE(result.file_size, qint64(3000));
            QCOMPARE(last_progress, qint64(3000));
        } else {
            QCOMPARE(failure_of([&] { _client.download_to_file(request, path, options); }), HttpsErrorKind::InvalidResponse);
        }
        QCOMPARE(_server->requests().back().header("Range").value_or("none"),
                 resume ? QByteArray("bytes=1000-") : QByteArray("none"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), succeeds ? full : full.left(1000));
    }
};

QTEST_GUILESS_MAIN(TestHttpsClient)
#include "test_https_client.moc"
