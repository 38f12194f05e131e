// Refinement within results and the report export of the search window in the running
// application on a real X server: a query over a project of 120 passages offers its choices,
// Show all loads them, a second query narrows the cards and shows the refined count, Clear brings
// every card back, and the export menu writes the report to the path the save step answers.
#include "support/pdf_fixtures.h"
#include "xvfb/xvfb_app.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "ui/components/semantic_beta.h"
#include "ui/components/semantic_refine_dialog.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/components/semantic_search_export.h"
#include "ui/pages/project_view.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace velmoran;
using namespace velmoran::test;

namespace {

const QString QUERY = QStringLiteral("walls protect the harbour");
constexpr int PASSAGES = 120;

QString t(const char* key)
{
    return I18n::instance().t(QLatin1String(key));
}

QString filled(const char* key, const QVariantMap& values)
{
    QString text = t(key);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value().toString());
    return text;
}

QString source_path(int n)
{
    return get_paths().library_dir + QStringLiteral("/harbours-%1.pdf").arg(n);
}

// One project of two sources, shown at start, with the balanced model installed. The PDFs are
// drawn and indexed once the application exists (the PDF writer needs its font database).
qint64 prepare_storage_root()
{
    prepare_returning_user_root(QStringLiteral("en"));
    auto db = DatabaseManager::connect();
    const qint64 project = db->execute(QStringLiteral("INSERT INTO projects (name, citation_format, project_language, "
                                                      "updated_at) VALUES ('Harbours', 'APA7', 'en', "
                                                      "'2026-12-01 10:00:00')"))
                               .lastrowid();
    for (int n = 1; n <= 2; ++n) {
        const qint64 source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) "
                                                         "VALUES (?, 'report', ?)"),
                                          {source_path(n), QStringLiteral("Harbour survey %1").arg(n)})
                                  .lastrowid();
        db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                    {project, source});
    }
    db->commit();
    DatabaseManager::close();
    SettingsRecord settings = load_settings();
    settings["active_project_id"] = project;
    save_settings(settings);
    install_tiny_semantic_models(get_paths(), {SemanticModelCode::E5L_QINT8});
    return project;
}

SemanticSearchDialog* visible_window()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<SemanticSearchDialog*>(top); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

bool idle(SemanticSearchDialog* window)
{
    return !window->has_active_search() && !window->_search_task->isRunning();
}

} // namespace

class TestSemanticRefineExportApp : public QObject {
    Q_OBJECT

public:
    explicit TestSemanticRefineExportApp(qint64 project) : _project(project) {}

private:
    qint64 _project;
    QTemporaryDir _power;
    QTemporaryDir _out;
    QPointer<SemanticSearchDialog> _window;
    QStringList _save_answers;
    QStringList _save_starts;

private Q_SLOTS:
    void initTestCase()
    {
        if (!QFileInfo::exists(QStringLiteral(VELMORAN_TEST_ONNXRUNTIME_LIBRARY)))
            QSKIP("the ONNX runtime is not in the build folder");
        QVERIFY(_out.isValid());
        make_pdf(source_path(1), harbour_pages(26, 0));
        make_pdf(source_path(2), harbour_pages(PASSAGES - 26, 26));
        semantic_search::power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
        SemanticStateService::enable_project(_project, QStringLiteral("E5L_QINT8"));
        SemanticWorkerClient builder(SemanticModelCode::E5L_QINT8);
        const auto built = semantic_search::SemanticIndexManager::build_project(_project, QStringLiteral("E5L_QINT8"),
                                                                                &builder);
        builder.close();
        QCOMPARE(built["chunk_count"].get<qint64>(), PASSAGES);
        // The save step of the export, answered by the test instead of a file dialog.
        SemanticResultExporter::choose_path() = [this](QWidget*, const QString&, const QString& start, const QString&) {
            _save_starts << start;
            return _save_answers.isEmpty() ? QString() : _save_answers.takeFirst();
        };
    }

    void cleanupTestCase()
    {
        SemanticResultExporter::choose_path() = {};
        semantic_search::power_status::set_power_supply_root({});
    }

    void query_offers_choices_and_show_all_loads_every_card()
    {
        ProjectView* view = xvfb::main_window()->project_view;
        QTRY_VERIFY_WITH_TIMEOUT(view->semantic_search_button->isVisible(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(view->semantic_search_button->isEnabled(), 30000);
        xvfb::ModalStep<SemanticBetaNoticeDialog> notice(
            [](SemanticBetaNoticeDialog* dialog) { dialog->continue_button->click(); });
        view->semantic_search_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(notice.done, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(visible_window(), 30000);
        _window = visible_window();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        _window->resize(1100, 800);
        QTRY_COMPARE_WITH_TIMEOUT(_window->_view_state, SemanticViewState::READY_EMPTY, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!_window->state_checking(), 20000);

        _window->query_input->setFocus();
        QTest::keyClicks(_window->query_input, QUERY);
        QTest::keyClick(_window->query_input, Qt::Key_Return);
        // More passages match than the window lists at once: it asks how to go on. The search
        // may not have started when the key is handled, and a busy machine shows the choices
        // some turns after it ends, so the wait is on the choices themselves.
        const QList<QPushButton*> choices{_window->show_first_results_button, _window->show_all_results_button,
                                          _window->customize_search_button};
        const auto choices_offered = [&] {
            return std::all_of(choices.cbegin(), choices.cend(),
                               [](QPushButton* choice) { return choice->isVisible() && choice->isEnabled(); });
        };
        QTRY_VERIFY_WITH_TIMEOUT(idle(_window) && _window->_decision_required && choices_offered(), 60000);
        QVERIFY(_window->refine_button->isHidden());

        _window->show_all_results_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(_window) && !_window->_decision_required &&
                                     _window->_display_atomic_count == PASSAGES,
                                 60000);
        QCOMPARE(_window->_base_results.size(), PASSAGES);
        QTRY_VERIFY_WITH_TIMEOUT(_window->result_scroll->isVisible() && _window->refine_button->isVisible() &&
                                     _window->export_menu_button->isVisible(),
                                 30000);
    }

    // A second query naming one harbour keeps fewer than the 120 (the tiny model's scores keep
    // none above the refinement's bar); the window says how many of how many, and Clear brings
    // every card back.
    void refine_narrows_and_clear_restores()
    {
        QVERIFY(_window);
        const int cards_before = _window->_result_model->rowCount();
        _window->refine_button->click();
        SemanticRefineDialog* refine = _window->_refine_dialog;
        QTRY_VERIFY_WITH_TIMEOUT(refine && refine->isVisible(), 30000);
        QVERIFY(QTest::qWaitForWindowExposed(refine));
        refine->query_input->setFocus();
        QTest::keyClicks(refine->query_input, QStringLiteral("Balwick harbour"));
        refine->apply_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(_window) && !refine->busy() && _window->_refinement_active, 60000);

        const int shown = _window->_display_atomic_count;
        QVERIFY2(shown < PASSAGES, qPrintable(QString::number(shown)));
        QVERIFY(_window->_result_model->rowCount() < cards_before);
        const QString refined_count =
            filled("semantic_refined_result_count", {{QStringLiteral("count"), shown}, {QStringLiteral("total"), PASSAGES}});
        QCOMPARE(refine->status_label->text(), refined_count);
        QCOMPARE(_window->_result_status_key, QStringLiteral("semantic_refined_result_count"));
        QTest::qWait(150);
        QVERIFY(!xvfb::capture(_window, QStringLiteral("app_refined")).isEmpty());
        QVERIFY(!xvfb::capture(refine, QStringLiteral("app_refine_window")).isEmpty());

        refine->clear_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(!_window->_refinement_active && _window->_display_atomic_count == PASSAGES &&
                                     _window->_result_model->rowCount() == cards_before,
                                 30000);
        QCOMPARE(_window->_result_status_key, QStringLiteral("semantic_result_count"));
        QVERIFY(refine->query_input->text().isEmpty());
        refine->close();
        QTRY_VERIFY_WITH_TIMEOUT(!refine->isVisible(), 30000);
    }

    // The report chosen in the export menu goes to the answered path; the notice names the file
    // and the file is a PDF that holds the query.
    void export_menu_writes_the_report()
    {
        QVERIFY(_window);
        const QString target = _out.filePath(QStringLiteral("reports/harbour-walls.pdf"));
        QDir().mkpath(QFileInfo(target).path());
        _save_answers = {target};

        // The menu runs its own loop: its report entry is chosen from inside it, and the menu is
        // closed whatever happened so that a failed step cannot hold the test.
        bool chosen = false;
        QTimer poll;
        poll.setInterval(20);
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->isVisible())
                return;
            poll.stop();
            QAction* report = _window->export_report_action;
            if (menu->actions().contains(report) && report->isEnabled()) {
                chosen = true;
                menu->setActiveAction(report);
                QTest::keyClick(menu, Qt::Key_Return);
            }
            if (menu->isVisible())
                menu->close();
        });
        poll.start();
        QTest::mouseClick(_window->export_menu_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!poll.isActive(), 30000);
        QVERIFY(chosen);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(target) && !_window->feedback_status_label->isHidden(), 30000);
        QCOMPARE(_save_starts.size(), 1);
        QCOMPARE(_window->feedback_status_label->text(),
                 filled("semantic_export_saved", {{QStringLiteral("path"), QStringLiteral("harbour-walls.pdf")}}));
        QTest::qWait(100);
        QVERIFY(!xvfb::capture(_window, QStringLiteral("app_export_saved")).isEmpty());

        const pdf::PdfDocument document = pdf::PdfDocument::open(target);
        QVERIFY(document.page_count() > 0);
        QString text;
        for (int page = 0; page < document.page_count(); ++page)
            text += document.page(page).text();
        QVERIFY2(text.simplified().contains(QUERY), qPrintable(text.left(400)));
    }
};

int main(int argc, char** argv)
{
    TemporaryStorageRoot root;
    const qint64 project = prepare_storage_root();
    TestSemanticRefineExportApp test(project);
    return xvfb::run_in_application(test, argc, argv);
}

#include "test_semantic_refine_export_app.moc"
