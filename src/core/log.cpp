/*
 * Filters log records by a process-wide level and hands accepted ones to one shared sink, or to
 * standard error while none has been set. The level is an atomic read before any locking; the sink
 * and its detached flag share one mutex, which stays held while a record is delivered.
 */
#include "core/log.h"

#include <QMutex>

#include <atomic>
#include <cstdio>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>

namespace velmoran {

namespace {

struct SinkState {
    QMutex mutex;
    logging::Sink sink;
    bool detached = false;
};

SinkState& sink_state()
{
    // Built on first use, so a logger that runs during another source file's static initialisation
    // finds it ready.
    static SinkState state;
    return state;
}

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};

} // namespace

QString log_level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return QStringLiteral("DEBUG");
    case LogLevel::Info: return QStringLiteral("INFO");
    case LogLevel::Warning: return QStringLiteral("WARNING");
    case LogLevel::Error: return QStringLiteral("ERROR");
    case LogLevel::Critical: return QStringLiteral("CRITICAL");
    }
    return QStringLiteral("INFO");
}

bool Logger::is_enabled_for(LogLevel level) const
{
    return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

void Logger::log(LogLevel level, const QString& message, const QString& details) const
{
    if (!is_enabled_for(level))
        return;
    SinkState& state = sink_state();
    QMutexLocker lock(&state.mutex);
    if (state.sink) {
        // Runs with the mutex held, so records arrive one at a time; a sink must not log an
        // enabled record or call set_sink, as QMutex is not recursive.
        state.sink(level, _name, message, details);
        return;
    }
    if (state.detached || level < LogLevel::Warning)
        return;
    QString line = log_level_name(level) + QLatin1Char(':') + _name + QLatin1Char(':') + message;
    if (!details.isEmpty())
        line += QLatin1Char('\n') + details;
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

void Logger::exception(LogLevel level, const QString& message, const std::exception& failure) const
{
    log(level, message, logging::describe_exception(failure));
}

namespace logging {

void set_sink(Sink sink)
{
    SinkState& state = sink_state();
    QMutexLocker lock(&state.mutex);
    state.sink = std::move(sink);
    // Passing an empty sink therefore brings back the standard-error fallback, which detach_sink
    // silences.
    state.detached = false;
}

void detach_sink()
{
    SinkState& state = sink_state();
    QMutexLocker lock(&state.mutex);
    state.sink = nullptr;
    state.detached = true;
}

bool has_sink()
{
    SinkState& state = sink_state();
    QMutexLocker lock(&state.mutex);
    return static_cast<bool>(state.sink);
}

void set_level(LogLevel level)
{
    g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel level()
{
    return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed));
}

QString describe_exception(const std::exception& failure)
{
    // std::exception is polymorphic, so typeid gives the object's own class rather than the base
    // class.
    const char* mangled = typeid(failure).name();
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free; when it fails, the raw name
    // is used.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                      std::free);
    const QString type = QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
    return type + QStringLiteral(": ") + QString::fromUtf8(failure.what());
}

} // namespace logging

} // namespace velmoran
