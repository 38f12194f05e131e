/*
 * Checks how a translated title is obtained for a citation: through the guard's modal question and
 * input, through the metadata form's translation row and button, and what becomes of the threads
 * behind both at shutdown. A case that needs a suggestion first installs a scripted suggester
 * through a static setter on the worker class. Where modals are expected, a ModalAnswerer is
 * created before the guard or form is called, because that call returns only once they are
 * answered. Database, interface language and suggester are shared by the process, so the database
 * is rebuilt and the suggester replaced between cases.
 */
#include "core/citation_test_db.h"
#include "core/citation_updater.h"
#include "core/i18n.h"
#include "core/title_translation_service.h"
#include "support/https_test_server.h"
#include "support/temp_storage.h"
#include "ui/components/metadata_form.h"
#include "ui/components/title_translation_guard.h"
#include "ui/modal_answerer.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace velmoran;
using namespace velmoran::test;
using namespace std::chrono_literals;
using json::Json;

namespace {

// Lets the cases name buttons and notices by translation key, so that they match the texts of the
// loaded language. It must be called after initTestCase has loaded English; the data rows may use
// it because QtTest runs initTestCase before any _data slot.
QString key_text(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// A suggester that counts its calls and answers after `delay`, or at once when stopped.
struct FakeSuggester {
    // Shared with the functions made from this fake, so the counter stays alive when a worker
    // outlives the scope of its case, and atomic because a worker may increment it while the test
    // reads it.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    // Left without a value, the fake plays a service that finds nothing.
    std::optional<QString> answer;
    std::chrono::milliseconds delay{0};

    // Copies answer and delay at the time of the call, so both must be set before use(); changing
    // the fake afterwards does not reach the installed function. The title and languages passed in
    // are ignored.
    _TitleTranslationWorker::Suggester make() const
    {
        return [calls = calls, answer = answer, delay = delay](const QString&, const QString&, const QString&,
                                                                const std::function<bool()>& cancelled) {
            // Counted on entry, so a call that is cancelled during its wait counts too.
            ++*calls;
            // Waits in steps of 5 ms to notice a cancel soon: with a delay of 600 ms a cancelled
            // call returns after one step, not after the rest of the time. A delay of 0 skips the
            // loop.
            const auto end = std::chrono::steady_clock::now() + delay;
            while (std::chrono::steady_clock::now() < end && !cancelled())
                std::this_thread::sleep_for(5ms);
            // Returned after a cancel as well, so it is up to the caller to drop a late answer.
            return answer;
        };
    }
};

} // namespace

class TestTitleTranslation : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Id of the source that init() adds anew before each case and each data row; an id from before
    // the reset must not be reused.
    qint64 _source = 0;

    // Replaces the suggester for the whole process, so guard and form both get it, and it has to
    // be installed before their worker starts.
    void use(const FakeSuggester& fake) { _TitleTranslationWorker::set_suggester(fake.make()); }

private Q_SLOTS:
    // If a check fails here QtTest runs none of the cases, so no case works without a valid
    // temporary root.
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void init()
    {
        reset_citation_database();
        _source = add_source({QStringLiteral("Stored title"), QStringLiteral("[]"), 2001, QStringLiteral("journal")});
    }

    // QtTest calls this after a failed case as well, so a fake does not carry over into the next
    // one.
    void cleanup()
    {
        _TitleTranslationWorker::set_suggester({});
    }

    // The threads are stopped before the database is removed, since a worker still running could
    // otherwise use it while it is being deleted.
    void cleanupTestCase()
    {
        shutdown_title_translation_workers();
        shutdown_metadata_form_workers();
        CitationUpdater::instance().shutdown_workers();
        remove_database();
    }

    // The project language is fixed at "tr" in the slot that reads these rows. A row with no
    // answers expects that no modal appears, and boxes counts each modal, the warning about blank
    // input included.
    void the_guard_answers_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("existing");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<QString>("translation"); // "<none>" for no value
        QTest::addColumn<int>("boxes");           // modal boxes shown

        // A style that asks nothing still trims the stored text: " Eski " comes back as "Eski".
        QTest::newRow("IEEE keeps the stored one silently") << "ieee" << "Title" << "en" << " Eski " << QStringList{}
                                                            << true << "Eski" << 0;
        QTest::newRow("MLA 9 likewise") << "MLA9" << "Title" << "en" << "" << QStringList{} << true << "<none>" << 0;
        // Case and outer spaces do not count in the comparison, so " TR " equals "tr". Unlike the
        // IEEE row, the stored "Eski" is not returned, as equal languages need no translation.
        QTest::newRow("APA 7, equal languages") << "" << "Title" << " TR " << "Eski" << QStringList{} << true << "<none>" << 0;
        QTest::newRow("APA 7, no title") << "APA7" << "  " << "en" << "" << QStringList{} << true << "<none>" << 0;
        // Skip is a confirmed answer without a translation, so the stored "Eski" is dropped and
        // not kept as a fallback.
        QTest::newRow("Skip gives none") << "APA7" << "Reading rivers" << "en" << "Eski" << QStringList{key_text("skip")}
                                         << true << "<none>" << 1;
        QTest::newRow("Back stops") << "APA7" << "Reading rivers" << "en" << "" << QStringList{key_text("back")} << false
                                    << "<none>" << 1;
        // Closing the box counts as Back and not as Skip: confirmed is false and the caller must
        // not go on.
        QTest::newRow("closing the question stops") << "APA7" << "Reading rivers" << "en" << "" << QStringList{""} << false
                                                    << "<none>" << 1;
        // The expected text also pins the Turkish letters: İ has to become a plain i, where the
        // general Unicode mapping gives an i followed by a combining dot.
        QTest::newRow("the stored one is proposed, the entry sentence-cased")
            << "APA7" << "Reading rivers" << "en" << "Eski"
            << QStringList{key_text("continue"), "input:KUZEY DENİZİ GELGİTLERİ"} << true << "Kuzey denizi gelgitleri" << 2;
        QTest::newRow("cancelling the input stops") << "APA7" << "Reading rivers" << "en" << "Eski"
                                                    << QStringList{key_text("continue"), "cancel"} << false << "<none>" << 2;
        // Four boxes: the question, the input left blank, the warning, and the input once more.
        // The warning leads back to the input and not to the question.
        QTest::newRow("spaces only warn and ask again")
            << "APA7" << "Reading rivers" << "en" << "Eski"
            << QStringList{key_text("continue"), "input:   ", key_text("OK"), "input:Nehirler"} << true << "Nehirler" << 4;
    }
    void the_guard_answers()
    {
        QFETCH(QString, style);
        QFETCH(QString, title);
        QFETCH(QString, source);
        QFETCH(QString, existing);
        QFETCH(QStringList, answers);
        QFETCH(bool, confirmed);
        QFETCH(QString, translation);
        QFETCH(int, boxes);
        // Has no answer and is there to be counted: a single call would show that a service was
        // asked.
        FakeSuggester fake;
        use(fake);
        ModalAnswerer answerer(answers, [](QWidget* modal, const QString&) {
            modal->close();
            return true;
        });
        const TitleTranslationAnswer answer = ensure_project_title_translation(
            nullptr, title, source, QStringLiteral("tr"), style, existing.isEmpty() ? std::nullopt : std::optional(existing));
        QCOMPARE(answer.confirmed, confirmed);
        // The marker keeps a missing translation apart from an empty one, which would compare
        // equal if the fallback were an empty string.
        QCOMPARE(answer.translation.value_or(QStringLiteral("<none>")), translation);
        QCOMPARE(answerer.answered(), boxes);
        QCOMPARE(fake.calls->load(), 0); // a stored translation is proposed without asking a service
        if (answers.size() == 4) // the input opens again with the same proposal
            QCOMPARE(answerer.input_values, (QStringList{"Eski", "Eski"}));
    }

    // The guard is called here without a stored translation, so a proposal can come only from the
    // suggester. Each block has its own answerer, which is gone before the next block opens its
    // modals.
    void suggestions_and_their_wait()
    {
        {
            // A suggestion is proposed in sentence case.
            FakeSuggester fake;
            fake.answer = QStringLiteral("KUZEY DENİZİ");
            use(fake);
            ModalAnswerer answerer({key_text("continue"), "input:Kuzey denizi"});
            const auto answer = ensure_project_title_translation(nullptr, QStringLiteral("Reading rivers"),
                                                                 QStringLiteral("en"), QStringLiteral("tr"));
            QVERIFY(answer.confirmed);
            // input_values holds what the field contained when it opened, not what was typed, so
            // this shows that the suggestion was sentence-cased before it was proposed.
            QCOMPARE(answerer.input_values, QStringList{QStringLiteral("Kuzey denizi")});
            QCOMPARE(fake.calls->load(), 1);
        }
        {
            // Cancelling the wait opens the input empty at once; the late answer changes nothing.
            FakeSuggester fake;
            fake.answer = QStringLiteral("Late");
            // Long enough for the wait box to be up when its turn comes; an immediate answer could
            // leave "cancel" without a box to act on.
            fake.delay = 600ms;
            use(fake);
            ModalAnswerer answerer({key_text("continue"), "cancel", "input:Mine"});
            const auto answer = ensure_project_title_translation(nullptr, QStringLiteral("Reading rivers"),
                                                                 QStringLiteral("en"), QStringLiteral("tr"));
            QCOMPARE(answerer.input_values, QStringList{QString()});
            QCOMPARE(answer.translation.value_or(QString()), QStringLiteral("Mine"));
            // The guard may return before the cancelled worker has ended. Waiting for the set to
            // empty keeps that worker out of the next block, which installs another suggester.
            QTRY_VERIFY(_active_translation_workers().isEmpty());
        }
        {
            // "other" has no service: the question comes, no service is tried.
            FakeSuggester fake;
            fake.answer = QStringLiteral("Never");
            use(fake);
            ModalAnswerer answerer({key_text("continue"), "input:Kendi"});
            const auto answer = ensure_project_title_translation(nullptr, QStringLiteral("Reading rivers"),
                                                                 QStringLiteral("other"), QStringLiteral("tr"));
            QCOMPARE(answer.translation.value_or(QString()), QStringLiteral("Kendi"));
            QCOMPARE(fake.calls->load(), 0);
            QCOMPARE(answerer.input_values, QStringList{QString()});
        }
    }

    // The row depends on the style and on the source language. Setting the language to "tr", the
    // project's own, hides it for all three styles; IEEE and APA 7 then differ in the result, as
    // only APA 7 changes the typed capitals to sentence case.
    void the_form_row_follows_the_style()
    {
        const struct {
            QString style;
            bool shows;
            QString typed;
            QString resolved;
        } cases[] = {
            {"IEEE", true, "KUZEY DENİZİ", "KUZEY DENİZİ"},
            {"APA7", true, "KUZEY DENİZİ", "Kuzey denizi"},
            {"MLA9", false, "", "<asked>"},
        };
        for (const auto& c : cases) {
            const qint64 project = add_project(QStringLiteral("P"), c.style, QStringLiteral("tr"));
            link_source(project, _source);
            MetadataFormDialog dialog(_source, Json{{"title", "Reading rivers"}, {"language", "en"}}, project,
                                      QStringLiteral("tr"), c.style);
            // isHidden() reads the widget's own flag and so works on a dialog that was never
            // shown, where isVisible() would be false for every row.
            QCOMPARE(!dialog.field_row(QStringLiteral("title_translation")).container->isHidden(), c.shows);
            dialog.language_menu()->setCurrentIndex(dialog.language_menu()->findData(QStringLiteral("tr")));
            QVERIFY(dialog.field_row(QStringLiteral("title_translation")).container->isHidden());
            dialog.language_menu()->setCurrentIndex(dialog.language_menu()->findData(QStringLiteral("en")));
            // MLA 9 has no row to type into, so its pass ends after the visibility checks and its
            // resolved text is not compared.
            if (c.typed.isEmpty())
                continue;
            dialog.title_translation_input()->setText(c.typed);
            const auto decision = dialog._resolve_project_title_translation(dialog.metadata_values());
            QVERIFY(decision.proceed);
            QCOMPARE(decision.translation.value_or(QString()), c.resolved);
        }
    }

    // The same record is opened twice and only the "edit" argument differs. With it an empty
    // translation field passes without a question; without it the empty field leads to the guard,
    // whose Back comes out as proceed being false.
    void the_form_asks_the_guard_only_for_new_sources()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"), QStringLiteral("tr"));
        link_source(project, _source);
        const Json record{{"title", "Reading rivers"}, {"language", "en"}};
        {
            MetadataFormDialog dialog(_source, record, project, QStringLiteral("tr"), QStringLiteral("APA7"),
                                      QStringLiteral("edit"));
            ModalAnswerer answerer({});
            const auto decision = dialog._resolve_project_title_translation(dialog.metadata_values());
            QVERIFY(decision.proceed && !decision.translation);
            QCOMPARE(answerer.texts.size(), 0);
        }
        {
            MetadataFormDialog dialog(_source, record, project, QStringLiteral("tr"), QStringLiteral("APA7"));
            ModalAnswerer answerer({key_text("back")});
            const auto decision = dialog._resolve_project_title_translation(dialog.metadata_values());
            QVERIFY(!decision.proceed);
            QCOMPARE(answerer.answered(), 1);
        }
    }

    void the_form_suggests_a_translation()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"), QStringLiteral("tr"));
        MetadataFormDialog dialog(_source, Json{{"title", ""}, {"language", "en"}}, project, QStringLiteral("tr"),
                                  QStringLiteral("APA7"));
        FakeSuggester fake;
        fake.answer = QStringLiteral("KUZEY DENİZİ");
        use(fake);
        // The title is still empty, so the click is settled at once with a notice and no thread,
        // and the checks need no waiting.
        dialog.auto_translate_button()->click();
        QCOMPARE(dialog.notice_label()->text(), key_text("title_translation_unavailable"));
        QVERIFY(!dialog.running_translation());

        dialog.line_input(QStringLiteral("title"))->setText(QStringLiteral("Reading rivers"));
        dialog.auto_translate_button()->click();
        // The click only starts the work. The form takes over the result once QTRY_VERIFY lets the
        // event loop run, so the running state has to be checked before that.
        QVERIFY(dialog.running_translation());
        QCOMPARE(dialog.auto_translate_button()->text(), key_text("auto_translating"));
        QTRY_VERIFY(!dialog.running_translation());
        QCOMPARE(dialog.title_translation_input()->text(), QStringLiteral("Kuzey denizi"));
        QCOMPARE(dialog.notice_label()->text(), key_text("title_translation_autofilled"));
        QCOMPARE(dialog.auto_translate_button()->text(), key_text("auto_translate"));
        QVERIFY(dialog.auto_translate_button()->isEnabled());
    }

    // Offline the suggestion fails; the disabled button used to hand the focus to the next row,
    // the journal name, selected, so the translation typed next replaced it.
    void a_failed_suggestion_leaves_the_focus_in_the_translation_field()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"), QStringLiteral("tr"));
        MetadataFormDialog dialog(_source, Json{{"title", "Reading rivers"}, {"language", "en"}, {"journal", "Tides"}},
                                  project, QStringLiteral("tr"), QStringLiteral("APA7"));
        // The container question opens with a journal article's form.
        velmoran::test::ModalAnswerer answerer({key_text("no")});
        dialog.show();
        // The opening question is modal and must be gone before the dialog is activated, or the
        // dialog could not take the focus.
        QTRY_COMPARE(answerer.answered(), 1);
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        FakeSuggester fake;
        // The missing answer makes the suggestion fail, and the delay keeps the button in its
        // running state long enough for the focus to move before the failure arrives.
        fake.delay = 50ms;
        use(fake);
        // A click leaves the focus on the button, as it does with a pointer.
        dialog.auto_translate_button()->setFocus(Qt::MouseFocusReason);
        QTest::mouseClick(dialog.auto_translate_button(), Qt::LeftButton);
        QVERIFY(dialog.running_translation());
        QTRY_VERIFY(!dialog.running_translation());
        QCOMPARE(dialog.notice_label()->text(), key_text("title_translation_unavailable"));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(dialog.title_translation_input()));
        // Typed into whatever widget has the focus, so a wrong focus would show up as a changed
        // journal name below.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Nehirleri okumak"));
        QCOMPARE(dialog.title_translation_input()->text(), QStringLiteral("Nehirleri okumak"));
        QCOMPARE(dialog.line_input(QStringLiteral("journal"))->text(), QStringLiteral("Tides"));
        dialog.reject();
    }

    void shutting_down_with_a_server_that_holds_the_request()
    {
        HttpsTestServer server;
        server.route("/hold/mm/get", [](const TestRequest&) {
            TestResponse response = TestResponse::text("{}");
            // Holds the reply far longer than the case waits, so a request is still open when the
            // shutdown begins.
            response.stall = 30s;
            return response;
        });
        const TitleTranslationEndpoints endpoints{server.url(QStringLiteral("/hold/mm")),
                                                  server.url(QStringLiteral("/hold/gg/")),
                                                  server.url(QStringLiteral("/hold/lt")), server.ca_file()};
        // Runs the real service against the local server. The endpoints are captured by value
        // because worker threads call this function, and cancelled is handed on so that a stop can
        // reach a request in progress.
        _TitleTranslationWorker::set_suggester([endpoints](const QString& title, const QString& source,
                                                           const QString& target, const std::function<bool()>& cancelled) {
            return TitleTranslationService::suggest_title_translation(title, source, target, cancelled, endpoints);
        });
        // One guard worker and one form thread, both waiting on the server.
        auto* worker = new _TitleTranslationWorker(QStringLiteral("Reading rivers"), QStringLiteral("en"), QStringLiteral("tr"));
        QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        // Started here without the guard, the worker has to be entered by hand in the set that the
        // shutdown is checked against; the accessor returns it as const.
        const_cast<QSet<QThread*>&>(_active_translation_workers()).insert(worker);
        worker->start();
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"), QStringLiteral("tr"));
        auto* dialog = new MetadataFormDialog(_source, Json{{"title", "Reading rivers"}, {"language", "en"}}, project,
                                              QStringLiteral("tr"), QStringLiteral("APA7"));
        dialog->auto_translate_button()->click();
        // Turns null if the thread object is deleted along with the dialog or during the shutdown,
        // so the later check accepts either null or a finished thread.
        QPointer<QThread> form_thread = dialog->running_translation();
        QVERIFY(form_thread);
        QTest::qWait(300); // both requests are out
        dialog->reject();
        delete dialog;

        shutdown_title_translation_workers();
        QVERIFY(worker->isFinished());
        QVERIFY(_active_translation_workers().isEmpty());
        shutdown_metadata_form_workers();
        QVERIFY(!form_thread || form_thread->isFinished());
        QVERIFY(_active_metadata_threads().isEmpty());
    }

    void capture()
    {
        const QString dir = QStringLiteral("/work/wt/shots/issue-31");
        if (!QDir(dir).exists())
            QSKIP("no screenshot folder");
        FakeSuggester fake;
        fake.answer = QStringLiteral("Nehirleri okumak");
        use(fake);
        // Counts the steps: 0 waits for the question, 1 for the input, 2 ignores whatever follows.
        // Each box is grabbed before it is answered, because answering closes it.
        int shot = 0;
        QTimer grabber;
        grabber.setInterval(150);
        // The guard call below blocks, but timers keep firing in the event loop of its modals, so
        // the boxes are answered from here. A modal that does not fit the current step is left
        // alone.
        connect(&grabber, &QTimer::timeout, this, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible())
                return;
            if (shot == 0 && qobject_cast<QMessageBox*>(modal)) {
                modal->grab().save(dir + QStringLiteral("/guard_question.png"));
                ++shot;
                for (QAbstractButton* button : static_cast<QMessageBox*>(modal)->buttons())
                    if (button->text() == key_text("continue"))
                        button->click();
            } else if (shot == 1 && qobject_cast<QInputDialog*>(modal)) {
                modal->grab().save(dir + QStringLiteral("/guard_input.png"));
                ++shot;
                static_cast<QInputDialog*>(modal)->accept();
            }
        });
        grabber.start();
        ensure_project_title_translation(nullptr, QStringLiteral("Reading the rivers"), QStringLiteral("en"),
                                         QStringLiteral("tr"));
        QCOMPARE(shot, 2);
    }
};

// The Q_OBJECT class is declared in a .cpp, so its moc output has to be included after it.
QTEST_MAIN(TestTitleTranslation)
#include "test_title_translation.moc"
