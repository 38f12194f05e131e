#pragma once

#include <QString>
#include <QVariant>

#include <optional>

// The bibliography a project last generated, kept on disk beside the database so that the side
// panel shows it again after a restart. One small JSON file per project under the data folder.
namespace velmoran {

struct SavedBibliography {
    QString plain;
    QString html;
    // The project's generation stamp read right after the generation; null when it had none.
    QVariant stamp;
};

// Writes the project's last result durably; a failure is logged and leaves the previous file.
void save_last_bibliography(qint64 project_id, const SavedBibliography& result);
// The project's last saved result; none when there is none or its file cannot be read.
std::optional<SavedBibliography> load_last_bibliography(qint64 project_id);
// Removes the project's saved result, if any (a cleared panel, a deleted project).
void forget_last_bibliography(qint64 project_id);

} // namespace velmoran
