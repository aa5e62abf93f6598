// Walks a running demo companion through its first-run guide (the stand-in approves the
// sign-in by itself) and saves a screenshot of a view: the README's picture. Exits 1 when
// the guide does not reach the dashboard.
//   node demo_screenshot.mjs URL FILE [VIEW]
import { launchBrowser, watchedPage, walkSetup } from './harness.mjs';

const [url, file, view = 'rally'] = process.argv.slice(2);
if (!url || !file) {
  console.error('usage: node demo_screenshot.mjs URL FILE [VIEW]');
  process.exit(2);
}

// A setup that does not reach the dashboard fails the run, with the page it stopped on saved
// beside FILE (FILE itself is left as it was).
const browser = await launchBrowser();
let failed = false;
try {
  const { page, log } = await watchedPage(browser.context);
  await page.goto(url);
  const setup = await walkSetup(page);
  if (!setup.done) {
    const stuck = file.replace(/(\.png)?$/, '.failed.png');
    await page.screenshot({ path: stuck });
    const notice = await page.locator('#setup-notice').textContent();
    console.error(`demo: setup stopped: ${setup.error} (notice: ${notice}); the page is in ${stuck}`);
    failed = true;
  } else {
    await page.locator(`#nav button[data-view="${view}"]`).click();
    await page.locator(`#nav button[data-view="${view}"].active`).waitFor();
    // The pictures in sight (hero portraits, drones, avatars) are in before the picture is taken.
    await page.waitForFunction(() => [...document.images]
      .filter((i) => i.getBoundingClientRect().top < window.innerHeight && i.offsetParent !== null)
      .every((i) => i.complete && i.naturalWidth > 0));
    await page.waitForTimeout(500);
    await page.screenshot({ path: file, fullPage: false });
    console.log(`screenshot: ${file}`);
  }
  if (log.outside.length) console.error(`demo: requests outside 127.0.0.1 were blocked: ${log.outside.join(' ')}`);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
