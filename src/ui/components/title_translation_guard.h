#pragma once

#include <QSet>
#include <QString>
#include <QThread>

#include <functional>
#include <optional>

class QWidget;

namespace velmoran {

// The guard's answer: whether the caller may go on, and the translation to store for the link
// (none for no translation).
struct TitleTranslationAnswer {
    bool confirmed = true;
    std::optional<QString> translation;
};

// Makes sure an APA 7 project gets a translation of a source title written in another language:
// asks to continue, skip or go back, proposes a suggestion from the translation services and
// insists on a non-empty text. Other styles answer at once with the existing translation. Stores
// nothing and never throws; blocks in modal boxes on the GUI thread.
TitleTranslationAnswer ensure_project_title_translation(QWidget* parent, const QString& source_title,
                                                        const QString& source_language,
                                                        const QString& citation_language,
                                                        const QString& citation_format = {},
                                                        const std::optional<QString>& existing_translation = {});

// Fetches one title suggestion off the GUI thread; its operation stops on the thread's
// interruption request.
class _TitleTranslationWorker : public QThread {
    Q_OBJECT

public:
    _TitleTranslationWorker(QString title, QString source_language, QString target_language);

    // What the worker calls for the suggestion (the translation service over the build's
    // addresses by default); tests replace it before starting workers.
    using Suggester = std::function<std::optional<QString>(const QString& title, const QString& source_language,
                                                           const QString& target_language,
                                                           const std::function<bool()>& cancelled)>;
    static void set_suggester(Suggester suggester);
    static Suggester suggester();

Q_SIGNALS:
    // Emitted once from the worker thread; an empty text when there is no suggestion.
    void result_ready(const QString& suggestion);

protected:
    void run() override;

private:
    QString _title;
    QString _source_language;
    QString _target_language;
};

// The suggestion for `title` fetched on a worker while a cancellable progress box waits; none when
// the user cancelled (a late result is then ignored) or no service answered.
std::optional<QString> _suggest_translation_responsively(QWidget* parent, const QString& title,
                                                         const QString& source_language,
                                                         const QString& target_language);

// The guard's running workers (GUI thread only).
const QSet<QThread*>& _active_translation_workers();

// Asks every guard worker to stop and waits for them within one deadline of `timeout_ms` in all
// (a negative time-out counts as 0). Workers still running at the deadline stay retained and are
// never destroyed while they run.
void shutdown_title_translation_workers(int timeout_ms = 4500);

} // namespace velmoran
