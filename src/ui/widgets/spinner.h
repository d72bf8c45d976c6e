#pragma once
// A small turning arc that says "a job is in flight". It turns with the toolkit's
// clock; whoever draws one asks for the frames that move it. UI thread only.
#include "ui/paint/painter.h"

namespace vorrel {

// How often a spinner wants a new frame to keep turning.
inline constexpr int SPINNER_FRAME_MS = 100;

inline constexpr float DEFAULT_SPINNER_SIZE = 16;

// Takes a square of `size` points at the layout cursor and draws the arc in `color`
// (the theme's link colour when none is given).
void spinner(float size, Color color);
void spinner(float size = DEFAULT_SPINNER_SIZE);

}  // namespace vorrel
