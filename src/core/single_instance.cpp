#include "core/single_instance.h"

#include "core/windows_subprocess.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velmoran {

namespace {

using Clock = std::chrono::steady_clock;
using json::Json;

constexpr int SCHEMA_VERSION = 1;
// A state file holds a few numbers.
constexpr qint64 STATE_FILE_LIMIT = 64 * 1024;

Clock::time_point deadline_after(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void sleep_for(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

QString random_hex32()
{
    return QUuid::createUuid().toString(QUuid::Id128).toLower();
}

QString expand_home(const QString& path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

// Absolute, with links resolved along the longest part of the path that exists; the rest is
// appended as it stands. When resolution fails for another reason than a missing part, the path
// is only made absolute.
QString resolve_lenient(const QString& path)
{
    return fs::resolve_existing_part(QFileInfo(expand_home(path)).absoluteFilePath());
}

// Writes a small JSON file the way a concurrent reader must see it: whole or not at all. The
// temporary name carries the process id and a random part and is created exclusively, so two
// launches writing at the same moment never share one.
void write_json_atomic(const QString& target, const Json& value)
{
    const QFileInfo info(target);
    if (!QDir().mkpath(info.absolutePath()))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(info.absolutePath()));
    const QString temporary = info.dir().filePath(
        QStringLiteral(".%1.%2.%3.tmp").arg(info.fileName()).arg(::getpid()).arg(random_hex32()));
    const int fd = ::open(QFile::encodeName(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw IoError(QStringLiteral("Cannot create %1").arg(temporary));
    ::close(fd);
    // From here the durable writer owns the temporary file and removes it on every way out.
    fs::write_file_atomic(target, json::dump_bytes(value, json::DumpOptions::compact(true)), temporary);
}

void remove_lock_quietly(const QString& path)
{
    ::unlink(QFile::encodeName(path).constData());
}

// The platform activator here: no process may raise another's window, and this process's own
// window is already in front once it has been shown.
class DeferredWindowActivator : public WindowActivator {
public:
    bool can_activate_other_processes() const override { return false; }
    bool activate_process_window(qint64, qint64) override { return false; }
};

} // namespace

WindowActivator::~WindowActivator() = default;

std::shared_ptr<WindowActivator> platform_window_activator()
{
    static const std::shared_ptr<WindowActivator> activator = std::make_shared<DeferredWindowActivator>();
    return activator;
}

QString to_string(InstanceLeaseKind kind)
{
    switch (kind) {
    case InstanceLeaseKind::Windows: return QStringLiteral("windows");
    case InstanceLeaseKind::Posix: return QStringLiteral("posix");
    case InstanceLeaseKind::None: break;
    }
    return QStringLiteral("none");
}

std::optional<InstanceLeaseKind> instance_lease_kind_from_string(const QString& text)
{
    if (text == QLatin1String("windows"))
        return InstanceLeaseKind::Windows;
    if (text == QLatin1String("posix"))
        return InstanceLeaseKind::Posix;
    if (text == QLatin1String("none"))
        return InstanceLeaseKind::None;
    return std::nullopt;
}

QString instance_identity(const QString& root_dir)
{
    // Paths are case-sensitive here, so the resolved text is hashed as it stands.
    const QByteArray encoded = QFile::encodeName(resolve_lenient(root_dir));
    const QByteArray digest = QCryptographicHash::hash(encoded, QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest.left(32));
}

SingleInstanceCoordinator::SingleInstanceCoordinator(const QString& root_dir, SingleInstanceOptions options)
    : _root_dir(resolve_lenient(root_dir)),
      _identity(instance_identity(root_dir)),
      _activation_timeout(std::max(0.0, options.activation_timeout)),
      _restart_timeout(std::max(0.0, options.restart_timeout)),
      _poll_interval(std::max(0.01, options.poll_interval)),
      _activator(options.activator ? std::move(options.activator) : platform_window_activator()),
      _token(random_hex32())
{
    _mutex_name = QStringLiteral("Local\\Tavrun.Velmoran.") + _identity;
    const QDir root(_root_dir);
    _state_path = root.filePath(QStringLiteral("data/.velmoran-instance.json"));
    _activation_path = root.filePath(QStringLiteral("data/.velmoran-activate.json"));
    _lock_path = root.filePath(QStringLiteral("data/.velmoran-instance.lock"));
}

SingleInstanceCoordinator::~SingleInstanceCoordinator()
{
    close();
}

bool SingleInstanceCoordinator::is_primary() const
{
    return _lease && _lease->is_primary;
}

std::optional<InstanceLeaseKind> SingleInstanceCoordinator::lease_kind() const
{
    if (!_lease)
        return std::nullopt;
    return _lease->kind;
}

std::optional<InstanceLockMethod> SingleInstanceCoordinator::lock_method() const
{
    if (!_lease)
        return std::nullopt;
    return _lease->method;
}

namespace {

// One lock call as the test seam lets it run: -1 with errno set when it refuses.
int lock_call(InstanceLockMethod method, const std::function<int()>& call)
{
    if (const auto& hook = _instance_lock_refusal_hook()) {
        if (const int error = hook(method)) {
            errno = error;
            return -1;
        }
    }
    int rc = 0;
    do {
        rc = call();
    } while (rc != 0 && errno == EINTR);
    return rc;
}

bool held_by_another(int error)
{
    return error == EWOULDBLOCK || error == EAGAIN || error == EACCES;
}

// The user's runtime folder when it is a real folder of this user's that no one else may write.
QString runtime_folder()
{
    QStringList candidates;
    const QByteArray configured = qgetenv("XDG_RUNTIME_DIR");
    if (configured.startsWith('/'))
        candidates << QFile::decodeName(configured);
    candidates << QStringLiteral("/run/user/%1").arg(::geteuid());
    for (const QString& folder : std::as_const(candidates)) {
        struct stat info {};
        if (::lstat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode)
            && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            return folder;
    }
    return {};
}

} // namespace

std::function<int(InstanceLockMethod)>& _instance_lock_refusal_hook()
{
    static std::function<int(InstanceLockMethod)> hook;
    return hook;
}

// The advisory-lock form of the lease. The descriptor is close-on-exec so that no child process
// (a worker, a restarted copy) inherits it and keeps the root locked after this process ends.
InstanceLease SingleInstanceCoordinator::take_lease() const
{
    // A lock that cannot be taken fails closed: running unprotected let a second process sweep
    // away the first one's import copies.
    const auto refused = [](const QString& reason) {
        return InstanceLease{false, std::nullopt, InstanceLeaseKind::None, reason};
    };
    const auto errno_text = [](int error) { return QString::fromLocal8Bit(std::strerror(error)); };
    const auto decided = [](bool primary, int fd, InstanceLockMethod method) {
        InstanceLease lease{primary, fd, InstanceLeaseKind::Posix, {}};
        lease.method = method;
        return lease;
    };
    if (!QDir().mkpath(QFileInfo(_lock_path).absolutePath()))
        return refused(errno_text(errno ? errno : EACCES));
    const int fd = ::open(QFile::encodeName(_lock_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return refused(errno_text(errno));
    if (lock_call(InstanceLockMethod::Flock, [fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0)
        return decided(true, fd, InstanceLockMethod::Flock);
    const int flock_error = errno;
    if (flock_error == EWOULDBLOCK)
        return decided(false, fd, InstanceLockMethod::Flock);

    // This file system has no flock(): a lock of the open file description, which (unlike a
    // classic fcntl() lock) is neither shared by the threads of a process nor dropped when any
    // other descriptor of the file is closed.
    const int fcntl_result = lock_call(InstanceLockMethod::Fcntl, [fd] {
        struct flock region {};
        region.l_type = F_WRLCK;
        region.l_whence = SEEK_SET;
        return ::fcntl(fd, F_OFD_SETLK, &region);
    });
    if (fcntl_result == 0)
        return decided(true, fd, InstanceLockMethod::Fcntl);
    const int fcntl_error = errno;
    if (held_by_another(fcntl_error))
        return decided(false, fd, InstanceLockMethod::Fcntl);
    ::close(fd);

    // No lock of any kind on the storage folder's own file system: one on this computer's runtime
    // folder, named by the storage folder itself (its device and inode, whatever path reaches it).
    QString reason = QStringLiteral("flock: %1; fcntl: %2").arg(errno_text(flock_error), errno_text(fcntl_error));
    struct stat root {};
    if (::stat(QFile::encodeName(_root_dir).constData(), &root) != 0)
        return refused(reason + QStringLiteral("; %1: %2").arg(_root_dir, errno_text(errno)));
    const QString folder = runtime_folder();
    if (folder.isEmpty())
        return refused(reason + QStringLiteral("; no private runtime folder of this user (XDG_RUNTIME_DIR)"));
    const QString runtime_lock = QDir(folder).filePath(
        QStringLiteral("velmoran-instance-%1-%2.lock")
            .arg(static_cast<qulonglong>(root.st_dev), 0, 16)
            .arg(static_cast<qulonglong>(root.st_ino), 0, 16));
    const int runtime_fd = ::open(QFile::encodeName(runtime_lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (runtime_fd < 0)
        return refused(reason + QStringLiteral("; %1: %2").arg(runtime_lock, errno_text(errno)));
    if (lock_call(InstanceLockMethod::RuntimeFolder, [runtime_fd] { return ::flock(runtime_fd, LOCK_EX | LOCK_NB); }) == 0)
        return decided(true, runtime_fd, InstanceLockMethod::RuntimeFolder);
    const int runtime_error = errno;
    if (runtime_error == EWOULDBLOCK)
        return decided(false, runtime_fd, InstanceLockMethod::RuntimeFolder);
    ::close(runtime_fd);
    return refused(reason + QStringLiteral("; %1: %2").arg(runtime_lock, errno_text(runtime_error)));
}

namespace {

std::atomic<int> primary_leases{0};

} // namespace

bool holds_instance_lease()
{
    return primary_leases.load() > 0;
}

void SingleInstanceCoordinator::release_lease(const InstanceLease& lease)
{
    if (lease.handle && lease.kind == InstanceLeaseKind::Posix)
        ::close(static_cast<int>(*lease.handle));
}

void SingleInstanceCoordinator::become_primary(const InstanceLease& lease)
{
    _lease = lease;
    ++primary_leases;
    remove_lock_quietly(_activation_path);
    write_state(0);
}

void SingleInstanceCoordinator::write_state(qint64 hwnd) const
{
    Json state = Json::object();
    state["schema_version"] = SCHEMA_VERSION;
    state["identity"] = json::to_utf8(_identity);
    state["pid"] = static_cast<qint64>(::getpid());
    state["hwnd"] = hwnd;
    state["token"] = json::to_utf8(_token);
    try {
        write_json_atomic(_state_path, state);
    } catch (const Error&) {
        // Without a state file a second launch knows no process to raise; it still ends.
    }
}

std::optional<SingleInstanceCoordinator::State> SingleInstanceCoordinator::read_state() const
{
    Json value;
    try {
        // A named pipe or a device in the file's place is no state, and is never waited on.
        const std::optional<QByteArray> bytes = fs::read_small_file(_state_path, STATE_FILE_LIMIT);
        if (!bytes)
            return std::nullopt;
        value = json::parse(*bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!value.is_object())
        return std::nullopt;
    const auto identity = value.find("identity");
    if (identity == value.end() || !identity->is_string() || json::to_qstring(identity->get<std::string>()) != _identity)
        return std::nullopt;
    const auto pid = value.find("pid");
    if (pid == value.end() || !pid->is_number_integer())
        return std::nullopt;
    State state;
    if (pid->is_number_unsigned()) {
        const auto raw = pid->get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        state.pid = static_cast<qint64>(raw);
    } else {
        state.pid = pid->get<std::int64_t>();
    }
    if (state.pid <= 0)
        return std::nullopt;
    const auto hwnd = value.find("hwnd");
    if (hwnd != value.end() && hwnd->is_number_integer() && !hwnd->is_number_unsigned())
        state.hwnd = std::max<std::int64_t>(0, hwnd->get<std::int64_t>());
    else if (hwnd != value.end() && hwnd->is_number_unsigned())
        state.hwnd = static_cast<qint64>(std::min<std::uint64_t>(hwnd->get<std::uint64_t>(),
                                                                  std::numeric_limits<qint64>::max()));
    state.token = json::string_or(value.value("token", Json()));
    return state;
}

void SingleInstanceCoordinator::write_activation_request() const
{
    Json request = Json::object();
    request["schema_version"] = SCHEMA_VERSION;
    request["identity"] = json::to_utf8(_identity);
    request["requesting_pid"] = static_cast<qint64>(::getpid());
    request["token"] = json::to_utf8(random_hex32());
    try {
        write_json_atomic(_activation_path, request);
    } catch (const Error&) {
    }
}

SingleInstanceResult SingleInstanceCoordinator::acquire(std::optional<qint64> restart_after_pid)
{
    if (_lease)
        return SingleInstanceResult{_lease->is_primary};

    const Clock::time_point restart_deadline = deadline_after(_restart_timeout);
    // 0 when no predecessor is named.
    const qint64 expected_pid = restart_after_pid && *restart_after_pid > 0 ? *restart_after_pid : 0;

    for (;;) {
        const InstanceLease lease = take_lease();
        if (lease.is_primary) {
            become_primary(lease);
            return SingleInstanceResult{true};
        }
        if (!lease.failure.isEmpty())
            return SingleInstanceResult{false, false, false, lease.failure};
        const std::optional<State> state = read_state();
        bool wait = false;
        if (expected_pid > 0 && Clock::now() < restart_deadline) {
            if (state)
                wait = state->pid == expected_pid;
            else
                wait = is_process_running(expected_pid);
        }
        release_lease(lease);
        if (!wait)
            return ask_for_activation(state);
        sleep_for(_poll_interval);
    }
}

SingleInstanceResult SingleInstanceCoordinator::ask_for_activation(std::optional<State> state)
{
    write_activation_request();
    if (!_activator->can_activate_other_processes())
        return SingleInstanceResult{false, false, false};

    const Clock::time_point deadline = deadline_after(_activation_timeout);
    bool attempted = false;
    for (;;) {
        if (state) {
            attempted = true;
            if (_activator->activate_process_window(state->pid, state->hwnd)) {
                remove_lock_quietly(_activation_path);
                return SingleInstanceResult{false, true, true};
            }
        }
        const InstanceLease lease = take_lease();
        if (lease.is_primary) {
            become_primary(lease);
            return SingleInstanceResult{true};
        }
        release_lease(lease);
        if (Clock::now() >= deadline)
            return SingleInstanceResult{false, attempted, false};
        sleep_for(_poll_interval);
        state = read_state();
    }
}

void SingleInstanceCoordinator::publish_window(qint64 handle)
{
    if (!is_primary())
        return;
    const qint64 hwnd = handle > 0 ? handle : 0;
    write_state(hwnd);
    if (QFileInfo::exists(_activation_path)) {
        remove_lock_quietly(_activation_path);
        if (hwnd != 0)
            _activator->activate_process_window(static_cast<qint64>(::getpid()), hwnd);
    }
}

void SingleInstanceCoordinator::close()
{
    if (!_lease)
        return;
    const InstanceLease lease = *_lease;
    _lease.reset();
    if (lease.is_primary) {
        --primary_leases;
        // A successor may already have taken over and written its own files; those stay.
        const std::optional<State> state = read_state();
        if (state && state->token == _token) {
            remove_lock_quietly(_state_path);
            remove_lock_quietly(_activation_path);
        }
    }
    release_lease(lease);
}

} // namespace velmoran
