// The citation card: badges, captions and what Copy and Cite put on the clipboard per style, the
// feedback timing, and a clipboard that does not take the write.

#include "core/i18n.h"
#include "support/temp_storage.h"
#include "ui/components/citation_card.h"
#include "ui/components/clipboard_writer.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace velmoran;

namespace {

// Builds the database-style row that the cards are made from: a quoted passage with a citation
// ready for each style. A test passes only the keys that matter to it, and the rest keep these
// values.
QVariantMap record(const QVariantMap& overrides = {})
{
    QVariantMap row{{QStringLiteral("id"), 7},
                    {QStringLiteral("copied_text"), QStringLiteral("Trade grew along the coast.")},
                    {QStringLiteral("page_number"), 12},
                    {QStringLiteral("page_locator"), QStringLiteral("12")},
                    {QStringLiteral("is_paraphrase"), 0},
                    {QStringLiteral("source_title"), QStringLiteral("Ledgers of the Northern Ports")},
                    {QStringLiteral("file_path"), QStringLiteral("/library/ledgers.pdf")},
                    {QStringLiteral("apa7_inline"), QStringLiteral("(Marlowe, 2021, p. 12)")},
                    {QStringLiteral("mla9_inline"), QStringLiteral("(Marlowe 12)")},
                    {QStringLiteral("chicago18ad_inline"), QStringLiteral("(Marlowe 2021, 12)")},
                    {QStringLiteral("ieee_inline"), QStringLiteral("[1, p. 12]")},
                    {QStringLiteral("chicago18nb_note"), QStringLiteral("Ada Marlowe, *Ledgers & Ports* (Oslo: Fjord, 2021), 12.")},
                    {QStringLiteral("chicago18nb_note_number"), 3},
                    {QStringLiteral("chicago18nb_note_form"), QStringLiteral("full")}};
    // Inserting an existing key replaces its value, so an override wins over the default.
    // Overriding with QVariant() leaves the key in place with a null value; it does not remove it.
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        row.insert(it.key(), it.value());
    return row;
}

// Returns a null string both when the clipboard has no data and when it holds no HTML, so
// isEmpty() on the result means that no HTML form is there.
QString clipboard_html()
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    return data && data->hasHtml() ? data->html() : QString();
}

// Expected captions come from the same catalogue the card uses, so rewording a translation does
// not break these tests. Keys are read as Latin-1 and must stay ASCII.
QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

} // namespace

// Each test builds its own cards on the stack, but the clipboard, the clipboard writer and the
// shared translator belong to the whole process. A test that depends on one of these sets it up
// first or relies on cleanup() to undo the change.
class TestCitationCard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once before any other slot, data functions included. That order matters
    // because one data row calls t("unknown") while the table is being built.
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    // Runs after every test, even one that a failed check ended early. It drops the writer
    // installed by the failed-write test, which would otherwise make later clipboard tests fail
    // and would keep a reference to a local counter that no longer exists.
    void cleanup() { set_clipboard_writer({}); }

    void page_abbreviation_by_language()
    {
        // A private catalogue with "pg." makes the fallback recognisable: none of the
        // language-specific abbreviations below is spelled that way.
        QTemporaryDir dir;
        QFile en(dir.filePath(QStringLiteral("en.json")));
        QVERIFY(en.open(QIODevice::WriteOnly));
        en.write(R"({"page_abbr": "pg."})");
        // Closing flushes the buffered text to disk; the translator reads the file by path and
        // could otherwise find it empty.
        en.close();
        I18n translator(dir.path());
        translator.load(QStringLiteral("en"));
        // Codes, English names and native names are all accepted, and " DE " shows that case and
        // outer spaces are ignored. Italian gives "p." and not "pg.", so it is matched by
        // language, while "other" and the empty string fall through to the catalogue.
        const QList<QPair<QString, QString>> cases = {
            {QStringLiteral(" DE "), QStringLiteral("S.")},       {QStringLiteral("Türkçe"), QStringLiteral("s.")},
            {QStringLiteral("russian"), QStringLiteral("с.")},    {QStringLiteral("ja"), QStringLiteral("ページ")},
            {QStringLiteral("zh"), QStringLiteral("页")},         {QStringLiteral("italiano"), QStringLiteral("p.")},
            {QStringLiteral("other"), QStringLiteral("pg.")},    {QString(), QStringLiteral("pg.")},
        };
        for (const auto& [language, abbr] : cases)
            QCOMPARE(_page_abbr_for_language(language, translator), abbr);
    }

    void page_badge_and_display_name_data()
    {
        QTest::addColumn<QVariantMap>("overrides");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<QString>("title");
        // The locator is preferred to the page number: the row still has page 12, yet the badge
        // reads "xii".
        QTest::newRow("locator") << QVariantMap{{QStringLiteral("page_locator"), QStringLiteral("xii")}}
                                 << QStringLiteral("de") << QStringLiteral("S. xii")
                                 << QStringLiteral("Ledgers of the Northern Ports");
        // A locator containing a space is not accepted as a page label, so the badge falls back to
        // page_number, 12.
        QTest::newRow("bad locator, page number")
            << QVariantMap{{QStringLiteral("page_locator"), QStringLiteral("two words")}} << QStringLiteral("en")
            << QStringLiteral("p. 12") << QStringLiteral("Ledgers of the Northern Ports");
        // A null locator and page 0 leave nothing to show, so a question mark takes the place of
        // the number. The "p." comes from the shared catalogue, as "other" has no abbreviation of
        // its own.
        QTest::newRow("no valid label")
            << QVariantMap{{QStringLiteral("page_locator"), QVariant()}, {QStringLiteral("page_number"), 0}}
            << QStringLiteral("other") << QStringLiteral("p. ?") << QStringLiteral("Ledgers of the Northern Ports");
        // A title made only of spaces counts as missing, and the last part of the file path stands
        // in for it.
        QTest::newRow("no title: file name")
            << QVariantMap{{QStringLiteral("source_title"), QStringLiteral("  ")}} << QStringLiteral("en")
            << QStringLiteral("p. 12") << QStringLiteral("ledgers.pdf");
        QTest::newRow("nothing: unknown")
            << QVariantMap{{QStringLiteral("source_title"), QVariant()}, {QStringLiteral("file_path"), QVariant()}}
            << QStringLiteral("en") << QStringLiteral("p. 12") << t("unknown");
    }

    void page_badge_and_display_name()
    {
        QFETCH(QVariantMap, overrides);
        QFETCH(QString, language);
        QFETCH(QString, badge);
        QFETCH(QString, title);
        CitationCard card(record(overrides), QStringLiteral("apa 7"), language);
        // Wide enough for the whole title, which is why the tooltip is expected to be empty
        // further down.
        card.resize(460, 300);
        card.show();
        QCOMPARE(card.page_badge->text(), badge);
        QCOMPARE(card.title_label->text(), title);
        QVERIFY(card.title_label->toolTip().isEmpty());
        // The note badge is a pointer that stays null outside the notes style, so code using it
        // has to test it first.
        QVERIFY(!card.note_badge);
    }

    void outside_text_is_shown_as_written()
    {
        const QString title = QStringLiteral("Research & Practice <b>of</b> the Long Northern Trade Routes and Harbours");
        CitationCard card(record({{QStringLiteral("source_title"), title},
                                  {QStringLiteral("copied_text"), QStringLiteral("<i>not italic</i>")},
                                  {QStringLiteral("is_paraphrase"), 1}}),
                          QStringLiteral("APA7"), QStringLiteral("en"));
        // Narrow enough that the long title cannot fit and has to be cut.
        card.resize(320, 300);
        card.show();
        // Elision depends on the final width of the label, so the checks wait until the window is
        // really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QCOMPARE(card.title_label->textFormat(), Qt::PlainText);
        QVERIFY(card.title_label->text().endsWith(QChar(0x2026)));
        // The tooltip carries the full title once the label is cut. Qt guesses whether a tooltip
        // is rich text, so the title is escaped there: "&" becomes "&amp;" and "<b>" becomes
        // "&lt;b&gt;", and the reader sees the original characters.
        QVERIFY(card.title_label->toolTip().contains(QStringLiteral("Research &amp; Practice &lt;b&gt;of")));
        QCOMPARE(card.excerpt_label->textFormat(), Qt::PlainText);
        QVERIFY(card.excerpt_label->toolTip().isEmpty());
        QVERIFY(card.excerpt_label->font().italic());
        QVERIFY(card.inline_label->font().italic());
        QVERIFY(card.paraphrase_badge);
        QCOMPARE(card.property("paraphrase").toBool(), true);
    }

    void clipboard_forms_by_style_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("passage");
        QTest::addColumn<QString>("copy_plain");
        QTest::addColumn<QString>("cite_plain");
        QTest::addColumn<bool>("html");
        // The passage ends with a period inside a closing quotation mark, the case where the
        // styles differ in where the citation goes.
        const QString quoted = QStringLiteral("He wrote: \u201cTrade grew.\u201d");
        // Here the citation follows the complete passage after a space, leaving the period and the
        // closing mark untouched.
        QTest::newRow("APA7") << QStringLiteral("APA7") << quoted
                              << quoted + QStringLiteral(" (Marlowe, 2021, p. 12)")
                              << QStringLiteral("(Marlowe, 2021, p. 12)") << false;
        // Here the citation is placed between "grew" and the period, so "grew.”" becomes "grew
        // (Marlowe 12).”". The two rows after this one follow the same pattern.
        QTest::newRow("MLA9") << QStringLiteral("MLA9") << quoted
                              << QStringLiteral("He wrote: \u201cTrade grew (Marlowe 12).\u201d")
                              << QStringLiteral("(Marlowe 12)") << false;
        QTest::newRow("CHICAGO18AD") << QStringLiteral("chicago18ad") << quoted
                                     << QStringLiteral("He wrote: \u201cTrade grew (Marlowe 2021, 12).\u201d")
                                     << QStringLiteral("(Marlowe 2021, 12)") << false;
        QTest::newRow("IEEE") << QStringLiteral("IEEE") << quoted
                              << QStringLiteral("He wrote: \u201cTrade grew [1, p. 12].\u201d")
                              << QStringLiteral("[1, p. 12]") << false;
        // The notes style adds only the note number to the passage: 3 becomes "³" in plain text
        // and a sup element in HTML. The ampersand and angle brackets show that the HTML form is
        // escaped while the plain form is not. In the note itself, the asterisks vanish from the
        // plain text and become italics in the HTML.
        QTest::newRow("CHICAGO18NB") << QStringLiteral("Chicago 18 NB") << QStringLiteral("Ports & <docks>.")
                                     << QStringLiteral("Ports & <docks>.³")
                                     << QStringLiteral("Ada Marlowe, Ledgers & Ports (Oslo: Fjord, 2021), 12.")
                                     << true;
    }

    void clipboard_forms_by_style()
    {
        QFETCH(QString, style);
        QFETCH(QString, passage);
        QFETCH(QString, copy_plain);
        QFETCH(QString, cite_plain);
        QFETCH(bool, html);
        CitationCard card(record({{QStringLiteral("copied_text"), passage}}), style, QStringLiteral("en"));
        // The spy has to exist before the first click, as it records only signals emitted after
        // its creation.
        QSignalSpy actions(&card, &CitationCard::action_invoked);

        card.copy_button->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), copy_plain);
        if (html)
            QCOMPARE(clipboard_html(), QStringLiteral("Ports &amp; &lt;docks&gt;.<sup>3</sup>"));
        else
            QVERIFY(clipboard_html().isEmpty());

        // This click replaces what Copy wrote, so the Copy results had to be checked before it.
        card.cite_button->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), cite_plain);
        if (html)
            QCOMPARE(clipboard_html(),
                     QStringLiteral("Ada Marlowe, <i>Ledgers &amp; Ports</i> (Oslo: Fjord, 2021), 12."));
        else
            QVERIFY(clipboard_html().isEmpty());
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions.at(0).at(0).toString(), QStringLiteral("copy"));
        QCOMPARE(actions.at(1).at(0).toString(), QStringLiteral("cite"));
        // Copy still shows its success after Cite was clicked: each button keeps its own feedback.
        QCOMPARE(card.copy_button->property("success").toBool(), true);
        QCOMPARE(card.copy_button->text(), t("copied"));
    }

    void notes_bibliography_card_shows_the_note()
    {
        // The default row says "full", so the short form is set here to make the badge text depend
        // on the row.
        CitationCard notes(record({{QStringLiteral("chicago18nb_note_form"), QStringLiteral("short")}}),
                           QStringLiteral("CHICAGO18NB"), QStringLiteral("en"));
        QCOMPARE(notes.copy_button->text(), t("copy_marked_text"));
        QCOMPARE(notes.cite_button->text(), t("copy_note"));
        // The label is plain text: the note's italics lose their marks there.
        QCOMPARE(notes.inline_label->text(), QStringLiteral("Ada Marlowe, Ledgers & Ports (Oslo: Fjord, 2021), 12."));
        QVERIFY(notes.note_badge);
        QCOMPARE(notes.note_badge->text(), QStringLiteral("3 · ") + t("short_note"));

        // The same row in an in-text style gets the ordinary captions, which shows that the style,
        // not the presence of note fields, selects the wording.
        CitationCard plain(record(), QStringLiteral("MLA9"), QStringLiteral("en"));
        QCOMPARE(plain.copy_button->text(), t("copy"));
        QCOMPARE(plain.cite_button->text(), t("cite"));
        QCOMPARE(plain.inline_label->text(), QStringLiteral("(Marlowe 12)"));
    }

    void empty_passage_or_citation_does_nothing()
    {
        // A known text makes any write visible, including one that would empty the clipboard.
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        // Both values hold only white space, a line break among it, and count as empty. The clicks
        // then emit no signal and leave the captions idle.
        CitationCard card(record({{QStringLiteral("copied_text"), QStringLiteral("  \n ")},
                                  {QStringLiteral("apa7_inline"), QStringLiteral("   ")}}),
                          QStringLiteral("APA7"), QStringLiteral("en"));
        QSignalSpy actions(&card, &CitationCard::action_invoked);
        card.copy_button->click();
        card.cite_button->click();
        QCOMPARE(actions.size(), 0);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
        QCOMPARE(card.copy_button->text(), t("copy"));
        QCOMPARE(card.copy_button->property("success").toBool(), false);
    }

    void feedback_lasts_until_a_second_after_the_last_click()
    {
        CitationCard card(record(), QStringLiteral("APA7"), QStringLiteral("en"));
        card.show();
        card.copy_button->click();
        QTest::qWait(600);
        card.copy_button->click();
        // If the second click did not restart the one-second period, the caption would have
        // reverted at 1000 ms. Restarted at 600 ms, it runs until about 1600 ms, so "copied" must
        // still be showing now.
        QTest::qWait(600);  // 1200 ms after the first click
        QCOMPARE(card.copy_button->text(), t("copied"));
        // About 400 ms remain, and polling for up to a second leaves room for a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(card.copy_button->text(), t("copy"), 1000);
        QCOMPARE(card.copy_button->property("success").toBool(), false);
    }

    void hidden_card_keeps_its_feedback()
    {
        CitationCard card(record(), QStringLiteral("APA7"), QStringLiteral("en"));
        card.show();
        card.cite_button->click();
        card.hide();
        // Longer than the feedback period, so a visible card would have gone back to its normal
        // caption by now.
        QTest::qWait(1200);
        QCOMPARE(card.cite_button->text(), t("copied"));
        QCOMPARE(card.cite_button->property("success").toBool(), true);
    }

    void a_write_that_did_not_take_is_no_success()
    {
        int writes = 0;
        // Returning false reports that the text did not reach the clipboard. The lambda holds a
        // reference to the local counter, so it must not be called after this test ends.
        set_clipboard_writer([&writes](const QString&, const QString&) {
            ++writes;
            return false;
        });
        CitationCard card(record(), QStringLiteral("CHICAGO18NB"), QStringLiteral("en"));
        card.show();
        for (QPushButton* button : {card.copy_button, card.cite_button}) {
            button->click();
            QCOMPARE(button->text(), t("clipboard_unavailable"));
            QCOMPARE(button->property("success").toBool(), false);
        }
        // One write per click: a failed attempt is not repeated.
        QCOMPARE(writes, 2);
        // The failure message is temporary too, and the caption it returns to is the one for the
        // notes style.
        QTRY_COMPARE_WITH_TIMEOUT(card.cite_button->text(), t("copy_note"), 1500);
    }

    void narrow_card_stacks_its_actions()
    {
        CitationCard card(record(), QStringLiteral("APA7"), QStringLiteral("en"));
        card.resize(520, 300);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QVERIFY(!card.actions_stacked());
        card.resize(200, 300);
        // The new arrangement may follow only after pending layout events are handled, so this
        // polls where a single check could run too early.
        QTRY_VERIFY(card.actions_stacked());
    }

    void delete_asks_nothing()
    {
        CitationCard card(record(), QStringLiteral("APA7"), QStringLiteral("en"));
        QSignalSpy deletes(&card, &CitationCard::delete_requested);
        // click() returns only after its handlers finish, so a modal question would block the test
        // here. The request goes out at once with the row's id, and acting on it is left to the
        // receiver.
        card.delete_button->click();
        QCOMPARE(deletes.size(), 1);
        QCOMPARE(deletes.at(0).at(0).toLongLong(), 7);
    }

};

// Supplies main() with a QApplication, which the widgets and the theme setup through qApp need.
// The moc include after it is required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestCitationCard)
#include "test_citation_card.moc"
