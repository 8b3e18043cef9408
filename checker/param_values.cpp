/*
 * Chooses parameter values for the checks and sets them on an instance. The type of a parameter
 * decides both the form of the value and its limits, and valuesWorthTrying puts the edges and the
 * default ahead of random values drawn through randomValue. The caller owns the random generator,
 * and each draw advances it, so the order of calls decides which values come out.
 */
#include "param_values.h"

#include <algorithm>
#include <cmath>

namespace obs::checker::detail {

namespace mh = obs::minihost;

mh::ParamValue randomValue(const mh::ParamInfo& p, int32_t w, int32_t h, std::mt19937_64& rng) {
    switch (p.type) {
    case ParamTypeColor: {
        // One draw serves all four channels, each taking its own byte of the low 32 bits.
        const uint64_t r = rng();
        return Pixel8{uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
    }
    case ParamTypeFixedSlider: {
        // Whole Fixed steps, so that the value set is exactly the value the effect reads.
        const auto lo = int64_t(std::ceil(p.validMin * 65536.0));
        // Rounding the lower limit up and the upper one down keeps each step inside the range. For
        // 0..1 the steps run from 0 to 65536, and the + 1 below lets the maximum itself be drawn.
        const auto hi = int64_t(std::floor(p.validMax * 65536.0));
        // Also covers a range too narrow to hold any whole step, where hi falls below lo and the
        // modulo would not work.
        if (hi <= lo) {
            return p.validMin;
        }
        return double(lo + int64_t(rng() % uint64_t(hi - lo + 1))) / 65536.0;
    }
    case ParamTypePoint: {
        // Reaches one layer size beyond each edge: for a width of 23, x lies between -23 and 46.
        // Rounding to sixteenths keeps the value exact in binary.
        std::uniform_real_distribution<double> dx(-double(w), 2.0 * w), dy(-double(h), 2.0 * h);
        return mh::PointValue{std::round(dx(rng) * 16) / 16, std::round(dy(rng) * 16) / 16};
    }
    case ParamTypePopup:
        // Choices count from 1. The lower bound on the divisor avoids a modulo by zero and gives 1
        // when there are no choices.
        return int32_t(1 + rng() % std::max<size_t>(1, p.choices.size()));
    case ParamTypeCheckbox:
        return bool(rng() & 1);
    default:
        return std::monostate{};
    }
}

std::vector<std::pair<std::string, mh::ParamValue>> valuesWorthTrying(const mh::ParamInfo& p,
                                                                      int32_t w, int32_t h,
                                                                      std::mt19937_64& rng,
                                                                      int randomCount) {
    std::vector<std::pair<std::string, mh::ParamValue>> v;
    switch (p.type) {
    case ParamTypeColor:
        v.emplace_back("minimum", Pixel8{0, 0, 0, 0});
        v.emplace_back("maximum", Pixel8{255, 255, 255, 255});
        break;
    case ParamTypeFixedSlider:
        v.emplace_back("minimum", p.validMin);
        v.emplace_back("maximum", p.validMax);
        break;
    case ParamTypePoint:
        // A point has no range: a corner far outside the layer on either side.
        v.emplace_back("minimum", mh::PointValue{-double(w), -double(h)});
        v.emplace_back("maximum", mh::PointValue{2.0 * w, 2.0 * h});
        break;
    case ParamTypePopup:
        v.emplace_back("minimum", int32_t(1));
        v.emplace_back("maximum", int32_t(std::max<size_t>(1, p.choices.size())));
        break;
    case ParamTypeCheckbox:
        v.emplace_back("minimum", false);
        v.emplace_back("maximum", true);
        break;
    default:
        // A type not listed above yields an empty list, without even its default, so the caller
        // renders nothing for it.
        return v;
    }
    v.emplace_back("default", p.defaultValue);
    for (int i = 0; i < randomCount; ++i) {
        v.emplace_back("random", randomValue(p, w, h, rng));
    }
    return v;
}

// Also returns false when the parameter exists with the right type but setParam refuses the value.
bool setIfPresent(mh::Instance& inst, int32_t index, ParamType type, const mh::ParamValue& value) {
    const auto info = inst.params().find(index);
    if (!info || info->type != type) {
        return false;
    }
    return inst.setParam(index, value).ok();
}

} // namespace obs::checker::detail
