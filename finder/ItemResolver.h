// From the file object specifier of an event to the item on disk: its HFS
// path mapped to a POSIX path, checked to exist and to be of the class asked
// for.
#pragma once

#include "carbon/AEDataModel.h"

#include <string>

namespace qz::finder {

struct ResolvedItem {
  std::string posixPath;
  bool isLink = false;
};

// itemClass is cFile or cFolder; hfsPath the key data as UTF-8 (a folder's
// with its final ':'). noErr and *item filled, or a ServiceError.
OSErr resolveItem(DescType itemClass, const std::string &hfsPath, ResolvedItem *item);

}  // namespace qz::finder
