// Time of one keystroke in the citation history's search field: the filter over the loaded rows
// and the rebuild of every card it keeps, until the panel has laid them out.
//
//   bench_citation_history [rounds]
//
// Stores 500 citations of one APA 7 project (25 sources, passages of about 40 words), shows the
// panel at 420 x 900 on the offscreen platform, times one reload (every card built), then
// `rounds` (30) keystrokes of three kinds: the next letter of a term every row holds (500 rows
// before and after), the next letter of a term 20 rows hold, and a term every row holds typed
// over one that matched nothing (500 cards shown again). Each sample ends after the event loop
// has run once, so hiding, showing and laying out the cards count. Reports the median, the 95th
// percentile and the slowest keystroke.

#include "core/i18n.h"
#include "database/db_manager.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/search_field.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmoran;

namespace {

struct Timing {
    double median_ms = 0.0;
    double p95_ms = 0.0;
    double max_ms = 0.0;
    int cards = 0;
};

qint64 make_project()
{
    DatabaseManager::initialize_schema();
    const auto db = DatabaseManager::connect();
    const qint64 project = db->execute(QStringLiteral("INSERT INTO projects (name, citation_format, project_language) "
                                                      "VALUES ('Bench', 'APA7', 'en')"))
                               .lastrowid();
    QList<qint64> links;
    for (int s = 0; s < 25; ++s) {
        const qint64 source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title, authors, year) "
                                                         "VALUES (?, 'book', ?, '[]', 2020)"),
                                          {QStringLiteral("/library/s%1.pdf").arg(s),
                                           QStringLiteral("Économie des ports du Nord, volume %1").arg(s)})
                                  .lastrowid();
        links << db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                             {project, source})
                     .lastrowid();
    }
    QList<QVariantList> rows;
    for (int i = 0; i < 500; ++i) {
        QString passage = QStringLiteral("Passage %1: the harbour ledgers record a steady growth of trade along the "
                                         "northern coast, with tolls, quay fees and warehouse rents rising each year "
                                         "while the merchants' guild kept its own accounts of every cargo.")
                              .arg(i);
        if (i % 25 == 0)
            passage += QStringLiteral(" Rare marker.");
        rows << QVariantList{links[i % links.size()], passage, QStringLiteral("(Author, 2020, p. %1)").arg(i), i + 1};
    }
    db->executemany(QStringLiteral("INSERT INTO citations (project_source_id, copied_text, apa7_inline, page_number) "
                                   "VALUES (?, ?, ?, ?)"),
                    rows);
    db->commit();
    return project;
}

Timing time_keystrokes(CitationHistoryPanel& panel, const QString& before, const QString& term, int rounds)
{
    std::vector<double> samples;
    Timing timing;
    for (int round = 0; round < rounds; ++round) {
        panel.search_field->setText(before);
        QCoreApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        panel.search_field->setText(term);
        QCoreApplication::processEvents();
        samples.push_back(timer.nsecsElapsed() / 1e6);
        timing.cards = static_cast<int>(panel.cards().size());
    }
    std::sort(samples.begin(), samples.end());
    timing.median_ms = samples[samples.size() / 2];
    timing.p95_ms = samples[samples.size() * 95 / 100];
    timing.max_ms = samples.back();
    return timing;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("VELMORAN_HOME", home.path().toLocal8Bit());
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
    I18n::instance().load(QStringLiteral("en"));
    ThemeManager::apply_theme(app);

    ProjectRecord project;
    project.id = make_project();
    project.citation_format = QStringLiteral("APA7");
    project.project_language = QStringLiteral("en");
    CitationHistoryPanel panel;
    panel.resize(420, 900);
    panel.show();
    panel.set_project(project);
    QCoreApplication::processEvents();

    // The first filter after a load builds every card it shows.
    QElapsedTimer first;
    first.start();
    panel.refresh_history();
    QCoreApplication::processEvents();
    const double first_ms = first.nsecsElapsed() / 1e6;

    const Timing all = time_keystrokes(panel, QStringLiteral("harbou"), QStringLiteral("harbour"), rounds);
    const Timing few = time_keystrokes(panel, QStringLiteral("rare marke"), QStringLiteral("rare marker"), rounds);
    const Timing from_none = time_keystrokes(panel, QStringLiteral("zzz-nothing"), QStringLiteral("harbour"), rounds);
    std::printf("reload building %d cards: %.1f ms\n", static_cast<int>(panel._citations.size()), first_ms);
    std::printf("keystroke keeping %d rows: median %.1f ms, p95 %.1f ms, max %.1f ms\n", all.cards, all.median_ms,
                all.p95_ms, all.max_ms);
    std::printf("keystroke keeping %d rows: median %.1f ms, p95 %.1f ms, max %.1f ms\n", few.cards, few.median_ms,
                few.p95_ms, few.max_ms);
    std::printf("keystroke from no rows to %d rows: median %.1f ms, p95 %.1f ms, max %.1f ms\n", from_none.cards,
                from_none.median_ms, from_none.p95_ms, from_none.max_ms);
    DatabaseManager::close();
    return 0;
}
