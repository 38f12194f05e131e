// The printed page a copy from the pages of many real PDFs is cited by, for comparing two builds
// of printed-page detection.
//
//   bench_printed_pages <list of PDF paths> <output.tsv> [shard count]
//
// For every page of every listed file (or of the files whose place in the list is `shard` modulo
// `count`) writes one record,
// "<file>\t<page>\t<answer>\t<confidence>\t<provenance>\t<printed>": what detection answers a
// first copy from the page (the PDF's page labels, else the document vote, else the labels of the
// neighbouring pages, as the resolver tries them before anything is stored), and whether the
// page's text holds that answer as a word of its own ("printed", "not printed", or "-" without
// one). Prints the pages resolved and the time taken. The database lives in a temporary storage
// root; nothing is saved in it.

#include "core/page_detector.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"

#include "pdf_list.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

using namespace velmoran;

namespace {

PageNumberResolution first_copy(PageNumberResolver& resolver, int page)
{
    if (const std::optional<PageLocator> label =
            PageNumberResolver::_detect_locator_from_page_labels(resolver.document(), page)) {
        PageNumberResolution result;
        result.confidence = 1.0;
        result.provenance = PageNumberProvenance::PdfPageLabel;
        result.page_locator = label;
        return result;
    }
    PageNumberResolution result = resolver._resolve_sequence(page);
    if (!result.is_high_confidence()) {
        PageNumberResolution neighbours = resolver._resolve_neighbor_sequence(page);
        if (neighbours.is_high_confidence())
            result = std::move(neighbours);
    }
    return result;
}

QString printed(const pdf::PdfDocument& document, int page, const QString& answer)
{
    if (answer.isEmpty())
        return QStringLiteral("-");
    try {
        const QRegularExpression word(QStringLiteral("(?<![\\w])") + QRegularExpression::escape(answer)
                                          + QStringLiteral("(?![\\w])"),
                                      QRegularExpression::UseUnicodePropertiesOption);
        return word.match(document.page(page).text()).hasMatch() ? QStringLiteral("printed")
                                                                 : QStringLiteral("not printed");
    } catch (const std::exception&) {
        return QStringLiteral("unreadable");
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::optional<bench::CorpusRun> run = bench::corpus_run(argc, argv, "bench_printed_pages");
    if (!run)
        return 2;
    QTemporaryDir storage;
    qputenv("VELMORAN_HOME", storage.path().toLocal8Bit());
    DatabaseManager::initialize_schema();
    auto connection = DatabaseManager::connect();
    connection->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES ('/bench.pdf', 'book', 'Bench')"));
    const qint64 source_id = connection->execute(QStringLiteral("SELECT last_insert_rowid()")).fetchone()->value(0).toLongLong();
    connection->commit();

    QTextStream out(run->output.get());
    QElapsedTimer timer;
    timer.start();
    qint64 resolved = 0;
    for (const QString& path : run->paths) {
        try {
            const pdf::PdfDocument document = pdf::PdfDocument::open(path);
            PageNumberResolver resolver(document, source_id);
            const int count = document.page_count();
            for (int page = 0; page < count; ++page) {
                const PageNumberResolution result = first_copy(resolver, page);
                const std::optional<PageLocator> locator = result.locator();
                const QString answer = locator ? locator->value : QString();
                out << path << '\t' << page << '\t' << (answer.isEmpty() ? QStringLiteral("-") : answer) << '\t'
                    << QString::number(result.confidence, 'f', 3) << '\t' << to_string(result.provenance) << '\t'
                    << printed(document, page, answer) << '\n';
                ++resolved;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), e.what());
        }
        out.flush();
        page_detector::_forget_remembered_votes();
    }
    std::printf("%lld pages in %.1f s\n", static_cast<long long>(resolved), timer.elapsed() / 1000.0);
    return 0;
}
