#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The lock-file routine every component lock shares (the OCR runtime's and the semantic
// models'): the record is complete before the lock's name appears, and it names its owner by
// process id and start time, so a reused process id is not taken for the owner.
namespace velmoran::component_lock {

// Start time of a process in clock ticks since boot, when the system tells.
std::optional<qint64> process_start_time(qint64 pid);

// Writes `record` beside `path` and links it into place, which fails when a lock of that name
// exists. Answers false for an existing lock; other failures throw IoError. The folder must exist.
bool create_exclusive(const QString& path, const QByteArray& record);

} // namespace velmoran::component_lock
