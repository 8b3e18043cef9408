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
    frame: null,          // geometry of the frame on screen (see showFrame)
    shownSeq: -1,
    lightIndex: 0,        // the point parameter that the handle on the image drives
};
window.preview = preview;

const $ = (sel) => document.querySelector(sel);
const controls = new Map(); // index -> { row, update(param), error(text) }
let seq = 0;
let frameUrl = null;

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

async function api(method, path, body) {
    const url = `${path}?session=${encodeURIComponent(preview.session ?? '')}`;
    const init = { method };
    if (body instanceof ArrayBuffer) {
        init.body = body;
        init.headers = { 'Content-Type': 'application/octet-stream' };
    } else if (body !== undefined) {
        init.body = JSON.stringify(body);
        init.headers = { 'Content-Type': 'application/json' };
    }
    return fetch(url, init);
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

// ---------------------------------------------------------------------------------------------
// Controls

function sliderControl(p, body) {
    const k = p.percent ? 100 : 1;
    const step = Math.pow(10, -p.precision);
    const range = el('input', {
        type: 'range', min: p.sliderMin * k, max: p.sliderMax * k, step,
        'aria-label': p.name,
    });
    const number = el('input', {
        type: 'number', min: p.validMin * k, max: p.validMax * k, step,
        'aria-label': `${p.name} value`,
    });
    body.append(range, number);
    if (p.percent) body.append(el('span', { class: 'unit', text: '%' }));
    range.addEventListener('input', () => {
        number.value = Number(range.value).toFixed(p.precision);
    });
    range.addEventListener('change', () => sendValue(p.index, Number(range.value) / k));
    number.addEventListener('change', () => {
        const v = number.value.trim() === '' ? NaN : Number(number.value);
        sendValue(p.index, Number.isFinite(v) ? v / k : number.value);
    });
    return (q) => {
        const shown = q.value * k;
        range.value = shown;
        number.value = shown.toFixed(q.precision);
        range.disabled = number.disabled = q.disabled;
    };
}

function colorControl(p, body) {
    const input = el('input', { type: 'color', 'aria-label': p.name });
    body.append(input);
    input.addEventListener('change', () => sendValue(p.index, input.value));
    return (q) => {
        input.value = q.value;
        input.disabled = q.disabled;
    };
}

function popupControl(p, body) {
    const select = el('select', { 'aria-label': p.name });
    p.choices.forEach((c, i) => select.append(el('option', { value: i + 1, text: c })));
    body.append(select);
    select.addEventListener('change', () => sendValue(p.index, Number(select.value)));
    return (q) => {
        select.value = String(q.value);
        select.disabled = q.disabled;
    };
}

function checkboxControl(p, body) {
    const box = el('input', { type: 'checkbox' });
    body.append(el('label', { class: 'check' }, box, ` ${p.label}`));
    box.addEventListener('change', () => sendValue(p.index, box.checked));
    return (q) => {
        box.checked = q.value;
        box.disabled = q.disabled;
    };
}

function pointControl(p, body) {
    const x = el('input', { type: 'number', step: 'any', 'aria-label': `${p.name} X` });
    const y = el('input', { type: 'number', step: 'any', 'aria-label': `${p.name} Y` });
    body.append('X', x, 'Y', y);
    const send = () => sendValue(p.index, { x: Number(x.value), y: Number(y.value) });
    x.addEventListener('change', send);
    y.addEventListener('change', send);
    return (q) => {
        x.value = Number(q.value.x.toFixed(2));
        y.value = Number(q.value.y.toFixed(2));
        x.disabled = y.disabled = q.disabled;
    };
}

const kinds = {
    slider: sliderControl, color: colorControl, popup: popupControl,
    checkbox: checkboxControl, point: pointControl,
};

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
        err.hidden = true;
        if (p.startCollapsed) {
            const details = el('details', {}, el('summary', { class: 'name', text: p.name }));
            details.append(el('div', { class: 'nested' }, el('span'), body));
            row.append(details);
        } else {
            row.append(el('span', { class: 'name', text: displayName(p) }), body);
        }
        row.append(err);
        const update = make(p, body);
        controls.set(p.index, {
            row,
            update: (q) => {
                update(q);
                row.classList.toggle('disabled', q.disabled);
                row.dataset.disabled = q.disabled;
            },
            error: (text) => {
                err.textContent = text ?? '';
                err.hidden = !text;
            },
        });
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
    if (rebuild) buildControls();
    for (const p of state.params) controls.get(p.index)?.update(p);
    placeLight();
}

function param(index) {
    return preview.params.find((p) => p.index === index);
}

async function refreshState() {
    const res = await api('GET', '/api/params');
    if (res.ok) applyState(await res.json());
}

async function sendValue(index, value) {
    const c = controls.get(index);
    const res = await api('POST', '/api/params', { values: [{ index, value }] });
    if (!res.ok) {
        c?.error(await errorText(res));
        await refreshState(); // back to the value the server keeps
        return;
    }
    c?.error(null);
    applyState(await res.json());
    render();
}

// ---------------------------------------------------------------------------------------------
// Viewer

const PAD = 24; // screen pixels of room around the boxes, so the outlines and handle show

async function render(values) {
    const my = ++seq;
    const body = { seq: my, scale: preview.scale };
    if (values) body.values = values;
    document.body.dataset.busy = 'true';
    let res;
    try {
        res = await api('POST', '/api/render', body);
    } catch (e) {
        showRenderError(String(e));
        return;
    }
    if (res.status === 409) return; // a newer render took its place
    if (!res.ok) {
        if (my >= preview.shownSeq) showRenderError(await errorText(res));
        return;
    }
    const blob = await res.blob();
    if (my < preview.shownSeq) return;
    preview.shownSeq = my;
    const h = (name) => Number(res.headers.get(name));
    const frame = {
        seq: my,
        scale: h('X-Scale'),
        width: h('X-Output-Width'),
        height: h('X-Output-Height'),
        originX: h('X-Origin-X'),
        originY: h('X-Origin-Y'),
        layerWidth: h('X-Layer-Width'),
        layerHeight: h('X-Layer-Height'),
        cutOff: res.headers.get('X-Cut-Off') === '1',
    };
    const url = URL.createObjectURL(blob);
    const img = $('#frame');
    await new Promise((resolve) => {
        img.onload = img.onerror = resolve;
        img.src = url;
    });
    if (frameUrl) URL.revokeObjectURL(frameUrl);
    frameUrl = url;
    showRenderError(null);
    showFrame(frame);
    if (seq === my) document.body.dataset.busy = 'false';
    document.body.dataset.renderSeq = String(my);
}

function showRenderError(text) {
    const e = $('#render-error');
    e.textContent = text ?? '';
    e.hidden = !text;
    if (text) document.body.dataset.busy = 'false';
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

// Bounds of the buffer and the layer box, in output pixels.
function bounds(f) {
    const minX = Math.min(0, f.originX), minY = Math.min(0, f.originY);
    const maxX = Math.max(f.width, f.originX + f.layerWidth);
    const maxY = Math.max(f.height, f.originY + f.layerHeight);
    return { minX, minY, w: maxX - minX, h: maxY - minY };
}

// Screen pixels per output pixel.
function outputZoom() {
    const f = preview.frame;
    if (preview.zoom !== 'fit') return preview.zoom * f.scale;
    const vp = $('#viewport');
    const b = bounds(f);
    const z = Math.min((vp.clientWidth - 2 * PAD) / b.w, (vp.clientHeight - 2 * PAD) / b.h);
    return Math.max(z, 0.01);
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
    const z = outputZoom();
    const b = bounds(f);
    const stage = $('#stage');
    stage.style.width = `${b.w * z + 2 * PAD}px`;
    stage.style.height = `${b.h * z + 2 * PAD}px`;
    const sx = (x) => (x - b.minX) * z + PAD;
    const sy = (y) => (y - b.minY) * z + PAD;
    place($('#buffer'), sx(0), sy(0), f.width * z, f.height * z);
    place($('#buffer-box'), sx(0), sy(0), f.width * z, f.height * z);
    place($('#layer-box'), sx(f.originX), sy(f.originY), f.layerWidth * z, f.layerHeight * z);
    preview.toScreen = (lx, ly) => [sx(lx / f.scale + f.originX), sy(ly / f.scale + f.originY)];
    preview.fromScreen = (px, py) => [
        ((px - PAD) / z + b.minX - f.originX) * f.scale,
        ((py - PAD) / z + b.minY - f.originY) * f.scale,
    ];
    placeLight();
}

function placeLight(pos) {
    const handle = $('#light-handle');
    const p = param(preview.lightIndex);
    if (!p || !preview.toScreen) {
        handle.hidden = true;
        return;
    }
    const v = pos ?? p.value;
    const [x, y] = preview.toScreen(v.x, v.y);
    handle.hidden = false;
    handle.classList.toggle('disabled', p.disabled);
    place(handle, x, y);
    handle.setAttribute('aria-valuetext', `${v.x.toFixed(1)}, ${v.y.toFixed(1)}`);
}

function setupDrag() {
    const handle = $('#light-handle');
    const stage = $('#stage');
    let pending = null, scheduled = false, dragging = false;
    const pointAt = (ev) => {
        const r = stage.getBoundingClientRect();
        const [x, y] = preview.fromScreen(ev.clientX - r.left, ev.clientY - r.top);
        return { x: Math.round(x * 100) / 100, y: Math.round(y * 100) / 100 };
    };
    // At most one render per animation frame; the server cancels the one still running.
    const flush = () => {
        scheduled = false;
        if (pending) render([{ index: preview.lightIndex, value: pending }]);
    };
    handle.addEventListener('pointerdown', (ev) => {
        const p = param(preview.lightIndex);
        if (!p || p.disabled || !preview.fromScreen) return;
        dragging = true;
        handle.setPointerCapture(ev.pointerId);
        handle.classList.add('dragging');
        ev.preventDefault();
    });
    handle.addEventListener('pointermove', (ev) => {
        if (!dragging) return;
        pending = pointAt(ev);
        placeLight(pending);
        if (!scheduled) {
            scheduled = true;
            requestAnimationFrame(flush);
        }
    });
    const end = async (ev) => {
        if (!dragging) return;
        dragging = false;
        handle.classList.remove('dragging');
        const value = pointAt(ev);
        pending = null;
        const p = param(preview.lightIndex);
        if (p) p.value = value;
        await render([{ index: preview.lightIndex, value }]);
        await refreshState();
    };
    handle.addEventListener('pointerup', end);
    handle.addEventListener('pointercancel', end);
}

// ---------------------------------------------------------------------------------------------
// The rest of the panel

function setZoom(mode) {
    preview.zoom = mode;
    $('#zoom-fit').setAttribute('aria-pressed', String(mode === 'fit'));
    $('#zoom-100').setAttribute('aria-pressed', String(mode !== 'fit'));
    layout();
}

async function upload(file) {
    const box = $('#upload-error');
    box.hidden = true;
    const res = await api('POST', '/api/layer', await file.arrayBuffer());
    if (!res.ok) {
        box.textContent = `${file.name}: ${await errorText(res)}`;
        box.hidden = false;
        return;
    }
    box.hidden = true;
    applyState(await res.json());
    await render();
}

async function start() {
    const res = await fetch('/api/session', { method: 'POST' });
    if (!res.ok) {
        showRenderError(await errorText(res));
        return;
    }
    applyState(await res.json());
    $('#export').href = `/api/export?session=${encodeURIComponent(preview.session)}`;

    $('#resolution').addEventListener('change', (ev) => {
        preview.scale = Number(ev.target.value);
        render();
    });
    $('#zoom-fit').addEventListener('click', () => setZoom('fit'));
    $('#zoom-100').addEventListener('click', () => setZoom(1));
    $('#upload').addEventListener('change', async (ev) => {
        const file = ev.target.files[0];
        ev.target.value = '';
        if (file) await upload(file);
    });
    window.addEventListener('resize', () => {
        if (preview.zoom === 'fit') layout();
    });
    setupDrag();

    fetch('/api/about').then(async (r) => {
        if (!r.ok) return;
        const about = await r.json();
        $('#about').textContent = about.text;
        $('#effect-name').textContent = `${about.name} preview`;
        document.title = `${about.name} preview`;
    });
    await render();
    $('#status').textContent = 'Ready';
    document.body.dataset.ready = 'true';
}

start();
