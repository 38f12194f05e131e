/*
 * Checks the semantic worker at two levels: SemanticRuntime and cut_chunks are called inside the
 * test process, and the built program is run as a child that answers one JSON line per request. A
 * Python script first writes small ONNX models and reference vectors into a temporary folder,
 * which the slots then share read-only. In-process results are compared with the references, and
 * the child's embedding bytes with an in-process runtime. The slots run in declaration order, and
 * the first one must stay first because it asserts that the ONNX Runtime library is not yet mapped
 * into this process. Worker kills its child on destruction, so a check that returns early leaves
 * no process behind.
 */
#include "core/semantic_worker.h"

#include "util/json_text.h"
#include "util/text.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>

using namespace velmoran;
using namespace velmoran::semantic_worker;

// nlohmann values confuse QCOMPARE's overloads; compare them directly and show the actual value.
#define JSON_COMPARE(actual, expected) \
    QVERIFY2((actual) == (expected), json::dump(actual, json::DumpOptions::compact(false)).c_str())

namespace {

const QString LIBRARY = QStringLiteral(VELMORAN_TEST_ONNXRUNTIME_LIBRARY);

// Sets only the library path and leaves the other fields at their defaults. Tests that need a
// certain amount of free memory take this value and replace available_memory.
RuntimeEnvironment environment()
{
    RuntimeEnvironment env;
    env.library_path = LIBRARY;
    return env;
}

// Looks for the library's file name among this process's memory mappings, which is how Linux shows
// a loaded shared object.
bool library_mapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libonnxruntime");
}

// Turns a thrown Error into its message so that failures can be compared as strings. The fixed
// text for the no-error case makes a missing failure show up as a plain mismatch; exceptions of
// other types pass through to Qt Test.
QString runtime_error(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& error) {
        return error.message();
    }
    return QStringLiteral("(no error)");
}

// Adds in double so that rounding over 1024 floats stays far below the 1e-6 tolerances. For unit
// vectors the result is their cosine, and for a vector with itself its squared length. b must be
// at least as long as a.
double dot(const std::vector<float>& a, const std::vector<float>& b)
{
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += double(a[i]) * double(b[i]);
    return sum;
}

// Returns the largest difference at a single position, not an average, so one wrong component is
// enough to fail. A vector shorter than the reference gives 1e9, which exceeds every tolerance
// used here.
double max_difference(const std::vector<float>& a, const json::Json& expected)
{
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(double(a[i]) - expected[i].get<double>()));
    return a.size() == expected.size() ? worst : 1e9;
}

// Repeats four words in order, so words(6) is "alpha beta gamma delta alpha beta". The token
// limits below rely on each of these words being one token, and a shorter result is always a
// prefix of a longer one.
QString words(int count)
{
    static const char* cycle[] = {"alpha", "beta", "gamma", "delta"};
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QString::fromLatin1(cycle[i % 4]);
    return out.join(u' ');
}

// One `velmoran --semantic-worker` child with request/reply helpers.
class Worker {
public:
    // Does not wait for the child to start. QProcess buffers what is written in the meantime, so a
    // request may follow at once.
    explicit Worker(const QStringList& arguments)
    {
        _process.start(QStringLiteral(VELMORAN_TEST_BINARY), QStringList{"--semantic-worker"} + arguments);
    }
    // Killing is only for a child that is still running, such as after a failed check. Waiting
    // afterwards lets QProcess collect the exit before it is destroyed itself.
    ~Worker()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    // Writes the bytes as they are, so the caller must supply the newline that ends a request. It
    // then blocks until a whole reply line is there. An empty result means that the child ended or
    // sent nothing for 30 seconds; each arrival of data starts that wait again.
    QByteArray send_raw(const QByteArray& line)
    {
        _process.write(line);
        while (!_process.canReadLine())
            if (!_process.waitForReadyRead(30000))
                return {};
        return _process.readLine();
    }

    // A missing reply becomes a null Json, so a null result here means that the worker did not
    // answer.
    json::Json send(const json::Json& request)
    {
        const QByteArray reply = send_raw(json::dump_bytes(request, json::DumpOptions::compact(false)) + '\n');
        return reply.isEmpty() ? json::Json() : json::parse(reply);
    }

    // Closes the child's input, which ends a serving worker, and returns its exit code. A timeout
    // or a crash gives -1, which no expected exit code uses. The state is tested first because
    // waitForFinished returns false for a process that has already ended.
    int finish(int timeout = 30000)
    {
        _process.closeWriteChannel();
        if (_process.state() != QProcess::NotRunning && !_process.waitForFinished(timeout))
            return -1;
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }

    QProcess& process() { return _process; }

private:
    QProcess _process;
};

} // namespace

// Each slot builds its own runtimes and workers, so only the model folder and the reference
// vectors are shared between them.
class TestSemanticWorker : public QObject {
    Q_OBJECT

    QTemporaryDir _models;
    // Reference vectors read by initTestCase, looked up by model folder name and then by kind, as
    // in _expected["mean"]["query"].
    json::Json _expected;

    // Only joins the path and does not check that it exists, so model("missing") serves as a
    // folder that is not there.
    QString model(const char* name) const { return _models.filePath(QString::fromLatin1(name)); }

private Q_SLOTS:
    // Qt Test calls this before the other slots and skips them all when it fails, so they can rely
    // on the models and on _expected.
    void initTestCase()
    {
        QVERIFY(_models.isValid());
        QVERIFY2(QFile::exists(LIBRARY), qPrintable(
            "ONNX Runtime is missing at " + LIBRARY
            + ": run scripts/fetch_onnxruntime.sh <build dir> and configure again"));
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(VELMORAN_TEST_FIXTURES_DIR "/make_semantic_models.py"),
                      QStringLiteral("models"), _models.path(),
                      QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/semantic_worker/tokenizer.json")});
        // Also false when python3 could not be started at all, so that case stops here rather than
        // at the exit code.
        QVERIFY(python.waitForFinished(180000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        QFile expected(_models.filePath("expected.json"));
        QVERIFY(expected.open(QIODevice::ReadOnly));
        _expected = json::parse(expected.readAll());
    }

    // Runs first: nothing before it has loaded the library into this process.
    void fails_before_loading_anything()
    {
        QCOMPARE(runtime_error([&] { SemanticRuntime("E5L_QINT8", model("missing"), 4, environment()); }),
                 QStringLiteral("Semantic model directory does not exist."));
        // A folder without tokenizer or model: the memory check must come first.
        QTemporaryDir empty;
        RuntimeEnvironment low = environment();
        // Reports 1073741824 bytes, which is 1 GiB, against the 4294967296 bytes (4 GiB) that this
        // model asks for. The error shows both numbers, available first.
        low.available_memory = [] { return std::optional<qint64>(1073741824); };
        QCOMPARE(runtime_error([&] { SemanticRuntime("E5L_QINT8", empty.path(), 4, low); }),
                 QStringLiteral("Not enough available memory for this semantic model (1073741824/4294967296 bytes)."));
        // Must follow the two failures above and precede any successful construction: once a
        // runtime has loaded the library, this check could no longer tell when the loading
        // happened.
        QVERIFY(!library_mapped());
        // Unknown memory skips the check.
        RuntimeEnvironment unknown = environment();
        // An empty optional means that the amount is unknown. The folder is still empty, so the
        // error now naming the tokenizer proves that construction got past the memory check.
        unknown.available_memory = [] { return std::optional<qint64>(); };
        QVERIFY(runtime_error([&] { SemanticRuntime("E5L_QINT8", empty.path(), 4, unknown); })
                    .contains(QStringLiteral("tokenizer")));
        // Model codes are matched with their case. The folder is a working one, so the code alone
        // can cause this error, and the message repeats it.
        QVERIFY(runtime_error([&] { SemanticRuntime("e5l_qint8", model("mean"), 4, environment()); })
                    .contains(QStringLiteral("e5l_qint8")));
    }

    void vectors_agree_with_numpy()
    {
        // The names are compared in order as well as by content, and this model takes two inputs
        // where the next one takes three.
        SemanticRuntime mean("E5L_QINT8", model("mean"), 2, environment());
        QCOMPARE(mean.input_names(), (std::vector<std::string>{"input_ids", "attention_mask"}));
        const auto passage = mean.embed({"alpha beta"}, false)[0];
        const auto query = mean.embed({"alpha beta"}, true)[0];
        QVERIFY(max_difference(passage, _expected["mean"]["passage"]) < 1e-6);
        QVERIFY(max_difference(query, _expected["mean"]["query"]) < 1e-6);
        // Both vectors have length 1, so a dot product of 1 would mean the same direction. Staying
        // below 0.9999 shows that the query flag really changes the input.
        QVERIFY(dot(passage, query) < 0.9999);  // E5's prefixes differ

        // BGE-M3's layout: external weights in model.onnx_data beside model.onnx.
        SemanticRuntime cls("BGEM3_FP32", model("cls"), 2, environment());
        QCOMPARE(cls.input_names().size(), std::size_t(3));
        const auto plain = cls.embed({"alpha beta"}, false)[0];
        QVERIFY(max_difference(plain, _expected["cls"]["plain"]) < 1e-6);
        // Compares exactly, without a tolerance: for this model both kinds must feed the same
        // tokens.
        QCOMPARE(cls.embed({"alpha beta"}, true)[0], plain);  // no prefixes

        SemanticRuntime flat("E5L_QINT8", model("flat"), 2, environment());
        QVERIFY(max_difference(flat.embed({"alpha beta"}, false)[0], _expected["flat"]["passage"]) < 1e-6);

        // The squared length of a unit vector is 1, so this checks normalization for all three
        // kinds of result at once.
        for (const auto& vector : {passage, query, plain})
            QVERIFY(std::abs(dot(vector, vector) - 1.0) < 1e-6);
    }

    void batches_order_and_truncation()
    {
        SemanticRuntime runtime("E5L_QINT8", model("mean"), 2, environment());
        QStringList batch;
        // Gives lengths from 1 to 13 words in a mixed order: i = 0, 1, 2 and 5 give 1, 8, 2 and 10
        // words. Texts of unequal length in one batch are what could expose padding or sorting
        // mistakes.
        for (int i = 0; i < 32; ++i)
            batch << words(1 + (i * 7) % 13);
        const std::vector<float> matrix = runtime.embed_f32(batch, false);
        // The matrix is one flat vector, row after row: 32 rows of 1024 floats, so row 5 starts at
        // element 5120.
        QCOMPARE(matrix.size(), std::size_t(32 * 1024));
        // Whatever the token counts, row i belongs to text i.
        for (int i : {0, 5, 31}) {
            const std::vector<float> alone = runtime.embed({batch[i]}, false)[0];
            // Exact equality means that neither the neighbours in a batch nor the padding may
            // influence a text's vector.
            QVERIFY(std::equal(alone.begin(), alone.end(), matrix.begin() + i * 1024));
        }
        // 32 texts plus one is 33, the first size above the limit. The empty batch below fails
        // with the same message.
        QCOMPARE(runtime_error([&] { runtime.embed_f32(batch + QStringList{"alpha"}, false); }),
                 QStringLiteral("Embedding batches must contain 1 to 32 texts."));
        QCOMPARE(runtime_error([&] { runtime.embed_f32({}, false); }),
                 QStringLiteral("Embedding batches must contain 1 to 32 texts."));

        const std::vector<float> empty = runtime.embed_f32({""}, false);
        QVERIFY(std::abs(dot(empty, empty) - 1.0) < 1e-6);

        // 512 tokens: <s>, "▁passage", ":", 508 words, </s>.
        const auto beginning = runtime.embed({words(508)}, false)[0];
        // 700 words would need 704 tokens. Cutting to 512 keeps the first 508 words and the end
        // marker, hence the same vector as words(508). The 507-word text takes 511 tokens and must
        // differ, which shows that the limit is not lower than 512.
        QCOMPARE(runtime.embed({words(700)}, false)[0], beginning);
        QVERIFY(runtime.embed({words(507)}, false)[0] != beginning);
    }

    void model_failures()
    {
        // Construction and embedding are in one action, so the check holds whichever of the two
        // steps reports the problem.
        QCOMPARE(runtime_error([&] { SemanticRuntime("E5L_QINT8", model("no_inputs"), 2, environment()).embed({"a"}, false); }),
                 QStringLiteral("The ONNX model exposes no supported inputs."));
        QCOMPARE(runtime_error([&] { SemanticRuntime("E5L_QINT8", model("narrow"), 2, environment()).embed({"a"}, false); }),
                 QStringLiteral("Unexpected embedding width: 768"));
        // This model can be constructed, and its bad numbers only show when it runs. The two entry
        // points report them with different messages, and the second call shows that a failed
        // embedding does not stop the runtime from being used.
        SemanticRuntime nan("E5L_QINT8", model("nan"), 2, environment());
        QCOMPARE(runtime_error([&] { nan.embed_f32({"alpha"}, false); }),
                 QStringLiteral("The model produced an invalid embedding matrix."));
        QCOMPARE(runtime_error([&] { nan.health_payload(); }),
                 QStringLiteral("The model produced non-finite values."));

        // A model file that is a link leading out of the folder.
        QTemporaryDir linked;
        // The tokenizer is a real copy, which leaves the linked model file as the only thing wrong
        // with this folder.
        QVERIFY(QFile::copy(model("mean") + "/tokenizer.json", linked.filePath("tokenizer.json")));
        QVERIFY(QFile::link(model("mean") + "/model_qint8_avx512_vnni.onnx",
                            linked.filePath("model_qint8_avx512_vnni.onnx")));
        QCOMPARE(runtime_error([&] { SemanticRuntime("E5L_QINT8", linked.path(), 2, environment()); }),
                 QStringLiteral("Unsafe ONNX model path."));
    }

    void chunking_through_the_worker()
    {
        // One child answers all requests of this slot, so an error reply in the middle must not
        // stop it from serving the later ones.
        Worker worker({"--serve", "E5L_QINT8", model("mean"), "1"});
        const QString ideographs = QStringLiteral("中文字日本語人国中文字日本語人国中文字");
        // Both maximum and overlap count tokens. The chunks are the exact expected texts, in
        // order.
        struct Case {
            const char* name;
            QString text;
            int maximum;
            int overlap;
            QStringList chunks;
        };
        // With maximum 8 and overlap 1 each full window moves on by 7 tokens. The 19 ideographs
        // give positions 0-7, 7-14 and 14-18. In the accent case a cut after 8 tokens would part
        // the e from its accent, so the first chunk ends after 7 letters and the second begins
        // again at g.
        const Case cases[] = {
            {"exactly maximum tokens", "   " + words(8), 8, 1, {words(8)}},
            {"maximum 4 works as 8", words(12), 4, 1, {words(8), "delta alpha beta gamma delta"}},
            {"ideographs cut at exactly maximum tokens", ideographs, 8, 1,
             {ideographs.left(8), ideographs.mid(7, 8), ideographs.mid(14)}},
            {"combining accent kept with its letter", "abcdefge\u0301hij", 8, 1, {"abcdefg", "ge\u0301hij"}},
            {"ZWJ emoji kept whole", "abcdefg\U0001F468\u200D\U0001F469hij", 8, 1,
             {"abcdefg", "g\U0001F468\u200D\U0001F469hij"}},
            {"flag kept whole", "abcdefg\U0001F1F9\U0001F1F7hij", 8, 1, {"abcdefg", "g\U0001F1F9\U0001F1F7hij"}},
            {"hyphens are not cut while a blank is in range", "alpha beta-gamma-delta", 8, 1,
             {"alpha", "beta-gamma-", "-delta"}},
            {"no sentence boundary in the overlap: next window starts at the end",
             "alpha beta gamma delta. alpha beta gamma delta alpha beta gamma.", 8, 2,
             {"alpha beta gamma delta.", "alpha beta gamma delta alpha beta gamma."}},
            {"blank text", "  ", 8, 1, {}},
        };
        for (const Case& c : cases) {
            const json::Json reply = worker.send({{"id", 1}, {"action", "chunk"},
                                                  {"text", json::to_utf8(c.text)},
                                                  {"maximum", c.maximum}, {"overlap", c.overlap}});
            QVERIFY2(reply.value("ok", false), c.name);
            QStringList chunks;
            for (const json::Json& chunk : reply["result"]["chunks"])
                chunks << json::to_qstring(chunk.get<std::string>());
            // Shows the case name and the actual chunks joined with bars, since all cases share
            // this one line.
            QVERIFY2(chunks == c.chunks, qPrintable(QString::fromLatin1(c.name) + ": " + chunks.join(u'|')));
        }

        // An overlap at or above maximum works as maximum - 1; overlap 0 means the model's 24.
        auto chunks = [&](json::Json request) {
            // The request was passed by value, so adding the id and action leaves the caller's
            // object alone.
            request["id"] = 2;
            request["action"] = "chunk";
            return worker.send(request)["result"]["chunks"];
        };
        // 50 is above the maximum of 8 and becomes 8 - 1 = 7, so both requests must cut at the
        // same places.
        JSON_COMPARE(chunks({{"text", json::to_utf8(words(12))}, {"maximum", 8}, {"overlap", 50}}),
                 chunks({{"text", json::to_utf8(words(12))}, {"maximum", 8}, {"overlap", 7}}));
        // Covers two rules at once: a maximum sent as the string "8" is accepted as a number, and
        // overlap 0 becomes 24, which is then lowered to 7.
        JSON_COMPARE(chunks({{"text", json::to_utf8(words(12))}, {"maximum", "8"}, {"overlap", 0}}),
                 chunks({{"text", json::to_utf8(words(12))}, {"maximum", 8}, {"overlap", 7}}));
        // Without this check the two equalities above would also hold if the overlap were ignored
        // altogether.
        QVERIFY(chunks({{"text", json::to_utf8(words(12))}, {"maximum", 8}, {"overlap", 1}})
                != chunks({{"text", json::to_utf8(words(12))}, {"maximum", 8}, {"overlap", 7}}));

        // A null maximum stands for leaving the field out of the request.
        struct Truncation {
            QString text;
            json::Json maximum;
            QString result;
        };
        const Truncation truncations[] = {
            {"   alpha   ", 100, "alpha"},
            {"ab", 1, ""},  // the only token in budget is the inserted marker
            {words(70), json::Json(), words(64)},  // absent: 64 tokens
            {words(70), 0, words(64)},
        };
        for (const Truncation& t : truncations) {
            json::Json request{{"id", 3}, {"action", "truncate"}, {"text", json::to_utf8(t.text)}};
            if (!t.maximum.is_null())
                request["maximum"] = t.maximum;
            QCOMPARE(json::to_qstring(worker.send(request)["result"]["text"].get<std::string>()), t.result);
        }

        // Characters counts a, b and c but neither the hyphen nor the blanks. Tokens counts the
        // hyphen and the word markers too, which gives 6.
        const json::Json stats = worker.send({{"id", 4}, {"action", "query_token_stats"}, {"text", " a-b c "}});
        QCOMPARE(stats["result"]["characters"].get<int>(), 3);
        QCOMPARE(stats["result"]["tokens"].get<int>(), 6);  // ▁ a - b ▁ c

        json::Json many = json::Json::array();
        for (int i = 0; i < 65; ++i)
            many.push_back("alpha");
        QCOMPARE(worker.send({{"id", 5}, {"action", "chunk_many"}, {"texts", many}})["error"].get<std::string>(),
                 std::string("Chunk batches must contain 1 to 64 texts."));
        // Removing one of the 65 leaves exactly 64, the largest batch allowed. An empty text in
        // second place must return an empty list there, so that the lists stay lined up with the
        // texts.
        many.erase(many.begin());
        many[1] = "";
        const json::Json lists = worker.send({{"id", 6}, {"action", "chunk_many"}, {"texts", many}})["result"]["chunks"];
        QCOMPARE(lists.size(), std::size_t(64));
        JSON_COMPARE(lists[0], json::Json::array({"alpha"}));
        JSON_COMPARE(lists[1], json::Json::array());
        QCOMPARE(worker.finish(), 0);
    }

    void span_count_must_match_ids()
    {
        // Ten ids but only nine spans. cut_chunks takes the encoding directly, so this needs
        // neither a model nor a child.
        TokenEncoding encoding;
        encoding.ids = std::vector<std::int64_t>(10, 15);
        for (qsizetype i = 0; i < 9; ++i)
            encoding.spans.emplace_back(i, i + 1);
        QCOMPARE(runtime_error([&] { cut_chunks("abcdefghij", encoding, 8, 1); }),
                 QStringLiteral("Tokenizer offsets do not match token ids."));
    }

    void serves_the_line_protocol()
    {
        // Uses one thread while the worker below runs with its default of four, so the byte
        // comparison further down also requires the result not to depend on the thread count.
        SemanticRuntime local("E5L_QINT8", model("mean"), 1, environment());
        Worker worker({"--serve", "E5L_QINT8", model("mean")});  // no thread count: 4

        // Even an empty line gets exactly one reply, so requests and replies stay in step. Its id
        // is null because there was none to repeat.
        const json::Json blank = json::parse(worker.send_raw("\n"));
        QVERIFY(blank["id"].is_null());
        JSON_COMPARE(blank["ok"], json::Json(false));
        // Comparing the whole object also rules out extra fields in an error reply.
        JSON_COMPARE(worker.send({{"id", 7}, {"action", "fly"}}),
                 (json::Json{{"id", 7}, {"ok", false}, {"error", "Unknown semantic worker action."}}));
        JSON_COMPARE(worker.send({{"id", "x"}, {"action", "embed"}, {"texts", "alpha"}})["error"],
                 json::Json("Invalid embedding input."));
        JSON_COMPARE(worker.send({{"id", "x"}, {"action", "chunk_many"}, {"texts", {1, 2}}})["error"],
                 json::Json("Invalid chunk batch input."));
        JSON_COMPARE(json::parse(worker.send_raw("[1]\n"))["error"], json::Json("Worker request must be a JSON object."));

        // A malformed line is answered without any of its text.
        const QByteArray malformed = worker.send_raw("{\"id\": 1, \"text\": \"confidential finding\n");
        QVERIFY(!malformed.contains("confidential"));
        JSON_COMPARE(json::parse(malformed)["ok"], json::Json(false));

        json::Json texts = json::Json::array();
        for (int i = 0; i < 33; ++i)
            texts.push_back("alpha");
        JSON_COMPARE(worker.send({{"id", 8}, {"action", "embed"}, {"texts", texts}})["error"],
                 json::Json("Embedding batches must contain 1 to 32 texts."));
        // Back to 32 texts, the largest batch. That is 32 * 1024 * 4 = 131072 bytes, and base64
        // turns every started group of 3 into 4 characters: 43691 * 4 = 174764.
        texts.erase(texts.begin());
        QCOMPARE(worker.send({{"id", 9}, {"action", "embed"}, {"texts", texts}})["result"]["embedding_data"]
                     .get<std::string>().size(),
                 std::size_t(174764));
        const json::Json one = worker.send({{"id", 10}, {"action", "embed"}, {"texts", {"alpha beta"}}, {"kind", "query"}});
        JSON_COMPARE(one["result"]["embedding_encoding"], json::Json("f32le-base64"));
        JSON_COMPARE(one["result"]["embedding_count"], json::Json(1));
        JSON_COMPARE(one["result"]["embedding_dimensions"], json::Json(1024));
        const std::string data = one["result"]["embedding_data"].get<std::string>();
        // One vector is 4096 bytes, or 1366 started groups of 3, and so 5464 characters with
        // padding.
        QCOMPARE(data.size(), std::size_t(5464));
        const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(data));
        const std::vector<float> in_process = local.embed_f32({"alpha beta"}, true);
        QCOMPARE(bytes.size(), qsizetype(in_process.size() * 4));
        // Compares bytes, not rounded values: the transfer must not change a single bit. The query
        // flag above has to match the "kind" that was sent.
        QVERIFY(std::memcmp(bytes.constData(), in_process.data(), std::size_t(bytes.size())) == 0);

        // Text outside ASCII comes back as itself.
        const QByteArray raw = worker.send_raw("{\"id\":11,\"action\":\"chunk\",\"text\":\"ağaç şölen\"}\n");
        QVERIFY(raw.contains("\"ağaç şölen\""));

        const json::Json health = worker.send({{"id", 12}, {"action", "health"}});
        JSON_COMPARE(health["result"]["dimensions"], json::Json(1024));
        // The reply has to arrive before the process ends. The write channel is left open, so it
        // is the action and not the end of input that stops the worker.
        JSON_COMPARE(worker.send({{"id", 13}, {"action", "shutdown"}}),
                 (json::Json{{"id", 13}, {"ok", true}, {"result", {{"shutdown", true}}}}));
        QVERIFY(worker.process().state() == QProcess::NotRunning || worker.process().waitForFinished(30000));
        QCOMPARE(worker.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(worker.process().exitCode(), 0);
    }

    // The runtime's usage reports (device id and event store under the home folder, a log file
    // in /tmp per process) are switched off both in worker processes and in this one.
    void the_runtime_leaves_no_usage_reports()
    {
        // Loads the library into the test process itself, whose own pid would be in the name of
        // such a log file.
        SemanticRuntime local("E5L_QINT8", model("mean"), 1, environment());
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/mat-debug-%1.log").arg(QCoreApplication::applicationPid())));

        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An empty home folder makes any file left behind visible. The variables removed next
        // could switch the reports off or send files elsewhere, and then the result would not be
        // the worker's own doing.
        env.insert(QStringLiteral("HOME"), home.path());
        env.remove(QStringLiteral("ORT_DISABLE_TELEMETRY"));
        env.remove(QStringLiteral("XDG_CACHE_HOME"));
        QProcess worker;
        worker.setProcessEnvironment(env);
        worker.start(QStringLiteral(VELMORAN_TEST_BINARY),
                     {"--semantic-worker", "--health-check", "E5L_QINT8", model("mean")});
        QVERIFY(worker.waitForStarted(30000));
        // Has to be read while the child runs, since QProcess returns 0 once it has ended.
        const qint64 pid = worker.processId();
        QVERIFY(worker.waitForFinished(60000));
        QCOMPARE(worker.exitCode(), 0);
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/mat-debug-%1.log").arg(pid)));
        // Hidden entries are listed too, so the folder must be completely empty.
        QVERIFY(QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    }

    void command_line()
    {
        {
            // Arguments after the thread count are ignored, even one that looks like an option.
            Worker worker({"--serve", "E5L_QINT8", model("mean"), "1", "ignored", "--also"});
            JSON_COMPARE(worker.send({{"id", 1}, {"action", "query_token_stats"}, {"text", "alpha"}})["ok"], json::Json(true));
            QCOMPARE(worker.finish(), 0);  // end of input
        }
        {
            Worker worker({"--serve", "E5L_QINT8", model("mean")});
            // The bytes ff and fe cannot occur in UTF-8. Unlike malformed JSON this ends the
            // worker without a reply, so the line is written directly instead of waiting for an
            // answer in send_raw.
            worker.process().write("{\"id\":1,\"action\":\"truncate\",\"text\":\"\xff\xfe\"}\n");
            QCOMPARE(worker.finish(), 2);
            const QByteArray error = worker.process().readAllStandardError();
            QVERIFY(error.contains("not valid UTF-8"));
            QVERIFY(worker.process().readAllStandardOutput().isEmpty());
        }
        struct Case {
            QStringList arguments;
            int exit_code;
            QString error;
        };
        // Each of these must end with code 2, explain itself on standard error and print nothing
        // on standard output, where a caller expects only JSON.
        const Case cases[] = {
            {{"--serve", "E5L_QINT8", model("mean"), "abc"}, 2, "whole number"},
            {{"--health-check", "E5L_QINT8"}, 2, "Invalid semantic worker arguments."},
            {{"--probe", "E5L_QINT8", model("mean")}, 2, "Invalid semantic worker arguments."},
            {{"--serve", "E5L_QINT8", model("missing")}, 2, "Semantic model directory does not exist."},
            {{"--health-check", "E5L_QINT8", model("nan")}, 2, "The model produced non-finite values."},
        };
        for (const Case& c : cases) {
            Worker worker(c.arguments);
            QCOMPARE(worker.finish(), c.exit_code);
            QVERIFY(QString::fromUtf8(worker.process().readAllStandardError()).contains(c.error));
            QVERIFY(worker.process().readAllStandardOutput().isEmpty());
        }

        Worker health({"--health-check", "BGEM3_FP32", model("cls"), "extra"});
        QCOMPARE(health.finish(), 0);
        const QByteArray line = health.process().readAllStandardOutput();
        // The result is a single line of compact JSON; a ": " would betray the spaced style.
        QVERIFY(line.endsWith('\n') && line.count('\n') == 1 && !line.contains(": "));
        JSON_COMPARE(json::parse(line), (json::Json{{"ok", true}, {"model_code", "BGEM3_FP32"},
                                                 {"revision", "5617a9f61b028005a4858fdac845db406aefb181"},
                                                 {"dimensions", 1024},
                                                 {"providers", {"CPUExecutionProvider"}}}));

        // With debugging on, a failed check also names the failure's type.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Set for this child only. A bare QProcess is used because Worker offers no way to change
        // the environment before it starts.
        env.insert("VELMORAN_DEBUG_SEMANTIC", "1");
        QProcess debugged;
        debugged.setProcessEnvironment(env);
        debugged.start(QStringLiteral(VELMORAN_TEST_BINARY),
                       {"--semantic-worker", "--health-check", "E5L_QINT8", model("nan")});
        QVERIFY(debugged.waitForFinished(30000));
        QCOMPARE(debugged.exitCode(), 2);
        const QString error = QString::fromUtf8(debugged.readAllStandardError());
        // The usual message comes first and unchanged, and the type follows on a line of its own.
        QVERIFY(error.contains("The model produced non-finite values.\nError type: "));
    }
};

// Runs the slots under a QCoreApplication, without a GUI. The .moc file must be included because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSemanticWorker)
#include "test_semantic_worker.moc"
