// The passage-analysis primitives the semantic search calls once or more per candidate row, fed
// the passages bench_semantic_search generates (a sentence in English, German, Russian or Turkish
// followed by "Passage p of source s.") and, as a second set, texts of three such passages joined
// the way neighbouring chunks are merged. Each line gives the median CPU time per call of the
// calling thread over BENCH_PRIMITIVE_ROUNDS (default 7) passes over BENCH_PRIMITIVE_PASSAGES
// (default 2000) passages, in microseconds, with the first (cold) pass left out of the median.
//
// Usage: bench_passage_primitives
#include "bench_search_corpus.h"
#include "bench_timing.h"
#include "core/semantic_directness.h"
#include "core/semantic_passage_focus.h"
#include "core/semantic_query_bridge.h"
#include "core/semantic_text_quality.h"

#include <QStringList>

#include <cstdio>
#include <vector>

using namespace velmoran;
using namespace velmoran::bench;

namespace {

const std::vector<Sentence>& SENTENCES = search_sentences();

const QStringList QUERIES{QStringLiteral("storm surges in winter"), QStringLiteral("winter flood defences"),
                          QStringLiteral("emission limits for ships"), QStringLiteral("port review")};

struct Passage {
    QString text;
    QString language;
};

int rounds()
{
    const int value = qEnvironmentVariableIntValue("BENCH_PRIMITIVE_ROUNDS");
    return value > 0 ? value : 7;
}

// Median CPU microseconds per call of `f(passage, index)` over the passages.
template <typename F>
double per_call_us(const std::vector<Passage>& passages, F&& f)
{
    std::size_t sink = 0;
    for (std::size_t i = 0; i < passages.size(); ++i)
        sink += f(passages[i], i);
    const Timing t = median_ms(rounds(), [&] {
        for (std::size_t i = 0; i < passages.size(); ++i)
            sink += f(passages[i], i);
    });
    if (sink == 42)
        std::printf(" ");
    return t.cpu * 1000.0 / double(passages.size());
}

void report(const char* set, const std::vector<Passage>& passages)
{
    const auto query = [](std::size_t i) -> const QString& { return QUERIES[qsizetype(i % std::size_t(QUERIES.size()))]; };
    const auto line = [&](const char* name, double us) { std::printf("%-44s %-8s %9.1f us\n", name, set, us); };

    line("clean_query_candidate_text", per_call_us(passages, [](const Passage& p, std::size_t) {
             return std::size_t(clean_query_candidate_text(p.text).size());
         }));
    line("clean_semantic_page_text", per_call_us(passages, [](const Passage& p, std::size_t) {
             return std::size_t(clean_semantic_page_text(p.text).size());
         }));
    line("sentence_spans", per_call_us(passages, [](const Passage& p, std::size_t) {
             return sentence_spans(p.text, p.language).size();
         }));
    line("focus_passage_candidates (32, 1, 600)", per_call_us(passages, [&](const Passage& p, std::size_t i) {
             return focus_passage_candidates(query(i), {p.text}, p.language, 32, 1, 600).size();
         }));
    line("excerpt quotes + coherence", per_call_us(passages, [](const Passage& p, std::size_t) {
             return std::size_t(is_coherent_semantic_excerpt(normalize_semantic_excerpt_boundary_quotes(p.text)));
         }));
    line("assess_directness", per_call_us(passages, [&](const Passage& p, std::size_t i) {
             return std::size_t(assess_directness(query(i), p.text, QStringLiteral("en"), p.language).passes);
         }));
    line("assess_component_match (per query)", per_call_us(passages, [&](const Passage& p, std::size_t i) {
             std::size_t n = 0;
             for (const SemanticQueryComponent& c : query_components(query(i), QStringLiteral("en")))
                 n += assess_component_match(c.identity, c.surface, c.kind, p.text, p.language).anchored() ? 1 : 0;
             return n;
         }));
    line("lexical_evidence", per_call_us(passages, [&](const Passage& p, std::size_t i) {
             return std::size_t(lexical_evidence(query(i), p.text).exact_terms.size());
         }));
    line("passage_signature", per_call_us(passages, [](const Passage& p, std::size_t) {
             return std::size_t(passage_signature(p.text).tokens.size());
         }));
}

} // namespace

int main()
{
    const int count = qEnvironmentVariableIntValue("BENCH_PRIMITIVE_PASSAGES") > 0
                          ? qEnvironmentVariableIntValue("BENCH_PRIMITIVE_PASSAGES")
                          : 2000;
    std::vector<Passage> single;
    std::vector<Passage> merged;
    for (int i = 0; i < count; ++i) {
        const Sentence& s = SENTENCES[std::size_t(i) % SENTENCES.size()];
        single.push_back({s.text + QStringLiteral(" Passage %1 of source %2.").arg(i % 20).arg(i / 20),
                          QString::fromLatin1(s.language)});
    }
    for (int i = 0; i < count; ++i) {
        const Passage& a = single[std::size_t(i)];
        merged.push_back({a.text + u' ' + single[std::size_t(i + 1) % single.size()].text + u' '
                              + single[std::size_t(i + 2) % single.size()].text,
                          a.language});
    }
    std::printf("%d passages per set, median of %d passes, CPU time per call\n", count, rounds());
    report("single", single);
    report("merged", merged);
    return 0;
}
