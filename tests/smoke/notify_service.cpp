// A notification service of the tests' own on the session bus: owns
// org.freedesktop.Notifications and prints "ready" once it does, then one line
// "notify <summary>\t<body>" per notification received.
#include <gio/gio.h>

#include <cstdio>

namespace {

// GDBus checks each incoming call's arguments and each reply against this XML, so the reply
// formats in on_call must match its "out" types.
const char* INTROSPECTION = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// Each Notify takes a fresh id, even when it asks to replace an earlier one: the first reply is 1,
// the next 2.
guint next_id = 1;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* call, gpointer) {
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint replaces = 0;
    // "&s" borrows the string from params, so nothing here is freed and the pointers must not
    // outlive the call.
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    std::printf("notify %s\t%s\n", summary, body);
    // Stdout into a pipe is block-buffered; without the flush a waiting reader would not see the
    // line yet.
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", next_id++));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    // "^as" reads up to the null, so the terminator must stay last.
    const gchar* caps[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "test", "vorrel", "1", "1.2"));
  } else {
    // CloseNotification ends here with an empty reply; GDBus itself refuses methods the XML
    // doesn't declare.
    g_dbus_method_invocation_return_value(call, nullptr);
  }
}

const GDBusInterfaceVTable VTABLE = {on_call, nullptr, nullptr, {}};
GDBusNodeInfo* node = nullptr;

// Runs once the connection is there but before the name is requested, so the object already
// answers when "ready" is printed.
void on_bus(GDBusConnection* conn, const gchar*, gpointer) {
  g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &VTABLE, nullptr,
                                    nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Also called when the bus can't be reached or another process owns the name; the program then
// exits with 0, without "ready".
void on_lost(GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

}  // namespace

int main() {
  // Must be set before the main loop runs, because on_bus reads it.
  node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, loop, nullptr);
  g_main_loop_run(loop);
  return 0;
}
