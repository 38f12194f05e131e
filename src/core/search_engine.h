#pragma once

#include "util/errors.h"
#include "util/json_text.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Exact search: one chunk file per source under the index folder, and case-folded substring search
// over a project's chunk files, highlights, notes and (for sources without an index) the PDFs
// themselves, answered with whole-sentence excerpts. Every length, offset and range counts code
// points.
namespace velmoran {

using StatusCallback = std::function<void(const QString& message)>;
using CancelCallback = std::function<bool()>;

// Raised by indexing; the workspace's retry policy reads the key and the flag.
class SearchIndexingError : public Error {
public:
    SearchIndexingError(const QString& error_key, bool retryable, const QString& details = {});
    const QString& error_key() const { return _error_key; }
    bool retryable() const { return _retryable; }

private:
    QString _error_key;
    bool _retryable;
};

// What page OCR gives for one page: its text and the language selection it ran with.
struct PageOcrText {
    QString ocr_text;
    QString lang_string;
    QStringList detected_scripts;
    std::optional<bool> fallback_used;  // absent counts as true
    // No recognition pass completed (no runtime, a time-out, a killed child): the page's text is
    // owed, not known to be empty.
    bool no_pass_ran = false;
};

// Page OCR of one page: PDF path, 0-based page index, the source's language and a cancel callable
// that ends a running recognition at once (a cancelled result is empty). Never throws by contract;
// a throw counts as empty text.
using PageOcrFunction = std::function<PageOcrText(const QString& pdf_path, int page_index,
                                                  const QString& language, const CancelCallback& should_cancel)>;

using MatchRange = std::pair<qsizetype, qsizetype>;

struct ExactSearchExcerpt {
    QString text;
    std::vector<MatchRange> match_ranges;
    bool natural_start = true;
    bool natural_end = true;
};

struct ExactSearchResult {
    qint64 source_id = 0;
    QString source_title;
    QString chunk_text;
    std::vector<MatchRange> match_ranges;
    bool natural_start = true;
    bool natural_end = true;
    QString display_type;
    std::optional<int> page_number;
    double score = 0.0;
    QString type;
    qint64 project_source_id = 0;

    // The result as a mapping with its keys in their fixed order.
    json::Json to_json() const;
};

// "pdf_passage", "ocr_passage", "highlight", "pdf_note" or "project_note" for a hit's type.
QString exact_display_type(const QString& type);

// The results of one search in their final order, kept small: a frequent word gives a million of
// them, and making every record at once costs far more than the search. Hits found in a source's
// folded copy hold only where their excerpt lies; their record is cut again from the page text
// when it is asked for, and equals the one the search would have made. Immutable once made, so it
// is shared between threads as it is; making records is thread-safe.
class ExactSearchHits {
public:
    struct Data;

    explicit ExactSearchHits(std::unique_ptr<Data> data);
    ~ExactSearchHits();
    ExactSearchHits(const ExactSearchHits&) = delete;
    ExactSearchHits& operator=(const ExactSearchHits&) = delete;

    // Results that exist as records already, in this order.
    static std::shared_ptr<const ExactSearchHits> from_results(std::vector<ExactSearchResult> results);

    size_t size() const;
    bool empty() const { return size() == 0; }
    // The record of result `k`.
    ExactSearchResult at(size_t k) const;
    // Every record, in order.
    std::vector<ExactSearchResult> to_vector() const;
    // What grouping by source needs, without making the record.
    qint64 source_id(size_t k) const;
    const QString& source_title(size_t k) const;
    // How many records at() has made so far.
    size_t records_made() const;

private:
    std::unique_ptr<Data> _data;
};

using ExactSearchHitsPtr = std::shared_ptr<const ExactSearchHits>;

class SearchEngine {
public:
    SearchEngine() = delete;

    static constexpr int CHUNK_SIZE = 500;
    static constexpr int CHUNK_OVERLAP = 50;
    static constexpr int _METADATA_CACHE_MAX_ENTRIES = 32;
    static constexpr qint64 _METADATA_CACHE_MAX_BYTES = 33554432;
    static constexpr int _CACHE_MAX_PAGES = 256;
    // The folded copies of chunk files a search scans instead of the parsed files: those held in
    // memory (when their file under the index folder could not be written), and those mapped from
    // their files.
    static constexpr qint64 _DIGEST_CACHE_MAX_BYTES = 268435456;
    static constexpr qint64 _COMPACT_MAPPED_MAX_BYTES = qint64(4) << 30;
    static constexpr int _COMPACT_MAPPED_MAX_FILES = 8192;

    // ---- Index ---------------------------------------------------------------------------------
    // Builds the chunks of one project link and stores them in the source's chunk file, replacing
    // that link's earlier entries. Throws SearchIndexingError; a database failure while the source
    // row is read passes through unchanged.
    static void index_source(qint64 source_id, qint64 project_source_id, const StatusCallback& status_callback = {},
                             const CancelCallback& should_cancel = {});
    // Whether the source's chunk file holds an entry of that link. Never throws.
    static bool is_project_source_indexed(qint64 source_id, qint64 project_source_id);
    // As is_project_source_indexed, telling apart a link whose stored page text was read before
    // accents were joined: its entries serve searches, their accents joined, and it is to be
    // indexed anew.
    enum class LinkIndexState { NotIndexed, Indexed, Outdated };
    static LinkIndexState project_source_index_state(qint64 source_id, qint64 project_source_id);
    // Calls of is_project_source_indexed made on the application's main thread (tests: a window
    // must ask from another thread).
    static qint64 index_checks_on_main_thread();
    // Deletes the chunk file and source_<id>.npy; the number of files deleted.
    static int remove_source_index(qint64 source_id);
    // Deletes the index files of sources that no longer exist; the number of files deleted.
    static int cleanup_orphan_indexes();
    // Empties the index-file, page-text and OCR-text caches and drops the folded copies from
    // memory; files stay.
    static void clear_exact_search_memory_caches();

    // ---- Search --------------------------------------------------------------------------------
    // Results best first; empty when cancelled. Database failures pass through.
    static std::vector<ExactSearchResult> search_exact(const QString& query, qint64 project_id,
                                                       std::optional<int> top_k = std::nullopt,
                                                       const StatusCallback& status_callback = {},
                                                       const CancelCallback& should_cancel = {});

    // The same results as search_exact, in the same order, without making their records.
    static ExactSearchHitsPtr search_exact_hits(const QString& query, qint64 project_id,
                                                std::optional<int> top_k = std::nullopt,
                                                const StatusCallback& status_callback = {},
                                                const CancelCallback& should_cancel = {});

    // ---- Page OCR seam -------------------------------------------------------------------------
    // Installs the page OCR that indexing and live scans call (tests use stand-ins); none restores
    // the default, the real page OCR at scale 3.1 with the early-stopping profile.
    static void set_page_ocr(PageOcrFunction page_ocr);

    // ---- Building blocks (shared with tests and benchmarks) -------------------------------------
    static QString _normalize_text(const QString& value);
    static QStringList _chunk_text(const QString& text);
    static QString _dedupe_ocr_text_against_native(const QString& ocr_text, const QString& native_text);
    static QString _search_fold(const QString& value);
    static std::vector<MatchRange> _casefold_match_ranges(const QString& text, const QString& needle);
    static std::vector<ExactSearchExcerpt> _exact_excerpts(const QString& text, const QString& needle,
                                                           const QString& locale);
    static QString _merge_index_chunks(const QStringList& chunks);
    // The JSON value of a chunk file's bytes, as json::parse gives it (and throwing as it does).
    static json::Json _parse_chunk_file(const QByteArray& bytes);
    // The parsed chunk file (empty when missing or unusable); may be the cached object itself.
    static std::shared_ptr<const json::Json> _load_index_metadata(qint64 source_id);
    static QString _index_file_path(qint64 source_id);
    // Number of chunk files the index-file cache holds now, and their total size in bytes.
    static int _metadata_cache_size();
    static qint64 _metadata_cache_bytes();
    // Number of chunk files whose folded copies are held or mapped now.
    static int _digest_cache_size();
    // How many times, since the start, a search cut excerpts from a page text of a folded copy
    // without the sentences the copy holds (found for another language, or none usable), so that
    // they had to be found.
    static qint64 _page_sentence_findings();
    // Turns the folded copies off (every chunk file read and parsed) and back on, so that tests
    // and benchmarks can set both ways side by side.
    static void _set_folded_digests_enabled(bool enabled);
};

// Installs the search engine's index removal and orphan clean-up into the OCR and search services
// the managers and the start sequence call, when only the do-nothing default is installed; the
// OCR cache clean-up is passed on to the services that were installed before.
void install_exact_search_services();

} // namespace velmoran
