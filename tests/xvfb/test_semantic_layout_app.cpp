// The running application on a real X server: the search window dragged from wide to narrow and
// from a tall to a short height passes through every width mode and the compact height; in the
// workspace a real index build of the open project shows the toolbar strip with its progress, and
// the strip's Cancel stops the build.
#include "xvfb/xvfb_app.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/semantic_index_coordinator.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/semantic_beta.h"
#include "ui/components/semantic_index_status.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/pages/project_view.h"
#include "ui/responsive.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>

using namespace velmoran;
using namespace velmoran::test;

namespace {

const QString E5 = QStringLiteral("E5L_QINT8");

// A PDF of one text line per page, written byte by byte so that it needs no running application:
// the workspace indexes its sources for exact search soon after the start, and a report that was
// not yet a PDF then would fail there and put the failure line in the status row beside the strip.
void write_text_pdf(const QString& path, const QStringList& pages)
{
    QList<QByteArray> objects;
    const qsizetype count = pages.size();
    QByteArray kids;
    for (qsizetype i = 0; i < count; ++i)
        kids += QByteArray::number(4 + 2 * i) + " 0 R ";
    objects << "<< /Type /Catalog /Pages 2 0 R >>";
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(count) + " >>";
    objects << "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArray stream = "BT /F1 10 Tf 40 760 Td (" + pages[i].toLatin1() + ") Tj ET";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents "
                       + QByteArray::number(5 + 2 * i) + " 0 R >>";
        objects << "<< /Length " + QByteArray::number(stream.size()) + " >>\nstream\n" + stream + "\nendstream";
    }
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
           + QByteArray::number(xref) + "\n%%EOF\n";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        qFatal("cannot write %s", qPrintable(path));
}

QString report_path(int index)
{
    return QDir(get_paths().library_dir).filePath(QStringLiteral("report_%1.pdf").arg(index));
}

void write_report(int index)
{
    QStringList pages;
    for (int page = 0; page < 3; ++page)
        pages << QStringLiteral("Paragraph %1 of report %2 on how the weekly sessions were planned.").arg(page).arg(index);
    write_text_pdf(report_path(index), pages);
}

// One project of four reports, shown at start.
void prepare_storage_root()
{
    const RuntimePaths& p = get_paths();
    prepare_returning_user_root(QStringLiteral("en"));
    auto db = DatabaseManager::connect();
    const qint64 project = db->execute(QStringLiteral("INSERT INTO projects (name, citation_format, project_language, "
                                                      "updated_at) VALUES ('Field study', 'APA7', 'en', "
                                                      "'2026-12-01 10:00:00')"))
                               .lastrowid();
    for (int s = 0; s < 4; ++s) {
        const QString pdf = report_path(s);
        write_report(s);
        const qint64 source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) "
                                                         "VALUES (?, 'report', ?)"),
                                          {pdf, QStringLiteral("Field report %1").arg(s)})
                                  .lastrowid();
        db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"), {project, source});
    }
    db->commit();
    DatabaseManager::close();
    SettingsRecord settings = load_settings();
    settings["active_project_id"] = project;
    save_settings(settings);
    install_tiny_semantic_models(p, {SemanticModelCode::E5L_QINT8});
}

SemanticSearchDialog* visible_search_window()
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<SemanticSearchDialog*>(top); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

void continue_beta_notice(bool& seen)
{
    auto* notice = qobject_cast<SemanticBetaNoticeDialog*>(QApplication::activeModalWidget());
    if (!notice) {
        QTimer::singleShot(20, [&seen] { continue_beta_notice(seen); });
        return;
    }
    seen = true;
    notice->continue_button->click();
}

} // namespace

class TestSemanticLayoutApp : public QObject {
    Q_OBJECT

    QTemporaryDir _power;

private Q_SLOTS:
    void a_dragged_window_passes_through_every_mode()
    {
        ProjectView* view = xvfb::main_window()->project_view;
        QTRY_VERIFY_WITH_TIMEOUT(view->semantic_search_button->isVisible(), 10000);
        bool notice_seen = false;
        QTimer::singleShot(0, [&notice_seen] { continue_beta_notice(notice_seen); });
        view->semantic_search_button->click();
        QTRY_VERIFY(visible_search_window());
        SemanticSearchDialog* dialog = visible_search_window();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QTest::qWait(200); // the placement controller restores on the next turns
        dialog->resize(1200, 800);
        QTRY_COMPARE(dialog->size(), QSize(1200, 800));
        QTRY_COMPARE(dialog->_responsive->mode().value_or(QString()), QStringLiteral("wide"));
        QTest::qWait(100);
        xvfb::capture(dialog, QStringLiteral("drag_1200x800_wide"));

        QStringList modes{QStringLiteral("wide")};
        QList<bool> compact{false};
        QStringList pictured;
        // The corner dragged in steps as the window system delivers them, each one painted.
        for (int step = 1; step <= 25; ++step) {
            const QSize size(1200 - step * 20, 800 - step * 8);
            dialog->resize(size);
            QTRY_COMPARE(dialog->size(), size);
            QTest::qWait(15);
            const QString mode = dialog->_responsive->mode().value_or(QString());
            const bool short_window = dialog->_compact_height_state.value_or(false);
            if (mode != modes.last())
                modes << mode;
            if (short_window != compact.last())
                compact << short_window;
            const QString name = mode + (short_window ? QStringLiteral("_compact") : QString());
            if (!pictured.contains(name)) {
                pictured << name;
                xvfb::capture(dialog, QStringLiteral("drag_%1x%2_%3").arg(size.width()).arg(size.height()).arg(name));
            }
        }
        QCOMPARE(dialog->size(), QSize(700, 600));
        QCOMPARE(modes, (QStringList{QStringLiteral("wide"), QStringLiteral("medium"), QStringLiteral("narrow")}));
        QCOMPARE(compact, (QList<bool>{false, true}));
        QCOMPARE(dialog->privacy_label->text(), I18n::instance().t(QStringLiteral("semantic_compact_disclosure")));
        // Nothing of the footer is cut off at the smallest size.
        QVERIFY(dialog->close_button->isVisible());
        QVERIFY(dialog->close_button->mapTo(dialog, QPoint(0, dialog->close_button->height())).y() <= dialog->height());
        dialog->close();
        QTRY_VERIFY(!visible_search_window());
    }

    void the_toolbar_strip_follows_a_build_and_cancels_it()
    {
        if (!QFileInfo::exists(QStringLiteral(VELMORAN_TEST_ONNXRUNTIME_LIBRARY)))
            QSKIP("the ONNX runtime is not in the build folder");
        semantic_search::power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
        SemanticIndexCoordinator& coordinator = get_semantic_index_coordinator();
        // The real builder, held after its first source until it is cancelled: the tiny model can
        // otherwise finish the project between two looks.
        std::atomic<bool> holding{false};
        coordinator.set_build_function([&holding](qint64 project_id, const QString& model_code, const auto& progress,
                                                  const auto& cancel) {
            const auto held = [&](const QString& stage, int current, int total, const QString& detail) {
                progress(stage, current, total, detail);
                if (stage != QLatin1String("extracting") || current < 1)
                    return;
                holding = true;
                QDeadlineTimer limit(60000);
                while (!cancel() && !limit.hasExpired())
                    QThread::msleep(10);
            };
            return semantic_search::SemanticIndexManager::build_project(project_id, model_code, nullptr, held, cancel);
        });

        MainWindow* window = xvfb::main_window();
        ProjectView* view = window->project_view;
        QVERIFY(view->current_project);
        const qint64 project = view->current_project->id;
        SemanticIndexStatusStrip* strip = view->semantic_index_status;
        QVERIFY(strip->isHidden());
        QVERIFY(coordinator.submit(project, E5));
        QVERIFY(strip->isVisible());
        QVERIFY(view->toolbar_status_strip->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(holding.load(), 60000);
        QTRY_COMPARE(strip->progress_bar->value(), 1);
        QCOMPARE(strip->progress_bar->maximum(), 4);
        QCOMPARE(strip->metric_label->text().section(QStringLiteral(" - "), 0, 0), QStringLiteral("25%"));
        QVERIFY(strip->title_label->full_text().contains(QStringLiteral("1")));
        QVERIFY(strip->detail_label->full_text().contains(QStringLiteral("Field report")));
        // The widths below assume the strip is alone in the status row: a status line or the
        // indexing badge beside it rightly takes part of the row and can keep it in two rows.
        QTRY_VERIFY2_WITH_TIMEOUT(view->search_status_label->isHidden() && view->processing_badge->isHidden(),
                                  qPrintable(QStringLiteral("the status row also shows \"%1\"")
                                                 .arg(view->search_status_label->text())),
                                  30000);
        QTest::qWait(100);
        xvfb::capture(window, QStringLiteral("workspace_strip_%1").arg(strip->layout_mode()));

        // A narrower main window that still shows the side panel leaves the strip under 560 px:
        // two rows.
        const QSize before = window->size();
        for (int width = before.width() - 20; width >= window->minimumWidth(); width -= 20) {
            window->resize(width, before.height());
            QTest::qWait(30);
            if (strip->layout_mode() == QLatin1String("compact"))
                break;
        }
        // Under load the coalesced layout pass can trail the last step of the loop.
        QTRY_VERIFY2_WITH_TIMEOUT(strip->layout_mode() == QLatin1String("compact"),
                                  qPrintable(QStringLiteral("strip %1 px in a %2 px window")
                                                 .arg(strip->width())
                                                 .arg(window->width())),
                                  10000);
        QVERIFY(strip->width() < 560);
        QVERIFY(strip->height() >= 102);
        QTest::qWait(150);
        xvfb::capture(window, QStringLiteral("workspace_strip_compact"));
        window->resize(before);
        QTRY_VERIFY2_WITH_TIMEOUT(strip->layout_mode() == QLatin1String("wide"),
                                  qPrintable(QStringLiteral("strip %1 px in a %2 px window, asked %3 px")
                                                 .arg(strip->width())
                                                 .arg(window->width())
                                                 .arg(before.width())),
                                  15000);

        QTest::mouseClick(strip->cancel_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(strip->isHidden(), 30000);
        QCOMPARE(coordinator.snapshot(project)->state, SemanticIndexJobState::CANCELLED);
        QTRY_VERIFY(!view->toolbar_status_strip->isVisible() || !view->semantic_index_status->isVisible());
        coordinator.set_build_function({});
    }
};

int main(int argc, char** argv)
{
    TemporaryStorageRoot root;
    prepare_storage_root();
    TestSemanticLayoutApp test;
    return xvfb::run_in_application(test, argc, argv);
}

#include "test_semantic_layout_app.moc"
