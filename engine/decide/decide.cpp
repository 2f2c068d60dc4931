// The decision, in the order of its rule:
//  1. The text holds when its lines stand out clearly, its halves agree and
//     the whole page's angle lies among its halves' (faint lines: all four
//     halves, in closer agreement). Where the whole of clear lines lies
//     outside halves that agree, the halves' median holds instead.
//  2. The border holds when its kept sides agree: three or more, or two
//     where the text cannot say otherwise.
//  3. Both hold: the border's exact angle where they agree, else the text,
//     which is what is read; text clear enough to read overrides a border
//     it disagrees with even where its halves spread past one angle.
//  4. One holds: it.
//  5. Neither holds, but a border and a text that each fall short agree:
//     the border's angle, as two weak witnesses.
#include "decide/decide.h"

#include <cmath>

namespace untilt::page {

namespace {

bool apart(double a, double b, double most) { return std::fabs(a - b) > most; }

// The whole page's angle among its halves'; unknown halves do not object.
bool whole_among_halves(const text_figures& t) {
    return !t.halves_known || (t.angle_deg >= t.halves_low - WHOLE_IN_HALVES_DEG &&
                               t.angle_deg <= t.halves_high + WHOLE_IN_HALVES_DEG);
}

}  // namespace

decision decide(const border_figures& border, const text_figures& text, untilt_page_method m,
                const text_limits& limits) {
    const bool clear = text.measured && text.clarity >= limits.min_clarity;
    const bool one_angle = text.spread_deg <= limits.max_spread_deg;
    const bool among = whole_among_halves(text);
    const bool faint = text.measured && text.clarity >= FAINT_MIN_CLARITY &&
                       text.halves_measured == 4 && text.spread_deg <= FAINT_MAX_SPREAD_DEG;
    const bool text_holds = (clear && one_angle && among) || (faint && among);
    // The whole is off its halves, which agree: their angle is the page's.
    const bool halves_hold = clear && one_angle && !among && text.halves_measured >= 3;
    const bool readable = text.measured && text.clarity >= READ_MIN_CLARITY &&
                          text.spread_deg <= READ_MAX_SPREAD_DEG && among;
    const bool sides_agree = border.found && border.spread_deg <= BORDER_AGREE_DEG;
    // Two sides can check each other only weakly: they are trusted when the
    // text cannot say otherwise.
    const bool border_holds =
        sides_agree && (border.sides_kept >= 3 || (border.sides_kept == 2 && !text_holds));

    if (m == UNTILT_PAGE_METHOD_BORDER)
        return border.found ? decision{source::border, reason::border_asked, border.angle_deg}
                            : decision{source::none, reason::neither, 0};
    if (m == UNTILT_PAGE_METHOD_TEXT)
        return clear ? decision{source::text, reason::text_asked, text.angle_deg}
                     : decision{source::none, reason::neither, 0};

    if (border_holds) {
        if ((text_holds || readable) && apart(border.angle_deg, text.angle_deg, AGREEMENT_DEG))
            return {source::text, reason::text_disagrees, text.angle_deg};
        if (text_holds) return {source::border, reason::both_agree, border.angle_deg};
        return {source::border, reason::border_agrees, border.angle_deg};
    }
    if (text_holds) return {source::text, reason::text_only, text.angle_deg};
    if (halves_hold) return {source::text, reason::halves_agree, text.halves_median};
    const bool weak_border =
        border.found && border.sides_kept >= 2 && border.spread_deg <= WEAK_BORDER_SPREAD_DEG;
    const bool weak_text = text.measured && text.clarity >= WEAK_MIN_CLARITY &&
                           text.spread_deg <= READ_MAX_SPREAD_DEG && among;
    if (weak_border && weak_text && !apart(border.angle_deg, text.angle_deg, WEAK_AGREE_DEG))
        return {source::border, reason::both_weak, border.angle_deg};
    if ((clear || faint) && !among) return {source::none, reason::whole_disagrees, 0};
    return {source::none, reason::neither, 0};
}

}  // namespace untilt::page
