#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

// The pinned, compiled-in catalogue of the embedding models the semantic search can use. Every
// other part takes model facts only from here.
namespace velmoran {

enum class SemanticModelCode { E5L_QINT8, BGEM3_FP32 };

// Catalogue order: every walk over all models goes in this order.
inline constexpr SemanticModelCode SEMANTIC_MODEL_CODES[] = {SemanticModelCode::E5L_QINT8,
                                                             SemanticModelCode::BGEM3_FP32};

QString to_string(SemanticModelCode code);
// Exact, case-sensitive match of a member's value.
std::optional<SemanticModelCode> semantic_model_code_from_string(const QString& value);

// One downloadable file of a model. Construction validates the record and throws
// std::invalid_argument, so a bad catalogue entry stops the program at start.
class SemanticArtifactSpec {
public:
    SemanticArtifactSpec(QString filename, QString relative_path, QStringList urls, qint64 size,
                         QString sha256);

    // A built-in file whose digest is not yet written into the table: the installer takes the
    // digest the model hub declares for the file at the pinned revision and holds every download
    // to it. Only the catalogue itself constructs these.
    static SemanticArtifactSpec with_hub_declared_digest(QString filename, QString relative_path,
                                                         QStringList urls, qint64 size);

    const QString& filename() const { return _filename; }
    const QString& relative_path() const { return _relative_path; }
    const QStringList& urls() const { return _urls; }
    qint64 size() const { return _size; }
    // 64 upper-case hexadecimal digits; empty when the digest is declared by the hub.
    const QString& sha256() const { return _sha256; }
    bool digest_declared_by_hub() const { return _sha256.isEmpty(); }

private:
    SemanticArtifactSpec(QString filename, QString relative_path, QStringList urls, qint64 size,
                         QString sha256, bool hub_declared);

    QString _filename;
    QString _relative_path;
    QStringList _urls;
    qint64 _size = 0;
    QString _sha256;
};

struct SemanticModelSpec {
    SemanticModelCode code;
    QString display_name;
    QString revision;
    QString mirror_revision;
    QString model_filename;
    QString tokenizer_filename;
    int embedding_dimensions = 0;
    int max_tokens = 0;
    int chunk_tokens = 0;
    int chunk_overlap = 0;
    qint64 minimum_available_ram = 0;
    qint64 recommended_system_ram = 0;
    QString pooling;
    QString query_prefix;
    QString passage_prefix;
    std::vector<SemanticArtifactSpec> artifacts;

    qint64 download_size() const;
};

// The records in catalogue order.
const std::vector<SemanticModelSpec>& MODEL_SPECS();

const SemanticModelSpec& model_spec(SemanticModelCode code);
// Throws std::invalid_argument for a text that is no member's value (letter case counts).
const SemanticModelSpec& model_spec(const QString& code);

// Test processes only: gives a built-in model other artifact records (the runtime fields and the
// code stay). Call it before other threads read the catalogue; records already handed out see
// the change.
void replace_model_artifacts_for_testing(SemanticModelCode code, std::vector<SemanticArtifactSpec> artifacts);

} // namespace velmoran
