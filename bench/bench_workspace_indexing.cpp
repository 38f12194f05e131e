// Background indexing of a freshly opened project: wall time and peak memory from the moment the
// workspace shows the project until every source is indexed, with the workspace's bound on
// index jobs running at once and with one thread per link started together.
//
//   bench_workspace_indexing [pdf_count] [rounds]
//
// Makes `pdf_count` (40) PDFs on a temporary storage root: three in four have a text layer of
// six pages, one in four is a two-page scan (ten lines a page) without text that indexing reads through page OCR
// with the real tesseract. Each run is a child process of its own (so that the peak memory of
// one mode does not hide the other's): it opens the project in the workspace on the offscreen
// platform, starts the deferred index check at once and waits until no job is left. Peak memory
// is sampled every 10 ms as the resident size of the process plus its tesseract children; the
// process's own high-water mark is printed beside it. Modes alternate over `rounds` (3) rounds;
// the medians are printed.

#include "app_paths.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/project_manager.h"
#include "core/search_engine.h"
#include "database/db_manager.h"
#include "ui/pages/project_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace velmoran;

namespace {

const QStringList WORDS{QStringLiteral("harbour"), QStringLiteral("ledgers"), QStringLiteral("northern"),
                        QStringLiteral("trade"), QStringLiteral("tolls"), QStringLiteral("quay"),
                        QStringLiteral("merchants"), QStringLiteral("guild"), QStringLiteral("tides"),
                        QStringLiteral("warehouse"), QStringLiteral("granary"), QStringLiteral("customs")};

QString sentence(int seed)
{
    QStringList words;
    for (int w = 0; w < 9; ++w)
        words << WORDS[(seed * 7 + w * 5) % WORDS.size()];
    QString text = words.join(QLatin1Char(' '));
    text[0] = text[0].toUpper();
    return text + QLatin1Char('.');
}

void make_text_pdf(const QString& path, int seed)
{
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QPageSize::A4));
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(10);
    painter.setFont(font);
    for (int page = 0; page < 6; ++page) {
        if (page > 0)
            writer.newPage();
        for (int line = 0; line < 48; ++line)
            painter.drawText(QPointF(40, 50 + 15 * line), sentence(seed + page * 48 + line));
    }
}

void make_scan_pdf(const QString& path, int seed)
{
    const QSizeF page_pt(420, 300);
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(QPageSize(page_pt, QPageSize::Point));
    QPainter painter(&writer);
    const double dpi = 150;
    for (int page = 0; page < 2; ++page) {
        if (page > 0)
            writer.newPage();
        QImage image(static_cast<int>(page_pt.width() * dpi / 72), static_cast<int>(page_pt.height() * dpi / 72),
                     QImage::Format_RGB888);
        image.fill(Qt::white);
        QPainter ink(&image);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(static_cast<int>(12 * dpi / 72));
        ink.setFont(font);
        ink.setPen(Qt::black);
        for (int line = 0; line < 10; ++line)
            ink.drawText(QPointF(30 * dpi / 72, (40 + 22 * line) * dpi / 72), sentence(seed + page * 10 + line));
        ink.end();
        painter.drawImage(QRectF(QPointF(0, 0), page_pt), image);
    }
}

qint64 status_kib(const QString& path, const char* field)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// The resident size of this process and of its direct children, in KiB.
qint64 tree_rss_kib()
{
    const qint64 self = ::getpid();
    qint64 total = status_kib(QStringLiteral("/proc/self/status"), "VmRSS");
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == self)
            total += status_kib(QStringLiteral("/proc/%1/status").arg(entry), "VmRSS");
    }
    return total;
}

// One run in this process: the figures go to standard output as "wall_ms tree_kib self_kib".
int run_child(const QString& root, bool bounded, int argc, char** argv)
{
    qputenv("VELMORAN_HOME", root.toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    I18n::instance().load(QStringLiteral("en"));
    const qint64 project_id = ProjectManager::get_all_projects().front().id;
    {
        // Every run starts from links that were never indexed.
        const auto connection = DatabaseManager::connect();
        connection->execute(QStringLiteral("UPDATE project_sources SET index_attempt_count = 0, index_auto_retry_done = 0, "
                                           "index_blocked_after_failure = 0, index_last_error_key = ''"),
                            {});
        connection->commit();
    }

    std::atomic<bool> sampling{true};
    std::atomic<qint64> peak{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            peak = std::max(peak.load(), tree_rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    ProjectView view;
    view.resize(1400, 900);
    view.show();
    if (!bounded)
        view._index_job_limit = 1 << 20;
    QElapsedTimer clock;
    clock.start();
    view.set_project(ProjectManager::get_project(project_id));
    view._deferred_index_timer->stop();
    view._run_deferred_index_check();
    while (view._pending_index_jobs > 0 || !view._indexing_threads.isEmpty() || !view._index_retry_timers.isEmpty())
    {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const qint64 wall = clock.elapsed();
    sampling = false;
    sampler.join();
    int indexed = 0;
    for (const SourceCardRecord& record : view._all_sources)
        indexed += SearchEngine::is_project_source_indexed(record.source.source.id, record.source.project_source_id);
    view.shutdown_workers();
    std::printf("%lld %lld %lld %d\n", static_cast<long long>(wall), static_cast<long long>(peak.load()),
                static_cast<long long>(status_kib(QStringLiteral("/proc/self/status"), "VmHWM")), indexed);
    return 0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && QByteArray(argv[1]) == "--child")
        return run_child(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]) == "bounded", 1, argv);

    const int pdf_count = argc > 1 ? std::max(4, QByteArray(argv[1]).toInt()) : 40;
    const int rounds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 3;
    QTemporaryDir root;
    {
        qputenv("VELMORAN_HOME", root.path().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv);
        DatabaseManager::initialize_schema();
        const qint64 project_id = ProjectManager::create_project(QStringLiteral("Bench"), QString(),
                                                                 QStringLiteral("APA7"), QStringLiteral("en"));
        QDir().mkpath(get_paths().library_dir);
        for (int i = 0; i < pdf_count; ++i) {
            const bool scan = i % 4 == 3;
            const QString path = QDir(get_paths().library_dir).filePath(QStringLiteral("source_%1.pdf").arg(i));
            if (scan)
                make_scan_pdf(path, i * 31);
            else
                make_text_pdf(path, i * 31);
            const auto connection = DatabaseManager::connect();
            const qint64 source_id =
                connection
                    ->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title, language) VALUES (?, ?, ?, ?)"),
                              {path, QStringLiteral("book"), QStringLiteral("Source %1").arg(i), QStringLiteral("en")})
                    .lastrowid();
            connection->commit();
            LibraryManager::add_existing_source_to_project(project_id, source_id);
        }
        DatabaseManager::close_current_thread();
    }
    std::printf("%d PDFs (%d scans), bound %d of %d hardware threads, %d rounds\n", pdf_count, pdf_count / 4,
                ProjectView::_default_index_job_limit(), QThread::idealThreadCount(), rounds);

    std::vector<double> wall[2], tree[2], self[2];
    const char* modes[2] = {"bounded", "per-link"};
    for (int round = 0; round < rounds; ++round) {
        for (int m = 0; m < 2; ++m) {
            const int mode = (round % 2 == 0) ? m : 1 - m;
            // Every run starts without chunk files and with cold caches.
            QDir(QDir(root.path()).filePath(QStringLiteral("data/index"))).removeRecursively();
            QProcess child;
            child.start(QString::fromLocal8Bit(argv[0]),
                        {QStringLiteral("--child"), root.path(), QString::fromLatin1(modes[mode])});
            child.waitForFinished(-1);
            const QList<QByteArray> figures = child.readAllStandardOutput().trimmed().split('\n').last().split(' ');
            if (figures.size() < 4) {
                std::fprintf(stderr, "child failed: %s\n", child.readAllStandardError().constData());
                return 1;
            }
            wall[mode].push_back(figures[0].toDouble());
            tree[mode].push_back(figures[1].toDouble() / 1024.0);
            self[mode].push_back(figures[2].toDouble() / 1024.0);
            std::printf("  round %d %-8s wall %7.0f ms  peak tree %7.1f MiB  peak self %7.1f MiB  indexed %s/%d\n",
                        round + 1, modes[mode], figures[0].toDouble(), figures[1].toDouble() / 1024.0,
                        figures[2].toDouble() / 1024.0, figures[3].constData(), pdf_count);
            std::fflush(stdout);
        }
    }
    for (int m = 0; m < 2; ++m)
        std::printf("median %-8s wall %7.0f ms  peak tree %7.1f MiB  peak self %7.1f MiB\n", modes[m], median(wall[m]),
                    median(tree[m]), median(self[m]));
    return 0;
}
