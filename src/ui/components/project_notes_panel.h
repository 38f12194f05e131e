#pragma once

#include "ui/components/project_notepad.h"

namespace velmoran {

// The notepad under its older name.
using ProjectNotesPanel = ProjectNotepad;

} // namespace velmoran
