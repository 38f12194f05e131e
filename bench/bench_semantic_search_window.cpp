// Time to construct one semantic search window, its retranslation included, on a database of 200
// projects (the window reads its project's semantic state and the settings while it is built).
//
//   bench_semantic_search_window [rounds]
//
// Runs on the offscreen platform in a fresh temporary storage root with the global style sheet
// applied. One window is built first and thrown away (cold: fonts, style, translation tables);
// then `rounds` (20) windows are each built, retranslated once more (a language change), and
// deleted. Reports the median wall and thread CPU time of the warm constructions, with and
// without the extra retranslation.

#include "bench_timing.h"
#include "core/i18n.h"
#include "core/project_manager.h"
#include "core/semantic_state.h"
#include "database/db_manager.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/theme.h"

#include <QApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

using namespace velmoran;

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir root;
    qputenv("VELMORAN_HOME", root.path().toLocal8Bit());
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 20;

    DatabaseManager::initialize_schema();
    qint64 last = 0;
    for (int i = 0; i < 200; ++i) {
        last = ProjectManager::create_project(QStringLiteral("Project %1").arg(i), QString(), QStringLiteral("apa7"));
        if (i % 3 == 0)
            SemanticStateService::enable_project(last, i % 2 ? QStringLiteral("E5L_QINT8") : QStringLiteral("BGEM3_FP32"));
    }
    I18n::instance().load(QStringLiteral("en"));
    ThemeManager::apply_theme(app);

    const auto build = [&](bool retranslate) {
        auto dialog = std::make_unique<SemanticSearchDialog>(last);
        if (retranslate)
            dialog->retranslate_ui();
        QCoreApplication::sendPostedEvents();
    };
    const bench::Timing cold = bench::median_ms(1, [&] { build(true); });
    const bench::Timing warm = bench::median_ms(rounds, [&] { build(false); });
    const bench::Timing warm_retranslated = bench::median_ms(rounds, [&] { build(true); });
    std::printf("semantic search window, 200 projects, %d rounds\n", rounds);
    std::printf("  cold construction:                 %.2f ms wall, %.2f ms cpu\n", cold.wall, cold.cpu);
    std::printf("  warm construction (median):        %.2f ms wall, %.2f ms cpu\n", warm.wall, warm.cpu);
    std::printf("  warm + extra retranslate (median): %.2f ms wall, %.2f ms cpu\n", warm_retranslated.wall,
                warm_retranslated.cpu);
    return 0;
}
