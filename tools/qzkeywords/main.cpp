// qzkeywords: a host of the QZ Keywords component, offering from a shell
// everything the component does.

#include "Commands.h"
#include "Tool.h"
#include "keyword_handler/KeywordListStatus.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace qzk {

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

CLI::App *addCommand(CLI::App &parent, const std::string &name, const std::string &description) {
  CLI::App *command = parent.add_subcommand(name, description);
  command->fallthrough();
  return command;
}

}  // namespace qzk

int main(int argc, char **argv) {
  using namespace qzk;
  startUp();
  installInterruptHandlers();

  CLI::App app(tr("Tag files with keywords, keep the keyword list, and read and write comments."),
               "qzkeywords");
  app.set_version_flag("--version", "qzkeywords " QZ_VERSION);
  app.add_flag("--json", options().json, tr("print data as JSON"));
  app.add_flag("-q,--quiet", options().quiet, tr("print no notes, answers or progress"));
  app.require_subcommand(1);

  int status = kExitOK;
  addFileCommands(app, status);
  addSearchCommands(app, status);
  addListCommands(app, status);
  addCommentCommands(app, status);
  addAlertCommand(app, status);
  addInteropCommands(app, status);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    if (error.get_exit_code() == 0) {
      return app.exit(error);  // --help, --version
    }
    printError(std::string(error.what()) + " " + tr("(--help shows the usage)"));
    return kExitUsage;
  } catch (const std::exception &error) {
    reportKeptAside();
    printError(error.what());
    return kExitFailed;
  }
  reportKeptAside();
  // Answers lost on the way out (a full disk, a closed pipe) are a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    printError(tr("the output could not be written"));
    return worse(status, kExitFailed);
  }
  return status;
}
