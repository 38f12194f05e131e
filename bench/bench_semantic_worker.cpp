// Costs a semantic worker pays beside the model itself.
//
//   bench_semantic_worker [rounds]
//
// Makes, with Debian's python3 (python3-onnx, python3-numpy, python3-sentencepiece), a
// tokenizer.json of 250002 pieces with sentencepiece's real nmt_nfkc character map and a tiny
// 1024-wide model in the E5 layout, then reports the median over `rounds` (5) of:
// - loading the tokenizer file (every worker start pays it);
// - encoding about 2 MB of mixed-language text (Latin, Turkish, Cyrillic, CJK) on one core;
// - the runtime's own cost per 128-token text beyond ONNX Runtime's Run on the same tensors
//   (tokenising, tensors, pooling, normalising), over 64 texts;
// - chunk_many of 64 paragraphs of 1500 characters;
// - through the worker client and a `velmoran --semantic-worker` child: the cost per text of
//   batches of 32 texts of 128 tokens beyond the in-process runtime (pipes, JSON and base64 both
//   ways; wall clock, both sides on one inference thread), and the wall time from a new client to
//   the answer of its first request (the worker's start with this tokenizer and the tiny model).
// Times are the process's CPU time (ONNX Runtime runs on one thread here), so a machine busy with
// other work does not inflate them; wall-clock medians are printed beside them.

#include "core/semantic_worker.h"
#include "core/semantic_worker_client.h"
#include "core/subword_tokenizer.h"
#include "onnx/onnx_session.h"
#include "util/text.h"

#include "build_config.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <vector>

using namespace velmoran;

namespace {

// Process CPU time and wall time of one measured stretch, in milliseconds.
class Stopwatch {
public:
    Stopwatch() { restart(); }
    void restart()
    {
        _wall.start();
        _cpu = cpu_ms();
    }
    double cpu() const { return cpu_ms() - _cpu; }
    double wall() const { return double(_wall.nsecsElapsed()) / 1e6; }

private:
    static double cpu_ms()
    {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    }
    QElapsedTimer _wall;
    double _cpu = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QString word(QRandomGenerator& random)
{
    static const QString alphabets[] = {
        QStringLiteral("abcdefghijklmnopqrstuvwxyz"),
        QStringLiteral("абвгдеёжзийклмнопрстуфхцчшщъыьэюя"),
        QStringLiteral("abcçdefgğhıijklmnoöprsştuüvyz"),
        QStringLiteral("的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年"),
    };
    const QString& alphabet = alphabets[random.bounded(4)];
    QString out;
    const int length = alphabet.size() > 30 && alphabet.at(0) == u'的' ? 2 + random.bounded(3) : 2 + random.bounded(8);
    for (int i = 0; i < length; ++i)
        out += alphabet.at(random.bounded(int(alphabet.size())));
    return out;
}

QString paragraph(QRandomGenerator& random, int characters)
{
    QString out;
    while (out.size() < characters) {
        out += word(random);
        const int mark = random.bounded(12);
        out += mark == 0 ? QStringLiteral(". ") : mark == 1 ? QStringLiteral(", ") : QStringLiteral(" ");
    }
    return out.left(characters).trimmed() + u'.';
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 5;
    const QString library = QFileInfo(QCoreApplication::applicationDirPath() + "/../bin/onnxruntime/libonnxruntime.so.1")
                                .canonicalFilePath();
    if (library.isEmpty()) {
        std::fprintf(stderr, "ONNX Runtime is missing: run scripts/fetch_onnxruntime.sh <build dir> and configure again\n");
        return 1;
    }
    QTemporaryDir dir;
    QProcess python;
    python.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(VELMORAN_BUILD_SOURCE_ROOT "/tests/fixtures/make_semantic_models.py"),
                  QStringLiteral("bench"), dir.path()});
    if (!python.waitForFinished(600000) || python.exitCode() != 0) {
        std::fprintf(stderr, "Could not make the bench fixtures\n");
        return 1;
    }
    const QString tokenizer_path = dir.filePath("tokenizer.json");

    std::vector<double> load_ms, load_wall;
    for (int r = 0; r < rounds; ++r) {
        Stopwatch timer;
        const SubwordTokenizer tokenizer = SubwordTokenizer::from_file(tokenizer_path);
        load_ms.push_back(timer.cpu());
        load_wall.push_back(timer.wall());
        if (tokenizer.vocabulary_size() != 250002) {
            std::fprintf(stderr, "Unexpected vocabulary size %zu\n", tokenizer.vocabulary_size());
            return 1;
        }
    }
    std::printf("tokenizer.json load (%lld bytes, 250002 pieces): median %.1f ms CPU (%.1f ms wall)\n",
                QFileInfo(tokenizer_path).size(), median(load_ms), median(load_wall));

    QRandomGenerator random(7);
    QStringList corpus;
    qint64 corpus_bytes = 0;
    while (corpus_bytes < 2 * 1024 * 1024) {
        corpus << paragraph(random, 1500);
        corpus_bytes += corpus.back().toUtf8().size();
    }
    const SubwordTokenizer tokenizer = SubwordTokenizer::from_file(tokenizer_path);
    std::vector<double> encode_rate, encode_wall;
    qint64 tokens = 0;
    for (int r = 0; r < rounds; ++r) {
        tokens = 0;
        Stopwatch timer;
        for (const QString& text : std::as_const(corpus))
            tokens += qint64(tokenizer.encode(text, false).ids.size());
        encode_rate.push_back(double(corpus_bytes) / 1e3 / timer.cpu());
        encode_wall.push_back(double(corpus_bytes) / 1e3 / timer.wall());
    }
    std::printf("encoding %.2f MB of mixed-language text (%lld tokens): median %.2f MB/s CPU (%.2f MB/s wall)\n",
                double(corpus_bytes) / 1e6, tokens, median(encode_rate), median(encode_wall));

    semantic_worker::RuntimeEnvironment environment;
    environment.library_path = library;
    environment.available_memory = [] { return std::optional<qint64>(); };
    semantic_worker::SemanticRuntime runtime("E5L_QINT8", dir.filePath("model"), 1, environment);
    // Texts of 128 tokens with the prefix and the special tokens.
    QStringList texts;
    {
        SubwordTokenizer counter = SubwordTokenizer::from_file(tokenizer_path);
        int attempts = 0;
        while (texts.size() < 64) {
            ++attempts;
            QString text = paragraph(random, 1500);
            counter.set_truncation(128);
            const TokenEncoding cut = counter.encode("passage: " + text, true);
            const qsizetype end = cut.spans[cut.spans.size() - 2].second - 9;
            text = text::left(text, end);
            counter.set_truncation(std::nullopt);
            // A cut inside a word may tokenise its rest differently; keep exact ones when possible.
            if (counter.encode("passage: " + text, true).ids.size() == 128 || attempts > 5000)
                texts << text;
        }
    }
    onnx::SessionOptions options;
    options.intra_op_threads = 1;
    const onnx::Session session(onnx::load_library(library), dir.filePath("model/model_qint8_avx512_vnni.onnx"), options);
    std::vector<std::vector<onnx::Int64Matrix>> feeds;
    for (const QString& text : std::as_const(texts)) {
        const TokenEncoding encoding = tokenizer.encode("passage: " + text, true);
        const auto n = std::int64_t(encoding.ids.size());
        feeds.push_back({{"input_ids", 1, n, encoding.ids}, {"attention_mask", 1, n, encoding.attention_mask}});
    }
    std::vector<double> overhead_ms, run_ms, overhead_wall;
    for (int r = 0; r < rounds; ++r) {
        Stopwatch timer;
        for (const QString& text : std::as_const(texts))
            runtime.embed_f32({text}, false);
        const double embed = timer.cpu() / double(texts.size());
        const double embed_wall = timer.wall() / double(texts.size());
        timer.restart();
        for (const auto& feed : feeds)
            session.run(feed);
        const double run = timer.cpu() / double(texts.size());
        overhead_ms.push_back(embed - run);
        overhead_wall.push_back(embed_wall - timer.wall() / double(texts.size()));
        run_ms.push_back(run);
    }
    std::printf("128-token text: Run of the tiny model %.3f ms CPU; the runtime's own cost beyond it: median %.3f ms CPU (%.3f ms wall)\n",
                median(run_ms), median(overhead_ms), median(overhead_wall));

    QStringList paragraphs;
    for (int i = 0; i < 64; ++i)
        paragraphs << paragraph(random, 1500);
    std::vector<double> chunk_ms, chunk_wall;
    for (int r = 0; r < rounds; ++r) {
        Stopwatch timer;
        runtime.chunk_many(paragraphs, 128, 24);
        chunk_ms.push_back(timer.cpu());
        chunk_wall.push_back(timer.wall());
    }
    std::printf("chunk_many of 64 paragraphs of 1500 characters: median %.1f ms CPU (%.1f ms wall)\n",
                median(chunk_ms), median(chunk_wall));

    // The client reads the settings of a storage root: keep it away from the user's own.
    QTemporaryDir home;
    qputenv("VELMORAN_HOME", home.path().toUtf8());
    SemanticWorkerClientEnvironment client_environment;
    client_environment.program = QFileInfo(QCoreApplication::applicationDirPath() + "/../bin/velmoran").canonicalFilePath();
    if (client_environment.program.isEmpty()) {
        std::fprintf(stderr, "The velmoran executable is missing: build the velmoran target\n");
        return 1;
    }
    const QString model_dir = dir.filePath("model");
    const QStringList batches[] = {texts.mid(0, 32), texts.mid(32, 32)};
    std::vector<double> client_overhead, client_per_text;
    {
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model_dir, 1, 180000, {}, client_environment);
        client.embed_array(batches[0]);
        for (int r = 0; r < rounds; ++r) {
            Stopwatch timer;
            for (const QStringList& batch : batches)
                client.embed_array(batch);
            const double through_client = timer.wall() / double(texts.size());
            timer.restart();
            for (const QStringList& batch : batches)
                runtime.embed_f32(batch, false);
            const double in_process = timer.wall() / double(texts.size());
            client_per_text.push_back(through_client);
            client_overhead.push_back(through_client - in_process);
        }
    }
    std::printf("worker client, batches of 32 texts of 128 tokens: %.3f ms per text; beyond the in-process runtime: median %.3f ms per text (wall)\n",
                median(client_per_text), median(client_overhead));

    std::vector<double> first_answer;
    for (int r = 0; r < rounds; ++r) {
        Stopwatch timer;
        SemanticWorkerClient client(QStringLiteral("E5L_QINT8"), model_dir, 1, 180000, {}, client_environment);
        client.embed({texts[0]});
        first_answer.push_back(timer.wall());
    }
    std::printf("new worker client to the answer of its first request: median %.0f ms (wall)\n", median(first_answer));
    return 0;
}
