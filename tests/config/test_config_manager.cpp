#include "config/config_manager.h"

#include "app_info.h"
#include "app_paths.h"
#include "support/temp_storage.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using velmoran::SettingsRecord;

namespace {

QString settings_file()
{
    return velmoran::get_paths().settings_path;
}

void write_raw(const QByteArray& bytes)
{
    QDir().mkpath(velmoran::get_paths().config_dir);
    QFile file(settings_file());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray read_raw()
{
    return velmoran::fs::read_file(settings_file());
}

QStringList keys_of(const SettingsRecord& record)
{
    QStringList keys;
    for (auto it = record.begin(); it != record.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

QStringList config_entries()
{
    return QDir(velmoran::get_paths().config_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

QStringList corrupt_copies()
{
    return QDir(velmoran::get_paths().config_dir).entryList({QStringLiteral("settings.json.corrupt-*")}, QDir::Files);
}

QProcessEnvironment environment_for(const QString& root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORAN_HOME"), root);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// Puts `kind` at the path: "fifo" a named pipe, "zero" a link to /dev/zero.
void put_special_file(const QString& path, const QString& kind)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
}

} // namespace

class TestConfigManager : public QObject {
    Q_OBJECT

    velmoran::test::TemporaryStorageRoot _root;

private Q_SLOTS:
    void init()
    {
        QDir(velmoran::get_paths().config_dir).removeRecursively();
    }

    void missing_file_gives_defaults_and_first_save_creates_it()
    {
        const SettingsRecord record = velmoran::load_settings();
        QCOMPARE(record, velmoran::DEFAULT_SETTINGS);
        QCOMPARE(record.size(), std::size_t(35));
        QCOMPARE(keys_of(record).first(), QStringLiteral("app_name"));
        QCOMPARE(keys_of(record).last(), QStringLiteral("support_prompt_last_shown_at"));
        velmoran::save_settings(record);
        QVERIFY(QFileInfo::exists(settings_file()));
        QCOMPARE(velmoran::load_settings(), velmoran::DEFAULT_SETTINGS);
    }

    // Default keys first in their order, then unknown keys in the record's order; two-space
    // indent, non-ASCII kept as it is, exactly one final newline.
    void file_format()
    {
        SettingsRecord record = velmoran::DEFAULT_SETTINGS;
        record["zeta_custom"] = "İstanbul — Straße";
        record["language"] = "tr";
        record["alpha_custom"] = 1.5;
        velmoran::save_settings(record);
        const QByteArray bytes = read_raw();
        QVERIFY(bytes.startsWith("{\n  \"app_name\": \"Velmoran\",\n  \"publisher_name\": \"Tavrun\",\n"));
        QVERIFY(bytes.endsWith("  \"zeta_custom\": \"İstanbul — Straße\",\n  \"alpha_custom\": 1.5\n}\n"));
        QVERIFY(!bytes.endsWith("\n\n"));
        QVERIFY(bytes.contains("\n  \"language\": \"tr\",\n"));
        QVERIFY(bytes.contains("\n  \"project_tag_colors\": {},\n"));
        QVERIFY(bytes.contains("\n  \"active_project_id\": null,\n"));
        const SettingsRecord loaded = velmoran::load_settings();
        QCOMPARE(loaded.size(), std::size_t(37));
        QCOMPARE(keys_of(loaded).mid(35), (QStringList{QStringLiteral("zeta_custom"), QStringLiteral("alpha_custom")}));
    }

    void forced_values_and_dropped_theme()
    {
        write_raw("{\"theme\": \"dark\", \"app_version\": \"0.9.0\", \"language\": \"tr\", \"app_name\": \"Other\"," "\"distribution_channel\": \"weird\", \"update_manifest_url\": \"   \"," "\"window_placements\": {\"main\": {\"w\": 3}}, \"custom\": [1, 2]}");
        const SettingsRecord record = velmoran::load_settings();
        QVERIFY(!record.contains("theme"));
        QCOMPARE(record["app_version"], velmoran::app_info::APP_VERSION);
        QCOMPARE(record["app_name"], "Velmoran");
        QCOMPARE(record["language"], "tr");
        QCOMPARE(record["update_manifest_url"], velmoran::app_info::DEFAULT_UPDATE_MANIFEST_URL);
        QCOMPARE(record["window_placements"], SettingsRecord::parse("{\"main\": {\"w\": 3}}"));
        QCOMPARE(record["custom"], SettingsRecord::parse("[1, 2]"));
        velmoran::save_settings(record);
        QVERIFY(!read_raw().contains("\"theme\""));

        write_raw("{\"update_manifest_url\": \"https://mirror.example/latest.json\"}");
        QCOMPARE(velmoran::load_settings()["update_manifest_url"], "https://mirror.example/latest.json");
    }

    // Damage yields the defaults; the next save keeps the damaged file beside the new one.
    void damaged_file_is_kept_aside_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("array") << QByteArray("[1, 2, 3]");
        QTest::newRow("invalid json") << QByteArray("{\"language\": ");
        QTest::newRow("not utf-8") << QByteArray("{\"language\": \"\xff\xfe\"}");
    }

    void damaged_file_is_kept_aside()
    {
        QFETCH(QByteArray, content);
        write_raw(content);
        SettingsRecord record = velmoran::load_settings();
        QCOMPARE(record, velmoran::DEFAULT_SETTINGS);
        record["language"] = "de";
        velmoran::save_settings(record);
        QCOMPARE(velmoran::load_settings()["language"], "de");
        const QStringList aside = QDir(velmoran::get_paths().config_dir)
                                      .entryList({QStringLiteral("settings.json.corrupt-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(velmoran::fs::read_file(velmoran::get_paths().config_dir + QLatin1Char('/') + aside.first()), content);
    }

    // A value of the wrong kind is damage like any other: the default takes its place, the rest
    // of the file still holds, and the next save keeps the file as it was, once.
    void wrongly_typed_value_is_kept_aside_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("key");
        QTest::newRow("language a number") << QByteArray("{\"language\": 5, \"update_skip_version\": \"1.3.0\"}") << "language";
        QTest::newRow("flag a text") << QByteArray("{\"onboarding_done\": \"yes\", \"update_skip_version\": \"1.3.0\"}")
                                     << "onboarding_done";
        QTest::newRow("object a list") << QByteArray("{\"window_placements\": [], \"update_skip_version\": \"1.3.0\"}")
                                       << "window_placements";
        QTest::newRow("id a text") << QByteArray("{\"active_project_id\": \"3\", \"update_skip_version\": \"1.3.0\"}")
                                   << "active_project_id";
        QTest::newRow("count a fraction") << QByteArray("{\"store_prompt_count\": 2.5, \"update_skip_version\": \"1.3.0\"}")
                                          << "store_prompt_count";
    }
    void wrongly_typed_value_is_kept_aside()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, key);
        write_raw(content);
        SettingsRecord record = velmoran::load_settings();
        QCOMPARE(record[key.toStdString()], velmoran::DEFAULT_SETTINGS[key.toStdString()]);
        QCOMPARE(record["update_skip_version"], "1.3.0");
        velmoran::save_settings(record);
        QCOMPARE(corrupt_copies().size(), 1);
        QCOMPARE(velmoran::fs::read_file(velmoran::get_paths().config_dir + QLatin1Char('/') + corrupt_copies().first()),
                 content);
        velmoran::save_settings(velmoran::load_settings());
        QCOMPARE(corrupt_copies().size(), 1);
        QCOMPARE(velmoran::load_settings()["update_skip_version"], "1.3.0");

        // Values of the right kind are no damage, null for the project id included.
        write_raw("{\"active_project_id\": 7, \"store_prompt_count\": 3, \"language\": \"de\"}");
        velmoran::save_settings(velmoran::load_settings());
        write_raw("{\"active_project_id\": null}");
        velmoran::save_settings(velmoran::load_settings());
        QCOMPARE(corrupt_copies().size(), 1);
    }

    // Something other than a regular file at the settings path is never waited on or read without
    // end: each load runs in a process of its own, which must end well within its limit. A file
    // too large to be settings is damage.
    void special_files_never_block_a_load_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("named pipe") << "fifo";
        QTest::newRow("link to /dev/zero") << "zero";
        QTest::newRow("too large") << "large";
    }
    void special_files_never_block_a_load()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        const QString path = root + QStringLiteral("/config/settings.json");
        QByteArray large;
        if (kind == QLatin1String("large")) {
            large = "{\"language\": \"de\", \"padding\": \"" + QByteArray(17 * 1024 * 1024, 'x') + "\"}";
            QDir().mkpath(QFileInfo(path).absolutePath());
            velmoran::fs::write_file_atomic(path, large);
        } else {
            put_special_file(path, kind);
        }
        QProcess child;
        child.setProcessEnvironment(environment_for(root));
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child-load")});
        const bool ended = child.waitForFinished(120000);
        if (!ended) {
            child.kill();
            child.waitForFinished(10000);
        }
        QVERIFY2(ended, "the load hung");
        QCOMPARE(child.exitCode(), 0);
        // The defaults; a save either replaces what stood there or keeps the damaged file aside.
        QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("en saved"));
        const QStringList aside = QDir(root + QStringLiteral("/config")).entryList({QStringLiteral("settings.json.corrupt-*")}, QDir::Files);
        QCOMPARE(aside.size(), kind == QLatin1String("large") ? 1 : 0);
        if (!large.isEmpty())
            QCOMPARE(QFileInfo(root + QStringLiteral("/config/") + aside.first()).size(), large.size());
        QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
    }

    // The program started on a named pipe or a device in the settings file's place says what is
    // wrong (its dialog then waits for the user) instead of hanging before any window.
    void the_start_explains_a_special_settings_file_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("named pipe") << "fifo" << "named pipe";
        QTest::newRow("link to /dev/zero") << "zero" << "character device";
    }
    void the_start_explains_a_special_settings_file()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        const QString path = root + QStringLiteral("/config/settings.json");
        put_special_file(path, kind);
        QProcess program;
        program.setProcessEnvironment(environment_for(root));
        program.start(QStringLiteral(VELMORAN_TEST_BINARY), {});
        QVERIFY(program.waitForStarted(10000));
        const QString log = root + QStringLiteral("/logs/velmoran.log");
        const auto said = [&] {
            QFile file(log);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(said().contains(QStringLiteral("cannot be read")) || program.state() == QProcess::NotRunning,
                                 120000);
        const QString text = said();
        const bool waiting = program.state() == QProcess::Running;
        program.kill();
        program.waitForFinished(10000);
        QVERIFY2(text.contains(reason), qPrintable(text));
        QVERIFY(waiting);
        // Nothing was started on it: no database, and the file at the path is as it was.
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/data/velmoran.db")));
        if (kind == QLatin1String("zero"))
            QCOMPARE(QFileInfo(path).symLinkTarget(), QStringLiteral("/dev/zero"));
        else
            QVERIFY(!QFileInfo(path).isFile() && QFileInfo::exists(path));
    }

    // A file that cannot be read at all must not be replaced by defaults through update_settings.
    void unreadable_file_fails_update()
    {
        QVERIFY(QDir().mkpath(settings_file()));
        QCOMPARE(velmoran::load_settings(), velmoran::DEFAULT_SETTINGS);
        bool called = false;
        QVERIFY_THROWS_EXCEPTION(velmoran::Error, velmoran::update_settings([&](SettingsRecord&) { called = true; }));
        QVERIFY(!called);
        QVERIFY(QFileInfo(settings_file()).isDir());
    }

    void failing_mutator_writes_nothing()
    {
        SettingsRecord record = velmoran::DEFAULT_SETTINGS;
        record["language"] = "fr";
        velmoran::save_settings(record);
        const QByteArray before = read_raw();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, velmoran::update_settings([](SettingsRecord& r) {
                                     r["language"] = "ja";
                                     throw std::runtime_error("mutator failed");
                                 }));
        QCOMPARE(read_raw(), before);
        try {
            velmoran::update_settings({});
            QFAIL("an empty mutator must be refused");
        } catch (const velmoran::Error& e) {
            QCOMPARE(e.message(), QStringLiteral("mutator must be callable"));
        }
    }

    // A write that runs out of space (simulated by a file-size limit) leaves the old file whole
    // and no temporary file behind.
    void failed_save_keeps_previous_file()
    {
        velmoran::save_settings(velmoran::DEFAULT_SETTINGS);
        const QByteArray before = read_raw();
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old_limit{};
        getrlimit(RLIMIT_FSIZE, &old_limit);
        rlimit small = old_limit;
        small.rlim_cur = 64;
        setrlimit(RLIMIT_FSIZE, &small);
        SettingsRecord record = velmoran::DEFAULT_SETTINGS;
        record["language"] = "ru";
        bool failed = false;
        try {
            velmoran::save_settings(record);
        } catch (const velmoran::IoError&) {
            failed = true;
        }
        setrlimit(RLIMIT_FSIZE, &old_limit);
        QVERIFY(failed);
        QCOMPARE(read_raw(), before);
        QCOMPARE(config_entries(), QStringList{QStringLiteral("settings.json")});
    }

    void concurrent_updates_lose_nothing()
    {
        velmoran::save_settings(velmoran::DEFAULT_SETTINGS);
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&failures] {
                for (int i = 0; i < 200; ++i) {
                    try {
                        velmoran::update_settings([](SettingsRecord& r) {
                            r["supporters_joke_seed"] = r["supporters_joke_seed"].get<int>() + 1;
                        });
                    } catch (...) {
                        ++failures;
                    }
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        QCOMPARE(velmoran::load_settings()["supporters_joke_seed"].get<int>(), 1600);
        QCOMPARE(config_entries(), QStringList{QStringLiteral("settings.json")});
    }

    // The reader refuses the nesting as malformed, so the file is damage like any other: read as
    // the defaults, and the real program starts on it, runs, and leaves the file untouched.
    // Accepted, the value would overflow the stack wherever it was copied or written.
    void deeply_nested_settings_are_damage_not_a_crash()
    {
        const QByteArray deep = "{\"language\": \"en\", \"window_placements\": " + QByteArray("[").repeated(20000)
                                + QByteArray("]").repeated(20000) + "}\n";
        write_raw(deep);
        const SettingsRecord loaded = velmoran::load_settings();
        QCOMPARE(loaded["window_placements"], velmoran::DEFAULT_SETTINGS["window_placements"]);
        QCOMPARE(read_raw(), deep);

        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/config")));
        const QString settings_path = root + QStringLiteral("/config/settings.json");
        velmoran::fs::write_file_atomic(settings_path, deep);
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORAN_HOME"), root);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(VELMORAN_TEST_BINARY), {});
        QVERIFY(program.waitForStarted(10000));
        // Running with its window published, which comes after every start step.
        const QString state_path = root + QStringLiteral("/data/.velmoran-instance.json");
        const auto window_published = [&] {
            QFile state(state_path);
            if (!state.open(QIODevice::ReadOnly))
                return false;
            try {
                const velmoran::json::Json value = velmoran::json::parse(state.readAll());
                return value.value("pid", qint64(0)) == program.processId() && value.value("hwnd", qint64(0)) != 0;
            } catch (const velmoran::Error&) {
                return false;
            }
        };
        QTRY_VERIFY_WITH_TIMEOUT(window_published() || program.state() == QProcess::NotRunning, 30000);
        QCOMPARE(program.state(), QProcess::Running);
        program.terminate();
        QVERIFY(program.waitForFinished(15000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        // A setting stored while running (the start-up update check records its time, which can
        // come before the window is published on a loaded machine) keeps the damaged file beside
        // the new one; either way its text is still on disk.
        QStringList kept{settings_path};
        for (const QFileInfo& aside : QDir(root + QStringLiteral("/config"))
                                          .entryInfoList({QStringLiteral("settings.json.corrupt-*")}, QDir::Files))
            kept << aside.absoluteFilePath();
        QVERIFY(std::any_of(kept.cbegin(), kept.cend(),
                            [&](const QString& path) { return velmoran::fs::read_file(path) == deep; }));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--child-load") == 0) {
        // A load as a start makes it, then a save of what it gave.
        SettingsRecord record = velmoran::load_settings();
        std::printf("%s", record["language"].get<std::string>().c_str());
        velmoran::save_settings(record);
        std::printf(" saved\n");
        return 0;
    }
    TestConfigManager test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_config_manager.moc"
