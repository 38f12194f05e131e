/*
 * Checks the help page by finding its blocks and labels through their object names and comparing
 * the text a reader would see. Some tests give the page a translator of its own over a temporary
 * folder, which is empty or holds a small table; the others use the shared I18n instance and its
 * real tables. Further tests follow links through a replaced link handler, switch the language
 * under a living page and measure the column's width.
 */
#include "app_info.h"
#include "core/i18n.h"
#include "ui/external_links.h"
#include "ui/pages/help_page.h"
#include "ui/theme.h"
#include "util/json_text.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QTextCursor>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

using namespace velmoran;

namespace {

// The label's text as shown: rich text rendered to plain text.
QString shown(const QLabel* label)
{
    // Plain text is returned untouched, because reading it as HTML would change text such as "a <
    // b". Any other format goes through a QTextDocument, which drops the tags and resolves the
    // entities.
    if (label->textFormat() == Qt::PlainText)
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// Searches the whole object tree, so unlike ordered_blocks() it still finds blocks that have left
// the layout and wait to be deleted. QLabel is a QFrame as well, hence the filter by name.
QList<QFrame*> blocks(const HelpPage& page)
{
    QList<QFrame*> frames;
    for (QFrame* frame : page.findChildren<QFrame*>()) {
        if (frame->objectName() == QLatin1String("helpHeroSection") || frame->objectName() == QLatin1String("helpSection"))
            frames << frame;
    }
    return frames;
}

// The search goes through all levels below the parent. Callers compare by index and so rely on the
// labels being found in reading order.
QStringList texts_of(const QWidget* parent, const QString& object_name)
{
    QStringList texts;
    for (const QLabel* label : parent->findChildren<QLabel*>(object_name))
        texts << shown(label);
    return texts;
}

// The blocks in layout order, with the labels of each (deleted blocks are skipped).
QList<QFrame*> ordered_blocks(const HelpPage& page)
{
    auto* shell = page.findChild<QWidget*>(QStringLiteral("helpInnerShell"));
    QList<QFrame*> frames;
    for (int i = 0; i < shell->layout()->count(); ++i) {
        // Spacers and nested layouts have no widget and yield null here, so they are left out and
        // do not shift the block numbers the tests use.
        if (auto* frame = qobject_cast<QFrame*>(shell->layout()->itemAt(i)->widget()))
            frames << frame;
    }
    return frames;
}

// QVERIFY leaves its function with a bare return, so this helper has to return void. The file is
// closed when it goes out of scope, which puts the whole table on disk before a translator loads
// it.
void write_table(const QString& dir, const QString& code, const json::Json& table)
{
    QFile file(dir + QLatin1Char('/') + code + QStringLiteral(".json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json::dump_bytes(table));
}

struct Row {
    QString term;
    QString description;
};

} // namespace

// A test that loads another language into the shared translator goes back to English at its end,
// because the instance lives on into the following tests.
class TestHelpPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void without_tables_the_page_shows_its_english_texts()
    {
        // Nothing loaded: every key is missing.
        QTemporaryDir dir;
        // The folder is empty and load() is not called, so the texts below can only be the ones
        // built into the page.
        I18n empty(dir.path());
        HelpPage page(empty);
        const QList<QFrame*> frames = ordered_blocks(page);
        // One hero block and eight sections. The tests address them by position, so inserting a
        // block shifts the numbers in most of this file's checks.
        QCOMPARE(frames.size(), 9);
        QCOMPARE(frames.first()->objectName(), QStringLiteral("helpHeroSection"));
        QCOMPARE(texts_of(frames[0], QStringLiteral("helpHeroTitle")),
                 QStringList{"Read, organize, cite, and export research without losing source context."});
        QCOMPARE(texts_of(frames[0], QStringLiteral("helpBodyText")),
                 QStringList{"Velmoran keeps source files, metadata, copied text, notes, and citations connected "
                             "from import to final review."});
        const QStringList eyebrows = {"Help Guide", "Purpose",    "Capabilities", "Citation styles", "Workflow",
                                      "Boundaries", "Localization", "FAQ",        "Support"};
        for (int i = 0; i < 9; ++i)
            QCOMPARE(texts_of(frames[i], QStringLiteral("helpSectionLabel")), QStringList{eyebrows[i]});
        QCOMPARE(texts_of(frames[1], QStringLiteral("helpSectionTitle")), QStringList{"What Velmoran is for"});

        // Capabilities in the order 1..10, 14, 11, 12, 13.
        const QStringList rows = texts_of(frames[2], QStringLiteral("helpListText"));
        QCOMPARE(rows.size(), 14);
        // A list row is the term and its description joined by one space.
        QCOMPARE(rows[0], QStringLiteral("Project-based source libraries. Create separate research spaces for each "
                                         "paper, thesis, class, or deliverable."));
        QVERIFY(rows[9].startsWith(QLatin1String("Project-wide search.")));
        // Number 14 sits at index 10, right after number 10, which moves number 11 to index 11 and
        // leaves number 13 last at index 13.
        QVERIFY(rows[10].startsWith(QLatin1String("Optional semantic search.")));
        QVERIFY(rows[11].startsWith(QLatin1String("Project notes.")));
        QVERIFY(rows[13].startsWith(QLatin1String("Project descriptions and export.")));

        const QStringList steps = texts_of(frames[4], QStringLiteral("helpListText"));
        QCOMPARE(steps.size(), 7);
        QCOMPARE(steps[0], QStringLiteral("Create a project. Choose citation format, project language, and an "
                                          "optional description."));
        QCOMPARE(texts_of(frames[4], QStringLiteral("helpStepNumber")),
                 (QStringList{"1", "2", "3", "4", "5", "6", "7"}));
        QCOMPARE(texts_of(frames[5], QStringLiteral("helpListText")).size(), 5);
        QCOMPARE(frames[7]->findChildren<QFrame*>(QStringLiteral("helpFaqBlock")).size(), 6);
        QCOMPARE(texts_of(frames[7], QStringLiteral("helpFaqQuestion")).first(),
                 QStringLiteral("What is a project in Velmoran, and what should I configure first?"));

        const QStringList localization = texts_of(frames[6], QStringLiteral("helpBodyText"));
        QCOMPARE(localization[0],
                 QStringLiteral("Velmoran currently supports project language and citation output workflows for the "
                                "following languages: English, Türkçe, 中文, Español, Deutsch, Français, Русский, 日本語."));
        QVERIFY(localization[2].startsWith(QLatin1String("Important: Citation assistance improves consistency")));

        // The address is trimmed here because the page is expected to show it without surrounding
        // blanks.
        const QString email = QString::fromUtf8(app_info::SUPPORT_EMAIL).trimmed();
        const QStringList contact = texts_of(frames[8], QStringLiteral("helpBodyText"));
        QCOMPARE(contact[0], QStringLiteral("For bug reports, feature requests, ideas, or collaboration offers, contact ")
                                 + email + QLatin1Char('.'));
        QVERIFY(contact[1].endsWith(QLatin1String("future tools through the Donate page.")));
    }

    void table_texts_are_taken_as_given_and_list_items_cleaned()
    {
        QTemporaryDir dir;
        json::Json table = json::Json::object();
        // An empty text in the table is still a text: the page must show nothing here and not fall
        // back to its English sentence.
        table["help_hero_body"] = "";
        // Cleaning removes only the markers in front, so the closing asterisks stay in the result.
        // The tags inside are content and must appear literally.
        table["help_feature_1_title"] = "** Tom & Jerry <b>not bold</b>**";
        table["help_feature_1_desc"] = "*  a < b && c > d";
        // Unlike the term above, this step keeps its markup, and the tag must take effect instead
        // of being shown.
        table["help_workflow_1"] = "<strong>Lead-in.</strong> The rest.";
        write_table(dir.path(), QStringLiteral("en"), table);
        I18n translator(dir.path());
        translator.load(QStringLiteral("en"));
        HelpPage page(translator);
        const QList<QFrame*> frames = ordered_blocks(page);

        QCOMPARE(texts_of(frames[0], QStringLiteral("helpBodyText")), QStringList{QString()});

        auto* first_row = frames[2]->findChildren<QLabel*>(QStringLiteral("helpListText")).first();
        QCOMPARE(shown(first_row), QStringLiteral("Tom & Jerry <b>not bold</b>** a < b && c > d"));
        QCOMPARE(first_row->textFormat(), Qt::RichText);
        // Looks at the raw label text: the term is wrapped in the page's own bold tag, while the
        // ampersand and the tags from the table are escaped inside it.
        QVERIFY(first_row->text().startsWith(QLatin1String("<b>Tom &amp; Jerry &lt;b&gt;")));

        // The step's lead-in is bold in the rendered label.
        auto* step = frames[4]->findChildren<QLabel*>(QStringLiteral("helpListText")).first();
        QTextDocument document;
        document.setHtml(step->text());
        QTextCursor cursor(&document);
        // A cursor reports the format of the character before it. Position 2 therefore reads the
        // second letter of the lead-in, and the position two from the end reads a letter of the
        // last word.
        cursor.setPosition(2);
        QVERIFY(cursor.charFormat().fontWeight() >= QFont::Bold);
        cursor.setPosition(document.toPlainText().size() - 2);
        QVERIFY(cursor.charFormat().fontWeight() < QFont::Bold);
    }

    // Blanks go from both ends, asterisks only from the front, even with blanks between them.
    // "**Term** " thus becomes "Term**", "A * B" stays whole, and a text made of markers alone
    // becomes empty.
    void normalize_item_text_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("clean");
        QTest::newRow("markdown item") << "* Term" << "Term";
        QTest::newRow("bold marker") << "**Term** " << "Term**";
        QTest::newRow("blanks first") << "  *\t* Term  " << "Term";
        QTest::newRow("inner asterisk kept") << "A * B" << "A * B";
        QTest::newRow("only markers") << " ** " << "";
    }

    void normalize_item_text()
    {
        QFETCH(QString, raw);
        QFETCH(QString, clean);
        QCOMPARE(HelpPage::_normalize_item_text(raw), clean);
    }

    void links_go_to_the_donation_page_or_the_mail_client()
    {
        QTemporaryDir dir;
        json::Json table = json::Json::object();
        // A translation that smuggles in a link of another scheme.
        table["help_localization_body_2"] = "See <a href=\"file:///etc/passwd\">this</a>.";
        write_table(dir.path(), QStringLiteral("en"), table);
        I18n translator(dir.path());
        translator.load(QStringLiteral("en"));
        QList<QUrl> opened;
        // The handler records each address in place of opening it, so no mail client or browser
        // starts during the test. Returning true reports the link as opened. The previous handler
        // is kept for putting back.
        const LinkHandler previous = set_link_handler([&opened](const QUrl& url) {
            opened << url;
            return true;
        });
        HelpPage page(translator);
        QSignalSpy donate(&page, &HelpPage::donate_requested);
        const QList<QFrame*> frames = ordered_blocks(page);
        const QList<QLabel*> contact = frames[8]->findChildren<QLabel*>(QStringLiteral("helpBodyText"));
        const QList<QLabel*> localization = frames[6]->findChildren<QLabel*>(QStringLiteral("helpBodyText"));

        // Emitting the signal stands in for a click on the link. The page's own donate address
        // must become a signal and never reach the handler.
        Q_EMIT contact[1]->linkActivated(QStringLiteral("velmoran://donate"));
        QCOMPARE(donate.count(), 1);
        QVERIFY(opened.isEmpty());

        const QString email = QString::fromUtf8(app_info::SUPPORT_EMAIL).trimmed();
        QVERIFY(contact[0]->text().contains(QStringLiteral("href=\"mailto:") + email + QLatin1Char('"')));
        Q_EMIT contact[0]->linkActivated(QStringLiteral("mailto:") + email);
        // Exactly one address may have been opened, and the donate count has to stay at 1 from the
        // step before.
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("mailto:") + email)});
        QCOMPARE(donate.count(), 1);

        opened.clear();
        Q_EMIT localization[1]->linkActivated(QStringLiteral("file:///etc/passwd"));
        // The handler refers to a local list, so it must not stay installed once this function
        // ends. It goes back before the last checks, since a failing one returns at once.
        set_link_handler(previous);
        QVERIFY(opened.isEmpty());
        QCOMPARE(donate.count(), 1);
        for (const QLabel* label : page.findChildren<QLabel*>()) {
            // With this switched on, a QLabel opens addresses itself and does not emit
            // linkActivated, so the page's choice between donate, mail and the rest would be
            // passed by.
            QVERIFY(!label->openExternalLinks());
            QCOMPARE(label->textInteractionFlags(), Qt::TextBrowserInteraction);
        }
    }

    void a_language_change_rebuilds_every_block()
    {
        I18n& i18n = I18n::instance();
        i18n.load(QStringLiteral("en"));
        HelpPage page;
        // Copied as text, because the label it comes from is deleted after the switch.
        const QString english_title = texts_of(ordered_blocks(page)[1], QStringLiteral("helpSectionTitle")).first();
        i18n.load(QStringLiteral("zh"));
        const QList<QFrame*> frames = ordered_blocks(page);
        // Counted without a turn of the event loop: the new blocks must already be in the layout
        // when load() returns.
        QCOMPARE(frames.size(), 9);
        QCOMPARE(texts_of(frames[1], QStringLiteral("helpSectionTitle")).first(), i18n.t("help_purpose_title"));
        // The check before this one would also pass if the page and the table both still gave
        // English.
        QVERIFY(texts_of(frames[1], QStringLiteral("helpSectionTitle")).first() != english_title);
        QCOMPARE(texts_of(frames[2], QStringLiteral("helpListText")).size(), 14);
        QCOMPARE(frames[4]->findChildren<QFrame*>(QStringLiteral("helpStepRow")).size(), 7);
        QCOMPARE(texts_of(frames[5], QStringLiteral("helpListText")).size(), 5);
        QCOMPARE(frames[7]->findChildren<QFrame*>(QStringLiteral("helpFaqBlock")).size(), 6);
        // The old blocks go with the next turn of the event loop.
        QTRY_COMPARE(blocks(page).size(), 9);
        i18n.load(QStringLiteral("en"));
    }

    // Makes pictures to look at and compares nothing. It runs only when the environment variable
    // names a folder; two languages and two widths, each as the window and as the full column,
    // give eight files such as help_en_1500.png.
    void pictures_at_two_widths_in_english_and_chinese()
    {
        const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
        if (dir.isEmpty())
            QSKIP("VELMORAN_SHOTS_DIR names no folder for the pictures");
        ThemeManager::apply_theme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
        QDir().mkpath(dir);
        for (const char* language : {"en", "zh"}) {
            I18n::instance().load(QString::fromLatin1(language));
            for (const int width : {1500, 700}) {
                // Built after the language is loaded and anew for each width, so no picture
                // carries over the state of the one before.
                HelpPage page;
                page.resize(width, 1000);
                page.show();
                QVERIFY(QTest::qWaitForWindowExposed(&page));
                QTest::qWait(50);
                page.grab().save(QDir(dir).filePath(QStringLiteral("help_%1_%2.png").arg(QString::fromLatin1(language)).arg(width)));
                // The whole column, top to bottom.
                auto* content = page.findChild<QWidget*>(QStringLiteral("helpScrollContent"));
                // The scroll content is taken directly, as grabbing the page gives only the part
                // that fits its 1000 pixels of height.
                content->grab().save(
                    QDir(dir).filePath(QStringLiteral("help_%1_%2_full.png").arg(QString::fromLatin1(language)).arg(width)));
            }
        }
        I18n::instance().load(QStringLiteral("en"));
    }

    // The expected values fit a pane less 112 from 760 up and less 48 below that: 760 - 112 = 648,
    // but 759 - 48 = 711, so the column gets wider just under the limit. The result stays between
    // 420 and 1280: 1500 - 112 = 1388 is cut to 1280, and 400 - 48 = 352 is raised to 420.
    void content_width_follows_the_pane_data()
    {
        QTest::addColumn<int>("pane");
        QTest::addColumn<int>("maximum");
        QTest::newRow("1500") << 1500 << 1280;
        QTest::newRow("1000") << 1000 << 888;
        QTest::newRow("760") << 760 << 648;
        QTest::newRow("759") << 759 << 711;
        QTest::newRow("700") << 700 << 652;
        QTest::newRow("400") << 400 << 420;
    }

    void content_width_follows_the_pane()
    {
        QFETCH(int, pane);
        QFETCH(int, maximum);
        HelpPage page;
        page.resize(pane, 800);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // Makes sure that no frame or margin takes width from the pane, or the maximum below would
        // be worked out from another number than the row gives.
        QCOMPARE(page.findChild<QFrame*>(QStringLiteral("helpContentPane"))->contentsRect().width(), pane);
        QCOMPARE(page.content_max_width(), maximum);
        auto* shell = page.findChild<QWidget*>(QStringLiteral("helpInnerShell"));
        QCOMPARE(shell->maximumWidth(), maximum);
        if (pane == 1500) {
            // Centred between the scroll content's margins.
            QTRY_COMPARE(shell->width(), 1280);
            const int left = shell->x();
            // QRect::right() is x + width - 1, hence the extra 1. With a parent of 1500 and the
            // shell at 110, right() is 1389 and 1500 - 1389 - 1 gives 110 on this side too. An odd
            // remainder cannot be halved evenly, so one pixel of difference is accepted.
            const int right = shell->parentWidget()->width() - shell->geometry().right() - 1;
            QVERIFY2(std::abs(left - right) <= 1, qPrintable(QStringLiteral("%1 %2").arg(left).arg(right)));
        }
    }
};

QTEST_MAIN(TestHelpPage)
#include "test_help_page.moc"
