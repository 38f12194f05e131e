/*
 * Keeps finished search outcomes and the result sets kept for refining them in two process-wide,
 * lock-guarded stores, and computes the digests that tell when either is stale. An outcome is
 * stored under a key that holds project fingerprints, so a changed fingerprint leads to another
 * key, and pages are cut from the stored full list on a hit. A result set is found by a random
 * token instead, and its index fingerprints are checked again at lookup. Size estimates, digests
 * and index checks run outside the store locks, and records are handed out as shared pointers to
 * const.
 */
#include "core/semantic_search/semantic_query_cache.h"

#include "app_info.h"
#include "core/log.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_query_language.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_state.h"
#include "database/db_manager.h"
#include "util/json_text.h"

#include <QCryptographicHash>
#include <QHash>
#include <QMutex>
#include <QRecursiveMutex>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <list>

namespace velmoran::semantic_search {

namespace {

const Logger semantic_query_cache_log(QStringLiteral("core.semantic_search.query_cache"));

QString query_sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The compact, key-sorted, ASCII-escaped JSON form every digest of the search is taken over.
QString digest_of(const Json& payload)
{
    json::DumpOptions options = json::DumpOptions::compact(true);
    // Sorting makes the digest depend on the contents alone, not on the order in which a caller
    // fills the object.
    options.sort_keys = true;
    return query_sha256_hex(json::dump_bytes(payload, options));
}

// ---- Clock -------------------------------------------------------------------------------------

QMutex& clock_mutex()
{
    static QMutex mutex;
    return mutex;
}

// Caller holds clock_mutex. An empty function means that the steady clock is in use.
std::function<double()>& installed_clock()
{
    static std::function<double()> clock;
    return clock;
}

// Seconds for idle limits and session ages. The steady clock keeps a change of the system time
// from expiring entries. An installed clock runs while the mutex is held, so it must not call
// _set_monotonic_clock, which takes the same non-recursive mutex.
double monotonic_now()
{
    {
        QMutexLocker lock(&clock_mutex());
        if (installed_clock())
            return installed_clock()();
    }
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- Stores ------------------------------------------------------------------------------------

struct CacheSlot {
    SemanticSearchCacheKey key;
    // Not const here, because a hit refreshes last_accessed under the lock; _cached_result hands
    // it out as a pointer to const.
    std::shared_ptr<SemanticCachedOutcome> entry;
};

// Oldest use first. Only mapping operations happen under the lock.
struct CacheStore {
    // Guards the slots, the byte total and the last_accessed time of the stored entries.
    QRecursiveMutex lock;
    // A list lets a hit move to the end without copying its slot. Lookup is a linear scan, kept
    // short by the limit on the number of entries.
    std::list<CacheSlot> slots;
    // Sum of size_bytes over all slots. Whatever adds or erases a slot must adjust it, since
    // eviction compares it with the byte limit.
    qint64 total_bytes = 0;
};

CacheStore& cache_store()
{
    static CacheStore store;
    return store;
}

struct SessionSlot {
    // Replaced as a whole and not edited in place, because lookups let the pointer outlive the
    // lock.
    std::shared_ptr<const SemanticResultSession> session;
    // Breaks ties of equal creation times in favour of the set stored first.
    quint64 sequence = 0;
};

struct SessionStore {
    QRecursiveMutex lock;
    QHash<QString, SessionSlot> sessions;
    quint64 next_sequence = 0;
};

SessionStore& session_store()
{
    static SessionStore store;
    return store;
}

// Clamping at zero keeps a mismatch from driving the total negative, which would let the cache
// grow past its byte limit.
void subtract_bytes(CacheStore& store, qint64 bytes)
{
    store.total_bytes = std::max<qint64>(0, store.total_bytes - bytes);
}

// Caller holds the cache lock. An entry idle for exactly the limit stays.
void drop_idle_entries(CacheStore& store, double now)
{
    for (auto it = store.slots.begin(); it != store.slots.end();) {
        if (now - it->entry->last_accessed > SEMANTIC_QUERY_CACHE_IDLE_SECONDS) {
            // The size has to be read before the erase destroys the slot.
            subtract_bytes(store, it->entry->size_bytes);
            it = store.slots.erase(it);
        } else {
            ++it;
        }
    }
}

// One shared project is enough, so a set over several projects is dropped whole when one of them
// is affected. An empty binding list never matches.
bool binds_any(const SemanticProjectBindings& bindings, const QSet<qint64>& projects)
{
    return std::any_of(bindings.begin(), bindings.end(),
                       [&](const SemanticProjectBinding& binding) { return projects.contains(binding.project_id); });
}

// ---- Memory estimate ---------------------------------------------------------------------------

// Every distinct object reachable from an entry counted once: implicitly shared texts and lists
// (a title repeated over many results) share their storage, so they are recognised by it.
class SizeEstimate {
public:
    qint64 bytes = 0;

    void text(const QString& value)
    {
        if (value.isEmpty() || !first_visit(value.constData()))
            return;
        // Counts the capacity plus the terminator: a text with capacity 10 adds 32 + 11 * 2 = 54
        // bytes.
        bytes += kHeapHeader + qint64(value.capacity() + 1) * qint64(sizeof(QChar));
    }
    void texts(const QStringList& values)
    {
        // A list whose storage was seen before is skipped together with its texts, which were
        // counted on the first visit.
        if (values.isEmpty() || !first_visit(values.constData()))
            return;
        bytes += kHeapHeader + qint64(values.capacity()) * qint64(sizeof(QString));
        for (const QString& value : values)
            text(value);
    }
    template <typename T>
    void vector_storage(const std::vector<T>& values)
    {
        // Uses the capacity rather than the size, because reserved elements occupy memory too.
        // This covers the elements' own bytes only; callers walk the blocks that the elements
        // point to.
        bytes += qint64(values.capacity()) * qint64(sizeof(T));
    }
    // Counts the node itself and then its contents by recursion, so an array of two numbers adds
    // three times sizeof(Json) plus one heap header. There is no visit check, because copies of
    // JSON values do not share storage.
    void json(const Json& value)
    {
        bytes += qint64(sizeof(Json));
        if (value.is_string()) {
            bytes += qint64(value.get_ref<const std::string&>().capacity());
        } else if (value.is_array()) {
            bytes += kHeapHeader;
            for (const Json& item : value)
                json(item);
        } else if (value.is_object()) {
            bytes += kHeapHeader;
            for (const auto& [key, item] : value.items()) {
                bytes += qint64(sizeof(std::string) + key.capacity());
                json(item);
            }
        }
    }
    void evidence(const FocusedPassageEvidence& evidence)
    {
        vector_storage(evidence.component_scores);
        text(evidence.passage_text);
    }
    void language_evidence(const QueryLanguageEvidence& evidence)
    {
        text(evidence.language);
        if (evidence.script_hint)
            text(*evidence.script_hint);
        if (evidence.lexical_hint)
            text(*evidence.lexical_hint);
        vector_storage(evidence.centroid_ranking);
        // The QString objects are already part of the vector storage above; this adds their
        // character blocks.
        for (const auto& [language, score] : evidence.centroid_ranking)
            text(language);
        text(evidence.reason);
    }
    // The result object itself is already counted through the capacity of its vector, so this adds
    // the texts and nested data that hang from it.
    void result(const SemanticSearchResult& result)
    {
        text(result.source_title);
        text(result.chunk_text);
        text(result.content_type);
        text(result.match_type);
        if (result.evidence)
            evidence(*result.evidence);
        text(result.section_title);
        if (result.passage_anchor)
            json(*result.passage_anchor);
        text(result.passage_id);
        text(result.evidence_tier);
        text(result.project_name);
        text(result.passage_language);
    }
    void results(const std::vector<SemanticSearchResult>& values)
    {
        vector_storage(values);
        for (const SemanticSearchResult& value : values)
            result(value);
    }

private:
    // Allocation bookkeeping beside every heap block.
    static constexpr qint64 kHeapHeader = 32;
    // Addresses identify blocks only while the measured entry is alive and unchanged, so one
    // estimate serves a single entry.
    QSet<const void*> _seen;

    bool first_visit(const void* storage)
    {
        if (_seen.contains(storage))
            return false;
        _seen.insert(storage);
        return true;
    }
};

// A single estimator walks the whole entry, so a text shared by the direct and the broader results
// is counted once. A new field that owns memory has to be added here as well, or the byte limit
// will work with too small a size.
qint64 estimate_entry_size(const SemanticCachedOutcome& entry)
{
    SizeEstimate estimate;
    estimate.bytes += qint64(sizeof(SemanticCachedOutcome));
    estimate.results(entry.results);
    estimate.results(entry.broader_results);
    estimate.text(entry.model_code);
    estimate.text(entry.model_revision);
    if (entry.resolved_query_language)
        estimate.text(*entry.resolved_query_language);
    if (entry.language_evidence)
        estimate.language_evidence(*entry.language_evidence);
    estimate.texts(entry.suggested_languages);
    estimate.text(entry.recovery_action);
    estimate.vector_storage(entry.project_bindings);
    for (const SemanticProjectBinding& binding : entry.project_bindings)
        estimate.text(binding.fingerprint);
    estimate.vector_storage(entry.searched_project_ids);
    estimate.vector_storage(entry.scope_omissions);
    for (const SemanticScopeOmission& omission : entry.scope_omissions) {
        estimate.text(omission.project_name);
        estimate.text(omission.reason);
    }
    return estimate.bytes;
}

// ---- Fingerprint inputs ------------------------------------------------------------------------

QString state_text(const QVariantMap& state, const QString& key)
{
    // A missing key gives an invalid variant, which also counts as null, so absent and null values
    // both end as an empty text.
    const QVariant value = state.value(key);
    return value.isNull() ? QString() : value.toString();
}

// Missing, null and non-numeric values all count as 0, so a project without a state row can still
// be fingerprinted.
qint64 state_integer(const QVariantMap& state, const QString& key)
{
    const QVariant value = state.value(key);
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    return value.isNull() || !ok ? 0 : number;
}

// A missing project row and a null timestamp both give an empty text, which the fingerprint then
// carries instead of failing.
QString project_updated_at(qint64 project_id)
{
    const auto db = DatabaseManager::connect();
    const std::optional<Row> row =
        db->execute(QStringLiteral("SELECT updated_at FROM projects WHERE id = ?"), {project_id}).fetchone();
    if (!row)
        return {};
    const QVariant value = row->value(QStringLiteral("updated_at"));
    return value.isNull() ? QString() : value.toString();
}

QString optional_text(const std::optional<qint64>& value)
{
    return value ? QString::number(*value) : QString();
}

} // namespace

const std::vector<SemanticSearchResult>& SemanticResultList::items() const
{
    // Static, so that the returned reference stays valid for a list without storage.
    static const std::vector<SemanticSearchResult> none;
    return _items ? *_items : none;
}

// Prefers the stored passage id and otherwise derives one from the location. Absent numbers keep
// their place as empty parts: project 3, no source, page 12 and row 45 give "3::12:45", of whose
// SHA-256 the first 24 hex digits are used. The fallback depends on project_id, so that field must
// be final before this is called.
QString _semantic_passage_identity(const SemanticSearchResult& result)
{
    if (!result.passage_id.isEmpty())
        return result.passage_id;
    const QString joined = QStringList{optional_text(result.project_id), optional_text(result.source_id),
                                       optional_text(result.page_number), QString::number(result.row_id)}
                               .join(u':');
    return query_sha256_hex(joined.toUtf8()).left(24);
}

// Queries that normalise to the same text share one digest and therefore one cache key, if the
// other key fields agree.
QString _semantic_query_cache_digest(const QString& query)
{
    return query_sha256_hex(_normalize_text(query).toUtf8());
}

// ---- Keys and fingerprints -----------------------------------------------------------------------

SemanticSearchCacheKey SemanticSearchService::_semantic_search_cache_key(
    const QString& query, const QString& model_code, const QString& model_revision,
    const std::optional<QString>& query_language, std::optional<qint64> source_id, const QString& scope,
    const SemanticProjectBindings& bindings)
{
    SemanticSearchCacheKey key;
    key.app_version = QString::fromUtf8(app_info::APP_VERSION);
    key.query_sha256 = _semantic_query_cache_digest(query);
    key.model_code = model_code;
    key.model_revision = model_revision;
    // A language that is absent or does not normalise becomes "auto", so such requests share a
    // key.
    key.query_language = _normalize_semantic_language(query_language).value_or(QStringLiteral("auto"));
    key.source_id = source_id;
    key.scope = scope;
    // Ids and fingerprints are appended in step, so the same position in both lists describes the
    // same project.
    for (const SemanticProjectBinding& binding : bindings) {
        key.project_ids.push_back(binding.project_id);
        key.project_fingerprints << binding.fingerprint;
    }
    return key;
}

QString SemanticSearchService::_cache_project_fingerprint(qint64 project_id)
{
    QString index_fingerprint;
    try {
        index_fingerprint = _index_fingerprint(project_id);
    } catch (const std::exception&) {
        // A project without a usable index is fingerprinted with none.
    }
    return _cache_project_fingerprint(project_id, index_fingerprint);
}

// Combines the project row, its semantic state and the index fingerprint, so a change in one of
// them changes the digest. It thereby reacts to changes that leave the index files alone, such as
// switching the enabled flag, which _index_fingerprint does not see.
QString SemanticSearchService::_cache_project_fingerprint(qint64 project_id, const QString& index_fingerprint)
{
    const QVariantMap state = SemanticStateService::get_project_state(project_id);
    Json payload = Json::object();
    payload["project_id"] = project_id;
    payload["project_updated_at"] = json::to_utf8(project_updated_at(project_id));
    payload["index_fingerprint"] = json::to_utf8(index_fingerprint);
    payload["enabled"] = state_integer(state, QStringLiteral("enabled")) != 0;
    payload["model_code"] = json::to_utf8(state_text(state, QStringLiteral("model_code")));
    payload["model_revision"] = json::to_utf8(state_text(state, QStringLiteral("model_revision")));
    payload["state"] = json::to_utf8(state_text(state, QStringLiteral("state")));
    for (const char* key : {"index_schema_version", "source_count", "indexed_source_count", "chunk_count"})
        payload[key] = state_integer(state, QString::fromLatin1(key));
    payload["semantic_updated_at"] = json::to_utf8(state_text(state, QStringLiteral("updated_at")));
    return digest_of(payload);
}

namespace {

QString manifest_fingerprint(qint64 project_id, const QString& model_code, const Json& manifest)
{
    // An absent field and a null one take the same fallback, so manifests that differ only in this
    // way get the same fingerprint.
    const auto field = [&](const char* key, const Json& fallback) {
        const auto it = manifest.find(key);
        return it == manifest.end() || it->is_null() ? fallback : *it;
    };
    Json payload = Json::object();
    payload["project_id"] = project_id;
    payload["model_code"] = json::to_utf8(model_code);
    payload["model_revision"] = field("model_revision", Json(""));
    payload["index_contract"] = field("index_contract", Json(""));
    payload["anchor_version"] = field("passage_anchor_version", Json(0));
    payload["chunk_count"] = field("chunk_count", Json(0));
    payload["source_hashes"] = field("source_hashes", Json::object());
    return digest_of(payload);
}

// Digesting a manifest of thousands of source signatures costs more than a whole cache hit may.
// The usability memo hands out the same immutable manifest object only while the index files
// (their identities and the manifest's bytes) are unchanged, so the object itself keys the
// fingerprint: a rebuild, a swap or a rewrite yields a new object and is digested afresh. Holding
// the object keeps its address from being reused by another manifest.
struct FingerprintSlot {
    std::shared_ptr<const Json> manifest;
    QString fingerprint;
};

struct FingerprintMemo {
    QMutex lock;
    QHash<QString, FingerprintSlot> slots;
};

constexpr qsizetype MAX_FINGERPRINT_SLOTS = 64;

FingerprintMemo& fingerprint_memo()
{
    static FingerprintMemo memo;
    return memo;
}

} // namespace

// The manifest is resolved on each call, even when the digest is remembered, because only its
// identity shows whether the slot is current. Exceptions from that step pass to the caller:
// _cache_project_fingerprint turns them into an empty fingerprint, while _result_session treats
// the set as stale.
QString SemanticSearchService::_index_fingerprint(qint64 project_id)
{
    const UsableIndexManifest index = _resolve_usable_index_manifest(project_id);
    // Model code and directory belong to the key, so indexes of one project that differ in either
    // do not overwrite each other's slot.
    const QString key = QStringList{QString::number(project_id), index.model_code, index.directory}.join(QLatin1Char('\n'));
    FingerprintMemo& memo = fingerprint_memo();
    {
        QMutexLocker lock(&memo.lock);
        const auto it = memo.slots.constFind(key);
        if (it != memo.slots.cend() && it->manifest == index.manifest)
            return it->fingerprint;
    }
    // Digesting runs without the lock, so lookups for other projects need not wait. Two threads
    // may digest the same manifest at once; the later insert then stores the same text again.
    const QString fingerprint = manifest_fingerprint(project_id, index.model_code, *index.manifest);
    QMutexLocker lock(&memo.lock);
    // Replacing a known key does not grow the table, so only a new key that meets 64 slots clears
    // it. The dropped fingerprints are digested again when next needed.
    if (memo.slots.size() >= MAX_FINGERPRINT_SLOTS && !memo.slots.contains(key))
        memo.slots.clear();
    memo.slots.insert(key, {index.manifest, fingerprint});
    return fingerprint;
}

// ---- Query cache ---------------------------------------------------------------------------------

std::shared_ptr<const SemanticCachedOutcome> SemanticSearchService::_cached_result(const SemanticSearchCacheKey& key)
{
    const double now = monotonic_now();
    CacheStore& store = cache_store();
    QMutexLocker lock(&store.lock);
    // Idle entries go before the lookup; otherwise a hit would refresh an entry that is already
    // past its limit.
    drop_idle_entries(store, now);
    const auto it = std::find_if(store.slots.begin(), store.slots.end(),
                                 [&](const CacheSlot& slot) { return slot.key == key; });
    if (it == store.slots.end())
        return nullptr;
    it->entry->last_accessed = now;
    // Relinks the slot at the end of the list without copying it, which marks it as used last and
    // leaves the least recently used slot at the front.
    store.slots.splice(store.slots.end(), store.slots, it);
    // The shared pointer keeps the entry alive for the caller even if it is evicted right after
    // the lock is released.
    return store.slots.back().entry;
}

void SemanticSearchService::_remember_cached_result(const SemanticSearchCacheKey& key, SemanticCachedOutcome entry)
{
    const double now = monotonic_now();
    entry.last_accessed = now;
    entry.size_bytes = 0;
    const qint64 size = estimate_entry_size(entry);
    // An entry larger than the whole byte limit is refused before the store is touched; once
    // inside, it would push out all others and then itself.
    if (size > SEMANTIC_QUERY_CACHE_MAX_BYTES)
        return;
    entry.size_bytes = size;
    auto stored = std::make_shared<SemanticCachedOutcome>(std::move(entry));

    CacheStore& store = cache_store();
    QMutexLocker lock(&store.lock);
    drop_idle_entries(store, now);
    // A key has at most one slot, so the search stops at the first match. The old size must leave
    // the total here, or the replaced entry would go on counting against the limit.
    for (auto it = store.slots.begin(); it != store.slots.end(); ++it) {
        if (it->key == key) {
            subtract_bytes(store, it->entry->size_bytes);
            store.slots.erase(it);
            break;
        }
    }
    store.slots.push_back({key, std::move(stored)});
    store.total_bytes += size;
    // Evicts from the least recently used end until both limits hold. With a byte limit of 100,
    // for example, sizes 50 and 40 plus a new 30 make 120; dropping the 50 leaves 70 and the loop
    // ends. The new entry is last in line and fits the byte limit by itself.
    while (!store.slots.empty()
           && (int(store.slots.size()) > SEMANTIC_QUERY_CACHE_MAX_ENTRIES
               || store.total_bytes > SEMANTIC_QUERY_CACHE_MAX_BYTES)) {
        subtract_bytes(store, store.slots.front().entry->size_bytes);
        store.slots.pop_front();
    }
}

void SemanticSearchService::_cache_exact_outcome(const SemanticSearchCacheKey& key, const SemanticSearchOutcome& outcome,
                                                 const SemanticResultList& results,
                                                 const std::optional<QString>& resolved_language,
                                                 const SemanticProjectBindings& bindings,
                                                 std::optional<qint64> source_id,
                                                 const std::vector<qint64>& searched_project_ids,
                                                 const std::vector<SemanticScopeOmission>& omissions)
{
    // The cache records the list's size as the exact total, and hits report it as such, so an
    // outcome whose count is only a lower bound cannot be stored.
    if (outcome.count_is_lower_bound)
        return;
    // These diagnostics describe the state of the index, model or runtime rather than an answer to
    // the query, so a stored copy could outlast its cause.
    if (outcome.diagnostic == SemanticDiagnosticCode::INDEX_REQUIRED
        || outcome.diagnostic == SemanticDiagnosticCode::MODEL_MISMATCH
        || outcome.diagnostic == SemanticDiagnosticCode::RUNTIME_ERROR)
        return;
    SemanticCachedOutcome entry;
    // The complete list comes as a separate argument, since outcome.results may hold just one
    // page. _outcome_from_cached_result cuts its pages from this list.
    entry.results = results;
    entry.broader_results = outcome.broader_results;
    entry.model_code = outcome.model_code;
    entry.model_revision = outcome.model_revision;
    entry.resolved_query_language = _normalize_semantic_language(resolved_language);
    entry.diagnostic = outcome.diagnostic;
    entry.language_evidence = outcome.language_evidence;
    entry.suggested_languages = outcome.suggested_languages;
    entry.candidate_source_count = outcome.candidate_source_count;
    entry.candidate_passage_count = outcome.candidate_passage_count;
    entry.query_breadth = outcome.query_breadth;
    entry.recovery_action = outcome.recovery_action;
    entry.total_direct_count = int(results.size());
    entry.project_bindings = bindings;
    entry.source_id = source_id;
    entry.searched_project_ids = searched_project_ids;
    entry.scope_omissions = omissions;
    _remember_cached_result(key, std::move(entry));
}

// Rebuilds an outcome from the stored list without searching again. In discover mode a total above
// the threshold gives no results but asks for a decision; otherwise the caller gets the whole list
// or one page of it.
SemanticSearchOutcome SemanticSearchService::_outcome_from_cached_result(
    const SemanticCachedOutcome& entry, const QString& query, SemanticResultMode mode, int page_size,
    const std::optional<QString>& cursor, const QString& request_generation, bool return_all, bool store_result_set)
{
    const qint64 total = qint64(entry.results.size());
    const qint64 offset = _semantic_cursor_offset(cursor, request_generation);
    const bool decision = mode == SemanticResultMode::DISCOVER && total > SEMANTIC_MANY_RESULTS_THRESHOLD;

    SemanticSearchOutcome outcome;
    if (!decision) {
        if (return_all) {
            outcome.results = entry.results.items();
        } else if (offset < total) {
            // With 45 results and a page size of 20, offset 20 gives items 20 to 39 and a next
            // cursor at 40; offset 40 gives the last five and no cursor, as 40 + 5 is not below
            // 45. A negative page size counts as zero.
            const qint64 end = std::min(total, offset + std::max(0, page_size));
            outcome.results.assign(entry.results.begin() + offset, entry.results.begin() + end);
        }
    }
    const qint64 page_length = qint64(outcome.results.size());
    outcome.has_more = !return_all && !decision && offset + page_length < total;
    if (outcome.has_more && page_length > 0)
        outcome.next_cursor = _semantic_cursor(offset + page_length, request_generation);
    // The whole list is stored, not the page, so a token is also given when a decision is pending
    // and the outcome itself carries no results. A paged request outside discover mode gets no
    // token.
    if (store_result_set && !entry.results.empty() && (return_all || mode == SemanticResultMode::DISCOVER))
        outcome.result_set_token =
            _remember_result_set(entry.results, entry.model_code, entry.model_revision, entry.resolved_query_language,
                                 entry.project_bindings, entry.source_id, query);

    outcome.broader_results = entry.broader_results;
    outcome.model_code = entry.model_code;
    outcome.model_revision = entry.model_revision;
    // Above the threshold, MANY_RESULTS takes the place of the stored diagnostic if a decision is
    // pending or the page holds something. A page past the end of the list keeps the stored
    // diagnostic.
    const bool many = decision || (page_length > 0 && total > SEMANTIC_MANY_RESULTS_THRESHOLD);
    outcome.diagnostic = many ? std::optional(SemanticDiagnosticCode::MANY_RESULTS) : entry.diagnostic;
    outcome.language_evidence = entry.language_evidence;
    outcome.suggested_languages = entry.suggested_languages;
    outcome.candidate_source_count = entry.candidate_source_count;
    outcome.candidate_passage_count = entry.candidate_passage_count;
    outcome.total_direct_count = int(total);
    outcome.count_is_lower_bound = false;
    outcome.result_mode = mode;
    outcome.query_breadth = entry.query_breadth;
    outcome.recovery_action = decision ? QString::fromLatin1(recovery::SHOW_ALL_OR_REFINE) : entry.recovery_action;
    outcome.decision_required = decision;
    outcome.cache_hit = true;
    return outcome;
}

// An absent list clears both stores, whereas an empty list matches no project and removes nothing.
void SemanticSearchService::invalidate_cached_results(const std::optional<QList<qint64>>& project_ids)
{
    const QSet<qint64> projects =
        project_ids ? QSet<qint64>(project_ids->begin(), project_ids->end()) : QSet<qint64>();
    {
        // The enclosing block releases the cache lock before the session lock is taken, so the two
        // are not held together here and need no fixed order.
        CacheStore& store = cache_store();
        QMutexLocker lock(&store.lock);
        if (!project_ids) {
            store.slots.clear();
            store.total_bytes = 0;
        } else {
            for (auto it = store.slots.begin(); it != store.slots.end();) {
                const auto& ids = it->key.project_ids;
                // An entry that covers several projects goes as soon as one of them is listed,
                // because its results mix them all.
                if (std::any_of(ids.begin(), ids.end(), [&](qint64 id) { return projects.contains(id); })) {
                    subtract_bytes(store, it->entry->size_bytes);
                    it = store.slots.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    SessionStore& sessions = session_store();
    QMutexLocker lock(&sessions.lock);
    if (!project_ids) {
        sessions.sessions.clear();
        return;
    }
    for (auto it = sessions.sessions.begin(); it != sessions.sessions.end();) {
        if (binds_any(it->session->project_bindings, projects))
            it = sessions.sessions.erase(it);
        else
            ++it;
    }
}

// ---- Stored result sets --------------------------------------------------------------------------

QString SemanticSearchService::_remember_result_set(const SemanticResultList& results,
                                                    const QString& model_code, const QString& model_revision,
                                                    const std::optional<QString>& language,
                                                    const SemanticProjectBindings& bindings,
                                                    std::optional<qint64> source_id, const QString& base_query)
{
    auto session = std::make_shared<SemanticResultSession>();
    session->model_code = model_code;
    session->model_revision = model_revision;
    session->query_language = _normalize_semantic_language(language);
    session->project_bindings = bindings;
    session->source_id = source_id;
    session->base_query = _normalize_text(base_query);
    // Works on the normalised query and language assigned above, so those assignments have to come
    // first.
    session->base_components = _semantic_refinement_components(session->base_query, session->query_language);
    session->results = results;
    // With a single bound project, a result without a project id can only belong to that one. With
    // several bindings the owner is unknown, and the id stays absent.
    if (bindings.size() == 1
        && std::any_of(results.begin(), results.end(), [](const SemanticSearchResult& r) { return !r.project_id; })) {
        // Fills in the ids on a copy, so the list passed in, which a cache entry may hold as well,
        // keeps its values.
        std::vector<SemanticSearchResult> owned = results.items();
        for (SemanticSearchResult& result : owned)
            if (!result.project_id)
                result.project_id = bindings.front().project_id;
        session->results = SemanticResultList(std::move(owned));
    }
    // Must follow the filling in of project ids, because the fallback identity is a digest that
    // includes the project id.
    session->base_passage_ids.reserve(qsizetype(session->results.size()));
    for (const SemanticSearchResult& result : session->results)
        session->base_passage_ids.insert(_semantic_passage_identity(result));
    session->created_at = monotonic_now();
    const QString token = QUuid::createUuid().toString(QUuid::Id128);

    QSet<qint64> projects;
    for (const SemanticProjectBinding& binding : bindings)
        projects.insert(binding.project_id);
    SessionStore& store = session_store();
    QMutexLocker lock(&store.lock);
    // Drops each earlier set that shares a project with the new one, so no two stored sets
    // overlap: a set over projects 1 and 2 replaces both a set for 1 and a set for 2. Tokens of
    // the dropped sets stop resolving.
    for (auto it = store.sessions.begin(); it != store.sessions.end();) {
        if (binds_any(it->session->project_bindings, projects))
            it = store.sessions.erase(it);
        else
            ++it;
    }
    store.sessions.insert(token, {std::move(session), store.next_sequence++});
    // Removes the set with the smallest pair of creation time and sequence. Of two sets created at
    // 10.0 with sequences 4 and 5, the one with 4 goes first.
    while (store.sessions.size() > SEMANTIC_RESULT_SESSION_MAX) {
        auto oldest = store.sessions.begin();
        for (auto it = store.sessions.begin(); it != store.sessions.end(); ++it) {
            const auto older = std::make_pair(it->session->created_at, it->sequence);
            if (older < std::make_pair(oldest->session->created_at, oldest->sequence))
                oldest = it;
        }
        store.sessions.erase(oldest);
    }
    return token;
}

std::shared_ptr<const SemanticResultSession> SemanticSearchService::_result_session(const QString& token)
{
    if (token.isEmpty())
        return nullptr;
    std::shared_ptr<const SemanticResultSession> session;
    SessionStore& store = session_store();
    {
        QMutexLocker lock(&store.lock);
        const auto it = store.sessions.constFind(token);
        if (it == store.sessions.cend())
            return nullptr;
        // Taking a shared pointer lets the lock go while the indexes are resolved below, and keeps
        // the record alive if another thread erases it meanwhile.
        session = it->session;
    }
    bool valid = true;
    for (const SemanticProjectBinding& binding : session->project_bindings) {
        try {
            // The comparison is with _index_fingerprint, so the bindings of a stored set must
            // carry that digest and not the wider one from _cache_project_fingerprint.
            if (_index_fingerprint(binding.project_id) != binding.fingerprint) {
                valid = false;
                break;
            }
        } catch (const std::exception&) {
            // An index that cannot be resolved counts as changed, so the set is dropped instead of
            // being served.
            valid = false;
            break;
        }
    }
    if (valid)
        return session;
    QMutexLocker lock(&store.lock);
    // Only the record that was checked goes: a newer one under the same token is not ours to drop.
    const auto it = store.sessions.find(token);
    if (it != store.sessions.end() && it->session == session)
        store.sessions.erase(it);
    return nullptr;
}

void SemanticSearchService::_store_result_session_query_embedding(const QString& token,
                                                                  const EmbeddingVector& embedding)
{
    SessionStore& store = session_store();
    QMutexLocker lock(&store.lock);
    const auto it = store.sessions.find(token);
    // The set may have been evicted, replaced or released since the caller obtained its token; the
    // embedding is then discarded.
    if (it == store.sessions.end())
        return;
    // Changes a copy and swaps the pointer, because callers of _result_session may still be
    // reading the old record without the lock. Creation time and sequence stay as they were, so
    // adding an embedding does not delay eviction.
    auto replaced = std::make_shared<SemanticResultSession>(*it->session);
    replaced->base_query_embedding = embedding;
    it->session = std::move(replaced);
}

void SemanticSearchService::release_result_set(const QString& token)
{
    if (token.isEmpty())
        return;
    SessionStore& store = session_store();
    QMutexLocker lock(&store.lock);
    store.sessions.remove(token);
}

// Drops only the stored result sets that touch the project; cached outcomes stay, unlike in
// invalidate_cached_results.
void SemanticSearchService::_release_project_sessions(qint64 project_id)
{
    SessionStore& store = session_store();
    QMutexLocker lock(&store.lock);
    const QSet<qint64> projects{project_id};
    for (auto it = store.sessions.begin(); it != store.sessions.end();) {
        if (binds_any(it->session->project_bindings, projects))
            it = store.sessions.erase(it);
        else
            ++it;
    }
}

// An empty function brings back the steady clock. Times already stored are not converted, so their
// ages are then measured against the new clock.
void SemanticSearchService::_set_monotonic_clock(std::function<double()> clock)
{
    QMutexLocker lock(&clock_mutex());
    installed_clock() = std::move(clock);
}

// Does not drop idle entries first, so entries past their limit still count until the next lookup
// or store removes them.
int SemanticSearchService::_cached_result_count()
{
    CacheStore& store = cache_store();
    QMutexLocker lock(&store.lock);
    return int(store.slots.size());
}

// The sum of the estimates made when the entries were stored, including idle entries not yet
// dropped.
qint64 SemanticSearchService::_cached_result_bytes()
{
    CacheStore& store = cache_store();
    QMutexLocker lock(&store.lock);
    return store.total_bytes;
}

int SemanticSearchService::_result_session_count()
{
    SessionStore& store = session_store();
    QMutexLocker lock(&store.lock);
    return int(store.sessions.size());
}

} // namespace velmoran::semantic_search
