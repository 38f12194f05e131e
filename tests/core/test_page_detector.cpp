/*
 * Checks how the printed page number of a PDF page is worked out and remembered. Small PDFs, each
 * with one layout, are built once and looked up by file name; a test opens one through a
 * PageNumberResolver tied to a sources row and compares a one-line description of the answer. The
 * tests climb from parts to whole: page labels, candidate numbers on one page, the vote over a
 * document, inference from neighbours, then resolve() with its stored profile. Remembered votes,
 * given-back documents and the OCR word source outlive a single resolver, so tests that depend on
 * a fresh reading drop them first.
 */
#include "core/page_detector.h"
#include "core/page_ocr_words.h"
#include "database/db_manager.h"
#include "fixtures/core/page_number_pdfs.h"
#include "pdf/page_budget.h"
#include "support/raw_pdf.h"
#include "support/temp_storage.h"
#include "util/thread_priority.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using namespace velmoran;
using namespace velmoran::page_detector;
using velmoran::test::body_text;
using velmoran::test::FixturePage;
using velmoran::test::FixtureText;

namespace {

// Path of a manual that a TeX installation may have put on the machine. The rows that use it are
// skipped when the file is not there, so a pass without it says nothing about real TeX output.
const QString NOX_PDF = QStringLiteral("/usr/share/doc/texlive-doc/latex/nox/nox.pdf");
// Heights count from the top of the page, so the larger value lies nearer the foot. A number at
// 810 is reported in the bottom region and one at 50 in the top region.
constexpr double FOOTER_Y = 810.0;
constexpr double HEADER_Y = 50.0;

// Called without extras it gives a page that has text but no number, which is a different case
// from FixturePage{}, a page with no text at all. The gaps and unnumbered stretches in the
// documents below are made this way.
FixturePage body_page(std::vector<FixtureText> extra = {})
{
    FixturePage page;
    page.texts = body_text();
    page.texts.insert(page.texts.end(), extra.begin(), extra.end());
    return page;
}

FixturePage footer_page(const QString& number)
{
    return body_page({{290.0, FOOTER_Y, number, 10.0}});
}

// "value:region" per candidate, in order.
QStringList describe(const std::vector<PageNumberCandidate>& candidates)
{
    QStringList out;
    for (const PageNumberCandidate& c : candidates)
        out << QStringLiteral("%1:%2").arg(c.value).arg(to_string(c.region));
    return out;
}

// The value is text here because a locator may be Roman or prefixed, as in "xii:bottom". Both
// strings go into one arg() call, which fills the markers in a single pass, so a percent sign
// inside a value could not be taken for a marker.
QStringList describe(const std::vector<PageLocatorCandidate>& candidates)
{
    QStringList out;
    for (const PageLocatorCandidate& c : candidates)
        out << QStringLiteral("%1:%2").arg(c.locator.value, to_string(c.region));
    return out;
}

// One line for the fields a test compares: page, confidence, provenance, offset, observed, range.
QString describe(const PageNumberResolution& r)
{
    // An absent value must stay distinct from zero: offset 0 is a real answer, as for iii on page
    // index 3, and so is a range that starts at page 0.
    auto opt = [](const std::optional<int>& v) { return v ? QString::number(*v) : QStringLiteral("-"); };
    const std::optional<PageLocator> locator = r.locator();
    // Page index 5 of the article prints as "218 0.955 visual-sequence off=213 n=18 0..17". The
    // offset is the printed number less the zero-based page index, 218 - 5 = 213, and the closing
    // range is in page indexes too. Confidence is cut to three decimals, so differences smaller
    // than that do not show in a comparison.
    return QStringLiteral("%1 %2 %3 off=%4 n=%5 %6..%7")
        .arg(locator ? locator->value : QStringLiteral("-"))
        .arg(r.confidence, 0, 'f', 3)
        .arg(to_string(r.provenance), opt(r.offset))
        .arg(r.observed_pages)
        .arg(opt(r.pdf_start), opt(r.pdf_end));
}

// The stored profile as the database holds it, with both JSON columns left as raw text. Tests
// compare that text directly, so key order, spacing and the difference between 25 and "25" are
// part of what they check.
struct ProfileRow {
    QString ranges;
    QString overrides;
    double confidence = 0.0;
    QString provenance;
    qint64 user_confirmed = 0;
    bool exists = false;
};

// Reads the table itself instead of going through the resolver's loader, which refuses a profile
// whose hash does not match or whose JSON cannot be parsed. A test can therefore see what was
// written even where the loader would report nothing.
ProfileRow profile_row(qint64 source_id)
{
    ProfileRow row;
    const std::optional<Row> found =
        DatabaseManager::connect()
            ->execute(QStringLiteral("SELECT * FROM pdf_page_number_profiles WHERE source_id = ?"), {source_id})
            .fetchone();
    // With no row the defaults go back and exists stays false, which is how a test tells "nothing
    // was saved" from a row holding empty values.
    if (!found)
        return row;
    row.exists = true;
    row.ranges = found->value(QStringLiteral("ranges_json")).toString();
    row.overrides = found->value(QStringLiteral("overrides_json")).toString();
    row.confidence = found->value(QStringLiteral("confidence")).toDouble();
    row.provenance = found->value(QStringLiteral("provenance")).toString();
    row.user_confirmed = found->value(QStringLiteral("user_confirmed")).toLongLong();
    return row;
}

// OCR words held in memory, per file and page.
class FakeOcrWords : public CachedOcrWordSource {
public:
    // Keyed by file path and zero-based page index. Tests keep their own shared pointer to the
    // object and change this map after installing it as the source, so the next lookup sees the
    // new words.
    std::map<std::pair<QString, int>, PageOcrWords> pages;
    std::optional<PageOcrWords> get_cached_page_ocr_word_ratios(const QString& file_path, int page_index) override
    {
        // A page missing from the map answers nullopt, meaning no OCR result is held for it, which
        // differs from a page whose result has an empty word list.
        const auto it = pages.find({file_path, page_index});
        if (it == pages.end())
            return std::nullopt;
        return it->second;
    }
};

// Coordinates are fractions of the page, not points, and x and y give the centre of the word:
// (0.5, 0.93) becomes a box from (0.48, 0.92) to (0.52, 0.94).
OcrWordRatio ocr_word(const QString& token, double x, double y)
{
    return OcrWordRatio{token, x - 0.02, y - 0.01, x + 0.02, y + 0.01};
}

// Here x and y are the top left corner, in page units, and the height is fixed at 10. Words that
// share block and line numbers belong to one text line, whatever order they are listed in.
pdf::Word word(const QString& text, double x, double y, int block, int line, double width = 20.0)
{
    pdf::Word w;
    w.bbox = QRectF(x, y, width, 10.0);
    w.text = text;
    w.block = block;
    w.line = line;
    return w;
}

} // namespace

class TestPageDetector : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    // Holds the generated PDFs and is deleted with the test object. Tests also copy files to fixed
    // names in it, such as replaced.pdf and shelf.pdf, when they need different contents to appear
    // under one path.
    QTemporaryDir _pdfs;
    // File name to full path, filled by build() and by the few files that initTestCase makes with
    // other helpers. build_long_documents() also uses it to see whether its work is done.
    std::map<QString, QString> _paths;
    qint64 _next_source = 0;

    // A name that was never built makes at() throw, so a misspelt file fails at once. The member
    // shares its name with the pdf namespace; pdf::PdfDocument still resolves inside the class
    // because lookup of a name before "::" passes over functions.
    QString pdf(const char* name) const { return _paths.at(QString::fromLatin1(name)); }

    // Building under a name already in use points that name at the new path. The QVERIFY2 here
    // returns from this helper only: the failure is recorded, but the calling test carries on with
    // its next statement.
    void build(const char* name, const std::vector<FixturePage>& pages)
    {
        const QString path = test::make_pdf(_pdfs.path(), QString::fromLatin1(name), pages);
        QVERIFY2(!path.isEmpty(), name);
        _paths[QString::fromLatin1(name)] = path;
    }

    // A sources row; an empty `file_hash` is stored as NULL so the resolver hashes the file.
    qint64 add_source(const QString& pages = {}, const QString& file_hash = {})
    {
        // The counter gives each row its own file_path. That path is only a label: the resolver
        // reads the document it is handed, and the row supplies the id, the hash and the page
        // range.
        ++_next_source;
        auto connection = DatabaseManager::connect();
        connection->execute(QStringLiteral("INSERT INTO sources (file_path, file_hash, source_type, title, pages) "
                                           "VALUES (?, ?, 'journal', 'Test', ?)"),
                            {QStringLiteral("/library/source-%1.pdf").arg(_next_source),
                             file_hash.isEmpty() ? QVariant() : QVariant(file_hash),
                             pages.isEmpty() ? QVariant() : QVariant(pages)});
        // last_insert_rowid() belongs to the connection, so it has to be asked on the one that did
        // the insert and before that connection inserts anything else.
        const qint64 id = connection->execute(QStringLiteral("SELECT last_insert_rowid()")).fetchone()->value(0).toLongLong();
        // Committed at once because other connections must find the row: pool threads read votes
        // ahead for it, and the transaction test looks at it from a second thread.
        connection->commit();
        return id;
    }

    // 400 pages: numbered at the foot throughout, never numbered, numbered but for 190..230, and
    // 25 papers of 16 pages bound one after another, each numbered from 1.
    void build_long_documents()
    {
        // Several tests, and each row of a data-driven one, call this. Four files of 400 pages are
        // slow to make, so only the first call builds them, and tests that never need them do not
        // pay for them.
        if (_paths.count(QStringLiteral("long_footers.pdf")))
            return;
        std::vector<FixturePage> footers, plain, gap, papers;
        for (int i = 0; i < 400; ++i) {
            // Page index i prints i + 11, so the offset is 11 throughout: index 300 prints 311.
            footers.push_back(footer_page(QString::number(i + 11)));
            plain.push_back(body_page());
            // Indexes 190 to 230 are 41 pages without a number, which leaves 359 numbered ones.
            // The numbering runs on beneath the gap, so index 231 prints 242.
            gap.push_back(i >= 190 && i <= 230 ? body_page() : footer_page(QString::number(i + 11)));
            // The number starts again at 1 on every sixteenth page. Index 288 begins a paper
            // because 288 = 18 * 16, and its offset is 1 - 288 = -287, so each paper has an offset
            // of its own.
            papers.push_back(footer_page(QString::number(i % 16 + 1)));
        }
        build("long_footers.pdf", footers);
        build("long_plain.pdf", plain);
        build("long_gap.pdf", gap);
        build("long_papers.pdf", papers);
    }

    // Opens the document afresh on each call, so two resolvers made for one file share only what
    // the detector remembers outside them and what the database holds.
    PageNumberResolver resolver(const char* name, qint64 source_id)
    {
        return PageNumberResolver(pdf::PdfDocument::open(pdf(name)), source_id);
    }

private Q_SLOTS:
    // Qt Test runs this once, before the other slots. The documents built here are shared and
    // treated as read-only; a test that needs to alter a file copies it to another name first.
    void initTestCase()
    {
        // The temporary storage root and folder are checked first, and the schema is created next,
        // because the later steps write PDFs and the tests insert sources rows.
        QVERIFY(_root.isValid());
        QVERIFY(_pdfs.isValid());
        DatabaseManager::initialize_schema();

        // An article printed as pages 213-230, with a running head (year, volume and page range)
        // and one page stored sideways.
        std::vector<FixturePage> article;
        // Index i prints 213 + i, so 18 pages end at 230. The running head offers rivals that stay
        // the same from page to page, the year 2021 and a line with volume, issue and page range,
        // and neither may be taken for the page number.
        for (int i = 0; i < 18; ++i) {
            FixturePage page = footer_page(QString::number(213 + i));
            page.texts.push_back({72.0, HEADER_Y, QStringLiteral("Journal of Maritime Letters 2021"), 9.0});
            page.texts.push_back({72.0, HEADER_Y + 20.0, QStringLiteral("Vol. 12, No. 3, 213-230"), 9.0});
            // Index 7 prints 220. Its stored rotation means that the bottom region has to be
            // judged on the page as displayed.
            if (i == 7)
                page.rotate = 90;
            article.push_back(page);
        }
        build("article.pdf", article);

        // One candidate rule per page.
        build("candidates.pdf",
              {
                  body_page({{72.0, 40.0, QStringLiteral("2021"), 10.0}, {300.0, 80.0, QStringLiteral("1899"), 10.0}}),
                  body_page({{72.0, 40.0, QStringLiteral("Vol. 12 No. 3 45"), 10.0},
                             {72.0, 80.0, QStringLiteral("Proceedings 213-230"), 10.0}}),
                  body_page({{100.0, 450.0, QStringLiteral("17"), 10.0},
                             {72.0, 500.0, QStringLiteral("In 1987 there were 45 cases."), 10.0}}),
                  body_page({{540.0, 450.0, QStringLiteral("12 13"), 10.0}, {290.0, 820.0, QStringLiteral("12 13"), 10.0}}),
                  body_page({{100.0, 800.0, QStringLiteral("[14]"), 10.0},
                             {100.0, 820.0, QStringLiteral("S12"), 10.0},
                             {400.0, 830.0, QStringLiteral("p.12"), 10.0}}),
                  body_page({{548.0, 450.0, QStringLiteral("88"), 10.0},
                             {450.0, 520.0, QStringLiteral("see the longer note at 99"), 9.0}}),
                  test::contents_first_page_pages()[0],
                  test::contents_first_page_pages()[1],
              });

        // Margin numbers alternating between the outer edges at one height, and an equally long
        // sequence of numbers scattered over the pages that comes first in reading order.
        std::vector<FixturePage> alternating;
        // The scattered numbers 50 to 55 make offset 50 on six pages, just as 101 to 106 make
        // offset 101, so the count of pages cannot separate them. What differs is place: the
        // second set keeps the height 421 and swaps between the x positions 30 and 555.
        const QPointF scattered[] = {{150, 300}, {400, 500}, {250, 200}, {420, 250}, {180, 540}, {330, 380}};
        for (int i = 0; i < 6; ++i) {
            FixturePage page;
            page.texts.push_back({scattered[i].x(), scattered[i].y(), QString::number(50 + i), 10.0});
            page.texts.push_back({i % 2 == 0 ? 30.0 : 555.0, 421.0, QString::number(101 + i), 10.0});
            // Body text is added after the numbers, so the scattered number really is the first
            // text on each page.
            for (const FixtureText& line : body_text(4, 600.0))
                page.texts.push_back(line);
            alternating.push_back(page);
        }
        build("alternating.pdf", alternating);

        build("two.pdf", {body_page(), footer_page(QStringLiteral("11")), footer_page(QStringLiteral("12")), body_page()});
        std::vector<FixturePage> gaps;
        // Indexes 2, 3, 4 and 9 print 12, 13, 14 and 19: four pages with offset 10, three of them
        // in a row, and a gap before the last.
        for (int i = 0; i < 10; ++i)
            gaps.push_back(i == 2 || i == 3 || i == 4 || i == 9 ? footer_page(QString::number(i + 10)) : body_page());
        build("gaps.pdf", gaps);
        // Two rival pairs of equal size. Indexes 0 and 1 print 10 and 11, offset 10; indexes 3 and
        // 4 print 23 and 24, offset 20. Index 2 lies between the pairs and prints nothing.
        build("tie.pdf", {footer_page(QStringLiteral("10")), footer_page(QStringLiteral("11")), body_page(),
                          footer_page(QStringLiteral("23")), footer_page(QStringLiteral("24")), body_page()});
        build("scan.pdf", {FixturePage{}, FixturePage{}, FixturePage{}, FixturePage{}});
        // Footers "Page N of 6" and "N/6", and numbered section headings alone on their lines on
        // the first three pages, a consistent but shorter sequence.
        std::vector<FixturePage> of_count;
        for (int i = 0; i < 6; ++i) {
            of_count.push_back(footer_page(i < 3 ? QStringLiteral("Page %1 of 6").arg(i + 1)
                                                 : QStringLiteral("%1/6").arg(i + 1)));
            // The headings 3, 4 and 5 on indexes 0 to 2 agree on offset 3, against offset 1 for
            // the six footers.
            if (i < 3)
                of_count.back().texts.push_back({72.0, 200.0, QString::number(i + 3), 14.0});
        }
        build("of_count.pdf", of_count);
        // Line numbers 1 to 5 in the left margin of every page, restarting on each.
        std::vector<FixturePage> line_numbers;
        for (int i = 0; i < 6; ++i) {
            FixturePage page;
            // The restart sets up a tie. Taking value less index, offset 0 fits the indexes 1 to 5
            // and offset 1 fits the indexes 0 to 4, five pages each, so neither numbering wins.
            for (int line = 1; line <= 5; ++line)
                page.texts.push_back({20.0, 200.0 + 60.0 * line, QString::number(line), 9.0});
            line_numbers.push_back(page);
        }
        build("line_numbers.pdf", line_numbers);
        // One real page under a page tree that claims 2^31 - 1 pages, or a negative count.
        for (const auto& [name, count] : {std::pair{"claims_max.pdf", qint64(2147483647)},
                                          std::pair{"claims_negative.pdf", qint64(-3)}}) {
            const QString path = test::make_claimed_count_pdf(_pdfs.path(), QString::fromLatin1(name), count,
                                                              QStringLiteral("7"));
            // These files come from another helper than build(), so they are entered in _paths by
            // hand.
            QVERIFY(!path.isEmpty());
            _paths[QString::fromLatin1(name)] = path;
        }

        // Front matter iii and v around an unnumbered page.
        build("front.pdf", {FixturePage{{{150.0, 300.0, QStringLiteral("A History of Trade"), 24.0}}}, FixturePage{},
                            body_page(), footer_page(QStringLiteral("iii")), body_page(),
                            footer_page(QStringLiteral("v")), body_page()});
        // Supplement pages S7 and S8 in the header band, then a text page and a plate.
        std::vector<FixturePage> supplement(10, body_page());
        supplement.push_back(body_page({{72.0, HEADER_Y, QStringLiteral("S7"), 10.0}}));
        supplement.push_back(body_page({{72.0, HEADER_Y, QStringLiteral("S8"), 10.0}}));
        supplement.push_back(body_page());
        supplement.push_back(FixturePage{{{250.0, 700.0, QStringLiteral("Plate"), 10.0}}});
        build("supplement.pdf", supplement);
        // Footers 1 and 2, then a rival 7 in the same band before the copied page 3; and the same
        // without the rival.
        build("rival.pdf", {footer_page(QStringLiteral("1")), footer_page(QStringLiteral("2")),
                            footer_page(QStringLiteral("7")), body_page(), body_page()});
        build("norival.pdf", {footer_page(QStringLiteral("1")), footer_page(QStringLiteral("2")), body_page(),
                              body_page(), body_page()});
        // Two evidence groups for page 7: S2, S3 in the header of pages 2 and 3, 40 and 42 in the
        // footer of pages 6 and 8.
        std::vector<FixturePage> nearer(10, body_page());
        nearer[2] = body_page({{72.0, HEADER_Y, QStringLiteral("S2"), 10.0}});
        nearer[3] = body_page({{72.0, HEADER_Y, QStringLiteral("S3"), 10.0}});
        nearer[6] = footer_page(QStringLiteral("40"));
        nearer[8] = footer_page(QStringLiteral("42"));
        build("nearer.pdf", nearer);
        // Header S7 on one page and footer S8 on the next: different bands never agree.
        build("bands.pdf", {body_page({{72.0, HEADER_Y, QStringLiteral("S7"), 10.0}}),
                            body_page({{72.0, 820.0, QStringLiteral("S8"), 10.0}}), body_page()});
        // Pages 3 and 4 print 1 and 2: page 2 would be 0.
        build("zero.pdf", {body_page(), body_page(), body_page(), footer_page(QStringLiteral("1")),
                           footer_page(QStringLiteral("2")), body_page()});
        build("single.pdf", {body_page()});
        build("plain.pdf", std::vector<FixturePage>(20, body_page()));
        // Footers 5, 6, 7 on the first three pages only.
        std::vector<FixturePage> short_run(10, body_page());
        // Prints 5, 6 and 7 on indexes 0 to 2, offset 5. Seven pages without a number follow, so a
        // vote can succeed without its range reaching a later page.
        for (int i = 0; i < 3; ++i)
            short_run[i] = footer_page(QString::number(5 + i));
        build("short.pdf", short_run);

        build("contents.pdf", test::contents_first_page_pages());
        // Folios 1 to 6 at the foot, and on every page a number alone mid-page, two ahead of the
        // folio (a plate or an exercise number).
        std::vector<FixturePage> own_number;
        for (int i = 0; i < 6; ++i) {
            own_number.push_back(footer_page(QString::number(i + 1)));
            // The large number gives offset 3 on all six pages, exactly as consistent as the
            // folio's offset 1. Only its place, alone in the middle of the page instead of at the
            // foot, tells the two apart.
            own_number.back().texts.push_back({290.0, 500.0, QString::number(i + 3), 14.0});
        }
        build("own_number.pdf", own_number);
        // Folios 1 to 6 just below the head band, on the row of the running head's words.
        std::vector<FixturePage> running_head;
        for (int i = 0; i < 6; ++i) {
            // The folio stands on the same row as four words, far to their right. A rule that
            // drops numbers set apart in a row of text must still accept this one.
            running_head.push_back(body_page({{72.0, 110.0, QStringLiteral("Letters of the northern ports"), 10.0},
                                              {515.0, 110.0, QString::number(i + 1), 10.0}}));
        }
        build("running_head.pdf", running_head);
        // A numbered listing whose first line stands in the head band, and folios 1 to 6 just
        // above the foot band.
        std::vector<FixturePage> listing;
        for (int i = 0; i < 6; ++i) {
            FixturePage page;
            // Thirty lines run from y 70 to y 650. Their numbers start at 40 * i + 1, so the first
            // line shows 1, 41 and 81 on the first three pages; it stands in the head band but
            // does not rise by one from page to page as the folio does.
            for (int line = 0; line < 30; ++line)
                page.texts.push_back({60.0, 70.0 + 20.0 * line,
                                      QStringLiteral("%1 \\def\\ledger{entry %2}").arg(40 * i + line + 1).arg(line), 9.0});
            page.texts.push_back({290.0, 724.0, QString::number(i + 1), 10.0});
            listing.push_back(page);
        }
        build("listing.pdf", listing);
        // Folios 1 to 6, but the fourth page prints 12 at its foot.
        std::vector<FixturePage> misprint;
        // Index 3 prints 12 where the sequence wants 4. Its offset is 12 - 3 = 9, which no other
        // page shares, while the five others keep offset 1.
        for (int i = 0; i < 6; ++i)
            misprint.push_back(footer_page(QString::number(i == 3 ? 12 : i + 1)));
        build("misprint.pdf", misprint);

        // Each rule holds from its page index to the next rule. Indexes 3 to 6 are Roman, 7 to 9
        // decimal from 1, 10 to 37 letters, 38 and 39 print S7 and S8, and 40 and 41 have a prefix
        // but no number. Indexes 0 to 2 come before the first rule.
        const QString labels = test::make_labelled_pdf(
            _pdfs.path(), QStringLiteral("labels.pdf"), 42,
            QStringLiteral("3 << /S /r >> 7 << /S /D >> 10 << /S /A >> 38 << /P (S) /S /D /St 7 >> 40 << /P (Plate) >>"));
        QVERIFY(!labels.isEmpty());
        _paths[QStringLiteral("labels.pdf")] = labels;
        const QString empty = test::make_labelled_pdf(_pdfs.path(), QStringLiteral("empty.pdf"), 0, QString());
        QVERIFY(!empty.isEmpty());
        _paths[QStringLiteral("empty.pdf")] = empty;
    }

    // Qt Test runs this after each test function and after each data row. A fake OCR source left
    // installed would lend its words to later tests that open the same scan.
    void cleanup() { set_cached_ocr_word_source(nullptr); }

    // ---- Page labels ------------------------------------------------------------------------

    void page_labels_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("expected"); // "kind:value", or "none"
        // Index 0 precedes the first rule, which starts at 3. No label is invented for such pages,
        // so they remain open to detection from the page text.
        QTest::newRow("before the first rule") << 0 << "none";
        QTest::newRow("last unlabelled page") << 2 << "none";
        QTest::newRow("first roman") << 3 << "roman:i";
        QTest::newRow("roman iv") << 6 << "roman:iv";
        QTest::newRow("decimal") << 7 << "numeric:1";
        QTest::newRow("letters A") << 10 << "alphanumeric:A";
        // The letters begin at index 10, so index 35 is the 26th page of the rule and the last one
        // with a single letter.
        QTest::newRow("letters Z") << 35 << "alphanumeric:Z";
        // The PDF format repeats the letter: AA, BB (what viewers show).
        QTest::newRow("letters AA") << 36 << "alphanumeric:AA";
        QTest::newRow("letters BB") << 37 << "alphanumeric:BB";
        // The prefix and the /St start number combine: the rule begins at 38 with 7, giving S7,
        // and the kind is prefixed because a letter comes before the digits.
        QTest::newRow("prefix with start") << 38 << "prefixed:S7";
        // The label text would be "Plate", which has no number part and cannot be cited as a page,
        // so it is treated as if there were no label.
        QTest::newRow("prefix without style is not a locator") << 40 << "none";
        QTest::newRow("past the end") << 42 << "none";
        // An index outside the document, on either side, has to come back empty instead of being
        // matched to the nearest rule.
        QTest::newRow("negative") << -1 << "none";
    }

    void page_labels()
    {
        QFETCH(int, page);
        QFETCH(QString, expected);
        const pdf::PdfDocument document = pdf::PdfDocument::open(pdf("labels.pdf"));
        // Calls the label step alone, without the vote or the stored profile, so "none" here means
        // only that the labels have nothing to offer.
        const std::optional<PageLocator> locator = PageNumberResolver::_detect_locator_from_page_labels(document, page);
        QCOMPARE(locator ? QStringLiteral("%1:%2").arg(to_string(locator->kind), locator->value) : QStringLiteral("none"),
                 expected);
    }

    void page_label_text_forms()
    {
        using Rule = pdf::PageLabelRule;
        // A rule is given as first page index, prefix, style and start number. An empty style
        // prints no number, so index 4 shows the bare prefix and not "Cover5".
        QCOMPARE(page_label_text({Rule{0, QStringLiteral("Cover"), QString(), 1}}, 4), QStringLiteral("Cover"));
        // 3999 is MMM, CM, XC and IX written together, which exercises each of the subtractive
        // forms with nines at once.
        QCOMPARE(page_label_text({Rule{0, QString(), QStringLiteral("R"), 3999}}, 0), QStringLiteral("MMMCMXCIX"));
        // The style X is not one of the known letters, and the number falls back to decimal: start
        // 1 plus 4 pages gives 5.
        QCOMPARE(page_label_text({Rule{0, QString(), QStringLiteral("X"), 1}}, 4), QStringLiteral("5"));
        // The blank before the prefix is gone from the result, and the number is 1 plus 1 page,
        // hence A-2.
        QCOMPARE(page_label_text({Rule{0, QStringLiteral(" A-"), QStringLiteral("D"), 1}}, 1), QStringLiteral("A-2"));
        // The only rule starts at index 2, so index 1 has no label, and the empty rule list in the
        // next check ends the same way.
        QCOMPARE(page_label_text({Rule{2, QString(), QStringLiteral("D"), 1}}, 1), QString());
        QCOMPARE(page_label_text({}, 1), QString());
    }

    void labels_answer_at_full_confidence_and_leave_other_pages_to_detection()
    {
        const qint64 source = add_source();
        PageNumberResolver r = resolver("labels.pdf", source);
        const PageNumberResolution roman = r.resolve(6);
        QCOMPARE(roman.provenance, PageNumberProvenance::PdfPageLabel);
        QCOMPARE(roman.confidence, 1.0);
        // A Roman answer has no integer form, so page_number stays empty and the text is reached
        // through resolved_value(). Code that looks only at page_number would take this page for
        // unresolved.
        QVERIFY(!roman.page_number);
        QVERIFY(roman.is_high_confidence());
        QCOMPARE(roman.resolved_value(), QVariant(QStringLiteral("iv")));
        const PageNumberResolution decimal = r.resolve(8);
        QCOMPARE(decimal.page_number, std::optional<int>(2));
        // A decimal label yields an integer variant while the Roman one yields a string, so
        // callers have to be ready for both types.
        QCOMPARE(decimal.resolved_value(), QVariant(2));
        // Pages before the labels go on to the vote: blank pages give nothing.
        const PageNumberResolution unlabelled = r.resolve(1);
        QCOMPARE(unlabelled.provenance, PageNumberProvenance::None);
        // QCOMPARE on doubles is relative, so a comparison with 0.0 passes only for an exact zero.
        QCOMPARE(unlabelled.confidence, 0.0);
        QVERIFY(!unlabelled.resolved_value().isValid());
        QVERIFY(!profile_row(source).exists); // labels are never saved
    }

    // ---- Candidates -------------------------------------------------------------------------

    void text_candidates_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QStringList>("expected");
        // The page prints 2021 at y 40 and 1899 at y 80, both in the head band. The first is
        // refused as a year; the second lies outside the range of years and stays a candidate.
        QTest::newRow("years never count, 1899 does") << 0 << QStringList{QStringLiteral("1899:top")};
        // The lone 45 shares its line with a volume and an issue number, and the other line holds
        // a page range. The whole line is dropped in each case, not just the number that gave it
        // away.
        QTest::newRow("Vol./No. and page-range lines") << 1 << QStringList{};
        // Away from the margins a number has to be alone on its line: 17 is, while the 45 inside
        // the sentence is not, and 1987 would fail as a year as well.
        QTest::newRow("alone mid-page, not in a sentence") << 2 << QStringList{QStringLiteral("17:inner-left")};
        // The same text "12 13" stands once at x 540 mid-page and once at the foot. The foot
        // allows several numbers on a line and leaves the choice to the vote; the margin does not.
        QTest::newRow("two numbers: margin nothing, footer both")
            << 3 << QStringList{QStringLiteral("12:bottom"), QStringLiteral("13:bottom")};
        // The square brackets around 14 are stripped, but S12 and p.12 join letters to the digits
        // and are passed over here, where only plain numbers are collected.
        QTest::newRow("brackets count, prefixed do not") << 4 << QStringList{QStringLiteral("14:bottom")};
        // 88 stands by itself at the right edge, whereas 99 ends a line of six words that happens
        // to reach towards that edge.
        QTest::newRow("margin: short line only") << 5 << QStringList{QStringLiteral("88:right")};
        // Numbers apart from the words of their row: a contents list's section and page numbers, a
        // table's counting column.
        QTest::newRow("contents list above the folio") << 6 << QStringList{QStringLiteral("1:bottom")};
        QTest::newRow("counting column above the folio") << 7 << QStringList{QStringLiteral("2:bottom")};
    }

    void text_candidates()
    {
        QFETCH(int, page);
        QFETCH(QStringList, expected);
        const pdf::PdfDocument document = pdf::PdfDocument::open(pdf("candidates.pdf"));
        // No page count is passed, so these rows rest on the rules that need only the page itself.
        QCOMPARE(describe(_page_number_candidates(read_page_text(document.page(page)), page)), expected);
    }

    void candidates_from_word_lists()
    {
        // Words of one line arrive out of order; the line text is built left to right.
        PageText page;
        page.width = 600.0;
        page.height = 800.0;
        // The word 42 is listed before "Page" though it stands to its right. Sorted by x, the line
        // reads "Page 42" and gives 42. The Cyrillic and Chinese lines name a volume and an issue,
        // so their 7 and 3 must not appear, and the lone 12 at the foot is accepted.
        page.words = {word(QStringLiteral("42"), 500.0, 770.0, 0, 0), word(QStringLiteral("Page"), 300.0, 770.0, 0, 0),
                      word(QStringLiteral("том"), 100.0, 20.0, 1, 0), word(QStringLiteral("7"), 150.0, 20.0, 1, 0),
                      word(QStringLiteral("第3期"), 300.0, 30.0, 2, 0), word(QStringLiteral("12"), 10.0, 790.0, 3, 0)};
        QCOMPARE(describe(_page_number_candidates(page, 0)),
                 (QStringList{QStringLiteral("42:bottom"), QStringLiteral("12:bottom")}));
        // Without words, each text block stands as one line.
        PageText blocks;
        blocks.width = 600.0;
        blocks.height = 800.0;
        // The word list is empty here and only block_lines is filled, so the 5 can be found only
        // through the fallback to whole blocks.
        blocks.block_lines = {word(QStringLiteral("5"), 290.0, 775.0, 0, 0)};
        QCOMPARE(describe(_page_number_candidates(blocks, 0)), QStringList{QStringLiteral("5:bottom")});
    }

    void page_of_count_footers_data()
    {
        QTest::addColumn<QStringList>("words"); // one line, left to right
        QTest::addColumn<double>("x");          // left edge of the first word
        QTest::addColumn<double>("y");
        QTest::addColumn<int>("page_count");
        QTest::addColumn<QStringList>("expected");
        const QStringList three{QStringLiteral("3:bottom")};
        // The total 12 is at least the number 3, so "3/12" reads as page 3 of 12 and yields a
        // single candidate.
        QTest::newRow("Page N/M") << QStringList{"Page", "3/12"} << 250.0 << 780.0 << 12 << three;
        QTest::newRow("N/M") << QStringList{"3/12"} << 250.0 << 780.0 << 12 << three;
        QTest::newRow("N / M as three words") << QStringList{"3", "/", "12"} << 250.0 << 780.0 << 12 << three;
        // The page count is no candidate of its own.
        QTest::newRow("Page N of M") << QStringList{"Page", "3", "of", "12"} << 250.0 << 780.0 << 12 << three;
        // The total 40 differs from the document's 12 pages, yet 3 of 40 is accepted because the
        // total is not below the number. An excerpt of a longer work looks like this.
        QTest::newRow("beside a running foot")
            << QStringList{"Journal", "of", "Tests", "page", "3", "of", "40"} << 100.0 << 780.0 << 12 << three;
        // A total below the number is normally refused, but here it equals the document's own page
        // count: an article starting at a high page may print 215 next to its count of 12 sheets.
        QTest::newRow("M is the page count, below N") << QStringList{"215/12"} << 250.0 << 780.0 << 12
                                                      << QStringList{QStringLiteral("215:bottom")};
        // With 3 below 12 and the document holding 20 pages, neither condition is met, so the pair
        // is not read as a page and its total. It must not fall apart into two plain numbers
        // either.
        QTest::newRow("M below N and not the page count") << QStringList{"12/3"} << 250.0 << 780.0 << 20 << QStringList{};
        // Three parts joined by slashes are not a page and a total. The next row repeats this with
        // one-digit parts, where "3/5" alone would have passed.
        QTest::newRow("a date") << QStringList{"12/05/2021"} << 250.0 << 780.0 << 12 << QStringList{};
        QTest::newRow("a date with a one-digit day") << QStringList{"3/5/2021"} << 250.0 << 780.0 << 12 << QStringList{};
        QTest::newRow("alone mid-page") << QStringList{"Page", "3", "of", "12"} << 100.0 << 400.0 << 12
                                        << QStringList{QStringLiteral("3:inner-left")};
        QTest::newRow("short margin line") << QStringList{"3/12"} << 560.0 << 400.0 << 12
                                           << QStringList{QStringLiteral("3:right")};
        // The pair 1/2 would satisfy the number test, but it stands between other words in the
        // middle of the page, so the place rule refuses it.
        QTest::newRow("inside a sentence mid-page") << QStringList{"mixed", "1/2", "cup", "of", "flour"} << 100.0
                                                    << 400.0 << 12 << QStringList{};
    }

    void page_of_count_footers()
    {
        QFETCH(QStringList, words);
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(int, page_count);
        QFETCH(QStringList, expected);
        PageText page;
        page.width = 600.0;
        page.height = 800.0;
        for (const QString& text : words) {
            page.words.push_back(word(text, x, y, 0, 0, 18.0));
            x += 24.0;
        }
        QCOMPARE(describe(_page_number_candidates(page, 0, page_count)), expected);
    }

    void publication_metadata_lines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("furniture");
        // The inputs are in lower case, as are the rest of the Latin ones in this table, so
        // nothing here shows how capitals are handled by this function itself.
        QTest::newRow("doi") << "doi: 10.1000/xyz" << true;
        QTest::newRow("vol") << "journal vol 12" << true;
        QTest::newRow("no.") << "no. 3" << true;
        QTest::newRow("nr.") << "heft nr.4" << true;
        QTest::newRow("numero") << "numero 4" << true;
        QTest::newRow("cyrillic") << QStringLiteral("том 5") << true;
        QTest::newRow("cjk issue") << QStringLiteral("第 3 期") << true;
        QTest::newRow("cjk table") << QStringLiteral("表 2") << true;
        QTest::newRow("page range en dash") << QStringLiteral("pp. 213 \u2013 230") << true;
        // The letters "no" open two of these words, but no number follows them as an issue number
        // would, so a plain search for "no" would be wrong here.
        QTest::newRow("word containing no") << "nothing to note" << false;
        QTest::newRow("plain number") << "218" << false;
        // A year in a running head does not condemn the line. Years are refused number by number
        // when candidates are collected.
        QTest::newRow("running head") << "letters of merchants 2021" << false;
    }

    void publication_metadata_lines()
    {
        QFETCH(QString, line);
        QFETCH(bool, furniture);
        QCOMPARE(_looks_like_publication_metadata(line), furniture);
    }

    void position_stability()
    {
        auto at = [](double x, double y, PageRegion region) { return PageNumberCandidate{0, 1, x, y, region}; };
        // Numbers that swap between the left and right edges at nearly one height, 0.5 and 0.51,
        // earn the highest score, 2.0. This is the pattern of outer margins in a bound book.
        QCOMPARE(_position_stability({at(0.05, 0.5, PageRegion::Left), at(0.95, 0.51, PageRegion::Right),
                                      at(0.05, 0.5, PageRegion::Left)}),
                 2.0);
        // Two numbers at the same spot in the same region score 1.0, half of the alternating
        // pattern.
        QCOMPARE(_position_stability({at(0.5, 0.95, PageRegion::Bottom), at(0.5, 0.95, PageRegion::Bottom)}), 1.0);
        // Regions and heights differ from one to the next, so nothing is stable. A single
        // candidate also scores 0.0, as the next check shows, since one position cannot confirm
        // another.
        QCOMPARE(_position_stability({at(0.2, 0.3, PageRegion::InnerLeft), at(0.7, 0.6, PageRegion::InnerRight),
                                      at(0.4, 0.2, PageRegion::InnerLeft), at(0.6, 0.9, PageRegion::Bottom)}),
                 0.0);
        QCOMPARE(_position_stability({at(0.5, 0.95, PageRegion::Bottom)}), 0.0);
        // A foot number weighs 0.95 and one inside the text area 0.9. The gap is small, so it can
        // settle a near tie but hardly replaces evidence from more pages.
        QCOMPARE(_candidate_quality(at(0.5, 0.95, PageRegion::Bottom)), 0.95);
        QCOMPARE(_candidate_quality(at(0.1, 0.5, PageRegion::InnerLeft)), 0.9);
        // The run is 2, 3, 4; the 9 stands apart and adds nothing. The empty list must give 0 and
        // not 1.
        QCOMPARE(_longest_consecutive_run({2, 3, 4, 9}), 3);
        QCOMPARE(_longest_consecutive_run({}), 0);
    }

    // ---- The vote ---------------------------------------------------------------------------

    void article_footers_vote()
    {
        const pdf::PdfDocument document = pdf::PdfDocument::open(pdf("article.pdf"));
        // The sideways page still shows its number at the bottom.
        QCOMPARE(describe(_page_number_candidates(read_page_text(document.page(7)), 7)),
                 QStringList{QStringLiteral("220:bottom")});

        // Each resolver gets its own sources row, because the printed range in that row is the one
        // thing that differs between the three.
        PageNumberResolver plain(document, add_source());
        QCOMPARE(describe(plain._resolve_sequence(5)), QStringLiteral("218 0.955 visual-sequence off=213 n=18 0..17"));
        // The range 213-230, written with an en dash, covers the numbers the vote found, and
        // confidence rises from 0.955 to 0.990 with the answer unchanged.
        PageNumberResolver supported(document, add_source(QStringLiteral("213\u2013230")));
        QCOMPARE(describe(supported._resolve_sequence(5)), QStringLiteral("218 0.990 visual-sequence off=213 n=18 0..17"));
        // A stored range that does not fit is ignored: 1-10 neither lowers the confidence nor
        // moves the number.
        PageNumberResolver unsupported(document, add_source(QStringLiteral("1-10")));
        QCOMPARE(unsupported._resolve_sequence(5).confidence, plain._resolve_sequence(5).confidence);
    }

    void vote_shapes_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("expected");
        // Two pages agree on offset 10, which is not enough for a sequence: the provenance is
        // visual-candidate and the confidence 0.550. The next row has four pages and reaches
        // visual-sequence with 0.920.
        QTest::newRow("two pages") << "two.pdf" << 1 << "11 0.550 visual-candidate off=10 n=2 1..2";
        // Index 6 prints nothing itself. It lies inside the range 2..9, so it gets 6 + 10 = 16.
        QTest::newRow("run of three in four") << "gaps.pdf" << 6 << "16 0.920 visual-sequence off=10 n=4 2..9";
        // Index 0 would be 10 by the same offset, but it lies before the first evidence page. The
        // sequence is reported without naming a page for it.
        QTest::newRow("outside the evidence") << "gaps.pdf" << 0 << "- 0.920 visual-sequence off=10 n=4 2..9";
        // Two sequences with equal scores: the one whose pages hold the copied page numbers it;
        // between them the vote cannot choose, so it names no page.
        QTest::newRow("equal scores, the first holds the page") << "tie.pdf" << 1 << "11 0.550 visual-candidate off=10 n=2 0..1";
        QTest::newRow("equal scores, the second holds the page") << "tie.pdf" << 4 << "24 0.550 visual-candidate off=20 n=2 3..4";
        // Offset and range are left out along with the page, since giving either would favour one
        // of the equal sequences. The count of 2 stays.
        QTest::newRow("equal scores, neither holds the page") << "tie.pdf" << 2 << "- 0.550 visual-candidate off=- n=2 -..-";
        // Offsets 0 and 1 both collect five pages, and index 2 lies inside both ranges, so holding
        // the copied page does not break the tie. The answer stays open at 0.350.
        QTest::newRow("line numbers restarting on every page")
            << "line_numbers.pdf" << 2 << "- 0.350 visual-candidate off=- n=5 -..-";
        // Six footers with offset 1 stand against three headings with offset 3, and index 2 is
        // cited as 3 and not as 5.
        QTest::newRow("N of M footers beat section headings")
            << "of_count.pdf" << 2 << "3 0.955 visual-sequence off=1 n=6 0..5";
        // A tree's claim is no page: the one page it holds is read, whatever it claims.
        QTest::newRow("a tree claiming 2^31 - 1 pages") << "claims_max.pdf" << 0 << "7 0.350 visual-candidate off=7 n=1 0..0";
        QTest::newRow("a negative page count") << "claims_negative.pdf" << 0 << "7 0.350 visual-candidate off=7 n=1 0..0";
        // Offset 101 gives 103 for index 2, where the scattered numbers would have given 52.
        QTest::newRow("alternating margins beat scattered")
            << "alternating.pdf" << 2 << "103 0.955 visual-sequence off=101 n=6 0..5";
        QTest::newRow("no text layer") << "scan.pdf" << 1 << "- 0.000 none off=- n=0 -..-";
    }

    void vote_shapes()
    {
        // _resolve_sequence runs the vote alone, without consulting the labels, the stored profile
        // or the neighbours, so the text compared is the vote's own.
        QFETCH(QString, file);
        QFETCH(int, page);
        QFETCH(QString, expected);
        PageNumberResolver r(pdf::PdfDocument::open(pdf(file.toLatin1().constData())), add_source());
        QCOMPARE(describe(r._resolve_sequence(page)), expected);
    }

    // Long documents are read by several threads at once: every page's answer must be the one a
    // walk from the first page by a single thread gives, including where the walk stops early.
    // The number a page prints in its own head or foot is the one it is cited by: numbers set
    // apart in its rows (a contents list, a table's counting column) or standing alone mid-page
    // never outvote it, and a foot number that no sequence holds is offered to the user rather
    // than overruled by the pages around it.
    void a_page_is_cited_by_its_own_number_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first page with a contents list above its folio")
            << "contents.pdf" << 0 << "1 0.955 visual-sequence off=1 n=5 0..4";
        QTest::newRow("the page after it, with a counting column")
            << "contents.pdf" << 1 << "2 0.955 visual-sequence off=1 n=5 0..4";
        QTest::newRow("a longer sequence of numbers alone mid-page")
            << "own_number.pdf" << 2 << "3 0.955 visual-sequence off=1 n=6 0..5";
        // The lone 12 is reported with offset 12 - 3 = 9 and a range of that one page. At 0.350 it
        // is weak enough to be a question to the user, whereas the neighbours' sequence would have
        // claimed 4 with confidence.
        QTest::newRow("a foot number no sequence holds is asked for")
            << "misprint.pdf" << 3 << "12 0.350 visual-candidate off=9 n=1 3..3";
        // The range still runs 0..5 over the misprinted page, but n is 5, since that page gives no
        // support.
        QTest::newRow("the pages around it keep their sequence")
            << "misprint.pdf" << 4 << "5 0.955 visual-sequence off=1 n=5 0..5";
        // A folio beside its running head's words is no list, and a listing's line number in the
        // head band is no folio.
        QTest::newRow("folio on the running head's row")
            << "running_head.pdf" << 2 << "3 0.955 visual-sequence off=1 n=6 0..5";
        QTest::newRow("a listing's line number in the head band")
            << "listing.pdf" << 2 << "3 0.955 visual-sequence off=1 n=6 0..5";
        // nox's manual (older TeX fonts): section numbers and tables of numbers on pages whose
        // foot prints 1 to 5.
        QTest::newRow("nox p. 1") << NOX_PDF << 0 << "1 0.955 visual-sequence off=1 n=5 0..4";
        QTest::newRow("nox p. 3") << NOX_PDF << 2 << "3 0.955 visual-sequence off=1 n=5 0..4";
    }

    void a_page_is_cited_by_its_own_number()
    {
        QFETCH(QString, file);
        QFETCH(int, page);
        QFETCH(QString, expected);
        // QSKIP ends only the current data row, so the rows on generated files run even where the
        // manual is missing.
        if (file == NOX_PDF && !QFile::exists(file))
            QSKIP("nox's documentation is not installed");
        // The manual is named by an absolute path, the generated files by a bare name that has to
        // be looked up.
        const QString path = file.startsWith(QLatin1Char('/')) ? file : pdf(file.toLatin1().constData());
        PageNumberResolver r(pdf::PdfDocument::open(path), add_source());
        // Goes through resolve() instead of the vote alone, so it also shows that no later step
        // replaces the page's own number.
        QCOMPARE(describe(r.resolve(page)), expected);
    }

    void vote_read_by_several_threads_matches_one_by_one()
    {
        // 70 pages: a front part without numbers, a run of footers, a header run with a different
        // offset, pages stored sideways, a page of two numbers and a stray isolated number.
        std::vector<FixturePage> mixed;
        for (int i = 0; i < 70; ++i) {
            FixturePage page = body_page();
            // The footers cover indexes 6 to 39 with offset -5, 34 pages in all, and the header
            // numbers cover 40 to 69 with offset 100, 30 pages. The larger group wins, and pages
            // near the change are where a different reading order could show.
            if (i >= 6 && i < 40)
                page.texts.push_back({290.0, FOOTER_Y, QString::number(i - 5), 10.0});
            else if (i >= 40)
                page.texts.push_back({520.0, HEADER_Y, QString::number(i + 100), 10.0});
            // Sideways pages fall on the indexes 4, 13, 22 and so on, inside each of the three
            // parts.
            if (i % 9 == 4)
                page.rotate = 90;
            // Index 23 already prints 18 at its foot, so the line "12 13" gives it three numbers
            // in one band.
            if (i == 23)
                page.texts.push_back({290.0, 820.0, QStringLiteral("12 13"), 10.0});
            if (i == 51)
                page.texts.push_back({100.0, 450.0, QStringLiteral("77"), 10.0});
            mixed.push_back(page);
        }
        build("mixed_long.pdf", mixed);
        const QStringList files{QStringLiteral("mixed_long.pdf"), QStringLiteral("article.pdf"),
                                QStringLiteral("gaps.pdf"), QStringLiteral("tie.pdf"), QStringLiteral("line_numbers.pdf"),
                                QStringLiteral("of_count.pdf"), QStringLiteral("alternating.pdf"),
                                QStringLiteral("claims_max.pdf"), QStringLiteral("claims_negative.pdf"),
                                QStringLiteral("scan.pdf")};
        // Runs one file with a given number of helper threads and lists the vote's answer for each
        // page. Forgetting first is essential: the file's contents, and so its hash, are the same
        // in each run, and a remembered reading would answer without the helpers doing any work.
        const auto answers = [&](const QString& file, int helpers) {
            page_detector::_set_vote_reading_helpers(helpers);
            page_detector::_forget_remembered_votes();
            const pdf::PdfDocument document = pdf::PdfDocument::open(pdf(file.toLatin1().constData()));
            PageNumberResolver resolver(document, add_source());
            QStringList out;
            // The cap of 80 covers the longest of these documents in full and keeps the loop short
            // should a document report a huge page count.
            for (int page = 0; page < std::min(document.page_count(), 80); ++page)
                out << describe(resolver._resolve_sequence(page));
            return out;
        };
        for (const QString& file : files) {
            const QStringList one_by_one = answers(file, 0);
            // An empty list would compare equal to another empty list and prove nothing. Only the
            // file with the negative count may give one, because its reported count may leave the
            // loop without a page.
            QVERIFY2(!one_by_one.isEmpty() || file == QLatin1String("claims_negative.pdf"), qPrintable(file));
            for (int helpers : {1, 3, 6})
                QCOMPARE(answers(file, helpers), one_by_one);
        }
        // nullopt takes back the fixed number of helpers and returns the choice to the detector.
        // Waiting for the pool makes sure that no reader started above is still at work when the
        // next vote begins.
        page_detector::_set_vote_reading_helpers(std::nullopt);
        QThreadPool::globalInstance()->waitForDone();
        // The long document's own vote, so that the comparison is not between two empty answers.
        QCOMPARE(answers(QStringLiteral("mixed_long.pdf"), 3).at(20),
                 QStringLiteral("15 0.955 visual-sequence off=-5 n=34 6..39"));
        page_detector::_set_vote_reading_helpers(std::nullopt);
    }

    // The pool threads that help the vote read run at the priority of the thread they read for,
    // and leave a pool thread at the pool's priority: a reading ahead below the GUI thread's
    // priority reads alone, and the copy that follows it is read at the copy's own priority.
    void vote_readers_run_at_their_callers_priority()
    {
        build_long_documents();
        QThreadPool* pool = QThreadPool::globalInstance();
        // This must come before the settings change: waitForDone also removes the pool's idle
        // threads, and a new expiry time applies only to threads created later.
        pool->waitForDone();
        const int max_threads = pool->maxThreadCount();
        const int expiry = pool->expiryTimeout();
        // One pool thread that stays: every task below runs on it in turn, so a task sees the
        // priority the one before it left. It is made here, at this thread's priority.
        pool->setMaxThreadCount(1);
        pool->setExpiryTimeout(-1);
        std::mutex seen_mutex;
        std::vector<int> seen;
        // The probe is called on the pool thread that helps, not on this one, hence the mutex
        // around the list.
        page_detector::_set_vote_helper_probe([&] {
            const std::lock_guard lock(seen_mutex);
            seen.push_back(current_thread_niceness());
        });
        // Declared after the list and its mutex, so it runs before they are destroyed and the
        // probe never outlives what it refers to. It also runs when a check returns early, which
        // keeps the single-thread pool from reaching other tests.
        const auto restore = qScopeGuard([&] {
            page_detector::_set_vote_helper_probe({});
            page_detector::_set_vote_reading_helpers(std::nullopt);
            pool->waitForDone();
            pool->setMaxThreadCount(max_threads);
            pool->setExpiryTimeout(expiry);
        });
        // With only one pool thread, this task runs on the very thread that the readers use and
        // reports the priority they left behind. get() blocks until the task has answered, so the
        // promise it refers to is still there.
        const auto pool_niceness = [pool] {
            std::promise<int> niceness;
            std::future<int> answer = niceness.get_future();
            pool->start([&niceness] { niceness.set_value(current_thread_niceness()); });
            return answer.get();
        };
        const int own = current_thread_niceness();
        // Creates the lasting pool thread from here and confirms the starting point; without it
        // the later comparisons could pass or fail because of a priority inherited elsewhere.
        QCOMPARE(pool_niceness(), own);
        page_detector::_set_vote_reading_helpers(1);
        const qint64 source = add_source();

        // A reading ahead on a background thread of its own.
        page_detector::_forget_remembered_votes();
        int ahead_niceness = 0;
        std::thread ahead([&] {
            lower_current_thread_priority();
            ahead_niceness = current_thread_niceness();
            resolver("long_footers.pdf", source).prepare_document_vote(200);
        });
        ahead.join();
        // A larger niceness means a lower priority. The check makes sure the lowering really took
        // place, as otherwise the rest would prove nothing.
        QVERIFY(ahead_niceness > own);
        QCOMPARE(pool_niceness(), own);

        // A copy's detection asks: its readers read at its priority, and leave it so.
        page_detector::_forget_remembered_votes();
        QCOMPARE(resolver("long_footers.pdf", source).resolve(300).page_number, std::optional<int>(311));
        QCOMPARE(pool_niceness(), own);
        // The lock is declared after the scope guard and so is released before the guard waits for
        // the pool; a helper still calling the probe then could not be blocked for good.
        const std::lock_guard lock(seen_mutex);
        QVERIFY(!seen.empty());
        // Had a helper read for the lowered thread, its niceness would be in the list too and
        // differ from this thread's. The check before it rules out an empty list, for which all_of
        // is true.
        QVERIFY(std::all_of(seen.begin(), seen.end(), [own](int niceness) { return niceness == own; }));
    }

    void ocr_words_in_memory_take_part()
    {
        auto ocr = std::make_shared<FakeOcrWords>();
        const pdf::PdfDocument document = pdf::PdfDocument::open(pdf("scan.pdf"));
        const QString path = document.path();
        for (int i = 0; i < 4; ++i) {
            // Of the four words only the one at height 0.93 counts. "x" is no number, 2020 is a
            // year, and 77 in the middle of the page is not accepted from OCR words, though a lone
            // mid-page number in a text layer can be.
            ocr->pages[{path, i}].words = {ocr_word(QString::number(41 + i), 0.5, 0.93), ocr_word(QStringLiteral("x"), 0.5, 0.95),
                                           ocr_word(QStringLiteral("2020"), 0.5, 0.05), ocr_word(QStringLiteral("77"), 0.5, 0.5)};
        }
        // A word without a box has no usable place and must not become a candidate. It sits on
        // index 3, inside the range the vote uses, so accepting it would show up there.
        ocr->pages[{path, 3}].words.push_back(OcrWordRatio{QStringLiteral("9")}); // no box
        set_cached_ocr_word_source(ocr);
        QCOMPARE(describe(_cached_ocr_page_candidates(path, 0)), QStringList{QStringLiteral("41:bottom")});
        QVERIFY(_cached_ocr_page_candidates(QString(), 0).empty());
        PageNumberResolver r(document, add_source());
        // Index i prints 41 + i, so index 2 is 43, and four agreeing pages give the same 0.920 as
        // four footers in a text layer.
        QCOMPARE(describe(r._resolve_sequence(2)), QStringLiteral("43 0.920 visual-sequence off=41 n=4 0..3"));

        // Roman and prefixed tokens count for neighbour inference, numbers without the year rule.
        ocr->pages[{path, 1}].words = {ocr_word(QStringLiteral("(xii)"), 0.5, 0.9), ocr_word(QStringLiteral("2020"), 0.1, 0.5),
                                       ocr_word(QStringLiteral("Smith"), 0.5, 0.05), ocr_word(QStringLiteral("S4"), 0.5, 0.5)};
        QCOMPARE(describe(_cached_ocr_locator_candidates(path, 1)),
                 (QStringList{QStringLiteral("xii:bottom"), QStringLiteral("2020:left")}));
    }

    // The pages' text is read once per document identity; OCR words and the source's page range
    // are looked at again by every vote.
    void vote_remembers_each_documents_pages()
    {
        page_detector::_forget_remembered_votes();
        const QString path = _pdfs.path() + QStringLiteral("/replaced.pdf");
        // QFile::copy never overwrites, so the old file has to go first. The path stays the same
        // each time, which leaves the recorded hash as the only thing telling the documents apart.
        const auto place = [&](const char* name) {
            QFile::remove(path);
            QVERIFY(QFile::copy(pdf(name), path));
        };
        const auto vote = [&](qint64 source, int page) {
            // A new document and a new resolver on each call, so a repeated answer can only come
            // from memory kept outside both.
            return describe(PageNumberResolver(pdf::PdfDocument::open(path), source)._resolve_sequence(page));
        };
        const QString article_answer = QStringLiteral("218 0.955 visual-sequence off=213 n=18 0..17");

        place("article.pdf");
        const qint64 first = add_source(QString(), QStringLiteral("digest-one"));
        QCOMPARE(vote(first, 5), article_answer);
        // The answer still follows the copied page.
        QCOMPARE(vote(first, 9), QStringLiteral("222 0.955 visual-sequence off=213 n=18 0..17"));

        // Another file under the same identity and page count: the remembered reading answers. Under
        // another identity the file is read.
        std::vector<FixturePage> shifted;
        for (int i = 0; i < 18; ++i)
            shifted.push_back(footer_page(QString::number(501 + i)));
        build("shifted.pdf", shifted);
        place("shifted.pdf");
        // The file now prints 501 to 518, yet the row still carries "digest-one", so the vote
        // answers 218 from the earlier reading. Had it read the file, it would say 506.
        QCOMPARE(vote(first, 5), article_answer);
        const qint64 second = add_source(QString(), QStringLiteral("digest-two"));
        QCOMPARE(vote(second, 5), QStringLiteral("506 0.955 visual-sequence off=501 n=18 0..17"));
        // A page range stored since is read by the next vote.
        const qint64 ranged = add_source(QStringLiteral("213-230"), QStringLiteral("digest-one"));
        QCOMPARE(vote(ranged, 5), QStringLiteral("218 0.990 visual-sequence off=213 n=18 0..17"));
        page_detector::_forget_remembered_votes();
        // With the memory dropped, the same row and identity now lead to the file on disk: 501 + 5
        // = 506.
        QCOMPARE(vote(first, 5), QStringLiteral("506 0.955 visual-sequence off=501 n=18 0..17"));

        // A scan without OCR words has nothing to vote on; words that reach memory later count.
        place("scan.pdf");
        const qint64 scan = add_source(QString(), QStringLiteral("digest-scan"));
        // This empty answer must not be kept as final, since the same scan gets its numbers from
        // OCR words a few lines below.
        QCOMPARE(vote(scan, 2), QStringLiteral("- 0.000 none off=- n=0 -..-"));
        auto ocr = std::make_shared<FakeOcrWords>();
        for (int i = 0; i < 4; ++i)
            ocr->pages[{path, i}].words = {ocr_word(QString::number(41 + i), 0.5, 0.93)};
        set_cached_ocr_word_source(ocr);
        QCOMPARE(vote(scan, 2), QStringLiteral("43 0.920 visual-sequence off=41 n=4 0..3"));
    }

    // A long document is read around the copied page: a sample whose pages settle the vote (a run
    // numbering the copied page, or no number at all) is enough; one that leaves it open grows
    // until it settles or covers the document. Another copy of the page reads nothing more.
    void a_long_document_is_read_around_the_copied_page_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("most_pages_read");
        QTest::addColumn<int>("least_pages_read");
        // The sample is 48 pages placed around the copy: 300 - 24 = 276 to 300 + 23 = 323. The
        // range and n describe that sample, not the 400 numbered pages of the document.
        QTest::newRow("footers throughout") << "long_footers.pdf" << 300
                                            << "311 0.955 visual-sequence off=11 n=48 276..323" << 48 << 48;
        QTest::newRow("no numbers") << "long_plain.pdf" << 300 << "- 0.000 none off=- n=0 -..-" << 48 << 48;
        // Index 195 lies in the unnumbered stretch 190 to 230, so a first sample holds no run that
        // covers it. After the whole document is read, 400 - 41 = 359 pages agree, the range spans
        // the gap, and the answer is 195 + 11 = 206.
        QTest::newRow("unnumbered stretch beside the copy grows to the whole document")
            << "long_gap.pdf" << 195 << "206 0.955 visual-sequence off=11 n=359 0..399" << 400 << 400;
        // There are not 24 pages before index 2, so the window is moved to 0..47 instead of being
        // cut short.
        QTest::newRow("near the start") << "long_footers.pdf" << 2
                                        << "13 0.955 visual-sequence off=11 n=48 0..47" << 48 << 48;
        // Every paper ties with the others; the one holding the copied page numbers it.
        QTest::newRow("papers bound one after another") << "long_papers.pdf" << 300
                                                        << "13 0.955 visual-sequence off=-287 n=16 288..303" << 48 << 48;
        QTest::newRow("papers, first page of the document") << "long_papers.pdf" << 0
                                                            << "1 0.955 visual-sequence off=1 n=16 0..15" << 48 << 48;
    }

    void a_long_document_is_read_around_the_copied_page()
    {
        QFETCH(QString, file);
        QFETCH(int, page);
        QFETCH(QString, expected);
        QFETCH(int, most_pages_read);
        QFETCH(int, least_pages_read);
        build_long_documents();
        page_detector::_forget_remembered_votes();
        const qint64 source = add_source();
        const pdf::PdfDocument document = pdf::PdfDocument::open(pdf(file.toLatin1().constData()));
        PageNumberResolver r(document, source);
        // The counter runs on across tests, so only differences are meaningful.
        const qint64 before = page_detector::_vote_pages_read();
        QCOMPARE(describe(r._resolve_sequence(page)), expected);
        const qint64 read = page_detector::_vote_pages_read() - before;
        // The two bounds are equal in each row above, which makes this an exact count. The number
        // read is printed on failure.
        QVERIFY2(read >= least_pages_read && read <= most_pages_read, qPrintable(QString::number(read)));
        const qint64 again = page_detector::_vote_pages_read();
        QCOMPARE(describe(r._resolve_sequence(page)), expected);
        // Not a single page more may be read for the second answer, even though the same vote is
        // asked for again.
        QCOMPARE(page_detector::_vote_pages_read(), again);
    }

    // Opening a document reads its vote ahead, on the calling thread or on the pool, unless the
    // stored profile answers every page. The file replaced afterwards under the same identity
    // shows which reading the next vote used.
    void document_vote_read_ahead()
    {
        std::vector<FixturePage> shifted;
        for (int i = 0; i < 18; ++i)
            shifted.push_back(footer_page(QString::number(501 + i)));
        build("ahead_shifted.pdf", shifted);
        const QString path = _pdfs.path() + QStringLiteral("/ahead.pdf");
        const auto place = [&](const char* name) {
            QFile::remove(path);
            QVERIFY(QFile::copy(pdf(name), path));
        };
        // The expected text tells which file was read: 218 comes from the article that was in
        // place during the reading ahead, 506 from the file that replaced it.
        struct Case {
            const char* name;
            bool profile_covers_every_page;
            bool on_pool;
            const char* expected;
        };
        const Case cases[] = {
            {"read on the calling thread", false, false, "218 0.955 visual-sequence off=213 n=18 0..17"},
            {"read on the pool", false, true, "218 0.955 visual-sequence off=213 n=18 0..17"},
            {"profile answers every page", true, false, "506 0.955 visual-sequence off=501 n=18 0..17"},
        };
        int k = 0;
        for (const Case& c : cases) {
            page_detector::_forget_remembered_votes();
            place("article.pdf");
            // k moves on here, so the profile saved below has to use k - 1 to name the same hash;
            // with another hash the profile would be ignored. The separate identities also keep
            // the cases from sharing a remembered vote.
            const qint64 source = add_source(QString(), QStringLiteral("ahead-%1").arg(k++));
            // The saved range 0..17 spans all 18 pages of the article, so there is nothing left
            // for a vote to answer and the reading ahead does no work.
            if (c.profile_covers_every_page)
                QVERIFY(PageNumberResolver::_save_page_number_profile(source, QStringLiteral("ahead-%1").arg(k - 1), 213,
                                                                      0.99, PageNumberProvenance::VisualSequence, 18,
                                                                      false, {}, 0, 17));
            if (c.on_pool) {
                PageNumberResolver::start_document_vote(path, source);
                // The file is replaced next, so the pool must have finished with the article
                // first; otherwise the reading could meet the new file.
                QThreadPool::globalInstance()->waitForDone();
            } else {
                PageNumberResolver(pdf::PdfDocument::open(path), source).prepare_document_vote();
            }
            place("ahead_shifted.pdf");
            // The vote is called directly and ignores the stored profile, so in the third case it
            // has to read, and it finds the replacement.
            QCOMPARE(describe(PageNumberResolver(pdf::PdfDocument::open(path), source)._resolve_sequence(5)),
                     QString::fromLatin1(c.expected));
        }
    }

    // Read ahead for the page in view: all that a vote on that page reads, so that the vote then
    // reads nothing; nothing when the stored profile answers the page or the reader has moved on.
    void document_vote_read_ahead_for_the_page_in_view()
    {
        build_long_documents();
        struct Case {
            const char* name;
            const char* file;
            int page;
            bool profile_answers;
            bool stopped;
            int read_ahead;
            int read_by_vote;
        };
        // Each row gives the pages read ahead and then those read by the vote itself. Where the
        // reading ahead did its work, the vote adds 0; where it was skipped, the vote reads the
        // usual sample of 48.
        const Case cases[] = {
            {"numbered throughout", "long_footers.pdf", 300, false, false, 48, 0},
            {"an unnumbered stretch grows the sample", "long_gap.pdf", 195, false, false, 400, 0},
            {"papers bound one after another", "long_papers.pdf", 200, false, false, 48, 0},
            {"the profile answers the page", "long_footers.pdf", 300, true, false, 0, 48},
            {"the reader has moved on", "long_footers.pdf", 300, false, true, 0, 48},
            {"a page outside the document", "long_footers.pdf", 400, false, false, 0, 0},
        };
        for (const Case& c : cases) {
            page_detector::_forget_remembered_votes();
            const qint64 source = add_source();
            PageNumberResolver r(pdf::PdfDocument::open(pdf(c.file)), source);
            // The profile is saved under r.file_hash(), as this row records no hash and a profile
            // stored under any other would not count. Its range 0..399 includes index 300.
            if (c.profile_answers)
                QVERIFY(PageNumberResolver::_save_page_number_profile(source, r.file_hash(), 11, 0.99,
                                                                      PageNumberProvenance::VisualSequence, 400,
                                                                      false, {}, 0, 399));
            const qint64 before = page_detector::_vote_pages_read();
            // The second argument is asked whether to give up. Returning true from the start means
            // that not one page is read.
            r.prepare_document_vote(c.page, [&c] { return c.stopped; });
            const qint64 ahead = page_detector::_vote_pages_read();
            QVERIFY2(ahead - before == c.read_ahead, c.name);
            // Index 400 is one past the last page, so the last case has no vote to run and expects
            // 0 for both counts.
            if (c.page < 400)
                r._resolve_sequence(c.page);
            QVERIFY2(page_detector::_vote_pages_read() - ahead == c.read_by_vote, c.name);
        }
    }

    // ---- Neighbour inference ----------------------------------------------------------------

    void neighbour_inference_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("expected");     // describe() of the answer
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("evidence");
        // Index 3 prints iii and index 5 prints v, both with offset 0, so index 4 between them is
        // iv. The provenance is neighbor-sequence with 0.840.
        QTest::newRow("front matter iv") << "front.pdf" << 4 << "iv 0.840 neighbor-sequence off=0 n=2 3..5" << "roman"
                                         << "3,5";
        // S7 on index 10 and S8 on index 11 give offset -3, and index 12 becomes S9. The prefix is
        // carried over, and the range includes the inferred page itself.
        QTest::newRow("supplement S9") << "supplement.pdf" << 12 << "S9 0.840 neighbor-sequence off=-3 n=2 10..12"
                                       << "prefixed" << "10,11";
        // One page further on, at index 13, the same evidence would give S10. The two numbers are
        // no longer next to the page, and nothing is inferred.
        QTest::newRow("plate page after S7, S8") << "supplement.pdf" << 13 << "- 0.000 none off=- n=0 -..-" << ""
                                                 << "";
        // The footers 1 and 2 point to 4 for index 3, but index 2 in between prints 7 in the same
        // band and contradicts them. The next row, with that footer gone, does answer 4.
        QTest::newRow("rival number in the corridor") << "rival.pdf" << 3 << "- 0.000 none off=- n=0 -..-" << "" << "";
        QTest::newRow("without the rival") << "norival.pdf" << 3 << "4 0.840 neighbor-sequence off=1 n=2 0..3"
                                           << "numeric" << "0,1";
        // S2 and S3 on indexes 2 and 3 would make index 7 S7. 40 and 42 on indexes 6 and 8 enclose
        // the page directly and give 7 + 34 = 41.
        QTest::newRow("nearer evidence wins") << "nearer.pdf" << 7 << "41 0.840 neighbor-sequence off=34 n=2 6..8"
                                              << "numeric" << "6,8";
        QTest::newRow("header and footer never agree") << "bands.pdf" << 2 << "- 0.000 none off=- n=0 -..-" << ""
                                                       << "";
        // Indexes 3 and 4 print 1 and 2, so the offset is -2 and index 2 would be 0, which is no
        // page number.
        QTest::newRow("shift to zero") << "zero.pdf" << 2 << "- 0.000 none off=- n=0 -..-" << "" << "";
        QTest::newRow("single page") << "single.pdf" << 0 << "- 0.000 none off=- n=0 -..-" << "" << "";
        // Index 0 of a document without pages has to answer quietly instead of reading a page that
        // does not exist.
        QTest::newRow("no pages") << "empty.pdf" << 0 << "- 0.000 none off=- n=0 -..-" << "" << "";
    }

    void neighbour_inference()
    {
        QFETCH(QString, file);
        QFETCH(int, page);
        QFETCH(QString, expected);
        QFETCH(QString, kind);
        QFETCH(QString, evidence);
        PageNumberResolver r(pdf::PdfDocument::open(pdf(file.toLatin1().constData())), add_source());
        const PageNumberResolution result = r._resolve_neighbor_sequence(page);
        QCOMPARE(describe(result), expected);
        QStringList pages;
        for (int p : result.evidence_pages)
            pages << QString::number(p);
        // The range alone does not say which pages supplied the numbers: for iv it is 3..5 while
        // the evidence is 3 and 5.
        QCOMPARE(pages.join(QLatin1Char(',')), evidence);
        if (!kind.isEmpty())
            QCOMPARE(to_string(result.page_locator->kind), kind);
    }

    void locator_bands()
    {
        // Only region and position vary, so each comparison depends on place and not on the value.
        auto at = [](PageRegion region, double x, double y) {
            return PageLocatorCandidate{0, *parse_page_locator(QStringLiteral("iv")), x, y, region};
        };
        const PageLocatorCandidate label = at(PageRegion::Label, 0.5, 0.5);
        // Opposite side margins count as one band while the heights stay close: 0.05 apart is
        // accepted, 0.10 in the next line is not.
        QVERIFY(_same_locator_band(at(PageRegion::Left, 0.05, 0.50), at(PageRegion::Right, 0.95, 0.55)));
        QVERIFY(!_same_locator_band(at(PageRegion::Left, 0.05, 0.50), at(PageRegion::Right, 0.95, 0.60)));
        // The heights differ by just 0.05, but head and foot are separate bands however near the
        // two numbers come.
        QVERIFY(!_same_locator_band(at(PageRegion::Top, 0.5, 0.10), at(PageRegion::Bottom, 0.5, 0.15)));
        // Along the foot the horizontal place is free, as folios often change sides, so x 0.2 and
        // 0.8 still agree.
        QVERIFY(_same_locator_band(at(PageRegion::Bottom, 0.2, 0.90), at(PageRegion::Bottom, 0.8, 0.95)));
        // A label is metadata and has no place on the page, so it shares a band only with another
        // label, even when the coordinates match.
        QVERIFY(!_same_locator_band(label, at(PageRegion::Bottom, 0.5, 0.5)));
        QVERIFY(_same_locator_band(label, label));
        // A label mixed with a printed number is consistent wherever the number stands.
        QVERIFY(_locator_positions_are_consistent({label, at(PageRegion::Top, 0.5, 0.05)}));
        // A single printed number has nothing to agree with. The check after it shows that a label
        // does not bridge two printed numbers that disagree.
        QVERIFY(!_locator_positions_are_consistent({at(PageRegion::Top, 0.5, 0.05)}));
        QVERIFY(!_locator_positions_are_consistent(
            {at(PageRegion::Top, 0.5, 0.05), label, at(PageRegion::Bottom, 0.5, 0.95)}));
        // A label outweighs any number read from the page in these checks: 1.25 against 0.9 for a
        // side margin.
        QCOMPARE(_locator_candidate_quality(label), 1.25);
        QCOMPARE(_locator_candidate_quality(at(PageRegion::Right, 0.9, 0.5)), 0.9);
    }

    // ---- Resolution and the profile ---------------------------------------------------------

    void resolve_saves_and_answers_from_the_profile()
    {
        const qint64 source = add_source(QStringLiteral("213-230"));
        PageNumberResolver r = resolver("article.pdf", source);
        const PageNumberResolution first = r.resolve(5);
        QCOMPARE(describe(first), QStringLiteral("218 0.990 visual-sequence off=213 n=18 0..17"));
        QVERIFY(first.is_high_confidence());
        QCOMPARE(first.resolved_value(), QVariant(218));
        const ProfileRow row = profile_row(source);
        // The answered page is written as an override in text form, apart from the range. Page
        // index 5 is the key and 218 the printed number.
        QCOMPARE(row.overrides, QStringLiteral("{\"5\": \"218\"}"));
        // The same offset and range appear at the top level and as an entry of "segments". The
        // compared text fixes both, and the detector version too.
        QCOMPARE(row.ranges, QStringLiteral("{\"detector_version\": 2, \"observed_pages\": 18, \"offset\": 213, "
                                            "\"pdf_end\": 17, \"pdf_start\": 0, \"segments\": [{\"kind\": "
                                            "\"numeric-offset\", \"observed_pages\": 18, \"offset\": 213, "
                                            "\"pdf_end\": 17, \"pdf_start\": 0}]}"));
        QCOMPARE(row.provenance, QStringLiteral("visual-sequence"));
        QCOMPARE(row.user_confirmed, 0);
        // Page 5 now comes from its override, which has no offset or range to report. Page 6 has
        // no override and is computed from the stored segment as 213 + 6 = 219, so neither needs a
        // new vote.
        QCOMPARE(describe(r.resolve(5)), QStringLiteral("218 0.990 saved-override off=- n=0 -..-"));
        QCOMPARE(describe(r.resolve(6)), QStringLiteral("219 0.990 saved-profile off=213 n=18 0..17"));
    }

    void neighbour_answer_is_saved_as_override()
    {
        const qint64 source = add_source();
        PageNumberResolver r = resolver("front.pdf", source);
        const PageNumberResolution result = r.resolve(4);
        QCOMPARE(describe(result), QStringLiteral("iv 0.840 neighbor-sequence off=0 n=2 3..5"));
        QCOMPARE(result.resolved_value(), QVariant(QStringLiteral("iv")));
        const ProfileRow row = profile_row(source);
        // An inferred Roman number says nothing that could be applied to further pages as a
        // numeric offset, so only page 4 is stored and the segment list stays empty.
        QCOMPARE(row.overrides, QStringLiteral("{\"4\": \"iv\"}"));
        QVERIFY(row.ranges.contains(QStringLiteral("\"segments\": []")));
        QVERIFY(row.ranges.contains(QStringLiteral("\"offset\": null")));
    }

    void confirmations()
    {
        // No matching prompt: the page alone.
        const qint64 alone = add_source();
        PageNumberResolver r = resolver("plain.pdf", alone);
        QCOMPARE(r.confirm_locator(10, QStringLiteral("25")).value, QStringLiteral("25"));
        ProfileRow row = profile_row(alone);
        QCOMPARE(row.overrides, QStringLiteral("{\"10\": \"25\"}"));
        // Confirming 25 for index 10 gives offset 25 - 10 = 15, but only for the range 10..10.
        // Index 11 therefore stays unanswered below instead of becoming 26.
        QVERIFY(row.ranges.contains(QStringLiteral("\"segments\": [{\"kind\": \"numeric-offset\", \"observed_pages\": "
                                                   "1, \"offset\": 15, \"pdf_end\": 10, \"pdf_start\": 10}]")));
        QCOMPARE(row.provenance, QStringLiteral("user-confirmed"));
        QCOMPARE(row.user_confirmed, 1);
        QCOMPARE(describe(r.resolve(10)), QStringLiteral("25 1.000 saved-override off=- n=0 -..-"));
        QCOMPARE(r.resolve(11).provenance, PageNumberProvenance::None);

        // The prompted vote had the same offset: its evidence is learned too.
        const qint64 learned = add_source();
        PageNumberResolver r2 = resolver("plain.pdf", learned);
        // Stands for the weak answer that was shown to the user. Its offset 15 equals 25 - 10, so
        // the confirmation bears out the whole range 4..18.
        PageNumberResolution prompted;
        prompted.confidence = 0.55;
        prompted.provenance = PageNumberProvenance::VisualCandidate;
        prompted.offset = 15;
        prompted.observed_pages = 2;
        prompted.pdf_start = 4;
        prompted.pdf_end = 18;
        r2.confirm_locator(10, 25, prompted);
        // The observed pages become the width of the confirmed range, 18 - 4 + 1 = 15, and not the
        // 2 that the prompt had seen.
        QVERIFY(profile_row(learned).ranges.contains(QStringLiteral("\"observed_pages\": 15, \"offset\": 15, \"pdf_end\": 18, \"pdf_start\": 4}]")));
        const PageNumberResolution later = r2.resolve(6);
        // Index 6 lies in 4..18 and gives 6 + 15 = 21, with the full confidence of a user's word
        // though that page was never asked about.
        QCOMPARE(describe(later), QStringLiteral("21 1.000 saved-profile off=15 n=15 4..18"));
        QVERIFY(later.is_high_confidence());

        // A Roman label: only the override.
        const qint64 roman = add_source();
        PageNumberResolver r3 = resolver("plain.pdf", roman);
        // The same prompt is passed, but xii is not the number its offset predicts, so neither the
        // offset nor the range 4..18 is taken over.
        QCOMPARE(r3.confirm_locator(3, QStringLiteral("xii"), prompted).kind, PageLocatorKind::Roman);
        row = profile_row(roman);
        QCOMPARE(row.overrides, QStringLiteral("{\"3\": \"xii\"}"));
        QCOMPARE(row.ranges, QStringLiteral("{\"detector_version\": 2, \"observed_pages\": 1, \"offset\": null, "
                                            "\"pdf_end\": 3, \"pdf_start\": 3, \"segments\": []}"));

        // The numeric form stores an integer and runs to the end of the document.
        const qint64 numeric = add_source();
        PageNumberResolver r4 = resolver("plain.pdf", numeric);
        QCOMPARE(r4.confirm(10, 25, prompted), 25);
        row = profile_row(numeric);
        // confirm() writes the bare integer 25 where confirm_locator() writes the string "25", so
        // readers of the overrides must accept both.
        QCOMPARE(row.overrides, QStringLiteral("{\"10\": 25}"));
        // The range begins at the prompt's first page, 4, and ends at 19, the last index of the
        // 20-page file, instead of at the prompt's 18.
        QVERIFY(row.ranges.contains(QStringLiteral("{\"kind\": \"numeric-offset\", \"observed_pages\": 1, \"offset\": "
                                                   "15, \"pdf_end\": 19, \"pdf_start\": 4}")));

        // A label with a blank is refused by an exception. QFAIL is reached only if none comes,
        // and catching this one type lets a different exception fail the test.
        try {
            r.confirm_locator(1, QStringLiteral("page 4"));
            QFAIL("no error for a label with a blank");
        } catch (const InvalidPageLocatorError& e) {
            QCOMPARE(e.message(), QStringLiteral("Invalid printed-page locator"));
        }
    }

    void declines()
    {
        // A decline keeps the overrides but lowers their weight to the prompt's confidence.
        const qint64 source = add_source();
        PageNumberResolver r = resolver("plain.pdf", source);
        r.confirm_locator(10, 25);
        PageNumberResolution weak;
        weak.confidence = 0.35;
        weak.provenance = PageNumberProvenance::VisualCandidate;
        r.decline_confirmation(weak);
        ProfileRow row = profile_row(source);
        QCOMPARE(row.provenance, QStringLiteral("user-declined"));
        QCOMPARE(row.overrides, QStringLiteral("{\"10\": \"25\"}"));
        const PageNumberResolution stored = r.resolve(10);
        // The override 25 is still there, but its confidence is now the 0.350 of the declined
        // prompt. That is below the bar for high confidence, so it no longer passes as settled.
        QCOMPARE(describe(stored), QStringLiteral("25 0.350 saved-override off=- n=0 -..-"));
        QVERIFY(!stored.is_high_confidence());
        // A page with nothing found answers as declined.
        QCOMPARE(describe(r.resolve(2)), QStringLiteral("- 0.000 user-declined off=- n=0 -..-"));

        // A vote that does not span the copied page is saved as a segment, the decline still answers.
        const qint64 short_source = add_source();
        PageNumberResolver s = resolver("short.pdf", short_source);
        s.decline_confirmation(PageNumberResolution{});
        // The vote found 5, 6 and 7 on 0..2 with confidence 0.885, but index 8 lies outside. The
        // offset and range are reported without a page, and the decline decides the provenance.
        QCOMPARE(describe(s.resolve(8)), QStringLiteral("- 0.885 user-declined off=5 n=3 0..2"));
        row = profile_row(short_source);
        QCOMPARE(row.provenance, QStringLiteral("visual-sequence"));
        QCOMPARE(row.overrides, QStringLiteral("{}"));
        QVERIFY(row.ranges.contains(QStringLiteral("\"segments\": [{\"kind\": \"numeric-offset\", \"observed_pages\": 3, "
                                                   "\"offset\": 5, \"pdf_end\": 2, \"pdf_start\": 0}]")));
        // ... and that save lifted the decline.
        QCOMPARE(describe(s.resolve(9)).section(QLatin1Char(' '), 2, 2), QStringLiteral("visual-sequence"));

        // A declined file whose vote spans the page answers from the vote.
        const qint64 article = add_source();
        PageNumberResolver a = resolver("article.pdf", article);
        a.decline_confirmation(weak);
        // A page answered by its own vote is stronger than an earlier decline: index 3 gives 213 +
        // 3 = 216, and saving it replaces the decline.
        QCOMPARE(describe(a.resolve(3)), QStringLiteral("216 0.955 visual-sequence off=213 n=18 0..17"));
        QCOMPARE(profile_row(article).provenance, QStringLiteral("visual-sequence"));

        // A decline written by another detector version is not honoured.
        const qint64 old = add_source();
        PageNumberResolver o = resolver("plain.pdf", old);
        o.decline_confirmation(weak);
        // Rewrites the stored version to 1, where this detector writes 2. The row's provenance
        // still says user-declined, so the version alone is what makes the resolver set it aside.
        DatabaseManager::connect()->execute(
            QStringLiteral("UPDATE pdf_page_number_profiles SET ranges_json = '{\"detector_version\": 1}' WHERE source_id = ?"),
            {old});
        DatabaseManager::connect()->commit();
        QCOMPARE(o.resolve(2).provenance, PageNumberProvenance::None);
    }

    void stored_overrides_win_over_the_vote()
    {
        const qint64 source = add_source();
        PageNumberResolver r = resolver("article.pdf", source);
        // The override is an integer with no offset beside it. The article itself prints 223 on
        // index 10, so an answer of 42 shows that the vote was not preferred.
        QVERIFY(PageNumberResolver::_save_page_number_profile(source, r.file_hash(), std::nullopt, 0.9,
                                                              PageNumberProvenance::UserConfirmed, 1, true,
                                                              {{10, json::Json(42)}}));
        QCOMPARE(describe(r.resolve(10)), QStringLiteral("42 0.900 saved-override off=- n=0 -..-"));
    }

    void profile_of_another_file_is_ignored_and_replaced()
    {
        const qint64 source = add_source(QString(), QStringLiteral("digest-b"));
        QVERIFY(PageNumberResolver::_save_page_number_profile(source, QStringLiteral("digest-a"), 100, 1.0,
                                                              PageNumberProvenance::UserConfirmed, 1, true,
                                                              {{1, json::Json("101")}}, 0, 19));
        PageNumberResolver r = resolver("plain.pdf", source);
        QCOMPARE(r.file_hash(), QStringLiteral("digest-b"));
        // The row exists for this source, but it was saved under "digest-a" and the source now
        // carries "digest-b". Page numbers learned from one file must not be applied to another.
        QVERIFY(!PageNumberResolver::_load_page_number_profile(source, r.file_hash()));
        QCOMPARE(r.resolve(1).provenance, PageNumberProvenance::None);
        r.confirm_locator(2, QStringLiteral("iii"));
        // The new confirmation replaces the old profile instead of merging with it: neither the
        // override for page 1 nor the offset 100 survives.
        const ProfileRow row = profile_row(source);
        QCOMPARE(row.overrides, QStringLiteral("{\"2\": \"iii\"}"));
        QVERIFY(row.ranges.contains(QStringLiteral("\"segments\": []")));
    }

    void unreadable_profile_counts_as_absent()
    {
        const qint64 source = add_source(QString(), QStringLiteral("digest"));
        QVERIFY(PageNumberResolver::_save_page_number_profile(source, QStringLiteral("digest"), 5, 1.0,
                                                              PageNumberProvenance::UserConfirmed, 1, true, {}, 0, 9));
        // Shows that the profile loads while intact, so the failure after the edit is due to the
        // broken JSON.
        QVERIFY(PageNumberResolver::_load_page_number_profile(source, QStringLiteral("digest")));
        DatabaseManager::connect()->execute(
            QStringLiteral("UPDATE pdf_page_number_profiles SET overrides_json = '{broken' WHERE source_id = ?"), {source});
        DatabaseManager::connect()->commit();
        QVERIFY(!PageNumberResolver::_load_page_number_profile(source, QStringLiteral("digest")));
        DatabaseManager::connect()->execute(
            QStringLiteral("UPDATE pdf_page_number_profiles SET overrides_json = '', ranges_json = '[1]' WHERE source_id = ?"),
            {source});
        DatabaseManager::connect()->commit();
        // An empty string and an array are gentler faults than broken JSON: the profile still
        // loads, with empty objects in place of both values, so later code can look up keys
        // without checking the type.
        const std::optional<PageNumberProfile> wrong_types = PageNumberResolver::_load_page_number_profile(source, QStringLiteral("digest"));
        QVERIFY(wrong_types);
        QVERIFY(wrong_types->ranges.is_object() && wrong_types->ranges.empty());
        QVERIFY(wrong_types->overrides.is_object() && wrong_types->overrides.empty());
    }

    void file_identity()
    {
        QFile file(pdf("plain.pdf"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
        QCOMPARE(resolver("plain.pdf", add_source()).file_hash(), digest);
        // A hash recorded in the sources row is used as it stands and the file is not hashed,
        // which is what lets other tests name identities freely.
        QCOMPARE(resolver("plain.pdf", add_source(QString(), QStringLiteral("recorded"))).file_hash(),
                 QStringLiteral("recorded"));

        // A digest worked out before is not taken for a file put in its place or changed there since.
        const QString path = _pdfs.path() + QStringLiteral("/identity.pdf");
        const auto digest_of = [&](const char* name) {
            QFile source(pdf(name));
            if (!source.open(QIODevice::ReadOnly))
                return QString();
            return QString::fromLatin1(QCryptographicHash::hash(source.readAll(), QCryptographicHash::Sha256).toHex());
        };
        const auto identity = [&] { return PageNumberResolver(pdf::PdfDocument::open(path), add_source()).file_hash(); };
        QVERIFY(QFile::copy(pdf("plain.pdf"), path));
        QCOMPARE(identity(), digest_of("plain.pdf"));
        // Asked twice on purpose: the second call may answer from the digest worked out before,
        // and the changes that follow test when that must be given up.
        QCOMPARE(identity(), digest_of("plain.pdf"));
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::copy(pdf("article.pdf"), path));
        QCOMPARE(identity(), digest_of("article.pdf"));
        {
            QFile in_place(path);
            QFile other(pdf("plain.pdf"));
            QVERIFY(in_place.open(QIODevice::WriteOnly | QIODevice::Truncate) && other.open(QIODevice::ReadOnly));
            in_place.write(other.readAll());
        }
        QCOMPARE(identity(), digest_of("plain.pdf"));
    }

    // Detection work gives its document back for the next work on the same file, which then opens
    // nothing; a file changed or replaced since, or while the document was out, is opened anew and
    // read as it is now, and so is one whose kept documents were dropped when its reader closed.
    void detection_documents_are_reused_until_their_file_changes()
    {
        const QString path = _pdfs.path() + QStringLiteral("/shelf.pdf");
        const auto replace = [&](const char* name) {
            return (!QFile::exists(path) || QFile::remove(path)) && QFile::copy(pdf(name), path);
        };
        // Keeps the same file and changes its contents, whereas replace() removes it and creates
        // another. The byte count is compared so that a partial copy does not pass for a change.
        const auto rewrite_in_place = [&](const char* name) {
            QFile in_place(path);
            QFile other(pdf(name));
            return in_place.open(QIODevice::WriteOnly | QIODevice::Truncate) && other.open(QIODevice::ReadOnly)
                   && in_place.write(other.readAll()) == other.size();
        };
        // Opened without truncation, so the contents stay and only the modification time moves.
        // Three days back is far beyond the resolution of any file clock.
        const auto touch = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadWrite)
                   && file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-3), QFileDevice::FileModificationTime);
        };
        struct Case {
            const char* name;
            std::function<bool()> change; // none: the file stays as it is
            bool while_held;
            bool reused;
            int pages;
        };
        // The 20 pages of plain.pdf and the 18 of article.pdf reveal which contents were read. An
        // empty function means no change and tests false below.
        const Case cases[] = {
            {"unchanged", {}, false, true, 20},
            {"rewritten in place", [&] { return rewrite_in_place("article.pdf"); }, false, false, 18},
            {"replaced by another file", [&] { return replace("article.pdf"); }, false, false, 18},
            {"given another modification time", touch, false, false, 20},
            {"rewritten while the document was held", [&] { return rewrite_in_place("article.pdf"); }, true, false, 18},
            {"forgotten when the reader closed the file", [&] { return DetectionDocument::forget(path), true; }, false,
             false, 20},
        };
        for (const Case& c : cases) {
            // Starts each case with nothing kept, so the document that may be reused can only be
            // the one given back in the scope below.
            page_detector::_forget_given_back_documents();
            QVERIFY2(replace("plain.pdf"), c.name);
            {
                const DetectionDocument held(path);
                QCOMPARE(held.get().page_count(), 20);
                // A change made here happens before the document is given back. The file must be
                // compared with its state when it was opened, not when it returned, or the old
                // contents would be handed out.
                if (c.while_held)
                    QVERIFY2(c.change(), c.name);
            }
            if (c.change && !c.while_held)
                QVERIFY2(c.change(), c.name);
            // Counted from here, so the opening inside the scope above is left out: 0 means the
            // kept document was handed out again, 1 that the file was opened anew.
            const qint64 before = page_detector::_detection_documents_opened();
            const DetectionDocument again(path);
            QVERIFY2(page_detector::_detection_documents_opened() - before == (c.reused ? 0 : 1), c.name);
            QVERIFY2(again.get().page_count() == c.pages, c.name);
        }
        page_detector::_forget_given_back_documents();
    }

    void pages_outside_the_document_answer_without_a_page()
    {
        PageNumberResolver empty = resolver("empty.pdf", add_source());
        QCOMPARE(describe(empty.resolve(0)), QStringLiteral("- 0.000 none off=- n=0 -..-"));
        PageNumberResolver article = resolver("article.pdf", add_source());
        // Covers a negative index, the first index past the 18 pages, and one far beyond. The vote
        // may still describe its sequence, so only the page and the confidence verdict are
        // checked.
        for (int page : {-3, 18, 999}) {
            const PageNumberResolution result = article.resolve(page);
            QVERIFY(!result.locator());
            QVERIFY(!result.is_high_confidence());
        }
        // A claimed count of 2^31 - 1 pages, or a negative one: the vote and the neighbours read
        // the one real page, and a page past it is outside the document.
        PageNumberResolver claims_max = resolver("claims_max.pdf", add_source());
        QCOMPARE(describe(claims_max.resolve(0)), QStringLiteral("7 0.350 visual-candidate off=7 n=1 0..0"));
        // Index 40 is within the claimed count but past the single real page, so no number may be
        // computed for it from the 7 on index 0.
        QVERIFY(!claims_max.resolve(40).locator());
        PageNumberResolver negative = resolver("claims_negative.pdf", add_source());
        QCOMPARE(describe(negative.resolve(0)), QStringLiteral("7 0.350 visual-candidate off=7 n=1 0..0"));
    }

    // A page whose text runs out of time on a costly drawing after its printed number still
    // names that number: the text read before the stop counts.
    void a_page_stopped_by_its_budget_keeps_its_printed_number()
    {
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        // The budget is a global setting, so the guard restores the usual one even when a check
        // fails.
        pdf::set_page_time_budget(std::chrono::milliseconds(500));
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        // Objects are numbered by position from 1: catalog, page tree, page, font and content
        // stream. The page names object 6 as /X, the first one appended below. The content stream
        // shows the 7 before it draws /X, so the number is read before the costly part. PDF
        // heights count from the bottom: 842 - 32 = 810, the usual footer line.
        QList<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 5 0 R /Resources << "
                                     "/Font << /F1 4 0 R >> /XObject << /X 6 0 R >> >> >>",
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                     test::pdf_stream({}, "BT /F1 10 Tf 290 32 Td (7) Tj ET q /X Do Q")};
        test::append_doubling_forms(objects, 40);
        objects << test::pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 420 595]", "0 0 200 200 re f");
        const QString path = _pdfs.filePath(QStringLiteral("stopped_number.pdf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(test::pdf_from_objects(objects));
        file.close();
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        QCOMPARE(describe(_page_number_candidates(read_page_text(document.page(0)), 0)), QStringList{QStringLiteral("7:bottom")});
        // Confirms that the reading really was cut short. On a machine that finished the drawing
        // in time, the other checks would pass without testing anything.
        QVERIFY(!document.page(0).text_stop().isEmpty());
        PageNumberResolver resolver(document, add_source());
        QCOMPARE(describe(resolver.resolve(0)), QStringLiteral("7 0.350 visual-candidate off=7 n=1 0..0"));
    }

    void save_inside_the_callers_open_transaction_data()
    {
        QTest::addColumn<bool>("known_source"); // an unknown source makes the save fail
        QTest::addColumn<bool>("caller_commits");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("profile_stored");
        QTest::newRow("caller commits") << true << true << QStringLiteral("half-done") << true;
        QTest::newRow("caller rolls back") << true << false << QStringLiteral("Test") << false;
        QTest::newRow("failed save keeps the caller's work") << false << true << QStringLiteral("half-done") << false;
    }

    // The caller's open work is neither committed nor rolled back by a save: the profile joins
    // that work and ends as the caller ends it, and a failed save undoes only itself.
    void save_inside_the_callers_open_transaction()
    {
        QFETCH(bool, known_source);
        QFETCH(bool, caller_commits);
        QFETCH(QString, title);
        QFETCH(bool, profile_stored);
        const qint64 source = add_source(QString(), QStringLiteral("nested"));
        // The unknown id lies far above any row that these tests insert, so no source has it.
        const qint64 saved_for = known_source ? source : source + 100000;
        // What another connection sees: only committed rows.
        auto committed = [&] {
            QString seen_title;
            bool seen_profile = false;
            std::unique_ptr<QThread> reader(QThread::create([&] {
                auto other = DatabaseManager::connect();
                seen_title = other->execute(QStringLiteral("SELECT title FROM sources WHERE id = ?"), {source})
                                 .fetchone()
                                 ->value(0)
                                 .toString();
                seen_profile = other->execute(QStringLiteral("SELECT 1 FROM pdf_page_number_profiles WHERE source_id = ?"),
                                              {saved_for})
                                   .fetchone()
                                   .has_value();
                DatabaseManager::close_current_thread();
            }));
            reader->start();
            reader->wait();
            return std::make_pair(seen_title, seen_profile);
        };

        auto connection = DatabaseManager::connect();
        // Opens the caller's transaction with a change of its own. The title later tells whether
        // that change survived.
        connection->execute(QStringLiteral("UPDATE sources SET title = 'half-done' WHERE id = ?"), {source});
        // The result must equal known_source: a save that cannot be stored reports false and does
        // not throw into the caller's transaction.
        QCOMPARE(PageNumberResolver::_save_page_number_profile(saved_for, QStringLiteral("nested"), 3, 1.0,
                                                               PageNumberProvenance::UserConfirmed, 1, true,
                                                               {{4, json::Json("7")}}, 4, 9),
                 known_source);
        QVERIFY(connection->in_transaction());
        // Still "Test" and no profile for other connections, whether or not the save worked, so
        // the save has not committed anything early.
        QCOMPARE(committed(), std::make_pair(QStringLiteral("Test"), false));

        if (caller_commits)
            connection->commit();
        else
            connection->rollback();
        // After a rollback the title is "Test" again and the profile is gone with it. After a
        // failed save and a commit the title is kept while no profile appears.
        QCOMPARE(committed(), std::make_pair(title, profile_stored));
        QCOMPARE(PageNumberResolver::_load_page_number_profile(saved_for, QStringLiteral("nested")).has_value(),
                 profile_stored);
    }

    void concurrent_saves_keep_each_others_entries()
    {
        // A worker saving detections and the GUI thread saving confirmations, on their own
        // connections, at the same time: every entry must survive.
        const qint64 source = add_source(QString(), QStringLiteral("shared"));
        constexpr int SAVES = 40;
        // Each call adds one override for a new page, so a save that read the old profile and
        // wrote it back without the other thread's latest entry would lose it.
        auto saver = [source](int first_page) {
            for (int i = 0; i < SAVES; ++i) {
                PageNumberResolver::_save_page_number_profile(source, QStringLiteral("shared"), std::nullopt, 1.0,
                                                              PageNumberProvenance::UserConfirmed, 1, true,
                                                              {{first_page + i, json::Json(first_page + i + 1)}});
            }
            DatabaseManager::close_current_thread();
        };
        // The worker writes the pages 1000 to 1039 and this thread 0 to 39. The ranges do not
        // overlap, so each save should leave one more entry.
        std::unique_ptr<QThread> worker(QThread::create(saver, 1000));
        worker->start();
        saver(0);
        QVERIFY(worker->wait(60000));
        const std::optional<PageNumberProfile> profile = PageNumberResolver::_load_page_number_profile(source, QStringLiteral("shared"));
        QVERIFY(profile);
        // Two savers with 40 entries each must leave 80; any smaller number means that one save
        // overwrote another.
        QCOMPARE(static_cast<int>(profile->overrides.size()), 2 * SAVES);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The .moc file is included
// after it because a class with Q_OBJECT defined in a source file needs its generated code in the
// same unit.
QTEST_GUILESS_MAIN(TestPageDetector)
#include "test_page_detector.moc"
