// Browser tests of `obscurandelle preview`: the built command serves the page, the system's
// Chromium (driven by Playwright) uses it as a person would.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { encodePng } from './png.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const buildDir = path.resolve(here, process.env.OBS_BUILD_DIR ?? '../../build/release');
const binary = path.join(buildDir, 'cli', 'obscurandelle');
const shots = path.join(here, 'screenshots');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'obs-preview-'));

const png = encodePng;

// RGBA bytes of an 8-bit PNG (grey, RGB, grey+alpha or RGBA; not interlaced).
function decodePng(buf) {
    const { width, height } = pngSize(buf);
    const depth = buf[24], type = buf[25];
    assert.equal(depth, 8, 'an 8-bit PNG');
    assert.equal(buf[28], 0, 'not interlaced');
    const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[type];
    assert.ok(channels, `colour type ${type}`);
    const idat = [];
    for (let o = 8; o < buf.length;) {
        const n = buf.readUInt32BE(o);
        if (buf.toString('ascii', o + 4, o + 8) === 'IDAT') idat.push(buf.subarray(o + 8, o + 8 + n));
        o += 12 + n;
    }
    const raw = zlib.inflateSync(Buffer.concat(idat));
    const stride = width * channels;
    const px = Buffer.alloc(stride * height);
    for (let y = 0; y < height; y++) {
        const filter = raw[y * (stride + 1)];
        const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        for (let i = 0; i < stride; i++) {
            const a = i >= channels ? px[y * stride + i - channels] : 0;
            const b = y > 0 ? px[(y - 1) * stride + i] : 0;
            const c = i >= channels && y > 0 ? px[(y - 1) * stride + i - channels] : 0;
            let pred = 0;
            if (filter === 1) pred = a;
            else if (filter === 2) pred = b;
            else if (filter === 3) pred = (a + b) >> 1;
            else if (filter === 4) {
                const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
                pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            px[y * stride + i] = (line[i] + pred) & 255;
        }
    }
    const data = Buffer.alloc(width * height * 4);
    for (let i = 0; i < width * height; i++) {
        const s = px.subarray(i * channels, (i + 1) * channels);
        const [r, g, b, a] = channels === 4 ? s : channels === 3 ? [...s, 255]
            : channels === 2 ? [s[0], s[0], s[0], s[1]] : [s[0], s[0], s[0], 255];
        data[i * 4] = r; data[i * 4 + 1] = g; data[i * 4 + 2] = b; data[i * 4 + 3] = a;
    }
    return { width, height, data };
}

function pngSize(buf) {
    assert.equal(buf.subarray(1, 4).toString('ascii'), 'PNG');
    return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

// An opaque disc on transparency, off-centre so that every light position throws a shadow.
const squareLayer = png(120, 90, (x, y) =>
    (x - 60) ** 2 + (y - 45) ** 2 < 22 ** 2 ? [200, 60, 40, 255] : [0, 0, 0, 0]);

// ---------------------------------------------------------------------------------------------

let server;
let baseUrl;
let startLayer;
let browser;

function findChromium() {
    const candidates = [process.env.OBS_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser'];
    for (const c of candidates) if (c && fs.existsSync(c)) return c;
    for (const dir of (process.env.PATH ?? '').split(':')) {
        const c = path.join(dir, 'chromium');
        if (fs.existsSync(c)) return c;
    }
    throw new Error('no Chromium found: install chromium or set OBS_CHROMIUM');
}

function startServer(layerPath) {
    return new Promise((resolve, reject) => {
        const proc = spawn(binary, ['preview', layerPath, '--port', '0'], {
            stdio: ['ignore', 'pipe', 'pipe'],
        });
        let out = '', err = '';
        const timer = setTimeout(() => reject(new Error(`no address printed: ${out}${err}`)), 20000);
        proc.stdout.on('data', (d) => {
            out += d;
            const m = out.match(/Preview at (http:\/\/127\.0\.0\.1:\d+\/)/);
            if (m) {
                clearTimeout(timer);
                resolve({ proc, url: m[1] });
            }
        });
        proc.stderr.on('data', (d) => { err += d; });
        proc.on('exit', (code) => {
            clearTimeout(timer);
            reject(new Error(`preview exited with ${code}: ${err}`));
        });
    });
}

before(async () => {
    assert.ok(fs.existsSync(binary), `build the command first: ${binary}`);
    fs.mkdirSync(shots, { recursive: true });
    let layer = path.join(root, 'examples', 'sample-layer.png');
    if (!fs.existsSync(layer)) {
        layer = path.join(tmp, 'layer.png');
        fs.writeFileSync(layer, squareLayer);
    }
    startLayer = layer;
    ({ proc: server, url: baseUrl } = await startServer(layer));
    browser = await chromium.launch({
        executablePath: findChromium(),
        headless: true,
        args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
            '--disable-component-update', '--disable-sync'],
    });
});

after(async () => {
    await browser?.close();
    if (server && server.exitCode === null) {
        const exited = new Promise((r) => server.once('exit', r));
        server.kill('SIGINT');
        await exited;
    }
    fs.rmSync(tmp, { recursive: true, force: true });
});

// Each page is a tab of its own, with a fresh user-data-dir per browser context.
async function openPage({ init, permissions } = {}) {
    const context = await browser.newContext({
        viewport: { width: 1280, height: 800 }, acceptDownloads: true, permissions,
    });
    const page = await context.newPage();
    if (init) await page.addInitScript(init);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    await page.goto(baseUrl);
    await page.waitForSelector('body[data-ready="true"]', { timeout: 20000 });
    page.errors = errors;
    return page;
}

async function closePage(page) {
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
}

const renderSeq = (page) => page.evaluate(() => Number(document.body.dataset.renderSeq ?? -1));

// Waits until a render newer than `seq` is on screen and no other is pending.
async function waitForRender(page, seq) {
    await page.waitForFunction((s) => Number(document.body.dataset.renderSeq ?? -1) > s &&
        document.body.dataset.busy === 'false', seq, { timeout: 20000 });
}

const serverState = (page) => page.evaluate(async () =>
    (await fetch(`/api/params?session=${window.preview.session}`)).json());

// RGBA bytes drawn on a canvas of the page (as received: the canvas itself keeps them
// premultiplied), with its size.
const canvasPixels = (page, selector) => page.evaluate((sel) => {
    const c = document.querySelector(sel);
    return { width: c.width, height: c.height, data: Array.from(c.pixels) };
}, selector);

// RGBA bytes of the frame on screen, with its geometry.
const framePixels = async (page) => {
    const { data } = await canvasPixels(page, '#frame');
    return { frame: await page.evaluate(() => window.preview.frame), data };
};

const byName = (state, name) => state.params.find((p) => p.name === name || p.label === name);

test('the controls are the parameters the effect registered', async () => {
    const page = await openPage();
    const state = await serverState(page);
    assert.ok(state.params.length > 0);
    for (const p of state.params) {
        const row = page.locator(`.param[data-index="${p.index}"]`);
        assert.equal(await row.count(), 1, `a control for ${p.name}${p.label}`);
        assert.equal(await row.getAttribute('data-type'), p.type);
        assert.equal(await row.getAttribute('data-disabled'), String(p.disabled));
        const text = await row.innerText();
        if (p.name.trim() !== '') assert.ok(text.includes(p.name), `${p.name} is shown`);
        const details = row.locator('details');
        assert.equal(await details.count(), p.startCollapsed ? 1 : 0, `${p.name} folds`);
        if (p.startCollapsed) assert.equal(await details.evaluate((d) => d.open), false);
        if (p.type === 'slider') {
            const k = p.percent ? 100 : 1;
            const range = row.locator('input[type=range]');
            const number = row.locator('input.number');
            assert.equal(Number(await range.getAttribute('min')), p.sliderMin * k);
            assert.equal(Number(await range.getAttribute('max')), p.sliderMax * k);
            assert.equal(Number(await number.getAttribute('min')), p.validMin * k);
            assert.equal(Number(await number.getAttribute('max')), p.validMax * k);
            assert.equal(await number.inputValue(), (p.value * k).toFixed(p.precision));
            assert.equal(await row.locator('.unit').count(), p.percent ? 1 : 0);
        } else if (p.type === 'color') {
            assert.equal(await row.locator('input[type=color]').inputValue(), p.value);
        } else if (p.type === 'popup') {
            const options = await row.locator('option').allInnerTexts();
            assert.deepEqual(options, p.choices);
            assert.equal(await row.locator('select').inputValue(), String(p.value));
        } else if (p.type === 'checkbox') {
            assert.equal(p.name.trim(), '');
            assert.equal((await row.locator('label.check').innerText()).trim(), p.label);
            assert.equal(await row.locator('input[type=checkbox]').isChecked(), p.value);
        } else if (p.type === 'point') {
            assert.equal(Number(await row.locator('input').first().inputValue()), Number(p.value.x.toFixed(2)));
        }
    }
    assert.ok((await page.locator('#about').textContent()).length > 0, 'the about text is there');
    await page.screenshot({ path: path.join(shots, 'start.png') });
    await closePage(page);
});

test('Render switches Color Influence on and off through the effect', async () => {
    const page = await openPage();
    const state = await serverState(page);
    const render = byName(state, 'Render');
    const influence = byName(state, 'Color Influence');
    const row = page.locator(`.param[data-index="${influence.index}"]`);
    const slider = row.locator('input[type=range]');
    assert.equal(await row.locator('details').evaluate((d) => d.open), false, 'folded at first');
    for (const choice of [2, 1, 2]) {
        await page.locator(`.param[data-index="${render.index}"] select`).selectOption(String(choice));
        const disabled = choice === 1;
        await page.waitForFunction(([i, d]) => document.querySelector(`.param[data-index="${i}"]`)
            .dataset.disabled === String(d), [influence.index, disabled]);
        assert.equal(await slider.isDisabled(), disabled);
        if (!disabled) assert.ok(await slider.isVisible(), 'Glass Edge unfolds the control it enables');
        assert.equal(byName(await serverState(page), 'Color Influence').disabled, disabled);
        if (choice === 2) await page.screenshot({ path: path.join(shots, 'glass-edge.png') });
    }
    await closePage(page);
});

test('a typed value outside the accepted range is refused with the range named', async () => {
    const page = await openPage();
    const opacity = byName(await serverState(page), 'Opacity');
    const number = page.locator(`.param[data-index="${opacity.index}"] input.number`);
    await number.fill('150');
    await number.press('Enter');
    const error = page.locator(`.param[data-index="${opacity.index}"] .error`);
    await error.waitFor({ state: 'visible' });
    assert.match(await error.innerText(), /Opacity/);
    await page.waitForFunction((i) => document.querySelector(
        `.param[data-index="${i}"] input.number`).value === '50.0', opacity.index);
    await closePage(page);
});

test('dragging the light moves the shadow and the last position wins', async () => {
    const page = await openPage();
    const light = byName(await serverState(page), 'Light Source');
    const layer = (await serverState(page)).layer;
    const before = await framePixels(page);
    const renders = [];
    page.on('response', (r) => { if (r.url().includes('/api/render')) renders.push(r.status()); });

    const handle = await page.locator('#light-handle').boundingBox();
    const target = { x: layer.width * 0.8, y: layer.height * 0.8 };
    const [tx, ty] = await page.evaluate(([x, y]) => {
        const r = document.querySelector('#stage').getBoundingClientRect();
        const [sx, sy] = window.preview.toScreen(x, y);
        return [sx + r.left, sy + r.top];
    }, [target.x, target.y]);
    const seq = await renderSeq(page);
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(tx, ty, { steps: 25 });
    await page.mouse.up();
    await waitForRender(page, seq);
    await page.waitForFunction(() => document.body.dataset.busy === 'false');
    assert.ok(renders.length > 2, `renders while dragging: ${renders}`);
    assert.ok(renders.every((s) => s === 200 || s === 409), `statuses ${renders}`);

    const moved = byName(await serverState(page), 'Light Source').value;
    assert.ok(Math.abs(moved.x - target.x) < 1.5 && Math.abs(moved.y - target.y) < 1.5,
        `light at ${JSON.stringify(moved)}, wanted ${JSON.stringify(target)} (was ${JSON.stringify(light.value)})`);

    // The shadow is thrown away from the light: with the light moved down and to the right,
    // pixels gain shadow up and to the left of where they lose it.
    const after = await framePixels(page);
    assert.equal(after.frame.width, before.frame.width);
    const gained = { x: 0, y: 0, n: 0 }, lost = { x: 0, y: 0, n: 0 };
    for (let i = 3; i < after.data.length; i += 4) {
        const d = after.data[i] - before.data[i];
        if (Math.abs(d) < 8) continue;
        const px = (i >> 2) % after.frame.width, py = Math.floor((i >> 2) / after.frame.width);
        const s = d > 0 ? gained : lost;
        s.x += px; s.y += py; s.n++;
    }
    assert.ok(gained.n > 20 && lost.n > 20, `changed pixels: +${gained.n} -${lost.n}`);
    assert.ok(gained.x / gained.n < lost.x / lost.n, 'shadow moved left');
    assert.ok(gained.y / gained.n < lost.y / lost.n, 'shadow moved up');

    // The frame on screen is the one for the final position, at full resolution.
    const fresh = await page.evaluate(async () => {
        const r = await fetch(`/api/render?session=${window.preview.session}`, {
            method: 'POST', body: JSON.stringify({ seq: 1e9, scale: 1, format: 'rgba' }),
        });
        return Array.from(new Uint8Array(await r.arrayBuffer()));
    });
    assert.equal(after.frame.scale, 1);
    assert.deepEqual(fresh, after.data);
    await page.screenshot({ path: path.join(shots, 'light-dragged.png') });
    await closePage(page);
});

test('Resolution renders at half and quarter size; 100 % and Fit zoom', async () => {
    const page = await openPage();
    const full = (await framePixels(page)).frame;
    for (const [label, factor] of [['Half', 2], ['Quarter', 4], ['Full', 1]]) {
        const seq = await renderSeq(page);
        await page.locator('#resolution').selectOption({ label });
        await waitForRender(page, seq);
        const f = await page.evaluate(() => ({
            ...window.preview.frame, natural: document.querySelector('#frame').width,
        }));
        assert.equal(f.scale, factor);
        assert.equal(f.natural, f.width);
        assert.ok(Math.abs(f.width - full.width / factor) <= 2, `${label}: ${f.width} of ${full.width}`);
        if (factor === 4) await page.screenshot({ path: path.join(shots, 'quarter.png') });
    }
    await page.locator('#zoom-100').click();
    const box = await page.locator('#buffer').boundingBox();
    assert.ok(Math.abs(box.width - full.width) < 1, `100 %: ${box.width} px for ${full.width}`);
    await page.locator('#zoom-fit').click();
    const fit = await page.locator('#buffer').boundingBox();
    const vp = await page.locator('#viewport').boundingBox();
    assert.ok(fit.width <= vp.width && fit.height <= vp.height);
    assert.ok(fit.width > vp.width * 0.6 || fit.height > vp.height * 0.6, 'Fit fills the viewer');
    await closePage(page);
});

test('the cut-off warning shows when the shadow reaches the buffer edge', async () => {
    const page = await openPage();
    const state = await serverState(page);
    const distance = byName(state, 'Projection Distance');
    const resize = byName(state, 'Resize Layer');
    const warning = page.locator('#cutoff-warning');
    const setDistance = async (v) => {
        const seq = await renderSeq(page);
        const n = page.locator(`.param[data-index="${distance.index}"] input.number`);
        await n.fill(String(v));
        await n.press('Enter');
        await waitForRender(page, seq);
    };
    const toggleResize = async () => {
        const seq = await renderSeq(page);
        await page.locator(`.param[data-index="${resize.index}"] input[type=checkbox]`).click();
        await waitForRender(page, seq);
    };
    await setDistance(90); // Resize Layer off: the shadow grows past the layer's own box
    assert.equal(await warning.isVisible(), true);
    await page.screenshot({ path: path.join(shots, 'cut-off.png') });
    await toggleResize();  // still cut off: the buffer grows for a distance up to 75 only
    assert.equal(await warning.isVisible(), true);
    await setDistance(10);
    assert.equal(await warning.isVisible(), false);
    const f = await page.evaluate(() => window.preview.frame);
    assert.ok(f.originX > 0 && f.originY > 0 && f.width > f.layerWidth, 'the buffer grew');
    await page.screenshot({ path: path.join(shots, 'resized.png') });
    await closePage(page);
});

test('Export PNG downloads the full-resolution frame', async () => {
    const page = await openPage();
    const full = (await framePixels(page)).frame;
    const seq = await renderSeq(page);
    await page.locator('#resolution').selectOption({ label: 'Quarter' });
    await waitForRender(page, seq);
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#export').click()]);
    const file = path.join(tmp, 'export.png');
    await download.saveAs(file);
    assert.deepEqual(pngSize(fs.readFileSync(file)), { width: full.width, height: full.height });
    await closePage(page);
});

test('uploading a bad file shows the error; a good one replaces the layer', async () => {
    const page = await openPage();
    const error = page.locator('#upload-error');
    const broken = [
        ['notes.png', Buffer.from('not a picture at all')],
        ['cut.png', squareLayer.subarray(0, 60)],
    ];
    for (const [name, buffer] of broken) {
        await page.locator('#upload').setInputFiles({ name, mimeType: 'image/png', buffer });
        await page.waitForFunction((n) => {
            const e = document.querySelector('#upload-error');
            return !e.hidden && e.textContent.startsWith(n);
        }, name);
        const text = await error.innerText();
        assert.ok(text.includes(name) && text.includes('not a usable image'), text);
    }
    await page.screenshot({ path: path.join(shots, 'upload-error.png') });
    const seq = await renderSeq(page);
    await page.locator('#upload').setInputFiles({ name: 'disc.png', mimeType: 'image/png', buffer: squareLayer });
    await waitForRender(page, seq);
    assert.equal(await error.isVisible(), false);
    const f = await page.evaluate(() => window.preview.frame);
    assert.deepEqual([f.layerWidth, f.layerHeight], [120, 90]);
    await closePage(page);
});

test('two tabs keep their own values', async () => {
    const a = await openPage();
    const b = await openPage();
    const render = byName(await serverState(a), 'Render');
    const seq = await renderSeq(a);
    await a.locator(`.param[data-index="${render.index}"] select`).selectOption('2');
    await waitForRender(a, seq);
    assert.equal(byName(await serverState(a), 'Render').value, 2);
    assert.equal(byName(await serverState(b), 'Render').value, 1);
    assert.equal(await b.locator(`.param[data-index="${render.index}"] select`).inputValue(), '1');
    await closePage(a);
    await closePage(b);
});

// ---------------------------------------------------------------------------------------------
// The viewer's habits

const row = (page, p) => page.locator(`.param[data-index="${p.index}"]`);

// Client coordinates of a point given in layer pixels at full resolution, and back.
const clientAt = (page, x, y) => page.evaluate(([x, y]) => {
    const r = document.querySelector('#stage').getBoundingClientRect();
    const [sx, sy] = window.preview.toScreen(x, y);
    return [sx + r.left, sy + r.top];
}, [x, y]);
const layerAt = (page, cx, cy) => page.evaluate(([cx, cy]) => {
    const r = document.querySelector('#stage').getBoundingClientRect();
    return window.preview.fromScreen(cx - r.left, cy - r.top);
}, [cx, cy]);

const viewZoom = (page) => page.evaluate(() => window.preview.view.z);
const settled = (page) => page.waitForFunction(() => document.body.dataset.busy === 'false');
const centre = (box) => [box.x + box.width / 2, box.y + box.height / 2];

// Types `text` into a number field and presses Enter; waits for the render when one follows.
async function typeNumber(page, field, text, { accepted = true } = {}) {
    const seq = await renderSeq(page);
    await field.fill(text);
    await field.press('Enter');
    if (accepted) await waitForRender(page, seq);
    else await settled(page);
}

// Presses keys on the page (not in a field) and waits for the render they cause.
async function pressAndRender(page, keys) {
    const seq = await renderSeq(page);
    await page.keyboard.press(keys);
    await waitForRender(page, seq);
}

async function uploadLayer(page, name, buffer) {
    const seq = await renderSeq(page);
    await page.locator('#upload').setInputFiles({ name, mimeType: 'image/png', buffer });
    await waitForRender(page, seq);
}

async function exportPng(page, name) {
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#export').click()]);
    const file = path.join(tmp, name);
    await download.saveAs(file);
    return decodePng(fs.readFileSync(file));
}

test('wheel and pinch zoom about the pointer', async () => {
    const page = await openPage();
    const vp = await page.locator('#viewport').boundingBox();
    const cases = [
        { name: 'wheel in', ctrl: false, dy: -200, at: [0.3, 0.4], grows: true },
        { name: 'wheel out', ctrl: false, dy: 150, at: [0.7, 0.35], grows: false },
        { name: 'pinch in', ctrl: true, dy: -25, at: [0.6, 0.6], grows: true },
        { name: 'pinch out', ctrl: true, dy: 40, at: [0.25, 0.7], grows: false },
    ];
    for (const c of cases) {
        const [cx, cy] = [vp.x + vp.width * c.at[0], vp.y + vp.height * c.at[1]];
        await page.mouse.move(cx, cy);
        const z0 = await viewZoom(page);
        const before = await layerAt(page, cx, cy);
        if (c.ctrl) await page.keyboard.down('Control');
        await page.mouse.wheel(0, c.dy);
        if (c.ctrl) await page.keyboard.up('Control');
        await page.waitForFunction((z) => window.preview.view.z !== z, z0);
        const z1 = await viewZoom(page);
        assert.equal(z1 > z0, c.grows, `${c.name}: zoom ${z0} -> ${z1}`);
        const after = await layerAt(page, cx, cy);
        assert.ok(Math.abs(after[0] - before[0]) * z1 < 0.5 && Math.abs(after[1] - before[1]) * z1 < 0.5,
            `${c.name}: under the pointer ${before} before, ${after} after`);
        const label = await page.locator('#zoom-level').innerText();
        assert.equal(label, `${Number((Math.round(z1 * 1000) / 10).toPrecision(10))} %`, c.name);
    }
    // The page itself stays at its size: the wheel went to the viewer.
    assert.equal(await page.evaluate(() => window.visualViewport.scale), 1);
    assert.equal(await page.locator('#zoom-fit').getAttribute('aria-pressed'), 'false');
    await closePage(page);
});

test('keys: F and 0 fit, 1 is 100 % centred, + and - zoom; not while typing in a field', async () => {
    const page = await openPage();
    const vp = await page.locator('#viewport').boundingBox();
    const fitted = async (what) => {
        const b = await page.locator('#buffer').boundingBox();
        assert.ok(b.x >= vp.x && b.y >= vp.y && b.x + b.width <= vp.x + vp.width + 0.5 &&
            b.y + b.height <= vp.y + vp.height + 0.5, `${what}: inside the viewer`);
        assert.ok(b.width > vp.width * 0.6 || b.height > vp.height * 0.6, `${what}: fills it`);
        assert.equal(await page.locator('#zoom-fit').getAttribute('aria-pressed'), 'true', what);
    };
    const centredAt = async (what, z) => {
        assert.ok(Math.abs(await viewZoom(page) - z) < 1e-9, `${what}: zoom ${await viewZoom(page)}`);
        const b = await page.locator('#buffer').boundingBox();
        const [bx, by] = centre(b), [vx, vy] = centre(vp);
        assert.ok(Math.abs(bx - vx) < 1 && Math.abs(by - vy) < 1, `${what}: centre ${bx},${by} in ${vx},${vy}`);
    };
    const full = (await framePixels(page)).frame;
    await page.mouse.move(vp.x + 50, vp.y + 60);
    const keys = [
        ['1', async () => {
            await centredAt('1', 1);
            assert.ok(Math.abs((await page.locator('#buffer').boundingBox()).width - full.width) < 1);
            assert.equal(await page.locator('#zoom-100').getAttribute('aria-pressed'), 'true');
        }],
        ['+', async (z) => assert.ok(await viewZoom(page) > z, '+ zooms in')],
        ['=', async (z) => assert.ok(await viewZoom(page) > z, '= zooms in')],
        ['-', async (z) => assert.ok(await viewZoom(page) < z, '- zooms out')],
        ['f', () => fitted('f')],
        ['1', () => centredAt('1 again', 1)],
        ['0', () => fitted('0')],
        ['Shift+F', () => fitted('F')],
    ];
    for (const [key, check] of keys) {
        const z = await viewZoom(page);
        if (key === 'f' || key === '0') await page.mouse.wheel(0, -300); // something to undo
        await page.locator('#viewport').focus();
        await page.keyboard.press(key);
        await check(z);
    }
    // The button does what 1 does, also after a pan.
    await page.keyboard.down(' ');
    await page.mouse.move(vp.x + 100, vp.y + 100);
    await page.mouse.down();
    await page.mouse.move(vp.x + 10, vp.y + 150, { steps: 4 });
    await page.mouse.up();
    await page.keyboard.up(' ');
    await page.locator('#zoom-100').click();
    await centredAt('100 % button', 1);
    // Typed into a field, the same keys are text.
    const opacity = byName(await serverState(page), 'Opacity');
    const field = row(page, opacity).locator('input.number');
    await field.fill('');
    for (const key of ['1', '0', '+', 'f', 'b']) await field.press(key);
    assert.equal(await field.inputValue(), '10+fb');
    await centredAt('after typing', 1);
    assert.equal(await page.locator('#bypass').getAttribute('aria-pressed'), 'false');
    // ? opens the keys, Escape folds them again.
    await page.locator('#viewport').focus();
    await page.keyboard.press('?');
    assert.ok(await page.locator('#help dl').isVisible(), '? shows the keys');
    assert.match(await page.locator('#help dl').innerText(), /R, G, B, A/);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#help dl').isVisible(), false);
    await closePage(page);
});

test('space-drag and middle-drag pan the view without moving the light', async () => {
    const page = await openPage();
    const light = byName(await serverState(page), 'Light Source');
    for (const [how, button, space] of [['space and drag', 'left', true], ['middle button', 'middle', false]]) {
        const handle = centre(await page.locator('#light-handle').boundingBox());
        const before = await page.locator('#buffer').boundingBox();
        const renders = await renderSeq(page);
        if (space) {
            await page.locator('#viewport').focus();
            await page.keyboard.down(' ');
        }
        // Starting on the handle: a pan, not a drag of the light.
        await page.mouse.move(handle[0], handle[1]);
        await page.mouse.down({ button });
        await page.mouse.move(handle[0] - 70, handle[1] + 45, { steps: 6 });
        await page.mouse.up({ button });
        if (space) await page.keyboard.up(' ');
        const after = await page.locator('#buffer').boundingBox();
        assert.ok(Math.abs(after.x - before.x + 70) < 0.5 && Math.abs(after.y - before.y - 45) < 0.5,
            `${how}: buffer ${before.x},${before.y} -> ${after.x},${after.y}`);
        assert.equal(after.width, before.width, `${how}: same zoom`);
        const moved = centre(await page.locator('#light-handle').boundingBox());
        assert.ok(Math.abs(moved[0] - handle[0] + 70) < 0.5 && Math.abs(moved[1] - handle[1] - 45) < 0.5,
            `${how}: the handle goes with the picture`);
        assert.deepEqual(byName(await serverState(page), 'Light Source').value, light.value, how);
        assert.equal(await renderSeq(page), renders, `${how}: panning renders nothing`);
    }
    // On a focused box, Space is still the box's own key.
    const box = row(page, byName(await serverState(page), 'Resize Layer')).locator('input[type=checkbox]');
    await box.focus();
    await pressAndRender(page, ' ');
    assert.equal(await box.isChecked(), true);
    await closePage(page);
});

// Counts the page's render requests as it makes them: how many wait for an answer at once and
// what each asked for.
function countRenders() {
    // The page asks for renders by XMLHttpRequest; one counts as out until its answer begins
    // (the server is done with it then; the next may be rendered while it comes in). Counted
    // by a listener added in open, so it runs before any the page adds.
    window.renders = { inFlight: 0, max: 0, sent: [] };
    const open = XMLHttpRequest.prototype.open, send = XMLHttpRequest.prototype.send;
    XMLHttpRequest.prototype.open = function (method, url, ...rest) {
        this.isRender = String(url).startsWith('/api/render');
        if (this.isRender) {
            let answered = false;
            this.addEventListener('readystatechange', () => {
                if (this.readyState >= 2 && !answered) {
                    answered = true;
                    window.renders.inFlight--;
                }
            });
        }
        return open.call(this, method, url, ...rest);
    };
    XMLHttpRequest.prototype.send = function (body) {
        if (this.isRender) {
            const r = window.renders;
            r.inFlight++;
            r.max = Math.max(r.max, r.inFlight);
            r.sent.push(JSON.parse(body));
        }
        return send.call(this, body);
    };
}

test('a slider renders while dragged: one request at a time, the newest value next, the last always', async () => {
    const page = await openPage({ init: countRenders });
    const opacity = byName(await serverState(page), 'Opacity');
    const range = row(page, opacity).locator('input[type=range]');
    // Answers are held back while the test moves the slider on.
    let release = null;
    await page.route('**/api/render?*', async (route) => {
        if (release) await release.promise;
        await route.continue();
    });
    const hold = () => {
        let open;
        release = { promise: new Promise((r) => { open = r; }), open };
    };
    const sent = () => page.evaluate(() => window.renders.sent.slice());
    const first = (await sent()).length;

    hold();
    const box = await range.boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.5, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.62, y, { steps: 8 });
    await page.waitForFunction((n) => window.renders.sent.length > n, first);
    await page.mouse.move(box.x + box.width * 0.8, y, { steps: 8 });
    const newest = Number(await range.inputValue()) / 100;
    let log = await sent();
    assert.equal(log.length, first + 1, 'nothing more is sent while one render is out');
    assert.ok(log[first].values[0].value < newest);

    const next = release;
    hold();
    next.open();
    await page.waitForFunction((n) => window.renders.sent.length > n, first + 1);
    log = await sent();
    assert.deepEqual(log[first + 1].values, [{ index: opacity.index, value: newest }],
        'the newest value goes next, none in between');

    await page.mouse.move(box.x + box.width * 0.9, y, { steps: 4 });
    const final = Number(await range.inputValue()) / 100;
    await page.mouse.up();
    const last = release;
    release = null;
    last.open();
    await page.waitForFunction((v) => window.renders.sent.some((b) => !b.values) &&
        document.body.dataset.busy === 'false', final);
    log = await sent();
    assert.equal(await page.evaluate(() => window.renders.max), 1, 'never two renders waiting for the server at once');
    const values = log.slice(first).filter((b) => b.values).map((b) => b.values[0].value);
    assert.ok(values.length <= 3, `values rendered while dragging: ${values}`);
    assert.equal(byName(await serverState(page), 'Opacity').value, final);
    assert.equal(await row(page, opacity).locator('input.number').inputValue(), (final * 100).toFixed(1));

    // The frame on screen is the one for the final value.
    const shown = await framePixels(page);
    const fresh = await page.evaluate(async () => {
        const r = await fetch(`/api/render?session=${window.preview.session}`, {
            method: 'POST', body: JSON.stringify({ seq: 1e9, scale: 1, format: 'rgba' }),
        });
        return Array.from(new Uint8Array(await r.arrayBuffer()));
    });
    assert.deepEqual(fresh, shown.data);
    await closePage(page);
});

test('arrow keys move the focused light 1 px, with Shift 10 px, each press one undo step', async () => {
    const page = await openPage();
    const handle = page.locator('#light-handle');
    const cases = [
        ['ArrowRight', 1, 0], ['ArrowLeft', -1, 0], ['ArrowDown', 0, 1], ['ArrowUp', 0, -1],
        ['Shift+ArrowRight', 10, 0], ['Shift+ArrowDown', 0, 10], ['Shift+ArrowLeft', -10, 0],
        ['Shift+ArrowUp', 0, -10],
    ];
    let steps = 0;
    for (const [key, dx, dy] of cases) {
        const was = byName(await serverState(page), 'Light Source').value;
        await handle.focus();
        await pressAndRender(page, key);
        await settled(page);
        const now = byName(await serverState(page), 'Light Source').value;
        assert.deepEqual(now, { x: was.x + dx, y: was.y + dy }, key);
        const [cx, cy] = await clientAt(page, now.x, now.y);
        const at = centre(await handle.boundingBox());
        assert.ok(Math.abs(at[0] - cx) < 0.5 && Math.abs(at[1] - cy) < 0.5, `${key}: the handle is there`);
        assert.equal(await page.evaluate(() => document.body.dataset.undo), String(++steps), key);
    }
    // Elsewhere the arrows are not the light's.
    const was = byName(await serverState(page), 'Light Source').value;
    await page.locator('#viewport').focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowDown');
    await settled(page);
    assert.deepEqual(byName(await serverState(page), 'Light Source').value, was);
    await closePage(page);
});

test('undo and redo step through changes; a slider drag is one step', async () => {
    const page = await openPage();
    const state = await serverState(page);
    const [opacity, render, softness] = ['Opacity', 'Render', 'Softness'].map((n) => byName(state, n));
    const values = async () => {
        const s = await serverState(page);
        return [byName(s, 'Opacity').value, byName(s, 'Render').value, byName(s, 'Softness').value];
    };
    const states = [await values()];

    await typeNumber(page, row(page, opacity).locator('input.number'), '30');
    states.push(await values());
    let seq = await renderSeq(page);
    await row(page, render).locator('select').selectOption('2');
    await waitForRender(page, seq);
    await settled(page);
    states.push(await values());
    const range = row(page, softness).locator('input[type=range]');
    const box = await range.boundingBox();
    seq = await renderSeq(page);
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2, { steps: 10 });
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 10 });
    await page.mouse.up();
    await waitForRender(page, seq);
    await settled(page);
    states.push(await values());
    assert.ok(Math.abs(states[1][0] - 0.3) < 1e-4 && states[2][1] === 2, JSON.stringify(states));
    assert.ok(states[3][2] > 5, `softness dragged to ${states[3][2]}`);
    assert.equal(await page.evaluate(() => document.body.dataset.undo), '3', 'three steps');
    const steps = [
        ['Control+z', 2], ['Control+z', 1], ['Control+z', 0],
        ['Control+Shift+Z', 1], ['Control+y', 2], ['Control+Shift+Z', 3],
        ['Control+z', 2],
    ];
    for (const [keys, at] of steps) {
        await pressAndRender(page, keys);
        await settled(page);
        assert.deepEqual(await values(), states[at], `${keys} to step ${at}`);
        assert.equal(await row(page, opacity).locator('input.number').inputValue(), (states[at][0] * 100).toFixed(1));
        assert.equal(await row(page, render).locator('select').inputValue(), String(states[at][1]));
    }
    // Nothing is left to undo or redo at the ends: a key more changes nothing.
    assert.equal(await page.locator('#redo').isDisabled(), false);
    await page.locator('#redo').click();
    await settled(page);
    assert.deepEqual(await values(), states[3]);
    assert.equal(await page.locator('#redo').isDisabled(), true);
    await page.keyboard.press('Control+y');
    await settled(page);
    assert.deepEqual(await values(), states[3]);
    // A new change after an undo drops what could be redone.
    await pressAndRender(page, 'Control+z');
    await typeNumber(page, row(page, opacity).locator('input.number'), '70');
    const changed = await values();
    assert.ok(Math.abs(changed[0] - 0.7) < 1e-4 && changed[1] === 2 && changed[2] === states[0][2]);
    assert.equal(await page.locator('#redo').isDisabled(), true);
    await page.keyboard.press('Control+Shift+Z');
    await settled(page);
    assert.deepEqual(await values(), changed);
    await closePage(page);
});

test('reset: one parameter by its button or a double-click on its name, all of them by Reset all', async () => {
    const page = await openPage();
    const state = await serverState(page);
    const [opacity, render, distance, resize] =
        ['Opacity', 'Render', 'Projection Distance', 'Resize Layer'].map((n) => byName(state, n));
    const reset = (p) => row(page, p).locator('button.reset');
    for (const p of [opacity, render, distance, resize]) assert.equal(await reset(p).isDisabled(), true, p.name);

    await typeNumber(page, row(page, opacity).locator('input.number'), '20');
    let seq = await renderSeq(page);
    await row(page, render).locator('select').selectOption('2');
    await waitForRender(page, seq);
    await typeNumber(page, row(page, distance).locator('input.number'), '33');
    seq = await renderSeq(page);
    await row(page, resize).locator('input[type=checkbox]').click();
    await waitForRender(page, seq);
    await settled(page);
    for (const p of [opacity, render, distance, resize]) assert.equal(await reset(p).isDisabled(), false, p.name);

    const cases = [
        ['button', opacity, () => reset(opacity).click()],
        ['double-click', render, () => row(page, render).locator('.name').dblclick()],
    ];
    for (const [how, p, act] of cases) {
        seq = await renderSeq(page);
        await act();
        await waitForRender(page, seq);
        await settled(page);
        const s = await serverState(page);
        assert.deepEqual(byName(s, p.name).value, p.default, `${how} resets ${p.name}`);
        assert.equal(byName(s, 'Projection Distance').value, 33, `${how} leaves the others`);
        assert.equal(await reset(p).isDisabled(), true, `${how}: nothing more to reset`);
    }
    const before = (await serverState(page)).params.map((p) => p.value);
    seq = await renderSeq(page);
    await page.locator('#reset-all').click();
    await waitForRender(page, seq);
    await settled(page);
    for (const p of (await serverState(page)).params) assert.deepEqual(p.value, p.default, `Reset all: ${p.name}${p.label}`);
    assert.equal(await row(page, distance).locator('input.number').inputValue(), distance.default.toFixed(1));
    assert.equal(await row(page, resize).locator('input[type=checkbox]').isChecked(), resize.default);
    // Reset all is one step of the history.
    await pressAndRender(page, 'Control+z');
    await settled(page);
    assert.deepEqual((await serverState(page)).params.map((p) => p.value), before);
    await closePage(page);
});

// The PNG bytes of an image the page shows.
function assertSamePixels(got, want, what, tolerance = 0) {
    assert.deepEqual([got.width, got.height], [want.width, want.height], `${what}: size`);
    let worst = 0, where = -1;
    for (let i = 0; i < want.data.length; i++) {
        // Colour under no coverage at all is not part of the picture.
        if (want.data[i | 3] === 0 && got.data[i | 3] === 0) continue;
        const d = Math.abs(got.data[i] - want.data[i]);
        if (d > worst) { worst = d; where = i; }
    }
    assert.ok(worst <= tolerance, `${what}: a channel differs by ${worst} at pixel ${where >> 2}`);
}

test('Before shows the source layer in place of the effect; Shift+B and the button switch back', async () => {
    const page = await openPage();
    const bypass = page.locator('#bypass');
    const toggles = [
        ['Shift+B', () => page.keyboard.press('Shift+B')],
        ['the button', () => bypass.click()],
    ];
    for (const [layerName, layer] of [['the layer it started with', decodePng(fs.readFileSync(startLayer))],
        ['an uploaded layer', decodePng(squareLayer)]]) {
        if (layer.width === 120) await uploadLayer(page, 'disc.png', squareLayer);
        for (const [how, toggle] of toggles) {
            await page.locator('#viewport').focus();
            await toggle();
            await page.waitForFunction(() => document.body.dataset.sourceShown === 'true');
            assert.equal(await bypass.getAttribute('aria-pressed'), 'true');
            assert.equal(await page.locator('#buffer').isVisible(), false, `${how}: the effect is hidden`);
            assertSamePixels(await canvasPixels(page, '#source'), layer, `${layerName}, by ${how}`);
            const shown = await page.locator('#source').boundingBox();
            const box = await page.locator('#layer-box').boundingBox();
            for (const k of ['x', 'y', 'width', 'height']) assert.ok(Math.abs(shown[k] - box[k]) < 0.5, `${how}: on the layer's box`);
            await page.locator('#viewport').focus();
            await toggle();
            await page.waitForFunction(() => document.body.dataset.bypass === 'false');
            assert.equal(await page.locator('#buffer').isVisible(), true, `${how}: the effect again`);
            assert.equal(await page.locator('#source').isVisible(), false);
        }
    }
    await closePage(page);
});

test('the background behind the image: checkerboard, black, white or a chosen colour', async () => {
    const page = await openPage();
    await uploadLayer(page, 'disc.png', squareLayer);
    // A corner of the disc's layer that nothing covers.
    const { frame, data } = await framePixels(page);
    for (let y = 0; y < 12; y++) for (let x = 0; x < 12; x++) assert.equal(data[(y * frame.width + x) * 4 + 3], 0);
    const [x0, y0] = await clientAt(page, 0.5, 0.5);
    const [x1, y1] = await clientAt(page, 11.5, 11.5);
    const clip = { x: Math.ceil(x0), y: Math.ceil(y0), width: Math.floor(x1 - x0) - 1, height: Math.floor(y1 - y0) - 1 };
    assert.ok(clip.width >= 32, `room for two checker cells: ${clip.width}`);
    const colours = async () => {
        const shot = decodePng(await page.screenshot({ clip }));
        const count = new Map();
        for (let i = 0; i < shot.data.length; i += 4) {
            const c = [shot.data[i], shot.data[i + 1], shot.data[i + 2]].join(',');
            count.set(c, (count.get(c) ?? 0) + 1);
        }
        return [...count].sort((a, b) => b[1] - a[1]);
    };
    const cases = [
        ['black', null, ['0,0,0']],
        ['white', null, ['255,255,255']],
        ['custom', '#3366cc', ['51,102,204']],
        ['checker', null, ['204,204,204', '255,255,255']],
        [null, '#20a040', ['32,160,64']], // picking a colour chooses it
    ];
    for (const [choice, colour, want] of cases) {
        if (choice) await page.locator('#background').selectOption(choice);
        if (colour) await page.locator('#background-color').fill(colour);
        const got = await colours();
        const total = clip.width * clip.height;
        const main = got.slice(0, want.length);
        assert.deepEqual(main.map((c) => c[0]).sort(), [...want].sort(), `${choice ?? colour}: ${JSON.stringify(got.slice(0, 4))}`);
        assert.ok(main.reduce((n, c) => n + c[1], 0) > total * 0.9, `${choice ?? colour}: mostly those`);
    }
    assert.equal(await page.locator('#background').inputValue(), 'custom');
    await closePage(page);
});

// Splits a command line the way a POSIX shell does for words without expansions.
function shellWords(line) {
    const words = [];
    let word = null;
    for (let i = 0; i < line.length; i++) {
        const c = line[i];
        if (c === ' ') {
            if (word !== null) words.push(word);
            word = null;
        } else if (c === "'") {
            const end = line.indexOf("'", i + 1);
            assert.ok(end > i, `closed quote in ${line}`);
            word = (word ?? '') + line.slice(i + 1, end);
            i = end;
        } else {
            assert.ok(!'"\\$`#;&|<>*?()'.includes(c), `a bare ${c} in ${line}`);
            word = (word ?? '') + c;
        }
    }
    if (word !== null) words.push(word);
    return words;
}

test('Copy as command line gives the render command that makes the same frame', async () => {
    const help = spawnSync(binary, ['render', '--help'], { encoding: 'utf8' }).stdout;
    const known = new Set([...help.matchAll(/^\s+(?:-o, )?(--[a-z][a-z-]*)/gm)].map((m) => m[1]));
    assert.ok(known.has('--opacity') && known.has('--scale'), help);
    const field = (page, p) => row(page, p).locator('input.number');
    const cases = [
        { name: 'the defaults', options: [], act: async () => {} },
        {
            name: 'typed values and a colour', options: ['--opacity', '--softness', '--shadow-color'],
            act: async (page, s) => {
                await typeNumber(page, field(page, byName(s, 'Opacity')), '73.5');
                await typeNumber(page, field(page, byName(s, 'Softness')), '4');
                const seq = await renderSeq(page);
                await row(page, byName(s, 'Shadow Color')).locator('input[type=color]').fill('#3366cc');
                await waitForRender(page, seq);
            },
        },
        {
            name: 'Glass Edge with Color Influence, resized',
            options: ['--render', '--color-influence', '--resize-layer', '--projection-distance'],
            act: async (page, s) => {
                let seq = await renderSeq(page);
                await row(page, byName(s, 'Render')).locator('select').selectOption('2');
                await waitForRender(page, seq);
                await typeNumber(page, field(page, byName(s, 'Color Influence')), '150');
                seq = await renderSeq(page);
                await row(page, byName(s, 'Resize Layer')).locator('input[type=checkbox]').click();
                await waitForRender(page, seq);
                await typeNumber(page, field(page, byName(s, 'Projection Distance')), '30');
            },
        },
        {
            name: 'the light off the layer, left of it', options: ['--light-source'],
            act: async (page, s) => {
                const p = byName(s, 'Light Source');
                await typeNumber(page, row(page, p).locator('input.number').first(), '-12.5');
                await typeNumber(page, row(page, p).locator('input.number').nth(1), '300');
            },
        },
        {
            name: 'a Color Influence left behind by Regular', options: ['--opacity'],
            act: async (page, s) => {
                let seq = await renderSeq(page);
                await row(page, byName(s, 'Render')).locator('select').selectOption('2');
                await waitForRender(page, seq);
                await typeNumber(page, field(page, byName(s, 'Color Influence')), '40');
                seq = await renderSeq(page);
                await row(page, byName(s, 'Render')).locator('select').selectOption('1');
                await waitForRender(page, seq);
                await typeNumber(page, field(page, byName(s, 'Opacity')), '12.3');
            },
        },
        {
            name: 'Quarter resolution, shadow only', options: ['--scale', '--shadow-only'], quarter: true,
            act: async (page, s) => {
                let seq = await renderSeq(page);
                await page.locator('#resolution').selectOption({ label: 'Quarter' });
                await waitForRender(page, seq);
                seq = await renderSeq(page);
                await row(page, byName(s, 'Shadow Only')).locator('input[type=checkbox]').click();
                await waitForRender(page, seq);
            },
        },
    ];
    for (const c of cases) {
        const page = await openPage({ permissions: ['clipboard-read', 'clipboard-write'] });
        await c.act(page, await serverState(page));
        await settled(page);
        await page.locator('#copy-command').click();
        await page.waitForFunction(() => document.querySelector('#command-status').textContent !== '');
        const line = await page.evaluate(() => navigator.clipboard.readText());
        assert.equal(await page.locator('#command').inputValue(), line, `${c.name}: shown as copied`);
        const words = shellWords(line);
        const output = `${path.basename(startLayer, '.png')}-shadow.png`;
        assert.deepEqual(words.slice(0, 5), ['obscurandelle', 'render', startLayer, '-o', output], line);
        const options = words.slice(5).filter((w) => w.startsWith('--')).map((w) => w.split('=')[0]);
        for (const o of options) assert.ok(known.has(o), `${c.name}: ${o} is an option of render`);
        assert.deepEqual(options.sort(), [...c.options].sort(), `${c.name}: ${line}`);

        const out = path.join(tmp, 'command.png');
        fs.rmSync(out, { force: true });
        const args = ['render', startLayer, '-o', out, ...words.slice(5)];
        const run = spawnSync(binary, args, { encoding: 'utf8' });
        assert.equal(run.status, 0, `${c.name}: ${line}\n${run.stderr}`);
        // The cut-off shadow is named on the command line as in the preview's banner; nothing else.
        const otherWarnings = run.stderr.split('\n').filter((l) => l && !l.includes('cut off at the output'));
        assert.deepEqual(otherWarnings, [], `${c.name}: no warning`);
        const made = decodePng(fs.readFileSync(out));
        const want = c.quarter ? await canvasPixels(page, '#frame') : await exportPng(page, 'command-export.png');
        assertSamePixels(made, want, c.name);
        await closePage(page);
    }
});

test('typed values: the command line\'s forms and arithmetic are read by the server; refusals clear on a good value', async () => {
    const page = await openPage();
    const state = await serverState(page);
    const cases = [
        // [parameter, typed, value kept (null: refused, unchanged), message matching, message not matching]
        ['Opacity', '2*5', 0.1, /understood 10/],
        ['Opacity', '(20 + 30) / 2', 0.25, /understood 25/],
        ['Opacity', '40%', 0.4, null],
        ['Opacity', '150', null, /^Opacity: 150 is outside the accepted range 0 to 100/, /1\.5|--/],
        ['Opacity', '2*100', null, /200 is outside the accepted range 0 to 100/],
        ['Opacity', 'abc', null, /not a number/],
        ['Opacity', '3/0', null, /divides by zero/],
        ['Opacity', '2**5', null, /not a number/],
        ['Projection Distance', '-1', null, /outside the accepted range 0 to 100/],
        ['Projection Distance', '3*4', 12, /understood 12$/],
        ['Projection Distance', '30%', 30, null],
        ['Softness', '12px', 12, null],
        ['Softness', '7.25', 7.25, null],
    ];
    for (const [name, typed, kept, message, notMessage] of cases) {
        const p = byName(state, name);
        const r = row(page, p);
        const before = byName(await serverState(page), name).value;
        await typeNumber(page, r.locator('input.number'), typed, { accepted: kept !== null });
        const now = byName(await serverState(page), name).value;
        const k = p.percent ? 100 : 1;
        // Sliders keep 16.16 fixed point: within half a step of what was typed.
        assert.ok(Math.abs(now - (kept ?? before)) <= 0.5 / 65536, `${name} "${typed}": ${now}`);
        assert.equal(await r.locator('input.number').inputValue(), (now * k).toFixed(p.precision), `${name} "${typed}" shown`);
        const text = kept === null ? await r.locator('.error').innerText() : await r.locator('.note:not(.beyond-note)').innerText().catch(() => '');
        const visible = await r.locator(kept === null ? '.error' : '.note:not(.beyond-note)').isVisible();
        if (message) {
            assert.ok(visible, `${name} "${typed}": a message`);
            assert.match(text, message, `${name} "${typed}"`);
        } else {
            assert.equal(visible, false, `${name} "${typed}": nothing to say`);
        }
        if (notMessage) assert.doesNotMatch(text, notMessage, `${name} "${typed}"`);
        if (kept !== null) assert.equal(await page.locator('.param .error:visible').count(), 0, `${name} "${typed}": no error left anywhere`);
    }
    // The light takes pixels, percents of the layer and arithmetic, each axis on its own.
    const light = byName(state, 'Light Source');
    const [lx, ly] = [row(page, light).locator('input.number').first(), row(page, light).locator('input.number').nth(1)];
    await typeNumber(page, lx, '100+20.5');
    assert.equal(byName(await serverState(page), 'Light Source').value.x, 120.5);
    assert.match(await row(page, light).locator('.note').first().innerText(), /understood 120\.5/);
    await typeNumber(page, lx, '-3091.25');
    assert.ok(await lx.evaluate((e) => e.scrollWidth <= e.clientWidth), 'a 4-digit position shows whole');
    await typeNumber(page, lx, '50%');
    await typeNumber(page, ly, '25%');
    assert.deepEqual(byName(await serverState(page), 'Light Source').value,
        { x: state.layer.width / 2, y: state.layer.height / 4 });

    // Softness beyond its slider's span (0 to 50, the effect accepts up to 100) says so.
    const soft = byName(state, 'Softness');
    await typeNumber(page, row(page, soft).locator('input.number'), '80');
    assert.equal(await row(page, soft).getAttribute('data-beyond'), 'true');
    assert.match(await row(page, soft).locator('.beyond-note').innerText(), /80 is beyond the slider's span 0 to 50/);
    await typeNumber(page, row(page, soft).locator('input.number'), '20');
    assert.equal(await row(page, soft).locator('.beyond-note').isVisible(), false);
    await closePage(page);
});

test('the cut-off banner comes and goes without moving the picture', async () => {
    const page = await openPage();
    const distance = byName(await serverState(page), 'Projection Distance');
    const field = row(page, distance).locator('input.number');
    const boxes = async () => Promise.all(['#viewport', '#buffer', '#light-handle'].map((s) => page.locator(s).boundingBox()));
    await typeNumber(page, field, '5');
    assert.equal(await page.locator('#cutoff-warning').isVisible(), false);
    const clear = await boxes();
    await typeNumber(page, field, '90');
    assert.equal(await page.locator('#cutoff-warning').isVisible(), true);
    assert.deepEqual(await boxes(), clear, 'the banner lies over the viewer');
    await typeNumber(page, field, '5');
    assert.equal(await page.locator('#cutoff-warning').isVisible(), false);
    assert.deepEqual(await boxes(), clear);
    await closePage(page);
});

test('a second preview on the port in use fails with a message; pages keep landing on the first', async () => {
    const port = new URL(baseUrl).port;
    const second = spawnSync(binary, ['preview', startLayer, '--port', port], { encoding: 'utf8', timeout: 20000 });
    assert.equal(second.status, 3, `exit code; stdout: ${second.stdout}`);
    assert.match(second.stderr, new RegExp(`port ${port}: the port is in use`));
    assert.doesNotMatch(second.stdout, /Preview at/);
    for (let i = 0; i < 4; i++) {
        const page = await openPage();
        assert.equal(await page.locator('#status').textContent(), 'Ready');
        assert.equal((await serverState(page)).session, await page.evaluate(() => window.preview.session));
        await closePage(page);
    }
});

test('a page whose session was closed to make room for newer ones says so', async () => {
    const page = await openPage();
    const opacity = byName(await serverState(page), 'Opacity');
    // Eight newer sessions (as many as the server keeps) push this page's out.
    for (let i = 0; i < 8; i++) {
        const r = await fetch(new URL('/api/session', baseUrl), { method: 'POST' });
        assert.equal(r.status, 200);
    }
    await row(page, opacity).locator('input.number').fill('40');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.body.dataset.sessionLost === 'true');
    const status = await page.locator('#status').textContent();
    assert.match(status, /closed to make room/);
    assert.match(status, /reload the page/);
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]', { timeout: 20000 });
    assert.equal(await page.locator('#status').textContent(), 'Ready');
    await closePage(page);
});

// Sends a POST with the given headers and the first bytes of a body, and gives the answer
// without sending the rest.
function postHead(pathname, headers) {
    return new Promise((resolve, reject) => {
        const u = new URL(pathname, baseUrl);
        const req = http.request({ host: u.hostname, port: u.port, path: u.pathname + u.search, method: 'POST', headers });
        req.on('response', (res) => {
            let body = '';
            res.on('data', (d) => { body += d; });
            res.on('end', () => { req.destroy(); resolve({ status: res.statusCode, body }); });
        });
        req.on('error', reject);
        req.write('0123456789abcdef');
    });
}

test('bodies sent in chunks or over the cap get 413 before they are sent whole', async () => {
    const page = await openPage();
    const session = await page.evaluate(() => window.preview.session);
    const cases = [
        ['/api/render', { 'Transfer-Encoding': 'chunked' }, /in chunks/],
        ['/api/layer', { 'Transfer-Encoding': 'chunked' }, /in chunks/],
        ['/api/render', { 'Content-Length': String(2 ** 20 + 1) }, /too large/],
        ['/api/layer', { 'Content-Length': String(2 ** 40) }, /too large/],
    ];
    for (const [route, headers, message] of cases) {
        const r = await postHead(`${route}?session=${session}`, headers);
        assert.equal(r.status, 413, `${route} ${JSON.stringify(headers)}: ${r.body}`);
        assert.match(JSON.parse(r.body).error, message);
    }
    // The page's own upload over the cap is told the same.
    const big = await page.evaluate(async () => {
        const r = await fetch(`/api/layer?session=${window.preview.session}`, {
            method: 'POST', body: new Uint8Array(65 * 2 ** 20),
        });
        return { status: r.status, error: (await r.json()).error };
    });
    assert.equal(big.status, 413);
    assert.match(big.error, /too large/);
    await closePage(page);
});

test('SIGTERM stops the server with slow clients and renders still open', async () => {
    const { proc, url } = await startServer(startLayer);
    const u = new URL(url);
    const sockets = [];
    for (let i = 0; i < 20; i++) {
        const sock = net.connect(Number(u.port), u.hostname);
        sock.on('error', () => {});
        sock.write('GET / HTTP/1.1\r\nHo');
        sockets.push(sock);
    }
    const session = (await (await fetch(new URL('/api/session', url), { method: 'POST' })).json()).session;
    const exports = [];
    for (let i = 0; i < 4; i++) exports.push(fetch(new URL(`/api/export?session=${session}`, url)).catch((e) => e));
    const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    proc.kill('SIGTERM');
    const bound = new Promise((resolve) => setTimeout(() => resolve('still running'), 10000));
    const result = await Promise.race([exited, bound]);
    for (const sock of sockets) sock.destroy();
    if (result === 'still running') proc.kill('SIGKILL');
    assert.deepEqual(result, { code: 143, signal: null }); // 128 + SIGTERM, as a shell reports it
    await Promise.all(exports);
});

test('a session whose render counter ran to its end still renders the page\'s changes', async () => {
    const page = await openPage();
    const opacity = byName(await serverState(page), 'Opacity');
    const last = await page.evaluate(async () => (await fetch(`/api/render?session=${window.preview.session}`, {
        method: 'POST', body: JSON.stringify({ seq: 2 ** 53 - 1 }),
    })).status);
    assert.equal(last, 200);
    for (const [value, epoch] of [['30', 2 ** 52], ['60', 2 ** 52 + 10]]) {
        await typeNumber(page, row(page, opacity).locator('input.number'), value);
        await settled(page);
        const now = byName(await serverState(page), 'Opacity').value;
        assert.ok(Math.abs(now - Number(value) / 100) < 1e-4, `Opacity ${now} after typing ${value}`);
        // The frame on screen is the one for the value typed.
        const shown = await framePixels(page);
        const fresh = await page.evaluate(async (e) => {
            const r = await fetch(`/api/render?session=${window.preview.session}`, {
                method: 'POST', body: JSON.stringify({ seq: 2 ** 53 - 1, epoch: e, format: 'rgba' }),
            });
            return Array.from(new Uint8Array(await r.arrayBuffer()));
        }, epoch);
        // That render leaves the session's counter far ahead of the page's again.
        assert.deepEqual(fresh, shown.data, `Opacity ${value}`);
    }
    await closePage(page);
});

// ---------------------------------------------------------------------------------------------
// The viewer's checks

// The bytes drawn on the frame's canvas at output pixel (x, y).
const drawnAt = (page, x, y) => page.evaluate(([x, y]) =>
    Array.from(document.querySelector('#frame').getContext('2d').getImageData(x, y, 1, 1).data), [x, y]);

// The first pixel of the frame whose raw bytes pass `want`, as [x, y, rgba].
function findPixel({ frame, data }, want) {
    for (let i = 0; i < data.length; i += 4) {
        const px = data.slice(i, i + 4);
        if (want(px)) return [(i >> 2) % frame.width, Math.floor((i >> 2) / frame.width), px];
    }
    throw new Error('no such pixel in the frame');
}

test('R, G, B and A show one channel as grey; exposure and gamma change only what is drawn; the probe reads the render', async () => {
    const page = await openPage();
    await uploadLayer(page, 'disc.png', squareLayer);
    const shown = await framePixels(page);
    const [ox, oy, px] = findPixel(shown, (p) => p[3] === 255 && p[0] > 100);
    await page.locator('#viewport').focus();
    for (const [key, want] of [['a', [255, 255, 255, 255]], ['r', [px[0], px[0], px[0], 255]],
        ['g', [px[1], px[1], px[1], 255]], ['b', [px[2], px[2], px[2], 255]], ['b', px]]) {
        await page.keyboard.press(key);
        assert.deepEqual(await drawnAt(page, ox, oy), want, `after ${key}`);
    }
    const [tx, ty] = findPixel(shown, (p) => p[3] === 0).slice(0, 2);
    await page.keyboard.press('a');
    assert.deepEqual(await drawnAt(page, tx, ty), [0, 0, 0, 255], 'transparency is black in the alpha view');
    await page.keyboard.press('c');

    // One stop up doubles the linear light; gamma 2 takes its square root.
    const lin = (v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
    const enc = (l) => Math.round(255 * (l <= 0.0031308 ? l * 12.92 : 1.055 * l ** (1 / 2.4) - 0.055));
    for (const [id, value, f] of [['#exposure', '1', (v) => enc(Math.min(1, lin(v) * 2))],
        ['#gamma', '2', (v) => enc(Math.min(1, lin(v) * 2) ** 0.5)]]) {
        await page.locator(id).fill(value);
        const drawn = await drawnAt(page, ox, oy);
        assert.deepEqual(drawn.slice(0, 3), px.slice(0, 3).map(f), `${id} ${value}`);
    }
    assert.deepEqual((await framePixels(page)).data, shown.data, 'the render\'s own bytes are kept');
    await page.locator('#display-reset').click();
    assert.deepEqual(await drawnAt(page, ox, oy), px);

    const f = shown.frame;
    const [cx, cy] = await clientAt(page, (ox - f.originX + 0.5) * f.scale, (oy - f.originY + 0.5) * f.scale);
    await page.mouse.move(cx, cy);
    const probe = page.locator('#probe');
    assert.equal(await probe.getAttribute('data-output'), `${ox},${oy}`);
    assert.equal(await probe.getAttribute('data-rgba'), px.join(','));
    assert.match(await probe.textContent(), /linear \d\.\d{4}/);
    await closePage(page);
});

test('a wipe shows the source left of its line and the result right of it; side by side shows both', async () => {
    const page = await openPage();
    await uploadLayer(page, 'disc.png', squareLayer);
    await page.locator('#background').selectOption('white');
    const shown = await framePixels(page);
    // A pixel of shadow where the layer is transparent: grey in the result, white in the source.
    const [ox, oy] = findPixel(shown, (p) => p[3] > 60 && p[3] < 250 && p[0] < 50);
    const f = shown.frame;
    const screenAt = async () => {
        const [cx, cy] = await clientAt(page, (ox - f.originX + 0.5) * f.scale, (oy - f.originY + 0.5) * f.scale);
        const clip = { x: Math.floor(cx), y: Math.floor(cy), width: 1, height: 1 };
        return decodePng(await page.screenshot({ clip })).data[0];
    };
    await page.locator('#viewport').focus();
    await page.keyboard.press('w');
    await page.waitForFunction(() => !document.querySelector('#source').hidden);
    for (const [at, source] of [['100', true], ['0', false]]) {
        await page.locator('#wipe').fill(at);
        const v = await screenAt();
        assert.ok(source ? v > 250 : v < 200, `wipe at ${at}%: ${v}`);
    }
    await page.keyboard.press('s');
    const src = await page.locator('#source').boundingBox();
    const layerBox = await page.locator('#layer-box').boundingBox();
    assert.ok(src.x + src.width <= layerBox.x, 'the source to the left of the result');
    assert.ok(Math.abs(src.width - layerBox.width) < 0.5 && Math.abs(src.y - layerBox.y) < 0.5);
    assert.ok(await screenAt() < 200, 'the result itself is shown beside it');
    assertSamePixels(await canvasPixels(page, '#source'), decodePng(squareLayer), 'the source side by side');
    await closePage(page);
});

test('a region drawn with Shift + drag is all that is rendered, until it is cleared', async () => {
    const page = await openPage();
    await uploadLayer(page, 'disc.png', squareLayer);
    const whole = await framePixels(page);
    const seq = await renderSeq(page);
    const [x0, y0] = await clientAt(page, 5, 5);
    const [x1, y1] = await clientAt(page, 40, 30);
    await page.keyboard.down('Shift');
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    await page.mouse.move(x1, y1, { steps: 4 });
    await page.mouse.up();
    await page.keyboard.up('Shift');
    await waitForRender(page, seq);
    const { frame } = await framePixels(page);
    const region = (await page.locator('body').getAttribute('data-region')).split(',').map(Number);
    assert.deepEqual(frame.area, { x: region[0] + frame.originX, y: region[1] + frame.originY, width: region[2], height: region[3] });
    assert.ok(region[2] >= 30 && region[3] >= 20, `region ${region}`);
    // The disc's centre is outside the region: nothing is drawn there now.
    assert.equal(whole.data[((45 + whole.frame.originY) * whole.frame.width + 60 + whole.frame.originX) * 4 + 3], 255);
    assert.equal((await drawnAt(page, 60 + frame.originX, 45 + frame.originY))[3], 0);
    const inside = await drawnAt(page, region[0] + frame.originX + 2, region[1] + frame.originY + 2);
    const i = ((region[1] + 2 + whole.frame.originY) * whole.frame.width + region[0] + 2 + whole.frame.originX) * 4;
    assert.equal(inside[3], whole.data[i + 3], 'inside it, the whole render\'s pixels');
    const again = await renderSeq(page);
    await page.locator('#region-clear').click();
    await waitForRender(page, again);
    assert.deepEqual((await framePixels(page)).data, whole.data);
    await closePage(page);
});

test('a reload keeps the values, the history and an uploaded layer; a preset saves and loads them', async () => {
    const page = await openPage();
    await uploadLayer(page, 'disc.png', squareLayer);
    const state = await serverState(page);
    const soft = byName(state, 'Softness');
    await typeNumber(page, row(page, soft).locator('input.number'), '33');
    await typeNumber(page, row(page, byName(state, 'Opacity')).locator('input.number'), '70');
    assert.equal(await page.locator('body').getAttribute('data-undo'), '2');
    const before = await framePixels(page);

    let seq = await renderSeq(page);
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    await waitForRender(page, -1);
    assert.equal(await page.locator('body').getAttribute('data-resumed'), 'true');
    assert.equal(await row(page, soft).locator('input.number').inputValue(), '33.0');
    assert.equal(await page.locator('body').getAttribute('data-undo'), '2', 'the history too');
    assert.deepEqual((await framePixels(page)).data, before.data, 'the uploaded layer is still there');
    seq = await renderSeq(page);
    await page.locator('#undo').click();
    await waitForRender(page, seq);
    assert.equal(byName(await serverState(page), 'Opacity').value, 0.5, 'undo after the reload');

    // The preset: the values by option name as the command line types them.
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#save-preset').click()]);
    const file = path.join(tmp, 'saved.preset.json');
    await download.saveAs(file);
    const preset = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(preset, { 'obscurandelle-preset': 1, values: { softness: '33' } });
    await typeNumber(page, row(page, soft).locator('input.number'), '5');
    preset.values['light-source'] = '25%,50%';
    fs.writeFileSync(file, JSON.stringify(preset));
    seq = await renderSeq(page);
    await page.locator('#load-preset').setInputFiles(file);
    await waitForRender(page, seq);
    const loaded = await serverState(page);
    assert.equal(byName(loaded, 'Softness').value, 33);
    assert.deepEqual(byName(loaded, 'Light Source').value, { x: 30, y: 45 });
    fs.writeFileSync(file, JSON.stringify({ 'obscurandelle-preset': 1, values: { sofness: '3' } }));
    await page.locator('#load-preset').setInputFiles(file);
    await page.locator('#preset-error').waitFor({ state: 'visible' });
    assert.match(await page.locator('#preset-error').innerText(), /no option --sofness \(did you mean --softness\?\)/);

    // Copy as command line names the upload as such; Export is the file the command writes.
    await page.locator('#copy-command').click();
    assert.match(await page.locator('#command').inputValue(), /^obscurandelle render disc\.png -o disc-shadow\.png /);
    await page.waitForFunction(() => document.querySelector('#command-status').textContent !== '');
    assert.match(await page.locator('#command-status').innerText(), /disc\.png was uploaded/);
    const [exported] = await Promise.all([page.waitForEvent('download'), page.locator('#export').click()]);
    assert.equal(exported.suggestedFilename(), 'disc-shadow.png');
    await closePage(page);
});

test('a sequence: keys at frames, the path between them, scrubbing, playback and the command line', async () => {
    const dir = path.join(tmp, 'seq');
    fs.mkdirSync(dir, { recursive: true });
    for (let f = 1; f <= 4; f++) {
        fs.writeFileSync(path.join(dir, `ball.${String(f).padStart(4, '0')}.png`), png(64, 48, (x, y) =>
            ((x - 16 - f * 6) ** 2 + (y - 24) ** 2 < 100 ? [200, 60, 40, 255] : [0, 0, 0, 0])));
    }
    const pattern = path.join(dir, 'ball.%04d.png');
    const { proc, url } = await startServer(pattern);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, permissions: ['clipboard-read', 'clipboard-write'] });
    try {
        const page = await context.newPage();
        const errors = [];
        page.on('pageerror', (e) => errors.push(String(e)));
        await page.goto(url);
        await page.waitForSelector('body[data-ready="true"]');
        assert.ok(await page.locator('#timeline').isVisible());
        const state = await serverState(page);
        assert.deepEqual(state.timeline.frames, [1, 2, 3, 4]);
        const light = byName(state, 'Light Source');
        const lightRow = row(page, light);
        const [lx, ly] = [lightRow.locator('input.number').first(), lightRow.locator('input.number').nth(1)];
        await typeNumber(page, lx, '10');
        await typeNumber(page, ly, '8');
        let seq = await renderSeq(page);
        await lightRow.locator('.key').click();
        await waitForRender(page, seq);
        for (let i = 0; i < 3; i++) {
            seq = await renderSeq(page);
            await page.locator('#viewport').focus();
            await page.keyboard.press('.');
            await waitForRender(page, seq);
        }
        assert.equal(await page.locator('body').getAttribute('data-frame'), '4');
        await typeNumber(page, lx, '40'); // a keyed parameter changed at a frame is keyed there
        const keyed = (await serverState(page)).timeline.keys[light.index];
        assert.deepEqual(keyed.frames, [1, 4]);
        assert.equal(keyed.text, '1:10,8 4:40,8');
        assert.equal((await page.locator('#light-path polyline').getAttribute('points')).split(' ').length, 4);
        assert.equal(await page.locator('.key-mark').count(), 2);

        // Frame 2 is a third of the way: the values shown are the interpolated ones.
        seq = await renderSeq(page);
        await page.locator('#frame-slider').fill('1');
        await waitForRender(page, seq);
        assert.equal(byName(await serverState(page), 'Light Source').value.x, 20);
        assert.equal(await lx.inputValue(), '20');
        const shown = await canvasPixels(page, '#frame');

        // The command renders the same frames from the same pattern.
        await page.locator('#copy-command').click();
        await page.waitForFunction(() => document.querySelector('#command-status').textContent !== '');
        const words = shellWords(await page.locator('#command').inputValue());
        assert.deepEqual(words.slice(2, 5), [pattern, '-o', 'ball-shadow.%04d.png']);
        assert.ok(words.includes('--frames') && words.includes('--light-source=1:10,8 4:40,8'), words.join(' '));
        const out = path.join(dir, 'out.%04d.png');
        const run = spawnSync(binary, ['render', pattern, '-o', out, ...words.slice(5)], { encoding: 'utf8' });
        assert.equal(run.status, 0, run.stderr);
        assertSamePixels(decodePng(fs.readFileSync(path.join(dir, 'out.0002.png'))), shown, 'frame 2');

        // Playback: every frame once as it comes, then from the cache round and round.
        await page.keyboard.press('k');
        await page.waitForFunction(() => document.body.dataset.framesKept === '4' && window.playedFrames >= 10, null, { timeout: 20000 });
        await page.keyboard.press('k');
        await page.waitForFunction(() => document.body.dataset.playing === 'false' && document.body.dataset.busy === 'false');
        const at = Number(await page.locator('body').getAttribute('data-frame'));
        assert.ok([1, 2, 3, 4].includes(at));

        // A reload comes back at the same frame with the keys.
        await page.reload();
        await page.waitForSelector('body[data-ready="true"]');
        assert.equal(Number(await page.locator('body').getAttribute('data-frame')), at);
        assert.deepEqual((await serverState(page)).timeline.keys[light.index].frames, [1, 4]);
        assert.deepEqual(errors, []);
    } finally {
        await context.close();
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGINT');
        await exited;
    }
});
