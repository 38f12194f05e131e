#pragma once

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

// Whether a single-word query reads as two concepts written together (a German or Turkish
// compound, an unsegmented CJK word). Cuts come from where the model's tokenizer ends its
// prefixes and where the spelling changes script or case; cuts that leave only a derivational
// ending are dropped; the model then keeps the cuts whose parts both stay close to the whole.
// Every failure gives no split, which callers read as "not a compound".
namespace velmoran {

class SemanticWorker;
struct SemanticLanguageCenters;

struct CompoundSplit {
    std::pair<QString, QString> parts;
    // The centred unit query embeddings of the whole query, the left and the right part.
    std::vector<std::vector<double>> aligned_query_vectors;
    double composition_score = 0.0;
    // Code-point position of the cut in the normalised query.
    int boundary = 0;

    const std::vector<double>& query_vector() const { return aligned_query_vectors.at(0); }
    std::pair<const std::vector<double>&, const std::vector<double>&> part_vectors() const
    {
        return {aligned_query_vectors.at(1), aligned_query_vectors.at(2)};
    }
};

// Per language, the endings whose presence as the whole right part (behind a short linker) marks
// a derivation rather than a second concept.
const std::vector<std::pair<QString, QStringList>>& DERIVATIONAL_SUFFIXES();

std::vector<CompoundSplit> productive_compound_splits(const QString& query, const QString& language,
                                                      SemanticWorker& worker, const SemanticLanguageCenters& centers,
                                                      double minimum_composition = 0.6, double window = 0.03);

// "hiragana", "katakana", "han", "cyrillic", "latin", "digit" or "other" (module-private, for tests).
QString _compound_script_family(char32_t c);

} // namespace velmoran
