/*
 * Checks top_positions against a plain stable sort of the same values. values_of makes arrays with
 * many ties, signed zeros, extremes or nearly equal numbers, and reference_order gives the
 * positions expected for the first k. Each pair of kind and size is one row, which is tried with
 * several values of k, some of them out of range.
 */
#include "util/score_order.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

// Every position by value, highest first, equal values (both zeros too) by position.
std::vector<qsizetype> reference_order(const std::vector<double>& values, qsizetype k)
{
    std::vector<qsizetype> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    // Comparing with > makes 0.0 and -0.0 tie, and the stable sort keeps ties in rising position:
    // {0.5, 0.7, 0.5} gives 1, 0, 2. A NaN would break the ordering the sort relies on, and
    // values_of makes none.
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return values[a] > values[b]; });
    // A negative k gives an empty list, and a k above the size gives every position.
    order.resize(std::size_t(std::clamp<qsizetype>(k, 0, qsizetype(values.size()))));
    return order;
}

std::vector<double> values_of(const QString& kind, int n)
{
    // The seed comes from the size and kind alone, so a row does not depend on which rows ran
    // before it.
    QRandomGenerator random(quint32(n) * 31u + quint32(qHash(kind)));
    std::vector<double> values(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        double& v = values[std::size_t(i)];
        if (kind == u"scores")
            v = random.generateDouble() * 2.0 - 1.0;
        else if (kind == u"few distinct")
            v = double(random.bounded(5)) / 4.0 - 0.5;
        else if (kind == u"signed zeros")
            v = random.bounded(3) == 0 ? 0.25 : (random.bounded(2) ? 0.0 : -0.0);
        else if (kind == u"all equal")
            v = 0.125;
        else if (kind == u"extremes") {
            static const double edges[] = {std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::denorm_min(),
                                           -std::numeric_limits<double>::denorm_min(),
                                           std::numeric_limits<double>::max(),
                                           std::numeric_limits<double>::lowest(),
                                           1e-300,
                                           -1e-300};
            // Half the values are extremes, so each of the eight turns up many times in the larger
            // arrays and ties with itself.
            v = random.bounded(2) ? edges[random.bounded(8)] : random.generateDouble() - 0.5;
        } else {
            // Scores that differ only in their last bits.
            v = std::nextafter(0.5, random.bounded(2) ? 1.0 : 0.0) + double(random.bounded(4)) * 1e-16;
        }
    }
    return values;
}

} // namespace

class TestScoreOrder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void matches_a_stable_sort_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("n");
        for (const char* kind : {"scores", "few distinct", "signed zeros", "all equal", "extremes", "last bits"}) {
            // Both sides of the size and share where the order switches from selection to radix.
            for (const int n : {0, 1, 7, 1023, 1024, 5000})
                QTest::addRow("%s, %d", kind, n) << QString::fromLatin1(kind) << n;
        }
    }

    void matches_a_stable_sort()
    {
        QFETCH(QString, kind);
        QFETCH(int, n);
        const std::vector<double> values = values_of(kind, n);
        // For n = 1024 this tries 255 and 256, just below and at a quarter of the size. For n = 0
        // several of these are negative or past the end, which must still give an empty list.
        for (const qsizetype k : {qsizetype(-1), qsizetype(0), qsizetype(1), qsizetype(n / 4 - 1), qsizetype(n / 4),
                                  qsizetype(n - 1), qsizetype(n), qsizetype(n + 5)}) {
            QCOMPARE(velmoran::top_positions(values, k), reference_order(values, k));
        }
    }
};

QTEST_GUILESS_MAIN(TestScoreOrder)
#include "test_score_order.moc"
