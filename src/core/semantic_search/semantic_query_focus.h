#pragma once

#include "core/semantic_passage_focus.h"
#include "core/semantic_query_bridge.h"
#include "core/semantic_search/semantic_lexical_ranking.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The text side of showing whole sentences: the wanted side of an explicit contrast in a query,
// the complete sentences of one index row (completed across a chunk boundary from a neighbouring
// row of the same paragraph), the lexically best excerpt of a row, and short title-like phrases
// made presentable. No model calls and no state of their own; nothing here raises for ordinary input.
namespace velmoran::semantic_search {

// The wanted side of "not X but Y", "X, not Y", "X statt Y" and their kin in the eight
// languages; otherwise the normalised query.
QString _focus_semantic_query(const QString& query);

// No dense view is derived from the query text: character windows of an unsegmented query could
// drop the decisive noun, so the complete query stays the only dense query.
std::vector<QueryView> _semantic_query_views(const QString& query);

class SemanticRunTextMemo;

// The sentence candidates of one row; empty for a row id outside the records or a row without
// content. A run passes its memo so that each row is read once however often it is asked for.
// Their signatures are left empty: the search never compares one row's candidates with another's.
std::vector<FocusedPassageCandidate> _passage_focus_candidates(const QString& query, const ChunkRecords& records,
                                                               qint64 row_id, int max_candidates = 32,
                                                               int context_sentences = 1,
                                                               int max_display_characters = 760,
                                                               SemanticRunTextMemo* memo = nullptr);

// The excerpt of one row that best carries the query's words; possibly incoherent (the caller
// decides), empty when the row has no candidate.
QString _focused_result_passage(const QString& query, const ChunkRecords& records, qint64 row_id,
                                SemanticRunTextMemo* memo = nullptr);

// `_focused_result_passage` with what its own checks already found, for a caller that asks each
// row once (the memo is read, not written). `shown` is set when normalising the excerpt's boundary
// quotes would give it back unchanged: it then tells whether the excerpt is coherent.
struct JudgedResultPassage {
    QString text;
    std::optional<bool> shown;
};
JudgedResultPassage _judged_result_passage(const QString& query, const ChunkRecords& records, qint64 row_id,
                                           SemanticRunTextMemo* memo = nullptr);

// The reporting clause before the first quotation the excerpt never closes, as a sentence, when
// it is long enough and shares a word with the query; else empty.
QString _safe_occurrence_clause_before_unclosed_quote(const QString& query, const QString& excerpt);

// A short single-line phrase (2 to 24 words) as a one-sentence excerpt; empty for anything that
// looks long or cut.
QString _complete_atomic_excerpt(const QString& text, int maximum_characters = 180);

// ---- Module-private, shared with the other search steps and exposed for tests ---------------------

// The maximal runs of letters and digits of any script, in order.
QStringList _semantic_word_runs(const QString& text);

// A blank line that splits a sentence (the text before it does not end one, the text after it
// starts in lower case or with a CJK character) becomes one space; other breaks stay.
QString _join_sentence_paragraph_breaks(const QString& text);

} // namespace velmoran::semantic_search
