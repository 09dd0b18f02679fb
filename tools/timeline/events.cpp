#include "events.h"

#include <cstdio>

namespace timeline {

std::string format(const Event& e)
{
    char head[64];
    std::snprintf(head, sizeof head, "+%.3f %d ", e.t, static_cast<int>(e.tid));
    std::string line = head + e.word;
    if (!e.details.empty())
        line += ' ' + e.details;
    return line;
}

std::string c_escape(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char oct[8];
                std::snprintf(oct, sizeof oct, "\\%03o", c);
                out += oct;
            }
        }
    }
    return out;
}

}  // namespace timeline
