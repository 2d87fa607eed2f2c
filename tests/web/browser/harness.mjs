// Starts zarnovm on a web-gui bundle without a browser of its own and opens the printed URL in
// Debian's headless Chromium through playwright-core. One Chromium per test file; the tests of
// a file run one after another.
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';

export const zarnovm = process.env.ZARNOVM;
export const bundle = process.env.ZARNO_WEB_BUNDLE;
const executablePath = process.env.ZARNO_CHROMIUM || '/usr/lib/chromium/chromium';

export function launchBrowser() {
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
  });
}

// A running `zarnovm web --no-browser` with its URL; `exited` is a promise of the exit code.
// `target` names another bundle than ZARNO_WEB_BUNDLE's.
export function startApplication(extraArguments = [], target = bundle) {
  const child = spawn(zarnovm, ['web', '--no-browser', ...extraArguments, target], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve(signal ? 128 : code));
  });
  const url = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const found = /Zarno web application: (\S+)/.exec(stdout);
      if (found) {
        resolve(found[1]);
      }
    });
    exited.then((code) => reject(new Error(`zarnovm ended with ${code}: ${stderr}`)));
  });
  return { child, url, exited, stderr: () => stderr };
}

// Resolves with the value, or rejects when `ms` pass first.
export function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Opens the application in a new page, collecting console errors, and waits for the bridge.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') {
      errors.push(message.text());
    }
  });
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(url);
  const name = await page.evaluate(() => window.ZarnoBridge.ready);
  return { page, errors, name };
}
