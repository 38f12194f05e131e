/*
 * Tests how launches on one storage root settle on a single primary. The first coordinator to take
 * the lock writes a state file with its identity, pid, window handle and token; a later one uses
 * that file to raise the primary's window, or leaves an activation request when it cannot.
 * `publish_window` fills in the handle and consumes a waiting request, and `close` removes both
 * files and frees the lock. Some cases run coordinators side by side in this process with short
 * time-outs and a fake activator; others re-run this executable as a child or start the real
 * program.
 */
#include "core/single_instance.h"

#include "support/unprivileged.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <functional>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

using namespace velmoran;

namespace {

// Records the pid and handle of each activation and lets the test decide the outcome through
// `answer`. The call is stored before `answer` runs, so the number passed in counts from 1: the
// first attempt gets 1, the second 2.
class FakeActivator : public WindowActivator {
public:
    bool can_activate = true;
    std::function<bool(int call)> answer = [](int) { return true; };
    std::vector<std::pair<qint64, qint64>> calls;

    bool can_activate_other_processes() const override { return can_activate; }
    bool activate_process_window(qint64 pid, qint64 preferred_handle) override
    {
        calls.emplace_back(pid, preferred_handle);
        return answer(static_cast<int>(calls.size()));
    }
};

// A missing or unreadable file gives the same empty bytes as an empty one, so tests that care
// about the difference check for existence themselves.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folder first, so a test can plant a file before a coordinator has set up the
// root. A failed open is recorded as a test failure and leaves this helper, not the calling test.
void write_all(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Parsing with exceptions off turns missing or broken text into a discarded value, for which
// `is_object()` is false. The ordered type keeps the keys in file order, so a state that is read,
// changed and dumped again keeps its layout.
nlohmann::ordered_json read_json(const QString& path)
{
    return nlohmann::ordered_json::parse(read_all(path).toStdString(), nullptr, false);
}

// The time-outs are in seconds: 0.2 is the 200 ms that the deadline test measures, and 0.01 means
// a poll every 10 ms. They keep a launch that has to give up from slowing the run.
SingleInstanceOptions quick_options(std::shared_ptr<WindowActivator> activator = {})
{
    SingleInstanceOptions options;
    options.activation_timeout = 0.2;
    options.restart_timeout = 5.0;
    options.poll_interval = 0.01;
    options.activator = std::move(activator);
    return options;
}

// Gives the pid of a process that has already ended and been reaped, or 0 if it could not start.
qint64 finished_process_pid()
{
    QProcess process;
    process.start(QStringLiteral("/bin/true"), {});
    if (!process.waitForStarted(5000))
        return 0;
    // Read while the process object still counts as running; after it has finished, `processId()`
    // returns 0.
    const qint64 pid = process.processId();
    process.waitForFinished(5000);
    return pid;
}

// Points the program at the test's own root and selects Qt's offscreen platform, so it can open
// its window on a machine without a display.
QProcessEnvironment launch_environment(const QString& root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORAN_HOME"), root);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// A desktop launch of the real program on `root`. The destructor ends it if a test left it running.
class Launch {
public:
    // `start` returns before the program is up, so tests call `waitForStarted` before they rely on
    // the pid. The program's error output goes straight to that of the test run.
    Launch(const QString& root, const QStringList& arguments = {})
    {
        _process.setProcessEnvironment(launch_environment(root));
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QStringLiteral(VELMORAN_TEST_BINARY), arguments);
    }
    ~Launch()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    QProcess& process() { return _process; }
    qint64 pid() const { return _process.processId(); }

private:
    QProcess _process;
};

// The pid recorded in the state file once its window has been published, else 0.
qint64 published_pid(const QString& state_path)
{
    // Meant to be polled while the program is still starting. No file yet, half a file, or a
    // handle of 0 (lock taken, window not yet published) all give 0: pid 4242 with `hwnd` 0 yields
    // 0, and with `hwnd` 77 yields 4242.
    const auto state = read_json(state_path);
    if (!state.is_object() || !state.contains("hwnd") || state["hwnd"].get<qint64>() == 0)
        return 0;
    return state["pid"].get<qint64>();
}

// The lock calls `refused` names ("flock", "fcntl", "runtime") fail with ENOLCK, as on a file
// system without that kind of lock.
void refuse_locks(const QStringList& refused)
{
    // The hook is shared by the whole process, so an empty list takes it out again; otherwise
    // later tests would have their locks refused too.
    if (refused.isEmpty()) {
        _instance_lock_refusal_hook() = nullptr;
        return;
    }
    // The list is captured by value because the hook outlives this call.
    _instance_lock_refusal_hook() = [refused](InstanceLockMethod method) {
        const QString name = method == InstanceLockMethod::Flock   ? QStringLiteral("flock")
                             : method == InstanceLockMethod::Fcntl ? QStringLiteral("fcntl")
                                                                   : QStringLiteral("runtime");
        return refused.contains(name) ? ENOLCK : 0;
    };
}

// Another launch on `root` (this program re-run), with the same lock calls refused: what it
// became ("primary", "secondary" or "refused").
QString launch_elsewhere(const QString& root, const QStringList& refused, const QString& runtime_folder)
{
    // A separate process is needed because fcntl() locks belong to a process: a second coordinator
    // in this one would not be refused by a lock the first already holds.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Parent and child must share the runtime folder, or the fallback lock kept there would be
    // looked for in two places.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_folder);
    child.setProcessEnvironment(env);
    // The list travels as one argument, such as "flock,fcntl", which `main` splits again. An empty
    // list becomes an empty argument, and splitting that gives an empty list back.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child-acquire"), root, refused.join(u',')});
    // A child still running after a minute is killed and reported with a word that matches no
    // expected answer, so a hang shows up as a failed comparison.
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished(5000);
        return QStringLiteral("<hung>");
    }
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    // Numbers the roots, and through them the runtime folders and links of the lock tests, so
    // names do not collide within `_dir`.
    int _count = 0;

    // Each call makes a new folder, so locks and state files of one test do not meet those of
    // another. The canonical path is returned because the identity is computed from the resolved
    // path, and the temporary folder may itself be reached through a link.
    QString fresh_root()
    {
        const QString root = _dir.filePath(QStringLiteral("root%1").arg(++_count));
        QDir().mkpath(root);
        return QFileInfo(root).canonicalFilePath();
    }

private Q_SLOTS:
    void identity_hashes_the_resolved_root()
    {
        const QString root = fresh_root();
        // The identity is the first 32 of the 64 hex digits of a SHA-256 over the path in its file
        // system encoding, that is, 16 of its 32 bytes.
        const auto expected = [](const QString& path) {
            return QString::fromLatin1(
                QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256).toHex().left(32));
        };
        QCOMPARE(instance_identity(root), expected(root));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(instance_identity(root)).hasMatch());

        const QString link = _dir.filePath(QStringLiteral("link-to-root"));
        QVERIFY(QFile::link(root, link));
        QCOMPARE(instance_identity(link), instance_identity(root));
        // The folder `sub` does not exist, yet the path must still reduce to the root itself.
        QCOMPARE(instance_identity(root + QStringLiteral("/sub/..")), instance_identity(root));
        // Only the existing part of the path resolves; the rest is taken as it stands.
        QCOMPARE(instance_identity(link + QStringLiteral("/not/yet")), expected(root + QStringLiteral("/not/yet")));
        QVERIFY(instance_identity(fresh_root()) != instance_identity(root));
    }

    void first_launch_is_primary_the_second_leaves_a_request()
    {
        const QString root = fresh_root();
        SingleInstanceCoordinator first(root, quick_options());
        write_all(first.activation_path(), "{}"); // a stale request of an earlier run
        QVERIFY(first.acquire().is_primary);
        QCOMPARE(first.lease_kind(), InstanceLeaseKind::Posix);
        QVERIFY(!QFileInfo::exists(first.activation_path()));
        // Qt's view of mode 0600: the owner may read and write, and the User flags repeat this for
        // the current user, who owns the file. The mask keeps all four permission digits, so a
        // group, other or execute bit would fail the comparison.
        QCOMPARE(QFileInfo(first.lock_path()).permissions() & 0x7777,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);

        // Compared byte for byte, so key order and the absence of spaces are part of the check.
        // The handle stays 0 until a window is published.
        const QString state = QStringLiteral("{\"schema_version\":1,\"identity\":\"%1\",\"pid\":%2,\"hwnd\":0,\"token\":\"%3\"}")
                                  .arg(first.identity())
                                  .arg(::getpid())
                                  .arg(first.token());
        QCOMPARE(read_all(first.state_path()), state.toLatin1());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(first.token()).hasMatch());

        // The lease held by `first` must refuse a second coordinator even inside the same process.
        // No activator is passed in, so no activation is attempted and the launch leaves its
        // request file.
        SingleInstanceCoordinator second(root, quick_options());
        const SingleInstanceResult result = second.acquire();
        QVERIFY(!result.is_primary);
        QVERIFY(!result.activation_attempted);
        QVERIFY(!result.activation_succeeded);
        QVERIFY(!second.is_primary());
        // Both coordinators live in this process, so the requesting pid is its own. The token is
        // not known beforehand and is matched by its shape.
        const QByteArray request = read_all(second.activation_path());
        QVERIFY2(QRegularExpression(QStringLiteral("^\\{\"schema_version\":1,\"identity\":\"%1\",\"requesting_pid\":%2,"
                                                   "\"token\":\"[0-9a-f]{32}\"\\}$")
                                        .arg(first.identity())
                                        .arg(::getpid()))
                     .match(QString::fromLatin1(request))
                     .hasMatch(),
                 request.constData());

        // A held lease answers again without another attempt; another root is independent.
        QVERIFY(first.acquire().is_primary);
        SingleInstanceCoordinator elsewhere(fresh_root(), quick_options());
        QVERIFY(elsewhere.acquire().is_primary);

        // The state and request files have names that begin with a dot, so temporary files beside
        // them may be hidden too; without `QDir::Hidden` the listing would skip those.
        const QStringList leftovers = QDir(QFileInfo(first.state_path()).absolutePath())
                                          .entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(u' ')));
    }

    void close_removes_only_its_own_files_and_frees_the_lock()
    {
        const QString root = fresh_root();
        {
            SingleInstanceCoordinator primary(root, quick_options());
            QVERIFY(primary.acquire().is_primary);
            // Stands for a request that arrived while the primary was running; its `close` must
            // take it away along with the state file.
            write_all(primary.activation_path(), "{}");
            primary.close();
            QVERIFY(!QFileInfo::exists(primary.state_path()));
            QVERIFY(!QFileInfo::exists(primary.activation_path()));
            QVERIFY(!primary.is_primary());
            primary.close(); // a second close is harmless
        }

        SingleInstanceCoordinator next(root, quick_options());
        QVERIFY(next.acquire().is_primary);
        // A successor's state file (another token) outlives this process's close.
        auto state = read_json(next.state_path());
        // The token is what ties the state file to a coordinator. Once it differs, `close` must
        // leave both the state and the request in place, though it still frees the lock: `after`
        // becomes primary with the foreign state file lying there, because ownership rests on the
        // lock and not on the file.
        state["token"] = "0123456789abcdef0123456789abcdef";
        write_all(next.state_path(), QByteArray::fromStdString(state.dump()));
        write_all(next.activation_path(), "{}");
        next.close();
        QVERIFY(QFileInfo::exists(next.state_path()));
        QVERIFY(QFileInfo::exists(next.activation_path()));

        SingleInstanceCoordinator after(root, quick_options());
        QVERIFY(after.acquire().is_primary);
    }

    void activation_uses_only_a_valid_state_file_data()
    {
        // `@ID@` stands for the identity of the root, which is not known until the test runs
        // because each row gets a fresh one. An empty `state` means that the file is deleted.
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<bool>("valid");
        QTest::newRow("valid") << QByteArray("{\"schema_version\":1,\"identity\":\"@ID@\",\"pid\":4242,\"hwnd\":77,"
                                             "\"token\":\"x\"}")
                               << true;
        QTest::newRow("other identity") << QByteArray("{\"identity\":\"0000\",\"pid\":4242,\"hwnd\":77}") << false;
        QTest::newRow("pid 0") << QByteArray("{\"identity\":\"@ID@\",\"pid\":0,\"hwnd\":77}") << false;
        QTest::newRow("pid negative") << QByteArray("{\"identity\":\"@ID@\",\"pid\":-3,\"hwnd\":77}") << false;
        QTest::newRow("pid as text") << QByteArray("{\"identity\":\"@ID@\",\"pid\":\"4242\",\"hwnd\":77}") << false;
        QTest::newRow("pid fractional") << QByteArray("{\"identity\":\"@ID@\",\"pid\":4242.5,\"hwnd\":77}") << false;
        QTest::newRow("invalid json") << QByteArray("{\"identity\":") << false;
        QTest::newRow("array") << QByteArray("[1,2]") << false;
        QTest::newRow("missing") << QByteArray() << false;
    }

    void activation_uses_only_a_valid_state_file()
    {
        QFETCH(QByteArray, state);
        QFETCH(bool, valid);
        const QString root = fresh_root();
        SingleInstanceCoordinator holder(root, quick_options());
        QVERIFY(holder.acquire().is_primary);
        if (state.isEmpty())
            QFile::remove(holder.state_path());
        else
            write_all(holder.state_path(), QByteArray(state).replace("@ID@", holder.identity().toLatin1()));

        // The pid 4242 and handle 77 are invented and do not belong to `holder`, so seeing them in
        // the recorded call proves they came from the file. After a successful activation no
        // request may remain; with an unusable state the activator must not be called at all, and
        // the request is the fallback.
        auto activator = std::make_shared<FakeActivator>();
        SingleInstanceCoordinator second(root, quick_options(activator));
        const SingleInstanceResult result = second.acquire();
        QVERIFY(!result.is_primary);
        QCOMPARE(result.activation_attempted, valid);
        QCOMPARE(result.activation_succeeded, valid);
        if (valid) {
            QCOMPARE(activator->calls.size(), 1u);
            QCOMPARE(activator->calls.front(), std::make_pair(qint64(4242), qint64(77)));
            QVERIFY(!QFileInfo::exists(second.activation_path()));
        } else {
            QVERIFY(activator->calls.empty());
            QVERIFY(QFileInfo::exists(second.activation_path()));
        }
    }

    void failed_activation_gives_up_at_the_deadline()
    {
        const QString root = fresh_root();
        SingleInstanceCoordinator holder(root, quick_options());
        QVERIFY(holder.acquire().is_primary);
        auto activator = std::make_shared<FakeActivator>();
        // Refusing each attempt forces the launch to keep trying until its time-out of 0.2
        // seconds, hence the lower bound of 200 ms and more than one recorded call. The holder has
        // published no window, so its handle is 0, and attempts are made all the same.
        activator->answer = [](int) { return false; };
        SingleInstanceCoordinator second(root, quick_options(activator));
        QElapsedTimer timer;
        timer.start();
        const SingleInstanceResult result = second.acquire();
        QVERIFY(timer.elapsed() >= 200);
        QVERIFY(!result.is_primary);
        QVERIFY(result.activation_attempted);
        QVERIFY(!result.activation_succeeded);
        QVERIFY(activator->calls.size() > 1);
        QVERIFY(QFileInfo::exists(second.activation_path()));
    }

    void primary_ending_during_activation_hands_over()
    {
        const QString root = fresh_root();
        SingleInstanceCoordinator holder(root, quick_options());
        QVERIFY(holder.acquire().is_primary);
        auto activator = std::make_shared<FakeActivator>();
        // The first attempt just fails; during the second the holder gives up its lock. The
        // waiting launch must notice the free lock between attempts and become primary, instead of
        // ending as a secondary of a process that is gone.
        activator->answer = [&holder](int call) {
            if (call == 2)
                holder.close();
            return false;
        };
        SingleInstanceCoordinator second(root, quick_options(activator));
        QVERIFY(second.acquire().is_primary);
        QVERIFY(second.is_primary());
        // The state file must have been rewritten by the new primary, which its own token shows.
        QCOMPARE(QString::fromStdString(read_json(second.state_path())["token"].get<std::string>()), second.token());
        QVERIFY(!QFileInfo::exists(second.activation_path()));
    }

    void publish_records_the_window_and_honours_a_request()
    {
        const QString root = fresh_root();
        auto activator = std::make_shared<FakeActivator>();
        SingleInstanceCoordinator primary(root, quick_options(activator));
        QVERIFY(primary.acquire().is_primary);

        // With no request waiting, publishing records the handle and raises nothing.
        primary.publish_window(1234);
        QCOMPARE(read_json(primary.state_path())["hwnd"].get<qint64>(), 1234);
        QVERIFY(activator->calls.empty());

        // The request holds no fields at all: its presence is enough for the primary to raise its
        // own window, here with this process's pid and handle 99, and then delete the file.
        write_all(primary.activation_path(), "{}");
        primary.publish_window(99);
        QVERIFY(!QFileInfo::exists(primary.activation_path()));
        QCOMPARE(activator->calls.size(), 1u);
        QCOMPARE(activator->calls.front(), std::make_pair(qint64(::getpid()), qint64(99)));

        // No usable handle: the request is consumed but there is nothing to raise.
        write_all(primary.activation_path(), "{}");
        // A negative handle is stored as 0, the same value as a window not yet published.
        primary.publish_window(-5);
        QCOMPARE(read_json(primary.state_path())["hwnd"].get<qint64>(), 0);
        QVERIFY(!QFileInfo::exists(primary.activation_path()));
        QCOMPARE(activator->calls.size(), 1u);

        // A launch that is not primary publishes nothing.
        SingleInstanceCoordinator second(root, quick_options());
        QVERIFY(!second.acquire().is_primary);
        // The file is compared as bytes before and after, so a secondary that rewrote it with
        // another handle would be caught.
        const QByteArray before = read_all(primary.state_path());
        second.publish_window(555);
        QCOMPARE(read_all(primary.state_path()), before);
    }

    void restart_waits_for_the_named_predecessor()
    {
        const QString root = fresh_root();
        SingleInstanceCoordinator predecessor(root, quick_options());
        QVERIFY(predecessor.acquire().is_primary); // its state names this process

        // The release after 300 ms lies beyond the ordinary activation time-out of 200 ms but well
        // within the restart time-out of 5 seconds, so it is the restart wait that has to bridge
        // it.
        std::thread release([&predecessor] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            predecessor.close();
        });
        SingleInstanceCoordinator restarted(root, quick_options());
        QElapsedTimer timer;
        timer.start();
        // Passing the pid that the state file names is what makes this a restart that waits for
        // its predecessor.
        const SingleInstanceResult result = restarted.acquire(::getpid());
        const qint64 waited = timer.elapsed();
        // Joined before the checks, because a failed `QVERIFY` returns at once and destroying a
        // thread that is still joinable ends the program.
        release.join();
        QVERIFY(result.is_primary);
        // The thread may begin its sleep before the timer starts, so the bound is 250 ms and not
        // the full 300.
        QVERIFY2(waited >= 250, qPrintable(QString::number(waited)));
    }

    void restart_stops_waiting_data()
    {
        QTest::addColumn<QString>("case_name");
        QTest::newRow("predecessor outlives the restart time-out") << QStringLiteral("timeout");
        QTest::newRow("named process is dead and left no state") << QStringLiteral("dead");
        QTest::newRow("state names another process") << QStringLiteral("other");
    }

    // The holder keeps the lock in all three rows, so the restarted launch has to end as a
    // secondary and leave a request. What differs is why waiting for the named process stops; the
    // duration is checked for the time-out row alone.
    void restart_stops_waiting()
    {
        QFETCH(QString, case_name);
        const QString root = fresh_root();
        SingleInstanceCoordinator holder(root, quick_options());
        QVERIFY(holder.acquire().is_primary);

        SingleInstanceOptions options = quick_options();
        qint64 expected = ::getpid();
        if (case_name == QLatin1String("timeout")) {
            // Shortened from 5 seconds, so the holder outlives the wait; the check below expects
            // at least these 300 ms.
            options.restart_timeout = 0.3;
        } else if (case_name == QLatin1String("dead")) {
            // With the state file gone and the named process ended, nothing is left that says a
            // predecessor is still on its way out.
            QFile::remove(holder.state_path());
            expected = finished_process_pid();
            QVERIFY(expected > 0);
        } else {
            // The parent is a different process from the one in the state file, which names this
            // one, so the holder is not the predecessor the launch was told about.
            expected = ::getppid();
        }
        SingleInstanceCoordinator restarted(root, options);
        QElapsedTimer timer;
        timer.start();
        const SingleInstanceResult result = restarted.acquire(expected);
        QVERIFY(!result.is_primary);
        if (case_name == QLatin1String("timeout"))
            QVERIFY(timer.elapsed() >= 300);
        QVERIFY(QFileInfo::exists(restarted.activation_path()));
    }

    // A lock that cannot be taken at all fails closed: the launch is not primary and says why.
    void lease_that_cannot_be_taken_fails_closed()
    {
        // The lock path is a folder.
        const QString root = fresh_root();
        // A folder in this place cannot be opened for writing as a lock file, whoever runs the
        // test.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/data/.velmoran-instance.lock")));
        SingleInstanceCoordinator coordinator(root, quick_options());
        const SingleInstanceResult result = coordinator.acquire();
        QVERIFY(!result.is_primary);
        QVERIFY(!result.lease_failure.isEmpty());
        QVERIFY(!coordinator.is_primary());
        // This asks about the process as a whole rather than one coordinator: a failed attempt
        // must not leave it believing it holds a lease. Nor may a state file appear, since that
        // would announce a primary that does not exist.
        QVERIFY(!holds_instance_lease());
        QVERIFY(!QFileInfo::exists(coordinator.state_path()));

        // A lock file left by a start under another user (root, mode 0600).
        if (::geteuid() != 0)
            QSKIP("The second case needs root to hand the storage folder to another user");
        const QString shared = fresh_root();
        // `QTemporaryDir` creates its folder for the owner alone, so without this the other user
        // could not even reach the storage folder, and the attempt would fail for the wrong
        // reason.
        QVERIFY(::chmod(QFile::encodeName(_dir.path()).constData(), 0755) == 0);
        QVERIFY(QDir().mkpath(shared + QStringLiteral("/data")));
        QVERIFY(test::give_to_unprivileged(shared));
        const QString lock = shared + QStringLiteral("/data/.velmoran-instance.lock");
        // Created after the folder has been handed over, so the lock file still belongs to root.
        // The other user may then write in the folder but cannot open this file.
        write_all(lock, QByteArray());
        QVERIFY(::chmod(QFile::encodeName(lock).constData(), 0600) == 0);
        QVERIFY(test::run_unprivileged([&] {
            SingleInstanceCoordinator other_user(shared, quick_options());
            const SingleInstanceResult refused = other_user.acquire();
            QVERIFY(!refused.is_primary);
            QVERIFY(!refused.lease_failure.isEmpty());
            QVERIFY(!holds_instance_lease());
        }));
        QVERIFY(!QFileInfo::exists(shared + QStringLiteral("/data/.velmoran-instance.json")));
    }

    // Where the storage folder's file system has no flock() (ENOLCK on a network home), the lease
    // is an fcntl() lock on the same file, or else a lock in the user's runtime folder named by the
    // storage folder's device and inode; either way a second launch, as another process, is
    // refused. Only when no kind of lock can be taken does the launch fail closed.
    void a_lock_of_another_kind_stands_in_data()
    {
        QTest::addColumn<QStringList>("refused");
        // The kind of lock expected to hold the lease, or -1 when the launch must fail closed.
        QTest::addColumn<int>("method");
        QTest::newRow("no flock") << QStringList{"flock"} << int(InstanceLockMethod::Fcntl);
        QTest::newRow("no flock, no fcntl") << QStringList{"flock", "fcntl"} << int(InstanceLockMethod::RuntimeFolder);
        QTest::newRow("no lock at all") << QStringList{"flock", "fcntl", "runtime"} << -1;
    }
    void a_lock_of_another_kind_stands_in()
    {
        QFETCH(QStringList, refused);
        QFETCH(int, method);
        const QString root = fresh_root();
        // `_count` was just advanced by `fresh_root`, so root3, for example, goes with runtime3
        // and link3.
        const QString runtime = _dir.filePath(QStringLiteral("runtime%1").arg(_count));
        QVERIFY(QDir().mkpath(runtime));
        // Mode 0700 is what the XDG base directory specification requires of a runtime folder.
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
        const QByteArray saved_runtime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        refuse_locks(refused);
        SingleInstanceCoordinator primary(root, quick_options());
        const SingleInstanceResult result = primary.acquire();
        // The hook and the variable are put back before the first check, because a failing check
        // leaves the test at once and would otherwise carry both into the tests that follow.
        refuse_locks({});
        qputenv("XDG_RUNTIME_DIR", saved_runtime);

        if (method < 0) {
            QVERIFY(!result.is_primary);
            // The message must name each kind of lock that was tried; the runtime folder's lock is
            // recognised by the start of its file name.
            for (const char* named : {"flock", "fcntl", "velmoran-instance-"})
                QVERIFY2(result.lease_failure.contains(QLatin1String(named)), qPrintable(result.lease_failure));
            QVERIFY(!QFileInfo::exists(primary.state_path()));
            QCOMPARE(launch_elsewhere(root, refused, runtime), QStringLiteral("refused"));
            return;
        }
        QVERIFY(result.is_primary);
        QCOMPARE(int(*primary.lock_method()), method);
        // The child refuses the same calls so that it arrives at the same kind of lock. If flock()
        // worked for it while the primary held an fcntl() lock, the two could miss each other, as
        // Linux keeps these locks apart on a local file system.
        QCOMPARE(launch_elsewhere(root, refused, runtime), QStringLiteral("secondary"));
        // The same folder by another path is the same storage folder; another folder is not.
        const QString link = _dir.filePath(QStringLiteral("link%1").arg(_count));
        QVERIFY(QFile::link(root, link));
        QCOMPARE(launch_elsewhere(link, refused, runtime), QStringLiteral("secondary"));
        QCOMPARE(launch_elsewhere(fresh_root(), refused, runtime), QStringLiteral("primary"));
        primary.close();
        QCOMPARE(launch_elsewhere(root, refused, runtime), QStringLiteral("primary"));
    }

    // A named pipe or a device in the state file's place is no state: a second launch reads it
    // without waiting and ends as usual (a process of its own, so that a hang fails the test).
    void a_special_state_file_is_no_state()
    {
        const QString root = fresh_root();
        SingleInstanceCoordinator primary(root, quick_options());
        QVERIFY(primary.acquire().is_primary);
        // Opening a pipe for reading normally blocks until a writer appears, and /dev/zero has no
        // end, so a plain open or a read to the end would hang. The time limit in
        // `launch_elsewhere` turns such a hang into a failure.
        for (const QString& kind : {QStringLiteral("fifo"), QStringLiteral("zero")}) {
            QVERIFY(QFile::remove(primary.state_path()) || !QFileInfo::exists(primary.state_path()));
            if (kind == QLatin1String("fifo"))
                QCOMPARE(::mkfifo(QFile::encodeName(primary.state_path()).constData(), 0600), 0);
            else
                QVERIFY(QFile::link(QStringLiteral("/dev/zero"), primary.state_path()));
            QCOMPARE(launch_elsewhere(root, {}, _dir.path()), QStringLiteral("secondary"));
        }
        // Removes the link, not the device it points to.
        QVERIFY(QFile::remove(primary.state_path()));
    }

    // The program with a lock it cannot take: it says so and does not run as primary, so it
    // neither claims the root nor sweeps away another process's import copy.
    void program_without_the_lock_does_not_start()
    {
        const QString root = fresh_root();
        // As in the lease test, a folder in the lock's place makes the lock impossible to take.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/data/.velmoran-instance.lock")));
        const QString import_copy =
            root + QStringLiteral("/data/library/.paper.pdf.0123456789abcdef0123456789abcdef.part");
        // Stands for an import that another process has half done; a launch that wrongly ran as
        // primary would sweep it away at start.
        write_all(import_copy, "half a copy");
        QProcess program;
        program.setProcessEnvironment(launch_environment(root));
        program.start(QStringLiteral(VELMORAN_TEST_BINARY), {});
        QVERIFY(program.waitForStarted(10000));
        QByteArray said;
        // Each read empties the channel, so the pieces are gathered in `said`; the path could
        // otherwise be split between two reads and be missed.
        QTRY_VERIFY_WITH_TIMEOUT((said += program.readAllStandardError()).contains(".velmoran-instance.lock"), 15000);
        // Its message waits for the user; by then a primary would have swept and claimed the root.
        QTest::qWait(1500);
        QVERIFY(QFileInfo::exists(import_copy));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/data/.velmoran-instance.json")));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/data/velmoran.db")));
        // The program is still waiting on its message, so the test has to end it.
        program.kill();
        program.waitForFinished(5000);
    }

    // The program itself, launched twice on one root and once on another.
    void second_launch_exits_at_once()
    {
        const QString root = fresh_root();
        const QString state_path = root + QStringLiteral("/data/.velmoran-instance.json");
        Launch primary(root);
        QVERIFY(primary.process().waitForStarted(10000));
        // Waits for the window and not just for the process: from here on the primary holds the
        // lock and its state file names it.
        QTRY_COMPARE_WITH_TIMEOUT(published_pid(state_path), primary.pid(), 15000);

        Launch second(root, {QStringLiteral("--show-window")});
        QVERIFY(second.process().waitForStarted(60000));
        // Taken before the process ends, as the pid reads 0 afterwards; the request is compared
        // with it below.
        const qint64 second_pid = second.pid();
        QVERIFY(second.process().waitForFinished(60000));
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        // Giving way to a running primary counts as success, so the exit code must be 0.
        QCOMPARE(second.process().exitCode(), 0);
        const auto request = read_json(root + QStringLiteral("/data/.velmoran-activate.json"));
        QVERIFY(request.is_object());
        QCOMPARE(request["requesting_pid"].get<qint64>(), second_pid);
        QCOMPARE(primary.process().state(), QProcess::Running);

        const QString other_root = fresh_root();
        Launch other(other_root);
        QVERIFY(other.process().waitForStarted(10000));
        QTRY_COMPARE_WITH_TIMEOUT(published_pid(other_root + QStringLiteral("/data/.velmoran-instance.json")),
                                  other.pid(), 15000);

        for (Launch* launch : {&primary, &other}) {
            // `terminate` sends SIGTERM on Unix. An exit code of 0 then means that the program
            // handled the signal and quit in order.
            launch->process().terminate();
            QVERIFY(launch->process().waitForFinished(10000));
            QCOMPARE(launch->process().exitCode(), 0);
        }
    }

    void restart_launch_takes_over_after_a_normal_quit()
    {
        const QString root = fresh_root();
        const QString state_path = root + QStringLiteral("/data/.velmoran-instance.json");
        Launch predecessor(root);
        QVERIFY(predecessor.process().waitForStarted(10000));
        QTRY_COMPARE_WITH_TIMEOUT(published_pid(state_path), predecessor.pid(), 15000);

        // Without this argument a second launch exits at once, as the test above shows; naming the
        // predecessor's pid makes it wait for the lock.
        Launch restarted(root, {QStringLiteral("--restart-after-pid"), QString::number(predecessor.pid())});
        QVERIFY(restarted.process().waitForStarted(10000));
        QVERIFY(!restarted.process().waitForFinished(1000)); // waiting, not gone
        // While it waits, the restarted launch must not touch the state file, which still names
        // the predecessor.
        QCOMPARE(published_pid(state_path), predecessor.pid());

        predecessor.process().terminate();
        QVERIFY(predecessor.process().waitForFinished(10000));
        QCOMPARE(predecessor.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(predecessor.process().exitCode(), 0);
        // The new pid appears once the restarted program has taken the lock and published its own
        // window, which may be some time after the predecessor has gone.
        QTRY_COMPARE_WITH_TIMEOUT(published_pid(state_path), restarted.pid(), 15000);

        restarted.process().terminate();
        QVERIFY(restarted.process().waitForFinished(10000));
        QCOMPARE(restarted.process().exitCode(), 0);
        QVERIFY(!QFileInfo::exists(state_path));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/data/.velmoran-activate.json")));
        // The files being gone does not prove that the lock is free, so a coordinator in this
        // process takes it as a last check.
        SingleInstanceCoordinator next(root, quick_options());
        QVERIFY(next.acquire().is_primary);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Handled before QtTest sees the arguments, as it would reject an option it does not know. The
    // child takes part as an ordinary launch and runs no tests.
    if (argc > 2 && std::strcmp(argv[1], "--child-acquire") == 0) {
        const QStringList arguments = QCoreApplication::arguments();
        // `value(3)` gives an empty string if the argument is absent, which leaves the locks
        // unrefused. The hook must be in place before `acquire` makes its first attempt.
        refuse_locks(arguments.value(3).split(u',', Qt::SkipEmptyParts));
        SingleInstanceCoordinator coordinator(arguments.value(2), quick_options());
        const SingleInstanceResult result = coordinator.acquire();
        // An empty `lease_failure` on a launch that is not primary means that another one holds
        // the lock ("secondary"); a filled one means that no lock could be taken ("refused").
        // `launch_elsewhere` reads this word and trims the line end.
        std::printf("%s\n", result.is_primary ? "primary" : result.lease_failure.isEmpty() ? "secondary" : "refused");
        return 0;
    }
    TestSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_single_instance.moc"
