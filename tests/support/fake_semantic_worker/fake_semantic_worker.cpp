// A stand-in for `velmoran --semantic-worker --serve` that the worker client tests script. It
// answers the line protocol with made-up vectors and chunks, and misbehaves as
// <model dir>/fake_worker.json asks:
//   "exit_at_start": text          write the text to standard error and exit 3 before serving
//   "start_delay_ms": n            wait that long before serving, as a model being loaded
//   "load_until_gate": true        load until <model dir>/load_gate exists, then log "loaded"
//   "actions": {action: behaviour} for that action: "stall" (never answer), "stall_mid_line"
//                                  (half a reply, then silence), "late_other_id" (another
//                                  request's reply first), "invalid_json", "error" (ok false with
//                                  "error_text"), "result_not_object", "exit" (write
//                                  "stderr_text" after "stderr_padding" letters x, exit 4), or
//                                  "bad_payload:<count|dimensions|encoding|length|alphabet|nan>"
//   "misbehaving_starts": n        only the first n starts misbehave (absent: all)
//   "ignore_shutdown": true        keep serving after "shutdown"
// Every start and request is appended to <model dir>/fake_worker_log.jsonl.

#include "util/json_text.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using velmoran::json::Json;
namespace json = velmoran::json;

namespace {

// Set once in main() before the first log_event() or earlier_starts(), which both build their path
// from it.
QString g_dir;

// The file is opened and closed for each event, so the line is written out by the time this
// returns, even if the process then stalls or exits. The pid lets a reader tell a restarted worker
// from the one before.
void log_event(Json event)
{
    event["pid"] = qint64(::getpid());
    QFile log(QDir(g_dir).filePath(QStringLiteral("fake_worker_log.jsonl")));
    if (log.open(QIODevice::Append))
        log.write(json::dump_bytes(event, json::DumpOptions::compact(false)) + '\n');
}

// Counts a piece of text, not parsed JSON, so it relies on log_event() writing no spaces around
// the colon. A log that does not exist yet means 0.
int earlier_starts()
{
    QFile log(QDir(g_dir).filePath(QStringLiteral("fake_worker_log.jsonl")));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    return int(log.readAll().count("\"event\":\"start\""));
}

// Standard output to a pipe is buffered, so without the flush a reply, or the deliberate half of
// one, would stay here while the client waits.
void write_line(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Standard input is no longer read from here on, so neither a shutdown request nor a closed pipe
// ends the process; it has to be killed.
[[noreturn]] void stall()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Makes a repeatable unit vector for each text: the same text and kind give the same row, while a
// query starts from another hash value and so differs from a passage with the same words.
Json embedding(const Json& texts, bool query, int width)
{
    std::vector<float> values;
    for (const Json& text : texts) {
        std::uint64_t hash = query ? 1469598103934665603ULL : 7809847782465536322ULL;
        // The cast to an unsigned byte keeps characters above 127 from spreading their sign into
        // the upper bits of the hash. Overflow in the multiplication simply wraps.
        for (const char c : text.get<std::string>())
            hash = (hash ^ std::uint8_t(c)) * 1099511628211ULL;
        std::vector<double> row(static_cast<std::size_t>(width));
        double norm = 0;
        for (int i = 0; i < width; ++i) {
            row[std::size_t(i)] = std::cos(double(hash % 1000003) * 0.001 + i * 0.37);
            norm += row[std::size_t(i)] * row[std::size_t(i)];
        }
        // Dividing by the root of the summed squares gives the row length 1.
        for (const double v : row)
            values.push_back(float(v / std::sqrt(norm)));
    }
    // Four bytes for each float: two texts at width 8 take 64 bytes.
    QByteArray bytes(qsizetype(values.size() * 4), Qt::Uninitialized);
    // The bits of each float are stored, not a converted number, and in little-endian order on any
    // host, as the encoding name promises.
    for (std::size_t i = 0; i < values.size(); ++i)
        qToLittleEndian(std::bit_cast<quint32>(values[i]), bytes.data() + 4 * i);
    Json payload = Json::object();
    payload["embedding_encoding"] = "f32le-base64";
    payload["embedding_count"] = texts.size();
    payload["embedding_dimensions"] = width;
    payload["embedding_data"] = bytes.toBase64().toStdString();
    return payload;
}

// Breaks one property and leaves the rest intact, so a rejection can be traced to that fault. The
// payload must come from embedding(), since get_ref() throws when the data is not a string; an
// unknown fault changes nothing.
Json spoil(Json payload, const std::string& fault, int width)
{
    std::string& data = payload["embedding_data"].get_ref<std::string&>();
    // The first two faults alter only the declared numbers, so they disagree with the data: width
    // 8 is declared as 4, for example. The length fault removes one whole base64 group, which
    // leaves decodable but shorter data.
    if (fault == "count")
        payload["embedding_count"] = payload["embedding_count"].get<int>() + 1;
    else if (fault == "dimensions")
        payload["embedding_dimensions"] = width / 2;
    else if (fault == "encoding")
        payload["embedding_encoding"] = "f32be-base64";
    else if (fault == "length")
        data.resize(data.size() - 4);
    else if (fault == "alphabet")
        data[5] = '*';
    else if (fault == "nan") {
        // Replaces the third float, bytes 8 to 11, so the size stays right and only the value is
        // bad. The data must hold at least three floats.
        QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(data));
        qToLittleEndian(std::bit_cast<quint32>(std::nanf("")), bytes.data() + 8);
        data = bytes.toBase64().toStdString();
    }
    return payload;
}

// Builds the well-formed result; main() decides whether it is sent as it is. An unknown action
// gets an empty object.
Json answer(const Json& request, int width, bool* shutdown)
{
    const std::string action = request.value("action", "");
    Json result = Json::object();
    if (action == "embed") {
        return embedding(request["texts"], request.value("kind", "") == "query", width);
    } else if (action == "chunk") {
        // The blank piece after the text lets a test see how the client treats chunks without
        // content.
        result["chunks"] = Json::array({request["text"], " "});
    } else if (action == "chunk_many") {
        result["chunks"] = Json::array();
        for (const Json& text : request["texts"])
            result["chunks"].push_back(Json::array({text, "  ", ""}));
    } else if (action == "truncate") {
        result["text"] = request["text"].get<std::string>().substr(0, std::size_t(request["maximum"].get<int>()));
    } else if (action == "query_token_stats") {
        // Letters and digits count as characters, and runs between spaces as tokens: "ab, c1"
        // gives 4 and 2.
        const QString text = json::to_qstring(request["text"].get<std::string>());
        qint64 characters = 0;
        for (const QChar c : text)
            characters += c.isLetterOrNumber() ? 1 : 0;
        result["characters"] = characters;
        result["tokens"] = text.split(u' ', Qt::SkipEmptyParts).size();
    } else if (action == "health") {
        result["status"] = "ok";
    } else if (action == "shutdown") {
        result["shutdown"] = true;
        *shutdown = true;
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    // Six counts the program name. Argument 3 is the model name and 4 the model folder; 5 is only
    // logged.
    if (argc != 6 || std::string(argv[1]) != "--semantic-worker" || std::string(argv[2]) != "--serve") {
        std::fprintf(stderr, "fake worker: unexpected arguments\n");
        return 2;
    }
    g_dir = QString::fromLocal8Bit(argv[4]);
    Json script = Json::object();
    QFile script_file(QDir(g_dir).filePath(QStringLiteral("fake_worker.json")));
    if (script_file.open(QIODevice::ReadOnly))
        script = json::parse(script_file.readAll());
    // Must come before this start is logged, or the process would count itself.
    const int start = earlier_starts();
    Json start_event = Json::object();
    start_event["event"] = "start";
    start_event["arguments"] = Json::array();
    for (int i = 1; i < argc; ++i)
        start_event["arguments"].push_back(argv[i]);
    const char* profile = std::getenv("VELMORAN_SEMANTIC_RESOURCE_PROFILE");
    start_event["profile"] = profile ? Json(profile) : Json();
    // Logged ahead of any misbehaviour, so that a start which exits at once is still counted by
    // the next one.
    log_event(start_event);

    // With a value of 1, the first process sees 0 earlier starts and misbehaves, while its
    // replacement sees 1 and behaves.
    const bool misbehaving = !script.contains("misbehaving_starts") || start < script["misbehaving_starts"].get<int>();
    if (misbehaving && script.contains("exit_at_start")) {
        std::fprintf(stderr, "%s\n", script["exit_at_start"].get<std::string>().c_str());
        return 3;
    }
    if (misbehaving && script.contains("start_delay_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(script["start_delay_ms"].get<int>()));
    // A load that lasts until the test opens the gate: what must not wait for the load can be
    // shown by order instead of by how long it took.
    if (misbehaving && script.value("load_until_gate", false)) {
        const QString gate = QDir(g_dir).filePath(QStringLiteral("load_gate"));
        while (!QFile::exists(gate))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Json loaded = Json::object();
        loaded["event"] = "loaded";
        log_event(loaded);
    }
    const int width = std::string(argv[3]) == "BGEM3_FP32" || std::string(argv[3]) == "E5L_QINT8" ? 1024 : 8;
    std::string line;
    // The loop also ends when the client closes the pipe, and the worker then exits with 0.
    while (std::getline(std::cin, line)) {
        const Json request = json::parse(QByteArray::fromStdString(line));
        Json event = Json::object();
        event["event"] = "request";
        event["action"] = request.value("action", "");
        // Copied only when present, so the log shows whether the client sent the member at all.
        for (const char* member : {"kind", "maximum", "overlap"})
            if (request.contains(member))
                event[member] = request[member];
        if (request.contains("texts"))
            event["count"] = request["texts"].size();
        // Written before the behaviour is applied, so requests that are never answered appear in
        // the log too.
        log_event(event);

        bool shutdown = false;
        Json reply = Json::object();
        reply["id"] = request["id"];
        reply["ok"] = true;
        reply["result"] = answer(request, width, &shutdown);
        const std::string behaviour = misbehaving && script.contains("actions")
            ? script["actions"].value(request.value("action", ""), "") : "";
        // Serialized before any branch below changes the reply, so this text is the correct
        // answer.
        const std::string text = json::dump(reply, json::DumpOptions::compact(false)) + "\n";
        if (behaviour == "stall") {
            stall();
        } else if (behaviour == "stall_mid_line") {
            write_line(text.substr(0, text.size() / 2));
            stall();
        } else if (behaviour == "late_other_id") {
            // The foreign reply is well formed and differs only in its id, so a client that takes
            // the first line it sees gets caught out.
            Json late = reply;
            late["id"] = std::string(32, '0');
            write_line(json::dump(late, json::DumpOptions::compact(false)) + "\n");
            write_line(text);
        } else if (behaviour == "invalid_json") {
            write_line("{not json\n");
        } else if (behaviour == "error") {
            Json failure = Json::object();
            failure["id"] = request["id"];
            failure["ok"] = false;
            failure["error"] = script.value("error_text", "");
            write_line(json::dump(failure, json::DumpOptions::compact(false)) + "\n");
        } else if (behaviour == "result_not_object") {
            reply["result"] = Json::array({1});
            write_line(json::dump(reply, json::DumpOptions::compact(false)) + "\n");
        } else if (behaviour == "exit") {
            // The padding goes first, which puts the message at the very end of a long error
            // output.
            const std::string padding(std::size_t(script.value("stderr_padding", 0)), 'x');
            std::fprintf(stderr, "%s%s\n", padding.c_str(), script.value("stderr_text", "").c_str());
            return 4;
        } else if (behaviour.rfind("bad_payload:", 0) == 0) {
            // The prefix "bad_payload:" is 12 characters long; what follows names the fault.
            reply["result"] = spoil(reply["result"], behaviour.substr(12), width);
            write_line(json::dump(reply, json::DumpOptions::compact(false)) + "\n");
        } else {
            // Skips both the reply and the exit below, and goes on to the next request.
            if (shutdown && script.value("ignore_shutdown", false))
                continue;
            write_line(text);
        }
        // Reached after the faulty replies as well, so a shutdown answered with an error still
        // ends the process.
        if (shutdown)
            return 0;
    }
    return 0;
}
