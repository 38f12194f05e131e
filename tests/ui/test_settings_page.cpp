/*
 * Drives a real settings page through its widgets and internal methods and checks what it shows,
 * stores, deletes and signals. Before each test the semantic and OCR installers the page probes
 * are replaced, and the language is put back to English; files in the temporary storage stay from
 * test to test. Status tests either let the page's background probe finish or hand results
 * straight to the method that applies them, after that probe has ended so that it cannot overwrite
 * them. Message boxes are answered by a script that has to exist before the click that opens them.
 */
#include "ui/pages/settings_page.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/ocr_install_manager.h"
#include "support/temp_storage.h"
#include "ui/components/ocr_install_dialog.h"
#include "ui/components/semantic_model_manager_dialog.h"
#include "ui/external_links.h"
#include "ui/theme.h"
#include "settings_page_support.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include "app_info.h"
#include <QBoxLayout>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>

#include <cmath>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>

using namespace velmoran;
using velmoran::test::BoxScript;

namespace {

// Makes a file of an exact size, so that the sizes the page reports can be predicted. QVERIFY
// returns from this helper alone: after a failed open the calling test runs on, though it is
// already marked as failed.
void write_bytes(const QString& path, qint64 size)
{
    // Opening a file for writing does not create its directories, and the cache or model directory
    // may not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(size, 'x'));
}

void save_shot(QWidget* widget, const QString& name)
{
    const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    widget->grab().save(QDir(dir).filePath(name));
}

// A semantic installer with a fixed answer; it counts its probes and can hold them until released.
struct SemanticProbe {
    std::vector<SemanticModelStatus> statuses;
    // Shared pointers, because copies of this struct and the managers built from it must see the
    // same counter and flag as the test, also from a probe thread. The counter is atomic for the
    // same reason.
    std::shared_ptr<std::atomic<int>> probes = std::make_shared<std::atomic<int>>(0);
    // While this is true a probe does not return. A test that sets it has to clear it again, or
    // the page's refresh never ends.
    std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);

    SettingsPage::SemanticManagerFactory factory() const
    {
        struct Manager : SemanticInstallManager {
            std::vector<SemanticModelStatus> answer;
            std::shared_ptr<std::atomic<int>> probes;
            std::shared_ptr<std::atomic<bool>> hold;
            std::vector<SemanticModelStatus> probe_all() const override
            {
                // Counted before the wait, so a probe that is being held is already in the number.
                ++*probes;
                while (hold->load())
                    QThread::msleep(5);
                return answer;
            }
        };
        // The whole struct is copied into the factory. Statuses changed afterwards do not reach
        // it, while the counter and the flag still do, since the copy shares them.
        return [*this] {
            auto manager = std::make_unique<Manager>();
            manager->answer = statuses;
            manager->probes = probes;
            manager->hold = hold;
            return manager;
        };
    }
};

// Sets just the two values the status line is tested with; the rest of the status keeps its
// defaults.
SemanticModelStatus model(SemanticInstallState state, qint64 bytes)
{
    SemanticModelStatus status;
    status.state = state;
    status.installed_bytes = bytes;
    return status;
}

// OCR discovery that sees no Tesseract anywhere, so the probe answers from the storage root only.
std::shared_ptr<OCRInstallManager> isolated_ocr_manager()
{
    return std::make_shared<OCRInstallManager>(std::nullopt, std::nullopt, [] {
        OCRDiscoveryEnvironment environment;
        environment.path = QString();
        return environment;
    });
}

} // namespace

// Qt Test runs initTestCase once, init before every test function and data row, and the other
// private slots as tests in the order they are declared. That makes init the place for state that
// no test may inherit.
class TestSettingsPage : public QObject {
    Q_OBJECT

    SemanticProbe _semantic;
    // The page's time in seconds. It moves only when a test adds to it, so the reuse period can be
    // crossed without waiting. It is not reset between tests; only differences matter.
    double _clock = 1000.0;

    void wait_for_status(SettingsPage& page)
    {
        // Keeps processing events while it polls, so a result posted from the probe thread can
        // reach the page. A plain sleep here would block that delivery.
        QTRY_VERIFY(!page._status_refresh_running);
    }

private Q_SLOTS:
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        // Replaces the clock for every page built later. The lambda reads this object's member, so
        // the test object has to outlive those pages; it lives in main until the run is over.
        SettingsPage::monotonic_seconds() = [this] { return _clock; };
    }

    void init()
    {
        // A fresh struct has its own counter and flag, so a late probe from an earlier test cannot
        // change the counts of this one. It must come before factory(), which copies what it
        // finds.
        _semantic = SemanticProbe{};
        SettingsPage::semantic_manager_factory() = _semantic.factory();
        set_ocr_install_manager(isolated_ocr_manager());
        // The stored language and the loaded translations are separate states, and tests change
        // both, so both are reset.
        update_settings([](SettingsRecord& s) { s["language"] = "en"; });
        I18n::instance().load(QStringLiteral("en"));
    }

    void responsive_rows_follow_the_available_width()
    {
        struct Case {
            int available;
            bool rows_stacked;
            bool ocr_vertical;
            bool links_vertical;
        };
        // The widths sit on the boundaries: at 619 the rows and the OCR buttons stack, at 620 they
        // do not. The links turn vertical later, still side by side at 619 and stacked at 499.
        // Going from 499 up to 620 also proves that a stacked layout opens out again.
        const Case cases[] = {{619, true, true, false}, {499, true, true, true}, {620, false, false, false},
                              {900, false, false, false}};
        SettingsPage page;
        // Before the page has a size nothing moves.
        for (SettingsRow* row : page._rows)
            QVERIFY(!row->compact());
        page.resize(1000, 4000);
        page.show();
        for (const Case& c : cases) {
            // The available width is the viewport's width less 80, so for 619 the page is made 699
            // wide. The next line waits until the resize has reached the viewport.
            page.resize(c.available + 80, 4000);
            QTRY_COMPARE(page.scroll_area->viewport()->width() - 80, c.available);
            // Called directly, so the checks below do not depend on when the page schedules its
            // own update.
            page._update_responsive_rows();
            for (SettingsRow* row : page._rows)
                QCOMPARE(row->compact(), c.rows_stacked);
            QCOMPARE(page.ocr_button_layout->direction() == QBoxLayout::TopToBottom, c.ocr_vertical);
            QCOMPARE(page.settings_link_layout->direction() == QBoxLayout::TopToBottom, c.links_vertical);
        }
        // The about buttons keep their fixed sizes in every layout.
        const QList<QPair<QPushButton*, int>> widths = {{page.check_updates_button, 248}, {page.rate_store_button, 248},
                                                        {page.reset_all_button, 248},     {page.website_button, 120},
                                                        {page.donate_button, 120},        {page.x_button, 132}};
        for (const auto& [button, width] : widths)
            QCOMPARE(button->size(), QSize(width, 36));
    }

    // Every text on the page's white cards, help and status lines included, reads at 4.5:1.
    void texts_on_the_cards_reach_body_contrast()
    {
        // Relative luminance of a colour, from 0 for black to 1 for white. Each channel is first
        // turned from its gamma-encoded value into linear light, then weighted by how bright the
        // eye sees it.
        const auto luminance = [](const QColor& color) {
            const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
        };
        SettingsPage page;
        page.resize(1000, 1600);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The status lines get their final texts from the probe, so they are measured after it.
        wait_for_status(page);
        int checked = 0;
        for (QLabel* label : page.findChildren<QLabel*>()) {
            // Blank labels and labels that show a picture have no text colour to judge.
            if (label->text().trimmed().isEmpty() || !label->pixmap().isNull())
                continue;
            // Applies the style sheet now. A label that is still hidden may not have been
            // polished, and its palette would then hold the default colour and not the one from
            // the theme.
            label->ensurePolished();
            const QColor text = label->palette().color(QPalette::WindowText);
            // The background is taken as white, with a luminance of 1. The ratio reaches 4.5 when
            // the text's luminance is at most about 0.183: the grey #767676 has about 0.181 and
            // gives 4.54.
            const double contrast = (1.0 + 0.05) / (luminance(text) + 0.05);
            QVERIFY2(contrast >= 4.5, qPrintable(QStringLiteral("%1 \"%2\": %3 at %4:1")
                                                     .arg(label->objectName(), label->text(), text.name())
                                                     .arg(contrast, 0, 'f', 2)));
            ++checked;
        }
        // Keeps the test from passing when the loop has skipped nearly everything.
        QVERIFY(checked > 5);
    }

    void the_second_update_after_a_show_lays_out()
    {
        SettingsPage page;
        // 560 less 80 leaves 480, well under the 620 at which rows stop stacking. The update
        // method is not called here: the page has to stack its rows by itself after being shown.
        page.resize(560, 4000);
        page.show();
        // The layout settles on the next turn of the event loop.
        QTRY_VERIFY(page._rows.first()->compact());
    }

    void choosing_a_language_stores_only_the_language()
    {
        SettingsPage page;
        // Both busy states are on before the language changes. The new texts on the two buttons
        // must then be the busy ones in German, not the idle ones.
        page.set_update_check_busy(true);
        page._cache_cleanup_running = true;
        // Another writer stores a value after the page loaded its copy.
        update_settings([](SettingsRecord& s) { s["update_last_check_at"] = "2026-12-14T10:00:00Z"; });
        // Moving the selector is what triggers the change, as a user's choice would. The entry is
        // found by its language code, so the order of the list does not matter.
        page.language_selector->setCurrentIndex(page.language_selector->findData(QStringLiteral("de")));
        // Read afresh from the store. Had the page saved its whole loaded copy, the timestamp
        // written above would be missing or old here.
        const SettingsRecord stored = load_settings();
        QCOMPARE(QString::fromStdString(stored["language"].get<std::string>()), QStringLiteral("de"));
        QCOMPARE(QString::fromStdString(stored["update_last_check_at"].get<std::string>()),
                 QStringLiteral("2026-12-14T10:00:00Z"));
        QCOMPARE(I18n::instance().current_language(), QStringLiteral("de"));
        const I18n& i18n = I18n::instance();
        QCOMPARE(page._row_labels.value(QStringLiteral("reset_all_data"))->text(), i18n.t(QStringLiteral("reset_all_data")));
        // Literal German words, so the check cannot pass merely because the label and the lookup
        // both stayed in English.
        QCOMPARE(page._row_labels.value(QStringLiteral("language"))->text(), QStringLiteral("Sprache"));
        QCOMPARE(page.about_title->text(), QStringLiteral("ÜBER"));
        QCOMPARE(page.storage_section_title->text(), QStringLiteral("SPEICHER"));
        QCOMPARE(page.clear_cache_button->text(), i18n.t(QStringLiteral("clearing_cache")));
        QCOMPARE(page.check_updates_button->text(), i18n.t(QStringLiteral("checking_for_updates")));
        QVERIFY(!page.check_updates_button->isEnabled());
        // Leaving the busy state has to bring back the idle text in the language chosen meanwhile,
        // and enable the button again.
        page.set_update_check_busy(false);
        QCOMPARE(page.check_updates_button->text(), i18n.t(QStringLiteral("check_for_updates")));
        QVERIFY(page.check_updates_button->isEnabled());
    }

    void a_stored_language_outside_the_eight_changes_nothing()
    {
        update_settings([](SettingsRecord& s) { s["language"] = "pt"; });
        // The raw bytes are compared, so an added key or a changed layout of the file would show
        // as well as a changed language. Neither building the page nor refreshing it may write.
        QFile file(get_paths().settings_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        SettingsPage page;
        // With no entry for the stored code the selector stands on its first one, and getting
        // there must not count as a choice that is saved.
        QCOMPARE(page.language_selector->currentIndex(), 0);
        page.refresh();
        QCOMPARE(page.language_selector->currentIndex(), 0);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }

    // The store is a Windows shop; elsewhere its row is not offered.
    void the_store_row_shows_only_on_windows()
    {
        SettingsPage page;
        page.show();
        // A child of a window that was never shown is not visible either, so without this the
        // check for the hidden row would pass for the wrong reason.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
#ifdef Q_OS_WIN
        QVERIFY(page.rate_store_button->isVisible());
#else
        QVERIFY(!page.rate_store_button->isVisible());
#endif
    }

    void links_open_through_the_link_rule()
    {
        QList<QUrl> opened;
        // Collects the addresses in place of a browser. Returning true reports the link as opened.
        const LinkHandler previous = set_link_handler([&opened](const QUrl& url) {
            opened << url;
            return true;
        });
        SettingsPage page;
        // click() also works on a hidden button, so this runs on platforms where the store row is
        // not shown.
        page.rate_store_button->click();
        page.website_button->click();
        // Restored before the checks, because a failed check returns at once and would leave a
        // handler that refers to the local list.
        set_link_handler(previous);
        // The store's own scheme never reaches the desktop; its web page does.
        QCOMPARE(opened.size(), 2);
        QCOMPARE(opened.first().scheme(), QStringLiteral("https"));
        QVERIFY(opened.first().toString().endsWith(QStringLiteral("9N0000000000")));
    }

    // Without a browser the buttons did nothing visible: a box now says so and shows the address,
    // which its button copies.
    void a_link_no_browser_takes_shows_its_address_data()
    {
        // Qt Test reads the rows from the function with the _data suffix and runs the test of the
        // same name once for each, with init before each run.
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("address");
        QTest::newRow("website") << "website" << QString::fromUtf8(app_info::PUBLISHER_WEBSITE);
        QTest::newRow("donate") << "donate" << QString::fromUtf8(app_info::DONATE_URL);
    }

    void a_link_no_browser_takes_shows_its_address()
    {
        QFETCH(QString, button);
        QFETCH(QString, address);
        // Returning false stands for a desktop that could not open the link, which is what makes
        // the page show its box.
        const LinkHandler previous = set_link_handler([](const QUrl&) { return false; });
        SettingsPage page;
        page.show();
        (button == QLatin1String("website") ? page.website_button : page.donate_button)->click();
        set_link_handler(previous);
        // The box is looked up right after click() returned, so it must be open without blocking
        // the caller and must be a child of the page.
        QMessageBox* box = page.findChild<QMessageBox*>(QStringLiteral("linkOpenFailedBox"));
        QVERIFY(box);
        QTRY_VERIFY(box->isVisible());
        QCOMPARE(box->text(), I18n::instance().t(QStringLiteral("link_open_failed")));
        QCOMPARE(box->informativeText(), address);
        // The button is found by its translated text, since the box may hold others.
        QAbstractButton* copy = nullptr;
        for (QAbstractButton* candidate : box->buttons())
            if (candidate->text() == I18n::instance().t(QStringLiteral("copy_address")))
                copy = candidate;
        QVERIFY(copy);
        copy->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), address);
        // The box has to be deleted, not just hidden, or closed boxes would pile up under the
        // page. Deletion may need a turn of the event loop, hence the waiting check.
        QTRY_VERIFY(!page.findChild<QMessageBox*>(QStringLiteral("linkOpenFailedBox")));
    }

    void status_probes_are_reused_for_twenty_seconds()
    {
        // Set before the page exists, so the first probe is sure to be still running when the
        // requests below arrive.
        _semantic.hold->store(true);
        SettingsPage page;
        page.refresh();
        // A first visit says that it is still looking.
        const QString checking = I18n::instance().t(QStringLiteral("checking_for_updates"));
        QCOMPARE(page.ocr_status_value->text(), checking);
        QCOMPARE(page.semantic_status_value->text(), checking);
        // Forced requests during the probe collapse into one more probe.
        page.request_component_status_refresh(true);
        page.request_component_status_refresh(true);
        _semantic.hold->store(false);
        // One probe was held and the two forced requests add one more between them: two in all,
        // not three.
        QTRY_COMPARE(_semantic.probes->load(), 2);
        wait_for_status(page);
        // Gives a wrongly queued third probe the time to start before the threads are counted.
        QTest::qWait(50);
        QCOMPARE(page._status_threads_started, 2);

        // The clock has not moved since the last probe, so these unforced refreshes reuse its
        // answer. Adding 21 seconds below takes it past the limit, and the same call starts the
        // third thread.
        page.refresh();
        page.refresh();
        QCOMPARE(page._status_threads_started, 2);
        _clock += 21;
        page.refresh();
        QCOMPARE(page._status_threads_started, 3);
        wait_for_status(page);

        // The install dialog's report forces a probe within the twenty seconds.
        page._handle_ocr_install_clicked(false);
        QVERIFY(page._ocr_component_dialog);
        QSignalSpy availability(&page, &SettingsPage::ocr_state_changed);
        Q_EMIT page._ocr_component_dialog->installed();
        QCOMPARE(page._status_threads_started, 4);
        // Resolving the runtime may run it: the answer comes from a thread of its own.
        QCOMPARE(availability.size(), 0);
        // Waits up to 20 seconds instead of the usual five, since resolving a runtime may mean
        // starting a program. The answer is false because the isolated manager finds none.
        QTRY_COMPARE_WITH_TIMEOUT(availability.size(), 1, 20000);
        QCOMPARE(availability.first().first().toBool(), false);
        wait_for_status(page);
        page._ocr_component_dialog->close();
    }

    void status_lines()
    {
        const I18n& i18n = I18n::instance();
        SettingsPage page;
        page.show();
        // Feeds a result to the page as a probe would, under the current generation so that it is
        // not dropped as outdated.
        auto apply = [&page](const OcrComponentPayload& ocr, const SemanticComponentPayload& semantic) {
            page._apply_component_status(page._status_generation, QVariant::fromValue(ocr), QVariant::fromValue(semantic));
        };
        // The page's own probe has to be finished first; its result would otherwise land on top of
        // the ones fed in below.
        wait_for_status(page);

        // A failed probe without an error text.
        apply(OcrComponentPayload{std::nullopt, 0, false, QString()}, SemanticComponentPayload{{}, 0, QStringLiteral("boom")});
        QCOMPARE(page.ocr_status_value->text(), i18n.t(QStringLiteral("unknown")));
        // isHidden() tells whether the widget itself was hidden, whatever its parents do, so these
        // checks do not depend on the page being on screen.
        QVERIFY(page.ocr_error_value->isHidden());
        QVERIFY(!page.ocr_install_button->isHidden());
        QVERIFY(page.ocr_repair_button->isHidden());
        QVERIFY(page.ocr_remove_button->isHidden());
        QCOMPARE(page.semantic_status_value->text(), i18n.t(QStringLiteral("unknown")));

        // A system-wide Tesseract with language data that Velmoran installed.
        OCRInstallStatus status;
        status.state = OCRInstallState::COMPATIBLE_EXTERNAL;
        status.runtime = OCRRuntimeSelection{QStringLiteral("/usr/bin/tesseract"), QStringLiteral("/td"),
                                             QStringLiteral("5.3.0"), QStringLiteral("external")};
        status.installed_models = 9;
        status.downloads_verifiable = true;
        status.last_error = QStringLiteral("Checksum <b>mismatch</b>");
        // 1073741824 bytes must read as 1.0 GB and 3 * 1048576 as 3 MB. One of the two models is
        // ready, hence "1 of 2". The third OCR value is true only here, and with it the remove
        // button appears.
        apply(OcrComponentPayload{status, 1073741824, true, QString()},
              SemanticComponentPayload{{model(SemanticInstallState::READY, 1048576 * 3),
                                        model(SemanticInstallState::MISSING, 0)},
                                       1048576 * 3,
                                       QString()});
        const QString ready = page.ocr_status_value->text();
        QVERIFY2(ready.contains(QStringLiteral("5.3.0")) && ready.contains(i18n.t(QStringLiteral("ocr_runtime_source_external")))
                     && ready.contains(QStringLiteral("1.0 GB")) && ready.contains(QStringLiteral("9")),
                 qPrintable(ready));
        QVERIFY(page.ocr_install_button->isHidden());
        QVERIFY(!page.ocr_repair_button->isHidden());
        QVERIFY(!page.ocr_remove_button->isHidden());
        QVERIFY(!page.ocr_error_value->isHidden());
        // The error may contain markup characters. As plain text the tags are shown as they are
        // instead of being rendered.
        QCOMPARE(page.ocr_error_value->textFormat(), Qt::PlainText);
        QVERIFY(page.ocr_error_value->text().contains(QStringLiteral("<b>mismatch</b>")));
        const QString semantic = page.semantic_status_value->text();
        QVERIFY2(semantic.startsWith(QStringLiteral("1 of 2")) && semantic.contains(QStringLiteral("3 MB")),
                 qPrintable(semantic));

        // Nothing resolves: conflict or missing, with the repair button only for an interrupted install.
        status.runtime.reset();
        status.last_error.reset();
        status.state = OCRInstallState::CONFLICT;
        apply(OcrComponentPayload{status, 0, false, QString()}, SemanticComponentPayload{});
        QCOMPARE(page.ocr_status_value->text(), i18n.t(QStringLiteral("ocr_settings_conflict")));
        status.state = OCRInstallState::REPAIR_REQUIRED;
        status.installed_models = 2;
        apply(OcrComponentPayload{status, 0, false, QString()}, SemanticComponentPayload{});
        QVERIFY(page.ocr_status_value->text().contains(QStringLiteral("2 of 9")));
        QVERIFY(!page.ocr_install_button->isHidden());
        QVERIFY(!page.ocr_repair_button->isHidden());
        QVERIFY(page.ocr_remove_button->isHidden());
        QVERIFY(page.ocr_error_value->isHidden());

        // A result of an older request changes nothing.
        page._apply_component_status(page._status_generation - 1, QVariant::fromValue(OcrComponentPayload{}),
                                     QVariant::fromValue(SemanticComponentPayload{}));
        QVERIFY(page.ocr_status_value->text().contains(QStringLiteral("2 of 9")));

        // Downloads that cannot be verified: the system's Tesseract and its language packs are what
        // serves OCR, languages come from the system's packages, and nothing is offered that
        // would only fail.
        OCRInstallStatus system;
        system.state = OCRInstallState::COMPATIBLE_EXTERNAL;
        system.external_candidate = QStringLiteral("/usr/bin/tesseract");
        system.external_version = QStringLiteral("5.3.0");
        // Deliberately out of order: the line must list them sorted, as "deu, eng, osd, tur".
        system.external_models = {QStringLiteral("osd"), QStringLiteral("eng"), QStringLiteral("tur"), QStringLiteral("deu")};
        // The second pass changes only the state and leaves the external path, version and
        // languages filled in. The list must vanish all the same, so the state decides and not the
        // leftover fields.
        for (const bool with_system : {true, false}) {
            if (!with_system)
                system.state = OCRInstallState::MISSING;
            apply(OcrComponentPayload{system, 0, false, QString()}, SemanticComponentPayload{});
            const QString text = page.ocr_status_value->text();
            QVERIFY2(text.contains(QStringLiteral("tesseract-ocr-<code>")), qPrintable(text));
            QCOMPARE(text.contains(QStringLiteral("deu, eng, osd, tur")), with_system);
            QVERIFY(!text.contains(QStringLiteral("0 of 9")));
            QVERIFY(page.ocr_install_button->isHidden());
            QVERIFY(page.ocr_repair_button->isHidden());
        }
    }

    void byte_counts()
    {
        // Whole megabytes are rounded to the nearest: 524287 is just under half of 1048576 and
        // gives 0, while 1572864 is 1.5 MB and gives 2. The unit changes at exactly 1073741824
        // bytes, so one byte less still reads 1024 MB. Gigabytes keep one decimal.
        const QList<QPair<qint64, QString>> cases = {{0, QStringLiteral("0 MB")},
                                                     {524287, QStringLiteral("0 MB")},
                                                     {1572864, QStringLiteral("2 MB")},
                                                     {1073741823, QStringLiteral("1024 MB")},
                                                     {1073741824, QStringLiteral("1.0 GB")},
                                                     {1610612736, QStringLiteral("1.5 GB")}};
        for (const auto& [bytes, text] : cases)
            QCOMPARE(SettingsPage::_format_bytes(bytes), text);
    }

    void clean_up_reports_what_it_freed()
    {
        const RuntimePaths& paths = get_paths();
        // Written before the page is built, because the usage line is checked without any refresh
        // in between.
        write_bytes(paths.ocr_downloads_dir + QStringLiteral("/pack.zip"), 3 * 1048576);
        SettingsPage page;
        QVERIFY(page.cache_usage_value->text().contains(QStringLiteral("3 MB")));
        // Cancelled: nothing runs.
        {
            // The script presses the buttons with these texts, one for each box in turn. The block
            // ends it before the next script is set up. The count is already 1 when click()
            // returns, so the confirmation is answered within the click.
            BoxScript boxes({I18n::instance().t(QStringLiteral("cancel"))});
            page.clear_cache_button->click();
            QCOMPARE(boxes.answered(), 1);
            QVERIFY(!page._cache_cleanup_running);
            QVERIFY(QFileInfo::exists(paths.ocr_downloads_dir + QStringLiteral("/pack.zip")));
        }
        // Confirmed, with the viewer never opened: the class-wide caches go, no pane is asked.
        BoxScript boxes({I18n::instance().t(QStringLiteral("clear_cache")), QStringLiteral("OK")},
                        {QStringLiteral("clean_confirm_en.png"), QStringLiteral("clean_result_en.png")});
        // Returns once the confirmation is answered, with the cleaning still running. The result
        // box comes later, which is why the second answer is waited for below.
        page.clear_cache_button->click();
        QCOMPARE(boxes.informative.first(), QStringLiteral("About 3 MB can be freed. Your projects and installed components are not affected."));
        QVERIFY(page._cache_cleanup_running);
        QVERIFY(!page.clear_cache_button->isEnabled());
        QCOMPARE(page.clear_cache_button->text(), I18n::instance().t(QStringLiteral("clearing_cache")));
        // A second click while it runs does nothing.
        page._handle_clear_cache_clicked();
        QTRY_COMPARE(boxes.answered(), 2);
        QCOMPARE(boxes.titles.last(), I18n::instance().t(QStringLiteral("clear_cache_complete_title")));
        QCOMPARE(boxes.texts.last(), QStringLiteral("3 MB were freed."));
        QVERIFY(!QFileInfo::exists(paths.ocr_downloads_dir + QStringLiteral("/pack.zip")));
        QVERIFY(page.clear_cache_button->isEnabled());
        QVERIFY(page.cache_usage_value->text().contains(QStringLiteral("0 MB")));
    }

    void clean_up_with_failed_targets_lists_each()
    {
        const RuntimePaths& paths = get_paths();
        const QString elsewhere = paths.root_dir + QStringLiteral("/elsewhere");
        QDir().mkpath(elsewhere);
        // Two cache directories are turned into symbolic links. The clean-up has to refuse both,
        // since following a link would delete files outside the cache.
        const QStringList linked = {paths.data_dir + QStringLiteral("/tmp"), paths.root_dir + QStringLiteral("/tmp")};
        for (int i = 0; i < linked.size(); ++i) {
            const QString target = elsewhere + QStringLiteral("/t%1").arg(i);
            QDir().mkpath(target);
            // A link cannot be created where something already exists, so the real directory goes
            // first.
            QDir(linked[i]).removeRecursively();
            QVERIFY(QFile::link(target, linked[i]));
        }
        SettingsPage page;
        BoxScript boxes({I18n::instance().t(QStringLiteral("clear_cache")), QStringLiteral("OK")});
        page.clear_cache_button->click();
        QTRY_COMPARE(boxes.answered(), 2);
        QCOMPARE(boxes.titles.last(), I18n::instance().t(QStringLiteral("clear_cache_partial_title")));
        // Each refused path has its own line, in no fixed order. The last line has no line break
        // after it, so a message may either be followed by one or end the text.
        for (const QString& link : linked)
            QVERIFY2(boxes.texts.last().contains(link + QStringLiteral(": Refusing to clear a symbolic-link cache root.\n"))
                         || boxes.texts.last().endsWith(link + QStringLiteral(": Refusing to clear a symbolic-link cache root.")),
                     qPrintable(boxes.texts.last()));
        // Removes the link and not its target. The storage is shared with the tests that follow,
        // and they need ordinary cache directories.
        for (const QString& link : linked)
            QFile::remove(link);
    }

    void ocr_operation_running_refuses_clean_up_and_removal()
    {
        const RuntimePaths& paths = get_paths();
        write_bytes(paths.ocr_downloads_dir + QStringLiteral("/pack.zip"), 10);
        write_bytes(paths.ocr_models_dir + QStringLiteral("/eng.traineddata"), 10);
        // What a repair started from the non-modal install dialog holds for its whole run.
        ocr_install::OperationLock repair(paths.ocr_lock_path);
        // Taken before the page is asked to do anything, on the same lock path its operations use.
        repair.enter();
        SettingsPage page;
        QSignalSpy availability(&page, &SettingsPage::ocr_state_changed);
        {
            // The confirmation still comes first and the refusal follows in the second box, so two
            // answers are needed here and in the removal below.
            BoxScript boxes({I18n::instance().t(QStringLiteral("clear_cache")), QStringLiteral("OK")});
            page.clear_cache_button->click();
            QTRY_COMPARE(boxes.answered(), 2);
            QCOMPARE(boxes.titles.last(), I18n::instance().t(QStringLiteral("clear_cache_busy_title")));
        }
        QVERIFY(QFileInfo::exists(paths.ocr_downloads_dir + QStringLiteral("/pack.zip")));
        {
            BoxScript boxes({I18n::instance().t(QStringLiteral("ocr_remove_button")), QStringLiteral("OK")});
            page.ocr_remove_button->click();
            QTRY_COMPARE(boxes.answered(), 2);
            QCOMPARE(boxes.texts.last(), QStringLiteral("Another OCR installation is already running."));
        }
        QVERIFY(QFileInfo::exists(paths.ocr_models_dir + QStringLiteral("/eng.traineddata")));
        // A refused removal changed nothing, so no new availability may be announced.
        QVERIFY(availability.isEmpty());
        // Later tests work with the same lock path, so the lock is given back here.
        repair.exit();
    }

    void removing_the_runtime_keeps_a_system_tesseract()
    {
        if (!QFileInfo::exists(QStringLiteral("/usr/bin/tesseract")))
            QSKIP("needs Debian's tesseract on the search path");
        const RuntimePaths& paths = get_paths();
        write_bytes(paths.ocr_models_dir + QStringLiteral("/eng.traineddata"), 10);
        // Replaces the isolated manager from init with one that searches the real system. It has
        // to be in place before the page is built.
        set_ocr_install_manager(std::make_shared<OCRInstallManager>());
        SettingsPage page;
        QSignalSpy availability(&page, &SettingsPage::ocr_state_changed);
        // Only the confirmation is scripted: a removal that succeeds is expected to report through
        // the signal, not through a second box.
        BoxScript boxes({I18n::instance().t(QStringLiteral("ocr_remove_button"))});
        page.ocr_remove_button->click();
        QTRY_COMPARE(availability.size(), 1);
        // Still true after the removal, because the system's Tesseract remains usable. Only the
        // model file in the storage root is gone.
        QCOMPARE(availability.first().first().toBool(), true);
        QVERIFY(!QFileInfo::exists(paths.ocr_models_dir + QStringLiteral("/eng.traineddata")));
    }

    // Pictures of the page for review; without VELMORAN_SHOTS_DIR only the states are exercised.
    void captures()
    {
        OCRInstallStatus ready;
        ready.state = OCRInstallState::READY_MANAGED;
        ready.runtime = OCRRuntimeSelection{QStringLiteral("/x/tesseract"), QStringLiteral("/x/td"), QStringLiteral("5.3.4"),
                                            QStringLiteral("managed")};
        ready.installed_models = 9;
        OCRInstallStatus missing;
        missing.installed_models = 0;
        // The total is passed on its own and need not equal the sum of the models: here it is
        // 52428800 bytes, or 50 MB, above what the one installed model takes.
        const SemanticComponentPayload models_ready{{model(SemanticInstallState::READY, 2254857830),
                                                     model(SemanticInstallState::MISSING, 0)},
                                                    2254857830 + 52428800,
                                                    QString()};
        for (const QString& language : {QStringLiteral("en"), QStringLiteral("de")}) {
            // The store and the loaded translations are set together, so the selector and the
            // texts in a picture agree.
            update_settings([&language](SettingsRecord& s) { s["language"] = language.toStdString(); });
            I18n::instance().load(language);
            for (const bool is_ready : {true, false}) {
                SettingsPage page;
                page.settings["app_version"] = "1.2.0";
                page.show();
                // The real probe must be over before the prepared status is applied, or the
                // picture could show the machine's own state.
                wait_for_status(page);
                page._apply_component_status(
                    page._status_generation,
                    QVariant::fromValue(OcrComponentPayload{is_ready ? ready : missing, is_ready ? 190840832 : 0,
                                                            is_ready, QString()}),
                    QVariant::fromValue(is_ready ? models_ready : SemanticComponentPayload{}));
                for (const auto& [width, name] : {std::pair{1000, QStringLiteral("wide")}, std::pair{480, QStringLiteral("narrow")}}) {
                    page.resize(width, 1700);
                    // The layout follows a resize on a later turn of the event loop, so events are
                    // processed and a short wait added before the rows are checked and the picture
                    // taken.
                    QApplication::processEvents();
                    QTest::qWait(20);
                    // 700 less 80 is the 620 at which rows stop stacking: a page 1000 wide has
                    // them side by side, one 480 wide has them stacked.
                    QCOMPARE(page._rows.first()->compact(), width < 700);
                    save_shot(&page, QStringLiteral("settings_%1_%2_%3.png")
                                         .arg(name, language, is_ready ? QStringLiteral("ready") : QStringLiteral("missing")));
                }
            }
        }
        I18n::instance().load(QStringLiteral("en"));
    }

    void the_model_manager_refreshes_the_status()
    {
        struct Dialog : SemanticModelManagerDialog {
            int refreshes = 0;
            // Only counts, so that any new status probe in this test comes from the page and not
            // from the dialog.
            void refresh() override { ++refreshes; }
        };
        auto* dialog = new Dialog;
        // The factory hands out the same dialog however often it is asked, so two clicks must show
        // up as two refreshes of one object.
        set_semantic_model_manager_factory([dialog] { return dialog; });
        SettingsPage page;
        wait_for_status(page);
        page.semantic_manage_button->click();
        page.semantic_manage_button->click();
        QCOMPARE(dialog->refreshes, 2);
        QVERIFY(dialog->isVisible());
        // Not forced, so it may start no probe at all. Waiting afterwards gives a settled count to
        // compare with.
        page.request_component_status_refresh(false);
        wait_for_status(page);
        const int before = page._status_threads_started;
        Q_EMIT dialog->state_changed();
        // One connection per dialog: one forced probe.
        QCOMPARE(page._status_threads_started, before + 1);
        wait_for_status(page);
        delete dialog;
        // The factory still holds the pointer just deleted, so it is cleared before another page
        // can call it.
        set_semantic_model_manager_factory({});
    }
};

int main(int argc, char** argv)
{
    // Created first, so that the application and the tests already find the temporary root. Locals
    // are destroyed in reverse order, so it also outlives both of them.
    velmoran::test::TemporaryStorageRoot storage;
    QApplication app(argc, argv);
    TestSettingsPage test;
    // The exit code is the number of failed tests, so zero means success.
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_page.moc"
