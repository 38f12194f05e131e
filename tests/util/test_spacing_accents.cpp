#include "util/spacing_accents.h"

#include <QTest>

#include <functional>
#include <optional>
#include <vector>

using velmoran::text::DrawnGlyph;
using velmoran::text::join_spacing_accents;

namespace {

// Glyph boxes as a 12-point Helvetica line gives them: an "e" 6.672 wide, an acute 3.996, a
// space 3.336, all 16.488 high.
constexpr double HEIGHT = 16.488;

DrawnGlyph glyph(const QString& text, double left, double width)
{
    return DrawnGlyph{text, left, 0.0, left + width, HEIGHT};
}

const QString ACUTE = QStringLiteral("\u00B4");

enum class Pile {
    PAIRS,          // "e" and an acute, all at one point
    BLANKS,         // the same with a blank at each pair's letter, which the text layer took for the offset
    LONE_ACCENTS,   // acutes at one point beside a letter they do not reach
    STAGGERED,      // pairs a hair apart, so that each letter takes an accent of its own, under wide blanks
};

// A line of `pairs` such glyphs after a word "ab".
std::vector<DrawnGlyph> pile(Pile kind, int pairs)
{
    std::vector<DrawnGlyph> line{glyph(QStringLiteral("a"), 10.0, 6.672), glyph(QStringLiteral("b"), 16.672, 6.672)};
    for (int i = 0; i < pairs; ++i) {
        const double at = kind == Pile::STAGGERED ? 40.0 + 1e-4 * i : 40.0;
        if (kind != Pile::LONE_ACCENTS)
            line.push_back(glyph(QStringLiteral("e"), at, 6.672));
        line.push_back(glyph(ACUTE, kind == Pile::LONE_ACCENTS ? 80.0 : at + 1.338, 3.996));
        if (kind == Pile::BLANKS)
            line.push_back(glyph(QStringLiteral(" "), at, 3.336));
        if (kind == Pile::STAGGERED)
            line.push_back(glyph(QStringLiteral(" "), 30.0, 20.0));
    }
    return line;
}

// How often the join of `line` asks whether to stop, and what it gives.
struct CountedJoin {
    int looks = 0;
    std::optional<std::vector<QString>> texts;
};

CountedJoin counted_join(const std::vector<DrawnGlyph>& line, bool stop)
{
    CountedJoin join;
    const std::function<bool()> stopped = [&join, stop] {
        ++join.looks;
        return stop;
    };
    join.texts = join_spacing_accents(line, stopped);
    return join;
}

} // namespace

class TestSpacingAccents : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void piles_join_in_proportion_to_their_glyphs_data()
    {
        QTest::addColumn<int>("pile");
        QTest::addColumn<QString>("first");  // what the pile's first glyph reads as
        QTest::addColumn<int>("kept_apart"); // accents left as they are drawn
        QTest::newRow("pairs at one point") << int(Pile::PAIRS) << QStringLiteral("\u00E9") << 0;
        QTest::newRow("pairs with their offsets read as blanks") << int(Pile::BLANKS) << QStringLiteral("\u00E9") << 0;
        QTest::newRow("accents beside no letter") << int(Pile::LONE_ACCENTS) << ACUTE << -1;
        QTest::newRow("pairs a hair apart under word spaces") << int(Pile::STAGGERED) << QStringLiteral("\u00E9") << 0;
    }

    // The join of a pile drawn at one point grows with its glyphs, not their square (it asks
    // whether to stop once every thousand or so steps, so its looks count its steps), reads every
    // accent as before and stops when it is asked to.
    void piles_join_in_proportion_to_their_glyphs()
    {
        QFETCH(int, pile);
        QFETCH(QString, first);
        QFETCH(int, kept_apart);
        constexpr int PAIRS = 5000;
        const Pile kind = Pile(pile);
        const std::vector<DrawnGlyph> line = ::pile(kind, PAIRS);
        const CountedJoin small = counted_join(line, false);
        QVERIFY(small.texts.has_value());
        const std::vector<QString>& texts = *small.texts;
        QCOMPARE(texts[0], QStringLiteral("a"));
        QCOMPARE(texts[1], QStringLiteral("b"));
        QVERIFY2(texts[2].startsWith(first), qPrintable(texts[2].left(4)));
        int apart = 0;
        int blanks = 0;
        for (std::size_t i = 2; i < texts.size(); ++i) {
            apart += texts[i] == ACUTE;
            blanks += texts[i] == QStringLiteral(" ");
        }
        QCOMPARE(apart, kept_apart < 0 ? PAIRS : kept_apart);
        // A blank where an accented letter starts is its accent's offset; one well before is a word space.
        QCOMPARE(blanks, kind == Pile::STAGGERED ? PAIRS : 0);

        const CountedJoin large = counted_join(::pile(kind, 8 * PAIRS), false);
        QVERIFY(large.texts.has_value());
        QVERIFY2(large.looks <= 8 * small.looks + 8 && large.looks > 0,
                 qPrintable(QStringLiteral("%1 looks for %2 pairs, %3 for %4").arg(small.looks).arg(PAIRS)
                                .arg(large.looks).arg(8 * PAIRS)));

        const CountedJoin stopped = counted_join(::pile(kind, 8 * PAIRS), true);
        QVERIFY(!stopped.texts.has_value());
        QCOMPARE(stopped.looks, 1);
    }

    // A short line joins in fewer steps than a look takes and gives its letters whatever the stop says.
    void a_short_line_joins_whole()
    {
        const std::vector<DrawnGlyph> line{glyph(QStringLiteral("e"), 10.0, 6.672), glyph(ACUTE, 11.338, 3.996)};
        const CountedJoin join = counted_join(line, true);
        QVERIFY(join.texts.has_value());
        QCOMPARE(*join.texts, std::vector<QString>({QStringLiteral("\u00E9"), QString()}));
        QCOMPARE(join_spacing_accents(line), *join.texts);
    }
};

QTEST_GUILESS_MAIN(TestSpacingAccents)
#include "test_spacing_accents.moc"
