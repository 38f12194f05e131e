#pragma once

#include "util/errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

// The one HTTPS client of the program. Every request is HTTPS only (the first address and every
// redirect hop; a plain address is refused before anything is sent), with certificate and host
// checks always on, a connect time-out, a read time-out (the longest silence allowed once the
// connection stands), a total deadline, a bounded number of redirects and an optional body cap.
namespace velmoran::net {

// Head asks for the response head only; no body is read.
enum class HttpMethod { Get, Post, Head };

struct HttpHeader {
    QByteArray name;
    QByteArray value;
};

// Header lines in the order given or received; names compare without regard to letter case.
class HttpHeaders {
public:
    void add(QByteArray name, QByteArray value);
    // Replaces every line of that name by one line (adds it when there was none).
    void set(const QByteArray& name, QByteArray value);
    void remove(QByteArrayView name);
    // The first line's value, trimmed.
    std::optional<QByteArray> value(QByteArrayView name) const;
    bool contains(QByteArrayView name) const { return value(name).has_value(); }
    const std::vector<HttpHeader>& entries() const { return _entries; }

private:
    std::vector<HttpHeader> _entries;
};

struct HttpsRequest {
    QString url;
    HttpMethod method = HttpMethod::Get;
    HttpHeaders headers;
    // Sent with POST only; the caller sets the matching Content-Type header.
    QByteArray body;
    // Asks for the bytes from this offset on ("Range: bytes=N-"); none or 0 asks for everything.
    std::optional<qint64> range_from;

    std::chrono::milliseconds connect_timeout{10000};
    // Longest wait for the next bytes once the connection stands (also for the response head).
    std::chrono::milliseconds read_timeout{30000};
    // Bound on the whole exchange, redirects included, however the server trickles its bytes.
    // Large downloads set one that fits their size (and may check throughput in their handlers).
    std::chrono::milliseconds deadline{120000};

    // 0 refuses any redirect.
    int max_redirects = 5;
    // Most body bytes of the final response; more fails with BodyTooLarge before the piece that
    // crosses the limit is handed on. A declared Content-Length above it fails before any byte.
    std::optional<qint64> max_body_bytes;
    // A final status of 400 or above fails with HttpStatus before any body byte is handed on.
    bool fail_on_error_status = true;
    // Asked about every 50 ms while waiting and before each body piece; true stops with Cancelled.
    std::function<bool()> cancelled;
};

// An address that answered with a redirect, in the order followed.
struct RedirectHop {
    QString url;
    int status = 0;
    // The redirect response's own header lines (some servers declare facts of the target there).
    HttpHeaders headers;
};

struct HttpsResponseHead {
    int status = 0;
    QByteArray reason;
    // The address that gave this response (after redirects).
    QString url;
    HttpHeaders headers;
    std::vector<RedirectHop> history;

    // The declared Content-Length when it is a whole number; none when absent or malformed.
    std::optional<qint64> content_length() const;
};

struct HttpsResponse : HttpsResponseHead {
    QByteArray body;
};

enum class HttpsErrorKind {
    InsecureUrl,       // the request's own address is not a safe HTTPS address
    InsecureRedirect,  // a redirect pointed at an address that is not a safe HTTPS address
    TooManyRedirects,  // more redirects than the request allows
    HttpStatus,        // a final status of 400 or above
    Timeout,           // connect or read time-out, or the total deadline
    Tls,               // certificate, host name or handshake failure
    Connection,        // resolving, connecting, sending or receiving failed
    BodyTooLarge,      // the body (declared or received) exceeded the cap
    InvalidResponse,   // a malformed answer, or a range answer that does not fit the request
    InvalidContentLength,  // a Content-Length that is blank or not a number (libcurl refuses it)
    Cancelled,         // the cancel callable said stop
};

class HttpsError : public Error {
public:
    HttpsError(HttpsErrorKind kind, const QString& message, QString url = {}, int status = 0,
               std::vector<RedirectHop> history = {});

    HttpsErrorKind kind() const { return _kind; }
    // The address at fault: the refused hop for redirect errors, else the address asked.
    const QString& url() const { return _url; }
    // The response status for HttpStatus, else 0.
    int status() const { return _status; }
    // The redirects followed before the failure.
    const std::vector<RedirectHop>& history() const { return _history; }

private:
    HttpsErrorKind _kind;
    QString _url;
    int _status;
    std::vector<RedirectHop> _history;
};

struct HttpsClientOptions {
    // PEM file of the certificate authorities to trust instead of the system's store. Tests hand
    // their own CA here; empty means the system's store.
    QString ca_bundle_path;
};

struct FileDownloadOptions {
    // When the file exists with N > 0 bytes, ask for the bytes from N on and append them if the
    // server answers 206 with a Content-Range starting at N; any other success rewrites the file.
    bool resume = false;
    // Called with the final head and the offset the body will be written at (0 when rewriting),
    // before the file is touched; throw to refuse the response.
    std::function<void(const HttpsResponseHead&, qint64 offset)> on_head;
    // Called after every written piece with the file's size.
    std::function<void(qint64 file_size)> progress;
};

struct FileDownloadResult {
    HttpsResponseHead head;
    qint64 resumed_from = 0;
    qint64 file_size = 0;
};

// Holds the trust settings; each request runs on its own connection state, so one client may be
// used from several threads at once. Errors are HttpsError; an exception thrown by a handler
// passes through unchanged after the transfer has been stopped.
class HttpsClient {
public:
    using HeadHandler = std::function<void(const HttpsResponseHead&)>;
    using BodyHandler = std::function<void(QByteArrayView piece)>;

    explicit HttpsClient(HttpsClientOptions options = {});

    // Streams the final response: `on_head` once its head is in, then `on_body` per piece.
    HttpsResponseHead send(const HttpsRequest& request, const HeadHandler& on_head,
                           const BodyHandler& on_body) const;
    // The whole body in memory; set max_body_bytes to bound it.
    HttpsResponse fetch(const HttpsRequest& request) const;
    // Streams the body into `path` (see FileDownloadOptions); the folder must exist.
    FileDownloadResult download_to_file(const HttpsRequest& request, const QString& path,
                                        const FileDownloadOptions& options = {}) const;

    const HttpsClientOptions& options() const { return _options; }

private:
    HttpsClientOptions _options;
};

// Scheme "https" in any letter case, a host, and neither a user name nor a password.
bool is_safe_https_url(const QString& url);

// application/x-www-form-urlencoded: UTF-8, unreserved characters kept, blanks as "+".
QByteArray form_urlencode(const std::vector<std::pair<QString, QString>>& fields);

} // namespace velmoran::net
