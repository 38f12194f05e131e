#pragma once

#include "util/json_text.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

namespace velmoran {
class LoggingConnection;
}

// Small pieces shared by the library, project and annotation managers and the citation resolver.
namespace velmoran::manager_support {

// A database value as JSON: NULL -> null, integers, reals, text; blobs as Latin-1 text.
json::Json variant_to_json(const QVariant& value);

// A JSON value as a database value: null -> NULL, truth values, integers, reals, text; arrays and
// objects as their JSON text.
QVariant json_to_variant(const json::Json& value);

// The value as an integer the way Python's int() reads numbers and integer texts; none otherwise.
std::optional<qint64> to_integer(const QVariant& value);

// True when `path` names an existing file whose real path (links resolved) lies inside the
// library folder. Stored paths come from the database, which may have been carried over from
// elsewhere: a file outside the library is never the system's to delete.
bool is_library_file(const QString& path);

// Lets the pending-deletion queue be retried at most once a minute; never throws.
void flush_pending_deletes_throttled();

// The answer of a counting query (its first row's first value); 0 when it gives no row.
qint64 count_rows(LoggingConnection& connection, const QString& sql, const QVariantList& parameters);

// Runs `work` and, when it throws, rolls the connection back before raising the failure again.
// A failing rollback never replaces the original failure.
void guarded_transaction(LoggingConnection& connection, const std::function<void()>& work);

} // namespace velmoran::manager_support
