// The virtual result list: grouping of nearby passages, the meta line, the actions of a row, the
// card geometry at each width, pointer handling on the painted buttons, context expansion, the
// reload that keeps selection and context, and the width settling of the view.

#include "core/i18n.h"
#include "ui/components/clipboard_writer.h"
#include "ui/components/semantic_result_list.h"

#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace velmoran;

namespace {

// Builds a search result whose passage_anchor holds the text position that grouping compares. A
// sentence or end given as nullopt leaves its key out of the anchor altogether, which is how the
// "no character end" case differs from one with an unreadable value. Source 7 and page 2 are
// fixed, so two results differ in place only by block, sentence and offsets unless a test
// overwrites a field afterwards.
QVariantMap anchored(const QString& id, std::optional<int> sentence, int offset, std::optional<int> end,
                     const QString& text, double rank = 0.5, int block = 1)
{
    QVariantMap anchor{{QStringLiteral("block_id"), block}, {QStringLiteral("character_offset"), offset}};
    if (sentence)
        anchor.insert(QStringLiteral("sentence_index"), *sentence);
    if (end)
        anchor.insert(QStringLiteral("character_end"), *end);
    return {{QStringLiteral("passage_id"), id},
            {QStringLiteral("project_id"), 1},
            {QStringLiteral("source_id"), 7},
            {QStringLiteral("page_number"), 2},
            {QStringLiteral("content_type"), QStringLiteral("pdf_text")},
            {QStringLiteral("source_title"), QStringLiteral("Source")},
            {QStringLiteral("chunk_text"), text},
            {QStringLiteral("rank_score"), rank},
            {QStringLiteral("passage_anchor"), anchor}};
}

// The model gets this function as its way to identify a result. The passage id is therefore what
// carries selection and context over a reload, and what row_for_key and the list of preselected
// keys are matched against.
SemanticResultKey key_of(const QVariantMap& result)
{
    return result.value(QStringLiteral("passage_id")).toString();
}

// Builds a result without an anchor for the model, delegate and view tests. Page 0 is a real page,
// shown as page 1, so it must not be taken for a missing one. The row_id 40 comes back in
// context_requested, and source 7 with the title "On rivers" in filter_requested.
QVariantMap page_result(const QString& id, const QString& text = QStringLiteral("A passage about rivers."))
{
    return {{QStringLiteral("passage_id"), id},
            {QStringLiteral("project_id"), 1},
            {QStringLiteral("source_id"), 7},
            {QStringLiteral("page_number"), 0},
            {QStringLiteral("row_id"), 40},
            {QStringLiteral("source_title"), QStringLiteral("On rivers")},
            {QStringLiteral("content_type"), QStringLiteral("pdf_text")},
            {QStringLiteral("match_type"), QStringLiteral("semantic")},
            {QStringLiteral("chunk_text"), text}};
}

// Measures with a new wrapper on each call, so the expected heights do not depend on word widths
// that the delegate's own wrapper has remembered.
int wrapped(const QFont& font, int width, const QString& text)
{
    return _SemanticTextWrapper().wrap(font, width, text).height;
}

// The position is in the same coordinates as option.rect, not relative to the row, so callers add
// the row's top left corner to a layout rectangle first. A move reports no button held, even in
// the middle of a press.
QMouseEvent mouse(QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::LeftButton)
{
    return QMouseEvent(type, QPointF(at), QPointF(at), button, type == QEvent::MouseMove ? Qt::NoButton : button,
                       Qt::NoModifier);
}

} // namespace

// Qt Test runs the private slots in order of declaration and calls a slot once for each row that
// its _data twin adds. The cases share one piece of state, _clipboard, which the writer installed
// in initTestCase fills; a test that reads it clears it first, because text copied by an earlier
// test would still be there.
class TestSemanticResultList : public QObject {
    Q_OBJECT

    QString _clipboard;

private Q_SLOTS:
    // The English texts have to be loaded before a test compares labels. The replacement writer
    // keeps the plain text in _clipboard and reports success, so copying leaves the system
    // clipboard alone and can be checked without it.
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        set_clipboard_writer([this](const QString& plain, const QString&) {
            _clipboard = plain;
            return true;
        });
    }

    // The installed writer captures this test object, so it is taken out again before the object
    // goes away.
    void cleanupTestCase() { set_clipboard_writer({}); }

    // Each row gives the second of two passages and the number of cards expected. The character
    // gap is the second offset minus 100, the end of the first passage: 120 gives 20, and 68 gives
    // -32, an overlap. The limits are tested on both sides: a gap of 600 merges and 601 does not,
    // an overlap of 32 merges and 33 does not, a sentence gap of 4 merges and 5 does not.
    void grouping_of_two_passages_data()
    {
        QTest::addColumn<QVariantMap>("second");
        QTest::addColumn<int>("cards");
        // The first passage is sentence 3, characters 0..100 of block 1.
        QTest::newRow("gap of 20 characters, 2 sentences") << anchored("b", 3 + 2, 120, 180, "Second.") << 1;
        QTest::newRow("character gap 600 still merges") << anchored("b", 4, 700, 760, "Second.") << 1;
        QTest::newRow("overlap of 32 still merges") << anchored("b", 4, 68, 160, "Second.") << 1;
        QTest::newRow("sentence gap 4 still merges") << anchored("b", 7, 120, 160, "Second.") << 1;
        QTest::newRow("sentence gap 5") << anchored("b", 8, 120, 160, "Second.") << 2;
        QTest::newRow("character gap 601") << anchored("b", 4, 701, 760, "Second.") << 2;
        QTest::newRow("overlap of 33") << anchored("b", 4, 67, 160, "Second.") << 2;
        // The characters alone would allow a merge here, with a gap of 20. The sentence index has
        // to advance by at least one.
        QTest::newRow("same sentence") << anchored("b", 3, 120, 160, "Second.") << 2;
        QTest::newRow("no character end") << anchored("b", 5, 120, std::nullopt, "Second.") << 2;
        QTest::newRow("other text block") << anchored("b", 5, 120, 180, "Second.", 0.5, 2) << 2;
        // Block, sentence and offsets would all merge, so the page number alone keeps these two
        // apart.
        QVariantMap other_page = anchored("b", 5, 120, 180, "Second.");
        other_page.insert(QStringLiteral("page_number"), 3);
        QTest::newRow("other page") << other_page << 2;
        // The offset starts as 0, which would be an overlap of 100 and no merge. Getting one card
        // therefore shows that the text " 120 " was read as 120, with its blanks ignored. The
        // sentence 5.9 has to be accepted as a number too, or there would be no sentence gap to
        // check.
        QVariantMap text_offset = anchored("b", 5, 0, 180, "Second.");
        QVariantMap anchor = text_offset.value(QStringLiteral("passage_anchor")).toMap();
        anchor.insert(QStringLiteral("character_offset"), QStringLiteral(" 120 "));
        anchor.insert(QStringLiteral("sentence_index"), 5.9);
        text_offset.insert(QStringLiteral("passage_anchor"), anchor);
        QTest::newRow("integers given as text and float") << text_offset << 1;
        // An end that cannot be read as a number has the same result as an absent one: the gap is
        // unknown and the passages stay apart.
        QVariantMap bad = anchored("b", 5, 120, 180, "Second.");
        anchor = bad.value(QStringLiteral("passage_anchor")).toMap();
        anchor.insert(QStringLiteral("character_end"), QStringLiteral("end"));
        bad.insert(QStringLiteral("passage_anchor"), anchor);
        QTest::newRow("unconvertible character end") << bad << 2;
    }

    // The first passage has blanks around its text. A merged card trims each member before joining
    // them with an empty line, while passages that stay apart come back exactly as they went in,
    // blanks included and with no group fields added.
    void grouping_of_two_passages()
    {
        QFETCH(QVariantMap, second);
        QFETCH(int, cards);
        const QVariantList input{anchored("a", 3, 0, 100, "  First.  "), second};
        // A copy for comparison: grouping must leave the caller's list as it was.
        const QVariantList before = input;
        const QVariantList output = _group_nearby_semantic_results(input);
        QCOMPARE(input, before);
        QCOMPARE(output.size(), cards);
        if (cards == 1) {
            const QVariantMap merged = output.first().toMap();
            QCOMPARE(merged.value(QStringLiteral("chunk_text")).toString(), QStringLiteral("First.\n\nSecond."));
            QCOMPARE(merged.value(QStringLiteral("group_member_count")).toInt(), 2);
            // The id of a card is built from its members in text order, so the same members give
            // the same key.
            QCOMPARE(merged.value(QStringLiteral("passage_id")).toString(), QStringLiteral("group:a|b"));
            QCOMPARE(merged.value(QStringLiteral("member_passage_ids")).toStringList(), (QStringList{"a", "b"}));
            QCOMPARE(merged.value(QStringLiteral("highlight_anchors")).toList().size(), 2);
        } else {
            QCOMPARE(output, input);
            QVERIFY(!output.first().toMap().contains(QStringLiteral("group_member_count")));
        }
    }

    // Covers what two passages in order cannot show: a group that grows link by link, and members
    // whose order in the results differs from their order in the text.
    void grouping_chains_and_keeps_result_order()
    {
        // A chain compares each passage with the last member only, so A and C six sentences
        // apart still end up in one card.
        const QVariantList chain = _group_nearby_semantic_results(
            {anchored("a", 1, 0, 50, "A."), anchored("b", 4, 60, 110, "B."), anchored("c", 7, 120, 170, "C.")});
        // Each link spans 3 sentences and 10 characters, within the limits, while A to C directly
        // would be 6 sentences, above the limit of 4.
        QCOMPARE(chain.size(), 1);
        QCOMPARE(chain.first().toMap().value(QStringLiteral("group_member_count")).toInt(), 3);

        // The best-ranked member comes second in the results but later in the text; the card
        // stands at its position, is covered by the earlier passage and carries the best score.
        QVariantMap elsewhere = anchored("x", 1, 0, 40, "Elsewhere.", 0.95, 9);
        // A different source and block keep this result out of the group. It stands first so that
        // the card's place in the output, index 1, can be told from the start of the list.
        elsewhere.insert(QStringLiteral("source_id"), 8);
        QVariantMap later = anchored("b", 5, 130, 200, "Later.", 0.9);
        // This member ends at character 110 in sentence 3, and "b" starts at 130 in sentence 5: a
        // gap of 20 characters and 2 sentences, so they merge. Its text is blank and its passage
        // id is emptied below, to show what a card does with an incomplete member.
        QVariantMap earlier = anchored("a", 3, 0, 110, "   ", 0.4);
        earlier.insert(QStringLiteral("row_id"), 11);
        earlier.insert(QStringLiteral("passage_id"), QString());
        QVariantMap last = anchored("z", 1, 0, 40, "Last.", 0.1, 5);
        // Four results become three cards. The group takes the place of "b", its first member in
        // the results, so "z" still follows it although the other member came after "z".
        const QVariantList output = _group_nearby_semantic_results({elsewhere, later, last, earlier});
        QCOMPARE(output.size(), 3);
        QCOMPARE(output.at(0).toMap().value(QStringLiteral("passage_id")).toString(), QStringLiteral("x"));
        const QVariantMap merged = output.at(1).toMap();
        // The member without a passage id is named by its row_id, 11. Fields such as row_id come
        // from the earliest passage in the text, while the score is the higher of 0.9 and 0.4.
        QCOMPARE(merged.value(QStringLiteral("passage_id")).toString(), QStringLiteral("group:11|b"));
        QCOMPARE(merged.value(QStringLiteral("rank_score")).toDouble(), 0.9);
        QCOMPARE(merged.value(QStringLiteral("row_id")).toInt(), 11);
        // A blank member adds nothing to the shown text, not even a separating empty line, but it
        // keeps an empty entry in highlight_passages. That list thus stays as long as the list of
        // anchors, and the entries at one index belong to the same member.
        QCOMPARE(merged.value(QStringLiteral("chunk_text")).toString(), QStringLiteral("Later."));
        QCOMPARE(merged.value(QStringLiteral("highlight_passages")).toStringList(), (QStringList{QString(), "Later."}));
        QCOMPARE(output.at(2).toMap().value(QStringLiteral("passage_id")).toString(), QStringLiteral("z"));

        // The merged card opens with every member highlighted.
        const SemanticOpenTarget target = SemanticOpenTarget::from_result(merged, 1);
        QCOMPARE(target.highlight_anchors.size(), 2);
        QCOMPARE(target.highlight_passages, (QStringList{QString(), "Later."}));
    }

    // An empty passage_anchor does not count as an anchor, so the reader goes on to the "anchor"
    // field. Numbers may arrive as text, and fractions are cut towards zero: -2.7 becomes -2,
    // where rounding would give -3. A field that is absent stays unset instead of becoming 0,
    // which would be a valid offset.
    void anchor_readers()
    {
        QVariantMap result{{QStringLiteral("passage_anchor"), QVariantMap()},
                           {QStringLiteral("anchor"), QVariantMap{{QStringLiteral("block_id"), QStringLiteral("4")},
                                                                  {QStringLiteral("sentence_index"), -2.7},
                                                                  {QStringLiteral("normalized_text"), QStringLiteral("n")}}}};
        const PassageAnchor anchor = _passage_anchor_value(_anchor_value(result));
        QCOMPARE(anchor.block_id, std::optional<int>(4));
        QCOMPARE(anchor.sentence_index, std::optional<int>(-2));
        QCOMPARE(anchor.character_offset, std::nullopt);
        QCOMPARE(anchor.normalized_text, QStringLiteral("n"));
        QVERIFY(_anchor_value({{QStringLiteral("passage_anchor"), QStringLiteral("not a mapping")}}).isEmpty());
    }

    // Expected parts are written as translation keys, as "page:N" with the number the reader sees,
    // or as literal text such as the project name. This keeps the rows independent of the wording
    // of the language file.
    void meta_line_data()
    {
        QTest::addColumn<QVariantMap>("result");
        QTest::addColumn<QStringList>("parts");
        const QVariantMap base{{QStringLiteral("project_name"), QStringLiteral("  Thesis  ")},
                               {QStringLiteral("content_type"), QStringLiteral("ocr_text")},
                               {QStringLiteral("page_number"), 0},
                               {QStringLiteral("match_type"), QStringLiteral("hybrid")}};
        QTest::newRow("project, ocr, page 1, hybrid")
            << base << QStringList{"Thesis", "semantic_type_ocr_text", "page:1", "semantic_match_hybrid"};
        QVariantMap related = base;
        // The tier is compared without regard to case or outer blanks, and it outranks match_type:
        // the base row says hybrid, yet the line shows the related label.
        related.insert(QStringLiteral("evidence_tier"), QStringLiteral(" Semantic-Related "));
        QTest::newRow("related tier wins") << related
                                           << QStringList{"Thesis", "semantic_type_ocr_text", "page:1", "semantic_match_related"};
        // A missing project name drops its part together with the separator, while a missing page
        // is stated by a text of its own. An unknown match type falls back to the semantic label,
        // as an unknown content type falls back to the PDF text label.
        QVariantMap plain = base;
        plain.remove(QStringLiteral("project_name"));
        plain.insert(QStringLiteral("content_type"), QStringLiteral("pdf_note"));
        plain.remove(QStringLiteral("page_number"));
        plain.insert(QStringLiteral("match_type"), QStringLiteral("strange"));
        QTest::newRow("no project, note, no page, unknown match")
            << plain << QStringList{"semantic_type_note", "semantic_no_page", "semantic_match_semantic"};
        QTest::newRow("unknown type")
            << QVariantMap{{QStringLiteral("content_type"), QStringLiteral("image")}, {QStringLiteral("page_number"), 9}}
            << QStringList{"semantic_type_pdf_text", "page:10", "semantic_match_semantic"};
    }

    // Turns the parts into the final text. The page form is tested first because its label needs
    // the number filled in; "page:1" puts 1 into the {page} placeholder of the translated label.
    // Parts without either prefix are compared as they stand.
    void meta_line()
    {
        QFETCH(QVariantMap, result);
        QFETCH(QStringList, parts);
        const I18n& i18n = I18n::instance();
        QStringList expected;
        for (const QString& part : parts) {
            if (part.startsWith(QLatin1String("page:")))
                expected << i18n.t(QStringLiteral("semantic_page_label")).replace(QStringLiteral("{page}"), part.mid(5));
            else
                expected << (part.startsWith(QLatin1String("semantic_")) ? i18n.t(part) : part);
        }
        QCOMPARE(_semantic_result_meta(result, i18n), expected.join(QStringLiteral(" \u00B7 ")));
    }

    // The order matters as well as the set, since the layout places its rectangles by the index of
    // the action. Opening needs a page and filtering needs a source, so a source without a page
    // loses only "open", and a project note has "open_note" in its place and no filter.
    void actions_of_a_row_data()
    {
        QTest::addColumn<QVariantMap>("result");
        QTest::addColumn<QStringList>("actions");
        QTest::newRow("page result") << page_result("a") << QStringList{"open", "copy", "context", "filter"};
        QVariantMap no_page = page_result("a");
        no_page.remove(QStringLiteral("page_number"));
        QTest::newRow("source without page") << no_page << QStringList{"copy", "context", "filter"};
        QTest::newRow("project note") << QVariantMap{{QStringLiteral("content_type"), QStringLiteral("project_note")}}
                                      << QStringList{"open_note", "copy", "context"};
    }

    void actions_of_a_row()
    {
        QFETCH(QVariantMap, result);
        QFETCH(QStringList, actions);
        QStringList names;
        for (const SemanticResultAction& action : _SemanticResultListModel::actions_for(result, false))
            names << action.name;
        QCOMPARE(names, actions);
    }

    // A line count of -1 means more than one, for texts whose exact breaks depend on the font of
    // the machine. The exact counts are used where the text is short enough for 400 pixels:
    // "First.\n\nSecond." gives 3 lines, as the empty one between the passages counts.
    void text_wrapping_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("lines");
        QTest::newRow("one short line") << "Floods carry sediment." << 400 << 1;
        QTest::newRow("empty text is one line") << "" << 400 << 1;
        QTest::newRow("blank line between passages") << "First.\n\nSecond." << 400 << 3;
        QTest::newRow("long text wraps") << QString("sediment ").repeated(60) << 300 << -1;
        QTest::newRow("unbroken script falls back to Qt") << QString::fromUtf8("河流").repeated(120) << 200 << -1;
        QTest::newRow("one word wider than the line") << QString("x").repeated(300) + " tail" << 120 << -1;
    }

    // Checks the breaks through properties that hold with whatever font is installed: the height
    // follows from the number of lines, the lines fit, and no character is lost or repeated.
    void text_wrapping()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(int, lines);
        QFont font;
        _SemanticTextWrapper wrapper;
        const SemanticWrappedText wrapped = wrapper.wrap(font, width, text);
        if (lines > 0)
            QCOMPARE(wrapped.lines.size(), lines);
        else
            QVERIFY(wrapped.lines.size() > 1);
        const QFontMetrics metrics(font);
        // The first line takes the font height and each further one a line spacing, so three lines
        // measure height + 2 * lineSpacing. Empty text has one line and thus still the height of
        // one.
        QCOMPARE(wrapped.height, metrics.height() + int(wrapped.lines.size() - 1) * metrics.lineSpacing());
        // Every line fits, and the lines hold the whole text in order, only blanks left out.
        QString joined;
        // A line is a start and a length within the original text, not a copy. The 2 pixels of
        // tolerance are for the difference between the width of a line measured as a whole and the
        // sum of its words.
        for (const auto& [start, length] : wrapped.lines) {
            QVERIFY(metrics.horizontalAdvance(text.mid(start, length)) <= width + 2);
            joined += text.mid(start, length);
        }
        QString compact = text;
        compact.remove(QLatin1Char(' ')).remove(QLatin1Char('\n'));
        // Newlines are removed from the expected text but not from the joined lines, so a line
        // that included its newline would fail here.
        QCOMPARE(joined.remove(QLatin1Char(' ')), compact);
        // Measured again from the remembered word widths, the breaks are the same.
        QCOMPARE(wrapper.wrap(font, width, text).lines, wrapped.lines);
    }

    // The widths lie around the change of mode: 640 is still wide, 630 is standard. The row of 100
    // is below the minimum and is laid out as if it were 260 wide.
    void card_layout_by_width_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("selection");
        QTest::addColumn<QString>("mode");
        QTest::newRow("700") << 700 << false << "wide";
        QTest::newRow("640") << 640 << false << "wide";
        QTest::newRow("630") << 630 << false << "standard";
        QTest::newRow("431 in selection mode") << 431 << true << "narrow";
        QTest::newRow("100 counts as 260") << 100 << false << "narrow";
    }

    // Recomputes the geometry from the outer width and compares it with the delegate's layout.
    // Wide puts the four buttons in a column beside the text, standard in two rows of two below
    // it, and narrow in four full-width rows below it.
    void card_layout_by_width()
    {
        QFETCH(int, width);
        QFETCH(bool, selection);
        QFETCH(QString, mode);
        // The delegate is declared after the view it is given, so it is destroyed before it.
        _SemanticResultListView view;
        _SemanticResultListModel model(I18n::instance(), key_of);
        _SemanticResultDelegate delegate(&view, I18n::instance());
        model.set_results({page_result("a", QStringLiteral("A passage long enough to wrap over several lines when "
                                                           "the card is narrow, which changes the row height."))});
        model.set_selection_mode(selection);
        const SemanticResultCardLayout layout = delegate._layout_for(model, 0, width);
        QCOMPARE(layout.mode, mode);

        // The card is 12 pixels narrower than the row and has a padding of 14 on each side. Wide
        // also gives up 188 for the button column: 176 for the button and 12 between it and the
        // text. At 700 this is 688 - 28 - 188 = 472; at 431 with selection it is 419 - 28 - 30 =
        // 361.
        const int card_width = std::max(260, width) - 12;
        const int column = selection ? 30 : 0;
        const int content = card_width - 28 - column - (mode == QLatin1String("wide") ? 188 : 0);
        QFont bold = view.font();
        bold.setBold(true);
        // Title, meta line and excerpt are stacked with 7 pixels between them. The title has to be
        // measured in bold, because bold text is wider and may wrap earlier.
        const int text_height = wrapped(bold, content, layout.title_text) + 7 + wrapped(view.font(), content, layout.meta_text)
                                + 7 + wrapped(view.font(), content, layout.excerpt_text);
        const int rows = mode == QLatin1String("standard") ? 2 : 4;
        // Buttons are 36 high with 8 between rows: four rows take 168, two take 80. In the wide
        // mode text and buttons stand side by side and the taller one decides; in the other modes
        // their heights add up, with 10 between them.
        const int actions = 36 * rows + 8 * (rows - 1);
        const int body = mode == QLatin1String("wide") ? std::max(text_height, actions) : text_height + 10 + actions;
        // The card adds its padding of 28 to the body, and the row adds 4 above and 4 below the
        // card, which makes 36.
        QCOMPARE(layout.row_height, body + 36);
        QCOMPARE(layout.card, QRect(4, 4, card_width, body + 28));
        // The 18 is the card's offset of 4 plus the padding of 14. Selection mode moves the text
        // right by 30 for the check box.
        QCOMPARE(layout.title.topLeft(), QPoint(18 + column, 18));
        QCOMPARE(layout.excerpt.width(), content);

        QCOMPARE(layout.action_rects.size(), 4);
        if (mode == QLatin1String("wide")) {
            // The buttons end at the right padding. At 700 the column starts at 4 + 688 - 14 - 176
            // = 502, and the second button is 36 + 8 = 44 below the first.
            QCOMPARE(layout.action_rects.at(1), QRect(4 + card_width - 14 - 176, 18 + 44, 176, 36));
        } else if (mode == QLatin1String("standard")) {
            // The width left after the padding and one gap of 8 is halved: at 630, (618 - 28 - 8)
            // / 2 = 291. The fourth button stands in the second column of the second row.
            const int button = (card_width - 28 - 8) / 2;
            QCOMPARE(layout.action_rects.at(3), QRect(18 + button + 8, 18 + text_height + 10 + 44, button, 36));
        } else {
            // The buttons start at 18 in selection mode too; the check box column narrows the text
            // but not the buttons.
            QCOMPARE(layout.action_rects.at(3), QRect(18, 18 + text_height + 10 + 3 * 44, card_width - 28, 36));
        }
        QStringList regions;
        for (const auto& [name, rect] : layout.hit_regions)
            regions << name;
        QCOMPARE(regions.contains(QStringLiteral("select")), selection);
        // The select region is 36 by 36, as tall as a button, and ends at x = 47, just before the
        // text that starts at 48.
        if (selection)
            QCOMPARE(layout.hit_regions.last().second, QRect(11, 11, 36, 36));

        // The size hint serves the same height and caches it for the model's revision.
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, width, 10);
        const QSize hint = delegate.sizeHint(option, model.index(0));
        // At 260 or more the hint has to repeat the given width. For a narrower row the test takes
        // the width that the hint reports and checks that the height belongs to it.
        if (width >= 260)
            QCOMPARE(hint, QSize(width, layout.row_height));
        else
            QCOMPARE(hint.height(), delegate._layout_for(model, 0, hint.width()).row_height);
    }

    // Sends events straight to the delegate, with no visible view. The row rectangle starts at y =
    // 300, so a hit test that forgot to subtract the row's position would miss the buttons.
    void pointer_on_painted_buttons()
    {
        _SemanticResultListView view;
        _SemanticResultListModel model(I18n::instance(), key_of);
        _SemanticResultDelegate delegate(&view, I18n::instance());
        model.set_results({page_result("a", QStringLiteral("Copied passage.")), page_result("b")});
        QSignalSpy opened(&model, &_SemanticResultListModel::open_requested);
        QSignalSpy context(&model, &_SemanticResultListModel::context_requested);
        QSignalSpy filtered(&model, &_SemanticResultListModel::filter_requested);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 300, 700, 200);
        const SemanticResultCardLayout layout = delegate._layout_for(model, 0, 700);
        // Layout rectangles are relative to the row. The copy button is centred near (589, 79) in
        // it, which becomes (589, 379) for the event.
        const QPoint copy = layout.action_rects.at(1).center() + option.rect.topLeft();
        const QPoint ctx = layout.action_rects.at(2).center() + option.rect.topLeft();
        const QPoint filter = layout.action_rects.at(3).center() + option.rect.topLeft();
        const QModelIndex row = model.index(0);
        _clipboard.clear();

        // Regions come from a fresh layout when the row was never painted.
        auto move = mouse(QEvent::MouseMove, copy);
        QVERIFY(delegate.editorEvent(&move, &model, option, row));
        QCOMPARE(model.state(0)->hover_action, QStringLiteral("copy"));
        auto press = mouse(QEvent::MouseButtonPress, copy);
        QVERIFY(delegate.editorEvent(&press, &model, option, row));
        QCOMPARE(model.state(0)->pressed_action, QStringLiteral("copy"));
        // The press is on copy but the release on context, so neither action may run. The release
        // still has to clear the pressed state, or the button would go on looking pressed.
        auto away = mouse(QEvent::MouseMove, ctx);
        delegate.editorEvent(&away, &model, option, row);
        auto release = mouse(QEvent::MouseButtonRelease, ctx);
        QVERIFY(!delegate.editorEvent(&release, &model, option, row));
        QCOMPARE(model.state(0)->pressed_action, QString());
        QVERIFY(_clipboard.isEmpty());
        QCOMPARE(context.count(), 0);

        // Press and release on the same button is what triggers its action. The model writes the
        // copied text itself but hands filtering on as a signal, with the source id and title of
        // the row.
        for (const QPoint& at : {copy, filter}) {
            auto down = mouse(QEvent::MouseButtonPress, at);
            auto up = mouse(QEvent::MouseButtonRelease, at);
            delegate.editorEvent(&down, &model, option, row);
            QVERIFY(delegate.editorEvent(&up, &model, option, row));
        }
        QCOMPARE(_clipboard, QStringLiteral("Copied passage."));
        QCOMPARE(filtered.count(), 1);
        QCOMPARE(filtered.first().at(0).toLongLong(), 7);
        QCOMPARE(filtered.first().at(1).toString(), QStringLiteral("On rivers"));

        // A right click, an empty spot and a foreign index are left to the view.
        auto right = mouse(QEvent::MouseButtonPress, copy, Qt::RightButton);
        QVERIFY(!delegate.editorEvent(&right, &model, option, row));
        // The point (1, 1) of the row lies outside the card, which starts at (4, 4), so no region
        // is hit.
        auto empty = mouse(QEvent::MouseButtonPress, option.rect.topLeft() + QPoint(1, 1));
        QVERIFY(!delegate.editorEvent(&empty, &model, option, row));
        QVERIFY(!delegate.editorEvent(&press, &model, option, QModelIndex()));

        // One hovering row at a time.
        auto hover_second = mouse(QEvent::MouseMove, copy);
        delegate.editorEvent(&hover_second, &model, option, model.index(1));
        QCOMPARE(model.state(0)->hover_action, QString());
        QCOMPARE(model.state(1)->hover_action, QStringLiteral("copy"));

        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QVERIFY(delegate.editorEvent(&enter, &model, option, row));
        QCOMPARE(opened.count(), 1);
        // Space toggles the selection, so it is refused until selection mode is on; the same event
        // is accepted right after the switch. Return opens the row through open_requested.
        QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
        QVERIFY(!delegate.editorEvent(&space, &model, option, row));
        model.set_selection_mode(true);
        QVERIFY(delegate.editorEvent(&space, &model, option, row));
        QVERIFY(model.is_selected(0));
    }

    // Follows one row through asking for context, receiving it, collapsing and asking again. The
    // model does not fetch context itself: activating the action emits context_requested, and the
    // receiver answers later with set_expanded_context.
    void context_expansion_and_collapse()
    {
        _SemanticResultListView view;
        _SemanticResultListModel model(I18n::instance(), key_of);
        _SemanticResultDelegate delegate(&view, I18n::instance());
        model.set_results({page_result("a", QStringLiteral("The passage."))});
        QSignalSpy context(&model, &_SemanticResultListModel::context_requested);
        // Reads the text afresh on each call, so that it can be compared before and after the row
        // changes. It has to end with the same excerpt that is painted.
        const auto accessible = [&] { return model.data(model.index(0), Qt::AccessibleTextRole).toString(); };

        model.activate(0, QStringLiteral("context"));
        QCOMPARE(context.count(), 1);
        // The signal carries the row in the list and the row_id of the result.
        QCOMPARE(context.first(), (QVariantList{0, qint64(40)}));
        model.set_expanded_context(0, QStringLiteral("  Before. The passage. After.  "));
        // The layout has been asked for by row and width alone, so it must notice that the context
        // changed the text. The context is trimmed before it is shown.
        QCOMPARE(delegate._layout_for(model, 0, 700).excerpt_text, QStringLiteral("Before. The passage. After."));
        QVERIFY(accessible().endsWith(QStringLiteral("\nBefore. The passage. After.")));
        QCOMPARE(model.actions(0).at(2).label_key, QStringLiteral("semantic_collapse_context"));

        // Copy takes the passage, never the context around it.
        _clipboard.clear();
        model.activate(0, QStringLiteral("copy"));
        QCOMPARE(_clipboard, QStringLiteral("The passage."));

        // On an expanded row the same action collapses it and emits nothing, so the count stays at
        // 1. Collapsing drops the context: the next activation asks for it again.
        model.activate(0, QStringLiteral("context"));
        QCOMPARE(context.count(), 1);
        QVERIFY(!model.is_expanded(0));
        QCOMPARE(delegate._layout_for(model, 0, 700).excerpt_text, QStringLiteral("The passage."));
        QVERIFY(accessible().endsWith(QStringLiteral("\nThe passage.")));
        model.activate(0, QStringLiteral("context"));
        QCOMPARE(context.count(), 2);

        // An empty context expands the row but leaves the passage showing.
        model.set_expanded_context(0, QStringLiteral("   "));
        // Being expanded and having a context to show are separate, so excerpt falls back to the
        // passage when the context is blank.
        QVERIFY(model.is_expanded(0));
        QCOMPARE(model.excerpt(0), QStringLiteral("The passage."));

        // Painting shows the excerpt the layout chose.
        QImage image(700, delegate._layout_for(model, 0, 700).row_height, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.palette = view.palette();
        delegate.paint(&painter, option, model.index(0));
        painter.end();
        // Painting also leaves the row's hit regions in the model, where later pointer events can
        // find them.
        QVERIFY(model.has_hit_regions(0));
    }

    // Sets a different state on each row, reloads with more rows, and checks that the state
    // follows the key. The third argument of set_results asks for this carry-over; the second
    // preselects by key.
    void reload_keeps_selection_and_context()
    {
        _SemanticResultListModel model(I18n::instance(), key_of);
        QSignalSpy selection(&model, &_SemanticResultListModel::selection_changed);
        model.set_results({page_result("a"), page_result("b")}, {QStringLiteral("b")});
        // Preselecting during the load counts as one change of the selection.
        QCOMPARE(selection.count(), 1);
        QVERIFY(!model.is_selected(0));
        QVERIFY(model.is_selected(1));
        model.set_selected(0, true);
        model.set_selected(1, false);
        model.set_expanded_context(1, QStringLiteral("Context of b."));
        const int revision = model.revision();

        // Known rows keep their own state, so "a" stays selected and "b" stays unselected, while
        // the new rows "c" and "d" arrive selected. That makes three selected results.
        model.set_results({page_result("a"), page_result("b"), page_result("c"), page_result("d")}, {}, true);
        // A reload has to raise the revision, since heights cached for the old rows could
        // otherwise be used for new ones.
        QVERIFY(model.revision() > revision);
        QCOMPARE(model.row_for_key(QStringLiteral("c")), 2);
        QVERIFY(model.is_selected(0));
        QVERIFY(!model.is_selected(1));
        QVERIFY(model.is_selected(2));
        QVERIFY(model.is_selected(3));
        QVERIFY(model.is_expanded(1));
        QCOMPARE(model.excerpt(1), QStringLiteral("Context of b."));
        QCOMPARE(model.selected_results().size(), 3);

        // Selection changes repaint rows without touching the revision that keys row heights.
        const int before = model.revision();
        model.set_all_selected(false);
        model.set_selected(2, true);
        QCOMPARE(model.revision(), before);

        const int signals_before = selection.count();
        // Row 2 is already selected and row 99 does not exist, so neither call may emit. Reads
        // outside the range give an empty value or a null pointer, which callers have to check
        // for.
        model.set_selected(2, true);
        model.set_selected(99, true);
        QCOMPARE(selection.count(), signals_before);
        QCOMPARE(model.result_at(99), std::nullopt);
        QCOMPARE(model.state(-1), nullptr);

        // Clearing empties the key lookup along with the rows. A following load without carry-over
        // starts its row unselected and collapsed.
        model.clear();
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.row_for_key(QStringLiteral("a")), -1);
        model.set_results({page_result("a")});
        QVERIFY(!model.is_selected(0));
        QVERIFY(!model.is_expanded(0));
    }

    // While the width is changing, resize events restart a short timer, and the rows get their new
    // heights after it has run out. The test watches the timer and then compares a row with the
    // layout for the final width.
    void view_relays_out_once_width_is_still()
    {
        _SemanticResultListView view;
        _SemanticResultListModel model(I18n::instance(), key_of);
        // setItemDelegate does not take ownership, so the view is passed to the constructor as
        // well. The later checks need the delegate's own type.
        auto* delegate = new _SemanticResultDelegate(&view, I18n::instance());
        view.setItemDelegate(delegate);
        view.setModel(&model);
        QVariantList rows;
        for (int i = 0; i < 40; ++i)
            rows << page_result(QString::number(i), QStringLiteral("Passage %1 with enough words to wrap when the "
                                                                    "list becomes narrow enough.")
                                                        .arg(i));
        model.set_results(rows);
        view.resize(720, 500);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Lets the timer and the layout from the first show finish, so that the active timer seen
        // below comes from the second resize.
        QTest::qWait(80);
        QVERIFY(view.horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff);
        QCOMPARE(view.verticalScrollMode(), QAbstractItemView::ScrollPerPixel);

        auto* timer = view.findChild<QTimer*>();
        QVERIFY(timer);
        QCOMPARE(timer->interval(), 32);
        QVERIFY(timer->isSingleShot());
        view.resize(420, 500);
        QVERIFY(timer->isActive());
        QTRY_VERIFY(!timer->isActive());
        // The end of the timer only asks for a layout; the event loop needs a moment more to carry
        // it out.
        QTest::qWait(20);
        // Heights depend on the viewport, which is narrower than the view when the vertical scroll
        // bar takes space.
        const int width = view.viewport()->width();
        QCOMPARE(view.visualRect(model.index(0)).height(), delegate->_layout_for(model, 0, width).row_height);
        QCOMPARE(delegate->_layout_for(model, 0, width).mode, QStringLiteral("narrow"));
    }

    // Rows are placed at estimated heights and measured as they come on screen; whichever way they
    // come (the first layout, scrolling down or up, a jump to a row), the shown rows are painted at
    // their measured heights and the rows already shown do not move.
    void long_list_measures_the_rows_it_shows()
    {
        _SemanticResultListView view;
        _SemanticResultListModel model(I18n::instance(), key_of);
        auto* delegate = new _SemanticResultDelegate(&view, I18n::instance());
        view.setItemDelegate(delegate);
        view.setModel(&model);
        QVariantList rows;
        const QStringList words{QStringLiteral("river"), QStringLiteral("sedimentation"), QStringLiteral("of"),
                                QStringLiteral("a"), QStringLiteral("floodplain"), QStringLiteral("levee")};
        for (int i = 0; i < 600; ++i) {
            // Lengths and paragraphs vary so that no estimate from the length alone is exact.
            QStringList passage;
            // The passages have 1 to 140 words: row 0 has 1, row 1 has 38, row 2 has 75. Each
            // fifth row gets six more characters that add four more lines, which the length of the
            // text does not reveal.
            for (int w = 0; w < 1 + (i * 37) % 140; ++w)
                passage << words[(i + w * 5) % words.size()];
            QString text = passage.join(QLatin1Char(' '));
            if (i % 5 == 0)
                text += QStringLiteral("\n\nA\n\nB");
            rows << page_result(QString::number(i), text);
        }
        model.set_results(rows);
        view.resize(720, 500);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTest::qWait(80);

        const int width = view.viewport()->width();
        // Rows placed across the viewport, found from their tops alone: a row's rectangle has its
        // measured height even where the layout placed it at an estimate.
        const auto top_of = [&](int row) { return view.visualRect(model.index(row)).top(); };
        // Searches for the last row whose top is at or above the viewport's edge, which works
        // because tops increase with the row. The middle is rounded up: with low 3 and high 4,
        // rounding down would give 3 again and the loop would not end. From there it collects rows
        // until one starts below the viewport.
        const auto shown_rows = [&] {
            int low = 0;
            int high = model.rowCount() - 1;
            while (low < high) {
                const int middle = (low + high + 1) / 2;
                if (top_of(middle) <= 0)
                    low = middle;
                else
                    high = middle - 1;
            }
            QList<int> shown;
            for (int row = low; row < model.rowCount() && top_of(row) < view.viewport()->height(); ++row)
                shown << row;
            return shown;
        };
        // A shown row is laid out at its measured height when the next row starts right below it;
        // the first row that is not, or -1.
        const auto misplaced_row = [&] {
            const QList<int> shown = shown_rows();
            // An empty viewport returns the row count, which differs from -1, so a view that shows
            // nothing cannot pass as correctly placed.
            if (shown.isEmpty())
                return model.rowCount();
            for (int row : shown) {
                // The last row has no next row to measure the distance to.
                if (row + 1 == model.rowCount())
                    continue;
                if (top_of(row + 1) - top_of(row) != delegate->_layout_for(model, row, width).row_height)
                    return row;
            }
            return -1;
        };
        QCOMPARE(misplaced_row(), -1);
        // The far rows are placed without measuring them.
        QVERIFY(!delegate->_laid_out_exactly(model, 300, 599));
        QVERIFY(top_of(599) > top_of(598));

        view.scrollTo(model.index(450), QAbstractItemView::PositionAtTop);
        // The target has to land exactly on the edge, although its position was first computed
        // from estimates and changes once the rows around it are measured.
        QCOMPARE(top_of(450), 0);
        QCOMPARE(misplaced_row(), -1);

        view.scrollToBottom();
        QTest::qWait(20);
        QCOMPARE(misplaced_row(), -1);
        QScrollBar* bar = view.verticalScrollBar();
        // Measuring the last rows changes the total height and so the maximum; the view has to
        // follow it to stay at the end.
        QCOMPARE(bar->value(), bar->maximum());
        for (int step = 0; step < 60; ++step) {
            // The row and its top are read before the bar moves. Rows that enter from above are
            // measured and may turn out taller or shorter than estimated, yet the kept row must
            // move by exactly 150. A correction that was not balanced in the bar would show up as
            // a jump.
            const int kept = shown_rows().first();
            const int top = top_of(kept);
            bar->setValue(bar->value() - 150);
            QCOMPARE(top_of(kept), top + 150);
            QCOMPARE(misplaced_row(), -1);
        }

        // The maximum is read again in each pass because it changes as rows are measured. Steps of
        // 400 are shorter than the view, so neighbouring positions overlap.
        for (int value = 0; value <= bar->maximum(); value += 400) {
            bar->setValue(value);
            QCOMPARE(misplaced_row(), -1);
        }

        // A new layout keeps the row on top where it was, though every height above it changes
        // (selection mode narrows the text) or is estimated again (the same results reloaded).
        view.scrollTo(model.index(300), QAbstractItemView::PositionAtTop);
        // Moves row 300 partly out of view, so that the offset within the row has to survive too,
        // not just the row's number.
        bar->setValue(bar->value() + 40);
        QCOMPARE(top_of(300), -40);
        // The changes run in this order and add up: selection mode is still on when the results
        // are loaded again.
        const QList<std::pair<const char*, std::function<void()>>> relayouts{
            {"selection mode", [&] { model.set_selection_mode(true); }},
            {"same results again", [&] { model.set_results(rows); }},
        };
        for (const auto& [name, change] : relayouts) {
            change();
            // The cached heights are dropped before the layout is scheduled. The layout runs later
            // from the event loop, hence the wait before the positions are read.
            delegate->invalidate_layout_cache();
            view.scheduleDelayedItemsLayout();
            QTest::qWait(20);
            QVERIFY2(top_of(300) == -40, name);
            QCOMPARE(misplaced_row(), -1);
        }
    }
};

// Supplies main with an application object, which the views need. The moc file follows because the
// test class with Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(TestSemanticResultList)
#include "test_semantic_result_list.moc"
