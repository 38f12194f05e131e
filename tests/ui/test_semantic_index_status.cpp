// The index status strip: what each build snapshot shows, its two layouts and its requests.
#include "core/i18n.h"
#include "core/semantic_index_coordinator.h"
#include "support/temp_storage.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/semantic_index_status.h"
#include "ui/theme.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <optional>

using namespace velmoran;

// The macro specialises a Qt template, so it has to stand at global scope, ahead of the unnamed
// namespace and with the type name written in full.
Q_DECLARE_METATYPE(std::optional<velmoran::SemanticIndexProgressSnapshot>)

namespace {

using Snapshot = SemanticIndexProgressSnapshot;
using State = SemanticIndexJobState;

const QString MODEL_NAME = QStringLiteral("Multilingual E5 Large");

// Builds a snapshot with a fixed project 7 and model BGEM3_FP32, the two values that the cancel
// test expects back in the signal. Both time bounds are absent unless given.
Snapshot snapshot(State state, const QString& stage, qint64 current, qint64 total, const QString& detail,
                  std::optional<qint64> eta_min = std::nullopt, std::optional<qint64> eta_max = std::nullopt)
{
    Snapshot value;
    value.project_id = 7;
    value.model_code = SemanticModelCode::BGEM3_FP32;
    value.state = state;
    value.stage = stage;
    value.current = current;
    value.total = total;
    value.detail = detail;
    value.eta_min_seconds = eta_min;
    value.eta_max_seconds = eta_max;
    return value;
}

// Looks the text up in whatever language is loaded at the moment of the call, so expected values
// must be built while the right one is active.
QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// Fills the same placeholders by hand, so the expected title follows the translation table instead
// of repeating its wording.
QString progress_title(int current, int total)
{
    return t("semantic_background_progress")
        .replace(QStringLiteral("{current}"), QString::number(current))
        .replace(QStringLiteral("{total}"), QString::number(total));
}

// Takes bounds that are already formatted, such as "45s" and "2m".
QString eta(const QString& minimum, const QString& maximum)
{
    return t("semantic_background_eta")
        .replace(QStringLiteral("{minimum}"), minimum)
        .replace(QStringLiteral("{maximum}"), maximum);
}

// The grid cell (row, column, row span, column span) of a widget.
QList<int> cell_of(QGridLayout* grid, QWidget* widget)
{
    // A widget that is not in the grid has index -1, and getItemPosition() then leaves these
    // values alone. The result is {-1, -1, 0, 0}, which matches no expected cell.
    int row = -1, column = -1, rows = 0, columns = 0;
    grid->getItemPosition(grid->indexOf(widget), &row, &column, &rows, &columns);
    return {row, column, rows, columns};
}

} // namespace

class TestSemanticIndexStatus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before all tests and their data functions, so the rows built with t() hold English
    // texts. Tests that load another language must put English back.
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void shows_each_live_snapshot_data()
    {
        QTest::addColumn<Snapshot>("given");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("metric");
        // A maximum of 0 together with the minimum of 0 turns a QProgressBar into a busy
        // indicator.
        QTest::addColumn<int>("bar_maximum");
        // -1 marks rows with a busy bar, whose value is not compared.
        QTest::addColumn<int>("bar_value");

        QTest::newRow("queued: busy bar, empty metric")
            << snapshot(State::QUEUED, QString(), 0, 0, MODEL_NAME) << t("semantic_background_queued") << MODEL_NAME
            << QString() << 0 << -1;
        // 3 of 8 is 37.5 percent and 1 of 8 is 12.5, both exactly halfway. The results 38 and 12
        // pin down rounding to the even neighbour; rounding halves up would turn the second into
        // 13. The blanks around the detail must be gone as well.
        QTest::newRow("running 3 of 8 rounds 37.5 to the even 38")
            << snapshot(State::RUNNING, QStringLiteral("extracting"), 3, 8, QStringLiteral("  Field notes  "))
            << progress_title(3, 8) << t("semantic_progress_extracting") + QStringLiteral(" - Field notes")
            << QStringLiteral("38%") << 8 << 3;
        QTest::newRow("running 1 of 8 rounds 12.5 to the even 12")
            << snapshot(State::RUNNING, QStringLiteral("extracting"), 1, 8, QStringLiteral("Field notes"))
            << progress_title(1, 8) << t("semantic_progress_extracting") + QStringLiteral(" - Field notes")
            << QStringLiteral("12%") << 8 << 1;
        // The upper bound of 90 seconds is 1.5 minutes, which rounds to the even 2 and appears as
        // "2m"; 45 seconds stay below a minute and are shown as such.
        QTest::newRow("time left joins the percentage")
            << snapshot(State::RUNNING, QStringLiteral("writing"), 4, 8, MODEL_NAME, 45, 90) << progress_title(4, 8)
            << t("semantic_progress_writing") + QStringLiteral(" - ") + MODEL_NAME
            << QStringLiteral("50% - ") + eta(QStringLiteral("45s"), QStringLiteral("2m")) << 8 << 4;
        // The lower bound is given and the upper one is missing, so the metric falls back to the
        // bare percentage.
        QTest::newRow("one bound alone is no estimate")
            << snapshot(State::RUNNING, QStringLiteral("writing"), 4, 8, MODEL_NAME, 45, std::nullopt)
            << progress_title(4, 8) << t("semantic_progress_writing") + QStringLiteral(" - ") + MODEL_NAME
            << QStringLiteral("50%") << 8 << 4;
        // With a total of 0 there is nothing to divide by: the title drops its counts, the metric
        // is empty and the bar is busy. The unknown stage must not show up as a raw key.
        QTest::newRow("stage without a text leaves only the detail")
            << snapshot(State::RUNNING, QStringLiteral("no_such_stage"), 0, 0, QStringLiteral("Field notes"))
            << t("semantic_background_running") << QStringLiteral("Field notes") << QString() << 0 << -1;
        // A detail of blanks is trimmed to nothing, so it counts as absent.
        QTest::newRow("stage text without a detail has no separator")
            << snapshot(State::RUNNING, QStringLiteral("writing"), 2, 8, QStringLiteral("   ")) << progress_title(2, 8)
            << t("semantic_progress_writing") << QStringLiteral("25%") << 8 << 2;
        // Same figures as the first running row; only the title differs.
        QTest::newRow("cancelling keeps the bar")
            << snapshot(State::CANCELLING, QStringLiteral("extracting"), 3, 8, QStringLiteral("Field notes"))
            << t("semantic_operation_cancelling") << t("semantic_progress_extracting") + QStringLiteral(" - Field notes")
            << QStringLiteral("38%") << 8 << 3;
    }

    void shows_each_live_snapshot()
    {
        QFETCH(Snapshot, given);
        QFETCH(QString, title);
        QFETCH(QString, detail);
        QFETCH(QString, metric);
        QFETCH(int, bar_maximum);
        QFETCH(int, bar_value);

        SemanticIndexStatusStrip strip;
        strip.resize(800, 64);
        // A new strip hides itself until a snapshot arrives.
        QVERIFY(strip.isHidden());
        strip.set_snapshot(given);
        QVERIFY(!strip.isHidden());
        QCOMPARE(strip.title_label->full_text(), title);
        QCOMPARE(strip.detail_label->full_text(), detail);
        QCOMPARE(strip.metric_label->text(), metric);
        QCOMPARE(strip.progress_bar->minimum(), 0);
        QCOMPARE(strip.progress_bar->maximum(), bar_maximum);
        if (bar_value >= 0)
            QCOMPARE(strip.progress_bar->value(), bar_value);
        QCOMPARE(strip.open_button->text(), t("semantic_background_open"));
        QCOMPARE(strip.cancel_button->text(), t("cancel"));
        QCOMPARE(strip.title_label->textFormat(), Qt::PlainText);
        QCOMPARE(strip.metric_label->textFormat(), Qt::PlainText);
    }

    void only_live_builds_show_the_strip()
    {
        SemanticIndexStatusStrip strip;
        const Snapshot running = snapshot(State::RUNNING, QStringLiteral("extracting"), 3, 8, QStringLiteral("A"));
        // One strip goes through all four endings in turn. Each round starts from a running build,
        // so the hiding is caused by the ending and is not left over from the round before.
        for (const std::optional<Snapshot>& ending :
             {std::optional<Snapshot>(snapshot(State::READY, QStringLiteral("ready"), 8, 8, MODEL_NAME)),
              std::optional<Snapshot>(snapshot(State::CANCELLED, QString(), 3, 8, QStringLiteral("A"))),
              std::optional<Snapshot>(snapshot(State::FAILED, QString(), 3, 8, QStringLiteral("A"))),
              std::optional<Snapshot>()}) {
            strip.set_snapshot(running);
            QVERIFY(!strip.isHidden());
            strip.set_snapshot(ending);
            QVERIFY(strip.isHidden());
            // A finished build stays stored while the strip is hidden; only the empty optional
            // clears it.
            QCOMPARE(strip.snapshot().has_value(), ending.has_value());
            // A new build brings the strip back. The maximum of 0 shows that the range of 8 from
            // the earlier snapshot is not carried over to the queued one.
            strip.set_snapshot(snapshot(State::QUEUED, QString(), 0, 0, MODEL_NAME));
            QVERIFY(!strip.isHidden());
            QCOMPARE(strip.title_label->full_text(), t("semantic_background_queued"));
            QCOMPARE(strip.progress_bar->maximum(), 0);
        }
    }

    void a_language_change_rebuilds_the_texts_of_a_hidden_strip()
    {
        SemanticIndexStatusStrip strip;
        // A failed build hides the strip but keeps its snapshot, from which the texts can be
        // rebuilt.
        strip.set_snapshot(snapshot(State::FAILED, QStringLiteral("writing"), 3, 8, MODEL_NAME));
        I18n::instance().load(QStringLiteral("de"));
        // German is loaded a first time just to read the expected texts, then English again, so
        // that the strip goes through a real change afterwards.
        const QString german = t("semantic_progress_writing");
        const QString german_open = t("semantic_background_open");
        I18n::instance().load(QStringLiteral("en"));
        // If both languages had the same text here, the comparison below would prove nothing.
        QVERIFY(german != t("semantic_progress_writing"));
        I18n::instance().load(QStringLiteral("de"));
        QCOMPARE(strip.detail_label->full_text(), german + QStringLiteral(" - ") + MODEL_NAME);
        QCOMPARE(strip.open_button->text(), german_open);
        // Checks the way back too, and restores the language for the tests that follow.
        I18n::instance().load(QStringLiteral("en"));
        QCOMPARE(strip.open_button->text(), t("semantic_background_open"));
    }

    void cancel_asks_for_the_held_build_only()
    {
        SemanticIndexStatusStrip strip;
        QSignalSpy cancels(&strip, &SemanticIndexStatusStrip::cancel_requested);
        QSignalSpy opens(&strip, &SemanticIndexStatusStrip::open_requested);
        // Without a snapshot there is no build to name, so the click must stay silent.
        strip.cancel_button->click();
        QCOMPARE(cancels.count(), 0);

        const Snapshot running = snapshot(State::RUNNING, QStringLiteral("extracting"), 3, 8, QStringLiteral("A"));
        strip.set_snapshot(running);
        strip.cancel_button->click();
        QCOMPARE(cancels.count(), 1);
        // The signal carries the project id and the model code as text, both taken from the
        // snapshot held by the strip.
        QCOMPARE(cancels.at(0).at(0).toLongLong(), 7);
        QCOMPARE(cancels.at(0).at(1).toString(), QStringLiteral("BGEM3_FP32"));
        // The strip waits for the coordinator's cancelling snapshot instead of changing itself.
        QCOMPARE(strip.title_label->full_text(), progress_title(3, 8));
        strip.open_button->click();
        QCOMPARE(opens.count(), 1);
        // Still one: opening does not also ask for a cancel.
        QCOMPARE(cancels.count(), 1);
        // Inside a dialog, an auto-default button could be pressed by Return while the focus is
        // elsewhere.
        QVERIFY(!strip.open_button->autoDefault() && !strip.cancel_button->autoDefault());
    }

    void two_rows_below_560_pixels()
    {
        // The host has no layout, so nothing but the resize() calls below sets the strip's width.
        // It has to be shown, because a hidden widget gets its resize event only later and the
        // layout mode could not be read right after the call.
        QWidget host;
        auto* strip = new SemanticIndexStatusStrip(&host);
        strip->set_snapshot(snapshot(State::RUNNING, QStringLiteral("extracting"), 3, 8, QStringLiteral("A")));
        host.show();
        QCOMPARE(strip->layout_mode(), QStringLiteral("compact"));
        QCOMPARE(strip->minimumHeight(), 102);

        // The compact grid has four columns: the text takes columns 1 to 3 of the first row, the
        // bar columns 0 and 1 of the second, and the buttons the last two. QCOMPARE returns from
        // the enclosing function, here the lambda, so a failure inside is recorded while the test
        // itself goes on.
        const auto check_compact = [&] {
            QCOMPARE(strip->layout_mode(), QStringLiteral("compact"));
            QCOMPARE(strip->minimumHeight(), 102);
            QCOMPARE(cell_of(strip->grid, strip->text_column), (QList<int>{0, 1, 1, 3}));
            QCOMPARE(cell_of(strip->grid, strip->progress_column), (QList<int>{1, 0, 1, 2}));
            QCOMPARE(cell_of(strip->grid, strip->open_button), (QList<int>{1, 2, 1, 1}));
            QCOMPARE(cell_of(strip->grid, strip->cancel_button), (QList<int>{1, 3, 1, 1}));
        };
        // 560 is the smallest width with the single row.
        strip->resize(560, 102);
        QCOMPARE(strip->layout_mode(), QStringLiteral("wide"));
        QCOMPARE(strip->minimumHeight(), 64);
        QCOMPARE(cell_of(strip->grid, strip->icon_badge), (QList<int>{0, 0, 1, 1}));
        QCOMPARE(cell_of(strip->grid, strip->text_column), (QList<int>{0, 1, 1, 1}));
        QCOMPARE(cell_of(strip->grid, strip->progress_column), (QList<int>{0, 2, 1, 1}));
        QCOMPARE(cell_of(strip->grid, strip->open_button), (QList<int>{0, 3, 1, 1}));
        QCOMPARE(cell_of(strip->grid, strip->cancel_button), (QList<int>{0, 4, 1, 1}));
        // The text column takes the spare width, while the bar's column does not stretch.
        QCOMPARE(strip->grid->columnStretch(1), 1);
        QCOMPARE(strip->grid->columnStretch(2), 0);
        // Badge, text, bar and two buttons. Another number would mean that rearranging had added a
        // widget twice or lost one.
        QCOMPARE(strip->grid->count(), 5);
        // The buttons keep their place at the right and the bar stays usable.
        QApplication::processEvents();
        // Valid only after the events above have run, since the grid assigns the new geometries in
        // its layout pass.
        QVERIFY(strip->cancel_button->geometry().right() <= strip->width());
        QVERIFY(strip->progress_bar->width() >= 72);

        // One pixel less switches back, so the change is tested in both directions on the same
        // strip.
        strip->resize(559, 102);
        check_compact();
        QCOMPARE(strip->grid->count(), 5);
        QApplication::processEvents();
        QVERIFY(strip->progress_bar->width() >= 72);
        // The title's top is mapped into the strip's coordinates. A button whose bottom edge lies
        // more than 20 pixels below it is really drawn lower, beyond merely having another grid
        // cell.
        QVERIFY(strip->cancel_button->geometry().bottom() > strip->title_label->mapTo(strip, QPoint()).y() + 20);
    }

    void short_duration_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        // Negative values become 0 and fractions of a second are cut off, so 45.9 gives "45s".
        // From 60 on, minutes are rounded with halves going to the even number: 90 is 1.5 and
        // gives 2, 150 is 2.5 and also gives 2, 210 is 3.5 and gives 4. Just past the half, 151
        // gives 3. There is no unit above minutes, so an hour reads "60m".
        const QList<std::pair<double, const char*>> table{{-5, "0s"},  {0, "0s"},    {45.9, "45s"}, {59, "59s"},
                                                          {60, "1m"},  {89, "1m"},   {90, "2m"},    {150, "2m"},
                                                          {151, "3m"}, {210, "4m"},  {3600, "60m"}};
        // The expected text doubles as the row name, so "0s", "1m" and "2m" each name two rows.
        for (const auto& [seconds, text] : table)
            QTest::newRow(text) << seconds << QString::fromLatin1(text);
    }

    void short_duration()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        // Called on the class, so no strip is needed.
        QCOMPARE(SemanticIndexStatusStrip::_short_duration(seconds), text);
    }
};

// The storage root is created before the application and, being declared first, is destroyed after
// it; QTEST_MAIN would leave no place for it.
int main(int argc, char** argv)
{
    velmoran::test::TemporaryStorageRoot storage;
    QApplication app(argc, argv);
    TestSemanticIndexStatus test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_semantic_index_status.moc"
