// Inference of a page's label from consistently placed labels on the pages around it: Roman front
// matter, supplement pages and short stretches the document-wide vote cannot see.

#include "core/page_detector.h"

#include "core/page_detector_internal.h"
#include "util/text.h"

#include <QChar>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <tuple>

namespace velmoran {

namespace page_detector {

namespace {

// Roman and prefixed words read from the page's own text.
constexpr double LOCATOR_EDGE_BAND = 0.14;
// Wider than the text band: a word centred at height 0.15 counts as Top when it comes from OCR,
// but lies in no edge band when it comes from the page's own text.
constexpr double OCR_EDGE_BAND = 0.16;
// Two labels stand in the same place when their heights differ by at most this much.
constexpr double SAME_BAND_HEIGHT = 0.08;
// Words holding at least one letter that a page must have before evidence on only one side of it
// is accepted.
constexpr int BODY_TEXT_WORDS = 8;
// Pages looked at on either side of the target, so evidence comes from at most ten pages.
constexpr int NEIGHBOUR_WINDOW = 5;

// Takes page ratios, not points. Height is tested before width, so a word in a corner, say at x
// 0.05 and y 0.05, is Top and not Left. A word outside all four bands yields nothing, and the
// callers then drop it.
std::optional<PageRegion> locator_region(double x, double y, double band)
{
    if (y <= band)
        return PageRegion::Top;
    if (y >= 1.0 - band)
        return PageRegion::Bottom;
    if (x <= band)
        return PageRegion::Left;
    if (x >= 1.0 - band)
        return PageRegion::Right;
    return std::nullopt;
}

bool has_signature(const PageLocator& locator)
{
    return page_locator_sequence_signature(locator).has_value();
}

} // namespace

// Collects labels in two passes. The first converts what _page_number_candidates accepted, keeping
// its positions and regions; the second scans the words for Roman and prefixed labels, which must
// stand in an edge band. The divisions rely on a non-zero page width and height, which
// read_page_text keeps at 1 or more.
std::vector<PageLocatorCandidate> _page_locator_candidates(const PageText& page, int pdf_page_index,
                                                           std::optional<int> page_count)
{
    std::vector<PageLocatorCandidate> candidates;
    for (const PageNumberCandidate& number : _page_number_candidates(page, pdf_page_index, page_count)) {
        if (const std::optional<PageLocator> locator = parse_page_locator(number.value))
            candidates.push_back({pdf_page_index, *locator, number.x_ratio, number.y_ratio, number.region});
    }
    // Without words, group_lines would hand over whole text blocks, which are not single tokens,
    // so such a page contributes only the numbers of the first pass.
    if (page.words.empty())
        return candidates;
    for (const TextLineWords& line : group_lines(page)) {
        // The metadata pattern is written in lower case and matches case-sensitively, so the line
        // has to be casefolded first.
        if (_looks_like_publication_metadata(text::casefold(line_text(line.words))))
            continue;
        for (const pdf::Word* word : line.words) {
            // Punctuation comes off first, so that "(iv)" reaches the parser as "iv".
            const std::optional<PageLocator> locator =
                parse_page_locator(strip_locator_punctuation(text::strip(word->text)));
            // Plain numbers must not enter here: they would bypass the list and margin checks that
            // _page_number_candidates applies, and would be collected twice.
            if (!locator || (locator->kind != PageLocatorKind::Roman && locator->kind != PageLocatorKind::Prefixed) ||
                !has_signature(*locator))
                continue;
            const double x = (word->bbox.left() + word->bbox.right()) / 2.0 / page.width;
            const double y = (word->bbox.top() + word->bbox.bottom()) / 2.0 / page.height;
            const std::optional<PageRegion> region = locator_region(x, y, LOCATOR_EDGE_BAND);
            if (region)
                candidates.push_back({pdf_page_index, *locator, x, y, *region});
        }
    }
    return candidates;
}

// Accepts every kind of label that has a sequence signature, plain numbers included, because no
// separate number pass precedes it. It has no line or list checks; the edge band is the only test
// of position. A page without a cached OCR result gives an empty list.
std::vector<PageLocatorCandidate> _cached_ocr_locator_candidates(const QString& file_path, int pdf_page_index)
{
    std::vector<PageLocatorCandidate> candidates;
    const std::optional<PageOcrWords> result = cached_page_ocr_words(file_path, pdf_page_index);
    if (!result)
        return candidates;
    for (const OcrWordRatio& word : result->words) {
        const std::optional<PageLocator> locator = parse_page_locator(strip_locator_punctuation(text::strip(word.token)));
        const std::optional<QPointF> centre = ocr_word_centre(word);
        if (!locator || !has_signature(*locator) || !centre)
            continue;
        const std::optional<PageRegion> region = locator_region(centre->x(), centre->y(), OCR_EDGE_BAND);
        if (region)
            candidates.push_back({pdf_page_index, *locator, centre->x(), centre->y(), *region});
    }
    return candidates;
}

// Nearness to the page edge as a score: a foot label at height 0.95 is 0.05 from the edge and
// scores 0.95. Side regions are measured by x, the others by y. A label from the document's page
// labels scores 1.25, above the maximum of 1.0 for a printed one, so it wins whenever both compete
// for one page.
double _locator_candidate_quality(const PageLocatorCandidate& candidate)
{
    if (candidate.region == PageRegion::Label)
        return 1.25;
    const double distance = is_side_region(candidate.region)
                                ? std::min(candidate.x_ratio, 1.0 - candidate.x_ratio)
                                : std::min(candidate.y_ratio, 1.0 - candidate.y_ratio);
    return 1.0 - std::clamp(distance, 0.0, 1.0);
}

// Label entries have no real position and match only each other. Two side labels may stand on
// opposite sides, as on facing pages, since only their heights are compared. Heads at 0.05 and
// 0.11 match; a head never matches a foot or a side label.
bool _same_locator_band(const PageLocatorCandidate& left, const PageLocatorCandidate& right)
{
    if (left.region == PageRegion::Label || right.region == PageRegion::Label)
        return left.region == PageRegion::Label && right.region == PageRegion::Label;
    const bool close = std::abs(left.y_ratio - right.y_ratio) <= SAME_BAND_HEIGHT;
    if ((left.region == PageRegion::Top && right.region == PageRegion::Top) ||
        (left.region == PageRegion::Bottom && right.region == PageRegion::Bottom))
        return close;
    if (is_side_region(left.region) && is_side_region(right.region))
        return close;
    return false;
}

// Compares each printed label with the first printed one, not pair by pair, so two later labels
// may differ from each other by up to twice the allowed height. Label entries are skipped, which
// means that two or more of them alone count as consistent.
bool _locator_positions_are_consistent(const std::vector<PageLocatorCandidate>& candidates)
{
    if (candidates.size() < 2)
        return false;
    const PageLocatorCandidate* reference = nullptr;
    for (const PageLocatorCandidate& candidate : candidates) {
        if (candidate.region == PageRegion::Label)
            continue;
        if (reference == nullptr)
            reference = &candidate;
        else if (!_same_locator_band(*reference, candidate))
            return false;
    }
    return true;
}

// Counts words with at least one letter and stops at the threshold; figures and symbols alone do
// not count.
bool _page_supports_neighbor_inference(const PageText& page)
{
    int with_letters = 0;
    for (const pdf::Word& word : page.words) {
        const std::u32string points = text::to_code_points(word.text);
        if (std::any_of(points.begin(), points.end(), [](char32_t c) { return QChar::isLetter(c); }))
            ++with_letters;
        if (with_letters >= BODY_TEXT_WORDS)
            return true;
    }
    return false;
}

} // namespace page_detector

// Gathers labels from the surrounding pages, groups those that continue one sequence, discards
// groups that the target page or a competing sequence contradicts, and shifts the nearest label of
// the best group to the target. Whenever a stage leaves nothing, the default resolution is
// returned.
PageNumberResolution PageNumberResolver::_resolve_neighbor_sequence(int pdf_page_index)
{
    using namespace page_detector;
    const int target = pdf_page_index;
    const int page_count = page_count_or_zero();
    PageNumberResolution none;
    if (page_count <= 0)
        return none;
    const int window_first = std::max(0, target - NEIGHBOUR_WINDOW);
    const int window_last = std::min(page_count - 1, target + NEIGHBOUR_WINDOW);
    // The window is empty when the target lies far past the end: with 10 pages and target 20 it
    // would run from 15 to 9.
    if (window_first > window_last)
        return none;

    const QString file_path = _document.path();
    std::vector<PageLocatorCandidate> collected;
    for (int index = window_first; index <= window_last; ++index) {
        // The target's own labels are never evidence; they serve later only to contradict a group.
        if (index == target)
            continue;
        // The label and the page text are tried separately, so a failure in one still leaves the
        // other and the OCR words to contribute.
        try {
            // The 0.5 coordinates are placeholders; the band and quality functions test for the
            // Label region before they read a position.
            if (const std::optional<PageLocator> label = _detect_locator_from_page_labels(_document, index);
                label && has_signature(*label))
                collected.push_back({index, *label, 0.5, 0.5, PageRegion::Label});
        } catch (const std::exception&) {
        }
        try {
            const std::vector<PageLocatorCandidate> found =
                _page_locator_candidates(read_page_text(_document.page(index)), index, page_count);
            collected.insert(collected.end(), found.begin(), found.end());
        } catch (const std::exception&) {
        }
        const std::vector<PageLocatorCandidate> ocr = _cached_ocr_locator_candidates(file_path, index);
        collected.insert(collected.end(), ocr.begin(), ocr.end());
    }
    if (collected.empty())
        return none;

    // Holds a pointer into `collected`, as do the groups built from it, so `collected` must not
    // grow or be reordered from here on.
    struct Candidate {
        const PageLocatorCandidate* candidate;
        PageLocatorSignature signature;
        int offset;
    };
    std::vector<Candidate> usable;
    for (const PageLocatorCandidate& candidate : collected) {
        const std::optional<PageLocatorSignature> signature = page_locator_sequence_signature(candidate.locator);
        if (!signature || !candidate.locator.ordinal)
            continue;
        // The offset stays constant along a sequence: ordinal 7 on page index 4 and ordinal 8 on
        // index 5 both give 3.
        usable.push_back({&candidate, *signature, *candidate.locator.ordinal - candidate.pdf_page_index});
    }

    // One possible sequence: the same signature and the same offset, with at most one piece of
    // evidence per page.
    struct Group {
        PageLocatorSignature signature;
        int offset = 0;
        std::vector<const PageLocatorCandidate*> evidence;
        double quality = 0.0;
        int nearest = 0;
    };
    std::vector<Group> groups;
    for (const Candidate& entry : usable) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.offset == entry.offset && g.signature == entry.signature;
        });
        if (group == groups.end()) {
            groups.push_back(Group{entry.signature, entry.offset, {}, 0.0, 0});
            // push_back may move the storage, so the iterator is taken again.
            group = std::prev(groups.end());
        }
        // A label found by several readings of one page must count once, as the evidence size is
        // later taken as the number of pages. On equal quality the earlier reading stays, in the
        // order page label, text, OCR.
        auto same_page = std::find_if(group->evidence.begin(), group->evidence.end(), [&](const PageLocatorCandidate* kept) {
            return kept->pdf_page_index == entry.candidate->pdf_page_index;
        });
        if (same_page == group->evidence.end())
            group->evidence.push_back(entry.candidate);
        else if (_locator_candidate_quality(*entry.candidate) > _locator_candidate_quality(**same_page))
            *same_page = entry.candidate;
    }

    // The copied page itself: whether it carries body text, and the labels it prints. A group
    // must agree with the page's own head or foot label when it prints one; otherwise a label of
    // the group's kind but another number, standing where the group's evidence stands, is a
    // rival on the copied page itself, unless the page prints the group's number too.
    bool target_has_body = false;
    // If the page text cannot be read, this stays empty and target_has_body stays false, so only
    // groups with evidence on both sides of the target can pass.
    std::vector<PageLocatorCandidate> target_own;
    try {
        const PageText text = read_page_text(_document.page(target));
        target_has_body = _page_supports_neighbor_inference(text);
        for (const PageLocatorCandidate& candidate : _page_locator_candidates(text, target, page_count)) {
            if (page_locator_sequence_signature(candidate.locator) && candidate.locator.ordinal)
                target_own.push_back(candidate);
        }
    } catch (const std::exception&) {
    }
    const auto contradicted_on_target = [&](const Group& group, const PageLocatorCandidate& reference) {
        bool in_head_or_foot = false;
        bool agrees_in_head_or_foot = false;
        bool agrees = false;
        bool rival = false;
        for (const PageLocatorCandidate& own : target_own) {
            const bool edge = own.region == PageRegion::Top || own.region == PageRegion::Bottom;
            // Set before the signature is compared, so that a head or foot label of another kind
            // also counts against the group.
            in_head_or_foot = in_head_or_foot || edge;
            if (page_locator_sequence_signature(own.locator) != group.signature)
                continue;
            // With target 10 and group offset 3, only an own label of ordinal 13 agrees.
            if (*own.locator.ordinal - target == group.offset) {
                agrees = true;
                agrees_in_head_or_foot = agrees_in_head_or_foot || edge;
            } else {
                rival = rival || _same_locator_band(own, reference);
            }
        }
        // A page that prints a label in its head or foot is numbered by it, not by the labels of
        // the pages around (a folio after Roman pages, a folio beside margin labels such as
        // "column-2").
        if (in_head_or_foot)
            return !agrees_in_head_or_foot;
        return rival && !agrees;
    };

    std::vector<Group> survivors;
    for (Group& group : groups) {
        // Page order is needed below: front and back are read as the first and last evidence
        // pages.
        std::stable_sort(group.evidence.begin(), group.evidence.end(),
                         [](const PageLocatorCandidate* a, const PageLocatorCandidate* b) {
                             return a->pdf_page_index < b->pdf_page_index;
                         });
        std::vector<PageLocatorCandidate> evidence;
        for (const PageLocatorCandidate* candidate : group.evidence)
            evidence.push_back(*candidate);
        if (evidence.size() < 2 || !_locator_positions_are_consistent(evidence))
            continue;
        const int first = evidence.front().pdf_page_index;
        const int last = evidence.back().pdf_page_index;
        // True when the target lies beyond the evidence rather than between its pages, as with
        // evidence on 6 and 7 and target 8. Such an extrapolation needs body text on the target.
        const bool one_sided = last < target || first > target;
        if (one_sided && !target_has_body)
            continue;
        // The corridor runs from the evidence to the target inclusive. A label in it with the same
        // signature and place but another offset means that the numbering may change on the way,
        // and the group is dropped.
        const int corridor_first = std::min(target, first);
        const int corridor_last = std::max(target, last);
        const PageLocatorCandidate& reference = evidence.front();
        if (contradicted_on_target(group, reference))
            continue;
        const bool rival = std::any_of(usable.begin(), usable.end(), [&](const Candidate& other) {
            const int page = other.candidate->pdf_page_index;
            return page >= corridor_first && page <= corridor_last && other.signature == group.signature &&
                   other.offset != group.offset && _same_locator_band(*other.candidate, reference);
        });
        if (rival)
            continue;
        group.quality = 0.0;
        group.nearest = std::abs(target - first);
        for (const PageLocatorCandidate& candidate : evidence) {
            group.quality += _locator_candidate_quality(candidate);
            group.nearest = std::min(group.nearest, std::abs(target - candidate.pdf_page_index));
        }
        survivors.push_back(group);
    }
    if (survivors.empty())
        return none;
    // More evidence pages win first, then the nearer evidence (negated so that smaller is better),
    // then quality. Three pages at distance 4 beat two at distance 1.
    std::stable_sort(survivors.begin(), survivors.end(), [](const Group& a, const Group& b) {
        return std::make_tuple(static_cast<int>(a.evidence.size()), -a.nearest, a.quality) >
               std::make_tuple(static_cast<int>(b.evidence.size()), -b.nearest, b.quality);
    });
    const Group& best = survivors.front();

    // The strict comparison keeps the earlier page when two are equally near.
    const PageLocatorCandidate* anchor = best.evidence.front();
    for (const PageLocatorCandidate* candidate : best.evidence) {
        if (std::abs(target - candidate->pdf_page_index) < std::abs(target - anchor->pdf_page_index))
            anchor = candidate;
    }
    // An anchor on index 8 is moved on by 2 for target 10, and moved back when it stands after the
    // target. A label that cannot be shifted that far gives no answer.
    const std::optional<PageLocator> shifted = shift_page_locator(anchor->locator, target - anchor->pdf_page_index);
    if (!shifted)
        return none;

    const int n = static_cast<int>(best.evidence.size());
    PageNumberResolution result;
    result.page_number = shifted->numeric_value();
    // Two pages give 0.84, three 0.865 and six 0.94; from seven pages on the cap of 0.95 applies.
    result.confidence = std::min(0.95, 0.84 + 0.025 * (n - 2));
    result.provenance = PageNumberProvenance::NeighborSequence;
    result.offset = best.offset;
    result.observed_pages = n;
    // The reported range is stretched to include the target: evidence on 5 and 6 with target 8
    // gives 5 to 8.
    result.pdf_start = std::min(target, best.evidence.front()->pdf_page_index);
    result.pdf_end = std::max(target, best.evidence.back()->pdf_page_index);
    result.page_locator = shifted;
    // Ascending and without duplicates, thanks to the sort and the one-per-page rule above.
    for (const PageLocatorCandidate* candidate : best.evidence)
        result.evidence_pages.push_back(candidate->pdf_page_index);
    return result;
}

} // namespace velmoran
