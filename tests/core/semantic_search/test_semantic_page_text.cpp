/*
 * Follows text from a PDF page to the items that are indexed: layout blocks become paragraphs with
 * section titles, these are matched to the retained page text, cut into chunks with page offsets,
 * cleaned and given stable ids. The early tests call these steps one by one on hand-built data;
 * the later ones run the whole extraction on PDFs written to a temporary folder. Chunking and text
 * recognition are scripted, apart from one test that uses an installed Tesseract. Each source
 * needs rows in a temporary database, so the schema and the project are created before the first
 * test.
 */
#include "core/manager_test_support.h"
#include "core/ocr_processor.h"
#include "core/page_ocr_test_support.h"
#include "core/semantic_search/semantic_page_text.h"
#include "core/semantic_search/semantic_tokens.h"
#include "database/db_manager.h"
#include "fixtures/core/accent_pdfs.h"
#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_types.h"
#include "support/raw_pdf.h"
#include "support/scripted_semantic_worker.h"
#include "support/temp_storage.h"
#include "util/text.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QFont>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <functional>

using namespace velmoran;
using namespace velmoran::semantic_search;
using namespace velmoran::test;

namespace {

// The tests here compare text and offsets and not similarities, so one constant vector per text
// will do.
std::vector<EmbeddingVector> no_embeddings(const QStringList& texts, bool)
{
    return std::vector<EmbeddingVector>(std::size_t(texts.size()), EmbeddingVector(4, 0.5f));
}

// Chunks each text into windows of `size` words that overlap by `overlap` words, or answers a
// chosen number of groups to imitate a broken worker.
class ChunkingWorker : public ScriptedSemanticWorker {
public:
    // Token n ends at character n, which makes one token per character for texts of up to 400
    // characters and lets token limits be checked by counting letters.
    ChunkingWorker() : ScriptedSemanticWorker(no_embeddings, QStringLiteral("ChunkingWorker"))
    {
        for (int i = 1; i <= 400; ++i)
            token_ends << i;
    }
    // The default is larger than the paragraphs used here, so a paragraph stays one chunk unless a
    // test lowers it.
    int size = 1000;
    int overlap = 0;
    // Number of groups removed from the end of a batch answer.
    int drop_groups = 0;
    int chunk_many_calls = 0;

    // Twelve words with size 6 and overlap 3 give windows starting at words 0, 3 and 6. Words are
    // joined again with one space, so a chunk is found verbatim only in text that has single
    // spaces. A text without words gives no chunks.
    QStringList chunk(const QString& value) override
    {
        const QStringList words = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QStringList chunks;
        // The step is at least one word, or an overlap as large as the window would loop forever.
        for (qsizetype start = 0; start < words.size(); start += std::max(1, size - overlap)) {
            chunks << words.mid(start, size).join(QLatin1Char(' '));
            // Stops once a window reaches the last word. Otherwise the example of twelve words
            // would get a fourth window at word 9, wholly contained in the third.
            if (start + size >= words.size())
                break;
        }
        return chunks;
    }
    std::vector<QStringList> chunk_many(const QStringList& texts) override
    {
        ++chunk_many_calls;
        std::vector<QStringList> groups;
        for (const QString& value : texts)
            groups.push_back(chunk(value));
        for (int i = 0; i < drop_groups && !groups.empty(); ++i)
            groups.pop_back();
        return groups;
    }
};

// Character positions stay empty, so code under test can rely only on the font, size, flags and
// line boxes.
pdf::TextSpan span(const QString& value, double size, int flags = 0, const QString& font = QStringLiteral("Helvetica"))
{
    pdf::TextSpan out;
    out.font = font;
    out.size = size;
    out.flags = flags;
    // One entry per code point, not per UTF-16 unit, so a character outside the basic plane is not
    // split in two.
    for (const char32_t c : text::to_code_points(value))
        out.chars.push_back(pdf::TextChar{c, {}, {}, {}});
    return out;
}

// The box is exactly as high as the font size. A line at 100 with size 10 ends at 110, and the
// vertical gap to the next line is its top minus 110.
pdf::TextLine line(const QString& value, double top, double size, int flags = 0)
{
    pdf::TextLine out;
    out.bbox = QRectF(QPointF(50, top), QPointF(400, top + size));
    out.spans.push_back(span(value, size, flags));
    return out;
}

pdf::TextBlock block(std::vector<pdf::TextLine> lines)
{
    pdf::TextBlock out;
    QRectF box;
    for (const auto& l : lines)
        box = box.isNull() ? l.bbox : box.united(l.bbox);
    out.bbox = box;
    // The lines are moved only after the loop has read their boxes; a block without lines keeps a
    // null box.
    out.lines = std::move(lines);
    return out;
}

QStringList texts_of(const std::vector<PageSegment>& segments)
{
    QStringList out;
    for (const auto& s : segments)
        out << s.text;
    return out;
}

// A page of drawn text with, optionally, a grey picture covering `image_share` of its height.
void make_text_pdf(const QString& path, const QList<std::pair<QString, QFont>>& lines, double image_share = 0.0)
{
    QPdfWriter writer(path);
    // At 72 dots per inch one painter unit is one PDF point, and without margins the origin is the
    // page corner. These settings have to be in place before the painter starts.
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(595, 842), QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    if (image_share > 0.0) {
        QImage picture(200, 200, QImage::Format_RGB888);
        picture.fill(QColor(90, 90, 90));
        // The picture spans the full width at the bottom, so its share of the height is also its
        // share of the page area. For 0.2 it starts at 673.6 and is 168.4 points high.
        painter.drawImage(QRectF(0, 842 * (1.0 - image_share), 595, 842 * image_share), picture);
    }
    double y = 60;
    for (const auto& [value, font] : lines) {
        painter.setFont(font);
        painter.drawText(QPointF(40, y), value);
        // The distance follows the font of the line just drawn: after a 10 point line the next
        // baseline is 22 points lower.
        y += font.pointSizeF() * 2.2;
    }
    // Ending the painter completes the file, which the callers open right after this function
    // returns.
    painter.end();
}

QFont font_of(double points, bool bold = false)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

// A PDF whose page tree is empty.
void make_pageless_pdf(const QString& path)
{
    // The file has no cross-reference table, so a reader has to locate the objects by scanning it.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
               "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
               "trailer\n<< /Root 1 0 R >>\n%%EOF\n");
}

// Scripted OCR: answers from a list, one entry per call (the last one repeats).
struct ScriptedOcr {
    QStringList answers;
    int calls = 0;
    // The returned functions point back to this object for the answers and the counter, so it must
    // outlive their use.
    PageTextOcr ocr()
    {
        PageTextOcr out;
        out.available = [] { return true; };
        out.extract = [this](const pdf::PdfPage&, const QString&, int, const QString&, const OcrCancel&) {
            PageOCRResult result;
            // With two answers the calls get entries 0, 1, 1 and so on; an empty list gives an
            // empty text each time.
            result.ocr_text = answers.isEmpty() ? QString() : answers.at(std::min<qsizetype>(calls, answers.size() - 1));
            ++calls;
            return result;
        };
        return out;
    }
};

// Builds normalised text of exactly the asked length. For 119 the 70-character phrase is repeated
// twice, cut to 118 and closed with "x". Without that letter the cut could fall after a space,
// which normalising would trim, leaving the text one character short.
QString prose(int characters)
{
    QString value;
    const QString words = QStringLiteral("Participants described how the weekly sessions changed their routines ");
    while (value.size() < characters)
        value += words;
    return _normalize_text(value.left(characters - 1) + QLatin1Char('x'));
}

} // namespace

class TestSemanticPageText : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Shared by the tests, so each needs its own file names in it.
    QTemporaryDir _files;
    // Set once before the tests run; every source is linked to this project.
    qint64 _project = 0;
    int _links = 0;

    // Inserts the library row first because the project link refers to its id. The counter makes
    // the stored path unique even when a test asks for the same file repeatedly.
    SemanticProjectSource source_for(const QString& path)
    {
        // Each call links the file anew (the library row only needs a distinct path), so that
        // highlights added for one case stay with it.
        const qint64 source_id = execute_insert(
            QStringLiteral("INSERT INTO sources (file_path, source_type) VALUES (?, 'report')"),
            {path + QStringLiteral("#%1").arg(++_links)});
        const qint64 link = execute_insert(
            QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"), {_project, source_id});
        SemanticProjectSource source;
        source.project_source_id = link;
        source.source_id = source_id;
        source.title = QStringLiteral("Weekly sessions");
        // The real path without the "#n" suffix, since this is the one the extraction opens.
        source.file_path = path;
        source.language = QStringLiteral("en");
        return source;
    }

    // The highlight comes from a later page than the note, so an ordering by page would put the
    // note first.
    void add_annotations(qint64 link)
    {
        execute_commit(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, "
                                      "rect_x1, rect_y1, highlighted_text) VALUES (?, 4, 0, 0, 1, 1, ?)"),
                       {link, QStringLiteral("Sessions changed routines.")});
        execute_commit(QStringLiteral("INSERT INTO notes (project_source_id, page_number, note_text) VALUES (?, 2, ?)"),
                       {link, QStringLiteral("Compare with the pilot.")});
    }

private Q_SLOTS:
    // The storage root is checked before the database is used, and the schema has to exist before
    // the project is inserted.
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        _project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('P')"));
    }

    void numbered_heading_starts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("numbered");
        // Arabic numbers count when a space follows the number, nested or not, while a Roman
        // numeral also needs a dot or a closing parenthesis.
        QTest::newRow("section number") << "1 Introduction" << true;
        QTest::newRow("nested number") << "2.1.3 Data" << true;
        QTest::newRow("roman with dot") << "IV. Results" << true;
        QTest::newRow("lower roman with parenthesis") << "ii) Data" << true;
        QTest::newRow("cjk chapter") << "第3章 方法" << true;
        // A plain count has the same form as a section number, so it is taken for one even though
        // it opens a sentence.
        QTest::newRow("count opening a sentence") << "25 participants took part." << true;
        // "I" is a valid Roman numeral but lacks the dot or parenthesis. The rows for "Data", "In"
        // and "Methods" likewise begin with a letter that is a Roman digit.
        QTest::newRow("pronoun I") << "I think this holds." << false;
        QTest::newRow("3D") << "3D printing changed the lab." << false;
        QTest::newRow("percentage") << "3.5% of the sample" << false;
        QTest::newRow("D of Data") << "Data were collected in 2020." << false;
        QTest::newRow("I of In") << "In this study we ask why." << false;
        QTest::newRow("M of Methods") << "Methods are described below." << false;
        // The dot is there, but four I's do not form a valid numeral, so the shape is checked and
        // not just the letters.
        QTest::newRow("invalid roman") << "IIII. Notes" << false;
    }
    void numbered_heading_starts()
    {
        QFETCH(QString, text);
        QFETCH(bool, numbered);
        QCOMPARE(_starts_like_numbered_heading(text), numbered);
        // Short sentences at body size are headings exactly when they count as numbered.
        QCOMPARE(_looks_like_native_pdf_heading(text, 1, 10.0, 0.0, 10.0), numbered);
    }

    void heading_signals_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");
        QTest::addColumn<double>("size");
        QTest::addColumn<double>("bold");
        QTest::addColumn<bool>("heading");
        // Sizes are judged against a body size of 10: 12 is large enough to mark a heading, 10.9
        // is not.
        QTest::newRow("larger word") << "Results" << 1 << 12.0 << 0.0 << true;
        QTest::newRow("larger sentence") << "This shows the effect." << 1 << 12.0 << 0.0 << false;
        QTest::newRow("only slightly larger") << "Results" << 1 << 10.9 << 0.0 << false;
        // The required bold share lies between 0.5 and 0.7 of the text.
        QTest::newRow("bold words") << "Study design" << 1 << 10.0 << 0.7 << true;
        QTest::newRow("partly bold") << "Study design" << 1 << 10.0 << 0.5 << false;
        // Too many lines rule out a heading even when size and weight both speak for it.
        QTest::newRow("four lines") << "Results" << 4 << 12.0 << 1.0 << false;
        QTest::newRow("no words") << "—" << 1 << 14.0 << 1.0 << false;
        // The closing quote after the full stop must not hide the end of the sentence, because a
        // larger size does not turn a sentence into a heading.
        QTest::newRow("sentence closed by quote") << "He said \"stop.\"" << 1 << 14.0 << 0.0 << false;
        // A leading number outweighs the full stop at the end, even at body size.
        QTest::newRow("numbered short sentence") << "2. Methods." << 1 << 10.0 << 0.0 << true;
    }
    void heading_signals()
    {
        QFETCH(QString, text);
        QFETCH(int, lines);
        QFETCH(double, size);
        QFETCH(double, bold);
        QFETCH(bool, heading);
        QCOMPARE(_looks_like_native_pdf_heading(text, lines, size, bold, 10.0), heading);
    }

    // Block 0 holds two paragraphs split by a vertical gap, block 1 a larger heading, block 2 and
    // block 3 body paragraphs (one in the heading's size, but a sentence).
    void native_segments_sections_and_ids()
    {
        pdf::TextPage page;
        page.rect = QRectF(0, 0, 595, 842);
        // Extraction order differs from reading order: the sort puts them right.
        page.blocks.push_back(block({line("It was measured twice.", 260, 10)}));
        // The first two lines are 1 point apart (110 to 111) and form one paragraph; the third
        // begins 19 points below the second (121 to 140), which starts a new one inside the same
        // block.
        page.blocks.push_back(block({line("The first group met weekly.", 100, 10), line("They kept notes.", 111, 10),
                                     line("The second group met monthly.", 140, 10)}));
        page.blocks.push_back(block({line("Results", 200, 12)}));
        page.blocks.push_back(block({line("This shows the effect.", 230, 12)}));
        // The picture lies above all text, so it would sort first. The ids below still begin with
        // b0, which shows that it takes no block number.
        pdf::TextBlock picture;
        picture.type = pdf::BlockType::Image;
        picture.bbox = QRectF(0, 0, 10, 10);
        page.blocks.push_back(picture);

        const auto segments = _native_pdf_page_segments(page);
        // Sorted by their tops: 100, 200, 230, 260. "Results" is missing because a heading becomes
        // the title of what follows and not a paragraph itself.
        QCOMPARE(texts_of(segments), (QStringList{"The first group met weekly. They kept notes.",
                                                  "The second group met monthly.", "This shows the effect.",
                                                  "It was measured twice."}));
        // Paragraphs ahead of the first heading have no title; the title found later applies only
        // downwards.
        QCOMPARE(segments[0].section_title, QString());
        QCOMPARE(segments[1].section_title, QString());
        QCOMPARE(segments[2].section_title, QStringLiteral("Results"));
        QCOMPARE(segments[3].section_title, QStringLiteral("Results"));
        // The box joins the lines at 100 to 110 and 111 to 121 and leaves out the third line,
        // which belongs to the next paragraph.
        QVERIFY(segments[0].page_bbox == (std::array<double, 4>{50, 100, 400, 121}));

        const QString retained = texts_of(segments).join(QStringLiteral("\n\n"));
        const auto finalized = _finalize_page_segments(segments, retained, 3, QStringLiteral("pdf_text"));
        QCOMPARE(finalized.size(), std::size_t(4));
        // An id holds the page, the block and the paragraph within the block. The heading used up
        // block 1, so the next paragraph is in b2 and the numbering has a gap.
        QCOMPARE(finalized[0].paragraph_id, QStringLiteral("p3:b0:r0"));
        QCOMPARE(finalized[1].paragraph_id, QStringLiteral("p3:b0:r1"));
        QCOMPARE(finalized[2].paragraph_id, QStringLiteral("p3:b2:r0"));
        QCOMPARE(finalized[3].paragraph_id, QStringLiteral("p3:b3:r0"));
        // The first paragraph has 44 characters, and the blank line between paragraphs adds 2, so
        // the second starts at 46.
        QCOMPARE(finalized[1].page_character_start, text::length(finalized[0].text) + 2);
        QCOMPARE(finalized[0].page_sentence_start, qsizetype(0));
        // Sentence ranges count across the page and exclude their end: the first paragraph covers
        // 0 and 1, the second begins at 2.
        QCOMPARE(finalized[0].page_sentence_end, qsizetype(2));
        QCOMPARE(finalized[1].page_sentence_start, qsizetype(2));
        // Unlike the block number, this index counts just the kept paragraphs and therefore has no
        // gap.
        QCOMPARE(finalized[3].page_paragraph_index, 3);
        QCOMPARE(finalized[3].content_type, QStringLiteral("pdf_text"));
    }

    // Older TeX fonts draw each accent apart from its letter: the page's passages read its body's
    // words as printed.
    void accents_drawn_apart_read_as_their_letters()
    {
        QTemporaryDir dir;
        const QString path = test::make_ot1_pdf(dir.path(), QStringLiteral("handout.pdf"));
        QVERIFY(!path.isEmpty());
        const QString text = texts_of(_native_pdf_page_segments(pdf::PdfDocument::open(path).page(0).text_page()))
                                 .join(QLatin1Char(' '));
        // Compares from the second fixture line on. The message prints the whole extracted text,
        // so a letter that came out wrong can be seen.
        for (std::size_t line = 1; line < test::ot1_lines().size(); ++line)
            QVERIFY2(text.contains(QString::fromUtf8(test::ot1_lines()[line].text)), qPrintable(text));
    }

    // When each block looks like a heading there is no body for the titles to belong to. The
    // blocks are then kept as ordinary paragraphs, or the page would yield no text at all.
    void all_heading_page_keeps_its_paragraphs()
    {
        pdf::TextPage page;
        page.blocks.push_back(block({line("Welcome", 100, 20, pdf::SPAN_BOLD)}));
        page.blocks.push_back(block({line("Agenda for today", 200, 20, pdf::SPAN_BOLD)}));
        const auto segments = _native_pdf_page_segments(page);
        QCOMPARE(texts_of(segments), (QStringList{"Welcome", "Agenda for today"}));
        for (const auto& s : segments)
            QVERIFY(s.section_title.isEmpty());
    }

    void finalisation_keeps_only_retained_text()
    {
        std::vector<PageSegment> segments(3);
        segments[0].text = QStringLiteral("The sessions ran for ten weeks in spring.");
        segments[1].text = QStringLiteral("A stray line that the page text no longer holds at all.");
        segments[2].text = QStringLiteral("Attendance stayed high throughout the term.");
        // The middle segment is left out of the retained text, which makes it the one that has to
        // be dropped.
        const QString retained = segments[0].text + QStringLiteral("\n\n") + segments[2].text;
        const auto kept = _finalize_page_segments(segments, retained, 0, QStringLiteral("pdf_text"));
        QCOMPARE(texts_of(kept), (QStringList{segments[0].text, segments[2].text}));
        // The index is assigned after dropping, so the third input becomes paragraph 1.
        QCOMPARE(kept[1].page_paragraph_index, 1);

        // Nothing matches: the retained text, normalised into one paragraph, stands in.
        std::vector<PageSegment> unrelated(1);
        unrelated[0].text = QStringLiteral("Completely different words.");
        const auto fallback = _finalize_page_segments(unrelated, retained, 1, QStringLiteral("ocr_text"));
        QCOMPARE(texts_of(fallback), QStringList{_normalize_text(retained)});
        QCOMPARE(fallback[0].paragraph_id, QStringLiteral("p1:b0:r0"));
        QCOMPARE(fallback[0].page_sentence_end, qsizetype(2));
        QVERIFY(!fallback[0].page_bbox);

        QVERIFY(_finalize_page_segments(segments, QStringLiteral("  \n "), 0, QStringLiteral("pdf_text")).empty());
    }

    // Words that a line end cut read whole in the page text and in its paragraphs alike, so that
    // the paragraphs still match the page; a hyphen between two words stays.
    void finalisation_mends_line_break_hyphens()
    {
        std::vector<PageSegment> segments(2);
        // Both cuts look alike in the input, a hyphen before a line end, yet the first hyphen goes
        // and the second stays.
        segments[0].text = QStringLiteral("The model is a set of con-\ntributed parts.");
        segments[1].text = QStringLiteral("It is a zero-\ninflated count model for the data.");
        const QString retained = segments[0].text + QStringLiteral("\n\n") + segments[1].text;
        const auto kept = _finalize_page_segments(segments, retained, 0, QStringLiteral("pdf_text"));
        QCOMPARE(texts_of(kept), (QStringList{QStringLiteral("The model is a set of contributed parts."),
                                              QStringLiteral("It is a zero-inflated count model for the data.")}));
    }

    void chunk_anchors_follow_overlapping_chunks()
    {
        PageSegment segment;
        segment.text = QStringLiteral("One two three. Four five six. Seven eight nine. Ten eleven twelve.");
        segment.page_block_index = 2;
        segment.paragraph_id = QStringLiteral("p0:b2:r0");
        // Offsets other than zero show that character and sentence positions are moved onto the
        // page and do not stay relative to the paragraph.
        segment.page_character_start = 100;
        segment.page_sentence_start = 5;
        ChunkingWorker worker;
        // Twelve words give three chunks, each sharing a sentence with the next. They start at 0,
        // 15 and 30 in the paragraph, so at 100, 115 and 130 on the page.
        worker.size = 6;
        worker.overlap = 3;
        const QStringList chunks = worker.chunk(segment.text);
        QVERIFY(chunks.size() >= 3);
        qsizetype from = 0, last_start = -1;
        const std::u32string para = text::to_code_points(segment.text);
        for (qsizetype k = 0; k < chunks.size(); ++k) {
            // The second value is where the search for the next chunk begins. It must not pass
            // that chunk's start: with overlap, chunk 1 starts at 15 while chunk 0 ends at 29.
            auto [meta, next] = _chunk_anchor_metadata(segment, chunks[k], int(k), from);
            from = next;
            const qsizetype start = meta["page_character_start"].get<qsizetype>();
            const qsizetype end = meta["page_character_end"].get<qsizetype>();
            // Strictly growing starts show that a repeated sentence is not matched at an earlier
            // place again.
            QVERIFY(start > last_start);
            last_start = start;
            // Taking the paragraph's own start off the page offsets must give back exactly the
            // chunk.
            QCOMPARE(text::slice(segment.text, start - 100, end - 100), chunks[k]);
            QCOMPARE(meta["chunk_index_in_paragraph"].get<int>(), int(k));
            QCOMPARE(meta["passage_anchor"]["character_offset"].get<qsizetype>(), start);
            QCOMPARE(meta["passage_anchor"]["block_id"].get<int>(), 2);
            QVERIFY(meta["page_sentence_start"].get<qsizetype>() >= 5);
            QVERIFY(meta["page_sentence_end"].get<qsizetype>() > meta["page_sentence_start"].get<qsizetype>());
        }
        // The chunk starts in sentence 1 of the paragraph and reaches into sentence 2, so with the
        // base of 5 the range is 6 up to, but not including, 8.
        auto [second, ignored] = _chunk_anchor_metadata(segment, QStringLiteral("Four five six. Seven"), 1, 0);
        QCOMPARE(second["page_sentence_start"].get<qsizetype>(), 6);
        QCOMPARE(second["page_sentence_end"].get<qsizetype>(), 8);
        QCOMPARE(QString::fromStdString(second["passage_anchor"]["previous_context"].get<std::string>()),
                 QStringLiteral("One two three."));

        // A chunk that cannot be found is placed at the paragraph's start, not at the search
        // position 10. Its 20 characters give 100 to 120, and the next search begins at 1.
        auto [missing, next] = _chunk_anchor_metadata(segment, QStringLiteral("not in the paragraph"), 0, 10);
        QCOMPARE(missing["page_character_start"].get<qsizetype>(), 100);
        QCOMPARE(missing["page_character_end"].get<qsizetype>(), 100 + 20);
        QCOMPARE(missing["page_sentence_start"].get<qsizetype>(), 5);
        QCOMPARE(next, qsizetype(1));
    }

    void cleaning_moves_offsets_onto_the_cleaned_text_data()
    {
        QTest::addColumn<QString>("chunk");
        QTest::addColumn<QString>("cleaned");
        // The label "Table 2. " takes 9 characters, so the start moves from 50 to 59, and the 36
        // characters left end at 95.
        QTest::newRow("leading label") << "Table 2. Participants said the groups helped."
                                       << "Participants said the groups helped.";
        // Cutting the tail leaves the start at 50 and moves only the end, to 74.
        QTest::newRow("keyword tail") << "The results were robust. Keywords: learning; memory; sleep"
                                      << "The results were robust.";
    }
    void cleaning_moves_offsets_onto_the_cleaned_text()
    {
        QFETCH(QString, chunk);
        QFETCH(QString, cleaned);
        // The offsets are kept twice, in the item and in its anchor, and both copies have to move
        // together or the passage would be found in two different places.
        Json item = Json::object();
        item["chunk_text"] = chunk.toStdString();
        item["page_character_start"] = 50;
        item["page_character_end"] = 50 + text::length(chunk);
        item["passage_anchor"] = Json{{"version", 2}, {"normalized_text", chunk.toStdString()},
                                      {"character_offset", 50}, {"character_end", 50 + text::length(chunk)}};
        const auto out = _clean_item_for_embedding(item);
        QVERIFY(out);
        QCOMPARE(QString::fromStdString((*out)["chunk_text"].get<std::string>()), cleaned);
        // The expected shift is the place of the cleaned text within the chunk, so cleaning must
        // take text from the ends and not from the middle.
        const qsizetype shift = chunk.indexOf(cleaned);
        QCOMPARE((*out)["page_character_start"].get<qsizetype>(), 50 + shift);
        QCOMPARE((*out)["page_character_end"].get<qsizetype>(), 50 + shift + text::length(cleaned));
        QCOMPARE((*out)["passage_anchor"]["character_offset"].get<qsizetype>(), 50 + shift);
        QCOMPARE((*out)["passage_anchor"]["character_end"].get<qsizetype>(), 50 + shift + text::length(cleaned));
        QCOMPARE(QString::fromStdString((*out)["passage_anchor"]["normalized_text"].get<std::string>()), cleaned);

        // Nothing but keywords leaves no text to embed, and the empty result tells the caller to
        // drop the item.
        Json noise = item;
        noise["chunk_text"] = "Keywords: memory; sleep";
        QVERIFY(!_clean_item_for_embedding(noise));
        // Text that needs no cleaning comes back as the same item, with its offsets left as they
        // were.
        Json plain = item;
        plain["chunk_text"] = "The groups helped.";
        QVERIFY(*_clean_item_for_embedding(plain) == plain);
    }

    void embedding_titles_are_bounded_in_tokens()
    {
        ChunkingWorker worker; // one token per character
        const QString long_title = QString(100, QLatin1Char('a'));
        // A blank part takes no share, so the single title may use the full limit of 64 tokens.
        QCOMPARE(_bounded_embedding_title(worker, {long_title, QStringLiteral("  ")}), QString(64, QLatin1Char('a')));
        // Two titles share the limit, 32 tokens each, and are joined by a line break.
        QCOMPARE(_bounded_embedding_title(worker, {long_title, QString(50, QLatin1Char('b'))}),
                 QString(32, QLatin1Char('a')) + QLatin1Char('\n') + QString(32, QLatin1Char('b')));
        QCOMPARE(_bounded_embedding_title(worker, {QStringLiteral(" "), QString()}), QString());
    }

    void passage_ids()
    {
        Json highlight = Json::object();
        highlight["source_id"] = 9;
        highlight["project_source_id"] = 4;
        highlight["page_number"] = 2;
        highlight["content_type"] = "highlight";
        // The first sentence has 17 characters, so after the space the second starts at 18 and,
        // with 19 characters, ends at 37.
        highlight["chunk_text"] = "First claim here. Second claim there.";
        highlight["source_language"] = "en";

        const Json anchor = _result_passage_anchor(highlight, QStringLiteral("Second claim there."));
        QCOMPARE(anchor["character_offset"].get<qsizetype>(), 18);
        QCOMPARE(anchor["character_end"].get<qsizetype>(), 37);
        QCOMPARE(anchor["sentence_index"].get<qsizetype>(), 1);
        QCOMPARE(anchor["previous_context"].get<std::string>(), std::string("First claim here."));
        const QString id = _result_passage_id(highlight, anchor, QStringLiteral("Second claim there."), 3);
        QCOMPARE(id.size(), 24);
        // Offsets identify the passage: the row it was found in does not matter.
        QCOMPARE(_result_passage_id(highlight, anchor, QStringLiteral("Second claim there."), 77), id);
        // Two sentences of the same row must differ in id, or one result would hide the other.
        QVERIFY(_result_passage_id(highlight, _result_passage_anchor(highlight, QStringLiteral("First claim here.")),
                                   QStringLiteral("First claim here."), 3)
                != id);

        // Not in the chunk and no stored anchor: the row and a hash of the text identify it.
        const Json loose = _result_passage_anchor(highlight, QStringLiteral("Elsewhere."));
        QVERIFY(!loose.contains("character_offset"));
        // Without offsets both the row and the text have to count, as the two comparisons below
        // show by changing one of them at a time.
        const QString by_row = _result_passage_id(highlight, loose, QStringLiteral("Elsewhere."), 3);
        QVERIFY(by_row != _result_passage_id(highlight, loose, QStringLiteral("Elsewhere."), 4));
        QVERIFY(by_row != _result_passage_id(highlight, loose, QStringLiteral("Other place."), 3));

        // A stored anchor shifts the found offsets onto the page.
        Json paragraph = highlight;
        paragraph["content_type"] = "pdf_text";
        // The found place is added to the stored one: character 18 after 400 is 418, and sentence
        // 1 after 10 is 11.
        paragraph["page_sentence_start"] = 10;
        paragraph["passage_anchor"] = Json{{"version", 2}, {"character_offset", 400}, {"character_end", 437}};
        const Json placed = _result_passage_anchor(paragraph, QStringLiteral("Second claim there."));
        QCOMPARE(placed["character_offset"].get<qsizetype>(), 418);
        QCOMPARE(placed["sentence_index"].get<qsizetype>(), 11);
    }

    void chunk_batches_must_match()
    {
        ChunkingWorker worker;
        // An empty batch is answered without asking the worker.
        QVERIFY(_chunk_many(worker, {}).empty());
        QCOMPARE(worker.chunk_many_calls, 0);
        // Two texts now get one group back. Groups belong to texts by position, so a short answer
        // has to be refused and not partly used.
        worker.drop_groups = 1;
        try {
            _chunk_many(worker, {QStringLiteral("a b"), QStringLiteral("c d")});
            QFAIL("expected a mismatch");
        } catch (const SemanticSearchError& error) {
            QCOMPARE(error.message(), QStringLiteral("Semantic chunk batch length mismatch."));
        }
    }

    void missing_file_and_pageless_pdf()
    {
        ChunkingWorker worker;
        SemanticProjectSource missing = source_for(_files.filePath(QStringLiteral("gone.pdf")));
        // The annotations exist here too, so the empty result below comes from the missing file
        // and not from a lack of highlights or notes.
        add_annotations(missing.project_source_id);
        const auto none = _extract_source_content(missing, worker, {});
        QVERIFY(none.partial);
        QVERIFY(none.items.empty());

        const QString path = _files.filePath(QStringLiteral("pageless.pdf"));
        make_pageless_pdf(path);
        SemanticProjectSource pageless = source_for(path);
        add_annotations(pageless.project_source_id);
        const auto annotations = _extract_source_content(pageless, worker, {});
        // A file that opens but has no pages was read in full, so it is not partial and its
        // annotations are still returned.
        QVERIFY(!annotations.partial);
        QCOMPARE(annotations.items.size(), std::size_t(2));
        // Highlights come before notes whatever their pages: page 4 is listed ahead of page 2.
        QCOMPARE(annotations.items[0]["content_type"].get<std::string>(), std::string("highlight"));
        QCOMPARE(annotations.items[0]["page_number"].get<int>(), 4);
        // An annotation is not tied to a place in the extracted page text, so it has no anchor.
        QVERIFY(!annotations.items[0].contains("passage_anchor"));
        QCOMPARE(annotations.items[1]["content_type"].get<std::string>(), std::string("note"));
        QCOMPARE(annotations.items[1]["source_title"].get<std::string>(), std::string("Weekly sessions"));
        QCOMPARE(annotations.items[1]["_embedding_title"].get<std::string>(), std::string("Weekly sessions"));
    }

    // A page refused for its time (here one whose form cannot be looked through in the page's
    // time) leaves the source partial, and the pages after it are indexed all the same.
    void indexing_reads_on_past_a_page_it_cannot_read()
    {
        const QString path = _files.filePath(QStringLiteral("refused_page.pdf"));
        {
            // The inner scope closes the file, so all bytes are on disk before the extraction
            // opens it.
            QFile file(path);
            const QByteArray bytes = velmoran::test::listed_form_document("Map legend BI", 64);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        }
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        pdf::set_page_time_budget(std::chrono::milliseconds(250));
        // The budget is shared by the whole process. The guard puts it back even when a failed
        // check leaves the test early, so later tests keep the usual time.
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        ChunkingWorker worker;
        // The temporary recogniser lives until the end of this statement, which covers the whole
        // extraction. It has no answers and returns empty text if asked.
        const auto out = _extract_source_content(source_for(path), worker, {}, ScriptedOcr{}.ocr());
        QStringList read;
        for (const Json& item : out.items)
            read << QString::number(item["page_number"].get<int>()) + QLatin1Char(':')
                        + QString::fromStdString(item["chunk_text"].get<std::string>());
        QCOMPARE(read, (QStringList{"0:Page one text", "2:Page three text"})); // 0-based
        QVERIFY(out.partial);
    }

    void a_page_whose_text_stops_at_its_budget_leaves_the_source_partial_data()
    {
        QTest::addColumn<int>("glyphs");
        QTest::addColumn<bool>("partial");
        // The budget set in the test holds 1000 characters: 5000 glyphs run past it, 900 fit.
        QTest::newRow("past the budget") << 5000 << true;
        QTest::newRow("within it") << 900 << false;
    }

    // A page whose text runs past what a page may hold keeps the text ahead of the stop, and the
    // source is stored as indexed in part, as for a page that cannot be read.
    void a_page_whose_text_stops_at_its_budget_leaves_the_source_partial()
    {
        QFETCH(int, glyphs);
        QFETCH(bool, partial);
        const QString path = _files.filePath(QStringLiteral("long_text_%1.pdf").arg(glyphs));
        {
            QFile file(path);
            const QByteArray bytes = velmoran::test::long_text_operator_pdf(glyphs);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        }
        const qint64 usual = pdf::page_text_memory_budget();
        // The limit is given in bytes, so the wanted number of characters is multiplied by what
        // one character is counted as holding.
        pdf::set_page_text_memory_budget(1000 * pdf::HELD_BYTES_PER_CHARACTER);
        const auto restore = qScopeGuard([usual] { pdf::set_page_text_memory_budget(usual); });
        ChunkingWorker worker;
        const auto out = _extract_source_content(source_for(path), worker, {}, ScriptedOcr{}.ocr());
        QVERIFY(!out.items.empty());
        // Checked in both cases: text read before the stop must be kept and not thrown away with
        // the rest.
        QVERIFY(QString::fromStdString(out.items[0]["chunk_text"].get<std::string>()).startsWith(QStringLiteral("aaaa")));
        QCOMPARE(out.partial, partial);
    }

    void headings_become_section_titles_in_a_generated_pdf()
    {
        const QString path = _files.filePath(QStringLiteral("sections.pdf"));
        const QString body = QStringLiteral("The weekly sessions changed how participants planned their days.");
        const QString second = QStringLiteral("Participants met in small groups every week.");
        // Two lines share the larger size. The single word is a heading, while the sentence stays
        // body text, so size alone does not decide.
        make_text_pdf(path, {{body, font_of(10)},
                             {second, font_of(10)},
                             {QStringLiteral("Results"), font_of(12)},
                             {QStringLiteral("This shows the effect."), font_of(12)},
                             {QStringLiteral("Attendance stayed high for the whole term of the study."), font_of(10)}});
        ChunkingWorker worker;
        const auto out = _extract_source_content(source_for(path), worker, {}, ScriptedOcr{}.ocr());
        QStringList chunks, sections;
        for (const Json& item : out.items) {
            chunks << QString::fromStdString(item["chunk_text"].get<std::string>());
            sections << QString::fromStdString(item["section_title"].get<std::string>());
            QCOMPARE(item["content_type"].get<std::string>(), std::string("pdf_text"));
            QCOMPARE(item["source_language"].get<std::string>(), std::string("en"));
        }
        // Four items from five drawn lines: the heading appears only as a section title, for the
        // two paragraphs below it.
        QCOMPARE(chunks, (QStringList{body, second, "This shows the effect.",
                                      "Attendance stayed high for the whole term of the study."}));
        QCOMPARE(sections, (QStringList{"", "", "Results", "Results"}));
        QVERIFY(!out.partial);
    }

    void pages_offered_to_ocr_data()
    {
        QTest::addColumn<int>("characters");
        QTest::addColumn<double>("image_share");
        QTest::addColumn<bool>("ocr_required");
        QTest::addColumn<bool>("offered");
        // These rows pin both conditions: fewer than 120 characters and a picture on the page. At
        // 120, or without a picture, the page's own text is kept.
        QTest::newRow("119 with image") << 119 << 0.2 << false << true;
        QTest::newRow("120 with image") << 120 << 0.2 << false << false;
        QTest::newRow("119 without image") << 119 << 0.0 << false << false;
        // With `ocr_required` set a small picture still does not suffice at 120 characters, but a
        // picture over 0.6 of the page does, however much text there is.
        QTest::newRow("120, live OCR, small image") << 120 << 0.2 << true << false;
        QTest::newRow("plenty, live OCR, large image") << 300 << 0.6 << true << true;
        QTest::newRow("plenty, large image, OCR done") << 300 << 0.6 << false << false;
    }
    void pages_offered_to_ocr()
    {
        QFETCH(int, characters);
        QFETCH(double, image_share);
        QFETCH(bool, ocr_required);
        QFETCH(bool, offered);
        const QString text = prose(characters);
        // The limit is tested to the single character, so the prepared text must have exactly the
        // stated length.
        QCOMPARE(text::length(text), qsizetype(characters));
        const QString path = _files.filePath(QStringLiteral("ocr_%1.pdf").arg(QTest::currentDataTag()));
        // Split into lines short enough for the page; the extracted text joins them with one space.
        const QStringList words = text.split(QLatin1Char(' '));
        QList<std::pair<QString, QFont>> lines;
        for (qsizetype i = 0; i < words.size(); i += 8)
            lines.append({words.mid(i, 8).join(QLatin1Char(' ')), font_of(9)});
        make_text_pdf(path, lines, image_share);

        SemanticProjectSource source = source_for(path);
        source.ocr_required = ocr_required;
        ScriptedOcr ocr{{QStringLiteral("Recognised words from the picture.")}};
        ChunkingWorker worker;
        const auto out = _extract_source_content(source, worker, {}, ocr.ocr());
        // Only whether the recogniser was asked matters here; the number of attempts is checked in
        // another test.
        QCOMPARE(ocr.calls > 0, offered);
        QVERIFY(!out.partial);
        QVERIFY(!out.items.empty());
        QCOMPARE(out.items.front()["content_type"].get<std::string>(),
                 std::string(offered ? "ocr_text" : "pdf_text"));
    }

    void ocr_attempts()
    {
        const QString path = _files.filePath(QStringLiteral("scan.pdf"));
        // A short caption over a picture on half of the page makes sure that recognition is tried.
        make_text_pdf(path, {{QStringLiteral("Short caption."), font_of(10)}}, 0.5);
        ChunkingWorker worker;

        // Both answers are blank, spaces included, so each counts as a failed attempt. After two
        // attempts the page keeps its own caption, and the source is marked partial because the
        // picture went unread.
        ScriptedOcr empty{{QString(), QStringLiteral("   ")}};
        const auto without = _extract_source_content(source_for(path), worker, {}, empty.ocr());
        QCOMPARE(empty.calls, 2);
        QVERIFY(without.partial);
        QCOMPARE(without.items.size(), std::size_t(1));
        QCOMPARE(without.items[0]["content_type"].get<std::string>(), std::string("pdf_text"));

        // The first attempt fails and the second succeeds, which is enough for the source to count
        // as complete.
        ScriptedOcr second{{QString(), QStringLiteral("First scanned paragraph.\n\nSecond scanned paragraph.")}};
        const auto with = _extract_source_content(source_for(path), worker, {}, second.ocr());
        QCOMPARE(second.calls, 2);
        QVERIFY(!with.partial);
        QStringList ids, types;
        for (const Json& item : with.items) {
            ids << QString::fromStdString(item["paragraph_id"].get<std::string>());
            types << QString::fromStdString(item["content_type"].get<std::string>());
        }
        // The caption and the two recognised paragraphs make three items, all typed as recognised
        // text. Their blocks are numbered in sequence across the page.
        QCOMPARE(ids, (QStringList{"p0:b0:r0", "p0:b1:r0", "p0:b2:r0"}));
        QCOMPARE(types, (QStringList{"ocr_text", "ocr_text", "ocr_text"}));
        // Recognised text arrives as plain text without a layout, so there is no box to store.
        QVERIFY(with.items[1]["page_bbox"].is_null());

        // The answers would still be there, but they must not be asked for; the unread picture
        // leaves the source partial.
        PageTextOcr unavailable = second.ocr();
        unavailable.available = [] { return false; };
        QVERIFY(_extract_source_content(source_for(path), worker, {}, unavailable).partial);
    }

    void cancellation_stops_at_the_next_page()
    {
        const QString path = _files.filePath(QStringLiteral("cancel.pdf"));
        make_text_pdf(path, {{QStringLiteral("Some text on the page."), font_of(10)}});
        ChunkingWorker worker;
        // Throws on the first check, so a chunking call would mean that work was done before
        // anyone looked for a cancel.
        const CancellationCheck check = [] {
            throw SemanticSearchCancelled(QStringLiteral("Semantic indexing was cancelled."));
        };
        QVERIFY_THROWS_EXCEPTION(SemanticSearchCancelled, _extract_source_content(source_for(path), worker, check));
        QCOMPARE(worker.chunk_many_calls, 0);
    }

    // The availability answer is reused only while the executable and the settings are the same
    // ones: each change below must reach the real probe, which runs the file.
    void remembered_ocr_probe_sees_every_change()
    {
        QTemporaryDir folder;
        // A small shell script plays the recogniser, so its exit code decides the answer of the
        // real probe.
        const QString command = folder.filePath(QStringLiteral("tesseract"));
        const auto write_program = [](const QString& path, const QByteArray& body) {
            QFile file(path);
            // Truncating an existing file keeps its inode, which makes this a rewrite in place, in
            // contrast to the rename below.
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("#!/bin/sh\n" + body + "\n");
            file.close();
            // Without the execute permission the script could not be started and each probe would
            // answer false.
            QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        };
        // Put in place by rename, as a package upgrade does: a new inode under the same path.
        const auto replace_program = [&](const QByteArray& body) {
            const QString staged = command + QStringLiteral(".new");
            write_program(staged, body);
            QVERIFY(::rename(QFile::encodeName(staged).constData(), QFile::encodeName(command).constData()) == 0);
        };
        write_program(command, "echo tesseract 5.3.0");

        // Captured by reference in the functions below, so a step changes the setting simply by
        // assigning to it. The folder does not exist at first.
        QString tessdata = folder.filePath(QStringLiteral("missing-tessdata"));
        int probes = 0;
        const QString runtimes = folder.filePath(QStringLiteral("runtimes"));
        QVERIFY(QDir().mkpath(runtimes));
        // The four functions give the executable with its language data, the folders where
        // runtimes are looked for, the settings, and the costly real check. The first three
        // describe the state that a remembered answer depends on.
        RememberedOcrProbe probe({
            [&]() -> std::optional<RememberedOcrProbe::Found> {
                if (QFileInfo(command).isFile())
                    return RememberedOcrProbe::Found{command, tessdata};
                return std::nullopt;
            },
            [&] { return QStringList{runtimes}; },
            [&] { return QStringList{QStringLiteral("TESSDATA_PREFIX=") + tessdata}; },
            [&] {
                // Counts real probes, which is how the steps tell a remembered answer from a fresh
                // one.
                ++probes;
                if (!QFileInfo(command).isFile())
                    return false;
                QProcess run;
                run.start(command, {QStringLiteral("--version")});
                // The answer is yes only if the script ends by itself within ten seconds with exit
                // code 0.
                return run.waitForFinished(10000) && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
            },
        });

        // `answer` is the expected availability, `probed` whether the real check had to run to get
        // it.
        struct Step {
            const char* what;
            std::function<void()> change;
            bool answer;
            bool probed;
        };
        // The steps build on each other, so their order matters: each starts from the state the
        // previous one left. A working answer is remembered, but a failure is not: the fourth step
        // changes nothing and still has to probe again.
        const std::vector<Step> steps{
            {"first question", [] {}, true, true},
            {"nothing changed", [] {}, true, false},
            {"replaced by a failing executable", [&] { replace_program("exit 1"); }, false, true},
            {"a failure is asked again", [] {}, false, true},
            {"replaced by a working one", [&] { replace_program("echo tesseract 5.3.1"); }, true, true},
            {"modification time moved", [&] {
                 QFile file(command);
                 QVERIFY(file.open(QIODevice::ReadWrite));
                 // The content stays the same and the time goes an hour back, so an older time
                 // must count as a change just as a newer one does.
                 QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
             }, true, true},
            {"rewritten in place, same size", [&] { write_program(command, "echo tesseract 5.3.2"); }, true, true},
            {"language-data setting changed", [&] { tessdata = folder.path(); }, true, true},
            {"a file added to the language-data folder", [&] { write_program(folder.filePath("extra"), "true"); },
             true, true},
            {"a runtime installed where the search looks", [&] { QVERIFY(QDir().mkpath(runtimes + "/5.4")); },
             true, true},
            {"nothing changed again", [] {}, true, false},
            {"removed", [&] { QVERIFY(QFile::remove(command)); }, false, true},
            {"restored", [&] { write_program(command, "echo tesseract 5.3.2"); }, true, true},
        };
        for (const Step& step : steps) {
            step.change();
            // Read after the change and before the question, so the difference covers this one
            // question alone.
            const int before = probes;
            QVERIFY2(probe.available() == step.answer, step.what);
            QVERIFY2((probes > before) == step.probed, step.what);
        }
    }

    // Debian's Tesseract reading a page that holds only a picture of text.
    void live_ocr_with_tesseract()
    {
        // The remaining steps need the real program, so the test is skipped where it is not
        // installed.
        if (!is_tesseract_available())
            QSKIP("Tesseract is not installed");
        const QString path = _files.filePath(QStringLiteral("scanned.pdf"));
        // The words exist only as pixels, so text can come from recognition alone.
        make_scanned_pdf(path, {QStringLiteral("Participants kept a diary"), QStringLiteral("of every weekly session")},
                         360, QStringLiteral("DejaVu Sans"), 16, 200);
        SemanticProjectSource source = source_for(path);
        source.ocr_required = true;
        ChunkingWorker worker;
        // No recogniser is passed, so the default one is used, which runs the installed program.
        const auto out = _extract_source_content(source, worker, {});
        QVERIFY(!out.partial);
        QVERIFY(!out.items.empty());
        QCOMPARE(out.items[0]["content_type"].get<std::string>(), std::string("ocr_text"));
        // One word is looked for, so a misread letter elsewhere in the picture does not fail the
        // test.
        QVERIFY(QString::fromStdString(out.items[0]["chunk_text"].get<std::string>()).contains(QStringLiteral("diary")));
    }
};

// Drawing text with fonts into the generated PDFs needs a GUI application object, so the variant
// without one would not do here.
QTEST_MAIN(TestSemanticPageText)
#include "test_semantic_page_text.moc"
