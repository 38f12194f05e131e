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
    // none. Sentences are stored in the narrowest form that holds a page's: a span alone, a span
    // with its own place and size, or 32-bit fields for a page too long for the others. A copy of
    // the older layout, or one whose sentence table is damaged in any form (a sentence reaching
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
        const QString emoji_page = QStringLiteral("Die Straße endet hier. 東京大学の研究。大学は古い。😀 marker am Ende.");
        const QString long_page = QStringLiteral("Filler words stand here. ").repeated(1400) + "The far marker ends it.";
        QVERIFY(long_page.size() > 0x8000);
        const QStringList pages{written_page, emoji_page, "A page without an end marker", long_page};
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

        const QStringList queries = {"marker", "strasse", "大学", "😀", "the end", "two is longer. gamma", "page",
                                     "here. the far"};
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
        for (const char* seen : {"The first marker stands here.", "Gamma marker three.", "Straße", "😀 marker am Ende.",
                                 "Filler words stand here. The far marker ends it."})
            QVERIFY2(expected.contains(seen), seen);
        qint64 found = -1;
        QCOMPARE(cold(&found), expected);  // builds the copy of the written source
        QCOMPARE(cold(&found), expected);
        QCOMPARE(found, 0);
        QFile file(copy_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray pristine = file.readAll();
        file.close();

        QVERIFY(pristine.startsWith("VMFOLD09"));
        quint64 sentence_offset = 0;
        quint64 locale_offset = 0;
        std::memcpy(&sentence_offset, pristine.constData() + 88, 8);
        std::memcpy(&locale_offset, pristine.constData() + 104, 8);

        // The last sentence of a page as the copy stores it in the form the page needs, found once
        // among the stored sentences.
        const auto half = [](quint32 value) { return QByteArray(reinterpret_cast<const char*>(&value), 2); };
        const auto word = [](quint32 value) { return QByteArray(reinterpret_cast<const char*>(&value), 4); };
        const auto flagged = [&](qsizetype value, bool flag) { return half(quint32(value) | (flag ? 0x8000 : 0)); };
        const auto last_sentence = [](const QString& page) {
            const SentenceSpan span = sentence_spans(page, "en").back();
            return std::pair(span, quint32(page.lastIndexOf(span.text)));
        };
        const auto stored_at = [&](const QByteArray& record) {
            const qsizetype at = pristine.indexOf(record, qsizetype(sentence_offset));
            return at > 0 && quint64(at) < locale_offset && pristine.indexOf(record, at + 1) < 0 ? at : qsizetype(-1);
        };
        // Only the span: the page is short and every sentence lies where its span starts.
        const auto [third, third_place] = last_sentence(written_page);
        QCOMPARE(qsizetype(third_place), third.start);
        const qsizetype short_at =
            stored_at(flagged(third.start, third.complete_start) + flagged(third.end, third.complete_end));
        // With place and size: the emoji takes two units and one character.
        const auto [emoji, emoji_place] = last_sentence(emoji_page);
        QVERIFY(emoji.text.size() != emoji.end - emoji.start);
        const qsizetype narrow_at = stored_at(half(emoji_place) + half(quint32(emoji.text.size()))
                                              + flagged(emoji.start, emoji.complete_start)
                                              + flagged(emoji.end, emoji.complete_end));
        // Every field in 32 bits: the page is longer than 15 bits reach.
        const auto [far, far_place] = last_sentence(long_page);
        const qsizetype wide_at = stored_at(word(far_place) + word(quint32(far.text.size())) + word(quint32(far.start))
                                            + word(quint32(far.end)) + char(far.complete_start) + char(far.complete_end));
        QVERIFY(short_at > 0 && narrow_at > 0 && wide_at > 0);

        const auto put = [](QByteArray& bytes, qsizetype at, quint32 value, int size) {
            bytes.replace(at, size, QByteArray(reinterpret_cast<const char*>(&value), size));
        };
        const quint32 short_end = quint32(third.end) | (third.complete_end ? 0x8000 : 0);
        const std::vector<std::pair<const char*, std::function<void(QByteArray&)>>> damages{
            {"older layout", [](QByteArray& bytes) { bytes[7] = '5'; }},
            {"short: past its page", [&](QByteArray& bytes) { put(bytes, short_at + 2, short_end | 0x7fff, 2); }},
            {"short: out of order", [&](QByteArray& bytes) { put(bytes, short_at, 1, 2); }},
            {"short: end before start", [&](QByteArray& bytes) { put(bytes, short_at + 2, quint32(third.start) - 1, 2); }},
            {"short: flag changed", [&](QByteArray& bytes) { put(bytes, short_at + 2, short_end ^ 0x8000, 2); }},
            {"narrow: place past its page", [&](QByteArray& bytes) { put(bytes, narrow_at, 0xffff, 2); }},
            {"narrow: size past its page", [&](QByteArray& bytes) { put(bytes, narrow_at + 2, 0xffff, 2); }},
            {"narrow: flag changed", [&](QByteArray& bytes) { bytes[narrow_at + 5] = char(bytes[narrow_at + 5] ^ 0x80); }},
            {"wide: past its page", [&](QByteArray& bytes) { put(bytes, wide_at + 4, 0x00ffffff, 4); }},
            {"wide: place past its page", [&](QByteArray& bytes) { put(bytes, wide_at, 0x7fffffff, 4); }},
            {"wide: end before start", [&](QByteArray& bytes) { put(bytes, wide_at + 12, quint32(far.start) - 1, 4); }},
            {"wide: flag changed", [&](QByteArray& bytes) { bytes[wide_at + 17] = char(1 - far.complete_end); }},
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
        // The header's 64-bit fields from the magic and the stamps on (its layout) with the chunk
        // file's check sum, then the one link id and the first page record (link, page number, foldings' place and size, text's
        // place and size, the form of its sentences, their place and their count).
        struct Change {
            const char* name;
            qsizetype at;
        };
        const std::vector<Change> changes{
            {"total bytes", 8},      {"link count", 40},       {"page count", 48},      {"foldings' offset", 56},
            {"foldings' bytes", 64}, {"texts' offset", 72},    {"texts' bytes", 80},    {"sentences' offset", 88},
            {"sentences' bytes", 96}, {"locale offset", 104},   {"locale bytes", 112},   {"versions", 120},
            {"the chunk file's check sum", 136}, {"a link id", 144}, {"a page's link", 152}, {"a page number", 160},
            {"a folding's start", 168}, {"a folding's size", 176}, {"a text's start", 184}, {"a text's size", 192},
            {"a page's sentence form", 215}, {"where a page's sentences begin", 216}, {"a page's sentence count", 224},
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
