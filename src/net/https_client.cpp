/*
 * Sends one HTTPS request with libcurl and follows its redirects itself, so that every address is
 * checked before it is contacted. A send call builds its own easy and multi handles, and each hop
 * gets a fresh Transfer that the libcurl callbacks fill: header lines build the head, body pieces
 * go to the caller's handler. The callbacks record a failure, a handler's exception or a redirect
 * in the Transfer and stop the hop; send then reads that record and throws, returns the head or
 * starts the next hop. One deadline covers all hops. Fetching into memory and downloading to a
 * file are built on send.
 */
#include "net/https_client.h"

#include <QFile>
#include <QFileInfo>

#include <curl/curl.h>

#include <array>
#include <exception>
#include <memory>

namespace velmoran::net {

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait loop wakes to ask the cancel callable and the time limits.
constexpr int POLL_INTERVAL_MS = 50;

// The result is kept by the static, so after a failed initialisation every later call throws the
// same error instead of trying again.
void ensure_curl_initialised()
{
    // curl_global_init is not thread-safe; a function-local static runs it once for the process.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw HttpsError(HttpsErrorKind::Connection,
                         QStringLiteral("The HTTPS library could not be initialised: %1")
                             .arg(QString::fromUtf8(curl_easy_strerror(result))));
    }
}

// The four deleters tie libcurl's objects to unique_ptr, so each exit by exception from the
// functions below still releases them with the matching libcurl call.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// One component of a parsed address, copied out because libcurl allocates the string and wants it
// back through curl_free. A component the address lacks, such as a user name, makes curl_url_get
// return an error code and so gives none.
std::optional<QByteArray> url_part(CURLU* url, CURLUPart part)
{
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    QByteArray text(value);
    curl_free(value);
    return text;
}

// Resolves a Location value against the address that sent it, the way a browser does; none when
// the value is not an address libcurl can parse.
std::optional<QString> resolve_location(const QString& base, const QByteArray& location)
{
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.toUtf8().constData(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    if (curl_url_set(url.get(), CURLUPART_URL, location.constData(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto full = url_part(url.get(), CURLUPART_URL);
    if (!full) {
        return std::nullopt;
    }
    QByteArray encoded = *full;
    // CURLU_ALLOW_SPACE lets a raw space through the parser, so it is encoded here;
    // is_safe_https_url and the next hop parse the address without that flag and would reject the
    // space.
    encoded.replace(' ', "%20");
    return QString::fromUtf8(encoded);
}

// Only these codes lead to another request. Other 3xx answers, such as 304, go to the caller as
// ordinary responses, and so does one of these codes when it comes without a Location header.
bool is_redirect_status(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Seconds with one decimal for the error messages, for example 1500 ms as "1.5".
QString seconds_text(std::chrono::milliseconds duration)
{
    return QString::number(static_cast<double>(duration.count()) / 1000.0, 'f', 1);
}

// Sorts libcurl's result codes into the kinds a caller can act on. Whatever is not listed, such as
// a failed name lookup or a refused connection, counts as Connection. Failures that the callbacks
// or run_hop detect themselves never pass through here, because they choose their kind directly.
HttpsErrorKind kind_of(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpsErrorKind::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
        return HttpsErrorKind::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HttpsErrorKind::InsecureUrl;
    case CURLE_FILESIZE_EXCEEDED:
        return HttpsErrorKind::BodyTooLarge;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_PARTIAL_FILE:
    case CURLE_URL_MALFORMAT:
        return HttpsErrorKind::InvalidResponse;
    case CURLE_ABORTED_BY_CALLBACK:
        return HttpsErrorKind::Cancelled;
    default:
        return HttpsErrorKind::Connection;
    }
}

// State of one hop: one request and its response.
struct Transfer {
    // The pointers refer to objects owned by send and its caller. They must be set before run_hop
    // starts, since fail and the callbacks dereference them without a null check.
    const HttpsRequest* request = nullptr;
    const HttpsClient::HeadHandler* on_head = nullptr;
    const HttpsClient::BodyHandler* on_body = nullptr;
    QString url;
    const std::vector<RedirectHop>* history = nullptr;

    // The same moment for every hop, so a chain of redirects cannot stretch the total time.
    Clock::time_point deadline_at;
    // Last sign of life from the server or the connection. run_hop compares it with the read
    // time-out, but only once `connected` is set; until then the connect time-out applies.
    Clock::time_point last_activity;
    bool connected = false;
    // Byte counters from the previous progress call; on_progress needs them to tell real movement
    // from a mere repeat of the call.
    curl_off_t last_upload = 0;
    curl_off_t last_download = 0;

    // The response block being read; 1xx blocks are replaced by the one that follows.
    int status = 0;
    QByteArray reason;
    HttpHeaders headers;
    // Set by the empty line that ends a final head, and cleared again by a new status line. While
    // it is false, body pieces are refused.
    bool head_done = false;

    bool is_redirect = false;
    // Empty although is_redirect is true when the Location value could not be parsed; raw_location
    // then supplies the text for the error message.
    std::optional<QString> redirect_to;
    QByteArray raw_location;

    HttpsResponseHead head;
    qint64 body_bytes = 0;

    // The two ways a hop can go wrong within this code. An exception from a caller's handler is
    // stored rather than thrown on, because it must not unwind through libcurl's C frames; send
    // rethrows it after run_hop has returned.
    std::optional<HttpsError> failure;
    std::exception_ptr handler_exception;

    // A redirect counts as stopped too: its head is enough, and the rest of the response is
    // abandoned.
    bool stopped() const { return failure.has_value() || handler_exception != nullptr || is_redirect; }

    void fail(HttpsErrorKind kind, const QString& message, int response_status = 0)
    {
        // The first failure wins, so a later consequence of the abort cannot hide its cause. The
        // redirects followed so far are copied into the error.
        if (!failure) {
            failure.emplace(kind, message, url, response_status, *history);
        }
    }

    bool cancelled() const { return request->cancelled && request->cancelled(); }

    // True when the transfer should carry on.
    bool finish_head()
    {
        // Runs at the end of each final head, in a fixed order: redirect, error status, declared
        // size, then the caller's handler. The handler therefore sees neither redirects nor
        // responses already rejected, and a download does not open its file for them. Returning
        // false makes on_header_line abort the transfer.
        head_done = true;
        const auto location = headers.value("Location");
        if (is_redirect_status(status) && location) {
            is_redirect = true;
            raw_location = *location;
            redirect_to = resolve_location(url, *location);
            return false;  // everything needed is in the head; the redirect's body is not read
        }
        head.status = status;
        head.reason = reason;
        head.url = url;
        head.headers = headers;
        head.history = *history;
        if (request->fail_on_error_status && status >= 400) {
            QString text = QStringLiteral("HTTP %1").arg(status);
            if (!reason.isEmpty()) {
                text += QLatin1Char(' ') + QString::fromLatin1(reason);
            }
            fail(HttpsErrorKind::HttpStatus, QStringLiteral("%1 for %2").arg(text, url), status);
            return false;
        }
        // Rejects an oversized response before any of its body is read. A declared size equal to
        // the limit is accepted, and a missing or unreadable Content-Length passes here, leaving
        // the count in on_body_piece to enforce the limit.
        const auto declared = head.content_length();
        if (request->max_body_bytes && declared && *declared > *request->max_body_bytes) {
            fail(HttpsErrorKind::BodyTooLarge,
                 QStringLiteral("The response from %1 declares %2 bytes, more than the limit of %3.")
                     .arg(url)
                     .arg(*declared)
                     .arg(*request->max_body_bytes),
                 status);
            return false;
        }
        if (*on_head) {
            try {
                (*on_head)(head);
            } catch (...) {
                handler_exception = std::current_exception();
                return false;
            }
        }
        return true;
    }
};

// libcurl calls this once for each complete header line, including the status line and the empty
// line at the end. Returning the full length means go on; any other count makes libcurl abort the
// transfer with a write error, which is how a rejected head stops the hop.
size_t on_header_line(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->last_activity = Clock::now();
    QByteArray line(data, static_cast<qsizetype>(length));
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    if (line.startsWith("HTTP/")) {
        // A new response block: the status line.
        const QList<QByteArray> parts = line.split(' ');
        // For "HTTP/1.1 404 Not Found" the second part gives 404, and the search from position 9
        // finds the space at 12, so the reason is "Not Found". HTTP/2 sends no reason text, which
        // leaves it empty.
        transfer->status = parts.size() > 1 ? parts[1].toInt() : 0;
        const qsizetype reason_at = line.indexOf(' ', parts[0].size() + 1);
        transfer->reason = reason_at > 0 ? line.mid(reason_at + 1).trimmed() : QByteArray();
        // Starting from empty headers drops those of an interim response, so they do not mix with
        // the final ones.
        transfer->headers = HttpHeaders();
        transfer->head_done = false;
        return length;
    }
    if (transfer->head_done) {
        return length;  // trailers of a chunked body
    }
    if (line.isEmpty()) {
        if (transfer->status >= 100 && transfer->status < 200) {
            return length;  // an interim response; the real one follows
        }
        return transfer->finish_head() ? length : 0;
    }
    if ((line.startsWith(' ') || line.startsWith('\t')) && !transfer->headers.entries().empty()) {
        // Obsolete line folding continues the previous header's value.
        HttpHeaders folded;
        // The entries are copied except for the last, which is added again with the continuation
        // joined by one space. A folded line before any header does not get here and is treated as
        // an ordinary line.
        const auto& entries = transfer->headers.entries();
        for (size_t i = 0; i + 1 < entries.size(); ++i) {
            folded.add(entries[i].name, entries[i].value);
        }
        folded.add(entries.back().name, entries.back().value + ' ' + line.trimmed());
        transfer->headers = folded;
        return length;
    }
    const qsizetype colon = line.indexOf(':');
    // A line without a colon, or with nothing before it, is skipped without failing the response.
    if (colon > 0) {
        transfer->headers.add(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    return length;
}

// Receives the body in pieces of whatever size libcurl has at hand. Returning 0 for a non-empty
// piece aborts the transfer; the reason is stored in the Transfer first, because libcurl itself
// would only report a write error.
size_t on_body_piece(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!transfer->head_done || transfer->stopped()) {
        return 0;
    }
    transfer->last_activity = Clock::now();
    if (transfer->cancelled()) {
        transfer->fail(HttpsErrorKind::Cancelled, QStringLiteral("The request was cancelled."));
        return 0;
    }
    const auto piece = static_cast<qint64>(length);
    const auto& limit = transfer->request->max_body_bytes;
    // Checked before the piece is handed on, so the handler never receives more than the limit.
    // With a limit of 100 and 90 bytes already passed on, a piece of 20 fails as a whole and the
    // handler keeps its 90.
    if (limit && transfer->body_bytes + piece > *limit) {
        transfer->fail(HttpsErrorKind::BodyTooLarge,
                       QStringLiteral("The response from %1 exceeded the limit of %2 bytes.")
                           .arg(transfer->url)
                           .arg(*limit),
                       transfer->status);
        return 0;
    }
    transfer->body_bytes += piece;
    if (*transfer->on_body) {
        try {
            (*transfer->on_body)(QByteArrayView(data, static_cast<qsizetype>(length)));
        } catch (...) {
            transfer->handler_exception = std::current_exception();
            return 0;
        }
    }
    return length;
}

// libcurl calls this repeatedly even when nothing moves, so only a changed counter counts as
// activity. It is what keeps a long upload from running into the read time-out, as no header or
// body callback fires while the request is being sent. It never aborts; cancelling is left to
// run_hop.
int on_progress(void* user, curl_off_t, curl_off_t download_now, curl_off_t, curl_off_t upload_now)
{
    auto* transfer = static_cast<Transfer*>(user);
    if (download_now != transfer->last_download || upload_now != transfer->last_upload) {
        transfer->last_download = download_now;
        transfer->last_upload = upload_now;
        transfer->last_activity = Clock::now();
    }
    return 0;
}

int on_connected(void* user, char*, char*, int, int)
{
    // The connection stands (new or reused) and the request goes out now: from here on the read
    // time-out measures the silence.
    auto* transfer = static_cast<Transfer*>(user);
    transfer->connected = true;
    transfer->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// curl_easy_setopt is variadic and cannot convert its argument, so T must be exactly the type the
// option expects. That is why callers write 1L or cast to long or curl_off_t; a plain int could be
// read wrongly.
template <typename T>
void set_option(CURL* easy, CURLoption option, T value)
{
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK) {
        throw HttpsError(HttpsErrorKind::Connection,
                         QStringLiteral("The HTTPS library refused an option: %1")
                             .arg(QString::fromUtf8(curl_easy_strerror(code))));
    }
}

// What changes from one hop to the next; a redirect replaces the address and may turn the method
// into GET.
struct HopRequest {
    QString url;
    HttpMethod method;
};

// Runs one hop on `easy` with `multi` and leaves the outcome in `transfer`; returns libcurl's
// result for the hop (CURLE_OK when it ran to its end).
CURLcode run_hop(CURL* easy, CURLM* multi, Transfer& transfer, std::array<char, CURL_ERROR_SIZE>& error_text)
{
    // Failures found here are stored in `transfer` while the return value may still be CURLE_OK,
    // so the caller must look at the transfer before the result.
    const HttpsRequest& request = *transfer.request;
    const auto now = Clock::now();
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline_at - now);
    // Besides reporting a spent deadline, this keeps 0 away from CURLOPT_TIMEOUT_MS, where libcurl
    // takes it as no time limit at all.
    if (remaining.count() <= 0) {
        transfer.fail(HttpsErrorKind::Timeout,
                      QStringLiteral("The request to %1 did not finish within %2 s.")
                          .arg(transfer.url, seconds_text(request.deadline)));
        return CURLE_OK;
    }
    // At least 1 ms, because 0 would select libcurl's own default connect time-out. With 10 s
    // allowed for connecting but 3 s left of the deadline, 3 s is used.
    set_option(easy, CURLOPT_CONNECTTIMEOUT_MS,
               static_cast<long>(std::max<qint64>(1, std::min(request.connect_timeout, remaining).count())));
    set_option(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    transfer.last_activity = now;
    // The buffer is shared by all hops and send prefers its text over the generic one, so a
    // message from an earlier hop must not remain.
    error_text[0] = '\0';

    CURLcode result = CURLE_OK;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        transfer.fail(HttpsErrorKind::Connection, QStringLiteral("The HTTPS request could not be started."));
        return CURLE_OK;
    }
    for (;;) {
        int running = 0;
        const CURLMcode multi_code = curl_multi_perform(multi, &running);
        if (multi_code != CURLM_OK) {
            transfer.fail(HttpsErrorKind::Connection, QString::fromUtf8(curl_multi_strerror(multi_code)));
            break;
        }
        bool done = false;
        int left = 0;
        // Completion is announced through this queue, and the transfer's own result code is found
        // only in the message. The multi handle carries a single transfer, so a done message can
        // only be about this hop.
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        // Tested before cancellation and the time limits, so a hop that has just finished is not
        // reported as timed out.
        if (done || running == 0 || transfer.stopped()) {
            break;
        }
        const auto at = Clock::now();
        if (transfer.cancelled()) {
            transfer.fail(HttpsErrorKind::Cancelled, QStringLiteral("The request was cancelled."));
            break;
        }
        if (at >= transfer.deadline_at) {
            transfer.fail(HttpsErrorKind::Timeout,
                          QStringLiteral("The request to %1 did not finish within %2 s.")
                              .arg(transfer.url, seconds_text(request.deadline)));
            break;
        }
        // Silence is measured only once the connection stands; resolving the name, connecting and
        // the TLS handshake fall under the connect time-out set above.
        if (transfer.connected && at - transfer.last_activity >= request.read_timeout) {
            transfer.fail(HttpsErrorKind::Timeout, QStringLiteral("Read timed out after %1 s waiting for %2.")
                                                       .arg(seconds_text(request.read_timeout), transfer.url));
            break;
        }
        // Returns early when there is traffic, so the interval does not slow a transfer. It only
        // bounds how long a cancel request or an expired limit can go unnoticed while the
        // connection is quiet.
        curl_multi_poll(multi, nullptr, 0, POLL_INTERVAL_MS, nullptr);
    }
    // Every way out of the loop passes here. Removing the handle ends an unfinished transfer and
    // lets send set new options and add the same handle again for the next hop.
    curl_multi_remove_handle(multi, easy);
    return result;
}

} // namespace

// --- HttpHeaders ---------------------------------------------------------------------------------

void HttpHeaders::add(QByteArray name, QByteArray value)
{
    _entries.push_back({std::move(name), std::move(value)});
}

// Replaces every entry of that name, whatever its letter case, by a single one at the end of the
// list; add alone would keep duplicates.
void HttpHeaders::set(const QByteArray& name, QByteArray value)
{
    remove(name);
    add(name, std::move(value));
}

void HttpHeaders::remove(QByteArrayView name)
{
    std::erase_if(_entries, [&](const HttpHeader& entry) {
        return entry.name.compare(name, Qt::CaseInsensitive) == 0;
    });
}

// The first entry wins when a name occurs more than once. The name is compared without regard to
// case, and an entry that is present but empty gives an empty value, not none.
std::optional<QByteArray> HttpHeaders::value(QByteArrayView name) const
{
    for (const auto& entry : _entries) {
        if (entry.name.compare(name, Qt::CaseInsensitive) == 0) {
            return entry.value.trimmed();
        }
    }
    return std::nullopt;
}

std::optional<qint64> HttpsResponseHead::content_length() const
{
    const auto text = headers.value("Content-Length");
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    // toLongLong alone would also accept a sign, so anything but digits gives none. A number too
    // large for 64 bits fails the conversion and gives none as well.
    for (const char c : *text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// --- HttpsError ----------------------------------------------------------------------------------

HttpsError::HttpsError(HttpsErrorKind kind, const QString& message, QString url, int status,
                       std::vector<RedirectHop> history)
    : Error(message), _kind(kind), _url(std::move(url)), _status(status), _history(std::move(history))
{
}

// --- HttpsClient ---------------------------------------------------------------------------------

HttpsClient::HttpsClient(HttpsClientOptions options) : _options(std::move(options)) {}

// Returns the head of the final response after its body has gone to on_body piece by piece; every
// failure is thrown. Both handlers run on the calling thread, inside this call, and either may be
// empty.
HttpsResponseHead HttpsClient::send(const HttpsRequest& request, const HeadHandler& on_head,
                                    const BodyHandler& on_body) const
{
    std::vector<RedirectHop> history;
    if (!is_safe_https_url(request.url)) {
        throw HttpsError(HttpsErrorKind::InsecureUrl,
                         QStringLiteral("Refused to request %1: only HTTPS addresses without credentials are allowed.")
                             .arg(request.url),
                         request.url);
    }
    ensure_curl_initialised();
    // Both handles live through all hops, so a redirect to the same host can reuse the open
    // connection.
    EasyHandle easy(curl_easy_init());
    MultiHandle multi(curl_multi_init());
    if (!easy || !multi) {
        throw HttpsError(HttpsErrorKind::Connection, QStringLiteral("The HTTPS library could not start a request."),
                         request.url);
    }
    std::array<char, CURL_ERROR_SIZE> error_text{};
    CURL* handle = easy.get();

    // Fixed for every hop: HTTPS only (libcurl refuses any other scheme before connecting, also
    // on a redirect), full certificate and host checks, and no redirect following by libcurl:
    // hops are followed here so that each one is checked and recorded before it is requested.
    set_option(handle, CURLOPT_NOSIGNAL, 1L);
    set_option(handle, CURLOPT_PROTOCOLS_STR, "https");
    set_option(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set_option(handle, CURLOPT_FOLLOWLOCATION, 0L);
    set_option(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // This sets the lowest version accepted; newer TLS versions can still be negotiated.
    set_option(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!_options.ca_bundle_path.isEmpty()) {
        set_option(handle, CURLOPT_CAINFO, _options.ca_bundle_path.toUtf8().constData());
    }
    // Without this, a proxy's answer to CONNECT would reach on_header_line, and its "200" block
    // would be taken for the server's response head.
    set_option(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set_option(handle, CURLOPT_ERRORBUFFER, error_text.data());
    set_option(handle, CURLOPT_HEADERFUNCTION, &on_header_line);
    set_option(handle, CURLOPT_WRITEFUNCTION, &on_body_piece);
    set_option(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    // Progress calls are off by default, and on_progress would never run without this.
    set_option(handle, CURLOPT_NOPROGRESS, 0L);
    set_option(handle, CURLOPT_PREREQFUNCTION, &on_connected);
    if (request.max_body_bytes) {
        set_option(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
    }

    HttpHeaders headers = request.headers;
    // Asks for the rest of a resource: an offset of 500 gives "bytes=500-". A Range header set by
    // the caller takes precedence, and an offset of 0 means the whole resource, so no header is
    // added.
    if (request.range_from && *request.range_from > 0 && !headers.contains("Range")) {
        headers.add("Range", "bytes=" + QByteArray::number(*request.range_from) + '-');
    }

    const auto deadline_at = Clock::now() + request.deadline;
    HopRequest hop{request.url, request.method};
    for (;;) {
        HttpHeaders hop_headers = headers;
        if (hop.method == HttpMethod::Post) {
            // No "Expect: 100-continue" round trip for the small bodies sent here.
            hop_headers.set("Expect", QByteArray());
        }
        HeaderList header_list;
        for (const auto& entry : hop_headers.entries()) {
            // libcurl reads "Name:" as "do not send this header" and "Name;" as an empty value.
            QByteArray line = entry.name + ": " + entry.value;
            if (entry.value.isEmpty()) {
                line = entry.name + (entry.name.compare("Expect", Qt::CaseInsensitive) == 0 ? ':' : ';');
            }
            // On failure curl_slist_append returns null and leaves the old list alone, still owned
            // by header_list. On success the result is usually the same head pointer, so ownership
            // is released before the reset; otherwise reset would free the list it has just been
            // given.
            curl_slist* extended = curl_slist_append(header_list.get(), line.constData());
            if (!extended) {
                throw HttpsError(HttpsErrorKind::Connection, QStringLiteral("Out of memory building request headers."));
            }
            (void)header_list.release();
            header_list.reset(extended);
        }

        Transfer transfer;
        transfer.request = &request;
        transfer.on_head = &on_head;
        transfer.on_body = &on_body;
        transfer.url = hop.url;
        transfer.history = &history;
        transfer.deadline_at = deadline_at;

        const QByteArray url_bytes = hop.url.toUtf8();
        set_option(handle, CURLOPT_URL, url_bytes.constData());
        if (hop.method == HttpMethod::Post) {
            set_option(handle, CURLOPT_POST, 1L);
            // The size has to be set before CURLOPT_COPYPOSTFIELDS, which copies that many bytes
            // at once. Without it libcurl would measure the body as a C string and cut it at the
            // first zero byte.
            set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            set_option(handle, CURLOPT_COPYPOSTFIELDS, request.body.constData());
        } else if (hop.method == HttpMethod::Head) {
            set_option(handle, CURLOPT_NOBODY, 1L);
        } else {
            // The handle keeps its options between hops, so this also undoes the POST of an
            // earlier hop when a redirect has changed the method.
            set_option(handle, CURLOPT_HTTPGET, 1L);
        }
        set_option(handle, CURLOPT_HTTPHEADER, header_list.get());
        set_option(handle, CURLOPT_HEADERDATA, &transfer);
        set_option(handle, CURLOPT_WRITEDATA, &transfer);
        set_option(handle, CURLOPT_XFERINFODATA, &transfer);
        set_option(handle, CURLOPT_PREREQDATA, &transfer);

        const CURLcode result = run_hop(handle, multi.get(), transfer, error_text);
        // libcurl keeps only the pointer to the header list, which is freed at the end of this
        // pass, so the handle must let go of it first.
        set_option(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

        // The order matters: a callback that stops a hop makes libcurl report a write error, so
        // the stored exception, failure and redirect are examined before `result`. A redirect
        // would otherwise surface as a connection error.
        if (transfer.handler_exception) {
            std::rethrow_exception(transfer.handler_exception);
        }
        if (transfer.failure) {
            throw *transfer.failure;
        }
        if (transfer.is_redirect) {
            // The hop is recorded before the count is checked. With max_redirects at 5 the fifth
            // redirect is followed and the sixth throws, its history holding all six; with 0 the
            // first one throws.
            history.push_back({hop.url, transfer.status, transfer.headers});
            if (static_cast<int>(history.size()) > request.max_redirects) {
                throw HttpsError(HttpsErrorKind::TooManyRedirects,
                                 QStringLiteral("Exceeded %1 redirects at %2.").arg(request.max_redirects).arg(hop.url),
                                 hop.url, transfer.status, history);
            }
            const QString target = transfer.redirect_to.value_or(QString::fromUtf8(transfer.raw_location));
            if (!transfer.redirect_to || !is_safe_https_url(*transfer.redirect_to)) {
                throw HttpsError(HttpsErrorKind::InsecureRedirect,
                                 QStringLiteral("Refused a redirect from %1 to %2: only HTTPS addresses without "
                                                "credentials are allowed.")
                                     .arg(hop.url, target),
                                 target, transfer.status, history);
            }
            // A 303 asks for a GET, and a POST answered by 301 or 302 becomes a GET as browsers do
            // it. 307 and 308 keep the POST and send the body again, and HEAD stays HEAD
            // throughout.
            if (hop.method != HttpMethod::Head
                && (transfer.status == 303 || (hop.method == HttpMethod::Post && transfer.status != 307 && transfer.status != 308))) {
                hop.method = HttpMethod::Get;
            }
            hop.url = *transfer.redirect_to;
            continue;
        }
        if (result != CURLE_OK) {
            const QString detail = error_text[0] != '\0' ? QString::fromUtf8(error_text.data())
                                                         : QString::fromUtf8(curl_easy_strerror(result));
            HttpsErrorKind kind = kind_of(result);
            // libcurl uses this one code for several kinds of malformed reply, so only its message
            // tells a bad Content-Length from the others.
            if (result == CURLE_WEIRD_SERVER_REPLY && detail.contains(QLatin1String("Content-Length"), Qt::CaseInsensitive)) {
                kind = HttpsErrorKind::InvalidContentLength;
            }
            throw HttpsError(kind, QStringLiteral("%1 (%2)").arg(detail, hop.url), hop.url, 0, history);
        }
        if (!transfer.head_done) {
            throw HttpsError(HttpsErrorKind::InvalidResponse, QStringLiteral("No response head from %1.").arg(hop.url),
                             hop.url, 0, history);
        }
        return transfer.head;
    }
}

HttpsResponse HttpsClient::fetch(const HttpsRequest& request) const
{
    HttpsResponse response;
    // The pieces are collected in memory, so only max_body_bytes, when set, bounds their total
    // size. The assignment below fills just the head part of the response and leaves the collected
    // body as it is.
    const HttpsResponseHead head = send(request, {}, [&](QByteArrayView piece) { response.body.append(piece); });
    static_cast<HttpsResponseHead&>(response) = head;
    return response;
}

// Writes the body to `path` as it arrives and can continue a partial file. The file is opened only
// when an accepted final head is in, so a failed connection or a refused redirect leaves an
// existing file untouched. After a failure in the middle of the body the part already written is
// not deleted, and a later call with resume starts from its size.
FileDownloadResult HttpsClient::download_to_file(const HttpsRequest& request, const QString& path,
                                                 const FileDownloadOptions& options) const
{
    qint64 offset = 0;
    if (options.resume) {
        const QFileInfo existing(path);
        if (existing.isFile() && existing.size() > 0) {
            offset = existing.size();
        }
    }
    HttpsRequest ranged = request;
    if (offset > 0) {
        ranged.range_from = offset;
    }

    FileDownloadResult result;
    QFile file(path);
    const auto on_head = [&](const HttpsResponseHead& head) {
        qint64 at = 0;
        // Only a 206 continues the file. Any other accepted status means the body starts at the
        // beginning, so `at` stays 0 and the file is truncated rather than extended with a second
        // copy.
        if (offset > 0 && head.status == 206) {
            // The dash belongs to the comparison: for offset 500 "bytes 500-999/1000" matches,
            // while "bytes 5000-5999/6000" does not. Appending a range that starts elsewhere would
            // corrupt the file.
            const QByteArray expected = "bytes " + QByteArray::number(offset) + '-';
            const auto range = head.headers.value("Content-Range");
            if (!range || !range->startsWith(expected)) {
                throw HttpsError(HttpsErrorKind::InvalidResponse,
                                 QStringLiteral("Invalid range response from %1 (Content-Range: %2).")
                                     .arg(head.url, QString::fromLatin1(range.value_or("none"))),
                                 head.url, head.status, head.history);
            }
            at = offset;
        }
        // Called before the file is opened, so a caller that throws from here, for example for
        // lack of disk space, leaves the existing file as it was.
        if (options.on_head) {
            options.on_head(head, at);
        }
        const QIODevice::OpenMode mode = at > 0 ? QIODevice::WriteOnly | QIODevice::Append
                                                : QIODevice::WriteOnly | QIODevice::Truncate;
        if (!file.open(mode)) {
            throw IoError(QStringLiteral("Could not open %1 for writing: %2").arg(path, file.errorString()));
        }
        result.resumed_from = at;
        result.file_size = at;
    };
    const auto on_body = [&](QByteArrayView piece) {
        if (file.write(piece.data(), piece.size()) != piece.size()) {
            throw IoError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
        }
        // Counts from the resume offset, so progress reports the size of the whole file and not
        // just the bytes of this request.
        result.file_size += piece.size();
        if (options.progress) {
            options.progress(result.file_size);
        }
    };
    result.head = send(ranged, on_head, on_body);
    // QFile buffers its writes, so an error such as a full disk may show up only now; close would
    // not report it to the caller.
    if (file.isOpen() && !file.flush()) {
        throw IoError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    }
    file.close();
    return result;
}

// --- Free functions ------------------------------------------------------------------------------

bool is_safe_https_url(const QString& url)
{
    // libcurl's parser forgives a lot ("https:///name" becomes the host "name"), so the text must
    // itself spell the scheme, "//" and a non-empty authority without user information.
    static const QString prefix = QStringLiteral("https://");
    if (!url.startsWith(prefix, Qt::CaseInsensitive)) {
        return false;
    }
    qsizetype authority_end = url.size();
    for (const QChar end : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#'), QLatin1Char('\\')}) {
        const qsizetype at = url.indexOf(end, prefix.size());
        if (at >= 0 && at < authority_end) {
            authority_end = at;
        }
    }
    const QStringView authority = QStringView(url).mid(prefix.size(), authority_end - prefix.size());
    if (authority.isEmpty() || authority.contains(QLatin1Char('@'))) {
        return false;
    }
    ensure_curl_initialised();
    UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.toUtf8().constData(), 0) != CURLUE_OK) {
        return false;
    }
    // The second check uses libcurl's own reading of the address, the one that decides where a
    // request goes, so both readings must agree on HTTPS, a host and no credentials.
    const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    if (!scheme || scheme->compare("https", Qt::CaseInsensitive) != 0) {
        return false;
    }
    const auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (!host || host->isEmpty()) {
        return false;
    }
    return !url_part(parsed.get(), CURLUPART_USER) && !url_part(parsed.get(), CURLUPART_PASSWORD);
}

// Encodes fields as application/x-www-form-urlencoded, in the order given and with repeated names
// kept.
QByteArray form_urlencode(const std::vector<std::pair<QString, QString>>& fields)
{
    const auto encode = [](const QString& text) {
        // Spaces are left out of the percent-encoding and then turned into "+", while a literal
        // plus has already become %2B, so the two stay distinct: "a b+c" gives "a+b%2Bc".
        QByteArray encoded = text.toUtf8().toPercentEncoding(" ");
        encoded.replace(' ', '+');
        return encoded;
    };
    QByteArray body;
    for (const auto& [name, value] : fields) {
        // Every field adds at least its "=", so an empty body reliably means that no field has
        // been written yet.
        if (!body.isEmpty()) {
            body += '&';
        }
        body += encode(name) + '=' + encode(value);
    }
    return body;
}

} // namespace velmoran::net
