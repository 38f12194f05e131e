#pragma once

#include "util/errors.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// Per-language centres of an embedding model's vectors, estimated from parallel topic-neutral
// anchor sentences and subtracted so that a query and a passage in different languages compare
// by meaning; the calibration of cross-language similarities; and the language decision of a
// query from its script, a caller's hint and its similarity to each centre. Single vectors are
// summed exactly (correctly rounded sums of products rounded to double).
namespace velmoran {

class SemanticWorker;

// A refused argument of the vector layer; the message is one of the layer's fixed English texts.
class SemanticArgumentError : public Error {
public:
    using Error::Error;
};

inline const QStringList SUPPORTED_ALIGNMENT_LANGUAGES{QStringLiteral("en"), QStringLiteral("tr"), QStringLiteral("zh"),
                                                      QStringLiteral("es"), QStringLiteral("de"), QStringLiteral("fr"),
                                                      QStringLiteral("ru"), QStringLiteral("ja")};

using AlignmentVector = std::vector<double>;

// The six anchor sentences of each supported language, position k a translation of position k.
const std::vector<std::pair<QString, QStringList>>& LANGUAGE_ALIGNMENT_ANCHORS();

struct SemanticLanguageCenters {
    QStringList languages;
    std::vector<AlignmentVector> query_centers;
    std::vector<AlignmentVector> passage_centers;
    int dimensions = 0;
    // Row = query language, column = passage language, both in the order of `languages`.
    std::vector<std::vector<double>> pair_calibrations;

    const AlignmentVector& center(const QString& language, bool query) const;
    double pair_calibration(const QString& query_language, const QString& passage_language) const;
};

struct QueryLanguageEvidence {
    QString language;
    std::optional<QString> script_hint;
    std::optional<QString> lexical_hint;
    std::vector<std::pair<QString, double>> centroid_ranking;
    double margin = 0.0;
    bool strong = false;
    QString reason;

    QString top_language() const { return centroid_ranking.empty() ? QString() : centroid_ranking.front().first; }
    double top_score() const { return centroid_ranking.empty() ? 0.0 : centroid_ranking.front().second; }
};

// Trimmed, case-folded, "_" to "-", the part before the first "-"; absent when empty.
std::optional<QString> normalize_alignment_language(const std::optional<QString>& language);

// The vector as a unit vector; refuses empty, non-finite and zero vectors.
AlignmentVector unit_vector(const std::vector<double>& values);
AlignmentVector mean_unit_vector(const std::vector<AlignmentVector>& group);
// Correctly rounded dot product; refuses vectors of different lengths.
double exact_dot(const std::vector<double>& left, const std::vector<double>& right);

AlignmentVector center_and_l2_normalize_embedding(const std::vector<double>& vector, const QString& language,
                                                  const SemanticLanguageCenters& centers, bool query);
// The same vector written into `out`, which allocates only while it grows; the single-precision
// form widens through `widened`. Both refuse what the function above refuses.
void center_and_l2_normalize_into(std::span<const double> vector, const QString& language,
                                  const SemanticLanguageCenters& centers, bool query, AlignmentVector& out);
void center_and_l2_normalize_into(std::span<const float> vector, const QString& language,
                                  const SemanticLanguageCenters& centers, bool query, AlignmentVector& out,
                                  std::vector<double>& widened);
// Every vector the three functions above give is a unit vector up to the rounding of a few
// divisions and a square root (at most 3 * 2^-53 over 1): its Euclidean norm stays below this, a
// bound for text::ProductOperand that needs no pass over the values.
inline constexpr double ALIGNED_NORM_BOUND = 1.0 + 0x1p-20;

// "ja", "ru", "han", "unsupported", "latin" or absent.
std::optional<QString> script_hint(const QString& text);

// Centres from the two anchor batches (48 vectors each, languages in order, positions in order).
SemanticLanguageCenters build_language_centers(const std::vector<AlignmentVector>& query_anchors,
                                               const std::vector<AlignmentVector>& passage_anchors);

// The language decision of a query vector (already embedded in query mode).
QueryLanguageEvidence query_language_evidence_from_vector(const QString& text, const std::vector<double>& vector,
                                                          const std::optional<QString>& lexical_hint,
                                                          const SemanticLanguageCenters& centers);

// The median used by the calibration (an even count takes the mean of the two middle values).
double _alignment_median(std::vector<double> values);

// ---- Through a worker ----------------------------------------------------------------------------

// The centres of the worker's model: from the process-wide cache (at most 4 workers' signatures,
// least recently used dropped first) or built from two embedding calls of the anchors. The lock is
// never held while the worker embeds; a failed build caches nothing.
std::shared_ptr<const SemanticLanguageCenters> get_language_centers(SemanticWorker& worker, bool refresh = false);
// Without a worker, forgets every cached centre; with one, only the entry of that worker's signature.
void clear_language_center_cache(const SemanticWorker* worker = nullptr);
// The cache key of a worker: its type's module and name, model code, revision and dimensions.
QStringList language_center_signature(const SemanticWorker& worker);
// center_and_l2_normalize_embedding with the worker's cached centres.
AlignmentVector align_embedding(SemanticWorker& worker, const std::vector<double>& vector, const QString& language,
                                bool query);
// Embeds the query alone in query mode and decides its language; `centers` absent: the worker's.
QueryLanguageEvidence query_language_evidence(const QString& text, SemanticWorker& worker,
                                              const std::optional<QString>& lexical_hint = std::nullopt,
                                              const SemanticLanguageCenters* centers = nullptr);

} // namespace velmoran
