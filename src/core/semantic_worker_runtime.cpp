/*
 * Turns texts into unit-length embedding vectors with a tokenizer and an ONNX session held in this
 * process. The constructor checks the model folder and free memory before loading either, so a bad
 * setup fails early. From there embed adds the model's prefix and hands texts to run_group, which
 * tokenizes, runs the session, pools and normalizes; embed_f32 and health_payload build on embed
 * and reject non-finite values. Both embed and run_group change the truncation and padding of the
 * one shared tokenizer, so calls on one object must not overlap.
 */
#include "core/semantic_worker.h"

#include "onnx/onnx_session.h"
#include "util/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velmoran::semantic_worker {

namespace {

// The error message in embed spells out this limit, and the client's EMBED_BATCH has the same
// value, so the three change together.
constexpr int MAX_EMBED_BATCH = 32;
constexpr qsizetype MAX_EMBED_CHARACTERS = 200000;
constexpr std::int64_t PAD_ID = 1;

[[noreturn]] void fail_runtime(const QString& message)
{
    throw SemanticRuntimeError(message);
}

// Resolves the link to the running executable, so the library is found beside the program whatever
// the working directory: /opt/app/velmoran gives /opt/app/onnxruntime/libonnxruntime.so.1.
QString default_library_path()
{
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return QFileInfo(executable).absolutePath() + QStringLiteral("/onnxruntime/libonnxruntime.so.1");
}

} // namespace

// Returns nothing when the file cannot be opened, the entry is absent or its value is malformed;
// the constructor then skips its memory check instead of failing.
std::optional<qint64> available_physical_memory()
{
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // /proc files report a size of 0, so read line by line rather than by size.
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (!line.startsWith("MemAvailable:"))
            continue;
        // The label is 13 characters long. "MemAvailable:   2048 kB" leaves the parts "2048" and
        // "kB", which come back as 2048 * 1024 = 2097152 bytes. A number without a unit is also
        // read as KiB.
        const QList<QByteArray> parts = line.mid(13).simplified().split(' ');
        bool ok = false;
        const qint64 kib = parts.value(0).toLongLong(&ok);
        if (!ok || kib < 0 || (parts.size() > 1 && parts[1] != "kB"))
            return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

// Case and surrounding blanks do not matter: " FAST " gives "fast". An unset variable or any other
// word gives "balanced".
QString resource_profile_from_environment()
{
    const QString value = text::lower(text::strip(qEnvironmentVariable("VELMORAN_SEMANTIC_RESOURCE_PROFILE")));
    if (value == QLatin1String("low") || value == QLatin1String("fast"))
        return value;
    return QStringLiteral("balanced");
}

SemanticRuntime::SemanticRuntime(const QString& model_code, const QString& model_dir, int threads,
                                 const RuntimeEnvironment& environment)
{
    try {
        _spec = &model_spec(model_code);
    } catch (const std::invalid_argument& error) {
        fail_runtime(QString::fromUtf8(error.what()));
    }
    _resource_profile = resource_profile_from_environment();
    const QFileInfo dir(model_dir);
    if (model_dir.isEmpty() || !dir.isDir())
        fail_runtime(QStringLiteral("Semantic model directory does not exist."));
    // The canonical form has no links left in it, which the prefix comparison on the model file
    // below depends on.
    _model_dir = dir.canonicalFilePath();

    const std::optional<qint64> available = environment.available_memory
                                                ? environment.available_memory()
                                                : available_physical_memory();
    if (available && *available < _spec->minimum_available_ram)
        fail_runtime(QStringLiteral("Not enough available memory for this semantic model (%1/%2 bytes).")
                 .arg(*available)
                 .arg(_spec->minimum_available_ram));

    _tokenizer = SubwordTokenizer::from_file(_model_dir + u'/' + _spec->tokenizer_filename);

    onnx::SessionOptions options;
    // Out-of-range requests are pulled in rather than refused: 0 becomes 1 and 12 becomes 8.
    options.intra_op_threads = std::clamp(threads, 1, 8);
    options.inter_op_threads = 1;
    options.log_severity = 3;
    options.memory_pattern = true;

    // The model file may be a link, but only to somewhere inside the model folder.
    const QString joined = _model_dir + u'/' + _spec->model_filename;
    QString model_path = joined;
    // A dangling link does not count as existing, hence the separate link test; its canonical path
    // is empty and fails below. A plain missing file skips this block and is left to the session
    // to report.
    if (QFileInfo(joined).isSymLink() || QFileInfo::exists(joined)) {
        const QString resolved = QFileInfo(joined).canonicalFilePath();
        // The trailing slash matters: with the folder /m/a, a target /m/ab/x would pass a bare
        // prefix test.
        if (resolved.isEmpty() || !resolved.startsWith(_model_dir + u'/'))
            fail_runtime(QStringLiteral("Unsafe ONNX model path."));
        model_path = resolved;
    }
    const QString library = environment.library_path.isEmpty() ? default_library_path()
                                                               : environment.library_path;
    _session = std::make_unique<onnx::Session>(onnx::load_library(library), model_path, options);
}

SemanticRuntime::~SemanticRuntime() = default;

const std::vector<std::string>& SemanticRuntime::input_names() const
{
    return _session->input_names();
}

std::vector<std::vector<float>> SemanticRuntime::run_group(const QStringList& texts)
{
    // Set on every call because embed switches padding off for its counting pass. Padding gives
    // all rows of a batch one length, so the first encoding's length can serve as the column
    // count.
    _tokenizer->set_truncation(_spec->max_tokens);
    _tokenizer->set_padding(TokenizerPadding{PAD_ID, 0, QStringLiteral("<pad>")});
    const std::vector<TokenEncoding> encodings = _tokenizer->encode_batch(texts, true);
    const auto rows = std::int64_t(encodings.size());
    const auto columns = encodings.empty() ? std::int64_t(0) : std::int64_t(encodings[0].ids.size());

    // Only inputs that the model declares are passed to it, so a model without token_type_ids, for
    // example, gets just the other two.
    const auto declared = [&](const char* name) {
        const auto& names = _session->input_names();
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::vector<onnx::Int64Matrix> inputs;
    auto add = [&](const char* name, std::vector<std::int64_t> TokenEncoding::*field) {
        if (!declared(name))
            return;
        onnx::Int64Matrix matrix{name, rows, columns, {}};
        matrix.values.reserve(std::size_t(rows * columns));
        for (const TokenEncoding& encoding : encodings)
            matrix.values.insert(matrix.values.end(), (encoding.*field).begin(), (encoding.*field).end());
        inputs.push_back(std::move(matrix));
    };
    add("input_ids", &TokenEncoding::ids);
    add("attention_mask", &TokenEncoding::attention_mask);
    add("token_type_ids", &TokenEncoding::type_ids);
    if (inputs.empty())
        fail_runtime(QStringLiteral("The ONNX model exposes no supported inputs."));

    const onnx::FloatTensor output = _session->run(inputs);
    std::vector<std::vector<float>> vectors;
    std::int64_t width = 0;
    // A rank-two output is already one vector per text and is taken as it stands. Its row count is
    // compared with the number of texts by the caller, in place.
    if (output.shape.size() == 2) {
        width = output.shape[1];
        for (std::int64_t r = 0; r < output.shape[0]; ++r)
            vectors.emplace_back(output.values.begin() + r * width, output.values.begin() + (r + 1) * width);
    } else if (output.shape.size() == 3) {
        const std::int64_t tokens = output.shape[1];
        width = output.shape[2];
        if (output.shape[0] != rows || tokens != columns)
            fail_runtime(QStringLiteral("Embedding batch length mismatch."));
        const bool mean = _spec->pooling == QLatin1String("mean");
        for (std::int64_t r = 0; r < output.shape[0]; ++r) {
            // Values lie text by text, then token by token: with 4 tokens and a width of 3, text 1
            // starts at value 12.
            const float* base = output.values.data() + r * tokens * width;
            std::vector<float> pooled(std::size_t(width), 0.0f);
            if (mean) {
                // Averages only the tokens the mask lets through, so padding does not dilute the
                // result: values 2, 4, 9 with mask 1, 1, 0 give 6 / 2 = 3. The floor on the weight
                // avoids dividing by zero when the whole mask is zero.
                const auto& mask = encodings[std::size_t(r)].attention_mask;
                double weight = 0;
                for (std::int64_t t = 0; t < tokens; ++t)
                    weight += double(mask[std::size_t(t)]);
                weight = std::max(weight, 1e-9);
                std::vector<double> sum(std::size_t(width), 0.0);
                for (std::int64_t t = 0; t < tokens; ++t) {
                    const double m = double(mask[std::size_t(t)]);
                    if (m == 0)
                        continue;
                    const float* row = base + t * width;
                    for (std::int64_t d = 0; d < width; ++d)
                        sum[std::size_t(d)] += m * double(row[d]);
                }
                for (std::int64_t d = 0; d < width; ++d)
                    pooled[std::size_t(d)] = float(sum[std::size_t(d)] / weight);
            } else {
                // Any pooling other than "mean" takes the vector of the first token.
                std::copy(base, base + width, pooled.begin());
            }
            vectors.push_back(std::move(pooled));
        }
    } else {
        fail_runtime(QStringLiteral("Unexpected embedding output rank: %1").arg(output.shape.size()));
    }
    for (std::vector<float>& vector : vectors) {
        double squares = 0;
        for (float value : vector)
            squares += double(value) * double(value);
        double length = std::sqrt(squares);
        // The negated test is also true for NaN, which the second condition excludes. So a zero
        // vector stays zero instead of becoming NaN, while NaN or infinite model output remains
        // non-finite for the callers to detect. Otherwise 3, 4 has length 5 and becomes 0.6, 0.8.
        if (!(length >= 1e-12) && std::isfinite(length))
            length = 1e-12;
        for (float& value : vector)
            value = float(double(value) / length);
    }
    if (width != _spec->embedding_dimensions)
        fail_runtime(QStringLiteral("Unexpected embedding width: %1").arg(width));
    return vectors;
}

std::vector<std::vector<float>> SemanticRuntime::embed(const QStringList& texts, bool query)
{
    if (texts.isEmpty() || texts.size() > MAX_EMBED_BATCH)
        fail_runtime(QStringLiteral("Embedding batches must contain 1 to 32 texts."));
    const QString& prefix = query ? _spec->query_prefix : _spec->passage_prefix;
    QStringList prepared;
    // The prefix is added after the cut, so it is not lost on long texts, but it does count
    // towards the model's token limit.
    for (const QString& text : texts)
        prepared << prefix + text::left(text, MAX_EMBED_CHARACTERS);

    // Slots follow the input order while the runs follow the length order; an empty slot at the
    // end means a text got no vector.
    std::vector<std::optional<std::vector<float>>> slots(std::size_t(prepared.size()));
    auto place = [&](const std::vector<qsizetype>& positions, const QStringList& group) {
        std::vector<std::vector<float>> vectors = run_group(group);
        if (vectors.size() != positions.size())
            fail_runtime(QStringLiteral("Embedding batch length mismatch."));
        for (std::size_t i = 0; i < positions.size(); ++i)
            slots[std::size_t(positions[i])] = std::move(vectors[i]);
    };
    if (prepared.size() == 1) {
        place({0}, prepared);
    } else {
        // Token counts only order the calls: the longest text runs first, each text alone, so
        // nothing is padded and the engine reuses its largest buffer.
        _tokenizer->set_truncation(_spec->max_tokens);
        // With padding on, all counts would equal the longest one and the sort would have nothing
        // to go by.
        _tokenizer->set_padding(std::nullopt);
        const std::vector<TokenEncoding> counted = _tokenizer->encode_batch(prepared, true);
        std::vector<qsizetype> order(std::size_t(prepared.size()));
        std::iota(order.begin(), order.end(), 0);
        // Token counts 5, 9, 5 give the order 1, 0, 2; equal lengths keep their input order.
        std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
            return counted[std::size_t(a)].ids.size() > counted[std::size_t(b)].ids.size();
        });
        for (qsizetype position : order)
            place({position}, QStringList{prepared[position]});
    }
    std::vector<std::vector<float>> result;
    result.reserve(slots.size());
    for (auto& slot : slots) {
        if (!slot)
            fail_runtime(QStringLiteral("Embedding batch output is incomplete."));
        result.push_back(std::move(*slot));
    }
    return result;
}

// Flattens the vectors row after row, so row r starts at r * width. The width check keeps that
// offset valid, and one non-finite value rejects the whole batch.
std::vector<float> SemanticRuntime::embed_f32(const QStringList& texts, bool query)
{
    const std::vector<std::vector<float>> rows = embed(texts, query);
    const auto width = std::size_t(_spec->embedding_dimensions);
    std::vector<float> matrix;
    matrix.reserve(rows.size() * width);
    for (const std::vector<float>& row : rows) {
        if (row.size() != width)
            fail_runtime(QStringLiteral("The model produced an invalid embedding matrix."));
        for (float value : row) {
            if (!std::isfinite(value))
                fail_runtime(QStringLiteral("The model produced an invalid embedding matrix."));
            matrix.push_back(value);
        }
    }
    if (rows.size() != std::size_t(texts.size()))
        fail_runtime(QStringLiteral("The model produced an invalid embedding matrix."));
    return matrix;
}

// Embeds two real sentences as queries, so an answer proves that tokenizer and session work
// together. Failure is reported by an exception, not by an "ok" of false.
json::Json SemanticRuntime::health_payload()
{
    const std::vector<std::vector<float>> vectors = embed(
        {QStringLiteral("Local multilingual semantic search"),
         QStringLiteral("Yerel çok dilli anlamsal arama")},
        true);
    for (const auto& vector : vectors)
        for (float value : vector)
            if (!std::isfinite(value))
                fail_runtime(QStringLiteral("The model produced non-finite values."));
    json::Json providers = json::Json::array();
    for (const std::string& provider : _session->providers())
        providers.push_back(provider);
    json::Json payload = json::Json::object();
    payload["ok"] = true;
    payload["model_code"] = json::to_utf8(to_string(_spec->code));
    payload["revision"] = json::to_utf8(_spec->revision);
    payload["dimensions"] = vectors.empty() ? 0 : vectors.front().size();
    payload["providers"] = providers;
    return payload;
}

} // namespace velmoran::semantic_worker
