/*
 * Checks the OCR install dialog from its idle layout to a finished installation, with the models
 * served by a loopback HTTPS server in the test process. Each case builds a Setup, adjusts its
 * search path or download speed, and gives the dialog the manager made from it. The dialog checks
 * the installed state in the background, so a case waits for checking() to turn false before it
 * reads the status. Runs go through a worker that comes and goes asynchronously, hence the polling
 * with long timeouts. The expected texts are partly literal English, so the English table has to
 * be loaded first.
 */
#include "core/i18n.h"
#include "core/ocr_install_manager.h"
#include "../core/ocr_test_support.h"
#include "support/https_test_server.h"
#include "ui/components/ocr_install_dialog.h"

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QtTest>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Looks the key up in the table loaded now, so an expected text follows a rewording; the literal
// strings elsewhere pin the English wording itself.
QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

const QString DEBIAN_TESSDATA = QStringLiteral("/usr/share/tesseract-ocr/5/tessdata");

// A file that can't be opened gives empty bytes, not a failure. A model missing from the Debian
// folder would therefore be served and listed with size 0.
QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Storage and a loopback server with the nine models (Debian's files under every code); a
// trickle interval makes the downloads slow enough to watch and cancel.
struct Setup {
    // The server's handlers keep a pointer to this Setup, so it has to stay where it was built:
    // copying or moving it would leave them reading the old object.
    OcrFixture fixture;
    HttpsTestServer server;
    // Read again for each request, so a test may set it after construction. At 40 ms per piece of
    // 65536 bytes a download runs at no more than about 1.6 MB per second.
    std::chrono::milliseconds interval{0};

    // The default path lets the system's tesseract be found. Passing nullopt gives no search path
    // at all, which the cases that expect nothing installed rely on.
    explicit Setup(std::optional<QString> search_path = QStringLiteral("/usr/bin"))
    {
        fixture.environment.path = search_path;
        fixture.manifest.model_specs = Json::object();
        // Codes in this map borrow another language's file: "fra" is served deu.traineddata under
        // its own name. A code that is absent falls back to itself, so "eng" reads
        // eng.traineddata.
        static const QMap<QString, QString> copies = {{"chi_sim", "eng"}, {"fra", "deu"}, {"jpn", "eng"},
                                                      {"rus", "deu"},     {"spa", "eng"}};
        for (const QString& code : OCRInstallManifest::pinned().model_codes()) {
            const QByteArray bytes =
                file_bytes(QDir(DEBIAN_TESSDATA).filePath(copies.value(code, code) + ".traineddata"));
            const QByteArray path = "/" + code.toUtf8();
            // The bytes are captured by value because the handler runs long after this loop
            // iteration has ended.
            server.route(path, [this, bytes](const TestRequest&) {
                TestResponse response = TestResponse::text(bytes);
                response.piece_size = 65536;
                response.piece_interval = interval;
                return response;
            });
            // Size and hash are computed from the bytes really served. The pinned values would not
            // fit the borrowed files, and the download would then fail its verification.
            fixture.manifest.model_specs[code.toStdString()] = {
                {"filename", (code + ".traineddata").toStdString()},
                {"size", bytes.size()},
                {"sha256", sha256_hex(bytes).toStdString()},
                {"urls", Json::array({server.url(QString::fromUtf8(path)).toStdString()})}};
        }
        // The installer entry has no URLs, so nothing can be fetched for it. Its size of 1 agrees
        // with the hash of the single byte "x".
        fixture.manifest.tesseract_installer = {
            {"filename", "setup.exe"}, {"size", 1}, {"sha256", sha256_hex("x").toStdString()}, {"urls", Json::array()}};
    }

    // Tests change the environment, such as the search path, before they call this, so that the
    // manager is built from the final values.
    std::shared_ptr<OCRInstallManager> manager() const
    {
        auto manager = fixture.manager();
        manager->set_https_client_options({server.ca_file()});
        // Reports 1 << 40 bytes, that is 1 TiB, so the outcome does not depend on how full the
        // machine's disk is.
        manager->set_free_space_reader([](const QString&) { return std::optional<qint64>(qint64(1) << 40); });
        return manager;
    }
};

void save_shot(QWidget* widget, const QString& name)
{
    // Without the variable nothing is written. The result of save() is dropped, so a picture that
    // can't be stored does not fail a test.
    const QString folder = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    widget->grab().save(QDir(folder).filePath(name));
}

} // namespace

class TestOcrInstallDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Skipping here skips every case in the class, since QtTest runs no test function after a skip
    // in initTestCase.
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        if (!QFileInfo(QStringLiteral("/usr/bin/tesseract")).isExecutable())
            QSKIP("Debian's tesseract is needed");
    }

    void idle_layout_texts_and_sizes()
    {
        Setup s(std::nullopt);
        OCRInstallDialog dialog(nullptr, s.manager());
        // The state check is still pending when the constructor returns; the status line and the
        // primary button's text are only settled after it.
        QTRY_VERIFY(!dialog.checking());
        QCOMPARE(dialog.objectName(), QStringLiteral("ocrInstallDialog"));
        QCOMPARE(dialog.property("windowPlacementKey").toString(), QStringLiteral("ocr_component"));
        QVERIFY(dialog.findChild<QScrollArea*>(QStringLiteral("ocrInstallScrollArea")));
        QCOMPARE(dialog.footer()->objectName(), QStringLiteral("ocrInstallFooter"));
        QCOMPARE(dialog.progress_bar()->objectName(), QStringLiteral("ocrInstallProgress"));
        QCOMPARE(dialog.minimumWidth(), 420);
        QCOMPARE(dialog.windowTitle(), t("ocr_install_title"));
        QCOMPARE(dialog.status_label()->text(), QStringLiteral("Language models installed: 0 of 9"));
        QCOMPARE(dialog.primary_button()->text(), t("ocr_install_button"));
        QVERIFY(dialog.primary_button()->property("primary").toBool());
        QVERIFY(dialog.cancel_button()->property("secondary").toBool());
        // With neither flag set, Return pressed in the dialog triggers none of these buttons, so
        // an installation can't start by accident.
        for (QPushButton* button : {dialog.primary_button(), dialog.system_update_button(), dialog.cancel_button()}) {
            QVERIFY(button->minimumHeight() >= 38);
            QVERIFY(!button->autoDefault() && !button->isDefault());
        }
        // Footer: two buttons, one spacing, the margins; the window at least 250 taller.
        const int footer = dialog.footer()->height();
        // With both buttons at 38 this gives 38 + 38 + 8 + 14 + 24 = 122. The hidden system update
        // button must take no room. The minimum height is then max(400, 372) = 400, and the footer
        // term only wins once the footer exceeds 150. Both are measured before show(), because
        // showing lowers the minimum.
        const int expected = std::max(38, dialog.primary_button()->sizeHint().height())
                             + std::max(38, dialog.cancel_button()->sizeHint().height()) + 8 + 14 + 24;
        QCOMPARE(footer, expected);
        QCOMPARE(dialog.minimumHeight(), std::max(400, footer + 250));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Shown, the minimum height relaxes to what the screen fit allows.
        QCOMPARE(dialog.minimumHeight(), 360);
        QVERIFY(dialog.primary_button()->isVisible());
        QVERIFY(!dialog.system_update_button()->isVisible());
        QVERIFY(!dialog.progress_bar()->isVisible());
        QVERIFY(!dialog.progress_label()->isVisible());
        save_shot(&dialog, QStringLiteral("ocr_install_idle.png"));

        // The cancel button closes an idle dialog.
        dialog.cancel_button()->click();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    void conflict_on_linux_needs_the_system_package()
    {
        Setup s(std::nullopt);
        const QString bin = s.fixture.dir.filePath(QStringLiteral("bin"));
        // The script stands in for an outdated engine: it answers whatever it is asked with
        // version 4.1.1, and its folder is the whole search path.
        write_script(QDir(bin).filePath(QStringLiteral("tesseract")), "echo 'tesseract 4.1.1'");
        s.fixture.environment.path = bin;
        OCRInstallDialog dialog(nullptr, s.manager());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.checking(), 20000);
        QVERIFY(dialog.status().state == OCRInstallState::CONFLICT);
        // Both values go into one arg() call, so a percent sign in the path is not taken for a
        // placeholder by a second pass.
        QCOMPARE(dialog.status_label()->text(),
                 QStringLiteral("An older Tesseract was found: %1\n%2")
                     .arg(QDir(bin).filePath(QStringLiteral("tesseract")), t("ocr_install_conflict_system_package")));
        // The label carries a path from the file system, which has to appear literally and not be
        // read as markup.
        QCOMPARE(dialog.status_label()->textFormat(), Qt::PlainText);
        QCOMPARE(dialog.primary_button()->text(), t("ocr_install_separate"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(!dialog.primary_button()->isEnabled());
        QVERIFY(!dialog.system_update_button()->isVisible());
        // The refusal sits in start_install() too, not just in the disabled button: a direct call
        // returns false and creates no worker.
        QVERIFY(!dialog.start_install());
        QVERIFY(!dialog.worker());
        save_shot(&dialog, QStringLiteral("ocr_install_conflict.png"));
    }

    void the_check_runs_off_the_gui_thread()
    {
        // A tesseract that answers only when the test says so.
        Setup s(std::nullopt);
        const QString bin = s.fixture.dir.filePath(QStringLiteral("bin"));
        const QString flag = s.fixture.dir.filePath(QStringLiteral("answer"));
        // The script loops until the flag file exists, which keeps the check running for as long
        // as the test needs it.
        write_script(QDir(bin).filePath(QStringLiteral("tesseract")),
                     "while [ ! -e '" + flag.toUtf8() + "' ]; do sleep 0.02; done\necho 'tesseract 4.1.1'");
        s.fixture.environment.path = bin;
        OCRInstallDialog dialog(nullptr, s.manager());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Events are processed here while the check hangs. If the check ran on this thread, it
        // would wait for a flag that this same thread writes only further down.
        QTest::qWait(50);
        // The dialog is there and says it is checking; nothing can be started meanwhile.
        QVERIFY(dialog.checking());
        QCOMPARE(dialog.status_label()->text(), t("checking"));
        QVERIFY(!dialog.primary_button()->isEnabled());
        // A refresh asked for meanwhile waits for the check that runs.
        dialog.refresh_status();
        write_bytes(flag, "1");
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.checking(), 20000);
        QVERIFY(dialog.status().state == OCRInstallState::CONFLICT);
        QVERIFY(dialog.status_label()->text().startsWith(QStringLiteral("An older Tesseract was found")));
    }

    void progress_lines_and_results()
    {
        Setup s(std::nullopt);
        OCRInstallDialog dialog(nullptr, s.manager());
        QTRY_VERIFY(!dialog.checking());
        struct Case {
            QString stage;
            qint64 current, total;
            QString detail;
            QString text, percent;
        };
        // Exact halves round to the even number: 1/8 is 12.5 and gives 12%, 5/8 is 62.5 and gives
        // 62%, but 3/8 is 37.5 and gives 38%. Byte figures appear for a download total of 1000 but
        // not for 9. 21381872 / 1048576 is 20.39, shown as 20.4 MB. A current value above the
        // total is cut to it, and a total of 0 leaves the percentage empty.
        const std::vector<Case> cases = {
            {"extracting", 1, 8, "a", "Extracting\na", "12%"},
            {"extracting", 5, 8, "", "Extracting", "62%"},
            {"downloading", 3, 9, "eng.traineddata", "Downloading\neng.traineddata", "33%"},
            {"extracting", 3, 8, "Step", "Extracting\nStep", "38%"},
            {"downloading", 1536, 21381872, "eng.traineddata", "Downloading\neng.traineddata", "0%   1.5 KB / 20.4 MB"},
            {"downloading", 99999999, 1000, "x", "Downloading\nx", "100%   1000.0 B / 1000.0 B"},
            {"verifying", 0, 0, "", "Verifying", ""},
        };
        for (const Case& c : cases) {
            dialog._update_progress(c.stage, c.current, c.total, c.detail);
            QCOMPARE(dialog.progress_label()->text(), c.text);
            QCOMPARE(dialog.percent_label()->text(), c.percent);
        }
        // Holds because the case with total 0 comes last: a Qt progress bar with minimum and
        // maximum both 0 shows a busy state. Reordering the cases would break this check.
        QCOMPARE(dialog.progress_bar()->maximum(), 0);
        // Negative counts are raised to 0, and GB is the largest unit, so 5 TiB reads 5120.0 GB.
        // The cast comes before the shift because 5 << 40 does not fit an int.
        QCOMPARE(OCRInstallDialog::_human_bytes(-5), QStringLiteral("0.0 B"));
        QCOMPARE(OCRInstallDialog::_human_bytes(qint64(5) << 40), QStringLiteral("5120.0 GB"));

        // A result left at its defaults counts as a failure, and its empty error is replaced by
        // the "Unknown error" text.
        OCRInstallResult failed;
        dialog._handle_completed(failed);
        QCOMPARE(dialog.progress_label()->text(), QStringLiteral("The installation failed: Unknown error"));
        QCOMPARE(dialog.percent_label()->text(), QStringLiteral("0%"));
        failed.error = QStringLiteral("<b>Not enough disk space</b>");
        dialog._handle_completed(failed);
        QCOMPARE(dialog.progress_label()->text(), QStringLiteral("The installation failed: <b>Not enough disk space</b>"));
        QCOMPARE(dialog.progress_label()->textFormat(), Qt::PlainText);
    }

    // Follows one run through the shared dialog: start, second caller, close, reopen, cancel, and
    // back to idle.
    void running_cancel_close_and_the_shared_instance()
    {
        Setup s;
        s.interval = std::chrono::milliseconds(40);
        // Registered before the first get_ocr_install_dialog(), so that the shared dialog works
        // with this manager and the loopback server.
        set_ocr_install_manager(s.manager());
        OCRInstallDialog* dialog = get_ocr_install_dialog();
        QCOMPARE(get_ocr_install_dialog(), dialog);
        dialog->show();
        QVERIFY(dialog->start_install());
        // A true result from start_install() only means that the request was taken; the worker may
        // appear later.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->worker(), 20000);
        QVERIFY(!dialog->primary_button()->isVisible());
        QVERIFY(dialog->progress_bar()->isVisible());
        // The separator occurs only in the byte figures, so a model download is really under way
        // before the test closes or cancels anything.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->percent_label()->text().contains(QStringLiteral(" / ")), 20000);
        save_shot(dialog, QStringLiteral("ocr_install_running.png"));

        // A second caller gets the same dialog, still running, and cannot start another run.
        QCOMPARE(get_ocr_install_dialog(true), dialog);
        QVERIFY(dialog->worker());
        QVERIFY(!dialog->start_install());
        // Closing while it runs only hides it.
        dialog->close();
        QVERIFY(!dialog->isVisible());
        QVERIFY(dialog->worker());
        // Shown again because isVisible() is false for every child of a hidden window, which would
        // defeat the check of the primary button below.
        dialog->show();

        // Cancelling is a request: the text changes and the button locks at once, while the worker
        // ends in its own time. Afterwards the same button closes the idle dialog again.
        dialog->cancel_button()->click();
        QCOMPARE(dialog->progress_label()->text(), t("ocr_install_cancelling"));
        QVERIFY(!dialog->cancel_button()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->worker(), 20000);
        QCOMPARE(dialog->progress_label()->text(), t("ocr_install_cancelled"));
        QCOMPARE(dialog->progress_bar()->value(), 0);
        QCOMPARE(dialog->percent_label()->text(), QStringLiteral("0%"));
        QVERIFY(dialog->primary_button()->isVisible() && dialog->primary_button()->isEnabled());
        QVERIFY(dialog->cancel_button()->isEnabled());
        dialog->cancel_button()->click();
        QVERIFY(!dialog->isVisible());
        // Deleted by hand while the Setup behind its manager still exists, and before the shared
        // manager is reset for later cases.
        delete dialog;
        reset_ocr_install_manager();
    }

    void separate_installation_from_the_dialog()
    {
        Setup s;
        OCRInstallDialog dialog(nullptr, s.manager());
        QSignalSpy installed(&dialog, &OCRInstallDialog::installed);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.show();
        QVERIFY(dialog.start_install());
        // A fast run could finish between two polls and never be seen as a worker, so a stored
        // result counts as started too.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.worker() || dialog.last_result(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.worker(), 120000);
        QVERIFY2(dialog.last_result() && dialog.last_result()->success,
                 qPrintable(dialog.progress_label()->text()));
        QCOMPARE(installed.count(), 1);
        QVERIFY(dialog.install_succeeded());
        QCOMPARE(dialog.percent_label()->text(), QStringLiteral("100%"));
        // Acceptance may follow the installed signal with a delay. The count of installed is
        // compared again afterwards to show that closing does not emit it a second time.
        QTRY_COMPARE(accepted.count(), 1);
        QCOMPARE(installed.count(), 1);
        // Probes afresh instead of reading the dialog's stored status, so the files on disk have
        // to bear out the success.
        QVERIFY(dialog.manager()->probe().state == OCRInstallState::COMPATIBLE_EXTERNAL);
    }
};

QTEST_MAIN(TestOcrInstallDialog)
#include "test_ocr_install_dialog.moc"
