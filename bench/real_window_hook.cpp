// A library that bench_real_window loads into the real program (LD_PRELOAD of build/bin/velmoran)
// and that is no part of the program itself: the program is started as a user starts it, and this
// library adds, once its main window is shown,
//   - a heartbeat: a 10 ms timer on the GUI thread that reports every gap over 50 ms (or over
//     VELMORAN_BENCH_GAP_MS, to see how close the rest come) between two of its firings
//     ("@bench gap <ms> <end>"), so that the stalls are read from the program itself;
//   - a script on standard input, one command a line, each answered once its result is there
//     ("@bench done <command> <start> <end> [detail]"). Times are milliseconds since the hook
//     started, on the monotonic clock.
// Commands:
//   ready                      the workspace of the open project is loaded and idle
//   type <text>                types the text into the workspace search field, a key each 150 ms
//   results <query>            the exact-search results of that query are shown
//   open <source id> <page>    opens the source in the viewer as a search result does
//   copy <page> <text>         the viewer copies that text from that page; done when it is stored
//                              or asks for its page ("prompt", then answered without a page); the
//                              detail adds when its printed page was known ("page after <ms>"),
//                              that is when the assistant handed the copy to be stored
//   close                      closes the viewer
//   history                    brings the workspace's citation history tab to the front
//   shot <path>                saves a PNG of the main window
//   settle <ms>                waits
//   quit                       ends the program
// With VELMORAN_BENCH_STACKS=<file> set, a watcher thread interrupts every thread every 5 ms
// while a beat is over 20 ms late and notes where each stands; every gap then writes those stacks
// to the file as module and offset lines (`addr2line` or the symbol names make them readable),
// because a gap made of many short events shows in no single slow handler, and a GUI thread that
// waits shows only what it waits in.

#include "ui/clipboard_assistant.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/page_number_dialog.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/main_window.h"
#include "ui/pages/project_view.h"
#include "ui/startup.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <execinfo.h>
#include <functional>
#include <memory>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace velmoran;

namespace {

QElapsedTimer g_clock;

double now_ms()
{
    return double(g_clock.nsecsElapsed()) / 1e6;
}

void say(const QString& line)
{
    std::fprintf(stdout, "@bench %s\n", qPrintable(line));
    std::fflush(stdout);
}

// ---- Stacks of every thread while a beat is late ----

constexpr int STACK_DEPTH = 48;
constexpr int STACK_SLOTS = 8192;

struct StackSample {
    std::atomic<bool> filled{false};
    double at = 0.0;
    pid_t tid = 0;
    int depth = 0;
    void* frames[STACK_DEPTH];
};

StackSample g_samples[STACK_SLOTS];
std::atomic<int> g_sample_count{0};
std::atomic<double> g_beat_at{0.0};
pid_t g_gui_tid = 0;
pid_t g_watch_tid = 0;
FILE* g_stack_file = nullptr;

void note_stack(int)
{
    const int slot = g_sample_count.fetch_add(1, std::memory_order_acq_rel);
    if (slot >= STACK_SLOTS)
        return;
    StackSample& sample = g_samples[slot];
    sample.at = double(g_clock.nsecsElapsed()) / 1e6;
    sample.tid = pid_t(syscall(SYS_gettid));
    sample.depth = backtrace(sample.frames, STACK_DEPTH);
    sample.filled.store(true, std::memory_order_release);
}

void forget_stacks()
{
    const int count = std::min(g_sample_count.load(std::memory_order_acquire), STACK_SLOTS);
    for (int i = 0; i < count; ++i)
        g_samples[i].filled.store(false, std::memory_order_relaxed);
    g_sample_count.store(0, std::memory_order_release);
}

void start_stack_watch(const char* path)
{
    // Runs of one bench share the file, each after the other.
    g_stack_file = std::fopen(path, "a");
    if (!g_stack_file)
        return;
    std::fprintf(g_stack_file, "process %d\n", int(getpid()));
    // backtrace loads its unwinder on first use, which is no work for a signal handler.
    void* warm[4];
    backtrace(warm, 4);
    g_gui_tid = pid_t(syscall(SYS_gettid));
    struct sigaction action {};
    action.sa_handler = note_stack;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGRTMIN + 5, &action, nullptr);
    // The GUI thread is sampled, and every other thread with it: a GUI thread that waits shows
    // what it waits in, and the others show who holds it.
    std::thread([] {
        g_watch_tid = pid_t(syscall(SYS_gettid));
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (now_ms() - g_beat_at.load() <= 20.0)
                continue;
            const QDir tasks(QStringLiteral("/proc/self/task"));
            for (const QString& name : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                const pid_t tid = pid_t(name.toInt());
                if (tid > 0 && tid != g_watch_tid)
                    syscall(SYS_tgkill, getpid(), tid, SIGRTMIN + 5);
            }
        }
    }).detach();
}

// Writes the samples of a gap that ended now, the GUI thread's marked, and forgets all samples.
void write_stacks(double gap_ms, double end)
{
    if (!g_stack_file) {
        forget_stacks();
        return;
    }
    const int count = std::min(g_sample_count.load(std::memory_order_acquire), STACK_SLOTS);
    std::fprintf(g_stack_file, "gap %.1f %.1f samples %d\n", gap_ms, end, count);
    for (int i = 0; i < count; ++i) {
        const StackSample& sample = g_samples[i];
        if (!sample.filled.load(std::memory_order_acquire))
            continue;
        std::fprintf(g_stack_file, "sample %.1f tid %d%s\n", sample.at, int(sample.tid),
                     sample.tid == g_gui_tid ? " gui" : "");
        for (int f = 1; f < sample.depth; ++f) {
            Dl_info info{};
            if (dladdr(sample.frames[f], &info) && info.dli_fname) {
                const auto offset = reinterpret_cast<char*>(sample.frames[f]) - reinterpret_cast<char*>(info.dli_fbase);
                std::fprintf(g_stack_file, "  %s 0x%lx %s\n", info.dli_fname, static_cast<unsigned long>(offset),
                             info.dli_sname ? info.dli_sname : "?");
            }
        }
    }
    std::fflush(g_stack_file);
    forget_stacks();
}

class Script : public QObject {
public:
    explicit Script(MainWindow& window) : _window(&window)
    {
        _beat.setTimerType(Qt::PreciseTimer);
        _beat.setInterval(10);
        connect(&_beat, &QTimer::timeout, this, [this] {
            const double now = now_ms();
            g_beat_at.store(now);
            if (now - _last_beat > _gap_ms) {
                say(QStringLiteral("gap %1 %2").arg(now - _last_beat, 0, 'f', 1).arg(now, 0, 'f', 1));
                write_stacks(now - _last_beat, now);
            } else {
                forget_stacks();
            }
            _last_beat = now;
        });
        if (const char* gap = std::getenv("VELMORAN_BENCH_GAP_MS"))
            _gap_ms = std::max(10.0, std::atof(gap));
        _last_beat = now_ms();
        g_beat_at.store(_last_beat);
        if (const char* path = std::getenv("VELMORAN_BENCH_STACKS"))
            start_stack_watch(path);
        _beat.start();
        _input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(_input, &QSocketNotifier::activated, this, [this] { _read(); });
        _poll.setInterval(5);
        connect(&_poll, &QTimer::timeout, this, [this] { _check(); });
        say(QStringLiteral("hello"));
    }

private:
    void _read()
    {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            _input->setEnabled(false);
            return;
        }
        _pending += QByteArray(buffer, int(got));
        _next();
    }

    void _next()
    {
        if (_waiting || !_pending.contains('\n'))
            return;
        const qsizetype end = _pending.indexOf('\n');
        const QString line = QString::fromUtf8(_pending.left(end)).trimmed();
        _pending.remove(0, end + 1);
        _run(line);
    }

    // Answers the command once `done` holds, checked every 5 ms.
    void _wait(const QString& command, std::function<bool()> done, std::function<QString()> detail = {})
    {
        _waiting = true;
        _command = command;
        _started = now_ms();
        _done = std::move(done);
        _detail = std::move(detail);
        _poll.start();
        _check();
    }

    void _check()
    {
        if (!_waiting || !_done())
            return;
        _poll.stop();
        _waiting = false;
        const QString detail = _detail ? _detail() : QString();
        say(QStringLiteral("done %1 %2 %3 %4").arg(_command).arg(_started, 0, 'f', 1).arg(now_ms(), 0, 'f', 1).arg(detail));
        QTimer::singleShot(0, this, [this] { _next(); });
    }

    SplitPDFViewer* _split() const { return _window ? _window->findChild<SplitPDFViewer*>() : nullptr; }

    void _run(const QString& line)
    {
        const QString verb = line.section(QLatin1Char(' '), 0, 0);
        const QString rest = line.section(QLatin1Char(' '), 1);
        ProjectView* view = _window ? _window->project_view : nullptr;
        if (verb == QLatin1String("ready")) {
            _wait(verb, [view] {
                return view && view->isVisible() && !view->sources_loading() && !view->_all_sources.empty()
                       && view->running_workers().isEmpty();
            });
        } else if (verb == QLatin1String("type")) {
            view->search_input->activateWindow();
            view->search_input->setFocus(Qt::OtherFocusReason);
            auto typed = std::make_shared<int>(0);
            const QString text = rest;
            auto* keys = new QTimer(this);
            keys->setInterval(150);
            connect(keys, &QTimer::timeout, this, [keys, typed, text, view] {
                if (*typed >= text.size()) {
                    keys->stop();
                    keys->deleteLater();
                    return;
                }
                const QString key = text.mid(*typed, 1);
                QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : view->search_input;
                const int code = key.at(0).isLetter() ? Qt::Key_A + (key.at(0).toUpper().unicode() - 'A')
                                                      : key.at(0).unicode();
                QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, code, Qt::NoModifier, key));
                QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, code, Qt::NoModifier, key));
                ++*typed;
            });
            keys->start();
            _wait(verb, [typed, text, view] { return *typed >= text.size() && view->search_input->text() == text; });
        } else if (verb == QLatin1String("results")) {
            const QString query = rest;
            _wait(verb,
                  [view, query] {
                      return view->_last_search_query == query && view->search_results_panel->isVisible()
                             && view->_search_results_rendered_count > 0;
                  },
                  [view] { return QString::number(view->_search_results_rendered_count); });
        } else if (verb == QLatin1String("open")) {
            const qint64 source = rest.section(QLatin1Char(' '), 0, 0).toLongLong();
            const int page = rest.section(QLatin1Char(' '), 1, 1).toInt();
            Q_EMIT view->search_result_requested(source, page);
            _wait(verb, [this] {
                SplitPDFViewer* split = _split();
                return split && split->isVisible() && split->primary_viewer && split->primary_viewer->page_count > 0;
            });
        } else if (verb == QLatin1String("copy")) {
            const int page = rest.section(QLatin1Char(' '), 0, 0).toInt();
            const QString text = rest.section(QLatin1Char(' '), 1);
            auto* assistant = _window->findChild<ClipboardAssistant*>();
            PDFViewer* viewer = _split()->primary_viewer;
            auto stored = std::make_shared<bool>(false);
            auto prompted = std::make_shared<bool>(false);
            // The page is known when the copy goes to the store worker; a fine timer of its own
            // sees that moment, which the store's own time would otherwise hide.
            const double copied_at = now_ms();
            auto page_known = std::make_shared<std::optional<double>>();
            auto watch = std::make_shared<QTimer>();
            watch->setInterval(1);
            connect(watch.get(), &QTimer::timeout, this, [assistant, page_known, watch_ptr = watch.get()] {
                if (assistant->pending_store_count() > 0 || assistant->page_number_dialog()) {
                    *page_known = now_ms();
                    watch_ptr->stop();
                }
            });
            watch->start();
            auto connection = std::make_shared<QMetaObject::Connection>();
            *connection = connect(assistant, &ClipboardAssistant::citation_added, this, [stored, connection] {
                *stored = true;
                QObject::disconnect(*connection);
            });
            Q_EMIT viewer->copy_event(text, page, viewer->get_source_id().value_or(0), viewer->get_project_id().value_or(0), page);
            _wait(
                verb,
                [assistant, stored, prompted] {
                    // The page is asked for: that is the answer the copy gives the user.
                    if (assistant->page_number_dialog() && !*prompted) {
                        *prompted = true;
                        return true;
                    }
                    return *stored;
                },
                [assistant, prompted, page_known, watch, copied_at] {
                    watch->stop();
                    const QString page = *page_known ? QStringLiteral(", page after %1").arg(**page_known - copied_at, 0, 'f', 1)
                                                     : QString();
                    if (*prompted) {
                        QPointer<PageNumberDialog> dialog = assistant->page_number_dialog();
                        QTimer::singleShot(0, [dialog] {
                            if (dialog)
                                dialog->accept();
                        });
                        return QStringLiteral("prompt") + page;
                    }
                    return QStringLiteral("stored") + page;
                });
        } else if (verb == QLatin1String("close")) {
            SplitPDFViewer* split = _split();
            Q_EMIT split->close_requested();
            _wait(verb, [split, view] { return !split->isVisible() && view->isVisible(); });
        } else if (verb == QLatin1String("history")) {
            // A narrow window folds the side panel away: it is opened as the user opens it.
            if (!view->side_panel_frame->isVisible() && view->side_panel_toggle_button->isVisible())
                view->side_panel_toggle_button->click();
            view->side_panel_tabs->setCurrentWidget(view->citation_history_panel);
            _wait(verb, [view] { return view->citation_history_panel->isVisible() && !view->citation_history_panel->card_slices_pending(); });
        } else if (verb == QLatin1String("shot")) {
            const QString path = rest;
            _wait(verb, [] { return true; }, [this, path] {
                return _window->grab().save(path) ? path : QStringLiteral("failed");
            });
        } else if (verb == QLatin1String("settle")) {
            const double until = now_ms() + rest.toDouble();
            _wait(verb, [until] { return now_ms() >= until; });
        } else if (verb == QLatin1String("quit")) {
            say(QStringLiteral("done quit %1 %1").arg(now_ms(), 0, 'f', 1));
            ::_exit(0);
        } else {
            say(QStringLiteral("unknown %1").arg(line));
            QTimer::singleShot(0, this, [this] { _next(); });
        }
    }

    QPointer<MainWindow> _window;
    QTimer _beat;
    QTimer _poll;
    double _last_beat = 0.0;
    double _gap_ms = 50.0;
    QSocketNotifier* _input = nullptr;
    QByteArray _pending;
    bool _waiting = false;
    QString _command;
    double _started = 0.0;
    std::function<bool()> _done;
    std::function<QString()> _detail;
};

// Runs when the library is loaded, before the program's main: the start sequence calls the hook
// once its window is shown.
const bool installed = [] {
    g_clock.start();
    startup::_main_window_shown_hook() = [](MainWindow& window) { new Script(window); };
    return true;
}();

} // namespace
