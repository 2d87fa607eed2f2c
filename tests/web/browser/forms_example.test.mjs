// The web notes example as a new user runs it: `zarnovm web_notes.zapp --no-browser` prints
// its URL, the page opens from it in Chromium, and a note typed and added through a Button
// comes back into the form's list.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, test } from 'node:test';
import { launchBrowser, within, zarnovm } from './harness.mjs';

const example = process.env.ZARNO_EXAMPLE_BUNDLE;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// What the page shows of the form: every control's text and value.
function formPicture(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('[data-zarno-id]'))
    .map((node) => `${node.getAttribute('data-zarno-id')}=${node.textContent}|${node.value ?? ''}`)
    .join('\n'));
}

test('the example opens from its printed URL and a click updates it', async () => {
  const child = spawn(zarnovm, [example, '--no-browser'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  let stdout = '';
  const url = await within(new Promise((resolve) => {
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const found = /(http:\/\/127\.0\.0\.1:\d+\/\S+)/.exec(stdout);
      if (found) {
        resolve(found[1]);
      }
    });
  }), 10000, 'the printed URL');
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') {
      errors.push(message.text());
    }
  });
  await page.goto(url);
  await page.evaluate(() => window.ZarnoForms.ready);
  const textBox = page.locator('[data-zarno-type="TextBox"]').first();
  await textBox.fill('a note from the browser test');
  await page.evaluate(() => window.ZarnoForms.idle());
  const before = await formPicture(page);
  await page.locator('[data-zarno-type="Button"]').first().click();
  await page.waitForFunction((picture) => picture !== Array.from(
    document.querySelectorAll('[data-zarno-id]'),
    (node) => `${node.getAttribute('data-zarno-id')}=${node.textContent}|${node.value ?? ''}`,
  ).join('\n'), before);
  await page.locator('[data-zarno-type="ListBox"] option',
    { hasText: 'a note from the browser test' }).first().waitFor();
  assert.doesNotMatch(await page.locator('#zarno-status').textContent(), /OVW\d+/);
  assert.deepEqual(errors, []);
  await page.evaluate(() => window.ZarnoBridge.shutdown());
  assert.equal(await within(exited, 5000, 'ending after shutdown'), 0, stderr);
  await page.close();
});
