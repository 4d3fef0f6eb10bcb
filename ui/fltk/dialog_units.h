// Dialog units to pixels. The dialogs are laid out in dialog units: a horizontal unit is a
// quarter of the dialog font's base width, a vertical unit an eighth of its base height.
// One base unit is used throughout: 6 x 13 pixels, the base of an 8-point sans-serif font
// at 96 dots per inch. Conversions round to the nearest pixel.
#pragma once

namespace pelorix_fltk {

inline constexpr int kBaseUnitX = 6;
inline constexpr int kBaseUnitY = 13;
// Label and text size of every control, in pixels: 8 points at 96 dpi are 10.7 pixels; the
// toolkit's sans-serif font runs wider than the template's font, so one pixel less.
inline constexpr int kFontSize = 10;

constexpr int dlu_x(int units) { return (units * kBaseUnitX * 2 + 4) / 8; }
constexpr int dlu_y(int units) { return (units * kBaseUnitY * 2 + 8) / 16; }

static_assert(dlu_x(190) == 285 && dlu_y(106) == 172);  // "Encoding progress"
static_assert(dlu_x(154) == 231 && dlu_y(197) == 320);  // "Coding Options"
static_assert(dlu_x(186) == 279 && dlu_y(95) == 154);   // "Encoding speed"

}  // namespace pelorix_fltk
