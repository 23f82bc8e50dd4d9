// The ErrorDialogs group of QZKeywordHandler: the error alert the host asks
// for, in the host's own language.
#include "appkit/Alert.h"
#include "corefoundation/CFBundle.h"
#include "corefoundation/CFRef.h"
#include "keyword_handler/QZKeywordHandler.h"

namespace {

// The host's translation of key from its strings table "Localized", with no
// default value: a key without a translation, or a host without the table,
// gives the key itself. An absent key stays absent (shown as empty text).
qz::CFRef<CFStringRef> hostTranslation(CFStringRef key) {
  if (key == nullptr) {
    return nullptr;
  }
  CFBundleRef host = CFBundleGetMainBundle();
  if (host == nullptr) {
    return qz::retain(key);
  }
  return qz::adopt(CFBundleCopyLocalizedString(host, key, nullptr, CFSTR("Localized")));
}

}  // namespace

void QZKeywordHandler::displayErrorTitle_description(CFStringRef title, CFStringRef description) {
  // Translated in this order: the title, the description, the button.
  const qz::CFRef<CFStringRef> shownTitle = hostTranslation(title);
  const qz::CFRef<CFStringRef> shownDescription = hostTranslation(description);
  const qz::CFRef<CFStringRef> shownButton = hostTranslation(CFSTR("OK"));
  QZRunAlertPanel(shownTitle.get(), shownDescription.get(), shownButton.get());
}
