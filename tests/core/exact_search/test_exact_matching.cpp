/*
 * Tests exact matching on two levels: on text, where a query is normalized and folded into a
 * needle before match ranges or sentence excerpts are computed, and on raw bytes, where
 * NeedleSearch and the hyphen search work over pointer ranges. The text tests fetch their columns
 * from the _data method of the same name and compare compact strings instead of structures. The
 * byte tests compare each result with a plain scan or a known position, and a find without a match
 * is expected to return the end of its range.
 */
#include "core/exact_search/exact_search_test_support.h"
#include "core/exact_search/exact_matching.h"

#include <random>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

using namespace velmoran;
using namespace velmoran::exact_search_test;

class TestExactMatching : public QObject, public ExactSearchFixture {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls initTestCase once, but init before each test function and again before each
    // data row, so reset() also runs between the rows of one table.
    void initTestCase() { start(); }
    void init() { reset(); }

    void match_ranges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        // Ranges are start-end pairs with the end excluded, joined by commas, and they index the
        // unfolded text: "strasse" has seven letters, yet its match in "Straße" is the six
        // characters 4-10.
        QTest::addColumn<QString>("ranges");
        QTest::newRow("sharp s") << QStringLiteral("Die Straße hier") << "strasse" << "4-10";
        QTest::newRow("upper") << QStringLiteral("Die Straße hier") << "STRASSE" << "4-10";
        // The one character ß folds to two s, and both match, but they must give a single range
        // 4-5 rather than two.
        QTest::newRow("inside sharp s") << QStringLiteral("Straße") << "s" << "0-1,4-5";
        // Dotted capital İ and plain i match each other and keep a length of one character each,
        // while the third word, with dotless ı at 18, must stay unmatched.
        QTest::newRow("dotted capital") << QStringLiteral("İstanbul istanbul ıstanbul") << QStringLiteral("İstanbul") << "0-8,9-17";
        QTest::newRow("lower i") << QStringLiteral("İstanbul istanbul ıstanbul") << "istanbul" << "0-8,9-17";
        QTest::newRow("capital I") << QStringLiteral("İstanbul istanbul ıstanbul") << "ISTANBUL" << "0-8,9-17";
        QTest::newRow("no overlap") << "aaaa" << "aa" << "0-2,2-4";
        // Offsets count code points, not UTF-16 units: two astral letters and a blank put "word"
        // at 3, where QString indexing would say 5.
        QTest::newRow("astral offsets") << QStringLiteral("𝒜𝒜 word") << "WORD" << "3-7";
        QTest::newRow("none") << "abc" << "x" << "";
    }

    void match_ranges()
    {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QString, ranges);
        // The needle has to be folded before the call, as the matcher is handed the text unfolded
        // and the needle ready to compare.
        const QString needle = SearchEngine::_search_fold(SearchEngine::_normalize_text(query));
        QCOMPARE(describe(SearchEngine::_casefold_match_ranges(text, needle)), ranges);
    }

    void excerpts_data()
    {
        // Each excerpt as "text|ranges|SE" (natural start / end flags).
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("two matches one sentence") << "First one. The cat saw a cat. Last." << "cat"
                                                  << QStringList{"The cat saw a cat.|4-7,14-17|SE"};
        // Two sentences with the same text collapse into one excerpt.
        QTest::newRow("repeated sentence") << "A cat. A cat." << "cat" << QStringList{"A cat.|2-5|SE"};
        // A match that runs over a sentence end widens the excerpt to both sentences instead of
        // being cut.
        QTest::newRow("across sentences") << "It ends here. Next starts." << "here. next"
                                          << QStringList{"It ends here. Next starts.|8-18|SE"};
        // Ranges refer to the excerpt as returned: the soft hyphen is gone from it, so the match
        // spans the 13 letters from 4 to 17.
        QTest::newRow("soft hyphen") << QStringLiteral("Intro. The inter\u00ADnational law holds. End.") << "international"
                                     << QStringList{"The international law holds.|4-17|SE"};
        // The excerpt may begin at a number, but such a start does not count as natural, hence the
        // missing S.
        QTest::newRow("leading number later") << "Results came. 25 participants took part." << "25 participants"
                                              << QStringList{"25 participants took part.|0-15|-E"};
        // The leading page marker is dropped from the excerpt, and the match lay wholly inside it,
        // so the excerpt remains with no ranges.
        QTest::newRow("page marker first") << "Page 3 The study ends." << "page 3" << QStringList{"The study ends.||SE"};
        QTest::newRow("no sentence end") << "a tail with cat" << "cat" << QStringList{"a tail with cat|12-15|-"};
        QTest::newRow("cjk") << QStringLiteral("東京 大学は古い。新しい。") << QStringLiteral("東京 大学")
                             << QStringList{QStringLiteral("東京大学は古い。|0-4|SE")};
    }

    void excerpts()
    {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        const QString needle = SearchEngine::_search_fold(SearchEngine::_normalize_text(query));
        QStringList got;
        for (const ExactSearchExcerpt& e : SearchEngine::_exact_excerpts(text, needle, QStringLiteral("en"))) {
            // The flags end up as SE, S, -E or a lone dash, so a missing start stays visible when
            // only the end is natural.
            const QString flags = QString(e.natural_start ? "S" : "") + (e.natural_end ? "E" : "");
            got << QStringLiteral("%1|%2|%3").arg(e.text, describe(e.match_ranges), flags.isEmpty() ? "-" : (e.natural_start ? flags : "-" + flags));
        }
        QCOMPARE(got, expected);
    }
    // The byte search over folded copies finds what a plain substring search finds, from every
    // starting place and up to several ends: needles of one byte to longer than a vector, matches
    // at both ends of the text and across vector boundaries, candidates where the two tested bytes
    // stand but the needle does not, repeated bytes, and UTF-8 of other scripts; then random texts
    // over a small alphabet, where candidates and overlapping matches abound.
    void needle_search_equals_plain_search_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("needle");
        const QByteArray prose = "the palindrome for example lies in the text, then the theme; "
                                 "a panel made of pal- indrome and palindromes";
        QTest::newRow("rare word") << prose << QByteArray("palindrome");
        QTest::newRow("frequent word") << prose << QByteArray("the");
        QTest::newRow("phrase") << prose << QByteArray("for example");
        QTest::newRow("one byte") << prose << QByteArray("a");
        QTest::newRow("two bytes") << prose << QByteArray("pa");
        QTest::newRow("at the start") << QByteArray("palindrome and more text to pass a vector or two of bytes")
                                      << QByteArray("palindrome");
        QTest::newRow("at the very end") << QByteArray(70, 'x') + "palindrome" << QByteArray("palindrome");
        // The first needle fills bytes 27 to 32, astride offset 32, and the second fills 42 to 47,
        // ending right before offset 48.
        QTest::newRow("across vector ends") << QByteArray(27, 'x') + "needle" + QByteArray(9, 'y') + "needle"
                                                   + QByteArray(40, 'z')
                                            << QByteArray("needle");
        // The two decoys hold p and m eight bytes apart, just as "palindrome" does, so a filter
        // testing those two places lets them through and only the full comparison rejects them.
        QTest::newRow("tested bytes only") << QByteArray("pxxxxxxxmx pxxxxxxxmy palindrome") << QByteArray("palindrome");
        QTest::newRow("repeated byte") << QByteArray(100, 'a') << QByteArray("aaa");
        QTest::newRow("longer than a vector") << QByteArray(90, 'q') + QByteArray(40, 'r') + QByteArray(40, 'r')
                                              << QByteArray(40, 'r');
        QTest::newRow("longer than the text") << QByteArray("short") << QByteArray("much longer needle");
        QTest::newRow("greek") << QStringLiteral("ένα αβγ και αβ στο τέλος αβ").toUtf8() << QStringLiteral("αβ").toUtf8();
        QTest::newRow("accented") << QStringLiteral("fur für fuer für die strasse").toUtf8() << QStringLiteral("für").toUtf8();
        // A fixed seed, with plain remainders instead of a library distribution, draws the same
        // rows on each run.
        std::mt19937 random(104);
        const char alphabet[] = {'a', 'b', ' ', '-'};
        const auto draw = [&](size_t size) {
            QByteArray bytes;
            for (size_t k = 0; k < size; ++k)
                bytes.append(alphabet[random() % 4]);
            return bytes;
        };
        for (int k = 0; k < 60; ++k) {
            const QByteArray needle = draw(1 + random() % 40);
            QByteArray text = draw(random() % 200);
            // The position may equal the size, so the needle can also land at the very end; each
            // random text thus holds at least one match.
            text.insert(qsizetype(random() % (text.size() + 1)), needle);
            QTest::addRow("random %d", k) << text << needle;
        }
    }

    void needle_search_equals_plain_search()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, needle);
        // Both vector widths, where the processor has the wider one.
        for (const bool narrow : {false, true}) {
            const exact_search::NeedleSearch search(needle, narrow);
            const auto [first, second] = search.filter_places();
            QVERIFY(first < size_t(needle.size()) && second < size_t(needle.size()));
            // Two equal places would test the same byte twice and filter no better than one; only
            // a one-byte needle has no second place to offer.
            QVERIFY(needle.size() == 1 || first != second);
            const std::string_view plain(text.constData(), size_t(text.size()));
            const char* const begin = text.constData();
            // The last start equals the text size, which covers the empty range.
            for (qsizetype from = 0; from <= text.size(); ++from) {
                // The ends are clamped to from, so that a range near the end of the text becomes
                // empty instead of negative.
                for (const qsizetype to : {text.size(), std::max(from, text.size() - 1), std::max(from, text.size() - 17)}) {
                    // Cutting the view at its end first rules out matches that run past it, while
                    // the position found still counts from the start of the text. With
                    // "palindrome" at 70 to 80 and an end of 79, nothing is found and 79 is
                    // expected.
                    const size_t expected =
                        plain.substr(0, size_t(to)).find(std::string_view(needle.constData(), size_t(needle.size())), size_t(from));
                    const char* found = search.find(begin + from, begin + to);
                    QCOMPARE(found - begin, expected == std::string_view::npos ? to : qsizetype(expected));
                }
            }
        }
    }

    // Neither search reads a byte outside what it is given: the text ends (or starts) at a page
    // that cannot be read, as a mapped copy ends at its file's end.
    void byte_searches_read_only_their_range()
    {
        const auto page = size_t(::sysconf(_SC_PAGESIZE));
        char* const pages = static_cast<char*>(::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        QVERIFY(pages != MAP_FAILED);
        // Only the middle of the three pages stays readable, so a read one byte beyond either edge
        // stops the test with a fault.
        QCOMPARE(::mprotect(pages, page, PROT_NONE), 0);
        QCOMPARE(::mprotect(pages + 2 * page, page, PROT_NONE), 0);
        char* const readable = pages + page;
        const QByteArray needle("palindrome");
        const exact_search::NeedleSearch search(needle);
        const exact_search::NeedleSearch greek(QStringLiteral("αβ").toUtf8(), true);
        for (const size_t size : {size_t(0), size_t(3), size_t(9), size_t(40), size_t(100), size_t(1000)}) {
            for (const bool at_end : {true, false}) {
                // With at_end the byte after the text is unreadable, otherwise the byte before it
                // is. For size 0 at the end, the text pointer itself points into the protected
                // page and must not be read.
                char* const text = at_end ? readable + page - size : readable;
                // The filling is the needle's own first letter, so the first byte alone rules out
                // no position.
                std::memset(readable, 'p', page);
                // Sizes 0, 3 and 9 are too short for the ten-byte needle and expect the end; the
                // larger ones hold it in their last ten bytes, which makes the search go right up
                // to the edge.
                if (size >= size_t(needle.size()))
                    std::memcpy(text + size - size_t(needle.size()), needle.constData(), size_t(needle.size()));
                const char* const end = text + size;
                const char* const expected = size >= size_t(needle.size()) ? end - needle.size() : end;
                QCOMPARE(search.find(text, end) - text, expected - text);
                // The text is pure ASCII, so the Greek needle never occurs and the whole range has
                // to be searched.
                QCOMPARE(greek.find(text, end) - text, end - text);
                const char* hyphen_start = nullptr;
                const char* hyphen_end = nullptr;
                QVERIFY(!search.cut().next(text, end, hyphen_start, hyphen_end));
                QCOMPARE(exact_search::cut_words::next_kept_hyphen(text, end, end) - text, end - text);
            }
        }
        ::munmap(pages, 3 * page);
    }

    // A kept line-end hyphen is found where one unit (or the three bytes of U+2010) stands before a
    // blank, in UTF-8 and in UTF-16 alike, never a hyphen before anything else or one whose blank
    // lies past the end; random texts of hyphens, blanks and letters against a plain scan.
    void kept_hyphens_are_found_where_a_blank_follows()
    {
        std::mt19937 random(2010);
        // In UTF-8, U+2010 and U+2011 differ only in their last byte, so a search that looks at
        // the lead bytes alone would confuse them.
        const QString pieces[] = {QStringLiteral("-"), QStringLiteral(" "), QStringLiteral("a"), QStringLiteral("\u2010"),
                                  QStringLiteral("\u2011"), QStringLiteral("é")};
        for (int round = 0; round < 300; ++round) {
            QString text;
            const int length = int(random() % 60);
            for (int k = 0; k < length; ++k)
                text += pieces[random() % 6];
            const QByteArray bytes = text.toUtf8();
            // From every place of the text cut short by `cut` units, in either form.
            const auto check = [](const auto* begin, qsizetype size, qsizetype cut) {
                const auto* const to = begin + std::max<qsizetype>(0, size - cut);
                // Starts advance by single units, so in UTF-8 they also fall inside a multi-byte
                // character.
                for (const auto* from = begin; from <= to; ++from) {
                    const auto* expected = from;
                    // The reference applies the one-position test at each place in turn, and its
                    // result stays at the end when no place qualifies.
                    while (expected < to && exact_search::cut_words::hyphen_before_blank(expected, to) == 0)
                        ++expected;
                    // A mismatch is returned as false because the QVERIFY macros return without a
                    // value and cannot be used in a lambda that yields bool.
                    if (exact_search::cut_words::next_kept_hyphen(from, to, to) != expected)
                        return false;
                }
                return true;
            };
            // Cutting one unit from "a- " leaves the hyphen last with its blank outside the range,
            // so it must not be reported.
            for (const qsizetype cut : {qsizetype(0), qsizetype(1), qsizetype(3)}) {
                QVERIFY2(check(bytes.constData(), bytes.size(), cut), qPrintable(text));
                // The generic lambda is instantiated a second time here for 16-bit units; the cast
                // only changes the pointer type, and the size now counts UTF-16 units instead of
                // bytes.
                QVERIFY2(check(reinterpret_cast<const char16_t*>(text.utf16()), text.size(), cut), qPrintable(text));
            }
        }
    }
};

// The test runs without a GUI application. The moc output is included below because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestExactMatching)
#include "test_exact_matching.moc"
