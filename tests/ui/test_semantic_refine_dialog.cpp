/*
 * Exercises the refine dialog through its own widgets and setters, from typing a query to running,
 * cancelling and reporting progress. Tests that check exact wording write a small English table to
 * a temporary directory and hand the dialog a translator over it, while the others read the shared
 * translator that main loads with English. Signals are counted with spies, so a test can tell one
 * request from two. Tests that switch the shared language load English again at their end, because
 * later tests read the same instance.
 */
#include "core/i18n.h"
#include "support/temp_storage.h"
#include "ui/components/semantic_refine_dialog.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// A translator over its own English table, so stage texts and fallbacks are under the test's
// control.
std::unique_ptr<I18n> translator_with(QTemporaryDir& dir, const QJsonObject& texts)
{
    // The file name has to match the language code, since the translator gets only the directory
    // and is then asked for "en".
    QFile file(QDir(dir.path()).filePath(QStringLiteral("en.json")));
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(texts).toJson());
    // QFile buffers its writes, so the table must be closed before load reads it; otherwise the
    // translator could find an empty or cut-off file.
    file.close();
    auto translator = std::make_unique<I18n>(dir.path());
    translator->load(QStringLiteral("en"));
    return translator;
}

} // namespace

// QTest runs the slots in the order they are declared and feeds a slot from the one of the same
// name ending in _data, once per row. Every test builds its own dialog, so widget state does not
// carry over; only the shared translator does.
class TestSemanticRefineDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Checks the fixed window properties of a dialog that has not been shown, so the size is the
    // one set at construction and not one adjusted by a window manager.
    void geometry_and_placement()
    {
        SemanticRefineDialog dialog;
        QCOMPARE(dialog.objectName(), QStringLiteral("semanticRefineDialog"));
        QCOMPARE(dialog.property("windowPlacementKey").toString(), QStringLiteral("semantic_refine"));
        QCOMPARE(dialog.size(), QSize(560, 276));
        QCOMPARE(dialog.minimumSize(), QSize(420, 238));
        QCOMPARE(dialog.windowModality(), Qt::WindowModal);
        QVERIFY(dialog.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        QCOMPARE(dialog.query_input->maxLength(), 512);
        // Push buttons inside a QDialog are auto-default unless told otherwise, and Return in the
        // editor would then press one of them. With both flags off, Return is left to the editor's
        // own handling.
        for (QPushButton* button : {dialog.clear_button, dialog.cancel_button, dialog.apply_button}) {
            QVERIFY(!button->isDefault());
            QVERIFY(!button->autoDefault());
            QVERIFY(button->minimumHeight() >= 36);
        }
    }

    // Apply and Return go through the same length rule on the trimmed text; the emitted query is
    // trimmed.
    void apply_needs_two_characters_data()
    {
        // Rows with enabled false leave the emitted text empty because no signal is expected.
        // Padding does not count: "  a  " is five typed characters but one after trimming, so
        // Apply stays disabled.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("emitted");
        QTest::newRow("empty") << QString() << false << QString();
        QTest::newRow("one character") << QStringLiteral("a") << false << QString();
        QTest::newRow("one character padded") << QStringLiteral("  a  ") << false << QString();
        QTest::newRow("two characters") << QStringLiteral("ab") << true << QStringLiteral("ab");
        QTest::newRow("padded words") << QStringLiteral("  soil carbon ") << true << QStringLiteral("soil carbon");
    }

    // Types the row's text as real key events and then tries both ways of applying it, by Return
    // and by mouse.
    void apply_needs_two_characters()
    {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        QFETCH(QString, emitted);
        SemanticRefineDialog dialog;
        dialog.show();
        QSignalSpy applied(&dialog, &SemanticRefineDialog::apply_requested);
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.query_input->setFocus();
        QTest::keyClicks(dialog.query_input, typed);
        QCOMPARE(dialog.apply_button->isEnabled(), enabled);

        // Return does not depend on the button, so the length rule has to hold there too; the
        // mouse click on a disabled button has no effect by itself.
        QTest::keyClick(dialog.query_input, Qt::Key_Return);
        QTest::mouseClick(dialog.apply_button, Qt::LeftButton);
        // For "ab", Return and the click emit once each, which makes 2; for "a" both are refused,
        // which makes 0.
        QCOMPARE(applied.size(), enabled ? 2 : 0);
        if (enabled)
            QCOMPARE(applied.first().first().toString(), emitted);
        // Applying only emits the request. The dialog stays open and unfinished so that it can go
        // on to show the run.
        QVERIFY(dialog.isVisible());
        QCOMPARE(finished.size(), 0);
    }

    // Busy disables the editor, clear and apply (even with a valid query), shows the bar and
    // turns the cancel button's text; leaving busy gives everything back.
    void busy_state_round_trip()
    {
        // Directory and translator are declared before the dialog, so they are destroyed after it
        // and the raw translator pointer stays valid for the dialog's whole life.
        QTemporaryDir dir;
        const auto translator = translator_with(dir, {{QStringLiteral("semantic_cancel_refinement"), QStringLiteral("Stop")},
                                                      {QStringLiteral("close_dialog"), QStringLiteral("Close")}});
        SemanticRefineDialog dialog(nullptr, translator.get());
        dialog.show();
        // A query of four characters makes Apply available first, so its disabled state below can
        // only come from the busy state.
        dialog.set_query(QStringLiteral("peat"));
        QVERIFY(dialog.apply_button->isEnabled());
        QCOMPARE(dialog.cancel_button->text(), QStringLiteral("Close"));

        dialog.set_busy(true);
        QVERIFY(!dialog.query_input->isEnabled());
        QVERIFY(!dialog.clear_button->isEnabled());
        QVERIFY(!dialog.apply_button->isEnabled());
        // Cancel has to stay usable during a run, as it is the button that asks for the run to
        // stop.
        QVERIFY(dialog.cancel_button->isEnabled());
        QVERIFY(dialog.progress->isVisible());
        QCOMPARE(dialog.cancel_button->text(), QStringLiteral("Stop"));

        dialog.set_busy(false);
        QVERIFY(dialog.query_input->isEnabled());
        QVERIFY(dialog.clear_button->isEnabled());
        // The query from before the run still meets the length rule, so Apply must return without
        // new typing.
        QVERIFY(dialog.apply_button->isEnabled());
        QVERIFY(!dialog.progress->isVisible());
        QCOMPARE(dialog.cancel_button->text(), QStringLiteral("Close"));
    }

    // Without its own text the cancel button falls back to the general cancel text.
    void cancel_text_falls_back()
    {
        QTemporaryDir dir;
        // The table holds only "cancel", so the lookup of semantic_cancel_refinement finds no text
        // and the fallback has to supply "Abort".
        const auto translator = translator_with(dir, {{QStringLiteral("cancel"), QStringLiteral("Abort")}});
        SemanticRefineDialog dialog(nullptr, translator.get());
        dialog.set_busy(true);
        QCOMPARE(dialog.cancel_button->text(), QStringLiteral("Abort"));
    }

    // Escape, the window's close and the cancel button all ask once while busy; the window stays
    // open; once idle again each of them simply closes it.
    void cancel_while_busy_asks_once_data()
    {
        QTest::addColumn<int>("route");
        QTest::newRow("escape") << 0;
        QTest::newRow("close button of the window") << 1;
        QTest::newRow("cancel button") << 2;
    }

    // Runs the same route three times: twice during a run and once after it.
    void cancel_while_busy_asks_once()
    {
        QFETCH(int, route);
        SemanticRefineDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QSignalSpy cancelled(&dialog, &SemanticRefineDialog::cancel_requested);
        QSignalSpy finished(&dialog, &QDialog::finished);
        // One lambda hides the route, so the checks below read the same for all three: 0 sends
        // Escape, 1 closes the window and 2 clicks the cancel button.
        const auto press = [&] {
            if (route == 0)
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else if (route == 1)
                dialog.close();
            else
                dialog.cancel_button->click();
        };

        dialog.set_busy(true);
        press();
        QCOMPARE(cancelled.size(), 1);
        QVERIFY(dialog.cancel_pending());
        QVERIFY(!dialog.cancel_button->isEnabled());
        QCOMPARE(dialog.status_label->text(), I18n::instance().t(QStringLiteral("semantic_operation_cancelling")));
        // The disabled button swallows a second click by itself, but Escape and the window's close
        // still reach the dialog, which must ignore them while a cancel is pending.
        press();
        QCOMPARE(cancelled.size(), 1);
        QVERIFY(dialog.isVisible());
        QCOMPARE(finished.size(), 0);

        // Leaving busy clears the pending cancel and enables the button, which is what lets the
        // next press act as a plain close.
        dialog.set_busy(false);
        QVERIFY(!dialog.cancel_pending());
        QVERIFY(dialog.cancel_button->isEnabled());
        press();
        // The count stays at 1 because an idle close is no cancel request; finished goes from 0 to
        // 1 instead.
        QCOMPARE(cancelled.size(), 1);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(finished.size(), 1);
    }

    // Marking a cancel with no run active must change nothing. Otherwise the button would be
    // disabled with no end of a run to enable it again.
    void cancelling_needs_a_run()
    {
        SemanticRefineDialog dialog;
        dialog.set_cancelling();
        QVERIFY(!dialog.cancel_pending());
        QVERIFY(dialog.cancel_button->isEnabled());
    }

    // The expected text joins stage, count and detail with " - " and leaves out a part that is
    // empty. A bar_value of -1 means the value is not compared, since an indeterminate bar has no
    // meaningful one.
    void progress_text_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<qint64>("current");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bar_maximum");
        QTest::addColumn<int>("bar_value");
        QTest::newRow("stage, count and detail") << "refine" << qint64(3) << qint64(8) << "  page 2  "
                                                 << "Refining - 3/8 - page 2" << 8 << 3;
        // A report of 12 out of 8 is cut to 8/8, so neither the text nor the bar runs past the
        // total.
        QTest::newRow("current capped at total") << "refine" << qint64(12) << qint64(8) << ""
                                                 << "Refining - 8/8" << 8 << 8;
        // With a total of 0 the count is dropped and the bar's maximum is 0, which QProgressBar
        // draws as a busy indicator.
        QTest::newRow("no total is indeterminate") << "refine" << qint64(5) << qint64(0) << "model"
                                                   << "Refining - model" << 0 << -1;
        QTest::newRow("negatives made zero") << "refine" << qint64(-4) << qint64(-1) << "" << "Refining" << 0 << -1;
        // The test's table has no text for semantic_refining, so the raw identifier is dropped.
        // The next row uses an identifier that the table does contain, and its text is shown.
        QTest::newRow("service identifier as detail is left out") << "refine" << qint64(64) << qint64(120)
                                                                  << "semantic_refining" << "Refining - 64/120" << 120 << 64;
        QTest::newRow("service identifier with a text is translated") << "refine" << qint64(1) << qint64(2)
                                                                       << "semantic_progress_refine"
                                                                       << "Refining - 1/2 - Refining" << 2 << 1;
        // The table has no text for "embed", so the general "Within results" stands in for the
        // stage name.
        QTest::newRow("unknown stage falls back") << "embed" << qint64(1) << qint64(2) << ""
                                                  << "Within results - 1/2" << 2 << 1;
    }

    void progress_text()
    {
        QFETCH(QString, stage);
        QFETCH(qint64, current);
        QFETCH(qint64, total);
        QFETCH(QString, detail);
        QFETCH(QString, text);
        QFETCH(int, bar_maximum);
        QFETCH(int, bar_value);
        QTemporaryDir dir;
        const auto translator = translator_with(dir, {{QStringLiteral("semantic_progress_refine"), QStringLiteral("Refining")},
                                                      {QStringLiteral("semantic_refine_within_results"),
                                                       QStringLiteral("Within results")}});
        SemanticRefineDialog dialog(nullptr, translator.get());
        dialog.set_busy(true);
        dialog.set_progress(stage, current, total, detail);
        QCOMPARE(dialog.status_label->text(), text);
        QCOMPARE(dialog.progress->maximum(), bar_maximum);
        if (bar_value >= 0)
            QCOMPARE(dialog.progress->value(), bar_value);
    }

    // A zero count must still be written as a number: 0 and 51 in "{count} of {total}" give "0 of
    // 51".
    void counts_fill_the_template()
    {
        QTemporaryDir dir;
        const auto translator = translator_with(
            dir, {{QStringLiteral("semantic_refined_result_count"), QStringLiteral("{count} of {total}")}});
        SemanticRefineDialog dialog(nullptr, translator.get());
        dialog.set_counts(0, 51);
        QCOMPARE(dialog.status_label->text(), QStringLiteral("0 of 51"));
    }

    // The window's own texts follow a language change, including the cancel text of a run.
    void follows_the_language()
    {
        // No translator is passed, so the dialog uses the shared instance whose language changes
        // below. It is made busy first so that the cancel button carries the run's text when the
        // change arrives.
        SemanticRefineDialog dialog;
        dialog.set_busy(true);
        I18n::instance().load(QStringLiteral("de"));
        QCOMPARE(dialog.windowTitle(), I18n::instance().t(QStringLiteral("semantic_refine_within_results")));
        QCOMPARE(dialog.apply_button->text(), I18n::instance().t(QStringLiteral("semantic_apply_refinement")));
        QCOMPARE(dialog.cancel_button->text(), I18n::instance().t(QStringLiteral("semantic_cancel_refinement")));
        // Puts the shared instance back to English for the tests that follow.
        I18n::instance().load(QStringLiteral("en"));
    }

    // Not a check: writes the idle and the busy window to VELMORAN_SHOTS_DIR when it is set.
    void capture()
    {
        const QString folder = QString::fromLocal8Bit(qgetenv("VELMORAN_SHOTS_DIR"));
        if (folder.isEmpty())
            QSKIP("VELMORAN_SHOTS_DIR is not set");
        QDir().mkpath(folder);
        ThemeManager::apply_theme(*qApp);
        for (const char* language : {"en", "de"}) {
            I18n::instance().load(QString::fromLatin1(language));
            SemanticRefineDialog dialog;
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            dialog.set_counts(140, 412);
            dialog.set_query(QStringLiteral("soil carbon under drought"));
            // Lets pending layout and paint events run before the window is grabbed.
            QTest::qWait(50);
            dialog.grab().save(QDir(folder).filePath(QStringLiteral("refine_idle_%1.png").arg(QLatin1String(language))));
            dialog.set_busy(true);
            dialog.set_progress(QStringLiteral("refine"), 1800, 5000, QStringLiteral("412 results"));
            QTest::qWait(50);
            dialog.grab().save(QDir(folder).filePath(QStringLiteral("refine_busy_%1.png").arg(QLatin1String(language))));
            dialog.set_busy(false);
        }
        I18n::instance().load(QStringLiteral("en"));
    }
};

// The storage root is created first and so outlives the application and the test object. English
// is loaded before the tests run because several compare against the shared translator. The value
// of qExec becomes the exit code, and it is 0 only when nothing failed.
int main(int argc, char** argv)
{
    TemporaryStorageRoot storage;
    QApplication app(argc, argv);
    I18n::instance().load(QStringLiteral("en"));
    TestSemanticRefineDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_semantic_refine_dialog.moc"
