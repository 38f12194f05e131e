/*
 * Exercises the onboarding page: its walk through the screens, skipping, sizing, keyboard focus
 * and text fitting. Most cases go through ShownPage, which shows a real page and waits until its
 * delayed layout passes have come to rest. Clicks change the current screen at once, whereas
 * geometry and font sizes are read only after settle(). The shared English table and the theme are
 * put in place before any page exists, since the texts and sizes compared here depend on them. One
 * case brings its own translation tables to force texts that can't fit.
 */
#include "core/i18n.h"
#include "ui/pages/onboarding_page.h"
#include "ui/theme.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QtTest>

using namespace velmoran;

namespace {

void save_shot(QWidget* widget, const QString& name)
{
    // Pictures are optional: with the variable unset this returns before touching the disk, and a
    // failed save is ignored.
    const QString folder = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    widget->grab().save(QDir(folder).filePath(name));
}

// The size the fitting wrote into the label's own style sheet.
double font_px(const QLabel* label)
{
    static const QRegularExpression size(QStringLiteral("font-size:\\s*([0-9.]+)px"));
    const QRegularExpressionMatch match = size.match(label->styleSheet());
    // Gives -1 when the style sheet holds no font size in px, which no expected size can equal.
    // With several sizes in the sheet, the first one counts.
    return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
}

// A page shown at a size, with its deferred layout and fitting passes run.
struct ShownPage {
    OnboardingPage page;
    // The page keeps using the i18n it is given, so a caller's own table has to be declared before
    // the ShownPage and thereby outlive it.
    explicit ShownPage(QSize size, I18n* i18n = nullptr) : page(nullptr, i18n)
    {
        page.resize(size);
        page.show();
        settle();
    }
    void settle()
    {
        QTest::qWaitForWindowExposed(&page);
        // The layout and text fits run from short timers; on a loaded machine a fixed wait can end
        // before them, so wait until the card has kept its place for a while.
        QRect last;
        int unchanged = 0;
        QElapsedTimer waited;
        waited.start();
        // Needs four readings in a row equal to the one before. The first reading differs from the
        // empty rectangle and counts as 0, so the shortest wait is five rounds of 40 ms, about 200
        // ms. After 3 s the loop gives up without failing, and the caller's own checks decide.
        while (unchanged < 4 && waited.elapsed() < 3000) {
            QTest::qWait(40);
            const QRect now = page.card()->geometry();
            unchanged = now == last ? unchanged + 1 : 0;
            last = now;
        }
    }
};

} // namespace

class TestOnboardingPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The theme is set on the application before a page is created, so that every page is measured
    // with the same styles.
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::initialize_from_settings();
        ThemeManager::apply_theme(*qApp);
    }

    void next_walks_the_screens_and_the_last_one_finishes()
    {
        ShownPage shown(QSize(1000, 760));
        OnboardingPage& page = shown.page;
        QSignalSpy finished(&page, &OnboardingPage::finished);
        // Each dot as (active, width, height).
        const auto dot_states = [&] {
            QList<QList<int>> states;
            for (QFrame* dot : page.dots())
                states << QList<int>{dot->property("active").toBool(), dot->width(), dot->height()};
            return states;
        };
        // The checks at the top of a round run straight after the previous click, with no event
        // loop between, so the page has to update its index, dots and button texts inside the
        // click itself.
        for (int index = 0; index < OnboardingPage::SCREEN_COUNT; ++index) {
            const bool last = index == OnboardingPage::SCREEN_COUNT - 1;
            QCOMPARE(page.current_index(), index);
            QList<QList<int>> expected_dots;
            // On index 1 the second dot has to be {1, 24, 8} and the others {0, 8, 8}: the active
            // dot is stretched to three times the width at the same height.
            for (int i = 0; i < OnboardingPage::SCREEN_COUNT; ++i)
                expected_dots << (i == index ? QList<int>{1, 24, 8} : QList<int>{0, 8, 8});
            QCOMPARE(dot_states(), expected_dots);
            QCOMPARE(page.skip_button()->isVisible(), !last);
            QCOMPARE(page.next_button()->text(), I18n::instance().t(last ? "lets_start" : "next"));
            QCOMPARE(page.next_button()->accessibleName(),
                     I18n::instance().t(last ? "complete_onboarding_start_application" : "next_onboarding_step"));
            QCOMPARE(page.next_button()->height(), 44);
            // The translation keys count from 1 while the screens count from 0, so index 0 shows
            // onboarding_1_title.
            QCOMPARE(page.title_label(index)->text(), I18n::instance().t(QStringLiteral("onboarding_%1_title").arg(index + 1)));
            shown.settle();
            save_shot(&page, QStringLiteral("onboarding_screen_%1.png").arg(index + 1));
            // Still zero just before each click, so only the click on the last screen can be the
            // one that emits finished.
            QCOMPARE(finished.count(), 0);
            page.next_button()->click();
        }
        QCOMPARE(finished.count(), 1);
        // Finishing leaves the page on its last screen; it neither wraps round nor moves past the
        // end.
        QCOMPARE(page.current_index(), OnboardingPage::SCREEN_COUNT - 1);
    }

    // The first title started from a smaller style than the other three and looked demoted.
    void every_title_that_fits_has_the_same_size()
    {
        // At this size the card has its full 480 x 472, so a title has no need to shrink and its
        // starting size shows.
        ShownPage shown(QSize(1200, 860));
        OnboardingPage& page = shown.page;
        QList<int> sizes;
        for (int index = 0; index < OnboardingPage::SCREEN_COUNT; ++index) {
            shown.settle();
            // QFontInfo gives the size of the font actually in use, which covers sizes set through
            // a style sheet as well. It is read after settle() because fitting runs late.
            sizes << QFontInfo(page.title_label(index)->font()).pixelSize();
            page.next_button()->click();
        }
        QCOMPARE(sizes.value(0), sizes.value(1));
        QCOMPARE(sizes.value(0), 22);
    }

    // The last screen has no row because its Skip button is hidden.
    void skip_finishes_at_once_data()
    {
        QTest::addColumn<int>("screen");
        QTest::newRow("first") << 0;
        QTest::newRow("second") << 1;
        QTest::newRow("third") << 2;
    }

    void skip_finishes_at_once()
    {
        QFETCH(int, screen);
        ShownPage shown(QSize(900, 700));
        for (int i = 0; i < screen; ++i)
            shown.page.next_button()->click();
        // Attached after the clicks that lead to the screen, so it counts only what Skip itself
        // emits.
        QSignalSpy finished(&shown.page, &OnboardingPage::finished);
        QCOMPARE(shown.page.skip_button()->accessibleName(), I18n::instance().t(QStringLiteral("skip_onboarding")));
        shown.page.skip_button()->click();
        QCOMPARE(finished.count(), 1);
        // Skipping ends the onboarding from where the user is and does not jump to the last screen
        // first.
        QCOMPARE(shown.page.current_index(), screen);
    }

    // In these rows the card is 340 px narrower than the page until it reaches 480: 800 gives 460,
    // 820 gives 480, and 1600 stays at 480. The description takes what the side margins leave, for
    // example 420 - 2 * 32 = 356. The next button keeps its size throughout.
    void the_card_follows_the_page_size_data()
    {
        QTest::addColumn<QSize>("page_size");
        QTest::addColumn<QSize>("card");
        QTest::addColumn<QList<int>>("margins");  // side, top, bottom
        QTest::addColumn<int>("description_width");
        QTest::addColumn<QSize>("next");
        QTest::newRow("minimum") << QSize(760, 540) << QSize(420, 392) << QList<int>{32, 26, 22} << 356 << QSize(240, 44);
        QTest::newRow("middle") << QSize(800, 720) << QSize(460, 430) << QList<int>{40, 38, 34} << 380 << QSize(240, 44);
        QTest::newRow("default reached") << QSize(820, 762) << QSize(480, 472) << QList<int>{40, 48, 48} << 400 << QSize(240, 44);
        QTest::newRow("large") << QSize(1600, 1000) << QSize(480, 472) << QList<int>{40, 48, 48} << 400 << QSize(240, 44);
    }

    void the_card_follows_the_page_size()
    {
        QFETCH(QSize, page_size);
        QFETCH(QSize, card);
        QFETCH(QList<int>, margins);
        QFETCH(int, description_width);
        QFETCH(QSize, next);
        // Resized after it was shown, as a window being made smaller would be.
        ShownPage shown(QSize(1200, 900));
        shown.page.resize(page_size);
        shown.settle();
        OnboardingPage& page = shown.page;
        // Makes sure the page accepted the size. A minimum size above it would have stopped the
        // resize, and the card would be measured for another page.
        QCOMPARE(page.size(), page_size);
        QCOMPARE(page.card()->size(), card);
        const QMargins m = page.card()->layout()->contentsMargins();
        // The extra parentheses keep the commas of the braced list from being read as separate
        // macro arguments.
        QCOMPARE((QList<int>{m.left(), m.top(), m.bottom()}), margins);
        QCOMPARE(m.right(), m.left());
        // Covers the screens not showing too, so a description already has its width before its
        // screen comes up.
        for (int i = 0; i < OnboardingPage::SCREEN_COUNT; ++i)
            QCOMPARE(page.description_label(i)->width(), description_width);
        QCOMPARE(page.next_button()->size(), next);
        // The card sits in the middle of the page, inside its margins.
        const QRect card_rect = page.card()->geometry();
        // One pixel is allowed because QRect::center() rounds down: a 480 px card at x = 560 spans
        // 560 to 1039 and has its center at 799, not 800.
        QVERIFY(qAbs(card_rect.center().x() - page.width() / 2) <= 1);
        QVERIFY(card_rect.bottom() <= page.height() - 16);
        // Skip keeps 24 px from the top and right edges.
        QCOMPARE(page.skip_button()->y(), 24);
        // QRect::right() is the last pixel inside the rectangle, one less than x + width, hence
        // the + 1.
        QCOMPARE(page.skip_button()->geometry().right() + 1, page.width() - 24);
        QVERIFY(page.skip_button()->width() >= 64 && page.skip_button()->height() >= 36);
        if (page_size == QSize(760, 540))
            save_shot(&page, QStringLiteral("onboarding_minimum_size.png"));
    }

    void skip_stays_at_the_left_margin_when_the_page_is_narrow()
    {
        // Inside a window narrower than the page's own minimum, as a squeezed parent leaves it.
        QWidget window;
        window.resize(300, 600);
        auto* page = new OnboardingPage(&window);
        // Lifts the page's own minimum; otherwise setGeometry() would widen it again and the 80 px
        // below could not be reached.
        page->setMinimumSize(0, 0);
        page->setGeometry(0, 0, 80, 540);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(page->width(), 80);
        // Aligned to the right, a Skip button 64 px wide would start at 80 - 24 - 64 = -8, outside
        // the page. The left margin wins instead and holds it at 24.
        QCOMPARE(page->skip_button()->pos(), QPoint(24, 24));
    }

    void tab_shows_the_focus_ring_and_a_click_hides_it()
    {
        ShownPage shown(QSize(900, 700));
        OnboardingPage& page = shown.page;
        // Focus widgets and key events depend on an active window, so the test waits for
        // activation before it sends Tab.
        QApplication::setActiveWindow(&page);
        QVERIFY(QTest::qWaitForWindowActive(&page));
        // Starts from Skip, the stop before Next in the tab order, with a reason other than the
        // keyboard so that no ring shows yet.
        page.skip_button()->setFocus(Qt::OtherFocusReason);
        QVERIFY(!page.button_frame()->focus_ring_visible());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), page.next_button());
        QVERIFY(page.button_frame()->focus_ring_visible());
        QVERIFY(page.button_frame()->property("focusVisible").toBool());
        save_shot(page.card(), QStringLiteral("onboarding_focus_ring.png"));
        // Next already has the focus, so this click brings no new focus event. The ring has to go
        // because of the mouse press itself.
        QTest::mouseClick(page.next_button(), Qt::LeftButton);
        QVERIFY(!page.button_frame()->focus_ring_visible());
        QVERIFY(!page.button_frame()->property("focusVisible").toBool());
        // Focus that arrives some other way than the keyboard shows no ring either.
        page.next_button()->clearFocus();
        page.next_button()->setFocus(Qt::OtherFocusReason);
        QVERIFY(!page.button_frame()->focus_ring_visible());
    }

    void long_texts_shrink_to_their_floor_and_screen_3_prefers_its_compact_text()
    {
        // Tables of our own: descriptions far too long for any card, and a compact variant.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // 38 characters repeated 40 times make 1520, more than the card can hold at any permitted
        // font size.
        const QString long_text = QStringLiteral("A very long description of this step. ").repeated(40);
        const auto write = [&](const QString& code, const QString& suffix) {
            QFile file(QDir(folder.path()).filePath(code + QStringLiteral(".json")));
            // Inside a lambda QVERIFY returns from the lambda only: the failure is recorded, but
            // the test carries on with the table missing.
            QVERIFY(file.open(QIODevice::WriteOnly));
            QString json = QStringLiteral("{\"next\": \"Next%1\", \"skip\": \"Skip%1\"").arg(suffix);
            // The first arg() replaces every %1 with the screen number, and the second call fills
            // %2 and %3 in one pass. For i = 1 and the German suffix the title becomes "Title 1
            // (de)".
            for (int i = 1; i <= 4; ++i)
                json += QStringLiteral(", \"onboarding_%1_title\": \"Title %1%2\", \"onboarding_%1_description\": \"%3\"")
                            .arg(i)
                            .arg(suffix, long_text);
            // Only screen 3 gets a compact variant, so the other screens have nothing but the long
            // text to shrink.
            json += QStringLiteral(", \"onboarding_3_description_compact\": \"Short enough%1.\"}").arg(suffix);
            file.write(json.toUtf8());
        };
        write(QStringLiteral("en"), QString());
        write(QStringLiteral("de"), QStringLiteral(" (de)"));
        I18n i18n(folder.path());
        i18n.load(QStringLiteral("en"));

        ShownPage shown(QSize(760, 540), &i18n);
        OnboardingPage& page = shown.page;
        QLabel* first = page.description_label(0);
        QCOMPARE(first->text(), long_text);
        // 9 px is the floor: the text is still too long there, yet it is neither made smaller nor
        // cut.
        QCOMPARE(font_px(first), 9.0);

        page.next_button()->click();
        page.next_button()->click();
        shown.settle();
        QLabel* third = page.description_label(2);
        QCOMPARE(third->text(), QStringLiteral("Short enough."));
        save_shot(&page, QStringLiteral("onboarding_long_texts.png"));

        // A new language while the page shows refreshes every text and refits the screen.
        i18n.load(QStringLiteral("de"));
        shown.settle();
        QCOMPARE(page.next_button()->text(), QStringLiteral("Next (de)"));
        QCOMPARE(page.skip_button()->text(), QStringLiteral("Skip (de)"));
        // The first screen is not showing at this point, which proves that hidden screens are
        // translated as well.
        QCOMPARE(page.title_label(0)->text(), QStringLiteral("Title 1 (de)"));
        QCOMPARE(third->text(), QStringLiteral("Short enough (de)."));
        // The German text changes the width Skip needs, so the button has to be placed anew to
        // keep its distance from the right edge.
        QCOMPARE(page.skip_button()->geometry().right() + 1, page.width() - 24);
    }
};

QTEST_MAIN(TestOnboardingPage)
#include "test_onboarding_page.moc"
