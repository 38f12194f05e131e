#include "core/i18n.h"
#include "support/temp_storage.h"
#include "ui/components/search_field.h"
#include "ui/components/split_pdf_viewer.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace velmoran;

Q_DECLARE_METATYPE(velmoran::SplitPdfSearchScope)

class TestSplitPdfViewer : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;

    static int widest_scope_text(const PdfSharedToolsBar& bar)
    {
        const QFontMetrics metrics(bar.scope_combo->font());
        int widest = 0;
        for (int index = 0; index < bar.scope_combo->count(); ++index)
            widest = std::max(widest, metrics.horizontalAdvance(bar.scope_combo->itemText(index)));
        return widest;
    }

    static void resize_to(PdfSharedToolsBar& bar, int width)
    {
        bar.resize(width, bar.height());
        QTRY_COMPARE(bar.width(), width);
    }

    void show_at(PdfSharedToolsBar& bar, int width)
    {
        bar.resize(width, 48);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
    }

private Q_SLOTS:
    void init() { I18n::instance().load(QStringLiteral("en")); }

    void layout_follows_the_measured_scope_width_data()
    {
        QTest::addColumn<int>("pixel_size");
        QTest::newRow("default font") << 0;
        QTest::newRow("small font: scope at its 88 px floor") << 7;
        QTest::newRow("large font") << 22;
    }

    void layout_follows_the_measured_scope_width()
    {
        QFETCH(int, pixel_size);
        PdfSharedToolsBar bar;
        if (pixel_size > 0) {
            QFont font = bar.scope_combo->font();
            font.setPixelSize(pixel_size);
            bar.scope_combo->setFont(font);
        }
        const int scope_width = std::max(88, widest_scope_text(bar) + 38);
        QCOMPARE(bar._measured_scope_width(), scope_width);
        const int threshold = 654 + scope_width;
        // The bar never holds its window wider than its compact row needs.
        QVERIFY(bar.minimumSizeHint().width() < threshold);
        show_at(bar, threshold);
        QCOMPARE(bar.mode(), SharedToolbarMode::WIDE);
        QCOMPARE(bar._row->contentsMargins(), QMargins(10, 4, 10, 4));
        QCOMPARE(bar._row->spacing(), 8);
        QCOMPARE(bar.scope_combo->minimumWidth(), std::min(scope_width, 220));
        QCOMPARE(bar.scope_combo->maximumWidth(), 220);
        QCOMPARE(bar.search_field->minimumWidth(), 220);
        QCOMPARE(bar.result_context_label->width(), 112);
        QCOMPARE(bar.result_label->width(), 64);

        resize_to(bar, threshold - 1);
        QCOMPARE(bar.mode(), SharedToolbarMode::COMPACT);
        QCOMPARE(bar._row->contentsMargins(), QMargins(6, 4, 6, 4));
        QCOMPARE(bar._row->spacing(), 4);
        QCOMPARE(bar.scope_combo->minimumWidth(), 88);
        QCOMPARE(bar.scope_combo->maximumWidth(), 96);
        QCOMPARE(bar.search_field->minimumWidth(), 120);
        QCOMPARE(bar.result_context_label->width(), 72);
        QCOMPARE(bar.result_label->width(), 54);
    }

    void a_scope_text_of_64_px_switches_at_756()
    {
        PdfSharedToolsBar bar;
        // A scope text exactly 64 px wide in this system's font, built from wide and narrow letters.
        const QFontMetrics metrics(bar.scope_combo->font());
        QString text;
        for (int wide = 0; wide <= 12 && text.isEmpty(); ++wide)
            for (int narrow = 0; narrow <= 40 && text.isEmpty(); ++narrow) {
                const QString candidate = QString(wide, QLatin1Char('W')) + QString(narrow, QLatin1Char('i'));
                if (metrics.horizontalAdvance(candidate) == 64)
                    text = candidate;
            }
        if (text.isEmpty())
            QSKIP("no text of this system's font is exactly 64 px wide");
        bar.scope_combo->setItemText(0, text);
        QVERIFY(widest_scope_text(bar) == 64);
        QCOMPARE(bar._measured_scope_width(), 102);
        show_at(bar, 756);
        QCOMPARE(bar.mode(), SharedToolbarMode::WIDE);
        resize_to(bar, 755);
        QCOMPARE(bar.mode(), SharedToolbarMode::COMPACT);
        resize_to(bar, 756);
        QCOMPARE(bar.mode(), SharedToolbarMode::WIDE);
    }

    void the_first_resize_applies_its_layout()
    {
        PdfSharedToolsBar bar;
        QCOMPARE(bar.mode(), SharedToolbarMode::COMPACT);
        // A spacing no layout uses shows whether a resize applied a layout.
        bar._row->setSpacing(99);
        show_at(bar, 500);
        QCOMPARE(bar.mode(), SharedToolbarMode::COMPACT);
        QCOMPARE(bar._row->spacing(), 4);
        bar._row->setSpacing(99);
        resize_to(bar, 520);
        QCOMPARE(bar._row->spacing(), 99);
        resize_to(bar, 1000);
        QCOMPARE(bar.mode(), SharedToolbarMode::WIDE);
        QCOMPARE(bar._row->spacing(), 8);
    }

    void the_context_text_is_elided_to_the_label()
    {
        PdfSharedToolsBar bar;
        const QString full = QStringLiteral("Right PDF \u00B7 page 214 of a document with a very long title");
        bar.set_search_state(3, 9, QStringLiteral("  ") + full + QStringLiteral(" "), false);
        const QFontMetrics metrics(bar.result_context_label->font());
        show_at(bar, 1000);
        QCOMPARE(bar.mode(), SharedToolbarMode::WIDE);
        QCOMPARE(bar.result_context_label->text(), metrics.elidedText(full, Qt::ElideRight, 108));
        QVERIFY(bar.result_context_label->text().endsWith(QChar(0x2026)));
        QCOMPARE(bar.result_context_label->toolTip(), full);
        QCOMPARE(bar.result_context_label->accessibleName(), full);
        resize_to(bar, 500);
        QCOMPARE(bar.result_context_label->text(), metrics.elidedText(full, Qt::ElideRight, 68));
        QCOMPARE(bar.result_context_label->toolTip(), full);
        // A short label is shown whole.
        bar.set_search_state(1, 2, QStringLiteral("Left"), false);
        QCOMPARE(bar.result_context_label->text(), QStringLiteral("Left"));
    }

    void search_state_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("total");
        QTest::addColumn<bool>("searching");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("context");
        QTest::addColumn<bool>("arrows");
        const QString label = QStringLiteral("Left \u00B7 p. 3");
        QTest::newRow("searching") << 2 << 7 << true << QStringLiteral("\u2026") << QStringLiteral("Searching\u2026")
                                   << false;
        QTest::newRow("searching, nothing yet") << 0 << 0 << true << QStringLiteral("\u2026")
                                                << QStringLiteral("Searching\u2026") << false;
        QTest::newRow("no matches") << 0 << 0 << false << "0/0" << "" << false;
        QTest::newRow("matches, none active") << 0 << 7 << false << "0/7" << label << true;
        QTest::newRow("an active match") << 2 << 7 << false << "2/7" << label << true;
    }

    void search_state()
    {
        QFETCH(int, current);
        QFETCH(int, total);
        QFETCH(bool, searching);
        QFETCH(QString, count);
        QFETCH(QString, context);
        QFETCH(bool, arrows);
        PdfSharedToolsBar bar;
        bar.resize(1000, 48);
        bar.set_search_state(current, total, QStringLiteral("Left \u00B7 p. 3"), searching);
        QCOMPARE(bar.result_label->text(), count);
        QCOMPARE(bar.result_context_label->toolTip(), context);
        QCOMPARE(bar.previous_button->isEnabled(), arrows);
        QCOMPARE(bar.next_button->isEnabled(), arrows);
    }

    void the_wheel_over_the_closed_scope_scrolls_the_parent()
    {
        QScrollArea area;
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        auto* bar = new PdfSharedToolsBar(content);
        column->addWidget(bar);
        column->addSpacing(3000);
        area.setWidget(content);
        area.resize(900, 300);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        QSignalSpy scope_changes(bar, &PdfSharedToolsBar::scope_changed);
        QScrollBar* scroll = area.verticalScrollBar();
        QCOMPARE(scroll->value(), 0);

        // Marked as coming from the platform, and handed to notify (sendEvent would clear the
        // mark): only such a wheel event travels on to the parents when a widget ignores it.
        const QPointF centre(bar->scope_combo->rect().center());
        QWheelEvent wheel(centre, bar->scope_combo->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QSpontaneKeyEvent::setSpontaneous(&wheel);
        qApp->notify(bar->scope_combo, &wheel);
        QVERIFY(scroll->value() > 0);
        QCOMPARE(bar->scope(), SplitPdfSearchScope::BOTH);
        QCOMPARE(bar->scope_combo->currentIndex(), 0);
        QCOMPARE(scope_changes.count(), 0);
    }

    void signals_follow_the_user()
    {
        PdfSharedToolsBar bar;
        QSignalSpy queries(&bar, &PdfSharedToolsBar::query_changed);
        QSignalSpy notes(&bar, &PdfSharedToolsBar::note_toggled);
        QSignalSpy next(&bar, &PdfSharedToolsBar::next_requested);
        QSignalSpy previous(&bar, &PdfSharedToolsBar::previous_requested);
        QSignalSpy scopes(&bar, &PdfSharedToolsBar::scope_changed);
        QSignalSpy highlights(&bar, &PdfSharedToolsBar::highlight_requested);
        QSignalSpy options(&bar, &PdfSharedToolsBar::options_requested);

        bar.search_input->setText(QStringLiteral("fox"));
        bar.search_input->setText(QStringLiteral("fox"));
        QCOMPARE(queries.count(), 1);
        bar.search_input->setText(QString());
        QCOMPARE(queries.count(), 2);
        QCOMPARE(queries.last().at(0).toString(), QString());

        bar.set_note_checked(true);
        QVERIFY(bar.note_button->isChecked());
        QCOMPARE(notes.count(), 0);
        bar.note_button->click();
        QCOMPARE(notes.count(), 1);
        QCOMPARE(notes.last().at(0).toBool(), false);

        // Enter searches on even when the arrows are off.
        QVERIFY(!bar.next_button->isEnabled());
        QTest::keyClick(bar.search_input, Qt::Key_Return);
        QCOMPARE(next.count(), 1);
        bar.set_search_state(1, 4, QStringLiteral("Left"), false);
        bar.next_button->click();
        bar.previous_button->click();
        QCOMPARE(next.count(), 2);
        QCOMPARE(previous.count(), 1);

        QVERIFY(!bar.highlight_button->isEnabled());
        bar.highlight_button->setEnabled(true);
        bar.highlight_button->click();
        bar.options_button->click();
        QCOMPARE(highlights.count(), 1);
        QCOMPARE(options.count(), 1);

        bar.scope_combo->setCurrentIndex(1);
        QCOMPARE(scopes.count(), 1);
        QCOMPARE(scopes.last().at(0).value<SplitPdfSearchScope>(), SplitPdfSearchScope::LEFT);
        QCOMPARE(bar.scope(), SplitPdfSearchScope::LEFT);
        QCOMPARE(bar.scope_combo->toolTip(), QStringLiteral("Left PDF"));
    }

    void a_language_switch_keeps_the_scope()
    {
        PdfSharedToolsBar bar;
        bar.scope_combo->setCurrentIndex(2);
        QSignalSpy scopes(&bar, &PdfSharedToolsBar::scope_changed);
        QCOMPARE(bar.previous_button->toolTip(), QStringLiteral("Previous match in the PDFs"));

        I18n& translator = I18n::instance();
        translator.load(QStringLiteral("de"));
        QCOMPARE(bar.scope(), SplitPdfSearchScope::RIGHT);
        QCOMPARE(scopes.count(), 0);
        QCOMPARE(bar.scope_combo->itemText(0), translator.t(QStringLiteral("both_pdfs")));
        QCOMPARE(bar.scope_combo->itemText(2), translator.t(QStringLiteral("right_pdf")));
        QCOMPARE(bar.scope_combo->toolTip(), translator.t(QStringLiteral("right_pdf")));
        QCOMPARE(bar.search_input->placeholderText(), translator.t(QStringLiteral("find_in_pdf")));
        QCOMPARE(bar.search_input->accessibleName(), translator.t(QStringLiteral("find_in_pdf")));
        const QList<std::pair<QPushButton*, QString>> buttons{
            {bar.previous_button, QStringLiteral("previous_pdf_match")},
            {bar.next_button, QStringLiteral("next_pdf_match")},
            {bar.highlight_button, QStringLiteral("highlight")},
            {bar.note_button, QStringLiteral("note")},
            {bar.options_button, QStringLiteral("annotation_options")}};
        for (const auto& [button, key] : buttons) {
            QVERIFY(translator.t(key) != key);
            QCOMPARE(button->toolTip(), translator.t(key));
            QCOMPARE(button->accessibleName(), translator.t(key));
        }
    }

    void localized_or_falls_back_only_for_a_missing_key()
    {
        QTemporaryDir empty;
        I18n bare(empty.path());
        bare.load(QStringLiteral("en"));
        QCOMPARE(_localized_or(bare, QStringLiteral("left_pdf"), QStringLiteral("Left PDF")), QStringLiteral("Left PDF"));
        QCOMPARE(_localized_or(I18n::instance(), QStringLiteral("searching"), QStringLiteral("x")),
                 QStringLiteral("Searching\u2026"));
    }
};

QTEST_MAIN(TestSplitPdfViewer)
#include "test_split_pdf_viewer.moc"
