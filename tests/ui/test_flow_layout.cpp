/*
 * Checks where a wrapping layout puts fixed-size chips and what height it reports for a given
 * width. The tests add chips to a container and, where positions matter, call setGeometry()
 * themselves, so the results come from the layout alone and not from a window being shown.
 * Expected numbers are sums of chip sizes, gaps and margins; the gap is 8 where a test passes
 * none.
 */
#include "ui/components/flow_layout.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

using namespace velmoran;

namespace {

// The fixed size matters because an empty QWidget has no size hint of its own. The parent owns the
// chip.
QWidget* chip(QWidget* parent, int width, int height = 30)
{
    auto* widget = new QWidget(parent);
    widget->setFixedSize(width, height);
    return widget;
}

} // namespace

class TestFlowLayout : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Two chips and the gap take 100 + 8 + 100 = 208, but sharing a row needs one pixel more.
    // Wrapped, the height is 30 + 8 + 30 = 68; margins of 6 add 12 and give 80.
    void items_wrap_at_the_inner_edge_data()
    {
        QTest::addColumn<int>("margin");
        QTest::addColumn<int>("inner_width");
        QTest::addColumn<QPoint>("second");
        QTest::addColumn<int>("height");
        QTest::newRow("208 wraps") << 0 << 208 << QPoint(0, 38) << 68;
        QTest::newRow("209 shares the row") << 0 << 209 << QPoint(108, 0) << 30;
        QTest::newRow("208 inside margins wraps") << 6 << 208 << QPoint(6, 44) << 80;
        QTest::newRow("209 inside margins") << 6 << 209 << QPoint(114, 6) << 42;
    }

    void items_wrap_at_the_inner_edge()
    {
        QFETCH(int, margin);
        QFETCH(int, inner_width);
        QFETCH(QPoint, second);
        QFETCH(int, height);
        QWidget container;
        auto* layout = new FlowLayout(&container, margin);
        QWidget* a = chip(&container, 100);
        QWidget* b = chip(&container, 100);
        layout->addWidget(a);
        layout->addWidget(b);
        const int width = inner_width + 2 * margin;
        // Asked before setGeometry(), so the height must come out right without any chip having
        // been placed.
        QCOMPARE(layout->heightForWidth(width), height);
        layout->setGeometry(QRect(0, 0, width, 200));
        QCOMPARE(a->pos(), QPoint(margin, margin));
        QCOMPARE(b->pos(), second);
    }

    void a_chip_wider_than_a_row_sits_alone_at_full_width()
    {
        QWidget container;
        auto* layout = new FlowLayout(&container, 0, 4);
        QWidget* small = chip(&container, 50);
        QWidget* wide = chip(&container, 300, 20);
        QWidget* after = chip(&container, 50);
        for (QWidget* widget : {small, wide, after})
            layout->addWidget(widget);
        layout->setGeometry(QRect(0, 0, 200, 200));
        QCOMPARE(small->geometry(), QRect(0, 0, 50, 30));
        // The wide chip keeps its 300 pixels in a row of 200. It starts at 30 + 4 = 34, and the
        // next row at 34 + 20 + 4 = 58, which makes 58 + 30 = 88 in all.
        QCOMPARE(wide->geometry(), QRect(0, 34, 300, 20));
        QCOMPARE(after->geometry(), QRect(0, 58, 50, 30));
        QCOMPARE(layout->heightForWidth(200), 88);
    }

    void hidden_chips_take_no_room()
    {
        QWidget container;
        auto* layout = new FlowLayout(&container, 5);
        QWidget* hidden = chip(&container, 150);
        QWidget* shown = chip(&container, 100);
        layout->addWidget(hidden);
        layout->addWidget(shown);
        hidden->hide();
        layout->setGeometry(QRect(0, 0, 300, 100));
        QCOMPARE(shown->pos(), QPoint(5, 5));
        shown->hide();
        // With no chip left only the margins count, 5 + 5.
        QCOMPARE(layout->heightForWidth(300), 10);
    }

    void the_layout_interface()
    {
        QWidget container;
        auto* layout = new FlowLayout(&container, 3, std::nullopt, 12, 6);
        QCOMPARE(layout->horizontal_spacing(), 12);
        QCOMPARE(layout->vertical_spacing(), 6);
        layout->addWidget(chip(&container, 80, 40));
        layout->addWidget(chip(&container, 120, 20));
        QCOMPARE(layout->count(), 2);
        QVERIFY(layout->hasHeightForWidth());
        QCOMPARE(layout->expandingDirections(), Qt::Orientations());
        // The minimum takes the widest and the tallest chip separately: 120 + 6 wide and 40 + 6
        // high.
        QCOMPARE(layout->minimumSize(), QSize(126, 46));
        QCOMPARE(layout->sizeHint(), layout->minimumSize());
        QVERIFY(!layout->itemAt(2));
        QVERIFY(!layout->itemAt(-1));
        QVERIFY(!layout->takeAt(5));
        QLayoutItem* taken = layout->takeAt(0);
        QVERIFY(taken);
        QCOMPARE(layout->count(), 1);
        // takeAt() hands the item to the caller. Deleting it leaves the chip itself with the
        // container.
        delete taken;
    }

    void the_parent_grows_with_its_rows()
    {
        QWidget container;
        auto* layout = new FlowLayout(&container);
        for (int i = 0; i < 6; ++i)
            layout->addWidget(chip(&container, 100));
        container.resize(220, 10);
        container.show();
        QVERIFY(QTest::qWaitForWindowExposed(&container));
        // A row of 220 holds two chips, since a third would need 316, so six chips make three rows
        // and two gaps.
        QCOMPARE(container.heightForWidth(220), 30 * 3 + 8 * 2);
    }
};

QTEST_MAIN(TestFlowLayout)
#include "test_flow_layout.moc"
