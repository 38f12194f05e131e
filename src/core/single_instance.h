#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmoran {

// What a launch learned from the coordinator.
struct SingleInstanceResult {
    bool is_primary = false;
    bool activation_attempted = false;
    bool activation_succeeded = false;
    // Set when the lease could not be taken at all (the lock file cannot be opened or locked):
    // the system's reason. The launch is not primary. Empty for an ordinary second launch.
    QString lease_failure;
};

// How the instance lease is held: a named mutex on Windows, an advisory file lock elsewhere.
// "none" marks a lease that could not be taken; such a launch never runs as primary, since a
// second process working on the same storage root would remove the first one's files.
enum class InstanceLeaseKind { Windows, Posix, None };

QString to_string(InstanceLeaseKind kind);          // "windows", "posix", "none"
std::optional<InstanceLeaseKind> instance_lease_kind_from_string(const QString& text);

// The kinds of lock the instance lease is taken with off Windows, in the order tried: a flock()
// on the lock file; where the file system refuses that kind (a network home answers ENOLCK), an
// fcntl() lock on the same file; where that is refused too, a flock() on a file in the user's
// runtime folder named by the storage folder's device and inode.
enum class InstanceLockMethod { Flock, Fcntl, RuntimeFolder };

// For tests: an error number that the lock call of a method fails with instead of being made
// (0 makes the call), standing in for file systems without that kind of lock.
std::function<int(InstanceLockMethod)>& _instance_lock_refusal_hook();

struct InstanceLease {
    bool is_primary = false;
    std::optional<qintptr> handle; // the mutex handle or the lock-file descriptor
    InstanceLeaseKind kind = InstanceLeaseKind::None;
    QString failure; // why the lease could not be taken at all; empty otherwise
    // Off Windows: the lock that decided (InstanceLockMethod::Flock before any was tried).
    InstanceLockMethod method = InstanceLockMethod::Flock;
};

// Whether this process holds a primary instance lease right now. Steps that remove files of the
// storage root run only then: a process without the lease may be racing the primary's work.
bool holds_instance_lease();

// Bringing a process's main window to the front through its native handle. Only Windows lets one
// process raise another's window; elsewhere a second launch merely leaves its activation request
// and the primary honours it when it publishes its window.
class WindowActivator {
public:
    virtual ~WindowActivator();
    // Whether a second launch can raise the primary's window itself.
    virtual bool can_activate_other_processes() const = 0;
    // Shows, raises and focuses the window of process `pid`, preferring `preferred_handle` when it
    // is a top-level window of that process. False when the process or a window cannot be found.
    virtual bool activate_process_window(qint64 pid, qint64 preferred_handle) = 0;
};

// The activator of the platform the program runs on.
std::shared_ptr<WindowActivator> platform_window_activator();

// The identity of a storage root: the first 32 lower-case hexadecimal digits of the SHA-256 of its
// absolute path (home mark expanded, links resolved as far as the path exists).
QString instance_identity(const QString& root_dir);

struct SingleInstanceOptions {
    double activation_timeout = 6.0; // seconds, at least 0
    double restart_timeout = 30.0;   // seconds, at least 0
    double poll_interval = 0.05;     // seconds, at least 0.01
    std::shared_ptr<WindowActivator> activator; // the platform's when empty
};

// Decides, before the toolkit or the database exist, whether this launch is the one process that
// works on a storage root. Everything runs on the launching thread; between processes only the
// lease decides, the two JSON files beside the data are advisory.
class SingleInstanceCoordinator {
public:
    explicit SingleInstanceCoordinator(const QString& root_dir, SingleInstanceOptions options = {});
    ~SingleInstanceCoordinator(); // gives up a lease still held, as close() does
    SingleInstanceCoordinator(const SingleInstanceCoordinator&) = delete;
    SingleInstanceCoordinator& operator=(const SingleInstanceCoordinator&) = delete;

    // Becomes primary, or waits (up to the restart time-out) for the restarting predecessor
    // `restart_after_pid` to give the root up, or asks the primary to come forward. While a lease
    // is held a further call returns its role without trying again.
    SingleInstanceResult acquire(std::optional<qint64> restart_after_pid = std::nullopt);

    // Primary only: records the main window's native handle in the state file and honours an
    // activation request that arrived while this process was starting.
    void publish_window(qint64 handle);

    bool is_primary() const;

    // Gives the lease up; the state and request files go too while the state file is still ours.
    void close();

    const QString& root_dir() const { return _root_dir; }
    const QString& identity() const { return _identity; }
    const QString& mutex_name() const { return _mutex_name; }
    const QString& state_path() const { return _state_path; }
    const QString& activation_path() const { return _activation_path; }
    const QString& lock_path() const { return _lock_path; }
    const QString& token() const { return _token; }
    std::optional<InstanceLeaseKind> lease_kind() const;
    // The kind of lock the lease held was taken with (off Windows); empty without a lease.
    std::optional<InstanceLockMethod> lock_method() const;

private:
    struct State {
        qint64 pid = 0;
        qint64 hwnd = 0;
        QString token;
    };

    InstanceLease take_lease() const;
    static void release_lease(const InstanceLease& lease);
    void become_primary(const InstanceLease& lease);
    void write_state(qint64 hwnd) const;
    std::optional<State> read_state() const;
    void write_activation_request() const;
    SingleInstanceResult ask_for_activation(std::optional<State> state);

    QString _root_dir;
    QString _identity;
    QString _mutex_name;
    QString _state_path;
    QString _activation_path;
    QString _lock_path;
    double _activation_timeout;
    double _restart_timeout;
    double _poll_interval;
    std::shared_ptr<WindowActivator> _activator;
    std::optional<InstanceLease> _lease;
    QString _token;
};

} // namespace velmoran
