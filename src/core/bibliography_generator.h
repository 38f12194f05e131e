#pragma once

#include "util/json_text.h"

#include <QHash>
#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

namespace velmoran {

class Row;

// How many of a project's linked sources a bibliography of cited sources would leave out.
struct BibliographyScopeCounts {
    int total_sources = 0;
    int cited_sources = 0;
    int uncited_sources = 0;
    // Uncited sources with a blank title: included, they print as untitled entries.
    int untitled_uncited_sources = 0;

    bool operator==(const BibliographyScopeCounts&) const = default;
};

// A project's bibliography in its citation style, as plain text and as HTML, and whether a shown
// one is stale. Holds no state; every call uses the calling thread's connection.
//
// A plain generation also stamps the project (`bibliography_last_generated`) and, for APA 7
// projects, writes the year suffixes of the moment into every stored APA 7 form of the project.
class BibliographyGenerator {
public:
    // The entries joined by one empty line, sorted as the style orders its list. Empty for a
    // project that does not exist (nothing written). Commits the stamp and the APA 7 rewrite
    // together; on failure neither is left behind and the error is raised.
    static QString generate(qint64 project_id, bool include_uncited = false);
    // The same entries in the same order in the engines' HTML form; writes nothing.
    static QString generate_html(qint64 project_id, bool include_uncited = false);

    static BibliographyScopeCounts get_scope_counts(qint64 project_id);
    // The number of distinct cited sources of the project.
    static int get_source_count(qint64 project_id);
    // True when something the bibliography depends on changed after the last plain generation.
    static bool needs_update(qint64 project_id);

    // The source records of the scope in ascending source id: every `sources` column, the link's
    // `title_translation` and `title_translation_language` as stored, `source_language` and
    // `citation_language` (the project language normalised; none gives "en").
    static std::vector<json::Json> _collect_sources(qint64 project_id,
                                                    const std::optional<QString>& project_language = std::nullopt,
                                                    bool include_uncited = false);
    // APA 7 year suffixes by source id: sources that share the first author's surname and the
    // year get "a", "b", … in title order; every other source has no entry.
    static QHash<qint64, QString> _build_year_suffixes(const std::vector<json::Json>& sources);
    // The year suffixes of the style's list: APA's and Chicago author-date's; none for the others.
    static QHash<qint64, QString> _year_suffixes_for_style(const QString& style,
                                                           const std::vector<json::Json>& sources);

    // Every column of a database row as a JSON object (NULL as null, integers as integers).
    static json::Json _record_from_row(const Row& row);
};

// The bibliography a project last generated, kept on disk beside the database so that the side
// panel shows it again after a restart: one small JSON file per project under the data folder,
// naming the database it was kept for. A file kept for another database is never shown.
struct SavedBibliography {
    QString plain;
    QString html;
    // The project's generation stamp read right after the generation; null when it had none.
    QVariant stamp;
};

// Writes the project's last result durably; a failure is logged and leaves the previous file.
void save_last_bibliography(qint64 project_id, const SavedBibliography& result);
// The project's last saved result; none when there is none, its file cannot be read or it was
// kept for another database.
std::optional<SavedBibliography> load_last_bibliography(qint64 project_id);
// Removes the project's saved result, if any (a cleared panel, a deleted project); a file kept
// for another database is left as it is.
void forget_last_bibliography(qint64 project_id);

} // namespace velmoran
