#pragma once
// The clipboard of an X server (the CLIPBOARD selection). Changes are seen through
// XFixes selection events; our own content is served by an owner thread with its own
// connection, so reading it back from any other thread of this process works.
#include <cstdint>
#include <memory>

#include "platform/clipboard.h"

namespace vorrel::platform::x11 {

class X11Clipboard : public Clipboard {
 public:
  struct Impl;
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  ~X11Clipboard() override;

  // Any thread; each thread reads on a connection of its own, so no read waits on
  // another thread's. The owner's TARGETS answer (or its failure) is asked once per
  // clipboard change. A read fails when the clipboard changed while it ran, so it
  // never gives the next owner's data as this change's. Reads on the thread that
  // runs the change loop wait longer for a busy owner.
  bool is_format_available(ClipFormat format) override;
  Result<bool> format_offered(ClipFormat format) override;
  Result<std::string> get_data(ClipFormat format, uint64_t max_bytes) override;
  // UTF-8 targets pass as they came (made valid), without going through UTF-16.
  Result<std::string> get_text(uint64_t max_bytes) override;
  // Hashes a text in pieces while the owner sends the next piece; a text that is not
  // the bytes as they came (made valid, Latin-1, cut at a NUL) is hashed afresh.
  Result<HashedText> get_hashed_text(uint64_t max_bytes) override;
  // The pieces of a transfer in pieces (INCR), each as it is read.
  Result<std::string> get_png_in_pieces(uint64_t max_bytes,
                                        const std::function<void(std::string_view)>& on_piece) override;
  // Any thread; returns once the owner thread holds the clipboard with the new content.
  Result<void> set_data(std::vector<ClipData> formats) override;
  // The number of clipboard owner changes seen since this object was made (0 before
  // the first); any thread.
  uint32_t sequence_number() override;
  // The listener's thread; runs until stop() or until the server connection is lost.
  Result<void> run_change_loop(const std::function<void()>& on_change) override;

  // Ends every running and later run_change_loop; any thread. Call before destruction
  // when a loop runs, and let the loop return first.
  void stop() override;

  // How many transfers went in pieces (INCR), for tests and diagnostics.
  struct Stats {
    uint64_t incremental_reads = 0;
    uint64_t incremental_writes = 0;
  };
  Stats stats() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to the display named by DISPLAY.
Result<std::unique_ptr<X11Clipboard>> make_x11_clipboard();

}  // namespace vorrel::platform::x11
