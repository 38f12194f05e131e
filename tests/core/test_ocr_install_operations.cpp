/*
 * Runs the OCR installer's operations end to end: installation in several modes, repair, removal,
 * the health check and the lock held by another process. Tests that download build an Install,
 * whose manifest carries the size and hash of the very bytes its loopback server hands out, and
 * take a manager from it. They then compare the returned result with the steps logged, the number
 * of requests the server saw and the files left in storage. The Windows-only parts, extraction and
 * the system update, are reached through FakeExtractor and FakeUpdater, which stand in for the
 * real tools. The cache clearer is shared by the whole process, so the test that sets it also
 * clears it.
 */
#include "core/ocr_install_manager.h"
#include "ocr_test_support.h"
#include "support/https_test_server.h"

#include <QtTest>

#include <mutex>
#include <thread>

using namespace velmoran;
using namespace velmoran::test;

namespace {

const QString DEBIAN_TESSDATA = QStringLiteral("/usr/share/tesseract-ocr/5/tessdata");

// Debian ships four of the nine models; the others are copies under the missing codes, which is
// all a health check that lists languages can tell apart.
QString debian_model_for(const QString& code)
{
    static const QMap<QString, QString> copies = {{"chi_sim", "eng"}, {"fra", "deu"}, {"jpn", "eng"},
                                                  {"rus", "deu"},     {"spa", "eng"}};
    // A code that is not in the table stands for itself: "deu" gives deu.traineddata, while "jpn"
    // gives eng.traineddata.
    return QDir(DEBIAN_TESSDATA).filePath(copies.value(code, code) + QStringLiteral(".traineddata"));
}

// A file that cannot be opened reads as empty bytes, so a comparison with non-empty expected
// content fails instead of raising an error.
QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden and system entries are listed too, so a forgotten dot file in a staging or download
// folder also makes the isEmpty() checks fail.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// An unreadable file comes back as a default Json value, not as an error.
Json read_json(const QString& path)
{
    return ocr_install::_read_json(path).value_or(Json());
}

// Storage, a loopback server holding the nine models, and a manager whose models come from it.
struct Install {
    // The route handlers set up in the constructor capture this, so an Install has to stay where
    // it was built: a copy or a move would leave them pointing at the old object.
    OcrFixture fixture;
    HttpsTestServer server;
    std::map<QString, QByteArray> models;

    // tesseract_on_path decides whether discovery can find Debian's executable in /usr/bin. The
    // script is what the fixture's own runtime executable consists of, which matters only once a
    // runtime is extracted.
    explicit Install(bool tesseract_on_path = true,
                     const QByteArray& runtime_script = tesseract_script("tesseract 5.5.0.20241111"))
        : fixture(runtime_script)
    {
        if (tesseract_on_path)
            fixture.environment.path = QStringLiteral("/usr/bin");
        // Starts from an empty object so that just the entries written by the loop below remain,
        // each pointing at the loopback server.
        fixture.manifest.model_specs = Json::object();
        for (const auto& row : ocr_install_manifest::MODEL_TABLE) {
            // Built from pointer and length, so the code in the table needs no terminating zero.
            const QString code = QString::fromUtf8(row.code.data(), qsizetype(row.code.size()));
            const QByteArray bytes = file_bytes(debian_model_for(code));
            models[code] = bytes;
            const QByteArray path = "/models/" + code.toUtf8() + ".traineddata";
            // The code is captured by value because the loop variable is gone when a request
            // arrives. The bytes are looked up in models at that moment, so changing models[code]
            // later would serve content that no longer fits the hash in the manifest.
            server.route(path, [this, code](const TestRequest&) { return TestResponse::text(models[code]); });
            // Size and hash are computed from the bytes the route serves, so a completed download
            // passes verification whichever Debian release supplied the models.
            fixture.manifest.model_specs[code.toStdString()] = {
                {"filename", (code + QStringLiteral(".traineddata")).toStdString()},
                {"size", bytes.size()},
                {"sha256", sha256_hex(bytes).toStdString()},
                {"urls", Json::array({server.url(QString::fromUtf8(path)).toStdString()})}};
        }
        // Any bytes will do here, as FakeExtractor never opens the installer or the 7-Zip package.
        // Only their size and hash have to agree with what is served.
        const QByteArray installer = "installer bytes";
        fixture.manifest.tesseract_installer = {{"filename", "tesseract-setup.exe"},
                                                {"size", installer.size()},
                                                {"sha256", sha256_hex(installer).toStdString()},
                                                {"urls", Json::array({server.url("/installer").toStdString()})}};
        const QByteArray seven_zip = "seven zip package";
        fixture.manifest.seven_zip_msi = {{"filename", "7z.msi"},
                                          {"size", seven_zip.size()},
                                          {"sha256", sha256_hex(seven_zip).toStdString()},
                                          {"urls", Json::array({server.url("/7z").toStdString()})}};
        server.route("/installer", [installer](const TestRequest&) { return TestResponse::text(installer); });
        server.route("/7z", [seven_zip](const TestRequest&) { return TestResponse::text(seven_zip); });
    }

    std::shared_ptr<OCRInstallManager> manager() const
    {
        auto manager = fixture.manager();
        // The server's own CA file is handed over so that its certificate is accepted over HTTPS.
        manager->set_https_client_options({server.ca_file()});
        // Reports 2^40 bytes, 1 TiB, whatever the machine really has free. Tests about disk space
        // replace this reader.
        manager->set_free_space_reader([](const QString&) { return std::optional<qint64>(qint64(1) << 40); });
        return manager;
    }
};

// Counts requests for exactly this path; the comparison adds 1 for a match and 0 otherwise.
int count_if_path(const HttpsTestServer& server, const QByteArray& path)
{
    int n = 0;
    for (const TestRequest& request : server.requests())
        n += request.path == path;
    return n;
}

struct ProgressLog {
    // Guards the two fields below while callbacks arrive. The tests read them without the lock,
    // which is fine only after install() has returned.
    std::mutex mutex;
    QStringList steps;   // every call but the byte progress of downloads
    int byte_reports = 0;

    OCRProgressCallback callback()
    {
        return [this](const QString& stage, qint64 current, qint64 total, const QString& detail) {
            std::lock_guard lock(mutex);
            // The per-model steps are reported with the total 9, as in "downloading 3/9", and byte
            // progress with some other total. The split therefore rests on the manifest having
            // nine models and on no byte report carrying a total of 9.
            if (stage == QLatin1String("downloading") && total != 9)
                ++byte_reports;
            else
                steps << QStringLiteral("%1 %2/%3 %4").arg(stage).arg(current).arg(total).arg(detail);
        };
    }
};

// Lays out what the installer would unpack to: the runtime files of the test manifest, the
// executable being a wrapper that runs Debian's tesseract.
class FakeExtractor : public OCRPortableExtractor {
public:
    // Keeps a reference only, so the fixture has to outlive the extractor. The tests declare their
    // Install first for that reason.
    explicit FakeExtractor(const OcrFixture& fixture) : _fixture(fixture) {}
    bool available() const override { return true; }
    void unpack_seven_zip(const QString&, const QString& admin_dir) override
    {
        // Puts a placeholder where the unpacked package would hold 7z.exe. It is never run,
        // because extract_installer() below ignores the tool path it is given.
        write_bytes(QDir(admin_dir).filePath(QStringLiteral("Files/7-Zip/7z.exe")), "7z");
    }
    void extract_installer(const QString&, const QString&, const QString& output_dir) override
    {
        const QDir folder(QDir(output_dir).filePath(QStringLiteral("$APPDATA/Tesseract-OCR")));
        write_bytes(folder.filePath(TESSERACT_EXECUTABLE_NAME), _fixture.runtime_script);
        // The owner's execute bit is what lets the manager start the script as a program.
        QFile::setPermissions(folder.filePath(TESSERACT_EXECUTABLE_NAME), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        write_bytes(folder.filePath(QStringLiteral("libtesseract-5.dll")), RUNTIME_LIBRARY);
        // A file from the installer's own tessdata folder, looked for later to show that such
        // files reach the finished runtime.
        write_bytes(folder.filePath(QStringLiteral("tessdata/configs/own")), "own config");
        // Counted after everything is written, so a test can tell a fresh extraction from a reused
        // one.
        ++runs;
    }
    int runs = 0;

private:
    const OcrFixture& _fixture;
};

// Records the installer path, runs the hook and then returns the chosen result. The hook runs
// before launch() returns, so a test can make Tesseract appear on the search path as if the
// installer had done its work.
class FakeUpdater : public OCRSystemUpdater {
public:
    bool available() const override { return true; }
    qint64 launch(const QString& installer) override
    {
        launched = installer;
        if (on_launch)
            on_launch();
        return result;
    }
    qint64 result = 42;
    std::function<void()> on_launch;
    QString launched;
};

// Quoting "$@" keeps arguments with spaces whole, and exec replaces the shell, so the process the
// manager started is Tesseract itself. Unlike a script that only prints a version, this one really
// loads the models.
const QByteArray WRAPPER = "exec /usr/bin/tesseract \"$@\"";

} // namespace

class TestOcrInstallOperations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase() skips the remaining test functions as well, so those can use
        // /usr/bin/tesseract and the models without checking again.
        if (!QFileInfo(QStringLiteral("/usr/bin/tesseract")).isExecutable()
            || !QFileInfo::exists(DEBIAN_TESSDATA + QStringLiteral("/osd.traineddata")))
            QSKIP("Debian's tesseract and its models are needed");
    }

    void separate_installs_the_models_beside_debian_tesseract_and_removal_empties_the_payload()
    {
        Install t;
        const auto manager = t.manager();
        ProgressLog log;
        const OCRInstallResult result = manager->install(QStringLiteral("separate"), log.callback(), {});
        QVERIFY2(result.success, qPrintable(result.error.value_or(QString())));
        QVERIFY(!result.cancelled);

        // A model's step is logged with the number already finished, so the count runs from 0/9 to
        // 8/9 and 9/9 is never expected. With the two closing steps the log has 11 entries.
        QStringList expected;
        const QStringList codes = t.fixture.manifest.model_codes();
        for (int i = 0; i < codes.size(); ++i)
            expected << QStringLiteral("downloading %1/9 %2.traineddata").arg(i).arg(codes[i]);
        expected << QStringLiteral("verifying 0/1 Verifying OCR installation")
                 << QStringLiteral("complete 1/1 OCR is ready");
        QCOMPARE(log.steps, expected);
        QVERIFY(log.byte_reports > 0);
        // One request for each model and none for the installer or the 7-Zip package: a usable
        // Tesseract was found, so no runtime is fetched.
        QCOMPARE(t.server.tls_request_count(), 9);
        for (const TestRequest& request : t.server.requests())
            QVERIFY(request.path.startsWith("/models/"));

        // The record: fields in order, the external runtime signed by its own name only.
        const Json active = read_json(t.fixture.paths.ocr_active_path);
        // The expected names are not in alphabetical order, so this comparison also depends on
        // Json keeping the order in which fields were written.
        std::vector<std::string> keys;
        for (auto it = active.begin(); it != active.end(); ++it)
            keys.push_back(it.key());
        QCOMPARE(keys, (std::vector<std::string>{"schema_version", "engine_version", "model_commit", "executable",
                                                 "tessdata_dir", "version", "source", "activated_utc", "signatures"}));
        QVERIFY(active["source"] == "external");
        QVERIFY(active["executable"] == "/usr/bin/tesseract");
        QCOMPARE(active["signatures"]["runtime"].size(), size_t(1));
        QVERIFY(active["signatures"]["runtime"].contains("tesseract"));
        QCOMPARE(active["signatures"]["models"].size(), size_t(9));
        const QString models = QString::fromStdString(active["tessdata_dir"].get<std::string>());
        // The record holds the path with symbolic links resolved, hence canonicalPath() for the
        // expected prefix. Below the commit comes one more folder, which belongs to this
        // activation alone.
        QVERIFY(models.startsWith(QDir(t.fixture.paths.ocr_models_dir).canonicalPath() + "/" + TEST_COMMIT + "/"));
        // The support files the searchable-PDF output needs came along; no model slipped in twice.
        QVERIFY(QFileInfo::exists(QDir(models).filePath(QStringLiteral("configs/pdf"))));
        QVERIFY(QFileInfo::exists(QDir(models).filePath(QStringLiteral("pdf.ttf"))));

        const Json state = read_json(t.fixture.paths.ocr_state_path);
        // The state file and the reported status use different words here: the file says
        // "ready_managed" with the source "external", while the result and probe() give
        // COMPATIBLE_EXTERNAL.
        QVERIFY(state["state"] == "ready_managed");
        QVERIFY(state["source"] == "external");
        QVERIFY(result.status.state == OCRInstallState::COMPATIBLE_EXTERNAL);
        const OCRInstallStatus status = manager->probe();
        QVERIFY(status.state == OCRInstallState::COMPATIBLE_EXTERNAL);
        QVERIFY(status.runtime.has_value());
        QCOMPARE(status.runtime->source, QStringLiteral("external"));
        QCOMPARE(status.runtime->tessdata_dir, models);
        // A successful run leaves nothing half-built behind and gives up its lock, otherwise the
        // next operation would find both.
        QVERIFY(entries(t.fixture.paths.ocr_staging_dir).isEmpty());
        QVERIFY(!QFileInfo::exists(t.fixture.paths.ocr_lock_path));

        // Removal: payload folders empty, caches cleared, the removed source recorded.
        const QString disk_cache = QDir(t.fixture.paths.index_dir).filePath(QStringLiteral("ocr_word_cache"));
        write_bytes(QDir(disk_cache).filePath(QStringLiteral("entry.json")), "{}");
        QString cleared;
        // The clearer is set for the whole process and holds a reference to a local variable. It
        // is taken out right after the removal, before the checks, because a failing check leaves
        // the function at once.
        ocr_install::set_ocr_cache_clearer([&](const QString& folder) { cleared = folder; });
        manager->remove_managed_payload();
        ocr_install::set_ocr_cache_clearer({});
        QCOMPARE(cleared, disk_cache);
        for (const QString& folder :
             {t.fixture.paths.ocr_runtimes_dir, t.fixture.paths.ocr_models_dir, t.fixture.paths.ocr_downloads_dir}) {
            // The folders themselves survive the removal; only what they contain goes.
            QVERIFY(QFileInfo(folder).isDir());
            QVERIFY(entries(folder).isEmpty());
        }
        QVERIFY(!QFileInfo::exists(t.fixture.paths.ocr_active_path));
        const Json removed = read_json(t.fixture.paths.ocr_state_path);
        QVERIFY(removed["state"] == "missing");
        QVERIFY(removed["removed_source"] == "external");

        // Without a connected clearer the disk cache goes all the same.
        write_bytes(QDir(disk_cache).filePath(QStringLiteral("entry.json")), "{}");
        manager->remove_managed_payload();
        QVERIFY(!QFileInfo::exists(disk_cache));
        // The first removal deleted the active record, so this one finds no source to copy. It
        // records "managed" in that case, not the earlier "external".
        QVERIFY(read_json(t.fixture.paths.ocr_state_path)["removed_source"] == "managed");
    }

    void two_installations_on_two_threads_run_one_after_the_other()
    {
        Install t;
        const auto manager = t.manager();
        OCRInstallResult first;
        OCRInstallResult second;
        // Each thread writes to its own result object, and both are joined before either is read,
        // so the results need no lock.
        std::thread a([&] { first = manager->install(); });
        std::thread b([&] { second = manager->install(); });
        a.join();
        b.join();
        QVERIFY2(first.success, qPrintable(first.error.value_or(QString())));
        QVERIFY2(second.success, qPrintable(second.error.value_or(QString())));
        // The second verified the first one's downloads instead of fetching them again.
        QCOMPARE(t.server.tls_request_count(), 9);
        // Only the last activation's models remain.
        QCOMPARE(entries(QDir(t.fixture.paths.ocr_models_dir).filePath(TEST_COMMIT)).size(), 1);
    }

    void refused_operations_change_nothing()
    {
        // An empty message stands for the disk space error, whose number is worked out from the
        // manifest further down.
        struct Case {
            const char* name;
            QString mode;
            bool tesseract_on_path;
            qint64 free_space;
            bool cancel;
            QString message;
        };
        // The last case asks for "separate" without a Tesseract on the path. The manager then
        // needs an extracted runtime, and since no extractor has been set the error is the same as
        // for "force_separate".
        const std::vector<Case> cases = {
            {"no space", "separate", true, 1000, false, QString()},
            {"cancelled", "separate", true, qint64(1) << 40, true, "OCR installation was cancelled."},
            {"force_separate", "force_separate", true, qint64(1) << 40, false,
             "Portable OCR extraction is supported on Windows only."},
            {"system_update", "system_update", true, qint64(1) << 40, false,
             "System Tesseract updates are supported on Windows only."},
            {"no tesseract 5", "separate", false, qint64(1) << 40, false,
             "Portable OCR extraction is supported on Windows only."},
        };
        for (const Case& c : cases) {
            // A new Install for each case, so the request count starts at zero and no state file
            // from the case before can satisfy a check.
            Install t(c.tesseract_on_path);
            const auto manager = t.manager();
            manager->set_free_space_reader([&](const QString&) { return std::optional<qint64>(c.free_space); });
            // Compared byte for byte at the end, final newline included, so even rewriting the
            // same record in another layout would be noticed.
            const QByteArray previous = "{\"schema_version\": 1, \"source\": \"managed\"}\n";
            write_bytes(t.fixture.paths.ocr_active_path, previous);
            QString expected = c.message;
            // The message says MB but counts units of 1048576 bytes, rounded to a whole number:
            // 10485760 bytes would read as "10 MB".
            if (expected.isEmpty())
                expected = QStringLiteral("Not enough disk space for OCR (%1 MB required).")
                               .arg(QString::number(double(t.fixture.manifest.model_download_bytes() + 45) / 1048576.0, 'f', 0));
            // The predicate gives the same answer for the whole run, so a cancelled case is
            // already cancelled when it is first asked.
            const OCRInstallResult result = manager->install(c.mode, {}, [&] { return c.cancel; });
            QVERIFY2(!result.success, c.name);
            QCOMPARE(result.cancelled, c.cancel);
            QCOMPARE(result.error.value_or(QString()), expected);
            // The message is carried twice, by the result and by the status inside it, and both
            // have to agree.
            QCOMPARE(result.status.last_error.value_or(QString()), expected);
            QVERIFY(result.status.state == (c.cancel ? OCRInstallState::CANCELLED : OCRInstallState::FAILED));
            const Json state = read_json(t.fixture.paths.ocr_state_path);
            QVERIFY2(state["state"] == (c.cancel ? "cancelled" : "failed"), c.name);
            // A cancellation's message is reported once, by the result's own probe.
            if (!c.cancel)
                QCOMPARE(QString::fromStdString(state["error"].get<std::string>()), expected);
            // The refusal must come before the first download, not after part of the data has been
            // fetched.
            QVERIFY2(t.server.tls_request_count() == 0, c.name);
            QCOMPARE(file_bytes(t.fixture.paths.ocr_active_path), previous);
            QVERIFY(entries(t.fixture.paths.ocr_staging_dir).isEmpty());
            QVERIFY(!QFileInfo::exists(t.fixture.paths.ocr_lock_path));
        }

        // With the pinned values the need is 253 MiB.
        OcrFixture pinned;
        // Free space of 0 stops this installation at the space check, so the real download
        // addresses of the pinned manifest are not contacted.
        pinned.manifest = OCRInstallManifest::pinned();
        auto manager = pinned.manager();
        manager->set_free_space_reader([](const QString&) { return std::optional<qint64>(0); });
        QCOMPARE(manager->install().error.value_or(QString()),
                 QStringLiteral("Not enough disk space for OCR (253 MB required)."));
        // An empty optional means that the free space could not be read. It is refused with a
        // message of its own and taken neither as zero nor as enough.
        manager->set_free_space_reader([](const QString&) { return std::optional<qint64>(); });
        QCOMPARE(manager->install().error.value_or(QString()), QStringLiteral("OCR storage could not be checked."));
    }

    void managed_runtime_through_the_extractor_and_its_repair()
    {
        // With no Tesseract on the path the runtime has to come out of the extractor. WRAPPER
        // makes that runtime answer the health check with real models.
        Install t(false, WRAPPER);
        const auto manager = t.manager();
        auto extractor = std::make_shared<FakeExtractor>(t.fixture);
        manager->set_portable_extractor(extractor);
        ProgressLog log;
        const OCRInstallResult result = manager->install(QStringLiteral("separate"), log.callback(), {});
        QVERIFY2(result.success, qPrintable(result.error.value_or(QString())));
        QVERIFY(result.status.state == OCRInstallState::READY_MANAGED);
        // Just the first four entries are compared, which also shows that the runtime is finished
        // before the first model step is logged.
        QCOMPARE(log.steps.mid(0, 4), (QStringList{"extracting 0/3 Preparing the portable extractor",
                                                  "extracting 1/3 Extracting the portable OCR runtime",
                                                  "extracting 2/3 Verifying portable OCR files",
                                                  "extracting 3/3 Portable OCR runtime is ready"}));
        const OCRActiveRecord first = *read_active_record(t.fixture.paths.ocr_active_path);
        QCOMPARE(first.source, QStringLiteral("managed"));
        const QDir runtime = QFileInfo(first.executable).dir();
        // Managed runtimes lie in a folder named after the full version, with one more folder for
        // the single installation.
        QVERIFY(runtime.absolutePath().startsWith(QDir(t.fixture.paths.ocr_runtimes_dir).canonicalPath() + "/5.5.0.20241111/"));
        QVERIFY(QFileInfo::exists(runtime.filePath(QStringLiteral("runtime-manifest.json"))));
        QCOMPARE(file_bytes(runtime.filePath(QStringLiteral("tessdata/configs/own"))), QByteArray("own config"));
        // Two files are signed for a managed runtime, where the external one in the test above had
        // a single entry.
        QCOMPARE(first.signatures["runtime"].size(), size_t(2));
        QCOMPARE(manager->resolve_runtime()->source, QStringLiteral("managed"));
        // Nine models plus the installer and the 7-Zip package make 11 requests.
        QCOMPARE(t.server.tls_request_count(), 11);

        // A repair of a managed runtime builds a new one from the cached downloads; the old goes.
        const OCRInstallResult repaired = manager->repair();
        QVERIFY2(repaired.success, qPrintable(repaired.error.value_or(QString())));
        // One extraction for the installation and one for the repair, while the request count
        // stays at 11.
        QCOMPARE(extractor->runs, 2);
        QCOMPARE(t.server.tls_request_count(), 11);
        const OCRActiveRecord second = *read_active_record(t.fixture.paths.ocr_active_path);
        // The repair activates a runtime in a new folder instead of writing over the one in use,
        // so the recorded path has to change.
        QVERIFY(second.executable != first.executable);
        QCOMPARE(entries(QDir(t.fixture.paths.ocr_runtimes_dir).filePath("5.5.0.20241111")).size(), 1);

        // A runtime file with other bytes is named; a missing one means no runtime was found.
        Install bad(false, WRAPPER);
        auto broken = bad.manager();
        // Lets FakeExtractor lay out a complete runtime and then spoils one file, so the library
        // is the only difference from a good extraction.
        struct Damaging : FakeExtractor {
            using FakeExtractor::FakeExtractor;
            // Read when the extraction runs, so the test can switch from altering the library to
            // deleting it without a new extractor.
            bool drop = false;
            void extract_installer(const QString& a, const QString& b, const QString& out) override
            {
                FakeExtractor::extract_installer(a, b, out);
                const QString library = QDir(out).filePath(QStringLiteral("$APPDATA/Tesseract-OCR/libtesseract-5.dll"));
                if (drop)
                    QFile::remove(library);
                else
                    write_bytes(library, "other bytes");
            }
        };
        auto damaging = std::make_shared<Damaging>(bad.fixture);
        broken->set_portable_extractor(damaging);
        QCOMPARE(broken->install().error.value_or(QString()),
                 QStringLiteral("Portable OCR file verification failed: libtesseract-5.dll"));
        // The same manager tries again after the failure above, so this also shows that a failed
        // installation does not block the next one.
        damaging->drop = true;
        QCOMPARE(broken->install().error.value_or(QString()),
                 QStringLiteral("The extracted installer did not contain the expected runtime."));
    }

    void system_update_through_the_launcher()
    {
        struct Case {
            const char* name;
            qint64 launch_result;
            bool installs_tesseract;
            QString message;
        };
        // In these cases a launch result of 5 ends the update with an error, while 42 makes the
        // manager wait for Tesseract to turn up.
        const std::vector<Case> cases = {
            {"declined", 5, false, "The system Tesseract update was cancelled or failed."},
            {"never finishes", 42, false, "The system Tesseract update did not finish in time."},
            {"finishes", 42, true, QString()},
        };
        for (const Case& c : cases) {
            Install t(false);
            // Shared between the discovery function and the updater's hook. It starts empty, and
            // once the hook sets it the next discovery sees /usr/bin, which is how the update is
            // noticed.
            auto path = std::make_shared<std::optional<QString>>();
            auto manager = std::make_shared<OCRInstallManager>(t.fixture.paths, t.fixture.manifest, [path] {
                OCRDiscoveryEnvironment environment;
                environment.path = *path;
                return environment;
            });
            // This manager is built directly, because its discovery has to read the shared path.
            // The certificate and the free space that Install::manager() would set are therefore
            // repeated here.
            manager->set_https_client_options({t.server.ca_file()});
            manager->set_free_space_reader([](const QString&) { return std::optional<qint64>(qint64(1) << 40); });
            auto updater = std::make_shared<FakeUpdater>();
            updater->result = c.launch_result;
            if (c.installs_tesseract)
                updater->on_launch = [path] { *path = QStringLiteral("/usr/bin"); };
            manager->set_system_updater(updater);
            qint64 clock = 0;
            int sleeps = 0;
            // Sleeping only moves the clock forward, so the whole waiting time passes without any
            // real delay.
            manager->set_update_clock([&] { return clock; }, [&](int ms) { clock += ms; ++sleeps; });

            const OCRInstallResult result = manager->install(QStringLiteral("system_update"));
            // The launcher receives the downloaded file under the name given in the manifest.
            QCOMPARE(updater->launched, QDir(t.fixture.paths.ocr_downloads_dir).filePath("tesseract-setup.exe"));
            QCOMPARE(result.error.value_or(QString()), c.message);
            QCOMPARE(result.success, c.message.isEmpty());
            QCOMPARE(count_if_path(t.server, "/installer"), 1);
            // c.name is a plain char pointer, so the view is needed to compare the text and not
            // the address. The manager has to sleep exactly 180 times before it gives up.
            if (QByteArrayView(c.name) == "never finishes")
                QCOMPARE(sleeps, 180);
            if (result.success)
                QCOMPARE(result.status.runtime->source, QStringLiteral("external"));
        }
    }

    void health_check_names_missing_languages()
    {
        OcrFixture f;
        const QString tessdata = f.dir.filePath(QStringLiteral("tessdata"));
        QDir().mkpath(tessdata);
        // Links every model but two into the folder. The link carries the wanted code and its
        // target may be a copy: fra.traineddata points at deu.traineddata, and Tesseract lists it
        // as fra.
        for (const QString& code : f.manifest.model_codes())
            if (code != QLatin1String("jpn") && code != QLatin1String("osd"))
                QVERIFY(QFile::link(debian_model_for(code), QDir(tessdata).filePath(code + ".traineddata")));
        const auto manager = f.manager();
        const OCRRuntimeSelection selection{QStringLiteral("/usr/bin/tesseract"), tessdata, "5.3.0", "external"};
        // Stays empty if the check does not throw, and the comparison below then fails.
        QString message;
        try {
            manager->run_health_check(selection);
        } catch (const OCRInstallError& error) {
            message = error.message();
        }
        QCOMPARE(message, QStringLiteral("OCR language health check failed: jpn, osd"));

        // Not a 5.x runtime, and no runtime at all.
        write_script(f.dir.filePath(QStringLiteral("old")), "echo 'tesseract 4.1.1'");
        QVERIFY_THROWS_EXCEPTION(OCRInstallError, manager->run_health_check(
                                                      OCRRuntimeSelection{f.dir.filePath("old"), tessdata, "4", "external"}));
        // Without an argument the manager has to resolve the runtime itself, and this test has
        // activated none.
        try {
            manager->run_health_check();
            QFAIL("no runtime resolves");
        } catch (const OCRInstallError& error) {
            QCOMPARE(error.message(), QStringLiteral("No ready OCR runtime was found."));
        }
    }

    void removal_waits_for_no_one_while_another_process_holds_the_lock()
    {
        OcrFixture f;
        const QString models = f.model_set(QStringLiteral("op1"));
        write_bytes(QDir(f.paths.ocr_downloads_dir).filePath(QStringLiteral("eng.traineddata")), "x");
        write_bytes(f.paths.ocr_active_path, "{\"source\": \"external\"}");
        // A real process that outlives the test supplies the pid, so the lock file names an owner
        // that is still running.
        QProcess other;
        other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
        QVERIFY(other.waitForStarted());
        write_bytes(f.paths.ocr_lock_path, QByteArray("{\"pid\": ") + QByteArray::number(other.processId()) + "}");
        try {
            f.manager()->remove_managed_payload();
            QFAIL("removal went ahead");
        } catch (const OCRInstallError& error) {
            QCOMPARE(error.message(), QStringLiteral("Another OCR installation is already running."));
        }
        // The helper is stopped and waited for before the files are checked, so a failing check
        // leaves no process behind.
        other.kill();
        other.waitForFinished();
        // The record, the model set and the cached download must all survive, which shows that the
        // lock is tested before anything is deleted.
        QVERIFY(QFileInfo::exists(f.paths.ocr_active_path));
        QVERIFY(QFileInfo::exists(QDir(models).filePath(QStringLiteral("eng.traineddata"))));
        QCOMPARE(entries(f.paths.ocr_downloads_dir), QStringList{"eng.traineddata"});
    }
};

QTEST_MAIN(TestOcrInstallOperations)
#include "test_ocr_install_operations.moc"
