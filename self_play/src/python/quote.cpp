/*
 * Turns a text into a double-quoted, escaped form that fits on one line. quoted walks the bytes
 * from left to right: decode validates and measures the character at the current position, and
 * then a short escape, the original bytes or a hexadecimal escape is appended, with prints
 * deciding between the last two. Every step consumes at least one byte, so malformed input cannot
 * stall the loop.
 */
#include "quote.h"

#include <cstdint>
#include <cstdio>

namespace self_play {

namespace {

bool prints(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;  // C0, DEL, C1
    if (cp == 0xAD) return false;                              // soft hyphen
    if (cp >= 0x200B && cp <= 0x200F) return false;            // zero-width and direction marks
    if (cp >= 0x2028 && cp <= 0x202E) return false;            // separators, embeddings
    if (cp >= 0x2060 && cp <= 0x206F) return false;            // invisible operators
    if (cp == 0xFEFF) return false;                            // byte order mark
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;            // interlinear annotation
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;            // surrogates
    // Matches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, for example.
    if ((cp & 0xFFFE) == 0xFFFE) return false;                 // noncharacters
    return cp <= 0x10FFFF;
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8.
size_t decode(std::string_view text, size_t i, uint32_t& cp) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise turn negative and
    // break the comparisons.
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b0 = byte(i);
    size_t len;
    uint32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms: C0 80 decodes to 0, below the two-byte minimum of 0x80. A valid E2
    // 82 AC goes from 0x2 through 0x82 to 0x20AC.
    if (cp < min || cp > 0x10FFFF) return 0;
    return len;
}

void append_code(std::string& out, uint32_t cp) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
    out += buffer;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = decode(text, i, cp);
        if (len == 0) {
            append_code(out, 0xFFFD);  // a byte that is not UTF-8
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (prints(cp)) {
                    out.append(text.substr(i, len));
                } else {
                    append_code(out, cp);
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace self_play
