#include "platform/x11/property_x11.h"

#include <climits>
#include <cstdint>
#include <string>

// Last: the protocol's own request and reply, and the macros of Xlib's request
// writing (min and max among them, which would break the standard headers).
#include <X11/Xlibint.h>
#undef min
#undef max

namespace vorrel::platform::x11 {

bool append_property_piece(Display* dpy, Window w, Atom prop, long offset, long length, bool remove, std::string& out,
                           PropertyPiece& piece, const std::function<void(size_t)>& make_room) {
  piece = {};
  xGetPropertyReply rep{};
  xGetPropertyReq* req = nullptr;
  LockDisplay(dpy);
  GetReq(GetProperty, req);
  req->window = static_cast<CARD32>(w);
  req->property = static_cast<CARD32>(prop);
  req->type = AnyPropertyType;
  req->c_delete = remove ? xTrue : xFalse;
  req->longOffset = static_cast<CARD32>(offset);
  req->longLength = static_cast<CARD32>(length);
  if (!_XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xFalse)) {
    UnlockDisplay(dpy);
    SyncHandle();
    return false;
  }
  const uint64_t wire_bytes = uint64_t{rep.length} * 4;
  uint64_t item_bytes = 0;  // on the wire
  size_t unit = 0;          // in `out`
  switch (rep.propertyType == None ? 0 : rep.format) {
    case 0:
      break;
    case 8:
      item_bytes = rep.nItems;
      unit = 1;
      break;
    case 16:
      item_bytes = uint64_t{rep.nItems} * 2;
      unit = sizeof(short);
      break;
    case 32:
      item_bytes = uint64_t{rep.nItems} * 4;
      unit = sizeof(long);
      break;
    default:
      item_bytes = UINT64_MAX;
  }
  // Items the answer does not hold whole are a malformed answer: nothing of it is kept.
  if (item_bytes > wire_bytes || rep.nItems >= (INT_MAX >> 4)) {
    _XEatDataWords(dpy, rep.length);
    UnlockDisplay(dpy);
    SyncHandle();
    return false;
  }
  if (item_bytes > 0) {
    const size_t had = out.size();
    const size_t add = static_cast<size_t>(rep.nItems) * unit;
    make_room(had + add);
    out.resize_and_overwrite(had + add, [&](char* p, size_t) {
      char* at = p + had;
      if (rep.format == 8)
        _XReadPad(dpy, at, static_cast<long>(item_bytes));
      else if (rep.format == 16)
        _XRead16Pad(dpy, reinterpret_cast<short*>(at), static_cast<long>(item_bytes));
      else
        _XRead32(dpy, reinterpret_cast<long*>(at), static_cast<long>(item_bytes));
      return had + add;
    });
    // What the answer holds beyond the items (padding of 16-bit ones is read above).
    if (const uint64_t read = (item_bytes + 3) / 4; read < rep.length)
      _XEatDataWords(dpy, rep.length - static_cast<unsigned long>(read));
  } else if (rep.length > 0) {
    _XEatDataWords(dpy, rep.length);
  }
  piece.type = rep.propertyType;
  piece.format = rep.propertyType == None ? 0 : rep.format;
  piece.items = rep.nItems;
  piece.after = rep.bytesAfter;
  UnlockDisplay(dpy);
  SyncHandle();
  return true;
}

}  // namespace vorrel::platform::x11
