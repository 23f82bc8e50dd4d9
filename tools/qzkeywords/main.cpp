// qzkeywords: a host of the QZ Keywords component, offering from a shell
// everything the component does.

#include "Commands.h"
#include "FileJobs.h"
#include "Tool.h"
#include "foundation/ItemLock.h"
#include "keyword_handler/KeywordListStatus.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qzk {

// The command line, checked before CLI11 parses it, so that every mistake
// is told in the tool's own words (translated like its other messages) and
// a file name after "--" is a file name wherever "--" stands.
namespace {

std::vector<CLI::App *> subcommandsOf(CLI::App *app) {
  return app->get_subcommands([](CLI::App *) { return true; });
}

std::vector<CLI::Option *> positionalsOf(CLI::App *app) {
  return app->get_options([](const CLI::Option *option) { return !option->nonpositional(); });
}

CLI::App *subcommandNamed(CLI::App *app, const std::string &word) {
  for (CLI::App *sub : subcommandsOf(app)) {
    if (sub->check_name(word)) {
      return sub;
    }
  }
  return nullptr;
}

// The option a word names, in app or, as the tool's own options fall
// through, in the commands above it.
const CLI::Option *optionNamed(CLI::App *app, const std::string &name) {
  for (CLI::App *at = app; at != nullptr; at = at->get_parent()) {
    if (const CLI::Option *option = at->get_option_no_throw(name)) {
      return option;
    }
  }
  return nullptr;
}

bool takesValue(const CLI::Option *option) {
  return option->get_type_size_max() > 0 && option->get_items_expected_max() > 0;
}

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The candidate nearest to word: one it begins, or one at most two edits
// away (one for short words); empty when none is near.
std::string nearest(const std::string &word, const std::vector<std::string> &candidates) {
  std::string best;
  size_t bestDistance = std::max<size_t>(word.size() <= 3 ? 1 : 2, 1) + 1;
  for (const std::string &candidate : candidates) {
    const size_t d =
        candidate.rfind(word, 0) == 0 && word.size() >= 2 ? 1 : editDistance(word, candidate);
    if (d < bestDistance) {
      best = candidate;
      bestDistance = d;
    }
  }
  return best;
}

std::string commandPath(CLI::App *app) {
  std::string path;
  for (CLI::App *at = app; at != nullptr && at->get_parent() != nullptr; at = at->get_parent()) {
    path = at->get_name() + (path.empty() ? "" : " " + path);
  }
  return path;
}

// "qzkeywords has KEYWORD PATH", with [ ] and ... as the arguments allow.
std::string usageOf(CLI::App *app) {
  std::string usage = "qzkeywords";
  if (const std::string path = commandPath(app); !path.empty()) {
    usage += " " + path;
  }
  for (CLI::Option *positional : positionalsOf(app)) {
    std::string name = positional->get_name();
    for (char &c : name) {
      c = c == '-' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (positional->get_items_expected_max() > 1) {
      name += "...";
    }
    usage += positional->get_required() ? " " + name : " [" + name + "]";
  }
  if (subcommandsOf(app).size() > 0) {
    usage += app->get_require_subcommand_min() > 0 ? " COMMAND" : " [COMMAND]";
  }
  return usage;
}

std::string quoted(const std::string &word) {
  return "\"" + word + "\"";
}

struct CommandLineError {
  std::string message;
};

std::string unknownCommand(CLI::App *app, const std::string &word) {
  std::vector<std::string> names;
  for (CLI::App *sub : subcommandsOf(app)) {
    names.push_back(sub->get_name());
  }
  std::string text = app->get_parent() == nullptr
                         ? tr("\"{word}\" is not a qzkeywords command", {{"word", word}})
                         : tr("\"{word}\" is not a subcommand of \"{command}\"",
                              {{"word", word}, {"command", commandPath(app)}});
  if (const std::string near = nearest(word, names); !near.empty()) {
    text += "; " + tr("did you mean \"{near}\"?", {{"near", near}});
  } else if (app->get_parent() != nullptr) {
    std::string list;
    for (const std::string &name : names) {
      list += (list.empty() ? "" : ", ") + name;
    }
    text += " (" + tr("its subcommands: {list}", {{"list", list}}) + ")";
  }
  return text;
}

std::string unknownOption(CLI::App *app, const std::string &word) {
  std::vector<std::string> names;
  for (CLI::App *at = app; at != nullptr; at = at->get_parent()) {
    for (const CLI::Option *option : at->get_options()) {
      for (const std::string &name : option->get_lnames()) {
        names.push_back("--" + name);
      }
    }
  }
  const std::string name = word.substr(0, word.find('='));
  std::string text = tr("unknown option {option}", {{"option", quoted(name)}});
  if (const std::string near = word.rfind("--", 0) == 0 ? nearest(name, names) : std::string();
      !near.empty()) {
    return text + "; " + tr("did you mean \"{near}\"?", {{"near", near}});
  }
  if (positionalsOf(app).empty()) {
    return text;
  }
  // Most often a file whose name begins with "-".
  std::string command = "qzkeywords";
  if (const std::string path = commandPath(app); !path.empty()) {
    command += " " + path;
  }
  return text + " (" +
         tr("a name that begins with \"-\" goes after \"--\", as in \"{example}\", or is "
            "written ./{word}",
            {{"example", command + " ... -- " + word}, {"word", word}}) +
         ")";
}

// Checks argv against the commands of root and hands back the command line
// for CLI11: "help [COMMAND]" turned into "[COMMAND] --help", and, when "--"
// was given, every plain argument moved after one "--" at the end; a
// CommandLineError says what is wrong.
std::vector<std::string> checkCommandLine(CLI::App &root, int argc, char **argv) {
  // The words as given (the order tells some commands which argument is
  // which) and, apart, the options and commands with the plain arguments.
  std::vector<std::string> line{argv[0]};
  std::vector<std::string> head{argv[0]};
  std::vector<std::string> positionals;
  const auto keep = [&](const std::string &word) {
    head.push_back(word);
    line.push_back(word);
  };
  CLI::App *app = &root;
  bool afterDashes = false;
  bool help = false;
  bool helpCommand = false;
  auto need = [&](int &i) -> std::string {
    if (i + 1 >= argc) {
      throw CommandLineError{tr("{option} needs a value", {{"option", quoted(argv[i])}})};
    }
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (afterDashes) {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--" && !helpCommand) {
      afterDashes = true;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      const bool isLong = arg.rfind("--", 0) == 0;
      if (isLong) {
        const std::string name = arg.substr(0, arg.find('='));
        const CLI::Option *option = optionNamed(app, name);
        if (option == nullptr) {
          throw CommandLineError{unknownOption(app, arg)};
        }
        help = help || name == "--help" || name == "--version";
        keep(arg);
        if (takesValue(option) && name.size() == arg.size()) {
          keep(need(i));
        }
        continue;
      }
      // One or more short options in one word: -rq, -j4, -j 4.
      keep(arg);
      for (size_t at = 1; at < arg.size(); ++at) {
        const CLI::Option *option = optionNamed(app, std::string{'-', arg[at]});
        if (option == nullptr) {
          throw CommandLineError{unknownOption(app, arg)};
        }
        help = help || arg[at] == 'h';
        if (takesValue(option)) {
          if (at + 1 == arg.size()) {
            keep(need(i));
          }
          break;
        }
      }
      continue;
    }
    if (app == &root && arg == "help" && positionals.empty()) {  // "help help" too
      helpCommand = true;
      help = true;
      continue;
    }
    const auto subcommands = subcommandsOf(app);
    if (positionals.empty() && !subcommands.empty()) {
      if (CLI::App *sub = subcommandNamed(app, arg)) {
        keep(arg);
        app = sub;
        continue;
      }
      if (positionalsOf(app).empty()) {
        throw CommandLineError{unknownCommand(app, arg)};
      }
    }
    if (helpCommand) {
      throw CommandLineError{unknownCommand(app, arg)};
    }
    positionals.push_back(arg);
    line.push_back(arg);
  }
  if (helpCommand) {
    keep("--help");
  }
  if (!help) {
    size_t capacity = 0;
    size_t required = 0;
    std::string missing;
    for (CLI::Option *positional : positionalsOf(app)) {
      const auto most = static_cast<size_t>(std::max(positional->get_items_expected_max(), 0));
      const auto least = static_cast<size_t>(std::max(positional->get_items_expected_min(), 1));
      capacity = most > SIZE_MAX - capacity ? SIZE_MAX : capacity + most;
      if (positional->get_required()) {
        required += least;
        if (missing.empty() && positionals.size() < required) {
          missing = positional->get_name();
        }
      }
    }
    if (positionals.size() > capacity) {
      const std::string extra = positionals[capacity];
      if (app == &root) {
        throw CommandLineError{tr("a command is missing: {usage}", {{"usage", usageOf(app)}})};
      }
      if (capacity == 0) {
        throw CommandLineError{
            tr("{command} takes no arguments ({word} was not expected)",
               {{"command", quoted(commandPath(app))}, {"word", quoted(extra)}})};
      }
      throw CommandLineError{tr("too many arguments: {command} takes one {last} ({usage}); {word} "
                                "is one too many",
                                {{"command", quoted(commandPath(app))},
                                 {"usage", usageOf(app)},
                                 {"last",
                                  [&] {
                                    std::string name = positionalsOf(app).back()->get_name();
                                    for (char &c : name) {
                                      c = static_cast<char>(
                                          std::toupper(static_cast<unsigned char>(c)));
                                    }
                                    return name;
                                  }()},
                                 {"word", quoted(extra)}})};
    }
    if (app->get_require_subcommand_min() > 0) {
      std::string list;
      for (CLI::App *sub : subcommandsOf(app)) {
        list += (list.empty() ? "" : ", ") + sub->get_name();
      }
      throw CommandLineError{app == &root
                                 ? tr("a command is missing: {usage}", {{"usage", usageOf(app)}})
                                 : tr("{command} needs a subcommand: {list}",
                                      {{"command", quoted(commandPath(app))}, {"list", list}})};
    }
    if (!missing.empty()) {
      for (char &c : missing) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      throw CommandLineError{
          tr("{name} is missing: {usage}", {{"name", missing}, {"usage", usageOf(app)}})};
    }
  }
  if (!afterDashes) {
    return line;
  }
  // After "--" CLI11 takes plain arguments only while a positional still
  // lacks its first value: all of them go after one "--" at the end.
  if (!positionals.empty()) {
    head.push_back("--");
    head.insert(head.end(), positionals.begin(), positionals.end());
  }
  return head;
}

}  // namespace

QZKeywordHandler &handler() {
  QZKeywordHandler *instance = QZKeywordHandler::sharedKeywordMarker();
  if (instance == nullptr) {
    printError(tr("the keyword component could not be set up"));
    std::exit(kExitFailed);
  }
  return *instance;
}

// Once, whatever the command: a keyword list that could not be read was
// kept aside before a new one was written in its place.
void reportKeptAside() {
  const auto kept = qz::adopt(QZKeywordListCopyKeptAsidePath());
  if (!kept) {
    return;
  }
  const auto path = qz::adopt(QZKeywordListCopyPreferencesPath());
  printError(tr("the keyword list {path} could not be read; it was kept as {kept}, and a new "
                "list was started",
                {{"path", qz::toUTF8(path.get())}, {"kept", qz::toUTF8(kept.get())}}));
}

namespace {
// The one command the tool builds, or empty for every command.
std::string &onlyCommand() {
  static std::string name;
  return name;
}
}  // namespace

bool buildsCommand(std::string_view name) {
  return onlyCommand().empty() || name == onlyCommand();
}

// The tool's own options, which every command takes: listed in each
// command's help under this heading too.
constexpr const char *kEveryCommandGroup = "Options of every command";

CLI::App *addCommand(CLI::App &parent, const std::string &name, const std::string &description) {
  CLI::App *command = parent.add_subcommand(name, description);
  command->fallthrough();
  command->add_flag("--json", options().json, tr("print data as JSON"))->group(kEveryCommandGroup);
  command->add_flag("-q,--quiet", options().quiet, tr("print no notes, answers or progress"))
      ->group(kEveryCommandGroup);
  return command;
}

// The parser's own texts in the tool's language: the labels of the help
// pages, the group headings and the help flag.
void translateHelp(CLI::App &app) {
  for (CLI::Option *option : app.get_options()) {
    if (option->nonpositional() && option->get_group() != kEveryCommandGroup) {
      option->group(tr("Options"));
    }
  }
  for (CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; })) {
    sub->group(app.get_parent() == nullptr ? tr("Commands") : tr("Subcommands"));
    translateHelp(*sub);
  }
}

void labelHelp(CLI::App &app) {
  const auto formatter = app.get_formatter();
  for (const char *label : {"Usage", "OPTIONS", "SUBCOMMAND", "SUBCOMMANDS", "Positionals",
                            "REQUIRED", "TEXT", "INT", "UINT", "FLOAT", "Needs", "Excludes"}) {
    formatter->label(label, tr(label));
  }
}

// The help texts, registered untranslated (deferTranslation), in the tool's
// language: just before the help is printed.
void translateHelpTexts(CLI::App &app) {
  app.description(tr(app.get_description()));
  if (!app.get_group().empty()) {
    app.group(tr(app.get_group()));
  }
  for (CLI::Option *option : app.get_options()) {
    option->description(tr(option->get_description()));
    if (!option->get_group().empty()) {
      option->group(tr(option->get_group()));
    }
  }
  for (CLI::App *sub : subcommandsOf(&app)) {
    translateHelpTexts(*sub);
  }
}

namespace {

// The command the line names, when that command alone is all the parser
// needs: the first word after the tool's own flags, on a line that asks
// for no help page or version (those list and describe every command).
// Empty when every command is to be built.
std::string commandToBuild(int argc, char **argv) {
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view word = argv[at];
    if (word != "--json" && word != "-q" && word != "--quiet") {
      break;
    }
  }
  if (at == argc || argv[at][0] == '-' || std::string_view(argv[at]) == "help") {
    return {};
  }
  for (int i = at + 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") {
      break;
    }
    // --help, --version, and any short options that may hold -h.
    if (word.rfind("--help", 0) == 0 || word.rfind("--version", 0) == 0 ||
        (word.size() > 1 && word[0] == '-' && word[1] != '-' &&
         word.find('h') != std::string_view::npos)) {
      return {};
    }
  }
  return argv[at];
}

// The paths of `list PATH...` when the line holds nothing else: no option of
// the tool or of the command, no "--", no word that begins with "-" or is
// empty. That line, the commonest of all, runs without the parser, which
// would find nothing in it to check or convert: building even that one
// command takes longer than listing one file's keywords.
bool plainListPaths(int argc, char **argv, std::vector<std::string> &paths) {
  if (argc < 3 || std::string_view(argv[1]) != "list") {
    return false;
  }
  for (int i = 2; i < argc; ++i) {
    if (argv[i][0] == '\0' || argv[i][0] == '-') {
      paths.clear();
      return false;
    }
    paths.emplace_back(argv[i]);
  }
  return true;
}

// The end of every command: the kept-aside list is told of, and answers
// lost on the way out (a full disk, a closed pipe) are a failure.
int finished(int status) {
  reportKeptAside();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    printError(tr("the output could not be written"));
    return worse(status, kExitFailed);
  }
  return status;
}

// The parser with the tool's options and its commands (only, when given,
// the command of that name).
std::unique_ptr<CLI::App> buildCommandLine(int &status, const std::string &only) {
  onlyCommand() = only;
  deferTranslation(true);
  auto app = std::make_unique<CLI::App>(
      tr("Tag files with keywords, keep the keyword list, and read and write comments."),
      "qzkeywords");
  labelHelp(*app);
  app->set_help_flag("-h,--help", tr("show this help and exit"));
  app->set_version_flag("--version", "qzkeywords " QZ_VERSION, tr("print the version and exit"));
  app->add_flag("--json", options().json, tr("print data as JSON"));
  app->add_flag("-q,--quiet", options().quiet, tr("print no notes, answers or progress"));
  app->require_subcommand(1);

  addFileCommands(*app, status);
  addSearchCommands(*app, status);
  addListCommands(*app, status);
  addCommentCommands(*app, status);
  addAlertCommand(*app, status);
  addInteropCommands(*app, status);
  addEditCommands(*app, status);

  translateHelp(*app);
  deferTranslation(false);
  return app;
}

}  // namespace

// What CLI11 itself still finds wrong, in the tool's words.
std::string parseErrorText(const CLI::ParseError &error) {
  const std::string what = error.what();
  const auto split = [&](const std::string &separator) {
    const size_t at = what.find(separator);
    return at == std::string::npos
               ? std::pair<std::string, std::string>()
               : std::pair(what.substr(0, at), what.substr(at + separator.size()));
  };
  if (dynamic_cast<const CLI::ExcludesError *>(&error) != nullptr) {
    if (const auto [a, b] = split(" excludes "); !a.empty()) {
      return tr("{a} cannot be given together with {b}", {{"a", a}, {"b", b}});
    }
  }
  if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr) {
    if (const auto [name, rest] = split(" is required"); !name.empty() && rest.empty()) {
      return tr("{name} is required", {{"name", name}});
    }
  }
  if (dynamic_cast<const CLI::ConversionError *>(&error) != nullptr ||
      dynamic_cast<const CLI::ValidationError *>(&error) != nullptr) {
    return tr("a value is not valid: {detail}", {{"detail", what}});
  }
  return tr("the command line is wrong: {detail}", {{"detail", what}});
}

}  // namespace qzk

int main(int argc, char **argv) {
  using namespace qzk;
  startUp();
  installInterruptHandlers();
  // The tool holds no record locks of its own on the files it edits: item
  // locks keep their descriptors in its own table, with no hand-over.
  QZItemLockUseCallersDescriptors();

  // A plain list reads its files on this thread alone: no room for the
  // descriptors of workers.
  if (std::vector<std::string> paths; plainListPaths(argc, argv, paths)) {
    int status = kExitOK;
    try {
      status = listFiles(paths);
    } catch (const std::exception &error) {
      reportKeptAside();
      printError(error.what());
      return kExitFailed;
    }
    return finished(status);
  }

  reserveDescriptorsForWorkers();  // while this is the only thread
  int status = kExitOK;
  const std::string named = commandToBuild(argc, argv);
  std::unique_ptr<CLI::App> built = buildCommandLine(status, named);
  if (!named.empty() && subcommandNamed(built.get(), named) == nullptr) {
    // The word is no command of the tool: what is said about it (the
    // command it may have meant) needs every command.
    built = buildCommandLine(status, {});
  }
  CLI::App &app = *built;

  std::vector<std::string> line;
  try {
    line = checkCommandLine(app, argc, argv);
  } catch (const CommandLineError &error) {
    printError(error.message + " " + tr("(--help shows the usage)"));
    return kExitUsage;
  }
  std::vector<char *> words;
  for (std::string &word : line) {
    words.push_back(word.data());
  }
  words.push_back(nullptr);

  try {
    app.parse(static_cast<int>(line.size()), words.data());
  } catch (const CLI::ParseError &error) {
    if (error.get_exit_code() == 0) {
      labelHelp(app);
      translateHelpTexts(app);
      return app.exit(error);  // --help, --version
    }
    printError(parseErrorText(error) + " " + tr("(--help shows the usage)"));
    return kExitUsage;
  } catch (const std::exception &error) {
    reportKeptAside();
    printError(error.what());
    return kExitFailed;
  }
  return finished(status);
}
