#pragma once

#include "app_paths.h"
#include "core/semantic_manifest.h"

#include <QByteArray>
#include <QString>

#include <vector>

// The tiny embedding models of the runtime tests, standing in for the built-in models: the same
// codes and runtime fields, the tiny files' own sizes, digests and loopback addresses. Installed
// under a test storage root, `probe` answers "ready" and worker clients start real workers.
namespace velmoran::test {

struct TinySemanticFile {
    QString relative_path;
    QByteArray bytes;
};

// The files of the tiny stand-in for `code`, in the catalogue's artifact order; generated once per
// process with tests/fixtures/make_semantic_models.py. Throws std::runtime_error when that fails.
const std::vector<TinySemanticFile>& tiny_semantic_files(SemanticModelCode code);

// Replaces, for this process, the artifact records of both built-in models by the tiny files':
// addresses "<hub_base>/<CODE>/<file>?download=true" and "<mirror_base>/<CODE>/<file>".
void use_tiny_semantic_artifacts(const QString& hub_base = QStringLiteral("https://127.0.0.1:9/hub"),
                                 const QString& mirror_base = QStringLiteral("https://127.0.0.1:9/mirror"));

// Writes the tiny files of `codes` into models/<CODE>/<revision>/ under `paths` and records their
// verification, so that `probe` answers "ready" without hashing. Switches the catalogue to the
// tiny records first when that has not happened yet.
void install_tiny_semantic_models(const RuntimePaths& paths,
                                  const std::vector<SemanticModelCode>& codes = {SemanticModelCode::E5L_QINT8,
                                                                                 SemanticModelCode::BGEM3_FP32});

// The "concept" stand-in for E5L_QINT8 (tests/fixtures/make_semantic_models.py concept): its
// vector for a text is the normalised mean of the rows of the words it holds, where a content word
// and its translation share the axis of their concept and differ only by the axis of their
// language, so that meaning-level checks through real workers are deterministic. Its words:
// sea walls, dikes and Deiche; protect and schützen; harbour, port and Hafen; storm surges and
// Sturmfluten; emissions, limits, ships, erosion, coast, volcanic ash and glaciers, each with its
// German translation. Installs it under `paths` as the ready E5L_QINT8 model, replacing that
// model's artifact records for this process.
void install_concept_semantic_model(const RuntimePaths& paths);

} // namespace velmoran::test
