/*
 * Checks the step that decides whether a source may stay linked to a project whose style calls for
 * a translated title. A case creates the rows it needs in a fresh database, lets a ModalAnswerer
 * play the user, and looks at the returned verdict and at what the link holds afterwards. The
 * suggester finds nothing for the whole run, so a proposal can come only from the text stored on
 * the link. The call can also start a re-rendering of citations in the background, which is why a
 * case begins only when that work has ended.
 */
#include "ui/pages/title_translation_requirement.h"

#include "core/citation_test_db.h"
#include "core/citation_updater.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "support/temp_storage.h"
#include "ui/components/title_translation_guard.h"
#include "ui/modal_answerer.h"
#include "ui/theme.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Resolves the key in the loaded language, so that an answer matches the button as shown; it needs
// the English texts loaded in initTestCase.
QString key_text(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

} // namespace

class TestTitleTranslationRequirement : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;

    // Reads the link again on each call, so a check sees what was stored and not a record fetched
    // before the question.
    static std::optional<ProjectLinkRecord> link(qint64 project, qint64 source)
    {
        return LibraryManager::get_project_source(project, source);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        // No translation service is reached: the guard proposes the stored text or nothing.
        _TitleTranslationWorker::set_suggester(
            [](const QString&, const QString&, const QString&, const std::function<bool()>&) { return std::nullopt; });
    }

    void init()
    {
        // A re-render queued by the previous case may still be writing; replacing the database
        // under it would leave that writer waiting on a lock.
        QTRY_COMPARE_WITH_TIMEOUT(CitationUpdater::instance().running_count(), 0, 20000);
        // Reached only if the wait succeeded: on a timeout the macro leaves init(), the case fails
        // and the database stays untouched.
        reset_citation_database();
    }

    // Both kinds of worker are stopped before the database is removed, so that none of them is
    // still using it.
    void cleanupTestCase()
    {
        _TitleTranslationWorker::set_suggester({});
        shutdown_title_translation_workers();
        CitationUpdater::instance().shutdown_workers();
        remove_database();
    }

    // may_stay is the expected return value, while the last two columns describe the link
    // afterwards. Both are needed, because a link can stay with or without a translation.
    void the_requirement_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("project_language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("source_language"); // "<null>" stores no language
        QTest::addColumn<QString>("existing");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<bool>("may_stay");
        QTest::addColumn<int>("boxes");
        QTest::addColumn<QString>("stored");          // "<none>" for no stored translation
        QTest::addColumn<QString>("stored_language");

        QTest::newRow("untitled source") << "APA7" << "en" << "" << "de" << "" << QStringList{} << true << 0 << "<none>"
                                         << "<none>";
        QTest::newRow("another style") << "MLA9" << "en" << "Die Flüsse" << "de" << "" << QStringList{} << true << 0
                                       << "<none>" << "<none>";
        // No question comes, yet the link is changed: with "tr" on both sides the stored "Eski" is
        // cleared.
        QTest::newRow("equal languages store nothing") << "APA7" << "tr" << "Nehirler" << "tr" << "Eski" << QStringList{}
                                                       << true << 0 << "<none>" << "<none>";
        // A NULL language is read as English, which equals the project's "en", so this takes the
        // path for equal languages.
        QTest::newRow("empty source language is English") << "APA7" << "en" << "Rivers" << "<null>" << "" << QStringList{}
                                                           << true << 0 << "<none>" << "<none>";
        QTest::newRow("skip keeps the link without a translation")
            << "APA7" << "en" << "Die Flüsse" << "de" << "Old" << QStringList{key_text("skip")} << true << 1 << "<none>"
            << "<none>";
        // Where skip clears "Old", back leaves the link as it was. The language stays unset
        // because "Old" is written without one.
        QTest::newRow("back refuses and stores nothing")
            << "APA7" << "en" << "Die Flüsse" << "de" << "Old" << QStringList{key_text("back")} << false << 1 << "Old"
            << "<none>";
        // The language stored with the text is the project's "en", not the source's "de".
        QTest::newRow("continue stores the translation in the project's language")
            << "APA7" << "en" << "Die Flüsse" << "de" << "" << QStringList{key_text("continue"), "input:The rivers"}
            << true << 2 << "The rivers" << "en";
    }

    void the_requirement()
    {
        QFETCH(QString, style);
        QFETCH(QString, project_language);
        QFETCH(QString, title);
        QFETCH(QString, source_language);
        QFETCH(QString, existing);
        QFETCH(QStringList, answers);
        QFETCH(bool, may_stay);
        QFETCH(int, boxes);
        QFETCH(QString, stored);
        QFETCH(QString, stored_language);

        const qint64 project = add_project(QStringLiteral("P"), style, project_language);
        const qint64 source = add_source({title});
        // add_source gets only the title here, so the language is set afterwards. An invalid
        // QVariant is bound as NULL, which keeps the "<null>" row distinct from one with an empty
        // text.
        execute_and_commit(QStringLiteral("UPDATE sources SET language = ? WHERE id = ?"),
                           {source_language == QLatin1String("<null>") ? QVariant() : QVariant(source_language), source});
        const qint64 link_id = link_source(project, source);
        if (!existing.isEmpty())
            execute_and_commit(QStringLiteral("UPDATE project_sources SET title_translation = ? WHERE id = ?"),
                               {existing, link_id});
        ModalAnswerer answerer(answers, [](QWidget* modal, const QString&) {
            modal->close();
            return true;
        });
        QCOMPARE(ensure_project_source_translation_requirements(nullptr, project, source), may_stay);
        QCOMPARE(answerer.answered(), boxes);
        const std::optional<ProjectLinkRecord> after = link(project, source);
        QVERIFY(after);
        QCOMPARE(after->title_translation.value_or(QStringLiteral("<none>")), stored);
        QCOMPARE(after->title_translation_language.value_or(QStringLiteral("<none>")), stored_language);
    }

    // The stored text is trimmed before it is proposed, so "  The rivers " opens as "The rivers",
    // and the new entry then replaces it on the link.
    void the_stored_translation_is_offered_again()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"), QStringLiteral("en"));
        const qint64 source = add_source({QStringLiteral("Die Flüsse")});
        execute_and_commit(QStringLiteral("UPDATE sources SET language = 'de' WHERE id = ?"), {source});
        const qint64 link_id = link_source(project, source);
        execute_and_commit(QStringLiteral("UPDATE project_sources SET title_translation = '  The rivers ' WHERE id = ?"),
                           {link_id});
        ModalAnswerer answerer({key_text("continue"), "input:The rivers, again"});
        QVERIFY(ensure_project_source_translation_requirements(nullptr, project, source));
        QCOMPARE(answerer.input_values, QStringList{QStringLiteral("The rivers")});
        QCOMPARE(link(project, source)->title_translation.value_or(QString()), QStringLiteral("The rivers, again"));
    }

    // Equal languages need no question, but the stored citations are still brought up to date.
    void equal_languages_still_re_render_the_citations()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"), QStringLiteral("en"));
        const qint64 source = add_source({QStringLiteral("Rivers"), smith(), 2001, QStringLiteral("book")});
        const qint64 link_id = link_source(project, source);
        // Gives the source a citation in the project, so that there is something to render again.
        cite(link_id, {QStringLiteral("quoted"), 1});
        // Connected before the call, as a signal sent earlier than the spy would be lost. The
        // rendering runs in the background, hence the wait of up to 10 seconds below.
        QSignalSpy updated(&CitationUpdater::instance(), &CitationUpdater::citations_updated);
        QVERIFY(ensure_project_source_translation_requirements(nullptr, project, source));
        QTRY_VERIFY_WITH_TIMEOUT(!updated.isEmpty(), 10000);
        QCOMPARE(updated.first().at(0).toLongLong(), project);
    }

    void a_missing_project_or_source_never_blocks()
    {
        const qint64 source = add_source({QStringLiteral("Die Flüsse")});
        execute_and_commit(QStringLiteral("UPDATE sources SET language = 'de' WHERE id = ?"), {source});
        // The first two calls must leave this answer unused, and the last one takes it. Had either
        // of them asked, Back would have made it return false.
        ModalAnswerer answerer({key_text("back")});
        QVERIFY(ensure_project_source_translation_requirements(nullptr, 999, source));
        QVERIFY(ensure_project_source_translation_requirements(nullptr, 999, 12345));
        QCOMPARE(answerer.answered(), 0);
        // The shown project stands in for its row, so the question is asked.
        ProjectRecord shown;
        shown.id = 999;
        shown.citation_format = QStringLiteral("APA7");
        shown.project_language = QStringLiteral("en");
        // Same ids as in the first call, but the record supplies APA7 and "en". Against the
        // source's "de" that calls for a translation, and Back turns the verdict to false.
        QVERIFY(!ensure_project_source_translation_requirements(nullptr, 999, source, shown));
        QCOMPARE(answerer.answered(), 1);
    }
};

QTEST_MAIN(TestTitleTranslationRequirement)
#include "test_title_translation_requirement.moc"
