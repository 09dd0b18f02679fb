// The drawing primitives of timeline's picture: SVG elements at the coordinates they are
// given (a line, a rectangle, the marks a lane ends with, a text with its tooltip, an arrow),
// with every text they quote escaped so that the document stays well-formed. They know
// nothing of lanes, events or time: svg.cpp lays those out and calls these.
#pragma once

#include <ostream>
#include <string>

namespace timeline::draw {

// Text for an XML attribute or element, any bytes in: markup characters as entities, and
// what XML 1.0 cannot hold (control characters, bytes that are not UTF-8) as \ooo.
std::string xml(const std::string& s);

// How a line is drawn; empty or zero: inherited from the group it is in.
struct Pen {
    std::string color;
    double width = 0;
    const char* dash = nullptr;  // stroke-dasharray, e.g. "4,3"
};

// How a text is drawn; empty or zero: the document's own (sans-serif, 12).
struct Font {
    double size = 0;
    const char* color = nullptr;
    const char* anchor = nullptr;  // text-anchor: "middle", "end"
    const char* family = nullptr;
    bool bold = false;
    double rotate = 0;             // degrees, about the text's start
    const char* cls = nullptr;     // the element's class, for a reader of the document
};

// The heads an arrow may have, defined once in the document.
enum class Head { create, join, cancel, release };

class Canvas {
public:
    // Writes the document's head: its size, `title` (as its title and its heading), the
    // arrow heads, a white background.
    Canvas(std::ostream& out, double width, double height, const std::string& title);
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // A group of the elements drawn until end_group.
    void group(const std::string& cls, const std::string& id = "");
    void end_group();

    void line(double x1, double y1, double x2, double y2, const Pen& pen, const std::string& tip = "");
    void rect(double x, double y, double width, double height, const std::string& fill, double opacity = 1,
              const std::string& tip = "");
    void text(double x, double y, const std::string& s, const Font& font, const std::string& tip = "");
    void arrow(double x1, double y1, double x2, double y2, Head head, const Pen& pen);

    // Marks of 10 points, centred on (x, y): a dot, a square, a cross; a chevron points right
    // from x.
    void dot(double x, double y, const std::string& color);
    void square(double x, double y, const std::string& color);
    void cross(double x, double y, const std::string& color);
    void chevron(double x, double y, const std::string& color);
    // A hollow circle of 10 points centred on (x, y), with its tooltip.
    void ring(double x, double y, const std::string& color, const std::string& tip = "");

    // An outline of a rectangle, for a frame around lanes.
    void frame(double x, double y, double width, double height, const std::string& color);

    // Text a reader of the document finds in its <metadata> (not drawn).
    void metadata(const std::string& id, const std::string& text);

    // Ends the document.
    void finish();

private:
    std::ostream& out_;
};

}  // namespace timeline::draw
