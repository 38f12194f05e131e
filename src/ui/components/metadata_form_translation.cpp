/*
 * Suggests a translation of a source's title when its language differs from the project's, and
 * settles at save time which translation goes with the project. A button press starts a thread
 * that holds the title and both languages; its result signal brings the suggestion back to the
 * dialog, and its finished signal then restores the button. `_translation_thread` ties the two
 * halves together: while it is set, no second request starts and the button stays disabled. Saving
 * prefers the typed text and turns to the stored translation and the title guard when the input is
 * empty and the mode is not edit.
 */
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "formats/apa7.h"
#include "ui/components/metadata_form.h"
#include "ui/components/title_translation_guard.h"
#include "util/text.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace velmoran {

namespace {

const Logger metadata_form_translation_log(QStringLiteral("ui.components.metadata_form"));

// Compared exactly, case included, so a project style written "apa7" would hide the translation
// row.
const QStringList TRANSLATION_STYLES = {QStringLiteral("APA7"), QStringLiteral("IEEE"), QStringLiteral("CHICAGO18AD"),
                                        QStringLiteral("CHICAGO18NB")};

QString sentence_case(const QString& text, const QString& language)
{
    // Stripping after the normalisation lets callers detect a blank result with isEmpty().
    return text::strip(formats::APA7Engine::normalize_translation_for_bibliography(text, language));
}

} // namespace

TitleTranslationThread::TitleTranslationThread(QString title, QString source_language, QString project_language)
    : _title(std::move(title)), _source_language(std::move(source_language)),
      _project_language(std::move(project_language))
{
}

// Runs on the worker thread. An exception leaving run() would end the program, so both handlers
// log and fall through to the single emit. An empty string stands for a failure as well as for no
// suggestion.
void TitleTranslationThread::run()
{
    QString suggestion;
    try {
        suggestion = _TitleTranslationWorker::suggester()(_title, _source_language, _project_language,
                                                          [this] { return isInterruptionRequested(); })
                         .value_or(QString());
    } catch (const std::exception& failure) {
        metadata_form_translation_log.exception(LogLevel::Warning, QStringLiteral("Title suggestion failed"), failure);
    } catch (...) {
        metadata_form_translation_log.error(QStringLiteral("Title suggestion failed"));
    }
    Q_EMIT finished_with_result(suggestion);
}

bool MetadataFormDialog::_translation_row_is_applicable() const
{
    if (!_project_id || !TRANSLATION_STYLES.contains(_project_style))
        return false;
    QString source = _language_menu->currentData().toString();
    // A missing language counts as English on both sides. With no source language and a project
    // language of "EN", "en" is compared with "en" and the row stays hidden.
    if (source.isEmpty())
        source = QStringLiteral("en");
    const QString project = _project_language.isEmpty() ? QStringLiteral("en") : _project_language;
    return text::lower(text::strip(source)) != text::lower(text::strip(project));
}

void MetadataFormDialog::_update_translation_row_visibility()
{
    FieldRow& row = _row(QStringLiteral("title_translation"));
    _set_row_label(row, tr_key("title_translation"), false);
    const bool applicable = _translation_row_is_applicable();
    row.container->setVisible(applicable);
    // A running thread keeps the button disabled even if a language change makes the row
    // applicable again.
    _auto_translate_button->setEnabled(applicable && !_translation_thread);
}

void MetadataFormDialog::_auto_translate_title()
{
    if (!_translation_row_is_applicable() || _translation_thread)
        return;
    const QString title = text::strip(line_input(QStringLiteral("title"))->text());
    if (title.isEmpty()) {
        _set_notice(tr_key("title_translation_unavailable"), true);
        return;
    }
    // Disabling the focused button hands the focus on along the chain, to the next row's field
    // with its text selected, where the translation typed next would overwrite it.
    if (_auto_translate_button->hasFocus())
        _title_translation_input->setFocus(Qt::OtherFocusReason);
    _auto_translate_button->setEnabled(false);
    _auto_translate_button->setText(tr_key("auto_translating"));
    QString source = _language_menu->currentData().toString();
    if (source.isEmpty())
        source = QStringLiteral("en");
    auto* thread = new TitleTranslationThread(title, source, _project_language);
    // The signal is emitted on the worker thread, and `this` as context queues the lambda to the
    // dialog's thread, where widgets may be touched. The connection also ends with the dialog.
    connect(thread, &TitleTranslationThread::finished_with_result, this, [this](const QString& suggestion) {
        if (_finishing)
            return;
        _handle_auto_translate_finished(text::strip(suggestion).isEmpty() ? std::nullopt
                                                                          : std::optional<QString>(suggestion));
    });
    // QThread emits finished after run() returns, so the result above is handled before the
    // cleanup.
    connect(thread, &QThread::finished, this, [this, thread] { _cleanup_title_translation_thread(thread); });
    // The pointer and the retention are set before start(), so even a thread that ends at once
    // finds them in place.
    _translation_thread = thread;
    _retain_thread_until_finished(thread);
    thread->start();
}

void MetadataFormDialog::_handle_auto_translate_finished(const std::optional<QString>& translated)
{
    // Without a suggestion the input keeps what it already holds.
    if (!translated || text::strip(*translated).isEmpty()) {
        _set_notice(tr_key("title_translation_unavailable"), true);
        return;
    }
    QString text = text::strip(*translated);
    if (_project_style == QLatin1String("APA7"))
        text = sentence_case(text, _project_language);
    _title_translation_input->setText(text);
    _set_notice(tr_key("title_translation_autofilled"), false);
}

void MetadataFormDialog::_cleanup_title_translation_thread(QThread* thread)
{
    // Cleared before the visibility update below, which enables the button again only when the
    // pointer is null.
    if (_translation_thread == thread)
        _translation_thread = nullptr;
    _auto_translate_button->setText(tr_key("auto_translate"));
    _update_translation_row_visibility();
    thread->deleteLater();
}

// The first value is true wherever the decision is made here; only the guard's answer can make it
// false. Order matters: typed text wins over a stored translation.
MetadataFormDialog::TranslationDecision MetadataFormDialog::_resolve_project_title_translation(const json::Json& record)
{
    if (!_project_id)
        return {true, std::nullopt};
    const QString typed = text::strip(_title_translation_input->text());
    if (!typed.isEmpty()) {
        const QString translation = _project_style == QLatin1String("APA7") ? sentence_case(typed, _project_language) : typed;
        return {true, translation.isEmpty() ? std::nullopt : std::optional<QString>(translation)};
    }
    // In edit mode an empty input is itself the answer, no translation, so the stored one is not
    // brought back.
    if (_mode == QLatin1String("edit"))
        return {true, std::nullopt};
    std::optional<QString> stored;
    // A failed read is logged and treated as nothing stored, so it does not stop the save.
    try {
        if (const std::optional<ProjectLinkRecord> link = LibraryManager::get_project_source(*_project_id, _source_id)) {
            const QString text = text::strip(link->title_translation.value_or(QString()));
            if (!text.isEmpty())
                stored = text;
        }
    } catch (const std::exception& failure) {
        metadata_form_translation_log.exception(LogLevel::Warning, QStringLiteral("Could not read the stored title translation"), failure);
    }
    // A key that is absent or not a string reads as empty; for the language that then means "en".
    const auto text_of = [&record](const char* key) {
        const auto it = record.find(key);
        return it != record.end() && it->is_string() ? json::to_qstring(it->get<std::string>()) : QString();
    };
    QString language = text_of("language");
    if (language.isEmpty())
        language = QStringLiteral("en");
    const TitleTranslationAnswer answer = ensure_project_title_translation(this, text_of("title"), language,
                                                                           _project_language, _project_style, stored);
    return {answer.confirmed, answer.translation};
}

} // namespace velmoran
