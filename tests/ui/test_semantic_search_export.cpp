/*
 * Exercises the semantic search export layer from its pure helpers up to real PDF files on disk.
 * Small builders make result records, a one-language translator and the plain text of a PDF, and
 * the Qt Test class feeds these to the exporter's functions. The first slots check button state,
 * payload selection, search facts and the saved notice through return values alone. The last one
 * runs whole exports against a test database, with a scripted chooser in place of the save dialog.
 * That chooser is installed in a hook shared by all exporter runs, so it has to be in place before
 * the first run and is put back at the end.
 */
#include "ui/components/semantic_search_export.h"

#include "core/citation_test_db.h"
#include "core/export_location.h"
#include "core/i18n.h"
#include "database/db_test_support.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_writer.h"
#include "support/temp_storage.h"
#include "util/durable_file.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Builds one search result as a variant map. Source and page are optionals because zero is a real
// value: record(1, 0, "a") is a hit on page index 0, while std::nullopt leaves an invalid QVariant
// under the key. The content type follows from the presence of a page, so record(3, std::nullopt,
// ...) is a note even though it has a source.
QVariantMap record(std::optional<qint64> source, std::optional<qint64> page, const QString& text,
                   int members = 0, qint64 project = 0)
{
    QVariantMap map{{QStringLiteral("source_id"), source ? QVariant(*source) : QVariant()},
                    {QStringLiteral("page_number"), page ? QVariant(*page) : QVariant()},
                    {QStringLiteral("source_title"), QStringLiteral("Tides")},
                    {QStringLiteral("chunk_text"), text},
                    {QStringLiteral("content_type"), page ? QStringLiteral("pdf_text") : QStringLiteral("note")},
                    {QStringLiteral("match_type"), QStringLiteral("semantic")}};
    // Zero leaves the key out altogether, so a record built with members = 0 is the same as one
    // that was never merged. The project key below works the same way.
    if (members > 0)
        map.insert(QStringLiteral("group_member_count"), members);
    if (project > 0)
        map.insert(QStringLiteral("project_id"), project);
    return map;
}

// Writes the given texts as en.json into the caller's folder and loads them as the "en" language,
// which lets a test use patterns that no real translation would contain.
std::unique_ptr<I18n> translator_with(QTemporaryDir& dir, const QJsonObject& texts)
{
    QFile file(QDir(dir.path()).filePath(QStringLiteral("en.json")));
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(texts).toJson());
    // Closing flushes the buffered bytes to disk. Without it, load() could find an empty or
    // partial file when it opens the same path.
    file.close();
    auto translator = std::make_unique<I18n>(dir.path());
    translator->load(QStringLiteral("en"));
    return translator;
}

// Joins the text of all pages for substring checks. The newline after each page keeps the last
// word of one page from running into the first of the next, and simplified() turns every run of
// whitespace into one space, so a phrase wrapped over two lines is still found.
QString document_text(const QString& path)
{
    const pdf::PdfDocument document = pdf::PdfDocument::open(path);
    QString text;
    for (int page = 0; page < document.page_count(); ++page)
        text += document.page(page).text() + QLatin1Char('\n');
    return text.simplified();
}

// Stands in for the save dialog: answers the queued paths in turn and remembers what it was shown.
struct ScriptedSaveDialog {
    QStringList answers;
    QStringList titles;
    QStringList start_paths;
    QStringList filters;

    // The returned function holds a pointer to this object, not a copy. Answers assigned later are
    // therefore seen by an already installed chooser, but the object must outlive its use.
    SemanticResultExporter::ChoosePath chooser()
    {
        return [this](QWidget*, const QString& title, const QString& start, const QString& filter) {
            titles << title;
            start_paths << start;
            filters << filter;
            // An empty queue gives an empty path, the same answer as a cancelled dialog, so an
            // unexpected extra dialog ends as a cancel and does not block the run.
            return answers.isEmpty() ? QString() : answers.takeFirst();
        };
    }
};

} // namespace

class TestSemanticSearchExport : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    QTemporaryDir _out;
    ScriptedSaveDialog _dialog;
    // Chooser that was installed before the tests, kept for cleanupTestCase.
    SemanticResultExporter::ChoosePath _previous;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        QVERIFY(_out.isValid());
        // export_runs later places its source PDF in this folder.
        QDir().mkpath(get_paths().library_dir);
        // The old chooser must be read before the next line overwrites it, or cleanup would
        // restore the scripted one.
        _previous = SemanticResultExporter::choose_path();
        SemanticResultExporter::choose_path() = _dialog.chooser();
    }

    void cleanupTestCase()
    {
        // Takes out the function that points into _dialog before this object is destroyed.
        SemanticResultExporter::choose_path() = _previous;
        remove_database();
    }

    void action_state_data()
    {
        QTest::addColumn<QVariantList>("shown");
        QTest::addColumn<QVariantList>("selected");
        QTest::addColumn<bool>("selection_mode");
        QTest::addColumn<bool>("report");
        QTest::addColumn<bool>("pages");
        QTest::addColumn<QString>("report_key");
        const QVariantList shown{record(1, 0, "a"), record(std::nullopt, std::nullopt, "note"), record(2, 4, "b")};
        const QVariantList notes{record(std::nullopt, std::nullopt, "note"), record(3, std::nullopt, "page-less")};
        QTest::newRow("nothing shown") << QVariantList() << QVariantList() << false << false << false
                                       << "semantic_export_report_visible";
        QTest::newRow("shown results") << shown << QVariantList() << false << true << true
                                       << "semantic_export_report_visible";
        // Selection mode looks at the selection alone: three results are shown, yet with nothing
        // selected both exports are off.
        QTest::newRow("selection mode without a selection") << shown << QVariantList() << true << false << false
                                                            << "semantic_export_report_selected";
        // A report accepts notes, but the pages export needs a result with a page. The shown list
        // has two of those, and they don't count here.
        QTest::newRow("only notes selected") << shown << notes << true << true << false
                                             << "semantic_export_report_selected";
        // The lists are swapped on purpose: the ignored selection holds pages and the shown list
        // has none, so pages_enabled would turn true if the selection leaked in.
        QTest::newRow("a selection outside selection mode is ignored") << notes << shown << false << true << false
                                                                       << "semantic_export_report_visible";
    }

    void action_state()
    {
        QFETCH(QVariantList, shown);
        QFETCH(QVariantList, selected);
        QFETCH(bool, selection_mode);
        QFETCH(bool, report);
        QFETCH(bool, pages);
        QFETCH(QString, report_key);
        const SemanticExportActionState state = semantic_export_action_state(shown, selected, selection_mode);
        QCOMPARE(state.report_enabled, report);
        QCOMPARE(state.pages_enabled, pages);
        QCOMPARE(state.report_key, report_key);
        // The two label keys differ in one word, so the expected one is derived:
        // semantic_export_report_visible becomes semantic_export_pages_visible.
        QCOMPARE(state.pages_key, QString(report_key).replace(QStringLiteral("report"), QStringLiteral("pages")));
    }

    // The pages export takes the page results of the payload in its order; a note never counts as
    // a page, nor does a record with a page but no source.
    void page_payload_keeps_order()
    {
        const QVariantList shown{record(2, 4, "b"), record(std::nullopt, 3, "orphan"),
                                 record(std::nullopt, std::nullopt, "note"), record(1, 0, "a")};
        // The arguments are shown, selected, selection mode and pages only. Of four records "b"
        // and "a" remain, and "a" has page index 0, which must not be taken for a missing page.
        const QVariantList pages = semantic_export_payload(shown, {}, false, true);
        QCOMPARE(pages.size(), 2);
        QCOMPARE(pages.at(0).toMap().value("chunk_text").toString(), QStringLiteral("b"));
        QCOMPARE(pages.at(1).toMap().value("chunk_text").toString(), QStringLiteral("a"));
    }

    void search_facts()
    {
        const QVariantList payload{record(1, 0, "merged", 3), record(1, 1, "plain"), record(1, 2, "zero", 0)};
        SemanticExportSearchFacts facts{QStringLiteral("e5-small"), QStringLiteral("r2")};
        // No refinement is shown yet, so the model fields are carried over while the refinement
        // query and all three counts stay unset.
        SemanticExportOptions plain = semantic_export_options(facts, payload);
        QCOMPARE(plain.model_code, QStringLiteral("e5-small"));
        QCOMPARE(plain.model_revision, QStringLiteral("r2"));
        QVERIFY(plain.refinement_query.isEmpty());
        QVERIFY(!plain.base_result_count && !plain.refined_result_count && !plain.exported_result_count);

        facts.refinement_shown = true;
        facts.refinement_query = QStringLiteral("salt marsh");
        facts.base_result_count = 412;
        facts.refined_result_count = 37;
        const SemanticExportOptions refined = semantic_export_options(facts, payload);
        QCOMPARE(refined.refinement_query, QStringLiteral("salt marsh"));
        QCOMPARE(refined.base_result_count, std::optional<qint64>(412));
        QCOMPARE(refined.refined_result_count, std::optional<qint64>(37));
        // Merged results count by their members: 3 for "merged", plus 1 each for "plain" and
        // "zero", whose missing member count stands for a single result, gives 5.
        QCOMPARE(refined.exported_result_count, std::optional<qint64>(5));
    }

    void saved_notice_text_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("text");
        const QString deep = QStringLiteral("/home/ada/some/very/long/folder/of/exports/semantic-search-report.pdf");
        QTest::newRow("file name alone") << "Saved {path}" << deep << "Saved semantic-search-report.pdf";
        QTest::newRow("markup stays text") << "Saved {path}" << "/tmp/<b>x.pdf" << "Saved <b>x.pdf";
        // When the pattern can't be filled in, the notice falls back to the bare file name. With
        // no name either, as in the last row, the raw pattern is returned, so the notice is never
        // blank in these cases.
        QTest::newRow("template naming another value") << "Saved {file}" << deep << "semantic-search-report.pdf";
        QTest::newRow("malformed template") << "Saved {path" << deep << "semantic-search-report.pdf";
        QTest::newRow("malformed template, no name") << "Saved {path" << "" << "Saved {path";
    }

    void saved_notice_text()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, path);
        QFETCH(QString, text);
        QTemporaryDir dir;
        // The folder is declared before the translator and so is removed after it is gone.
        const auto translator = translator_with(dir, {{QStringLiteral("semantic_export_saved"), pattern}});
        QCOMPARE(semantic_export_saved_text(*translator, path), text);
    }

    // A report and a pages export over the real service: the save dialog starts in the remembered
    // folder with the proposed name, a cancelled dialog changes nothing, a written file moves the
    // remembered folder for both kinds, and a library source PDF as target is refused untouched.
    void export_runs()
    {
        reset_citation_database();
        const qint64 project = add_project(QStringLiteral("Coasts"), QStringLiteral("APA7"));
        SourceFields tides{QStringLiteral("Tides")};
        tides.file_path = QDir(get_paths().library_dir).filePath(QStringLiteral("tides.pdf"));
        const qint64 source = add_source(tides);
        link_source(project, source);
        {
            pdf::PdfWriter writer;
            // Each page carries its own number in the text, so the final check can tell which page
            // was exported.
            for (int page = 1; page <= 2; ++page)
                writer.append_html_page(QStringLiteral("<p>Tides page %1</p>").arg(page), QString(), pdf::A4_PAGE_SIZE,
                                        QRectF(72, 72, 400, 600));
            writer.save(tides.file_path);
        }
        // Page numbers in records count from zero: page 1 here is the second page of tides.pdf.
        // The note has no source and can go into the report alone.
        const QVariantList payload{record(source, 1, "Salt marsh tides", 0, project),
                                   record(std::nullopt, std::nullopt, "A note on tides", 0, project)};
        const QString query = QStringLiteral("tidal salt marsh");
        // Baseline for the remembered folder. Asking again with the same file name must give this
        // same path for as long as no export has succeeded.
        const QString first_start = ExportLocationService::initial_path(QStringLiteral("x.pdf"));

        // Cancelled: nothing written, nothing remembered.
        _dialog.answers = {QString()};
        SemanticExportOutcome outcome = SemanticResultExporter::run(SemanticExportKind::REPORT, nullptr, "Export report",
                                                                    project, query, payload, {});
        QCOMPARE(outcome.status, SemanticExportOutcome::CANCELLED);
        QCOMPARE(_dialog.titles.last(), QStringLiteral("Export report"));
        QCOMPARE(_dialog.filters.last(), QStringLiteral("PDF (*.pdf)"));
        QCOMPARE(QFileInfo(_dialog.start_paths.last()).fileName(), QStringLiteral("semantic-search-report.pdf"));
        QCOMPARE(ExportLocationService::initial_path(QStringLiteral("x.pdf")), first_start);

        // The library's own PDF as target: refused, byte for byte unchanged, folder kept.
        const QByteArray source_bytes = fs::read_file(tides.file_path);
        _dialog.answers = {tides.file_path};
        outcome = SemanticResultExporter::run(SemanticExportKind::PAGES, nullptr, "Export pages", project, query,
                                              payload, {});
        QCOMPARE(outcome.status, SemanticExportOutcome::FAILED);
        QCOMPARE(outcome.error,
                 QStringLiteral("The export target is a project source PDF. Choose a different file."));
        QCOMPARE(fs::read_file(tides.file_path), source_bytes);
        QCOMPARE(QFileInfo(_dialog.start_paths.last()).fileName(), QStringLiteral("semantic-matching-pages.pdf"));
        QCOMPARE(ExportLocationService::initial_path(QStringLiteral("x.pdf")), first_start);

        // A written report moves the start folder of the next export of either kind.
        const QString chosen = QDir(_out.path()).filePath(QStringLiteral("deep/er/semantic-search-report.pdf"));
        QDir().mkpath(QFileInfo(chosen).path());
        _dialog.answers = {chosen};
        SemanticExportSearchFacts facts{QStringLiteral("e5-small"), QStringLiteral("r1"), true,
                                        QStringLiteral("salinity"), 412, 2};
        outcome = SemanticResultExporter::run(SemanticExportKind::REPORT, nullptr, "Export report", project, query,
                                              payload, semantic_export_options(facts, payload));
        QCOMPARE(outcome.status, SemanticExportOutcome::SAVED);
        // Canonical paths resolve symbolic links, so a temporary folder reached through a link
        // still compares equal.
        QCOMPARE(QFileInfo(outcome.path).canonicalFilePath(), QFileInfo(chosen).canonicalFilePath());
        const QString report_text = document_text(chosen);
        QVERIFY2(report_text.contains(query), qPrintable(report_text));
        QVERIFY2(report_text.contains(QStringLiteral("salinity")), qPrintable(report_text));

        const QString pages_target = QDir(QFileInfo(chosen).path()).filePath(QStringLiteral("pages.pdf"));
        _dialog.answers = {pages_target};
        // The payload is narrowed to page results first, which drops the note.
        outcome = SemanticResultExporter::run(SemanticExportKind::PAGES, nullptr, "Export pages", project, query,
                                              semantic_export_payload(payload, {}, false, true), {});
        QCOMPARE(outcome.status, SemanticExportOutcome::SAVED);
        // The report run saved into this folder, and the pages dialog now opens there, which shows
        // that both kinds share one remembered folder.
        QCOMPARE(QFileInfo(_dialog.start_paths.last()).dir().canonicalPath(),
                 QFileInfo(chosen).dir().canonicalPath());
        const QString pages_text = document_text(pages_target);
        QVERIFY2(pages_text.contains(query), qPrintable(pages_text));
        // Page index 1 in the record must come out as the page that reads "Tides page 2".
        QVERIFY2(pages_text.contains(QStringLiteral("Tides page 2")), qPrintable(pages_text));
    }
};

// The application object is created before the test object and so outlives it, along with its
// temporary folders. The value of qExec becomes the exit code and is nonzero when a test fails.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    TestSemanticSearchExport test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_semantic_search_export.moc"
