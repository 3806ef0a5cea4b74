/*
 * Empties each pointer through its matching GLib release call when the owner goes; unique_ptr
 * skips the deleter for null.
 */
#pragma once
// Owners for the GLib/GObject values the testbed holds.

#include <glib-object.h>

#include <memory>

namespace calcsim {

// Drops one reference, not necessarily the object: wrap only a reference you own.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

}  // namespace calcsim
