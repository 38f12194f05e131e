/*
 * Checks the installer's lock files, state file, verification records and probe results against
 * real files in a temporary directory. init() empties that directory and rebuilds the paths before
 * each test, so no test depends on what another left behind. Small artifacts replace those of one
 * model for the whole run, and their sizes and hashes are computed from the same bytes that
 * install_small_model() writes. A typical test puts files or a state in place, calls the manager
 * or a free function, and compares the answer with what is on disk. Two helper processes, one
 * alive and one ended, supply the pids for the stale-lock rules.
 */
#include "core/component_lock.h"
#include "core/semantic_install_manager.h"
#include "support/unprivileged.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace velmoran;
using namespace velmoran::semantic_install;

namespace {

// A file that cannot be opened reads as empty, so callers cannot tell a missing file from an empty
// one and compare against known content instead.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates missing parent folders and replaces old content. The file is closed on return, so its
// size and time are final for the code under test. A failed QVERIFY marks the test as failed but
// leaves this helper only. An existing link is followed, so a test that wants a regular file must
// remove the link first.
void write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Moves the modification time into the past and leaves the content alone. That one change both
// makes a lock look old and invalidates a verification record.
void age(const QString& path, qint64 seconds)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-seconds), QFileDevice::FileModificationTime));
}

// Upper-case hex, the form in which the stored record gives its hashes; a lower-case digest would
// not compare equal.
QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()).toUpper();
}

// Turns the outcome into one comparable string: the message if the action raised
// SemanticInstallError, empty if it succeeded. Other exception types pass through and fail the
// test.
QString busy_error(const std::function<void()>& action)
{
    try {
        action();
    } catch (const SemanticInstallError& e) {
        return e.message();
    }
    return {};
}

// Three small artifacts stand in for E5's files, so probing and hashing stay fast.
const QByteArray MODEL_BYTES = QByteArray(3 * 1048576 + 17, 'm');
const QByteArray TOKENIZER_BYTES = QByteArrayLiteral("{\"tokenizer\": true}");
const QByteArray PIECES_BYTES = QByteArray(4096, 'p');

// Size and hash come from the byte constants themselves, so changing a constant keeps the
// specification and the installed files in step. The order counts too: the model file comes first,
// and the damage test relies on hashing stopping there.
std::vector<SemanticArtifactSpec> small_artifacts()
{
    const auto artifact = [](const char* name, const QByteArray& bytes) {
        return SemanticArtifactSpec(QString::fromLatin1(name), QString::fromLatin1(name),
                                    {QStringLiteral("https://127.0.0.1/") + QString::fromLatin1(name)},
                                    bytes.size(), sha256(bytes));
    };
    return {artifact("model_qint8_avx512_vnni.onnx", MODEL_BYTES), artifact("tokenizer.json", TOKENIZER_BYTES),
            artifact("sentencepiece.bpe.model", PIECES_BYTES)};
}

// 3145745 + 19 + 4096 = 3149860 bytes. It serves both as the expected install size and as the
// number of bytes that one full verification hashes.
qint64 small_total()
{
    return MODEL_BYTES.size() + TOKENIZER_BYTES.size() + PIECES_BYTES.size();
}

} // namespace

class TestSemanticInstallManager : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Rebuilt by init() for every test. Helpers and tests must take paths from here, not keep them
    // from one test to the next.
    RuntimePaths _paths;
    QProcess _sleeper;  // a live process that is not this one

    // Writes the files straight into the model folder, without state, lock or verification record,
    // so the first check afterwards has nothing to rely on but the content.
    void install_small_model()
    {
        SemanticInstallManager manager(_paths);
        const QString folder = manager.model_path(SemanticModelCode::E5L_QINT8);
        write(folder + "/model_qint8_avx512_vnni.onnx", MODEL_BYTES);
        write(folder + "/tokenizer.json", TOKENIZER_BYTES);
        write(folder + "/sentencepiece.bpe.model", PIECES_BYTES);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // Changes the model's specification for the whole process, so it is done once, before any
        // test probes or verifies.
        replace_model_artifacts_for_testing(SemanticModelCode::E5L_QINT8, small_artifacts());
        // Must stay alive through the whole run, since stale_rule() uses its pid as that of a live
        // foreign owner.
        _sleeper.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(_sleeper.waitForStarted());
    }

    void cleanupTestCase()
    {
        _sleeper.kill();
        // Waiting after the kill lets QProcess collect the child before its destructor runs.
        _sleeper.waitForFinished();
    }

    void init()
    {
        // Links are removed, not followed. That matters after folder_size_leaves_out_links(),
        // which leaves a link pointing back at this very directory.
        QDir(_dir.path()).removeRecursively();
        QDir().mkpath(_dir.path());
        _paths = build_runtime_paths(_dir.path(), _dir.path());
        QDir().mkpath(_paths.semantic_dir);
    }

    void lock_names()
    {
        QCOMPARE(QFileInfo(model_lock_path(_paths, SemanticModelCode::BGEM3_FP32)).fileName(),
                 QStringLiteral("install-BGEM3_FP32.lock"));
        // Without a model the handle stands for the global lock, which has its own file; with a
        // model it is the same file that model_lock_path() names.
        QCOMPARE(semantic_component_lifecycle_lock(_paths).path(), _paths.semantic_lock_path);
        QCOMPARE(semantic_component_lifecycle_lock(_paths, SemanticModelCode::E5L_QINT8).path(),
                 QDir(_paths.semantic_dir).filePath("install-E5L_QINT8.lock"));
    }

    void stale_rule()
    {
        const qint64 sleeper = _sleeper.processId();
        const qint64 sleeper_start = component_lock::process_start_time(sleeper).value();
        QProcess finished;
        finished.start(QStringLiteral("true"));
        QVERIFY(finished.waitForStarted());
        // Read while QProcess still knows the child, because processId() is 0 once it has
        // finished. After waitForFinished() the child has been collected and the pid belongs to no
        // running process.
        const qint64 dead = finished.processId();
        QVERIFY(finished.waitForFinished());

        // `kept` means that the lock still counts as held and its file survives. Age decides only
        // for records without a usable pid: 10000 s is still young and 10900 s is old. With a
        // usable pid the owner decides, so a live one keeps a lock of 400000 s and a dead one
        // loses it at age 0.
        struct Case {
            const char* name;
            QByteArray record;
            qint64 age_seconds;
            bool kept;
        };
        const Case cases[] = {
            {"live owner, days old", "{\"pid\":" + QByteArray::number(sleeper) + ",\"created_epoch\":1}", 400000, true},
            {"live owner with its start time", "{\"pid\":" + QByteArray::number(sleeper) + ",\"pid_start\":"
                 + QByteArray::number(sleeper_start) + "}", 400000, true},
            {"reused pid: another start time", "{\"pid\":" + QByteArray::number(sleeper) + ",\"pid_start\":"
                 + QByteArray::number(sleeper_start + 1) + "}", 0, false},
            {"owner has exited", "{\"pid\":" + QByteArray::number(dead) + "}", 0, false},
            {"no pid, young", "{\"created_epoch\":1}", 10000, true},
            {"no pid, old", "{\"created_epoch\":1}", 10900, false},
            {"pid not a number, old", "{\"pid\":\"12\"}", 10900, false},
            {"a list, young", "[1, 2]", 60, true},
            {"not JSON, old", "garbage", 20000, false},
            {"pid 0, young", "{\"pid\":0}", 60, true},
        };
        for (const Case& c : cases) {
            const QString path = model_lock_path(_paths, SemanticModelCode::E5L_QINT8);
            // The record is written first and aged afterwards, since writing would set the
            // modification time back to now.
            write(path, c.record);
            age(path, c.age_seconds);
            // Asking is not read-only: a stale lock file is removed by this call, which the next
            // check confirms. The row's name is printed on failure because all rows share these
            // lines.
            QVERIFY2(semantic_component_operation_active(_paths, SemanticModelCode::E5L_QINT8) == c.kept, c.name);
            QVERIFY2(QFile::exists(path) == c.kept, c.name);

            auto lock = semantic_component_lifecycle_lock(_paths, SemanticModelCode::E5L_QINT8);
            const QString error = busy_error([&] { lock.acquire(); });
            // For a kept lock, acquire() raises the busy message and the handle stays unheld;
            // otherwise it takes the lock and the error is empty.
            QCOMPARE(error, c.kept ? SEMANTIC_COMPONENT_BUSY_MESSAGE : QString());
            QCOMPARE(lock.held(), !c.kept);
            // Has an effect only where acquire() succeeded. In the kept rows the foreign file
            // remains, so the line after it clears the path for the next row.
            lock.release();
            QFile::remove(path);
        }
    }

    void lock_handles()
    {
        {
            auto first = semantic_component_lifecycle_lock(_paths, SemanticModelCode::BGEM3_FP32);
            first.acquire();
            // Reads the file while the lock is held, so it is already complete once acquire()
            // returns. These are the fields the stale rule works from: the pid, and the start time
            // that tells a reused pid apart.
            const json::Json record = json::parse(read_all(first.path()));
            QCOMPARE(record["pid"].get<qint64>(), qint64(::getpid()));
            QVERIFY(record["created_epoch"].is_number_float());
            QVERIFY(record.contains("pid_start"));
            // This process's own lock is never stale: a second handle finds it busy.
            auto second = semantic_component_lifecycle_lock(_paths, SemanticModelCode::BGEM3_FP32);
            QCOMPARE(busy_error([&] { second.acquire(); }), SEMANTIC_COMPONENT_BUSY_MESSAGE);
            second.release();  // not its lock: nothing happens
            QVERIFY(QFile::exists(first.path()));
            // Scope ends: the holder releases.
        }
        QVERIFY(!semantic_component_operation_active(_paths));
        // Hidden files are listed as well, because temporary files begin with a dot and a leftover
        // one would otherwise go unnoticed.
        QVERIFY(QDir(_paths.semantic_dir).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    void operation_active_candidates()
    {
        struct Case {
            QStringList present;
            std::optional<QString> asked;
            bool active;
        };
        // The global lock blocks every model, while a model's lock blocks that model and the
        // question asked without one. A file named after an unknown model is ignored even though
        // its owner is alive.
        const Case cases[] = {
            {{"install.lock"}, QStringLiteral("E5L_QINT8"), true},
            {{"install.lock"}, std::nullopt, true},
            {{"install-BGEM3_FP32.lock"}, std::nullopt, true},
            {{"install-BGEM3_FP32.lock"}, QStringLiteral("E5L_QINT8"), false},
            {{"install-BGEM3_FP32.lock"}, QStringLiteral("BGEM3_FP32"), true},
            {{"install-OTHER.lock"}, std::nullopt, false},
            {{}, std::nullopt, false},
        };
        for (const Case& c : cases) {
            for (const QString& name : c.present)
                write(QDir(_paths.semantic_dir).filePath(name), "{\"pid\":" + QByteArray::number(::getpid()) + "}");
            QCOMPARE(semantic_component_operation_active(_paths, c.asked), c.active);
            for (const QString& name : c.present)
                QFile::remove(QDir(_paths.semantic_dir).filePath(name));
        }
        // A code outside the catalogue throws instead of being reported as inactive.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 semantic_component_operation_active(_paths, QStringLiteral("../x")));
    }

    void state_file_form()
    {
        // The text has 14 + 2100 = 2114 characters and is stored as 2000. The umlaut near its
        // start is still found below, so the cut is made at the end, and it is written as UTF-8
        // and not as an escape.
        write_state(_paths, SemanticModelCode::BGEM3_FP32, SemanticInstallState::FAILED,
                    QStringLiteral("Fehler: Größe ") + QString(2100, QLatin1Char('x')));
        const QByteArray bytes = read_all(_paths.semantic_state_path);
        QVERIFY(bytes.endsWith("}\n"));
        QVERIFY(bytes.contains("Größe"));
        // Fixes the exact layout: two-space indentation, with "state" as the first member of the
        // entry.
        QVERIFY(bytes.startsWith("{\n  \"models\": {\n    \"BGEM3_FP32\": {\n      \"state\": \"failed\",\n"));
        const json::Json entry = read_model_entry(_paths, SemanticModelCode::BGEM3_FP32);
        QCOMPARE(json::string_or(entry["revision"]), model_spec(SemanticModelCode::BGEM3_FP32).revision);
        QCOMPARE(json::string_or(entry["last_error"]).size(), 2000);
        // The fraction is optional because a timestamp that falls on a whole second has none.
        static const QRegularExpression stamp(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00$"));
        QVERIFY(stamp.match(json::string_or(entry["updated_utc"])).hasMatch());

        // Microseconds since the epoch, the unit utc_timestamp() takes. One microsecond past the
        // second becomes ".000001", with all six digits, while zero drops the fraction altogether.
        const qint64 base = QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC).toSecsSinceEpoch() * 1000000;
        QCOMPARE(utc_timestamp(base + 123456), QStringLiteral("2024-05-01T10:00:00.123456+00:00"));
        QCOMPARE(utc_timestamp(base + 1), QStringLiteral("2024-05-01T10:00:00.000001+00:00"));
        QCOMPARE(utc_timestamp(base), QStringLiteral("2024-05-01T10:00:00+00:00"));

        // The name carries the process id, a number and 32 hex digits, which keeps writers in
        // different processes or threads from sharing a temporary file.
        static const QRegularExpression temporary(QStringLiteral("^\\.install-state\\.json\\.%1\\.\\d+\\.[0-9a-f]{32}\\.tmp$")
                                                      .arg(::getpid()));
        QVERIFY2(temporary.match(QFileInfo(json_temporary_path(_paths.semantic_state_path)).fileName()).hasMatch(),
                 qPrintable(json_temporary_path(_paths.semantic_state_path)));
        QVERIFY(QDir(_paths.semantic_dir).entryList(QDir::Files | QDir::Hidden) == QStringList{"install-state.json"});
    }

    void failed_write_keeps_the_old_file()
    {
        write_state(_paths, SemanticModelCode::E5L_QINT8, SemanticInstallState::READY);
        const QByteArray before = read_all(_paths.semantic_state_path);
        // Permission bits do not stop root, so the write is tried as an unprivileged user, who
        // must own the folder for its mode to be what counts.
        QVERIFY(test::give_to_unprivileged(_paths.semantic_dir));
        // Without write permission on the folder no temporary file can be created next to the
        // state file, so the write fails before the old file is touched.
        QVERIFY(::chmod(QFile::encodeName(_paths.semantic_dir).constData(), 0555) == 0);
        const RuntimePaths paths = _paths;
        const bool passed = test::run_unprivileged([paths] {
            QVERIFY_THROWS_EXCEPTION(IoError, write_state(paths, SemanticModelCode::E5L_QINT8,
                                                          SemanticInstallState::FAILED, QStringLiteral("x")));
        });
        // Permissions are restored before `passed` is checked, because a failed QVERIFY returns at
        // once and would leave a read-only folder behind.
        QVERIFY(::chmod(QFile::encodeName(_paths.semantic_dir).constData(), 0755) == 0);
        QVERIFY(passed);
        QCOMPARE(read_all(_paths.semantic_state_path), before);
        QCOMPARE(QDir(_paths.semantic_dir).entryList(QDir::Files | QDir::Hidden), QStringList{"install-state.json"});
    }

    void state_writes_and_verification_record()
    {
        // A list at the top reads as empty and is replaced by an object at the next write.
        write(_paths.semantic_state_path, "[1, 2, 3]\n");
        QVERIFY(read_install_state(_paths) == (json::Json{{"models", json::Json::object()}}));
        install_small_model();
        SemanticInstallManager manager(_paths);
        // No state has been written for this model, so the entry holds just the revision and the
        // verification. Writing a state first would add members and break the size check.
        record_verification(_paths, SemanticModelCode::E5L_QINT8, manager.model_path(SemanticModelCode::E5L_QINT8));
        json::Json entry = read_model_entry(_paths, SemanticModelCode::E5L_QINT8);
        QCOMPARE(entry.size(), std::size_t(2));  // revision and verification only
        const json::Json file = entry["verification"]["files"]["tokenizer.json"];
        QCOMPARE(file["size"].get<qint64>(), qint64(TOKENIZER_BYTES.size()));
        QCOMPARE(json::string_or(file["sha256"]), sha256(TOKENIZER_BYTES));
        const auto signature = file_signature(manager.model_path(SemanticModelCode::E5L_QINT8) + "/tokenizer.json");
        // The stored time must equal what file_signature() reports, to the nanosecond; a rounded
        // value would make every later comparison fail and force a new hash.
        QCOMPARE(file["mtime_ns"].get<qint64>(), signature->second);
        QVERIFY(verification_matches(_paths, SemanticModelCode::E5L_QINT8, manager.model_path(SemanticModelCode::E5L_QINT8)));

        // Every state but "missing" carries the record over.
        for (SemanticInstallState state : {SemanticInstallState::DOWNLOADING, SemanticInstallState::VERIFYING,
                                           SemanticInstallState::FAILED, SemanticInstallState::CANCELLED,
                                           SemanticInstallState::READY}) {
            write_state(_paths, SemanticModelCode::E5L_QINT8, state);
            QVERIFY(!read_verification(_paths, SemanticModelCode::E5L_QINT8).empty());
        }
        // Only this state drops the record. The files are gone by then, and an old record must not
        // vouch for whatever is installed later.
        write_state(_paths, SemanticModelCode::E5L_QINT8, SemanticInstallState::MISSING);
        QVERIFY(read_verification(_paths, SemanticModelCode::E5L_QINT8).empty());
        QCOMPARE(json::string_or(read_model_entry(_paths, SemanticModelCode::E5L_QINT8)["state"]), QStringLiteral("missing"));

        // Malformed members read as empty.
        write(_paths.semantic_state_path, "{\"models\": {\"E5L_QINT8\": [1], \"BGEM3_FP32\": {\"verification\": 3}}}");
        QVERIFY(read_model_entry(_paths, SemanticModelCode::E5L_QINT8).empty());
        QVERIFY(read_verification(_paths, SemanticModelCode::BGEM3_FP32).empty());
    }

    void concurrent_writers_of_different_models()
    {
        for (int round = 0; round < 20; ++round) {
            // Each round starts without a file. Otherwise an entry from the round before would
            // hide a lost update, where one thread writes back a state read before the other's
            // change.
            QFile::remove(_paths.semantic_state_path);
            std::thread a([&] { write_state(_paths, SemanticModelCode::E5L_QINT8, SemanticInstallState::READY); });
            std::thread b([&] { write_state(_paths, SemanticModelCode::BGEM3_FP32, SemanticInstallState::FAILED, "x"); });
            a.join();
            b.join();
            const json::Json models = read_install_state(_paths)["models"];
            QVERIFY(models.contains("E5L_QINT8") && models.contains("BGEM3_FP32"));
        }
    }

    void folder_size_leaves_out_links()
    {
        write(_dir.filePath("sized/a"), QByteArray(10, 'a'));
        write(_dir.filePath("sized/sub/b"), QByteArray(5, 'b'));
        write(_dir.filePath("outside"), QByteArray(1000, 'c'));
        QVERIFY(QFile::link(_dir.filePath("outside"), _dir.filePath("sized/link")));
        // Points at an ancestor, so a walk that followed links would not end. With both links left
        // out, the sum is 10 + 5 = 15.
        QVERIFY(QFile::link(_dir.path(), _dir.filePath("sized/sub/loop")));
        QCOMPARE(folder_size(_dir.filePath("sized")), qint64(15));
        QCOMPARE(folder_size(_dir.filePath("none")), qint64(0));
    }

    void safe_artifact_paths()
    {
        const QString folder = _dir.filePath("staging/model");
        QDir().mkpath(folder);
        QDir().mkpath(_dir.filePath("elsewhere"));
        QVERIFY(QFile::link(_dir.filePath("elsewhere"), folder + "/out"));
        // Backslashes count as separators and come back as slashes.
        QCOMPARE(safe_artifact_path(folder, "onnx\\model.onnx"), folder + "/onnx/model.onnx");
        // These are refused from their text alone: climbing out, directly or after going down a
        // level, an absolute path, an empty one and a drive letter.
        const char* unsafe[] = {"../x", "a/../../x", "/etc/passwd", "", "C:/x"};
        for (const char* path : unsafe)
            QCOMPARE(busy_error([&] { safe_artifact_path(folder, QString::fromLatin1(path)); }),
                     QStringLiteral("Unsafe semantic artifact path."));
        // The text looks harmless here, but "out" is a link that leads outside the folder. Only
        // resolving the path shows that, hence the different message.
        QCOMPARE(busy_error([&] { safe_artifact_path(folder, "out/model.onnx"); }),
                 QStringLiteral("Semantic artifact escaped its staging directory."));
    }

    void probe_reports_from_files_and_state()
    {
        SemanticInstallManager manager(_paths);
        // Nothing installed; a cached file and a partial one count as downloaded.
        const QString cache = _paths.semantic_downloads_dir + "/E5L_QINT8/" + model_spec(SemanticModelCode::E5L_QINT8).revision;
        write(cache + "/tokenizer.json", TOKENIZER_BYTES);
        write(cache + "/model_qint8_avx512_vnni.onnx.part", QByteArray(1000, 'm'));
        // 10 bytes where 4096 are expected, so the count is 19 for the tokenizer plus 1000 for the
        // partial file, 1019 in all. A ".part" file counts by its current size.
        write(cache + "/sentencepiece.bpe.model", QByteArray(10, 'p'));  // wrong size: not counted
        write_state(_paths, SemanticModelCode::E5L_QINT8, SemanticInstallState::CANCELLED,
                    SEMANTIC_INSTALL_CANCELLED_MESSAGE);
        SemanticModelStatus status = manager.probe(SemanticModelCode::E5L_QINT8);
        // The files decide, not the stored word: "cancelled" with nothing installed is reported as
        // missing, while the stored error text is passed on.
        QCOMPARE(status.state, SemanticInstallState::MISSING);
        QVERIFY(!status.path);
        QCOMPARE(status.installed_bytes, qint64(0));
        QCOMPARE(status.expected_bytes, small_total());
        QCOMPARE(status.downloaded_bytes, qint64(TOKENIZER_BYTES.size() + 1000));
        QCOMPARE(status.last_error, SEMANTIC_INSTALL_CANCELLED_MESSAGE);

        // "downloading" holds only while a lock of the model, or the global one, exists.
        write_state(_paths, SemanticModelCode::E5L_QINT8, SemanticInstallState::DOWNLOADING);
        // No lock means that nobody is downloading any more, so a state left by an interrupted run
        // does not show as active.
        QCOMPARE(manager.probe(SemanticModelCode::E5L_QINT8).state, SemanticInstallState::MISSING);
        // First the model's own lock, then the global one. Each is released at the end of its
        // pass, so the second can be taken cleanly.
        for (const std::optional<SemanticModelCode>& holder :
             {std::optional(SemanticModelCode::E5L_QINT8), std::optional<SemanticModelCode>()}) {
            auto lock = semantic_component_lifecycle_lock(_paths, holder);
            lock.acquire();
            QCOMPARE(manager.probe(SemanticModelCode::E5L_QINT8).state, SemanticInstallState::DOWNLOADING);
        }
        {
            auto other = semantic_component_lifecycle_lock(_paths, SemanticModelCode::BGEM3_FP32);
            other.acquire();
            QCOMPARE(manager.probe(SemanticModelCode::E5L_QINT8).state, SemanticInstallState::MISSING);
        }

        // The stored state still says "downloading", but no lock is held and the files are
        // complete, so the probe reports ready.
        install_small_model();
        status = manager.probe(QStringLiteral("E5L_QINT8"));
        QCOMPARE(status.state, SemanticInstallState::READY);
        QCOMPARE(status.path, std::optional(manager.model_path(SemanticModelCode::E5L_QINT8)));
        QCOMPARE(status.installed_bytes, small_total());
        const std::vector<SemanticModelStatus> all = manager.probe_all();
        QCOMPARE(all.size(), std::size_t(2));
        QCOMPARE(all[0].code, SemanticModelCode::E5L_QINT8);
        QCOMPARE(all[1].code, SemanticModelCode::BGEM3_FP32);
        QCOMPARE(all[1].state, SemanticInstallState::MISSING);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, manager.probe(QStringLiteral("e5l_qint8")));
    }

    void verification_hashes_only_when_needed()
    {
        install_small_model();
        SemanticInstallManager manager(_paths);
        const QString folder = manager.model_path(SemanticModelCode::E5L_QINT8);

        // The counter only grows and is shared by the whole process, so each step takes a fresh
        // reading and compares the difference.
        qint64 before = hashed_bytes();
        QVERIFY(manager.verify_model(SemanticModelCode::E5L_QINT8));
        QCOMPARE(hashed_bytes() - before, small_total());
        // A matching record: the probe of a ready model hashes nothing.
        before = hashed_bytes();
        QCOMPARE(manager.probe(SemanticModelCode::E5L_QINT8).state, SemanticInstallState::READY);
        QCOMPARE(hashed_bytes(), before);

        // A changed modification time makes the next check hash every artifact again.
        age(folder + "/sentencepiece.bpe.model", 5);
        before = hashed_bytes();
        QVERIFY(manager.verify_model(SemanticModelCode::E5L_QINT8));
        QCOMPARE(hashed_bytes() - before, small_total());

        // Damage of the same size: the first probe hashes up to the bad file, a second one of the
        // unchanged files hashes nothing, and any change hashes again.
        QByteArray damaged = MODEL_BYTES;
        // The size stays the same, so a size check cannot notice the damage; the new modification
        // time triggers the hashing and the hash reveals it.
        damaged[5] = 'X';
        write(folder + "/model_qint8_avx512_vnni.onnx", damaged);
        before = hashed_bytes();
        QCOMPARE(manager.probe(SemanticModelCode::E5L_QINT8).state, SemanticInstallState::REPAIR_REQUIRED);
        // The damaged file is the first artifact, so its bytes are the only ones read before the
        // check gives up.
        QCOMPARE(hashed_bytes() - before, qint64(MODEL_BYTES.size()));
        before = hashed_bytes();
        QCOMPARE(manager.probe(SemanticModelCode::E5L_QINT8).state, SemanticInstallState::REPAIR_REQUIRED);
        // A new manager knows the result too, so the remembered failure is not kept in the
        // instance that found it.
        QVERIFY(!SemanticInstallManager(_paths).verify_model(SemanticModelCode::E5L_QINT8));
        QCOMPARE(hashed_bytes(), before);
        // Restoring the content also renews the modification time. The remembered failure no
        // longer fits, and the probe hashes again and finds the model ready.
        write(folder + "/model_qint8_avx512_vnni.onnx", MODEL_BYTES);
        QCOMPARE(manager.probe(SemanticModelCode::E5L_QINT8).state, SemanticInstallState::READY);
        QVERIFY(hashed_bytes() > before);

        // A missing file, a link in place of a file, or a wrong size all fail.
        QFile::remove(folder + "/tokenizer.json");
        QVERIFY(!manager.verify_model(SemanticModelCode::E5L_QINT8));
        write(_dir.filePath("real_tokenizer"), TOKENIZER_BYTES);
        // The target has the right size and content, so the refusal is due to the link alone.
        QVERIFY(QFile::link(_dir.filePath("real_tokenizer"), folder + "/tokenizer.json"));
        QVERIFY(!manager.verify_model(SemanticModelCode::E5L_QINT8));
        // Without this, the write below would go through the link into the other file, and the
        // test would see a link again instead of a file one byte too long.
        QFile::remove(folder + "/tokenizer.json");
        write(folder + "/tokenizer.json", TOKENIZER_BYTES + "x");
        QVERIFY(!manager.verify_model(SemanticModelCode::E5L_QINT8));
    }
};

QTEST_GUILESS_MAIN(TestSemanticInstallManager)
#include "test_semantic_install_manager.moc"
