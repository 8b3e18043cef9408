// The HTTP side of the preview: routes, request checks and the answers.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "assets.h"
#include "cli/options.h"
#include "imageio/imageio.h"
#include "minihost/markup.h"
#include "minihost/param_text.h"
#include "preview/preset.h"
#include "replies.h"
#include "server_impl.h"
#include "tools/exit.h"
#include "tools/tool_args.h"
#include "typed_values.h"

namespace obs::preview {

using minihost::Image;
using minihost::ParamInfo;
using minihost::ParamValue;
using minihost::Result;
using minihost::Status;

// What a page asks of a render.
struct RenderAsk {
    // Renders are ordered by (epoch, seq): a page whose counter has nothing newer left, or fell
    // behind the session's, goes on in a later epoch, every number of which is newer.
    int64_t seq = 0, epoch = 0;
    int factor = 1;
    std::optional<Rect> area;
    bool raw = false, runs = false;
};

// A render, and what the page is told of it beside its pixels.
struct Rendered {
    minihost::RenderResult result;
    int64_t frame = 0; // the session's frame when rendered: read under its lock
    int32_t layerW = 0, layerH = 0;
    bool whole = false, cut = false;
};

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a signed
// char holds for bytes above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// An address as it appears in a Host header or an origin: IPv6 in brackets.
std::string hostForm(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// A render as a response body; `cancel` stops the encode of one nobody waits for any more.
Result<std::string> pngBody(const Image& image, const std::atomic<bool>* cancel) {
    // An encode stopped through cancel comes back as ErrInterrupted, which the callers tell apart
    // from an encoder that failed.
    imageio::WriteOptions wo;
    wo.cancel = cancel;
    auto bytes = imageio::encodeImage(image, "png", wo);
    if (!bytes) {
        return bytes.status();
    }
    return std::string(bytes->begin(), bytes->end());
}

// A render as raw bytes: r, g, b, a per pixel, rows packed, for a page that draws them as they
// are (an encoding would cost more than the render).
std::string rgbaBody(const Image& image) {
    // Four bytes per pixel without row padding: 640x360 gives 640 * 360 * 4 = 921600 bytes. The
    // product is taken in size_t, so the sides of a large image do not overflow an int.
    std::string bytes(size_t(image.width()) * size_t(image.height()) * 4, '\0');
    image.toRgba8({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
    return bytes;
}

constexpr const char* kRgba = "application/octet-stream";

// The same bytes with runs of one pixel told once: 32-bit words (r | g << 8 | b << 16 | a << 24,
// in the machine's order, as the page's Uint32Array reads them), each record a word whose top
// bit says a run (the next word, that many times) or not (that many words as they are). Empty
// when that saves too little to be worth the page's work; the raw bytes go instead.
std::string runsBody(const std::string& rgba) {
    const size_t n = rgba.size() / 4;
    std::vector<uint32_t> px(n);
    std::memcpy(px.data(), rgba.data(), n * 4);
    std::vector<uint32_t> out;
    out.reserve(n / 4);
    constexpr size_t kNone = ~size_t(0);
    size_t literal = kNone; // where the open literal's count word is
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && px[j] == px[i] && j - i < 0x7fffffff) {
            ++j;
        }
        if (j - i >= 3) {
            out.push_back(0x80000000u | uint32_t(j - i));
            out.push_back(px[i]);
            literal = kNone;
            i = j;
            continue;
        }
        for (; i < j; ++i) {
            if (literal == kNone || out[literal] == 0x7fffffff) {
                literal = out.size();
                out.push_back(0);
            }
            out.push_back(px[i]);
            ++out[literal];
        }
        if (out.size() * 4 > rgba.size() * 3 / 4) {
            return {};
        }
    }
    return std::string(reinterpret_cast<const char*>(out.data()), out.size() * 4);
}

// Render scales a page may ask for: the effect's own factors, 1/1 to 1/16.
bool validFactor(int64_t f) {
    return f == 1 || f == 2 || f == 4 || f == 8 || f == 16;
}
constexpr const char* kFactorMessage = "scale must be 1 (full), 2 (half), 4 (quarter), 8 or 16";

// The part of the output a page shows, {x, y, width, height} in layer pixels at full resolution
// (the layer's top-left corner at 0,0), as the rectangle at a render's 1/factor that covers it.
Result<Rect> viewArea(const json& v, int factor) {
    constexpr const char* kShape =
        "view is {x, y, width, height} in layer pixels: whole numbers, width and height above 0";
    if (!v.is_object()) {
        return Status::error(ErrBadCallbackParam, kShape);
    }
    constexpr int64_t kReach = int64_t(1) << 30;
    int64_t n[4];
    const char* names[] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        if (!v.contains(names[i]) || !v[names[i]].is_number_integer()) {
            return Status::error(ErrBadCallbackParam, kShape);
        }
        n[i] = v[names[i]].get<int64_t>();
        if (n[i] < -kReach || n[i] > kReach || (i >= 2 && n[i] <= 0)) {
            return Status::error(ErrBadCallbackParam, kShape);
        }
    }
    auto down = [factor](int64_t a) {
        return int32_t(a >= 0 ? a / factor : -((-a + factor - 1) / factor));
    };
    auto up = [factor](int64_t a) {
        return int32_t(a >= 0 ? (a + factor - 1) / factor : -(-a / factor));
    };
    return Rect{down(n[0]), down(n[1]), up(n[0] + n[2]), up(n[1] + n[3])};
}

std::optional<json> parseBody(const httplib::Request& req, size_t cap, HttpError& err) {
    if (req.body.size() > cap) {
        err = {413, "the request body is too large: over " + std::to_string(cap) + " bytes"};
        return std::nullopt;
    }
    // The last argument turns exceptions off: bad JSON gives a discarded value, tested next, and
    // is answered 400 instead of reaching the exception handler as a 500.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        err = {400, "the request body is not valid JSON"};
        return std::nullopt;
    }
    if (!body.is_object()) {
        err = {400, "the request body must be a JSON object"};
        return std::nullopt;
    }
    return body;
}

// A page counts in doubles, exact below 2^53; a larger number would leave the session nothing
// newer to ask for.
constexpr int64_t kSeqLimit = int64_t(1) << 53;

bool isCounter(const json& v) {
    return v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() < kSeqLimit;
}

Status askRefused(const char* message) {
    return Status::error(ErrBadCallbackParam, message);
}

// A render's body: its place in the session's order, then the scale, the part in view and the
// encoding the page asked for.
Result<RenderAsk> renderAsk(const json& b) {
    RenderAsk ask;
    if (!b.contains("seq") || !isCounter(b["seq"])) {
        return askRefused("seq must be a whole number from 0 to 2^53 - 1");
    }
    ask.seq = b["seq"].get<int64_t>();
    if (b.contains("epoch")) {
        if (!isCounter(b["epoch"])) {
            return askRefused("epoch must be a whole number from 0 to 2^53 - 1");
        }
        ask.epoch = b["epoch"].get<int64_t>();
    }
    if (b.contains("scale")) {
        if (!b["scale"].is_number_integer() || !validFactor(b["scale"].get<int64_t>())) {
            return askRefused(kFactorMessage);
        }
        ask.factor = b["scale"].get<int>();
    }
    if (b.contains("view")) {
        auto v = viewArea(b["view"], ask.factor);
        if (!v) {
            return v.status();
        }
        ask.area = *v;
    }
    if (b.contains("format")) {
        const json& f = b["format"];
        if (f != "png" && f != "rgba" && f != "rgba-runs") {
            return askRefused("format must be \"png\", \"rgba\" or \"rgba-runs\"");
        }
        ask.raw = f != "png";
        ask.runs = f == "rgba-runs";
    }
    return ask;
}

// The answer to a render a newer one overtook, or one the stopping server interrupted.
void sendOvertaken(httplib::Response& res, int64_t seq, bool stopping) {
    res.set_header("X-Seq", std::to_string(seq));
    sendError(res, stopping ? 503 : 409,
              stopping ? "the preview is stopping"
                       : "stale: a newer render of this page was asked for");
}

// Makes this request the session's newest, interrupting the one running and any still waiting;
// false once a request older than the newest is refused.
bool claimNewest(Session& s, const RenderAsk& ask, const std::shared_ptr<std::atomic<bool>>& token,
                 httplib::Response& res) {
    std::lock_guard lock(s.tokenMu);
    if (ask.epoch < s.epoch || (ask.epoch == s.epoch && ask.seq <= s.latestSeq)) {
        res.set_header("X-Seq", std::to_string(ask.seq));
        res.status = 409;
        json answer = {{"error", "stale: a newer render of this page was asked for"}};
        if (s.epoch + 1 < kSeqLimit) {
            answer["next"] = {{"epoch", s.epoch + 1}};
        }
        sendJson(res, answer);
        return false;
    }
    s.epoch = ask.epoch;
    s.latestSeq = ask.seq;
    if (s.current) {
        s.current->store(true);
    }
    s.current = token;
    return true;
}

// The output's bytes as the page asked: PNG, or raw RGBA, told as runs when they save enough
// (`runs` is left saying whether they are); empty when nothing of the output is in view.
Result<std::string> renderPayload(const Image& output, bool raw, bool& runs,
                                  const std::atomic<bool>* cancel) {
    if (output.empty()) {
        return std::string();
    }
    if (!raw) {
        return pngBody(output, cancel);
    }
    std::string payload = rgbaBody(output);
    if (runs) {
        std::string told = runsBody(payload);
        runs = !told.empty();
        if (runs) {
            payload = std::move(told);
        }
    }
    return payload;
}

void sendRendered(httplib::Response& res, const RenderAsk& ask, bool runs, int64_t frame,
                  const Rendered& out, std::string payload) {
    const minihost::RenderResult& r = out.result;
    res.set_header("X-Seq", std::to_string(ask.seq));
    res.set_header("X-Frame", std::to_string(frame));
    res.set_header("X-Scale", std::to_string(ask.factor));
    res.set_header("X-Output-Width", std::to_string(r.fullWidth));
    res.set_header("X-Output-Height", std::to_string(r.fullHeight));
    res.set_header("X-Area-X", std::to_string(r.area.left));
    res.set_header("X-Area-Y", std::to_string(r.area.top));
    res.set_header("X-Area-Width", std::to_string(r.area.right - r.area.left));
    res.set_header("X-Area-Height", std::to_string(r.area.bottom - r.area.top));
    res.set_header("X-Origin-X", std::to_string(r.originX));
    res.set_header("X-Origin-Y", std::to_string(r.originY));
    res.set_header("X-Layer-Width", std::to_string(out.layerW));
    res.set_header("X-Layer-Height", std::to_string(out.layerH));
    if (out.whole) {
        res.set_header("X-Cut-Off", out.cut ? "1" : "0");
    }
    if (ask.raw) {
        res.set_header("X-Encoding", runs ? "runs" : "raw");
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(payload), ask.raw ? kRgba : "image/png");
}

// What the page is told of a render beside its pixels, read while the session is locked.
void describeRendered(Session& s, int factor, Rendered& out) {
    const minihost::RenderResult& r = out.result;
    const Image* lay = layerAtScale(s, factor);
    out.layerW = lay ? lay->width() : 0;
    out.layerH = lay ? lay->height() : 0;
    // Whether the shadow is cut at the output's border is known from the whole output only.
    out.whole = r.area.left == 0 && r.area.top == 0 && r.area.right == r.fullWidth &&
                r.area.bottom == r.fullHeight;
    out.cut = out.whole && shadowAtEdge(s, r.output, factor, r.originX, r.originY);
}

constexpr const char* kUnusable = "not a usable image";

// Sides an upload's header may state: an image without pixels (a side of 0, or a window whose
// corners are the wrong way round) is of no use however much memory there is, and a side beyond
// any layer's is refused before its pixels are reserved for.
Status uploadSizeProblem(int64_t w, int64_t h) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    if (w <= 0 || h <= 0) {
        return Status::error(int32_t(imageio::ErrorKind::Corrupt),
                             "upload: its header says the image is " + size +
                                 ": a layer has at least one pixel each way");
    }
    const minihost::Limits limits;
    if (w > limits.maxSide || h > limits.maxSide) {
        return Status::error(int32_t(imageio::ErrorKind::TooLarge),
                             "upload: the image is " + size + ", beyond the limit of " +
                                 std::to_string(limits.maxSide) + " pixels a side");
    }
    return Status::success();
}

// The reader refuses an image without pixels as it refuses one beyond a limit; an upload of one
// is no image to use, not one too large for the preview.
bool unusableImage(const Status& st) {
    return st.message.find(kUnusable) != std::string::npos ||
           st.message.find("a side of 0") != std::string::npos;
}

// "5 s ago", "3 min ago", "2 h ago".
std::string ago(std::chrono::steady_clock::time_point when) {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - when)
            .count();
    return s < 120    ? std::to_string(s) + " s ago"
           : s < 7200 ? std::to_string(s / 60) + " min ago"
                      : std::to_string(s / 3600) + " h ago";
}

void setInput(Session& s, SessionInput input) {
    const std::filesystem::path p(input.name);
    s.inputStem = p.stem().string().empty() ? "layer" : p.stem().string();
    s.input = std::move(input);
}

// The extension of the output the command line writes for this input: the input's own when it
// is written, else PNG.
std::string outputExtension(const Session& s) {
    std::string ext = lower(std::filesystem::path(s.input.name).extension().string());
    return !ext.empty() && imageio::canWrite("x" + ext) ? ext : ".png";
}

// "logo.png" -> "logo-shadow.png"; a pattern keeps its field: "ball.%04d.png" ->
// "ball-shadow.%04d.png".
std::string outputName(const Session& s) {
    const std::string file = std::filesystem::path(s.input.name).filename().string();
    const size_t field = file.find_first_of("%#@");
    if (field != std::string::npos) {
        const size_t dot = file.rfind('.', field);
        const size_t at = dot == std::string::npos ? field : dot;
        return file.substr(0, at) + "-shadow" + file.substr(at);
    }
    return s.inputStem + "-shadow" + outputExtension(s);
}

// A layer of another size keeps each point where it was relative to the layer: the light at
// the middle of the old one is at the middle of the new one.
void keepPointsRelative(Session& s, int32_t width, int32_t height) {
    const double sx = double(width) / double(s.layer->width());
    const double sy = double(height) / double(s.layer->height());
    for (const ParamInfo& p : s.instance->params().list()) {
        if (const auto* v = std::get_if<minihost::PointValue>(&p.value)) {
            s.instance->params().set(p.index, minihost::PointValue{v->x * sx, v->y * sy});
        }
    }
}

} // namespace

std::shared_ptr<Session> Server::Impl::createSession(HttpError& err) {
    auto s = sessions->create();
    if (!s) {
        const int answer = tools::httpStatus(s.status());
        err = {answer, answer == 503 ? s.status().message
                                     : "the effect could not start: " + s.status().message};
        return nullptr;
    }
    setInput(**s, {options.inputPath.empty() ? "INPUT.png" : options.inputPath, false,
                   options.inputDepth, options.inputMetadata});
    (*s)->frame = options.sequence.empty() ? 0 : options.sequence.front().frame;
    return std::move(*s);
}

std::shared_ptr<Session> Server::Impl::findSession(const httplib::Request& req, HttpError& err) {
    const std::string id = req.get_param_value("session");
    if (id.empty()) {
        err = {400, "the request names no session"};
        return nullptr;
    }
    std::optional<ClosedSessions::Closed> closed;
    auto s = sessions->find(id, &closed);
    if (!s && closed) {
        err = {410, "this page's session was " + closed->why + ", " + ago(closed->when) +
                        ": reload the page"};
    } else if (!s) {
        err = {404, "unknown session (the page may be older than the server): reload the page"};
    }
    return s;
}

json Server::Impl::state(Session& s) const {
    json params = json::array();
    for (const ParamInfo& p : s.instance->params().list()) {
        params.push_back(paramJson(p));
    }
    return {{"session", s.id},
            {"layer", {{"width", s.layer->width()}, {"height", s.layer->height()}}},
            {"input",
             {{"name", s.input.name}, {"uploaded", s.input.uploaded}, {"output", outputName(s)}}},
            {"timeline", timelineState(s)},
            {"params", params}};
}

// `values` is an array of {index, value}. Every value is checked on a copy of the store first,
// so a refused request changes nothing; then they go through the instance, which sends
// UserChangedParam for supervised parameters.
std::optional<HttpError> Server::Impl::applyValues(Session& s, const json& values, json* notes) {
    if (!values.is_array()) {
        return HttpError{400, "values must be an array of {index, value}"};
    }
    minihost::ParamStore trial = s.instance->params();
    std::vector<std::pair<int32_t, ParamValue>> changes;
    for (const json& item : values) {
        const bool typed = item.is_object() && item.contains("text");
        if (!item.is_object() || !item.contains("index") || !item["index"].is_number_integer() ||
            (!item.contains("value") && !typed) || (typed && !item["text"].is_string())) {
            return HttpError{400, "each value is an object {index, value} or {index, text}"};
        }
        const json& idx = item["index"];
        const int64_t index = idx.is_number_unsigned()
                                  ? int64_t(std::min<uint64_t>(idx.get<uint64_t>(), INT64_MAX))
                                  : idx.get<int64_t>();
        if (index < 1 || index > int64_t(trial.size())) {
            return HttpError{400, "no parameter has the index " + item["index"].dump()};
        }
        const std::optional<ParamInfo> info = trial.find(int32_t(index));
        if (!info) {
            return HttpError{400, "no parameter has the index " + item["index"].dump()};
        }
        if (info->uiFlags & UiFlagDisabled) {
            return HttpError{409, minihost::displayName(*info) +
                                      " is disabled and cannot be changed now"};
        }
        std::vector<std::string> heard;
        auto parsed = typed ? typedValue(*info, item["text"].get<std::string>(), s.layer->width(),
                                         s.layer->height(), heard)
                            : valueFromJson(*info, item["value"]);
        if (notes != nullptr && !heard.empty()) {
            (*notes)[std::to_string(index)] = heard;
        }
        if (!parsed) {
            return HttpError{400, parsed.status().message};
        }
        const ParamValue& v = *parsed;
        Status st = trial.set(int32_t(index), v);
        if (!st.ok()) {
            return HttpError{400, st.message};
        }
        changes.emplace_back(int32_t(index), v);
    }
    for (const auto& [index, v] : changes) {
        Status st = s.instance->setParam(index, v);
        if (!st.ok()) {
            return HttpError{400, st.message};
        }
        // A keyed parameter changed at a frame is keyed there.
        if (auto keyed = s.keys.find(index); keyed != s.keys.end()) {
            keyed->second[s.frame] = v;
        }
    }
    return std::nullopt;
}

void Server::Impl::handleParams(const httplib::Request& req, httplib::Response& res) {
    HttpError err;
    auto s = findSession(req, err);
    if (!s) {
        return sendError(res, err.status, err.message);
    }
    auto body = parseBody(req, options.maxRequestBytes, err);
    if (!body) {
        return sendError(res, err.status, err.message);
    }
    std::lock_guard lock(s->mu);
    if (body->contains("reset")) {
        if (!(*body)["reset"].is_boolean()) {
            return sendError(res, 400, "reset is true or false");
        }
        if ((*body)["reset"].get<bool>()) {
            s->instance->params().resetToDefaults();
            s->instance->updateParamsUi();
        }
    }
    json notes = json::object();
    if (body->contains("values")) {
        if (auto e = applyValues(*s, (*body)["values"], &notes)) {
            return sendError(res, e->status, e->message);
        }
    }
    json answer = state(*s);
    answer["notes"] = std::move(notes);
    sendJson(res, answer);
}

// GET: the session's values as a preset file; POST: a preset file's values, each read as its
// option reads it on the command line, in the file's order.
void Server::Impl::handlePreset(const httplib::Request& req, httplib::Response& res) {
    HttpError err;
    auto s = findSession(req, err);
    if (!s) {
        return sendError(res, err.status, err.message);
    }
    std::lock_guard lock(s->mu);
    if (req.method == "GET") {
        const auto params = s->instance->params().list();
        res.set_header("Content-Disposition",
                       "attachment; filename=\"" + s->inputStem + ".preset.json\"");
        res.set_header("Cache-Control", "no-store");
        return res.set_content(
            presetJson(presetOf(params, s->layer->width(), s->layer->height(), s->keys)), kJson);
    }
    auto preset = parsePreset(req.body);
    if (!preset) {
        return sendError(res, 400, preset.status().message);
    }
    std::vector<std::string> names;
    std::vector<std::pair<int32_t, std::string>> items;
    const auto params = s->instance->params().list();
    for (const ParamInfo& p : params) {
        names.push_back(cli::optionName(p));
    }
    for (const auto& [name, text] : preset->values) {
        auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) {
            return sendError(res, 400,
                             "preset: the effect has no option --" + name +
                                 minihost::didYouMean(name, names, "--"));
        }
        items.emplace_back(params[size_t(it - names.begin())].index, text);
    }
    s->instance->params().resetToDefaults();
    s->instance->updateParamsUi();
    for (const auto& [index, text] : items) {
        if (auto e = applyValues(*s, json::array({{{"index", index}, {"text", text}}}))) {
            return sendError(res, e->status, "preset: " + e->message);
        }
    }
    sendJson(res, state(*s));
}

std::optional<HttpError> Server::Impl::goToAsked(Session& s, const json& b) {
    if (b.contains("frame")) {
        if (!b["frame"].is_number_integer()) {
            return HttpError{400, "frame must be a whole number"};
        }
        if (auto e = goToFrame(s, b["frame"].get<int64_t>())) {
            return e;
        }
    }
    if (b.contains("values")) {
        return applyValues(s, b["values"]);
    }
    return std::nullopt;
}

std::optional<Rendered> Server::Impl::renderClaimed(Session& s, const json& b, const RenderAsk& ask,
                                                    std::atomic<bool>& token,
                                                    httplib::Response& res) {
    std::lock_guard lock(s.mu);
    if (stopping) {
        sendError(res, 503, "the preview is stopping");
        return std::nullopt;
    }
    if (token.load()) {
        sendOvertaken(res, ask.seq, false);
        return std::nullopt;
    }
    if (auto e = goToAsked(s, b)) {
        sendError(res, e->status, e->message);
        return std::nullopt;
    }
    if (options.beforeRender) {
        options.beforeRender(ask.seq, token);
    }
    minihost::RenderRequest rq;
    rq.layer = s.layer.get();
    rq.scale = {{1, uint32_t(ask.factor)}, {1, uint32_t(ask.factor)}};
    rq.interrupt = &token;
    rq.area = ask.area;
    Rendered out{s.instance->render(rq)};
    if (out.result.status.code == ErrInterrupted) {
        sendOvertaken(res, ask.seq, stopping);
        return std::nullopt;
    }
    if (!out.result.status.ok()) {
        sendError(res, 500, "the render failed: " + out.result.status.message);
        return std::nullopt;
    }
    describeRendered(s, ask.factor, out);
    out.frame = s.frame;
    return out;
}

void Server::Impl::handleRender(const httplib::Request& req, httplib::Response& res) {
    HttpError err;
    auto s = findSession(req, err);
    if (!s) {
        return sendError(res, err.status, err.message);
    }
    auto body = parseBody(req, options.maxRequestBytes, err);
    if (!body) {
        return sendError(res, err.status, err.message);
    }
    const auto ask = renderAsk(*body);
    if (!ask) {
        return sendError(res, 400, ask.status().message);
    }
    auto token = std::make_shared<std::atomic<bool>>(false);
    if (!claimNewest(*s, *ask, token, res)) {
        return;
    }
    const Watched watched(*this, token);
    Gate::raiseOnHangup(token);
    const auto rendered = renderClaimed(*s, *body, *ask, *token, res);
    if (!rendered) {
        return;
    }
    // The output is this request's own: the session is free for a newer render while it is
    // encoded, and an encode overtaken by one is not sent.
    bool runs = ask->runs;
    auto payload = renderPayload(rendered->result.output, ask->raw, runs, token.get());
    if (!payload && payload.status().code == ErrInterrupted) {
        return sendOvertaken(res, ask->seq, stopping);
    }
    if (!payload) {
        return sendError(res, 500, "the PNG could not be made: " + payload.status().message);
    }
    if (token->load()) {
        return sendOvertaken(res, ask->seq, stopping);
    }
    sendRendered(res, *ask, runs, rendered->frame, *rendered, std::move(*payload));
}

// The session's layer alone, at a render's scale, as raw bytes: the "before" of before/after.
void Server::Impl::handleSource(const httplib::Request& req, httplib::Response& res) {
    HttpError err;
    auto s = findSession(req, err);
    if (!s) {
        return sendError(res, err.status, err.message);
    }
    int factor = 1;
    if (req.has_param("scale")) {
        const auto v = tools::parseInteger(req.get_param_value("scale"));
        if (!v || !validFactor(*v)) {
            return sendError(res, 400, kFactorMessage);
        }
        factor = int(*v);
    }
    std::lock_guard lock(s->mu);
    const Image* lay = layerAtScale(*s, factor);
    if (lay == nullptr) {
        return sendError(res, 500, "the layer could not be scaled");
    }
    res.set_header("X-Scale", std::to_string(factor));
    res.set_header("X-Output-Width", std::to_string(lay->width()));
    res.set_header("X-Output-Height", std::to_string(lay->height()));
    res.set_header("Cache-Control", "no-store");
    res.set_content(rgbaBody(*lay), kRgba);
}

void Server::Impl::handleExport(const httplib::Request& req, httplib::Response& res) {
    HttpError err;
    auto s = findSession(req, err);
    if (!s) {
        return sendError(res, err.status, err.message);
    }
    // Stopped by the server's stop, or when the client goes away.
    auto token = std::make_shared<std::atomic<bool>>(false);
    const Watched watched(*this, token);
    Gate::raiseOnHangup(token);
    auto interrupted = [&] {
        sendError(res, 503,
                  stopping ? "the preview is stopping" : "the export was abandoned by its client");
    };
    std::unique_lock lock(s->mu);
    if (stopping || token->load()) {
        return interrupted();
    }
    if (options.beforeRender) {
        options.beforeRender(-1, *token);
    }
    minihost::RenderRequest rq;
    rq.layer = s->layer.get();
    rq.interrupt = token.get();
    minihost::RenderResult r = s->instance->render(rq);
    if (r.status.code == ErrInterrupted) {
        return interrupted();
    }
    if (!r.status.ok()) {
        return sendError(res, 500, "the render failed: " + r.status.message);
    }
    // The file the command line would write: the input's depth, format and metadata, the
    // output's position on the layer's canvas, the Software tag.
    const SessionInput input = s->input;
    const std::string ext = outputExtension(*s), name = outputName(*s);
    imageio::WriteOptions wo;
    wo.cancel = token.get();
    wo.offsetX = -r.originX;
    wo.offsetY = -r.originY;
    wo.canvasWidth = s->layer->width();
    wo.canvasHeight = s->layer->height();
    wo.sourceDepth = input.depth;
    wo.metadata = input.metadata;
    {
        std::lock_guard about(aboutMu);
        wo.software = aboutInstance->descriptor().displayName + " preview";
    }
    lock.unlock();
    auto bytes = imageio::encodeImage(r.output, ext.substr(1), wo);
    if (!bytes && bytes.status().code == ErrInterrupted) {
        return interrupted();
    }
    if (!bytes) {
        return sendError(res, 500, name + " could not be made: " + bytes.status().message);
    }
    if (token->load()) {
        return interrupted();
    }
    res.set_header("X-Output-Width", std::to_string(r.output.width()));
    res.set_header("X-Output-Height", std::to_string(r.output.height()));
    res.set_header("X-Origin-X", std::to_string(r.originX));
    res.set_header("X-Origin-Y", std::to_string(r.originY));
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(bytes->begin(), bytes->end()),
                    ext == ".png" ? "image/png" : "application/octet-stream");
}

void Server::Impl::handleLayer(const httplib::Request& req, httplib::Response& res) {
    HttpError err;
    auto s = findSession(req, err);
    if (!s) {
        return sendError(res, err.status, err.message);
    }
    if (req.body.empty()) {
        return sendError(res, 400, "the upload is empty");
    }
    if (req.body.size() > options.maxUploadBytes) {
        return sendError(res, 413,
                         "the upload is too large: over " + std::to_string(options.maxUploadBytes) +
                             " bytes");
    }
    // Each decode holds its share of the budget before it starts: what the header says the
    // pixels take in the decoder, with room for its reader's bands, and again in the copy they
    // come back to. One layer may take up to half of the budget.
    const uint64_t share = budget->total() / 2;
    uint64_t reserved = 0;
    auto admit = [&](int64_t w, int64_t h) -> Result<uint64_t> {
        if (Status unfit = uploadSizeProblem(w, h); !unfit.ok()) {
            return unfit;
        }
        constexpr uint64_t kBands = uint64_t(16) << 20;
        const uint64_t pixels = uint64_t(w) * uint64_t(h) * 4;
        const uint64_t cap = pixels + uint64_t(w) * 4096 + kBands;
        const uint64_t need = cap + pixels;
        if (need > share) {
            return Status::error(int32_t(imageio::ErrorKind::TooLarge),
                                 "upload: the image is " + std::to_string(w) + "x" +
                                     std::to_string(h) + ", " + std::to_string(need >> 20) +
                                     " MB to decode");
        }
        sessions->makeRoom(need, s.get());
        if (!budget->reserve(need)) {
            return Status::error(ErrOutOfMemory, "busy");
        }
        reserved = need;
        return cap;
    };
    auto img = decoders->decode(
        {reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size()}, admit);
    budget->release(reserved);
    if (!img) {
        const Status& st = img.status();
        const int answer = tools::httpStatus(st);
        if (st.code == ErrOutOfMemory) {
            return sendError(res, answer,
                             "the preview's memory budget of " +
                                 std::to_string(budget->total() >> 20) +
                                 " MB is held by other uploads and sessions: try again, close "
                                 "other tabs, or start the preview with a larger --memory-budget");
        }
        if (st.code == ErrInterrupted) {
            return sendError(res, answer, "the preview is stopping");
        }
        if (st.code == ErrInternalFault) {
            return sendError(res, answer, "the upload could not be decoded: " + st.message);
        }
        if (unusableImage(st)) {
            return sendError(res, 422,
                             st.message.find(kUnusable) != std::string::npos
                                 ? st.message
                                 : "the upload is " + std::string(kUnusable) + ": " + st.message);
        }
        if (answer == 413) {
            return sendError(res, answer,
                             "the upload is too large for the preview: " + st.message +
                                 " (a layer may use " + std::to_string(share >> 20) +
                                 " MB of the preview's " + std::to_string(budget->total() >> 20) +
                                 " MB memory budget; start the preview with a larger "
                                 "--memory-budget)");
        }
        return sendError(res, answer,
                         "the upload is " + std::string(kUnusable) + ": " + st.message);
    }
    auto shared = std::make_shared<const Image>(std::move(*img));
    const uint64_t cost = sessionCost(*shared, true);
    sessions->makeRoom(cost, s.get());
    sessions->recharge(*s, cost);
    std::lock_guard lock(s->mu);
    const std::string named = req.get_param_value("name");
    setInput(*s, {named.empty() ? "upload.png" : std::filesystem::path(named).filename().string(),
                  true, imageio::Depth::Uint8, nullptr});
    keepPointsRelative(*s, shared->width(), shared->height());
    s->layer = shared;
    s->scaled.clear();
    s->instance->params().setLayerSize(shared->width(), shared->height());
    sendJson(res, state(*s));
}

// A page of another site may send requests here (a form posts text/plain without asking first)
// and, through a name it re-points at this machine, read the answers. The browser names the
// server it thinks it talks to in Host and the page that asks in Origin: both must be this
// server's own names at its bound port.
bool Server::Impl::fromThisMachinesPage(const httplib::Request& req) const {
    const std::string port = ":" + std::to_string(boundPort);
    // Names are compared whole, port included: bound to 8080, a Host of localhost:8080 passes,
    // while localhost alone or localhost:9090 does not.
    std::vector<std::string> hosts = {"127.0.0.1" + port, "localhost" + port, "[::1]" + port};
    const std::string bound = lower(options.bindAddress);
    // The loopback names are in the list already. Another address is added in the form a browser
    // sends it, so fe80::1 becomes [fe80::1]:8080; names that lead to this machine have to come
    // from allowedHosts.
    if (bound != "127.0.0.1" && bound != "localhost" && bound != "::1") {
        hosts.push_back(hostForm(bound) + port);
    }
    for (const std::string& name : options.allowedHosts) {
        hosts.push_back(hostForm(lower(name)) + port);
    }
    if (!req.has_header("Host")) {
        return false;
    }
    const std::string host = lower(req.get_header_value("Host"));
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
        return false;
    }
    if (!req.has_header("Origin")) {
        return true; // not sent by a page of another site
    }
    const std::string origin = lower(req.get_header_value("Origin"));
    return std::any_of(hosts.begin(), hosts.end(),
                       [&](const std::string& h) { return origin == "http://" + h; });
}

// A body without a length (sent in chunks) could grow past any cap while it is read, and one
// whose stated length is over the route's cap would be held whole before the handler sees it.
std::optional<HttpError> Server::Impl::bodyRefused(const httplib::Request& req) const {
    const size_t cap = req.path == "/api/layer" ? options.maxUploadBytes : options.maxRequestBytes;
    if (req.has_header("Transfer-Encoding") &&
        lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) {
        return HttpError{413, "request bodies sent in chunks are not taken: send the body with "
                              "a Content-Length of at most " +
                                  std::to_string(cap) + " bytes"};
    }
    if (req.has_header("Content-Length")) {
        const auto n = tools::parseInteger(req.get_header_value("Content-Length"));
        if (!n || *n < 0) {
            return HttpError{400, "the Content-Length is not a number of bytes"};
        }
        if (uint64_t(*n) > cap) {
            return HttpError{413, "the request body is too large: " + std::to_string(*n) +
                                      " bytes, over the " + std::to_string(cap) +
                                      " bytes this route takes"};
        }
    }
    return std::nullopt;
}

void Server::Impl::routes() {
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!fromThisMachinesPage(req)) {
            sendError(res, 403, "this server answers only its own page on this machine");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Runs before the body is read: a body too large is refused before any of it is held.
        if (auto e = bodyRefused(req)) {
            sendError(res, e->status, e->message);
            res.set_header("Connection", "close"); // the unread body must not be taken as a request
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    for (const Asset& a : assets()) {
        const std::string path = a.path == "/index.html" ? "/" : std::string(a.path);
        const Asset* asset = &a;
        http.Get(path, [asset](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(std::string(asset->bytes), std::string(asset->contentType));
        });
    }
    http.Post("/api/session", [this](const httplib::Request&, httplib::Response& res) {
        HttpError err;
        auto s = createSession(err);
        if (!s) {
            return sendError(res, err.status, err.message);
        }
        std::lock_guard lock(s->mu);
        sendJson(res, state(*s));
    });
    http.Get("/api/params", [this](const httplib::Request& req, httplib::Response& res) {
        HttpError err;
        auto s = findSession(req, err);
        if (!s) {
            return sendError(res, err.status, err.message);
        }
        std::lock_guard lock(s->mu);
        sendJson(res, state(*s));
    });
    using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&);
    const struct {
        bool post;
        const char* path;
        Handler handler;
    } handled[] = {
        {true, "/api/params", &Impl::handleParams},  {true, "/api/frame", &Impl::handleFrame},
        {true, "/api/keys", &Impl::handleKeys},      {false, "/api/preset", &Impl::handlePreset},
        {true, "/api/preset", &Impl::handlePreset},  {true, "/api/render", &Impl::handleRender},
        {false, "/api/export", &Impl::handleExport}, {false, "/api/source", &Impl::handleSource},
        {true, "/api/layer", &Impl::handleLayer},
    };
    for (const auto& route : handled) {
        auto call = [this, h = route.handler](const httplib::Request& req, httplib::Response& res) {
            (this->*h)(req, res);
        };
        route.post ? http.Post(route.path, call) : http.Get(route.path, call);
    }
    http.Get("/api/about", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(aboutMu);
        auto text = aboutInstance->about();
        if (!text) {
            return sendError(res, 500, "the effect gave no about text: " + text.status().message);
        }
        sendJson(res, {{"text", minihost::formatMarkup(*text)},
                       {"name", aboutInstance->descriptor().displayName},
                       {"version", aboutInstance->version()}});
    });

    // Everything that ends in an error without a body of its own (no such route, a body over
    // the size cap) still answers in JSON.
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            const std::string msg = res.status == 404   ? "no such resource"
                                    : res.status == 413 ? "the request body is too large"
                                    : res.status == 405 ? "method not allowed"
                                                        : "bad request";
            res.set_content(json{{"error", msg}}.dump(), kJson);
        }
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "internal error";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = std::string("internal error: ") + e.what();
            } catch (...) {
            }
            sendError(res, 500, what);
        });
}

} // namespace obs::preview
