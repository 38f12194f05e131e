// Indexing: a project link's chunks made from its PDF's pages (page OCR where a page needs it)
// and its highlight and note rows, merged into the source's chunk file under a per-source lock
// and written with its folded copy; removal of a source's index files and of orphaned ones.

#include "core/search_engine.h"

#include "core/exact_search/exact_chunk_files.h"
#include "core/exact_search/exact_folded_copy_cache.h"
#include "core/exact_search/exact_folded_copy_writing.h"
#include "core/exact_search/exact_page_ocr.h"
#include "core/exact_search/exact_search_support.h"
#include "core/ocr_search_services.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "util/durable_file.h"
#include "util/sequence_matcher.h"
#include "util/spacing_accents.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <typeinfo>

namespace velmoran::exact_search {

using pdf::PdfDocument;
using pdf::PdfPage;

namespace {

// ---- Per-source locks ----------------------------------------------------------------------------

std::mutex& source_index_lock(qint64 source_id)
{
    static std::mutex guard;
    static std::map<qint64, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto& slot = locks[source_id];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    return *slot;
}

Json chunk_entry(qint64 source_id, qint64 link, int page, qint64 chunk_index, const QString& type,
                 const QString& chunk_text, const PageOcrText* ocr = nullptr)
{
    Json entry = Json::object();
    entry["source_id"] = source_id;
    entry["project_source_id"] = link;
    entry["page_number"] = page;
    entry["chunk_index"] = chunk_index;
    entry["type"] = json::to_utf8(type);
    if (ocr) {
        entry["ocr_lang"] = json::to_utf8(ocr->lang_string);
        Json scripts = Json::array();
        for (const QString& script : ocr->detected_scripts)
            scripts.push_back(json::to_utf8(script));
        entry["ocr_scripts"] = scripts;
        entry["ocr_fallback_used"] = ocr->fallback_used.value_or(true);
    }
    entry["chunk_text"] = json::to_utf8(chunk_text);
    // The page's accents drawn on letters are joined to them (pdf::PdfPage): those left beside a
    // letter are drawn on none, and the text is not read again for them.
    if (type == u"pdf_text" && holds_loose_accent(chunk_text))
        entry[ACCENTS_JOINED_KEY] = true;
    return entry;
}

// ---- Indexing steps ----------------------------------------------------------------------------------

// A link's chunks made from its PDF's pages, and the pages whose reading their budget stopped:
// for those the chunks hold only the text ahead of the stop.
struct PdfChunks {
    std::vector<Json> chunks;
    std::set<int> stopped_pages;
};

// The page's image objects, or an image its text run met before it stopped (one written into the
// content itself is not an object of its own).
bool shows_an_image(const PdfPage& page)
{
    try {
        if (!page.images().empty())
            return true;
    } catch (const std::exception&) {
        // Damaged resources: what the text run met still tells.
    }
    return page_needs_ocr(page, QString(), 1);
}

PdfChunks extract_pdf_chunks(qint64 source_id, qint64 link, const QString& file_path, const QString& language,
                             const StatusCallback& status_callback, const CancelCallback& should_cancel,
                             bool* ocr_owed = nullptr)
{
    PdfChunks result;
    std::vector<Json>& chunks = result.chunks;
    try {
        const PdfDocument document = PdfDocument::open(file_path);
        const int total = document.page_count();
        qint64 counter = 0;
        // A page that cannot be read (damaged, or past the memory budget of a page) is indexed
        // empty, and the pages that read keep their text. Only a document none of whose pages
        // reads fails as a whole, with the first page's failure.
        std::exception_ptr first_failure;
        for (int index = 0; index < total; ++index) {
            check_index_cancel(should_cancel);
            std::optional<PdfPage> read;
            QString native;
            QString stop;
            try {
                read.emplace(document.page(index));
                native = SearchEngine::_normalize_text(read->text());
                stop = read->text_stop();
            } catch (const std::exception& e) {
                search_engine_log.exception(LogLevel::Warning,
                                            QStringLiteral("Page %1 of %2 indexed without text").arg(index + 1).arg(file_path), e);
                if (!first_failure)
                    first_failure = std::current_exception();
                continue;
            }
            const PdfPage& page = *read;
            for (const QString& piece : SearchEngine::_chunk_text(native))
                chunks.push_back(chunk_entry(source_id, link, index, counter++, QStringLiteral("pdf_text"), piece));
            if (!stop.isEmpty()) {
                search_engine_log.warning(QStringLiteral("Page %1 of %2 indexed with the text ahead of where it stopped: %3")
                                              .arg(index + 1)
                                              .arg(file_path, stop));
                result.stopped_pages.insert(index);
                // A scan's text run may stop on its own image, whose decoding is what took the
                // time: what it read says nothing of what the page shows, so a page that shows an
                // image is recognised as a scanned page is, its drawing under a budget of its own.
                if (!shows_an_image(page))
                    continue;
            } else if (!page_needs_ocr(page, native, 120)) {
                continue;
            }
            if (status_callback)
                status_callback(progress_text(QStringLiteral("indexing_ocr_progress"),
                                              QStringLiteral("OCR indexing page {current}/{total}"), index + 1, total));
            const PageOcrText ocr = run_page_ocr(file_path, index, language, should_cancel);
            check_index_cancel(should_cancel);
            if (ocr.no_pass_ran && ocr_owed)
                *ocr_owed = true;
            const QString extra = SearchEngine::_dedupe_ocr_text_against_native(ocr.ocr_text, native);
            if (extra.isEmpty())
                continue;
            for (const QString& piece : SearchEngine::_chunk_text(extra))
                chunks.push_back(chunk_entry(source_id, link, index, counter++, QStringLiteral("ocr_text"), piece, &ocr));
        }
        if (chunks.empty() && first_failure)
            std::rethrow_exception(first_failure);
    } catch (const SearchIndexingError&) {
        throw;
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Error, QStringLiteral("PDF chunk extraction failed for %1").arg(file_path), e);
        throw;
    }
    return result;
}

bool is_page_text_chunk(const Json& entry)
{
    const std::string type = entry.value("type", std::string());
    return type == "pdf_text" || type == "ocr_text";
}

qsizetype chunk_text_length(const Json& entry)
{
    return qsizetype(entry.value("chunk_text", std::string()).size());
}

// A page its budget stopped this time may have read in full before (a quieter machine, or before
// a costly drawing of it used up the file's budget): of the link's chunks already stored for such
// a page and the text read now, the longer stands, so a re-index never loses a page's text.
void keep_stored_text_of_stopped_pages(std::vector<Json>& chunks, const std::set<int>& stopped_pages,
                                       const Json& stored, qint64 link)
{
    if (stopped_pages.empty())
        return;
    std::map<int, std::vector<const Json*>> before;
    for (const Json& entry : stored) {
        if (!entry.is_object() || entry_link(entry) != link || !is_page_text_chunk(entry))
            continue;
        const int page = entry.value("page_number", -1);
        if (stopped_pages.count(page) != 0)
            before[page].push_back(&entry);
    }
    qint64 counter = 0;
    std::map<int, qsizetype> now;
    for (const Json& chunk : chunks) {
        counter = std::max<qint64>(counter, chunk.value("chunk_index", qint64(0)) + 1);
        if (is_page_text_chunk(chunk))
            now[chunk.value("page_number", -1)] += chunk_text_length(chunk);
    }
    for (auto& [page, entries] : before) {
        qsizetype length = 0;
        for (const Json* entry : entries)
            length += chunk_text_length(*entry);
        if (length <= now[page])
            continue;
        std::erase_if(chunks, [page](const Json& chunk) {
            return is_page_text_chunk(chunk) && chunk.value("page_number", -1) == page;
        });
        std::stable_sort(entries.begin(), entries.end(), [](const Json* a, const Json* b) {
            return a->value("chunk_index", qint64(0)) < b->value("chunk_index", qint64(0));
        });
        for (const Json* entry : entries) {
            Json kept = *entry;
            kept["chunk_index"] = counter++;
            // Read before accents were joined, it still holds more of the page than the text read
            // now: it stays with its accents joined as a search reads it, rather than have the
            // page indexed anew at every turn.
            if (read_apart(kept)) {
                const QString joined = text::join_loose_accents(json::to_qstring(kept["chunk_text"]));
                kept["chunk_text"] = json::to_utf8(joined);
                if (holds_loose_accent(joined))
                    kept[ACCENTS_JOINED_KEY] = true;
            }
            chunks.push_back(std::move(kept));
        }
    }
}

void append_annotation_chunks(std::vector<Json>& chunks, qint64 source_id, qint64 link)
{
    struct Kind {
        const char* table;
        const char* column;
        const char* type;
        const char* failure;
    };
    static const Kind kinds[] = {
        {"highlights", "highlighted_text", "highlight", "Failed to load highlights for project_source_id=%1"},
        {"notes", "note_text", "note", "Failed to load notes for project_source_id=%1"},
    };
    for (const Kind& kind : kinds) {
        std::vector<Row> rows;
        try {
            rows = DatabaseManager::connect()
                       ->execute(QStringLiteral("SELECT page_number, %1 AS body FROM %2 WHERE project_source_id = ? ORDER BY id")
                                     .arg(QLatin1String(kind.column), QLatin1String(kind.table)),
                                 {link})
                       .fetchall();
        } catch (const std::exception& e) {
            search_engine_log.exception(LogLevel::Error, QString::fromLatin1(kind.failure).arg(link), e);
            continue;
        }
        qint64 position = 0;
        for (const Row& row : rows) {
            const QString body = SearchEngine::_normalize_text(row.value(QStringLiteral("body")).toString());
            const qint64 index = position++;
            if (body.isEmpty())
                continue;
            chunks.push_back(chunk_entry(source_id, link, row.value(QStringLiteral("page_number")).toInt(), index,
                                         QString::fromLatin1(kind.type), body));
        }
    }
}

// `locale` is the source's language, which the folded copy's sentences are found for.
void write_index_metadata_atomic(const QString& path, const Json& array, const QString& locale)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QFileInfo info(path);
    const QString temporary = info.absolutePath() + QStringLiteral("/.") + info.fileName() + u'.'
                              + QString::number(QCoreApplication::applicationPid()) + u'.'
                              + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".tmp");
    QByteArray bytes = json::dump_bytes(array, json::DumpOptions::pretty(2, false));
    bytes.append('\n');
    fs::write_file_atomic(path, bytes, temporary);
    if (const auto token = examine(path)) {
        {
            // The token alone cannot tell this file from the one before within one timestamp tick.
            if (const std::optional<qint64> source_id = chunk_file_source_id(path)) {
                CompactCache& copies = compact_cache();
                QMutexLocker lock(&copies.mutex);
                copies.remove_locked(*source_id);
            }
        }
        store_cached_metadata(resolved_path(path), *token, std::make_shared<const Json>(array));
        // The folded copy is written with the file, so that the first search after indexing
        // reads it rather than the file; when that fails, the search builds it.
        const std::optional<qint64> source_id = chunk_file_source_id(path);
        const std::optional<CompactToken> stamp = examine_compact(path);
        if (compact_copies_enabled && source_id && stamp)
            write_compact_file(compact_path(*source_id),
                               compact_bytes(*build_search_view(array), *stamp,
                                             chunk_bytes_checksum(bytes.constData(), size_t(bytes.size())), locale));
        // Two writes within one timestamp tick can leave size and time alike: record the new
        // link set here rather than trust the token alone.
        LinkSetCache& sets = link_set_cache();
        QMutexLocker lock(&sets.mutex);
        if (sets.sets.size() >= LINK_SET_CACHE_MAX)
            sets.sets.clear();
        sets.sets.insert(path, {*token, link_sets_of(array)});
    }
}

} // namespace

} // namespace velmoran::exact_search

namespace velmoran {

using namespace exact_search;

QStringList SearchEngine::_chunk_text(const QString& text)
{
    const std::u32string points = text::to_code_points(text);
    const size_t n = points.size();
    if (n <= size_t(CHUNK_SIZE))
        return {text};
    QStringList chunks;
    const size_t step = size_t(CHUNK_SIZE - CHUNK_OVERLAP);
    for (size_t start = 0; start < n; start += step) {
        size_t lo = start;
        size_t hi = std::min(n, start + size_t(CHUNK_SIZE));
        const bool last = start + size_t(CHUNK_SIZE) >= n;
        while (lo < hi && points[lo] == U' ')
            ++lo;
        while (hi > lo && points[hi - 1] == U' ')
            --hi;
        if (hi > lo)
            chunks << text::from_code_points(std::u32string_view(points).substr(lo, hi - lo));
        if (last)
            break;
    }
    return chunks;
}

QString SearchEngine::_dedupe_ocr_text_against_native(const QString& ocr_text, const QString& native_text)
{
    const QString ocr = _normalize_text(ocr_text);
    const QString native = _normalize_text(native_text);
    if (ocr.isEmpty())
        return {};
    if (native.isEmpty())
        return ocr;
    const QString folded_ocr = text::casefold(ocr);
    const QString folded_native = text::casefold(native);
    if (folded_native.contains(folded_ocr))
        return {};
    if (folded_ocr.contains(folded_native) && text::length(native) >= (text::length(ocr) * 8) / 10)
        return {};
    if (SequenceMatcher(folded_native, folded_ocr, AutoJunk::On).ratio() >= 0.9)
        return {};
    return ocr;
}

void SearchEngine::index_source(qint64 source_id, qint64 project_source_id, const StatusCallback& status_callback,
                                const CancelCallback& should_cancel)
{
    check_index_cancel(should_cancel);
    const std::optional<Row> row =
        DatabaseManager::connect()->execute(QStringLiteral("SELECT * FROM sources WHERE id = ?"), {source_id}).fetchone();
    const QString file_path = row ? row_text(*row, QStringLiteral("file_path")) : QString();
    if (text::strip(file_path).isEmpty())
        throw SearchIndexingError(QStringLiteral("indexing_failed_source_missing"), false,
                                  QStringLiteral("Source file path is empty for source_id=%1").arg(source_id));
    if (row && row->contains(QStringLiteral("unreadable")) && row->value(QStringLiteral("unreadable")).toLongLong() != 0)
        throw SearchIndexingError(QStringLiteral("indexing_failed_source_unreadable"), false,
                                  QStringLiteral("Source is marked unreadable for source_id=%1").arg(source_id));
    QString language = row_text(*row, QStringLiteral("language"));
    if (language.isEmpty())
        language = QStringLiteral("other");

    try {
        bool ocr_owed = false;
        PdfChunks extracted = extract_pdf_chunks(source_id, project_source_id, file_path, language, status_callback,
                                                 should_cancel, &ocr_owed);
        std::vector<Json>& chunks = extracted.chunks;
        check_index_cancel(should_cancel);
        append_annotation_chunks(chunks, source_id, project_source_id);
        std::erase_if(chunks, [](const Json& chunk) { return chunk.value("chunk_text", std::string()).empty(); });
        // Pages whose recognition never ran say nothing about the text they hold: another try,
        // on a quieter machine or with a runtime, may read them.
        if (chunks.empty() && ocr_owed)
            throw SearchIndexingError(QStringLiteral("indexing_failed_generic"), true,
                                      QStringLiteral("OCR could not run on the pages that need it for source_id=%1 "
                                                     "project_source_id=%2")
                                          .arg(source_id)
                                          .arg(project_source_id));
        if (chunks.empty())
            throw SearchIndexingError(QStringLiteral("indexing_failed_no_text"), false,
                                      QStringLiteral("No indexable text chunks extracted for source_id=%1 project_source_id=%2")
                                          .arg(source_id)
                                          .arg(project_source_id));

        std::lock_guard lock(source_index_lock(source_id));
        check_index_cancel(should_cancel);
        const std::shared_ptr<const Json> current = _load_index_metadata(source_id);
        keep_stored_text_of_stopped_pages(chunks, extracted.stopped_pages, *current, project_source_id);
        Json merged = Json::array();
        for (const Json& entry : *current)
            if (!(entry.is_object() && entry_link(entry) == project_source_id))
                merged.push_back(entry);
        for (Json& chunk : chunks)
            merged.push_back(std::move(chunk));
        write_index_metadata_atomic(_index_file_path(source_id), merged, language);
    } catch (const SearchIndexingError&) {
        throw;
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Error,
                         QStringLiteral("Search indexing failed for source_id=%1 project_source_id=%2")
                             .arg(source_id)
                             .arg(project_source_id),
                         e);
        const auto* error = dynamic_cast<const Error*>(&e);
        throw SearchIndexingError(QStringLiteral("indexing_failed_generic"), true,
                                  error ? error->message() : QString::fromLocal8Bit(e.what()));
    }
}

int SearchEngine::remove_source_index(qint64 source_id)
{
    std::lock_guard lock(source_index_lock(source_id));
    const QString chunk_file = _index_file_path(source_id);
    drop_cached_metadata(resolved_path(chunk_file));
    // A cache of the chunk file, not one of the index files counted here.
    QFile::remove(compact_path(source_id));
    QFile::remove(compact_confirmation_path(compact_path(source_id)));
    int removed = 0;
    for (const QString& path : {chunk_file, QDir(index_dir()).filePath(QStringLiteral("source_%1.npy").arg(source_id))}) {
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            continue;
        if (QFile::remove(path)) {
            ++removed;
        } else {
            search_engine_log.error(QStringLiteral("Failed to delete search index file for source_id=%1 path=%2").arg(source_id).arg(path));
        }
    }
    return removed;
}

int SearchEngine::cleanup_orphan_indexes()
{
    const QDir folder(index_dir());
    if (!folder.exists())
        return 0;
    QSet<qint64> ids;
    try {
        for (const Row& row : DatabaseManager::connect()->execute(QStringLiteral("SELECT id FROM sources")).fetchall())
            ids.insert(row.value(0).toLongLong());
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Error, QStringLiteral("Could not load source ids while cleaning search indexes."), e);
        return 0;
    }
    // Folded copies of sources that no longer exist go too, uncounted: they are caches.
    const QDir copies(compact_dir());
    for (const QString& name : copies.entryList({QStringLiteral("source_*.folded"), QStringLiteral("source_*.folded.confirmed")},
                                                QDir::Files | QDir::NoSymLinks)) {
        bool ok = false;
        const qint64 id = name.mid(7, name.indexOf(QLatin1Char('.')) - 7).toLongLong(&ok);
        if (ok && !ids.contains(id))
            QFile::remove(copies.filePath(name));
    }
    fs::remove_abandoned_temporaries(compact_dir());
    int removed = 0;
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (!name.startsWith(QStringLiteral("source_")))
            continue;
        QString middle = name.mid(7);
        if (middle.endsWith(QStringLiteral("_meta.json")))
            middle.chop(10);
        else if (middle.endsWith(QStringLiteral(".npy")))
            middle.chop(4);
        else
            continue;
        bool all_digits = !middle.isEmpty();
        for (const QChar c : middle)
            all_digits = all_digits && c >= u'0' && c <= u'9';
        if (!all_digits)
            continue;
        bool ok = false;
        const qint64 id = middle.toLongLong(&ok);
        if (ok && ids.contains(id))
            continue;
        const QString path = folder.filePath(name);
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isFile())
            continue;
        if (QFile::remove(path)) {
            drop_cached_metadata(resolved_path(path));
            ++removed;
        } else {
            search_engine_log.error(QStringLiteral("Failed to remove orphan search index file: %1").arg(path));
        }
    }
    return removed;
}

// ---- Services ------------------------------------------------------------------------------------------

namespace {

class ExactSearchServices : public OcrSearchServices {
public:
    explicit ExactSearchServices(std::shared_ptr<OcrSearchServices> previous) : _previous(std::move(previous)) {}
    int remove_source_index(qint64 source_id) override { return SearchEngine::remove_source_index(source_id); }
    int cleanup_orphan_indexes() override { return SearchEngine::cleanup_orphan_indexes(); }
    void remove_ocr_analysis_cache_for_source(const QString& pdf_path) override
    {
        if (_previous)
            _previous->remove_ocr_analysis_cache_for_source(pdf_path);
    }

private:
    std::shared_ptr<OcrSearchServices> _previous;
};

} // namespace

void install_exact_search_services()
{
    const std::shared_ptr<OcrSearchServices> current = ocr_search_services();
    // Services installed on purpose before the start (a stand-in of a test) are left in place.
    if (current && typeid(*current) != typeid(OcrSearchServices))
        return;
    install_ocr_search_services(std::make_shared<ExactSearchServices>(current));
}

} // namespace velmoran
