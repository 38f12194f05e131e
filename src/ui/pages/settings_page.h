#pragma once

#include "config/config_manager.h"
#include "core/cache_cleanup.h"
#include "core/ocr_install_manager.h"
#include "core/semantic_install_manager.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QHash>
#include <QMetaType>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QBoxLayout;
class QComboBox;
class QGridLayout;
class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmoran {

class I18n;
class OCRInstallDialog;
class SemanticBetaBadge;
class SemanticModelManagerDialog;

// What the status thread found out about the OCR runtime.
struct OcrComponentPayload {
    std::optional<OCRInstallStatus> status; // empty when the probe failed
    qint64 disk_bytes = 0;
    bool managed_exists = false;
    QString error;
};

// What the status thread found out about the semantic models.
struct SemanticComponentPayload {
    std::vector<SemanticModelStatus> statuses; // catalogue order; empty when the probe failed
    qint64 disk_bytes = 0;
    QString error;
};

// What the clean-up thread reports: its result, or "busy", or the error text.
struct CacheCleanupPayload {
    std::optional<CacheCleanupResult> result;
    QString error;
};

// A label and one control, side by side or, on narrow pages, stacked.
class SettingsRow : public QFrame {
    Q_OBJECT
public:
    SettingsRow(QLabel* label, QWidget* control, bool last = false, int gap = 0, bool top_border = false,
                std::optional<int> label_width = std::nullopt, QWidget* parent = nullptr);
    void set_compact(bool compact);
    bool compact() const { return _compact; }
    QLabel* label() const { return _label; }
    QWidget* control() const { return _control; }

private:
    void _apply_layout();

    QLabel* _label;
    QWidget* _control;
    QGridLayout* _grid;
    int _gap;
    bool _compact = false;
};

// Wraps a combo box so that its keyboard focus shows as a ring drawn by the frame.
class SettingsComboFrame : public QFrame {
    Q_OBJECT
public:
    explicit SettingsComboFrame(QComboBox* combo, QWidget* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QComboBox* _combo;
};

// The main window's settings page: interface language, the OCR and semantic components with
// their disk use, the cache clean-up, and the about section with the update check, the maker's
// links and the reset of all data. Component probes and the clean-up run on background threads
// whose results come back through the page's queued signals.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    // The interface languages, in the order of the combo; the labels stay untranslated.
    static const QList<QPair<QString, QString>>& LANGUAGE_OPTIONS();

    explicit SettingsPage(QWidget* parent = nullptr);
    ~SettingsPage() override;

    // ---- Called by the main window ----
    void refresh();
    void set_update_check_busy(bool busy);
    bool update_check_busy() const { return _checking_updates; }
    void retranslate_ui();

    // ---- Component status and actions ----
    void request_component_status_refresh(bool force = false);
    void _apply_component_status(int generation, const QVariant& ocr_payload, const QVariant& semantic_payload);
    void _render_component_statuses();
    void _refresh_cache_usage();
    void _handle_ocr_install_clicked(bool repair);
    void _handle_ocr_remove_clicked();
    void _handle_semantic_manage_clicked();
    void _handle_clear_cache_clicked();
    void _handle_cache_cleanup_finished(const QVariant& payload);
    // "1024 MB", "1.0 GB".
    static QString _format_bytes(qint64 bytes);
    // Files below `folder`; a file link counts with its target's size, folder links are skipped.
    static qint64 _folder_size(const QString& folder);

    // ---- Reset of all data ----
    void _handle_reset_all_clicked();
    bool _confirm_reset_all();
    // Asks everything that reads or writes the data to stop and, once all of it has, removes the
    // data and restarts. The GUI thread never waits for it: it looks again every few
    // milliseconds, and after RESET_STOP_WAIT_MS says that the reset finishes when the work ends.
    void _start_reset_all();
    // One look: asks again, and whether everything has stopped. Never waits.
    bool _reset_work_stopped();
    void _continue_reset_all();
    void _finish_reset_all();
    // Removes the data; everything that uses it has stopped.
    void _reset_all_user_data();
    void _restart_application();
    void _recover_after_failed_reset();
    static bool _delete_path(const QString& path, QStringList* failures = nullptr);
    static QString _normalize_reset_language(const QString& value);
    static SettingsRecord _build_reset_settings_payload(const QString& current_language);

    // ---- Layout ----
    void _update_responsive_rows();
    void _set_combo_data(QComboBox* combo, const QString& value);

    // ---- Seams for tests ----
    // Builds the semantic installer the status thread probes; the default one by default.
    using SemanticManagerFactory = std::function<std::unique_ptr<SemanticInstallManager>()>;
    static SemanticManagerFactory& semantic_manager_factory();
    // Starts the restarted program; the detached, windowless start by default.
    using RestartLauncher =
        std::function<bool(const QString& program, const QStringList& arguments, const QString& working_folder)>;
    static RestartLauncher& restart_launcher();
    // The monotonic clock of the status cache, in seconds.
    static std::function<double()>& monotonic_seconds();

    // ---- State ----
    SettingsRecord settings;
    I18n* i18n = nullptr;
    bool _checking_updates = false;
    int _status_generation = 0;
    bool _status_refresh_running = false;
    bool _status_refresh_pending = false;
    double _status_last_refreshed = 0.0;
    double _status_cache_ttl_seconds = 20.0;
    int _status_threads_started = 0;
    std::optional<OcrComponentPayload> _cached_ocr_payload;
    std::optional<SemanticComponentPayload> _cached_semantic_payload;
    QPointer<OCRInstallDialog> _ocr_component_dialog;
    QPointer<SemanticModelManagerDialog> _semantic_component_dialog;
    bool _cache_cleanup_running = false;
    // Set once a reset has released the log files, so that a failure sets them up again.
    bool _reset_released_runtime_files = false;
    static constexpr int RESET_STOP_WAIT_MS = 3000;
    static constexpr int RESET_POLL_MS = 20;
    // While a confirmed reset waits for the work to stop.
    bool _reset_waiting = false;
    QElapsedTimer _reset_clock;
    // Whether this reset has said that it waits; once is enough.
    bool _reset_told = false;
    QPointer<QMessageBox> _reset_notice;
    int _refresh_calls = 0;
    int refresh_count() const { return _refresh_calls; }
    QHash<QString, QLabel*> _row_labels;
    QHash<QString, SettingsRow*> _row_widgets;
    QList<SettingsRow*> _rows;
    int _row_label_width = 190;

    // ---- Widgets ----
    QScrollArea* scroll_area = nullptr;
    QWidget* content_container = nullptr;
    QLabel* title_label = nullptr;
    QLabel* appearance_title = nullptr;
    QComboBox* language_selector = nullptr;
    SettingsComboFrame* language_selector_frame = nullptr;
    QFrame* ocr_section = nullptr;
    QLabel* ocr_section_title = nullptr;
    QLabel* ocr_status_value = nullptr;
    QLabel* ocr_error_value = nullptr;
    QBoxLayout* ocr_button_layout = nullptr;
    QPushButton* ocr_install_button = nullptr;
    QPushButton* ocr_repair_button = nullptr;
    QPushButton* ocr_remove_button = nullptr;
    QLabel* semantic_section_title = nullptr;
    SemanticBetaBadge* semantic_beta_badge = nullptr;
    QLabel* semantic_status_value = nullptr;
    QPushButton* semantic_manage_button = nullptr;
    QLabel* storage_section_title = nullptr;
    QLabel* cache_cleanup_help = nullptr;
    QLabel* cache_usage_value = nullptr;
    QPushButton* clear_cache_button = nullptr;
    QLabel* about_title = nullptr;
    QLabel* version_value = nullptr;
    QPushButton* check_updates_button = nullptr;
    QFrame* links_group = nullptr;
    QBoxLayout* settings_link_layout = nullptr;
    QPushButton* website_button = nullptr;
    QPushButton* donate_button = nullptr;
    QPushButton* x_button = nullptr;
    QPushButton* rate_store_button = nullptr;
    QPushButton* reset_all_button = nullptr;

Q_SIGNALS:
    void check_updates_requested();
    void ocr_state_changed(bool available);
    void component_status_ready(int generation, const QVariant& ocr_payload, const QVariant& semantic_payload);
    void cache_cleanup_finished(const QVariant& payload);
    // Carries the search-path probe that follows a removal of the runtime.
    void _ocr_availability_probed(bool available);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QFrame* _build_section(QVBoxLayout* parent_layout, QLabel** title, int spacing);
    SettingsRow* _build_setting_row(const QString& label_key, QWidget* control, bool last = false, int gap = 0,
                                    bool top_border = false, std::optional<int> label_width = std::nullopt);
    void _handle_language_changed(int index);
    void _show_version();
    void _init_lifeline();
    // Runs `body` on a named background thread that is in the process-wide shutdown list.
    void _start_background(const QString& name, std::function<void()> body);
    // Runs `probe` (it may run the OCR program) on a thread of its own and tells the window.
    void _announce_ocr_availability(std::function<bool()> probe);
    QString _tr(const QString& key, const QMap<QString, QString>& values = {}) const;
    void _set_section_title(QLabel* label, const QString& key);
    void _start_status_thread(int generation);
    void _run_cache_cleanup();
    void _clear_viewer_caches();
    QString _reset_language() const;

public:
    // Lets background threads reach the page only while it lives: they emit under the lock, and
    // the page clears the pointer under the same lock before it goes.
    struct Lifeline {
        std::mutex mutex;
        SettingsPage* page = nullptr;
    };

private:
    std::shared_ptr<Lifeline> _lifeline;
};

} // namespace velmoran

Q_DECLARE_METATYPE(velmoran::OcrComponentPayload)
Q_DECLARE_METATYPE(velmoran::SemanticComponentPayload)
Q_DECLARE_METATYPE(velmoran::CacheCleanupPayload)
