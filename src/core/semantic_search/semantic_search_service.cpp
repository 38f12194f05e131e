/*
 * Answers one project query by combining keyword ranking, dense vector ranking and a
 * language-aligned sentence stage over the project's index, then passing the gathered rows to
 * admission. Control runs from _search_results, which repeats a run whose index was replaced
 * meanwhile, through _search_results_impl, which fills a RunContext, to run_model_stage and, where
 * language centres and a language are known, run_aligned_stage. The keyword channels in RunContext
 * must be filled before the model stage reads them. Its findings travel in a
 * SemanticAdmissionHandOver, which _search_results_impl completes just before
 * _admit_search_results. A query without support ends as an empty list.
 */
#include "core/semantic_search/semantic_search_service.h"

#include "core/log.h"
#include "core/semantic_aligned_retrieval.h"
#include "core/semantic_directness.h"
#include "core/semantic_language_alignment.h"
#include "core/semantic_open_set.h"
#include "core/semantic_query_bridge.h"
#include "core/semantic_search/semantic_dense_ranking.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_lexical_ranking.h"
#include "core/semantic_search/semantic_page_companions.h"
#include "core/semantic_search/semantic_query_focus.h"
#include "core/semantic_search/semantic_query_language.h"
#include "core/semantic_search/semantic_run_text_memo.h"
#include "core/semantic_search/semantic_sentence_focus.h"
#include "core/semantic_search/semantic_strong_evidence.h"
#include "core/semantic_search/semantic_support_gates.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_worker_client.h"
#include "util/json_text.h"

#include <QDir>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

namespace velmoran::semantic_search {

namespace {

const Logger semantic_search_service_log(QStringLiteral("core.semantic_search.search_service"));

const QString E5 = QStringLiteral("E5L_QINT8");
const QString BGE = QStringLiteral("BGEM3_FP32");
// _search_results compares this text to recognise the closing report of a run, so report_search
// and that check have to share it.
const QString SEARCHING = QStringLiteral("semantic_searching");
const QString INDEX_REPLACED = QStringLiteral("The semantic index was replaced during the search. Search again.");
// Runs of one search while builds keep publishing new indexes.
constexpr int MAX_GENERATION_ATTEMPTS = 3;

void report_search(const ProgressCallback& progress, int percent)
{
    // Progress is given in parts of 100; a run passes 0, 5, 20 and 75 through here before
    // admission.
    report_progress(progress, QStringLiteral("search"), percent, 100, SEARCHING);
}

// Keeps the order of first arrival, which matters where the rows are ranks. The set has to hold
// what the list already contains, or a duplicate slips in: with rows 4, 2 and both in the set,
// adding 4 changes nothing.
void append_once(std::vector<qint64>& rows, QSet<qint64>& seen, qint64 row)
{
    if (!seen.contains(row)) {
        seen.insert(row);
        rows.push_back(row);
    }
}

void append_once(QStringList& keys, QSet<QString>& seen, const QString& key)
{
    if (!seen.contains(key)) {
        seen.insert(key);
        keys << key;
    }
}

// Filters without reordering, so ranks 7, 2, 9 with rows 2 and 9 allowed become 2, 9.
std::vector<qint64> keep_rows(const std::vector<qint64>& rows, const QSet<qint64>& allowed)
{
    std::vector<qint64> kept;
    for (const qint64 row : rows)
        if (allowed.contains(row))
            kept.push_back(row);
    return kept;
}

bool row_in_index(qint64 row, const ChunkRecords& records)
{
    return row >= 0 && row < qint64(records.size());
}

// There is no range check here; the callers test row_in_index first.
const Json& record_at(const ChunkRecords& records, qint64 row)
{
    return records[std::size_t(row)];
}

// An id field as the text aligned retrieval keys sources by; absent for null or missing.
std::optional<QString> id_text(const Json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return json::to_qstring(it->get<std::string>());
    // A whole number's JSON text is its decimal digits; every row of a run asks, so spare the
    // serialiser.
    if (it->is_number_unsigned())
        return QString::number(it->get<quint64>());
    if (it->is_number_integer())
        return QString::number(it->get<qint64>());
    // Other types keep their JSON text, so a fraction such as 1.5 becomes "1.5".
    return QString::fromStdString(it->dump());
}

std::optional<QString> text_field(const Json& record, const char* key)
{
    const auto it = record.find(key);
    // A value that is not a string counts as missing, because get would throw on it.
    if (it == record.end() || !it->is_string())
        return std::nullopt;
    return json::to_qstring(it->get<std::string>());
}

// Makes one chunk for each record in the same order, so row_id equals the index in the records. No
// record is skipped, even one without a page or a language, since a gap would shift the rows after
// it.
std::vector<AlignedChunkRecord> aligned_chunk_records(const ChunkRecords& records)
{
    std::vector<AlignedChunkRecord> chunks;
    chunks.reserve(records.size());
    for (std::size_t index = 0; index < records.size(); ++index) {
        const Json& record = records[index];
        AlignedChunkRecord chunk;
        chunk.source_language = text_field(record, "source_language");
        chunk.project_source_id = id_text(record, "project_source_id");
        chunk.source_id = id_text(record, "source_id");
        chunk.row_id = qint64(index);
        if (const auto page = record.find("page_number"); page != record.end() && page->is_number_integer())
            chunk.page_number = page->get<qint64>();
        chunk.content_type = text_field(record, "content_type");
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

// Ids may be stored as numbers or as text. For source 12 the number 12 and the text " 12 " match,
// while "012" does not, since trimmed text is compared with the plain decimal form.
bool record_has_source(const Json& record, qint64 source_id)
{
    const auto it = record.find("source_id");
    if (it == record.end())
        return false;
    if (it->is_number_integer())
        return it->get<qint64>() == source_id;
    if (it->is_string())
        return json::to_qstring(it->get<std::string>()).trimmed() == QString::number(source_id);
    return false;
}

QStringList texts_of(const std::vector<QueryView>& views)
{
    QStringList texts;
    for (const QueryView& view : views)
        texts << view.text;
    return texts;
}

std::vector<std::vector<double>> widen(const std::vector<EmbeddingVector>& vectors)
{
    std::vector<std::vector<double>> wide;
    wide.reserve(vectors.size());
    for (const EmbeddingVector& vector : vectors)
        wide.emplace_back(vector.begin(), vector.end());
    return wide;
}

// Query- or passage-mode embeddings of every view text, none for no views.
std::vector<std::vector<double>> embed_views(SemanticWorker& worker, const std::vector<QueryView>& views, bool query)
{
    if (views.empty())
        return {};
    auto vectors = widen(worker.embed(texts_of(views), query));
    // Callers pair vector i with view i by index, so an answer of another length is refused before
    // that pairing.
    if (vectors.size() != views.size())
        throw SemanticWorkerError(QStringLiteral("The semantic worker returned the wrong number of embeddings."));
    return vectors;
}

// The bound is strict: 0.05 itself fails, as do NaN and infinity.
bool is_positive_ceiling(double value)
{
    return std::isfinite(value) && value > 0.05;
}

// Each component view's text against itself, across modes and after removing the language
// direction: how high a passage stating exactly that component can score. Nothing unless every
// ceiling is usable.
std::vector<double> component_self_ceilings(SemanticWorker& worker, const std::vector<QueryView>& component_views,
                                            const std::vector<std::vector<double>>& component_embeddings,
                                            const SemanticLanguageCenters& centers, const QString& language)
{
    // Contrast views are left out. Each kept view takes its query embedding along, so index i
    // means the same view in both lists and in the passage vectors embedded below.
    std::vector<QueryView> views;
    std::vector<std::vector<double>> query_vectors;
    for (std::size_t i = 0; i < component_views.size(); ++i) {
        if (component_views[i].kind == u"component") {
            views.push_back(component_views[i]);
            query_vectors.push_back(component_embeddings[i]);
        }
    }
    try {
        const auto passage_vectors = embed_views(worker, views, false);
        std::vector<double> ceilings;
        for (std::size_t i = 0; i < views.size(); ++i) {
            const double ceiling =
                exact_dot(center_and_l2_normalize_embedding(query_vectors[i], language, centers, true),
                          center_and_l2_normalize_embedding(passage_vectors[i], language, centers, false));
            // One unusable ceiling discards the whole list: 0.8 and 0.04 give an empty result, not
            // a list of one. The caller therefore gets a ceiling for each component view or none
            // at all, never a list whose positions have shifted.
            if (!is_positive_ceiling(ceiling))
                return {};
            ceilings.push_back(ceiling);
        }
        return ceilings;
    } catch (const SemanticWorkerCancelled&) {
        // Handled ahead of the general catch, so a cancel ends the search instead of counting as a
        // failed calibration.
        throw SemanticSearchCancelled();
    } catch (const std::exception& failure) {
        semantic_search_service_log.exception(LogLevel::Debug, QStringLiteral("Could not calibrate BGE component coverage."), failure);
        // Calibration is optional here: without ceilings the aligned stage goes on and sets no
        // adaptive component minimum.
        return {};
    }
}

// The model stage writes the values admission reads straight into its hand-over record; the run's
// own values are added after the stage.
struct ModelStageOutcome {
    // run_model_stage first puts the plain dense and lexical rows here; run_aligned_stage replaces
    // both with its own lists and adds the focused passages, scores and evidence.
    SemanticAdmissionHandOver values;
    // Only for the fallback source filter.
    std::optional<_SemanticRelevanceEvidence> accepted_evidence;
    // Set when exact wording or structured rows, not the dense scores, made the search relevant.
    // The source filter in _search_results_impl then forces the best content row, if there is one.
    bool exact_lexical_rescue = false;
};

// State of one attempt, filled by _search_results_impl and read by the model stages.
// run_model_stage writes one field back, effective_language, after asking the worker. A repeated
// run builds a new context, so nothing carries over from a replaced index.
struct RunContext {
    QString focused_query;
    std::optional<QString> requested_language;
    std::optional<QString> effective_language;
    QString model_code;
    QString directory;
    Json manifest;
    // Shared with the hand-over and held here, so references to the records stay valid through the
    // run.
    std::shared_ptr<const ChunkRecords> records;
    // Absent means no restriction, so all records take part. When set, the rows are in ascending
    // order and there is at least one.
    std::optional<std::vector<qint64>> eligible_rows;
    SourceGroups source_groups;
    std::vector<qint64> title_ranks;
    std::vector<qint64> content_ranks;
    std::vector<qint64> morphological_rows;
    std::vector<qint64> structured_rows;
    // Title, content, morphological and structured rows merged in that order, without duplicates.
    std::vector<qint64> lexical_rows;
    // Filled when the keyword channels ran without a bound, so a present list was not cut to
    // LEXICAL_CANDIDATES.
    std::optional<std::vector<qint64>> unbounded_fuzzy_rows;
    // Borrowed from the caller of the run, whose options have to outlive this object.
    const SemanticSearchRunOptions* options = nullptr;
    // Owned here; the focus stage and admission get a plain pointer that is valid until the
    // context is destroyed.
    std::unique_ptr<SemanticRunTextMemo> text_memo;

    bool exhaustive() const { return options->exhaustive_direct; }
    qint64 scanned_row_count() const
    {
        // Without a restriction this needs the records to be set. With 500 records and 40 eligible
        // rows the count is 40.
        return eligible_rows ? qint64(eligible_rows->size()) : qint64(records->size());
    }
};

SemanticFocusOptions focus_options(const RunContext& run, int component_count,
                                   const std::optional<double>& primary_self_ceiling,
                                   const std::optional<double>& adaptive_passage_minimum,
                                   const std::vector<double>& component_ceilings,
                                   const std::optional<double>& adaptive_component_minimum,
                                   const std::optional<double>& atomic_anchor_minimum)
{
    // A model code other than E5 takes the second value of each pair below.
    const bool e5 = run.model_code == E5;
    const bool explicit_components =
        query_components_are_explicit(run.focused_query, run.effective_language.value_or(QString()));
    SemanticFocusOptions options;
    // The bar depends on model and component count: E5 asks 0.3 with two or more components and
    // 0.34 with fewer, the other branch 0.2 and 0.19.
    options.minimum_score = e5 ? (component_count >= 2 ? 0.3 : 0.34) : (component_count >= 2 ? 0.2 : 0.19);
    options.minimum_specificity_gain = -1.0;
    // No finite score can reach an infinite bar.
    options.strong_component_consensus_score = std::numeric_limits<double>::infinity();
    options.maximum_score_drop = e5 ? 0.1 : 0.08;
    options.maximum_relation_drop = std::nullopt;
    options.minimum_same_language_paraphrase_score = e5 ? 0.47 : 0.3;
    options.maximum_cjk_segment_drop = std::nullopt;
    // Without explicit components the field keeps the default that SemanticFocusOptions gives it.
    if (explicit_components)
        options.minimum_cjk_component_score = e5 ? 0.28 : 0.16;
    options.maximum_adaptive_passage_drop = e5 ? 0.1 : 0.08;
    // An exhaustive run sets no cap on candidates; other runs get 160.
    options.maximum_candidates = run.exhaustive() ? std::nullopt : std::optional<long long>(160);
    // This value and the next four come from the calibration in run_aligned_stage. A minimum that
    // was not calibrated arrives absent, and missing component ceilings arrive as an empty list.
    options.primary_self_ceiling = primary_self_ceiling;
    options.minimum_adaptive_passage_score = adaptive_passage_minimum;
    options.component_self_ceilings = component_ceilings;
    options.minimum_adaptive_component_score = adaptive_component_minimum;
    options.minimum_cross_language_atomic_anchor_score = atomic_anchor_minimum;
    options.adaptive_component_cross_language_only = false;
    return options;
}

// The language-aligned stage: decides which sources may contribute, bounds their rows, and cuts
// each row to the sentence that will be shown. Returns false for an empty result.
bool run_aligned_stage(RunContext& run, SemanticWorker& worker, const SemanticLanguageCenters& centers,
                       const std::optional<QueryLanguageEvidence>& language_evidence, const DenseRanking& dense,
                       bool relevant, bool dominant_dense_source, ModelStageOutcome& outcome)
{
    const ChunkRecords& records = *run.records;
    const CancelCallback& cancel = run.options->cancel;
    const QString& query = run.focused_query;
    // The dereference relies on run_model_stage, which enters this stage just when a language is
    // set.
    const QString language = *run.effective_language;
    const bool e5 = run.model_code == E5;
    // Raised to at least 1, so an exhaustive retrieval is not asked for zero rows.
    const qint64 exhaustive_bound = std::max<qint64>(1, run.scanned_row_count());
    // Tells _search_results_impl that sources are chosen here, so its own source filter is
    // skipped.
    outcome.values.aligned_stage = true;

    // Views and their query-mode embeddings.
    std::vector<QueryView> query_views;
    // Intent, primary and anchor views are kept apart from contrast and component views because
    // the open-set check below works on the first group alone. A view of another kind is dropped.
    std::vector<QueryView> component_views;
    for (const QueryView& view : build_query_views(query, language, true)) {
        if (view.kind == u"intent" || view.kind == u"primary" || view.kind == u"language_anchor")
            query_views.push_back(view);
        else if (view.kind == u"contrast" || view.kind == u"component")
            component_views.push_back(view);
    }
    // Ranking views feed the sentence focus but not the aligned retrieval, whose view list is
    // built from the other two groups.
    const std::vector<QueryView> ranking_views = build_passage_ranking_views(query, language);
    const auto query_embeddings = embed_views(worker, query_views, true);
    const auto component_embeddings = embed_views(worker, component_views, true);
    const auto ranking_embeddings = embed_views(worker, ranking_views, true);

    std::vector<double> component_ceilings;
    const auto component_view_count = std::count_if(component_views.begin(), component_views.end(),
                                                    [](const QueryView& view) { return view.kind == u"component"; });
    // Ceilings cost another round of embeddings, so they are computed just for explicit queries
    // with two or more component views. Contrast views do not count toward the two.
    if (query_components_are_explicit(query, language) && component_view_count >= 2)
        component_ceilings = component_self_ceilings(worker, component_views, component_embeddings, centers, language);

    // Views and embeddings are joined in the same order, so that an index means the same view in
    // both. With 2 query, 3 component and 1 ranking view, index 5 is the ranking view and its
    // embedding.
    std::vector<QueryView> focus_views = query_views;
    focus_views.insert(focus_views.end(), component_views.begin(), component_views.end());
    focus_views.insert(focus_views.end(), ranking_views.begin(), ranking_views.end());
    std::vector<std::vector<double>> focus_embeddings = query_embeddings;
    focus_embeddings.insert(focus_embeddings.end(), component_embeddings.begin(), component_embeddings.end());
    focus_embeddings.insert(focus_embeddings.end(), ranking_embeddings.begin(), ranking_embeddings.end());

    std::vector<AlignedQueryView> aligned_views;
    auto add_aligned = [&](const QueryView& view, const std::vector<double>& embedding) {
        AlignedQueryView aligned;
        // The running index keeps names distinct when a kind occurs more than once: primary,
        // component, component become primary:0, component:1, component:2. The open-set check gets
        // the retrieval scores keyed by view name, so two equal names would overwrite each other.
        aligned.name = view.kind + u':' + QString::number(aligned_views.size());
        aligned.embedding = embedding;
        aligned.query_language = language;
        aligned.kind = view.kind;
        aligned.weight = view.weight;
        aligned_views.push_back(std::move(aligned));
    };
    // Query views go in first; the open-set check later takes them back as the leading part of
    // this list.
    for (std::size_t i = 0; i < query_views.size(); ++i)
        add_aligned(query_views[i], query_embeddings[i]);
    for (std::size_t i = 0; i < component_views.size(); ++i)
        add_aligned(component_views[i], component_embeddings[i]);

    AlignedRetrievalOptions retrieval;
    retrieval.eligible_rows = run.eligible_rows;
    retrieval.cancel = cancel;
    // An exhaustive run asks for as many rows as it scans, capped to what an int holds before the
    // cast; other runs ask for 120.
    retrieval.top_k = run.exhaustive() ? int(std::min<qint64>(exhaustive_bound, std::numeric_limits<int>::max()))
                                       : DENSE_CANDIDATES;
    retrieval.corroboration_window = e5 ? 0.18 : 0.14;
    retrieval.minimum_corroboration_score = e5 ? 0.3 : 0.14;
    AlignedRetrievalResult aligned;
    try {
        aligned = retrieve_aligned(QDir(run.directory).filePath(QString::fromLatin1(VECTORS_FILE)),
                                   run.manifest.value("chunk_count", qint64(0)), run.manifest.value("dimensions", 0),
                                   aligned_chunk_records(records), centers, aligned_views, retrieval);
    } catch (const AlignedRetrievalCancelled&) {
        throw SemanticSearchCancelled();
    } catch (const AlignedRetrievalError&) {
        // Retrieval errors and argument errors get one general message. As SemanticSearchError
        // they reach the check in _search_results that decides whether a replaced index calls for
        // another attempt.
        throw SemanticSearchError(QStringLiteral("The language-aligned semantic index could not be searched."));
    } catch (const SemanticArgumentError&) {
        throw SemanticSearchError(QStringLiteral("The language-aligned semantic index could not be searched."));
    }

    // Asked just when one dense source already dominates. run_model_stage grants that to BGE
    // alone, so the value is false for E5.
    const bool strong_aligned_source = dominant_dense_source && _strong_bge_aligned_source(aligned);

    // Rows with textual support: exact matches first, then morphological, then structured. A row
    // found twice keeps its first place. Those whose source is allowed join both candidate lists
    // further down.
    std::vector<qint64> exact_rows;
    {
        QSet<qint64> seen;
        for (const qint64 row : _exact_query_rows(query, records, run.content_ranks))
            append_once(exact_rows, seen, row);
        for (const qint64 row : run.morphological_rows)
            append_once(exact_rows, seen, row);
        for (const qint64 row : run.structured_rows)
            append_once(exact_rows, seen, row);
    }
    // The set is ordered by row number, so these rows are later appended in ascending row order,
    // not by score.
    const std::set<qint64> parallel_candidates =
        _parallel_page_candidate_rows(query, records, exact_rows, run.effective_language);

    // Counted from the query text, unlike component_view_count, which counts the views built from
    // it. Exactly one component turns on the atomic gate.
    const int component_count = int(meaningful_query_components(query, language).size());
    const bool adaptive_gate_needed = query_needs_open_set_calibration(query, language);
    const bool atomic_gate_needed = component_count == 1;

    // This has three states: absent when no verdict was reached, otherwise true or false for the
    // top aligned source. The minima below likewise stay absent unless a branch sets them, and the
    // focus stage receives them in that state.
    std::optional<bool> top_source_allowed;
    std::optional<double> atomic_anchor_minimum;
    bool atomic_source_rescue = false;
    std::optional<double> primary_self_ceiling;
    std::optional<double> adaptive_passage_minimum;
    std::optional<double> adaptive_component_minimum;
    QStringList rescue_sources;
    // Calibrates the top aligned source against the query itself. Without a gate or an aligned
    // source the block is skipped and the values above keep their initial state.
    if ((adaptive_gate_needed || atomic_gate_needed) && !aligned.sources.empty()) {
        const AlignedSourceEvidence& top = aligned.sources.front();
        std::optional<OpenSetEvidence> open_set;
        try {
            const QString source_language =
                _aligned_source_evidence_language(aligned, records, top.source_key).value_or(QString());
            const auto passage_embeddings = embed_views(worker, query_views, false);
            std::map<QString, double> view_scores;
            for (const AlignedSourceViewScore& score : top.view_scores)
                view_scores[score.view_name] = score.robust_score;
            // Cut to the query views, so that position i here matches position i of the passage
            // embeddings, which were made from the same views.
            const std::vector<AlignedQueryView> aligned_query_views(aligned_views.begin(),
                                                                    aligned_views.begin() + qsizetype(query_views.size()));
            open_set = evaluate_query_adaptive_source(aligned_query_views, passage_embeddings, view_scores, centers,
                                                      source_language);
        } catch (const SemanticWorkerCancelled&) {
            throw SemanticSearchCancelled();
        } catch (const std::exception& failure) {
            // A failure is logged and leaves the evidence empty; the branch below then takes the
            // strict route instead of ending the search.
            semantic_search_service_log.exception(LogLevel::Debug, QStringLiteral("Could not calibrate semantic open-set evidence."), failure);
        }
        if (!open_set) {
            // Missing evidence counts against the source where the adaptive gate is needed. If the
            // atomic gate alone is on, the source verdict stays absent and just the 0.79 anchor
            // bar applies.
            if (adaptive_gate_needed)
                top_source_allowed = false;
            if (atomic_gate_needed)
                atomic_anchor_minimum = 0.79;
        } else {
            if (adaptive_gate_needed)
                top_source_allowed = open_set->accepted;
            if (atomic_gate_needed) {
                // The bar starts at 0.79 and drops to 0.64 for a calibrated cross-language source.
                // If the open-set check rejects the source, the bar becomes 0.64 or 0.75 and
                // atomic_source_rescue is set. So an uncalibrated source ends with 0.79 when
                // accepted and with 0.75 plus the rescue flag when rejected.
                atomic_anchor_minimum = 0.79;
                if (!_weak_language_single_term_source_is_stable(*open_set, language_evidence)) {
                    // Overrides an acceptance from the adaptive gate, so this check has to come
                    // after it. The bar stays at 0.79 and no rescue is set.
                    top_source_allowed = false;
                } else {
                    const bool calibrated_atomic =
                        _calibrated_cross_language_atomic_source(aligned, *open_set, records, run.effective_language);
                    if (calibrated_atomic)
                        atomic_anchor_minimum = 0.64;
                    if (!open_set->accepted) {
                        top_source_allowed = false;
                        atomic_anchor_minimum = calibrated_atomic ? 0.64 : 0.75;
                        atomic_source_rescue = true;
                    }
                }
            }
            const auto primary = std::find_if(query_views.begin(), query_views.end(),
                                              [](const QueryView& view) { return view.kind == u"primary"; });
            // Without a primary view this equals the number of query views. The test below
            // therefore looks at the iterator and at the length of the ceilings before it reads an
            // entry.
            const std::size_t primary_position = std::size_t(primary - query_views.begin());
            if (primary != query_views.end() && primary_position < open_set->view_ceilings.size()
                && is_positive_ceiling(open_set->view_ceilings[primary_position]))
                primary_self_ceiling = open_set->view_ceilings[primary_position];
            rescue_sources = _strict_multiterm_passage_rescue_sources(run.model_code, aligned, *open_set, query,
                                                                      run.effective_language, records, exact_rows);
            if (!rescue_sources.isEmpty()) {
                // Rescue is tied to a usable primary ceiling. Without one the sources are dropped
                // again, so a filled rescue list implies that a passage minimum is set.
                if (primary_self_ceiling)
                    adaptive_passage_minimum = 0.65;
                else
                    rescue_sources.clear();
            }
            // Component calibration applies to BGE with two or more component ceilings and a
            // primary ceiling, and is left out when the aligned source is already strong. The
            // passage minimum may have been set by the rescue above; both use 0.65, so the order
            // does not matter.
            if (component_ceilings.size() >= 2 && run.model_code == BGE && primary_self_ceiling
                && !strong_aligned_source) {
                adaptive_passage_minimum = 0.65;
                adaptive_component_minimum = 0.37;
            }
        }
    }

    // Which sources may contribute candidate rows.
    AlignedSourceRequest request;
    request.query = query;
    request.query_language = run.effective_language;
    request.exact_rows = exact_rows;
    request.legacy_relevant = relevant;
    request.query_adaptive_top_allowed = top_source_allowed;
    // Any one of three grounds opens the rescue: a passage minimum, an atomic rescue or a strong
    // aligned source.
    request.allow_query_adaptive_passage_rescue =
        adaptive_passage_minimum.has_value() || atomic_source_rescue || strong_aligned_source;
    // In an exhaustive run the largest long long stands for no bound.
    const long long row_source_bound = run.exhaustive() ? std::numeric_limits<long long>::max() : DENSE_CANDIDATES;
    const QStringList aligned_allowed = _aligned_retrieval_sources(run.model_code, aligned, records, request);
    const QStringList dense_sources = _candidate_source_keys_from_rows(records, dense.rows, row_source_bound);
    const QStringList lexical_sources = _candidate_source_keys_from_rows(records, run.lexical_rows, row_source_bound);
    QSet<QString> allowed;
    // This is a union, so one list naming a source is enough. A top source refused above can still
    // come in through its dense or lexical rows.
    for (const QStringList* keys : std::initializer_list<const QStringList*>{&aligned_allowed, &rescue_sources, &dense_sources, &lexical_sources})
        for (const QString& key : *keys)
            allowed.insert(key);
    if (allowed.isEmpty())
        return false;
    if (run.options->diagnostics)
        run.options->diagnostics->candidate_sources = int(allowed.size());

    // A QSet has no fixed order, so the candidates are listed anew: aligned sources in retrieval
    // order, then dense, lexical and rescue sources that are not yet listed.
    QStringList candidate_sources;
    {
        QSet<QString> seen;
        for (const AlignedSourceEvidence& source : aligned.sources)
            if (allowed.contains(source.source_key))
                append_once(candidate_sources, seen, source.source_key);
        for (const QStringList* keys : std::initializer_list<const QStringList*>{&dense_sources, &lexical_sources, &rescue_sources})
            for (const QString& key : *keys)
                append_once(candidate_sources, seen, key);
    }
    std::vector<qint64> dense_rows = _bounded_aligned_candidate_rows(
        aligned, records, candidate_sources, dense.rows, run.lexical_rows,
        run.exhaustive() ? std::numeric_limits<long long>::max() : DENSE_CANDIDATES);
    QSet<qint64> dense_seen(dense_rows.begin(), dense_rows.end());
    // Added after the bound was applied, so the bound can't push a parallel page out.
    for (const qint64 row : parallel_candidates)
        append_once(dense_rows, dense_seen, row);
    // A copy from before the exact rows are merged in; values.dense_rows further down holds the
    // list with them.
    outcome.values.aligned_dense_rows = dense_rows;

    auto source_allowed = [&](qint64 row) {
        // The range test comes first because record_at does not check its index.
        return row_in_index(row, records) && allowed.contains(_aligned_chunk_source_key(record_at(records, row), row));
    };
    std::vector<qint64> lexical_rows;
    for (const qint64 row : run.lexical_rows)
        if (source_allowed(row))
            lexical_rows.push_back(row);
    QSet<qint64> lexical_seen(lexical_rows.begin(), lexical_rows.end());
    // Accepted exact rows join both lists at the end, unless already there. With dense rows 3, 8,
    // lexical row 5 and exact rows 8, 5, all allowed, the dense list becomes 3, 8, 5 and the
    // lexical list 5, 8.
    for (const qint64 row : exact_rows) {
        if (source_allowed(row)) {
            outcome.values.accepted_exact_rows.push_back(row);
            append_once(dense_rows, dense_seen, row);
            append_once(lexical_rows, lexical_seen, row);
        }
    }
    // The two sets are united, so a row in both lists counts once; the example above gives 3
    // passages.
    if (run.options->diagnostics)
        run.options->diagnostics->candidate_passages = int((dense_seen + lexical_seen).size());
    outcome.values.dense_rows = dense_rows;
    outcome.values.lexical_rows = lexical_rows;
    if (dense_rows.empty() && lexical_rows.empty())
        return false;

    // Every candidate row cut to the sentence that will be shown, judged on that sentence alone.
    FocusedPassageScoreSink scores;
    // The focus stage writes through these pointers. The scores go to a local because just three
    // of their fields are copied to the hand-over below.
    SemanticFocusSinks sinks{&scores, &outcome.values.focus_evidence, &outcome.values.raw_focus_evidence, &outcome.values.precision_rows};
    // Just the dense list is focused here; the accepted exact rows were appended to it above and
    // so get a focused passage too, if one qualifies.
    outcome.values.focused_passages = _semantic_focus_passages(
        query, records, dense_rows, worker, centers, language, focus_views, focus_embeddings, cancel,
        focus_options(run, component_count, primary_self_ceiling, adaptive_passage_minimum, component_ceilings,
                      adaptive_component_minimum, atomic_anchor_minimum),
        sinks, run.text_memo.get());
    for (const auto& [row, score] : scores)
        outcome.values.focus_scores[row] = SemanticFocusScore{score.tier, score.rank, score.full_query_score};

    // Companions are judged with the raw evidence, so this has to follow the focus call that fills
    // it.
    const auto companions = _validated_parallel_page_companions(
        query, records, outcome.values.accepted_exact_rows, parallel_candidates, outcome.values.raw_focus_evidence, worker, centers,
        run.effective_language, run.model_code, cancel, run.text_memo.get());
    for (const auto& [row, evidence] : companions) {
        // A validated companion replaces whatever the focus stage stored for that row.
        outcome.values.focus_evidence[row] = evidence;
        outcome.values.focused_passages[row] = evidence.passage_text;
        outcome.values.validated_companions.push_back(row);
    }

    // With rescue sources in play, a passage stays if it is a validated companion or has tier 0; a
    // row without a score goes. Scores, evidence and passages are trimmed together so that they
    // agree on the dropped rows, while raw_focus_evidence stays whole.
    if (!rescue_sources.isEmpty() && !outcome.values.focused_passages.empty()) {
        const QSet<qint64> companion_rows(outcome.values.validated_companions.begin(), outcome.values.validated_companions.end());
        for (auto it = outcome.values.focused_passages.begin(); it != outcome.values.focused_passages.end();) {
            const auto score = outcome.values.focus_scores.find(it->first);
            const bool keep = companion_rows.contains(it->first)
                              || (score != outcome.values.focus_scores.end() && score->second.tier == 0);
            if (keep) {
                ++it;
                continue;
            }
            // The two side maps go first because they need the row from the iterator; the last
            // erase invalidates it and returns the next one.
            outcome.values.focus_scores.erase(it->first);
            outcome.values.focus_evidence.erase(it->first);
            it = outcome.values.focused_passages.erase(it);
        }
    }

    outcome.values.adaptive_component_minimum = adaptive_component_minimum;
    outcome.values.atomic_anchor_minimum = atomic_anchor_minimum;
    // A lack of passages ends the search here just when a calibrated minimum was in force and no
    // exact row was accepted. Otherwise the candidate rows still go on to admission, even with no
    // focused passage.
    if ((adaptive_passage_minimum || adaptive_component_minimum || atomic_anchor_minimum)
        && outcome.values.focused_passages.empty() && outcome.values.accepted_exact_rows.empty())
        return false;
    return true;
}

// The model stage; the worker it creates lives exactly as long as this call. Absent: an empty
// result.
std::optional<ModelStageOutcome> run_model_stage(RunContext& run)
{
    const SemanticSearchRunOptions& options = *run.options;
    std::unique_ptr<SemanticWorkerClient> owned;
    // A worker passed in by the caller is used and left open; one created here is closed when the
    // call ends.
    SemanticWorker* worker = options.worker;
    if (!worker) {
        owned = std::make_unique<SemanticWorkerClient>(run.model_code, QString(), std::nullopt,
                                                       SemanticWorkerClient::DEFAULT_TIMEOUT_MS, options.cancel);
        worker = owned.get();
    }
    // Declared after the owning pointer, so its destructor runs first and the client still exists
    // when close is called. The catch keeps the failure inside the destructor, since an exception
    // escaping from it would end the program. With a borrowed worker the pointer is null and
    // nothing happens.
    struct CloseOwned {
        SemanticWorkerClient* client;
        ~CloseOwned()
        {
            if (!client)
                return;
            try {
                client->close();
            } catch (const std::exception& failure) {
                semantic_search_service_log.exception(LogLevel::Debug, QStringLiteral("Could not close the search's semantic worker."), failure);
            }
        }
    } close_owned{owned.get()};

    try {
        // Vectors of two different models can't be compared, so a known spec must match the model
        // code of the index. A worker without a spec passes unchecked.
        if (const SemanticModelSpec* spec = worker->spec(); spec && to_string(spec->code) != run.model_code)
            throw SemanticSearchError(QStringLiteral("The semantic worker model does not match the active project index."));

        WorkerQueryTokenStats stats;
        try {
            stats = worker->query_token_stats(run.focused_query);
        } catch (const SemanticWorkerCancelled&) {
            // Rethrown to the outer handler, which turns it into SemanticSearchCancelled;
            // otherwise a cancel could be taken for a tokenization failure and end as an empty
            // result.
            throw;
        } catch (const std::exception& failure) {
            semantic_search_service_log.exception(LogLevel::Warning,
                          QStringLiteral("Could not inspect semantic query tokenization; rejecting the query safely."),
                          failure);
            // Without token counts the gibberish test below has nothing to work on, so the query
            // ends with an empty result rather than an error.
            return std::nullopt;
        }
        if (stats.characters <= 0 || stats.tokens <= 0) {
            semantic_search_service_log.warning(QStringLiteral("Semantic worker returned empty query token statistics; rejecting the query safely."));
            return std::nullopt;
        }
        if (_is_probable_gibberish_query(run.focused_query, stats.characters, stats.tokens))
            return std::nullopt;

        ModelStageOutcome outcome;
        std::shared_ptr<const SemanticLanguageCenters> centers;
        std::optional<QueryLanguageEvidence> language_evidence;
        // Where this test fails, the centres stay null and the aligned stage is left out, so the
        // relevance checks alone decide whether the search goes on.
        if (_is_semantic_worker_client(*worker)) {
            centers = get_language_centers(*worker);
            auto [language, evidence] = _resolve_aligned_query_language(
                run.focused_query, *worker, *run.records, run.lexical_rows, run.requested_language, centers.get());
            // Replaces the language settled before the worker was asked. If none comes back, the
            // aligned stage is left out as well.
            run.effective_language = language;
            language_evidence = std::move(evidence);
        }
        outcome.values.effective_language = run.effective_language;
        if (options.diagnostics)
            options.diagnostics->resolved_query_language = run.effective_language;
        raise_if_cancelled(options.cancel);

        const auto query_vectors = worker->embed({run.focused_query}, true);
        if (query_vectors.size() != 1)
            throw SemanticWorkerError(QStringLiteral("The semantic worker returned the wrong number of embeddings."));
        // The count is clamped before the cast, so 0 rows would give 1 and a huge count the int
        // limit. A run that is not exhaustive passes no maximum.
        const std::optional<int> dense_maximum =
            options.exhaustive_direct
                ? std::optional<int>(int(std::clamp<qint64>(run.scanned_row_count(), 1, std::numeric_limits<int>::max())))
                : std::nullopt;
        const DenseRanking dense = _dense_ranking(run.directory, run.manifest, query_vectors.front(), options.cancel,
                                                  run.source_groups, run.eligible_rows, dense_maximum);

        // Relevance: strict at first, then the narrow rescues that bring their own corroboration.
        const ChunkRecords& records = *run.records;
        const _SemanticRelevanceEvidence& evidence = dense.evidence;
        bool relevant = _is_sufficiently_relevant(run.model_code, evidence, run.focused_query);
        // Taken before the next check can withdraw the relevance, so a dominant source is
        // remembered even when corroboration is lacking.
        const bool dominant_dense_source = run.model_code == BGE && relevant && _strong_bge_dense_source(evidence);
        // For BGE with a calibrated distribution a sufficient score is not enough; the project has
        // to corroborate it, or the rescues below must succeed.
        if (relevant && run.model_code == BGE && evidence.distribution_calibrated)
            relevant = _has_bge_large_project_corroboration(run.focused_query, records, run.source_groups, evidence);
        // The rescues run in turn, and a later one is tried just when the earlier ones failed. The
        // result of the exact wording test is also kept for the source filter.
        if (!relevant) {
            outcome.exact_lexical_rescue =
                _has_strong_exact_lexical_evidence(run.directory, run.focused_query, run.content_ranks, records,
                                                   run.source_groups, evidence, run.model_code);
            relevant = outcome.exact_lexical_rescue;
        }
        // Structured rows suffice on their own and count as an exact rescue too.
        if (!relevant && !run.structured_rows.empty())
            relevant = outcome.exact_lexical_rescue = true;
        if (!relevant && run.model_code == E5)
            relevant = _has_short_exact_cjk_evidence(run.focused_query, run.content_ranks, records, run.source_groups,
                                                     evidence)
                       || _has_cross_language_dense_evidence(run.focused_query, records, run.source_groups, evidence);
        // The last ground needs an uncalibrated distribution and a dense ranking whose top sources
        // agree with the title ranking. A raw top score of 0.5 then passes for BGE, which asks
        // 0.33, and fails for E5, which asks 0.72.
        if (!relevant && !evidence.distribution_calibrated && !run.title_ranks.empty()
            && _top_ranked_sources_agree(dense.rows, run.title_ranks, records)
            && evidence.raw_top_score >= (run.model_code == E5 ? 0.72 : 0.33))
            relevant = true;
        // When the aligned stage is skipped, a search that is not relevant ends below, so the
        // fallback source filter finds this evidence set.
        if (relevant)
            outcome.accepted_evidence = evidence;
        // These serve the path without the aligned stage, which overwrites both lists.
        outcome.values.dense_rows = dense.rows;
        outcome.values.lexical_rows = run.lexical_rows;

        if (centers && run.effective_language) {
            // A query without dense relevance is not given up here: the aligned stage gets the
            // verdict as legacy_relevant and weighs it with its own evidence.
            if (!run_aligned_stage(run, *worker, *centers, language_evidence, dense, relevant, dominant_dense_source,
                                   outcome))
                return std::nullopt;
        } else if (!relevant) {
            return std::nullopt;
        }
        return outcome;
    } catch (const SemanticWorkerCancelled&) {
        // Callers see one cancel type, whichever worker call was interrupted.
        throw SemanticSearchCancelled();
    }
}

} // namespace

UsableIndex SemanticSearchService::_resolve_usable_index(qint64 project_id)
{
    // The namespace qualifier is needed: a plain call would find this member and recurse without
    // end.
    return semantic_search::_resolve_usable_index(project_id);
}

QSet<qint64> SemanticSearchService::_currently_valid_index_rows(qint64 project_id, const Json& manifest,
                                                                const std::vector<Json>& records)
{
    // Qualified for the same reason as the call above.
    return semantic_search::_currently_valid_index_rows(project_id, manifest, records);
}

// Repeats the run until its files belong to one index generation, at most MAX_GENERATION_ATTEMPTS
// times. Progress of each attempt goes to the caller, so the percentage can fall back to 0 on a
// new attempt, but the closing report of 100 is passed on once.
std::vector<SemanticSearchResult> SemanticSearchService::_search_results(qint64 project_id, const QString& query,
                                                                         const SemanticSearchRunOptions& options)
{
    int completions = 0;
    // The copy differs from the caller's options in its progress callback alone. The lambda refers
    // to locals of this call, so the copy must not be kept beyond it.
    SemanticSearchRunOptions forwarded = options;
    forwarded.progress = [&](const QString& stage, int current, int total, const QString& detail) {
        // Stage, numbers and text all have to match, so other reports pass through unchanged. If a
        // finished attempt is repeated, the first 100 raises the count to 1 and the second one is
        // held back.
        if (stage == u"search" && current == 100 && total == 100 && detail == SEARCHING) {
            if (completions++ > 0)
                return;
        }
        report_progress(options.progress, stage, current, total, detail);
    };
    // A build that publishes while the run reads would pair the records loaded at its start with
    // the full-text table or vectors of the next index: a run whose files were not all of one
    // generation is run again on the new one.
    std::vector<SemanticSearchResult> results;
    for (int attempt = 1;; ++attempt) {
        // Fresh for each attempt, so it stays empty if the run ends before an index is resolved.
        IndexGeneration used;
        try {
            results = _search_results_impl(project_id, query, forwarded, &used);
        } catch (const SemanticSearchCancelled&) {
            // Handled first, so that a cancel does not lead to another attempt.
            throw;
        } catch (const SemanticSearchError&) {
            // An error is worth another attempt if the index was replaced during the run, since
            // that may have caused it. With the index still current, or on the third attempt, the
            // original error goes out.
            if (attempt < MAX_GENERATION_ATTEMPTS && !used.directory.isEmpty() && !index_generation_is_current(used))
                continue;
            throw;
        }
        // An empty directory means that no index was resolved, so there are no files that could
        // have been mixed.
        if (used.directory.isEmpty() || index_generation_is_current(used))
            break;
        // Results of a run whose index was replaced are not returned: if it happens in attempts 1,
        // 2 and 3, the caller gets this error.
        if (attempt == MAX_GENERATION_ATTEMPTS)
            throw SemanticSearchError(INDEX_REPLACED);
    }
    // A run that returned early, for example without live rows, has not reported 100, so progress
    // is closed here.
    if (completions == 0)
        report_search(options.progress, 100);
    return results;
}

// Resolves the index, gathers keyword rows, asks the model and hands the findings to admission;
// several checks on the way end the run with an empty list. The last argument may be null;
// otherwise it receives the generation of the index that was resolved.
std::vector<SemanticSearchResult> SemanticSearchService::_search_results_impl(qint64 project_id, const QString& query,
                                                                              const SemanticSearchRunOptions& options,
                                                                              IndexGeneration* used)
{
    const ProgressCallback& progress = options.progress;
    const CancelCallback& cancel = options.cancel;
    SemanticSearchCounters* counters = options.diagnostics;

    // Stage 1: the query and the index.
    report_search(progress, 0);
    const QString normalized = _normalize_text(query);
    // Counts code points, not UTF-16 units: an emoji outside the basic plane counts as 1 here,
    // though QString holds it as 2.
    const qsizetype characters = normalized.toUcs4().size();
    if (characters < 2 || characters > 512)
        throw SemanticSearchError(QStringLiteral("Semantic queries must contain 2 to 512 characters."));
    // Returns before an index is resolved, so the generation stays empty and no further attempt
    // follows.
    if (!_has_semantic_query_content(normalized))
        return {};

    RunContext run;
    run.options = &options;
    run.focused_query = _focus_semantic_query(normalized);
    run.requested_language = _normalize_semantic_language(options.query_language);
    // A language asked for by the caller wins over detection; run_model_stage may still replace
    // either.
    run.effective_language =
        run.requested_language ? run.requested_language : _detect_supported_query_language(run.focused_query);
    raise_if_cancelled(cancel);

    UsableIndex index = SemanticSearchService::_resolve_usable_index(project_id);
    // Stored before the steps that work on the index, so _search_results can test the generation
    // even if one of them throws.
    if (used)
        *used = index.generation;
    run.model_code = index.model_code;
    run.directory = index.directory;
    run.manifest = index.manifest;
    run.records = index.records;
    const ChunkRecords& records = *run.records;
    const QSet<qint64> live = SemanticSearchService::_currently_valid_index_rows(project_id, index.manifest, records);
    if (live.isEmpty())
        return {};
    // Created once the focused query is settled and the run holds the records, because it is built
    // on both.
    run.text_memo = std::make_unique<SemanticRunTextMemo>(records, run.focused_query);
    SemanticRunTextMemo& memo = *run.text_memo;
    report_search(progress, 5);

    // Rows are restricted if some records are no longer valid or one source was asked for. With
    // 100 records, 100 live rows and no source_id, eligible_rows stays absent and the later steps
    // take the unrestricted path.
    if (qint64(live.size()) != qint64(records.size()) || options.source_id) {
        std::vector<qint64> eligible(live.begin(), live.end());
        // A QSet iterates in no fixed order; sorting gives the scans below ascending rows.
        std::sort(eligible.begin(), eligible.end());
        if (options.source_id) {
            std::erase_if(eligible, [&](qint64 row) {
                return !row_in_index(row, records) || !record_has_source(record_at(records, row), *options.source_id);
            });
            if (eligible.empty())
                return {};
        }
        run.eligible_rows = std::move(eligible);
    }
    const QSet<qint64> eligible_set =
        run.eligible_rows ? QSet<qint64>(run.eligible_rows->begin(), run.eligible_rows->end()) : QSet<qint64>();
    // Each group is taken as a copy because the filter shrinks it. A group left without an
    // eligible row is dropped, so the stored groups are not empty.
    for (std::vector<qint64> group : _semantic_source_groups(records)) {
        if (run.eligible_rows)
            std::erase_if(group, [&](qint64 row) { return !eligible_set.contains(row); });
        if (!group.empty())
            run.source_groups.push_back(std::move(group));
    }

    // Stage 2: the keyword channels.
    const bool unbounded = options.exhaustive_direct || options.preserve_anchored_rows;
    // An exhaustive search, or one that has to preserve anchored rows, runs its channels without a
    // bound; otherwise the bound is 120.
    const std::optional<int> channel_bound = unbounded ? std::nullopt : std::optional<int>(LEXICAL_CANDIDATES);
    run.title_ranks = _title_lexical_ranks(run.focused_query, records, run.source_groups);
    run.content_ranks = _lexical_ranks(run.directory, run.focused_query, channel_bound);
    if (run.eligible_rows) {
        // A restricted search loses its ineligible rows here and keeps the rank order of the rest;
        // an unrestricted one passes its lists through _diversify_ranked_rows instead.
        run.title_ranks = keep_rows(run.title_ranks, eligible_set);
        run.content_ranks = keep_rows(run.content_ranks, eligible_set);
    } else {
        run.title_ranks = _diversify_ranked_rows(run.title_ranks, records);
        run.content_ranks = _diversify_ranked_rows(run.content_ranks, records);
    }
    std::vector<qint64> scanned_rows;
    if (run.eligible_rows) {
        scanned_rows = *run.eligible_rows;
    } else {
        scanned_rows.resize(records.size());
        // Without a restriction the scans cover rows 0 to size - 1.
        std::iota(scanned_rows.begin(), scanned_rows.end(), qint64(0));
    }
    const QString effective_text = run.effective_language.value_or(QString());
    // Fuzzy matches are a raw pool: a row becomes morphological just if directness is enforced for
    // its text and passes. The rest do not enter lexical_rows through this channel.
    std::vector<qint64> fuzzy_rows = _fuzzy_lexical_ranks(run.focused_query, records, scanned_rows, channel_bound, cancel);
    for (const qint64 row : fuzzy_rows) {
        if (!row_in_index(row, records))
            continue;
        const Json& record = record_at(records, row);
        // Kept: the structured channel below judges these rows again with the same arguments.
        const DirectnessEvidence& directness
            = memo.directness(_record_text(record, "chunk_text"), effective_text, memo.record_language(row));
        if (directness.enforced && directness.passes)
            run.morphological_rows.push_back(row);
    }
    // Stored for an unbounded channel alone, so an absent value differs from an unbounded scan
    // that found nothing. The move has to follow the loop above, which still reads the list.
    if (!channel_bound)
        run.unbounded_fuzzy_rows = std::move(fuzzy_rows);
    run.structured_rows = _structured_lexical_ranks(run.focused_query, records, scanned_rows, run.effective_language,
                                                    channel_bound, cancel, &memo);
    {
        // Earlier channels set the order: title row 4, content rows 2, 4 and structured row 9 give
        // 4, 2, 9.
        QSet<qint64> seen;
        for (const auto* list : {&run.title_ranks, &run.content_ranks, &run.morphological_rows, &run.structured_rows})
            for (const qint64 row : *list)
                append_once(run.lexical_rows, seen, row);
    }
    if (counters) {
        // Rows of one source fold into one key, so 5 rows from 2 sources count as 5 passages and 2
        // sources.
        QSet<SemanticSourceKey> sources;
        for (const qint64 row : run.lexical_rows)
            if (row_in_index(row, records))
                sources.insert(_semantic_source_key(record_at(records, row), row));
        counters->lexical_passages = int(run.lexical_rows.size());
        counters->lexical_sources = int(sources.size());
    }
    report_search(progress, 20);
    // Stops a cancelled search before the model stage, which may have to create a worker.
    raise_if_cancelled(cancel);

    // Stage 3: the model stage.
    std::optional<ModelStageOutcome> outcome = run_model_stage(run);
    if (!outcome)
        return {};
    report_search(progress, 75);

    // Stage 4: without the aligned stage, a whole-project search keeps only relevant sources.
    if (!outcome->values.aligned_stage && !run.eligible_rows) {
        // The aligned stage has already chosen its sources, and a restricted search keeps its
        // rows, so both skip this filter.
        std::vector<_SemanticRelevanceEvidence> accepted;
        if (outcome->accepted_evidence)
            accepted.push_back(*outcome->accepted_evidence);
        std::optional<std::vector<qint64>> forced;
        // After an exact rescue the best content row is handed over as forced. A rescue that rests
        // on structured rows without content hits forces none.
        if (outcome->exact_lexical_rescue && !run.content_ranks.empty())
            forced = std::vector<qint64>{run.content_ranks.front()};
        FilteredRankings filtered = _filter_rankings_by_source_relevance(
            run.model_code, run.focused_query, outcome->values.dense_rows, outcome->values.lexical_rows, run.title_ranks,
            run.content_ranks, records, run.source_groups, accepted, forced);
        if (filtered.dense_ranks.empty() && filtered.lexical_list.empty())
            return {};
        outcome->values.dense_rows = std::move(filtered.dense_ranks);
        outcome->values.lexical_rows = std::move(filtered.lexical_list);
    }

    // The values are moved out, so the outcome must not be read for them past this point. The
    // run's own values are added next.
    SemanticAdmissionHandOver hand_over = std::move(outcome->values);
    hand_over.focused_query = run.focused_query;
    hand_over.model_code = run.model_code;
    hand_over.chunk_records = run.records;
    hand_over.eligible_rows = run.eligible_rows;
    hand_over.source_id = options.source_id;
    // Limits below 1 are raised to 1, so a limit of 0 still asks for one result; an absent source
    // limit stays absent.
    hand_over.limit = std::max(1, options.limit);
    hand_over.source_result_limit =
        options.source_result_limit ? std::optional<int>(std::max(1, *options.source_result_limit)) : std::nullopt;
    hand_over.exhaustive = options.exhaustive_direct;
    hand_over.content_ranks = run.content_ranks;
    hand_over.morphological_rows = run.morphological_rows;
    hand_over.structured_rows = run.structured_rows;
    hand_over.unbounded_fuzzy_rows = std::move(run.unbounded_fuzzy_rows);
    // The counters belong to the caller and the memo to this run, and the hand-over holds plain
    // pointers to them. Both are still alive while admission runs, which is the last step of the
    // run.
    hand_over.counters = counters;
    hand_over.text_memo = &memo;
    return _admit_search_results(hand_over, cancel, progress);
}

} // namespace velmoran::semantic_search
