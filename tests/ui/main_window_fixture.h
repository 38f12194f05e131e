#pragma once

#include "core/i18n.h"
#include "core/log.h"
#include "core/semantic_index_coordinator.h"
#include "database/db_manager.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMutex>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace velmoran::test {

// Runs `answer` on each modal dialog of type D that opens, in turn; counts them.
template <typename D>
class DialogAnswerer : public QObject {
public:
    explicit DialogAnswerer(std::function<void(D*)> answer) : _answer(std::move(answer))
    {
        _poll.setInterval(10);
        connect(&_poll, &QTimer::timeout, this, [this] {
            auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
            // The timer fires every 10 ms while a dialog stays open, so the one already answered
            // is skipped. `_last` is a QPointer and becomes null when its dialog is deleted, so a
            // new dialog at the same address still counts.
            if (!dialog || !dialog->isVisible() || dialog == _last)
                return;
            // Set before the answer runs: an answer that spins the event loop lets the timer fire
            // again, and the same dialog would be answered twice.
            _last = dialog;
            ++opened;
            _answer(dialog);
        });
        _poll.start();
    }
    int opened = 0;

private:
    std::function<void(D*)> _answer;
    QTimer _poll;
    QPointer<D> _last;
};

// Collects log messages from every thread.
class LogCapture {
public:
    LogCapture()
    {
        logging::set_sink([this](LogLevel, const QString&, const QString& message, const QString&) {
            QMutexLocker lock(&_mutex);
            _messages << message;
        });
    }
    // The sink holds `this`, so it must be detached before the members go away.
    ~LogCapture() { logging::detach_sink(); }
    QStringList messages() const
    {
        QMutexLocker lock(&_mutex);
        return _messages;
    }

private:
    mutable QMutex _mutex;
    QStringList _messages;
};

// A coordinator that is busy with one project until told otherwise.
class FakeCoordinator : public SemanticIndexCoordinator {
public:
    qint64 busy_project = 0;
    int busy_queries = 0;
    int cancels = 0;
    bool is_busy(std::optional<qint64> project_id, const std::optional<QString>& = std::nullopt) const override
    {
        ++const_cast<FakeCoordinator*>(this)->busy_queries;
        // An empty `project_id` never equals a number, so a question about no particular project
        // gets false.
        return project_id == busy_project;
    }
    bool cancel(std::optional<qint64> project_id, const std::optional<QString>& = std::nullopt) override
    {
        ++cancels;
        // The project stays busy after a cancel; a test ends the work by changing `busy_project`.
        return project_id == busy_project;
    }
};

inline qint64 add_project(const QString& name, const QString& updated_at, int sources = 0)
{
    auto db = DatabaseManager::connect();
    const qint64 id = db->execute(QStringLiteral("INSERT INTO projects (name, citation_format, project_language, "
                                                 "updated_at) VALUES (?, 'APA7', 'en', ?)"),
                                  {name, updated_at})
                          .lastrowid();
    // The project id and the counter keep the paths distinct: project 7 with two sources gets
    // /nowhere/7_0.pdf and /nowhere/7_1.pdf.
    for (int s = 0; s < sources; ++s) {
        const qint64 source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) "
                                                         "VALUES (?, 'book', ?)"),
                                          {QStringLiteral("/nowhere/%1_%2.pdf").arg(id).arg(s),
                                           QStringLiteral("Source %1").arg(s)})
                                  .lastrowid();
        db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"), {id, source});
    }
    db->commit();
    return id;
}

inline void clear_projects()
{
    auto db = DatabaseManager::connect();
    // The link rows go first, before the sources and projects they refer to.
    db->execute(QStringLiteral("DELETE FROM project_sources"));
    db->execute(QStringLiteral("DELETE FROM sources"));
    db->execute(QStringLiteral("DELETE FROM projects"));
    db->commit();
}

inline void save_shot(QWidget* widget, const QString& name)
{
    const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    widget->grab().save(QDir(dir).filePath(name));
}

// An update checker that never reaches the network: its plain-http address is refused before any
// connection, so the check ends at once as a manifest error.
inline UpdateChecker offline_update_checker(const UpdateCheckerOptions& options)
{
    // The other options stay as the caller gave them.
    UpdateCheckerOptions offline = options;
    offline.manifest_url = QStringLiteral("http://127.0.0.1:9/manifest.json");
    return UpdateChecker(offline);
}

// Start-up steps and update checks that never touch the real system.
inline void use_quiet_startup_steps()
{
    MainWindow::startup_steps_factory() = [] {
        return StartupMaintenanceThread::Steps{[] {}, [] { return false; }};
    };
    MainWindow::update_checker_factory() = offline_update_checker;
}

} // namespace velmoran::test
