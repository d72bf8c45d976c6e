// Capture latency on an X server, from the change notification of xclip's copy until
// the content has been read (the bare backend) and until the listener has handed
// the finished ClipContent over (with its settle delay and the picture's decoding and
// encoding). The counter spawn_ms adds xclip's own start-up. Needs a display; skips
// without one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/channel.h"
#include "clip/clipboard.h"
#include "clip/image.h"
#include "monitor/monitor.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_probe.h"
#include "platform/x11/clipboard_x11.h"

namespace {

using namespace std::chrono_literals;
using vorrel::ClipContent;
using vorrel::RgbaImage;
using vorrel::platform::ClipFormat;
using vorrel::test::ChildProcess;
using Clock = std::chrono::steady_clock;

// A noisy picture whose PNG is about 8 MB.
std::string picture_png() {
  RgbaImage img{1600, 1300, {}};
  img.pixels.resize(size_t{1600} * 1300 * 4);
  uint32_t noise = 7;
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    noise = noise * 1103515245 + 12345;
    img.pixels[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(noise >> 24);
  }
  return *vorrel::encode_png(img);
}

const std::string& sample(bool picture) {
  static const std::string text = "复制的一段文字 with some ASCII, as a user copies it.";
  static const std::string png = picture_png();
  return picture ? png : text;
}

std::unique_ptr<ChildProcess> xclip_set(bool picture, const std::string& data) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t",
                                                                 picture ? "image/png" : "UTF8_STRING", "-i"},
                                        data);
}

void release(std::unique_ptr<ChildProcess>& owner) {
  owner.reset();
  vorrel::test::wait_until([] { return vorrel::test::clipboard_owner() == 0; });
}

// Runs the change loop with `handle` (true when it captured the change) and times
// each copy by xclip from its change notification until `handle` is done with it.
void time_copies(benchmark::State& state, vorrel::platform::x11::X11Clipboard& clip, ClipFormat format,
                 const std::function<bool()>& handle) {
  bool picture = state.range(0) != 0;
  auto [tx, rx] = vorrel::make_channel<Clock::time_point>();
  std::thread loop([&, tx = tx] {
    (void)clip.run_change_loop([&] {
      auto notified = Clock::now();
      if (handle()) tx.send(notified);
    });
  });
  // Wait until the loop listens.
  while (!rx.recv_for(100ms)) (void)clip.set_data({{format, std::string("x\0\0\0", 4)}});
  while (rx.recv_for(100ms)) {
  }
  double spawn_total = 0;
  for (auto _ : state) {
    auto spawned = Clock::now();
    auto owner = xclip_set(picture, sample(picture));
    auto notified = rx.recv_for(10s);
    auto end = Clock::now();
    if (!notified) {
      state.SkipWithError("nothing arrived");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - *notified).count());
    spawn_total += std::chrono::duration<double, std::milli>(end - spawned).count();
    release(owner);
    while (rx.recv_for(50ms)) {
    }
  }
  state.counters["spawn_ms"] = spawn_total / static_cast<double>(state.iterations());
  clip.stop();
  loop.join();
}

// The bare backend: the notification's callback reads the format at once.
void BM_XclipToBackendRead(benchmark::State& state) {
  auto clip = std::move(*vorrel::platform::x11::make_x11_clipboard());
  ClipFormat format = state.range(0) != 0 ? ClipFormat::Png : ClipFormat::UnicodeText;
  time_copies(state, *clip, format, [&] { return clip->get_data(format, UINT64_MAX).has_value(); });
}

// The portable listener's handling: settle delay, sequence check, read_clipboard and
// the send on the clip channel.
void BM_XclipToListener(benchmark::State& state) {
  auto clip = std::move(*vorrel::platform::x11::make_x11_clipboard());
  auto [tx, rx] = vorrel::make_channel<ClipContent>();
  vorrel::clip_sender_slot().replace(tx);
  uint32_t last_clip_sequence = 0;
  time_copies(state, *clip, ClipFormat::UnicodeText, [&] {
    vorrel::handle_clipboard_update(*clip, last_clip_sequence);
    return rx.try_recv().has_value();
  });
  vorrel::clip_sender_slot().clear();
}

// Our own 8 MB picture read back through the server: both ends of the piecewise
// transfer are ours.
void BM_OwnPictureReadBack(benchmark::State& state) {
  auto clip = std::move(*vorrel::platform::x11::make_x11_clipboard());
  (void)clip->set_data({{ClipFormat::Png, sample(true)}});
  for (auto _ : state) {
    auto got = clip->get_data(ClipFormat::Png, UINT64_MAX);
    if (!got || got->size() != sample(true).size()) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample(true).size()));
}

BENCHMARK(BM_OwnPictureReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XclipToBackendRead)
    ->ArgName("picture")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_XclipToListener)
    ->ArgName("picture")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::printf("bench_x11_clipboard: no DISPLAY, skipped (run under scripts/with-xvfb)\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
