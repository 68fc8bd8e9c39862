/*
 * Builds JSON text by appending to strings. Each add overload turns its value into finished JSON
 * and hands it to member, which joins it to the members so far; text() adds the braces only when
 * asked, so an object can still grow after it was nested as a copy in another. All strings and
 * keys pass through jsonString, which relies on utf8Length to tell valid UTF-8 from stray bytes.
 */
#include "tools/json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// The length of the UTF-8 sequence at `at`, or 0 when it is not one.
size_t utf8Length(const std::string &text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else
        return 0;
    // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
    // inside the string.
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3f);
    }
    // The smallest code point that needs each length, indexed by length, to refuse overlong forms:
    // e0 80 80 decodes to 0, below 0x800. Surrogates and codes above 0x10ffff are refused too.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

} // namespace

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c < 0x80)
            out += char(c);
        else if (const size_t length = utf8Length(text, i)) {
            // A valid sequence is copied whole and skipped whole. An invalid byte instead becomes
            // one U+FFFD and advances by one, so a damaged sequence can give several.
            out += text.substr(i, length);
            i += length;
            continue;
        } else
            out += "\\ufffd";
        ++i;
    }
    return out + "\"";
}

std::string hexOf(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        // The cast comes first because a negative char would shift to a negative index.
        out += digits[static_cast<uint8_t>(byte) >> 4];
        out += digits[static_cast<uint8_t>(byte) & 0x0f];
    }
    return out;
}

// `json` must be valid JSON already, as it is inserted unescaped. Keys are not compared, so adding
// one twice writes it twice.
JsonObject &JsonObject::member(const std::string &key, const std::string &json)
{
    if (!m_members.empty())
        m_members += ",";
    m_members += jsonString(key) + ":" + json;
    return *this;
}

JsonObject &JsonObject::add(const std::string &key, const std::string &value) { return member(key, jsonString(value)); }

JsonObject &JsonObject::add(const std::string &key, long long value) { return member(key, std::to_string(value)); }

JsonObject &JsonObject::add(const std::string &key, double value)
{
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(value))
        return member(key, "null");
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return member(key, text);
}

// A string literal would convert to bool before std::string, which is why the class also has an
// overload for const char *.
JsonObject &JsonObject::add(const std::string &key, bool value) { return member(key, value ? "true" : "false"); }

JsonObject &JsonObject::add(const std::string &key, const std::vector<long long> &values)
{
    std::string json = "[";
    for (size_t i = 0; i < values.size(); ++i)
        json += (i ? "," : "") + std::to_string(values[i]);
    return member(key, json + "]");
}

JsonObject &JsonObject::add(const std::string &key, const std::vector<std::string> &values)
{
    std::string json = "[";
    for (size_t i = 0; i < values.size(); ++i)
        json += (i ? "," : "") + jsonString(values[i]);
    return member(key, json + "]");
}

JsonObject &JsonObject::add(const std::string &key, const JsonObject &object) { return member(key, object.text()); }
