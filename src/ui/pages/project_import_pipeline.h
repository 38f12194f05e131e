#pragma once

#include "core/project_manager.h"
#include "util/json_text.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QThread;
class QWidget;

namespace velmoran {

struct ImportResult;

// What the import pipeline needs of the workspace page it serves.
struct ProjectImportHost {
    // The page: parent of every question, dialog and toast.
    QWidget* widget = nullptr;
    std::function<std::optional<ProjectRecord>()> current_project;
    std::function<void(bool ensure_indexed)> refresh_sources;
    std::function<void(const QString& message, const QString& kind, int timeout_ms)> show_toast;
    std::function<void()> update_processing_label;
    std::function<void(qint64 source_id)> queue_index_for_source;
    // Keeps a worker in the page's import or lookup list until it finishes, so the page's
    // shutdown interrupts it and waits for it.
    std::function<void(QThread* thread)> track_import_thread;
    std::function<void(QThread* thread)> track_processing_thread;
    // True once the page has begun stopping its workers: late results then change nothing.
    std::function<bool()> shutting_down;
    std::function<void(qint64 source_id)> emit_source_added;
    std::function<void()> emit_library_changed;
    // The queue ran empty: the page brings what its search box asks for back into view.
    std::function<void()> imports_ended;
};

// The workspace's PDF import queue, the metadata lookup of each new untitled source with its
// one-at-a-time dialog queue, and the small source actions of the cards. Files are imported one
// at a time; a file is never started before the previous result was handled to the end. Each
// file belongs to the project shown when it was picked or dropped: its import, duplicate link,
// title translation, lookup and dialog use that project, and the cards are refreshed only while
// that project is still shown. GUI thread only.
class ProjectImportPipeline : public QObject {
    Q_OBJECT

public:
    explicit ProjectImportPipeline(ProjectImportHost host, QObject* parent = nullptr);

    // The one entry of the queue: the picked or dropped paths whose names end in ".pdf" in any
    // letter case join the queue for the project shown now. Nothing happens without a project.
    void _process_files(const QStringList& file_paths);
    // Slot of the page's `source_added`: looks up the metadata of a readable untitled source.
    void _start_metadata_processing(qint64 source_id);

    // Card actions.
    void _show_edit_metadata_placeholder(qint64 source_id);
    void _update_reading_status(qint64 project_source_id, const QString& status);
    void _remove_source(qint64 source_id);
    // Forgets the files and dialogs queued before the page's workers were stopped; they all have
    // ended by now.
    void resume_after_stop();

    // The duplicate question: true only for the add button.
    bool _confirm_duplicate_source(const QString& display_title);

    // ---- The queues' state, readable for the page's badge and for tests
    struct QueuedFile {
        QString file_path;
        qint64 project_id = 0;
    };
    struct MetadataDialogEntry {
        QString kind; // "confirm" or "manual"
        qint64 source_id = 0;
        std::optional<qint64> project_id;
        json::Json proposal;
    };
    QList<QueuedFile> _pending_file_imports;
    bool _file_import_active = false;
    QPointer<QThread> _active_import_thread;
    int _pending_metadata_jobs = 0;
    QList<MetadataDialogEntry> _metadata_dialog_queue;
    bool _metadata_dialog_active = false;
    // True while a question of the import itself (a duplicate, a title translation) is open.
    bool _import_question_active = false;

    // Runs one metadata dialog modally and answers whether it was accepted. The real dialogs by
    // default; tests may watch them through it.
    using DialogRunner = std::function<bool(const MetadataDialogEntry& entry, QWidget* parent,
                                            std::optional<qint64> project_id, const QString& project_language,
                                            const QString& citation_format)>;
    void set_dialog_runner(DialogRunner runner) { _dialog_runner = std::move(runner); }
    static bool run_metadata_dialog(const MetadataDialogEntry& entry, QWidget* parent,
                                    std::optional<qint64> project_id, const QString& project_language,
                                    const QString& citation_format);

    void _enqueue_metadata_dialog(const QString& kind, qint64 source_id, const json::Json& proposal);
    void _process_metadata_dialog_queue();

Q_SIGNALS:
    // The source ids whose metadata lookups started, for tests and the page's badge.
    void metadata_processing_started(qint64 source_id);
    // After a metadata dialog of the queue closed (accepted or not).
    void metadata_dialog_finished(qint64 source_id, bool accepted);

private:
    void _schedule_next_file();
    void _process_next_queued_file();
    void _handle_file_import_ready(const ImportResult& result);
    void _handle_file_import_failed(const QString& file_path, const QString& error);
    void _finish_file_import(qint64 project_id, const ImportResult& result, bool was_already_linked);
    bool _is_shown(qint64 project_id) const;
    bool _shutting_down() const;
    // The project a dialog works for: its stored row, or the shown record with its id.
    std::optional<ProjectRecord> _project_record(std::optional<qint64> project_id) const;

    // Shows a warning of the current import together with the earlier ones, so that none is lost
    // under the next file's notice.
    void _show_import_warning(const QString& message);
    // Runs an import question with the metadata queue held back until it closes.
    template <typename Question>
    auto _ask_import_question(Question&& question);

    ProjectImportHost _host;
    DialogRunner _dialog_runner;
    // A finished import whose duplicate question waits for the open metadata dialog to close.
    std::function<void()> _waiting_import_question;
    // The distinct warnings of the import in progress, in order, each with its count.
    QList<std::pair<QString, int>> _import_warnings;
    // The project each file in flight belongs to; the head of the queue moves here while importing.
    std::optional<QueuedFile> _importing;
    // The project of each source whose import finished and whose lookup has not yet started.
    QHash<qint64, qint64> _lookup_projects;
    // Likewise the name each new source was picked under: the title hint of its lookup.
    QHash<qint64, QString> _lookup_names;
};

} // namespace velmoran
