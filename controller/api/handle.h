// The command table of the JSON command API. `handle` runs one command by
// name with its raw arguments and returns the reply data (compact JSON text,
// or none) and an error. Every group of commands lives in its own file and
// contributes its rows through a function listed in handle.cpp, so a new
// group adds one file and one line there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/jsonutil.h"

namespace zelk {

// What one command answers. data is compact JSON text; nullopt leaves the
// reply without a "data" key (which differs from the text "null").
struct CmdReply {
  std::optional<std::string> data;
  Error err;
};

// Reply helpers: with data (dumped compact), with data and an error.
CmdReply withData(const ojson& v, Error err = {});
CmdReply withData(const json& v, Error err = {});
CmdReply withError(Error err);
inline CmdReply noData() { return {}; }

// A command's raw arguments: nullptr when the request has no "args" key or
// "args" is null; the command decodes them itself.
using CmdArgs = const json*;
using CmdFn = CmdReply (*)(CmdArgs args);

struct Command {
  std::string_view name;
  CmdFn run;
};

// Row groups (one per file). To add a group: define it, declare it here and
// list it in handle.cpp.
std::vector<Command> serviceCommands();   // status, tick, start, stop, restart, power, ...
std::vector<Command> settingsCommands();  // settings.get, settings.set
std::vector<Command> infoCommands();      // ai.*, tg.*, traffic, conns, apps.list, logs
std::vector<Command> checkCommands();     // selftest, diag, diag.text, diag.save
std::vector<Command> subsCommands();      // subs.*, nodes.add, nodes.remove
std::vector<Command> nodesCommands();     // nodes.list, .select, .fav, .test, .delays, route.test

// Runs one command. A name outside the table: "неизвестная команда %q".
CmdReply handle(std::string_view cmd, CmdArgs args);

// The commands a batch may run.
bool readOnlyCommand(std::string_view cmd);
// "batch": runs the read-only members on a small pool of workers; the data
// is the list of member replies in request order.
CmdReply runBatch(CmdArgs args);

// One reply object as compact text, keys ok, data, error (error left out
// when empty, data when absent); no line feed.
std::string replyText(bool ok, const std::optional<std::string>& data, const std::string& error);

// Argument decoding helpers shared by the rows. "json: cannot unmarshal
// <kind> into <what>" for a value of the wrong kind.
Error unmarshalError(const json& v, std::string_view what);
// Strict decoding of one field of an argument object: missing or null keeps
// dst; a value of the wrong type is an error naming the field.
Error strictString(const json& obj, const char* key, std::string& dst);
Error strictBool(const json& obj, const char* key, bool& dst);

}  // namespace zelk
