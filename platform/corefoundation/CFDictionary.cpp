// Dictionaries: keys compared with CFEqual/CFHash, in the order of their
// first insertion.
#include "CFDictionary.h"

#include "CFObject_p.h"
#include "CFString.h"

#include <unordered_map>
#include <vector>

namespace {

// Keeps key-value pairs in a vector in insertion order, beside an index from hash to vector
// position. Lookups, additions and removals go through indexOf, which scans small dictionaries
// and, for larger ones, first rebuilds the index if it is out of date. Each entry owns one
// reference to its key and one to its value, given up by remove, clear or a replacement. The
// public functions that change a dictionary turn away nulls and immutable targets first, since
// set, remove and clear do not check.
struct Entry {
  CFTypeRef key;
  CFTypeRef value;
  CFHashCode hash;
};

// The file's own hasher keeps the index's container private to the library.
struct HashOfHash {
  size_t operator()(CFHashCode hash) const { return hash; }
};

}  // namespace

struct __QZDictionary final : qz::cf::Object {
  __QZDictionary(bool isMutable, bool copiesKeys)
      : mutableDictionary(isMutable), copyKeys(copiesKeys) {}
  ~__QZDictionary() override { clear(); }
  CFTypeID typeID() const override { return qz::cf::kDictionaryTypeID; }
  bool equal(const Object &other) const override {
    const auto &that = static_cast<const __QZDictionary &>(other);
    if (entries.size() != that.entries.size()) {
      return false;
    }
    // Keys are unique within a dictionary, so equal counts plus a match for each entry here prove
    // equality, whatever the insertion order.
    for (const Entry &entry : entries) {
      const Entry *found = that.find(entry.key, entry.hash);
      if (found == nullptr || !CFEqual(entry.value, found->value)) {
        return false;
      }
    }
    return true;
  }
  // Equal dictionaries may differ in order, and the count does not depend on it. Dictionaries of
  // the same size share a hash, and it changes as entries come and go.
  CFHashCode hash() const override { return entries.size(); }
  void appendDescription(qz::cf::UString &out) const override {
    qz::cf::appendASCII(out, "{");
    for (const Entry &entry : entries) {
      qz::cf::appendDescriptionOf(out, entry.key);
      qz::cf::appendASCII(out, " = ");
      qz::cf::appendDescriptionOf(out, entry.value);
      qz::cf::appendASCII(out, "; ");
    }
    qz::cf::appendASCII(out, "}");
  }

  // Small dictionaries are searched in order; larger ones through an index
  // of hashes, made when first needed.
  static constexpr size_t kIndexFrom = 12;

  // The pointer leads into the vector and holds only until the next change to the entries.
  const Entry *find(CFTypeRef key, CFHashCode keyHash) const {
    const size_t at = indexOf(key, keyHash);
    return at == npos ? nullptr : &entries[at];
  }
  size_t indexOf(CFTypeRef key, CFHashCode keyHash) const {
    if (entries.size() < kIndexFrom) {
      for (size_t i = 0; i < entries.size(); ++i) {
        // Comparing the stored hashes first spares a CFEqual call for most keys that differ.
        if (entries[i].hash == keyHash && CFEqual(entries[i].key, key)) {
          return i;
        }
      }
      return npos;
    }
    if (!indexValid) {
      index.clear();
      index.reserve(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        index.emplace(entries[i].hash, i);
      }
      indexValid = true;
    }
    // Different keys can share a hash, so the index is a multimap and CFEqual decides among the
    // candidates.
    auto [from, to] = index.equal_range(keyHash);
    for (auto it = from; it != to; ++it) {
      if (CFEqual(entries[it->second].key, key)) {
        return it->second;
      }
    }
    return npos;
  }
  // An existing key keeps its place and its stored key object; replace decides whether its value
  // changes, add whether a missing key is appended.
  void set(CFTypeRef key, CFTypeRef value, bool replace, bool add) {
    const CFHashCode keyHash = CFHash(key);
    const size_t at = indexOf(key, keyHash);
    if (at != npos) {
      if (replace) {
        // Retained before the release, as value may be the very object stored here, with this
        // entry holding its last reference.
        CFRetain(value);
        CFRelease(entries[at].value);
        entries[at].value = value;
      }
      return;
    }
    if (!add) {
      return;
    }
    CFTypeRef stored = nullptr;
    // Copying keeps a later change to a mutable string from altering the stored key, which would
    // no longer fit its saved hash. Other keys are just retained and must not change while stored.
    if (copyKeys && CFGetTypeID(key) == CFStringGetTypeID()) {
      stored = CFStringCreateCopy(kCFAllocatorDefault, static_cast<CFStringRef>(key));
    } else {
      stored = CFRetain(key);
    }
    CFRetain(value);
    entries.push_back({stored, value, keyHash});
    // Appending moves no entry, so a valid index only needs the new position; otherwise the next
    // large lookup rebuilds it.
    if (indexValid) {
      index.emplace(keyHash, entries.size() - 1);
    }
  }
  void remove(CFTypeRef key) {
    const size_t at = indexOf(key, CFHash(key));
    if (at == npos) {
      return;
    }
    // The references are given up last, after the entry is gone, since a release may destroy the
    // object and the caller's key may be this stored one.
    const Entry old = entries[at];
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
    // Erasing shifts later entries: removing the first of A, B, C moves C from position 2 to 1, so
    // indexed positions are stale.
    indexValid = false;
    CFRelease(old.key);
    CFRelease(old.value);
  }
  void clear() {
    std::vector<Entry> old;
    // Emptied by the swap first, so code run by the releases below finds an empty dictionary.
    old.swap(entries);
    indexValid = false;
    index.clear();
    for (const Entry &entry : old) {
      CFRelease(entry.key);
      CFRelease(entry.value);
    }
  }

  static constexpr size_t npos = static_cast<size_t>(-1);
  std::vector<Entry> entries;
  mutable std::unordered_multimap<CFHashCode, size_t, HashOfHash> index;
  mutable bool indexValid = false;
  const bool mutableDictionary;
  const bool copyKeys;
};

// The create functions compare the address of the key callbacks, not their contents: only
// kCFCopyStringDictionaryKeyCallBacks itself turns on key copying, and null means retained keys.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {1};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};

namespace {

// A shallow copy: keys and values are shared, so each needs a further reference. The index is left
// to be built on demand. A null dict gives an empty dictionary.
__QZDictionary *copyOf(CFDictionaryRef dict, bool isMutable) {
  auto *copy = new __QZDictionary(isMutable, dict != nullptr && dict->copyKeys);
  if (dict != nullptr) {
    copy->entries = dict->entries;
    for (const Entry &entry : copy->entries) {
      CFRetain(entry.key);
      CFRetain(entry.value);
    }
  }
  return copy;
}

bool writable(CFMutableDictionaryRef dict) {
  return dict != nullptr && dict->mutableDictionary;
}

}  // namespace

CFTypeID CFDictionaryGetTypeID(void) {
  return qz::cf::kDictionaryTypeID;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef /*alloc*/, const void **keys, const void **values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks *keyCallBacks,
                                   const CFDictionaryValueCallBacks * /*valueCallBacks*/) {
  if (numValues < 0 || (numValues != 0 && (keys == nullptr || values == nullptr))) {
    return nullptr;
  }
  auto *dict = new __QZDictionary(false, keyCallBacks == &kCFCopyStringDictionaryKeyCallBacks);
  // Pairs with a null are skipped and a later duplicate wins in the first one's place: keys a, b,
  // a with values 1, 2, 3 give a = 3, b = 2.
  for (CFIndex i = 0; i < numValues; ++i) {
    if (keys[i] != nullptr && values[i] != nullptr) {
      dict->set(keys[i], values[i], true, true);
    }
  }
  return dict;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef /*alloc*/, CFDictionaryRef dict) {
  if (dict == nullptr) {
    return nullptr;
  }
  // An immutable dictionary can stand for its own copy, so the same object is returned with one
  // more reference.
  if (!dict->mutableDictionary) {
    CFRetain(dict);
    return dict;
  }
  return copyOf(dict, false);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef /*alloc*/, CFIndex /*capacity*/,
                                                 const CFDictionaryKeyCallBacks *keyCallBacks,
                                                 const CFDictionaryValueCallBacks * /*values*/) {
  return new __QZDictionary(true, keyCallBacks == &kCFCopyStringDictionaryKeyCallBacks);
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef /*alloc*/, CFIndex /*capacity*/,
                                                     CFDictionaryRef dict) {
  return copyOf(dict, true);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  return dict == nullptr ? 0 : static_cast<CFIndex>(dict->entries.size());
}

const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key) {
  if (dict == nullptr || key == nullptr) {
    return nullptr;
  }
  const Entry *entry = dict->find(key, CFHash(key));
  // The value is borrowed; retain it to keep it beyond its removal or the dictionary's end.
  return entry == nullptr ? nullptr : entry->value;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void *key, const void **value) {
  const void *found = CFDictionaryGetValue(dict, key);
  // When the key is missing, the caller's variable is left untouched.
  if (found != nullptr && value != nullptr) {
    *value = found;
  }
  return found != nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void *key) {
  // Null values are never stored, so a null result means the key is absent.
  return CFDictionaryGetValue(dict, key) != nullptr;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void **keys, const void **values) {
  if (dict == nullptr) {
    return;
  }
  // Each array given must have room for the full count; the same position in both belongs to one
  // pair.
  for (size_t i = 0; i < dict->entries.size(); ++i) {
    if (keys != nullptr) {
      keys[i] = dict->entries[i].key;
    }
    if (values != nullptr) {
      values[i] = dict->entries[i].value;
    }
  }
}

// Null keys and values are not stored; dictionaries that were not made
// mutable are never changed.
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value) {
  if (writable(dict) && key != nullptr && value != nullptr) {
    dict->set(key, value, true, true);
  }
}

void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void *key, const void *value) {
  if (writable(dict) && key != nullptr && value != nullptr) {
    // Unlike CFDictionarySetValue, a key already present keeps its old value.
    dict->set(key, value, false, true);
  }
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void *key) {
  if (writable(dict) && key != nullptr) {
    dict->remove(key);
  }
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict) {
  if (writable(dict)) {
    dict->clear();
  }
}
