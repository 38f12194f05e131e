#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <variant>
#include <vector>

// The model-independent text layer that turns indexed text into whole-sentence passages: sentence
// spans on the boundaries of semantic_sentence_boundaries, lexical support of a query in a passage,
// query-focused sentence candidates with complete display excerpts, and passage signatures for
// suppressing near-duplicate results. No state but a per-thread memo of recent queries' tokens;
// nothing here raises on any string.
namespace velmoran {

// One sentence of a space-normalised text. `text` is the sentence trimmed, with a leading page
// marker removed; `start` and `end` are its range in the space-normalised text (code points, end
// exclusive), so they still cover a removed page marker.
struct SentenceSpan {
    QString text;
    qsizetype start = 0;
    qsizetype end = 0;
    bool complete_start = false;
    bool complete_end = false;

    friend bool operator==(const SentenceSpan&, const SentenceSpan&) = default;
};

// Removes soft hyphens, turns each run of blanks, tabs, form feeds and vertical tabs into one
// blank, removes blanks next to line feeds, reduces three or more line feeds to two and trims.
// Carriage returns and other space characters stay.
QString _normalize_spaces(const QString& text);

// The sentences of `text` in order; none for an empty or blank text. Offsets refer to
// _normalize_spaces(text). The locale is accepted for callers that have one; every language
// shares the same rules.
std::vector<SentenceSpan> sentence_spans(const QString& text, const QString& locale = {});
// Only the texts of sentence_spans.
QStringList split_sentences(const QString& text, const QString& locale = {});

inline const QStringList SUPPORTED_PASSAGE_LOCALES{QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("es"),
                                                  QStringLiteral("fr"), QStringLiteral("ja"), QStringLiteral("ru"),
                                                  QStringLiteral("tr"), QStringLiteral("zh")};

struct LexicalEvidence {
    double score = 0.0;
    double coverage = 0.0;
    bool phrase_match = false;
    // Query tokens found exactly, in query order, each once.
    QStringList exact_terms;
    // (query token, passage token), in query order, each pair once.
    std::vector<std::pair<QString, QString>> fuzzy_terms;

    bool has_evidence() const { return !exact_terms.isEmpty() || !fuzzy_terms.empty() || phrase_match; }
    friend bool operator==(const LexicalEvidence&, const LexicalEvidence&) = default;
};

struct PassageSignature {
    // The passage's tokens joined by single blanks.
    QString normalized;
    QSet<QString> tokens;
    // Every three consecutive tokens joined by U+241F.
    QSet<QString> token_shingles;

    friend bool operator==(const PassageSignature&, const PassageSignature&) = default;
};

struct FocusedPassageCandidate {
    // What the reranker embeds: the whole sentence or one clause of it.
    QString embedding_text;
    QString core_sentence_text;
    // Whole sentences only.
    QString display_text;
    qsizetype core_sentence_index = 0;
    qsizetype display_sentence_start = 0;
    qsizetype display_sentence_end = 0; // exclusive
    LexicalEvidence lexical;            // of embedding_text
    PassageSignature signature;         // of display_text
    bool complete = true;

    friend bool operator==(const FocusedPassageCandidate&, const FocusedPassageCandidate&) = default;
};

// One text from consecutive chunks: an overlap of at least 20 characters that splits no word is
// written once; without one the chunks are separated by a blank line, never fused into a sentence.
QString merge_adjacent_chunks(const QStringList& chunks, qsizetype maximum_overlap = 4096);

// How well `passage` supports `query`: exact, inflected and compound matches of its tokens.
LexicalEvidence lexical_evidence(const QString& query, const QString& passage);

// Sentence candidates of the merged chunks for a dense reranker, lexically supported ones first
// (best score first), then an even sample of the unsupported sentences to fill the limit.
std::vector<FocusedPassageCandidate> focus_passage_candidates(const QString& query, const QStringList& adjacent_chunks,
                                                              const QString& locale = {}, int max_candidates = 64,
                                                              int context_sentences = 1,
                                                              int max_display_characters = 900,
                                                              int min_sentence_characters = 20);

// Every candidate focus_passage_candidates chooses from, before its limit: the supported ones in
// their final order, then the candidates of the sentences without support in text order. Nothing
// in it depends on the limit, so one pool serves every limit of the same chunks and bounds.
// Without `signatures` every candidate's signature is left empty, for callers that never compare
// candidates with each other.
struct FocusCandidatePool {
    std::vector<FocusedPassageCandidate> supported;
    std::vector<FocusedPassageCandidate> unsupported;
};
FocusCandidatePool focus_passage_candidate_pool(const QString& query, const QStringList& adjacent_chunks,
                                                const QString& locale = {}, int context_sentences = 1,
                                                int max_display_characters = 900, int min_sentence_characters = 20,
                                                bool signatures = true);
// focus_passage_candidates of the pool's chunks and bounds under `max_candidates`.
std::vector<FocusedPassageCandidate> bounded_focus_candidates(const FocusCandidatePool& pool, int max_candidates);

PassageSignature passage_signature(const QString& text);

using PassageText = std::variant<QString, PassageSignature>;
bool passages_are_near_duplicates(const PassageText& left, const PassageText& right);

// The candidates in order without those whose display text nearly repeats a kept one's.
std::vector<FocusedPassageCandidate> deduplicate_focused_candidates(const std::vector<FocusedPassageCandidate>& candidates);

// ---- Module-private, exposed for tests ------------------------------------------------------------

// NFKC, full case folding, dotless i to i, sharp s to ss, NFKD without non-spacing marks.
QString _search_fold(const QString& value);
QStringList _meaningful_tokens(const QString& value, bool remove_stopwords = true);
double _fuzzy_token_affinity(const QString& left, const QString& right);
QStringList _semantic_embedding_units(const QString& sentence, const QString& locale = {});
// Indexes i * (count - 1) / (limit - 1), rounded half to even.
std::vector<qsizetype> _evenly_bounded_indexes(qsizetype count, qsizetype limit);
QString _normalize_passage_locale(const QString& locale);
int _stopword_count();

} // namespace velmoran
