#include "context/icon.h"

#include <array>
#include <cstddef>

namespace context {

namespace {

// The mark: a rounded tile in the product's dark background colour carrying a
// teal "Q" whose counter holds a light candlestick. Drawn with 4×4 samples per
// pixel so the curves stay smooth at tray size.
constexpr int kSize = 32;
constexpr int kSamples = 4;

struct Colour {
  double r, g, b, a;
};

constexpr Colour kTile{5, 19, 18, 1};        // #051312
constexpr Colour kTeal{45, 212, 191, 1};     // #2dd4bf
constexpr Colour kLight{231, 247, 244, 1};   // #e7f7f4
constexpr Colour kClear{0, 0, 0, 0};

constexpr double square(double v) { return v * v; }

constexpr bool in_rounded_square(double x, double y, double lo, double hi, double radius) {
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double cx = x < lo + radius ? lo + radius : (x > hi - radius ? hi - radius : x);
  const double cy = y < lo + radius ? lo + radius : (y > hi - radius ? hi - radius : y);
  return square(x - cx) + square(y - cy) <= square(radius);
}

// Squared distance from (x, y) to the segment (ax, ay)–(bx, by).
constexpr double segment_distance2(double x, double y, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  double t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy);
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  return square(x - (ax + t * dx)) + square(y - (ay + t * dy));
}

constexpr Colour sample(double x, double y) {
  if (!in_rounded_square(x, y, 0, kSize, 7)) return kClear;
  // Candlestick: a wick and a body, centred in the counter of the Q.
  const bool wick = x >= 15.4 && x <= 16.6 && y >= 9.5 && y <= 21.5;
  const bool body = x >= 13.5 && x <= 18.5 && y >= 12.5 && y <= 18.5;
  if (wick || body) return kLight;
  // The Q: a ring and a tail leaving it towards the lower right.
  const double d2 = square(x - 16) + square(y - 15.5);
  if (d2 >= square(7.2) && d2 <= square(10.4)) return kTeal;
  if (segment_distance2(x, y, 20.5, 20, 26, 25.5) <= square(1.7)) return kTeal;
  return kTile;
}

constexpr std::array<std::uint8_t, kSize * kSize * 4> draw() {
  std::array<std::uint8_t, kSize * kSize * 4> pixels{};
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      // Average premultiplied samples, then store straight alpha.
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Colour c = sample(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      const std::size_t at = static_cast<std::size_t>(py * kSize + px) * 4;
      if (a > 0) {
        pixels[at + 0] = static_cast<std::uint8_t>(r / a + 0.5);
        pixels[at + 1] = static_cast<std::uint8_t>(g / a + 0.5);
        pixels[at + 2] = static_cast<std::uint8_t>(b / a + 0.5);
      }
      pixels[at + 3] = static_cast<std::uint8_t>(a / (kSamples * kSamples) * 255 + 0.5);
    }
  }
  return pixels;
}

constexpr auto kPixels = draw();
static_assert(kPixels.size() == 4096);

}  // namespace

RgbaImage default_window_icon() { return {kSize, kSize, kPixels}; }

}  // namespace context
