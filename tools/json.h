#pragma once
// A small writer of JSON objects on one line, for the console's --json
// output: strings escaped (control bytes as \u00XX, other bytes that are
// not UTF-8 as U+FFFD), numbers as numbers.

#include <string>
#include <vector>

class JsonObject {
public:
    JsonObject &add(const std::string &key, const std::string &value);
    JsonObject &add(const std::string &key, const char *value) { return add(key, std::string(value)); }
    JsonObject &add(const std::string &key, long long value);
    JsonObject &add(const std::string &key, int value) { return add(key, (long long)value); }
    JsonObject &add(const std::string &key, unsigned value) { return add(key, (long long)value); }
    JsonObject &add(const std::string &key, double value);
    JsonObject &add(const std::string &key, bool value);
    JsonObject &add(const std::string &key, const std::vector<long long> &values);
    JsonObject &add(const std::string &key, const std::vector<std::string> &values);
    JsonObject &add(const std::string &key, const JsonObject &object);
    bool empty() const { return m_members.empty(); }
    // The object: "{...}".
    std::string text() const { return "{" + m_members + "}"; }

private:
    JsonObject &member(const std::string &key, const std::string &json);
    std::string m_members;
};

// `text` as a JSON string, quotes included.
std::string jsonString(const std::string &text);
// The bytes as lower-case hex digits, two a byte.
std::string hexOf(const std::string &bytes);
