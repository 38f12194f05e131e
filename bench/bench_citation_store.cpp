// Time of storing one copied passage as a citation (store_citation_copy on the calling thread, as
// the citation store's worker runs it), in a small project and in a project of real size.
//
//   bench_citation_store [--rounds N] [--root FOLDER]
//     --root uses the storage root in FOLDER when it has a database (bench_real_window's, say), else
//     makes one there and keeps it; without it a temporary root is made and removed.
//
// The root it makes (not timed) has the shape of bench_real_window's: a project of 1,000 sources and
// 20,000 citations resolved by a full pass (the workspace fixture: half the citations spread over
// nine tenths of the sources, half on a few popular ones, so about 900 sources are cited), 199 more
// projects, and a small project of 30 sources and 60 citations. In a given root the largest and the
// smallest project with citations are taken (the one project, where only one has citations).
//
// For each project two kinds of copy, `rounds` (21) times each: (a) of a source the project cites
// already, (b) of a linked source it does not cite yet. Each stored citation is removed again
// (untimed) before the next round, so every round starts from the same project. Reports the
// median and the slowest wall time and the median CPU time of the calling thread.
// Builds with: cmake --build build --target bench_citation_store

#include "bench_timing.h"
#include "fixtures/responsiveness_fixture.h"
#include "fixtures/workspace_fixture.h"

#include "core/citation_resolver.h"
#include "core/clipboard_citation.h"
#include "core/i18n.h"
#include "core/page_locator.h"
#include "database/db_manager.h"

#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace velmoran;
namespace fixture = velmoran::test::responsiveness;

namespace {

struct Project {
    qint64 id = 0;
    qint64 citations = 0;
    qint64 cited_sources = 0;
};

void make_root()
{
    DatabaseManager::initialize_schema();
    test::make_workspace_project(
        {.name = QStringLiteral("Harbour"), .sources = 1000, .unindexed_share = 1.0, .citations = 20000});
    fixture::make_projects(199);
    test::make_workspace_project(
        {.name = QStringLiteral("Quay"), .sources = 30, .unindexed_share = 1.0, .citations = 60});
}

// The projects with citations, the largest first.
std::vector<Project> cited_projects()
{
    std::vector<Project> projects;
    for (const Row& row :
         DatabaseManager::connect()
             ->execute(QStringLiteral("SELECT ps.project_id, COUNT(*), COUNT(DISTINCT ps.source_id) FROM citations c "
                                      "JOIN project_sources ps ON ps.id = c.project_source_id "
                                      "GROUP BY ps.project_id ORDER BY COUNT(*) DESC"))
             .fetchall())
        projects.push_back({row.value(0).toLongLong(), row.value(1).toLongLong(), row.value(2).toLongLong()});
    return projects;
}

// A linked source with a year (every style's metadata gate lets it through), cited or not yet.
std::optional<qint64> pick_source(qint64 project, bool cited)
{
    const QString sql = QStringLiteral(
                            "SELECT ps.source_id FROM project_sources ps JOIN sources s ON s.id = ps.source_id "
                            "WHERE ps.project_id = ? AND s.year IS NOT NULL AND s.year <> 0 AND s.title <> '' AND "
                            "%1 EXISTS (SELECT 1 FROM citations c WHERE c.project_source_id = ps.id) "
                            "ORDER BY ps.id LIMIT 1")
                            .arg(cited ? QString() : QStringLiteral("NOT"));
    const std::optional<Row> row = DatabaseManager::connect()->execute(sql, {project}).fetchone();
    if (!row)
        return std::nullopt;
    return row->value(0).toLongLong();
}

struct Figures {
    double median_ms = 0.0;
    double slowest_ms = 0.0;
    double cpu_ms = 0.0;
};

std::optional<Figures> time_copies(qint64 project, qint64 source, int rounds)
{
    const auto db = DatabaseManager::connect();
    const PendingCitationCopy pending{QStringLiteral("The harbour ledgers record a steady growth of trade."), 11,
                                      source, project, false, QString()};
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        const double cpu_start = bench::thread_cpu_ms();
        timer.start();
        const StoredCitationCopy stored = store_citation_copy(db, pending, LocatorInput(12));
        walls.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpus.push_back(bench::thread_cpu_ms() - cpu_start);
        if (stored.outcome != StoredCitationCopy::Outcome::Stored)
            return std::nullopt;
        ProjectCitationResolver::remove_citation(project, stored.citation_id, db, true);
    }
    return Figures{bench::median(walls), *std::max_element(walls.begin(), walls.end()), bench::median(cpus)};
}

} // namespace

int main(int argc, char** argv)
{
    // The fixture draws its PDFs with Qt's fonts.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int rounds = 21;
    QString root_folder;
    const QStringList arguments = app.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QStringLiteral("--rounds"))
            rounds = std::max(1, arguments[i + 1].toInt());
        else if (arguments[i] == QStringLiteral("--root"))
            root_folder = QDir(arguments[i + 1]).absolutePath();
    }

    QTemporaryDir temporary;
    const QString root = root_folder.isEmpty() ? temporary.path() : root_folder;
    QDir().mkpath(root);
    qputenv("VELMORAN_HOME", root.toLocal8Bit());
    I18n::instance().load(QStringLiteral("en"));
    DatabaseManager::initialize_schema();
    if (cited_projects().empty()) {
        std::printf("making the storage root in %s\n", qPrintable(root));
        std::fflush(stdout);
        make_root();
    }

    std::vector<Project> projects = cited_projects();
    if (projects.empty()) {
        std::fprintf(stderr, "no project with citations in %s\n", qPrintable(root));
        return 1;
    }
    std::vector<std::pair<const char*, Project>> chosen{{"large", projects.front()}};
    if (projects.size() > 1)
        chosen.insert(chosen.begin(), {"small", projects.back()});
    for (const auto& [name, project] : chosen) {
        for (const bool cited : {true, false}) {
            const char* kind = cited ? "(a) source cited before" : "(b) source not cited yet";
            const std::optional<qint64> source = pick_source(project.id, cited);
            if (!source) {
                std::printf("%s project (%lld citations, %lld cited sources), %s: no such source\n", name,
                            project.citations, project.cited_sources, kind);
                continue;
            }
            const std::optional<Figures> figures = time_copies(project.id, *source, rounds);
            if (!figures) {
                std::printf("%s project, %s: the copy was not stored\n", name, kind);
                continue;
            }
            std::printf("%s project (%lld citations, %lld cited sources), %s: median %.2f ms, slowest %.2f ms, "
                        "CPU median %.2f ms over %d rounds\n",
                        name, project.citations, project.cited_sources, kind, figures->median_ms,
                        figures->slowest_ms, figures->cpu_ms, rounds);
            std::fflush(stdout);
        }
    }
    DatabaseManager::close();
    return 0;
}
