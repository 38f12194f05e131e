// Time from the start of the desktop start sequence to the main window's first paint.
//
//   bench_startup_first_paint [rounds]
//
// Seeds a storage root with 200 projects, the active one holding 300 sources, with onboarding
// done. Each round then runs the real primary start sequence in this process (storage, logging,
// settings, language, theme, schema, index clean-up, the main window with its sidebar and the
// active project's workspace) and stops the clock at the first paint event the main window
// receives; the window is then closed, which ends the sequence. The first round warms the caches
// and is reported apart; the median and slowest of the others are the warm figures.

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/single_instance.h"
#include "database/db_manager.h"
#include "fixtures/responsiveness_fixture.h"
#include "ui/main_window.h"
#include "ui/startup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmoran;

namespace {

QElapsedTimer clock_since_start;
double first_paint_ms = -1.0;

// Watches for the main window's first paint, then closes it, which ends the start sequence.
class FirstPaintProbe : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && first_paint_ms < 0) {
            auto* widget = qobject_cast<QWidget*>(watched);
            MainWindow* window = widget ? qobject_cast<MainWindow*>(widget->window()) : nullptr;
            if (window) {
                first_paint_ms = clock_since_start.nsecsElapsed() / 1e6;
                QTimer::singleShot(0, window, [window] { window->close(); });
            }
        }
        return false;
    }
};

void install_probe()
{
    auto* probe = new FirstPaintProbe;
    probe->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(probe);
}

void seed()
{
    DatabaseManager::initialize_schema();
    const qint64 active = test::responsiveness::make_projects(200, 300);
    DatabaseManager::close();
    update_settings([active](SettingsRecord& settings) {
        settings["onboarding_done"] = true;
        settings["active_project_id"] = active;
        settings["language"] = "en";
    });
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 6;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("VELMORAN_HOME", home.path().toLocal8Bit());
    qAddPreRoutine(install_probe);
    {
        int seed_argc = 1;
        QCoreApplication seed_app(seed_argc, argv);
        seed();
    }

    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round) {
        first_paint_ms = -1.0;
        SingleInstanceCoordinator coordinator(get_paths().root_dir);
        if (!coordinator.acquire().is_primary) {
            std::fprintf(stderr, "could not become the primary instance\n");
            return 1;
        }
        clock_since_start.start();
        const int code = startup::_run_primary({QString::fromLocal8Bit(argv[0])}, coordinator);
        coordinator.close();
        if (code != 0 || first_paint_ms < 0) {
            std::fprintf(stderr, "round %d: exit code %d, first paint %.1f ms\n", round, code, first_paint_ms);
            return 1;
        }
        samples.push_back(first_paint_ms);
    }
    std::printf("first round (cold caches): %.1f ms\n", samples.front());
    std::vector<double> warm(samples.begin() + 1, samples.end());
    std::sort(warm.begin(), warm.end());
    std::printf("warm rounds: %zu, median %.1f ms, slowest %.1f ms\n", warm.size(), warm[warm.size() / 2],
                warm.back());
    return 0;
}
