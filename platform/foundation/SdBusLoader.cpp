// sd-bus, loaded on first use (see LazyLibrary_p.h): the bus of
// notifications and Apple events. Without libsystemd every call fails as
// without a session bus (-ENOSYS), so nothing is posted or sent.

#include "corefoundation/LazyLibrary_p.h"

#include <cerrno>
#include <cstdarg>
#include <systemd/sd-bus.h>

namespace {
// Defines sd-bus functions under their own C names, so code written against the systemd header
// reaches libsystemd through these forwarders, with the soname below as the library to load.
// Control runs from a caller to the forwarder of the same name and on to the library's function,
// or to the fallback value given in that forwarder's entry. The four variadic functions at the end
// are written by hand: each packs its arguments into a va_list and calls a forwarder defined above
// it, so they load and fail exactly as the forwarders do.
constexpr const char *kSystemd = "libsystemd.so.0";
}  // namespace

extern "C" {

// An object vtable (SD_BUS_VTABLE_START) refers to this variable to say
// which layout its entries have; 242 is the layout of the headers built
// against, as libsystemd's own copy says.
const unsigned sd_bus_object_vtable_format = 242;

// An entry lists the library, the return type, the function, the result when it can't be reached,
// the parameters and the arguments to pass on. The last two lists must agree in order, and the
// signature must match the one in sd-bus.h, because both declare the same C symbol. The int
// functions fall back to a negative errno, which is how sd-bus itself reports errors, so a
// caller's check for a result below 0 covers a missing library too. Pointer functions fall back to
// nullptr, which is also what the unref functions return on success, so assigning their result
// clears the caller's variable either way.
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_add_match, -ENOSYS,
                (sd_bus * bus, sd_bus_slot **slot, const char *match,
                 sd_bus_message_handler_t callback, void *userdata),
                (bus, slot, match, callback, userdata))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_add_object_vtable, -ENOSYS,
                (sd_bus * bus, sd_bus_slot **slot, const char *path, const char *interface,
                 const sd_bus_vtable *vtable, void *userdata),
                (bus, slot, path, interface, vtable, userdata))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_call, -ENOSYS,
                (sd_bus * bus, sd_bus_message *m, uint64_t usec, sd_bus_error *ret_error,
                 sd_bus_message **reply),
                (bus, m, usec, ret_error, reply))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_call_async, -ENOSYS,
                (sd_bus * bus, sd_bus_slot **slot, sd_bus_message *m,
                 sd_bus_message_handler_t callback, void *userdata, uint64_t usec),
                (bus, slot, m, callback, userdata, usec))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_call_methodv, -ENOSYS,
                (sd_bus * bus, const char *destination, const char *path, const char *interface,
                 const char *member, sd_bus_error *ret_error, sd_bus_message **reply,
                 const char *types, va_list ap),
                (bus, destination, path, interface, member, ret_error, reply, types, ap))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_call_method_asyncv, -ENOSYS,
                (sd_bus * bus, sd_bus_slot **slot, const char *destination, const char *path,
                 const char *interface, const char *member, sd_bus_message_handler_t callback,
                 void *userdata, const char *types, va_list ap),
                (bus, slot, destination, path, interface, member, callback, userdata, types, ap))
QZ_LAZY_FORWARD(kSystemd, sd_bus *, sd_bus_close_unref, nullptr, (sd_bus * bus), (bus))
QZ_LAZY_FORWARD_VOID(kSystemd, sd_bus_error_free, (sd_bus_error * e), (e))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_error_has_name, -ENOSYS,
                (const sd_bus_error *e, const char *name), (e, name))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_flush, -ENOSYS, (sd_bus * bus), (bus))
QZ_LAZY_FORWARD(kSystemd, sd_bus *, sd_bus_flush_close_unref, nullptr, (sd_bus * bus), (bus))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_get_fd, -ENOSYS, (sd_bus * bus), (bus))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_get_events, -ENOSYS, (sd_bus * bus), (bus))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_get_timeout, -ENOSYS, (sd_bus * bus, uint64_t *timeout_usec),
                (bus, timeout_usec))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_is_open, -ENOSYS, (sd_bus * bus), (bus))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_appendv, -ENOSYS,
                (sd_bus_message * m, const char *types, va_list ap), (m, types, ap))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_append_array, -ENOSYS,
                (sd_bus_message * m, char type, const void *ptr, size_t size), (m, type, ptr, size))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_close_container, -ENOSYS, (sd_bus_message * m), (m))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_enter_container, -ENOSYS,
                (sd_bus_message * m, char type, const char *contents), (m, type, contents))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_exit_container, -ENOSYS, (sd_bus_message * m), (m))
QZ_LAZY_FORWARD(kSystemd, sd_bus *, sd_bus_message_get_bus, nullptr, (sd_bus_message * m), (m))
QZ_LAZY_FORWARD(kSystemd, const sd_bus_error *, sd_bus_message_get_error, nullptr,
                (sd_bus_message * m), (m))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_get_expect_reply, -ENOSYS, (sd_bus_message * m), (m))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_is_method_error, -ENOSYS,
                (sd_bus_message * m, const char *name), (m, name))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_new_method_call, -ENOSYS,
                (sd_bus * bus, sd_bus_message **m, const char *destination, const char *path,
                 const char *interface, const char *member),
                (bus, m, destination, path, interface, member))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_new_method_return, -ENOSYS,
                (sd_bus_message * call, sd_bus_message **m), (call, m))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_new_signal, -ENOSYS,
                (sd_bus * bus, sd_bus_message **m, const char *path, const char *interface,
                 const char *member),
                (bus, m, path, interface, member))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_open_container, -ENOSYS,
                (sd_bus_message * m, char type, const char *contents), (m, type, contents))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_peek_type, -ENOSYS,
                (sd_bus_message * m, char *type, const char **contents), (m, type, contents))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_readv, -ENOSYS,
                (sd_bus_message * m, const char *types, va_list ap), (m, types, ap))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_read_array, -ENOSYS,
                (sd_bus_message * m, char type, const void **ptr, size_t *size),
                (m, type, ptr, size))
QZ_LAZY_FORWARD(kSystemd, sd_bus_message *, sd_bus_message_ref, nullptr, (sd_bus_message * m), (m))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_set_expect_reply, -ENOSYS,
                (sd_bus_message * m, int b), (m, b))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_message_skip, -ENOSYS,
                (sd_bus_message * m, const char *types), (m, types))
QZ_LAZY_FORWARD(kSystemd, sd_bus_message *, sd_bus_message_unref, nullptr, (sd_bus_message * m),
                (m))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_open_user, -ENOSYS, (sd_bus * *ret), (ret))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_process, -ENOSYS, (sd_bus * bus, sd_bus_message **r),
                (bus, r))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_release_name, -ENOSYS, (sd_bus * bus, const char *name),
                (bus, name))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_request_name, -ENOSYS,
                (sd_bus * bus, const char *name, uint64_t flags), (bus, name, flags))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_send, -ENOSYS,
                (sd_bus * bus, sd_bus_message *m, uint64_t *cookie), (bus, m, cookie))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_set_method_call_timeout, -ENOSYS,
                (sd_bus * bus, uint64_t usec), (bus, usec))
QZ_LAZY_FORWARD(kSystemd, sd_bus_slot *, sd_bus_slot_unref, nullptr, (sd_bus_slot * slot), (slot))
QZ_LAZY_FORWARD(kSystemd, int, sd_bus_wait, -ENOSYS, (sd_bus * bus, uint64_t timeout_usec),
                (bus, timeout_usec))

// The variadic entry points, through their va_list forms.
int sd_bus_message_append(sd_bus_message *m, const char *types, ...) {
  // C++ has no way to pass "..." on to another variadic function, hence the va_list. The types
  // string alone says how many arguments there are and how wide each one is: "si" takes a const
  // char pointer and then a 32-bit int. An argument that doesn't fit its letter is undefined
  // behaviour that the compiler won't report here.
  va_list ap;
  va_start(ap, types);
  const int result = sd_bus_message_appendv(m, types, ap);
  // The callee has consumed ap, so its value is indeterminate and va_end is all that may follow; a
  // second attempt would need a fresh va_start. It must also run in the function that called
  // va_start, which is why the result is held in a variable instead of being returned directly.
  va_end(ap);
  return result;
}

// Here the variadic arguments are addresses to fill, not values: "s" takes a const char ** and "u"
// a uint32_t *. A string read this way points into the message, so it is valid only while the
// caller holds a reference to m. The result is negative on error, 0 at the end of the container or
// message, and positive when something was read.
int sd_bus_message_read(sd_bus_message *m, const char *types, ...) {
  va_list ap;
  va_start(ap, types);
  const int result = sd_bus_message_readv(m, types, ap);
  va_end(ap);
  return result;
}

// Builds the method call, sends it and blocks until the reply or the timeout. The variadic
// arguments are the method's inputs as described by types; outputs come back in reply, which the
// caller reads and then releases with sd_bus_message_unref. An error from the peer gives a
// negative result with its details in ret_error, to be released with sd_bus_error_free.
int sd_bus_call_method(sd_bus *bus, const char *destination, const char *path,
                       const char *interface, const char *member, sd_bus_error *ret_error,
                       sd_bus_message **reply, const char *types, ...) {
  va_list ap;
  va_start(ap, types);
  const int result =
      sd_bus_call_methodv(bus, destination, path, interface, member, ret_error, reply, types, ap);
  va_end(ap);
  return result;
}

// Returns once the call is queued, so a result of 0 or more says nothing about the peer's answer.
// That answer, or an error message in its place, reaches callback later, while the bus is being
// processed. Therefore userdata must outlive this call, until the callback has run or the slot is
// released.
int sd_bus_call_method_async(sd_bus *bus, sd_bus_slot **slot, const char *destination,
                             const char *path, const char *interface, const char *member,
                             sd_bus_message_handler_t callback, void *userdata, const char *types,
                             ...) {
  va_list ap;
  va_start(ap, types);
  // The arguments are marshalled into the message during this call, so ending ap below is fine
  // although the reply is still to come.
  const int result = sd_bus_call_method_asyncv(bus, slot, destination, path, interface, member,
                                               callback, userdata, types, ap);
  va_end(ap);
  return result;
}

}  // extern "C"
