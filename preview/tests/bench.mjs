// Speed of the preview as a person sees it, in the system's Chromium, for a 1080p and a 4K layer
// at Fit and at 100 % zoom: the time from a typed change to its first picture on screen and to
// the final one (medians), pictures a second while the light is dragged by pointer events
// dispatched inside the page (125 a second unless OBS_BENCH_MOVE_RATE says otherwise, so the
// benchmark's own round trips set no limit), and release to the final picture; and the time of a
// small request on a kept-alive connection beside one on a connection of its own; and playback
// of a 48-frame 1080p sequence, its first pass and then from the page's cache. The load average
// is printed before and after. Run on request (scripts/bench-preview.sh), not with the
// tests.
//
//   OBS_BUILD_DIR=build/release node preview/tests/bench.mjs
//   OBS_BENCH_CHANGES=21 OBS_BENCH_DRAG_MS=5000 ...   changes per median, length of each drag
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { encodePng } from './png.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(process.cwd(), process.env.OBS_BUILD_DIR ?? path.join(here, '../../build/release'));
const binary = path.join(buildDir, 'cli', 'obscurandelle');
const changes = Number(process.env.OBS_BENCH_CHANGES ?? 15);
const dragMs = Number(process.env.OBS_BENCH_DRAG_MS ?? 4000);
const moveRate = Number(process.env.OBS_BENCH_MOVE_RATE ?? 125); // pointer events a second
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'obs-bench-'));

// A title card: rounded bars and discs with soft edges on transparency, like a graphics layer.
// Grain on it (a few levels of noise in every pixel, as a photographed or rendered plate has)
// leaves no runs of one pixel for the answers to tell once: the page's worst case.
function layerPng(width, height, grain = false) {
    const u = Math.min(width, height);
    const shapes = [
        { kind: 'bar', x0: 0.15 * width, x1: 0.85 * width, y: 0.45 * height, r: 0.08 * u, c: [70, 80, 140] },
        { kind: 'bar', x0: 0.3 * width, x1: 0.7 * width, y: 0.7 * height, r: 0.025 * u, c: [250, 170, 40] },
        { kind: 'disc', x: 0.2 * width, y: 0.3 * height, r: 0.12 * u, c: [90, 180, 230] },
        { kind: 'disc', x: 0.85 * width, y: 0.75 * height, r: 0.08 * u, c: [240, 100, 140] },
    ];
    return encodePng(width, height, (x, y) => {
        let a = 0, c = [0, 0, 0];
        for (const s of shapes) {
            const dx = s.kind === 'disc' ? x - s.x : x < s.x0 ? x - s.x0 : x > s.x1 ? x - s.x1 : 0;
            const d = Math.hypot(dx, y - s.y) - s.r;
            const cover = Math.min(1, Math.max(0, 0.5 - d));
            if (cover > 0) {
                a = cover + a * (1 - cover);
                c = s.c;
            }
        }
        const n = grain ? ((x * 7919 + y * 104729) ^ (x * y)) % 9 - 4 : 0;
        return [c[0] + n, c[1] + n, c[2] + n, a > 0 ? Math.max(1, Math.round(a * 255) - Math.abs(n)) : 0];
    }, 3);
}

function findChromium() {
    const candidates = [process.env.OBS_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser'];
    for (const c of candidates) if (c && fs.existsSync(c)) return c;
    throw new Error('no Chromium found: install chromium or set OBS_CHROMIUM');
}

function startServer(layerPath) {
    return new Promise((resolve, reject) => {
        const proc = spawn(binary, ['preview', layerPath, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '', err = '';
        const timer = setTimeout(() => reject(new Error(`no address printed: ${out}${err}`)), 30000);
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

const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// `count` POST /api/session, one after another, through `agent` (kept alive: one connection for
// all; false: a connection each); the median of their times from request to whole answer, and
// how many connections they took.
async function sessionRequests(baseUrl, agent, count) {
    const times = [], sockets = new Set();
    for (let i = 0; i < count; i++) {
        const t0 = performance.now();
        await new Promise((resolve, reject) => {
            const req = http.request(new URL('/api/session', baseUrl), { method: 'POST', agent }, (res) => {
                res.resume();
                res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`status ${res.statusCode}`))));
            });
            req.on('socket', (s) => sockets.add(s));
            req.on('error', reject);
            req.end();
        });
        times.push(performance.now() - t0);
    }
    return { ms: median(times), connections: sockets.size };
}

async function keptAlive(baseUrl) {
    const count = 20;
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const one = await sessionRequests(baseUrl, agent, count);
    agent.destroy();
    const each = await sessionRequests(baseUrl, false, count);
    console.log(`POST /api/session x${count}: ${one.ms.toFixed(2)} ms median kept alive` +
        ` (${one.connections} connection), ${each.ms.toFixed(2)} ms median on a new connection each` +
        ` (${each.connections} connections)`);
}

// From a typed Opacity (the change event) to the first animation frame after the new picture
// was drawn in the page, measured inside the page; and to the moment the picture at the chosen
// resolution is in (the first may be at the viewer's coarser one).
async function changeToPicture(page) {
    const times = [], full = [];
    for (let i = 0; i < changes; i++) {
        const ms = await page.evaluate((value) => new Promise((resolve) => {
            const field = [...document.querySelectorAll('.param')]
                .find((r) => r.querySelector('.name')?.textContent === 'Opacity').querySelector('input.number');
            const before = Number(document.body.dataset.renderSeq);
            const t0 = performance.now();
            const watch = new MutationObserver(() => {
                if (Number(document.body.dataset.renderSeq) <= before) return;
                watch.disconnect();
                requestAnimationFrame(() => requestAnimationFrame(() => resolve({ first: performance.now() - t0, t0 })));
            });
            watch.observe(document.body, { attributes: true, attributeFilter: ['data-render-seq'] });
            field.value = String(value);
            field.dispatchEvent(new Event('change', { bubbles: true }));
        }), 30 + (i % 2) * 40);
        await page.waitForFunction(() => document.body.dataset.busy === 'false', null, { polling: 'raf' });
        full.push(await page.evaluate(() => performance.now()) - ms.t0);
        times.push(ms.first);
    }
    return { first: median(times), full: median(full) };
}

// Drags the light round a circle for dragMs: the button goes down and up through the mouse, and
// the moves in between are pointer events dispatched inside the page at `rate` a second, so the
// benchmark's own round trips do not limit them; counts the pictures that reach the screen.
async function dragFps(page, rate) {
    const handle = await page.locator('#light-handle').boundingBox();
    const cx = handle.x + handle.width / 2, cy = handle.y + handle.height / 2;
    await page.evaluate(() => {
        window.benchFrames = 0;
        window.benchWatch = new MutationObserver(() => { window.benchFrames++; });
        window.benchWatch.observe(document.body, { attributes: true, attributeFilter: ['data-render-seq'] });
        const h = document.querySelector('#light-handle');
        h.addEventListener('pointerdown', (ev) => { window.benchPointer = ev.pointerId; }, { once: true });
    });
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    const moved = await page.evaluate(({ cx, cy, ms, rate }) => new Promise((resolve) => {
        const h = document.querySelector('#light-handle');
        const t0 = performance.now();
        let moves = 0;
        const step = () => {
            const now = performance.now();
            // As many moves as are due by now: timers run late under load, the rate holds.
            while (moves < ((now - t0) / 1000) * rate) {
                const a = moves++ / 20;
                h.dispatchEvent(new PointerEvent('pointermove', {
                    bubbles: true, pointerId: window.benchPointer ?? 1, pointerType: 'mouse', buttons: 1,
                    clientX: cx + 80 * Math.sin(a), clientY: cy + 60 * (1 - Math.cos(a)),
                }));
            }
            if (now - t0 < ms) setTimeout(step, 2);
            else resolve({ moves, seconds: (now - t0) / 1000, frames: window.benchFrames });
        };
        step();
    }), { cx, cy, ms: dragMs, rate });
    // Release to the frame at the chosen resolution on screen (polled each animation frame).
    const t1 = Date.now();
    await page.mouse.up();
    await page.waitForFunction(() => document.body.dataset.busy === 'false' &&
        window.preview.frame.scale === window.preview.scale && window.preview.frame.whole, null,
    { timeout: 60000, polling: 'raf' });
    const release = Date.now() - t1;
    await page.evaluate(() => window.benchWatch.disconnect());
    return { fps: moved.frames / moved.seconds, moves: moved.moves / moved.seconds, release };
}

// A 48-frame 1080p sequence with the light keyed across it: the first pass (frames rendered and
// shown as they come) and playback from the cache once every frame is in, in frames a second.
async function playback(file) {
    const dir = path.join(tmp, 'seq');
    fs.mkdirSync(dir, { recursive: true });
    for (let f = 1; f <= 48; f++) fs.copyFileSync(file, path.join(dir, `shot.${String(f).padStart(4, '0')}.png`));
    const { proc, url } = await startServer(path.join(dir, 'shot.%04d.png'));
    try {
        const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
        const page = await context.newPage();
        await page.goto(url);
        await page.waitForSelector('body[data-ready="true"]', { timeout: 60000 });
        const post = (route, body) => page.evaluate(async ([r, b]) => {
            const res = await fetch(`${r}?session=${window.preview.session}`, { method: 'POST', body: JSON.stringify(b) });
            return res.json();
        }, [route, body]);
        await post('/api/params', { values: [{ index: 3, text: '10%,10%' }] });
        await post('/api/keys', { index: 3, frame: 1, action: 'set' });
        await post('/api/frame', { frame: 48 });
        await post('/api/params', { values: [{ index: 3, text: '90%,80%' }] });
        await post('/api/frame', { frame: 1 });
        await page.reload();
        await page.waitForSelector('body[data-ready="true"]', { timeout: 60000 });
        const t0 = Date.now();
        await page.keyboard.press('k');
        await page.waitForFunction(() => document.body.dataset.framesKept === '48', null, { timeout: 120000, polling: 50 });
        const first = 48 / ((Date.now() - t0) / 1000);
        const steady = await page.evaluate(() => new Promise((resolve) => {
            const n0 = window.playedFrames, t = performance.now();
            setTimeout(() => resolve((window.playedFrames - n0) / ((performance.now() - t) / 1000)), 3000);
        }));
        console.log(`playback of 48 frames of 1080p: first pass ${first.toFixed(1)} frames/s as they are rendered,` +
            ` then ${steady.toFixed(1)} frames/s from the cache (the sequence's rate: 24)`);
        await context.close();
    } finally {
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGINT');
        await exited;
    }
}

const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
});
console.log(`== preview benchmark: ${os.cpus().length} hardware threads, ${os.cpus()[0]?.model ?? ''},` +
    ` load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
console.log(`   ${changes} changes per median, ${dragMs} ms of light drag per figure,` +
    ` ${moveRate} pointer events/s asked for`);
const loadAfter = () => console.log(`== load average at the end ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
try {
    for (const [name, w, h, grain] of [['1080p', 1920, 1080], ['4K', 3840, 2160], ['1080p grain', 1920, 1080, true]]) {
        const file = path.join(tmp, `${name.replace(' ', '-')}.png`);
        fs.writeFileSync(file, layerPng(w, h, grain));
        const { proc, url: baseUrl } = await startServer(file);
        try {
            if (name === '1080p') await keptAlive(baseUrl);
            const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
            const page = await context.newPage();
            await page.goto(baseUrl);
            await page.waitForSelector('body[data-ready="true"]', { timeout: 60000 });
            // The light at the layer's centre, where 100 % (centred) shows it.
            await page.evaluate(([x, y]) => {
                for (const [axis, v] of [['X', x], ['Y', y]]) {
                    const f = document.querySelector(`input[aria-label="Light Source ${axis}"]`);
                    f.value = String(v);
                    f.dispatchEvent(new Event('change', { bubbles: true }));
                }
            }, [w / 2, h / 2]);
            await page.waitForFunction(() => document.body.dataset.busy === 'false');
            for (const [label, zoom] of [['Fit', '#zoom-fit'], ['100 %', '#zoom-100']]) {
                const seq = await page.evaluate(() => Number(document.body.dataset.renderSeq));
                await page.locator(zoom).click();
                await page.waitForFunction((s) => Number(document.body.dataset.renderSeq) >= s &&
                    document.body.dataset.busy === 'false', seq, { timeout: 60000 });
                const change = await changeToPicture(page);
                const drag = await dragFps(page, moveRate);
                console.log(`${name} ${w}x${h} at ${label.padEnd(5)}:` +
                    ` change to first picture ${change.first.toFixed(0)} ms median` +
                    ` (to the final one ${change.full.toFixed(0)} ms),` +
                    ` light drag ${drag.fps.toFixed(1)} pictures/s` +
                    ` (${drag.moves.toFixed(0)} pointer events/s in the page),` +
                    ` release to final ${drag.release} ms`);
            }
            await context.close();
        } finally {
            const exited = new Promise((r) => proc.once('exit', r));
            proc.kill('SIGINT');
            await exited;
        }
    }
    await playback(path.join(tmp, '1080p.png'));
    loadAfter();
} finally {
    await browser.close();
    fs.rmSync(tmp, { recursive: true, force: true });
}
