// End to end in headless Chromium: a viewer of quilo-1 (the viewer_probe program) serves the page;
// the page must show the robot, the static scene and the panel, and follow sliders, buttons and a
// motion plan, and keep its socket while local sockets crowd the server. Saves a screenshot and
// prints the measured latency and playback rate (not asserted).
//
//   node viewer_test.mjs <viewer_probe> <quilo urdf> <web dir> <artifact dir>
// Every wait is bounded; the whole run gives up after 90 s.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';

const [probePath, urdfPath, webDir, artifactDir] = process.argv.slice(2);
const { chromium } = await import(path.join(webDir, 'node_modules/playwright-core/index.mjs'));

// Bounds on waits for events, generous so that a loaded machine never reaches them; a wait ends
// as soon as its event happens.
const WAIT = { timeout: 30000 };
let browser = null;
let probe = null;
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`); };

const watchdog = setTimeout(() => { console.error('FAIL: gave up after 240 s'); finish(1); }, 240000);

async function finish(code) {
  clearTimeout(watchdog);
  try { if (browser) await browser.close(); } catch (e) { /* already gone */ }
  if (probe && probe.exitCode === null) probe.kill('SIGKILL');
  process.exit(code);
}

try {
  probe = spawn(probePath, [urdfPath], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: '', WAYLAND_DISPLAY: '' } });
  const lines = readline.createInterface({ input: probe.stdout });
  const waiters = [];
  lines.on('line', (line) => {
    for (let i = 0; i < waiters.length; i++) {
      if (line.startsWith(waiters[i].prefix)) { waiters[i].resolve(line); waiters.splice(i, 1); return; }
    }
  });
  const nextLine = (prefix) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`probe said no "${prefix}"`)), 30000);
    waiters.push({ prefix, resolve: (l) => { clearTimeout(timer); resolve(l); } });
  });
  const command = (text) => probe.stdin.write(text + '\n');

  const url = (await nextLine('URL ')).slice(4);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
      // A domain that resolves to the viewer's machine, as a DNS rebinding attack makes one.
      '--host-resolver-rules=MAP evil.example 127.0.0.1'],
  });
  const page = await browser.newPage({ viewport: { width: 1100, height: 750 } });
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  const failedRequests = [];
  page.on('response', (r) => { if (r.status() >= 400) failedRequests.push(`${r.status()} ${r.url()}`); });
  await page.goto(url);
  await page.waitForFunction(() => window.tarvelkinViewer && window.tarvelkinViewer.isReady(), null, WAIT);

  const v = (fn, arg) => page.evaluate(fn, arg);
  const names = await v(() => window.tarvelkinViewer.nodeNames());
  for (const n of ['/grid', '/ground', '/light1', '/light2', '/robot/base_link', '/robot/L_ee', '/robot/R_ee', '/robot/head_l3']) {
    check(names.includes(n), `node ${n} exists`);
  }
  check(names.filter((n) => /^\/robot\/[^/]+$/.test(n)).length === 53, 'one node per link of quilo-1 (53)');
  const folders = await v(() => window.tarvelkinViewer.folderTitles());
  check(JSON.stringify(folders) === JSON.stringify(['Joint Control', 'Reset', 'Coordinate Frames', 'Theme']), `folders in order: ${folders}`);

  const widgets = await v(() => window.tarvelkinViewer.widgets());
  const byLabel = (label) => widgets.find((w) => w.label === label);
  const position = (name) => v((n) => window.tarvelkinViewer.worldPosition(n), name);
  const moved = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]) > 1e-3;
  const waitMoved = async (name, from) => {
    await page.waitForFunction(([n, p]) => {
      const q = window.tarvelkinViewer.worldPosition(n);
      return q && Math.hypot(q[0] - p[0], q[1] - p[1], q[2] - p[2]) > 1e-3;
    }, [name, from], WAIT);
    return position(name);
  };

  // A slider moves its arm.
  const hand0 = await position('/robot/L_ee');
  await v(([id]) => window.tarvelkinViewer.setWidget(id, -1.2), [byLabel('L_arm_j2').id]);
  const hand1 = await waitMoved('/robot/L_ee', hand0);
  check(moved(hand0, hand1), 'moving the L_arm_j2 slider moves L_ee');

  // "Zero Position" zeroes every slider (the server sends the values back).
  await v(([id]) => window.tarvelkinViewer.click(id), [byLabel('Zero Position').id]);
  await page.waitForFunction(() => window.tarvelkinViewer.widgets().filter((w) => w.kind === 'slider').every((w) => w.value === 0), null, WAIT);
  check(true, '"Zero Position" zeroes every slider');

  // A link's frame button adds its frame.
  const frameButton = widgets.find((w) => w.kind === 'button' && w.label === 'L_ee');
  await v(([id]) => window.tarvelkinViewer.click(id), [frameButton.id]);
  await page.waitForFunction(() => window.tarvelkinViewer.nodeKind('/L_ee_frame') === 'frame', null, WAIT);
  check(true, 'the L_ee button adds "/L_ee_frame"');

  // The "Dark Theme" checkbox switches the page's theme (through the server).
  check(await v(() => window.tarvelkinViewer.dark()), 'the page starts in the dark theme');
  await v(([id]) => window.tarvelkinViewer.setWidget(id, false), [byLabel('Dark Theme').id]);
  await page.waitForFunction(() => !window.tarvelkinViewer.dark(), null, WAIT);
  check(true, 'unticking "Dark Theme" switches to the light theme');

  const checkbox = await v(() => getComputedStyle(document.querySelector('.lil-gui input[type=checkbox]')).boxShadow);
  check(checkbox !== 'none', `the unticked checkbox has an outline in the light theme (${checkbox})`);
  check(await v(() => document.querySelector('link[rel="icon"]') !== null), 'the page names its own (empty) icon: no /favicon.ico request');
  check(failedRequests.length === 0, `the page loads without failed requests (a favicon, say): ${failedRequests}`);

  // A page on another origin cannot open the viewer's WebSocket; a domain rebound to this machine
  // gets no page.
  const other = await browser.newPage();
  await other.route('http://evil.example/**', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><p>elsewhere</p>' }));
  await other.goto('http://evil.example/');
  const wsUrl = `${url.replace(/^http/, 'ws')}/ws`;
  const opened = await other.evaluate((u) => new Promise((resolve) => {
    const s = new WebSocket(u);
    s.onopen = () => { s.close(); resolve('opened'); };
    s.onerror = () => resolve('refused');
    setTimeout(() => resolve('no answer'), 5000);
  }), wsUrl);
  check(opened === 'refused', `a page on http://evil.example cannot open ${wsUrl} (${opened})`);
  const rebound = await other.goto(`http://evil.example:${new URL(url).port}/`);
  check(rebound.status() === 421, `a domain rebound to the viewer gets 421 (${rebound.status()})`);
  await other.close();
  const stillOpen = await v(() => window.tarvelkinViewer.stats().messages);
  check(stillOpen > 0, 'the viewer page itself stays connected');

  // Local sockets at the server's cap of 128, each pinging once a second, and two newcomers a
  // second: the watching page keeps its socket. Then 600 idle connections: a page still loads.
  const port = Number(new URL(url).port);
  const handshake = `GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n';
  const ping = Buffer.from([0x81, 0x80 | 15, 0, 0, 0, 0, ...Buffer.from('{"type":"ping"}')]);
  const crowd = [];
  const openSocket = (upgrade) => {
    const s = net.connect(port, '127.0.0.1');
    s.upgraded = false;
    s.on('data', (d) => { if (!s.upgraded && d.toString('latin1').startsWith('HTTP/1.1 101')) s.upgraded = true; });
    s.on('error', () => {});
    if (upgrade) s.write(handshake);
    crowd.push(s);
    return s;
  };
  const connectsBefore = await v(() => window.tarvelkinViewer.stats().connects);
  for (let i = 0; i < 128; i++) openSocket(true);
  const pinging = setInterval(() => { for (const s of crowd) if (s.upgraded && !s.destroyed) s.write(ping); }, 1000);
  const arriving = setInterval(() => openSocket(true), 500);
  await page.waitForTimeout(8000);
  clearInterval(pinging);
  clearInterval(arriving);
  const crowdSockets = crowd.filter((s) => s.upgraded).length;
  const connectsAfter = await v(() => window.tarvelkinViewer.stats().connects);
  check(crowdSockets > 128 && connectsAfter === connectsBefore && await v(() => window.tarvelkinViewer.isReady()),
    `the page keeps its socket while ${crowdSockets} local sockets come and ping (${connectsAfter - connectsBefore} reconnects)`);
  for (const s of crowd.splice(0)) s.destroy();
  for (let i = 0; i < 600; i++) openSocket(false);
  const second = await browser.newPage();
  await second.goto(url);
  await second.waitForFunction(() => window.tarvelkinViewer && window.tarvelkinViewer.isReady(), null, WAIT);
  check(true, 'a page loads with its scene while 600 idle connections are open');
  await second.close();
  for (const s of crowd.splice(0)) s.destroy();

  // End-to-end latency: a program-side set_joint_pos until the page has applied the poses.
  await v(() => { window.__applied = []; window.tarvelkinViewer.onPoses((list, at) => window.__applied.push(at)); });
  const latencies = [];
  for (let i = 0; i < 20; i++) {
    const before = await v(() => window.__applied.length);
    command(`set ${-0.05 * (i + 1)}`);
    const sent = Number((await nextLine('SENT ')).slice(5));
    await page.waitForFunction((n) => window.__applied.length > n, before, WAIT);
    const applied = await v((n) => window.__applied[n], before);
    latencies.push(applied - sent);
  }
  latencies.sort((a, b) => a - b);
  console.log(`LATENCY set_joint_pos -> page applied: median ${latencies[10].toFixed(2)} ms, min ${latencies[0].toFixed(2)} ms, max ${latencies[19].toFixed(2)} ms (20 samples)`);

  // A plan shows its folder and plays; Play/Pause stops and restarts it. The plan is long enough
  // that it is still playing when the pause comes, however slow the machine.
  const beforePlan = await position('/robot/L_ee');
  command('plan 1001 20.0');
  await nextLine('LOADED');
  await page.waitForFunction(() => window.tarvelkinViewer.folderTitles().includes('Motion Plan'), null, WAIT);
  const planFolders = await v(() => window.tarvelkinViewer.folderTitles());
  check(planFolders[planFolders.length - 1] === 'Motion Plan', 'the "Motion Plan" folder comes last');
  const playing = await waitMoved('/robot/L_ee', beforePlan);
  check(moved(beforePlan, playing), 'the loaded plan plays and moves L_ee');
  const planWidgets = await v(() => window.tarvelkinViewer.widgets());
  const playPause = planWidgets.find((w) => w.label === 'Play/Pause').id;
  await v((id) => window.tarvelkinViewer.click(id), playPause);
  // Paused once no pose update has arrived for 300 ms (updates already on their way still land).
  let quiet = false;
  for (let polls = 0, last = -1, still = 0; polls < 100 && !quiet; polls++) {
    await page.waitForTimeout(100);
    const n = await v(() => window.__applied.length);
    still = n === last ? still + 1 : 0;
    last = n;
    quiet = still >= 3;
  }
  const paused = await position('/robot/L_ee');
  await page.waitForTimeout(300);
  check(quiet && !moved(paused, await position('/robot/L_ee')), 'Play/Pause pauses the plan');
  await v((id) => window.tarvelkinViewer.click(id), playPause);
  check(moved(paused, await waitMoved('/robot/L_ee', paused)), 'Play/Pause again resumes and changes the pose');

  // Playback rate: rows of 2 ms, so every tick advances; count the updates the page applies.
  command('plan 1001 2.0');
  await nextLine('LOADED');
  await page.waitForTimeout(200);
  const n0 = await v(() => window.__applied.length);
  await page.waitForTimeout(1000);
  const n1 = await v(() => window.__applied.length);
  console.log(`PLAYBACK pose updates applied by the page: ${n1 - n0} per second`);

  // The plan's folder holds its controls in order; both end-effector paths are drawn; the
  // timeline shows the row it is moved to, Reset row 0, and a shorter duration plays the plan to
  // its end. Rows of 10 s, so that nothing advances between a control and its check.
  command('plan 11 100.0');
  await nextLine('LOADED');
  await page.waitForFunction(() => window.tarvelkinViewer.widgets().some((w) => w.label === 'Steps' && w.value === '11'), null, WAIT);
  const inPlan = await v(() => {
    const all = window.tarvelkinViewer.widgets();
    const folder = all.find((w) => w.kind === 'folder' && w.label === 'Motion Plan');
    return all.filter((w) => w.parent === folder.id);
  });
  check(JSON.stringify(inPlan.map((w) => [w.kind, w.label, w.value])) ===
    JSON.stringify([['number', 'Duration (seconds)', 100], ['text', 'Steps', '11'], ['button', 'Play/Pause', null], ['button', 'Reset', null], ['slider', 'Timeline', 0]]),
  `the plan's folder: duration, steps, Play/Pause, Reset, timeline (${JSON.stringify(inPlan.map((w) => w.label))})`);
  check(await v(() => ['/ee_line_L', '/ee_line_R'].every((n) => window.tarvelkinViewer.nodeKind(n) === 'line_segments')),
    'both end-effector paths are drawn as line segments');
  const planControl = (label) => inPlan.find((w) => w.label === label).id;
  const timelineValue = (value) => page.waitForFunction(([id, x]) => window.tarvelkinViewer.widgets().find((w) => w.id === id).value === x,
    [planControl('Timeline'), value], WAIT);
  await v((id) => window.tarvelkinViewer.click(id), planControl('Play/Pause'));
  const sliderAt = (value) => page.waitForFunction(([id, x]) => window.tarvelkinViewer.widgets().find((w) => w.id === id).value === x,
    [byLabel('L_arm_j2').id, value], WAIT);
  command('set -0.5');
  await nextLine('SENT ');
  await sliderAt(-0.5);
  const rowFive = await position('/robot/L_ee');
  command('set 0');
  await nextLine('SENT ');
  await sliderAt(0);
  const rowZero = await position('/robot/L_ee');
  const waitAt = (name, p) => page.waitForFunction(([n, q]) => {
    const r = window.tarvelkinViewer.worldPosition(n);
    return r && Math.hypot(r[0] - q[0], r[1] - q[1], r[2] - q[2]) < 1e-4;
  }, [name, p], WAIT);
  await v((id) => window.tarvelkinViewer.setWidget(id, 5), planControl('Timeline'));
  await waitAt('/robot/L_ee', rowFive);
  check(true, 'the timeline at 5 shows row 5 (L_arm_j2 at -0.5)');
  await v((id) => window.tarvelkinViewer.click(id), planControl('Reset'));
  await waitAt('/robot/L_ee', rowZero);
  await timelineValue(0);
  check(true, 'Reset shows row 0 and moves the timeline to 0');
  await v((id) => window.tarvelkinViewer.setWidget(id, 0.5), planControl('Duration (seconds)'));
  await timelineValue(10);
  check(true, 'a duration of 0.5 s plays the plan to its last row');

  // A screenshot that is not one flat colour.
  mkdirSync(artifactDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactDir, 'viewer.png') });
  const colours = await v(() => {
    const source = document.querySelector('#viewport canvas');
    const c = document.createElement('canvas');
    c.width = 200; c.height = 140;
    const g = c.getContext('2d');
    g.drawImage(source, 0, 0, c.width, c.height);
    const data = g.getImageData(0, 0, c.width, c.height).data;
    const seen = new Set();
    for (let i = 0; i < data.length; i += 4) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    return seen.size;
  });
  check(colours > 20, `the rendered scene is not uniform (${colours} colours); screenshot in ${artifactDir}/viewer.png`);

  command('quit');
  console.log(failures.length ? `FAILED: ${failures.join('; ')}` : 'PASSED');
  await finish(failures.length ? 1 : 0);
} catch (e) {
  console.error(`FAIL: ${e.stack || e}`);
  await finish(1);
}
