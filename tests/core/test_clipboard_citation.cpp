// The background page detection of a copy: which thread its signal object dies on.

#include "core/clipboard_citation.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>

using namespace velmoran;

class TestClipboardCitation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_signal_object_dies_on_its_own_thread()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        std::shared_ptr<PageDetectionSignals> signals_object = PageDetectionSignals::create();
        QPointer<PageDetectionSignals> watched = signals_object.get();
        std::atomic<QThread*> destroyed_on = nullptr;
        std::atomic<bool> failed = false;
        // Without a context object: each runs on the thread that emits.
        connect(signals_object.get(), &QObject::destroyed, [&destroyed_on] { destroyed_on = QThread::currentThread(); });
        connect(signals_object.get(), &PageDetectionSignals::finished,
                [&failed](const PendingCitationCopy&, const std::optional<PageNumberResolution>& resolution,
                          const QString& error) { failed = !resolution && !error.isEmpty(); });

        // A file that cannot be opened: the task fails at once and reports it.
        const PendingCitationCopy pending{QStringLiteral("Copied."), 0, 1, 1, false, dir.filePath(QStringLiteral("gone.pdf"))};
        QThreadPool pool;
        pool.start(new PageDetectionTask(pending, signals_object));
        // The assistant lets go first (it does once the result arrived): the pool worker holds the
        // last reference when the task ends.
        signals_object.reset();
        QVERIFY(pool.waitForDone(60000));
        QVERIFY(failed);

        QTRY_VERIFY(watched.isNull());
        QCOMPARE(destroyed_on.load(), QThread::currentThread());
    }
};

QTEST_GUILESS_MAIN(TestClipboardCitation)
#include "test_clipboard_citation.moc"
