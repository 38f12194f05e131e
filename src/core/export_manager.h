#pragma once

#include "core/export_options.h"

#include <QString>
#include <QVariantMap>

namespace velmoran {

// Writes one project's research notes (bibliography, citations, highlights, sticky notes and the
// project note) to a file the user chose, as Markdown or plain text. Holds no state; uses the
// calling thread's connection.
class ExportManager {
public:
    // `format` "md" or "markdown" (trimmed, any case; empty too) gives Markdown, anything else
    // plain text. False when the project does not exist or anything failed (logged); a failure
    // leaves an existing target untouched. The bibliography step commits its stamp (and, for
    // APA 7, the stored suffixes) even when a later step fails.
    static bool export_project(qint64 project_id, const QString& format, const ExportOptions& options,
                               const QString& output_path);
    // The same with the options as a mapping (see ExportOptions::from_map).
    static bool export_project(qint64 project_id, const QString& format, const QVariantMap& options,
                               const QString& output_path);

    // Writes `content` as UTF-8 through a temporary file beside the target, synced and renamed
    // over it; creates the folder when missing. Throws IoError; the temporary never stays behind.
    // A target among the program's own files is refused (Error with _storage_target_message).
    static void _atomic_write_text(const QString& target, const QString& content);

    // True when `target` (home folder expanded, links and relative parts resolved, need not
    // exist) is the file of a library source, by path or as the same file on disk (a hard link).
    static bool _is_source_file_target(const QString& target);

    // True when a write to `target` would land (".." taken both as written and as the system
    // follows it through links) on the database, the settings file or a library file, or in the
    // storage root's data, settings or log folder (the exports folder itself excepted, not where
    // a link in its place leads), or on the same file on disk as one of the files there (a hard
    // link).
    static bool _is_storage_file_target(const QString& target);
    // The refusal of such a target, in the interface language.
    static QString _storage_target_message(const QString& target);
};

} // namespace velmoran
