/*
 * Works the author list widget of the metadata form as a user would, by clicking row buttons and
 * typing, and compares the rows with short expected strings. row_texts and move_buttons flatten
 * the current rows, so one comparison covers order, content or button states of the whole list.
 * Further cases check how author values in metadata JSON are read into names and how the rows are
 * laid out at different widths. The widget tests build their own lists, so no rows pass from one
 * test to the next.
 */
#include "core/i18n.h"
#include "ui/components/metadata_form_authors.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace velmoran;
using json::Json;

namespace {

// An empty row reads as "|", so it still counts when whole lists are compared.
QStringList row_texts(const AuthorListWidget& list)
{
    QStringList texts;
    for (const AuthorRowWidget* row : list.rows())
        texts << row->last_name_input()->text() + QLatin1Char('|') + row->first_name_input()->text();
    return texts;
}

// "up,down" flags of each row, e.g. "01 11 10" for three rows.
QString move_buttons(const AuthorListWidget& list)
{
    QStringList states;
    for (const AuthorRowWidget* row : list.rows())
        states << QStringLiteral("%1%2").arg(int(row->up_button()->isEnabled())).arg(int(row->down_button()->isEnabled()));
    return states.join(QLatin1Char(' '));
}

QList<PersonName> three_people()
{
    return {{QStringLiteral("Ada"), QStringLiteral("A.")},
            {QStringLiteral("Bo"), QStringLiteral("B.")},
            {QStringLiteral("Cy"), QStringLiteral("C.")}};
}

} // namespace

// Qt Test runs a slot whose name ends in _data first, to fill the table for the slot of the same
// name without that ending, which then runs once per table row.
class TestMetadataFormAuthors : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { I18n::instance().load(QStringLiteral("en")); }

    void reading_names_data()
    {
        QTest::addColumn<bool>("stored_text"); // handed over as a text (a stored column), else parsed
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("list") << false << "[{\"last\": \" Öz \", \"first\": \"Ayşe \"}, {\"last\": \"Li\"}]"
                              << QStringList{"Öz|Ayşe", "Li|"};
        QTest::newRow("stored JSON text") << true << "[{\"last\": \"Kim\", \"first\": \"J.\"}]"
                                          << QStringList{"Kim|J."};
        QTest::newRow("text that is not JSON") << true << "Smith, John" << QStringList{};
        QTest::newRow("JSON text of an object") << true << "{\"last\": \"Kim\"}" << QStringList{};
        // Array items that are not objects, here "Smith" and 7, give no author, and a null first
        // name reads as empty.
        QTest::newRow("objects mixed with bare texts")
            << false << "[\"Smith\", {\"last\": \"Roe\", \"first\": null}, 7]" << QStringList{"Roe|"};
        QTest::newRow("values that are not texts") << false << "[{\"last\": 12, \"first\": true}]"
                                                   << QStringList{"12|true"};
        QTest::newRow("null") << false << "null" << QStringList{};
    }
    void reading_names()
    {
        QFETCH(bool, stored_text);
        QFETCH(QString, value);
        QFETCH(QStringList, names);
        // A Json built from the text is a JSON string that still holds the characters unparsed, so
        // the reader has to parse them itself; the other branch hands over the finished value.
        const Json given = stored_text ? Json(json::to_utf8(value)) : json::parse(value.toUtf8());
        QStringList actual;
        for (const PersonName& name : _authors_from_metadata(given))
            actual << name.last + QLatin1Char('|') + name.first;
        QCOMPARE(actual, names);
    }

    void rows_are_added_removed_and_moved()
    {
        AuthorListWidget list(three_people());
        QCOMPARE(move_buttons(list), QStringLiteral("01 11 10"));

        // The add button of the first row appends at the end.
        list.rows().first()->add_button()->click();
        QCOMPARE(row_texts(list), (QStringList{"Ada|A.", "Bo|B.", "Cy|C.", "|"}));
        QCOMPARE(move_buttons(list), QStringLiteral("01 11 11 10"));

        list.rows().first()->up_button()->click(); // disabled: nothing happens
        // A click on a disabled button does not reach the move, so move_row is also called
        // directly to show that a step past either end changes nothing.
        list.move_row(list.rows().first(), -1);
        list.move_row(list.rows().last(), 1);
        QCOMPARE(row_texts(list), (QStringList{"Ada|A.", "Bo|B.", "Cy|C.", "|"}));

        list.rows().at(0)->down_button()->click();
        // rows() is read anew after the first move: Ada and Bo have swapped, the empty row is
        // still at index 3, and moving it up puts it before Cy.
        list.rows().at(3)->up_button()->click();
        QCOMPARE(row_texts(list), (QStringList{"Bo|B.", "Ada|A.", "|", "Cy|C."}));
        QCOMPARE(move_buttons(list), QStringLiteral("01 11 11 10"));

        list.mark_invalid(true);
        // Index 2 is the empty row between Ada and Cy; removing it must also take the invalid mark
        // off the list.
        list.rows().at(2)->remove_button()->click();
        QCOMPARE(row_texts(list), (QStringList{"Bo|B.", "Ada|A.", "Cy|C."}));
        QCOMPARE(list.property("invalid").toBool(), false);
        QCOMPARE(move_buttons(list), QStringLiteral("01 11 10"));
    }

    void the_last_row_is_emptied_not_removed()
    {
        AuthorListWidget list({{QStringLiteral("Solo"), QStringLiteral("S.")}});
        AuthorRowWidget* only = list.rows().first();
        only->remove_button()->click();
        QCOMPARE(list.rows().size(), 1);
        // The row must be the same widget and not a fresh one, so a pointer to it stays valid
        // after its remove button is clicked.
        QCOMPARE(list.rows().first(), only);
        QVERIFY(list.authors().isEmpty());
        QVERIFY(!list.has_authors());
        QCOMPARE(move_buttons(list), QStringLiteral("00"));

        AuthorListWidget empty;
        QCOMPARE(empty.rows().size(), 1);
        empty.set_authors({});
        QCOMPARE(empty.rows().size(), 1);
    }

    void names_are_read_from_rows_with_content()
    {
        AuthorListWidget list;
        list.rows().first()->first_name_input()->setText(QStringLiteral("  Only First "));
        // This row stays empty and is left out by authors(), while a row with just one of the two
        // names counts.
        list.add_row();
        list.add_row(QStringLiteral(" Last "), QString());
        QCOMPARE(list.authors(), (QList<PersonName>{{QString(), QStringLiteral("Only First")},
                                                    {QStringLiteral("Last"), QString()}}));
        QVERIFY(list.has_authors());
        QCOMPARE(json::dump(names_to_json(list.authors())),
                 std::string("[{\"last\": \"\", \"first\": \"Only First\"}, {\"last\": \"Last\", \"first\": \"\"}]"));

        list.set_authors({{QStringLiteral(" Roe "), QStringLiteral(" R. ")}});
        QCOMPARE(row_texts(list), QStringList{"Roe|R."});
    }

    void typing_clears_the_invalid_mark()
    {
        AuthorListWidget list;
        list.mark_invalid(true);
        QVERIFY(list.property("invalid").toBool());
        // Key clicks edit the field as typing does and emit textEdited as well as textChanged,
        // whereas setText would emit only textChanged.
        QTest::keyClicks(list.rows().first()->last_name_input(), QStringLiteral("K"));
        QVERIFY(!list.property("invalid").toBool());
    }

    void narrow_lists_put_the_buttons_on_a_second_line_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("compact");
        QTest::newRow("narrow") << 400 << true;
        // The limit is exclusive: at COMPACT_WIDTH a row keeps one line, and one pixel less gives
        // two.
        QTest::newRow("just below") << AuthorListWidget::COMPACT_WIDTH - 1 << true;
        QTest::newRow("at the breakpoint") << AuthorListWidget::COMPACT_WIDTH << false;
        QTest::newRow("wide") << 640 << false;
    }
    void narrow_lists_put_the_buttons_on_a_second_line()
    {
        QFETCH(int, width);
        QFETCH(bool, compact);
        AuthorListWidget list(three_people());
        list.resize(width, 300);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        // A window manager may choose another size when the window appears, so the tested width is
        // set again once it is exposed.
        list.resize(width, 300);
        QTRY_COMPARE(list.rows().last()->is_compact(), compact);
        for (const AuthorRowWidget* row : list.rows()) {
            QCOMPARE(row->is_compact(), compact);
            const QRect input = row->last_name_input()->geometry();
            const QRect remove = row->remove_button()->geometry();
            QCOMPARE(remove.top() > input.bottom(), compact);
            // The two names share the width equally in both layouts.
            QVERIFY(qAbs(row->last_name_input()->width() - row->first_name_input()->width()) <= 1);
        }
    }
};

QTEST_MAIN(TestMetadataFormAuthors)
#include "test_metadata_form_authors.moc"
