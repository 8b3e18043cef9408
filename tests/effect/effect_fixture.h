// Parameter records as a host hands them to a command, for tests that call handlers directly.
#pragma once

#include <array>
#include <cstring>

#include "abi/interface.h"
#include "obscurandelle/param_index.h"

// The pointers refer to this object's own records, so a copy would still point into the object it
// was copied from; build one per test and change it in place.
struct ParamsFixture {
    std::array<ParamRecord, ParamCount> records{};
    std::array<ParamRecord*, ParamCount> pointers{};

    ParamsFixture() {
        for (int i = 0; i < ParamCount; ++i) {
            pointers[i] = &records[i];
            records[i].id = i;
        }
        // The defaults the effect registers.
        layer().width = 100;
        layer().height = 100;
        records[ParamShadowColor].u.color.value = Pixel8{255, 0, 0, 0};
        // Sliders hold 16.16 fixed point: 0x8000 is 0.5, and 0xA0000 below is 10.0.
        opacity() = 0x8000;
        light(25.0, 25.0);
        projectionDistance() = 0xA0000;
        softness() = 0;
        records[ParamRender].u.popup.value = 1;
        records[ParamColorInfluence].u.slider.value = 0x10000;
    }

    LayerImage& layer() { return records[ParamInput].u.layer.value; }
    Fixed& opacity() { return records[ParamOpacity].u.slider.value; }
    Fixed& projectionDistance() { return records[ParamProjectionDistance].u.slider.value; }
    Fixed& softness() { return records[ParamSoftness].u.slider.value; }
    int32_t& shadowOnly() { return records[ParamShadowOnly].u.checkbox.value; }
    int32_t& resizeLayer() { return records[ParamResizeLayer].u.checkbox.value; }
    // Takes layer pixels and stores them as 16.16, so 25.0 becomes 0x190000; the product must fit
    // in Fixed.
    void light(double x, double y) {
        records[ParamLightSource].u.point.x = static_cast<Fixed>(x * 65536.0);
        records[ParamLightSource].u.point.y = static_cast<Fixed>(y * 65536.0);
    }
    ParamRecord** array() { return pointers.data(); }
};

// Scales by 65536 and truncates toward zero, with no saturation: 0.5 gives 0x8000, 10 gives
// 0xA0000.
inline Fixed FixedFrom(double v) {
    return static_cast<Fixed>(v * 65536.0);
}
