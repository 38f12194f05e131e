/*
 * Builds the donation page and fills its supporters card from a JSON list downloaded on a separate
 * thread. The page constructor creates the widgets, sets their texts and starts one fetch; the
 * thread tries its addresses in turn and signals the first parsed document, or an empty payload
 * when all failed. The page turns that into names or, without names, into a joke picked by a seed
 * from the settings. Fetch threads sit in a process-wide set, so they can outlive the page.
 * Resizes and language changes choose side-by-side or stacked layouts and put off text fitting to
 * the next event loop pass.
 */
#include "ui/pages/donate_page.h"

#include "app_info.h"
#include "config/config_manager.h"
#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/shutdown_list.h"
#include "net/https_client.h"
#include "ui/components/text_fit.h"
#include "ui/external_links.h"
#include "util/text.h"

#include <QBoxLayout>
#include <QDeadlineTimer>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <array>
#include <mutex>
#include <random>

namespace velmoran {

namespace {

// Counts the elements looked at, usable or not: a list that opens with 200 unusable elements
// yields no names, even if the next one is good.
constexpr int MAX_SUPPORTER_ELEMENTS = 200;
constexpr qsizetype MAX_NAME_CODE_POINTS = 120;

std::mutex& source_lock()
{
    static std::mutex lock;
    return lock;
}

// Hold source_lock() for as long as the returned reference is in use.
std::optional<SupportersSource>& source_override()
{
    static std::optional<SupportersSource> source;
    return source;
}

// JSON null, false, 0, "", [] and {} stand for "not given".
bool is_empty_value(const json::Json& value)
{
    if (value.is_null())
        return true;
    if (value.is_boolean())
        return !value.get<bool>();
    // Compared as a double so that integers and fractions share one test: 0, 0.0 and -0.0 all
    // count as not given.
    if (value.is_number())
        return value.get<double>() == 0.0;
    // nlohmann's empty() is false for every string, so a string is measured itself.
    if (value.is_string())
        return value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object())
        return value.empty();
    return false;
}

// Values that are not strings are written as JSON text, so the number 42 becomes "42" and can
// still serve as a name.
QString text_form(const json::Json& value)
{
    if (value.is_string())
        return json::to_qstring(value.get<std::string>());
    return QString::fromStdString(json::dump(value, json::DumpOptions::compact(false)));
}

// Strips first, so the length limit applies to what would be shown. A name that breaks a rule is
// dropped whole, never shortened or cleaned.
std::optional<QString> accepted_name(const QString& raw)
{
    const QString name = text::strip(raw);
    const qsizetype length = text::length(name);
    if (length < 1 || length > MAX_NAME_CODE_POINTS)
        return std::nullopt;
    for (const QChar c : name) {
        // The list shows one name per line, so a line break inside a name would look like two
        // supporters. Any other control character up to 0x1F rejects the name too.
        if (c.unicode() <= 0x1F)
            return std::nullopt;
    }
    return name;
}

bool is_strict_utf8(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of input kept for a next
    // call. decode() only returns a lazy proxy; converting it to QString is what runs the decoder,
    // and without that hasError() would have nothing to report.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes).operator QString();
    return !decoder.hasError();
}

// A lookup that gives back the key itself counts as a missing text.
bool has_text(const QString& key)
{
    return I18n::instance().t(key) != key;
}

} // namespace

// ---- Supporters list ---------------------------------------------------------------------------

SupportersSource SupportersSource::current()
{
    {
        // The override is copied out while the lock is held, so the caller's source cannot change
        // under it later.
        const std::lock_guard guard(source_lock());
        if (source_override())
            return *source_override();
    }
    SupportersSource source;
    source.urls << QString::fromUtf8(app_info::SUPPORTERS_URL);
    for (const char* url : app_info::SUPPORTERS_FALLBACK_URLS)
        source.urls << QString::fromUtf8(url);
    return source;
}

void set_supporters_source(const std::optional<SupportersSource>& source)
{
    const std::lock_guard guard(source_lock());
    source_override() = source;
}

// The set has no lock of its own. The page inserts on the GUI thread, and the removal runs there
// as well, because its connection uses the thread object, which lives where it was created, as
// context. Keep any new access on that thread.
QSet<SupportersFetchThread*>& _ACTIVE_SUPPORTER_THREADS()
{
    static QSet<SupportersFetchThread*> threads;
    return threads;
}

QStringList _supporter_names_from_payload(const json::Json& payload)
{
    if (!payload.is_object())
        return {};
    const auto app = payload.find("app");
    // A document without an "app" value is accepted. A given one must match regardless of case, so
    // "Velmoran" passes while any other text makes the whole document yield no names.
    if (app != payload.end() && !is_empty_value(*app)) {
        if (text::casefold(text::strip(text_form(*app))) != QLatin1String("velmoran"))
            return {};
    }
    const auto supporters = payload.find("supporters");
    if (supporters == payload.end() || !supporters->is_array())
        return {};
    QStringList names;
    int read = 0;
    for (const json::Json& element : *supporters) {
        // The counter is compared before it is raised: it stands at 200 when element 201 arrives,
        // so exactly 200 elements are handled.
        if (read++ == MAX_SUPPORTER_ELEMENTS)
            break;
        std::optional<QString> raw;
        if (element.is_string()) {
            raw = json::to_qstring(element.get<std::string>());
        } else if (element.is_object()) {
            const auto name = element.find("name");
            if (name != element.end() && !is_empty_value(*name)) {
                raw = text_form(*name);
            } else {
                // Used only when "name" is missing or empty: an empty "name" with the display name
                // "Ana" gives "Ana". A "name" that is given but then refused by accepted_name()
                // does not lead here.
                const auto display = element.find("display_name");
                if (display != element.end() && !is_empty_value(*display))
                    raw = text_form(*display);
            }
        }
        // Numbers, nulls, arrays and objects without a usable name are skipped without spoiling
        // the rest of the list.
        if (!raw)
            continue;
        // Duplicates are kept; nothing here compares names with each other.
        if (const std::optional<QString> name = accepted_name(*raw))
            names << *name;
    }
    return names;
}

// The default source is evaluated when the object is constructed, not in start(), so a later
// set_supporters_source() does not reach a thread that already exists.
SupportersFetchThread::SupportersFetchThread(SupportersSource source, QObject* parent)
    : QThread(parent), _source(std::move(source))
{
    // Qt passes the object name on to the operating system thread when it starts, so it has to be
    // set before start().
    setObjectName(QStringLiteral("VelmoranSupportersFetch"));
}

// After a normal run this is the second finish(), since run() has already made one, so a repeated
// call must stay harmless.
SupportersFetchThread::~SupportersFetchThread()
{
    // A thread that was never started must not hold up the join at exit.
    if (_registration)
        _registration->finish();
}

// A second call changes nothing. The callback holds the shared flag and not the thread object, so
// it stays valid even if it is called after the object has been deleted.
void SupportersFetchThread::register_for_shutdown()
{
    if (_registration)
        return;
    // The stop only sets a flag: the request notices it within its polling interval.
    _registration = shutdown::register_thread(QStringLiteral("supporters list"),
                                              [stop = _stop] { stop->store(true); });
}

// Ends in one of three ways: a document, an interruption, or an empty payload that is not an
// interruption because every address failed. The last one is still delivered, so the page learns
// that the fetch is over.
SupportersFetchThread::FetchOutcome SupportersFetchThread::_fetch(const SupportersSource& source,
                                                                  const std::function<bool()>& interrupted)
{
    // An empty function means that the download cannot be interrupted.
    const auto stop_asked = [&interrupted] { return interrupted && interrupted(); };
    const net::HttpsClient client({source.ca_bundle_path});
    for (const QString& url : source.urls) {
        if (stop_asked())
            return {{}, true};
        // An address with any other scheme is passed over without a request.
        if (text::casefold(QUrl(url).scheme()) != QLatin1String("https"))
            continue;
        net::HttpsRequest request;
        request.url = url;
        request.headers.set("Accept", "application/json");
        // The time limits hold for each address, not for the whole fetch: three addresses that all
        // stall can take about 45 seconds together.
        request.connect_timeout = std::chrono::milliseconds(2000);
        request.read_timeout = std::chrono::milliseconds(4000);
        // However slowly a server trickles its bytes, one address never holds the thread longer.
        request.deadline = std::chrono::milliseconds(15000);
        request.max_redirects = _MAX_REDIRECTS;
        request.max_body_bytes = _MAX_PAYLOAD_BYTES;
        request.cancelled = stop_asked;
        // A fresh buffer for each address, so that bytes from a transfer that broke off never mix
        // with the next answer.
        QByteArray body;
        try {
            client.send(request, {}, [&body](QByteArrayView piece) { body.append(piece); });
        } catch (const net::HttpsError& error) {
            // The stop is asked for again because it can coincide with another kind of error;
            // going by the kind alone would then move on to the next address.
            if (error.kind() == net::HttpsErrorKind::Cancelled || stop_asked())
                return {{}, true};
            continue;
        }
        // A leading byte order mark or invalid UTF-8 counts as a failed address, and the next one
        // is tried.
        if (body.startsWith("\xEF\xBB\xBF") || !is_strict_utf8(body))
            continue;
        try {
            // The first document that parses ends the search, whatever it contains: a plain []
            // yields no names, yet the remaining addresses are not asked.
            return {{json::parse(body, _MAX_NESTING_DEPTH)}, false};
        } catch (const Error&) {
            continue;
        }
    }
    // Reached when no address gave a document. A stop that came during the last attempt is still
    // reported as an interruption.
    return {{}, stop_asked()};
}

void SupportersFetchThread::run()
{
    error_handler::run_toolkit_thread_body([this] {
        const std::shared_ptr<std::atomic<bool>> stop = _stop;
        const FetchOutcome outcome =
            _fetch(_source, [this, stop] { return stop->load() || isInterruptionRequested(); });
        // Asked once more because a stop can arrive after the last check in _fetch(), for instance
        // while the document is being parsed.
        if (!outcome.interrupted && !stop->load() && !isInterruptionRequested())
            Q_EMIT finished_with_payload(outcome.payload);
    });
    // Done at the end of the run and not left to the destructor, because the page deletes the
    // object through deleteLater(), which needs an event loop that is still running.
    if (_registration)
        _registration->finish();
}

// ---- Page --------------------------------------------------------------------------------------

DonatePage::DonatePage(QWidget* parent) : QWidget(parent)
{
    // The order matters: retranslate_ui() writes to the labels that _build_ui() creates, and it
    // puts a joke on the supporters card, so the card is not blank while the fetch runs.
    _build_ui();
    connect(&I18n::instance(), &I18n::language_changed, this, &DonatePage::retranslate_ui);
    retranslate_ui();
    _fetch_supporters();
}

// Does not wait for the thread. QObject drops the connections made to the page, while the one
// whose context is the thread itself remains and cleans it up.
DonatePage::~DonatePage()
{
    // A fetch still running outlives the page in the active set; it must not deliver to it.
    if (_supporters_thread)
        _supporters_thread->requestInterruption();
}

// Creates widgets and layouts without any texts; retranslate_ui() supplies those, so a language
// change never rebuilds the page.
void DonatePage::_build_ui()
{
    setObjectName(QStringLiteral("donatePage"));
    setAttribute(Qt::WA_StyledBackground, true);
    auto* page_layout = new QVBoxLayout(this);
    page_layout->setContentsMargins(56, 44, 56, 44);
    page_layout->setSpacing(0);

    _content_container = new QWidget(this);
    _content_container->setObjectName(QStringLiteral("donateContentContainer"));
    _content_container->setAttribute(Qt::WA_StyledBackground, true);
    // With the two side margins of 56, a page wider than 1012 pixels leaves free space beside the
    // container.
    _content_container->setMaximumWidth(900);
    _content_container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _content_layout = new QBoxLayout(QBoxLayout::LeftToRight, _content_container);
    _content_layout->setContentsMargins(0, 0, 0, 0);
    _content_layout->setSpacing(20);
    _content_layout->setAlignment(Qt::AlignTop);

    // Centred by two empty stretches rather than an alignment: an aligned item is asked for its
    // height at the full row width, not at its capped width, and wrapped text would be clipped.
    auto* centre_row = new QHBoxLayout;
    centre_row->setContentsMargins(0, 0, 0, 0);
    centre_row->setSpacing(0);
    centre_row->addStretch(0);
    centre_row->addWidget(_content_container, 1);
    centre_row->addStretch(0);
    page_layout->addStretch(1);
    page_layout->addLayout(centre_row);
    page_layout->addStretch(1);

    _hero_panel = new QFrame(_content_container);
    _hero_panel->setObjectName(QStringLiteral("donateHeroPanel"));
    auto* hero_layout = new QVBoxLayout(_hero_panel);
    hero_layout->setContentsMargins(30, 28, 30, 28);
    hero_layout->setSpacing(0);
    hero_layout->setAlignment(Qt::AlignTop);

    _title = new QLabel(_hero_panel);
    _title->setObjectName(QStringLiteral("donateTitle"));
    _title->setAlignment(Qt::AlignCenter);
    _title->setWordWrap(true);
    _title->setTextFormat(Qt::PlainText);
    // _fit_text() passes the same sizes, 30 here and 14 for the description, so change them in
    // both places.
    QFont title_font = _title->font();
    title_font.setPixelSize(30);
    _title->setFont(title_font);
    hero_layout->addWidget(_title);
    hero_layout->addSpacing(16);

    _description = new QLabel(_hero_panel);
    _description->setObjectName(QStringLiteral("donateDescription"));
    _description->setAlignment(Qt::AlignCenter);
    _description->setWordWrap(true);
    _description->setTextFormat(Qt::PlainText);
    QFont description_font = _description->font();
    description_font.setPixelSize(14);
    _description->setFont(description_font);
    hero_layout->addWidget(_description);
    hero_layout->addSpacing(20);

    _actions = new QWidget(_hero_panel);
    _actions->setObjectName(QStringLiteral("donateActions"));
    _actions->setAttribute(Qt::WA_StyledBackground, true);
    _actions_layout = new QBoxLayout(QBoxLayout::LeftToRight, _actions);
    _actions_layout->setContentsMargins(0, 0, 0, 0);
    _actions_layout->setSpacing(_ACTION_SPACING);
    // Both buttons expand with the same stretch, so they share the row evenly when side by side
    // and fill its width when stacked.
    auto make_button = [this](const char* name) {
        auto* button = new QPushButton(_actions);
        button->setObjectName(QString::fromLatin1(name));
        button->setFixedHeight(44);
        button->setMinimumWidth(0);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setProperty("disableMicroAnimation", true);
        button->setCursor(Qt::PointingHandCursor);
        _actions_layout->addWidget(button, 1);
        return button;
    };
    _donate_button = make_button("donatePrimaryButton");
    _coffee_button = make_button("donateCoffeeButton");
    connect(_donate_button, &QPushButton::clicked, this, &DonatePage::_open_donate_url);
    connect(_coffee_button, &QPushButton::clicked, this, &DonatePage::_open_buy_me_a_coffee_url);
    hero_layout->addWidget(_actions);
    _content_layout->addWidget(_hero_panel, 4);

    auto* side_column = new QWidget(_content_container);
    side_column->setObjectName(QStringLiteral("donateSideColumn"));
    side_column->setAttribute(Qt::WA_StyledBackground, true);
    auto* side_layout = new QVBoxLayout(side_column);
    side_layout->setContentsMargins(0, 0, 0, 0);
    side_layout->setSpacing(16);

    // Each call appends to the side column, so the order of the calls is the order of the cards
    // from top to bottom.
    auto make_card = [side_column, side_layout](const char* name) {
        auto* card = new QFrame(side_column);
        card->setObjectName(QString::fromLatin1(name));
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(22, 20, 22, 20);
        layout->setSpacing(12);
        side_layout->addWidget(card);
        return std::pair{card, layout};
    };
    auto make_label = [](QWidget* parent, const char* name, bool wrap) {
        auto* label = new QLabel(parent);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(wrap);
        return label;
    };

    const auto [supporters_card, supporters_layout] = make_card("donateSupportersCard");
    _supporters_title = make_label(supporters_card, "donateSupportersTitle", false);
    // Names come from the web: always plain text, so that a name is never read as markup.
    _supporters_body = make_label(supporters_card, "donateSupportersBody", true);
    supporters_layout->addWidget(_supporters_title);
    supporters_layout->addWidget(_supporters_body);

    const auto [impact_panel, impact_layout] = make_card("donateImpactPanel");
    _impact_title = make_label(impact_panel, "donateImpactTitle", true);
    _impact_body = make_label(impact_panel, "donateImpactBody", true);
    impact_layout->addWidget(_impact_title);
    impact_layout->addWidget(_impact_body);
    impact_layout->addStretch(1);
    side_layout->addStretch(1);

    // Side by side at the full 900 pixels, the spacing of 20 leaves 880, which the stretches 4 and
    // 3 split into about 503 for the hero panel and 377 for this column.
    _content_layout->addWidget(side_column, 3);
}

bool DonatePage::fetch_running() const
{
    return _supporters_thread && _supporters_thread->isRunning();
}

void DonatePage::_fetch_supporters()
{
    if (fetch_running())
        return;
    // Created without a parent: as a child it would be destroyed with the page, and destroying a
    // QThread that is still running aborts the program.
    auto* thread = new SupportersFetchThread();
    _ACTIVE_SUPPORTER_THREADS().insert(thread);
    connect(thread, &SupportersFetchThread::finished_with_payload, this, &DonatePage::_handle_supporters_payload);
    // The comparison keeps a late signal from an older thread from clearing the pointer to a newer
    // one.
    connect(thread, &QThread::finished, this, [this, thread] {
        if (_supporters_thread == thread)
            _supporters_thread = nullptr;
    });
    // The thread itself is the context: it is forgotten and deleted also when the page is gone.
    connect(thread, &QThread::finished, thread, [thread] {
        _ACTIVE_SUPPORTER_THREADS().remove(thread);
        thread->deleteLater();
    });
    // Connections, set entry and registration all come before start(). A fetch can end at once,
    // and a finished signal sent before its connection existed would leave the thread in the set
    // for good.
    _supporters_thread = thread;
    thread->register_for_shutdown();
    thread->start();
}

bool DonatePage::shutdown_workers(int deadline_ms)
{
    SupportersFetchThread* thread = _supporters_thread;
    if (!thread)
        return true;
    thread->requestInterruption();
    if (!thread->isRunning())
        return true;
    // Blocks the calling thread. A negative time is raised to 0, since QDeadlineTimer takes -1 as
    // "wait for ever".
    return thread->wait(QDeadlineTimer(std::max(0, deadline_ms)));
}

// Runs on the GUI thread through a queued connection, so it may touch widgets. A payload without a
// value clears the names, which brings up the joke.
void DonatePage::_handle_supporters_payload(const SupportersPayload& payload)
{
    _supporter_names = payload.value ? _supporter_names_from_payload(*payload.value) : QStringList();
    _refresh_supporters_body();
}

// Works from the stored names, so a language change can redraw the card without another download.
void DonatePage::_refresh_supporters_body()
{
    if (_supporter_names.isEmpty()) {
        _supporters_body->setText(_fallback_joke());
        return;
    }
    QStringList lines;
    lines.reserve(_supporter_names.size());
    for (const QString& name : _supporter_names)
        lines << QStringLiteral("• ") + name;
    _supporters_body->setText(lines.join(QLatin1Char('\n')));
}

qint64 DonatePage::_joke_seed(const json::Json& settings)
{
    if (!settings.is_object())
        return 0;
    const auto value = settings.find("supporters_joke_seed");
    if (value == settings.end())
        return 0;
    // Only whole-number JSON values count here: 7 is taken, while 7.0 and 7.5 are stored as
    // fractions and fall through to 0.
    if (value->is_number_integer())
        return value->get<qint64>();
    if (value->is_string())
        return text::parse_int(json::to_qstring(value->get<std::string>())).value_or(0);
    return 0;
}

// A negative seed is valid and wraps to a large unsigned value, so -1 becomes the highest 64-bit
// number.
int DonatePage::_joke_number_for_seed(qint64 seed)
{
    // An explicit Fisher-Yates over a fixed engine: std::shuffle's order is left to the standard
    // library, and the same seed must show the same text on every build.
    std::mt19937_64 engine(static_cast<std::uint64_t>(seed));
    std::array<int, _JOKE_COUNT> order{};
    for (int i = 0; i < _JOKE_COUNT; ++i)
        order[i] = i + 1;
    // Runs i from 9 down to 1 and draws j from 0 to i: a first draw of 27 gives j = 7 and swaps
    // the last entry with the eighth. Only order[0] is returned, but any step with j = 0 can
    // change it, so leaving out a step or changing the count changes which joke a seed shows.
    for (int i = _JOKE_COUNT - 1; i > 0; --i) {
        const auto j = static_cast<int>(engine() % static_cast<std::uint64_t>(i + 1));
        std::swap(order[i], order[j]);
    }
    return order[0];
}

QStringList DonatePage::_fallback_jokes() const
{
    QStringList jokes;
    for (int n = 1; n <= _JOKE_COUNT; ++n)
        jokes << tr_key(QStringLiteral("supporters_empty_joke_%1").arg(n));
    return jokes;
}

QString DonatePage::_fallback_joke() const
{
    // Joke numbers start at 1 and list positions at 0, hence the subtraction.
    return _fallback_jokes().at(_joke_number_for_seed(_joke_seed(load_settings())) - 1);
}

void DonatePage::retranslate_ui()
{
    _title->setText(tr_key(QStringLiteral("donate_title")));
    const QString intro_compact = tr_key(QStringLiteral("donate_intro_compact"));
    // The short introduction is used only if it is translated and not blank; otherwise the long
    // one stands in.
    const bool use_compact_intro =
        intro_compact != QLatin1String("donate_intro_compact") && !text::strip(intro_compact).isEmpty();
    _description->setText(use_compact_intro ? intro_compact : tr_key(QStringLiteral("donate_intro")));
    const QString donate_text = tr_key(QStringLiteral("donate_primary_action"));
    _donate_button->setText(donate_text);
    _donate_button->setToolTip(donate_text);
    const QString coffee_text = tr_key(QStringLiteral("donate_coffee_action"));
    _coffee_button->setText(coffee_text);
    _coffee_button->setToolTip(coffee_text);
    _supporters_title->setText(tr_key(QStringLiteral("supporters")));
    _impact_title->setText(tr_key(QStringLiteral("donate_impact_title")));
    _impact_body->setText(tr_key(QStringLiteral("donate_impact_body")));
    _refresh_supporters_body();
    // Put off until the layout has taken in the new button texts. The flag merges several calls
    // into one reflow and is cleared first, so a call made during the reflow can schedule another.
    if (!_reflow_scheduled) {
        _reflow_scheduled = true;
        QTimer::singleShot(0, this, [this] {
            _reflow_scheduled = false;
            _reflow_action_buttons();
        });
    }
    _schedule_fit();
}

void DonatePage::_apply_layout_mode(int width)
{
    // The limits differ by current state so that the page does not flip back and forth around one
    // width. At 850 a first layout is stacked, a wide page stays wide because 850 is not below
    // 840, and a stacked page stays stacked until it reaches 880.
    bool compact = false;
    if (!_compact_layout)
        compact = width < _FIRST_COMPACT_BELOW_WIDTH;
    else if (*_compact_layout)
        compact = width < _WIDE_MIN_WIDTH;
    else
        compact = width < _COMPACT_BELOW_WIDTH;
    // An undecided optional equals neither true nor false, so the first decision is always
    // applied.
    if (_compact_layout == compact)
        return;
    _compact_layout = compact;
    _content_layout->setDirection(compact ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    // The buttons are measured against the row's new width right after this.
    _content_layout->invalidate();
    if (QLayout* page_layout = layout())
        page_layout->activate();
}

void DonatePage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The mode is settled first, because the button reflow reads both the mode and the row width
    // that results from it.
    _apply_layout_mode(event->size().width());
    _reflow_action_buttons();
    _schedule_fit();
}

void DonatePage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    _schedule_fit();
}

void DonatePage::_reflow_action_buttons()
{
    bool stacked = _compact_layout.value_or(false);
    const int row_width = _actions->width();
    // A stacked page always stacks its buttons. Otherwise both texts have to fit: widths of 100
    // and 90 need 12 + 138 + 128 = 278, so a row of 278 keeps them side by side and one of 277
    // stacks them. A row without a width yet is not measured.
    if (!stacked && row_width > 0) {
        int needed = _ACTION_SPACING;
        for (const QPushButton* button : {_donate_button, _coffee_button})
            needed += button->fontMetrics().horizontalAdvance(button->text()) + _ACTION_TEXT_PADDING;
        stacked = needed > row_width;
    }
    const QBoxLayout::Direction direction = stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    if (_actions_layout->direction() == direction)
        return;
    _actions_layout->setDirection(direction);
    _actions_layout->invalidate();
    // Stacking raises the row from 44 to 100 pixels, two buttons and the spacing, so the
    // surrounding layout must ask for its size again.
    _actions->updateGeometry();
}

// A burst of resize events ends in a single fit. With the page as the timer's context, nothing
// runs once it has been destroyed.
void DonatePage::_schedule_fit()
{
    if (_fit_scheduled)
        return;
    _fit_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        _fit_scheduled = false;
        _fit_text();
    });
}

void DonatePage::_fit_text()
{
    // Without a width there is nothing to wrap the text against; a later resize or show schedules
    // another try. The flag blocks a nested call while a fit is changing the labels.
    if (_fitting_active || _title->width() <= 0 || _description->width() <= 0)
        return;
    _fitting_active = true;
    const QStringList fallbacks = resolve_locale_font_fallbacks(I18n::instance().current_language());

    const QString title_compact_key = QStringLiteral("donate_title_compact");
    const std::optional<QString> title_compact =
        has_text(title_compact_key) ? std::optional<QString>(tr_key(title_compact_key)) : std::nullopt;
    // The text is looked up again and not read from the label, so the result of an earlier fit
    // never becomes the input of the next.
    fit_wrapped_label_text(_title, tr_key(QStringLiteral("donate_title")), title_compact, 24.0, false, 0.5, false,
                           fallbacks, 30.0);

    const QString intro_compact = tr_key(QStringLiteral("donate_intro_compact"));
    // Makes the same choice as retranslate_ui(); the two must agree, or the label would be fitted
    // for a text other than the one set there.
    const QString intro = has_text(QStringLiteral("donate_intro_compact")) && !text::strip(intro_compact).isEmpty()
        ? intro_compact
        : tr_key(QStringLiteral("donate_intro"));
    fit_wrapped_label_text(_description, intro, std::nullopt, 13.5, true, 0.5, false, fallbacks, 14.0);

    // The inner layout goes first, so that the outer one works with the panel's new height.
    _hero_panel->layout()->activate();
    _content_layout->activate();
    _fitting_active = false;
}

// The address is a constant of the build; the downloaded document supplies names and never a link.
void DonatePage::_open_donate_url()
{
    open_link_for_user(this, QUrl(QString::fromUtf8(app_info::DONATE_URL)));
}

void DonatePage::_open_buy_me_a_coffee_url()
{
    open_link_for_user(this, QUrl(QString::fromUtf8(app_info::BUY_ME_A_COFFEE_URL)));
}

} // namespace velmoran
