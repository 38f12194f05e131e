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

} // namespace velmoran::test
