#pragma once

#include "util/json_text.h"

#include <QHash>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <vector>

namespace velmoran {

class LoggingConnection;

// Sets a citation record's title_translation and title_translation_language from a stored
// translation (blank: both null) and its language, normalised with `citation_language` as the
// fallback.
void set_title_translation(json::Json& record, const QString& translation, const QString& language,
                           const QString& citation_language);

// Owns the stored citation texts that depend on the other citations of a project: Chicago
// author-date year suffixes and author names, notes-bibliography note numbers and forms, IEEE
// reference numbers. APA 7 and MLA 9 columns are never written here. Holds no state.
class ProjectCitationResolver {
public:
    ProjectCitationResolver() = delete;

    // Re-renders the Chicago and IEEE columns of every citation of the project, in creation order,
    // inside the savepoint resolve_citations_<project id>; returns the number of citations
    // rewritten (0 for a missing project or one without citations). `connection` defaults to the
    // calling thread's. With `commit` the pass commits after releasing its savepoint; callers that
    // own a transaction pass false. Any failure (an engine error included) rolls back to the
    // savepoint, so no citation keeps a partial re-render, and is raised again.
    static int resolve_project(qint64 project_id, const std::shared_ptr<LoggingConnection>& connection = nullptr,
                               bool commit = true);

    // What resolve_project would write after `citation_id` was added as the project's newest
    // citation, rendering only what changes: the new row, and the author-date forms of the rows of
    // other sources whose year suffix or in-text author name the new source changes. It reads the
    // new citation's numbering and the cited sources' names, never every citation of the project.
    // The other rows must hold what the last full pass wrote; when the citation is not the newest
    // of the project this is a full pass. Same savepoint, commit and failure rules as resolve_project; returns the number of
    // citations rewritten.
    static int resolve_new_citation(qint64 project_id, qint64 citation_id,
                                    const std::shared_ptr<LoggingConnection>& connection = nullptr,
                                    bool commit = true);

    // Deletes the citation and writes for the project's remaining citations what resolve_project
    // would, rendering only the rows the removal changes: later citations get their new note
    // number, the next citation of the removed one's source its full note, and every citation
    // of a source whose reference number, year suffix or in-text author name moved is rendered
    // again. The other rows must hold what the last full pass wrote. A citation that does not
    // exist changes nothing; one of another project is deleted and this project fully resolved.
    // The deletion takes part in the savepoint; savepoint, commit and failure rules as
    // resolve_project. Returns the number of citations rewritten.
    static int remove_citation(qint64 project_id, qint64 citation_id,
                               const std::shared_ptr<LoggingConnection>& connection = nullptr, bool commit = true);

    // The trimmed text of the citation's column that holds the style's in-text form (an unknown
    // style reads as APA 7); empty when the column is empty or missing. `citation` is a
    // `citations` row as a mapping.
    static QString active_citation_text(const QVariantMap& citation, const QString& style_code);
    // For CHICAGO18NB the note marker of the stored note number (1 when empty or 0), as
    // superscript digits or <sup>n</sup> when `rich`; for every other style active_citation_text.
    static QString active_marker(const QVariantMap& citation, const QString& style_code, bool rich = false);

    // Source id to reference number, from 1 in order of first citation; with `include_uncited`,
    // linked sources without citations follow in link order.
    static QMap<qint64, int> reference_numbers(qint64 project_id,
                                               const std::shared_ptr<LoggingConnection>& connection = nullptr,
                                               bool include_uncited = false);

    // Source id to year suffix ("a", "b", …) for sources that share author key and year with
    // another. Each record carries `source_id`; records without one are skipped.
    static QHash<qint64, QString> _chicago_year_suffixes(const std::vector<json::Json>& sources);
    // Source id to the author text printed in place of the engine's own in-text author part.
    static QHash<qint64, QString> _chicago_author_overrides(const std::vector<json::Json>& sources,
                                                            const QString& locale);
    // Bijective base-26 letters: 0 -> "a", 25 -> "z", 26 -> "aa", 702 -> "aaa".
    static QString _alpha_suffix(qint64 index);
};

} // namespace velmoran
