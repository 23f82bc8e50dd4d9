// The handlers of the get-comment ('core'/'getd') and set-comment
// ('core'/'setd') events on the comment property of a file or folder.
#pragma once

#include "carbon/AEInteraction.h"

namespace qz::finder {

// Installs both handlers in the process's handler table.
OSErr installCommentHandlers();

OSErr handleGetComment(const AppleEvent *event, AppleEvent *reply, SRefCon refcon);
OSErr handleSetComment(const AppleEvent *event, AppleEvent *reply, SRefCon refcon);

}  // namespace qz::finder
