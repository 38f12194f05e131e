/*
 * Shows the dialog that installs or repairs the OCR component and runs the work on a separate
 * thread. A check of the manager fills the status, which decides the texts, the buttons and the
 * action to start. A started action creates a worker whose thread reports through queued signals:
 * progress, then a result, then the end of the run, all handled on the GUI thread. While a worker
 * exists, new checks and new starts are ignored and closing only hides the window. Success resets
 * the cached runtime, announces the installation and closes the dialog.
 */
#include "ui/components/ocr_install_dialog.h"

#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/ocr_processor.h"
#include "core/shutdown_list.h"
#include "ui/background_job.h"
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/responsive.h"
#include "util/text.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace velmoran {

namespace {

const Logger ocr_install_dialog_log(QStringLiteral("ui.ocr_install_dialog"));

// Fills the named placeholders of a translation. If formatting yields no value, the raw pattern is
// returned, so a label shows text with unfilled placeholders rather than nothing.
QString tr_named(const QString& key, const text::Placeholders& values)
{
    const QString pattern = tr_key(key);
    return text::format_named(pattern, values).value_or(pattern);
}

// Debian and Ubuntu name a language's package after its model, with "_" as "-".
const QString SYSTEM_PACKAGE_PATTERN = QStringLiteral("tesseract-ocr-<code>");
// Both texts go into the status label as placeholder values. That label must stay plain text: rich
// text would take "<code>" in the pattern for a tag and drop it.
const QString SYSTEM_PACKAGE_EXAMPLE = QStringLiteral("tesseract-ocr-fra");

// A QPointer becomes null by itself when the dialog is deleted, so get_ocr_install_dialog can test
// it and build a new one instead of returning a dangling pointer.
QPointer<OCRInstallDialog>& shared_dialog()
{
    static QPointer<OCRInstallDialog> dialog;
    return dialog;
}

} // namespace

// --- Worker ------------------------------------------------------------------------------------------

struct OCRInstallWorker::Shared {
    // Raised by the dialog or the shutdown list and polled by the operation through its cancel
    // callback; it is atomic because setter and reader are on different threads.
    std::atomic<bool> cancel{false};
    std::atomic<bool> running{false};
    // Guards target: the thread holds it while emitting and the worker's destructor while clearing
    // the pointer, so the two cannot overlap.
    std::mutex mutex;
    // Cleared when the worker goes away, so a late emission never reaches a dead object.
    _OCRInstallSignals* target = nullptr;
};

// The signals object is created on the constructing thread and belongs to signals_parent. Shared
// is held by shared_ptr because the thread may outlive this worker.
OCRInstallWorker::OCRInstallWorker(std::shared_ptr<OCRInstallManager> manager, QString action, QObject* signals_parent)
    : _manager(std::move(manager))
    , _action(std::move(action))
    , _signals(new _OCRInstallSignals(signals_parent))
    , _state(std::make_shared<Shared>())
{
    _state->target = _signals;
}

// Neither cancels nor waits for the thread. Clearing target under the lock first lets an emission
// in progress end and turns later ones into no-ops; only then is the signals object given up.
OCRInstallWorker::~OCRInstallWorker()
{
    {
        std::lock_guard lock(_state->mutex);
        _state->target = nullptr;
    }
    // The QPointer is null if the parent has already deleted the object. deleteLater is needed
    // because the dialog destroys the worker inside a slot called by this very object's finished
    // signal.
    if (_signals)
        _signals->deleteLater();
}

void OCRInstallWorker::cancel()
{
    // Only raises the flag and returns at once. The run ends when the operation next asks its
    // cancel callback, and its result still arrives through completed.
    _state->cancel = true;
}

bool OCRInstallWorker::running() const
{
    return _state->running;
}

void OCRInstallWorker::start()
{
    // exchange sets the flag and returns its old value in one step, so a second call during a run
    // finds true and starts no second thread.
    if (_state->running.exchange(true))
        return;
    // Local copies let the thread's lambda capture by value without capturing this; the thread can
    // then finish after the worker is destroyed.
    const std::shared_ptr<Shared> state = _state;
    const std::shared_ptr<OCRInstallManager> manager = _manager;
    const QString action = _action;
    // Joined with every other late thread after the event loop; the stop only raises the cancel
    // flag the operation checks between its steps.
    std::shared_ptr<shutdown::Registration> registration =
        shutdown::register_thread(QStringLiteral("OCR installation"), [state] { state->cancel = true; });
    std::thread thread([state, manager, action, registration] {
        // Linux allows 15 characters plus the terminator for a thread name. This one has exactly
        // 15; a longer one would be refused and the name left unset.
        pthread_setname_np(pthread_self(), "velmoran-ocr-in");
        // Emits under the lock so that target cannot be cleared midway. This relies on the queued
        // connections made in _start: a slot run directly here could destroy the worker, whose
        // destructor would wait for the same lock.
        const auto emit_to = [&](auto&& call) {
            std::lock_guard lock(state->mutex);
            if (state->target)
                call(state->target);
        };
        try {
            const OCRProgressCallback progress = [&](const QString& stage, qint64 current, qint64 total,
                                                     const QString& detail) {
                emit_to([&](_OCRInstallSignals* s) { Q_EMIT s->progress_changed(stage, current, total, detail); });
            };
            const OCRCancelCallback cancelled = [state] { return state->cancel.load(); };
            // "repair" is the one action with its own manager call; every other string is passed
            // on to install() as the kind of installation.
            const OCRInstallResult result = action == QLatin1String("repair")
                                                ? manager->repair(progress, cancelled)
                                                : manager->install(action, progress, cancelled);
            emit_to([&](_OCRInstallSignals* s) { Q_EMIT s->completed(result); });
        } catch (const std::exception& e) {
            // An exception must not leave the thread function, which would terminate the process.
            // In this case completed is not emitted, and the finished signal below still ends the
            // run for the dialog.
            ocr_install_dialog_log.exception(LogLevel::Error, QStringLiteral("OCR installation thread failed"), e);
        }
        emit_to([&](_OCRInstallSignals* s) { Q_EMIT s->finished(); });
        // The last steps use only captured objects, since the worker may be gone by now. The
        // registration is finished last, after the emissions and the flag.
        state->running = false;
        registration->finish();
    });
    // Detached because nothing here joins it: destroying a std::thread that is still joinable
    // would terminate the process. The shutdown registration keeps track of it instead.
    thread.detach();
}

// --- Dialog ------------------------------------------------------------------------------------------

OCRInstallDialog::OCRInstallDialog(QWidget* parent, std::shared_ptr<OCRInstallManager> manager, bool repair)
    : QDialog(parent)
    , _manager(manager ? std::move(manager) : get_ocr_install_manager())
    , _repair_requested(repair)
{
    // Queued signals copy their arguments through Qt's meta-type system, so the result type is
    // registered before _start connects completed.
    qRegisterMetaType<OCRInstallResult>();
    setObjectName(QStringLiteral("ocrInstallDialog"));
    setProperty("windowPlacementKey", QStringLiteral("ocr_component"));
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // The widgets must exist before the calls below, which size them, set their texts and hide
    // them.
    _build();
    setMinimumSize(420, 400);
    resize(600, 470);
    apply_responsive_window_bounds(this, QSize(600, 470), QSize(420, 400), 0.95, 0.95, true, true);
    retranslate_ui();
    _progress_label->hide();
    _progress_bar->hide();
    _percent_label->hide();
    _show_idle_buttons();
    // A repair needs no status and starts at once. Otherwise the first check runs, and the primary
    // button stays disabled until it has answered.
    if (repair)
        _start(QStringLiteral("repair"));
    else
        refresh_status();
}

OCRInstallDialog::~OCRInstallDialog() = default;

// Creates the widgets and connections without texts, which retranslate_ui sets. The footer sits
// outside the scroll area, so the buttons stay in view when long texts scroll.
void OCRInstallDialog::_build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("ocrInstallScrollArea"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setWidgetResizable(true);
    auto* body = new QWidget(_scroll);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(28, 26, 28, 18);
    layout->setSpacing(16);

    _title_label = new QLabel(body);
    _title_label->setObjectName(QStringLiteral("dialogTitle"));
    _description_label = new QLabel(body);
    _description_label->setTextFormat(Qt::RichText);
    _description_label->setWordWrap(true);
    _description_label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // QLabel emits linkActivated only when it does not open links itself. The handler below then
    // passes on https and mailto links and ignores other schemes.
    _description_label->setOpenExternalLinks(false);
    connect(_description_label, &QLabel::linkActivated, this, [](const QString& link) {
        const QUrl url(link);
        const QString scheme = url.scheme().toLower();
        if (scheme == QLatin1String("https") || scheme == QLatin1String("mailto"))
            QDesktopServices::openUrl(url);
    });
    _status_label = new QLabel(body);
    _status_label->setObjectName(QStringLiteral("settingsValueMuted"));
    _status_label->setWordWrap(true);
    // The text can contain values found on the system, such as a candidate or language names;
    // plain text shows them literally instead of reading them as markup.
    _status_label->setTextFormat(Qt::PlainText);
    _progress_label = new QLabel(body);
    _progress_label->setWordWrap(true);
    _progress_label->setTextFormat(Qt::PlainText);
    _progress_bar = new QProgressBar(body);
    _progress_bar->setObjectName(QStringLiteral("ocrInstallProgress"));
    _progress_bar->setFixedHeight(10);
    _progress_bar->setTextVisible(false);
    _percent_label = new QLabel(body);
    _percent_label->setObjectName(QStringLiteral("settingsValueMuted"));
    _percent_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _percent_label->setTextFormat(Qt::PlainText);
    for (QWidget* widget : std::initializer_list<QWidget*>{_title_label, _description_label, _status_label,
                                                           _progress_label, _progress_bar, _percent_label})
        layout->addWidget(widget);
    layout->addStretch(1);
    _scroll->setWidget(body);
    outer->addWidget(_scroll, 1);

    _footer = new QFrame(this);
    _footer->setObjectName(QStringLiteral("ocrInstallFooter"));
    _footer_layout = new QVBoxLayout(_footer);
    _footer_layout->setContentsMargins(28, 14, 28, 24);
    _footer_layout->setSpacing(8);
    _primary_button = new QPushButton(_footer);
    _primary_button->setProperty("primary", true);
    _system_update_button = new QPushButton(_footer);
    _system_update_button->setProperty("secondary", true);
    _cancel_button = new QPushButton(_footer);
    _cancel_button->setProperty("secondary", true);
    for (QPushButton* button : {_primary_button, _system_update_button, _cancel_button}) {
        // _sync_footer_height uses this minimum when it adds up the footer. Auto-default is turned
        // off because QDialog would otherwise let Enter press one of these buttons.
        button->setMinimumHeight(38);
        button->setAutoDefault(false);
        button->setDefault(false);
        _footer_layout->addWidget(button);
    }
    outer->addWidget(_footer);

    // The action is chosen at the click, from the latest status: a conflict needs
    // "force_separate", any other state "separate".
    connect(_primary_button, &QPushButton::clicked, this, [this] {
        _start(_status.state == OCRInstallState::CONFLICT ? QStringLiteral("force_separate")
                                                          : QStringLiteral("separate"));
    });
    connect(_system_update_button, &QPushButton::clicked, this, [this] { _start(QStringLiteral("system_update")); });
    connect(_cancel_button, &QPushButton::clicked, this, &OCRInstallDialog::_cancel_or_close);
}

// Always false on Windows; elsewhere true for any conflict. When true, it disables the primary
// button, hides the system update and stops start_install and _apply_status from installing.
bool OCRInstallDialog::_linux_conflict() const
{
#ifdef Q_OS_WIN
    return false;
#else
    // An older Tesseract on the search path: the portable runtime and the system update are
    // Windows-only, so nothing here can install; Tesseract 5 must come from the system's packages.
    return _status.state == OCRInstallState::CONFLICT;
#endif
}

QString ocr_unverified_status_text(const OCRInstallStatus& status)
{
    // An empty string tells the caller to keep its ordinary text.
    if (status.downloads_verifiable || status.runtime)
        return {};
    const text::Placeholders packages = {{QStringLiteral("pattern"), SYSTEM_PACKAGE_PATTERN},
                                         {QStringLiteral("example"), SYSTEM_PACKAGE_EXAMPLE}};
    // Sorts a copy, so the status is left unchanged. Models "fra" and "eng" are listed as "eng,
    // fra" on the first line, with the package hint on the second. Without external models the
    // missing text below is used.
    if (status.state == OCRInstallState::COMPATIBLE_EXTERNAL && !status.external_models.isEmpty()) {
        QStringList languages = status.external_models;
        languages.sort();
        return tr_named(QStringLiteral("ocr_settings_system_runtime"),
                        {{QStringLiteral("version"), status.external_version},
                         {QStringLiteral("languages"), languages.join(QStringLiteral(", "))}})
               + QLatin1Char('\n') + tr_named(QStringLiteral("ocr_settings_downloads_unverified"), packages);
    }
    return tr_named(QStringLiteral("ocr_settings_missing_unverified"), packages);
}

bool ocr_install_offered(const OCRInstallStatus& status)
{
    return status.downloads_verifiable;
}

// Sets the buttons for a dialog with no operation under way. Called after a check starts or ends
// and after a failed run; _start hides the two action buttons again.
void OCRInstallDialog::_show_idle_buttons()
{
    const bool conflict = _status.state == OCRInstallState::CONFLICT;
    // Installing downloads what the pinned list names; a list that cannot be verified makes every
    // download fail, so the button would only lead to an error.
    _primary_button->setVisible(ocr_install_offered(_status));
    // Enabled only on a finished check, because the click handler picks its action from _status,
    // which holds just default values before the first answer.
    _primary_button->setEnabled(_status_known && !_checking && !_linux_conflict());
    _system_update_button->setEnabled(true);
    _system_update_button->setVisible(conflict && !_linux_conflict() && ocr_install_offered(_status));
    _cancel_button->setEnabled(true);
    // Visibility has changed above, so the fixed footer height must be computed again.
    _sync_footer_height();
}

// Rebuilds every text from the current state, so it serves language changes as well as new status
// values. _build must have run first.
void OCRInstallDialog::retranslate_ui()
{
    setWindowTitle(tr_key(QStringLiteral("ocr_install_title")));
    _title_label->setText(tr_key(QStringLiteral("ocr_install_title")));
    _description_label->setText(tr_key(QStringLiteral("ocr_install_description_html")));
    // Only the first check shows "checking"; a later one keeps the previous status on screen until
    // the new answer arrives.
    if (_checking && !_status_known) {
        _status_label->setText(tr_key(QStringLiteral("checking")));
        _primary_button->setText(tr_key(QStringLiteral("ocr_install_button")));
    } else if (_status.state == OCRInstallState::CONFLICT) {
        QString text = tr_named(QStringLiteral("ocr_install_conflict_detail"),
                                {{QStringLiteral("candidate"), _status.external_candidate.value_or(QStringLiteral("Tesseract"))}});
        if (_linux_conflict())
            text += QLatin1Char('\n') + tr_key(QStringLiteral("ocr_install_conflict_system_package"));
        _status_label->setText(text);
        _primary_button->setText(tr_key(QStringLiteral("ocr_install_separate")));
    } else {
        _status_label->setText(tr_named(QStringLiteral("ocr_install_status_models"),
                                        {{QStringLiteral("installed"), QString::number(_status.installed_models)},
                                         {QStringLiteral("total"), QString::number(_status.total_models)}}));
        _primary_button->setText(tr_key(QStringLiteral("ocr_install_button")));
    }
    // Runs after the branches above because it replaces their status text. A conflict keeps its
    // own message, and nothing is replaced before a check has answered.
    if (const QString unverified = ocr_unverified_status_text(_status);
        _status_known && !unverified.isEmpty() && _status.state != OCRInstallState::CONFLICT)
        _status_label->setText(unverified);
    _system_update_button->setText(tr_key(QStringLiteral("ocr_install_system_update")));
    _cancel_button->setText(tr_key(QStringLiteral("cancel")));
}

void OCRInstallDialog::refresh_status()
{
    if (_worker)
        return;
    // At most one check runs at a time. Requests made meanwhile collapse into one: three calls
    // during a check cause a single further check.
    if (_checking) {
        _check_again = true;
        return;
    }
    _checking = true;
    setProperty("checking", true);
    retranslate_ui();
    _show_idle_buttons();
    // The job gets its own shared_ptr and touches only the manager; flags and widgets are left to
    // the returned GuiStep.
    const std::shared_ptr<OCRInstallManager> manager = _manager;
    run_background_job(this, QStringLiteral("OCR check"), [this, manager](const std::atomic<bool>&) {
        OCRInstallStatus status;
        // The exception is stored and carried to the GUI step, which reports it there.
        std::exception_ptr failure;
        try {
            status = manager->probe();
        } catch (...) {
            failure = std::current_exception();
        }
        return GuiStep([this, status, failure] {
            // Must be cleared before refresh_status is called below, which would otherwise only
            // set _check_again once more and start nothing.
            _checking = false;
            setProperty("checking", false);
            if (failure)
                error_handler::global_exception_handler(failure);
            // A request came in during this check, so its answer may be out of date: it is dropped
            // and a new check started.
            if (_check_again) {
                _check_again = false;
                refresh_status();
                return;
            }
            if (!failure)
                _apply_status(status);
            else
                _show_idle_buttons();
        });
    });
}

void OCRInstallDialog::_apply_status(const OCRInstallStatus& status)
{
    // A repair may have started while the check ran. Its progress display must not be overwritten
    // by the older answer.
    if (_worker)
        return;
    _status = status;
    _status_known = true;
    _install_succeeded = _status.runtime.has_value();
    _result.reset();
    _progress_label->hide();
    _progress_bar->hide();
    _percent_label->hide();
    retranslate_ui();
    _show_idle_buttons();
    // exchange clears the request as it reads it, so one start_install call leads to one
    // installation. A conflict off Windows drops the request, as nothing can be installed over it.
    if (std::exchange(_install_after_check, false)) {
        if (_status.state != OCRInstallState::CONFLICT)
            _start(QStringLiteral("separate"));
        else if (!_linux_conflict())
            _start(QStringLiteral("force_separate"));
    }
}

// True means the request was taken, not that anything is installed; an ordinary installation still
// depends on the check's answer.
bool OCRInstallDialog::start_install(bool repair)
{
    if (_worker)
        return false;
    if (repair) {
        // Drops an installation still waiting for its check, so that it does not follow the
        // repair.
        _install_after_check = false;
        _start(QStringLiteral("repair"));
        return true;
    }
    // Refuses only on a finished answer. While a check runs, the old status may no longer hold and
    // _apply_status decides instead.
    if (_status_known && !_checking && _linux_conflict())
        return false;
    // What to install follows from a fresh check, which answers later.
    _install_after_check = true;
    refresh_status();
    return true;
}

// Switches the dialog to its progress view and starts the worker. The guard makes a second start
// harmless while one exists, including the time between completed and finished.
void OCRInstallDialog::_start(const QString& action)
{
    if (_worker)
        return;
    // _worker_finished reads this result, so one from an earlier run must not remain.
    _result.reset();
    _primary_button->setEnabled(false);
    _primary_button->hide();
    _system_update_button->setEnabled(false);
    _system_update_button->hide();
    _cancel_button->setEnabled(true);
    _progress_label->show();
    _progress_bar->show();
    _percent_label->show();
    // A range of 0 to 0 makes QProgressBar show a busy animation until the first total is known.
    _progress_bar->setRange(0, 0);
    _percent_label->clear();
    _progress_label->setText(tr_key(QStringLiteral("ocr_install_preparing")));
    _sync_footer_height();

    // Signals are connected before start() so that no early emission is lost. They are queued
    // explicitly because the thread emits them while holding the worker's lock.
    _worker = std::make_unique<OCRInstallWorker>(_manager, action, this);
    _OCRInstallSignals* signals_object = _worker->signals_object();
    connect(signals_object, &_OCRInstallSignals::progress_changed, this, &OCRInstallDialog::_update_progress,
            Qt::QueuedConnection);
    connect(signals_object, &_OCRInstallSignals::completed, this, &OCRInstallDialog::_handle_completed,
            Qt::QueuedConnection);
    connect(signals_object, &_OCRInstallSignals::finished, this, &OCRInstallDialog::_worker_finished,
            Qt::QueuedConnection);
    _worker->start();
}

// Formats a byte count with one decimal in steps of 1024; 1536 gives "1.5 KB". Negative values
// count as 0 and give "0.0 B", and GB is the last unit, so 5 TB reads "5120.0 GB".
QString OCRInstallDialog::_human_bytes(qint64 value)
{
    double size = double(std::max<qint64>(value, 0));
    const char* units[] = {"B", "KB", "MB", "GB"};
    for (int i = 0; i < 4; ++i) {
        // The semantic model manager shares this; an exact half goes to the even digit there
        // ("1.2 KB" for 1280 bytes), where plain formatting would round it up.
        if (size < 1024.0 || i == 3)
            return QStringLiteral("%1 %2").arg(QString::number(std::nearbyint(size * 10.0) / 10.0, 'f', 1),
                                               QLatin1String(units[i]));
        size /= 1024.0;
    }
    return {};
}

void OCRInstallDialog::_update_progress(const QString& stage, qint64 current, qint64 total, const QString& detail)
{
    // The stage is part of the translation key: "downloading" looks up
    // "ocr_install_stage_downloading". A new stage therefore needs its own translation.
    QString text = tr_key(QStringLiteral("ocr_install_stage_") + stage);
    if (!detail.isEmpty())
        text += QLatin1Char('\n') + detail;
    _progress_label->setText(text);
    if (total > 0) {
        // Keeps the value within the bar's range and the percentage within 0 to 100 even if more
        // than the total is reported.
        const qint64 clamped = std::clamp<qint64>(current, 0, total);
        // QProgressBar counts in int: large byte totals are scaled to per mille steps.
        if (total <= std::numeric_limits<int>::max()) {
            _progress_bar->setRange(0, int(total));
            _progress_bar->setValue(int(clamped));
        } else {
            _progress_bar->setRange(0, 1000);
            // Multiplied first, since clamped / total in integers would stay 0 until the end.
            // 1073741824 of 4294967296 bytes gives 250 of 1000.
            _progress_bar->setValue(int(clamped * 1000 / total));
        }
        const double percent = std::nearbyint(100.0 * double(clamped) / double(total));
        QString line = QString::number(qint64(percent)) + QLatin1Char('%');
        // Byte progress of a download, as opposed to the count of models done.
        const bool bytes = stage == QLatin1String("downloading") && total != _status.total_models;
        // With 13107200 of 52428800 bytes the line reads "25%   12.5 MB / 50.0 MB"; a total equal
        // to the number of models shows the percentage alone.
        if (bytes)
            line += QStringLiteral("   ") + _human_bytes(clamped) + QStringLiteral(" / ") + _human_bytes(total);
        _percent_label->setText(line);
    } else {
        _progress_bar->setRange(0, 0);
        _percent_label->clear();
    }
}

void OCRInstallDialog::_handle_completed(const OCRInstallResult& result)
{
    // Kept for _worker_finished, which arrives afterwards and decides by it whether to close the
    // dialog.
    _result = result;
    if (result.success) {
        _progress_bar->setRange(0, 100);
        _progress_bar->setValue(100);
        _percent_label->setText(QStringLiteral("100%"));
        // There is nothing left to cancel; _worker_finished closes the dialog shortly.
        _cancel_button->setEnabled(false);
        return;
    }
    _progress_bar->setRange(0, 100);
    _progress_bar->setValue(0);
    _percent_label->setText(QStringLiteral("0%"));
    if (result.cancelled) {
        _progress_label->setText(tr_key(QStringLiteral("ocr_install_cancelled")));
    } else {
        // A missing and an empty error text are treated alike, so the message never ends without a
        // reason.
        const QString error = result.error && !result.error->isEmpty() ? *result.error
                                                                       : tr_key(QStringLiteral("unknown_error"));
        _progress_label->setText(tr_named(QStringLiteral("ocr_install_failed_message"), {{QStringLiteral("error"), error}}));
    }
    _show_idle_buttons();
}

void OCRInstallDialog::_worker_finished()
{
    // Released before anything else, so that listeners of installed() and the closing of the
    // dialog find no running worker.
    _worker.reset();
    if (_result && _result->success) {
        // The cache is reset before installed() is emitted, so a listener that looks up the
        // runtime does not get the old entry.
        reset_tesseract_runtime_cache();
        _install_succeeded = true;
        Q_EMIT installed();
        // Closes only after the current event is done. With this as context the call is dropped if
        // a listener deletes the dialog first.
        QTimer::singleShot(0, this, [this] { accept(); });
    }
}

// During a run the button cancels and the dialog stays open until the worker reports back; when
// idle it closes the dialog.
void OCRInstallDialog::_cancel_or_close()
{
    if (_worker) {
        _cancel_button->setEnabled(false);
        _progress_label->setText(tr_key(QStringLiteral("ocr_install_cancelling")));
        _worker->cancel();
        return;
    }
    QDialog::reject();
}

// Reached by Escape among others. During a run it only hides the window and the installation goes
// on; stopping it takes the cancel button.
void OCRInstallDialog::reject()
{
    if (_worker) {
        hide();
        return;
    }
    QDialog::reject();
}

void OCRInstallDialog::closeEvent(QCloseEvent* event)
{
    if (_worker) {
        // Ignored so that Qt does not close the window; hiding it keeps the dialog and its worker
        // alive.
        event->ignore();
        hide();
        return;
    }
    QDialog::closeEvent(event);
}

void OCRInstallDialog::showEvent(QShowEvent* event)
{
    apply_responsive_window_bounds(this, QSize(600, 470), QSize(420, 360), 0.95, 0.90, false, true);
    center_dialog_over_parent(this);
    if (isModal())
        attach_dialog_backdrop(this);
    QDialog::showEvent(event);
    // Focus goes to the primary button only if it can be used, otherwise to the cancel button.
    if (_primary_button->isVisible() && _primary_button->isEnabled())
        _primary_button->setFocus();
    else
        _cancel_button->setFocus();
}

// Fixes the footer to the height of its buttons and raises the dialog's minimum to leave 250
// pixels for the body. Three buttons of 38 give 3 * 38 + 2 * 8 + 14 + 24 = 168 and a minimum of
// 418; one gives 76 and the floor of 400.
void OCRInstallDialog::_sync_footer_height()
{
    if (!_footer)
        return;
    _footer_layout->activate();
    int height = 0;
    int shown = 0;
    for (QPushButton* button : {_primary_button, _system_update_button, _cancel_button}) {
        // isHidden tells whether the button itself was hidden. isVisible would be false for every
        // button while the dialog is not yet shown, as in the constructor.
        if (button->isHidden())
            continue;
        height += std::max(button->minimumHeight(), button->sizeHint().height());
        ++shown;
    }
    const QMargins margins = _footer_layout->contentsMargins();
    height += std::max(0, shown - 1) * _footer_layout->spacing() + margins.top() + margins.bottom();
    _footer->setFixedHeight(std::max(1, height));
    const int minimum = std::max(400, height + 250);
    if (minimumHeight() != minimum)
        setMinimumHeight(minimum);
}

OCRInstallDialog* get_ocr_install_dialog(bool repair)
{
    QPointer<OCRInstallDialog>& dialog = shared_dialog();
    if (!dialog) {
        // Built without the repair flag, so the constructor starts a check; a repair then goes
        // through start_install and the check's answer is ignored while it runs.
        dialog = new OCRInstallDialog(nullptr, {}, false);
        if (repair)
            dialog->start_install(true);
        return dialog;
    }
    // With an operation under way the dialog is returned as it is, and a repair request is not
    // queued.
    if (!dialog->worker()) {
        dialog->refresh_status();
        if (repair)
            dialog->start_install(true);
    }
    return dialog;
}

} // namespace velmoran
