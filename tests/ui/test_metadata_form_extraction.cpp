/*
 * Checks what can be guessed about a paper from its PDF: title, year, language, venue, numbers,
 * type and DOI. Small PDFs are written with mutool or by shared fixture helpers, run through
 * extract_pdf_metadata, and the resulting JSON is compared key by key. The DOI tests ask
 * extract_manual_metadata_hints and detect_doi about the same file too, since the three must
 * agree. Where no real file is needed, page texts go straight to guess_pdf_metadata. Generated
 * files share one temporary directory, which initTestCase checks and fills before any test runs.
 */
#include "ui/components/metadata_form_extraction.h"

#include "core/doi_detector.h"
#include "core/metadata_hints.h"
#include "fixtures/core/accent_pdfs.h"
#include "fixtures/core/hint_pdfs.h"
#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"
#include "support/raw_pdf.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace velmoran;

namespace {

// A PDF string literal of `line` in the base-14 fonts' Latin encoding.
QByteArray pdf_string(const QString& line)
{
    // Parentheses delimit a PDF string and the backslash escapes, so these three get a backslash
    // in front. Other characters from 0x80 up are written in octal: ü, 0xFC, becomes \374. Three
    // octal digits stand for one byte, so the line must hold nothing above U+00FF.
    QByteArray out = "(";
    for (const QChar c : line) {
        const ushort u = c.unicode();
        if (c == u'(' || c == u')' || c == u'\\')
            out += '\\' + QByteArray(1, char(u));
        else if (u < 0x80)
            out += char(u);
        else
            out += '\\' + QByteArray::number(u, 8).rightJustified(3, '0');
    }
    return out + ")";
}

} // namespace

// Needs sh and mutool on the search path. Tests driven by a table take their rows from the slot
// with the same name plus _data, which runs once before the first row.
class TestMetadataFormExtraction : public QObject {
    Q_OBJECT

private:
    // Shared by the fixture script and the tests, and deleted together with this object. A PDF
    // written under a name already used replaces the earlier one.
    QTemporaryDir _dir;

    // A PDF made with `mutool create` (Latin-1 text only) whose pages hold the given lines from the top down; a page
    // without lines carries only a drawn rectangle, as a scan without text layer would.
    QString make_pdf(const QString& name, const QList<QStringList>& pages)
    {
        // Builds the call "mutool create -o out.pdf page0 page1 ...", with one text file per page
        // in page order.
        QStringList args{QStringLiteral("create"), QStringLiteral("-o"), _dir.filePath(name)};
        for (qsizetype p = 0; p < pages.size(); ++p) {
            const QString page_file = _dir.filePath(QStringLiteral("%1_%2.txt").arg(name).arg(p));
            QFile file(page_file);
            if (!file.open(QIODevice::WriteOnly))
                return {};
            // mutool reads the lines starting with %% as page settings: an A4 page in points, and
            // Helvetica under the name HE, which the Tf operator below refers to. write() does no
            // formatting, so both percent signs reach the file.
            file.write("%%MediaBox 0 0 595 842\n%%Font HE Helvetica\n");
            if (pages[p].isEmpty())
                file.write("0.5 g 72 72 451 698 re f\n");
            // Baselines start at 800 and drop by 14, so the 58th line sits at 2 and a 59th would
            // fall off the page. The 5 point type leaves room for long lines: 181 letters x take
            // about 452 of the 555 points to the right of the start at 40.
            int y = 800;
            for (const QString& line : pages[p]) {
                file.write("BT /HE 5 Tf 40 " + QByteArray::number(y) + " Td " + pdf_string(line) + " Tj ET\n");
                y -= 14;
            }
            // The page file is closed, and so written out in full, when it goes out of scope at
            // the end of this pass, before mutool starts.
            args.append(page_file);
        }
        QProcess mutool;
        mutool.start(QStringLiteral("mutool"), args);
        // waitForFinished is also false when the program could not be started, so an absent mutool
        // gives the same empty path as a failed run.
        if (!mutool.waitForFinished(30000) || mutool.exitCode() != 0)
            return {};
        return _dir.filePath(name);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QProcess script;
        // The macro has to be a string literal, because it is joined with the script name at
        // compile time. The script gets the temporary directory as its only argument.
        script.start(QStringLiteral("sh"), {QStringLiteral(VELMORAN_TEST_FIXTURES_DIR "/make_pdf_fixtures.sh"), _dir.path()});
        QVERIFY(script.waitForFinished(60000));
        QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());
    }

    void unreadable_or_textless_files_give_the_empty_mapping()
    {
        // Eight pages without text come before the only page with some. The mapping is still
        // expected to be empty, so text that starts on the ninth page must not lead to guesses.
        QList<QStringList> scan(8);
        scan.append(QStringList{QStringLiteral("Text that only the ninth page carries")});
        const QString nine_pages = make_pdf(QStringLiteral("scan.pdf"), scan);
        QVERIFY(!nine_pages.isEmpty());
        const QString paper = make_pdf(QStringLiteral("paper.pdf"), {{QStringLiteral("A readable title for the paper")}});
        // An empty function means that nobody can cancel. The last case pairs a readable paper
        // with a callback that says stop at the first question.
        const struct {
            QString path;
            std::function<bool()> cancelled;
        } cases[] = {
            {_dir.filePath(QStringLiteral("empty.pdf")), {}},
            {_dir.filePath(QStringLiteral("not_a_pdf.pdf")), {}},
            {_dir.filePath(QStringLiteral("missing.pdf")), {}},
            {nine_pages, {}},
            {paper, [] { return true; }},
        };
        for (const auto& c : cases)
            QVERIFY2(extract_pdf_metadata(c.path, c.cancelled).empty(), qPrintable(c.path));
        // The same paper without a callback gives its title, which shows that the stop, and not
        // the file, emptied the result above.
        QCOMPARE(extract_pdf_metadata(paper).value("title", ""), "A readable title for the paper");

        // A stop requested between page reads ends the reading there.
        QList<QStringList> many(12, QStringList{QStringLiteral("Some page text that goes on")});
        const QString long_pdf = make_pdf(QStringLiteral("long.pdf"), many);
        // The callback answers no four times and yes the fifth time. A count of exactly 5 for
        // twelve pages shows that the question is put repeatedly during the reading and not again
        // after a yes.
        int asked = 0;
        QVERIFY(extract_pdf_metadata(long_pdf, [&] { return ++asked > 4; }).empty());
        QCOMPARE(asked, 5);
    }

    void guesses_from_the_text_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected"); // empty: the key is absent

        // Both years are taken from today's date, so the limit of one year ahead keeps being
        // tested at its edge as time passes.
        const QString next_year = QString::number(QDate::currentDate().year() + 1);
        const QString beyond = QString::number(QDate::currentDate().year() + 2);
        QTest::newRow("year: next year is kept") << QStringList{"Published " + next_year} << "year" << next_year;
        QTest::newRow("year: beyond next year gives none, a later plausible one is not tried")
            << QStringList{"Planned for " + beyond, "First printed in 1998"} << "year" << "";
        // The digits 1998 occur inside 219987; neither they nor the 1999 further on may be taken.
        QTest::newRow("year: a number in the text is no year") << QStringList{"Record 219987 of 1999"} << "year" << "";
        // The two dates share the first line and the later one wins. The largest year of the whole
        // text would be 2004, which stands on another line.
        QTest::newRow("year: the latest of a dated line")
            << QStringList{"Received 3 May 1998; accepted 9 June 1999", "Cited 2004 in a note"} << "year" << "1999";

        // The line of the wrong length comes first here and in the next case, so it would be the
        // title if its length were accepted.
        const QString len11 = QStringLiteral("Abcdefghijk");
        const QString len12 = QStringLiteral("Abcdefghijkl");
        QTest::newRow("title: 11 characters are too few, 12 do") << QStringList{len11, len12} << "title" << len12;
        QTest::newRow("title: 181 characters are too many, 180 do")
            << QStringList{QString(181, u'x'), QString(180, u'y')} << "title" << QString(180, u'y');
        // The heading line has 23 characters, well within the 12 to 180 allowed, so it is its
        // wording that rules it out. The same goes for the university line below.
        QTest::newRow("title: the Turkish abstract heading is passed over")
            << QStringList{QStringLiteral("Öz: Bu calismada yöntem"), QStringLiteral("Kentsel dönüsümün etkileri")}
            << "title" << QStringLiteral("Kentsel dönüsümün etkileri");
        QTest::newRow("title: a university line is passed over")
            << QStringList{QStringLiteral("Ankara University Faculty"), QStringLiteral("Learning to read maps")} << "title"
            << QStringLiteral("Learning to read maps");

        // Here "und" has a space on both sides. In the next case it follows a line break, does not
        // count, and the language falls back to "en".
        QTest::newRow("language: und inside a line") << QStringList{QStringLiteral("Daten und Fakten im Vergleich")}
                                                     << "language" << "de";
        QTest::newRow("language: und only at line starts")
            << QStringList{QStringLiteral("Daten im Vergleich"), QStringLiteral("und Fakten dazu")} << "language" << "en";
        QTest::newRow("language: eight Turkish letters")
            << QStringList{QStringLiteral("Çözüm ölçütü üzerine çöp")} << "language" << "tr";

        // The combined key checks three values in one row, joined with slashes. An absent value
        // leaves its place empty, so "7/2/" further down means that no pages were found.
        QTest::newRow("volume, issue and pages of one line")
            << QStringList{QStringLiteral("Journal of Maps"), QStringLiteral("Vol. 12, No. 3, pp. 45-67")} << "volume/issue/pages"
            << "12/3/45-67";
        QTest::newRow("Turkish volume and issue") << QStringList{QStringLiteral("Cilt: 7 Sayi: 2")} << "volume/issue/pages"
                                                  << "7/2/";
        // One row per separator, with lines such as "Published 2019; 45-67". The range directly
        // after the year and separator is not taken for pages.
        for (const char* separator : {":", ";", ","})
            QTest::addRow("range after a year and '%s' loses 12", separator)
                << QStringList{QStringLiteral("Published 2019%1 45-67").arg(QLatin1String(separator))} << "pages" << "";
        // This line and the next case share the year and the range 10-13. Only the words before
        // them differ: "Annals of Rivers" reads as a citation and keeps the range, "Smith" does
        // not.
        QTest::newRow("size-3 range beside a year in parentheses scores 7")
            << QStringList{QStringLiteral("Annals of Rivers (2019) 10-13")} << "pages" << "10-13";
        QTest::newRow("a range on a line that cites nothing") << QStringList{QStringLiteral("Smith (2019) 10-13")} << "pages"
                                                              << "";
        QTest::newRow("a descending range is no range") << QStringList{QStringLiteral("pp. 67-45")} << "pages" << "";
        // The range 3-9 comes first, so taking the first match would give the wrong pages; the
        // word "pages" makes the second line win.
        QTest::newRow("the higher score wins over the earlier line")
            << QStringList{QStringLiteral("Items 3-9 of the list"), QStringLiteral("pages 120-131")} << "pages" << "120-131";

        // The address in front is cut off, letters become lower case and the final dot goes. The
        // closing bracket stays because its opening partner is part of the DOI.
        QTest::newRow("doi loses trailing punctuation, keeps balanced brackets")
            << QStringList{QStringLiteral("See https://doi.org/10.1234/ABC.5(2).")} << "doi" << "10.1234/abc.5(2)";
        QTest::newRow("journal named before its numbers") << QStringList{QStringLiteral("Türk Egitim Dergisi 2020")} << "journal"
                                                          << QStringLiteral("Türk Egitim Dergisi");
        QTest::newRow("a sentence is no journal")
            << QStringList{QStringLiteral("we review the journal literature of other approaches")} << "journal" << "";
        QTest::newRow("type: thesis") << QStringList{QStringLiteral("A Master Thesis on Rivers")} << "source_type"
                                      << "thesis";
        // "finally" contains "final", and in the next case "hypothesis" contains "thesis". A plain
        // substring search would give another type; the line "Abstract" then decides for
        // "journal".
        QTest::newRow("type: final inside a word is no coursework")
            << QStringList{QStringLiteral("We finally met the rivers"), QStringLiteral("Abstract")} << "source_type"
            << "journal";
        QTest::newRow("type: a hypothesis is no thesis")
            << QStringList{QStringLiteral("Our hypothesis on rivers"), QStringLiteral("Abstract")} << "source_type"
            << "journal";
        QTest::newRow("type: final assignment") << QStringList{QStringLiteral("Final assignment on rivers")}
                                                << "source_type" << "report";
        QTest::newRow("type: journal for a paper's abstract")
            << QStringList{QStringLiteral("Notes on rivers and lakes"), QStringLiteral("Abstract")} << "source_type"
            << "journal";
        // Nothing of a paper: no venue, no abstract.
        QTest::newRow("type: report otherwise") << QStringList{QStringLiteral("Notes on rivers and lakes")}
                                                << "source_type" << "report";
        // The expected "//" means that all three values are absent, not that they are zero.
        QTest::newRow("a template's volume 0 and issue 0 are none")
            << QStringList{QStringLiteral("Quill Letters, Volume 0 (2060), No. 0")} << "volume/issue/pages" << "//";
    }

    void guesses_from_the_text()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        // Through a real PDF where the base-14 Latin encoding can carry the text.
        const QString path = make_pdf(QStringLiteral("case%1.pdf").arg(qHash(QTest::currentDataTag())), {lines});
        QVERIFY(!path.isEmpty());
        const json::Json result = extract_pdf_metadata(path);
        // These two keys are expected for every readable file, even when nothing else could be
        // guessed; the other keys may be absent.
        QVERIFY(result.contains("source_type") && result.contains("language"));
        // Gives an absent key as an empty text, which is how the table writes "no guess". Values
        // that are not strings are dumped, so a number 1999 compares equal to "1999". Presence is
        // checked first because a const object cannot create the key on access.
        const auto text_of = [&](const char* name) -> QString {
            if (!result.contains(name))
                return {};
            const json::Json& value = result[name];
            return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
        };
        if (key == QLatin1String("volume/issue/pages"))
            QCOMPARE(text_of("volume") + u'/' + text_of("issue") + u'/' + text_of("pages"), expected);
        else
            QCOMPARE(text_of(key.toUtf8().constData()), expected);
    }

    // The import's guesses, the lookup's detection and the form's autofill from the PDF read one
    // DOI: the one the document prints of itself, never one of its reference list.
    void every_reader_takes_the_document_s_own_doi_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("doi");
        // Short papers whose reference lists (pages 5 and 7) hold other works' DOIs.
        const QString latex = QStringLiteral("/usr/share/doc/texlive-doc/latex/");
        QTest::newRow("acmart sample, reference [2]") << latex + "acmart/samples/sample-sigconf.pdf" << "";
        QTest::newRow("revtex sample, reference [30]") << latex + "revtex/sample/aps/apssamp.pdf" << "";
        // Journal templates that print their own DOI on their first page.
        QTest::newRow("aomart") << latex + "aomart/aomsample.pdf" << "10.4007/annals.2008.160.1.12";
        QTest::newRow("ejpecp") << latex + "ejpecp/sample.pdf" << "10.1214/yy-tn";
        QTest::newRow("ijmart") << latex + "ijmart/ijmsample.pdf" << "10.1007/doi-number";
        QTest::newRow("resphilosophica") << latex + "resphilosophica/rpsample.pdf" << "10.11612/resphil.a31245";
        QTest::newRow("TUGboat") << latex + "tugboat/ltubguid.pdf" << "10.47397/tb/0-0/ltubguid";
        QTest::newRow("JSS article (lme4)") << "/usr/lib/R/site-library/lme4/doc/lmer.pdf" << "10.18637/jss.v067.i01";
        // Generated two-page papers whose second page lists references, one with another work's DOI.
        const QStringList own{QStringLiteral("https://doi.org/10.5555/Plains.2024.1")};
        const QString plains = QStringLiteral("10.5555/plains.2024.1");
        // heading, own and numbered are passed on to the fixture helper that writes the paper. An
        // empty doi means that the readers must find none, although the reference list holds one.
        const struct {
            const char* tag;
            QString heading;
            QStringList own;
            bool numbered;
            QString doi;
        } papers[] = {
            {"under References", QStringLiteral("References"), {}, false, {}},
            {"under a numbered heading in capitals", QStringLiteral("7 REFERENCES"), {}, false, {}},
            {"under Bibliography", QStringLiteral("Bibliography"), {}, false, {}},
            {"under Kaynak\u00e7a", QStringLiteral("Kaynak\u00e7a"), {}, false, {}},
            {"under Literaturverzeichnis", QStringLiteral("Literaturverzeichnis"), {}, false, {}},
            {"under R\u00e9f\u00e9rences", QStringLiteral("R\u00e9f\u00e9rences"), {}, false, {}},
            {"under Referencias", QStringLiteral("Referencias"), {}, false, {}},
            {"entries labelled [1] without heading", {}, {}, false, {}},
            {"entries numbered 1. without heading", {}, {}, true, {}},
            {"own DOI on page 1 before the list", QStringLiteral("References"), own, false, plains},
            {"own DOI and a list without heading", {}, {QStringLiteral("DOI: 10.5555/plains.2024.1.")}, false, plains},
            // A paragraph that wraps to the lone word "references." heads nothing.
            {"a paragraph's last line is no heading", QStringLiteral("References"),
             {QStringLiteral("The sample files show how to enter the"), QStringLiteral("references."),
              QStringLiteral("DOI: 10.5555/plains.2024.1")},
             false, plains},
        };
        for (const auto& paper : papers) {
            // The number is computed from the characters of the tag, which gives a file name
            // without the tag's spaces and brackets.
            const QString name = QStringLiteral("paper_%1.pdf").arg(qHash(QLatin1String(paper.tag)));
            const QString path =
                test::make_paper_citing_a_doi(_dir.path(), name, paper.heading, paper.own, paper.numbered);
            QTest::newRow(paper.tag) << path << paper.doi;
        }
    }

    void every_reader_takes_the_document_s_own_doi()
    {
        QFETCH(QString, path);
        QFETCH(QString, doi);
        // An empty path has to fail here; the next check would take it for a document that is not
        // installed and skip the row.
        QVERIFY(!path.isEmpty());
        if (!QFileInfo::exists(path))
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (its documentation package)").arg(path)));
        const auto doi_of = [](const json::Json& guesses) {
            return QString::fromStdString(guesses.value("doi", std::string()));
        };
        QCOMPARE(doi_of(extract_manual_metadata_hints(path)), doi);
        QCOMPARE(doi_of(extract_pdf_metadata(path)), doi);
        // No DOI is an empty optional here and an absent key in the two mappings; both are turned
        // into an empty text, and a null QString compares equal to an empty one.
        QCOMPARE(detect_doi(path).value_or(QString()), doi);
    }

    // A handout set in an older TeX font draws each accent apart from its letter: the form's autofill
    // and the import's guesses propose its title as printed.
    void a_title_whose_accents_are_drawn_apart_is_proposed_as_printed()
    {
        const QString path = test::make_ot1_pdf(_dir.path(), QStringLiteral("handout.pdf"));
        QVERIFY(!path.isEmpty());
        // The expected title is the first line of the fixture's own table, so the test follows
        // when that text is edited.
        const QString title = QString::fromUtf8(test::ot1_lines()[0].text);
        QCOMPARE(QString::fromStdString(extract_pdf_metadata(path).value("title", std::string())), title);
        QCOMPARE(QString::fromStdString(extract_manual_metadata_hints(path).value("title", std::string())), title);
    }

    // A page refused for time (the look through the form it draws ran out) takes nothing from the
    // pages around it: every reader still finds the first page's title and DOI.
    void every_reader_reads_past_a_page_it_cannot_read()
    {
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        // A failing QVERIFY returns from the function at once, so the budget is put back by a
        // guard; otherwise the tests that follow would run with the short one.
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        const QString path = _dir.filePath(QStringLiteral("harbour_map.pdf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(test::listed_form_document("Map legend BI", 12, false,
                                              {"Harbour Maps of the Northern Coast", "Ada Hale",
                                               "DOI: 10.5555/harbour.1998.2"}));
        // Closing writes out buffered data; the file object is still in scope when the readers
        // open the path.
        file.close();
        // The form's page runs out once under a budget many times shorter than looking through the
        // form takes; the readers then get a budget that ordinary pages fit many times over, of
        // which the file's time account gives that page a twentieth: as short as the first.
        pdf::set_page_time_budget(std::chrono::milliseconds(25));
        // Proves that the page really is refused. Without this, the checks below could pass on a
        // file whose pages can all be read.
        QVERIFY_THROWS_EXCEPTION(pdf::PdfError, pdf::PdfDocument::open(path).page(1).text());
        pdf::set_page_time_budget(std::chrono::milliseconds(500));
        const QString doi = QStringLiteral("10.5555/harbour.1998.2");
        const json::Json hints = extract_manual_metadata_hints(path);
        QCOMPARE(QString::fromStdString(hints.value("doi", std::string())), doi);
        // Only some title is asked for, not a certain one; on failure the message shows all the
        // hints found.
        QVERIFY2(!hints.value("title", std::string()).empty(), hints.dump().c_str());
        QCOMPARE(QString::fromStdString(extract_pdf_metadata(path).value("doi", std::string())), doi);
        QCOMPARE(detect_doi(path).value_or(QString()), doi);
    }

    // The Chinese rows fix a limit from both sides: 23 characters still give "en" and 24 give
    // "zh". The Russian row only shows that 80 letters are enough.
    void language_thresholds()
    {
        // The first text has nine hiragana and stays "en"; the second has five hiragana and five
        // katakana and becomes "ja". The two scripts are therefore counted together, and ten are
        // enough.
        const struct {
            QString text;
            QString language;
        } cases[] = {
            {QStringLiteral("あいうえおかきくけ title"), QStringLiteral("en")},
            {QStringLiteral("あいうえおカキクケコ title"), QStringLiteral("ja")},
            {QString(23, QChar(0x4E2D)), QStringLiteral("en")},
            {QString(24, QChar(0x4E2D)), QStringLiteral("zh")},
            {QString(80, QChar(0x0434)), QStringLiteral("ru")},
            {QStringLiteral("Para empezar: el caso de la ciudad"), QStringLiteral("es")},
            {QStringLiteral("Le regard et la ville"), QStringLiteral("es")}, // " la " is asked before " et "
            {QStringLiteral("Le regard et une ville"), QStringLiteral("fr")},
        };
        // Each text is passed as the only page of a one-page document, without a PDF, because
        // pdf_string cannot write kana, Chinese or Cyrillic.
        for (const auto& c : cases)
            QCOMPARE(QString::fromStdString(guess_pdf_metadata({c.text}, 1).value("language", "")), c.language);
    }

    void page_range_from_printed_page_numbers()
    {
        QList<QStringList> ten;
        // Page p prints 101 + p, so the printed number runs in step with the page position and the
        // ten pages end at 110.
        for (int p = 0; p < 10; ++p)
            ten.append({QStringLiteral("Body text of a page without any range"), QString::number(101 + p)});
        QCOMPARE(extract_pdf_metadata(make_pdf(QStringLiteral("printed.pdf"), ten)).value("pages", ""), "101-110");

        // The first page prints "p. 5" and the second a bare 6: both forms count as page numbers,
        // and two pages are enough for a range.
        const QList<QStringList> two{{QStringLiteral("Opening text of the article"), QStringLiteral("p. 5")},
                                     {QStringLiteral("Closing text of the article"), QStringLiteral("6")}};
        QCOMPARE(extract_pdf_metadata(make_pdf(QStringLiteral("two.pdf"), two)).value("pages", ""), "5-6");

        // Markers that disagree with the page positions say nothing of a range, and numbers that
        // count the document's own pages from 1 are no range in a volume.
        const QStringList pages{QStringLiteral("Text\n40"), QStringLiteral("Text\n12"), QStringLiteral("Text\n7")};
        // The numbers fall from 40 to 7 while the pages go forward, so no first page fits them
        // all.
        QCOMPARE(guess_pdf_metadata(pages, 3).value("pages", ""), "");
        const QStringList own{QStringLiteral("Text\n1"), QStringLiteral("Text\n2"), QStringLiteral("Text\n3")};
        // The second argument is the page count of the document, which may exceed the number of
        // texts handed over. These numbers do follow the positions, so it is the start at 1 that
        // rules them out.
        QCOMPARE(guess_pdf_metadata(own, 48).value("pages", ""), "");
    }
};

// Starts a QCoreApplication without widgets or a display, which is enough for QProcess and the
// readers. The moc file is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TestMetadataFormExtraction)
#include "test_metadata_form_extraction.moc"
