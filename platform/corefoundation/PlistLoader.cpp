// libplist, loaded on first use (see LazyLibrary_p.h): the entry points that
// PropertyListCodec.cpp calls. A process that reads no property list (a
// file's keywords, a bare command line) never loads it, nor one whose lists
// hold only the plain kinds the codec reads and writes itself. Without
// libplist a parse gives no root and a write gives no text, which the codec
// already answers as a failure.

#include "corefoundation/LazyLibrary_p.h"

#include <plist/plist.h>

namespace {
constexpr const char *kPlist = "libplist-2.0.so.3";
}  // namespace

extern "C" {

QZ_LAZY_FORWARD(kPlist, plist_t, plist_new_dict, nullptr, (void), ())
QZ_LAZY_FORWARD(kPlist, plist_t, plist_new_array, nullptr, (void), ())
QZ_LAZY_FORWARD(kPlist, plist_t, plist_new_string, nullptr, (const char *val), (val))
QZ_LAZY_FORWARD(kPlist, plist_t, plist_new_bool, nullptr, (uint8_t val), (val))
QZ_LAZY_FORWARD(kPlist, plist_t, plist_new_uint, nullptr, (uint64_t val), (val))
QZ_LAZY_FORWARD(kPlist, plist_t, plist_new_real, nullptr, (double val), (val))
QZ_LAZY_FORWARD(kPlist, plist_t, plist_new_data, nullptr, (const char *val, uint64_t length),
                (val, length))
QZ_LAZY_FORWARD(kPlist, plist_t, plist_new_date, nullptr, (int32_t sec, int32_t usec), (sec, usec))
QZ_LAZY_FORWARD_VOID(kPlist, plist_free, (plist_t plist), (plist))

QZ_LAZY_FORWARD(kPlist, uint32_t, plist_array_get_size, 0, (plist_t node), (node))
QZ_LAZY_FORWARD(kPlist, plist_t, plist_array_get_item, nullptr, (plist_t node, uint32_t n),
                (node, n))
QZ_LAZY_FORWARD_VOID(kPlist, plist_array_append_item, (plist_t node, plist_t item), (node, item))
QZ_LAZY_FORWARD(kPlist, uint32_t, plist_dict_get_size, 0, (plist_t node), (node))
QZ_LAZY_FORWARD_VOID(kPlist, plist_dict_set_item, (plist_t node, const char *key, plist_t item),
                     (node, key, item))

QZ_LAZY_FORWARD(kPlist, plist_type, plist_get_node_type, PLIST_NONE, (plist_t node), (node))
QZ_LAZY_FORWARD(kPlist, const char *, plist_get_string_ptr, nullptr,
                (plist_t node, uint64_t *length), (node, length))
QZ_LAZY_FORWARD(kPlist, const char *, plist_get_data_ptr, nullptr, (plist_t node, uint64_t *length),
                (node, length))
QZ_LAZY_FORWARD_VOID(kPlist, plist_get_bool_val, (plist_t node, uint8_t *val), (node, val))
QZ_LAZY_FORWARD_VOID(kPlist, plist_get_uint_val, (plist_t node, uint64_t *val), (node, val))
QZ_LAZY_FORWARD_VOID(kPlist, plist_get_real_val, (plist_t node, double *val), (node, val))
QZ_LAZY_FORWARD_VOID(kPlist, plist_get_date_val, (plist_t node, int32_t *sec, int32_t *usec),
                     (node, sec, usec))

// The calls that answer through their last arguments answer nothing (a
// null root, no iterator, no text) when the library is missing.
void plist_dict_new_iter(plist_t node, plist_dict_iter *iter) {
  static const auto target =
      ::qz::lazy::bind<decltype(&plist_dict_new_iter)>(kPlist, "plist_dict_new_iter");
  if (target == nullptr) {
    *iter = nullptr;
    return;
  }
  target(node, iter);
}

void plist_dict_next_item(plist_t node, plist_dict_iter iter, char **key, plist_t *val) {
  static const auto target =
      ::qz::lazy::bind<decltype(&plist_dict_next_item)>(kPlist, "plist_dict_next_item");
  if (target == nullptr) {
    *key = nullptr;
    *val = nullptr;
    return;
  }
  target(node, iter, key, val);
}

void plist_from_xml(const char *plist_xml, uint32_t length, plist_t *plist) {
  static const auto target = ::qz::lazy::bind<decltype(&plist_from_xml)>(kPlist, "plist_from_xml");
  if (target == nullptr) {
    *plist = nullptr;
    return;
  }
  target(plist_xml, length, plist);
}

void plist_from_bin(const char *plist_bin, uint32_t length, plist_t *plist) {
  static const auto target = ::qz::lazy::bind<decltype(&plist_from_bin)>(kPlist, "plist_from_bin");
  if (target == nullptr) {
    *plist = nullptr;
    return;
  }
  target(plist_bin, length, plist);
}

void plist_to_xml(plist_t plist, char **plist_xml, uint32_t *length) {
  static const auto target = ::qz::lazy::bind<decltype(&plist_to_xml)>(kPlist, "plist_to_xml");
  if (target == nullptr) {
    *plist_xml = nullptr;
    *length = 0;
    return;
  }
  target(plist, plist_xml, length);
}

QZ_LAZY_FORWARD_VOID(kPlist, plist_to_xml_free, (char *plist_xml), (plist_xml))

}  // extern "C"
