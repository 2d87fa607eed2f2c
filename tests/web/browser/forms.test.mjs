// The forms page in Chromium over the all-controls bundle: every control is drawn without a
// Content-Security-Policy violation and application text stays text; a click reaches its slot
// and comes back into a Label; typing sends one debounced textChanged (the page's clock driven
// by Playwright) and a change no event reports goes out as form.variables; an Image shows the
// picture a slot loaded; a Timer ticks on the page's clock; a cancellable tab change waits for
// the answer; an off-step Slider value is refused and undone; SHOWFORM opens the second form
// and a subform form inside its host, HIDEFORM hides them; closing runs "closing" (cancelled
// once) and "closed".
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { launchBrowser, startApplication, within } from './harness.mjs';

const artifacts = process.env.ZARNO_ARTIFACTS;
const VISUAL_TYPES = [
  'Window', 'Panel', 'Label', 'Button', 'TextBox', 'TextArea', 'CheckBox', 'RadioButton',
  'ComboBox', 'ListBox', 'MenuBar', 'Menu', 'MenuItem', 'StatusBar', 'ProgressBar', 'Image',
  'TabView', 'TabPage', 'TreeView', 'ListView', 'TableView', 'Splitter', 'ScrollView', 'ToolBar',
  'ToolButton', 'DockPanel', 'PropertyGrid', 'PopupMenu', 'SubFormHost', 'SubForm', 'Graph',
  'DatePicker', 'Slider',
];
const NONVISUAL_TYPES = ['Timer', 'SQLite', 'OstraDB', 'PostgreSQL', 'WebSocketClient'];

let browser;
const allSent = [];
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await browser.close();
  // What the page sent, one message a line: material for the message fuzz target's corpus.
  if (artifacts) {
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(path.join(artifacts, 'forms-sent-messages.txt'), `${allSent.join('\n')}\n`);
  }
});

async function screenshot(page, name) {
  if (artifacts) {
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  }
}

// Opens the application with the page's WebSocket frames and console errors recorded; with
// `clock`, the page runs on Playwright's clock from its first script on.
async function open(app, { clock = false } = {}) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  const errors = [];
  const sent = [];
  const received = [];
  page.on('console', (message) => {
    if (message.type() === 'error') {
      errors.push(message.text());
    }
  });
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('websocket', (socket) => {
    socket.on('framesent', (frame) => {
      sent.push(String(frame.payload));
      allSent.push(String(frame.payload));
    });
    socket.on('framereceived', (frame) => received.push(String(frame.payload)));
  });
  if (clock) {
    await page.clock.install({ time: new Date('2026-03-01T10:00:00Z') });
  }
  await page.goto(await app.url);
  await page.evaluate(() => window.ZarnoForms.ready);
  return { page, errors, sent, received };
}

function events(sent, name) {
  return sent.map((text) => JSON.parse(text))
    .filter((m) => m.type === 'form.event' && m.event === name);
}

const byId = (id) => `[data-zarno-id="${id}"]`;

async function textOf(page, id) {
  return page.locator(byId(id)).textContent();
}

async function finish(app, page) {
  await page.evaluate(() => window.ZarnoBridge.shutdown());
  assert.equal(await within(app.exited, 5000, 'ending after shutdown'), 0, app.stderr());
  await page.close();
}

test('every control is drawn as one element, without a CSP violation, text as text', async () => {
  const app = startApplication();
  const { page, errors, received } = await open(app);
  for (const type of VISUAL_TYPES) {
    assert.ok(await page.locator(`[data-zarno-type="${type}"]`).count() > 0, `no ${type} drawn`);
  }
  for (const type of NONVISUAL_TYPES) {
    assert.equal(await page.locator(`[data-zarno-type="${type}"]`).count(), 0, `${type} drawn`);
  }
  assert.equal(await page.locator(byId('nameInput')).count(), 1);
  assert.equal(await page.locator(`${byId('mainWindow')} > header .zarno-title`).textContent(),
    'All Controls');
  // Markup in application text is shown, never parsed.
  assert.equal(await page.locator(byId('notesArea')).inputValue(), '<b>not bold</b>');
  assert.equal(await page.locator('b').count(), 0);
  // The loaded slot's series reaches the Graph's SVG through the variables.
  assert.equal(await page.locator(`${byId('chart')} rect.zarno-graph-bar`).count(), 3);
  assert.equal(await page.locator(byId('colorCombo')).inputValue(), '1');
  assert.deepEqual(await page.locator(`${byId('table')} td`).allTextContents(),
    ['apple', '3', 'pear', '5']);
  assert.equal(await page.locator(byId('lockedSlider')).isDisabled(), true);
  // Database secrets stay on the server.
  assert.ok(received.length > 0);
  for (const frame of received) {
    assert.ok(!/secret-value/.test(frame), `a secret reached the page: ${frame.slice(0, 200)}`);
  }
  await screenshot(page, 'forms-all-controls');
  assert.deepEqual(errors, []);
  await finish(app, page);
});

test('a click round-trips through its slot into a Label', async () => {
  const app = startApplication();
  const { page, errors } = await open(app);
  await page.locator(byId('nameInput')).fill('Ada <i>');
  await page.locator(byId('greetButton')).click();
  await page.waitForFunction(() => document.querySelector('[data-zarno-id="resultLabel"]')
    .textContent === 'Hello, Ada <i>!');
  assert.equal(await page.locator('i').count(), 0);
  await page.locator(byId('colorCombo')).selectOption({ label: 'blue' });
  await page.waitForFunction(() => document.querySelector('[data-zarno-id="resultLabel"]')
    .textContent === 'color blue');
  assert.deepEqual(errors, []);
  await finish(app, page);
});

test('typing sends one debounced textChanged; an unreported change goes alone', async () => {
  const app = startApplication();
  const { page, sent } = await open(app, { clock: true });
  await page.clock.pauseAt(new Date('2026-03-01T11:00:00Z'));
  await page.locator(byId('nameInput')).pressSequentially('hello');
  await page.clock.runFor(100);
  // A message of its own behind anything the page sent so far: nothing was.
  await page.evaluate(() => window.ZarnoBridge.send('{"type":"form.snapshot","sequence":99}'));
  assert.equal(events(sent, 'textChanged').length, 0, 'sent before the pause ended');
  await page.clock.runFor(50);
  await page.waitForFunction(() => document.querySelector('[data-zarno-id="typedLabel"]')
    .textContent.endsWith(':hello'));
  const changes = events(sent, 'textChanged');
  assert.equal(changes.length, 1);
  assert.equal(changes[0].payload.text, 'hello');
  assert.equal(changes[0].variables.nameInput, 'hello');
  assert.match(await textOf(page, 'typedLabel'), /^\s*1:hello$/);
  // notesArea declares no event: its text travels alone, after the same pause.
  await page.locator(byId('notesArea')).fill('plain notes');
  await page.clock.runFor(150);
  await page.evaluate(() => window.ZarnoForms.idle());
  const updates = sent.map((text) => JSON.parse(text)).filter((m) => m.type === 'form.variables');
  assert.deepEqual(updates.map((m) => m.variables), [{ notesArea: 'plain notes' }]);
  assert.equal(sent.filter((text) => JSON.parse(text).control === 'notesArea').length, 0);
  await finish(app, page);
});

test('an Image shows the picture its variable loaded, served by the application', async () => {
  const app = startApplication();
  const { page, errors } = await open(app);
  const picture = fileURLToPath(
    new URL('../../data/web/forms/all_controls/dot.png', import.meta.url));
  await page.locator(byId('nameInput')).fill(picture);
  await page.locator(byId('loadImageButton')).click();
  const image = page.locator(byId('logo'));
  await page.waitForFunction(() => {
    const node = document.querySelector('[data-zarno-id="logo"]');
    return node.complete && node.naturalWidth > 0;
  });
  assert.match(await image.getAttribute('src'), /^__zarno\/image\/AllControls\/logo\/.*\.png$/);
  assert.equal(await image.evaluate((node) => node.naturalWidth), 4);
  assert.deepEqual(errors, []);
  await finish(app, page);
});

test('a Timer started by a slot ticks on the page clock', async () => {
  const app = startApplication();
  const { page } = await open(app, { clock: true });
  await page.clock.pauseAt(new Date('2026-03-01T11:00:00Z'));
  await page.locator(byId('startTimerButton')).click();
  await page.evaluate(() => window.ZarnoForms.idle());
  await page.clock.runFor(1000);
  await page.waitForFunction(() => /^ticks\s*1$/
    .test(document.querySelector('[data-zarno-id="resultLabel"]').textContent));
  await page.clock.runFor(2000);
  await page.waitForFunction(() => /^ticks\s*3$/
    .test(document.querySelector('[data-zarno-id="resultLabel"]').textContent));
  await finish(app, page);
});

test('a cancellable tab change waits for the application', async () => {
  const app = startApplication();
  const { page } = await open(app);
  const second = page.locator(`${byId('tabs')} .zarno-tab`).nth(1);
  await second.click();
  await page.waitForFunction(() => document.querySelector('[data-zarno-id="resultLabel"]')
    .textContent === 'tab change cancelled');
  assert.equal(await second.getAttribute('aria-selected'), 'false');
  assert.equal(await page.locator(byId('tabLabel')).isVisible(), true);
  await second.click();
  await page.waitForFunction(() => /^tab\s*1$/
    .test(document.querySelector('[data-zarno-id="resultLabel"]').textContent));
  assert.equal(await second.getAttribute('aria-selected'), 'true');
  assert.equal(await page.locator(byId('tabLabel')).isVisible(), false);
  await finish(app, page);
});

test('an off-step Slider value is refused and undone', async () => {
  const app = startApplication();
  const { page } = await open(app);
  const propose = (value) => page.evaluate((v) => {
    const slider = document.querySelector('[data-zarno-id="volume"]');
    slider.step = '1';
    slider.value = String(v);
    slider.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
  await propose(36);
  await page.waitForFunction(() => /OVW8206: invalid Slider input/
    .test(document.getElementById('zarno-status').textContent));
  assert.equal(await page.locator(byId('volume')).inputValue(), '35');
  assert.equal(await textOf(page, 'resultLabel'), 'waiting');
  await propose(40);
  await page.waitForFunction(() => /^volume\s*40$/
    .test(document.querySelector('[data-zarno-id="resultLabel"]').textContent));
  await finish(app, page);
});

test('SHOWFORM and HIDEFORM open and hide forms, subforms and a form in its host', async () => {
  const app = startApplication();
  const { page, errors } = await open(app);
  await page.locator(byId('showSecondButton')).click();
  const second = page.locator('[data-zarno-form="SecondForm"]');
  await second.waitFor();
  assert.equal(await second.locator('.zarno-title').first().textContent(), 'Second');
  assert.equal(await textOf(page, 'infoLabel'), 'log:');
  await page.locator(byId('hideSecondButton')).click();
  await second.waitFor({ state: 'hidden' });
  await page.locator(byId('showSecondButton')).click();
  await second.waitFor({ state: 'visible' });
  await page.locator(byId('backButton')).click();
  await second.waitFor({ state: 'detached' });
  // Again from the menu: the closed form starts afresh.
  await page.locator(`${byId('fileMenu')} .zarno-menu-title`).click();
  await page.locator(`${byId('openSecondItem')} button`).click();
  await second.waitFor();
  await page.locator(byId('hideDetailButton')).click();
  await page.locator(byId('detailSub')).waitFor({ state: 'hidden' });
  await page.locator(byId('showPanelButton')).click();
  await page.locator(`${byId('subHost')} [data-zarno-form="PanelForm"]`).waitFor();
  assert.equal(await textOf(page, 'panelLabel'), 'inside the host');
  await screenshot(page, 'forms-second-and-panel');
  assert.equal(await page.locator(byId('detailSub')).isVisible(), true);
  assert.deepEqual(errors, []);
  await finish(app, page);
});

test('closing runs closing, cancelled once, then closing and closed', async () => {
  const app = startApplication();
  const { page } = await open(app);
  const main = page.locator('[data-zarno-form="AllControls"]');
  const close = main.locator('.zarno-titlebar .zarno-close').first();
  await close.click();
  await page.waitForFunction(() => document.querySelector('[data-zarno-id="resultLabel"]')
    .textContent === 'close cancelled');
  assert.equal(await main.isVisible(), true);
  await close.click();
  await main.waitFor({ state: 'detached' });
  // The closed slot opened the second form, whose loaded slot shows what the close ran.
  await page.locator('[data-zarno-form="SecondForm"]').waitFor();
  assert.equal(await textOf(page, 'infoLabel'), 'log:closing;closing;closed;');
  await finish(app, page);
});
