/*
 * Checks the project rows of the sidebar and the welcome page as separate widgets, without a main
 * window. The first cases feed project ids and records through tables and compare the line of text
 * a row makes of them; later ones show rows in a small host widget to check visibility, selection
 * and shortened names. The last cases squeeze the welcome page's labels and count its fits through
 * fit_runs(), always as a difference from a count taken after the page has settled. Most expected
 * texts are English, so a case that switches the language has to switch it back.
 */
#include "core/i18n.h"
#include "support/temp_storage.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/sidebar_rows.h"
#include "ui/pages/welcome_page.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace velmoran;

// Lets a record travel through a test data column and QFETCH as a variant. The macro has to stand
// outside any namespace, which is why the type is written with its full name.
Q_DECLARE_METATYPE(velmoran::ProjectRecord)

namespace {

// Builds a record with the few fields that a row shows. The date goes into both date fields, so
// the expected text does not depend on which of them the row reads.
ProjectRecord project(const QString& name, qint64 sources, const QString& language, const QString& style,
                      const QString& date, std::optional<QString> description = std::nullopt)
{
    ProjectRecord record;
    record.id = 1;
    record.name = name;
    record.description = std::move(description);
    record.source_count = sources;
    record.project_language = language;
    record.citation_format = style;
    record.updated_at = date;
    record.last_opened_date = date;
    return record;
}

// Saves a picture of the widget for a look by eye. Without the environment variable it does
// nothing, and a picture that cannot be written does not fail the test.
void save_shot(QWidget* widget, const QString& name)
{
    const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    widget->grab().save(QDir(dir).filePath(name));
}

} // namespace

class TestSidebarRows : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The expected texts are English and the sizes depend on the style, so both are fixed
        // before any widget is built.
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void canonical_project_id_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<qint64>("expected"); // 0 for none
        QTest::newRow("int") << QVariant(7) << qint64(7);
        QTest::newRow("long") << QVariant(qint64(7)) << qint64(7);
        QTest::newRow("text") << QVariant(QStringLiteral("7")) << qint64(7);
        QTest::newRow("text with blanks and sign") << QVariant(QStringLiteral(" +7 ")) << qint64(7);
        // A number is cut, so 7.9 gives 7, whereas the text "7.9" further down is refused because
        // it is not a whole number.
        QTest::newRow("float cut toward zero") << QVariant(7.9) << qint64(7);
        QTest::newRow("zero") << QVariant(0) << qint64(0);
        QTest::newRow("negative") << QVariant(-3) << qint64(0);
        QTest::newRow("empty text") << QVariant(QString()) << qint64(0);
        QTest::newRow("non-numeric text") << QVariant(QStringLiteral("seven")) << qint64(0);
        QTest::newRow("fractional text") << QVariant(QStringLiteral("7.9")) << qint64(0);
        QTest::newRow("none") << QVariant() << qint64(0);
        // Cutting comes before the range check: 0.5 turns into 0, and 0 is not a valid id.
        QTest::newRow("small float") << QVariant(0.5) << qint64(0);
    }

    void canonical_project_id()
    {
        QFETCH(QVariant, value);
        QFETCH(qint64, expected);
        const std::optional<qint64> id = _canonical_project_id(value);
        // No id is folded into 0, the value the table uses for it. This works because the ids
        // expected in the table are positive.
        QCOMPARE(id.value_or(0), expected);
    }

    void meta_line_parts_data()
    {
        // The dates are derived from the current day, since the words for today and yesterday
        // depend on when the test runs.
        const QString today = QDate::currentDate().toString(Qt::ISODate) + QStringLiteral(" 10:00:00");
        // One second before midnight still counts as yesterday: the day decides, not the hours
        // that have passed.
        const QString yesterday = QDate::currentDate().addDays(-1).toString(Qt::ISODate) + QStringLiteral(" 23:59:59");
        const QString tomorrow = QDate::currentDate().addDays(1).toString(Qt::ISODate);
        QTest::addColumn<ProjectRecord>("record");
        QTest::addColumn<QString>("meta");
        QTest::newRow("one source, today")
            << project(QStringLiteral("A"), 1, QStringLiteral("en"), QStringLiteral("APA7"), today)
            << QStringLiteral("1 source · English · APA 7 · Today");
        // A language code without a known name is shown in upper case, and zero sources take the
        // plural.
        QTest::newRow("no source, yesterday, other language")
            << project(QStringLiteral("A"), 0, QStringLiteral("other"), QStringLiteral("MLA9"), yesterday)
            << QStringLiteral("0 sources · OTHER · MLA 9 · Yesterday");
        QTest::newRow("missing language is English, written-out date")
            << project(QStringLiteral("A"), 2, QString(), QStringLiteral("IEEE"), QStringLiteral("2026-03-05 08:00:00"))
            << QStringLiteral("2 sources · English · IEEE · 05 Mar 2026");
        // The code is trimmed and read without regard to case, so " DE " gives German, and the
        // style is recognised in lower case. A date without a time is accepted as well.
        QTest::newRow("chicago author-date, upper-case language code")
            << project(QStringLiteral("A"), 3, QStringLiteral(" DE "), QStringLiteral("chicago18author-date"),
                       QStringLiteral("2025-12-31"))
            << QStringLiteral("3 sources · German · Chicago 18 Author-Date · 31 Dec 2025");
        // A day in the future has no word of its own and is written out. The expected month comes
        // from a fixed English list; month() counts from 1, so March is entry 2.
        QTest::newRow("chicago notes, future date")
            << project(QStringLiteral("A"), 3, QStringLiteral("ja"), QStringLiteral("CHICAGO18NB"), tomorrow)
            << QStringLiteral("3 sources · Japanese · Chicago 18 Notes-Bibliography · ")
                   + QDate::currentDate().addDays(1).toString(QStringLiteral("dd")) + QLatin1Char(' ')
                   + QStringList{"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
                                 "Dec"}[QDate::currentDate().addDays(1).month() - 1]
                   + QLatin1Char(' ') + QString::number(QDate::currentDate().addDays(1).year());
        // The two fallbacks differ: an unknown style is replaced by the default one, while a date
        // that cannot be read is shown as it was stored.
        QTest::newRow("unknown style is APA 7, unparsable date verbatim")
            << project(QStringLiteral("A"), 1, QStringLiteral("tr"), QStringLiteral("HARVARD"),
                       QStringLiteral("last tuesday"))
            << QStringLiteral("1 source · Turkish · APA 7 · last tuesday");
        // An empty date text is treated like a missing date and gives the word for unknown, not an
        // empty part at the end of the line.
        QTest::newRow("impossible date verbatim, missing date unknown")
            << project(QStringLiteral("A"), 1, QStringLiteral("en"), QStringLiteral("APA7"), QString())
            << QStringLiteral("1 source · English · APA 7 · Unknown");
        // The text has the right shape but names no real day. It is shown unchanged, with its
        // time, and is not moved on into March.
        QTest::newRow("february 30th is not a date")
            << project(QStringLiteral("A"), 1, QStringLiteral("en"), QStringLiteral("APA7"),
                       QStringLiteral("2026-02-30 10:00:00"))
            << QStringLiteral("1 source · English · APA 7 · 2026-02-30 10:00:00");
    }

    void meta_line_parts()
    {
        QFETCH(ProjectRecord, record);
        QFETCH(QString, meta);
        // Built without a day, the row has to use the current one by itself. The second row is
        // given that day and must show the same text.
        ProjectListItemWidget row(record);
        QCOMPARE(row.meta_label()->full_text(), meta);
        // A list dates all its rows against one day, taken once.
        ProjectListItemWidget dated(record, nullptr, QDate::currentDate());
        QCOMPARE(dated.meta_label()->full_text(), meta);
    }

    void dates_read_against_the_given_day()
    {
        // With a fixed day the results do not depend on the clock. The first two dates lie only
        // two seconds apart, yet one is today and the other yesterday, because calendar days are
        // compared.
        const QDate day(2026, 3, 6);
        QCOMPARE(format_project_date(QStringLiteral("2026-03-06 00:00:01"), day), tr_key("today"));
        QCOMPARE(format_project_date(QStringLiteral("2026-03-05 23:59:59"), day), tr_key("yesterday"));
        QCOMPARE(format_project_date(QStringLiteral("2026-03-04"), day), QStringLiteral("04 Mar 2026"));
        QCOMPARE(format_project_date(std::nullopt, day), tr_key("unknown"));
    }

    // The project's language is named in the interface's language, not in its own.
    void the_language_follows_the_interface()
    {
        // The language has to be switched before the row is built, since the row is expected to
        // put its text together from what is loaded then.
        I18n::instance().load(QStringLiteral("de"));
        ProjectListItemWidget row(project(QStringLiteral("A"), 2, QStringLiteral("en"), QStringLiteral("APA7"),
                                          QStringLiteral("2026-03-05 08:00:00")));
        const QString meta = row.meta_label()->full_text();
        // English is restored before the check, not after it: a failing check leaves the function
        // at once, and the cases after it would then run in German.
        I18n::instance().load(QStringLiteral("en"));
        QVERIFY2(meta.startsWith(QStringLiteral("2 Quellen · Englisch · APA 7 · ")), qPrintable(meta));
    }

    void description_line_shows_only_non_blank_text()
    {
        // The rows go into a host that is really shown, because isVisible() is false for every
        // child of a hidden parent and the check on the blank row would mean nothing. The layout
        // hands the rows to the host, which deletes them.
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* blank = new ProjectListItemWidget(
            project(QStringLiteral("Blank"), 0, QStringLiteral("en"), QStringLiteral("APA7"), QString(),
                    QStringLiteral("   ")));
        auto* described = new ProjectListItemWidget(project(QStringLiteral("Described"), 0, QStringLiteral("en"),
                                                            QStringLiteral("APA7"), QString(),
                                                            QStringLiteral("  Field notes  ")));
        layout->addWidget(blank);
        layout->addWidget(described);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QVERIFY(!blank->description_label()->isVisible());
        QVERIFY(described->description_label()->isVisible());
        // The blanks around the text are removed for display, which is also why a description of
        // three blanks counts as empty.
        QCOMPARE(described->description_label()->full_text(), QStringLiteral("Field notes"));
        // A name that is markup stays text.
        ProjectListItemWidget markup(
            project(QStringLiteral("<b>bold</b>"), 0, QStringLiteral("en"), QStringLiteral("APA7"), QString()));
        // A label left on automatic detection would render the tags and show a bold word instead
        // of the name as typed.
        QCOMPARE(markup.name_label()->textFormat(), Qt::PlainText);
    }

    void selection_follows_set_selected_once()
    {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* row = new ProjectListItemWidget(
            project(QStringLiteral("A"), 0, QStringLiteral("en"), QStringLiteral("APA7"), QString()));
        layout->addWidget(row);
        host.resize(260, 120);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // The starting state is checked first, so that the changes below can only come from
        // set_selected().
        QVERIFY(!row->selection_rail()->isVisible());
        QCOMPARE(row->property("selected").toBool(), false);

        row->set_selected(true);
        QVERIFY(row->selection_rail()->isVisible());
        QCOMPARE(row->property("selected").toBool(), true);
        // The rail sits at the left edge and leaves 8 px free above and below: in a row 60 px high
        // it starts at 8, is 44 px tall and ends 8 px before the bottom. The height is read from
        // the row because the layout decides it.
        QCOMPARE(row->selection_rail()->geometry(), QRect(0, 8, PROJECT_SELECTION_RAIL_WIDTH, row->height() - 16));

        // A second identical call changes nothing: not even the style is polished again.
        int polishes = 0;
        // Watches the row from outside and counts the two events that a renewed styling would send
        // to it.
        struct PolishCounter : QObject {
            int* count;
            explicit PolishCounter(int* c) : count(c) {}
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::Polish || e->type() == QEvent::StyleChange)
                    ++*count;
                // Returning false lets each event go on to the row, so watching does not change
                // its behaviour.
                return false;
            }
        } counter(&polishes);
        // Installed only after the first selection, whose styling is expected and must not be
        // counted.
        row->installEventFilter(&counter);
        row->set_selected(true);
        QCOMPARE(polishes, 0);
        // Taken off again before the deselection, which is allowed to restyle the row.
        row->removeEventFilter(&counter);

        row->set_selected(false);
        QVERIFY(!row->selection_rail()->isVisible());
        QCOMPARE(row->property("selected").toBool(), false);
    }

    void long_name_is_elided_with_tooltip()
    {
        const QString name = QStringLiteral("A remarkably long project name about the history of cartography in "
                                            "the early modern Mediterranean world");
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* row = new ProjectListItemWidget(
            project(name, 0, QStringLiteral("en"), QStringLiteral("APA7"), QString()));
        // The fixed width is far too small for the name, so it has to be shortened whatever font
        // is in use.
        row->setFixedWidth(236);
        layout->addWidget(row);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // The label gets its final width from the layout, so the shortened text is waited for and
        // not read at once.
        QTRY_VERIFY(row->name_label()->text() != name);
        // Qt uses the single ellipsis character if the font has it and three dots otherwise, so
        // both endings are accepted.
        QVERIFY(row->name_label()->text().endsWith(QChar(0x2026)) || row->name_label()->text().endsWith("..."));
        QCOMPARE(row->name_label()->toolTip(), name);
        // Shortening concerns the display only; the complete name stays available to the tooltip
        // and to full_text().
        QCOMPARE(row->name_label()->full_text(), name);
    }

    void welcome_button_emits_once()
    {
        WelcomePage page;
        QSignalSpy spy(&page, &WelcomePage::create_project_requested);
        QTest::mouseClick(page.create_button(), Qt::LeftButton);
        // One click must give exactly one signal; a connection made twice would count 2 here.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(page.create_button()->text(), QStringLiteral("Create your first project"));
        QCOMPARE(page.create_button()->accessibleName(), QStringLiteral("Create your first project"));
    }

    void welcome_texts_shrink_to_their_floor_or_go_compact()
    {
        WelcomePage page;
        // A roomy page comes first, so that the labels have been laid out normally once before
        // they are squeezed.
        page.resize(900, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        save_shot(&page, QStringLiteral("welcome_page.png"));
        // Squeeze the labels so that nothing fits: the title never goes below 20 px and takes
        // its compact text, the subtitle never below 11 px.
        page.title_label()->setFixedSize(120, 30);
        page.subtitle_label()->setFixedSize(120, 20);
        I18n::instance().load(QStringLiteral("en"));
        // Fits are scheduled through the event loop, so it has to run for a moment before the
        // result can be read.
        QTest::qWait(100);
        // The fitted size is the label's own style sheet declaration.
        const auto px = [](QLabel* label) {
            // Reads whole and fractional sizes, for example 20 from "font-size: 20px" and 11.5
            // from "font-size: 11.5px".
            static const QRegularExpression size(QStringLiteral("font-size: ([0-9.]+)px"));
            const QRegularExpressionMatch match = size.match(label->styleSheet());
            // 24 stands for a label that declares no size. It lies above the 14 px limit checked
            // for the subtitle, so that check passes only if a smaller size was really declared.
            return match.hasMatch() ? match.captured(1).toDouble() : 24.0;
        };
        // The small tolerance allows for rounding when the size is written into the style sheet
        // and read back as text.
        QVERIFY2(px(page.title_label()) >= 20.0 - 0.01, qPrintable(QString::number(px(page.title_label()))));
        QCOMPARE(page.title_label()->text(), QStringLiteral("Welcome"));
        QVERIFY(px(page.subtitle_label()) >= 11.0 - 0.01);
        QVERIFY(px(page.subtitle_label()) < 14.0);
    }

    void overflowing_labels_refit_a_bounded_number_of_times()
    {
        WelcomePage page;
        page.resize(900, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTest::qWait(100);
        // A text that overflows at every size keeps needing a retry.
        page.title_label()->setFixedSize(40, 10);
        page.subtitle_label()->setFixedSize(40, 10);
        QTest::qWait(100);
        // Taken after the squeezing has settled, so that fits caused by it are not added to those
        // of the single resize below.
        const int before = page.fit_runs();
        page.resize(901, 700); // one resize: schedules now and once more 24 ms later
        // Wait until no fit has run for 400 ms; on a loaded machine the retries come late.
        QElapsedTimer total;
        // Two clocks: quiet starts again whenever a new fit is seen, while total limits the whole
        // wait to 60 seconds in case the fits never end.
        QElapsedTimer quiet;
        total.start();
        quiet.start();
        int last = page.fit_runs();
        while (quiet.elapsed() < 400 && total.elapsed() < 60000) {
            QTest::qWait(20);
            if (page.fit_runs() != last) {
                last = page.fit_runs();
                quiet.restart();
            }
        }
        // The loop can also end through the total limit. Then the last fit is less than 400 ms
        // old, and this check reports it before the count is looked at.
        QVERIFY2(quiet.elapsed() >= 400, "the fits never stopped");
        // The lower limit of 2 is one fit for each schedule. The upper limit is 2 * (1 + 3) = 8; a
        // higher count would mean that retries start new rounds of retries.
        const int fits = page.fit_runs() - before;
        // Each of the two schedules runs one fit plus at most three retries.
        QVERIFY2(fits >= 2 && fits <= 8, qPrintable(QString::number(fits)));
    }

    void resize_during_fit_gives_exactly_one_more()
    {
        WelcomePage page;
        page.resize(900, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTest::qWait(150);
        int resizes_left = 1;
        // The probe runs during a fit and makes the title one pixel narrower, but only the first
        // time: the counter goes from 1 to 0, and later calls find nothing left. Resizing on every
        // call would ask for a further fit each time.
        page.set_fit_probe([&] {
            if (resizes_left-- > 0)
                page.title_label()->resize(page.title_label()->width() - 1, page.title_label()->height());
        });
        const int before = page.fit_runs();
        page.retranslate_ui();
        QTest::qWait(150);
        // The probe refers to a local variable that is destroyed before the page, so it is removed
        // as soon as the count is complete.
        page.set_fit_probe({});
        const int with_resize = page.fit_runs() - before;

        // A second page goes through the same steps without a resize and gives the number to
        // compare with. No fixed count is written down, so the case still holds if a change of
        // language takes more fits: 1 becomes 2, 2 becomes 3.
        WelcomePage calm;
        calm.resize(900, 700);
        calm.show();
        QVERIFY(QTest::qWaitForWindowExposed(&calm));
        QTest::qWait(150);
        const int calm_before = calm.fit_runs();
        calm.retranslate_ui();
        QTest::qWait(150);
        QCOMPARE(with_resize, calm.fit_runs() - calm_before + 1);
    }
};

int main(int argc, char** argv)
{
    // Has to come before the application, so that no widget or setting reaches the user's real
    // storage, and goes last when main() returns.
    velmoran::test::TemporaryStorageRoot storage;
    QApplication app(argc, argv);
    TestSidebarRows test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_sidebar_rows.moc"
