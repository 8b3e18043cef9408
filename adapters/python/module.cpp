// import obscurandelle: the effect on NumPy arrays through our host library. Parameters are
// keyword arguments named as the command line's options (light_source or light, opacity, ...),
// their values read as the command line reads them, keyframes as {frame: value}.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "minihost/host.h"
#include "minihost/param_text.h"
#include "minihost/plugin_effect.h"
#include "minihost/samples.h"

namespace py = pybind11;
namespace minihost = obs::minihost;
namespace cli = obs::cli;

namespace {

// One loaded effect; its values are set and rendered one call at a time.
struct Effect {
    minihost::InstancePtr instance;
    // Taken in renderFrame from the reset of the values to the end of the render.
    std::mutex lock;
};

// The effect library as the command line chooses it: `effect=` (its --effect), else
// $OBSCURANDELLE_EFFECT, else the one beside this module (build tree or install).
std::string chosenPath(const std::optional<std::string>& chosen) {
    // An explicit path is used as given; whether it can be loaded shows only in effectAt.
    if (chosen) {
        return *chosen;
    }
    auto path = minihost::pluginEffectPath(reinterpret_cast<const void*>(&chosenPath));
    if (!path) {
        throw std::runtime_error(path.status().message);
    }
    return *path;
}

// Loads each path once and keeps it, keyed by the text of the path, so two spellings of one file
// give two instances. The lock is held while loading, so two threads asking for the same path do
// not both open it.
Effect& effectAt(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Effect>> loaded;
    std::lock_guard hold(lock);
    auto& slot = loaded[path];
    if (!slot) {
        auto instance = minihost::openEffect(path);
        if (!instance) {
            // Drops the empty slot that the lookup created; `slot` dangles from here on, and only
            // `instance` is used for the message.
            loaded.erase(path);
            throw std::runtime_error(instance.status().message);
        }
        slot = std::make_unique<Effect>();
        slot->instance = std::move(*instance);
    }
    // The reference stays valid after the lock is released: the Effect lives on the heap and a
    // loaded entry is not removed.
    return *slot;
}

// "light_source" and "light" alike: the option's name or one of its aliases, '_' for '-'.
const minihost::ParamInfo* paramNamed(const std::vector<minihost::ParamInfo>& params,
                                      std::string name) {
    // Python keywords cannot contain '-', so light_source is compared as light-source. The error
    // text shows this form as well.
    std::replace(name.begin(), name.end(), '_', '-');
    // Collected along the way for the suggestion in the error; it holds main names only, not
    // aliases.
    std::vector<std::string> names;
    for (const auto& p : params) {
        const cli::ParamAlias* alias = cli::aliasOf(p);
        names.push_back(cli::optionName(p));
        bool match = names.back() == name;
        for (std::string_view a : alias ? alias->aliases : std::span<const std::string_view>()) {
            match = match || (!a.empty() && a == name);
        }
        if (match) {
            // Points into `params`, so it is valid only as long as that list.
            return &p;
        }
    }
    throw py::value_error("no parameter " + name + minihost::didYouMean(name, names));
}

// A value as the command line would have it typed.
std::string valueText(const py::handle& v) {
    // Must come before the general case, where str() would turn True into "True" instead of "on".
    if (py::isinstance<py::bool_>(v)) {
        return v.cast<bool>() ? "on" : "off";
    }
    // Items are converted by the same rules and joined with commas: (100, 80) becomes "100,80".
    if (py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v)) {
        std::string text;
        for (const py::handle& item : v) {
            text += (text.empty() ? "" : ",") + valueText(item);
        }
        return text;
    }
    return py::str(v).cast<std::string>();
}

// A dict becomes the command line's keyframe text, in the dict's own order: {1: 0, 25: 60} gives
// "1:0 25:60". Any other value is passed on as a single value.
std::string trackText(const py::handle& v) {
    if (!py::isinstance<py::dict>(v)) {
        return valueText(v);
    }
    std::string text;
    for (const auto& [frame, value] : v.cast<py::dict>()) {
        text +=
            (text.empty() ? "" : " ") + py::str(frame).cast<std::string>() + ":" + valueText(value);
    }
    return text;
}

// Turns each keyword into text and has the command line's parser read it, so both front ends
// accept and reject the same values. Unknown names, bad values and unwanted keyframes all raise
// ValueError before anything is rendered.
std::vector<cli::Track> tracksOf(const std::vector<minihost::ParamInfo>& params,
                                 const py::kwargs& kwargs, bool keyframes) {
    std::vector<cli::Track> tracks;
    for (const auto& [key, value] : kwargs) {
        const auto* p = paramNamed(params, key.cast<std::string>());
        if (!keyframes && py::isinstance<py::dict>(value)) {
            throw py::value_error(cli::optionName(*p) + ": keyframes need render_sequence");
        }
        auto track = cli::parseTrack(*p, trackText(value));
        if (!track) {
            throw py::value_error(track.status().message);
        }
        tracks.push_back(std::move(*track));
    }
    // Popups and checkboxes first: they may enable or disable other parameters.
    std::stable_sort(tracks.begin(), tracks.end(), [&](const auto& a, const auto& b) {
        auto rank = [&](const cli::Track& t) {
            // Parameter indices count from 1, the list from 0. The sort is stable, so within each
            // rank the caller's order is kept.
            const auto type = params[size_t(t.index - 1)].type;
            return type == ParamTypePopup || type == ParamTypeCheckbox ? 0 : 1;
        };
        return rank(a) < rank(b);
    });
    return tracks;
}

// The sample type and linearity travel with the pixels so that arrayOf can return the output in
// the form the input had.
struct Layer {
    minihost::Image image;
    minihost::SampleType type;
    bool linear;
};

// The dtype has to match one of the three; nothing is converted silently, so a float64 array
// raises TypeError.
Layer layerOf(const py::array& array, double alpha, std::optional<bool> linear) {
    minihost::SampleLayout layout;
    if (py::isinstance<py::array_t<uint8_t>>(array)) {
        layout.type = minihost::SampleType::Uint8;
    } else if (py::isinstance<py::array_t<uint16_t>>(array)) {
        layout.type = minihost::SampleType::Uint16;
    } else if (py::isinstance<py::array_t<float>>(array)) {
        layout.type = minihost::SampleType::Float32;
    } else {
        throw py::type_error("an image is an array of uint8, uint16 or float32, not " +
                             py::str(array.dtype()).cast<std::string>());
    }
    // The dimension count is tested first because shape(2) does not exist on a flat array.
    if (array.ndim() != 3 || (array.shape(2) != 3 && array.shape(2) != 4)) {
        throw py::value_error("an image is an array of height x width x 3 (RGB) or 4 (RGBA)");
    }
    layout.channels = int32_t(array.shape(2));
    layout.alpha = alpha;
    // Floats are scene-linear and integers sRGB, as image files of those depths are read.
    layout.linear = linear.value_or(layout.type == minihost::SampleType::Float32);
    // Gives tightly packed rows, copying when the array is a slice or otherwise strided. `packed`
    // must stay alive until the conversion below is done, since that reads its memory directly.
    auto packed = py::array::ensure(array, py::array::c_style);
    const auto height = int32_t(array.shape(0)), width = int32_t(array.shape(1));
    minihost::Result<minihost::Image> image = minihost::Status{};
    {
        // The conversion works on plain memory, so other Python threads may run meanwhile. The
        // error is raised after this scope, when the GIL is held again.
        py::gil_scoped_release free;
        image = minihost::imageFromSamples(packed.data(), width, height, layout);
    }
    if (!image) {
        throw py::value_error(image.status().message);
    }
    return {std::move(*image), layout.type, layout.linear};
}

py::array arrayOf(const minihost::Image& image, const Layer& like) {
    // The output has four channels even for an RGB layer, since the shadow needs alpha.
    const std::vector<py::ssize_t> shape{image.height(), image.width(), 4};
    py::array out =
        like.type == minihost::SampleType::Uint8    ? py::array(py::dtype::of<uint8_t>(), shape)
        : like.type == minihost::SampleType::Uint16 ? py::array(py::dtype::of<uint16_t>(), shape)
                                                    : py::array(py::dtype::of<float>(), shape);
    // Array and pointer are obtained while the GIL is still held; only the copying runs without
    // it.
    void* dest = out.mutable_data();
    py::gil_scoped_release free;
    minihost::samplesFromImage(image, like.type, like.linear, dest);
    return out;
}

py::tuple renderFrame(Effect& effect, const Layer& layer, const std::vector<cli::Track>& tracks,
                      int64_t frame) {
    minihost::RenderResult result;
    {
        // Released before waiting for the effect, so a thread queued on the lock does not block
        // the interpreter. On leaving the scope the lock goes first and the GIL is taken back
        // second, so no thread waits for the GIL while holding the effect.
        py::gil_scoped_release free;
        std::lock_guard hold(effect.lock);
        minihost::Instance& inst = *effect.instance;
        // The instance is shared between calls and frames; without the reset, a parameter the
        // caller left out would keep its value from an earlier render.
        inst.params().resetToDefaults();
        for (const cli::Track& t : tracks) {
            // The layer's size is needed for points given in percent: "25%,25%" on 3840x2160 is
            // (960, 540).
            const auto value = cli::evaluate(t, frame, layer.image.width(), layer.image.height());
            // A refusal is only recorded here, because a Python exception should be raised with
            // the GIL held; the check after the scope throws it.
            if (auto s = inst.setParam(t.index, value); !s.ok()) {
                result.status = s;
                break;
            }
        }
        if (result.status.ok()) {
            minihost::RenderRequest request;
            request.layer = &layer.image;
            result = inst.render(request);
        }
    }
    if (!result.status.ok()) {
        throw std::runtime_error("render failed at frame " + std::to_string(frame) + ": " +
                                 result.status.message + " (code " +
                                 std::to_string(result.status.code) + ")");
    }
    return py::make_tuple(arrayOf(result.output, layer),
                          py::make_tuple(result.originX, result.originY));
}

py::tuple render(const py::array& array, double alpha, std::optional<bool> linear,
                 std::optional<std::string> effect, const py::kwargs& kwargs) {
    Effect& e = effectAt(chosenPath(effect));
    const auto tracks = tracksOf(e.instance->params().list(), kwargs, false);
    // Dicts were refused above, so the tracks hold one value each and the frame number 1 does not
    // affect them.
    return renderFrame(e, layerOf(array, alpha, linear), tracks, 1);
}

py::list renderSequence(const py::object& layers, const std::vector<int64_t>& frames, double alpha,
                        std::optional<bool> linear, std::optional<std::string> effect,
                        const py::kwargs& kwargs) {
    Effect& e = effectAt(chosenPath(effect));
    const auto tracks = tracksOf(e.instance->params().list(), kwargs, true);
    // A single array serves all frames; otherwise there must be exactly one layer per frame,
    // checked before any is converted.
    const bool one = py::isinstance<py::array>(layers);
    const auto list = one ? py::list() : layers.cast<py::list>();
    if (!one && list.size() != frames.size()) {
        throw py::value_error("one layer a frame: " + std::to_string(list.size()) + " layers for " +
                              std::to_string(frames.size()) + " frames");
    }
    std::optional<Layer> still;
    py::list out;
    for (size_t k = 0; k < frames.size(); ++k) {
        // The shared layer is converted on the first frame and reused, and not at all when
        // `frames` is empty.
        if (one && !still) {
            still = layerOf(layers.cast<py::array>(), alpha, linear);
        }
        // Converted inside the loop, so only one frame's layer is held at a time.
        const Layer layer = one ? Layer{} : layerOf(list[k].cast<py::array>(), alpha, linear);
        out.append(renderFrame(e, one ? *still : layer, tracks, frames[k]));
    }
    return out;
}

py::list paramList(std::optional<std::string> effect) {
    Effect& e = effectAt(chosenPath(effect));
    py::list out;
    for (const auto& p : e.instance->params().list()) {
        py::dict d;
        d["name"] = cli::optionName(p);
        // The reverse of the replacement in paramNamed: the result can be used directly as a
        // keyword.
        d["python_name"] = [&] {
            std::string n = cli::optionName(p);
            std::replace(n.begin(), n.end(), '-', '_');
            return n;
        }();
        d["type"] = std::string(minihost::paramTypeName(p.type));
        if (p.type == ParamTypeFixedSlider) {
            // The limits are the effect's own numbers, not multiplied by 100 for percent sliders;
            // the flag beside them says which sliders are percents.
            d["range"] = py::make_tuple(p.validMin, p.validMax);
            d["percent"] = p.percent;
        }
        if (p.type == ParamTypePopup) {
            d["choices"] = p.choices;
        }
        out.append(d);
    }
    return out;
}

} // namespace

PYBIND11_MODULE(obscurandelle, m) {
    m.doc() = "The projected-shadow effect on NumPy arrays, through our host library.";
    // Arguments after kw_only must be named, and keywords not listed here go to kwargs as effect
    // parameters. An effect parameter called alpha, linear or effect would therefore be taken by
    // the module instead.
    m.def("render", &render, py::arg("layer"), py::kw_only(), py::arg("alpha") = 1.0,
          py::arg("linear") = py::none(), py::arg("effect") = py::none(),
          "render(layer, **params) -> (RGBA array of the layer's dtype, (x, y) of the layer in "
          "it). Parameters as the command line's options: opacity=60, light=(100, 80) or "
          "'25%,25%', color='#203040', render='glass-edge', resize_layer=True.");
    m.def("render_sequence", &renderSequence, py::arg("layers"), py::arg("frames"), py::kw_only(),
          py::arg("alpha") = 1.0, py::arg("linear") = py::none(), py::arg("effect") = py::none(),
          "render_sequence(layer or [layers], frames, **params) -> [(array, (x, y)), ...]; a "
          "parameter may be keyframed as {frame: value, ...}, linear between keys.");
    m.def("params", &paramList, py::arg("effect") = py::none(),
          "The parameters the effect registers.");
    m.def(
        "effect_path", [](std::optional<std::string> effect) { return chosenPath(effect); },
        py::arg("effect") = py::none(), "The effect library the module loads.");
}
