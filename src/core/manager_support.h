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

// The value as an integer the way Python's int() reads numbers and integer texts; none otherwise.
std::optional<qint64> to_integer(const QVariant& value);

// Runs `work` and, when it throws, rolls the connection back before raising the failure again.
// A failing rollback never replaces the original failure.
void guarded_transaction(LoggingConnection& connection, const std::function<void()>& work);

} // namespace velmoran::manager_support
