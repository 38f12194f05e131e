/*
 * Checks SemanticWorkerClient, which starts a worker process on demand, sends it requests, and
 * replaces or ends it after failures, idleness, cancellation or a change of thread. Most slots run
 * a scripted fake worker: FakeModel writes the script into a temporary model folder, the fake logs
 * its starts and requests there, and the test compares that log with what the client returned. The
 * last slot uses the built program on tiny generated models. Settings are shared through one
 * temporary storage root, so a slot that changes the resource profile affects those after it.
 * Process ids and start counts show whether the same worker was kept.
 */
#include "core/semantic_worker_client.h"

#include "config/config_manager.h"
#include "core/semantic_install_manager.h"
#include "core/windows_subprocess.h"
#include "support/log_capture.h"
#include "support/temp_storage.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <functional>

using namespace velmoran;

namespace {

// Two programs for the same client: the first is driven by a script and can misbehave on request,
// the second is the real application.
const QString FAKE = QStringLiteral(VELMORAN_TEST_FAKE_SEMANTIC_WORKER);
const QString VELMORAN = QStringLiteral(VELMORAN_TEST_BINARY);

// A model folder for the fake worker: its script, and the log of what the worker saw.
class FakeModel {
public:
    // Written before any client exists, because the worker finds its script in the folder it
    // receives as model path. The default empty object asks for no misbehaviour.
    explicit FakeModel(const json::Json& script = json::Json::object())
    {
        QFile file(_dir.filePath(QStringLiteral("fake_worker.json")));
        if (file.open(QIODevice::WriteOnly))
            file.write(json::dump_bytes(script));
    }
    QString path() const { return _dir.path(); }

    // Reads the log afresh on each call, so it can be polled while a worker runs. No log file
    // means that no worker has started yet and gives an empty list. A null kind returns every
    // event.
    std::vector<json::Json> events(const char* kind = nullptr) const
    {
        std::vector<json::Json> out;
        QFile file(_dir.filePath(QStringLiteral("fake_worker_log.jsonl")));
        if (!file.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty()) {
                json::Json event = json::parse(line);
                if (!kind || event["event"] == kind)
                    out.push_back(event);
            }
        return out;
    }
    // "action:count" for every request of the given action (all actions when none).
    QStringList requests(const std::string& action = {}) const
    {
        QStringList out;
        // The number is added only where the log has a count, so a batch of 32 texts reads
        // "embed:32" and a health request just "health".
        for (const json::Json& event : events("request"))
            if (action.empty() || event["action"] == action)
                out << QString::fromStdString(event["action"].get<std::string>())
                           + (event.contains("count") ? QStringLiteral(":%1").arg(event["count"].get<int>()) : QString());
        return out;
    }
    // Counts over the life of the folder, not of one process: after a restart the value is 2,
    // since each worker adds to the same log.
    int starts() const { return int(events("start").size()); }

private:
    QTemporaryDir _dir;
};

// Passes a clock on when a test wants to control time. Without one, monotonic_ms stays an empty
// function.
SemanticWorkerClientEnvironment fake_environment(std::function<qint64()> clock = {})
{
    SemanticWorkerClientEnvironment environment;
    environment.program = FAKE;
    environment.monotonic_ms = std::move(clock);
    return environment;
}

// Gives a cancellation a prefix so that it cannot be mistaken for an ordinary failure with the
// same words. An empty result means that nothing was thrown, which the data tables use as the
// expected value for success.
QString failure_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const SemanticWorkerCancelled& error) {
        return QStringLiteral("cancelled: ") + error.message();
    } catch (const Error& error) {
        return error.message();
    }
    return {};
}

// Euclidean length, summed in double to keep rounding out of the comparisons with 1.
double norm(const EmbeddingVector& vector)
{
    double sum = 0;
    for (const float v : vector)
        sum += double(v) * double(v);
    return std::sqrt(sum);
}

// Whether a child process has exited, reaped or not: a child nobody has waited for yet still
// counts as running for a signal check.
bool has_ended(qint64 pid)
{
    // The stat entry disappears once the parent has collected the child, so a file that cannot be
    // opened counts as ended.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The program name stands in parentheses and may itself contain one, so the search runs from
    // the end. In "42 (worker) Z 1" the last parenthesis is at index 10 and the state letter at
    // 12; Z marks a child that has exited but was not collected.
    const qsizetype name_end = line.lastIndexOf(')');
    return name_end < 0 || line.mid(name_end + 2, 1) == "Z";
}

// Qt's complaints about objects used from the wrong thread, gathered while a test runs.
QMutex g_messages_lock;
// Guarded by the lock above, because Qt calls a message handler on whichever thread raised the
// message.
QStringList g_messages;
// The handler that was active before, kept so that messages still reach the test output and so
// that it can be put back.
QtMessageHandler g_previous_handler = nullptr;

// The lock covers only the append and is released before the message is passed on, so it is not
// held while the previous handler runs.
void collect_messages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker locker(&g_messages_lock);
        g_messages << message;
    }
    if (g_previous_handler)
        g_previous_handler(type, context, message);
}

} // namespace

// The clients built here get their program, clock and processor count through the environment
// argument where a test needs to control them.
class TestSemanticWorkerClient : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    // Holds the generated models for the real worker. Other slots use names that were not created
    // in it as paths that do not exist.
    QTemporaryDir _models;

private Q_SLOTS:
    // Runs before the other slots, which Qt Test skips if a check fails here. The script gets
    // three minutes; a Python that cannot be started also fails the wait.
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        QVERIFY(_models.isValid());
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(VELMORAN_TEST_FIXTURES_DIR "/make_semantic_models.py"),
                      QStringLiteral("models"), _models.path(),
                      QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/semantic_worker/tokenizer.json")});
        QVERIFY(python.waitForFinished(180000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    }

    // Crosses six settings with four processor counts, which makes 24 rows named after both
    // values.
    void settings_decide_profile_and_threads_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("processors");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<int>("threads");
        // Expected threads for 1, 2, 8 and 16 processors.
        const struct Row {
            const char* setting;
            const char* profile;
            int threads[4];
        } rows[] = {
            {"low", "low", {1, 1, 1, 1}},
            {"balanced", "balanced", {1, 1, 4, 6}},
            {"fast", "fast", {1, 2, 8, 8}},
            {" FAST ", "fast", {1, 2, 8, 8}},
            {"turbo", "balanced", {1, 1, 4, 6}},
            {"", "balanced", {1, 1, 4, 6}},
        };
        // The position here matches the position in each row's threads array: "balanced" on 16
        // processors is index 3 and expects 6 threads. The " FAST " row shows that case and
        // surrounding blanks do not matter, and "turbo" that an unknown profile falls back to
        // balanced.
        const int processors[] = {1, 2, 8, 16};
        for (const Row& row : rows)
            for (int i = 0; i < 4; ++i)
                QTest::addRow("'%s' on %d", row.setting, processors[i])
                    << QString::fromUtf8(row.setting) << processors[i] << QString::fromUtf8(row.profile)
                    << row.threads[i];
    }

    void settings_decide_profile_and_threads()
    {
        QFETCH(QString, setting);
        QFETCH(int, processors);
        QFETCH(QString, profile);
        QFETCH(int, threads);
        // The setting has to be stored before the client is constructed below, since the client
        // works out its profile from it.
        update_settings([&](SettingsRecord& record) { record["semantic_resource_profile"] = json::to_utf8(setting); });
        SemanticWorkerClientEnvironment environment;
        environment.processor_count = [processors] { return processors; };
        // No thread count is given, so the client must derive one from the profile and the
        // injected number of processors. The machine running the test has no influence.
        const SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), QString(), std::nullopt, 180000, {}, environment);
        QCOMPARE(client.resource_profile(), profile);
        QCOMPARE(client.threads(), threads);
    }

    // Thread counts are limited to 1 to 8 and timeouts to at least 5000 ms: 0 and -3 become 1, 20
    // becomes 8, and 4999 becomes 5000. Values inside the limits, such as 5 threads or 600000 ms,
    // are kept.
    void construction_clamps_and_defaults()
    {
        update_settings([](SettingsRecord& record) { record["semantic_resource_profile"] = "balanced"; });
        const struct {
            std::optional<int> threads;
            int timeout;
            int expected_threads;
            int expected_timeout;
        } rows[] = {{0, 100, 1, 5000}, {-3, 4999, 1, 5000}, {5, 5000, 5, 5000}, {20, 600000, 8, 600000}};
        for (const auto& row : rows) {
            const SemanticWorkerClient client(SemanticModelCode::BGEM3_FP32, QString(), row.threads, row.timeout);
            QCOMPARE(client.threads(), row.expected_threads);
            QCOMPARE(client.timeout_ms(), row.expected_timeout);
            // Construction alone starts no process; pid 0 means that there is none.
            QCOMPARE(client.worker_pid(), 0);
        }
        // With only a code given, the path comes from the storage root, the code and the model's
        // pinned revision.
        const SemanticWorkerClient client(QStringLiteral("BGEM3_FP32"));
        QCOMPARE(client.model_path(),
                 QDir(_root.path()).filePath(QStringLiteral("data/semantic/models/BGEM3_FP32/")
                                             + model_spec(SemanticModelCode::BGEM3_FP32).revision));
        QCOMPARE(client.spec()->code, SemanticModelCode::BGEM3_FP32);
        // The text form of a code is matched with its case, and an unknown one is rejected when
        // the client is constructed rather than at the first request.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, SemanticWorkerClient(QStringLiteral("e5l_qint8")));
    }

    void child_gets_its_arguments_and_profile()
    {
        // Stored with a blank and a capital on purpose: the child must see the cleaned form "low".
        update_settings([](SettingsRecord& record) { record["semantic_resource_profile"] = " Low"; });
        FakeModel model;
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model.path(), 3, 180000, {}, fake_environment());
        client.health();
        const std::vector<json::Json> starts = model.events("start");
        QCOMPARE(starts.size(), std::size_t(1));
        // The order matters because the worker reads its arguments by position. The thread count
        // travels as text and comes last.
        const json::Json expected = json::Json::array(
            {"--semantic-worker", "--serve", "E5L_QINT8", json::to_utf8(model.path()), "3"});
        QVERIFY2(starts[0]["arguments"] == expected, json::dump(starts[0]["arguments"]).c_str());
        QVERIFY(starts[0]["profile"] == "low");
        // The child reports its own pid, so equality shows that the client tracks the worker
        // itself and not some process in between.
        QCOMPARE(client.worker_pid(), starts[0]["pid"].get<qint64>());
        // The settings outlive this slot, so the profile goes back to balanced for the ones that
        // follow.
        update_settings([](SettingsRecord& record) { record["semantic_resource_profile"] = "balanced"; });
    }

    // What goes over the wire: slices, the duplicate and cache rules, and the sizes sent.
    void requests_are_batched_and_cached()
    {
        FakeModel model;
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model.path(), 1, 180000, {}, fake_environment());
        const SemanticModelSpec& spec = model_spec(SemanticModelCode::E5L_QINT8);

        // Two equal texts in one call are sent once, as the single "embed:1" shows, and the vector
        // is returned for both places.
        const std::vector<EmbeddingVector> twice = client.embed({QStringLiteral("same"), QStringLiteral("same")});
        QCOMPARE(model.requests(), QStringList{QStringLiteral("embed:1")});
        QCOMPARE(twice.size(), std::size_t(2));
        QCOMPARE(twice[0], twice[1]);
        QCOMPARE(twice[0].size(), std::size_t(spec.embedding_dimensions));
        QVERIFY(std::abs(norm(twice[0]) - 1.0) < 1e-5);

        QStringList texts;
        // 33 texts are one more than fits in a request, so they go out as 32 and 1. mid(1) below
        // skips the request made for the duplicate pair.
        for (int i = 0; i < 33; ++i)
            texts << QStringLiteral("text %1").arg(i);
        const std::vector<EmbeddingVector> first = client.embed(texts);
        QCOMPARE(model.requests().mid(1), (QStringList{QStringLiteral("embed:32"), QStringLiteral("embed:1")}));
        // Cached across calls, in input order, with the query flag part of the key.
        const std::vector<EmbeddingVector> again = client.embed({texts[32], QStringLiteral("same"), texts[0]});
        // Still the 3 requests from before, so all three texts came from the cache although the
        // call mixes two earlier ones and changes their order.
        QCOMPARE(model.requests().size(), 3);
        QCOMPARE(again[0], first[32]);
        QCOMPARE(again[2], first[0]);
        const std::vector<EmbeddingVector> query = client.embed({texts[0]}, true);
        // texts[0] is cached as a passage, yet asking for it as a query costs a fourth request and
        // gives another vector.
        QCOMPARE(model.requests().size(), 4);
        QVERIFY(query[0] != first[0]);
        QVERIFY(model.events("request").back()["kind"] == "query");

        // embed_array never uses the cache and keeps the rows in order.
        const EmbeddingMatrix matrix = client.embed_array(texts.mid(0, 3));
        QCOMPARE(matrix.rows, 3);
        QCOMPARE(matrix.columns, spec.embedding_dimensions);
        // row(2) points at the first value of the third row, and one row has as many values as
        // there are columns. The texts were cached already, so the fifth request below shows that
        // this call went past the cache.
        QCOMPARE(EmbeddingVector(matrix.row(2), matrix.row(2) + matrix.columns), first[2]);
        QCOMPARE(model.requests().size(), 5);
        // No texts give no rows, but the column count stays valid for callers that append or check
        // shapes.
        const EmbeddingMatrix empty = client.embed_array({});
        QCOMPARE(empty.rows, 0);
        QCOMPARE(empty.columns, spec.embedding_dimensions);
        QVERIFY(client.embed({}).empty());

        // close() empties the cache: the text is sent again.
        client.close();
        QCOMPARE(client.worker_pid(), 0);
        client.embed({QStringLiteral("same")});
        // Only the shutdown and the new request follow the first five entries, which also proves
        // that the two empty calls above sent nothing. The second start belongs to this embed.
        QCOMPARE(model.requests().mid(5), (QStringList{QStringLiteral("shutdown"), QStringLiteral("embed:1")}));
        QCOMPARE(model.starts(), 2);

        QStringList paragraphs;
        // 65 paragraphs against a limit of 64 per request, hence the sizes 64 and 1. The groups of
        // both requests must be joined again in input order, one group per paragraph.
        for (int i = 0; i < 65; ++i)
            paragraphs << QStringLiteral("paragraph %1").arg(i);
        const std::vector<QStringList> groups = client.chunk_many(paragraphs);
        QCOMPARE(model.requests("chunk_many"),
                 (QStringList{QStringLiteral("chunk_many:64"), QStringLiteral("chunk_many:1")}));
        QCOMPARE(groups.size(), std::size_t(65));
        QCOMPARE(groups[64], QStringList{QStringLiteral("paragraph 64")}); // blank chunks dropped
        QVERIFY(client.chunk_many({}).empty());
        // The count is unchanged, so the empty list was answered without a request.
        QCOMPARE(model.requests("chunk_many").size(), 2);
        QCOMPARE(client.chunk(QStringLiteral("one text")), QStringList{QStringLiteral("one text")});
        for (const json::Json& event : model.events("request"))
            if (event["action"] == "chunk" || event["action"] == "chunk_many") {
                // The chunk sizes come from the model's spec; the callers above did not pass any.
                QVERIFY(event["maximum"] == spec.chunk_tokens);
                QVERIFY(event["overlap"] == spec.chunk_overlap);
            }

        QCOMPARE(client.truncate(QStringLiteral("abcdef"), 100000), QStringLiteral("abcdef"));
        // A limit of 100000 is lowered to 512 before it is sent. A limit of 0 still yields one
        // character from the fake, and leaving the limit out sends 64.
        QVERIFY(model.events("request").back()["maximum"] == 512);
        QCOMPARE(client.truncate(QStringLiteral("abcdef"), 0), QStringLiteral("a"));
        QCOMPARE(client.truncate(QStringLiteral("abcdef")), QStringLiteral("abcdef"));
        QVERIFY(model.events("request").back()["maximum"] == 64);
        // Characters leaves out the hyphen and the blank. The fake reports 2 tokens for this text,
        // so the number says nothing about the real tokenizer.
        const WorkerQueryTokenStats stats = client.query_token_stats(QStringLiteral("a-b c"));
        QCOMPARE(stats.characters, 3);
        QCOMPARE(stats.tokens, 2);
        QVERIFY(client.health()["status"] == "ok");
        // Everything since the close was served by the second process.
        QCOMPARE(model.starts(), 2);
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("expected");
        // Tells whether the client may go on with the same process. Rows that expect a lost
        // process set misbehaving_starts to 1, so that the replacement behaves and can answer the
        // follow-up. An empty expected text means that the health request succeeds, as when a
        // stray reply with another id has to be skipped.
        QTest::addColumn<bool>("process_kept");
        // The health request misbehaves; the follow-up query_token_stats must be answered.
        QTest::newRow("late reply with another id")
            << QByteArray(R"({"actions":{"health":"late_other_id"}})") << QString() << true;
        QTest::newRow("invalid JSON") << QByteArray(R"({"actions":{"health":"invalid_json"}})")
                                      << QStringLiteral("Worker emitted invalid JSON.") << true;
        QTest::newRow("worker's error") << QByteArray(R"({"actions":{"health":"error"},"error_text":"Model said no."})")
                                        << QStringLiteral("Model said no.") << true;
        QTest::newRow("empty error") << QByteArray(R"({"actions":{"health":"error"}})")
                                     << QStringLiteral("Worker failed.") << true;
        QTest::newRow("result not an object") << QByteArray(R"({"actions":{"health":"result_not_object"}})")
                                              << QStringLiteral("Worker returned an invalid response.") << true;
        // What the worker wrote to standard error is added after the fixed sentence, so the reader
        // learns why it ended.
        QTest::newRow("died with a message")
            << QByteArray(R"({"actions":{"health":"exit"},"stderr_text":"Not enough memory.","misbehaving_starts":1})")
            << QStringLiteral("Semantic worker stopped unexpectedly. Not enough memory.") << false;
        // Only the last 1000 characters of a long standard error are shown.
        QTest::newRow("died after long output")
            << QByteArray(R"({"actions":{"health":"exit"},"stderr_padding":200000,"stderr_text":"the end","misbehaving_starts":1})")
            << QStringLiteral("Semantic worker stopped unexpectedly. ") + QString(993, u'x') + QStringLiteral("the end")
            << false;
        // Here the worker ends before it reads a request, yet the client reports it in the same
        // form as a death in the middle of one.
        QTest::newRow("failed at start")
            << QByteArray(R"({"exit_at_start":"Could not load the model.","misbehaving_starts":1})")
            << QStringLiteral("Semantic worker stopped unexpectedly. Could not load the model.") << false;
        // These rows last as long as the client's timeout, which the test sets to 5000 ms, the
        // smallest value it accepts.
        QTest::newRow("stalled") << QByteArray(R"({"actions":{"health":"stall"},"misbehaving_starts":1})")
                                 << QStringLiteral("Semantic worker request timed out.") << false;
        // The abandoned half line must not reach the next request's reply.
        QTest::newRow("stalled mid line")
            << QByteArray(R"({"actions":{"health":"stall_mid_line"},"misbehaving_starts":1})")
            << QStringLiteral("Semantic worker request timed out.") << false;
    }

    void failures()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, expected);
        QFETCH(bool, process_kept);
        FakeModel model(json::parse(script));
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model.path(), 1, 5000, {}, fake_environment());
        // For the row with long output the expected tail is 993 padding characters plus the 7 of
        // "the end", exactly 1000.
        QCOMPARE(failure_of([&] { client.health(); }), expected);
        QVERIFY(!model.events("start").empty());
        // Taken from the log because the client already reports 0 when it has given the process
        // up.
        const qint64 first_pid = model.events("start").front()["pid"].get<qint64>();
        // Compares two truth values: the client must still hold the first pid exactly when the row
        // says that the process is kept.
        QCOMPARE(client.worker_pid() == first_pid, process_kept);
        if (!process_kept) {
            QCOMPARE(client.worker_pid(), 0);
            QTRY_VERIFY_WITH_TIMEOUT(!is_process_running(first_pid), 3000);
        }
        // Proves that the client recovered. After a kept process this also shows that no leftover
        // reply is taken for the answer to the new request.
        const WorkerQueryTokenStats stats = client.query_token_stats(QStringLiteral("two words"));
        QCOMPARE(stats.tokens, 2);
        // One start when the first process survived, two when it had to be replaced.
        QCOMPARE(model.starts(), process_kept ? 1 : 2);
    }

    void invalid_payload_is_retried_once_data()
    {
        QTest::addColumn<QString>("fault");
        // Each name becomes its own row and is later appended to the behaviour, as in
        // "bad_payload:nan".
        for (const char* fault : {"count", "dimensions", "encoding", "length", "alphabet", "nan"})
            QTest::newRow(fault) << QString::fromLatin1(fault);
    }

    void invalid_payload_is_retried_once()
    {
        QFETCH(QString, fault);
        const std::string behaviour = "bad_payload:" + fault.toStdString();
        {
            // Only the first process sends the faulty payload. The client shuts it down, starts a
            // second one and sends the whole batch again, and the caller notices nothing.
            FakeModel model(json::Json{{"actions", {{"embed", behaviour}}}, {"misbehaving_starts", 1}});
            SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model.path(), 1, 180000, {}, fake_environment());
            const std::vector<EmbeddingVector> vectors = client.embed({QStringLiteral("a"), QStringLiteral("b")});
            QCOMPARE(vectors.size(), std::size_t(2));
            QCOMPARE(model.requests(), (QStringList{QStringLiteral("embed:2"), QStringLiteral("shutdown"),
                                                    QStringLiteral("embed:2")}));
            QCOMPARE(model.starts(), 2);
        }
        {
            // Without misbehaving_starts the second process is faulty as well. Exactly two
            // attempts are made before the error is raised, so a broken worker cannot cause an
            // endless loop.
            FakeModel model(json::Json{{"actions", {{"embed", behaviour}}}});
            SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model.path(), 1, 180000, {}, fake_environment());
            QCOMPARE(failure_of([&] { client.embed_array({QStringLiteral("a")}); }),
                     QStringLiteral("Worker returned invalid embeddings."));
            QCOMPARE(model.requests("embed").size(), 2);
            QCOMPARE(model.starts(), 2);
        }
    }

    // Other failures are not retried.
    void model_errors_are_not_retried()
    {
        // An error the worker reports itself is a valid answer and would only be repeated. One
        // request and no shutdown in the log show that neither a retry nor a restart took place.
        FakeModel model(json::Json{{"actions", {{"embed", "error"}}}, {"error_text", "Out of memory."}});
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model.path(), 1, 180000, {}, fake_environment());
        QCOMPARE(failure_of([&] { client.embed({QStringLiteral("a")}); }), QStringLiteral("Out of memory."));
        QCOMPARE(model.requests(), QStringList{QStringLiteral("embed:1")});
    }

    void nothing_starts_without_model_or_program()
    {
        const QString missing = _models.filePath(QStringLiteral("not_there"));
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), missing, 1, 180000, {}, fake_environment());
        // Written out instead of using failure_of because the exception type matters here, and
        // that helper returns only the message.
        try {
            client.health();
            QFAIL("no error");
        } catch (const SemanticInstallError& error) {
            QCOMPARE(error.message(), QStringLiteral("The selected semantic model is not installed."));
        }
        QCOMPARE(client.worker_pid(), 0);

        FakeModel model;
        // The model folder exists this time, so the program is the only thing missing and the
        // general start error is expected.
        SemanticWorkerClientEnvironment environment;
        environment.program = _models.filePath(QStringLiteral("no_such_program"));
        SemanticWorkerClient broken(QStringLiteral("E5L_QINT8"), model.path(), 1, 180000, {}, environment);
        QCOMPARE(failure_of([&] { broken.health(); }), QStringLiteral("Could not start the semantic worker process."));
        QCOMPARE(broken.worker_pid(), 0);
    }

    void cancellation()
    {
        FakeModel model(json::Json{{"actions", {{"health", "stall"}}}, {"misbehaving_starts", 1}});
        // Starts as true, so the first two calls meet an owner that has already cancelled.
        std::atomic<bool> stop{true};
        QElapsedTimer clock;
        clock.start();
        // The timeout is far longer than the test should take, so a timeout cannot be mistaken for
        // the cancellation.
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model.path(), 1, 180000,
                                    [&] { return stop.load(); }, fake_environment());
        // Asked before anything is sent: no process.
        QCOMPARE(failure_of([&] { client.health(); }), QStringLiteral("cancelled: Semantic worker request was cancelled."));
        QCOMPARE(model.starts(), 0);
        QCOMPARE(failure_of([&] { client.embed({QStringLiteral("a")}); }),
                 QStringLiteral("cancelled: Semantic worker request was cancelled."));

        stop = false;
        // Cancels once the worker has the request (a busy machine may take a while to start it).
        QThread* canceller = QThread::create([&] {
            // Waits for the request to appear in the log, so that the cancellation hits a request
            // in progress. The 60-second bound, counted from the start of the slot, keeps the
            // thread from running forever if the worker does not get that far.
            while (model.requests().isEmpty() && clock.elapsed() < 60000)
                QThread::msleep(20);
            stop = true;
        });
        canceller->start();
        QCOMPARE(failure_of([&] { client.health(); }), QStringLiteral("cancelled: Semantic worker request was cancelled."));
        // The thread must have ended before it is deleted; Qt aborts the program when a running
        // QThread is destroyed.
        canceller->wait();
        delete canceller;
        QVERIFY(!model.events("start").empty());
        const qint64 first_pid = model.events("start").front()["pid"].get<qint64>();
        // The process has to be gone by the time the call returns, so no waiting macro is used
        // here.
        QVERIFY(!is_process_running(first_pid));
        QCOMPARE(client.worker_pid(), 0);
        // A cancellation does not spoil the client. The next request starts a second worker, which
        // behaves because only the first start was told to stall.
        stop = false;
        QVERIFY(client.health()["status"] == "ok");
        QCOMPARE(model.starts(), 2);
    }

    // A worker started ahead of its first request loads while its owner works: starting it waits
    // for no model, and that request is served by the same process.
    void prepared_worker_serves_the_first_request()
    {
        // The fake keeps loading until a file named load_gate appears in its folder, which lets
        // the test decide when loading ends.
        FakeModel model(json::Json{{"load_until_gate", true}});
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model.path(), 1, 180000, {}, fake_environment());
        client.prepare();
        const qint64 pid = client.worker_pid();
        QVERIFY(pid != 0);
        // A second prepare must find the running worker and leave it alone, so the pid stays the
        // same.
        client.prepare();
        QCOMPARE(client.worker_pid(), pid);
        // The worker cannot finish loading before the gate opens, so both calls returned while
        // it was still loading.
        QVERIFY(model.events("loaded").empty());
        // Opening for writing creates the file, and that alone opens the gate; nothing is written
        // to it.
        QVERIFY(QFile(QDir(model.path()).filePath(QStringLiteral("load_gate"))).open(QIODevice::WriteOnly));
        QVERIFY(client.health()["status"] == "ok");
        QCOMPARE(client.worker_pid(), pid);
        QCOMPARE(model.starts(), 1);
        // Once it has answered, closing it is orderly again.
        client.close();
        // Prepare appears nowhere in the log: it starts the process but sends no request.
        QCOMPARE(model.requests(), (QStringList{QStringLiteral("health"), QStringLiteral("shutdown")}));
    }

    // A prepared worker that was never asked anything is still loading: a close, whether its owner
    // cancelled or simply finished early, ends it at once instead of waiting for the load.
    void closing_a_prepared_worker_ends_it_at_once_data()
    {
        // Both ways of giving up must lead to the same quick end, so they share one test body.
        QTest::addColumn<bool>("cancel");
        QTest::newRow("owner finished") << false;
        QTest::newRow("owner cancelled") << true;
    }
    void closing_a_prepared_worker_ends_it_at_once()
    {
        QFETCH(bool, cancel);
        // The load never ends, so only a kill ends this worker; an orderly close would first
        // wait out the shutdown and say it was ignored.
        FakeModel model(json::Json{{"load_until_gate", true}});
        std::atomic<bool> stop{false};
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model.path(), 1, 180000,
                                    [&] { return stop.load(); }, fake_environment());
        // Capturing begins before the worker starts, so a message about an ignored shutdown cannot
        // be missed.
        test::LogCapture logs;
        client.prepare();
        const qint64 pid = client.worker_pid();
        QVERIFY(pid != 0);
        // Waits until the fake has logged its start, so that the close meets a worker that is
        // loading and not one that is still being launched.
        QTRY_COMPARE_WITH_TIMEOUT(model.starts(), 1, 20000);
        // The cancelled request fails before it is sent, and the request list at the end is
        // therefore empty in both rows.
        if (cancel) {
            stop = true;
            QCOMPARE(failure_of([&] { client.health(); }),
                     QStringLiteral("cancelled: Semantic worker request was cancelled."));
        }
        client.close();
        QVERIFY2(!logs.mentions(QStringLiteral("ignored shutdown")), qPrintable(logs.lines.join(u'\n')));
        QVERIFY(!is_process_running(pid));
        QCOMPARE(client.worker_pid(), 0);
        // Not even a shutdown was sent, which would have had to wait for a load that does not end.
        QVERIFY(model.requests().isEmpty());

        // Nothing starts once the owner has cancelled.
        stop = true;
        // With a cancelled owner prepare returns quietly: it throws nothing and the start count
        // stays at 1.
        client.prepare();
        QCOMPARE(client.worker_pid(), 0);
        QCOMPARE(model.starts(), 1);
    }

    // Whatever keeps a worker from starting fails its first request with the same message whether
    // or not it was started ahead; starting ahead raises nothing.
    void start_failures_surface_at_the_first_request_data()
    {
        // Names what is broken: the model folder, the program, or the loading inside a worker that
        // did start. Only the last one leaves a start in the log, hence 1 instead of 0.
        QTest::addColumn<QString>("problem");
        QTest::addColumn<bool>("prepared");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("starts");
        // Three problems, each with and without starting ahead, give six rows. The expected
        // message is the same within each pair.
        for (const bool prepared : {false, true}) {
            const char* how = prepared ? "prepared" : "on request";
            QTest::addRow("model missing, %s", how)
                << QStringLiteral("model") << prepared
                << QStringLiteral("The selected semantic model is not installed.") << 0;
            QTest::addRow("program missing, %s", how)
                << QStringLiteral("program") << prepared
                << QStringLiteral("Could not start the semantic worker process.") << 0;
            QTest::addRow("model fails to load, %s", how)
                << QStringLiteral("load") << prepared
                << QStringLiteral("Semantic worker stopped unexpectedly. Could not load the model.") << 1;
        }
    }
    void start_failures_surface_at_the_first_request()
    {
        QFETCH(QString, problem);
        QFETCH(bool, prepared);
        QFETCH(QString, expected);
        QFETCH(int, starts);
        // All rows use the same script. It has no effect where the folder or the program is
        // missing, because then no fake worker runs to read it.
        FakeModel model(json::Json{{"exit_at_start", "Could not load the model."}, {"misbehaving_starts", 1}});
        SemanticWorkerClientEnvironment environment = fake_environment();
        if (problem == QLatin1String("program"))
            environment.program = _models.filePath(QStringLiteral("no_such_program"));
        const QString path = problem == QLatin1String("model") ? _models.filePath(QStringLiteral("not_there"))
                                                                : model.path();
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), path, 1, 180000, {}, environment);
        if (prepared) {
            client.prepare();
            if (problem == QLatin1String("load")) {
                // It has ended before anything was asked of it.
                const qint64 pid = client.worker_pid();
                // The process did start, so prepare has a pid to show even though loading is about
                // to fail.
                QVERIFY(pid != 0);
                // has_ended is needed here: the client has not yet collected the dead child, and a
                // signal check would still call it running.
                QTRY_VERIFY_WITH_TIMEOUT(has_ended(pid), 20000);
            } else {
                // Prepare could not start anything and kept quiet about it; the reason must come
                // out with the request below.
                QCOMPARE(client.worker_pid(), 0);
            }
        }
        QCOMPARE(failure_of([&] { client.health(); }), expected);
        QCOMPARE(client.worker_pid(), 0);
        QCOMPARE(model.starts(), starts);
        if (problem == QLatin1String("load")) {
            // The next request starts a worker that loads.
            QVERIFY(client.health()["status"] == "ok");
            // The failure belonged to the first start only, so the client did not remember it as
            // permanent.
            QCOMPARE(model.starts(), 2);
        }
    }

    void idle_worker_is_replaced()
    {
        FakeModel model;
        // The client reads this variable through a reference, so adding to it moves the client's
        // clock without any real waiting.
        qint64 now = 1000000;
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model.path(), 1, 180000, {},
                                    fake_environment([&] { return now; }));
        client.embed({QStringLiteral("kept")});
        const qint64 first = client.worker_pid();
        // One millisecond short of the 180000 ms at which a worker counts as idle, so the close is
        // refused and the same process answers the health request.
        now += 179999;
        QVERIFY(!client.close_if_idle());
        client.health();
        QCOMPARE(client.worker_pid(), first);
        // Counted from the health request, not from the first embed: a request restarts the idle
        // time. Exactly 180000 ms is already enough, so the limit itself is included.
        now += 180000;
        client.embed({QStringLiteral("new")});
        QVERIFY(client.worker_pid() != first);
        // The old worker was asked to shut down (it had no reason to be killed), and the idle
        // close emptied the cache, so the first text is embedded again.
        client.embed({QStringLiteral("kept")});
        // The shutdown comes directly before the embed that found the worker idle, so the check is
        // made as part of a request and not by a timer.
        QCOMPARE(model.requests(), (QStringList{QStringLiteral("embed:1"), QStringLiteral("health"),
                                                QStringLiteral("shutdown"), QStringLiteral("embed:1"),
                                                QStringLiteral("embed:1")}));
        QVERIFY(model.events("request")[2]["pid"] == first);
        QVERIFY(!is_process_running(first));
        now += 180000;
        // Returns true only when it closed something; the second call below finds no worker and
        // returns false.
        QVERIFY(client.close_if_idle());
        QCOMPARE(client.worker_pid(), 0);
        QVERIFY(!client.close_if_idle());
    }

    void close_kills_a_worker_that_ignores_shutdown()
    {
        FakeModel model(json::Json{{"ignore_shutdown", true}});
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model.path(), 1, 180000, {}, fake_environment());
        client.health();
        const qint64 pid = client.worker_pid();
        // Held in an optional so that one capture can be ended and a fresh one begun within the
        // slot.
        std::optional<test::LogCapture> logs(std::in_place);
        client.close();
        // The worker was asked first and killed only after its shutdown wait ran out.
        QVERIFY(logs->mentions(QStringLiteral("ignored shutdown")));
        QVERIFY(!is_process_running(pid));
        // The log holds the request to shut down, so the fake did receive it and chose not to
        // obey.
        QCOMPARE(model.requests(), (QStringList{QStringLiteral("health"), QStringLiteral("shutdown")}));
        client.health();
        QCOMPARE(model.starts(), 2);

        // Once its owner has cancelled, the close does not wait for the worker's orderly exit.
        std::atomic<bool> cancel{false};
        // Uses the same folder as the first client, so both write to one log and the counts at the
        // end cover both.
        SemanticWorkerClient cancelling(QStringLiteral("E5L_QINT8"), model.path(), 1, 180000,
                                        [&] { return cancel.load(); }, fake_environment());
        cancelling.health();
        const qint64 cancelled_pid = cancelling.worker_pid();
        cancel = true;
        // Starts an empty capture; otherwise the message from the first client's close would still
        // be found.
        logs.emplace();
        cancelling.close();
        QVERIFY2(!logs->mentions(QStringLiteral("ignored shutdown")), qPrintable(logs->lines.join(u'\n')));
        logs.reset();
        QVERIFY(!is_process_running(cancelled_pid));
        QCOMPARE(cancelling.worker_pid(), 0);
        // The single shutdown is the first client's. The cancelled one ended its worker without
        // asking.
        QCOMPARE(model.requests().count(QStringLiteral("shutdown")), 1);
    }

    // No embedding work holds the event loop's thread, and a client moves between threads without
    // Qt objects being used from a thread that does not own them.
    void event_loop_stays_free_and_threads_switch()
    {
        // Without misbehaving_starts the stall has no end, so only the cancellation can release
        // the waiting thread.
        FakeModel stalled(json::Json{{"actions", {{"health", "stall"}}}});
        std::atomic<bool> stop{false};
        SemanticWorkerClient waiting(QStringLiteral("E5L_QINT8"), stalled.path(), 1, 180000,
                                     [&] { return stop.load(); }, fake_environment());
        std::atomic<bool> done{false};
        QString failure;
        // The text is written by this thread and read only after wait() below, so it needs no
        // lock. The flag is read while the thread runs and is therefore atomic.
        QThread* worker_thread = QThread::create([&] {
            failure = failure_of([&] { waiting.health(); });
            done = true;
        });
        worker_thread->start();
        // Once the worker holds the request it never answers, this thread's timer keeps firing
        // while the other thread waits: shown by counting ticks, not by how late they came.
        QTRY_VERIFY_WITH_TIMEOUT(stalled.requests() == QStringList{QStringLiteral("health")}, 60000);
        int ticks = 0;
        QTimer timer;
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, &timer, [&] { ++ticks; });
        timer.start();
        // The macro runs the event loop while it waits, and that is what lets the timer fire. 25
        // ticks at 10 ms are about a quarter of a second of free running.
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 25, 60000);
        // The request must still be open here, or the ticks would not have been counted during the
        // wait.
        QVERIFY(!done.load());
        stop = true;
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 60000);
        timer.stop();
        worker_thread->wait();
        delete worker_thread;
        QCOMPARE(failure, QStringLiteral("cancelled: Semantic worker request was cancelled."));

        FakeModel model;
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model.path(), 1, 180000, {}, fake_environment());
        {
            QMutexLocker locker(&g_messages_lock);
            g_messages.clear();
        }
        // Installed only around the part that moves the client between threads, and put back
        // before the results are checked.
        g_previous_handler = qInstallMessageHandler(collect_messages);
        qint64 first_pid = 0;
        qint64 second_pid = 0;
        EmbeddingVector first_vector;
        EmbeddingVector second_vector;
        // The client was constructed on the main thread, so even this first use comes from another
        // one. The second request stays on the same thread and reuses its worker.
        QThread* one = QThread::create([&] {
            first_vector = client.embed_array({QStringLiteral("a")}).values;
            first_pid = client.worker_pid();
            client.health();
        });
        one->start();
        // Each thread is waited for before the next one touches the client, so the calls follow
        // one another and do not overlap.
        one->wait();
        // The first thread keeps an event loop running while the second takes over.
        QThread looping;
        looping.start();
        QObject context;
        context.moveToThread(&looping);
        // The context object lives on the looping thread, so the function runs there, and the
        // blocking connection holds the main thread until it is done.
        QMetaObject::invokeMethod(&context, [&] { client.health(); }, Qt::BlockingQueuedConnection);
        const qint64 looping_pid = client.worker_pid();
        QThread* two = QThread::create([&] {
            // embed_array does not use the cache, so this vector really comes from another process
            // than the first one.
            second_vector = client.embed_array({QStringLiteral("a")}).values;
            second_pid = client.worker_pid();
        });
        two->start();
        two->wait();
        // The main thread takes over last, by closing.
        client.close();
        qInstallMessageHandler(g_previous_handler);
        // Ends the event loop and waits for the thread, since the QThread object is destroyed at
        // the end of the slot.
        looping.quit();
        looping.wait();
        delete one;
        delete two;

        QVERIFY(first_pid != 0 && looping_pid != 0 && second_pid != 0);
        // Each change of thread replaces the worker, because a QProcess cannot be used from a
        // thread that does not own it. Three threads made requests, so three starts are expected;
        // the closing main thread adds none.
        QVERIFY(first_pid != looping_pid && looping_pid != second_pid);
        QCOMPARE(second_vector, first_vector);
        for (const qint64 pid : {first_pid, looping_pid, second_pid})
            QVERIFY(!is_process_running(pid));
        QCOMPARE(model.starts(), 3);
        // Holds the lock for the final look at the list, like every other access to it.
        QMutexLocker locker(&g_messages_lock);
        QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(u'\n')));
    }

    // The real worker of the built program on the tiny test models.
    void real_worker_serves_every_operation()
    {
        // No clock is set here, and the program is the real one, so this slot covers the actual
        // exchange between client and worker.
        SemanticWorkerClientEnvironment environment;
        environment.program = VELMORAN;
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), _models.filePath(QStringLiteral("mean")), 2, 180000,
                                    {}, environment);
        const std::vector<EmbeddingVector> vectors = client.embed(
            {QStringLiteral("alpha beta"), QStringLiteral("alpha beta"), QStringLiteral("gamma delta")}, true);
        QCOMPARE(vectors.size(), std::size_t(3));
        // The duplicate gets the same vector, while a different text must get another one.
        QCOMPARE(vectors[0], vectors[1]);
        QVERIFY(vectors[0] != vectors[2]);
        for (const EmbeddingVector& vector : vectors) {
            QCOMPARE(vector.size(), std::size_t(1024));
            QVERIFY(std::abs(norm(vector) - 1.0) < 1e-4);
        }
        const EmbeddingMatrix passages = client.embed_array({QStringLiteral("alpha beta")});
        QCOMPARE(passages.rows, 1);
        // The same text embedded as a passage must differ from the query vector above, so the
        // query flag reaches the real model.
        QVERIFY(EmbeddingVector(passages.row(0), passages.row(0) + 1024) != vectors[0]);
        const std::vector<QStringList> groups = client.chunk_many(
            {QStringLiteral("alpha beta. gamma delta."), QStringLiteral("   "), QStringLiteral("delta")});
        QCOMPARE(groups.size(), std::size_t(3));
        QVERIFY(!groups[0].isEmpty());
        // The blank text keeps its place with an empty group, so the third group still belongs to
        // "delta".
        QVERIFY(groups[1].isEmpty());
        QCOMPARE(client.chunk(QStringLiteral("delta")), QStringList{QStringLiteral("delta")});
        QCOMPARE(client.truncate(QStringLiteral("alpha beta gamma"), 100000), QStringLiteral("alpha beta gamma"));
        // 5 letters and 4 letters make 9; the blank is not counted.
        QCOMPARE(client.query_token_stats(QStringLiteral("alpha beta")).characters, 9);
        QVERIFY(client.health().is_object());
        const qint64 pid = client.worker_pid();
        client.close();
        QVERIFY(!is_process_running(pid));

        // A model that cannot be loaded: the worker's own message ends the error.
        QTemporaryDir empty;
        QProcess direct;
        // Runs the program by hand on an empty folder to learn its message, so that the test needs
        // no copy of the wording. It ends by itself although its input stays open.
        direct.start(VELMORAN, {QStringLiteral("--semantic-worker"), QStringLiteral("--serve"),
                                QStringLiteral("E5L_QINT8"), empty.path(), QStringLiteral("1")});
        QVERIFY(direct.waitForFinished(60000));
        // Surrounding whitespace is removed because the client's error is expected to end with the
        // bare message.
        const QString message = text::strip(QString::fromUtf8(direct.readAllStandardError()));
        QVERIFY(!message.isEmpty());
        SemanticWorkerClient broken(QStringLiteral("E5L_QINT8"), empty.path(), 1, 180000, {}, environment);
        QCOMPARE(failure_of([&] { broken.embed({QStringLiteral("alpha")}); }),
                 QStringLiteral("Semantic worker stopped unexpectedly. ") + message);
    }
};

QTEST_GUILESS_MAIN(TestSemanticWorkerClient)
#include "test_semantic_worker_client.moc"
