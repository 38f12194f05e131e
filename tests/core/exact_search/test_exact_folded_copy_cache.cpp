#include "core/exact_search/exact_search_test_support.h"

#include <sys/stat.h>

using namespace velmoran;
using namespace velmoran::exact_search_test;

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
};

QTEST_GUILESS_MAIN(TestExactFoldedCopyCache)
#include "test_exact_folded_copy_cache.moc"
