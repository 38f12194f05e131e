// The settings page in the running application on a real X server: the sidebar entry, the
// component lines filled by the probe, the cache clean-up, and the reset of all data that ends
// with a restart and the window's own close pass.
#include "xvfb/xvfb_app.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "database/db_manager.h"
#include "support/temp_storage.h"
#include "ui/pages/settings_page.h"
#include "ui/settings_page_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// The storage root is filled with small placeholder files and database rows before the application
// starts, and the slots then run in declaration order in one process, on the same window and the
// same files. The first slot opens the settings page, the second empties the seeded download cache
// through it, and the third resets everything and has to stay last because it makes the window ask
// for exit. What the reset must keep is judged by comparing file listings taken before and after
// it.
void write_bytes(const QString& path, qint64 size)
{
    // QFile does not create missing parent folders, and the seeded paths lie several levels deep.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QByteArray(size, 'v'));
}

// Lists the files below `folder` by relative path, so two listings are equal when the same files
// exist. Sizes and contents are not compared, and empty folders leave no trace.
QStringList tree_listing(const QString& folder)
{
    QStringList listing;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        listing << QDir(folder).relativeFilePath(it.filePath());
    }
    // QDirIterator promises no order; without sorting, two listings of an unchanged tree could
    // differ.
    listing.sort();
    return listing;
}

// A returning user's root: German interface, projects with sources, a built semantic index, the
// OCR language data and a tiny model installed.
void prepare_storage_root()
{
    const RuntimePaths& p = get_paths();
    // The slots depend on German: one compares the current language, another a German sentence,
    // and the reset has to leave this setting in place.
    prepare_returning_user_root(QStringLiteral("de"));
    auto db = DatabaseManager::connect();
    for (int project = 1; project <= 2; ++project) {
        const qint64 id = db->execute(QStringLiteral("INSERT INTO projects (name, citation_format, project_language, "
                                                     "updated_at) VALUES (?, 'APA7', 'de', '2026-12-01 10:00:00')"),
                                      {QStringLiteral("Projekt %1").arg(project)})
                              .lastrowid();
        const QString pdf = p.library_dir + QStringLiteral("/source_%1.pdf").arg(project);
        write_bytes(pdf, 2048);
        const qint64 source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, "
                                                         "'book', ?)"),
                                          {pdf, QStringLiteral("Quelle %1").arg(project)})
                                  .lastrowid();
        db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"), {id, source});
        // The index folder is named after the row's id as the database returned it, not after the
        // loop counter.
        write_bytes(p.semantic_indexes_dir + QStringLiteral("/%1/E5L_QINT8/v1/passages.jsonl").arg(id), 4096);
    }
    // The rows are committed and the connection closed before main() hands over to the start
    // sequence, which runs in this same process.
    db->commit();
    DatabaseManager::close();
    write_bytes(p.index_dir + QStringLiteral("/project_1/chunks.jsonl"), 512);
    write_bytes(p.exports_dir + QStringLiteral("/bericht.pdf"), 512);
    write_bytes(p.semantic_staging_dir + QStringLiteral("/op/partial.bin"), 128);
    write_bytes(p.queue_path, 2);
    write_bytes(p.ocr_models_dir + QStringLiteral("/deu.traineddata"), 4096);
    write_bytes(p.semantic_models_dir + QStringLiteral("/E5L_QINT8/tiny/model.onnx"), 8192);
    // 3 * 1048576 bytes is the "3 MB" the cache slot expects both on the page and in the closing
    // message; another size here means changing both texts.
    write_bytes(p.ocr_downloads_dir + QStringLiteral("/pack.zip"), 3 * 1048576);
}

// One recorded call of the restart launcher. The launcher's third argument is not kept.
struct Launch {
    QString program;
    QStringList arguments;
};

} // namespace

// `_launches` is a member because the launcher installed by the reset slot captures `this` and
// stays installed after that slot returns.
class TestSettingsPageApp : public QObject {
    Q_OBJECT

    QList<Launch> _launches;

private Q_SLOTS:
    void settings_entry_shows_the_probed_page()
    {
        MainWindow* window = xvfb::main_window();
        QVERIFY(window);
        QCOMPARE(I18n::instance().current_language(), QStringLiteral("de"));
        window->settings_button()->click();
        SettingsPage* page = window->settings_page;
        QVERIFY(page);
        QCOMPARE(window->content_stack()->currentWidget(), static_cast<QWidget*>(page));
        const QString checking = I18n::instance().t(QStringLiteral("checking_for_updates"));
        // Both lines have to leave the "checking" text; whatever the probe then reports is
        // accepted, since the result itself is not compared.
        QTRY_VERIFY_WITH_TIMEOUT(page->ocr_status_value->text() != checking && page->semantic_status_value->text() != checking,
                                 30000);
        QVERIFY(!xvfb::capture(window, QStringLiteral("settings_page_de")).isEmpty());
    }

    void clear_cache_asks_runs_and_reports()
    {
        SettingsPage* page = xvfb::main_window()->settings_page;
        QVERIFY(page->cache_usage_value->text().contains(QStringLiteral("3 MB")));
        // The script has to exist before the click that opens the boxes. It answers two: the
        // confirmation, then the OK of the report.
        BoxScript boxes({I18n::instance().t(QStringLiteral("clear_cache")), QStringLiteral("OK")});
        page->clear_cache_button->click();
        // The report appears only after the clean-up has run, hence the long wait for the second
        // answer.
        QTRY_COMPARE_WITH_TIMEOUT(boxes.answered(), 2, 30000);
        QCOMPARE(boxes.texts.last(), QStringLiteral("3 MB wurden freigegeben."));
        QVERIFY(!QFileInfo::exists(get_paths().ocr_downloads_dir + QStringLiteral("/pack.zip")));
    }

    void reset_restarts_through_the_close_pass()
    {
        const RuntimePaths& p = get_paths();
        MainWindow* window = xvfb::main_window();
        SettingsPage* page = window->settings_page;
        // Replaced before the click, so that the reset records its restart instead of starting a
        // second program; `true` reports the launch as successful.
        SettingsPage::restart_launcher() = [this](const QString& program, const QStringList& arguments, const QString&) {
            _launches << Launch{program, arguments};
            return true;
        };
        // Both listings have to be taken before the click, as they are the reference for what the
        // reset leaves alone.
        const QStringList ocr_before = tree_listing(p.ocr_dir);
        const QStringList models_before = tree_listing(p.semantic_models_dir);
        // A spy sees only signals emitted after it was created, so it comes before the click as
        // well.
        QSignalSpy exit(window, &MainWindow::exit_requested);
        BoxScript boxes({I18n::instance().t(QStringLiteral("reset_all"))});
        page->reset_all_button->click();
        // No waiting here: the confirmation is answered while click() is still running.
        QCOMPARE(boxes.answered(), 1);
        // The reset goes on once the background work has stopped, from the event loop.
        QTRY_COMPARE(_launches.size(), 1);
        // Only the last two arguments are compared: of five, mid(3) takes the fourth and fifth.
        // Anything before them is left open.
        QCOMPARE(_launches.first().arguments.mid(_launches.first().arguments.size() - 2),
                 (QStringList{QStringLiteral("--restart-after-pid"), QString::number(QCoreApplication::applicationPid())}));
        QTRY_COMPARE(exit.size(), 1);

        QVERIFY(!QFileInfo::exists(p.db_path));
        // isEmpty() also holds for a folder that does not exist, so this proves that no content is
        // left, not that the folder was kept.
        for (const QString& emptied : {p.library_dir, p.index_dir, p.exports_dir})
            QVERIFY2(QDir(emptied).isEmpty(), qPrintable(emptied));
        for (const QString& gone : {p.semantic_indexes_dir, p.semantic_staging_dir, p.queue_path})
            QVERIFY2(!QFileInfo::exists(gone), qPrintable(gone));
        QVERIFY(!QFileInfo::exists(p.log_path));
        const SettingsRecord settings = load_settings();
        QCOMPARE(QString::fromStdString(settings["language"].get<std::string>()), QStringLiteral("de"));
        QVERIFY(settings["onboarding_done"] == false);
        QVERIFY(settings["supporters_joke_seed"] == 1);
        QFile marker(p.migration_marker_path);
        QVERIFY(marker.open(QIODevice::ReadOnly));
        // The quotes belong to the search text, so a longer value that merely begins with the same
        // words does not match.
        QVERIFY(marker.readAll().contains("\"reset_all_data\""));
        QCOMPARE(tree_listing(p.ocr_dir), ocr_before);
        QCOMPARE(tree_listing(p.semantic_models_dir), models_before);
        // Two empty listings would be equal too; this makes sure the seeded model was in the
        // comparison.
        QVERIFY(models_before.contains(QStringLiteral("E5L_QINT8/tiny/model.onnx")));
    }
};

int main(int argc, char** argv)
{
    // Declared first and so destroyed last: the root has to exist for the seeding and outlast the
    // whole run.
    TemporaryStorageRoot root;
    prepare_storage_root();
    TestSettingsPageApp test;
    return xvfb::run_in_application(test, argc, argv);
}

#include "test_settings_page_app.moc"
