// Exact search over generated sources of 50 pages: search_exact_hits (the results as the
// workspace receives them, records made only for the rows shown) for a rare and a frequent word
// over 30, 200 and 1,000 sources, cold (memory caches emptied within the timed run), start (emptied
// before it, as a started application finds them) and warm, beside
// ripgrep over the same normalised page texts with as many threads as the process may use, and
// the warm search_exact that makes every record; and for those words, "strasse" against "Straße",
// a two-character CJK word and a word found in one source of fifty, every record made from the
// results and compared in full with the records of the chunk-file path (every chunk file read and
// parsed, the folded copies off, each record made as it is found). Ends with a table of the timed
// searches. The 1,000 sources
// carry copies of the first ones' chunk files under their own ids, which saves rendering 1,000
// more PDFs.
//
// `--only LABEL:COUNT` (for example `--only frequent:1000`) measures that one search alone, and
// `--runs N` takes the median of N runs instead of 3.
#include "core/search_engine.h"
#include "core/semantic_passage_focus.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_writer.h"
#include "util/json_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <sched.h>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

using namespace velmoran;

namespace {

qint64 insert(const QString& sql, const QVariantList& parameters)
{
    auto connection = DatabaseManager::connect();
    const qint64 id = connection->execute(sql, parameters).lastrowid();
    connection->commit();
    return id;
}

QString load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
                                          : QStringLiteral("?");
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double process_cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Median wall time of `runs` calls; `cpu`, when given, receives the median CPU time of the whole
// process, since searches read chunk files on helper threads (on a loaded machine the wall time
// also counts the waits for a core).
// `before`, when given, runs untimed ahead of each call.
template <typename F>
double median_ms(int runs, F&& f, double* cpu = nullptr, const std::function<void()>& before = {})
{
    std::vector<double> times;
    std::vector<double> cpu_times;
    for (int k = 0; k < runs; ++k) {
        if (before)
            before();
        QElapsedTimer timer;
        const double cpu_start = process_cpu_ms();
        timer.start();
        f();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpu_times.push_back(process_cpu_ms() - cpu_start);
    }
    if (cpu)
        *cpu = median(cpu_times);
    return median(times);
}

QStringList prose_paragraphs()
{
    QStringList paragraphs;
    for (const char* name : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/GFDL-1.3",
                             "/usr/share/common-licenses/Apache-2.0"}) {
        QFile file(QString::fromLatin1(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QString& block : QString::fromUtf8(file.readAll()).split(QStringLiteral("\n\n"))) {
            const QString simplified = block.simplified();
            if (simplified.size() > 80)
                paragraphs << simplified.toHtmlEscaped();
        }
    }
    return paragraphs;
}

const QString GERMAN = QStringLiteral(
    "<p>Die Straße führt durch das alte Viertel der Stadt, vorbei an Häusern, deren Fassaden seit "
    "Jahrhunderten unverändert geblieben sind. Wer die Straße entlanggeht, sieht Werkstätten, Läden und "
    "kleine Gärten hinter schmiedeeisernen Zäunen. Die Bewohner erzählen gern von früheren Zeiten.</p>");
const QString TURKISH = QStringLiteral(
    "<p>İstanbul'un tarihi yarımadasında dolaşan bir gezgin, her köşede farklı bir dönemin izlerine "
    "rastlar. Dar sokaklar, eski çeşmeler ve ılık bir rüzgâr şehrin ruhunu anlatır. Akşamüstü ışık "
    "denizin üzerinde kırılır.</p>");
const QString CJK = QStringLiteral(
    "<p>東京大学の研究者たちは、都市の歴史と文化について長年にわたり調査を続けてきた。"
    "その成果は多くの論文として発表され、研究の方法は他の大学にも広がった。</p>");

QString make_source_pdf(const QString& folder, int n, const QStringList& paragraphs)
{
    QString html;
    int k = n * 37;
    // About 47 pages of prose at this font size, then the three language pages.
    for (int paragraph = 0; paragraph < 47 * 16; ++paragraph)
        html += QStringLiteral("<p>") + paragraphs[(k++) % paragraphs.size()] + QStringLiteral("</p>");
    pdf::PdfWriter writer;
    const QString css = QStringLiteral("body { font-family: sans-serif; font-size: 10pt; }");
    writer.append_html_pages(html, css, pdf::A4_PAGE_SIZE, QMarginsF(50, 50, 50, 50));
    writer.append_html_pages(GERMAN, css, pdf::A4_PAGE_SIZE, QMarginsF(50, 50, 50, 50));
    writer.append_html_pages(TURKISH, css, pdf::A4_PAGE_SIZE, QMarginsF(50, 50, 50, 50));
    writer.append_html_pages(CJK, css, pdf::A4_PAGE_SIZE, QMarginsF(50, 50, 50, 50));
    const QString path = QStringLiteral("%1/source_%2.pdf").arg(folder).arg(n);
    writer.save(path);
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
    QString only_label;
    QString only_count;
    int runs = 3;
    for (int k = 1; k < argc; ++k) {
        const QString argument = QString::fromLocal8Bit(argv[k]);
        if (argument == QStringLiteral("--only") && k + 1 < argc) {
            const QString value = QString::fromLocal8Bit(argv[++k]);
            only_label = value.section(u':', 0, 0);
            only_count = value.section(u':', 1, 1);
        } else if (argument == QStringLiteral("--runs") && k + 1 < argc) {
            runs = std::max(1, QString::fromLocal8Bit(argv[++k]).toInt());
        } else {
            std::fprintf(stderr, "usage: %s [--only frequent|rare|strasse|cjk|scattered:30|200|1000] [--runs N]\n", argv[0]);
            return 2;
        }
    }
    const auto selected = [&](const char* label, const char* count) {
        return (only_label.isEmpty() || only_label == QLatin1String(label))
               && (only_count.isEmpty() || only_count == QLatin1String(count));
    };
    std::printf("load average at start: %s\n", qPrintable(load_average()));
    QTemporaryDir root;
    qputenv("VELMORAN_HOME", root.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    DatabaseManager::initialize_schema();

    const QStringList paragraphs = prose_paragraphs();
    if (paragraphs.isEmpty()) {
        std::fprintf(stderr, "no prose found under /usr/share/common-licenses\n");
        return 1;
    }
    const QString pdf_dir = root.path() + QStringLiteral("/pdfs");
    QDir().mkpath(pdf_dir);
    QElapsedTimer timer;
    timer.start();
    std::vector<QString> distinct;
    for (int n = 0; n < 30; ++n)
        distinct.push_back(make_source_pdf(pdf_dir, n, paragraphs));
    std::printf("generated 30 distinct PDFs of %d pages in %.1f s\n", pdf::PdfDocument::open(distinct[0]).page_count(),
                double(timer.elapsed()) / 1000.0);

    const qint64 small = insert(QStringLiteral("INSERT INTO projects (name) VALUES ('small')"), {});
    const qint64 large = insert(QStringLiteral("INSERT INTO projects (name) VALUES ('large')"), {});
    std::vector<std::pair<qint64, qint64>> links_small;
    std::vector<std::pair<qint64, qint64>> links_large;
    const QString text_dir = root.path() + QStringLiteral("/texts");
    QDir().mkpath(text_dir);
    for (int n = 0; n < 200; ++n) {
        QString path = distinct[size_t(n % 30)];
        if (n >= 30) {
            path = QStringLiteral("%1/copy_%2.pdf").arg(pdf_dir).arg(n);
            QFile::copy(distinct[size_t(n % 30)], path);
        }
        const qint64 source = insert(QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'book', ?)"),
                                     {path, QStringLiteral("Source %1").arg(n)});
        const qint64 link_large = insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                                         {large, source});
        links_large.emplace_back(source, link_large);
        if (n < 30) {
            const qint64 link_small = insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                                             {small, source});
            links_small.emplace_back(source, link_small);
        }
        // The normalised page texts, one file per source, for ripgrep.
        QFile out(QStringLiteral("%1/source_%2.txt").arg(text_dir).arg(n));
        out.open(QIODevice::WriteOnly);
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        for (int p = 0; p < document.page_count(); ++p)
            out.write((SearchEngine::_normalize_text(document.page(p).text()) + u'\n').toUtf8());
    }

    timer.restart();
    for (const auto& [source, link] : links_small)
        SearchEngine::index_source(source, link);
    const double index_small = double(timer.elapsed());
    timer.restart();
    for (const auto& [source, link] : links_large)
        SearchEngine::index_source(source, link);
    std::printf("indexing: 30 sources %.0f ms (%.1f ms per source), 200 sources %.0f ms\n", index_small,
                index_small / 30.0, double(timer.elapsed()));

    {
        // What indexing now adds to writing a source's folded copy: finding the sentences of its
        // page texts, here those of the first source.
        std::map<std::pair<qint64, QString>, QStringList> page_chunks;
        for (const json::Json& entry : *SearchEngine::_load_index_metadata(links_small[0].first))
            if (entry.value("project_source_id", qint64(-1)) == links_small[0].second)
                page_chunks[{entry.value("page_number", qint64(0)), json::to_qstring(entry.value("type", std::string()))}]
                    << json::to_qstring(entry.value("chunk_text", std::string()));
        std::vector<QString> page_texts;
        for (const auto& [page, chunks] : page_chunks)
            page_texts.push_back(SearchEngine::_merge_index_chunks(chunks));
        const double finding = median_ms(5, [&] {
            for (const QString& text : page_texts)
                sentence_spans(text, QStringLiteral("other"));
        });
        std::printf("sentences of the %zu page texts of one source found in %.1f ms\n", page_texts.size(), finding);
    }

    // The 1,000 sources carry copies of the first sources' chunk files under their own ids and
    // links, which saves rendering and indexing 1,000 more PDFs; their texts for ripgrep are the
    // copies' texts.
    const qint64 huge = insert(QStringLiteral("INSERT INTO projects (name) VALUES ('huge')"), {});
    timer.restart();
    for (int n = 0; n < 1000; ++n) {
        const auto [model_source, model_link] = links_large[size_t(n % 30)];
        const qint64 source = insert(QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'book', ?)"),
                                     {QStringLiteral("%1/huge_%2.pdf").arg(pdf_dir).arg(n), QStringLiteral("Source %1").arg(n)});
        const qint64 link = insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                                   {huge, source});
        // The model's entries of its link in the 200-source project, as if indexed for the new link.
        json::Json array = json::Json::array();
        for (const json::Json& entry : *SearchEngine::_load_index_metadata(model_source)) {
            if (entry.value("project_source_id", qint64(-1)) != model_link)
                continue;
            array.push_back(entry);
            array.back()["source_id"] = source;
            array.back()["project_source_id"] = link;
        }
        // Every generated source prints every prose paragraph: a word in one source of fifty
        // stands for the words that set real sources apart.
        const bool scattered = n % 50 == 7;
        if (scattered && !array.empty())
            array[0]["chunk_text"] = array[0]["chunk_text"].get<std::string>() + " zqxmarker";
        QFile chunk_file(SearchEngine::_index_file_path(source));
        chunk_file.open(QIODevice::WriteOnly);
        chunk_file.write(json::dump_bytes(array, json::DumpOptions::pretty(2, false)) + '\n');
        const QString text_path = QStringLiteral("%1/huge_%2.txt").arg(text_dir).arg(n);
        QFile::copy(QStringLiteral("%1/source_%2.txt").arg(text_dir).arg(n % 30), text_path);
        if (scattered) {
            QFile text(text_path);
            text.open(QIODevice::Append);
            text.write("zqxmarker\n");
        }
    }
    std::printf("copied chunk files for 1000 more sources in %.0f ms\n", double(timer.elapsed()));

    struct Query {
        const char* label;
        QString text;
        bool timed;  // in the table; the others only compare their results
    };
    const std::vector<Query> queries = {
        {"rare", QStringLiteral("sublicensing"), true},
        {"frequent", QStringLiteral("the"), true},
        {"strasse", QStringLiteral("strasse"), false},
        {"cjk", QStringLiteral("大学"), false},
        {"scattered", QStringLiteral("zqxmarker"), false},
    };
    const bool have_rg = !QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty();
    // ripgrep gets as many threads as this process may use (the caller's taskset).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? std::max(1, CPU_COUNT(&allowed)) : 1;
    const auto dump = [](const std::vector<ExactSearchResult>& results) {
        QByteArray bytes;
        for (const ExactSearchResult& result : results)
            bytes += json::dump_bytes(result.to_json()) + '\n';
        return bytes;
    };
    struct TableRow {
        int sources;
        const char* kind;
        const char* state;
        double ours;
        double cpu;
        double rg;
    };
    std::vector<TableRow> table;
    int mismatches = 0;
    for (const auto& [project, label, count] : {std::tuple{small, "30", 30}, std::tuple{large, "200", 200},
                                               std::tuple{huge, "1000", 1000}}) {
        // The first search of a project also writes the folded copies the later ones read.
        SearchEngine::_set_folded_digests_enabled(true);
        SearchEngine::clear_exact_search_memory_caches();
        timer.restart();
        SearchEngine::search_exact(QStringLiteral("qqqqqqq"), project);
        std::printf("%s sources: first search with nothing cached %.0f ms\n", label, double(timer.elapsed()));
        for (const Query& query : queries) {
            if (!selected(query.label, label))
                continue;
            // The chunk-file path as it stood before the folded copies: the reference.
            SearchEngine::_set_folded_digests_enabled(false);
            SearchEngine::clear_exact_search_memory_caches();
            timer.restart();
            const QByteArray reference = dump(SearchEngine::search_exact(query.text, project));
            const double reference_ms = double(timer.elapsed());
            SearchEngine::_set_folded_digests_enabled(true);
            const int timed_runs = query.timed ? runs : 1;
            double cold_cpu = 0;
            // The cold searches read the copies as the indexer (or the first search) wrote them:
            // they should have no sentences to find.
            const qint64 findings_before = SearchEngine::_page_sentence_findings();
            // Timed: the results as the workspace receives them, records made only for the rows shown.
            const double cold = median_ms(
                timed_runs,
                [&] {
                    SearchEngine::clear_exact_search_memory_caches();
                    SearchEngine::search_exact_hits(query.text, project);
                },
                &cold_cpu);
            // Each cold run above also empties the caches in its time, unmapping the copies the run
            // before mapped, which a started application has not mapped: the same searches with the
            // caches emptied ahead of the timer ("start" in the table).
            double start_cpu = 0;
            const double start = median_ms(
                timed_runs, [&] { SearchEngine::search_exact_hits(query.text, project); }, &start_cpu,
                [] { SearchEngine::clear_exact_search_memory_caches(); });
            const qint64 cold_findings = SearchEngine::_page_sentence_findings() - findings_before;
            // Every record made from the compact results, compared in full with the eager records.
            const QByteArray ours = dump(SearchEngine::search_exact_hits(query.text, project)->to_vector());
            double warm_cpu = 0;
            const double warm = median_ms(timed_runs, [&] { SearchEngine::search_exact_hits(query.text, project); }, &warm_cpu);
            const double all_records = median_ms(timed_runs, [&] { SearchEngine::search_exact(query.text, project); });
            // Later searches order hits from the sentences kept by the earlier ones: compared as well.
            const QByteArray ours_later = dump(SearchEngine::search_exact_hits(query.text, project)->to_vector());
            const bool same = ours == reference && ours_later == reference;
            mismatches += same ? 0 : 1;
            std::printf("search %-9s over %4s sources: %lld results, %s (chunk-file path %.0f ms, warm with every "
                        "record made %.0f ms)\n",
                        query.label, label, qint64(ours.count('\n')),
                        same ? "identical with the chunk-file path" : "RESULTS DIFFER", reference_ms, all_records);
            if (!query.timed)
                continue;
            std::printf("  cold: page texts whose sentences had to be found %lld\n", cold_findings);
            double rg = 0;
            if (have_rg) {
                QStringList files;
                for (int n = 0; n < count; ++n)
                    files << QStringLiteral("%1/%2_%3.txt").arg(text_dir, count == 1000 ? "huge" : "source").arg(n);
                QString output;
                rg = median_ms(runs, [&] {
                    QProcess process;
                    process.start(QStringLiteral("rg"), QStringList{"-j", QString::number(cores), "--count-matches", "-F",
                                                                    "-i", "--no-filename", query.text}
                                                            + files);
                    process.waitForFinished(60000);
                    output = QString::fromUtf8(process.readAllStandardOutput());
                });
                qint64 matches = 0;
                for (const QString& line : output.split(u'\n', Qt::SkipEmptyParts))
                    matches += line.toLongLong();
                std::printf("  ripgrep -j%d: %lld matches\n", cores, matches);
            }
            table.push_back({count, query.label, "cold", cold, cold_cpu, rg});
            table.push_back({count, query.label, "start", start, start_cpu, rg});
            table.push_back({count, query.label, "warm", warm, warm_cpu, rg});
        }
    }
    std::printf("\n| sources | query | state | ours ms | ours CPU ms | ripgrep ms | ratio |\n|---|---|---|---|---|---|---|\n");
    for (const TableRow& row : table)
        std::printf("| %d | %s | %s | %.1f | %.1f | %.1f | %.2f |\n", row.sources, row.kind, row.state, row.ours, row.cpu,
                    row.rg, row.rg > 0 ? row.ours / row.rg : 0.0);
    SearchEngine::_set_folded_digests_enabled(true);
    if (!have_rg)
        std::printf("ripgrep is not installed: no comparison\n");

    const double check = median_ms(5, [&] {
        for (const auto& [source, link] : links_large)
            SearchEngine::is_project_source_indexed(source, link);
    });
    std::printf("is_project_source_indexed for 200 unchanged sources: %.2f ms in all (index-file cache holds %d files)\n",
                check, SearchEngine::_metadata_cache_size());
    std::printf("load average at end: %s\n", qPrintable(load_average()));
    return mismatches == 0 ? 0 : 1;
}
