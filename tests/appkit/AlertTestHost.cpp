// A host for the alert tests: names a main bundle, shows one error alert
// through the handler (or the platform's panel), then prints "returned".
//
//   qz_alert_test_host [--bundle DIR] [--title T | --no-title]
//                      [--message M | --no-message] [--panel BUTTON]
//                      [--report FILE]
//
// --panel calls QZRunAlertPanel with the texts as they are, instead of the
// handler's displayErrorTitle_description. --report: once a GTK dialog is
// on screen, the host writes what the dialog holds to FILE (written whole,
// then renamed into place):
//   title=<window title>
//   label=<text>|markup=<0/1>|visible=<0/1>      one a label, in order
//   button=<text>|underline=<0/1>|x=<n>|y=<n>    one a button, centre
//                                                relative to the window
// The host links GTK only to look at the dialog from inside the same
// process; the dialog itself comes from the platform layer's module.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "appkit/Alert.h"
#include "corefoundation/CFBundle.h"
#include "corefoundation/CFRef.h"
#include "keyword_handler/QZKeywordHandler.h"

namespace {

std::string reportPath;

std::string escaped(const char *text) {
  std::string out;
  for (const char *p = text == nullptr ? "" : text; *p != '\0'; ++p) {
    if (*p == '\n') {
      out += "\\n";
    } else if (*p == '\\') {
      out += "\\\\";
    } else {
      out += *p;
    }
  }
  return out;
}

void describe(GtkWidget *widget, GtkWidget *window, std::string &out) {
  if (GTK_IS_BUTTON(widget)) {
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(widget, window, gtk_widget_get_allocated_width(widget) / 2,
                                     gtk_widget_get_allocated_height(widget) / 2, &x, &y);
    out += "button=" + escaped(gtk_button_get_label(GTK_BUTTON(widget))) +
           "|underline=" + std::to_string(gtk_button_get_use_underline(GTK_BUTTON(widget))) +
           "|x=" + std::to_string(x) + "|y=" + std::to_string(y) + "\n";
    return;  // its own label is the button's text
  }
  if (GTK_IS_LABEL(widget)) {
    out += "label=" + escaped(gtk_label_get_text(GTK_LABEL(widget))) +
           "|markup=" + std::to_string(gtk_label_get_use_markup(GTK_LABEL(widget))) +
           "|visible=" + std::to_string(gtk_widget_get_visible(widget)) + "\n";
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList *children = nullptr;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget *child, gpointer list) {
          *static_cast<GList **>(list) = g_list_append(*static_cast<GList **>(list), child);
        },
        &children);
    for (GList *c = children; c != nullptr; c = c->next) {
      describe(GTK_WIDGET(c->data), window, out);
    }
    g_list_free(children);
  }
}

gboolean lookForDialog(gpointer) {
  GList *windows = gtk_window_list_toplevels();
  bool found = false;
  for (GList *w = windows; w != nullptr && !found; w = w->next) {
    GtkWidget *window = GTK_WIDGET(w->data);
    if (!GTK_IS_DIALOG(window) || !gtk_widget_get_mapped(window)) {
      continue;
    }
    std::string out = "title=" + escaped(gtk_window_get_title(GTK_WINDOW(window))) + "\n";
    describe(window, window, out);
    const std::string temporary = reportPath + ".part";
    FILE *file = std::fopen(temporary.c_str(), "w");
    if (file != nullptr) {
      std::fputs(out.c_str(), file);
      std::fclose(file);
      std::rename(temporary.c_str(), reportPath.c_str());
    }
    found = true;
  }
  g_list_free(windows);
  return found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
  qz::CFRef<CFStringRef> title;
  qz::CFRef<CFStringRef> message;
  qz::CFRef<CFStringRef> button;
  bool panel = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--bundle" && hasValue) {
      QZBundleSetMainBundlePath(qz::makeString(argv[++i]).get());
    } else if (option == "--title" && hasValue) {
      title = qz::makeString(argv[++i]);
    } else if (option == "--message" && hasValue) {
      message = qz::makeString(argv[++i]);
    } else if (option == "--no-title") {
      title = nullptr;
    } else if (option == "--no-message") {
      message = nullptr;
    } else if (option == "--panel" && hasValue) {
      panel = true;
      button = qz::makeString(argv[++i]);
    } else if (option == "--report" && hasValue) {
      reportPath = argv[++i];
    } else {
      std::fprintf(stderr, "%s: unknown option %s\n", argv[0], option.c_str());
      return 2;
    }
  }
  // Dispatched by the dialog's own modal loop (the default main context).
  if (!reportPath.empty()) {
    g_timeout_add(50, lookForDialog, nullptr);
  }
  if (panel) {
    QZRunAlertPanel(title.get(), message.get(), button.get());
  } else {
    QZKeywordHandler::sharedKeywordMarker()->displayErrorTitle_description(title.get(),
                                                                          message.get());
  }
  std::printf("returned\n");
  return 0;
}
