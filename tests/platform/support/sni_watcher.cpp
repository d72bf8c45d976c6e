// A minimal StatusNotifierWatcher for the tray tests, on the session bus named by
// DBUS_SESSION_BUS_ADDRESS: prints "ready" once it owns the name, then
// "item <sender> <service or path>" for each registered item.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming calls against this description, so on_call sees just the two declared
// methods. Both take exactly one string, which lets on_call unpack the argument before it looks at
// the method name.
const char XML[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Filled by on_call and read by on_get, which both run from the main loop, so no lock is needed.
// Entries are not removed, and an item that registers twice is listed twice.
std::vector<std::string> items;

void on_call(GDBusConnection* conn, const gchar* sender, const gchar* path, const gchar* iface, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const gchar* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An argument starting with "/" is an object path and is joined to the caller's unique name:
    // ":1.7" with "/Item" gives ":1.7/Item". Any other argument is left out and the sender alone
    // stands for the item.
    std::string item = std::string(sender) + (arg[0] == '/' ? std::string(arg) : std::string());
    items.push_back(item);
    std::printf("item %s %s\n", sender, arg);
    // Stdout into a pipe is block buffered; without the flush a waiting reader would not see the
    // line while the program runs.
    std::fflush(stdout);
    g_dbus_connection_emit_signal(conn, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  // The explicit type lets the array be built even with no items, when there is no element to
  // infer it from.
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

GDBusNodeInfo* info = nullptr;

// Runs once the bus is connected but before the name is requested, so the object already answers
// when clients see the name appear.
void on_bus(GDBusConnection* conn, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Also called when the bus cannot be reached or the name belongs to another program; main then
// returns 1.
void on_lost(GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

}  // namespace

int main() {
  info = g_dbus_node_info_new_for_xml(XML, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
