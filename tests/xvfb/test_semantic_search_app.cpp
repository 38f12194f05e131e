// The semantic search window in the running application on a real X server: the workspace's
// button opens it for the shown project, a second click brings the same window forward, a
// language change re-texts it, a new window reopens where the last one was left, and the
// application's close pass shuts its search thread down.
#include "xvfb/xvfb_app.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "ui/components/semantic_beta.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/pages/project_view.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QApplication>
#include <QTest>
#include <QTimer>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// One project with one source, shown at start, and the balanced model installed.
void prepare_storage_root()
{
    const RuntimePaths& p = get_paths();
    prepare_returning_user_root(QStringLiteral("en"));
    auto db = DatabaseManager::connect();
    const qint64 project = db->execute(QStringLiteral("INSERT INTO projects (name, citation_format, project_language, "
                                                      "updated_at) VALUES ('Thesis', 'APA7', 'en', '2026-12-01 10:00:00')"))
                               .lastrowid();
    const QString pdf = p.library_dir + QStringLiteral("/source.pdf");
    QFile file(pdf);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray(2048, 'v'));
    const qint64 source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, "
                                                     "'book', 'A source')"),
                                      {pdf})
                              .lastrowid();
    db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"), {project, source});
    db->commit();
    DatabaseManager::close();
    SettingsRecord settings = load_settings();
    settings["active_project_id"] = project;
    save_settings(settings);
    install_tiny_semantic_models(p, {SemanticModelCode::E5L_QINT8});
}

SemanticSearchDialog* open_windows(QList<SemanticSearchDialog*>* all = nullptr)
{
    SemanticSearchDialog* visible = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<SemanticSearchDialog*>(top)) {
            if (all)
                *all << dialog;
            if (dialog->isVisible())
                visible = dialog;
        }
    }
    return visible;
}

} // namespace

class TestSemanticSearchApp : public QObject {
    Q_OBJECT

    QPointer<SemanticSearchDialog> _held;
    qint64 _worker_pid = 0;

private Q_SLOTS:
    static void continue_beta_notice(bool& seen)
    {
        auto* notice = qobject_cast<SemanticBetaNoticeDialog*>(QApplication::activeModalWidget());
        if (!notice) {
            QTimer::singleShot(20, [&seen] { continue_beta_notice(seen); });
            return;
        }
        seen = true;
        notice->continue_button->click();
    }

    void button_opens_the_window_for_the_project()
    {
        MainWindow* window = xvfb::main_window();
        QVERIFY(window);
        ProjectView* view = window->project_view;
        QTRY_VERIFY_WITH_TIMEOUT(view->semantic_search_button->isVisible(), 10000);
        QTRY_VERIFY(view->semantic_search_button->isEnabled());
        // The first window of the process comes after the beta notice, which runs modally.
        bool notice_seen = false;
        QTimer::singleShot(0, [&notice_seen] { continue_beta_notice(notice_seen); });
        view->semantic_search_button->click();
        QVERIFY(notice_seen);
        QTRY_VERIFY(open_windows());
        SemanticSearchDialog* dialog = open_windows();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->parent(), nullptr);
        QCOMPARE(dialog->project_id(), view->current_project->id);
        // The model is installed but the project has no index yet.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->state_checking(), 20000);
        QCOMPARE(dialog->_view_state, SemanticViewState::INDEX_REQUIRED);
        QVERIFY(dialog->enable_button->isVisible());
        QTest::qWait(100);
        QVERIFY(!xvfb::capture(dialog, QStringLiteral("semantic_window_index_required_en")).isEmpty());

        view->semantic_search_button->click();
        QList<SemanticSearchDialog*> all;
        QCOMPARE(open_windows(&all), dialog);
        QCOMPARE(all.size(), 1);

        I18n::instance().load(QStringLiteral("de"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Semantische Suche"));
        QCOMPARE(dialog->close_button->text(), I18n::instance().t(QStringLiteral("close_dialog")));
        QTest::qWait(100);
        QVERIFY(!xvfb::capture(dialog, QStringLiteral("semantic_window_index_required_de")).isEmpty());
        I18n::instance().load(QStringLiteral("en"));
    }

    void a_new_window_opens_where_the_last_was_left()
    {
        MainWindow* window = xvfb::main_window();
        SemanticSearchDialog* dialog = open_windows();
        QVERIFY(dialog);
        QTest::qWait(200); // the placement controller restores on the next turns
        dialog->resize(900, 640);
        dialog->move(dialog->pos() + QPoint(40, 30));
        QTRY_COMPARE(dialog->size(), QSize(900, 640));
        QTest::qWait(300);
        const QRect left = dialog->geometry();
        QPointer<SemanticSearchDialog> closed(dialog);
        dialog->close();
        QTRY_VERIFY(!closed); // deleted once finished arrived

        window->project_view->semantic_search_button->click();
        QTRY_VERIFY(open_windows());
        SemanticSearchDialog* reopened = open_windows();
        QVERIFY(QTest::qWaitForWindowExposed(reopened));
        QTRY_COMPARE(reopened->size(), left.size());
        QTRY_COMPARE(reopened->geometry().topLeft(), left.topLeft());
    }

    void application_close_shuts_the_search_thread_down()
    {
        SemanticSearchDialog* dialog = open_windows();
        QVERIFY(dialog);
        // A run that leaves a worker process behind, as a finished search does.
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
        QVERIFY(dialog->_start_search_task(SemanticModelCode::E5L_QINT8, [](SemanticWorker& worker, const SemanticTaskCancel&) {
            worker.embed({QStringLiteral("warm the worker")}, true);
            return QVariant();
        }));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->has_active_search(), 60000);
        _worker_pid = dialog->_search_task->client_worker_pid();
        QVERIFY(_worker_pid > 0);
        _held = dialog;
        // The close pass that ends this program checks the rest (cleanupTestCase runs before it).
    }

    void cleanupTestCase()
    {
        if (!_held)
            return;
        // The workspace's part of the close pass: shut down, then close.
        xvfb::main_window()->project_view->request_workers_stop();
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(_worker_pid)));
        QTRY_VERIFY(!_held);
    }
};

int main(int argc, char** argv)
{
    TemporaryStorageRoot root;
    prepare_storage_root();
    TestSemanticSearchApp test;
    return xvfb::run_in_application(test, argc, argv);
}

#include "test_semantic_search_app.moc"
