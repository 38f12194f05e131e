/*
 * Exercises the OCR install manager without downloading: its helper functions, the operation lock,
 * the state and active records, the search for a Tesseract runtime, and what a probe repairs or
 * deletes. A test arranges files, locks and records in an OcrFixture and then asks its manager;
 * small shell scripts mostly play Tesseract, so a test chooses what a version query answers. The
 * order of set-up and calls matters, because probe() is not read-only: it can remove stale locks,
 * staging data and payloads that no active record names. Tests that need such files to stay ask
 * resolve_runtime() instead.
 */
#include "core/ocr_install_manager.h"
#include "core/ocr_test_support.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

using namespace velmoran;
using namespace velmoran::test;
using namespace velmoran::ocr_install;

namespace {

QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A file that cannot be opened reaches the parser as empty bytes, so this is for files the test
// knows are there. _read_json is the tolerant reader.
Json read_json(const QString& path)
{
    return json::parse(read_all(path));
}

// Hidden and system entries are listed too, so a left-over temporary file or a dangling link shows
// up. A folder that does not exist gives the same empty list as an empty one.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestOcrInstallManager : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ---- module functions ----------------------------------------------------------------

    void version_test()
    {
        // The major version must be exactly 5, after an optional "tesseract" or "v" in either
        // case. "15.0" guards against finding the 5 inside a longer number, and "20241111" against
        // taking a bare build number for a version.
        const std::pair<const char*, bool> cases[] = {
            {"5.5.0.20241111", true}, {"tesseract 5.3.4", true}, {"v5.0.0", true},
            {"tesseract v5.5.0", true}, {"TESSERACT 5", true},    {"5\n", true},
            {"4.1.1", false},          {"15.0", false},          {"", false},
            {"tesseract 4.1.1", false}, {"20241111", false},      {"tesseract", false},
        };
        for (const auto& [text, supported] : cases)
            QVERIFY2(_is_supported_version(QString::fromUtf8(text)) == supported, text);
    }

    // A member is refused when its path could lead out of the target folder or when it is a link.
    // Backslashes count as separators, and "./" is refused because no name remains.
    void archive_members()
    {
        // The upper 16 bits hold the Unix mode, here that of a symbolic link. Attributes of 0
        // carry no mode, and such a member is judged by its path alone.
        constexpr quint32 link = 0120777u << 16;
        constexpr quint32 file = 0100644u << 16;
        const std::tuple<const char*, quint32, bool> cases[] = {
            {"tools/tesseract.exe", file, true}, {"tessdata\\eng.traineddata", 0, true},
            {"C:/x.exe", 0, false},              {"c:x.exe", 0, false},
            {"a/../../x.exe", 0, false},         {"/x.exe", 0, false},
            {"\\x.exe", 0, false},               {"", 0, false},
            {"./", 0, false},                    {"tools/link.exe", link, false},
        };
        for (const auto& [name, attributes, safe] : cases)
            QVERIFY2(_is_safe_archive_member(QString::fromUtf8(name), attributes) == safe, name);
        // A drive is only a drive in the first part.
        QVERIFY(_is_safe_archive_member(QStringLiteral("a/b:c.txt"), file));
    }

    void small_helpers()
    {
        // Paths are compared without regard to case; the first spelling and the order of first
        // appearance are kept.
        QCOMPARE(_unique_paths({"/A/x", "/a/X", "/b", "/B", "/c"}), (QStringList{"/A/x", "/b", "/c"}));
        QVERIFY(!_resolved_or_none(QStringLiteral("  ")).has_value());
        // Whole seconds and an explicit +00:00, not a trailing Z. The pattern is anchored at both
        // ends, so extra digits would fail.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00$"))
                    .match(_utc_now())
                    .hasMatch());
        QVERIFY(!_cancelled({}));
        QVERIFY(_cancelled([] { return true; }));
        // A callback that throws counts as not cancelled, so a broken one cannot end an
        // installation.
        QVERIFY(!_cancelled([]() -> bool { throw std::runtime_error("broken"); }));
        QVERIFY(_registry_tesseract_candidates().isEmpty());
        QVERIFY(ocr_install_state_from_string(QStringLiteral("repair_required")) == OCRInstallState::REPAIR_REQUIRED);
        QCOMPARE(to_string(OCRInstallState::COMPATIBLE_EXTERNAL), QStringLiteral("compatible_external"));
        // State names are matched exactly: "missing" names a state, "Missing" does not.
        QVERIFY(!ocr_install_state_from_string(QStringLiteral("Missing")));
    }

    void file_matches_and_signatures()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.bin"));
        write_bytes(path, "abc");
        const QString digest = sha256_hex("abc");
        // A match needs a file, a known size and a digest that all agree. Letter case in the
        // digest does not matter.
        const std::tuple<QString, qint64, QString, bool> cases[] = {
            {path, 3, digest, true},
            {path, 3, digest.toLower(), true},
            {path, 4, digest, false},
            {path, 3, sha256_hex("abd"), false},
            {path, -1, digest, false},  // a size nobody knows never matches
            {path, 3, QString(), false}, // nor does a missing digest
            {dir.path(), 3, digest, false},
            {dir.filePath("none"), 3, digest, false},
        };
        for (const auto& [file, size, hash, expected] : cases)
            QCOMPARE(_matches_file(file, size, hash), expected);
        QCOMPARE(_sha256(path), digest);

        // A signature holds size and modification time, not content, so comparing one costs no
        // hashing.
        const Json signature = _file_signature(path);
        QVERIFY(_signature_matches(signature, path));
        // Key order does not matter, a null or partial signature never matches.
        const Json reordered = {{"mtime_ns", signature["mtime_ns"]}, {"size", signature["size"]}};
        QVERIFY(_signature_matches(reordered, path));
        QVERIFY(!_signature_matches(Json(), path));
        QVERIFY(!_signature_matches({{"size", 3}}, path));
        QVERIFY(_file_signature(dir.filePath("none")).is_null());
        // Changes only the time stamp: the bytes are still "abc", yet the signature no longer
        // fits.
        set_mtime(path, 100);
        QVERIFY(!_signature_matches(signature, path));
    }

    void json_files_have_their_byte_form()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sub/state.json"));
        // The folder sub does not exist yet, so the write has to create it. Fields keep the order
        // given (b, a, c), text is written as UTF-8 rather than as escapes, and the file ends with
        // a newline.
        _atomic_json(path, {{"b", "çé ü"}, {"a", {1, 2}}, {"c", Json::object()}});
        QCOMPARE(read_all(path),
                 QByteArray("{\n  \"b\": \"\xC3\xA7\xC3\xA9 \xC3\xBC\",\n  \"a\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}\n"));
        // No temporary file may stay beside the finished one.
        QCOMPARE(entries(dir.filePath("sub")), QStringList{"state.json"});

        // The active record keeps the order of its fields, and keys of other versions after them.
        Json stored = {{"tessdata_dir", "/m"}, {"future_key", true}, {"executable", "/r/tesseract"}};
        // Only the two paths are stored, so source and version take their defaults. future_key has
        // to survive, otherwise reading a record and writing it back would erase what another
        // version had put there.
        auto record = OCRActiveRecord::from_json(stored);
        QVERIFY(record);
        QCOMPARE(record->source, QStringLiteral("managed"));
        QCOMPARE(record->version, QString());
        write_active_record(path, *record);
        Json written = read_json(path);
        QStringList keys;
        for (auto it = written.begin(); it != written.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys, (QStringList{"schema_version", "engine_version", "model_commit", "executable", "tessdata_dir",
                                    "version", "source", "activated_utc", "signatures", "future_key"}));
        // Without the two paths there is no usable record, so the result is empty rather than half
        // filled.
        QVERIFY(!OCRActiveRecord::from_json(Json::object()));
        QVERIFY(!OCRActiveRecord::from_json(Json::array()));

        // Anything but a JSON object reads as absent.
        const std::pair<const char*, QByteArray> unreadable[] = {
            {"empty", ""}, {"array", "[1]"}, {"text", "\"x\""}, {"broken", "{\"a\":"}};
        for (const auto& [name, bytes] : unreadable) {
            write_bytes(dir.filePath(name), bytes);
            QVERIFY2(!_read_json(dir.filePath(name)), name);
        }
        QVERIFY(!_read_json(dir.filePath("missing")));
    }

    void failed_durable_write_keeps_the_old_target()
    {
        QTemporaryDir dir;
        // The target is a folder that is not empty, so the final rename must fail.
        const QString target = dir.filePath(QStringLiteral("active.json"));
        // A file cannot be renamed over a folder, so this forces a failure at the last step. The
        // untouched content and the absence of a temporary file then show that the failed write
        // left nothing behind.
        write_bytes(QDir(target).filePath(QStringLiteral("keep")), "old");
        QVERIFY_THROWS_EXCEPTION(IoError, _atomic_json(target, {{"a", 1}}));
        QCOMPARE(read_all(QDir(target).filePath(QStringLiteral("keep"))), QByteArray("old"));
        QCOMPARE(entries(dir.path()), QStringList{"active.json"});
    }

    void pruning_keeps_the_branch_and_removes_links_not_their_targets()
    {
        QTemporaryDir dir;
        // The folder a/b/kept is to stay. Its first-level ancestor a also holds sibling and
        // other.txt, while c, top.txt and the link lie beside a and are to go.
        const QString base = dir.filePath(QStringLiteral("ocr/runtimes"));
        const QString kept = QDir(base).filePath(QStringLiteral("a/b/kept"));
        write_bytes(QDir(kept).filePath("tesseract"), "x");
        write_bytes(QDir(base).filePath("a/b/sibling/f"), "x");
        write_bytes(QDir(base).filePath("a/other.txt"), "x");
        write_bytes(QDir(base).filePath("c/d/f"), "x");
        write_bytes(QDir(base).filePath("top.txt"), "x");
        const QString outside = dir.filePath(QStringLiteral("outside"));
        write_bytes(QDir(outside).filePath("precious"), "x");
        QVERIFY(QFile::link(outside, QDir(base).filePath("link")));

        // The arguments are the folder to prune, the folder to keep and the boundary for
        // deletions, in this order.
        _prune_directory_except(base, kept, dir.filePath(QStringLiteral("ocr")));
        QCOMPARE(entries(base), QStringList{"a"});
        // The branch that leads to the kept folder stays whole, first-level only pruning.
        QCOMPARE(entries(QDir(base).filePath("a")), (QStringList{"b", "other.txt"}));
        QCOMPARE(entries(QDir(base).filePath("a/b")), (QStringList{"kept", "sibling"}));
        QVERIFY(QFileInfo::exists(QDir(outside).filePath("precious")));

        // Nothing outside the boundary is ever deleted.
        _remove_tree(outside, dir.filePath(QStringLiteral("ocr")));
        QVERIFY(QFileInfo::exists(QDir(outside).filePath("precious")));
        // The same folder twice: nothing to do.
        _prune_directory_except(kept, kept, dir.filePath(QStringLiteral("ocr")));
        QVERIFY(QFileInfo::exists(QDir(kept).filePath("tesseract")));
    }

    void child_runs_report_exit_codes_and_time_out()
    {
        QTemporaryDir dir;
        const QString script = dir.filePath(QStringLiteral("child"));
        // A non-zero exit is reported in the result, not thrown, and the two output streams are
        // kept apart. Failing to start is an error, as the missing program below shows.
        write_script(script, "echo out; echo err >&2; exit 3");
        const CompletedProcess run = _run_hidden({script});
        QCOMPARE(run.exit_code, 3);
        QCOMPARE(run.stdout_text, QStringLiteral("out\n"));
        QCOMPARE(run.stderr_text, QStringLiteral("err\n"));
        QVERIFY_THROWS_EXCEPTION(Error, _run_hidden({dir.filePath("missing")}));

        // A child past its time-out is killed with what it started.
        const QString pidfile = dir.filePath(QStringLiteral("grandchild.pid"));
        // The grandchild sleeps an hour: only the time-out ends this call.
        write_script(script, "sleep 3600 & echo $! > '" + pidfile.toUtf8() + "'; wait");
        QElapsedTimer timer;
        timer.start();
        // The 2000 ms also give the script time to start and write the pid file, which is read
        // afterwards.
        QVERIFY_THROWS_EXCEPTION(ChildProcessTimeout, _run_hidden({script}, {2000, std::nullopt}));
        QVERIFY(timer.elapsed() >= 2000);
        const qint64 grandchild = read_all(pidfile).trimmed().toLongLong();
        // An empty or absent pid file gives 0, and /proc/0 does not exist, so without this line
        // the next check would pass for the wrong reason.
        QVERIFY(grandchild > 0);
        // A killed process may remain as a zombie until its parent collects it, so state Z in its
        // stat file counts as gone. The check is repeated for up to 3 seconds because this need
        // not happen at once.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(grandchild))
                                     || read_all(QStringLiteral("/proc/%1/stat").arg(grandchild)).contains(") Z"),
                                 3000);
    }

    void search_path_uses_absolute_entries_only()
    {
        // The folder rel holds a working executable and its parent becomes the current folder, so
        // a relative lookup would succeed if it were tried. The empty entry would mean the current
        // folder by shell custom. The folder plain is absolute, but its file is not executable.
        QTemporaryDir dir;
        write_script(dir.filePath(QStringLiteral("rel/tesseract")), "exit 0");
        write_bytes(dir.filePath(QStringLiteral("plain/tesseract")), "not executable");
        write_script(dir.filePath(QStringLiteral("abs/tesseract")), "exit 0");
        QVERIFY(QDir::setCurrent(dir.path()));
        const QString path = QStringList{"rel", dir.filePath("plain"), "", dir.filePath("abs")}.join(':');
        QCOMPARE(find_on_search_path(QStringLiteral("tesseract"), path), dir.filePath(QStringLiteral("abs/tesseract")));
        QVERIFY(!find_on_search_path(QStringLiteral("tesseract"), QStringLiteral("rel")));
    }

    // ---- locks -----------------------------------------------------------------------------

    void stale_lock_rules()
    {
        // The test process itself serves as the live owner and finished_pid() as the dead one. A
        // lock with a readable owner is judged by whether that process still runs; age decides
        // only when no owner can be read.
        const qint64 own = ::getpid();
        const qint64 own_start = process_start_time(own).value_or(-1);
        QVERIFY(own_start >= 0);
        const qint64 dead = finished_pid();
        const QByteArray old_owner = QByteArray::number(own);
        struct Case {
            const char* name;
            QByteArray record;
            qint64 age_seconds;
            bool kept;
        };
        // Ages are in seconds: 5 is young, 20000 is past three hours (10800). In "pid reused" the
        // pid is alive but its start time differs from the recorded one, so the lock belonged to
        // an earlier process. A pid written as text is accepted, while 0 counts as no owner.
        const Case cases[] = {
            {"owner gone, young", "{\"pid\": " + QByteArray::number(dead) + "}", 5, false},
            {"owner gone, old", "{\"pid\": " + QByteArray::number(dead) + "}", 20000, false},
            {"owner alive, young", "{\"pid\": " + old_owner + "}", 5, true},
            // An operation may run longer than three hours; its lock stays while it runs.
            {"owner alive, old", "{\"pid\": " + old_owner + "}", 20000, true},
            {"owner alive, same start", "{\"pid\": " + old_owner + ", \"pid_start\": " + QByteArray::number(own_start) + "}", 5, true},
            {"pid reused", "{\"pid\": " + old_owner + ", \"pid_start\": " + QByteArray::number(own_start + 1) + "}", 5, false},
            {"pid as text", "{\"pid\": \"" + old_owner + "\"}", 5, true},
            {"empty, young", "", 5, true},
            {"empty, old", "", 20000, false},
            {"not a number, young", "{\"pid\": \"abc\"}", 5, true},
            {"not a number, old", "{\"pid\": [1]}", 20000, false},
            {"zero pid, young", "{\"pid\": 0}", 5, true},
        };
        for (const Case& c : cases) {
            OcrFixture f;
            write_bytes(f.paths.ocr_lock_path, c.record);
            set_mtime(f.paths.ocr_lock_path, c.age_seconds);
            // The question has a side effect: a lock judged stale is deleted while answering, so
            // the existence of the file must agree with the answer.
            QVERIFY2(ocr_component_operation_active(f.paths) == c.kept, c.name);
            QVERIFY2(QFileInfo::exists(f.paths.ocr_lock_path) == c.kept, c.name);
        }
        OcrFixture none;
        QVERIFY(!ocr_component_operation_active(none.paths));
    }

    void operation_lock_is_exclusive_and_complete()
    {
        OcrFixture f;
        {
            // The inner scope matters: first never calls exit(), so the lock file has to disappear
            // through its destructor.
            OperationLock first(f.paths.ocr_lock_path);
            first.enter();
            const QByteArray bytes = read_all(f.paths.ocr_lock_path);
            // The record is a single line without a line end, unlike the indented files that
            // _atomic_json writes.
            QVERIFY(!bytes.contains('\n'));
            const Json record = json::parse(bytes);
            QCOMPARE(record["pid"].get<qint64>(), qint64(::getpid()));
            QVERIFY(record["created_epoch"].is_number_float());
            QVERIFY(record["created_utc"].get<std::string>().ends_with("+00:00"));
            // The start time is stored with the pid so that a later process with the same number
            // is not taken for the owner.
            QCOMPARE(record["pid_start"].get<qint64>(), *process_start_time(::getpid()));
            QVERIFY(lock_held_by_this_process(f.paths.ocr_lock_path));
            QVERIFY(ocr_component_operation_active(f.paths));

            OperationLock second(f.paths.ocr_lock_path);
            // If enter() returned normally the catch block would be skipped, so QFAIL has to
            // follow it directly.
            try {
                second.enter();
                QFAIL("a second lock was granted");
            } catch (const OCRInstallError& e) {
                QCOMPARE(e.message(), QStringLiteral("Another OCR installation is already running."));
            }
            second.exit(); // not the creator: the lock stays
            QVERIFY(QFileInfo::exists(f.paths.ocr_lock_path));
            QCOMPARE(entries(f.paths.ocr_dir).filter(".tmp"), QStringList());
        }
        QVERIFY(!QFileInfo::exists(f.paths.ocr_lock_path));
        QVERIFY(!lock_held_by_this_process(f.paths.ocr_lock_path));

        // A lock left by a process that is gone is taken over.
        write_bytes(f.paths.ocr_lock_path, "{\"pid\": " + QByteArray::number(finished_pid()) + "}");
        // No clean-up is needed first: enter() itself recognises the dead owner and replaces the
        // file.
        OperationLock again(f.paths.ocr_lock_path);
        again.enter();
        QCOMPARE(read_json(f.paths.ocr_lock_path)["pid"].get<qint64>(), qint64(::getpid()));
    }

    // ---- install state record --------------------------------------------------------------

    void state_writes_and_last_error()
    {
        OcrFixture f;
        const auto manager = f.manager();
        const auto state_record = [&] { return read_json(f.paths.ocr_state_path); };

        write_bytes(f.paths.ocr_state_path, "{\"custom\": 7, \"state\": \"missing\"}");
        // Writing a state merges into the record on disk: a field it does not know, such as
        // custom, stays, while the state and the given fields are replaced.
        manager->_write_state(OCRInstallState::DOWNLOADING, {{"operation_id", "op1"}});
        Json record = state_record();
        QVERIFY(record["custom"] == 7);
        QVERIFY(record["schema_version"] == 1);
        QVERIFY(record["state"] == "downloading");
        QVERIFY(record["operation_id"] == "op1");
        QVERIFY(!manager->_last_error());

        // The file keeps the text as given; the blanks are trimmed when _last_error() reads it.
        manager->_write_state(OCRInstallState::FAILED, {{"error", "  Download failed.  "}});
        QCOMPARE(manager->_last_error(), QStringLiteral("Download failed."));
        // No error is passed, yet the old one stays, because repair_required still describes a
        // failure. The next write, downloading, drops the error but leaves operation_id in place.
        manager->_write_state(OCRInstallState::REPAIR_REQUIRED);
        QVERIFY(state_record()["error"] == "  Download failed.  ");
        QCOMPARE(manager->_last_error(), QStringLiteral("Download failed."));
        manager->_write_state(OCRInstallState::DOWNLOADING);
        QVERIFY(!state_record().contains("error"));
        QVERIFY(state_record()["operation_id"] == "op1");

        // A cancellation keeps its message only until the first read.
        manager->_write_state(OCRInstallState::CANCELLED, {{"error", "Cancelled."}});
        // Has to be read from the file before probe() runs, because the probe removes the message.
        QVERIFY(state_record()["error"] == "Cancelled.");
        QVERIFY(!manager->probe().last_error);
        QVERIFY(!state_record().contains("error"));
        QVERIFY(state_record()["state"] == "cancelled");

        // A message of blanks counts as none, even in a failed state.
        manager->_write_state(OCRInstallState::FAILED, {{"error", "   "}});
        QVERIFY(!manager->_last_error());
    }

    // ---- discovery -------------------------------------------------------------------------

    void active_managed_runtime_resolves_on_signatures_alone()
    {
        QTemporaryDir marks;
        // The script creates this file when it runs, so its existence tells whether the executable
        // was started. It has a temporary folder of its own, away from the manager's clean-up.
        const QString marker = marks.filePath(QStringLiteral("ran"));
        // The script reports 5.4.1 while the record yields 5.5.0.20241111, so the version in a
        // result shows where it came from.
        OcrFixture f(tesseract_script("tesseract 5.4.1", marker));
        const QString runtime = f.managed_runtime(QStringLiteral("op1"));
        const QString models = f.model_set(QStringLiteral("op1"));
        write_active_record(f.paths.ocr_active_path, f.active_record(runtime, models));
        const QByteArray stored = read_all(f.paths.ocr_active_path);

        // With every pinned digest wrong, only the signatures can vouch for the files: the common
        // path hashes nothing and starts nothing.
        OCRInstallManifest manifest = f.manifest;
        for (auto& spec : manifest.model_specs)
            spec["sha256"] = std::string(64, '0');
        for (OCRRuntimeFile& file : manifest.runtime_files)
            file.sha256 = QString(64, '0');
        const OCRInstallManager blind(f.paths, manifest, [] { return OCRDiscoveryEnvironment{}; });
        auto selection = blind.resolve_runtime();
        QVERIFY(selection);
        QCOMPARE(*selection, (OCRRuntimeSelection{QDir(runtime).filePath(TESSERACT_EXECUTABLE_NAME), models,
                                                  "5.5.0.20241111", "managed"}));
        QVERIFY(!QFileInfo::exists(marker));

        // A touched runtime file costs a full verification and the version the executable
        // reports now; the record is not rewritten.
        set_mtime(QDir(runtime).filePath(QStringLiteral("libtesseract-5.dll")), 50);
        // The changed time stamp forces hashing, which blind cannot pass with its altered digests.
        // The manager with the true manifest passes it and then runs the executable.
        QVERIFY(!blind.resolve_runtime());
        selection = f.manager()->resolve_runtime();
        QVERIFY(selection);
        QCOMPARE(selection->version, QStringLiteral("5.4.1"));
        QVERIFY(QFileInfo::exists(marker));
        // The record keeps its old signatures, so a later lookup has to verify in full again.
        QCOMPARE(read_all(f.paths.ocr_active_path), stored);

        const OCRInstallStatus status = f.manager()->probe();
        QVERIFY(status.state == OCRInstallState::READY_MANAGED);
        QCOMPARE(status.installed_models, 9);
        QVERIFY(status.runtime);
    }

    void active_record_rules()
    {
        // A record without a source counts as managed and needs an intact runtime manifest.
        OcrFixture f;
        // The second argument decides whether the runtime manifest is written. Without it the
        // record below is refused although its executable and models exist.
        const QString runtime = f.managed_runtime(QStringLiteral("op1"), false);
        const QString models = f.model_set(QStringLiteral("op1"));
        // Only the two paths are stored, without signatures, so the shortcut that trusts unchanged
        // files is not available.
        Json bare = {{"executable", QDir(runtime).filePath(TESSERACT_EXECUTABLE_NAME).toStdString()},
                     {"tessdata_dir", models.toStdString()}};
        ocr_install::_atomic_json(f.paths.ocr_active_path, bare);
        QVERIFY(!f.manager()->resolve_runtime());
        QVERIFY(f.manager()->probe().state == OCRInstallState::REPAIR_REQUIRED);

        // The same folder again, now with its manifest: the unchanged record resolves.
        f.managed_runtime(QStringLiteral("op1"), true);
        auto selection = f.manager()->resolve_runtime();
        QVERIFY(selection);
        QCOMPARE(selection->source, QStringLiteral("managed"));
        QCOMPARE(selection->version, QStringLiteral("5.5.0.20241111"));

        // A damaged model leaves nothing to resolve; the count looks in the active record's folder.
        write_bytes(QDir(models).filePath("eng.traineddata"), "damaged");
        QVERIFY(!f.manager()->resolve_runtime());
        const OCRInstallStatus status = f.manager()->probe();
        QVERIFY(status.state == OCRInstallState::REPAIR_REQUIRED);
        // Nine less the damaged one. A managed model counts by its content, not because a file of
        // that name exists.
        QCOMPARE(status.installed_models, 8);
        QVERIFY(!status.runtime);
        QVERIFY(QFileInfo::exists(models)); // the active set keeps its folder
    }

    void legacy_runtime_needs_all_nine_model_files()
    {
        OcrFixture f;
        const QString executable = QDir(f.paths.tesseract_runtime_dir).filePath(TESSERACT_EXECUTABLE_NAME);
        write_script(executable, tesseract_script("tesseract 5.2.0"));
        // Leaves out osd, so eight of the nine files exist.
        f.write_models(f.paths.tessdata_dir, QStringLiteral("osd"));
        QVERIFY(!f.manager()->resolve_runtime());
        // Found, reports 5.x, but unusable: offered as the candidate.
        OCRInstallStatus status = f.manager()->probe();
        QVERIFY(status.state == OCRInstallState::COMPATIBLE_EXTERNAL);
        QCOMPARE(status.external_candidate, executable);

        // Presence is enough for a legacy runtime: the content is not checked.
        write_bytes(QDir(f.paths.tessdata_dir).filePath("osd.traineddata"), "anything");
        const auto selection = f.manager()->resolve_runtime();
        QVERIFY(selection);
        QCOMPARE(*selection, (OCRRuntimeSelection{executable, f.paths.tessdata_dir, "5.2.0", "legacy"}));

        // A shipped runtime reads its models beside it.
        QDir(f.paths.tesseract_runtime_dir).removeRecursively();
        // The executable sits in ocr/tesseract_runtime, so its models are looked for in
        // ocr/tessdata, the folder next to that one.
        const QString shipped = QDir(f.paths.source_project_root)
                                    .filePath(QStringLiteral("packaging/runtime/ocr/tesseract_runtime/") + TESSERACT_EXECUTABLE_NAME);
        write_script(shipped, tesseract_script("tesseract 5.1.0"));
        const QString shipped_models =
            QDir(f.paths.source_project_root).filePath(QStringLiteral("packaging/runtime/ocr/tessdata"));
        QCOMPARE(f.manager()->_legacy_tessdata_for(shipped), shipped_models);
        // The right folder is known but not yet filled, and a runtime without its models does not
        // resolve.
        QVERIFY(!f.manager()->resolve_runtime());
        f.write_models(shipped_models);
        QCOMPARE(f.manager()->resolve_runtime()->tessdata_dir, shipped_models);
    }

    void debian_tesseract_on_the_search_path()
    {
        // Runs against the system's own Tesseract instead of a script. The version 5.3.0 and the
        // models eng, deu, tur and osd expected below are tied to that installation.
        if (!QFileInfo(QStringLiteral("/usr/bin/tesseract")).isExecutable())
            QSKIP("tesseract is not installed");
        OcrFixture f;
        f.environment.path = QStringLiteral("/usr/bin");
        QCOMPARE(f.manager()->find_external_runtime(), QStringLiteral("/usr/bin/tesseract"));
        QCOMPARE(f.manager()->_compatible_external_runtime(), QStringLiteral("/usr/bin/tesseract"));
        QCOMPARE(f.manager()->_runtime_version(QStringLiteral("/usr/bin/tesseract")), QStringLiteral("5.3.0"));

        OCRInstallStatus status = f.manager()->probe();
        // A suitable program was found, but without the nine managed models it is only a
        // candidate, so the status carries no runtime.
        QVERIFY(status.state == OCRInstallState::COMPATIBLE_EXTERNAL);
        QVERIFY(!status.runtime);
        QCOMPARE(status.external_candidate, QStringLiteral("/usr/bin/tesseract"));
        QCOMPARE(status.installed_models, 0);
        QCOMPARE(status.total_models, 9);
        // OCR runs on it with the models it lists.
        QCOMPARE(status.external_version, QStringLiteral("5.3.0"));
        for (const char* model : {"eng", "deu", "tur", "osd"})
            QVERIFY2(status.external_models.contains(QLatin1String(model)), model);
        QVERIFY(status.downloads_verifiable);

        // Nine verified models of the pinned commit make the command the runtime. (A probe
        // without an active record would delete them as inactive, so this asks resolution.)
        const QString models = f.model_set(QStringLiteral("0123456789abcdef0123456789abcdef"));
        const auto selection = f.manager()->resolve_runtime();
        QVERIFY(selection);
        QCOMPARE(*selection, (OCRRuntimeSelection{"/usr/bin/tesseract", models, "5.3.0", "external"}));

        // With the models activated for it, the probe keeps them and reports the runtime.
        OCRActiveRecord record = f.active_record(QStringLiteral("/usr/bin"), models, QStringLiteral("external"));
        record.version = QStringLiteral("5.3.0");
        write_active_record(f.paths.ocr_active_path, record);
        status = f.manager()->probe();
        // The state is the same as before the models were activated. Whether status.runtime is set
        // tells a usable external runtime from a mere candidate.
        QVERIFY(status.state == OCRInstallState::COMPATIBLE_EXTERNAL);
        QVERIFY(status.runtime);
        QCOMPARE(status.runtime->source, QStringLiteral("external"));
        QCOMPARE(status.installed_models, 9);
    }

    void other_candidates_and_conflicts()
    {
        OcrFixture f;
        // A Tesseract 5.x under ProgramFiles, with no managed models.
        const QString program_files = f.dir.filePath(QStringLiteral("pf"));
        const QString installed = QDir(program_files).filePath(QStringLiteral("Tesseract-OCR/") + TESSERACT_EXECUTABLE_NAME);
        write_script(installed, tesseract_script("tesseract v5.0.1"));
        f.environment.program_files = program_files;
        // Blanks only, which must not count as a folder to search.
        f.environment.program_files_x86 = QStringLiteral("   ");
        f.environment.path = QString();
        OCRInstallStatus status = f.manager()->probe();
        QVERIFY(status.state == OCRInstallState::COMPATIBLE_EXTERNAL);
        QCOMPARE(status.external_candidate, installed);
        // Created after the probe, since a probe without an active record would delete the set.
        // From here on this fixture is asked only through resolve_runtime().
        const QString models = f.model_set(QStringLiteral("op"));
        QCOMPARE(f.manager()->resolve_runtime()->source, QStringLiteral("external"));
        QCOMPARE(f.manager()->resolve_runtime()->version, QStringLiteral("5.0.1"));

        // A 4.x first on the search path and no record: a conflict naming it.
        OcrFixture old;
        const QString bin = old.dir.filePath(QStringLiteral("bin"));
        write_script(QDir(bin).filePath(TESSERACT_EXECUTABLE_NAME), tesseract_script("tesseract 4.1.1"));
        // The 4.x comes first, and a newer command further along the path does not take its place.
        // The result is a conflict even though the models are there.
        old.environment.path = bin + QStringLiteral(":/usr/bin");
        old.model_set(QStringLiteral("op"));
        QVERIFY(!old.manager()->find_external_runtime());
        QVERIFY(!old.manager()->resolve_runtime());
        status = old.manager()->probe();
        QVERIFY(status.state == OCRInstallState::CONFLICT);
        QCOMPARE(status.external_candidate, QDir(bin).filePath(TESSERACT_EXECUTABLE_NAME));
    }

    // Candidates that hang on --version share one bound for the whole probe, however many there
    // are and however often discovery asks them.
    void hanging_candidates_bound_the_probe_together()
    {
        OcrFixture f;
        const QString bin = f.dir.filePath(QStringLiteral("bin"));
        const QString program_files = f.dir.filePath(QStringLiteral("pf"));
        // exec replaces the shell with sleep, so killing the child leaves no sleeping process
        // behind.
        write_script(QDir(bin).filePath(TESSERACT_EXECUTABLE_NAME), "exec sleep 60");
        write_script(QDir(program_files).filePath(QStringLiteral("Tesseract-OCR/") + TESSERACT_EXECUTABLE_NAME),
                     "exec sleep 60");
        f.environment.path = bin;
        f.environment.program_files = program_files;
        // Both entry points are timed separately. If each candidate could use its full 60 seconds,
        // the two would take 120.
        for (const bool whole_probe : {true, false}) {
            QElapsedTimer timer;
            timer.start();
            if (whole_probe) {
                const OCRInstallStatus status = f.manager()->probe();
                // A candidate that does not answer in time is as unusable as an old version, which
                // gives a conflict.
                QVERIFY(status.state == OCRInstallState::CONFLICT);
                QVERIFY(status.external_models.isEmpty());
            } else {
                QVERIFY(!f.manager()->resolve_runtime());
            }
            // The extra 3000 ms allow for starting and ending the processes on top of the shared
            // budget.
            QVERIFY2(timer.elapsed() < ocr_install::ProbeBudget::TOTAL_MS + 3000, qPrintable(QString::number(timer.elapsed())));
        }
    }

    // ---- recovery and clean-up -------------------------------------------------------------

    void probe_rolls_back_an_operation_whose_owner_is_gone()
    {
        OcrFixture f;
        // A healthy active runtime, op1, stands beside an unfinished operation, op2. Rolling back
        // op2 must not touch op1.
        const QString runtime = f.managed_runtime(QStringLiteral("op1"));
        const QString models = f.model_set(QStringLiteral("op1"));
        write_active_record(f.paths.ocr_active_path, f.active_record(runtime, models));
        write_bytes(f.paths.ocr_lock_path, "{\"pid\": " + QByteArray::number(finished_pid()) + "}");
        f.manager()->_write_state(OCRInstallState::VERIFYING, {{"operation_id", "op2"}});
        write_bytes(QDir(f.paths.ocr_staging_dir).filePath("op2/part.bin"), "x");
        // Belongs to no recorded operation. With no live owner the whole staging folder is
        // emptied, not just op2.
        write_bytes(QDir(f.paths.ocr_staging_dir).filePath("old/part.bin"), "x");

        const OCRInstallStatus status = f.manager()->probe();
        QVERIFY(!QFileInfo::exists(f.paths.ocr_lock_path));
        QCOMPARE(entries(f.paths.ocr_staging_dir), QStringList());
        // The record on disk says repair_required while the returned status says ready. The status
        // follows from the active runtime, which still works, and the interruption is passed on as
        // last_error.
        QVERIFY(read_json(f.paths.ocr_state_path)["state"] == "repair_required");
        QVERIFY(status.state == OCRInstallState::READY_MANAGED);
        QCOMPARE(status.last_error, QStringLiteral("A previous OCR installation was interrupted and was rolled back."));
    }

    void probe_leaves_a_live_operation_alone()
    {
        OcrFixture f;
        // No active record names this set, so an ordinary probe would delete it. It has to survive
        // while the lock is held, because a running operation may not have activated its models
        // yet.
        f.model_set(QStringLiteral("op1"));
        write_bytes(QDir(f.paths.ocr_staging_dir).filePath("op2/part.bin"), "x");
        f.manager()->_write_state(OCRInstallState::DOWNLOADING, {{"operation_id", "op2"}});
        {
            OperationLock lock(f.paths.ocr_lock_path);
            lock.enter();
            // The returned status is ignored; what counts is that lock, staging, state and models
            // are as they were.
            f.manager()->probe();
            QVERIFY(QFileInfo::exists(f.paths.ocr_lock_path));
            QCOMPARE(entries(f.paths.ocr_staging_dir), QStringList{"op2"});
            QVERIFY(read_json(f.paths.ocr_state_path)["state"] == "downloading");
            QCOMPARE(entries(f.ocr(QStringLiteral("models/") + TEST_COMMIT)), QStringList{"op1"});
        }
        // An empty lock file that no operation here holds goes at once, however young.
        write_bytes(f.paths.ocr_lock_path, "");
        // A probe is stricter here than ocr_component_operation_active(), which keeps an empty
        // lock that is only seconds old, as stale_lock_rules shows.
        const OCRInstallStatus status = f.manager()->probe();
        QVERIFY(!QFileInfo::exists(f.paths.ocr_lock_path));
        QVERIFY(status.state == OCRInstallState::MISSING);
        QCOMPARE(status.last_error, QStringLiteral("A previous OCR installation was interrupted and was rolled back."));
    }

    void clean_up_keeps_only_the_active_payload()
    {
        // No active record: every runtime with an executable and every model set of the pinned
        // commit goes; other folders stay, and links are removed, never followed.
        OcrFixture f;
        f.managed_runtime(QStringLiteral("a"));
        f.managed_runtime(QStringLiteral("b"));
        // A folder without the executable is not taken for a runtime, so clean-up leaves it where
        // it is.
        write_bytes(f.ocr(QStringLiteral("runtimes/5.5.0.20241111/no-exe/readme")), "x");
        f.model_set(QStringLiteral("one"));
        f.model_set(QStringLiteral("two"));
        f.write_models(f.ocr(QStringLiteral("models/other-commit/op")));
        const QString outside = f.dir.filePath(QStringLiteral("outside"));
        write_bytes(QDir(outside).filePath("eng.traineddata"), "precious");
        // Deleting the set "one" has to remove this link itself and leave the folder it points to.
        QVERIFY(QFile::link(outside, f.ocr(QStringLiteral("models/%1/one/linked").arg(TEST_COMMIT))));

        // Here the clean-up runs as part of a probe. Further down it is called directly, which
        // shows its effect without the rest of a probe.
        OCRInstallStatus status = f.manager()->probe();
        QVERIFY(status.state == OCRInstallState::MISSING);
        QCOMPARE(entries(f.ocr(QStringLiteral("runtimes/5.5.0.20241111"))), QStringList{"no-exe"});
        QCOMPARE(entries(f.ocr(QStringLiteral("models/") + TEST_COMMIT)), QStringList());
        QVERIFY(QFileInfo::exists(f.ocr(QStringLiteral("models/other-commit/op/eng.traineddata"))));
        QCOMPARE(read_all(QDir(outside).filePath("eng.traineddata")), QByteArray("precious"));

        // An active runtime inside a wider folder: the folder is pruned down to it, and an
        // external active runtime leaves no managed runtime behind but keeps its models.
        OcrFixture g;
        const QString runtime = g.managed_runtime(QStringLiteral("keep"));
        // A second executable below the active runtime. Its folder goes although it lies inside
        // the folder to keep, because the record names the outer executable.
        write_bytes(QDir(runtime).filePath("sub/" + TESSERACT_EXECUTABLE_NAME), "nested copy");
        g.managed_runtime(QStringLiteral("drop"));
        const QString models = g.model_set(QStringLiteral("keep"));
        g.model_set(QStringLiteral("drop"));
        write_active_record(g.paths.ocr_active_path, g.active_record(runtime, models));
        g.manager()->_cleanup_inactive_payloads();
        QCOMPARE(entries(g.ocr(QStringLiteral("runtimes/5.5.0.20241111"))), QStringList{"keep"});
        QVERIFY(!QFileInfo::exists(QDir(runtime).filePath("sub")));
        QCOMPARE(entries(g.ocr(QStringLiteral("models/") + TEST_COMMIT)), QStringList{"keep"});

        // The models stay the same but the program now lies outside the managed folders, so the
        // runtime "keep" is no longer in use and has to go too.
        OCRActiveRecord external = g.active_record(runtime, models, QStringLiteral("external"));
        external.executable = QStringLiteral("/usr/bin/tesseract");
        write_active_record(g.paths.ocr_active_path, external);
        g.manager()->_cleanup_inactive_payloads();
        QCOMPARE(entries(g.ocr(QStringLiteral("runtimes/5.5.0.20241111"))), QStringList());
        QCOMPARE(entries(g.ocr(QStringLiteral("models/") + TEST_COMMIT)), QStringList{"keep"});
    }

    void pinned_manifest_without_a_commit_manages_nothing()
    {
        OcrFixture f;
        // Replaces the fixture's test manifest before a manager is asked for, so that the probe
        // works with the built-in one.
        f.manifest = OCRInstallManifest::pinned();
        if (!f.manifest.model_commit.isEmpty())
            QSKIP("the pinned manifest names its commit");
        // Model folders are never looked for or deleted under an unknown commit.
        f.write_models(f.ocr(QStringLiteral("models")));
        // With an empty commit, the path of models plus commit would be the models folder itself,
        // and deleting by it would take everything. Both levels are filled so that such a deletion
        // would show.
        f.write_models(f.ocr(QStringLiteral("models/x")));
        const OCRInstallStatus status = f.manager()->probe();
        QVERIFY(status.state == OCRInstallState::MISSING);
        QCOMPARE(status.installed_models, 0);
        // Nothing can be downloaded against it, so nothing may be offered.
        QVERIFY(!status.downloads_verifiable);
        QVERIFY(!f.manifest.downloads_verifiable());
        // Nine model files and the folder x make 10 entries.
        QCOMPARE(entries(f.ocr(QStringLiteral("models"))).size(), 10);
    }

    void process_wide_manager()
    {
        OcrFixture f;
        const auto mine = f.manager();
        // Installs a manager that works in temporary folders as the shared one, and repeated calls
        // must then return this same object.
        set_ocr_install_manager(mine);
        QCOMPARE(get_ocr_install_manager(), mine);
        QCOMPARE(get_ocr_install_manager(), mine);
        // Leaves no shared manager behind that points into this test's folders, which are deleted
        // with the fixture.
        reset_ocr_install_manager();
        set_ocr_install_manager(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestOcrInstallManager)
#include "test_ocr_install_manager.moc"
