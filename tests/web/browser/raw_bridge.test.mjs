// A raw-bridge web-gui bundle in Chromium: the page's bridge gets ready with the application's
// name, the bridge routine answers in order (an error object when it raises), the page never
// breaks the Content-Security-Policy, and the application ends when the page is gone past the
// grace period, keeps running over a reload, and ends with 0 on SIGTERM.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startApplication, within } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test('ready, replies in order, errors as objects, no CSP violation', async () => {
  const app = startApplication();
  const { page, errors, name } = await openPage(browser, await app.url);
  assert.equal(name, 'Zarno\'s "Bridge"\\test');
  const replies = await page.evaluate(() => Promise.all(
    ['hello', 'five', 'fail', 'after', 'ünïcode ✓'].map((m) => window.ZarnoBridge.send(m))));
  assert.equal(replies[0], 'echo:hello');
  assert.equal(replies[1], '5');
  const failure = JSON.parse(replies[2]);
  assert.equal(failure.type, 'error');
  assert.match(failure.code, /^[A-Z]+[0-9]+$/);
  assert.ok(failure.message.length > 0);
  assert.equal(replies[3], 'echo:after');
  assert.equal(replies[4], 'echo:ünïcode ✓');
  assert.equal(await page.textContent('#status'), 'ready: Zarno\'s "Bridge"\\test');
  assert.deepEqual(errors.filter((e) => /Content Security Policy|Refused/.test(e)), []);
  await page.evaluate(() => window.ZarnoBridge.shutdown());
  assert.equal(await within(app.exited, 5000, 'ending after shutdown'), 0);
  await page.close();
});

test('closing the page ends the application after the grace period', async () => {
  const app = startApplication();
  const { page } = await openPage(browser, await app.url);
  assert.equal(await page.evaluate(() => window.ZarnoBridge.send('x')), 'echo:x');
  const closed = Date.now();
  await page.close();
  const code = await within(app.exited, 10000, 'ending after the page closed');
  assert.equal(code, 0);
  assert.ok(Date.now() - closed >= 2000, `ended ${Date.now() - closed} ms after the page closed`);
});

test('a reload within the grace keeps the application', async () => {
  const app = startApplication();
  const { page } = await openPage(browser, await app.url);
  assert.equal(await page.evaluate(() => window.ZarnoBridge.send('one')), 'echo:one');
  await page.reload();
  await page.evaluate(() => window.ZarnoBridge.ready);
  await new Promise((resolve) => setTimeout(resolve, 2600));
  assert.equal(app.child.exitCode, null, 'the application ended over a reload');
  assert.equal(await page.evaluate(() => window.ZarnoBridge.send('two')), 'echo:two');
  app.child.kill('SIGTERM');
  assert.equal(await within(app.exited, 5000, 'ending on SIGTERM'), 0);
  await page.close();
});
