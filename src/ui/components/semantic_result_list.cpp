/*
 * Shows semantic search results as cards: it can group passages close together in one text block,
 * keeps the rows' selection, hover and expansion state, and paints texts and buttons. The delegate
 * reads a row from the model and computes one layout that painting, hit testing and row height
 * share. Rows are first placed at estimated heights and measured exactly near the screen; the view
 * then places them again and corrects the scroll bar so the visible rows stay still. Changes that
 * can alter a height must raise the model's revision before signalling, because cached heights are
 * matched against it. Clicks and keys end in activate().
 */
#include "ui/components/semantic_result_list.h"

#include "core/i18n.h"
#include "ui/components/clipboard_writer.h"
#include "util/text.h"

#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace velmoran {

namespace {

const QString LIST_SEPARATOR = QStringLiteral(" \u00B7 ");

// A key that exists but holds an invalid or null variant counts as absent, so a null database
// column and a missing one are treated alike.
bool present(const QVariantMap& map, const QString& key)
{
    const auto it = map.constFind(key);
    return it != map.constEnd() && it->isValid() && !it->isNull();
}

// Reads an integer out of loosely typed data, returning nothing when the value is null, of another
// type (a bool, for example) or unreadable. Callers depend on that to tell "no value" from 0.
std::optional<qint64> variant_int(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // Rejects NaN, infinities and magnitudes beyond 9.0e15. Below that bound a double still
        // holds every whole number exactly and the cast to qint64 is well defined. The fraction is
        // cut towards zero, so 3.9 gives 3 and -3.9 gives -3.
        if (!std::isfinite(number) || std::fabs(number) > 9.0e15)
            return std::nullopt;
        return static_cast<qint64>(std::trunc(number));
    }
    case QMetaType::QString:
        return text::parse_int(value.toString());
    default:
        return std::nullopt;
    }
}

// The fields that put anchored passages in one text block, as the texts they are compared by.
struct BlockKey {
    QString project;
    QString source;
    QString page;
    QString content_type;
    QString section;
    int block = 0;
    bool operator==(const BlockKey&) const = default;
};

// QHash finds this overload by argument lookup. It has to mix only fields that operator==
// compares, or equal keys would land in different places and a block would split into two buckets.
size_t qHash(const BlockKey& key, size_t seed = 0)
{
    return qHashMulti(seed, key.project, key.source, key.page, key.content_type, key.section, key.block);
}

// Falls back from passage_id to row_id and then to an empty string. merge_members appends even the
// empty id, which keeps its lists the same length.
QString member_id(const QVariantMap& record)
{
    const QString passage_id = record.value(QStringLiteral("passage_id")).toString();
    if (!passage_id.isEmpty())
        return passage_id;
    if (present(record, QStringLiteral("row_id")))
        return record.value(QStringLiteral("row_id")).toString();
    return {};
}

// A result with its anchor positions already converted to numbers. `position` is its index in the
// incoming results, which serves as its rank; `offset` and `end` delimit its characters.
struct AnchoredRecord {
    int position = 0;
    QVariantMap record;
    int sentence = 0;
    int offset = 0;
    int end = 0;
};

// Folds a run of passages into one record. The span must not be empty and is expected in text
// order. Fields not overwritten below, such as the title, page and row_id, come from the first
// member by offset, which need not be the best-ranked one.
QVariantMap merge_members(std::span<const AnchoredRecord> members)
{
    QVariantMap merged = members.front().record;
    QStringList ids;
    QStringList texts;
    QVariantList passages;
    QVariantList anchors;
    double best = 0.0;
    bool first = true;
    for (const AnchoredRecord& member : members) {
        ids << member_id(member.record);
        const QString passage = text::strip(member.record.value(QStringLiteral("chunk_text")).toString());
        // Empty passages stay in this list so that passages, anchors and ids line up by index, but
        // they are left out of `texts`, where they would add blank paragraphs to the joined
        // excerpt.
        passages << passage;
        if (!passage.isEmpty())
            texts << passage;
        anchors << QVariant(_anchor_value(member.record));
        const double score = member.record.value(QStringLiteral("rank_score"), 0.0).toDouble();
        // The first score replaces the initial 0.0 instead of being compared with it; otherwise a
        // run whose scores are all negative would be given 0.0.
        best = first ? score : std::max(best, score);
        first = false;
    }
    QVariantList id_list;
    for (const QString& id : ids)
        id_list << id;
    // The members' ids in text order make the card's own id, so "a" and "b" give "group:a|b". The
    // same passages in the same order give the same id again.
    merged.insert(QStringLiteral("passage_id"), QString(QStringLiteral("group:") + ids.join(QLatin1Char('|'))));
    merged.insert(QStringLiteral("chunk_text"), texts.join(QStringLiteral("\n\n")));
    merged.insert(QStringLiteral("member_passage_ids"), id_list);
    merged.insert(QStringLiteral("highlight_anchors"), anchors);
    merged.insert(QStringLiteral("highlight_passages"), passages);
    merged.insert(QStringLiteral("group_member_count"), static_cast<int>(members.size()));
    merged.insert(QStringLiteral("rank_score"), best);
    return merged;
}

// Maps a content type to a translation key by exact, case-sensitive comparison. An unknown or
// empty type is labelled as PDF text.
QString type_key(const QString& content_type)
{
    if (content_type == QLatin1String("ocr_text"))
        return QStringLiteral("semantic_type_ocr_text");
    if (content_type == QLatin1String("highlight"))
        return QStringLiteral("semantic_type_highlight");
    if (content_type == QLatin1String("note") || content_type == QLatin1String("pdf_note"))
        return QStringLiteral("semantic_type_note");
    if (content_type == QLatin1String("project_note"))
        return QStringLiteral("semantic_type_project_note");
    return QStringLiteral("semantic_type_pdf_text");
}

// The evidence tier outranks the match type: a record with tier "related" and match type "keyword"
// is labelled related. Both are stripped and lower-cased first, and anything unrecognised is
// labelled semantic.
QString match_key(const QVariantMap& result)
{
    const QString tier = text::strip(result.value(QStringLiteral("evidence_tier")).toString()).toLower();
    if (tier == QLatin1String("related") || tier == QLatin1String("semantic_related")
        || tier == QLatin1String("semantic-related"))
        return QStringLiteral("semantic_match_related");
    const QString match = text::strip(result.value(QStringLiteral("match_type")).toString()).toLower();
    if (match == QLatin1String("keyword"))
        return QStringLiteral("semantic_match_keyword");
    if (match == QLatin1String("hybrid"))
        return QStringLiteral("semantic_match_hybrid");
    if (match == QLatin1String("related"))
        return QStringLiteral("semantic_match_related");
    return QStringLiteral("semantic_match_semantic");
}

// Bounds for the wrapper's caches. A cache found above its limit is emptied whole rather than
// trimmed entry by entry. The word limit applies to each font separately, and SHORT_TEXT_LENGTH
// counts UTF-16 units.
constexpr int WORD_CACHE_LIMIT = 200000;
constexpr int SHORT_TEXT_LENGTH = 160;
constexpr int SHORT_TEXT_CACHE_LIMIT = 20000;

// Qt's own breaking at a width, for texts with a word wider than the line (such as scripts that
// do not separate words by blanks).
QList<std::pair<int, int>> qt_line_breaks(const QFont& font, int width, const QString& text)
{
    QList<std::pair<int, int>> lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before the range is read, because setting it is what breaks the
        // line; the next createLine() then continues from where this one ended.
        line.setLineWidth(width);
        int start = line.textStart();
        int length = line.textLength();
        // Trailing blanks are cut so the ranges have the same form as those from the word-by-word
        // path. A line of blanks ends up with length 0, which draw_lines steps over without
        // drawing.
        while (length > 0 && (text.at(start + length - 1) == QLatin1Char('\n') || text.at(start + length - 1).isSpace()))
            --length;
        lines.append({start, length});
    }
    layout.endLayout();
    return lines;
}

// The painter must already carry the font the text was wrapped with, since the ranges were
// computed from its widths. `wrapped` holds start and length pairs into this same `text`.
void draw_lines(QPainter* painter, const QRect& box, const QString& text, const SemanticWrappedText& wrapped)
{
    const QFontMetrics metrics(painter->font());
    qreal baseline = box.top() + metrics.ascent();
    for (const auto& [start, length] : wrapped.lines) {
        if (length > 0)
            painter->drawText(QPointF(box.left(), baseline), text.mid(start, length));
        // Advances for empty lines too, so blank paragraphs keep their space. Using lineSpacing()
        // here matches the height computed in _SemanticTextWrapper::wrap; another step would make
        // the text outgrow its box.
        baseline += metrics.lineSpacing();
    }
}

// Where the buttons go and how many stand side by side: in a rail beside the text, in two columns
// below it, or in one column below it.
enum class CardMode { Wide, Standard, Narrow };

struct CardColumns {
    CardMode mode = CardMode::Narrow;
    int card_width = 0;
    int content = 1;
};

// The card's mode and the width of its text column at a row width.
CardColumns card_columns(int width, bool selection_mode)
{
    using Delegate = _SemanticResultDelegate;
    CardColumns columns;
    // Rows narrower than 260 are laid out as if they were 260 wide. A row of 700 gives a card of
    // 688 (wide), 500 gives 488 (standard) and 400 gives 388 (narrow).
    columns.card_width = std::max(260, width) - 12;
    columns.mode = columns.card_width >= 620   ? CardMode::Wide
                   : columns.card_width >= 420 ? CardMode::Standard
                                               : CardMode::Narrow;
    // The text column is what remains after the padding on both sides and, in selection mode, the
    // check box column. Wide cards also give up the button rail and a 12 pixel gap, so switching
    // selection mode can change the wrapping and thereby the row height.
    int content = columns.card_width - 2 * Delegate::_INNER - (selection_mode ? Delegate::_SELECTION_COLUMN : 0);
    if (columns.mode == CardMode::Wide)
        content -= Delegate::_RAIL_WIDTH + 12;
    // Keeps the width positive for the wrapping and estimating code that takes it as a line width.
    columns.content = std::max(1, content);
    return columns;
}

// Title, meta line and excerpt with their gaps make `content_height`; the actions stand in a rail
// beside them (wide), in two columns below (standard) or in one column below (narrow).
int row_height_for(CardMode mode, int content_height, int action_count)
{
    using Delegate = _SemanticResultDelegate;
    // Two buttons share a row in standard mode, rounded up: three actions take (3 + 1) / 2 = 2
    // rows. The other modes give each action its own row.
    const int action_rows = mode == CardMode::Standard ? (action_count + 1) / 2 : action_count;
    // There is one gap fewer than there are rows; the check for zero rows avoids a negative gap.
    const int actions_height =
        action_rows > 0 ? Delegate::_ACTION_HEIGHT * action_rows + Delegate::_ACTION_GAP * (action_rows - 1) : 0;
    // Beside each other, the taller part decides; stacked, both count. The gap of 10 is repeated
    // where _layout_for places the buttons, and the two must stay equal or the buttons would leave
    // the card.
    const int body = mode == CardMode::Wide ? std::max(content_height, actions_height)
                                            : content_height + 10 + actions_height;
    return body + 2 * Delegate::_INNER + 2 * Delegate::_OUTER;
}

// Lines a text takes when its characters are `advance` wide on average: each paragraph at least one.
int estimated_lines(QStringView text, qreal advance, int width)
{
    // Breaking at word boundaries leaves part of each line empty.
    const qreal per_line = std::max<qreal>(1.0, width * 0.92 / std::max<qreal>(advance, 0.1));
    int lines = 0;
    qsizetype start = 0;
    // The comparison includes text.size() so that an empty text counts as one line and a trailing
    // newline adds one: "a\n" gives 2. The loop in _SemanticTextWrapper::wrap counts paragraphs
    // the same way.
    while (start <= text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        lines += std::max(1, int(std::ceil(qreal(end - start) / per_line)));
        start = end + 1;
    }
    return lines;
}

// Mean width of a character over an ordinary English sentence, which mixes letters and blanks in a
// natural proportion. It is used for the height estimates, not for wrapping.
qreal average_advance(const QFont& font)
{
    static const QString sample = QStringLiteral("Sediment carried by the river settles where the flow slows, "
                                                 "building levees, bars and a delta over many seasons.");
    return QFontMetricsF(font).horizontalAdvance(sample) / sample.size();
}

} // namespace

// ---- Module functions ------------------------------------------------------------------------------

QVariantMap _anchor_value(const QVariantMap& result)
{
    // The first key with a non-empty map wins, so an empty passage_anchor still lets anchor be
    // used. A hash is accepted as well and copied into a map, which gives callers one type to
    // read.
    for (const QString& key : {QStringLiteral("passage_anchor"), QStringLiteral("anchor")}) {
        const QVariant value = result.value(key);
        if (value.typeId() == QMetaType::QVariantMap) {
            QVariantMap map = value.toMap();
            if (!map.isEmpty())
                return map;
        } else if (value.typeId() == QMetaType::QVariantHash) {
            const QVariantHash hash = value.toHash();
            if (!hash.isEmpty()) {
                QVariantMap map;
                for (auto it = hash.begin(); it != hash.end(); ++it)
                    map.insert(it.key(), it.value());
                return map;
            }
        }
    }
    return {};
}

// The range is checked before narrowing, because a wrapped number would look like a genuine
// position. Missing, unreadable and out-of-range values all come back as nothing.
std::optional<int> _optional_anchor_int(const QVariantMap& anchor, const QString& key)
{
    const std::optional<qint64> value = variant_int(anchor.value(key));
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*value);
}

// Missing texts become empty strings, while missing numbers stay unset, so 0 remains usable as a
// real index or offset.
PassageAnchor _passage_anchor_value(const QVariantMap& anchor)
{
    PassageAnchor value;
    value.normalized_text = anchor.value(QStringLiteral("normalized_text")).toString();
    value.previous_context = anchor.value(QStringLiteral("previous_context")).toString();
    value.next_context = anchor.value(QStringLiteral("next_context")).toString();
    value.block_id = _optional_anchor_int(anchor, QStringLiteral("block_id"));
    value.sentence_index = _optional_anchor_int(anchor, QStringLiteral("sentence_index"));
    value.character_offset = _optional_anchor_int(anchor, QStringLiteral("character_offset"));
    value.character_end = _optional_anchor_int(anchor, QStringLiteral("character_end"));
    return value;
}

// Joins neighbouring passages of a block into one card in three steps: sort the records into
// buckets by block, cut each bucket into runs by distance, and emit the cards in the order of the
// original results. Records without complete positions pass through unmerged.
QVariantList _group_nearby_semantic_results(const QVariantList& results)
{
    // The card that starts at a position of the results: a record standing alone (no bucket), or a
    // run of a bucket's sorted members; a count of 0 for a member merged into an earlier card.
    struct Card {
        int bucket = -1;
        int first = 0;
        int count = 0;
    };
    const qsizetype size = results.size();
    // One slot for each input position. A slot left at count 0 afterwards belongs to a record that
    // was absorbed into a card standing elsewhere.
    std::vector<Card> cards(size_t(size), Card{});
    std::vector<std::vector<AnchoredRecord>> buckets;
    QHash<BlockKey, int> bucket_of;
    for (int position = 0; position < size; ++position) {
        const QVariantMap record = results.at(position).toMap();
        // Only the four positions decide; the anchor's texts are not read here.
        const QVariantMap anchor_map = _anchor_value(record);
        const std::optional<int> block = _optional_anchor_int(anchor_map, QStringLiteral("block_id"));
        const std::optional<int> sentence = _optional_anchor_int(anchor_map, QStringLiteral("sentence_index"));
        const std::optional<int> offset = _optional_anchor_int(anchor_map, QStringLiteral("character_offset"));
        const std::optional<int> end = _optional_anchor_int(anchor_map, QStringLiteral("character_end"));
        // All four numbers are needed to measure distances, so a record lacking one of them keeps
        // its own card at its own place.
        if (!block || !sentence || !offset || !end) {
            cards[size_t(position)] = {-1, position, 1};
            continue;
        }
        // Fields are compared as text, so a page stored as the number 3 matches one stored as "3".
        // Absent fields become empty strings, which lets two records that both lack a section
        // share a bucket.
        BlockKey key{record.value(QStringLiteral("project_id")).toString(),
                     record.value(QStringLiteral("source_id")).toString(),
                     record.value(QStringLiteral("page_number")).toString(),
                     record.value(QStringLiteral("content_type")).toString(),
                     record.value(QStringLiteral("section_title")).toString(),
                     *block};
        auto known = bucket_of.constFind(key);
        if (known == bucket_of.constEnd()) {
            // The new bucket's index is the vector's size before it grows, so the insertion into
            // the hash has to come before emplace_back().
            known = bucket_of.insert(std::move(key), int(buckets.size()));
            buckets.emplace_back();
        }
        buckets[size_t(*known)].push_back({position, record, *sentence, *offset, *end});
    }
    for (size_t bucket = 0; bucket < buckets.size(); ++bucket) {
        std::vector<AnchoredRecord>& members = buckets[bucket];
        // Positions are distinct, so this order is total.
        std::sort(members.begin(), members.end(), [](const AnchoredRecord& a, const AnchoredRecord& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.position < b.position;
        });
        int run_start = 0;
        // A bucket is created together with its first member, so front() exists here.
        int run_position = members.front().position;
        // Files the run under the smallest input position among its members, which may differ from
        // the position of its first member in text order.
        const auto close_run = [&](int run_end) {
            cards[size_t(run_position)] = {int(bucket), run_start, run_end - run_start};
        };
        for (int i = 1; i < int(members.size()); ++i) {
            const AnchoredRecord& last = members[size_t(i - 1)];
            const AnchoredRecord& record = members[size_t(i)];
            // Widened to 64 bits because the difference of two extreme int values would overflow.
            const qint64 sentence_gap = qint64(record.sentence) - last.sentence;
            const qint64 character_gap = qint64(record.offset) - last.end;
            // A record joins when it is 1 to 4 sentences further on and starts between 32
            // characters before and 600 after the previous end. After sentence 3 ending at 200, a
            // record at sentence 5 and offset 230 has gaps of 2 and 30 and joins. The comparison
            // is with the direct neighbour, so a long run may span far more than 4 sentences. A
            // repeat of the same sentence has gap 0 and starts a new run.
            if (sentence_gap >= 1 && sentence_gap <= 4 && character_gap >= -32 && character_gap <= 600) {
                run_position = std::min(run_position, record.position);
                continue;
            }
            close_run(i);
            run_start = i;
            run_position = record.position;
        }
        // The loop closes a run when the next one begins, so the last run of the bucket is closed
        // here.
        close_run(int(members.size()));
    }
    // A card stands where its best-ranked (earliest) member stood.
    QVariantList output;
    // Merging can only lower the number of cards, so the input size is an upper bound.
    output.reserve(size);
    for (qsizetype position = 0; position < size; ++position) {
        const Card& card = cards[size_t(position)];
        if (card.count == 0)
            continue;
        if (card.bucket < 0) {
            output << QVariant(results.at(position).toMap());
            continue;
        }
        // Points straight into the bucket's storage, which is sound because the buckets are no
        // longer changed at this stage.
        const std::span<const AnchoredRecord> members(buckets[size_t(card.bucket)].data() + card.first,
                                                      size_t(card.count));
        // A run of one is passed on as it came, without the group fields, so a reader cannot count
        // on group_member_count being present. For a larger run, records at positions 0 and 2 with
        // offsets 900 and 400 would appear at position 0 with the text of position 2 first.
        output << QVariant(members.size() == 1 ? members.front().record : merge_members(members));
    }
    return output;
}

// Builds the line under the title: project, type, page and match kind. The project is left out
// when blank; the other three parts are always there.
QString _semantic_result_meta(const QVariantMap& result, const I18n& i18n)
{
    QStringList parts;
    const QString project = text::strip(result.value(QStringLiteral("project_name")).toString());
    if (!project.isEmpty())
        parts << project;
    parts << i18n.t(type_key(result.value(QStringLiteral("content_type")).toString()));
    const std::optional<qint64> page = variant_int(result.value(QStringLiteral("page_number")));
    if (page) {
        const QString pattern = i18n.t(QStringLiteral("semantic_page_label"));
        // Stored page numbers start at 0 and are shown from 1, so page_number 0 reads as page 1.
        // If the translated pattern cannot be filled in, the bare pattern is shown instead of
        // nothing.
        parts << text::format_named(pattern, {{QStringLiteral("page"), QString::number(*page + 1)}}).value_or(pattern);
    } else {
        parts << i18n.t(QStringLiteral("semantic_no_page"));
    }
    parts << i18n.t(match_key(result));
    return parts.join(LIST_SEPARATOR);
}

// Decides whether a result can be opened at a page. It asks just that both fields are non-null;
// page number 0 counts as a page.
bool _semantic_result_has_page(const QVariantMap& result)
{
    return present(result, QStringLiteral("source_id")) && present(result, QStringLiteral("page_number"));
}

bool _semantic_result_is_note(const QVariantMap& result)
{
    const QString type = result.value(QStringLiteral("content_type")).toString();
    return type == QLatin1String("note") || type == QLatin1String("pdf_note") || type == QLatin1String("project_note");
}

// An empty or missing title is replaced by a translated placeholder, so a card has a title line to
// show.
QString _semantic_result_title(const QVariantMap& result, const I18n& i18n)
{
    const QString title = result.value(QStringLiteral("source_title")).toString();
    return title.isEmpty() ? i18n.t(QStringLiteral("untitled_source")) : title;
}

// ---- Model -----------------------------------------------------------------------------------------

_SemanticResultListModel::_SemanticResultListModel(const I18n& i18n, SemanticResultKeyFunction key_function,
                                                   QObject* parent)
    : QAbstractListModel(parent), _i18n(i18n), _key_function(std::move(key_function))
{
}

// The list is flat: a valid parent is one of its rows, and rows have no children.
int _SemanticResultListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant _SemanticResultListModel::data(const QModelIndex& index, int role) const
{
    // An index of another model could carry a row number that happens to be valid here, so the
    // model is compared as well.
    if (!index.isValid() || index.model() != this || !_valid(index.row()))
        return {};
    const SemanticResultRowState& row = _rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case ResultRole:
        return row.result;
    case SelectedRole:
        return row.selected;
    case ExpandedRole:
        return row.expanded;
    case ExpandedTextRole:
        return row.expanded_text;
    case SelectionModeRole:
        return _selection_mode;
    case Qt::AccessibleTextRole:
        // Screen readers get title, meta line and the excerpt as currently shown, including
        // expanded context, since the card itself is painted and holds no child widgets.
        return QStringList{_semantic_result_title(row.result, _i18n), _semantic_result_meta(row.result, _i18n),
                           excerpt(index.row())}
            .join(QLatin1Char('\n'));
    default:
        return {};
    }
}

Qt::ItemFlags _SemanticResultListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid() || !_valid(index.row()))
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// Returns a pointer into the row list, or null for a bad row. It must not be kept across
// set_results() or clear(), which replace or empty that list.
const SemanticResultRowState* _SemanticResultListModel::state(int row) const
{
    return _valid(row) ? &_rows.at(row) : nullptr;
}

// Gives -1 for an unknown key; the view uses this to find the row that was at the top after the
// results were replaced.
int _SemanticResultListModel::row_for_key(const SemanticResultKey& key) const
{
    return _row_by_key.value(key, -1);
}

std::optional<QVariantMap> _SemanticResultListModel::result_at(int row) const
{
    if (!_valid(row))
        return std::nullopt;
    return _rows.at(row).result;
}

// Replaces all rows but carries selection and expansion over by key. `selected_keys` only adds to
// the selection: a row that was selected before stays selected even if its key is not in the set.
// With `select_new`, rows not shown before start out selected.
void _SemanticResultListModel::set_results(const QVariantList& results, const QSet<SemanticResultKey>& selected_keys,
                                           bool select_new)
{
    // A copy of the old rows, taken before they are replaced below. If two old rows share a key,
    // the later one supplies the state.
    QHash<SemanticResultKey, SemanticResultRowState> previous;
    previous.reserve(_rows.size());
    for (const SemanticResultRowState& row : std::as_const(_rows))
        previous.insert(row.key, row);
    beginResetModel();
    QList<SemanticResultRowState> rows;
    rows.reserve(results.size());
    for (const QVariant& value : results) {
        SemanticResultRowState row;
        row.result = value.toMap();
        row.key = _key_function(row.result);
        const auto before = previous.constFind(row.key);
        const bool shown_before = before != previous.constEnd();
        row.selected = selected_keys.contains(row.key) || (shown_before && before->selected)
                       || (select_new && !shown_before);
        // Hover, press and hit regions are not carried over: the card may stand elsewhere or have
        // other buttons now. The regions are filled again by the next paint or mouse event.
        if (shown_before) {
            row.expanded = before->expanded;
            row.expanded_text = before->expanded_text;
        }
        rows.append(std::move(row));
    }
    _rows = std::move(rows);
    _hover_row = -1;
    _pressed_row = -1;
    _row_by_key.clear();
    _row_by_key.reserve(_rows.size());
    // With duplicate keys the last row wins, so row_for_key() then finds that one.
    for (int i = 0; i < _rows.size(); ++i)
        _row_by_key.insert(_rows.at(i).key, i);
    // Raised before endResetModel(), because views react to the reset at once and must not match
    // the new rows against heights cached for the old ones.
    ++_revision;
    endResetModel();
    Q_EMIT selection_changed();
}

// An already empty model returns early and emits no reset and no selection_changed.
void _SemanticResultListModel::clear()
{
    if (_rows.isEmpty())
        return;
    beginResetModel();
    _rows.clear();
    _row_by_key.clear();
    _hover_row = -1;
    _pressed_row = -1;
    ++_revision;
    endResetModel();
    Q_EMIT selection_changed();
}

// For when the displayed texts change while the rows stay the same. Other texts can wrap to other
// heights, so the revision goes up before the views are told.
void _SemanticResultListModel::refresh_text()
{
    ++_revision;
    _all_changed();
}

// An empty role list is Qt's way of saying that any role may have changed.
void _SemanticResultListModel::_changed(int row, const QList<int>& roles)
{
    const QModelIndex at = index(row);
    Q_EMIT dataChanged(at, at, roles);
}

void _SemanticResultListModel::_all_changed(const QList<int>& roles)
{
    // Without rows the last index would be row -1, which is not a valid index to announce.
    if (_rows.isEmpty())
        return;
    Q_EMIT dataChanged(index(0), index(static_cast<int>(_rows.size()) - 1), roles);
}

void _SemanticResultListModel::set_selection_mode(bool enabled)
{
    if (enabled == _selection_mode)
        return;
    _selection_mode = enabled;
    // The check box column narrows the text, so the cached heights no longer hold.
    ++_revision;
    _all_changed({SelectionModeRole});
}

bool _SemanticResultListModel::is_selected(int row) const
{
    return _valid(row) && _rows.at(row).selected;
}

void _SemanticResultListModel::set_selected(int row, bool selected)
{
    if (!_valid(row) || _rows.at(row).selected == selected)
        return;
    // Selection changes colours and not sizes, so the revision stays as it is and no row is
    // measured again.
    _rows[row].selected = selected;
    _changed(row, {SelectedRole});
    Q_EMIT selection_changed();
}

// Changes all rows first and then signals once, so listeners do not run for each row. Nothing is
// emitted if every row already had the wanted state.
void _SemanticResultListModel::set_all_selected(bool selected)
{
    bool any = false;
    for (SemanticResultRowState& row : _rows) {
        if (row.selected != selected) {
            row.selected = selected;
            any = true;
        }
    }
    if (!any)
        return;
    _all_changed({SelectedRole});
    Q_EMIT selection_changed();
}

QVariantList _SemanticResultListModel::selected_results() const
{
    QVariantList selected;
    for (const SemanticResultRowState& row : _rows)
        if (row.selected)
            selected << QVariant(row.result);
    return selected;
}

bool _SemanticResultListModel::is_expanded(int row) const
{
    return _valid(row) && _rows.at(row).expanded;
}

// Supplies the text for an expanded card. Blank text still marks the row as expanded, which
// switches the button to collapsing, but excerpt() then goes on showing the original passage.
void _SemanticResultListModel::set_expanded_context(int row, const QString& value)
{
    if (!_valid(row))
        return;
    _rows[row].expanded = true;
    _rows[row].expanded_text = text::strip(value);
    // The longer or shorter excerpt gives the card another height, so this has to precede the
    // signal.
    ++_revision;
    _changed(row, {ExpandedRole, ExpandedTextRole});
}

// The expanded text stays stored but is no longer shown, since excerpt() looks at the flag first.
// Expanding again through activate() asks for the context anew.
void _SemanticResultListModel::collapse_context(int row)
{
    if (!_valid(row) || !_rows.at(row).expanded)
        return;
    _rows[row].expanded = false;
    ++_revision;
    _changed(row, {ExpandedRole});
}

QString _SemanticResultListModel::excerpt(int row) const
{
    if (!_valid(row))
        return {};
    const SemanticResultRowState& state = _rows.at(row);
    if (state.expanded && !state.expanded_text.isEmpty())
        return state.expanded_text;
    return state.result.value(QStringLiteral("chunk_text")).toString();
}

// Emits no signal on purpose: paint() calls this, and a dataChanged from there would request the
// next paint without end.
void _SemanticResultListModel::remember_hit_regions(int row, const QList<std::pair<QString, QRect>>& regions)
{
    if (_valid(row))
        _rows[row].action_hit_rects = regions;
}

bool _SemanticResultListModel::has_hit_regions(int row) const
{
    return _valid(row) && !_rows.at(row).action_hit_rects.isEmpty();
}

// `point` is relative to the row's top left corner, like the stored rectangles. The first match in
// list order wins, and an empty string means no button was hit.
QString _SemanticResultListModel::action_at(int row, const QPoint& point) const
{
    if (!_valid(row))
        return {};
    for (const auto& [name, rect] : _rows.at(row).action_hit_rects)
        if (rect.contains(point))
            return name;
    return {};
}

// An unset optional leaves that half of the state alone, while a set but empty string clears it.
// At most one row is remembered as hovered and one as pressed.
void _SemanticResultListModel::set_pointer_action(int row, const std::optional<QString>& hover,
                                                  const std::optional<QString>& pressed)
{
    if (!_valid(row))
        return;
    if (hover) {
        // Moving straight from one card to another brings no separate leave event for the first,
        // so its highlight is removed here.
        if (_hover_row != row && _valid(_hover_row) && !_rows.at(_hover_row).hover_action.isEmpty()) {
            _rows[_hover_row].hover_action.clear();
            _changed(_hover_row);
        }
        // Compared before the assignment, so that moving the pointer within one button causes no
        // repaint.
        const bool changed = _rows.at(row).hover_action != *hover;
        _rows[row].hover_action = *hover;
        _hover_row = hover->isEmpty() ? -1 : row;
        if (changed)
            _changed(row);
    }
    if (pressed) {
        // The same hand-over as for hover: a press or release on another row also ends a press
        // still pending on the earlier one.
        if (_pressed_row != row && _valid(_pressed_row) && !_rows.at(_pressed_row).pressed_action.isEmpty()) {
            _rows[_pressed_row].pressed_action.clear();
            _changed(_pressed_row);
        }
        const bool changed = _rows.at(row).pressed_action != *pressed;
        _rows[row].pressed_action = *pressed;
        _pressed_row = pressed->isEmpty() ? -1 : row;
        if (changed)
            _changed(row);
    }
}

void _SemanticResultListModel::clear_hover()
{
    // Passes an empty name, not an unset one, so the hover is really cleared; the pressed state is
    // left untouched.
    if (_valid(_hover_row))
        set_pointer_action(_hover_row, QString(), std::nullopt);
    _hover_row = -1;
}

// Carries out a button by its name, for mouse and keyboard alike. Selecting, copying and
// collapsing happen here; the rest is emitted as requests. Unknown names do nothing.
void _SemanticResultListModel::activate(int row, const QString& action)
{
    if (!_valid(row))
        return;
    // Held as its own copy because a slot connected to one of these signals may replace the rows
    // while the record is still in use.
    const QVariantMap record = _rows.at(row).result;
    if (action == QLatin1String("select")) {
        set_selected(row, !_rows.at(row).selected);
    } else if (action == QLatin1String("open")) {
        Q_EMIT open_requested(record);
    } else if (action == QLatin1String("open_note")) {
        Q_EMIT open_note_requested(record);
    } else if (action == QLatin1String("copy")) {
        // Copies the passage itself, even while the card shows expanded context.
        write_clipboard(record.value(QStringLiteral("chunk_text")).toString());
    } else if (action == QLatin1String("context")) {
        // Expanding only sends a request: the card stays as it is until set_expanded_context() is
        // called with the text. A missing or unreadable row_id is sent as 0.
        if (_rows.at(row).expanded)
            collapse_context(row);
        else
            Q_EMIT context_requested(row, variant_int(record.value(QStringLiteral("row_id"))).value_or(0));
    } else if (action == QLatin1String("filter")) {
        const std::optional<qint64> source = variant_int(record.value(QStringLiteral("source_id")));
        if (source)
            Q_EMIT filter_requested(*source, record.value(QStringLiteral("source_title")).toString());
    }
}

// Lists a card's buttons in display order. Copy and context are always present, so the count runs
// from 2 to 4: a result with source and page gets open, copy, context and filter. Opening a page
// takes precedence over opening a note.
QList<SemanticResultAction> _SemanticResultListModel::actions_for(const QVariantMap& result, bool expanded)
{
    QList<SemanticResultAction> actions;
    if (_semantic_result_has_page(result))
        actions.append({QStringLiteral("open"), QStringLiteral("semantic_open_pdf"), true});
    else if (_semantic_result_is_note(result))
        actions.append({QStringLiteral("open_note"), QStringLiteral("semantic_open_note"), true});
    actions.append({QStringLiteral("copy"), QStringLiteral("semantic_copy_passage"), false});
    actions.append({QStringLiteral("context"),
                    expanded ? QStringLiteral("semantic_collapse_context") : QStringLiteral("semantic_expand_context"),
                    false});
    if (present(result, QStringLiteral("source_id")))
        actions.append({QStringLiteral("filter"), QStringLiteral("semantic_filter_source"), false});
    return actions;
}

QList<SemanticResultAction> _SemanticResultListModel::actions(int row) const
{
    if (!_valid(row))
        return {};
    return actions_for(_rows.at(row).result, _rows.at(row).expanded);
}

// ---- Text wrapping ---------------------------------------------------------------------------------

QHash<QString, QHash<QString, qreal>>& _SemanticTextWrapper::_widths()
{
    // Word widths by font key, shared by all wrappers for the life of the program. No lock guards
    // the table, so wrapping has to stay on one thread.
    static QHash<QString, QHash<QString, qreal>> widths;
    return widths;
}

// Breaks text greedily at blanks, summing cached word widths instead of shaping whole paragraphs,
// and returns ranges into `text` plus the total height. `font_key` must belong to `font`, or
// widths of another font would be used.
SemanticWrappedText _SemanticTextWrapper::wrap(const QFont& font, const QString& font_key, int width,
                                               const QString& text)
{
    QString short_key;
    if (text.size() <= SHORT_TEXT_LENGTH) {
        // The separator character keeps the parts of the key apart; without it, width 12 with text
        // "3" and width 1 with text "23" would share an entry. For longer texts the key stays
        // empty, which marks them as not cached.
        short_key = font_key + QChar(0x1F) + QString::number(width) + QChar(0x1F) + text;
        const auto known = _short_texts.constFind(short_key);
        if (known != _short_texts.constEnd())
            return *known;
        if (_short_texts.size() > SHORT_TEXT_CACHE_LIMIT)
            _short_texts.clear();
    }
    SemanticWrappedText wrapped;
    const QFontMetricsF metrics(font);
    // This reference stays valid for the whole call because nothing below adds another font to the
    // outer table.
    QHash<QString, qreal>& widths = _widths()[font_key];
    if (widths.size() > WORD_CACHE_LIMIT)
        widths.clear();
    const auto word_width = [&](int start, int length) {
        const QString word = text.mid(start, length);
        auto it = widths.constFind(word);
        if (it == widths.constEnd())
            it = widths.insert(word, metrics.horizontalAdvance(word));
        return *it;
    };
    const qreal space = metrics.horizontalAdvance(QLatin1Char(' '));
    const qsizetype size = text.size();
    bool too_wide = false;
    qsizetype paragraph = 0;
    // Runs once more when the text ends in a newline, and once for an empty text, so both get
    // their empty line.
    while (paragraph <= size && !too_wide) {
        qsizetype paragraph_end = text.indexOf(QLatin1Char('\n'), paragraph);
        if (paragraph_end < 0)
            paragraph_end = size;
        // -1 means that no word has been placed in this paragraph yet.
        int line_start = -1;
        int line_end = 0;
        qreal line_width = 0.0;
        qsizetype at = paragraph;
        while (at < paragraph_end) {
            if (text.at(at).isSpace()) {
                ++at;
                continue;
            }
            qsizetype word_end = at;
            while (word_end < paragraph_end && !text.at(word_end).isSpace())
                ++word_end;
            const qreal advance = word_width(int(at), int(word_end - at));
            // A word that does not fit on a line of its own cannot be handled by breaking at
            // blanks. The loop stops, and the whole text is broken by Qt below.
            if (advance > width) {
                too_wide = true;
                break;
            }
            if (line_start < 0) {
                line_start = int(at);
                line_width = advance;
            } else if (line_width + space + advance <= width) {
                line_width += space + advance;
            } else {
                wrapped.lines.append({line_start, line_end - line_start});
                line_start = int(at);
                line_width = advance;
            }
            // Set to the end of the last placed word, which leaves the blanks at a line break out
            // of the range.
            line_end = int(word_end);
            at = word_end;
        }
        // A paragraph without words becomes a line of length 0, which takes up height but draws
        // nothing.
        if (line_start < 0)
            wrapped.lines.append({int(paragraph), 0});
        else
            wrapped.lines.append({line_start, line_end - line_start});
        paragraph = paragraph_end + 1;
    }
    // Overwrites the lines collected before the wide word was met, since the two ways of breaking
    // are not mixed within a text.
    if (too_wide)
        wrapped.lines = qt_line_breaks(font, width, text);
    if (wrapped.lines.isEmpty())
        wrapped.lines.append({0, 0});
    const QFontMetrics whole(font);
    // The first line counts its full height and each further one a line spacing: height 16,
    // spacing 18 and 3 lines give 16 + 2 * 18 = 52.
    wrapped.height = whole.height() + int(wrapped.lines.size() - 1) * whole.lineSpacing();
    if (!short_key.isEmpty())
        _short_texts.insert(short_key, wrapped);
    return wrapped;
}

// ---- Delegate --------------------------------------------------------------------------------------

_SemanticResultDelegate::_SemanticResultDelegate(QAbstractItemView* view, const I18n& i18n)
    : QStyledItemDelegate(view), _view(view), _i18n(i18n)
{
}

// Computes everything about one card at a row width: wrapped texts, rectangles, buttons and row
// height. Rectangles are relative to the row's top left corner. Measuring, painting and hit
// testing all go through here, which keeps buttons clickable exactly where they are drawn. An
// invalid row gives a default layout.
SemanticResultCardLayout _SemanticResultDelegate::_layout_for(const _SemanticResultListModel& model, int row,
                                                             int width) const
{
    SemanticResultCardLayout layout;
    const SemanticResultRowState* state = model.state(row);
    if (!state)
        return layout;
    const CardColumns geometry = card_columns(width, model.selection_mode());
    const int card_width = geometry.card_width;
    const int content = geometry.content;
    layout.mode = geometry.mode == CardMode::Wide       ? QStringLiteral("wide")
                  : geometry.mode == CardMode::Standard ? QStringLiteral("standard")
                                                       : QStringLiteral("narrow");
    const bool wide = geometry.mode == CardMode::Wide;
    const int selection = model.selection_mode() ? _SELECTION_COLUMN : 0;

    // paint() sets these same two fonts. Wrapping the bold title with the regular font would
    // underestimate its width and let lines run out of the column.
    QFont title_font = _view->font();
    title_font.setBold(true);
    const QFont body_font = _view->font();
    layout.title_text = _semantic_result_title(state->result, _i18n);
    layout.meta_text = _semantic_result_meta(state->result, _i18n);
    layout.excerpt_text = model.excerpt(row);
    const QString body_key = body_font.key();
    layout.title_lines = _wrapper.wrap(title_font, content, layout.title_text);
    layout.meta_lines = _wrapper.wrap(body_font, body_key, content, layout.meta_text);
    layout.excerpt_lines = _wrapper.wrap(body_font, body_key, content, layout.excerpt_text);
    const int title_height = layout.title_lines.height;
    const int meta_height = layout.meta_lines.height;
    const int excerpt_height = layout.excerpt_lines.height;
    // _estimated_height() builds the same sum with the same gaps; a change here has to be made
    // there too, or the estimates drift from the measured heights.
    const int content_height = title_height + 7 + meta_height + 7 + excerpt_height;

    layout.actions = _SemanticResultListModel::actions_for(state->result, state->expanded);
    const int count = static_cast<int>(layout.actions.size());
    const bool standard = geometry.mode == CardMode::Standard;
    layout.row_height = row_height_for(geometry.mode, content_height, count);

    const int inset = _OUTER + _INNER;
    layout.card = QRect(_OUTER, _OUTER, card_width, layout.row_height - 2 * _OUTER);
    // In selection mode the texts move right by the check box column, the same amount that
    // card_columns() took off their width.
    layout.title = QRect(inset + selection, inset, content, title_height);
    layout.meta = QRect(inset + selection, layout.title.top() + title_height + 6, content, meta_height);
    layout.excerpt = QRect(inset + selection, layout.meta.top() + meta_height + 6, content, excerpt_height);
    layout.check = QRect(inset, inset, _CHECK_SIZE, _CHECK_SIZE);

    if (wide) {
        // The rail is aligned to the card's inner right edge and its buttons start level with the
        // title.
        const int rail_left = _OUTER + card_width - _INNER - _RAIL_WIDTH;
        for (int i = 0; i < count; ++i)
            layout.action_rects << QRect(rail_left, inset + (_ACTION_HEIGHT + _ACTION_GAP) * i, _RAIL_WIDTH,
                                         _ACTION_HEIGHT);
    } else {
        const int columns = standard ? 2 : 1;
        const int inner = card_width - 2 * _INNER;
        const int button_width = standard ? (inner - _ACTION_GAP) / 2 : inner;
        for (int i = 0; i < count; ++i) {
            // Fills the columns row by row: in standard mode the third button (i = 2) lands in
            // column 0 of row 1. With one column, the button index is simply the row.
            const int column = i % columns;
            const int action_row = i / columns;
            layout.action_rects << QRect(inset + column * (button_width + _ACTION_GAP),
                                         inset + content_height + 10 + (_ACTION_HEIGHT + _ACTION_GAP) * action_row,
                                         button_width, _ACTION_HEIGHT);
        }
    }
    for (int i = 0; i < count; ++i)
        layout.hit_regions.append({layout.actions.at(i).name, layout.action_rects.at(i)});
    // The clickable area reaches 7 pixels beyond the drawn box on each side. It is added last, and
    // since action_at() takes the first match, a button wins wherever the two might overlap.
    if (model.selection_mode())
        layout.hit_regions.append({QStringLiteral("select"), layout.check.adjusted(-7, -7, 7, 7)});
    return layout;
}

// Answers in two ways. While the view places rows, an unmeasured row gets a cheap estimate; at
// other times its exact height is computed and kept.
QSize _SemanticResultDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = qobject_cast<const _SemanticResultListModel*>(index.model());
    int width = option.rect.width();
    // A missing or too narrow option rectangle is replaced by the viewport's width, with 260 as
    // the floor that card_columns() uses too.
    if (width < 260)
        width = std::max(260, _view ? _view->viewport()->width() : 0);
    if (!model || !index.isValid() || !model->state(index.row()))
        return {width, 0};
    const int row = index.row();
    _sync_heights(*model, width);
    int height = _heights.measured.at(row);
    if (height == 0 && _estimating) {
        // The reference survives the call to _estimated_height(): its own _sync_heights() finds
        // the same model, width and revision and returns before it could replace the list.
        int& estimate = _heights.laid_out[row];
        if (estimate == 0)
            estimate = _estimated_height(*model, row, width);
        return {width, estimate};
    }
    if (height == 0)
        height = _measured_height(*model, row, width);
    // Written only during placing, so `laid_out` records the heights the view really used, and
    // comparing it with `measured` shows which rows are out of place.
    if (_estimating)
        _heights.laid_out[row] = height;
    return {width, height};
}

// Drops all cached heights as soon as model, width, revision or row count differs. It has to run
// before the lists are indexed, because it also sizes them to the rows.
void _SemanticResultDelegate::_sync_heights(const _SemanticResultListModel& model, int width) const
{
    const int rows = model.rowCount();
    if (_heights.model == &model && _heights.width == width && _heights.revision == model.revision()
        && _heights.measured.size() == rows)
        return;
    _heights.model = &model;
    _heights.width = width;
    _heights.revision = model.revision();
    // Zero stands for "not known yet" in both lists.
    _heights.measured = QList<int>(rows, 0);
    _heights.laid_out = QList<int>(rows, 0);
    // The font figures are taken once for each refill, so estimating thousands of rows needs no
    // font metrics of its own.
    QFont title_font = _view->font();
    title_font.setBold(true);
    const QFontMetrics title_metrics(title_font);
    const QFontMetrics body_metrics(_view->font());
    _heights.fonts = {average_advance(title_font), average_advance(_view->font()), title_metrics.height(),
                      title_metrics.lineSpacing(), body_metrics.height(), body_metrics.lineSpacing()};
}

// Runs the full layout the first time and returns the stored height afterwards. The cache must
// already be synchronised for this model and width.
int _SemanticResultDelegate::_measured_height(const _SemanticResultListModel& model, int row, int width) const
{
    int& height = _heights.measured[row];
    if (height == 0)
        height = _layout_for(model, row, width).row_height;
    return height;
}

// Predicts the height from text lengths and average character width without wrapping anything.
// Modes, gaps and button rows are the same as in the exact layout, so the error lies in the
// guessed line counts.
int _SemanticResultDelegate::_estimated_height(const _SemanticResultListModel& model, int row, int width) const
{
    const SemanticResultRowState* state = model.state(row);
    if (!state)
        return 0;
    _sync_heights(model, width);
    const CardColumns columns = card_columns(width, model.selection_mode());
    const RowHeights::Fonts& fonts = _heights.fonts;
    const int title_lines =
        estimated_lines(_semantic_result_title(state->result, _i18n), fonts.title_advance, columns.content);
    // The meta line is a few short words: one line but on the narrowest cards.
    const int meta_lines = columns.content < 300 ? 2 : 1;
    const int excerpt_lines = estimated_lines(model.excerpt(row), fonts.body_advance, columns.content);
    const int content_height = fonts.title_height + (title_lines - 1) * fonts.title_spacing + 7 + fonts.body_height
                               + (meta_lines - 1) * fonts.body_spacing + 7 + fonts.body_height
                               + (excerpt_lines - 1) * fonts.body_spacing;
    const int actions = static_cast<int>(_SemanticResultListModel::actions_for(state->result, state->expanded).size());
    return row_height_for(columns.mode, content_height, actions);
}

// Measures a range of rows and tells whether one of them was placed at another height, meaning the
// rows must be placed again. The range may reach past both ends of the list.
bool _SemanticResultDelegate::_measure_rows(const _SemanticResultListModel& model, int first, int last, int width) const
{
    _sync_heights(model, width);
    bool moved = false;
    // The call stands on the left of || so that it runs for each row; the other way round,
    // measuring would stop at the first row that differs.
    for (int row = std::max(0, first); row <= last && row < model.rowCount(); ++row)
        moved = _measured_height(model, row, width) != _heights.laid_out.at(row) || moved;
    return moved;
}

// Finds the rows between two content offsets by adding up the placed heights. With heights of 100
// each, top 150 and bottom 250 give rows 1 and 2. This relies on rows starting at 0 without
// spacing between them.
std::optional<std::pair<int, int>> _SemanticResultDelegate::_laid_out_rows(const _SemanticResultListModel& model,
                                                                          int top, int bottom) const
{
    const int rows = model.rowCount();
    if (rows == 0 || _heights.model != &model || _heights.revision != model.revision()
        || _heights.laid_out.size() != rows)
        return std::nullopt;
    qint64 y = 0;
    int first = -1;
    for (int row = 0; row < rows; ++row) {
        const int height = _heights.laid_out.at(row);
        // A row not yet placed at this revision makes the offsets below it unknown, so there is no
        // answer.
        if (height <= 0)
            return std::nullopt;
        y += height;
        if (first < 0 && y > top)
            first = row;
        if (first >= 0 && y >= bottom)
            return std::make_pair(first, row);
    }
    // `top` lies at or below the end of the last row, so no row is shown.
    if (first < 0)
        return std::nullopt;
    return std::make_pair(first, rows - 1);
}

// True when each row in the range has been measured and was placed at precisely that height. An
// unmeasured row counts as a mismatch even if its estimate may be right.
bool _SemanticResultDelegate::_laid_out_exactly(const _SemanticResultListModel& model, int first, int last) const
{
    if (_heights.model != &model || _heights.revision != model.revision()
        || _heights.measured.size() != model.rowCount())
        return false;
    for (int row = std::max(0, first); row <= last && row < model.rowCount(); ++row)
        if (_heights.measured.at(row) == 0 || _heights.measured.at(row) != _heights.laid_out.at(row))
            return false;
    return true;
}

void _SemanticResultDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const
{
    // Delegates receive a const model, but the button rectangles of this paint have to be stored
    // in it for later mouse events.
    auto* model = const_cast<_SemanticResultListModel*>(qobject_cast<const _SemanticResultListModel*>(index.model()));
    if (!model || !index.isValid())
        return;
    const int row = index.row();
    const SemanticResultRowState* state = model->state(row);
    if (!state)
        return;
    const SemanticResultCardLayout layout = _layout_for(*model, row, option.rect.width());
    model->remember_hit_regions(row, layout.hit_regions);
    const QPalette& palette = option.palette;
    const QColor highlight = palette.color(QPalette::Highlight);

    painter->save();
    // The layout's rectangles start at the row's corner, so the painter is moved there; restore()
    // at the end undoes it for the next row.
    painter->translate(option.rect.topLeft());
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setRenderHint(QPainter::TextAntialiasing, true);
    // Half a pixel inwards puts the one pixel outline on pixel centres, which keeps it sharp under
    // antialiasing.
    const QRectF card = QRectF(layout.card).adjusted(0.5, 0.5, -0.5, -0.5);
    if (state->selected) {
        QColor fill = highlight;
        fill.setAlpha(28);
        painter->setBrush(fill);
        painter->setPen(QPen(highlight, 1));
    } else {
        painter->setBrush(palette.color(QPalette::Base));
        painter->setPen(QPen(palette.color(QPalette::Mid), 1));
    }
    painter->drawRoundedRect(card, 12, 12);

    if (model->selection_mode()) {
        painter->setPen(QPen(highlight, 1.5));
        painter->setBrush(state->selected ? highlight : palette.color(QPalette::Base));
        // Inset by half the pen width of 1.5 so that the outline stays within the check rectangle.
        painter->drawRoundedRect(QRectF(layout.check).adjusted(0.75, 0.75, -0.75, -0.75), 5, 5);
        if (state->selected) {
            QPen tick(palette.color(QPalette::HighlightedText), 2);
            tick.setCapStyle(Qt::RoundCap);
            tick.setJoinStyle(Qt::RoundJoin);
            painter->setPen(tick);
            const QPointF origin = layout.check.topLeft();
            painter->drawLine(origin + QPointF(5, 10), origin + QPointF(9, 16));
            painter->drawLine(origin + QPointF(9, 16), origin + QPointF(17, 5));
        }
    }

    QFont title_font = _view->font();
    title_font.setBold(true);
    painter->setFont(title_font);
    painter->setPen(palette.color(QPalette::Text));
    draw_lines(painter, layout.title, layout.title_text, layout.title_lines);
    painter->setFont(_view->font());
    painter->setPen(palette.color(QPalette::PlaceholderText));
    draw_lines(painter, layout.meta, layout.meta_text, layout.meta_lines);
    painter->setPen(palette.color(QPalette::Text));
    draw_lines(painter, layout.excerpt, layout.excerpt_text, layout.excerpt_lines);

    const QFontMetrics metrics(_view->font());
    for (int i = 0; i < layout.actions.size(); ++i) {
        const SemanticResultAction& action = layout.actions.at(i);
        const QRectF button = QRectF(layout.action_rects.at(i)).adjusted(0.5, 0.5, -0.5, -0.5);
        const bool hovered = state->hover_action == action.name;
        const bool pressed = state->pressed_action == action.name;
        if (action.primary) {
            QColor fill = highlight;
            // Pressed is tested first, since a pressed button is normally hovered as well.
            if (pressed)
                fill = fill.darker(118);
            else if (hovered)
                fill = fill.lighter(108);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(button, 6, 6);
            painter->setPen(palette.color(QPalette::HighlightedText));
        } else {
            QColor fill = highlight;
            fill.setAlpha(20);
            painter->setPen(QPen(palette.color(QPalette::Mid), 1));
            painter->setBrush(hovered ? QBrush(fill) : QBrush(Qt::transparent));
            painter->drawRoundedRect(button, 6, 6);
            painter->setPen(palette.color(QPalette::Text));
        }
        const QRect label_box = layout.action_rects.at(i).adjusted(8, 0, -8, 0);
        // A translated label may be wider than its button; it is shortened with an ellipsis to fit
        // between the 8 pixel margins.
        const QString label = metrics.elidedText(_i18n.t(action.label_key), Qt::ElideRight, label_box.width());
        painter->drawText(label_box, Qt::AlignCenter | Qt::TextSingleLine, label);
    }

    // The focus ring needs both the focus and the view's dynamic property "focusVisible". While
    // that property is unset it reads as false and no ring is drawn.
    if ((option.state & QStyle::State_HasFocus) && _view->property("focusVisible").toBool()) {
        painter->setPen(QPen(highlight, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(layout.card).adjusted(2, 2, -2, -2), 10, 10);
    }
    painter->restore();
}

// Handles keys and mouse for a card. Besides the item view's own calls, the view class passes
// mouse moves and the Return and Enter keys here itself. The result says whether the event was
// used.
bool _SemanticResultDelegate::editorEvent(QEvent* event, QAbstractItemModel* item_model,
                                          const QStyleOptionViewItem& option, const QModelIndex& index)
{
    auto* model = qobject_cast<_SemanticResultListModel*>(item_model);
    if (!model || !index.isValid() || index.model() != model || !model->state(index.row()))
        return false;
    const int row = index.row();
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Space && model->selection_mode()) {
            model->activate(row, QStringLiteral("select"));
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Dereferenced without a check because the row was found valid at the top of this
            // method.
            const QVariantMap record = *model->result_at(row);
            model->activate(row, _semantic_result_has_page(record) ? QStringLiteral("open") : QStringLiteral("open_note"));
            return true;
        }
        return false;
    }
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // Brought into the row's own coordinates, in which the hit regions are stored.
    const QPoint point = mouse->position().toPoint() - option.rect.topLeft();
    // Rows that set_results() has just created have no regions until they are painted, so they are
    // computed here for an event that comes first.
    if (!model->has_hit_regions(row))
        model->remember_hit_regions(row, _layout_for(*model, row, option.rect.width()).hit_regions);
    const QString action = model->action_at(row, point);
    if (type == QEvent::MouseMove) {
        // An empty action is passed on as well, which clears the hover when the pointer is between
        // buttons.
        model->set_pointer_action(row, action, std::nullopt);
        return !action.isEmpty();
    }
    if (mouse->button() != Qt::LeftButton)
        return false;
    if (type == QEvent::MouseButtonPress) {
        model->set_pointer_action(row, std::nullopt, action);
        return !action.isEmpty();
    }
    // Read before the next line clears it. A click counts when press and release hit the same
    // button of the same row, so sliding off before letting go cancels it.
    const QString pressed = model->state(row)->pressed_action;
    // Cleared before activate(), whose receivers may replace the rows and make this row number
    // stale.
    model->set_pointer_action(row, std::nullopt, QString());
    if (!action.isEmpty() && action == pressed) {
        model->activate(row, action);
        return true;
    }
    return false;
}

// ---- View ------------------------------------------------------------------------------------------

_SemanticResultListView::_SemanticResultListView(QWidget* parent) : QListView(parent)
{
    // The code below does pixel arithmetic on the scroll bar's value, which needs scrolling by
    // pixels rather than by items.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Every row is placed in one pass: estimates cost little, and a batched layout paints nothing
    // before its last batch.
    setLayoutMode(QListView::SinglePass);
    setUniformItemSizes(false);
    setWordWrap(true);
    // _laid_out_rows() adds up heights without gaps, so another spacing would make it name the
    // wrong rows.
    setSpacing(0);
    // Without tracking, Qt delivers moves only while a button is held, and the painted buttons
    // would show no hover.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    // Each width change restarts this timer, so dragging a window edge leads to one new layout 32
    // ms after the last change instead of one for each step.
    _width_timer = new QTimer(this);
    _width_timer->setSingleShot(true);
    _width_timer->setInterval(32);
    connect(_width_timer, &QTimer::timeout, this, &_SemanticResultListView::_settle_width);
}

void _SemanticResultListView::resizeEvent(QResizeEvent* event)
{
    QListView::resizeEvent(event);
    const int width = viewport()->width();
    if (width != _last_width) {
        _last_width = width;
        _width_timer->start();
    } else if (event->size().height() > event->oldSize().height()) {
        // A taller list shows rows below the measured ones; they are measured before they paint.
        _measure_shown_rows();
    }
}

// Places all rows, puts the remembered top row back where it was, and then measures what is on
// screen.
void _SemanticResultListView::doItemsLayout()
{
    // Rows that cannot fit show the scroll bar, which narrows every row: shown first, it lets the
    // rows be placed once, at the width they keep.
    QScrollBar* bar = verticalScrollBar();
    const qint64 rows = model() ? model()->rowCount(rootIndex()) : 0;
    // A low figure for a row: two stacked buttons plus padding, which copy and context alone take
    // up in wide and narrow cards.
    const qint64 shortest = 2 * _SemanticResultDelegate::_ACTION_HEIGHT + _SemanticResultDelegate::_ACTION_GAP
                            + 2 * _SemanticResultDelegate::_INNER + 2 * _SemanticResultDelegate::_OUTER;
    if (verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded && !bar->isVisibleTo(this)
        && rows * shortest > viewport()->height())
        bar->setRange(0, int(std::min<qint64>(rows * shortest - viewport()->height(), std::numeric_limits<int>::max())));
    const int width = viewport()->width();
    _lay_out_rows();
    // The first rows can show the scroll bar, which narrows every row.
    if (viewport()->width() != width)
        _lay_out_rows();
    // Looked up by key because new results can move the row or drop it. If its top is now at 340
    // and was at -20, the bar moves on by 360 and the row returns to -20.
    auto* list = qobject_cast<_SemanticResultListModel*>(model());
    const int top_row = list && _top_row ? list->row_for_key(_top_row->first) : -1;
    if (top_row >= 0)
        bar->setValue(bar->value() + visualRect(list->index(top_row)).top() - _top_row->second);
    _measure_shown_rows();
}

// Estimates are switched on just for the base class pass, so other size queries still get exact
// heights. The base version is named explicitly; calling the override would recurse.
void _SemanticResultListView::_lay_out_rows()
{
    auto* delegate = qobject_cast<_SemanticResultDelegate*>(itemDelegate());
    if (delegate)
        delegate->_set_estimating(true);
    QListView::doItemsLayout();
    if (delegate)
        delegate->_set_estimating(false);
}

// Rows touching the viewport, by the heights they were placed at, or nothing when those are
// unknown. The viewport counts as at least one pixel high.
std::optional<std::pair<int, int>> _SemanticResultListView::_shown_rows() const
{
    // Not `indexAt`: it tests the point against the row's measured height, which leaves gaps where
    // a row was placed at a taller estimate.
    auto* delegate = qobject_cast<_SemanticResultDelegate*>(itemDelegate());
    auto* list = qobject_cast<_SemanticResultListModel*>(model());
    if (!delegate || !list)
        return std::nullopt;
    const int top = verticalOffset();
    return delegate->_laid_out_rows(*list, top, top + std::max(1, viewport()->height()));
}

// Replaces estimates by exact heights for the rows on screen and around it, holding one visible
// row still while the others move. Finally it remembers the top row for the next layout.
void _SemanticResultListView::_measure_shown_rows()
{
    auto* delegate = qobject_cast<_SemanticResultDelegate*>(itemDelegate());
    auto* list = qobject_cast<_SemanticResultListModel*>(model());
    // Setting the scroll bar below calls scrollContentsBy(), which leads back here; the flag stops
    // that recursion.
    if (!delegate || !list || _measuring)
        return;
    _measuring = true;
    // A margin of rows around the screen is measured with it, so scrolling replaces estimates
    // once every few dozen rows rather than on every step.
    constexpr int BEHIND = 8;
    constexpr int AHEAD = 32;
    const int width = std::max(260, viewport()->width());
    // Exact heights can bring further unmeasured rows on screen, so the work is repeated until
    // nothing moves, with a limit of four rounds.
    for (int pass = 0; pass < 4; ++pass) {
        const std::optional<std::pair<int, int>> shown = _shown_rows();
        if (!shown)
            break;
        // The first shown row already at its measured height stays where it is: rows that came on
        // screen above it grow or shrink upwards, those below it downwards.
        int anchor_row = shown->first;
        for (int row = shown->first; row <= shown->second; ++row) {
            if (delegate->_laid_out_exactly(*list, row, row)) {
                anchor_row = row;
                break;
            }
        }
        const QModelIndex anchor = list->index(anchor_row);
        // Has to be read before the rows are placed again, because the shift is worked out against
        // this old position.
        const int anchor_top = visualRect(anchor).top();
        if (!delegate->_measure_rows(*list, shown->first - BEHIND, shown->second + AHEAD, width))
            break;
        _lay_out_rows();
        QScrollBar* bar = verticalScrollBar();
        // If the anchor was at 120 and is now at 150, the bar advances by 30 and the anchor shows
        // at 120 again.
        bar->setValue(bar->value() + visualRect(anchor).top() - anchor_top);
    }
    // Kept by key and not by row, so it outlives a replacement of the results. If no shown rows
    // are known but the list has some, the old value stays for the layout to come; an empty list
    // forgets it.
    if (const std::optional<std::pair<int, int>> shown = _shown_rows())
        _top_row = std::make_pair(list->state(shown->first)->key, visualRect(list->index(shown->first)).top());
    else if (list->rowCount() == 0)
        _top_row.reset();
    _measuring = false;
}

// The base class scrolls by the rows' current places, so the target is first measured and, if its
// height was wrong, the rows are placed again.
void _SemanticResultListView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    auto* delegate = qobject_cast<_SemanticResultDelegate*>(itemDelegate());
    auto* list = qobject_cast<_SemanticResultListModel*>(model());
    if (!delegate || !list || !index.isValid() || index.model() != list || _measuring) {
        QListView::scrollTo(index, hint);
        return;
    }
    // Carries out a pending layout first; otherwise the positions read below would be those from
    // before the last change.
    executeDelayedItemsLayout();
    const int width = std::max(260, viewport()->width());
    if (delegate->_measure_rows(*list, index.row(), index.row(), width)) {
        const std::optional<std::pair<int, int>> shown = _shown_rows();
        const int anchor_top = shown ? visualRect(list->index(shown->first)).top() : 0;
        // Keeps scroll bar changes during this layout from starting a round of measuring before
        // the view has been shifted back.
        _measuring = true;
        _lay_out_rows();
        _measuring = false;
        if (shown) {
            QScrollBar* bar = verticalScrollBar();
            bar->setValue(bar->value() + visualRect(list->index(shown->first)).top() - anchor_top);
        }
    }
    QListView::scrollTo(index, hint);
    // Measuring the rows the scroll brought on screen can move the target again.
    const QRect target = visualRect(index);
    if (!viewport()->rect().contains(target) && !_measuring)
        QListView::scrollTo(index, hint);
}

void _SemanticResultListView::scrollContentsBy(int dx, int dy)
{
    // The base class moves the contents first, so the measuring that follows starts from the new
    // position.
    QListView::scrollContentsBy(dx, dy);
    if (dy != 0)
        _measure_shown_rows();
}

void _SemanticResultListView::paintEvent(QPaintEvent* event)
{
    // Every way rows come on screen measures them first; should one slip through, the row is
    // painted as placed and laid out again at once.
    auto* delegate = qobject_cast<_SemanticResultDelegate*>(itemDelegate());
    auto* list = qobject_cast<_SemanticResultListModel*>(model());
    if (delegate && list && !_measuring) {
        const std::optional<std::pair<int, int>> shown = _shown_rows();
        // Scheduled for later and not done here, because moving rows in the middle of a paint
        // would disagree with what is being drawn.
        if (shown && !delegate->_laid_out_exactly(*list, shown->first, shown->second))
            scheduleDelayedItemsLayout();
    }
    QListView::paintEvent(event);
}

// Runs once the width has stopped changing. Both the heights and the row positions belong to the
// old width, so the cache is dropped and a new layout requested.
void _SemanticResultListView::_settle_width()
{
    if (auto* delegate = qobject_cast<_SemanticResultDelegate*>(itemDelegate()))
        delegate->invalidate_layout_cache();
    scheduleDelayedItemsLayout();
    viewport()->update();
}

void _SemanticResultListView::mouseMoveEvent(QMouseEvent* event)
{
    // The item view hands only presses, releases and a few keys to its delegate; hover over the
    // painted buttons needs the moves too.
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid()) {
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        // The delegate subtracts this rectangle's corner from the mouse position, so it has to be
        // the row's current place in the viewport.
        option.rect = visualRect(index);
        itemDelegate()->editorEvent(event, this->model(), option, index);
    } else if (auto* model = qobject_cast<_SemanticResultListModel*>(this->model())) {
        // The pointer is over empty space below the rows, where no card would receive the event
        // that ends its hover.
        model->clear_hover();
    }
    QListView::mouseMoveEvent(event);
}

// No further moves arrive once the pointer has left, so the last button would otherwise stay
// highlighted.
void _SemanticResultListView::leaveEvent(QEvent* event)
{
    if (auto* model = qobject_cast<_SemanticResultListModel*>(this->model()))
        model->clear_hover();
    QListView::leaveEvent(event);
}

void _SemanticResultListView::keyPressEvent(QKeyEvent* event)
{
    // Return and Enter only emit `activated` in the base class; the delegate opens the result.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        option.rect = visualRect(currentIndex());
        if (itemDelegate()->editorEvent(event, model(), option, currentIndex())) {
            // Accepted and not passed on, so one key press does not open the result and emit
            // `activated` as well. If the delegate declines, the base class handles the key as
            // usual.
            event->accept();
            return;
        }
    }
    QListView::keyPressEvent(event);
}

} // namespace velmoran
