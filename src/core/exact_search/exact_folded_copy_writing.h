#pragma once

// Writing folded copies: the bytes of a copy made from a chunk file's search view, and the
// durable replace of the copy's file in the index folder's "folded" folder.

#include "core/exact_search/exact_chunk_files.h"
#include "core/exact_search/exact_folded_copy_format.h"

namespace velmoran::exact_search {

// The copy of a search view as it is written to disk, with the sentences of every page text
// found for `locale` (the source's language), so that a search after a start cuts excerpts
// without finding them; `token` and `chunk_checksum` are of the chunk file it was read from.
QByteArray compact_bytes(const IndexSearchView& view, const CompactToken& token, quint64 chunk_checksum,
                         const QString& locale);
QString compact_dir();
QString compact_path(qint64 source_id);
// Replaces the file at `path` with `bytes` in one rename; false when that cannot be done.
bool write_compact_file(const QString& path, const QByteArray& bytes);

} // namespace velmoran::exact_search
