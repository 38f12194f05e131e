#pragma once

#include <QString>

#include <exception>
#include <functional>

namespace velmoran {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
QString log_level_name(LogLevel level);

// One logger per module, named after the module ("config.config_manager"). Loggers are cheap
// values; all of them write through the one process-wide sink that logging set-up installs.
class Logger {
public:
    explicit Logger(QString name) : _name(std::move(name)) {}

    void debug(const QString& message) const { log(LogLevel::Debug, message); }
    void info(const QString& message) const { log(LogLevel::Info, message); }
    void warning(const QString& message) const { log(LogLevel::Warning, message); }
    void error(const QString& message) const { log(LogLevel::Error, message); }
    void critical(const QString& message) const { log(LogLevel::Critical, message); }

    // `details` (a failure's description and call stack) continues on the following lines.
    void log(LogLevel level, const QString& message, const QString& details = {}) const;
    // A record that carries a failure: the failure's type and text follow the message.
    void exception(LogLevel level, const QString& message, const std::exception& failure) const;

    bool is_enabled_for(LogLevel level) const;
    const QString& name() const { return _name; }

private:
    QString _name;
};

namespace logging {

// Receives one finished record: level, logger name, message and optional details.
using Sink = std::function<void(LogLevel, const QString&, const QString&, const QString&)>;

// Installed by logging set-up; without a sink, records of WARNING and above go to standard error.
void set_sink(Sink sink);
// After this, records go nowhere until a sink is set again.
void detach_sink();
bool has_sink();
void set_level(LogLevel level);
LogLevel level();

// Describes a caught failure for a log record or a crash report: its type and message.
QString describe_exception(const std::exception& failure);

} // namespace logging

} // namespace velmoran
