#pragma once

#include "util/json_text.h"

#include <QString>

#include <optional>
#include <vector>

namespace velmoran {

// A `projects` row with its number of linked sources.
struct ProjectRecord {
    qint64 id = 0;
    QString name;
    std::optional<QString> description;
    QString citation_format;
    QString project_language;
    QString created_at;
    QString updated_at;
    // The same as `updated_at`: activating a project does not change it.
    QString last_opened_date;
    qint64 source_count = 0;
};

// What deleting a project would remove.
struct DeletionSummary {
    qint64 sources = 0;         // links of the project
    qint64 citations = 0;
    qint64 highlights = 0;
    qint64 pdf_notes = 0;
    qint64 project_notes = 0;   // 0 or 1: a project note that is not blank
    qint64 shared_sources = 0;  // links whose source is also linked to another project
    qint64 semantic_bytes = 0;  // files under data/semantic/indexes/<project id>/
};

// The service over the `projects` table. Every operation uses the calling thread's connection and
// commits or rolls back before it returns; failed statements are raised.
class ProjectManager {
public:
    ProjectManager() = delete;

    // Trims name and description (a blank description is stored as null), normalises style and
    // language; returns the new id.
    static qint64 create_project(const QString& name, const QString& description, const QString& citation_format,
                                 const QString& project_language = QStringLiteral("en"));
    // Newest change first; ties by id, higher first.
    static std::vector<ProjectRecord> get_all_projects();
    // Calls of get_all_projects made on the application's main thread (tests: a window that
    // follows many projects must list them from another thread).
    static qint64 listings_on_main_thread();
    static std::optional<ProjectRecord> get_project(qint64 project_id);

    // `fields` is a JSON object walked in its order; only `name`, `description`,
    // `citation_format` and `project_language` are written, other keys are ignored. A style or
    // language key (even an unchanged one) clears the bibliography stamp and re-renders the
    // project's citations in the same transaction; a new language clears the links' title
    // translations. Rolls back and raises on failure.
    static void update_project(qint64 project_id, const json::Json& fields);

    static DeletionSummary get_deletion_summary(qint64 project_id);

    // Deletes the project with its links, and every source no other project links, with its
    // library file, OCR cache entries and search index files. Clean-up after the commit is
    // logged, never raised; a locked file stays queued for a later retry.
    static void delete_project(qint64 project_id);

    // Stores `active_project_id` in the settings (reload, change, save).
    static void set_active_project(std::optional<qint64> project_id);
    static std::optional<qint64> get_active_project_id();
};

} // namespace velmoran
