/*
 * Gets a translated title for an APA7 citation whose language differs from the title's. The guard
 * asks the user whether to continue, fetches a suggestion on a worker thread while a progress
 * dialog runs its own event loop, and lets the user edit it before it is returned. The worker
 * answers by signal, and a small shared record tells late signals whether anybody still waits.
 * Started workers are kept in one set, which shutdown uses to interrupt them and wait.
 */
#include "ui/components/title_translation_guard.h"

#include "core/i18n.h"
#include "core/language_support.h"
#include "core/log.h"
#include "core/title_translation_service.h"
#include "formats/apa7.h"
#include "ui/app_icon.h"
#include "ui/components/metadata_form_vocabulary.h"
#include "ui/responsive.h"
#include "util/text.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>

#include <memory>
#include <mutex>

namespace velmoran {

namespace {

const Logger title_translation_guard_log(QStringLiteral("ui.components.title_translation_guard"));

// A pattern that cannot be filled is shown with its placeholders, so the user still sees a
// message.
QString with_placeholder(const QString& pattern, const text::Placeholders& values)
{
    return text::format_named(pattern, values).value_or(pattern);
}

// Workers started and not yet seen to finish. The set has no lock: the finished handler changes it
// in the application's thread, so the functions that use it must be called from that thread too.
QSet<QThread*>& active_workers()
{
    static QSet<QThread*> workers;
    return workers;
}

// Guards the installed suggester, which one thread sets while worker threads read it.
std::mutex& suggester_lock()
{
    static std::mutex lock;
    return lock;
}

_TitleTranslationWorker::Suggester& installed_suggester()
{
    static _TitleTranslationWorker::Suggester suggester;
    return suggester;
}

QStringList source_language_codes()
{
    QStringList codes;
    for (const MetadataOption& option : LANGUAGE_OPTIONS)
        codes.append(option.code);
    return codes;
}

QString language_label(const QString& code)
{
    for (const MetadataOption& option : LANGUAGE_OPTIONS)
        if (option.code == code)
            return option.label;
    return code;
}

// Stripping comes last, so an input of blanks ends up empty, which is what the guard's loop tests
// for.
QString sentence_case(const QString& text, const QString& language)
{
    return text::strip(formats::APA7Engine::normalize_translation_for_bibliography(text, language));
}

// The input box of the guard; none when the user cancelled it.
std::optional<QString> ask_translation(QWidget* parent, const QString& citation_language, const QString& suggestion)
{
    QInputDialog input(parent);
    apply_popup_theme_compat(&input);
    input.setProperty("windowPlacementKey", QStringLiteral("title_translation_input"));
    input.setWindowTitle(tr_key("title_translation_required_title"));
    input.setInputMode(QInputDialog::TextInput);
    input.setLabelText(with_placeholder(tr_key("title_translation_prompt"),
                                        {{QStringLiteral("language"), language_label(citation_language)}}));
    input.setTextValue(suggestion);
    input.setMinimumWidth(560);
    input.resize(560, input.sizeHint().height());
    if (auto* line = input.findChild<QLineEdit*>())
        line->setMinimumWidth(500);
    apply_responsive_window_bounds(&input, std::nullopt, std::nullopt, 0.92, 0.9, false);
    if (input.exec() != QDialog::Accepted)
        return std::nullopt;
    // A box accepted without text gives an empty string and not none, so the caller can tell it
    // from a cancelled one.
    return input.textValue();
}

} // namespace

// ---- Worker ------------------------------------------------------------------------------------

_TitleTranslationWorker::_TitleTranslationWorker(QString title, QString source_language, QString target_language)
    : _title(std::move(title)), _source_language(std::move(source_language)),
      _target_language(std::move(target_language))
{
}

// Affects workers that have not yet fetched their suggester. Setting an empty function brings the
// translation service back.
void _TitleTranslationWorker::set_suggester(Suggester suggester)
{
    const std::lock_guard guard(suggester_lock());
    installed_suggester() = std::move(suggester);
}

// Returns a copy made under the lock. The slow call then runs without holding it, and replacing
// the suggester does not disturb a call in progress.
_TitleTranslationWorker::Suggester _TitleTranslationWorker::suggester()
{
    const std::lock_guard guard(suggester_lock());
    if (installed_suggester())
        return installed_suggester();
    return [](const QString& title, const QString& source, const QString& target,
              const std::function<bool()>& cancelled) {
        return TitleTranslationService::suggest_title_translation(title, source, target, cancelled);
    };
}

// Runs on the worker's thread. Success, no answer and failure all end in one result_ready, with an
// empty text for no suggestion.
void _TitleTranslationWorker::run()
{
    QString suggestion;
    // An exception leaving a thread's run would end the whole program, so both handlers log it and
    // go on to the signal.
    try {
        // Cancelling is cooperative: the suggester is handed a check of the interruption flag and
        // has to ask it by itself.
        const std::optional<QString> answer =
            suggester()(_title, _source_language, _target_language, [this] { return isInterruptionRequested(); });
        suggestion = answer.value_or(QString());
    } catch (const std::exception& failure) {
        title_translation_guard_log.exception(LogLevel::Warning, QStringLiteral("Title suggestion failed"), failure);
    } catch (...) {
        title_translation_guard_log.error(QStringLiteral("Title suggestion failed"));
    }
    Q_EMIT result_ready(suggestion);
}

const QSet<QThread*>& _active_translation_workers()
{
    return active_workers();
}

// Looks blocking to its caller, but the nested event loop keeps the windows painted and Cancel
// usable. Returns none when the user cancels, the attempt fails or the answer is blank.
std::optional<QString> _suggest_translation_responsively(QWidget* parent, const QString& title,
                                                         const QString& source_language,
                                                         const QString& target_language)
{
    QProgressDialog progress(parent);
    progress.setLabelText(tr_key("auto_translating"));
    progress.setCancelButtonText(tr_key("cancel"));
    // An empty range shows a busy indicator, as there is no progress to measure.
    progress.setRange(0, 0);
    progress.setWindowTitle(tr_key("title_translation_required_title"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setMinimumDuration(0);
    progress.setProperty("disableWindowPlacementPersistence", true);
    apply_popup_theme_compat(&progress);
    // QProgressDialog connects canceled to its own cancel, which resets and hides the dialog.
    // Using reject in its place ends exec as a rejected dialog.
    QObject::disconnect(&progress, &QProgressDialog::canceled, &progress, &QProgressDialog::cancel);
    QObject::connect(&progress, &QProgressDialog::canceled, &progress, &QDialog::reject);

    // Shared with the worker's late signals, which may arrive after this function returned.
    struct Wait {
        std::optional<QString> result;
        bool abandoned = false;
    };
    const auto wait = std::make_shared<Wait>();
    // Becomes null once the dialog on this stack frame is destroyed, so a finished handler that
    // runs later does not touch it.
    QPointer<QProgressDialog> dialog(&progress);

    auto* worker = new _TitleTranslationWorker(title, source_language, target_language);
    // Entered before the start, so the finished handler cannot run ahead of the insertion and
    // leave a dead pointer in the set.
    active_workers().insert(worker);
    // With the dialog as context the handler runs in the dialog's thread, and the connection ends
    // when the dialog does.
    QObject::connect(worker, &_TitleTranslationWorker::result_ready, &progress, [wait, dialog](const QString& result) {
        if (wait->abandoned)
            return;
        wait->result = result;
        if (dialog)
            dialog->accept();
    });
    // Bound to the application and not the dialog, so a worker that outlives this function is
    // still removed and deleted. It also closes the dialog if the thread ended without delivering
    // a result.
    QObject::connect(worker, &QThread::finished, qApp, [wait, dialog, worker] {
        active_workers().remove(worker);
        if (!wait->result && !wait->abandoned && dialog)
            dialog->accept();
        worker->deleteLater();
    });
    worker->start();
    progress.show();
    progress.exec();

    // The record decides, not the return value of exec. The finished handler may already have run
    // inside exec and scheduled the worker's deletion, so only a worker still in the set is
    // interrupted. Nobody waits for it here.
    if (!wait->result) {
        wait->abandoned = true;
        if (active_workers().contains(worker))
            worker->requestInterruption();
        return std::nullopt;
    }
    const QString answer = text::strip(*wait->result);
    if (answer.isEmpty())
        return std::nullopt;
    return answer;
}

// The first value of the answer tells the caller whether to go on, the second is the translation
// to use, if any. Going back, or cancelling the input box, gives false.
TitleTranslationAnswer ensure_project_title_translation(QWidget* parent, const QString& source_title,
                                                        const QString& source_language,
                                                        const QString& citation_language,
                                                        const QString& citation_format,
                                                        const std::optional<QString>& existing_translation)
{
    // Blank counts as APA7, and " apa7 " matches as well.
    QString style = text::upper(text::strip(citation_format));
    if (style.isEmpty())
        style = QStringLiteral("APA7");
    std::optional<QString> existing;
    if (existing_translation && !text::strip(*existing_translation).isEmpty())
        existing = text::strip(*existing_translation);
    // Other styles ask nothing and pass the stored translation through, stripped.
    if (style != QLatin1String("APA7"))
        return {true, existing};

    const QStringList codes = source_language_codes();
    const QString source = normalize_citation_language(source_language, QStringLiteral("en"), codes);
    const QString target = normalize_citation_language(citation_language, QStringLiteral("en"), codes);
    const QString title = text::strip(source_title);
    // Unlike the branch above, this one drops a stored translation: a title already in the
    // citation's language needs none.
    if (title.isEmpty() || source == target)
        return {true, std::nullopt};

    QMessageBox question(parent);
    apply_popup_theme_compat(&question);
    question.setIcon(QMessageBox::Question);
    // Plain text keeps anything in the texts that looks like markup from being interpreted.
    question.setTextFormat(Qt::PlainText);
    question.setWindowTitle(tr_key("title_translation_required_title"));
    question.setText(with_placeholder(tr_key("title_translation_language_mismatch"),
                                      {{QStringLiteral("source_language"), language_label(source)},
                                       {QStringLiteral("citation_language"), language_label(target)}}));
    question.setInformativeText(tr_key("title_translation_language_mismatch_detail"));
    QPushButton* proceed = question.addButton(tr_key("continue"), QMessageBox::AcceptRole);
    QPushButton* skip = question.addButton(tr_key("skip"), QMessageBox::DestructiveRole);
    question.addButton(tr_key("back"), QMessageBox::RejectRole);
    question.exec();
    if (question.clickedButton() == skip)
        return {true, std::nullopt};
    // Skip has gone on without a translation above; going back or closing the box stops here.
    if (question.clickedButton() != proceed)
        return {false, std::nullopt};

    // A stored translation becomes the proposal directly, so no worker is started, but the user
    // still gets to confirm or edit it.
    std::optional<QString> suggestion = existing;
    // No service translates from or into "other": nothing to wait for.
    if (!suggestion && source != QLatin1String("other") && target != QLatin1String("other"))
        suggestion = _suggest_translation_responsively(parent, title, source, target);
    const QString proposal = suggestion ? sentence_case(*suggestion, target) : QString();

    // Ends only with a non-empty translation or a cancelled box. After the warning the box opens
    // with the original proposal again.
    for (;;) {
        const std::optional<QString> entered = ask_translation(parent, target, proposal);
        if (!entered)
            return {false, std::nullopt};
        const QString translation = sentence_case(*entered, target);
        if (!translation.isEmpty())
            return {true, translation};
        QMessageBox warning(parent);
        apply_popup_theme_compat(&warning);
        warning.setIcon(QMessageBox::Warning);
        warning.setTextFormat(Qt::PlainText);
        warning.setWindowTitle(tr_key("title_translation_required_title"));
        warning.setText(tr_key("title_translation_empty"));
        warning.exec();
    }
}

void shutdown_title_translation_workers(int timeout_ms)
{
    // A copy, because the loop below removes entries from the set.
    const QList<QThread*> workers = active_workers().values();
    // All workers are asked to stop before the first wait, so they wind down side by side.
    for (QThread* worker : workers)
        worker->requestInterruption();
    // One deadline for all: with 3000 ms, two workers get three seconds together, not each.
    // Negative values become 0, since -1 would mean a deadline that never expires.
    const QDeadlineTimer deadline(std::max(0, timeout_ms));
    for (QThread* worker : workers) {
        if (worker->isRunning() && !deadline.hasExpired())
            worker->wait(deadline);
        // A worker still running after the deadline stays in the set.
        if (worker->isFinished())
            active_workers().remove(worker);
    }
}

} // namespace velmoran
