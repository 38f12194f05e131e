/*
 * Runs the semantic model installer end to end against a local HTTPS server that plays both the
 * model hub and its mirror, with tiny files in place of the catalogue's real ones. The fixture
 * keeps a table of bytes per path and an optional behaviour that can replace an answer, so a test
 * changes what the server says and then installs. Disk space and the clock are injected as well.
 * Results are checked on several sides: the returned status, the requests the server saw, the
 * files left on disk and the project rows in the database. init() must run before each case,
 * because installs leave models, partial downloads and state behind.
 */
#include "core/semantic_install_manager.h"
#include "core/semantic_services.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "support/https_test_server.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QStorageInfo>
#include <QTest>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <utime.h>

using namespace velmoran;
using namespace velmoran::semantic_install;
using test::TestRequest;
using test::TestResponse;

namespace {

// Start of the message that a failed health check gives. The trailing space belongs to it:
// health_check_failures also requires more text after this prefix, so a message without the cause
// does not pass.
const QString HEALTH_FAILED =
    QStringLiteral("The model was downloaded correctly but failed its local inference health check. ");

// Gives the SHA-256 as 64 upper-case hex digits, the form the artifact specs and the verification
// record use here. hub_declared_digests lowers the case before putting it in a header.
QString digest_of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toUpper());
}

// Creates missing parent folders and replaces an existing file. A failed QVERIFY or QCOMPARE
// returns from this helper only: the test is marked as failed, but its caller still runs on.
void write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty, so a missing file and an empty one look the same.
// Callers compare with non-empty bytes to tell them apart.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets access and modification time to the same moment in the past. Writing inside a folder renews
// that folder's modification time, so age it after its content is in place.
void set_age(const QString& path, qint64 seconds)
{
    const qint64 when = QDateTime::currentSecsSinceEpoch() - seconds;
    struct utimbuf times {static_cast<time_t>(when), static_cast<time_t>(when)};
    QVERIFY(::utime(QFile::encodeName(path).constData(), &times) == 0);
}

// Lists hidden entries and, through QDir::System, dangling links too, so leftovers of those kinds
// are not missed. A folder that does not exist gives an empty list as well, so a check for
// emptiness does not prove that the folder is there.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Answers a GET as a file server does: a range from its offset with 206, else the whole file.
TestResponse serve_file(const TestRequest& request, const QByteArray& bytes)
{
    // Only an open-ended range such as "bytes=1000-" counts as a range. Other forms, like
    // "bytes=0-99", fall through to the whole file.
    TestResponse response;
    const auto range = request.header("Range");
    if (range && range->startsWith("bytes=") && range->endsWith('-')) {
        // Cuts off the 6 characters of "bytes=" and the final dash. "bytes=1000-" has 11
        // characters, so mid(6, 4) gives "1000".
        const qint64 from = range->mid(6, range->size() - 7).toLongLong();
        // An offset equal to the size is already past the last byte. For a file of 5000 bytes,
        // 4999 still gives one byte and 5000 gives 416.
        if (from >= bytes.size()) {
            response.status = 416;
            return response;
        }
        response.status = 206;
        // The end in Content-Range is inclusive, hence the size minus one. Resuming a 5000-byte
        // file at 1000 answers "bytes 1000-4999/5000" with 4000 bytes of body.
        response.headers.push_back({"Content-Range", "bytes " + QByteArray::number(from) + '-'
                                                         + QByteArray::number(bytes.size() - 1) + '/'
                                                         + QByteArray::number(bytes.size())});
        response.body = bytes.mid(from);
        return response;
    }
    response.body = bytes;
    return response;
}

// The project services of the index layer as far as the installer asks them.
struct FakeServices : SemanticServices {
    // Ids of the projects whose index counts as usable. A test fills it to steer which state a
    // project gets back once its model returns.
    std::set<qint64> usable;
    // Guards invalidated, because staging_purge_spares_running_installs runs two installs on two
    // threads that share this one object.
    std::mutex mutex;
    // One entry per call, in order, so a test can check how often the installer called as well as
    // with which ids. A call without a list stays distinct from a call with an empty one.
    std::vector<std::optional<QList<qint64>>> invalidated;
    bool has_usable_index(qint64 project_id) override { return usable.count(project_id) > 0; }
    void invalidate_cached_results(const std::optional<QList<qint64>>& ids) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        invalidated.push_back(ids);
    }
};

// One call of the installer's progress callback, kept so that the order of the calls can be
// checked after the install.
struct Progress {
    QString stage;
    qint64 current;
    qint64 total;
    QString detail;
};

} // namespace

// Qt Test calls initTestCase() once, init() before each test slot and cleanupTestCase() at the
// end. The server, its routes and the paths live for the whole run, while the served bytes,
// behaviour, clock, disk space and database rows are reset by init().
class TestSemanticInstaller : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    std::unique_ptr<test::HttpsTestServer> _server;
    RuntimePaths _paths;
    std::shared_ptr<FakeServices> _services;

    // Guards _served and _behaviour, which the test changes while the server's route handlers read
    // them.
    std::mutex _mutex;
    // path -> bytes served at that path (hub and mirror alike unless a test changes one)
    std::map<QByteArray, QByteArray> _served;
    // Consulted before the file is served; an answer replaces it.
    std::function<std::optional<TestResponse>(const TestRequest&)> _behaviour;
    // What the installer is told about free space: 2^40 bytes, far above what the tiny files need,
    // so that only the disk space test meets the limit.
    qint64 _free = 1LL << 40;
    // The installer's source of seconds. Tests replace it to make a transfer look slow without
    // waiting.
    std::function<double()> _clock;

    // Builds the outside world of an installer: trust in the test server's certificate, the
    // program to run for health checks, disk space and time. Tests that need another program or
    // time-out take this and change fields before they construct the manager.
    SemanticInstallEnvironment environment()
    {
        SemanticInstallEnvironment env;
        env.https.ca_bundle_path = _server->ca_file();
        env.program = QStringLiteral(VELMORAN_TEST_BINARY);
        // This lambda and the next read the fixture's members at each call, so a later change of
        // _free or _clock also reaches a manager that already exists.
        env.free_disk_space = [this](const QString&) { return _free; };
        env.monotonic_seconds = [this] { return _clock(); };
        return env;
    }

    // Gives a new manager on each call. Two installs made through separate calls share no manager
    // object, so a resumed download has to come from what the first one left on disk.
    SemanticInstallManager manager() { return SemanticInstallManager(_paths, environment()); }

    // Path of a file at the hub, without host or query. Routes, the table of served bytes and the
    // URLs in the specs are built from this same function and mirror(), which keeps them in step.
    QString hub(SemanticModelCode code, const QString& file) const
    {
        return "/hub/" + to_string(code) + '/' + file;
    }

    QString mirror(SemanticModelCode code, const QString& file) const
    {
        return "/mirror/" + to_string(code) + '/' + file;
    }

    // Gives E5 these files (tiny ones by default), served at the hub and the mirror.
    void use_e5_files(std::vector<test::TinySemanticFile> files, bool hub_declared = false)
    {
        std::vector<SemanticArtifactSpec> artifacts;
        std::lock_guard<std::mutex> lock(_mutex);
        for (const test::TinySemanticFile& file : files) {
            const QString name = file.relative_path;
            // The order is the order of the attempts: hub first, then mirror. The download tests
            // rely on it when they match each failure to its URL. The query is not part of the
            // route, and the tests see request paths without it.
            const QStringList urls{_server->url(hub(SemanticModelCode::E5L_QINT8, name) + "?download=true"),
                                   _server->url(mirror(SemanticModelCode::E5L_QINT8, name))};
            // With hub_declared the spec carries no digest, so the installer has to learn it from
            // the hub's answer. Otherwise the digest is computed from the very bytes served, so
            // changed content still verifies after the download.
            artifacts.push_back(hub_declared
                                    ? SemanticArtifactSpec::with_hub_declared_digest(name, name, urls, file.bytes.size())
                                    : SemanticArtifactSpec(name, name, urls, file.bytes.size(), digest_of(file.bytes)));
            // Only the bytes change here, no route is added. The file names must therefore be
            // those that route_all() registered from the tiny files; a new name would have no
            // handler.
            _served[hub(SemanticModelCode::E5L_QINT8, name).toUtf8()] = file.bytes;
            _served[mirror(SemanticModelCode::E5L_QINT8, name).toUtf8()] = file.bytes;
        }
        replace_model_artifacts_for_testing(SemanticModelCode::E5L_QINT8, std::move(artifacts));
    }

    // Registers one handler per file at the hub and one at the mirror. The handlers look up bytes
    // and behaviour when a request arrives, so the routes are set up once and tests only change
    // the data behind them.
    void route_all(SemanticModelCode code)
    {
        for (const test::TinySemanticFile& file : test::tiny_semantic_files(code))
            for (const QString& path : {hub(code, file.relative_path), mirror(code, file.relative_path)}) {
                _served[path.toUtf8()] = file.bytes;
                // The key is captured by value because the loop's path is gone by the time a
                // request comes.
                _server->route(path.toUtf8(), [this, key = path.toUtf8()](const TestRequest& request) {
                    std::function<std::optional<TestResponse>(const TestRequest&)> behaviour;
                    QByteArray bytes;
                    {
                        // Copies both under the lock and uses them after it is released. A
                        // behaviour that takes its time, or that itself locks _mutex, therefore
                        // cannot block the test or deadlock.
                        std::lock_guard<std::mutex> lock(_mutex);
                        behaviour = _behaviour;
                        bytes = _served[key];
                    }
                    // An empty optional means that the behaviour has no say in this request, and
                    // the file is served as usual.
                    if (behaviour)
                        if (std::optional<TestResponse> answer = behaviour(request))
                            return *answer;
                    return serve_file(request, bytes);
                });
            }
    }

    // The GET requests of a file at the hub and the mirror since `from`.
    std::vector<TestRequest> gets(std::size_t from, const QString& file = {}) const
    {
        // `from` is the number of requests seen before the step under test, so older requests are
        // left out. HEAD requests are not counted. The slash before the name makes the whole last
        // path component match, so "a.json" does not match "/data.json".
        std::vector<TestRequest> out;
        const std::vector<TestRequest> all = _server->requests();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].method == "GET" && (file.isEmpty() || all[i].path.endsWith('/' + file.toUtf8())))
                out.push_back(all[i]);
        return out;
    }

    QString cache_dir(SemanticModelCode code) const
    {
        return _paths.semantic_downloads_dir + '/' + to_string(code) + '/' + model_spec(code).revision;
    }

    // Takes effect from the next request on. An empty function brings back plain serving.
    void set_behaviour(std::function<std::optional<TestResponse>(const TestRequest&)> behaviour)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _behaviour = std::move(behaviour);
    }

    // Reads the state straight from the database. The project must have a row, since the result is
    // used without a check for a missing one.
    QString project_state(qint64 project_id)
    {
        return DatabaseManager::connect()
            ->execute("SELECT state FROM semantic_project_state WHERE project_id = ?", {project_id})
            .fetchone()
            ->value(0)
            .toString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        _paths = get_paths();
        DatabaseManager::initialize_schema();
        // The server comes first because the artifact URLs and the routes are built from its
        // address.
        _server = std::make_unique<test::HttpsTestServer>(100000);
        test::use_tiny_semantic_artifacts(_server->url("/hub"), _server->url("/mirror"));
        route_all(SemanticModelCode::E5L_QINT8);
        route_all(SemanticModelCode::BGEM3_FP32);
        _services = std::make_shared<FakeServices>();
        // The installer finds the project services through this process-wide registration, not
        // through its constructor; cleanupTestCase() takes the fake out again.
        install_semantic_services(_services);
    }

    void cleanupTestCase() { install_semantic_services(nullptr); }

    // Runs before each test slot, and tests with several cases also call it by hand between them.
    // Anything a case sets up itself, such as a behaviour, other files or a partial file, must
    // come after this call or it is lost.
    void init()
    {
        // Needed each time, because some tests replace the E5 artifacts with other sizes, bytes or
        // digests, and that list outlives the test.
        use_e5_files(test::tiny_semantic_files(SemanticModelCode::E5L_QINT8));
        set_behaviour({});
        _free = 1LL << 40;
        // The timer is held by a shared pointer so that it lives as long as some copy of the clock
        // does; the slow transfer test keeps such a copy.
        const auto real = std::make_shared<QElapsedTimer>();
        real->start();
        _clock = [real] { return real->nsecsElapsed() / 1e9; };
        // Removes what earlier cases left on disk. A leftover partial file would turn the next
        // download into a resume, and a leftover model would make an install finish without a
        // request.
        QDir(_paths.semantic_dir).removeRecursively();
        QDir().mkpath(_paths.semantic_dir);
        for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
            forget_failed_verification(_paths, code);
        const auto db = DatabaseManager::connect();
        // Rows that name a project or a source go before the projects and sources themselves, so
        // the order also holds where foreign keys are enforced.
        db->execute("DELETE FROM semantic_source_state");
        db->execute("DELETE FROM semantic_project_state");
        db->execute("DELETE FROM project_sources");
        db->execute("DELETE FROM sources");
        db->execute("DELETE FROM projects");
        db->commit();
        _services->usable.clear();
        _services->invalidated.clear();
    }

    // Follows one model through a first install, a second install that has nothing to do, a
    // repair, and calls made while its lock is held elsewhere.
    void install_verify_repair()
    {
        SemanticInstallManager installer = manager();
        const SemanticModelSpec& spec = model_spec(SemanticModelCode::E5L_QINT8);
        std::vector<Progress> progress;
        const std::size_t before = _server->requests().size();
        SemanticInstallResult result = installer.install(
            SemanticModelCode::E5L_QINT8,
            [&](const QString& stage, qint64 current, qint64 total, const QString& detail) {
                progress.push_back({stage, current, total, detail});
            });
        QVERIFY2(result.success, qPrintable(result.error));
        QVERIFY(!result.cancelled);
        QCOMPARE(result.status.state, SemanticInstallState::READY);
        // One GET per artifact shows that no attempt was repeated and the mirror was not needed.
        QCOMPARE(gets(before).size(), spec.artifacts.size());
        // "identity" asks for the bytes without compression. Sizes, range offsets and digests all
        // refer to the plain file, so an encoded body would not fit them.
        for (const TestRequest& request : gets(before))
            QCOMPARE(request.header("Accept-Encoding"), std::optional<QByteArray>("identity"));

        // "downloading" per piece over all files, then "verifying" 0 of n and i of n.
        const qint64 n = static_cast<qint64>(spec.artifacts.size());
        // At least one download report per file, then n + 1 verifying reports. With three
        // artifacts that makes 3 + 3 + 1 = 7 as the minimum.
        QVERIFY(progress.size() >= spec.artifacts.size() + n + 1);
        const std::vector<Progress> verifying(progress.end() - (n + 1), progress.end());
        QCOMPARE(verifying[0].stage, QStringLiteral("verifying"));
        QCOMPARE(verifying[0].current, qint64(0));
        QCOMPARE(verifying[0].detail, spec.display_name);
        for (qint64 i = 1; i <= n; ++i) {
            QCOMPARE(verifying[i].current, i);
            QCOMPARE(verifying[i].total, n);
            QCOMPARE(verifying[i].detail, spec.artifacts[i - 1].filename());
        }
        // The downloaded count runs on across files instead of starting again at each one. It must
        // rise with each report and end exactly at the total size.
        qint64 last = 0;
        for (auto it = progress.begin(); it != progress.end() - (n + 1); ++it) {
            QCOMPARE(it->stage, QStringLiteral("downloading"));
            QCOMPARE(it->total, spec.download_size());
            QVERIFY(it->current > last);
            last = it->current;
        }
        QCOMPARE(last, spec.download_size());

        // In place, verified by record, staging and download cache gone.
        QVERIFY(entries(_paths.semantic_staging_dir).isEmpty());
        QVERIFY(!QFileInfo::exists(cache_dir(SemanticModelCode::E5L_QINT8)));
        QVERIFY(verification_matches(_paths, SemanticModelCode::E5L_QINT8, installer.model_path(SemanticModelCode::E5L_QINT8)));
        QCOMPARE(json::string_or(read_model_entry(_paths, SemanticModelCode::E5L_QINT8)["state"]), QStringLiteral("ready"));
        QVERIFY(installer.run_health_check(SemanticModelCode::E5L_QINT8).first);

        // A verified model installs at once; a repair downloads every file again.
        const std::size_t second = _server->requests().size();
        result = installer.install(SemanticModelCode::E5L_QINT8);
        QVERIFY(result.success);
        // Verified files are not fetched again, so the count taken at `second` still stands at
        // zero and the GETs counted below belong to the repair alone.
        QCOMPARE(gets(second).size(), std::size_t(0));
        result = installer.repair(SemanticModelCode::E5L_QINT8);
        QVERIFY2(result.success, qPrintable(result.error));
        QCOMPARE(gets(second).size(), spec.artifacts.size());
        // Only the revision folder remains beside itself, so the repair left no copy of the folder
        // it replaced.
        QCOMPARE(entries(QFileInfo(installer.model_path(SemanticModelCode::E5L_QINT8)).absolutePath()),
                 QStringList{spec.revision});

        // Another holder of the model's lock makes an install raise the busy error.
        auto lock = semantic_component_lifecycle_lock(_paths, SemanticModelCode::E5L_QINT8);
        // The lock is taken in this same process, so the checks also show that a second holder
        // within one process is turned away.
        lock.acquire();
        QVERIFY_THROWS_EXCEPTION(SemanticInstallError, installer.install(SemanticModelCode::E5L_QINT8));
        QVERIFY_THROWS_EXCEPTION(SemanticInstallError, installer.remove_model(SemanticModelCode::E5L_QINT8));
        QVERIFY_THROWS_EXCEPTION(SemanticInstallError, installer.remove_all());
        // remove_all released what it had taken before it met the held lock.
        QVERIFY(!QFileInfo::exists(_paths.semantic_lock_path));
        lock.release();
        // The refused calls above must not have left a lock of their own behind, or this would
        // still report an operation.
        QVERIFY(!semantic_component_operation_active(_paths));
    }

    void disk_space_counts_only_missing_bytes()
    {
        // The catalogue's real sizes with 500000000 bytes already in a partial file.
        std::vector<SemanticArtifactSpec> artifacts;
        // The sizes add up to 583997452 bytes. With 500000000 already present, 83997452 are
        // missing. The error below asks for 163705933, so the installer wants a reserve on top of
        // the missing bytes.
        const std::pair<const char*, qint64> sizes[] = {
            {"model_qint8_avx512_vnni.onnx", 561845741LL}, {"tokenizer.json", 17082660LL}, {"sentencepiece.bpe.model", 5069051LL}};
        // The install stops at the space check, so no file is ever compared with this digest.
        for (const auto& [name, size] : sizes)
            artifacts.emplace_back(name, name, QStringList{_server->url(QStringLiteral("/hub/x/") + name)}, size,
                                   QString(64, QLatin1Char('A')));
        replace_model_artifacts_for_testing(SemanticModelCode::E5L_QINT8, std::move(artifacts));
        QFile partial(cache_dir(SemanticModelCode::E5L_QINT8) + "/model_qint8_avx512_vnni.onnx.part");
        QDir().mkpath(cache_dir(SemanticModelCode::E5L_QINT8));
        QVERIFY(partial.open(QIODevice::WriteOnly));
        // Only the length of the partial file counts for the space check, so the file gets its
        // size without 500000000 bytes being written.
        QVERIFY(partial.resize(500000000));  // sparse
        partial.close();
        // One byte less than required, which pins down the exact limit.
        _free = 163705932;
        const std::size_t before = _server->requests().size();
        const SemanticInstallResult result = manager().install(SemanticModelCode::E5L_QINT8);
        QCOMPARE(result.error, QStringLiteral("Not enough free disk space. Required: 163705933 bytes; available: "
                                              "163705932 bytes."));
        QCOMPARE(result.status.downloaded_bytes, qint64(500000000));
        // The space check comes before the first request, so a refused install causes no traffic,
        // and the partial file still shows in the status.
        QCOMPARE(_server->requests().size(), before);
        QCOMPARE(json::string_or(read_model_entry(_paths, SemanticModelCode::E5L_QINT8)["state"]), QStringLiteral("failed"));
        QVERIFY(entries(_paths.semantic_staging_dir).isEmpty());
    }

    // Makes the first artifact fail in one way per case, at the hub and the mirror alike, and
    // checks the collected error, the reported status and what stays on disk.
    void download_failures()
    {
        const QString model_file = QStringLiteral("model_qint8_avx512_vnni.onnx");
        const QByteArray bytes = test::tiny_semantic_files(SemanticModelCode::E5L_QINT8)[0].bytes;
        const qint64 size = bytes.size();
        const QString partial_path = cache_dir(SemanticModelCode::E5L_QINT8) + '/' + model_file + ".part";
        // Wraps a behaviour so that it applies to the model file only. The other artifacts are
        // served normally, which ties the failure to that one file.
        const auto for_model = [model_file](std::function<std::optional<TestResponse>(const TestRequest&)> f) {
            return [model_file, f](const TestRequest& r) -> std::optional<TestResponse> {
                if (!r.path.endsWith(model_file.toUtf8()))
                    return std::nullopt;
                return f(r);
            };
        };
        struct Case {
            const char* name;
            std::function<std::optional<TestResponse>(const TestRequest&)> behaviour;
            QString failure;  // each attempt's error
        };
        const Case cases[] = {
            {"wrong length", for_model([&](const TestRequest&) {
                 TestResponse r;
                 r.body = bytes.left(size - 1);
                 // The header alone already contradicts the spec's size, so this is refused for
                 // its announced length.
                 r.headers.push_back({"Content-Length", QByteArray::number(size - 1)});
                 return std::optional(r);
             }),
             "Unexpected Content-Length."},
            {"too long", for_model([&](const TestRequest&) {
                 TestResponse r;
                 r.body = bytes + "extra";
                 // With this framing the body ends when the connection closes and no length is
                 // announced. The surplus can only be noticed by counting the bytes.
                 r.framing = TestResponse::Framing::Close;
                 return std::optional(r);
             }),
             "Download exceeded its manifest size."},
            {"short", for_model([&](const TestRequest&) {
                 TestResponse r;
                 // The partial file makes later attempts ask for a range, but this answer is a
                 // whole response again and so rewrites the file. Each attempt therefore ends at
                 // the same count: for a size of 5000, 4990/5000 all four times.
                 r.body = bytes.left(size - 10);
                 r.framing = TestResponse::Framing::Close;
                 return std::optional(r);
             }),
             QStringLiteral("Incomplete download (%1/%2 bytes).").arg(size - 10).arg(size)},
            {"other bytes", for_model([&](const TestRequest&) {
                 TestResponse r;
                 // The size is right, so only the digest can tell that the content is wrong.
                 r.body = QByteArray(size, 'z');
                 return std::optional(r);
             }),
             "SHA-256 or size mismatch"},
            {"error status", for_model([&](const TestRequest&) { return std::optional(TestResponse::text("no", 503)); }),
             "503"},
        };
        for (const Case& c : cases) {
            // Qt Test calls init() only once for this slot, so each case resets by hand; the
            // behaviour is set afterwards because init() clears it.
            init();
            set_behaviour(c.behaviour);
            const SemanticInstallResult result = manager().install(SemanticModelCode::E5L_QINT8);
            QVERIFY2(!result.success && !result.cancelled, c.name);
            QVERIFY2(result.error.startsWith("All download sources failed for " + model_file + ": "), qPrintable(result.error));
            // Skips the common prefix up to its first colon and space, then splits the list of
            // attempts. The URLs hold colons too, but none followed by a space.
            const QStringList failures = result.error.mid(result.error.indexOf(": ") + 2).split(" | ");
            QCOMPARE(failures.size(), 4);
            const QStringList urls = model_spec(SemanticModelCode::E5L_QINT8).artifacts[0].urls();
            // Two URLs with two attempts each make four failures. i / 2 gives 0, 0, 1, 1: the hub
            // twice, then the mirror twice.
            for (int i = 0; i < 4; ++i) {
                QVERIFY2(failures[i].startsWith(urls[i / 2] + ": "), qPrintable(failures[i]));
                QVERIFY2(failures[i].contains(c.failure), qPrintable(failures[i]));
            }
            QCOMPARE(result.status.state, SemanticInstallState::MISSING);
            QCOMPARE(result.status.last_error, result.error);
            QVERIFY(entries(_paths.semantic_staging_dir).isEmpty());
            // A digest mismatch deletes the partial file; the other failures keep it for a resume.
            if (QString(c.name) == "other bytes" || QString(c.name) == "error status")
                QVERIFY2(!QFileInfo::exists(partial_path), c.name);
        }
    }

    // Goes through the ways a partial file can meet the server's answer. Most steps start with
    // init(); the redirect step does not, because it carries on with the partial file of the step
    // before.
    void resumes_and_restarts()
    {
        const QString model_file = QStringLiteral("model_qint8_avx512_vnni.onnx");
        const QByteArray bytes = test::tiny_semantic_files(SemanticModelCode::E5L_QINT8)[0].bytes;
        const QString partial_path = cache_dir(SemanticModelCode::E5L_QINT8) + '/' + model_file + ".part";
        const auto is_model = [model_file](const TestRequest& r) { return r.path.endsWith(model_file.toUtf8()); };

        // A 200 answer to a range request rewrites the file from its start.
        write(partial_path, QByteArray(1000, 'g'));
        // The lambda refers to locals of this test. That holds because the next init() drops it
        // before another test sends a request.
        set_behaviour([&](const TestRequest& r) -> std::optional<TestResponse> {
            if (!is_model(r))
                return std::nullopt;
            TestResponse whole;
            whole.body = bytes;
            return whole;
        });
        std::size_t before = _server->requests().size();
        SemanticInstallResult result = manager().install(SemanticModelCode::E5L_QINT8);
        // Success proves the rewrite: had the body been added after the 1000 bytes of 'g', size
        // and digest would both be wrong.
        QVERIFY2(result.success, qPrintable(result.error));
        QCOMPARE(gets(before, model_file).at(0).header("Range"), std::optional<QByteArray>("bytes=1000-"));

        // A 206 starting elsewhere fails every attempt and keeps the partial file.
        init();
        write(partial_path, bytes.left(1000));
        set_behaviour([&](const TestRequest& r) -> std::optional<TestResponse> {
            if (!is_model(r))
                return std::nullopt;
            TestResponse part;
            part.status = 206;
            // The request asks for the bytes from 1000 on, but this answer claims to start at 0.
            // Appending it would put the bytes in the wrong place.
            part.headers.push_back({"Content-Range", "bytes 0-" + QByteArray::number(bytes.size() - 1) + '/'
                                                         + QByteArray::number(bytes.size())});
            part.body = bytes;
            return part;
        });
        result = manager().install(SemanticModelCode::E5L_QINT8);
        QVERIFY(result.error.contains("Invalid range response."));
        // The range is checked before anything is written, so the bytes already on disk survive
        // the failed attempts.
        QCOMPARE(read_all(partial_path), bytes.left(1000));

        // A plain-HTTP redirect at the hub is refused without a plain request; after two failed
        // attempts the mirror resumes the same partial file.
        set_behaviour([&](const TestRequest& r) -> std::optional<TestResponse> {
            if (!is_model(r) || !r.path.startsWith("/hub/"))
                return std::nullopt;
            return TestResponse::redirect(_server->plain_url("/plain").toUtf8());
        });
        before = _server->requests().size();
        result = manager().install(SemanticModelCode::E5L_QINT8);
        QVERIFY2(result.success, qPrintable(result.error));
        QCOMPARE(_server->plain_request_count(), 0);
        const std::vector<TestRequest> model_gets = gets(before, model_file);
        // Two refused attempts at the hub and one good one at the mirror. The other artifacts are
        // left out by the file name.
        QCOMPARE(model_gets.size(), std::size_t(3));
        QVERIFY(model_gets[0].path.startsWith("/hub/") && model_gets[1].path.startsWith("/hub/"));
        QVERIFY(model_gets[2].path.startsWith("/mirror/"));
        QCOMPARE(model_gets[2].header("Range"), std::optional<QByteArray>("bytes=1000-"));

        // A partial file that already holds the whole artifact installs without a request.
        init();
        write(partial_path, bytes);
        before = _server->requests().size();
        result = manager().install(SemanticModelCode::E5L_QINT8);
        QVERIFY2(result.success, qPrintable(result.error));
        // Only the model file needs no GET; the remaining artifacts were not in the cache and are
        // still downloaded.
        QCOMPARE(gets(before, model_file).size(), std::size_t(0));

        // A full-size partial of other bytes is deleted and fetched again from 0.
        init();
        // The length matches, so a check by size alone would accept this file; its digest has to
        // be read as well.
        write(partial_path, QByteArray(bytes.size(), 'q'));
        before = _server->requests().size();
        result = manager().install(SemanticModelCode::E5L_QINT8);
        QVERIFY2(result.success, qPrintable(result.error));
        QCOMPARE(gets(before, model_file).size(), std::size_t(1));
        QVERIFY(!gets(before, model_file)[0].header("Range"));

        // A 416 to a range request deletes the partial file, so the next attempt starts at 0.
        init();
        write(partial_path, bytes.left(500));
        // Atomic because the server's handler counts while the test waits in install().
        std::atomic<int> ranges{0};
        set_behaviour([&](const TestRequest& r) -> std::optional<TestResponse> {
            // Refuses range requests only. The retry without a Range header falls through and gets
            // the whole file.
            if (!is_model(r) || !r.header("Range"))
                return std::nullopt;
            ++ranges;
            TestResponse refused;
            refused.status = 416;
            return refused;
        });
        before = _server->requests().size();
        result = manager().install(SemanticModelCode::E5L_QINT8);
        QVERIFY2(result.success, qPrintable(result.error));
        QCOMPARE(ranges.load(), 1);
        // One refused range request and one full download. A third GET would mean that the partial
        // file had survived the 416.
        QCOMPARE(gets(before, model_file).size(), std::size_t(2));
    }

    // Checks the rule on minimum speed with a faked clock: each attempt is cut off after 30
    // simulated seconds, yet its bytes count for the next one.
    void slow_transfer_fails_and_resumes()
    {
        // A file large enough that four slow attempts cannot finish it.
        std::vector<test::TinySemanticFile> files = test::tiny_semantic_files(SemanticModelCode::E5L_QINT8);
        files[2].bytes = QByteArray(4000000, 's');
        // Every seventh byte gets a value that depends on its position, and the pattern repeats
        // only after 7 × 251 = 1757 bytes. A piece stored at a wrong offset would therefore
        // normally spoil the digest, which equal bytes would not.
        for (int i = 0; i < files[2].bytes.size(); i += 7)
            files[2].bytes[i] = char(i % 251);
        use_e5_files(files);
        const QString name = files[2].relative_path;
        const QByteArray big = files[2].bytes;
        // The slow clock advances by the time 30000 bytes per second take for each piece.
        auto slow = std::make_shared<std::atomic<bool>>(true);
        auto ticks = std::make_shared<std::atomic<qint64>>(0);
        const auto real = _clock;
        // Each reading moves time on by 16384 / 30000, about 0.546 s. With one reading per piece,
        // 55 pieces pass 30 s (30.04), which is 901120 bytes.
        _clock = [slow, ticks, real] { return slow->load() ? double(++*ticks) * 16384.0 / 30000.0 : real(); };
        set_behaviour([&](const TestRequest& r) -> std::optional<TestResponse> {
            if (!r.path.endsWith(name.toUtf8()))
                return std::nullopt;
            // Goes through serve_file() so that ranges are honoured; otherwise each attempt would
            // start from zero and the offsets below would not grow.
            TestResponse trickle = serve_file(r, big);
            trickle.piece_size = 16384;
            trickle.piece_interval = std::chrono::milliseconds(1);
            return trickle;
        });
        std::size_t before = _server->requests().size();
        SemanticInstallResult result = manager().install(SemanticModelCode::E5L_QINT8);
        // Two attempts at each of the two URLs, each ended by the speed rule.
        QCOMPARE(result.error.count(QStringLiteral("Download throughput stayed below the safe minimum.")), 4);
        // Each attempt stopped once 30 s had passed and the next one resumed where it stopped.
        std::vector<TestRequest> requests = gets(before, name);
        QCOMPARE(requests.size(), std::size_t(4));
        qint64 previous = 0;
        for (std::size_t i = 1; i < requests.size(); ++i) {
            const QByteArray range = requests[i].header("Range").value_or(QByteArray());
            QVERIFY2(range.startsWith("bytes="), range.constData());
            const qint64 from = range.mid(6, range.size() - 7).toLongLong();
            // The upper limit is 30 s at 30000 bytes per second plus one piece, 916384 bytes. Four
            // such attempts reach at most 3665536 of the 4000000, so the file stays unfinished.
            // The lower limit leaves room for more clock readings: two per piece would still give
            // about 450000 bytes.
            QVERIFY2(from - previous > 400000 && from - previous <= 30 * 30000 + 16384, range.constData());
            previous = from;
        }
        const qint64 partial = QFileInfo(cache_dir(SemanticModelCode::E5L_QINT8) + '/' + name + ".part").size();
        QVERIFY(partial > previous);

        // At full speed the next install resumes the same partial file and completes.
        *slow = false;
        before = _server->requests().size();
        result = manager().install(SemanticModelCode::E5L_QINT8);
        QVERIFY2(result.success, qPrintable(result.error));
        requests = gets(before, name);
        QCOMPARE(requests.size(), std::size_t(1));
        // The one request starts exactly at the size of the partial file, so nothing is fetched
        // twice and nothing is left out.
        QCOMPARE(requests[0].header("Range"), std::optional("bytes=" + QByteArray::number(partial) + '-'));
    }

    // Cancels from inside the progress callback once some bytes have arrived. That makes it a
    // cancel in mid-download, with a partial file to keep.
    void cancelled_first_install()
    {
        std::atomic<bool> cancel{false};
        SemanticInstallManager installer = manager();
        const SemanticInstallResult result = installer.install(
            SemanticModelCode::E5L_QINT8,
            [&](const QString& stage, qint64 current, qint64, const QString&) {
                if (stage == "downloading" && current > 0)
                    cancel = true;
            },
            [&] { return cancel.load(); });
        QVERIFY(!result.success);
        QVERIFY(result.cancelled);
        QCOMPARE(result.error, SEMANTIC_INSTALL_CANCELLED_MESSAGE);
        // The probe is a separate call, so the message it returns must have been recorded by the
        // install and not just handed back.
        const SemanticModelStatus status = installer.probe(SemanticModelCode::E5L_QINT8);
        QCOMPARE(status.state, SemanticInstallState::MISSING);
        QCOMPARE(status.last_error, SEMANTIC_INSTALL_CANCELLED_MESSAGE);
        QVERIFY(status.downloaded_bytes > 0);
        QCOMPARE(status.downloaded_bytes, cached_download_bytes(_paths, SemanticModelCode::E5L_QINT8));
        // The stored state says "cancelled" while the probe reports MISSING: the record tells how
        // the last run ended, the probe what is usable now.
        QCOMPARE(json::string_or(read_model_entry(_paths, SemanticModelCode::E5L_QINT8)["state"]), QStringLiteral("cancelled"));
        QVERIFY(entries(_paths.semantic_staging_dir).isEmpty());
    }

    // Covers two ways to fail after a good download: a model that the real program cannot load,
    // and a program that does not answer in time.
    void health_check_failures()
    {
        // A model that yields non-finite values, and a program that hangs past the time-out.
        std::vector<test::TinySemanticFile> poisoned = test::tiny_semantic_files(SemanticModelCode::E5L_QINT8);
        QTemporaryDir scripts;
        const QString hang = scripts.filePath("hang.sh");
        write(hang, "#!/bin/sh\nsleep 30\n");
        // The script has to be executable, or the check would fail at its start instead of running
        // into the time-out.
        QFile::setPermissions(hang, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        struct Case {
            QString program;
            int timeout_ms;
            // Compared only for the hanging script. For the real program the test asks just for
            // some text after the common prefix.
            QString details;
        };
        const Case cases[] = {
            {QStringLiteral(VELMORAN_TEST_BINARY), 180000, QStringLiteral("\"ok\"")},
            {hang, 500, QStringLiteral("did not finish")},
        };
        for (const Case& c : cases) {
            init();
            SemanticInstallEnvironment env = environment();
            env.program = c.program;
            env.health_check_timeout_ms = c.timeout_ms;
            // The real program fails only on a broken graph: a truncated copy of the tokenizer.
            if (c.program == QStringLiteral(VELMORAN_TEST_BINARY)) {
                std::vector<test::TinySemanticFile> broken = poisoned;
                // Valid JSON, but no tokenizer. use_e5_files() computes size and digest from these
                // bytes, so the download verifies and only the health check can object.
                broken[1].bytes = "{\"not\": \"a tokenizer\"}";
                use_e5_files(broken);
            }
            SemanticInstallManager installer(_paths, env);
            const SemanticInstallResult result = installer.install(SemanticModelCode::E5L_QINT8);
            QVERIFY2(result.error.startsWith(HEALTH_FAILED), qPrintable(result.error));
            QVERIFY2(result.error.size() > HEALTH_FAILED.size(), qPrintable(result.error));
            if (c.program != QStringLiteral(VELMORAN_TEST_BINARY))
                QVERIFY2(result.error.contains(c.details), qPrintable(result.error));
            QCOMPARE(result.status.state, SemanticInstallState::MISSING);
            // The staging folder goes even though the downloads stay, so a later attempt starts
            // with a new one.
            QVERIFY(entries(_paths.semantic_staging_dir).isEmpty());
            // The downloads stay for the next attempt.
            QCOMPARE(cached_download_bytes(_paths, SemanticModelCode::E5L_QINT8),
                     model_spec(SemanticModelCode::E5L_QINT8).download_size());
        }
    }

    void failed_swap_puts_the_previous_folder_back()
    {
        // Models on another file system than staging: the final rename cannot work.
        if (!QFileInfo(QStringLiteral("/dev/shm")).isDir()
            || QStorageInfo(QStringLiteral("/dev/shm")).device() == QStorageInfo(_paths.semantic_dir).device())
            QSKIP("no second file system for the models folder");
        // Lies on another device than the staging folder. A rename cannot cross file systems, so
        // the last step of the install fails after everything before it has worked.
        QTemporaryDir elsewhere(QStringLiteral("/dev/shm/velmoran-models-XXXXXX"));
        // Only the models folder moves. Staging and downloads stay under _paths, which is what
        // puts the two ends of the rename on different devices.
        RuntimePaths paths = _paths;
        paths.semantic_models_dir = elsewhere.path();
        test::install_tiny_semantic_models(paths, {SemanticModelCode::E5L_QINT8});
        SemanticInstallManager installer(paths, environment());
        const QString target = installer.model_path(SemanticModelCode::E5L_QINT8);
        // The marker is not part of the model. Finding it afterwards proves that the old folder
        // itself came back, not a fresh copy with the same files.
        write(target + "/marker", "previous");
        const SemanticInstallResult result = installer.repair(SemanticModelCode::E5L_QINT8);
        QVERIFY(!result.success);
        QCOMPARE(read_all(target + "/marker"), QByteArray("previous"));
        // The folder that was set aside must not stay next to the restored one.
        QCOMPARE(entries(QFileInfo(target).absolutePath()), QStringList{model_spec(SemanticModelCode::E5L_QINT8).revision});
        QVERIFY(entries(_paths.semantic_staging_dir).isEmpty());
    }

    // Checks that cleaning up abandoned staging folders goes by age and owner together: old and
    // ownerless folders are removed, while one in use survives even when it looks old.
    void staging_purge_spares_running_installs()
    {
        // An abandoned folder without an owner record and one of a dead owner go; young ones stay.
        const QString orphan = _paths.semantic_staging_dir + "/0123456789abcdef0123456789abcdef";
        const QString dead = _paths.semantic_staging_dir + "/fedcba9876543210fedcba9876543210";
        const QString young = _paths.semantic_staging_dir + "/00000000000000000000000000000000";
        write(orphan + "/model/x", "x");
        // Linux process ids end far below 999999999, so no running process can have this one.
        write(dead + "/owner.json", "{\"pid\": 999999999, \"model_code\": \"E5L_QINT8\"}");
        write(young + "/model/x", "x");
        // Ages the folder after its content was written. Only the top folder is changed; the file
        // inside keeps its new time.
        set_age(orphan, 10900);
        set_age(dead, 10900);

        // Two installs of different models on two threads: the second starts while the first's
        // staging folder is older than the stale age, and both succeed.
        SemanticInstallManager installer = manager();
        std::atomic<bool> second_done{false};
        SemanticInstallResult second;
        bool aged = false;
        const SemanticInstallResult first = installer.install(
            SemanticModelCode::E5L_QINT8, [&](const QString&, qint64, qint64, const QString&) {
                // The callback comes many times during the install; the second install is to start
                // only once.
                if (aged)
                    return;
                aged = true;
                // Makes the first install's own staging folder look as old as the abandoned ones.
                // From here only its living owner speaks for it.
                for (const QString& name : entries(_paths.semantic_staging_dir))
                    if (name != "00000000000000000000000000000000")
                        set_age(_paths.semantic_staging_dir + '/' + name, 10900);
                std::thread other([&] {
                    // Uses another model because the lock is held per model; the same model would
                    // be refused as busy.
                    second = manager().install(SemanticModelCode::BGEM3_FP32);
                    second_done = true;
                });
                // Waiting here holds the first install in mid-download while the second runs from
                // start to end. It also makes `second` readable afterwards without a lock.
                other.join();
            });
        QVERIFY(second_done);
        QVERIFY2(first.success, qPrintable(first.error));
        QVERIFY2(second.success, qPrintable(second.error));
        QCOMPARE(entries(_paths.semantic_staging_dir), QStringList{"00000000000000000000000000000000"});
    }

    // Covers artifacts whose digest is not in the catalogue but comes from the hub's answer to a
    // HEAD request. The digest decides even when the bytes come from the mirror.
    void hub_declared_digests()
    {
        const std::vector<test::TinySemanticFile> files = test::tiny_semantic_files(SemanticModelCode::E5L_QINT8);
        std::map<QByteArray, QByteArray> declared;
        std::map<QByteArray, qint64> sizes;
        for (const test::TinySemanticFile& file : files) {
            declared[file.relative_path.toUtf8()] = digest_of(file.bytes).toLower().toUtf8();
            sizes[file.relative_path.toUtf8()] = file.bytes.size();
        }
        struct Case {
            const char* name;
            // Builds the header value from the right digest. The cases send it both quoted and
            // bare, and one sends 40 of its 64 digits, which counts as no checksum.
            std::function<QByteArray(const QByteArray& digest)> header;  // empty: none sent
            bool mirror_other_bytes;
            QString error;
            bool hub_fails = false;
        };
        // A file without a verified digest is refused, and the one message says why.
        const Case cases[] = {
            {"declared", [](const QByteArray& d) { return '"' + d + '"'; }, false, {}},
            {"none", {}, false,
             "Verification failed for model_qint8_avx512_vnni.onnx: the model hub declared no checksum for it."},
            {"malformed", [](const QByteArray& d) { return d.left(40); }, false,
             "Verification failed for model_qint8_avx512_vnni.onnx: the model hub declared no checksum for it."},
            {"hub unreachable", [](const QByteArray& d) { return d; }, false,
             "Verification failed for model_qint8_avx512_vnni.onnx: the model hub's checksum could not be read (",
             true},
            {"mirror differs", [](const QByteArray& d) { return d; }, true, "SHA-256 or size mismatch"},
        };
        for (const Case& c : cases) {
            init();
            // Must follow init(), which puts back the artifacts with fixed digests.
            use_e5_files(files, true);
            const auto header = c.header;
            const bool other = c.mirror_other_bytes;
            const bool hub_fails = c.hub_fails;
            set_behaviour([&, header, other, hub_fails](const TestRequest& r) -> std::optional<TestResponse> {
                const QByteArray name = r.path.mid(r.path.lastIndexOf('/') + 1);
                if (r.method == "HEAD" && hub_fails)
                    return TestResponse::text("unavailable", 503);
                if (r.method == "HEAD") {
                    // As the hub does: the declaration on the redirect to the storage, whose
                    // answer declares the file's length.
                    if (r.path.startsWith("/mirror/")) {
                        TestResponse head;
                        head.headers.push_back({"Content-Length", QByteArray::number(sizes[name])});
                        return head;
                    }
                    // Sends the client to the same file under /mirror/. The digest is on this
                    // redirect only, so a client that looks just at the final answer would miss
                    // it.
                    TestResponse moved = TestResponse::redirect(_server->url(QString::fromUtf8(r.path).replace("/hub/", "/mirror/")).toUtf8());
                    if (header)
                        moved.headers.push_back({"X-Linked-Etag", header(declared[name])});
                    return moved;
                }
                if (!other)
                    return std::nullopt;
                // With the hub failing for GET, the bytes have to come from the mirror, while the
                // digest was still declared by the hub.
                if (r.path.startsWith("/hub/"))
                    return TestResponse::text("gone", 500);
                TestResponse wrong;
                for (const test::TinySemanticFile& file : files)
                    if (file.relative_path.toUtf8() == name)
                        wrong.body = QByteArray(file.bytes.size(), 'w');
                return wrong;
            });
            const std::size_t before = _server->requests().size();
            SemanticInstallManager installer = manager();
            const SemanticInstallResult result = installer.install(SemanticModelCode::E5L_QINT8);
            if (c.error.isEmpty()) {
                QVERIFY2(result.success, qPrintable(result.error));
                const json::Json recorded = read_verification(_paths, SemanticModelCode::E5L_QINT8)["files"];
                // The record holds the digest taken over from the hub, in upper case although the
                // header sent it in lower case.
                QCOMPARE(json::string_or(recorded["tokenizer.json"]["sha256"]), digest_of(files[1].bytes));
                // Later probes trust the digests the install checked.
                forget_failed_verification(_paths, SemanticModelCode::E5L_QINT8);
                QCOMPARE(installer.probe(SemanticModelCode::E5L_QINT8).state, SemanticInstallState::READY);
                continue;
            }
            QVERIFY2(result.error.contains(c.error), qPrintable(result.error));
            QCOMPARE(json::string_or(read_model_entry(_paths, SemanticModelCode::E5L_QINT8)["state"]), QStringLiteral("failed"));
            // Without a usable checksum no GET is sent at all: the digest is settled before the
            // download starts. When the mirror differs, files have been requested, so that case is
            // left out.
            if (!c.mirror_other_bytes)
                QCOMPARE(gets(before).size(), std::size_t(0));
        }
    }

    // Follows the project rows while a model is removed, installed again and finally removed with
    // everything else. Each of the six projects stands for a different starting point.
    void project_states_follow_the_model()
    {
        const auto db = DatabaseManager::connect();
        db->execute("INSERT INTO projects (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e'), (6, 'f')");
        db->execute("INSERT INTO sources (id, file_path, source_type) VALUES (1, '/1.pdf', 'book'), (2, '/2.pdf', 'book')");
        db->execute("INSERT INTO project_sources (id, project_id, source_id) VALUES (1, 1, 1), (2, 2, 2)");
        db->execute("INSERT INTO semantic_project_state (project_id, enabled, model_code, state, source_count, "
                    "indexed_source_count, chunk_count) VALUES "
                    "(1, 1, 'E5L_QINT8', 'ready', 1, 1, 10), (2, 1, 'E5L_QINT8', 'partial', 1, 1, 4), "
                    "(3, 1, 'E5L_QINT8', 'ready', 1, 1, 5), (4, 1, 'E5L_QINT8', 'failed', 1, 0, 0), "
                    "(5, 0, 'E5L_QINT8', 'disabled', 2, 0, 0), (6, 1, 'BGEM3_FP32', 'ready', 1, 1, 3)");
        const QString revision = model_spec(SemanticModelCode::E5L_QINT8).revision;
        db->execute("INSERT INTO semantic_source_state (project_source_id, model_code, model_revision, state, chunk_count) "
                    "VALUES (1, 'E5L_QINT8', ?, 'ready', 10), (2, 'E5L_QINT8', ?, 'partial', 4)",
                    {revision, revision});
        db->commit();
        test::install_tiny_semantic_models(_paths);
        // Projects 1 and 2 have a usable index and a source row of the current revision. Projects
        // 3 and 4 have neither, which decides what they get back below.
        _services->usable = {1, 2};

        SemanticInstallManager installer = manager();
        installer.remove_model(SemanticModelCode::E5L_QINT8);
        QVERIFY(!QFileInfo::exists(_paths.semantic_models_dir + "/E5L_QINT8"));
        QVERIFY(read_verification(_paths, SemanticModelCode::E5L_QINT8).empty());
        QCOMPARE(installer.probe(SemanticModelCode::E5L_QINT8).state, SemanticInstallState::MISSING);
        // Whatever their state was, enabled projects of the removed model lose it. Project 5 is
        // disabled and project 6 uses the other model, so both stay as they were.
        for (qint64 id : {1, 2, 3, 4})
            QCOMPARE(project_state(id), QStringLiteral("component_missing"));
        QCOMPARE(project_state(5), QStringLiteral("disabled"));
        QCOMPARE(project_state(6), QStringLiteral("ready"));

        // Drops calls recorded up to now, so the count below belongs to the install alone.
        _services->invalidated.clear();
        const SemanticInstallResult result = installer.install(SemanticModelCode::E5L_QINT8);
        QVERIFY2(result.success, qPrintable(result.error));
        // 1 and 2 return to what their sources say. 3 had indexed content but no usable index, so
        // it is stale; 4 had never indexed a source, so it is not built.
        const std::pair<qint64, const char*> restored[] = {
            {1, "ready"}, {2, "partial"}, {3, "stale"}, {4, "not_built"}, {5, "disabled"}, {6, "ready"}};
        for (const auto& [id, state] : restored)
            QCOMPARE(project_state(id), QString::fromLatin1(state));
        // One call covers the four projects together, and it names neither the disabled project
        // nor the one with the other model.
        QCOMPARE(_services->invalidated.size(), std::size_t(1));
        QCOMPARE(_services->invalidated[0], std::optional(QList<qint64>{1, 2, 3, 4}));

        // Removing everything: enabled projects lose their component, the others are disabled.
        write(_paths.semantic_indexes_dir + "/1/E5L_QINT8/manifest.json", "{}");
        // A leftover in the download and staging folders, so that the checks for emptiness below
        // have something to prove there.
        write(cache_dir(SemanticModelCode::BGEM3_FP32) + "/model.onnx.part", "x");
        write(_paths.semantic_staging_dir + "/0123456789abcdef0123456789abcdef/model/x", "x");
        installer.remove_all();
        for (const QString& folder : {_paths.semantic_models_dir, _paths.semantic_indexes_dir,
                                      _paths.semantic_downloads_dir, _paths.semantic_staging_dir}) {
            // The folders themselves stay and only their content goes. The check that they exist
            // matters because entries() is empty for a missing folder too.
            QVERIFY(QFileInfo(folder).isDir());
            QVERIFY(entries(folder).isEmpty());
        }
        QVERIFY(!QFileInfo::exists(_paths.semantic_state_path));
        QCOMPARE(db->execute("SELECT COUNT(*) FROM semantic_source_state").fetchone()->value(0).toLongLong(), qint64(0));
        for (const Row& row : db->execute("SELECT project_id, state, source_count, indexed_source_count, chunk_count "
                                          "FROM semantic_project_state")
                                  .fetchall()) {
            // This time project 6 is hit as well, since its model is gone too. Only the disabled
            // project keeps its state.
            QCOMPARE(row["state"].toString(),
                     row["project_id"].toLongLong() == 5 ? QStringLiteral("disabled") : QStringLiteral("component_missing"));
            // The counts are not negative, so a sum of zero means that each of them is zero.
            QCOMPARE(row["source_count"].toLongLong() + row["indexed_source_count"].toLongLong()
                         + row["chunk_count"].toLongLong(),
                     qint64(0));
        }
        QCOMPARE(installer.probe(SemanticModelCode::BGEM3_FP32).state, SemanticInstallState::MISSING);
    }

    void tiny_models_fixture_is_ready()
    {
        test::install_tiny_semantic_models(_paths);
        SemanticInstallManager installer = manager();
        // Taken after the fixture is installed. The equal value at the end shows that probing and
        // health checks rely on the stored record and do not hash the files again.
        const qint64 before = hashed_bytes();
        for (const SemanticModelStatus& status : installer.probe_all()) {
            QCOMPARE(status.state, SemanticInstallState::READY);
            const auto [ok, details] = installer.run_health_check(status.code);
            QVERIFY2(ok, qPrintable(details));
            QVERIFY(details.contains(model_spec(status.code).revision));
        }
        QCOMPARE(hashed_bytes(), before);

        // A client on the default storage starts a real worker on the installed stand-in.
        SemanticWorkerClientEnvironment env;
        env.program = QStringLiteral(VELMORAN_TEST_BINARY);
        SemanticWorkerClient client(SemanticModelCode::E5L_QINT8, {}, 1, SemanticWorkerClient::DEFAULT_TIMEOUT_MS, {}, env);
        const auto vectors = client.embed({QStringLiteral("alpha beta")});
        QCOMPARE(vectors.size(), std::size_t(1));
        // An embedding of this model has 1024 values; one text in gives one such vector out.
        QCOMPARE(vectors[0].size(), std::size_t(1024));
        client.close();
    }

    // Plants links to a folder outside the storage and removes the model and then everything. A
    // delete that followed the links would take the outside file with it.
    void removal_stays_inside_the_semantic_folder()
    {
        // Links inside the model folder are removed as links; their targets stay.
        QTemporaryDir outside;
        write(outside.filePath("keep"), "keep");
        test::install_tiny_semantic_models(_paths, {SemanticModelCode::E5L_QINT8});
        SemanticInstallManager installer = manager();
        QVERIFY(QFile::link(outside.path(), installer.model_path(SemanticModelCode::E5L_QINT8) + "/linked"));
        // The fixture puts the model in place without a download, so the downloads folder may not
        // exist yet and the link needs it.
        QDir().mkpath(_paths.semantic_downloads_dir);
        QVERIFY(QFile::link(outside.path(), _paths.semantic_downloads_dir + "/linked"));
        installer.remove_model(SemanticModelCode::E5L_QINT8);
        // Checked after each of the two removals, so that a failure shows which of them followed a
        // link.
        QCOMPARE(read_all(outside.filePath("keep")), QByteArray("keep"));
        installer.remove_all();
        QCOMPARE(read_all(outside.filePath("keep")), QByteArray("keep"));
        QVERIFY(entries(_paths.semantic_downloads_dir).isEmpty());
    }
};

// Runs with a QCoreApplication and so needs no display. The .moc include after it is required
// because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestSemanticInstaller)
#include "test_semantic_installer.moc"
