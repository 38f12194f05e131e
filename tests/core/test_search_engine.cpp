/*
 * Runs the search engine against real inputs in a temporary storage root: PDFs built with mutool,
 * hand-written chunk files and rows in a database made for the run. A typical test adds a source
 * row, links it to a project, fills the source's chunk file by indexing or by hand, searches, and
 * compares the records as plain strings. Where fixed expectations would be too few, slow reference
 * functions, the general JSON parser or a search over the chunk files alone give the expected
 * answer. The tests share one database, so searches are kept apart by project. Page OCR, the
 * folded-copy switch and the dictionary folder are process-wide, and a test that changes one must
 * leave it usable for the next.
 */
#include "core/search_engine.h"

#include "app_paths.h"
#include "core/i18n.h"
#include "core/ocr_search_services.h"
#include "core/passage_copy.h"
#include "core/semantic_passage_focus.h"
#include "core/spelling_dictionary.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "support/temp_storage.h"
#include "util/durable_file.h"
#include "util/text.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <random>

#include <sys/stat.h>

using namespace velmoran;

namespace {

// Runs one statement and returns the row id it produced. Some tests also send UPDATE statements
// through here and ignore the id; they need the commit just as much, since the search that follows
// must see the new value.
qint64 insert(const QString& sql, const QVariantList& parameters = {})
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

// PDF strings are delimited by round brackets and use the backslash as escape, so these three
// characters each need a backslash in front. The line is taken by value because replace() edits it
// in place.
QString escape_pdf(QString line)
{
    // Backslashes must be doubled first. With the brackets done first, "(" would become "\(" and
    // then "\\(", which reads as an escaped backslash followed by a bare bracket and breaks the
    // string.
    return line.replace(u'\\', QStringLiteral("\\\\")).replace(u'(', QStringLiteral("\\(")).replace(u')', QStringLiteral("\\)"));
}

// Builds a PDF with mutool; an image page shows a rendering of `picture_text` (large, for OCR).
QString make_pdf(const QString& folder, const QString& name, const std::vector<PageSpec>& pages,
                 const QString& picture_text = QStringLiteral("Recognised words on a scanned page."))
{
    // The folder has to exist before the picture and page files are opened for writing in it; the
    // tests pass subfolders that nobody else creates.
    QDir().mkpath(folder);
    const QString picture_source = folder + QStringLiteral("/picture_page.txt");
    QFile source(picture_source);
    source.open(QIODevice::WriteOnly);
    // A page of 420 by 120 points holding one line of 22-point text. QString::arg replaces only
    // numbered places such as %1, so the "%%" of the directives reaches mutool unchanged.
    source.write(QStringLiteral("%%MediaBox 0 0 420 120\n%%Font HE Helvetica\nBT /HE 22 Tf 10 50 Td (%1) Tj ET\n")
                     .arg(escape_pdf(picture_text))
                     .toUtf8());
    source.close();
    const QString picture_pdf = folder + QStringLiteral("/picture.pdf");
    const QString picture_png = folder + QStringLiteral("/picture.png");
    // Two steps lead to the picture: this call turns the page description into a PDF, the next
    // draws that PDF as a PNG. QProcess::execute returns only when the process has ended, which
    // the second call relies on.
    QProcess::execute(QStringLiteral("mutool"), {"create", "-o", picture_pdf, picture_source});
    // At 200 dots per inch the 420 by 120 point page becomes about 1167 by 333 pixels, and the
    // 22-point letters are about 61 pixels high, large enough for recognition.
    QProcess::execute(QStringLiteral("mutool"), {"draw", "-q", "-r", "200", "-o", picture_png, picture_pdf, "1"});

    // The argument list grows to "create -o <pdf> <page 0> <page 1> ...". The order in which page
    // files are appended is the page order of the PDF.
    QStringList arguments{QStringLiteral("create"), QStringLiteral("-o"), folder + u'/' + name};
    for (size_t p = 0; p < pages.size(); ++p) {
        QString body = QStringLiteral("%%MediaBox 0 0 595 842\n%%Font HE Helvetica\n");
        // The matrix "500 0 0 143 40 300" stretches the unit square of the image to 500 by 143
        // points with its lower left corner at (40, 300). That keeps the picture's proportion
        // (420:120 is 3.5, 500:143 about the same), and its top edge lies at 443, below the text
        // lines.
        if (pages[p].image)
            body += QStringLiteral("%%Image Im1 ") + picture_png + QStringLiteral("\nq 500 0 0 143 40 300 cm /Im1 Do Q\n");
        double y = 800;
        for (const QString& line : pages[p].lines) {
            // The height is filled in before the text. Each arg() call scans the whole string
            // again, so text inserted last can hold a "%" and a digit without being taken for a
            // place to fill.
            body += QStringLiteral("BT /HE 9 Tf 40 %1 Td (%2) Tj ET\n").arg(y).arg(escape_pdf(line));
            y -= 12;
        }
        // The PDF's name is part of the page file's name, so that two PDFs made in one folder,
        // such as alpha.pdf and zeta.pdf, do not overwrite each other's pages.
        const QString page_file = folder + QStringLiteral("/%1_page%2.txt").arg(name).arg(p);
        QFile file(page_file);
        file.open(QIODevice::WriteOnly);
        // Page lines are written as Latin-1, one byte per character, so "ß" arrives as a single
        // byte. Text outside Latin-1 cannot be drawn this way; tests that need CJK or astral
        // letters write chunk files instead.
        file.write(body.toLatin1());
        file.close();
        arguments << page_file;
    }
    QProcess::execute(QStringLiteral("mutool"), arguments);
    return folder + u'/' + name;
}

// Native text of exactly `count` characters once normalised.
QString text_of_length(int count)
{
    // The text grows in steps of five characters and is cut afterwards, so it overshoots by at
    // most four: 119 and 120 both stop at 24 words, 120 characters.
    QString out;
    while (out.size() < count)
        out += QStringLiteral("word ");
    // Normalising strips a blank at the end, so a text ending in one would come out a character
    // short. For 120 the last character is such a blank and becomes "x"; for 119 the cut already
    // ends on the "d" of "word" and nothing changes.
    out.truncate(count);
    if (out.endsWith(u' '))
        out[out.size() - 1] = u'x';
    return out;
}

// The normalisation as its rules read: soft hyphens out, white-space runs collapsed, blanks
// between two CJK characters dropped.
QString reference_normalize(QString value)
{
    // Soft hyphens have to go before the blanks are collapsed. In "a", blank, soft hyphen, blank,
    // "b" the two blanks only become neighbours, and so one blank, once the hyphen between them is
    // gone.
    value.remove(QChar(0x00AD));
    // The rest works on code points, so that a letter outside the basic plane is one element with
    // one pair of neighbours and not two surrogates.
    const std::u32string collapsed = text::to_code_points(text::collapse_whitespace(value));
    // Kana, the ideographs with their extension A, and the compatibility ideographs. Hangul
    // syllables start at U+AC00 and lie outside all four ranges, so the blanks between Korean
    // words are kept.
    const auto cjk = [](char32_t c) {
        return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)
               || (c >= 0xF900 && c <= 0xFAFF);
    };
    std::u32string out;
    for (size_t k = 0; k < collapsed.size(); ++k) {
        // A blank is dropped only when both neighbours are CJK: "東京 大学" loses it, "東京 a 大学" keeps
        // both of its blanks. Looking at the last character written is enough for the left side,
        // since after collapsing no two blanks stand next to each other.
        if (collapsed[k] == U' ' && !out.empty() && cjk(out.back()) && k + 1 < collapsed.size() && cjk(collapsed[k + 1]))
            continue;
        out.push_back(collapsed[k]);
    }
    return text::from_code_points(out);
}

// Match ranges as their rules read: every code point folded on its own.
std::vector<MatchRange> reference_ranges(const QString& text, const QString& needle)
{
    // The folded text and, for each of its UTF-16 units, the index of the code point it came from.
    // "Straße" folds to "strasse" with the origins 0, 1, 2, 3, 4, 4, 5, so a hit in the folded
    // text can be carried back to the original.
    QString folded;
    std::vector<qsizetype> origin;
    const std::u32string points = text::to_code_points(text);
    for (size_t k = 0; k < points.size(); ++k) {
        // Folding one code point at a time is what makes the origins exact: whatever number of
        // units comes back, none, one or several, belongs to this one code point.
        const QString piece = SearchEngine::_search_fold(text::from_code_points(std::u32string_view(&points[k], 1)));
        folded += piece;
        origin.insert(origin.end(), size_t(piece.size()), qsizetype(k));
    }
    std::vector<MatchRange> ranges;
    // Searching resumes behind the last hit, so matches do not overlap: "aa" in "aaaa" gives 0-2
    // and 2-4, not 1-3. An empty needle has to be refused here, because indexOf would find it
    // again and again without moving on.
    for (qsizetype from = 0, at = 0; needle.size() > 0 && (at = folded.indexOf(needle, from)) >= 0; from = at + needle.size()) {
        // The range runs in code points of the original, with an exclusive end: one past the code
        // point that gave the last matched unit. A match that ends inside a longer folding
        // therefore covers the whole character.
        const MatchRange range{origin[size_t(at)], origin[size_t(at + needle.size() - 1)] + 1};
        // Two hits inside the folding of one character give the same range, which is kept once.
        // "s" in "Straße" is found at units 0, 4 and 5, but 4 and 5 both come from "ß", so the
        // result is 0-1 and 4-5.
        if (ranges.empty() || ranges.back() != range)
            ranges.push_back(range);
    }
    return ranges;
}

// A JSON value with the type of every part spelled out (nlohmann compares 5 and 5u as equal), or
// the error that reading it raised.
QString typed_outcome(const std::function<json::Json()>& read)
{
    // Held in a std::function so that the lambda can call itself for nested values. It refers to
    // its own variable and must not outlive this function, which holds since only the finished
    // text is returned.
    std::function<QString(const json::Json&)> typed = [&](const json::Json& value) -> QString {
        switch (value.type()) {
        case json::Json::value_t::array: {
            QStringList items;
            for (const json::Json& item : value)
                items << typed(item);
            return "[" + items.join(',') + "]";
        }
        // Members are joined in the order the object iterates them, without sorting, so two values
        // that differ only in key order give different texts.
        case json::Json::value_t::object: {
            QStringList members;
            for (auto it = value.begin(); it != value.end(); ++it)
                members << QString::fromStdString(it.key()) + ":" + typed(it.value());
            return "{" + members.join(',') + "}";
        }
        // The letter in front keeps the number types apart: 5 read as unsigned gives "u5", -1
        // gives "i-1" and 1.5 gives "f1.5".
        case json::Json::value_t::number_unsigned:
            return "u" + QString::fromStdString(value.dump());
        case json::Json::value_t::number_integer:
            return "i" + QString::fromStdString(value.dump());
        case json::Json::value_t::number_float:
            return "f" + QString::fromStdString(value.dump());
        // Strings, booleans and null need no prefix, since their dumped form already tells them
        // apart: the string "true" keeps its quotes, the value does not.
        default:
            return QString::fromStdString(value.dump());
        }
    };
    // Spelling out the value happens inside the try as well, so an error raised while dumping
    // counts as an outcome too. The error's message is part of the result, so two readers agree
    // only when they fail with the same words.
    try {
        return typed(read());
    } catch (const std::exception& e) {
        return QStringLiteral("error: ") + QString::fromUtf8(e.what());
    }
}

// Writes ranges as "4-7,14-17", start and exclusive end; no ranges give an empty text. A failed
// comparison then shows the numbers themselves.
QString describe(const std::vector<MatchRange>& ranges)
{
    QStringList parts;
    for (const auto& [start, end] : ranges)
        parts << QStringLiteral("%1-%2").arg(start).arg(end);
    return parts.join(u',');
}

// Gives the key of the indexing error that the call raised, or "none" when it returned normally.
// Other exceptions pass through to the caller. The retryable flag is written only when an error
// was caught, so callers set it beforehand to a value that tells.
QString error_key_of(const std::function<void()>& call, bool* retryable = nullptr)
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

// Parses the file on disk with the general parser, past the engine's own reader and caches, so the
// tests see what was written and not what the engine remembers.
json::Json chunk_file(qint64 source_id)
{
    return json::parse(fs::read_file(SearchEngine::_index_file_path(source_id)));
}

// Every record of each query's search, as text.
QByteArray results_of(const QStringList& queries, qint64 project)
{
    // The query heads its own block even when nothing is found. A query without hits thus leaves a
    // bare "nowhere:" line, which tests can look for, and hits cannot slip from one query to the
    // next unnoticed.
    QByteArray out;
    for (const QString& query : queries) {
        out += query.toUtf8() + ":\n";
        for (const ExactSearchResult& r : SearchEngine::search_exact(query, project))
            out += json::dump_bytes(r.to_json(), json::DumpOptions::compact(false)) + '\n';
    }
    return out;
}

// The same from the chunk files alone (the folded copies off), the caches emptied before and after.
QByteArray chunk_file_results_of(const QStringList& queries, qint64 project)
{
    // The switch is turned off and the caches emptied before searching, so no answer can come from
    // a folded copy or from a file parsed earlier.
    SearchEngine::_set_folded_digests_enabled(false);
    SearchEngine::clear_exact_search_memory_caches();
    const QByteArray out = results_of(queries, project);
    // Folded copies are on for the rest of the run, and the caches are emptied once more so that
    // the next search cannot profit from chunk files parsed for the reference.
    SearchEngine::_set_folded_digests_enabled(true);
    SearchEngine::clear_exact_search_memory_caches();
    return out;
}

// Fake page OCR that records the pages it was asked for.
struct RecordingOcr {
    // Shared with the function handed to the engine, so the test reads through this pointer what
    // the engine's calls appended.
    std::shared_ptr<QStringList> calls = std::make_shared<QStringList>();
    PageOcrFunction function()
    {
        // The closure copies the pointer and not "this". The engine keeps the function until the
        // next test resets it, which is after the test's RecordingOcr is gone.
        auto log = calls;
        return [log](const QString&, int page, const QString& language, const CancelCallback&) {
            *log << QStringLiteral("%1:%2").arg(page).arg(language);
            // The page index counts from 0, the recognised text from 1: the log entry "1:de"
            // belongs to "Scanned text of page 2."
            return PageOcrText{QStringLiteral("Scanned text of page %1.").arg(page + 1), QStringLiteral("eng+deu"),
                               {QStringLiteral("latin")}, false};
        };
    }
};

} // namespace

// One instance serves the whole run. Qt Test calls the private slots in the order they are
// declared, and a slot whose name ends in _data supplies the rows for the slot of the same name
// without it. Rows in the database stay from test to test, so a new test that searches should
// create its own project and use its own file names.
class TestSearchEngine : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    // Holds the PDFs, a subfolder per test. Paths named "absent_..." point into it as well but no
    // such file is made, so sources with those paths can only be answered from chunk files,
    // highlights and notes.
    QTemporaryDir _pdfs;
    // The project that link() uses when none is given, set once by initTestCase(). Zero means not
    // created yet, and link() reads a zero argument as a request for this project.
    qint64 _project = 0;

    // Inserts the row only. The file need not exist, and several tests depend on that to keep the
    // live scan of the PDF out of the results.
    qint64 add_source(const QString& path, const QString& title = QStringLiteral("Title"),
                      const QString& language = QStringLiteral("en"))
    {
        return insert(QStringLiteral("INSERT INTO sources (file_path, source_type, title, language) VALUES (?, 'book', ?, ?)"),
                      {path, title, language});
    }
    // Returns the id of the link row. Chunk entries, highlights and notes are tied to this id and
    // not to the source's, so one source linked to two projects has two separate sets of entries.
    qint64 link(qint64 source_id, qint64 project = 0)
    {
        return insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                      {project ? project : _project, source_id});
    }
    // The name may repeat; only the id matters. A fresh project is what keeps one test's "marker"
    // hits out of another's results.
    qint64 new_project()
    {
        return insert(QStringLiteral("INSERT INTO projects (name) VALUES ('P')"));
    }
    // The rectangle is a dummy, since these tests only look at text and page. Pages count from 0.
    void add_highlight(qint64 link_id, int page, const QString& body)
    {
        insert(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, rect_x1, rect_y1, "
                              "highlighted_text) VALUES (?, ?, 0, 0, 1, 1, ?)"),
               {link_id, page, body});
    }

private Q_SLOTS:
    // Runs before all other slots. The storage root has to be valid and the schema in place before
    // the first row, the shared project, can be inserted.
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        _project = new_project();
        // Progress messages and the title of a vanished source are compared literally, as in
        // "Searching... 1/2" and "Untitled source", so the language must be fixed to English.
        I18n::instance().load(QStringLiteral("en"));
    }

    // Called before each test function and also before each data row. An OCR function left by the
    // test before may refer to that test's state, and warm caches would hide what a cold search
    // does, so both are reset here.
    void init()
    {
        SearchEngine::set_page_ocr({});
        SearchEngine::clear_exact_search_memory_caches();
    }

    void normalize_text_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blank runs") << QStringLiteral(" a \t\n b\r\n") << QStringLiteral("a b");
        // Control separators, next line, line and paragraph separator, no-break and ideographic
        // space all count as white space, and each becomes one plain blank.
        QTest::newRow("separators") << QStringLiteral("a\u001Cb\u001Fc\u0085d\u2028e\u2029f\u00A0g\u3000h")
                                    << QStringLiteral("a b c d e f g h");
        // The zero-width space and the byte order mark are not white space and stay where they
        // are, although neither can be seen.
        QTest::newRow("not spaces") << QStringLiteral("a\u200Bb\uFEFFc") << QStringLiteral("a\u200Bb\uFEFFc");
        QTest::newRow("han") << QStringLiteral("東京 大学") << QStringLiteral("東京大学");
        QTest::newRow("kana") << QStringLiteral("ひら がな カタ カナ") << QStringLiteral("ひらがなカタカナ");
        // Korean puts blanks between words, so unlike those between Han or kana characters they
        // carry meaning and are kept.
        QTest::newRow("hangul stays") << QStringLiteral("한국 대학") << QStringLiteral("한국 대학");
        // Each blank here has a CJK character on one side only, which is not enough for it to be
        // dropped.
        QTest::newRow("mixed") << QStringLiteral("東京 a 大学") << QStringLiteral("東京 a 大学");
        QTest::newRow("soft hyphen") << QStringLiteral("inter\u00ADnational") << QStringLiteral("international");
        // A word that a line end cut is indexed, and asked for, as the dictionary of the text's
        // language writes it; a text whose language cannot be told keeps its hyphen.
        QTest::newRow("line-break hyphen") << QStringLiteral("the func-\ntion of the zero-\n inflated model")
                                           << QStringLiteral("the function of the zero-inflated model");
        // A query typed with a blank after the hyphen has to end up like the text with a line end
        // in that place; otherwise the indexed word would not be found.
        QTest::newRow("line-break hyphen, query") << QStringLiteral("the func- tion of the model")
                                                  << QStringLiteral("the function of the model");
        // Two fragments are too little to tell a language from, so no dictionary is asked and the
        // text comes back as it was.
        QTest::newRow("line-break hyphen, no language") << QStringLiteral("func- tion") << QStringLiteral("func- tion");
        QTest::newRow("empty") << QString() << QString();
    }
    void normalize_text()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(SearchEngine::_normalize_text(value), expected);
    }

    // Random texts over the characters where normalisation and folding have rules of their own
    // (blanks of every kind, soft hyphens, CJK next to blanks, characters folding to several or
    // to nothing, surrogate pairs and lone surrogates) give what the plain definitions give.
    void normalization_and_match_ranges_follow_their_definitions()
    {
        // Entries are whole characters, picked with equal chance, so that rare neighbours such as
        // a blank between two ideographs, or a combining dot after an "i", turn up often in short
        // texts.
        const QStringList alphabet{"a",       "S",      " ",      "\t",     "\n",     "\u00A0", "\u3000", "\u2028",
                                   "\u00AD", "東",     "京",     "か",     "한",     "ß",      "ẞ",      "İ",
                                   "ı",       "I",      "\uFB03", "\u0390", "\u212A", "k",      "𝒜",      "𐐀",
                                   "\u0307", "s",      "f",      "i"};
        // The seed is fixed and the output of mt19937 is laid down by the C++ standard, so a
        // failing round fails again on the next run.
        std::mt19937 random(20251214);
        for (int round = 0; round < 4000; ++round) {
            QString text;
            // Lengths run from 0 to 23 entries, so the empty text is among the cases.
            const int length = int(random() % 24);
            for (int k = 0; k < length; ++k)
                text += QString::fromUtf8(alphabet[qsizetype(random() % alphabet.size())].toUtf8());
            // The position may be the very end, and it may also fall between the two halves of an
            // astral letter, which then leaves further lone surrogates behind.
            if (random() % 8 == 0)
                text.insert(qsizetype(random() % (text.size() + 1)), QChar(0xD800));  // a lone surrogate
            QCOMPARE(SearchEngine::_normalize_text(text), reference_normalize(text));
            // The needle is cut from the folding of the normalised text but looked up in the raw
            // one. In some rounds it is therefore not found at all, and both functions have to
            // agree on that too.
            const QString normalized = SearchEngine::_normalize_text(text);
            const QString folded = SearchEngine::_search_fold(normalized);
            // Nothing to cut a needle from, and the remainder by a size of zero below would be
            // undefined.
            if (folded.isEmpty())
                continue;
            const qsizetype start = qsizetype(random() % folded.size());
            // One to four UTF-16 units from any place; mid() shortens the piece at the end of the
            // text. The cut may fall inside a surrogate pair or inside a folding such as "ss",
            // which is where range mapping is hardest.
            const QString needle = folded.mid(start, 1 + qsizetype(random() % 4));
            QCOMPARE(describe(SearchEngine::_casefold_match_ranges(text, needle)), describe(reference_ranges(text, needle)));
        }
    }

    void chunking()
    {
        // 1000 letters without a blank, so trimming cannot change a window and the cuts can be
        // checked to the character.
        const QString letters = QStringLiteral("abcdefghij").repeated(100);
        const QStringList exact = SearchEngine::_chunk_text(letters.left(500));
        QCOMPARE(exact.size(), 1);
        // Windows hold 500 characters and start 450 apart. One character over the window gives a
        // second chunk from 450 to 501, which is 51 long and repeats the last 50 of the first.
        const QStringList two = SearchEngine::_chunk_text(letters.left(501));
        QCOMPARE(two.size(), 2);
        QCOMPARE(two[0], letters.left(500));
        QCOMPARE(two[1], letters.mid(450, 51));
        // The third window starts at 900. With 951 characters the second one, from 450 to 950,
        // leaves one character uncovered, so a third is needed; with 950 it reaches the end
        // exactly and two are enough.
        QCOMPARE(SearchEngine::_chunk_text(letters.left(951)).size(), 3);
        QCOMPARE(SearchEngine::_chunk_text(letters.left(950)).size(), 2);
        // An empty text gives one empty chunk, not an empty list.
        QCOMPARE(SearchEngine::_chunk_text(QString()), QStringList{QString()});
        // Code points, not UTF-16 units: 501 astral letters are two chunks of 500 and 51.
        const QString astral = QString(QStringLiteral("𝒜")).repeated(501);
        // In UTF-16 units the same text is 1002 long and would be cut after 250 letters, so
        // counting units would show up at once in the number and the length of the chunks.
        const QStringList wide = SearchEngine::_chunk_text(astral);
        QCOMPARE(wide.size(), 2);
        QCOMPARE(text::length(wide[0]), 500);
        QCOMPARE(text::length(wide[1]), 51);
        // Windows are trimmed at the seam, and the page text comes back whole from its chunks.
        QString prose;
        for (int k = 0; prose.size() < 2000; ++k)
            prose += QStringLiteral("Sentence number %1 of the page. ").arg(k);
        // The loop leaves a blank at the end. Normalising first removes it, so that the merged
        // text can be compared with exactly this string.
        prose = SearchEngine::_normalize_text(prose);
        const QStringList chunks = SearchEngine::_chunk_text(prose);
        for (const QString& chunk : chunks)
            QCOMPARE(chunk, text::strip(chunk));
        // Because windows are trimmed, two neighbours may share fewer than 50 characters. Merging
        // cannot simply drop a fixed count from the front of each chunk, and this comparison
        // catches a character lost or doubled at a seam.
        QCOMPARE(SearchEngine::_merge_index_chunks(chunks), prose);
    }

    // The chunk-file reader gives what the general JSON parser gives, value types and key order
    // included, and fails where it fails: on texts at the edges of the plain form it reads itself
    // and on random damage to a chunk file in the form the index writes.
    void chunk_file_reader_matches_general_parser()
    {
        json::Json entries = json::parse(fs::read_file(QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/search_engine/mixed_meta.json")));
        // A copy of a written entry, so it has all the usual keys. The link id of -1 brings in a
        // signed number, and the text brings two-, three- and four-byte UTF-8 together with
        // escaped quotes and backslashes.
        json::Json extra = entries[0];
        extra["project_source_id"] = -1;
        extra["chunk_text"] = json::to_utf8(QStringLiteral("Straße 東京 𝒜 \"quoted\" back\\slash / end"));
        entries.push_back(extra);
        const QByteArray written = json::dump_bytes(entries, json::DumpOptions::pretty(2, false)) + '\n';

        // No outcomes are listed, since the general parser supplies them. The texts cover values
        // other than arrays, integers around the 64-bit limits, broken lists and literals, escapes
        // with and without a matching surrogate, ill-formed UTF-8 (overlong, an encoded surrogate,
        // beyond U+10FFFF, cut short), control bytes, a repeated key, a byte order mark and deep
        // nesting. The literal with "Stra" is split in two because the "e" after \x9F would
        // otherwise be read as another hex digit.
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
            // Seventeen places give every remainder by eight at least twice, so the special bytes
            // fall on all positions of a word, in the first word and in a later one.
            for (int at = 0; at < 17; ++at) {
                // Twenty plain letters follow, so the string goes on well past the special bytes.
                // When these are a quote, the string ends early and the letters become a syntax
                // error, which both readers must report alike.
                const QByteArray text = "[\"" + QByteArray(at, 'a') + special + QByteArray(20, 'b') + "\"]";
                QCOMPARE(typed_outcome([&] { return SearchEngine::_parse_chunk_file(text); }),
                         typed_outcome([&] { return json::parse(text); }));
            }
        }

        // Bytes that mean something to JSON or UTF-8: quotes, brackets, separators, parts of
        // numbers and literals, blanks, and stray lead and continuation bytes. Random letters
        // would mostly change nothing but the contents of a string.
        const QByteArray pieces = "\"\\{}[],:0-.eu \n\x80\xC3\xFF";
        std::mt19937 random(4021);
        for (int round = 0; round < 3000; ++round) {
            // Each round starts again from the intact file, so damage does not pile up beyond
            // three changes and the text stays close to the form that the fast path reads.
            QByteArray text = written;
            for (int change = 1 + int(random() % 3); change > 0; --change) {
                const qsizetype at = qsizetype(random() % text.size());
                const char piece = pieces[qsizetype(random() % pieces.size())];
                // One byte is overwritten, inserted or removed. A change may also leave the text
                // valid, for instance inside a string; both readers must then return the same
                // value instead of the same error.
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

    void ocr_deduplication_data()
    {
        QTest::addColumn<QString>("ocr");
        QTest::addColumn<QString>("native");
        QTest::addColumn<bool>("kept");
        // 64 characters long; the rows below measure how much of a longer OCR text this sentence
        // makes up. The column "kept" says whether the OCR text adds something and is stored
        // beside the native text.
        const QString native = QStringLiteral("The quick brown fox jumps over the lazy dog near the river bank.");
        QTest::newRow("empty ocr") << QString() << native << false;
        // With no native text there is nothing to repeat, so the OCR text is kept as it is.
        QTest::newRow("empty native") << QStringLiteral("Only OCR") << QString() << true;
        QTest::newRow("other case") << native.toUpper() << native << false;
        QTest::newRow("inside native") << QStringLiteral("LAZY DOG") << native << false;
        // The OCR text contains the whole native text and is only a little longer, 71 characters
        // against 64, so it still counts as a repetition.
        QTest::newRow("native inside, long enough") << native + QStringLiteral(" Extra.") << native << false;
        // Here the native text is 64 of 140 characters. The greater part of the OCR text lies
        // outside the first copy, and so it is kept.
        QTest::newRow("native inside, too short") << native + QStringLiteral(" ") + native.repeated(1) + QStringLiteral(" more words")
                                                  << native << true;
        // Two misread characters, "f0x" and "1azy", keep this from being found by plain inclusion;
        // it has to be recognised as nearly the same text.
        QTest::newRow("near copy") << QStringLiteral("The quick brown f0x jumps over the 1azy dog near the river bank.") << native
                                   << false;
        QTest::newRow("different") << QStringLiteral("Entirely different recognised words here.") << native << true;
        // Only full case folding finds this one: "Straße" folds to "strasse", which lower-casing
        // alone would not give.
        QTest::newRow("sharp s folds") << QStringLiteral("STRASSE") << QStringLiteral("Die Straße") << false;
    }
    void ocr_deduplication()
    {
        QFETCH(QString, ocr);
        QFETCH(QString, native);
        QFETCH(bool, kept);
        // Only whether something is left is compared, not the text itself.
        QCOMPARE(!SearchEngine::_dedupe_ocr_text_against_native(ocr, native).isEmpty(), kept);
    }

    void match_ranges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("ranges");
        // The needle has seven letters but the range covers six, from 4 to 10, because "ß" is one
        // character in the text and two in its folding.
        QTest::newRow("sharp s") << QStringLiteral("Die Straße hier") << "strasse" << "4-10";
        QTest::newRow("upper") << QStringLiteral("Die Straße hier") << "STRASSE" << "4-10";
        QTest::newRow("inside sharp s") << QStringLiteral("Straße") << "s" << "0-1,4-5";
        // The dotted capital and the plain "i" find each other, while the word with the dotless
        // "ı" at 18 is not matched by any of these three queries.
        QTest::newRow("dotted capital") << QStringLiteral("İstanbul istanbul ıstanbul") << QStringLiteral("İstanbul") << "0-8,9-17";
        QTest::newRow("lower i") << QStringLiteral("İstanbul istanbul ıstanbul") << "istanbul" << "0-8,9-17";
        QTest::newRow("capital I") << QStringLiteral("İstanbul istanbul ıstanbul") << "ISTANBUL" << "0-8,9-17";
        QTest::newRow("no overlap") << "aaaa" << "aa" << "0-2,2-4";
        // Each script letter is one code point but two UTF-16 units. The word therefore starts at
        // 3; counted in units it would start at 5.
        QTest::newRow("astral offsets") << QStringLiteral("𝒜𝒜 word") << "WORD" << "3-7";
        QTest::newRow("none") << "abc" << "x" << "";
    }
    void match_ranges()
    {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QString, ranges);
        // The engine expects a needle that is already normalised and folded, in this order, as a
        // search prepares it from the typed query.
        const QString needle = SearchEngine::_search_fold(SearchEngine::_normalize_text(query));
        QCOMPARE(describe(SearchEngine::_casefold_match_ranges(text, needle)), ranges);
    }

    void excerpts_data()
    {
        // Each excerpt as "text|ranges|SE" (natural start / end flags).
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        // Both matches fall into one sentence, which gives one excerpt with two ranges. Ranges
        // count from the start of the excerpt and not of the page: "cat" stands at 4 and at 14 of
        // the sentence.
        QTest::newRow("two matches one sentence") << "First one. The cat saw a cat. Last." << "cat"
                                                  << QStringList{"The cat saw a cat.|4-7,14-17|SE"};
        // The two sentences read the same, so the second would only repeat the first and is left
        // out.
        QTest::newRow("repeated sentence") << "A cat. A cat." << "cat" << QStringList{"A cat.|2-5|SE"};
        // A match that crosses a sentence end pulls in both sentences. It starts at "here" (8)
        // and, with ten characters, ends at 18.
        QTest::newRow("across sentences") << "It ends here. Next starts." << "here. next"
                                          << QStringList{"It ends here. Next starts.|8-18|SE"};
        QTest::newRow("soft hyphen") << QStringLiteral("Intro. The inter\u00ADnational law holds. End.") << "international"
                                     << QStringList{"The international law holds.|4-17|SE"};
        // A sentence that begins with a number is not marked as a natural start, since the number
        // may be something left over from what stood before it; the end is natural.
        QTest::newRow("leading number later") << "Results came. 25 participants took part." << "25 participants"
                                              << QStringList{"25 participants took part.|0-15|-E"};
        // The match lies in the page marker, which is cut from the excerpt. The excerpt stays, but
        // with no range to mark, hence the empty middle field.
        QTest::newRow("page marker first") << "Page 3 The study ends." << "page 3" << QStringList{"The study ends.||SE"};
        // Text without a closing mark that also begins in lower case is natural at neither end,
        // written as "-".
        QTest::newRow("no sentence end") << "a tail with cat" << "cat" << QStringList{"a tail with cat|12-15|-"};
        QTest::newRow("cjk") << QStringLiteral("東京 大学は古い。新しい。") << QStringLiteral("東京 大学")
                             << QStringList{QStringLiteral("東京大学は古い。|0-4|SE")};
    }
    void excerpts()
    {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        const QString needle = SearchEngine::_search_fold(SearchEngine::_normalize_text(query));
        QStringList got;
        for (const ExactSearchExcerpt& e : SearchEngine::_exact_excerpts(text, needle, QStringLiteral("en"))) {
            // The flags read "SE" for both, "S" for the start alone, "-E" for the end alone and
            // "-" for neither, so that a missing start stays visible in the expected text.
            const QString flags = QString(e.natural_start ? "S" : "") + (e.natural_end ? "E" : "");
            got << QStringLiteral("%1|%2|%3").arg(e.text, describe(e.match_ranges), flags.isEmpty() ? "-" : (e.natural_start ? flags : "-" + flags));
        }
        QCOMPARE(got, expected);
    }

    // Native page, image-only page, image with 119 and with 120 native characters.
    void index_pages_with_ocr_and_golden_file()
    {
        // Pages 1 and 2, counted from 0, go to OCR: one has no text at all, the other 119
        // characters. Page 3 has 120 and is left alone, which fixes the limit, and page 0 has less
        // text but no image.
        RecordingOcr ocr;
        SearchEngine::set_page_ocr(ocr.function());
        const QString pdf = make_pdf(_pdfs.path() + "/golden", "mixed.pdf",
                                     {{{"Native text of the first page. Die Strasse ist lang."}, false},
                                      {{}, true},
                                      {{text_of_length(119)}, true},
                                      {{text_of_length(120)}, true}});
        const qint64 source = add_source(pdf, "Mixed", "de");
        const qint64 link_id = link(source);
        QStringList progress;
        // Progress counts pages from 1 while the OCR log counts from 0, so "page 2/4" and "1:de"
        // are the same page. Pages that need no OCR report nothing.
        SearchEngine::index_source(source, link_id, [&](const QString& m) { progress << m; });
        QCOMPARE(*ocr.calls, (QStringList{"1:de", "2:de"}));
        QCOMPARE(progress, (QStringList{"OCR indexing page 2/4", "OCR indexing page 3/4"}));
        QVERIFY(SearchEngine::is_project_source_indexed(source, link_id));
        // The chunk file exists, but it has no entry for this link. Being indexed is a property of
        // the link and not of the source alone.
        QVERIFY(!SearchEngine::is_project_source_indexed(source, link_id + 1000));

        // Byte form against the committed file (ids replaced, as the database hands them out).
        QByteArray bytes = fs::read_file(SearchEngine::_index_file_path(source));
        // The opening quote in the pattern matters: without it the replacement would also hit the
        // tail of "project_source_id" wherever both ids happen to be equal.
        bytes.replace(QByteArray("\"source_id\": ") + QByteArray::number(source), "\"source_id\": 1");
        bytes.replace(QByteArray("\"project_source_id\": ") + QByteArray::number(link_id), "\"project_source_id\": 1");
        const QString golden = QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/search_engine/mixed_meta.json");
        // With this variable set, the committed file is replaced by the bytes just made and the
        // comparison below holds by itself. It is meant for a wanted change of the format;
        // chunk_file_reader_matches_general_parser() reads the same file.
        if (qEnvironmentVariableIsSet("VELMORAN_WRITE_GOLDEN"))
            fs::write_file_atomic(golden, bytes);
        QCOMPARE(QString::fromUtf8(bytes), QString::fromUtf8(fs::read_file(golden)));
        // No temporary file is left beside it.
        QCOMPARE(QDir(get_paths().index_dir).entryList(QDir::Hidden | QDir::Files).filter(".tmp").size(), 0);
    }

    // Debian's tesseract behind the page-OCR seam: the image page is read and indexed as OCR text.
    void index_image_page_with_tesseract()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("tesseract")).isEmpty())
            QSKIP("tesseract is not installed");
        // A small page OCR for the test: it renders the page, saves it as PNG and reads what
        // tesseract prints. The temporary folder lives until the function returns, so the picture
        // is there for as long as the process needs it.
        SearchEngine::set_page_ocr([](const QString& path, int page_index, const QString&, const CancelCallback&) {
            const QImage image = pdf::PdfDocument::open(path).page(page_index).render(3.1);
            QTemporaryDir dir;
            const QString png = dir.filePath("page.png");
            image.save(png);
            QProcess process;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // Keeps tesseract's OpenMP code to one thread.
            environment.insert("OMP_THREAD_LIMIT", "1");
            process.setProcessEnvironment(environment);
            // "stdout" in place of an output name makes tesseract print the text, and page mode 6
            // treats the picture as one block of text.
            process.start("tesseract", {png, "stdout", "-l", "eng", "--oem", "3", "--psm", "6"});
            process.waitForFinished(60000);
            return PageOcrText{QString::fromUtf8(process.readAllStandardOutput()), "eng", {"latin"}, false};
        });
        const QString pdf = make_pdf(_pdfs.path() + "/tess", "scan.pdf",
                                     {{{"A native page about something else entirely."}, false}, {{}, true}},
                                     QStringLiteral("Recognised words on a scanned page."));
        const qint64 source = add_source(pdf, "Scan");
        const qint64 link_id = link(source);
        SearchEngine::index_source(source, link_id);
        bool found = false;
        for (const json::Json& entry : chunk_file(source)) {
            if (entry["type"] == "ocr_text") {
                QCOMPARE(entry["page_number"].get<int>(), 1);
                // The language stored is the one the OCR function reported, "eng", and not the
                // source's own "en".
                QCOMPARE(json::to_qstring(entry["ocr_lang"]), QStringLiteral("eng"));
                found = found || json::to_qstring(entry["chunk_text"]).contains("scanned page", Qt::CaseInsensitive);
            }
        }
        QVERIFY(found);
        // The shared project also holds sources of other tests, so the check looks for a hit of
        // this source among the results and does not count them.
        const auto results = SearchEngine::search_exact("SCANNED PAGE", _project);
        QVERIFY(std::any_of(results.begin(), results.end(),
                            [&](const ExactSearchResult& r) { return r.source_id == source && r.type == "ocr_text"; }));
    }

    void indexing_errors()
    {
        const QString scanned = make_pdf(_pdfs.path() + "/errors", "scanned.pdf", {{{}, true}});
        // A path made of blanks has to be treated like a missing one and not be opened as a file.
        const qint64 missing_path = add_source("   ");
        const qint64 unreadable = add_source(_pdfs.path() + "/errors/unreadable.pdf");
        DatabaseManager::connect()->execute("UPDATE sources SET unreadable = 1 WHERE id = ?", {unreadable});
        DatabaseManager::connect()->commit();
        // The row is fine but no file of that name is made. Other than for a missing row, trying
        // again can help here, so the error is retryable.
        const qint64 gone = add_source(_pdfs.path() + "/errors/gone.pdf");
        const qint64 scan = add_source(scanned);
        const qint64 scan_link = link(scan);

        // One failing call with the key and the retry flag it must give. The name is printed when
        // the flag is wrong.
        struct Case {
            const char* name;
            std::function<void()> call;
            QString key;
            bool retryable;
        };
        // Page OCR that ran no pass (no runtime, every pass timed out) owes the text: retry later.
        bool ocr_ran = true;
        const auto unread = [&] {
            ocr_ran = false;
            // The call below is expected to throw, so the flag is set back by a guard; a plain
            // line after the call would not be reached.
            const auto back = qScopeGuard([&] { ocr_ran = true; });
            SearchEngine::index_source(scan, scan_link);
        };
        const std::vector<Case> cases = {
            {"no row", [] { SearchEngine::index_source(999999, 1); }, "indexing_failed_source_missing", false},
            {"blank path", [&] { SearchEngine::index_source(missing_path, 1); }, "indexing_failed_source_missing", false},
            {"unreadable", [&] { SearchEngine::index_source(unreadable, 1); }, "indexing_failed_source_unreadable", false},
            {"file missing", [&] { SearchEngine::index_source(gone, 1); }, "indexing_failed_generic", true},
            {"no text", [&] { SearchEngine::index_source(scan, scan_link); }, "indexing_failed_no_text", false},
            {"ocr did not run", unread, "indexing_failed_generic", true},
            {"cancelled", [&] { SearchEngine::index_source(scan, scan_link, {}, [] { return true; }); }, "indexing_cancelled", true},
        };
        // A scan whose page OCR reads nothing: the source has no text to index.
        SearchEngine::set_page_ocr([&ocr_ran](const QString&, int, const QString&, const CancelCallback&) {
            PageOcrText none;
            // Tells two empty answers apart: with passes run, the page really holds no text and
            // the error is final; with none run, the text is still owed and the error is
            // retryable.
            none.no_pass_ran = !ocr_ran;
            return none;
        });
        // The OCR function refers to the local ocr_ran. The guard is declared after that variable
        // and so runs before it is gone, also when a check ends the test early.
        const auto restore = qScopeGuard([] { SearchEngine::set_page_ocr({}); });
        for (const Case& c : cases) {
            // Starts as the opposite of what is expected. If the call raises nothing, the flag
            // keeps this value and the check below fails.
            bool retryable = !c.retryable;
            QCOMPARE(error_key_of(c.call, &retryable), c.key);
            QVERIFY2(retryable == c.retryable, c.name);
        }
        // None of the failed runs may leave a file behind, since an existing one could pass for an
        // index.
        QVERIFY(!QFile::exists(SearchEngine::_index_file_path(scan)));
        // An error made without a key falls back to the generic one.
        QCOMPARE(SearchIndexingError("", true).error_key(), QStringLiteral("indexing_failed_generic"));
        QCOMPARE(SearchIndexingError("k", false).message(), QStringLiteral("k"));

        // One highlight is enough: the file then holds only that chunk.
        add_highlight(scan_link, 0, "  A   highlighted line. ");
        // OCR still finds nothing, but the highlight gives the source something to index, so the
        // call that failed above now succeeds.
        SearchEngine::index_source(scan, scan_link);
        const json::Json entries = chunk_file(scan);
        QCOMPARE(entries.size(), size_t(1));
        QCOMPARE(json::to_qstring(entries[0]["type"]), QStringLiteral("highlight"));
        QCOMPARE(json::to_qstring(entries[0]["chunk_text"]), QStringLiteral("A highlighted line."));
        // The key belongs to OCR entries only; it is absent here, not empty.
        QVERIFY(!entries[0].contains("ocr_lang"));
        QVERIFY(SearchEngine::is_project_source_indexed(scan, scan_link));
    }

    void cancel_during_ocr_leaves_file_unchanged()
    {
        const QString pdf = make_pdf(_pdfs.path() + "/cancel", "four.pdf",
                                     {{{"Page one text."}, false}, {{}, true}, {{}, true}, {{}, true}});
        const qint64 source = add_source(pdf);
        const qint64 first = link(source);
        // init() has taken any OCR function away, so this run writes the native text of the first
        // page alone. That file is what the cancelled run must not touch.
        SearchEngine::index_source(source, first);  // without OCR: native text only
        const QByteArray before = fs::read_file(SearchEngine::_index_file_path(source));

        // Held by shared pointers and copied into the OCR function, because the engine keeps that
        // function after this test has returned, until the next init().
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto entered = std::make_shared<std::atomic<bool>>(false);
        SearchEngine::set_page_ocr([=](const QString&, int page, const QString&, const CancelCallback& should_cancel) {
            // Page 1 has been recognised by the time page 2 blocks. The cancelled run therefore
            // already holds new text, and the comparison at the end shows that none of it reaches
            // the file.
            if (page == 2) {
                entered->store(true);
                while (!should_cancel())
                    QThread::msleep(5);  // a running recognition that ends at once when cancelled
                // An empty answer after a cancel must be reported as cancelled and not as a page
                // without text.
                return PageOcrText{};
            }
            return PageOcrText{QStringLiteral("Recognised page %1.").arg(page), "eng", {}, false};
        });
        QString key;
        QElapsedTimer timer;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            // The key is written on the worker thread and compared only after wait() has returned.
            key = error_key_of([&] { SearchEngine::index_source(source, first, {}, [=] { return cancelled->load(); }); });
        }));
        worker->start();
        // The second condition ends the wait at once if the worker stops before it reaches page 2;
        // the next check then prints the key it stopped with.
        QTRY_VERIFY_WITH_TIMEOUT(entered->load() || worker->isFinished(), 10000);
        QVERIFY2(entered->load(), qPrintable(key));
        // Started just before the flag is set, so it measures the time from the request to the end
        // of the thread. The OCR function looks every 5 milliseconds, which leaves the one-second
        // limit ample room.
        timer.start();
        cancelled->store(true);
        QVERIFY(worker->wait(5000));
        QVERIFY(timer.elapsed() < 1000);
        QCOMPARE(key, QStringLiteral("indexing_cancelled"));
        QCOMPARE(fs::read_file(SearchEngine::_index_file_path(source)), before);
    }

    void links_on_two_threads_both_survive()
    {
        // The page has an image and little text, so indexing it calls OCR, and the slow OCR
        // function holds both threads inside their extraction at once.
        const QString pdf = make_pdf(_pdfs.path() + "/links", "shared.pdf", {{{"Shared source text."}, true}});
        const qint64 source = add_source(pdf);
        const qint64 first = link(source);
        const qint64 second = link(source, new_project());
        // Slow OCR on both threads makes the two extractions overlap.
        SearchEngine::set_page_ocr([](const QString&, int, const QString&, const CancelCallback&) {
            QThread::msleep(200);
            return PageOcrText{QStringLiteral("Recognised text."), "eng", {}, false};
        });
        // Which thread writes last is left to chance, so the race is run three times. Each writer
        // replaces its own link's block and must carry over the other's; losing it would show in
        // one of the two checks.
        for (int round = 0; round < 3; ++round) {
            std::unique_ptr<QThread> a(QThread::create([&] { SearchEngine::index_source(source, first); }));
            std::unique_ptr<QThread> b(QThread::create([&] { SearchEngine::index_source(source, second); }));
            a->start();
            b->start();
            // Both threads are waited for before anything is checked. Their lambdas refer to local
            // variables, so they must not run on past this scope.
            QVERIFY(a->wait(30000));
            QVERIFY(b->wait(30000));
            QVERIFY(SearchEngine::is_project_source_indexed(source, first));
            QVERIFY(SearchEngine::is_project_source_indexed(source, second));
        }
        // Indexing the first link again moves its block behind the second's.
        SearchEngine::index_source(source, first);
        // Read from disk to see the order of the blocks: the link indexed last has its entries at
        // the end.
        const json::Json entries = chunk_file(source);
        QCOMPARE(entries.front()["project_source_id"].get<qint64>(), second);
        QCOMPARE(entries.back()["project_source_id"].get<qint64>(), first);
    }

    void index_file_cache_bounds()
    {
        const QString folder = get_paths().index_dir;
        QDir().mkpath(folder);
        // Far above the ids the database hands out here, so these files cannot meet those of a
        // real source.
        const qint64 base = 500000;
        // 33 files, one more than the cache holds, so loading the last one pushes out the first.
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
        // The text alone is as long as the whole bound, so the file with its other characters is
        // surely over it.
        big += QByteArray(int(SearchEngine::_METADATA_CACHE_MAX_BYTES), 'a');
        big += "\"}]\n";
        fs::write_file_atomic(SearchEngine::_index_file_path(base + 99), big);
        QVERIFY(SearchEngine::is_project_source_indexed(base + 99, 7));
        // The caches were emptied just before, so a size of zero shows that the large file was
        // read and not kept.
        QCOMPARE(SearchEngine::_metadata_cache_size(), 0);
        QCOMPARE(SearchEngine::_metadata_cache_bytes(), qint64(0));
        QVERIFY(QFile::remove(SearchEngine::_index_file_path(base + 99)));

        // Unusable files read as not indexed.
        fs::write_file_atomic(SearchEngine::_index_file_path(base + 98), "{\"project_source_id\": 1}");
        // Valid JSON, but an object where a list is expected. The second text, further down, is
        // not valid JSON at all; neither may raise an error here.
        QVERIFY(!SearchEngine::is_project_source_indexed(base + 98, 1));
        fs::write_file_atomic(SearchEngine::_index_file_path(base + 98), "[{");
        QVERIFY(!SearchEngine::is_project_source_indexed(base + 98, 1));
        // These ids have no source row, so files left behind would count as orphans in the next
        // test, which expects an exact number of removals.
        for (int k = 0; k <= 32; ++k)
            QFile::remove(SearchEngine::_index_file_path(base + k));
        QFile::remove(SearchEngine::_index_file_path(base + 98));
    }

    void removal_and_orphan_cleanup()
    {
        const QDir folder(get_paths().index_dir);
        QDir().mkpath(folder.path());
        // The row exists although its PDF does not. Whether an index is an orphan is decided by
        // the database row and not by the PDF.
        const qint64 kept = add_source(_pdfs.path() + "/kept.pdf");
        const qint64 orphan = kept + 1000;
        // The contents do not matter for the cleanup, which goes by names.
        auto touch = [&](const QString& name) { fs::write_file_atomic(folder.filePath(name), "[]\n"); };
        touch(QStringLiteral("source_%1_meta.json").arg(kept));
        touch(QStringLiteral("source_%1.npy").arg(kept));
        touch(QStringLiteral("source_%1_meta.json").arg(orphan));
        touch(QStringLiteral("source_%1.npy").arg(orphan));
        // From here on the names must survive: one without a number, one with a letter after the
        // digits, a temporary file with a leading dot, and a folder that is named like an orphan's
        // file.
        touch(QStringLiteral("source_abc_meta.json"));
        touch(QStringLiteral("source_12x.npy"));
        touch(QStringLiteral(".source_%1_meta.json.1.abc.tmp").arg(orphan));
        QVERIFY(folder.mkdir(QStringLiteral("source_%1.npy").arg(orphan + 1)));

        // The chunk file and the .npy file of the one orphan.
        QCOMPARE(SearchEngine::cleanup_orphan_indexes(), 2);
        // The Hidden flag is needed, since the temporary file's name starts with a dot and would
        // otherwise be missing from the list.
        const QStringList left = folder.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        QVERIFY(left.contains(QStringLiteral("source_%1_meta.json").arg(kept)));
        QVERIFY(left.contains(QStringLiteral("source_%1.npy").arg(kept)));
        QVERIFY(!left.contains(QStringLiteral("source_%1_meta.json").arg(orphan)));
        QVERIFY(left.contains(QStringLiteral("source_abc_meta.json")));
        QVERIFY(left.contains(QStringLiteral("source_12x.npy")));
        QVERIFY(left.contains(QStringLiteral(".source_%1_meta.json.1.abc.tmp").arg(orphan)));
        QVERIFY(left.contains(QStringLiteral("source_%1.npy").arg(orphan + 1)));

        // Returns the number of files removed. A second call finds nothing and returns 0, so
        // removing twice is not an error.
        QCOMPARE(SearchEngine::remove_source_index(kept), 2);
        QCOMPARE(SearchEngine::remove_source_index(kept), 0);
        QVERIFY(!SearchEngine::is_project_source_indexed(kept, 1));

        // The services the managers call are the search engine's once installed.
        install_exact_search_services();
        touch(QStringLiteral("source_%1_meta.json").arg(kept));
        // Only the chunk file was made again, so one file is removed through the service where two
        // were removed above.
        QCOMPARE(ocr_search_services()->remove_source_index(kept), 1);
        install_ocr_search_services(nullptr);
    }

    // Runs the scenario under a try so that an unexpected exception, from the database for
    // example, fails this test with its message.
    void search_over_index_annotations_and_live_scan()
    {
        try {
            search_scenario();
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }

private:
    // Declared outside the slots, so that Qt Test does not run it as a test of its own as well. It
    // searches one indexed and one unindexed source, then takes the source rows and at last a
    // table away.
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
        // The highlight repeats a sentence that the second page also holds as text. Both are
        // expected in the results, as they are of different types.
        add_highlight(alpha_link, 1, "The cat saw a cat.");
        SearchEngine::index_source(alpha, alpha_link);  // zeta stays unindexed: scanned live

        QStringList progress;
        // Blanks around the query and its case make no difference.
        const auto results = SearchEngine::search_exact("  CAT ", project, std::nullopt, [&](const QString& m) { progress << m; });
        QCOMPARE(progress, (QStringList{"Searching... 1/2", "Searching... 2/2"}));
        QStringList got;
        for (const ExactSearchResult& r : results)
            got << QStringLiteral("%1|%2|%3|%4|%5").arg(r.source_title, r.type, r.display_type).arg(r.score).arg(r.page_number.value_or(-1));
        // The highlight comes first with a score of 2, then the passages from alpha's chunk file
        // with 1.35 in page order, then the one read live from Zeta's PDF with 1.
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

        // A query with nothing left after normalising ends before the first source is reported.
        QVERIFY(SearchEngine::search_exact("   ", project, std::nullopt, [&](const QString&) { QFAIL("no progress"); }).empty());
        // The fourth question is answered with yes, so the search is stopped midway. A cancelled
        // search gives nothing, not the hits found so far.
        int polls = 0;
        QVERIFY(SearchEngine::search_exact("cat", project, std::nullopt, {}, [&] { return ++polls > 3; }).empty());
        QCOMPARE(SearchEngine::search_exact("cat", project, 1).size(), size_t(1));

        // A vanished source row: its index and annotation hits stay, untitled, and nothing is scanned live.
        auto connection = DatabaseManager::connect();
        // With foreign keys enforced, the delete would not simply leave the link rows pointing to
        // nothing, and that is the state wanted here.
        connection->execute("PRAGMA foreign_keys = OFF");
        connection->execute("DELETE FROM sources WHERE id IN (?, ?)", {alpha, zeta});
        connection->commit();
        connection->execute("PRAGMA foreign_keys = ON");
        const auto orphaned = SearchEngine::search_exact("cat", project);
        // The highlight and the two passages of alpha's chunk file. Zeta had only its live scan,
        // which needs the row that is gone.
        QCOMPARE(orphaned.size(), size_t(3));
        for (const ExactSearchResult& r : orphaned) {
            QCOMPARE(r.source_title, QStringLiteral("Untitled source"));
            QCOMPARE(r.source_id, alpha);
        }

        // A database failure reaches the caller.
        connection->execute("ALTER TABLE notes RENAME TO notes_away");
        connection->commit();
        QVERIFY_THROWS_EXCEPTION(DatabaseError, SearchEngine::search_exact("cat", project));
        // The table has to come back under its name, since later tests search it and add notes.
        connection->execute("ALTER TABLE notes_away RENAME TO notes");
        connection->commit();
    }

private Q_SLOTS:
    // Visiting stops after a source once enough hits are gathered for top_k; a cancel during the
    // third source drops the hits of the first two.
    void top_k_early_stop_and_late_cancel()
    {
        const qint64 project = new_project();
        std::vector<qint64> links;
        for (int n = 0; n < 3; ++n) {
            // No PDF and no chunk file, so hits come from the highlights alone and their number is
            // known exactly.
            const qint64 source = add_source(_pdfs.path() + QStringLiteral("/absent_%1.pdf").arg(n), QStringLiteral("S%1").arg(n));
            links.push_back(link(source, project));
        }
        // The number makes each text different; highlights that read alike on one page would be
        // merged.
        for (int k = 0; k < 60; ++k)
            add_highlight(links[0], k, QStringLiteral("Marker sentence number %1.").arg(k));
        add_highlight(links[1], 0, QStringLiteral("Marker in the second source."));
        add_highlight(links[2], 0, QStringLiteral("Marker in the third source."));

        // For a limit: how many sources are visited, counted by progress messages, and how many
        // results come back.
        struct Case {
            int top_k;
            int sources_visited;
            size_t results;
        };
        // The first source's 60 hits are enough to stop for limits of 10 and 20. For 31 they are
        // not, nor are the 61 after the second source: the search gathers more than it returns, so
        // that ranking has something to choose from.
        for (const Case& c : {Case{10, 1, 10}, Case{20, 1, 20}, Case{31, 3, 31}}) {
            int visited = 0;
            const auto results = SearchEngine::search_exact("marker", project, c.top_k, [&](const QString&) { ++visited; });
            QCOMPARE(visited, c.sources_visited);
            QCOMPARE(results.size(), c.results);
        }
        QCOMPARE(SearchEngine::search_exact("marker", project).size(), size_t(62));

        int reported = 0;
        // Progress is reported once per source, so the cancel takes effect with the third source,
        // when the hits of the first two are already there.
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
            // The first source is titled T13 and the last T01, padded to two digits so that
            // sorting as text is sorting by number.
            const qint64 source =
                add_source(_pdfs.path() + QStringLiteral("/absent_many_%1.pdf").arg(n), QStringLiteral("T%1").arg(SOURCES - n, 2, 10, QChar(u'0')));
            const qint64 link_id = link(source, project);
            json::Json array = json::Json::array();
            for (int page = 0; page < 4; ++page)
                array.push_back({{"source_id", source}, {"project_source_id", link_id}, {"page_number", page},
                                 {"chunk_index", 0}, {"type", "pdf_text"},
                                 {"chunk_text", QStringLiteral("Marker on page %1 of source %2.").arg(page).arg(n).toStdString()}});
            // The source has no PDF either, so it simply adds no hit. The other twelve give four
            // each.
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
        // Going through the sources backwards gives the titles in rising order, T01 to T13, and
        // the source without a usable file is left out: 48 lines in all.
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
        // Writes a source with a ready-made chunk file and returns its link, which a highlight
        // needs. The counter keeps the paths apart although the titles repeat.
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
        // After the highlight and the title Alpha, the shared title goes by page and then by match
        // position. Page 0 has matches at 0, 4 and 7, page 1 at 2 and 8, page 2 at 0, 13 and 19.
        // This puts "Marker." before the sentence that precedes it in the text.
        const QStringList expected{"A marker highlight.", "Alpha marker.", "Marker one.", "OCR marker.", "Then a marker two.",
                                   "B marker on page one.", "C has a marker.", "Marker.", "Lead in B to marker.",
                                   "A long lead to the marker."};
        // The order must not depend on where the texts come from. The run with folded copies comes
        // last, so the switch is left on.
        for (const bool folded : {false, true}) {
            SearchEngine::_set_folded_digests_enabled(folded);
            // The second round answers from what the first one cached.
            for (int round = 0; round < 2; ++round) {
                QStringList got;
                for (const ExactSearchResult& r : SearchEngine::search_exact("marker", project))
                    got << r.chunk_text;
                QCOMPARE(got, expected);
            }
        }
        QCOMPARE(SearchEngine::search_exact("marker", project, 3).size(), size_t(3));
    }

    // Past the parsed files' cache a search scans folded copies of the chunk files, kept in a
    // folder of the index folder: results stay byte for byte what reading every chunk file gives,
    // for foldings that change the length, multi-byte text, a phrase cut by a page end, another
    // link's entries, cold and warm, after a file changes behind the caches' back, and with the
    // copies deleted, damaged in a text a hit is cut from, or cut short on disk.
    void folded_copies_keep_results_of_the_chunk_files()
    {
        const qint64 project = new_project();
        const qint64 other_project = new_project();
        // More sources than the parsed-file cache has room for, so that part of each search has to
        // be answered from folded copies.
        constexpr int SOURCES = 40;
        std::vector<qint64> sources;
        // Writes one chunk file with the entries of several links. Pages are numbered from 1 here,
        // and a link's third page, if it has one, is stored as OCR text.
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
        // Where the engine keeps the folded copy: a folder "folded" beside the chunk files, one
        // file per source.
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
            // The first page ends in "over the" and the second begins with "page break", so the
            // query "the page break" must find nothing, as each page is searched by itself.
            QStringList pages = {QStringLiteral("Common marker text of source %1. Its end runs over the")};
            pages << QStringLiteral("page break here. Marker again, MARKER twice.");
            // The remainders spread the special pages thinly: sources 3, 10, 17 and so on get the
            // German text, 5, 16, 27 and 38 the Japanese one, and 17 alone the Turkish letters.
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
        // Makes sure the reference really contains the hard cases. Two results that both lacked
        // them would be equal as well.
        for (const char* seen : {"unique17 word", "Zeile 3", "Die STRASSE", "研究 5", "MARKER twice", "İstanbul once"})
            QVERIFY2(expected.contains(seen), seen);
        // Page texts are searched one by one, and only the project's links.
        QVERIFY(expected.contains("the page break:\nElsewhere:\nnowhere:\n"));
        for (int round = 0; round < 2; ++round)  // building the copies, then answering from them
            QCOMPARE(all_results(), expected);
        // The parsed files have filled their cache to its limit while all 40 folded copies are in
        // memory, so the results above did come from a mixture of both.
        QCOMPARE(SearchEngine::_metadata_cache_size(), SearchEngine::_METADATA_CACHE_MAX_ENTRIES);
        QCOMPARE(SearchEngine::_digest_cache_size(), SOURCES);
        SearchEngine::clear_exact_search_memory_caches();
        // A copy that is written again replaces the old file and so gets another inode number; the
        // same number before and after a search shows that the copy was only read. A file that is
        // not there gives -1.
        const auto inode = [&](qint64 source) {
            struct stat info {};
            return ::stat(QFile::encodeName(copy_path(source)).constData(), &info) == 0 ? qint64(info.st_ino) : qint64(-1);
        };
        const qint64 first_copy = inode(sources[1]);
        QVERIFY(first_copy >= 0);
        QCOMPARE(all_results(), expected);  // the first search after a start, from the files
        // The search after the caches were emptied took its answer from the existing copy instead
        // of building a new one.
        QCOMPARE(inode(sources[1]), first_copy);

        // Source 0 left the parsed cache long ago; its copy must not hide its new text.
        write_chunks(sources[0], {{links[0], {QStringLiteral("Now nowhere else but unique17 and a longer tail.")}}});
        // The chunk file has changed, so the reference is taken anew before the folded copies are
        // asked.
        expected = reference();
        QVERIFY(expected.contains("Now nowhere else"));
        all_results();
        QCOMPARE(all_results(), expected);

        // Copies deleted, damaged in a page text or cut short: rebuilt.
        QVERIFY(QFile::remove(copy_path(sources[2])));
        // Changes a text inside a copy without changing its length, so that the file's size and
        // all offsets in it still fit and only the contents give the damage away.
        const auto damage = [&](qint64 source, const QByteArray& from, const QByteArray& to) {
            QFile file(copy_path(source));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray bytes = file.readAll();
            // The search is case-sensitive, so a pattern with a capital letter finds the text as
            // written and not its folding. A place of 0 or less would mean the text is missing.
            const qsizetype at = bytes.lastIndexOf(from);
            QVERIFY(at > 0);
            bytes.replace(at, from.size(), to);
            file.seek(0);
            file.write(bytes);
        };
        damage(sources[3], "Common marker", "Common marked");  // the text a hit is cut from
        damage(sources[4], "Marker again", "Marked again");
        // The last three bytes are gone while everything before them is intact.
        QFile::resize(copy_path(sources[5]), QFileInfo(copy_path(sources[5])).size() - 3);
        for (int round = 0; round < 2; ++round) {
            // Copies held in memory would hide the damage on disk. The second round then reads the
            // copies that the first one made again.
            SearchEngine::clear_exact_search_memory_caches();
            QCOMPARE(all_results(), expected);
        }
        for (const int n : {2, 3, 4, 5}) {
            QFile file(copy_path(sources[size_t(n)]));
            QVERIFY(file.open(QIODevice::ReadOnly));
            // The right results alone could also come from the chunk files; this shows that the
            // damaged copies themselves were replaced.
            QVERIFY(!file.readAll().contains("marked"));
        }
        for (const qint64 source : sources) {
            QFile::remove(SearchEngine::_index_file_path(source));
            QFile::remove(copy_path(source));
        }
    }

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
        // Indexing writes this source's copy by itself. The other source gets a hand-written chunk
        // file, so its copy has to be built by a search; both ways are covered.
        SearchEngine::index_source(indexed, link(indexed, project));
        // Plain ASCII, so code points and UTF-16 units coincide and the numbers in the stored
        // record can be worked out from the sentence spans.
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

        // "two is longer. gamma" runs across a sentence end and so needs two stored sentences
        // joined; "page" also meets the page marker of the indexed PDF.
        const QStringList queries = {"marker", "strasse", "大学", "😀", "the end", "two is longer. gamma", "page"};
        const auto all_results = [&] { return results_of(queries, project); };
        const auto reference = [&] { return chunk_file_results_of(queries, project); };
        // A cold search, and how many page texts it had to find the sentences of.
        const auto cold = [&](qint64* found) {
            // Only the memory caches are emptied; the copies on disk stay, as they would over a
            // restart. The count is a running total, so the difference belongs to this search
            // alone.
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
        // Both sources were answered with the sentences read from their copies.
        QCOMPARE(found, 0);
        QFile file(copy_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The copy as it should be. Each kind of damage starts from these bytes, and the repaired
        // file must equal them.
        const QByteArray pristine = file.readAll();
        file.close();

        // The third sentence of the first page, as the copy stores it: place, size, span.
        const std::vector<SentenceSpan> spans = sentence_spans(written_page, "en");
        QCOMPARE(spans.size(), size_t(3));
        // Four bytes in the machine's own byte order, as the copy stores its numbers.
        const auto word = [](quint32 value) { return QByteArray(reinterpret_cast<const char*>(&value), 4); };
        const SentenceSpan& third = spans[2];
        // The record is 18 bytes: place in the text at 0, size at 4, span start at 8, span end at
        // 12, then one byte for each flag at 16 and 17. The damages below use these offsets.
        const QByteArray record = word(quint32(third.start)) + word(quint32(third.text.size())) + word(quint32(third.start))
                                  + word(quint32(third.end)) + char(third.complete_start) + char(third.complete_end);
        const qsizetype record_at = pristine.indexOf(record);
        QVERIFY(record_at > 0);
        // The byte pattern must occur once only, or the damages might change something other than
        // this sentence.
        QCOMPARE(pristine.indexOf(record, record_at + 1), qsizetype(-1));
        QVERIFY(pristine.startsWith("VMFOLD04"));
        // The header's last field: the stamp of the hyphen rules and dictionaries it was mended with.
        constexpr qsizetype MENDING_AT = 120;

        // Each entry spoils one thing and leaves the file's length alone. Byte 7 is the last digit
        // of the mark "VMFOLD04", the layout's number. A flag turned over is still a proper value,
        // so checking numbers against their limits would not reveal it.
        const std::vector<std::pair<const char*, std::function<void(QByteArray&)>>> damages{
            {"older layout", [](QByteArray& bytes) { bytes[7] = '2'; }},
            {"layout without the mending stamp", [](QByteArray& bytes) { bytes[7] = '3'; }},
            {"mended otherwise", [](QByteArray& bytes) { bytes[MENDING_AT] = char(bytes[MENDING_AT] ^ 1); }},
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
            // The second search may only differ from the first in where it reads; after it the
            // file is compared with the intact copy, and a third search must find no sentences
            // anew.
            QVERIFY2(cold(&found) == expected, name);
            QVERIFY2(file.open(QIODevice::ReadOnly), name);
            QVERIFY2(file.readAll() == pristine, name);
            file.close();
            QVERIFY2(cold(&found) == expected, name);
            QVERIFY2(found == 0, name);
        }

        // The copy's sentences were found for English; a search for German finds them again.
        insert(QStringLiteral("UPDATE sources SET language = 'de' WHERE id IN (?, ?)"), {indexed, written});
        // Sets the language back also when a check below ends the test early.
        const auto restore = qScopeGuard([&] {
            insert(QStringLiteral("UPDATE sources SET language = 'en' WHERE id IN (?, ?)"), {indexed, written});
        });
        const QByteArray german = reference();
        // In all three rounds sentences have to be found again: the copies keep the sentences
        // found for English, so each start with empty caches does the work anew for German.
        for (int round = 0; round < 3; ++round) {
            QCOMPARE(cold(&found), german);
            QVERIFY(found > 0);
        }
        QCOMPARE(all_results(), german);
        // Found again once more, then kept: later searches of the changed source find none.
        QCOMPARE(all_results(), german);
        // Counting starts only after two searches with warm caches, when the German sentences are
        // held in memory; from then on none may be looked for.
        const qint64 kept_from = SearchEngine::_page_sentence_findings();
        QCOMPARE(all_results(), german);
        QCOMPARE(SearchEngine::_page_sentence_findings() - kept_from, qint64(0));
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

        // The new PDF gets the old path, so the source row stays as it is and only the contents
        // behind it change.
        QFile::remove(pdf);
        make_pdf(_pdfs.path() + "/rewrite", "first.pdf", {{{"A dog barks there."}, false}});
        SearchEngine::index_source(source, link_id);
        // The old text must be gone from the file and from whatever the earlier search had cached
        // of it.
        QCOMPARE(texts("cat"), QStringList{});
        QCOMPARE(texts("dog"), QStringList{"A dog barks there.|1.35"});

        // Changed by the test and not through the engine, so nothing tells the caches; the engine
        // has to notice by itself that the file is another one.
        json::Json array = chunk_file(source);
        array[0]["chunk_text"] = "Now a bird sings, longer than before.";
        QByteArray bytes = json::dump_bytes(array, json::DumpOptions::pretty(2, false));
        bytes.append('\n');
        fs::write_file_atomic(SearchEngine::_index_file_path(source), bytes,
                              SearchEngine::_index_file_path(source) + QStringLiteral(".swap"));
        QCOMPARE(texts("dog"), QStringList{});
        QCOMPARE(texts("bird"), QStringList{"Now a bird sings, longer than before.|1.35"});
    }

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
        // The index in this list is the page number. Page 7 is stored a second time further down,
        // with an empty type.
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
        // The index of a chunk is the number of entries before it, so the order of the calls is
        // the order in the file.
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
        // An entry without a type counts as page text, so this is the same page once more and its
        // excerpts may be reported only once.
        add_entry(7, "", pages[7]);
        QByteArray bytes = json::dump_bytes(array, json::DumpOptions::pretty(2, false));
        bytes.append('\n');
        QDir().mkpath(QFileInfo(SearchEngine::_index_file_path(source)).absolutePath());
        fs::write_file_atomic(SearchEngine::_index_file_path(source), bytes,
                              SearchEngine::_index_file_path(source) + QStringLiteral(".swap"));
        // Both texts fold to the same, on the same page; one hit is expected, with the spelling of
        // the first.
        add_highlight(link_id, 2, "The marked theory.");
        add_highlight(link_id, 2, "the MARKED theory.");

        // Hides the function of the same name in this block. It adds page, text and flags to the
        // ranges, so that a whole excerpt is compared as one line.
        const auto describe = [](int page, const QString& text, const std::vector<MatchRange>& ranges, bool starts,
                                 bool ends) {
            QString line = QStringLiteral("%1|%2|%3%4|").arg(page).arg(text).arg(int(starts)).arg(int(ends));
            for (const auto& [from, to] : ranges)
                line += QStringLiteral("[%1,%2)").arg(from).arg(to);
            return line;
        };
        // Chosen to hit the edges: "ss" lies inside the folding of "ß", "i" meets the Turkish
        // letters, and "t. t", "a. b" and "a. a" reach over sentence ends, where a match may begin
        // in one excerpt and end in the next.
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
                    // Of the two entries for page 7, the hit carries the empty type; the other
                    // pages keep "pdf_text".
                    QCOMPARE(r.type, r.page_number == 7 ? QString() : QStringLiteral("pdf_text"));
                    got << describe(*r.page_number, r.chunk_text, r.match_ranges, r.natural_start, r.natural_end);
                }
                // The search ranks by match position while the expected list follows the page, so
                // both are sorted: only the excerpts are compared, not their order.
                got.sort();
                expected.sort();
                QCOMPARE(got, expected);
                // Of these queries only "the" occurs in the highlights, and the two count as one.
                QCOMPARE(highlights, query == u"the" ? 1 : 0);
            }
        }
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
        // Two kinds of line end in one text: "con-" and "tributed" become one word, while
        // "zero-inflated" keeps its hyphen and only loses the blank. The query word is not cut, so
        // it is found with and without a dictionary.
        QTest::newRow("english") << QStringList{"This is the set of con-", "tributed parts of the study and the zero-",
                                                "inflated model of the data."}
                                 << "parts" << "contributed";
        // "Kinder-garten" and "Grund-schule" both lose their hyphen. The queries are in lower
        // case, so the mended word is looked for without regard to case.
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
        // Both rows store the source under the default language "en". The German text is mended
        // all the same, so the dictionary is chosen by the text and not by this column.
        const qint64 source =
            add_source(_pdfs.path() + QStringLiteral("/absent_mending_%1.pdf").arg(QTest::currentDataTag()), "Mending");
        const qint64 link_id = link(source, project);
        json::Json entry = json::Json::object();
        entry["source_id"] = source;
        entry["project_source_id"] = link_id;
        entry["page_number"] = 0;
        entry["chunk_index"] = 0;
        entry["type"] = "pdf_text";
        // Joined with blanks, as line ends look in an indexed page: "con- tributed". Mending is
        // left to the reading side.
        entry["chunk_text"] = json::to_utf8(lines.join(u' '));
        QByteArray bytes = json::dump_bytes(json::Json::array({entry}), json::DumpOptions::pretty(2, false));
        bytes.append('\n');
        QDir().mkpath(QFileInfo(SearchEngine::_index_file_path(source)).absolutePath());
        fs::write_file_atomic(SearchEngine::_index_file_path(source), bytes,
                              SearchEngine::_index_file_path(source) + QStringLiteral(".swap"));
        const auto excerpts = [&](const QString& asked) {
            QStringList texts;
            for (const ExactSearchResult& result : SearchEngine::search_exact(asked, project))
                texts << result.chunk_text;
            return texts;
        };
        QTemporaryDir no_dictionaries;
        QVERIFY(no_dictionaries.isValid());
        // An empty folder stands for a machine without dictionaries. The engine then has nothing
        // to mend with, and the excerpt must show the hyphens and blanks as stored.
        spelling::_use_dictionary_folder(no_dictionaries.path());
        // The setting holds for the whole process, and texts cached under the empty folder must
        // not reach the next row.
        const auto restore = qScopeGuard([] {
            spelling::_use_dictionary_folder({});
            SearchEngine::clear_exact_search_memory_caches();
        });
        SearchEngine::clear_exact_search_memory_caches();
        QCOMPARE(excerpts(query), QStringList{lines.join(u' ')});

        // The next start, with the dictionaries installed.
        spelling::_use_dictionary_folder({});
        SearchEngine::clear_exact_search_memory_caches();
        // The expectation comes from the function that mends copied text, given the same lines
        // with real line ends, so excerpt and copy are held to the same wording.
        const QString copied = passage_copy::normalize_copied_text(lines.join(u'\n'));
        // Without this the test could pass with two texts that were both left unmended.
        QVERIFY(copied.contains(mended_word, Qt::CaseInsensitive));
        QCOMPARE(excerpts(query), QStringList{copied});
        // The stored text holds the word only in two pieces, so this query is answered only if the
        // mended text is what gets searched.
        QCOMPARE(excerpts(mended_word), QStringList{copied});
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
        // A page is given as number, type and text. With null for the number the key is left out
        // altogether, which makes a chunk without a page.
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
        // The same title as the first source but another language, so the hits of both are sorted
        // among each other while their sentences follow different rules.
        const qint64 second = add_source(_pdfs.path() + "/absent_compact_2.pdf", "Shared", "de");
        const qint64 second_link = link(second, project);
        write_chunks(second, second_link,
                     {{0, "pdf_text", "Marker on the first page of the second. Marker again."},
                      {3, "pdf_text", "Late marker. The marker and the MARKER."}});
        const qint64 third = add_source(_pdfs.path() + "/absent_compact_3.pdf", "Alpha");
        const qint64 third_link = link(third, project);
        // The arrays are spelled out because there is one page only: nested braces around a single
        // value can be taken for a copy of the value instead of a list holding it.
        write_chunks(third, third_link, json::Json::array({json::Json::array({4, "pdf_text", "Alpha marker."})}));
        const qint64 offsets = add_source(_pdfs.path() + "/absent_compact_4.pdf", "Offsets");
        write_chunks(offsets, link(offsets, project),
                     {{0, "pdf_text", "One marker here. Two marker there. Marker marker marker in one. The marker. "
                                      "Then more. The marker. Ends."},
                      {1, "pdf_text", "Page 12 The marker page starts. The end of the marker page."},
                      {2, "pdf_text", "Café marker été. Théâtre marker ici. Un marker déjà vu."},
                      {3, "pdf_text", "東京大学。大学の研究 marker。その大学は古い。"},
                      {4, "pdf_text", "Take a. B then a. B end. So a. A. A b. A. A a. A."}});
        // Repeats a sentence of the same page's text, so a highlight and a passage with equal
        // words compete in the order.
        add_highlight(second_link, 0, "Marker on the first page of the second.");
        add_highlight(third_link, 4, "A marker highlight.");
        insert(QStringLiteral("INSERT INTO notes (project_source_id, page_number, note_text) VALUES (?, ?, ?)"),
               {first_link, 1, QStringLiteral("A marker note. Marker.")});
        const QString live = make_pdf(_pdfs.path() + "/compact", "live.pdf",
                                      {{{"A live marker page."}, false}, {{"Nothing here."}, false}});
        link(add_source(live, "Live"), project);

        // The whole record as JSON, so a difference in any field it writes is seen and not only
        // one in the text.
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
        // Limits below and above what is found are both among the cases. The smallest number of
        // hits guards against two empty lists being taken for agreement.
        for (const Case& c : {Case{"marker", std::nullopt, 20}, Case{"marker", 3, 0}, Case{"marker", 40, 0},
                              Case{"strasse", std::nullopt, 2}, Case{"istanbul", std::nullopt, 1},
                              Case{"untyped marker", std::nullopt, 1}, Case{"absent word", std::nullopt, 0},
                              Case{"here. two", std::nullopt, 1}, Case{"a. a", std::nullopt, 1},
                              Case{"page", std::nullopt, 2}, Case{"été", std::nullopt, 1},
                              Case{"。大学", std::nullopt, 1}}) {
            // The reference for this query: with folded copies off, the records are made directly
            // from the parsed chunk files.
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
                    // Id and title can be asked for without making the record, and must agree with
                    // it.
                    QCOMPARE(hits->source_id(k), in_order.back().source_id);
                    QCOMPARE(hits->source_title(k), in_order.back().source_title);
                }
                // The index is unsigned, so it is tested before it is lowered: this runs from the
                // last position to 0 and not at all for an empty list.
                for (size_t k = hits->size(); k-- > 0;)
                    backwards[k] = hits->at(k);
                QCOMPARE(dump(in_order), eager);
                QCOMPARE(dump(backwards), eager);
                // The two loops made one record per position each. Asking for ids and titles, and
                // the list taken as a whole, do not count here.
                QCOMPARE(hits->records_made(), 2 * hits->size());
            }
        }
        // The sentences kept for this source were found for English. The reference is taken after
        // the change, so kept ones that were used again would show as a difference.
        insert(QStringLiteral("UPDATE sources SET language = 'fr' WHERE id = ?"), {offsets});
        SearchEngine::_set_folded_digests_enabled(false);
        const QStringList relocated = dump(SearchEngine::search_exact("marker", project));
        SearchEngine::_set_folded_digests_enabled(true);
        QCOMPARE(dump(SearchEngine::search_exact_hits("marker", project)->to_vector()), relocated);
        int calls = 0;
        // A cancelled search still returns an object, an empty one, so callers need not test for a
        // missing result.
        QVERIFY(SearchEngine::search_exact_hits("marker", project, std::nullopt, {}, [&] { return ++calls > 3; })->empty());
        SearchEngine::_set_folded_digests_enabled(true);
    }

    // Titles are ordered by code point, also where UTF-16 order differs (an astral letter after
    // U+FF21).
    void titles_in_code_point_order()
    {
        const qint64 project = new_project();
        const QStringList titles{QStringLiteral("𝒜 astral"), QStringLiteral("\uFF21 fullwidth"), QStringLiteral("Zeta"),
                                 QStringLiteral("alpha")};
        for (const QString& title : titles) {
            // The hash only serves to give each title a path of its own.
            const qint64 source = add_source(_pdfs.path() + "/absent_" + QString::number(qHash(title)) + ".pdf", title);
            add_highlight(link(source, project), 0, QStringLiteral("Shared marker."));
        }
        QStringList got;
        for (const ExactSearchResult& r : SearchEngine::search_exact("marker", project))
            got << r.source_title;
        // By code point "Z" comes before "a", then U+FF21, then the script letter U+1D49C. In
        // UTF-16 that letter starts with the unit D835, which is smaller than FF21, so comparing
        // units would swap the last two.
        QCOMPARE(got, (QStringList{"Zeta", "alpha", QStringLiteral("\uFF21 fullwidth"), QStringLiteral("𝒜 astral")}));
    }

    // "note" and "pdf_note" are shown alike, and a type that is unknown or empty is shown as a
    // passage of the PDF.
    void display_types()
    {
        const QStringList types{"pdf_text", "ocr_text", "highlight", "note", "pdf_note", "project_note", "other", ""};
        const QStringList expected{"pdf_passage", "ocr_passage", "highlight", "pdf_note", "pdf_note", "project_note",
                                   "pdf_passage", "pdf_passage"};
        for (qsizetype k = 0; k < types.size(); ++k)
            QCOMPARE(exact_display_type(types[k]), expected[k]);
    }
};

// Starts the tests without a graphical application, so they need no display. The include after it
// brings in the meta-object code for the class above; it is needed because the class is declared
// in a source file and not in a header.
QTEST_GUILESS_MAIN(TestSearchEngine)
#include "test_search_engine.moc"
