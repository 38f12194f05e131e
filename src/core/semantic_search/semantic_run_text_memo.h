#pragma once

#include "core/semantic_directness.h"
#include "core/semantic_passage_focus.h"
#include "core/semantic_search/semantic_lexical_ranking.h"

#include <QString>

#include <forward_list>
#include <optional>
#include <unordered_map>
#include <vector>

// The text work one search run does on its rows, done once per run: the keyword channels, the
// sentence focus, the page companions and admission read the same rows' languages, cleaned
// passages and sentence candidates, and clean and judge the same excerpts. Every entry is what the
// uncached function answers for the run's record list and query; a memo asked about another list
// or query is not used (see `serves`). Lives for one run on the run's thread.
namespace velmoran::semantic_search {

class SemanticRunTextMemo {
public:
    SemanticRunTextMemo(const ChunkRecords& records, QString query);

    ~SemanticRunTextMemo();
    SemanticRunTextMemo(const SemanticRunTextMemo&) = delete;
    SemanticRunTextMemo& operator=(const SemanticRunTextMemo&) = delete;

    // Whether the entries stand for these records and this (focused) query.
    bool serves(const ChunkRecords& records, const QString& query) const
    {
        return &records == _records && query == _query;
    }

    // `_item_passage_language` of a row's own record; the row must be in range.
    const QString& record_language(qint64 row);
    // `_item_passage_language` of a row's record read on `text`.
    const QString& text_language(qint64 row, const QString& text);
    // `_normalize_text(clean_query_candidate_text(text))`.
    const QString& cleaned_excerpt(const QString& text);
    // `assess_directness` of the run's query on `passage`.
    const DirectnessEvidence& directness(const QString& passage, const QString& query_language,
                                         const QString& passage_language);
    // The entry `directness` made for these arguments, without making one: callers that judge
    // every row reuse what was asked for before but do not keep an entry per row.
    const DirectnessEvidence* held_directness(const QString& passage, const QString& query_language,
                                              const QString& passage_language) const;

    // The query-independent head of a row's sentence candidates: its cleaned passage (empty when
    // nothing is left) and that passage's language.
    struct RowPassage {
        QString cleaned;
        QString language;
    };
    const RowPassage* row_passage(qint64 row) const;
    const RowPassage& remember_row_passage(qint64 row, RowPassage passage);

    // Every sentence candidate of a row under one context and display bound, before a limit:
    // the focus and admission ask the same row under different limits.
    const FocusCandidatePool* candidate_pool(qint64 row, int context_sentences, int max_display_characters) const;
    const FocusCandidatePool& remember_candidate_pool(qint64 row, int context_sentences, int max_display_characters,
                                                      FocusCandidatePool pool);

    const QString* focused_result_passage(qint64 row) const;
    void remember_focused_result_passage(qint64 row, const QString& passage);

private:
    struct CandidatePool {
        int context_sentences = 0;
        int max_display_characters = 0;
        FocusCandidatePool pool;
    };
    // Keys carry their hash, computed once: the keys are whole passages, and a table that hashes a
    // key again on every probe and rehash reads each long text again, mostly from cold memory.
    // The hash comes first so a probe compares it on the node's first cache line.
    struct HashedText {
        explicit HashedText(QString text) : text(std::move(text)) { hash = qHash(this->text); }
        std::size_t hash = 0;
        QString text;
        bool operator==(const HashedText& other) const { return hash == other.hash && text == other.text; }
    };
    struct DirectnessKey {
        DirectnessKey(QString passage, QString query_language, QString passage_language)
            : passage(std::move(passage)), query_language(std::move(query_language)),
              passage_language(std::move(passage_language))
        {
            hash = qHashMulti(0, this->passage, this->query_language, this->passage_language);
        }
        std::size_t hash = 0;
        QString passage;
        QString query_language;
        QString passage_language;
        bool operator==(const DirectnessKey& other) const
        {
            return hash == other.hash && passage == other.passage && query_language == other.query_language
                   && passage_language == other.passage_language;
        }
    };
    struct HeldHash {
        std::size_t operator()(const HashedText& key) const noexcept { return key.hash; }
        std::size_t operator()(const DirectnessKey& key) const noexcept { return key.hash; }
    };

    const ChunkRecords* _records;
    QString _query;
    // Tables indexed by row (rows are the record list's positions): a run asks about most of its
    // rows, and hash maps of 100,000 rows cost a few cache misses a lookup and a node walk to
    // tear down. Sized to the record list on first use and never resized after, so handed-out
    // references stay valid while entries are added; the per-row lists are node lists for the
    // same reason.
    // Points at the record's chunk text's entry in `_text_languages`; null until asked.
    std::vector<const QString*> _record_languages;
    // Per row, the texts asked about and their languages: a row is asked about a few texts,
    // and a row's declared language is fixed, so the texts alone tell its entries apart. The
    // first text is held in the row's own cache line, further ones in nodes.
    struct alignas(64) TextLanguages {
        bool held = false;
        QString text;
        QString language;
        std::forward_list<std::pair<QString, QString>> more;
    };
    std::vector<TextLanguages> _text_languages;
    std::vector<std::optional<RowPassage>> _row_passages;
    // Per row, its pools in the order they were made.
    std::vector<std::forward_list<CandidatePool>> _candidate_pools;
    std::vector<std::optional<QString>> _focused_result_passages;
    // Per table, the rows whose entries were made, in the order they were made, to free them in
    // reverse: entries are made in ranking order, and freed in row order a large run's entries
    // would be freed all over the heap, a cache and TLB miss per free.
    std::vector<qint64> _made_text_languages;
    std::vector<qint64> _made_row_passages;
    std::vector<qint64> _made_candidate_pools;
    std::vector<qint64> _made_focused_result_passages;
    std::unordered_map<HashedText, QString, HeldHash> _cleaned;
    std::unordered_map<DirectnessKey, DirectnessEvidence, HeldHash> _directness;
};

} // namespace velmoran::semantic_search
