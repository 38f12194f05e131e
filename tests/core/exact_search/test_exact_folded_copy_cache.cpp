#include "core/exact_search/exact_search_test_support.h"

#include <QCoreApplication>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

using namespace velmoran;
using namespace velmoran::exact_search_test;

namespace {

qint64 inode_of(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_ino) : qint64(-1);
}

// The results of `queries` as a new process of this program finds them in the same storage root.
QByteArray results_in_a_new_process(qint64 project, const QStringList& queries)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QCoreApplication::applicationFilePath(),
                  QStringList{QStringLiteral("--search-child"), QString::number(project)} + queries);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return "the child did not finish: " + QByteArray::number(process.exitCode());
    return process.readAllStandardOutput();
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
        std::vector<qint64> sources;
        for (int n = 0; n < 5; ++n) {
            sources.push_back(add_source(_pdfs.path() + QStringLiteral("/absent_restart_%1.pdf").arg(n),
                                         QStringLiteral("R%1").arg(n)));
            write_chunk_file(sources.back(), link(sources.back(), project), restart_pages(n));
        }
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

    // A copy cut short in place by another program while this one has it mapped (a sync or backup
    // tool writing the file) is dropped, never read past its new end: the next search answers as
    // the chunk files do, and hits found before the cut still make the same records.
    void a_mapped_copy_cut_short_in_place_is_not_read()
    {
        const qint64 project = new_project();
        std::vector<qint64> sources;
        for (int n = 0; n < 3; ++n) {
            sources.push_back(add_source(_pdfs.path() + QStringLiteral("/absent_cut_%1.pdf").arg(n),
                                         QStringLiteral("C%1").arg(n)));
            write_chunk_file(sources.back(), link(sources.back(), project), restart_pages(n));
        }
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
};

// Run with `--search-child PROJECT QUERY...` it is the new process of a restart: it prints the
// results of the queries in the storage root it inherits, and nothing else.
int main(int argc, char** argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--search-child") == 0) {
        QCoreApplication app(argc, argv);
        QStringList queries;
        for (int k = 3; k < argc; ++k)
            queries << QString::fromUtf8(argv[k]);
        const QByteArray out = results_of(queries, QByteArray(argv[2]).toLongLong());
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestExactFoldedCopyCache test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_exact_folded_copy_cache.moc"
