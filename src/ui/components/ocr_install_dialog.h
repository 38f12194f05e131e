#pragma once

#include "core/ocr_install_manager.h"

#include <QDialog>
#include <QPointer>

#include <atomic>
#include <memory>
#include <optional>

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmoran {

// The queued signals of one installation run; they live on the GUI thread with the dialog as
// parent, so the worker thread's emissions arrive there as queued calls.
class _OCRInstallSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void progress_changed(const QString& stage, qint64 current, qint64 total, const QString& detail);
    void completed(const velmoran::OCRInstallResult& result);
    void finished();
};

// Runs one installation or repair on its own thread ("velmoran-ocr-install"). The thread is in the
// process-wide shutdown list: after the event loop its cancel flag is set and it shares the
// list's bounded join; one still busy is left to the end of the process, and the next probe rolls
// its operation back.
class OCRInstallWorker {
public:
    OCRInstallWorker(std::shared_ptr<OCRInstallManager> manager, QString action, QObject* signals_parent);
    ~OCRInstallWorker();

    void start();
    void cancel();
    bool running() const;

    _OCRInstallSignals* signals_object() const { return _signals; }
    const QString& action() const { return _action; }

private:
    struct Shared;
    std::shared_ptr<OCRInstallManager> _manager;
    QString _action;
    QPointer<_OCRInstallSignals> _signals;
    std::shared_ptr<Shared> _state;
};

class OCRInstallDialog : public QDialog {
    Q_OBJECT

public:
    explicit OCRInstallDialog(QWidget* parent = nullptr, std::shared_ptr<OCRInstallManager> manager = {},
                              bool repair = false);
    ~OCRInstallDialog() override;

    // Starts an installation: a repair at once; otherwise after a fresh check of what is installed
    // has answered. False when one runs already or a known conflict cannot be installed over.
    bool start_install(bool repair = false);
    // Checks what is installed on a thread of its own (the check may run a tesseract that takes
    // seconds to answer); the dialog says "checking…" until the answer is there.
    void refresh_status();
    bool checking() const { return _checking; }
    void retranslate_ui();

    const OCRInstallStatus& status() const { return _status; }
    OCRInstallWorker* worker() const { return _worker.get(); }
    bool install_succeeded() const { return _install_succeeded; }
    const std::optional<OCRInstallResult>& last_result() const { return _result; }
    std::shared_ptr<OCRInstallManager> manager() const { return _manager; }

    QLabel* status_label() const { return _status_label; }
    QLabel* progress_label() const { return _progress_label; }
    QLabel* percent_label() const { return _percent_label; }
    QProgressBar* progress_bar() const { return _progress_bar; }
    QPushButton* primary_button() const { return _primary_button; }
    QPushButton* system_update_button() const { return _system_update_button; }
    QPushButton* cancel_button() const { return _cancel_button; }
    QFrame* footer() const { return _footer; }

    static QString _human_bytes(qint64 value);
    // What the worker's queued signals call on the GUI thread.
    void _update_progress(const QString& stage, qint64 current, qint64 total, const QString& detail);
    void _handle_completed(const OCRInstallResult& result);

Q_SIGNALS:
    void installed();

public Q_SLOTS:
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void _build();
    void _start(const QString& action);
    void _worker_finished();
    void _cancel_or_close();
    void _sync_footer_height();
    void _show_idle_buttons();
    bool _linux_conflict() const;
    void _apply_status(const OCRInstallStatus& status);

    std::shared_ptr<OCRInstallManager> _manager;
    OCRInstallStatus _status;
    std::unique_ptr<OCRInstallWorker> _worker;
    bool _install_succeeded = false;
    std::optional<OCRInstallResult> _result;
    bool _repair_requested = false;
    bool _checking = false;
    bool _check_again = false;
    bool _status_known = false;
    bool _install_after_check = false;

    QScrollArea* _scroll = nullptr;
    QLabel* _title_label = nullptr;
    QLabel* _description_label = nullptr;
    QLabel* _status_label = nullptr;
    QLabel* _progress_label = nullptr;
    QProgressBar* _progress_bar = nullptr;
    QLabel* _percent_label = nullptr;
    QFrame* _footer = nullptr;
    QVBoxLayout* _footer_layout = nullptr;
    QPushButton* _primary_button = nullptr;
    QPushButton* _system_update_button = nullptr;
    QPushButton* _cancel_button = nullptr;
};

// What is true about OCR when the pinned downloads cannot be verified and the runtime is not one
// the application installed: OCR on the system's Tesseract with the language packs it lists, and
// languages added through the system's packages. Empty when downloads can be verified or an own
// runtime serves OCR (the ordinary texts then hold).
QString ocr_unverified_status_text(const OCRInstallStatus& status);
// Whether installing or repairing can succeed at all in this build.
bool ocr_install_offered(const OCRInstallStatus& status);

// The one dialog of the process; a repair starts when asked and the dialog is idle.
OCRInstallDialog* get_ocr_install_dialog(bool repair = false);

} // namespace velmoran

Q_DECLARE_METATYPE(velmoran::OCRInstallResult)
