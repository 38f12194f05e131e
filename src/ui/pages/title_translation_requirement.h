#pragma once

#include "core/project_manager.h"

#include <QtGlobal>

#include <optional>

class QWidget;

namespace velmoran {

// Runs on every link the workspace creates: an APA 7 project prints a translated title after a
// title in another language, so the title-translation guard is asked for one, its answer is
// stored on the link and the source's citations are re-rendered. True when the link may stay
// (also when nothing is required); false when the user went back, and then nothing is stored.
// `current_project` stands in when the project's row cannot be read but it is the one shown.
// GUI thread only; may open modal boxes parented to `parent`. Database failures propagate.
bool ensure_project_source_translation_requirements(QWidget* parent, qint64 project_id, qint64 source_id,
                                                    const std::optional<ProjectRecord>& current_project = {});

} // namespace velmoran
