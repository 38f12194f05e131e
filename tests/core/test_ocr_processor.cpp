/*
 * Tests how the program finds and runs Tesseract, how it remembers Tesseract's answers, and how it
 * decides that a PDF is a scan. make_setup() turns an OcrFixture into a TesseractCommandSetup that
 * searches the fixture's folders. Small shell scripts play the executable, and WarningLog collects
 * what is logged meanwhile. The environment is copied when the set-up is made, so a test has to
 * fill in the fixture's search path first. The scan tests write their own PDFs and ask
 * is_scanned_pdf() about them, once with a shortened time budget for a page.
 */
#include "core/log.h"
#include "core/ocr_core.h"
#include "core/ocr_processor.h"
#include "core/ocr_tesseract_answers.h"
#include "core/ocr_test_support.h"
#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_writer.h"
#include "support/raw_pdf.h"
#include "util/text.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <ctime>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Collects the warnings written while it lives.
struct WarningLog {
    // The sink holds a pointer to this object, so a WarningLog must not be copied or moved while
    // it collects.
    QStringList messages;
    WarningLog()
    {
        logging::set_sink([this](LogLevel level, const QString&, const QString& message, const QString&) {
            // Keeps errors as well as warnings, so a check on the total number of messages covers
            // both.
            if (level >= LogLevel::Warning)
                messages << message;
        });
    }
    // Runs before messages is destroyed, so a late log call cannot write into a list that is gone.
    ~WarningLog() { logging::detach_sink(); }
    QStringList starting_with(const QString& prefix) const
    {
        QStringList out;
        for (const QString& m : messages)
            if (m.startsWith(prefix))
                out << m;
        return out;
    }
};

struct ManualClock {
    // Moves only when a test adds to it, so throttling over many seconds can be checked without
    // waiting.
    qint64 now_ms = 1000000;
};

// A set-up over the fixture's storage root, its manager and environment, and a clock the test
// moves by hand.
std::unique_ptr<TesseractCommandSetup> make_setup(const OcrFixture& f, ManualClock* clock = nullptr,
                                                  const QString& executable_name = TESSERACT_EXECUTABLE_NAME)
{
    TesseractCommandSetup::Options options;
    options.places = TesseractPlaces::from_paths(f.paths, executable_name);
    // Placed inside the fixture, so a Tesseract lying beside the test program cannot be picked up.
    options.places.program_dir = f.dir.filePath(QStringLiteral("bin-of-program"));
    // One manager is made here and returned on each call, so whatever it keeps in memory lasts
    // from one configure() to the next.
    const auto manager = f.manager();
    options.manager = [manager] { return manager; };
    // A copy taken now: changing f.environment after this call has no effect on the set-up.
    const OCRDiscoveryEnvironment env = f.environment;
    options.environment = [env] { return env; };
    // Only the pointer is kept, so the clock has to outlive the set-up. Without a clock the
    // default time source of the options stays in place.
    if (clock)
        options.monotonic_ms = [clock] { return clock->now_ms; };
    return std::make_unique<TesseractCommandSetup>(std::move(options));
}

// Runs the configured command exactly as the set-up would, with its environment, and returns what
// the script printed. The part before the bar is the language folder the child saw, or "unset".
QString child_sees(const TesseractCommandSetup& setup)
{
    const TesseractInvocation invocation = setup.invocation();
    return ocr_install::_run_hidden({invocation.command, QStringLiteral("show")}, {5000, invocation.environment})
        .stdout_text;
}

// Gives 0 when the file cannot be examined. Two equal inodes for one path mean that the file was
// left in place and not replaced by a new one.
ino_t inode(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

qint64 mtime_ns(const QString& path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    // Seconds and nanoseconds are joined into one number: 3 s and 5 ns give 3000000005. As st
    // starts zeroed, a file that cannot be examined gives 0.
    return qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

} // namespace

class TestOcrProcessor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void children_see_the_configured_folder_and_nothing_inherited()
    {
        // Set in the test process itself, so a child that simply inherited its environment would
        // print this folder in the checks below.
        qputenv("TESSDATA_PREFIX", "/inherited/tessdata");
        OcrFixture f;
        const QString runtime = f.managed_runtime(QStringLiteral("op"));
        const QString models = f.model_set(QStringLiteral("op"));
        write_active_record(f.paths.ocr_active_path, f.active_record(runtime, models));
        const auto setup = make_setup(f);
        // Until configure() has run, the command is the bare name.
        QCOMPARE(setup->command(), QStringLiteral("tesseract"));

        setup->configure();
        QCOMPARE(setup->command(), QDir(runtime).filePath(TESSERACT_EXECUTABLE_NAME));
        QCOMPARE(setup->tessdata_dir(), models);
        QCOMPARE(child_sees(*setup), models + QStringLiteral("|1"));

        // reset() drops the language folder but keeps the command, so children run the same
        // executable with the variable unset.
        setup->reset();
        QCOMPARE(child_sees(*setup), QStringLiteral("unset|1"));
        QCOMPARE(setup->command(), QDir(runtime).filePath(TESSERACT_EXECUTABLE_NAME));

        // The remembered command is reused while its file exists, whatever the manager says now.
        setup->configure();
        // Deleting the active record would change what the manager resolves, so the folder can
        // stay the same only if the remembered command is used.
        QFile::remove(f.paths.ocr_active_path);
        setup->configure();
        QCOMPARE(setup->tessdata_dir(), models);
        // The variable belongs to the whole process and would otherwise reach the tests that
        // follow.
        qunsetenv("TESSDATA_PREFIX");
    }

    void command_on_the_search_path_is_used_in_place()
    {
        OcrFixture f;
        const QString bin = f.dir.filePath(QStringLiteral("bin"));
        const QString found = QDir(bin).filePath(TESSERACT_EXECUTABLE_NAME);
        write_script(found, tesseract_script("tesseract 5.3.0"));
        // A model in the storage root must not be handed to a Tesseract found on the search path:
        // tessdata_dir() stays empty and the child sees no folder.
        write_bytes(QDir(f.paths.tessdata_dir).filePath("eng.traineddata"), "legacy model");
        // Has to come before make_setup(), which copies the environment.
        f.environment.path = bin;
        const auto setup = make_setup(f);
        setup->configure();
        QCOMPARE(setup->command(), found);
        QVERIFY(!setup->tessdata_dir());
        QCOMPARE(child_sees(*setup), QStringLiteral("unset|1"));
        // Nothing was copied into the storage root.
        QVERIFY(QDir(f.paths.tesseract_runtime_dir).isEmpty());

        // Nothing found: the previous command stays and the warning lists what was examined.
        OcrFixture none;
        const auto empty = make_setup(none);
        WarningLog log;
        empty->configure();
        QCOMPARE(empty->command(), QStringLiteral("tesseract"));
        const QStringList warnings = log.starting_with(QStringLiteral("Unable to resolve Tesseract command for OCR. Checked candidates: "));
        QCOMPARE(warnings.size(), 1);
        // Takes everything after the first ": " and splits it into candidates, each of which ends
        // in its own tag.
        const QStringList listed = warnings.first().section(QStringLiteral(": "), 1).split(QStringLiteral(" | "));
        QVERIFY(listed.size() >= 4);
        for (const QString& line : listed)
            QVERIFY2(line.endsWith(QStringLiteral(" [missing]")), qPrintable(line));
        QVERIFY(listed.contains(empty->places().legacy_runtime + QStringLiteral(" [missing]")));
    }

    void candidate_list()
    {
        OcrFixture f;
        const auto setup = make_setup(f);
        const auto first_examined = [&](const QString& preferred) {
            QStringList checked;
            setup->resolve_command(preferred, &checked);
            // Cuts the tag off, so "/opt/t/tesseract [missing]" becomes the bare path.
            return checked.first().section(QStringLiteral(" ["), 0, 0);
        };
        const QString legacy = setup->places().legacy_runtime;
        // The flag says whether the preferred command is examined as a candidate itself. The bare
        // name tesseract, with or without .exe and in any letter case, and a blank string are
        // passed over, so the list starts with the legacy runtime. A path or another program name
        // comes first.
        const std::pair<QString, bool> preferred[] = {
            {QStringLiteral("tesseract"), false},         {QStringLiteral("TESSERACT.EXE"), false},
            {QStringLiteral("  "), false},                {QStringLiteral("/opt/t/tesseract"), true},
            {QStringLiteral("C:\\T\\tesseract.exe"), true}, {QStringLiteral("custom.EXE"), true},
        };
        for (const auto& [command, candidate] : preferred)
            QCOMPARE(first_examined(command), candidate ? command : legacy);

        // Paths that differ only in letter case are examined once.
        QStringList checked;
        // Differs from the legacy path in letter case alone. Being preferred it is examined first,
        // and the legacy spelling is then left out as a repeat.
        QString upper = legacy;
        upper.replace(QStringLiteral("tesseract_runtime"), QStringLiteral("TESSERACT_RUNTIME"));
        setup->resolve_command(upper, &checked);
        QCOMPARE(checked.first(), upper + QStringLiteral(" [missing]"));
        QVERIFY(!checked.contains(legacy + QStringLiteral(" [missing]")));
        // A set drops repeated lines, so equal sizes mean that no candidate is listed twice.
        QCOMPARE(checked.size(), QSet<QString>(checked.begin(), checked.end()).size());

        // The first existing candidate wins and ends the list.
        write_script(QDir(f.paths.source_project_root).filePath("data/tesseract_runtime/" + TESSERACT_EXECUTABLE_NAME), "exit 0");
        // The list still holds the lines of the previous search, which would spoil the check of
        // its first entry.
        checked.clear();
        const auto found = setup->resolve_command(std::nullopt, &checked);
        QCOMPARE(found, QDir(f.paths.source_project_root).filePath("data/tesseract_runtime/" + TESSERACT_EXECUTABLE_NAME));
        // The last line is the hit, so nothing after it was examined, while the missing legacy
        // path still leads the list.
        QVERIFY(checked.last().endsWith(QStringLiteral(" [ok]")));
        QVERIFY(checked.first().startsWith(legacy));
    }

    void availability_probe()
    {
        // Only this part needs a real Tesseract; the others run on any machine.
        if (QFileInfo(QStringLiteral("/usr/bin/tesseract")).isExecutable()) {
            OcrFixture debian;
            debian.environment.path = QStringLiteral("/usr/bin");
            QVERIFY(make_setup(debian)->is_available());
        }

        OcrFixture none;
        WarningLog log;
        QVERIFY(!make_setup(none)->is_available());
        QCOMPARE(log.starting_with(QStringLiteral("Tesseract command not found. Checked candidates: ")).size(), 1);

        // Placed where only the command set-up looks, so that the runtime manager's own version
        // runs (10 s each) stay out of the measurement.
        OcrFixture hanging;
        // With exec the sleep takes the place of the shell, so stopping the child stops the sleep
        // itself and no process is left holding its output open.
        write_script(QDir(hanging.paths.source_project_root)
                         .filePath(QStringLiteral("_internal/data/tesseract_runtime/") + TESSERACT_EXECUTABLE_NAME),
                     "exec sleep 60");
        // The elapsed time is checked on both sides: the lower limit shows that the probe really
        // waited for the hanging command, with 100 ms of tolerance, and the upper one leaves 4 s
        // for starting and stopping processes.
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!make_setup(hanging)->is_available());
        // Discovery and the version question share the probe's one bound.
        QVERIFY2(timer.elapsed() >= ocr_install::ProbeBudget::TOTAL_MS - 100
                     && timer.elapsed() < ocr_install::ProbeBudget::TOTAL_MS + 4000,
                 qPrintable(QString::number(timer.elapsed())));
        // A command that exists but does not answer is logged differently from one that was not
        // found, so this warning is counted under its own prefix.
        QCOMPARE(log.starting_with(QStringLiteral("Tesseract availability check failed: ")).size(), 1);
    }

    // A command's version and language listing are asked once while the command and the folder it
    // lists stay as they are; whatever changes either is asked about again.
    void tesseract_answers_are_kept_while_nothing_changes_data()
    {
        QTest::addColumn<QString>("change");
        // These two columns hold the calls expected after the change, on top of the one call of
        // each kind made before it.
        QTest::addColumn<int>("versions");
        QTest::addColumn<int>("listings");
        QTest::newRow("nothing") << "nothing" << 0 << 0;
        // A change in the language folder makes only the listing stale; the version belongs to the
        // executable and is not asked for again.
        QTest::newRow("a model added where it lists") << "model added" << 0 << 1;
        QTest::newRow("a model removed where it lists") << "model removed" << 0 << 1;
        QTest::newRow("another language folder handed over") << "other folder" << 0 << 1;
        // A change to the executable makes both answers stale, since a new program may also list
        // other languages.
        QTest::newRow("the executable touched") << "touched" << 1 << 1;
        QTest::newRow("the executable replaced by a copy") << "replaced" << 1 << 1;
        QTest::newRow("the installer changed something") << "forgotten" << 1 << 1;
        // Two calls of each kind: one that fails and is not kept, and one that succeeds and is.
        QTest::newRow("it failed to answer") << "failing" << 2 << 2;
    }
    void tesseract_answers_are_kept_while_nothing_changes()
    {
        QFETCH(QString, change);
        QFETCH(int, versions);
        QFETCH(int, listings);
        QTemporaryDir dir;
        const QString command = dir.filePath(QStringLiteral("bin/tesseract"));
        const QString models = dir.filePath(QStringLiteral("own_tessdata"));
        // The script adds its first argument to this file on each run, so its lines count the
        // processes really started. It does so before it looks for the failing marker, so failed
        // runs are counted too.
        const QString calls = dir.filePath(QStringLiteral("calls"));
        const QString failing = dir.filePath(QStringLiteral("failing"));
        write_bytes(QDir(models).filePath(QStringLiteral("eng.traineddata")), "eng");
        write_bytes(QDir(models).filePath(QStringLiteral("deu.traineddata")), "deu");
        // Like Tesseract: the listing names the folder it read, its own unless one is handed over.
        write_script(command, "echo \"$1\" >> '" + calls.toUtf8() + "'\n"
                              "[ -f '" + failing.toUtf8() + "' ] && exit 1\n"
                              "d=\"${TESSDATA_PREFIX:-" + models.toUtf8() + "}\"\n"
                              "case \"$1\" in --version) echo 'tesseract 5.3.0';;\n"
                              "--list-langs) echo \"List of available languages in \\\"$d/\\\" (2):\";"
                              " ls \"$d\" | sed -n 's/\\.traineddata$//p';; esac");
        const auto count = [&](const QString& argument) {
            QFile file(calls);
            // Counts whole lines that equal the argument. Before the first run there is no file,
            // which counts as 0.
            return file.open(QIODevice::ReadOnly) ? int(QString::fromUtf8(file.readAll()).split('\n').count(argument)) : 0;
        };
        ocr_install::TesseractAnswers answers;
        const RunOptions options{5000, tesseract_child_environment(std::nullopt)};
        // The copy that ask_both() reads by reference, so one case can hand over another folder
        // from here on.
        RunOptions asked = options;
        const auto ask_both = [&] {
            const CompletedProcess version = answers.version(command, asked);
            const CompletedProcess listing = answers.listing(command, asked);
            return std::pair{version, listing};
        };
        const auto [version, listing] = ask_both();
        QCOMPARE(version.stdout_text.trimmed(), QStringLiteral("tesseract 5.3.0"));
        QCOMPARE(ocr_detail::parse_model_listing(listing.stdout_text), (QStringList{"deu", "eng"}));
        // The first question of each kind starts one process; the totals at the end build on this
        // 1.
        QCOMPARE(count(QStringLiteral("--version")), 1);
        QCOMPARE(count(QStringLiteral("--list-langs")), 1);

        QStringList expected_models{"deu", "eng"};
        if (change == QLatin1String("model added")) {
            write_bytes(QDir(models).filePath(QStringLiteral("fra.traineddata")), "fra");
            expected_models = {"deu", "eng", "fra"};
        } else if (change == QLatin1String("model removed")) {
            QVERIFY(QFile::remove(QDir(models).filePath(QStringLiteral("deu.traineddata"))));
            expected_models = {"eng"};
        } else if (change == QLatin1String("other folder")) {
            const QString other = dir.filePath(QStringLiteral("managed"));
            write_bytes(QDir(other).filePath(QStringLiteral("tur.traineddata")), "tur");
            // The command is the same and only the environment differs, so the stored listing must
            // be tied to the folder it came from.
            asked = {5000, tesseract_child_environment(other)};
            expected_models = {"tur"};
        } else if (change == QLatin1String("touched")) {
            // Only the modification time changes, the content stays as it was.
            set_mtime(command, 60);
        } else if (change == QLatin1String("replaced")) {
            // Same bytes and times under a new inode: a package upgrade that rewrote nothing.
            const qint64 when = mtime_ns(command);
            QVERIFY(QFile::copy(command, command + QStringLiteral(".new")));
            // Access and modification time are both set to the original's modification time, down
            // to the nanosecond, so the time cannot give the replacement away.
            const struct timespec times[2] = {{time_t(when / 1000000000), long(when % 1000000000)},
                                              {time_t(when / 1000000000), long(when % 1000000000)}};
            ::utimensat(AT_FDCWD, QFile::encodeName(command + QStringLiteral(".new")).constData(), times, 0);
            // rename() puts the copy over the command in one step, which leaves the path with a
            // new inode and the same bytes.
            QVERIFY(::rename(QFile::encodeName(command + QStringLiteral(".new")).constData(),
                             QFile::encodeName(command).constData()) == 0);
        } else if (change == QLatin1String("forgotten")) {
            answers.forget();
        } else if (change == QLatin1String("failing")) {
            // A failing answer is never kept: asked again each time, and kept once it answers.
            answers.forget();
            write_bytes(failing, "1");
            QCOMPARE(answers.version(command, asked).exit_code, 1);
            QCOMPARE(answers.listing(command, asked).exit_code, 1);
            // Once the marker is gone the script answers again. The calls of each kind then add up
            // to 1 before, 1 failed and 1 in the first round below.
            QFile::remove(failing);
        }
        // Only the first of the three rounds may start a process; the other two have to be served
        // from the stored answers.
        for (int again = 0; again < 3; ++again) {
            const auto [version_again, listing_again] = ask_both();
            QCOMPARE(version_again.stdout_text.trimmed(), QStringLiteral("tesseract 5.3.0"));
            QCOMPARE(ocr_detail::parse_model_listing(listing_again.stdout_text), expected_models);
        }
        QCOMPARE(count(QStringLiteral("--version")), 1 + versions);
        QCOMPARE(count(QStringLiteral("--list-langs")), 1 + listings);
    }

    void failed_probes_are_throttled_per_kind()
    {
        OcrFixture f;
        const QString bin = f.dir.filePath(QStringLiteral("bin"));
        // Blanks around the message and exit code 2 show how the warning is put together: the text
        // is trimmed and the code given as returncode.
        write_script(QDir(bin).filePath(TESSERACT_EXECUTABLE_NAME), "echo '  broken install  ' >&2; exit 2");
        f.environment.path = bin;
        ManualClock clock;
        const auto setup = make_setup(f, &clock);
        WarningLog log;
        // The ten probes are 1.9 s apart, so the last one comes 17.1 s after the first and still
        // within the 20 s in which the warning is held back.
        for (int i = 0; i < 10; ++i) {
            QVERIFY(!setup->is_available());
            clock.now_ms += 1900;
        }
        const QStringList failed = log.starting_with(QStringLiteral("Tesseract probe failed"));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first(), QStringLiteral("Tesseract probe failed (command=%1, returncode=2, stderr=broken install)")
                                     .arg(QDir(bin).filePath(TESSERACT_EXECUTABLE_NAME)));
        // Another kind is not held back by this one; the same kind is written again after 20 s.
        setup->warn_throttled(QStringLiteral("resolve_tesseract_failed"), QStringLiteral("other kind"));
        // Counts all messages, so it also shows that the ten probes logged nothing besides their
        // one warning.
        QCOMPARE(log.messages.size(), 2);
        // The clock stood 19 s after the first warning and now stands at 39 s, well past the
        // limit.
        clock.now_ms += 20000;
        QVERIFY(!setup->is_available());
        QCOMPARE(log.starting_with(QStringLiteral("Tesseract probe failed")).size(), 2);
    }

    void mirror_of_a_windows_runtime()
    {
        OcrFixture f;
        ManualClock clock;
        // The executable name ending in .exe lets the Windows layout be tested on any system.
        const auto setup = make_setup(f, &clock, QStringLiteral("tesseract.exe"));
        const QString installed = f.dir.filePath(QStringLiteral("Program Files/Tesseract-OCR"));
        write_bytes(QDir(installed).filePath("tesseract.exe"), "exe");
        write_bytes(QDir(installed).filePath("libtesseract-5.dll"), "dll");
        // An upper-case extension, to show that libraries are recognised in either letter case
        // while readme.txt is left behind.
        write_bytes(QDir(installed).filePath("ZLIB1.DLL"), "zlib");
        write_bytes(QDir(installed).filePath("readme.txt"), "not copied");
        write_bytes(QDir(installed).filePath("tessdata/eng.traineddata"), "shipped eng");
        write_bytes(QDir(installed).filePath("tessdata/configs/pdf"), "config");
        // Models come from three places: the installation, the legacy folder and the shipped
        // models. One from each must arrive, and xyz is dropped because it is no supported model.
        write_bytes(QDir(f.paths.tessdata_dir).filePath("tur.traineddata"), "legacy tur");
        write_bytes(QDir(f.paths.tessdata_dir).filePath("xyz.traineddata"), "not a supported model");
        write_bytes(QDir(setup->places().payload_models).filePath("deu.traineddata"), "shipped deu");
        // Gives the library a time other than that of its creation, so the comparison further down
        // can tell a kept time from a new one.
        set_mtime(QDir(installed).filePath("libtesseract-5.dll"), 3600);

        const QString mirror = f.paths.tesseract_runtime_dir;
        const QString command = setup->prepare_mirror(QDir(installed).filePath("tesseract.exe"));
        QCOMPARE(command, QDir(mirror).filePath("tesseract.exe"));
        // Sorting by name puts capital letters first, hence ZLIB1.DLL at the head of the list.
        QCOMPARE(QDir(mirror).entryList(QDir::Files, QDir::Name),
                 (QStringList{"ZLIB1.DLL", "libtesseract-5.dll", "tesseract.exe"}));
        // Models belong in the tessdata folder of the mirror and must not lie beside the
        // executable.
        QCOMPARE(QDir(mirror).entryList({"*.traineddata"}, QDir::Files, QDir::Name), QStringList());
        QCOMPARE(QDir(mirror + "/tessdata").entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
                 (QStringList{"configs", "deu.traineddata", "eng.traineddata", "tur.traineddata"}));
        QVERIFY(QFileInfo::exists(mirror + "/tessdata/configs/pdf"));
        QCOMPARE(mtime_ns(mirror + "/libtesseract-5.dll"), mtime_ns(QDir(installed).filePath("libtesseract-5.dll")));

        // Unchanged sources are not copied again; a changed one is.
        const ino_t before = inode(mirror + "/libtesseract-5.dll");
        const ino_t eng_before = inode(mirror + "/tessdata/eng.traineddata");
        write_bytes(QDir(installed).filePath("tesseract.exe"), "new exe");
        setup->prepare_mirror(QDir(installed).filePath("tesseract.exe"));
        QCOMPARE(inode(mirror + "/libtesseract-5.dll"), before);
        QCOMPARE(inode(mirror + "/tessdata/eng.traineddata"), eng_before);
        // "new exe" has 7 bytes and the first content had 3, so the size proves that the changed
        // file was copied.
        QCOMPARE(QFile(mirror + "/tesseract.exe").size(), qint64(7));

        // The mirror itself and a shipped runtime are used as they are.
        QCOMPARE(setup->prepare_mirror(QDir(mirror).filePath("tesseract.exe")), QDir(mirror).filePath("tesseract.exe"));
        const QString shipped = setup->places().payload_runtime;
        write_bytes(shipped, "shipped exe");
        write_bytes(QFileInfo(shipped).dir().filePath("extra.dll"), "dll");
        QCOMPARE(setup->prepare_mirror(shipped), shipped);
        // The library beside the shipped runtime did not reach the mirror, so returning the path
        // was not preceded by a copy.
        QVERIFY(!QFileInfo::exists(mirror + "/extra.dll"));
    }

    void scanned_pdf_test()
    {
        QTemporaryDir dir;
        // Writes one A4 page for each string; an empty string gives a page without text.
        const auto pdf_with = [&](const QString& name, const QStringList& page_texts) {
            pdf::PdfWriter writer;
            for (int i = 0; i < page_texts.size(); ++i) {
                writer.append_html_page(QString(), QString(), pdf::A4_PAGE_SIZE, QRectF(72, 72, 400, 600));
                if (!page_texts[i].isEmpty())
                    writer.insert_text(i, QPointF(72, 100), page_texts[i], 10, Qt::black);
            }
            const QString path = dir.filePath(name);
            writer.save(path);
            return path;
        };
        // How many characters the PDF layer adds around one line of text (its line breaks).
        const QString probe = pdf_with(QStringLiteral("probe.pdf"), {QString(40, 'a')});
        // Measures the difference between the text put in and the text read back, so the limit can
        // be tested exactly without assuming how the PDF layer ends a line.
        const qsizetype overhead = text::length(pdf::PdfDocument::open(probe).page(0).text()) - 40;
        QVERIFY(overhead >= 0 && overhead < 10);
        // Gives a line that reads back as total characters. With an overhead of 1, line(99) writes
        // 98 letters.
        const auto line = [&](qsizetype total) { return QString(total - overhead, 'x'); };

        write_bytes(dir.filePath(QStringLiteral("broken.pdf")), "%PDF-1.4 this is not a PDF");
        // Builds a file with a small number of real pages whose page tree claims another count.
        const auto lying = [&](const QString& name, int pages, qint64 claimed) {
            write_bytes(dir.filePath(name), test::lying_page_tree_pdf(pages, claimed));
            return dir.filePath(name);
        };
        // Text of 100 characters or more on the first three pages together makes a file no scan:
        // 99 still is one, 100 is not, and three pages of 40 reach 120. Files that cannot be
        // opened count as no scan and raise no error. The two trees with false claims hold so
        // little text that they remain scans.
        const std::pair<QString, bool> cases[] = {
            {pdf_with(QStringLiteral("blank.pdf"), {QString()}), true},
            {pdf_with(QStringLiteral("99.pdf"), {line(99)}), true},
            {pdf_with(QStringLiteral("100.pdf"), {line(100)}), false},
            // Only the first three pages count.
            {pdf_with(QStringLiteral("late.pdf"), {QString(), QString(), QString(), line(200)}), true},
            {pdf_with(QStringLiteral("spread.pdf"), {line(40), line(40), line(40)}), false},
            {dir.filePath(QStringLiteral("broken.pdf")), false},
            {dir.filePath(QStringLiteral("missing.pdf")), false},
            // Trees whose claims do not hold: the pages there ("Page N" each) are what is tested.
            {lying(QStringLiteral("claims_more.pdf"), 2, 150000), true},
            {lying(QStringLiteral("claims_past_int.pdf"), 3, 2147483647), true},
        };
        for (const auto& [path, scanned] : cases)
            QVERIFY2(is_scanned_pdf(path) == scanned, qPrintable(QFileInfo(path).fileName()));

        // A document without pages holds nothing to recognise: never a scan, when the PDF layer
        // can write one.
        try {
            pdf::PdfWriter empty;
            empty.save(dir.filePath(QStringLiteral("empty.pdf")));
            QVERIFY(!is_scanned_pdf(dir.filePath(QStringLiteral("empty.pdf"))));
        } catch (const std::exception&) {
        }
    }

    void a_slow_page_is_only_glanced_at_data()
    {
        QTest::addColumn<int>("megabytes"); // of the form page 2 draws
        QTest::addColumn<QList<QByteArray>>("first_page");
        QTest::addColumn<bool>("scanned");
        const QList<QByteArray> little{"Page one text"};
        // Eight lines of 15 characters make 120, and a line break for each brings the page to 128.
        // That is past the limit of 100, so page 1 alone settles the answer.
        const QList<QByteArray> much(8, "Harbour lantern");
        // Pages of little text whose page 2 cannot be read in a moment: whether page 2 holds text
        // is unknown, and a file that may hold text is never taken for a scan.
        QTest::newRow("page 2 slow, little text") << 64 << little << false;
        QTest::newRow("page 2 slow, page 1 of 128 characters") << 64 << much << false;
        // The same pages read in full: little text, a scan.
        QTest::newRow("page 2 quick, little text") << 0 << little << true;
    }

    // The test whether a file is a scan, asked before the viewer opens it, spends a moment on a
    // page at most: a page 2 that runs past its budget (a large form it draws) costs a fraction
    // of that budget in processor time, and counts as unknown.
    void a_slow_page_is_only_glanced_at()
    {
        QFETCH(int, megabytes);
        QFETCH(QList<QByteArray>, first_page);
        QFETCH(bool, scanned);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("slow_second_page.pdf"));
        write_bytes(path, listed_form_document("Map legend", megabytes, true, first_page));
        // The budget applies beyond this one call, so the usual value is noted first and put back
        // by the guard, even when a failing check leaves the function early.
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        const std::chrono::milliseconds budget(400);
        pdf::set_page_time_budget(budget);
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });

        const auto processor_ms = [] {
            timespec now{};
            // Processor time of this thread alone, so a busy machine does not disturb the
            // measurement. Seconds and nanoseconds become milliseconds: 2 s and 350000000 ns give
            // 2350.
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
        };
        const qint64 before = processor_ms();
        const bool answer = is_scanned_pdf(path);
        const qint64 spent = processor_ms() - before;
        // Reading the whole page takes its whole budget; a moment is a twentieth of it.
        QVERIFY2(spent < budget.count() / 2, qPrintable(QStringLiteral("%1 ms of processor time").arg(spent)));
        QCOMPARE(answer, scanned);
    }
};

// Runs with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestOcrProcessor)
#include "test_ocr_processor.moc"
