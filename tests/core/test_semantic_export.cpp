/*
 * Checks the PDF exports of semantic search results from end to end and the helper calls behind
 * them. The export tests seed a citation database, write small source PDFs into the library folder
 * where original pages are needed, run a report or a matching-pages export, then reopen the
 * written file and read back its text, layout or outline. Expected failures are compared by
 * message, and the folder around the target is listed to show what an export left there. The tests
 * share one storage root, one output directory and one database, so a test that uses the database
 * resets it before adding its own rows.
 */
#include "core/semantic_export.h"

#include "core/citation_test_db.h"
#include "core/export_manager.h"
#include "database/db_test_support.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_writer.h"
#include "support/temp_storage.h"
#include "util/durable_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace velmoran;
using namespace velmoran::test;

using Json = nlohmann::ordered_json;

namespace {

// These are compared with the exception message as a whole, so a change of wording in the exporter
// has to be repeated here.
const QString NO_RESULTS = QStringLiteral("There are no semantic results to export.");
const QString NO_PROJECT = QStringLiteral("Project does not exist.");
const QString SOURCE_TARGET = QStringLiteral("The export target is a project source PDF. Choose a different file.");
const QString NO_PAGES = QStringLiteral("The selected results contain no original PDF pages.");
const QString NO_PAGE_OPENED = QStringLiteral("None of the selected PDF pages could be opened.");

// Builds one search hit in its JSON form. The page is a zero-based index, while the exports print
// it 1-based: page 2 here reads "Page 3" in the report.
Json result(std::optional<qint64> project, std::optional<qint64> source, std::optional<qint64> page,
            const QString& title, const QString& text, const QString& content_type = QStringLiteral("pdf_text"),
            const QString& match_type = QStringLiteral("semantic"))
{
    Json record = Json::object();
    // The optional is tested for presence, not for its value: a project id of 0 is stored as the
    // number 0, and only std::nullopt becomes null. The key is present in both cases. The
    // single-project test relies on the difference to send both forms.
    record["project_id"] = project ? Json(*project) : Json(nullptr);
    record["source_id"] = source ? Json(*source) : Json(nullptr);
    record["page_number"] = page ? Json(*page) : Json(nullptr);
    record["source_title"] = title.toStdString();
    record["chunk_text"] = text.toStdString();
    record["content_type"] = content_type.toStdString();
    record["match_type"] = match_type.toStdString();
    return record;
}

// A PDF of `pages` pages whose text names the page ("<label> page <n>", 1-based).
void write_source_pdf(const QString& path, const QString& label, int pages)
{
    pdf::PdfWriter writer;
    // Each page gets one short paragraph and nothing else, so page index i holds exactly "<label>
    // page i+1". The matching-pages test compares the whole text of a copied page with that
    // sentence and would fail on any extra words.
    for (int page = 1; page <= pages; ++page)
        writer.append_html_page(QStringLiteral("<p>%1 page %2</p>").arg(label).arg(page), QString(), pdf::A4_PAGE_SIZE,
                                QRectF(72, 72, 400, 600));
    writer.save(path);
}

QString all_text(const pdf::PdfDocument& document)
{
    QString text;
    // The newline after each page keeps its last word from running into the first word of the next
    // page. Callers apply simplified(), which turns it into a single space.
    for (int page = 0; page < document.page_count(); ++page)
        text += document.page(page).text() + QLatin1Char('\n');
    return text;
}

// The text of a page with its lines joined by spaces, so that wrapped sentences compare whole.
QString flat_text(const pdf::PdfDocument& document, int page)
{
    return document.page(page).text().simplified();
}

QString failure_of(const std::function<void()>& call)
{
    // Only SemanticExportError is turned into a message; another exception type passes through to
    // the caller. The fallback text differs from the expected messages, so a call that wrongly
    // succeeds still fails the comparison.
    try {
        call();
    } catch (const SemanticExportError& error) {
        return error.message();
    }
    return QStringLiteral("no failure");
}

// Names in `folder` other than `keep`: what an export left behind.
QStringList leftovers(const QString& folder, const QStringList& keep = {})
{
    // Hidden and System entries are included so that a dot-named temporary file or a broken link
    // is listed too. Folders are not, which is why a test may leave a folder in place without
    // naming it in `keep`.
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : keep)
        names.removeAll(name);
    return names;
}

QString author(const QString& last, const QString& first)
{
    // The names are inserted into the JSON text as they are, so a quote or backslash in one would
    // break the record.
    return QStringLiteral("[{\"last\": \"%1\", \"first\": \"%2\"}]").arg(last, first);
}

void save_shot(const pdf::PdfDocument& document, const QString& name)
{
    // Pictures are written only when this variable names a folder. In an ordinary run the function
    // returns at once, and no check depends on the result.
    const QString folder = qEnvironmentVariable("VELMORAN_EXPORT_SHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    document.page(0).render_at_dpi(110).save(QDir(folder).filePath(name));
}

} // namespace

// Qt Test runs the private slots in the order of declaration on a single object, with initTestCase
// first and cleanupTestCase last. The members therefore live for the whole run, and files put into
// the library folder by one test are still there for the next.
class TestSemanticExport : public QObject {
    Q_OBJECT

private:
    TemporaryStorageRoot _root;
    QTemporaryDir _out;

    QString out(const QString& name) const { return _out.filePath(name); }
    // Nothing empties this folder between tests, so each test uses its own file names. The names
    // lost.pdf, gone.pdf and kyoto.pdf must stay unwritten, because tests count on those sources
    // having no file.
    QString library_file(const QString& name) const { return QDir(get_paths().library_dir).filePath(name); }

    // Fresh database; a fresh output folder per test keeps leftovers attributable.
    QString fresh_folder(const QString& name)
    {
        // Call this before adding projects or sources: the reset drops earlier rows, and ids
        // obtained before it no longer refer to anything.
        reset_citation_database();
        const QString folder = out(name);
        // Removing the folder first means it starts empty even if the same name was used before,
        // so an exact comparison of its listing is possible.
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        return folder;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failed check in initTestCase makes Qt Test skip the remaining tests, so none of them
        // runs without usable temporary folders.
        QVERIFY(_root.isValid());
        QVERIFY(_out.isValid());
        QDir().mkpath(get_paths().library_dir);
    }

    void cleanupTestCase() { remove_database(); }

    // The rows vary the three optional counts. The test passes 3 as the plain number of results,
    // which is where a 3 in the expected text comes from.
    void refinement_summary_lines_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<std::optional<qint64>>("base");
        QTest::addColumn<std::optional<qint64>>("refined");
        QTest::addColumn<std::optional<qint64>>("exported");
        QTest::addColumn<QString>("expected");
        // A row value must have exactly the type of its column, or Qt Test stops with a type
        // mismatch. That is why the counts are spelled std::optional<qint64>(9) and not 9.
        const std::optional<qint64> none;
        // The query is judged after trimming, and a blank one suppresses the whole summary,
        // including the counts 9 and 4 given with it.
        QTest::newRow("blank query adds nothing") << QStringLiteral(" \t ") << std::optional<qint64>(9)
                                                  << std::optional<qint64>(4) << none << QString();
        // Without a base or refined count the "Refined results" line is left out, and the missing
        // exported count falls back to the 3 passed. The query is printed trimmed.
        QTest::newRow("no counts: only the exported number")
            << QStringLiteral(" dams ") << none << none << none
            << QStringLiteral("<b>Refinement:</b> dams<br/><b>Exported results:</b> 3<br/>");
        // One of the two counts is enough to bring the line in: base 12 with no refined count
        // gives "3 / 12".
        QTest::newRow("base alone: refined is the number passed")
            << QStringLiteral("dams") << std::optional<qint64>(12) << none << none
            << QStringLiteral("<b>Refinement:</b> dams<br/><b>Refined results:</b> 3 / 12<br/>"
                              "<b>Exported results:</b> 3<br/>");
        // Here the refined count 5 is given and the base is not, giving "5 / 0". The exported
        // count of -2 is raised to 0 and does not fall back to 3, because it was given.
        QTest::newRow("refined alone: base is 0, negatives are 0")
            << QStringLiteral("dams") << none << std::optional<qint64>(5) << std::optional<qint64>(-2)
            << QStringLiteral("<b>Refinement:</b> dams<br/><b>Refined results:</b> 5 / 0<br/>"
                              "<b>Exported results:</b> 0<br/>");
        // The apostrophe must become &#x27; as well. QString::toHtmlEscaped leaves apostrophes
        // alone, so it could not produce this text by itself.
        QTest::newRow("query is escaped")
            << QStringLiteral("<a href='x'>&") << none << none << std::optional<qint64>(1)
            << QStringLiteral("<b>Refinement:</b> &lt;a href=&#x27;x&#x27;&gt;&amp;<br/>"
                              "<b>Exported results:</b> 1<br/>");
    }

    void refinement_summary_lines()
    {
        QFETCH(QString, query);
        QFETCH(std::optional<qint64>, base);
        QFETCH(std::optional<qint64>, refined);
        QFETCH(std::optional<qint64>, exported);
        QFETCH(QString, expected);
        QCOMPARE(SemanticExportManager::_refinement_summary_html(QStringLiteral("en"), query, base, refined, exported, 3),
                 expected);
    }

    void refinement_summary_in_the_project_language()
    {
        // The labels follow the language code passed in. No project is looked up, so this needs no
        // database row.
        QCOMPARE(SemanticExportManager::_refinement_summary_html(QStringLiteral("de"), QStringLiteral("x"), {}, {}, {}, 2),
                 QStringLiteral("<b>Verfeinerung:</b> x<br/><b>Exportierte Ergebnisse:</b> 2<br/>"));
    }

    void model_metadata()
    {
        reset_citation_database();
        const qint64 recorded = add_project(QStringLiteral("Recorded"), QStringLiteral("APA7"));
        const qint64 bare = add_project(QStringLiteral("Bare"), QStringLiteral("APA7"));
        // Only this project has a recorded model; the other one shows what happens when the lookup
        // finds no row.
        insert_row(QStringLiteral("INSERT INTO semantic_project_state (project_id, enabled, model_code, model_revision) "
                                  "VALUES (?, 1, 'BGEM3_FP32', 'rev-7')"),
                   {recorded});
        struct Case {
            const char* name;
            qint64 project;
            QString code;
            QString revision;
            QString label;
            QString expected_revision;
        };
        // Code and revision are resolved separately: each given value is trimmed, and a blank one
        // is replaced by the recorded value if there is one. In the fourth case the blank code
        // yields the recorded BGE-M3 label while the given revision "mine" is kept. In the last
        // case no code is found, so the label is empty but "r2" survives.
        const Case cases[] = {
            {"given code by its display name", bare, QStringLiteral(" E5L_QINT8 "), QStringLiteral(" r1 "),
             QStringLiteral("Multilingual E5 Large INT8"), QStringLiteral("r1")},
            {"unknown code shown as itself", bare, QStringLiteral("OTHER_MODEL"), QString(),
             QStringLiteral("OTHER_MODEL"), QString()},
            {"recorded code and revision", recorded, QString(), QString(), QStringLiteral("BGE-M3 Full Precision"),
             QStringLiteral("rev-7")},
            {"given revision wins over the recorded one", recorded, QStringLiteral("  "), QStringLiteral("mine"),
             QStringLiteral("BGE-M3 Full Precision"), QStringLiteral("mine")},
            {"nothing given or recorded", bare, QString(), QStringLiteral("r2"), QString(), QStringLiteral("r2")},
        };
        for (const Case& c : cases) {
            const auto metadata = SemanticExportManager::_export_model_metadata(c.project, c.code, c.revision);
            // The case name is passed as the failure message, since the line number alone would
            // not tell which row of the table failed.
            QVERIFY2(metadata.label == c.label, c.name);
            QVERIFY2(metadata.revision == c.expected_revision, c.name);
        }
    }

    void bibliography_of_the_selected_sources()
    {
        reset_citation_database();
        const qint64 apa = add_project(QStringLiteral("APA"), QStringLiteral("APA7"));
        const qint64 ieee = add_project(QStringLiteral("IEEE"), QStringLiteral("IEEE"));
        const qint64 other = add_project(QStringLiteral("Other"), QStringLiteral("MLA9"));
        // Three works by the same author and year are needed to force APA year letters, while Lee
        // 2019 stays unambiguous. Beta is added before Alpha on purpose, so that the order of ids
        // and the order of titles disagree.
        SourceFields beta{QStringLiteral("Beta Rivers"), author(QStringLiteral("Smith"), QStringLiteral("John")), 2020};
        SourceFields alpha{QStringLiteral("Alpha Lakes"), author(QStringLiteral("Smith"), QStringLiteral("John")), 2020};
        SourceFields lee{QStringLiteral("Coastal Winds"), author(QStringLiteral("Lee"), QStringLiteral("Ann")), 2019};
        SourceFields gamma{QStringLiteral("Gamma Seas"), author(QStringLiteral("Smith"), QStringLiteral("John")), 2020};
        const qint64 s_beta = add_source(beta);
        const qint64 s_alpha = add_source(alpha);
        const qint64 s_lee = add_source(lee);
        const qint64 s_gamma = add_source(gamma);
        const qint64 s_foreign = add_source({QStringLiteral("Elsewhere"), author(QStringLiteral("Kim"), QStringLiteral("Jo")), 2018});
        // Both projects hold the same four sources, so differences between their lists come from
        // the citation style and the selection.
        for (const qint64 project : {apa, ieee})
            for (const qint64 source : {s_beta, s_alpha, s_lee, s_gamma})
                link_source(project, source);
        link_source(other, s_foreign);

        const auto entries = [](qint64 project, const QList<qint64>& ids) {
            return SemanticExportManager::_selected_bibliography(project, ids);
        };
        // APA: ascending source id whatever the selection order; the suffixes come from the
        // selected sources only (Gamma is Smith 2020 too, but not selected).
        QStringList apa_entries = entries(apa, {s_lee, s_alpha, s_beta});
        QCOMPARE(apa_entries.size(), 3);
        // The letters follow the titles while the lines follow the ids: Alpha gets 2020a and Beta
        // 2020b, yet Beta is listed first because it was added first.
        QVERIFY2(apa_entries[0].startsWith(QStringLiteral("Smith, J. (2020b). Beta rivers.")), qPrintable(apa_entries[0]));
        QVERIFY2(apa_entries[1].startsWith(QStringLiteral("Smith, J. (2020a). Alpha lakes.")), qPrintable(apa_entries[1]));
        QVERIFY2(apa_entries[2].startsWith(QStringLiteral("Lee, A. (2019)")), qPrintable(apa_entries[2]));
        apa_entries = entries(apa, {s_lee, s_beta});
        QCOMPARE(apa_entries.size(), 2);
        // With Alpha out of the selection, Beta is the only Smith 2020 left and loses its letter,
        // although Alpha is still linked to the project.
        QVERIFY2(apa_entries[0].startsWith(QStringLiteral("Smith, J. (2020). Beta rivers.")), qPrintable(apa_entries[0]));

        // IEEE: numbered in the order of first appearance among the results.
        const QStringList ieee_entries = entries(ieee, {s_gamma, s_lee, s_beta});
        QCOMPARE(ieee_entries.size(), 3);
        // Gamma was added last but is selected first, so it becomes [1]. Sorting by id, as for
        // APA, would give that number to Beta.
        QVERIFY2(ieee_entries[0].startsWith(QStringLiteral("[1]")) && ieee_entries[0].contains(QStringLiteral("Gamma Seas")),
                 qPrintable(ieee_entries[0]));
        QVERIFY2(ieee_entries[1].startsWith(QStringLiteral("[2]")) && ieee_entries[1].contains(QStringLiteral("Coastal Winds")),
                 qPrintable(ieee_entries[1]));
        QVERIFY2(ieee_entries[2].startsWith(QStringLiteral("[3]")) && ieee_entries[2].contains(QStringLiteral("Beta Rivers")),
                 qPrintable(ieee_entries[2]));

        // Sources of another project, no ids and no project give nothing.
        QVERIFY(entries(apa, {s_foreign}).isEmpty());
        QVERIFY(entries(apa, {}).isEmpty());
        // An unknown project yields an empty list here and not an error; the refusal of a missing
        // project is checked on the exports themselves.
        QVERIFY(entries(9999, {s_beta}).isEmpty());
    }

    void single_project_report()
    {
        const QString folder = fresh_folder(QStringLiteral("single"));
        // The angle brackets, ampersand and quotes would be lost or read as tags if the name
        // reached the page HTML unescaped. The test expects them back in the PDF text as typed.
        const qint64 project = add_project(QStringLiteral("Field <Study> & 'Co'"), QStringLiteral("APA7"));
        SourceFields first{QStringLiteral("Rivers & Lakes"), author(QStringLiteral("Smith"), QStringLiteral("John")), 2020};
        first.source_type = QStringLiteral("journal");
        first.journal = QStringLiteral("Hydrology & Banks");
        const qint64 source = add_source(first);
        link_source(project, source);

        // Sixty sentences of 55 characters make 3300 characters, enough to carry the report to a
        // second page. The footer checks need two pages, and the font check expects the
        // bibliography on page index 1.
        const QString long_text = QStringLiteral("Sediment moves downstream in pulses after every flood. ").repeated(60);
        // The three hits name the project by its id, by null and by 0. All three must count as the
        // caller's project: a 0 taken as a project of its own would be refused as missing. The
        // page indexes 2 and 4 are printed as 3 and 5.
        const std::vector<Json> results = {
            result(project, source, 2, QStringLiteral("Rivers & Lakes"), QStringLiteral("Banks <erode> 'fast'.")),
            result(std::nullopt, source, std::nullopt, QStringLiteral("Rivers & Lakes"), QStringLiteral("A note on dams."),
                   QStringLiteral("note"), QStringLiteral("keyword")),
            result(0, source, 4, QStringLiteral("Rivers & Lakes"), long_text, QStringLiteral("ocr_text"),
                   QStringLiteral("cross_language")),
        };
        const QString target = QDir(folder).filePath(QStringLiteral("report.pdf"));
        // The refinement query is set without base or refined counts, so the summary must show
        // "Exported results: 3" from the three hits and no "Refined results" line.
        SemanticExportOptions options;
        options.model_code = QStringLiteral("E5L_QINT8");
        options.model_revision = QStringLiteral("r1");
        options.refinement_query = QStringLiteral("erosion");
        QCOMPARE(SemanticExportManager::export_report(project, QStringLiteral("river banks"), results, target, options),
                 target);
        // The exact listing shows that the target was written and that no temporary file stayed
        // beside it.
        QCOMPARE(leftovers(folder), QStringList{QStringLiteral("report.pdf")});

        const pdf::PdfDocument document = pdf::PdfDocument::open(target);
        QCOMPARE(document.page_count(), 2);
        const QString first_page = flat_text(document, 0);
        for (const QString& expected :
             {QStringLiteral("Field <Study> & 'Co'"), QStringLiteral("Semantic query: river banks"),
              QStringLiteral("Refinement: erosion"), QStringLiteral("Exported results: 3"),
              QStringLiteral("Model: Multilingual E5 Large INT8"), QStringLiteral("Revision: r1"),
              QStringLiteral("1. Rivers & Lakes"), QStringLiteral("PDF text · Page 3 · Semantic match"),
              QStringLiteral("Banks <erode> 'fast'."), QStringLiteral("2. Rivers & Lakes"),
              // A note has no page; an unknown kind falls back to its code with spaces.
              QStringLiteral("PDF note · Keyword match"), QStringLiteral("OCR text · Page 5 · cross language")}) {
            QVERIFY2(first_page.contains(expected), qPrintable(expected + QStringLiteral(" in: ") + first_page));
        }
        QVERIFY(!first_page.contains(QStringLiteral("Refined results")));
        // Only the shape of the time stamp is checked, since its value depends on when the test
        // runs.
        QVERIFY(QRegularExpression(QStringLiteral("Exported: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d")).match(first_page).hasMatch());
        const QString text = all_text(document).simplified();
        // The page footer follows the last entry directly in the extracted text, so ending the
        // match with "2 / 2" also shows that nothing comes after the single reference.
        QVERIFY2(text.contains(QStringLiteral("References Smith, J. (2020). Rivers & lakes. Hydrology & Banks. 2 / 2")),
                 qPrintable(text));

        // Footers: A4 pages numbered at the bottom right in small grey Helvetica.
        for (int page = 0; page < 2; ++page) {
            QCOMPARE(document.page_size(page), QSizeF(595, 842));
            const QString footer = QStringLiteral("%1 / 2").arg(page + 1);
            QVERIFY(flat_text(document, page).endsWith(footer));
            // The comparisons below run only for a line that equals the footer. Without this flag
            // a page where no such line was found would pass unchecked.
            bool found = false;
            for (const pdf::TextBlock& block : document.page(page).text_page().blocks)
                for (const pdf::TextLine& line : block.lines)
                    if (line.text() == footer) {
                        const pdf::TextSpan& span = line.spans.front();
                        QCOMPARE(span.size, 8.0);
                        // The text starts at x = 595 - 72 = 523 and y = 842 - 22 = 820, measured
                        // from the top left corner of the page in points.
                        QCOMPARE(span.origin, QPointF(595 - 72, 842 - 22));
                        QCOMPARE(qRed(span.color), 107);
                        found = true;
                    }
            QVERIFY2(found, qPrintable(footer));
        }
        // The entry's starred journal name is set in italics after escaping; the rest is upright.
        QString italic_text;
        QString upright_text;
        for (const pdf::TextBlock& block : document.page(1).text_page().blocks)
            for (const pdf::TextLine& line : block.lines)
                for (const pdf::TextSpan& span : line.spans)
                    (span.italic() ? italic_text : upright_text) += span.text();
        QCOMPARE(italic_text.trimmed(), QStringLiteral("Hydrology & Banks"));
        QVERIFY(upright_text.contains(QStringLiteral("Rivers & lakes")));
        // The asterisks are markup in the bibliography entry and must be consumed when it is
        // turned into italics, not printed.
        QVERIFY(!text.contains(QLatin1Char('*')));
    }

    void report_of_several_projects()
    {
        const QString folder = fresh_folder(QStringLiteral("scoped"));
        const qint64 english = add_project(QStringLiteral("Harbours"), QStringLiteral("APA7"), QStringLiteral("en"));
        // The project has no name and another language than the caller's, which separates the two
        // choices of language: its heading reads "Untitled Project" in the caller's English, its
        // bibliography title "Literaturverzeichnis" in its own German.
        const qint64 german = add_project(QString(), QStringLiteral("IEEE"), QStringLiteral("de"));
        const qint64 unused = add_project(QStringLiteral("Unused"), QStringLiteral("MLA9"));
        const qint64 tides = add_source({QStringLiteral("Tides"), author(QStringLiteral("Moss"), QStringLiteral("Eve")), 2015});
        const qint64 ports = add_source({QStringLiteral("Ports"), author(QStringLiteral("Roth"), QStringLiteral("Udo")), 2011});
        link_source(english, tides);
        link_source(german, ports);

        // The German hits surround the English one. Grouping moves the third hit up to number 2,
        // and the tide hit, second in this list, becomes number 3.
        const std::vector<Json> mixed = {
            result(german, ports, 0, QStringLiteral("Ports"), QStringLiteral("Kais und Molen.")),
            result(english, tides, 1, QStringLiteral("Tides"), QStringLiteral("Spring tides.")),
            result(german, ports, 3, QStringLiteral("Ports"), QStringLiteral("Schleusen.")),
        };
        const QString target = QDir(folder).filePath(QStringLiteral("scoped.pdf"));
        SemanticExportManager::export_report(english, QStringLiteral("harbour walls"), mixed, target);
        QString text = all_text(pdf::PdfDocument::open(target)).simplified();
        // Grouped by project in order of first appearance, numbered across projects; each
        // bibliography in its project's style and language, empty names in the caller's language.
        for (const QString& expected :
             {QStringLiteral("Semantic matches Semantic query: harbour walls"),
              QStringLiteral("Untitled Project 1. Ports"), QStringLiteral("2. Ports"),
              QStringLiteral("Harbours 3. Tides"), QStringLiteral("Bibliography Untitled Project - Literaturverzeichnis [1]"),
              QStringLiteral("Harbours - References Moss, E. (2015). Tides.")}) {
            QVERIFY2(text.contains(expected), qPrintable(expected + QStringLiteral(" in: ") + text));
        }

        // Results all of another project still take the multi-project layout, with the
        // caller's project giving the language; a project without selected sources says so.
        SemanticExportManager::export_report(unused, QStringLiteral("q"), std::vector<Json>{mixed[1]}, target);
        text = all_text(pdf::PdfDocument::open(target)).simplified();
        QVERIFY2(text.startsWith(QStringLiteral("Semantic matches")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Harbours - References")), qPrintable(text));
        // The caller's project has no hit in this report, so its name must not appear, not even as
        // an empty section.
        QVERIFY(!text.contains(QStringLiteral("Unused")));
        // Both exports went to the same target, so this also covers replacing an earlier report.
        QCOMPARE(leftovers(folder), QStringList{QStringLiteral("scoped.pdf")});

        // A result whose project has no row refuses the whole report.
        QCOMPARE(failure_of([&] {
                     SemanticExportManager::export_report(english, QStringLiteral("q"),
                                                          std::vector<Json>{result(4242, tides, 0, QStringLiteral("T"), QStringLiteral("x"))},
                                                          target);
                 }),
                 NO_PROJECT);
    }

    void matching_pages()
    {
        const QString folder = fresh_folder(QStringLiteral("pages"));
        const qint64 project = add_project(QStringLiteral("Deltas"), QStringLiteral("APA7"));
        const qint64 second = add_project(QStringLiteral("Estuaries"), QStringLiteral("APA7"));
        SourceFields nile{QStringLiteral("Nile")};
        nile.file_path = library_file(QStringLiteral("nile.pdf"));
        SourceFields missing{QStringLiteral("Lost")};
        // This file is deliberately not written, so the source exists in the database but cannot
        // be opened.
        missing.file_path = library_file(QStringLiteral("lost.pdf"));
        // Neither source is linked to a project in this test, and the pages are still exported, so
        // a link is not a condition for this export.
        const qint64 s_nile = add_source(nile);
        const qint64 s_missing = add_source(missing);
        write_source_pdf(nile.file_path, QStringLiteral("Nile"), 4);

        // The seven hits reduce to four distinct pages: Nile index 2, Lost index 0 and Nile index
        // 40 in the first project, and Nile index 0 in the second. The repeated hit adds nothing
        // and the two notes have no page. Lost has no file and index 40 is beyond its four pages,
        // so only two pages can be copied.
        const std::vector<Json> results = {
            result(project, s_nile, 2, QStringLiteral("Nile"), QStringLiteral("a")),
            result(project, s_nile, 2, QStringLiteral("Nile"), QStringLiteral("same page again")),
            result(project, s_nile, std::nullopt, QStringLiteral("Nile"), QStringLiteral("a note"), QStringLiteral("note")),
            result(project, std::nullopt, std::nullopt, QString(), QStringLiteral("project note"),
                   QStringLiteral("project_note")),
            result(project, s_missing, 0, QStringLiteral("Lost"), QStringLiteral("file gone")),
            result(project, s_nile, 40, QStringLiteral("Nile"), QStringLiteral("beyond the end")),
            result(second, s_nile, 0, QStringLiteral("Nile"), QStringLiteral("another project")),
        };
        const QString target = QDir(folder).filePath(QStringLiteral("pages.pdf"));
        SemanticExportOptions options;
        options.refinement_query = QStringLiteral("silt");
        options.base_result_count = 20;
        options.refined_result_count = 7;
        QCOMPARE(SemanticExportManager::export_matching_pages(project, QStringLiteral("flood plains"), results, target,
                                                              options),
                 target);
        QCOMPARE(leftovers(folder), QStringList{QStringLiteral("pages.pdf")});

        const pdf::PdfDocument document = pdf::PdfDocument::open(target);
        // The cover plus the two pages that could be copied. The missing file and the page beyond
        // the end are skipped without failing the export.
        QCOMPARE(document.page_count(), 3);
        const QString cover = flat_text(document, 0);
        // The count is of distinct pages selected, before any source was opened.
        for (const QString& expected :
             {QStringLiteral("Semantic matches - Deltas"), QStringLiteral("Semantic query: flood plains"),
              QStringLiteral("Refinement: silt Refined results: 7 / 20 Exported results: 7"),
              QStringLiteral("Model: Revision:"), QStringLiteral("4 unique original pages are included."),
              QStringLiteral("2 note-only results were omitted because they have no PDF page.")}) {
            QVERIFY2(cover.contains(expected), qPrintable(expected + QStringLiteral(" in: ") + cover));
        }
        // Pages keep the order of the hits and are not sorted by number: index 2 of the source
        // comes before index 0.
        QCOMPARE(flat_text(document, 1), QStringLiteral("Nile page 3"));
        QCOMPARE(flat_text(document, 2), QStringLiteral("Nile page 1"));
        // The last number is the zero-based position in the exported file, whereas the page in the
        // title is the 1-based number in the source. Nile page 3 thus sits at index 1, right after
        // the cover.
        const std::vector<pdf::OutlineEntry> expected_outline = {
            {1, QStringLiteral("Deltas"), 0},
            {1, QStringLiteral("Deltas - Nile - Page 3"), 1},
            {1, QStringLiteral("Estuaries - Nile - Page 1"), 2},
        };
        QCOMPARE(document.outline(), expected_outline);
    }

    void matching_pages_counts_a_shared_page_once()
    {
        const QString folder = fresh_folder(QStringLiteral("shared"));
        const qint64 project = add_project(QString(), QStringLiteral("APA7"), QStringLiteral("fr"));
        SourceFields nile{QStringLiteral("Nil")};
        nile.file_path = library_file(QStringLiteral("nil.pdf"));
        const qint64 source = add_source(nile);
        write_source_pdf(nile.file_path, QStringLiteral("Nil"), 2);
        const QString target = QDir(folder).filePath(QStringLiteral("one.pdf"));
        // Records (not their mapping form) as the search hands them over; no project id means
        // the caller's project.
        semantic_search::SemanticSearchResult first;
        // The project id is left unset here and set to the caller's in the copy below. Both hits
        // must lead to the same page, so the default has to be filled in before duplicates are
        // removed; otherwise the page would be copied twice.
        first.source_id = source;
        first.page_number = 1;
        first.source_title = QStringLiteral("Nil");
        first.chunk_text = QStringLiteral("a");
        semantic_search::SemanticSearchResult second = first;
        second.project_id = project;
        second.chunk_text = QStringLiteral("b");
        SemanticExportManager::export_matching_pages(project, QStringLiteral("q"),
                                                     std::vector<semantic_search::SemanticSearchResult>{first, second},
                                                     target);
        const pdf::PdfDocument document = pdf::PdfDocument::open(target);
        QCOMPARE(document.page_count(), 2);
        // The sentence has one fixed plural form, so a single page also reads "1 pages
        // originales".
        QVERIFY2(flat_text(document, 0).contains(QStringLiteral("1 pages originales uniques sont incluses.")),
                 qPrintable(flat_text(document, 0)));
        // With no note among the hits, the cover carries no sentence about omitted results.
        QVERIFY(!flat_text(document, 0).contains(QStringLiteral("omis")));
        // An unnamed project's contents start with the heading text in its language.
        QCOMPARE(document.outline().front().title, QStringLiteral("Correspondances sémantiques"));
        QCOMPARE(document.outline().front().page_index, 0);
    }

    void refusals_leave_the_target_alone()
    {
        const QString folder = fresh_folder(QStringLiteral("refusals"));
        const qint64 project = add_project(QStringLiteral("Refusals"), QStringLiteral("APA7"));
        SourceFields held{QStringLiteral("Held")};
        held.file_path = library_file(QStringLiteral("held.pdf"));
        const qint64 source = add_source(held);
        link_source(project, source);
        write_source_pdf(held.file_path, QStringLiteral("Held"), 1);
        SourceFields gone{QStringLiteral("Gone")};
        // No file is written for this source, which makes its hit pass the page selection and fail
        // only when the PDF is opened.
        gone.file_path = library_file(QStringLiteral("gone.pdf"));
        const qint64 gone_source = add_source(gone);

        const QString link = QDir(folder).filePath(QStringLiteral("alias.pdf"));
        // The link gives the source a second path in the output folder. Comparing path strings
        // would miss it, so the target check has to follow links.
        QVERIFY(QFile::link(held.file_path, link));
        const QString existing = QDir(folder).filePath(QStringLiteral("existing.pdf"));
        // The content need not be a readable PDF, because only its bytes are compared after each
        // refusal.
        const QByteArray previous("%PDF-1.4 previous export\n");
        {
            // The inner block closes the file at its end, so the bytes are on disk before the
            // first export runs.
            QFile file(existing);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(previous);
        }
        const QByteArray source_bytes = fs::read_file(held.file_path);
        const Json page_result = result(project, source, 0, QStringLiteral("Held"), QStringLiteral("x"));
        const Json gone_result = result(project, gone_source, 0, QStringLiteral("Gone"), QStringLiteral("x"));
        const Json note = result(project, source, std::nullopt, QStringLiteral("Held"), QStringLiteral("n"),
                                 QStringLiteral("note"));

        using Export = QString (*)(qint64, const QString&, const std::vector<Json>&, const QString&,
                                   const SemanticExportOptions&);
        // Assigning to the Export type selects the overload that takes JSON hits. A function
        // pointer carries no default arguments, so the calls through it have to pass the options
        // as {}.
        const Export report = &SemanticExportManager::export_report;
        const Export pages = &SemanticExportManager::export_matching_pages;
        struct Case {
            const char* name;
            Export call;
            qint64 project;
            std::vector<Json> results;
            QString target;
            QString message;
        };
        // The two cases with project 777 use a hit of the existing project, so the refusal comes
        // from the caller's id. The last two differ in how far they get: a note has no page to
        // select, while the hit on the missing file has one that cannot be opened.
        const Case cases[] = {
            {"report without results", report, project, {}, existing, NO_RESULTS},
            {"report of a missing project", report, 777, {page_result}, existing, NO_PROJECT},
            {"pages of a missing project", pages, 777, {page_result}, existing, NO_PROJECT},
            {"report onto a source file", report, project, {page_result}, held.file_path, SOURCE_TARGET},
            {"report onto a link to a source file", report, project, {page_result}, link, SOURCE_TARGET},
            {"pages onto a source file by a relative path", pages, project, {page_result},
             QDir::current().relativeFilePath(held.file_path), SOURCE_TARGET},
            {"pages of note results only", pages, project, {note}, existing, NO_PAGES},
            {"pages whose every file is missing", pages, project, {gone_result, note}, existing, NO_PAGE_OPENED},
        };
        for (const Case& c : cases) {
            QVERIFY2(failure_of([&] { c.call(c.project, QStringLiteral("q"), c.results, c.target, {}); }) == c.message,
                     c.name);
            // The earlier export and the source are compared byte by byte after each case,
            // including those that never aimed at them. A single changed byte would show that
            // something was written before the refusal.
            QVERIFY2(fs::read_file(existing) == previous, c.name);
            QVERIFY2(fs::read_file(held.file_path) == source_bytes, c.name);
            QVERIFY2(leftovers(folder, {QStringLiteral("alias.pdf"), QStringLiteral("existing.pdf")}).isEmpty(), c.name);
            // The library folder rightly holds source PDFs, so only dot-named files are looked for
            // there. They matter because some cases aim at a target inside this folder.
            QVERIFY2(QDir(get_paths().library_dir).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden).isEmpty(),
                     c.name);
        }
        // With no earlier file, a failed export leaves nothing at the target either.
        const QString fresh = QDir(folder).filePath(QStringLiteral("fresh.pdf"));
        QCOMPARE(failure_of([&] { SemanticExportManager::export_matching_pages(project, QStringLiteral("q"), std::vector<Json>{gone_result}, fresh); }),
                 NO_PAGE_OPENED);
        QVERIFY(!QFileInfo::exists(fresh));

        // A target that cannot be replaced (a folder holding a file) fails after the layout: the
        // error passes through and every temporary file is gone.
        const QString blocked = QDir(folder).filePath(QStringLiteral("blocked.pdf"));
        // mkpath creates blocked.pdf as a folder with another folder inside, so neither renaming a
        // file over it nor removing it as an empty folder can succeed.
        QVERIFY(QDir().mkpath(blocked + QStringLiteral("/inner")));
        for (const Export call : {report, pages}) {
            bool failed = false;
            try {
                call(project, QStringLiteral("q"), {page_result}, blocked, {});
            } catch (const IoError&) {
                failed = true;
            }
            QVERIFY(failed);
            QVERIFY(QFileInfo(blocked).isDir());
            QCOMPARE(leftovers(folder, {QStringLiteral("alias.pdf"), QStringLiteral("existing.pdf")}), QStringList());
        }

        // Letter case names another file on this system: not a source file, but the library
        // folder is the program's own and takes no export; the source is untouched.
        const QString other_case = QFileInfo(held.file_path).absolutePath() + QStringLiteral("/HELD.pdf");
        // This establishes that the path does not count as a source file, so the refusal below
        // must come from the rule on the storage folder and not from the source check.
        QVERIFY(!ExportManager::_is_source_file_target(other_case));
        QCOMPARE(failure_of([&] {
                     SemanticExportManager::export_report(project, QStringLiteral("q"), std::vector<Json>{page_result}, other_case);
                 }),
                 ExportManager::_storage_target_message(other_case));
        QVERIFY(!QFileInfo::exists(other_case));
        QCOMPARE(fs::read_file(held.file_path), source_bytes);
    }

    void report_with_cjk_and_cyrillic_passages()
    {
        const QString folder = fresh_folder(QStringLiteral("scripts"));
        // The name mixes Cyrillic and Japanese so that one heading needs glyphs of both scripts,
        // which a single font may not offer.
        const qint64 project = add_project(QStringLiteral("Мосты и 橋梁"), QStringLiteral("CHICAGO18AD"), QStringLiteral("ru"));
        SourceFields bridges{QStringLiteral("Мосты Петербурга"), author(QStringLiteral("Иванов"), QStringLiteral("Пётр")), 2001};
        bridges.file_path = library_file(QStringLiteral("bridges.pdf"));
        const qint64 s_bridges = add_source(bridges);
        SourceFields kyoto{QStringLiteral("京都の橋"), author(QStringLiteral("田中"), QStringLiteral("花子")), 2010};
        // The Japanese source gets a path but no file. The report needs only its database row,
        // while the page export has to skip it.
        kyoto.file_path = library_file(QStringLiteral("kyoto.pdf"));
        const qint64 s_kyoto = add_source(kyoto);
        link_source(project, s_bridges);
        link_source(project, s_kyoto);
        write_source_pdf(bridges.file_path, QStringLiteral("Bridges"), 3);

        const std::vector<Json> results = {
            result(project, s_bridges, 1, QStringLiteral("Мосты Петербурга"),
                   QStringLiteral("Разводные мосты Санкт-Петербурга открываются ночью для прохода судов.")),
            result(project, s_kyoto, 0, QStringLiteral("京都の橋"), QStringLiteral("鴨川に架かる三条大橋は江戸時代の東海道の終点であった。")),
            result(project, s_bridges, std::nullopt, QStringLiteral("Мосты Петербурга"),
                   QStringLiteral("Заметка: сравнить с мостами Праги."), QStringLiteral("note")),
        };
        const QString report = QDir(folder).filePath(QStringLiteral("report.pdf"));
        SemanticExportOptions options;
        options.model_code = QStringLiteral("BGEM3_FP32");
        SemanticExportManager::export_report(project, QStringLiteral("разводные мосты 橋"), results, report, options);
        const pdf::PdfDocument document = pdf::PdfDocument::open(report);
        const QString text = all_text(document).simplified();
        // Japanese has no spaces between words, and a line wrap inside a passage would read back
        // as one. Looking for a short fragment makes the check less dependent on where lines
        // break.
        for (const QString& expected :
             {QStringLiteral("Мосты и 橋梁"), QStringLiteral("Разводные мосты Санкт-Петербурга"),
              QStringLiteral("三条大橋"), QStringLiteral("Список литературы")}) {
            QVERIFY2(text.contains(expected), qPrintable(expected + QStringLiteral(" in: ") + text));
        }
        save_shot(document, QStringLiteral("report-cjk-cyrillic.png"));

        const QString pages = QDir(folder).filePath(QStringLiteral("pages.pdf"));
        SemanticExportManager::export_matching_pages(project, QStringLiteral("разводные мосты 橋"), results, pages, options);
        const pdf::PdfDocument matching = pdf::PdfDocument::open(pages);
        // Of the three hits, one is a note and one has no file, which leaves the cover and page 2
        // of the bridges PDF.
        QCOMPARE(matching.page_count(), 2);
        save_shot(matching, QStringLiteral("matching-pages-cover.png"));
    }
};

// The guiless main creates only a QCoreApplication, so the tests run without a display and the
// exports must not need a GUI application. The moc file is included after the class because
// Q_OBJECT is used in a source file here.
QTEST_GUILESS_MAIN(TestSemanticExport)
#include "test_semantic_export.moc"
