#pragma once
// A window property read straight into the caller's buffer. XGetWindowProperty
// copies a value out of the connection's reply into a buffer of its own, which the
// caller then copies again; a picture of megabytes paid for both.
#include <X11/Xlib.h>

#include <functional>
#include <string>

namespace vorrel::platform::x11 {

// What one request for a property answered.
struct PropertyPiece {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;  // in this answer
  unsigned long after = 0;  // bytes of the value beyond it
};

// Asks for `length` 4-byte units of `prop` on `w` from unit `offset` (the server
// deletes the property with the answer when `remove` is set and nothing is left
// after it) and appends the items to `out`: 8-bit ones as they are, 16- and 32-bit
// ones as shorts and longs, as XGetWindowProperty gives them. Before the items are
// copied in, `make_room(n)` is called with the size `out` is about to have, to give
// it the room (it must leave `out`'s content as it was). False when the request
// failed (an X error, a malformed answer); `out` is then as it was.
bool append_property_piece(Display* dpy, Window w, Atom prop, long offset, long length, bool remove, std::string& out,
                           PropertyPiece& piece, const std::function<void(size_t)>& make_room);

}  // namespace vorrel::platform::x11
