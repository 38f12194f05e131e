#include "main_window_fixture.h"
#include "offscreen_screens.h"
#include "support/temp_storage.h"

#include "ui/theme.h"
#include "ui/window_placement.h"

#include <QFrame>

using namespace velmoran;

// A screen smaller than the window's default size and minimum.
class TestMainWindowLaptop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        DatabaseManager::initialize_schema();
        test::use_quiet_startup_steps();
    }

    void first_open_fits_the_screen_and_is_centred()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.placement()->armed());
        QCoreApplication::processEvents();
        QCOMPARE(window.size(), QSize(1229, 640));
        const QRect frame = window.frameGeometry();
        QVERIFY2(std::abs(frame.center().x() - 683) <= 3 && std::abs(frame.center().y() - 364) <= 3,
                 qPrintable(QStringLiteral("%1,%2").arg(frame.center().x()).arg(frame.center().y())));
        QCOMPARE(window.sidebar()->width(), 280);
    }
};

int main(int argc, char** argv)
{
    velmoran::test::TemporaryStorageRoot storage;
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Laptop"), QRect(0, 0, 1366, 728)}});
    QApplication app(argc, argv);
    TestMainWindowLaptop test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_laptop.moc"
