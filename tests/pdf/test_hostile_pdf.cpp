#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"
#include "support/poster_fixtures.h"
#include "support/process_memory.h"
#include "support/raw_pdf.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include <malloc.h>
#include <time.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace velmoran::pdf;

namespace {

using velmoran::test::pdf_from_objects;

// The runs over a page a test tries: the look at its inline pictures, its drawing, its text.
enum RunKind { LOOK, DRAWING, TEXT };

// The clock the files' page accounts age by, moved only by the tests.
std::atomic<qint64> g_account_now{1'000'000};

QByteArray ref(qsizetype number)
{
    return QByteArray::number(number) + " 0 R";
}

// Catalog (1, with `catalog_extra`), page tree (2), one page (3) with `page_extra`; further
// objects from 4 on.
QList<QByteArray> one_page_document(const QByteArray& catalog_extra = {}, const QByteArray& page_extra = {},
                                    const char* media_box = "[0 0 200 200]")
{
    return {"<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox " + QByteArray(media_box) + " " + page_extra + " >>"};
}

// An outline whose entries nest `depth` levels, one entry per level.
QByteArray nested_outline(int depth)
{
    QList<QByteArray> objects = one_page_document("/Outlines 4 0 R");
    objects << "<< /Type /Outlines /First 5 0 R /Last 5 0 R /Count " + QByteArray::number(depth) + " >>";
    for (int level = 1; level <= depth; ++level) {
        const qsizetype self = objects.size() + 1;
        const QByteArray parent = level == 1 ? QByteArray("4 0 R") : ref(self - 1);
        QByteArray entry = "<< /Title (L" + QByteArray::number(level) + ") /Parent " + parent + " /Dest [3 0 R /Fit]";
        if (level < depth)
            entry += " /First " + ref(self + 1) + " /Last " + ref(self + 1) + " /Count 1";
        objects << entry + " >>";
    }
    return pdf_from_objects(objects);
}

// Forms that each draw the next form twice, `levels` deep, down to one filled square: 2^levels
// squares from a file of a few kilobytes.
QByteArray doubling_forms(int levels)
{
    QList<QByteArray> objects = one_page_document({}, "/Resources << /XObject << /F0 4 0 R >> >> /Contents " + ref(5 + levels));
    for (int level = 0; level < levels; ++level) {
        const QByteArray next = ref(objects.size() + 2);
        const QByteArray content = "q /A Do Q q /B Do Q";
        objects << "<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] /Resources << /XObject << /A " + next + " /B "
                       + next + " >> >> /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content
                       + "\nendstream";
    }
    const QByteArray square = "0 0 1 1 re f";
    objects << "<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] /Length " + QByteArray::number(square.size())
                   + " >>\nstream\n" + square + "\nendstream";
    const QByteArray page_content = "/F0 Do";
    objects << "<< /Length " + QByteArray::number(page_content.size()) + " >>\nstream\n" + page_content + "\nendstream";
    return pdf_from_objects(objects);
}

// A document memory budget of `bytes` and a page time budget long enough for any drawing here,
// until the scope ends.
struct LoweredBudgets {
    qint64 usual_memory = document_memory_budget();
    std::chrono::milliseconds usual_time = page_time_budget();
    explicit LoweredBudgets(qint64 bytes)
    {
        set_document_memory_budget(bytes);
        set_page_time_budget(std::chrono::milliseconds(120000));
    }
    ~LoweredBudgets()
    {
        set_document_memory_budget(usual_memory);
        set_page_time_budget(usual_time);
    }
    LoweredBudgets(const LoweredBudgets&) = delete;
    LoweredBudgets& operator=(const LoweredBudgets&) = delete;
};

// The words a page may hold raised past anything the doubling forms rain down before their time
// or memory stops them, until the scope ends: the tests of those stops see them, not the text
// budget's.
struct UnboundedText {
    qint64 usual = page_text_memory_budget();
    UnboundedText() { set_page_text_memory_budget(qint64(1) << 50); }
    ~UnboundedText() { set_page_text_memory_budget(usual); }
    UnboundedText(const UnboundedText&) = delete;
    UnboundedText& operator=(const UnboundedText&) = delete;
};

// What a run in a child process reports: how far its resident memory rose above where it stood
// when the run began, and what the run found.
struct ChildRun {
    qint64 peak_rise_kb = -1;
    bool read = false;
    bool image_drawn = false;
    int pages = -1;
    qint64 cpu_us[2] = {}; // processor time of the calling thread, for what the run measures
    qint64 held_rise = 0;  // bytes the allocator handed out and did not have back, over what the run measures
    char failure[256] = {};
};

qint64 thread_cpu_us()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// The bytes the process's allocator has handed out and not had back.
std::size_t held_bytes()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The message of the PdfError that `work` throws, or "drawn" when it throws none.
QString message_of(const std::function<void()>& work)
{
    try {
        work();
    } catch (const PdfError& failure) {
        return failure.message();
    }
    return QStringLiteral("drawn");
}

// How a drawing known to run out of `ms` at its scale or a smaller one is refused at once.
QString drawn_out_of_time_before(qint64 ms)
{
    return QStringLiteral("Drawing the page took more than %1 ms at this size or a smaller one before, so it was not "
                          "drawn again")
        .arg(ms);
}

// Runs `work` in a forked child, whose peak resident size starts from its size at the fork.
ChildRun run_in_child(const std::function<void(ChildRun&)>& work)
{
    int channel[2];
    if (::pipe(channel) != 0)
        qFatal("no pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ChildRun run;
        // Writing 5 resets the peak to the present size.
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        clear.close();
        const qint64 start = velmoran::test::process_status_kb("VmRSS:");
        try {
            work(run);
        } catch (const std::exception& failure) {
            std::strncpy(run.failure, failure.what(), sizeof(run.failure) - 1);
        }
        run.peak_rise_kb = velmoran::test::process_status_kb("VmHWM:") - start;
        const ssize_t written = ::write(channel[1], &run, sizeof(run));
        ::_exit(written == ssize_t(sizeof(run)) ? 0 : 1);
    }
    ::close(channel[1]);
    ChildRun run;
    std::strcpy(run.failure, "the child reported nothing");
    ChildRun reported;
    if (::read(channel[0], &reported, sizeof(reported)) == ssize_t(sizeof(reported)))
        run = reported;
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return run;
}

} // namespace

// Files built to make the PDF layer loop, recurse or allocate without end: each must come back
// quickly with the answer a sound reading gives.
class TestHostilePdf : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    int _count = 0;

    // The path of a new file holding `bytes`; empty when it cannot be written.
    QString written(const QByteArray& bytes)
    {
        const QString path = _dir.filePath(QStringLiteral("hostile%1.pdf").arg(++_count));
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() ? path : QString();
    }

    PdfDocument open_bytes(const QByteArray& bytes, bool as_claimed = false)
    {
        const QString path = written(bytes);
        if (path.isEmpty())
            qFatal("cannot write a file of %lld bytes", qint64(bytes.size()));
        return as_claimed ? PdfDocument::open_as_claimed(path) : PdfDocument::open(path);
    }

private Q_SLOTS:
    // A page run on a busy machine takes longer than its budget on the wall clock: on the real
    // clock the stops of a test's first pages could leave the file's account before its later
    // pages run, and the test would see what the machine's speed allowed.
    void initTestCase()
    {
        set_page_account_clock([] { return g_account_now.load(); });
    }
    void cleanupTestCase()
    {
        set_page_account_clock({});
    }

    // A number tree whose /Kids name the same node twice at each of 40 levels is read node by
    // node, not path by path (2^40 paths); the rules read stop at the page count plus one.
    void page_label_trees_are_read_once_per_node_and_bounded()
    {
        QList<QByteArray> objects = one_page_document("/PageLabels 4 0 R");
        constexpr int levels = 40;
        for (int level = 0; level < levels; ++level) {
            const qsizetype next = objects.size() + 2;
            objects << "<< /Kids [" + ref(next) + " " + ref(next) + "] >>";
        }
        objects << "<< /Nums [0 << /S /r /St 4 >>] >>";
        const PdfDocument shared = open_bytes(pdf_from_objects(objects));
        QCOMPARE(shared.page_label_rules(), (std::vector<PageLabelRule>{{0, QString(), QStringLiteral("r"), 4}}));
        QCOMPARE(shared.page_label(0), QStringLiteral("iv"));

        // A loop back to the root, and a leaf of 5000 rules for one page.
        objects = one_page_document("/PageLabels 4 0 R");
        objects << "<< /Kids [5 0 R 4 0 R] >>";
        QByteArray nums;
        for (int i = 0; i < 5000; ++i)
            nums += QByteArray::number(i) + " << /P (p" + QByteArray::number(i) + "-) >> ";
        objects << "<< /Kids [4 0 R 5 0 R] /Nums [" + nums + "] >>";
        const PdfDocument looping = open_bytes(pdf_from_objects(objects));
        const std::vector<PageLabelRule> rules = looping.page_label_rules();
        QCOMPARE(int(rules.size()), 2);
        QCOMPARE(looping.page_label(0), QStringLiteral("p0-"));

        // Deeper than any real tree: the rules below the bound are not read, the document opens.
        objects = one_page_document("/PageLabels 4 0 R");
        for (int level = 0; level < 100; ++level)
            objects << "<< /Kids [" + ref(objects.size() + 2) + "] >>";
        objects << "<< /Nums [0 << /S /D >>] >>";
        QVERIFY(open_bytes(pdf_from_objects(objects)).page_label_rules().empty());
    }

    // Forms that each draw the next form twice, 30 levels down to one image: 2^30 paths, one image.
    void shared_forms_are_walked_once_in_the_image_list()
    {
        QList<QByteArray> objects = one_page_document({}, "/Resources << /XObject << /F0 4 0 R >> >>");
        constexpr int levels = 30;
        for (int level = 0; level < levels; ++level) {
            const QByteArray next = ref(objects.size() + 2);
            objects << "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /A " + next
                           + " /B " + next + " >> >> /Length 0 >>\nstream\n\nendstream";
        }
        objects << "<< /Type /XObject /Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceGray "
                   "/BitsPerComponent 8 /Length 2 >>\nstream\n\x80\x80\nendstream";
        const qsizetype image_xref = objects.size();
        // A resource dictionary that names itself through its own form.
        objects << "<< /XObject << /Self " + ref(objects.size() + 2) + " /Img " + ref(image_xref) + " >> >>";
        objects << "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources " + ref(objects.size())
                       + " /Length 0 >>\nstream\n\nendstream";
        objects[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /F0 4 0 R "
                     "/Loop " + ref(objects.size()) + " >> >> >>";

        const std::vector<PageImage> images = open_bytes(pdf_from_objects(objects)).page(0).images();
        QCOMPARE(int(images.size()), 1);
        QCOMPARE(images[0].xref, int(image_xref));
        QCOMPARE(images[0].width, 2);
        QCOMPARE(images[0].name, QStringLiteral("A"));
    }

    void rendering_is_capped_at_fifty_megapixels_data()
    {
        QTest::addColumn<QByteArray>("media_box");
        QTest::addColumn<double>("scale");
        QTest::addColumn<QSize>("size"); // exact size, or empty when capped

        QTest::newRow("ordinary page as asked") << QByteArray("[0 0 200 100]") << 2.0 << QSize(400, 200);
        QTest::newRow("300000 points at 0.1") << QByteArray("[0 0 300000 300000]") << 0.1 << QSize();
        QTest::newRow("A4 at 1200 dpi") << QByteArray("[0 0 595 842]") << 1200 / 72.0 << QSize();
        QTest::newRow("a thin, tall strip") << QByteArray("[0 0 5 16000000]") << 1.0 << QSize();
    }

    // A page beyond the budget is drawn whole at a smaller scale: the same proportions, at most
    // 50 megapixels, and the image's resolution is the scale it was drawn at.
    void rendering_is_capped_at_fifty_megapixels()
    {
        QFETCH(QByteArray, media_box);
        QFETCH(double, scale);
        QFETCH(QSize, size);
        const PdfPage page = open_bytes(pdf_from_objects(one_page_document({}, {}, media_box.constData()))).page(0);
        const QImage image = page.render(scale);
        const double drawn = image.dotsPerMeterX() * 0.0254 / 72.0;
        if (size.isValid()) {
            QCOMPARE(image.size(), size);
            QVERIFY(std::abs(drawn - scale) < 1e-3);
            return;
        }
        QVERIFY(qint64(image.width()) * image.height() <= 50'000'000);
        QVERIFY(qint64(image.width()) * image.height() > 49'000'000);
        // The scale the longer side was drawn at gives the other side, and is the recorded one
        // (to the whole dots per metre the image keeps).
        const QRectF rect = page.rect();
        const double used = rect.width() >= rect.height() ? image.width() / rect.width() : image.height() / rect.height();
        QVERIFY(used < scale);
        QVERIFY(std::abs(image.width() - rect.width() * used) <= 1.0);
        QVERIFY(std::abs(image.height() - rect.height() * used) <= 1.0);
        QVERIFY(std::abs(drawn - used) <= 0.5 * 0.0254 / 72.0 + 1e-4 * used);
        QCOMPARE(image.pixel(image.width() / 2, image.height() / 2), qRgb(255, 255, 255));
    }

    // Drawing or reading the text of such a page stops at the page's budget and reports the page
    // as damaged, instead of running for hours; a cancel stops a drawing at once.
    void forms_drawn_twice_per_level_stop_at_the_page_budget()
    {
        const std::chrono::milliseconds usual = page_time_budget();
        set_page_time_budget(std::chrono::milliseconds(1000));
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const auto kind_of = [](const std::function<void()>& work) {
            try {
                work();
            } catch (const PdfError& failure) {
                return int(failure.kind());
            }
            return -1;
        };
        // A file of its own for the cancel: a drawing once stopped by its budget is not run again.
        const PdfPage cancelled = open_bytes(doubling_forms(40)).page(0);
        QCOMPARE(kind_of([&] { cancelled.render(0.5, [] { return true; }); }), int(PdfErrorKind::Failed));
        const PdfPage page = open_bytes(doubling_forms(40)).page(0);
        QCOMPARE(kind_of([&] { page.render(0.5); }), int(PdfErrorKind::Damaged));
        // Its text stops too, with what came before the stop: here nothing.
        QVERIFY(page.text_page().blocks.empty());
        QVERIFY(page.text_stop().contains(QStringLiteral("took more than 1000 ms")));

        // Ten levels are 1,024 squares: an ordinary page, drawn in full.
        const QImage image = open_bytes(doubling_forms(10)).page(0).render(1.0);
        QCOMPARE(image.pixelColor(0, 199), QColor(Qt::black));
        QCOMPARE(image.pixelColor(100, 100), QColor(Qt::white));
    }

    // The pages of such a file share an account, across every handle of the process: once two
    // pages have spent a whole budget each, the next pages get a moment each, a stopped page's
    // text is read again for a moment only and a stopped drawing not at all. The page with real
    // text among them still reads, and a reader of every page gets it.
    void one_budget_for_all_pages_of_a_file()
    {
        const UnboundedText unbounded;
        const std::chrono::milliseconds usual = page_time_budget();
        set_page_time_budget(std::chrono::milliseconds(1000));
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const PdfDocument document = open_bytes(velmoran::test::doubling_text_forms_pdf(8, 40, {5}));
        QCOMPARE(document.page_count(), 8);
        QStringList texts;
        QStringList failures;
        for (int page = 0; page < document.page_count(); ++page) {
            const PageTextResult text = document.page_text(page);
            QCOMPARE(text.read, page == 5);
            QVERIFY(text.read || !text.failure.isEmpty());
            // The letters the forms rain down before the stop: as many as a dense page holds.
            QVERIFY2(text.text.size() <= 2 * 20000, qPrintable(QString::number(text.text.size())));
            texts << text.text.trimmed();
            if (!text.read)
                failures << text.failure;
        }
        // A whole budget (1 s) for each of the first two pages stopped by time and a share of it
        // for each later one, as their messages say; a whole budget each without the account.
        QCOMPARE(failures.size(), 7);
        QList<int> budgets;
        static const QRegularExpression granted(QStringLiteral("took more than ([0-9]+) ms"));
        for (const QString& failure : failures)
            if (const QRegularExpressionMatch match = granted.match(failure); match.hasMatch())
                budgets << match.captured(1).toInt();
        QVERIFY2(budgets.size() >= 3, qPrintable(failures.join(u'|')));
        QCOMPARE(budgets.mid(0, 2), (QList<int>{1000, 1000}));
        for (qsizetype i = 2; i < budgets.size(); ++i)
            QVERIFY2(budgets[i] < 1000, qPrintable(failures.join(u'|')));
        QCOMPARE(texts.value(5), QStringLiteral("Readable page 6"));

        // Another handle on the same file (a render worker, page detection) reads a stopped
        // page's text for a moment, and a drawing that ran out is refused at once at its scale
        // and larger ones.
        const PdfDocument other = PdfDocument::open(document.path());
        QVERIFY(!other.page(7).text_stop().isEmpty());
        QVERIFY_THROWS_EXCEPTION(PdfError, document.page(0).render(1.0));
        for (const double scale : {1.0, 2.0}) {
            try {
                other.page(0).render(scale);
                QFAIL("a drawing that ran out was drawn again");
            } catch (const PdfError& failure) {
                QCOMPARE(failure.message(), drawn_out_of_time_before(1000));
            }
        }
        QVERIFY(!other.page(5).text().isEmpty());
        QVERIFY_THROWS_EXCEPTION(PdfError, document.page_text(8));
    }

    void a_page_that_ran_out_leaves_the_next_page_its_budget_data()
    {
        QTest::addColumn<double>("scale");
        QTest::newRow("100 %") << 1.0;
        QTest::newRow("200 %") << 2.0;
    }

    // One page of a file running out of its drawing budget says nothing of the next page, which
    // may be a scan that draws in a second: that page still gets a whole budget of its own, at the
    // scale that ran out and at larger ones. Here it is a page that cannot be drawn either, so
    // its message tells the budget it had.
    void a_page_that_ran_out_leaves_the_next_page_its_budget()
    {
        QFETCH(double, scale);
        const std::chrono::milliseconds usual = page_time_budget();
        set_page_time_budget(std::chrono::milliseconds(1000));
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const PdfDocument document = open_bytes(velmoran::test::doubling_text_forms_pdf(3, 40, {2}));
        QCOMPARE(message_of([&] { document.page(0).render(1.0); }), QStringLiteral("The page took more than 1000 ms to read"));
        // Another handle, as the viewer's next render worker opens it.
        const PdfDocument other = PdfDocument::open(document.path());
        QCOMPARE(message_of([&] { other.page(1).render(scale); }), QStringLiteral("The page took more than 1000 ms to read"));
        QCOMPARE(other.page(2).render(scale).width(), qRound(420 * scale));
        // What ran out of a whole budget is not drawn again at that scale.
        QCOMPARE(message_of([&] { other.page(1).render(scale); }), drawn_out_of_time_before(1000));
    }

    // A refusal tells a page that ran out of its time (slow: it may read on a quieter machine, or
    // drawn smaller) from one that cannot be read, and names what happened: the time that try
    // really had, or the operations, also when another handle refuses it at once as known to run
    // out. A try asked whole (the user came back to the page) runs again after a stop by time, and
    // is refused at once after a stop by the page's operations, which no moment changes.
    void a_refusal_says_whether_the_page_ran_out_of_time()
    {
        const std::chrono::milliseconds usual = page_time_budget();
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const auto refusal = [](const std::function<void()>& work) -> std::pair<QString, bool> {
            try {
                work();
            } catch (const PdfError& failure) {
                return {failure.message(), failure.out_of_time()};
            }
            return {QStringLiteral("drawn"), false};
        };
        const QString look_past = QStringLiteral("The page took more than %1 ms to look through its inline images "
                                                 "before reading it");
        const QString operations = QStringLiteral("The page held more than 8000000 drawing operations when it was "
                                                  "drawn before, so it was not drawn again");
        struct Row {
            const char* name;
            QByteArray bytes;
            int page;
            qint64 budget_ms;
            QString said;       // by the first try
            QString said_again; // by another handle's usual try
            QString said_whole; // by a try asked whole
            bool out_of_time;
        };
        const Row rows[] = {
            {"a drawing past its time", velmoran::test::doubling_text_forms_pdf(1, 40), 0, 1000,
             QStringLiteral("The page took more than 1000 ms to read"), drawn_out_of_time_before(1000),
             QStringLiteral("The page took more than 1000 ms to read"), true},
            // Looked at again for a twentieth of the budget.
            {"a look past its time", velmoran::test::listed_form_document("Map legend BI", 12, false), 1, 25,
             look_past.arg(25), look_past.arg(1), look_past.arg(25), true},
            {"a drawing past its operations", velmoran::test::listed_form_document("Map legend", 32, false), 1, 120000,
             QStringLiteral("The page holds more than 8000000 drawing operations"), operations, operations, false},
        };
        for (const Row& row : rows) {
            set_page_time_budget(std::chrono::milliseconds(row.budget_ms));
            const PdfDocument document = open_bytes(row.bytes);
            const auto [first, first_for_time] = refusal([&] { document.page(row.page).render(1.0); });
            QVERIFY2(first == row.said, qPrintable(QStringLiteral("%1: %2").arg(row.name, first)));
            QVERIFY2(first_for_time == row.out_of_time, row.name);
            // Other handles, as the viewer's next render workers open them.
            const PdfDocument other = PdfDocument::open(document.path());
            const auto [again, again_for_time] = refusal([&] { other.page(row.page).render(1.0); });
            QVERIFY2(again == row.said_again, qPrintable(QStringLiteral("%1: %2").arg(row.name, again)));
            QVERIFY2(again_for_time == row.out_of_time, qPrintable(QStringLiteral("%1: %2").arg(row.name, again)));
            const PdfDocument third = PdfDocument::open(document.path());
            const auto [whole, whole_for_time] = refusal([&] { third.page(row.page, PageTime::Whole).render(1.0); });
            QVERIFY2(whole == row.said_whole, qPrintable(QStringLiteral("%1: %2").arg(row.name, whole)));
            QVERIFY2(whole_for_time == row.out_of_time, row.name);
        }
    }

    void a_page_that_ran_out_once_reads_whole_when_asked_again_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("the look at its inline pictures") << int(LOOK);
        QTest::newRow("its drawing") << int(DRAWING);
        QTest::newRow("its text") << int(TEXT);
    }

    // Running out of time says something of that moment only (a suspended laptop, a busy
    // machine). Here a page runs out under a lowered budget; another reader is then given the
    // file's account's moment, or its drawing is refused at once, and is told so; with the budget
    // raised (the machine quiet again), a try asked whole, as the viewer asks when the user comes
    // back to the page, reads it whole; after that every reader gets the whole budget for it again.
    void a_page_that_ran_out_once_reads_whole_when_asked_again()
    {
        QFETCH(int, kind);
        const std::chrono::milliseconds usual = page_time_budget();
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        // Page 2 draws a form of 12 MB of paths whose legend holds a stray "BI": looking through
        // it, drawing it and reading its text each take many times the lowered budget.
        const QString path = written(velmoran::test::listed_form_document("Map legend BI", 12, false));
        QVERIFY(!path.isEmpty());
        constexpr qint64 lowered = 25;
        constexpr qint64 raised = 120000;
        // One reader's try, through a handle of its own: "read", or why not.
        const auto attempt = [&](PageTime time, qint64 budget_ms) -> QString {
            const PdfDocument handle = PdfDocument::open(path);
            // Only the look is tried under `budget_ms` for the look; the other kinds are tried
            // on a page whose look had all the time it needed.
            set_page_time_budget(std::chrono::milliseconds(kind == LOOK ? budget_ms : raised));
            try {
                const PdfPage page = handle.page(1, time);
                set_page_time_budget(std::chrono::milliseconds(budget_ms));
                if (kind == TEXT) {
                    const QString stop = page.text_stop();
                    if (!stop.isEmpty())
                        return stop;
                    return page.text().contains(QStringLiteral("Map legend BI")) ? QStringLiteral("read")
                                                                                 : QStringLiteral("no legend");
                }
                return page.render(0.5).isNull() ? QStringLiteral("no image") : QStringLiteral("read");
            } catch (const PdfError& failure) {
                return failure.message();
            }
        };
        const QString ran_out = kind == LOOK ? QStringLiteral("The page took more than %1 ms to look through its "
                                                              "inline images before reading it")
                                             : QStringLiteral("The page took more than %1 ms to read");
        QCOMPARE(attempt(PageTime::Account, lowered), ran_out.arg(lowered));
        // A moment of the budget, or for a drawing none, saying why.
        QCOMPARE(attempt(PageTime::Account, lowered),
                 kind == DRAWING ? drawn_out_of_time_before(lowered) : ran_out.arg(1));
        QCOMPARE(attempt(PageTime::Account, lowered), kind == DRAWING ? drawn_out_of_time_before(lowered) : ran_out.arg(1));
        QCOMPARE(attempt(PageTime::Whole, raised), QStringLiteral("read"));
        // Read in time once, the page's earlier stop is forgotten: a whole budget for every reader.
        QCOMPARE(attempt(PageTime::Account, lowered), ran_out.arg(lowered));
    }

    // Two whole budgets a minute (twelve budgets' time) are what such a file's pages may spend
    // together: the third page that runs out within that time had a moment, and once the first
    // stops are that old, a page gets a whole budget again.
    void the_account_of_a_file_refills()
    {
        const UnboundedText unbounded;
        const std::chrono::milliseconds usual = page_time_budget();
        set_page_time_budget(std::chrono::milliseconds(300));
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const PdfDocument document = open_bytes(velmoran::test::doubling_text_forms_pdf(4, 40));
        const auto budget_of = [&](int page) {
            static const QRegularExpression granted(QStringLiteral("took more than ([0-9]+) ms"));
            const QString failure = document.page_text(page).failure;
            return granted.match(failure).captured(1).toInt();
        };
        QCOMPARE(budget_of(0), 300);
        QCOMPARE(budget_of(1), 300);
        QVERIFY(budget_of(2) < 300);
        g_account_now += 12 * 300 - 1;
        QVERIFY(budget_of(3) < 300);
        g_account_now += 2;
        QCOMPARE(budget_of(3), 300);
    }

    void a_page_run_by_two_handles_is_charged_once_data()
    {
        // The scale of each handle's drawing; 0 reads the page's text instead.
        QTest::addColumn<double>("first");
        QTest::addColumn<double>("second");
        QTest::newRow("two drawings at 100 %") << 1.0 << 1.0;
        QTest::newRow("the viewer's drawing and OCR's at 300 dpi") << 1.0 << 300.0 / 72.0;
        QTest::newRow("two readings of its text") << 0.0 << 0.0;
    }

    // The viewer and indexing, or the viewer and OCR, each open a handle of their own on a file
    // and may run its first page side by side. When that page runs out on both, the file's
    // account holds it once, as it does for one handle: the next page still gets a whole budget.
    void a_page_run_by_two_handles_is_charged_once()
    {
        const UnboundedText unbounded;
        QFETCH(double, first);
        QFETCH(double, second);
        const std::chrono::milliseconds usual = page_time_budget();
        set_page_time_budget(std::chrono::milliseconds(1000));
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const PdfDocument viewer = open_bytes(velmoran::test::doubling_text_forms_pdf(3, 40, {2}));
        const PdfDocument other = PdfDocument::open(viewer.path());
        const auto run = [](const PdfDocument& handle, int page, double scale) {
            if (scale > 0)
                return message_of([&] { handle.page(page).render(scale); });
            const PageTextResult text = handle.page_text(page);
            return text.read ? QStringLiteral("read") : text.failure;
        };
        QString side_message;
        std::thread side([&] { side_message = run(viewer, 0, first); });
        const QString own_message = run(other, 0, second);
        side.join();
        for (const QString& message : {side_message, own_message})
            QVERIFY2(message != QLatin1String("drawn") && message != QLatin1String("read"), qPrintable(message));

        const QString next = run(other, 1, second);
        QVERIFY2(next.contains(QStringLiteral("took more than 1000 ms")), qPrintable(next));
    }

    // A stop is remembered for what ran out: a page drawn too large to finish in time still gives
    // its text, on every handle, and draws at 100 %, and the file's other pages keep their own
    // budget for a drawing at their size. The same drawing again is refused at once.
    void a_stop_is_remembered_for_its_kind_and_scale()
    {
        const std::chrono::milliseconds usual = page_time_budget();
        set_page_time_budget(std::chrono::milliseconds(2000));
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const PdfDocument document = open_bytes(velmoran::test::costly_when_large_pdf(600));
        QCOMPARE(message_of([&] { document.page(0).render(12.0); }), QStringLiteral("The page took more than 2000 ms to read"));

        const PdfDocument other = PdfDocument::open(document.path());
        for (const PdfDocument* handle : {&document, &other}) {
            const PdfPage page = handle->page(0);
            QCOMPARE(page.text().trimmed(), QStringLiteral("Harbour lantern on page 1"));
            QVERIFY(page.text_stop().isEmpty());
            QCOMPARE(handle->page_text(0).read, true);
        }
        QCOMPARE(other.page(0).render(1.0).size(), QSize(420, 595));
        QCOMPARE(other.page(1).render(1.0).size(), QSize(420, 595));
        QCOMPARE(other.page(2).render(2.0).size(), QSize(840, 1190));
        QCOMPARE(message_of([&] { other.page(0).render(12.0); }), drawn_out_of_time_before(2000));
        QCOMPARE(message_of([&] { other.page(0).render(14.0); }), drawn_out_of_time_before(2000));
    }

    // A page whose text runs out of time keeps the text ahead of the costly part, on the page
    // itself, for a reader of every page and on another handle, which reads it again for a moment.
    void the_text_ahead_of_a_stop_is_kept()
    {
        const std::chrono::milliseconds usual = page_time_budget();
        set_page_time_budget(std::chrono::milliseconds(5000));
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const PdfDocument document = open_bytes(
            velmoran::test::text_around_costly_forms_pdf("Lantern harbour at dawn", "Closing words of the page", 40));
        const PdfPage page = document.page(0);
        QVERIFY2(page.text().startsWith(QStringLiteral("Lantern harbour at dawn")), qPrintable(page.text().left(80)));
        QVERIFY(!page.text().contains(QStringLiteral("Closing")));
        QCOMPARE(page.text_stop(), QStringLiteral("The page took more than 5000 ms to read"));
        QCOMPARE(page.search(QStringLiteral("harbour")).size(), std::size_t(1));
        const std::vector<Word> words = page.words();
        QVERIFY(!words.empty());
        QCOMPARE(words.front().text, QStringLiteral("Lantern"));

        const PdfDocument other = PdfDocument::open(document.path());
        const PageTextResult again = other.page_text(0);
        QVERIFY(again.stopped);
        QVERIFY(!again.read);
        QVERIFY(again.text.startsWith(QStringLiteral("Lantern harbour at dawn")));
        QVERIFY(!again.failure.isEmpty());
    }

    void accents_drawn_at_one_point_read_within_the_page_budget_data()
    {
        QTest::addColumn<int>("budget_ms");
        QTest::addColumn<bool>("whole");
        QTest::newRow("the shipped budget") << 5000 << true;
        QTest::newRow("a budget the pile runs past") << 20 << false;
    }

    // A few kilobytes drawing 60,000 letters each with a spacing accent at one point: joining each
    // accent to its letter takes a moment, not the square of the glyphs, and counts in the page's
    // time: what every reader gets (the page's text, the page text of import and indexing, its
    // words) is the whole page joined, or the text ahead of where the budget stopped it, within the
    // budget and a stop's delay.
    void accents_drawn_at_one_point_read_within_the_page_budget()
    {
        QFETCH(int, budget_ms);
        QFETCH(bool, whole);
        const std::chrono::milliseconds usual = page_time_budget();
        set_page_time_budget(std::chrono::milliseconds(budget_ms));
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const QByteArray bytes =
            velmoran::test::accent_pile_pdf(60000, "Lantern harbour at dawn", "Closing words of the page");
        QVERIFY(bytes.size() < 8 * 1024);
        const PdfDocument document = open_bytes(bytes);
        const qint64 started = thread_cpu_us();
        const PageTextResult read = document.page_text(0);
        const qint64 spent_ms = (thread_cpu_us() - started) / 1000;
        // Generous: a busy machine stops late. The join alone once took over ten seconds.
        QVERIFY2(spent_ms < budget_ms + 2500, qPrintable(QString::number(spent_ms)));
        QVERIFY2(read.text.startsWith(QStringLiteral("Lantern harbour at dawn\n")), qPrintable(read.text.left(80)));
        // No accent is left apart from its letter, in what is kept.
        QVERIFY(!read.text.contains(QChar(0xB4)));
        if (whole) {
            QVERIFY(read.read);
            QVERIFY(read.text.contains(QStringLiteral("\n\u00E9")));
            QVERIFY(read.text.contains(QStringLiteral("Closing words of the page")));
            // Every accent on the pile's first letter, as the join has always read a pile.
            QCOMPARE(read.text.count(QChar(0x301)), 60000 - 1);
            QCOMPARE(read.text.count(QLatin1Char('e')), 3 + 60000 - 1);
            return;
        }
        QVERIFY(read.stopped && !read.read);
        QCOMPARE(read.failure, QStringLiteral("The page took more than %1 ms to read").arg(budget_ms));
        QVERIFY(!read.text.contains(QStringLiteral("Closing")));
        // Read again for a moment, the page still gives the text ahead of its stop.
        const PdfPage page = document.page(0);
        QVERIFY(!page.text_stop().isEmpty());
        QVERIFY(!page.words().empty());
        QCOMPARE(page.words().front().text, QStringLiteral("Lantern"));
    }

    void a_shading_of_many_triangles_stops_within_the_page_budget_data()
    {
        QTest::addColumn<int>("triangles");
        QTest::addColumn<double>("scale");
        QTest::newRow("50,000 triangles at 100 %") << 50000 << 1.0;
        QTest::newRow("150,000 triangles at 200 %") << 150000 << 2.0;
    }

    // MuPDF paints a shading in one operator, out of the stop's reach: a few kilobytes of
    // triangle mesh whose triangles each cover half the page painted for a minute. Its text reads
    // whole, words after the shading too, without painting it; its drawing stops as out of time
    // before painting it, and the file's next page is untouched. Both well within the page's
    // budget of processor time (unbounded, each took seconds past it on any machine).
    void a_shading_of_many_triangles_stops_within_the_page_budget()
    {
        QFETCH(int, triangles);
        QFETCH(double, scale);
        constexpr qint64 BUDGET_MS = 1000;
        const std::chrono::milliseconds usual = page_time_budget();
        set_page_time_budget(std::chrono::milliseconds(BUDGET_MS));
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const QByteArray bytes = velmoran::test::large_shading_pdf(triangles, 2);
        QVERIFY(bytes.size() < 24 * 1024);
        const PdfDocument document = open_bytes(bytes);

        qint64 started = thread_cpu_us();
        const PageTextResult text = document.page_text(0);
        const qint64 reading_us = thread_cpu_us() - started;
        QVERIFY2(text.read, qPrintable(text.failure));
        QVERIFY2(text.text.contains(QStringLiteral("Before the shading")) && text.text.contains(QStringLiteral("After the shading")),
                 qPrintable(text.text));
        QVERIFY2(reading_us < BUDGET_MS * 1000, qPrintable(QStringLiteral("%1 us").arg(reading_us)));

        started = thread_cpu_us();
        try {
            document.page(0).render(scale);
            QFAIL("the shading was painted");
        } catch (const PdfError& failure) {
            QVERIFY(failure.out_of_time());
            QVERIFY2(failure.message().startsWith(QStringLiteral("The page would take more than 1000 ms to draw")),
                     qPrintable(failure.message()));
        }
        const qint64 drawing_us = thread_cpu_us() - started;
        QVERIFY2(drawing_us < BUDGET_MS * 1000, qPrintable(QStringLiteral("%1 us").arg(drawing_us)));

        QCOMPARE(document.page_text(1).text.trimmed(), QStringLiteral("Page 2"));
        QCOMPARE(document.page(1).render(1.0).size(), QSize(420, 595));
    }

    // A mesh that fits the page's time is painted as MuPDF paints it, and the page's text keeps
    // the shading as the image block MuPDF makes of it (what tells a page that may want OCR).
    void a_mesh_within_the_page_budget_is_drawn_and_kept_as_before()
    {
        const QString path = written(velmoran::test::large_shading_pdf(300));
        const PdfDocument document = PdfDocument::open(path);
        const QImage ours = document.page(0).render(1.0);
        const QImage theirs = velmoran::test::mutool_drawn(path, 1, 72);
        const double difference = velmoran::test::mean_difference(ours, theirs);
        QVERIFY2(difference >= 0 && difference < 1.0, qPrintable(QString::number(difference)));
        QCOMPARE(ours.pixelColor(210, 300) == QColor(Qt::white), false);

        const TextPage structure = document.page(0).text_page();
        std::vector<TextBlock> images;
        std::copy_if(structure.blocks.begin(), structure.blocks.end(), std::back_inserter(images),
                     [](const TextBlock& block) { return block.type == BlockType::Image; });
        QCOMPARE(images.size(), std::size_t(1));
        QCOMPARE(images[0].bbox, QRectF(0, 0, 420, 595));
        QCOMPARE(QSize(images[0].image_width, images[0].image_height), QSize(420, 595));
        QVERIFY(document.page(0).text().contains(QStringLiteral("After the shading")));
    }

    void a_shading_stops_with_its_page_wherever_it_is_painted_data()
    {
        using velmoran::test::ShadingPlace;
        QTest::addColumn<int>("place");
        QTest::addColumn<double>("scale");
        // MuPDF keeps a Type 3 glyph of up to 256 pixels in its glyph cache and paints a larger
        // one anew each time.
        QTest::newRow("in a colour Type 3 glyph (d0) at 100 %") << int(ShadingPlace::ColourGlyph) << 1.0;
        QTest::newRow("in a colour Type 3 glyph (d0) at 400 %") << int(ShadingPlace::ColourGlyph) << 4.0;
        QTest::newRow("in a mask Type 3 glyph (d1) at 100 %") << int(ShadingPlace::MaskGlyph) << 1.0;
        QTest::newRow("in a mask Type 3 glyph (d1) at 400 %") << int(ShadingPlace::MaskGlyph) << 4.0;
        QTest::newRow("in a form at 200 %") << int(ShadingPlace::Form) << 2.0;
        QTest::newRow("in a tiling pattern at 200 %") << int(ShadingPlace::TilingPattern) << 2.0;
    }

    // A mesh of 150,000 triangles painted inside a Type 3 glyph, which MuPDF paints with a device
    // of its own, ran on for minutes after the page's stop. Wherever the mesh stands, the page's
    // drawing ends as out of time within its budget of processor time plus a stop's delay, and its
    // text reads whole. The next page shows the same glyph: it is not drawn from a glyph cut short
    // by the first page's stop, but runs out of time in turn; the file's plain page draws.
    void a_shading_stops_with_its_page_wherever_it_is_painted()
    {
        QFETCH(int, place);
        QFETCH(double, scale);
        constexpr qint64 BUDGET_MS = 1000;
        const std::chrono::milliseconds usual = page_time_budget();
        set_page_time_budget(std::chrono::milliseconds(BUDGET_MS));
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const QByteArray bytes =
            velmoran::test::placed_shading_pdf(velmoran::test::ShadingPlace(place), 150000, 3, {0, 1});
        QVERIFY(bytes.size() < 48 * 1024);
        const PdfDocument document = open_bytes(bytes);

        qint64 started = thread_cpu_us();
        const PageTextResult text = document.page_text(0);
        QVERIFY2(thread_cpu_us() - started < BUDGET_MS * 1000, "reading the text");
        QVERIFY2(text.read, qPrintable(text.failure));
        QVERIFY2(text.text.contains(QStringLiteral("Before the shading")) && text.text.contains(QStringLiteral("After the shading")),
                 qPrintable(text.text));

        for (const int page : {0, 1}) {
            started = thread_cpu_us();
            try {
                document.page(page).render(scale);
                QFAIL(qPrintable(QStringLiteral("page %1 was drawn").arg(page + 1)));
            } catch (const PdfError& failure) {
                QVERIFY2(failure.out_of_time(), qPrintable(failure.message()));
            }
            const qint64 drawing_us = thread_cpu_us() - started;
            QVERIFY2(drawing_us < 3 * BUDGET_MS * 1000,
                     qPrintable(QStringLiteral("page %1: %2 us").arg(page + 1).arg(drawing_us)));
        }
        QCOMPARE(document.page(2).render(1.0).size(), QSize(420, 595));
    }

    // A mesh the weighing lets through (here under a page budget of a minute) paints for
    // seconds; a stop asked for meanwhile ends it between two triangles, where it used to paint
    // to the end first.
    void a_mesh_being_painted_stops_when_asked()
    {
        const std::chrono::milliseconds usual = page_time_budget();
        set_page_time_budget(std::chrono::milliseconds(60000));
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const PdfDocument document = open_bytes(velmoran::test::large_shading_pdf(50000));
        constexpr qint64 ASKED_AFTER_MS = 300;
        QElapsedTimer since;
        since.start();
        const qint64 started = thread_cpu_us();
        QCOMPARE(message_of([&] { document.page(0).render(1.0, [&since] { return since.elapsed() > ASKED_AFTER_MS; }); }),
                 QStringLiteral("Page reading was cancelled"));
        const qint64 drawing_us = thread_cpu_us() - started;
        QVERIFY2(drawing_us < (ASKED_AFTER_MS + 2000) * 1000, qPrintable(QStringLiteral("%1 us").arg(drawing_us)));
    }

    // What a page's drawing or text may allocate is bounded: a page whose text grows without end
    // stops at the memory cap long before its time is up, and the rest of the document reads.
    void a_page_past_the_memory_budget_is_damaged()
    {
        const UnboundedText unbounded;
        const std::chrono::milliseconds usual_time = page_time_budget();
        const qint64 usual_memory = document_memory_budget();
        set_page_time_budget(std::chrono::milliseconds(60000));
        set_document_memory_budget(qint64(16) << 20);
        const auto restore = qScopeGuard([&] {
            set_page_time_budget(usual_time);
            set_document_memory_budget(usual_memory);
        });
        const PdfDocument document = open_bytes(velmoran::test::doubling_text_forms_pdf(2, 40, {1}));
        // The memory cap stops it, not the minute its time allows.
        const PageTextResult bomb = document.page_text(0);
        QVERIFY(!bomb.read);
        QVERIFY2(bomb.failure.contains(QStringLiteral("16 MB")), qPrintable(bomb.failure));
        QCOMPARE(document.page_text(1).text.trimmed(), QStringLiteral("Readable page 2"));
        QCOMPARE(document.page(1).render(1.0).size(), QSize(420, 595));
    }

    // One text operator of a million letters reads whole under the page's budget. The budget is
    // looked at between operators only, and growing the operator's glyph list a few glyphs at a
    // time used to copy it each time: hours inside one operator, and then the page was lost. The
    // words a page may hold are raised here to hold them all.
    void one_long_text_operator_reads_whole()
    {
        const std::chrono::milliseconds usual = page_time_budget();
        const qint64 usual_text = page_text_memory_budget();
        set_page_time_budget(std::chrono::milliseconds(120000));
        set_page_text_memory_budget(2'000'000 * HELD_BYTES_PER_CHARACTER);
        const auto restore = qScopeGuard([usual, usual_text] {
            set_page_time_budget(usual);
            set_page_text_memory_budget(usual_text);
        });
        const QByteArray bytes = velmoran::test::long_text_operator_pdf(1'000'000);
        QVERIFY(bytes.size() < 2048);
        const PageTextResult text = open_bytes(bytes).page_text(0);
        QVERIFY2(text.read, qPrintable(text.failure));
        QCOMPARE(text.text.count(QLatin1Char('a')), 1'000'000);
    }

    void the_words_of_a_page_stay_within_its_text_budget_data()
    {
        QTest::addColumn<int>("form_glyphs");
        QTest::addColumn<int>("draws");
        QTest::addColumn<bool>("whole");
        QTest::newRow("a form of 1,000 glyphs drawn 60 times") << 1000 << 60 << false;
        // One text object passes the budget at once: what it brought is cut back to the budget.
        QTest::newRow("one form of 30,000 glyphs") << 30000 << 1 << false;
        QTest::newRow("a page within the budget") << 200 << 5 << true;
    }

    // The words a page holds count against a budget, as its pictures do: a few kilobytes of forms
    // drawing tiny glyphs over and over give every reader the glyphs that fit (the first the page
    // draws) and say why the rest is left out, and the file's next page reads as well.
    void the_words_of_a_page_stay_within_its_text_budget()
    {
        QFETCH(int, form_glyphs);
        QFETCH(int, draws);
        QFETCH(bool, whole);
        constexpr qint64 HELD = 4000;
        const qint64 usual = page_text_memory_budget();
        set_page_text_memory_budget(HELD * HELD_BYTES_PER_CHARACTER);
        const auto restore = qScopeGuard([usual] { set_page_text_memory_budget(usual); });
        QCOMPARE(page_text_character_budget(), HELD);
        const QByteArray bytes = velmoran::test::repeated_glyph_form_pdf(2, form_glyphs, draws, 300, 400);
        QVERIFY(bytes.size() < 8 * 1024);
        const PdfDocument document = open_bytes(bytes);
        for (int index = 0; index < document.page_count(); ++index) {
            const PdfPage page = document.page(index);
            qint64 characters = 0;
            for (const TextBlock& block : page.text_page().blocks)
                for (const TextLine& line : block.lines)
                    for (const TextSpan& span : line.spans)
                        characters += qint64(span.chars.size());
            QVERIFY2(characters <= HELD, qPrintable(QString::number(characters)));
            qint64 in_words = 0;
            for (const Word& word : page.words())
                in_words += word.text.size();
            const PageTextResult read = document.page_text(index);
            QVERIFY(read.text.startsWith(QStringLiteral("abcd fghi")));
            QVERIFY2(read.text.size() <= 2 * HELD, qPrintable(QString::number(read.text.size())));
            if (whole) {
                QVERIFY(read.read);
                QVERIFY(page.text_stop().isEmpty());
                // Every glyph but the spaces, which part the words.
                QCOMPARE(in_words, qint64(form_glyphs - form_glyphs / 5) * draws);
                continue;
            }
            // Far more was drawn than the budget holds, and the budget is filled.
            QVERIFY2(characters > HELD * 9 / 10, qPrintable(QString::number(characters)));
            QVERIFY(!read.read && read.stopped);
            QCOMPARE(read.failure, QStringLiteral("The page's text needs more than the 1 MB a page's words may take"));
            QCOMPARE(page.text_stop(), read.failure);
            QVERIFY(!page.search(QStringLiteral("fghi")).empty());
        }
    }

    void a_cut_page_lets_go_of_what_it_cut_data()
    {
        QTest::addColumn<int>("budget_ms");
        QTest::newRow("cut at the text budget") << 120000;
        QTest::newRow("cut where its time ran out") << 1;
    }

    // A page of 200,000 letters keeps the first the text budget (or, stopped by its time, a
    // dense page) holds; the characters cut off hold the page's font, which each reading kept
    // once the document was closed. Read again and again, such a page grows the process no more.
    void a_cut_page_lets_go_of_what_it_cut()
    {
        QFETCH(int, budget_ms);
        const QString path = written(velmoran::test::long_text_operator_pdf(200000));
        const ChildRun run = run_in_child([&](ChildRun& child) {
            set_page_time_budget(std::chrono::milliseconds(budget_ms));
            const auto read_once = [&] {
                const PageTextResult read = PdfDocument::open(path).page_text(0);
                child.read = read.stopped && read.text.startsWith(QStringLiteral("aaaa"));
            };
            read_once();
            const std::size_t before = held_bytes();
            for (int i = 0; i < 20; ++i)
                read_once();
            child.held_rise = qint64(held_bytes()) - qint64(before);
        });
        QVERIFY2(run.failure[0] == 0, run.failure);
        QVERIFY(run.read);
        // Each reading kept about 50 KB.
        QVERIFY2(run.held_rise < 200 * 1024, qPrintable(QString::number(run.held_rise)));
    }

    void images_past_the_memory_budget_are_left_out_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("drawn");
        using namespace velmoran::test;
        // Declared sizes whose decoding takes 384 MB (libjpeg's coefficients of a progressive
        // frame) and 400 MB (OpenJPEG's samples, twice over), against a 64 MB budget. Nor are
        // they drawn at a reduced resolution: the JPEG's few bytes cannot hold its 3 million
        // blocks, and the JPEG 2000 codestream has no resolution levels to drop.
        QTest::newRow("progressive JPEG, 8192 x 8192 x 3") << progressive_jpeg_pdf(8192, 8192, 3) << false;
        QTest::newRow("JPEG 2000, 4096 x 4096 x 3") << jpx_pdf(4096, 4096, 3) << false;
        QTest::newRow("progressive JPEG, 512 x 512 x 3") << progressive_jpeg_pdf(512, 512, 3) << true;
        QTest::newRow("JPEG 2000, 512 x 512 x 3") << jpx_pdf(512, 512, 3) << true;
        QTest::newRow("JPEG 2000 of 4096 x 4096 x 3 in a pattern") << jpx_pdf(4096, 4096, 3, true) << false;
        QTest::newRow("JPEG 2000 of 512 x 512 x 3 in a pattern") << jpx_pdf(512, 512, 3, true) << true;
    }

    // JPEG and JPEG 2000 decoders allocate outside the document's allocator: an image whose
    // header declares more than the budget is left out before it is decoded, whether the page is
    // drawn (viewer, page OCR, whole-document OCR) or its text read (import, indexing), and the
    // rest of the page stays. Peak memory is measured in a child process of its own.
    void images_past_the_memory_budget_are_left_out()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, drawn);
        QVERIFY(bytes.size() < 2048);
        const LoweredBudgets lowered(qint64(64) << 20);
        const QString path = _dir.filePath(QStringLiteral("image%1.pdf").arg(++_count));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        file.close();

        const ChildRun rendered = run_in_child([&path](ChildRun& run) {
            const QImage image = PdfDocument::open(path).page(0).render(1.0);
            run.image_drawn = image.pixel(100, 100) != qRgb(255, 255, 255);
            run.read = image.size() == QSize(200, 200);
        });
        QVERIFY2(rendered.failure[0] == '\0', rendered.failure);
        QVERIFY(rendered.read);
        QVERIFY2(rendered.peak_rise_kb < 96 * 1024, qPrintable(QString::number(rendered.peak_rise_kb)));
        QCOMPARE(rendered.image_drawn, drawn);

        // The page says what it left out, also an image only a pattern draws.
        const std::vector<ReducedImage> reduced = PdfDocument::open(path).page(0).reduced_images();
        QCOMPARE(reduced.size(), size_t(drawn ? 0 : 1));
        QVERIFY(drawn || reduced[0].kept.isEmpty());

        const ChildRun read = run_in_child([&path](ChildRun& run) {
            run.read = PdfDocument::open(path).page(0).text().trimmed() == QStringLiteral("Beside the image");
        });
        QVERIFY2(read.failure[0] == '\0', read.failure);
        QVERIFY(read.read);
        QVERIFY2(read.peak_rise_kb < 96 * 1024, qPrintable(QString::number(read.peak_rise_kb)));
    }

    void oversized_pictures_are_drawn_at_a_reduced_resolution_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("budget_mb");
        QTest::addColumn<int>("kept");
        // Decoded whole, the JPEG 2000 poster takes OpenJPEG 69 MB and the progressive JPEG
        // libjpeg 35 MB; the pictures are 2400 x 2400 on a 4-inch page (600 dpi).
        QTest::newRow("JPEG 2000, one level down") << "poster_jpx.pdf" << 48 << 1200;
        QTest::newRow("JPEG 2000, two levels down") << "poster_jpx.pdf" << 24 << 600;
        QTest::newRow("progressive JPEG, an eighth of each side") << "poster_jpeg.pdf" << 24 << 300;
    }

    // A real picture whose decoding whole takes more than the document's budget leaves is drawn
    // from a decoding at a reduced resolution that fits, not left out: the page looks as mutool
    // draws it. (bench_damaged_pdf's "picture" mode gives the memory such a drawing takes.)
    void oversized_pictures_are_drawn_at_a_reduced_resolution()
    {
        QFETCH(QString, file);
        QFETCH(int, budget_mb);
        QFETCH(int, kept);
        const QString posters = _dir.filePath(QStringLiteral("posters"));
        if (!QFileInfo::exists(posters + QStringLiteral("/poster_jpx.pdf"))) {
            const QString failure = velmoran::test::make_posters(posters);
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
        const QString path = posters + QLatin1Char('/') + file;
        const LoweredBudgets lowered(qint64(budget_mb) << 20);

        const PdfPage page = PdfDocument::open(path).page(0);
        const QImage ours = page.render(1.0);
        const std::vector<ReducedImage> reduced = page.reduced_images();
        QCOMPARE(reduced.size(), size_t(1));
        QCOMPARE(reduced[0].size, QSize(2400, 2400));
        QCOMPARE(reduced[0].kept, QSize(kept, kept));
        QVERIFY2(std::abs(reduced[0].dpi - kept / 4.0) < 1, qPrintable(QString::number(reduced[0].dpi)));

        const QImage theirs = velmoran::test::mutool_drawn(path, 1, 72);
        const double difference = velmoran::test::mean_difference(ours, theirs);
        QVERIFY2(difference >= 0 && difference < 4, qPrintable(QString::number(difference)));
        // The picture is there: the blue panel, not the white of a page drawn without it.
        QCOMPARE(QColor(ours.pixel(144, 230)).blue() > 120 && QColor(ours.pixel(144, 230)).red() < 80, true);
    }

    // The folder of the posters, made once for the tests that show them (empty when they cannot be
    // made), and a file showing one.
    QString posters()
    {
        const QString folder = _dir.filePath(QStringLiteral("posters"));
        if (!QFileInfo::exists(folder + QStringLiteral("/small_three_scans.jpg"))
            && !velmoran::test::make_posters(folder).isEmpty())
            return {};
        return folder;
    }
    QString jpeg_poster(const velmoran::test::JpegPoster& poster)
    {
        const QString posters = this->posters();
        if (posters.isEmpty())
            return {};
        const QString name = QStringLiteral("jpeg_poster%1.pdf").arg(++_count);
        return velmoran::test::write_jpeg_poster(posters, name, poster).isEmpty() ? posters + QLatin1Char('/') + name
                                                                                 : QString();
    }

    void reduced_pictures_keep_their_colours_data()
    {
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QByteArray>("colours");
        QTest::addColumn<QByteArray>("decode");
        QTest::addColumn<bool>("inline_image");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QByteArray>("holder"); // where an inline picture is drawn
        // Full tint is black: read as grey, the picture would be its own negative.
        QTest::newRow("grey in an ink")
            << "poster_grey.jpg" << QByteArray("Ink") << QByteArray() << false << true << QByteArray();
        QTest::newRow("grey inline, in an ink")
            << "poster_grey.jpg" << QByteArray("Ink") << QByteArray() << true << true << QByteArray();
        QTest::newRow("grey inline in a form, in an ink")
            << "poster_grey.jpg" << QByteArray("Ink") << QByteArray() << true << true << QByteArray("form");
        QTest::newRow("colour inline among the page's contents")
            << "poster_colour.jpg" << QByteArray("DeviceRGB") << QByteArray() << true << true << QByteArray("array");
        QTest::newRow("colour in an ICC-based space")
            << "poster_colour.jpg" << QByteArray("Profiled") << QByteArray() << false << true << QByteArray();
        QTest::newRow("colour inline, ICC-based")
            << "poster_colour.jpg" << QByteArray("Profiled") << QByteArray() << true << true << QByteArray();
        QTest::newRow("grey inverted by its decoding")
            << "poster_grey.jpg" << QByteArray("DeviceGray") << QByteArray("[1 0]") << false << true << QByteArray();
        // Samples that would not mean what they meant whole: left out, as before.
        QTest::newRow("colour in an ink")
            << "poster_colour.jpg" << QByteArray("Ink") << QByteArray() << false << false << QByteArray();
        QByteArray palette;
        for (int i = 255; i >= 0; --i)
            palette += QByteArray::number(i, 16).rightJustified(2, '0');
        QTest::newRow("grey through a palette") << "poster_grey.jpg" << "[/Indexed /DeviceGray 255 <" + palette + ">]"
                                                << QByteArray() << false << false << QByteArray();
    }

    // A picture drawn from fewer samples is read in the colour space, with the decoding, it
    // declares: the page looks as mutool draws it. Where the samples cannot keep their meaning
    // the picture is left out, and the page says so.
    void reduced_pictures_keep_their_colours()
    {
        QFETCH(QString, picture);
        QFETCH(QByteArray, colours);
        QFETCH(QByteArray, decode);
        QFETCH(bool, inline_image);
        QFETCH(bool, kept);
        QFETCH(QByteArray, holder);
        velmoran::test::JpegPoster poster;
        poster.picture = picture;
        poster.colours = colours;
        poster.decode = decode;
        poster.inline_image = inline_image;
        poster.holder = holder;
        const QString path = jpeg_poster(poster);
        QVERIFY(!path.isEmpty());
        // Decoded whole, the grey picture takes libjpeg 32 MB, the colour one 96 MB.
        const LoweredBudgets lowered(qint64(16) << 20);

        const PdfPage page = PdfDocument::open(path).page(0);
        const QImage ours = page.render(1.0);
        const std::vector<ReducedImage> reduced = page.reduced_images();
        QCOMPARE(reduced.size(), size_t(1));
        QCOMPARE(reduced[0].size, QSize(4000, 4000));
        QCOMPARE(reduced[0].inline_image, inline_image);
        if (!kept) {
            QVERIFY(reduced[0].kept.isEmpty());
            QCOMPARE(ours.pixel(60, 60), qRgb(255, 255, 255));
            return;
        }
        QCOMPARE(reduced[0].kept, QSize(500, 500));
        QVERIFY2(std::abs(reduced[0].dpi - 300) < 1, qPrintable(QString::number(reduced[0].dpi)));
        const QImage theirs = velmoran::test::mutool_drawn(path, 1, 72);
        const double difference = velmoran::test::mean_difference(ours, theirs);
        QVERIFY2(difference >= 0 && difference < 4, qPrintable(QString::number(difference)));
    }

    void inline_pictures_count_against_the_memory_budget_data()
    {
        QTest::addColumn<bool>("inline_image");
        QTest::addColumn<int>("pages");
        QTest::addColumn<bool>("labelled_form"); // an image object labelled a form of subtype image
        QTest::newRow("an image object") << false << 1 << false;
        QTest::newRow("an inline image") << true << 1 << false;
        QTest::newRow("an inline image on four pages sharing it") << true << 4 << false;
        // MuPDF draws it as an image, so it is bounded as one, not read as content.
        QTest::newRow("an image labelled a form") << false << 1 << true;
    }

    // An inline picture whose decoding whole takes more than the budget leaves is drawn from a
    // reduced decoding as an image object is, whether its pages are drawn or their text read,
    // and every page showing it says so. Peak memory is measured in a child process of its own.
    void inline_pictures_count_against_the_memory_budget()
    {
        QFETCH(bool, inline_image);
        QFETCH(int, pages);
        QFETCH(bool, labelled_form);
        const QString folder = posters();
        QVERIFY(!folder.isEmpty());
        const QString path = velmoran::test::write_colour_poster(folder, inline_image, pages, labelled_form);
        QVERIFY(!path.isEmpty());
        // libjpeg would take 96 MB for the picture, and the drawing 48 MB more.
        const LoweredBudgets lowered(qint64(64) << 20);

        const ChildRun rendered = run_in_child([&path](ChildRun& run) {
            const PdfDocument document = PdfDocument::open(path);
            run.pages = document.page_count();
            run.image_drawn = true;
            for (int i = 0; i < document.page_count(); ++i) {
                const QImage image = document.page(i).render(1.0);
                // The blue panel at the foot of the picture.
                run.image_drawn = run.image_drawn && QColor(image.pixel(60, 100)).blue() > 120
                                  && QColor(image.pixel(60, 100)).red() < 80;
            }
        });
        QVERIFY2(rendered.failure[0] == '\0', rendered.failure);
        QCOMPARE(rendered.pages, pages);
        QVERIFY(rendered.image_drawn);
        QVERIFY2(rendered.peak_rise_kb < 32 * 1024, qPrintable(QString::number(rendered.peak_rise_kb)));

        const ChildRun read = run_in_child([&path](ChildRun& run) {
            const PdfDocument document = PdfDocument::open(path);
            run.read = true;
            for (int i = 0; i < document.page_count(); ++i)
                run.read = run.read && document.page(i).text().trimmed().isEmpty();
        });
        QVERIFY2(read.failure[0] == '\0', read.failure);
        QVERIFY(read.read);
        QVERIFY2(read.peak_rise_kb < 32 * 1024, qPrintable(QString::number(read.peak_rise_kb)));

        const PdfDocument document = PdfDocument::open(path);
        for (int i = pages - 1; i >= 0; --i) {
            const std::vector<ReducedImage> reduced = document.page(i).reduced_images();
            QCOMPARE(reduced.size(), size_t(1));
            QCOMPARE(reduced[0].inline_image, inline_image);
            QCOMPARE(reduced[0].kept, QSize(500, 500));
            QVERIFY2(std::abs(reduced[0].dpi - 300) < 1, qPrintable(QString::number(reduced[0].dpi)));
        }
    }

    // A file of `layout` in the posters' folder; empty when it cannot be written.
    QString inline_layout(velmoran::test::InlineLayout layout, qint64 long_string = 0, const QByteArray& small_end = {})
    {
        const QString folder = posters();
        if (folder.isEmpty())
            return {};
        const QString name = QStringLiteral("inline_layout%1.pdf").arg(++_count);
        return velmoran::test::write_inline_layout(folder, name, layout, long_string, small_end).isEmpty()
                   ? QDir(folder).filePath(name)
                   : QString();
    }

    // The words of `expected` (a set per page) missing from the pages' texts, and each page drawn;
    // "" when none is missing.
    static QByteArray missing_words(const PdfDocument& document, const std::vector<std::set<QString>>& expected)
    {
        QByteArray missing;
        for (int i = 0; i < document.page_count(); ++i) {
            const PdfPage page = document.page(i);
            page.render(1.0);
            const QStringList read = page.text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
            for (const QString& word : expected[size_t(i)])
                if (!read.contains(word))
                    missing += QByteArray::number(i + 1) + ":" + word.toUtf8() + " ";
        }
        return missing;
    }

    void what_follows_an_inline_picture_is_kept_data()
    {
        using velmoran::test::InlineLayout;
        QTest::addColumn<InlineLayout>("layout");
        QTest::addColumn<QByteArray>("small_end"); // in place of a small picture's end marker
        QTest::addColumn<int>("posters"); // reduced, on each page
        QTest::addColumn<int>("left_out"); // of those, left out
        QTest::newRow("text after the picture") << InlineLayout::TextAfter << QByteArray() << 1 << 0;
        QTest::newRow("one stream on three pages") << InlineLayout::SharedByThreePages << QByteArray() << 1 << 0;
        QTest::newRow("the picture in the middle of three streams")
            << InlineLayout::ArrayOfStreams << QByteArray() << 1 << 0;
        QTest::newRow("a small inline JPEG first") << InlineLayout::SmallPictureFirst << QByteArray() << 1 << 0;
        QTest::newRow("a stream cut off after the picture") << InlineLayout::TruncatedAfter << QByteArray() << 1 << 0;
        QTest::newRow("two posters") << InlineLayout::TwoPosters << QByteArray() << 2 << 0;
        // A one-scan picture's data ends where libjpeg stops reading it, at the first marker after
        // its scan (whatever segment that marker starts), or as its scan's bits run out: the EI
        // after it ends it, and the poster after that is looked at.
        const auto small = InlineLayout::SmallBaselineEndedOtherwise;
        QTest::newRow("a small JPEG ending in a table of codes")
            << small << QByteArray("\xff\xc4\x00\x02", 4) << 1 << 0;
        QTest::newRow("a small JPEG ending in a comment") << small << QByteArray("\xff\xfe\x00\x06note", 8) << 1 << 0;
        QTest::newRow("a small JPEG ending in a restart interval")
            << small << QByteArray("\xff\xdd\x00\x04\x00\x00", 6) << 1 << 0;
        QTest::newRow("a small JPEG ending in an APP1 segment")
            << small << QByteArray("\xff\xe1\x00\x08Exif\x00\x00", 10) << 1 << 0;
        QTest::newRow("a small JPEG without an end, blank lines before its EI") << small << QByteArray(12, '\n') << 1 << 0;
        // A picture of several scans is read on to its end marker, and a second start of image
        // ends it: the poster after it is part of the small picture's data, for MuPDF as here.
        QTest::newRow("a small progressive JPEG ending in a table of codes")
            << InlineLayout::SmallProgressiveEndedOtherwise << QByteArray("\xff\xc4\x00\x02", 4) << 0 << 0;
        // libjpeg stops reading a picture of several scans at a marker it does not know and at a
        // second frame: its EI comes after, and the poster after that is looked at.
        const QByteArray unknown("\xff\xf5", 2);
        const QByteArray frame("\xff\xc0\x00\x11\x08\x00\x40\x00\x40\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 19);
        QTest::newRow("a small progressive JPEG ending in an unknown marker")
            << InlineLayout::SmallProgressiveEndedOtherwise << unknown << 1 << 0;
        QTest::newRow("a small progressive JPEG ending in a second frame")
            << InlineLayout::SmallProgressiveEndedOtherwise << frame << 1 << 0;
        QTest::newRow("a small JPEG of three scans ending in an unknown marker")
            << InlineLayout::SmallThreeScansEndedOtherwise << unknown << 1 << 0;
        QTest::newRow("a small JPEG of three scans ending in a second frame")
            << InlineLayout::SmallThreeScansEndedOtherwise << frame << 1 << 0;
        // The same end on a poster too large to decode: its data ends there too, and the words and
        // the poster after it stay. MuPDF draws the broken poster as padding, here it is left out.
        QTest::newRow("a poster ending in an unknown marker") << InlineLayout::PosterEndedOtherwise << unknown << 2 << 1;
        QTest::newRow("a poster ending in a second frame") << InlineLayout::PosterEndedOtherwise << frame << 2 << 1;
    }

    // An inline poster too large to decode whole is drawn from its reduced decoding, and
    // everything else the page draws stays: each page's text holds every word mutool reads on it,
    // and each inline picture of the stream is looked at, whatever comes before it. Drawing and
    // reading every page stays within the budget (in a child process of its own).
    void what_follows_an_inline_picture_is_kept()
    {
        QFETCH(velmoran::test::InlineLayout, layout);
        QFETCH(QByteArray, small_end);
        QFETCH(int, posters);
        QFETCH(int, left_out);
        const QString path = inline_layout(layout, 0, small_end);
        QVERIFY(!path.isEmpty());
        std::vector<std::set<QString>> expected;
        for (int page = 1; page <= PdfDocument::open(path).page_count(); ++page) {
            expected.push_back(velmoran::test::mutool_words(path, page));
            QVERIFY(expected.back().count(QStringLiteral("Before")) == 1);
        }
        // libjpeg would take 96 MB for the poster, and the drawing 48 MB more.
        const LoweredBudgets lowered(qint64(64) << 20);

        const ChildRun run = run_in_child([&](ChildRun& child) {
            const QByteArray missing = missing_words(PdfDocument::open(path), expected);
            std::strncpy(child.failure, missing.constData(), sizeof(child.failure) - 1);
        });
        qInfo("peak rise %lld KB", run.peak_rise_kb);
        QVERIFY2(run.failure[0] == '\0', run.failure);
        QVERIFY2(run.peak_rise_kb < 32 * 1024, qPrintable(QString::number(run.peak_rise_kb)));

        const PdfDocument document = PdfDocument::open(path);
        for (int i = 0; i < document.page_count(); ++i) {
            const std::vector<ReducedImage> reduced = document.page(i).reduced_images();
            QCOMPARE(int(reduced.size()), posters);
            const auto empty = [](const ReducedImage& image) { return image.kept.isEmpty(); };
            QCOMPARE(int(std::count_if(reduced.begin(), reduced.end(), empty)), left_out);
            for (const ReducedImage& image : reduced)
                QVERIFY(image.kept.isEmpty() || image.kept == QSize(500, 500));
        }
    }

    void a_type3_font_set_by_a_graphics_state_is_looked_at_data()
    {
        using velmoran::test::GlyphReach;
        QTest::addColumn<GlyphReach>("reach");
        QTest::newRow("the poster in the font's resources") << GlyphReach::OwnResources;
        QTest::newRow("the poster in the page's resources") << GlyphReach::ShowingResources;
        QTest::newRow("the state set in a form") << GlyphReach::InAForm;
    }

    // A Type 3 font that a graphics state sets is shown without the content naming it: its glyph,
    // which draws a poster too large to decode whole, is looked at all the same. The page is drawn
    // (as the viewer and OCR draw it) and read (as indexing reads it) within the budget, with the
    // poster reduced and the words after it kept.
    void a_type3_font_set_by_a_graphics_state_is_looked_at()
    {
        QFETCH(velmoran::test::GlyphReach, reach);
        const QString folder = posters();
        QVERIFY(!folder.isEmpty());
        const QString name = QStringLiteral("type3_poster%1.pdf").arg(++_count);
        QVERIFY(velmoran::test::write_type3_poster(folder, name, reach).isEmpty());
        const QString path = QDir(folder).filePath(name);
        // libjpeg would take 96 MB for the poster, and the drawing 48 MB more.
        const LoweredBudgets lowered(qint64(64) << 20);

        const ChildRun run = run_in_child([&path](ChildRun& child) {
            const PdfDocument document = PdfDocument::open(path);
            const PdfPage page = document.page(1);
            QByteArray found;
            for (const double scale : {1.0, 300.0 / 72.0}) {
                const QImage drawn = page.render(scale);
                // The blue panel at the foot of the poster.
                const QColor panel(drawn.pixel(int(80 * scale), int(130 * scale)));
                if (panel.blue() < 120 || panel.red() > 80)
                    found += "the poster is not drawn at " + QByteArray::number(scale) + "; ";
            }
            const PageTextResult text = document.page_text(1);
            if (!text.read || !text.text.contains(QLatin1String("After")))
                found += "read: " + text.text.toUtf8() + " / " + text.failure.toUtf8();
            std::strncpy(child.failure, found.constData(), sizeof(child.failure) - 1);
        });
        qInfo("peak rise %lld KB", run.peak_rise_kb);
        QVERIFY2(run.failure[0] == '\0', run.failure);
        QVERIFY2(run.peak_rise_kb < 32 * 1024, qPrintable(QString::number(run.peak_rise_kb)));

        const std::vector<ReducedImage> reduced = PdfDocument::open(path).page(1).reduced_images();
        QCOMPARE(reduced.size(), size_t(1));
        QCOMPARE(reduced[0].kept, QSize(500, 500));
    }

    // A look at a stream's inline pictures that ended part way, its time run out before the second
    // poster, keeps what it did; no run is made over the page it was loaded for (one would
    // decode the second poster whole), which is refused as one that ran out of time, not for a
    // picture left out; and a page loaded again looks again and reads whole.
    void a_look_ended_part_way_is_taken_up_again()
    {
        const QString path = inline_layout(velmoran::test::InlineLayout::TwoPosters);
        QVERIFY(!path.isEmpty());
        const std::vector<std::set<QString>> expected{velmoran::test::mutool_words(path, 1)};
        const LoweredBudgets lowered(qint64(64) << 20);

        const ChildRun run = run_in_child([&](ChildRun& child) {
            const PdfDocument document = PdfDocument::open(path);
            // Reading the first poster's data and reducing it takes longer than this.
            set_page_time_budget(std::chrono::milliseconds(1));
            const PdfPage cut = document.page(0);
            set_page_time_budget(std::chrono::milliseconds(120000));
            const bool refused = message_of([&] { cut.text(); }).contains(QLatin1String("took more than"))
                                 && message_of([&] { cut.render(1.0); }).contains(QLatin1String("took more than"));
            // Pictures it reached are listed as they are drawn; the stream it did not finish is none.
            const std::vector<ReducedImage> listed = cut.reduced_images();
            const bool left_out = std::any_of(listed.begin(), listed.end(),
                                              [](const ReducedImage& image) { return image.size.isEmpty(); });
            const QByteArray missing = missing_words(document, expected);
            std::strncpy(child.failure,
                         !refused ? "the page whose look ended part way was read, or not refused for its time"
                         : left_out ? "the page whose look ended part way lists a picture of no size"
                                    : missing.constData(),
                         sizeof(child.failure) - 1);
        });
        qInfo("peak rise %lld KB", run.peak_rise_kb);
        QVERIFY2(run.failure[0] == '\0', run.failure);
        QVERIFY2(run.peak_rise_kb < 32 * 1024, qPrintable(QString::number(run.peak_rise_kb)));
    }

    // A poster followed in its stream by a string longer than the budget: the look at the stream
    // fails on the string after it found the poster, and no copy of the stream fits the budget to
    // put the reduced poster in. The page is refused as one over its budget, never drawn with the
    // poster decoded whole.
    void a_look_failing_part_way_refuses_the_page_within_its_budget()
    {
        const LoweredBudgets lowered(qint64(64) << 20);
        const QString path = inline_layout(velmoran::test::InlineLayout::LongStringAfter, qint64(72) << 20);
        QVERIFY(!path.isEmpty());
        const ChildRun run = run_in_child([&](ChildRun& child) {
            const PdfDocument document = PdfDocument::open(path);
            child.read = message_of([&] { document.page(0).render(1.0); }) != QLatin1String("drawn")
                         && message_of([&] { document.page(0).text(); }) != QLatin1String("drawn");
        });
        qInfo("peak rise %lld KB", run.peak_rise_kb);
        QVERIFY2(run.failure[0] == '\0', run.failure);
        QVERIFY(run.read);
        QVERIFY2(run.peak_rise_kb < 96 * 1024, qPrintable(QString::number(run.peak_rise_kb)));
    }

    void a_page_is_refused_only_for_what_it_draws_data()
    {
        QTest::addColumn<QByteArray>("legend");
        QTest::addColumn<bool>("look_cut");
        QTest::newRow("a stray BI in the form's legend") << QByteArray("Map legend BI") << true;
        QTest::newRow("no BI in the form") << QByteArray("Map legend") << false;
    }

    // Pages that list a form too long to look through in the page's time, and do not draw it,
    // are read and drawn whole, also after the page that draws it was refused; that page is
    // refused as one that ran out of time, and says so. Loaded again, through another handle as
    // the viewer's workers load it, a page whose look ran out is looked at for a moment only.
    void a_page_is_refused_only_for_what_it_draws()
    {
        QFETCH(QByteArray, legend);
        QFETCH(bool, look_cut);
        const QString path = written(velmoran::test::listed_form_document(legend, 64));
        QVERIFY(!path.isEmpty());
        const LoweredBudgets lowered(qint64(64) << 20);
        set_page_time_budget(std::chrono::milliseconds(250));
        const ChildRun run = run_in_child([&path](ChildRun& child) {
            const PdfDocument document = PdfDocument::open(path);
            QByteArray found;
            const auto read_whole = [&](int index, const char* expected) {
                const PdfPage page = document.page(index);
                const QString drawn = message_of([&] { page.render(1.0); });
                const QString text = page.text().trimmed();
                if (drawn != QLatin1String("drawn") || text != QLatin1String(expected) || !page.text_stop().isEmpty())
                    found += QByteArray::number(index + 1) + ": " + drawn.toUtf8() + " / " + text.toUtf8() + "; ";
            };
            read_whole(0, "Page one text");
            for (int load = 0; load < 2; ++load) {
                const qint64 before = thread_cpu_us();
                const PdfPage drawing = PdfDocument::open(path).page(1);
                child.cpu_us[load] = thread_cpu_us() - before;
                const QString refused = message_of([&] { drawing.render(1.0); });
                // Once its drawing ran out, a page is not drawn again at that scale.
                if (!refused.contains(QLatin1String("took more than")) && !refused.contains(QLatin1String("in time")))
                    found += "2: " + refused.toUtf8() + "; ";
            }
            read_whole(2, "Page three text");
            read_whole(0, "Page one text");
            std::strncpy(child.failure, found.constData(), sizeof(child.failure) - 1);
        });
        qInfo("peak rise %lld KB; loading the drawing page %lld us, again %lld us", run.peak_rise_kb, run.cpu_us[0],
              run.cpu_us[1]);
        QVERIFY2(run.failure[0] == '\0', run.failure);
        QVERIFY2(run.peak_rise_kb < 32 * 1024, qPrintable(QString::number(run.peak_rise_kb)));
        if (look_cut)
            QVERIFY2(run.cpu_us[1] * 4 < run.cpu_us[0], qPrintable(QString::number(run.cpu_us[1])));
    }

    // Loading a page that lists a form it does not draw costs nothing of the form: a twentieth of
    // the processor time that loading the page that draws it takes to inflate it, on one thread.
    void a_form_listed_but_not_drawn_is_not_inflated()
    {
        const QString path = written(velmoran::test::listed_form_document("Map legend", 64));
        QVERIFY(!path.isEmpty());
        const LoweredBudgets lowered(qint64(64) << 20);
        const ChildRun run = run_in_child([&path](ChildRun& child) {
            const PdfDocument document = PdfDocument::open(path);
            qint64 before = thread_cpu_us();
            const PdfPage listing = document.page(0);
            child.cpu_us[0] = thread_cpu_us() - before;
            before = thread_cpu_us();
            const PdfPage drawing = document.page(1);
            child.cpu_us[1] = thread_cpu_us() - before;
            child.read = listing.text().trimmed() == QLatin1String("Page one text");
        });
        qInfo("loading the listing page %lld us, the drawing page %lld us; peak rise %lld KB", run.cpu_us[0],
              run.cpu_us[1], run.peak_rise_kb);
        QVERIFY2(run.failure[0] == '\0', run.failure);
        QVERIFY(run.read);
        QVERIFY2(run.cpu_us[0] * 20 < run.cpu_us[1], qPrintable(QString::number(run.cpu_us[0])));
    }

    // The page count is what a walk of the tree finds, not what its /Count claims: a one-page file
    // claiming 150,000 pages (or 2^31 - 1, or more than an int holds) has one page, and every page
    // found can be loaded under the number the walk gave it, also when inner nodes lie too.
    void the_page_count_is_the_pages_found_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("pages");
        QTest::addColumn<QString>("last_text");
        using velmoran::test::lying_page_tree_pdf;
        QTest::newRow("one page claiming 150,000") << lying_page_tree_pdf(1, 150000) << 1 << "Page 1";
        QTest::newRow("25 pages claiming 199,999") << lying_page_tree_pdf(25, 199999) << 25 << "Page 25";
        QTest::newRow("3 pages claiming 250,000") << lying_page_tree_pdf(3, 250000) << 3 << "Page 3";
        QTest::newRow("one page claiming 2^31 - 1") << lying_page_tree_pdf(1, 2147483647) << 1 << "Page 1";
        QTest::newRow("a claim past the int range") << lying_page_tree_pdf(1, 2147483648LL) << 1 << "Page 1";
        QTest::newRow("3 pages claiming 1") << lying_page_tree_pdf(3, 1) << 3 << "Page 3";
        // Pages 1..12 dealt over three nodes: the walk gives node 0's pages first (1, 4, 7, 10).
        QTest::newRow("inner nodes claiming 150,000") << lying_page_tree_pdf(12, 150000, 3) << 12 << "Page 12";
        QTest::newRow("an honest tree of three nodes") << lying_page_tree_pdf(12, 12, 3, 4) << 12 << "Page 12";
        // Settled in memory under nodes of a thousand pages, so that each page is found in time
        // that does not grow with its number.
        QTest::newRow("2,500 pages claiming 3") << lying_page_tree_pdf(2500, 3) << 2500 << "Page 2500";
        // Page objects that share one content stream count up to what their file holds real
        // pages for, and ten thousand of them always.
        QTest::newRow("10,000 pages sharing a content") << velmoran::test::honest_pages_pdf(10'000) << 10'000
                                                        << "The same words on every page";
        QTest::newRow("10,001 pages sharing a content") << velmoran::test::honest_pages_pdf(10'001) << 10'000
                                                        << "The same words on every page";

        // Every node names the next one twice, 40 levels deep, and claims 2^40 pages: one page,
        // listed again through the nodes named twice.
        QList<QByteArray> objects = one_page_document();
        objects[1] = "<< /Type /Pages /Kids [4 0 R 4 0 R] /Count 1099511627776 >>";
        for (int level = 0; level < 39; ++level) {
            const QByteArray next = ref(objects.size() + 2);
            objects << "<< /Type /Pages /Kids [" + next + " " + next + "] /Count 549755813888 >>";
        }
        objects << "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
        QTest::newRow("shared nodes claiming 2^40") << pdf_from_objects(objects) << 1 << "";
        // A node that names its parent: the loop is walked once.
        objects = one_page_document();
        objects[1] = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 99 >>";
        objects << "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R 5 0 R] /Count 98 >>";
        objects << "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 100 50] >>";
        QTest::newRow("a loop back to the root") << pdf_from_objects(objects) << 2 << "";
        // Ten million listings of one page through nodes named ten times each, every count
        // honest: its ten listings are read, the rest left out.
        QTest::newRow("ten nodes naming the next ten times") << velmoran::test::shared_node_tree_pdf(7, 10) << 10 << "";
        // A node without pages named twice lists nothing more.
        objects = one_page_document();
        objects[1] = "<< /Type /Pages /Kids [4 0 R 3 0 R 4 0 R] /Count 1 >>";
        objects << "<< /Type /Pages /Parent 2 0 R /Kids [] /Count 0 >>";
        QTest::newRow("an empty node named twice") << pdf_from_objects(objects) << 1 << "";
        // A page listed a million times is one page; a writer that merges identical objects lists
        // identical pages as one object, and those stay pages of their own.
        QTest::newRow("page 1 listed 1,000,000 times") << velmoran::test::repeated_page_pdf(1'000'000) << 2 << "Page 2";
        QTest::newRow("page 1 listed 1,002 times") << velmoran::test::repeated_page_pdf(1002) << 2 << "Page 2";
        QTest::newRow("page 1 listed 1,001 times") << velmoran::test::repeated_page_pdf(1001) << 1002 << "Page 2";
        QTest::newRow("page 1 listed twice") << velmoran::test::repeated_page_pdf(2) << 3 << "Page 2";
    }
    // Opened as claimed, the tree is not walked (that costs time per page): its claim stands and
    // its first pages load, while a page the claim promises but the tree lacks fails.
    void opened_as_claimed_the_tree_is_not_walked()
    {
        using velmoran::test::lying_page_tree_pdf;
        const PdfDocument claimed = open_bytes(lying_page_tree_pdf(1, 150000), true);
        QCOMPARE(claimed.page_count(), 150000);
        QCOMPARE(claimed.page(0).text().trimmed(), QStringLiteral("Page 1"));
        QVERIFY_THROWS_EXCEPTION(PdfError, claimed.page(1));
        const PdfDocument honest = open_bytes(lying_page_tree_pdf(12, 12, 3, 4), true);
        QCOMPARE(honest.page_count(), 12);
        QCOMPARE(honest.page(1).text().trimmed(), QStringLiteral("Page 4"));
    }

    void the_page_count_is_the_pages_found()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, pages);
        QFETCH(QString, last_text);
        const PdfDocument document = open_bytes(bytes);
        QCOMPARE(document.page_count(), pages);
        // A tree whose counts lie loses no page; pages past the bound, repeats counted once and
        // the pages of a node named again are pages left out.
        const QByteArray tag = QTest::currentDataTag();
        QCOMPARE(document.pages_left_out(), tag == "10,001 pages sharing a content" || tag == "page 1 listed 1,000,000 times"
                                                || tag == "page 1 listed 1,002 times" || tag == "shared nodes claiming 2^40"
                                                || tag == "ten nodes naming the next ten times");
        const std::vector<QSizeF> sizes = document.page_sizes();
        QCOMPARE(int(sizes.size()), pages);
        QVERIFY(std::all_of(sizes.begin(), sizes.end(), [](const QSizeF& size) { return size.isValid(); }));
        const PdfPage last = document.page(pages - 1);
        QVERIFY(!last.render(0.5).isNull());
        if (!last_text.isEmpty())
            QCOMPARE(last.text().trimmed(), last_text);
        QVERIFY_THROWS_EXCEPTION(PdfError, document.page(pages));
        if (QByteArray(QTest::currentDataTag()).startsWith("inner nodes")) {
            QCOMPARE(document.page(1).text().trimmed(), QStringLiteral("Page 4"));
            QCOMPARE(document.page(4).text().trimmed(), QStringLiteral("Page 2"));
        }
        if (QByteArray(QTest::currentDataTag()).startsWith("page 1 listed"))
            QCOMPARE(document.page(0).text().trimmed(), QStringLiteral("Page 1"));
        if (QByteArray(QTest::currentDataTag()).startsWith("an honest")) {
            QCOMPARE(document.page(1).text().trimmed(), QStringLiteral("Page 4"));
        }
        if (QByteArray(QTest::currentDataTag()).startsWith("2,500"))
            QCOMPARE(document.page(1234).text().trimmed(), QStringLiteral("Page 1235"));
    }

    // 300,000 honest page objects in object streams sharing one content (3 MB, ten bytes a
    // page): the walk ends at what the file holds real pages for, so opening, measuring the
    // pages and reading one stay within a document's memory budget; peak memory is measured in
    // a child process of its own.
    void page_objects_past_what_the_file_holds_are_left_out()
    {
        const QByteArray bytes = velmoran::test::honest_pages_pdf(300'000);
        QVERIFY(bytes.size() < 4'000'000);
        const QString path = _dir.filePath(QStringLiteral("honest%1.pdf").arg(++_count));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        file.close();
        const ChildRun opened = run_in_child([&path](ChildRun& run) {
            const PdfDocument document = PdfDocument::open(path);
            run.pages = document.page_count();
            run.read = int(document.page_sizes().size()) == run.pages
                       && document.page_text(0).text.trimmed() == QStringLiteral("The same words on every page")
                       && document.page_text(run.pages - 1).read;
        });
        QVERIFY2(opened.failure[0] == '\0', opened.failure);
        QCOMPARE(opened.pages, int(bytes.size() / 256));
        QVERIFY(opened.read);
        QVERIFY2(opened.peak_rise_kb < 256 * 1024, qPrintable(QString::number(opened.peak_rise_kb)));
    }

    // A page tree with one object that is not a page: MuPDF's lookup takes it for a page (mutool
    // draws it blank), while mapping the whole tree refuses it; the pages keep their sizes and
    // nothing throws. A page node without kids holds no page: the pages after it move up.
    void a_damaged_page_tree_gives_the_pages_it_can_data()
    {
        QTest::addColumn<QByteArray>("middle");
        QTest::addColumn<int>("pages");
        QTest::newRow("a font among the kids")
            << QByteArray("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>") << 3;
        QTest::newRow("a number among the kids") << QByteArray("42") << 3;
        QTest::newRow("a pages node without kids") << QByteArray("<< /Type /Pages /Count 1 >>") << 2;
    }
    void a_damaged_page_tree_gives_the_pages_it_can()
    {
        QFETCH(QByteArray, middle);
        QFETCH(int, pages);
        QList<QByteArray> objects = one_page_document();
        objects[1] = "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>";
        objects << middle;
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] >>";
        const PdfDocument document = open_bytes(pdf_from_objects(objects));
        QCOMPARE(document.page_count(), pages);
        const std::vector<QSizeF> sizes = document.page_sizes();
        QCOMPARE(int(sizes.size()), pages);
        QCOMPARE(sizes[0], QSizeF(200, 200));
        QVERIFY(sizes[1].isValid());
        QCOMPARE(sizes.back(), QSizeF(300, 100));
        QCOMPARE(document.page(pages - 1).render(1.0).size(), QSize(300, 100));
    }

    void outline_depth_is_checked_before_mupdf_loads_it()
    {
        const std::vector<OutlineEntry> deepest = open_bytes(nested_outline(256)).outline();
        QCOMPARE(int(deepest.size()), 256);
        QCOMPARE(deepest.back(), (OutlineEntry{256, QStringLiteral("L256"), 0}));
        QVERIFY(open_bytes(nested_outline(257)).outline().empty());
        // Deep enough to overflow the stack inside MuPDF's own loading.
        QVERIFY(open_bytes(nested_outline(60000)).outline().empty());

        // An entry that a deeper entry names again: no tree, no outline.
        QList<QByteArray> objects = one_page_document("/Outlines 4 0 R");
        objects << "<< /Type /Outlines /First 5 0 R /Last 6 0 R >>";
        objects << "<< /Title (A) /Parent 4 0 R /Next 6 0 R /First 7 0 R /Last 7 0 R >>";
        objects << "<< /Title (B) /Parent 4 0 R /Prev 5 0 R /First 5 0 R /Last 5 0 R >>";
        objects << "<< /Title (C) /Parent 5 0 R >>";
        QVERIFY(open_bytes(pdf_from_objects(objects)).outline().empty());
    }
};

QTEST_GUILESS_MAIN(TestHostilePdf)
#include "test_hostile_pdf.moc"
