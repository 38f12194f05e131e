#pragma once

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

namespace velmoran {

// The process-wide translator: the table of the current interface language over the English one.
// Lookups are safe from any thread; load() runs on the GUI thread and swaps table and language in
// one step, so a lookup sees either the old table or the new one, whole.
class I18n : public QObject {
    Q_OBJECT
public:
    // The shipped tables: <program root>/locales/<code>.json.
    static QString default_locales_dir();
    static I18n& instance();

    // A translator over another folder of tables (tests); the process uses instance().
    explicit I18n(QString locales_dir, QObject* parent = nullptr);

    // Normalises the code (fallback "en"), reads en.json and then <code>.json over it, replaces
    // table and language, and emits language_changed (also when the language stays the same).
    // A missing table of the language gives English; a table that exists but cannot be read or
    // parsed throws (an Error) and leaves the previous table and language in place.
    void load(const QString& code);
    // The text for `key`, or the key itself when the table lacks it.
    QString t(const QString& key) const;
    QString current_language() const;
    const QString& locales_dir() const { return _locales_dir; }

Q_SIGNALS:
    void language_changed();

private:
    struct Table {
        QString language;
        QHash<QString, QString> texts;
    };
    std::shared_ptr<const Table> table() const;

    QString _locales_dir;
    mutable QMutex _mutex;
    std::shared_ptr<const Table> _table;
};

// The process translator's text for `key`: the shorthand the widgets use for their labels.
QString tr_key(const char* key);
QString tr_key(const QString& key);
// The words after a count in the interface language, by the language's plural rules:
// `<base>_singular` for "1 source" (and "21 источник"), `<base>_few` for "3 источника" (the plural
// in languages without that form), else `<base>_plural`.
QString tr_count_words(qint64 count, const char* base);

} // namespace velmoran
