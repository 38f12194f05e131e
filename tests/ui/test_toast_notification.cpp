/*
 * Checks a toast widget from the outside: how a message is split into title and body, its kind,
 * its place over the host, its time-out and fades, and its transparency to clicks. A slot whose
 * name ends in _data fills a table, and QtTest runs the slot of the same name once per row. The
 * tests build a host and a toast of their own, send text through show_message and read back
 * labels, geometry, the kind property and opacity. Theme and language are shared by the whole run:
 * initTestCase sets them once, so a test that loads another language has to put English back.
 */
#include "core/i18n.h"
#include "support/temp_storage.h"
#include "ui/components/toast_notification.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <memory>

using namespace velmoran;

namespace {

// Needs the application object, since the path starts at the executable's folder. mkpath also
// succeeds when the folder exists, so this can be called again for each picture.
QString capture_dir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/clipboard_gallery");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

class TestToastNotification : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;

private Q_SLOTS:
    void initTestCase()
    {
        // When a check in initTestCase fails, QtTest runs none of the test functions, so nothing
        // starts without a valid storage root.
        QVERIFY(_root.isValid());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void starts_hidden_and_does_not_take_input()
    {
        QWidget host;
        ToastNotification toast(&host);
        QVERIFY(toast.isHidden());
        QCOMPARE(toast.objectName(), QStringLiteral("toastNotification"));
        QCOMPARE(toast.property("kind").toString(), QStringLiteral("accent"));
        QCOMPARE(toast.title_label()->text(), QStringLiteral("Velmoran"));
        QCOMPARE(toast.title_label()->objectName(), QStringLiteral("toastTitle"));
        QCOMPARE(toast.body_label()->objectName(), QStringLiteral("toastBody"));
        // QLabel's default format, AutoText, renders a text that looks like markup. text() returns
        // the raw string in either format, so the markup row of title_and_body_data could not
        // notice a change here by itself.
        QCOMPARE(toast.title_label()->textFormat(), Qt::PlainText);
        QCOMPARE(toast.body_label()->textFormat(), Qt::PlainText);
        QVERIFY(toast.testAttribute(Qt::WA_TransparentForMouseEvents));
        QVERIFY(toast.testAttribute(Qt::WA_ShowWithoutActivating));
        // As a child widget the toast has its geometry in host coordinates. The placement and
        // resize tests compare it with the host size on that basis.
        QVERIFY(!toast.isWindow());
    }

    void title_and_body_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        // The separator is a colon followed by a blank. This message has it twice, and the second,
        // before 14, has to stay in the body. Without a separator the title falls back to
        // "Velmoran" and the whole message becomes the body, as in the next two rows.
        QTest::newRow("split at the first separator")
            << "Citation added: (Smith, 2020: 14)" << "Citation added" << "(Smith, 2020: 14)";
        QTest::newRow("no separator") << "Saved." << "Velmoran" << "Saved.";
        QTest::newRow("colon without blank") << "Ratio 1:2" << "Velmoran" << "Ratio 1:2";
        QTest::newRow("empty body") << "Title: " << "Title" << "";
        QTest::newRow("markup stays text") << "<b>x</b>: <i>y</i>" << "<b>x</b>" << "<i>y</i>";
    }

    void title_and_body()
    {
        QFETCH(QString, message);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QWidget host;
        ToastNotification toast(&host);
        toast.show_message(message);
        QCOMPARE(toast.title_label()->text(), title);
        QCOMPARE(toast.body_label()->text(), body);
    }

    void kind_is_set_for_the_style_sheet()
    {
        QWidget host;
        ToastNotification toast(&host);
        toast.show_message(QStringLiteral("a"), 3000, QStringLiteral("warning"));
        QCOMPARE(toast.property("kind").toString(), QStringLiteral("warning"));
        // Leaving out the kind gives accent, not the kind used last. The host is not shown here,
        // unlike in the warning test below, where an accent message must not take the place of a
        // warning.
        toast.show_message(QStringLiteral("b"));
        QCOMPARE(toast.property("kind").toString(), QStringLiteral("accent"));
    }

    // A problem stays on screen until its time is up; an information does not cover it, the
    // outcome of a later action does.
    void a_warning_is_not_displaced_by_an_information()
    {
        QWidget host;
        host.resize(800, 600);
        host.show();
        ToastNotification toast(&host);
        toast.show_message(QStringLiteral("broken.pdf could not be read"), 5000, QStringLiteral("warning"));
        toast.show_message(QStringLiteral("next.pdf added"), 3000, QStringLiteral("accent"));
        QCOMPARE(toast.body_label()->text(), QStringLiteral("broken.pdf could not be read"));
        QCOMPARE(toast.property("kind").toString(), QStringLiteral("warning"));
        // The warning still has most of its 5000 ms left here, and the error replaces it at once.
        // The success message then replaces the error in the same way, so of the kinds tried it is
        // accent that has to give way.
        toast.show_message(QStringLiteral("two files could not be read"), 5000, QStringLiteral("error"));
        QCOMPARE(toast.body_label()->text(), QStringLiteral("two files could not be read"));
        toast.show_message(QStringLiteral("Tag removed"), 3000, QStringLiteral("success"));
        QCOMPARE(toast.property("kind").toString(), QStringLiteral("success"));
    }

    void placement_data()
    {
        QTest::addColumn<QSize>("host_size");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("left");
        // The width is the host's less a margin of 16 on both sides, held between 240 and 280.
        // Here 800 - 32 = 768 is cut to 280, and the toast sits 16 from the right edge, at x =
        // 504.
        QTest::newRow("wide host") << QSize(800, 500) << 280 << 800 - 280 - 16;
        // 290 - 32 = 258 lies within the bounds and is used as it is.
        QTest::newRow("between the bounds") << QSize(290, 400) << 258 << 16;
        // 250 - 32 = 218 is raised to 240. The left margin of 16 is kept, so the toast ends at
        // 256, past the host's right edge at 250.
        QTest::newRow("narrow host") << QSize(250, 400) << 240 << 16;
    }

    void placement()
    {
        QFETCH(QSize, host_size);
        QFETCH(int, width);
        QFETCH(int, left);
        QWidget host;
        host.resize(host_size);
        ToastNotification toast(&host);
        toast.show_message(QStringLiteral("Title: a body long enough to wrap over more than one line of the toast"));
        QCOMPARE(toast.width(), width);
        QCOMPARE(toast.x(), left);
        // The toast hangs 16 above the bottom edge, but its top never goes above 16, even where
        // the host is too low for it.
        QCOMPARE(toast.y(), std::max(16, host_size.height() - toast.height() - 16));
        QVERIFY(toast.height() >= toast.minimumSizeHint().height());
    }

    // Every toast a copy can end with, in every language, over a window of a 1920 and of a 1366
    // pixel screen: the title and the body show whole, no word runs past the right edge and no
    // line is cut off at the bottom.
    void copy_toasts_show_their_text_whole_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QSize>("host_size");
        for (const char* language : {"en", "de", "es", "fr", "ru", "tr", "ja", "zh"})
            for (const QSize size : {QSize(1880, 1000), QSize(1326, 688)})
                QTest::addRow("%s %dx%d", language, size.width(), size.height()) << QString::fromLatin1(language) << size;
    }

    void copy_toasts_show_their_text_whole()
    {
        QFETCH(QString, language);
        QFETCH(QSize, host_size);
        I18n& i18n = I18n::instance();
        i18n.load(language);
        // A failing QVERIFY returns from the slot at once. The guard puts English back on that
        // path too, so one bad language does not disturb the tests that follow.
        const auto restore = qScopeGuard([&i18n] { i18n.load(QStringLiteral("en")); });
        const auto t = [&i18n](const char* key) { return i18n.t(QString::fromLatin1(key)); };
        const QStringList messages = {
            t("citation_added") + QStringLiteral(": (Author0×0 & Author0×1, 1950, p. 14)"),
            t("citation_added") + QStringLiteral(": (Internationale Arbeitsorganisation & Weltgesundheitsorganisation, 2021, S. 214)"),
            t("citation_added") + QStringLiteral(": 12. ") + t("chicago_note_copy_help"),
            t("citation_copied_for_paraphrase") + QStringLiteral(": (Marlowe & Ibsen, 2021)"),
            t("metadata_incomplete") + QStringLiteral(": ") + t("edit_metadata"),
            t("citation_save_failed") + QStringLiteral(": ") + t("citation_save_failed_detail"),
        };
        QWidget host;
        host.resize(host_size);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        ToastNotification toast(&host);
        for (const QString& message : messages) {
            // A success message replaces the one before it, so the loop need not wait for a
            // time-out. The 10000 ms keep a toast up while its labels are measured.
            toast.show_message(message, 10000, QStringLiteral("success"));
            QVERIFY(host.rect().contains(toast.geometry()));
            for (QLabel* label : {toast.title_label(), toast.body_label()}) {
                const QString text = label->text();
                const int width = label->contentsRect().width();
                const QFontMetrics metrics = label->fontMetrics();
                QVERIFY2(toast.contentsRect().contains(label->geometry()), qPrintable(text));
                // Lines of Chinese and Japanese break between any two characters.
                const auto is_cjk = [](QChar c) { return c.unicode() >= 0x3000 && c.unicode() <= 0x9FFF; };
                // Wrapping happens between words, so a single word wider than the label would be
                // cut off. One character in the CJK range exempts the whole word from this check.
                for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                    QVERIFY2(std::any_of(word.begin(), word.end(), is_cjk)
                                 || metrics.horizontalAdvance(word) <= width,
                             qPrintable(QStringLiteral("%1 in %2 px: %3").arg(word).arg(width).arg(message)));
                // A label without wrapping has to fit its full text on one line. A wrapping one
                // may use several, so there the height needed at the present width is compared
                // with the height it was given.
                if (!label->wordWrap())
                    QVERIFY2(metrics.horizontalAdvance(text) <= width,
                             qPrintable(QStringLiteral("%1 in %2 px").arg(text).arg(width)));
                else
                    QVERIFY2(label->heightForWidth(width) <= label->contentsRect().height(), qPrintable(text));
            }
        }
    }

    void follows_the_host_only_while_shown()
    {
        QWidget host;
        host.resize(600, 400);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        ToastNotification toast(&host);
        toast.show_message(QStringLiteral("Shown"));
        host.resize(700, 500);
        // QRect::right() and bottom() are the last pixel inside, one less than the edge, hence the
        // + 1. The expected edges are 700 - 16 = 684 and 500 - 16 = 484.
        QCOMPARE(toast.geometry().right() + 1, 700 - 16);
        QCOMPARE(toast.geometry().bottom() + 1, 500 - 16);

        toast.hide();
        const QRect before = toast.geometry();
        host.resize(900, 600);
        QCOMPARE(toast.geometry(), before);
    }

    void a_new_message_restarts_the_time_out()
    {
        QWidget host;
        host.resize(500, 300);
        host.show();
        ToastNotification toast(&host);
        const QList<QTimer*> timers = toast.findChildren<QTimer*>();
        // The timer is found by type, as the toast's one QTimer child. A second timer in the toast
        // would make front() ambiguous, so the test stops here first.
        QCOMPARE(timers.size(), 1);
        QTimer* time_out = timers.front();
        toast.show_message(QStringLiteral("first"), 800);
        QTest::qWait(400);
        // Whatever is left of the first message's time (nothing, on a busy machine), the second
        // starts a whole one of its own and stops a fade-out under way.
        const int left_of_first = time_out->isActive() ? time_out->remainingTime() : -1;
        toast.show_message(QStringLiteral("second"), 800);
        QVERIFY(time_out->isActive());
        // About 400 ms remain of the first 800, and the second message has to bring that back to
        // nearly 800. If the first had already run out, left_of_first is -1 and any running timer
        // passes.
        QVERIFY2(time_out->remainingTime() > left_of_first,
                 qPrintable(QStringLiteral("%1 after %2").arg(time_out->remainingTime()).arg(left_of_first)));
        QVERIFY(toast.isVisible());
        QTRY_VERIFY(toast.isHidden());
        QCOMPARE(toast.body_label()->text(), QStringLiteral("second"));
    }

    void a_message_during_the_fade_out_fades_in_again()
    {
        QWidget host;
        host.resize(500, 300);
        host.show();
        ToastNotification toast(&host);
        toast.show_message(QStringLiteral("first"), 50);
        QTRY_VERIFY_WITH_TIMEOUT(toast.opacity() < 0.9, 3000);
        QVERIFY(!toast.isHidden());
        toast.show_message(QStringLiteral("again"), 2000);
        // 500 ms is well inside the 2000 ms of the second message, so the toast has to be fully
        // opaque by now and not yet on its way out.
        QTest::qWait(500);
        QVERIFY(toast.isVisible());
        QCOMPARE(toast.opacity(), 1.0);
    }

    void clicks_reach_the_widget_beneath()
    {
        QWidget host;
        host.resize(500, 300);
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* button = new QPushButton(QStringLiteral("beneath"), &host);
        // A push button keeps a fixed height by default. Expanding in both directions, with no
        // layout margins, makes it fill the host, so it lies under the toast wherever that is
        // placed.
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout->addWidget(button);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        ToastNotification toast(&host);
        toast.show_message(QStringLiteral("Over the button"), 10000);
        int clicks = 0;
        connect(button, &QPushButton::clicked, this, [&clicks] { ++clicks; });
        // The click goes to the native window, so Qt itself picks the widget under the point. Sent
        // straight to the button, it would pass even if the toast swallowed clicks. The host is
        // the window, so the toast's centre needs no mapping.
        QTest::mouseClick(host.windowHandle(), Qt::LeftButton, {}, toast.geometry().center());
        QCOMPARE(clicks, 1);
        QVERIFY(toast.isVisible());
    }

    void capture_each_kind()
    {
        QWidget host;
        host.setObjectName(QStringLiteral("mainWindowBody"));
        host.resize(360, 150);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        ToastNotification toast(&host);
        // The order matters: accent comes first because an accent message does not displace a
        // warning that is still showing, and 10000 ms outlast the loop.
        const QList<QPair<QString, QString>> samples = {
            {QStringLiteral("accent"), QStringLiteral("Update available: Version 2.4 is ready to install.")},
            {QStringLiteral("success"), QStringLiteral("Citation added: (Marlowe & Ibsen, 2021, p. 214)")},
            {QStringLiteral("warning"), QStringLiteral("Metadata incomplete: Edit metadata")},
            {QStringLiteral("error"), QStringLiteral("Citation not saved: The passage could not be stored, and nothing "
                                                     "was copied. Please try again.")},
        };
        for (const auto& [kind, message] : samples) {
            toast.show_message(message, 10000, kind);
            // The picture is taken at full opacity, not halfway through a fade. Nothing compares
            // it with a reference; the slot fails if the opacity is not reached or the file cannot
            // be written.
            QTRY_COMPARE(toast.opacity(), 1.0);
            QTest::qWait(200);
            const QString path = capture_dir() + QStringLiteral("/toast_%1.png").arg(kind);
            QVERIFY(host.grab().save(path));
        }
    }
};

// Creates the QApplication before the test object and then runs the slots. The moc file is
// included below because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestToastNotification)
#include "test_toast_notification.moc"
