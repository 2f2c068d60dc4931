// The decision, in the order of its rule.
#include "decide/decide.h"

namespace untilt::page {

decision decide(const border_figures& border, const text_figures& text, untilt_page_method m,
                const text_limits& limits) {
    const bool text_holds = text.measured && text.clarity >= limits.min_clarity &&
                            text.spread_deg <= limits.max_spread_deg;
    const bool sides_agree = border.found && border.spread_deg <= BORDER_AGREE_DEG;
    // Two sides can check each other only weakly: they are trusted when the
    // text cannot say otherwise.
    const bool border_holds =
        sides_agree && (border.sides_kept >= 3 || (border.sides_kept == 2 && !text_holds));

    if (m == UNTILT_PAGE_METHOD_BORDER)
        return border.found ? decision{source::border, reason::border_asked, border.angle_deg}
                            : decision{source::none, reason::neither, 0};
    if (m == UNTILT_PAGE_METHOD_TEXT)
        return text.measured && text.clarity >= limits.min_clarity
                   ? decision{source::text, reason::text_asked, text.angle_deg}
                   : decision{source::none, reason::neither, 0};

    if (border_holds && !text_holds)
        return {source::border, reason::border_agrees, border.angle_deg};
    if (border_holds && text_holds) {
        const double apart = border.angle_deg - text.angle_deg;
        if (apart > AGREEMENT_DEG || apart < -AGREEMENT_DEG)
            return {source::text, reason::text_disagrees, text.angle_deg};
        return {source::border, reason::both_agree, border.angle_deg};
    }
    if (text_holds) return {source::text, reason::text_only, text.angle_deg};
    return {source::none, reason::neither, 0};
}

}  // namespace untilt::page
