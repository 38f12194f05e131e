/*
 * Exercises the storing, reading, changing and deleting of highlights and notes, together with the
 * stale notices these changes send to the semantic services. The schema is set up once and its
 * rows stay between tests, so each test creates its own link with make_link() and looks only at
 * that. The recorder is shared by all tests and emptied before each one, which lets them compare
 * its call list exactly.
 */
#include "core/annotation_manager.h"
#include "manager_test_support.h"
#include "support/temp_storage.h"

#include <QTest>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Keeps source paths distinct across calls: the first link uses /a/1.pdf, the second /a/2.pdf.
int counter = 0;

// Returns the id of the project_sources row, not of the project or source, since annotations hang
// on that link. Both parents are inserted first because the link row needs their ids.
qint64 make_link()
{
    const qint64 project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('P')"));
    const qint64 source = execute_insert(QStringLiteral("INSERT INTO sources (file_path, source_type) VALUES (?, 'report')"),
                                         {QStringLiteral("/a/%1.pdf").arg(++counter)});
    return execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                          {project, source});
}

HighlightInput line(const QVariant& page, double top = 0.1)
{
    return {page, 0.1, top, 0.9, top + 0.02, std::nullopt, std::nullopt};
}

// Counts with direct SQL, so the result does not depend on the manager's own reading code.
qint64 highlight_count(qint64 link)
{
    return scalar(QStringLiteral("SELECT COUNT(*) FROM highlights WHERE project_source_id = ?"), {link}).toLongLong();
}

} // namespace

class TestAnnotationManager : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Shared with the installed services, so the tests read the very object that receives the
    // notices.
    std::shared_ptr<RecordingSemanticServices> _semantic = std::make_shared<RecordingSemanticServices>();

    // Builds the expected log entry; link 5 gives "link_stale:5".
    QString stale(qint64 link) const { return QStringLiteral("link_stale:%1").arg(link); }

private Q_SLOTS:
    void initTestCase()
    {
        DatabaseManager::initialize_schema();
        install_semantic_services(_semantic);
    }

    // Runs before every test function; entries left by an earlier test would break the exact
    // comparisons.
    void init() { _semantic->calls.clear(); }

    void batch_is_all_or_nothing()
    {
        const qint64 link = make_link();
        // The first two entries are valid and only the third has an unusable page, so the count of
        // 0 below shows that the earlier ones were undone.
        QVERIFY_THROWS_EXCEPTION(Error, AnnotationManager::add_highlights_batch(
                                            link, {line(1), line(2), line(QStringLiteral("three"))}));
        QCOMPARE(highlight_count(link), 0);
        QVERIFY(!DatabaseManager::connect()->in_transaction());
        QVERIFY(_semantic->calls.isEmpty());

        // Padded numeric text is accepted as a page. The last entry sits higher on page 1 than the
        // second but is created later, which separates creation order from position.
        const QList<qint64> ids = AnnotationManager::add_highlights_batch(link, {line(2), line(QStringLiteral(" 1 ")), line(1, 0.05)});
        QCOMPARE(ids.size(), 3);
        // Three new highlights cause one notice, because it is sent per batch.
        QCOMPARE(_semantic->calls, QStringList{stale(link)});
        QVERIFY(AnnotationManager::add_highlights_batch(link, {}).isEmpty());
        QCOMPARE(_semantic->calls.size(), 1);

        // Page first, then creation order; defaults for text and colour.
        const std::vector<HighlightRecord> records = AnnotationManager::get_highlights(link);
        QCOMPARE(records.size(), std::size_t(3));
        QCOMPARE(QList<qint64>({records[0].id, records[1].id, records[2].id}), QList<qint64>({ids[1], ids[2], ids[0]}));
        QCOMPARE(records[0].highlighted_text, QString(""));
        // QString treats null and empty as equal, so the comparison above cannot tell them apart.
        QVERIFY(!records[0].highlighted_text.isNull());
        QVERIFY(!records[0].color);
        QCOMPARE(records[0].page_number, 1);
    }

    void single_highlight_and_colour()
    {
        const qint64 link = make_link();
        const qint64 id = AnnotationManager::add_highlight(link, 4, 0.1, 0.2, 0.3, 0.4, QStringLiteral("text"),
                                                           QStringLiteral("#80FFEE00"));
        const HighlightRecord record = AnnotationManager::get_highlights(link).front();
        QCOMPARE(record.id, id);
        // Checks the first and last of the four coordinates, which would expose a reversed order.
        QCOMPARE(std::make_tuple(record.rect_x0, record.rect_y1), std::make_tuple(0.1, 0.4));
        QCOMPARE(record.color, QStringLiteral("#80FFEE00"));
        _semantic->calls.clear();
        AnnotationManager::update_highlight_color(id, QStringLiteral("#8000FF00"));
        QCOMPARE(AnnotationManager::get_highlights(link).front().color, QStringLiteral("#8000FF00"));
        // A colour does not alter the searchable text, so no notice is expected.
        QVERIFY(_semantic->calls.isEmpty());
    }

    void batch_delete()
    {
        const qint64 first = make_link();
        const qint64 second = make_link();
        const QList<qint64> a = AnnotationManager::add_highlights_batch(first, {line(0), line(1)});
        const QList<qint64> b = AnnotationManager::add_highlights_batch(second, {line(0)});
        _semantic->calls.clear();
        // The repeated id counts once and the unknown one is ignored, leaving 2 deletions. Each
        // affected link then gets a single notice.
        QCOMPARE(AnnotationManager::delete_highlights_batch({a[0], a[0], b[0], 987654}), 2);
        QCOMPARE(_semantic->calls, QStringList({stale(first), stale(second)}));
        QCOMPARE(AnnotationManager::delete_highlights_batch({}), 0);
        QCOMPARE(highlight_count(first), 1);
        AnnotationManager::clear_highlights(second);
        QCOMPARE(_semantic->calls.last(), stale(second));
    }

    void notes()
    {
        const qint64 link = make_link();
        // The later page is added first, so sorting by page gives a different order from
        // insertion.
        const qint64 late = AnnotationManager::add_note(link, 3, QStringLiteral("later page"), 0.5, 0.5);
        const qint64 early = AnnotationManager::add_note(link, 1, QStringLiteral("first"), 0.1, 0.9, QStringLiteral("#FFAA00"));
        QCOMPARE(_semantic->calls, QStringList({stale(link), stale(link)}));
        std::vector<NoteRecord> records = AnnotationManager::get_notes(link);
        QCOMPARE(QList<qint64>({records[0].id, records[1].id}), QList<qint64>({early, late}));
        QCOMPARE(records[0].color, QStringLiteral("#FFAA00"));
        QCOMPARE(records[0].pos_y, 0.9);

        _semantic->calls.clear();
        // Unknown ids are accepted without an error and, as nothing changes, without a notice.
        AnnotationManager::update_note(987654, QStringLiteral("nobody"));
        AnnotationManager::delete_note(987654);
        QVERIFY(_semantic->calls.isEmpty());
        // Both calls receive only a note id, yet the notice names the link, which therefore has to
        // be found from the note.
        AnnotationManager::update_note(late, QStringLiteral("changed"));
        AnnotationManager::delete_note(early);
        QCOMPARE(_semantic->calls, QStringList({stale(link), stale(link)}));
        records = AnnotationManager::get_notes(link);
        QCOMPARE(records.size(), std::size_t(1));
        QCOMPARE(records[0].note_text, QStringLiteral("changed"));
        AnnotationManager::clear_notes(link);
        QVERIFY(AnnotationManager::get_notes(link).empty());
    }

    void project_source_lookup()
    {
        const qint64 link = make_link();
        // make_link() returns only the link id, so the ids of both parents are read back from its
        // row.
        const qint64 project = scalar(QStringLiteral("SELECT project_id FROM project_sources WHERE id = ?"), {link}).toLongLong();
        const qint64 source = scalar(QStringLiteral("SELECT source_id FROM project_sources WHERE id = ?"), {link}).toLongLong();
        QCOMPARE(AnnotationManager::get_project_source_id(project, source), link);
        // The shifted id lies far beyond the few sources created here, and a missing pair gives an
        // empty optional instead of a placeholder id.
        QCOMPARE(AnnotationManager::get_project_source_id(project, source + 1000), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestAnnotationManager)
#include "test_annotation_manager.moc"
