// Small text readers shared by the link, subscription and configuration code:
// lenient integers, switches, comma lists and base64 as providers write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zelk {

// Trims white space and reads a decimal integer with an optional sign; any
// other text, and a value that does not fit in 64 bits, gives dflt.
int64_t atoiDef(std::string_view s, int64_t dflt);

// True when the trimmed, lower-cased text is "1", "true", "yes" or "on".
bool truthy(std::string_view s);

// Splits at ",", trims each piece and drops the empty ones.
std::vector<std::string> splitCSV(std::string_view s);

// Removes blanks, tabs, line feeds and carriage returns and any trailing "=",
// then decodes with the URL-safe alphabet when the text holds "-" or "_", else
// with the standard one. Leftover bits of the last character are ignored; a
// length of 4n+1 characters or an "=" inside the data is an error.
Result<std::string> b64decode(std::string_view s);

}  // namespace zelk
