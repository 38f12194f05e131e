#include "core/exact_search/exact_search_test_support.h"

#include "core/passage_copy.h"
#include "core/semantic_passage_focus.h"
#include "core/spelling_dictionary.h"

#include <QScopeGuard>

#include <cstring>

using namespace velmoran;
using namespace velmoran::exact_search_test;

class TestExactFoldedCopyFormat : public QObject, public ExactSearchFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }
    void init() { reset(); }

    // A folded copy holds the sentences of its page texts, found when it is written (by indexing,
    // or by the search that builds a missing copy), so that the first search after a start finds
    // none. A copy of the older layout, or one whose sentence table is damaged (a sentence reaching
    // past its page, sentences out of order, a flag changed), is never read: the search answers
    // from the chunk file and the copy is written again as it was. A source whose language changed
    // after its copy was written is answered as the chunk file answers for the new language.
    void folded_copies_hold_the_sentences_of_their_pages()
    {
        const qint64 project = new_project();
        const QString pdf = make_pdf(_pdfs.path() + "/sentences", "indexed.pdf",
                                     {{{"Page 3 The first marker stands here. A second marker follows it."}, false},
                                      {{"Nothing to see. The last marker, at the end."}, false}});
        const qint64 indexed = add_source(pdf, "Indexed");
        SearchEngine::index_source(indexed, link(indexed, project));
        const QString written_page = "Alpha marker one. Beta marker two is longer. Gamma marker three.";
        const QStringList pages{written_page,
                                QStringLiteral("Die Straße endet hier. 東京大学の研究。大学は古い。😀 marker am Ende."),
                                "A page without an end marker"};
        const qint64 written = add_source(_pdfs.path() + "/absent_sentences.pdf", "Written");
        const qint64 written_link = link(written, project);
        json::Json array = json::Json::array();
        for (int page = 0; page < pages.size(); ++page)
            array.push_back({{"source_id", written}, {"project_source_id", written_link}, {"page_number", page},
                             {"chunk_index", page}, {"type", "pdf_text"}, {"chunk_text", pages[page].toStdString()}});
        const QString chunk_path = SearchEngine::_index_file_path(written);
        fs::write_file_atomic(chunk_path, json::dump_bytes(array, json::DumpOptions::pretty(2, false)) + '\n',
                              chunk_path + QStringLiteral(".swap"));
        const QString copy_path = QFileInfo(chunk_path).dir().filePath(QStringLiteral("folded/source_%1.folded").arg(written));

        const QStringList queries = {"marker", "strasse", "大学", "😀", "the end", "two is longer. gamma", "page"};
        const auto all_results = [&] { return results_of(queries, project); };
        const auto reference = [&] { return chunk_file_results_of(queries, project); };
        // A cold search, and how many page texts it had to find the sentences of.
        const auto cold = [&](qint64* found) {
            SearchEngine::clear_exact_search_memory_caches();
            const qint64 before = SearchEngine::_page_sentence_findings();
            const QByteArray out = all_results();
            *found = SearchEngine::_page_sentence_findings() - before;
            return out;
        };
        const QByteArray expected = reference();
        for (const char* seen : {"The first marker stands here.", "Gamma marker three.", "Straße", "😀 marker am Ende."})
            QVERIFY2(expected.contains(seen), seen);
        qint64 found = -1;
        QCOMPARE(cold(&found), expected);  // builds the copy of the written source
        QCOMPARE(cold(&found), expected);
        QCOMPARE(found, 0);
        QFile file(copy_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray pristine = file.readAll();
        file.close();

        // The third sentence of the first page, as the copy stores it: place, size, span.
        const std::vector<SentenceSpan> spans = sentence_spans(written_page, "en");
        QCOMPARE(spans.size(), size_t(3));
        const auto word = [](quint32 value) { return QByteArray(reinterpret_cast<const char*>(&value), 4); };
        const SentenceSpan& third = spans[2];
        const QByteArray record = word(quint32(third.start)) + word(quint32(third.text.size())) + word(quint32(third.start))
                                  + word(quint32(third.end)) + char(third.complete_start) + char(third.complete_end);
        const qsizetype record_at = pristine.indexOf(record);
        QVERIFY(record_at > 0);
        QCOMPARE(pristine.indexOf(record, record_at + 1), qsizetype(-1));
        QVERIFY(pristine.startsWith("VMFOLD05"));

        const std::vector<std::pair<const char*, std::function<void(QByteArray&)>>> damages{
            {"older layout", [](QByteArray& bytes) { bytes[7] = '2'; }},
            {"sentence past its page", [&](QByteArray& bytes) { bytes.replace(record_at + 4, 4, word(0x00ffffff)); }},
            {"place past its page", [&](QByteArray& bytes) { bytes.replace(record_at, 4, word(0x7fffffff)); }},
            {"out of order", [&](QByteArray& bytes) { bytes.replace(record_at + 8, 4, word(1)); }},
            {"end before start", [&](QByteArray& bytes) { bytes.replace(record_at + 12, 4, word(quint32(third.start) - 1)); }},
            {"flag changed", [&](QByteArray& bytes) { bytes[record_at + 17] = char(1 - third.complete_end); }},
        };
        for (const auto& [name, damage] : damages) {
            QByteArray bytes = pristine;
            damage(bytes);
            QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), name);
            file.write(bytes);
            file.close();
            // Answered from the chunk file; the next search writes the copy again.
            QVERIFY2(cold(&found) == expected, name);
            QVERIFY2(cold(&found) == expected, name);
            QVERIFY2(file.open(QIODevice::ReadOnly), name);
            QVERIFY2(file.readAll() == pristine, name);
            file.close();
            QVERIFY2(cold(&found) == expected, name);
            QVERIFY2(found == 0, name);
        }

        // The copy's sentences were found for English; a search for German finds them again.
        insert(QStringLiteral("UPDATE sources SET language = 'de' WHERE id IN (?, ?)"), {indexed, written});
        const auto restore = qScopeGuard([&] {
            insert(QStringLiteral("UPDATE sources SET language = 'en' WHERE id IN (?, ?)"), {indexed, written});
        });
        const QByteArray german = reference();
        for (int round = 0; round < 3; ++round) {
            QCOMPARE(cold(&found), german);
            QVERIFY(found > 0);
        }
        QCOMPARE(all_results(), german);
        // Found again once more, then kept: later searches of the changed source find none.
        QCOMPARE(all_results(), german);
        const qint64 kept_from = SearchEngine::_page_sentence_findings();
        QCOMPARE(all_results(), german);
        QCOMPARE(SearchEngine::_page_sentence_findings() - kept_from, qint64(0));
    }

    // A folded copy keeps the page texts as they were mended when it was made. One made while a
    // language had no dictionary (or under other hyphen rules) is made again once the dictionary
    // serves, so that the excerpts show the words as a copy of the same lines reads them, and the
    // mended words are found.
    void excerpts_follow_the_dictionaries_that_mend_them_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("mended_word");
        QTest::newRow("english") << QStringList{"This is the set of con-", "tributed parts of the study and the zero-",
                                                "inflated model of the data."}
                                 << "parts" << "contributed";
        QTest::newRow("german") << QStringList{"Die Kinder-", "garten der Stadt und die Grund-",
                                               "schule sind neu und das ist gut."}
                                << "stadt" << "grundschule";
    }
    void excerpts_follow_the_dictionaries_that_mend_them()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, query);
        QFETCH(QString, mended_word);
        const qint64 project = new_project();
        const qint64 source =
            add_source(_pdfs.path() + QStringLiteral("/absent_mending_%1.pdf").arg(QTest::currentDataTag()), "Mending");
        write_chunk_file(source, link(source, project), {lines.join(u' ')});
        const auto excerpts = [&](const QString& asked) {
            QStringList texts;
            for (const ExactSearchResult& result : SearchEngine::search_exact(asked, project))
                texts << result.chunk_text;
            return texts;
        };
        QTemporaryDir no_dictionaries;
        QVERIFY(no_dictionaries.isValid());
        spelling::_use_dictionary_folder(no_dictionaries.path());
        const auto restore = qScopeGuard([] {
            spelling::_use_dictionary_folder({});
            SearchEngine::clear_exact_search_memory_caches();
        });
        SearchEngine::clear_exact_search_memory_caches();
        QCOMPARE(excerpts(query), QStringList{lines.join(u' ')});
        QVERIFY(QFileInfo::exists(folded_copy_path(source)));

        // The next start, with the dictionaries installed.
        spelling::_use_dictionary_folder({});
        SearchEngine::clear_exact_search_memory_caches();
        const QString copied = passage_copy::normalize_copied_text(lines.join(u'\n'));
        QVERIFY(copied.contains(mended_word, Qt::CaseInsensitive));
        QCOMPARE(excerpts(query), QStringList{copied});
        QCOMPARE(excerpts(mended_word), QStringList{copied});
    }

    // A copy whose tables changed on disk (a bit flip, a bad sector) is never used, whatever the
    // change: each count and offset of the header, its versions, a link id, a page record. The
    // search answers as the chunk file does, and the copy is replaced by a sound one.
    void a_copy_with_damaged_tables_is_replaced()
    {
        const qint64 project = new_project();
        const qint64 source = add_source(_pdfs.path() + "/absent_tables.pdf", "Tables");
        write_chunk_file(source, link(source, project),
                         {"The first marker page. It ends here.", QStringLiteral("Die Straße marker. 東京大学 marker。"),
                          "A third page without the word."});
        const QStringList queries{"marker", "strasse", "ends here"};
        const QByteArray expected = chunk_file_results_of(queries, project);
        QCOMPARE(results_of(queries, project), expected);  // writes the copy
        QFile file(folded_copy_path(source));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray pristine = file.readAll();
        file.close();
        // The header's 64-bit fields from the magic and the stamps on (its layout), then the one
        // link id and the first page record (link, page number, foldings' place and size, text's
        // place and size).
        struct Change {
            const char* name;
            qsizetype at;
        };
        const std::vector<Change> changes{
            {"total bytes", 8},      {"link count", 40},       {"page count", 48},      {"foldings' offset", 56},
            {"foldings' bytes", 64}, {"texts' offset", 72},    {"texts' bytes", 80},    {"sentences' offset", 88},
            {"sentence count", 96},  {"locale offset", 104},   {"locale bytes", 112},   {"versions", 120},
            {"a link id", 136},      {"a page's link", 144},   {"a page number", 152},  {"a folding's start", 160},
            {"a folding's size", 168}, {"a text's start", 176}, {"a text's size", 184},
        };
        for (const Change& change : changes) {
            QByteArray bytes = pristine;
            quint64 value = 0;
            std::memcpy(&value, bytes.constData() + change.at, sizeof(value));
            ++value;
            std::memcpy(bytes.data() + change.at, &value, sizeof(value));
            QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), change.name);
            file.write(bytes);
            file.close();
            SearchEngine::clear_exact_search_memory_caches();
            QVERIFY2(results_of(queries, project) == expected, change.name);
            QVERIFY2(file.open(QIODevice::ReadOnly), change.name);
            QVERIFY2(file.readAll() == pristine, change.name);
            file.close();
            QVERIFY2(results_of(queries, project) == expected, change.name);
        }
    }

    // The line feed after each page's folding is checked where a match could run on into the next
    // page, not for every page when the copy is mapped. A copy whose line feed was changed so that
    // a match runs across it answers as the chunk file does and is written again; searches whose
    // matches lie elsewhere do not read that page, and the copy serves them as it is.
    void a_changed_line_feed_is_found_where_a_match_runs_across_it()
    {
        const qint64 project = new_project();
        const qint64 source = add_source(_pdfs.path() + "/absent_line_feed.pdf", "Line feed");
        write_chunk_file(source, link(source, project),
                         {"The first page ends in mar", "er begins the next page. A marker stands there."});
        const QString path = folded_copy_path(source);
        const QStringList elsewhere{"begins", "stands there"};
        const QByteArray expected = chunk_file_results_of({"marker"}, project);
        const QByteArray expected_elsewhere = chunk_file_results_of(elsewhere, project);
        QCOMPARE(expected.count("\n"), qsizetype(2));  // the query and one hit, on the second page
        QCOMPARE(results_of({"marker"}, project), expected);  // writes the copy
        const QByteArray pristine = fs::read_file(path);
        const qsizetype at = pristine.indexOf("ends in mar\ner begins");
        QVERIFY(at > 0);
        QByteArray damaged = pristine;
        damaged[at + qsizetype(qstrlen("ends in mar"))] = 'k';  // "...mar" "k" "er..." reads "marker"
        fs::write_file_atomic(path, damaged, path + QStringLiteral(".swap"));

        SearchEngine::clear_exact_search_memory_caches();
        QCOMPARE(results_of(elsewhere, project), expected_elsewhere);
        QCOMPARE(fs::read_file(path), damaged);
        for (int round = 0; round < 2; ++round) {
            SearchEngine::clear_exact_search_memory_caches();
            QCOMPARE(results_of({"marker"}, project), expected);
        }
        QCOMPARE(fs::read_file(path), pristine);
    }
};

QTEST_GUILESS_MAIN(TestExactFoldedCopyFormat)
#include "test_exact_folded_copy_format.moc"
