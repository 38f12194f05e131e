/*
 * Remembers the answers of text work within one search run, so a repeated question costs a lookup
 * instead of a new computation. Row tables start empty, take the size of the record list on their
 * first write and keep it, which keeps handed-out references valid. When a row gets its first
 * entry, its number goes onto that table's made-list, and the destructor walks these lists
 * backwards. Cleaned excerpts and directness judgements are keyed by text instead, so rows with
 * equal text share one entry.
 */
#include "core/semantic_search/semantic_run_text_memo.h"

#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_text_quality.h"
#include "util/json_text.h"

namespace velmoran::semantic_search {

namespace {

// The entry of `row` in a row-indexed table, which is sized to the record list on its first
// write; rows come from the run's own record list.
template <typename Table>
auto& row_entry(Table& table, std::size_t row_count, qint64 row)
{
    // An empty table means it has not been sized yet. Sizing happens once, before the first
    // reference is given out.
    if (table.empty())
        table.resize(row_count);
    return table[std::size_t(row)];
}

template <typename Table>
auto* held_row_entry(const Table& table, qint64 row)
{
    // Before the first write the size is 0, so a read gives null for every row and allocates
    // nothing.
    return row >= 0 && std::size_t(row) < table.size() ? &table[std::size_t(row)] : nullptr;
}

} // namespace

// Only the address of the record list is kept, so the list must outlive the memo, and an equal
// copy elsewhere does not count as the same list.
SemanticRunTextMemo::SemanticRunTextMemo(const ChunkRecords& records, QString query)
    : _records(&records), _query(std::move(query))
{
}

SemanticRunTextMemo::~SemanticRunTextMemo()
{
    const auto clear = [](auto& table, const std::vector<qint64>& made) {
        // Each slot is reset to an empty value, not erased, so the positions of the other rows
        // stay right while the loop runs.
        for (auto row = made.rbegin(); row != made.rend(); ++row)
            table[std::size_t(*row)] = {};
    };
    clear(_focused_result_passages, _made_focused_result_passages);
    clear(_candidate_pools, _made_candidate_pools);
    clear(_row_passages, _made_row_passages);
    clear(_text_languages, _made_text_languages);
}

const QString& SemanticRunTextMemo::record_language(qint64 row)
{
    // A reference to the stored pointer: assigning it below fills the table. The nested call
    // writes to another table, so this reference survives it.
    const QString*& held = row_entry(_record_languages, _records->size(), row);
    if (!held) {
        // A record's own language is that of its chunk text read on the record, often the very
        // text its cleaned passage is, so both share one entry.
        const auto& record = (*_records)[std::size_t(row)];
        const auto text = record.find("chunk_text");
        // A missing or non-string chunk text is read as an empty text and still gets an entry.
        const QString chunk_text = text != record.end() && text->is_string()
                                       ? json::to_qstring(text->get<std::string>())
                                       : QString();
        held = &text_language(row, chunk_text);
    }
    return *held;
}

const QString& SemanticRunTextMemo::text_language(qint64 row, const QString& text)
{
    TextLanguages& held = row_entry(_text_languages, _records->size(), row);
    if (held.held) {
        if (held.text == text)
            return held.language;
        for (const auto& [asked, language] : held.more)
            if (asked == text)
                return language;
    }
    // The record contributes only its declared language.
    QString language = _item_passage_language((*_records)[std::size_t(row)], text);
    // The flag marks the slot as taken, not the text, because an empty text is a valid question.
    // After texts A, B and C, the slot holds A and the list holds C, then B.
    if (!held.held) {
        _made_text_languages.push_back(row);
        held.held = true;
        held.text = text;
        held.language = std::move(language);
        return held.language;
    }
    held.more.emplace_front(text, std::move(language));
    return held.more.front().second;
}

const QString& SemanticRunTextMemo::cleaned_excerpt(const QString& text)
{
    HashedText key(text);
    auto it = _cleaned.find(key);
    if (it == _cleaned.end()) {
        // Reserving one bucket share per record up front spares most rehashing; elements are
        // nodes, so references to them survive a rehash anyway.
        if (_cleaned.empty())
            _cleaned.reserve(_records->size());
        it = _cleaned.emplace(std::move(key), _normalize_text(clean_query_candidate_text(text))).first;
    }
    return it->second;
}

const DirectnessEvidence& SemanticRunTextMemo::directness(const QString& passage, const QString& query_language,
                                                          const QString& passage_language)
{
    // The query is left out of the key because it is fixed for the memo's whole life.
    DirectnessKey key{passage, query_language, passage_language};
    auto it = _directness.find(key);
    if (it == _directness.end()) {
        if (_directness.empty())
            _directness.reserve(_records->size());
        it = _directness.emplace(std::move(key), assess_directness(_query, passage, query_language, passage_language))
                 .first;
    }
    return it->second;
}

const DirectnessEvidence* SemanticRunTextMemo::held_directness(const QString& passage, const QString& query_language,
                                                               const QString& passage_language) const
{
    // Leaves before the key is built, which would hash the whole passage for nothing.
    if (_directness.empty())
        return nullptr;
    const auto it = _directness.find(DirectnessKey{passage, query_language, passage_language});
    return it == _directness.end() ? nullptr : &it->second;
}

const SemanticRunTextMemo::RowPassage* SemanticRunTextMemo::row_passage(qint64 row) const
{
    const auto* held = held_row_entry(_row_passages, row);
    return held && *held ? &**held : nullptr;
}

const SemanticRunTextMemo::RowPassage& SemanticRunTextMemo::remember_row_passage(qint64 row, RowPassage passage)
{
    std::optional<RowPassage>& held = row_entry(_row_passages, _records->size(), row);
    // The row is noted only on its first entry; a later call replaces the value in place, also for
    // holders of the earlier reference.
    if (!held)
        _made_row_passages.push_back(row);
    return *(held = std::move(passage));
}

const FocusCandidatePool* SemanticRunTextMemo::candidate_pool(qint64 row, int context_sentences,
                                                              int max_display_characters) const
{
    const auto* pools = held_row_entry(_candidate_pools, row);
    if (!pools)
        return nullptr;
    for (const CandidatePool& held : *pools)
        if (held.context_sentences == context_sentences && held.max_display_characters == max_display_characters)
            return &held.pool;
    return nullptr;
}

const FocusCandidatePool& SemanticRunTextMemo::remember_candidate_pool(qint64 row, int context_sentences,
                                                                       int max_display_characters,
                                                                       FocusCandidatePool pool)
{
    auto& pools = row_entry(_candidate_pools, _records->size(), row);
    if (pools.empty())
        _made_candidate_pools.push_back(row);
    // A forward list has no append, so the last node is looked up first. Adding at the end keeps
    // the order of making, and existing pools do not move.
    auto last = pools.before_begin();
    for (auto next = std::next(last); next != pools.end(); ++next)
        last = next;
    return pools.insert_after(last, {context_sentences, max_display_characters, std::move(pool)})->pool;
}

const QString* SemanticRunTextMemo::focused_result_passage(qint64 row) const
{
    const auto* held = held_row_entry(_focused_result_passages, row);
    return held && *held ? &**held : nullptr;
}

void SemanticRunTextMemo::remember_focused_result_passage(qint64 row, const QString& passage)
{
    std::optional<QString>& held = row_entry(_focused_result_passages, _records->size(), row);
    if (!held)
        _made_focused_result_passages.push_back(row);
    held = passage;
}

} // namespace velmoran::semantic_search
