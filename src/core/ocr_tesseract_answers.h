#pragma once

#include "core/ocr_install_manager.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <mutex>

namespace velmoran::ocr_install {

// What a Tesseract executable answers to --version and --list-langs, asked once per process for
// each state of the executable: every OCR run, availability probe and discovery used to start
// these children again (a fifth of a second each).
//
// An answer is kept with the executable's stamp (path, device, inode, size, modification and
// change times, taken before it was asked), so a changed or replaced executable is asked again. A
// listing also depends on the language-data folder it read: the one handed in TESSDATA_PREFIX, or
// else the one the listing names (the executable's own); it is kept with that folder's stamp,
// which a model added or removed there changes, and the installer's forget() drops it outright.
// Only answers with exit code 0 are kept: a failing, hanging or missing command is asked every
// time, as before. Two threads asking at once for an answer not yet kept may both run the child.
// Thread-safe.
class TesseractAnswers {
public:
    static TesseractAnswers& process();

    // The command's answer to --version; throws as _run_hidden does.
    CompletedProcess version(const QString& executable, const RunOptions& options);
    // The command's answer to --list-langs, for the language-data folder of `options`' environment.
    CompletedProcess listing(const QString& executable, const RunOptions& options);
    // Drops every kept answer; the next question of each kind runs its child again.
    void forget();

private:
    enum class Question { Version, Listing };
    struct Kept {
        QByteArray stamp;
        QString folder;
        QByteArray folder_stamp;
        CompletedProcess answer;
    };
    CompletedProcess ask(Question question, const QString& executable, const RunOptions& options);

    std::mutex _lock;
    QHash<QString, Kept> _kept;
    quint64 _generation = 0; // counts forget(), so an answer asked before it is not kept after it
};

// TesseractAnswers::process().forget(): the installer changed a runtime or a model folder.
void forget_tesseract_answers();

} // namespace velmoran::ocr_install
