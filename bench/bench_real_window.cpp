// The longest stalls of the real program, started as a user starts it, while its main window does
// the heavy actions of a large storage root. Where bench_responsiveness drives the widgets in its
// own process on the offscreen platform, this one runs build/bin/velmoran on a real X server
// (Xvfb at 1920x1080 with openbox) and reads the stalls from the program itself.
//
//   bench_real_window [--runs N] [--root FOLDER] [--screen WxH] [--shots FOLDER] [--build FOLDER]
//     --build runs bin/velmoran and bench/libvelmoran_real_window_hook.so of another build tree;
//     --root keeps the generated storage root in FOLDER and reuses it when it is there;
//     --screen sets the X screen's size (1920x1080); --shots saves the main window with the
//     search results and with the citation history in front, in the first run.
//
// The storage root is made once (not timed): 1,000 sources and 20,000 resolved citations made
// with the workspace fixture, 199 more projects, and three real PDFs linked to three of the
// sources and indexed:
//   - the memoir class's manual, a TeX-made book of 615 pages whose objects lie in object streams
//     (Debian's texlive-latex-recommended-doc);
//   - two 5,000-page documents, each made of a real paper with printed page numbers, "BibTeXing"
//     (16 pages) and "Designing BibTeX Styles" (10 pages, both Debian's texlive-base), its pages
//     repeated by mutool merge (Debian's mupdf-tools) with each repeat a copy of its own, so that
//     the file has the objects of 5,000 real pages. The second is for the copy made a second
//     after opening, on a document whose page-number vote nothing has read yet.
// Each source records its file's fingerprint, as an import does.
// Each run starts a fresh copy of the root, with the project open at start, and the library
// real_window_hook (loaded with LD_PRELOAD; it is no part of the program) reports the heartbeat's
// gaps over 50 ms and carries out the script below. One line per action and run:
//   <action>: longest gap <N> ms[, page known in <P> ms][, answered in <M> ms]
// A copy's page is known when the page-number answer is there and the copy goes to be stored; it
// is answered when it is stored (the toast) or its page is asked for.
// An action's gaps are those that end between its start and the end of the settling after it.
// Needs Xvfb and openbox on PATH; builds with: cmake --build build --target bench_real_window

#include "fixtures/responsiveness_fixture.h"
#include "fixtures/workspace_fixture.h"

#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/search_engine.h"
#include "database/db_manager.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

using namespace velmoran;
namespace fixture = velmoran::test::responsiveness;

namespace {

struct Made {
    qint64 project = 0;
    qint64 manual = 0;      // the 615-page manual's source
    qint64 long_pdf = 0;    // the 5,000-page document's
    qint64 long_second = 0; // the other paper's
};

const QString MANUAL = QStringLiteral("/usr/share/doc/texlive-doc/latex/memoir/memman.pdf");
const QString PAPER = QStringLiteral("/usr/share/doc/texlive-doc/bibtex/base/btxdoc.pdf");
const QString SECOND_PAPER = QStringLiteral("/usr/share/doc/texlive-doc/bibtex/base/btxhak.pdf");
constexpr int LONG_PAGES = 5000;

// The paper's pages repeated to `pages`, each repeat its own copy of the paper's objects.
bool make_long_pdf(const QString& out, int pages, const QString& paper)
{
    QProcess count;
    count.start(QStringLiteral("mutool"), {QStringLiteral("info"), paper});
    if (!count.waitForFinished(60000))
        return false;
    const QRegularExpression pages_line(QStringLiteral("^Pages: (\\d+)"), QRegularExpression::MultilineOption);
    const int paper_pages = pages_line.match(QString::fromUtf8(count.readAllStandardOutput())).captured(1).toInt();
    if (paper_pages <= 0)
        return false;
    QStringList arguments{QStringLiteral("merge"), QStringLiteral("-o"), out};
    for (int made = 0; made < pages; made += paper_pages)
        arguments << paper << QStringLiteral("1-%1").arg(std::min(paper_pages, pages - made));
    QProcess merge;
    merge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    merge.start(QStringLiteral("mutool"), arguments);
    return merge.waitForFinished(600000) && merge.exitStatus() == QProcess::NormalExit && merge.exitCode() == 0;
}

std::optional<Made> make_root(const QString& root)
{
    const QString files = root + QStringLiteral("/files");
    QDir().mkpath(files);
    const QString manual = files + QStringLiteral("/memman.pdf");
    const QString long_pdf = files + QStringLiteral("/btxdoc_5000.pdf");
    const QString long_second = files + QStringLiteral("/btxhak_5000.pdf");
    if (!QFile::copy(MANUAL, manual)) {
        std::fprintf(stderr, "needs %s: install the Debian package texlive-latex-recommended-doc\n", qPrintable(MANUAL));
        return std::nullopt;
    }
    for (const QString& paper : {PAPER, SECOND_PAPER}) {
        if (!QFileInfo::exists(paper)) {
            std::fprintf(stderr, "needs %s: install the Debian package texlive-base\n", qPrintable(paper));
            return std::nullopt;
        }
    }
    if (!make_long_pdf(long_pdf, LONG_PAGES, PAPER) || !make_long_pdf(long_second, LONG_PAGES, SECOND_PAPER)) {
        std::fprintf(stderr, "mutool merge could not make the 5,000-page PDF: install the Debian package mupdf-tools\n");
        return std::nullopt;
    }

    qputenv("VELMORAN_HOME", root.toLocal8Bit());
    DatabaseManager::initialize_schema();
    I18n::instance().load(QStringLiteral("en"));
    Made made;
    const test::WorkspaceFixture workspace = test::make_workspace_project(
        {.name = QStringLiteral("Harbour"), .sources = 1000, .unindexed_share = 0.0, .citations = 20000});
    made.project = workspace.project_id;
    fixture::make_projects(199);
    made.manual = workspace.source_ids.at(0);
    made.long_pdf = workspace.source_ids.at(1);
    made.long_second = workspace.source_ids.at(2);
    const auto db = DatabaseManager::connect();
    for (const auto& [path, source] : {std::pair{manual, made.manual}, std::pair{long_pdf, made.long_pdf},
                                       std::pair{long_second, made.long_second}})
        db->execute(QStringLiteral("UPDATE sources SET file_path = ?, file_hash = ? WHERE id = ?"),
                    {path, LibraryManager::_compute_md5(path), source});
    db->commit();
    for (int i = 0; i < 3; ++i)
        SearchEngine::index_source(workspace.source_ids.at(i), workspace.link_ids.at(i));
    SettingsRecord settings = load_settings();
    settings["onboarding_done"] = true;
    settings["language"] = "en";
    settings["active_project_id"] = made.project;
    save_settings(settings);
    DatabaseManager::close();
    return made;
}

bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A display number no server holds.
int free_display()
{
    for (int display = 91; display < 200; ++display) {
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(display))
            && !QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)))
            return display;
    }
    return -1;
}

struct Step {
    QString command;
    QString action; // the figure it counts for; empty for none
    int settle_ms = 0;
    bool answered = false; // report the command's own time as well
};

struct Figure {
    double longest_gap = 0.0;
    std::optional<double> answered_ms;
    std::optional<double> page_ms; // a copy's printed page known, before it is stored
};

class Program {
public:
    Program(const QString& binary, const QString& hook, const QString& root, int display)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));
        environment.insert(QStringLiteral("VELMORAN_HOME"), root);
        environment.insert(QStringLiteral("LD_PRELOAD"), hook);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
        environment.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _process.setStandardErrorFile(root + QStringLiteral("/program_stderr.txt"));
        _process.start(binary, {});
    }
    ~Program()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(10000);
        }
    }

    // The next "@bench" line, or none when the program ended or `limit_ms` passed.
    std::optional<QString> line(int limit_ms)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            while (_process.canReadLine()) {
                const QString text = QString::fromUtf8(_process.readLine()).trimmed();
                if (text.startsWith(QLatin1String("@bench ")))
                    return text.mid(7);
            }
            if (_process.state() == QProcess::NotRunning || clock.elapsed() > limit_ms)
                return std::nullopt;
            _process.waitForReadyRead(200);
        }
    }

    void send(const QString& command) { _process.write((command + QLatin1Char('\n')).toUtf8()); }

    // Sends the command and reads until it is done; the gaps seen meanwhile are kept.
    std::optional<std::pair<double, double>> command(const QString& command, int limit_ms = 300000)
    {
        send(command);
        const QString verb = command.section(QLatin1Char(' '), 0, 0);
        for (;;) {
            const std::optional<QString> next = line(limit_ms);
            if (!next)
                return std::nullopt;
            const QStringList parts = next->split(QLatin1Char(' '));
            if (parts.value(0) == QLatin1String("gap")) {
                gaps.emplace_back(parts.value(1).toDouble(), parts.value(2).toDouble());
            } else if (parts.value(0) == QLatin1String("done") && parts.value(1) == verb) {
                last_detail = parts.mid(4).join(QLatin1Char(' '));
                return std::make_pair(parts.value(2).toDouble(), parts.value(3).toDouble());
            } else if (parts.value(0) == QLatin1String("unknown")) {
                return std::nullopt;
            }
        }
    }

    std::vector<std::pair<double, double>> gaps; // (length, end)
    QString last_detail;

private:
    QProcess _process;
};

QString g_screen = QStringLiteral("1920x1080");
QString g_shots;

std::map<QString, Figure> one_run(const QString& binary, const QString& hook, const QString& root, const Made& made,
                                  bool shots)
{
    std::map<QString, Figure> figures;
    const int display = free_display();
    QProcess xvfb;
    xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(display), QStringLiteral("-screen"), QStringLiteral("0"),
                                        g_screen + QStringLiteral("x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QElapsedTimer wait;
    wait.start();
    while (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)) && wait.elapsed() < 20000)
        QThread::msleep(50);
    QProcess openbox;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));
    openbox.setProcessEnvironment(environment);
    openbox.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    openbox.setStandardOutputFile(QProcess::nullDevice());
    openbox.start(QStringLiteral("openbox"), {});
    QThread::msleep(800);

    // Passages as a reader copies them: the manual's page 3 (the 41st), the paper's page 2.
    const QString from_manual = QStringLiteral("These options, except for extrafontsizes, are mutually exclusive.");
    const QString from_paper = QStringLiteral("and also between the corresponding standard styles");
    const QString from_second_paper = QStringLiteral("This programming language has ten commands, described in the next");
    std::vector<Step> script = {
        {QStringLiteral("ready"), {}, 0},
        // The history tab in front, as a user who copies keeps it.
        {QStringLiteral("history"), {}, 0},
        {QStringLiteral("settle 3000"), {}, 0},
        {QStringLiteral("type harbour"), QStringLiteral("typing keys"), 0},
        {QStringLiteral("results harbour"), QStringLiteral("search results arriving"), 3000},
        {QStringLiteral("open %1 40").arg(made.manual), QStringLiteral("open 615-page PDF"), 2000},
        {QStringLiteral("copy 40 %1").arg(from_manual), QStringLiteral("copy, viewer in front"), 3000},
        {QStringLiteral("close"), QStringLiteral("close 615-page PDF"), 1500},
        // The copy as soon as the pages show, then one a second after the other file showed.
        {QStringLiteral("open %1 1").arg(made.long_pdf), QStringLiteral("open 5,000-page PDF"), 0},
        {QStringLiteral("copy 1 %1").arg(from_paper), QStringLiteral("first copy at once, 5,000-page PDF"), 3000, true},
        {QStringLiteral("close"), QStringLiteral("close 5,000-page PDF"), 1500},
        {QStringLiteral("open %1 1").arg(made.long_second), QStringLiteral("open 5,000-page PDF"), 1000},
        {QStringLiteral("copy 1 %1").arg(from_second_paper), QStringLiteral("first copy 1 s after opening, 5,000-page PDF"), 3000,
         true},
        {QStringLiteral("close"), QStringLiteral("close 5,000-page PDF"), 1500},
    };
    if (shots) {
        const QString size = g_screen;
        script.insert(script.begin() + 5, {QStringLiteral("shot %1/search_results_%2.png").arg(g_shots, size), {}, 0});
        script.push_back({QStringLiteral("history"), {}, 1000});
        script.push_back({QStringLiteral("shot %1/history_%2.png").arg(g_shots, size), {}, 0});
    }
    {
        Program program(binary, hook, root, display);
        if (!program.line(120000)) {
            std::fprintf(stderr, "the program did not start (see %s/program_stderr.txt)\n", qPrintable(root));
        } else {
            for (const Step& step : script) {
                const auto times = program.command(step.command);
                if (!times) {
                    std::fprintf(stderr, "no answer to '%s'\n", qPrintable(step.command));
                    break;
                }
                const QString detail = program.last_detail;
                double end = times->second;
                if (step.settle_ms > 0) {
                    const auto settled = program.command(QStringLiteral("settle %1").arg(step.settle_ms));
                    if (settled)
                        end = settled->second;
                }
                if (step.action.isEmpty())
                    continue;
                Figure& figure = figures[step.action];
                for (const auto& [length, at] : program.gaps) {
                    if (at >= times->first && at <= end)
                        figure.longest_gap = std::max(figure.longest_gap, length);
                }
                // An action done twice in a run counts its slower time.
                if (step.answered) {
                    figure.answered_ms = std::max(figure.answered_ms.value_or(0.0), times->second - times->first);
                    const QRegularExpression page_after(QStringLiteral("page after ([0-9.]+)"));
                    if (const QRegularExpressionMatch m = page_after.match(detail); m.hasMatch())
                        figure.page_ms = std::max(figure.page_ms.value_or(0.0), m.captured(1).toDouble());
                }
                if (!detail.isEmpty() && step.command.startsWith(QLatin1String("copy")))
                    std::fprintf(stderr, "  %s: %s\n", qPrintable(step.action), qPrintable(detail));
            }
            program.send(QStringLiteral("quit"));
            program.line(10000);
        }
    }
    openbox.kill();
    openbox.waitForFinished(5000);
    xvfb.terminate();
    if (!xvfb.waitForFinished(5000)) {
        xvfb.kill();
        xvfb.waitForFinished(5000);
    }
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    QString kept_root;
    QString other_build;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--root" && i + 1 < argc)
            kept_root = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--build" && i + 1 < argc)
            other_build = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--screen" && i + 1 < argc)
            g_screen = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--shots" && i + 1 < argc)
            g_shots = QFileInfo(QString::fromLocal8Bit(argv[++i])).absoluteFilePath();
    }
    // The generator needs fonts and a toolkit, not a screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString here = QFileInfo(QString::fromLocal8Bit(argv[0])).absolutePath();
    const QString build = other_build.isEmpty() ? QFileInfo(here).absolutePath() : QFileInfo(other_build).absoluteFilePath();
    const QString binary = build + QStringLiteral("/bin/velmoran");
    const QString hook = build + QStringLiteral("/bench/libvelmoran_real_window_hook.so");
    if (!QFileInfo::exists(binary) || !QFileInfo::exists(hook)) {
        std::fprintf(stderr, "needs %s and %s\n", qPrintable(binary), qPrintable(hook));
        return 2;
    }

    QTemporaryDir scratch;
    const QString made_root = kept_root.isEmpty() ? scratch.path() + QStringLiteral("/template") : kept_root;
    Made made;
    // A root kept from a version of this bench with other files is made anew.
    const QString ids_file = made_root + QStringLiteral("/bench_ids_two_papers.txt");
    if (QFile ids(ids_file); ids.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> values = ids.readAll().split(' ');
        made = {values.value(0).toLongLong(), values.value(1).toLongLong(), values.value(2).toLongLong(),
                values.value(3).toLongLong()};
    } else {
        if (QDir(made_root).exists() && !QDir(made_root).isEmpty()) {
            std::fprintf(stderr, "%s holds something else than this bench's root: give an empty or new folder\n",
                         qPrintable(made_root));
            return 2;
        }
        QDir().mkpath(made_root);
        QElapsedTimer clock;
        clock.start();
        const std::optional<Made> fresh = make_root(made_root);
        if (!fresh)
            return 2;
        made = *fresh;
        QFile out(ids_file);
        if (out.open(QIODevice::WriteOnly))
            out.write(QStringLiteral("%1 %2 %3 %4").arg(made.project).arg(made.manual).arg(made.long_pdf).arg(made.long_second).toUtf8());
        std::fprintf(stderr, "storage root made in %.0f s\n", double(clock.elapsed()) / 1000.0);
    }

    std::map<QString, std::vector<Figure>> all;
    std::vector<QString> order;
    for (int r = 0; r < runs; ++r) {
        const QString root = scratch.path() + QStringLiteral("/run%1").arg(r);
        QDir(root).removeRecursively();
        if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), made_root, root})) {
            std::fprintf(stderr, "cannot copy the storage root\n");
            return 1;
        }
        const std::map<QString, Figure> figures = one_run(binary, hook, root, made, r == 0 && !g_shots.isEmpty());
        std::printf("run %d\n", r + 1);
        for (const auto& [action, figure] : figures) {
            if (std::find(order.begin(), order.end(), action) == order.end())
                order.push_back(action);
            all[action].push_back(figure);
            std::printf("%s: longest gap %.0f ms", qPrintable(action), figure.longest_gap);
            if (figure.page_ms)
                std::printf(", page known in %.0f ms", *figure.page_ms);
            if (figure.answered_ms)
                std::printf(", answered in %.0f ms", *figure.answered_ms);
            std::printf("\n");
        }
        std::fflush(stdout);
        QDir(root).removeRecursively();
    }
    return 0;
}
