/*
 * Tests the semantic search beta badge and its notice dialog on offscreen screens of four sizes,
 * which main() sets up before the application exists. Around each test a recording link handler
 * replaces the real one, so a click on a link button lands in a list and can be made to fail on
 * demand. Tests that need particular wording write a small English table into a temporary folder
 * and hand the widget its own translator. The others use the shared I18n instance, and those that
 * switch it to another language load English again for the tests that follow.
 */
#include "app_info.h"
#include "core/i18n.h"
#include "support/temp_storage.h"
#include "ui/components/semantic_beta.h"
#include "ui/external_links.h"
#include "offscreen_screens.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWindow>

#include <memory>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// A translator over its own tables: `texts` become the English table.
std::unique_ptr<I18n> translator_with(QTemporaryDir& dir, const QJsonObject& texts)
{
    QFile file(QDir(dir.path()).filePath(QStringLiteral("en.json")));
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(texts).toJson());
    // Closing flushes the buffered JSON, so load() below reads a complete file. The folder belongs
    // to the caller, whose QTemporaryDir removes it when it goes out of scope.
    file.close();
    auto translator = std::make_unique<I18n>(dir.path());
    translator->load(QStringLiteral("en"));
    return translator;
}

// Returns null for an unknown name. parent_on() dereferences the result, so its callers must use a
// name registered in main().
QScreen* screen_named(const QString& name)
{
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == name)
            return screen;
    return nullptr;
}

// A parent window on the named screen, so the notice measures that screen.
std::unique_ptr<QWidget> parent_on(const QString& name)
{
    auto parent = std::make_unique<QWidget>();
    // Forces the native window into existence; before that, windowHandle() returns null for a
    // widget that was never shown, and the next line would dereference it.
    parent->winId();
    parent->windowHandle()->setScreen(screen_named(name));
    // Ten pixels inside the screen on each side: "Tiny" at x 2500 and 400 wide gives a parent at x
    // 2510 and 380 wide.
    parent->setGeometry(screen_named(name)->geometry().adjusted(10, 10, -10, -10));
    return parent;
}

} // namespace

// The members below are shared between the tests and the link handler, which captures this object.
// They are reset before each test, and the handler is taken out again after it.
class TestSemanticBeta : public QObject {
    Q_OBJECT

    LinkHandler _previous;
    // Links in the order they were requested, including those reported as failed.
    QList<QUrl> _opened;
    // What the handler answers; false plays the part of a system that cannot open the link.
    bool _open_succeeds = true;

private Q_SLOTS:
    // QtTest calls this before each test function, and before each data row of one. The clipboard
    // is emptied too, because it outlives a test and its text is compared.
    void init()
    {
        _opened.clear();
        _open_succeeds = true;
        // Installing a handler returns the one it replaces, which is kept for cleanup().
        _previous = set_link_handler([this](const QUrl& url) {
            _opened << url;
            return _open_succeeds;
        });
        QGuiApplication::clipboard()->clear();
    }

    // Runs after a failed test as well, so no handler pointing at this object stays installed.
    void cleanup() { set_link_handler(_previous); }

    void missing_texts_fall_back_to_the_built_in_english()
    {
        QTemporaryDir dir;
        // An empty text and a text equal to its key count as missing too.
        const auto translator = translator_with(
            dir, {{QStringLiteral("semantic_beta_notice_title"), QStringLiteral("  ")},
                  {QStringLiteral("semantic_beta_continue"), QStringLiteral("semantic_beta_continue")}});
        // The table holds a blank title and a continue text that repeats its key; the other texts,
        // such as the badge's, are absent altogether. All three kinds must end in the built-in
        // wording.
        SemanticBetaBadge badge(nullptr, translator.get());
        QCOMPARE(badge.text(), QStringLiteral("BETA"));
        QCOMPARE(badge.toolTip(), QStringLiteral("Semantic Search beta feature"));
        QVERIFY(badge.height() >= 22);

        SemanticBetaNoticeDialog notice(nullptr, translator.get());
        QCOMPARE(notice.windowTitle(), QStringLiteral("Semantic Search beta feature"));
        QCOMPARE(notice.title_label->text(), QStringLiteral("Semantic Search is in beta"));
        QCOMPARE(notice.continue_button->text(), QStringLiteral("Continue to Semantic Search"));
        QCOMPARE(notice.feedback_help->text(),
                 QStringLiteral("Bug reports and suggestions can be sent to %1. Your feedback helps us make the "
                                "feature better.")
                     .arg(QString::fromUtf8(app_info::SUPPORT_EMAIL)));
        QCOMPARE(notice.feedback_button->accessibleDescription(), notice.feedback_help->text());
        // Plain text keeps markup in a translated string from being interpreted.
        QCOMPARE(notice.eyebrow->textFormat(), Qt::PlainText);
    }

    void the_feedback_link_carries_only_the_subject()
    {
        const QUrl url = build_semantic_feedback_url();
        QCOMPARE(url.scheme(), QStringLiteral("mailto"));
        QCOMPARE(url.path(), QString::fromUtf8(app_info::SUPPORT_EMAIL));
        const QUrlQuery query(url);
        // Exactly one query item, so nothing such as a prefilled body travels with the subject.
        QCOMPARE(query.queryItems(QUrl::FullyDecoded).size(), 1);
        // The expected subject is spelled out with its version number, so any change to either in
        // the built link has to be made here too.
        QCOMPARE(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
                 QStringLiteral("Velmoran 1.2.0 Semantic Search Feedback"));
        QVERIFY(url.fragment().isEmpty());
        QCOMPARE(build_semantic_donate_url(), QUrl(QString::fromUtf8(app_info::DONATE_URL)));

        QVERIFY(open_semantic_feedback());
        QVERIFY(open_semantic_donate());
        QCOMPARE(_opened, (QList<QUrl>{build_semantic_feedback_url(), build_semantic_donate_url()}));
        // Links that opened leave the clipboard as init() left it, empty.
        QVERIFY(QGuiApplication::clipboard()->text().isEmpty());
    }

    void a_failed_link_copies_only_the_address_and_says_so()
    {
        // From here on each link click takes the fallback path: copy the address and show a
        // status.
        _open_succeeds = false;
        I18n::instance().load(QStringLiteral("en"));
        SemanticBetaNoticeDialog notice;
        QSignalSpy feedback(&notice, &SemanticBetaNoticeDialog::feedback_requested);
        QSignalSpy support(&notice, &SemanticBetaNoticeDialog::support_requested);
        struct Case {
            QPushButton* button;
            QString clipboard;
            QString key;
        };
        // The order matters: the support button comes last, and the language check after the loop
        // expects its status to be the one on display.
        const QList<Case> cases{
            {notice.feedback_button, QString::fromUtf8(app_info::SUPPORT_EMAIL), QStringLiteral("semantic_beta_feedback_copied")},
            {notice.support_button, QString::fromUtf8(app_info::DONATE_URL), QStringLiteral("semantic_beta_support_copied")},
        };
        for (const Case& c : cases) {
            c.button->click();
            QCOMPARE(QGuiApplication::clipboard()->text(), c.clipboard);
            QVERIFY(!notice.status_label->isHidden());
            QCOMPARE(notice.status_label->text(), I18n::instance().t(c.key));
            QCOMPARE(notice.status_label->accessibleName(), notice.status_label->text());
            // The status stays for 3.5 seconds. The second click finds the timer already running
            // and must leave it active with the same interval.
            QCOMPARE(notice.status_timer.interval(), 3500);
            QVERIFY(notice.status_timer.isActive());
        }
        // The request signals report the click, not the outcome: each is emitted once although
        // neither link opened.
        QCOMPARE(feedback.count(), 1);
        QCOMPARE(support.count(), 1);

        // A language change re-texts the shown status; the timer then hides it.
        I18n::instance().load(QStringLiteral("de"));
        QCOMPARE(notice.status_label->text(), I18n::instance().t(QStringLiteral("semantic_beta_support_copied")));
        // Guards the comparison above, which would also hold if the German table returned the
        // English sentence.
        QVERIFY(notice.status_label->text() != QStringLiteral("Support link copied to the clipboard."));
        I18n::instance().load(QStringLiteral("en"));
        // The 5000 ms limit leaves 1500 ms of slack over the timer's 3500 ms.
        QTRY_VERIFY_WITH_TIMEOUT(notice.status_label->isHidden(), 5000);

        // A later link that opens hides a shown status at once.
        notice.feedback_button->click();
        QVERIFY(!notice.status_label->isHidden());
        _open_succeeds = true;
        notice.feedback_button->click();
        QVERIFY(notice.status_label->isHidden());
        // The timer has to stop along with the hiding; left running, it could fire later and cut
        // short a newer status.
        QVERIFY(!notice.status_timer.isActive());
    }

    // Each row names a screen from main() and the notice width expected there. Only the last row
    // fills the body with long text, and its notice is wider, 650 instead of 540 on a screen of
    // the same width.
    void the_width_follows_the_screen_and_the_height_stays_within_it_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("long_body");
        QTest::addColumn<int>("width");
        QTest::newRow("1000 wide") << "Wide" << false << 540;
        QTest::newRow("500 wide") << "Narrow" << false << 480;
        QTest::newRow("1000 wide, content taller than the screen allows") << "Short" << true << 650;
    }

    void the_width_follows_the_screen_and_the_height_stays_within_it()
    {
        QFETCH(QString, screen);
        QFETCH(bool, long_body);
        QFETCH(int, width);
        QTemporaryDir dir;
        QJsonObject texts;
        if (long_body)
            texts.insert(QStringLiteral("semantic_beta_notice_body"),
                         QStringLiteral("A sentence that wraps over and over again. ").repeated(40));
        // For the rows without a long body the table is empty, so the notice is measured with its
        // built-in English texts.
        const auto translator = translator_with(dir, texts);
        const auto parent = parent_on(screen);
        // The notice is a stack object with a parent, so it must be declared after that parent. It
        // is then destroyed first and detaches itself; in the other order the parent would delete
        // it.
        SemanticBetaNoticeDialog notice(parent.get(), translator.get());
        // Called directly, so the size can be checked without showing the dialog.
        notice._fit_to_content();
        const QRect available = screen_named(screen)->availableGeometry();
        QCOMPARE(notice.width(), width);
        // At most nine tenths of the usable height: if all 420 pixels of "Short" are usable, the
        // limit is 378.
        QVERIFY(notice.height() <= int(available.height() * 0.9));
        // Equal bounds mean that the size is fixed and the user cannot drag it.
        QCOMPARE(notice.minimumSize(), notice.maximumSize());
    }

    void the_footer_mode_follows_the_measured_button_texts_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("mode");
        QTest::newRow("short texts") << "Wide" << "Go" << "wide";
        QTest::newRow("long texts at 540") << "Wide" << "A considerably longer button text" << "split";
        QTest::newRow("long texts at 400") << "Tiny" << "A considerably longer button text" << "stacked";
    }

    void the_footer_mode_follows_the_measured_button_texts()
    {
        QFETCH(QString, screen);
        QFETCH(QString, label);
        QFETCH(QString, mode);
        QTemporaryDir dir;
        // All three buttons get the same label, so one measured width stands for each of them in
        // the sums below.
        const auto translator = translator_with(dir, {{QStringLiteral("semantic_beta_send_feedback"), label},
                                                     {QStringLiteral("semantic_beta_support_development"), label},
                                                     {QStringLiteral("semantic_beta_continue"), label}});
        const auto parent = parent_on(screen);
        SemanticBetaNoticeDialog notice(parent.get(), translator.get());
        notice._fit_to_content();
        QCOMPARE(notice.action_mode(), mode);
        // A button needs its text width plus 40 pixels. Three in a row add two gaps of 10, hence
        // the 20 below; two in a row add one gap.
        const int need = notice.feedback_button->fontMetrics().horizontalAdvance(label) + 40;
        // At a notice width of 540 this leaves 500. One row then takes buttons of up to 160 each,
        // since 3 * 160 + 20 = 500, and wider ones give "split", because 500 meets that mode's
        // threshold whatever the text length. Below 500, "split" needs room for two buttons side
        // by side, and "stacked" is what remains.
        const int available = notice.width() - 40;
        // The rule itself, from the measured needs, so the rows cannot drift from the fonts.
        if (mode == QLatin1String("wide"))
            QVERIFY(3 * need + 20 <= available);
        else if (mode == QLatin1String("split"))
            QVERIFY(3 * need + 20 > available && (available >= 500 || 2 * need + 10 <= available));
        else
            QVERIFY(available < 500 && 2 * need + 10 > available);
        int row = -1, column = -1, row_span = 0, column_span = 0;
        notice.footer_grid->getItemPosition(notice.footer_grid->indexOf(notice.continue_button), &row, &column,
                                            &row_span, &column_span);
        // Row, column and column span of the continue button: third in the single row, alone
        // across both columns of the second row, or last of three rows.
        const QList<int> expected = mode == QLatin1String("wide")    ? QList<int>{0, 2, 1}
                                    : mode == QLatin1String("split") ? QList<int>{1, 0, 2}
                                                                     : QList<int>{2, 0, 1};
        QCOMPARE((QList<int>{row, column, column_span}), expected);
    }

    void escape_emits_nothing_and_continue_accepts()
    {
        I18n::instance().load(QStringLiteral("en"));
        SemanticBetaNoticeDialog notice;
        QSignalSpy feedback(&notice, &SemanticBetaNoticeDialog::feedback_requested);
        QSignalSpy support(&notice, &SemanticBetaNoticeDialog::support_requested);
        QSignalSpy proceed(&notice, &SemanticBetaNoticeDialog::continue_requested);
        notice.show();
        QVERIFY(QTest::qWaitForWindowExposed(&notice));
        // The continue button takes the focus when the notice opens, possibly only after some
        // events have run.
        QTRY_COMPARE(QApplication::focusWidget(), notice.continue_button);
        QTest::keyClick(&notice, Qt::Key_Escape);
        QCOMPARE(notice.result(), int(QDialog::Rejected));
        QVERIFY(!notice.isVisible());
        // Counts cannot be negative, so a sum of zero proves that none of the three signals was
        // emitted.
        QCOMPARE(feedback.count() + support.count() + proceed.count(), 0);
        // Although it has the focus, the button is neither default nor auto-default, so QDialog
        // does not choose it when Return is pressed.
        QVERIFY(!notice.continue_button->isDefault() && !notice.continue_button->autoDefault());

        // The same dialog is used again. Escape left the count at 0, so the 1 below belongs to
        // this click.
        notice.show();
        notice.continue_button->click();
        QCOMPARE(proceed.count(), 1);
        QCOMPARE(notice.result(), int(QDialog::Accepted));
    }

    void only_a_release_inside_the_badge_activates_it()
    {
        SemanticBetaBadge badge;
        badge.show();
        QVERIFY(QTest::qWaitForWindowExposed(&badge));
        QSignalSpy activated(&badge, &SemanticBetaBadge::activated);
        QTest::mousePress(&badge, Qt::LeftButton, {}, badge.rect().center());
        // The release lands five pixels beyond the bottom right corner but still goes to the
        // badge, as it would while the mouse is grabbed after a press. The badge has to compare
        // the position itself.
        QTest::mouseRelease(&badge, Qt::LeftButton, {}, badge.rect().bottomRight() + QPoint(5, 5));
        QCOMPARE(activated.count(), 0);
        // A right click inside the badge must not count either, so position alone is not enough.
        QTest::mousePress(&badge, Qt::RightButton, {}, badge.rect().center());
        QTest::mouseRelease(&badge, Qt::RightButton, {}, badge.rect().center());
        QCOMPARE(activated.count(), 0);
        QTest::mouseClick(&badge, Qt::LeftButton, {}, badge.rect().center());
        QCOMPARE(activated.count(), 1);
    }

    // Not a check: the three footer modes as pictures.
    void captures()
    {
        // Pictures are written only when this variable names a folder; otherwise the test is
        // reported as skipped.
        const QString folder = QString::fromLocal8Bit(qgetenv("VELMORAN_SHOTS_DIR"));
        if (folder.isEmpty())
            QSKIP("VELMORAN_SHOTS_DIR is not set");
        QDir().mkpath(folder);
        struct Shot {
            QString screen;
            QString language;
            QString name;
        };
        // Screen and language together are meant to bring out the mode in each file name. Nothing
        // compares them: the mode reached is only logged, so read the log after changing a
        // translation.
        for (const Shot& shot : {Shot{"Wide", "zh", "beta_notice_wide"}, Shot{"Wide", "en", "beta_notice_split"},
                                 Shot{"Tiny", "ru", "beta_notice_stacked"}}) {
            I18n::instance().load(shot.language);
            const auto parent = parent_on(shot.screen);
            parent->show();
            SemanticBetaNoticeDialog notice(parent.get());
            notice.show();
            QVERIFY(QTest::qWaitForWindowExposed(&notice));
            // Keeps the event loop running a little longer, so pending layout and paint work is
            // done before the grab.
            QTest::qWait(50);
            notice.grab().save(QDir(folder).filePath(shot.name + QStringLiteral(".png")));
            qInfo() << shot.name << notice.action_mode() << notice.size();
        }
        // The last shot leaves Russian loaded in the shared instance.
        I18n::instance().load(QStringLiteral("en"));
    }
};

// Written out instead of using QTEST_MAIN, because the storage root and the screens must be ready
// before QApplication is constructed and loads its platform. The storage object comes first and is
// therefore destroyed last, after the application.
int main(int argc, char** argv)
{
    TemporaryStorageRoot storage;
    // The screens lie side by side without overlap, each starting where the one before ends: 0,
    // 1000, 1500 and 2500.
    use_offscreen_screens(storage.path(), {{QStringLiteral("Wide"), QRect(0, 0, 1000, 900)},
                                           {QStringLiteral("Narrow"), QRect(1000, 0, 500, 900)},
                                           {QStringLiteral("Short"), QRect(1500, 0, 1000, 420)},
                                           {QStringLiteral("Tiny"), QRect(2500, 0, 400, 900)}});
    QApplication app(argc, argv);
    TestSemanticBeta test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_semantic_beta.moc"
