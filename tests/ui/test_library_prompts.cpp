/*
 * Answers the library's modal message boxes from inside their own event loop and checks what they
 * show and what the asking functions return. Each test arms when_box_shows() first and then makes
 * the blocking call, which returns once the armed action has closed the box. A popup theme hook
 * set at the start records every styled box in _styled, a list shared by the tests.
 */
#include "core/popup_theme_hook.h"
#include "ui/library_prompts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace velmoran;

namespace {

// Runs `act` on the message box once it is shown modally.
void when_box_shows(std::function<void(QMessageBox*)> act)
{
    // The timer fires only when an event loop runs, which here is the one the modal box starts.
    // Arming it after the blocking call would be too late.
    QTimer::singleShot(0, [act = std::move(act)] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        act(box);
    });
}

QAbstractButton* button_with_role(QMessageBox* box, QMessageBox::ButtonRole role)
{
    for (QAbstractButton* button : box->buttons())
        if (box->buttonRole(button) == role)
            return button;
    return nullptr;
}

} // namespace

class TestLibraryPrompts : public QObject {
    Q_OBJECT

    QList<QObject*> _styled;

private Q_SLOTS:
    void initTestCase()
    {
        set_popup_theme_hook([this](QObject* box) { _styled << box; });
    }

    void duplicate_question()
    {
        QWidget parent;
        QString text;
        when_box_shows([&](QMessageBox* box) {
            text = box->text();
            QCOMPARE(box->icon(), QMessageBox::Question);
            // Plain text keeps a title such as "<b>Known</b> Title" literal instead of turning its
            // tags into bold type.
            QCOMPARE(box->textFormat(), Qt::PlainText);
            QCOMPARE(box->buttons().size(), 2);
            button_with_role(box, QMessageBox::AcceptRole)->click();
        });
        QVERIFY(ask_add_duplicate_pdf(&parent, QStringLiteral("<b>Known</b> Title")));
        QCOMPARE(_styled.size(), 1);
        // Without translations the key stands for the text; with them, the title fills {title}.
        QVERIFY2(text == QStringLiteral("duplicate_pdf_message") || text.contains(QStringLiteral("<b>Known</b> Title")),
                 qPrintable(text));

        when_box_shows([](QMessageBox* box) { button_with_role(box, QMessageBox::RejectRole)->click(); });
        QVERIFY(!ask_add_duplicate_pdf(&parent, QStringLiteral("T")));
        // Dismissing the box without pressing a button must count as a no, just like the reject
        // button.
        when_box_shows([](QMessageBox* box) { box->reject(); });
        QVERIFY(!ask_add_duplicate_pdf(&parent, QStringLiteral("T")));
    }

    void locked_file_warning()
    {
        QWidget parent;
        bool shown = false;
        when_box_shows([&](QMessageBox* box) {
            shown = true;
            QCOMPARE(box->icon(), QMessageBox::Warning);
            box->accept();
        });
        // Earlier tests have already added boxes to the shared list, so only the difference
        // counts.
        const int styled_before = _styled.size();
        warn_locked_source_file(&parent);
        QVERIFY(shown);
        QCOMPARE(_styled.size(), styled_before + 1);
    }

    // A failing styling leaves the box unstyled but shown.
    void failing_styling_is_ignored()
    {
        // This replaces the recording hook for the rest of the run. Slots run in the order of
        // declaration, so the tests that read _styled are already done.
        set_popup_theme_hook([](QObject*) { throw std::runtime_error("no style"); });
        bool shown = false;
        when_box_shows([&](QMessageBox* box) {
            shown = true;
            box->accept();
        });
        warn_locked_source_file(nullptr);
        // Reaching this line also shows that the exception did not leave the call.
        QVERIFY(shown);
        set_popup_theme_hook({});
    }
};

QTEST_MAIN(TestLibraryPrompts)
#include "test_library_prompts.moc"
