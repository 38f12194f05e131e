// The workspace's index status strip follows the process-wide build coordinator.
#include "support/temp_storage.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/semantic_index_status.h"
#include "ui/main_window_fixture.h"
#include "ui/offscreen_screens.h"
#include "ui/pages/project_view.h"
#include "ui/theme.h"

#include "core/project_manager.h"
#include "core/semantic_index_coordinator.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QVBoxLayout>

#include <atomic>

using namespace velmoran;
using namespace velmoran::test;

namespace {

const QRect WIDE(0, 0, 2560, 1440);

} // namespace

class TestProjectViewIndexStatus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        DatabaseManager::initialize_schema();
    }

    void strip_shows_the_shown_projects_build_and_cancels_it()
    {
        // One report, then the build waits for its cancel flag like the builder's cancellation points.
        QSemaphore go_on;
        // Atomic because the build sets it on the coordinator's thread while the test polls it on
        // the GUI thread.
        std::atomic<bool> saw_cancel{false};
        SemanticIndexCoordinator& coordinator = get_semantic_index_coordinator();
        coordinator.set_build_function([&](qint64, const QString&, const auto& progress, const auto& cancel) {
            go_on.acquire();
            progress(QStringLiteral("extracting"), 1, 4, QStringLiteral("Field report 1"));
            while (!cancel())
                QThread::msleep(5);
            saw_cancel = true;
            throw Error(QStringLiteral("Semantic search was cancelled."));
            // Never reached, but it makes the lambda return JSON: with the throw alone its return
            // type would be deduced as void.
            return nlohmann::ordered_json();
        });
        const qint64 shown = add_project(QStringLiteral("Shown"), QStringLiteral("2026-01-01 10:00:00"), 2);
        const qint64 other = add_project(QStringLiteral("Other"), QStringLiteral("2026-01-02 10:00:00"), 2);

        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* view = new ProjectView(&host);
        layout->addWidget(view);
        host.resize(1500, 900);
        host.show();
        view->set_project(ProjectManager::get_project(shown));
        SemanticIndexStatusStrip* strip = view->semantic_index_status;
        QVERIFY(strip->isHidden());

        // Another project's build leaves the strip alone.
        QVERIFY(coordinator.submit(other, QStringLiteral("E5L_QINT8")));
        // Delivers queued notifications first, so the hidden check would catch a strip that
        // reacted to the wrong project.
        QApplication::processEvents();
        QVERIFY(strip->isHidden());
        QVERIFY(coordinator.submit(shown, QStringLiteral("BGEM3_FP32")));
        QVERIFY(!strip->isHidden()); // queued behind the other build
        QCOMPARE(strip->detail_label->full_text(), model_spec(SemanticModelCode::BGEM3_FP32).display_name);
        QVERIFY(coordinator.cancel(other));
        // Cancelling does not wake a build that waits on the semaphore. This release lets it
        // report, find its cancel flag set and throw, which frees the coordinator for the shown
        // project's build.
        go_on.release();
        QTRY_VERIFY(saw_cancel.load());
        saw_cancel = false;

        // Lets the shown project's build run. Its report of step 1 of 4 gives the 25% and the
        // bar's value 1 of maximum 4 below.
        go_on.release();
        QTRY_COMPARE(strip->detail_label->full_text(), QStringLiteral("Reading sources - Field report 1"));
        QCOMPARE(strip->metric_label->text(), QStringLiteral("25%"));
        QCOMPARE(strip->progress_bar->value(), 1);
        QCOMPARE(strip->progress_bar->maximum(), 4);
        if (const QString shots = qEnvironmentVariable("VELMORAN_SHOTS_DIR"); !shots.isEmpty())
            host.grab().save(QDir(shots).filePath(QStringLiteral("workspace_index_strip_running.png")));
        QCOMPARE(strip->layout_mode(), QStringLiteral("wide"));
        // A narrow workspace gives the strip two rows and a taller status row. How narrow depends on
        // what else the status row shows (the sources' exact-search indexing reports there too), so
        // the workspace narrows until the strip has less than its one-row width.
        for (int width = 900; width >= 500 && strip->width() >= 560; width -= 20) {
            host.resize(width, 900);
            // Runs the event loop so that the new layout is in place before the loop reads the
            // strip's width again.
            QTest::qWait(20);
        }
        // The loop also ends at its floor of 500, so this tells a strip that became narrow from
        // one that never did.
        QVERIFY2(strip->width() < 560, qPrintable(QString::number(strip->width())));
        QTRY_COMPARE_WITH_TIMEOUT(strip->layout_mode(), QStringLiteral("compact"), 15000);
        QTRY_VERIFY(strip->height() >= 102);
        QVERIFY(strip->cancel_button->isVisible());
        if (const QString shots = qEnvironmentVariable("VELMORAN_SHOTS_DIR"); !shots.isEmpty())
            host.grab().save(QDir(shots).filePath(QStringLiteral("workspace_index_strip_compact.png")));
        host.resize(1500, 900);
        QTRY_COMPARE_WITH_TIMEOUT(strip->layout_mode(), QStringLiteral("wide"), 15000);

        QTest::mouseClick(strip->cancel_button, Qt::LeftButton);
        QCOMPARE(coordinator.snapshot(shown)->state, SemanticIndexJobState::CANCELLING);
        QCOMPARE(strip->title_label->full_text(), I18n::instance().t(QStringLiteral("semantic_operation_cancelling")));
        QCOMPARE(strip->progress_bar->value(), 1); // the bar holds its place while the build stops
        QTRY_VERIFY(strip->isHidden());
        QCOMPARE(coordinator.snapshot(shown)->state, SemanticIndexJobState::CANCELLED);
        QVERIFY(coordinator.shutdown(5000));
        // The coordinator outlives this method and the build function refers to its locals, so the
        // function is taken out once the shutdown has ended the builds.
        coordinator.set_build_function({});
    }
};

int main(int argc, char** argv)
{
    // Declared first so that it is destroyed last, after the application and the test that use its
    // files.
    velmoran::test::TemporaryStorageRoot storage;
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Wide"), WIDE}});
    QApplication app(argc, argv);
    TestProjectViewIndexStatus test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_project_view_index_status.moc"
