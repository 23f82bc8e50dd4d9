/// @file Alert.h
/// The modal alert: a title, a message and one button, shown to the user on
/// the caller's thread until dismissed.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "corefoundation/CFBase.h"
#include "corefoundation/CFString.h"

CF_EXTERN_C_BEGIN

/// Shows an alert and returns when the user has dismissed it.
///
/// The texts are plain text everywhere: never a printf format, never markup,
/// so "%d", "%@", "<b>" and "&amp;" show exactly as they are written. A null
/// text shows as empty text.
///
/// Where the alert goes:
/// - A display can be opened (DISPLAY / WAYLAND_DISPLAY): a modal GTK 3
///   dialog whose window title and primary text are the title, whose
///   secondary text is the message, with exactly one button reading button.
///   It returns when the button is pressed (a click, Return, Space) or the
///   window is closed (Escape, the window manager's close). In a process
///   that runs GTK 3 already the dialog is made in the process (GTK's
///   module is loaded on the first alert). Any other process, one running
///   GTK 4 or Qt or no toolkit at all, never gets GTK loaded: the dialog is
///   shown by the helper process qz-alert (libexec/qzkeywords/ beside the
///   library's lib folder), which the call waits for; a helper that cannot
///   be started, or cannot open the display, counts as no display. A text
///   longer than 64 KiB is cut there.
/// - No display, but a controlling terminal (/dev/tty): the title, the
///   message and "[button]" are written there, each on its own line, and the
///   call waits for Enter (or the end of input) on that terminal.
/// - Neither: returns at once.
///
/// Answers true when the alert reached the user (a dialog was shown, or the
/// texts were written to the terminal), false when it could not be shown
/// anywhere. Callers that show it through a layer that keeps no result (the
/// handler's error alert) ask QZAlertPanelWasShown afterwards.
///
/// Alerts of one process must not overlap, and GTK alerts come from the one
/// thread that showed the first of them (GTK's own rule).
CF_EXPORT Boolean QZRunAlertPanel(CFStringRef title, CFStringRef message, CFStringRef button);

/// What the calling thread's last QZRunAlertPanel answered; false before
/// its first alert.
CF_EXPORT Boolean QZAlertPanelWasShown(void);

CF_EXTERN_C_END
