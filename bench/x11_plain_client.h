#pragma once
// A plain second X client that reads the clipboard as simply as Xlib allows: one
// conversion, then each piece of a transfer taken whole and deleted in one request,
// no check of the format and no copy beyond Xlib's own. What the X server and the
// owner can hand over, beside the program's own reads. Asked to, it first asks for
// the formats offered, as every reader that does not know them must.
#include <cstddef>
#include <memory>
#include <optional>

namespace vorrel::bench {

// How a read goes beyond the bare transfer.
struct PlainReading {
  // TARGETS asked first, as a reader that does not know what the owner offers.
  bool ask_targets = false;
};

class PlainClient {
 public:
  PlainClient();
  ~PlainClient();
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  // The time from the first conversion request to the last byte of `target`, in ms;
  // none when the read failed or gave other than `expected` bytes.
  std::optional<double> read(const char* target, size_t expected, PlainReading how = {});

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vorrel::bench
