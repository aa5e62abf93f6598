// Walks a running demo companion through its first-run guide (the stand-in approves the
// sign-in by itself) and saves a screenshot of a view: the README's picture.
//   node demo_screenshot.mjs URL FILE [VIEW]
import { launchBrowser, watchedPage } from './harness.mjs';

const [url, file, view = 'rally'] = process.argv.slice(2);
if (!url || !file) {
  console.error('usage: node demo_screenshot.mjs URL FILE [VIEW]');
  process.exit(2);
}

const browser = await launchBrowser();
try {
  const { page, log } = await watchedPage(browser.context);
  await page.goto(url);
  const deadline = Date.now() + 90000;
  let clicked = '';
  while (Date.now() < deadline && !(await page.locator('#dashboard').isVisible())) {
    const counter = (await page.locator('#setup-counter').textContent()) || '';
    const notice = page.locator('#setup-notice.error');
    if (await notice.isVisible()) {
      console.error(`demo: setup stopped: ${await notice.textContent()}`);
      break;
    }
    const forward = page.locator('#setup-forward');
    // Press each step's button once; the login step then waits for the stand-in's approval.
    if (/Step \d+ of \d+/.test(counter) && counter !== clicked && await forward.isEnabled()) {
      clicked = counter;
      await forward.click();
    }
    await page.waitForTimeout(500);
  }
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
