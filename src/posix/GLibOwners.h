#pragma once

// Owners of GLib values, for the code that calls GLib and libsecret. Like every GLib header, this
// one comes before any Qt header (Qt's keywords would break GLib's headers).

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace keyhaven::glib {

struct ObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree
{
    void operator()(GError *error) const { g_error_free(error); }
};
struct Free
{
    void operator()(gpointer memory) const { g_free(memory); }
};
struct StrvFree
{
    void operator()(gchar **strings) const { g_strfreev(strings); }
};
struct HashTableUnref
{
    void operator()(GHashTable *table) const { g_hash_table_unref(table); }
};
struct VariantUnref
{
    void operator()(GVariant *value) const { g_variant_unref(value); }
};

// A GObject of any type (a SecretService, a GDBusConnection, a GCancellable, ...).
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using CharPtr = std::unique_ptr<gchar, Free>;
using StrvPtr = std::unique_ptr<gchar *, StrvFree>;
using TablePtr = std::unique_ptr<GHashTable, HashTableUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A GError out-parameter that ends up owned.
class ErrorSlot
{
public:
    ErrorSlot() = default;
    ~ErrorSlot() { ErrorPtr owned(m_error); }
    ErrorSlot(const ErrorSlot &) = delete;
    ErrorSlot &operator=(const ErrorSlot &) = delete;

    GError **out() { return &m_error; }
    bool isSet() const { return m_error != nullptr; }
    ErrorPtr take() { return ErrorPtr(std::exchange(m_error, nullptr)); }

private:
    GError *m_error = nullptr;
};

} // namespace keyhaven::glib
