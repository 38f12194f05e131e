/*
 * Has a Python script generate small model files, derives artifact records from their bytes, and
 * installs the files as ready models. The bytes are read into memory once per process, then go
 * both into the records given to replace_model_artifacts_for_testing and into the model folder
 * under the caller's paths. Names and order come from the current artifact records and are carried
 * into the new ones, so generating after a replacement still finds the same list. One mutex covers
 * replacing and installing.
 */
#include "support/semantic_test_models.h"

#include "core/semantic_install_manager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <map>
#include <mutex>
#include <stdexcept>

namespace velmoran::test {

namespace {

// Guards the record replacement and the flag below. It is not recursive, so helpers that run with
// it held, such as use_tiny_records_locked, must not lock it again.
std::mutex& fixture_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// True once every model has the tiny records, false again after the concept model has replaced one
// of them. Read or write it only with fixture_mutex held.
bool& tiny_records_in_use()
{
    static bool in_use = false;
    return in_use;
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

// The worker loads only the graph and the tokenizer; the sentencepiece file is downloaded and
// verified like the others, so a few bytes of its own stand in for it.
QByteArray sentencepiece_stand_in(SemanticModelCode code)
{
    return "tiny sentencepiece stand-in for " + to_string(code).toUtf8() + '\n';
}

std::vector<SemanticArtifactSpec> artifact_records(SemanticModelCode code, const std::vector<TinySemanticFile>& files,
                                                   const QString& hub_base, const QString& mirror_base);

std::map<SemanticModelCode, std::vector<TinySemanticFile>> generate()
{
    static QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("cannot create a temporary folder for the tiny models");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(VELMORAN_TEST_FIXTURES_DIR "/make_semantic_models.py"), QStringLiteral("models"),
                  folder.path(), QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/semantic_worker/tokenizer.json")});
    // waitForFinished also returns false when the interpreter cannot be started or runs longer
    // than 180000 ms, three minutes. The exit status is checked too, because the exit code means
    // nothing after a crash.
    if (!python.waitForFinished(180000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0)
        throw std::runtime_error("make_semantic_models.py failed: " + python.readAllStandardError().toStdString());

    std::map<SemanticModelCode, std::vector<TinySemanticFile>> files;
    for (SemanticModelCode code : SEMANTIC_MODEL_CODES) {
        // "mean" is the E5 layout, "cls" BGE-M3's with its external weights.
        const QDir source(folder.filePath(code == SemanticModelCode::E5L_QINT8 ? QStringLiteral("mean")
                                                                                : QStringLiteral("cls")));
        for (const SemanticArtifactSpec& artifact : model_spec(code).artifacts) {
            const QString name = artifact.relative_path();
            const QByteArray bytes = name == QLatin1String("sentencepiece.bpe.model") ? sentencepiece_stand_in(code)
                                                                                      : read_file(source.filePath(name));
            files[code].push_back({name, bytes});
        }
    }
    return files;
}

// The caller must hold fixture_mutex. The first tiny_semantic_files call generates the files of
// every code before any record is replaced here, because arguments are evaluated ahead of the
// call.
void use_tiny_records_locked(const QString& hub_base, const QString& mirror_base)
{
    for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
        replace_model_artifacts_for_testing(code, artifact_records(code, tiny_semantic_files(code), hub_base, mirror_base));
    tiny_records_in_use() = true;
}

std::vector<TinySemanticFile> generate_concept()
{
    static QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("cannot create a temporary folder for the concept model");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(VELMORAN_TEST_FIXTURES_DIR "/make_semantic_models.py"), QStringLiteral("concept"),
                  folder.path()});
    if (!python.waitForFinished(180000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0)
        throw std::runtime_error("make_semantic_models.py concept failed: " + python.readAllStandardError().toStdString());
    const QDir source(folder.filePath(QStringLiteral("concept")));
    std::vector<TinySemanticFile> files;
    for (const SemanticArtifactSpec& artifact : model_spec(SemanticModelCode::E5L_QINT8).artifacts) {
        const QString name = artifact.relative_path();
        files.push_back({name, name == QLatin1String("sentencepiece.bpe.model")
                                   ? sentencepiece_stand_in(SemanticModelCode::E5L_QINT8)
                                   : read_file(source.filePath(name))});
    }
    return files;
}

// The READY state is written last, so an exception on the way leaves no READY state from this
// call.
void install_files(const RuntimePaths& paths, SemanticModelCode code, const std::vector<TinySemanticFile>& files)
{
    const SemanticInstallManager manager(paths);
    const QDir folder(manager.model_path(code));
    if (!QDir().mkpath(folder.path()))
        throw std::runtime_error("cannot create " + folder.path().toStdString());
    for (const TinySemanticFile& file : files) {
        // Truncate drops the tail of a longer file left by an earlier install, and a short write
        // counts as a failure. Each file is closed at the end of its pass, before
        // record_verification runs.
        QFile out(folder.filePath(file.relative_path));
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(file.bytes) != file.bytes.size())
            throw std::runtime_error("cannot write " + out.fileName().toStdString());
    }
    semantic_install::record_verification(paths, code, folder.path());
    semantic_install::write_state(paths, code, SemanticInstallState::READY);
}

// Size and digest are computed from the same bytes that install_files writes, so records and
// installed files agree.
std::vector<SemanticArtifactSpec> artifact_records(SemanticModelCode code, const std::vector<TinySemanticFile>& files,
                                                   const QString& hub_base, const QString& mirror_base)
{
    std::vector<SemanticArtifactSpec> artifacts;
    for (const TinySemanticFile& file : files) {
        // With bases H and M, tokenizer.json gets H/CODE/tokenizer.json?download=true and
        // M/CODE/tokenizer.json. The slash is added here, so the bases should not end in one.
        const QString path = QLatin1Char('/') + to_string(code) + QLatin1Char('/') + file.relative_path;
        const QString digest
            = QString::fromLatin1(QCryptographicHash::hash(file.bytes, QCryptographicHash::Sha256).toHex().toUpper());
        artifacts.emplace_back(file.relative_path, file.relative_path,
                               QStringList{hub_base + path + QStringLiteral("?download=true"), mirror_base + path},
                               file.bytes.size(), digest);
    }
    return artifacts;
}

} // namespace

const std::vector<TinySemanticFile>& tiny_semantic_files(SemanticModelCode code)
{
    // The built-in records give the artifact order; they are read once, before any replacement.
    static const std::map<SemanticModelCode, std::vector<TinySemanticFile>> files = generate();
    // Throws std::out_of_range for a code outside SEMANTIC_MODEL_CODES. If generate throws, the
    // static stays uninitialised and the next call tries again.
    return files.at(code);
}

void use_tiny_semantic_artifacts(const QString& hub_base, const QString& mirror_base)
{
    std::lock_guard<std::mutex> lock(fixture_mutex());
    use_tiny_records_locked(hub_base, mirror_base);
}

void install_tiny_semantic_models(const RuntimePaths& paths, const std::vector<SemanticModelCode>& codes)
{
    std::lock_guard<std::mutex> lock(fixture_mutex());
    // Records already set by use_tiny_semantic_artifacts are kept, so a test's own addresses
    // survive the install.
    if (!tiny_records_in_use())
        use_tiny_records_locked(QStringLiteral("https://127.0.0.1:9/hub"), QStringLiteral("https://127.0.0.1:9/mirror"));
    for (SemanticModelCode code : codes)
        install_files(paths, code, tiny_semantic_files(code));
}

void install_concept_semantic_model(const RuntimePaths& paths)
{
    std::lock_guard<std::mutex> lock(fixture_mutex());
    // The built-in records give the artifact order; they are read before the replacement.
    static const std::vector<TinySemanticFile> files = generate_concept();
    // The records are replaced before install_files, so the catalogue already describes these
    // files when their verification is recorded.
    replace_model_artifacts_for_testing(
        SemanticModelCode::E5L_QINT8,
        artifact_records(SemanticModelCode::E5L_QINT8, files, QStringLiteral("https://127.0.0.1:9/hub"),
                         QStringLiteral("https://127.0.0.1:9/mirror")));
    // Only E5L_QINT8 changed, but clearing the flag makes the next install_tiny_semantic_models
    // put the tiny records back for every model.
    tiny_records_in_use() = false;
    install_files(paths, SemanticModelCode::E5L_QINT8, files);
}

} // namespace velmoran::test
