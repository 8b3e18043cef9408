// obscurandelle, a frei0r filter over our host library, for ffmpeg (-vf frei0r=obscurandelle),
// MLT's melt and GStreamer. frei0r frames keep their size, so a parameter that grows the output
// (Resize Layer) is not offered: the host pads the frame first (ffmpeg's pad filter) to make room.
// The f0r_ entry points are the module's exports; everything else stays hidden.
#pragma GCC visibility push(default)
extern "C" {
#include <frei0r.h>
}
#pragma GCC visibility pop

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "minihost/host.h"
#include "minihost/param_text.h"
#include "minihost/plugin_effect.h"

namespace obs::adapters::frei0r {
namespace {

// One frei0r parameter: an effect parameter in frei0r's kinds, each in [0, 1] as frei0r has them.
struct Param {
    minihost::ParamInfo info;
    int kind = F0R_PARAM_DOUBLE;
    std::string name;
};

struct Plugin {
    std::string path;  // the effect library
    std::string error; // why it cannot be used, else empty
    std::string title;
    int32_t versionMajor = 0, versionMinor = 0;
    std::vector<Param> params;
};
Plugin* gPlugin = nullptr;

struct Filter {
    minihost::InstancePtr instance;
    unsigned width = 0, height = 0;
    std::vector<double> values; // the frei0r value of each param (colour and position: 3 and 2)
    std::vector<f0r_param_color_t> colours;
    std::vector<f0r_param_position_t> positions;
    bool warned = false;
};

// A checkbox that changes the output's size cannot be offered on a frame of fixed size: found by
// turning each on for a small layer and asking FrameSetup.
bool growsOutput(minihost::Instance& probe, const minihost::ParamInfo& p) {
    auto layer = minihost::Image::create(64, 64);
    if (!layer || !probe.setParam(p.index, true).ok()) {
        return false;
    }
    const auto grown = probe.frameSetup(*layer);
    probe.params().resetToDefaults();
    return grown.status.ok() && (grown.width != 64 || grown.height != 64);
}

int kindOf(const minihost::ParamInfo& p) {
    switch (p.type) {
    case ParamTypeColor:
        return F0R_PARAM_COLOR;
    case ParamTypePoint:
        return F0R_PARAM_POSITION;
    case ParamTypeCheckbox:
        return F0R_PARAM_BOOL;
    default:
        return F0R_PARAM_DOUBLE; // sliders over their accepted range, popups over their choices
    }
}

Plugin* describe() {
    auto* plugin = new Plugin;
    auto path = minihost::pluginEffectPath(reinterpret_cast<const void*>(&describe));
    auto probe =
        path ? minihost::openEffect(*path) : minihost::Result<minihost::InstancePtr>(path.status());
    if (!probe) {
        plugin->error = probe.status().message;
        return plugin;
    }
    plugin->path = *path;
    const auto& d = (*probe)->descriptor();
    plugin->title = d.displayName;
    plugin->versionMajor = d.versionMajor;
    plugin->versionMinor = d.versionMinor;
    for (const minihost::ParamInfo& p : (*probe)->params().list()) {
        if (p.type == ParamTypeCheckbox && growsOutput(**probe, p)) {
            continue;
        }
        plugin->params.push_back({p, kindOf(p), minihost::displayName(p)});
    }
    return plugin;
}

double unitOf(const minihost::ParamInfo& p, const minihost::ParamValue& v) {
    if (p.type == ParamTypePopup) {
        const double n = double(p.choices.size());
        return n > 1 ? (std::get<int32_t>(v) - 1) / (n - 1) : 0.0;
    }
    if (p.type == ParamTypeCheckbox) {
        return std::get<bool>(v) ? 1.0 : 0.0;
    }
    const double span = p.validMax - p.validMin;
    return span > 0 ? (std::get<double>(v) - p.validMin) / span : 0.0;
}

// The effect's value of frei0r's [0, 1] value.
minihost::ParamValue fromUnit(const minihost::ParamInfo& p, double v) {
    v = std::fmin(std::fmax(std::isnan(v) ? 0.0 : v, 0.0), 1.0);
    if (p.type == ParamTypePopup) {
        return int32_t(1 + std::lround(v * double(p.choices.size() - 1)));
    }
    if (p.type == ParamTypeCheckbox) {
        return v >= 0.5;
    }
    return p.validMin + v * (p.validMax - p.validMin);
}

uint8_t byteOf(float v) {
    return uint8_t(std::lround(std::fmin(std::fmax(std::isnan(v) ? 0.0f : v, 0.0f), 1.0f) * 255));
}

// Every value into the instance, points in pixels of this frame.
minihost::Status apply(Filter& f) {
    for (size_t i = 0; i < gPlugin->params.size(); ++i) {
        const minihost::ParamInfo& p = gPlugin->params[i].info;
        minihost::ParamValue value;
        if (p.type == ParamTypeColor) {
            const f0r_param_color_t& c = f.colours[i];
            value = Pixel8{255, byteOf(c.r), byteOf(c.g), byteOf(c.b)};
        } else if (p.type == ParamTypePoint) {
            // As the command line reads "X%,Y%": percent / 100 times the side.
            const f0r_param_position_t& q = f.positions[i];
            value = minihost::PointValue{(q.x * 100.0) / 100.0 * f.width,
                                         (q.y * 100.0) / 100.0 * f.height};
        } else {
            value = fromUnit(p, f.values[i]);
        }
        if (auto s = f.instance->setParam(p.index, value); !s.ok()) {
            return s;
        }
    }
    return {};
}

minihost::Status render(Filter& f, const uint32_t* in, uint32_t* out) {
    if (auto s = apply(f); !s.ok()) {
        return s;
    }
    const size_t bytes = size_t(f.width) * f.height * 4;
    auto layer = minihost::Image::fromRgba8({reinterpret_cast<const uint8_t*>(in), bytes},
                                            int32_t(f.width), int32_t(f.height));
    if (!layer) {
        return layer.status();
    }
    minihost::RenderRequest request;
    request.layer = &*layer;
    minihost::RenderResult result = f.instance->render(request);
    if (!result.status.ok()) {
        return result.status;
    }
    if (result.output.width() != int32_t(f.width) || result.output.height() != int32_t(f.height)) {
        return minihost::Status::error(ErrBadCallbackParam, "the output is not the frame's size");
    }
    result.output.toRgba8({reinterpret_cast<uint8_t*>(out), bytes});
    return {};
}

} // namespace
} // namespace obs::adapters::frei0r

using namespace obs::adapters::frei0r;
namespace minihost = obs::minihost;

extern "C" {

int f0r_init() {
    if (gPlugin == nullptr) {
        gPlugin = describe();
    }
    return 1;
}

void f0r_deinit() {} // the plug-in stays described while its host runs

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    f0r_init();
    info->name = "obscurandelle";
    info->author = "Obscurandelle";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = gPlugin->versionMajor;
    info->minor_version = gPlugin->versionMinor;
    info->num_params = int(gPlugin->params.size());
    info->explanation = "Casts the layer's shadow away from a point light (pad the frame to make "
                        "room for it)";
}

void f0r_get_param_info(f0r_param_info_t* info, int index) {
    const Param& p = gPlugin->params.at(size_t(index));
    info->name = p.name.c_str();
    info->type = p.kind;
    info->explanation = p.info.label.empty() ? p.name.c_str() : p.info.label.c_str();
}

f0r_instance_t f0r_construct(unsigned width, unsigned height) {
    f0r_init();
    if (!gPlugin->error.empty()) {
        std::fprintf(stderr, "obscurandelle: %s\n", gPlugin->error.c_str());
        return nullptr;
    }
    auto instance = minihost::openEffect(gPlugin->path);
    if (!instance) {
        std::fprintf(stderr, "obscurandelle: %s\n", instance.status().message.c_str());
        return nullptr;
    }
    auto* f = new Filter{std::move(*instance), width, height, {}, {}, {}, false};
    const size_t n = gPlugin->params.size();
    f->values.resize(n);
    f->colours.resize(n);
    f->positions.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const minihost::ParamInfo& p = gPlugin->params[i].info;
        if (p.type == ParamTypeColor) {
            const Pixel8 c = std::get<Pixel8>(p.defaultValue);
            f->colours[i] = {c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
        } else if (p.type == ParamTypePoint) {
            f->positions[i] = {p.xDefaultPercent / 100.0, p.yDefaultPercent / 100.0};
        } else {
            f->values[i] = unitOf(p, p.defaultValue);
        }
    }
    return f;
}

void f0r_destruct(f0r_instance_t instance) {
    delete static_cast<Filter*>(instance);
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    auto* f = static_cast<Filter*>(instance);
    const size_t i = size_t(index);
    if (f == nullptr || i >= f->values.size()) {
        return;
    }
    switch (gPlugin->params[i].kind) {
    case F0R_PARAM_COLOR:
        f->colours[i] = *static_cast<f0r_param_color_t*>(param);
        break;
    case F0R_PARAM_POSITION:
        f->positions[i] = *static_cast<f0r_param_position_t*>(param);
        break;
    default:
        f->values[i] = *static_cast<double*>(param);
    }
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    auto* f = static_cast<Filter*>(instance);
    const size_t i = size_t(index);
    if (f == nullptr || i >= f->values.size()) {
        return;
    }
    switch (gPlugin->params[i].kind) {
    case F0R_PARAM_COLOR:
        *static_cast<f0r_param_color_t*>(param) = f->colours[i];
        break;
    case F0R_PARAM_POSITION:
        *static_cast<f0r_param_position_t*>(param) = f->positions[i];
        break;
    default:
        *static_cast<double*>(param) = f->values[i];
    }
}

void f0r_update(f0r_instance_t instance, double, const uint32_t* in, uint32_t* out) {
    auto* f = static_cast<Filter*>(instance);
    if (auto s = render(*f, in, out); !s.ok()) {
        if (!f->warned) {
            f->warned = true;
            std::fprintf(stderr, "obscurandelle: render failed: %s (code %d)\n", s.message.c_str(),
                         int(s.code));
        }
        std::fill(out, out + size_t(f->width) * f->height, 0u);
    }
}

} // extern "C"
