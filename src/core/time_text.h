#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace velmoran::time_text {

// UTC time to whole seconds with a trailing "Z": 2026-03-05T14:07:09Z.
QString format_utc_seconds(const QDateTime& time);

// UTC time with its fraction of a second in six digits when it is not zero, and a trailing "Z":
// 2026-03-05T14:07:09.123000Z or 2026-03-05T14:07:09Z.
QString format_utc(const QDateTime& time);

// Reads a stored time text: trimmed; empty or unreadable gives no value; "Z" stands for +00:00;
// a time without a zone is UTC; a time with a zone is converted to UTC. Date and time are
// separated by "T" or one blank; a fraction of up to six digits is kept to the millisecond.
std::optional<QDateTime> parse_utc(const QString& text);

} // namespace velmoran::time_text
