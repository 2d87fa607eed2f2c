// The raw-bridge web example as a user meets it in Chromium: the page's own script (no inline
// script, so nothing breaks the Content-Security-Policy) sends requests through ZarnoBridge,
// the bridge routine keeps the list in its session, and an ERROR the routine raises reaches the
// page as the host's error object while the application goes on. And the ways hosts.md says the
// application ends: the page's exact shutdown text, and --timeout-ms without activity.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startApplication, within } from '../web/browser/harness.mjs';

const example = process.env.ZARNO_EXAMPLE_BUNDLE;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test('items added on the page come back from the bridge routine; errors show as errors', async () => {
  const app = startApplication([], example);
  const { page, errors } = await openPage(browser, await app.url);
  await page.waitForFunction(() => document.getElementById('status').textContent === '0 item(s)');

  for (const item of ['milk', '  bread  ']) {
    await page.fill('#text', item);
    await page.click('button[type=submit]');
  }
  await page.waitForFunction(() => document.querySelectorAll('#items li').length === 2);
  assert.deepEqual(await page.$$eval('#items li', (nodes) => nodes.map((n) => n.textContent)),
    ['milk', 'bread']);

  await page.click('#broken');
  await page.waitForFunction(() => document.getElementById('error').textContent !== '');
  // The code names the failed bridge call; the message begins with the ERROR's own code.
  assert.match(await page.textContent('#error'), /^OVVS7011: OVR3012: /);

  const reply = JSON.parse(await page.evaluate(() => window.ZarnoBridge.send('{"op":"list"}')));
  assert.deepEqual(reply, { items: ['milk', 'bread'], count: 2 });
  assert.deepEqual(errors.filter((e) => /Content Security Policy|Refused/.test(e)), []);

  // Only the exact shutdown text ends the application: with a space it is the routine's message.
  const spaced = await page.evaluate(() => window.ZarnoBridge.send('{"type": "shutdown"}'));
  assert.deepEqual(JSON.parse(spaced), { items: ['milk', 'bread'], count: 2 });

  await page.evaluate(() => window.ZarnoBridge.shutdown());
  assert.equal(await within(app.exited, 5000, 'ending after shutdown'), 0);
  await page.close();
});

// --timeout-ms counts the time without activity, not the application's life: a page that keeps
// sending outlives it twice over, and the application ends once the page falls silent.
test('the time-out ends an application only after that long without a message', async () => {
  const timeoutMs = 5000;
  const app = startApplication(['--timeout-ms', String(timeoutMs)], example);
  const { page } = await openPage(browser, await app.url);
  let ended = false;
  app.exited.then(() => { ended = true; });
  const started = Date.now();
  while (!ended && Date.now() - started < 2 * timeoutMs) {
    await Promise.race([app.exited, page.evaluate(() => window.ZarnoBridge.send('{"op":"list"}'))]);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  assert.equal(ended, false, 'the application ended while the page was sending');
  assert.equal(await within(app.exited, 60000, 'ending once the page is silent'), 0);
  await page.close();
});
