#include "platform/shell/icon.hpp"

// The artwork: a mountain lake. Two peaks over a dark rounded tile, a snow cap on the taller
// one, and a lake with ripple lines below. Every pixel averages a 2 x 2 grid of samples.
namespace tarnvale::platform::shell {
namespace {

struct Rgba {
  double r, g, b, a;
};

constexpr Rgba BG_TOP{14, 21, 38, 255};
constexpr Rgba BG_BOTTOM{9, 13, 22, 255};
constexpr Rgba PEAK_BACK{16, 185, 129, 255};
constexpr Rgba PEAK_FRONT{6, 182, 212, 255};
constexpr Rgba SNOW{248, 250, 252, 255};
constexpr Rgba LAKE{8, 60, 78, 255};
constexpr Rgba RIPPLE{34, 211, 238, 255};

constexpr double TILE_MIN = 4, TILE_MAX = 124, TILE_RADIUS = 26;
constexpr double SHORE_Y = 92, LAKE_BOTTOM = 112, SNOW_LINE = 46;

constexpr Rgba mix(Rgba a, Rgba b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

constexpr bool in_tile(double x, double y) {
  if (x < TILE_MIN || x > TILE_MAX || y < TILE_MIN || y > TILE_MAX) return false;
  double cx = x < TILE_MIN + TILE_RADIUS ? TILE_MIN + TILE_RADIUS : (x > TILE_MAX - TILE_RADIUS ? TILE_MAX - TILE_RADIUS : x);
  double cy = y < TILE_MIN + TILE_RADIUS ? TILE_MIN + TILE_RADIUS : (y > TILE_MAX - TILE_RADIUS ? TILE_MAX - TILE_RADIUS : y);
  double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= TILE_RADIUS * TILE_RADIUS;
}

// Inside the triangle with a flat base on SHORE_Y, from left to right, apex (ax, ay).
constexpr bool in_peak(double x, double y, double left, double ax, double ay, double right) {
  if (y > SHORE_Y || y < ay) return false;
  double t = (y - ay) / (SHORE_Y - ay);
  return x >= ax - (ax - left) * t && x <= ax + (right - ax) * t;
}

constexpr Rgba sample(double x, double y) {
  if (!in_tile(x, y)) return {0, 0, 0, 0};
  Rgba c = mix(BG_TOP, BG_BOTTOM, y / 128.0);
  if (in_peak(x, y, 18, 50, 46, 84)) c = PEAK_BACK;
  if (in_peak(x, y, 40, 78, 26, 114)) c = y < SNOW_LINE ? SNOW : PEAK_FRONT;
  if (y > SHORE_Y + 3 && y < LAKE_BOTTOM && x > 16 && x < 112) {
    c = LAKE;
    double band = y - (SHORE_Y + 3);
    for (double line : {4.0, 10.0}) {
      double half = 34 - line * 1.6;
      if (band >= line && band < line + 2 && x > 64 - half && x < 64 + half) c = RIPPLE;
    }
  }
  return c;
}

constexpr std::array<uint8_t, ICON_BYTES> render() {
  std::array<uint8_t, ICON_BYTES> px{};
  for (int y = 0; y < ICON_SIZE; ++y) {
    for (int x = 0; x < ICON_SIZE; ++x) {
      Rgba acc{0, 0, 0, 0};
      for (double sy : {0.25, 0.75}) {
        for (double sx : {0.25, 0.75}) {
          Rgba s = sample(x + sx, y + sy);
          // Premultiplied accumulation keeps transparent samples from darkening the edge.
          acc.r += s.r * s.a / 255.0;
          acc.g += s.g * s.a / 255.0;
          acc.b += s.b * s.a / 255.0;
          acc.a += s.a;
        }
      }
      std::size_t i = (std::size_t(y) * ICON_SIZE + x) * 4;
      double a = acc.a / 4.0;
      double unpremul = acc.a > 0 ? 255.0 / acc.a : 0.0;
      px[i] = uint8_t(acc.r * unpremul + 0.5);
      px[i + 1] = uint8_t(acc.g * unpremul + 0.5);
      px[i + 2] = uint8_t(acc.b * unpremul + 0.5);
      px[i + 3] = uint8_t(a + 0.5);
    }
  }
  return px;
}

constexpr std::array<uint8_t, ICON_BYTES> ICON_PIXELS = render();

}  // namespace

const std::array<uint8_t, ICON_BYTES>& window_icon_rgba() { return ICON_PIXELS; }

}  // namespace tarnvale::platform::shell
