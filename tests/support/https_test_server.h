#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace velmoran::test {

// Certificates made once per test process with the openssl command: a CA and a server
// certificate for the address 127.0.0.1 only (so "localhost" fails the host check).
struct TestCertificates {
    QString ca_file;
    QString certificate_file;
    QString key_file;
};
const TestCertificates& test_certificates();

struct TestRequest {
    bool tls = true;
    QByteArray method;
    QByteArray target;  // path and query as sent
    QByteArray path;    // without the query
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    std::optional<QByteArray> header(const QByteArray& name) const;
    // A query parameter, percent-decoded.
    std::optional<QByteArray> query(const QByteArray& name) const;
};

struct TestResponse {
    enum class Framing {
        ContentLength,  // a Content-Length header (unless the headers name one already)
        Chunked,        // Transfer-Encoding: chunked
        Close,          // no length; the end of the connection ends the body
    };

    int status = 200;
    QByteArray reason;  // empty: the usual phrase for the status
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Framing framing = Framing::ContentLength;
    // The body goes out in pieces of this size with this pause between them (a trickle).
    qsizetype piece_size = 16384;
    std::chrono::milliseconds piece_interval{0};
    // After the head, wait this long (or until the client goes away) before the body.
    std::chrono::milliseconds stall{0};

    static TestResponse text(QByteArray body, int status = 200);
    static TestResponse redirect(QByteArray location, int status = 302);
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

// A loopback HTTPS server on 127.0.0.1 (never any other address) with a plain-HTTP twin port,
// for tests of the HTTPS client and its callers. Each connection carries one request and is
// handled on its own thread; the server stops accepting after `max_requests` connections.
//
// Built-in routes (besides those added with `route`):
//   /status/<code>            that status with a short text body
//   /redirect/<n>?to=<url>    n redirects in a row (302), the last one to `to` (default /ok)
//   /ok                       200 "ok"
//   /bytes/<n>?framing=length|chunked|close   n bytes of "x"
//   /trickle/<n>?interval_ms=<ms>             n bytes, one per interval
//   /stall                    a head, then silence until the client leaves
// Every request to the plain port is recorded and answered 200 "plain".
class HttpsTestServer {
public:
    explicit HttpsTestServer(int max_requests = 200);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // Exact path match, before the built-in routes.
    void route(const QByteArray& path, TestHandler handler);

    QString url(const QString& path_and_query) const;        // https://127.0.0.1:<port><path>
    QString plain_url(const QString& path_and_query) const;  // http://127.0.0.1:<plain port><path>
    QString ca_file() const { return test_certificates().ca_file; }
    int port() const { return _port; }

    std::vector<TestRequest> requests() const;
    int tls_request_count() const;
    int plain_request_count() const;

private:
    void serve();
    void handle(int socket, bool tls);
    TestResponse respond(const TestRequest& request);

    struct SslContext;
    std::unique_ptr<SslContext> _ssl;
    int _tls_listener = -1;
    int _plain_listener = -1;
    int _port = 0;
    int _plain_port = 0;
    int _max_requests;
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;

    mutable std::mutex _mutex;
    std::vector<std::thread> _workers;
    std::vector<TestRequest> _requests;
    std::map<QByteArray, TestHandler> _routes;
};

} // namespace velmoran::test
