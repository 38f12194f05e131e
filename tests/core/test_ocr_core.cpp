/*
 * Checks page recognition from the decision whether a page needs it, through the choice of
 * language models, to the words, their boxes and the caches that hold them. The parsing and
 * scoring helpers are fed values directly. The process handling is driven through StandIn, a shell
 * script put where the runtime folder's tesseract command belongs, so that a test sets what each
 * pass writes and reads back which passes ran. The last tests use an installed tesseract and are
 * skipped without one. The tests share one temporary storage root and one small scanned page, and
 * the analysis cache is cleared before each of them, so a test that expects a cached answer must
 * first produce it itself.
 */
#include "app_paths.h"
#include "core/ocr_cache.h"
#include "core/ocr_core.h"
#include "core/ocr_processor.h"
#include "core/page_ocr_test_support.h"
#include "core/page_ocr_words.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_types.h"
#include "support/temp_storage.h"
#include "util/text.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTest>
#include <QThread>

#include <csignal>
#include <memory>

using namespace velmoran;
using namespace velmoran::test;
using namespace velmoran::ocr_detail;

namespace {

// QVERIFY returns from this helper alone: a file that cannot be opened marks the running test as
// failed, but the caller carries on with its next line.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Puts the text into one line with one span, a TextChar for each code point. With empty text the
// block has no lines at all, which is how the image blocks are built.
pdf::TextBlock block(pdf::BlockType type, QRectF box, const QString& text = {})
{
    pdf::TextBlock b;
    b.type = type;
    b.bbox = box;
    if (!text.isEmpty()) {
        pdf::TextSpan span;
        for (const char32_t c : text::to_code_points(text)) {
            pdf::TextChar ch;
            ch.c = c;
            span.chars.push_back(ch);
        }
        pdf::TextLine line;
        line.spans.push_back(span);
        b.lines.push_back(line);
    }
    return b;
}

// A stand-in for the tesseract command, steered by files in its control folder: out.<psm>.<kind>
// is what a pass writes, sleep.<psm> makes it hang, fail.<psm> makes it exit 1, txtonly makes a
// TSV request write a .txt file (a data folder without configs/). Every call is logged.
struct StandIn {
    QString control;
    QString command;

    // The order counts: the control folder is emptied first, so that no log or output of an
    // earlier data row is left, then the script and its default answers are written, and last the
    // runtime cache is reset so that the next look-up meets this command.
    explicit StandIn(const QString& dir) : control(dir)
    {
        QDir(control).removeRecursively();
        QDir().mkpath(control);
        command = QDir(get_paths().tesseract_runtime_dir).filePath(QStringLiteral("tesseract"));
        QDir().mkpath(get_paths().tesseract_runtime_dir);
        // The path is placed between single quotes in the script, so it must not contain a single
        // quote itself.
        const QByteArray d = control.toUtf8();
        // The script logs its arguments, answers the two information requests at once, then takes
        // its second argument as the output base and scans the rest for the pass number and the
        // word tsv. With "in.png base -l eng --psm 6 tsv" it copies out.6.tsv to base.tsv. Pass 0
        // is the script detection and gives an .osd file. The hang uses exec, so the sleeping
        // process keeps the pid just written and a kill of that pid ends the sleep itself. With no
        // matching out file it exits 0 and leaves no output.
        const QByteArray script = "#!/bin/sh\n"
                                  "D='" + d + "'\n"
                                  "echo \"$*\" >> \"$D/log\"\n"
                                  "case \"$1\" in --list-langs) cat \"$D/langs\" 2>/dev/null; exit 0;; --version) echo 'tesseract 5.3.0'; exit 0;; esac\n"
                                  "base=\"$2\"; shift 2; psm=''; kind=txt\n"
                                  "while [ $# -gt 0 ]; do case \"$1\" in --psm) psm=\"$2\"; shift;; tsv) kind=tsv;; esac; shift; done\n"
                                  "[ \"$psm\" = 0 ] && kind=osd\n"
                                  "echo $$ > \"$D/pid.$psm\"\n"
                                  "[ -f \"$D/sleep.$psm\" ] && exec sleep \"$(cat \"$D/sleep.$psm\")\"\n"
                                  "[ -f \"$D/fail.$psm\" ] && exit 1\n"
                                  "if [ -f \"$D/txtonly\" ] && [ $kind = tsv ]; then echo words > \"$base.txt\"; exit 0; fi\n"
                                  "[ -f \"$D/out.$psm.$kind\" ] && cp \"$D/out.$psm.$kind\" \"$base.$kind\"\n"
                                  "exit 0\n";
        QFile file(command);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(script);
        file.close();
        // A newly written file has no execute permission, and without it the command could not be
        // started.
        QFile::setPermissions(command, QFile::permissions(command) | QFile::ExeOwner);
        // Three models, one of which is osd. Tests with Latin text therefore end up with eng+deu,
        // the installed part of the five Latin models.
        write(QStringLiteral("langs"), "List of available languages in \"/x/\" (3):\neng\ndeu\nosd\n");
        // Script detection answers Latin unless a test overwrites this file.
        write(QStringLiteral("out.0.osd"), "Script: Latin\nScript confidence: 4.5\n");
        reset_tesseract_runtime_cache();
    }
    ~StandIn()
    {
        QFile::remove(command);
        reset_tesseract_runtime_cache();
    }
    void write(const QString& name, const QByteArray& bytes) const { write_file(QDir(control).filePath(name), bytes); }
    void remove(const QString& name) const { QFile::remove(QDir(control).filePath(name)); }
    // One entry for each start of the command, its arguments joined by blanks. Before the first
    // call, or after clear_log(), there is no log file and the list is empty.
    QStringList calls() const
    {
        QFile file(QDir(control).filePath(QStringLiteral("log")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The recognition passes run, as their psm numbers.
    QStringList passes() const
    {
        // Keeps the calls that carry a pass number and leaves out the detection calls, known by
        // "-l osd". The offset 6 is the length of "--psm " with its blank: from "--psm 11 tsv" it
        // takes "11".
        QStringList out;
        for (const QString& call : calls()) {
            const qsizetype at = call.indexOf(QLatin1String("--psm "));
            if (at >= 0 && !call.contains(QLatin1String("-l osd")))
                out << call.mid(at + 6).section(QLatin1Char(' '), 0, 0);
        }
        return out;
    }
    void clear_log() const { remove(QStringLiteral("log")); }
    // Gives 0 when the pass has not started. The tests then fail as they should: kill(0, 0)
    // addresses the caller's own process group and succeeds, so it does not return the -1 they
    // expect for an ended process.
    qint64 pid_of(int psm) const
    {
        QFile file(QDir(control).filePath(QStringLiteral("pid.%1").arg(psm)));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }
};

// How many drawn words were read with a box within `tolerance` of where they were drawn; a word
// read elsewhere fails the test.
int words_read_in_place(const std::vector<OCRWordBox>& read, const std::vector<DrawnWord>& drawn, double tolerance)
{
    // The first box with the drawn word's text decides for that word, so a drawn word counts once
    // at most. The drawn words of a test should differ from each other, or a repeated one is
    // compared with the box of its first reading.
    int matched = 0;
    for (const DrawnWord& d : drawn) {
        for (const OCRWordBox& w : read) {
            if (w.token != d.text)
                continue;
            ++matched;
            // Written as a negated "all within", so a box edge that is not a number counts as
            // misplaced instead of slipping through.
            if (!(std::abs(w.x0 - d.box.left()) < tolerance && std::abs(w.x1 - d.box.right()) < tolerance
                  && std::abs(w.y0 - d.box.top()) < tolerance && std::abs(w.y1 - d.box.bottom()) < tolerance)) {
                qWarning("%s read at %g %g %g %g, drawn at %g %g %g %g", qPrintable(d.text), w.x0, w.y0, w.x1, w.y1,
                         d.box.left(), d.box.top(), d.box.right(), d.box.bottom());
                // A negative count fails the callers' minimum, however many words were matched
                // before.
                return -1;
            }
            break;
        }
    }
    return matched;
}

// The alphabet over and over, so chars(28) ends in "zab". It holds no blanks, so collapsing white
// space does not change its length, and its letters all count as Latin in the script scores.
QString chars(int n)
{
    QString s;
    for (int i = 0; i < n; ++i)
        s += QChar(QLatin1Char('a' + i % 26));
    return s;
}

} // namespace

// Each test function, and each row of its _data function, runs after init(). The class is defined
// in a source file, which is why the generated moc file is included at the end.
class TestOcrCore : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryStorageRoot> _root;
    QString _scan; // a small scanned page, shared by the stand-in tests

    pdf::PdfPage scan_page() const { return pdf::PdfDocument::open(_scan).page(0); }

private Q_SLOTS:
    void initTestCase()
    {
        _root = std::make_unique<TemporaryStorageRoot>();
        QVERIFY(_root->isValid());
        _scan = QDir(_root->path()).filePath(QStringLiteral("scan.pdf"));
        make_scanned_pdf(_scan, {QStringLiteral("Stand in page")}, 200);
    }

    // Qt runs this before every test function and every data row. The argument true drops the
    // results on disk as well; with false they survive, which the text cache test relies on.
    void init() { clear_ocr_analysis_cache(true); }

    // The rows sit on both sides of each limit: 119 characters are under a minimum of 120 and call
    // for recognition, 120 are not. The blank-run row collapses to "a b", 3 characters and so
    // under its minimum of 4. A minimum of -5 acts as 1, which the single "x" reaches. Empty text
    // calls for recognition even at a minimum of 0, but not on a page without an image when images
    // are required.
    void page_decision_data()
    {
        QTest::addColumn<bool>("with_image");
        QTest::addColumn<QString>("native");
        QTest::addColumn<int>("min_chars");
        QTest::addColumn<bool>("require_images");
        QTest::addColumn<bool>("expected");
        QTest::newRow("no image, no text") << false << QString() << 120 << true << false;
        QTest::newRow("no image, images not required") << false << QString() << 120 << false << true;
        QTest::newRow("119 chars") << true << chars(119) << 120 << true << true;
        QTest::newRow("120 chars") << true << chars(120) << 120 << true << false;
        QTest::newRow("blank runs collapse") << true << QStringLiteral("  a \n\t b  ") << 4 << true << true;
        QTest::newRow("empty text always") << true << QString() << 0 << true << true;
        QTest::newRow("minimum floored at 1") << true << QStringLiteral("x") << -5 << true << false;
    }
    void page_decision()
    {
        QFETCH(bool, with_image);
        QFETCH(QString, native);
        QFETCH(int, min_chars);
        QFETCH(bool, require_images);
        QFETCH(bool, expected);
        pdf::TextPage page;
        page.rect = QRectF(0, 0, 100, 100);
        if (with_image)
            page.blocks.push_back(block(pdf::BlockType::Image, QRectF(0, 0, 50, 50)));
        // First with the text handed in, while the page holds no text block yet.
        QCOMPARE(should_ocr_page(&page, native, std::nullopt, min_chars, require_images), expected);
        // Without a given text the blocks' own text stands in; a unit count overrides it.
        page.blocks.push_back(block(pdf::BlockType::Text, QRectF(0, 0, 10, 10), native));
        QCOMPARE(should_ocr_page(&page, std::nullopt, std::nullopt, min_chars, require_images), expected);
        // The count passed is 500 for any row with text, above every minimum in the table, so such
        // a page is left alone even where its text is too short: the 119-character row turns from
        // true to false. Rows with empty text pass 0 and keep their answer, which depends on the
        // image alone.
        QCOMPARE(should_ocr_page(&page, std::nullopt, std::optional<qint64>(native.isEmpty() ? 0 : 500), min_chars,
                                 require_images),
                 (with_image || !require_images) && native.isEmpty() ? true : expected && native.isEmpty());
        // The cast picks the overload for a TextPage; a scanned PdfPage is passed to the same
        // function name further down. A null page needs no recognition.
        QVERIFY(!should_ocr_page(static_cast<const pdf::TextPage*>(nullptr)));
    }

    // The page measures 100 by 200, an area of 20000, and the expected shares follow from it.
    void raster_coverage()
    {
        pdf::TextPage page;
        page.rect = QRectF(0, 0, 100, 200);
        QCOMPARE(page_raster_coverage(&page), 0.0);
        // Inside the page 50 by 100 remain, 5000 of 20000, hence 0.25. Counting the whole box
        // would give 0.5.
        page.blocks.push_back(block(pdf::BlockType::Image, QRectF(-50, 0, 100, 100))); // half outside
        QCOMPARE(page_raster_coverage(&page), 0.25);
        // A text block over the full page adds nothing, since the share counts images.
        page.blocks.push_back(block(pdf::BlockType::Text, QRectF(0, 0, 100, 200), QStringLiteral("t")));
        QCOMPARE(page_raster_coverage(&page), 0.25);
        // Adding up the image areas would come to 2.25 pages; the share must stay at 1.0.
        page.blocks.push_back(block(pdf::BlockType::Image, QRectF(0, 0, 100, 200)));
        page.blocks.push_back(block(pdf::BlockType::Image, QRectF(0, 0, 100, 200))); // drawn twice
        QCOMPARE(page_raster_coverage(&page), 1.0);
        // A page without width has no area to divide by, and the answer is 0 instead of a division
        // by zero.
        page.rect = QRectF(0, 0, 0, 200);
        QCOMPARE(page_raster_coverage(&page), 0.0);

        // A real scanned page holds one image block over the whole page.
        const pdf::PdfPage scanned = scan_page();
        // The overloads taking a PdfPage have to reach the same answers from the page itself; 0.99
        // leaves room for rounding at the edges of the image.
        QVERIFY(page_contains_images(&scanned));
        QVERIFY(page_raster_coverage(&scanned) > 0.99);
        QVERIFY(should_ocr_page(&scanned));
    }

    // Each row goes through scoring and then model choice. The order of the detected scripts is
    // part of the result, because it sets the order of the models in the language string.
    void language_choice_data()
    {
        QTest::addColumn<QString>("native");
        QTest::addColumn<QString>("source_language");
        QTest::addColumn<QStringList>("scripts");
        QTest::addColumn<QString>("lang_string");
        QTest::addColumn<bool>("fallback");
        const QString latin20 = QStringLiteral("abcdefghij ABCDEFGHIJ");
        const QString latin_models = QStringLiteral("eng+tur+spa+deu+fra");
        const QString fallback = QStringLiteral("eng+tur+spa+deu+fra+rus+jpn+chi_sim");
        QTest::newRow("ascii latin") << latin20 << QString() << QStringList{"latin"} << latin_models << false;
        // The code is trimmed and its case ignored. The models found from the text stay in front
        // and the source language's model is appended.
        QTest::newRow("source language only adds")
            << latin20 << QStringLiteral(" RU ") << QStringList{"latin"} << latin_models + "+rus" << false;
        QTest::newRow("source language already chosen")
            << latin20 << QStringLiteral("de") << QStringList{"latin"} << latin_models << false;
        // Twenty accented letters give no script at all, so the full list of eight models is used
        // and marked as a fall-back.
        QTest::newRow("accented letters are not latin")
            << QStringLiteral("éééééééééééééééééééé") << QString() << QStringList{} << fallback << true;
        // With no script found, a known source language is enough to choose one model, and that is
        // not a fall-back.
        QTest::newRow("accented only, source language decides")
            << QStringLiteral("éééééééééééééééééééé") << QStringLiteral("fr") << QStringList{} << "fra" << false;
        QTest::newRow("turkish letters count") << QStringLiteral("çğıöşüÇĞİÖŞÜ") << QString() << QStringList{"latin"}
                                               << latin_models << false;
        // Both Cyrillic rows have 320 letters. 15 of them are 4.7 % and do not count, 16 are
        // exactly 5 % and do.
        QTest::newRow("15 cyrillic") << QString(15, QChar(0x0431)) + chars(305) << QString() << QStringList{"latin"}
                                     << latin_models << false;
        QTest::newRow("16 cyrillic of 320") << QString(16, QChar(0x0431)) + chars(304) << QString()
                                            << QStringList{"latin", "cyrillic"} << latin_models + "+rus" << false;
        // Twelve kana and twelve kanji tie, and Japanese comes first. In the next row 8 kana stand
        // against 12 kanji, so han leads and chi_sim is named before jpn.
        QTest::newRow("kana and kanji") << QString(12, QChar(0x3042)) + QString(12, QChar(0x4E00)) << QString()
                                        << QStringList{"japanese", "han"} << "jpn+chi_sim" << false;
        QTest::newRow("few kana, more kanji") << QString(8, QChar(0x30A2)) + QString(12, QChar(0x4E00)) << QString()
                                              << QStringList{"han", "japanese"} << "chi_sim+jpn" << false;
        // "other" maps to no model, so with no text either it ends in the fall-back list.
        QTest::newRow("other language") << QString() << QStringLiteral("other") << QStringList{} << fallback << true;
    }
    void language_choice()
    {
        QFETCH(QString, native);
        QFETCH(QString, source_language);
        QFETCH(QStringList, scripts);
        QFETCH(QString, lang_string);
        QFETCH(bool, fallback);
        const ScriptScores scores = score_native_scripts(native);
        QCOMPARE(scores.detected_scripts, scripts);
        // The fourth argument is the confidence of script detection, 0 here because only the
        // native text is judged. A null source language means none was given and is passed on as
        // nullopt.
        const OCRLanguageSelection s =
            choose_models(scores.detected_scripts, scores.scores, scores.alpha_total, 0,
                          source_language.isNull() ? std::nullopt : std::optional<QString>(source_language));
        QCOMPARE(s.lang_string, lang_string);
        QCOMPARE(s.fallback_used, fallback);
        // The summary has six entries in a fixed order; other tests read it by index too.
        QCOMPARE(s.confidence_summary.size(), size_t(6));
        QCOMPARE(s.confidence_summary[4].first, QStringLiteral("native_alpha_chars"));
        // The letter total is at least 1 even in the row without any text.
        QVERIFY(s.confidence_summary[4].second >= 1);
    }

    // All 20 letters are Latin, so the score is 20/20 = 1.0; the blank between the halves is not
    // counted in the total. The comparison covers the names and the order of the entries as well.
    void latin_score_and_letter_total()
    {
        const ScriptScores scores = score_native_scripts(QStringLiteral("abcdefghij ABCDEFGHIJ"));
        const OCRLanguageSelection s = choose_models(scores.detected_scripts, scores.scores, scores.alpha_total, 0, {});
        const ConfidenceSummary expected = {{"latin_score", 1.0},      {"cyrillic_score", 0.0},
                                            {"japanese_score", 0.0},  {"han_score", 0.0},
                                            {"native_alpha_chars", 20}, {"osd_script_confidence", 0.0}};
        QCOMPARE(s.confidence_summary, expected);
    }

    // The reports are cut down to the lines the parser needs. A missing or unreadable confidence
    // gives 0.0 and does not spoil the script name.
    void osd_report_data()
    {
        QTest::addColumn<QString>("report");
        QTest::addColumn<QStringList>("scripts");
        QTest::addColumn<double>("confidence");
        QTest::newRow("japanese") << "Page number: 0\nScript: Japanese\nScript confidence: 2.31\n"
                                  << QStringList{"japanese", "han"} << 2.31;
        // Japanese and its syllabaries bring han along, since Japanese text also contains kanji.
        QTest::newRow("katakana") << "Script: Katakana\n" << QStringList{"japanese", "han"} << 0.0;
        QTest::newRow("hangul has han") << "Script: Hangul\nScript confidence: x\n" << QStringList{"han"} << 0.0;
        QTest::newRow("cyrillic") << "Script: Cyrillic\nScript confidence: 11.5" << QStringList{"cyrillic"} << 11.5;
        QTest::newRow("latin") << "Script: Latin\nScript confidence: 3" << QStringList{"latin"} << 3.0;
        // A script without models of its own gives an empty list, while its confidence is still
        // reported.
        QTest::newRow("arabic") << "Script: Arabic\nScript confidence: 9" << QStringList{} << 9.0;
        QTest::newRow("nothing") << "" << QStringList{} << 0.0;
    }
    void osd_report()
    {
        QFETCH(QString, report);
        QFETCH(QStringList, scripts);
        QFETCH(double, confidence);
        const auto [name, value] = parse_osd_report(report);
        QCOMPARE(scripts_from_osd_name(name), scripts);
        QCOMPARE(value, confidence);
    }

    // Covers the three outcomes: some chosen models are installed and the rest are dropped, none
    // is and others stand in, or the list of installed models is empty and the choice is left as
    // it was.
    void availability_filter_data()
    {
        QTest::addColumn<QStringList>("chosen");
        QTest::addColumn<bool>("fallback_before");
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("lang_string");
        QTest::addColumn<bool>("fallback_after");
        const QStringList latin{"eng", "tur", "spa", "deu", "fra"};
        // Installed names are trimmed before comparing. One surviving model is enough, so this is
        // no fall-back.
        QTest::newRow("only eng installed") << latin << false << QStringList{" eng ", "osd"} << "eng" << false;
        // osd is taken when nothing else is there; beside other models it is left out, as the row
        // with rus shows.
        QTest::newRow("only osd installed") << latin << false << QStringList{"osd"} << "osd" << true;
        QTest::newRow("nothing listed") << latin << false << QStringList{} << latin.join('+') << false;
        // Blank names are removed first, which leaves an empty list and so the same result as the
        // row above.
        QTest::newRow("blank names dropped") << latin << false << QStringList{"", " "} << latin.join('+') << false;
        // The order follows the fall-back list, eng, tur, deu, and not the order in which the
        // models are listed as installed.
        QTest::newRow("rus and jpn replaced in fall-back order")
            << QStringList{"rus"} << false << QStringList{"osd", "tur", "eng", "deu"} << "eng+tur+deu" << true;
        // A fall-back flag set earlier stays set, even though eng was among the chosen models and
        // is installed.
        QTest::newRow("fallback kept") << QStringList{"eng", "rus"} << true << QStringList{"eng"} << "eng" << true;
        QTest::newRow("unknown models alphabetical") << QStringList{"jpn"} << false << QStringList{"zzz", "aaa"}
                                                     << "aaa+zzz" << true;
    }
    void availability_filter()
    {
        QFETCH(QStringList, chosen);
        QFETCH(bool, fallback_before);
        QFETCH(QStringList, installed);
        QFETCH(QString, lang_string);
        QFETCH(bool, fallback_after);
        // Filled by hand in the state choose_models() would leave it. The filter may change the
        // models and the flag but must hand the detected scripts through.
        OCRLanguageSelection s;
        s.selected_models = chosen;
        s.lang_string = chosen.join('+');
        s.fallback_used = fallback_before;
        s.detected_scripts = {QStringLiteral("latin")};
        const OCRLanguageSelection f = filter_available(s, installed);
        QCOMPARE(f.lang_string, lang_string);
        QCOMPARE(f.fallback_used, fallback_after);
        QCOMPARE(f.detected_scripts, s.detected_scripts);
    }

    // Values worked out by hand for 10-pixel and 3×3 images.
    void image_variants()
    {
        // Greyscale levels 50, 60, ..., 140 on one row: a 1 % cut of ten pixels cuts nothing, so the
        // range 50..140 stretches to 0..255 with scale 255/90.
        QImage row(10, 1, QImage::Format_RGB888);
        for (int x = 0; x < 10; ++x)
            row.setPixel(x, 0, qRgb(50 + 10 * x, 50 + 10 * x, 50 + 10 * x));
        // A resolution of our own choosing, so that the check below shows it was carried over to
        // the new image.
        row.setDotsPerMeterX(8150);
        row.setDotsPerMeterY(8150);
        const QImage stretched = contrast_stretched(row);
        // The fractions are cut off, not rounded: level 70 gives 20 · 255/90 = 56.67 and becomes
        // 56, level 100 gives 141.67 and becomes 141.
        const QList<int> expected = {0, 28, 56, 85, 113, 141, 170, 198, 226, 255};
        for (int x = 0; x < 10; ++x)
            QCOMPARE(qRed(stretched.pixel(x, 0)), expected[x]);
        QCOMPARE(stretched.dotsPerMeterX(), 8150);

        // Luma of pure red, green and blue: 0.299, 0.587 and 0.114 of 255, rounded.
        QImage rgb(3, 1, QImage::Format_RGB888);
        rgb.setPixel(0, 0, qRgb(255, 0, 0));
        rgb.setPixel(1, 0, qRgb(0, 255, 0));
        rgb.setPixel(2, 0, qRgb(0, 0, 255));
        const QImage grey = sharpened(rgb); // too small to filter: only the grey conversion shows
        QCOMPARE(qRed(grey.pixel(0, 0)), 76);
        QCOMPARE(qRed(grey.pixel(1, 0)), 150);
        QCOMPARE(qBlue(grey.pixel(2, 0)), 29);

        // Sharpen: centre 100 among neighbours 80 gives (32·100 − 16·80)/16 = 120; the border stays.
        QImage square(3, 3, QImage::Format_RGB888);
        square.fill(qRgb(80, 80, 80));
        square.setPixel(1, 1, qRgb(100, 100, 100));
        const QImage sharp = sharpened(square);
        QCOMPARE(qRed(sharp.pixel(1, 1)), 120);
        QCOMPARE(qRed(sharp.pixel(0, 0)), 80);
        // And it clips: a dark centre among light neighbours goes to 0.
        square.fill(qRgb(200, 200, 200));
        // The same sum gives (32·10 − 16·200)/16 = −180, which has to end at 0 and not wrap around
        // to a light value.
        square.setPixel(1, 1, qRgb(10, 10, 10));
        QCOMPARE(qRed(sharpened(square).pixel(1, 1)), 0);
    }

    // Six rows of which three survive. "dropped" is just under the minimum confidence of 20, which
    // "kept" meets exactly, the blank token holds no text, and the last row gets an unreadable
    // confidence.
    void tsv_rows()
    {
        const QByteArray tsv = make_tsv({
            {"  kept ", 20.0, 10, 10, 30, 10},
            {"dropped", 19.9, 10, 30, 30, 10},
            {"  ", 90, 10, 50, 30, 10},
            {"edge", 90, 90, 95, 30, 10},
            {"thin", 50, -5, 20, 0, 0, 3, 7},
            {"junk", 0, 0, 0, 1, 1},
        });
        // The replacement turns the confidence of "junk" from 0 into an x. The arguments after the
        // text are the image size, the smallest confidence accepted and the number of the pass.
        const auto words = parse_tsv_words(QString::fromUtf8(tsv).replace(QStringLiteral("\t0\tjunk"), QStringLiteral("\tx\tjunk")),
                                           100, 100, 20.0, 2);
        QCOMPARE(words.size(), size_t(3));
        QCOMPARE(words[0].token, QStringLiteral("kept"));
        QCOMPARE(words[0].word, 1); // the page row counts too
        QCOMPARE(words[0].line, 20001);
        QCOMPARE(words[1].token, QStringLiteral("edge"));
        // The box runs from 90 to 120 and from 95 to 105 in an image of 100 by 100, so both far
        // edges are cut to 1.0.
        QCOMPARE(words[1].x1, 1.0);
        QCOMPARE(words[1].y1, 1.0);
        QCOMPARE(words[2].token, QStringLiteral("thin"));
        // The left edge of -5 is moved to 0. A width and height of 0 count as one pixel, which
        // gives 0.01 on the right and, from a top of 20, 0.21 at the bottom.
        QCOMPARE(words[2].x0, 0.0);
        QCOMPARE(words[2].x1, 0.01);
        QCOMPARE(words[2].y1, 0.21);
        QCOMPARE(words[2].block, 3);
    }

    // Tesseract restarts line_num in every paragraph: each (block, paragraph, line) is a line of
    // its own, numbered in the order the pass reads them.
    void tsv_lines_of_paragraphs_keep_apart()
    {
        // "Abstract", "more" and "Keywords:" are in the same block and differ from one another in
        // just one of the two remaining numbers, so leaving either out of the key would merge two
        // lines.
        const QByteArray tsv = make_tsv({
            {"Abstract", 90, 10, 10, 30, 10, 1, 1, 1},
            {"text", 90, 45, 10, 20, 10, 1, 1, 1},
            {"more", 90, 10, 22, 20, 10, 1, 2, 1},
            {"Keywords:", 90, 10, 40, 30, 10, 1, 1, 2},
            {"GLM", 90, 45, 40, 20, 10, 1, 1, 2},
            {"Introduction", 90, 10, 60, 50, 10, 2, 1, 1},
        });
        QStringList lines;
        for (const OCRWordBox& w : parse_tsv_words(QString::fromUtf8(tsv), 100, 100, 20.0, 1))
            lines << QStringLiteral("%1/%2/%3").arg(w.token).arg(w.block).arg(w.line);
        QCOMPARE(lines, QStringList({"Abstract/1/10001", "text/1/10001", "more/1/10002", "Keywords:/1/10003",
                                     "GLM/1/10003", "Introduction/2/10004"}));
    }

    // Words of a later pass join the first pass's line they stand on, or make a line of their own
    // after the line above them in their column; the result reads down the page.
    void words_are_set_in_the_page_lines()
    {
        // Each box is 0.04 wide and 0.01 high; the last three numbers are the block, line and word
        // as the pass gave them.
        const auto box = [](const char* token, double x0, double y0, qint64 block, qint64 line, qint64 word) {
            return OCRWordBox{x0, y0, x0 + 0.04, y0 + 0.01, QString::fromLatin1(token), block, line, word, 90};
        };
        // Two columns, left (x 0.1 to 0.4) read before right (x 0.6 to 0.9), as Tesseract reads them.
        const std::vector<OCRWordBox> words{
            box("left", 0.10, 0.10, 1, 1, 4), box("one", 0.15, 0.10, 1, 1, 5),
            box("left", 0.10, 0.20, 1, 2, 8), box("three", 0.15, 0.20, 1, 2, 9),
            box("right", 0.60, 0.10, 2, 3, 14), box("one", 0.65, 0.10, 2, 3, 15),
            box("right", 0.60, 0.20, 2, 4, 18),
            // The sparse pass: a word the first missed inside a line, a line it missed in the
            // right column, and one above every line.
            box("missed", 0.20, 0.101, 5, 10001, 3), box("two", 0.65, 0.15, 7, 10002, 9),
            box("right", 0.60, 0.151, 6, 10003, 6), box("title", 0.30, 0.02, 3, 10004, 1),
        };
        QStringList read;
        for (const OCRWordBox& w : set_words_in_page_lines(words))
            read << QStringLiteral("%1/%2/%3/%4").arg(w.token).arg(w.block).arg(w.line).arg(w.word);
        QCOMPARE(read, QStringList({"title/1/1/0", "left/1/2/1", "one/1/2/2", "missed/1/2/3", "left/1/3/4",
                                    "three/1/3/5", "right/2/4/6", "one/2/4/7", "right/2/5/8", "two/2/5/9",
                                    "right/2/6/10"}));
        QVERIFY(set_words_in_page_lines({}).empty());
    }

    void word_identity()
    {
        OCRWordBox a{0.1, 0.1, 0.2, 0.2, QStringLiteral("Word"), 1, 10001, 4, 80};
        OCRWordBox b = a;
        b.token = QStringLiteral("WORD");
        b.line = 1;
        OCRWordBox c = a;
        c.x1 = 0.20004; // rounds to the same edge
        c.line = 30001;
        OCRWordBox d = a;
        d.x1 = 0.2001;
        // a, b and c are one word: the case of the token is ignored and the edges are compared
        // after rounding, where 0.20004 becomes 0.2. An edge of 0.2001 still differs, so d stays.
        const auto out = dedupe_words({a, b, c, d});
        QCOMPARE(out.size(), size_t(2));
        QCOMPARE(out[0].line, 1);          // the earlier pass wins in the first place
        QCOMPARE(out[0].token, QStringLiteral("WORD"));
        QCOMPARE(out[1].x1, 0.2001);
    }

    // 80 characters are enough for the balanced profile to stop after its first pass; with 79 the
    // others follow.
    void balanced_text_passes_data()
    {
        QTest::addColumn<int>("pass0_chars");
        QTest::addColumn<QStringList>("passes");
        QTest::newRow("80 chars stop") << 80 << QStringList{"6"};
        QTest::newRow("79 chars go on") << 79 << QStringList{"6", "11", "3", "4"};
    }
    void balanced_text_passes()
    {
        QFETCH(int, pass0_chars);
        QFETCH(QStringList, passes);
        const StandIn tess(QDir(_root->path()).filePath(QStringLiteral("standin-balanced")));
        tess.write(QStringLiteral("out.6.txt"), chars(pass0_chars).toUtf8());
        // White space between the two parts shrinks to one blank, so this pass yields 30 + 1 + 60
        // = 91 characters. That is the longest text of the second row, yet pass 4 still runs after
        // it.
        tess.write(QStringLiteral("out.3.txt"), (chars(30) + QStringLiteral("  \n ") + chars(60)).toUtf8());
        const pdf::PdfPage page = scan_page();
        // The profile name is accepted with blanks around it and in any case.
        const PageOCRResult r = extract_page_ocr_text(&page, _scan, 0, QStringLiteral("en"), 3.1, QStringLiteral(" Balanced "));
        QCOMPARE(tess.passes(), passes);
        QCOMPARE(text::length(r.ocr_text), pass0_chars < 80 ? 91 : pass0_chars);
        // Detection said Latin; of its five models only eng and deu are installed.
        QCOMPARE(r.lang_string, QStringLiteral("eng+deu"));
    }

    void text_results_are_cached_unless_empty()
    {
        const StandIn tess(QDir(_root->path()).filePath(QStringLiteral("standin-cache")));
        const pdf::PdfPage page = scan_page();
        // Every pass fails: the empty result, nothing cached, so the next call runs again.
        for (const int psm : {6, 3, 11, 4})
            tess.write(QStringLiteral("fail.%1").arg(psm), "");
        PageOCRResult r = extract_page_ocr_text(&page, _scan, 0, {}, 3.1, QStringLiteral("full"));
        QVERIFY(r.ocr_text.isEmpty());
        QCOMPARE(tess.passes().size(), 4);
        tess.clear_log();
        for (const int psm : {6, 3, 11, 4})
            tess.remove(QStringLiteral("fail.%1").arg(psm));
        // The winner is the third pass to run, so taking the first text that is not empty would
        // fail here.
        tess.write(QStringLiteral("out.11.txt"), "the longest text wins here");
        tess.write(QStringLiteral("out.6.txt"), "short");
        r = extract_page_ocr_text(&page, _scan, 0, {}, 3.1, QStringLiteral("full"));
        QCOMPARE(r.ocr_text, QStringLiteral("the longest text wins here"));
        QCOMPARE(tess.passes(), (QStringList{"6", "3", "11", "4"}));
        // Cached now, in memory and on disk; another source language is another key.
        tess.clear_log();
        // The profile name is brought to one form before it enters the key; otherwise FULL would
        // miss the stored result.
        QCOMPARE(extract_page_ocr_text(&page, _scan, 0, {}, 3.1, QStringLiteral("FULL")).ocr_text, r.ocr_text);
        // Counts every call with a pass number, so it also shows that script detection was not run
        // again.
        QVERIFY(tess.calls().filter(QStringLiteral("--psm")).isEmpty());
        // Empties the memory and leaves the disk, so the next answer has to come from there. The
        // empty profile name in that call shares its key with the full profile.
        clear_ocr_analysis_cache(false);
        QCOMPARE(extract_page_ocr_text(&page, _scan, 0, {}, 3.1, {}).ocr_text, r.ocr_text);
        QVERIFY(tess.calls().filter(QStringLiteral("--psm")).isEmpty());
        extract_page_ocr_text(&page, _scan, 0, QStringLiteral("de"), 3.1, {});
        QCOMPARE(tess.passes().size(), 4);
        // Without a file path the page is recognised every time.
        tess.clear_log();
        // Without a path there is no key to store under: two calls, four passes each.
        extract_page_ocr_text(&page, std::nullopt, std::nullopt, {}, 3.1, {});
        extract_page_ocr_text(&page, std::nullopt, std::nullopt, {}, 3.1, {});
        QCOMPARE(tess.passes().size(), 8);
    }

    // A page nobody could read owes its answer; a page read that holds nothing does not.
    void recognition_that_never_ran_is_told_apart_data()
    {
        QTest::addColumn<bool>("words");
        QTest::addColumn<bool>("passes_fail");
        QTest::newRow("text, every pass fails") << false << true;
        QTest::newRow("text, read but empty") << false << false;
        QTest::newRow("words, every pass fails") << true << true;
        QTest::newRow("words, read but empty") << true << false;
    }
    void recognition_that_never_ran_is_told_apart()
    {
        QFETCH(bool, words);
        QFETCH(bool, passes_fail);
        const StandIn tess(QDir(_root->path()).filePath(QStringLiteral("standin-noread")));
        // Covers the passes of both profiles; the fast one uses 6 and 11 and ignores the other
        // files.
        for (const int psm : {6, 3, 11, 4}) {
            if (passes_fail)
                tess.write(QStringLiteral("fail.%1").arg(psm), "");
            else
                tess.write(QStringLiteral("out.%1.%2").arg(psm).arg(words ? QStringLiteral("tsv") : QStringLiteral("txt")),
                           words ? make_tsv({}) : QByteArray(" \n"));
        }
        const pdf::PdfPage page = scan_page();
        const PageOCRResult r = words ? extract_page_ocr_word_ratios(&page, _scan, 0, {}, 20.0, 3.1, QStringLiteral("viewer_fast"))
                                      : extract_page_ocr_text(&page, _scan, 0, {}, 3.1, QStringLiteral("balanced"));
        QVERIFY(r.ocr_text.isEmpty() && r.words.empty());
        // The two causes give equal empty results, and this flag is what separates them.
        QCOMPARE(r.no_pass_ran, passes_fail);
        // The language choice is there either way: it alone cannot tell the two apart.
        QCOMPARE(r.lang_string, QStringLiteral("eng+deu"));
    }

    // The answer is taken from the Rotate line, not from the orientation line, which names the
    // opposite turn for sideways pages.
    void orientation_report_data()
    {
        QTest::addColumn<QString>("report");
        QTest::addColumn<int>("rotate");
        const QString report = QStringLiteral("Page number: 0\nOrientation in degrees: %1\nRotate: %2\n"
                                              "Orientation confidence: %3\nScript: Latin\nScript confidence: 13.33\n");
        QTest::newRow("sideways") << report.arg(90).arg(270).arg(6.44) << 270;
        QTest::newRow("upside down") << report.arg(180).arg(180).arg(6.81) << 180;
        QTest::newRow("other side") << report.arg(270).arg(90).arg(7.6) << 90;
        QTest::newRow("upright") << report.arg(0).arg(0).arg(7.32) << 0;
        // A confidence of 1.2 is too low to act on, while 6.44 is enough. Leaving the page as it
        // is counts as the careful answer, also when the confidence line is missing.
        QTest::newRow("too unsure to turn") << report.arg(90).arg(270).arg(1.2) << 0;
        QTest::newRow("not a quarter turn") << report.arg(45).arg(315).arg(9) << 0;
        QTest::newRow("no confidence") << QStringLiteral("Rotate: 90\nScript: Latin\n") << 0;
        QTest::newRow("nothing") << QString() << 0;
    }
    void orientation_report()
    {
        QFETCH(QString, report);
        QFETCH(int, rotate);
        QCOMPARE(parse_osd_rotation(report), rotate);
    }

    // A mark found in the turned image, mapped back, lands where it was drawn.
    void turned_boxes_map_back_onto_the_page()
    {
        // Width and height differ, as do the two resolutions, so a turn that forgets to swap them
        // shows up.
        QImage image(40, 20, QImage::Format_RGB888);
        image.fill(Qt::white);
        image.setDotsPerMeterX(3000);
        image.setDotsPerMeterY(6000);
        // The mark is off centre and not square, so a mapping in the wrong direction or mirrored
        // puts it elsewhere.
        const QRect mark(5, 3, 10, 5);
        // The painter is a temporary and ends with this statement, so the drawing is finished
        // before the image is read.
        QPainter(&image).fillRect(mark, Qt::black);
        for (const int turn : {0, 90, 180, 270}) {
            const QImage turned = rotated_upright(image, turn);
            QCOMPARE(turned.size(), turn % 180 ? image.size().transposed() : image.size());
            QCOMPARE(turned.dotsPerMeterX(), turn % 180 ? 6000 : 3000);
            // Starts as a null rectangle and grows by each dark pixel to the box around the mark.
            QRect found;
            for (int y = 0; y < turned.height(); ++y)
                for (int x = 0; x < turned.width(); ++x)
                    if (qGray(turned.pixel(x, y)) < 128)
                        found |= QRect(x, y, 1, 1);
            OCRWordBox box;
            box.x0 = double(found.left()) / turned.width();
            // QRect::right() is the last column inside the rectangle, so one is added to get the
            // outer edge. The same goes for bottom() below.
            box.x1 = double(found.right() + 1) / turned.width();
            box.y0 = double(found.top()) / turned.height();
            box.y1 = double(found.bottom() + 1) / turned.height();
            map_box_from_rotated(box, turn);
            // The ratios are multiplied by the size of the unturned image, 40 by 20, for every
            // turn: after the mapping the box belongs to the page again.
            QCOMPARE(QRectF(box.x0 * 40, box.y0 * 20, (box.x1 - box.x0) * 40, (box.y1 - box.y0) * 20), QRectF(mark));
        }
    }

    void hanging_pass_is_killed_and_skipped()
    {
        // The hanging pass sleeps an hour: only a kill lets this test end.
        const StandIn tess(QDir(_root->path()).filePath(QStringLiteral("standin-hang")));
        tess.write(QStringLiteral("sleep.6"), "3600");
        tess.write(QStringLiteral("out.11.txt"), chars(90).toUtf8());
        const pdf::PdfPage page = scan_page();
        QElapsedTimer clock;
        clock.start();
        const PageOCRResult r = extract_page_ocr_text(&page, _scan, 0, {}, 3.1, QStringLiteral("balanced"));
        // The pass must have been given at least 8 seconds; ending sooner would mean slow pages
        // are cut off early.
        QVERIFY2(clock.elapsed() >= 8000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(text::length(r.ocr_text), 90);
        // The killed pass counts as one without text. Pass 11 then gives 90 characters, past the
        // limit of 80, so nothing more is started.
        QCOMPARE(tess.passes(), (QStringList{"6", "11"}));
        // Signal 0 sends nothing and just tests whether the process exists. A child that was
        // killed but not waited for would still be found, so -1 shows that it was collected too.
        QCOMPARE(::kill(static_cast<pid_t>(tess.pid_of(6)), 0), -1);
    }

    void cancel_ends_the_child_and_caches_nothing()
    {
        const StandIn tess(QDir(_root->path()).filePath(QStringLiteral("standin-cancel")));
        tess.write(QStringLiteral("sleep.6"), "3600");
        // A later pass has its text ready; if the cancel stopped just the running pass, this text
        // would turn up in the result.
        tess.write(QStringLiteral("out.3.txt"), "text that must not be cached");
        const pdf::PdfPage page = scan_page();
        const QString pid_file = QDir(tess.control).filePath(QStringLiteral("pid.6"));
        for (const bool words : {false, true}) {
            tess.clear_log();
            // The pid file of the first round would otherwise start the clock before the pass of
            // the second round is running.
            QFile::remove(pid_file);
            QElapsedTimer clock;
            clock.start();
            qint64 pass_started = -1;
            // Answers true 200 ms into the hanging pass.
            const OcrCancel cancel = [&] {
                // The time counts from the moment the script has written its pid. Until then the
                // answer is no, so neither the rendering nor the script detection is cancelled.
                if (pass_started < 0 && QFile::exists(pid_file))
                    pass_started = clock.elapsed();
                return pass_started >= 0 && clock.elapsed() - pass_started > 200;
            };
            const PageOCRResult r =
                words ? extract_page_ocr_word_ratios(&page, _scan, 0, {}, 20.0, 3.1, QStringLiteral("full"), cancel)
                      : extract_page_ocr_text(&page, _scan, 0, {}, 3.1, QStringLiteral("full"), cancel);
            QVERIFY(pass_started >= 0);
            // A cancelled call returns a blank result, without even the language choice, unlike a
            // call whose passes all failed.
            QVERIFY(r.ocr_text.isEmpty() && r.words.empty() && r.lang_string.isEmpty() && r.fallback_used);
            QCOMPARE(tess.passes(), QStringList{"6"}); // no further pass started
            QCOMPARE(::kill(static_cast<pid_t>(tess.pid_of(6)), 0), -1);
        }
        QVERIFY(!get_cached_page_ocr_word_ratios(_scan, 0));
        tess.remove(QStringLiteral("sleep.6"));
        tess.clear_log();
        // Same key as the cancelled text call. Four passes show that nothing was stored under it.
        extract_page_ocr_text(&page, _scan, 0, {}, 3.1, QStringLiteral("full"));
        QCOMPARE(tess.passes().size(), 4);
    }

    void close_sequence_ends_running_children()
    {
        const StandIn tess(QDir(_root->path()).filePath(QStringLiteral("standin-close")));
        tess.write(QStringLiteral("sleep.6"), "3600");
        tess.write(QStringLiteral("out.3.tsv"), make_tsv({{"after", 90, 10, 10, 20, 10}}));
        std::atomic<int> signalled = 0;
        const QString pid_file = QDir(tess.control).filePath(QStringLiteral("pid.6"));
        // The recognition call blocks this thread, so the children have to be ended from another
        // one.
        std::unique_ptr<QThread> closer(QThread::create([&] {
            QElapsedTimer wait;
            wait.start();
            // Gives up after 20 seconds, so the thread ends even if the pass never starts.
            while (!QFile::exists(pid_file) && wait.elapsed() < 20000)
                QThread::msleep(20);
            QThread::msleep(200);
            signalled = terminate_running_tesseract_children();
        }));
        closer->start();
        const pdf::PdfPage page = scan_page();
        const PageOCRResult r = extract_page_ocr_word_ratios(&page, _scan, 0, {}, 20.0, 3.1, QStringLiteral("full"));
        // The thread writes to locals of this function, so it must have ended before they are read
        // or go out of scope.
        closer->wait();
        // One child was running, the hanging pass; script detection had already finished.
        QCOMPARE(signalled.load(), 1);
        // The ended pass failed; the later passes still ran.
        QCOMPARE(r.words.size(), size_t(1));
        // Lines of a later pass carry larger numbers as parsed; in the finished result they are
        // counted from 1 again.
        QCOMPARE(r.words[0].line, 1); // the only line of the page
    }

    // A single pass is enough when it brings both enough confident words and a large enough share
    // of them. 16 of 30 is 53.3 % and too little, 17 of 30 is 56.7 % and enough. 23 words are too
    // few although all are confident, 24 suffice.
    void viewer_fast_fallback_pass_data()
    {
        QTest::addColumn<int>("distinct");
        QTest::addColumn<int>("confident");
        QTest::addColumn<bool>("second_pass");
        QTest::newRow("30 words, 16 confident (53 %)") << 30 << 16 << true;
        QTest::newRow("30 words, 17 confident (57 %)") << 30 << 17 << false;
        QTest::newRow("23 confident words") << 23 << 23 << true;
        QTest::newRow("24 confident words") << 24 << 24 << false;
    }
    void viewer_fast_fallback_pass()
    {
        QFETCH(int, distinct);
        QFETCH(int, confident);
        QFETCH(bool, second_pass);
        const StandIn tess(QDir(_root->path()).filePath(QStringLiteral("standin-fast")));
        std::vector<TsvWord> rows;
        // A confidence of 30 is over the accepted minimum of 20, so these words are kept in the
        // result and lower the share of confident ones.
        for (int i = 0; i < distinct; ++i)
            rows.push_back({QStringLiteral("w%1").arg(i), i < confident ? 90.0 : 30.0, 10 * i, 5, 8, 8});
        // Must not be counted as a new word: it would lift the row with 23 confident words to 24
        // and the second pass would be left out.
        rows.push_back({QStringLiteral("W0"), 95, 0, 5, 8, 8}); // the same word again, other case
        tess.write(QStringLiteral("out.6.tsv"), make_tsv(rows));
        tess.write(QStringLiteral("out.11.tsv"), make_tsv({{"w0", 99, 0, 5, 8, 8}, {"extra", 99, 500, 5, 8, 8}}));
        const pdf::PdfPage page = scan_page();
        const PageOCRResult r =
            extract_page_ocr_word_ratios(&page, _scan, 0, {}, 20.0, 2.0, QStringLiteral(" Viewer_Fast"));
        QCOMPARE(tess.passes(), second_pass ? QStringList({"6", "11"}) : QStringList({"6"}));
        // Of the two words of the sparse pass "w0" is known already, so only "extra" is added.
        QCOMPARE(r.words.size(), size_t(distinct + (second_pass ? 1 : 0)));
        // The first reading stays, although the repeated one has the higher confidence, 95 against
        // 90.
        QCOMPARE(r.words[0].token, QStringLiteral("w0"));
        QCOMPARE(r.words[0].line, 1);
        // The sparse pass's word stands on the first pass's row, far to its right: a line of its
        // own, read after it.
        if (second_pass)
            QCOMPARE(std::pair(r.words.back().token, r.words.back().line), std::pair(QStringLiteral("extra"), qint64(2)));
    }

    void second_reading_of_a_word_counts_once()
    {
        struct Case {
            const char* name;
            std::vector<TsvWord> first;  // psm 6
            std::vector<TsvWord> second; // the sparse-text pass, psm 11
            QStringList kept;            // token/line
        };
        // The scanned page renders at 400 x 105 px.
        const TsvWord word{"Passage", 90, 20, 20, 60, 12};
        // Two readings are one word when the text agrees, ignoring case, and the boxes largely
        // coincide. Moved by 1 px they share 59 of 60 px in width. The taller box, y 10 to 42, has
        // the same centre at 26. Moved by 40 px they share just 20 of 60 and both stay. In the
        // last case the second pass lists the words in the opposite order, so they have to be
        // paired by place and not by position in the list.
        const std::vector<Case> cases = {
            {"1 px apart, the later reading more confident",
             {word}, {{"Passage", 99, 21, 21, 60, 12}}, {"Passage/1"}},
            {"1 px apart in another case", {word}, {{"PASSAGE", 90, 21, 19, 60, 12}}, {"Passage/1"}},
            {"a taller box around the same centre", {word}, {{"Passage", 90, 20, 10, 60, 32}}, {"Passage/1"}},
            {"other text at the same place",
             {word}, {{"Message", 90, 21, 21, 60, 12}}, {"Passage/1", "Message/1"}},
            {"the same text elsewhere", {word}, {{"Passage", 90, 20, 70, 60, 12}}, {"Passage/1", "Passage/2"}},
            {"the same text, barely overlapping",
             {word}, {{"Passage", 90, 60, 20, 60, 12}}, {"Passage/1", "Passage/1"}},
            {"a word twice on the page, both read again",
             {word, {"Passage", 90, 20, 70, 60, 12}},
             {{"Passage", 90, 21, 71, 60, 12}, {"Passage", 90, 19, 21, 60, 12}},
             {"Passage/1", "Passage/1"}},
        };
        const StandIn tess(QDir(_root->path()).filePath(QStringLiteral("standin-twice")));
        const pdf::PdfPage page = scan_page();
        for (const Case& c : cases) {
            // All cases use the same file, page, scale and profile, so without this the first
            // case's result would answer for the others.
            clear_ocr_analysis_cache(true);
            tess.write(QStringLiteral("out.6.tsv"), make_tsv(c.first));
            tess.write(QStringLiteral("out.11.tsv"), make_tsv(c.second));
            const PageOCRResult r =
                extract_page_ocr_word_ratios(&page, _scan, 0, {}, 20.0, 2.0, QStringLiteral("viewer_fast"));
            QStringList kept;
            for (const OCRWordBox& w : r.words)
                kept << QStringLiteral("%1/%2").arg(w.token).arg(w.line);
            // Names the case in the failure message, since the cases are a loop here and not data
            // rows.
            QVERIFY2(kept == c.kept, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.name), kept.join(u' '))));
            if (kept.size() == 1)
                QCOMPARE(r.words[0].confidence, 90.0); // the first pass's reading, box and all
        }

        // The four passes of the full profile are joined the same way.
        clear_ocr_analysis_cache(true);
        // The four readings differ by a pixel or in case. Each has to be recognised as the word
        // already held, whichever pass it comes from.
        tess.write(QStringLiteral("out.6.tsv"), make_tsv({word}));
        tess.write(QStringLiteral("out.3.tsv"), make_tsv({{"Passage", 90, 21, 20, 60, 12}}));
        tess.write(QStringLiteral("out.11.tsv"), make_tsv({{"passage", 90, 20, 21, 60, 12}}));
        tess.write(QStringLiteral("out.4.tsv"), make_tsv({{"Passage", 90, 19, 19, 61, 13}}));
        const PageOCRResult full = extract_page_ocr_word_ratios(&page, _scan, 0, {}, 20.0, 2.0, QStringLiteral("full"));
        QCOMPARE(full.words.size(), size_t(1));
        QCOMPARE(full.words[0].line, 1);
    }

    void word_results_and_the_cached_look_up()
    {
        const StandIn tess(QDir(_root->path()).filePath(QStringLiteral("standin-words")));
        // A copy of its own, because its file time is changed at the end and the shared page must
        // keep its time. An older copy is removed first, as QFile::copy does not overwrite.
        const QString copy = QDir(_root->path()).filePath(QStringLiteral("words.pdf"));
        QFile::remove(copy);
        QVERIFY(QFile::copy(_scan, copy));
        const pdf::PdfPage page = pdf::PdfDocument::open(copy).page(0);

        // Every pass fails: returned, not cached.
        for (const int psm : {6, 11})
            tess.write(QStringLiteral("fail.%1").arg(psm), "");
        QVERIFY(extract_page_ocr_word_ratios(&page, copy, 0, {}, 20.0, 3.1, QStringLiteral("viewer_fast")).words.empty());
        QVERIFY(!get_cached_page_ocr_word_ratios(copy, 0));
        // A TSV request answered with a .txt file (no configs/ folder) is a failed pass too.
        for (const int psm : {6, 11})
            tess.remove(QStringLiteral("fail.%1").arg(psm));
        tess.write(QStringLiteral("txtonly"), "");
        QVERIFY(extract_page_ocr_word_ratios(&page, copy, 0, {}, 20.0, 3.1, QStringLiteral("viewer_fast")).words.empty());
        QVERIFY(!get_cached_page_ocr_word_ratios(copy, 0));
        tess.remove(QStringLiteral("txtonly"));

        // Passes that ran and found nothing: cached in memory (not on disk), Tesseract not run again.
        tess.write(QStringLiteral("out.6.tsv"), make_tsv({}));
        tess.write(QStringLiteral("out.11.tsv"), make_tsv({}));
        tess.clear_log();
        QVERIFY(extract_page_ocr_word_ratios(&page, copy, 0, {}, 20.0, 3.1, QStringLiteral("viewer_fast")).words.empty());
        QCOMPARE(tess.passes().size(), 2);
        // 3.104 finds the result stored for 3.1, while 3.11 further down does not: scales that
        // agree to two decimals share a key.
        extract_page_ocr_word_ratios(&page, copy, 0, {}, 20.0, 3.104, QStringLiteral("viewer_fast"));
        QCOMPARE(tess.passes().size(), 2);
        // An empty word list is still an answer here, unlike the missing value after the failed
        // passes above.
        QVERIFY(get_cached_page_ocr_word_ratios(copy, 0).has_value());

        // Another scale is another key; the cached look-up answers the most recent for the page.
        tess.write(QStringLiteral("out.6.tsv"), make_tsv({{"found", 90, 10, 10, 20, 10}}));
        // Runs the passes again under the new key, then the look-up without a scale has to prefer
        // this result to the older empty one.
        const PageOCRResult r = extract_page_ocr_word_ratios(&page, copy, 0, {}, 20.0, 3.11, QStringLiteral("viewer_fast"));
        QCOMPARE(r.words.size(), size_t(1));
        QCOMPARE(get_cached_page_ocr_word_ratios(copy, 0)->words.size(), size_t(1));
        QVERIFY(!get_cached_page_ocr_word_ratios(copy, 1));
        // Printed-page detection sees it through its interface.
        install_page_ocr_services();
        const auto seen = cached_page_ocr_words(copy, 0);
        QVERIFY(seen && seen->words.size() == 1 && seen->words[0].token == QStringLiteral("found"));

        // Once the file's time changes nothing is answered, though the old results stay cached.
        QFile f(copy);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // Two hours back, so the check has to notice any difference in the time and not just a
        // newer file. setFileTime needs the file to be open.
        QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-7200), QFileDevice::FileModificationTime));
        f.close();
        QVERIFY(!get_cached_page_ocr_word_ratios(copy, 0));
        QVERIFY(!cached_page_ocr_words(copy, 0));
        // The installed source is shared by the whole program; it is taken out so that later tests
        // do not meet it.
        set_cached_ocr_word_source(nullptr);
    }

    // The choice is stored for the page before the installed models are applied, so one detection
    // can serve calls with different model lists.
    void language_choice_is_cached_per_page()
    {
        const StandIn tess(QDir(_root->path()).filePath(QStringLiteral("standin-langs")));
        tess.write(QStringLiteral("out.0.osd"), "Script: Japanese\nScript confidence: 7.5\n");
        const pdf::PdfPage page = scan_page();
        const OCRLanguageSelection first = detect_page_langs(&page, _scan, 0, QStringLiteral("de"));
        QCOMPARE(first.detected_scripts, (QStringList{"japanese", "han"}));
        // The detected script gives jpn and chi_sim, and the source language adds deu. No list of
        // installed models is passed, so nothing is filtered out.
        QCOMPARE(first.lang_string, QStringLiteral("jpn+chi_sim+deu"));
        // Index 2 is the Japanese score, set from script detection as the page has no native text;
        // index 5 is the confidence the report gave.
        QCOMPARE(first.confidence_summary[2].second, 0.55);
        QCOMPARE(first.confidence_summary[5].second, 7.5);
        // A second call with another source language gets the first choice, filtered afresh.
        const OCRLanguageSelection second =
            detect_page_langs(&page, _scan, 0, QStringLiteral("en"), QStringList{"eng", "osd"});
        // None of the stored jpn, chi_sim and deu is in the list, so eng stands in from the
        // fall-back order.
        QCOMPARE(second.lang_string, QStringLiteral("eng"));
        QVERIFY(second.fallback_used);
        QCOMPARE(tess.calls().filter(QStringLiteral("-l osd")).size(), 1);
        // Without a path nothing is cached: detection runs every time.
        detect_page_langs(&page);
        detect_page_langs(&page);
        // One run from the cached part of the test and two from the calls without a path.
        QCOMPARE(tess.calls().filter(QStringLiteral("-l osd")).size(), 3);
    }

    // With Debian's tesseract (eng, deu, tur, osd installed).
    void real_tesseract_reads_english_and_german()
    {
        if (!QFileInfo::exists(QStringLiteral("/usr/bin/tesseract")))
            QSKIP("tesseract is not installed");
        // Forgets what was found out about the command before, so the installed one is looked up
        // afresh.
        reset_tesseract_runtime_cache();
        const QString english = QDir(_root->path()).filePath(QStringLiteral("english.pdf"));
        const auto drawn = make_scanned_pdf(english, {QStringLiteral("Reading scanned pages"), QStringLiteral("with Tesseract works")});
        const pdf::PdfPage page = pdf::PdfDocument::open(english).page(0);
        const PageOCRResult text = extract_page_ocr_text(&page, english, 0, QStringLiteral("en"), 3.1, QStringLiteral("balanced"));
        QVERIFY2(text.ocr_text.contains(QStringLiteral("scanned pages")), qPrintable(text.ocr_text));
        QVERIFY(text.selected_models.contains(QStringLiteral("eng")));

        const PageOCRResult words =
            extract_page_ocr_word_ratios(&page, english, 0, QStringLiteral("en"), 20.0, 3.1, QStringLiteral("viewer_fast"));
        const int matched = words_read_in_place(words.words, drawn, 0.01);
        // Five of the six drawn words must be found, which leaves room for one misreading. A
        // misplaced word gives -1 and fails here as well.
        QVERIFY2(matched >= 5, qPrintable(QString::number(matched)));

        const QString german = QDir(_root->path()).filePath(QStringLiteral("german.pdf"));
        // Umlauts and ß are what the German model has to contribute.
        make_scanned_pdf(german, {QStringLiteral("Grüße aus München"), QStringLiteral("für Übungen")});
        const pdf::PdfPage de_page = pdf::PdfDocument::open(german).page(0);
        const PageOCRResult de = extract_page_ocr_text(&de_page, german, 0, QStringLiteral("de"), 3.1, QStringLiteral("balanced"));
        QVERIFY2(de.ocr_text.contains(QStringLiteral("München")) && de.ocr_text.contains(QStringLiteral("Grüße")),
                 qPrintable(de.ocr_text));
        QVERIFY(de.selected_models.contains(QStringLiteral("deu")));
    }

    // Scans fed in sideways or upside down read as upright text, with boxes on the page as shown.
    void real_tesseract_reads_turned_scans_data()
    {
        QTest::addColumn<int>("turn");
        QTest::newRow("90") << 90;
        QTest::newRow("180") << 180;
    }
    // The words are compared with where they were drawn on the page as shown, so the boxes must
    // have been mapped back after the image was turned for reading.
    void real_tesseract_reads_turned_scans()
    {
        QFETCH(int, turn);
        if (!QFileInfo::exists(QStringLiteral("/usr/bin/tesseract")))
            QSKIP("tesseract is not installed");
        reset_tesseract_runtime_cache();
        const QString path = QDir(_root->path()).filePath(QStringLiteral("turned%1.pdf").arg(turn));
        const auto drawn = make_scanned_pdf(path, {QStringLiteral("Reading scanned pages"), QStringLiteral("with Tesseract works"),
                                                   QStringLiteral("even when turned around")},
                                            300, QStringLiteral("DejaVu Sans"), 16, 150, turn);
        const pdf::PdfPage page = pdf::PdfDocument::open(path).page(0);
        const PageOCRResult words =
            extract_page_ocr_word_ratios(&page, path, 0, QStringLiteral("en"), 20.0, 2.2, QStringLiteral("viewer_fast"));
        const int matched = words_read_in_place(words.words, drawn, 0.02);
        // Six of the ten drawn words are enough, and the tolerance is twice that of the upright
        // page.
        QVERIFY2(matched >= 6, qPrintable(QString::number(matched)));
        const PageOCRResult text = extract_page_ocr_text(&page, path, 0, QStringLiteral("en"), 2.2, QStringLiteral("balanced"));
        QVERIFY2(text.ocr_text.contains(QStringLiteral("scanned pages")), qPrintable(text.ocr_text));
    }

    // The pages are pure images, so the script can come from Tesseract's detection alone. Each row
    // names a font that has the letters it needs.
    void real_tesseract_detects_scripts_without_native_text_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("script");
        QTest::newRow("cyrillic") << QStringList{QStringLiteral("Съешь же ещё этих мягких"),
                                                 QStringLiteral("французских булок да выпей чаю"),
                                                 QStringLiteral("Широкая электрификация южных")}
                                  << QStringLiteral("DejaVu Sans") << QStringLiteral("cyrillic");
        QTest::newRow("japanese") << QStringList{QStringLiteral("これは日本語の文章です。"),
                                                 QStringLiteral("ひらがなとカタカナと漢字を使います。"),
                                                 QStringLiteral("今日はとても良い天気ですね。")}
                                  << QStringLiteral("Noto Sans CJK JP") << QStringLiteral("japanese");
    }
    void real_tesseract_detects_scripts_without_native_text()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, family);
        QFETCH(QString, script);
        if (!QFileInfo::exists(QStringLiteral("/usr/bin/tesseract")))
            QSKIP("tesseract is not installed");
        reset_tesseract_runtime_cache();
        const QString path = QDir(_root->path()).filePath(script + QStringLiteral(".pdf"));
        make_scanned_pdf(path, lines, 420, family, 20);
        const pdf::PdfPage page = pdf::PdfDocument::open(path).page(0);
        const QStringList installed = list_installed_models();
        // Detection works with the osd model; without it the checks below could not hold.
        QVERIFY(installed.contains(QStringLiteral("osd")));
        const OCRLanguageSelection s = detect_page_langs(&page, path, 0, {}, installed);
        QVERIFY2(s.detected_scripts.contains(script), qPrintable(s.detected_scripts.join(',')));
        // rus, jpn and chi_sim are not installed: installed models stand in.
        QVERIFY(s.fallback_used);
        // The installed models in fall-back order; osd is installed too but is left out because
        // real language models are there.
        QCOMPARE(s.lang_string, QStringLiteral("eng+tur+deu"));
        QVERIFY(s.confidence_summary[5].second > 0);
    }
};

int main(int argc, char** argv)
{
    // Lets the tests run without a display, unless the caller has chosen a platform. It must be
    // set before the application object is made, which reads it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The scanned test pages are drawn with fonts, and Qt needs a QGuiApplication for that.
    QGuiApplication app(argc, argv);
    TestOcrCore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_ocr_core.moc"
