// Opens each page in Debian's Chromium, driven by playwright-core (which brings no
// browser of its own), waits until the page has set window.result and prints one
// JSON line per page.
//   node drive.cjs PLAYWRIGHT_CORE_DIR USER_DATA_DIR URL...
'use strict';
const { chromium } = require(process.argv[2]);

async function main() {
  const [userDataDir, ...urls] = process.argv.slice(3);
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  try {
    for (const url of urls) {
      const page = await context.newPage();
      await page.goto(url);
      await page.waitForFunction(() => window.result !== undefined, null, { timeout: 60000 });
      console.log(JSON.stringify({ url, result: await page.evaluate(() => window.result) }));
      await page.close();
    }
  } finally {
    await context.close();
  }
}

main().catch((e) => {
  console.error(String(e && e.stack || e));
  process.exit(1);
});
