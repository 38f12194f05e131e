#pragma once

// What the exact-search tests share: a storage root with a database, PDFs made with mutool, rows
// of sources, links and highlights, and the results of searches as text.

#include "core/search_engine.h"

#include "app_paths.h"
#include "core/i18n.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "support/temp_storage.h"
#include "util/durable_file.h"
#include "util/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

namespace velmoran::exact_search_test {

inline qint64 insert(const QString& sql, const QVariantList& parameters = {})
{
    // Committed at once: index threads read through connections of their own.
    auto connection = DatabaseManager::connect();
    const qint64 id = connection->execute(sql, parameters).lastrowid();
    connection->commit();
    return id;
}

// One PDF page in mutool's page description language.
struct PageSpec {
    QStringList lines;  // lines of text drawn at the top of the page
    bool image = false; // a raster image in the lower half
};

inline QString escape_pdf(QString line)
{
    return line.replace(u'\\', QStringLiteral("\\\\")).replace(u'(', QStringLiteral("\\(")).replace(u')', QStringLiteral("\\)"));
}

// Builds a PDF with mutool; an image page shows a rendering of `picture_text` (large, for OCR).
inline QString make_pdf(const QString& folder, const QString& name, const std::vector<PageSpec>& pages,
                        const QString& picture_text = QStringLiteral("Recognised words on a scanned page."))
{
    QDir().mkpath(folder);
    const QString picture_source = folder + QStringLiteral("/picture_page.txt");
    QFile source(picture_source);
    source.open(QIODevice::WriteOnly);
    source.write(QStringLiteral("%%MediaBox 0 0 420 120\n%%Font HE Helvetica\nBT /HE 22 Tf 10 50 Td (%1) Tj ET\n")
                     .arg(escape_pdf(picture_text))
                     .toUtf8());
    source.close();
    const QString picture_pdf = folder + QStringLiteral("/picture.pdf");
    const QString picture_png = folder + QStringLiteral("/picture.png");
    QProcess::execute(QStringLiteral("mutool"), {"create", "-o", picture_pdf, picture_source});
    QProcess::execute(QStringLiteral("mutool"), {"draw", "-q", "-r", "200", "-o", picture_png, picture_pdf, "1"});

    QStringList arguments{QStringLiteral("create"), QStringLiteral("-o"), folder + u'/' + name};
    for (size_t p = 0; p < pages.size(); ++p) {
        QString body = QStringLiteral("%%MediaBox 0 0 595 842\n%%Font HE Helvetica\n");
        if (pages[p].image)
            body += QStringLiteral("%%Image Im1 ") + picture_png + QStringLiteral("\nq 500 0 0 143 40 300 cm /Im1 Do Q\n");
        double y = 800;
        for (const QString& line : pages[p].lines) {
            body += QStringLiteral("BT /HE 9 Tf 40 %1 Td (%2) Tj ET\n").arg(y).arg(escape_pdf(line));
            y -= 12;
        }
        const QString page_file = folder + QStringLiteral("/%1_page%2.txt").arg(name).arg(p);
        QFile file(page_file);
        file.open(QIODevice::WriteOnly);
        file.write(body.toLatin1());
        file.close();
        arguments << page_file;
    }
    QProcess::execute(QStringLiteral("mutool"), arguments);
    return folder + u'/' + name;
}

// Native text of exactly `count` characters once normalised.
inline QString text_of_length(int count)
{
    QString out;
    while (out.size() < count)
        out += QStringLiteral("word ");
    out.truncate(count);
    if (out.endsWith(u' '))
        out[out.size() - 1] = u'x';
    return out;
}

inline QString describe(const std::vector<MatchRange>& ranges)
{
    QStringList parts;
    for (const auto& [start, end] : ranges)
        parts << QStringLiteral("%1-%2").arg(start).arg(end);
    return parts.join(u',');
}

inline QString error_key_of(const std::function<void()>& call, bool* retryable = nullptr)
{
    try {
        call();
    } catch (const SearchIndexingError& e) {
        if (retryable)
            *retryable = e.retryable();
        return e.error_key();
    }
    return QStringLiteral("none");
}

inline json::Json chunk_file(qint64 source_id)
{
    return json::parse(fs::read_file(SearchEngine::_index_file_path(source_id)));
}

// Every record of each query's search, as text.
inline QByteArray results_of(const QStringList& queries, qint64 project)
{
    QByteArray out;
    for (const QString& query : queries) {
        out += query.toUtf8() + ":\n";
        for (const ExactSearchResult& r : SearchEngine::search_exact(query, project))
            out += json::dump_bytes(r.to_json(), json::DumpOptions::compact(false)) + '\n';
    }
    return out;
}

// The same from the chunk files alone (the folded copies off), the caches emptied before and after.
inline QByteArray chunk_file_results_of(const QStringList& queries, qint64 project)
{
    SearchEngine::_set_folded_digests_enabled(false);
    SearchEngine::clear_exact_search_memory_caches();
    const QByteArray out = results_of(queries, project);
    SearchEngine::_set_folded_digests_enabled(true);
    SearchEngine::clear_exact_search_memory_caches();
    return out;
}

// Writes the chunk file of `source` as indexing writes one: an entry for each page text of `link`.
inline void write_chunk_file(qint64 source, qint64 link, const QStringList& pages)
{
    json::Json array = json::Json::array();
    for (int page = 0; page < pages.size(); ++page)
        array.push_back({{"source_id", source}, {"project_source_id", link}, {"page_number", page}, {"chunk_index", page},
                         {"type", "pdf_text"}, {"chunk_text", pages[page].toStdString()}});
    const QString path = SearchEngine::_index_file_path(source);
    QDir().mkpath(QFileInfo(path).path());
    fs::write_file_atomic(path, json::dump_bytes(array, json::DumpOptions::pretty(2, false)) + '\n',
                          path + QStringLiteral(".swap"));
}

// Where the folded copy of a source's chunk file lies.
inline QString folded_copy_path(qint64 source)
{
    return QFileInfo(SearchEngine::_index_file_path(source)).dir().filePath(QStringLiteral("folded/source_%1.folded").arg(source));
}

// Fake page OCR that records the pages it was asked for.
struct RecordingOcr {
    std::shared_ptr<QStringList> calls = std::make_shared<QStringList>();
    PageOcrFunction function()
    {
        auto log = calls;
        return [log](const QString&, int page, const QString& language, const CancelCallback&) {
            *log << QStringLiteral("%1:%2").arg(page).arg(language);
            return PageOcrText{QStringLiteral("Scanned text of page %1.").arg(page + 1), QStringLiteral("eng+deu"),
                               {QStringLiteral("latin")}, false};
        };
    }
};

// The storage root, the PDF folder and the project every test class starts from.
class ExactSearchFixture {
protected:

    test::TemporaryStorageRoot _root;
    QTemporaryDir _pdfs;
    qint64 _project = 0;
    qint64 add_source(const QString& path, const QString& title = QStringLiteral("Title"),
                      const QString& language = QStringLiteral("en"))
    {
        return insert(QStringLiteral("INSERT INTO sources (file_path, source_type, title, language) VALUES (?, 'book', ?, ?)"),
                      {path, title, language});
    }
    qint64 link(qint64 source_id, qint64 project = 0)
    {
        return insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                      {project ? project : _project, source_id});
    }
    qint64 new_project()
    {
        return insert(QStringLiteral("INSERT INTO projects (name) VALUES ('P')"));
    }
    void add_highlight(qint64 link_id, int page, const QString& body)
    {
        insert(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, rect_x1, rect_y1, "
                              "highlighted_text) VALUES (?, ?, 0, 0, 1, 1, ?)"),
               {link_id, page, body});
    }

    void start()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        _project = new_project();
        I18n::instance().load(QStringLiteral("en"));
    }

    void reset()
    {
        SearchEngine::set_page_ocr({});
        SearchEngine::clear_exact_search_memory_caches();
    }
};

} // namespace velmoran::exact_search_test
