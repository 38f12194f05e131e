// The search window's scope over a real storage root: the project picker's rows and actions, the
// committed scope and its revert on cancel, and the index builds a chosen set of projects queues.

#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/project_manager.h"
#include "core/semantic_index_coordinator.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_state.h"
#include "database/db_manager.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "ui/components/search_field.h"
#include "ui/components/semantic_project_picker.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/modal_answerer.h"
#include "ui/offscreen_screens.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cmath>

using namespace velmoran;
using namespace velmoran::test;
using Json = nlohmann::ordered_json;

namespace {

// The model codes as the strings publish_index() takes. The pickers and coordinator calls below
// use SemanticModelCode::E5L_QINT8 and BGEM3_FP32 for the same two models, so changing a string
// here without the matching constant would separate the published index from the model a test asks
// about.
const QString E5 = QStringLiteral("E5L_QINT8");
const QString BGE = QStringLiteral("BGEM3_FP32");

// The table is written as a real en.json in `dir` and loaded from there, so it takes the same path
// as shipped texts. A second call with the same directory overwrites the file, which is why a test
// that needs two altered tables at once uses two directories.
std::unique_ptr<I18n> translator_with(QTemporaryDir& dir, const QJsonObject& texts)
{
    QFile file(QDir(dir.path()).filePath(QStringLiteral("en.json")));
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(texts).toJson());
    // Closing flushes the buffered text; the translator reads the file by name a few lines on and
    // could otherwise find it empty or cut short.
    file.close();
    auto translator = std::make_unique<I18n>(dir.path());
    translator->load(QStringLiteral("en"));
    return translator;
}

// Read afresh on each call, so the callers can change their copy freely. A file that can't be
// opened gives an empty object rather than an error, and then the altered tables would hold next
// to nothing.
QJsonObject shipped_english()
{
    QFile shipped(QDir(I18n::default_locales_dir()).filePath(QStringLiteral("en.json")));
    shipped.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(shipped.readAll()).object();
}

// The shipped English table without `dropped`.
std::unique_ptr<I18n> english_without(QTemporaryDir& dir, const QStringList& dropped)
{
    QJsonObject texts = shipped_english();
    for (const QString& key : dropped)
        texts.remove(key);
    return translator_with(dir, texts);
}

// The shipped English table with `key` reading `text`.
std::unique_ptr<I18n> english_with(QTemporaryDir& dir, const QString& key, const QString& text)
{
    QJsonObject texts = shipped_english();
    texts.insert(key, text);
    return translator_with(dir, texts);
}

// The row widgets come in slices after the first paint; these helpers make the rest first.
_SemanticProjectPickerRow* row_of(_SemanticProjectPicker& picker, qint64 project_id)
{
    picker.build_remaining_rows();
    for (const auto& [item, row] : picker.rows())
        if (row->project_id == project_id)
            return row;
    // Null means the picker doesn't list the project. Most callers dereference the result at once,
    // so they must pass the id of a project that existed when the picker was constructed.
    return nullptr;
}

QListWidgetItem* item_of(_SemanticProjectPicker& picker, qint64 project_id)
{
    picker.build_remaining_rows();
    for (const auto& [item, row] : picker.rows())
        if (row->project_id == project_id)
            return item;
    return nullptr;
}

// Answers the next project picker: ticks `tick` (after clearing, unless empty) and applies, or
// cancels when `tick` is empty. Counts the pickers it saw.
struct PickerAnswer {
    // Ids to leave ticked when Apply is clicked. They need to be projects with sources, since the
    // check box of a project without any is disabled.
    QList<qint64> tick;
    int seen = 0;
    // What the latest picker had ticked on opening, read before anything is changed. Each further
    // picker overwrites it, while `seen` keeps adding up.
    QSet<qint64> preticked;

    // The returned function holds `this`, so the answer must outlive the ModalAnswerer it is given
    // to. The tests declare the answer first, which makes it the last of the two to be destroyed.
    std::function<bool(QWidget*, const QString&)> handler()
    {
        return [this](QWidget* modal, const QString&) {
            auto* picker = qobject_cast<_SemanticProjectPicker*>(modal);
            // Any other modal is refused and not counted, so `seen` stands for project pickers
            // alone.
            if (!picker)
                return false;
            ++seen;
            preticked = picker->selected_project_ids();
            if (tick.isEmpty()) {
                picker->cancel_button->click();
                return true;
            }
            // Without clearing, the applied choice would be the union of `tick` and whatever the
            // dialog had already ticked, and a test couldn't tell which ids came from its own
            // answer.
            picker->_clear_selection();
            for (qint64 id : tick)
                row_of(*picker, id)->check->setChecked(true);
            picker->apply_button->click();
            return true;
        };
    }
};

// Saves a picture of the widget for a person to look at. It compares nothing, so it can't make a
// test fail.
void capture(QWidget& widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELMORAN_SEMANTIC_SHOTS");
    // Without the variable it returns before show(), so an ordinary run leaves the widget's
    // visibility as it was. No later step may rely on this call having shown the widget.
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    widget.show();
    QTest::qWait(80);
    widget.grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace

// Drives the real picker and dialog against one storage root that all the test functions share. Qt
// Test runs them in declaration order and none deletes its projects, so the list grows from test
// to test; each therefore makes its own projects and finds them by id. Projects come from
// new_project(), finished indexes from publish_index(), and builds from functions set on the
// shared coordinator, which hold until stop_builds() cancels them. Dialog state is read off the
// GUI thread, so a test waits for the checking flags to fall before it compares anything.
class TestSemanticSearchScope : public QObject {
    Q_OBJECT

    QTemporaryDir _files;
    // Runs on across all projects and tests, so every source gets its own path and its own bytes:
    // the third one ever made is s3.pdf and ends in 3.
    int _file_counter = 0;

    // Makes a project with `sources` real files, each linked through its own project_sources row,
    // and returns its id. With 0 sources the loop is skipped and the project is one the picker
    // must refuse to tick.
    qint64 new_project(const QString& name, int sources, const QString& language = QStringLiteral("en"))
    {
        const qint64 id = ProjectManager::create_project(name, QString(), QStringLiteral("apa7"), language);
        auto db = DatabaseManager::connect();
        for (int s = 0; s < sources; ++s) {
            const QString path = _files.filePath(QStringLiteral("s%1.pdf").arg(++_file_counter));
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray("%PDF-1.4 ") + QByteArray::number(_file_counter));
            file.close();
            const qint64 source =
                db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', 'T')"),
                            {path})
                    .lastrowid();
            db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                        {id, source});
        }
        // One commit for the whole project. Until then other database connections can't see the
        // rows, and the pickers and dialogs read the projects from another thread.
        db->commit();
        return id;
    }

    // A finished index of `code` with one passage per source, published where a build leaves it,
    // and the project switched on for that model.
    void publish_index(qint64 project, const QString& code)
    {
        using namespace semantic_search;
        // Switching the project on and publishing the files are separate steps: a project that is
        // only switched on has no index yet, which is what the first-build test below starts from.
        SemanticStateService::enable_project(project, code);
        const int dimensions = model_spec(code).embedding_dimensions;
        CheckpointPlan plan;
        plan.project_id = project;
        plan.model_code = code;
        const auto sources = SemanticIndexManager::_project_sources(project);
        for (const ProjectSourceRow& source : sources) {
            // Keyed by the link between project and source, not by the source's own id. The same
            // key is used again when the passage is appended, and the two must agree for the plan
            // to match the checkpoint.
            const QString key = QString::number(source.project_source_id);
            // The signature comes from the manager's own function over the rows as they are now,
            // so the index counts as made from the project's present sources. A source added later
            // has no entry here.
            plan.source_hashes[key.toStdString()] = SemanticIndexManager::_source_signature(source).toStdString();
            plan.ordered_keys << key;
        }
        // The note has an entry even though these projects are created without one, so the plan
        // covers one key per source plus one: a project with two sources has three keys.
        plan.source_hashes["project_note"] =
            SemanticIndexManager::_project_note_hash(SemanticIndexManager::_project_note(project)).toStdString();
        plan.ordered_keys << QStringLiteral("project_note");
        plan.build_plan_hash = QStringLiteral("plan");
        const QString published = SemanticStateService::index_path(project, code);
        const QString checkpoint = SemanticIndexManager::_checkpoint_path(published);
        // Clears what an earlier, unfinished checkpoint for the same project and model may have
        // left, so only this plan's keys end up in the index.
        QDir(checkpoint).removeRecursively();
        Json manifest = create_checkpoint(checkpoint, plan);
        // Counts on across sources instead of restarting, so no two passages get the same vector.
        // With 4 dimensions the first source would use sin of 1 to 4 times 0.37, and the second
        // would go on from 5.
        int seed = 0;
        for (const ProjectSourceRow& source : sources) {
            Json record = Json::object();
            record["source_id"] = source.source_id;
            record["project_source_id"] = source.project_source_id;
            record["source_title"] = "T";
            record["page_number"] = 1;
            record["content_type"] = "pdf_text";
            record["chunk_text"] = "A passage about the weekly sessions.";
            record["paragraph_id"] = "p1";
            std::vector<float> vector(static_cast<std::size_t>(dimensions), 0.0f);
            double squares = 0;
            for (int d = 0; d < dimensions; ++d) {
                vector[std::size_t(d)] = float(std::sin(++seed * 0.37));
                squares += double(vector[std::size_t(d)]) * vector[std::size_t(d)];
            }
            // Scales the vector to length 1 by dividing by the root of the summed squares:
            // components 3 and 4 sum to 25 and become 0.6 and 0.8. The sum can't be zero here, as
            // no whole multiple of 0.37 used is a zero of the sine.
            for (float& v : vector)
                v = float(v / std::sqrt(squares));
            // Each append returns the manifest with the new key in it, and that result must go
            // into the next append. Passing the old one again would lose the keys already added.
            manifest = append_checkpoint_key(checkpoint, manifest, QString::number(source.project_source_id),
                                             {record}, {vector});
        }
        // Appended with no records and no vectors: the note adds nothing to search, but its key is
        // in `ordered_keys`, which finalize_checkpoint() is given next.
        manifest = append_checkpoint_key(checkpoint, manifest, QStringLiteral("project_note"), {}, {});
        finalize_checkpoint(checkpoint, manifest, plan.ordered_keys);
        // QDir::rename() doesn't replace an existing target, so an index published earlier for
        // this project and model has to go first.
        QDir(published).removeRecursively();
        QVERIFY(QDir().rename(checkpoint, published));
        // Usability answers are remembered. A test that asked before publishing would otherwise go
        // on getting the old "not usable", as in the test that publishes while a build is paused.
        clear_index_usability_memo();
    }

    // Builds that record their projects in start order and hold until cancelled.
    QList<qint64> _started;
    // The build function appends to `_started` off the test's thread while stop_builds() clears it
    // on the test's thread, so both take this lock.
    QMutex _started_lock;

    // Makes every later build report one stage and then stay running, so a test can look at the
    // active job and the queue at leisure. Call it before anything that can queue a build, and
    // pair it with stop_builds().
    void hold_builds()
    {
        get_semantic_index_coordinator().set_build_function(
            [this](qint64 project_id, const QString&, const auto& progress, const auto& cancel) {
                {
                    // The inner block ends the lock before the long wait. Held through it, the
                    // lock would block anyone else who needs the list for as long as the build
                    // lasts.
                    QMutexLocker locker(&_started_lock);
                    _started << project_id;
                }
                progress(QStringLiteral("extracting"), 0, 1, QString());
                // A way out if a test fails before it reaches stop_builds(): the build then ends
                // by itself after 30 seconds instead of keeping its thread for good.
                QDeadlineTimer limit(30000);
                while (!cancel() && !limit.hasExpired())
                    QThread::msleep(5);
                // The build returns without writing any index, so its project stays unindexed and
                // only publish_index() can make it searchable.
                return Json::object();
            });
    }

    void stop_builds()
    {
        SemanticIndexCoordinator& coordinator = get_semantic_index_coordinator();
        coordinator.cancel();
        // cancel() only asks; a held build notices at its next look, up to 5 ms later. Waiting
        // until nothing is busy makes sure no build adds to `_started` after it is cleared and
        // none runs on into the next test.
        QTRY_VERIFY_WITH_TIMEOUT(!coordinator.is_busy(), 10000);
        QMutexLocker locker(&_started_lock);
        _started.clear();
    }

    static void activate_scope(SemanticSearchDialog& dialog, const QString& scope)
    {
        const int index = dialog.scope_combo->findData(scope);
        dialog.scope_combo->setCurrentIndex(index);
        // setCurrentIndex() doesn't emit activated(), which Qt keeps for a choice made by the
        // user. Sending it by hand makes the dialog take this as the user's pick.
        Q_EMIT dialog.scope_combo->activated(index);
    }

    // Plants a result and a status text without running a search, so a test can see whether a
    // scope change clears them. The values themselves are never compared.
    static void show_some_results(SemanticSearchDialog& dialog)
    {
        dialog._results = {QVariantMap{{QStringLiteral("passage_id"), 1}}};
        dialog.result_status->setText(QStringLiteral("3 results"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_files.isValid());
        // The schema has to exist before the first project is created, so this comes before any
        // test function touches the database.
        DatabaseManager::initialize_schema();
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        // The dialogs look for installed models at the install manager's own paths, so the tiny
        // ones are put there and no real model has to be present.
        install_tiny_semantic_models(SemanticInstallManager().paths());
        // Without a remembered model the dialog starts on its own default. Later tests count on
        // that being E5L_QINT8, and one of them checks it directly.
        update_settings([](SettingsRecord& record) { record.erase("semantic_last_model_code"); });
    }

    // Runs first, while the storage root holds no project.
    void picker_height_follows_the_number_of_projects()
    {
        // Pairs of project count and expected height. Between 2 and 4 projects each one adds 72
        // pixels: 430, 502, 574. The same step would give 358 for one project and 646 for five,
        // but the height stays between 380 and 620, so those become 380 and 620.
        const QList<QPair<int, int>> heights{{0, 380}, {1, 380}, {2, 430}, {3, 502}, {4, 574}, {5, 620}, {12, 620}};
        int projects = 0;
        for (const auto& [count, height] : heights) {
            // Projects stay in the storage root, so only the missing ones are added: going from 5
            // to 12 makes seven. This is also why the counts in the table have to rise.
            while (projects < count)
                new_project(QStringLiteral("Project %1").arg(++projects), 1);
            _SemanticProjectPicker picker({}, I18n::instance());
            QCOMPARE(int(picker.entries().size()), count);
            QVERIFY2(picker.height() == height, qPrintable(QStringLiteral("%1 projects: %2").arg(count).arg(picker.height())));
            QCOMPARE(picker.width(), 580);
        }
    }

    // What each kind of project looks like in the picker, with the shipped texts and without the
    // optional templates.
    void picker_rows_tell_what_choosing_a_project_does()
    {
        const qint64 current = new_project(QStringLiteral("Field notes"), 2, QStringLiteral("de"));
        // Carries markup in its name and has no sources, so one project serves both the plain-text
        // check and the check that such a row can't be ticked.
        const qint64 empty = new_project(QStringLiteral("<b>Empty</b> drafts"), 0);
        const qint64 other_model = new_project(QStringLiteral("Interviews"), 1);
        const qint64 ready = new_project(QStringLiteral("Archive"), 1);
        const qint64 fresh = new_project(QStringLiteral("Letters"), 3);
        publish_index(other_model, BGE);
        publish_index(ready, E5);
        const QString e5_name = model_spec(E5).display_name;
        const QString bge_name = model_spec(BGE).display_name;
        // A project never switched on has the state "disabled".
        const QString off = I18n::instance().t(QStringLiteral("semantic_state_disabled"));

        QTemporaryDir dir;
        // Drops the three optional templates but keeps every plain text, so the second picker has
        // to build its statuses and count from the words that remain.
        const auto bare = english_without(dir, {QStringLiteral("semantic_scope_model_mismatch"),
                                                QStringLiteral("semantic_scope_requires_preparation"),
                                                QStringLiteral("semantic_scope_selected_count")});
        struct Case {
            qint64 project;
            bool compatible;
            bool checked;
            QString status;       // shipped texts
            QString bare_status;  // without the templates
        };
        // The five kinds are: no index, no sources, an index of another model only, an index of
        // the selected model, and a second one without an index that isn't pre-ticked. With the
        // selected model E5, only the third kind names two models.
        const QList<Case> cases{
            {current, true, true, QStringLiteral("Choosing it prepares an index for %1.").arg(e5_name),
             off},
            {empty, false, false, off, off},
            {other_model, true, false,
             QStringLiteral("Indexed with %1; choosing it prepares an index for %2.").arg(bge_name, e5_name),
             bge_name + QStringLiteral(" · Ready")},
            {ready, true, true, e5_name + QStringLiteral(" · Ready"), e5_name + QStringLiteral(" · Ready")},
            {fresh, true, false, QStringLiteral("Choosing it prepares an index for %1.").arg(e5_name),
             off},
        };
        // Includes the project without sources on purpose: it is asked for as pre-ticked, yet its
        // row must come up unticked and its id must not be returned.
        const QSet<qint64> chosen{current, empty, ready};
        // Read before the pickers exist and compared once their statuses are in. An unchanged
        // count shows that no usability check ran on the GUI thread, while the difference alone
        // matters, not what earlier tests added.
        const qint64 on_gui_thread = semantic_search::usability_checks_on_main_thread();
        _SemanticProjectPicker shipped(chosen, I18n::instance(), nullptr, SemanticModelCode::E5L_QINT8, current);
        _SemanticProjectPicker without(chosen, *bare, nullptr, SemanticModelCode::E5L_QINT8, current);
        // The statuses are read off the GUI thread; the rows are there at once.
        QCOMPARE(row_of(shipped, fresh)->status_label->text(), I18n::instance().t(QStringLiteral("checking")));
        // Both pickers have their own status reading, so both must have finished before the table
        // is compared; until then their rows show the checking text.
        QTRY_VERIFY_WITH_TIMEOUT(!shipped.statuses_checking() && !without.statuses_checking(), 20000);
        QCOMPARE(semantic_search::usability_checks_on_main_thread(), on_gui_thread);
        for (const Case& c : cases) {
            const QString label = QString::number(c.project);
            _SemanticProjectPickerRow* row = row_of(shipped, c.project);
            QVERIFY2(row, qPrintable(label));
            QCOMPARE(row->compatible, c.compatible);
            QCOMPARE(row->check->isEnabled(), c.compatible);
            QCOMPARE(row->check->isChecked(), c.checked);
            QCOMPARE(row->cursor().shape(), c.compatible ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
            QCOMPARE(row->status_label->text(), c.status);
            QCOMPARE(row->toolTip(), c.status);
            QCOMPARE(row->check->accessibleDescription(), c.status);
            QCOMPARE(row_of(without, c.project)->status_label->text(), c.bare_status);
        }
        QCOMPARE(row_of(shipped, current)->meta_label->text(), QStringLiteral("2 sources · DE · This project"));
        QCOMPARE(row_of(shipped, current)->property("currentProject").toBool(), true);
        QCOMPARE(row_of(shipped, fresh)->meta_label->text(), QStringLiteral("3 sources · EN"));
        // Only the part before the first separator is compared, which is enough to show the
        // singular: "1 source", not "1 sources".
        QCOMPARE(row_of(shipped, ready)->meta_label->text().section(QStringLiteral(" · "), 0, 0), QStringLiteral("1 source"));
        // A project's name is shown as it is, never as markup.
        QCOMPARE(row_of(shipped, empty)->name_label->textFormat(), Qt::PlainText);
        QCOMPARE(row_of(shipped, empty)->name_label->text(), QStringLiteral("<b>Empty</b> drafts"));

        // The pre-ticked project without sources is never returned.
        QCOMPARE(shipped.selected_project_ids(), (QSet<qint64>{current, ready}));
        QCOMPARE(shipped.count_label->text(), QStringLiteral("2 selected"));
        QCOMPARE(without.count_label->text(), QStringLiteral("2 · Selected projects"));
        // Without a selected model, nothing is said about preparing.
        _SemanticProjectPicker unknown_model({}, I18n::instance());
        QTRY_VERIFY_WITH_TIMEOUT(!unknown_model.statuses_checking(), 20000);
        QCOMPARE(row_of(unknown_model, other_model)->status_label->text(), bge_name + QStringLiteral(" · Ready"));
        QCOMPARE(row_of(unknown_model, fresh)->status_label->text(), off);

        // A status that wraps is shown whole: its row grows beyond the 70 pixels of an item.
        shipped.resize(580, 620);
        shipped.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shipped));
        // Rows have no width until the list has laid them out, and heightForWidth() only means
        // something for the final width, so the geometry checks wait for this.
        QTRY_VERIFY(row_of(shipped, other_model)->width() > 0);
        for (const auto& [item, row] : shipped.rows()) {
            // The row must fill exactly its item's rectangle. If only the widget grew for a
            // wrapped status, it would overlap the next item.
            QCOMPARE(row->geometry(), shipped.project_list->visualItemRect(item));
            QVERIFY2(row->height() >= row->heightForWidth(row->width()), qPrintable(row->name_label->text()));
        }
        capture(shipped, QStringLiteral("project_picker"));
    }

    void picker_selection_buttons_filter_and_clicks()
    {
        const qint64 alpha_one = new_project(QStringLiteral("Alpha one"), 1);
        const qint64 alpha_empty = new_project(QStringLiteral("Alpha empty"), 0);
        const qint64 alpha_two = new_project(QStringLiteral("Alpha two"), 2);
        const qint64 beta = new_project(QStringLiteral("Beta"), 1);
        _SemanticProjectPicker picker({}, I18n::instance(), nullptr, SemanticModelCode::E5L_QINT8);
        QVERIFY(!picker.apply_button->isEnabled());

        // Beta is ticked before the filter hides it, so the next steps can show what happens to a
        // tick that is out of sight.
        row_of(picker, beta)->check->setChecked(true);
        QVERIFY(picker.apply_button->isEnabled());
        // Spaces around the text and capital letters make no difference: this still matches "Alpha
        // one" and hides "Beta".
        picker.search_field->setText(QStringLiteral("  ALPHA "));
        QVERIFY(item_of(picker, beta)->isHidden());
        QVERIFY(!item_of(picker, alpha_one)->isHidden());
        // Adds the projects the filter shows that have sources, and leaves hidden ticks alone.
        // Beta therefore stays in the result, and "Alpha empty" stays out though it is shown.
        picker.select_available_button->click();
        QCOMPARE(picker.selected_project_ids(), (QSet<qint64>{alpha_one, alpha_two, beta}));
        QVERIFY(!row_of(picker, alpha_empty)->check->isChecked());

        picker.search_field->setText(QStringLiteral("two"));
        // Unlike selecting, clearing reaches past the filter: only "Alpha two" matches "two", yet
        // the ticks of "Alpha one" and "Beta" go as well.
        picker.clear_all_button->click();
        QVERIFY(picker.selected_project_ids().isEmpty());
        QVERIFY(!picker.apply_button->isEnabled());

        // A left press anywhere on a row ticks it, unless the project has no sources.
        picker.search_field->setText(QString());
        picker.resize(580, 620);
        picker.show();
        QVERIFY(QTest::qWaitForWindowExposed(&picker));
        // Only the press is sent, with no release, so the press itself has to do the ticking. Of
        // the three, the row without sources and the right button must change nothing, which
        // leaves one project selected.
        QTest::mousePress(row_of(picker, alpha_two), Qt::LeftButton, {}, QPoint(200, 20));
        QTest::mousePress(row_of(picker, alpha_empty), Qt::LeftButton, {}, QPoint(200, 20));
        QTest::mousePress(row_of(picker, beta), Qt::RightButton, {}, QPoint(200, 20));
        QCOMPARE(picker.selected_project_ids(), (QSet<qint64>{alpha_two}));
        QCOMPARE(picker.count_label->text(), QStringLiteral("1 selected"));
    }

    void escape_clears_the_filter_before_cancelling()
    {
        new_project(QStringLiteral("Gamma"), 1);
        _SemanticProjectPicker picker({}, I18n::instance());
        picker.show();
        QVERIFY(QTest::qWaitForWindowExposed(&picker));
        picker.search_field->line_edit->setFocus();
        picker.search_field->setText(QStringLiteral("gam"));
        // This Escape is used up by emptying the field, so the picker stays open. The next one
        // finds the field empty and rejects the dialog; without the first step a user would lose
        // the ticks when they only meant to drop the filter.
        QTest::keyClick(picker.search_field->line_edit, Qt::Key_Escape);
        QCOMPARE(picker.search_field->text(), QString());
        QVERIFY(picker.isVisible());
        QTest::keyClick(picker.search_field->line_edit, Qt::Key_Escape);
        QVERIFY(!picker.isVisible());
        QCOMPARE(picker.result(), int(QDialog::Rejected));
    }

    // How a cancelled picker leaves the scope, by the way it was opened.
    void cancelling_the_picker_data()
    {
        QTest::addColumn<QString>("committed");      // the scope before
        // In order: "activate" (the user's activation of the selected projects), "show" (the combo
        // box moved there without an activation), "revert" or "keep" (a scheduling call).
        QTest::addColumn<QStringList>("schedules");
        QTest::addColumn<QString>("expected");
        QTest::newRow("activation from all projects") << "all_indexed_projects" << QStringList{"activate"}
                                                      << "all_indexed_projects";
        QTest::newRow("activation from the current project") << "current_project" << QStringList{"activate"}
                                                             << "current_project";
        QTest::newRow("activation while committed") << "selected_projects" << QStringList{"activate"}
                                                    << "selected_projects";
        QTest::newRow("edit button") << "selected_projects" << QStringList{"keep"} << "selected_projects";
        QTest::newRow("activation, then the edit button") << "all_indexed_projects" << QStringList{"activate", "keep"}
                                                          << "all_indexed_projects";
        // This row and the next make the same two requests in opposite orders and expect the same
        // end. A request to revert must hold whether the plain one comes after or before it, so
        // the flag can't simply take the last value given.
        QTest::newRow("revert asked first") << "all_indexed_projects" << QStringList{"show", "revert", "keep"}
                                            << "all_indexed_projects";
        QTest::newRow("revert asked second") << "all_indexed_projects" << QStringList{"show", "keep", "revert"}
                                             << "all_indexed_projects";
    }

    void cancelling_the_picker()
    {
        QFETCH(QString, committed);
        QFETCH(QStringList, schedules);
        QFETCH(QString, expected);
        const qint64 own = new_project(QStringLiteral("Own"), 1);
        const qint64 other = new_project(QStringLiteral("Other"), 1);
        SemanticSearchDialog dialog(own);
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        dialog._scope_project_ids = {own, other};
        dialog.scope_combo->setCurrentIndex(dialog.scope_combo->findData(committed));
        // Moving the combo box alone doesn't commit the scope. This sets the committed value that
        // a cancelled picker is to go back to, without opening a picker when that value is the
        // selected projects.
        dialog._commit_scope_change(committed);
        show_some_results(dialog);

        PickerAnswer answer;
        // Two answers are at hand although one picker is expected, so a second one opened by
        // mistake would be answered and counted, and the check on `seen` would show it.
        ModalAnswerer answerer({QStringLiteral("picker"), QStringLiteral("picker")}, answer.handler());
        // Counts the activations the test sends itself. If putting the combo box back also emitted
        // one, the count would exceed the number of "activate" steps.
        QSignalSpy activations(dialog.scope_combo, &QComboBox::activated);
        for (const QString& schedule : schedules) {
            if (schedule == QLatin1String("activate")) {
                activate_scope(dialog, QStringLiteral("selected_projects"));
            } else if (schedule == QLatin1String("show")) {
                // With its signals blocked, the combo box shows the selected projects while the
                // dialog hears nothing of it. The scheduling calls that follow are then the only
                // cause of the picker.
                const QSignalBlocker blocker(dialog.scope_combo);
                dialog.scope_combo->setCurrentIndex(dialog.scope_combo->findData(QStringLiteral("selected_projects")));
            } else
                dialog._schedule_scope_project_picker(schedule == QLatin1String("revert"));
        }
        // Nothing committed before the picker answers.
        QCOMPARE(dialog._last_scope_value, committed);
        // The picker is still only pending: it opens on a later turn of the event loop. That is
        // how several requests made in one turn, such as "activate" and "keep", end in a single
        // picker.
        QVERIFY(dialog._project_picker_open_pending);
        QTRY_COMPARE(answer.seen, 1);
        QTRY_VERIFY(!dialog._project_picker);
        // Gives a wrongly queued second picker time to open before `seen` is compared again; the
        // first comparison alone would pass too early to notice it.
        QTest::qWait(50);
        QCOMPARE(answer.seen, 1);
        QCOMPARE(answer.preticked, (QSet<qint64>{own, other}));
        QCOMPARE(activations.count(), schedules.count(QStringLiteral("activate")));
        QCOMPARE(dialog.selected_scope(), expected);
        QCOMPARE(dialog._last_scope_value, expected);
        QCOMPARE(dialog._scope_project_ids, (QList<qint64>{own, other}));
        // The dialog is never shown in this test, so isVisible() would be false for every child.
        // isVisibleTo() tells whether the button would be visible if the dialog were.
        QCOMPARE(dialog.scope_edit_button->isVisibleTo(&dialog), expected == QLatin1String("selected_projects"));
        // The planted results go in every case, even where the scope ends as it began.
        QVERIFY(dialog._results.isEmpty());
        QCOMPARE(dialog.result_status->text(), QString());
    }

    // Applying a choice queues builds of the selected model for the chosen projects that lack
    // its index, lowest id first, and the scope is searchable once every one of them has it.
    void applying_a_choice_prepares_the_chosen_projects()
    {
        // Set before the dialog exists, since applying the choice starts a build at once and that
        // build must be one that holds.
        hold_builds();
        const qint64 own = new_project(QStringLiteral("Own"), 1);
        const qint64 indexed = new_project(QStringLiteral("Indexed"), 1);
        const qint64 unindexed = new_project(QStringLiteral("Unindexed"), 2);
        const qint64 other_model = new_project(QStringLiteral("Other model"), 1);
        const qint64 empty = new_project(QStringLiteral("Empty"), 0);
        publish_index(indexed, E5);
        publish_index(other_model, BGE);

        SemanticSearchDialog dialog(own);
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        QCOMPARE(dialog.selected_code(), SemanticModelCode::E5L_QINT8);
        // Ticked in reverse order of creation. The ids rise in the order the projects were made,
        // so the comparisons below show that the dialog sorts its choice by id and doesn't keep
        // the order of the ticks.
        PickerAnswer answer{{other_model, unindexed, indexed}};
        ModalAnswerer answerer({QStringLiteral("picker")}, answer.handler());
        activate_scope(dialog, QStringLiteral("selected_projects"));
        QTRY_COMPARE(answer.seen, 1);
        QTRY_COMPARE(dialog._last_scope_value, QStringLiteral("selected_projects"));
        QCOMPARE(dialog._scope_project_ids, (QList<qint64>{indexed, unindexed, other_model}));
        QCOMPARE(dialog._scope_candidate_ids(), (QList<qint64>{indexed, unindexed, other_model}));

        SemanticIndexCoordinator& coordinator = get_semantic_index_coordinator();
        QTRY_VERIFY(coordinator.active_snapshot().has_value());
        // The indexed project has the lowest id but needs no build, so the next one up becomes the
        // active job. The last project has an index too, but of the other model, so it waits in
        // the queue.
        QCOMPARE(coordinator.active_snapshot()->project_id, unindexed);
        QCOMPARE(coordinator.active_snapshot()->model_code, SemanticModelCode::E5L_QINT8);
        QCOMPARE(coordinator.queued_project_ids(), (QList<qint64>{other_model}));
        QCOMPARE(coordinator.snapshot(other_model, SemanticModelCode::E5L_QINT8)->state, SemanticIndexJobState::QUEUED);
        QVERIFY(!coordinator.is_busy(indexed));
        QVERIFY(dialog._scope_index_busy());
        QCOMPARE(dialog._scope_index_snapshot()->project_id, unindexed);
        QVERIFY(!dialog._index_ready);
        // The progress line counts the chosen projects already searchable with the model, names
        // the project being built and ends with its stage; a table without the line's template
        // still gives the compact form.
        const QString reading = I18n::instance().t(QStringLiteral("semantic_progress_extracting"));
        QTRY_VERIFY2(dialog.task_status_label->text().contains(reading), qPrintable(dialog.task_status_label->text()));
        // The count comes from the checks off the GUI thread.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.state_checking() && !dialog._usability_check_running, 20000);
        {
            const QString key = QStringLiteral("semantic_scope_preparation_progress");
            QTemporaryDir without_dir;
            QTemporaryDir padded_dir;
            const auto without = english_without(without_dir, {key});
            // The template has spaces at both ends and its parts in another order. The line
            // expected from it further down has no outer spaces, so the dialog has to trim what it
            // fills in.
            const auto padded = english_with(padded_dir, key, QStringLiteral("  {project}: {ready} of {total} — {stage}  "));
            // A failed check must not leave the window on a translator about to be destroyed.
            const auto restore = qScopeGuard([&dialog] { dialog.i18n = &I18n::instance(); });
            // Redraws the line from the same running snapshot with another table, so any
            // difference between the results comes from the texts alone.
            const auto line_with = [&](I18n* translator) {
                dialog.i18n = translator;
                dialog._index_progress_changed(*dialog._scope_index_snapshot());
                return dialog.task_status_label->text();
            };
            // One of the three chosen projects already has the selected model's index, the other
            // two don't, so the line starts with 1/3 while the first build runs.
            const QString fallback_prefix = QStringLiteral("1/3 · Unindexed · ");
            const QString fallback = line_with(without.get());
            QVERIFY2(fallback.startsWith(fallback_prefix), qPrintable(fallback));
            // The stage text is cut from the first line and reused in the expected ones, so the
            // test depends on its beginning but not on what the dialog adds after it.
            const QString stage = fallback.mid(fallback_prefix.size());
            QVERIFY2(stage.startsWith(reading), qPrintable(stage));
            // The shipped table last, so the window is left showing its line.
            const QList<std::pair<I18n*, QString>> cases{
                {padded.get(), QStringLiteral("Unindexed: 1 of 3 — ") + stage},
                {&I18n::instance(), QStringLiteral("1/3 ready · Unindexed · ") + stage},
            };
            for (const auto& [translator, expected] : cases)
                QCOMPARE(line_with(translator), expected);
        }
        dialog.resize(980, 720);
        capture(dialog, QStringLiteral("scope_selected_projects_preparing"));

        // Queueing again submits nothing new; a deleted or empty choice is skipped.
        dialog._scope_project_ids = {indexed, unindexed, other_model, empty, 999999};
        dialog._queue_selected_scope_indexes();
        // The choice is checked off the GUI thread before anything is queued. Comparing the queue
        // earlier would pass simply because nothing had been decided yet.
        QTRY_COMPARE_WITH_TIMEOUT(dialog._scope_builds_checking, 0, 20000);
        QCOMPARE(coordinator.queued_project_ids(), (QList<qint64>{other_model}));
        QVERIFY(!coordinator.is_busy(empty));
        QVERIFY(!dialog._scope_has_usable_index(SemanticModelCode::E5L_QINT8));
        // Ends the held builds before the indexes are published by hand, so no job is still
        // running for a project whose files are being put in place.
        stop_builds();

        dialog._scope_project_ids = {indexed, unindexed, other_model};
        publish_index(unindexed, E5);
        // Two of three now have the selected model. The last has only the other one, and a single
        // project without the index keeps the whole choice from being searchable.
        QVERIFY(!dialog._scope_has_usable_index(SemanticModelCode::E5L_QINT8));
        publish_index(other_model, E5);
        QVERIFY(dialog._scope_has_usable_index(SemanticModelCode::E5L_QINT8));
        // publish_index() writes files without telling the dialog, so it has to be asked to look
        // again before `_index_ready` can change.
        dialog._refresh_state();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.state_checking(), 20000);
        QVERIFY(dialog._index_ready);
        // Only one of the three chosen projects has an index of this model, so switching to it
        // would leave the choice unsearchable.
        QVERIFY(!dialog._scope_has_usable_index(SemanticModelCode::BGEM3_FP32));
    }

    // When each scope counts as searchable with the selected model.
    void scope_searchable_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("chosen");  // "own", "ready", "both"
        QTest::addColumn<bool>("searchable");
        QTest::newRow("current project without an index") << "current_project" << "" << false;
        // This scope needs just one indexed project, while a choice of projects needs an index in
        // each: the same pair, one ready and one not, gives true here and false in the last row.
        QTest::newRow("all projects, one ready") << "all_indexed_projects" << "" << true;
        QTest::newRow("chosen: the ready one") << "selected_projects" << "ready" << true;
        QTest::newRow("chosen: one ready, one not") << "selected_projects" << "both" << false;
    }

    void scope_searchable()
    {
        QFETCH(QString, scope);
        QFETCH(QString, chosen);
        QFETCH(bool, searchable);
        const qint64 own = new_project(QStringLiteral("Own"), 1);
        const qint64 ready = new_project(QStringLiteral("Ready"), 1);
        publish_index(ready, E5);
        SemanticSearchDialog dialog(own);
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        if (chosen == QLatin1String("ready"))
            dialog._scope_project_ids = {ready};
        else if (chosen == QLatin1String("both"))
            dialog._scope_project_ids = {own, ready};
        // The chosen ids are set above, before the commit, because the commit starts the check
        // whose answer is compared below.
        dialog.scope_combo->setCurrentIndex(dialog.scope_combo->findData(scope));
        dialog._commit_scope_change(scope);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.state_checking(), 20000);
        QCOMPARE(dialog._index_ready, searchable);
        // The list also holds projects of earlier tests, so only its first two entries are
        // compared. Of the two made here, the one created later comes first.
        if (scope == QLatin1String("all_indexed_projects"))
            QCOMPARE(dialog._scope_candidate_ids().mid(0, 2), (QList<qint64>{ready, own}));
    }

    // A build's reports redraw the progress line from what the window already knows. Whether the
    // scope can be searched is asked again off the GUI thread, and only while a report can change
    // the answer: a rebuild of an index that answers asks once or twice, not once per report.
    void build_reports_recheck_the_scope_off_the_gui_thread_data()
    {
        QTest::addColumn<bool>("indexed");
        QTest::newRow("rebuild of an index that answers") << true;
        QTest::newRow("first build, its index published halfway") << false;
    }

    void build_reports_recheck_the_scope_off_the_gui_thread()
    {
        QFETCH(bool, indexed);
        constexpr int STEPS = 40;
        const qint64 own = new_project(QStringLiteral("Own"), 1);
        if (indexed)
            publish_index(own, E5);
        else
            SemanticStateService::enable_project(own, E5);
        // Set on the GUI thread and read by the build on its own, hence atomic. The build function
        // keeps a reference to it, so it must outlive the build.
        std::atomic<bool> halfway_released{false};
        get_semantic_index_coordinator().set_build_function(
            [&halfway_released](qint64, const QString&, const auto& progress, const auto& cancel) {
                for (int step = 0; step < STEPS && !cancel(); ++step) {
                    QDeadlineTimer limit(20000);
                    // At step 20 of 40 the build waits before it reports, so 19 is the last value
                    // the dialog can have seen until the test lets it go. The limit and the cancel
                    // check keep a failed test from hanging here.
                    while (step == STEPS / 2 && !halfway_released && !cancel() && !limit.hasExpired())
                        QThread::msleep(2);
                    progress(QStringLiteral("extracting"), step, STEPS, QString());
                    QThread::msleep(3);
                }
                // The build stays active after its last report, so the checks at the end see a
                // dialog whose task is still running, not one that has finished.
                QDeadlineTimer limit(30000);
                while (!cancel() && !limit.hasExpired())
                    QThread::msleep(5);
                return Json::object();
            });
        // Declared after the flag and before the dialog: on the way out the dialog goes first,
        // then the builds are stopped, and only then does the flag they read disappear. This holds
        // for a failed check too.
        const auto stop = qScopeGuard([this] { stop_builds(); });
        SemanticSearchDialog dialog(own);
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        QCOMPARE(dialog._index_ready, indexed);
        const qint64 on_gui_thread = semantic_search::usability_checks_on_main_thread();
        const qint64 before = semantic_search::usability_checks();
        // The step of the latest report for which the dialog asked about usability, or -1 while it
        // has asked for none.
        const auto reported = [&dialog] { return dialog._usability_asked ? dialog._usability_asked->current : -1; };

        dialog._build_index();
        QTRY_COMPARE_WITH_TIMEOUT(reported(), qint64(STEPS / 2 - 1), 20000);
        if (!indexed) {
            // The check set off by the last report before the pause must be over; otherwise the
            // index published next could be found by it, and the following line would depend on
            // timing.
            QTRY_VERIFY(!dialog._usability_check_running);
            QVERIFY(!dialog._index_ready);
            // The index appears while the build is paused, so only the reports of the second half
            // can lead the dialog to find it.
            publish_index(own, E5);
        }
        halfway_released = true;
        QTRY_COMPARE_WITH_TIMEOUT(reported(), qint64(STEPS - 1), 20000);
        QTRY_VERIFY(!dialog._usability_check_running);
        QVERIFY(dialog._index_ready);
        QVERIFY(dialog._allow_search_during_task);
        QVERIFY(!dialog.task_status_label->isHidden());
        QCOMPARE(semantic_search::usability_checks_on_main_thread(), on_gui_thread);
        // Forty reports may cost at most three checks in total when the index already answers. The
        // other case has no such bound, since there each report can change the answer.
        if (indexed)
            QVERIFY2(semantic_search::usability_checks() - before <= 3,
                     qPrintable(QString::number(semantic_search::usability_checks() - before)));
    }

    // In the all-projects scope, a build's reports are drawn once per turn of the event loop, the
    // latest one, from the projects the last check listed off the GUI thread.
    void all_projects_build_reports_are_drawn_once_per_turn_without_listing_projects()
    {
        const qint64 own = new_project(QStringLiteral("Own"), 1);
        const qint64 other = new_project(QStringLiteral("Other"), 1);
        publish_index(own, E5);
        SemanticSearchDialog dialog(own);
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        activate_scope(dialog, QStringLiteral("all_indexed_projects"));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.state_checking(), 20000);
        QVERIFY(dialog._scope_candidate_ids().contains(other));
        QVERIFY(dialog._index_ready);

        // Like the usability counter, read before and compared after: drawing the reports must not
        // list the projects on the GUI thread.
        const qint64 listed = ProjectManager::listings_on_main_thread();
        QSignalSpy drawn(dialog.progress, &QProgressBar::valueChanged);
        SemanticIndexProgressSnapshot report;
        report.project_id = other;
        report.model_code = SemanticModelCode::E5L_QINT8;
        report.state = SemanticIndexJobState::RUNNING;
        report.stage = QStringLiteral("extracting");
        report.total = 40;
        // The reports are sent straight through the coordinator's signal with no build behind
        // them, and all in one go, so the event loop gets no turn between them. That is why
        // nothing may be drawn by the time the loop ends.
        for (int step = 1; step <= 40; ++step) {
            report.current = step;
            Q_EMIT get_semantic_index_coordinator().progress_changed(report);
        }
        QCOMPARE(drawn.count(), 0);
        QTRY_VERIFY(!dialog._progress_redraw_queued);
        // One drawing (the bar's first range may reset it once), not one per report.
        QVERIFY2(drawn.count() <= 2, qPrintable(QString::number(drawn.count())));
        // The last report was 40 of 40, so a full bar shows that the latest one was drawn. Drawing
        // the first would have left it near the start.
        QCOMPARE(dialog.progress->value(), dialog.progress->maximum());
        QVERIFY(!dialog.progress->isHidden());
        // A report of a project outside the scope's model is not drawn at all.
        report.model_code = SemanticModelCode::BGEM3_FP32;
        Q_EMIT get_semantic_index_coordinator().progress_changed(report);
        QVERIFY(!dialog._progress_redraw_queued);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog._usability_check_running, 20000);
        QCOMPARE(ProjectManager::listings_on_main_thread(), listed);
    }

    void scope_help_and_edit_button()
    {
        const qint64 own = new_project(QStringLiteral("Own"), 1);
        SemanticSearchDialog dialog(own);
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        const QString multilingual = I18n::instance().t(QStringLiteral("semantic_multilingual_auto_help"));
        QCOMPARE(dialog.scope_help_label->text(),
                 I18n::instance().t(QStringLiteral("semantic_scope_current_help")) + ' ' + multilingual);
        QVERIFY(!dialog.scope_edit_button->isVisibleTo(&dialog));
        // Activating the selected projects shows their help and the edit button before the picker.
        PickerAnswer answer;
        ModalAnswerer answerer({QStringLiteral("picker")}, answer.handler());
        activate_scope(dialog, QStringLiteral("selected_projects"));
        // Compared before any turn of the event loop, so these texts are in place while the picker
        // is still to open.
        QCOMPARE(dialog.scope_help_label->text(),
                 I18n::instance().t(QStringLiteral("semantic_scope_selected_help")) + ' ' + multilingual);
        QCOMPARE(dialog.scope_combo->toolTip(), dialog.scope_help_label->text());
        QVERIFY(dialog.scope_edit_button->isVisibleTo(&dialog));
        QTRY_COMPARE(answer.seen, 1);
        // The answer has no ids to tick, so it cancels. The scope goes back to the current project
        // and the edit button goes with it.
        QTRY_VERIFY(!dialog.scope_edit_button->isVisibleTo(&dialog));
        // The edit button does nothing outside the selected-projects scope.
        dialog._edit_selected_projects();
        QVERIFY(!dialog._project_picker_open_pending);
    }

    // Many projects, every seventh without sources; made once by the two tests below, which run
    // last because every picker after them would list these too.
    QList<qint64> many_projects()
    {
        // Static, so the projects are made by whichever test or data row asks first, and later
        // calls return the same ids.
        static QList<qint64> ids;
        // Index n decides both properties: multiples of 3 are "inland", 27 of the 80, and
        // multiples of 7 have no sources, 12 of them. The expected selections below are worked out
        // from these same two rules.
        for (int n = int(ids.size()); n < 80; ++n)
            ids << new_project(QStringLiteral("Survey %1 %2").arg(n).arg(n % 3 ? QStringLiteral("coast") : QStringLiteral("inland")),
                               n % 7 ? 1 : 0);
        return ids;
    }

    // The tab chain from the list to Apply: the check boxes and buttons in it, in order.
    static QList<QWidget*> tab_chain(const _SemanticProjectPicker& picker)
    {
        QList<QWidget*> chain;
        // The focus chain is a ring, so the walk also ends when it is back at the list. Other
        // widgets in between, such as containers, are passed over.
        for (QWidget* w = picker.project_list->nextInFocusChain(); w != picker.project_list; w = w->nextInFocusChain()) {
            if (qobject_cast<QCheckBox*>(w) || qobject_cast<QPushButton*>(w))
                chain << w;
            if (w == picker.apply_button)
                break;
        }
        return chain;
    }

    void picker_makes_the_rows_in_view_first_and_the_rest_on_later_turns()
    {
        many_projects();
        _SemanticProjectPicker picker({}, I18n::instance(), nullptr, SemanticModelCode::E5L_QINT8);
        const int listed = int(picker.entries().size());
        QVERIFY(listed >= 80);
        // The picker must still have rows to make at this point; if they all came with
        // construction, the checks that follow would prove nothing.
        QVERIFY(picker.row_slices_pending());

        // Shown, then scrolled to the end, then filtered, each without a turn of the event loop:
        // the rows the list shows are made for the paint that follows, and hardly any other.
        picker.resize(580, 620);
        picker.show();
        int in_view = 0;
        // True when each item the list now shows has its row and at least one is shown. On success
        // `in_view` holds their number, which the count below is measured against.
        const auto rows_in_view_are_made = [&] {
            const QRect shown = picker.project_list->viewport()->rect();
            in_view = 0;
            for (const _SemanticProjectPickerEntry& entry : picker.entries()) {
                if (entry.item->isHidden() || !picker.project_list->visualItemRect(entry.item).intersects(shown))
                    continue;
                ++in_view;
                if (!entry.row)
                    return false;
            }
            return in_view > 0;
        };
        QVERIFY(rows_in_view_are_made());
        const int made_at_once = int(picker.findChildren<_SemanticProjectPickerRow*>().size());
        // Counting the row widgets that exist, not the entries, shows that the work was put off.
        // One beyond those in view is allowed.
        QVERIFY2(made_at_once <= in_view + 1, qPrintable(QStringLiteral("%1 made, %2 in view").arg(made_at_once).arg(in_view)));
        picker.project_list->verticalScrollBar()->setValue(picker.project_list->verticalScrollBar()->maximum());
        QVERIFY(rows_in_view_are_made());
        picker.search_field->setText(QStringLiteral("inland"));
        QVERIFY(rows_in_view_are_made());
        // Neither scrolling nor filtering may make all the rows, so some must still be outstanding
        // here.
        QVERIFY(picker.row_slices_pending());

        // The rest come in slices, and Tab goes through them in listing order as before.
        QTRY_VERIFY_WITH_TIMEOUT(!picker.row_slices_pending(), 20000);
        QCOMPARE(int(picker.findChildren<_SemanticProjectPickerRow*>().size()), listed);
        QList<QWidget*> expected;
        // The filter is still on, but hidden rows are expected in the chain too. The rows were
        // made out of order, first the top, then the end, so each must be put in its listed place
        // and not just after the last one made.
        for (const _SemanticProjectPickerEntry& entry : picker.entries())
            expected << entry.row->check;
        expected << picker.cancel_button << picker.apply_button;
        QCOMPARE(tab_chain(picker), expected);
    }

    // What the user does before the slices end gives what it gives once every row is made.
    void picker_actions_before_the_rows_are_made_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("action");  // "select", "clear" or "none"
        QTest::addColumn<bool>("pretick");
        QTest::newRow("select all available, then OK") << QString() << "select" << false;
        QTest::newRow("filtered, select available") << "inland" << "select" << false;
        QTest::newRow("pre-ticked, filtered, clear all") << "inland" << "clear" << true;
        QTest::newRow("pre-ticked, OK at once") << QString() << "none" << true;
    }

    void picker_actions_before_the_rows_are_made()
    {
        QFETCH(QString, filter);
        QFETCH(QString, action);
        QFETCH(bool, pretick);
        const QList<qint64> ids = many_projects();
        // All 80 are asked for as pre-ticked, those without sources included; the latter must drop
        // out of the selection as they do in a picker with its rows made.
        const QSet<qint64> preticked = pretick ? QSet<qint64>(ids.begin(), ids.end()) : QSet<qint64>();
        const auto act = [&](_SemanticProjectPicker& picker) {
            picker.search_field->setText(filter);
            if (action == QLatin1String("select"))
                picker.select_available_button->click();
            else if (action == QLatin1String("clear"))
                picker.clear_all_button->click();
        };
        _SemanticProjectPicker early(preticked, I18n::instance(), nullptr, SemanticModelCode::E5L_QINT8);
        _SemanticProjectPicker late(preticked, I18n::instance(), nullptr, SemanticModelCode::E5L_QINT8);
        // This picker has all its rows before the action and serves as the reference. The other
        // gets the same action with most of its rows still to come.
        late.build_remaining_rows();
        QVERIFY(early.row_slices_pending());
        act(early);
        act(late);
        QVERIFY(early.row_slices_pending());

        QSet<qint64> expected;
        if (action != QLatin1String("clear")) {
            for (int n = 0; n < ids.size(); ++n) {
                // Repeats the naming rule: with the filter on, only multiples of 3 are shown. So 3
                // is selected, 4 is hidden, and 21 is shown but has no sources and is left out.
                const bool shown = filter.isEmpty() || n % 3 == 0;
                if (n % 7 && ((action == QLatin1String("select") && shown) || pretick))
                    expected << ids[n];
            }
        }
        // Contained, not equal: with no filter, selecting also takes in projects of earlier tests.
        // The exact set is compared with the reference picker on the next line.
        QVERIFY(early.selected_project_ids().contains(expected));
        QCOMPARE(early.selected_project_ids(), late.selected_project_ids());
        QCOMPARE(early.count_label->text(), late.count_label->text());
        QCOMPARE(early.apply_button->isEnabled(), late.apply_button->isEnabled());
        // After clearing everything Apply is disabled, so there is nothing to accept. In the other
        // rows it is clicked while rows are still outstanding, and the selection must read the
        // same after the dialog closes.
        if (early.apply_button->isEnabled()) {
            early.apply_button->click();
            QCOMPARE(early.result(), int(QDialog::Accepted));
            QCOMPARE(early.selected_project_ids(), late.selected_project_ids());
        }

        // Rows made after the action, and after the statuses came, show the same as the others.
        QTRY_VERIFY_WITH_TIMEOUT(!early.row_slices_pending() && !early.statuses_checking() && !late.statuses_checking(),
                                 20000);
        const QList<QPair<QListWidgetItem*, _SemanticProjectPickerRow*>> made = early.rows(), reference = late.rows();
        // Rows are paired by position, so the lengths have to agree first; the ids compared inside
        // the loop then confirm that each pair is the same project.
        QCOMPARE(made.size(), reference.size());
        for (int index = 0; index < made.size(); ++index) {
            const auto& [item, row] = made[index];
            const auto& [reference_item, reference_row] = reference[index];
            const QString label = row->name_label->text();
            QCOMPARE(row->project_id, reference_row->project_id);
            QVERIFY2(row->check->isChecked() == reference_row->check->isChecked(), qPrintable(label));
            QVERIFY2(item->isHidden() == reference_item->isHidden(), qPrintable(label));
            QCOMPARE(row->status_label->text(), reference_row->status_label->text());
            QCOMPARE(row->search_text, reference_row->search_text);
        }
    }
};

int main(int argc, char** argv)
{
    // Created before everything else and so destroyed last: the settings, the database and the
    // models all live under this root while the application runs.
    TemporaryStorageRoot storage;
    // Qt picks its platform and screens when the application object is constructed, so this has to
    // come before it. One large screen leaves room for the full sizes the tests compare, such as a
    // picker 620 pixels high.
    use_offscreen_screens(storage.path(), {{QStringLiteral("Large"), QRect(0, 0, 2560, 1600)}});
    QApplication app(argc, argv);
    TestSemanticSearchScope test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_semantic_search_scope.moc"
