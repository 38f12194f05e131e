/*
 * Tests the application-wide style sheet by having Qt apply it to real widgets and then reading
 * back messages, pixels and sizes. A message handler, installed before the theme is applied,
 * collects warnings in one shared list, which the parsing tests clear, provoke and filter. The
 * colour tests give widgets object names and dynamic properties, grab them and compare single
 * pixels with expected values. A property changed after a widget has been polished needs a
 * repolish before its look follows. The theme stays applied for the whole run, and the earlier
 * message handler is put back at the end.
 */
#include "support/temp_storage.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QStyle>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <vector>
#include <memory>

using namespace velmoran;

namespace {

// One list shared by the message handler and the tests. It keeps growing through the run, so a
// test that judges its own warnings has to clear it first.
QStringList& captured_warnings()
{
    static QStringList messages;
    return messages;
}

// Filled when the handler is installed. It is used both to pass messages on and to restore the
// earlier state in cleanupTestCase.
QtMessageHandler previous_handler = nullptr;

// Stores warnings and critical messages, then forwards every message whatever its type, so the
// normal test log stays complete.
void capture_warnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg || type == QtCriticalMsg)
        captured_warnings() << message;
    if (previous_handler)
        previous_handler(type, context, message);
}

// Picks out the messages that concern style sheets or SVG images, ignoring case, so unrelated
// warnings, say from the platform plugin, do not fail a test. Qt's "Could not parse application
// stylesheet" matches twice but is added once.
QStringList style_sheet_warnings()
{
    QStringList found;
    for (const QString& message : captured_warnings()) {
        if (message.contains(QLatin1String("parse"), Qt::CaseInsensitive)
            || message.contains(QLatin1String("stylesheet"), Qt::CaseInsensitive)
            || message.contains(QLatin1String("style sheet"), Qt::CaseInsensitive)
            || message.contains(QLatin1String(".svg"), Qt::CaseInsensitive))
            found << message;
    }
    return found;
}

// Qt works out property selectors when a widget is polished, so setProperty alone leaves the old
// look in place. Unpolishing first drops the old styling, and polishing then applies the rules for
// the current values.
void repolish(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// A widget of the class a selector names; classes the sheet never names with an object name fall
// back to a frame.
QWidget* make_widget(const QString& class_name, QWidget* parent)
{
    // Built once, on the first call. Each entry passes the parent on, so the host owns what is
    // made. Some controls are filled, checked or given a current row, so that their item and state
    // rules have something to act on.
    static const QHash<QString, std::function<QWidget*(QWidget*)>> factory = {
        {QStringLiteral("QWidget"), [](QWidget* p) { return new QWidget(p); }},
        {QStringLiteral("QFrame"), [](QWidget* p) { return new QFrame(p); }},
        {QStringLiteral("QLabel"), [](QWidget* p) { return new QLabel(QStringLiteral("Label"), p); }},
        {QStringLiteral("QPushButton"), [](QWidget* p) { return new QPushButton(QStringLiteral("Button"), p); }},
        {QStringLiteral("QToolButton"), [](QWidget* p) { return new QToolButton(p); }},
        {QStringLiteral("QLineEdit"), [](QWidget* p) { return new QLineEdit(QStringLiteral("Text"), p); }},
        {QStringLiteral("QTextEdit"), [](QWidget* p) { return new QTextEdit(QStringLiteral("Text"), p); }},
        {QStringLiteral("QComboBox"),
         [](QWidget* p) {
             auto* combo = new QComboBox(p);
             combo->addItems({QStringLiteral("One"), QStringLiteral("Two")});
             return combo;
         }},
        {QStringLiteral("QListWidget"),
         [](QWidget* p) {
             auto* list = new QListWidget(p);
             list->addItems({QStringLiteral("One"), QStringLiteral("Two")});
             list->setCurrentRow(0);
             return list;
         }},
        {QStringLiteral("QCheckBox"),
         [](QWidget* p) {
             auto* box = new QCheckBox(QStringLiteral("Check"), p);
             box->setChecked(true);
             return box;
         }},
        {QStringLiteral("QRadioButton"),
         [](QWidget* p) {
             auto* radio = new QRadioButton(QStringLiteral("Radio"), p);
             radio->setChecked(true);
             return radio;
         }},
        {QStringLiteral("QTabWidget"),
         [](QWidget* p) {
             auto* tabs = new QTabWidget(p);
             tabs->addTab(new QWidget, QStringLiteral("First"));
             tabs->addTab(new QWidget, QStringLiteral("Second"));
             return tabs;
         }},
        {QStringLiteral("QScrollArea"), [](QWidget* p) { return new QScrollArea(p); }},
        {QStringLiteral("QScrollBar"), [](QWidget* p) { return new QScrollBar(Qt::Vertical, p); }},
        {QStringLiteral("QProgressBar"),
         [](QWidget* p) {
             auto* bar = new QProgressBar(p);
             bar->setValue(40);
             return bar;
         }},
        {QStringLiteral("QStackedWidget"), [](QWidget* p) { return new QStackedWidget(p); }},
        {QStringLiteral("QDialog"), [](QWidget* p) { return new QDialog(p, Qt::Widget); }},
    };
    // The end iterator must not be dereferenced, hence the test before value() is called.
    const auto found = factory.constFind(class_name);
    return found != factory.constEnd() ? found.value()(parent) : new QFrame(parent);
}

// Allows a difference of 10 per channel and also requires a nearly opaque pixel. #4B5EC7 and
// #4F46E5 differ by 24 in green (94 against 70), so the two accents are told apart. A transparent
// pixel fails whatever its colour.
bool close_to(const QColor& actual, const QColor& expected, int tolerance = 10)
{
    return std::abs(actual.red() - expected.red()) <= tolerance
        && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance && actual.alpha() >= 250;
}

// Renders the widget anew on each call, so it shows the current state. The point is in image
// pixels, which equal widget coordinates at a device pixel ratio of 1.
QColor sample(QWidget* widget, QPoint at)
{
    return widget->grab().toImage().pixelColor(at);
}

using Locate = std::function<QPoint(QSize)>;
// Returns a function instead of a point, because the widget's size is not known until it has been
// laid out. For a 120 by 60 frame, left_edge(1) gives (1, 30).
Locate left_edge(int x)
{
    return [x](QSize s) { return QPoint(x, s.height() / 2); };
}
// For a widget 120 wide, top_edge(3) gives (60, 3). The sample falls on the middle column, so a
// small y avoids centred text.
Locate top_edge(int y)
{
    return [y](QSize s) { return QPoint(s.width() / 2, y); };
}
Locate at(int x, int y)
{
    return [x, y](QSize) { return QPoint(x, y); };
}

// The leftmost dark (text) column of a combo box's middle rows, past its border.
int first_text_column(QWidget* combo)
{
    // Grabs once and scans that image, from left to right and nine rows high around the middle. At
    // a width of 200 it covers columns 4 to 165.
    const QImage image = combo->grab().toImage();
    for (int x = 4; x < image.width() - 34; ++x)
        for (int y = image.height() / 2 - 4; y <= image.height() / 2 + 4; ++y) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts as dark when its channels add up to less than 360. The focus ring
            // #4F46E5 adds up to 79 + 70 + 229 = 378, so it is not taken for text.
            if (c.red() + c.green() + c.blue() < 360)
                return x;
        }
    // No dark pixel was found, so a caller has to rule out -1 before comparing columns.
    return -1;
}

} // namespace

class TestThemeSheet : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TemporaryStorageRoot> _root;

    // Sends the click to the native window at the widget's mapped centre, so it takes Qt's normal
    // route, including focus on click. The window must have been shown, since windowHandle() is
    // null before the native window exists.
    static void click(QWidget* widget)
    {
        QWidget* window = widget->window();
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, widget->mapTo(window, widget->rect().center()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        _root = std::make_unique<test::TemporaryStorageRoot>();
        // Installed before the theme is applied, so messages raised while applying it are
        // collected as well.
        previous_handler = qInstallMessageHandler(capture_warnings);
        ThemeManager::apply_theme(*qApp);
    }

    void cleanupTestCase() { qInstallMessageHandler(previous_handler); }

    // A control for the next test: it shows that a real parse failure passes through the handler
    // and the filter. Without it, an empty warning list could just mean that nothing was being
    // captured.
    void warning_capture_sees_parse_failures()
    {
        captured_warnings().clear();
        QLabel broken(QStringLiteral("broken"));
        broken.setStyleSheet(QStringLiteral("QLabel { color: #FFF; border: 1px solid; } }} QLabel { color"));
        // Polishing and grabbing force the sheet to be used, since the label is never shown.
        broken.ensurePolished();
        broken.grab();
        QVERIFY2(!style_sheet_warnings().isEmpty(), qPrintable(captured_warnings().join(QLatin1Char('\n'))));
    }

    void sheet_parses_and_styles_every_named_widget()
    {
        const QString sheet = qApp->styleSheet();
        // Finds template placeholders left in the finished sheet. {accent} would match, while an
        // ordinary rule body such as { color: red; } does not, because of its spaces, colon and
        // semicolon.
        static const QRegularExpression unfilled(QStringLiteral(R"(\{[#A-Za-z0-9_@.]+\})"));
        QVERIFY2(!unfilled.match(sheet).hasMatch(), qPrintable(unfilled.match(sheet).captured(0)));

        captured_warnings().clear();
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        // Captures the class and the object name of a selector: QFrame#sidebar gives "QFrame" and
        // "sidebar". Selectors that use a name without a class are not picked up.
        static const QRegularExpression named(QStringLiteral(R"(\b(Q[A-Za-z]+)#([A-Za-z_]+))"));
        QSet<QString> seen;
        int made = 0;
        for (auto it = named.globalMatch(sheet); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const QString name = match.captured(2);
            // Qt gives this name to the inner viewport of its scroll areas, so it is not made as a
            // separate widget. For a repeated name, the class in its first selector decides which
            // widget is built.
            if (name == QLatin1String("qt_scrollarea_viewport") || seen.contains(name))
                continue;
            seen.insert(name);
            QWidget* widget = make_widget(match.captured(1), &host);
            widget->setObjectName(name);
            // Exercise the property selectors as well.
            widget->setProperty("selected", true);
            widget->setProperty("focusVisible", true);
            layout->addWidget(widget);
            ++made;
        }
        // Guards against an empty pass: if the pattern or the sheet changed so that few names were
        // found, the loop would raise no warnings and prove nothing.
        QVERIFY(made > 250);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        host.grab();
        QCoreApplication::processEvents();
        QVERIFY2(style_sheet_warnings().isEmpty(), qPrintable(style_sheet_warnings().join(QLatin1Char('\n'))));
    }

    void referenced_images_load()
    {
        // Matches url("...") with double quotes only. The set below counts a path used in several
        // rules once.
        static const QRegularExpression url(QStringLiteral("url\\(\"([^\"]+)\"\\)"));
        QSet<QString> paths;
        for (auto it = url.globalMatch(qApp->styleSheet()); it.hasNext();)
            paths.insert(it.next().captured(1));
        // Pins the number of distinct images, so adding or dropping one in the sheet means
        // changing this value.
        QCOMPARE(paths.size(), 2);
        for (const QString& path : paths) {
            // An absolute path does not depend on the working directory, and a backslash would be
            // read as an escape character in a style sheet.
            QVERIFY2(QDir::isAbsolutePath(path) && !path.contains(QLatin1Char('\\')), qPrintable(path));
            // A null image means that the file is missing or that no image plugin can read its
            // format.
            const QImage image(path);
            QVERIFY2(!image.isNull(), qPrintable(path));
        }
    }

    void rule_order_and_specificity_give_the_designed_colours()
    {
        // One row of the table: how to build the widget, where to sample it and which colour to
        // expect there. The name appears in the failure message.
        struct Case {
            const char* name;
            std::function<QWidget*(QWidget*)> make;
            Locate where;
            const char* expected;
        };
        auto button = [](const char* object_name, std::vector<std::pair<const char*, QVariant>> props,
                         bool enabled) {
            // Captures by copy, because the returned function runs after button() has ended and
            // references to its arguments would dangle. The vector owns its pairs for the same
            // reason.
            return [=](QWidget* host) {
                auto* b = new QPushButton(QStringLiteral("Go"), host);
                b->setObjectName(QString::fromLatin1(object_name));
                for (const auto& [key, value] : props)
                    b->setProperty(key, value);
                b->setEnabled(enabled);
                b->setMinimumWidth(120);
                return b;
            };
        };
        auto frame = [](const char* object_name, std::vector<std::pair<const char*, QVariant>> props,
                        const char* scope = nullptr) {
            return [=](QWidget* host) {
                QWidget* parent = host;
                // A scope puts a named dialog between host and frame, so that descendant rules
                // under that name apply. The host must already have a layout, which the loop below
                // sees to.
                if (scope) {
                    auto* dialog = new QDialog(host, Qt::Widget);
                    dialog->setObjectName(QString::fromLatin1(scope));
                    new QVBoxLayout(dialog);
                    host->layout()->addWidget(dialog);
                    parent = dialog;
                }
                auto* f = new QFrame(parent);
                f->setObjectName(QString::fromLatin1(object_name));
                for (const auto& [key, value] : props) {
                    // What the toolkit consults for :hover.
                    if (qstrcmp(key, "underMouse") == 0)
                        f->setAttribute(Qt::WA_UnderMouse, value.toBool());
                    else
                        f->setProperty(key, value);
                }
                // The fixed size makes the sample points predictable: at(60, 30) is the exact
                // centre.
                f->setFixedSize(120, 60);
                // Content keeps the size where a rule lifts the height limits.
                (new QVBoxLayout(f))->addSpacing(40);
                if (scope)
                    parent->layout()->addWidget(f);
                return f;
            };
        };

        // Several cases form pairs that differ in one thing. A selected format card shows its
        // border colour at (1, 30), since its border is 2px wide. Inside exportDialog the border
        // is 1px, so the same point shows the fill #EEF2FF.
        const QList<Case> cases = {
            {"primary button", button("", {}, true), top_edge(1), "#4B5EC7"},
            {"disabled plain button has no border", button("", {}, false), left_edge(0), "#DDE2F5"},
            {"disabled secondary keeps secondary fill", button("", {{"secondary", true}}, false), top_edge(3),
             "#FFFFFF"},
            {"disabled dialog primary fill", button("dialogPrimaryButton", {}, false), top_edge(4), "#DDE2F5"},
            {"disabled dialog primary border", button("dialogPrimaryButton", {}, false), left_edge(0), "#C8CCE0"},
            {"disabled danger", button("", {{"danger", true}}, false), top_edge(3), "#FDECEC"},
            {"toast success", frame("toastNotification", {{"kind", "success"}}), left_edge(1), "#2A9060"},
            {"toast warning", frame("toastNotification", {{"kind", "warning"}}), left_edge(1), "#C48A20"},
            {"toast error", frame("toastNotification", {{"kind", "error"}}), left_edge(1), "#C04040"},
            {"toast accent kind", frame("toastNotification", {{"kind", "accent"}}), left_edge(1), "#4B5EC7"},
            {"toast unknown kind", frame("toastNotification", {{"kind", "info"}}), left_edge(1), "#4B5EC7"},
            {"hovered selected format card keeps selected fill",
             frame("formatChoiceCard", {{"selected", true}, {"hovered", true}}), at(60, 30), "#EEF2FF"},
            {"selected format card border is 2px",
             frame("formatChoiceCard", {{"selected", true}, {"hovered", true}}), left_edge(1), "#4F46E5"},
            {"focused format card ring is 3px",
             frame("formatChoiceCard", {{"selected", true}, {"focusVisible", true}}), left_edge(2), "#4F46E5"},
            {"export: selected focused card keeps 1px border",
             frame("formatChoiceCard", {{"selected", true}, {"focusVisible", true}}, "exportDialog"), left_edge(1),
             "#EEF2FF"},
            {"export: focused option row ring is 2px", frame("exportOptionRow", {{"focusVisible", true}}, "exportDialog"),
             left_edge(1), "#4F46E5"},
            {"hovered project item keeps a transparent rail",
             frame("projectListItemContainer", {{"underMouse", true}}), left_edge(2), "#EEF0F8"},
            {"selected project item under the mouse keeps its rail",
             frame("projectListItemContainer", {{"selected", true}, {"underMouse", true}}), left_edge(1), "#4B5EC7"},
            {"hovered source card", frame("sourceCard", {{"underMouse", true}}), at(60, 30), "#F8F9FB"},
            {"notes frame turns accent on focus", frame("projectNotesEditorFrame", {{"focused", true}}), at(60, 30),
             "#4B5EC7"},
            {"notes frame at rest", frame("projectNotesEditorFrame", {}), at(60, 30), "#E5E7EB"},
            {"incompatible picker row", frame("semanticProjectPickerRow", {{"compatible", false}}), at(60, 30),
             "#ECEEF5"},
            {"current project row border", frame("semanticProjectPickerRow", {{"currentProject", true}}), left_edge(0),
             "#4B5EC7"},
        };

        for (const Case& c : cases) {
            // Each case gets a new host, which deletes its widgets at the end of the pass, so no
            // state carries over to the next case.
            QWidget host;
            host.setObjectName(QStringLiteral("testHost"));
            new QVBoxLayout(&host);
            QWidget* target = c.make(&host);
            // Buttons and unscoped frames go into the host's layout here. A scoped frame already
            // sits in its dialog's layout, and adding it to the host would move it out of the
            // dialog and away from the scoped rules.
            if (!target->parentWidget()->layout() || target->parentWidget() == &host)
                host.layout()->addWidget(target);
            host.show();
            QVERIFY(QTest::qWaitForWindowExposed(&host));
            QCoreApplication::processEvents();
            // Worked out after the window is exposed, when the layout has given the target its
            // final size.
            const QPoint point = c.where(target->size());
            const QColor actual = sample(target, point);
            QVERIFY2(close_to(actual, QColor(QString::fromLatin1(c.expected))),
                     qPrintable(QStringLiteral("%1: %2 at (%3, %4), expected %5")
                                    .arg(QString::fromLatin1(c.name), actual.name(QColor::HexArgb))
                                    .arg(point.x())
                                    .arg(point.y())
                                    .arg(QString::fromLatin1(c.expected))));
        }
    }

    void invalid_marks_show_after_repolish()
    {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* frame = new QFrame(&host);
        frame->setFixedSize(120, 40);
        auto* dialog_input = new QLineEdit(QStringLiteral("x"), &host);
        dialog_input->setObjectName(QStringLiteral("dialogLineEdit"));
        dialog_input->setFixedWidth(160);
        layout->addWidget(frame);
        layout->addWidget(dialog_input);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        const QColor red(QStringLiteral("#DC2626"));
        frame->setProperty("invalid", true);
        // Taken between setting the property and repolishing, this shows that the red comes from
        // the repolish and was not there before.
        QVERIFY(!close_to(sample(frame, QPoint(1, 20)), red));
        repolish(frame);
        // Columns 0 and 1 are both red, so the mark is at least two pixels wide.
        QVERIFY(close_to(sample(frame, QPoint(0, 20)), red));
        QVERIFY(close_to(sample(frame, QPoint(1, 20)), red));

        // The named dialog input outweighs the generic rule; it must still show the mark.
        dialog_input->setProperty("invalid", true);
        repolish(dialog_input);
        QVERIFY2(close_to(sample(dialog_input, QPoint(1, dialog_input->height() / 2)), red),
                 qPrintable(sample(dialog_input, QPoint(1, dialog_input->height() / 2)).name()));
    }

    // A click should give a 1px ring and the Tab key a 2px one, so pixel columns 0 and 1 tell them
    // apart. Tab follows the order in which the fields are created: first, second, combo.
    void focus_looks_differ_for_click_and_tab()
    {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* first = new QLineEdit(QStringLiteral("one"), &window);
        auto* second = new QLineEdit(QStringLiteral("two"), &window);
        first->setObjectName(QStringLiteral("dialogLineEdit"));
        second->setObjectName(QStringLiteral("dialogLineEdit"));
        auto* combo = new QComboBox(&window);
        combo->setObjectName(QStringLiteral("settingsComboBox"));
        combo->addItem(QStringLiteral("English"));
        combo->setFixedWidth(200);
        layout->addWidget(first);
        layout->addWidget(second);
        layout->addWidget(combo);
        window.show();
        window.activateWindow();
        // Widgets take keyboard focus only in an active window, so the focus checks below depend
        // on this wait.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const QColor ring(QStringLiteral("#4F46E5"));

        // Measured before the combo box has had focus, as the reference for the last check. A
        // result of -1 fails the next line.
        const int text_at_rest = first_text_column(combo);
        QVERIFY(text_at_rest > 0);

        click(first);
        QTRY_VERIFY(first->hasFocus());
        const int mid = first->height() / 2;
        QVERIFY(close_to(sample(first, QPoint(0, mid)), ring));
        // White at column 1 shows that the ring after a click is one pixel wide.
        QVERIFY(close_to(sample(first, QPoint(1, mid)), QColor(Qt::white)));

        QTest::keyClick(first, Qt::Key_Tab);
        QTRY_VERIFY(second->hasFocus());
        // The second field has the same style as the first, so the middle row measured there
        // serves for both. Colour at column 1 means the wider keyboard ring.
        QVERIFY(close_to(sample(second, QPoint(1, mid)), ring));
        QVERIFY(!close_to(sample(first, QPoint(0, mid)), ring));

        // The settings combo box's 2px ring takes one pixel of padding, so its text stays put.
        QTest::keyClick(second, Qt::Key_Tab);
        QTRY_VERIFY(combo->hasFocus());
        // The test does not set this property itself, so it has to have been set in response to
        // the Tab key.
        QVERIFY(combo->property("focusVisible").toBool());
        QVERIFY(close_to(sample(combo, QPoint(1, combo->height() / 2)), ring));
        QCOMPARE(first_text_column(combo), text_at_rest);
    }

    void onboarding_dot_width_follows_active()
    {
        QFrame dot;
        dot.setObjectName(QStringLiteral("dotIndicator"));
        // The dot is never shown, so it is polished by hand. That step copies the sheet's width
        // and height limits onto the widget.
        dot.ensurePolished();
        QCOMPARE(dot.minimumWidth(), 8);
        QCOMPARE(dot.maximumWidth(), 8);
        dot.setProperty("active", true);
        repolish(&dot);
        // Minimum and maximum are equal in both states, so the width is fixed at 8 and then at 24,
        // while the height limit stays at 8.
        QCOMPARE(dot.minimumWidth(), 24);
        QCOMPARE(dot.maximumWidth(), 24);
        QCOMPARE(dot.maximumHeight(), 8);
    }
};

// The moc include after this is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestThemeSheet)
#include "test_theme_sheet.moc"
