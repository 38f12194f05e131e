/*
 * Decides whether a link between a project and a source needs a translated title, asks for one and
 * stores the answer. The early returns of true come before the guard is asked and change nothing.
 * After a confirmed answer the translation is stored first and the citation update queued second,
 * so the update finds it in place.
 */
#include "ui/pages/title_translation_requirement.h"

#include "core/citation_updater.h"
#include "core/library_manager.h"
#include "ui/components/title_translation_guard.h"
#include "util/text.h"

#include <QWidget>

namespace velmoran {

bool ensure_project_source_translation_requirements(QWidget* parent, qint64 project_id, qint64 source_id,
                                                    const std::optional<ProjectRecord>& current_project)
{
    std::optional<ProjectRecord> project = ProjectManager::get_project(project_id);
    if (!project && current_project && current_project->id == project_id)
        project = current_project;
    const std::optional<SourceRecord> source = LibraryManager::get_source(source_id);
    if (!project || !source)
        return true;

    // An empty or blank format counts as APA7, so such a project is asked too.
    QString style = text::upper(text::strip(project->citation_format));
    if (style.isEmpty())
        style = QStringLiteral("APA7");
    if (style != QLatin1String("APA7"))
        return true;
    const QString title = text::strip(source->title.value_or(QString()));
    if (title.isEmpty())
        return true;

    const QString project_language =
        project->project_language.isEmpty() ? QStringLiteral("en") : project->project_language;
    const QString source_language =
        source->language.value_or(QString()).isEmpty() ? QStringLiteral("en") : *source->language;
    // A blank stored translation is passed on as none.
    std::optional<QString> existing;
    if (const std::optional<ProjectLinkRecord> link = LibraryManager::get_project_source(project_id, source_id)) {
        const QString stored = text::strip(link->title_translation.value_or(QString()));
        if (!stored.isEmpty())
            existing = stored;
    }

    const TitleTranslationAnswer answer =
        ensure_project_title_translation(parent, title, source_language, project_language, style, existing);
    if (!answer.confirmed)
        return false;
    // The language is the project's, since the translation is written in it. A confirmed answer
    // without a translation passes no value for both, so no language is stored without its text.
    const std::optional<QString> language = answer.translation ? std::optional<QString>(project_language) : std::nullopt;
    LibraryManager::set_project_source_title_translation(project_id, source_id, answer.translation, language);
    CitationUpdater::instance().queue_source_update(source_id, parent);
    return true;
}

} // namespace velmoran
