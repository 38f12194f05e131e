// Time to show 5,000 semantic results at once in the search window's virtual list, and the time
// of each frame while scrolling through it.
//
//   bench_semantic_result_list [rounds]
//
// Builds 5,000 varied result records in memory (a third of them anchored so that nearby passages
// merge into cards), then for `rounds` (5) runs on the offscreen platform: groups them, hands the
// cards to the list model (`set_results`), and waits for the first paint of a 960 × 700 list;
// reported separately and together ("to first paint"), plus the time until the item layout has
// placed every row (rows off screen at estimated heights, measured as they come on screen).
// Scrolling moves the list by 120 px steps from top to bottom (every step a synchronous repaint
// of the viewport) and reports the median and the worst frame.

#include "bench_timing.h"

#include "core/i18n.h"
#include "ui/components/semantic_result_list.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmoran;

namespace {

constexpr int RESULT_COUNT = 5000;

QVariantList varied_results()
{
    const QStringList words{QStringLiteral("river"), QStringLiteral("sediment"), QStringLiteral("flood"),
                            QStringLiteral("delta"), QStringLiteral("plain"), QStringLiteral("levee"),
                            QStringLiteral("channel"), QStringLiteral("erosion"), QStringLiteral("basin"),
                            QStringLiteral("discharge")};
    QVariantList results;
    results.reserve(RESULT_COUNT);
    for (int i = 0; i < RESULT_COUNT; ++i) {
        QStringList passage;
        for (int w = 0; w < 25 + (i * 7) % 90; ++w)
            passage << words[(i + w * 3) % words.size()];
        QVariantMap record{{QStringLiteral("passage_id"), QStringLiteral("%1").arg(i, 24, 16, QLatin1Char('0'))},
                           {QStringLiteral("project_id"), 1},
                           {QStringLiteral("source_id"), 1 + (i / 3) % 40},
                           {QStringLiteral("page_number"), i / 120},
                           {QStringLiteral("row_id"), i + 1},
                           {QStringLiteral("source_title"), QStringLiteral("Source %1 on rivers and floods").arg(i % 40)},
                           {QStringLiteral("content_type"), i % 9 == 0 ? QStringLiteral("ocr_text") : QStringLiteral("pdf_text")},
                           {QStringLiteral("match_type"), i % 4 == 0 ? QStringLiteral("hybrid") : QStringLiteral("semantic")},
                           {QStringLiteral("chunk_text"), passage.join(QLatin1Char(' ')) + QLatin1Char('.')},
                           {QStringLiteral("rank_score"), 1.0 - i / double(RESULT_COUNT)}};
        if (i % 3 != 2) {
            const int slot = i % 3;
            record.insert(QStringLiteral("passage_anchor"),
                          QVariantMap{{QStringLiteral("block_id"), 1},
                                      {QStringLiteral("sentence_index"), slot * 2},
                                      {QStringLiteral("character_offset"), slot * 300},
                                      {QStringLiteral("character_end"), slot * 300 + 250}});
        }
        results << record;
    }
    return results;
}

class CountingDelegate : public _SemanticResultDelegate {
public:
    using _SemanticResultDelegate::_SemanticResultDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        _SemanticResultDelegate::paint(painter, option, index);
        ++painted;
    }
    mutable int painted = 0;
};

SemanticResultKey key_of(const QVariantMap& result)
{
    return result.value(QStringLiteral("passage_id")).toString();
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    I18n::instance().load(QStringLiteral("en"));
    ThemeManager::apply_theme(app);
    const QVariantList input = varied_results();

    std::vector<double> grouping, loading, first_paint, total, full_layout, frame_median, frame_max, frame_p95;
    std::vector<double> slow_frames;
    std::vector<double> cpu_first_paint;
    int cards = 0;
    int frame_count = 0;
    for (int round = 0; round < rounds; ++round) {
        _SemanticResultListView view;
        view.setObjectName(QStringLiteral("semanticResultScroll"));
        _SemanticResultListModel model(I18n::instance(), key_of);
        auto* delegate = new CountingDelegate(&view, I18n::instance());
        view.setItemDelegate(delegate);
        view.setModel(&model);
        view.resize(960, 700);
        view.show();
        QApplication::processEvents();

        QElapsedTimer clock;
        const double cpu_start = bench::thread_cpu_ms();
        clock.start();
        const QVariantList grouped = _group_nearby_semantic_results(input);
        const double grouped_at = double(clock.nsecsElapsed()) / 1e6;
        model.set_results(grouped);
        delegate->invalidate_layout_cache();
        view.scheduleDelayedItemsLayout();
        const double loaded_at = double(clock.nsecsElapsed()) / 1e6;
        int loops = 0;
        while (delegate->painted == 0) {
            QApplication::processEvents();
            ++loops;
        }
        if (getenv("BENCH_DEBUG"))
            std::printf("loops %d\n", loops);
        const double painted_at = double(clock.nsecsElapsed()) / 1e6;
        cpu_first_paint.push_back(bench::thread_cpu_ms() - cpu_start);
        // Should the layout place rows on later turns of the event loop, wait for the last one.
        const int last = model.rowCount() - 1;
        while (view.visualRect(model.index(last)).isEmpty() || view.verticalScrollBar()->maximum() == 0)
            QApplication::processEvents();
        QApplication::processEvents();
        const double laid_out_at = double(clock.nsecsElapsed()) / 1e6;
        cards = model.rowCount();

        std::vector<double> frames;
        QScrollBar* bar = view.verticalScrollBar();
        for (int value = 0; value <= bar->maximum(); value += 120) {
            QElapsedTimer frame;
            frame.start();
            bar->setValue(value);
            view.viewport()->repaint();
            frames.push_back(double(frame.nsecsElapsed()) / 1e6);
        }
        grouping.push_back(grouped_at);
        loading.push_back(loaded_at - grouped_at);
        first_paint.push_back(painted_at - loaded_at);
        total.push_back(painted_at);
        full_layout.push_back(laid_out_at);
        frame_median.push_back(bench::median(frames));
        frame_max.push_back(*std::max_element(frames.begin(), frames.end()));
        std::vector<double> sorted = frames;
        std::sort(sorted.begin(), sorted.end());
        frame_p95.push_back(sorted[sorted.size() * 95 / 100]);
        slow_frames.push_back(double(std::count_if(frames.begin(), frames.end(), [](double f) { return f > 16.0; })));
        frame_count = int(frames.size());
    }
    std::printf("%d results in %d cards, %d rounds (median of rounds)\n", RESULT_COUNT, cards, rounds);
    std::printf("  first round (no word widths known yet): to first paint %.2f ms\n", total.front());
    std::printf("  grouping                 %8.2f ms\n", bench::median(grouping));
    std::printf("  set_results              %8.2f ms\n", bench::median(loading));
    std::printf("  until first paint        %8.2f ms\n", bench::median(first_paint));
    std::printf("  to first paint in all    %8.2f ms\n", bench::median(total));
    std::printf("  to first paint, CPU time %8.2f ms\n", bench::median(cpu_first_paint));
    std::printf("  every row laid out       %8.2f ms\n", bench::median(full_layout));
    std::printf("  scrolling frame median   %8.2f ms\n", bench::median(frame_median));
    std::printf("  scrolling frame 95th pct %8.2f ms\n", bench::median(frame_p95));
    std::printf("  scrolling frame worst    %8.2f ms (median over rounds)\n", bench::median(frame_max));
    std::printf("  frames over 16 ms        %8.0f of %d\n", bench::median(slow_frames), frame_count);
    return 0;
}
