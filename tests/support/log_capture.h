#pragma once

#include "core/log.h"

#include <QString>
#include <QStringList>

#include <algorithm>

namespace velmoran::test {

// Collects every log record, message and details on one line each, for as long as it lives; for
// tests that look for a warning or make sure a text never reached the log.
struct LogCapture {
    QStringList lines;
    LogCapture()
    {
        logging::set_level(LogLevel::Debug);
        logging::set_sink([this](LogLevel, const QString&, const QString& message, const QString& details) {
            lines << message + u'\n' + details;
        });
    }
    ~LogCapture() { logging::detach_sink(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    bool mentions(const QString& text) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& line) { return line.contains(text, Qt::CaseInsensitive); });
    }
};

} // namespace velmoran::test
