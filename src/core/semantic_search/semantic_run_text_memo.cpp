#include "core/semantic_search/semantic_run_text_memo.h"

#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_text_quality.h"
#include "util/json_text.h"

namespace velmoran::semantic_search {

SemanticRunTextMemo::SemanticRunTextMemo(const ChunkRecords& records, QString query)
    : _records(&records), _query(std::move(query))
{
}

const QString& SemanticRunTextMemo::record_language(qint64 row)
{
    auto it = _record_languages.find(row);
    if (it == _record_languages.end()) {
        // A record's own language is that of its chunk text read on the record, often the very
        // text its cleaned passage is, so both share one entry.
        const auto& record = (*_records)[std::size_t(row)];
        const auto text = record.find("chunk_text");
        const QString chunk_text = text != record.end() && text->is_string()
                                       ? json::to_qstring(text->get<std::string>())
                                       : QString();
        it = _record_languages.emplace(row, text_language(row, chunk_text)).first;
    }
    return it->second;
}

const QString& SemanticRunTextMemo::text_language(qint64 row, const QString& text)
{
    std::list<std::pair<QString, QString>>& held = _text_languages[row];
    for (const auto& [asked, language] : held)
        if (asked == text)
            return language;
    // The record contributes only its declared language.
    held.emplace_back(text, _item_passage_language((*_records)[std::size_t(row)], text));
    return held.back().second;
}

const QString& SemanticRunTextMemo::cleaned_excerpt(const QString& text)
{
    auto it = _cleaned.find(text);
    if (it == _cleaned.end())
        it = _cleaned.emplace(text, _normalize_text(clean_query_candidate_text(text))).first;
    return it->second;
}

const DirectnessEvidence& SemanticRunTextMemo::directness(const QString& passage, const QString& query_language,
                                                          const QString& passage_language)
{
    DirectnessKey key{passage, query_language, passage_language};
    auto it = _directness.find(key);
    if (it == _directness.end())
        it = _directness.emplace(std::move(key), assess_directness(_query, passage, query_language, passage_language))
                 .first;
    return it->second;
}

const DirectnessEvidence* SemanticRunTextMemo::held_directness(const QString& passage, const QString& query_language,
                                                               const QString& passage_language) const
{
    if (_directness.empty())
        return nullptr;
    const auto it = _directness.find(DirectnessKey{passage, query_language, passage_language});
    return it == _directness.end() ? nullptr : &it->second;
}

const SemanticRunTextMemo::RowPassage* SemanticRunTextMemo::row_passage(qint64 row) const
{
    const auto it = _row_passages.find(row);
    return it == _row_passages.end() ? nullptr : &it->second;
}

const SemanticRunTextMemo::RowPassage& SemanticRunTextMemo::remember_row_passage(qint64 row, RowPassage passage)
{
    return _row_passages.insert_or_assign(row, std::move(passage)).first->second;
}

const FocusCandidatePool* SemanticRunTextMemo::candidate_pool(qint64 row, int context_sentences,
                                                              int max_display_characters) const
{
    const auto it = _candidate_pools.find(row);
    if (it == _candidate_pools.end())
        return nullptr;
    for (const CandidatePool& held : it->second)
        if (held.context_sentences == context_sentences && held.max_display_characters == max_display_characters)
            return &held.pool;
    return nullptr;
}

const FocusCandidatePool& SemanticRunTextMemo::remember_candidate_pool(qint64 row, int context_sentences,
                                                                       int max_display_characters,
                                                                       FocusCandidatePool pool)
{
    std::list<CandidatePool>& pools = _candidate_pools[row];
    pools.push_back({context_sentences, max_display_characters, std::move(pool)});
    return pools.back().pool;
}

const QString* SemanticRunTextMemo::focused_result_passage(qint64 row) const
{
    const auto it = _focused_result_passages.find(row);
    return it == _focused_result_passages.end() ? nullptr : &it->second;
}

void SemanticRunTextMemo::remember_focused_result_passage(qint64 row, const QString& passage)
{
    _focused_result_passages.insert_or_assign(row, passage);
}

} // namespace velmoran::semantic_search
