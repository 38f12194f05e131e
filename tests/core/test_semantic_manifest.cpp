/*
 * Pins the semantic model catalogue to exact values and checks the guards on its records. The
 * tests read the table from MODEL_SPECS, look entries up through both forms of model_spec, and
 * build SemanticArtifactSpec objects directly to see which arguments the constructor refuses. They
 * share no fixture state, so each slot can run alone. The expectations are literals, so a changed
 * revision, limit, size or file list in the catalogue has to be matched here.
 */
#include "core/semantic_manifest.h"

#include <QTest>

#include <functional>

using namespace velmoran;

class TestSemanticManifest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void catalogue_order_and_values()
    {
        const auto& specs = MODEL_SPECS();
        // A failed QCOMPARE returns from the slot, so the indexing below never runs on a table
        // that is too short.
        QCOMPARE(specs.size(), std::size_t(2));
        QCOMPARE(to_string(specs[0].code), QStringLiteral("E5L_QINT8"));
        QCOMPARE(to_string(specs[1].code), QStringLiteral("BGEM3_FP32"));

        const SemanticModelSpec& e5 = specs[0];
        QCOMPARE(e5.revision, QStringLiteral("3d7cfbdacd47fdda877c5cd8a79fbcc4f2a574f3"));
        QCOMPARE(e5.model_filename, QStringLiteral("model_qint8_avx512_vnni.onnx"));
        QCOMPARE(e5.max_tokens, 512);
        QCOMPARE(e5.chunk_tokens, 128);
        QCOMPARE(e5.chunk_overlap, 24);
        // 4294967296 is 4 x 1024^3 (4 GiB), one more than an unsigned 32-bit integer can hold, so
        // the value needs a 64-bit type.
        QCOMPARE(e5.minimum_available_ram, 4294967296LL);
        QCOMPARE(e5.pooling, QStringLiteral("mean"));
        QCOMPARE(e5.query_prefix, QStringLiteral("query: "));
        QCOMPARE(e5.passage_prefix, QStringLiteral("passage: "));
        QCOMPARE(e5.download_size(), 583997452LL);

        const SemanticModelSpec& bge = specs[1];
        QCOMPARE(bge.mirror_revision, QStringLiteral("a46a13810c9d7f876fccd8d7017512ebc265d2c1"));
        QCOMPARE(bge.max_tokens, 8192);
        QCOMPARE(bge.chunk_tokens, 256);
        QCOMPARE(bge.chunk_overlap, 48);
        QCOMPARE(bge.minimum_available_ram, 6442450944LL);
        QCOMPARE(bge.recommended_system_ram, 17179869184LL);
        QCOMPARE(bge.pooling, QStringLiteral("cls"));
        QVERIFY(bge.query_prefix.isEmpty() && bge.passage_prefix.isEmpty());
        QCOMPARE(bge.download_size(), 2289697403LL);
        QStringList names;
        for (const auto& artifact : bge.artifacts)
            names << artifact.filename();
        // List equality covers order as well as content, so reordering the artifacts fails too.
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        QCOMPARE(names, (QStringList{"model.onnx", "model.onnx_data", "tokenizer.json",
                                     "sentencepiece.bpe.model"}));

        // Every address is HTTPS into the public repository's onnx folder: the hub's at the pinned
        // revision first, then the mirror's at its own.
        for (const SemanticModelSpec& spec : specs) {
            for (const SemanticArtifactSpec& artifact : spec.artifacts) {
                QCOMPARE(artifact.relative_path(), artifact.filename());
                // Checked before the two lookups below, which would otherwise index past the end
                // of a shorter list.
                QCOMPARE(artifact.urls().size(), 2);
                QVERIFY(artifact.urls()[0].contains("/resolve/" + spec.revision + "/onnx/"
                                                    + artifact.filename() + "?download=true"));
                QVERIFY(artifact.urls()[1].contains("/resolve/" + spec.mirror_revision + "/onnx/"
                                                    + artifact.filename()));
            }
        }
    }

    void lookup_by_member_and_value()
    {
        // Comparing addresses proves that both lookups return a reference to the same record, not
        // merely to equal ones.
        QCOMPARE(&model_spec(SemanticModelCode::BGEM3_FP32), &model_spec(QStringLiteral("BGEM3_FP32")));
        QCOMPARE(&model_spec(SemanticModelCode::E5L_QINT8), &model_spec(QStringLiteral("E5L_QINT8")));
        // Matching is exact: a change of case or a trailing space is refused, with no trimming or
        // folding.
        for (const char* bad : {"e5l_qint8", "Bgem3_fp32", "", "E5L_QINT8 "})
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, model_spec(QString::fromLatin1(bad)));
    }

    void artifact_validation()
    {
        const QString digest(64, u'A');
        const QStringList https{"https://hub.invalid/f"};
        // The constructor call sits in a lambda because it is expected to throw; made while the
        // table is being filled, it would end the slot before the loop could catch it.
        struct Case {
            const char* name;
            std::function<void()> make;
            const char* message;
        };
        // An empty address list fails with the HTTPS message, not the metadata one, and a good
        // first address does not excuse a plain one after it.
        const Case cases[] = {
            {"plain http", [&] { SemanticArtifactSpec("f", "f", {"http://hub.invalid/f"}, 1, digest); },
             "Semantic artifact URLs must use HTTPS: f"},
            {"one plain address after an https one",
             [&] { SemanticArtifactSpec("f", "f", {https[0], "http://m.invalid/f"}, 1, digest); },
             "Semantic artifact URLs must use HTTPS: f"},
            {"no address", [&] { SemanticArtifactSpec("f", "f", {}, 1, digest); },
             "Semantic artifact URLs must use HTTPS: f"},
            {"size 0", [&] { SemanticArtifactSpec("f", "f", https, 0, digest); },
             "Invalid semantic artifact metadata: f"},
            {"63-digit digest", [&] { SemanticArtifactSpec("f", "f", https, 1, digest.left(63)); },
             "Invalid semantic artifact metadata: f"},
            // Only the catalogue's own records may leave the digest to the hub.
            {"empty digest", [&] { SemanticArtifactSpec("f", "f", https, 1, QString()); },
             "Invalid semantic artifact metadata: f"},
        };
        for (const Case& c : cases) {
            try {
                c.make();
                // Reached only when the constructor accepted the bad arguments. An exception of
                // another type passes the handler below and fails the test as well.
                QFAIL(c.name);
            } catch (const std::invalid_argument& error) {
                QCOMPARE(QString::fromUtf8(error.what()), QString::fromLatin1(c.message));
            }
        }
        // The accepting counterpart of the table: size 1 and 64 digits sit just beside the refused
        // 0 and 63.
        const SemanticArtifactSpec ok("f", "f", https, 1, digest);
        QVERIFY(!ok.digest_declared_by_hub());
        QVERIFY(model_spec(SemanticModelCode::E5L_QINT8).artifacts[0].digest_declared_by_hub());
    }
};

QTEST_GUILESS_MAIN(TestSemanticManifest)
#include "test_semantic_manifest.moc"
