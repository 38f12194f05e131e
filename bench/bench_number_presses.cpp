// Drags that start or end on a margin line number, over the pages of real PDFs, each made as a
// plain character end and as an end that stands for the line the number numbers, for reading
// every difference between the two.
//
//   bench_number_presses <list> <output.tsv> [shard count]
//
// Reads the first pages (8) of every listed file at the viewer's 100 % scale. On every page whose
// furniture finds line numbers in its margins, for every number: a press on its first digit
// dragged to the middle of the line three lines below ("down") and three above ("up"), and a
// press in the middle of the numbered line dragged onto the number of the line three below
// ("onto below") and three above ("onto above"). Writes one row per drag whose copied text
// differs: file, page, kind, the number, the text with the number as a plain character, the text
// with the number standing for its line (lines joined by " | "). Prints on stderr the pages read,
// the pages with line numbers, the drags made and the differences.

#include "core/text_selection.h"
#include "pdf/pdf_document.h"
#include "ui/components/pdf_viewer.h"

#include "pdf_list.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <set>
#include <tuple>

using namespace velmoran;

namespace {

constexpr double VIEWER_SCALE = 97.0 / 72.0;
constexpr int PAGES_PER_FILE = 8;
constexpr int REACH = 3;

using Key = std::tuple<int, int, int, int, int>;

Key key_of(const TextUnit& unit)
{
    return {unit.block, unit.line, unit.word, unit.rect.left(), unit.rect.top()};
}

// The selection's text as a copy takes it: the margin's numbers left out, its lines joined.
QString copied(const TextUnits& ordered, const std::vector<int>& numbers, const std::optional<std::pair<int, int>>& indices)
{
    if (!indices)
        return QStringLiteral("<nothing>");
    TextUnits number_units;
    std::set<Key> left_out;
    for (const int position : numbers) {
        number_units.append(ordered[position]);
        left_out.insert(key_of(ordered[position]));
    }
    TextUnits kept;
    for (const TextUnit& unit : text_selection::selection_from_indices(ordered, indices->first, indices->second))
        if (left_out.count(key_of(unit)) == 0)
            kept.append(unit);
    return text_selection::selected_text(kept, number_units)
        .remove(QChar(text_selection::NUMBERED_LINE_MARK))
        .replace(QLatin1Char('\n'), QStringLiteral(" | "));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::optional<bench::CorpusRun> run = bench::corpus_run(argc, argv, "bench_number_presses");
    if (!run)
        return 2;
    QTextStream out(run->output.get());
    qint64 pages = 0;
    qint64 numbered_pages = 0;
    qint64 drags = 0;
    qint64 differences = 0;
    for (const QString& path : run->paths) {
        try {
            const pdf::PdfDocument document = pdf::PdfDocument::open(path);
            for (int page_index = 0; page_index < std::min(PAGES_PER_FILE, document.page_count()); ++page_index) {
                const pdf::PdfPage page = document.page(page_index);
                const TextUnits ordered =
                    text_selection::ordered_units(PageRenderWorker::_extract_char_units(page, VIEWER_SCALE));
                ++pages;
                const int height = static_cast<int>(page.rect().height() * VIEWER_SCALE);
                const text_selection::PageFurniture furniture = text_selection::page_furniture(ordered, height);
                const std::vector<int>& numbers = furniture.line_numbers;
                if (numbers.empty())
                    continue;
                ++numbered_pages;
                const auto is_number = [&](int p) { return std::binary_search(numbers.begin(), numbers.end(), p); };
                // Each number by its first digit, with the line it numbers, in the order of its line.
                struct Numbered {
                    int digit = 0;
                    QString text;
                    std::pair<int, int> line;
                };
                std::vector<Numbered> numbered;
                for (std::size_t k = 0; k < numbers.size(); ++k) {
                    const int p = numbers[k];
                    if (k > 0 && numbers[k - 1] == p - 1 && ordered[p - 1].block == ordered[p].block
                        && ordered[p - 1].line == ordered[p].line)
                        continue;
                    const std::optional<std::pair<int, int>> line = text_selection::numbered_line_run(ordered, furniture, p);
                    if (!line)
                        continue;
                    QString text;
                    for (int q = p; q < ordered.size() && is_number(q) && ordered[q].block == ordered[p].block
                                    && ordered[q].line == ordered[p].line;
                         ++q)
                        text += ordered[q].text;
                    numbered.push_back({p, text, *line});
                }
                std::sort(numbered.begin(), numbered.end(), [](const Numbered& a, const Numbered& b) { return a.line < b.line; });
                const auto middle_of = [&](const std::pair<int, int>& line) {
                    std::vector<int> body;
                    for (int p = line.first; p <= line.second; ++p)
                        if (!is_number(p))
                            body.push_back(p);
                    return body[body.size() / 2];
                };
                const auto compare = [&](const QString& kind, const QString& number, text_selection::SelectionEnd anchor,
                                         text_selection::SelectionEnd current) {
                    ++drags;
                    text_selection::SelectionEnd plain_anchor = anchor;
                    text_selection::SelectionEnd plain_current = current;
                    plain_anchor.line.reset();
                    plain_current.line.reset();
                    const QString old_text = copied(ordered, numbers, text_selection::indices_between(plain_anchor, plain_current));
                    const QString new_text = copied(ordered, numbers, text_selection::indices_between(anchor, current));
                    if (old_text == new_text)
                        return;
                    ++differences;
                    out << path << '\t' << page_index << '\t' << kind << '\t' << number << '\t' << old_text << '\t' << new_text
                        << '\n';
                };
                for (std::size_t i = 0; i < numbered.size(); ++i) {
                    const Numbered& own = numbered[i];
                    const text_selection::SelectionEnd on_number{own.digit, false, own.line};
                    const text_selection::SelectionEnd in_line{middle_of(own.line), false, std::nullopt};
                    if (i + REACH < numbered.size()) {
                        const Numbered& below = numbered[i + REACH];
                        compare(QStringLiteral("down"), own.text, on_number, {middle_of(below.line), false, std::nullopt});
                        compare(QStringLiteral("onto below"), below.text, in_line, {below.digit, false, below.line});
                    }
                    if (i >= std::size_t(REACH)) {
                        const Numbered& above = numbered[i - REACH];
                        compare(QStringLiteral("up"), own.text, on_number, {middle_of(above.line), false, std::nullopt});
                        compare(QStringLiteral("onto above"), above.text, in_line, {above.digit, false, above.line});
                    }
                }
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), error.what());
        }
    }
    out.flush();
    std::fprintf(stderr, "pages %lld, with line numbers %lld, drags %lld, differences %lld\n", static_cast<long long>(pages),
                 static_cast<long long>(numbered_pages), static_cast<long long>(drags), static_cast<long long>(differences));
    return 0;
}
