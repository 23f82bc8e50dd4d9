// Comments through the file-manager service (qz-finder): comment get, set,
// append and block; and alert, the handler's error alert.

#include "Commands.h"
#include "Output.h"
#include "Tool.h"
#include "appkit/Alert.h"
#include "carbon/AEDataModel.h"
#include "finder_comments/FinderComments.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace qzk {
namespace {

// One struct serves both commands: the comment subcommands fill path and text, alert fills title
// and message. Each command makes its own instance.
struct Arguments {
  std::string path;
  std::string text;
  std::string title;
  std::string message;
};

// The service's and the event layer's result codes, as a user reads them.
int explain(OSErr result, const std::string &path) {
  std::string why;
  int status = kExitFailed;
  switch (result) {
  case procNotFound:
  case connectionInvalid:
    why = tr("the file-manager service is not reachable") + " (" +
          tr("check that a session bus runs (DBUS_SESSION_BUS_ADDRESS) and that a folder of "
             "XDG_DATA_DIRS holds dbus-1/services/ with qz-finder's service file, as "
             "PREFIX/share does after an install") +
          ")";
    status = kExitNoService;
    break;
  case -43:  // fnfErr
    why = reason(ENOENT);
    break;
  case -54:    // permErr
  case -5000:  // afpAccessDenied
    why = reason(EACCES);
    break;
  case -44:  // wPrErr
  case -61:  // wrPermErr
    why = reason(EROFS);
    break;
  case -34:  // dskFulErr
    why = tr("no space for the comment");
    break;
  default:
    why = tr("the file-manager service answered error {code}", {{"code", std::to_string(result)}});
    break;
  }
  printError(path + ": " + why);
  return status;
}

// On failure the error is already printed and status is set, so callers just return status; on
// success status is left alone.
bool makeRef(const std::string &path, FSRef &ref, int &status) {
  const OSStatus made = FSPathMakeRef(reinterpret_cast<const UInt8 *>(path.c_str()), &ref, nullptr);
  if (made == noErr) {
    return true;
  }
  struct stat st {};
  // The OSStatus is not shown to the user: lstat is asked for an errno instead. When lstat does
  // find an item, a dangling symbolic link included, there is no errno to report and EINVAL stands
  // in.
  const int error = ::lstat(path.c_str(), &st) != 0 ? errno : EINVAL;
  printError(path + ": " + reason(error));
  status = kExitFailed;
  return false;
}

// comment is assigned only on noErr, and then owns the string; on any other result it keeps what
// it held.
OSErr readComment(const FSRef &ref, qz::CFRef<CFStringRef> &comment) {
  CFStringRef text = nullptr;
  const OSErr result = GetCommentCFString(&ref, &text, MyAEIdlingFunction);
  if (result == noErr) {
    comment = qz::adopt(text);
  }
  return result;
}

// Serves both get and block: the whole comment is fetched either way, and blockOnly then narrows
// it to the keyword block.
int get(const Arguments &args, bool blockOnly) {
  int status = kExitOK;
  FSRef ref{};
  if (!makeRef(args.path, ref, status)) {
    return status;
  }
  qz::CFRef<CFStringRef> comment;
  if (const OSErr result = readComment(ref, comment); result != noErr) {
    return explain(result, args.path);
  }
  std::string text = qz::toUTF8(comment.get());
  if (blockOnly) {
    // The call fills in both ranges, but only the returned block is used here.
    CFRange opening{};
    CFRange closing{};
    const auto block =
        qz::adopt(GetQZKeywordsFromFinderComments(comment.get(), &opening, &closing));
    // A missing block is an answer, not an error: nothing goes to the error output, JSON carries a
    // null block, and the exit status is kExitNo so that a script can test for it.
    if (!block) {
      if (options().json) {
        printJSON({{"path", args.path}, {"block", nullptr}});
      }
      return kExitNo;
    }
    text = qz::toUTF8(block.get());
  }
  if (options().json) {
    printJSON({{"path", args.path}, {blockOnly ? "block" : "comment", text}});
  } else {
    std::printf("%s\n", text.c_str());
  }
  return kExitOK;
}

int set(const Arguments &args, bool append) {
  int status = kExitOK;
  // The text is checked before the path, so an unusable text ends as a usage error before the file
  // is looked at.
  const auto text = textArgument(args.text, tr("the comment"));
  if (!text) {
    return kExitUsage;
  }
  FSRef ref{};
  if (!makeRef(args.path, ref, status)) {
    return status;
  }
  OSErr result = noErr;
  if (append) {
    qz::CFRef<CFStringRef> existing;
    // The existing comment is read first because the append call takes it as an argument. If the
    // read fails, nothing is appended and its code goes to explain() below.
    result = readComment(ref, existing);
    if (result == noErr) {
      result = AppendToFinderComments(ref, existing.get(), text.get());
    }
  } else {
    // Waiting for the reply is what tells whether the comment was stored.
    result = SetCommentCFString(&ref, text.get(), MyAEIdlingFunction);
  }
  if (result != noErr) {
    return explain(result, args.path);
  }
  // The JSON repeats the text given on the command line; the comment is not read back. Without
  // JSON, success prints nothing.
  if (options().json) {
    printJSON({{"path", args.path}, {append ? "appended" : "comment", args.text}});
  }
  return kExitOK;
}

}  // namespace

void addCommentCommands(CLI::App &app, int &status) {
  if (!buildsCommand("comment")) {
    return;
  }
  CLI::App *comment =
      addCommand(app, "comment", tr("Read or replace the comment of a file or folder"));
  // Exactly one of the subcommands must be given; a bare "comment" is a parse error.
  comment->require_subcommand(1);
  // The parser writes into these fields and the callbacks read them after this function has
  // returned, so the callbacks share ownership. status is held by reference and must outlive the
  // parse.
  auto args = std::make_shared<Arguments>();
  auto withPath = [&](const std::string &name, const std::string &help) {
    CLI::App *cmd = addCommand(*comment, name, help);
    cmd->add_option("path", args->path, tr("the file or folder"))->required();
    return cmd;
  };
  withPath("get", tr("Print the comment"))->callback([args, &status] {
    status = get(*args, false);
  });
  withPath("block", tr("Print the keyword block of the comment (exit status 1 when there is none)"))
      ->callback([args, &status] { status = get(*args, true); });
  CLI::App *setCmd = withPath("set", tr("Replace the comment"));
  setCmd->add_option("text", args->text, tr("the new comment"))->required();
  setCmd->callback([args, &status] { status = set(*args, false); });
  CLI::App *appendCmd = withPath("append", tr("Add text to the end of the comment"));
  appendCmd->add_option("text", args->text, tr("the text to add"))->required();
  appendCmd->callback([args, &status] { status = set(*args, true); });
}

void addAlertCommand(CLI::App &app, int &status) {
  if (!buildsCommand("alert")) {
    return;
  }
  auto args = std::make_shared<Arguments>();
  CLI::App *cmd = addCommand(app, "alert", tr("Show the component's error alert"));
  cmd->add_option("title", args->title, tr("the title"))->required();
  cmd->add_option("message", args->message, tr("the message"))->required();
  cmd->callback([args, &status] {
    const auto title = textArgument(args->title, tr("the title"));
    const auto message = textArgument(args->message, tr("the message"));
    if (!title || !message) {
      status = kExitUsage;
      return;
    }
    // The handler is asked for only once both texts are usable. Whether the panel appeared is
    // learned from the separate query that follows, so the two calls must stay in this order.
    handler().displayErrorTitle_description(title.get(), message.get());
    if (!QZAlertPanelWasShown()) {
      printError(tr("no alert could be shown (no display and no terminal)"));
      status = kExitFailed;
      return;
    }
    if (options().json) {
      printJSON({{"title", args->title}, {"message", args->message}, {"shown", true}});
    }
    status = kExitOK;
  });
}

}  // namespace qzk
