/*
 * Runs an embedding and chunking runtime as a child process that answers JSON requests, one per
 * line, on standard input and output. The command line selects either a single health report or a
 * serving loop; both build one runtime first and exit with code 2 if that fails. In the loop each
 * line is checked as UTF-8, parsed, dispatched by its action and answered with one reply line
 * before the next is read. A bad request yields a failure reply and the loop goes on, while
 * diagnostics go to standard error so that standard output carries replies alone.
 */
#include "core/semantic_worker.h"

#include "core/fault_dump.h"
#include "util/text.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <unistd.h>

namespace velmoran::semantic_worker {

namespace {

// Upper bound on the error text in a failure reply; text::left applies it in failure().
constexpr qsizetype MAX_ERROR_CHARACTERS = 2000;
constexpr int DEFAULT_SERVE_THREADS = 4;
constexpr int HEALTH_CHECK_THREADS = 2;
constexpr int DEFAULT_TRUNCATE_TOKENS = 64;

// Thrown by dispatch and its argument readers for malformed requests; handle_request_line catches
// it with every other std::exception and turns it into a failure reply.
class RequestError : public Error {
public:
    using Error::Error;
};

QString message_of(const std::exception& error)
{
    if (const auto* ours = dynamic_cast<const Error*>(&error))
        return ours->message();
    return QString::fromUtf8(error.what());
}

void print_error(const QString& message)
{
    const QByteArray bytes = message.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

QString demangled(const char* name)
{
    // __cxa_demangle allocates its result with malloc, hence the free below. On failure it returns
    // null, the raw name is used instead, and free(nullptr) does nothing.
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    const QString result = QString::fromUtf8(status == 0 && readable ? readable : name);
    std::free(readable);
    return result;
}

// C++ keeps no trace of where an exception was thrown; what can be shown is its type and the
// chain of errors it was nested in.
void print_error_details(const std::exception& error)
{
    print_error(QStringLiteral("Error type: ") + demangled(typeid(error).name()));
    try {
        // Does nothing when the error carries no nested exception, which is what ends the
        // recursion. The handler recurses on the cause, so the chain is printed from the outermost
        // error inwards.
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        print_error(QStringLiteral("Caused by: ") + message_of(cause));
        print_error_details(cause);
    } catch (...) {
        print_error(QStringLiteral("Caused by an unknown error."));
    }
}

// The parser's message without the piece of input it quotes: request lines carry research text.
QString parser_message(const QString& message)
{
    // Cuts at the marker and keeps what precedes it: "syntax error; last read: 'abc'" becomes
    // "syntax error". A message without the marker passes unchanged.
    const qsizetype quoted = message.indexOf(QLatin1String("; last read:"));
    return quoted >= 0 ? message.left(quoted) : message;
}

// Strict check by lead byte, continuation bytes and final code point. Lead bytes C0 and C1 are
// refused because they could only start overlong forms, F5 and above because they would exceed
// U+10FFFF. An empty string is valid.
bool is_valid_utf8(const std::string& bytes)
{
    std::size_t i = 0;
    const std::size_t size = bytes.size();
    while (i < size) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        char32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            point = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            // A sequence cut off by the end of the input is invalid; the test also keeps the index
            // below in range.
            if (i + k >= size)
                return false;
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82
            // to 0x20AC, the euro sign.
            point = (point << 6) | (next & 0x3F);
        }
        // Rejects what the lead byte alone cannot rule out: overlong forms (E0 80 80 gives 0),
        // surrogates (ED A0 80 gives 0xD800) and values above U+10FFFF. Two-byte forms need no
        // test, since C2 already starts at 0x80.
        if ((extra == 2 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF)))
            || (extra == 3 && (point < 0x10000 || point > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

// An absent or null member reads as an empty text; a member of another type throws with the
// caller's message.
QString text_member(const json::Json& request, const char* name, const char* invalid)
{
    const auto it = request.find(name);
    if (it == request.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw RequestError(QString::fromLatin1(invalid));
    return json::to_qstring(it->get<std::string>());
}

// A whole number from a number or from a text holding a whole numeral; absent or null is 0.
int int_member(const json::Json& request, const char* name)
{
    const auto it = request.find(name);
    if (it == request.end() || it->is_null())
        return 0;
    // Stays empty for arrays, objects, non-finite numbers and texts that do not parse, all of
    // which end in the error below.
    std::optional<qint64> value;
    if (it->is_number_integer()) {
        value = it->get<qint64>();
    } else if (it->is_number_float()) {
        const double number = it->get<double>();
        if (std::isfinite(number))
            value = qint64(std::trunc(number));
    } else if (it->is_boolean()) {
        value = it->get<bool>() ? 1 : 0;
    } else if (it->is_string()) {
        value = text::parse_int(json::to_qstring(it->get<std::string>()));
    }
    if (!value)
        throw RequestError(QStringLiteral("Invalid integer value for %1.").arg(QString::fromLatin1(name)));
    // Clamping happens in 64 bits, before narrowing, so the result fits an int: 5000000000 becomes
    // 1000000000.
    return int(std::clamp<qint64>(*value, -1000000000, 1000000000));
}

// All or nothing: one item that is not a string rejects the whole list. An empty array is a valid,
// empty list, distinct from the nullopt given for an absent member.
std::optional<QStringList> text_list(const json::Json& request, const char* name)
{
    const auto it = request.find(name);
    if (it == request.end() || !it->is_array())
        return std::nullopt;
    QStringList texts;
    for (const json::Json& item : *it) {
        if (!item.is_string())
            return std::nullopt;
        texts << json::to_qstring(item.get<std::string>());
    }
    return texts;
}

json::Json chunk_list(const std::vector<QString>& chunks)
{
    json::Json list = json::Json::array();
    for (const QString& chunk : chunks)
        list.push_back(json::to_utf8(chunk));
    return list;
}

// Packs the row-major matrix as base64 of 32-bit floats; count and dimensions travel along so that
// the receiver can split the data into rows again.
json::Json embedding_payload(const std::vector<float>& matrix, qsizetype count, int dimensions)
{
    QByteArray bytes(qsizetype(matrix.size() * sizeof(float)), Qt::Uninitialized);
    char* out = bytes.data();
    for (std::size_t i = 0; i < matrix.size(); ++i) {
        std::uint32_t bits = 0;
        // Copies the bit pattern and then emits the lowest byte first, so the output is
        // little-endian whatever the host's byte order. 1.0f, with bits 3F800000, is written as 00
        // 00 80 3F.
        std::memcpy(&bits, &matrix[i], sizeof bits);
        for (int k = 0; k < 4; ++k)
            *out++ = char((bits >> (8 * k)) & 0xFF);
    }
    json::Json payload = json::Json::object();
    payload["embedding_encoding"] = "f32le-base64";
    payload["embedding_count"] = count;
    payload["embedding_dimensions"] = dimensions;
    payload["embedding_data"] = bytes.toBase64().toStdString();
    return payload;
}

// Runs one action and returns its result object; every failure leaves as an exception. An absent
// or null action stays an empty text and falls through to the same error as an unknown one.
json::Json dispatch(SemanticRuntime& runtime, const json::Json& request, bool* shutdown)
{
    const auto action_it = request.find("action");
    QString action;
    if (action_it != request.end() && action_it->is_string())
        action = json::to_qstring(action_it->get<std::string>());
    else if (action_it != request.end() && !action_it->is_null())
        throw RequestError(QStringLiteral("Unknown semantic worker action."));

    json::Json result = json::Json::object();
    if (action == QLatin1String("health")) {
        return runtime.health_payload();
    } else if (action == QLatin1String("embed")) {
        const std::optional<QStringList> texts = text_list(request, "texts");
        if (!texts)
            throw RequestError(QStringLiteral("Invalid embedding input."));
        // Only the exact text "query" selects query embedding; an absent kind or any other value
        // embeds the texts as non-queries.
        const bool query = request.value("kind", json::Json()) == json::Json("query");
        const std::vector<float> matrix = runtime.embed_f32(*texts, query);
        return embedding_payload(matrix, texts->size(), runtime.spec().embedding_dimensions);
    } else if (action == QLatin1String("chunk")) {
        const QString text = text_member(request, "text", "Invalid chunk input.");
        int maximum = int_member(request, "maximum");
        int overlap = int_member(request, "overlap");
        // Zero stands for "not given", so an absent, null or explicit 0 takes the model's own
        // chunk size; the overlap follows the same rule.
        if (maximum == 0)
            maximum = runtime.spec().chunk_tokens;
        if (overlap == 0)
            overlap = runtime.spec().chunk_overlap;
        result["chunks"] = chunk_list(runtime.chunk(text, maximum, overlap));
    } else if (action == QLatin1String("chunk_many")) {
        const std::optional<QStringList> texts = text_list(request, "texts");
        if (!texts)
            throw RequestError(QStringLiteral("Invalid chunk batch input."));
        int maximum = int_member(request, "maximum");
        int overlap = int_member(request, "overlap");
        if (maximum == 0)
            maximum = runtime.spec().chunk_tokens;
        if (overlap == 0)
            overlap = runtime.spec().chunk_overlap;
        json::Json lists = json::Json::array();
        for (const std::vector<QString>& chunks : runtime.chunk_many(*texts, maximum, overlap))
            lists.push_back(chunk_list(chunks));
        result["chunks"] = lists;
    } else if (action == QLatin1String("query_token_stats")) {
        const QueryTokenStats stats = runtime.query_token_stats(
            text_member(request, "text", "Invalid query input."));
        result["characters"] = stats.characters;
        result["tokens"] = stats.tokens;
    } else if (action == QLatin1String("truncate")) {
        const QString text = text_member(request, "text", "Invalid truncate input.");
        int maximum = int_member(request, "maximum");
        if (maximum == 0)
            maximum = DEFAULT_TRUNCATE_TOKENS;
        result["text"] = json::to_utf8(runtime.truncate(text, maximum));
    } else if (action == QLatin1String("shutdown")) {
        result["shutdown"] = true;
        *shutdown = true;
    } else {
        throw RequestError(QStringLiteral("Unknown semantic worker action."));
    }
    return result;
}

// Builds the error counterpart of a successful reply; the id is null when the request could not be
// read as an object.
json::Json failure(const json::Json& id, const QString& message)
{
    json::Json reply = json::Json::object();
    reply["id"] = id;
    reply["ok"] = false;
    reply["error"] = json::to_utf8(text::left(message, MAX_ERROR_CHARACTERS));
    return reply;
}

// Compact JSON escapes line breaks inside strings, so the added newline is the only one and marks
// the end of the reply. The flush matters because standard output to a pipe is buffered, and a
// client waiting for its answer would otherwise not see it.
void write_reply(const json::Json& reply)
{
    std::string line = json::dump(reply, json::DumpOptions::compact(false));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::optional<int> parse_thread_count(const QString& value)
{
    bool ok = false;
    const int threads = value.trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return threads;
}

int health_check(const QString& code, const QString& directory)
{
    const bool debug = qEnvironmentVariable("VELMORAN_DEBUG_SEMANTIC") == QLatin1String("1");
    // A fatal fault inside the inference engine then leaves its call stack on standard error.
    if (debug)
        fault_dump::enable(STDERR_FILENO);
    try {
        SemanticRuntime runtime(code, directory, HEALTH_CHECK_THREADS);
        write_reply(runtime.health_payload());
        return 0;
    } catch (const std::exception& error) {
        print_error(message_of(error));
        if (debug)
            print_error_details(error);
        return 2;
    }
}

// Loads the runtime before reading any request, so a failed start ends with code 2 and no reply.
// End of input and a shutdown request both end with code 0.
int serve(const QString& code, const QString& directory, int threads)
{
    std::unique_ptr<SemanticRuntime> runtime;
    try {
        runtime = std::make_unique<SemanticRuntime>(code, directory, threads);
    } catch (const std::exception& error) {
        print_error(message_of(error));
        return 2;
    }
    // getline allocates this buffer and enlarges it as needed, reusing it for each line; it is
    // freed once after the loop.
    char* buffer = nullptr;
    std::size_t capacity = 0;
    int exit_code = 0;
    std::size_t line_number = 0;
    for (;;) {
        const ssize_t read = ::getline(&buffer, &capacity, stdin);
        if (read < 0)
            break;
        ++line_number;
        // Built with an explicit length, so a NUL byte inside the line does not cut it short.
        const std::string line(buffer, std::size_t(read));
        // Invalid bytes end the whole loop with code 2 and a message naming the line number,
        // without a reply, unlike malformed JSON, which is answered and survived.
        if (!is_valid_utf8(line)) {
            print_error(QStringLiteral("Semantic worker input line %1 is not valid UTF-8.").arg(line_number));
            exit_code = 2;
            break;
        }
        bool shutdown = false;
        // The reply goes out before the flag is tested, so a shutdown request is acknowledged too.
        write_reply(handle_request_line(*runtime, line, &shutdown));
        if (shutdown)
            break;
    }
    std::free(buffer);
    return exit_code;
}

} // namespace

json::Json handle_request_line(SemanticRuntime& runtime, const std::string& line, bool* shutdown)
{
    *shutdown = false;
    json::Json request;
    try {
        request = json::parse(QByteArray::fromStdString(line));
    } catch (const Error& error) {
        return failure(json::Json(), parser_message(error.message()));
    }
    if (!request.is_object())
        return failure(json::Json(), QStringLiteral("Worker request must be a JSON object."));
    // Echoed unchanged, whatever its JSON type, so that the client can match the reply to its
    // request; null when absent.
    const json::Json id = request.value("id", json::Json());
    try {
        json::Json reply = json::Json::object();
        reply["id"] = id;
        reply["ok"] = true;
        reply["result"] = dispatch(runtime, request, shutdown);
        return reply;
    } catch (const std::exception& error) {
        *shutdown = false;
        return failure(id, message_of(error));
    }
}

// Needs the mode followed by two values, the model code and its directory, and returns 2
// otherwise. A fourth argument sets the thread count when serving; a health check ignores it.
int run_cli(const QStringList& arguments)
{
    const bool health = arguments.size() >= 3 && arguments[0] == QLatin1String("--health-check");
    const bool serving = arguments.size() >= 3 && arguments[0] == QLatin1String("--serve");
    if (!health && !serving) {
        print_error(QStringLiteral("Invalid semantic worker arguments."));
        return 2;
    }
    if (health)
        return health_check(arguments[1], arguments[2]);
    int threads = DEFAULT_SERVE_THREADS;
    if (arguments.size() >= 4) {
        const std::optional<int> parsed = parse_thread_count(arguments[3]);
        if (!parsed) {
            print_error(QStringLiteral("The semantic worker thread count must be a whole number."));
            return 2;
        }
        threads = *parsed;
    }
    return serve(arguments[1], arguments[2], threads);
}

} // namespace velmoran::semantic_worker
