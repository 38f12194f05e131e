#pragma once

// Opening a folded copy's file: a copy is used only when it holds the chunk file as it now is and
// passes the structural checks.

#include "core/exact_search/exact_folded_copy_format.h"

namespace velmoran::exact_search {

// The copy in the file at `path` when it was built from the chunk file at `chunk_path` as `token`
// finds it.
std::shared_ptr<const CompactText> open_compact_file(const QString& path, const CompactToken& token,
                                                    const QString& chunk_path);

} // namespace velmoran::exact_search
