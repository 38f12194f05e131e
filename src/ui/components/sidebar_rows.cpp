/*
 * Builds the rows of the project list, the empty state shown in a sidebar, and the texts both the
 * rows and their callers need. A row keeps its project record and derives its description and meta
 * line from it, so a language change only needs the texts built again. Changing the texts can
 * change which lines are visible, so the row's height is measured after them. The selection rail
 * lies outside the layout and is placed by hand whenever the row is resized. Dates can be
 * formatted against a day handed in by the caller, which lets many rows share one reading of the
 * clock.
 */
#include "ui/components/sidebar_rows.h"

#include "core/citation_styles.h"
#include "core/i18n.h"
#include "core/language_support.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/dialog_primitives.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QDate>
#include <QDateTime>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include <atomic>

namespace velmoran {

namespace {

// The calendar date of an ISO 8601 date or date-time text, as written (no zone conversion).
std::optional<QDate> iso_calendar_date(const QString& raw)
{
    const QString value = text::strip(raw);
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d{1,6})?)?(?:Z|[+-]\d{2}:?\d{2})?)?$)"));
    const QRegularExpressionMatch match = pattern.match(value);
    if (!match.hasMatch())
        return std::nullopt;
    // The pattern checks only the digits, so 2024-02-30 gets this far and is rejected by
    // isValid().
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    if (!date.isValid())
        return std::nullopt;
    // The time is checked but not returned: "2024-03-05 24:00" is refused for its hour, while
    // "2024-03-05T23:30:00Z" gives 5 March even where local time is already 6 March.
    if (!match.captured(4).isEmpty()) {
        const int hour = match.captured(4).toInt();
        const int minute = match.captured(5).toInt();
        const int second = match.captured(6).isEmpty() ? 0 : match.captured(6).toInt();
        if (hour > 23 || minute > 59 || second > 59)
            return std::nullopt;
    }
    return date;
}

} // namespace

SelectionRail::SelectionRail(QWidget* parent) : QFrame(parent) {}

void SelectionRail::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Without a pen the shape stays inside the widget's rectangle instead of gaining an outline
    // around it.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#4F46E5")));
    painter.drawRoundedRect(QRectF(rect()), 2, 2);
}

// Knows two forms only: 1 takes the singular, and every other count, 0 included, takes the plural.
QString pluralize(qint64 count, const QString& singular, const QString& plural)
{
    return QString::number(count) + QLatin1Char(' ') + (count == 1 ? singular : plural);
}

namespace {
std::atomic<qint64> g_date_reads{0};
}

// Reads the clock and counts the reading, so that project_rows_date_reads() can show how often
// rows asked for the date. Relaxed order is enough, as the counter guards no other data.
QDate project_rows_today()
{
    g_date_reads.fetch_add(1, std::memory_order_relaxed);
    return QDate::currentDate();
}

qint64 project_rows_date_reads()
{
    return g_date_reads.load(std::memory_order_relaxed);
}

QString format_project_date(const std::optional<QString>& value)
{
    // Tested before the clock is read, so a project without a date costs no counted reading.
    if (!value || value->isEmpty())
        return tr_key("unknown");
    return format_project_date(value, project_rows_today());
}

QString format_project_date(const std::optional<QString>& value, const QDate& today)
{
    // Repeated here because rows given a day call this overload directly.
    if (!value || value->isEmpty())
        return tr_key("unknown");
    const std::optional<QDate> date = iso_calendar_date(*value);
    // Text that is not a readable date is shown as it was stored rather than hidden.
    if (!date)
        return *value;
    if (*date == today)
        return tr_key("today");
    // Calendar arithmetic, so it holds across months: when today is 1 March 2024, 29 February is
    // yesterday. A future date matches neither case and is written out below.
    if (*date == today.addDays(-1))
        return tr_key("yesterday");
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Day and year are padded with zeros, so 5 March 2024 becomes "05 Mar 2024". The month index
    // is in range because the date has passed isValid().
    return QStringLiteral("%1 %2 %3")
        .arg(date->day(), 2, 10, QLatin1Char('0'))
        .arg(QString::fromLatin1(months[date->month() - 1]))
        .arg(date->year(), 4, 10, QLatin1Char('0'));
}

QString _source_count_text(qint64 count)
{
    return pluralize(count, tr_key("source_singular"), tr_key("source_plural"));
}

// Matching ignores case and outer blanks, so " EN " finds "en"; a missing or blank code counts as
// English. A code that is not among the options is shown in capitals, "xx" as "XX".
QString _project_language_label(const std::optional<QString>& code)
{
    QString normalized = text::strip(code.value_or(QString())).toLower();
    if (normalized.isEmpty())
        normalized = QStringLiteral("en");
    for (const LanguageOption& option : PROJECT_LANGUAGE_OPTIONS) {
        if (option.code != normalized)
            continue;
        // Named in the interface's language, like every other text of the row.
        const QString key = QStringLiteral("language_name_") + option.code;
        const QString named = tr_key(key);
        // A lookup that hands back the key itself, or nothing, counts as untranslated, and the
        // option's own name is used instead.
        return named != key && !named.isEmpty() ? named : option.name;
    }
    return normalized.toUpper();
}

// The two Chicago variants are put together here so that the part telling them apart is
// translated; other styles use the label from their specification.
QString _project_format_label(const QString& code)
{
    const QString normalized = normalize_style_code(code);
    if (normalized == QLatin1String("CHICAGO18AD"))
        return QStringLiteral("Chicago 18 ") + tr_key("author_date");
    if (normalized == QLatin1String("CHICAGO18NB"))
        return QStringLiteral("Chicago 18 ") + tr_key("notes_bibliography");
    return get_style_spec(normalized).label;
}

// Accepts an id in whatever type the variant carries and returns it only if it is above zero, so
// callers need no range check of their own.
std::optional<qint64> _canonical_project_id(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    std::optional<qint64> number;
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        number = value.toBool() ? 1 : 0;
        break;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // A 64-bit integer ends near 9.22e18, and casting a larger double, an infinity or a NaN to
        // it is undefined, so these are refused first.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            return std::nullopt;
        // Fractions are cut towards zero: 3.9 gives 3, and 0.5 gives 0, which the final check
        // rejects.
        number = static_cast<qint64>(std::trunc(d));
        break;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray:
        number = text::parse_int(value.toString());
        break;
    default: {
        bool ok = false;
        const qint64 n = value.toLongLong(&ok);
        // A type that cannot be converted leaves number empty, which ends as no id.
        if (ok)
            number = n;
    }
    }
    if (!number || *number <= 0)
        return std::nullopt;
    return number;
}

QIcon _build_sidebar_icon(const QString& kind, const QString& color)
{
    return build_stroke_icon(kind, color, 18, 1.5);
}

SidebarDocumentGlyph::SidebarDocumentGlyph(QWidget* parent) : QWidget(parent)
{
    setFixedSize(20, 20);
    setAttribute(Qt::WA_TranslucentBackground);
}

// Draws in fixed coordinates that rely on the 20 by 20 size set in the constructor. The outline
// spans 5 to 16 across and 2.5 to 17.5 down; half the 1.5 pen adds 0.75 on each side, so nothing
// is cut off at the edges.
void SidebarDocumentGlyph::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen{QColor(QStringLiteral("#D1D5DB"))};
    pen.setWidthF(1.5);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    QPainterPath outline;
    outline.moveTo(5, 2.5);
    outline.lineTo(12, 2.5);
    outline.lineTo(16, 6.5);
    outline.lineTo(16, 17.5);
    outline.lineTo(5, 17.5);
    outline.closeSubpath();
    painter.drawPath(outline);
    // Left open on purpose: its two strokes meet the ends of the slanted corner, which the outline
    // has already drawn.
    QPainterPath fold;
    fold.moveTo(12, 2.5);
    fold.lineTo(12, 6.5);
    fold.lineTo(16, 6.5);
    painter.drawPath(fold);
    painter.drawLine(QPointF(8, 10.5), QPointF(13, 10.5));
    painter.drawLine(QPointF(8, 13.5), QPointF(11.5, 13.5));
}

SidebarEmptyState::SidebarEmptyState(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(10);
    // This stretch and the equal one at the end share the spare height, which keeps glyph and text
    // centred vertically.
    layout->addStretch(1);
    auto* glyph = new SidebarDocumentGlyph(this);
    layout->addWidget(glyph, 0, Qt::AlignHCenter);
    _label = new QLabel(this);
    _label->setObjectName(QStringLiteral("sidebarEmptyState"));
    // Markup in the text is shown literally instead of being interpreted.
    _label->setTextFormat(Qt::PlainText);
    _label->setAlignment(Qt::AlignCenter);
    _label->setWordWrap(true);
    layout->addWidget(_label, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

void SidebarEmptyState::setText(const QString& text)
{
    _label->setText(text);
}

QString SidebarEmptyState::text() const
{
    return _label->text();
}

// The record is moved into project before the body runs, so the body reads project and no longer
// record.
ProjectListItemWidget::ProjectListItemWidget(ProjectRecord record, QWidget* parent, const std::optional<QDate>& today)
    : QFrame(parent), project(std::move(record))
{
    setObjectName(QStringLiteral("projectListItemContainer"));
    setProperty("selected", false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 10, 18, 10);
    layout->setSpacing(4);
    _name = new AdaptiveLabel(project.name.isEmpty() ? tr_key("project_library") : project.name, 1, this);
    _name->setObjectName(QStringLiteral("projectItemName"));
    _description = new AdaptiveLabel(QString(), 1, this);
    _description->setObjectName(QStringLiteral("projectItemDescription"));
    _meta = new AdaptiveLabel(QString(), 1, this);
    _meta->setObjectName(QStringLiteral("projectItemMeta"));
    for (AdaptiveLabel* line : {_name, _description, _meta}) {
        // With Ignored, the width a label would like has no say in the layout, so a long project
        // name cannot force the row wider than the list.
        line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        layout->addWidget(line);
    }
    layout->addStretch(1);

    // Painted rather than styled by a sheet of its own: a per-widget style sheet costs a style
    // object per row, and a list of hundreds of projects is rebuilt on every change.
    _rail = new SelectionRail(this);
    _rail->setObjectName(QStringLiteral("projectSelectionRail"));
    // The rail covers the row's left edge, and clicks there must still reach the row.
    _rail->setAttribute(Qt::WA_TransparentForMouseEvents);
    _rail->hide();
    _place_rail();
    // Needs the labels and the layout in place, since it fills the description and meta line and
    // then measures the row.
    retranslate_ui(today);
}

// Rebuilds the texts derived from the record. Passing today spares a reading of the clock for this
// row.
void ProjectListItemWidget::retranslate_ui(const std::optional<QDate>& today)
{
    const QString description = text::strip(project.description.value_or(QString()));
    _description->setText(description);
    // A hidden line takes no room in the layout, so visibility has to be settled before
    // _fit_height() runs.
    _description->setVisible(!description.isEmpty());
    const QString separator = QStringLiteral(" \u00B7 ");
    const QStringList parts = {
        _source_count_text(project.source_count),
        _project_language_label(project.project_language),
        _project_format_label(project.citation_format),
        today ? format_project_date(project.last_opened_date, *today) : format_project_date(project.last_opened_date),
    };
    _meta->setText(parts.join(separator));
    _fit_height();
}

void ProjectListItemWidget::_fit_height()
{
    // A row is as tall as its visible lines: a fixed height would leave a two-line row (no
    // description) with an empty band below its text. The lines' fonts come from the style
    // sheet, so the row is polished before it is measured.
    ensurePolished();
    setFixedHeight(layout()->sizeHint().height());
}

void ProjectListItemWidget::set_selected(bool selected)
{
    // Stops here when nothing changes, which saves the row a costly style refresh.
    if (selected == _selected)
        return;
    _selected = selected;
    // Style sheet rules can select on this property, but Qt does not apply them again by itself
    // when it changes, so the refresh must follow.
    setProperty("selected", selected);
    refresh_dynamic_style(this);
    _rail->setVisible(selected);
    if (selected)
        _rail->raise();
}

void ProjectListItemWidget::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // The labels elide against their new width only once they are handed their text again.
    for (AdaptiveLabel* line : {_name, _description, _meta})
        line->setText(line->full_text());
    _place_rail();
}

void ProjectListItemWidget::_place_rail()
{
    // Leaves 8 pixels free above and below: a row 60 high gets a rail of 44. Rows lower than 16
    // would give a negative height, which is raised to 0.
    _rail->setGeometry(0, 8, PROJECT_SELECTION_RAIL_WIDTH, std::max(0, height() - 16));
}

} // namespace velmoran
