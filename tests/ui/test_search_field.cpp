/*
 * Exercises the clearable search field as a finished widget: its geometry and parts, the clear
 * button, Escape handling and the calls it passes on to its inner line edit. Each test builds its
 * own field, so no state carries over from one to the next. Signals are counted with QSignalSpy,
 * and the two tests that depend on focus or on a closing dialog first show a window and wait until
 * it is exposed.
 */
#include "ui/components/search_field.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace velmoran;

class TestSearchField : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void its_parts()
    {
        ClearableSearchField field(nullptr, QStringLiteral("projectSearch"), QStringLiteral("projectSearchInput"), true, 30);
        // The requested height of 30 comes out as 36, fixed from both sides, while the 44 asked
        // for below is kept. The flag before the height decides whether the leading icon is shown.
        QCOMPARE(field.height(), 36);
        QCOMPARE(field.minimumHeight(), 36);
        QCOMPARE(field.maximumHeight(), 36);
        QCOMPARE(field.objectName(), QStringLiteral("projectSearch"));
        QVERIFY(field.property("clearableSearchField").toBool());
        QCOMPARE(field.property("focused").toBool(), false);
        QCOMPARE(field.line_edit->objectName(), QStringLiteral("projectSearchInput"));
        QVERIFY(!field.line_edit->hasFrame());
        QCOMPARE(field.leading_icon->objectName(), QStringLiteral("clearableSearchLeadingIcon"));
        QCOMPARE(field.leading_icon->size(), QSize(16, 32));
        QVERIFY(!field.leading_icon->pixmap().isNull());
        QCOMPARE(field.clear_button->objectName(), QStringLiteral("clearableSearchClearButton"));
        QCOMPARE(field.clear_button->size(), QSize(32, 32));
        QCOMPARE(field.clear_button->iconSize(), QSize(14, 14));
        QVERIFY(field.clear_button->autoRaise());
        // isHidden() reads the widget's own hide flag, so it works on a field that was never
        // shown; isVisible() would be false here for every child.
        QVERIFY(field.clear_button->isHidden());

        ClearableSearchField tall(nullptr, QStringLiteral("a"), QStringLiteral("b"), false, 44);
        QCOMPARE(tall.maximumHeight(), 44);
        QVERIFY(tall.leading_icon->isHidden());
    }

    void the_clear_button_follows_the_text()
    {
        ClearableSearchField field;
        QSignalSpy changes(&field, &ClearableSearchField::textChanged);
        field.setText(QStringLiteral("citation"));
        QVERIFY(!field.clear_button->isHidden());
        QCOMPARE(changes.size(), 1);
        field.setText(QString());
        QVERIFY(field.clear_button->isHidden());
        // Each setText() that changes the text adds one signal: "citation" makes 1, emptying makes
        // 2.
        QCOMPARE(changes.size(), 2);
        QCOMPARE(changes.last().first().toString(), QString());
    }

    void the_clear_button_empties_the_field()
    {
        ClearableSearchField field;
        field.show();
        QVERIFY(QTest::qWaitForWindowExposed(&field));
        field.setText(QStringLiteral("page 12"));
        // Created after setText(), so the single signal counted below comes from the click.
        QSignalSpy changes(&field, &ClearableSearchField::textChanged);
        QTest::mouseClick(field.clear_button, Qt::LeftButton);
        QCOMPARE(field.text(), QString());
        QCOMPARE(changes.size(), 1);
        QVERIFY(field.clear_button->isHidden());
        // Focus may arrive through the event loop, hence the retrying checks for it and for the
        // property that mirrors it.
        QTRY_VERIFY(field.line_edit->hasFocus());
        QTRY_COMPARE(field.property("focused").toBool(), true);
    }

    void escape_clears_first_and_closes_second()
    {
        QDialog dialog;
        auto* layout = new QVBoxLayout(&dialog);
        // The dialog owns the field and deletes it at the end of the test.
        auto* field = new ClearableSearchField(&dialog);
        layout->addWidget(field);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        field->setFocus();
        field->setText(QStringLiteral("notes"));
        // With text present, the field uses up the key and the dialog stays open. The second press
        // finds an empty field and reaches the dialog, which rejects.
        QTest::keyClick(field->line_edit, Qt::Key_Escape);
        QCOMPARE(field->text(), QString());
        QVERIFY(dialog.isVisible());
        QTest::keyClick(field->line_edit, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    void forwarded_operations()
    {
        ClearableSearchField field;
        QSignalSpy returns(&field, &ClearableSearchField::returnPressed);
        field.setPlaceholderText(QStringLiteral("Search sources"));
        QCOMPARE(field.line_edit->placeholderText(), QStringLiteral("Search sources"));
        field.setMaxLength(5);
        // The limit also applies to text set by code: of eight characters the first five stay.
        field.setText(QStringLiteral("abcdefgh"));
        QCOMPARE(field.text(), QStringLiteral("abcde"));
        field.setAccessibleName(QStringLiteral("Search"));
        QCOMPARE(field.accessibleName(), QStringLiteral("Search"));
        QCOMPARE(field.line_edit->accessibleName(), QStringLiteral("Search"));
        field.set_clear_accessibility(QStringLiteral("Clear search"));
        QCOMPARE(field.clear_button->toolTip(), QStringLiteral("Clear search"));
        QCOMPARE(field.clear_button->accessibleName(), QStringLiteral("Clear search"));
        QTest::keyClick(field.line_edit, Qt::Key_Return);
        QCOMPARE(returns.size(), 1);
    }
};

QTEST_MAIN(TestSearchField)
#include "test_search_field.moc"
