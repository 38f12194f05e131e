/*
 * Builds the real main window on a laptop-sized offscreen screen and fails when the smallest size
 * its layout accepts, frame included, is larger than 1366 x 728. One test fills a project with
 * sources, then measures and photographs the project, settings, help and donate pages; the other
 * exists for a picture of the toolkit's file dialog. The order of setup matters: main prepares
 * storage and the screen before QApplication exists, and initTestCase then loads texts, theme and
 * schema before either test builds a widget.
 */
#include "main_window_fixture.h"
#include "offscreen_screens.h"
#include "support/temp_storage.h"
#include "workspace_test_support.h"

#include "core/project_manager.h"
#include "ui/pages/project_view.h"
#include "ui/theme.h"
#include "ui/window_placement.h"

#include <QFileDialog>
#include <QScreen>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// The available area of a 1366 x 768 laptop screen above a 40-pixel taskbar.
const QRect LAPTOP(0, 0, 1366, 728);

// Both the offscreen screen set up in main and the size in the picture names come from here, so
// they agree. The fit check compares with LAPTOP itself, so the limit stays the same if this
// returns another rectangle.
QRect screen_rect()
{
    return shot_screen_or(LAPTOP);
}

QString size_tag()
{
    return shot_size_tag(screen_rect());
}

} // namespace

class TestSmallScreenLayout : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        DatabaseManager::initialize_schema();
        use_quiet_startup_steps();
        update_settings([](SettingsRecord& settings) { settings["onboarding_done"] = true; });
    }

    // Whatever page is shown, the layout can shrink into a 1366 x 768 screen above its taskbar
    // with the native frame: a larger minimum would push the footer under the taskbar.
    void the_main_window_fits_a_laptop_with_a_taskbar()
    {
        const qint64 project = make_project(QStringLiteral("Harbours"));
        for (int i = 0; i < 6; ++i)
            linked_source(project, QStringLiteral("Tidal harbours of the northern coast, volume %1").arg(i + 1));
        const qint64 scan = linked_source(project, QStringLiteral("Harbour dues, a scanned ledger"));
        {
            auto db = DatabaseManager::connect();
            db->execute(QStringLiteral("UPDATE sources SET ocr_required = 1 WHERE id = ?"), {scan});
            db->commit();
        }
        ProjectManager::set_active_project(project);

        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.placement()->armed());
        QTest::qWait(200);
        // The minimum size hint leaves out the native frame, so the frame's share is measured
        // here, before the window is maximized, and added to each hint. With a frame adding 2 x
        // 30, the layout's own minimum could be at most 1364 x 698.
        const QSize frame_extra = window.frameGeometry().size() - window.size();
        // A failed QVERIFY2 returns from this lambda alone: the failure is recorded, and the
        // remaining pages are still shown and photographed.
        const auto fits = [&](const char* page) {
            const QSize hint = window.minimumSizeHint() + frame_extra;
            QVERIFY2(hint.width() <= LAPTOP.width() && hint.height() <= LAPTOP.height(),
                     qPrintable(QStringLiteral("%1: minimum %2 x %3 with the frame")
                                    .arg(QLatin1String(page))
                                    .arg(hint.width())
                                    .arg(hint.height())));
        };
        fits("project");
        save_shot(&window, QStringLiteral("main_window_project_%1.png").arg(size_tag()));
        window.showMaximized();
        QTest::qWait(200);
        save_shot(&window, QStringLiteral("main_window_project_maximized_%1.png").arg(size_tag()));
        window.project_view->side_panel_tabs->setCurrentIndex(2);
        QTest::qWait(200);
        save_shot(&window, QStringLiteral("main_window_notes_maximized_%1.png").arg(size_tag()));
        const std::pair<const char*, void (MainWindow::*)()> pages[] = {
            {"settings", &MainWindow::_show_settings_page},
            {"help", &MainWindow::_show_help_page},
            {"donate", &MainWindow::_show_donate_page}};
        for (const auto& [name, show] : pages) {
            (window.*show)();
            QTest::qWait(300);
            fits(name);
                save_shot(&window, QStringLiteral("main_window_%1_maximized_%2.png").arg(QLatin1String(name), size_tag()));
        }
    }

    // Not a check: the toolkit's own file dialog (what Linux gets without a desktop portal) in
    // the application's theme, its list in detail view.
    void file_dialog_picture()
    {
        if (qEnvironmentVariableIsEmpty("VELMORAN_SHOTS_DIR"))
            QSKIP("pictures are taken only when VELMORAN_SHOTS_DIR is set");
        QTemporaryDir folder;
        for (const char* name : {"harbour_dues.pdf", "tidal_ledgers.pdf", "notes.txt"}) {
            QFile file(folder.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The dialog's filter goes by file name, so notes.txt is left out of the list although
            // it holds the same bytes.
            file.write("%PDF-1.4\n");
        }
        QFileDialog dialog(nullptr, QStringLiteral("Add PDF"), folder.path(), QStringLiteral("PDF files (*.pdf)"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setViewMode(QFileDialog::Detail);
        dialog.resize(760, 460);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(400);
        save_shot(&dialog, QStringLiteral("file_dialog_%1.png").arg(size_tag()));
    }
};

// Written out instead of QTEST_MAIN because the screens must be set before QApplication starts its
// platform. The storage root is declared first and so destroyed last, after the application.
int main(int argc, char** argv)
{
    velmoran::test::TemporaryStorageRoot storage;
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Laptop"), screen_rect()}});
    QApplication app(argc, argv);
    TestSmallScreenLayout test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_small_screen_layout.moc"
