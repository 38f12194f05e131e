/*
 * Builds one record per embedding model on first use and serves the records by enum value or by
 * text code. Each record comes from its own maker function, which turns a short list of file names
 * and byte sizes into artifacts with a hub address and a mirror address. Every artifact passes
 * through the private SemanticArtifactSpec constructor, so a record that fails its checks never
 * reaches the table. Look-ups index one static vector by the enum's numeric value, so the order of
 * the makers in that vector must match the order of the enumerators.
 */
#include "core/semantic_manifest.h"

#include "build_config.h"

#include <utility>

namespace velmoran {

namespace {

std::string file_name_text(const QString& filename)
{
    return filename.toStdString();
}

// The file at a pinned revision on the hub, then at the mirror's revision, both inside the
// public repository's onnx folder.
QStringList artifact_urls(const QString& repository, const QString& revision,
                          const QString& mirror_revision, const QString& filename)
{
    // The three-argument arg() fills all markers in one pass, so a percent sign inside a name is
    // not taken for a marker. The tokenizer of the first model gives
    // "/intfloat/multilingual-e5-large/resolve/<revision>/onnx/tokenizer.json".
    const QString path = QStringLiteral("/%1/resolve/%2/onnx/%3");
    // The path starts with a slash, so the two base addresses are to be configured without a
    // trailing one. Only the hub address carries the download query.
    return {QStringLiteral(VELMORAN_BUILD_MODEL_HUB_URL) + path.arg(repository, revision, filename)
                + QStringLiteral("?download=true"),
            QStringLiteral(VELMORAN_BUILD_MODEL_MIRROR_URL)
                + path.arg(repository, mirror_revision, filename)};
}

SemanticModelSpec make_e5()
{
    SemanticModelSpec spec;
    spec.code = SemanticModelCode::E5L_QINT8;
    spec.display_name = QStringLiteral("Multilingual E5 Large INT8");
    spec.revision = QStringLiteral("3d7cfbdacd47fdda877c5cd8a79fbcc4f2a574f3");
    spec.mirror_revision = QStringLiteral("5423f231cd1f913b9fbb4f6cab9d50d794159fa1");
    // The same name stands again in the file list below; nothing ties the two together, so change
    // both at once.
    spec.model_filename = QStringLiteral("model_qint8_avx512_vnni.onnx");
    spec.tokenizer_filename = QStringLiteral("tokenizer.json");
    spec.embedding_dimensions = 1024;
    spec.max_tokens = 512;
    spec.chunk_tokens = 128;
    spec.chunk_overlap = 24;
    // 4 GiB here and 8 GiB on the next line, in bytes; both exceed a 32-bit int.
    spec.minimum_available_ram = 4294967296LL;
    spec.recommended_system_ram = 8589934592LL;
    spec.pooling = QStringLiteral("mean");
    spec.query_prefix = QStringLiteral("query: ");
    spec.passage_prefix = QStringLiteral("passage: ");
    const QString repository = QStringLiteral("intfloat/multilingual-e5-large");
    // Sizes in bytes. Their sum, 583,997,452, is what download_size() returns for this model.
    const std::pair<const char*, qint64> files[] = {{"model_qint8_avx512_vnni.onnx", 561845741LL},
                                                    {"tokenizer.json", 17082660LL},
                                                    {"sentencepiece.bpe.model", 5069051LL}};
    for (const auto& [name, size] : files) {
        const QString filename = QString::fromLatin1(name);
        // The name also serves as the relative path, so the files lie side by side without
        // subfolders. No digest is passed, which leaves sha256() empty.
        spec.artifacts.push_back(SemanticArtifactSpec::with_hub_declared_digest(
            filename, filename,
            artifact_urls(repository, spec.revision, spec.mirror_revision, filename), size));
    }
    return spec;
}

// Works like make_e5() with one more file. The query and passage prefixes are not set and stay
// empty for this model.
SemanticModelSpec make_bge()
{
    SemanticModelSpec spec;
    spec.code = SemanticModelCode::BGEM3_FP32;
    spec.display_name = QStringLiteral("BGE-M3 Full Precision");
    spec.revision = QStringLiteral("5617a9f61b028005a4858fdac845db406aefb181");
    spec.mirror_revision = QStringLiteral("a46a13810c9d7f876fccd8d7017512ebc265d2c1");
    spec.model_filename = QStringLiteral("model.onnx");
    spec.tokenizer_filename = QStringLiteral("tokenizer.json");
    spec.embedding_dimensions = 1024;
    spec.max_tokens = 8192;
    spec.chunk_tokens = 256;
    spec.chunk_overlap = 48;
    spec.minimum_available_ram = 6442450944LL;
    spec.recommended_system_ram = 17179869184LL;
    spec.pooling = QStringLiteral("cls");
    const QString repository = QStringLiteral("BAAI/bge-m3");
    // The ONNX graph and its external weights are two files, and the graph refers to the data file
    // by name, so both are needed. The sum is 2,289,697,403 bytes, more than a signed 32-bit
    // number holds.
    const std::pair<const char*, qint64> files[] = {{"model.onnx", 724923LL},
                                                    {"model.onnx_data", 2266820608LL},
                                                    {"tokenizer.json", 17082821LL},
                                                    {"sentencepiece.bpe.model", 5069051LL}};
    for (const auto& [name, size] : files) {
        const QString filename = QString::fromLatin1(name);
        spec.artifacts.push_back(SemanticArtifactSpec::with_hub_declared_digest(
            filename, filename,
            artifact_urls(repository, spec.revision, spec.mirror_revision, filename), size));
    }
    return spec;
}

} // namespace

QString to_string(SemanticModelCode code)
{
    // There is no default case, so a compiler can warn when a new enumerator lacks its text. A
    // value outside the enum falls through to a null string.
    switch (code) {
    case SemanticModelCode::E5L_QINT8:
        return QStringLiteral("E5L_QINT8");
    case SemanticModelCode::BGEM3_FP32:
        return QStringLiteral("BGEM3_FP32");
    }
    return {};
}

std::optional<SemanticModelCode> semantic_model_code_from_string(const QString& value)
{
    // Compares against to_string(), so both directions share one set of texts. An empty text
    // matches no code and gives nullopt.
    for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
        if (to_string(code) == value)
            return code;
    return std::nullopt;
}

SemanticArtifactSpec::SemanticArtifactSpec(QString filename, QString relative_path,
                                           QStringList urls, qint64 size, QString sha256)
    : SemanticArtifactSpec(std::move(filename), std::move(relative_path), std::move(urls), size,
                           std::move(sha256), false)
{
}

SemanticArtifactSpec SemanticArtifactSpec::with_hub_declared_digest(QString filename,
                                                                    QString relative_path,
                                                                    QStringList urls, qint64 size)
{
    return SemanticArtifactSpec(std::move(filename), std::move(relative_path), std::move(urls),
                                size, QString(), true);
}

// Both public ways of making a record end here. The parameters have been moved into the members
// before the body runs, so the checks and messages read the members.
SemanticArtifactSpec::SemanticArtifactSpec(QString filename, QString relative_path,
                                           QStringList urls, qint64 size, QString sha256,
                                           bool hub_declared)
    : _filename(std::move(filename)), _relative_path(std::move(relative_path)),
      _urls(std::move(urls)), _size(size), _sha256(std::move(sha256))
{
    bool all_https = !_urls.isEmpty();
    for (const QString& url : std::as_const(_urls))
        all_https = all_https && url.startsWith(QLatin1String("https://"));
    if (!all_https)
        throw std::invalid_argument("Semantic artifact URLs must use HTTPS: "
                                    + file_name_text(_filename));
    // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits. A hub-declared record must have
    // none, because an empty digest is how digest_declared_by_hub() recognises it.
    const bool digest_ok = hub_declared ? _sha256.isEmpty() : _sha256.size() == 64;
    if (_size <= 0 || !digest_ok)
        throw std::invalid_argument("Invalid semantic artifact metadata: "
                                    + file_name_text(_filename));
}

qint64 SemanticModelSpec::download_size() const
{
    qint64 total = 0;
    for (const SemanticArtifactSpec& artifact : artifacts)
        total += artifact.size();
    return total;
}

namespace {

std::vector<SemanticModelSpec>& specs_table()
{
    // Built and validated at the first call; initialisation of a local static is thread-safe. If a
    // maker throws, the exception reaches that caller and the next call tries again.
    static std::vector<SemanticModelSpec> specs{make_e5(), make_bge()};
    return specs;
}

} // namespace

const std::vector<SemanticModelSpec>& MODEL_SPECS()
{
    return specs_table();
}

void replace_model_artifacts_for_testing(SemanticModelCode code, std::vector<SemanticArtifactSpec> artifacts)
{
    // The old artifacts are destroyed here: references to the model record stay valid, references
    // to its former artifacts do not.
    specs_table().at(static_cast<std::size_t>(code)).artifacts = std::move(artifacts);
}

const SemanticModelSpec& model_spec(SemanticModelCode code)
{
    // The enum value is the index: E5L_QINT8 is 0 and BGEM3_FP32 is 1. at() throws
    // std::out_of_range for a value beyond the table.
    return MODEL_SPECS().at(static_cast<std::size_t>(code));
}

const SemanticModelSpec& model_spec(const QString& code)
{
    const std::optional<SemanticModelCode> parsed = semantic_model_code_from_string(code);
    if (!parsed)
        throw std::invalid_argument("Unknown semantic model code: " + code.toStdString());
    return model_spec(*parsed);
}

} // namespace velmoran
