/*
 * Runs an HTTPS listener and a plain HTTP listener on loopback inside the test process, so that
 * client code can meet redirects, odd framing, slow bodies and stalls. An acceptor thread polls
 * both and starts a worker thread for each connection, which reads one request, records it,
 * answers and closes. Routes, recorded requests and the worker list are shared between these
 * threads and the test, and are guarded by one mutex; an atomic flag tells everything to stop. The
 * certificates are made by the openssl command on first use and shared by all servers in the
 * process.
 */
#include "support/https_test_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtGlobal>

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velmoran::test {

namespace {

// A program that cannot be started, runs over a minute, crashes or returns an error aborts the
// test run. The arguments can name files without a path because the working directory is the
// certificate folder.
void run_openssl(const QString& folder, const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qFatal("openssl %s failed: %s", qPrintable(arguments.join(QLatin1Char(' '))),
               process.readAllStandardError().constData());
    }
}

// The order matters: signing the server certificate in the last step needs the authority's
// certificate and key and the server's signing request from the steps before.
TestCertificates make_certificates()
{
    // Static, because the returned paths point into the folder and it is deleted together with
    // this object.
    static QTemporaryDir folder;
    if (!folder.isValid()) {
        qFatal("Could not create a folder for the test certificates.");
    }
    const QString dir = folder.path();
    // With -nodes the keys are stored unencrypted, so openssl does not stop to ask for a
    // passphrase.
    const QStringList ec_key = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    run_openssl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec_key +
                         QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                     QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                     QStringLiteral("-subj"), QStringLiteral("/CN=Velmoran Test CA"),
                                     QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                     QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
    run_openssl(dir, QStringList{QStringLiteral("req")} + ec_key +
                         QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                     QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                     QStringLiteral("/CN=127.0.0.1")});
    QFile extensions(dir + QStringLiteral("/server.ext"));
    if (!extensions.open(QIODevice::WriteOnly)) {
        qFatal("Could not write the certificate extensions.");
    }
    // Clients that connect to an IP address look for it as an IP entry among the alternative
    // names, so the common name alone would not pass verification.
    extensions.write("subjectAltName=IP:127.0.0.1\n"
                     "basicConstraints=CA:FALSE\n"
                     "keyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=serverAuth\n");
    // Flushes the text to disk before the openssl process reads it.
    extensions.close();
    run_openssl(dir, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                      QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                      QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
                      QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                      QStringLiteral("server.ext")});
    return {dir + QStringLiteral("/ca.pem"), dir + QStringLiteral("/server.pem"), dir + QStringLiteral("/server.key")};
}

QByteArray reason_for(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Port 0 lets the system pick a free port, which getsockname() then reports, so servers running
// side by side do not collide.
int listen_on_loopback(int& port)
{
    // Close-on-exec keeps child processes from inheriting the socket and holding the port open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qFatal("socket() failed");
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        qFatal("Could not listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// One accepted connection, plain or TLS.
class Connection {
public:
    // Takes over the socket and the TLS object, which is null for a plain connection. Both are
    // released in the destructor, so the object is passed on by reference and must not be copied.
    Connection(int fd, SSL* ssl) : _fd(fd), _ssl(ssl) {}
    ~Connection()
    {
        if (_ssl) {
            SSL_shutdown(_ssl);  // close_notify, so a close-delimited body ends cleanly
            SSL_free(_ssl);
        }
        ::close(_fd);
    }

    // Zero or less means that the peer closed, an error occurred or the socket's receive timeout
    // ran out; callers treat these alike.
    qsizetype read(char* buffer, int size)
    {
        return _ssl ? SSL_read(_ssl, buffer, size) : ::recv(_fd, buffer, static_cast<size_t>(size), 0);
    }

    bool write_all(const QByteArray& data)
    {
        qsizetype sent = 0;
        while (sent < data.size()) {
            const int chunk = static_cast<int>(data.size() - sent);
            // Either call may take only part of the data, hence the loop. MSG_NOSIGNAL covers
            // plain sockets only; TLS writes rely on SIGPIPE being ignored, which the server's
            // constructor sees to.
            const qsizetype n = _ssl ? SSL_write(_ssl, data.constData() + sent, chunk)
                                     : ::send(_fd, data.constData() + sent, static_cast<size_t>(chunk), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += n;
        }
        return true;
    }

    // True when the client has closed its side or sent something (it is done waiting).
    bool peer_gone() const
    {
        // A timeout of 0 makes this a look at the current state that does not block.
        pollfd entry{_fd, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }

private:
    int _fd;
    SSL* _ssl;
};

// Waits up to `duration`, returning false early when the server stops or the client leaves.
bool wait_while_connected(const Connection& connection, const std::atomic<bool>& stopping,
                          std::chrono::milliseconds duration)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    // Waiting in 5 ms slices lets a minute-long stall end soon after the server stops, so the
    // destructor is not held up in join().
    while (std::chrono::steady_clock::now() < until) {
        if (stopping.load() || connection.peer_gone()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gives nothing when the client leaves, falls silent or sends a head that grows too large; the
// connection is then closed without a reply.
std::optional<TestRequest> read_request(Connection& connection, bool tls)
{
    QByteArray data;
    char buffer[8192];
    qsizetype head_end = -1;
    // The blank line may be split between two reads, so the search covers everything received so
    // far and not just the latest piece.
    while ((head_end = data.indexOf("\r\n\r\n")) < 0) {
        const qsizetype n = connection.read(buffer, sizeof buffer);
        if (n <= 0 || data.size() > 1024 * 1024) {
            return std::nullopt;
        }
        data.append(buffer, n);
    }
    TestRequest request;
    request.tls = tls;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    // value() returns an empty string for a missing part, so a malformed request line does not
    // index out of range.
    const QList<QByteArray> lines = data.left(head_end).split('\n');
    const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
    request.method = request_line.value(0);
    request.target = request_line.value(1);
    // "/bytes/10?framing=chunked" becomes "/bytes/10", the form in which routes are looked up.
    request.path = request.target.left(request.target.indexOf('?') < 0 ? request.target.size()
                                                                        : request.target.indexOf('?'));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            request.headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }
    }
    // The last read may have brought the start of the body along with the head; the 4 skips the
    // blank line's bytes.
    request.body = data.mid(head_end + 4);
    // A missing or non-numeric length counts as 0, so no body is waited for.
    const qsizetype wanted = request.header("Content-Length").value_or("0").toLongLong();
    while (request.body.size() < wanted) {
        const qsizetype n = connection.read(buffer, sizeof buffer);
        if (n <= 0) {
            return std::nullopt;
        }
        request.body.append(buffer, n);
    }
    return request;
}

// Sends the head, then the optional stall, then the body in pieces. Each early return leaves the
// response cut short, and the connection is closed behind it.
void write_response(Connection& connection, const TestResponse& response, const std::atomic<bool>& stopping)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      (response.reason.isEmpty() ? reason_for(response.status) : response.reason) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : response.headers) {
        // A length set by the handler takes precedence, so a test can announce a size that does
        // not match the body.
        has_length = has_length || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
        head += name + ": " + value + "\r\n";
    }
    // With close framing neither header is added, and the end of the connection marks the end of
    // the body.
    if (response.framing == TestResponse::Framing::ContentLength && !has_length) {
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    } else if (response.framing == TestResponse::Framing::Chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!connection.write_all(head)) {
        return;
    }
    // The head has already gone out, so the client sees a status and then silence.
    if (response.stall.count() > 0 && !wait_while_connected(connection, stopping, response.stall)) {
        return;
    }
    // A piece size of 0 would never move the loop forward, so it is raised to 1.
    const qsizetype piece_size = std::max<qsizetype>(1, response.piece_size);
    for (qsizetype at = 0; at < response.body.size(); at += piece_size) {
        // The pause falls between pieces and not before the first: three pieces mean two pauses.
        if (at > 0 && response.piece_interval.count() > 0 &&
            !wait_while_connected(connection, stopping, response.piece_interval)) {
            return;
        }
        QByteArray piece = response.body.mid(at, piece_size);
        if (response.framing == TestResponse::Framing::Chunked) {
            // Chunk sizes are hexadecimal: a piece of 26 bytes is announced as "1a".
            piece = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        }
        if (!connection.write_all(piece)) {
            return;
        }
    }
    // The empty chunk marks a complete body. It is left out on every early return above, so the
    // client can tell that the body was cut off.
    if (response.framing == TestResponse::Framing::Chunked) {
        connection.write_all("0\r\n\r\n");
    }
}

} // namespace

const TestCertificates& test_certificates()
{
    // A local static is initialized once even when several threads arrive together, so openssl
    // runs only for the first caller.
    static const TestCertificates certificates = make_certificates();
    return certificates;
}

// Header names match in any case, and the first of several equal names wins.
std::optional<QByteArray> TestRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// The value is percent-decoded but the name is compared as sent: "?to=%2Fok" gives "/ok" for "to".
// A name without an equals sign gives an empty value, while an absent one gives nothing.
std::optional<QByteArray> TestRequest::query(const QByteArray& name) const
{
    const qsizetype mark = target.indexOf('?');
    if (mark < 0) {
        return std::nullopt;
    }
    for (const QByteArray& pair : target.mid(mark + 1).split('&')) {
        const qsizetype equals = pair.indexOf('=');
        const QByteArray key = equals < 0 ? pair : pair.left(equals);
        if (key == name) {
            return QByteArray::fromPercentEncoding(equals < 0 ? QByteArray() : pair.mid(equals + 1));
        }
    }
    return std::nullopt;
}

TestResponse TestResponse::text(QByteArray body, int status)
{
    TestResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers.emplace_back("Content-Type", "text/plain");
    return response;
}

TestResponse TestResponse::redirect(QByteArray location, int status)
{
    TestResponse response;
    response.status = status;
    response.headers.emplace_back("Location", std::move(location));
    response.body = "redirect";
    return response;
}

struct HttpsTestServer::SslContext {
    SSL_CTX* context = nullptr;
    // Runs after the body of the server's destructor, when the workers that use the context have
    // been joined.
    ~SslContext() { SSL_CTX_free(context); }
};

HttpsTestServer::HttpsTestServer(int max_requests) : _ssl(std::make_unique<SslContext>()), _max_requests(max_requests)
{
    // A client that hangs up mid-body must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // A proxy named in the environment must never carry loopback requests elsewhere.
    qputenv("no_proxy", "127.0.0.1,localhost");
    // Both spellings are set because programs differ in which one they read.
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    const TestCertificates& certificates = test_certificates();
    _ssl->context = SSL_CTX_new(TLS_server_method());
    if (!_ssl->context || SSL_CTX_set_min_proto_version(_ssl->context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(_ssl->context, QFile::encodeName(certificates.certificate_file).constData()) != 1 ||
        SSL_CTX_use_PrivateKey_file(_ssl->context, QFile::encodeName(certificates.key_file).constData(), SSL_FILETYPE_PEM) != 1) {
        qFatal("Could not set up the test server's TLS context.");
    }
    _tls_listener = listen_on_loopback(_port);
    _plain_listener = listen_on_loopback(_plain_port);
    // Started last, since serve() uses the listeners and its workers use the TLS context as soon
    // as the thread runs.
    _acceptor = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer()
{
    // The acceptor is stopped and joined first, so no worker can be added once the list is taken
    // below.
    _stopping = true;
    _acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(_mutex);
        // Moved out so that the joins happen without the lock. Workers take the same mutex to
        // record a request and find a route, and joining them while holding it would deadlock.
        workers.swap(_workers);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // serve() sets both descriptors to -1 after closing them, which prevents a second close of a
    // number that may since have been reused.
    if (_tls_listener >= 0) {
        ::close(_tls_listener);
    }
    if (_plain_listener >= 0) {
        ::close(_plain_listener);
    }
}

// May be called while the server runs. A second handler for the same path replaces the first, and
// the path is given without its query.
void HttpsTestServer::route(const QByteArray& path, TestHandler handler)
{
    std::lock_guard lock(_mutex);
    _routes[path] = std::move(handler);
}

QString HttpsTestServer::url(const QString& path_and_query) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(_port).arg(path_and_query);
}

QString HttpsTestServer::plain_url(const QString& path_and_query) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(_plain_port).arg(path_and_query);
}

// Returns a copy, so the caller can go through it without the lock while more requests arrive.
std::vector<TestRequest> HttpsTestServer::requests() const
{
    std::lock_guard lock(_mutex);
    return _requests;
}

// Counts requests that were read completely; a failed handshake or a connection dropped halfway
// does not appear.
int HttpsTestServer::tls_request_count() const
{
    std::lock_guard lock(_mutex);
    return static_cast<int>(std::count_if(_requests.begin(), _requests.end(), [](const auto& r) { return r.tls; }));
}

int HttpsTestServer::plain_request_count() const
{
    std::lock_guard lock(_mutex);
    return static_cast<int>(std::count_if(_requests.begin(), _requests.end(), [](const auto& r) { return !r.tls; }));
}

void HttpsTestServer::serve()
{
    int accepted = 0;
    while (!_stopping.load() && accepted < _max_requests) {
        pollfd entries[2] = {{_tls_listener, POLLIN, 0}, {_plain_listener, POLLIN, 0}};
        // The 50 ms limit bounds how long a stop goes unnoticed. An interrupted poll returns a
        // negative value and is simply tried again.
        if (::poll(entries, 2, 50) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if ((entries[i].revents & POLLIN) == 0) {
                continue;
            }
            const int socket = ::accept4(entries[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0) {
                continue;
            }
            ++accepted;
            // Five seconds without progress end a read or write, so a silent client cannot keep
            // its worker, and with it the destructor, waiting forever.
            timeval timeout{5, 0};
            ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            // Entry 0 is the TLS listener and entry 1 the plain one.
            const bool tls = i == 0;
            std::lock_guard lock(_mutex);
            _workers.emplace_back([this, socket, tls] { handle(socket, tls); });
        }
    }
    // Past the bound, new connections are refused.
    ::close(_tls_listener);
    ::close(_plain_listener);
    _tls_listener = _plain_listener = -1;
}

void HttpsTestServer::handle(int socket, bool tls)
{
    SSL* ssl = nullptr;
    if (tls) {
        ssl = SSL_new(_ssl->context);
        SSL_set_fd(ssl, socket);
        // Fails, for instance, when the client rejects the certificate. No Connection exists yet,
        // so the TLS object and the socket are released by hand.
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            ::close(socket);
            return;
        }
    }
    // Owns both from here on, so every return below closes them.
    Connection connection(socket, ssl);
    const auto request = read_request(connection, tls);
    if (!request) {
        return;
    }
    {
        std::lock_guard lock(_mutex);
        // Recorded before the response is written, so a test that has received its reply is sure
        // to find the request.
        _requests.push_back(*request);
    }
    // The plain listener ignores routes and built-in paths and gives the same answer to each
    // request.
    const TestResponse response = tls ? respond(*request) : TestResponse::text("plain");
    write_response(connection, response, _stopping);
}

TestResponse HttpsTestServer::respond(const TestRequest& request)
{
    // The handler is copied under the lock but called without it, so it may itself use route() or
    // requests(), and a slow one does not block other connections.
    TestHandler handler;
    {
        std::lock_guard lock(_mutex);
        const auto found = _routes.find(request.path);
        if (found != _routes.end()) {
            handler = found->second;
        }
    }
    if (handler) {
        return handler(request);
    }
    const QList<QByteArray> parts = request.path.split('/');  // "", name, argument
    const QByteArray name = parts.value(1);
    // For "/status/404" the parts are an empty string, "status" and "404". A missing or
    // non-numeric argument becomes 0.
    const qint64 number = parts.value(2).toLongLong();
    if (name == "ok") {
        return TestResponse::text("ok");
    }
    if (name == "status") {
        return TestResponse::text("status " + parts.value(2), static_cast<int>(number));
    }
    if (name == "redirect") {
        // "/redirect/3?to=/ok" leads to /redirect/2, then /redirect/1, then /ok, three redirects
        // in all. The target is encoded again at each step because query() decoded it, and a "&"
        // inside it would otherwise cut it short.
        const QByteArray to = request.query("to").value_or("/ok");
        if (number > 1) {
            return TestResponse::redirect("/redirect/" + QByteArray::number(number - 1) + "?to=" + to.toPercentEncoding());
        }
        return TestResponse::redirect(to);
    }
    if (name == "bytes" || name == "trickle") {
        TestResponse response = TestResponse::text(QByteArray(static_cast<qsizetype>(number), 'x'));
        const QByteArray framing = request.query("framing").value_or("length");
        if (framing == "chunked") {
            response.framing = TestResponse::Framing::Chunked;
        } else if (framing == "close") {
            response.framing = TestResponse::Framing::Close;
        }
        if (name == "trickle") {
            // One byte at a time with 100 ms between them by default: 20 bytes involve 19 pauses,
            // about 1.9 seconds.
            response.piece_size = 1;
            response.piece_interval = std::chrono::milliseconds(request.query("interval_ms").value_or("100").toInt());
        }
        return response;
    }
    if (name == "stall") {
        TestResponse response = TestResponse::text("late");
        // Far longer than a test should wait; it ends early once the client hangs up or the server
        // stops.
        response.stall = std::chrono::seconds(60);
        return response;
    }
    return TestResponse::text("not found", 404);
}

} // namespace velmoran::test
