#include "core/exact_search/exact_search_test_support.h"
#include "core/exact_search/exact_folded_copy_format.h"
#include "core/spelling_dictionary.h"

using namespace velmoran;
using namespace velmoran::exact_search_test;

class TestExactFoldedCopyMatching : public QObject, public ExactSearchFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }
    void init() { reset(); }

    // Page texts read from a chunk file give the excerpts, ranges and sentence flags that the
    // excerpts of the same text computed on their own give: pages folding unit for unit or not,
    // a page marker, sentences joined across an ideographic full stop, repeated sentences, matches
    // across sentences. A page stored under two types that count as one is reported once, and so
    // are two highlights whose texts fold alike.
    void chunk_file_excerpts_equal_plain_excerpts()
    {
        const qint64 project = new_project();
        const qint64 source = add_source(_pdfs.path() + "/absent_excerpts.pdf", "Excerpts");
        const qint64 link_id = link(source, project);
        const QStringList pages{
            "Page 12 The start of the text. Then the end of the page.",
            "The cat sat. The cat sat. The dog ran to the theatre.",
            QStringLiteral("東京大学。大学の研究。その大学は古い。"),
            QStringLiteral("Die Straße ist lang. STRASSE und strasse. The ß end."),
            QStringLiteral("İstanbul is the city. The ILIK wind. Tİ the end."),
            "25 participants took part. Mr. Smith saw the U.S. team in 2.3. and then left.",
            "Fig. 3 shows the theory. It is the theory! Is it? Yes: the end",
            "A repeated page of the archive. The end.",
            QStringLiteral("He said \"the end.\" Then the others (the rest) left. 𝒜 the astral the."),
            // The second excerpt begins inside the first match.
            "Take a. B then a. B end. So a. A. A b. A. A a. A.",
        };
        json::Json array = json::Json::array();
        const auto add_entry = [&](int page, const QString& type, const QString& text) {
            json::Json entry = json::Json::object();
            entry["source_id"] = source;
            entry["project_source_id"] = link_id;
            entry["page_number"] = page;
            entry["chunk_index"] = qint64(array.size());
            entry["type"] = json::to_utf8(type);
            entry["chunk_text"] = json::to_utf8(text);
            array.push_back(entry);
        };
        for (int page = 0; page < pages.size(); ++page)
            add_entry(page, "pdf_text", pages[page]);
        add_entry(7, "", pages[7]);
        QByteArray bytes = json::dump_bytes(array, json::DumpOptions::pretty(2, false));
        bytes.append('\n');
        QDir().mkpath(QFileInfo(SearchEngine::_index_file_path(source)).absolutePath());
        fs::write_file_atomic(SearchEngine::_index_file_path(source), bytes,
                              SearchEngine::_index_file_path(source) + QStringLiteral(".swap"));
        add_highlight(link_id, 2, "The marked theory.");
        add_highlight(link_id, 2, "the MARKED theory.");

        const auto describe = [](int page, const QString& text, const std::vector<MatchRange>& ranges, bool starts,
                                 bool ends) {
            QString line = QStringLiteral("%1|%2|%3%4|").arg(page).arg(text).arg(int(starts)).arg(int(ends));
            for (const auto& [from, to] : ranges)
                line += QStringLiteral("[%1,%2)").arg(from).arg(to);
            return line;
        };
        for (const QString query : {"the", "strasse", "大学", "ss", "i", "t. t", "the end", "THE CAT SAT. THE", "a. b", "a. a"}) {
            const QString needle = SearchEngine::_search_fold(SearchEngine::_normalize_text(query));
            QStringList expected;
            for (int page = 0; page < pages.size(); ++page)
                for (const ExactSearchExcerpt& excerpt : SearchEngine::_exact_excerpts(pages[page], needle, "en"))
                    expected << describe(page, excerpt.text, excerpt.match_ranges, excerpt.natural_start, excerpt.natural_end);
            QStringList got;
            int highlights = 0;
            for (int round = 0; round < 2; ++round) {  // read from the file, then from the cache
                got.clear();
                highlights = 0;
                for (const ExactSearchResult& r : SearchEngine::search_exact(query, project)) {
                    if (r.type == u"highlight") {
                        ++highlights;
                        QCOMPARE(r.chunk_text, QStringLiteral("The marked theory."));
                        continue;
                    }
                    QCOMPARE(r.type, r.page_number == 7 ? QString() : QStringLiteral("pdf_text"));
                    got << describe(*r.page_number, r.chunk_text, r.match_ranges, r.natural_start, r.natural_end);
                }
                got.sort();
                expected.sort();
                QCOMPARE(got, expected);
                QCOMPARE(highlights, query == u"the" ? 1 : 0);
            }
        }
    }

    // A search over folded copies reads no dictionary: their texts were mended when the copies
    // were written, and excerpts cut from them keep those words (a cut word no dictionary knows
    // stays cut, in an English and a German page whose foldings are longer than their texts, so
    // that their excerpts are keyed apart). Reading one costs the first search after a
    // start a third of its time.
    void search_over_folded_copies_reads_no_dictionary()
    {
        const qint64 project = new_project();
        const qint64 source = add_source(_pdfs.path() + "/absent_mended.pdf", "Mended");
        write_chunk_file(source, link(source, project),
                         {QStringLiteral("The grumblefrotz- wizzlebang of the \uFB01rst committee was con- tributed. "
                                         "The rest is plain."),
                          QStringLiteral("Die Quarkwerk- zunftbrille der Straße ist lang und schön für alle. Das Ende.")});
        const QStringList queries{"the", QStringLiteral("für"), "wizzlebang", "contributed"};
        const QByteArray written = results_of(queries, project);
        QVERIFY(QFile::exists(folded_copy_path(source)));
        QVERIFY(written.contains("grumblefrotz- wizzlebang"));
        QVERIFY(written.contains("contributed"));
        // As after a start: the copies and the dictionaries are read again.
        SearchEngine::clear_exact_search_memory_caches();
        spelling::_use_dictionary_folder({});
        const int read_before = spelling::_dictionaries_read();
        QCOMPARE(results_of(queries, project), written);
        QCOMPARE(spelling::_dictionaries_read(), read_before);
        QCOMPARE(chunk_file_results_of(queries, project), written);
    }

    // The compact results make, for every position, the record the search makes when it builds
    // each record as it finds it (the chunk files parsed): same order, every field. Made in order,
    // backwards and as one list; over shared titles, OCR pages, a page without a type, a page
    // without a number, foldings that change the length, highlights, notes and a source scanned
    // live; with limits; and a cancelled search gives nothing. From the third search on, hits are
    // ordered from the sentences kept by the earlier ones: several excerpts of one page, repeated
    // sentences, many matches in one sentence, matches across sentences and into the next excerpt,
    // a page marker, accented text, sentences without a blank between them (cut instead), and a
    // source whose language changed after its sentences were kept.
    void compact_results_make_the_eager_records()
    {
        const qint64 project = new_project();
        const auto write_chunks = [](qint64 source, qint64 link_id, const json::Json& pages) {
            json::Json array = json::Json::array();
            qint64 chunk = 0;
            for (const json::Json& page : pages) {
                json::Json entry = {{"source_id", source}, {"project_source_id", link_id}};
                if (!page[0].is_null())
                    entry["page_number"] = page[0];
                entry["chunk_index"] = chunk++;
                entry["type"] = page[1];
                entry["chunk_text"] = page[2];
                array.push_back(entry);
            }
            QByteArray bytes = json::dump_bytes(array, json::DumpOptions::pretty(2, false));
            bytes.append('\n');
            const QString path = SearchEngine::_index_file_path(source);
            QDir().mkpath(QFileInfo(path).path());
            fs::write_file_atomic(path, bytes, path + QStringLiteral(".swap"));
        };
        const qint64 first = add_source(_pdfs.path() + "/absent_compact_1.pdf", "Shared");
        const qint64 first_link = link(first, project);
        write_chunks(first, first_link,
                     {{0, "pdf_text", "The marker opens. A second marker and a third marker. The end."},
                      {0, "ocr_text", "OCR marker text. Another marker."},
                      {1, "pdf_text", "Die Straße marker. STRASSE marker. İstanbul marker."},
                      {2, "", "Untyped marker page."},
                      {2, "pdf_text", "Typed marker page. Untyped marker page."},
                      {nullptr, "pdf_text", "No page marker here."}});
        const qint64 second = add_source(_pdfs.path() + "/absent_compact_2.pdf", "Shared", "de");
        const qint64 second_link = link(second, project);
        write_chunks(second, second_link,
                     {{0, "pdf_text", "Marker on the first page of the second. Marker again."},
                      {3, "pdf_text", "Late marker. The marker and the MARKER."}});
        const qint64 third = add_source(_pdfs.path() + "/absent_compact_3.pdf", "Alpha");
        const qint64 third_link = link(third, project);
        write_chunks(third, third_link, json::Json::array({json::Json::array({4, "pdf_text", "Alpha marker."})}));
        const qint64 offsets = add_source(_pdfs.path() + "/absent_compact_4.pdf", "Offsets");
        write_chunks(offsets, link(offsets, project),
                     {{0, "pdf_text", "One marker here. Two marker there. Marker marker marker in one. The marker. "
                                      "Then more. The marker. Ends."},
                      {1, "pdf_text", "Page 12 The marker page starts. The end of the marker page."},
                      {2, "pdf_text", "Café marker été. Théâtre marker ici. Un marker déjà vu."},
                      {3, "pdf_text", "東京大学。大学の研究 marker。その大学は古い。"},
                      {4, "pdf_text", "Take a. B then a. B end. So a. A. A b. A. A a. A."}});
        add_highlight(second_link, 0, "Marker on the first page of the second.");
        add_highlight(third_link, 4, "A marker highlight.");
        insert(QStringLiteral("INSERT INTO notes (project_source_id, page_number, note_text) VALUES (?, ?, ?)"),
               {first_link, 1, QStringLiteral("A marker note. Marker.")});
        const QString live = make_pdf(_pdfs.path() + "/compact", "live.pdf",
                                      {{{"A live marker page."}, false}, {{"Nothing here."}, false}});
        link(add_source(live, "Live"), project);

        const auto dump = [](const std::vector<ExactSearchResult>& results) {
            QStringList lines;
            for (const ExactSearchResult& r : results)
                lines << QString::fromUtf8(json::dump_bytes(r.to_json()));
            return lines;
        };
        struct Case {
            const char* query;
            std::optional<int> top_k;
            int least;  // results without a limit
        };
        for (const Case& c : {Case{"marker", std::nullopt, 20}, Case{"marker", 3, 0}, Case{"marker", 40, 0},
                              Case{"strasse", std::nullopt, 2}, Case{"istanbul", std::nullopt, 1},
                              Case{"untyped marker", std::nullopt, 1}, Case{"absent word", std::nullopt, 0},
                              Case{"here. two", std::nullopt, 1}, Case{"a. a", std::nullopt, 1},
                              Case{"page", std::nullopt, 2}, Case{"été", std::nullopt, 1},
                              Case{"。大学", std::nullopt, 1}}) {
            SearchEngine::_set_folded_digests_enabled(false);
            const QStringList eager = dump(SearchEngine::search_exact(c.query, project, c.top_k));
            SearchEngine::_set_folded_digests_enabled(true);
            for (int round = 0; round < 3; ++round) {  // the copies written, read, then their sentences kept
                const ExactSearchHitsPtr hits = SearchEngine::search_exact_hits(c.query, project, c.top_k);
                QVERIFY2(hits->size() >= size_t(c.least), c.query);
                QCOMPARE(dump(hits->to_vector()), eager);
                std::vector<ExactSearchResult> in_order;
                std::vector<ExactSearchResult> backwards(hits->size());
                for (size_t k = 0; k < hits->size(); ++k) {
                    in_order.push_back(hits->at(k));
                    QCOMPARE(hits->source_id(k), in_order.back().source_id);
                    QCOMPARE(hits->source_title(k), in_order.back().source_title);
                }
                for (size_t k = hits->size(); k-- > 0;)
                    backwards[k] = hits->at(k);
                QCOMPARE(dump(in_order), eager);
                QCOMPARE(dump(backwards), eager);
                QCOMPARE(hits->records_made(), 2 * hits->size());
            }
        }
        insert(QStringLiteral("UPDATE sources SET language = 'fr' WHERE id = ?"), {offsets});
        SearchEngine::_set_folded_digests_enabled(false);
        const QStringList relocated = dump(SearchEngine::search_exact("marker", project));
        SearchEngine::_set_folded_digests_enabled(true);
        QCOMPARE(dump(SearchEngine::search_exact_hits("marker", project)->to_vector()), relocated);
        int calls = 0;
        QVERIFY(SearchEngine::search_exact_hits("marker", project, std::nullopt, {}, [&] { return ++calls > 3; })->empty());
        SearchEngine::_set_folded_digests_enabled(true);
    }

    // A search checks what finds and orders its hits (a page's folding and sentences); the text a
    // record is cut from is checked when a hit on it is made into its record, so that a frequent
    // word's search reads the text of the pages whose hits a caller takes, not of every page. A
    // text damaged on disk still gives the chunk file's records, however they are taken, and the
    // damaged copy is written again.
    void page_texts_are_checked_when_their_hits_are_taken()
    {
        const qint64 project = new_project();
        const qint64 source = add_source(_pdfs.path() + "/absent_taken.pdf", "Taken");
        constexpr int PAGES = 12;
        QStringList pages;
        for (int page = 0; page < PAGES; ++page)
            pages << QStringLiteral("Page %1 holds the cat. Then the dog and the bird. The end of page %1.")
                         .arg(page, 2, 10, QChar(u'0'));
        write_chunk_file(source, link(source, project), pages);
        const auto dump = [](const std::vector<ExactSearchResult>& results) {
            QStringList lines;
            for (const ExactSearchResult& r : results)
                lines << QString::fromUtf8(json::dump_bytes(r.to_json()));
            return lines;
        };
        const auto one_by_one = [&](const ExactSearchHitsPtr& hits) {
            std::vector<ExactSearchResult> taken;
            for (size_t k = 0; k < hits->size(); ++k)
                taken.push_back(hits->at(k));
            return dump(taken);
        };
        SearchEngine::_set_folded_digests_enabled(false);
        const QStringList expected = dump(SearchEngine::search_exact("the", project));
        SearchEngine::_set_folded_digests_enabled(true);
        QCOMPARE(expected.size(), 3 * PAGES);
        QCOMPARE(dump(SearchEngine::search_exact("the", project)), expected);  // writes the copy

        const auto checks = [] { return exact_search::folded_page_text_checks.load(); };
        SearchEngine::clear_exact_search_memory_caches();
        const qint64 before = checks();
        const ExactSearchHitsPtr hits = SearchEngine::search_exact_hits("the", project);
        QCOMPARE(hits->size(), size_t(expected.size()));
        QCOMPARE(checks() - before, qint64(0));
        QCOMPARE(dump({hits->at(0), hits->at(1), hits->at(2)}), expected.mid(0, 3));  // one page's hits
        QCOMPARE(checks() - before, qint64(1));
        QCOMPARE(dump(hits->to_vector()), expected);
        QCOMPARE(checks() - before, qint64(PAGES));

        const QString path = folded_copy_path(source);
        const QByteArray pristine = fs::read_file(path);
        QCOMPARE(pristine.count("Page 07 holds"), qsizetype(1));  // the text; the folding is in lower case
        for (const bool in_order : {true, false}) {
            QByteArray damaged = pristine;
            damaged.replace("Page 07 holds", "Page 70 holds");
            fs::write_file_atomic(path, damaged, path + QStringLiteral(".swap"));
            SearchEngine::clear_exact_search_memory_caches();
            const ExactSearchHitsPtr found = SearchEngine::search_exact_hits("the", project);
            QCOMPARE(found->size(), size_t(expected.size()));
            QCOMPARE(in_order ? one_by_one(found) : dump(found->to_vector()), expected);
            QVERIFY(!QFileInfo::exists(path));
            QCOMPARE(dump(SearchEngine::search_exact("the", project)), expected);
            QCOMPARE(fs::read_file(path), pristine);
        }
    }
};

QTEST_GUILESS_MAIN(TestExactFoldedCopyMatching)
#include "test_exact_folded_copy_matching.moc"
