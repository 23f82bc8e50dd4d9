// What an image holds besides its metadata, read from its bytes without the
// metadata library: the image data a metadata rewrite must carry over
// unchanged, Photoshop's digest of the IPTC block, and a tolerant reading
// and editing of dc:subject in an XMP packet the XMP toolkit refuses.
// Nothing here throws, prints or touches the file system.
#pragma once

#include "interop/MetadataAdapter_p.h"

#include <string>
#include <string_view>
#include <vector>

namespace qz::interop {

// The image data of a file: a description of its layout (sizes, sample
// formats, compression) and the bytes of the image itself, in order.
struct ImageData {
  std::string layout;
  std::vector<std::string_view> pieces;  // into the bytes read
};

// The image data of bytes in format (JPEG: every segment but APPn and COM,
// and all from the first scan on; PNG: IHDR, PLTE and IDAT; WebP: the
// image chunks; TIFF: per directory its layout and strips or tiles, read
// through libtiff). False when the structure is damaged or a piece lies
// beyond the end of the bytes.
bool imageDataOf(Format format, const std::string &bytes, ImageData &out, std::string &error);

// The same image data in both (pieces compared as one stream).
bool sameImageData(const ImageData &a, const ImageData &b);

// After an IPTC rewrite of a JPEG or TIFF: where the old file's Photoshop
// resources held an IPTC digest (resource 0x0425) that was current, the new
// file's digest becomes the MD5 of its new IPTC block (JPEG: resource
// 0x0404; TIFF: tag 33723), in place. A digest that was already stale stays
// as it was. Answers whether the new bytes were changed.
bool refreshIPTCDigest(Format format, const std::string &oldBytes, std::string &newBytes);

// Whether the Photoshop resources of a JPEG or TIFF hold an IPTC digest
// that is the MD5 of its IPTC block.
bool iptcDigestIsCurrent(Format format, const std::string &bytes);

// dc:subject of an XMP packet read by a small scan of its text, for packets
// the toolkit refuses (a duplicate property, say). False when the packet
// holds dc:subject in a form the scan does not know (an attribute, nested
// values, a default namespace): then nothing is claimed.
bool scanSubjects(const std::string &packet, std::vector<std::string> &subjects);

// The packet with dc:subject replaced by subjects (removed when empty),
// every other byte of it kept: the first dc:subject element is rewritten,
// others removed; without one a description holding it is added to the
// RDF. False when the scan above would refuse the packet or it has no RDF.
bool editSubjects(const std::string &packet, const std::vector<std::string> &subjects,
                  std::string &out);

}  // namespace qz::interop
