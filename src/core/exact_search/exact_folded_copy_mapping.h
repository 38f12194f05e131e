#pragma once

// Opening a folded copy's file: a copy is used only when it holds the chunk file as it now is and
// passes the structural checks.

#include "core/exact_search/exact_folded_copy_format.h"

namespace velmoran::exact_search {

// The copy in the file at `path` when it was built from the chunk file at `chunk_path` as `token`
// finds it.
std::shared_ptr<const CompactText> open_compact_file(const QString& path, const CompactToken& token,
                                                    const QString& chunk_path);

// A copy whose chunk file was confirmed by its bytes (a copied or restored storage folder) is
// noted while the search runs; its record is written afterwards, all of a search's at once.
// Writes the records noted so far.
void write_noted_confirmations();
// The same on a thread of the global pool, so that the search that noted them does not wait.
void write_noted_confirmations_later();

} // namespace velmoran::exact_search
