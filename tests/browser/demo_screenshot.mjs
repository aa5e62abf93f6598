// Walks a running demo companion through its first-run guide (the stand-in approves the
// sign-in by itself) and saves a screenshot of a view: the README's picture.
//   node demo_screenshot.mjs URL FILE [VIEW]
import { launchBrowser, watchedPage, walkSetup } from './harness.mjs';

const [url, file, view = 'rally'] = process.argv.slice(2);
if (!url || !file) {
  console.error('usage: node demo_screenshot.mjs URL FILE [VIEW]');
  process.exit(2);
}

const browser = await launchBrowser();
try {
  const { page, log } = await watchedPage(browser.context);
  await page.goto(url);
  const setup = await walkSetup(page);
  if (!setup.done) console.error(`demo: setup stopped: ${setup.error}`);
  if (await page.locator('#dashboard').isVisible()) {
    await page.locator(`#nav button[data-view="${view}"]`).click();
    await page.waitForTimeout(1500);
  }
  await page.screenshot({ path: file, fullPage: false });
  if (log.outside.length) console.error(`demo: requests outside 127.0.0.1 were blocked: ${log.outside.join(' ')}`);
  console.log(`screenshot: ${file}`);
} finally {
  await browser.close();
}
