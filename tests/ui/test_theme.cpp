/*
 * Checks the application theme: its colour helpers, the style sheet and palette it installs, and
 * the event filters that drive focus rings, press animations and hover state. The application
 * object is shared by all tests, so applying the theme must be repeatable without stacking up
 * styles or filters. Tests that need the filters apply the theme first, send input to small
 * widgets and read the dynamic properties or graphics effects that result. Where a check expects
 * nothing to happen, a control often shows that the same probe can detect the opposite.
 */
#include "support/temp_storage.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QEnterEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionFocusRect>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <memory>
#include <stdexcept>

using namespace velmoran;

namespace {

// Counts StyleChange events: the toolkit sends one to every styled widget when the application
// sheet is set again.
class StyleChangeCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::StyleChange)
            ++count;
        // Returning false passes the event on, so counting does not stop the widget from being
        // re-styled.
        return false;
    }
};

// Looks at opacity and not at colour, so it suits images that start fully transparent; one partly
// opaque pixel is enough to make the image count as drawn on.
bool image_is_blank(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                return false;
    return true;
}

QImage draw_focus_rect(QStyle* style)
{
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QStyleOptionFocusRect option;
    // Leaves 2 px free on each side, so the whole rectangle lies inside the image.
    option.rect = QRect(2, 2, 20, 20);
    option.palette = QApplication::palette();
    // Some styles draw the rectangle only after a keyboard focus change, so that flag is set along
    // with the focus itself.
    option.state = QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
    style->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, nullptr);
    // Painting ends before the image is returned, so no painter is still open on it.
    painter.end();
    return image;
}

// Searches at any depth, since the style looked for need not be a direct child of the application.
int count_descendants_named(QObject* root, const QString& name)
{
    return static_cast<int>(root->findChildren<QObject*>(name, Qt::FindChildrenRecursively).size());
}

} // namespace

class TestTheme : public QObject {
    Q_OBJECT

private:
    // Created in initTestCase and kept until the test object goes, so the temporary storage is in
    // place for all the tests.
    std::unique_ptr<test::TemporaryStorageRoot> _root;

    // Through the window, as a real click arrives: QTest's widget overload hands the press to the
    // widget directly, which moves focus before application filters see the press.
    static void click(QWidget* widget)
    {
        // The press goes to the native window, which exists only once the window has been shown.
        // The widget's centre is therefore translated into window coordinates.
        QWidget* window = widget->window();
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, widget->mapTo(window, widget->rect().center()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        _root = std::make_unique<test::TemporaryStorageRoot>();
        QVERIFY(_root->isValid());
    }

    // Alpha is held between 0 and 1 and printed with three decimals. A colour that is not six
    // hexadecimal digits, with or without the number sign, becomes black instead of an error; 4B,
    // 5E and C7 give 75, 94 and 199.
    void rgba_formats_data()
    {
        QTest::addColumn<QString>("colour");
        QTest::addColumn<double>("alpha");
        QTest::addColumn<QString>("expected");
        QTest::newRow("accent tint") << "#4B5EC7" << 0.14 << "rgba(75, 94, 199, 0.140)";
        QTest::newRow("no number sign, alpha above one") << "4B5EC7" << 2.0 << "rgba(75, 94, 199, 1.000)";
        QTest::newRow("three digits is black") << "#FFF" << 0.5 << "rgba(0, 0, 0, 0.500)";
        QTest::newRow("not hexadecimal is black") << "#GG0000" << 0.3 << "rgba(0, 0, 0, 0.300)";
        QTest::newRow("negative alpha") << "#DC2626" << -0.2 << "rgba(220, 38, 38, 0.000)";
        QTest::newRow("lower case, three decimals") << "#ff8000" << 0.045 << "rgba(255, 128, 0, 0.045)";
        QTest::newRow("empty") << "" << 1.0 << "rgba(0, 0, 0, 1.000)";
    }

    void rgba_formats()
    {
        QFETCH(QString, colour);
        QFETCH(double, alpha);
        QFETCH(QString, expected);
        QCOMPARE(rgba(colour, alpha), expected);
    }

    void tooltip_rule_is_exact()
    {
        // Compared character by character, so a change in order or spacing of the rule fails as
        // well. The argument replaces only the selector in front of the body.
        const QString body = QStringLiteral(
            "{background: #1E1E2E;background-color: #1E1E2E;color: #F9FAFB;"
            "border: 1px solid rgba(255, 255, 255, 0.10);border-radius: 6px;padding: 5px 10px;font-size: 12px;}");
        QCOMPARE(ThemeManager::tooltip_qss(), QStringLiteral("QToolTip ") + body);
        QCOMPARE(ThemeManager::tooltip_qss(QStringLiteral("QLineEdit QToolTip")),
                 QStringLiteral("QLineEdit QToolTip ") + body);
    }

    void palette_lookup_and_tag_colours()
    {
        const ThemePalette& table = ThemeManager::palette();
        QCOMPARE(table.size(), 19);
        // Upper-case six-digit values are the form all entries must have; the three-digit short
        // form would come out black in rgba().
        static const QRegularExpression colour(QStringLiteral("^#[0-9A-F]{6}$"));
        for (auto it = table.cbegin(); it != table.cend(); ++it)
            QVERIFY2(colour.match(it.value()).hasMatch(), qPrintable(it.key()));
        QCOMPARE(ThemeManager::get(QStringLiteral("accent")), QStringLiteral("#4B5EC7"));
        QCOMPARE(ThemeManager::get(QStringLiteral("viewer_backdrop")), QStringLiteral("#ECEEF3"));
        // An unknown name throws, so a misspelt colour name does not pass as an empty colour.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, ThemeManager::get(QStringLiteral("accent_strong")));

        QStringList tags = ThemeManager::get_tag_palette();
        QCOMPARE(tags.size(), 8);
        QCOMPARE(tags.first(), QStringLiteral("#7C6FDB"));
        QCOMPARE(tags.last(), QStringLiteral("#98D8C8"));
        // Edits the returned list to show that it is a copy: the next call and the shared constant
        // must still hold all the original colours.
        tags[0] = QStringLiteral("#000000");
        tags.removeLast();
        QCOMPARE(ThemeManager::get_tag_palette(), TAG_COLOR_PALETTE);
        QCOMPARE(TAG_COLOR_PALETTE.first(), QStringLiteral("#7C6FDB"));
    }

    void initialize_from_settings_is_always_light()
    {
        const ThemeState state = ThemeManager::initialize_from_settings();
        QCOMPARE(state.preference, QStringLiteral("light"));
        QCOMPARE(state.effective, QStringLiteral("light"));
    }

    void apply_theme_twice_installs_everything_once()
    {
        QApplication& app = *qApp;
        QPushButton button(QStringLiteral("Styled"));
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));

        ThemeManager::apply_theme(app);
        // Lets pending style events run now, so that they are not counted later as an effect of
        // the second call.
        QCoreApplication::processEvents();
        const QString sheet = app.styleSheet();
        // Guards the comparisons below, which would also hold for two empty sheets.
        QVERIFY(sheet.size() > 20000);

        StyleChangeCounter counter;
        button.installEventFilter(&counter);
        ThemeManager::apply_theme(app);
        QCoreApplication::processEvents();
        // Setting a sheet re-styles the widgets even when the text is the same, so a count of 0
        // shows that the second call left an identical sheet alone.
        QCOMPARE(counter.count, 0);
        QCOMPARE(app.styleSheet(), sheet);

        QCOMPARE(count_descendants_named(&app, QStringLiteral("_NoDottedFocusProxyStyle")), 1);
        QCOMPARE(app.findChildren<QObject*>(QStringLiteral("_KeyboardFocusFilter"), Qt::FindDirectChildrenOnly).size(),
                 1);
        QCOMPARE(app.findChildren<QObject*>(QStringLiteral("_InteractiveTransitionFilter"), Qt::FindDirectChildrenOnly)
                     .size(),
                 1);

        // Control: a sheet that differs is set, and that does re-style the widget.
        app.setStyleSheet(sheet + QStringLiteral("\n"));
        QCoreApplication::processEvents();
        QVERIFY(counter.count > 0);
        // Starts again from 0, so the last count covers only the restoring of the theme's own
        // sheet.
        counter.count = 0;
        ThemeManager::apply_theme(app);
        QCoreApplication::processEvents();
        QCOMPARE(app.styleSheet(), sheet);
        QVERIFY(counter.count > 0);
        // Setting the sheet again must not wrap the style in another proxy.
        QCOMPARE(count_descendants_named(&app, QStringLiteral("_NoDottedFocusProxyStyle")), 1);

        const QPalette palette = QApplication::palette();
        QCOMPARE(palette.color(QPalette::Window), QColor(QStringLiteral("#F5F6FA")));
        QCOMPARE(palette.color(QPalette::Base), QColor(QStringLiteral("#FFFFFF")));
        QCOMPARE(palette.color(QPalette::Highlight), QColor(QStringLiteral("#4B5EC7")));
        QCOMPARE(palette.color(QPalette::PlaceholderText), QColor(QStringLiteral("#6B7090")));
        QCOMPARE(palette.color(QPalette::ToolTipBase), QColor(QStringLiteral("#1E1E2E")));
    }

    void native_focus_rectangle_is_suppressed()
    {
        ThemeManager::apply_theme(*qApp);
        // Control: the wrapped style does draw one.
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        QVERIFY(fusion);
        // Without this control, a drawing helper that never drew anything would make the next
        // check pass.
        QVERIFY(!image_is_blank(draw_focus_rect(fusion.get())));
        QVERIFY(image_is_blank(draw_focus_rect(QApplication::style())));
    }

    void focus_ring_follows_keyboard_not_mouse()
    {
        ThemeManager::apply_theme(*qApp);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* first = new QLineEdit(&window);
        auto* second = new QLineEdit(&window);
        auto* third = new QLineEdit(&window);
        layout->addWidget(first);
        layout->addWidget(second);
        layout->addWidget(third);
        window.show();
        window.activateWindow();
        // Keyboard focus is given only within the active window, so the focus checks cannot start
        // earlier.
        QVERIFY(QTest::qWaitForWindowActive(&window));

        click(first);
        QTRY_VERIFY(first->hasFocus());
        QCOMPARE(first->property("focusVisible").toBool(), false);

        // Tab goes to whichever widget holds focus, and the move to the second field counts as
        // keyboard navigation.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_VERIFY(second->hasFocus());
        QCOMPARE(second->property("focusVisible").toBool(), true);

        click(third);
        QTRY_VERIFY(third->hasFocus());
        QCOMPARE(third->property("focusVisible").toBool(), false);
        // The field that loses focus has to drop its mark, otherwise two fields could show a ring
        // at once.
        QCOMPARE(second->property("focusVisible").toBool(), false);

        // A key press turns keyboard mode on, a wheel turns it off again: focus given by the
        // program afterwards shows no ring, until the next key press.
        QTest::keyClick(third, Qt::Key_A);
        QWheelEvent wheel(QPointF(5, 5), third->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent delivers at once and passes through the application's event filters, so the
        // switch out of keyboard mode is done before focus moves.
        QApplication::sendEvent(third, &wheel);
        // This focus reason names neither keyboard nor mouse, so whether the ring shows depends on
        // the input that came last.
        first->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(first->hasFocus());
        QCOMPARE(first->property("focusVisible").toBool(), false);

        QTest::keyClick(first, Qt::Key_Tab);
        QTRY_VERIFY(second->hasFocus());
        QCOMPARE(second->property("focusVisible").toBool(), true);
    }

    void tool_button_press_ends_fully_opaque()
    {
        ThemeManager::apply_theme(*qApp);
        QToolButton button;
        button.setText(QStringLiteral("Tool"));
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));

        QTest::mousePress(&button, Qt::LeftButton, {}, button.rect().center());
        // The effect is already there when the press returns. QPointer turns null when the object
        // is deleted, which lets the test follow the effect beyond its life.
        QPointer<QGraphicsOpacityEffect> effect = qobject_cast<QGraphicsOpacityEffect*>(button.graphicsEffect());
        QVERIFY(effect);
        // The opacity changes over time, so the check polls while events run.
        QTRY_VERIFY(effect->opacity() < 0.99);
        QTest::mouseRelease(&button, Qt::LeftButton, {}, button.rect().center());
        // At rest the widget paints without the effect, whose cached picture a scroll area
        // would leave blank.
        QTRY_VERIFY(!button.graphicsEffect());
        // The effect must be destroyed and not merely detached from the button.
        QVERIFY(!effect);
        // This mark stays on the button after the effect has gone.
        QVERIFY(button.property("_transitionCleanupBound").toBool());
    }

    void micro_animation_can_be_disabled_and_survives_deletion()
    {
        ThemeManager::apply_theme(*qApp);
        QCheckBox quiet(QStringLiteral("Quiet"));
        // The property has to be set before any input arrives; neither the click nor the enter
        // event below may then attach an effect.
        quiet.setProperty("disableMicroAnimation", true);
        quiet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&quiet));
        QTest::mouseClick(&quiet, Qt::LeftButton, {}, quiet.rect().center());
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), quiet.mapToGlobal(QPointF(2, 2)));
        QApplication::sendEvent(&quiet, &enter);
        QCOMPARE(quiet.graphicsEffect(), nullptr);

        // A widget destroyed mid-animation takes its animation with it.
        QPointer<QToolButton> doomed = new QToolButton;
        doomed->show();
        QVERIFY(QTest::qWaitForWindowExposed(doomed));
        QTest::mousePress(doomed, Qt::LeftButton, {}, doomed->rect().center());
        // Confirms that an animation is under way, for otherwise the deletion below would prove
        // nothing.
        QVERIFY(doomed->graphicsEffect());
        // Deleted while still pressed, so the animation has had no release to finish it.
        delete doomed.data();
        // Keeps events running for 200 ms, long enough for an animation left behind to touch the
        // destroyed button.
        QTest::qWait(200);
        QToolButton survivor;
        survivor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&survivor));
        QTest::mousePress(&survivor, Qt::LeftButton, {}, survivor.rect().center());
        // A new button still gets its effect, so the filter goes on working after the deletion.
        QVERIFY(qobject_cast<QGraphicsOpacityEffect*>(survivor.graphicsEffect()));
        QTest::mouseRelease(&survivor, Qt::LeftButton, {}, survivor.rect().center());
        QTRY_VERIFY(!survivor.graphicsEffect());
    }

    void hover_state_only_for_widgets_that_ask()
    {
        ThemeManager::apply_theme(*qApp);
        QFrame tracked;
        tracked.setProperty("trackHoverState", true);
        QFrame plain;

        // The events are sent by hand, so neither frame has to be shown and the real pointer
        // position does not matter.
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&tracked, &enter);
        QApplication::sendEvent(&plain, &enter);
        QCOMPARE(tracked.property("hovered"), QVariant(true));
        // An invalid value means the property was never set at all, which toBool() could not tell
        // apart from a stored false.
        QVERIFY(!plain.property("hovered").isValid());

        QApplication::sendEvent(&tracked, &leave);
        QApplication::sendEvent(&plain, &leave);
        // Leaving stores false rather than removing the property.
        QCOMPARE(tracked.property("hovered"), QVariant(false));
        QVERIFY(!plain.property("hovered").isValid());
    }
};

// The class is declared in this source, so its generated moc code is included right after it.
QTEST_MAIN(TestTheme)
#include "test_theme.moc"
