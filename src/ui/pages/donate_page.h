#pragma once

#include "util/json_text.h"

#include <QMetaType>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <memory>
#include <optional>

class QBoxLayout;
class QFrame;
class QLabel;
class QPushButton;

namespace velmoran {

namespace shutdown {
class Registration;
}

// What a fetch thread delivers: the first well-formed document, or nothing when every address
// failed.
struct SupportersPayload {
    std::optional<json::Json> value;
};

// Where the supporters list is asked for: the primary address, then the fall-backs in order.
struct SupportersSource {
    QStringList urls;
    // PEM file of the certificate authorities to trust; empty means the system's store.
    QString ca_bundle_path;

    // The build's addresses, or the ones a test run put in place (set_supporters_source).
    static SupportersSource current();
};

// Replaces the build's addresses for the rest of the run (tests hand their loopback server and its
// CA); none restores them. Threads started afterwards use the new source.
void set_supporters_source(const std::optional<SupportersSource>& source);

// Downloads the supporters list once, off the GUI thread, and hands the parsed document over
// through a queued signal. Touches no widget.
class SupportersFetchThread : public QThread {
    Q_OBJECT
public:
    static constexpr qint64 _MAX_PAYLOAD_BYTES = 131072;
    static constexpr int _MAX_REDIRECTS = 5;
    // Deepest nesting accepted in the document, checked before the parser runs.
    static constexpr int _MAX_NESTING_DEPTH = 64;

    explicit SupportersFetchThread(SupportersSource source = SupportersSource::current(), QObject* parent = nullptr);
    ~SupportersFetchThread() override;

    // Entered in the process-wide shutdown list, so that a fetch still running when the event
    // loop has ended is stopped and joined with the other threads. Call before start().
    void register_for_shutdown();

    struct FetchOutcome {
        SupportersPayload payload;
        bool interrupted = false;
    };
    // The whole download over every address, on the calling thread. `interrupted` is asked before
    // each address and while waiting for data; when it answers true nothing is delivered.
    static FetchOutcome _fetch(const SupportersSource& source, const std::function<bool()>& interrupted);

Q_SIGNALS:
    void finished_with_payload(const velmoran::SupportersPayload& payload);

protected:
    void run() override;

private:
    SupportersSource _source;
    std::shared_ptr<std::atomic<bool>> _stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<shutdown::Registration> _registration;
};

// Every fetch thread that has been started and has not finished yet, also past the page that
// started it: a running thread is never destroyed, it is deleted once it has finished.
QSet<SupportersFetchThread*>& _ACTIVE_SUPPORTER_THREADS();

// The names a supporters document yields, in document order, at most one per element of its first
// 200 "supporters" elements.
QStringList _supporter_names_from_payload(const json::Json& payload);

// The donation page: two outgoing buttons, the supporters card and the impact panel.
class DonatePage : public QWidget {
    Q_OBJECT
public:
    static constexpr int _WIDE_MIN_WIDTH = 880;
    static constexpr int _COMPACT_BELOW_WIDTH = 840;
    static constexpr int _FIRST_COMPACT_BELOW_WIDTH = 860;
    static constexpr int _ACTION_TEXT_PADDING = 38;
    static constexpr int _ACTION_SPACING = 12;
    static constexpr int _JOKE_COUNT = 10;

    explicit DonatePage(QWidget* parent = nullptr);
    ~DonatePage() override;

    // Asks a running fetch to stop and waits for it up to `deadline_ms`. Answers whether no fetch
    // is left running; one that is still running finishes on its own and delivers nothing.
    bool shutdown_workers(int deadline_ms = 5000);

    void retranslate_ui();

    // Undecided until the first resize, then whether the page is stacked.
    std::optional<bool> compact_layout() const { return _compact_layout; }
    const QStringList& supporter_names() const { return _supporter_names; }
    bool fetch_running() const;

    // The settings' joke seed as a whole number: missing, empty or unreadable is 0.
    static qint64 _joke_seed(const json::Json& settings);
    // Which of the ten joke keys a seed shows (1 to 10); depends on nothing but the seed.
    static int _joke_number_for_seed(qint64 seed);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void _build_ui();
    void _fetch_supporters();
    void _handle_supporters_payload(const SupportersPayload& payload);
    void _refresh_supporters_body();
    QStringList _fallback_jokes() const;
    QString _fallback_joke() const;
    void _apply_layout_mode(int width);
    void _reflow_action_buttons();
    void _schedule_fit();
    void _fit_text();
    void _open_donate_url();
    void _open_buy_me_a_coffee_url();

    QPointer<SupportersFetchThread> _supporters_thread;
    QStringList _supporter_names;
    std::optional<bool> _compact_layout;
    bool _fit_scheduled = false;
    bool _fitting_active = false;
    bool _reflow_scheduled = false;

    QWidget* _content_container = nullptr;
    QBoxLayout* _content_layout = nullptr;
    QFrame* _hero_panel = nullptr;
    QLabel* _title = nullptr;
    QLabel* _description = nullptr;
    QWidget* _actions = nullptr;
    QBoxLayout* _actions_layout = nullptr;
    QPushButton* _donate_button = nullptr;
    QPushButton* _coffee_button = nullptr;
    QLabel* _supporters_title = nullptr;
    QLabel* _supporters_body = nullptr;
    QLabel* _impact_title = nullptr;
    QLabel* _impact_body = nullptr;
};

} // namespace velmoran

Q_DECLARE_METATYPE(velmoran::SupportersPayload)
