// The page line and the page's report object.
#include "untilt/report.h"

#include <cmath>
#include <cstdio>

#include "untilt_page.h"

namespace untilt::cli {

namespace {

using json = nlohmann::ordered_json;

// Indexed by the engine's side number: entry s names sides[s], and a vote label from 1 to 4 names
// entry label - 1. The order must therefore match the engine's. If UNTILT_PAGE_SIDES grew without
// a name being added here, the new entry would be a null pointer.
constexpr const char* SIDE_NAMES[UNTILT_PAGE_SIDES] = {"top", "left", "right", "bottom"};

// These strings become the "status" of a page's report object, so programs reading the report
// depend on their spelling.
const char* outcome_name(page_outcome o) {
    switch (o) {
        case page_outcome::straightened: return "straightened";
        case page_outcome::no_angle: return "no_angle";
        case page_outcome::over_max_angle: return "over_max_angle";
        case page_outcome::under_min_angle: return "under_min_angle";
        case page_outcome::turned: return "turned";
        case page_outcome::unchanged: return "unchanged";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

const char* format_label(int32_t format) {
    switch (format) {
        case FMT_BILEVEL: return "bilevel";
        case FMT_GRAY8: return "gray8";
        case FMT_RGB24: return "rgb24";
    }
    return "unknown";
}

// Formats one number with the caller's printf format, which must take a single double. Text longer
// than 63 characters is cut short by snprintf, not written past the buffer.
std::string fixed(double v, const char* format) {
    if (v == 0) v = 0;  // no "-0.00"
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// A vote label is its group representative's side number, 1 to 4.
json side_of_label(int32_t label) {
    // A label outside the range, 0 for instance, becomes JSON null. Label 1 gives "top" and label
    // 4 gives "bottom".
    if (label < 1 || label > UNTILT_PAGE_SIDES) return nullptr;
    return SIDE_NAMES[label - 1];
}

// The angle in degrees as the engine gives it, where it gives one: its
// radians converted back may differ in the last bit.
double angle_degrees(const untilt_page_result& e) {
    return e.source != UNTILT_PAGE_SOURCE_NONE ? e.angle_deg : degrees(e.page.slant);
}

json rect(int32_t x, int32_t y, int32_t width, int32_t height) {
    return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// One entry per side, in SIDE_NAMES order. A side without a line still appears, holding only
// "found": false, so a reader must check that before looking for the other keys.
json lines_of(const untilt_page_result& r) {
    json out = json::object();
    for (int s = 0; s < UNTILT_PAGE_SIDES; ++s) {
        const untilt_page_side& line = r.sides[s];
        json j = {{"found", line.found != 0}};
        if (line.found) {
            j["kept"] = line.kept != 0;
            j["intercept"] = line.intercept;
            j["slope"] = line.slope;
            j["run_length"] = line.run_length;
            j["angle_deg"] = degrees(line.angle_rad);
        }
        out[SIDE_NAMES[s]] = j;
    }
    return out;
}

// Reports how the lines voted on the angle. Sides without a line are absent from "candidates"
// here, whereas lines_of lists them as not found.
json vote_of(const untilt_page_result& r) {
    json candidates = json::object();
    for (int s = 0; s < UNTILT_PAGE_SIDES; ++s) {
        const untilt_page_side& c = r.sides[s];
        if (!c.found) continue;  // only lines take part
        // The group is given as the name of the side that represents it, so sides sharing a group
        // show the same name.
        candidates[SIDE_NAMES[s]] = {{"group", side_of_label(c.group)},
                                     {"weight", c.weight},
                                     {"votes", c.votes},
                                     {"angle_deg", degrees(c.vote_angle_rad)}};
    }
    return {{"winner", side_of_label(r.vote_winner)},
            {"votes", r.vote_votes},
            {"candidates", candidates}};
}

// Every value other than border and text reads as "none".
const char* source_name(int32_t source) {
    switch (source) {
        case UNTILT_PAGE_SOURCE_BORDER: return "border";
        case UNTILT_PAGE_SOURCE_TEXT: return "text";
    }
    return "none";
}

// Names the method the caller asked for. What the engine finally relied on is source_name's part,
// so a page may report "auto" as its method and "text" as its source.
const char* method_name(untilt_page_method m) {
    switch (m) {
        case UNTILT_PAGE_METHOD_BORDER: return "border";
        case UNTILT_PAGE_METHOD_TEXT: return "text";
        case UNTILT_PAGE_METHOD_AUTO: break;
    }
    return "auto";
}

// Both measurements with the figures the decision judged them by.
json measurements_of(const untilt_page_result& r) {
    json halves = json::object();
    constexpr const char* HALF_NAMES[4] = {"left", "right", "top", "bottom"};
    // A half whose angle is NaN or infinite is written as null, since JSON has no such numbers.
    // Both arms are wrapped in json because the conditional needs one common type.
    for (int k = 0; k < 4; ++k)
        halves[HALF_NAMES[k]] =
            std::isfinite(r.text_halves_deg[k]) ? json(r.text_halves_deg[k]) : json(nullptr);
    // The angle is null when that measurement found nothing, but the figures beside it are written
    // either way, so they must be read together with "found".
    return {{"border",
             {{"found", r.border_found != 0},
              {"angle_deg", r.border_found ? json(r.border_angle_deg) : json(nullptr)},
              {"sides_found", r.border_sides_found},
              {"sides_kept", r.border_sides_kept},
              {"spread_deg", r.border_spread_deg}}},
            {"text",
             {{"found", r.text_found != 0},
              {"angle_deg", r.text_found ? json(r.text_angle_deg) : json(nullptr)},
              {"clarity", r.text_clarity},
              {"spread_deg", r.text_spread_deg},
              {"halves_deg", halves},
              {"work_dpi", r.text_work_dpi}}}};
}

// How the page lies, and whether --orient turned it upright.
json orientation_of(const page_result& r) {
    const untilt_page_result& e = r.engine;
    // A negative orientation means undecided and becomes null. 0 is a real answer, an upright
    // page, which is why the test is >= 0 and not > 0.
    return {{"deg", e.orientation_deg >= 0 ? json(e.orientation_deg) : json(nullptr)},
            {"confidence", e.orientation_confidence},
            {"reason", untilt_page_orientation_text(e.orientation_reason)},
            {"turned_upright", r.upright_deg != 0}};
}

// Spells out the mode bits as booleans. "planar" is a setting of its own, not one of the bits.
json mode_of(const page_settings& s) {
    return {{"interpolate", (s.mode & MODE_INTERPOLATE) != 0},
            {"paper_fill", (s.mode & MODE_PAPER_FILL) != 0},
            {"no_end_runs", (s.mode & MODE_NO_END_RUNS) != 0},
            {"crop_only", (s.mode & MODE_CROP_ONLY) != 0},
            {"dark_paper", (s.mode & MODE_DARK_PAPER) != 0},
            {"planar", s.planar}};
}

}  // namespace

std::string summary_line(const page_place& place, const page_result& r, const page_settings& s) {
    std::string line = place.file;
    // Only files of several pages get a page number, as in "scan.pdf page 3/12: ".
    if (place.pages > 1)
        line += " page " + std::to_string(place.page) + "/" + std::to_string(place.pages);
    line += ": ";
    // The region and angle texts are built before the outcome is known. Outcomes without a use for
    // one leave it out, so a page with no angle never shows the angle text.
    const slant_info& i = r.engine.page;
    const std::string region = std::to_string(i.width) + "x" + std::to_string(i.height) + " at (" +
                               std::to_string(i.x) + "," + std::to_string(i.y) + ")";
    // Rounded first, so that a tiny negative angle does not print as -0.00.
    const std::string angle =
        fixed(std::round(angle_degrees(r.engine) * 100) / 100, "%.2f") + " deg";
    // While measuring, nothing is written, so the line must not speak of what became of the page.
    const char* left = s.measure ? "" : ", left as it was";
    switch (r.outcome) {
        case page_outcome::straightened:
            line += angle;
            if (r.engine.source == UNTILT_PAGE_SOURCE_TEXT) line += " by its text";
            line += ", page " + region;
            if (s.mode & MODE_CROP_ONLY) line += ", cut out unrotated";
            break;
        case page_outcome::no_angle: line += "no angle found, region " + region; break;
        case page_outcome::over_max_angle:
            // Dereferences max_angle unchecked: this outcome may only be set when the settings
            // hold a maximum. With "%g" a limit of 5.0 prints as "5".
            line += angle + ", over --max-angle " + fixed(*s.max_angle, "%g") + left;
            break;
        case page_outcome::under_min_angle:
            // Needs min_angle to be set, in the same way as the maximum above.
            line += angle + ", under --min-angle " + fixed(*s.min_angle, "%g") +
                    (s.measure ? "" : ", page " + region + " cut out unrotated");
            break;
        case page_outcome::turned: line += "turned by " + angle + " as given"; break;
        case page_outcome::unchanged: line += "left unchanged"; break;
    }
    if (r.upright_deg != 0)
        line += ", turned upright from " + std::to_string(r.upright_deg) + " deg";
    return line;
}

// Builds the object in the order the keys are assigned, since ordered_json keeps insertion order.
// A page turned by a given angle lacks the keys from "method" to "work", while the keys outside
// that block are present for every page and null where they have no value.
json page_report(const page_place& place, const io::page& in, const page_result& r,
                 const page_settings& s) {
    const bool measured = r.outcome != page_outcome::turned;
    const untilt_page_result& e = r.engine;
    // Tested before any conversion, so that the SLANT_NONE marker is not reported as an angle.
    const bool has_angle = e.page.slant != SLANT_NONE;
    json j;
    j["file"] = place.file;
    j["page"] = place.page;
    j["pages"] = place.pages;
    j["output"] = place.output.empty() ? json(nullptr) : json(place.output);
    j["status"] = outcome_name(r.outcome);
    j["angle_deg"] = has_angle ? json(angle_degrees(e)) : json(nullptr);
    j["angle_rad"] = has_angle ? json(e.page.slant) : json(nullptr);
    // True only if pixels were really turned: an image was wanted, the outcome applies an angle,
    // and the region's tilt is not zero. A page straightened at exactly zero tilt has status
    // "straightened" and "rotated" false.
    j["rotated"] = !s.measure && e.region_tilt_rad != 0 &&
                   (r.outcome == page_outcome::straightened || r.outcome == page_outcome::turned);
    j["threshold"] = measured ? json(e.threshold) : json(nullptr);
    // False for a turned page even when no threshold was given, because none was chosen for it.
    j["threshold_auto"] = measured && !s.threshold;
    j["image"] = {{"width", in.width},
                  {"height", in.height},
                  {"format", format_label(in.format)},
                  {"dpi_x", in.dpi_x},
                  {"dpi_y", in.dpi_y}};
    j["region"] = rect(e.page.x, e.page.y, e.page.width, e.page.height);
    // An empty image, as when measuring, gives null. This is the size of the page to write, which
    // may differ from "image", the size of the input.
    j["output_size"] = r.image.pixels.empty()
                           ? json(nullptr)
                           : json{{"width", r.image.width}, {"height", r.image.height}};
    j["mode"] = mode_of(s);
    j["milliseconds"] = r.milliseconds;
    if (measured) {
        j["method"] = method_name(s.method);
        j["source"] = source_name(e.source);
        j["reason"] = untilt_page_reason_text(e.reason);
        // A lookup in a const json requires the key to exist. measurements_of writes both keys
        // even when nothing was found, and that must stay so.
        const json both = measurements_of(e);
        j["border"] = both["border"];
        j["text"] = both["text"];
        j["lines"] = lines_of(e);
        j["vote"] = vote_of(e);
        j["work"] = rect(e.work_x, e.work_y, e.work_width, e.work_height);
    }
    j["orientation"] = orientation_of(r);
    j["anchors"] = {{"source", {{"x", e.source_anchor_x}, {"y", e.source_anchor_y}}},
                    {"dest", {{"x", e.dest_anchor_x}, {"y", e.dest_anchor_y}}}};
    return j;
}

json pdf_image_report(const pdf::page_image_info& found, std::optional<bool> replaced) {
    json j;
    // A width of 0 stands for no image found, and then the whole entry is null.
    if (found.width == 0) {
        j["image"] = nullptr;
    } else {
        j["image"] = {{"filter", found.filter.empty() ? json(nullptr) : json(found.filter)},
                      {"colour_space", found.colour_space},
                      {"bits", found.bits},
                      {"width", found.width},
                      {"height", found.height},
                      {"dpi_x", found.dpi_x},
                      {"dpi_y", found.dpi_y},
                      {"soft_mask", found.soft_mask},
                      {"orientation", found.orientation},
                      {"drawn_turn_deg", found.drawn_turn_deg}};
    }
    // Three states: true or false when a PDF is written, null when none is.
    j["replaced"] = replaced ? json(*replaced) : json(nullptr);
    // A page kept as it was is not coded again.
    j["written_as"] = replaced && *replaced ? json(found.written_as) : json(nullptr);
    return j;
}

// Begins with the same keys as page_report, so both kinds can be read alike up to "status". Here
// "reason" says why the image could not be taken, while in page_report it is the engine's reason
// for its decision.
json unchanged_report(const page_place& place, const pdf::page_image_info& found,
                      std::optional<bool> replaced) {
    json j;
    j["file"] = place.file;
    j["page"] = place.page;
    j["pages"] = place.pages;
    j["output"] = place.output.empty() ? json(nullptr) : json(place.output);
    j["status"] = outcome_name(page_outcome::unchanged);
    j["reason"] = found.why_not;
    j["pdf"] = pdf_image_report(found, replaced);
    return j;
}

// Concerns a whole file, so there is no page number. "error" and "skipped" are statuses that
// outcome_name never gives, which tells these objects from those of pages.
json error_report(const std::string& file, const std::string& reason) {
    return {{"file", file}, {"status", "error"}, {"error", reason}};
}

json skipped_report(const std::string& file, const std::string& output) {
    return {{"file", file}, {"output", output}, {"status", "skipped"}};
}

// A turned page gets two lines, the note and the times. Any other page gets six, with the border
// and text lines present even when nothing was found.
std::vector<std::string> detail_lines(const page_result& r, const page_settings& s,
                                      const page_times& t) {
    std::vector<std::string> lines;
    if (r.outcome == page_outcome::turned) {
        lines.push_back("  nothing measured: turned as given");
    } else {
        const untilt_page_result& e = r.engine;
        lines.push_back("  threshold " + std::to_string(e.threshold) +
                        (s.threshold ? " as given" : ", chosen from the page"));
        lines.push_back(e.border_found
                            ? "  border: " + fixed(e.border_angle_deg, "%.2f") + " deg, " +
                                  std::to_string(e.border_sides_found) + " sides found, " +
                                  std::to_string(e.border_sides_kept) + " kept, within " +
                                  fixed(e.border_spread_deg, "%.2f") + " deg"
                            : "  border: none found (" + std::to_string(e.border_sides_found) +
                                  " sides found)");
        lines.push_back(e.text_found
                            ? "  text: " + fixed(e.text_angle_deg, "%.2f") + " deg, clarity " +
                                  fixed(e.text_clarity, "%.2f") + ", halves within " +
                                  fixed(e.text_spread_deg, "%.2f") + " deg"
                            : "  text: no lines found");
        // The std::string is needed because two character pointers cannot be added. The same goes
        // for "unsure" below, whose other arm is a std::string.
        lines.push_back(std::string("  decision: ") + source_name(e.source) + ", " +
                        untilt_page_reason_text(e.reason));
        lines.push_back("  orientation: " +
                        (e.orientation_deg >= 0 ? std::to_string(e.orientation_deg) + " deg"
                                                : std::string("unsure")) +
                        ", confidence " + fixed(e.orientation_confidence, "%.2f") + ", " +
                        untilt_page_orientation_text(e.orientation_reason));
    }
    lines.push_back("  time: " + fixed(t.reading, "%.1f") + " ms reading, " +
                    fixed(t.straightening, "%.1f") + " ms straightening, " +
                    fixed(t.writing, "%.1f") + " ms writing");
    return lines;
}

// For example, 10 straightened, 1 turned, 1 without an angle, 1 over the maximum, 2 under the
// minimum and 3 unchanged give 18 in all. Taking off the 3 leaves 15, then 2 left and 2 cut leave
// "11 pages straightened", which includes the turned one.
std::string summary_text(const run_counts& c, bool measure, bool skipping, double seconds) {
    // The outcome's value is the index into the counts, so a new outcome needs PAGE_OUTCOMES
    // raised with it.
    const auto count = [&](page_outcome o) { return c.pages[static_cast<int>(o)]; };
    // The trailing space is part of the result, so callers append the next word directly.
    const auto pages = [](size_t n) { return std::to_string(n) + (n == 1 ? " page " : " pages "); };
    const auto files = [](size_t n) { return std::to_string(n) + (n == 1 ? " file " : " files "); };
    size_t all = 0;
    for (const size_t n : c.pages) all += n;
    const size_t kept = count(page_outcome::unchanged);
    // Unchanged pages come off first, as they are told separately at the end. Each count
    // subtracted is part of the sum, so the unsigned arithmetic cannot wrap.
    all -= kept;
    std::string text = "untilt: ";
    if (measure) {
        // Pages over the maximum or under the minimum count as having an angle, since one was
        // measured.
        text += pages(all) + "measured, " + std::to_string(all - count(page_outcome::no_angle)) +
                " with an angle";
    } else {
        const size_t left = count(page_outcome::no_angle) + count(page_outcome::over_max_angle);
        const size_t cut = count(page_outcome::under_min_angle);
        text += pages(all - left - cut) + "straightened, " + std::to_string(left) +
                (left == 1 ? " left as it was" : " left as they were");
        if (cut > 0) text += ", " + std::to_string(cut) + " cut out unrotated";
    }
    // PDF pages whose scanned image cannot be taken alone, each warned of.
    if (kept > 0) text += ", " + pages(kept) + (measure ? "not measured" : "left unchanged");
    text += "; " + files(c.failed) + "failed";
    if (skipping) text += ", " + std::to_string(c.skipped) + " skipped as up to date";
    return text + "; " + fixed(seconds, "%.2f") + " s";
}

// An indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so
// each object takes exactly one line. The false leaves valid UTF-8 as it is instead of escaping it
// to ASCII.
std::string json_line(const json& object) {
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace untilt::cli
