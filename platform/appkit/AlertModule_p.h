// The contract between the platform layer and the GTK alert module
// (libqzalert-gtk.so, installed in lib/qzkeywords/ below libqzplatform.so's
// folder and loaded on the
// first alert of a process that runs GTK 3 already), and its helper
// executable (qz-alert, for every other process with a display).
#pragma once

#define QZ_ALERT_GTK_MODULE "libqzalert-gtk.so"
#define QZ_ALERT_GTK_ENTRY "QZAlertGtkRun"

// The helper's exit statuses.
#define QZ_ALERT_HELPER_SHOWN 0
#define QZ_ALERT_HELPER_NO_DISPLAY 3

// QZ_ALERT_HELPER_FROM_LIB (set by the build): the helper's path relative to
// the folder of libqzplatform.so, the same in the build tree and installed.

extern "C" {
// Shows the modal dialog with the three texts (well-formed UTF-8, plain
// text) and returns once it is dismissed: 1. Answers 0 at once, having shown
// nothing, when no display can be opened.
typedef int (*QZAlertGtkRunFunction)(const char *title, const char *message, const char *button);
}
