/*
 * Finds the printed page number that belongs to a page of a PDF, asking the user when detection is
 * not sure enough. The resolver's answer is used directly if its confidence is high; otherwise a
 * modal dialog offers its guess for correction. What the user enters is parsed into a locator and
 * handed back to the resolver as confirmed, while no usable answer is recorded as declined.
 * Results are QVariants: an int for numeric labels, text for others, and an invalid one when there
 * is no answer.
 */
#include "ui/components/page_number_dialog.h"

#include "core/i18n.h"
#include "core/log.h"
#include "core/page_detector.h"
#include "ui/app_icon.h"
#include "util/text.h"

#include <QApplication>
#include <memory>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmoran {

namespace {

const Logger page_number_dialog_log(QStringLiteral("ui.components.page_number_dialog"));

// Set on the field before the suggestion is filled in, so the limit applies to suggested text as
// well as typed text.
constexpr int INPUT_MAX_LENGTH = 32;
constexpr int BUTTON_HEIGHT = 36;

// The translation with {page} filled; the bare translation when it does not take the value.
QString with_page(const char* key, int page)
{
    const QString pattern = tr_key(key);
    return text::format_named(pattern, {{QStringLiteral("page"), QString::number(page)}}).value_or(pattern);
}

QPushButton* dialog_button(const QString& label, const char* object_name, QWidget* parent)
{
    auto* button = new QPushButton(label, parent);
    button->setObjectName(QString::fromLatin1(object_name));
    button->setFixedHeight(BUTTON_HEIGHT);
    // QDialog makes its push buttons auto-default; switching that off leaves Enter to the confirm
    // button, which turns it on again for itself.
    button->setAutoDefault(false);
    return button;
}

} // namespace

// The dialog can be used non-modally as built here; _ask_user_for_page_number makes it modal. An
// invalid suggested_page means there is no suggestion.
PageNumberDialog::PageNumberDialog(int pdf_page_index, QWidget* parent, const QVariant& suggested_page)
    : QDialog(parent), _pdf_page_index(pdf_page_index)
{
    // The index counts from 0 and people count from 1: index 4 is shown as page 5. The signal
    // below still carries the index.
    const int human_page = pdf_page_index + 1;
    setWindowTitle(tr_key("page_number_needed"));
    setModal(false);
    setMinimumWidth(360);
    setWindowIcon(load_app_icon());
    setProperty("windowPlacementKey", QStringLiteral("page_number"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    _message = new QLabel(tr_key("page_number_prompt") + QLatin1Char('\n')
                              + with_page("page_number_original_context", human_page),
                          this);
    _message->setTextFormat(Qt::PlainText);
    _message->setWordWrap(true);
    _message->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    layout->addWidget(_message);

    auto* field_label = new QLabel(tr_key("page_number_label"), this);
    field_label->setObjectName(QStringLiteral("fieldLabel"));
    field_label->setTextFormat(Qt::PlainText);
    layout->addWidget(field_label);

    _input = new QLineEdit(this);
    _input->setObjectName(QStringLiteral("dialogLineEdit"));
    _input->setPlaceholderText(with_page("pdf_page_placeholder", human_page));
    _input->setMaxLength(INPUT_MAX_LENGTH);
    _input->setAccessibleName(tr_key("page_number_label"));
    field_label->setBuddy(_input);
    // The suggestion passes through the same parser as typed input. If it is no page label, the
    // field stays empty and shows its placeholder; otherwise it is selected so that typing
    // replaces it.
    if (const std::optional<PageLocator> suggested = parse_page_locator(LocatorInput(suggested_page))) {
        _input->setText(suggested->value);
        _input->selectAll();
    }
    layout->addWidget(_input);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    _skip_button = dialog_button(tr_key("i_dont_know"), "secondaryButton", this);
    _go_button = dialog_button(tr_key("go_to_copied_page"), "secondaryButton", this);
    _confirm_button = dialog_button(tr_key("confirm"), "dialogPrimaryButton", this);
    _confirm_button->setAutoDefault(true);
    // As the default button it is pressed by Enter in the input field, which then goes through the
    // check in _confirm.
    _confirm_button->setDefault(true);
    buttons->addWidget(_skip_button);
    buttons->addWidget(_go_button);
    buttons->addStretch(1);
    buttons->addWidget(_confirm_button);
    layout->addLayout(buttons);

    connect(_skip_button, &QPushButton::clicked, this, &QDialog::reject);
    // Only emits the request and leaves the dialog open, so the user can look at the page and then
    // answer.
    connect(_go_button, &QPushButton::clicked, this, [this] { Q_EMIT go_to_page_requested(_pdf_page_index); });
    connect(_confirm_button, &QPushButton::clicked, this, &PageNumberDialog::_confirm);

    _input->setFocus();
}

// Parses the current text on each call and gives nullopt if it is not a page label. _confirm and
// the prompt both use it, so they judge an entry alike.
std::optional<PageLocator> PageNumberDialog::page_locator() const
{
    return parse_page_locator(LocatorInput(_input->text()));
}

// nullopt has two meanings here: the entry is no page label, or it is a valid one without a
// numeric value. Use page_locator() to tell them apart.
std::optional<int> PageNumberDialog::page_number() const
{
    const std::optional<PageLocator> locator = page_locator();
    return locator ? locator->numeric_value() : std::nullopt;
}

void PageNumberDialog::_confirm()
{
    // An entry that is not a page label is simply not taken: the dialog stays open as it is.
    if (page_locator())
        accept();
}

namespace {

// The int of a numeric label, the text of any other.
QVariant locator_answer(const PageLocator& locator)
{
    // The type of the QVariant carries meaning: "12" comes back as the int 12, and a label without
    // a number as a string, so callers must allow for both.
    if (const std::optional<int> number = locator.numeric_value())
        return *number;
    return locator.value;
}

} // namespace

QVariant _ask_user_for_page_number(int pdf_page_index, const QVariant& suggested_page)
{
    // Widgets need a QApplication. Without one, as in a program with only a QCoreApplication,
    // nothing can be asked and the answer is invalid.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return {};
    // The active window may be a transient one that goes while this dialog runs its loop, and
    // takes its children along: the dialog is asked after the loop whether it still exists.
    const QPointer<PageNumberDialog> dialog = new PageNumberDialog(pdf_page_index, QApplication::activeWindow(),
                                                                   suggested_page);
    dialog->setModal(true);
    const int result = dialog->exec();
    // The QPointer is null if the parent was destroyed during exec() and took the dialog with it;
    // nothing may be read from it then.
    if (!dialog)
        return {};
    // Ownership is taken only after the loop. A unique_ptr held during exec() would delete the
    // dialog a second time if the parent had already done so.
    const std::unique_ptr<PageNumberDialog> owned(dialog.data());
    if (result != QDialog::Accepted)
        return {};
    const std::optional<PageLocator> locator = owned->page_locator();
    return locator ? locator_answer(*locator) : QVariant();
}

// Returns an int, a text or an invalid QVariant. It may block in a modal dialog, so the caller
// must be prepared for events being handled meanwhile.
QVariant detect_real_page(const pdf::PdfDocument& document, int pdf_page_index, qint64 source_id)
{
    PageNumberResolver resolver(document, source_id);
    const PageNumberResolution resolution = resolver.resolve(pdf_page_index);
    if (resolution.is_high_confidence())
        return resolution.resolved_value();
    // The user has declined for this page before, so the question is not repeated.
    if (resolution.provenance == PageNumberProvenance::UserDeclined)
        return {};

    QVariant answer;
    try {
        // A guess below high confidence is not returned as a result; it only fills the input field
        // for the user to confirm or change.
        answer = _ask_user_for_page_number(pdf_page_index, resolution.page_number ? QVariant(*resolution.page_number)
                                                                                  : QVariant());
    } catch (const std::exception& e) {
        page_number_dialog_log.exception(LogLevel::Warning, QStringLiteral("The page-number prompt failed."), e);
        answer = QVariant();
    }

    // The answer is an int or a text, so it is parsed back into a locator for the resolver. A
    // skipped prompt left an invalid QVariant and yields none.
    const std::optional<PageLocator> locator = parse_page_locator(LocatorInput(answer));
    if (!locator) {
        try {
            // Recording the refusal lets a later call stop at the UserDeclined test. If it fails,
            // this is only logged, since the result is empty either way.
            resolver.decline_confirmation(resolution);
        } catch (const std::exception& e) {
            page_number_dialog_log.exception(LogLevel::Warning, QStringLiteral("Could not remember the declined page-locator prompt."), e);
        }
        return {};
    }
    try {
        // The resolver returns the locator it confirmed, and that one is the result. If confirming
        // throws, the user's own entry is returned, so the answer still counts for this call.
        return locator_answer(resolver.confirm_locator(pdf_page_index, *locator, resolution));
    } catch (const std::exception& e) {
        page_number_dialog_log.exception(LogLevel::Warning, QStringLiteral("Could not persist the confirmed printed-page locator."), e);
        return locator_answer(*locator);
    }
}

} // namespace velmoran
