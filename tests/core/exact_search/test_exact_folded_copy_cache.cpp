#include "core/exact_search/exact_folded_copy_format.h"
#include "core/exact_search/exact_search_test_support.h"
#include "core/library_manager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>

#include <cstdio>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace velmoran;
using namespace velmoran::exact_search_test;

namespace {

qint64 inode_of(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_ino) : qint64(-1);
}

// The results of `queries` as a new process of this program finds them in the same storage root,
// or in the one at `home`.
QByteArray results_in_a_new_process(qint64 project, const QStringList& queries, const QString& home = {},
                                    const QString& mode = QStringLiteral("--search-child"))
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!home.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELMORAN_HOME"), home);
        process.setProcessEnvironment(environment);
    }
    process.start(QCoreApplication::applicationFilePath(),
                  QStringList{mode, QString::number(project)} + queries);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return "the child did not finish: " + QByteArray::number(process.exitCode());
    return process.readAllStandardOutput();
}

// What a search in a new process asked the system for, and what it found.
struct SearchWork {
    long syncs = -1;
    long renames = -1;
    qint64 chunk_reads = -1;  // chunk files read for their check sum
    QByteArray results;       // a digest of every record found, and their number
};

// The search of `queries` in a new process on the storage root at `home` (this one when empty),
// with the process's syncs and renames counted while it searches.
SearchWork search_work_in_a_new_process(qint64 project, const QStringList& queries, const QString& home = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!home.isEmpty())
        environment.insert(QStringLiteral("VELMORAN_HOME"), home);
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VELMORAN_TEST_IO_COUNT_PRELOAD));
    process.setProcessEnvironment(environment);
    process.start(QCoreApplication::applicationFilePath(), QStringList{"--io-child", QString::number(project)} + queries);
    SearchWork work;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return work;
    const QList<QByteArray> fields = process.readAllStandardOutput().trimmed().split(' ');
    if (fields.size() != 5)
        return work;
    work.syncs = fields[0].toLong();
    work.renames = fields[1].toLong();
    work.chunk_reads = fields[2].toLongLong();
    work.results = fields[3] + ' ' + fields[4];
    return work;
}

// Up to `count` PDFs of the system's documentation, the same ones at every run on one system.
QStringList documentation_pdfs(int count)
{
    QStringList found;
    for (QDirIterator it(QStringLiteral("/usr/share/doc/texlive-doc/latex"), {QStringLiteral("*.pdf")}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        const qint64 size = QFileInfo(path).size();
        if (size >= 20 * 1024 && size <= 300 * 1024)
            found << path;
    }
    found.sort();
    found.prepend(QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf"));
    QStringList picked;
    // Spread over the folders rather than the first few packages.
    const qsizetype step = std::max<qsizetype>(1, found.size() / count);
    for (qsizetype k = 0; k < found.size() && picked.size() < count; k += step)
        if (QFileInfo(found[k]).isReadable())
            picked << found[k];
    return picked;
}

// Page texts with matches on every page, in several scripts, for `n`.
QStringList restart_pages(int n)
{
    return {QStringLiteral("Common marker text of source %1. The end of its first page.").arg(n),
            QStringLiteral("Die Straße endet hier. Marker again, MARKER twice."),
            QStringLiteral("東京大学の研究 %1。大学は古い。 marker ende.").arg(n)};
}

} // namespace

class TestExactFoldedCopyCache : public QObject, public ExactSearchFixture {
    Q_OBJECT

    // `count` sources of `project` titled `prefix` and a number, each with a chunk file of
    // restart_pages.
    std::vector<qint64> restart_sources(qint64 project, int count, const QString& prefix)
    {
        std::vector<qint64> sources;
        for (int n = 0; n < count; ++n) {
            sources.push_back(add_source(_pdfs.path() + QStringLiteral("/absent_%1_%2.pdf").arg(prefix).arg(n),
                                         prefix + QString::number(n)));
            write_chunk_file(sources.back(), link(sources.back(), project), restart_pages(n));
        }
        return sources;
    }

private Q_SLOTS:
    void initTestCase() { start(); }
    void init() { reset(); }

    // Past the parsed files' cache a search scans folded copies of the chunk files, kept in a
    // folder of the index folder: results stay byte for byte what reading every chunk file gives,
    // for foldings that change the length, multi-byte text, a phrase cut by a page end, another
    // link's entries, cold and warm, after a file changes behind the caches' back, and with the
    // copies deleted, damaged in a text a hit is cut from, or cut short on disk.
    void folded_copies_keep_results_of_the_chunk_files()
    {
        const qint64 project = new_project();
        const qint64 other_project = new_project();
        constexpr int SOURCES = 40;
        std::vector<qint64> sources;
        const auto write_chunks = [](qint64 source, const std::vector<std::pair<qint64, QStringList>>& links) {
            json::Json array = json::Json::array();
            for (const auto& [link_id, pages] : links)
                for (int page = 0; page < pages.size(); ++page)
                    array.push_back({{"source_id", source}, {"project_source_id", link_id}, {"page_number", page + 1},
                                     {"chunk_index", 0}, {"type", page == 2 ? "ocr_text" : "pdf_text"},
                                     {"chunk_text", pages[page].toStdString()}});
            QByteArray bytes = json::dump_bytes(array, json::DumpOptions::pretty(2, false));
            bytes.append('\n');
            const QString path = SearchEngine::_index_file_path(source);
            QDir().mkpath(QFileInfo(path).path());
            fs::write_file_atomic(path, bytes, path + QStringLiteral(".swap"));
        };
        const auto copy_path = [](qint64 source) {
            return QFileInfo(SearchEngine::_index_file_path(source)).dir().filePath(QStringLiteral("folded/source_%1.folded").arg(source));
        };
        std::vector<qint64> links;
        std::vector<qint64> other_links;
        for (int n = 0; n < SOURCES; ++n) {
            sources.push_back(add_source(_pdfs.path() + QStringLiteral("/absent_digest_%1.pdf").arg(n),
                                         QStringLiteral("D%1").arg(n, 2, 10, QChar(u'0'))));
            links.push_back(link(sources.back(), project));
            other_links.push_back(link(sources.back(), other_project));
            QStringList pages = {QStringLiteral("Common marker text of source %1. Its end runs over the")};
            pages << QStringLiteral("page break here. Marker again, MARKER twice.");
            if (n % 7 == 3)
                pages << QStringLiteral("Die Straße endet hier, Zeile %1. Die STRASSE ist lang.").arg(n);
            if (n % 11 == 5)
                pages << QStringLiteral("東京大学の研究 %1 と 😀 記号。大学は古い。").arg(n);
            if (n == 17)
                pages << QStringLiteral("A unique17 word and İstanbul once, ılık and Iİ.");
            // Entries of a link of another project are never this project's hits.
            write_chunks(sources.back(), {{links.back(), pages}, {other_links.back(), {QStringLiteral("Elsewhere marker only.")}}});
        }
        // Spelled as queries are typed: the folding of the query is searched.
        const QStringList queries = {"marker", "STRASSE", "straße", "大学", "😀", "unique17", "istanbul", "İSTANBUL",
                                     "ılık", "the page break", "Elsewhere", "nowhere", QString(QChar(0xD83D))};
        const auto all_results = [&] { return results_of(queries, project); };
        const auto reference = [&] { return chunk_file_results_of(queries, project); };
        QByteArray expected = reference();
        for (const char* seen : {"unique17 word", "Zeile 3", "Die STRASSE", "研究 5", "MARKER twice", "İstanbul once"})
            QVERIFY2(expected.contains(seen), seen);
        // Page texts are searched one by one, and only the project's links.
        QVERIFY(expected.contains("the page break:\nElsewhere:\nnowhere:\n"));
        for (int round = 0; round < 2; ++round)  // building the copies, then answering from them
            QCOMPARE(all_results(), expected);
        QCOMPARE(SearchEngine::_metadata_cache_size(), SearchEngine::_METADATA_CACHE_MAX_ENTRIES);
        QCOMPARE(SearchEngine::_digest_cache_size(), SOURCES);
        SearchEngine::clear_exact_search_memory_caches();
        const auto inode = [&](qint64 source) {
            struct stat info {};
            return ::stat(QFile::encodeName(copy_path(source)).constData(), &info) == 0 ? qint64(info.st_ino) : qint64(-1);
        };
        const qint64 first_copy = inode(sources[1]);
        QVERIFY(first_copy >= 0);
        QCOMPARE(all_results(), expected);  // the first search after a start, from the files
        QCOMPARE(inode(sources[1]), first_copy);

        // Source 0 left the parsed cache long ago; its copy must not hide its new text.
        write_chunks(sources[0], {{links[0], {QStringLiteral("Now nowhere else but unique17 and a longer tail.")}}});
        expected = reference();
        QVERIFY(expected.contains("Now nowhere else"));
        all_results();
        QCOMPARE(all_results(), expected);

        // Copies deleted, damaged in a page text or cut short: rebuilt.
        QVERIFY(QFile::remove(copy_path(sources[2])));
        const auto damage = [&](qint64 source, const QByteArray& from, const QByteArray& to) {
            QFile file(copy_path(source));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray bytes = file.readAll();
            const qsizetype at = bytes.lastIndexOf(from);
            QVERIFY(at > 0);
            bytes.replace(at, from.size(), to);
            file.seek(0);
            file.write(bytes);
        };
        damage(sources[3], "Common marker", "Common marked");  // the text a hit is cut from
        damage(sources[4], "Marker again", "Marked again");
        QFile::resize(copy_path(sources[5]), QFileInfo(copy_path(sources[5])).size() - 3);
        for (int round = 0; round < 2; ++round) {
            SearchEngine::clear_exact_search_memory_caches();
            QCOMPARE(all_results(), expected);
        }
        for (const int n : {2, 3, 4, 5}) {
            QFile file(copy_path(sources[size_t(n)]));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY(!file.readAll().contains("marked"));
        }
        for (const qint64 source : sources) {
            QFile::remove(SearchEngine::_index_file_path(source));
            QFile::remove(copy_path(source));
        }
    }

    // The copies written by one process are read by the next one as they are: a search in a new
    // process keeps every copy file (same inode, same bytes) and gives the hits of the chunk files.
    void folded_copies_survive_a_restart()
    {
        const qint64 project = new_project();
        const std::vector<qint64> sources = restart_sources(project, 5, QStringLiteral("R"));
        const QStringList queries{"marker", "strasse", "the end", QStringLiteral("大学")};
        const QByteArray expected = chunk_file_results_of(queries, project);
        QVERIFY(expected.contains("Die Straße endet hier."));
        QCOMPARE(results_of(queries, project), expected);  // writes the copies
        std::vector<std::pair<qint64, QByteArray>> written;
        for (const qint64 source : sources) {
            written.emplace_back(inode_of(folded_copy_path(source)), fs::read_file(folded_copy_path(source)));
            QVERIFY(written.back().first >= 0);
        }
        for (int round = 0; round < 2; ++round) {
            QCOMPARE(results_in_a_new_process(project, queries), expected);
            for (size_t k = 0; k < sources.size(); ++k) {
                QCOMPARE(inode_of(folded_copy_path(sources[k])), written[k].first);
                QCOMPARE(fs::read_file(folded_copy_path(sources[k])), written[k].second);
            }
        }
    }

    // A storage folder copied or restored keeps its folded copies: the copies of a folder copied
    // with `cp -a` (new inodes, the same times) or without it (new times as well) are read by a
    // new process as they are, neither rewritten nor changed, and give the chunk files' hits; the
    // chunk files are read for that at the first start only. A chunk file replaced by one of the
    // same size and time but other text is still seen.
    void a_copied_storage_folder_keeps_its_folded_copies()
    {
        const qint64 project = new_project();
        const std::vector<qint64> sources = restart_sources(project, 4, QStringLiteral("K"));
        const QStringList queries{"marker", "strasse", "the end"};
        const QByteArray expected = chunk_file_results_of(queries, project);
        QCOMPARE(results_of(queries, project), expected);  // writes the copies
        QTemporaryDir copies;
        QVERIFY(copies.isValid());
        // Empty when the copy failed.
        const auto copy_of_root = [&](const QString& name, const QStringList& options) {
            const QString target = copies.path() + u'/' + name;
            return QProcess::execute(QStringLiteral("cp"), options + QStringList{_root.path(), target}) == 0 ? target
                                                                                                            : QString();
        };
        // The same file in a copied root.
        const auto in_copy = [&](const QString& root, const QString& path) {
            return root + path.mid(_root.path().size());
        };
        struct Case {
            const char* name;
            QStringList options;
        };
        for (const Case& kind : {Case{"cp -a", {"-a"}}, Case{"cp -r", {"-r"}}}) {
            const QString root = copy_of_root(QString::fromLatin1(kind.name).remove(u' '), kind.options);
            QVERIFY2(!root.isEmpty(), kind.name);
            std::vector<std::pair<qint64, QByteArray>> before;
            for (const qint64 source : sources) {
                const QString path = in_copy(root, folded_copy_path(source));
                before.emplace_back(inode_of(path), fs::read_file(path));
                QVERIFY2(before.back().first >= 0 && !before.back().second.isEmpty(), kind.name);
                QVERIFY2(inode_of(in_copy(root, SearchEngine::_index_file_path(source)))
                             != inode_of(SearchEngine::_index_file_path(source)),
                         kind.name);
            }
            // The first start reads each chunk file once to confirm its copy; later starts do not.
            QCOMPARE(results_in_a_new_process(project, queries, root, QStringLiteral("--checksums-child")),
                     QByteArray::number(qint64(sources.size())));
            QCOMPARE(results_in_a_new_process(project, queries, root, QStringLiteral("--checksums-child")), QByteArray("0"));
            for (int round = 0; round < 2; ++round) {
                QCOMPARE(results_in_a_new_process(project, queries, root), expected);
                for (size_t k = 0; k < sources.size(); ++k) {
                    const QString path = in_copy(root, folded_copy_path(sources[k]));
                    QVERIFY2(inode_of(path) == before[k].first, kind.name);
                    QVERIFY2(fs::read_file(path) == before[k].second, kind.name);
                }
            }
        }

        // Other text of the same size, under the time of the text before it: the copy is built again.
        const QString root = copy_of_root(QStringLiteral("changed"), {"-a"});
        QVERIFY(!root.isEmpty());
        const QString chunk = in_copy(root, SearchEngine::_index_file_path(sources[0]));
        struct stat old {};
        QCOMPARE(::stat(QFile::encodeName(chunk).constData(), &old), 0);
        QByteArray bytes = fs::read_file(chunk);
        const qsizetype at = bytes.indexOf("Common marker text");
        QVERIFY(at > 0);
        bytes.replace(at, 18, "Common tokens text");
        fs::write_file_atomic(chunk, bytes, chunk + QStringLiteral(".swap"));
        const struct timespec times[2] = {old.st_atim, old.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(chunk).constData(), times, 0), 0);
        const QByteArray changed = results_in_a_new_process(project, {"common tokens", "marker"}, root);
        QVERIFY2(changed.contains("Common tokens text of source 0."), changed.constData());
        QVERIFY(!changed.contains("Common marker text of source 0."));
        QVERIFY(changed.contains("Common marker text of source 1."));
    }

    // A storage folder of real PDFs, imported and indexed, copied with `cp -a`: the copy's first
    // search reads each chunk file once to confirm its folded copy, and asks the system for no more
    // syncs or renames than the original's first search after a restart; the records it leaves
    // still spare the copy's next start those reads, and every search finds the same records.
    void a_copied_folder_s_first_search_costs_what_the_original_s_does()
    {
        const QStringList pdfs = documentation_pdfs(24);
        if (pdfs.size() < 8)
            QSKIP("the documentation PDFs of the test packages are not installed");
        const qint64 project = new_project();
        int sources = 0;
        for (const QString& pdf : pdfs) {
            const ImportResult imported = LibraryManager::import_source_to_project_without_dialog(project, pdf);
            if (imported.status != ImportStatus::Added)
                continue;  // the same file under another name
            const std::optional<Row> link =
                DatabaseManager::connect()
                    ->execute(QStringLiteral("SELECT id FROM project_sources WHERE source_id = ?"), {imported.source_id})
                    .fetchone();
            QVERIFY(link);
            SearchEngine::index_source(imported.source_id, link->value(0).toLongLong());
            ++sources;
        }
        QVERIFY(sources >= 8);
        const QStringList queries{"package", "the document"};
        QVERIFY(!results_of(queries, project).isEmpty());  // writes the folded copies
        QTemporaryDir copies;
        QVERIFY(copies.isValid());
        const QString copy = copies.filePath(QStringLiteral("root"));
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), _root.path(), copy}), 0);

        const SearchWork original = search_work_in_a_new_process(project, queries);
        const SearchWork first = search_work_in_a_new_process(project, queries, copy);
        const SearchWork second = search_work_in_a_new_process(project, queries, copy);
        QVERIFY2(original.syncs >= 0 && first.syncs >= 0 && second.syncs >= 0, "a search child failed");
        qInfo("%d sources; syncs, renames and chunk files read by a search in a new process: the original %ld, %ld, "
              "%lld; the copy's first %ld, %ld, %lld; its second %ld, %ld, %lld",
              sources, original.syncs, original.renames, original.chunk_reads, first.syncs, first.renames,
              first.chunk_reads, second.syncs, second.renames, second.chunk_reads);
        QVERIFY(!original.results.endsWith(" 0"));
        QCOMPARE(QList<qint64>({original.chunk_reads, first.chunk_reads, second.chunk_reads}),
                 QList<qint64>({0, sources, 0}));
        for (const SearchWork& work : {first, second}) {
            QCOMPARE(work.syncs, original.syncs);
            QCOMPARE(work.renames, original.renames);
            QCOMPARE(work.results, original.results);
        }
    }

    // A copy cut short in place by another program while this one has it mapped (a sync or backup
    // tool writing the file) is dropped, never read past its new end: the next search answers as
    // the chunk files do, and hits found before the cut still make the same records.
    void a_mapped_copy_cut_short_in_place_is_not_read()
    {
        const qint64 project = new_project();
        const std::vector<qint64> sources = restart_sources(project, 3, QStringLiteral("C"));
        const QStringList queries{"marker"};
        const QByteArray expected = chunk_file_results_of(queries, project);
        const auto records = [](const std::vector<ExactSearchResult>& results) {
            QByteArray out = "marker:\n";
            for (const ExactSearchResult& r : results)
                out += json::dump_bytes(r.to_json(), json::DumpOptions::compact(false)) + '\n';
            return out;
        };
        for (const qint64 keep : {qint64(0), qint64(300), qint64(-40)}) {  // to nothing, into the tables, the end
            QCOMPARE(results_of(queries, project), expected);  // the copies mapped
            const ExactSearchHitsPtr held = SearchEngine::search_exact_hits("marker", project);
            QVERIFY(held->size() > 0);
            for (const qint64 source : sources) {
                const QString path = folded_copy_path(source);
                const qint64 inode = inode_of(path);
                const qint64 size = keep >= 0 ? keep : QFileInfo(path).size() + keep;
                QCOMPARE(::truncate(QFile::encodeName(path).constData(), off_t(size)), 0);
                QCOMPARE(inode_of(path), inode);
            }
            // Made from the held hits before any new search looks at the copies.
            const ExactSearchResult last = held->at(held->size() - 1);
            QCOMPARE(records(held->to_vector()), expected);
            QCOMPARE(results_of(queries, project), expected);
            QCOMPARE(records({last}), records({SearchEngine::search_exact("marker", project).back()}));
        }
    }

    // Another process cuts the copies short and writes them back, again and again, while this one
    // searches them and makes records of held hits: no search ends the process, and every one
    // answers as the chunk files do.
    void copies_rewritten_in_place_during_searches_never_end_the_process()
    {
        const qint64 project = new_project();
        std::vector<qint64> sources;
        QStringList paths;
        for (int n = 0; n < 4; ++n) {
            sources.push_back(add_source(_pdfs.path() + QStringLiteral("/absent_rewritten_%1.pdf").arg(n),
                                         QStringLiteral("W%1").arg(n)));
            // Copies of many file pages, so that a cut leaves most of each mapping past the end.
            QStringList pages;
            for (int page = 0; page < 16; ++page) {
                QString text;
                for (int sentence = 0; sentence < 20; ++sentence)
                    text += QStringLiteral("Sentence %1 of page %2 holds a marker among other words. ").arg(sentence).arg(page);
                pages << text.trimmed();
            }
            write_chunk_file(sources.back(), link(sources.back(), project), pages);
            paths << folded_copy_path(sources.back());
        }
        const QStringList queries{"marker", "page 7 holds"};
        const QByteArray expected = chunk_file_results_of(queries, project);
        QCOMPARE(results_of(queries, project), expected);  // writes the copies
        for (const QString& path : paths)
            QVERIFY(QFileInfo(path).size() > 8 * 4096);

        QTemporaryDir control;
        const QString stop = control.filePath(QStringLiteral("stop"));
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--rewrite-child"), stop} + paths);
        QVERIFY(writer.waitForReadyRead(30000));  // it has read the copies and starts cutting them
        for (int search = 0; search < 150; ++search) {
            const ExactSearchHitsPtr held = SearchEngine::search_exact_hits("marker", project);
            QCOMPARE(results_of(queries, project), expected);
            // Records made from hits of copies that may have been cut since.
            QByteArray made = "marker:\n";
            for (const ExactSearchResult& r : held->to_vector())
                made += json::dump_bytes(r.to_json(), json::DumpOptions::compact(false)) + '\n';
            QVERIFY(expected.startsWith(made));
            if (search % 10 == 0)
                SearchEngine::clear_exact_search_memory_caches();
        }
        QFile(stop).open(QIODevice::WriteOnly);
        QVERIFY(writer.waitForFinished(60000));
        QCOMPARE(writer.exitCode(), 0);
        QVERIFY(writer.readAllStandardOutput().trimmed().split('\n').last().toInt() > 0);  // rounds it made
        QCOMPARE(results_of(queries, project), expected);
    }

    // A search reads a copy's foldings, then the sentences of the pages it hits, and records are
    // cut from the file later: another program writing the copy in place at any of those points
    // (a word of every page changed, the length kept) costs the search hits at most. No search
    // gives a hit of what only the new bytes hold, and every record is one the chunk file gives.
    void a_copy_written_in_place_during_its_search_gives_no_hit_of_the_new_bytes()
    {
        const qint64 project = new_project();
        const qint64 source = add_source(_pdfs.path() + QStringLiteral("/absent_written_during.pdf"), QStringLiteral("R0"));
        QStringList pages;
        for (int page = 0; page < 12; ++page)
            pages << QStringLiteral("Page %1 holds a marker. Another sentence of page %1 follows it.").arg(page);
        write_chunk_file(source, link(source, project), pages);
        const QStringList queries{"marker", "markes"};
        const QByteArray expected = chunk_file_results_of(queries, project);
        QVERIFY(expected.count("holds a marker") == 12);
        const QString path = folded_copy_path(source);
        // Every point of the two searches at which they ask whether to stop, and a few past them.
        int written_during = 0;
        for (int write_at = 1; write_at <= 40; ++write_at) {
            SearchEngine::clear_exact_search_memory_caches();
            QCOMPARE(results_of(queries, project), expected);  // writes the copy where it is missing
            const QByteArray original = fs::read_file(path);
            QByteArray altered = original;
            altered.replace("marker", "markes");
            QVERIFY(altered != original && altered.size() == original.size());
            // An old modification time, which a write in place moves.
            const struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
            QCOMPARE(::utimes(QFile::encodeName(path).constData(), old_times), 0);
            SearchEngine::clear_exact_search_memory_caches();  // opened anew by the next search
            int asked = 0;
            const CancelCallback write_in_place = [&] {
                if (++asked == write_at) {
                    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
                    if (fd >= 0) {
                        const bool written = ::pwrite(fd, altered.constData(), size_t(altered.size()), 0) == altered.size();
                        ::close(fd);
                        if (!written)
                            qWarning("the copy was not written in place");
                    }
                }
                return false;
            };
            for (const QString& query : queries) {
                const ExactSearchHitsPtr hits = SearchEngine::search_exact_hits(query, project, std::nullopt, {}, write_in_place);
                for (const ExactSearchResult& r : hits->to_vector()) {
                    const QByteArray record = json::dump_bytes(r.to_json(), json::DumpOptions::compact(false));
                    QVERIFY2(r.chunk_text.contains(QStringLiteral("marker")) && expected.contains(record),
                             qPrintable(QStringLiteral("write at %1: %2").arg(write_at).arg(QString::fromUtf8(record))));
                }
            }
            written_during += asked >= write_at ? 1 : 0;
            QFile::remove(path);  // built again from the chunk file in the next round
        }
        QVERIFY(written_during >= 10);
    }
};

// Run with `--search-child PROJECT QUERY...` it is the new process of a restart: it prints the
// results of the queries in the storage root it inherits, and nothing else.
// Run with `--rewrite-child STOP PATH...` it cuts each file to nothing and writes its bytes back
// in place, round after round, until the file STOP exists (or a minute has passed); it prints
// "ready" once it has read the files and the number of rounds at the end.
int rewrite_in_place(const QString& stop, const QStringList& paths)
{
    std::vector<QByteArray> contents;
    for (const QString& path : paths)
        contents.push_back(fs::read_file(path));
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    QElapsedTimer running;
    running.start();
    int rounds = 0;
    while (!QFileInfo::exists(stop) && running.elapsed() < 60000) {
        for (size_t k = 0; k < contents.size(); ++k) {
            const int fd = ::open(QFile::encodeName(paths[qsizetype(k)]).constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                continue;  // replaced by a rename at this moment
            if (::ftruncate(fd, 0) == 0) {
                // Cut for a moment, as a sync tool's rewrite leaves a file while it writes.
                ::usleep(500);
                const QByteArray& bytes = contents[k];
                for (qsizetype written = 0; written < bytes.size();) {
                    const ssize_t step = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
                    if (step <= 0)
                        break;
                    written += step;
                }
            }
            ::close(fd);
        }
        ++rounds;
    }
    std::printf("%d\n", rounds);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--rewrite-child") == 0) {
        QCoreApplication app(argc, argv);
        QStringList paths;
        for (int k = 3; k < argc; ++k)
            paths << QString::fromLocal8Bit(argv[k]);
        return rewrite_in_place(QString::fromLocal8Bit(argv[2]), paths);
    }
    // The syncs and renames of a search, the chunk files it read, and a digest of what it found.
    if (argc >= 3 && qstrcmp(argv[1], "--io-child") == 0) {
        QCoreApplication app(argc, argv);
        using Counts = void (*)(long*, long*);
        const auto counts = reinterpret_cast<Counts>(::dlsym(RTLD_DEFAULT, "velmoran_io_counts"));
        if (!counts)
            return 2;
        QStringList queries;
        for (int k = 3; k < argc; ++k)
            queries << QString::fromUtf8(argv[k]);
        long syncs_before = 0;
        long renames_before = 0;
        counts(&syncs_before, &renames_before);
        const QByteArray found = results_of(queries, QByteArray(argv[2]).toLongLong());
        long syncs = 0;
        long renames = 0;
        counts(&syncs, &renames);
        std::printf("%ld %ld %lld %s %lld\n", syncs - syncs_before, renames - renames_before,
                    static_cast<long long>(velmoran::exact_search::chunk_file_checksums.load()),
                    QCryptographicHash::hash(found, QCryptographicHash::Sha1).toHex().constData(),
                    static_cast<long long>(found.count('\n') - queries.size()));
        return 0;
    }
    // The results of a search, or the number of chunk files it read for their check sums.
    if (argc >= 3 && (qstrcmp(argv[1], "--search-child") == 0 || qstrcmp(argv[1], "--checksums-child") == 0)) {
        QCoreApplication app(argc, argv);
        QStringList queries;
        for (int k = 3; k < argc; ++k)
            queries << QString::fromUtf8(argv[k]);
        QByteArray out = results_of(queries, QByteArray(argv[2]).toLongLong());
        if (qstrcmp(argv[1], "--checksums-child") == 0)
            out = QByteArray::number(velmoran::exact_search::chunk_file_checksums.load());
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestExactFoldedCopyCache test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_exact_folded_copy_cache.moc"
