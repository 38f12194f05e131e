#include "core/exact_search/exact_search_test_support.h"
#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"
#include "support/raw_pdf.h"

#include <QScopeGuard>

#include <utility>

#include <time.h>

using namespace velmoran;
using namespace velmoran::exact_search_test;

class TestExactSearch : public QObject, public ExactSearchFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }
    void init() { reset(); }

    void search_over_index_annotations_and_live_scan()
    {
        try {
            search_scenario();
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }

    // Visiting stops after a source once enough hits are gathered for top_k; a cancel during the
    // third source drops the hits of the first two.
    void top_k_early_stop_and_late_cancel()
    {
        const qint64 project = new_project();
        std::vector<qint64> links;
        for (int n = 0; n < 3; ++n) {
            const qint64 source = add_source(_pdfs.path() + QStringLiteral("/absent_%1.pdf").arg(n), QStringLiteral("S%1").arg(n));
            links.push_back(link(source, project));
        }
        for (int k = 0; k < 60; ++k)
            add_highlight(links[0], k, QStringLiteral("Marker sentence number %1.").arg(k));
        add_highlight(links[1], 0, QStringLiteral("Marker in the second source."));
        add_highlight(links[2], 0, QStringLiteral("Marker in the third source."));

        struct Case {
            int top_k;
            int sources_visited;
            size_t results;
        };
        for (const Case& c : {Case{10, 1, 10}, Case{20, 1, 20}, Case{31, 3, 31}}) {
            int visited = 0;
            const auto results = SearchEngine::search_exact("marker", project, c.top_k, [&](const QString&) { ++visited; });
            QCOMPARE(visited, c.sources_visited);
            QCOMPARE(results.size(), c.results);
        }
        QCOMPARE(SearchEngine::search_exact("marker", project).size(), size_t(62));

        int reported = 0;
        const auto cancelled = SearchEngine::search_exact("marker", project, std::nullopt,
                                                          [&](const QString&) { ++reported; }, [&] { return reported >= 3; });
        QVERIFY(cancelled.empty());
        QCOMPARE(reported, 3);
    }

    // Chunk files are read on several threads; what they give must be combined in source order, so
    // that an early stop keeps the first sources visited and the full result list does not depend
    // on which thread finished first. More sources than the read-ahead window, titles reversed so
    // that a source taken out of order would sort first.
    void many_sources_combined_in_order()
    {
        const qint64 project = new_project();
        constexpr int SOURCES = 13;
        for (int n = 0; n < SOURCES; ++n) {
            const qint64 source =
                add_source(_pdfs.path() + QStringLiteral("/absent_many_%1.pdf").arg(n), QStringLiteral("T%1").arg(SOURCES - n, 2, 10, QChar(u'0')));
            const qint64 link_id = link(source, project);
            json::Json array = json::Json::array();
            for (int page = 0; page < 4; ++page)
                array.push_back({{"source_id", source}, {"project_source_id", link_id}, {"page_number", page},
                                 {"chunk_index", 0}, {"type", "pdf_text"},
                                 {"chunk_text", QStringLiteral("Marker on page %1 of source %2.").arg(page).arg(n).toStdString()}});
            if (n == 6)
                array = json::Json::object();  // unreadable as a chunk file: the source counts as not indexed
            QByteArray bytes = json::dump_bytes(array, json::DumpOptions::pretty(2, false));
            bytes.append('\n');
            const QString path = SearchEngine::_index_file_path(source);
            QDir().mkpath(QFileInfo(path).path());
            fs::write_file_atomic(path, bytes, path + QStringLiteral(".swap"));
        }
        const auto texts = [&](std::optional<int> top_k) {
            QStringList out;
            for (const ExactSearchResult& r : SearchEngine::search_exact("marker", project, top_k))
                out << QStringLiteral("%1|%2").arg(r.source_title, r.chunk_text);
            return out;
        };
        QStringList all;
        for (int n = SOURCES - 1; n >= 0; --n)
            for (int page = 0; n != 6 && page < 4; ++page)
                all << QStringLiteral("T%1|Marker on page %2 of source %3.").arg(SOURCES - n, 2, 10, QChar(u'0')).arg(page).arg(n);
        for (int round = 0; round < 3; ++round) {  // cold, then warm twice
            QCOMPARE(texts(std::nullopt), all);
            // 36 results are reached after ten sources (one holds none), so the three last sources,
            // whose titles sort first, are never visited.
            QCOMPARE(texts(2), (QStringList{"T04|Marker on page 0 of source 9.", "T04|Marker on page 1 of source 9."}));
            SearchEngine::clear_exact_search_memory_caches();
        }

        // A cancel test asked from several threads at once, with no synchronisation of its own.
        for (const int limit : {1, 5, 30}) {
            int calls = 0;
            const auto cancelled = SearchEngine::search_exact("marker", project, std::nullopt, {}, [&] { return ++calls > limit; });
            QVERIFY(cancelled.empty());
        }
    }

    // Sources sharing a title are ordered as one: their hits interleave by page and then by the
    // start of the first match inside each excerpt, which within a page need not follow the text.
    // A highlight outranks them all, and a title that sorts first comes first whatever the order
    // of the sources.
    void hits_of_sources_sharing_a_title_interleave()
    {
        const qint64 project = new_project();
        struct Page {
            int page;
            const char* type;
            const char* text;
        };
        int added = 0;
        const auto add = [&](const QString& title, const std::vector<Page>& pages) {
            const qint64 source = add_source(_pdfs.path() + QStringLiteral("/absent_shared_%1.pdf").arg(++added), title);
            const qint64 link_id = link(source, project);
            json::Json array = json::Json::array();
            for (const Page& page : pages)
                array.push_back({{"source_id", source}, {"project_source_id", link_id}, {"page_number", page.page},
                                 {"chunk_index", 0}, {"type", page.type}, {"chunk_text", page.text}});
            QByteArray bytes = json::dump_bytes(array, json::DumpOptions::pretty(2, false));
            bytes.append('\n');
            const QString path = SearchEngine::_index_file_path(source);
            QDir().mkpath(QFileInfo(path).path());
            fs::write_file_atomic(path, bytes, path + QStringLiteral(".swap"));
            return link_id;
        };
        add("Shared", {{0, "pdf_text", "Marker one. Then a marker two."}, {0, "ocr_text", "OCR marker."},
                       {2, "pdf_text", "A long lead to the marker. Marker."}});
        const qint64 second = add("Shared", {{1, "pdf_text", "B marker on page one."}, {2, "pdf_text", "Lead in B to marker."}});
        add("Shared", {{1, "pdf_text", "C has a marker."}});
        add("Alpha", {{5, "pdf_text", "Alpha marker."}});
        add_highlight(second, 3, "A marker highlight.");
        const QStringList expected{"A marker highlight.", "Alpha marker.", "Marker one.", "OCR marker.", "Then a marker two.",
                                   "B marker on page one.", "C has a marker.", "Marker.", "Lead in B to marker.",
                                   "A long lead to the marker."};
        for (const bool folded : {false, true}) {
            SearchEngine::_set_folded_digests_enabled(folded);
            for (int round = 0; round < 2; ++round) {
                QStringList got;
                for (const ExactSearchResult& r : SearchEngine::search_exact("marker", project))
                    got << r.chunk_text;
                QCOMPARE(got, expected);
            }
        }
        QCOMPARE(SearchEngine::search_exact("marker", project, 3).size(), size_t(3));
    }

    // What a search derives from a cached chunk file follows the file: a rewrite by indexing and a
    // replacement behind the cache's back are both searched as they now read.
    void search_follows_rewritten_chunk_files()
    {
        const qint64 project = new_project();
        const QString pdf = make_pdf(_pdfs.path() + "/rewrite", "first.pdf", {{{"The cat sleeps here."}, false}});
        const qint64 source = add_source(pdf, "Rewrite");
        const qint64 link_id = link(source, project);
        SearchEngine::index_source(source, link_id);
        const auto texts = [&](const QString& query) {
            QStringList out;
            for (const ExactSearchResult& r : SearchEngine::search_exact(query, project))
                out << QStringLiteral("%1|%2").arg(r.chunk_text).arg(r.score);
            return out;
        };
        QCOMPARE(texts("cat"), QStringList{"The cat sleeps here.|1.35"});

        QFile::remove(pdf);
        make_pdf(_pdfs.path() + "/rewrite", "first.pdf", {{{"A dog barks there."}, false}});
        SearchEngine::index_source(source, link_id);
        QCOMPARE(texts("cat"), QStringList{});
        QCOMPARE(texts("dog"), QStringList{"A dog barks there.|1.35"});

        json::Json array = chunk_file(source);
        array[0]["chunk_text"] = "Now a bird sings, longer than before.";
        QByteArray bytes = json::dump_bytes(array, json::DumpOptions::pretty(2, false));
        bytes.append('\n');
        fs::write_file_atomic(SearchEngine::_index_file_path(source), bytes,
                              SearchEngine::_index_file_path(source) + QStringLiteral(".swap"));
        QCOMPARE(texts("dog"), QStringList{});
        QCOMPARE(texts("bird"), QStringList{"Now a bird sings, longer than before.|1.35"});
    }

    // Titles are ordered by code point, also where UTF-16 order differs (an astral letter after
    // U+FF21).
    void titles_in_code_point_order()
    {
        const qint64 project = new_project();
        const QStringList titles{QStringLiteral("𝒜 astral"), QStringLiteral("\uFF21 fullwidth"), QStringLiteral("Zeta"),
                                 QStringLiteral("alpha")};
        for (const QString& title : titles) {
            const qint64 source = add_source(_pdfs.path() + "/absent_" + QString::number(qHash(title)) + ".pdf", title);
            add_highlight(link(source, project), 0, QStringLiteral("Shared marker."));
        }
        QStringList got;
        for (const ExactSearchResult& r : SearchEngine::search_exact("marker", project))
            got << r.source_title;
        QCOMPARE(got, (QStringList{"Zeta", "alpha", QStringLiteral("\uFF21 fullwidth"), QStringLiteral("𝒜 astral")}));
    }

    void display_types()
    {
        const QStringList types{"pdf_text", "ocr_text", "highlight", "note", "pdf_note", "project_note", "other", ""};
        const QStringList expected{"pdf_passage", "ocr_passage", "highlight", "pdf_note", "pdf_note", "project_note",
                                   "pdf_passage", "pdf_passage"};
        for (qsizetype k = 0; k < types.size(); ++k)
            QCOMPARE(exact_display_type(types[k]), expected[k]);
    }

    // A word cut at a line end that no dictionary mends keeps its hyphen ("tinci- dunt"); a search
    // for the whole word matches across it, in any script, and the match covers the text as it
    // stands. Only a hyphen followed by a blank between two letters is such a cut.
    void matches_run_across_a_kept_line_end_hyphen()
    {
        struct Case {
            QString text;
            QString query;
            QString ranges;
        };
        const Case cases[] = {
            {"Lorem tinci- dunt magna.", "tincidunt", "6-17"},
            {"Lorem TINCI- DUNT magna.", "Tincidunt", "6-17"},
            {QStringLiteral("tinci\u2010 dunt"), "tincidunt", "0-11"},           // U+2010
            {"tincidunt and tinci- dunt", "tincidunt", "0-9,14-25"},            // both, in order
            {"Tin- ci- dunt est.", "tincidunt", "0-13"},                        // cut twice
            {"Stra- ße", "strasse", "0-8"},                                     // a folding that grows
            {QStringLiteral("\u03ba\u03b1\u03bb\u03b7- \u03bc\u03ad\u03c1\u03b1"), QStringLiteral("\u03ba\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1"), "0-10"},
            {"tinci- dunt tristique", "dunt tristique", "7-21"},                // as before
            {"tinci- dunt", "tinci- dunt", "0-11"},                             // as typed
            {"tinci-dunt", "tincidunt", ""},                                    // a hyphen within a word
            {"tinci - dunt", "tincidunt", ""},
            {"tinci-  dunt", "tincidunt", ""},                                  // not normalised: not a cut
            {"area 3- 4 today", "34", ""},                                      // not between letters
            {"tinci- dunt", "tinci", "0-5"},
            {"tinci- dunt", "cid", "3-8"},                                      // a piece of the whole word
            {"tinci- dunt", "cidu", "3-9"},
        };
        for (const Case& c : cases)
            QVERIFY2(describe(SearchEngine::_casefold_match_ranges(c.text, SearchEngine::_search_fold(c.query))) == c.ranges,
                     qPrintable(c.text + u'/' + c.query + u'/'
                                + describe(SearchEngine::_casefold_match_ranges(c.text, SearchEngine::_search_fold(c.query)))));
    }

    // Over a PDF whose lines end in cut words that no dictionary knows, a search finds each whole
    // word once: from the folded copies, from the chunk files and in the live scan alike, a page
    // holding the word whole and cut gives one hit with both matches, and a phrase across the
    // cut's end still finds it.
    void words_cut_at_a_line_end_are_found_whole_on_every_path()
    {
        const qint64 project = new_project();
        const qint64 other_project = new_project();
        const QString pdf = make_pdf(_pdfs.path() + "/cut", "cut.pdf",
                                     {{{"Lorem ipsum dolor sit amet, tinci-", "dunt tristique magna."}, false},
                                      {{"Tincidunt stands whole here. Nothing else."}, false},
                                      {{"Both tincidunt and tinci-", "dunt stand in one sentence. Another one."}, false},
                                      {{"Morbi in tinc-", "idu-", "nt placerat."}, false},
                                      {{"Nothing to find here at all."}, false}});
        const qint64 source = add_source(pdf, "Cut words");
        SearchEngine::index_source(source, link(source, project));
        link(source, other_project);  // not indexed for this project: scanned live
        const auto places = [](const std::vector<ExactSearchResult>& results) {
            QStringList out;
            for (const ExactSearchResult& r : results)
                out << QStringLiteral("%1|%2|%3").arg(r.page_number.value_or(-1)).arg(r.chunk_text, describe(r.match_ranges));
            return out;
        };
        const QStringList expected{
            "0|Lorem ipsum dolor sit amet, tinci- dunt tristique magna.|28-39",
            "1|Tincidunt stands whole here.|0-9",
            "2|Both tincidunt and tinci- dunt stand in one sentence.|5-14,19-30",
            "3|Morbi in tinc- idu- nt placerat.|9-22",
        };
        const QStringList queries{"tincidunt", "dunt tristique", "sit amet, tincidunt"};
        const QByteArray from_chunk_files = chunk_file_results_of(queries, project);
        for (int round = 0; round < 2; ++round) {  // building the folded copy, then reading it
            QCOMPARE(places(SearchEngine::search_exact("tincidunt", project)), expected);
            QCOMPARE(results_of(queries, project), from_chunk_files);
        }
        QCOMPARE(places(SearchEngine::search_exact("tincidunt", other_project)), expected);
        QCOMPARE(places(SearchEngine::search_exact("dunt tristique", project)),
                 places(SearchEngine::search_exact("dunt tristique", other_project)));
        QCOMPARE(places(SearchEngine::search_exact("sit amet, tincidunt", project)),
                 QStringList{"0|Lorem ipsum dolor sit amet, tinci- dunt tristique magna.|18-39"});
        QCOMPARE(SearchEngine::search_exact("sit amet, tincidunt", other_project).size(), size_t(1));
    }

    // A page that cannot be read (the look through the form it draws ran out of time) has no
    // hits, and the page after it is found on both paths: indexed, and scanned live.
    void the_page_after_one_that_cannot_be_read_is_found()
    {
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        const qint64 project = new_project();
        const qint64 other_project = new_project();
        const QString path = _pdfs.path() + QStringLiteral("/listed_form.pdf");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(velmoran::test::listed_form_document("Map legend BI", 12, false));
        file.close();
        // The form's page runs out once under a budget many times shorter than looking through the
        // form takes; indexing and the live scan then get a budget that ordinary pages fit many
        // times over, of which the file's time account gives that page a twentieth.
        pdf::set_page_time_budget(std::chrono::milliseconds(25));
        QVERIFY_THROWS_EXCEPTION(pdf::PdfError, pdf::PdfDocument::open(path).page(1).text());
        pdf::set_page_time_budget(std::chrono::milliseconds(500));
        const qint64 source = add_source(path, QStringLiteral("Harbour map"));
        SearchEngine::index_source(source, link(source, project));
        link(source, other_project);  // not indexed for this project: scanned live
        for (const qint64 searched : {project, other_project}) {
            const std::vector<ExactSearchResult> results = SearchEngine::search_exact("page three text", searched);
            QCOMPARE(results.size(), size_t(1));
            QCOMPARE(results[0].page_number.value_or(-1), 2);
        }
    }

    // A page that paints a triangle mesh of a minute's painting is indexed whole, its words after
    // the shading found on both paths, each read within its budget of processor time: reading a
    // page's text paints no shading.
    void the_words_after_a_long_shading_are_indexed()
    {
        constexpr qint64 BUDGET_MS = 1000;
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        pdf::set_page_time_budget(std::chrono::milliseconds(BUDGET_MS));
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        const auto processor_us = [] {
            timespec now{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
        };
        const qint64 started = processor_us();
        const auto [project, other_project] =
            indexed_and_live(QStringLiteral("shading.pdf"), velmoran::test::large_shading_pdf(50000, 3, 1));
        for (const qint64 searched : {project, other_project}) {
            const std::vector<ExactSearchResult> results = SearchEngine::search_exact("after the shading", searched);
            QCOMPARE(results.size(), size_t(1));
            QCOMPARE(results[0].page_number.value_or(-1), 1);
        }
        // Three pages indexed and three scanned live.
        const qint64 spent_us = processor_us() - started;
        QVERIFY2(spent_us < 6 * BUDGET_MS * 1000, qPrintable(QStringLiteral("%1 us").arg(spent_us)));
    }

private:
    // Two new projects linked to a source of `bytes`: the first indexes it, the second leaves it
    // unindexed (scanned live).
    std::pair<qint64, qint64> indexed_and_live(const QString& name, const QByteArray& bytes)
    {
        const qint64 project = new_project();
        const qint64 other_project = new_project();
        const QString path = _pdfs.path() + u'/' + name;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
        file.close();
        const qint64 source = add_source(path, name);
        SearchEngine::index_source(source, link(source, project));
        link(source, other_project);
        return {project, other_project};
    }

    void search_scenario()
    {
        const qint64 project = new_project();
        const QString folder = _pdfs.path() + "/search";
        const QString alpha_pdf = make_pdf(folder, "alpha.pdf",
                                           {{{"Die Straße ist lang. Ein zweiter Satz.", "The cat saw a cat."}, false},
                                            {{"The cat saw a cat."}, false}});
        const QString zeta_pdf = make_pdf(folder, "zeta.pdf", {{{"Another cat sleeps."}, false}});
        const qint64 alpha = add_source(alpha_pdf, "alpha");
        const qint64 zeta = add_source(zeta_pdf, "Zeta");
        const qint64 alpha_link = link(alpha, project);
        const qint64 zeta_link = link(zeta, project);
        add_highlight(alpha_link, 1, "The cat saw a cat.");
        SearchEngine::index_source(alpha, alpha_link);  // zeta stays unindexed: scanned live

        QStringList progress;
        const auto results = SearchEngine::search_exact("  CAT ", project, std::nullopt, [&](const QString& m) { progress << m; });
        QCOMPARE(progress, (QStringList{"Searching... 1/2", "Searching... 2/2"}));
        QStringList got;
        for (const ExactSearchResult& r : results)
            got << QStringLiteral("%1|%2|%3|%4|%5").arg(r.source_title, r.type, r.display_type).arg(r.score).arg(r.page_number.value_or(-1));
        QCOMPARE(got, (QStringList{"alpha|highlight|highlight|2|1", "alpha|pdf_text|pdf_passage|1.35|0",
                                   "alpha|pdf_text|pdf_passage|1.35|1", "Zeta|pdf_text|pdf_passage|1|0"}));
        QCOMPARE(results[0].project_source_id, alpha_link);
        QCOMPARE(results[3].project_source_id, zeta_link);
        QCOMPARE(describe(results[1].match_ranges), QStringLiteral("4-7,14-17"));

        // The keys in their fixed order.
        QStringList keys;
        const json::Json first = results[1].to_json();
        for (auto it = first.begin(); it != first.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys, (QStringList{"source_id", "source_title", "chunk_text", "match_ranges", "natural_start", "natural_end",
                                    "display_type", "page_number", "score", "type", "project_source_id"}));

        const auto sharp = SearchEngine::search_exact("strasse", project);
        QCOMPARE(sharp.size(), size_t(1));
        QCOMPARE(sharp[0].chunk_text, QStringLiteral("Die Straße ist lang."));
        QCOMPARE(describe(sharp[0].match_ranges), QStringLiteral("4-10"));

        QVERIFY(SearchEngine::search_exact("   ", project, std::nullopt, [&](const QString&) { QFAIL("no progress"); }).empty());
        int polls = 0;
        QVERIFY(SearchEngine::search_exact("cat", project, std::nullopt, {}, [&] { return ++polls > 3; }).empty());
        QCOMPARE(SearchEngine::search_exact("cat", project, 1).size(), size_t(1));

        // A vanished source row: its index and annotation hits stay, untitled, and nothing is scanned live.
        auto connection = DatabaseManager::connect();
        connection->execute("PRAGMA foreign_keys = OFF");
        connection->execute("DELETE FROM sources WHERE id IN (?, ?)", {alpha, zeta});
        connection->commit();
        connection->execute("PRAGMA foreign_keys = ON");
        const auto orphaned = SearchEngine::search_exact("cat", project);
        QCOMPARE(orphaned.size(), size_t(3));
        for (const ExactSearchResult& r : orphaned) {
            QCOMPARE(r.source_title, QStringLiteral("Untitled source"));
            QCOMPARE(r.source_id, alpha);
        }

        // A database failure reaches the caller.
        connection->execute("ALTER TABLE notes RENAME TO notes_away");
        connection->commit();
        QVERIFY_THROWS_EXCEPTION(DatabaseError, SearchEngine::search_exact("cat", project));
        connection->execute("ALTER TABLE notes_away RENAME TO notes");
        connection->commit();
    }
};

QTEST_GUILESS_MAIN(TestExactSearch)
#include "test_exact_search.moc"
