#include "pdf/page_labels.h"

#include "core/log.h"
#include "pdf/mupdf_support.h"
#include "util/text.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>

namespace velmoran::pdf {

namespace {

const Logger page_labels_log(QStringLiteral("pdf.page_labels"));

// One /Nums entry as read inside fz_try: plain values and pointers into the document's objects.
struct RawRule {
    int start;
    const char* prefix;
    const char* style;
    int first;
};

struct RawRuleList {
    RawRule* items;
    int count;
    int capacity;
};

void push_rule(fz_context* ctx, RawRuleList* list, const RawRule& rule)
{
    if (list->count == list->capacity) {
        const int capacity = list->capacity == 0 ? 16 : list->capacity * 2;
        list->items = static_cast<RawRule*>(fz_realloc(ctx, list->items, sizeof(RawRule) * capacity));
        list->capacity = capacity;
    }
    list->items[list->count++] = rule;
}

// How deep a number tree may nest. Real trees are two or three levels; each level is a frame of
// collect_rules.
constexpr int MAX_TREE_DEPTH = 64;

// One walk over a number tree: every node object is read at most once, however many /Kids lists
// name it, and reading ends once `limit` rules are in. A document of n pages is covered by at most
// n ranges, one per start page; the limit allows one more.
struct RuleWalk {
    RawRuleList* list;
    detail::VisitedObjects* visited;
    long long limit;
};

// A number-tree node holds its pairs in /Nums and its subtrees in /Kids; /Limits only speed up
// lookups and are not trusted here.
void collect_rules(fz_context* ctx, pdf_obj* node, RuleWalk* walk, int depth)
{
    if (depth > MAX_TREE_DEPTH || walk->list->count >= walk->limit || detail::seen_before(ctx, walk->visited, node)
        || !pdf_is_dict(ctx, node))
        return;
    pdf_obj* nums = pdf_dict_get(ctx, node, PDF_NAME(Nums));
    const int n = pdf_array_len(ctx, nums);
    for (int i = 0; i + 1 < n && walk->list->count < walk->limit; i += 2) {
        pdf_obj* key = pdf_array_get(ctx, nums, i);
        pdf_obj* value = pdf_array_get(ctx, nums, i + 1);
        if (!pdf_is_int(ctx, key) || !pdf_is_dict(ctx, value))
            continue;
        RawRule rule;
        rule.start = pdf_to_int(ctx, key);
        pdf_obj* prefix = pdf_dict_get(ctx, value, PDF_NAME(P));
        rule.prefix = pdf_is_string(ctx, prefix) ? pdf_to_text_string(ctx, prefix) : "";
        pdf_obj* style = pdf_dict_get(ctx, value, PDF_NAME(S));
        rule.style = pdf_is_name(ctx, style) ? pdf_to_name(ctx, style) : "";
        pdf_obj* first = pdf_dict_gets(ctx, value, "St");
        rule.first = pdf_is_int(ctx, first) ? pdf_to_int(ctx, first) : 1;
        push_rule(ctx, walk->list, rule);
    }
    pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
    const int kid_count = pdf_array_len(ctx, kids);
    for (int i = 0; i < kid_count && walk->list->count < walk->limit; ++i)
        collect_rules(ctx, pdf_array_get(ctx, kids, i), walk, depth + 1);
}

} // namespace

namespace detail {

std::vector<PageLabelRule> read_page_label_rules(fz_context* ctx, pdf_document* doc)
{
    RawRuleList list{nullptr, 0, 0};
    VisitedObjects* visited = nullptr;
    CaughtError error;
    fz_var(visited);
    fz_try(ctx)
    {
        visited = new_visited(ctx, doc);
        // A negative page count claims nothing.
        const long long pages = std::max(0, pdf_count_pages(ctx, doc));
        RuleWalk walk{&list, visited, pages + 1};
        pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
        collect_rules(ctx, pdf_dict_gets(ctx, root, "PageLabels"), &walk, 0);
    }
    fz_always(ctx)
    {
        drop_visited(ctx, visited);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (error.failed)
        page_labels_log.warning(QStringLiteral("Page labels are damaged: %1").arg(error.text()));
    std::vector<PageLabelRule> rules;
    for (int i = 0; i < list.count; ++i) {
        const RawRule& raw = list.items[i];
        if (raw.start < 0)
            continue;
        PageLabelRule rule;
        rule.start_page = raw.start;
        rule.prefix = QString::fromUtf8(raw.prefix);
        rule.style = QString::fromUtf8(raw.style);
        // /St must be 1 or more; anything else counts from 1.
        rule.first_number = raw.first >= 1 ? raw.first : 1;
        rules.push_back(std::move(rule));
    }
    fz_free(ctx, list.items);
    std::stable_sort(rules.begin(), rules.end(),
                     [](const PageLabelRule& a, const PageLabelRule& b) { return a.start_page < b.start_page; });
    return rules;
}

} // namespace detail

QString roman_numeral(int number)
{
    static const struct {
        int value;
        const char* numeral;
    } STEPS[] = {{1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
                 {40, "XL"},  {10, "X"},   {9, "IX"},   {5, "V"},    {4, "IV"},   {1, "I"}};
    QString result;
    if (number < 1)
        return result;
    for (const auto& step : STEPS) {
        while (number >= step.value) {
            result += QLatin1String(step.numeral);
            number -= step.value;
        }
    }
    return result;
}

QString letter_numeral(int number)
{
    if (number < 1)
        return {};
    const int repeat = (number - 1) / 26 + 1;
    return QString(repeat, QChar(u'A' + (number - 1) % 26));
}

QString format_page_label(const std::vector<PageLabelRule>& rules, int page_index)
{
    const PageLabelRule* rule = nullptr;
    for (const PageLabelRule& candidate : rules) {
        if (candidate.start_page > page_index)
            break;
        rule = &candidate;
    }
    if (rule == nullptr)
        return {};
    const long long number_value =
        static_cast<long long>(rule->first_number >= 1 ? rule->first_number : 1) + (page_index - rule->start_page);
    const int number = number_value > 1000000000 ? 1000000000 : static_cast<int>(number_value);
    QString numeral;
    // Roman and letter forms grow with the number; a hostile /St must not make megabytes of them.
    constexpr int LONGEST_SPELLED_NUMBER = 100000;
    if (number > LONGEST_SPELLED_NUMBER && !rule->style.isEmpty())
        numeral = QString::number(number);
    else if (rule->style == QLatin1String("R"))
        numeral = roman_numeral(number);
    else if (rule->style == QLatin1String("r"))
        numeral = roman_numeral(number).toLower();
    else if (rule->style == QLatin1String("A"))
        numeral = letter_numeral(number);
    else if (rule->style == QLatin1String("a"))
        numeral = letter_numeral(number).toLower();
    else if (!rule->style.isEmpty())
        numeral = QString::number(number);
    // A range without /S is labelled by its prefix alone.
    return text::strip(rule->prefix + numeral);
}

} // namespace velmoran::pdf
