/*
 * Builds a small OCR installation in a temporary folder, with shell scripts in the place of
 * Tesseract and short byte strings as model data. The fixture's constructor first fills a manifest
 * with the real sizes and digests of those bytes. Its methods then write matching files below the
 * OCR folder and return the folder paths, which active_record() turns into a record. Files and
 * manifest agree because both come from model_bytes(), RUNTIME_LIBRARY and runtime_script, so a
 * change to one of these reaches both sides.
 */
#pragma once

#include "app_paths.h"
#include "core/ocr_install_manager.h"
#include "core/ocr_install_manifest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>

namespace velmoran::test {

// Forty hex digits, the length of a full Git commit id. It is both manifest.model_commit and a
// folder name in model_set(), and the two have to stay equal.
inline const QString TEST_COMMIT = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

inline void write_bytes(const QString& path, const QByteArray& bytes)
{
    // Missing parent folders are made first, so callers may name a folder that does not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(bytes);
}

// An executable shell script.
inline void write_script(const QString& path, const QByteArray& body)
{
    // The interpreter line is added here, so `body` must come without one.
    // OcrFixture::runtime_script already has it and is therefore written with write_bytes().
    write_bytes(path, "#!/bin/sh\n" + body + "\n");
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
}

// A script that answers --version with `version_line` and, for any other argument, prints the
// TESSDATA_PREFIX and OMP_THREAD_LIMIT it sees. With a marker path it also leaves a mark on each
// run, so a test can tell whether it was started at all.
inline QByteArray tesseract_script(const QByteArray& version_line, const QString& marker = {})
{
    // The mark is written before the arguments are looked at, so a --version call leaves one too.
    // Two runs leave two lines, since the script appends.
    QByteArray body;
    if (!marker.isEmpty())
        body += "echo run >> '" + marker.toUtf8() + "'\n";
    // "${NAME-unset}" prints "unset" only for a missing variable. An empty TESSDATA_PREFIX with a
    // thread limit of 1 therefore prints "|1", and with both missing the output is "unset|unset".
    // The version line stands in single quotes and must not contain one.
    body += "if [ \"$1\" = \"--version\" ]; then echo '" + version_line + "'; exit 0; fi\n"
            "printf '%s|%s' \"${TESSDATA_PREFIX-unset}\" \"${OMP_THREAD_LIMIT-unset}\"\n";
    return body;
}

// Gives 64 hex digits in upper case; a test that compares digests as text has to use the same
// case.
inline QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()).toUpper();
}

inline void set_mtime(const QString& path, qint64 seconds_ago)
{
    // With seconds_ago = 3600 the file looks one hour old; a negative number puts it in the
    // future. Access and modification time are both set, and for a symbolic link it is the link's
    // own time that changes, not its target's.
    const qint64 when = QDateTime::currentSecsSinceEpoch() - seconds_ago;
    const struct timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// The id of a process that has ended and been reaped.
inline qint64 finished_pid()
{
    QProcess process;
    process.start(QStringLiteral("/bin/true"), {});
    process.waitForFinished(5000);
    return process.processId() > 0 ? process.processId() : 999999;
}

inline QByteArray model_bytes(const QString& code)
{
    // Codes of equal length give files of equal size: "eng" and "deu" both make 17 bytes. Only the
    // digest tells such files apart.
    return "model data of " + code.toUtf8();
}

inline const QByteArray RUNTIME_LIBRARY = "library bytes";

// A storage root with its own paths and a manifest whose nine models and two runtime files are
// small files made here, so every digest can be verified for real.
struct OcrFixture {
    // Deleted together with the fixture, so the fixture must outlive whatever still uses its
    // files.
    QTemporaryDir dir;
    RuntimePaths paths;
    OCRInstallManifest manifest;
    OCRDiscoveryEnvironment environment; // nothing set: no external Tesseract unless a test adds one
    QByteArray runtime_script;

    // The script is completed with its interpreter line before the manifest is filled, so the
    // recorded size and digest cover exactly the bytes that managed_runtime() writes.
    explicit OcrFixture(const QByteArray& script = tesseract_script("tesseract 5.5.0.20241111"))
        : runtime_script("#!/bin/sh\n" + script + "\n")
    {
        paths = build_runtime_paths(dir.filePath(QStringLiteral("root")), dir.filePath(QStringLiteral("program")));
        for (const QString& folder : paths.runtime_directories())
            QDir().mkpath(folder);
        // Equals the version that the default script prints. A test that passes a script with
        // another version gets a runtime that disagrees with its manifest.
        manifest.engine_version = QStringLiteral("5.5.0.20241111");
        manifest.model_commit = TEST_COMMIT;
        // Only the codes come from the real table; size and digest are worked out from the small
        // test bytes.
        for (const auto& row : ocr_install_manifest::MODEL_TABLE) {
            const QString code = QString::fromUtf8(row.code.data(), qsizetype(row.code.size()));
            const QByteArray bytes = model_bytes(code);
            Json spec = Json::object();
            spec["filename"] = (code + QStringLiteral(".traineddata")).toStdString();
            spec["size"] = bytes.size();
            spec["sha256"] = sha256_hex(bytes).toStdString();
            spec["urls"] = Json::array();
            manifest.model_specs[code.toStdString()] = spec;
        }
        manifest.runtime_files = {
            {QStringLiteral("libtesseract-5.dll"), RUNTIME_LIBRARY.size(), sha256_hex(RUNTIME_LIBRARY)},
            {TESSERACT_EXECUTABLE_NAME, runtime_script.size(), sha256_hex(runtime_script)},
        };
    }

    std::shared_ptr<OCRInstallManager> manager() const
    {
        // The environment is copied into the callback, so later changes to the fixture's
        // `environment` do not reach a manager made earlier. Set it before calling this.
        const OCRDiscoveryEnvironment env = environment;
        return std::make_shared<OCRInstallManager>(paths, manifest, [env] { return env; });
    }

    // Only builds the path below the OCR folder; nothing is created on disk.
    QString ocr(const QString& relative) const { return QDir(paths.ocr_dir).filePath(relative); }

    // The nine models in `folder`; `skip` leaves one out.
    void write_models(const QString& folder, const QString& skip = {}) const
    {
        for (const QString& code : manifest.model_codes())
            if (code != skip)
                write_bytes(QDir(folder).filePath(code + QStringLiteral(".traineddata")), model_bytes(code));
    }

    QString model_set(const QString& operation) const
    {
        // One folder per operation below the commit, so two sets of the same commit can lie side
        // by side: "a" and "b" give models/<commit>/a and models/<commit>/b.
        const QString folder = ocr(QStringLiteral("models/%1/%2").arg(TEST_COMMIT, operation));
        write_models(folder);
        return folder;
    }

    // A managed runtime folder with both runtime files and, unless told otherwise, its manifest.
    QString managed_runtime(const QString& operation, bool with_manifest = true) const
    {
        const QString folder = ocr(QStringLiteral("runtimes/5.5.0.20241111/%1").arg(operation));
        const QString executable = QDir(folder).filePath(TESSERACT_EXECUTABLE_NAME);
        write_bytes(executable, runtime_script);
        // A newly written file normally has no execute permission, and without it the script could
        // not be started.
        QFile::setPermissions(executable, QFile::permissions(executable) | QFile::ExeOwner);
        write_bytes(QDir(folder).filePath(QStringLiteral("libtesseract-5.dll")), RUNTIME_LIBRARY);
        if (with_manifest) {
            Json files = Json::object();
            for (const OCRRuntimeFile& file : manifest.runtime_files)
                files[file.name.toStdString()] = {{"size", file.size}, {"sha256", file.sha256.toStdString()}};
            // The entries repeat the size and digest of manifest.runtime_files, keyed by file
            // name, so the folder describes itself in the same terms as the fixture's manifest.
            ocr_install::_atomic_json(QDir(folder).filePath(QStringLiteral("runtime-manifest.json")),
                                      {{"schema_version", 1}, {"engine_version", "5.5.0.20241111"}, {"files", files}});
        }
        return folder;
    }

    // The active record an activation writes, signatures taken now.
    OCRActiveRecord active_record(const QString& runtime_folder, const QString& model_folder,
                                  const QString& source = QStringLiteral("managed")) const
    {
        // The runtime and model files have to be written before this is called, as their
        // signatures are read from disk below.
        OCRActiveRecord record;
        record.engine_version = manifest.engine_version;
        record.model_commit = manifest.model_commit;
        record.executable = QDir(runtime_folder).filePath(TESSERACT_EXECUTABLE_NAME);
        record.tessdata_dir = model_folder;
        record.version = QStringLiteral("5.5.0.20241111");
        record.source = source;
        record.activated_utc = ocr_install::_utc_now();
        // A "managed" source signs both runtime files; another source signs the executable alone,
        // so its folder needs no library file.
        Json runtime = Json::object();
        for (const OCRRuntimeFile& file : manifest.runtime_files)
            if (source == QLatin1String("managed") || file.name == TESSERACT_EXECUTABLE_NAME)
                runtime[file.name.toStdString()] =
                    ocr_install::_file_signature(QDir(runtime_folder).filePath(file.name));
        Json models = Json::object();
        for (const QString& code : manifest.model_codes())
            models[code.toStdString()] =
                ocr_install::_file_signature(QDir(model_folder).filePath(code + QStringLiteral(".traineddata")));
        // The executable is signed twice, here by its full path and in `runtime` by its file name.
        // A test that alters one entry by hand leaves the other as it was.
        record.signatures = {{"executable", ocr_install::_file_signature(record.executable)},
                             {"runtime", runtime},
                             {"models", models}};
        // The record is only returned, not stored; a test that needs it on disk has to write it.
        return record;
    }
};

} // namespace velmoran::test
