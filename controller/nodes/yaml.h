// Reader for the small part of YAML that Clash proxy lists are written in:
// block maps and lists by indentation, one-line flow maps and lists, quoted
// and plain scalars, comments and the block-text markers "|", ">", "|-", ">-".
// It is not a YAML parser: every scalar stays text (numbers, "true", "null"
// and "~" included), tabs count as two blanks everywhere, blank and comment
// lines vanish everywhere (also inside block texts), and a flow collection
// never continues on the next line.
//
// Values are JSON values: a string for text, an array, an object (text keys),
// and null for an empty list item with nothing under it.
//
// The reader never fails: a document outside the subset gives fewer entries.
// At the first line that fits no open structure, or past 1000 levels of
// nesting, every open structure ends and what was read so far is the result.
#pragma once

#include <string_view>
#include <vector>

#include "common/jsonutil.h"

namespace zelk {

// The map entries of the list under the top-level key "proxies" (the first
// line at column 0 that begins with "proxies:"), in order; others ignored.
std::vector<json> ParseClashProxies(std::string_view doc);

// Pieces of the reader, for tests.
// Comment removal: a "#" outside quotes that stands first or after a blank
// or tab cuts the text (an apostrophe counts as a quote); trailing blanks
// and tabs go.
std::string_view stripComment(std::string_view text);
// "key: value" split; false when the text is no pair.
bool splitKV(std::string_view text, std::string_view& key, std::string_view& value);
// Quotes removed: "…" with \" \\ \n \t \/ escapes, '…' with '' for a quote.
std::string unquote(std::string_view text);
// One flow value (a one-line "[…]" or "{…}", or a scalar) from the text.
json parseFlow(std::string_view text);

}  // namespace zelk
