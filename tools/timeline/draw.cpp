// The picture's drawing primitives as SVG elements (draw.h).
#include "draw.h"

#include <cstdio>
#include <utility>

namespace timeline::draw {

namespace {

// The length of the UTF-8 sequence that starts at s[i], or 0 if none does there: a byte
// that cannot start one, a sequence cut short, an overlong form, a surrogate, or a code point
// beyond U+10FFFF.
std::size_t utf8_length(const std::string& s, std::size_t i)
{
    // Bytes are compared as unsigned: where char is signed, a byte such as 0xe2 would be negative
    // and pass the lead < 0x80 test as plain ASCII.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    // 0x80 to 0xbf only continue a sequence; 0xc0 and 0xc1 could only start overlong two-byte
    // forms, and 0xf5 upwards would lie beyond U+10FFFF. These leads give 0.
    const std::size_t n = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                          : lead >= 0xf0 && lead <= 0xf4                   ? 4
                                                                           : 0;
    // This bound keeps the reads below inside the string. With the two bytes e2 82 left at the
    // end, n is 3 and the sequence is refused before a third byte is touched.
    if (n == 0 || i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
    // Four leads allow only part of the range 0x80 to 0xbf for their second byte: e0 and f0 with a
    // low one are overlong, ed with a high one is a surrogate, f4 with a high one passes U+10FFFF.
    const unsigned char second = n > 1 ? byte(i + 1) : 0;
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second >= 0xa0) || (lead == 0xf0 && second < 0x90) ||
        (lead == 0xf4 && second >= 0x90))
        return 0;
    return n;
}

// Coordinates and sizes go out with one decimal, so 12 is "12.0" and 3.14159 is "3.1"; finer
// differences are lost.
std::string num(double v)
{
    char s[32];
    std::snprintf(s, sizeof s, "%.1f", v);
    return s;
}

// The marker ids. The constructor defines the markers and arrow refers to them through this one
// function, so the two cannot drift apart.
const char* head_id(Head h)
{
    switch (h) {
    case Head::create: return "create";
    case Head::join: return "join";
    case Head::cancel: return "cancel";
    case Head::release: return "release";
    }
    return "";
}

// Each attribute brings its own leading space, so the result can follow a closing quote directly.
// A default Pen yields an empty string, which leaves the enclosing group's stroke in force.
std::string pen_attributes(const Pen& pen)
{
    std::string a;
    if (!pen.color.empty())
        a += " stroke=\"" + pen.color + "\"";
    // A whole width is written without decimals: 2 gives "2", 1.5 goes through num and gives
    // "1.5".
    if (pen.width > 0)
        a += " stroke-width=\"" + (pen.width == static_cast<int>(pen.width) ? std::to_string(static_cast<int>(pen.width))
                                                                            : num(pen.width)) + "\"";
    if (pen.dash)
        a += std::string(" stroke-dasharray=\"") + pen.dash + "\"";
    return a;
}

// An element that ends here: with a tooltip as its content, or empty.
std::string close(const char* tag, const std::string& tip)
{
    // The caller has left the start tag open; this supplies its ">" or "/>", so no attribute can
    // be added afterwards. The tag must be the one the caller opened.
    if (tip.empty())
        return "/>\n";
    return "><title>" + xml(tip) + "</title></" + tag + ">\n";
}

}  // namespace

// XML 1.0 allows neither control characters (even as character references) nor bytes that
// are not UTF-8: such a byte is shown as \ooo, as in the event lines, so that the picture
// stays well-formed whatever it quotes.
std::string xml(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        const std::size_t n = utf8_length(s, i);
        // A carriage return is among the escaped ones and shows as \015; tab and newline pass as
        // they are.
        if (n == 0 || (n == 1 && ((c >= 0 && c < 0x20 && c != '\t' && c != '\n') || c == 0x7f))) {
            char oct[8];
            std::snprintf(oct, sizeof oct, "\\%03o", static_cast<unsigned char>(c));
            out += oct;
            // Only the one bad byte is consumed, and the scan resumes at the next. For e2 82
            // followed by A, both bytes fail in turn and the A survives: \342\202A.
            ++i;
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // A sequence of several bytes lands here whole, since its lead byte equals none of the
        // ASCII cases above.
        default: out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

// Leaves the svg element open for the drawing calls; finish closes it. Only a reference to the
// stream is kept, so the stream must outlive the Canvas.
Canvas::Canvas(std::ostream& out, double width, double height, const std::string& title) : out_(out)
{
    out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(width) << "\" height=\"" << num(height)
         << "\" viewBox=\"0 0 " << num(width) << " " << num(height)
         << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
         << "<title>" << xml(title) << "</title>\n"
         << "<defs>\n";
    // A new Head needs an entry here as well as in head_id, or its arrows would point to a marker
    // that does not exist. The colour belongs to the marker: an arrow's Pen colours the line, not
    // its head.
    for (auto [head, color] : {std::pair{Head::create, "#333333"}, {Head::join, "#1a73e8"}, {Head::cancel, "#c62828"},
                                {Head::release, "#e65100"}})
        out_ << "<marker id=\"" << head_id(head) << "\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\""
             << " markerHeight=\"7\" orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"" << color
             << "\"/></marker>\n";
    // SVG paints in document order, so the background has to come before anything that should be
    // seen.
    out_ << "</defs>\n"
         << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    text(12, 26, title, Font{.size = 16, .bold = true});
}

// The id is escaped but the class is written as given, so it must already be fit for an attribute.
// No nesting is tracked: each group needs its own end_group before finish.
void Canvas::group(const std::string& cls, const std::string& id)
{
    out_ << "<g class=\"" << cls << "\"";
    if (!id.empty())
        out_ << " id=\"" << xml(id) << "\"";
    out_ << ">\n";
}

void Canvas::end_group()
{
    out_ << "</g>\n";
}

void Canvas::line(double x1, double y1, double x2, double y2, const Pen& pen, const std::string& tip)
{
    out_ << "<line x1=\"" << num(x1) << "\" y1=\"" << num(y1) << "\" x2=\"" << num(x2) << "\" y2=\"" << num(y2)
         << "\"" << pen_attributes(pen) << close("line", tip);
}

void Canvas::rect(double x, double y, double width, double height, const std::string& fill, double opacity,
                  const std::string& tip)
{
    out_ << "<rect x=\"" << num(x) << "\" y=\"" << num(y) << "\" width=\"" << num(width) << "\" height=\""
         << num(height) << "\" fill=\"" << fill << "\"";
    // Full opacity is SVG's default and is left out.
    if (opacity < 1)
        out_ << " fill-opacity=\"" << opacity << "\"";
    out_ << close("rect", tip);
}

void Canvas::text(double x, double y, const std::string& s, const Font& font, const std::string& tip)
{
    out_ << "<text";
    if (font.cls)
        out_ << " class=\"" << font.cls << "\"";
    // The text is drawn at the origin, turned there, then moved to (x, y). A bare rotate would
    // swing it about the document's origin and carry it away from its place.
    if (font.rotate != 0)
        out_ << " transform=\"translate(" << num(x) << "," << num(y) << ") rotate(" << font.rotate << ")\"";
    else
        out_ << " x=\"" << num(x) << "\" y=\"" << num(y) << "\"";
    if (font.anchor)
        out_ << " text-anchor=\"" << font.anchor << "\"";
    if (font.size > 0)
        out_ << " font-size=\"" << font.size << "\"";
    if (font.family)
        out_ << " font-family=\"" << font.family << "\"";
    if (font.bold)
        out_ << " font-weight=\"bold\"";
    if (font.color)
        out_ << " fill=\"" << font.color << "\"";
    out_ << ">" << xml(s);
    if (!tip.empty())
        out_ << "<title>" << xml(tip) << "</title>";
    out_ << "</text>\n";
}

// The head sits at (x2, y2), so the order of the two points gives the direction.
void Canvas::arrow(double x1, double y1, double x2, double y2, Head head, const Pen& pen)
{
    out_ << "<line x1=\"" << num(x1) << "\" y1=\"" << num(y1) << "\" x2=\"" << num(x2) << "\" y2=\"" << num(y2)
         << "\"" << pen_attributes(pen) << " marker-end=\"url(#" << head_id(head) << ")\"/>\n";
}

void Canvas::dot(double x, double y, const std::string& color)
{
    out_ << "<circle cx=\"" << num(x) << "\" cy=\"" << num(y) << "\" r=\"5\" fill=\"" << color << "\"/>\n";
}

void Canvas::square(double x, double y, const std::string& color)
{
    rect(x - 5, y - 5, 10, 10, color);
}

// Two strokes, relative to their starting points: at (100, 50) one runs from (95, 45) to (105,
// 55), the other from (95, 55) to (105, 45).
void Canvas::cross(double x, double y, const std::string& color)
{
    out_ << "<path d=\"M" << num(x - 5) << "," << num(y - 5) << " l10,10 M" << num(x - 5) << "," << num(y + 5)
         << " l10,-10\" stroke=\"" << color << "\" stroke-width=\"2.5\"/>\n";
}

// From (x, y - 5) to the tip at (x + 6, y) and back to (x, y + 5). Without fill="none" the open
// path would be painted as a solid triangle.
void Canvas::chevron(double x, double y, const std::string& color)
{
    out_ << "<path d=\"M" << num(x) << "," << num(y - 5) << " l6,5 l-6,5\" fill=\"none\" stroke=\"" << color
         << "\"/>\n";
}

// The white fill hides whatever was drawn earlier beneath the ring, such as a lane's line.
void Canvas::ring(double x, double y, const std::string& color, const std::string& tip)
{
    out_ << "<circle cx=\"" << num(x) << "\" cy=\"" << num(y) << "\" r=\"5\" fill=\"white\" stroke=\"" << color
         << "\" stroke-width=\"2\"" << close("circle", tip);
}

// With no fill, what was drawn earlier inside the frame stays visible.
void Canvas::frame(double x, double y, double width, double height, const std::string& color)
{
    out_ << "<rect x=\"" << num(x) << "\" y=\"" << num(y) << "\" width=\"" << num(width) << "\" height=\""
         << num(height) << "\" fill=\"none\" stroke=\"" << color << "\" rx=\"4\"/>\n";
}

void Canvas::metadata(const std::string& id, const std::string& text)
{
    out_ << "<metadata id=\"" << xml(id) << "\">" << xml(text) << "</metadata>\n";
}

// Must be the last call, after the open groups are ended: the class has no destructor that would
// do it, and elements written later would fall outside the svg element.
void Canvas::finish()
{
    out_ << "</svg>\n";
}

}  // namespace timeline::draw
