#include "main_window_fixture.h"
#include "offscreen_screens.h"
#include "support/temp_storage.h"
#include "workspace_test_support.h"

#include "core/project_manager.h"
#include "ui/pages/project_view.h"
#include "ui/theme.h"
#include "ui/window_placement.h"

#include <QFileDialog>
#include <QLayout>
#include <QScreen>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// The available area of a 1366 x 768 laptop screen above a 40-pixel taskbar.
const QRect LAPTOP(0, 0, 1366, 728);

QRect screen_rect()
{
    return shot_screen_or(LAPTOP);
}

QString size_tag()
{
    return shot_size_tag(screen_rect());
}

void dump_minimums(QWidget* widget, int depth = 0)
{
    if (qEnvironmentVariableIsEmpty("VELMORAN_LAYOUT_DUMP") || depth > 14)
        return;
    const QSize hint = widget->minimumSizeHint();
    if (widget->isVisible() && hint.height() >= 120)
        qInfo().noquote() << QString(depth * 2, QLatin1Char(' ')) + widget->metaObject()->className()
                                 + QLatin1Char(' ') + widget->objectName() << hint << widget->minimumSize()
                          << widget->height();
    for (QObject* child : widget->children()) {
        if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow())
            dump_minimums(w, depth + 1);
    }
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
        window._handle_ocr_state_changed(true);
        QTRY_VERIFY(window.placement()->armed());
        QTest::qWait(200);
        dump_minimums(&window);
        const QSize hint = window.minimumSizeHint();
        const QRect frame = window.frameGeometry();
        const QSize frame_extra = frame.size() - window.size();
        QVERIFY2(hint.height() + frame_extra.height() <= 728,
                 qPrintable(QStringLiteral("minimum height %1").arg(hint.height())));
        QVERIFY2(hint.width() + frame_extra.width() <= 1366,
                 qPrintable(QStringLiteral("minimum width %1").arg(hint.width())));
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
            qInfo() << name;
            dump_minimums(&window);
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

int main(int argc, char** argv)
{
    velmoran::test::TemporaryStorageRoot storage;
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Laptop"), screen_rect()}});
    QApplication app(argc, argv);
    TestSmallScreenLayout test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_small_screen_layout.moc"
