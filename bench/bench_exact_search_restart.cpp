// Exact search after a start, on real text. The corpus is made of the PDFs that Debian's
// documentation packages install under /usr/share/doc (the first N in path order that hold text;
// install texlive-latex-base-doc, texlive-latex-recommended-doc, texlive-science-doc and
// r-doc-pdf for 1,000), each a source of one project, indexed by the program's own indexing (page
// OCR off), so that the chunk files and their folded copies are the ones a user's index holds.
//
// Every "after a start" figure comes from a new process: the first search in it, the second, and
// the median of the warm ones after them. Each query is run twice that way: once with the index
// files dropped from the page cache (posix_fadvise DONTNEED on every file of the index folder),
// once with them warm (the machine's drop_caches would empty every process's cache, not only
// these files'). Beside each figure stands ripgrep's time in the same run over the same page
// texts (written once, from the chunk files, one file per source), dropped from the page cache
// and warm the same way, with as many threads as the search may use. Every search's hits are
// compared with those of the chunk-file path (the folded copies off), record by record.
//
//   bench_exact_search_restart --corpus DIR [--sources N] [--runs N] [--query LABEL=TEXT ...]
//   bench_exact_search_restart --child DIR TEXT --first-only   (one search in a new process, for a profiler)
//
// The corpus is made in DIR on the first run and reused by later ones (also by a build of another
// version of the program, which then writes its own folded copies at its first search).
#include "core/search_engine.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "util/json_text.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace velmoran;

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

QString load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
                                          : QStringLiteral("?");
}

int usable_cores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? std::max(1, CPU_COUNT(&allowed)) : 1;
}

// Drops every file below `folder` from the page cache; the number of bytes asked to be dropped.
qint64 drop_from_page_cache(const QString& folder)
{
    qint64 bytes = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        bytes += QFileInfo(path).size();
        ::close(fd);
    }
    return bytes;
}

// User and system time of this process, all threads, in ms.
double process_cpu_ms()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

qint64 folder_bytes(const QString& folder)
{
    qint64 bytes = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        bytes += QFileInfo(files.next()).size();
    return bytes;
}

QByteArray digest_of(const std::vector<ExactSearchResult>& results)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (const ExactSearchResult& result : results)
        hash.addData(json::dump_bytes(result.to_json()) + '\n');
    return hash.result().toHex().left(16);
}

qint64 project_of(const QString& corpus)
{
    QFile file(corpus + QStringLiteral("/project"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

// Makes the corpus: sources from the documentation PDFs, indexed, and their page texts for ripgrep.
int prepare(const QString& corpus, int wanted)
{
    DatabaseManager::initialize_schema();
    // Page OCR would read figures and scanned pages for minutes; the corpus is the PDFs' own text.
    SearchEngine::set_page_ocr([](const QString&, int, const QString&, const CancelCallback&) { return PageOcrText{}; });
    QStringList candidates;
    QDirIterator found(QStringLiteral("/usr/share/doc"), {QStringLiteral("*.pdf")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (found.hasNext())
        candidates << found.next();
    std::sort(candidates.begin(), candidates.end());
    auto connection = DatabaseManager::connect();
    const qint64 project = connection->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('documentation')")).lastrowid();
    connection->commit();
    struct Source {
        QString path;
        qint64 id = 0;
        qint64 link = 0;
        bool indexed = false;
    };
    std::vector<Source> sources;
    for (const QString& path : candidates) {
        const qint64 id = connection
                              ->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title, language) "
                                                       "VALUES (?, 'book', ?, 'en')"),
                                        {path, QFileInfo(path).completeBaseName()})
                              .lastrowid();
        const qint64 link = connection
                                ->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                                          {project, id})
                                .lastrowid();
        sources.push_back({path, id, link, false});
    }
    connection->commit();
    // Indexed on three threads, in path order, until `wanted` sources hold text.
    std::atomic<size_t> next{0};
    std::atomic<int> indexed{0};
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (;;) {
                const size_t k = next++;
                if (k >= sources.size() || indexed.load() >= wanted)
                    return;
                try {
                    SearchEngine::index_source(sources[k].id, sources[k].link);
                    sources[k].indexed = true;
                    ++indexed;
                } catch (const std::exception&) {
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Sources without text, and those past the wanted number, leave the project: unindexed ones
    // would be scanned live at every search.
    int kept = 0;
    qint64 pages = 0;
    const QString texts = corpus + QStringLiteral("/texts");
    QDir().mkpath(texts);
    for (Source& source : sources) {
        if (!source.indexed || kept >= wanted) {
            connection->execute(QStringLiteral("DELETE FROM project_sources WHERE id = ?"), {source.link});
            continue;
        }
        ++kept;
        // The page texts as the index holds them, one line each.
        std::map<std::tuple<qint64, std::string>, QStringList> page_chunks;
        for (const json::Json& entry : *SearchEngine::_load_index_metadata(source.id))
            page_chunks[{entry.value("page_number", qint64(0)), entry.value("type", std::string())}]
                << json::to_qstring(entry.value("chunk_text", std::string()));
        QFile out(QStringLiteral("%1/source_%2.txt").arg(texts).arg(source.id));
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        for (const auto& [page, chunks] : page_chunks)
            out.write((SearchEngine::_merge_index_chunks(chunks) + u'\n').toUtf8());
        pages += qint64(page_chunks.size());
    }
    connection->commit();
    QFile marker(corpus + QStringLiteral("/project"));
    if (!marker.open(QIODevice::WriteOnly))
        return 1;
    marker.write(QByteArray::number(project) + '\n');
    std::printf("corpus: %d sources with text of %lld PDFs tried (%lld page texts) indexed in %.0f s; page texts %.1f MB, "
                "chunk files %.1f MB\n",
                kept, qint64(std::min(next.load(), sources.size())), pages, double(timer.elapsed()) / 1000.0,
                double(folder_bytes(texts)) / 1e6, double(folder_bytes(corpus + QStringLiteral("/home/data/index"))) / 1e6);
    return kept >= wanted ? 0 : 1;
}

// One new process's searches: the first, the second and `runs` warm ones; or, with `reference`,
// the hits of the chunk-file path.
int child(const QString& corpus, const QString& query, int runs, bool reference, bool first_only)
{
    const qint64 project = project_of(corpus);
    DatabaseManager::connect();
    if (first_only) {
        QElapsedTimer timer;
        timer.start();
        const size_t hits = SearchEngine::search_exact_hits(query, project)->size();
        std::printf("first %.1f hits %zu\n", double(timer.nsecsElapsed()) / 1e6, hits);
        // Without the exit handlers: unmapping and freeing what the search left is no part of it.
        std::fflush(stdout);
        ::_exit(0);
    }
    if (reference) {
        SearchEngine::_set_folded_digests_enabled(false);
        QElapsedTimer timer;
        timer.start();
        const std::vector<ExactSearchResult> results = SearchEngine::search_exact(query, project);
        std::printf("reference %.1f hits %zu digest %s\n", double(timer.nsecsElapsed()) / 1e6, results.size(),
                    digest_of(results).constData());
        return 0;
    }
    std::vector<double> times;
    double first_cpu = 0;
    size_t hits = 0;
    for (int k = 0; k < runs + 2; ++k) {
        const double cpu_before = process_cpu_ms();
        QElapsedTimer timer;
        timer.start();
        hits = SearchEngine::search_exact_hits(query, project)->size();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (k == 0)
            first_cpu = process_cpu_ms() - cpu_before;
    }
    const std::vector<ExactSearchResult> results = SearchEngine::search_exact_hits(query, project)->to_vector();
    std::printf("first %.1f second %.1f warm %.1f cpu %.1f hits %zu digest %s\n", times[0], times[1],
                median(std::vector<double>(times.begin() + 2, times.end())), first_cpu, hits,
                digest_of(results).constData());
    return 0;
}

struct ChildFigures {
    double first = 0, second = 0, warm = 0, reference = 0, cpu = 0;
    qint64 hits = -1;
    QByteArray digest;
};

ChildFigures run_child(const QString& program, const QString& corpus, const QString& query, int runs, bool reference)
{
    QProcess process;
    QStringList arguments{QStringLiteral("--child"), corpus, query, QStringLiteral("--runs"), QString::number(runs)};
    if (reference)
        arguments << QStringLiteral("--reference");
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    process.waitForFinished(-1);
    ChildFigures figures;
    const QList<QByteArray> words = process.readAllStandardOutput().simplified().split(' ');
    for (qsizetype k = 0; k + 1 < words.size(); k += 2) {
        const QByteArray& key = words[k];
        const QByteArray& value = words[k + 1];
        if (key == "first")
            figures.first = value.toDouble();
        else if (key == "second")
            figures.second = value.toDouble();
        else if (key == "warm")
            figures.warm = value.toDouble();
        else if (key == "reference")
            figures.reference = value.toDouble();
        else if (key == "cpu")
            figures.cpu = value.toDouble();
        else if (key == "hits")
            figures.hits = value.toLongLong();
        else if (key == "digest")
            figures.digest = value;
    }
    return figures;
}

double ripgrep_ms(const QStringList& files, const QString& query, int cores, qint64* matches)
{
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral("rg"), QStringList{"-j", QString::number(cores), "--count-matches", "-F", "-i",
                                                    "--no-filename", "--no-messages", query}
                                            + files);
    process.waitForFinished(-1);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    *matches = 0;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n'))
        *matches += line.toLongLong();
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QString corpus;
    QString child_query;
    bool child_mode = false;
    bool prepare_mode = false;
    bool reference = false;
    bool first_only = false;
    int sources = 1000;
    int runs = 5;
    std::vector<std::pair<QString, QString>> queries;
    for (int k = 1; k < argc; ++k) {
        const QString argument = QString::fromLocal8Bit(argv[k]);
        if (argument == QStringLiteral("--corpus") && k + 1 < argc)
            corpus = QString::fromLocal8Bit(argv[++k]);
        else if (argument == QStringLiteral("--child") && k + 2 < argc) {
            child_mode = true;
            corpus = QString::fromLocal8Bit(argv[++k]);
            child_query = QString::fromUtf8(argv[++k]);
        } else if (argument == QStringLiteral("--prepare") && k + 1 < argc) {
            prepare_mode = true;
            corpus = QString::fromLocal8Bit(argv[++k]);
        } else if (argument == QStringLiteral("--reference"))
            reference = true;
        else if (argument == QStringLiteral("--first-only"))
            first_only = true;
        else if (argument == QStringLiteral("--sources") && k + 1 < argc)
            sources = std::max(1, QString::fromLocal8Bit(argv[++k]).toInt());
        else if (argument == QStringLiteral("--runs") && k + 1 < argc)
            runs = std::max(1, QString::fromLocal8Bit(argv[++k]).toInt());
        else if (argument == QStringLiteral("--query") && k + 1 < argc) {
            const QString value = QString::fromUtf8(argv[++k]);
            queries.emplace_back(value.section(u'=', 0, 0), value.section(u'=', 1));
        } else {
            std::fprintf(stderr, "usage: %s --corpus DIR [--sources N] [--runs N] [--query LABEL=TEXT ...]\n", argv[0]);
            return 2;
        }
    }
    if (corpus.isEmpty()) {
        std::fprintf(stderr, "--corpus DIR is required\n");
        return 2;
    }
    corpus = QDir(corpus).absolutePath();
    QDir().mkpath(corpus);
    qputenv("VELMORAN_HOME", QFile::encodeName(corpus + QStringLiteral("/home")));
    QCoreApplication app(argc, argv);
    if (prepare_mode)
        return prepare(corpus, sources);
    if (child_mode)
        return child(corpus, child_query, runs, reference, first_only);

    const QString program = QCoreApplication::applicationFilePath();
    std::printf("load average at start: %s\n", qPrintable(load_average()));
    if (project_of(corpus) == 0) {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(program, {QStringLiteral("--prepare"), corpus, QStringLiteral("--sources"), QString::number(sources)});
        process.waitForFinished(-1);
        if (process.exitCode() != 0 || project_of(corpus) == 0) {
            std::fprintf(stderr, "the corpus could not be made\n");
            return 1;
        }
    }
    if (queries.empty())
        // On the 1,000 documentation PDFs: a word of two sources, the most frequent word, a phrase
        // of about half the sources, a word of the German manuals, "Straße" as typed, and a pair of
        // Greek letters from the mathematics manuals.
        queries = {{QStringLiteral("rare"), QStringLiteral("palindrome")},
                   {QStringLiteral("frequent"), QStringLiteral("the")},
                   {QStringLiteral("phrase"), QStringLiteral("for example")},
                   {QStringLiteral("accented"), QStringLiteral("für")},
                   {QStringLiteral("strasse"), QStringLiteral("Straße")},
                   {QStringLiteral("greek"), QStringLiteral("αβ")}};
    const QString index = corpus + QStringLiteral("/home/data/index");
    const QString texts = corpus + QStringLiteral("/texts");
    QStringList text_files;
    for (const QString& name : QDir(texts).entryList(QDir::Files, QDir::Name))
        text_files << texts + u'/' + name;
    std::printf("corpus %s: %lld sources; page texts %.1f MB, index folder %.1f MB (folded copies %.1f MB)\n",
                qPrintable(corpus), qint64(text_files.size()), double(folder_bytes(texts)) / 1e6,
                double(folder_bytes(index)) / 1e6, double(folder_bytes(index + QStringLiteral("/folded"))) / 1e6);
    const bool have_rg = !QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty();
    const int cores = usable_cores();

    struct Row {
        QString label;
        QString state;
        double ours;
        double rg;
        qint64 hits;
        qint64 rg_matches;
        bool same;
    };
    std::vector<Row> table;
    int mismatches = 0;
    // The first search of all writes whatever folded copies this build lacks: not measured.
    run_child(program, corpus, QStringLiteral("qqqqqqqq"), 1, false);
    for (const auto& [label, query] : queries) {
        const ChildFigures expected = run_child(program, corpus, query, 1, true);
        for (const bool dropped : {true, false}) {
            qint64 rg_matches = 0;
            double rg_first = 0;
            double rg_warm = 0;
            if (dropped) {
                drop_from_page_cache(index);
                drop_from_page_cache(texts);
            }
            const ChildFigures ours = run_child(program, corpus, query, runs, false);
            if (have_rg) {
                if (dropped)
                    drop_from_page_cache(texts);
                rg_first = ripgrep_ms(text_files, query, cores, &rg_matches);
                std::vector<double> warm;
                for (int k = 0; k < runs; ++k)
                    warm.push_back(ripgrep_ms(text_files, query, cores, &rg_matches));
                rg_warm = median(warm);
            }
            const bool same = ours.digest == expected.digest && ours.hits >= 0;
            mismatches += same ? 0 : 1;
            const QString state = dropped ? QStringLiteral("dropped") : QStringLiteral("warm cache");
            table.push_back({label, QStringLiteral("first after a start, ") + state, ours.first, rg_first, ours.hits,
                             rg_matches, same});
            table.push_back({label, QStringLiteral("second, ") + state, ours.second, rg_warm, ours.hits, rg_matches, same});
            if (!dropped)
                table.push_back({label, QStringLiteral("warm"), ours.warm, rg_warm, ours.hits, rg_matches, same});
            std::printf("%-9s %-10s first %.1f ms (processor %.1f ms, all threads) second %.1f ms warm %.1f ms; ripgrep "
                        "first %.1f ms warm %.1f ms; %lld hits, %s (chunk-file path %.1f ms in a new process)\n",
                        qPrintable(label), dropped ? "dropped" : "warm", ours.first, ours.cpu, ours.second, ours.warm, rg_first,
                        rg_warm, ours.hits, same ? "identical with the chunk-file path" : "HITS DIFFER",
                        expected.reference);
        }
    }
    std::printf("\n| query | text | search | ours ms | ripgrep ms | ratio | hits | ripgrep matches |\n"
                "|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : table) {
        QString text;
        for (const auto& [label, query] : queries)
            if (label == row.label)
                text = query;
        std::printf("| %s | %s | %s | %.1f | %.1f | %.2f | %lld%s | %lld |\n", qPrintable(row.label), qPrintable(text),
                    qPrintable(row.state), row.ours, row.rg, row.rg > 0 ? row.ours / row.rg : 0.0, row.hits,
                    row.same ? "" : " (differ)", row.rg_matches);
    }
    std::printf("ripgrep -j%d -F -i over the page texts; load average at end: %s\n", cores, qPrintable(load_average()));
    return mismatches == 0 ? 0 : 1;
}
