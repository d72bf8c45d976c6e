/*
 * Adds a SQLite VFS on top of another one that joins adjacent writes to a main database file into
 * fewer, larger ones. Opening builds a header with the lower layer's file right behind it; writes
 * collect in the header's buffer until one does not fit or does not follow on. Operations that
 * depend on the file's content, such as reading, syncing or unlocking, first flush that buffer. A
 * failed write may therefore be reported by a later call than the one that brought the bytes.
 * Other kinds of files pass straight through.
 */
#include "db/combined_writes.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

namespace vorrel {

namespace {

// SQLite holds a pointer to `vfs`, and its pAppData points back to this struct, so a registered
// Layer must not move.
struct Layer {
  sqlite3_vfs vfs;
  sqlite3_vfs* under;
};

// SQLite allocates this header and the lower file as one block of szOsFile bytes. `base` must stay
// the first member, since `of` casts SQLite's pointer back to the header. The held bytes belong at
// held_at up to held_at + held_len; with held_len 0 nothing is held and held_at means nothing.
struct File {
  sqlite3_file base;
  bool combine;
  char* held;  // COMBINED_WRITE_BYTES, made at the first write
  sqlite3_int64 held_at;
  int held_len;
  // The file of the layer below follows this header.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
// The file below starts right after: its fields need no more than 8-byte alignment.
static_assert(sizeof(File) % 8 == 0);

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_vfs* under(sqlite3_vfs* v) { return static_cast<Layer*>(v->pAppData)->under; }

// Writes what is held; SQLite's own error code of that write when it fails (the
// held bytes are dropped then, as SQLite goes into its error state on that code).
int flush(File* f) {
  if (f->held_len == 0) return SQLITE_OK;
  // The length is cleared before the write, so a failed write is not repeated by the next flush.
  int n = std::exchange(f->held_len, 0);
  return f->real()->pMethods->xWrite(f->real(), f->held, n, f->held_at);
}

int x_close(sqlite3_file* file) {
  File* f = of(file);
  // Flushing needs the lower file still open. That file is closed and the buffer freed even when
  // the flush fails, and the flush error is the one reported.
  int rc = flush(f);
  int closed = f->real()->pMethods ? f->real()->pMethods->xClose(f->real()) : SQLITE_OK;
  std::free(f->held);
  f->held = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  File* f = of(file);
  // Without this the read could return what the file held before the pending write. It flushes
  // whether or not the ranges overlap.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real()->pMethods->xRead(f->real(), out, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = of(file);
  if (!f->combine) return f->real()->pMethods->xWrite(f->real(), data, amount, offset);
  // Two writes of 4096 bytes at 0 and 4096 join into 8192 held bytes if the buffer has room, as
  // 4096 == 0 + 4096. A third at 20480 does not follow: the 8192 bytes go out at 0 and holding
  // starts anew at 20480. Rewriting a held page does not follow either, so the older bytes reach
  // the file first.
  bool follows = f->held_len > 0 && offset == f->held_at + f->held_len;
  if (!follows || f->held_len + amount > COMBINED_WRITE_BYTES) {
    // The error belongs to the earlier bytes; the new ones are not taken.
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  // Nothing is held at this point: any held bytes plus an amount this large exceed the buffer and
  // were flushed above.
  if (amount >= COMBINED_WRITE_BYTES) return f->real()->pMethods->xWrite(f->real(), data, amount, offset);
  if (!f->held) {
    f->held = static_cast<char*>(std::malloc(COMBINED_WRITE_BYTES));
    // Without memory the file works uncombined; the next write tries again to get a buffer.
    if (!f->held) return f->real()->pMethods->xWrite(f->real(), data, amount, offset);
  }
  if (f->held_len == 0) f->held_at = offset;
  std::memcpy(f->held + f->held_len, data, static_cast<size_t>(amount));
  f->held_len += amount;
  return SQLITE_OK;
}

// The operations after which the file must be as written: flush, then pass on.
int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = of(file);
  // Bytes held beyond the new size would otherwise make the file grow again afterwards.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real()->pMethods->xTruncate(f->real(), size);
}

int x_sync(sqlite3_file* file, int flags) {
  File* f = of(file);
  // A sync covers only what the lower layer has been given, so held bytes must go down first.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real()->pMethods->xSync(f->real(), flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  File* f = of(file);
  // Held bytes can lie past the end: with 8192 bytes in the file and 4096 held at 8192, the answer
  // must be 12288.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real()->pMethods->xFileSize(f->real(), size);
}

// Needs no flush, as taking a lock lets no other connection in; x_unlock does that and flushes.
int x_lock(sqlite3_file* file, int level) { return of(file)->real()->pMethods->xLock(of(file)->real(), level); }

int x_unlock(sqlite3_file* file, int level) {
  File* f = of(file);
  // Once the lock drops, other connections may read the file, so it must be complete by then.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real()->pMethods->xUnlock(f->real(), level);
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
  return of(file)->real()->pMethods->xCheckReservedLock(of(file)->real(), out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  File* f = of(file);
  // A size hint comes before each page SQLite writes out of a full cache: flushing
  // there would undo the combining. It only sets aside room, which no write needs.
  if (op != SQLITE_FCNTL_SIZE_HINT) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  return f->real()->pMethods->xFileControl(f->real(), op, arg);
}

int x_sector_size(sqlite3_file* file) { return of(file)->real()->pMethods->xSectorSize(of(file)->real()); }

int x_device_characteristics(sqlite3_file* file) {
  return of(file)->real()->pMethods->xDeviceCharacteristics(of(file)->real());
}

// METHODS announces version 3 whatever the lower file offers. Methods added in version 2 (shared
// memory) or 3 (fetch) must be reached through this check, as an older table does not have those
// members.
const sqlite3_io_methods* real_methods(sqlite3_file* file, int version) {
  const sqlite3_io_methods* m = of(file)->real()->pMethods;
  return m->iVersion >= version ? m : nullptr;
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  auto m = real_methods(file, 2);
  return m ? m->xShmMap(of(file)->real(), region, size, extend, out) : SQLITE_IOERR_SHMMAP;
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  auto m = real_methods(file, 2);
  return m ? m->xShmLock(of(file)->real(), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
}

void x_shm_barrier(sqlite3_file* file) {
  if (auto m = real_methods(file, 2)) m->xShmBarrier(of(file)->real());
}

// Without version 2 below, x_shm_map never succeeded, so there is nothing to unmap and OK is
// right.
int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  auto m = real_methods(file, 2);
  return m ? m->xShmUnmap(of(file)->real(), delete_flag) : SQLITE_OK;
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  *out = nullptr;
  File* f = of(file);
  // A mapped page is read without x_read, so its flush must happen here.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  auto m = real_methods(file, 3);
  // OK with a null `out` tells SQLite that no mapping is available, and it reads through x_read
  // instead.
  return m ? m->xFetch(f->real(), offset, amount, out) : SQLITE_OK;
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  auto m = real_methods(file, 3);
  return m ? m->xUnfetch(of(file)->real(), offset, p) : SQLITE_OK;
}

// The entries are positional and must keep the order of sqlite3_io_methods. One constant table
// serves all files because their state lives in File.
const sqlite3_io_methods METHODS = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = of(file);
  // SQLite calls xClose after xOpen, even a failed one, exactly when pMethods is set. Both
  // pointers start as null so that the test after the lower open reflects what that open did.
  f->base.pMethods = nullptr;
  // Journals, write-ahead logs and temporary files are not combined.
  f->combine = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  f->held = nullptr;
  f->held_at = 0;
  f->held_len = 0;
  f->real()->pMethods = nullptr;
  sqlite3_vfs* u = under(vfs);
  int rc = u->xOpen(u, name, f->real(), flags, out_flags);
  // A file the layer below left methods on is closed through it even after a failure.
  if (f->real()->pMethods) f->base.pMethods = &METHODS;
  return rc;
}

// Everything but opening a file goes to the layer below as it is.
int x_delete(sqlite3_vfs* v, const char* name, int sync_dir) { return under(v)->xDelete(under(v), name, sync_dir); }
int x_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return under(v)->xAccess(under(v), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return under(v)->xFullPathname(under(v), name, n, out);
}
void* x_dl_open(sqlite3_vfs* v, const char* name) { return under(v)->xDlOpen(under(v), name); }
void x_dl_error(sqlite3_vfs* v, int n, char* out) { under(v)->xDlError(under(v), n, out); }
void (*x_dl_sym(sqlite3_vfs* v, void* lib, const char* sym))(void) { return under(v)->xDlSym(under(v), lib, sym); }
void x_dl_close(sqlite3_vfs* v, void* lib) { under(v)->xDlClose(under(v), lib); }
int x_randomness(sqlite3_vfs* v, int n, char* out) { return under(v)->xRandomness(under(v), n, out); }
int x_sleep(sqlite3_vfs* v, int us) { return under(v)->xSleep(under(v), us); }
int x_current_time(sqlite3_vfs* v, double* out) { return under(v)->xCurrentTime(under(v), out); }
int x_get_last_error(sqlite3_vfs* v, int n, char* out) {
  return under(v)->xGetLastError ? under(v)->xGetLastError(under(v), n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs* v, sqlite3_int64* out) {
  sqlite3_vfs* u = under(v);
  // The version is tested first because a version 1 VFS has no such member. The fallback turns
  // days into milliseconds: 1.5 days give 129600000.
  if (u->iVersion >= 2 && u->xCurrentTimeInt64) return u->xCurrentTimeInt64(u, out);
  double days = 0;
  int rc = u->xCurrentTime(u, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

// `name` is stored as a pointer, not copied, so it must stay valid as long as the registration.
bool register_combined_writes(const char* name, sqlite3_vfs* below) {
  static std::mutex mu;
  // A deque leaves its other elements in place when one is added or removed at the end, which the
  // pointers SQLite holds depend on.
  static std::deque<Layer> layers;  // registered layers live as long as the process
  std::lock_guard lock(mu);
  if (!below) return false;
  // A name already taken counts as success only if it belongs to this layer; the existing
  // registration then stays, whatever `below` is. A foreign VFS of that name is not replaced.
  if (sqlite3_vfs* found = sqlite3_vfs_find(name)) return found->xOpen == x_open;
  Layer& l = layers.emplace_back();
  l.under = below;
  // Version 2: the system-call overrides of version 3 are the layer below's own.
  l.vfs = sqlite3_vfs{2,
                      static_cast<int>(sizeof(File)) + below->szOsFile,
                      below->mxPathname,
                      nullptr,
                      name,
                      &l,
                      x_open,
                      x_delete,
                      x_access,
                      x_full_pathname,
                      x_dl_open,
                      x_dl_error,
                      x_dl_sym,
                      x_dl_close,
                      x_randomness,
                      x_sleep,
                      x_current_time,
                      x_get_last_error,
                      x_current_time_int64};
  // The 0 keeps the default VFS unchanged: only connections that ask for this name use the layer.
  // The lock is still held, so on failure the last element is the one just added.
  if (sqlite3_vfs_register(&l.vfs, 0) != SQLITE_OK) {
    layers.pop_back();
    return false;
  }
  return true;
}

// Registers over the default VFS at the first call and keeps the outcome for the life of the
// process: after a failure, later calls also give null without trying again.
const char* combined_writes_vfs() {
  static const char* name = [] {
    constexpr const char* NAME = "vorrel-combined-writes";
    return register_combined_writes(NAME, sqlite3_vfs_find(nullptr)) ? NAME : nullptr;
  }();
  return name;
}

}  // namespace vorrel
