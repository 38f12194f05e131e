#include "core/ocr_search_services.h"
#include "core/semantic_services.h"
#include <QTimer>
#include "app_paths.h"
#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/project_manager.h"
#include "core/single_instance.h"
#include "database/db_manager.h"
#include "ui/main_window.h"
#include "ui/startup.h"
#include "util/durable_file.h"

#include "support/temp_storage.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <utility>

#include <sys/stat.h>

using namespace velmoran;

namespace {

// The questions the start asked in message boxes of its own, each answered "No", with the
// critical dialogs shown before each.
struct Questions {
    QStringList texts;
    QList<int> dialogs_before;
    const QList<std::pair<QString, QString>>* dialogs = nullptr;
};
Questions* questions = nullptr;

// Runs whenever the start creates its application object: answers its message boxes.
void answer_questions()
{
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !questions || box->property("answered").toBool())
            return;
        box->setProperty("answered", true);
        questions->texts << box->text();
        questions->dialogs_before << static_cast<int>(questions->dialogs->size());
        box->done(QMessageBox::No);
    });
    timer->start(20);
}

// The page of `table`'s root in the database at `path` overwritten with junk.
void damage_page(const QString& path, int page, int page_size)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(qint64(page - 1) * page_size));
    file.write(QByteArray(page_size, '\xA5'));
}

QStringList damaged_copies()
{
    const QFileInfo db(get_paths().db_path);
    QStringList copies = db.dir().entryList({db.fileName() + QStringLiteral(".damaged-copy-*")}, QDir::Files);
    copies.removeIf([](const QString& name) { return name.endsWith(QLatin1String("-wal")); });
    return copies;
}

// This test program started by a test to run one start in a process of its own, on the storage
// root this names.
bool start_child()
{
    return !qEnvironmentVariableIsEmpty("VELMORAN_START_CHILD_HOME");
}

} // namespace

// The start sequence creates its own application object, so this test runs without one.
class TestStartupDatabase : public QObject {
    Q_OBJECT

private:
    test::TemporaryStorageRoot _root;
    QList<std::pair<QString, QString>> _dialogs;

    int run_start()
    {
        SingleInstanceCoordinator coordinator(get_paths().root_dir);
        if (!coordinator.acquire().is_primary)
            return -1;
        const int exit_code = startup::_run_primary({QStringLiteral("Velmoran")}, coordinator);
        coordinator.close();
        return exit_code;
    }

    void reset_database()
    {
        DatabaseManager::close();
        const QString path = get_paths().db_path;
        QDir(path).removeRecursively();
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (start_child())
            qputenv("VELMORAN_HOME", qgetenv("VELMORAN_START_CHILD_HOME"));
        qAddPreRoutine(answer_questions);
        // The dialog seam is what this test observes; the offscreen platform is reserved for
        // runs without any dialog.
        qputenv("QT_QPA_PLATFORM", "minimal");
        error_handler::set_critical_dialog_presenter(
            [this](const QString& message, const QString& details) { _dialogs.append({message, details}); });
    }
    void init()
    {
        _dialogs.clear();
        // A child's storage root is the parent's to lay out.
        if (!start_child())
            reset_database();
    }
    void cleanupTestCase()
    {
        error_handler::set_critical_dialog_presenter({});
        if (!start_child())
            reset_database();
    }

    // Runs first, before any start loaded the interface texts: the settings file names the
    // language, and it cannot be read, yet the dialog speaks in words and names path and reason.
    void an_unreadable_settings_path_is_explained_in_words()
    {
        const QString settings = get_paths().settings_path;
        QVERIFY(QDir().mkpath(settings));
        bool translated = false;
        error_handler::set_critical_dialog_presenter([&](const QString& message, const QString& details) {
            _dialogs.append({message, details});
            translated = I18n::instance().t(QStringLiteral("ok")) != QLatin1String("ok")
                         && I18n::instance().t(QStringLiteral("unexpected_error_occurred"))
                                != QLatin1String("unexpected_error_occurred");
        });
        const int exit_code = run_start();
        error_handler::set_critical_dialog_presenter(
            [this](const QString& message, const QString& details) { _dialogs.append({message, details}); });
        QDir(settings).removeRecursively();

        QCOMPARE(exit_code, 1);
        QCOMPARE(_dialogs.size(), 1);
        QVERIFY(translated);
        const QString& text = _dialogs[0].first;
        QVERIFY2(text.contains(QDir::toNativeSeparators(settings)), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("settings_unreadable")) && !text.contains(QStringLiteral("()")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("directory")), qPrintable(text));
    }

    // A named pipe at a file the start opens is never waited on: the start, run in a process of
    // its own (killed should it hang), names the file in a dialog and leaves the pipe as it was.
    // Without its database the start ends; without its log files it goes on to the window.
    // Beside a database, the pipe stands for one of its side files.
    void a_named_pipe_at_a_file_the_start_opens_is_named_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("with_database");
        QTest::addColumn<int>("exit_code");
        QTest::newRow("database") << "data/velmoran.db" << false << 1;
        QTest::newRow("write-ahead log") << "data/velmoran.db-wal" << true << 1;
        QTest::newRow("shared memory") << "data/velmoran.db-shm" << true << 1;
        QTest::newRow("rollback journal") << "data/velmoran.db-journal" << true << 1;
        QTest::newRow("log") << "logs/velmoran.log" << false << 0;
        QTest::newRow("crash report") << "logs/crash_report.log" << false << 0;
    }
    void a_named_pipe_at_a_file_the_start_opens_is_named()
    {
        if (start_child()) {
            startup::_main_window_shown_hook() = [](MainWindow&) { QTimer::singleShot(0, qApp, &QCoreApplication::quit); };
            const int exit_code = run_start();
            for (const auto& [message, details] : std::as_const(_dialogs))
                std::printf("dialog: %s\n", qPrintable(QString(message).replace(QLatin1Char('\n'), QLatin1Char(' '))));
            std::printf("exit: %d\n", exit_code);
            std::fflush(stdout);
            return;
        }
        QFETCH(QString, file);
        QFETCH(bool, with_database);
        QFETCH(int, exit_code);
        QTemporaryDir scratch;
        const QString root = scratch.filePath(QStringLiteral("root"));
        const QString pipe = QDir(root).filePath(file);
        QVERIFY(QDir().mkpath(QFileInfo(pipe).absolutePath()));
        if (with_database) {
            // A database of this program, closed as a quit leaves it.
            DatabaseManager::initialize_schema();
            DatabaseManager::close();
            QVERIFY(QFile::copy(get_paths().db_path, QDir(root).filePath(QStringLiteral("data/velmoran.db"))));
        }
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELMORAN_START_CHILD_HOME"), root);
        child.setProcessEnvironment(environment);
        // No application object exists between starts to ask for the program's path.
        child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                    {QStringLiteral("a_named_pipe_at_a_file_the_start_opens_is_named:%1").arg(QTest::currentDataTag())});
        const bool ended = child.waitForFinished(60000);
        if (!ended) {
            child.kill();
            child.waitForFinished(10000);
        }
        const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
        QVERIFY2(ended, "the start hung");
        QVERIFY2(child.exitStatus() == QProcess::NormalExit, qPrintable(output));
        const QStringList dialogs = output.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^dialog: ")));
        QVERIFY2(output.contains(QStringLiteral("exit: %1\n").arg(exit_code)) && dialogs.size() == 1, qPrintable(output));
        const QString& text = dialogs.first();
        QVERIFY2(text.contains(QDir::toNativeSeparators(pipe)) && text.contains(QStringLiteral("named pipe"))
                     && !text.contains(QStringLiteral("_not_regular")),
                 qPrintable(text));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(pipe).constData(), &info), 0);
        QVERIFY(S_ISFIFO(info.st_mode));
    }

    void a_database_that_cannot_be_opened_ends_the_start()
    {
        // A folder in the database's place: named with what it is, like any file that is not one.
        QVERIFY(QDir().mkpath(get_paths().db_path));
        QCOMPARE(run_start(), 1);
        QCOMPARE(_dialogs.size(), 1);
        QVERIFY2(_dialogs[0].first.contains(QDir::toNativeSeparators(get_paths().db_path))
                     && _dialogs[0].first.contains(QStringLiteral("it is a directory, not a regular file")),
                 qPrintable(_dialogs[0].first));
        QCOMPARE(DatabaseManager::open_connection_count(), 0);
        // The failed start gave its lease up: the next launch is primary again.
        SingleInstanceCoordinator next(get_paths().root_dir);
        QVERIFY(next.acquire().is_primary);
        next.close();
    }

    // Another program's database at the path: said in plain words, the file left as it was.
    void a_foreign_database_is_refused_with_its_own_message()
    {
        const QString path = get_paths().db_path;
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QProcess shell;
        shell.start(QStringLiteral("sqlite3"), {path, QStringLiteral("CREATE TABLE projects (id INTEGER PRIMARY KEY, "
                                                                   "title TEXT); CREATE TABLE sources (url TEXT);")});
        QVERIFY(shell.waitForFinished(30000) && shell.exitCode() == 0);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();

        QCOMPARE(run_start(), 1);
        QCOMPARE(_dialogs.size(), 1);
        QVERIFY2(_dialogs[0].first.startsWith(QStringLiteral("The file %1 is not a Velmoran database").arg(path)),
                 qPrintable(_dialogs[0].first));
        QCOMPARE(DatabaseManager::open_connection_count(), 0);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        QVERIFY(!QFileInfo::exists(path + QStringLiteral("-wal")));
    }

    // The index clean-ups run after the schema, exact search first; a failing one does not stop
    // the start, which goes on to the event loop.
    void index_cleanups_run_and_their_failures_are_ignored()
    {
        struct Calls {
            QStringList order;
        };
        auto calls = std::make_shared<Calls>();
        struct FakeSearch : OcrSearchServices {
            std::shared_ptr<Calls> calls;
            int cleanup_orphan_indexes() override
            {
                calls->order << QStringLiteral("search");
                throw std::runtime_error("index folder unreadable");
            }
        };
        struct FakeSemantic : SemanticServices {
            std::shared_ptr<Calls> calls;
            int cleanup_orphan_indexes() override
            {
                calls->order << QStringLiteral("semantic");
                if (QFileInfo::exists(get_paths().db_path))
                    calls->order << QStringLiteral("after schema");
                return 0;
            }
        };
        // Ends the main event loop as soon as it starts (the start runs turns of the loop of its
        // own while it builds the window, so the quit is queued once the window is shown).
        startup::_main_window_shown_hook() = [](MainWindow&) { QTimer::singleShot(0, qApp, &QCoreApplication::quit); };
        auto search = std::make_shared<FakeSearch>();
        search->calls = calls;
        auto semantic = std::make_shared<FakeSemantic>();
        semantic->calls = calls;
        install_ocr_search_services(search);
        install_semantic_services(semantic);
        const int exit_code = run_start();
        startup::_main_window_shown_hook() = {};
        install_ocr_search_services(nullptr);
        install_semantic_services(nullptr);
        QCOMPARE(calls->order,
                 (QStringList{QStringLiteral("search"), QStringLiteral("semantic"), QStringLiteral("after schema")}));
        QCOMPARE(exit_code, 0);
        QCOMPARE(_dialogs.size(), 0);
        // After a normal end every connection is closed and the log files are let go.
        QCOMPARE(DatabaseManager::open_connection_count(), 0);
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
            const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget();
            QVERIFY2(!target.startsWith(get_paths().logs_dir), qPrintable(target));
        }
    }

    // The library clean-up fails at start after it wrote part of its ledger, the failing write
    // ending the transaction as a full disk or an I/O error does (a trigger's RAISE(ROLLBACK)
    // stands in). The start goes on; the window's first saves on the same thread (a project note,
    // a schema script) have nothing to do with the clean-up and are both kept, and nothing of the
    // clean-up's part is.
    void a_failed_library_clean_up_leaves_the_next_saves_alone()
    {
        DatabaseManager::initialize_schema();
        const qint64 project = ProjectManager::create_project(QStringLiteral("Notes"), QString(), QStringLiteral("apa7"));
        const auto db = DatabaseManager::connect();
        db->execute(QStringLiteral("CREATE TRIGGER ledger_full BEFORE INSERT ON library_ledger WHEN NEW.key = 'began_ms' "
                                   "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END"));
        DatabaseManager::close();
        // A file no source names: the clean-up's first ledger write, before the one that fails.
        QVERIFY(QDir().mkpath(get_paths().library_dir));
        const QString unnamed = QDir(get_paths().library_dir).filePath(QStringLiteral("found_at_start.pdf"));
        {
            QFile file(unnamed);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("%PDF-1.4\n");
        }

        QStringList failures;
        startup::_main_window_shown_hook() = [&](MainWindow&) {
            try {
                LibraryManager::save_project_note(project, QStringLiteral("kept"));
            } catch (const std::exception& e) {
                failures << QStringLiteral("note: ") + QString::fromUtf8(e.what());
            }
            try {
                DatabaseManager::connect()->executescript(QStringLiteral("CREATE TABLE made_after_start (x);"));
            } catch (const std::exception& e) {
                failures << QStringLiteral("script: ") + QString::fromUtf8(e.what());
            }
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        };
        const int exit_code = run_start();
        startup::_main_window_shown_hook() = {};
        QFile::remove(unnamed);

        QCOMPARE(exit_code, 0);
        QCOMPARE(failures.join(QStringLiteral("; ")), QString());
        QCOMPARE(LibraryManager::get_project_note(project), QStringLiteral("kept"));
        const auto after = DatabaseManager::connect();
        QVERIFY(after->execute(QStringLiteral("SELECT 1 FROM sqlite_master WHERE name = 'made_after_start'")).fetchone());
        QCOMPARE(after->execute(QStringLiteral("SELECT count(*) FROM library_files")).fetchone()->value(0).toLongLong(), 0);
        // The clean-up's own failure is the one reported.
        QCOMPARE(_dialogs.size(), 1);
        QVERIFY2(_dialogs[0].second.contains(QStringLiteral("database or disk is full")), qPrintable(_dialogs[0].second));
        DatabaseManager::close();
    }

    // A damaged database: the start asks its one question first and alone (the statements that
    // met the damage show no dialogs of their own), names SQLite's finding and the copy it kept,
    // and keeps one copy however often the question is answered "No". A first page of junk is
    // damage too, not another program's file.
    void a_damaged_database_is_asked_about_first_and_alone_data()
    {
        QTest::addColumn<QString>("table");
        // The library sweep reads the file paths through this index.
        QTest::newRow("the sources' index") << QStringLiteral("sqlite_autoindex_sources_1");
        // The schema set-up reads the links.
        QTest::newRow("the links' table") << QStringLiteral("project_sources");
        QTest::newRow("the first page") << QString();
    }
    void a_damaged_database_is_asked_about_first_and_alone()
    {
        QFETCH(QString, table);
        DatabaseManager::initialize_schema();
        const auto c = DatabaseManager::connect();
        c->execute(QStringLiteral("INSERT INTO projects (id, name) VALUES (1, 'P')"));
        for (int i = 1; i <= 300; ++i) {
            c->execute(QStringLiteral("INSERT INTO sources (id, file_path, source_type) VALUES (?, ?, 'book')"),
                       {i, QStringLiteral("/nowhere/%1-with-a-longer-name-to-fill-pages.pdf").arg(i)});
            c->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (1, ?)"), {i});
        }
        c->commit();
        const int page_size = c->execute(QStringLiteral("PRAGMA page_size")).fetchone()->value(0).toInt();
        const int root = table.isEmpty() ? 1
                                         : c->execute(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = ?"), {table})
                                               .fetchone()
                                               ->value(0)
                                               .toInt();
        // Every page in the file itself, where the damage goes.
        c->execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        DatabaseManager::close();
        damage_page(get_paths().db_path, root, page_size);
        for (const QString& copy : damaged_copies())
            for (const QString& side : {QString(), QStringLiteral("-wal")})
                QFile::remove(QFileInfo(get_paths().db_path).dir().filePath(copy + side));

        Questions asked;
        asked.dialogs = &_dialogs;
        questions = &asked;
        for (int start = 0; start < 3; ++start)
            QCOMPARE(run_start(), 1);
        questions = nullptr;

        QCOMPARE(asked.texts.size(), 3);
        QCOMPARE(asked.dialogs_before, QList<int>({0, 0, 0}));
        QCOMPARE(_dialogs.size(), 0);
        const QStringList copies = damaged_copies();
        QCOMPARE(copies.size(), 1);
        for (const QString& text : asked.texts) {
            QVERIFY2(text.contains(QStringLiteral("is damaged")), qPrintable(text));
            QVERIFY2(text.contains(copies.first()), qPrintable(text));
            QVERIFY2(!text.contains(QStringLiteral("***")) && !text.contains(QStringLiteral("damaged ()")), qPrintable(text));
        }
        QCOMPARE(asked.texts[1], asked.texts[0]);
    }

    void a_failing_migration_is_reported_before_the_start_ends()
    {
        // A view where a table belongs passes the main script and stops the first migration.
        DatabaseManager::connect()->executescript(QStringLiteral("CREATE VIEW projects AS SELECT 1 AS id;"));
        DatabaseManager::close();
        _dialogs.clear();

        QCOMPARE(run_start(), 1);
        QCOMPARE(_dialogs.size(), 2);
        QCOMPARE(_dialogs[0].first, QStringLiteral("A database error occurred."));
        QVERIFY(_dialogs[0].second.startsWith(QStringLiteral("Query failed.\n\nSQL: ALTER TABLE projects")));
        QCOMPARE(_dialogs[1].first, QStringLiteral("Velmoran could not initialize its database."));
        QCOMPARE(_dialogs[1].second, QStringLiteral("Cannot add a column to a view"));
        QCOMPARE(DatabaseManager::open_connection_count(), 0);
    }

    // A failure that escapes the start (here the settings file cannot be written) is reported
    // after the instance was given up: a relaunch while its dialog is open becomes the primary.
    void a_failed_start_is_reported_after_the_instance_is_given_up()
    {
        const QString settings = get_paths().settings_path;
        // A language spelt in capitals is written back at start; a folder where that write puts
        // its temporary file makes the write fail.
        QVERIFY(QDir().mkpath(get_paths().config_dir));
        QFile file(settings);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(R"({"language": "DE"})");
        file.close();
        const QString blocker = fs::temporary_path_for(settings);
        QVERIFY(QDir().mkpath(blocker));
        bool relaunch_primary = false;
        error_handler::set_critical_dialog_presenter([&](const QString& message, const QString& details) {
            _dialogs.append({message, details});
            SingleInstanceCoordinator relaunch(get_paths().root_dir);
            relaunch_primary = relaunch.acquire().is_primary;
            relaunch.close();
        });
        const int exit_code = run_start();
        error_handler::set_critical_dialog_presenter(
            [this](const QString& message, const QString& details) { _dialogs.append({message, details}); });
        QDir(blocker).removeRecursively();
        QFile::remove(settings);

        QVERIFY(exit_code != 0 && exit_code != 1);
        QCOMPARE(_dialogs.size(), 1);
        QVERIFY2(_dialogs[0].second.contains(blocker), qPrintable(_dialogs[0].second));
        QVERIFY(relaunch_primary);
        QCOMPARE(DatabaseManager::open_connection_count(), 0);
    }
};

QTEST_APPLESS_MAIN(TestStartupDatabase)
#include "test_startup_database.moc"
