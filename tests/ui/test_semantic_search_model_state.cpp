// The search window's model panel over a real storage root: which state it shows for the installed
// models and the project's semantic record, the install question, the progress of model
// operations, and the cancel button while a component operation holds the model.

#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/project_manager.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_state.h"
#include "database/db_manager.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/modal_answerer.h"
#include "ui/theme.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace velmoran;
using namespace velmoran::test;

namespace {

RuntimePaths paths()
{
    return SemanticInstallManager().paths();
}

void remove_models()
{
    QDir(paths().semantic_models_dir).removeRecursively();
    QFile::remove(paths().semantic_state_path);
}

// Writes the window to $VELMORAN_SEMANTIC_SHOTS/<name>.png when that names a folder.
void capture(QWidget& window, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELMORAN_SEMANTIC_SHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    window.resize(980, 720);
    window.show();
    QTest::qWait(60);
    window.grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace

class TestSemanticSearchModelState : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;

    qint64 new_project(const QString& enabled_with = {})
    {
        const qint64 id = ProjectManager::create_project(QStringLiteral("Field notes"), QString(), QStringLiteral("apa7"));
        if (!enabled_with.isEmpty())
            SemanticStateService::enable_project(id, enabled_with);
        return id;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void init()
    {
        update_settings([](SettingsRecord& record) { record.erase("semantic_last_model_code"); });
    }

    // Runs first, while the catalogue still holds the built-in models' sizes.
    void install_question_names_size_and_memory_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("ram");
        QTest::newRow("balanced") << "E5L_QINT8" << "556.9 MB" << "8";
        QTest::newRow("maximum") << "BGEM3_FP32" << "2.1 GB" << "16";
    }

    void install_question_names_size_and_memory()
    {
        QFETCH(QString, code);
        QFETCH(QString, size);
        QFETCH(QString, ram);
        update_settings([&](SettingsRecord& record) { record["semantic_last_model_code"] = code.toStdString(); });
        SemanticSearchDialog dialog(new_project());
        QCOMPARE(to_string(dialog.selected_code()), code);
        ModalAnswerer answerer({QStringLiteral("Cancel")});
        dialog._install_selected();
        QCOMPARE(answerer.answered(), 1);
        QCOMPARE(answerer.texts.size(), 1);
        QVERIFY2(answerer.texts.first().contains(size), qPrintable(answerer.texts.first()));
        QVERIFY2(answerer.texts.first().contains(QStringLiteral(" %1 ").arg(ram)), qPrintable(answerer.texts.first()));
        // Cancelled: nothing started.
        QVERIFY(!dialog._component_operation_active);
        QCOMPARE(dialog._view_state, SemanticViewState::FIRST_USE);
    }

    void panel_follows_model_and_project_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("corrupt");
        QTest::addColumn<QString>("enabled_with");
        QTest::addColumn<QString>("view_state");
        QTest::addColumn<QString>("install_text");  // empty: hidden
        QTest::addColumn<QString>("enable_text");   // empty: hidden
        QTest::addColumn<QString>("component_kind");
        QTest::addColumn<QString>("index_kind");
        QTest::addColumn<QString>("status_prefix");
        QTest::newRow("no model") << false << false << "" << "first_use" << "semantic_install_model" << ""
                                  << "warning" << "warning" << "semantic_model_label";
        QTest::newRow("model, no index") << true << false << "" << "index_required" << "" << "semantic_enable_project"
                                         << "ready" << "warning" << "semantic_model_label";
        QTest::newRow("enabled with the other model")
            << true << false << "BGEM3_FP32" << "model_mismatch" << "" << "semantic_enable_project" << "ready"
            << "warning" << "semantic_active_model";
        QTest::newRow("files fail verification") << true << true << "" << "error" << "semantic_repair_model" << ""
                                                 << "error" << "warning" << "semantic_model_label";
    }

    void panel_follows_model_and_project()
    {
        QFETCH(bool, installed);
        QFETCH(bool, corrupt);
        QFETCH(QString, enabled_with);
        QFETCH(QString, view_state);
        QFETCH(QString, install_text);
        QFETCH(QString, enable_text);
        QFETCH(QString, component_kind);
        QFETCH(QString, index_kind);
        QFETCH(QString, status_prefix);
        remove_models();
        if (installed)
            install_tiny_semantic_models(paths());
        if (corrupt) {
            const auto& files = tiny_semantic_files(SemanticModelCode::E5L_QINT8);
            const QString model_dir = SemanticInstallManager().probe(SemanticModelCode::E5L_QINT8).path.value();
            QFile file(QDir(model_dir).filePath(files.back().relative_path));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
            file.write("x");
        }
        // The last model chosen in any window wins over the project's own.
        update_settings([](SettingsRecord& record) { record["semantic_last_model_code"] = "E5L_QINT8"; });
        SemanticSearchDialog dialog(new_project(enabled_with));
        QCOMPARE(dialog.selected_code(), SemanticModelCode::E5L_QINT8);
        QCOMPARE(to_string(dialog._view_state), view_state);
        QCOMPARE(dialog.install_button->isHidden(), install_text.isEmpty());
        if (!install_text.isEmpty())
            QCOMPARE(dialog.install_button->text(), I18n::instance().t(install_text));
        QCOMPARE(dialog.enable_button->isHidden(), enable_text.isEmpty());
        if (!enable_text.isEmpty())
            QCOMPARE(dialog.enable_button->text(), I18n::instance().t(enable_text));
        QVERIFY(dialog.rebuild_button->isHidden());
        QCOMPARE(dialog.component_state_badge->property("statusKind").toString(), component_kind);
        QCOMPARE(dialog.index_state_badge->property("statusKind").toString(), index_kind);
        QVERIFY2(dialog.status_label->text().startsWith(I18n::instance().t(status_prefix) + QStringLiteral(": ")),
                 qPrintable(dialog.status_label->text()));
        if (!enabled_with.isEmpty())
            QVERIFY(dialog.status_label->text().endsWith(model_spec(enabled_with).display_name));
        QVERIFY(dialog.manage_disable_action->isVisible() == false);
        capture(dialog, QStringLiteral("window_") + view_state);
    }

    void model_operation_progress_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<qint64>("current");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("component_state");
        QTest::newRow("downloading") << "downloading" << qint64(245891072) << qint64(583952000)
                                     << "42%  234.5 MB / 556.9 MB" << "downloading";
        QTest::newRow("verifying third of four") << "verifying" << qint64(3) << qint64(4) << "75%" << "verifying";
        QTest::newRow("past the total") << "verifying" << qint64(9) << qint64(4) << "100%" << "verifying";
    }

    void model_operation_progress()
    {
        QFETCH(QString, stage);
        QFETCH(qint64, current);
        QFETCH(qint64, total);
        QFETCH(QString, label);
        QFETCH(QString, component_state);
        remove_models();
        SemanticSearchDialog dialog(new_project());
        // Another model's progress leaves the window alone.
        dialog._model_operation_progress(SemanticModelCode::BGEM3_FP32, stage, current, total, QString());
        QVERIFY(!dialog._component_operation_active);
        QCOMPARE(dialog._view_state, SemanticViewState::FIRST_USE);

        dialog._model_operation_progress(SemanticModelCode::E5L_QINT8, stage, current, total, QString());
        QCOMPARE(dialog.progress_percent_label->text(), label);
        QVERIFY(!dialog.progress_percent_label->isHidden());
        QCOMPARE(dialog._last_component_state, component_state);
        QCOMPARE(dialog._view_state, SemanticViewState::COMPONENT_BUSY);
        // No running install in the manager: the cancel button shows but cannot stop anything.
        QVERIFY(!dialog.cancel_task_button->isHidden());
        QVERIFY(!dialog.cancel_task_button->isEnabled());
        QVERIFY(!dialog.install_button->isEnabled());
        if (stage == QLatin1String("downloading"))
            capture(dialog, QStringLiteral("window_component_busy_download"));

        // An operation that ends without a record (a cancel, a removal) opens no box.
        ModalAnswerer answerer({QStringLiteral("OK")});
        dialog._model_operation_finished(SemanticModelCode::E5L_QINT8, SemanticOperationResult{});
        QCOMPARE(answerer.answered(), 0);
        QCOMPARE(dialog._view_state, SemanticViewState::FIRST_USE);
        QVERIFY(dialog.progress_percent_label->isHidden());
    }

    void failed_install_opens_the_error_box()
    {
        remove_models();
        SemanticSearchDialog dialog(new_project());
        SemanticOperationResult result;
        result.kind = SemanticOperationResult::Kind::Record;
        result.record.error = QStringLiteral("checksum mismatch");
        ModalAnswerer answerer({QStringLiteral("OK")});
        QStringList details;
        QTimer peek;
        connect(&peek, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                if (!details.contains(box->detailedText()))
                    details << box->detailedText();
        });
        peek.start(1);
        dialog._model_operation_finished(SemanticModelCode::E5L_QINT8, result);
        QCOMPARE(answerer.answered(), 1);
        QCOMPARE(details, QStringList{QStringLiteral("checksum mismatch")});

        // A cancelled record opens nothing.
        result.record.cancelled = true;
        dialog._model_operation_finished(SemanticModelCode::E5L_QINT8, result);
        QCOMPARE(answerer.answered(), 1);
    }

    void poll_answers_from_a_pool_thread()
    {
        remove_models();
        SemanticSearchDialog dialog(new_project());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_VERIFY(!dialog._poll_in_flight);
        QCOMPARE(dialog._view_state, SemanticViewState::FIRST_USE);

        // A model installed behind the window's back is seen by the next poll, whose answer
        // arrives later on the GUI thread; polls do not pile up meanwhile.
        install_tiny_semantic_models(paths(), {SemanticModelCode::E5L_QINT8});
        dialog._poll_component_state();
        QVERIFY(dialog._poll_in_flight);
        dialog._poll_component_state();
        QTRY_COMPARE(dialog._view_state, SemanticViewState::INDEX_REQUIRED);
        QVERIFY(!dialog._poll_in_flight);

        // A hidden (or minimised) window does not poll; showing it polls at once.
        dialog.hide();
        remove_models();
        dialog._poll_component_state();
        QVERIFY(!dialog._poll_in_flight);
        QTest::qWait(50);
        QCOMPARE(dialog._view_state, SemanticViewState::INDEX_REQUIRED);
        dialog.show();
        QTRY_COMPARE(dialog._view_state, SemanticViewState::FIRST_USE);
    }

    void model_change_collapses_details()
    {
        remove_models();
        SemanticSearchDialog dialog(new_project());
        dialog._model_details_expanded = true;
        dialog.manage_details_action->setChecked(true);
        dialog.model_combo->setCurrentIndex(1);
        QCOMPARE(dialog.selected_code(), SemanticModelCode::BGEM3_FP32);
        QVERIFY(!dialog._model_details_expanded);
        QVERIFY(!dialog.manage_details_action->isChecked());
        QCOMPARE(dialog.manage_details_action->text(), I18n::instance().t(QStringLiteral("show_details")));
        QCOMPARE(QString::fromStdString(load_settings()["semantic_last_model_code"].get<std::string>()),
                 QStringLiteral("BGEM3_FP32"));
    }
};

QTEST_MAIN(TestSemanticSearchModelState)
#include "test_semantic_search_model_state.moc"
