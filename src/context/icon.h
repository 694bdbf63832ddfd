#pragma once
// The product mark as the default window icon (the tray shows it too).
#include <cstdint>
#include <span>

namespace context {

// Straight (not premultiplied) RGBA, 8 bits per channel, rows top to bottom.
struct RgbaImage {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> pixels;  // width * height * 4 bytes
};

// 32×32, 4,096 bytes, drawn at compile time; the bytes live for the whole run.
RgbaImage default_window_icon();

}  // namespace context
