#pragma once

// Matching and excerpts: the match ranges of a folded needle in a text, the whole-sentence
// excerpts cut around them, the hit records of one text, the merge of duplicate hits, and the
// byte search of a needle over folded copies.

#include "core/exact_search/exact_search_support.h"
#include "core/semantic_passage_focus.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

namespace velmoran::exact_search {

// The match ranges of a folded needle in a text; `folded`, when given, is the text's search
// folding. Matches are found in the folded text and their ends mapped back to code points in one
// walk over the text, so no position table the size of the folded text is built.
std::vector<MatchRange> tracked_match_ranges(const QString& text, const QString& needle, const QString* folded = nullptr);

struct SourceVisit {
    qint64 source_id = 0;
    QSet<qint64> links;
    QString title;
    QString file_path;
    QString language;
    bool unreadable = false;
};

// A result and the text it was cut from: the results of one text never repeat each other.
struct Hit {
    ExactSearchResult result;
    quint32 text = 0;
};

// Merges duplicate hits of one batch in place: the higher score stays, on a tie the first found,
// at the place of the first found. Duplicates share their source and type, and a source's chunk
// file hits, its highlight and note rows and its live scan come in batches of their own whose
// types never meet (a live scan only runs for a source whose chunk file gave nothing), so merging
// batch by batch equals merging them all together. The excerpts of one text are distinct already,
// so excerpt keys are folded only where hits of several texts share a source, link, page and type.
void merge_duplicates(std::vector<Hit>& hits);

// A page text prepared for excerpts: normalised, with its search folding and whether it folds
// unit for unit.
struct FoldedText {
    const QString& text;
    const QString& folded;
    bool unit_for_unit;
};

// The excerpts of a text that is already normalised. `prepared`, when given, holds the same text
// with its search folding.
void excerpts_of_normalized(const QString& text, const QString& needle, const QString& locale,
                            std::vector<ExactSearchExcerpt>& excerpts, const FoldedText* prepared = nullptr,
                            const std::vector<SentenceSpan>* known_spans = nullptr);

// `prepared`, when given, is `text` normalised with its search folding; `text_id` tells the
// texts of one batch apart.
void add_results_for_text(std::vector<Hit>& out, const QString& text, const QString& needle, const SourceVisit& source,
                          std::optional<int> page, double score, const QString& type, qint64 link, quint32 text_id,
                          const FoldedText* prepared = nullptr);

// A substring search for one needle over the folded copies, made once per search.
class NeedleSearch {
public:
    explicit NeedleSearch(QByteArray bytes)
        : _bytes(std::move(bytes)), _view(_bytes.constData(), size_t(_bytes.size())), _searcher(_view.begin(), _view.end())
    {
    }
    NeedleSearch(const NeedleSearch&) = delete;
    NeedleSearch& operator=(const NeedleSearch&) = delete;

    bool empty() const { return _bytes.isEmpty(); }
    // The first match in [from, to), or `to`.
    const char* find(const char* from, const char* to) const
    {
        // Short needles fare better with a filter on their first and last bytes, longer ones with
        // the skip table.
        if (_view.size() < 4)
            return find_short(from, to);
        return std::search(from, to, _searcher);
    }

private:
    const char* find_short(const char* from, const char* to) const
    {
        const size_t n = _view.size();
#if defined(__SSE2__)
        // Frequent words match every few dozen bytes: the library's search sets up a table at
        // every call. Sixteen places are tested at once for the first and last byte.
        if (n >= 2) {
            const __m128i first = _mm_set1_epi8(_view.front());
            const __m128i last = _mm_set1_epi8(_view.back());
            const char* p = from;
            for (; to - p >= qsizetype(n - 1 + 16); p += 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
                auto mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
                for (; mask != 0; mask &= mask - 1) {
                    const char* at = p + __builtin_ctz(mask);
                    if (n == 2 || at[1] == _view[1])
                        return at;
                }
            }
            from = p;
        }
#endif
        const void* at = ::memmem(from, size_t(to - from), _view.data(), n);
        return at ? static_cast<const char*>(at) : to;
    }

    QByteArray _bytes;
    std::string_view _view;
    std::boyer_moore_horspool_searcher<std::string_view::const_iterator> _searcher;
};

} // namespace velmoran::exact_search
