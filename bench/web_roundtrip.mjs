// Round trips of the web bridge in Chromium: page message -> bridge routine -> reply, median
// and 95th percentile in milliseconds, beside the same exchange with a minimal node WebSocket
// echo server, the floor that the browser and the loopback set. With --form, also a click on a
// form's Button through its slot to the patched Label in the DOM, for a small form and for one
// of 1,000 controls (bundles built on the spot with zarnoc and the page of src/web/page).
//
//   node bench/web_roundtrip.mjs [--form] [COUNT]
//
// Uses the release build (build/release/zarnovm, zarnoc and tests/web/raw_bridge.zapp) unless
// ZARNOVM, ZARNOC and ZARNO_WEB_BUNDLE name others; scripts/install-deps.sh installs Chromium
// and playwright-core. Not a test: nothing here asserts a speed.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.ZARNOVM ||= path.join(root, 'build/release/zarnovm');
process.env.ZARNO_WEB_BUNDLE ||= path.join(root, 'build/release/tests/web/raw_bridge.zapp');
const zarnoc = process.env.ZARNOC || path.join(path.dirname(process.env.ZARNOVM), 'zarnoc');
const { launchBrowser, openPage, startApplication } =
  await import('../tests/web/browser/harness.mjs');

const withForms = process.argv.includes('--form');
const numbers = process.argv.slice(2).filter((a) => a !== '--form');
const count = Number(numbers[0] || 2000);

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

// A form of `extra` Labels beside the Button whose slot writes a new text into outLabel.
function buildFormBundle(folder, name, extra) {
  const children = [
    { id: 'clickButton', type: 'Button', properties: { text: 'Go' }, events: { clicked: 'OnClick' } },
    { id: 'outLabel', type: 'Label', properties: { y: 40, text: '0' } },
  ];
  for (let i = 0; i < extra; i += 1) {
    children.push({ id: `label${i}`, type: 'Label',
      properties: { x: (i % 10) * 110, y: 80 + Math.floor(i / 10) * 24, text: `label ${i}` } });
  }
  const form = { formatVersion: 1, name, slotsModule: 'bench.slots', id: 'benchWindow',
    type: 'Window', properties: { width: 1120, height: 2560 }, children };
  const formFile = path.join(folder, `${name}.zform`);
  writeFileSync(formFile, JSON.stringify(form));
  const app = path.join(folder, 'app.zarno');
  writeFileSync(app, 'MODULE bench VERSION \'1.0.0\'\nFUNCTION Main()\n  RETURN 0\nENDFUNC\n');
  const slots = path.join(folder, 'slots.zarno');
  writeFileSync(slots, [
    'MODULE bench.slots', 'EXPORT PROCEDURE OnClick',
    'PROCEDURE OnClick(sender, event, form)',
    '  IF form[\'outLabel\'][\'Text\'] == \'a\'',
    '    form[\'outLabel\'][\'Text\'] = \'b\'',
    '  ELSE',
    '    form[\'outLabel\'][\'Text\'] = \'a\'',
    '  ENDIF',
    'ENDPROC', ''].join('\n'));
  const page = path.join(root, 'src/web/page');
  const bundle = path.join(folder, `${name}.zapp`);
  execFileSync(zarnoc, ['bundle', '--kind', 'web-gui', '--name', name,
    '--web-entry', path.join(page, 'index.html'), '--web-runtime', path.join(page, 'bridge.js'),
    '--web-style', path.join(page, 'style.css'), '--web-asset', path.join(page, 'forms.js'),
    '--form', formFile, '-o', bundle, app, slots]);
  return bundle;
}

// DOM click -> slot -> patch applied to the Label, timed inside the page.
async function measureForm(bundle) {
  const app = startApplication([], bundle);
  const { page } = await openPage(browser, await app.url);
  await page.evaluate(() => window.ZarnoForms.ready);
  const times = await page.evaluate(async (count) => {
    const button = document.querySelector('[data-zarno-id="clickButton"]');
    const label = document.querySelector('[data-zarno-id="outLabel"]');
    const clickOnce = () => new Promise((resolve) => {
      const before = label.textContent;
      const observer = new MutationObserver(() => {
        if (label.textContent !== before) {
          observer.disconnect();
          resolve();
        }
      });
      observer.observe(label, { childList: true, characterData: true, subtree: true });
      button.click();
    });
    for (let i = 0; i < 20; i += 1) {
      await clickOnce();
    }
    const result = [];
    for (let i = 0; i < count; i += 1) {
      const start = performance.now();
      await clickOnce();
      result.push(performance.now() - start);
    }
    return result;
  }, Math.max(Math.floor(count / 4), 50));
  await page.evaluate(() => window.ZarnoBridge.shutdown());
  await app.exited;
  await page.close();
  return times;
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
  if (withForms) {
    const folder = mkdtempSync(path.join(tmpdir(), 'zarno-web-forms-'));
    try {
      const small = await measureForm(buildFormBundle(folder, 'SmallForm', 0));
      const large = await measureForm(buildFormBundle(folder, 'LargeForm', 998));
      console.log(`form click, 2 controls:     ${summary(small)}`);
      console.log(`form click, 1,000 controls: ${summary(large)}`);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  }
} finally {
  await browser.close();
}
