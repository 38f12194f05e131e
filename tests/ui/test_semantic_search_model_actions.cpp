// The search window's secondary panel actions over a real storage root: switching semantic search
// off for the project, the details toggle, and the header's feedback mail.

#include "config/config_manager.h"
#include "app_info.h"
#include "core/i18n.h"
#include "core/project_manager.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_state.h"
#include "database/db_manager.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "ui/components/semantic_beta.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/external_links.h"
#include "ui/modal_answerer.h"
#include "ui/theme.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace velmoran;
using namespace velmoran::test;

// Each test creates its own project in the shared storage root, opens an unshown dialog on it and
// waits for the background state check to end before touching any action. Expectations read the
// dialog's internal fields beside its widgets, so renaming either breaks the tests.
class TestSemanticSearchModelActions : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;

    // Looks expected texts up in the loaded catalogue instead of hard-coding English, so it gives
    // useful strings only after initTestCase has loaded "en".
    static QString t(const char* key) { return I18n::instance().t(QString::fromLatin1(key)); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    // Qt Test runs this after each test function and data row, even a failed one. The feedback
    // test's handler captures locals by reference, so leaving it installed would let a later link
    // call reach dead stack variables.
    void cleanup() { set_link_handler({}); }

    void disabling_asks_first_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("disabled");
        // The answer is the button's text including its mnemonic ampersand.
        QTest::newRow("yes") << "&Yes" << true;
        QTest::newRow("no") << "&No" << false;
    }

    void disabling_asks_first()
    {
        QFETCH(QString, answer);
        QFETCH(bool, disabled);
        const qint64 project = ProjectManager::create_project(QStringLiteral("Field notes"), QString(), QStringLiteral("apa7"));
        SemanticStateService::enable_project(project, QStringLiteral("E5L_QINT8"));
        SemanticSearchDialog dialog(project);
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        QVERIFY(dialog.manage_disable_action->isVisible());
        // Plants a result without running a search, so that the test can tell whether disabling
        // clears the list or a refusal keeps it.
        dialog._results = {QVariantMap{{QStringLiteral("passage_id"), 1}}};
        dialog.result_status->setText(QStringLiteral("3 results"));

        QStringList answers{answer};
        // Must exist before the trigger: the confirmation is modal, and the count is checked as
        // soon as trigger() returns.
        ModalAnswerer answerer(answers);
        dialog.manage_disable_action->trigger();
        QCOMPARE(answerer.answered(), 1);
        QCOMPARE(answerer.texts, QStringList{t("semantic_disable_project_confirm")});
        // Read without waiting, so the handler has to store the change before it returns.
        const QVariantMap state = SemanticStateService::get_project_state(project);
        // With "&Yes" the stored flag is 0, so the comparison gives true and matches disabled;
        // with "&No" it stays nonzero and both sides are false.
        QCOMPARE(state.value(QStringLiteral("enabled")).toLongLong() == 0, disabled);
        QCOMPARE(dialog._results.isEmpty(), disabled);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.state_checking(), 20000);
        QCOMPARE(dialog.manage_disable_action->isVisible(), !disabled);
        if (disabled)
            QCOMPARE(state.value(QStringLiteral("state")).toString(), QStringLiteral("disabled"));
    }

    void details_toggle_follows_whether_details_are_worth_showing_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::newRow("model missing") << false;
        QTest::newRow("model ready") << true;
    }

    void details_toggle_follows_whether_details_are_worth_showing()
    {
        QFETCH(bool, installed);
        // Rows share one storage root, so models left by an earlier row would make "model missing"
        // wrong.
        QDir(SemanticInstallManager().paths().semantic_models_dir).removeRecursively();
        if (installed)
            install_tiny_semantic_models(SemanticInstallManager().paths());
        const qint64 project = ProjectManager::create_project(QStringLiteral("Details"), QString(), QStringLiteral("apa7"));
        SemanticSearchDialog dialog(project);
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        QCOMPARE(dialog._show_model_details, !installed);
        // The dialog is never shown, so isVisible() would be false for its child widgets
        // regardless; isVisibleTo() asks whether they would appear if it were.
        QVERIFY(!dialog.status_details_label->isVisibleTo(&dialog));

        dialog.manage_details_action->trigger();
        QVERIFY(dialog._model_details_expanded);
        QVERIFY(dialog.manage_details_action->isChecked());
        QCOMPARE(dialog.manage_details_action->text(), t("hide_details"));
        QCOMPARE(dialog.details_button->text(), t("hide_details"));
        // Expanding flips the flag and both captions in either row, but the labels appear only
        // when the model is missing: with installed true, the expected visibility is false.
        QCOMPARE(dialog.status_details_label->isVisibleTo(&dialog), !installed);
        QCOMPARE(dialog.model_description->isVisibleTo(&dialog), !installed);

        // Collapses through the other control to prove that both share one state. click() needs an
        // enabled button, not a visible one, so this also works where the button is hidden.
        dialog.details_button->click();
        QVERIFY(!dialog._model_details_expanded);
        QVERIFY(!dialog.manage_details_action->isChecked());
        QCOMPARE(dialog.manage_details_action->text(), t("show_details"));
        QVERIFY(!dialog.status_details_label->isVisibleTo(&dialog));
        QVERIFY(!dialog.details_button->isVisibleTo(&dialog));
    }

    void feedback_opens_the_mail_or_reports_the_copied_address()
    {
        QList<QUrl> opened;
        bool succeeds = true;
        // Captures by reference, so changing succeeds later alters what the next click gets; the
        // URL is recorded even when opening is reported as failed.
        set_link_handler([&](const QUrl& url) {
            opened << url;
            return succeeds;
        });
        const qint64 project = ProjectManager::create_project(QStringLiteral("Feedback"), QString(), QStringLiteral("apa7"));
        SemanticSearchDialog dialog(project);
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        // Emptied first, so that the address found later can only come from the click.
        QGuiApplication::clipboard()->clear();

        succeeds = false;
        dialog.feedback_link->click();
        QCOMPARE(opened, QList<QUrl>{build_semantic_feedback_url()});
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromUtf8(app_info::SUPPORT_EMAIL));
        QVERIFY(dialog.feedback_status_label->isVisibleTo(&dialog));
        QCOMPARE(dialog.feedback_status_label->text(), t("semantic_beta_feedback_copied"));
        QCOMPARE(dialog.feedback_status_label->accessibleName(), t("semantic_beta_feedback_copied"));
        // The notice hides by itself; the timeout only bounds the wait.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.feedback_status_label->isVisibleTo(&dialog), 5000);

        // Brings the notice back with a second failure, so that the following success has
        // something to hide at once, without waiting for the notice to expire.
        dialog.feedback_link->click();
        QVERIFY(dialog.feedback_status_label->isVisibleTo(&dialog));
        succeeds = true;
        dialog.feedback_link->click();
        // Two failed clicks and one successful one, each reaching the handler exactly once.
        QCOMPARE(opened.size(), 3);
        QVERIFY(!dialog.feedback_status_label->isVisibleTo(&dialog));
    }
};

QTEST_MAIN(TestSemanticSearchModelActions)
#include "test_semantic_search_model_actions.moc"
