#include "core/exact_search/exact_search_test_support.h"

#include <random>

using namespace velmoran;
using namespace velmoran::exact_search_test;

namespace {

// A JSON value with the type of every part spelled out (nlohmann compares 5 and 5u as equal), or
// the error that reading it raised.
QString typed_outcome(const std::function<json::Json()>& read)
{
    std::function<QString(const json::Json&)> typed = [&](const json::Json& value) -> QString {
        switch (value.type()) {
        case json::Json::value_t::array: {
            QStringList items;
            for (const json::Json& item : value)
                items << typed(item);
            return "[" + items.join(',') + "]";
        }
        case json::Json::value_t::object: {
            QStringList members;
            for (auto it = value.begin(); it != value.end(); ++it)
                members << QString::fromStdString(it.key()) + ":" + typed(it.value());
            return "{" + members.join(',') + "}";
        }
        case json::Json::value_t::number_unsigned:
            return "u" + QString::fromStdString(value.dump());
        case json::Json::value_t::number_integer:
            return "i" + QString::fromStdString(value.dump());
        case json::Json::value_t::number_float:
            return "f" + QString::fromStdString(value.dump());
        default:
            return QString::fromStdString(value.dump());
        }
    };
    try {
        return typed(read());
    } catch (const std::exception& e) {
        return QStringLiteral("error: ") + QString::fromUtf8(e.what());
    }
}

} // namespace

class TestExactChunkFiles : public QObject, public ExactSearchFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }
    void init() { reset(); }

    // The chunk-file reader gives what the general JSON parser gives, value types and key order
    // included, and fails where it fails: on texts at the edges of the plain form it reads itself
    // and on random damage to a chunk file in the form the index writes.
    void chunk_file_reader_matches_general_parser()
    {
        json::Json entries = json::parse(fs::read_file(QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/search_engine/mixed_meta.json")));
        json::Json extra = entries[0];
        extra["project_source_id"] = -1;
        extra["chunk_text"] = json::to_utf8(QStringLiteral("Straße 東京 𝒜 \"quoted\" back\\slash / end"));
        entries.push_back(extra);
        const QByteArray written = json::dump_bytes(entries, json::DumpOptions::pretty(2, false)) + '\n';

        const QList<QByteArray> texts{
            written, "[]", " [ ]\r\n", "{}", "5", "\"text\"", "true", "null", "", " ",
            R"([{"a": 1, "b": -1, "c": 0, "d": -0, "e": true, "f": false, "g": null, "h": [], "i": {}}])",
            "[123456789012345678, -123456789012345678]", "[1234567890123456789]", "[18446744073709551616]",
            "[-9223372036854775808]", "[1.5, 1e3, -0.0, 2E-2]", "[01]", "[-]", "[1,]", "[,1]", "[1 2]", "[1]]", "[] x",
            "[\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"]", "[\"\\u00e9\\ud83d\\ude00\"]", "[\"\\ud800\"]", "[\"\\x\"]",
            "[\"Stra\xC3\x9F" "e \xE6\x9D\xB1 \xF0\x9D\x92\x9C\"]", "[\"\xC0\xAF\"]", "[\"\xED\xA0\x80\"]",
            "[\"\xF4\x90\x80\x80\"]", "[\"\xE6\x9D\"]", "[\"\x80\"]", "[\"\x01\"]", "[\"a\tb\"]", "[\"\x7F\"]",
            R"([{"a": 1, "a": 2}])", "\xEF\xBB\xBF[]", "[[[[[[[[[[1]]]]]]]]]]", "[tru]", "[nul]", R"([{"a" 1}])",
            R"([{1: 2}])", R"([{"a": 1,}])", "[\"unterminated]"};
        for (const QByteArray& text : texts)
            QCOMPARE(typed_outcome([&] { return SearchEngine::_parse_chunk_file(text); }),
                     typed_outcome([&] { return json::parse(text); }));
        // Strings are skipped a word at a time: each byte that ends one or needs a look of its own,
        // at every place of a word.
        for (const QByteArray special : {"\"", "\\\\", "\\n", "\x01", "\x1F", "\x7F", "\xC3\x9F", "\x80", "\xE6\x9D\xB1"}) {
            for (int at = 0; at < 17; ++at) {
                const QByteArray text = "[\"" + QByteArray(at, 'a') + special + QByteArray(20, 'b') + "\"]";
                QCOMPARE(typed_outcome([&] { return SearchEngine::_parse_chunk_file(text); }),
                         typed_outcome([&] { return json::parse(text); }));
            }
        }

        const QByteArray pieces = "\"\\{}[],:0-.eu \n\x80\xC3\xFF";
        std::mt19937 random(4021);
        for (int round = 0; round < 3000; ++round) {
            QByteArray text = written;
            for (int change = 1 + int(random() % 3); change > 0; --change) {
                const qsizetype at = qsizetype(random() % text.size());
                const char piece = pieces[qsizetype(random() % pieces.size())];
                switch (random() % 3) {
                case 0: text[at] = piece; break;
                case 1: text.insert(at, piece); break;
                default: text.remove(at, 1); break;
                }
            }
            QCOMPARE(typed_outcome([&] { return SearchEngine::_parse_chunk_file(text); }),
                     typed_outcome([&] { return json::parse(text); }));
        }
    }

    void index_file_cache_bounds()
    {
        const QString folder = get_paths().index_dir;
        QDir().mkpath(folder);
        const qint64 base = 500000;
        for (int k = 0; k <= 32; ++k) {
            fs::write_file_atomic(SearchEngine::_index_file_path(base + k),
                                  QStringLiteral("[{\"project_source_id\": %1, \"chunk_text\": \"x\"}]\n").arg(k + 1).toUtf8());
            QCOMPARE(SearchEngine::_load_index_metadata(base + k)->size(), size_t(1));
        }
        QCOMPARE(SearchEngine::_metadata_cache_size(), 32);
        // The first file was evicted: reading it again is a miss that evicts the second.
        const qint64 bytes_before = SearchEngine::_metadata_cache_bytes();
        const auto again = SearchEngine::_load_index_metadata(base);
        QCOMPARE(SearchEngine::_metadata_cache_size(), 32);
        QCOMPARE(SearchEngine::_metadata_cache_bytes(), bytes_before);
        // The same object comes back while the file is unchanged.
        QCOMPARE(SearchEngine::_load_index_metadata(base).get(), again.get());

        // A file over the byte bound is parsed on every use and never cached.
        SearchEngine::clear_exact_search_memory_caches();
        QByteArray big = "[{\"project_source_id\": 7, \"chunk_text\": \"";
        big += QByteArray(int(SearchEngine::_METADATA_CACHE_MAX_BYTES), 'a');
        big += "\"}]\n";
        fs::write_file_atomic(SearchEngine::_index_file_path(base + 99), big);
        QVERIFY(SearchEngine::is_project_source_indexed(base + 99, 7));
        QCOMPARE(SearchEngine::_metadata_cache_size(), 0);
        QCOMPARE(SearchEngine::_metadata_cache_bytes(), qint64(0));
        QVERIFY(QFile::remove(SearchEngine::_index_file_path(base + 99)));

        // Unusable files read as not indexed.
        fs::write_file_atomic(SearchEngine::_index_file_path(base + 98), "{\"project_source_id\": 1}");
        QVERIFY(!SearchEngine::is_project_source_indexed(base + 98, 1));
        fs::write_file_atomic(SearchEngine::_index_file_path(base + 98), "[{");
        QVERIFY(!SearchEngine::is_project_source_indexed(base + 98, 1));
        for (int k = 0; k <= 32; ++k)
            QFile::remove(SearchEngine::_index_file_path(base + k));
        QFile::remove(SearchEngine::_index_file_path(base + 98));
    }
};

QTEST_GUILESS_MAIN(TestExactChunkFiles)
#include "test_exact_chunk_files.moc"
