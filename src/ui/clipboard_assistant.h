#pragma once

#include "core/clipboard_citation.h"
#include "core/page_detector.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <deque>
#include <memory>
#include <optional>

class QWidget;

namespace velmoran {

class ClipboardAssistantHost;
class LoggingConnection;
class PageNumberDialog;
class ToastNotification;

// Turns a passage copied in the PDF viewer into a stored citation and puts the passage with the
// project style's citation on the clipboard. Copies are stored one at a time, in the order they
// came: each copy's printed page is detected on the global thread pool and, when detection is not
// sure, asked for in a non-modal prompt, whose answer is remembered in the source's profile on a
// worker; copies that come meanwhile wait. Storing a copy re-renders what it changes in a project
// of any size, so it runs on the citation store's worker with its own connection, in the order
// the copies (and the history's deletions) were handed over; the clipboard, the toast and
// `citation_added` follow on the GUI thread once the row is committed. Lives on the GUI thread.
class ClipboardAssistant : public QObject {
    Q_OBJECT

public:
    // Owned by `main_window`, over which it shows its toasts and prompts. When the window is a
    // ClipboardAssistantHost with a viewer, the viewer's two copy signals are connected at once.
    explicit ClipboardAssistant(QWidget* main_window);
    ~ClipboardAssistant() override;

    // The slot of both copy signals; `last_page_index` is where a selection over several pages
    // ends (none or `page_index` for one page).
    void on_copy_event(const QString& copied_text, int page_index, qint64 source_id, qint64 project_id,
                       bool is_paraphrase = false, std::optional<int> last_page_index = std::nullopt);

    // Writes the clipboard: both forms in one entry when `rich_value` is given, else plain text.
    // Failures are logged, never shown.
    void _copy_to_clipboard_safe(const QString& value, const QString& rich_value = {});

    ToastNotification* toast() const { return _toast; }
    // The open page-number prompt, or none.
    PageNumberDialog* page_number_dialog() const { return _dialog.data(); }
    // Copies waiting behind the active one.
    int queued_copy_count() const { return static_cast<int>(_queue.size()); }
    // Copies handed to the store whose outcome has not come back yet.
    int pending_store_count() const { return _stores_pending; }
    bool is_busy() const { return _active.has_value() || !_queue.empty() || _stores_pending > 0; }

Q_SIGNALS:
    // After the citation was committed.
    void citation_added(qint64 project_id, qint64 source_id, qint64 citation_id);

private:
    std::shared_ptr<LoggingConnection> _db();
    void _start_next_detection();
    void _schedule_next_detection();
    void _on_detection_finished(const PendingCitationCopy& pending,
                                const std::optional<PageNumberResolution>& resolution, const QString& error,
                                const std::optional<PageLocator>& last_page_label);
    void _show_page_prompt(const PageNumberResolution& resolution);
    void _on_prompt_finished(int result);
    void _finish_active_copy(const QVariant& page);
    void _persist_copy_event(const PendingCitationCopy& pending, const QVariant& page);
    void _on_copy_stored(const PendingCitationCopy& pending, const std::optional<StoredCitationCopy>& stored);
    void _go_to_copied_page(const PendingCitationCopy& pending);
    // The copy of a source whose library file is gone, handled at once on this thread; the label
    // of a passage's last page goes into `pending`.
    QVariant _detect_page_without_file(PendingCitationCopy& pending);
    QString _t(const char* key) const;

    QWidget* _host = nullptr;
    ClipboardAssistantHost* _host_services = nullptr;
    std::shared_ptr<LoggingConnection> _connection;
    ToastNotification* _toast = nullptr;
    std::deque<PendingCitationCopy> _queue;
    std::optional<PendingCitationCopy> _active;
    std::shared_ptr<PageDetectionSignals> _task;
    QPointer<PageNumberDialog> _dialog;
    int _stores_pending = 0;
};

} // namespace velmoran
