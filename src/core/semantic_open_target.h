#pragma once

// The open target and its anchor live with the other navigation records.
#include "core/semantic_navigation.h"
