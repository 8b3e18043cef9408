// The preview page: builds the controls from the parameters the server reports, sends every
// change to the server and shows the frames it renders. Nothing here knows the effect's rules;
// enabled states, ranges and texts all come from the server after each change.
'use strict';

const preview = {
    session: null,
    params: [],
    layer: { width: 0, height: 0 },
    scale: 1,
    zoom: 'fit',          // 'fit' or a number: screen pixels per layer pixel at full resolution
    view: { x: 0, y: 0, z: 1 }, // the layer's top-left corner in the viewport, and the zoom shown
    frame: null,          // geometry of the frame on screen (see showFrame)
    shownSeq: -1,
    lightIndex: 0,        // the point parameter that the handle on the image drives
    lightLive: null,      // the handle's position while it is dragged or moved by keys
    bypass: false,
    inputName: null,      // the uploaded file's name, for the command line
};
window.preview = preview;

const $ = (sel) => document.querySelector(sel);
const controls = new Map(); // index -> { row, update(param), error(text), note(text) }
let seq = 0;         // this page's renders, in order
const counter = { epoch: 0, base: 0 }; // the server counts seq - base within epoch
let rendering = 0;      // renders waiting for an answer
let committing = 0;     // changes on their way to the server, whose render has not started yet

function el(tag, attrs = {}, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
        if (k === 'class') e.className = v;
        else if (k === 'dataset') Object.assign(e.dataset, v);
        else if (k === 'text') e.textContent = v;
        else e.setAttribute(k, v);
    }
    for (const c of children) e.append(c);
    return e;
}

async function api(method, path, body, session = preview.session) {
    const url = `${path}${path.includes('?') ? '&' : '?'}session=${encodeURIComponent(session ?? '')}`;
    const init = { method };
    if (body instanceof ArrayBuffer) {
        init.body = body;
        init.headers = { 'Content-Type': 'application/octet-stream' };
    } else if (body !== undefined) {
        init.body = JSON.stringify(body);
        init.headers = { 'Content-Type': 'application/json' };
    }
    const res = await fetch(url, init);
    if (res.status === 410 && session === preview.session) sessionLost(await errorText(res.clone()));
    return res;
}

// A POST whose answer is read whole as bytes: XMLHttpRequest hands over a large body in about
// half the time a fetch's stream takes. The answer is a Response with the bytes also in .buffer.
function postForBytes(path, body, onHeaders = null) {
    const url = `${path}?session=${encodeURIComponent(preview.session ?? '')}`;
    return new Promise((resolve, reject) => {
        const x = new XMLHttpRequest();
        x.open('POST', url);
        // The server is done with a picture once its answer begins: the page may ask for the next.
        if (onHeaders) {
            x.onreadystatechange = () => { if (x.readyState >= 2) onHeaders(); };
        }
        x.responseType = 'arraybuffer';
        x.setRequestHeader('Content-Type', 'application/json');
        x.onload = () => {
            const headers = new Headers();
            for (const line of x.getAllResponseHeaders().trim().split(/[\r\n]+/)) {
                const at = line.indexOf(':');
                if (at > 0) headers.append(line.slice(0, at).trim(), line.slice(at + 1).trim());
            }
            const res = new Response(x.status === 200 ? null : x.response, { status: x.status, headers });
            res.buffer = x.response;
            if (x.status === 410) {
                errorText(res.clone()).then((text) => { sessionLost(text); resolve(res); });
                return;
            }
            resolve(res);
        };
        x.onerror = () => reject(new Error('the server could not be reached'));
        x.send(JSON.stringify(body));
    });
}

// The server closed this page's session to make room for others: nothing more can be done here
// until the page is loaded again, and the status says so in place of Ready.
function sessionLost(text) {
    const status = $('#status');
    status.textContent = text;
    status.classList.add('error');
    document.body.dataset.sessionLost = 'true';
}

async function errorText(res) {
    try {
        const j = await res.json();
        if (j && typeof j.error === 'string') return j.error;
    } catch (_) { /* not JSON */ }
    return `${res.status} ${res.statusText}`;
}

function displayName(p) {
    return p.name.trim() === '' ? '' : p.name;
}

const who = (p) => (p.name.trim() === '' ? p.label : p.name);
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

function setBusy() {
    document.body.dataset.busy = String(rendering > 0 || committing > 0);
}

// ---------------------------------------------------------------------------------------------
// Typed values go to the server as text and are read there by the command line's own parser
// (units, percents, colours, choices, arithmetic); the answer is the value or the refusal.

// Few digits, as a person would write the number back.
const shortNumber = (v) => String(Number(v.toPrecision(10)));

function numberField(label, range) {
    const input = el('input', {
        type: 'text', class: 'number', inputmode: 'decimal', spellcheck: 'false',
        autocomplete: 'off', 'aria-label': label,
    });
    if (range) {
        input.setAttribute('min', range.min);
        input.setAttribute('max', range.max);
    }
    return input;
}

// The field shows `text` for the value the server keeps; edits differ from it until sent.
function showNumber(input, text) {
    input.value = text;
    input.dataset.shown = text;
}

// ---------------------------------------------------------------------------------------------
// Controls

function sliderControl(p, body, c) {
    const k = p.percent ? 100 : 1;
    const step = Math.pow(10, -p.precision);
    const range = el('input', {
        type: 'range', min: p.sliderMin * k, max: p.sliderMax * k, step,
        'aria-label': p.name,
    });
    const number = numberField(`${p.name} value`, { min: p.validMin * k, max: p.validMax * k });
    body.append(range, number);
    if (p.percent) body.append(el('span', { class: 'unit', text: '%' }));
    range.addEventListener('input', () => {
        number.value = Number(range.value).toFixed(p.precision);
        liveRender([{ index: p.index, value: Number(range.value) / k }]);
    });
    range.addEventListener('change', () => commit([{ index: p.index, value: Number(range.value) / k }]));
    number.addEventListener('change', () => commit([{ index: p.index, text: number.value }]));
    return (q) => {
        const shown = q.value * k;
        range.value = shown;
        showNumber(number, shown.toFixed(q.precision));
        range.disabled = number.disabled = q.disabled;
        // The slider spans what the effect's control does; a typed value may go beyond it.
        const beyond = q.value < q.sliderMin || q.value > q.sliderMax;
        c.row.classList.toggle('beyond', beyond);
        c.row.dataset.beyond = String(beyond);
        range.title = beyond ? `${shortNumber(shown)}${p.percent ? ' %' : ''} is beyond the slider's span` +
            ` ${shortNumber(q.sliderMin * k)} to ${shortNumber(q.sliderMax * k)}` : '';
        c.beyond(beyond ? range.title : null);
    };
}

function colorControl(p, body) {
    const input = el('input', { type: 'color', 'aria-label': p.name });
    body.append(input);
    input.addEventListener('change', () => commit([{ index: p.index, value: input.value }]));
    return (q) => {
        input.value = q.value;
        input.disabled = q.disabled;
    };
}

function popupControl(p, body) {
    const select = el('select', { 'aria-label': p.name });
    p.choices.forEach((c, i) => select.append(el('option', { value: i + 1, text: c })));
    body.append(select);
    select.addEventListener('change', () => commit([{ index: p.index, value: Number(select.value) }]));
    return (q) => {
        select.value = String(q.value);
        select.disabled = q.disabled;
    };
}

function checkboxControl(p, body) {
    const box = el('input', { type: 'checkbox' });
    body.append(el('label', { class: 'check' }, box, ` ${p.label}`));
    box.addEventListener('change', () => commit([{ index: p.index, value: box.checked }]));
    return (q) => {
        box.checked = q.value;
        box.disabled = q.disabled;
    };
}

function pointControl(p, body, c) {
    const x = numberField(`${p.name} X`);
    const y = numberField(`${p.name} Y`);
    body.append('X', x, 'Y', y);
    const send = () => commit([{ index: p.index, text: `${x.value},${y.value}` }]);
    x.addEventListener('change', send);
    y.addEventListener('change', send);
    return (q) => {
        showNumber(x, String(Number(q.value.x.toFixed(2))));
        showNumber(y, String(Number(q.value.y.toFixed(2))));
        x.disabled = y.disabled = q.disabled;
    };
}

const kinds = {
    slider: sliderControl, color: colorControl, popup: popupControl,
    checkbox: checkboxControl, point: pointControl,
};

function defaultText(p) {
    if (p.type === 'slider') {
        return p.percent ? `${shortNumber(p.default * 100)} %` : shortNumber(p.default);
    }
    if (p.type === 'popup') return p.choices[p.default - 1] ?? String(p.default);
    if (p.type === 'checkbox') return p.default ? 'on' : 'off';
    if (p.type === 'point') return `${shortNumber(p.default.x)}, ${shortNumber(p.default.y)}`;
    return String(p.default);
}

function buildControls() {
    const box = $('#controls');
    box.replaceChildren();
    controls.clear();
    for (const p of preview.params) {
        const make = kinds[p.type];
        if (!make) continue;
        const row = el('div', { class: 'param', dataset: { index: p.index, type: p.type } });
        const body = el('span', { class: 'body' });
        const err = el('div', { class: 'error', role: 'alert' });
        const note = el('div', { class: 'note', role: 'status' });
        const beyond = el('div', { class: 'note beyond-note' });
        err.hidden = note.hidden = beyond.hidden = true;
        let name;
        if (p.startCollapsed) {
            name = el('summary', { class: 'name', text: p.name });
            const details = el('details', {}, name);
            details.append(el('div', { class: 'nested' }, el('span'), body));
            row.append(details);
        } else {
            name = el('span', { class: 'name', text: displayName(p) });
            row.append(name, body);
        }
        row.append(err, note, beyond);
        const c = {
            row,
            beyond: (text) => {
                beyond.textContent = text ?? '';
                beyond.hidden = !text;
            },
            error: (text) => {
                err.textContent = text ?? '';
                err.hidden = !text;
            },
            note: (text) => {
                note.textContent = text ?? '';
                note.hidden = !text;
            },
        };
        const update = make(p, body, c);
        const reset = el('button', {
            type: 'button', class: 'reset', text: '↺', 'aria-label': `Reset ${who(p)}`,
            title: `Reset ${who(p)} to ${defaultText(p)} (or double-click the name)`,
        });
        body.append(reset);
        const key = el('button', {
            type: 'button', class: 'key', text: '◆', 'aria-pressed': 'false', hidden: '',
            'aria-label': `Key ${who(p)} at this frame`, title: `Key ${who(p)} at this frame (again: remove the key)`,
        });
        body.append(key);
        key.addEventListener('click', () => toggleKey(p.index));
        const resetThis = () => {
            const q = param(p.index);
            if (q && !q.disabled && !same(q.value, q.default)) commit([{ index: p.index, value: q.default }]);
        };
        reset.addEventListener('click', resetThis);
        name.addEventListener('dblclick', (ev) => {
            ev.preventDefault();
            resetThis();
        });
        let wasDisabled = null;
        c.update = (q) => {
            // A folded control that another's change enables opens, so the change is seen.
            const details = row.querySelector('details');
            if (details && wasDisabled === true && !q.disabled) details.open = true;
            wasDisabled = q.disabled;
            update(q);
            reset.disabled = q.disabled || same(q.value, q.default);
            row.classList.toggle('disabled', q.disabled);
            row.dataset.disabled = q.disabled;
        };
        controls.set(p.index, c);
        box.append(row);
    }
    const light = preview.params.find((p) => p.type === 'point');
    preview.lightIndex = light ? light.index : 0;
}

function applyState(state) {
    const rebuild = state.params.length !== preview.params.length ||
        state.params.some((p, i) => p.type !== preview.params[i].type);
    preview.session = state.session;
    preview.params = state.params;
    preview.layer = state.layer;
    if (state.input) {
        preview.input = state.input;
        $('#export').title = `${state.input.output}: the file the command line writes (the input's format and depth, its position and metadata)`;
    }
    if (rebuild) buildControls();
    for (const p of state.params) controls.get(p.index)?.update(p);
    if (state.timeline) showTimeline(state.timeline);
    placeLight();
}

function param(index) {
    return preview.params.find((p) => p.index === index);
}

async function refreshState() {
    const res = await api('GET', '/api/params');
    if (res.ok) applyState(await res.json());
}

// ---------------------------------------------------------------------------------------------
// Changes: each is sent and rendered in turn, and becomes one step of the history.

let chain = Promise.resolve();
function serial(job) {
    const run = chain.then(job);
    chain = run.catch(() => {});
    return run;
}

// Runs `work` in turn with the other changes, counted as committing until it calls `rendering()`
// (its render then counts itself) or ends without a render.
function change(work) {
    committing++;
    setBusy();
    return serial(async () => {
        let counted = true;
        const rendering = () => {
            committing--;
            counted = false;
        };
        try {
            return await work(rendering);
        } finally {
            if (counted) {
                committing--;
                setBusy();
            }
        }
    });
}

// The state the server answered with, applied; or its refusal shown. Whether it was applied.
async function applyAnswer(res) {
    if (!res.ok) {
        showRenderError(await errorText(res));
        return false;
    }
    applyState(await res.json());
    return true;
}

// No control keeps a refusal or a note once the values have been set anew as a whole.
function clearMessages() {
    for (const c of controls.values()) {
        c.error(null);
        c.note(null);
    }
}

const history = { done: [], undone: [] };

const snapshot = () => new Map(preview.params.map((p) => [p.index, JSON.parse(JSON.stringify(p.value))]));

function record(before) {
    const step = { before: [], after: [] };
    for (const p of preview.params) {
        const old = before.get(p.index);
        if (old !== undefined && !same(old, p.value)) {
            step.before.push([p.index, old]);
            step.after.push([p.index, JSON.parse(JSON.stringify(p.value))]);
        }
    }
    if (step.before.length === 0) return;
    history.done.push(step);
    history.undone = [];
    showHistory();
}

function showHistory() {
    remember();
    $('#undo').disabled = history.done.length === 0;
    $('#redo').disabled = history.undone.length === 0;
    document.body.dataset.undo = String(history.done.length);
    document.body.dataset.redo = String(history.undone.length);
}

// Sends `values` (an array of {index, value}), then renders; the state before is that of the
// first live render of the same gesture, if there was one.
function commit(values, { keepNote = false } = {}) {
    const gesture = live.before !== null; // its live renders already showed the coarse picture
    const before = live.before ?? snapshot();
    live.before = null;
    live.pending = null; // this value supersedes any still waiting
    return change(async (rendering) => {
        await live.idle();
        const c = controls.get(values[0].index);
        if (!keepNote) c?.note(null);
        const res = await api('POST', '/api/params', { values });
        if (!res.ok) {
            c?.note(null);
            c?.error(await errorText(res));
            await refreshState(); // back to the value the server keeps
            return false;
        }
        // A good value leaves no refusal on show, of this field or another.
        for (const other of controls.values()) other.error(null);
        const answer = await res.json();
        for (const v of values) {
            const heard = answer.notes?.[v.index];
            if (heard) controls.get(v.index)?.note(heard.join('; '));
        }
        applyState(answer);
        record(before);
        rendering();
        await (gesture ? render() : renderRefined());
        return true;
    });
}

// Brings the parameters to `targets` ([index, value] pairs). A value of a parameter that is
// disabled now waits for a pass after the others, which may enable it.
async function applyTargets(targets) {
    let left = targets.filter(([i, v]) => param(i) && !same(param(i).value, v));
    for (let pass = 0; left.length > 0 && pass < 4; pass++) {
        const now = left.filter(([i]) => !param(i).disabled);
        if (now.length === 0) break;
        const res = await api('POST', '/api/params', { values: now.map(([index, value]) => ({ index, value })) });
        if (!res.ok) {
            showRenderError(await errorText(res));
            await refreshState();
            return;
        }
        applyState(await res.json());
        left = left.filter(([i, v]) => !same(param(i).value, v));
    }
}

function travel(from, to, side) {
    return change(async (rendering) => {
        const step = from.pop();
        if (!step) return;
        live.pending = null;
        await live.idle();
        await applyTargets(step[side]);
        to.push(step);
        showHistory();
        clearMessages();
        rendering();
        await renderRefined();
    });
}

const undo = () => travel(history.done, history.undone, 'before');
const redo = () => travel(history.undone, history.done, 'after');

function resetAll() {
    const before = snapshot();
    return change(async (rendering) => {
        await live.idle();
        if (!(await applyAnswer(await api('POST', '/api/params', { reset: true })))) return;
        clearMessages();
        record(before);
        rendering();
        await renderRefined();
    });
}

// Renders while a slider or the light is dragged: one request at a time, and when it is
// answered the newest value waiting goes next; the values in between are never sent.
const live = {
    pending: null,  // Map index -> value
    inFlight: null,
    before: null,   // the state when the gesture began
    idle: async () => {
        while (live.inFlight) await live.inFlight;
    },
};

function liveRender(values, frame = null) {
    live.before ??= snapshot();
    live.pending ??= new Map();
    for (const v of values) live.pending.set(v.index, v.value);
    if (frame !== null) live.frame = frame;
    if (!live.inFlight) pumpLive();
}

function pumpLive() {
    if (!live.pending) return;
    const values = [...live.pending].map(([index, value]) => ({ index, value }));
    const frame = live.frame ?? null;
    live.pending = null;
    live.frame = null;
    // The next value goes as soon as this picture's answer begins, so that the server renders
    // it while this one comes in and is drawn.
    let handedOn = false;
    const next = () => {
        if (handedOn) return;
        handedOn = true;
        live.inFlight = null;
        pumpLive();
    };
    live.inFlight = render(values.length ? values : undefined, liveScale(),
        { view: visibleView(), onArrive: next, atFrame: frame }).finally(next);
}

// ---------------------------------------------------------------------------------------------
// Viewer

const PAD = 24; // screen pixels of room around the boxes, so the outlines and handle show
const MIN_ZOOM = 1 / 64, MAX_ZOOM = 64;
const ZOOM_STEPS = [1 / 32, 1 / 16, 1 / 8, 1 / 6, 1 / 4, 1 / 3, 1 / 2, 2 / 3, 1, 1.5, 2, 3, 4, 6, 8, 12, 16, 24, 32];

// While the hand moves, a render needs no more pixels than the viewer shows: of the effect's
// factors, the one nearest (on a log scale) to a buffer pixel per screen pixel. The render after
// the hand stops is at the chosen resolution.
function liveScale() {
    const z = preview.view.z * (window.devicePixelRatio || 1);
    let f = preview.scale;
    while (f < 16 && z * f * 2 <= Math.SQRT2) f *= 2;
    return f;
}

// After a change, first a picture at the viewer's resolution when that is coarser than the
// chosen one (it comes sooner), then the chosen one; busy until both are in.
async function renderRefined() {
    const coarse = liveScale();
    const view = visibleView();
    if (coarse === preview.scale && !view) return render();
    rendering++;
    try {
        await render(undefined, coarse, { view });
        await render();
    } finally {
        rendering--;
        setBusy();
    }
}

// The part of the layer's plane the viewport shows, in layer pixels at full resolution; null
// when the whole output is in view anyway.
function visibleView() {
    const f = preview.frame;
    if (!f || preview.zoom === 'fit') return null;
    const vp = viewportSize();
    const { x, y, z } = preview.view;
    const margin = 1 / z;
    const left = Math.floor(-x / z - margin), top = Math.floor(-y / z - margin);
    const view = {
        x: left, y: top,
        width: Math.ceil(vp.w / z + 2 * margin) + 1, height: Math.ceil(vp.h / z + 2 * margin) + 1,
    };
    const b = bounds(f);
    const covers = view.x <= b.x && view.y <= b.y && view.x + view.width >= b.x + b.w &&
        view.y + view.height >= b.y + b.h;
    return covers ? null : view;
}

// The pixels of an answer whose runs of one pixel were told once (see the server's runsBody);
// a malformed one comes out short, which the caller refuses.
function unrun(buffer, length) {
    const src = new Uint32Array(buffer);
    const out = new Uint32Array(length / 4);
    let i = 0, o = 0;
    while (i < src.length && o <= out.length) {
        const w = src[i++];
        const n = w & 0x7fffffff;
        if (o + n > out.length) break;
        if (w & 0x80000000) out.fill(src[i++], o, o + n);
        else {
            out.set(src.subarray(i, i + n), o);
            i += n;
        }
        o += n;
    }
    return new Uint8Array(out.buffer, 0, o * 4);
}

// Raw pixels drawn as they come: no image to encode on the server or decode here. A part of the
// output goes at its place in a canvas of the whole output, whose other pixels stay as they were
// until the next whole picture.
function drawPixels(canvas, bytes, width, height, area = { x: 0, y: 0, width, height }, scale = 0, clear = false) {
    if (canvas.width !== width || canvas.height !== height || canvas.scale !== scale) {
        canvas.width = width;
        canvas.height = height;
        canvas.scale = scale;
    } else if (clear) {
        canvas.getContext('2d').clearRect(0, 0, width, height);
    }
    if (area.width > 0 && area.height > 0) {
        const shown = displayed(bytes);
        const image = new ImageData(new Uint8ClampedArray(shown.buffer, shown.byteOffset, shown.length), area.width, area.height);
        canvas.getContext('2d').putImageData(image, area.x, area.y);
    }
    canvas.pixels = bytes; // exact bytes of the area; the canvas keeps them premultiplied
    canvas.area = area;
}

// ---------------------------------------------------------------------------------------------
// The display: one channel as grey, exposure and gamma. Only what is drawn changes; the
// pixels kept, probed and exported are the render's own.

const display = { channel: 'rgba', exposure: 0, gamma: 1 };
const toLinear = (v) => { const c = v / 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
const toSrgb = (l) => (l <= 0.0031308 ? l * 12.92 : 1.055 * l ** (1 / 2.4) - 0.055);

// Each 8-bit sRGB value through exposure (f-stops, in linear light) and gamma.
function displayTable() {
    const lut = new Uint8Array(256);
    const gain = 2 ** display.exposure;
    for (let v = 0; v < 256; v++) {
        const l = Math.min(1, toLinear(v) * gain) ** (1 / display.gamma);
        lut[v] = Math.round(clamp(toSrgb(l), 0, 1) * 255);
    }
    return lut;
}

function displayed(bytes) {
    const { channel, exposure, gamma } = display;
    if (channel === 'rgba' && exposure === 0 && gamma === 1) return bytes;
    const lut = displayTable();
    const out = new Uint8Array(bytes.length);
    const pick = { r: 0, g: 1, b: 2, a: 3 }[channel];
    for (let i = 0; i < bytes.length; i += 4) {
        if (pick === undefined) {
            out[i] = lut[bytes[i]];
            out[i + 1] = lut[bytes[i + 1]];
            out[i + 2] = lut[bytes[i + 2]];
            out[i + 3] = bytes[i + 3];
        } else {
            const v = pick === 3 ? bytes[i + 3] : lut[bytes[i + pick]];
            out[i] = out[i + 1] = out[i + 2] = v;
            out[i + 3] = 255;
        }
    }
    return out;
}

function redrawDisplay() {
    for (const canvas of [$('#frame'), $('#source')]) {
        if (canvas.pixels && canvas.area) drawPixels(canvas, canvas.pixels, canvas.width, canvas.height, canvas.area, canvas.scale);
    }
    const names = { rgba: 'RGBA', r: 'Red', g: 'Green', b: 'Blue', a: 'Alpha' };
    $('#channel').value = display.channel;
    document.body.dataset.channel = display.channel;
    $('#exposure-value').textContent = `${display.exposure > 0 ? '+' : ''}${display.exposure.toFixed(1)}`;
    $('#gamma-value').textContent = display.gamma.toFixed(2);
    $('#display-note').textContent = display.channel === 'rgba' ? '' : `${names[display.channel]} channel as grey`;
}

// R, G, B and A show that channel; the same key again goes back to all of them.
function toggleChannel(c) {
    display.channel = display.channel === c ? 'rgba' : c;
    redrawDisplay();
}

// ---------------------------------------------------------------------------------------------
// The probe: under the pointer, the output and layer pixel and the render's values there.

function probeAt(clientX, clientY) {
    const f = preview.frame;
    const box = $('#probe');
    if (!f || !preview.fromScreen) return;
    const r = $('#stage').getBoundingClientRect();
    const [lx, ly] = preview.fromScreen(clientX - r.left, clientY - r.top);
    const ox = Math.floor(lx / f.scale) + f.originX, oy = Math.floor(ly / f.scale) + f.originY;
    const c = $('#frame');
    const a = c.area;
    const inside = a && ox >= a.x && oy >= a.y && ox < a.x + a.width && oy < a.y + a.height;
    let values = 'outside the output';
    if (inside) {
        const i = ((oy - a.y) * a.width + (ox - a.x)) * 4;
        const px = Array.from(c.pixels.subarray(i, i + 4));
        const lin = px.slice(0, 3).map((v) => toLinear(v).toFixed(4));
        values = `R ${px[0]} G ${px[1]} B ${px[2]} A ${px[3]} · linear ${lin.join(' ')} ${(px[3] / 255).toFixed(4)}`;
        box.dataset.rgba = px.join(',');
    } else {
        delete box.dataset.rgba;
    }
    box.dataset.output = `${ox},${oy}`;
    box.dataset.layer = `${Math.floor(lx)},${Math.floor(ly)}`;
    box.textContent = `output ${ox}, ${oy} · layer ${Math.floor(lx)}, ${Math.floor(ly)} · ${values}`;
}

async function render(values, scale = preview.scale, { view = null, retried = false, onArrive = null, atFrame = null } = {}) {
    const my = ++seq;
    const body = { seq: my - counter.base, epoch: counter.epoch, scale, format: 'rgba-runs' };
    if (atFrame !== null) body.frame = atFrame;
    if (values) body.values = values;
    const asked = regionView(view);
    if (asked) body.view = asked;
    rendering++;
    setBusy();
    try {
        let res;
        try {
            res = await postForBytes('/api/render', body, onArrive);
        } catch (e) {
            showRenderError(String(e));
            return;
        }
        if (res.status === 409) {
            // Stale: a newer render took its place, or the session counts ahead of this page
            // (its counter ran out, or another client used it); then the page's newest render
            // goes again in the epoch the server names.
            const next = (await res.json().catch(() => ({}))).next;
            if (next && next.epoch > counter.epoch && my === seq && !retried) {
                counter.epoch = next.epoch;
                counter.base = seq;
                await render(values, scale, { view, retried: true, atFrame });
            }
            return;
        }
        if (!res.ok) {
            if (my >= preview.shownSeq) showRenderError(await errorText(res));
            return;
        }
        onArrive?.();
        const h = (name) => Number(res.headers.get(name));
        const areaBytes = h('X-Area-Width') * h('X-Area-Height') * 4;
        const bytes = res.headers.get('X-Encoding') === 'runs' ? unrun(res.buffer, areaBytes) : new Uint8Array(res.buffer);
        if (my < preview.shownSeq) return;
        preview.shownSeq = my;
        const frame = {
            seq: my,
            scale: h('X-Scale'),
            width: h('X-Output-Width'),
            height: h('X-Output-Height'),
            originX: h('X-Origin-X'),
            originY: h('X-Origin-Y'),
            layerWidth: h('X-Layer-Width'),
            layerHeight: h('X-Layer-Height'),
            area: { x: h('X-Area-X'), y: h('X-Area-Y'), width: h('X-Area-Width'), height: h('X-Area-Height') },
            cutOff: res.headers.has('X-Cut-Off') ? res.headers.get('X-Cut-Off') === '1' : preview.frame?.cutOff ?? false,
        };
        frame.whole = frame.area.width === frame.width && frame.area.height === frame.height;
        frame.frame = res.headers.has('X-Frame') ? h('X-Frame') : null;
        if (bytes.length !== frame.area.width * frame.area.height * 4) {
            showRenderError(`the render came incomplete: ${bytes.length} bytes`);
            return;
        }
        // A picture after a change is all there is: a region's leaves nothing else on show.
        drawPixels($('#frame'), bytes, frame.width, frame.height, frame.area, frame.scale, !view && !frame.whole);
        showRenderError(null);
        showFrame(frame);
        if (frame.whole && !view) keepFrame(frame, bytes);
        document.body.dataset.renderSeq = String(my);
    } finally {
        rendering--;
        setBusy();
    }
}

function showRenderError(text) {
    const e = $('#render-error');
    e.textContent = text ?? '';
    e.hidden = !text;
}

function showFrame(frame) {
    preview.frame = frame;
    $('#cutoff-warning').hidden = !frame.cutOff;
    document.body.dataset.cutOff = frame.cutOff;
    const names = { 1: 'Full', 2: 'Half', 4: 'Quarter' };
    $('#info').textContent =
        `Output ${frame.width} × ${frame.height} px at ${names[frame.scale] ?? frame.scale}` +
        ` resolution · layer ${preview.layer.width} × ${preview.layer.height} px at` +
        ` (${frame.originX}, ${frame.originY}) in the output`;
    layout();
}

// The buffer and the layer box together, in layer pixels at full resolution.
function bounds(f) {
    const s = f.scale;
    const bx = -f.originX * s, by = -f.originY * s;
    const minX = Math.min(0, bx), minY = Math.min(0, by);
    const maxX = Math.max(bx + f.width * s, f.layerWidth * s);
    const maxY = Math.max(by + f.height * s, f.layerHeight * s);
    return { x: minX, y: minY, w: maxX - minX, h: maxY - minY };
}

function viewportSize() {
    const vp = $('#viewport');
    return { w: vp.clientWidth, h: vp.clientHeight };
}

// The view that shows the bounds at zoom z, centred in the viewport (side by side: the source
// and the output together).
function centred(b, z) {
    const vp = viewportSize();
    const extra = compare.mode === 'side' ? (b.w * z + 16) / 2 : 0;
    return { x: (vp.w - b.w * z) / 2 - b.x * z + extra, y: (vp.h - b.h * z) / 2 - b.y * z, z };
}

function fitZoom(b) {
    const vp = viewportSize();
    if (compare.mode === 'side') {
        return clamp(Math.min((vp.w - 3 * PAD) / (2 * b.w), (vp.h - 2 * PAD) / b.h), MIN_ZOOM, MAX_ZOOM);
    }
    return clamp(Math.min((vp.w - 2 * PAD) / b.w, (vp.h - 2 * PAD) / b.h), MIN_ZOOM, MAX_ZOOM);
}

function place(node, x, y, w, h) {
    node.style.left = `${x}px`;
    node.style.top = `${y}px`;
    if (w !== undefined) {
        node.style.width = `${w}px`;
        node.style.height = `${h}px`;
    }
}

function layout() {
    const f = preview.frame;
    if (!f) return;
    const b = bounds(f);
    if (preview.zoom === 'fit') preview.view = centred(b, fitZoom(b));
    const { x: vx, y: vy, z } = preview.view;
    const s = f.scale;
    const stage = $('#stage');
    place(stage, vx + b.x * z - PAD, vy + b.y * z - PAD, b.w * z + 2 * PAD, b.h * z + 2 * PAD);
    // Stage coordinates of a point in layer pixels at full resolution.
    const sx = (lx) => (lx - b.x) * z + PAD;
    const sy = (ly) => (ly - b.y) * z + PAD;
    place($('#buffer'), sx(-f.originX * s), sy(-f.originY * s), f.width * s * z, f.height * s * z);
    place($('#buffer-box'), sx(-f.originX * s), sy(-f.originY * s), f.width * s * z, f.height * s * z);
    place($('#layer-box'), sx(0), sy(0), f.layerWidth * s * z, f.layerHeight * s * z);
    if (source.frame) {
        const g = source.frame;
        // Side by side: the source to the left of the output, a gap between.
        const shift = compare.mode === 'side' ? -(b.w + 16 / z) : 0;
        place($('#source'), sx(shift), sy(0), g.width * g.scale * z, g.height * g.scale * z);
        const wipeX = sx(b.x + b.w * compare.wipe) - sx(0);
        $('#source').style.clipPath = compare.mode === 'wipe'
            ? `inset(0 calc(100% - ${Math.max(0, wipeX)}px) 0 0)` : '';
        place($('#wipe-line'), sx(b.x + b.w * compare.wipe), sy(b.y), 1, b.h * z);
    }
    $('#wipe-line').hidden = compare.mode !== 'wipe';
    showRegion(sx, sy, z);
    preview.toScreen = (lx, ly) => [sx(lx), sy(ly)];
    drawLightPath();
    preview.fromScreen = (px, py) => [(px - PAD) / z + b.x, (py - PAD) / z + b.y];
    $('#zoom-level').textContent = `${shortNumber(Math.round(z * 1000) / 10)} %`;
    $('#zoom-fit').setAttribute('aria-pressed', String(preview.zoom === 'fit'));
    $('#zoom-100').setAttribute('aria-pressed', String(preview.zoom === 1));
    placeLight();
}

function setZoom(mode) {
    const f = preview.frame;
    preview.zoom = mode;
    if (mode !== 'fit' && f) preview.view = centred(bounds(f), mode);
    layout();
}

// Zooms to z keeping the layer point under (px, py), viewport pixels, where it is.
function zoomAt(px, py, z) {
    if (!preview.frame) return;
    z = clamp(z, MIN_ZOOM, MAX_ZOOM);
    const v = preview.view;
    const lx = (px - v.x) / v.z, ly = (py - v.y) / v.z;
    preview.view = { x: px - lx * z, y: py - ly * z, z };
    preview.zoom = z;
    layout();
}

function zoomStep(direction) {
    const z = preview.view.z;
    const next = direction > 0 ? ZOOM_STEPS.find((s) => s > z * 1.001) ?? MAX_ZOOM
        : [...ZOOM_STEPS].reverse().find((s) => s < z / 1.001) ?? MIN_ZOOM;
    const vp = viewportSize();
    zoomAt(vp.w / 2, vp.h / 2, next);
}

function panBy(dx, dy) {
    const v = preview.view;
    preview.view = { x: v.x + dx, y: v.y + dy, z: v.z };
    preview.zoom = v.z;
    layout();
}

function placeLight(pos) {
    const handle = $('#light-handle');
    const p = param(preview.lightIndex);
    if (!p || !preview.toScreen) {
        handle.hidden = true;
        return;
    }
    const v = pos ?? preview.lightLive ?? p.value;
    const [x, y] = preview.toScreen(v.x, v.y);
    handle.hidden = false;
    handle.classList.toggle('disabled', p.disabled);
    place(handle, x, y);
    handle.setAttribute('aria-valuetext', `${v.x.toFixed(1)}, ${v.y.toFixed(1)}`);
}

async function commitLight(value) {
    preview.lightLive = value;
    await commit([{ index: preview.lightIndex, value }]);
    if (preview.lightLive === value) preview.lightLive = null;
    placeLight();
}

let spaceHeld = false;

function setupDrag() {
    const handle = $('#light-handle');
    const stage = $('#stage');
    let dragging = false;
    const pointAt = (ev) => {
        const r = stage.getBoundingClientRect();
        const [x, y] = preview.fromScreen(ev.clientX - r.left, ev.clientY - r.top);
        return { x: Math.round(x * 100) / 100, y: Math.round(y * 100) / 100 };
    };
    handle.addEventListener('pointerdown', (ev) => {
        const p = param(preview.lightIndex);
        if (ev.button !== 0 || spaceHeld) return; // the viewer pans
        if (!p || p.disabled || !preview.fromScreen) return;
        dragging = true;
        handle.setPointerCapture(ev.pointerId);
        handle.classList.add('dragging');
        handle.focus();
        ev.preventDefault();
        ev.stopPropagation();
    });
    handle.addEventListener('pointermove', (ev) => {
        if (!dragging) return;
        preview.lightLive = pointAt(ev);
        placeLight();
        liveRender([{ index: preview.lightIndex, value: preview.lightLive }]);
    });
    const end = async (ev) => {
        if (!dragging) return;
        dragging = false;
        handle.classList.remove('dragging');
        await commitLight(pointAt(ev));
    };
    handle.addEventListener('pointerup', end);
    handle.addEventListener('pointercancel', end);

    const arrows = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    handle.addEventListener('keydown', (ev) => {
        const d = arrows[ev.key];
        const p = param(preview.lightIndex);
        if (!d || !p || p.disabled || ev.ctrlKey || ev.metaKey || ev.altKey) return;
        ev.preventDefault();
        const step = ev.shiftKey ? 10 : 1;
        const from = preview.lightLive ?? p.value;
        preview.lightLive = { x: from.x + d[0] * step, y: from.y + d[1] * step };
        placeLight();
        liveRender([{ index: preview.lightIndex, value: preview.lightLive }]);
    });
    // A run of presses (a key held down repeats) is one step of the history.
    handle.addEventListener('keyup', (ev) => {
        if (!arrows[ev.key] || !preview.lightLive || dragging) return;
        commitLight(preview.lightLive);
    });
}

function setupViewer() {
    const vp = $('#viewport');
    vp.addEventListener('wheel', (ev) => {
        if (!preview.frame) return;
        ev.preventDefault();
        const unit = ev.deltaMode === 1 ? 16 : ev.deltaMode === 2 ? vp.clientHeight : 1;
        // A pinch arrives as a wheel with Ctrl, in much smaller steps.
        const rate = ev.ctrlKey ? 0.01 : 0.002;
        const r = vp.getBoundingClientRect();
        zoomAt(ev.clientX - r.left, ev.clientY - r.top, preview.view.z * Math.exp(-ev.deltaY * unit * rate));
    }, { passive: false });

    let pan = null;
    vp.addEventListener('pointerdown', (ev) => {
        if (!(ev.button === 1 || (ev.button === 0 && spaceHeld))) return;
        ev.preventDefault();
        vp.focus({ preventScroll: true });
        pan = { id: ev.pointerId, x: ev.clientX, y: ev.clientY };
        vp.setPointerCapture(ev.pointerId);
        vp.classList.add('panning');
    });
    vp.addEventListener('pointermove', (ev) => {
        if (!pan || ev.pointerId !== pan.id) return;
        panBy(ev.clientX - pan.x, ev.clientY - pan.y);
        pan.x = ev.clientX;
        pan.y = ev.clientY;
    });
    const stop = (ev) => {
        if (!pan || ev.pointerId !== pan.id) return;
        pan = null;
        vp.classList.remove('panning');
    };
    vp.addEventListener('pointerup', stop);
    vp.addEventListener('pointercancel', stop);
    // No autoscroll or paste from the middle button.
    vp.addEventListener('mousedown', (ev) => { if (ev.button === 1) ev.preventDefault(); });
    vp.addEventListener('auxclick', (ev) => { if (ev.button === 1) ev.preventDefault(); });
    vp.addEventListener('pointerdown', (ev) => {
        if (ev.button === 0 && !spaceHeld && ev.target !== $('#light-handle')) vp.focus({ preventScroll: true });
    });
}

// Keys typed into a field or a list belong to it.
function typing(t) {
    return t instanceof HTMLElement && (t.isContentEditable || t.tagName === 'TEXTAREA' ||
        t.tagName === 'SELECT' || (t.tagName === 'INPUT' && !['range', 'checkbox', 'color'].includes(t.type)));
}

function setupKeys() {
    window.addEventListener('keydown', (ev) => {
        const t = ev.target;
        if ((ev.ctrlKey || ev.metaKey) && !ev.altKey) {
            const k = ev.key.toLowerCase();
            if (k !== 'z' && k !== 'y') return;
            // A field with an edit not yet sent keeps its own undo.
            if (t instanceof HTMLInputElement && typing(t) && t.value !== (t.dataset.shown ?? t.value)) return;
            if (t instanceof HTMLTextAreaElement) return;
            ev.preventDefault();
            if (k === 'y' || ev.shiftKey) redo();
            else undo();
            return;
        }
        if (ev.altKey || ev.ctrlKey || ev.metaKey || typing(t)) return;
        if (ev.key === ' ') {
            // Space is a button's or a box's own key; elsewhere it holds the viewer for panning.
            if (t instanceof HTMLElement && t.closest('button, input, select, summary, a, label')) return;
            ev.preventDefault();
            spaceHeld = true;
            $('#viewport').classList.add('pan-ready');
            return;
        }
        const action = {
            f: () => setZoom('fit'), F: () => setZoom('fit'), 0: () => setZoom('fit'),
            1: () => setZoom(1),
            '+': () => zoomStep(1), '=': () => zoomStep(1),
            '-': () => zoomStep(-1), _: () => zoomStep(-1),
            b: () => toggleChannel('b'), B: () => setBypass(!preview.bypass),
            r: () => toggleChannel('r'), g: () => toggleChannel('g'), a: () => toggleChannel('a'),
            c: () => toggleChannel('rgba'),
            k: () => (timeline.playing ? stopPlaying() : play()),
            ',': () => stepFrame(-1), '.': () => stepFrame(1),
            w: () => setCompare(compare.mode === 'wipe' ? 'off' : 'wipe'),
            s: () => setCompare(compare.mode === 'side' ? 'off' : 'side'),
            '?': () => showKeys(),
            Escape: () => hideKeys(),
        }[ev.key];
        if (!action) return;
        ev.preventDefault();
        action();
    });
    const release = () => {
        spaceHeld = false;
        $('#viewport').classList.remove('pan-ready');
    };
    window.addEventListener('keyup', (ev) => {
        if (ev.key === ' ' && spaceHeld) {
            ev.preventDefault();
            release();
        }
    });
    window.addEventListener('blur', release);
}

// ---------------------------------------------------------------------------------------------
// Before and after: the session's own layer, at the chosen resolution, from the server.

const source = {
    shown: null, // [layer version, scale] of the pixels on #source
    frame: null,
};
let layerVersion = 0;

async function loadSource() {
    const want = [layerVersion, preview.scale];
    const res = await fetch(`/api/source?session=${encodeURIComponent(preview.session ?? '')}&scale=${want[1]}`);
    if (!res.ok) throw new Error(await errorText(res));
    const h = (name) => Number(res.headers.get(name));
    const frame = { width: h('X-Output-Width'), height: h('X-Output-Height'), scale: h('X-Scale') };
    const bytes = new Uint8Array(await res.arrayBuffer());
    if (bytes.length !== frame.width * frame.height * 4) throw new Error(`incomplete: ${bytes.length} bytes`);
    drawPixels($('#source'), bytes, frame.width, frame.height);
    source.frame = frame;
    source.shown = want;
}

const sourceCurrent = () => same(source.shown, [layerVersion, preview.scale]);

async function setBypass(on) {
    preview.bypass = on;
    $('#bypass').setAttribute('aria-pressed', String(on));
    $('#bypass').textContent = on ? 'After' : 'Before';
    document.body.dataset.bypass = String(on);
    document.body.dataset.sourceShown = 'false';
    if (on && !sourceCurrent()) {
        try {
            await loadSource();
        } catch (e) {
            showRenderError(`the source layer could not be shown: ${e.message}`);
        }
    }
    if (preview.bypass !== on) return; // toggled again meanwhile
    const showSource = on && sourceCurrent();
    $('#source').hidden = !showSource && (compare.mode === 'off' || !sourceCurrent());
    $('#buffer').hidden = showSource && compare.mode === 'off';
    layout();
    document.body.dataset.sourceShown = String(showSource);
}

// ---------------------------------------------------------------------------------------------
// A sequence on the timeline: frames to scrub and play, keys per parameter at the current frame
// (kept and interpolated by the server as render does), the light's path over the picture.
// Played frames are kept in a cache of bounded size, for as long as nothing else changes.

const timeline = {
    state: null,     // the server's: frames, rate, frame, keys
    chosen: 0,       // the parameter whose keys the timeline shows: the last one keyed or changed
    playing: false,
    cache: new Map(), // frame -> { frame geometry, bytes }, in the order kept
    cacheKey: '',
    cacheBytes: 0,
};
const CACHE_BYTES = 512 * 1024 * 1024;

const frames = () => timeline.state?.frames ?? [];

function showTimeline(t) {
    timeline.state = t;
    preview.currentFrame = t.frame;
    const list = t.frames;
    $('#timeline').hidden = list.length < 2;
    document.body.dataset.frame = String(t.frame);
    const slider = $('#frame-slider');
    slider.max = String(Math.max(0, list.length - 1));
    if (!timeline.playing) slider.value = String(Math.max(0, list.indexOf(t.frame)));
    $('#frame-number').textContent = list.length ? `frame ${t.frame} (${list[0]}–${list[list.length - 1]})` : '';
    for (const [index, c] of controls) {
        const b = c.row.querySelector('.key');
        if (!b) continue;
        const keys = t.keys[index]?.frames ?? [];
        b.hidden = list.length < 2;
        b.setAttribute('aria-pressed', String(keys.includes(t.frame)));
        b.classList.toggle('keyed', keys.length > 0);
    }
    if (!t.keys[timeline.chosen]) timeline.chosen = Number(Object.keys(t.keys)[0] ?? 0);
    showKeyMarks();
    const key = JSON.stringify([preview.scale, preview.params.map((p) => (t.keys[p.index] ? null : p.value)), t.keys]);
    if (key !== timeline.cacheKey) {
        timeline.cache.clear();
        timeline.cacheBytes = 0;
        timeline.cacheKey = key;
    }
    remember();
    drawLightPath();
}

function showKeyMarks() {
    const box = $('#key-marks');
    box.replaceChildren();
    const list = frames();
    const keys = timeline.state?.keys[timeline.chosen]?.frames ?? [];
    for (const f of keys) {
        const at = list.length > 1 ? list.indexOf(f) / (list.length - 1) : 0;
        const mark = el('div', { class: 'key-mark', title: `key at frame ${f}`, dataset: { frame: f } });
        mark.style.left = `${at * 100}%`;
        mark.addEventListener('pointerdown', (ev) => dragKey(ev, mark, f));
        box.append(mark);
    }
}

// A key dragged along the timeline goes to the frame it is let go at.
function dragKey(ev, mark, from) {
    ev.preventDefault();
    mark.setPointerCapture(ev.pointerId);
    const list = frames();
    const frameAt = (x) => {
        const r = $('#key-marks').getBoundingClientRect();
        return list[Math.round(clamp((x - r.left) / r.width, 0, 1) * (list.length - 1))];
    };
    mark.onpointermove = (e) => { mark.style.left = `${(list.indexOf(frameAt(e.clientX)) / (list.length - 1)) * 100}%`; };
    mark.onpointerup = (e) => {
        mark.onpointermove = mark.onpointerup = null;
        const to = frameAt(e.clientX);
        if (to !== from) editKeys({ index: timeline.chosen, frame: from, action: 'move', to });
        else showKeyMarks();
    };
}

function editKeys(body) {
    return change(async (rendering) => {
        await live.idle();
        const res = await api('POST', '/api/keys', body);
        if (!res.ok) {
            showRenderError(await errorText(res));
            return;
        }
        timeline.chosen = body.index;
        applyState(await res.json());
        rendering();
        await renderRefined();
    });
}

function toggleKey(index) {
    const keyed = timeline.state?.keys[index]?.frames ?? [];
    const frame = timeline.state?.frame ?? 0;
    return editKeys({ index, frame, action: keyed.includes(frame) ? 'remove' : 'set' });
}

function drawLightPath() {
    const line = $('#light-path polyline');
    const path = timeline.state?.keys[preview.lightIndex]?.path;
    if (!path || !preview.toScreen) {
        line.setAttribute('points', '');
        return;
    }
    line.setAttribute('points', path.map(([, x, y]) => preview.toScreen(x, y).join(',')).join(' '));
}

function keepFrame(frame, bytes) {
    if (frame.frame === null || frames().length < 2 || frame.scale !== preview.scale) return;
    const old = timeline.cache.get(frame.frame);
    if (old) timeline.cacheBytes -= old.bytes.length;
    timeline.cache.delete(frame.frame);
    timeline.cache.set(frame.frame, { frame, bytes });
    timeline.cacheBytes += bytes.length;
    for (const [f, v] of timeline.cache) {
        if (timeline.cacheBytes <= CACHE_BYTES) break;
        timeline.cache.delete(f);
        timeline.cacheBytes -= v.bytes.length;
    }
    document.body.dataset.framesKept = String(timeline.cache.size);
}

function showKept(f) {
    const kept = timeline.cache.get(f);
    if (!kept) return false;
    drawPixels($('#frame'), kept.bytes, kept.frame.width, kept.frame.height, kept.frame.area, kept.frame.scale);
    preview.shownSeq = seq; // an older answer still coming in is not shown over it
    showFrame(kept.frame);
    document.body.dataset.shownFrame = String(f);
    return true;
}

// Goes to frame `f`: its values in the controls, its picture (kept, or rendered).
function goToFrame(f) {
    return change(async (rendering) => {
        live.pending = null;
        await live.idle();
        live.before = null; // a scrub is no change of values
        if (!(await applyAnswer(await api('POST', '/api/frame', { frame: f })))) return;
        rendering();
        if (showKept(f)) setBusy();
        else await renderRefined();
    });
}

function stepFrame(d) {
    const list = frames();
    if (list.length < 2 || timeline.playing) return;
    const i = clamp(list.indexOf(timeline.state.frame) + d, 0, list.length - 1);
    goToFrame(list[i]);
}

// Plays from the current frame round and round at the sequence's rate; a frame not yet kept is
// rendered and shown as it comes (the first pass goes as fast as the renders do).
async function play() {
    const list = frames();
    if (list.length < 2 || timeline.playing) return;
    timeline.playing = true;
    $('#play').setAttribute('aria-pressed', 'true');
    $('#play').textContent = 'Stop';
    document.body.dataset.playing = 'true';
    await live.idle();
    await chain;
    const period = 1000 / (timeline.state.rate || 24);
    let i = Math.max(0, list.indexOf(timeline.state.frame));
    let due = performance.now();
    window.playedFrames = 0;
    while (timeline.playing) {
        const f = list[i];
        if (!timeline.cache.has(f)) {
            // Shown as it comes, but never ahead of the sequence's rate.
            await render(undefined, preview.scale, { atFrame: f });
            document.body.dataset.shownFrame = String(f);
            const wait = due - performance.now();
            if (wait > 1) await new Promise((r) => setTimeout(r, wait));
            due = Math.max(due + period, performance.now() - period);
        } else {
            const wait = due - performance.now();
            if (wait > 1) await new Promise((r) => setTimeout(r, wait));
            if (!timeline.playing) break;
            showKept(f);
            due = Math.max(due + period, performance.now() - period);
        }
        window.playedFrames++;
        $('#frame-slider').value = String(i);
        $('#frame-number').textContent = `frame ${f}`;
        i = (i + 1) % list.length;
    }
}

async function stopPlaying() {
    if (!timeline.playing) return;
    timeline.playing = false;
    $('#play').setAttribute('aria-pressed', 'false');
    $('#play').textContent = 'Play';
    document.body.dataset.playing = 'false';
    const shown = Number(document.body.dataset.shownFrame ?? timeline.state.frame);
    await goToFrame(shown);
}

function setupTimeline() {
    $('#play').addEventListener('click', () => (timeline.playing ? stopPlaying() : play()));
    $('#frame-back').addEventListener('click', () => stepFrame(-1));
    $('#frame-next').addEventListener('click', () => stepFrame(1));
    const slider = $('#frame-slider');
    slider.addEventListener('input', () => {
        const f = frames()[Number(slider.value)];
        $('#frame-number').textContent = `frame ${f}`;
        if (!showKept(f)) liveRender([], f);
    });
    slider.addEventListener('change', () => goToFrame(frames()[Number(slider.value)]));
}

// ---------------------------------------------------------------------------------------------
// Compare with the source: a wipe (the source left of the line, the result right of it) or side
// by side.

const compare = { mode: 'off', wipe: 0.5 };

async function setCompare(mode) {
    compare.mode = mode;
    document.body.dataset.compare = mode;
    $('#compare').value = mode;
    if (mode !== 'off' && !sourceCurrent()) {
        try {
            await loadSource();
        } catch (e) {
            showRenderError(`the source layer could not be shown: ${e.message}`);
        }
    }
    const showSource = preview.bypass || mode !== 'off';
    $('#source').hidden = !showSource || !sourceCurrent();
    $('#buffer').hidden = preview.bypass && mode === 'off';
    layout();
}

// ---------------------------------------------------------------------------------------------
// A region of interest: drawn with Shift + drag on the picture; nothing outside it is rendered.

const region = { rect: null }; // layer pixels at full resolution: {x, y, width, height}

function regionView(view) {
    const r = region.rect;
    if (!r) return view;
    if (!view) return r;
    const x = Math.max(r.x, view.x), y = Math.max(r.y, view.y);
    const right = Math.min(r.x + r.width, view.x + view.width), bottom = Math.min(r.y + r.height, view.y + view.height);
    return { x, y, width: Math.max(1, right - x), height: Math.max(1, bottom - y) };
}

function showRegion(sx, sy, z) {
    const box = $('#region-box');
    const r = region.rect;
    box.hidden = !r;
    if (r) place(box, sx(r.x), sy(r.y), r.width * z, r.height * z);
    $('#region-clear').disabled = !r;
    document.body.dataset.region = r ? `${r.x},${r.y},${r.width},${r.height}` : '';
}

function setRegion(rect) {
    region.rect = rect;
    layout();
    return renderRefined();
}

function setupRegion() {
    const vp = $('#viewport');
    let from = null;
    const at = (ev) => {
        const r = $('#stage').getBoundingClientRect();
        return preview.fromScreen(ev.clientX - r.left, ev.clientY - r.top);
    };
    vp.addEventListener('pointerdown', (ev) => {
        if (ev.button !== 0 || !ev.shiftKey || spaceHeld || !preview.fromScreen) return;
        ev.preventDefault();
        ev.stopPropagation();
        from = at(ev);
        vp.setPointerCapture(ev.pointerId);
    }, true);
    vp.addEventListener('pointermove', (ev) => {
        probeAt(ev.clientX, ev.clientY);
        if (!from) return;
        const to = at(ev);
        region.drawing = rectBetween(from, to);
        const [x, y] = preview.toScreen(region.drawing.x, region.drawing.y);
        const z = preview.view.z;
        $('#region-box').hidden = false;
        place($('#region-box'), x, y, region.drawing.width * z, region.drawing.height * z);
    });
    vp.addEventListener('pointerup', (ev) => {
        if (!from) return;
        const rect = rectBetween(from, at(ev));
        from = null;
        if (rect.width >= 2 && rect.height >= 2) setRegion(rect);
        else layout();
    });
    $('#region-clear').addEventListener('click', () => setRegion(null));
}

function rectBetween(a, b) {
    const x = Math.floor(Math.min(a[0], b[0])), y = Math.floor(Math.min(a[1], b[1]));
    return { x, y, width: Math.ceil(Math.max(a[0], b[0])) - x, height: Math.ceil(Math.max(a[1], b[1])) - y };
}

// ---------------------------------------------------------------------------------------------
// The keys, on ?

function showKeys() {
    const help = $('#help');
    help.open = true;
    help.scrollIntoView({ block: 'nearest' });
    document.body.dataset.keysShown = 'true';
}

function hideKeys() {
    $('#help').open = false;
    document.body.dataset.keysShown = 'false';
}

// ---------------------------------------------------------------------------------------------
// The command line that renders this frame: option names as `obscurandelle render` derives
// them, values in forms it reads back to the same number.

function optionName(p) {
    const text = p.name.trim() === '' ? p.label : p.name;
    let out = '';
    for (const c of text) {
        if (c === ' ' || c === '_' || c === '-') {
            if (out !== '' && !out.endsWith('-')) out += '-';
        } else if (/[0-9A-Za-z]/.test(c) || c.charCodeAt(0) >= 0x80) {
            out += /[A-Z]/.test(c) ? c.toLowerCase() : c;
        }
    }
    return out.replace(/-+$/, '');
}

// A decimal without an exponent, which the command does not read.
function plainNumber(v) {
    const s = String(v);
    if (!/e/i.test(s)) return s;
    return v.toFixed(20).replace(/0+$/, '').replace(/\.$/, '');
}

// Slider values are kept in 16.16 fixed point (rounded half to even), so the shortest decimal
// that lands on the same step reads back as exactly this value.
function fixedPoint(x) {
    const y = x * 65536;
    const r = Math.abs(y % 1) === 0.5 ? 2 * Math.round(y / 2) : Math.round(y);
    return r / 65536;
}

function sliderArg(p) {
    const k = p.percent ? 100 : 1;
    for (let digits = 0; digits <= 12; digits++) {
        const text = (p.value * k).toFixed(digits);
        if (fixedPoint(Number(text) / k) === p.value) return p.percent ? `${text}%` : text;
    }
    return plainNumber(p.value);
}

function shellWord(s) {
    return /^[A-Za-z0-9_./,:%=+@-]+$/.test(s) ? s : `'${s.replace(/'/g, `'\\''`)}'`;
}

function commandLine() {
    const input = preview.input ?? { name: 'INPUT.png', output: 'OUTPUT.png' };
    const args = ['obscurandelle', 'render', input.name, '-o', input.output];
    if (preview.scale !== 1) args.push('--scale', `1/${preview.scale}`);
    const list = frames();
    if (list.length > 1) {
        const contiguous = list.every((f, i) => i === 0 || f === list[i - 1] + 1);
        args.push('--frames', contiguous ? `${list[0]}-${list[list.length - 1]}` : list.join(','));
    }
    for (const p of preview.params) {
        const opt = `--${optionName(p)}`;
        const keyed = timeline.state?.keys[p.index];
        if (keyed) {
            args.push(`${opt}=${keyed.text}`);
            continue;
        }
        // A disabled parameter has no say in the frame, and the command would warn about it.
        if (p.disabled || same(p.value, p.default)) continue;
        if (p.type === 'slider') args.push(opt, sliderArg(p));
        else if (p.type === 'color') args.push(opt, p.value);
        else if (p.type === 'point') args.push(`${opt}=${plainNumber(p.value.x)},${plainNumber(p.value.y)}`);
        else if (p.type === 'popup') args.push(opt, optionName({ name: p.choices[p.value - 1], label: '' }));
        else if (p.type === 'checkbox') args.push(p.value ? opt : `${opt}=off`);
    }
    return args.map(shellWord).join(' ');
}

async function copyCommand() {
    const text = commandLine();
    const box = $('#command');
    box.value = text;
    box.hidden = false;
    const status = $('#command-status');
    // An uploaded layer is named by its file's name: the page cannot know where it lies.
    const where = preview.input?.uploaded ? ` (${preview.input.name} was uploaded: give its path)` : '';
    try {
        await navigator.clipboard.writeText(text);
        status.textContent = `Copied to the clipboard${where}`;
    } catch (_) {
        box.focus();
        box.select();
        status.textContent = `Selected: press Ctrl+C to copy${where}`;
    }
}

// ---------------------------------------------------------------------------------------------
// The rest of the panel

async function upload(file) {
    const box = $('#upload-error');
    box.hidden = true;
    const bytes = await file.arrayBuffer();
    await live.idle();
    const res = await api('POST', `/api/layer?name=${encodeURIComponent(file.name)}`, bytes);
    if (!res.ok) {
        box.textContent = `${file.name}: ${await errorText(res)}`;
        box.hidden = false;
        return;
    }
    box.hidden = true;
    layerVersion++;
    preview.inputName = file.name;
    clearMessages();
    // Positions kept for another layer would mean another place on this one.
    history.done = [];
    history.undone = [];
    showHistory();
    applyState(await res.json());
    await render();
    if (preview.bypass) await setBypass(true);
}

function setBackground() {
    const choice = $('#background').value;
    document.body.dataset.background = choice;
    document.body.style.setProperty('--image-bg', $('#background-color').value);
}

function setupDisplay() {
    $('#channel').addEventListener('change', (ev) => {
        display.channel = ev.target.value;
        redrawDisplay();
    });
    $('#exposure').addEventListener('input', (ev) => {
        display.exposure = Number(ev.target.value);
        redrawDisplay();
    });
    $('#gamma').addEventListener('input', (ev) => {
        display.gamma = Number(ev.target.value);
        redrawDisplay();
    });
    $('#display-reset').addEventListener('click', () => {
        Object.assign(display, { channel: 'rgba', exposure: 0, gamma: 1 });
        $('#exposure').value = '0';
        $('#gamma').value = '1';
        redrawDisplay();
    });
    $('#compare').addEventListener('change', (ev) => setCompare(ev.target.value));
    $('#wipe').addEventListener('input', (ev) => {
        compare.wipe = Number(ev.target.value) / 100;
        layout();
    });
    redrawDisplay();
}

// ---------------------------------------------------------------------------------------------
// A reload finds its session again: the server keeps the values and the layer, the tab keeps
// the session's name, the history and the view in its session storage.

const kept = 'obscurandelle-preview';

function remember() {
    if (!preview.session) return;
    try {
        sessionStorage.setItem(kept, JSON.stringify({
            session: preview.session, history, scale: preview.scale, frame: preview.currentFrame ?? null,
        }));
    } catch (_) { /* storage full or refused: a reload starts afresh */ }
}

async function resume() {
    let saved = null;
    try {
        saved = JSON.parse(sessionStorage.getItem(kept) ?? 'null');
    } catch (_) { /* unreadable: start afresh */ }
    if (!saved?.session) return null;
    const res = await fetch(`/api/params?session=${encodeURIComponent(saved.session)}`);
    if (!res.ok) return null; // closed meanwhile, or a server started since
    history.done = saved.history?.done ?? [];
    history.undone = saved.history?.undone ?? [];
    if ([1, 2, 4].includes(saved.scale)) {
        preview.scale = saved.scale;
        $('#resolution').value = String(saved.scale);
    }
    document.body.dataset.resumed = 'true';
    return res.json();
}

async function savePreset() {
    const res = await api('GET', '/api/preset');
    if (!res.ok) {
        showRenderError(await errorText(res));
        return;
    }
    const a = el('a', { href: URL.createObjectURL(await res.blob()), download: `${preview.input?.name.replace(/^.*\//, '').replace(/\.[^.]*$/, '') ?? 'layer'}.preset.json` });
    document.body.append(a);
    a.click();
    a.remove();
}

function loadPreset(file) {
    const before = snapshot();
    return change(async (rendering) => {
        await live.idle();
        const text = await file.text();
        const res = await fetch(`/api/preset?session=${encodeURIComponent(preview.session)}`, {
            method: 'POST', body: text, headers: { 'Content-Type': 'application/json' },
        });
        const box = $('#preset-error');
        box.hidden = res.ok;
        if (!res.ok) {
            box.textContent = `${file.name}: ${await errorText(res)}`;
            return;
        }
        clearMessages();
        applyState(await res.json());
        record(before);
        rendering();
        await renderRefined();
    });
}

async function start() {
    let state = await resume();
    if (!state) {
        const res = await fetch('/api/session', { method: 'POST' });
        if (!res.ok) {
            showRenderError(await errorText(res));
            return;
        }
        state = await res.json();
    }
    applyState(state);
    showHistory();
    $('#export').href = `/api/export?session=${encodeURIComponent(preview.session)}`;
    $('#save-preset').addEventListener('click', savePreset);
    $('#load-preset').addEventListener('change', async (ev) => {
        const file = ev.target.files[0];
        ev.target.value = '';
        if (file) await loadPreset(file);
    });

    $('#resolution').addEventListener('change', (ev) => {
        preview.scale = Number(ev.target.value);
        remember();
        render().then(() => { if (preview.bypass) setBypass(true); });
    });
    $('#zoom-fit').addEventListener('click', () => setZoom('fit'));
    $('#zoom-100').addEventListener('click', () => setZoom(1));
    $('#undo').addEventListener('click', () => undo());
    $('#redo').addEventListener('click', () => redo());
    $('#reset-all').addEventListener('click', () => resetAll());
    $('#bypass').addEventListener('click', () => setBypass(!preview.bypass));
    $('#background').addEventListener('change', setBackground);
    $('#background-color').addEventListener('input', () => {
        $('#background').value = 'custom';
        setBackground();
    });
    $('#copy-command').addEventListener('click', copyCommand);
    $('#upload').addEventListener('change', async (ev) => {
        const file = ev.target.files[0];
        ev.target.value = '';
        if (file) await upload(file);
    });
    window.addEventListener('resize', () => layout());
    setupDrag();
    setupViewer();
    setupKeys();
    setupRegion();
    setupDisplay();
    setupTimeline();

    fetch('/api/about').then(async (r) => {
        if (!r.ok) return;
        const about = await r.json();
        $('#about').textContent = about.text;
        $('#effect-name').textContent = `${about.name} preview`;
        document.title = `${about.name} preview`;
    });
    await render();
    if (document.body.dataset.sessionLost !== 'true') $('#status').textContent = 'Ready';
    document.body.dataset.ready = 'true';
}

start();
