// obscurandelle:shadow, a GEGL filter that renders through our host library: the layer in the
// effect's working encoding (R'G'B'A u8, straight alpha) by babl, the output's bounding box from
// FrameSetup, so a shadow that grows the layer is not cut off.
#include <gegl-plugin.h>
#include <gegl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "minihost/host.h"
#include "minihost/plugin_effect.h"
#include "properties.h"

namespace obs::adapters::gegl {
namespace {

constexpr const char* kOperationName = "obscurandelle:shadow";

// One effect for the process: the class's properties come from its registration.
struct Effect {
    minihost::InstancePtr instance;
    // Slot i here belongs to property id i + 1 and to slot i of every Shadow's values, so the
    // three must keep the same order and length.
    std::vector<Property> props;
    std::mutex lock; // parameter values are set and rendered with one render at a time
};
// Set by gegl_module_register before the type is registered; the callbacks below use it without a
// null check.
Effect* gEffect = nullptr;
GType gType = 0;

// GObject allocates this block and runs no C++ constructor for it, so the values are held by
// pointer and created in instanceInit. The parent must stay the first member, or the casts between
// GObject and Shadow stop being valid.
struct Shadow {
    GeglOperationFilter parent;
    std::vector<GValue>* values; // one per property
};
struct ShadowClass {
    GeglOperationFilterClass parent;
};

Shadow* self(GObject* object) {
    return reinterpret_cast<Shadow*>(object);
}

// GObject ids start at 1, so id 1 is slot 0. g_value_copy needs a slot that already has the
// property's type, which instanceInit provides before GObject sets the construct properties
// through here.
void setProperty(GObject* object, guint id, const GValue* value, GParamSpec*) {
    g_value_copy(value, &(*self(object)->values)[id - 1]);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec*) {
    g_value_copy(&(*self(object)->values)[id - 1], value);
}

void instanceInit(GTypeInstance* instance, gpointer) {
    auto* values = new std::vector<GValue>(gEffect->props.size());
    for (size_t i = 0; i < values->size(); ++i) {
        (*values)[i] = G_VALUE_INIT;
        // g_value_init accepts only a zeroed GValue, hence G_VALUE_INIT first.
        g_value_init(&(*values)[i], G_PARAM_SPEC_VALUE_TYPE(gEffect->props[i].spec));
        setDefault(gEffect->props[i], &(*values)[i]);
    }
    reinterpret_cast<Shadow*>(instance)->values = values;
}

// Stored by classInit so that finalize can chain up.
GObjectClass* parentClass = nullptr;

// Unsetting drops what the values hold, such as a reference to a colour object, which deleting the
// vector alone would not do. The parent's finalize comes last, since the instance must not be
// touched after it.
void finalize(GObject* object) {
    for (GValue& v : *self(object)->values) {
        g_value_unset(&v);
    }
    delete self(object)->values;
    parentClass->finalize(object);
}

// The values as the effect takes them, for a layer of the given size.
minihost::Status applyValues(Shadow* s, int32_t width, int32_t height) {
    // The caller must hold gEffect->lock until it has used the values. Every parameter is set on
    // each call, because the instance is shared and may still carry the values of another
    // operation. The first refusal ends the loop.
    const auto& props = gEffect->props;
    for (size_t i = 0; i < props.size(); ++i) {
        if (props[i].axis == 1) {
            continue; // set with its x axis
        }
        // makeProperties puts a point's y directly after its x, so slot i + 1 is the other axis.
        const GValue* other = props[i].axis == 0 ? &(*s->values)[i + 1] : nullptr;
        const auto value = paramValue(props[i], (*s->values)[i], other, width, height);
        if (auto st = gEffect->instance->setParam(props[i].index, value); !st.ok()) {
            return st;
        }
    }
    return {};
}

GeglRectangle inputBox(GeglOperation* op) {
    // The source has no box when nothing is connected; the empty rectangle then makes outputBox
    // return empty too.
    const GeglRectangle* in = gegl_operation_source_get_bounding_box(op, "input");
    return in ? *in : GeglRectangle{0, 0, 0, 0};
}

// Where FrameSetup puts the output for the layer at `in`; empty when it refuses.
GeglRectangle outputBox(GeglOperation* op, const GeglRectangle& in) {
    if (in.width <= 0 || in.height <= 0) {
        return {0, 0, 0, 0};
    }
    // frameSetup takes a layer image, so one of the right size is created; no input pixels are
    // fetched for it.
    auto layer = minihost::Image::create(in.width, in.height);
    if (!layer) {
        return {0, 0, 0, 0};
    }
    // Held across both setting and frameSetup, so that no other operation's values slip in
    // between.
    std::lock_guard hold(gEffect->lock);
    if (!applyValues(self(G_OBJECT(op)), in.width, in.height).ok()) {
        return {0, 0, 0, 0};
    }
    const auto frame = gEffect->instance->frameSetup(*layer);
    if (!frame.status.ok()) {
        return {0, 0, 0, 0};
    }
    // The origin is the layer's position inside the output, so subtracting it gives the output's
    // corner on the canvas. A layer at (0, 0) with origin (429, 249) and a 5536x3136 output gives
    // (-429, -249, 5536, 3136).
    return {in.x - frame.originX, in.y - frame.originY, frame.width, frame.height};
}

void prepare(GeglOperation* op) {
    // The same format on both pads lets babl convert whatever the neighbouring nodes use, and
    // matches what process reads and writes.
    const Babl* working = babl_format("R'G'B'A u8");
    gegl_operation_set_format(op, "input", working);
    gegl_operation_set_format(op, "output", working);
}

GeglRectangle boundingBox(GeglOperation* op) {
    return outputBox(op, inputBox(op));
}

// Every output pixel may take its shadow from anywhere in the layer: the whole layer in, the
// whole output at once.
GeglRectangle wholeInput(GeglOperation* op, const gchar*, const GeglRectangle*) {
    return inputBox(op);
}
GeglRectangle wholeOutput(GeglOperation* op, const GeglRectangle*) {
    return boundingBox(op);
}
// A change anywhere in the input makes the whole output stale, whatever region was touched.
GeglRectangle changedAll(GeglOperation* op, const gchar*, const GeglRectangle*) {
    return boundingBox(op);
}

// Ignores the requested region and renders the full output, which fits the regions declared by
// wholeInput and wholeOutput.
gboolean process(GeglOperation* op, GeglBuffer* input, GeglBuffer* output, const GeglRectangle*,
                 gint) {
    const GeglRectangle in = inputBox(op);
    const Babl* working = babl_format("R'G'B'A u8");
    // Widened before multiplying: 30000 x 30000 x 4 is 3.6 billion, more than a 32-bit int holds.
    std::vector<uint8_t> rgba(size_t(in.width) * size_t(in.height) * 4);
    gegl_buffer_get(input, &in, 1.0, working, rgba.data(), in.width * 4, GEGL_ABYSS_NONE);
    auto layer = minihost::Image::fromRgba8(rgba, in.width, in.height);
    if (!layer) {
        g_warning("%s: %s", kOperationName, layer.status().message.c_str());
        return FALSE;
    }
    minihost::RenderResult result;
    {
        // Covers only setting and rendering; the pixel conversions before and after need no shared
        // state.
        std::lock_guard hold(gEffect->lock);
        if (auto st = applyValues(self(G_OBJECT(op)), in.width, in.height); !st.ok()) {
            g_warning("%s: %s", kOperationName, st.message.c_str());
            return FALSE;
        }
        minihost::RenderRequest request;
        request.layer = &*layer;
        result = gEffect->instance->render(request);
    }
    if (!result.status.ok()) {
        g_warning("%s: render failed: %s (code %d)", kOperationName, result.status.message.c_str(),
                  int(result.status.code));
        return FALSE;
    }
    // The same arithmetic as in outputBox, so the pixels land in the box announced to GEGL.
    const GeglRectangle out{in.x - result.originX, in.y - result.originY, result.output.width(),
                            result.output.height()};
    const std::vector<uint8_t> pixels = result.output.toRgba8();
    gegl_buffer_set(output, &out, 0, working, pixels.data(), out.width * 4);
    return TRUE;
}

void setKeys(GeglOperationClass* op) {
    const auto& d = gEffect->instance->descriptor();
    const std::string title = d.displayName + " Shadow";
    gegl_operation_class_set_keys(op, "name", kOperationName, "title", title.c_str(), "categories",
                                  "light", "description",
                                  "Casts the layer's shadow away from a point light", nullptr);
}

// Needs gEffect loaded, as the properties are installed from its list. The accessors are assigned
// before the install loop because GObject refuses a readable or writable property on a class
// without them.
void classInit(gpointer klass, gpointer) {
    parentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    auto* object = G_OBJECT_CLASS(klass);
    object->set_property = setProperty;
    object->get_property = getProperty;
    object->finalize = finalize;
    for (size_t i = 0; i < gEffect->props.size(); ++i) {
        g_object_class_install_property(object, guint(i + 1), gEffect->props[i].spec);
    }
    auto* op = GEGL_OPERATION_CLASS(klass);
    op->prepare = prepare;
    op->get_bounding_box = boundingBox;
    op->get_required_for_output = wholeInput;
    op->get_cached_region = wholeOutput;
    op->get_invalidated_by_change = changedAll;
    // Keeps GEGL from splitting process across threads; each call writes the entire output.
    op->threaded = FALSE;
    GEGL_OPERATION_FILTER_CLASS(klass)->process = process;
    setKeys(op);
}

void classFinalize(gpointer, gpointer) {}

// The effect, found beside this module, loaded once; null (with a warning) when it cannot be.
Effect* loadEffect() {
    // The address of this function tells the lookup which module to search beside.
    auto path = minihost::pluginEffectPath(reinterpret_cast<const void*>(&loadEffect));
    if (!path) {
        g_warning("%s: %s", kOperationName, path.status().message.c_str());
        return nullptr;
    }
    auto instance = minihost::openEffect(*path);
    if (!instance) {
        g_warning("%s: %s", kOperationName, instance.status().message.c_str());
        return nullptr;
    }
    // Built in place on the heap, as a mutex cannot be moved. The properties follow in a second
    // step because they are read from the instance the Effect now owns.
    auto* effect = new Effect{std::move(*instance), {}, {}};
    effect->props = makeProperties(effect->instance->params().list());
    return effect;
}

} // namespace
} // namespace obs::adapters::gegl

using namespace obs::adapters::gegl;

extern "C" {

G_MODULE_EXPORT const GeglModuleInfo* gegl_module_query(GTypeModule*) {
    static const GeglModuleInfo info = {GEGL_MODULE_ABI_VERSION};
    return &info;
}

G_MODULE_EXPORT gboolean gegl_module_register(GTypeModule* module) {
    // The effect comes first because classInit and instanceInit read its properties. After a
    // failure gEffect stays null, so a later call tries again.
    if (gEffect == nullptr && (gEffect = loadEffect()) == nullptr) {
        return FALSE;
    }
    const GTypeInfo info = {sizeof(ShadowClass), nullptr, nullptr,        classInit,
                            classFinalize,       nullptr, sizeof(Shadow), 0,
                            instanceInit,        nullptr};
    gType = gegl_module_register_type(module, GEGL_TYPE_OPERATION_FILTER, "ObscurandelleShadow",
                                      &info, GTypeFlags(0));
    return TRUE;
}

} // extern "C"
