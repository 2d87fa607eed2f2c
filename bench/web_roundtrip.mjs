// Round trips of the web bridge in Chromium: page message -> bridge routine -> reply, median
// and 95th percentile in milliseconds, beside the same exchange with a minimal node WebSocket
// echo server, the floor that the browser and the loopback set.
//
//   node bench/web_roundtrip.mjs [COUNT]
//
// Uses the release build (build/release/zarnovm and its tests/web/raw_bridge.zapp) unless
// ZARNOVM and ZARNO_WEB_BUNDLE name others; scripts/install-deps.sh installs Chromium and
// playwright-core. Not a test: nothing here asserts a speed.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.ZARNOVM ||= path.join(root, 'build/release/zarnovm');
process.env.ZARNO_WEB_BUNDLE ||= path.join(root, 'build/release/tests/web/raw_bridge.zapp');
const { launchBrowser, openPage, startApplication } =
  await import('../tests/web/browser/harness.mjs');

const count = Number(process.argv[2] || 2000);

// Measured inside the page, through the bridge or the plain echo socket.
function measureInPage(page, through) {
  return page.evaluate(async ({ count, through }) => {
    const send = through === 'bridge' ? (m) => window.ZarnoBridge.send(m) : (m) => window.echoSend(m);
    for (let i = 0; i < 50; i += 1) {
      await send('warm');
    }
    const times = [];
    for (let i = 0; i < count; i += 1) {
      const start = performance.now();
      await send('x');
      times.push(performance.now() - start);
    }
    return times;
  }, { count, through });
}

function summary(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(3)} ms, p95 ${at(0.95).toFixed(3)} ms (${times.length} round trips)`;
}

// The echo server runs in a process of its own, so that it does not share an event loop with
// the code that drives Chromium.
function startEchoServer() {
  const child = spawn(process.execPath, [path.join(root, 'bench/web_echo_server.mjs')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve) => {
    child.stdout.once('data', (chunk) => resolve({ child, port: Number(String(chunk).trim()) }));
  });
}

const browser = await launchBrowser();
try {
  const app = startApplication();
  const { page } = await openPage(browser, await app.url);
  const bridgeTimes = await measureInPage(page, 'bridge');
  await page.evaluate(() => window.ZarnoBridge.shutdown());
  await app.exited;
  await page.close();

  const server = await startEchoServer();
  const echoPage = await browser.newPage();
  await echoPage.goto(`http://127.0.0.1:${server.port}/`);
  await echoPage.evaluate((port) => new Promise((resolve) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/`);
    const waiting = [];
    socket.onmessage = (event) => waiting.shift()(event.data);
    socket.onopen = () => resolve();
    window.echoSend = (text) => new Promise((done) => { waiting.push(done); socket.send(text); });
  }), server.port);
  const floorTimes = await measureInPage(echoPage, 'echo');
  server.child.kill();

  console.log(`zarno bridge routine: ${summary(bridgeTimes)}`);
  console.log(`node echo (floor):    ${summary(floorTimes)}`);
} finally {
  await browser.close();
}
