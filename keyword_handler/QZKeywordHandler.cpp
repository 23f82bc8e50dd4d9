// The single QZKeywordHandler instance, the move of the old preferences
// file, and the binding of the kit entry points from the kit bundle.
#include "keyword_handler/QZKeywordHandler.h"

#include "corefoundation/CFURL.h"
#include "foundation/FileManager.h"
#include "foundation/Paths.h"
#include "keyword_handler/KeywordList_p.h"
#include "keyword_handler/QZKeywordHandlerKit.h"

#include <atomic>
#include <mutex>
#include <new>

namespace {

const CFStringRef s_keywordKey = QZStringMakeConstant("Keyword");
const CFStringRef s_albumIDKey = QZStringMakeConstant("AlbumID");
const CFStringRef s_deletableKey = QZStringMakeConstant("Deletable");
const CFStringRef s_visibleKey = QZStringMakeConstant("Visible");
const CFStringRef s_markableKey = QZStringMakeConstant("Markable");
const CFStringRef s_localizedName = QZStringMakeConstant("Localized");
const CFStringRef s_customKeywordsKey = QZStringMakeConstant("CustomKeywords");
const CFStringRef s_language = QZStringMakeConstant("Language");
const CFStringRef s_changedNotification =
    QZStringMakeConstant("QZKeywordPreferencesChangedNotification");

}  // namespace

const CFStringRef &k_KeywordKey = s_keywordKey;
const CFStringRef &k_AlbumIDKey = s_albumIDKey;
const CFStringRef &k_DeletableKey = s_deletableKey;
const CFStringRef &k_VisibleKey = s_visibleKey;
const CFStringRef &k_MarkableKey = s_markableKey;
const CFStringRef &k_LocalizedName = s_localizedName;
const CFStringRef &kQZCustomKeywordsKey = s_customKeywordsKey;
const CFStringRef &k_Language = s_language;
const CFStringRef &QZKeywordPreferencesChangedNotification = s_changedNotification;

namespace {

// The single instance, published once it is bound and set up.
std::atomic<QZKeywordHandler *> s_pKeywordHandler{nullptr};
// Serialises the creation of the instance.
std::mutex s_creation;

std::once_flag s_initialized;

// A bound symbol as the entry point type it is exported with.
template <typename ProcPtr> ProcPtr bind(CFBundleRef bundle, CFStringRef name) {
  return reinterpret_cast<ProcPtr>(CFBundleGetFunctionPointerForName(bundle, name));
}

}  // namespace

void QZKeywordHandler::initialize() {
  std::call_once(s_initialized, [] {
    const auto oldPath = qz::keywords::oldPreferencesFilePath();
    const auto newPath = qz::keywords::preferencesFilePath();
    if (oldPath && newPath) {
      // Never replaces: with a keyword preferences file already there, or no
      // old file, both stay as they are.
      QZFileManagerMovePath(oldPath.get(), newPath.get());
    }
  });
}

QZKeywordHandler::QZKeywordHandler() {
  initialize();
}

QZKeywordHandler::~QZKeywordHandler() = default;

QZKeywordHandler *QZKeywordHandler::sharedKeywordMarker() {
  initialize();
  if (QZKeywordHandler *shared = s_pKeywordHandler.load(std::memory_order_acquire)) {
    return shared;
  }
  const std::lock_guard<std::mutex> creating(s_creation);
  if (QZKeywordHandler *shared = s_pKeywordHandler.load(std::memory_order_acquire)) {
    return shared;
  }
  auto *handler = new (std::nothrow) QZKeywordHandler();
  if (handler == nullptr) {
    return nullptr;  // the next call tries again
  }
  handler->initFunctionPointers();
  handler->initDefaultKeywordList();
  s_pKeywordHandler.store(handler, std::memory_order_release);
  return handler;
}

void QZKeywordHandler::initFunctionPointers() {
  if (m_pKeywordsBundle == nullptr) {
    const auto path = qz::adopt(QZCopyKitBundlePath());
    if (!path) {
      return;
    }
    const auto url = qz::adopt(
        CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(), kCFURLPOSIXPathStyle, true));
    if (!url) {
      return;
    }
    m_pKeywordsBundle = CFBundleCreate(kCFAllocatorDefault, url.get());
  }
  if (m_pKeywordsBundle == nullptr) {
    return;
  }
  // Loaded already, by this instance or by anything else in the process:
  // nothing is bound.
  if (CFBundleIsExecutableLoaded(m_pKeywordsBundle)) {
    return;
  }
  if (!CFBundleLoadExecutable(m_pKeywordsBundle)) {
    return;
  }
  CFBundleRef kit = m_pKeywordsBundle;
  m_fpAddKeywordToFile = bind<AddKeywordToFileProcPtr>(kit, CFSTR("AddKeywordToFile"));
  m_fpRemoveKeywordFromFile =
      bind<RemoveKeywordFromFileProcPtr>(kit, CFSTR("RemoveKeywordFromFile"));
  m_fpGetKeywordsForFile = bind<GetKeywordsForFileProcPtr>(kit, CFSTR("GetKeywordsForFile"));
  m_fpMarkAsFavorite = bind<MarkAsFavoriteProcPtr>(kit, CFSTR("MarkAsFavorite"));
  m_fpUnmarkAsFavorite = bind<UnmarkAsFavoriteProcPtr>(kit, CFSTR("UnmarkAsFavorite"));
  m_fpIsFavorite = bind<IsFavoriteProcPtr>(kit, CFSTR("IsFavorite"));
  m_fpGetDefaultKeywords = bind<QZUnusedKitProcPtr>(kit, CFSTR("GetDefaultKeywords"));
  m_fpGetFilesWithKeyword = bind<GetFilesWithKeywordProcPtr>(kit, CFSTR("GetFilesWithKeyword"));
  m_fpHasKeyword = bind<HasKeywordProcPtr>(kit, CFSTR("HasKeyword"));
}

void QZKeywordHandler::dealloc() {
  if (this == s_pKeywordHandler.load(std::memory_order_acquire)) {
    return;  // lives as long as the process
  }
  if (m_pKeywordsBundle != nullptr) {
    // Gives up this instance's own load only; a load by anything else stays.
    if (CFBundleIsExecutableLoaded(m_pKeywordsBundle)) {
      CFBundleUnloadExecutable(m_pKeywordsBundle);
    }
    CFRelease(m_pKeywordsBundle);
    m_pKeywordsBundle = nullptr;
  }
  delete this;
}

QZKeywordHandler *QZKeywordHandler::autorelease() {
  return this;
}

void QZKeywordHandler::release() {}

std::uint32_t QZKeywordHandler::retainCount() const {
  return UINT32_MAX;
}

QZKeywordHandler *QZKeywordHandler::retain() {
  return this;
}

QZKeywordHandler *QZKeywordHandler::copyWithZone(void * /*zone*/) {
  return this;
}

Boolean QZKeywordHandlerIsKitBound(void) {
  const QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  return handler != nullptr && handler->isKitBound();
}
