// The commands of qzkeywords, each group adding its subcommands to the
// tool. A command's callback leaves its exit status in status.
#pragma once

#include "keyword_handler/QZKeywordHandler.h"

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qzk {

// The component's single handler; creating it binds the kit and sets up
// the keyword list.
QZKeywordHandler &handler();

void addFileCommands(CLI::App &app, int &status);     // add remove list has favorite ...
void addSearchCommands(CLI::App &app, int &status);   // find used
void addListCommands(CLI::App &app, int &status);     // keywords keyword watch
void addCommentCommands(CLI::App &app, int &status);  // comment
void addAlertCommand(CLI::App &app, int &status);     // alert
void addInteropCommands(CLI::App &app, int &status);  // export import sync
void addEditCommands(CLI::App &app, int &status);     // set clear copy rename merge

// `list PATH...` without options: the command itself, as its callback runs
// it once the line is parsed (main.cpp runs it without the parser).
int listFiles(const std::vector<std::string> &paths);

// Whether the tool's command of this name is to be registered: the tool
// builds only the command its command line names when that is all the
// parser needs (see main.cpp), and every command otherwise.
bool buildsCommand(std::string_view name);

// Marks a subcommand the way every command of the tool is set up: the
// tool's own options may follow it, and its help is translated.
CLI::App *addCommand(CLI::App &parent, const std::string &name, const std::string &description);

}  // namespace qzk
