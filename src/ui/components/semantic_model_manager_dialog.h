#pragma once

#include "app_paths.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_manifest.h"

#include <QDialog>
#include <QFrame>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QThread;
class QTimer;

namespace velmoran {

class I18n;
class NoWheelComboBox;
class ResponsiveModeController;
class SemanticBetaBadge;

namespace shutdown {
class Registration;
}

// Formatting and measuring helpers shared by the semantic search interface.

// Powers of 1024 up to GB, one decimal, halves to the even digit: "1.2 KB" for 1280.
QString _human_bytes(qint64 value);
// "59s" below a minute, else whole minutes rounded halves-to-even, at least "1m".
QString _short_duration(double seconds);
// The translation key of an install state; anything unknown reads as missing.
QString _component_state_key(const QString& state);
QString _component_state_key(SemanticInstallState state);
void _copy_text(const QString& text);
// Bytes of the regular files below `path` (links left out); 0 when it does not exist.
qint64 _directory_bytes(const QString& path);
// Without a code: the whole semantic index folder. With one: only the per-project folders named
// after that model.
qint64 _semantic_index_bytes(const RuntimePaths& paths, std::optional<SemanticModelCode> code = std::nullopt);
// The public page of each model on the model hub (build-time addresses).
QUrl _semantic_license_url(SemanticModelCode code);
// The stored resource profile as the worker clients read it: trimmed, any letter case, anything
// else "balanced".
QString _normalized_resource_profile(const QString& stored);

// The last progress report of a model operation.
struct SemanticOperationSnapshot {
    QString stage;
    qint64 current = 0;
    qint64 total = 0;
    QString detail;
};

// How a model operation ended: the install or repair record, the text of an error it raised, or
// nothing (a completed removal, or a cancelled operation).
struct SemanticOperationResult {
    enum class Kind { None, Record, Error };
    Kind kind = Kind::None;
    SemanticInstallResult record;
    QString error;
    // The manager has shown the failure already: one failure opens one message.
    bool reported = false;
};

// The message of a failed operation: what it leads with and, when the lead is a plain cause, the
// installer's own words (file, address, library error) as its details. Empty text: no failure.
struct SemanticFailureMessage {
    QString text;
    QString details;
};
SemanticFailureMessage _semantic_failure_message(const SemanticOperationResult& result);

class _SemanticModelChoiceCard : public QFrame {
    Q_OBJECT
public:
    _SemanticModelChoiceCard(SemanticModelCode code, QWidget* parent = nullptr);
    void set_title(const QString& text);
    void set_selected(bool selected);

    SemanticModelCode code;
    QRadioButton* radio = nullptr;
    QLabel* title_label = nullptr;
    QLabel* status = nullptr;
    QLabel* summary = nullptr;

Q_SIGNALS:
    void chosen(velmoran::SemanticModelCode code);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The process-wide window that installs, repairs and removes the embedding models and holds the
// two semantic resource settings. Every operation runs on a thread of its own, at most one per
// model; progress and ends reach every listener through the signals, visible or not.
class SemanticModelManagerDialog : public QDialog {
    Q_OBJECT
public:
    // An empty installer means one on the default storage paths.
    explicit SemanticModelManagerDialog(std::shared_ptr<SemanticInstallManager> installer = nullptr,
                                        QWidget* parent = nullptr);
    ~SemanticModelManagerDialog() override;

    // Probes the models on a thread of its own and draws the answer; "checking…" until the first.
    virtual void refresh();
    bool checking() const { return _probe_running; }
    virtual void _sync_busy_controls();
    // Whether an install, repair or removal runs now.
    virtual bool has_running_operation() const;

    // `report_failure` false: the caller shows a failure itself (the search window), so that one
    // failure opens one message.
    bool start_install(SemanticModelCode code, bool repair = false, bool report_failure = true);
    bool cancel_install(SemanticModelCode code);
    // An install or repair of the model runs and has not been asked to stop.
    bool install_cancellable(SemanticModelCode code) const;
    // Asks for the removal of one model or of all semantic data without a question; false when
    // refused because a conflicting operation runs.
    bool start_remove(SemanticModelCode code);
    bool start_remove_all();
    std::optional<SemanticOperationSnapshot> operation_snapshot(SemanticModelCode code) const;
    // While an install or repair of the model runs: "verifying" in that stage, else "downloading".
    // The probe lags behind the operation (the installer stores its state only after its locks
    // and disk check), so listeners read the state from here first.
    std::optional<SemanticInstallState> operation_state(SemanticModelCode code) const;
    SemanticModelCode code() const;
    // Asks installs and repairs to stop, for the end of the process.
    void request_stop_all();
    // Bar, value label and task line for one progress report of the selected model.
    void _draw_progress(const SemanticOperationSnapshot& snapshot);

    std::shared_ptr<SemanticInstallManager> installer() const { return _installer; }
    QString layout_mode() const { return _layout_mode; }

    // Widgets, for the search windows' tests and the captures.
    QScrollArea* scroll = nullptr;
    QWidget* content = nullptr;
    QLabel* title_label = nullptr;
    SemanticBetaBadge* beta_badge = nullptr;
    QLabel* help_label = nullptr;
    QComboBox* model_combo = nullptr;
    QFrame* comparison = nullptr;
    QGridLayout* comparison_grid = nullptr;
    QLabel* comparison_title = nullptr;
    _SemanticModelChoiceCard* e5_card = nullptr;
    _SemanticModelChoiceCard* bge_card = nullptr;
    QPushButton* license_button = nullptr;
    QLabel* status_label = nullptr;
    QLabel* details_label = nullptr;
    QLabel* profile_label = nullptr;
    NoWheelComboBox* profile_combo = nullptr;
    QCheckBox* battery_check = nullptr;
    QFrame* danger_zone = nullptr;
    QGridLayout* danger_grid = nullptr;
    QLabel* danger_help = nullptr;
    QPushButton* remove_button = nullptr;
    QPushButton* remove_all_button = nullptr;
    QWidget* footer = nullptr;
    QLabel* task_status = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* value_label = nullptr;
    QGridLayout* action_grid = nullptr;
    QPushButton* install_button = nullptr;
    QPushButton* repair_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* close_button = nullptr;

Q_SIGNALS:
    // After every finished operation, once the dialog has refreshed.
    void state_changed();
    void operation_progress(velmoran::SemanticModelCode code, const QString& stage, qint64 current, qint64 total,
                            const QString& detail);
    // Never for the removal of all data.
    void operation_finished(velmoran::SemanticModelCode code, const velmoran::SemanticOperationResult& result);

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    enum class Kind { Install, Repair, Remove, RemoveAll };
    struct Operation {
        QThread* thread = nullptr;
        Kind kind = Kind::Install;
        std::optional<SemanticModelCode> code;
        bool cancellable = false;
        std::shared_ptr<std::atomic<bool>> cancel;
        std::shared_ptr<shutdown::Registration> registration;
        bool cancel_requested = false;
        bool report_failure = true;
        SemanticOperationResult result;
    };

    // By model code: the plain sentence of the last failure this dialog saw.
    QHash<int, QString> _last_failure_text;
    QString t(const QString& key) const;
    void _build();
    void retranslate_ui();
    void _choose(SemanticModelCode code);
    bool _start(Kind kind, std::optional<SemanticModelCode> code, bool report_failure = true);
    void _ask_install(bool repair);
    void _ask_remove();
    void _ask_remove_all();
    void _on_progress(QThread* thread, const QString& stage, qint64 current, qint64 total, const QString& detail);
    void _on_returned(QThread* thread, const SemanticInstallResult& record, bool has_record);
    void _on_raised(QThread* thread, const QString& error);
    void _on_finished(QThread* thread);
    void _show_selected_operation();
    void _show_task_status(const QString& text);
    void _cancel_selected();
    void _update_license_button();
    void _open_license();
    void _save_resource_settings();
    void _apply_layout_mode(const QString& mode);
    void _repaint_cards();
    Operation* _operation(QThread* thread);
    bool _code_running(SemanticModelCode code) const;
    bool _remove_all_running() const;
    void _warn(const SemanticFailureMessage& message);
    // The failed operation's plain sentence on the task status line, kept for the model's
    // last-error line.
    void _show_failure_status(const Operation& operation);

    std::shared_ptr<SemanticInstallManager> _installer;
    // What a refresh probed off the GUI thread.
    struct ProbeResult {
        std::vector<SemanticModelStatus> statuses;
        qint64 index_bytes = 0;
        bool has_indexes = false;
    };
    void _apply_probe(const ProbeResult& result);
    void _draw_card_state(_SemanticModelChoiceCard* card, SemanticInstallState state);
    bool _probe_running = false;
    bool _probe_again = false;
    bool _probed_once = false;
    I18n* _translator;
    QList<Operation> _operations;
    QHash<int, SemanticOperationSnapshot> _snapshots;  // by model code
    ResponsiveModeController* _responsive = nullptr;
    QString _layout_mode;
    bool _layout_pending = false;
    QTimer* _license_status_timer = nullptr;
};

// Says when the shared dialog has been made, so that windows that only follow its operations
// need not make it themselves.
class SemanticModelManagerNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void created(velmoran::SemanticModelManagerDialog* dialog);
};
// Owned by the application object.
SemanticModelManagerNotifier* semantic_model_manager_notifier();

// The shared dialog, made on first use by the installed factory (again after the previous one
// was destroyed); none while no factory is installed.
SemanticModelManagerDialog* get_semantic_model_manager_dialog();
// The shared dialog when one was made and still exists; never makes one.
SemanticModelManagerDialog* existing_semantic_model_manager_dialog();
using SemanticModelManagerFactory = std::function<SemanticModelManagerDialog*()>;
void set_semantic_model_manager_factory(SemanticModelManagerFactory factory);
// The program's factory: the dialog on the default storage paths.
void install_semantic_model_manager_factory();

} // namespace velmoran

Q_DECLARE_METATYPE(velmoran::SemanticOperationResult)
