// Cost of the search window's 900 ms poll of the selected model, and whether the window's thread
// stalls while another thread verifies a large model.
//
//   bench_semantic_model_poll [rounds] [large_mib]
//
// Runs on the offscreen platform in a fresh temporary storage root. First the shown window's own
// cost over one idle second (its poll timer stopped) is measured. The balanced model is one
// 64 MiB file: installed and recorded as verified ("ready"), then with one byte changed at the
// same size ("broken"; the first probe hashes it and fails, later ones answer from the remembered
// failure). For each, `rounds` (200) polls are timed: the whole round trip (probe and lock check
// on a pool thread, the answer compared on the window's thread), the window thread's CPU time of
// it, and the probe with its lock check alone. Then the other model is one `large_mib` (1024) MiB
// file whose digest it does not match, verified by another thread from start to end while the
// shown window polls every 900 ms and 20 times more between; a 1 ms timer on the window's thread
// records the longest gap between its ticks, and every event the window's thread handles is timed:
// its wall time, and the part of it the thread spent neither running nor waiting for a processor
// (blocked, from the scheduler's statistics), which a machine shared with other work leaves alone.
// The same loop without the verification gives the baseline. For comparison, one probe made on
// the window's thread during such a verification is timed too.

#include "bench_timing.h"
#include "core/i18n.h"
#include "core/project_manager.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_manifest.h"
#include "database/db_manager.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

using namespace velmoran;

namespace {

// Running and runnable-but-waiting nanoseconds of the calling thread so far.
std::pair<qint64, qint64> scheduler_times()
{
    QFile file(QStringLiteral("/proc/thread-self/schedstat"));
    if (!file.open(QIODevice::ReadOnly))
        return {0, 0};
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    return {fields.value(0).toLongLong(), fields.value(1).toLongLong()};
}

// Times every top-level event of the window's thread while `measuring`.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool measuring = false;
    qint64 longest_event_ns = 0;
    qint64 longest_blocked_ns = 0;

    void reset()
    {
        longest_event_ns = 0;
        longest_blocked_ns = 0;
    }

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (!measuring || _depth > 0)
            return QApplication::notify(receiver, event);
        ++_depth;
        const auto [run_before, wait_before] = scheduler_times();
        QElapsedTimer clock;
        clock.start();
        const bool result = QApplication::notify(receiver, event);
        const qint64 wall = clock.nsecsElapsed();
        const auto [run_after, wait_after] = scheduler_times();
        --_depth;
        longest_event_ns = std::max(longest_event_ns, wall);
        longest_blocked_ns = std::max(longest_blocked_ns, wall - (run_after - run_before) - (wait_after - wait_before));
        return result;
    }

private:
    int _depth = 0;
};

constexpr auto E5 = SemanticModelCode::E5L_QINT8;
constexpr auto BGE = SemanticModelCode::BGEM3_FP32;

SemanticArtifactSpec one_file(const QString& name, qint64 size, const QString& sha256)
{
    return SemanticArtifactSpec(name, name, {QStringLiteral("https://127.0.0.1:9/bench/") + name}, size, sha256);
}

// The balanced model as one file of `size` random bytes, installed and recorded as verified.
QString install_ready_model(const SemanticInstallManager& installer, qint64 size)
{
    const QString folder = installer.model_path(E5);
    QDir().mkpath(folder);
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(57);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / int(sizeof(quint32)));
    const QString path = QDir(folder).filePath(QStringLiteral("model.onnx"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != size)
        return {};
    file.close();
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toUpper());
    replace_model_artifacts_for_testing(E5, {one_file(QStringLiteral("model.onnx"), size, digest)});
    semantic_install::record_verification(installer.paths(), E5, folder);
    semantic_install::write_state(installer.paths(), E5, SemanticInstallState::READY);
    return path;
}

struct PollFigures {
    bench::Timing round_trip;
    bench::Timing probe;
};

PollFigures time_polls(SemanticSearchDialog& dialog, const SemanticInstallManager& installer, int rounds)
{
    PollFigures figures;
    figures.round_trip = bench::median_ms(rounds, [&] {
        dialog._poll_component_state();
        while (dialog._poll_in_flight)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    });
    figures.probe = bench::median_ms(rounds, [&] {
        installer.probe(E5);
        semantic_component_operation_active(installer.paths(), E5);
    });
    return figures;
}

void print_polls(const char* name, const PollFigures& figures)
{
    std::printf("  %-34s round trip %.3f ms wall, %.3f ms window-thread cpu; probe + lock check %.3f ms\n", name,
                figures.round_trip.wall, figures.round_trip.cpu, figures.probe.wall);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir root;
    qputenv("VELMORAN_HOME", root.path().toLocal8Bit());
    TimedApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 200;
    const qint64 large = (argc > 2 ? std::max<qint64>(1, QString::fromLocal8Bit(argv[2]).toLongLong()) : 1024) << 20;

    DatabaseManager::initialize_schema();
    for (const QString& dir : get_paths().runtime_directories())
        QDir().mkpath(dir);
    const qint64 project = ProjectManager::create_project(QStringLiteral("Bench"), QString(), QStringLiteral("apa7"));
    I18n::instance().load(QStringLiteral("en"));
    ThemeManager::apply_theme(app);
    const SemanticInstallManager installer;
    const QString model_file = install_ready_model(installer, qint64(64) << 20);
    if (model_file.isEmpty()) {
        std::fprintf(stderr, "could not write the model file\n");
        return 1;
    }

    SemanticSearchDialog dialog(project);
    dialog._component_state_timer->stop();
    dialog.show();
    QCoreApplication::processEvents();
    dialog._component_state_timer->stop();
    while (dialog._poll_in_flight)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    {
        // What the shown window costs its thread when nothing happens, polls aside.
        const double cpu_start = bench::thread_cpu_ms();
        QEventLoop idle;
        QTimer::singleShot(1000, &idle, &QEventLoop::quit);
        idle.exec();
        std::printf("idle shown window, timer stopped: %.1f ms window-thread cpu in 1000 ms\n",
                    bench::thread_cpu_ms() - cpu_start);
    }
    std::printf("900 ms poll of the selected model (64 MiB), median of %d\n", rounds);
    print_polls("ready model:", time_polls(dialog, installer, rounds));

    {
        QFile file(model_file);
        file.open(QIODevice::ReadWrite);
        file.seek(1000);
        file.putChar('\x5a');
    }
    const qint64 hashed_before = semantic_install::hashed_bytes();
    const bench::Timing first = bench::median_ms(1, [&] { installer.probe(E5); });
    const qint64 hashed_first = semantic_install::hashed_bytes() - hashed_before;
    dialog._refresh_state();
    print_polls("broken model after its first probe:", time_polls(dialog, installer, rounds));
    std::printf("  (first probe of the broken model: %.1f ms, %lld bytes hashed; later polls hashed %lld bytes)\n",
                first.wall, static_cast<long long>(hashed_first),
                static_cast<long long>(semantic_install::hashed_bytes() - hashed_before - hashed_first));

    // The other model as one large file whose digest it does not match: hashed to its end.
    const QString other_folder = installer.model_path(BGE);
    QDir().mkpath(other_folder);
    {
        QFile big(QDir(other_folder).filePath(QStringLiteral("model.onnx")));
        big.open(QIODevice::WriteOnly);
        big.resize(large);
    }
    replace_model_artifacts_for_testing(BGE, {one_file(QStringLiteral("model.onnx"), large, QString(64, 'A'))});
    const auto verify_other = [&](std::atomic<bool>& running) {
        running = true;
        const qint64 start = semantic_install::hashed_bytes();
        std::thread other([&running, &installer] {
            installer.verify_model(BGE);
            semantic_install::forget_failed_verification(installer.paths(), BGE);
            running = false;
        });
        while (semantic_install::hashed_bytes() == start && running)
            std::this_thread::yield();
        return other;
    };

    std::atomic<bool> running{false};
    // Runs the window with its 900 ms timer and extra polls until `until` answers false.
    const auto watch = [&](const std::function<bool()>& until) {
        dialog._component_state_timer->start();
        QElapsedTimer gap_clock;
        gap_clock.start();
        qint64 longest_gap_ns = 0;
        qint64 last_tick = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = gap_clock.nsecsElapsed();
            longest_gap_ns = std::max(longest_gap_ns, now - last_tick);
            last_tick = now;
        });
        QTimer extra_polls;
        QObject::connect(&extra_polls, &QTimer::timeout, &dialog, &SemanticSearchDialog::_poll_component_state);
        extra_polls.start(45);
        app.reset();
        app.measuring = true;
        last_tick = gap_clock.nsecsElapsed();
        ticker.start(1);
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (!until())
                loop.quit();
        });
        check.start(5);
        loop.exec();
        app.measuring = false;
        ticker.stop();
        extra_polls.stop();
        dialog._component_state_timer->stop();
        while (dialog._poll_in_flight)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        std::printf("  longest gap between 1 ms ticks %.2f ms; longest event %.2f ms, of it blocked %.2f ms\n",
                    double(longest_gap_ns) / 1e6, double(app.longest_event_ns) / 1e6,
                    double(app.longest_blocked_ns) / 1e6);
    };

    QElapsedTimer verification_clock;
    verification_clock.start();
    std::thread other = verify_other(running);
    std::printf("while another thread verifies a %lld MiB model, polls every 900 ms and every 45 ms:\n",
                static_cast<long long>(large >> 20));
    watch([&] { return running.load(); });
    other.join();
    const qint64 verification_ms = verification_clock.elapsed();
    std::printf("  (the verification took %lld ms)\n", static_cast<long long>(verification_ms));
    std::printf("baseline, the same loop for as long without a verification:\n");
    QElapsedTimer baseline;
    baseline.start();
    watch([&] { return baseline.elapsed() < verification_ms; });

    other = verify_other(running);
    const bench::Timing blocked = bench::median_ms(1, [&] { installer.probe(E5); });
    other.join();
    std::printf("  for comparison, one probe on the window's thread during that verification: %.0f ms\n",
                blocked.wall);
    return 0;
}
