#pragma once

#include "util/errors.h"
#include "util/json_text.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace velmoran {

class LoggingConnection;

namespace startup_sweep {
class LibraryWriteNote;
}

// A `sources` row (every stored column but `isbn`). `authors` and `citation_details` stay the
// stored JSON text.
struct SourceRecord {
    qint64 id = 0;
    QString file_path;
    std::optional<QString> file_hash;
    QString source_type;
    std::optional<QString> title;
    std::optional<QString> authors;
    std::optional<qint64> year;
    std::optional<QString> publication_date;
    std::optional<QString> doi;
    std::optional<QString> journal;
    std::optional<QString> volume;
    std::optional<QString> issue;
    std::optional<QString> pages;
    std::optional<QString> publisher;
    std::optional<QString> publisher_location;
    std::optional<QString> url;
    std::optional<QString> accessed_date;
    std::optional<QString> edition;
    std::optional<QString> thesis_type;
    std::optional<QString> editor;
    QString citation_details;
    std::optional<QString> language;
    qint64 ocr_processed = 0;
    qint64 ocr_required = 0;
    qint64 unreadable = 0;
    std::optional<QString> unreadable_error;
    QString created_at;
    QString updated_at;

    // The record as the formatting engines read it: a JSON object of the columns in stored order.
    json::Json to_json() const;
};

// One row of a project's source listing: the source columns, then the link's columns.
struct ProjectSourceRecord {
    qint64 project_source_id = 0;
    SourceRecord source;        // created_at and updated_at are not filled
    QString reading_status;
    std::optional<QString> tags; // JSON text list; read it with LibraryManager::_parse_tags
    std::optional<QString> title_translation;
    std::optional<QString> title_translation_language;
    qint64 last_viewed_page = 0;
    qint64 index_attempt_count = 0;
    qint64 index_auto_retry_done = 0;
    qint64 index_blocked_after_failure = 0;
    QString index_last_error_key;
    QString added_at;
    qint64 project_usage_count = 0; // links of the source in all projects
    int metadata_pending = 0;       // 1 when the title is missing or blank
};

// A `project_sources` row.
struct ProjectLinkRecord {
    qint64 id = 0;
    qint64 project_id = 0;
    qint64 source_id = 0;
    QString reading_status;
    std::optional<QString> tags;
    std::optional<QString> title_translation;
    std::optional<QString> title_translation_language;
    qint64 last_viewed_page = 0;
    qint64 index_attempt_count = 0;
    qint64 index_auto_retry_done = 0;
    qint64 index_blocked_after_failure = 0;
    QString index_last_error_key;
    QString added_at;
};

struct ReadingStats {
    qint64 total = 0;
    qint64 unread = 0;
    qint64 reading = 0;
    qint64 done = 0;
};

enum class ImportStatus { Added, Duplicate };
// "added", "duplicate".
QString to_string(ImportStatus status);
std::optional<ImportStatus> import_status_from_string(const QString& value);

struct ImportResult {
    ImportStatus status = ImportStatus::Added;
    qint64 source_id = 0;
    // Duplicates only: the stored title, or the library file's name when the title is empty.
    std::optional<QString> display_title;
    bool already_linked = false;
    QString file_path; // the picked path
    // New sources only: the first page (from 1) that a file cut short or broken cannot draw when
    // no page after it draws either, or 0.
    int damaged_from_page = 0;
    // New sources only: every page (from 1, ascending) that such a file cannot draw; pages after
    // the first may read again, since a file's objects need not lie in page order.
    std::vector<int> damaged_pages;
    // New sources only: the picked file's whole name, readable (the library copy's may be
    // shortened or re-encoded); the title hint when the PDF gives no title.
    QString original_name;
};

// The import was cancelled through its cancel callable ("Source import cancelled").
class SourceImportCancelled : public Error {
public:
    SourceImportCancelled();
};

// The user declined to add a duplicate in the interactive import.
class SourceAdditionCancelled : public Error {
public:
    SourceAdditionCancelled();
};

// The picked file is no PDF at all: no PDF header and nothing MuPDF can open. Nothing was stored.
class NotPdfFile : public Error {
public:
    using Error::Error;
};

// What removing a source from a project takes with it.
struct SourceRemovalImpact {
    qint64 citations = 0;
    qint64 highlights = 0;
    qint64 notes = 0;
    // No other project holds the source: its library file is deleted too.
    bool deletes_library_file = false;
};

struct IndexRetryState {
    qint64 attempt_count = 0;
    bool auto_retry_done = false;
    bool blocked_after_failure = false;
    QString last_error_key;
};

// The two message boxes the library shows. The widget layer installs the real ones; without them
// a duplicate is declined and a locked file is only logged.
struct LibraryPrompts {
    // The duplicate question; true when the user chose to add the existing source.
    std::function<bool(QWidget* parent, const QString& display_title)> confirm_duplicate;
    // The warning that the removed source's file is locked and will be deleted later.
    std::function<void(QWidget* parent)> warn_locked_file;
};
void set_library_prompts(LibraryPrompts prompts);

using CancelCallable = std::function<bool()>;

// The service over the library: sources shared by all projects, their links into projects, the
// project notepad, and PDF import. Every operation uses the calling thread's connection and
// commits before it returns; a writer that fails rolls back and raises.
class LibraryManager {
public:
    LibraryManager() = delete;

    static constexpr qint64 COPY_CHUNK_BYTES = 1048576;
    static constexpr qint64 DEFAULT_SOURCE_LIMIT = 1000;

    // The library folder (data/library/).
    static QString LIBRARY_DIR();

    // ---- Readers
    static std::optional<SourceRecord> get_source(qint64 source_id);
    // Newest link first; `limit` none lists every link; a negative offset counts as 0.
    static std::vector<ProjectSourceRecord> get_project_sources(qint64 project_id,
                                                                std::optional<qint64> limit = DEFAULT_SOURCE_LIMIT,
                                                                qint64 offset = 0);
    static std::optional<ProjectLinkRecord> get_project_source(qint64 project_id, qint64 source_id);
    // True when the source has at least one link in any project.
    static bool check_source_in_other_projects(qint64 source_id);
    static ReadingStats get_reading_stats(qint64 project_id);
    static QSet<QString> get_all_project_tags(qint64 project_id);
    static QString get_project_note(qint64 project_id);

    // ---- Writers
    // Replaces the whole metadata of the source (missing keys become null) and stamps its
    // `updated_at` with milliseconds; a changed title or language clears the links' translations.
    // The year follows _year_of.
    static void update_source_metadata(qint64 source_id, const json::Json& metadata);
    static void set_project_source_title_translation(qint64 project_id, qint64 source_id,
                                                     const std::optional<QString>& translation,
                                                     const std::optional<QString>& language);
    // Both writes above in one transaction: the metadata and the project's title translation are
    // committed together or not at all. Every link of the source is marked stale after the commit.
    static void update_source_metadata_and_title_translation(qint64 source_id, const json::Json& metadata,
                                                             qint64 project_id,
                                                             const std::optional<QString>& translation,
                                                             const std::optional<QString>& language);
    static int invalidate_title_translations_for_source(qint64 source_id);
    static int invalidate_title_translations_for_project(qint64 project_id);
    static void update_reading_status(qint64 project_source_id, const QString& status);
    // A value that is not a number stores 0; below 0 stores 0.
    static void update_last_viewed_page(qint64 project_source_id, const QVariant& page_index);
    static void update_index_retry_state(qint64 project_source_id, const IndexRetryState& state);
    static void reset_index_retry_state(qint64 project_source_id);
    static void add_tag(qint64 project_source_id, const QString& tag);
    static void remove_tag(qint64 project_source_id, const QString& tag);
    static int clear_all_tags(qint64 project_id);
    static void save_project_note(qint64 project_id, const QString& text);
    // Deletes the link; a source left without links loses its row, its library file, OCR cache
    // entries and search index files. With `parent`, a locked file is reported in a warning box.
    static void remove_source_from_project(qint64 project_id, qint64 source_id, QWidget* parent = nullptr);
    // Counted before a removal is confirmed: what remove_source_from_project would delete.
    static SourceRemovalImpact source_removal_impact(qint64 project_id, qint64 source_id);
    // The citations in a project's history, over all its sources.
    static qint64 project_citation_count(qint64 project_id);

    // ---- Import
    // Fingerprints the picked file, recognises a duplicate (nothing written), otherwise copies it
    // into the library and creates the source row and its link in one transaction. Raises
    // SourceImportCancelled whenever `should_cancel` answers true; no file or row is left then.
    static ImportResult import_source_to_project_without_dialog(qint64 project_id, const QString& file_path,
                                                                const CancelCallable& should_cancel = {});
    // False when the source was already linked.
    static bool add_existing_source_to_project(qint64 project_id, qint64 source_id);
    // Interactive (GUI thread): asks about a duplicate through the installed prompt, raising
    // SourceAdditionCancelled unless the user adds it. Returns the new or existing source id.
    static qint64 add_source_to_project(qint64 project_id, const QString& file_path, QWidget* parent = nullptr);
    // None when the file is missing or cannot be fingerprinted.
    static std::optional<qint64> find_source_id_for_file(const QString& file_path);

    // MD5 of the file as 32 lower-case hexadecimal digits, read in chunks of 1 MiB.
    static QString _compute_md5(const QString& file_path, const CancelCallable& should_cancel = {});
    // The picked file's name as readable text, from its real bytes (see ImportResult).
    static QString _original_name(const QString& file_path);
    // Copies into the library through a hidden .part file; returns the final path. A picked name
    // that is not UTF-8 opens by its real bytes; the copy's name has "_" for each bad sequence.
    // `note`, when given, learns each name before the copy may appear under it.
    static QString _copy_to_library(const QString& file_path, const CancelCallable& should_cancel = {},
                                    startup_sweep::LibraryWriteNote* note = nullptr);
    // Readable flag and the reason when not.
    static std::pair<bool, std::optional<QString>> _readability_state(const QString& library_path);
    // The year a metadata save stores: a four-digit year text not starting with 0 as it stands
    // (whatever its century), else the four digits a date of the shape YYYY… starts with, else
    // the first 19xx/20xx in the year text, then in the date.
    static std::optional<qint64> _year_of(const QString& year_text, const QString& publication_date);
    // A stored tag list: JSON text of a list of texts; anything else gives no tags.
    static QStringList _parse_tags(const QVariant& stored);
};

} // namespace velmoran
