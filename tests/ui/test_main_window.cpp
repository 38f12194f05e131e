// The main window as it stands before its shell: the workspace is its central widget, shows the
// stored active project, and the close pass stops the workspace's workers before it asks to exit.

#include "config/config_manager.h"
#include "core/citation_test_db.h"
#include "core/i18n.h"
#include "core/project_manager.h"
#include "support/temp_storage.h"
#include "ui/main_window.h"
#include "ui/pages/project_view.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

using namespace velmoran;
using namespace velmoran::test;

class TestMainWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void init() { reset_citation_database(); }

    void shows_the_stored_active_project_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("active project") << true;
        QTest::newRow("none") << false;
    }

    void shows_the_stored_active_project()
    {
        QFETCH(bool, stored);
        const qint64 id = ProjectManager::create_project(QStringLiteral("Harbours"), QString(), QStringLiteral("APA7"),
                                                         QStringLiteral("en"));
        ProjectManager::set_active_project(stored ? std::optional<qint64>(id) : std::nullopt);
        MainWindow window(load_settings(), false);
        QCOMPARE(window.centralWidget(), window.project_view);
        if (stored) {
            QVERIFY(window.project_view->current_project);
            QCOMPARE(window.project_view->current_project->id, id);
            QCOMPARE(window.project_view->project_title_label->text(), QStringLiteral("Harbours"));
        } else {
            QVERIFY(!window.project_view->current_project);
            QCOMPARE(window.project_view->project_title_label->text(), I18n::instance().t(QStringLiteral("project_library")));
        }
    }

    void closing_stops_the_workers_before_asking_to_exit()
    {
        MainWindow window(load_settings(), false);
        QThread* worker = QThread::create([] {
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(5);
            QThread::msleep(50);
        });
        window.project_view->_track_thread(window.project_view->_import_threads, worker);
        worker->start();
        bool finished_at_exit = false;
        int exits = 0;
        connect(&window, &MainWindow::exit_requested, this, [&] {
            finished_at_exit = worker->isFinished();
            ++exits;
        });
        window.show();
        window.close();
        QCOMPARE(exits, 1);
        QVERIFY(finished_at_exit);
        QVERIFY(window.project_view->_workers_shutting_down());
        window.close();
        QCOMPARE(exits, 1);
        QTRY_VERIFY(window.project_view->_import_threads.isEmpty());
        delete worker;
    }

private:
    TemporaryStorageRoot _root;
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
