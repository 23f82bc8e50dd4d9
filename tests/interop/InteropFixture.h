// Real image files made by ImageMagick and exiftool, and what independent
// readers (exiftool, identify, getfattr) see in them.
#pragma once

#include "TestSupport.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qz::test {

// Runs a tool that must be installed; the test fails when it is missing.
inline CommandResult mustRun(const std::vector<std::string> &argv) {
  CommandResult r = runCommand(argv);
  EXPECT_EQ(r.exitCode, 0) << argv[0] << " failed: " << r.err;
  return r;
}

// A small picture in the format the name's extension says.
inline void makeImage(const std::string &path) {
  mustRun({"convert", "-size", "24x16", "gradient:red-blue", path});
}

// Tags a file with exiftool (arguments such as "-XMP-dc:Subject=A").
inline void exiftoolWrite(const std::string &path, std::vector<std::string> args) {
  args.insert(args.begin(), {"exiftool", "-q", "-overwrite_original"});
  args.push_back(path);
  mustRun(args);
}

// The first object of exiftool -j with the given tags.
inline nlohmann::json exiftoolRead(const std::string &path, std::vector<std::string> tags) {
  tags.insert(tags.begin(), {"exiftool", "-j", "-struct"});
  tags.push_back(path);
  const CommandResult r = runCommand(tags);
  EXPECT_EQ(r.exitCode, 0) << "exiftool could not read " << path << ": " << r.err;
  const auto parsed = nlohmann::json::parse(r.out, nullptr, false);
  if (!parsed.is_array() || parsed.empty()) {
    ADD_FAILURE() << "exiftool gave no JSON: " << r.out;
    return nlohmann::json::object();
  }
  return parsed[0];
}

// A list tag of exiftool's JSON as strings (a single value is a list of one).
inline std::vector<std::string> listOf(const nlohmann::json &object, const std::string &tag) {
  std::vector<std::string> out;
  if (!object.contains(tag)) {
    return out;
  }
  const auto &value = object[tag];
  auto text = [](const nlohmann::json &v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
  if (value.is_array()) {
    for (const auto &v : value) {
      out.push_back(text(v));
    }
  } else {
    out.push_back(text(value));
  }
  return out;
}

inline std::vector<std::string> subjectsOf(const std::string &path) {
  return listOf(exiftoolRead(path, {"-XMP-dc:Subject"}), "Subject");
}
inline std::vector<std::string> iptcKeywordsOf(const std::string &path) {
  return listOf(exiftoolRead(path, {"-IPTC:Keywords"}), "Keywords");
}

// The pixel signature identify computes.
inline std::string pixelSignature(const std::string &path) {
  return mustRun({"identify", "-format", "%#", path}).out;
}

// Every tag exiftool reports, minus the keyword fields and those that any
// metadata write changes (file times, sizes, the XMP toolkit's name).
inline nlohmann::json otherMetadata(const std::string &path) {
  auto all = exiftoolRead(path, {"-a", "-G1"});
  for (const char *tag : {"SourceFile",
                          "System:FileModifyDate",
                          "System:FileAccessDate",
                          "System:FileInodeChangeDate",
                          "System:FileSize",
                          "System:FileName",
                          "System:Directory",
                          "XMP-dc:Subject",
                          "IPTC:Keywords",
                          "IPTC:CodedCharacterSet",
                          "IPTC:ApplicationRecordVersion",
                          "XMP-x:XMPToolkit",
                          "ExifTool:ExifToolVersion",
                          "ExifTool:Warning",
                          "File:CurrentIPTCDigest",
                          "File:ExifByteOrder",
                          "XMP:XMPToolkit",
                          "Photoshop:IPTCDigest",
                          "File:FileSize",
                          "File:FileModifyDate",
                          "File:FileAccessDate",
                          "File:FileInodeChangeDate"}) {
    all.erase(tag);
  }
  return all;
}

// A JPEG's bytes with an XMP packet of its own, in an APP1 segment right
// after the start of the image (the packet is stored as given, whatever
// an XMP toolkit would make of it).
inline std::string jpegWithPacket(const std::string &jpeg, const std::string &packet) {
  static const std::string kXMPSignature("http://ns.adobe.com/xap/1.0/\0", 29);
  const size_t length = 2 + kXMPSignature.size() + packet.size();
  EXPECT_LE(length, 0xFFFFu) << "the packet does not fit a JPEG segment";
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + segment + kXMPSignature + packet + jpeg.substr(2);
}

// An XMP packet whose description holds the given properties (XML text)
// with the given namespace declarations (xmlns:... text).
inline std::string xmpPacket(const std::string &declarations, const std::string &properties) {
  return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
         " <rdf:Description rdf:about='' " +
         declarations + ">\n" + properties +
         " </rdf:Description>\n"
         "</rdf:RDF>\n"
         "</x:xmpmeta>\n" +
         std::string(200, ' ') + "\n<?xpacket end='w'?>";
}

inline void put16(std::string &s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void put32(std::string &s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xFFFF));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// A 24x16 grey TIFF laid out as many writers lay it out: the directory
// first (at 8, 9 entries), then the strip tables, then four strips of 96
// bytes, the last one ending the file.
inline std::string handMadeTIFF() {
  constexpr uint32_t kWidth = 24, kHeight = 16, kRows = 4, kStrips = kHeight / kRows;
  constexpr uint32_t kEntries = 9;
  constexpr uint32_t kTables = 8 + 2 + kEntries * 12 + 4;
  constexpr uint32_t kData = kTables + 8 * kStrips;
  std::string t = "II*";
  t += '\0';
  put32(t, 8);
  put16(t, kEntries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(t, tag);
    put16(t, type);
    put32(t, count);
    put32(t, value);
  };
  entry(256, 3, 1, kWidth);
  entry(257, 3, 1, kHeight);
  entry(258, 3, 1, 8);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 1);
  entry(273, 4, kStrips, kTables);
  entry(277, 3, 1, 1);
  entry(278, 3, 1, kRows);
  entry(279, 4, kStrips, kTables + 4 * kStrips);
  put32(t, 0);
  for (uint32_t i = 0; i < kStrips; ++i) {
    put32(t, kData + i * kWidth * kRows);
  }
  for (uint32_t i = 0; i < kStrips; ++i) {
    put32(t, kWidth * kRows);
  }
  for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
    t += static_cast<char>((i * 7) & 0xFF);
  }
  return t;
}

// A packet as a camera's processing software leaves it: the same property
// twice (here xmp:Rating, in two descriptions), which the XMP toolkit
// refuses and exiftool reads.
inline std::string duplicatePropertyPacket(const std::string &subject) {
  return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
         " <rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>\n" +
         subject +
         "  <dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Quai &amp; port</rdf:li>"
         "</rdf:Alt></dc:title>\n"
         " </rdf:Description>\n"
         " <rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/'>\n"
         "  <xmp:Rating>3</xmp:Rating>\n"
         "  <xmp:CreatorTool>Photo Suite 2.1</xmp:CreatorTool>\n"
         " </rdf:Description>\n"
         " <rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/'>\n"
         "  <xmp:Rating>3</xmp:Rating>\n"
         " </rdf:Description>\n"
         "</rdf:RDF>\n"
         "</x:xmpmeta>\n" +
         std::string(300, ' ') + "\n<?xpacket end='w'?>";
}

}  // namespace qz::test
