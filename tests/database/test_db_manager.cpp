/*
 * Exercises the database layer against real SQLite files: one connection per thread, implicit
 * transactions, savepoints, value conversion, and the reporting of failures. Most tests begin with
 * an empty database from fresh_connection() and then work through that connection or through the
 * test helpers, which call DatabaseManager::connect() and so share the calling thread's
 * connection. Failures are checked twice, as the exception the caller gets and as the dialog
 * request a DialogRecorder collects. Cleanup closes all connections and deletes the files, so no
 * test depends on another's rows.
 */
#include "database/db_manager.h"

#include "database/db_test_support.h"
#include "support/temp_storage.h"

#include <QDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

using namespace velmoran;

namespace {

// Runs `body` on a fresh thread and waits for it.
void on_other_thread(const std::function<void()>& body)
{
    std::unique_ptr<QThread> thread(QThread::create(body));
    thread->start();
    // On a timeout QVERIFY returns from this helper only, and the calling test goes on. Waiting
    // here is also what lets the bodies capture the caller's locals by reference.
    QVERIFY(thread->wait(30000));
}

const QString TABLE = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, amount REAL, data BLOB)");

} // namespace

// Qt Test runs each private slot as a test, feeds it row by row from the slot of the same name
// ending in _data, and calls cleanup() after each run, also after a failed one.
class TestDbManager : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so all tests share one storage root and must clear the
    // database themselves.
    test::TemporaryStorageRoot _root;

    std::shared_ptr<LoggingConnection> fresh_connection()
    {
        // Removal closes every connection before it deletes the files, so a connection held from
        // earlier is closed from here on. The CREATE TABLE opens no transaction, so callers start
        // with an empty table and nothing to commit.
        test::remove_database();
        auto connection = DatabaseManager::connect();
        connection->execute(TABLE);
        return connection;
    }

private Q_SLOTS:
    void cleanup() { test::remove_database(); }

    void connections_are_per_thread()
    {
        test::remove_database();
        const auto first = DatabaseManager::connect();
        QCOMPARE(DatabaseManager::connect(), first);

        std::shared_ptr<LoggingConnection> other;
        on_other_thread([&] {
            // The pointer is kept beyond the thread's end, so the two connections can be compared
            // while both exist.
            other = DatabaseManager::connect();
            QCOMPARE(DatabaseManager::connect(), other);
        });
        QVERIFY(other != first);
        // The worker thread has ended by now, yet its connection still counts as open.
        QCOMPARE(DatabaseManager::open_connection_count(), 2);

        // A thread's own close leaves the other threads' connections alone.
        DatabaseManager::close_current_thread();
        // `first` still refers to the connection here: closing acts on the connection itself and
        // does not wait for the last reference to go.
        QVERIFY(first->is_closed());
        QVERIFY(!other->is_closed());
        QCOMPARE(DatabaseManager::open_connection_count(), 1);
        DatabaseManager::close_current_thread(); // nothing left on this thread: no effect
        QCOMPARE(DatabaseManager::open_connection_count(), 1);
    }

    void close_from_another_thread_leaves_a_closed_connection_behind()
    {
        test::remove_database();
        std::shared_ptr<LoggingConnection> held;
        // Hand-over between the threads: 1 means the worker has its connection, 2 means this
        // thread has closed it. This places the close exactly between the worker's two uses.
        std::atomic<int> stage{0};
        std::shared_ptr<LoggingConnection> replacement;
        bool closed_error = false;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            held = DatabaseManager::connect();
            held->execute(TABLE);
            stage = 1;
            while (stage.load() != 2)
                QThread::msleep(5);
            try {
                held->execute(QStringLiteral("SELECT 1"));
            } catch (const ClosedDatabaseError&) {
                closed_error = true;
            }
            // After the closed error the same thread must get a new connection. `held` keeps the
            // old object alive, so its address cannot be reused and the comparison of the two
            // pointers below means something.
            replacement = DatabaseManager::connect();
            replacement->execute(QStringLiteral("INSERT INTO items (name) VALUES ('after')"));
            // Without the commit, this thread's own connection could not see the row.
            replacement->commit();
        }));
        worker->start();
        while (stage.load() != 1)
            QThread::msleep(5);
        DatabaseManager::close();
        QCOMPARE(DatabaseManager::open_connection_count(), 0);
        QVERIFY(held->is_closed());
        stage = 2;
        QVERIFY(worker->wait(30000));

        QVERIFY(closed_error);
        QVERIFY(replacement && replacement != held && !replacement->is_closed());
        // Counted before the next line, because scalar() opens a connection for this thread as
        // well and would raise the count to 2.
        QCOMPARE(DatabaseManager::open_connection_count(), 1);
        QCOMPARE(test::scalar(QStringLiteral("SELECT name FROM items")).toString(), QStringLiteral("after"));
    }

    void concurrent_writers_and_a_racing_close()
    {
        // The table must exist before the writers start. The commit finds no open transaction,
        // which is allowed.
        fresh_connection()->commit();
        constexpr int THREADS = 4;
        constexpr int ROWS = 50;
        std::atomic<int> failures{0};
        std::vector<std::unique_ptr<QThread>> writers;
        for (int t = 0; t < THREADS; ++t) {
            writers.emplace_back(QThread::create([t, &failures] {
                try {
                    const auto c = DatabaseManager::connect();
                    for (int i = 0; i < ROWS; ++i) {
                        // Names such as "2-49" are unique over all threads, so the UNIQUE rule
                        // cannot cause a failure here; what is left to fail is the locking between
                        // connections.
                        c->execute(QStringLiteral("INSERT INTO items (name) VALUES (?)"), {QStringLiteral("%1-%2").arg(t).arg(i)});
                        // Committing row by row frees SQLite's single write lock, so the writers
                        // take turns instead of one holding it for all its rows.
                        c->commit();
                    }
                } catch (const std::exception&) {
                    ++failures;
                }
            }));
            writers.back()->start();
        }
        for (auto& writer : writers)
            QVERIFY(writer->wait(60000));
        QCOMPARE(failures.load(), 0);
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM items")).toInt(), THREADS * ROWS);
        // Takes the dialog requests that the readers' closed errors cause below, and so has to
        // exist until they have all ended.
        test::DialogRecorder quiet;
        // Starts the count again from zero; the wait below would otherwise count connections left
        // from the first half.
        DatabaseManager::close();

        // Readers racing against close: each ends with the closed error, none crashes.
        std::atomic<bool> started{false};
        std::atomic<int> closed_errors{0};
        std::vector<std::unique_ptr<QThread>> readers;
        for (int t = 0; t < THREADS; ++t) {
            readers.emplace_back(QThread::create([&] {
                const auto c = DatabaseManager::connect();
                started = true;
                try {
                    // Nothing but an exception ends this loop.
                    for (;;)
                        c->execute(QStringLiteral("SELECT COUNT(*) FROM items"));
                } catch (const ClosedDatabaseError&) {
                    ++closed_errors;
                } catch (const std::exception&) {
                }
            }));
            readers.back()->start();
        }
        // All four readers must be connected before the close. One that connected afterwards would
        // get a working connection and read for ever.
        while (!started.load() || DatabaseManager::open_connection_count() < THREADS)
            QThread::msleep(1);
        DatabaseManager::close();
        for (auto& reader : readers)
            QVERIFY(reader->wait(60000));
        // A reader stopped by another kind of error is not counted, so it fails this comparison.
        QCOMPARE(closed_errors.load(), THREADS);
    }

    void connection_settings()
    {
        const auto connection = fresh_connection();
        // scalar() runs on this thread and therefore asks the connection just opened. That matters
        // because synchronous, busy_timeout and foreign_keys belong to a connection and not to the
        // file: 1 is NORMAL for synchronous, the timeout is in milliseconds, and SQLite normally
        // leaves foreign keys off until told otherwise.
        QCOMPARE(test::scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
        QCOMPARE(test::scalar(QStringLiteral("PRAGMA synchronous")).toInt(), 1);
        QCOMPARE(test::scalar(QStringLiteral("PRAGMA busy_timeout")).toInt(), 10000);
        QCOMPARE(test::scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
    }

    void opening_failure_is_raised_without_a_dialog()
    {
        test::remove_database();
        test::DialogRecorder dialogs;
        // A folder in the place of the database file makes opening fail.
        QVERIFY(QDir().mkpath(get_paths().db_path));
        QVERIFY_THROWS_EXCEPTION(DatabaseError, DatabaseManager::connect());
        QCOMPARE(DatabaseManager::open_connection_count(), 0);
        QVERIFY(dialogs.requests().isEmpty());
        // cleanup() removes plain files only, so a folder left here would make the following tests
        // fail to open their database.
        QVERIFY(QDir(get_paths().db_path).removeRecursively());
    }

    void data_changing_statements_open_a_transaction()
    {
        const auto connection = fresh_connection();
        connection->execute(QStringLiteral("SELECT * FROM items"));
        QVERIFY(!connection->in_transaction());
        // Table definitions open no transaction and take effect at once.
        connection->execute(QStringLiteral("CREATE TABLE other (x)"));
        QVERIFY(!connection->in_transaction());

        // The writing verb has to be found behind blanks and comments, in lower case, and behind a
        // WITH clause. Each rollback empties the table again, so the UPDATE and the delete touch
        // no rows and still open a transaction.
        for (const char* sql : {"INSERT INTO items (name) VALUES ('a')",
                                "  -- comment\n /* block */ UPDATE items SET amount = 1",
                                "REPLACE INTO items (id, name) VALUES (1, 'b')", "delete from items",
                                "WITH doomed AS (SELECT 1) INSERT INTO items (name) VALUES ('c')"}) {
            connection->execute(QString::fromLatin1(sql));
            QVERIFY2(connection->in_transaction(), sql);
            connection->rollback();
            QVERIFY(!connection->in_transaction());
        }
        // WITH alone decides nothing: this one leads to a SELECT.
        connection->execute(QStringLiteral("WITH x AS (SELECT 1) SELECT * FROM x"));
        QVERIFY(!connection->in_transaction());

        // Work of an open transaction is invisible to other connections until the commit.
        connection->execute(QStringLiteral("INSERT INTO items (name) VALUES ('kept')"));
        // The value -1 cannot come from COUNT(*), so a body that never ran is not mistaken for an
        // empty table.
        int seen_before = -1;
        on_other_thread([&] {
            seen_before = test::scalar(QStringLiteral("SELECT COUNT(*) FROM items")).toInt();
            // Has to be called on the thread itself, since it closes the calling thread's
            // connection.
            DatabaseManager::close_current_thread();
        });
        QCOMPARE(seen_before, 0);
        connection->commit();
        QVERIFY(!connection->in_transaction());
        int seen_after = -1;
        on_other_thread([&] {
            seen_after = test::scalar(QStringLiteral("SELECT COUNT(*) FROM items")).toInt();
            DatabaseManager::close_current_thread();
        });
        QCOMPARE(seen_after, 1);

        // A script commits what was open before it.
        connection->execute(QStringLiteral("INSERT INTO items (name) VALUES ('before script')"));
        connection->executescript(QStringLiteral("CREATE TABLE t2 (x); INSERT INTO t2 VALUES (1);"));
        QVERIFY(!connection->in_transaction());
        // Has nothing to undo: the row inserted before the script was committed by it. With 'kept'
        // that makes the 2 rows counted next.
        connection->rollback();
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM items")).toInt(), 2);
    }

    void savepoints_nest_in_the_open_transaction()
    {
        const auto connection = fresh_connection();
        // Opens the transaction that the savepoint then nests in; a savepoint set with nothing
        // open would start a transaction itself.
        connection->execute(QStringLiteral("INSERT INTO items (name) VALUES ('outer')"));
        const SavepointName name = SavepointName::make(QStringLiteral("delete_citation"), 12);
        QCOMPARE(name.text(), QStringLiteral("delete_citation_12"));
        connection->savepoint(name);
        connection->execute(QStringLiteral("INSERT INTO items (name) VALUES ('inner')"));
        connection->rollback_to_savepoint(name);
        // Rolling back to a savepoint undoes the work after it but leaves the savepoint in place,
        // so it still has to be released.
        connection->release_savepoint(name);
        // Releasing an inner savepoint does not commit; 'outer' still waits for the commit below.
        QVERIFY(connection->in_transaction());
        connection->commit();
        QCOMPARE(test::column_values(QStringLiteral("SELECT name FROM items")), QStringList{QStringLiteral("outer")});
    }

    void savepoint_names_are_validated_data()
    {
        // A savepoint name cannot be bound as a parameter and becomes part of the SQL text, hence
        // the strict form: an id of at least 1, and a prefix that is not empty, does not start
        // with a digit and has no capitals, blanks or quotes.
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<qint64>("id");
        QTest::newRow("zero id") << "resolve_citations" << qint64(0);
        QTest::newRow("negative id") << "resolve_citations" << qint64(-3);
        QTest::newRow("empty prefix") << "" << qint64(1);
        QTest::newRow("quote") << "x'; DROP TABLE items; --" << qint64(1);
        QTest::newRow("upper case") << "Resolve" << qint64(1);
        QTest::newRow("leading digit") << "1abc" << qint64(1);
        QTest::newRow("blank") << "a b" << qint64(1);
    }
    void savepoint_names_are_validated()
    {
        QFETCH(QString, prefix);
        QFETCH(qint64, id);
        QVERIFY_THROWS_EXCEPTION(Error, SavepointName::make(prefix, id));
    }

    void values_round_trip_and_rows_answer_by_name()
    {
        const auto connection = fresh_connection();
        // The length is given because the data starts with a zero byte, at which a plain C string
        // would end.
        const QByteArray blob("\x00\x01\xff", 3);
        const Cursor insert = connection->execute(QStringLiteral("INSERT INTO items (name, amount, data) VALUES (?, ?, ?)"),
                                                  {QStringLiteral("Straße 'x'; --"), 2.5, blob});
        QCOMPARE(insert.rowcount(), 1);
        QCOMPARE(insert.lastrowid(), 1);
        // Covers the edges of each type: 2^40 does not fit 32 bits, a null QString must be stored
        // as empty text and not as NULL, an invalid QVariant is NULL, and an empty byte array
        // stays a blob.
        connection->execute(QStringLiteral("INSERT INTO items (id, name, amount, data) VALUES (?, ?, ?, ?)"),
                            {qint64(1) << 40, QString(), QVariant(), QByteArray()});
        connection->commit();

        Cursor cursor = connection->execute(QStringLiteral("SELECT id, name, amount, data FROM items ORDER BY id"));
        QCOMPARE(cursor.columns(), (QStringList{"id", "name", "amount", "data"}));
        const Row first = *cursor.fetchone();
        // Column names are matched without regard to case, and integers come back as 64-bit
        // values.
        QCOMPARE(first.value(QStringLiteral("ID")).typeId(), QMetaType::LongLong);
        QCOMPARE(first[QStringLiteral("name")].toString(), QStringLiteral("Straße 'x'; --"));
        QCOMPARE(first[2].toDouble(), 2.5);
        QCOMPARE(first[QStringLiteral("data")].toByteArray(), blob);
        QCOMPARE(first.to_map().value(QStringLiteral("amount")).toDouble(), 2.5);
        const Row second = *cursor.fetchone();
        QCOMPARE(second[QStringLiteral("id")].toLongLong(), qint64(1) << 40);
        QCOMPARE(second[QStringLiteral("name")].typeId(), QMetaType::QString); // empty text, not NULL
        QVERIFY(second.is_null(QStringLiteral("amount")));
        QCOMPARE(second[QStringLiteral("data")].typeId(), QMetaType::QByteArray);
        // Past the last row fetchone() returns an empty optional and does not throw.
        QVERIFY(!cursor.fetchone());
        QVERIFY_THROWS_EXCEPTION(Error, first.value(QStringLiteral("missing")));
        // The four columns have the indexes 0 to 3, so 4 is the first one out of range.
        QVERIFY_THROWS_EXCEPTION(Error, first.value(4));

        // The row count covers the whole batch, and a bool is accepted as a parameter. All three
        // rows belong to one transaction, so a single rollback brings the table back to 2 rows.
        const Cursor batch = connection->executemany(QStringLiteral("INSERT INTO items (name) VALUES (?)"),
                                                     {{QStringLiteral("m1")}, {QStringLiteral("m2")}, {true}});
        QCOMPARE(batch.rowcount(), 3);
        QVERIFY(connection->in_transaction());
        connection->rollback();
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM items")).toInt(), 2);
    }

    void misuse_is_a_reported_database_error_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QVariantList>("parameters");
        // Each row must end in one DatabaseError and one dialog request, whether the SQL itself is
        // wrong or only the values passed with it.
        QTest::newRow("too few parameters") << "SELECT ?, ?" << QVariantList{1};
        QTest::newRow("too many parameters") << "SELECT ?" << QVariantList{1, 2};
        // SQLite has no storage class for a list.
        QTest::newRow("unsupported type") << "SELECT ?" << QVariantList{QVariant(QStringList{"a"})};
        // SQLite compiles only the first statement of a text, so the rest has to be refused
        // explicitly or it would be dropped unnoticed.
        QTest::newRow("two statements") << "SELECT 1; SELECT 2" << QVariantList{};
        QTest::newRow("syntax") << "SELEC 1" << QVariantList{};
    }
    void misuse_is_a_reported_database_error()
    {
        QFETCH(QString, sql);
        QFETCH(QVariantList, parameters);
        const auto connection = fresh_connection();
        test::DialogRecorder dialogs;
        QVERIFY_THROWS_EXCEPTION(DatabaseError, connection->execute(sql, parameters));
        QCOMPARE(dialogs.requests().size(), 1);
    }

    void failures_are_reported_then_raised_unchanged()
    {
        const auto connection = fresh_connection();
        connection->execute(QStringLiteral("INSERT INTO items (name) VALUES ('dup')"));
        connection->commit();
        test::DialogRecorder dialogs;

        // Each piece has 21 characters, 840 in all, and shrinks to the 10 of " AND 1 = 1". The
        // compacted statement is 49 + 400 = 449 characters long, still enough to be cut.
        QString padding;
        for (int i = 0; i < 40; ++i)
            padding += QStringLiteral("\n        AND   1 = 1\t");
        const QString long_sql = QStringLiteral("  INSERT INTO items (name)\n    SELECT 'dup'\n    WHERE 1 = 1") + padding;
        QVERIFY(long_sql.size() >= 500);
        QString raised;
        try {
            connection->execute(long_sql);
        } catch (const DatabaseError& e) {
            raised = e.message();
        }
        // The caller gets SQLite's own message, without the heading and SQL text that the dialog
        // adds.
        QCOMPARE(raised, QStringLiteral("UNIQUE constraint failed: items.name"));
        // On the GUI thread the dialog waits for the event loop, after the caller's own handling.
        QCOMPARE(dialogs.count_now(), 0);
        connection->rollback();

        auto requests = dialogs.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].first, QStringLiteral("A database error occurred."));
        // Blank lines separate the parts. The compacted SQL holds no line breaks, so the split
        // cannot fall inside it.
        const QStringList parts = requests[0].second.split(QStringLiteral("\n\n"));
        QCOMPARE(parts.size(), 3);
        QCOMPARE(parts[0], QStringLiteral("Query failed."));
        QVERIFY(parts[1].startsWith(QStringLiteral("SQL: INSERT INTO items (name) SELECT 'dup' WHERE 1 = 1 AND 1 = 1")));
        // "SQL: " takes 5 characters, followed by the 240 that the compacted statement is cut to.
        QCOMPARE(parts[1].size(), 5 + 240);
        QVERIFY(!parts[1].contains(QLatin1Char('\n')) && !parts[1].contains(QStringLiteral("  ")));
        QCOMPARE(parts[2], raised);

        dialogs.clear();
        // The first row of the batch fits and the second breaks the UNIQUE rule; the rollback then
        // drops 'new' too.
        QVERIFY_THROWS_EXCEPTION(DatabaseError,
                                 connection->executemany(QStringLiteral("INSERT INTO items (name) VALUES (?)"),
                                                         {{QStringLiteral("new")}, {QStringLiteral("dup")}}));
        connection->rollback();
        requests = dialogs.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].second, QStringLiteral("Batch query failed.\n\nSQL: INSERT INTO items (name) VALUES (?)"
                                                    "\n\nUNIQUE constraint failed: items.name"));

        dialogs.clear();
        // A script's report names no SQL, so it has two parts instead of three.
        QVERIFY_THROWS_EXCEPTION(DatabaseError,
                                 connection->executescript(QStringLiteral("CREATE TABLE s (x); INSERT INTO nowhere VALUES (1);")));
        requests = dialogs.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].second, QStringLiteral("Script execution failed.\n\nno such table: nowhere"));
    }

    void commit_failure_is_reported()
    {
        const auto connection = fresh_connection();
        connection->execute(QStringLiteral("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
        // A deferred foreign key is checked at commit and not at the insert. The child row naming
        // the absent parent 7 is therefore accepted, and the commit is what fails.
        connection->execute(QStringLiteral(
            "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
        test::DialogRecorder dialogs;
        connection->execute(QStringLiteral("INSERT INTO child VALUES (7)"));
        QVERIFY_THROWS_EXCEPTION(DatabaseError, connection->commit());
        // SQLite keeps the transaction open after such a failed commit, so it has to be rolled
        // back explicitly.
        connection->rollback();
        const auto requests = dialogs.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].second, QStringLiteral("Commit failed.\n\nFOREIGN KEY constraint failed"));
    }

    // A failed statement that made SQLite end the caller's transaction (as an I/O error or a full
    // disk may; here a trigger's RAISE(ROLLBACK) on the name "end") fails the caller's commit,
    // also after a read or a script. The loss belongs to that transaction: a rollback forgets it,
    // and so does the next transaction's opening (a write's own, BEGIN, SAVEPOINT), which may be
    // another component's on this thread's connection and commits as usual. A failure that leaves
    // the transaction open ("refuse"), one that ended only the transaction it opened itself, and a
    // commit with nothing open still pass. Each case ends with a transaction of its own that
    // commits as usual.
    void a_commit_tells_a_transaction_that_ended_under_it_data()
    {
        // The steps rollback, read, script, begin and savepoint are actions; any other word is
        // inserted as a name. `saved` lists the names found after the commit, whether it passed or
        // failed.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("commit_fails");
        QTest::addColumn<QStringList>("saved");
        QTest::newRow("nothing written") << QStringList() << false << QStringList();
        QTest::newRow("a statement refused, the transaction kept")
            << QStringList{"a", "refuse"} << false << QStringList{"a"};
        QTest::newRow("the transaction ended") << QStringList{"a", "end"} << true << QStringList();
        QTest::newRow("the transaction ended, then a read") << QStringList{"a", "end", "read"} << true << QStringList();
        // The script runs with no transaction open, so its row is stored at once. The later commit
        // still fails for the lost 'a', and 'script' stays.
        QTest::newRow("the transaction ended, then a script")
            << QStringList{"a", "end", "script"} << true << QStringList{"script"};
        // Writing 'b' opens a new transaction and thereby forgets the loss: 'a' is gone, but the
        // commit speaks only for 'b'.
        QTest::newRow("the transaction ended, written again")
            << QStringList{"a", "end", "b"} << false << QStringList{"b"};
        QTest::newRow("the transaction ended, begun again")
            << QStringList{"a", "end", "begin", "b"} << false << QStringList{"b"};
        QTest::newRow("the transaction ended, a savepoint")
            << QStringList{"a", "end", "savepoint", "b"} << false << QStringList{"b"};
        QTest::newRow("the transaction ended, the next one ended too")
            << QStringList{"a", "end", "b", "end"} << true << QStringList();
        QTest::newRow("the transaction ended, rolled back, written again")
            << QStringList{"a", "end", "rollback", "b"} << false << QStringList{"b"};
        // With nothing open before it, 'end' destroys only the transaction it opened itself, so
        // the caller has lost no earlier work.
        QTest::newRow("the failed statement opened the transaction")
            << QStringList{"end", "b"} << false << QStringList{"b"};
        // The second 'end' opens a transaction of its own, which forgets the loss of 'a', and then
        // ends only that one.
        QTest::newRow("the transaction ended, the next write ended only its own")
            << QStringList{"a", "end", "end", "b"} << false << QStringList{"b"};
    }
    void a_commit_tells_a_transaction_that_ended_under_it()
    {
        QFETCH(QStringList, steps);
        QFETCH(bool, commit_fails);
        QFETCH(QStringList, saved);
        const auto connection = fresh_connection();
        // RAISE(ROLLBACK) ends the whole transaction, while RAISE(ABORT) in the next trigger
        // undoes just the failing statement and keeps the transaction open.
        connection->execute(QStringLiteral("CREATE TRIGGER disk_full BEFORE INSERT ON items WHEN NEW.name = 'end' "
                                           "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END"));
        connection->execute(QStringLiteral("CREATE TRIGGER refused BEFORE INSERT ON items WHEN NEW.name = 'refuse' "
                                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        test::DialogRecorder dialogs;
        for (const QString& step : std::as_const(steps)) {
            if (step == QLatin1String("rollback")) {
                connection->rollback();
            } else if (step == QLatin1String("read")) {
                connection->execute(QStringLiteral("SELECT count(*) FROM items"));
            } else if (step == QLatin1String("script")) {
                connection->executescript(QStringLiteral("INSERT INTO items (name) VALUES ('script');"));
            } else if (step == QLatin1String("begin")) {
                connection->execute(QStringLiteral("BEGIN"));
            } else if (step == QLatin1String("savepoint")) {
                // Outside a transaction SQLite lets a savepoint open one; the commit ends it
                // without a release.
                connection->savepoint(SavepointName::make(QStringLiteral("step"), 1));
            } else {
                try {
                    connection->execute(QStringLiteral("INSERT INTO items (name) VALUES (?)"), {step});
                } catch (const DatabaseError&) {
                    // Swallowed, as a caller that logs and goes on would.
                }
            }
        }
        // Drops the reports of the inserts that failed on purpose, so that the requests counted
        // below come from the commit alone.
        dialogs.clear();
        if (commit_fails) {
            QVERIFY_THROWS_EXCEPTION(DatabaseError, connection->commit());
            const auto requests = dialogs.requests();
            QCOMPARE(requests.size(), 1);
            // The reason in brackets is the message of the statement that ended the transaction,
            // kept until the commit.
            QCOMPARE(requests[0].second, QStringLiteral("Commit failed.\n\nThe transaction was ended by a failed "
                                                        "statement (database or disk is full); nothing of it was saved."));
        } else {
            connection->commit();
            QCOMPARE(dialogs.requests().size(), 0);
        }
        QVERIFY(!connection->in_transaction());
        QCOMPARE(test::column_values(QStringLiteral("SELECT name FROM items ORDER BY id")), saved);

        // Shows that the loss is reported once and does not spoil the next commit. The new row
        // gets the highest id, so 'next' comes last in the list.
        connection->execute(QStringLiteral("INSERT INTO items (name) VALUES ('next')"));
        connection->commit();
        QCOMPARE(test::column_values(QStringLiteral("SELECT name FROM items ORDER BY id")), saved << "next");
    }

    // The same holds for a connection to a file of its own: a commit after the loss fails, the
    // next transaction's does not.
    void a_plain_commit_tells_a_transaction_that_ended_under_it()
    {
        // A separate file that remove_database() does not cover, since that deletes only the main
        // database and its journal files.
        const QString path = QDir(_root.path()).filePath(QStringLiteral("plain.db"));
        const auto plain = PlainConnection::open(path, PlainConnection::Mode::ReadWriteCreate, 1000);
        plain->execute(TABLE);
        plain->execute(QStringLiteral("CREATE TRIGGER disk_full BEFORE INSERT ON items WHEN NEW.name = 'end' "
                                      "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END"));
        plain->execute(QStringLiteral("INSERT INTO items (name) VALUES ('a')"));
        QVERIFY_THROWS_EXCEPTION(DatabaseError, plain->execute(QStringLiteral("INSERT INTO items (name) VALUES ('end')")));
        // A read in between must not make the connection forget the loss.
        plain->execute(QStringLiteral("SELECT count(*) FROM items"));
        QVERIFY_THROWS_EXCEPTION(DatabaseError, plain->commit());
        // The same name can be inserted again because the first 'a' was rolled back with its
        // transaction.
        plain->execute(QStringLiteral("INSERT INTO items (name) VALUES ('a')"));
        QVERIFY_THROWS_EXCEPTION(DatabaseError, plain->execute(QStringLiteral("INSERT INTO items (name) VALUES ('end')")));
        // No rollback or commit came after the second loss; this write alone starts afresh, so the
        // commit passes and 'next' is the only row.
        plain->execute(QStringLiteral("INSERT INTO items (name) VALUES ('next')"));
        plain->commit();
        const std::vector<Row> rows = plain->execute(QStringLiteral("SELECT name FROM items ORDER BY id")).fetchall();
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows[0].value(0).toString(), QStringLiteral("next"));
    }

    void worker_thread_failures_are_reported_before_the_caller_sees_them()
    {
        fresh_connection();
        test::DialogRecorder dialogs;
        bool raised = false;
        on_other_thread([&] {
            try {
                // The helper thread opens its own connection to the database prepared above and
                // fails on a table that does not exist.
                DatabaseManager::connect()->execute(QStringLiteral("SELECT * FROM nowhere"));
            } catch (const DatabaseError&) {
                raised = true;
            }
            DatabaseManager::close_current_thread();
        });
        QVERIFY(raised);
        // requests() runs the queued calls first, so a report handed over from the worker is
        // included.
        const auto requests = dialogs.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].second, QStringLiteral("Query failed.\n\nSQL: SELECT * FROM nowhere\n\nno such table: nowhere"));
    }

    void closed_connections_refuse_work()
    {
        const auto connection = fresh_connection();
        // `connection` keeps the object alive, so the calls below reach a closed connection and
        // not a deleted one.
        DatabaseManager::close();
        test::DialogRecorder dialogs;
        QVERIFY_THROWS_EXCEPTION(ClosedDatabaseError, connection->execute(QStringLiteral("SELECT 1")));
        QCOMPARE(dialogs.requests().size(), 1);
        QVERIFY_THROWS_EXCEPTION(ClosedDatabaseError, connection->commit());
        connection->rollback(); // a handler's rollback after the failure stays quiet
        connection->close(); // closing twice is harmless
        // The slot was cleared by close: the next connect opens a working connection.
        QCOMPARE(DatabaseManager::connect()->execute(QStringLiteral("SELECT 1")).fetchone()->value(0).toInt(), 1);
    }

    void compact_sql_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("expected");
        // Every run of blanks, line ends included, becomes one space, and the ends are trimmed.
        QTest::newRow("runs") << "  SELECT\t*\n\n  FROM   x \r\n" << "SELECT * FROM x";
        QTest::newRow("unicode blanks") << QString::fromUtf8("a\u00a0\u2003b\u0085c\u001fd") << "a b c d";
        QTest::newRow("empty") << " \n " << "";
        QTest::newRow("cut") << QString(300, QLatin1Char('x')) << QString(240, QLatin1Char('x'));
        // The 239 letters and one space fill the 240 characters. The cut comes after the trimming,
        // so the space at the end stays.
        QTest::newRow("cut after blank") << QString(239, QLatin1Char('x')) + "   yz" << QString(239, QLatin1Char('x')) + " ";
        // Characters, not UTF-16 units: 240 emoji stay whole.
        QString emoji;
        for (int i = 0; i < 250; ++i)
            emoji += QString::fromUtf8("😀");
        // Each emoji takes two UTF-16 units, so 240 of the 250 characters are 480 units. A cut at
        // 240 units would keep only 120 of them.
        QTest::newRow("code points") << emoji << emoji.left(480);
    }
    void compact_sql()
    {
        QFETCH(QString, sql);
        QFETCH(QString, expected);
        QCOMPARE(_compact_sql(sql), expected);
    }

    void user_functions_are_callable_from_sql()
    {
        const auto connection = fresh_connection();
        // SQLite registers functions per connection; scalar() finds this one because it runs on
        // the same thread. A NULL argument arrives as an invalid QVariant, and returning one gives
        // NULL back.
        connection->create_function(QStringLiteral("twice"), 1, [](const QVariantList& arguments) -> QVariant {
            if (!arguments[0].isValid())
                return QVariant();
            if (arguments[0].toString() == QLatin1String("boom"))
                throw Error(QStringLiteral("boom"));
            return arguments[0].toString().repeated(2);
        });
        QCOMPARE(test::scalar(QStringLiteral("SELECT twice('ab')")).toString(), QStringLiteral("abab"));
        QVERIFY(!test::scalar(QStringLiteral("SELECT twice(NULL)")).isValid());
        test::DialogRecorder dialogs;
        // The Error thrown inside the function reaches the caller as a DatabaseError from the
        // statement that called it.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, connection->execute(QStringLiteral("SELECT twice('boom')")));
    }
};

// Creates a QCoreApplication without a GUI, which the recorder needs to deliver queued dialog
// requests.
QTEST_GUILESS_MAIN(TestDbManager)
#include "test_db_manager.moc"
