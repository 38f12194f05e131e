#pragma once

#include <QString>

namespace velmoran {

// Files the system wants gone but could not delete (another process still holds them open) are
// remembered in data/pending_file_deletions.json and retried later.

struct PendingDeleteCounts {
    qsizetype deleted = 0;   // gone now, also when something else removed them first
    qsizetype remaining = 0; // still queued
};

// True when the file is gone (also when it never existed); false when deleting it failed and its
// path was queued instead.
bool delete_or_queue(const QString& path);

// Adds the path (made absolute) to the queue unless it is already there. Throws IoError when the
// queue cannot be written.
void queue_file_delete(const QString& path);

// Retries every queued path and keeps only the failures. Only files inside the storage root's
// data folder are ever deleted, and no link is followed on the way: the queue may have been
// carried over from elsewhere, so any other entry is logged and dropped, its target untouched.
PendingDeleteCounts flush_pending_file_deletes();

// Flushes at most once per interval (a negative interval counts as 0; the first call in a process
// always flushes); otherwise reports (0, queue length) and deletes nothing.
PendingDeleteCounts flush_pending_file_deletes_throttled(double interval_seconds = 60.0);

} // namespace velmoran
