// The built-in day-cycle documents, one per sky kind. They are compiled in rather than read
// from disk so that every build lights its spaces the same way.

#include "render/lights/lighting.hpp"

namespace qm_render::lighting {

namespace {

// The at values lie on the remapped day of remap_hour, where 0.25 and 0.75 fall at the start and
// end of daylight, and they rise because look_at_hour stops at the first at not below the hour.
// The first and last keyframes are the same midnight, so the look at 1 matches the look at 0.
// Example: remapped 0.3 blends sunrise and morning with x = 0.625, giving a sun intensity of 1.6 +
// 1.1 * 0.625 ≈ 2.29.
constexpr std::string_view kAtmospheric = R"json({
  "version": 1,
  "keyframes": [
    {
      "at": 0,
      "name": "midnight",
      "sky": {"horizon": "#101a30", "zenith": "#04070f", "sun": 0, "moon": 1, "glow": {"colour": "#4a5a98", "strength": 0}, "cloud": {"colour": "#222c4e", "cover": 0.45}},
      "hemisphere": {"sky": "#4a6aa8", "ground": "#1c2234", "intensity": 0.85},
      "sun": {"colour": "#ffcf9a", "intensity": 0},
      "nightKey": {"colour": "#9db8ff", "intensity": 1},
      "fog": {"scale": 1},
      "exposure": 1.5,
      "stars": 1,
      "grade": {"saturation": 0.86, "contrast": 1, "lift": 0.03, "shadow": {"colour": "#5a78c8", "amount": 0.38}, "highlight": {"colour": "#ffffff", "amount": 0}, "vignette": 0.08, "haze": {"colour": "#ffffff", "strength": 0}}
    },
    {
      "at": 0.14,
      "name": "pre-dawn",
      "sky": {"horizon": "#2a3350", "zenith": "#0b1228", "sun": 0, "moon": 0.8, "glow": {"colour": "#d4807c", "strength": 0.7}, "cloud": {"colour": "#46547c", "cover": 0.45}},
      "hemisphere": {"sky": "#55709f", "ground": "#242838", "intensity": 0.9},
      "sun": {"colour": "#ffb877", "intensity": 0},
      "nightKey": {"colour": "#a7b9e8", "intensity": 0.95},
      "fog": {"scale": 0.85},
      "exposure": 1.45,
      "stars": 0.7,
      "grade": {"saturation": 0.97, "contrast": 1, "lift": 0.02, "shadow": {"colour": "#6a80c0", "amount": 0.38}, "highlight": {"colour": "#ffffff", "amount": 0}, "vignette": 0.1, "haze": {"colour": "#ff9a7a", "strength": 0.4}}
    },
    {
      "at": 0.25,
      "name": "sunrise",
      "sky": {"horizon": "#e3a47c", "zenith": "#58779f", "sun": 1, "moon": 0.3, "glow": {"colour": "#ff9a5c", "strength": 1.1}, "cloud": {"colour": "#f4b698", "cover": 0.5}},
      "hemisphere": {"sky": "#b8b3c9", "ground": "#463a44", "intensity": 1.4},
      "sun": {"colour": "#ffb877", "intensity": 1.6},
      "nightKey": {"colour": "#a7b9e8", "intensity": 0.8},
      "fog": {"scale": 0.78},
      "exposure": 1.1,
      "stars": 0,
      "grade": {"saturation": 1, "contrast": 1.04, "lift": 0.01, "shadow": {"colour": "#7a86c8", "amount": 0.38}, "highlight": {"colour": "#ffc890", "amount": 0.39}, "vignette": 0.09, "haze": {"colour": "#ffb070", "strength": 0.55}}
    },
    {
      "at": 0.33,
      "name": "morning",
      "sky": {"horizon": "#e0c294", "zenith": "#7a97a6", "sun": 1, "moon": 0, "glow": {"colour": "#ffd9a0", "strength": 0.35}, "cloud": {"colour": "#f6ecdc", "cover": 0.45}},
      "hemisphere": {"sky": "#d3e6e8", "ground": "#4c4241", "intensity": 1.9},
      "sun": {"colour": "#ffd9a5", "intensity": 2.7},
      "nightKey": {"colour": "#a7b9e8", "intensity": 0.6},
      "fog": {"scale": 0.95},
      "exposure": 1,
      "stars": 0,
      "grade": {"saturation": 0.98, "contrast": 1.03, "lift": 0, "shadow": {"colour": "#7a90c8", "amount": 0.18}, "highlight": {"colour": "#ffe0b0", "amount": 0.2}, "vignette": 0.12, "haze": {"colour": "#ffd8a0", "strength": 0.24}}
    },
    {
      "at": 0.5,
      "name": "noon",
      "sky": {"horizon": "#d2bf98", "zenith": "#7d9aa3", "sun": 1, "moon": 0, "glow": {"colour": "#ffe6b8", "strength": 0.1}, "cloud": {"colour": "#f4f1ea", "cover": 0.4}},
      "hemisphere": {"sky": "#cfebed", "ground": "#4c4241", "intensity": 2.2},
      "sun": {"colour": "#ffe2b6", "intensity": 3.3},
      "nightKey": {"colour": "#a7b9e8", "intensity": 0.6},
      "fog": {"scale": 1},
      "exposure": 1.2,
      "stars": 0,
      "grade": {"saturation": 0.92, "contrast": 1.03, "lift": 0, "shadow": {"colour": "#7a90c8", "amount": 0.15}, "highlight": {"colour": "#ffffff", "amount": 0}, "vignette": 0.12, "haze": {"colour": "#ffffff", "strength": 0}}
    },
    {
      "at": 0.67,
      "name": "afternoon",
      "sky": {"horizon": "#d9b98a", "zenith": "#788f9c", "sun": 1, "moon": 0, "glow": {"colour": "#ffd8a8", "strength": 0.25}, "cloud": {"colour": "#f2e4cf", "cover": 0.45}},
      "hemisphere": {"sky": "#cbe3e6", "ground": "#4c4241", "intensity": 2},
      "sun": {"colour": "#ffd2a0", "intensity": 2.9},
      "nightKey": {"colour": "#a7b9e8", "intensity": 0.6},
      "fog": {"scale": 1},
      "exposure": 1,
      "stars": 0,
      "grade": {"saturation": 0.96, "contrast": 1.03, "lift": 0, "shadow": {"colour": "#7a90c8", "amount": 0.15}, "highlight": {"colour": "#ffd8a8", "amount": 0.23}, "vignette": 0.12, "haze": {"colour": "#ffd0a0", "strength": 0.19}}
    },
    {
      "at": 0.75,
      "name": "sunset",
      "sky": {"horizon": "#dd7f58", "zenith": "#3f5588", "sun": 1, "moon": 0.3, "glow": {"colour": "#ff7a45", "strength": 1}, "cloud": {"colour": "#f29068", "cover": 0.5}},
      "hemisphere": {"sky": "#a79bc0", "ground": "#3d3040", "intensity": 1.3},
      "sun": {"colour": "#ff9358", "intensity": 1.5},
      "nightKey": {"colour": "#9fb1e8", "intensity": 0.8},
      "fog": {"scale": 0.88},
      "exposure": 1.1,
      "stars": 0,
      "grade": {"saturation": 1.02, "contrast": 1.04, "lift": 0.01, "shadow": {"colour": "#7a78b8", "amount": 0.38}, "highlight": {"colour": "#ffb078", "amount": 0.45}, "vignette": 0.09, "haze": {"colour": "#ff8c52", "strength": 0.6}}
    },
    {
      "at": 0.86,
      "name": "dusk",
      "sky": {"horizon": "#3a4878", "zenith": "#101a3c", "sun": 0, "moon": 0.9, "glow": {"colour": "#b05a86", "strength": 0.45}, "cloud": {"colour": "#3c4874", "cover": 0.45}},
      "hemisphere": {"sky": "#5b72a8", "ground": "#242838", "intensity": 0.95},
      "sun": {"colour": "#ff7f4f", "intensity": 0},
      "nightKey": {"colour": "#93aef0", "intensity": 0.95},
      "fog": {"scale": 0.85},
      "exposure": 1.4,
      "stars": 0.6,
      "grade": {"saturation": 0.9506, "contrast": 1, "lift": 0.02, "shadow": {"colour": "#6a7cc0", "amount": 0.38}, "highlight": {"colour": "#ff9a80", "amount": 0.16}, "vignette": 0.12, "haze": {"colour": "#d870a0", "strength": 0.4}}
    },
    {
      "at": 1,
      "name": "midnight",
      "sky": {"horizon": "#101a30", "zenith": "#04070f", "sun": 0, "moon": 1, "glow": {"colour": "#4a5a98", "strength": 0}, "cloud": {"colour": "#222c4e", "cover": 0.45}},
      "hemisphere": {"sky": "#4a6aa8", "ground": "#1c2234", "intensity": 0.85},
      "sun": {"colour": "#ffcf9a", "intensity": 0},
      "nightKey": {"colour": "#9db8ff", "intensity": 1},
      "fog": {"scale": 1},
      "exposure": 1.5,
      "stars": 1,
      "grade": {"saturation": 0.86, "contrast": 1, "lift": 0.03, "shadow": {"colour": "#5a78c8", "amount": 0.38}, "highlight": {"colour": "#ffffff", "amount": 0}, "vignette": 0.08, "haze": {"colour": "#ffffff", "strength": 0}}
    }
  ],
  "night": {
    "bloom": {"strength": 0.35, "radius": 0.5, "threshold": 1},
    "emissive": {"day": 0.4, "night": 2.2},
    "windows": {"opacity": 0.35},
    "halo": {"strength": 0.5},
    "light": {"strength": 1.3, "radius": 1},
    "fill": {"colour": "#ffd9a8", "spacing": 4, "strength": 0.9}
  }
}
)json";

// The sky stays near black with glow and cloud off, and stars stay between 0.85 and 1 all day.
// Sunrise and sunset are each a pair of keyframes 0.004 apart, so sun intensity jumps between 0
// and 3.6 across that sliver; at exactly 0.25 the blend is x = 0.5, giving 1.8. key_light's
// narrower Airless window keeps the key-light swap similarly short.
constexpr std::string_view kAirless = R"json({
  "version": 1,
  "keyframes": [
    {
      "at": 0,
      "name": "midnight",
      "sky": {"horizon": "#040509", "zenith": "#010103", "sun": 0, "moon": 0, "glow": {"colour": "#ffffff", "strength": 0}, "cloud": {"colour": "#ffffff", "cover": 0}},
      "hemisphere": {"sky": "#5a6a8c", "ground": "#1a1e28", "intensity": 0.8},
      "sun": {"colour": "#fff4e6", "intensity": 0},
      "nightKey": {"colour": "#a8bce8", "intensity": 0.95},
      "fog": {"scale": 1},
      "exposure": 1.5,
      "stars": 1,
      "grade": {"saturation": 0.8, "contrast": 1.06, "lift": 0, "shadow": {"colour": "#ffffff", "amount": 0}, "highlight": {"colour": "#ffffff", "amount": 0}, "vignette": 0.1, "haze": {"colour": "#ffffff", "strength": 0}}
    },
    {
      "at": 0.248,
      "name": "before sunrise",
      "sky": {"horizon": "#040509", "zenith": "#010103", "sun": 0, "moon": 0, "glow": {"colour": "#ffffff", "strength": 0}, "cloud": {"colour": "#ffffff", "cover": 0}},
      "hemisphere": {"sky": "#5a6a8c", "ground": "#1a1e28", "intensity": 0.8},
      "sun": {"colour": "#fff4e6", "intensity": 0},
      "nightKey": {"colour": "#a8bce8", "intensity": 0.95},
      "fog": {"scale": 1},
      "exposure": 1.5,
      "stars": 1,
      "grade": {"saturation": 0.8, "contrast": 1.06, "lift": 0, "shadow": {"colour": "#ffffff", "amount": 0}, "highlight": {"colour": "#ffffff", "amount": 0}, "vignette": 0.1, "haze": {"colour": "#ffffff", "strength": 0}}
    },
    {
      "at": 0.252,
      "name": "sunrise",
      "sky": {"horizon": "#05060a", "zenith": "#010103", "sun": 1, "moon": 0, "glow": {"colour": "#ffffff", "strength": 0}, "cloud": {"colour": "#ffffff", "cover": 0}},
      "hemisphere": {"sky": "#6a7080", "ground": "#dcd8d0", "intensity": 1.3},
      "sun": {"colour": "#fff4e6", "intensity": 3.6},
      "nightKey": {"colour": "#a8bce8", "intensity": 0.95},
      "fog": {"scale": 1},
      "exposure": 1.05,
      "stars": 0.9,
      "grade": {"saturation": 0.85, "contrast": 1.1, "lift": 0, "shadow": {"colour": "#ffffff", "amount": 0}, "highlight": {"colour": "#ffffff", "amount": 0}, "vignette": 0.1, "haze": {"colour": "#ffffff", "strength": 0}}
    },
    {
      "at": 0.5,
      "name": "noon",
      "sky": {"horizon": "#05060a", "zenith": "#010103", "sun": 1, "moon": 0, "glow": {"colour": "#ffffff", "strength": 0}, "cloud": {"colour": "#ffffff", "cover": 0}},
      "hemisphere": {"sky": "#70747e", "ground": "#dcd8d0", "intensity": 1.45},
      "sun": {"colour": "#fff6ec", "intensity": 3.8},
      "nightKey": {"colour": "#a8bce8", "intensity": 0.95},
      "fog": {"scale": 1},
      "exposure": 1.05,
      "stars": 0.85,
      "grade": {"saturation": 0.85, "contrast": 1.1, "lift": 0, "shadow": {"colour": "#ffffff", "amount": 0}, "highlight": {"colour": "#ffffff", "amount": 0}, "vignette": 0.1, "haze": {"colour": "#ffffff", "strength": 0}}
    },
    {
      "at": 0.748,
      "name": "sunset",
      "sky": {"horizon": "#05060a", "zenith": "#010103", "sun": 1, "moon": 0, "glow": {"colour": "#ffffff", "strength": 0}, "cloud": {"colour": "#ffffff", "cover": 0}},
      "hemisphere": {"sky": "#6a7080", "ground": "#dcd8d0", "intensity": 1.3},
      "sun": {"colour": "#fff4e6", "intensity": 3.6},
      "nightKey": {"colour": "#a8bce8", "intensity": 0.95},
      "fog": {"scale": 1},
      "exposure": 1.05,
      "stars": 0.9,
      "grade": {"saturation": 0.85, "contrast": 1.1, "lift": 0, "shadow": {"colour": "#ffffff", "amount": 0}, "highlight": {"colour": "#ffffff", "amount": 0}, "vignette": 0.1, "haze": {"colour": "#ffffff", "strength": 0}}
    },
    {
      "at": 0.752,
      "name": "after sunset",
      "sky": {"horizon": "#040509", "zenith": "#010103", "sun": 0, "moon": 0, "glow": {"colour": "#ffffff", "strength": 0}, "cloud": {"colour": "#ffffff", "cover": 0}},
      "hemisphere": {"sky": "#5a6a8c", "ground": "#1a1e28", "intensity": 0.8},
      "sun": {"colour": "#fff4e6", "intensity": 0},
      "nightKey": {"colour": "#a8bce8", "intensity": 0.95},
      "fog": {"scale": 1},
      "exposure": 1.5,
      "stars": 1,
      "grade": {"saturation": 0.8, "contrast": 1.06, "lift": 0, "shadow": {"colour": "#ffffff", "amount": 0}, "highlight": {"colour": "#ffffff", "amount": 0}, "vignette": 0.1, "haze": {"colour": "#ffffff", "strength": 0}}
    },
    {
      "at": 1,
      "name": "midnight",
      "sky": {"horizon": "#040509", "zenith": "#010103", "sun": 0, "moon": 0, "glow": {"colour": "#ffffff", "strength": 0}, "cloud": {"colour": "#ffffff", "cover": 0}},
      "hemisphere": {"sky": "#5a6a8c", "ground": "#1a1e28", "intensity": 0.8},
      "sun": {"colour": "#fff4e6", "intensity": 0},
      "nightKey": {"colour": "#a8bce8", "intensity": 0.95},
      "fog": {"scale": 1},
      "exposure": 1.5,
      "stars": 1,
      "grade": {"saturation": 0.8, "contrast": 1.06, "lift": 0, "shadow": {"colour": "#ffffff", "amount": 0}, "highlight": {"colour": "#ffffff", "amount": 0}, "vignette": 0.1, "haze": {"colour": "#ffffff", "strength": 0}}
    }
  ],
  "night": {
    "bloom": {"strength": 0.35, "radius": 0.5, "threshold": 1},
    "emissive": {"day": 0.4, "night": 2.2},
    "windows": {"opacity": 0.35},
    "halo": {"strength": 0.5},
    "light": {"strength": 1.3, "radius": 1},
    "fill": {"colour": "#ffd9a8", "spacing": 4, "strength": 0.9}
  }
}
)json";

}  // namespace

// Any kind other than Airless gets the atmospheric text; the view refers to a string literal,
// which lives for the whole program.
std::string_view day_cycle_text(SkyKind sky) {
  return sky == SkyKind::Airless ? kAirless : kAtmospheric;
}

}  // namespace qm_render::lighting
