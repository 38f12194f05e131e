// The help and donation pages in the running application on a real X server, with the supporters
// list served by the loopback server.
#include "xvfb/xvfb_app.h"

#include "app_info.h"
#include "config/config_manager.h"
#include "ui/external_links.h"
#include "ui/pages/donate_page.h"
#include "ui/pages/help_page.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Borrowed pointer to the object on main()'s stack; main() sets it before the slots run and the
// object outlives them.
xvfb::LoopbackServices* services = nullptr;

// Compares the path exactly, so a request for the lower-case address that main() also configures
// would not be counted.
int supporters_requests()
{
    int count = 0;
    for (const TestRequest& request : services->server.requests())
        count += request.path == "/supporters/Velmoran.json" ? 1 : 0;
    return count;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and they share one window: the second
// searches the help page opened by the first, the third uses the donation page opened by the
// second.
class TestDonateHelpPages : public QObject {
    Q_OBJECT

    QList<QUrl> _opened;
    LinkHandler _previous;

private Q_SLOTS:
    void initTestCase()
    {
        // The handler notes each address in _opened for the later slots to compare. The handler it
        // replaces is kept, so that cleanupTestCase() can put it back.
        _previous = set_link_handler([this](const QUrl& url) {
            _opened << url;
            return true;
        });
    }

    void cleanupTestCase() { set_link_handler(_previous); }

    void help_entry_shows_the_help_page()
    {
        MainWindow* window = xvfb::main_window();
        QVERIFY(window);
        QVERIFY(!window->shows_onboarding());
        QTest::mouseClick(window->help_button(), Qt::LeftButton);
        QVERIFY(window->help_page);
        QCOMPARE(window->content_stack()->currentWidget(), static_cast<QWidget*>(window->help_page));
        QVERIFY(window->help_page->isVisible());
        QVERIFY(!xvfb::capture(window, QStringLiteral("help_page_in_application")).isEmpty());
    }

    void donation_link_shows_the_donation_page_with_the_served_names()
    {
        MainWindow* window = xvfb::main_window();
        // Shows that the page seen below was brought up by the link and was not there before.
        QVERIFY(!window->donate_page);
        QLabel* link = nullptr;
        for (QLabel* label : window->help_page->findChildren<QLabel*>())
            if (label->isVisible() && label->text().contains(QLatin1String("velmoran://donate")))
                link = label;
        QVERIFY(link);
        // The signal is emitted directly, which spares the test from finding where the anchor lies
        // inside the label's text.
        Q_EMIT link->linkActivated(QStringLiteral("velmoran://donate"));
        QVERIFY(window->donate_page);
        QCOMPARE(window->content_stack()->currentWidget(), static_cast<QWidget*>(window->donate_page));
        QVERIFY(_opened.isEmpty());

        auto* body = window->donate_page->findChild<QLabel*>(QStringLiteral("donateSupportersBody"));
        // The served list holds one plain string and one object with a "name"; both forms must end
        // up as a bulleted line, in the served order.
        QTRY_COMPARE_WITH_TIMEOUT(body->text(), QStringLiteral("• Ada Lovelace\n• Grace Hopper"), 20000);
        QCOMPARE(supporters_requests(), 1);
        QVERIFY(!xvfb::capture(window, QStringLiteral("donate_page_in_application")).isEmpty());
    }

    void donate_button_hands_its_address_to_the_desktop()
    {
        MainWindow* window = xvfb::main_window();
        auto* button = window->donate_page->findChild<QPushButton*>(QStringLiteral("donatePrimaryButton"));
        QVERIFY(button->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        // The list is compared whole, so this also fails if an earlier slot had let an address
        // through.
        QCOMPARE(_opened, QList<QUrl>{QUrl(QString::fromUtf8(app_info::DONATE_URL))});
    }
};

int main(int argc, char** argv)
{
    // Declared first, so that it exists before the settings are written and is destroyed last.
    TemporaryStorageRoot root;
    // A returning user: the window opens on the shell with its sidebar.
    update_settings([](SettingsRecord& settings) { settings["onboarding_done"] = true; });
    xvfb::LoopbackServices loopback;
    services = &loopback;
    loopback.server.route("/manifest.json", [](const TestRequest&) {
        return TestResponse::text(R"({"latest_version": "1.0.0"})");
    });
    loopback.server.route("/supporters/Velmoran.json", [](const TestRequest&) {
        return TestResponse::text(R"({"app": "Velmoran", "supporters": ["Ada Lovelace", {"name": "Grace Hopper"}]})");
    });
    loopback.install_before_start();
    // Only the first address has a route here, so the expected names can come from that one alone.
    set_supporters_source(SupportersSource{{loopback.server.url(QStringLiteral("/supporters/Velmoran.json")),
                                            loopback.server.url(QStringLiteral("/supporters/velmoran.json"))},
                                           loopback.server.ca_file()});
    TestDonateHelpPages test;
    return xvfb::run_in_application(test, argc, argv, &loopback);
}

#include "test_donate_help_pages.moc"
