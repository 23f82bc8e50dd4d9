// The GTK alert module, libqzalert-gtk.so: the only code that links GTK.
#include "AlertModule_p.h"

#include <gtk/gtk.h>

extern "C" __attribute__((visibility("default"))) int
QZAlertGtkRun(const char *title, const char *message, const char *button) {
  // The process's locale is the host's: GTK must not set it (and must not
  // warn about a locale the C library lacks). Only possible before GTK is
  // first initialised, and only ours to decide when the host has not
  // brought GTK up itself.
  static bool first = true;
  if (first) {
    first = false;
    if (gdk_display_get_default() == nullptr) {
      gtk_disable_setlocale();
    }
  }
  // Silent without a display; once it has succeeded further calls are cheap.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return 0;
  }
  // "%s": the texts are never formats; message dialogs take them as plain
  // text unless markup is asked for, which it never is.
  GtkWidget *dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", title);
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if (message[0] != '\0') {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message);
  }
  // A plain label: an underscore in the text is shown, not taken as a
  // mnemonic.
  GtkWidget *ok = gtk_button_new_with_label(button);
  gtk_widget_set_can_default(ok, TRUE);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), ok, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_widget_show(ok);
  gtk_widget_grab_focus(ok);

  // Which way it was dismissed is not looked at.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window's destruction reach the display before returning.
  while (gtk_events_pending() != FALSE) {
    gtk_main_iteration();
  }
  return 1;
}
