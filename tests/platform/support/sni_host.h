/*
 * Lets a test play the tray's part without a desktop. The constructor works in a fixed order:
 * start the bus, read its address, export it, start the watcher, connect; a step that fails is
 * recorded as a test failure. The item's name and path come from the watcher's output, so
 * item_known or wait_item must have succeeded before properties or the menu are asked for. Menu
 * reads and clicks all go through call, which addresses the item by that name.
 */
#pragma once
// A private session bus with a StatusNotifierWatcher of ours (sni_watcher), and what a
// tray host reads of a registered item over D-Bus: its properties and its menu, whose
// items it clicks the way a tray host does. The environment's session bus points at
// it while the object lives.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/support/child_process.h"

namespace vorrel::test {

using namespace std::chrono_literals;

struct MenuEntry {
  int32_t id = 0;
  std::string label, type;
};

// A private session bus with a StatusNotifierWatcher of ours, and what a tray host
// reads of the item over D-Bus.
class SniHost {
 public:
  // Null when the tests can run, otherwise the reason why they cannot.
  static const char* unavailable() {
    return std::getenv("DISPLAY") ? nullptr : "needs an X display (run under scripts/with-xvfb)";
  }

  SniHost() {
    // With --nofork the daemon stays our direct child, so ending the object ends it; the address
    // goes to standard output, which is captured.
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, std::string{}, true);
    // The newline shows that the address is complete; a poll may catch only part of the line.
    if (!wait_until([&] { return bus_->poll_output().find('\n') != std::string::npos; }, 10s)) {
      ADD_FAILURE() << "no session bus";
      return;
    }
    address_ = bus_->output().substr(0, bus_->output().find('\n'));
    // Set before the watcher starts, because a child gets the environment as it is at its start.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    watcher_ = std::make_unique<ChildProcess>(std::vector<std::string>{VORREL_SNI_WATCHER}, std::string{}, true);
    if (!wait_until([&] { return watcher_->poll_output().find("ready\n") != std::string::npos; }, 10s)) {
      ADD_FAILURE() << "the watcher did not start";
      return;
    }
    GError* err = nullptr;
    // The message bus flag makes GDBus send the Hello call, without which a bus does not accept
    // other messages from a connection.
    conn_ = g_dbus_connection_new_for_address_sync(address_.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &err);
    if (!conn_) ADD_FAILURE() << (err ? err->message : "");
    if (err) g_error_free(err);
  }
  // The connection is released first, then the members go in reverse order: the watcher before the
  // bus it is connected to.
  ~SniHost() {
    if (conn_) g_object_unref(conn_);
  }

  // The item's bus name and object path, once it registered with the watcher.
  bool item_known() {
    if (!item_name_.empty()) return true;
    if (!watcher_) return false;
    // The output only grows, so it is parsed from its start each time; "item :1.5 /Item" would
    // give the name :1.5 and the path /Item.
    std::istringstream in(watcher_->poll_output());
    std::string word;
    while (in >> word) {
      if (word == "item" && in >> item_name_ >> item_path_) return true;
    }
    // A name read without its path must not stay, or the next call would take the item as known.
    item_name_.clear();
    return false;
  }
  bool wait_item() {
    return wait_until([&] { return item_known(); }, 10s);
  }
  std::string watcher_output() { return watcher_ ? watcher_->output() : ""; }

  // Returns a reply that the caller must unref, or null. A failed call, also one unanswered for 5
  // seconds, is recorded as a test failure here, so callers need only check for null.
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
    if (!conn_) return nullptr;
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, item_name_.c_str(), path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) ADD_FAILURE() << method << ": " << (err ? err->message : "");
    if (err) g_error_free(err);
    return r;
  }

  std::string item_property(const char* name) {
    GVariant* r = call(item_path_, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return {};
    // Get wraps the value in a variant. Object paths are accepted beside strings because Menu is
    // one; other types give an empty string.
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    std::string out =
        g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(inner, nullptr)
            : "";
    g_variant_unref(inner);
    g_variant_unref(r);
    return out;
  }

  std::vector<MenuEntry> menu_layout() {
    std::vector<MenuEntry> out;
    // Asks for the root, id 0, at full depth, -1; the empty name list means all properties. The
    // reply holds a revision and then the layout, whose third field is the list of children.
    GVariant* r = call(item_property("Menu"), "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* props = nullptr;
      // The third field, the entry's own children, is skipped, so only the top level is listed.
      // props is a reference of ours and is released below.
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
      const gchar* s = nullptr;
      // "&s" lends a pointer into props, so the text is copied before props is released.
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
      // An entry without this property is visible by default. Hidden ones are left out, so
      // positions count only what a user would see.
      bool visible = true;
      gboolean b = TRUE;
      if (g_variant_lookup(props, "visible", "b", &b)) visible = b;
      if (visible) out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  void click(int32_t id) {
    GVariant* r = call(item_property("Menu"), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }

  // What the contract asks of a backend.
  std::vector<std::string> menu_texts() {
    std::vector<std::string> out;
    if (!item_known()) return out;
    // A separator keeps its place as an empty text, so an index here is the one choose takes.
    for (const auto& e : menu_layout()) out.push_back(e.type == "separator" ? "" : e.label);
    return out;
  }
  void choose(size_t index) {
    // The layout is read again to turn the position into the entry's present id; an index past the
    // end clicks nothing.
    auto menu = menu_layout();
    if (index < menu.size()) click(menu[index].id);
  }

  const std::string& item_path() const { return item_path_; }

 private:
  std::unique_ptr<ChildProcess> bus_, watcher_;
  std::string address_, item_name_, item_path_;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace vorrel::test
