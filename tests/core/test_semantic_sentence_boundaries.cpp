/*
 * Checks how text is cut into sentences, from plain ranges and break positions up to spans with
 * cleaned text and completeness flags. The table-driven slots run once for each row that their
 * _data partner adds, so a new case is one more row. Offsets count code points rather than UTF-16
 * units, which the rows with letters outside the basic plane pin down. The Roman numeral check,
 * which decides whether a period after a numeral ends a sentence, is also tested alone and then
 * from several threads, because its answers go through a shared memo.
 */
#include "core/semantic_passage_focus.h"
#include "core/semantic_sentence_boundaries.h"

#include "util/text.h"

#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

using namespace velmoran;

namespace {

// The sentences as the texts of their ranges joined by "|", so a table row reads like the text.
QString cut(const QString& value)
{
    QStringList parts;
    // The offsets are code points, so the text is taken with text::slice; QString::mid counts
    // UTF-16 units and would be one off behind each surrogate pair.
    for (const auto& [start, end] : sentence_ranges(value))
        parts << text::slice(value, start, end);
    return parts.join(u'|');
}

// Joins the end offsets with commas. An unfinished tail gives no offset here, although cut() does
// show it as a sentence.
QString breaks(const QString& value)
{
    QStringList parts;
    for (const qsizetype end : sentence_break_positions(value))
        parts << QString::number(end);
    return parts.join(u',');
}

} // namespace

class TestSemanticSentenceBoundaries : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ranges_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("sentences");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("blank") << " \t\n " << "";
        QTest::newRow("abbreviation") << "Dr. Smith arrived. He sat." << "Dr. Smith arrived.|He sat.";
        // A four-digit number before the period still ends the sentence, while the dotted 2.3 and
        // 4.1.2 below hold it open.
        QTest::newRow("year") << "In 2020. The end." << "In 2020.|The end.";
        QTest::newRow("decimal") << "Pi is 3.14 here." << "Pi is 3.14 here.";
        QTest::newRow("full-width decimal") << QStringLiteral("値は３．５です") << QStringLiteral("値は３．５です");
        QTest::newRow("section") << "See section 2.3. Results follow" << "See section 2.3. Results follow";
        QTest::newRow("deep section") << "Go to 4.1.2. Then stop." << "Go to 4.1.2. Then stop.";
        QTest::newRow("initials") << "the U.S. Army came. Then" << "the U.S. Army came.|Then";
        QTest::newRow("initial") << "J. Smith wrote" << "J. Smith wrote";
        // XIV is 14 and keeps the sentence open. MIX is also a canonical numeral, but at 1009 it
        // is too large to hold back the break, and CD at exactly 400 breaks as well.
        QTest::newRow("roman below 400") << "Chapter XIV. The end" << "Chapter XIV. The end";
        QTest::newRow("roman above 399") << "Chapter MIX. The end" << "Chapter MIX.|The end";
        // Mixed case is not read as a numeral, so this is an ordinary word with a full stop.
        QTest::newRow("not roman") << "Liv. The" << "Liv.|The";
        QTest::newRow("roman CD") << "Code CD. The" << "Code CD.|The";
        QTest::newRow("abbreviation at end") << "Details, see Fig." << "Details, see Fig.";
        // After an exclamation or question mark a lower-case word continues the sentence, even
        // across a closing quote. A single period or an ellipsis breaks before lower case too, as
        // the rows further down show.
        QTest::newRow("quoted lower") << QStringLiteral("He said “Stop!” she left.") << QStringLiteral("He said “Stop!” she left.");
        QTest::newRow("quoted upper") << QStringLiteral("He said “Stop!” She left.") << QStringLiteral("He said “Stop!”|She left.");
        QTest::newRow("interrobang lower") << "Really?! yes" << "Really?! yes";
        QTest::newRow("ellipsis") << "Wait... next" << "Wait...|next";
        QTest::newRow("single period lower") << "Hello. world" << "Hello.|world";
        QTest::newRow("ideographic") << QStringLiteral("終わり。次") << QStringLiteral("終わり。|次");
        QTest::newRow("no space bang") << "Wait!Next" << "Wait!Next";
        QTest::newRow("file name") << "word.Next" << "word.Next";
        QTest::newRow("tail trimmed") << "A tail without end   " << "A tail without end";
        // Two rules meet here: the abbreviation holds its period back, while the bare 3 does not,
        // so the only break comes after the number.
        QTest::newRow("turkish abbreviation") << "Bkz. Tablo 3. Sonra" << "Bkz. Tablo 3.|Sonra";
        // The first word breaks and the second does not, so the lower-case word after the first
        // period does not prevent a break.
        QTest::newRow("cyrillic abbreviation") << QStringLiteral("См. рис. Два. Три") << QStringLiteral("См.|рис. Два.|Три");
        QTest::newRow("astral letters") << QStringLiteral("𝒜 bb. C d.") << QStringLiteral("𝒜 bb.|C d.");
    }
    void ranges()
    {
        QFETCH(QString, value);
        QFETCH(QString, sentences);
        QCOMPARE(cut(value), sentences);
        // Texts without surrogates are read unit by unit, others by code point: behind a first
        // sentence holding an astral letter, the same sentences follow.
        std::vector<SentenceRange> expected{{0, 7}};
        // The prefix has 7 code points and a space, so each range of the value moves by 8. In
        // UTF-16 units the prefix sentence would end at 8 and the shift would be 9.
        for (const auto& [start, end] : sentence_ranges(value))
            expected.emplace_back(start + 8, end + 8);
        QCOMPARE(sentence_ranges(QStringLiteral("𝒜 word. ") + value), expected);
    }

    void break_positions_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("positions");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("one sentence") << "A sentence." << "11";
        QTest::newRow("unfinished tail") << "A tail without end  " << "";
        QTest::newRow("finished then tail") << "One. Two" << "4";
        // The closing quote belongs to the sentence: the mark is at offset 13, the quote at 14, so
        // the break is at 15. The last sentence ends at 25.
        QTest::newRow("closer after mark") << QStringLiteral("He said “Stop!” She left.") << "15,25";
        // At the end of the text an abbreviation counts as finished, so its period gives a break
        // at 8.
        QTest::newRow("abbreviation at end") << "see Fig." << "8";
    }
    void break_positions()
    {
        QFETCH(QString, value);
        QFETCH(QString, positions);
        QCOMPARE(breaks(value), positions);
    }

    // A value of 0 stands for a rejected word. Rejected are four equal letters in a row,
    // subtractions such as IC and VX, lower case and the empty word; 3999 is the largest number
    // accepted here.
    void canonical_roman_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("value");
        QTest::newRow("XIV") << "XIV" << 14;
        QTest::newRow("MCMXCIX") << "MCMXCIX" << 1999;
        QTest::newRow("MMMCMXCIX") << "MMMCMXCIX" << 3999;
        QTest::newRow("IIII") << "IIII" << 0;
        QTest::newRow("IC") << "IC" << 0;
        QTest::newRow("VX") << "VX" << 0;
        QTest::newRow("lower") << "xiv" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("MMMM") << "MMMM" << 0;
    }
    void canonical_roman()
    {
        QFETCH(QString, word);
        QFETCH(int, value);
        // Starts at -1 so that the rejected rows prove the function writes 0 itself and does not
        // leave the output untouched.
        int got = -1;
        QCOMPARE(_is_canonical_roman(word, &got), value > 0);
        QCOMPARE(got, value);
    }

    // Several search threads share the memo: every answer stays right and the memo stays bounded.
    void roman_memo_is_shared_safely()
    {
        std::atomic<int> wrong{0};
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 6; ++t) {
            // t is captured by value because the loop changes it before the threads run. Errors
            // are counted in an atomic, since a failing QVERIFY would only return from the lambda.
            threads.emplace_back(QThread::create([t, &wrong] {
                for (int round = 0; round < 3; ++round) {
                    for (int v = 1; v <= 600; ++v) {
                        static const char* table[] = {"M", "CM", "D", "CD", "C", "XC", "L", "XL", "X", "IX", "V", "IV", "I"};
                        static const int amounts[] = {1000, 900, 500, 400, 100, 90, 50, 40, 10, 9, 5, 4, 1};
                        // Keeps the number within 1 to 3999, the range that has a canonical form.
                        // Thread 0 at v = 2 and thread 1 at v = 1 both reach 15, so threads ask
                        // for the same numerals as well as different ones.
                        const int number = (v * (t + 1) * 7) % 3999 + 1;
                        QString numeral;
                        int rest = number;
                        // Takes the largest amount that still fits, which yields the canonical
                        // spelling: 14 gives X, leaving 4, then IV, leaving 0.
                        for (int k = 0; k < 13; ++k)
                            while (rest >= amounts[k]) {
                                numeral += QLatin1String(table[k]);
                                rest -= amounts[k];
                            }
                        int got = 0;
                        if (!_is_canonical_roman(numeral, &got) || got != number)
                            ++wrong;
                        // Four more I's make any numeral invalid, so rejected words pass through
                        // the check alongside accepted ones.
                        if (_is_canonical_roman(numeral + QStringLiteral("IIII")))
                            ++wrong;
                    }
                }
            }));
        }
        for (auto& thread : threads)
            thread->start();
        // The counter lives on this stack frame, so it is read only after the threads have ended.
        for (auto& thread : threads)
            QVERIFY(thread->wait(60000));
        QCOMPARE(wrong.load(), 0);
        QVERIFY(_roman_memo_size() <= ROMAN_MEMO_ENTRIES);
        QVERIFY(_roman_memo_size() > 0);
    }

    void normalize_spaces()
    {
        // Blank runs become one space, spaces beside a line feed go, four line feeds shrink to
        // two, and the soft hyphen disappears. The carriage return stays, and so does the space
        // after it.
        QCOMPARE(_normalize_spaces(QStringLiteral("  a\t\f\v b \n c\n\n\n\nd\u00ADe\r x  ")),
                 QStringLiteral("a b\nc\n\nde\r x"));
        // No-break spaces are neither merged nor replaced.
        QCOMPARE(_normalize_spaces(QStringLiteral("a\u00A0\u00A0b")), QStringLiteral("a\u00A0\u00A0b"));
    }

    void spans_data()
    {
        // Each span as "start-end:flags:text" with flags S (complete start) and E (complete end).
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty") << "   " << QStringList{};
        QTest::newRow("no ending") << "a tail" << QStringList{"0-6:-:a tail"};
        // The offsets still cover the page marker although the text drops it: 8 characters of
        // marker and 17 of sentence make 25.
        QTest::newRow("page word") << "Page 12 The method works." << QStringList{"0-25:SE:The method works."};
        QTest::newRow("bare number first") << "25 participants took part." << QStringList{"0-26:E:participants took part."};
        // A bare number is dropped only at the start of the whole text; in a later sentence it
        // stays. A page word with its number is dropped in both places.
        QTest::newRow("bare number later") << "Results came. 25 participants took part."
                                           << QStringList{"0-13:SE:Results came.", "14-40:E:25 participants took part."};
        QTest::newRow("page word later") << "Results came. Seite 7 Die Ergebnisse."
                                         << QStringList{"0-13:SE:Results came.", "14-37:SE:Die Ergebnisse."};
        // With nothing behind the number, the number itself is kept as the text. It holds no
        // letter, so the start counts as complete.
        QTest::newRow("marker only") << "12 " << QStringList{"0-2:S:12"};
        QTest::newRow("lower start") << "(a) the result." << QStringList{"0-15:E:(a) the result."};
        QTest::newRow("first letter decides") << "2019 was dry." << QStringList{"0-13:E:2019 was dry."};
        QTest::newRow("digit only") << "42." << QStringList{"0-3:SE:42."};
        QTest::newRow("cjk") << QStringLiteral("「研究」。") << QStringList{QStringLiteral("0-5:SE:「研究」。")};
        QTest::newRow("comma start") << ", and then. Yes." << QStringList{"0-11:E:, and then.", "12-16:SE:Yes."};
        QTest::newRow("closers after mark") << QStringLiteral("He left.” ") << QStringList{QStringLiteral("0-9:SE:He left.”")};
        // Offsets refer to the normalized text: without the soft hyphen and the second space the
        // first sentence ends at 18, where the raw string would give 20.
        QTest::newRow("soft hyphen offsets") << QStringLiteral("Inter\u00ADnational  law. Next one.")
                                             << QStringList{"0-18:SE:International law.", "19-28:SE:Next one."};
        QTest::newRow("astral") << QStringLiteral("𝒜 one. 𝒜 two.") << QStringList{QStringLiteral("0-6:SE:𝒜 one."), QStringLiteral("7-13:SE:𝒜 two.")};
    }
    void spans()
    {
        QFETCH(QString, value);
        QFETCH(QStringList, expected);
        QStringList got;
        for (const SentenceSpan& span : sentence_spans(value, QStringLiteral("en"))) {
            QString flags = QString(span.complete_start ? "S" : "") + (span.complete_end ? "E" : "");
            // Flags and text go in through one arg() call, so a percent sign with a digit in the
            // text is not taken for another placeholder.
            got << QStringLiteral("%1-%2:%3:%4").arg(span.start).arg(span.end).arg(flags.isEmpty() ? "-" : flags, span.text);
        }
        QCOMPARE(got, expected);
    }
};

QTEST_GUILESS_MAIN(TestSemanticSentenceBoundaries)
#include "test_semantic_sentence_boundaries.moc"
