// Browser tests of `obscurandelle preview`: the built command serves the page, the system's
// Chromium (driven by Playwright) uses it as a person would.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const buildDir = path.resolve(here, process.env.OBS_BUILD_DIR ?? '../../build/release');
const binary = path.join(buildDir, 'cli', 'obscurandelle');
const shots = path.join(here, 'screenshots');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'obs-preview-'));

// ---------------------------------------------------------------------------------------------
// A small PNG writer for fixtures (RGBA, 8 bits, no filtering).

function crc32(buf) {
    let c = ~0;
    for (const b of buf) {
        c ^= b;
        for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
    }
    return ~c >>> 0;
}

function chunk(type, data) {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'ascii');
    data.copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
}

function png(width, height, pixel) {
    const raw = Buffer.alloc((width * 4 + 1) * height);
    for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
            const o = y * (width * 4 + 1) + 1 + x * 4;
            const [r, g, b, a] = pixel(x, y);
            raw[o] = r; raw[o + 1] = g; raw[o + 2] = b; raw[o + 3] = a;
        }
    }
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(width, 0);
    ihdr.writeUInt32BE(height, 4);
    ihdr[8] = 8; ihdr[9] = 6;
    return Buffer.concat([
        Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
        chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
    ]);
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
async function openPage() {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
    const page = await context.newPage();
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

// RGBA bytes of the frame on screen, with its geometry.
const framePixels = (page) => page.evaluate(() => {
    const img = document.querySelector('#frame');
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return { frame: window.preview.frame, data: Array.from(g.getImageData(0, 0, c.width, c.height).data) };
});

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
    await row.locator('summary').click(); // unfold it
    const slider = row.locator('input[type=range]');
    for (const choice of [2, 1, 2]) {
        await page.locator(`.param[data-index="${render.index}"] select`).selectOption(String(choice));
        const disabled = choice === 1;
        await page.waitForFunction(([i, d]) => document.querySelector(`.param[data-index="${i}"]`)
            .dataset.disabled === String(d), [influence.index, disabled]);
        assert.equal(await slider.isDisabled(), disabled);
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

    // The frame on screen is the one for the final position.
    const fresh = await page.evaluate(async () => {
        const r = await fetch(`/api/render?session=${window.preview.session}`, {
            method: 'POST', body: JSON.stringify({ seq: 1e9, scale: 1 }),
        });
        const bmp = await createImageBitmap(await r.blob());
        const c = document.createElement('canvas');
        c.width = bmp.width; c.height = bmp.height;
        c.getContext('2d').drawImage(bmp, 0, 0);
        return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);
    });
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
            ...window.preview.frame, natural: document.querySelector('#frame').naturalWidth,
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
