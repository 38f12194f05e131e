#pragma once

// Searching a folded copy: the needle as copies hold text, the hits of one source's copy kept as
// places rather than records (ordered by keys read from the copy's sentences without cutting
// excerpts), and the records cut from a copy's page text when they are asked for.

#include "core/exact_search/exact_folded_copy_format.h"
#include "core/exact_search/exact_matching.h"

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace velmoran::exact_search {

// Page texts of folded copies whose sentences a search had to find (tests and benchmarks).
extern std::atomic<qint64> search_engine_sentence_findings;

// The needle as the folded copies hold text, or nothing when they cannot answer for it: UTF-8
// cannot carry a lone surrogate, and a line feed would reach across page texts.
QByteArray compact_needle(const QString& needle);

// A hit of a folded copy, kept without its record: which page text, which of that text's
// excerpts, and what it is ordered by.
// The page number it is ordered by is the page record's: a frequent word gives hundreds of
// thousands of hits, all written to memory new to the process at a first search.
struct LazyHit {
    quint32 page = 0;           // in the copy
    quint32 excerpt = 0;        // among the excerpts of the page text, in the order they are cut
    qsizetype first_start = 0;  // the first match's start in the excerpt, 0 without one
};

// The page number a hit on `page` is ordered by (no value counting as 0).
inline int order_page_number(const CompactPage& page)
{
    return page.has_page ? int(page.page) : 0;
}

// A source's chunk-file hits: records, or hits of its folded copy made into records on demand.
struct IndexHits {
    std::vector<Hit> eager;
    std::vector<LazyHit> lazy;
    std::shared_ptr<const CompactText> copy;  // the one `lazy` refers to
};

// False when the copy could not be read (its file was cut short).
bool copy_page_excerpts(const CompactText& copy, const CompactPage& page, const QString& needle, const QString& locale,
                        std::vector<ExactSearchExcerpt>& excerpts);
// The record of a page text's excerpt, as add_results_for_text makes it; nothing when the copy
// could not be read.
std::optional<ExactSearchResult> copy_record(const CompactText& copy, const CompactPage& page, ExactSearchExcerpt excerpt,
                                             qint64 source_id, const QString& title);
// Hits in a source's folded copy, as matches_from_index gives them from the parsed file; nothing
// when a page text it needs turns out damaged.
std::optional<IndexHits> matches_from_compact(const std::shared_ptr<const CompactText>& shared_copy,
                                              const SourceVisit& source, const QString& needle,
                                              const NeedleSearch& search, const CancelCallback& should_cancel);

} // namespace velmoran::exact_search
