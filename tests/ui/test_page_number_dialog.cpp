/*
 * Tests the dialog that asks for a printed page number, first alone and then as the last resort of
 * page detection. The dialog takes a page index counted from 0 and an optional suggestion, and
 * yields a locator, or nothing when the user declines. Calls that ask modally block the test, so a
 * ModalAnswer made beforehand answers from inside the dialog's own event loop. Detection is run on
 * generated PDFs with and without page labels, and its memory is checked through the profile rows
 * in a database under a temporary storage root.
 */
#include "core/i18n.h"
#include "core/page_detector.h"
#include "database/db_manager.h"
#include "fixtures/core/page_number_pdfs.h"
#include "support/temp_storage.h"
#include "ui/components/page_number_dialog.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace velmoran;

namespace {

// The folder sits next to the test program and is created when missing, so pictures are written
// without any environment variable.
QString capture_dir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/clipboard_gallery");
    QDir().mkpath(dir);
    return dir;
}

// Runs `answer` on the modal page-number dialog once it is open; records whether one opened.
class ModalAnswer : public QObject {
public:
    explicit ModalAnswer(std::function<void(PageNumberDialog*)> answer) : _answer(std::move(answer))
    {
        _poll.setInterval(20);
        connect(&_poll, &QTimer::timeout, this, [this] {
            // The cast gives null for any other modal window, and a dialog that is not visible yet
            // is left for the next poll.
            auto* dialog = qobject_cast<PageNumberDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            // Stopped before the answer runs, since the answer may process events and a further
            // tick would answer the same dialog twice.
            _poll.stop();
            ++opened;
            _answer(dialog);
        });
        _poll.start();
    }
    // Stays 0 when no prompt appeared, which is how the tests prove that a page was resolved
    // without asking.
    int opened = 0;

private:
    std::function<void(PageNumberDialog*)> _answer;
    QTimer _poll;
};

// setText() replaces a prefilled suggestion instead of adding to it. Return then takes the
// keyboard route to Confirm, the dialog's default button.
void type_and_confirm(PageNumberDialog* dialog, const QString& text)
{
    dialog->input()->setText(text);
    QTest::keyClick(dialog->input(), Qt::Key_Return);
}

} // namespace

class TestPageNumberDialog : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    QTemporaryDir _pdfs;
    // Has body text but no page labels or printed numbers, so detection finds nothing in it and
    // has to ask.
    QString _plain_pdf;
    // Carries page labels, so its pages resolve without the user.
    QString _labelled_pdf;

    // Committed before the id is handed out, so that a lookup over another connection finds the
    // row.
    qint64 add_source(const QString& path)
    {
        auto connection = DatabaseManager::connect();
        const Cursor cursor = connection->execute(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'book', 'Ledgers')"), {path});
        connection->commit();
        return cursor.lastrowid();
    }

    // An empty string means that no profile row exists for the source.
    QString profile_provenance(qint64 source_id)
    {
        const std::optional<Row> row = DatabaseManager::connect()
                                           ->execute(QStringLiteral("SELECT provenance FROM pdf_page_number_profiles "
                                                                    "WHERE source_id = ?"),
                                                     {source_id})
                                           .fetchone();
        return row ? row->value(0).toString() : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The storage root is verified before the schema is created, since the database must not
        // land anywhere else.
        QVERIFY(_root.isValid());
        QVERIFY(_pdfs.isValid());
        DatabaseManager::initialize_schema();
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        // Six pages, because the resolution test goes up to index 5.
        std::vector<test::FixturePage> pages(6);
        for (test::FixturePage& page : pages)
            page.texts = test::body_text();
        _plain_pdf = test::make_pdf(_pdfs.path(), QStringLiteral("plain.pdf"), pages);
        QVERIFY(!_plain_pdf.isEmpty());
        // The label entry starts at page index 0 with style r, lowercase Roman numerals, so index
        // 3 is labelled "iv".
        _labelled_pdf = test::make_labelled_pdf(_pdfs.path(), QStringLiteral("roman.pdf"), 8, QStringLiteral("0 << /S /r >>"));
        QVERIFY(!_labelled_pdf.isEmpty());
    }

    void layout_and_texts()
    {
        // The dialog is given index 4 and has to speak of PDF page 5 in its message and
        // placeholder.
        PageNumberDialog dialog(4);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Page number needed"));
        // The dialog is not modal by itself; only the asking function runs it that way.
        QVERIFY(!dialog.isModal());
        QCOMPARE(dialog.minimumWidth(), 360);
        QCOMPARE(dialog.property("windowPlacementKey").toString(), QStringLiteral("page_number"));
        QVERIFY(!dialog.windowIcon().isNull());
        QCOMPARE(dialog.input()->objectName(), QStringLiteral("dialogLineEdit"));
        QCOMPARE(dialog.input()->placeholderText(), QStringLiteral("e.g. the number printed on PDF page 5"));
        QCOMPARE(dialog.input()->maxLength(), 32);
        QCOMPARE(dialog.input()->accessibleName(), QStringLiteral("Page number"));
        QVERIFY(dialog.input()->text().isEmpty());

        bool found_message = false;
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
            if (label->objectName() == QStringLiteral("fieldLabel")) {
                QCOMPARE(label->buddy(), dialog.input());
                QCOMPARE(label->text(), QStringLiteral("Page number"));
            } else if (label->text().endsWith(QStringLiteral("\nThe passage was copied from PDF page 5."))) {
                // Stores the word wrap flag, not just true, so the check after the loop demands
                // that the message exists and that it wraps.
                found_message = label->wordWrap();
            }
        }
        QVERIFY(found_message);

        QCOMPARE(dialog.skip_button()->objectName(), QStringLiteral("secondaryButton"));
        QCOMPARE(dialog.go_button()->objectName(), QStringLiteral("secondaryButton"));
        QCOMPARE(dialog.confirm_button()->objectName(), QStringLiteral("dialogPrimaryButton"));
        QCOMPARE(dialog.skip_button()->text(), QStringLiteral("I don't know"));
        QCOMPARE(dialog.go_button()->text(), QStringLiteral("Go to copied page"));
        QCOMPARE(dialog.confirm_button()->text(), QStringLiteral("Confirm"));
        for (QPushButton* button : {dialog.skip_button(), dialog.go_button(), dialog.confirm_button()})
            QCOMPARE(button->height(), 36);
        // Confirm is the only button that answers Return. With autoDefault left on, Skip or Go
        // would take over Return as soon as it had the focus.
        QVERIFY(dialog.confirm_button()->isDefault());
        QVERIFY(!dialog.skip_button()->autoDefault());
        QVERIFY(!dialog.go_button()->autoDefault());
    }

    // Suggestions pass through the same kind of normalizing as typed text: "0012" loses its zeros
    // and becomes "12". A text that is no page label, such as "page 4", is dropped and the field
    // stays empty.
    void suggestion_data()
    {
        QTest::addColumn<QVariant>("suggested");
        QTest::addColumn<QString>("prefilled");
        QTest::newRow("roman") << QVariant(QStringLiteral("iv")) << "iv";
        QTest::newRow("number") << QVariant(214) << "214";
        QTest::newRow("number as text with zeros") << QVariant(QStringLiteral("0012")) << "12";
        QTest::newRow("not a label") << QVariant(QStringLiteral("page 4")) << "";
        QTest::newRow("none") << QVariant() << "";
    }

    void suggestion()
    {
        QFETCH(QVariant, suggested);
        QFETCH(QString, prefilled);
        PageNumberDialog dialog(0, nullptr, suggested);
        QCOMPARE(dialog.input()->text(), prefilled);
        // The whole prefill has to be selected, so that the first key typed replaces it.
        QCOMPARE(dialog.input()->selectedText(), prefilled);
    }

    void typing_replaces_a_selected_suggestion()
    {
        PageNumberDialog dialog(0, nullptr, QStringLiteral("iv"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.input()->setFocus();
        // The first "v" overwrites the selected "iv" and "i" follows, giving "vi". Without the
        // selection the suggestion would remain in the field beside the new letters.
        QTest::keyClicks(dialog.input(), QStringLiteral("vi"));
        QCOMPARE(dialog.input()->text(), QStringLiteral("vi"));
    }

    // A number of -1 stands for a locator without a numeric page: "xii" and "12a" are accepted as
    // labels but give no number. "iiii" is refused because the canonical form of 4 is "iv". Blanks
    // are trimmed at the ends only, so "12 13" is refused.
    void confirming_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("locator");
        QTest::addColumn<int>("number");
        QTest::newRow("zero") << "0" << false << "" << -1;
        QTest::newRow("blank inside") << "12 13" << false << "" << -1;
        QTest::newRow("seven digits") << "1234567" << false << "" << -1;
        QTest::newRow("empty") << "" << false << "" << -1;
        QTest::newRow("roman not canonical") << "iiii" << false << "" << -1;
        QTest::newRow("blanks around") << "  12  " << true << "12" << 12;
        QTest::newRow("roman") << "xii" << true << "xii" << -1;
        QTest::newRow("letters after digits") << "12a" << true << "12a" << -1;
        QTest::newRow("prefixed") << "S12" << true << "S12" << -1;
    }

    void confirming()
    {
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        QFETCH(QString, locator);
        QFETCH(int, number);
        PageNumberDialog dialog(2);
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        type_and_confirm(&dialog, typed);
        // Refused input keeps the dialog open with the text exactly as typed, so the user can
        // correct it. No locator may be left behind, and finished must not fire.
        if (!accepted) {
            QCOMPARE(finished.count(), 0);
            QVERIFY(dialog.isVisible());
            QCOMPARE(dialog.input()->text(), typed);
            QVERIFY(!dialog.page_locator());
            return;
        }
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
        QCOMPARE(dialog.page_locator()->value, locator);
        QCOMPARE(dialog.page_number().value_or(-1), number);
    }

    // Three ways out that must be equal to the caller, each with a suggestion in the field that
    // must not count as an answer.
    void declining_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("skip button") << 0;
        QTest::newRow("escape") << 1;
        QTest::newRow("window closed") << 2;
    }

    void declining()
    {
        QFETCH(int, how);
        PageNumberDialog dialog(2, nullptr, 14);
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        if (how == 0)
            dialog.skip_button()->click();
        else if (how == 1)
            QTest::keyClick(dialog.input(), Qt::Key_Escape);
        else
            dialog.close();
        // Exactly one finished signal: closing the window must not report the refusal twice.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
    }

    void go_button_keeps_the_dialog_open()
    {
        // The index travels unchanged, so the signal carries 6 and not the 7 shown to the user.
        PageNumberDialog dialog(6, nullptr, 30);
        QSignalSpy go(&dialog, &PageNumberDialog::go_to_page_requested);
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Typed over the suggestion of 30 so that the last check can tell kept input from a field
        // that was reset.
        dialog.input()->setText(QStringLiteral("31"));
        dialog.go_button()->click();
        QCOMPARE(go.count(), 1);
        QCOMPARE(go.at(0).at(0).toInt(), 6);
        QCOMPARE(finished.count(), 0);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.input()->text(), QStringLiteral("31"));
    }

    // The returned variant tells the outcomes apart by type: an int for a plain number, a string
    // for another label, and an invalid variant for a refusal. Each block has its own ModalAnswer,
    // because one answers a single prompt.
    void asking_modally()
    {
        {
            ModalAnswer answer([](PageNumberDialog* d) { type_and_confirm(d, QStringLiteral("42")); });
            // The answer 42 differs from the suggestion 41, so the result must come from the field
            // and not from the argument.
            const QVariant page = _ask_user_for_page_number(3, 41);
            QCOMPARE(answer.opened, 1);
            QCOMPARE(page.typeId(), QMetaType::Int);
            QCOMPARE(page.toInt(), 42);
        }
        {
            ModalAnswer answer([](PageNumberDialog* d) { type_and_confirm(d, QStringLiteral("xii")); });
            const QVariant page = _ask_user_for_page_number(3);
            QCOMPARE(page.typeId(), QMetaType::QString);
            QCOMPARE(page.toString(), QStringLiteral("xii"));
        }
        {
            ModalAnswer answer([](PageNumberDialog* d) { d->skip_button()->click(); });
            QVERIFY(!_ask_user_for_page_number(3, 41).isValid());
            QCOMPARE(answer.opened, 1);
        }
    }

    // The blocks on the plain PDF share one source row and build on each other: first confirmed,
    // then remembered, then declined, then silent. Their order matters.
    void synchronous_resolution()
    {
        // Page labels answer without a prompt.
        {
            // Where no prompt is expected, the answer still closes one. A wrong prompt then shows
            // up in the opened count instead of blocking the test run.
            ModalAnswer answer([](PageNumberDialog* d) { d->reject(); });
            const qint64 source = add_source(_labelled_pdf);
            const QVariant page = detect_real_page(pdf::PdfDocument::open(_labelled_pdf), 3, source);
            QCOMPARE(page.toString(), QStringLiteral("iv"));
            QCOMPARE(answer.opened, 0);
        }
        // Nothing detected: the prompt asks, and the answer is remembered for the page.
        const qint64 source = add_source(_plain_pdf);
        const pdf::PdfDocument document = pdf::PdfDocument::open(_plain_pdf);
        {
            ModalAnswer answer([](PageNumberDialog* d) { type_and_confirm(d, QStringLiteral("77")); });
            // Nothing in the file gives a number for index 2, so the prompt opens, and 77 is
            // stored in the source's profile as confirmed by the user.
            const QVariant page = detect_real_page(document, 2, source);
            QCOMPARE(answer.opened, 1);
            QCOMPARE(page.toInt(), 77);
            QCOMPARE(profile_provenance(source), QStringLiteral("user-confirmed"));
        }
        {
            ModalAnswer answer([](PageNumberDialog* d) { d->reject(); });
            // The same page again: 77 comes from the stored answer. The helper would have rejected
            // a prompt, which could not have given 77.
            QCOMPARE(detect_real_page(document, 2, source).toInt(), 77);
            QCOMPARE(answer.opened, 0);
        }
        // Declined for the file: later pages give no page and ask nothing.
        {
            ModalAnswer answer([](PageNumberDialog* d) { QTest::keyClick(d->input(), Qt::Key_Escape); });
            // The answer for index 2 does not spare index 4 its own question. Declining here
            // changes the provenance of the source's profile to declined.
            QVERIFY(!detect_real_page(document, 4, source).isValid());
            QCOMPARE(answer.opened, 1);
            QCOMPARE(profile_provenance(source), QStringLiteral("user-declined"));
        }
        {
            // This helper would type a valid number if it were asked, so an invalid result
            // together with a count of 0 shows that the refusal holds for another page of the file
            // too.
            ModalAnswer answer([](PageNumberDialog* d) { type_and_confirm(d, QStringLiteral("1")); });
            QVERIFY(!detect_real_page(document, 5, source).isValid());
            QCOMPARE(answer.opened, 0);
        }
    }

    // Pictures of the dialog with a suggestion and with its placeholder. Unlike optional
    // screenshots these are asserted, so the output folder has to be writable.
    void capture()
    {
        // Index 11 is PDF page 12, so the Roman suggestion "xii" matches the page named in the
        // message.
        PageNumberDialog dialog(11, nullptr, QStringLiteral("xii"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Lets pending layout and paint events run before the picture is taken; the shorter wait
        // below does the same after the field is cleared.
        QTest::qWait(100);
        QVERIFY(dialog.grab().save(capture_dir() + QStringLiteral("/page_number_dialog.png")));
        dialog.input()->clear();
        QTest::qWait(50);
        QVERIFY(dialog.grab().save(capture_dir() + QStringLiteral("/page_number_dialog_empty.png")));
    }
};

QTEST_MAIN(TestPageNumberDialog)
#include "test_page_number_dialog.moc"
