#pragma once
// The fields of a reply as JSON values, chosen by the command that asked
// for it: numbers as numbers, texts as strings. A reply without fields
// of its own (sections, plain text) gives an empty object; the console's
// decoded text says the rest.

#include "tools/json.h"

#include <string>

JsonObject replyFields(const std::string &command, const std::string &bytes);
