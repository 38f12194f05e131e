#include "util/xxhash64.h"

#include <QTest>

using namespace velmoran;

// Values of the reference implementation (the xxHash library's XXH64): the sums are written to
// disk, so every length class of the algorithm (the 32-byte stripes, 8-, 4- and 1-byte tails)
// must give exactly them, with and without a seed.
class TestXxhash64 : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reference_values_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<quint64>("seed");
        QTest::addColumn<quint64>("expected");
        const quint64 seed = 0x9E3779B97F4A7C15ULL;
        QTest::newRow("empty") << 0 << quint64(0) << quint64(0xef46db3751d8e999ULL);
        QTest::newRow("1") << 1 << quint64(0) << quint64(0xe934a84adb052768ULL);
        QTest::newRow("3") << 3 << quint64(0) << quint64(0xe5c7bb4533bc65ddULL);
        QTest::newRow("4") << 4 << quint64(0) << quint64(0xffced8604453cc1eULL);
        QTest::newRow("8") << 8 << quint64(0) << quint64(0x884a173614b81b8dULL);
        QTest::newRow("31") << 31 << quint64(0) << quint64(0xc346d2b59b4d8ee1ULL);
        QTest::newRow("32") << 32 << quint64(0) << quint64(0xcbf59c5116ff32b4ULL);
        QTest::newRow("33") << 33 << quint64(0) << quint64(0x0c535d1acafb8eadULL);
        QTest::newRow("100") << 100 << quint64(0) << quint64(0x6ac1e58032166597ULL);
        QTest::newRow("512") << 512 << quint64(0) << quint64(0x7b3bfcaac0348ac0ULL);
        QTest::newRow("3, seeded") << 3 << seed << quint64(0x67bc6ed5f6c6e4baULL);
        QTest::newRow("100, seeded") << 100 << seed << quint64(0x3b97d91eba03e785ULL);
    }
    // The bytes 0, 1, 2, … 255, 0, 1, … cut to `size`.
    void reference_values()
    {
        QFETCH(int, size);
        QFETCH(quint64, seed);
        QFETCH(quint64, expected);
        QByteArray bytes;
        for (int k = 0; k < size; ++k)
            bytes.append(char(k & 0xFF));
        QCOMPARE(quint64(hashing::xxhash64(bytes.constData(), size_t(bytes.size()), seed)), expected);
    }
};

QTEST_GUILESS_MAIN(TestXxhash64)
#include "test_xxhash64.moc"
