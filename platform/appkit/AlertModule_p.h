// The contract between the platform layer and the GTK alert module
// (libqzalert-gtk.so, installed beside libqzplatform.so and loaded on the
// first alert that has a display to go to).
#pragma once

#define QZ_ALERT_GTK_MODULE "libqzalert-gtk.so"
#define QZ_ALERT_GTK_ENTRY "QZAlertGtkRun"

extern "C" {
// Shows the modal dialog with the three texts (well-formed UTF-8, plain
// text) and returns once it is dismissed: 1. Answers 0 at once, having shown
// nothing, when no display can be opened.
typedef int (*QZAlertGtkRunFunction)(const char *title, const char *message, const char *button);
}
