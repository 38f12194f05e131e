/*
 * Answers one semantic query over the current project, a chosen set or the whole project table,
 * and merges the per-project answers into one ranked list. A request enters through make() or
 * from_dict(); search() first tries preflight_cached_search(), then sorts the candidate projects
 * into usable and omitted, and asks the usable ones in turn through one worker. Hits are scored by
 * their position inside their own project, merged, cut into a page and, for complete lists,
 * remembered and cached for later requests. Both paths share page_of() and _cache_context(), so
 * paging and cache keys agree. The only mutable state held here is the replaceable project search
 * function, guarded by a mutex.
 */
#include "core/semantic_scope.h"

#include "core/log.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QCryptographicHash>
#include <QHash>
#include <QMutex>
#include <QSet>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace velmoran {

// The one-project entry points take their own request record; this module's is the scope's.
using semantic_search::_semantic_cursor;
using semantic_search::_semantic_cursor_offset;
using semantic_search::CancelCallback;
using semantic_search::ProgressCallback;
using semantic_search::SEMANTIC_ALL_DIRECT_PAGE_SIZE;
using semantic_search::SEMANTIC_MANY_RESULTS_THRESHOLD;
using semantic_search::SEMANTIC_PREVIEW_PAGE_SIZE;
using semantic_search::SemanticCachedOutcome;
using semantic_search::SemanticDiagnosticCode;
using semantic_search::SemanticProjectBindings;
using semantic_search::SemanticResultMode;
using semantic_search::SemanticSearchError;
using semantic_search::SemanticSearchOutcome;
using semantic_search::SemanticSearchResult;
using semantic_search::SemanticSearchService;
using semantic_search::has_usable_index;
using semantic_search::raise_if_cancelled;
using semantic_search::report_progress;
using semantic_search::result_mode_from_string;
namespace recovery = semantic_search::recovery;
using Json = nlohmann::ordered_json;

namespace {

const Logger semantic_scope_log(QStringLiteral("core.semantic_scope"));

// Read in both directions, by to_string() and semantic_search_scope_from_string(), so a new scope
// needs a row here or it can be neither written nor parsed.
constexpr std::array<std::pair<SemanticSearchScope, const char*>, 3> SCOPE_TEXTS{{
    {SemanticSearchScope::CURRENT_PROJECT, "current_project"},
    {SemanticSearchScope::SELECTED_PROJECTS, "selected_projects"},
    {SemanticSearchScope::ALL_INDEXED_PROJECTS, "all_indexed_projects"},
}};

// Reasons that scope_omission_from_dict() accepts. classify() writes the first three; search()
// writes the text of a failed project's diagnostic, so a code added to is_failure() needs its text
// here to be readable again.
constexpr std::array<const char*, 6> OMISSION_REASONS{"disabled",      "different_model", "index_missing",
                                                      "runtime_error", "index_required",  "model_mismatch"};

// Yields 64 lowercase hex digits; _scope_request_generation() keeps only the first 12.
QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// An empty value becomes an explicit JSON null, so the key is still present in the output.
template<typename T>
Json optional_json(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json optional_text_json(const std::optional<QString>& value)
{
    return value ? Json(json::to_utf8(*value)) : Json(nullptr);
}

// Serves both as the default and as the upper bound of the page size in make().
int default_page_size(SemanticResultMode mode)
{
    return mode == SemanticResultMode::PREVIEW ? SEMANTIC_PREVIEW_PAGE_SIZE : SEMANTIC_ALL_DIRECT_PAGE_SIZE;
}

// Keeps the first occurrence of each id and the order of the input: {7, 3, 7} becomes {7, 3}.
// Order matters because projects are searched in it.
std::vector<qint64> without_repeats(const std::vector<qint64>& ids)
{
    std::vector<qint64> out;
    QSet<qint64> seen;
    for (qint64 id : ids)
        if (!seen.contains(id)) {
            seen.insert(id);
            out.push_back(id);
        }
    return out;
}

// Throws std::invalid_argument naming the field when the value does not convert, so a bad id is
// not silently read as 0.
qint64 integer_of(const Json& value, const char* field)
{
    const std::optional<qint64> number = json::to_integer(value);
    if (!number)
        throw std::invalid_argument(std::string("The scope request field ") + field + " is not an integer.");
    return *number;
}

// Each classified project lands either in usable or in omissions. usable and usable_revisions run
// in parallel: entry k of both belongs to the same project.
struct Classified {
    std::vector<std::pair<qint64, QString>> usable;
    QStringList usable_revisions;
    std::vector<SemanticScopeOmission> omissions;
};

// A missing key and a null value both read as an empty string.
QString state_text(const QVariantMap& state, const char* key)
{
    const QVariant value = state.value(QString::fromLatin1(key));
    return value.isNull() ? QString() : value.toString();
}

// The tests run in a fixed order and the first that fails gives the reason: a disabled project
// that also has another model is reported as disabled. The index is looked at only for enabled
// projects with the requested model. Input order is kept in both lists.
Classified classify(const std::vector<std::pair<qint64, QString>>& projects, const QString& model_code)
{
    Classified out;
    for (const auto& [id, name] : projects) {
        const QVariantMap state = SemanticStateService::get_project_state(id);
        // A state without the enabled entry converts to 0 and so counts as disabled.
        if (state.value(QStringLiteral("enabled")).toLongLong() == 0) {
            out.omissions.push_back({id, name, QStringLiteral("disabled")});
        } else if (state_text(state, "model_code") != model_code) {
            out.omissions.push_back({id, name, QStringLiteral("different_model")});
        } else if (!has_usable_index(id)) {
            out.omissions.push_back({id, name, QStringLiteral("index_missing")});
        } else {
            out.usable.emplace_back(id, name);
            out.usable_revisions << state_text(state, "model_revision");
        }
    }
    return out;
}

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// there is no dependence on start-up order.
QMutex& project_search_mutex()
{
    static QMutex mutex;
    return mutex;
}

// Hands out a reference to the shared function object, so the caller must hold
// project_search_mutex() while reading or replacing it.
SemanticScopeSearchService::ProjectSearch& installed_project_search()
{
    static SemanticScopeSearchService::ProjectSearch search;
    return search;
}

// Copies the installed function under the lock and calls the copy after releasing it. A long
// search therefore does not block _set_project_search(), and a replacement made meanwhile takes
// effect from the next project on. With nothing installed the regular one-project search runs.
SemanticSearchOutcome search_project(qint64 project_id, const QString& query,
                                     const semantic_search::SemanticSearchRequest& request)
{
    SemanticScopeSearchService::ProjectSearch search;
    {
        QMutexLocker lock(&project_search_mutex());
        search = installed_project_search();
    }
    return search ? search(project_id, query, request)
                  : SemanticSearchService::search_with_diagnostics(project_id, query, request);
}

// position counts from 1. The score is 1 / (RRF_K + position), so it depends on the rank within
// the project and not on the raw score: the best hits of two projects both get 1 / (RRF_K + 1).
ScopedSemanticSearchResult scoped(SemanticSearchResult result, qint64 project_id, const QString& project_name,
                                  int position)
{
    // The project is written into the result itself as well, because plain_results() drops the
    // wrapper and a cached answer takes the project back from there.
    result.project_id = project_id;
    result.project_name = project_name;
    return {project_id, project_name, std::move(result), 1.0 / double(SemanticScopeSearchService::RRF_K + position)};
}

// Interleaves the projects: with two hits each from projects 4 and 9, both first hits come before
// both second hits. Ties in position fall back to the project's own rank score, then to the lower
// project id and row id. This fixed order matters because each page is cut from a newly merged
// list and would otherwise overlap or skip rows.
void sort_merged(std::vector<ScopedSemanticSearchResult>& merged)
{
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ScopedSemanticSearchResult& a, const ScopedSemanticSearchResult& b) {
                         if (a.scope_rank_score != b.scope_rank_score)
                             return a.scope_rank_score > b.scope_rank_score;
                         if (a.result.rank_score != b.result.rank_score)
                             return a.result.rank_score > b.result.rank_score;
                         if (a.project_id != b.project_id)
                             return a.project_id < b.project_id;
                         return a.result.row_id < b.result.row_id;
                     });
}

// Paging shared by fresh and cached answers.
struct Page {
    std::vector<ScopedSemanticSearchResult> results;
    // When set, results stays empty and the user is to choose before anything is shown.
    bool decision_required = false;
    bool has_more = false;
    // Set only if there is more to fetch and this page holds at least one row.
    std::optional<QString> next_cursor;
};

// Cuts the page out of the sorted list. Discovery and collect_all take the whole list, the rest
// take a slice. With offset 20, page size 20 and total 45, rows 20 to 39 are returned, end is 40,
// and since 40 < 45 there is more and the cursor points to 40.
Page page_of(const std::vector<ScopedSemanticSearchResult>& merged, const SemanticSearchRequest& request,
             qint64 offset, int total, bool lower_bound)
{
    Page page;
    const bool discover = request.result_mode == SemanticResultMode::DISCOVER;
    const bool everything = request.collect_all || discover;
    // The comparison is strict: exactly DISCOVER_DECISION_COUNT hits are still returned.
    // collect_all does not lift this limit in discover mode.
    page.decision_required = discover && total > SemanticScopeSearchService::DISCOVER_DECISION_COUNT;
    if (page.decision_required) {
        // none
    } else if (everything) {
        page.results = merged;
    } else {
        // An offset beyond the end of the list gives an empty page. The sum is taken in 64 bits,
        // so a large offset does not overflow an int.
        for (qint64 i = offset; i < qint64(merged.size()) && i < offset + request.page_size; ++i)
            page.results.push_back(merged[std::size_t(i)]);
    }
    const qint64 end = offset + qint64(page.results.size());
    // If total is only a lower bound, reaching it does not prove the end, so the page still
    // reports more.
    page.has_more = !everything && !page.decision_required && (end < total || lower_bound);
    // After an empty page the cursor would name the same offset again, and a caller following it
    // would never finish; hence none is given.
    if (page.has_more && !page.results.empty())
        page.next_cursor = _semantic_cursor(end, SemanticScopeSearchService::_scope_request_generation(request));
    return page;
}

// Loses scope_rank_score but keeps the order, from which preflight_cached_search() derives new
// scores.
std::vector<SemanticSearchResult> plain_results(const std::vector<ScopedSemanticSearchResult>& scoped_results)
{
    std::vector<SemanticSearchResult> out;
    out.reserve(scoped_results.size());
    for (const ScopedSemanticSearchResult& s : scoped_results)
        out.push_back(s.result);
    return out;
}

// An empty optional compares unequal to each code, so an answer without a diagnostic is not a
// failure. The other codes describe a search that ran but found little or too much.
bool is_failure(const std::optional<SemanticDiagnosticCode>& diagnostic)
{
    return diagnostic == SemanticDiagnosticCode::RUNTIME_ERROR || diagnostic == SemanticDiagnosticCode::INDEX_REQUIRED
           || diagnostic == SemanticDiagnosticCode::MODEL_MISMATCH;
}

// An out-of-date index that admitted nothing: no failure of the search, so it must not throw away
// what the other projects found.
bool is_stale_answer(const SemanticSearchOutcome& outcome)
{
    return outcome.diagnostic == SemanticDiagnosticCode::INDEX_REQUIRED
           && outcome.recovery_action == QLatin1String(recovery::UPDATE_STALE_SOURCES);
}

} // namespace

// A value without a row in the table gives a null string.
QString to_string(SemanticSearchScope scope)
{
    for (const auto& [value, text] : SCOPE_TEXTS)
        if (value == scope)
            return QString::fromLatin1(text);
    return {};
}

// The match is exact and case-sensitive. Unknown text gives nullopt, which make() turns into an
// exception.
std::optional<SemanticSearchScope> semantic_search_scope_from_string(const QString& text)
{
    for (const auto& [value, name] : SCOPE_TEXTS)
        if (text == QLatin1String(name))
            return value;
    return std::nullopt;
}

// Unknown names for the model, scope or result mode throw std::invalid_argument, while numbers out
// of range are pulled into range instead. Nothing is filled in until all three names have been
// recognised.
SemanticSearchRequest SemanticSearchRequest::make(const QString& query, const QString& model_code,
                                                  qint64 current_project_id, const QString& scope,
                                                  const std::vector<qint64>& project_ids,
                                                  const std::optional<QString>& query_language,
                                                  std::optional<qint64> source_id, int limit,
                                                  const QString& result_mode, std::optional<int> page_size,
                                                  const std::optional<QString>& cursor, bool collect_all)
{
    const std::optional<SemanticModelCode> code = semantic_model_code_from_string(model_code);
    if (!code)
        throw std::invalid_argument("The scope request names no semantic model.");
    const std::optional<SemanticSearchScope> scope_value = semantic_search_scope_from_string(scope);
    if (!scope_value)
        throw std::invalid_argument("The scope request names no search scope.");
    const std::optional<SemanticResultMode> mode = result_mode_from_string(result_mode);
    if (!mode)
        throw std::invalid_argument("The scope request names no result mode.");

    SemanticSearchRequest request;
    request.query = query;
    request.model_code = *code;
    request.current_project_id = current_project_id;
    request.scope = *scope_value;
    request.project_ids = without_repeats(project_ids);
    request.query_language = query_language;
    request.source_id = source_id;
    // Zero and negative limits become 1.
    request.limit = std::max(1, limit);
    request.result_mode = *mode;
    // The mode's default is also its maximum: a missing size gives the full page, 0 gives 1, and
    // anything larger is cut back to the default.
    const int largest = default_page_size(*mode);
    request.page_size = std::clamp(page_size.value_or(largest), 1, largest);
    request.cursor = cursor;
    request.collect_all = collect_all;
    return request;
}

// Missing keys take defaults, and the result goes through make(), so the same checks and clamping
// apply as for a request built in code. Integer fields are stricter than text: a value that is
// present, not null and not convertible throws.
SemanticSearchRequest SemanticSearchRequest::from_dict(const Json& value)
{
    if (!value.is_object())
        throw std::invalid_argument("A scope request must be a mapping.");
    // A key holding something other than a string is treated like a missing one.
    const auto text = [&](const char* key, const QString& fallback) {
        return value.contains(key) && value[key].is_string() ? json::to_qstring(value[key].get<std::string>()) : fallback;
    };
    const auto optional_text = [&](const char* key) -> std::optional<QString> {
        if (!value.contains(key) || value[key].is_null())
            return std::nullopt;
        return json::string_or(value[key]);
    };
    // Missing and null both mean not given, which matches the nulls that to_dict() writes.
    const auto optional_integer = [&](const char* key) -> std::optional<qint64> {
        if (!value.contains(key) || value[key].is_null())
            return std::nullopt;
        return integer_of(value[key], key);
    };
    // Anything but an array leaves the list empty; inside an array one bad element rejects the
    // request.
    std::vector<qint64> ids;
    if (value.contains("project_ids") && value["project_ids"].is_array())
        for (const Json& id : value["project_ids"])
            ids.push_back(integer_of(id, "project_ids"));
    const std::optional<qint64> limit = optional_integer("limit");
    const std::optional<qint64> page_size = optional_integer("page_size");
    // Without a scope the current project is searched, and without a mode a preview is made.
    // collect_all is on only for a JSON true, not for 1 or a text.
    return make(text("query", {}), text("model_code", {}), optional_integer("current_project_id").value_or(0),
                text("scope", QStringLiteral("current_project")), ids, optional_text("query_language"),
                optional_integer("source_id"), int(limit.value_or(20)), text("result_mode", QStringLiteral("preview")),
                page_size ? std::optional<int>(int(*page_size)) : std::nullopt, optional_text("cursor"),
                value.contains("collect_all") && value["collect_all"].is_boolean() && value["collect_all"].get<bool>());
}

// Writes the keys that from_dict() reads, so a request can be stored and restored. Absent
// optionals are written as null, and page_size is the value after clamping.
Json SemanticSearchRequest::to_dict() const
{
    Json out = Json::object();
    out["query"] = json::to_utf8(query);
    out["model_code"] = json::to_utf8(to_string(model_code));
    out["current_project_id"] = current_project_id;
    out["scope"] = json::to_utf8(to_string(scope));
    out["project_ids"] = project_ids;
    out["query_language"] = optional_text_json(query_language);
    out["source_id"] = optional_json(source_id);
    out["limit"] = limit;
    out["result_mode"] = json::to_utf8(to_string(result_mode));
    out["page_size"] = page_size;
    out["cursor"] = optional_text_json(cursor);
    out["collect_all"] = collect_all;
    return out;
}

bool is_scope_omission_reason(const QString& reason)
{
    return std::any_of(OMISSION_REASONS.begin(), OMISSION_REASONS.end(),
                       [&](const char* known) { return reason == QLatin1String(known); });
}

// Does not check the reason; that happens on reading, in scope_omission_from_dict().
Json scope_omission_to_dict(const SemanticScopeOmission& omission)
{
    Json out = Json::object();
    out["project_id"] = omission.project_id;
    out["project_name"] = json::to_utf8(omission.project_name);
    out["reason"] = json::to_utf8(omission.reason);
    return out;
}

// The project id is required and the name may be missing. A missing reason becomes an empty
// string, which is not in the list of known reasons and therefore throws.
SemanticScopeOmission scope_omission_from_dict(const Json& value)
{
    if (!value.is_object() || !value.contains("project_id"))
        throw std::invalid_argument("A scope omission must name its project.");
    SemanticScopeOmission omission;
    omission.project_id = integer_of(value["project_id"], "project_id");
    omission.project_name = value.contains("project_name") ? json::string_or(value["project_name"]) : QString();
    omission.reason = value.contains("reason") ? json::string_or(value["reason"]) : QString();
    if (!is_scope_omission_reason(omission.reason))
        throw std::invalid_argument("A scope omission names an unknown reason.");
    return omission;
}

Json ScopedSemanticSearchResult::to_dict() const
{
    // Starts from the result's own fields and adds the scope's to the same flat object, so
    // project_id and project_name replace entries of the same name.
    Json out = result.to_dict();
    out["project_id"] = project_id;
    out["project_name"] = json::to_utf8(project_name);
    out["scope_rank_score"] = scope_rank_score;
    return out;
}

// Unlike in the request, an absent diagnostic, cursor or token is written as an empty string and
// not as null, so readers must test for emptiness.
Json SemanticScopeSearchResponse::to_dict() const
{
    const auto scoped_list = [](const std::vector<ScopedSemanticSearchResult>& list) {
        Json out = Json::array();
        for (const ScopedSemanticSearchResult& item : list)
            out.push_back(item.to_dict());
        return out;
    };
    Json out = Json::object();
    out["results"] = scoped_list(results);
    Json omitted = Json::array();
    for (const SemanticScopeOmission& omission : omissions)
        omitted.push_back(scope_omission_to_dict(omission));
    out["omissions"] = std::move(omitted);
    out["searched_project_ids"] = searched_project_ids;
    out["model_code"] = json::to_utf8(to_string(model_code));
    out["broader_results"] = scoped_list(broader_results);
    out["diagnostic"] = diagnostic ? json::to_utf8(to_string(*diagnostic)) : std::string();
    Json languages = Json::array();
    for (const QString& language : suggested_languages)
        languages.push_back(json::to_utf8(language));
    out["suggested_languages"] = std::move(languages);
    out["candidate_source_count"] = candidate_source_count;
    out["candidate_passage_count"] = candidate_passage_count;
    out["total_direct_count"] = total_direct_count;
    out["count_is_lower_bound"] = count_is_lower_bound;
    out["has_more"] = has_more;
    out["next_cursor"] = json::to_utf8(next_cursor.value_or(QString()));
    out["result_mode"] = json::to_utf8(to_string(result_mode));
    out["query_breadth"] = query_breadth;
    out["recovery_action"] = json::to_utf8(recovery_action);
    out["decision_required"] = decision_required;
    out["result_set_token"] = json::to_utf8(result_set_token.value_or(QString()));
    out["cache_hit"] = cache_hit;
    return out;
}

// A short fingerprint of the fields that decide which merged list a cursor counts in. page_of()
// puts it into the cursor, and both search paths pass a newly computed one when they decode it.
// Page size, limit, result mode and collect_all are left out, so changing them does not change the
// fingerprint. The order of project_ids does count: {3, 7} and {7, 3} differ.
QString SemanticScopeSearchService::_scope_request_generation(const SemanticSearchRequest& request)
{
    Json payload = Json::object();
    payload["query_hash"] = json::to_utf8(sha256_hex(request.query.toUtf8()));
    payload["model_code"] = json::to_utf8(to_string(request.model_code));
    payload["current_project_id"] = request.current_project_id;
    payload["scope"] = json::to_utf8(to_string(request.scope));
    payload["project_ids"] = request.project_ids;
    // A request without a language and one that says auto get the same fingerprint.
    payload["query_language"] = json::to_utf8(request.query_language.value_or(QStringLiteral("auto")));
    payload["source_id"] = optional_json(request.source_id);
    // Sorted keys and compact output make the hashed bytes independent of the order in which the
    // payload was filled above.
    json::DumpOptions options = json::DumpOptions::compact(true);
    options.sort_keys = true;
    return sha256_hex(json::dump_bytes(payload, options)).left(12);
}

// Installing an empty function brings back the regular one-project search.
void SemanticScopeSearchService::_set_project_search(ProjectSearch search)
{
    QMutexLocker lock(&project_search_mutex());
    installed_project_search() = std::move(search);
}

// Maps progress inside one project onto the whole scope, each project taking an equal share.
// Halfway through the first of four projects gives 12.5, rounded to the even 12; halfway through
// the second gives 37.5, rounded to 38. Clamping keeps a project from running past its share, and
// a total or count of 0 is treated as 1 to avoid dividing by zero.
int SemanticScopeSearchService::_shard_percent(int index, int count, int current, int total)
{
    const double fraction = std::clamp(double(current) / double(std::max(1, total)), 0.0, 1.0);
    return int(text::round_half_even(100.0 * (double(index) + fraction) / double(std::max(1, count))));
}

// Resolves the scope to id and name pairs. The whole-table scope lists projects by ascending id;
// the others keep the order of the request. Ids without a row in the projects table drop out
// silently and do not appear as omissions.
std::vector<std::pair<qint64, QString>> SemanticScopeSearchService::_candidate_projects(
    const SemanticSearchRequest& request)
{
    const auto db = DatabaseManager::connect();
    std::vector<std::pair<qint64, QString>> out;
    if (request.scope == SemanticSearchScope::ALL_INDEXED_PROJECTS) {
        for (const Row& row : db->execute(QStringLiteral("SELECT id, name FROM projects ORDER BY id ASC")).fetchall())
            out.emplace_back(row.value(0).toLongLong(), row.is_null(QStringLiteral("name")) ? QString()
                                                                                            : row.value(1).toString());
        return out;
    }
    std::vector<qint64> ids;
    // A selection without any ids falls back to the current project, so ids is never empty from
    // here on and the IN list below always has a placeholder. Repeats are removed here too, so a
    // request not built by make() cannot search a project twice and double its counts.
    if (request.scope == SemanticSearchScope::SELECTED_PROJECTS && !request.project_ids.empty())
        ids = without_repeats(request.project_ids);
    else
        ids = {request.current_project_id};

    // One placeholder per id, with the values bound separately and in the same order.
    QStringList marks;
    QVariantList values;
    for (qint64 id : ids) {
        marks << QStringLiteral("?");
        values << id;
    }
    // An IN query promises no row order, so the names are collected by id first and the loop below
    // puts them back into the requested order.
    QHash<qint64, QString> names;
    for (const Row& row : db->execute(QStringLiteral("SELECT id, name FROM projects WHERE id IN (%1)")
                                          .arg(marks.join(QLatin1Char(','))),
                                      values)
                              .fetchall())
        names.insert(row.value(0).toLongLong(), row.is_null(QStringLiteral("name")) ? QString() : row.value(1).toString());
    for (qint64 id : ids)
        if (names.contains(id))
            out.emplace_back(id, names.value(id));
    return out;
}

// Works out the cache key together with the project lists behind it. preflight_cached_search() and
// the storing step of search() both call it, which is what makes a stored answer findable. Returns
// nothing when no project is usable, so such answers are not cached.
std::optional<SemanticScopeSearchService::CacheContext> SemanticScopeSearchService::_cache_context(
    const SemanticSearchRequest& request)
{
    const std::vector<std::pair<qint64, QString>> named = _candidate_projects(request);
    const QString model_code = to_string(request.model_code);
    Classified classified = classify(named, model_code);
    if (classified.usable.empty())
        return std::nullopt;

    CacheContext context;
    SemanticProjectBindings cache_bindings;
    // The key covers all named projects, omitted ones included, so a changed fingerprint of an
    // omitted project also leads to a different key.
    for (const auto& [id, name] : named)
        cache_bindings.push_back({id, SemanticSearchService::_cache_project_fingerprint(id)});
    // Index fingerprints are taken only for the projects that are actually searched.
    for (const auto& [id, name] : classified.usable)
        context.index_bindings.push_back({id, SemanticSearchService::_index_fingerprint(id)});

    // Sorted so that the identity depends on which revisions are in use and not on which project
    // has which: {b, a} and {a, b} hash alike.
    QStringList revisions = classified.usable_revisions;
    std::sort(revisions.begin(), revisions.end());
    Json list = Json::array();
    for (const QString& revision : revisions)
        list.push_back(json::to_utf8(revision));
    context.revision_identity = sha256_hex(json::dump_bytes(list, json::DumpOptions::compact(true)));
    // Result mode and page size are not part of the key. One entry can therefore serve previews,
    // full lists and discovery, which works only because search() stores the complete merged list.
    context.key = SemanticSearchService::_semantic_search_cache_key(request.query, model_code, context.revision_identity,
                                                                    request.query_language, request.source_id,
                                                                    to_string(request.scope), cache_bindings);
    context.usable_projects = std::move(classified.usable);
    context.omissions = std::move(classified.omissions);
    return context;
}

// Answers from the cache alone, without a worker. A miss, an unusable scope and a standard
// exception all give nullopt, after which search() carries on with a full run. Sessions are
// released only once a hit is certain, so a miss leaves them untouched.
std::optional<SemanticScopeSearchResponse> SemanticScopeSearchService::preflight_cached_search(
    const SemanticSearchRequest& request, bool invalidate_result_sessions)
{
    try {
        const std::optional<CacheContext> context = _cache_context(request);
        if (!context)
            return std::nullopt;
        const std::shared_ptr<const SemanticCachedOutcome> entry = SemanticSearchService::_cached_result(context->key);
        if (!entry)
            return std::nullopt;
        // Only a first page releases the projects' sessions; a request with a cursor continues an
        // earlier list. It must come before the token is made below, so that the release cannot
        // reach the new result set.
        if (!request.cursor && invalidate_result_sessions)
            for (const auto& [id, name] : context->usable_projects)
                SemanticSearchService::_release_project_sessions(id);

        std::vector<ScopedSemanticSearchResult> merged;
        // The entry holds no scope score, so one is derived from the position in the merged list.
        // The stored order is kept and nothing is sorted again.
        for (std::size_t r = 0; r < entry->results.size(); ++r) {
            const SemanticSearchResult& result = entry->results[r];
            merged.push_back({result.project_id.value_or(0), result.project_name, result,
                              1.0 / double(RRF_K + int(r) + 1)});
        }
        SemanticScopeSearchResponse response;
        for (std::size_t r = 0; r < entry->broader_results.size(); ++r) {
            const SemanticSearchResult& result = entry->broader_results[r];
            response.broader_results.push_back({result.project_id.value_or(0), result.project_name, result,
                                                1.0 / double(RRF_K + int(r) + 1)});
        }
        // The entry holds the whole list, so its size is the exact total and the lower bound flag
        // passed to page_of() is false.
        const int total = int(merged.size());
        const qint64 offset = _semantic_cursor_offset(request.cursor, _scope_request_generation(request));
        Page page = page_of(merged, request, offset, total, false);

        // Remembers the entry's full list and not the page, so the token is available even when
        // page_of() holds the results back for a decision.
        if (!entry->results.empty()
            && (request.collect_all || request.result_mode == SemanticResultMode::DISCOVER))
            response.result_set_token = SemanticSearchService::_remember_result_set(
                entry->results, entry->model_code, entry->model_revision, entry->resolved_query_language,
                entry->project_bindings, request.source_id, request.query);

        response.results = std::move(page.results);
        // An entry that recorded no omissions or searched projects falls back to the present
        // classification.
        response.omissions = entry->scope_omissions.empty() ? context->omissions : entry->scope_omissions;
        if (entry->searched_project_ids.empty())
            for (const auto& [id, name] : context->usable_projects)
                response.searched_project_ids.push_back(id);
        else
            response.searched_project_ids = entry->searched_project_ids;
        response.model_code = request.model_code;
        // Worked out for this request, as the entry may have been stored under another result
        // mode. More hits than the decision count give MANY_RESULTS, either because they are
        // withheld or because a non-empty page is shown; otherwise the stored diagnostic stands.
        response.diagnostic = page.decision_required || (!response.results.empty() && total > DISCOVER_DECISION_COUNT)
                                  ? std::optional(SemanticDiagnosticCode::MANY_RESULTS)
                                  : entry->diagnostic;
        response.suggested_languages = entry->suggested_languages;
        response.candidate_source_count = entry->candidate_source_count;
        response.candidate_passage_count = entry->candidate_passage_count;
        response.query_breadth = entry->query_breadth;
        response.total_direct_count = total;
        response.count_is_lower_bound = false;
        response.has_more = page.has_more;
        response.next_cursor = page.next_cursor;
        response.result_mode = request.result_mode;
        response.recovery_action =
            page.decision_required ? QString::fromLatin1(recovery::SHOW_ALL_OR_REFINE) : entry->recovery_action;
        response.decision_required = page.decision_required;
        response.cache_hit = true;
        return response;
    } catch (const std::exception& failure) {
        // Logged at debug level only, because search() can still answer without the cache.
        semantic_scope_log.exception(LogLevel::Debug, QStringLiteral("The scope search cache could not answer."), failure);
        return std::nullopt;
    }
}

// Searches the usable projects one after another and merges what they find. An out-of-date project
// that found nothing is set aside and the loop goes on; any other failure ends the loop, and the
// response then carries the omissions, counts and diagnostic but no hits from the projects already
// searched. Failing to remember or cache the merged list does not cost the caller the answer.
SemanticScopeSearchResponse SemanticScopeSearchService::search(const SemanticSearchRequest& request,
                                                               const CancelCallback& cancel, SemanticWorker* worker,
                                                               const ProgressCallback& progress)
{
    // A caller that brings its own worker bypasses the cache lookup and gets a fresh search.
    if (!worker)
        if (std::optional<SemanticScopeSearchResponse> cached = preflight_cached_search(request))
            return *cached;

    const QString model_code = to_string(request.model_code);
    SemanticScopeSearchResponse response;
    response.model_code = request.model_code;
    Classified classified;
    try {
        classified = classify(_candidate_projects(request), model_code);
    } catch (const std::exception& failure) {
        // Only a cancellation may leave the search as an error.
        semantic_scope_log.exception(LogLevel::Error, QStringLiteral("Could not name the projects of a scope search."), failure);
        response.diagnostic = SemanticDiagnosticCode::RUNTIME_ERROR;
        response.recovery_action = QString::fromLatin1(recovery::RETRY);
        response.result_mode = request.result_mode;
        return response;
    }
    // Copied and not moved, because the reasons are examined again just below.
    response.omissions = classified.omissions;
    if (classified.usable.empty()) {
        // A single project with another model is enough for MODEL_MISMATCH. An empty candidate
        // list ends in INDEX_REQUIRED, since any_of is false for an empty range.
        const bool other_model = std::any_of(classified.omissions.begin(), classified.omissions.end(),
                                             [](const SemanticScopeOmission& o) { return o.reason == u"different_model"; });
        response.diagnostic = other_model ? SemanticDiagnosticCode::MODEL_MISMATCH : SemanticDiagnosticCode::INDEX_REQUIRED;
        return response;
    }

    // One client for every project, closed however the search ends.
    std::unique_ptr<SemanticWorkerClient> own_worker;
    if (!worker) {
        own_worker = std::make_unique<SemanticWorkerClient>(request.model_code, QString(), std::nullopt,
                                                            SemanticWorkerClient::DEFAULT_TIMEOUT_MS, cancel);
        worker = own_worker.get();
    }
    // Must be declared after own_worker: locals are destroyed in reverse order, so the client
    // still exists when it is closed. For a worker supplied by the caller the pointer is null and
    // nothing is closed, as that worker remains the caller's. Exceptions are caught because one
    // leaving a destructor would end the program.
    struct CloseOwn {
        std::unique_ptr<SemanticWorkerClient>& client;
        ~CloseOwn()
        {
            if (!client)
                return;
            try {
                client->close();
            } catch (const std::exception& failure) {
                semantic_scope_log.exception(LogLevel::Debug, QStringLiteral("Could not close the scope search worker."), failure);
            }
        }
    } close_own{own_worker};

    const bool discover = request.result_mode == SemanticResultMode::DISCOVER;
    const QString generation = _scope_request_generation(request);
    const qint64 offset = _semantic_cursor_offset(request.cursor, generation);
    // The requested page could come entirely from one project, so each must supply all rows up to
    // its end: offset 40 with page size 20 asks each project for 60. The count is at least 20 and
    // is capped at 1 << 30 so that it fits an int.
    const qint64 scan_limit = offset + request.page_size;
    const int per_project = int(std::min<qint64>(std::max<qint64>(scan_limit, 20), 1 << 30));

    // Done once before the loop and only for a first page; the one-project requests below are told
    // not to do it themselves.
    if (!request.cursor)
        for (const auto& [id, name] : classified.usable)
            SemanticSearchService::_release_project_sessions(id);

    std::vector<ScopedSemanticSearchResult> merged;
    std::vector<ScopedSemanticSearchResult> merged_broader;
    std::vector<SemanticSearchOutcome> outcomes;
    // Parallel to outcomes: each push to one needs a push to the other, as later steps index both
    // with the same k.
    std::vector<bool> outcome_is_stale;
    // The first language found in a project's stored session during discovery; later projects do
    // not replace it.
    std::optional<QString> collected_language;
    std::optional<QString> failure_recovery;
    std::optional<SemanticDiagnosticCode> failure_diagnostic;
    std::vector<qint64> searched;
    bool stale_omitted = false;

    const int count = int(classified.usable.size());
    for (int i = 0; i < count; ++i) {
        const auto& [project_id, project_name] = classified.usable[std::size_t(i)];
        // Checked before each project, so a cancellation does not start another one. The exception
        // passes through close_own, which still closes the client.
        raise_if_cancelled(cancel);
        searched.push_back(project_id);

        semantic_search::SemanticSearchRequest one;
        one.limit = per_project;
        one.source_id = request.source_id;
        one.query_language = request.query_language;
        one.worker = worker;
        one.cancel = cancel;
        // progress is captured by reference and is valid only during this call of search(), while
        // i and count are copied. Without a callback the field stays empty.
        if (progress)
            one.progress = [&progress, i, count](const QString& stage, int current, int total, const QString& detail) {
                progress(stage, _shard_percent(i, count, current, total), 100, detail);
            };
        // Previews are asked for as ALL_DIRECT too, because the page can be cut only after
        // merging.
        one.result_mode = discover ? SemanticResultMode::DISCOVER : SemanticResultMode::ALL_DIRECT;
        one.page_size = discover ? SEMANTIC_MANY_RESULTS_THRESHOLD : per_project;
        one.collect_all = request.collect_all;
        // The scope's cursor counts rows of the merged list and means nothing inside one project,
        // so each project starts from its beginning.
        one.cursor = std::nullopt;
        one.invalidate_result_sessions = false;
        // Discovery reads the project's complete list back from the stored session, since the
        // outcome itself may carry less.
        one.store_result_session = discover;
        SemanticSearchOutcome outcome = search_project(project_id, request.query, one);

        // A failed project may still have stored a result set; it is released here because the
        // normal path below, which releases it, is skipped.
        if (is_failure(outcome.diagnostic)) {
            if (outcome.result_set_token)
                SemanticSearchService::release_result_set(*outcome.result_set_token);
            // Out of date alone is not enough to be set aside: the project must also have returned
            // no direct results.
            const bool stale = is_stale_answer(outcome) && outcome.results.empty();
            response.omissions.push_back({project_id, project_name, to_string(*outcome.diagnostic)});
            outcomes.push_back(outcome);
            outcome_is_stale.push_back(stale);
            if (stale) {
                stale_omitted = true;
                continue;
            }
            // Only the failure that ends the loop is recorded, with a retry as the advice when the
            // project gave none. Projects after it are not asked.
            failure_diagnostic = outcome.diagnostic;
            failure_recovery = outcome.recovery_action.isEmpty() ? QString::fromLatin1(recovery::RETRY)
                                                                 : outcome.recovery_action;
            break;
        }

        // Merging the project's answer.
        std::vector<SemanticSearchResult> results = outcome.results;
        // Takes the full list from the session and then releases it, so per-project sets do not
        // pile up; the merged list gets a token of its own later.
        if (discover && outcome.result_set_token) {
            if (const auto session = SemanticSearchService::_result_session(*outcome.result_set_token)) {
                results = session->results;
                if (session->query_language && !collected_language)
                    collected_language = session->query_language;
            }
            SemanticSearchService::release_result_set(*outcome.result_set_token);
        }
        // Position in the project's list is its rank, counted from 1 as scoped() expects.
        for (std::size_t r = 0; r < results.size(); ++r)
            merged.push_back(scoped(results[r], project_id, project_name, int(r) + 1));
        for (std::size_t r = 0; r < outcome.broader_results.size(); ++r)
            merged_broader.push_back(scoped(outcome.broader_results[r], project_id, project_name, int(r) + 1));
        outcomes.push_back(std::move(outcome));
        outcome_is_stale.push_back(false);
    }

    // Also reached after a failure ended the loop, so the caller's progress display still
    // completes.
    report_progress(progress, QStringLiteral("search"), 100, 100, QStringLiteral("semantic_searching"));

    // Sums over all answers received, including those of stale and failed projects.
    for (const SemanticSearchOutcome& outcome : outcomes) {
        response.candidate_source_count += outcome.candidate_source_count;
        response.candidate_passage_count += outcome.candidate_passage_count;
    }
    response.result_mode = request.result_mode;

    if (failure_diagnostic) {
        // Here the list ends with the project that failed, unlike the complete list given on
        // success.
        response.searched_project_ids = searched;
        response.diagnostic = failure_diagnostic;
        response.recovery_action = *failure_recovery;
        return response;
    }

    sort_merged(merged);
    sort_merged(merged_broader);

    // Discovery counts the rows in hand. Otherwise the projects' own totals are added, which can
    // exceed the merged rows: a project may report 300 hits while only 60 were fetched. One lower
    // bound among the projects makes the sum a lower bound.
    int total = 0;
    bool lower_bound = false;
    if (discover) {
        total = int(merged.size());
    } else {
        for (const SemanticSearchOutcome& outcome : outcomes) {
            total += outcome.total_direct_count;
            lower_bound = lower_bound || outcome.count_is_lower_bound;
        }
    }

    // Stale projects are skipped, so their INDEX_REQUIRED does not speak for the whole scope.
    const auto any_said = [&](SemanticDiagnosticCode code) {
        for (std::size_t k = 0; k < outcomes.size(); ++k)
            if (!outcome_is_stale[k] && outcomes[k].diagnostic == code)
                return true;
        return false;
    };
    // Once there are hits, only too many or too broad is worth reporting, and a project that found
    // nothing goes unmentioned. Without hits the list below sets the priority: if one project says
    // NO_RESULTS and another NO_DIRECT_EVIDENCE, the latter is reported.
    std::optional<SemanticDiagnosticCode> diagnostic;
    if (!merged.empty()) {
        if (total > DISCOVER_DECISION_COUNT)
            diagnostic = SemanticDiagnosticCode::MANY_RESULTS;
        else if (any_said(SemanticDiagnosticCode::QUERY_TOO_BROAD))
            diagnostic = SemanticDiagnosticCode::QUERY_TOO_BROAD;
    } else {
        for (SemanticDiagnosticCode code :
             {SemanticDiagnosticCode::MANY_RESULTS, SemanticDiagnosticCode::QUERY_TOO_BROAD,
              SemanticDiagnosticCode::NO_DIRECT_EVIDENCE, SemanticDiagnosticCode::RUNTIME_ERROR,
              SemanticDiagnosticCode::NO_RESULTS})
            if (any_said(code)) {
                diagnostic = code;
                break;
            }
        // Nobody gave a usable reason, so an out-of-date project, if there was one, explains the
        // empty answer.
        if (!diagnostic)
            diagnostic = stale_omitted ? SemanticDiagnosticCode::INDEX_REQUIRED : SemanticDiagnosticCode::NO_RESULTS;
    }
    QString recovery_action;
    // Real failures have already returned, so INDEX_REQUIRED can only come from projects set aside
    // as stale. In the other cases the advice comes from the first project with the same
    // diagnostic that offers any.
    if (diagnostic == SemanticDiagnosticCode::INDEX_REQUIRED) {
        recovery_action = QString::fromLatin1(recovery::UPDATE_STALE_SOURCES);
    } else {
        for (std::size_t k = 0; k < outcomes.size(); ++k)
            if (!outcome_is_stale[k] && outcomes[k].diagnostic == diagnostic && !outcomes[k].recovery_action.isEmpty()) {
                recovery_action = outcomes[k].recovery_action;
                break;
            }
    }

    Page page = page_of(merged, request, offset, total, lower_bound);
    // Overrides the projects' advice, since the results are withheld until the user decides.
    if (page.decision_required)
        recovery_action = QString::fromLatin1(recovery::SHOW_ALL_OR_REFINE);
    const bool everything = request.collect_all || discover;

    // The first revision that is not empty stands for the whole scope, although projects may
    // differ; the cache key covers all of their revisions.
    QString revision;
    for (const SemanticSearchOutcome& outcome : outcomes)
        if (!outcome.model_revision.isEmpty()) {
            revision = outcome.model_revision;
            break;
        }
    // The language found during discovery takes precedence over the requested one, which may be
    // absent.
    const std::optional<QString> language = discover && collected_language ? collected_language : request.query_language;
    // The complete merged list, independent of the page, since both the token and the cache need
    // all rows.
    const std::vector<SemanticSearchResult> stored = plain_results(merged);

    // Paged previews get no token. If storing fails with a SemanticSearchError the response goes
    // out without one.
    if (everything && !merged.empty()) {
        try {
            SemanticProjectBindings bindings;
            for (const auto& [id, name] : classified.usable)
                bindings.push_back({id, SemanticSearchService::_index_fingerprint(id)});
            response.result_set_token = SemanticSearchService::_remember_result_set(
                stored, model_code, revision, language, bindings, request.source_id, request.query);
        } catch (const SemanticSearchError& failure) {
            semantic_scope_log.exception(LogLevel::Debug, QStringLiteral("Could not keep the scope search results."), failure);
        }
    }

    response.results = std::move(page.results);
    // At most the five best, which is why merged_broader had to be sorted first. The cached answer
    // keeps only these five as well.
    for (std::size_t k = 0; k < merged_broader.size() && k < 5; ++k)
        response.broader_results.push_back(merged_broader[k]);
    // The loop ran to its end here, so all usable projects count as searched, including those set
    // aside as stale.
    for (const auto& [id, name] : classified.usable)
        response.searched_project_ids.push_back(id);
    response.diagnostic = diagnostic;
    response.total_direct_count = total;
    response.count_is_lower_bound = lower_bound;
    response.has_more = page.has_more;
    response.next_cursor = page.next_cursor;
    // The scope is as broad as its broadest project answer.
    for (const SemanticSearchOutcome& outcome : outcomes)
        response.query_breadth = std::max(response.query_breadth, outcome.query_breadth);
    response.recovery_action = recovery_action;
    response.decision_required = page.decision_required;

    // An out-of-date project would be answered from the cache after its index is brought up to
    // date, just as a one-project search of it is never cached.
    if (everything && !lower_bound && !stale_omitted) {
        try {
            // Nothing is stored if no project is usable any more by now.
            if (const std::optional<CacheContext> context = _cache_context(request)) {
                SemanticSearchOutcome cached;
                cached.broader_results = plain_results(response.broader_results);
                cached.model_code = model_code;
                cached.model_revision = revision;
                // preflight_cached_search() falls back on this diagnostic when its own count of
                // hits does not call for MANY_RESULTS.
                cached.diagnostic = response.diagnostic;
                cached.suggested_languages = response.suggested_languages;
                cached.candidate_source_count = response.candidate_source_count;
                cached.candidate_passage_count = response.candidate_passage_count;
                cached.total_direct_count = response.total_direct_count;
                cached.result_mode = response.result_mode;
                cached.query_breadth = response.query_breadth;
                cached.recovery_action = response.recovery_action;
                cached.decision_required = response.decision_required;
                // Receives the full merged list and not the page, so a later request with another
                // mode or page size can be cut from it.
                SemanticSearchService::_cache_exact_outcome(context->key, cached, stored, language,
                                                            context->index_bindings, request.source_id,
                                                            response.searched_project_ids, context->omissions);
            }
        } catch (const std::exception& failure) {
            // The answer is already complete at this point, so a cache that cannot be written is
            // only logged.
            semantic_scope_log.exception(LogLevel::Debug, QStringLiteral("Could not cache the scope search answer."), failure);
        }
    }
    return response;
}

} // namespace velmoran
