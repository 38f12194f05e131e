#include "onnx/onnx_session.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace velmoran;

class TestOnnxSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Our declaration of the C API table is positional: every name must sit at the index the
    // runtime's published table gives it, or a call would land in another function.
    void declared_entries_follow_the_published_table()
    {
        QFile reference(QStringLiteral(VELMORAN_TEST_ONNXRUNTIME_REFERENCE));
        QVERIFY2(reference.open(QIODevice::ReadOnly),
                 "The OrtApi reference is missing: run scripts/fetch_onnxruntime.sh <build dir>");
        const QString source = QString::fromUtf8(reference.readAll());
        const qsizetype start = source.indexOf(QRegularExpression(QStringLiteral("struct OrtApi\\s*\\n")));
        QVERIFY(start >= 0);
        const qsizetype end = source.indexOf(QStringLiteral("\n    }"), start);
        QVERIFY(end > start);
        QStringList published;
        const QRegularExpression entry(QStringLiteral("public IntPtr (\\w+);"));
        for (auto it = entry.globalMatch(source.mid(start, end - start)); it.hasNext();)
            published << it.next().captured(1);

        const std::vector<std::string> declared = onnx::declared_api_entry_names();
        QVERIFY(published.size() >= qsizetype(declared.size()));
        for (std::size_t i = 0; i < declared.size(); ++i)
            QCOMPARE(QString::fromStdString(declared[i]), published[qsizetype(i)]);
        QCOMPARE(declared.back(), std::string("ReleaseSessionOptions"));
    }

    void loads_only_by_absolute_path()
    {
        QVERIFY_THROWS_EXCEPTION(onnx::OnnxError, onnx::load_library(QStringLiteral("libonnxruntime.so.1")));
        QVERIFY_THROWS_EXCEPTION(onnx::OnnxError, onnx::load_library(QStringLiteral("/nonexistent/libonnxruntime.so.1")));
        QVERIFY(!onnx::library_loaded());
        QVERIFY2(QFile::exists(QStringLiteral(VELMORAN_TEST_ONNXRUNTIME_LIBRARY)),
                 "ONNX Runtime is missing beside the executable: run scripts/fetch_onnxruntime.sh <build dir> and configure again");
        const auto library = onnx::load_library(QStringLiteral(VELMORAN_TEST_ONNXRUNTIME_LIBRARY));
        QVERIFY(onnx::library_loaded());
        QVERIFY(onnx::library_version(*library).startsWith(QStringLiteral("1.")));
    }
};

QTEST_GUILESS_MAIN(TestOnnxSession)
#include "test_onnx_session.moc"
